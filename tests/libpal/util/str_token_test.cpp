#include "libpal/string/str_token.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "libpal/basic/pl_alloc.h"
#include "support/log_capture.h"

namespace
{

std::string unhex(const std::string &h)
{
    std::string r;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        r += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return r;
}

std::vector<std::string> split_ws(const std::string &line)
{
    std::vector<std::string> r;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos)
            j = line.size();
        r.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    return r;
}

// Runs a python3 script and returns its standard output.
std::string run_python(const std::string &script)
{
    const char *dir = getenv("KP_TEST_TMP");
    std::string path = std::string(dir && *dir ? dir : "/tmp");
    mkdir(path.c_str(), 0700);
    path += "/str_token_XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0)
        return {};
    bool ok = write(fd, script.data(), script.size()) == ssize_t(script.size());
    close(fd);
    std::string out;
    if (ok) {
        FILE *p = popen(("python3 " + path + " 2>/dev/null").c_str(), "r");
        if (p) {
            int ch;
            while ((ch = fgetc(p)) != EOF)
                out += char(ch);
            pclose(p);
        }
    }
    unlink(path.c_str());
    return out;
}

bool have_python()
{
    return system("python3 -c '' 2>/dev/null") == 0;
}

// Both passes of the splitter; checks that they agree.
std::vector<std::string> parse(const std::string &line)
{
    u32 argc = 0, bytes = 0;
    EXPECT_EQ(str_cmdline_parse(line.c_str(), NULL, NULL, &argc, &bytes), 0);
    std::vector<char *> argv(argc);
    std::vector<char> strings(bytes);
    u32 argc2 = 0, bytes2 = 0;
    EXPECT_EQ(str_cmdline_parse(line.c_str(), argv.data(), strings.data(), &argc2, &bytes2), 0);
    EXPECT_EQ(argc, argc2);
    EXPECT_EQ(bytes, bytes2);
    EXPECT_EQ(argv[argc - 1], nullptr);
    std::vector<std::string> r;
    for (u32 i = 0; i + 1 < argc; i++)
        r.push_back(argv[i]);

    u32 argc3 = 0;
    char **block = str_cmdline_to_argv(line.c_str(), &argc3);
    EXPECT_NE(block, nullptr);
    if (block) {
        EXPECT_EQ(argc3, argc);
        for (u32 i = 0; i + 1 < argc3; i++)
            EXPECT_EQ(r[i], block[i]);
        EXPECT_EQ(block[argc3 - 1], nullptr);
        os_free(block);
    }
    return r;
}

} // namespace

TEST(StrToken, CtokCopiesUpToSeparatorAndRefusesLongTokens)
{
    char out[10];
    const char *text = "key=value";
    char *sep = str_ctok(text, "=", out, sizeof(out));
    EXPECT_STREQ(out, "key");
    EXPECT_EQ(sep, text + 3);
    sep = str_ctok("abc", ",", out, sizeof(out));
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(*sep, '\0');

    LogCapture cap;
    EXPECT_EQ(str_ctok("0123456789,x", ",", out, 10), nullptr);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "need_len=11 req_len=10 head=[0123456789,x]"));
    EXPECT_NE(str_ctok("012345678,x", ",", out, 10), nullptr);
    EXPECT_STREQ(out, "012345678");
}

TEST(StrToken, FieldsCountEmptyOnes)
{
    struct {
        const char *text;
        u32 n;
        const char *want; // NULL: no such field
    } rows[] = {
        {"a,,c", 0, "a"}, {"a,,c", 1, ""}, {"a,,c", 2, "c"},  {"a,,c", 3, NULL},
        {"", 0, ""},      {"", 1, NULL},   {"a;b,c", 1, "b"}, {"a;b,c", 2, "c"},
        {",", 1, ""},     {"x,y", 1, "y"}, {"abc", 0, "abc"}, {"a,b,", 2, ""},
    };
    for (const auto &r : rows) {
        char out[16] = "junk";
        char *got = str_get_field(r.text, ",;", r.n, out, sizeof(out));
        if (!r.want) {
            EXPECT_EQ(got, nullptr) << r.text << " " << r.n;
            EXPECT_STREQ(out, "");
        } else {
            ASSERT_EQ(got, out) << r.text << " " << r.n;
            EXPECT_STREQ(out, r.want) << r.text << " " << r.n;
        }
    }
    char small[3];
    LogCapture cap;
    EXPECT_EQ(str_get_field("a,long", ",", 1, small, sizeof(small)), nullptr);

    char key[8], val[8];
    EXPECT_EQ(str_get_key_and_val("name=x=y", "=", key, sizeof(key), val, sizeof(val)), 0);
    EXPECT_STREQ(key, "name");
    EXPECT_STREQ(val, "x");
    EXPECT_EQ(str_get_key_and_val("name", "=", key, sizeof(key), val, sizeof(val)), -1);
    EXPECT_EQ(str_get_key_and_val("k=valuetoolong", "=", key, sizeof(key), val, sizeof(val)), -1);
}

TEST(StrToken, NthTokenFollowsStrtok)
{
    struct {
        const char *text;
        u32 n;
        const char *want;
    } rows[] = {
        {"  a  b\tc ", 0, "a"},  {"  a  b\tc ", 1, "b"}, {"  a  b\tc ", 2, "c"},
        {"  a  b\tc ", 3, NULL}, {"", 0, NULL},          {"   ", 0, NULL},
    };
    for (const auto &r : rows) {
        std::string buf = r.text;
        char *got = str_tok_nth(buf.data(), " \t", r.n);
        char *dup = str_tok_nth_dup(r.text, " \t", r.n);
        if (!r.want) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(dup, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, r.want);
            ASSERT_NE(dup, nullptr);
            EXPECT_STREQ(dup, r.want);
        }
        os_free(dup);
    }

    EXPECT_EQ(str_tok_find("a, b ,c", ",", "b"), 0);
    EXPECT_EQ(str_tok_find("a, b ,c", ",", "c"), 0);
    EXPECT_EQ(str_tok_find("a,,c", ",", ""), -1);
    EXPECT_EQ(str_tok_find("a,B", ",", "b"), -1);
}

TEST(StrToken, SepStrWalksWholeStringSeparators)
{
    char text[] = "a::b::c";
    char *p = text;
    std::vector<std::string> got;
    while (char *tok = str_sep_str(&p, "::"))
        got.push_back(tok);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(p, nullptr);

    char text2[] = ":::x";
    p = text2;
    EXPECT_STREQ(str_sep_str(&p, "::"), "");
    EXPECT_STREQ(p, ":x");
    EXPECT_EQ(str_sep_str(&p, ""), nullptr);
    EXPECT_STREQ(p, ":x");
    EXPECT_EQ(str_sep_str(&p, NULL), nullptr);
    char *none = NULL;
    EXPECT_EQ(str_sep_str(&none, "::"), nullptr);
}

TEST(StrToken, Substrings)
{
    struct {
        const char *text;
        u32 start, len, size;
        const char *want;
    } rows[] = {
        {"abcdef", 1, 3, 16, "bcd"}, {"abcdef", 4, 10, 16, "ef"}, {"abcdef", 6, 1, 16, ""},
        {"abcdef", 9, 1, 16, ""},    {"abcdef", 0, 6, 4, "abc"},
    };
    for (const auto &r : rows) {
        char out[16];
        EXPECT_STREQ(str_substr_buf(r.text, r.start, r.len, out, r.size), r.want);
        char *heap = str_substr(r.text, r.start, r.len);
        if (r.start >= strlen(r.text)) {
            EXPECT_EQ(heap, nullptr);
        } else {
            ASSERT_NE(heap, nullptr);
            EXPECT_EQ(std::string(heap), std::string(r.text).substr(r.start, r.len));
        }
        os_free(heap);
    }
    char out[16];
    EXPECT_DEATH(str_substr_buf("abc", 0, 0, out, sizeof(out)), "length > 0");

    struct {
        const char *text;
        const char *sep;
        u32 size;
        const char *want;
    } cuts[] = {
        {"line1\nline2\nline3", "\n", 14, "line1\nline2"},
        {"line1\nline2\nline3", "\n", 100, "line1\nline2\nline3"},
        {"abcdefgh", "\n", 5, "abcd"},
        {"ab, cd, ef", ", ", 9, "ab, cd"},
    };
    for (const auto &c : cuts) {
        char buf[128];
        EXPECT_STREQ(str_get_sep_max_substr_buf(c.text, c.sep, buf, c.size), c.want);
    }
    EXPECT_DEATH(str_get_sep_max_substr_buf("abc", "\n", out, 1), "blen>=2");
}

TEST(StrToken, BoolWords)
{
    for (const char *w : {"1", "true", "t", "yes", "y", "on", "up", "running", "enabled",
                          "available", "Yes", "TRUE", "Enabled"})
        EXPECT_EQ(str_bool_parse(w), 1) << w;
    for (const char *w : {"0", "false", "f", "no", "n", "off", "down", "unused", "disabled",
                          "unavailable", "OFF", "No"})
        EXPECT_EQ(str_bool_parse(w), 0) << w;
    LogCapture cap;
    for (const char *w : {"enable", "", " yes", "yes ", "2", "availablexxxxxxx"})
        EXPECT_EQ(str_bool_parse(w), -1) << w;
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "buf_size=16"));
    EXPECT_EQ(str_bool_parse("unavailable"), 0); // 11 characters still fit
    EXPECT_EQ(str_bool_parse(NULL), -1);
}

TEST(StrToken, NameRules)
{
    struct {
        const char *name;
        u32 rules;
        int ok;
        const char *reason;
    } rows[] = {
        {"", STR_NAME_NOT_EMPTY, 0, "Can't be empty"},
        {NULL, STR_NAME_NOT_EMPTY, 0, "Can't be empty"},
        {"", STR_NAME_CLEAN, 1, ""},
        {"disk1", 0x1f, 1, ""},
        {"a b", STR_NAME_CLEAN, 0, "Can't Contain [;/\\\"'?:@# ]"},
        {"a:b", STR_NAME_CLEAN, 0, "Can't Contain [;/\\\"'?:@# ]"},
        {"a=b", STR_NAME_CLEAN, 1, ""},
        {"a=b", STR_NAME_NO_AMP_EQ, 0, "Can't Contain [&=]"},
        {"a&b", STR_NAME_NO_AMP, 0, "Can't Contain [&]"},
        {"a=b", STR_NAME_NO_AMP, 1, ""},
        {"a[1]", STR_NAME_NO_BRACKETS, 0, "Can't Contain [[]]"},
    };
    for (const auto &r : rows) {
        str_name_reason_t reason;
        EXPECT_EQ(str_check_name(r.name, r.rules, &reason), r.ok) << (r.name ? r.name : "NULL");
        EXPECT_STREQ(reason, r.reason);
        EXPECT_EQ(str_check_name(r.name, r.rules, NULL), r.ok);
    }
}

TEST(StrToken, FirstWordEdits)
{
    struct {
        const char *line;
        const char *cut; // line after str_cut_first_word; NULL: nothing cut
    } cuts[] = {
        {"ls -l /tmp", "ls"},
        {"\"my prog\" -x", "\"my prog\""},
        {"\"unclosed -x", NULL},
        {"single", NULL},
        {"", NULL},
    };
    for (const auto &c : cuts) {
        std::string buf = c.line;
        char *at = str_cut_first_word(buf.data());
        if (!c.cut) {
            EXPECT_EQ(at, nullptr) << c.line;
            EXPECT_EQ(std::string(buf.c_str()), c.line);
        } else {
            ASSERT_NE(at, nullptr) << c.line;
            EXPECT_STREQ(buf.c_str(), c.cut);
            EXPECT_EQ(at, buf.data() + strlen(c.cut));
        }
    }

    char out[8];
    EXPECT_STREQ(str_get_first_word("show disks", out, sizeof(out)), "show");
    EXPECT_STREQ(str_get_first_word("whole", out, sizeof(out)), "whole");
    EXPECT_STREQ(str_get_first_word("verylongword x", out, sizeof(out)), "verylon");

    char rep[32];
    EXPECT_STREQ(str_replace_first_word("get a b", "set", rep, sizeof(rep)), "set a b");
    EXPECT_STREQ(str_replace_first_word("get", "set", rep, sizeof(rep)), "set");
    LogCapture cap;
    EXPECT_STREQ(str_replace_first_word("get aaaaaaaa", "set", rep, 8), "");
}

TEST(StrToken, JoinArgsQuotesBlanksAndSplitsBack)
{
    char *argv[] = {(char *)"prog", (char *)"a b", (char *)"", (char *)"c"};
    char out[64];
    ASSERT_EQ(str_join_args(4, argv, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "prog \"a b\"  c ");
    EXPECT_EQ(parse(out), (std::vector<std::string>{"prog", "a b", "c"}));
    LogCapture cap;
    EXPECT_EQ(str_join_args(4, argv, out, 8), -1);
    EXPECT_STREQ(out, "");
}

TEST(StrToken, CommandLineTable)
{
    struct {
        const char *line;
        std::vector<std::string> args;
    } rows[] = {
        {"prog \"b c\" d\\\"e", {"prog", "b c", "d\"e"}},
        // Examples documented for the C runtime rules these follow.
        {"p \"a b c\" d e", {"p", "a b c", "d", "e"}},
        {"p \"ab\\\"c\" \"\\\\\" d", {"p", "ab\"c", "\\", "d"}},
        {"p a\\\\\\b d\"e f\"g h", {"p", "a\\\\\\b", "de fg", "h"}},
        {"p a\\\\\\\"b c d", {"p", "a\\\"b", "c", "d"}},
        {"p a\\\\\\\\\"b c\" d e", {"p", "a\\\\b c", "d", "e"}},
        // Single quotes group too; a quote right after a quote inside quotes
        // is literal.
        {"p 'x y' \"q\"\"r\"", {"p", "x y", "q\"r"}},
        {"p \"it's\"", {"p", "its"}},
        // The program name keeps backslashes and drops every quote.
        {"\"C:\\my dir\\p\" x", {"C:\\my dir\\p", "x"}},
        {"p\\\"x y", {"p\\x y"}},
        {"", {""}},
        {"  lead", {"", "lead"}},
        {"p \"\" \"\"", {"p", "", ""}},
        {"p\ta\t\tb  ", {"p", "a", "b"}},
        {"p \"unclosed arg", {"p", "unclosed arg"}},
        {"p trailing\\", {"p", "trailing\\"}},
    };
    for (const auto &r : rows)
        EXPECT_EQ(parse(r.line), r.args) << "[" << r.line << "]";

    u32 argc = 0, bytes = 0;
    ASSERT_EQ(str_cmdline_parse("prog \"b c\" d\\\"e", NULL, NULL, &argc, &bytes), 0);
    EXPECT_EQ(argc, 4u);
    EXPECT_EQ(bytes, 5u + 4u + 4u);
    EXPECT_EQ(str_cmdline_parse(NULL, NULL, NULL, &argc, &bytes), -1);
    EXPECT_EQ(str_cmdline_to_argv(NULL, &argc), nullptr);
}

// python's subprocess.list2cmdline writes lines for the same C runtime rules:
// every argument list it quotes must come back unchanged.
TEST(StrToken, CommandLineRoundTripsPythonList2cmdline)
{
    if (!have_python())
        GTEST_SKIP() << "python3 not available";
    std::string out = run_python(R"PY(
import random, subprocess
rnd = random.Random(1130)
alpha = ['a', 'b', ' ', '\t', '\\', '"']
for _ in range(3000):
    args = [''.join(rnd.choice(alpha) for _ in range(rnd.randint(0, 7)))
            for _ in range(rnd.randint(0, 4))]
    line = subprocess.list2cmdline(['prog'] + args)
    print(' '.join([line.encode().hex()] + ['x' + a.encode().hex() for a in args]))
)PY");
    std::vector<std::string> lines;
    size_t rows = 0;
    for (size_t i = 0, j; i < out.size(); i = j + 1) {
        j = out.find('\n', i);
        if (j == std::string::npos)
            break;
        auto f = split_ws(out.substr(i, j - i));
        std::vector<std::string> want{"prog"};
        for (size_t k = 1; k < f.size(); k++)
            want.push_back(unhex(f[k].substr(1)));
        std::string line = unhex(f[0]);
        EXPECT_EQ(parse(line), want) << "[" << line << "]";
        rows++;
    }
    EXPECT_EQ(rows, 3000u);
}

// Where quoting is plain (no backslashes, no quote right after a quote, one
// kind inside a quoted run) the rules agree with POSIX shell words.
TEST(StrToken, CommandLineMatchesShlexOnPlainQuoting)
{
    if (!have_python())
        GTEST_SKIP() << "python3 not available";
    std::string out = run_python(R"PY(
import random, shlex
rnd = random.Random(1131)
def seg(kind):
    body = ''.join(rnd.choice('ab \t') for _ in range(rnd.randint(1, 4)))
    if kind == 0:
        return ''.join(rnd.choice('abc.-/=') for _ in range(rnd.randint(1, 3)))
    q = '"' if kind == 1 else "'"
    return q + body + q
def word():
    parts, prev = [], 0
    for _ in range(rnd.randint(1, 3)):
        kind = rnd.choice([0, 1, 2]) if prev == 0 else 0
        parts.append(seg(kind))
        prev = kind
    return ''.join(parts)
for _ in range(3000):
    words = [word() for _ in range(rnd.randint(1, 5))]
    line = ''.join(w + rnd.choice([' ', '\t', '  ', ' \t']) for w in words)
    line = line.rstrip() if rnd.random() < 0.5 else line
    args = shlex.split(line)
    print(' '.join([line.encode().hex()] + ['x' + a.encode().hex() for a in args]))
)PY");
    size_t rows = 0;
    for (size_t i = 0, j; i < out.size(); i = j + 1) {
        j = out.find('\n', i);
        if (j == std::string::npos)
            break;
        auto f = split_ws(out.substr(i, j - i));
        std::vector<std::string> want;
        for (size_t k = 1; k < f.size(); k++)
            want.push_back(unhex(f[k].substr(1)));
        std::string line = unhex(f[0]);
        EXPECT_EQ(parse(line), want) << "[" << line << "]";
        rows++;
    }
    EXPECT_EQ(rows, 3000u);
}
