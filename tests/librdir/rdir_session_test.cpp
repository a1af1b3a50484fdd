// Listing and multi-file sessions over real folders, with an access table
// that denies folders: walks, their limits, refusals and closing while the
// worker runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "librdir/mfile.h"
#include "librdir/rdir.h"
#include "local_access.h"
#include "support/test_util.h"

namespace
{

using kp_test::local_rules;
using kp_test::TempDir;

void mkfile(const std::string &p, const std::string &bytes = "")
{
    ASSERT_TRUE(kp_test::write_file(p, bytes)) << p;
}

struct limits_guard {
    explicit limits_guard(rdir_limits_t l) { rdir_limits_set(&l); }
    ~limits_guard() { rdir_limits_reset(); }
};

rdir_param_t tree_param(u32 wait_ms = 20000)
{
    rdir_param_t p{};
    p.flags = RDIR_F_TREE;
    p.wait_ms = wait_ms;
    p.hash_max = -1;
    return p;
}

// Everything a tree listing hands out, up to its last line.
std::string drain(rdir_session_t *s)
{
    std::string all;
    std::vector<char> buf(65536);
    for (int i = 0; i < 100000; i++) {
        const int n = librdir_read_item_list2(s, buf.data(), (u32)buf.size());
        EXPECT_GT(n, 0) << "output stopped after: "
                        << all.substr(all.size() > 200 ? all.size() - 200 : 0);
        if (n <= 0)
            break;
        all.append(buf.data(), (size_t)n);
        if (all.size() >= 2 && all.compare(all.size() - 2, 2, "\r\r") == 0)
            break;
    }
    return all;
}

// The walk's own lines (enter, error, leave, end) and the names of entries.
std::vector<std::string> events(const std::string &all)
{
    std::vector<std::string> out;
    size_t p = 0;
    while (p < all.size()) {
        size_t e = all.find_first_of("\r\n", p);
        if (e == std::string::npos)
            e = all.size();
        std::string l = all.substr(p, e - p);
        if (l.rfind("D ", 0) == 0 || l.rfind("F ", 0) == 0)
            l = l.substr(0, 2) + l.substr(2, l.find('\t') - 2);
        out.push_back(l);
        p = e + 1;
    }
    return out;
}

// The walk's events of a tree listing of root under the limits l.
std::vector<std::string> tree_events(const std::string &root, const rdir_limits_t &l)
{
    limits_guard g(l);
    local_rules rules;
    const rdir_access_t acc = rules.access();
    const rdir_param_t p = tree_param();
    verror_t err{};
    rdir_session_t *s = librdir_open(root.c_str(), &p, &acc, &err);
    EXPECT_NE(s, nullptr) << verror_msg(&err);
    if (s == nullptr)
        return {};
    std::vector<std::string> out = events(drain(s));
    librdir_close(s);
    return out;
}

TEST(RdirTree, EmptyRootGivesEnterLeaveEndAndTheLastLine)
{
    TempDir d("rdir");
    local_rules rules;
    const rdir_access_t acc = rules.access();
    const rdir_param_t p = tree_param();
    verror_t err{};
    rdir_session_t *s = librdir_open(d.path().c_str(), &p, &acc, &err);
    ASSERT_NE(s, nullptr) << verror_msg(&err);
    EXPECT_EQ(drain(s), "O /\nE 0\rX 0\r\r");
    librdir_close(s);
}

TEST(RdirTree, SortedBreadthFirstDeniedFoldersAndLinksNotEntered)
{
    TempDir d("rdir");
    TempDir outside("rdir_out");
    const std::string r = d.path();
    mkdir((r + "/b").c_str(), 0755);
    mkdir((r + "/a").c_str(), 0755);
    mkdir((r + "/a/in").c_str(), 0755);
    mkdir((r + "/secret").c_str(), 0755);
    mkfile(r + "/secret/key");
    mkfile(r + "/z");
    mkfile(r + "/y");
    mkfile(r + "/a/in/f");
    mkfile(outside.path() + "/loot");
    ASSERT_EQ(symlink(outside.path().c_str(), (r + "/out").c_str()), 0);
    ASSERT_EQ(mkfifo((r + "/fifo").c_str(), 0644), 0);
    local_rules rules;
    rules.deny.push_back(r + "/secret");
    rules.deny.push_back(outside.path());
    const rdir_access_t acc = rules.access();
    const rdir_param_t p = tree_param();
    verror_t err{};
    rdir_session_t *s = librdir_open(r.c_str(), &p, &acc, &err);
    ASSERT_NE(s, nullptr) << verror_msg(&err);
    const std::vector<std::string> want = {"O /",     "D a",  "D b",  "F fifo", "F y",  "F z",
                                           "E 0",     "O /a", "D in", "E 0",    "O /b", "E 0",
                                           "O /a/in", "F f",  "E 0",  "X 0",    ""};
    // The link to a denied folder is hidden; the denied folder too.
    EXPECT_EQ(events(drain(s)), want);
    librdir_close(s);
}

// Each folder's path outgrows the block the one before it was queued in.
TEST(RdirTree, AChainOfLongFolderNamesIsWalkedWhole)
{
    TempDir d("rdir");
    const std::string name(120, 'L');
    std::string at = d.path(), rel;
    std::vector<std::string> want = {"O /", "D " + name, "E 0"};
    for (int i = 0; i < 12; i++) {
        at += "/" + name;
        rel += "/" + name;
        ASSERT_EQ(mkdir(at.c_str(), 0755), 0) << at;
        want.push_back("O " + rel);
        if (i < 11)
            want.push_back("D " + name);
        else
            want.push_back("F leaf.txt");
        want.push_back("E 0");
    }
    mkfile(at + "/leaf.txt", "leaf");
    want.push_back("X 0");
    want.push_back("");
    EXPECT_EQ(tree_events(d.path(), rdir_limits_t{}), want);
}

TEST(RdirTree, FoldersBeyondTheLimitsAreReportedNotHeld)
{
    TempDir d("rdir");
    const std::string r = d.path();
    mkdir((r + "/a").c_str(), 0755);
    mkdir((r + "/a/b").c_str(), 0755);
    mkdir((r + "/wide").c_str(), 0755);
    for (int i = 0; i < 5; i++)
        mkfile(r + "/wide/f" + std::to_string(i));
    rdir_limits_t l{};
    l.max_depth = 1;
    l.max_dir_entries = 3;
    const std::vector<std::string> want = {"O /",
                                           "D a",
                                           "D wide",
                                           "E 0",
                                           "O /a",
                                           "D b",
                                           "E 0",
                                           "O /wide",
                                           "R " + std::to_string(VERR_TOO_MUCH_DATA),
                                           "O /a/b",
                                           "R " + std::to_string(VERR_OUT_OF_RANGE),
                                           "X 0",
                                           ""};
    EXPECT_EQ(tree_events(r, l), want);
}

// The memory a walk holds is bounded, not only the number of entries: a
// folder of long names is refused whole (far below its entry count), and the
// walk goes on.
TEST(RdirTree, FoldersBeyondTheMemoryBoundAreReportedNotHeld)
{
    TempDir d("rdir");
    const std::string r = d.path();
    mkdir((r + "/big").c_str(), 0755);
    for (int i = 0; i < 100; i++)
        mkfile(r + "/big/" + std::string(200, 'n') + std::to_string(i));
    for (int i = 0; i < 3; i++)
        mkdir((r + "/d" + std::to_string(i)).c_str(), 0755);
    rdir_limits_t l{};
    l.max_walk_bytes = 8192; // a few entries of 200-byte names, far fewer than 100
    const std::vector<std::string> want = {
        "O /",   "D big", "D d0",   "D d1",
        "D d2",  "E 0",   "O /big", "R " + std::to_string(VERR_TOO_MUCH_DATA),
        "O /d0", "E 0",   "O /d1",  "E 0",
        "O /d2", "E 0",   "X 0",    ""};
    EXPECT_EQ(tree_events(r, l), want);
}

TEST(RdirDir, OneFolderAtATimeInsideTheRootOnly)
{
    TempDir d("rdir");
    TempDir other("rdir_other");
    const std::string r = d.path();
    mkdir((r + "/sub").c_str(), 0755);
    mkfile(r + "/f1");
    mkfile(r + "/sub/g");
    local_rules rules;
    const rdir_access_t acc = rules.access();
    rdir_param_t p{};
    p.wait_ms = 300;
    p.hash_max = -1;
    verror_t err{};
    rdir_session_t *s = librdir_open(r.c_str(), &p, &acc, &err);
    ASSERT_NE(s, nullptr);
    char buf[8192];
    auto read = [&] {
        const int n = librdir_read_item_list1(s, buf, sizeof buf);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    };
    EXPECT_EQ(librdir_read_item_list2(s, buf, sizeof buf), VERR_INVALID_STATE)
        << "the tree reader refuses a per-directory session";
    // One folder's listing: its file lines and its folder lines, each part
    // ending with the status line.
    auto listing = [&](std::string &files, std::string &dirs) {
        files.clear();
        dirs.clear();
        for (int i = 0; i < 1000; i++) {
            const bool fe = files.size() >= 2 && files.compare(files.size() - 2, 2, "\r0") == 0;
            const bool de = dirs.size() >= 2 && dirs.compare(dirs.size() - 2, 2, "\r0") == 0;
            if (fe && de)
                return;
            const std::string c = read();
            ASSERT_FALSE(c.empty()) << "files=" << files << " dirs=" << dirs;
            ASSERT_TRUE(c[0] == 'F' || c[0] == 'D') << c;
            (c[0] == 'F' ? files : dirs) += c.substr(1);
        }
    };
    std::string files, dirs;
    listing(files, dirs);
    EXPECT_EQ(files.substr(0, 3), "f1\t");
    EXPECT_EQ(dirs.substr(0, 4), "sub\t");
    EXPECT_EQ(read(), "") << "nothing more within the wait";

    struct {
        std::string dir;
        int want;
    } asks[] = {
        {r + "/sub", 0},
        {other.path(), VERR_INVALID_PARAMETER},
        {r + "/../" + other.path().substr(other.path().rfind('/') + 1), VERR_INVALID_PARAMETER},
        {r + "x", VERR_INVALID_PARAMETER},
    };
    for (const auto &a : asks)
        EXPECT_EQ(librdir_enum_dir(s, a.dir.c_str(), &err), a.want) << a.dir;
    listing(files, dirs);
    EXPECT_EQ(files.substr(0, 2), "g\t");
    EXPECT_EQ(dirs, "\r0");
    librdir_close(s);
}

// A user's listings share one bound: an open whose queues' first blocks the
// share cannot take is refused naming the setting, another user is served,
// and a closed session gives its memory back.
TEST(RdirShares, OpensBeyondAUsersShareAreRefusedUntilASessionCloses)
{
    TempDir d("rdir");
    mkfile(d.path() + "/f");
    mkdir((d.path() + "/sub").c_str(), 0755);
    rdir_limits_t l{};
    l.queue_bytes = 65536; // blocks of 64 KiB: two held by a listed folder
    l.user_bytes = 200000; // room for one session's two blocks, not two sessions'
    limits_guard g(l);
    local_rules rules;
    rdir_access_t acc = rules.access();
    rdir_param_t p{};
    p.wait_ms = 2000;
    p.hash_max = -1;
    auto open_as = [&](const char *user, verror_t *err) {
        acc.user = user;
        return librdir_open(d.path().c_str(), &p, &acc, err);
    };
    verror_t err{};
    rdir_session_t *s = open_as("u1", &err);
    ASSERT_NE(s, nullptr) << verror_msg(&err);
    // The folder listed whole: both queues have had their block.
    std::string parts[2];
    char buf[4096];
    for (int i = 0; i < 100 && !(parts[0].size() >= 2 && parts[1].size() >= 2 &&
                                 parts[0].compare(parts[0].size() - 2, 2, "\r0") == 0 &&
                                 parts[1].compare(parts[1].size() - 2, 2, "\r0") == 0);
         i++) {
        const int n = librdir_read_item_list1(s, buf, sizeof buf);
        ASSERT_GT(n, 0);
        parts[buf[0] == 'F' ? 0 : 1].append(buf + 1, (size_t)n - 1);
    }
    EXPECT_EQ(open_as("u1", &err), nullptr);
    EXPECT_EQ(err.code, VERR_NO_MEMORY);
    EXPECT_STREQ(verror_msg(&err),
                 "the listings of user u1 hold their share of memory (rdir.user_bytes=200000)");
    rdir_session_t *other = open_as("u2", &err);
    EXPECT_NE(other, nullptr) << verror_msg(&err);
    librdir_close(other);
    librdir_close(s);
    s = open_as("u1", &err);
    EXPECT_NE(s, nullptr) << verror_msg(&err);
    librdir_close(s);
}

TEST(RdirLifecycle, ClosingWhileTheWorkerWaitsForTheClient)
{
    TempDir d("rdir");
    const std::string r = d.path();
    for (int i = 0; i < 20; i++) {
        const std::string sub = r + "/d" + std::to_string(i);
        mkdir(sub.c_str(), 0755);
        for (int j = 0; j < 100; j++)
            mkfile(sub + "/f" + std::to_string(j));
    }
    rdir_limits_t l{};
    l.queue_bytes = 2048; // the worker blocks almost at once
    limits_guard g(l);
    local_rules rules;
    const rdir_access_t acc = rules.access();
    char buf[1024];
    for (int round = 0; round < 40; round++) {
        rdir_param_t p = tree_param();
        if (round % 2)
            p.flags = 0;
        verror_t err{};
        rdir_session_t *s = librdir_open(r.c_str(), &p, &acc, &err);
        ASSERT_NE(s, nullptr);
        if (round % 3 == 0) {
            EXPECT_GT(librdir_read_item_list(s, buf, sizeof buf), 0);
        }
        librdir_close(s);
    }
}

// --- multi-file -----------------------------------------------------------

struct mfile_fixture : ::testing::Test {
    TempDir d{"mfile"};
    local_rules rules;
    mfile_session_t *s = nullptr;

    void open(bool admin = false, i32 wait = 2000, i32 buf = 65536)
    {
        mfile_options_t o{buf, wait, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x1A4, 0x1ED};
        const rdir_access_t acc = rules.access(admin);
        verror_t err{};
        s = libmfile_open(&o, &acc, &err);
        ASSERT_NE(s, nullptr) << verror_msg(&err);
    }
    void TearDown() override { libmfile_close(s); }

    // Results as they come, until want bytes have come or a read answers
    // nothing (a list's results may arrive over several reads).
    std::string results(size_t want = 1)
    {
        std::vector<char> b(1 << 20);
        std::string all;
        while (all.size() < want) {
            const int n = libmfile_get_list_ret(s, b.data(), (u32)b.size(), "t");
            if (n <= 0)
                break;
            all.append(b.data(), (size_t)n);
        }
        return all;
    }
};

std::string be32(u32 v)
{
    return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

TEST_F(mfile_fixture, ReadRecordsForMissingShortAndWholeFiles)
{
    mkfile(d.path() + "/short", "abc");
    mkfile(d.path() + "/long", std::string(100, 'x'));
    open();
    ASSERT_EQ(libmfile_call_cmd(s, MFILE_CMD_READ, d.path().c_str(), nullptr,
                                "none\t10\nshort\t10\nlong\t40"),
              0);
    const std::string want = be32(0x80000004) + be32((u32)VERR_FILE_NOT_FOUND) + be32(3) + "abc" +
                             be32(40) + std::string(40, 'x');
    EXPECT_EQ(results(want.size()), want);
}

TEST_F(mfile_fixture, CleanDirRemovesFilesOnlyAndSyncStopsAtAnUnknownLetter)
{
    mkfile(d.path() + "/f");
    mkdir((d.path() + "/sub").c_str(), 0755);
    open();
    ASSERT_EQ(libmfile_call_cmd(s, MFILE_CMD_CLEAN_DIR, d.path().c_str(), nullptr, ""), 0);
    EXPECT_EQ(results(5), "F\t0\t$");
    EXPECT_EQ(access((d.path() + "/sub").c_str(), F_OK), 0);
    ASSERT_EQ(libmfile_call_cmd(s, MFILE_CMD_SYNC, nullptr, nullptr, "C new\nX what\nC never"), 0);
    ASSERT_EQ(libmfile_call_cmd(s, MFILE_CMD_REMOVE, nullptr, nullptr, "new"), 0);
    // Two lists queued: a read stops at the first one's end.
    EXPECT_EQ(results(), "0\t");
    EXPECT_EQ(access((d.path() + "/never").c_str(), F_OK), -1);
    EXPECT_EQ(results(), "0\t");
}

TEST_F(mfile_fixture, AResultReadWithoutListsWaitsAndAnswersNothing)
{
    open(false, 50);
    EXPECT_EQ(results(), "");
}

TEST_F(mfile_fixture, TreeRemovalWithADeniedEntryChangesNothingAndNeverFollowsLinks)
{
    TempDir outside("mfile_out");
    const std::string r = d.path();
    mkdir((r + "/t").c_str(), 0755);
    mkdir((r + "/t/keep").c_str(), 0755);
    mkfile(r + "/t/keep/k");
    mkfile(r + "/t/x");
    mkfile(outside.path() + "/victim");
    ASSERT_EQ(symlink(outside.path().c_str(), (r + "/t/link").c_str()), 0);
    rules.deny.push_back(r + "/t/keep");
    open();
    ASSERT_EQ(libmfile_call_cmd(s, MFILE_CMD_SYNC, r.c_str(), nullptr, "D t"), 0);
    EXPECT_EQ(results(4), std::to_string(VERR_PERMISSION_DENIED) + "\t");
    EXPECT_EQ(access((r + "/t/keep/k").c_str(), F_OK), 0) << "a denied entry stays";
    EXPECT_EQ(access((r + "/t/x").c_str(), F_OK), 0) << "a refused tree changes nothing";
    struct stat st;
    EXPECT_EQ(lstat((r + "/t/link").c_str(), &st), 0);
    rules.deny.clear();
    ASSERT_EQ(libmfile_call_cmd(s, MFILE_CMD_SYNC, r.c_str(), nullptr, "D t"), 0);
    EXPECT_EQ(results(2), "0\t");
    EXPECT_EQ(lstat((r + "/t").c_str(), &st), -1) << "the link itself goes";
    EXPECT_EQ(access((outside.path() + "/victim").c_str(), F_OK), 0) << "never its target";
}

TEST_F(mfile_fixture, WritesDataWithSafeModesAndRefusesLinksOutOfTheRules)
{
    TempDir outside("mfile_out");
    rules.deny.push_back(outside.path());
    open();
    // "aGVsbG8=" is "hello"; mode 04755 (or 0755 with 04755 as the second
    // mode word it applies) is refused without the admin right, and nothing
    // of that item is written.
    const std::string list = "w/new.txt\taGVsbG8=\t2\t1ed\t80\t0\t5f5e1000\t5f5e1000\t0\t0\t\n"
                             "w/suid\taGVsbG8=\t2\t9ed\t0\t0\t0\t0\t0\t0\t\n"
                             "w/suid2\taGVsbG8=\t802\t1ed\t9ed\t0\t0\t0\t0\t0\t\n"
                             "ln\t\t102\t1ff\t80\t0\t0\t0\t0\t0\t" +
                             outside.path() + "\nok\t\t102\t1ff\t80\t0\t0\t0\t0\t0\tw/new.txt";
    ASSERT_EQ(libmfile_call_cmd(s, MFILE_CMD_WRITE, d.path().c_str(), nullptr, list.c_str()), 0);
    const std::string denied = "1\t" + std::to_string(VERR_PERMISSION_DENIED) + "\n";
    const std::string want = "0\t5\n" + denied + denied + denied + "0\t0\n";
    EXPECT_EQ(results(want.size()), want);
    struct stat st;
    ASSERT_EQ(stat((d.path() + "/w/new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_mtime, 0x5f5e1000);
    EXPECT_EQ(access((d.path() + "/w/suid").c_str(), F_OK), -1);
    EXPECT_EQ(access((d.path() + "/w/suid2").c_str(), F_OK), -1);
    EXPECT_EQ(access((d.path() + "/ln").c_str(), F_OK), -1);
}

TEST_F(mfile_fixture, AnEmptyFileNeverWritesThroughALinkInItsPlace)
{
    TempDir outside("mfile_out");
    mkfile(outside.path() + "/precious", "keep me");
    ASSERT_EQ(symlink((outside.path() + "/precious").c_str(), (d.path() + "/x").c_str()), 0);
    open();
    const std::string item = "x\t2\t1a4\t80\t0\t0\t0\t0\t0";
    ASSERT_EQ(libmfile_call_cmd(s, MFILE_CMD_MKDIRS, d.path().c_str(), nullptr, item.c_str()), 0);
    const std::string r = results(3);
    EXPECT_EQ(r, std::to_string(os_verr_get(ELOOP)) + "\t");
    EXPECT_EQ(kp_test::read_file(outside.path() + "/precious"), "keep me");
}

TEST_F(mfile_fixture, HardLinksNeedAReadableSource)
{
    TempDir outside("mfile_out");
    mkfile(outside.path() + "/secret", "s");
    mkfile(d.path() + "/mine", "m");
    rules.deny.push_back(outside.path());
    open();
    const std::string list = "copy\tmine\nstolen\t../" +
                             outside.path().substr(outside.path().rfind('/') + 1) + "/secret";
    ASSERT_EQ(libmfile_call_cmd(s, MFILE_CMD_HARDLINK, d.path().c_str(), nullptr, list.c_str()), 0);
    const std::string want = "0\t" + std::to_string(VERR_PERMISSION_DENIED) + "\t";
    EXPECT_EQ(results(want.size()), want);
    struct stat st;
    ASSERT_EQ(stat((d.path() + "/mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
}

TEST(MfileLifecycle, ClosingWithListsQueuedAndNobodyReading)
{
    TempDir d("mfile");
    for (int i = 0; i < 50; i++)
        mkfile(d.path() + "/f" + std::to_string(i), std::string(1000, 'a'));
    std::string list;
    for (int i = 0; i < 50; i++)
        list += "f" + std::to_string(i) + "\t1000\n";
    rdir_limits_t l{};
    l.queue_bytes = 4096;
    l.close_wait_ms = 1;
    limits_guard g(l);
    local_rules rules;
    const rdir_access_t acc = rules.access();
    for (int round = 0; round < 30; round++) {
        mfile_options_t o{4096, 1000, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x1A4, 0x1ED};
        verror_t err{};
        mfile_session_t *s = libmfile_open(&o, &acc, &err);
        ASSERT_NE(s, nullptr);
        for (int k = 0; k < 3; k++)
            ASSERT_EQ(libmfile_call_cmd(s, MFILE_CMD_READ, d.path().c_str(), nullptr, list.c_str()),
                      0);
        libmfile_close(s);
    }
}

TEST(MfileOpen, BufferSizeIsBounded)
{
    local_rules rules;
    const rdir_access_t acc = rules.access();
    for (i32 size : {-1, 0, 4, (i32)RDIR_MFILE_BUF_MAX_DEF + 1, 0x7fffffff}) {
        mfile_options_t o{size, 1000, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x1A4, 0x1ED};
        verror_t err{};
        EXPECT_EQ(libmfile_open(&o, &acc, &err), nullptr) << size;
        EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
    }
}

} // namespace
