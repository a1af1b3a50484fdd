// Standard error that does not take lines: a pipe nobody reads, a terminal
// held with Ctrl-S, a socket whose peer does not read. (A terminal whose
// other side is not read fills as the kernel moves bytes on, at no set
// time: the daemon's tests hold one.)
// No thread that logs waits; what is dropped is counted, and once the
// output takes lines again one line says how many were lost. A line that
// went in part is finished before any other.
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <pty.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log_test_util.h"
#include "support/wait.h"

namespace
{

// An output that takes nothing until released: err becomes descriptor 2,
// read is where the test reads what went.
struct blocked_t {
    int err = -1;
    int read = -1;
    std::function<void()> release = [] {};
    void close_all()
    {
        if (err >= 0)
            close(err);
        if (read >= 0)
            close(read);
    }
};

void set_nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes to fd (made non-blocking for it) until it takes no more.
void fill(int fd)
{
    const int was = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, was | O_NONBLOCK);
    char block[4096] = {};
    while (write(fd, block, sizeof(block)) > 0) {
    }
    while (write(fd, block, 1) > 0) {
    }
    fcntl(fd, F_SETFL, was);
}

// A terminal that passes bytes as they are (no CR added to a newline).
bool raw_pty(int *master, int *slave)
{
    if (openpty(master, slave, nullptr, nullptr, nullptr) != 0)
        return false;
    struct termios t;
    tcgetattr(*slave, &t);
    cfmakeraw(&t);
    tcsetattr(*slave, TCSANOW, &t);
    return true;
}

struct kind_t {
    const char *name;
    const char *said; // how the line that counts names the output
    bool (*make)(blocked_t *b);
};

const kind_t k_kinds[] = {
    {"a pipe nobody reads", "a pipe",
     [](blocked_t *b) {
         int p[2];
         if (pipe(p) != 0)
             return false;
         b->read = p[0];
         b->err = p[1];
         fill(b->err);
         return true;
     }},
    {"a terminal held with Ctrl-S", "a terminal",
     [](blocked_t *b) {
         if (!raw_pty(&b->read, &b->err))
             return false;
         const int slave = b->err;
         if (tcflow(slave, TCOOFF) != 0)
             return false;
         b->release = [slave] { tcflow(slave, TCOON); };
         return true;
     }},
    {"a socket whose peer does not read", "a socket",
     [](blocked_t *b) {
         int sv[2];
         if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
             return false;
         const int small = 4096;
         setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
         b->read = sv[0];
         b->err = sv[1];
         fill(b->err);
         return true;
     }},
};

// Everything fd has now, without waiting.
std::string drain(int fd)
{
    set_nonblock(fd);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        got.append(buf, size_t(n));
    return got;
}

// Reads fd until `want` has come (a failure when it does not).
std::string read_until(int fd, const std::string &want)
{
    std::string got;
    kp_test::wait_until(
        [&] {
            got += drain(fd);
            return got.find(want) != std::string::npos;
        },
        "[" + want + "] from the output");
    return got;
}

class LogStderrTest : public LogTest
{
  protected:
    void SetUp() override
    {
        LogTest::SetUp();
        ctx_->flags = 0;
        saved_ = dup(2);
    }
    void TearDown() override
    {
        restore();
        LogTest::TearDown();
    }
    void point_stderr_at(int fd)
    {
        dup2(fd, 2);
        log_stderr_reset();
    }
    void restore()
    {
        if (saved_ < 0)
            return;
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        log_stderr_reset();
    }
    int saved_ = -1;
};

TEST_F(LogStderrTest, AnOutputThatTakesNothingHoldsNoThreadAndTheLossIsSaidAfter)
{
    for (const kind_t &k : k_kinds) {
        SCOPED_TRACE(k.name);
        blocked_t b;
        ASSERT_TRUE(k.make(&b));
        point_stderr_at(b.err);
        const u64 before = log_stderr_lost();
        std::atomic<bool> done{false};
        std::thread t([&] {
            for (int i = 0; i < 3; i++)
                log_write(nullptr, LOG_ERR, "t", "f", 1, nullptr, "dropped %d", i);
            done = true;
        });
        // Nothing takes a byte meanwhile: a thread that waited would never end.
        const bool in_time = kp_test::wait_until([&] { return done.load(); }, "the logging thread");
        if (!in_time) {
            b.release();
            drain(b.read);
        }
        t.join();
        EXPECT_EQ(log_stderr_lost() - before, 3u);

        b.release();
        drain(b.read);
        log_write(nullptr, LOG_ERR, "t", "f", 1, nullptr, "taken");
        const std::string want = std::string("3 log lines lost: standard error (") + k.said +
                                 ") did not take them\ntaken\n";
        EXPECT_EQ(read_until(b.read, "taken\n"), want);
        restore();
        saved_ = dup(2);
        b.close_all();
    }
}

// Standard output, where a serving program prints where it listens, is
// written the same way: a line goes at once or is dropped and counted, and
// the next line there first says how many were lost.
TEST_F(LogStderrTest, StandardOutputTakesALineAtOnceOrCountsIt)
{
    fflush(stdout);
    const int saved_out = dup(1);
    ASSERT_GE(saved_out, 0);
    for (const kind_t &k : k_kinds) {
        SCOPED_TRACE(k.name);
        blocked_t b;
        ASSERT_TRUE(k.make(&b));
        dup2(b.err, 1);
        log_stderr_reset();
        const u64 before = log_stdout_lost();
        std::atomic<int> rc{-2};
        std::thread t([&] { rc = log_stdout_write("listening\n", 10); });
        // Nothing takes a byte meanwhile: a thread that waited would never end.
        if (!kp_test::wait_until([&] { return rc.load() != -2; }, "the writing thread")) {
            b.release();
            drain(b.read);
        }
        t.join();
        EXPECT_EQ(rc.load(), 0);
        EXPECT_EQ(log_stdout_lost() - before, 1u);

        b.release();
        drain(b.read);
        EXPECT_EQ(log_stdout_write("again\n", 6), 6);
        EXPECT_EQ(read_until(b.read, "again\n"), std::string("1 line lost: standard output (") +
                                                     k.said + ") did not take them\nagain\n");
        dup2(saved_out, 1);
        log_stderr_reset();
        b.close_all();
    }
    close(saved_out);
}

// The end of the log: what standard error still held is counted for the
// other outputs, once (standard error does not say it again); a reader
// that comes within the wait gets the count there instead; and once the
// end gave up on a line that went in part, no flush waits for its rest.
TEST_F(LogStderrTest, TheEndCountsWhatStandardErrorStillHeld)
{
    enum what_t { nobody_reads, a_reader_comes, a_line_went_in_part };
    for (const what_t what : {nobody_reads, a_reader_comes, a_line_went_in_part}) {
        SCOPED_TRACE(what);
        blocked_t b;
        ASSERT_TRUE(k_kinds[0].make(&b));
        if (what == a_line_went_in_part) {
            char page[4096];
            ASSERT_EQ(read(b.read, page, sizeof(page)), ssize_t(sizeof(page)));
        }
        point_stderr_at(b.err);
        if (what == a_line_went_in_part) {
            log_write(nullptr, LOG_ERR, "t", "f", 1, nullptr, "%s", std::string(6000, 'x').c_str());
        } else {
            log_write(nullptr, LOG_ERR, "t", "f", 1, nullptr, "dropped");
            log_write(nullptr, LOG_ERR, "t", "f", 1, nullptr, "dropped too");
        }
        std::string got;
        std::thread reader;
        if (what == a_reader_comes)
            reader = std::thread([&] { got = read_until(b.read, "did not take them\n"); });
        char text[256] = "x";
        const u64 lost = log_stderr_end(what == a_reader_comes ? 30000 : 200, text, sizeof(text));
        if (what == a_reader_comes) {
            reader.join();
            got.erase(0, got.find_first_not_of('\0'));
            EXPECT_EQ(got, "2 log lines lost: standard error (a pipe) did not take them\n");
        }
        EXPECT_EQ(lost, what == nobody_reads ? 2u : 0u);
        EXPECT_STREQ(text, what == nobody_reads
                               ? "2 log lines lost: standard error (a pipe) did not take them"
                               : "");
        if (what == a_line_went_in_part) {
            // A flush that waited would wait for a reader that never comes.
            std::atomic<int> rc{-2};
            std::thread t([&] { rc = log_stderr_flush(600000); });
            if (!kp_test::wait_until([&] { return rc.load() != -2; }, "the flush"))
                drain(b.read);
            t.join();
            EXPECT_EQ(rc.load(), -1);
        }
        if (what == nobody_reads) {
            drain(b.read);
            log_write(nullptr, LOG_ERR, "t", "f", 1, nullptr, "after");
            EXPECT_EQ(read_until(b.read, "after\n"), "after\n");
        }
        restore();
        saved_ = dup(2);
        b.close_all();
    }
}

// Descriptors of this process on the pipe (or other object) of fd.
int descriptors_on(int fd)
{
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char want[64] = {}, got[64];
    if (readlink(link.c_str(), want, sizeof(want) - 1) <= 0)
        return -1;
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const ssize_t len = readlink(e.path().c_str(), got, sizeof(got) - 1);
        n += len > 0 && std::string(got, size_t(len)) == want;
    }
    return n;
}

// A pipe with room for a part of a long line: the rest goes before anything
// else, so that no line lands inside it; a line that comes while the rest
// waits is dropped and counted. The same when no description of the
// logger's own can be had and the pipe is written when poll says it takes
// bytes (another user's pipe, no /proc): no thread waits for the rest.
TEST_F(LogStderrTest, ALineThatWentInPartIsFinishedFirst)
{
    for (const bool polled : {false, true}) {
        SCOPED_TRACE(polled ? "written when poll says so" : "through a description of its own");
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        fill(p[1]);
        // One page free: a long line goes in part.
        char page[4096];
        ASSERT_EQ(read(p[0], page, sizeof(page)), ssize_t(sizeof(page)));
        // Another user's pipe: no write end can be opened again through
        // /proc, neither by its owner (its mode is 0) nor by a thread whose
        // file system uid is another (root's right to pass by is gone).
        if (polled) {
            ASSERT_EQ(fchmod(p[1], 0), 0);
        }
        point_stderr_at(p[1]);
        const std::string long_line(6000, 'x');
        std::atomic<bool> done{false};
        std::thread t([&] {
            if (polled && geteuid() == 0)
                (void)setfsuid(65534);
            log_write(nullptr, LOG_ERR, "t", "f", 1, nullptr, "%s", long_line.c_str());
            log_write(nullptr, LOG_ERR, "t", "f", 1, nullptr, "while the rest waits");
            done = true;
        });
        // Nothing is read meanwhile: a thread that waited would never end.
        (void)kp_test::wait_until([&] { return done.load(); }, "the logging thread");
        std::string got = drain(p[0]);
        t.join();
        // The read end, the write end, descriptor 2, and the logger's own.
        EXPECT_EQ(descriptors_on(p[1]), polled ? 3 : 4);
        log_write(nullptr, LOG_ERR, "t", "f", 1, nullptr, "after");
        got += read_until(p[0], "after\n");
        // The filling bytes were NULs.
        got.erase(0, got.find_first_not_of('\0'));
        EXPECT_EQ(got, long_line +
                           "\n1 log line lost: standard error (a pipe) did not take them\n" +
                           "after\n");
        restore();
        saved_ = dup(2);
        close(p[0]);
        close(p[1]);
    }
}

// A description of the caller's own: for a pipe and a terminal the same
// object, non-blocking, while the shared one stays as it was; none for a
// terminal's master side (opened again it would be a new terminal), a file
// (whose offset would be its own) or a socket.
TEST(LogFdReopen, APipeOrATerminalGetsADescriptionOfItsOwnAndNothingElseDoes)
{
    int p[2], sv[2], master, slave;
    ASSERT_EQ(pipe(p), 0);
    ASSERT_TRUE(raw_pty(&master, &slave));
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    const struct {
        const char *what;
        int fd;
        bool own;
    } cases[] = {
        {"a pipe", p[1], true},
        {"a terminal", slave, true},
        {"a terminal's master side", master, false},
        {"a file", fileno(file), false},
        {"a socket", sv[0], false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        errno = EINTR;
        const int mine = log_fd_reopen_nonblock(c.fd);
        EXPECT_EQ(errno, EINTR);
        if (!c.own) {
            EXPECT_EQ(mine, -1);
            continue;
        }
        ASSERT_GE(mine, 0);
        struct stat a, b;
        ASSERT_EQ(fstat(c.fd, &a), 0);
        ASSERT_EQ(fstat(mine, &b), 0);
        EXPECT_TRUE(a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev);
        EXPECT_NE(fcntl(mine, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(mine, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(fcntl(c.fd, F_GETFL) & O_NONBLOCK, 0);
        close(mine);
    }
    for (int fd : {p[0], p[1], sv[0], sv[1], master, slave})
        close(fd);
    fclose(file);
}

// A page whose first read waits until the test lets it be read: a write of
// its bytes stays inside the kernel meanwhile, as one to a disk that hangs.
class held_page_t
{
  public:
    held_page_t()
    {
        size_ = size_t(sysconf(_SC_PAGESIZE));
        uffd_ = int(syscall(SYS_userfaultfd, O_CLOEXEC));
        struct uffdio_api api = {};
        api.api = UFFD_API;
        if (uffd_ < 0 || ioctl(uffd_, UFFDIO_API, &api) != 0)
            return;
        void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return;
        page_ = static_cast<char *>(m);
        struct uffdio_register reg = {};
        reg.range = {reinterpret_cast<u64>(page_), size_};
        reg.mode = UFFDIO_REGISTER_MODE_MISSING;
        ok_ = ioctl(uffd_, UFFDIO_REGISTER, &reg) == 0;
    }
    ~held_page_t()
    {
        release();
        if (page_)
            munmap(page_, size_);
        if (uffd_ >= 0)
            close(uffd_);
    }
    bool ok() const { return ok_; }
    const char *page() const { return page_; }
    // Waits until a thread is held on the page.
    bool wait_held()
    {
        struct pollfd p = {uffd_, POLLIN, 0};
        struct uffd_msg m;
        return poll(&p, 1, int(kp_test::kWaitLimit.count())) == 1 &&
               read(uffd_, &m, sizeof(m)) == ssize_t(sizeof(m)) && m.event == UFFD_EVENT_PAGEFAULT;
    }
    // The page of zeros: the held thread goes on.
    void release()
    {
        if (!ok_)
            return;
        struct uffdio_zeropage z = {};
        z.range = {reinterpret_cast<u64>(page_), size_};
        (void)ioctl(uffd_, UFFDIO_ZEROPAGE, &z);
        ok_ = false;
    }

  private:
    size_t size_ = 0;
    int uffd_ = -1;
    char *page_ = nullptr;
    bool ok_ = false;
};

// A thread stuck inside the writer holds no thread that must not wait (a
// watchdog that ends the process): its text is dropped at once, counted.
TEST_F(LogStderrTest, AWriteThatMustNotWaitIsDroppedWhileAnotherIsInside)
{
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    point_stderr_at(fileno(file));
    held_page_t held;
    if (!held.ok())
        GTEST_SKIP() << "no userfaultfd for a write that stays in the kernel";
    std::thread stuck([&] { (void)log_stderr_write(held.page(), 100); });
    if (!held.wait_held()) {
        held.release();
        stuck.join();
        FAIL() << "the write was not held";
    }
    const u64 before = log_stderr_lost();
    std::atomic<int> rc{-2};
    std::thread t([&] { rc = log_stderr_try_write("ending\n", 7); });
    // A write that waited for the lock would wait until the page is let go.
    (void)kp_test::wait_until([&] { return rc.load() != -2; }, "the write");
    held.release();
    stuck.join();
    t.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(log_stderr_lost() - before, 1u);
    char got[256];
    EXPECT_EQ(pread(fileno(file), got, sizeof(got), 0), 100);
    restore();
    fclose(file);
}

// At the end of the process what is left goes, waiting a bounded time for
// a reader, and a terminal held for good bounds the wait.
TEST_F(LogStderrTest, TheFlushAtTheEndIsBounded)
{
    blocked_t b;
    ASSERT_TRUE(k_kinds[0].make(&b));
    point_stderr_at(b.err);
    log_write(nullptr, LOG_ERR, "t", "f", 1, nullptr, "dropped");
    // Nobody reads: it gives up.
    EXPECT_EQ(log_stderr_flush(200), -1);
    // A reader that comes within the time lets the count go.
    std::string got;
    std::thread reader([&] { got = read_until(b.read, "1 log line lost"); });
    EXPECT_EQ(log_stderr_flush(30000), 0);
    reader.join();
    restore();
    b.close_all();
}

} // namespace
