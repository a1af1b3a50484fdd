#include "libpal/string/str_glob.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_buf.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

using Row = std::vector<std::string>;

std::string unhex(const std::string &h)
{
    std::string r;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        r += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return r;
}

// Runs a script (python3 or bash) with `input` on its standard input and
// returns its output lines split at blanks.
std::vector<Row> run_script(const char *interp, const std::string &script,
                            const std::string &input = "")
{
    kp_test::TempDir dir("str_glob");
    const std::string spath = dir / "script", ipath = dir / "input";
    if (!kp_test::write_file(spath, script) || !kp_test::write_file(ipath, input))
        return {};
    return kp_test::sh_word_rows(std::string(interp) + " '" + spath + "' < '" + ipath +
                                 "' 2>/dev/null");
}

bool have(const char *tool)
{
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string take(char *heap)
{
    EXPECT_NE(heap, nullptr);
    std::string s = heap ? heap : "<NULL>";
    os_free(heap);
    return s;
}

// A getter over a fixed table, so that tests do not depend on the caller's
// environment.
char *table_getter(const char *name, void *ctx)
{
    for (auto *row = static_cast<const char *const(*)[2]>(ctx); (*row)[0]; row++) {
        if (strcmp((*row)[0], name) == 0)
            return os_strdup((*row)[1]);
    }
    return NULL;
}

const char *const vars[][2] = {{"HOME", "/root"}, {"TEMP", "/tmp"}, {"A", "1"},
                               {"EMPTY", ""},     {"a b.c", "sp"},  {NULL, NULL}};

} // namespace

TEST(StrGlob, Table)
{
    struct {
        const char *pattern, *text;
        int nocase, want;
    } rows[] = {
        {"file[!0-9]", "file1", 0, 0},
        {"file[0-9]", "file1", 0, 1},
        {"a\\*b", "a*b", 0, 1},
        {"a\\*b", "axb", 0, 0},
        {"*.vmdk", "DISK.VMDK", 1, 1},
        {"*.vmdk", "DISK.VMDK", 0, 0},
        {"?:*", "c:\\dir", 1, 1},
        {"?:*", ":x", 1, 0},
        {"*", "", 0, 1},
        {"?", "", 0, 0},
        {"[]]", "]", 0, 1},
        {"[!]]", "]", 0, 0},
        {"[a-]", "-", 0, 1},
        {"[ab", "[ab", 0, 1},
        {"[ab", "a", 0, 0},
        {"a*b*c", "aXbYbZc", 0, 1},
        {"a*b*c", "aXbYbZ", 0, 0},
        {"*a", "bbbba", 0, 1},
        {"[A-C]x", "bX", 1, 1},
        {"[a-c]x", "Bx", 0, 0},
        // A trailing backslash escapes the end of the pattern.
        {"\\", "", 0, 1},
        {"ab\\", "ab", 0, 1},
        {"ab\\", "ab\\", 0, 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(pl_glob_match(r.pattern, r.text, r.nocase, 0), r.want)
            << r.pattern << " vs " << r.text << " nocase " << r.nocase;

    EXPECT_EQ(pl_glob_imatch_list("DISK.VMDK", "*.vmdk|*.vhd"), 1);
    EXPECT_EQ(pl_glob_imatch_list("x.VHD", "*.vmdk|*.vhd"), 1);
    EXPECT_EQ(pl_glob_match_list("x.VHD", "*.vmdk|*.vhd"), 0);
    EXPECT_EQ(pl_glob_match_list("x.img", "*.vmdk|*.vhd"), 0);
    EXPECT_EQ(pl_glob_match_list("", "a||b"), 1);
    EXPECT_EQ(pl_glob_match_list("a", NULL), 0);
}

TEST(StrGlob, VerboseFormsLogWhyAtDebugLevel)
{
    LogCapture cap;
    EXPECT_EQ(pl_glob_match_list("file1", "file[!0-9]"), 0);
    EXPECT_EQ(cap.size(), 0u);
    EXPECT_EQ(pl_glob_match_list_dbg("ab", "ab?"), 0);
    EXPECT_TRUE(cap.contains(LOG_DBG, "pal", "Wildcard: anything but nul"));
    EXPECT_EQ(pl_glob_imatch_list_dbg("ab", "ab[x]"), 0);
    EXPECT_TRUE(cap.contains(LOG_DBG, "pal", "Character class: No possible match"));
    EXPECT_EQ(pl_glob_match_list_dbg("ax", "ab"), 0);
    EXPECT_TRUE(cap.contains(LOG_DBG, "pal", "d=[b] c=[x] back_pat=0 return false"));
}

// Without backslashes, the matcher agrees with python's fnmatchcase (and, in
// the nocase form, with fnmatchcase over lower-cased texts).
TEST(StrGlob, MatchesPythonFnmatch)
{
    if (!have("python3"))
        GTEST_SKIP() << "python3 not available";
    auto rows = run_script("python3", R"PY(
import fnmatch, random
rnd = random.Random(1172)
for _ in range(6000):
    pat = ''.join(rnd.choice('aB**?[]!-') for _ in range(rnd.randint(0, 7)))
    txt = ''.join(rnd.choice('AabB[]!-') for _ in range(rnd.randint(0, 6)))
    cs = int(fnmatch.fnmatchcase(txt, pat))
    ci = int(fnmatch.fnmatchcase(txt.lower(), pat.lower()))
    print('x' + pat.encode().hex(), 'x' + txt.encode().hex(), cs, ci)
)PY");
    ASSERT_EQ(rows.size(), 6000u);
    for (const auto &r : rows) {
        std::string pat = unhex(r[0].substr(1)), txt = unhex(r[1].substr(1));
        EXPECT_EQ(pl_glob_match(pat.c_str(), txt.c_str(), 0, 0), std::stoi(r[2]))
            << "[" << pat << "] vs [" << txt << "]";
        EXPECT_EQ(pl_glob_match(pat.c_str(), txt.c_str(), 1, 0), std::stoi(r[3]))
            << "[" << pat << "] vs [" << txt << "] nocase";
    }
}

// Backslash escapes and letter case as bash's [[ text == pattern ]] sees them.
TEST(StrGlob, MatchesBashPatterns)
{
    if (!have("bash"))
        GTEST_SKIP() << "bash not available";
    // Two kinds of pattern: classes without backslashes, and backslash
    // escapes without classes (bash also escapes inside a class and takes a
    // trailing backslash literally, which these rules do not).
    std::vector<std::pair<std::string, std::string>> cases;
    unsigned seed = 1173;
    auto next = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    const char class_chars[] = "ab*?[]!-";
    const char esc_chars[] = "ab*?";
    const char escaped[] = "*?ab\\";
    const char tchars[] = "aAb*?\\[]";
    for (int i = 0; i < 1500; i++) {
        std::string p, t;
        int pl = int(next(7)), tl = int(next(6));
        for (int k = 0; k < pl; k++) {
            if (i % 2)
                p += class_chars[next(sizeof(class_chars) - 1)];
            else if (next(3) == 0)
                p += std::string("\\") + escaped[next(sizeof(escaped) - 1)];
            else
                p += esc_chars[next(sizeof(esc_chars) - 1)];
        }
        for (int k = 0; k < tl; k++)
            t += tchars[next(sizeof(tchars) - 1)];
        cases.emplace_back(p, t);
    }
    std::string input;
    for (const auto &c : cases)
        input += c.first + "," + c.second + "\n";
    auto rows = run_script("bash", R"SH(
while IFS=, read -r p t; do
    shopt -u nocasematch; [[ $t == $p ]] && a=1 || a=0
    shopt -s nocasematch; [[ $t == $p ]] && b=1 || b=0
    echo "$a $b"
done
)SH",
                           input);
    ASSERT_EQ(rows.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const auto &[p, t] = cases[i];
        EXPECT_EQ(pl_glob_match(p.c_str(), t.c_str(), 0, 0), std::stoi(rows[i][0]))
            << "[" << p << "] vs [" << t << "]";
        EXPECT_EQ(pl_glob_match(p.c_str(), t.c_str(), 1, 0), std::stoi(rows[i][1]))
            << "[" << p << "] vs [" << t << "] nocase";
    }
}

TEST(StrExpand, DollarReferences)
{
    struct {
        const char *text, *want;
    } rows[] = {
        {"$HOME/x", "/root/x"},
        {"${HOME}x", "/rootx"},
        {"$UNSET", "${UNSET}"},
        {"${HOME", "${HOME"},
        {"a$A-b$A:c$A=d$A\\e", "a1-b1:c1=d1\\e"},
        {"$A$A", "11"},
        {"$$A", "1"},
        {"x$", "x"},
        {"$-x $/y", "-x /y"},
        {"${}z", "z"},
        {"$a b.c/", "sp/"},
        {"${EMPTY}|$EMPTY", "|"},
        {"", ""},
        {"no refs at all", "no refs at all"},
    };
    for (const auto &r : rows) {
        LogCapture cap;
        EXPECT_EQ(take(str_expand_vars_imp(r.text, table_getter, (void *)vars)), r.want) << r.text;
    }
    LogCapture cap;
    take(str_expand_vars_imp("$UNSET", table_getter, (void *)vars));
    EXPECT_EQ(cap.count(LOG_ERR, "pal", "[$UNSET] var=[UNSET] get_failed"), 1u);
    take(str_expand_vars_imp("${HOME", table_getter, (void *)vars));
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "[${HOME] syntax error"));

    std::string huge = "$" + std::string(5000, 'N') + "/tail";
    EXPECT_EQ(take(str_expand_vars_imp(huge.c_str(), table_getter, (void *)vars)), huge);
    std::string fits = "${" + std::string(4095, 'N') + "}";
    EXPECT_EQ(take(str_expand_vars_imp(fits.c_str(), table_getter, (void *)vars)), fits);
}

TEST(StrExpand, PercentReferences)
{
    struct {
        const char *text, *want;
    } rows[] = {
        {"%TEMP%\\a", "/tmp\\a"}, {"100%%", "100"},  {"%UNSET%x", "%UNSET%x"},
        {"50% off", "50% off"},   {"%A%%A%", "11"},  {"a%TEMP", "a%TEMP"},
        {"%%%A%", "1"},           {"%EMPTY%.", "."},
    };
    LogCapture cap;
    for (const auto &r : rows)
        EXPECT_EQ(take(str_expand_pct_imp(r.text, table_getter, (void *)vars)), r.want) << r.text;
}

TEST(StrExpand, EnvironmentGlobAndBuffers)
{
    setenv("KPT_EXP_HOME", "/root", 1);
    setenv("KPT_EXP_TEMP", "/tmp", 1);
    unsetenv("KPT_EXP_UNSET");
    LogCapture cap;
    EXPECT_EQ(take(str_expand_env("$KPT_EXP_HOME/x")), "/root/x");
    EXPECT_EQ(take(str_expand_env("$KPT_EXP_UNSET")), "${KPT_EXP_UNSET}");
    EXPECT_EQ(take(str_expand_env_pct("%KPT_EXP_TEMP%\\a")), "/tmp\\a");

    char out[16];
    EXPECT_STREQ(str_expand_env_buf("${KPT_EXP_HOME}x", out, sizeof(out)), "/rootx");
    EXPECT_EQ(str_expand_env_buf("$KPT_EXP_HOME/0123456789", out, sizeof(out)), nullptr);
    EXPECT_STREQ(out, "");
    EXPECT_STREQ(str_expand_env_pct_buf("%KPT_EXP_TEMP%", out, sizeof(out)), "/tmp");

    EXPECT_EQ(take(str_expand_vars_glob("disk_${id}_$n.img")), "disk_?*_?*");
    EXPECT_EQ(take(str_expand_vars_glob("/var/$d/x")), "/var/?*/x");
    EXPECT_STREQ(str_expand_vars_glob_buf("${a}-${b}", out, sizeof(out)), "?*-?*");

    str_buf_t *b = str_buf_new();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(str_var_get("t", b, table_getter, "HOME", (void *)vars), 0);
    EXPECT_EQ(str_var_get("t", b, table_getter, "NOPE", (void *)vars), 0);
    EXPECT_STREQ(str_buf_cstr(b), "/root${NOPE}");
    str_buf_destroy(b);
}

// Where bash and these rules agree (names that end at - / : = or a brace),
// expansion gives what bash gives.
TEST(StrExpand, MatchesBashExpansion)
{
    if (!have("bash"))
        GTEST_SKIP() << "bash not available";
    std::vector<std::string> tmpls;
    unsigned seed = 1174;
    auto next = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    const char *names[] = {"KPT_V1", "KPT_V2", "KPT_VV"};
    const char lits[] = "ab/-:=";
    const char terms[] = "/-:=";
    for (int i = 0; i < 500; i++) {
        std::string t;
        int pieces = int(next(6));
        for (int k = 0; k < pieces; k++) {
            switch (next(3)) {
            case 0:
                t += lits[next(sizeof(lits) - 1)];
                break;
            case 1:
                t += std::string("${") + names[next(3)] + "}";
                break;
            default:
                t += std::string("$") + names[next(3)] + terms[next(sizeof(terms) - 1)];
                break;
            }
        }
        tmpls.push_back(t);
    }
    std::string input;
    for (const auto &t : tmpls)
        input += t + "\n";
    auto rows = run_script("bash", R"SH(
export KPT_V1=one KPT_V2=/two/ KPT_VV='x y'
while IFS= read -r t; do
    eval "v=\"$t\""
    printf 'x%s\n' "$v"
done
)SH",
                           input);
    ASSERT_EQ(rows.size(), tmpls.size());
    const char *const env[][2] = {
        {"KPT_V1", "one"}, {"KPT_V2", "/two/"}, {"KPT_VV", "x y"}, {NULL, NULL}};
    for (size_t i = 0; i < tmpls.size(); i++) {
        std::string want;
        for (const auto &w : rows[i])
            want += (want.empty() ? "" : " ") + w;
        EXPECT_EQ(take(str_expand_vars_imp(tmpls[i].c_str(), table_getter, (void *)env)),
                  want.substr(1))
            << "[" << tmpls[i] << "]";
    }
}
