// The standalone capped text file: its mode, its cap, its time prefix and
// several writers at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "liblogsink/log_file.h"
#include "support/test_util.h"

namespace
{

namespace fs = std::filesystem;

std::vector<std::string> file_lines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

u32 file_mode(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
}

// Restores the process's file-creation mask.
struct Umask {
    mode_t old;
    explicit Umask(mode_t m) : old(umask(m)) {}
    ~Umask() { umask(old); }
};

TEST(LogCapped, NewFileIsOwnerOnlyAndAnExistingOneKeepsItsMode)
{
    kp_test::TempDir dir("capped");
    Umask um(022);
    const std::string fresh = dir.path() + "/audit.log";
    log_capped_file_t *f = log_capped_file_open(fresh.c_str(), nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(log_capped_file_printf(f, "user %s from %s\n", "alice", "10.0.0.1"), 0);
    EXPECT_EQ(log_capped_file_close(f), 0);
    EXPECT_EQ(file_mode(fresh), 0600u);

    const std::string old = dir.path() + "/kept.log";
    std::ofstream(old) << "older line\n";
    ASSERT_EQ(chmod(old.c_str(), 0640), 0);
    f = log_capped_file_open(old.c_str(), nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(log_capped_file_printf(f, "newer line\n"), 0);
    EXPECT_EQ(log_capped_file_close(f), 0);
    EXPECT_EQ(file_mode(old), 0640u);
    EXPECT_EQ(file_lines(old), (std::vector<std::string>{"older line", "newer line"}));
}

TEST(LogCapped, CapKeepsWholeTimedLinesAndTheNewestLast)
{
    kp_test::TempDir dir("capped");
    const std::string path = dir.path() + "/audit.log";
    const log_capped_param_t p = {1024, LOG_CAPPED_F_TIME};
    log_capped_file_t *f = log_capped_file_open(path.c_str(), &p);
    ASSERT_NE(f, nullptr);
    const std::regex timed(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d login \d+ y*)");
    int cuts = 0;
    uintmax_t last = 0;
    for (int i = 0; i < 120; i++) {
        ASSERT_EQ(log_capped_file_printf(f, "login %d %s\n", i, std::string(i % 23, 'y').c_str()),
                  0);
        const uintmax_t size = fs::file_size(path);
        ASSERT_LT(size, 1024u);
        if (size >= last) {
            last = size;
            continue;
        }
        last = size;
        cuts++;
        EXPECT_LE(size, 512u);
        const std::vector<std::string> lines = file_lines(path);
        ASSERT_FALSE(lines.empty());
        for (const std::string &l : lines)
            ASSERT_TRUE(std::regex_match(l, timed)) << l;
        EXPECT_NE(lines.back().find("login " + std::to_string(i) + " "), std::string::npos);
    }
    EXPECT_GE(cuts, 2);
    EXPECT_EQ(log_capped_file_close(f), 0);
}

// Appended to, after a cut too: a file cut to nothing from outside goes on
// at its start, with no hole of NUL bytes.
TEST(LogCapped, FileCutFromOutsideAfterACapGoesOnAtItsStart)
{
    kp_test::TempDir dir("capped");
    const std::string path = dir.path() + "/audit.log";
    const log_capped_param_t p = {1024, 0};
    log_capped_file_t *f = log_capped_file_open(path.c_str(), &p);
    ASSERT_NE(f, nullptr);
    const std::string line = std::string(99, 'a') + "\n";
    for (int i = 0; i < 15; i++) // past the cap: the file was cut and opened again
        ASSERT_EQ(log_capped_file_write(f, line.c_str(), u32(line.size())), 0);
    ASSERT_LT(fs::file_size(path), 1024u);
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    ASSERT_EQ(log_capped_file_printf(f, "after the cut\n"), 0);
    EXPECT_EQ(log_capped_file_close(f), 0);
    EXPECT_EQ(kp_test::read_file(path), "after the cut\n");
}

TEST(LogCapped, WithoutTheFlagNoTimeAndWithoutACapNoCut)
{
    kp_test::TempDir dir("capped");
    const std::string path = dir.path() + "/plain.log";
    log_capped_file_t *f = log_capped_file_open(path.c_str(), nullptr);
    ASSERT_NE(f, nullptr);
    const std::string text = "plain text\n";
    for (int i = 0; i < 500; i++)
        ASSERT_EQ(log_capped_file_write(f, text.c_str(), u32(text.size())), 0);
    EXPECT_EQ(log_capped_file_close(f), 0);
    EXPECT_EQ(fs::file_size(path), 500 * text.size());
    EXPECT_EQ(file_lines(path).front(), "plain text");
}

TEST(LogCapped, LongFormatIsCutAndNullHandlesFail)
{
    kp_test::TempDir dir("capped");
    const std::string path = dir.path() + "/long.log";
    log_capped_file_t *f = log_capped_file_open(path.c_str(), nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(log_capped_file_printf(f, "%s", std::string(5000, 'q').c_str()), 0);
    EXPECT_EQ(log_capped_file_close(f), 0);
    EXPECT_EQ(fs::file_size(path), 4095u);

    EXPECT_EQ(log_capped_file_write(nullptr, "x", 1), -1);
    EXPECT_EQ(log_capped_file_close(nullptr), -1);
    EXPECT_EQ(log_capped_file_open((dir.path() + "/no/such/dir/x.log").c_str(), nullptr), nullptr);
}

// Only the daemon's own file is taken, at the open and when a failed write
// opens it again: a file another account owns or others may write, or a
// link, is left as it is, and the reason names what is wrong.
TEST(LogCapped, AFileNotTheDaemonsOwnIsRefusedAtTheOpenAndAtAReopen)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another account";
    kp_test::TempDir dir("capped");
    const std::string path = dir.path() + "/audit.log";
    const std::string other = dir.path() + "/other";
    std::ofstream(other) << "other's\n";
    auto planted = [](const std::string &at, uid_t uid, mode_t mode) {
        std::ofstream(at) << "planted\n";
        ASSERT_EQ(chown(at.c_str(), uid, uid), 0);
        ASSERT_EQ(chmod(at.c_str(), mode), 0);
    };
    struct {
        std::function<void()> make;
        const char *why;
    } rows[] = {
        {[&] { planted(path, 65534, 0600); },
         "owned by nobody (uid 65534), who is neither root nor the daemon's user and may read "
         "and rewrite its records: remove it, and the daemon makes its own"},
        {[&] { planted(path, 0, 0666); },
         "mode 0666 lets other users rewrite its records: make it writable by its owner alone "
         "(chmod go-w)"},
        {[&] { ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0); },
         "a symbolic link, not a file: name the file it leads to"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        row.make();
        char why[512] = "x";
        EXPECT_EQ(log_capped_file_open2(path.c_str(), nullptr, why, sizeof(why)), nullptr);
        EXPECT_STREQ(why, row.why);
        EXPECT_EQ(kp_test::read_file(other), "other's\n");
        ASSERT_EQ(unlink(path.c_str()), 0);
    }

    log_capped_file_t *f = log_capped_file_open(path.c_str(), nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(log_capped_file_printf(f, "first\n"), 0);
    // Another account's file at the name, and a write that fails (a full
    // device in place of the file): the file is opened again, and refused.
    const std::string theirs = dir.path() + "/theirs";
    planted(theirs, 65534, 0600);
    ASSERT_EQ(rename(theirs.c_str(), path.c_str()), 0);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ASSERT_GE(dup2(full, fileno(f->fp)), 0);
    close(full);
    EXPECT_EQ(log_capped_file_printf(f, "second\n"), -1);
    EXPECT_EQ(kp_test::read_file(path), "planted\n");
    EXPECT_EQ(f->refused, 1u);
    // Once the name is free again, the daemon's own file is made there.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(log_capped_file_printf(f, "third\n"), 0);
    EXPECT_EQ(log_capped_file_close(f), 0);
    EXPECT_EQ(kp_test::read_file(path), "third\n");
    EXPECT_EQ(file_mode(path), 0600u);
}

TEST(LogCapped, ThreadsWritingAtOnceLeaveWholeLines)
{
    struct {
        u32 cap;
        bool all_kept;
    } cases[] = {{0, true}, {8192, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cap);
        kp_test::TempDir dir("capped");
        const std::string path = dir.path() + "/mt.log";
        const log_capped_param_t p = {c.cap, LOG_CAPPED_F_TIME};
        log_capped_file_t *f = log_capped_file_open(path.c_str(), &p);
        ASSERT_NE(f, nullptr);
        constexpr int k_threads = 4, k_lines = 250;
        std::vector<std::thread> ts;
        for (int t = 0; t < k_threads; t++)
            ts.emplace_back([f, t] {
                for (int i = 0; i < k_lines; i++)
                    log_capped_file_printf(f, "thread %d line %d %s\n", t, i,
                                           std::string(size_t(i % 40), 'w').c_str());
            });
        for (std::thread &t : ts)
            t.join();
        EXPECT_EQ(log_capped_file_close(f), 0);

        const std::regex whole(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d thread (\d) line (\d+) w*)");
        std::set<std::pair<int, int>> seen;
        for (const std::string &l : file_lines(path)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
            seen.insert({std::stoi(m[1]), std::stoi(m[2])});
        }
        if (c.all_kept) {
            EXPECT_EQ(seen.size(), size_t(k_threads * k_lines));
        }
    }
}

} // namespace
