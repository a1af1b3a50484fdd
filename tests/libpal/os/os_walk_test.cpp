#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "libpal/basic/verr.h"
#include "libpal/os/os_walk.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

std::string run(const std::string &cmd)
{
    return kp_test::sh_raw(cmd);
}

// Shell-quoted for single quotes.
std::string q(const std::string &s)
{
    std::string r = "'";
    for (char c : s)
        r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

void mkdirs(const std::string &p)
{
    run("mkdir -p " + q(p));
}
void put(const std::string &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}
bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// find(1)'s answer, NUL-separated so names with newlines survive.
std::set<std::string> find_set(const std::string &root, const std::string &args)
{
    std::string out = run("find " + q(root) + " " + args + " -print0");
    std::set<std::string> s;
    size_t start = 0;
    for (size_t i = 0; i < out.size(); i++) {
        if (out[i] == '\0') {
            s.insert(out.substr(start, i - start));
            start = i + 1;
        }
    }
    return s;
}

struct Event {
    std::string folder;
    int event;
    int status;
    std::string name;
    u32 type;
    std::string xattr;
};

struct Recorder {
    std::vector<Event> events;
    u64 dropped = ~0ull;
    std::set<std::string> skip;  // entry names answered with -3
    std::string remove_on_entry; // a folder removed when its entry is seen
    std::string remove_path;
};

int record_cb(const char *folder, int event, int status, void *record, void *ctx)
{
    auto *r = static_cast<Recorder *>(ctx);
    Event e{folder ? folder : "", event, status, "", 0, ""};
    if (event == OS_LSDIR_ENTRY) {
        auto *d = static_cast<os_dirent_t *>(record);
        e.name = d->name;
        e.type = d->stat.type;
        if (d->xattr)
            e.xattr = d->xattr;
    }
    if (event == OS_LSDIR_END)
        r->dropped = *static_cast<u64 *>(record);
    r->events.push_back(e);
    if (event == OS_LSDIR_ENTRY && e.name == r->remove_on_entry)
        run("rm -rf " + q(r->remove_path));
    if (event == OS_LSDIR_ENTRY && r->skip.count(e.name))
        return OS_LSDIR_SKIP;
    return 0;
}

// Entries as full paths, and the folders entered.
std::set<std::string> entry_paths(const Recorder &r)
{
    std::set<std::string> s;
    for (const auto &e : r.events)
        if (e.event == OS_LSDIR_ENTRY)
            s.insert(e.folder + "/" + e.name);
    return s;
}
std::set<std::string> entered(const Recorder &r)
{
    std::set<std::string> s;
    for (const auto &e : r.events)
        if (e.event == OS_LSDIR_ENTER)
            s.insert(e.folder);
    return s;
}

// Nested folders, empty folders, links of every kind (also one back to the
// root, which must not be followed) and awkward names.
void make_fixture(const std::string &root, const std::string &outside)
{
    mkdirs(root + "/a/b/c");
    mkdirs(root + "/empty");
    mkdirs(root + "/with blank/inner dir");
    mkdirs(root + "/new\nline/sub");
    mkdirs(root + "/a/empty2");
    mkdirs(outside + "/target");
    put(outside + "/target/f", "outside");
    put(root + "/top.txt", "t");
    put(root + "/a/b/c/deep", "d");
    put(root + "/with blank/file with blank", "x");
    put(root + "/new\nline/sub/line\nfile", "y");
    put(root + "/a/-dash", "z");
    put(root + "/a/back\\slash", "b");
    // '\' is an ordinary name character here, also at either end of a folder.
    mkdirs(root + "/odd\\/\\lead");
    put(root + "/odd\\/\\lead/in", "o");
    symlink("top.txt", (root + "/link_file").c_str());
    symlink("a", (root + "/link_dir").c_str());
    symlink(outside.c_str(), (root + "/a/link_out").c_str());
    symlink("..", (root + "/a/b/link_up").c_str());
    symlink("missing", (root + "/dangling").c_str());
    mkfifo((root + "/a/fifo").c_str(), 0644);
}

TEST(OsWalk, SortedWalkMatchesFind)
{
    kp_test::TempDir tmp("walk");
    const std::string root = tmp.path() + "/tree";
    make_fixture(root, tmp.path() + "/outside");
    Recorder r;
    ASSERT_EQ(os_lsdir_iterative_sort(root.c_str(), 0, nullptr, 0, record_cb, &r), 0);
    EXPECT_EQ(entry_paths(r), find_set(root, "-mindepth 1"));
    EXPECT_EQ(entered(r), find_set(root, "-type d"));
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back().event, OS_LSDIR_END);
    EXPECT_EQ(r.dropped, 0u);
    // Every folder entered is left once, with status 0.
    size_t leaves = 0;
    for (const auto &e : r.events)
        if (e.event == OS_LSDIR_LEAVE) {
            leaves++;
            EXPECT_EQ(e.status, 0) << e.folder;
        }
    EXPECT_EQ(leaves, entered(r).size());
}

TEST(OsWalk, UnsortedWalkMatchesFind)
{
    kp_test::TempDir tmp("walk");
    const std::string root = tmp.path() + "/tree";
    make_fixture(root, tmp.path() + "/outside");
    Recorder r;
    ASSERT_EQ(os_lsdir_iterative(root.c_str(), record_cb, &r), 0);
    EXPECT_EQ(entry_paths(r), find_set(root, "-mindepth 1"));
    EXPECT_EQ(entered(r), find_set(root, "-type d"));
    for (const auto &e : r.events)
        EXPECT_NE(e.event, OS_LSDIR_END);
}

TEST(OsWalk, SortedOrderDirectoriesFirstBreadthFirst)
{
    kp_test::TempDir tmp("walk");
    const std::string root = tmp.path();
    mkdirs(root + "/b/bb");
    mkdirs(root + "/a");
    put(root + "/y", "");
    put(root + "/x", "");
    put(root + "/a/f", "");
    Recorder r;
    ASSERT_EQ(os_lsdir_iterative_sort(root.c_str(), 0, nullptr, 0, record_cb, &r), 0);
    std::vector<std::string> got;
    for (const auto &e : r.events) {
        std::string folder = e.folder.size() >= root.size() ? e.folder.substr(root.size()) : "";
        got.push_back(std::to_string(e.event) + ":" + folder +
                      (e.name.empty() ? "" : "|" + e.name));
    }
    const std::vector<std::string> want = {
        "0:",   "2:|a", "2:|b",    "2:|x", "2:|y",    "3:",      "0:/a", "2:/a|f",
        "3:/a", "0:/b", "2:/b|bb", "3:/b", "0:/b/bb", "3:/b/bb", "4:",
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.dropped, 0u);
}

TEST(OsWalk, UnsortedIsDepthFirst)
{
    kp_test::TempDir tmp("walk");
    const std::string root = tmp.path();
    for (const char *d : {"/p/p1/p2", "/q/q1/q2", "/r/r1"})
        mkdirs(root + d);
    Recorder r;
    ASSERT_EQ(os_lsdir_iterative(root.c_str(), record_cb, &r), 0);
    std::vector<std::string> order;
    for (const auto &e : r.events)
        if (e.event == OS_LSDIR_ENTER)
            order.push_back(e.folder.substr(root.size()));
    ASSERT_EQ(order.size(), 9u);
    // Each top folder's whole subtree comes before the next top folder.
    for (size_t i = 1; i < order.size(); i++) {
        const std::string top = order[i].substr(0, 2);
        for (size_t j = i + 1; j < order.size(); j++)
            if (order[j].substr(0, 2) == top) {
                EXPECT_EQ(order[j - 1].substr(0, 2), top) << order[j];
            }
    }
}

TEST(OsWalk, SkipResultKeepsFolderOut)
{
    kp_test::TempDir tmp("walk");
    const std::string root = tmp.path();
    mkdirs(root + "/a/inner");
    mkdirs(root + "/b");
    put(root + "/a/hidden", "");
    for (int sorted = 0; sorted < 2; sorted++) {
        Recorder r;
        r.skip = {"a"};
        if (sorted)
            os_lsdir_iterative_sort(root.c_str(), 0, nullptr, 0, record_cb, &r);
        else
            os_lsdir_iterative(root.c_str(), record_cb, &r);
        EXPECT_EQ(entered(r), (std::set<std::string>{root, root + "/b"})) << sorted;
        for (const auto &e : r.events)
            EXPECT_TRUE(e.name != "hidden" && e.name != "inner") << sorted;
    }
}

TEST(OsWalk, UnopenableFolderReportsErrorWithoutLeave)
{
    kp_test::TempDir tmp("walk");
    const std::string root = tmp.path();
    mkdirs(root + "/a/x");
    mkdirs(root + "/b");
    for (int sorted = 0; sorted < 2; sorted++) {
        mkdirs(root + "/a/x");
        Recorder r;
        // The folder goes away after it was listed and before it is opened.
        r.remove_on_entry = "a";
        r.remove_path = root + "/a";
        LogCapture cap;
        if (sorted)
            os_lsdir_iterative_sort(root.c_str(), 0, nullptr, 0, record_cb, &r);
        else
            os_lsdir_iterative(root.c_str(), record_cb, &r);
        std::vector<int> on_a;
        for (const auto &e : r.events)
            if (e.folder == root + "/a")
                on_a.push_back(e.event);
        EXPECT_EQ(on_a, (std::vector<int>{OS_LSDIR_ENTER, OS_LSDIR_OPEN_ERR})) << sorted;
        for (const auto &e : r.events)
            if (e.event == OS_LSDIR_OPEN_ERR) {
                EXPECT_EQ(e.status, os_verr_get(ENOENT));
            }
        EXPECT_TRUE(entered(r).count(root + "/b")) << sorted;
        if (sorted) {
            EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "opendir [" + root + "/a] eno=2 err: "))
                << cap.dump();
        }
    }
}

TEST(OsWalk, LinkToDirectoryIsAnEntryNotFollowed)
{
    kp_test::TempDir tmp("walk");
    const std::string root = tmp.path();
    mkdirs(root + "/dir/sub");
    mkdirs(root + "/zz");
    symlink("dir", (root + "/a_link").c_str());
    Recorder r;
    os_lsdir_iterative_sort(root.c_str(), 0, nullptr, 0, record_cb, &r);
    std::vector<std::string> root_entries;
    for (const auto &e : r.events)
        if (e.event == OS_LSDIR_ENTRY && e.folder == root) {
            root_entries.push_back(e.name);
            if (e.name == "a_link") {
                // A short link also carries the sparse mark.
                EXPECT_EQ(e.type & ~OS_STAT_TYPE_SPARSE, 0x101u);
            }
        }
    // Directories first: the link sorts before "dir" by name but is no folder.
    EXPECT_EQ(root_entries, (std::vector<std::string>{"dir", "zz", "a_link"}));
    EXPECT_FALSE(entered(r).count(root + "/a_link"));
}

TEST(OsWalk, LongPathsAreDroppedAndCounted)
{
    kp_test::TempDir tmp("walk");
    const std::string root = tmp.path() + "/long";
    mkdirs(root);
    // 17 levels of 250-character names: past 4096 bytes, made relative.
    const std::string name(250, 'n');
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 17 && fd >= 0; i++) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    close(fd);
    LogCapture cap;
    Recorder r;
    ASSERT_EQ(os_lsdir_iterative_sort(root.c_str(), 0, nullptr, 0, record_cb, &r), 0);
    EXPECT_EQ(r.dropped, 1u);
    EXPECT_EQ(cap.count(LOG_WARN, "pal", "drop_long_dir=["), 1u) << cap.dump();
    size_t deepest = 0;
    for (const auto &p : entered(r))
        deepest = std::max(deepest, p.size());
    EXPECT_LT(deepest, 4096u);
    size_t fit = 1;
    while (fit <= 17 && root.size() + 251 * fit < 4096)
        fit++;
    EXPECT_EQ(entered(r).size(), fit); // the root and every level that fits

    Recorder u;
    ASSERT_EQ(os_lsdir_iterative(root.c_str(), record_cb, &u), 0);
    EXPECT_EQ(entered(u), entered(r));
}

TEST(OsWalk, SortedWalkKeepsAttributeTextPerEntry)
{
    kp_test::TempDir tmp("walk");
    const std::string root = tmp.path();
    put(root + "/one", "");
    put(root + "/two", "");
    if (setxattr((root + "/one").c_str(), "user.kp", "abc", 3, 0) != 0 ||
        setxattr((root + "/two").c_str(), "user.kp2", "hello", 5, 0) != 0)
        GTEST_SKIP() << "no user attributes here";
    Recorder r;
    os_lsdir_iterative_sort(root.c_str(), OS_DIR_F_XATTR, nullptr, 0, record_cb, &r);
    std::vector<std::string> texts;
    for (const auto &e : r.events)
        if (e.event == OS_LSDIR_ENTRY)
            texts.push_back(e.name + "=" + e.xattr);
    EXPECT_EQ(texts, (std::vector<std::string>{"one=user.kp\tX\t3\n", "two=user.kp2\tX\t5\n"}));
}

TEST(OsRmdir, RemovesTreeButNotLinkTargets)
{
    kp_test::TempDir tmp("walk");
    const std::string root = tmp.path() + "/tree";
    const std::string outside = tmp.path() + "/outside";
    make_fixture(root, outside);
    const auto before = find_set(outside, "");
    ASSERT_EQ(os_rmdir_iterative(root.c_str(), 0, 1), 0);
    EXPECT_FALSE(exists(root));
    EXPECT_EQ(find_set(outside, ""), before);
}

TEST(OsRmdir, RootThatIsALinkGoesAsALink)
{
    kp_test::TempDir tmp("walk");
    const std::string target = tmp.path() + "/target";
    mkdirs(target + "/sub");
    put(target + "/sub/f", "keep");
    const std::string link = tmp.path() + "/link";
    symlink(target.c_str(), link.c_str());
    EXPECT_EQ(os_rmdir_iterative(link.c_str(), 0, 0), 0);
    EXPECT_FALSE(exists(link));
    EXPECT_TRUE(exists(target + "/sub/f"));
}

TEST(OsRmdir, Failures)
{
    kp_test::TempDir tmp("walk");
    errno = 0;
    EXPECT_EQ(os_rmdir_iterative((tmp.path() + "/missing").c_str(), 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(os_rmdir_iterative(nullptr, 0, 0), -1);
}

} // namespace
