// Byte-range locks of the file handle: open-file-description locks, so two
// handles of one process exclude each other, and so does another process.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "libpal/os/os_file.h"

#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

// A python3 child holding or probing locks with fcntl.lockf (classic
// process-owned record locks), driven line by line over pipes.
class PyLocker
{
  public:
    explicit PyLocker(const std::string &path)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC))
            return;
        const char *prog =
            "import fcntl, os, sys\n"
            "f = open(sys.argv[1], 'r+')\n"
            "for line in sys.stdin:\n"
            "    cmd, start, length = line.split()\n"
            "    op = {'ex': fcntl.LOCK_EX, 'exnb': fcntl.LOCK_EX | fcntl.LOCK_NB,\n"
            "          'shnb': fcntl.LOCK_SH | fcntl.LOCK_NB, 'un': fcntl.LOCK_UN}[cmd]\n"
            "    try:\n"
            "        fcntl.lockf(f, op, int(length), int(start))\n"
            "        print('ok', flush=True)\n"
            "    except OSError as e:\n"
            "        print('busy', flush=True)\n";
        kp_test::spawn_opts_t o;
        o.in_fd = in[0];
        o.out_fd = out[1];
        pid_ = kp_test::spawn({"python3", "-c", prog, path}, o);
        close(in[0]);
        close(out[1]);
        if (pid_ < 0) {
            close(in[1]);
            close(out[0]);
            return;
        }
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~PyLocker()
    {
        if (to_)
            fclose(to_);
        if (from_)
            fclose(from_);
        if (pid_ > 0)
            kp_test::reap(pid_);
    }
    bool ok() const { return to_ && from_; }
    std::string ask(const std::string &line)
    {
        fprintf(to_, "%s\n", line.c_str());
        fflush(to_);
        char buf[64] = {};
        if (!fgets(buf, sizeof(buf), from_))
            return "eof";
        std::string s = buf;
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }

  private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr;
    FILE *from_ = nullptr;
};

os_file_t *open_rw(const std::string &p)
{
    return os_file_open(p.c_str(), OS_PF_RW | OS_PF_CREAT);
}

const u32 EX = OS_FILE_LOCK_EX, SH = OS_FILE_LOCK_SH, UN = OS_FILE_LOCK_UN, NB = OS_FILE_LOCK_NB;

} // namespace

TEST(OsFileLock, TwoHandlesOfOneProcessExcludeEachOther)
{
    kp_test::TempDir d("os_lock");
    std::string p = d / "l";
    os_file_t *a = open_rw(p), *b = open_rw(p);
    ASSERT_TRUE(a && b);
    struct {
        u32 op_a, op_b;
        u64 off_b, len_b;
        int want_b;
    } cases[] = {
        {EX, EX | NB, 0, 100, 0},  // same range
        {EX, SH | NB, 50, 10, 0},  // inside it
        {EX, EX | NB, 100, 10, 1}, // just past it
        {SH, SH | NB, 0, 100, 1},  // readers share
        {SH, EX | NB, 99, 1, 0},   // a writer waits for readers
        {EX, 2 | NB, 0, 0, 0},     // length 0: to the end of the file
    };
    for (const auto &c : cases) {
        ASSERT_EQ(os_file_flock(a, c.op_a, 0, 100), 1);
        errno = 0;
        EXPECT_EQ(os_file_flock(b, c.op_b, c.off_b, c.len_b), c.want_b)
            << c.op_a << " " << c.op_b << " " << c.off_b;
        if (!c.want_b) {
            EXPECT_TRUE(errno == EAGAIN || errno == EACCES);
        }
        EXPECT_EQ(os_file_flock(b, UN, 0, 0), 1);
        EXPECT_EQ(os_file_flock(a, UN, 0, 0), 1);
    }
    // Released: b gets it.
    ASSERT_EQ(os_file_flock(a, EX, 0, 100), 1);
    ASSERT_EQ(os_file_flock(a, UN, 0, 100), 1);
    EXPECT_EQ(os_file_flock(b, EX | NB, 0, 100), 1);
    EXPECT_EQ(os_file_flock(b, UN, 0, 100), 1);

    // Closing another handle of the same file leaves a's lock in place.
    ASSERT_EQ(os_file_flock(a, EX, 0, 100), 1);
    os_file_t *c = open_rw(p);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(os_file_close(c), 1);
    EXPECT_EQ(os_file_flock(b, EX | NB, 0, 100), 0);
    EXPECT_EQ(os_file_close(a), 1);
    EXPECT_EQ(os_file_flock(b, EX | NB, 0, 100), 1); // closing a dropped it
    EXPECT_EQ(os_file_close(b), 1);
}

TEST(OsFileLock, WaitingLockGetsTheRangeWhenReleased)
{
    kp_test::TempDir d("os_lock");
    std::string p = d / "w";
    os_file_t *a = open_rw(p), *b = open_rw(p);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(os_file_flock(a, EX, 0, 10), 1);
    std::atomic<int> got{-1};
    std::thread t([&] { got = os_file_flock(b, EX, 0, 10); });
    // The waiter cannot hold the range while a does: a non-waiting probe from
    // a third handle still finds it held by someone.
    os_file_t *c = open_rw(p);
    EXPECT_EQ(os_file_flock(c, EX | NB, 0, 10), 0);
    ASSERT_EQ(os_file_flock(a, UN, 0, 10), 1);
    t.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(os_file_flock(c, EX | NB, 0, 10), 0); // now b holds it
    EXPECT_EQ(os_file_close(c), 1);
    EXPECT_EQ(os_file_close(b), 1);
    EXPECT_EQ(os_file_close(a), 1);
}

TEST(OsFileLock, AnotherProcessIsExcludedBothWays)
{
    kp_test::TempDir d("os_lock");
    std::string p = d / "p";
    os_file_t *a = open_rw(p);
    ASSERT_NE(a, nullptr);
    PyLocker py(p);
    ASSERT_TRUE(py.ok());

    ASSERT_EQ(os_file_flock(a, EX, 0, 100), 1);
    EXPECT_EQ(py.ask("exnb 0 100"), "busy");
    EXPECT_EQ(py.ask("shnb 50 10"), "busy");
    EXPECT_EQ(py.ask("exnb 100 10"), "ok");
    EXPECT_EQ(py.ask("un 100 10"), "ok");
    ASSERT_EQ(os_file_flock(a, UN, 0, 100), 1);
    EXPECT_EQ(py.ask("exnb 0 100"), "ok");

    // The other process holds the range: a non-waiting request fails at
    // once, a waiting one gets it after the release.
    EXPECT_EQ(os_file_flock(a, EX | NB, 0, 100), 0);
    EXPECT_EQ(os_file_flock(a, SH | NB, 10, 1), 0);
    std::atomic<int> got{-1};
    std::thread t([&] { got = os_file_flock(a, EX, 0, 100); });
    EXPECT_EQ(py.ask("un 0 100"), "ok");
    t.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(py.ask("exnb 0 100"), "busy");
    EXPECT_EQ(os_file_close(a), 1);
}
