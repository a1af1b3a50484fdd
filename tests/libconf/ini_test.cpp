#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "libconf/dictionary.h"
#include "libconf/ini_conf.h"
#include "libconf/iniparser.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_vector.h"
#include "support/child_check.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using kp_test::sh_out;
using kp_test::TempDir;

// Syncs of one folder while an instance lives, seen by standing in for
// fsync: the library, linked into this binary, calls the definition below.
struct FolderSyncWatch;
static FolderSyncWatch *g_folder_sync = nullptr;

struct FolderSyncWatch {
    std::string dir;
    std::string file;              // read at each sync of dir
    std::vector<std::string> seen; // its content at those syncs
    bool fail = false;             // those syncs fail with EIO

    FolderSyncWatch(std::string d, std::string f) : dir(std::move(d)), file(std::move(f))
    {
        g_folder_sync = this;
    }
    ~FolderSyncWatch() { g_folder_sync = nullptr; }
    FolderSyncWatch(const FolderSyncWatch &) = delete;
    FolderSyncWatch &operator=(const FolderSyncWatch &) = delete;
};

extern "C" int fsync(int fd)
{
    struct stat st;
    struct stat want;
    if (g_folder_sync && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
        stat(g_folder_sync->dir.c_str(), &want) == 0 && st.st_dev == want.st_dev &&
        st.st_ino == want.st_ino) {
        g_folder_sync->seen.push_back(kp_test::read_file(g_folder_sync->file));
        if (g_folder_sync->fail) {
            errno = EIO;
            return -1;
        }
    }
    return int(syscall(SYS_fsync, fd));
}

namespace
{

const std::string BOM = "\xEF\xBB\xBF";

using DictPtr = std::unique_ptr<dictionary_t, decltype(&dictionary_del)>;
using ConfPtr = std::unique_ptr<ini_conf_t, decltype(&ini_conf_close)>;
using VecPtr = std::unique_ptr<str_vector_t, decltype(&str_vector_free)>;

DictPtr dict(dictionary_t *d)
{
    return DictPtr(d, dictionary_del);
}
ConfPtr conf(ini_conf_t *h)
{
    return ConfPtr(h, ini_conf_close);
}
VecPtr vec(str_vector_t *v)
{
    return VecPtr(v, str_vector_free);
}

DictPtr load_text(const std::string &text)
{
    return dict(iniparser_load_string(text.c_str()));
}

// Entries in store order, one a line: "A" for a section entry, "A|x=1" for a
// setting ('|' stands for the TAB; no "=..." for a NULL value).
std::string show(const dictionary_t *d)
{
    if (!d)
        return "<null>";
    std::string s;
    for (u32 i = 0; i < d->size; i++) {
        if (!d->key[i])
            continue;
        std::string k = d->key[i];
        std::replace(k.begin(), k.end(), '\t', '|');
        s += k;
        if (d->val[i])
            s += "=" + std::string(d->val[i]);
        s += "\n";
    }
    return s;
}

std::string dump(const dictionary_t *d)
{
    char *t = iniparser_dump_ini_text(d);
    std::string s = t ? t : "<null>";
    os_free(t);
    return s;
}

std::string items(const str_vector_t *v)
{
    if (!v)
        return "<null>";
    std::string s;
    for (u32 i = 0; i < v->count; i++)
        s += std::string(v->items[i]) + ";";
    return s;
}

// What a stream receives from a writer that takes FILE*.
template <typename F> std::string capture_stream(F &&fn)
{
    FILE *fp = tmpfile();
    if (!fp)
        return "<no tmpfile>";
    fn(fp);
    fflush(fp);
    std::string out;
    rewind(fp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out.append(buf, n);
    fclose(fp);
    return out;
}

size_t exact(const LogCapture &cap, u32 level, const std::string &msg)
{
    size_t n = 0;
    for (const auto &r : cap.records())
        n += r.level == level && r.message == msg;
    return n;
}

// The folder with its links resolved, as the backend keeps paths.
std::string real_dir(const TempDir &dir)
{
    char real[4096];
    return realpath(dir.path().c_str(), real) ? real : dir.path();
}

const LogRecord *find_log(const std::vector<LogRecord> &recs, const std::string &prefix)
{
    for (const auto &r : recs) {
        if (r.message.rfind(prefix, 0) == 0)
            return &r;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Dictionary

TEST(IniDictionary, HashVectors)
{
    struct {
        const char *key;
        u32 hash;
    } rows[] = {
        {"", 0x00000000u},
        {"a", 0xca2e9442u},
        {"The quick brown fox jumps over the lazy dog", 0x519e91f5u},
        {"Net\tPort", 0x83a5502du},
    };
    for (const auto &r : rows)
        EXPECT_EQ(dictionary_hash(r.key), r.hash) << r.key;
    // Bytes are taken as unsigned.
    EXPECT_NE(dictionary_hash("\xff"), dictionary_hash("\x7f"));
}

TEST(IniDictionary, NewHasAtLeast128EmptySlots)
{
    auto d = dict(dictionary_new(0));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size, 128u);
    EXPECT_EQ(d->n, 0);
    for (u32 i = 0; i < d->size; i++)
        ASSERT_TRUE(!d->key[i] && !d->val[i] && !d->comment[i] && d->hash[i] == 0);
    auto big = dict(dictionary_new(1000));
    EXPECT_EQ(big->size, 1000u);
}

TEST(IniDictionary, GrowsByDoublingAndKeepsStoreOrder)
{
    auto d = dict(dictionary_new(0));
    for (int i = 0; i < 300; i++) {
        const std::string k = "s\tk" + std::to_string(i);
        ASSERT_EQ(dictionary_set(d.get(), k.c_str(), std::to_string(i * 7).c_str()), 0);
    }
    EXPECT_EQ(d->size, 512u);
    EXPECT_EQ(d->n, 300);
    for (int i = 0; i < 300; i++) {
        const std::string k = "s\tk" + std::to_string(i);
        ASSERT_STREQ(d->key[i], k.c_str());
        EXPECT_STREQ(dictionary_get(d.get(), k.c_str(), "missing"), std::to_string(i * 7).c_str());
        EXPECT_EQ(d->hash[i], dictionary_hash(k.c_str()));
    }
}

TEST(IniDictionary, ReplaceKeepsTheFirstComment)
{
    auto d = dict(dictionary_new(0));
    ASSERT_EQ(dictionary_set_with_comment(d.get(), "s\tk", "1", "# first\n"), 0);
    ASSERT_EQ(dictionary_set_with_comment(d.get(), "s\tk", "2", "# second\n"), 0);
    ASSERT_EQ(dictionary_set(d.get(), "s\tn", nullptr), 0);
    EXPECT_EQ(d->n, 2);
    EXPECT_STREQ(dictionary_get(d.get(), "s\tk", nullptr), "2");
    EXPECT_STREQ(dictionary_get_comment(d.get(), "s\tk"), "# first\n");
    // A stored NULL is returned as NULL, not as the default.
    EXPECT_EQ(dictionary_get(d.get(), "s\tn", "def"), nullptr);
    EXPECT_STREQ(dictionary_get(d.get(), "s\tx", "def"), "def");
    EXPECT_EQ(dictionary_set(nullptr, "k", "v"), -1);
    EXPECT_EQ(dictionary_set(d.get(), nullptr, "v"), -1);
}

TEST(IniDictionary, NewEntryTakesFirstFreeSlotFromNWrapping)
{
    auto d = dict(dictionary_new(0));
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(dictionary_set(d.get(), ("k" + std::to_string(i)).c_str(), "v"), 0);
    ASSERT_EQ(dictionary_unset(d.get(), "k5"), 0);
    EXPECT_EQ(dictionary_unset(d.get(), "k5"), -1);
    EXPECT_EQ(d->key[5], nullptr);
    EXPECT_EQ(d->n, 127);
    // Slot 127 (= n) is taken: the search wraps to the hole at 5.
    ASSERT_EQ(dictionary_set(d.get(), "new", "x"), 0);
    EXPECT_EQ(d->size, 128u);
    EXPECT_STREQ(d->key[5], "new");
}

TEST(IniDictionary, SecdelRemovesTheSectionAndItsSettingsOnly)
{
    auto d = dict(dictionary_new(0));
    for (const char *k : {"A", "A\tx", "AB", "AB\ty", "B\tA", "\tA"})
        ASSERT_EQ(dictionary_set(d.get(), k, strchr(k, '\t') ? "1" : nullptr), 0);
    EXPECT_EQ(dictionary_secdel(d.get(), "A"), 0);
    EXPECT_EQ(show(d.get()), "AB\nAB|y=1\nB|A=1\n|A=1\n");
    EXPECT_EQ(dictionary_secdel(d.get(), "Z"), -2);
    // The empty name is the settings above the first section.
    EXPECT_EQ(dictionary_secdel(d.get(), ""), 0);
    EXPECT_EQ(show(d.get()), "AB\nAB|y=1\nB|A=1\n");
}

TEST(IniDictionary, SecrenameKeepsSlotsValuesAndComments)
{
    auto d = dict(dictionary_new(0));
    ASSERT_EQ(dictionary_set_with_comment(d.get(), "A", nullptr, "# a\n"), 0);
    ASSERT_EQ(dictionary_set_with_comment(d.get(), "A\tx", "1", "# x\n"), 0);
    ASSERT_EQ(dictionary_set(d.get(), "AB\ty", "2"), 0);
    ASSERT_EQ(dictionary_set(d.get(), "A\ty", "3"), 0);
    ASSERT_EQ(dictionary_secrename(d.get(), "A", "C:d"), 0);
    EXPECT_EQ(show(d.get()), "C:d\nC:d|x=1\nAB|y=2\nC:d|y=3\n");
    EXPECT_STREQ(dictionary_get_comment(d.get(), "C:d"), "# a\n");
    EXPECT_STREQ(dictionary_get_comment(d.get(), "C:d\tx"), "# x\n");
    EXPECT_STREQ(dictionary_get(d.get(), "C:d\ty", nullptr), "3");
    EXPECT_EQ(dictionary_find(d.get(), "A\tx"), -1);
    EXPECT_EQ(dictionary_secrename(d.get(), "A", "Q"), -2);
}

TEST(IniDictionary, SecrenameOntoAnExistingNameChangesNothing)
{
    auto d = dict(dictionary_new(0));
    for (const char *k : {"A", "A\tx", "B", "C", "C\tk", "D\tk"})
        ASSERT_EQ(dictionary_set(d.get(), k, strchr(k, '\t') ? "1" : nullptr), 0);
    const std::string before = show(d.get());
    LogCapture cap;
    EXPECT_EQ(dictionary_secrename(d.get(), "A", "B"), -1);
    EXPECT_EQ(exact(cap, LOG_ERR, "nsec=B exist error\n"), 1u) << cap.dump();
    // D has a setting but no entry: C's setting would be doubled.
    EXPECT_EQ(dictionary_secrename(d.get(), "C", "D"), -1);
    EXPECT_EQ(show(d.get()), before);
}

TEST(IniDictionary, SecrenameTooLongFailsWithoutChange)
{
    auto d = dict(dictionary_new(0));
    const std::string key = "A\t" + std::string(200, 'k');
    ASSERT_EQ(dictionary_set(d.get(), "A", nullptr), 0);
    ASSERT_EQ(dictionary_set(d.get(), key.c_str(), "v"), 0);
    const std::string before = show(d.get());
    const std::string t(3950, 'n');
    LogCapture cap;
    EXPECT_EQ(dictionary_secrename(d.get(), "A", t.c_str()), -1);
    EXPECT_EQ(show(d.get()), before);
    // A name from outside is no cause for a stack dump: one line, ours.
    ASSERT_EQ(cap.size(), 1u) << cap.dump();
    EXPECT_TRUE(cap.contains(LOG_ERR, "conf", "too long: 4151 bytes, max 4095")) << cap.dump();
}

TEST(IniDictionary, DebugDumps)
{
    auto d = dict(dictionary_new(0));
    EXPECT_EQ(capture_stream([&](FILE *f) { dictionary_dump(d.get(), f); }), "empty dictionary\n");
    ASSERT_EQ(dictionary_set(d.get(), "A", nullptr), 0);
    ASSERT_EQ(dictionary_set(d.get(), "A\tx", "1"), 0);
    EXPECT_EQ(capture_stream([&](FILE *f) { dictionary_dump(d.get(), f); }),
              "                   A\t[UNDEF]\n                 A\tx\t[1]\n");
    EXPECT_EQ(capture_stream([&](FILE *f) { iniparser_dump(d.get(), f); }),
              "[A]=UNDEF\n[A\tx]=[1]\n");
    EXPECT_EQ(capture_stream([&](FILE *f) { iniparser_dumpsection_file(d.get(), "A", f); }),
              "[A]\nx=1\n");
}

TEST(IniDictionary, LookupsSurviveManyRemovals)
{
    auto d = dict(dictionary_new(0));
    // Far more removals than slots: removed marks must not fill the index.
    for (int round = 0; round < 50; round++) {
        for (int i = 0; i < 100; i++) {
            const std::string k = "r" + std::to_string(round) + "k" + std::to_string(i);
            ASSERT_EQ(dictionary_set(d.get(), k.c_str(), "v"), 0);
        }
        for (int i = 0; i < 100; i += round % 2 ? 1 : 2) {
            const std::string k = "r" + std::to_string(round) + "k" + std::to_string(i);
            ASSERT_EQ(dictionary_unset(d.get(), k.c_str()), 0);
        }
    }
    int live = 0;
    for (int round = 0; round < 50; round++) {
        for (int i = 0; i < 100; i++) {
            const std::string k = "r" + std::to_string(round) + "k" + std::to_string(i);
            const bool kept = round % 2 == 0 && i % 2 == 1;
            EXPECT_EQ(dictionary_find(d.get(), k.c_str()) >= 0, kept) << k;
            live += kept;
        }
    }
    EXPECT_EQ(d->n, live);
    // Without its index (no memory for one) the dictionary walks the slots.
    os_free(d->index);
    d->index = nullptr;
    EXPECT_GE(dictionary_find(d.get(), "r0k1"), 0);
    EXPECT_EQ(dictionary_unset(d.get(), "r0k1"), 0);
    EXPECT_EQ(dictionary_find(d.get(), "r0k1"), -1);
    EXPECT_EQ(dictionary_set(d.get(), "again", "v"), 0);
    EXPECT_STREQ(dictionary_get(d.get(), "again", nullptr), "v");
    EXPECT_EQ(dictionary_find_len(d.get(), "againXYZ", 5), dictionary_find(d.get(), "again"));
}

// Allocation sizes that fail in the out-of-memory tests below (run in a
// child process: the allocator hooks are process-wide).
u32 g_fail_size = 0;
void *failing_malloc(u32 n)
{
    return n == g_fail_size ? nullptr : malloc(n ? n : 1);
}
void *plain_realloc(void *p, u32 n)
{
    return realloc(p, n ? n : 1);
}

TEST(IniDictionary, FailedGrowthChangesNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dictionary_t *d = dictionary_new(0);
            for (int i = 0; i < 128; i++)
                if (dictionary_set(d, ("k" + std::to_string(i)).c_str(), "v") != 0)
                    exit(2);
            const std::string before = show(d);
            // The hash array (256 * 4 bytes) is the last of the four.
            g_fail_size = 256 * sizeof(u32);
            pl_malloc_init(failing_malloc, plain_realloc, free);
            const int rc = dictionary_set(d, "one more", "v");
            const bool same = d->size == 128 && d->n == 128 && show(d) == before;
            g_fail_size = 0;
            dictionary_del(d);
            exit(rc == -1 && same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Half a configuration would pass for the whole, and a later save would
// write the rest away: a lack of memory fails the load as a read error does.
TEST(IniReader, OutOfMemoryFailsTheLoad)
{
    const std::string big(912, 'b');  // its copy takes 913 bytes
    const std::string note(910, 'n'); // "#", the note and "\n": 913 bytes with the NUL
    struct {
        const char *name;
        std::string text;
    } rows[] = {
        {"a setting", "[A]\nx=1\nbig=" + big + "\nz=3\n"},
        {"a continued line at the end", "[A]\nx=1\nbig=" + big + "\\"},
        {"the tail", "[A]\nx=1\n#" + note + "\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(load_text(r.text)) << "loads while memory lasts";
        kp_test::in_fresh_process([&](kp_test::Fails &fails) {
            g_fail_size = 913;
            pl_malloc_init(failing_malloc, plain_realloc, free);
            LogCapture cap;
            dictionary_t *d = iniparser_load_string(r.text.c_str());
            g_fail_size = 0;
            CK(d == nullptr);
            CK(exact(cap, LOG_ERR, "memory allocation failure\n") == 1);
            dictionary_del(d);
        });
    }
}

// ---------------------------------------------------------------------------
// Writer

TEST(IniWriter, SectionsCommentsEmptyLinesAndTail)
{
    auto d = dict(dictionary_new(0));
    ASSERT_EQ(dictionary_set_with_comment(d.get(), "A", nullptr, "# top\n"), 0);
    ASSERT_EQ(dictionary_set(d.get(), "A\tx", "1"), 0);
    ASSERT_EQ(dictionary_set(d.get(), "B", nullptr), 0);
    ASSERT_EQ(dictionary_set_with_comment(d.get(), "B\ty", "", "; c\n"), 0);
    ASSERT_EQ(dictionary_set(d.get(), "B\tz", nullptr), 0);
    ASSERT_EQ(dictionary_set_with_comment(d.get(), "C", nullptr, "\n\n"), 0);
    EXPECT_EQ(dump(d.get()), "# top\n[A]\nx=1\n\n[B]\n; c\ny=\nz=\n\n\n[C]\n\n");
    ASSERT_EQ(dictionary_set_tail_comment(d.get(), "# end\n"), 0);
    EXPECT_EQ(dump(d.get()), "# top\n[A]\nx=1\n\n[B]\n; c\ny=\nz=\n\n\n[C]\n# end\n");
}

TEST(IniWriter, KeysAboveTheFirstSectionComeFirst)
{
    auto d = dict(dictionary_new(0));
    ASSERT_EQ(dictionary_set_with_comment(d.get(), "\tk", "v", "# c\n"), 0);
    ASSERT_EQ(dictionary_set(d.get(), "A", nullptr), 0);
    ASSERT_EQ(dictionary_set(d.get(), "A\tx", "1"), 0);
    ASSERT_EQ(dictionary_set(d.get(), "\tm", "a;b"), 0);
    EXPECT_EQ(dump(d.get()), "# c\nk=v\nm=\"a;b\"\n[A]\nx=1\n\n");
    auto back = load_text(dump(d.get()));
    EXPECT_EQ(show(back.get()), "|k=v\n|m=a;b\nA\nA|x=1\n");
}

TEST(IniWriter, ConfigurationWithoutSections)
{
    auto d = dict(dictionary_new(0));
    EXPECT_EQ(dump(d.get()), "");
    ASSERT_EQ(dictionary_set_with_comment(d.get(), "\tk", "v", "# c\n"), 0);
    ASSERT_EQ(dictionary_set(d.get(), "\tq", " pad "), 0);
    EXPECT_EQ(dump(d.get()), "# c\nk=v\nq=\" pad \"\n");
    ASSERT_EQ(dictionary_set_tail_comment(d.get(), "# t\n"), 0);
    const std::string text = dump(d.get());
    EXPECT_EQ(text, "# c\nk=v\nq=\" pad \"\n# t\n");
    auto back = load_text(text);
    EXPECT_EQ(show(back.get()), show(d.get()));
    EXPECT_EQ(dump(back.get()), text);
}

TEST(IniWriter, SettingWithoutSectionEntryGetsAHeader)
{
    auto d = dict(dictionary_new(0));
    ASSERT_EQ(dictionary_set(d.get(), "S\tk", "v"), 0);
    ASSERT_EQ(dictionary_set(d.get(), "A", nullptr), 0);
    ASSERT_EQ(dictionary_set(d.get(), "A\tx", "1"), 0);
    ASSERT_EQ(dictionary_set(d.get(), "S\tm", "w"), 0);
    EXPECT_EQ(dump(d.get()), "[A]\nx=1\n\n[S]\nk=v\nm=w\n\n");
}

TEST(IniWriter, ValueQuoting)
{
    struct {
        const char *val;
        int quote;
        const char *line;
    } rows[] = {
        {"plain", 0, "k=plain"},       {"", 0, "k="},
        {"a b=c[d]", 0, "k=a b=c[d]"}, {"in\"side", 0, "k=in\"side"},
        {"a;b", '"', "k=\"a;b\""},     {"a#b", '"', "k=\"a#b\""},
        {" lead", '"', "k=\" lead\""}, {"trail\t", '"', "k=\"trail\t\""},
        {"\"q", '\'', "k='\"q'"},      {"'q", '"', "k=\"'q\""},
        {"''", '"', "k=\"''\""},       {"\"\"", '\'', "k='\"\"'"},
        {"dir\\", '"', "k=\"dir\\\""}, {"it's \"x\";", -1, nullptr},
        {"a\nb", -1, nullptr},         {"a\rb", -1, nullptr},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(iniparser_value_quote(r.val), r.quote) << r.val;
        if (!r.line)
            continue;
        auto d = dict(dictionary_new(0));
        ASSERT_EQ(dictionary_set(d.get(), "S", nullptr), 0);
        ASSERT_EQ(dictionary_set(d.get(), "S\tk", r.val), 0);
        EXPECT_EQ(dump(d.get()), "[S]\n" + std::string(r.line) + "\n\n") << r.val;
    }
    EXPECT_EQ(iniparser_value_quote(nullptr), 0);
}

// A key that starts with '[' and a value that ends in ']' would make
// "[key=value]": the value is quoted so that the line stays a setting.
TEST(IniWriter, BracketedSettingIsNotWrittenAsASectionLine)
{
    struct {
        const char *line; // as read from a file
        const char *entry;
        const char *written;
    } rows[] = {
        {"[a] ; x=[b] ; c", "[a] ; x=[b]", "[a] ; x=\"[b]\""},
        {"[a = b\"] ; c", "[a=b\"]", "[a='b\"]'"},
        {"[x]=y", "[x]=y", "[x]=y"},
    };
    for (const auto &r : rows) {
        auto d = load_text(std::string("[S]\n") + r.line + "\n");
        ASSERT_TRUE(d) << r.line;
        EXPECT_EQ(show(d.get()), "S\nS|" + std::string(r.entry) + "\n") << r.line;
        const std::string text = dump(d.get());
        EXPECT_EQ(text, "[S]\n" + std::string(r.written) + "\n\n") << r.line;
        auto back = load_text(text);
        EXPECT_EQ(show(back.get()), show(d.get())) << r.line;
    }
}

// The whole-file writer gives what the one-section writer gives, section by
// section, on a store shuffled by merges, removals and renames.
TEST(IniWriter, WholeFileMatchesSectionBySection)
{
    std::mt19937 rng(99);
    std::string text = "top=0\n";
    for (int i = 0; i < 400; i++) {
        text += "[s" + std::to_string(rng() % 40) + "]\n";
        text += "# c" + std::to_string(i) + "\n";
        text += "k" + std::to_string(rng() % 9) + "=" + std::to_string(i) + "\n";
        if (i % 7 == 0)
            text += "top" + std::to_string(i) + "=t\n";
    }
    auto d = load_text(text);
    ASSERT_TRUE(d);
    // Whichever of these sections the random text made.
    for (int i = 0; i < 40; i += 5)
        (void)dictionary_secdel(d.get(), ("s" + std::to_string(i)).c_str());
    (void)dictionary_secrename(d.get(), "s1", "renamed");
    ASSERT_EQ(dictionary_set(d.get(), "s3\tlate", "x"), 0);
    ASSERT_EQ(dictionary_set_tail_comment(d.get(), "# end\n"), 0);

    str_buf_t *b = str_buf_new();
    ASSERT_EQ(iniparser_dumpsection_ini(d.get(), "", 0, b), 0);
    for (int i = 0; i < iniparser_getnsec(d.get()); i++)
        ASSERT_EQ(iniparser_dumpsection_ini(d.get(), iniparser_getsecname(d.get(), i), i, b), 0);
    const std::string want = std::string(b->data) + "# end\n";
    str_buf_destroy(b);
    EXPECT_EQ(dump(d.get()), want);
}

TEST(IniWriter, DumpsectionIniFollowsTheIndex)
{
    auto d = dict(dictionary_new(0));
    ASSERT_EQ(dictionary_set(d.get(), "\tk", "v"), 0);
    ASSERT_EQ(dictionary_set(d.get(), "B", nullptr), 0);
    ASSERT_EQ(dictionary_set(d.get(), "B\ty", "2"), 0);
    str_buf_t *b = str_buf_new();
    ASSERT_EQ(iniparser_dumpsection_ini(d.get(), "B", 0, b), 0);
    ASSERT_EQ(iniparser_dumpsection_ini(d.get(), "B", 3, b), 0);
    ASSERT_EQ(iniparser_dumpsection_ini(d.get(), "", 1, b), 0);
    EXPECT_STREQ(b->data, "[B]\ny=2\n\n[B]\ny=2\nk=v\n");
    EXPECT_EQ(iniparser_dumpsection_ini(nullptr, "B", 0, b), -1);
    str_buf_destroy(b);
    EXPECT_EQ(iniparser_dump_ini_text(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Reader

TEST(IniReader, LineForms)
{
    // Each line stands in section S; nullptr: a syntax error (line dropped).
    struct {
        const char *line;
        const char *key;
        const char *val;
    } rows[] = {
        {"name = \"a ; b\"", "name", "a ; b"},
        {"name = a ; b", "name", "a"},
        {"name = ''", "name", ""},
        {"name = \"\"", "name", ""},
        {"name =", "name", ""},
        {"name = ;c", "name", ""},
        {"name=#c", "name", ""},
        {"name = ' x '", "name", " x "},
        {"name = \"it's\" tail ignored", "name", "it's"},
        {"name = 'say \"hi\"'", "name", "say \"hi\""},
        {"name = \"open", "name", "open"},
        {"  spaced key  =  v  ", "spaced key", "v"},
        {"a=b=c", "a", "b=c"},
        {"k==x", "k", "=x"},
        {"k = v # c", "k", "v"},
        {"[x]=y", "[x]", "y"},
        {"name", nullptr, nullptr},
        {"=value", nullptr, nullptr},
        {"[Net] ; note", nullptr, nullptr},
        {"[", nullptr, nullptr},
        {"[a\tb]", nullptr, nullptr},
    };
    for (const auto &r : rows) {
        LogCapture cap;
        auto d = load_text(std::string("[S]\n") + r.line + "\n");
        ASSERT_TRUE(d) << r.line;
        if (r.key) {
            EXPECT_EQ(show(d.get()), "S\nS|" + std::string(r.key) + "=" + r.val + "\n") << r.line;
        } else {
            EXPECT_EQ(show(d.get()), "S\n") << r.line;
            EXPECT_EQ(exact(cap, LOG_WARN,
                            "[str]:2: not a [section], a key = value line or a comment: ignored\n"),
                      1u)
                << cap.dump();
            // The dropped line is not kept as a comment either.
            EXPECT_EQ(dump(d.get()), "[S]\n\n") << r.line;
        }
    }
}

TEST(IniReader, NamesAreExactAndCaseSensitive)
{
    auto d = load_text("[Net]\nPort = 80\nport=81\n[ Spaced : name ]\nk=v\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(show(d.get()), "Net\nNet|Port=80\nNet|port=81\nSpaced : name\nSpaced : name|k=v\n");
    EXPECT_EQ(dictionary_find(d.get(), "net\tPort"), -1);
}

TEST(IniReader, CommentsAttachToTheNextEntry)
{
    const std::string text = "; head\n\n  # indented\n[A]\n# about x\nx=1\n\n# trailing\n";
    auto d = load_text(text);
    ASSERT_TRUE(d);
    EXPECT_STREQ(dictionary_get_comment(d.get(), "A"), "; head\n\n  # indented\n");
    EXPECT_STREQ(dictionary_get_comment(d.get(), "A\tx"), "# about x\n");
    EXPECT_STREQ(d->tail, "\n# trailing\n");
    EXPECT_EQ(dump(d.get()), text);
}

TEST(IniReader, EmptySectionNameKeepsTheCurrentSection)
{
    auto d = load_text("# c\n[]\nk=v\n[A]\nx=1\n[ ]\ny=2\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(show(d.get()), "|k=v\nA\nA|x=1\nA|y=2\n");
    // The comment before "[]" is not lost with it.
    EXPECT_STREQ(dictionary_get_comment(d.get(), "\tk"), "# c\n");
}

TEST(IniReader, BackslashContinuesTheLine)
{
    LogCapture cap;
    auto d = load_text("[A]\npath = /a/b \\\n/c\nnext=1\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(show(d.get()), "A\nA|path=/a/b /c\nA|next=1\n");
    EXPECT_EQ(exact(cap, LOG_DBG, "null_line_3\n"), 1u);
    // Continued pieces count as lines of their own.
    auto e = load_text("[A]\nk = a\\\nb\nbad\n");
    EXPECT_EQ(show(e.get()), "A\nA|k=ab\n");
    EXPECT_TRUE(cap.contains(LOG_WARN, "conf", "[str]:4: not a [section]")) << cap.dump();
}

TEST(IniReader, ContinuationAtTheEndSavesStably)
{
    // The '\' and the blanks before it go, as on a line of its own.
    struct {
        const char *text;
        const char *saved;
    } rows[] = {
        {"; \\\\", ";\n"},
        {"[A]\n; x \\\n\\", "[A]\n; x\n"},
        {"[A]\nk=a\\ \\", "[A]\nk=a\n\n"},
    };
    for (const auto &r : rows) {
        auto d = load_text(r.text);
        ASSERT_TRUE(d) << r.text;
        const std::string once = dump(d.get());
        EXPECT_EQ(once, r.saved) << r.text;
        EXPECT_EQ(dump(load_text(once).get()), once) << r.text;
    }
}

TEST(IniReader, LineLengthLimit)
{
    const std::string ok = "k=" + std::string(1020, 'v'); // 1022 characters
    auto d = load_text("[A]\n" + ok + "\nz=1\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(strlen(dictionary_get(d.get(), "A\tk", "")), 1020u);
    EXPECT_STREQ(dictionary_get(d.get(), "A\tz", nullptr), "1");

    LogCapture cap;
    EXPECT_FALSE(load_text("[A]\n" + ok + "v\nz=1\n"));
    EXPECT_EQ(exact(cap, LOG_ERR, "[str]:2: line longer than 1022 characters: not read\n"), 1u)
        << cap.dump();
    // Joined pieces count together.
    EXPECT_FALSE(
        load_text("[A]\nk=" + std::string(600, 'a') + "\\\n" + std::string(500, 'b') + "\n"));
}

// A message sends the user to the line an entry came from: the first line of
// a continued one, the last of a repeated key (whose value counts).
TEST(IniReader, EntriesKeepTheLineTheyWereReadFrom)
{
    auto h = conf(ini_conf_open_string("top=1\n# c\n\n[A]\nx = 1\nlong = a \\\n b\nx=2\n"
                                       "bad line\n[B]\ny=3\n"));
    ASSERT_TRUE(h);
    struct {
        const char *section;
        const char *key;
        u32 line;
    } rows[] = {
        {"", "top", 1},     {"A", nullptr, 4}, {"A", "long", 6}, {"A", "x", 8},
        {"B", nullptr, 10}, {"B", "y", 11},    {"B", "none", 0}, {"Z", nullptr, 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(ini_conf_line(h.get(), r.section, r.key), r.line)
            << r.section << " " << (r.key ? r.key : "(section)");
    // A value set in memory no longer comes from a line of the file.
    ASSERT_EQ(ini_conf_set(h.get(), "B", "y", "4"), 0);
    ASSERT_EQ(ini_conf_set(h.get(), "B", "z", "5"), 0);
    EXPECT_EQ(ini_conf_line(h.get(), "B", "y"), 0u);
    EXPECT_EQ(ini_conf_line(h.get(), "B", "z"), 0u);
    EXPECT_EQ(ini_conf_line(h.get(), "A", "x"), 8u) << "untouched";
}

// A name the file gives again keeps its last value and line, and the line of
// its first time: a caller that must not take the last word for the file's
// meaning can name both.
TEST(IniReader, RepeatedNamesKeepTheLineOfTheirFirstTime)
{
    auto h = conf(ini_conf_open_string("top=1\ntop=2\n[A]\nx=1\ny=1\n[B]\nx=3\n[A]\nx=2\n"
                                       "x=4\nz=1\n"));
    ASSERT_TRUE(h);
    struct {
        const char *section;
        const char *key;
        u32 first, last;
        const char *value;
    } rows[] = {
        {"", "top", 1, 2, "2"}, {"A", nullptr, 3, 8, nullptr}, {"A", "x", 4, 10, "4"},
        {"A", "y", 0, 5, "1"},  {"A", "z", 0, 11, "1"},        {"B", nullptr, 0, 6, nullptr},
        {"B", "x", 0, 7, "3"},  {"Z", nullptr, 0, 0, nullptr},
    };
    for (const auto &r : rows) {
        const std::string where = std::string(r.section) + " " + (r.key ? r.key : "(section)");
        EXPECT_EQ(ini_conf_first_line(h.get(), r.section, r.key), r.first) << where;
        EXPECT_EQ(ini_conf_line(h.get(), r.section, r.key), r.last) << where;
        if (r.value != nullptr) {
            EXPECT_STREQ(ini_conf_get(h.get(), r.section, r.key, nullptr), r.value) << where;
        }
    }
}

// One load reports each line it drops once, with the file's name and the
// line, and never the line's text (it may be a password without its '=').
TEST(IniReader, DroppedLinesAreReportedOnceWithFileAndLine)
{
    TempDir dir("ini");
    const std::string path = dir / "kpmo.ini";
    ASSERT_TRUE(
        kp_test::write_file(path, "[kpmo]\nkpp_server_port 6688\nuser=root\npasswd S3cret\n"));
    LogCapture cap;
    auto h = conf(ini_conf_open(path.c_str(), 0));
    ASSERT_TRUE(h);
    const std::string real = real_dir(dir) + "/kpmo.ini";
    const std::string tail = ": not a [section], a key = value line or a comment: ignored\n";
    EXPECT_EQ(exact(cap, LOG_WARN, real + ":2" + tail), 1u) << cap.dump();
    EXPECT_EQ(exact(cap, LOG_WARN, real + ":4" + tail), 1u) << cap.dump();
    EXPECT_EQ(cap.count(LOG_WARN, "conf", ""), 2u) << cap.dump();
    EXPECT_EQ(cap.dump().find("S3cret"), std::string::npos);
    // Reading the same handle again reports nothing more.
    EXPECT_STREQ(ini_conf_get(h.get(), "kpmo", "user", nullptr), "root");
    EXPECT_EQ(ini_conf_get(h.get(), "kpmo", "passwd", nullptr), nullptr);
    EXPECT_EQ(cap.count(LOG_WARN, "conf", ""), 2u) << cap.dump();
}

TEST(IniReader, HostileFiles)
{
    TempDir dir("ini");
    const std::string huge(1 << 20, 'x');
    struct {
        const char *name;
        std::string bytes;
        const char *entries; // nullptr: the load fails
    } rows[] = {
        {"one MB line", "[A]\n" + huge, nullptr},
        {"NUL inside a line", std::string("[A]\nk=v\0w\nz=1\n", 14), nullptr},
        {"duplicate sections merge", "[A]\nx=1\n[B]\ny=2\n[A]\nz=3\n",
         "A\nA|x=1\nB\nB|y=2\nA|z=3\n"},
        {"duplicate keys keep the last value", "[A]\nk=1\nk=2\n", "A\nA|k=2\n"},
        {"no final newline", "[A]\nk=v", "A\nA|k=v\n"},
        {"CRLF", "[A]\r\nk = v \r\n\r\n", "A\nA|k=v\n"},
        {"byte-order mark", BOM + "[A]\nk=v\n", "A\nA|k=v\n"},
        {"lone bracket", "[\n[A]\nk=v\n", "A\nA|k=v\n"},
        {"empty brackets", "[]\nk=v\n", "|k=v\n"},
        {"empty key", "[A]\n=value\n", "A\n"},
        {"continuation at the end", "[A]\nk=a\\", "A\nA|k=a\n"},
        {"continuation, then newline and end", "[A]\nk=a \\\n", "A\nA|k=a\n"},
        {"binary garbage", "\xff\xfe\x01=\x02\x03\n[\x90\x91]\n\x7f\x80;x\n\x01\x02\x03\n",
         "|\xff\xfe\x01=\x02\x03\n\x90\x91\n"},
        {"only blanks", "\n \n\t\n", ""},
        {"empty file", "", ""},
    };
    int i = 0;
    for (const auto &r : rows) {
        const std::string path = dir / ("f" + std::to_string(i++) + ".ini");
        kp_test::write_file(path, r.bytes);
        auto d = dict(iniparser_load(path.c_str()));
        if (!r.entries) {
            EXPECT_FALSE(d) << r.name;
            continue;
        }
        ASSERT_TRUE(d) << r.name;
        EXPECT_EQ(show(d.get()), r.entries) << r.name;
    }
}

TEST(IniReader, ReadErrorFailsTheLoad)
{
    // A folder opens for reading, but every read fails: the load must not
    // pass for an empty configuration.
    TempDir dir("ini");
    const std::string path = dir / "folder.ini";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    LogCapture cap;
    EXPECT_FALSE(dict(iniparser_load(path.c_str())));
    const auto recs = cap.records();
    const LogRecord *r = find_log(recs, path + ": read error after line (0): ");
    ASSERT_NE(r, nullptr) << cap.dump();
    EXPECT_TRUE(r->word & LOG_F_ERRNO);
}

TEST(IniReader, DuplicateKeyKeepsTheFirstComment)
{
    auto d = load_text("[A]\n# first\nport = 1\n# second\nport = 2\n");
    ASSERT_TRUE(d);
    EXPECT_STREQ(dictionary_get(d.get(), "A\tport", nullptr), "2");
    EXPECT_EQ(dump(d.get()), "[A]\n# first\nport=2\n\n");
}

TEST(IniReader, GoldenLayoutRoundTrip)
{
    TempDir dir("ini");
    const std::string path = dir / "golden.ini";
    kp_test::write_file(path, "# one\n# two\n# three\n\n[A]\nx = 1\n\n[B]\ny=2\n");
    const std::string want = BOM + "# one\n# two\n# three\n\n[A]\nx=1\n\n[B]\ny=2\n\n";
    for (int round = 0; round < 3; round++) {
        auto h = conf(ini_conf_open(path.c_str(), 0));
        ASSERT_TRUE(h);
        ASSERT_EQ(ini_conf_save(h.get()), 0);
        EXPECT_EQ(kp_test::read_file(path), want) << "round " << round;
    }
}

TEST(IniReader, LoadSaveIsIdempotentForAMixedFile)
{
    TempDir dir("ini");
    const std::string path = dir / "mixed.ini";
    kp_test::write_file(
        path, BOM + "top = 1\r\n; about\r\n\r\n[Net]\r\n  # indented\r\nPort = 80 ; inline\r\n" +
                  "name = \" padded \"\r\n[Net]\r\nextra=\r\n\r\n[Empty]\r\n\r\n# tail\r\n");
    auto h = conf(ini_conf_open(path.c_str(), 0));
    ASSERT_TRUE(h);
    ASSERT_EQ(ini_conf_save(h.get()), 0);
    const std::string first = kp_test::read_file(path);
    EXPECT_EQ(first, BOM + "top=1\n; about\n\n[Net]\n  # indented\nPort=80\n" +
                         "name=\" padded \"\nextra=\n\n[Empty]\n\n# tail\n");
    auto again = conf(ini_conf_open(path.c_str(), 0));
    ASSERT_TRUE(again);
    ASSERT_EQ(ini_conf_save(again.get()), 0);
    EXPECT_EQ(kp_test::read_file(path), first);
}

TEST(IniReader, DatFilesNeedADecodeHook)
{
    TempDir dir("ini");
    const std::string path = dir / "conf.DAT";
    std::string enc = "[A]\nk=v\n#";
    for (char &c : enc)
        c ^= 0x5a;
    kp_test::write_file(path, enc);
    ASSERT_EQ(ini_dat_decode_hook, nullptr);
    EXPECT_FALSE(dict(iniparser_load(path.c_str())));

    ini_dat_decode_hook = [](char *buf, u32 len) {
        for (u32 i = 0; i < len; i++)
            buf[i] ^= 0x5a;
        return 0;
    };
    auto d = dict(iniparser_load(path.c_str()));
    kp_test::write_file(dir / "one.dat", "x");
    auto tiny = dict(iniparser_load((dir / "one.dat").c_str()));
    ini_dat_decode_hook = nullptr;
    ASSERT_TRUE(d);
    // The last byte makes room for the end of the text.
    EXPECT_EQ(show(d.get()), "A\nA|k=v\n");
    EXPECT_EQ(d->tail, nullptr);
    EXPECT_FALSE(tiny);
}

int g_err_calls = 0;
std::string g_err_text;
int record_error(const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, va);
    va_end(va);
    g_err_calls++;
    g_err_text = buf;
    return 0;
}

TEST(IniReader, OpenFailureGoesToTheErrorPrinter)
{
    iniparser_set_error_callback(record_error);
    g_err_calls = 0;
    EXPECT_FALSE(dict(iniparser_load("/nonexistent/dir/x.ini")));
    EXPECT_EQ(g_err_text, "iniparser: cannot open /nonexistent/dir/x.ini\n");
    EXPECT_FALSE(dict(iniparser_load_string(nullptr)));
    EXPECT_EQ(g_err_text, "iniparser: cannot open [str]\n");
    EXPECT_EQ(g_err_calls, 2);
    iniparser_set_error_callback(nullptr);
    // The default printer writes to standard error.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dict(iniparser_load("/nonexistent/dir/y.ini")));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "iniparser: cannot open /nonexistent/dir/y.ini\n"),
              std::string::npos);
}

TEST(IniReader, AccessHelpers)
{
    auto d = load_text("top=1\n[A]\nx=1\ny=0x10\n[B]\nb=yes\nn=No\nq=maybe\nf=2.5\n[C]\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(iniparser_getnsec(d.get()), 3);
    EXPECT_EQ(iniparser_getnsec(nullptr), -1);
    EXPECT_STREQ(iniparser_getsecname(d.get(), 1), "B");
    EXPECT_EQ(iniparser_getsecname(d.get(), 3), nullptr);
    EXPECT_EQ(iniparser_getsecnkeys(d.get(), "B"), 4);
    EXPECT_EQ(iniparser_getsecnkeys(d.get(), "C"), 0);
    EXPECT_EQ(iniparser_getsecnkeys(d.get(), "Z"), 0);
    const char *keys[2] = {};
    ASSERT_EQ(iniparser_getseckeys(d.get(), "A", keys), keys);
    EXPECT_STREQ(keys[0], "x");
    EXPECT_STREQ(keys[1], "y");
    EXPECT_EQ(iniparser_getseckeys(d.get(), "Z", keys), nullptr);

    EXPECT_STREQ(iniparser_getstring(d.get(), "\ttop", nullptr), "1");
    EXPECT_EQ(iniparser_find_entry(d.get(), "A\tx"), 1);
    EXPECT_EQ(iniparser_find_entry(d.get(), "A\tz"), 0);
    EXPECT_EQ(iniparser_getint(d.get(), "A\ty", -1), 16);
    EXPECT_EQ(iniparser_getlongint(d.get(), "A\tz", -7), -7);
    EXPECT_DOUBLE_EQ(iniparser_getdouble(d.get(), "B\tf", 0), 2.5);
    EXPECT_EQ(iniparser_getboolean(d.get(), "B\tb", -1), 1);
    EXPECT_EQ(iniparser_getboolean(d.get(), "B\tn", -1), 0);
    EXPECT_EQ(iniparser_getboolean(d.get(), "B\tq", -1), -1);
    EXPECT_EQ(iniparser_getboolean(d.get(), "C", -1), -1); // NULL value

    ASSERT_EQ(iniparser_set(d.get(), "C\tnew", "v"), 0);
    EXPECT_EQ(iniparser_getsecnkeys(d.get(), "C"), 1);
    iniparser_unset(d.get(), "C\tnew");
    EXPECT_EQ(iniparser_find_entry(d.get(), "C\tnew"), 0);
    EXPECT_EQ(iniparser_renamesection(d.get(), "C", "D"), 0);
    EXPECT_EQ(iniparser_delsection(d.get(), "D"), 0);
    EXPECT_EQ(iniparser_delsection(d.get(), "D"), -2);
}

// ---------------------------------------------------------------------------
// Backend

TEST(IniConf, ProbeNames)
{
    struct {
        const char *name;
        int result;
    } rows[] = {
        {"kpmo.ini", 0}, {"settings.INI", 0}, {"/a/b.Kpi", 0}, {"x.inf", 0},     {"x.cfg", 0},
        {"x.dat", 0},    {"settings.txt", 1}, {"ini", 1},      {"x.ini.bak", 1}, {"x.conf", 1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(ini_conf_probe(r.name), r.result) << r.name;
    EXPECT_EQ(ini_conf_probe(nullptr), 1);
}

TEST(IniConf, BackendRow)
{
    const conf_backend_ops_t *row = conf_backend_ini();
    ASSERT_EQ(row, conf_backend_ini());
    EXPECT_EQ(row->type, CONF_TYPE_INI);
    EXPECT_EQ(row->probe("a.cfg"), 0);
    void *h = row->open_string("[A]\nk=v\n");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(row->get(h, "A", "k", nullptr), "v");
    EXPECT_EQ(row->set(h, "B", "k", "w"), 0);
    auto s = vec(row->sections(h));
    EXPECT_EQ(items(s.get()), "A;B;");
    auto k = vec(row->keys(h, "B"));
    EXPECT_EQ(items(k.get()), "k;");
    EXPECT_EQ(row->rename_section(h, "B", "C"), 0);
    EXPECT_EQ(row->del_key(h, "C", "k"), 0);
    EXPECT_EQ(row->del_section(h, "C"), 0);
    EXPECT_EQ(row->rename_key(h, "A", "k", "n"), -1);
    char *text = row->dump(h);
    EXPECT_STREQ(text, "[A]\nk=v\n\n");
    os_free(text);
    EXPECT_EQ(row->save(h), -1); // no file
    EXPECT_EQ(row->line(h, "A", "k"), 2u);
    EXPECT_EQ(row->close(h), 0);
}

TEST(IniConf, OpenCreateMakesAnEmptyFileAndSavesOnlyTheBom)
{
    TempDir dir("ini");
    const std::string path = dir / "new.ini";
    EXPECT_FALSE(conf(ini_conf_open(path.c_str(), 0)));
    auto h = conf(ini_conf_open(path.c_str(), 1));
    ASSERT_TRUE(h);
    EXPECT_EQ(kp_test::read_file(path), "");
    char real[4096];
    ASSERT_NE(realpath(path.c_str(), real), nullptr);
    EXPECT_STREQ(h->path, real);
    ASSERT_EQ(ini_conf_save(h.get()), 0);
    EXPECT_EQ(kp_test::read_file(path), BOM);
    // create never truncates a file that exists.
    kp_test::write_file(path, "[A]\nk=v\n");
    auto again = conf(ini_conf_open(path.c_str(), 1));
    ASSERT_TRUE(again);
    EXPECT_STREQ(ini_conf_get(again.get(), "A", "k", nullptr), "v");
    EXPECT_EQ(kp_test::read_file(path), "[A]\nk=v\n");
}

// What a save's watcher hears, and what it finds at each step.
struct SaveSteps {
    static inline std::vector<std::string> heard;
    static void watch(int step, const char *path, const char *tmp, int fd)
    {
        const std::string p = path;
        const std::string folder = p.substr(0, p.rfind('/'));
        const std::string prefix = p.substr(p.rfind('/') + 1) + "_";
        int copies = 0;
        if (DIR *d = opendir(folder.c_str())) {
            while (const dirent *e = readdir(d))
                copies += strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0;
            closedir(d);
        }
        std::string line = std::to_string(step) + " copies=" + std::to_string(copies);
        if (step == CONF_SAVE_MADE) {
            struct stat by_fd, by_name;
            const bool same = fstat(fd, &by_fd) == 0 && stat(tmp, &by_name) == 0 &&
                              by_fd.st_ino == by_name.st_ino && by_name.st_size == 0;
            line += std::string(" beside=") +
                    (std::string(tmp).rfind(p + "_", 0) == 0 ? "1" : "0") +
                    " empty=" + (same ? "1" : "0");
        }
        if (step == CONF_SAVE_END)
            line += std::string(" copy=") + (tmp == nullptr ? "none" : "named");
        heard.push_back(line);
    }
};

TEST(IniConf, ASaveTellsItsWatcherOfItsCopy)
{
    TempDir dir("ini");
    const std::string path = dir / "w.ini";
    kp_test::write_file(path, "[A]\nk=v\n");
    auto h = conf(ini_conf_open(path.c_str(), 0));
    ASSERT_TRUE(h);
    SaveSteps::heard.clear();
    conf_set_save_watch(SaveSteps::watch);
    EXPECT_EQ(ini_conf_save(h.get()), 0);
    // A save that cannot make its copy ends too.
    const std::string sub = dir / "sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    kp_test::write_file(sub + "/x.ini", "[A]\n");
    auto gone = conf(ini_conf_open((sub + "/x.ini").c_str(), 0));
    ASSERT_TRUE(gone);
    ASSERT_EQ(unlink((sub + "/x.ini").c_str()), 0);
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    EXPECT_EQ(ini_conf_save(gone.get()), -1);
    conf_set_save_watch(nullptr);
    const std::vector<std::string> want = {
        "0 copies=0", "1 copies=1 beside=1 empty=1", "2 copies=0 copy=named",
        "0 copies=0", "2 copies=0 copy=none",
    };
    EXPECT_EQ(SaveSteps::heard, want);
}

TEST(IniConf, OpenRefusesWhatIsNotARegularFile)
{
    TempDir dir("ini");
    ASSERT_EQ(mkdir((dir / "folder.ini").c_str(), 0755), 0);
    EXPECT_FALSE(conf(ini_conf_open((dir / "folder.ini").c_str(), 0)));
    EXPECT_FALSE(conf(ini_conf_open((dir / "folder.ini").c_str(), 1)));
    EXPECT_FALSE(conf(ini_conf_open(nullptr, 1)));
    // A file that does not load does not open.
    kp_test::write_file(dir / "long.ini", std::string(2000, 'x') + "\n");
    EXPECT_FALSE(conf(ini_conf_open((dir / "long.ini").c_str(), 0)));
}

TEST(IniConf, SetRefusesWhatWouldNotReadBack)
{
    const std::string long_val(1020, 'v');
    struct {
        std::string section;
        std::string key;
        std::string value;
        int rc;
    } rows[] = {
        {"S", "k", "plain", 0},
        {"", "top", "above the sections", 0},
        {"Net:eth0", "a.b c", "x;y # z", 0},
        {"S", "k", "quotes ' and \" inside", 0},
        {"S", "k", " needs quotes ' and \"", -1},
        {"S", "k", "line\nbreak", -1},
        {"S", "k", "carriage\rreturn", -1},
        {"S\n[evil]", "k", "v", -1},
        {"S]", "k", "v", -1},
        {"a]b", "k", "v", -1},
        {"[S", "k", "v", 0},
        {"a[b", "k", "v", 0},
        {"S\tT", "k", "v", -1},
        {" S", "k", "v", -1},
        {"S ", "k", "v", -1},
        {"S", "", "v", -1},
        {"S", "k=v", "v", -1},
        {"S", "k\n", "v", -1},
        {"S", "k\r", "v", -1},
        {"S", "k\tx", "v", -1},
        {"S", "[k", "v", -1},
        {"S", "k]", "v]", 0},
        {"S", "member[0]", "[v]", 0},
        {"S", "]", "v", 0},
        {"S", " k", "v", -1},
        {"S", "k\v", "v", -1},
        {"S", "#k", "v", -1},
        {"S", ";k", "v", -1},
        {"S", "k#", "v", 0},
        {"S", "k", long_val, 0},        // "k=" + 1020: 1022 characters
        {"S", "k", long_val + "v", -1}, // one more
        {"S", "k", " " + std::string(1017, 'v'), 0},
        {"S", "k", " " + std::string(1018, 'v'), -1}, // with its quotes
        {std::string(1020, 's'), "k", "v", 0},
        {std::string(1021, 's'), "k", "v", -1},
        {"S", std::string(1021, 'k'), "", 0},
        {"S", std::string(1022, 'k'), "", -1},
        // A key that starts with the byte-order mark is written after a blank.
        {"", BOM + std::string(1017, 'k'), "", 0},
        {"", BOM + std::string(1018, 'k'), "", -1},
    };
    for (const auto &r : rows) {
        auto h = conf(ini_conf_open_string(""));
        ASSERT_TRUE(h);
        LogCapture cap;
        EXPECT_EQ(ini_conf_set(h.get(), r.section.c_str(), r.key.c_str(), r.value.c_str()), r.rc)
            << r.section << "/" << r.key << "/" << r.value;
        if (r.rc != 0) {
            EXPECT_EQ(show(h->dictionary), "");
            EXPECT_EQ(cap.count(LOG_ERR, "conf", "refused"), 1u) << cap.dump();
        }
    }
    auto h = conf(ini_conf_open_string(""));
    EXPECT_EQ(ini_conf_set(nullptr, "S", "k", "v"), -1);
    EXPECT_EQ(ini_conf_set(h.get(), nullptr, "k", "v"), -1);
}

TEST(IniConf, RefusalLogNamesSectionAndKeyButNotTheValue)
{
    auto h = conf(ini_conf_open_string(""));
    LogCapture cap;
    EXPECT_EQ(ini_conf_set(h.get(), "users", "password", "S3cr3t\nadmin=1"), -1);
    ASSERT_EQ(cap.size(), 1u);
    const LogRecord r = cap.records()[0];
    EXPECT_EQ(r.level, u32(LOG_ERR));
    EXPECT_NE(r.message.find("[users] [password]"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("S3cr3t"), std::string::npos);
    // A name with a line break is shown without it.
    cap.clear();
    EXPECT_EQ(ini_conf_set(h.get(), "a\nb", "k", "v"), -1);
    EXPECT_EQ(cap.records().at(0).message.find("a\nb"), std::string::npos);
}

TEST(IniConf, NullValueIsSavedAsEmpty)
{
    auto h = conf(ini_conf_open_string(""));
    ASSERT_EQ(ini_conf_set(h.get(), "S", "k", nullptr), 0);
    EXPECT_EQ(ini_conf_get(h.get(), "S", "k", "def"), nullptr);
    char *text = ini_conf_dump(h.get());
    EXPECT_STREQ(text, "[S]\nk=\n\n");
    os_free(text);
}

// Whatever ini_conf_set takes reads back after a save as the same section,
// key and value.
TEST(IniConf, AcceptedSettingsRoundTrip)
{
    const std::string alphabet = ";#'\" \t=[]ab\\";
    std::mt19937 rng(12345);
    auto random_text = [&](size_t max) {
        std::string s(rng() % (max + 1), ' ');
        for (char &c : s)
            c = alphabet[rng() % alphabet.size()];
        return s;
    };
    int accepted_values = 0;
    int accepted_names = 0;
    int accepted_brackets = 0;
    for (int i = 0; i < 3000; i++) {
        const bool vary_names = i % 3 == 0;
        const std::string section = vary_names ? random_text(4) : "S";
        const std::string key = vary_names ? random_text(4) : "k";
        const std::string value = random_text(10);
        auto h = conf(ini_conf_open_string(""));
        LogCapture quiet;
        if (ini_conf_set(h.get(), section.c_str(), key.c_str(), value.c_str()) != 0)
            continue;
        accepted_values++;
        accepted_names += vary_names;
        accepted_brackets += (section + key).find_first_of("[]") != std::string::npos;
        char *text = ini_conf_dump(h.get());
        auto back = conf(ini_conf_open_string(text));
        os_free(text);
        ASSERT_TRUE(back);
        const char *got = ini_conf_get(back.get(), section.c_str(), key.c_str(), nullptr);
        ASSERT_NE(got, nullptr) << "[" << section << "] [" << key << "] [" << value << "]";
        EXPECT_EQ(got, value) << "[" << section << "] [" << key << "]";
        EXPECT_EQ(show(back->dictionary), show(h->dictionary));
    }
    // The refusals are the rare cases, not the rule.
    EXPECT_GT(accepted_values, 1500);
    EXPECT_GT(accepted_names, 50);
    EXPECT_GT(accepted_brackets, 20);
}

// The reader drops a byte-order mark at the start of a text or file as the
// text's own; a key of the same bytes must still come back whole.
TEST(IniConf, KeyStartingWithTheByteOrderMarkRoundTrips)
{
    struct {
        const char *name;
        std::string text;
        std::string section;
    } rows[] = {
        {"first line of the text", "", ""},
        {"above a section", "[S]\nx=1\n", ""},
        {"in a section", "[S]\nx=1\n", "S"},
        {"after a byte-order mark of the text", BOM + "[S]\nx=1\n", "S"},
    };
    TempDir dir("ini");
    const std::string path = dir / "bom.ini";
    // The settings above the first section are written first, so the store
    // order may change on the way: the entries must not.
    auto entries = [](const dictionary_t *d) {
        std::multiset<std::string> out;
        std::istringstream lines(show(d));
        for (std::string line; std::getline(lines, line);)
            out.insert(line);
        return out;
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        auto h = conf(ini_conf_open_string(r.text.c_str()));
        ASSERT_TRUE(h);
        const std::string key = BOM + "k";
        ASSERT_EQ(ini_conf_set(h.get(), r.section.c_str(), key.c_str(), "v"), 0);
        ASSERT_EQ(ini_conf_set(h.get(), r.section.c_str(), BOM.c_str(), "only"), 0);
        char *text = ini_conf_dump(h.get());
        ASSERT_NE(text, nullptr);
        const std::string first = text;
        auto back = conf(ini_conf_open_string(text));
        os_free(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(entries(back->dictionary), entries(h->dictionary));
        EXPECT_STREQ(ini_conf_get(back.get(), r.section.c_str(), key.c_str(), nullptr), "v");
        EXPECT_STREQ(ini_conf_get(back.get(), r.section.c_str(), "k", "none"), "none");
        // The layout is stable, and a saved file (which starts with its own
        // mark) reads back the same.
        EXPECT_EQ(dump(back->dictionary), first);
        kp_test::write_file(path, "");
        auto file = conf(ini_conf_open(path.c_str(), 0));
        ASSERT_TRUE(file);
        std::swap(file->dictionary, back->dictionary);
        ASSERT_EQ(ini_conf_save(file.get()), 0);
        EXPECT_EQ(kp_test::read_file(path), BOM + first);
        auto reread = conf(ini_conf_open(path.c_str(), 0));
        ASSERT_TRUE(reread);
        EXPECT_EQ(entries(reread->dictionary), entries(h->dictionary));
    }
}

TEST(IniConf, SectionsKeysAndDeletes)
{
    auto h = conf(ini_conf_open_string("top=1\n[A]\nx=1\ny=2\n[B]\n[A]\nz=3\n"));
    ASSERT_TRUE(h);
    EXPECT_EQ(items(vec(ini_conf_sections(h.get())).get()), "A;B;");
    EXPECT_EQ(items(vec(ini_conf_keys(h.get(), "A")).get()), "x;y;z;");
    EXPECT_EQ(items(vec(ini_conf_keys(h.get(), "B")).get()), "");
    EXPECT_EQ(items(vec(ini_conf_keys(h.get(), "Z")).get()), "");
    // The settings above the first section line are the empty name's.
    EXPECT_EQ(items(vec(ini_conf_keys(h.get(), "")).get()), "top;");
    EXPECT_EQ(ini_conf_sections(nullptr), nullptr);

    EXPECT_EQ(ini_conf_del_key(h.get(), "A", "y"), 0);
    EXPECT_EQ(ini_conf_del_key(h.get(), "A", "y"), -1);
    // "A<TAB>x" names a setting, not a section.
    EXPECT_EQ(ini_conf_del_section(h.get(), "A\tx"), -1);
    EXPECT_STREQ(ini_conf_get(h.get(), "A", "x", nullptr), "1");
    EXPECT_EQ(ini_conf_del_section(h.get(), "Z"), -2);
    EXPECT_EQ(ini_conf_del_section(h.get(), "A"), 0);
    EXPECT_EQ(show(h->dictionary), "|top=1\nB\n");
    EXPECT_STREQ(ini_conf_get(h.get(), "", "top", nullptr), "1");
    EXPECT_STREQ(ini_conf_get(h.get(), "A", "x", "gone"), "gone");

    // A name longer than the key buffer is looked up as missing, quietly:
    // names may come from outside.
    const std::string huge(9000, 'k');
    LogCapture cap;
    EXPECT_STREQ(ini_conf_get(h.get(), "B", huge.c_str(), "def"), "def");
    EXPECT_STREQ(ini_conf_get(h.get(), huge.c_str(), "k", "def"), "def");
    EXPECT_EQ(ini_conf_del_key(h.get(), "B", huge.c_str()), -1);
    EXPECT_EQ(ini_conf_del_key(h.get(), huge.substr(0, 4094).c_str(), "k"), -1);
    EXPECT_EQ(ini_conf_set(h.get(), "B", huge.c_str(), "v"), -1);
    EXPECT_EQ(cap.count(0, "pal", ""), 0u) << cap.dump();
}

TEST(IniConf, RenameSection)
{
    auto h = conf(ini_conf_open_string("top=1\n[A]\nx=1\n[B]\ny=2\n"));
    ASSERT_TRUE(h);
    LogCapture cap;
    EXPECT_EQ(ini_conf_rename_section(h.get(), "A", "B"), -1);
    EXPECT_EQ(exact(cap, LOG_ERR, "nsec=B exist error\n"), 1u);
    EXPECT_EQ(ini_conf_rename_section(h.get(), "Q", "R"), -2);
    EXPECT_EQ(ini_conf_rename_section(h.get(), "A", "x]\n[evil"), -1);
    EXPECT_EQ(ini_conf_rename_section(h.get(), "A", ""), -1);
    // "A<TAB>x" names a setting: it must not become a section with a value.
    EXPECT_EQ(ini_conf_rename_section(h.get(), "A\tx", "Q"), -1);
    EXPECT_STREQ(ini_conf_get(h.get(), "A", "x", nullptr), "1");
    EXPECT_EQ(ini_conf_rename_section(h.get(), "A", "C"), 0);
    // The settings above the first section become a section of their own.
    EXPECT_EQ(ini_conf_rename_section(h.get(), "", "T"), 0);
    EXPECT_EQ(items(vec(ini_conf_sections(h.get())).get()), "C;B;T;");
    EXPECT_EQ(items(vec(ini_conf_keys(h.get(), "T")).get()), "top;");
    char *text = ini_conf_dump(h.get());
    EXPECT_STREQ(text, "[C]\nx=1\n\n[B]\ny=2\n\n[T]\ntop=1\n\n");
    os_free(text);
}

TEST(IniConf, RenameKeyIsNotOffered)
{
    auto h = conf(ini_conf_open_string("[A]\nk=v\n"));
    LogCapture cap;
    EXPECT_EQ(ini_conf_rename_key(h.get(), "A", "k", "n"), -1);
    EXPECT_EQ(exact(cap, LOG_WARN, "noimpl\n"), 1u);
    EXPECT_STREQ(ini_conf_get(h.get(), "A", "k", nullptr), "v");
    EXPECT_EQ(ini_conf_dump(nullptr), nullptr);
}

// The saved copy keeps the old file's owner and mode as far as that leaves
// it the saver's own: the owner when it is root, the saver, or the account
// whose own folder holds it (a daemon account's layout), the mode without
// write rights for others. A file of another account in a folder not its
// own gets nothing of the copy, which stays the saver's, 0600.
TEST(IniConf, SaveKeepsOwnerAndModeAsTheSaversOwnAndLeavesNoTemporaryFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another account";
    struct {
        uid_t uid;
        gid_t gid;
        mode_t mode;
        uid_t want_uid;
        gid_t want_gid;
        mode_t want_mode;
        bool warned;
        bool folder_is_owners; // the account owns the folder, 0755
    } rows[] = {
        {0, 2345, 0640, 0, 2345, 0640, false, false},
        {0, 2345, 0664, 0, 2345, 0644, false, false},
        {1234, 2345, 0640, 0, 0, 0600, true, false},
        {1234, 2345, 0600, 1234, 2345, 0600, false, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.uid);
        SCOPED_TRACE(r.mode);
        SCOPED_TRACE(r.folder_is_owners);
        TempDir dir("ini");
        if (r.folder_is_owners) {
            ASSERT_EQ(chown(dir.path().c_str(), r.uid, r.gid), 0);
            ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        }
        const std::string path = dir / "user.ini";
        kp_test::write_file(path, "[A]\nk=v\n");
        ASSERT_EQ(chmod(path.c_str(), r.mode), 0);
        ASSERT_EQ(chown(path.c_str(), r.uid, r.gid), 0);
        auto h = conf(ini_conf_open(path.c_str(), 0));
        ASSERT_TRUE(h);
        ASSERT_EQ(ini_conf_set(h.get(), "A", "k", "w"), 0);
        LogCapture cap;
        ASSERT_EQ(ini_conf_save(h.get()), 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, r.want_mode);
        EXPECT_EQ(st.st_uid, r.want_uid);
        EXPECT_EQ(st.st_gid, r.want_gid);
        EXPECT_EQ(kp_test::read_file(path), BOM + "[A]\nk=w\n\n");
        EXPECT_EQ(sh_out("ls -A '" + dir.path() + "'"), "user.ini");
        EXPECT_EQ(exact(cap, LOG_WARN,
                        "[" + path +
                            "] is owned by uid 1234, who is neither root nor this "
                            "program's user: the saved copy stays this program's, readable by its "
                            "owner alone\n"),
                  r.warned ? 1u : 0u);
    }
}

// The temporary file is written through the descriptor that created it:
// opened again by name, it could by then be something else.
TEST(IniConf, SaveOpensItsTemporaryFileOnce)
{
    TempDir dir("ini");
    const std::string path = dir / "once.ini";
    kp_test::write_file(path, "[A]\nk=v\n");
    auto h = conf(ini_conf_open(path.c_str(), 0));
    ASSERT_TRUE(h);
    ASSERT_EQ(ini_conf_set(h.get(), "A", "k", "w"), 0);
    const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    // Closes are watched too: they keep two opens from merging into one
    // event.
    ASSERT_GE(
        inotify_add_watch(in, dir.path().c_str(), IN_OPEN | IN_CLOSE | IN_CREATE | IN_MOVED_FROM),
        0);
    ASSERT_EQ(ini_conf_save(h.get()), 0);
    // The events are queued by the time the calls return.
    std::vector<std::string> seen;
    alignas(inotify_event) char buf[16384];
    for (ssize_t n; (n = read(in, buf, sizeof(buf))) > 0;) {
        for (char *p = buf; p < buf + n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(p);
            p += sizeof(inotify_event) + e->len;
            std::string name = e->len ? e->name : "";
            if (name.rfind("once.ini_", 0) != 0)
                continue;
            seen.push_back(e->mask & IN_CREATE       ? "create"
                           : e->mask & IN_OPEN       ? "open"
                           : e->mask & IN_CLOSE      ? "close"
                           : e->mask & IN_MOVED_FROM ? "move"
                                                     : "other");
        }
    }
    close(in);
    EXPECT_EQ(seen, (std::vector<std::string>{"create", "open", "close", "move"}));
    EXPECT_EQ(kp_test::read_file(path), BOM + "[A]\nk=w\n\n");
}

TEST(IniConf, SaveSyncsTheFolderAfterTheRename)
{
    TempDir dir("ini");
    const std::string path = dir / "d.ini";
    kp_test::write_file(path, "[A]\nk=v\n");
    auto h = conf(ini_conf_open(path.c_str(), 0));
    ASSERT_TRUE(h);
    FolderSyncWatch watch(dir.path(), path);
    ASSERT_EQ(ini_conf_set(h.get(), "A", "k", "w"), 0);
    ASSERT_EQ(ini_conf_save(h.get()), 0);
    // A failed folder sync does not undo the save: the file is in place.
    watch.fail = true;
    ASSERT_EQ(ini_conf_set(h.get(), "A", "k", "x"), 0);
    LogCapture cap;
    EXPECT_EQ(ini_conf_save(h.get()), 0);
    EXPECT_EQ(watch.seen, (std::vector<std::string>{BOM + "[A]\nk=w\n\n", BOM + "[A]\nk=x\n\n"}));
    ASSERT_EQ(cap.size(), 1u) << cap.dump();
    const LogRecord r = cap.records()[0];
    EXPECT_EQ(r.level, u32(LOG_WARN));
    EXPECT_TRUE(r.word & LOG_F_ERRNO);
    EXPECT_EQ(r.message, "sync folder [" + real_dir(dir) + "] err: ");
}

TEST(IniConf, SaveThroughALinkReplacesItsTarget)
{
    TempDir dir("ini");
    kp_test::write_file(dir / "real.ini", "[A]\nk=v\n");
    ASSERT_EQ(symlink("real.ini", (dir / "link.ini").c_str()), 0);
    auto h = conf(ini_conf_open((dir / "link.ini").c_str(), 0));
    ASSERT_TRUE(h);
    char real[4096];
    ASSERT_NE(realpath((dir / "real.ini").c_str(), real), nullptr);
    EXPECT_STREQ(h->path, real);
    ASSERT_EQ(ini_conf_set(h.get(), "A", "k", "linked"), 0);
    ASSERT_EQ(ini_conf_save(h.get()), 0);
    struct stat st;
    ASSERT_EQ(lstat((dir / "link.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(kp_test::read_file(dir / "real.ini"), BOM + "[A]\nk=linked\n\n");
}

TEST(IniConf, FailedSaveLeavesTheOldFile)
{
    TempDir dir("ini");
    // The folder is gone: no temporary file can be made.
    {
        const std::string sub = dir / "gone";
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        kp_test::write_file(sub + "/c.ini", "[A]\nk=v\n");
        auto h = conf(ini_conf_open((sub + "/c.ini").c_str(), 0));
        ASSERT_TRUE(h);
        sh_out("rm -rf '" + sub + "'");
        LogCapture cap;
        EXPECT_EQ(ini_conf_save(h.get()), -1);
        EXPECT_EQ(cap.count(LOG_ERR, "conf", ""), 1u) << cap.dump();
    }
    // The file was replaced by a folder: the rename fails.
    {
        const std::string path = real_dir(dir) + "/c.ini";
        kp_test::write_file(path, "[A]\nk=v\n");
        auto h = conf(ini_conf_open(path.c_str(), 0));
        ASSERT_TRUE(h);
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        LogCapture cap;
        EXPECT_EQ(ini_conf_save(h.get()), -1);
        const auto recs = cap.records();
        const LogRecord *r = find_log(recs, "rename [" + path + "_");
        ASSERT_NE(r, nullptr) << cap.dump();
        EXPECT_EQ(r->level, u32(LOG_ERR));
        EXPECT_TRUE(r->word & LOG_F_ERRNO);
        EXPECT_NE(r->message.find("] to [" + path + "] err: "), std::string::npos);
        // The temporary file is removed again.
        EXPECT_EQ(sh_out("ls -A '" + dir.path() + "'"), "c.ini");
    }
    // The file stays, but its temporary name would be too long.
    {
        std::string path = real_dir(dir);
        while (path.size() + 201 < 4085) {
            path += "/" + std::string(200, 'd');
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        }
        path += "/" + std::string(4085 - path.size() - 5, 'f') + ".ini";
        ASSERT_EQ(path.size(), 4085u);
        kp_test::write_file(path, "[A]\nk=v\n");
        auto h = conf(ini_conf_open(path.c_str(), 0));
        ASSERT_TRUE(h);
        ASSERT_EQ(ini_conf_set(h.get(), "A", "k", "changed"), 0);
        LogCapture cap;
        EXPECT_EQ(ini_conf_save(h.get()), -1);
        EXPECT_EQ(kp_test::read_file(path), "[A]\nk=v\n");
    }
}

TEST(IniConf, PythonConfigparserReadsWhatIsSaved)
{
    TempDir dir("ini");
    const std::string path = dir / "ref.ini";
    kp_test::write_file(path,
                        "# made by hand\n[Net]\n; the port\nPort = 80\n\n[Paths]\nroot=/srv\n");
    auto h = conf(ini_conf_open(path.c_str(), 0));
    ASSERT_TRUE(h);
    std::mt19937 rng(7);
    const std::string chars = "abcXYZ019 _.-/:=[]%@";
    const char *sections[] = {"Net", "Paths", "Net:eth0", "with space", "s.1"};
    for (int i = 0; i < 60; i++) {
        std::string v(rng() % 12, 'a');
        for (char &c : v)
            c = chars[rng() % chars.size()];
        while (!v.empty() && v.back() == ' ')
            v.pop_back();
        while (!v.empty() && v.front() == ' ')
            v.erase(0, 1);
        const std::string key = "k" + std::to_string(rng() % 15);
        ASSERT_EQ(ini_conf_set(h.get(), sections[rng() % 5], key.c_str(), v.c_str()), 0);
    }
    ASSERT_EQ(ini_conf_save(h.get()), 0);

    std::set<std::string> ours;
    auto secs = vec(ini_conf_sections(h.get()));
    for (u32 i = 0; i < secs->count; i++) {
        auto keys = vec(ini_conf_keys(h.get(), secs->items[i]));
        for (u32 j = 0; j < keys->count; j++)
            ours.insert(std::string(secs->items[i]) + "\t" + keys->items[j] + "\t" +
                        ini_conf_get(h.get(), secs->items[i], keys->items[j], ""));
    }
    const std::string script = "import configparser,sys\n"
                               "cp=configparser.ConfigParser(interpolation=None,strict=False,"
                               "comment_prefixes=('#',';'))\n"
                               "cp.optionxform=str\n"
                               "cp.read(sys.argv[1],encoding='utf-8-sig')\n"
                               "for s in cp.sections():\n"
                               "  for k in cp[s]:\n"
                               "    print(s+'\\t'+k+'\\t'+cp[s][k])\n";
    kp_test::write_file(dir / "ref.py", script);
    const std::string out =
        sh_out("/usr/bin/python3 '" + (dir / "ref.py") + "' '" + path + "' 2>&1");
    std::set<std::string> theirs;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        theirs.insert(line);
    EXPECT_GT(ours.size(), 20u);
    EXPECT_EQ(theirs, ours) << out;
}

} // namespace
