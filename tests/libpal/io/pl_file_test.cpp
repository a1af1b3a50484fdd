// Descriptor table and standard handles. The layer is process-wide and owns
// descriptors 0-2, so every case that changes it runs in a process of its
// own; that process's failed checks come back in its standard error.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/pl_file.h"
#include "libpal/vfile/kpfile.h"

#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

// ---------------------------------------------------------------------------
// Child runner.

std::string g_child_fail;

#define CK(cond)                                                                                   \
    do {                                                                                           \
        if (!(cond))                                                                               \
            g_child_fail += std::to_string(__LINE__) + ": " #cond "\n";                            \
    } while (0)

// Texts, with both values in the report.
#define CK_EQ(got, want)                                                                           \
    do {                                                                                           \
        const std::string g_ = (got), w_ = (want);                                                 \
        if (g_ != w_)                                                                              \
            g_child_fail +=                                                                        \
                std::to_string(__LINE__) + ": " #got " is \"" + g_ + "\", not \"" + w_ + "\"\n";   \
    } while (0)

void write_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// Child only: the system descriptor fd goes to a fresh file.
void redirect(int fd, const std::string &path)
{
    int t = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (t < 0 || dup2(t, fd) < 0)
        g_child_fail += "redirect " + path + "\n";
    if (t >= 0)
        close(t);
}

int open_new(const std::string &path)
{
    return pl_open(path.c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_TRUNC);
}

bool is_bad_handle_errno()
{
    return errno == EBADF && os_verr_get(errno) == VERR_INVALID_HANDLE;
}

// ---------------------------------------------------------------------------
// A replacement table that passes through to the file handle and notes
// every handle it closes.

std::vector<os_file_t *> g_closed;
int g_opens = 0;

os_file_t *count_open(const char *name, os_pflag_t flags)
{
    g_opens++;
    return os_file_open(name, flags);
}

int count_close(os_file_t *f)
{
    g_closed.push_back(f);
    return os_file_close2(f);
}

// No positional read: a table may leave slots empty.
const pl_file_ops_t k_counting = {
    count_open,   count_close,   nullptr, os_file_seek,
    os_file_read, os_file_write, nullptr, os_file_pwrit,
};

class PlFileTest : public ::testing::Test
{
  protected:
    kp_test::TempDir dir_{"pl_file"};
    std::string p(const std::string &name) const { return dir_ / name; }

    // Runs body in a fresh process: a death test of the "threadsafe" style
    // starts the test binary again (never a fork of it) and runs the test up
    // to here, so the body sees its own folder. The checks that failed come
    // back through the standard error the process started with.
    void in_child(const std::function<void()> &body)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                const int report = fcntl(2, F_DUPFD_CLOEXEC, 10);
                g_child_fail.clear();
                body();
                kp_test::remove_temp_dirs(); // their destructors never run here
                write_all(report, g_child_fail);
                _exit(g_child_fail.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
};

// ---------------------------------------------------------------------------

TEST_F(PlFileTest, StandardHandlesHoldDescriptorsZeroToTwo)
{
    in_child([] {
        CK(pl_file_init() == 0);
        os_file_t *std3[] = {g_pl_stdin, g_pl_stdout, g_pl_stderr};
        for (int n = 0; n < 3; n++) {
            CK(std3[n] != nullptr);
            CK(pl_fd2file(n) == std3[n]);
            CK(pl_file2fd(std3[n]) == n);
        }
        CK(pl_file2fd(nullptr) == -1);

        struct {
            int fd;
            os_file_t *f;
            int want;
        } cases[] = {
            {0, g_pl_stdin, 1},  {1, g_pl_stdout, 1}, {2, g_pl_stderr, 1}, {1, g_pl_stdin, 0},
            {3, g_pl_stdout, 0}, {-1, g_pl_stdin, 0}, {0, nullptr, 0},
        };
        for (const auto &c : cases)
            CK(pl_fd_is_std(c.fd, c.f) == c.want);

        // A second start changes nothing.
        CK(pl_file_init() == 0);
        CK(pl_fd2file(1) == std3[1]);
    });
}

TEST_F(PlFileTest, ExitClosesEveryHandleOnceAndInitStartsAgain)
{
    const std::string a = p("a");
    in_child([&] {
        CK(pl_file_init() == 0);
        os_file_t *in = g_pl_stdin, *out = g_pl_stdout, *err = g_pl_stderr;
        pl_file_set_ops(&k_counting);
        CK(pl_close(1) == 0); // standard output leaves the table but stays open
        const int fd = open_new(a);
        CK(fd == 1);
        os_file_t *file = pl_fd2file(fd);
        g_closed.clear();

        CK(pl_file_exit() == 0);
        std::vector<os_file_t *> want = {in, file, err, out};
        CK(g_closed == want);
        CK(g_pl_stdin == nullptr && g_pl_stdout == nullptr && g_pl_stderr == nullptr);
        CK(pl_fd2file(0) == nullptr);
        CK(pl_file_exit() == 0);
        CK(g_closed.size() == 4);

        pl_file_set_ops(nullptr);
        CK(pl_file_init() == 0);
        CK(g_pl_stdout != nullptr && pl_fd2file(1) == g_pl_stdout);
        CK(pl_write(1, "", 0) == 0);
    });
}

TEST_F(PlFileTest, ClosingStandardOutputFreesTheSlotForTheNextOpen)
{
    const std::string real = p("real_out"), a = p("a");
    in_child([&] {
        redirect(1, real);
        CK(pl_file_init() == 0);
        CK(kpfile_init() == 0);
        os_file_t *out = g_pl_stdout;

        CK(pl_close(1) == 0);
        errno = 0;
        CK(pl_fd2file(1) == nullptr && is_bad_handle_errno());
        // The handle itself still works.
        CK(g_pl_stdout == out && os_file_write(out, "std;", 4) == 4);

        CK(open_new(a) == 1);
        CK(pl_write(1, "fd;", 3) == 3);
        CK(kpputs("kp;", kp_stdout) >= 0 && kpflush(kp_stdout) == 0);
        CK_EQ(kp_test::read_file(a), "fd;kp;\n");

        // Closing the file gives kp_stdout standard output back.
        CK(pl_close(1) == 0);
        CK(kpputs("back", kp_stdout) >= 0 && kpflush(kp_stdout) == 0);
        CK_EQ(kp_test::read_file(real), "std;back\n");
        CK_EQ(kp_test::read_file(a), "fd;kp;\n");
    });
}

TEST_F(PlFileTest, UnknownDescriptorsFailWithInvalidHandle)
{
    const std::string a = p("a");
    in_child([&] {
        CK(pl_file_init() == 0);
        const int emptied = open_new(a);
        CK(emptied >= 3);
        CK(pl_close(emptied) == 0);
        CK(pl_close(emptied) == 0); // an empty slot inside the table

        const int fds[] = {emptied, emptied + 1000, -1, INT_MIN};
        char buf[8] = {};
        for (int fd : fds) {
            errno = 0;
            CK(pl_fd2file(fd) == nullptr && is_bad_handle_errno());
            errno = 0;
            CK(pl_read(fd, buf, sizeof(buf)) == -1 && is_bad_handle_errno());
            errno = 0;
            CK(pl_write(fd, "x", 1) == -1 && is_bad_handle_errno());
            errno = 0;
            CK(pl_pread(fd, buf, sizeof(buf), 0) == -1 && is_bad_handle_errno());
            errno = 0;
            CK(pl_pwrite(fd, "x", 1, 0) == -1 && is_bad_handle_errno());
            errno = 0;
            CK(pl_lseek(fd, 0, SEEK_SET) == OS_FILE_BAD_POS && is_bad_handle_errno());
            CK(pl_dup2(fd, 2) == -1);
            CK(pl_dup2(2, fd) == -1);
            CK(pl_fd2file(2) == g_pl_stderr);
        }
        CK(pl_close(emptied + 1000) == -1);
        CK(pl_close(-1) == -1);
    });
}

TEST_F(PlFileTest, TransfersGoThroughTheTable)
{
    const std::string a = p("a");
    in_child([&] {
        CK(pl_file_init() == 0);
        const int fd = open_new(a);
        CK(fd >= 3);
        CK(pl_write(fd, "hello world", 11) == 11);
        CK(pl_lseek(fd, 0, SEEK_SET) == 0);
        char buf[16] = {};
        CK(pl_read(fd, buf, 5) == 5 && memcmp(buf, "hello", 5) == 0);
        CK(pl_pread(fd, buf, 5, 6) == 5 && memcmp(buf, "world", 5) == 0);
        CK(pl_pwrite(fd, "W", 1, 6) == 1);
        CK(pl_lseek(fd, 0, SEEK_END) == 11);
        CK_EQ(kp_test::read_file(a), "hello World");

        // A table without a slot refuses the call instead of jumping to NULL.
        pl_file_set_ops(&k_counting);
        errno = 0;
        CK(pl_pread(fd, buf, 5, 0) == -1 && errno != 0);
        CK(pl_read(fd, buf, 5) == 0); // at the end
        pl_file_set_ops(nullptr);
        CK(pl_close(fd) == 0);
    });
}

TEST_F(PlFileTest, Dup2MovesTheHandleAndKeepsStandardOutput)
{
    const std::string real = p("real_out"), a = p("a"), b = p("b");
    in_child([&] {
        redirect(1, real);
        CK(pl_file_init() == 0);
        CK(kpfile_init() == 0);
        os_file_t *out = g_pl_stdout;
        pl_file_set_ops(&k_counting);
        const int fa = open_new(a), fb = open_new(b);
        CK(fa >= 3 && fb > fa);
        os_file_t *ha = pl_fd2file(fa), *hb = pl_fd2file(fb);
        g_closed.clear();

        CK(pl_dup2(fb, fb) == fb); // the same descriptor: nothing moves
        CK(pl_fd2file(fb) == hb && g_closed.empty());

        CK(pl_dup2(fb, 1) == 1);
        CK(pl_fd2file(1) == hb);
        CK(pl_fd2file(fb) == nullptr);
        CK(g_closed.empty());
        CK(g_pl_stdout == out && os_file_get_handle(out) == 2);
        CK(pl_write(1, "fd;", 3) == 3);
        CK(kpputs("kp;", kp_stdout) >= 0 && kpflush(kp_stdout) == 0);
        CK_EQ(kp_test::read_file(b), "fd;kp;\n");
        CK(pl_dup2(fb, fb) == -1); // now empty

        // Replacing a file that is not standard closes it.
        CK(pl_dup2(fa, 1) == 1);
        CK(g_closed == std::vector<os_file_t *>{hb});
        CK(pl_fd2file(1) == ha && pl_fd2file(fa) == nullptr);

        // The restore closes what kp_stdout sits on: the stream goes home.
        pl_file_set_ops(nullptr);
        CK((g_closed == std::vector<os_file_t *>{hb, ha}));
        CK(kpputs("home", kp_stdout) >= 0 && kpflush(kp_stdout) == 0);
        CK_EQ(kp_test::read_file(real), "home\n");
    });
}

TEST_F(PlFileTest, StandardHandleMovedElsewhereIsNeverClosed)
{
    const std::string real = p("real_out"), a = p("a");
    in_child([&] {
        redirect(1, real);
        CK(pl_file_init() == 0);
        CK(kpfile_init() == 0);
        os_file_t *out = g_pl_stdout;
        pl_file_set_ops(&k_counting);
        const int fa = open_new(a);
        os_file_t *ha = pl_fd2file(fa);
        g_closed.clear();

        CK(pl_dup2(1, fa) == fa);
        CK(pl_fd2file(fa) == out && pl_fd2file(1) == nullptr);
        CK(g_closed == std::vector<os_file_t *>{ha});
        CK(pl_close(fa) == 0);
        CK(g_closed.size() == 1);
        pl_file_set_ops(nullptr);
        CK(g_closed.size() == 1);

        CK(g_pl_stdout == out && os_file_get_handle(out) == 2);
        CK(kpputs("still", kp_stdout) >= 0 && kpflush(kp_stdout) == 0);
        CK_EQ(kp_test::read_file(real), "still\n");
    });
}

TEST_F(PlFileTest, RestoringTheDefaultClosesExactlyTheRecordedHandles)
{
    const std::string d = p("d"), a = p("a"), b = p("b"), c = p("c");
    in_child([&] {
        CK(pl_file_init() == 0);
        const int fd_d = open_new(d);
        os_file_t *hd = pl_fd2file(fd_d);

        CK(pl_file_set_ops(&k_counting) == &k_counting);
        g_opens = 0;
        g_closed.clear();
        const int fa = open_new(a), fb = open_new(b);
        os_file_t *ha = pl_fd2file(fa), *hb = pl_fd2file(fb);
        CK(pl_close(fb) == 0);
        const int fc = open_new(c);
        CK(fc == fb); // an empty slot is reused first
        os_file_t *hc = pl_fd2file(fc);
        CK(g_opens == 3);

        CK(pl_file_set_ops(nullptr) == nullptr);
        CK((g_closed == std::vector<os_file_t *>{hb, ha, hc}));
        CK(pl_fd2file(fa) == nullptr && pl_fd2file(fc) == nullptr);
        CK(pl_fd2file(fd_d) == hd && pl_write(fd_d, "d", 1) == 1);
        CK(pl_fd2file(0) == g_pl_stdin && pl_fd2file(2) == g_pl_stderr);

        // The default is current again.
        const int fe = open_new(p("e"));
        CK(fe == fa && g_opens == 3);
        CK(pl_close(fe) == 0 && g_closed.size() == 3);
        CK(pl_file_set_ops(nullptr) == nullptr && g_closed.size() == 3);
        CK_EQ(kp_test::read_file(d), "d");
    });
}

TEST_F(PlFileTest, RestoringTheDefaultKeepsStandardHandlesOpenedUnderTheReplacement)
{
    const std::string real = p("real_out"), a = p("a");
    in_child([&] {
        redirect(1, real);
        pl_file_set_ops(&k_counting);
        CK(pl_file_init() == 0);
        CK(kpfile_init() == 0);
        os_file_t *in = g_pl_stdin, *out = g_pl_stdout, *err = g_pl_stderr;
        const int fa = open_new(a);
        os_file_t *ha = pl_fd2file(fa);
        g_closed.clear();

        pl_file_set_ops(nullptr);
        CK(g_closed == std::vector<os_file_t *>{ha});
        CK(g_pl_stdin == in && g_pl_stdout == out && g_pl_stderr == err);
        CK(pl_fd2file(0) == in && pl_fd2file(1) == out && pl_fd2file(2) == err);
        CK(pl_fd2file(fa) == nullptr);
        CK(kpputs("after", kp_stdout) >= 0 && kpflush(kp_stdout) == 0);
        CK(pl_write(1, "fd", 2) == 2);
        CK_EQ(kp_test::read_file(real), "after\nfd");
    });
}

int g_diverted = 0;

int divert_write(uintptr_t, const void *, u32 len)
{
    g_diverted++;
    return int(len);
}

int divert_read(uintptr_t, void *, u32)
{
    g_diverted++;
    return 0;
}

TEST_F(PlFileTest, StdRestoreGivesBackHandleWordsAndFunctions)
{
    const std::string out = p("out"), err = p("err"), in = p("in");
    {
        std::ofstream(in) << "input";
    }
    in_child([&] {
        int fd_in = open(in.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_in >= 0) {
            dup2(fd_in, 0);
            close(fd_in);
        }
        redirect(1, out);
        redirect(2, err);
        CK(pl_file_init() == 0);
        CK(os_file_set_std_fd_proc(g_pl_stdin, 100, divert_read, nullptr) == 1);
        CK(os_file_set_std_fd_proc(g_pl_stdout, 101, nullptr, divert_write) == 1);
        CK(os_file_set_std_fd_proc(g_pl_stderr, 102, nullptr, divert_write) == 1);
        char buf[8] = {};
        CK(os_file_read(g_pl_stdin, buf, 5) == 0);
        CK(os_file_write(g_pl_stdout, "x", 1) == 1);
        CK(os_file_write(g_pl_stderr, "x", 1) == 1);
        CK(g_diverted == 3);

        pl_file_std_restore();
        CK(os_file_get_handle(g_pl_stdin) == 1);
        CK(os_file_get_handle(g_pl_stdout) == 2);
        CK(os_file_get_handle(g_pl_stderr) == 3);
        CK(os_file_read(g_pl_stdin, buf, 5) == 5 && memcmp(buf, "input", 5) == 0);
        CK(os_file_write(g_pl_stdout, "to out", 6) == 6);
        CK(os_file_write(g_pl_stderr, "to err", 6) == 6);
        CK(g_diverted == 3);
        CK_EQ(kp_test::read_file(out), "to out");
        CK_EQ(kp_test::read_file(err), "to err");
    });
}

// ---------------------------------------------------------------------------
// Process-neutral parts.

TEST(PlFileStubTest, StatAndLstatAreNotImplemented)
{
    int (*const fns[])(const char *, void *) = {pl_stat, pl_lstat};
    for (auto fn : fns) {
        LogCapture cap;
        char st[256];
        EXPECT_EQ(fn("/", st), -1);
        EXPECT_EQ(cap.count(LOG_ERR, "pal", "no imp!"), 1u) << cap.dump();
    }
}

TEST_F(PlFileTest, PathFunctionsReachTheFileSystem)
{
    const std::string d = p("d"), f = p("d/f"), g = p("d/g"), h = p("d/h"), s = p("d/s");
    ASSERT_EQ(pl_mkdir(d.c_str(), 0750), 0);
    EXPECT_EQ(kp_test::sh_out("stat -c %a '" + d + "'"), "750");
    std::ofstream(f) << "data";
    EXPECT_EQ(pl_access(f.c_str(), R_OK), 0);
    EXPECT_EQ(pl_rename(f.c_str(), g.c_str()), 0);
    EXPECT_NE(pl_access(f.c_str(), F_OK), 0);
    EXPECT_EQ(pl_link(g.c_str(), h.c_str()), 0);
    EXPECT_EQ(pl_symlink("g", s.c_str()), 0);
    EXPECT_EQ(kp_test::read_file(h), "data");
    EXPECT_EQ(kp_test::read_file(s), "data");
    EXPECT_EQ(pl_unlink(h.c_str()), 0);
    EXPECT_EQ(pl_remove(s.c_str()), 0);
    EXPECT_EQ(pl_remove(g.c_str()), 0);
    EXPECT_EQ(kp_test::sh_out("ls -A '" + d + "'"), "");
    EXPECT_EQ(pl_rmdir(d.c_str()), 0);
    EXPECT_NE(pl_access(d.c_str(), F_OK), 0);
}

os_file_t *no_stdout_open(const char *name, os_pflag_t flags)
{
    return strcmp(name, "/dev/stdout") == 0 ? nullptr : os_file_open(name, flags);
}

const pl_file_ops_t k_no_stdout = {
    no_stdout_open, os_file_close2, nullptr,       os_file_seek,
    os_file_read,   os_file_write,  os_file_pread, os_file_pwrit,
};

TEST(PlFileDeathTest, StartWithoutStandardOutputIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            pl_file_exit();
            pl_file_set_ops(&k_no_stdout);
            pl_file_init();
        },
        "g_pl_stdout!=NULL");
}

} // namespace
