// The removal lists of multi-file sessions (4, 5 and 8) with an access table
// that denies folders: a list is judged whole and a refusal changes nothing;
// otherwise its items are carried out in order, each seeing what the items
// before it did, and an item's own failure is its answer alone. The effects
// remove what was judged and leave what changed since. Every tree stays
// inside the test's folder: no link in it leads out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "librdir/mfile.h"
#include "librdir/rdir.h"
#include "local_access.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

using kp_test::local_rules;
using kp_test::TempDir;

void mkdirs(const std::string &p)
{
    for (size_t at = p.find('/', 1); at != std::string::npos; at = p.find('/', at + 1))
        mkdir(p.substr(0, at).c_str(), 0755);
    mkdir(p.c_str(), 0755);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
}

// A file, with the folders above it.
void mkfile(const std::string &p, const std::string &bytes = "")
{
    mkdirs(p.substr(0, p.rfind('/')));
    ASSERT_TRUE(kp_test::write_file(p, bytes)) << p;
}

// Every entry at and below top, with what a change would alter.
void walk(const std::string &p, std::map<std::string, std::string> &out)
{
    struct stat st;
    if (lstat(p.c_str(), &st) != 0)
        return;
    out[p] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
             std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
             std::to_string(st.st_nlink);
    if (!S_ISDIR(st.st_mode))
        return;
    DIR *d = opendir(p.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    while (const dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string &n : names)
        walk(p + "/" + n, out);
}

std::map<std::string, std::string> state(const std::string &top)
{
    std::map<std::string, std::string> out;
    walk(top, out);
    return out;
}

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

struct limits_guard {
    explicit limits_guard(rdir_limits_t l) { rdir_limits_set(&l); }
    ~limits_guard() { rdir_limits_reset(); }
};

// Runs between the judgement of a list and its effects when the list has an
// item that asks for a mode (a folder to make, after the items judged first).
std::function<void()> g_after_judged;

// The mode_ok call at which g_after_judged runs (1: the first).
int g_hook_at = 1;

int mode_ok_then_hook(void *arg, u32 mode, int nodes, verror_t *err)
{
    // Once: an item judged again at its turn asks again.
    if (--g_hook_at == 0)
        if (auto hook = std::exchange(g_after_judged, nullptr))
            hook();
    return local_rules::mode_ok(arg, mode, nodes, err);
}

// Runs when an entry a walk found at g_check_path is judged, before it is.
std::string g_check_path;
std::function<void()> g_at_check;

int found_then_hook(void *arg, const char *path, u32 chk, struct stat *st,
                    const struct stat *dir_st, int dir_fd, int looked, verror_t *err)
{
    if (path == g_check_path)
        if (auto hook = std::exchange(g_at_check, nullptr))
            hook();
    return local_rules::found(arg, path, chk, st, dir_st, dir_fd, looked, err);
}

struct removal : ::testing::Test {
    TempDir d{"mfrm"};
    local_rules rules;
    mfile_session_t *s = nullptr;

    void open(rdir_access_t acc)
    {
        mfile_options_t o{65536, 5000, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x1A4, 0x1ED};
        verror_t err{};
        s = libmfile_open(&o, &acc, &err);
        ASSERT_NE(s, nullptr) << verror_msg(&err);
    }
    void open() { open(rules.access()); }
    void TearDown() override
    {
        libmfile_close(s);
        g_after_judged = nullptr;
        g_hook_at = 1;
        g_at_check = nullptr;
    }

    // The results of one list: its answers, each "%d\t" (list 5: "F\t",
    // those, "$"), read until the list's last answer has come.
    std::string run(u32 cmd, const std::string &base, const std::string &list, size_t answers)
    {
        EXPECT_EQ(libmfile_call_cmd(s, cmd, base.c_str(), nullptr, list.c_str()), 0);
        std::vector<char> b(1 << 16);
        std::string all;
        // A read that finds nothing yet waits again: a loaded machine may
        // take its time over the list.
        kp_test::wait_until(
            [&] {
                const int n = libmfile_get_list_ret(s, b.data(), (u32)b.size(), "t");
                if (n > 0)
                    all.append(b.data(), (size_t)n);
                if (cmd == MFILE_CMD_CLEAN_DIR)
                    return !all.empty() && all.back() == '$';
                return n < 0 || (size_t)std::count(all.begin(), all.end(), '\t') >= answers;
            },
            "the list's answers");
        return all;
    }
};

std::string answers(std::initializer_list<int> codes)
{
    std::string out;
    for (int c : codes)
        out += std::to_string(c) + "\t";
    return out;
}

std::string answers(const std::vector<int> &codes)
{
    std::string out;
    for (int c : codes)
        out += std::to_string(c) + "\t";
    return out;
}

// A name in the tab form an item carries; other control bytes stand as
// they are.
std::string esc(const std::string &raw)
{
    std::string out;
    for (const char c : raw) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

TEST_F(removal, ATreeWithADeniedEntryIsRefusedWholeWhereverTheEntryStands)
{
    // The denied entry first, between and last by name, and deep below a
    // folder that comes first: the walk meets it anywhere in its order.
    const std::vector<std::string> denied = {"a", "b", "z", "m/n/o"};
    open();
    for (const std::string &den : denied) {
        SCOPED_TRACE(den);
        const std::string t = d.path() + "/t";
        for (const char *f : {"a", "b", "c", "z"})
            mkfile(t + "/" + f, "x");
        mkdirs(t + "/m/n/o");
        mkfile(t + "/m/n/o/deep", "y");
        mkfile(t + "/m/first", "y");
        ASSERT_EQ(symlink("../c", (t + "/m/link").c_str()), 0);
        rules.deny = {t + "/" + den};
        const auto before = state(d.path());
        EXPECT_EQ(run(MFILE_CMD_SYNC, d.path(), "D t", 1), answers({VERR_PERMISSION_DENIED}));
        EXPECT_EQ(state(d.path()), before) << "a refused removal changed the tree";
        // Allowed, the same item removes the tree, the link as a link.
        rules.deny.clear();
        EXPECT_EQ(run(MFILE_CMD_SYNC, d.path(), "D t", 1), answers({0}));
        EXPECT_FALSE(exists(t));
    }
}

TEST_F(removal, AListWithARefusedItemCarriesOutNoneOfIt)
{
    struct row_t {
        const char *what;
        u32 cmd;
        const char *list;
        std::vector<int> refused;             // answers of the refused list, in order
        std::vector<int> allowed;             // answers once nothing is denied
        std::vector<const char *> gone, made; // then
    };
    const int no = VERR_CANCELLED, den = VERR_PERMISSION_DENIED;
    const std::vector<row_t> rows = {
        {"removals of entries",
         MFILE_CMD_REMOVE,
         "f1\nden/x\nf2",
         {no, den, no},
         {0, 0, 0},
         {"/f1", "/den/x", "/f2"},
         {}},
        {"a sync list refused at its end",
         MFILE_CMD_SYNC,
         "C new\nF f1\nD t\nF den/x",
         {no, no, no, den},
         {0, 0, 0, 0},
         {"/f1", "/t", "/den/x"},
         {"/new"}},
        {"a sync list refused at a folder to make",
         MFILE_CMD_SYNC,
         "D t\nF f2\nC den/new",
         {no, no, den},
         {0, 0, 0},
         {"/t", "/f2"},
         {"/den/new"}},
        {"a tree that is denied",
         MFILE_CMD_SYNC,
         "F f1\nD den",
         {no, den},
         {0, 0},
         {"/f1", "/den"},
         {}},
    };
    open();
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string top = d.path();
        mkfile(top + "/f1", "1");
        mkfile(top + "/f2", "2");
        mkfile(top + "/t/a/b", "3");
        mkfile(top + "/den/x", "4");
        rules.deny = {top + "/den"};
        const auto before = state(top);
        std::string want;
        for (int c : r.refused)
            want += std::to_string(c) + "\t";
        EXPECT_EQ(run(r.cmd, top, r.list, r.refused.size()), want);
        EXPECT_EQ(state(top), before) << "a refused list changed the tree";
        rules.deny.clear();
        want.clear();
        for (int c : r.allowed)
            want += std::to_string(c) + "\t";
        EXPECT_EQ(run(r.cmd, top, r.list, r.allowed.size()), want);
        for (const char *p : r.gone)
            EXPECT_FALSE(exists(top + p)) << p;
        for (const char *p : r.made)
            EXPECT_TRUE(exists(top + p)) << p;
        unlink((top + "/f1").c_str());
        kp_test::remove_tree(top + "/t");
        kp_test::remove_tree(top + "/den");
        kp_test::remove_tree(top + "/new");
        unlink((top + "/f2").c_str());
    }
}

TEST_F(removal, EmptyingAFolderWithADeniedEntryRemovesNothing)
{
    const std::string w = d.path() + "/w";
    for (const char *f : {"f1", "f2", "f3", "secret"})
        mkfile(w + "/" + f, f);
    mkdirs(w + "/sub");
    rules.deny = {w + "/secret"};
    open();
    const auto before = state(d.path());
    const std::string got = run(MFILE_CMD_CLEAN_DIR, w, "", 0);
    // One answer per plain entry, in the folder's order.
    ASSERT_TRUE(got.size() > 3 && got.compare(0, 2, "F\t") == 0 && got.back() == '$') << got;
    std::vector<int> codes;
    for (size_t at = 2; at + 1 < got.size();) {
        const size_t tab = got.find('\t', at);
        codes.push_back(atoi(got.substr(at, tab - at).c_str()));
        at = tab + 1;
    }
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{VERR_CANCELLED, VERR_CANCELLED, VERR_CANCELLED,
                                       VERR_PERMISSION_DENIED}));
    EXPECT_EQ(state(d.path()), before);
    rules.deny.clear();
    EXPECT_EQ(run(MFILE_CMD_CLEAN_DIR, w, "", 0), "F\t0\t0\t0\t0\t$");
    EXPECT_TRUE(exists(w + "/sub"));
    EXPECT_FALSE(exists(w + "/secret"));
}

TEST_F(removal, WhatAppearsOrChangesAfterTheJudgementStays)
{
    const std::string t = d.path() + "/t";
    mkfile(t + "/a/old", "1");
    mkfile(t + "/b", "2");
    mkfile(t + "/c", "3");
    // The folder to make is judged after the tree: in between, a file
    // appears in a judged folder and another file takes a judged name.
    g_after_judged = [&] {
        mkfile(t + "/a/new", "appeared");
        mkfile(t + "/b.next", "another file");
        ASSERT_EQ(rename((t + "/b.next").c_str(), (t + "/b").c_str()), 0);
    };
    rdir_access_t acc = rules.access();
    acc.mode_ok = mode_ok_then_hook;
    open(acc);
    EXPECT_EQ(run(MFILE_CMD_SYNC, d.path(), "D t\nC made", 2), answers({VERR_DIR_NOT_EMPTY, 0}));
    EXPECT_TRUE(exists(t + "/a/new"));
    EXPECT_EQ(kp_test::read_file(t + "/b"), "another file");
    for (const char *p : {"/a/old", "/c"})
        EXPECT_FALSE(exists(t + p)) << p;
    EXPECT_TRUE(exists(d.path() + "/made"));
}

TEST_F(removal, AnEntrySwappedBetweenItsListingAndItsJudgementStays)
{
    // The walk judges an entry by the identity the folder's listing gave,
    // never by what its name holds at the judgement: a file swapped in
    // meanwhile is not the one judged, and the effect leaves it.
    const std::string t = d.path() + "/t";
    for (const char *f : {"a", "b", "c"})
        mkfile(t + "/" + f, f);
    g_check_path = t + "/b";
    g_at_check = [&] {
        mkfile(t + "/b.next", "another file");
        ASSERT_EQ(rename((t + "/b.next").c_str(), (t + "/b").c_str()), 0);
    };
    rdir_access_t acc = rules.access();
    acc.found = found_then_hook;
    open(acc);
    EXPECT_EQ(run(MFILE_CMD_SYNC, d.path(), "D t", 1), answers({VERR_DIR_NOT_EMPTY}));
    EXPECT_EQ(kp_test::read_file(t + "/b"), "another file");
    for (const char *p : {"/a", "/c"})
        EXPECT_FALSE(exists(t + p)) << p;
}

TEST_F(removal, AFolderSwappedForALinkWhileItsTreeGoesAnswersRetry)
{
    // The folder t/a, which the walk enters, is moved away and a link takes
    // its name: while the tree is judged, or after, before its effect. The
    // link stays, and what the folder held is never followed.
    for (const bool while_judged : {true, false}) {
        SCOPED_TRACE(while_judged ? "while judged" : "after the judgement");
        const std::string top = d.path(), t = top + "/t";
        for (const char *f : {"/a/f1", "/a/s/f2", "/b", "/c"})
            mkfile(t + f, "x");
        mkdirs(top + "/away");
        auto swap = [&] {
            ASSERT_EQ(rename((t + "/a").c_str(), (top + "/away/a").c_str()), 0);
            ASSERT_EQ(symlink("../away/a", (t + "/a").c_str()), 0);
        };
        rdir_access_t acc = rules.access();
        if (while_judged) {
            g_check_path = t + "/a";
            g_at_check = swap;
            acc.found = found_then_hook;
        } else {
            g_after_judged = swap;
            acc.mode_ok = mode_ok_then_hook;
        }
        open(acc);
        EXPECT_EQ(run(MFILE_CMD_SYNC, top, "D t\nC made", 2), answers({VERR_TRY_AGAIN, 0}));
        struct stat st;
        ASSERT_EQ(lstat((t + "/a").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        for (const char *f : {"/a/f1", "/a/s/f2"})
            EXPECT_TRUE(exists(top + "/away" + f)) << f;
        for (const char *f : {"/b", "/c"})
            EXPECT_FALSE(exists(t + f)) << f;
        libmfile_close(s);
        s = nullptr;
        for (const char *n : {"/t", "/away", "/made"})
            kp_test::remove_tree(top + n);
    }
}

TEST_F(removal, AnItemJudgedAgainAtItsTurnAnswersWhatItsJudgementSaysThen)
{
    // Once a folder is made, the items after it are judged again at their
    // turn: a deny rule set meanwhile refuses that item alone, after the
    // items before it went.
    const std::string top = d.path();
    mkfile(top + "/f1", "1");
    mkfile(top + "/f2", "2");
    g_hook_at = 3; // the second folder judged again, at its turn
    g_after_judged = [&] { rules.deny = {top + "/f1"}; };
    rdir_access_t acc = rules.access();
    acc.mode_ok = mode_ok_then_hook;
    open(acc);
    EXPECT_EQ(run(MFILE_CMD_SYNC, top, "C a\nC b\nF f1\nF f2", 4),
              answers({0, 0, VERR_PERMISSION_DENIED, 0}));
    EXPECT_TRUE(exists(top + "/a") && exists(top + "/b"));
    EXPECT_EQ(kp_test::read_file(top + "/f1"), "1");
    EXPECT_FALSE(exists(top + "/f2"));
}

TEST_F(removal, ATreeBeyondItsBoundsIsRefusedWhole)
{
    struct row_t {
        const char *what;
        u32 entries, depth;
        int want;
    };
    // t and 5 files below t/a/b/c: 9 entries; folders a, b, c below the root.
    const std::vector<row_t> rows = {
        {"one entry too many", 8, 100, VERR_OUT_OF_RESOURCES},
        {"one folder too deep", 100, 2, VERR_OUT_OF_RESOURCES},
        {"both at their bound", 9, 3, 0},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string t = d.path() + "/t";
        for (int i = 0; i < 5; i++)
            mkfile(t + "/a/b/c/f" + std::to_string(i));
        rdir_limits_t l{};
        l.remove_max_entries = r.entries;
        l.remove_max_depth = r.depth;
        limits_guard g(l);
        open();
        const auto before = state(d.path());
        EXPECT_EQ(run(MFILE_CMD_SYNC, d.path(), "D t", 1), answers({r.want}));
        if (r.want != 0)
            EXPECT_EQ(state(d.path()), before);
        else
            EXPECT_FALSE(exists(t));
        libmfile_close(s);
        s = nullptr;
        kp_test::remove_tree(t);
    }
}

TEST_F(removal, AListIsCarriedOutInOrder)
{
    // Each item sees what the items before it made or removed.
    struct row_t {
        const char *what;
        const char *list;
        std::vector<int> want;
        std::vector<const char *> gone, there;
    };
    const int missing = VERR_FILE_NOT_FOUND;
    const std::vector<row_t> rows = {
        {"a folder made, then removed as an entry", "C x\nF x", {0, 0}, {"/x"}, {}},
        {"a folder made, then removed as a tree", "C y\nD y", {0, 0}, {"/y"}, {}},
        {"a file removed, then a folder made at its name", "F z\nC z", {0, 0}, {}, {"/z/"}},
        {"folders made in a folder made, then its tree", "C a\nC a/b\nD a", {0, 0, 0}, {"/a"}, {}},
        {"a folder made in a tree judged before", "C t/new\nD t", {0, 0}, {"/t"}, {}},
        {"a part of a tree, then the tree", "D t/sub\nD t", {0, 0}, {"/t"}, {}},
        {"a tree removed twice", "D t\nD t", {0, missing}, {"/t"}, {}},
        {"a link removed, then a name through it", "F l\nF l/f", {0, missing}, {"/l"}, {"/t2/f"}},
        {"a link removed, then a tree through it", "F l\nD l/s", {0, missing}, {"/l"}, {"/t2/s/g"}},
        {"a link removed, then the link as a tree", "F l\nD l", {0, missing}, {"/l"}, {"/t2/f"}},
        {"a file of a tree removed, then the tree", "F t/g\nD t", {0, 0}, {"/t"}, {}},
        {"a file removed twice", "F z\nF z", {0, missing}, {"/z"}, {}},
    };
    open();
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string top = d.path();
        mkfile(top + "/z", "z");
        mkfile(top + "/t/sub/f", "f");
        mkfile(top + "/t/g", "g");
        mkfile(top + "/t2/f", "f");
        mkfile(top + "/t2/s/g", "g");
        ASSERT_EQ(symlink("t2", (top + "/l").c_str()), 0);
        EXPECT_EQ(run(MFILE_CMD_SYNC, top, r.list, r.want.size()), answers(r.want));
        for (const char *p : r.gone)
            EXPECT_FALSE(exists(top + p)) << p;
        for (const char *p : r.there)
            EXPECT_TRUE(exists(top + p)) << p;
        for (const char *n : {"/x", "/y", "/z", "/a", "/t", "/t2", "/l"}) {
            kp_test::remove_tree(top + n);
            unlink((top + n).c_str());
        }
    }
}

TEST_F(removal, AnItemsOwnFailureIsItsAnswerAndTheListGoesOn)
{
    // Nothing refuses here: a missing name, a folder not empty, a name that
    // leads through a loop of links, a tree beyond the bound.
    const std::string top = d.path();
    mkfile(top + "/f1", "1");
    mkfile(top + "/f2", "2");
    mkfile(top + "/full/x", "x");
    for (int i = 0; i < 6; i++)
        mkfile(top + "/big/f" + std::to_string(i));
    ASSERT_EQ(symlink("loop", (top + "/loop").c_str()), 0);
    rdir_limits_t l{};
    l.remove_max_entries = 5;
    limits_guard g(l);
    open();
    EXPECT_EQ(run(MFILE_CMD_SYNC, top, "F f1\nF missing\nF full\nF loop/x\nD big\nF f2", 6),
              answers({0, VERR_FILE_NOT_FOUND, VERR_DIR_NOT_EMPTY, VERR_INVALID_NAME,
                       VERR_OUT_OF_RESOURCES, 0}));
    for (const char *p : {"/f1", "/f2"})
        EXPECT_FALSE(exists(top + p)) << p;
    for (const char *p : {"/full/x", "/big/f0", "/big/f5", "/loop"})
        EXPECT_TRUE(exists(top + p)) << p;
    // The removal list alike.
    mkfile(top + "/f1", "1");
    mkfile(top + "/f2", "2");
    EXPECT_EQ(run(MFILE_CMD_REMOVE, top, "f1\nloop/x\nfull\nmissing\nf2", 5),
              answers({0, VERR_INVALID_NAME, VERR_DIR_NOT_EMPTY, VERR_FILE_NOT_FOUND, 0}));
    for (const char *p : {"/f1", "/f2"})
        EXPECT_FALSE(exists(top + p)) << p;
}

TEST_F(removal, AnItemNamesItsEntryAsTheListsThatMakeEntriesDo)
{
    // Beside each entry a cleaned name names, one whose name holds the bytes
    // the cleaning changes (a backslash, a blank at the end): an item
    // reaches the cleaned name alone, and that is the name judged.
    struct row_t {
        const char *what;
        u32 cmd;
        std::string list;
        std::vector<std::string> deny;
        std::vector<int> want;
        std::vector<std::string> gone, stay;
    };
    const std::vector<std::string> raw = {"/a\\b", "/trail ", "/x/y\\z"};
    const std::vector<std::string> cleaned = {"/a/b", "/trail", "/x/y/z"};
    const std::string three = esc("a\\b") + "\n" + esc("trail ") + "\n" + esc("x/y\\z");
    const int den = VERR_PERMISSION_DENIED;
    const std::vector<row_t> rows = {
        {"the removal list", MFILE_CMD_REMOVE, three, {}, {0, 0, 0}, cleaned, raw},
        {"sync F",
         MFILE_CMD_SYNC,
         "F " + esc("a\\b") + "\nF " + esc("trail ") + "\nF " + esc("x/y\\z"),
         {},
         {0, 0, 0},
         cleaned,
         raw},
        {"sync D of a folder, F of a file, D of a file",
         MFILE_CMD_SYNC,
         "D " + esc("m\\sub ") + "\nF " + esc("m\\e ") + "\nD " + esc("trail "),
         {},
         {0, 0, 0},
         {"/m/sub", "/m/e", "/trail"},
         {"/m\\sub ", "/m/sub ", "/trail "}},
        {"sync C", MFILE_CMD_SYNC, "C " + esc("m\\new "), {}, {0}, {}, {"/m/new", "/m/sub"}},
        {"a rule on the cleaned name refuses",
         MFILE_CMD_REMOVE,
         three,
         {"/x/y/z"},
         {VERR_CANCELLED, VERR_CANCELLED, den},
         {},
         cleaned},
        {"a rule on the name as sent is another entry's",
         MFILE_CMD_REMOVE,
         three,
         raw,
         {0, 0, 0},
         cleaned,
         raw},
    };
    open();
    const std::string top = d.path();
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        for (const std::string &n : raw)
            mkfile(top + n, "raw");
        for (const std::string &n : cleaned)
            mkfile(top + n, "cleaned");
        mkdirs(top + "/m/sub");
        mkdirs(top + "/m\\sub ");
        mkdirs(top + "/m/sub ");
        mkfile(top + "/m/e", "e");
        rules.deny.clear();
        for (const std::string &n : r.deny)
            rules.deny.push_back(top + n);
        EXPECT_EQ(run(r.cmd, top, r.list, r.want.size()), answers(r.want));
        for (const std::string &p : r.gone)
            EXPECT_FALSE(exists(top + p)) << esc(p);
        for (const std::string &p : r.stay)
            EXPECT_TRUE(exists(top + p)) << esc(p);
        rules.deny.clear();
        for (const char *n : {"/a\\b", "/a", "/trail ", "/trail", "/x", "/m", "/m\\sub "})
            kp_test::remove_tree(top + n);
    }
}

TEST_F(removal, ATreeOfNamesACleaningWouldChangeGoesWhole)
{
    // Bytes a cleaning of a typed path would change: backslashes, blanks and
    // control bytes at either end of a part, quotes, dots after a backslash.
    // The walk takes the names it reads as they are.
    std::string longest = "n";
    while (longest.size() < 255)
        longest += std::string("\\\x02.\t \"", 6);
    longest.resize(255);
    const std::vector<std::string> names = {
        "a\\b",       "x\t\\.",     "\x01\\..\\y", " lead", "trail\\ ",
        "\"quoted\"", "file:\\\\z", "twice\\\\",   longest,
    };
    open();
    const std::string top = d.path();
    for (const std::string &n : names) {
        mkfile(top + "/t/" + n, "x");
        mkfile(top + "/t/s\\x /" + n, "y");
    }
    EXPECT_EQ(run(MFILE_CMD_SYNC, top, "D t", 1), answers({0}));
    EXPECT_EQ(state(top).size(), 1u) << "the test's folder alone";
}

TEST_F(removal, AnItemAfterAnEffectAnswersAsItWouldAlone)
{
    // b is a file: b/e names nothing below it once b is gone, as it answers
    // when sent by itself then.
    struct row_t {
        const char *what;
        u32 cmd;
        const char *list, *alone;
    };
    const std::vector<row_t> rows = {
        {"sync F, then F below it", MFILE_CMD_SYNC, "F b\nF b/e", "F b/e"},
        {"sync F, then D below it", MFILE_CMD_SYNC, "F b\nD b/e", "D b/e"},
        {"sync D of the file, then F below it", MFILE_CMD_SYNC, "D b\nF b/e", "F b/e"},
        {"the removal list", MFILE_CMD_REMOVE, "b\nb/e", "b/e"},
    };
    open();
    const std::string top = d.path();
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        mkfile(top + "/b", "b");
        const std::string both = run(r.cmd, top, r.list, 2);
        EXPECT_FALSE(exists(top + "/b"));
        EXPECT_EQ(both, answers({0}) + run(r.cmd, top, r.alone, 1));
        EXPECT_EQ(both, answers({0, VERR_FILE_NOT_FOUND}));
    }
}

// name in the folder open at dfd and everything below it, by descriptors:
// its paths may be longer than a system call takes.
void remove_at(int dfd, const char *name)
{
    if (unlinkat(dfd, name, 0) == 0)
        return;
    const int fd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent *e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    for (const std::string &n : names)
        remove_at(dirfd(dir), n.c_str());
    closedir(dir);
    unlinkat(dfd, name, AT_REMOVEDIR);
}

TEST_F(removal, ANameTooLongAnswersSoWhereverItIsTooLong)
{
    const std::string top = d.path();
    // A tree whose deepest file lies past 4095 bytes of path: folders of
    // 250-byte names, made by descriptors.
    const std::string part(250, 'p');
    mkdirs(top + "/deep");
    int fd = ::open((top + "/deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (size_t len = top.size() + 5; len < 4200; len += part.size() + 1) {
        ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
        const int sub = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(sub, 0);
        fd = sub;
    }
    const int f = openat(fd, "end", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    close(f);
    close(fd);
    const int top_fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top_fd, 0);
    // An item whose base and name together pass the bound, the name alone
    // within it.
    std::string long_name;
    while (long_name.size() < 4096 - top.size())
        long_name += std::string(100, 'q') + "/";
    long_name.resize(4096 - top.size());
    mkfile(top + "/f", "f");
    ASSERT_EQ(symlink("loop", (top + "/loop").c_str()), 0);
    open();
    // The test's folder's times move with f.
    auto but_f = [&](std::map<std::string, std::string> m) {
        m.erase(top);
        m.erase(top + "/f");
        return m;
    };
    const auto before = state(top);
    const int too_long = VERR_FILENAME_TOO_LONG;
    EXPECT_EQ(run(MFILE_CMD_SYNC, top, "D deep\nF " + long_name + "\nD " + long_name + "\nF f", 4),
              answers({too_long, too_long, too_long, 0}));
    EXPECT_EQ(run(MFILE_CMD_REMOVE, top, long_name + "\nloop/x", 2),
              answers({too_long, VERR_INVALID_NAME}));
    EXPECT_FALSE(exists(top + "/f"));
    EXPECT_EQ(but_f(state(top)), but_f(before)) << "only f went";
    remove_at(top_fd, "deep");
    close(top_fd);
}

TEST_F(removal, TheBoundsAreTheSettingsWhenTheListBeginsAndTheLogNamesThem)
{
    const std::string t = d.path() + "/t";
    for (int i = 0; i < 5; i++)
        mkfile(t + "/a/b/f" + std::to_string(i));
    open();
    struct row_t {
        const char *what;
        u32 entries, depth;
        const char *text;
    };
    const std::vector<row_t> rows = {
        {"entries", 4, 100, "more than rdir.remove_max_entries (4) entries"},
        {"depth", 100, 1, "deeper than rdir.remove_max_depth (1) folders"},
    };
    // Set while the session is open: the next list keeps to them.
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        rdir_limits_t l{};
        l.remove_max_entries = r.entries;
        l.remove_max_depth = r.depth;
        limits_guard g(l);
        LogCapture cap;
        const auto before = state(d.path());
        EXPECT_EQ(run(MFILE_CMD_SYNC, d.path(), "D t", 1), answers({VERR_OUT_OF_RESOURCES}));
        EXPECT_EQ(state(d.path()), before);
        EXPECT_TRUE(cap.contains(LOG_WARN, "", r.text)) << cap.dump();
    }
    EXPECT_EQ(run(MFILE_CMD_SYNC, d.path(), "D t", 1), answers({0}));
    EXPECT_FALSE(exists(t));
}

} // namespace
