// Waits of the file handle on objects that may never answer: a FIFO read or
// write ends at the handle's time-out or when the thread's check says so,
// and a descriptor its caller made non-blocking stays so.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libpal/basic/pl_time.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_path_open.h"
#include "support/test_util.h"

namespace
{

// A FIFO with a handle on its reading end (opened as the server opens:
// blocking once open) and a writer descriptor of the test.
struct Fifo {
    kp_test::TempDir dir{"os_file_wait"};
    std::string path = dir / "fifo";
    os_file_t *rd = nullptr;
    int wr = -1;

    explicit Fifo(int read_flags = O_RDONLY)
    {
        if (mkfifo(path.c_str(), 0600) != 0)
            return;
        const int fd = os_open_nofollow(path.c_str(), read_flags, 0);
        if (fd < 0)
            return;
        rd = os_file_from_fd(fd, path.c_str(), 0);
        wr = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~Fifo()
    {
        if (rd != nullptr)
            (void)os_file_close(rd);
        if (wr >= 0)
            close(wr);
    }
};

// A thread check that ends the wait at its n-th call.
struct Countdown {
    int calls = 0;
    int end_at = 0;
    static int check(void *arg)
    {
        auto *c = static_cast<Countdown *>(arg);
        return ++c->calls >= c->end_at ? 1 : 0;
    }
};

struct CheckScope {
    CheckScope(os_file_wait_check_fn fn, void *arg) { os_file_set_wait_check(fn, arg); }
    ~CheckScope() { os_file_set_wait_check(nullptr, nullptr); }
};

TEST(OsFileWait, AFifoReadWithNothingToReadEndsAtTheReadTimeout)
{
    Fifo f;
    ASSERT_NE(f.rd, nullptr) << strerror(errno);
    ASSERT_GE(f.wr, 0) << strerror(errno);
    ASSERT_EQ(os_file_set_read_timeout(f.rd, 1000), 1);
    char buf[8];
    const u64 start = os_clock_ms();
    errno = 0;
    EXPECT_EQ(os_file_read(f.rd, buf, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(os_clock_ms() - start, 1000u);
    // Bytes that come are read as before, as many as there are.
    ASSERT_EQ(write(f.wr, "ab", 2), 2);
    EXPECT_EQ(os_file_read(f.rd, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    // The writer gone: the end of the FIFO, at once.
    close(f.wr);
    f.wr = -1;
    EXPECT_EQ(os_file_read(f.rd, buf, 1), 0);
}

TEST(OsFileWait, AFifoWriteTakesWhatFitsThenEndsAtTheWriteTimeout)
{
    Fifo f;
    ASSERT_NE(f.rd, nullptr) << strerror(errno);
    // The handle writes; the test's descriptor is the reader that never reads.
    const int rd = open(f.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    const int wfd = os_open_nofollow(f.path.c_str(), O_WRONLY, 0);
    ASSERT_GE(wfd, 0) << strerror(errno);
    os_file_t *w = os_file_from_fd(wfd, f.path.c_str(), 0);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(os_file_set_write_timeout(w, 1000), 1);
    const int room = fcntl(wfd, F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    std::vector<char> data((size_t)room * 2, 'w');
    EXPECT_EQ(os_file_write(w, data.data(), (u32)data.size()), room);
    const u64 start = os_clock_ms();
    errno = 0;
    EXPECT_EQ(os_file_write(w, data.data(), 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(os_clock_ms() - start, 1000u);
    // Once the reader takes the bytes, the rest goes in whole.
    std::vector<char> got((size_t)room);
    EXPECT_EQ(read(rd, got.data(), got.size()), room);
    EXPECT_EQ(os_file_write(w, data.data(), 10), 10);
    EXPECT_EQ(os_file_close(w), 1);
    close(rd);
}

TEST(OsFileWait, TheThreadCheckEndsAWaitLongBeforeItsTimeout)
{
    Fifo f;
    ASSERT_NE(f.rd, nullptr) << strerror(errno);
    ASSERT_EQ(os_file_set_read_timeout(f.rd, 600000), 1);
    Countdown c;
    c.end_at = 3;
    CheckScope scope(Countdown::check, &c);
    char buf[1];
    errno = 0;
    EXPECT_EQ(os_file_read(f.rd, buf, 1), -1);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(c.calls, 3);
}

TEST(OsFileWait, ADescriptorItsCallerMadeNonBlockingAnswersAtOnce)
{
    Fifo f(O_RDONLY | O_NONBLOCK);
    ASSERT_NE(f.rd, nullptr) << strerror(errno);
    ASSERT_EQ(os_file_set_read_timeout(f.rd, 600000), 1);
    Countdown c;
    c.end_at = 1;
    CheckScope scope(Countdown::check, &c);
    char buf[1];
    errno = 0;
    EXPECT_EQ(os_file_read(f.rd, buf, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(c.calls, 0);
}

TEST(OsFileWait, ARegularFileKeepsItsBlockingDescriptor)
{
    kp_test::TempDir d("os_file_wait");
    const std::string p = d / "plain";
    ASSERT_TRUE(kp_test::write_file(p, "0123456789"));
    const int fd = os_open_nofollow(p.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    os_file_t *f = os_file_from_fd(fd, p.c_str(), 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(os_file_set_read_timeout(f, 1000), 1);
    ASSERT_EQ(os_file_set_write_timeout(f, 1000), 1);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    char buf[16];
    EXPECT_EQ(os_file_read(f, buf, sizeof buf), 10);
    EXPECT_EQ(os_file_pwrit(f, "ab", 2, 10), 2);
    EXPECT_EQ(os_file_pread(f, buf, sizeof buf, 0), 12);
    EXPECT_EQ(os_file_close(f), 1);
}

} // namespace
