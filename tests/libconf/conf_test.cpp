#include "libconf/conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_vector.h"
#include "support/log_capture.h"
#include "support/test_util.h"

// The std containers inside the store allocate through this binary's
// operator new. A thread may have a chosen call of it fail: the n-th from
// when t_new_fails_in is set to n.
thread_local int t_new_fails_in = 0;

namespace
{
bool new_fails_now()
{
    return t_new_fails_in > 0 && --t_new_fails_in == 0;
}
} // namespace

// Every form that pairs with the plain delete is replaced, so that the
// sanitizer sees one allocator on both sides.
void *operator new(size_t n)
{
    void *p = new_fails_now() ? nullptr : malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void *operator new(size_t n, const std::nothrow_t &) noexcept
{
    return new_fails_now() ? nullptr : malloc(n ? n : 1);
}
void operator delete(void *p) noexcept
{
    free(p);
}
void operator delete(void *p, size_t) noexcept
{
    free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    free(p);
}

namespace
{

struct conf_closer {
    void operator()(conf_t *c) const { conf_close(c); }
};
using Conf = std::unique_ptr<conf_t, conf_closer>;

struct vector_free {
    void operator()(str_vector_t *v) const { str_vector_free(v); }
};
using Vec = std::unique_ptr<str_vector_t, vector_free>;

using Strings = std::vector<std::string>;

// Takes ownership of v.
Strings items(str_vector_t *v)
{
    Vec owned(v);
    Strings out;
    if (owned) {
        for (u32 i = 0; i < owned->count; i++)
            out.emplace_back(owned->items[i]);
    }
    return out;
}

Conf from_text(const char *text)
{
    Conf c(conf_open_string(text, CONF_TYPE_INI));
    EXPECT_NE(c, nullptr) << text;
    return c;
}

std::string str_or_null(const char *s)
{
    return s ? s : "(null)";
}

// A backend row over a std::map, for rows with empty slots.
struct FakeStore {
    std::map<std::string, std::string> values; // "section\tkey" -> value
};

std::string full_key(const char *section, const char *key)
{
    return std::string(section) + "\t" + key;
}

const char *fake_get(void *h, const char *section, const char *key, const char *def)
{
    auto &values = static_cast<FakeStore *>(h)->values;
    auto it = values.find(full_key(section, key));
    return it == values.end() ? def : it->second.c_str();
}

int fake_set(void *h, const char *section, const char *key, const char *value)
{
    static_cast<FakeStore *>(h)->values[full_key(section, key)] = value ? value : "";
    return 0;
}

str_vector_t *fake_keys(void *h, const char *section)
{
    str_vector_t *v = str_vector_new(STR_VEC_OWN | STR_VEC_NO_EMPTY | STR_VEC_UNIQUE);
    std::string prefix = std::string(section) + "\t";
    for (const auto &[k, val] : static_cast<FakeStore *>(h)->values) {
        if (k.compare(0, prefix.size(), prefix) == 0)
            str_vector_push_back(v, k.c_str() + prefix.size());
    }
    return v;
}

int fake_del_key(void *h, const char *section, const char *key)
{
    return static_cast<FakeStore *>(h)->values.erase(full_key(section, key)) ? 0 : -1;
}

const conf_backend_ops_t fake_ops = {
    7,         nullptr, nullptr,      nullptr, nullptr, fake_get, fake_set, nullptr,
    fake_keys, nullptr, fake_del_key, nullptr, nullptr, nullptr,  nullptr,  nullptr,
};

conf_t fake_conf(FakeStore *store)
{
    return conf_t{store, &fake_ops};
}

} // namespace

// Opening and closing

TEST(ConfOpen, NameDecidesTheBackend)
{
    kp_test::TempDir dir("conf");
    struct {
        const char *name;
        bool opens;
    } cases[] = {
        {"settings.ini", true}, {"settings.INI", true},  {"a.Kpi", true},     {"a.inf", true},
        {"a.CFG", true},        {"settings.txt", false}, {"settings", false}, {"ini", false},
    };
    for (const auto &c : cases) {
        std::string path = dir / c.name;
        kp_test::write_file(path, "[s]\nk = v\n");
        Conf conf(conf_load(path.c_str()));
        EXPECT_EQ(conf != nullptr, c.opens) << c.name;
        if (conf) {
            EXPECT_STREQ(conf_get(conf.get(), "s", "k", "def"), "v") << c.name;
        }
    }
}

TEST(ConfOpen, MissingFileOnlyWithCreate)
{
    kp_test::TempDir dir("conf");
    std::string path = dir / "new.ini";
    EXPECT_EQ(conf_load(path.c_str()), nullptr);
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    Conf conf(conf_load_create(path.c_str()));
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(conf_set(conf.get(), "s", "k", "v"), 0);
    EXPECT_EQ(conf_save(conf.get()), 0);
    conf.reset();

    Conf again(conf_load(path.c_str()));
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(conf_get(again.get(), "s", "k", "def"), "v");
}

// What a program says when it cannot use the file a user named.
TEST(ConfOpen, FileCheckGivesTheCause)
{
    kp_test::TempDir dir("conf");
    ASSERT_TRUE(kp_test::write_file(dir / "good.ini", "[s]\n"));
    ASSERT_TRUE(kp_test::write_file(dir / "good.conf", "[s]\n"));
    ASSERT_EQ(mkdir((dir / "folder.ini").c_str(), 0700), 0);
    struct {
        std::string path;
        int rc;
        const char *why;
    } cases[] = {
        {dir / "good.ini", 0, ""},
        {dir / "missing.ini", -1, "No such file or directory"},
        {dir / "folder.ini", -1, "a folder, not a file"},
        {dir / "good.conf", -1, "not a configuration file name (.ini, .cfg, .inf, .kpi, .dat)"},
        {"/dev/null", -1, "not a regular file"},
        {"", -1, "no file named"},
    };
    for (const auto &c : cases) {
        char why[128] = "x";
        EXPECT_EQ(conf_file_check(c.path.c_str(), why, sizeof(why)), c.rc) << c.path;
        EXPECT_STREQ(why, c.why) << c.path;
    }
}

TEST(ConfOpen, LinesOfALoadedFile)
{
    kp_test::TempDir dir("conf");
    const std::string path = dir / "a.ini";
    ASSERT_TRUE(kp_test::write_file(path, "; head\n[s]\nk = v\n\nj=w\n"));
    Conf conf(conf_load(path.c_str()));
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf_get_line(conf.get(), "s", nullptr), 2u);
    EXPECT_EQ(conf_get_line(conf.get(), "s", "k"), 3u);
    EXPECT_EQ(conf_get_line(conf.get(), "s", "j"), 5u);
    EXPECT_EQ(conf_get_line(conf.get(), "s", "none"), 0u);
    EXPECT_EQ(conf_get_first_line(conf.get(), "s", "k"), 0u) << "given once";
    // A backend without the slot knows no lines.
    FakeStore store;
    conf_t fake = fake_conf(&store);
    EXPECT_EQ(conf_get_line(&fake, "s", "k"), 0u);
    EXPECT_EQ(conf_get_first_line(&fake, "s", "k"), 0u);
    // A key given twice: the last line and value, and the first line.
    ASSERT_TRUE(kp_test::write_file(path, "[s]\nk = v\nk = w\n"));
    Conf again(conf_load(path.c_str()));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(conf_get_first_line(again.get(), "s", "k"), 2u);
    EXPECT_EQ(conf_get_line(again.get(), "s", "k"), 3u);
    EXPECT_STREQ(conf_get(again.get(), "s", "k", ""), "w");
}

// A line that ends in '\\' goes on on the next one, as the format has it.
// Two continuations hide a line from the reader and are kept as faults: a
// comment that takes the next line in (a deny rule under "# keys \\" is
// gone), and a line that takes in a setting of its own (readonly=1 becomes
// part of the value above). The fault is on the line that holds the '\\',
// with the names the two lines begin with. A plain load warns of each.
TEST(ConfOpen, ContinuationsThatHideALineAreFaults)
{
    kp_test::TempDir dir("conf");
    const std::string path = dir / "c.ini";
    struct fault_t {
        u32 line;
        u32 kind;
        const char *section;
        const char *word;
        const char *joined;
    };
    struct row_t {
        const char *name;
        std::string text;
        std::vector<fault_t> faults;
        const char *key;   // a setting of section s, and the value it reads to
        const char *value; // (nullptr: the key is missing)
    };
    constexpr u32 C = CONF_FAULT_COMMENT_CONTINUED;
    constexpr u32 V = CONF_FAULT_VALUE_CONTINUED;
    const row_t rows[] = {
        {"a comment takes the deny rule in",
         "[s]\npasswd=pw\n# keys in /srv/keys \\\npath_deny_rule=*.key\n",
         {{3, C, "s", "", "path_deny_rule"}},
         "path_deny_rule",
         nullptr},
        {"a value takes the next setting in",
         "[s]\nlsblk_blacklist=sd*\\\nreadonly=1\n",
         {{2, V, "s", "lsblk_blacklist", "readonly"}},
         "lsblk_blacklist",
         "sd*readonly=1"},
        {"blanks around the '=' of the next line",
         "[s]\nk = a \\\n   next_key = 2\n",
         {{2, V, "s", "k", "next_key"}},
         "next_key",
         nullptr},
        {"the second piece takes the setting in",
         "[s]\nk=a\\\nb\\\nz=1\n",
         {{3, V, "s", "k", "z"}},
         "k",
         "abz=1"},
        {"a comment takes another comment in",
         "; one \\\n; two\n[s]\nk=1\n",
         {{1, C, "", "", ""}},
         "k",
         "1"},
        {"a comment before a blank line", "[s]\n# c \\\n\nk=1\n", {{2, C, "s", "", ""}}, "k", "1"},
        {"a comment at the end of the file",
         "[s]\nk=1\n; note \\",
         {{3, C, "s", "", ""}},
         "k",
         "1"},
        {"a value goes on on a line that is no setting",
         "[s]\npath = /a/b \\\n/c\n",
         {},
         "path",
         "/a/b /c"},
        {"a value goes on with an '=' past a name",
         "[s]\nrule = /srv/a|\\\n/srv/b=x\n",
         {},
         "rule",
         "/srv/a|/srv/b=x"},
        {"a backslash inside a line", "[s]\nk = a\\b\n# a \\ b\n", {}, "k", "a\\b"},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(kp_test::write_file(path, r.text));
        for (const u32 flags : {0u, CONF_LOAD_STRICT}) {
            LogCapture cap;
            Conf conf(conf_load_imp(path.c_str(), flags));
            ASSERT_NE(conf, nullptr);
            const conf_line_fault_t *f = nullptr;
            ASSERT_EQ(conf_get_line_faults(conf.get(), &f), r.faults.size());
            for (size_t i = 0; i < r.faults.size(); i++) {
                EXPECT_EQ(f[i].line, r.faults[i].line) << i;
                EXPECT_EQ(f[i].kind, r.faults[i].kind) << i;
                EXPECT_STREQ(f[i].section, r.faults[i].section) << i;
                EXPECT_STREQ(f[i].word, r.faults[i].word) << i;
                EXPECT_STREQ(f[i].joined, r.faults[i].joined) << i;
                const std::string at = std::string(":") + std::to_string(r.faults[i].line) + ": ";
                EXPECT_EQ(cap.count(LOG_WARN, "conf", at), flags == 0 ? 1u : 0u) << cap.dump();
            }
            EXPECT_EQ(cap.count(LOG_WARN, "conf", ""), flags == 0 ? r.faults.size() : 0u)
                << cap.dump();
            // Read as written: the format's continuation stays.
            const char *v = conf_get(conf.get(), "s", r.key, nullptr);
            if (r.value == nullptr)
                EXPECT_EQ(v, nullptr);
            else
                EXPECT_STREQ(v, r.value);
        }
    }
}

// A strict load keeps the lines it cannot take for its caller to judge and
// says nothing of them itself; the settings under a header that names no
// section belong to nobody. A plain load warns of the same lines and lets
// those settings join the section above.
TEST(ConfOpen, StrictLoadKeepsWhatItCannotTakeForItsCaller)
{
    kp_test::TempDir dir("conf");
    const std::string path = dir / "users.ini";
    ASSERT_TRUE(kp_test::write_file(path, "[alice]\npasswd=alice-pw\npath_deny_rule: *.key\n"
                                          "[]\nshell_enable=1\n[bo\tb]\nwrite_enable=1\n"
                                          "[carl]\n  S3cret-alone\n[dora]\npasswd=dora-pw\n"));
    struct want_t {
        u32 line;
        u32 kind;
        const char *section;
        const char *word;
    };
    const want_t want[] = {{3, CONF_FAULT_SYNTAX, "alice", "path_deny_rule"},
                           {4, CONF_FAULT_NO_SECTION, "", ""},
                           {6, CONF_FAULT_SECTION_TAB, "", ""},
                           {9, CONF_FAULT_SYNTAX, "carl", "S3cret-alone"}};
    for (const u32 flags : {0u, CONF_LOAD_STRICT}) {
        SCOPED_TRACE(flags);
        LogCapture cap;
        Conf conf(conf_load_imp(path.c_str(), flags));
        ASSERT_NE(conf, nullptr);
        const conf_line_fault_t *f = nullptr;
        ASSERT_EQ(conf_get_line_faults(conf.get(), &f), 4u);
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(f[i].line, want[i].line) << i;
            EXPECT_EQ(f[i].kind, want[i].kind) << i;
            EXPECT_STREQ(f[i].section, want[i].section) << i;
            EXPECT_STREQ(f[i].word, want[i].word) << i;
        }
        const bool strict = flags == CONF_LOAD_STRICT;
        EXPECT_EQ(cap.count(LOG_WARN, "conf", ""), strict ? 0u : 3u) << cap.dump();
        EXPECT_EQ(cap.dump().find("S3cret"), std::string::npos) << cap.dump();
        const Strings alice =
            strict ? Strings{"passwd"} : Strings{"passwd", "shell_enable", "write_enable"};
        EXPECT_EQ(items(conf_get_keys(conf.get(), "alice")), alice);
        EXPECT_STREQ(conf_get(conf.get(), "dora", "passwd", ""), "dora-pw");
    }
    // A file without such lines has none; a text has no file to judge.
    ASSERT_TRUE(kp_test::write_file(path, "[alice]\npasswd=alice-pw\n"));
    ASSERT_EQ(chmod(path.c_str(), 0620), 0);
    Conf clean(conf_load_strict(path.c_str()));
    ASSERT_NE(clean, nullptr);
    const conf_line_fault_t *none = nullptr;
    EXPECT_EQ(conf_get_line_faults(clean.get(), &none), 0u);
    EXPECT_EQ(none, nullptr);
    u32 uid = 1;
    u32 mode = 0;
    ASSERT_EQ(conf_file_owner_mode(clean.get(), &uid, &mode), 0);
    EXPECT_EQ(uid, u32(geteuid()));
    EXPECT_EQ(mode, u32(S_IFREG | 0620));
    Conf text = from_text("[alice]\nx\n");
    EXPECT_EQ(conf_file_owner_mode(text.get(), &uid, &mode), -1);
}

TEST(ConfOpen, NullArgumentsAreLoggedNotFatal)
{
    LogCapture cap;
    EXPECT_EQ(conf_load(nullptr), nullptr);
    EXPECT_EQ(cap.count(LOG_ERR, "conf", "expr[name != NULL]: chk_assert failed\n"), 1u)
        << cap.dump();
    EXPECT_EQ(conf_close(nullptr), -1);
    EXPECT_EQ(conf_get(nullptr, "s", "k", "def"), std::string("def"));
}

TEST(ConfOpen, TextConfigurationHasNoFileToSave)
{
    Conf conf = from_text("[s]\nk = v\n");
    ASSERT_NE(conf, nullptr);
    EXPECT_STREQ(conf_get(conf.get(), "s", "k", nullptr), "v");
    EXPECT_EQ(conf_save(conf.get()), -1);
    // Only the ini backend exists.
    EXPECT_EQ(conf_open_string("[s]\n", 1), nullptr);
}

TEST(ConfOpen, EmptySlotsFailQuietly)
{
    FakeStore store;
    conf_t conf = fake_conf(&store);
    EXPECT_EQ(conf_dump_text(&conf), nullptr);
    EXPECT_EQ(conf_dump(&conf), -1);
    EXPECT_EQ(conf_save(&conf), -1);
    EXPECT_EQ(conf_rename_section(&conf, "a", "b"), -1);
    EXPECT_EQ(conf_get_sections(&conf), nullptr);
    EXPECT_EQ(conf_has_section(&conf, "a"), 0);
    EXPECT_EQ(conf_get_sections_match(&conf, "*"), nullptr);
}

// Typed getters

TEST(ConfTyped, IntRules)
{
    Conf conf = from_text("[s]\n"
                          "num = 42\n"
                          "neg = -7\n"
                          "empty =\n"
                          "junk = 12abc\n"
                          "big = 99999999999\n"
                          "sentinel = NOT_EXIST_VAL_!!!\n");
    ASSERT_NE(conf, nullptr);
    struct {
        const char *key;
        i32 want;
    } cases[] = {
        {"num", 42}, {"neg", -7},       {"empty", 0},       {"junk", 0},
        {"big", 0},  {"missing", 1234}, {"sentinel", 1234},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(conf_get_int(conf.get(), "s", c.key, 1234), c.want) << c.key;
        std::string path = std::string("s:") + c.key;
        EXPECT_EQ(conf_get_path_int(conf.get(), path.c_str(), 1234), c.want) << c.key;
    }
}

TEST(ConfTyped, SizeRules)
{
    Conf conf = from_text("[s]\n"
                          "kib = 1K\n"
                          "plain = 512000\n"
                          "mib = 10M\n"
                          "wrap = 4294967297\n"
                          "four_g = 4G\n"
                          "sentinel = NOT_EXIST_VAL_!!!\n");
    ASSERT_NE(conf, nullptr);
    struct {
        const char *key;
        u32 want;
        bool warns;
    } cases[] = {
        {"kib", 1024, false}, {"plain", 512000, false}, {"mib", 10485760, false}, {"wrap", 1, true},
        {"four_g", 0, true},  {"missing", 77, false},   {"sentinel", 77, false},
    };
    for (const auto &c : cases) {
        LogCapture cap;
        EXPECT_EQ(conf_get_size(conf.get(), "s", c.key, 77), c.want) << c.key;
        std::string path = std::string("s\t") + c.key;
        EXPECT_EQ(conf_get_path_size(conf.get(), path.c_str(), 77), c.want) << c.key;
        EXPECT_EQ(cap.count(LOG_WARN, "conf", "does not fit 32 bits"), c.warns ? 2u : 0u)
            << c.key << "\n"
            << cap.dump();
    }
}

TEST(ConfTyped, BooleanWords)
{
    struct {
        const char *value;
        int want;
        u32 found;
        bool warns;
    } cases[] = {
        {"Yes", 1, 1, false},
        {"1", 1, 1, false},
        {"TRUE", 1, 1, false},
        {"running", 1, 1, false},
        {"available", 1, 1, false},
        {"off", 0, 1, false},
        {"Unavailable", 0, 1, false},
        {"n", 0, 1, false},
        {"maybe", 7, 1, true},
        {"", 7, 1, true},
        {nullptr, 7, 0, false},
        {CONF_NOT_EXIST_VAL, 7, 0, false},
        {"unavailable0123", 7, 1, true},
        {"yes            x", 7, 1, true},
    };
    for (const auto &c : cases) {
        LogCapture cap;
        u32 found = 99;
        EXPECT_EQ(conf_get_boolean(c.value, &found, 7), c.want) << str_or_null(c.value);
        EXPECT_EQ(found, c.found) << str_or_null(c.value);
        EXPECT_EQ(conf_get_boolean(c.value, nullptr, 7), c.want) << str_or_null(c.value);
        if (c.warns) {
            std::string line =
                std::string("Invalid boolean value (") + c.value + "), default value returned";
            EXPECT_EQ(cap.count(LOG_WARN, "conf", line), 2u) << cap.dump();
        } else {
            EXPECT_EQ(cap.count(0, "conf", "Invalid boolean"), 0u) << cap.dump();
        }
    }
}

TEST(ConfTyped, BoolFromStore)
{
    Conf conf = from_text("[s]\n"
                          "a = Yes\n"
                          "b = maybe\n"
                          "c = NOT_EXIST_VAL_!!!\n");
    ASSERT_NE(conf, nullptr);
    LogCapture cap;
    u32 found = 99;
    EXPECT_EQ(conf_get_bool(conf.get(), "s", "a", &found, 0), 1);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(conf_get_bool(conf.get(), "s", "b", &found, 5), 5);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(cap.count(LOG_WARN, "conf", "Invalid boolean value (maybe), default value returned"),
              1u)
        << cap.dump();
    EXPECT_EQ(conf_get_bool(conf.get(), "s", "missing", &found, 5), 5);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(conf_get_bool(conf.get(), "s", "a", 0), 1);
    EXPECT_EQ(conf_get_bool(conf.get(), "s", "missing", 5), 5);
    EXPECT_EQ(conf_get_path_bool(conf.get(), "s:c", &found, 5), 5);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(conf_get_path_bool(conf.get(), "s:a", &found, 0), 1);
    EXPECT_EQ(found, 1u);
    found = 99;
    EXPECT_EQ(conf_get_path_bool(conf.get(), "no separator", &found, 5), 5);
    EXPECT_EQ(found, 0u);
}

// Values and names from a file or a peer are outside input: they may be
// refused or read as missing, never met with a stack dump (that is for
// programming errors).
TEST(ConfTyped, OutsideTextNeverDumpsTheStack)
{
    const std::string huge(9000, 'x');
    const std::string text = "[s]\n"
                             "size = 99999999999999999999999999g\n"
                             "neg = -1k\n"
                             "units = 1kkkkkk\n"
                             "bool = " +
                             std::string(1000, 'y') +
                             "\n"
                             "long = " +
                             std::string(1000, 'v') + "\n";
    Conf conf = from_text(text.c_str());
    ASSERT_NE(conf, nullptr);
    LogCapture cap;
    for (const char *key : {"size", "neg", "units", "bool", "long", "missing"}) {
        (void)conf_get_size(conf.get(), "s", key, 1);
        (void)conf_get_bool(conf.get(), "s", key, nullptr, 1);
    }
    const std::string long_path = huge + ":" + huge;
    EXPECT_STREQ(conf_get_path(conf.get(), long_path.c_str(), "def"), "def");
    EXPECT_EQ(conf_get_path_int(conf.get(), long_path.c_str(), 5), 5);
    EXPECT_EQ(conf_set_path(conf.get(), long_path.c_str(), "v"), -1);
    EXPECT_EQ(conf_set(conf.get(), "s", huge.c_str(), huge.c_str()), -1);
    EXPECT_EQ(conf_has_section(conf.get(), huge.c_str()), 0);
    EXPECT_EQ(conf_has_key(conf.get(), huge.c_str(), huge.c_str()), 0);
    EXPECT_EQ(conf_list_add(conf.get(), huge.c_str(), "item"), -1);
    EXPECT_EQ(conf_rename_section(conf.get(), "s", huge.c_str()), -1);
    for (const char *patterns : {"[", "[[[]", "|||", "*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?x"})
        EXPECT_EQ(items(conf_get_sections_match(conf.get(), patterns)), Strings{}) << patterns;
    for (const auto &r : cap.records())
        EXPECT_NE(r.func, "pl_dump_stack") << r.message;
}

// Paths

TEST(ConfPath, SplitAtFirstTabElseFirstColon)
{
    Conf conf = from_text("");
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(conf_set(conf.get(), "login", "login_file", "lf"), 0);
    ASSERT_EQ(conf_set(conf.get(), "a", "b:c", "a/b:c"), 0);
    ASSERT_EQ(conf_set(conf.get(), "a:b", "c", "a:b/c"), 0);
    ASSERT_EQ(conf_set(conf.get(), "", "k", "empty-section"), 0);
    struct {
        const char *path;
        const char *want;
    } cases[] = {
        {"login:login_file", "lf"}, {"a\tb:c", "a/b:c"},     {"a:b:c", "a/b:c"},
        {"a:b\tc", "a:b/c"},        {"login", "def"},        {"", "def"},
        {"login:", "def"},          {":k", "empty-section"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(conf_get_path(conf.get(), c.path, "def"), c.want) << c.path;
    EXPECT_STREQ(conf_get_path(conf.get(), nullptr, "def"), "def");
}

TEST(ConfPath, SettersTakeTheSameSplit)
{
    Conf conf = from_text("");
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf_set_path(conf.get(), "net:host", "example"), 0);
    EXPECT_EQ(conf_set_path_int(conf.get(), "net\tport:x", -8080), 0);
    EXPECT_EQ(conf_set_int(conf.get(), "net", "retries", 2147483647), 0);
    EXPECT_STREQ(conf_get(conf.get(), "net", "host", nullptr), "example");
    EXPECT_STREQ(conf_get(conf.get(), "net", "port:x", nullptr), "-8080");
    EXPECT_STREQ(conf_get(conf.get(), "net", "retries", nullptr), "2147483647");

    EXPECT_EQ(conf_set_path(conf.get(), "no separator", "v"), -1);
    EXPECT_EQ(conf_set_path_int(conf.get(), "no separator", 1), -1);
    EXPECT_EQ(items(conf_get_sections(conf.get())), Strings{"net"});
}

TEST(ConfPath, SentinelReadsAsMissingEverywhere)
{
    Conf conf = from_text("[s]\nk = NOT_EXIST_VAL_!!!\n");
    ASSERT_NE(conf, nullptr);
    u32 found = 99;
    EXPECT_EQ(conf_get_int(conf.get(), "s", "k", 3), 3);
    EXPECT_EQ(conf_get_path_int(conf.get(), "s:k", 3), 3);
    EXPECT_EQ(conf_get_size(conf.get(), "s", "k", 3), 3u);
    EXPECT_EQ(conf_get_path_size(conf.get(), "s:k", 3), 3u);
    EXPECT_EQ(conf_get_bool(conf.get(), "s", "k", &found, 3), 3);
    EXPECT_EQ(found, 0u);
    // The plain getter hands out the stored text as it is.
    EXPECT_STREQ(conf_get(conf.get(), "s", "k", "def"), CONF_NOT_EXIST_VAL);
}

// Sections and keys

TEST(ConfSections, ExactNamesAndPatterns)
{
    Conf conf = from_text("[a]\nx = 1\n[b]\n[srv_1]\ny = 2\nY = 3\n[srv_22]\n");
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf_has_section(conf.get(), "a"), 1);
    EXPECT_EQ(conf_has_section(conf.get(), "A"), 0);
    EXPECT_EQ(conf_has_section(conf.get(), "srv"), 0);
    EXPECT_EQ(conf_has_key(conf.get(), "srv_1", "y"), 1);
    EXPECT_EQ(conf_has_key(conf.get(), "srv_1", "Y"), 1);
    EXPECT_EQ(conf_has_key(conf.get(), "srv_1", "x"), 0);
    EXPECT_EQ(conf_has_key(conf.get(), "missing", "x"), 0);

    struct {
        const char *patterns;
        Strings want;
    } cases[] = {
        {"srv_*|x", {"srv_1", "srv_22"}},
        {"srv_?|x", {"srv_1"}},
        {"b|a", {"a", "b"}},
        {"[ab]", {"a", "b"}},
        {"SRV_*", {}},
        {"*", {"a", "b", "srv_1", "srv_22"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(items(conf_get_sections_match(conf.get(), c.patterns)), c.want) << c.patterns;
}

TEST(ConfSections, SectionMapHoldsCopies)
{
    Conf conf = from_text("[s]\nk1 = v1\nk2 =\n[t]\nk1 = other\n");
    ASSERT_NE(conf, nullptr);
    str_map_t *map = conf_get_section_map(conf.get(), "s");
    ASSERT_NE(map, nullptr);
    // The copies outlive the store.
    conf.reset();
    ASSERT_EQ(map->count, 2u);
    EXPECT_STREQ(str_map_key_at(map, 0), "k1");
    EXPECT_STREQ(static_cast<const char *>(str_map_get(map, "k1")), "v1");
    EXPECT_STREQ(static_cast<const char *>(str_map_get(map, "k2")), "");
    str_map_free(map);
}

TEST(ConfSections, DeleteAndRename)
{
    Conf conf = from_text("[a]\nx = 1\n[b]\ny = 2\n");
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf_rename_section(conf.get(), "a", "c"), 0);
    EXPECT_STREQ(conf_get(conf.get(), "c", "x", nullptr), "1");
    EXPECT_EQ(conf_del_key(conf.get(), "c", "x"), 0);
    EXPECT_EQ(conf_has_key(conf.get(), "c", "x"), 0);
    EXPECT_EQ(conf_del_section(conf.get(), "b"), 0);
    EXPECT_EQ(items(conf_get_sections(conf.get())), Strings{"c"});
    // Keys cannot be renamed: a caller must not take one for renamed.
    LogCapture cap;
    EXPECT_EQ(conf_rename_key(conf.get(), "c", "z", "w"), -1);
    EXPECT_EQ(cap.count(LOG_WARN, "conf", "noimpl\n"), 1u) << cap.dump();
}

// Lists

TEST(ConfList, EmptyAndRepeatedItemsAreDropped)
{
    Conf conf = from_text("[l]\nname = keep\n");
    ASSERT_NE(conf, nullptr);
    const char *list[] = {"a", "", "a", "b", nullptr};
    EXPECT_EQ(conf_set_list_string(conf.get(), "l", list), 0);
    EXPECT_EQ(items(conf_get_list_string(conf.get(), "l")), (Strings{"a", "b"}));
    EXPECT_EQ(items(conf_get_keys(conf.get(), "l")), (Strings{"name", "0", "1", "2", "3"}));

    // A shorter list leaves none of the longer one behind, and no other key goes.
    const char *shorter[] = {"z", nullptr};
    EXPECT_EQ(conf_set_list_string(conf.get(), "l", shorter), 0);
    EXPECT_EQ(items(conf_get_keys(conf.get(), "l")), (Strings{"name", "0"}));
    EXPECT_EQ(conf_set_list_string(conf.get(), "l", nullptr), 0);
    EXPECT_EQ(items(conf_get_keys(conf.get(), "l")), Strings{"name"});
}

// Lists whose positions carry meaning read every item in its place.
TEST(ConfList, EveryItemKeepsItsPlace)
{
    Conf conf = from_text("[l]\n2 = a\nname = keep\n0 = a\n1 =\n3 = b\n");
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(items(conf_get_list_items(conf.get(), "l")), (Strings{"a", "", "a", "b"}));
    EXPECT_EQ(items(conf_get_list_string(conf.get(), "l")), (Strings{"a", "b"}));
    Vec none(conf_get_list_items(conf.get(), "missing"));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->count, 0u);
}

TEST(ConfList, ItemsComeInKeyNumberOrder)
{
    // Numbers beyond 64 bits still order; "01" and "1" keep their file order.
    Conf conf = from_text("[l]\n2 = c\nx1 = not-an-item\n0 = a\n"
                          "100000000000000000000 = h\n10 = d\n01 = e\n1 = b\n007 = f\n"
                          "99999999999999999999 = g\n");
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(items(conf_get_list_string(conf.get(), "l")),
              (Strings{"a", "e", "b", "c", "f", "d", "g", "h"}));
    // A section that is not there reads as an empty list, not as NULL.
    Vec none(conf_get_list_string(conf.get(), "missing"));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->count, 0u);
}

TEST(ConfList, RewriteKeepsTheOrderWhereTheStoreReusesSlots)
{
    // 128 entries fill the store; with one removed, the rewritten keys land
    // in the freed slots, "0" after "1" and "2".
    std::string text;
    for (int i = 0; i < 30; i++)
        text += "[S" + std::to_string(i) + "]\na=1\nb=2\nc=3\n";
    text += "[L]\n0=a\n1=b\n[M]\nx=1\ny=2\nz=3\nw=4\n";
    Conf conf = from_text(text.c_str());
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(conf_del_key(conf.get(), "M", "w"), 0);
    ASSERT_EQ(conf_list_add(conf.get(), "L", "c"), 0);
    ASSERT_EQ(items(conf_get_keys(conf.get(), "L")), (Strings{"1", "2", "0"}));
    EXPECT_EQ(items(conf_get_list_string(conf.get(), "L")), (Strings{"a", "b", "c"}));
    char *saved = conf_dump_text(conf.get());
    ASSERT_NE(saved, nullptr);
    Conf again = from_text(saved);
    os_free(saved);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(items(conf_get_list_string(again.get(), "L")), (Strings{"a", "b", "c"}));
}

TEST(ConfList, RefusedItemIsLeftOutNotTheRest)
{
    Conf conf = from_text("[l]\n0 = old\n");
    ASSERT_NE(conf, nullptr);
    const char *list[] = {"a", "no\nline breaks", "c", nullptr};
    LogCapture cap;
    EXPECT_EQ(conf_set_list_string(conf.get(), "l", list), -1);
    EXPECT_EQ(cap.count(LOG_ERR, "conf", "refused"), 1u) << cap.dump();
    EXPECT_EQ(items(conf_get_keys(conf.get(), "l")), (Strings{"0", "1"}));
    EXPECT_EQ(items(conf_get_list_string(conf.get(), "l")), (Strings{"a", "c"}));
}

TEST(ConfList, AtMost65536Items)
{
    std::vector<std::string> texts;
    for (int i = 0; i < CONF_LIST_MAX + 1; i++)
        texts.push_back("v" + std::to_string(i));
    std::vector<const char *> list;
    for (const auto &t : texts)
        list.push_back(t.c_str());
    list.push_back(nullptr);

    {
        Conf conf = from_text("");
        ASSERT_NE(conf, nullptr);
        LogCapture cap;
        EXPECT_EQ(conf_set_list_string(conf.get(), "l", list.data() + 1), 0);
        EXPECT_EQ(cap.count(LOG_ERR, "conf", "val_zz"), 0u);
        Strings got = items(conf_get_list_string(conf.get(), "l"));
        ASSERT_EQ(got.size(), size_t(CONF_LIST_MAX));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), texts.begin() + 1));
    }
    Conf conf = from_text("");
    ASSERT_NE(conf, nullptr);
    LogCapture cap;
    EXPECT_EQ(conf_set_list_string(conf.get(), "l", list.data()), -1);
    EXPECT_EQ(cap.count(LOG_ERR, "conf", "conf_set_list_string: val_zz is too long, max 65536"), 1u)
        << cap.dump();
    EXPECT_EQ(items(conf_get_keys(conf.get(), "l")).size(), size_t(CONF_LIST_MAX));
    EXPECT_STREQ(conf_get(conf.get(), "l", "0", nullptr), "v0");
    EXPECT_STREQ(conf_get(conf.get(), "l", "65535", nullptr), "v65535");
    EXPECT_EQ(conf_get(conf.get(), "l", "65536", nullptr), nullptr);
    // Adding to a full list is refused as well.
    EXPECT_EQ(conf_list_add(conf.get(), "l", "one more"), -1);
    EXPECT_EQ(conf_get(conf.get(), "l", "65536", nullptr), nullptr);
}

TEST(ConfList, AddAndDeleteRewriteTheWholeList)
{
    struct {
        const char *text;
        bool add; // else delete
        const char *item;
        Strings list;
        Strings keys;
    } cases[] = {
        // A deleted item does not come back through a stale key.
        {"[l]\n0 = a\n1 = a\n2 = b\n", false, "b", {"a"}, {"0"}},
        {"[l]\n0 = a\n1 =\n2 = b\n", false, "a", {"b"}, {"0"}},
        {"[l]\n0 = a\n1 = b\n2 = c\n", false, "b", {"a", "c"}, {"0", "1"}},
        {"[l]\n0 = a\n1 = a\n2 = b\n3 = b\n", true, "c", {"a", "b", "c"}, {"0", "1", "2"}},
        {"[l]\nname = n\n0 = a\n", true, "b", {"a", "b"}, {"name", "0", "1"}},
        {"", true, "first", {"first"}, {"0"}},
        // No change when the item is already there, or not there to delete.
        {"[l]\n0 = a\n5 = b\n", true, "b", {"a", "b"}, {"0", "5"}},
        {"[l]\n0 = a\n5 = b\n", false, "c", {"a", "b"}, {"0", "5"}},
    };
    for (const auto &c : cases) {
        Conf conf = from_text(c.text);
        ASSERT_NE(conf, nullptr);
        int rc =
            c.add ? conf_list_add(conf.get(), "l", c.item) : conf_list_del(conf.get(), "l", c.item);
        EXPECT_EQ(rc, 0) << c.text;
        EXPECT_EQ(items(conf_get_list_string(conf.get(), "l")), c.list) << c.text;
        EXPECT_EQ(items(conf_get_keys(conf.get(), "l")), c.keys) << c.text;
    }
}

TEST(ConfList, DeleteListKeysKeepsOtherKeys)
{
    Conf conf = from_text("[l]\n0 = a\nname = n\n007 = b\n1x = c\n");
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf_del_list_keys(conf.get(), "l"), 0);
    EXPECT_EQ(items(conf_get_keys(conf.get(), "l")), (Strings{"name", "1x"}));
}

TEST(ConfList, EmptySectionNameHoldsNoList)
{
    // The settings above the first section have no section entry: a list
    // there could be written but never read, changed or removed again.
    const char *text = "top = 1\n0 = x\n[l]\n0 = a\n";
    Conf conf = from_text(text);
    ASSERT_NE(conf, nullptr);
    char *before = conf_dump_text(conf.get());
    ASSERT_NE(before, nullptr);
    const char *list[] = {"a", "b", nullptr};
    for (const char *section : {"", static_cast<const char *>(nullptr)}) {
        const std::string name = str_or_null(section);
        EXPECT_EQ(conf_list_add(conf.get(), section, "new"), -1) << name;
        EXPECT_EQ(conf_list_del(conf.get(), section, "x"), -1) << name;
        EXPECT_EQ(conf_set_list_string(conf.get(), section, list), -1) << name;
        EXPECT_EQ(conf_del_list_keys(conf.get(), section), -1) << name;
        EXPECT_EQ(conf_get_list_string(conf.get(), section), nullptr) << name;
    }
    char *after = conf_dump_text(conf.get());
    ASSERT_NE(after, nullptr);
    EXPECT_STREQ(after, before);
    os_free(before);
    os_free(after);
    // A named section still takes a list.
    EXPECT_EQ(conf_list_add(conf.get(), "l", "b"), 0);
    EXPECT_EQ(items(conf_get_list_string(conf.get(), "l")), (Strings{"a", "b"}));
}

// A lack of memory inside reaches the caller as the failure result, not as
// an exception: the interface is C's.
TEST(ConfNoThrow, OutOfMemoryInsideIsAFailureResult)
{
    kp_test::TempDir dir("conf");
    const std::string target = dir / "target.ini";
    const std::string source = dir / "source.ini";
    const std::string target_text = "[s]\nk = old\nj = 1\n";
    kp_test::write_file(source, "[s]\nk = new\nj = 2\n");
    Conf conf = from_text("[l]\n2 = c\n0 = a\n1 = b\n");
    ASSERT_NE(conf, nullptr);
    str_vector_t *list = nullptr;
    int rc = 0;
    struct {
        const char *name;
        std::function<void()> prepare;
        std::function<void()> call;   // only this runs with an allocation to fail
        std::function<bool()> full;   // the whole result came
        std::function<bool()> failed; // the failure result came, nothing else
    } cases[] = {
        {"list", [] {}, [&] { list = conf_get_list_string(conf.get(), "l"); },
         [&] {
             return list && items(std::exchange(list, nullptr)) == Strings{"a", "b", "c"};
         },
         [&] { return list == nullptr; }},
        {"merge", [&] { kp_test::write_file(target, target_text); },
         [&] { rc = conf_merge_file(target.c_str(), source.c_str()); },
         [&] { return rc == 0 && kp_test::read_file(target).find("k=new") != std::string::npos; },
         [&] { return rc == -1 && kp_test::read_file(target) == target_text; }},
    };
    for (const auto &c : cases) {
        int failed_at = 0;
        for (int n = 1; n < 1000; n++) {
            c.prepare();
            LogCapture cap;
            t_new_fails_in = n;
            try {
                c.call();
            } catch (...) {
                t_new_fails_in = 0;
                ADD_FAILURE() << c.name << ": an exception left the call, allocation " << n;
                break;
            }
            const bool hit = t_new_fails_in == 0;
            t_new_fails_in = 0;
            if (!hit) {
                EXPECT_TRUE(c.full()) << c.name;
                break;
            }
            // A request that has a way round the lack of memory (a sort
            // without its scratch buffer) still gives the whole result.
            if (c.failed()) {
                failed_at = n;
                // Reported at most once by libconf's edge; a layer below that met
                // it first reports it through errno instead.
                EXPECT_LE(cap.count(LOG_ERR, "conf", "memory allocation failure\n"), 1u)
                    << c.name << ", allocation " << n << "\n"
                    << cap.dump();
            } else {
                EXPECT_TRUE(c.full()) << c.name << ", allocation " << n;
            }
        }
        EXPECT_GT(failed_at, 0) << c.name << ": no allocation to fail";
    }
}

// Whole files

TEST(ConfFile, OneShotReaders)
{
    kp_test::TempDir dir("conf");
    std::string path = dir / "one.cfg";
    kp_test::write_file(path, "[s]\nk = value\nn = 12\nlong = 0123456789\n");
    char buf[8];
    EXPECT_EQ(conf_file_get_path_str(path.c_str(), "s:k", "def", buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, "value");
    EXPECT_STREQ(conf_file_get_path_str(path.c_str(), "s:x", "def", buf, sizeof(buf)), "def");
    EXPECT_STREQ(conf_file_get_path_str(path.c_str(), "s:x", nullptr, buf, sizeof(buf)), "");
    std::string missing = dir / "missing.cfg";
    EXPECT_STREQ(conf_file_get_path_str(missing.c_str(), "s:k", "def", buf, sizeof(buf)), "def");
    {
        LogCapture cap;
        EXPECT_STREQ(conf_file_get_path_str(path.c_str(), "s:long", "def", buf, sizeof(buf)), "");
        // One line, and no stack dump: the value comes from a file.
        ASSERT_EQ(cap.size(), 1u) << cap.dump();
        EXPECT_TRUE(cap.contains(LOG_ERR, "conf", "buf_size=8 need_size=11 path=[s:long]"))
            << cap.dump();
    }
    EXPECT_EQ(conf_file_get_path_int(path.c_str(), "s:n", -1), 12);
    EXPECT_EQ(conf_file_get_path_int(path.c_str(), "s:x", -1), -1);
    EXPECT_EQ(conf_file_get_path_int(missing.c_str(), "s:n", -1), -1);
}

// A merge's two files, side by side in a folder of their own.
class ConfMerge : public ::testing::Test
{
  protected:
    kp_test::TempDir dir{"conf"};
    const std::string target = dir / "target.ini";
    const std::string source = dir / "source.ini";
};

TEST_F(ConfMerge, CopiesOnlyCommonKeys)
{
    kp_test::write_file(target, "[s]\nk = old\nonly_t = 1\nmember[0] = a\n[t]\nx = 1\n");
    kp_test::write_file(source, "[s]\nk = new\nonly_s = 2\nmember[0] = b\n[t]\n[u]\nx = 9\n");
    EXPECT_EQ(conf_merge_file(target.c_str(), source.c_str()), 0);

    Conf conf(conf_load(target.c_str()));
    ASSERT_NE(conf, nullptr);
    EXPECT_STREQ(conf_get(conf.get(), "s", "k", nullptr), "new");
    EXPECT_STREQ(conf_get(conf.get(), "s", "member[0]", nullptr), "b");
    EXPECT_STREQ(conf_get(conf.get(), "s", "only_t", nullptr), "1");
    EXPECT_STREQ(conf_get(conf.get(), "t", "x", nullptr), "1");
    EXPECT_EQ(conf_has_key(conf.get(), "s", "only_s"), 0);
    EXPECT_EQ(conf_has_section(conf.get(), "u"), 0);
    // The source is only read.
    EXPECT_EQ(kp_test::read_file(source),
              "[s]\nk = new\nonly_s = 2\nmember[0] = b\n[t]\n[u]\nx = 9\n");
}

TEST_F(ConfMerge, LeavesTargetAloneWithoutChange)
{
    const std::string text = "; kept as written\n[s]\nk = same\n";
    kp_test::write_file(target, text);
    struct {
        const char *source_text;
    } cases[] = {{"[s]\nk = same\n"}, {"[s]\nother = 1\n"}, {"[x]\nk = new\n"}, {""}};
    for (const auto &c : cases) {
        kp_test::write_file(source, c.source_text);
        EXPECT_EQ(conf_merge_file(target.c_str(), source.c_str()), 0) << c.source_text;
        EXPECT_EQ(kp_test::read_file(target), text) << c.source_text;
    }
}

TEST_F(ConfMerge, NeedsBothFiles)
{
    kp_test::write_file(target, "[s]\nk = old\n");
    std::string missing = dir / "missing.ini";
    EXPECT_EQ(conf_merge_file(target.c_str(), missing.c_str()), -1);
    EXPECT_EQ(conf_merge_file(missing.c_str(), target.c_str()), -1);
    EXPECT_EQ(access(missing.c_str(), F_OK), -1);
    EXPECT_EQ(kp_test::read_file(target), "[s]\nk = old\n");
}

TEST(ConfFile, DumpWritesTheTextToStandardOutput)
{
    kp_test::TempDir dir("conf");
    Conf conf = from_text("[s]\nk = v\n[t]\nx = 1\n");
    ASSERT_NE(conf, nullptr);
    char *text = conf_dump_text(conf.get());
    ASSERT_NE(text, nullptr);
    std::string want = text;
    os_free(text);

    std::string out = dir / "stdout.txt";
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    int rc = conf_dump(conf.get());
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(kp_test::read_file(out), want);
    EXPECT_NE(want.find("[t]\nx=1\n"), std::string::npos) << want;
}

TEST(ConfFile, OwnerOnlyCreatesOrNarrows)
{
    kp_test::TempDir dir("conf_mode");
    struct Case {
        const char *what;
        int pre_mode; // -1: missing, -2: a folder
        int rc;
        unsigned mode;
    } cases[] = {
        {"missing", -1, 0, 0600},           {"open to all", 0666, 0, 0600},
        {"group read", 0640, 0, 0600},      {"owner only", 0600, 0, 0600},
        {"owner read only", 0400, 0, 0400}, {"folder", -2, -1, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / ("f" + std::to_string(n++) + ".ini");
        if (c.pre_mode == -2) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        } else if (c.pre_mode >= 0) {
            ASSERT_TRUE(kp_test::write_file(path, "[s]\nk=v\n"));
            ASSERT_EQ(chmod(path.c_str(), mode_t(c.pre_mode)), 0);
        }
        EXPECT_EQ(conf_file_owner_only(path.c_str()), c.rc);
        if (c.rc != 0)
            continue;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(unsigned(st.st_mode & 0777), c.mode);
        // Contents stay.
        EXPECT_EQ(kp_test::read_file(path), c.pre_mode >= 0 ? "[s]\nk=v\n" : "");
    }
}
