// The file handle: opening, driver choice, the built-in rows, I/O wrappers
// and control codes, checked against real files and reference tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_drv.h"
#include "libpal/os/os_file_internal.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/os/os_stat.h"
#include "support/log_capture.h"
#include "support/source_line.h"
#include "support/test_util.h"

namespace
{

using kp_test::sh_out;

void put(const std::string &path, const std::string &data)
{
    ASSERT_TRUE(kp_test::write_file(path, data)) << path;
}

// ---------------------------------------------------------------------------
// A finder of the test's own, registered before any test runs: it serves
// names under /kpfile_t/ and, while g_claim_random is set, /dev/random.

std::atomic<bool> g_claim_random{false};
std::atomic<int> g_rec_code{-1};
std::atomic<u32> g_rec_value{0};

const char *strip(const char *name)
{
    const char *p = strchr(name + strlen("/kpfile_t/"), '/');
    return p ? p : "";
}

uintptr_t rec_init(const char *name, os_pflag_t flags)
{
    return g_os_file_local_drv.init(strip(name), flags);
}

int rec_ioctl(uintptr_t h, int code, void *buf, u32 len)
{
    g_rec_code = code;
    if (buf && len == 4)
        g_rec_value = *static_cast<u32 *>(buf);
    return g_os_file_local_drv.ioctl(h, code, buf, len);
}

os_file_ops_t make_rec_row()
{
    os_file_ops_t r = g_os_file_local_drv;
    r.name = "rec";
    r.init = rec_init;
    r.init2 = nullptr;
    r.init3 = nullptr;
    r.ioctl = rec_ioctl;
    return r;
}
const os_file_ops_t k_rec_row = make_rec_row();

os_file_ops_t make_noexit_row()
{
    os_file_ops_t r = k_rec_row;
    r.name = "noexit";
    r.exit = nullptr;
    return r;
}
const os_file_ops_t k_noexit_row = make_noexit_row();

os_file_ops_t make_vrandom_row()
{
    os_file_ops_t r = g_os_file_zero_drv;
    r.name = "vrandom";
    return r;
}
const os_file_ops_t k_vrandom_row = make_vrandom_row();

const os_file_ops_t *test_find(const char *name)
{
    if (strncmp(name, "/kpfile_t/rec/", 14) == 0)
        return &k_rec_row;
    if (strncmp(name, "/kpfile_t/noexit/", 17) == 0)
        return &k_noexit_row;
    if (g_claim_random && strcmp(name, "/dev/random") == 0)
        return &k_vrandom_row;
    return nullptr;
}

const os_file_drv_finder_t k_finder = {"os_file_test", test_find};
const int g_finder_added = os_file_drv_finder_add(&k_finder);

struct FileCloser {
    void operator()(os_file_t *f) const
    {
        if (f) {
            EXPECT_EQ(os_file_close(f), 1);
        }
    }
};
using FilePtr = std::unique_ptr<os_file_t, FileCloser>;

} // namespace

TEST(OsFile, ReadWritePositionalAndVectorMatchTheFile)
{
    kp_test::TempDir d("os_file");
    std::string p = d / "a.bin";
    FilePtr f(os_file_open(p.c_str(), OS_PF_RW | OS_PF_CREAT));
    ASSERT_TRUE(f) << strerror(errno);
    EXPECT_STREQ(f->ops->name, "file");
    EXPECT_EQ(os_file_get_fd(f.get()) + 1, (int)os_file_get_handle(f.get()));
    EXPECT_EQ(sh_out("stat -c %a '" + p + "'"), "644");

    EXPECT_EQ(os_file_write(f.get(), "hello ", 6), 6);
    char w1[] = "vector ", w2[] = "world";
    struct iovec wv[2] = {{w1, 7}, {w2, 5}};
    EXPECT_EQ(os_file_writv(f.get(), wv, 2), 12);
    EXPECT_EQ(os_file_offset(f.get()), 18u);
    EXPECT_EQ(os_file_pwrit(f.get(), "HELLO", 5, 0), 5);
    char a[3] = {'X', 'Y', 'Z'}, b[2] = {'1', '2'};
    struct iovec pv[2] = {{a, 3}, {b, 2}};
    EXPECT_EQ(os_file_pwritv(f.get(), pv, 2, 30), 5);
    // Positional forms leave the position alone.
    EXPECT_EQ(os_file_offset(f.get()), 18u);
    EXPECT_EQ(os_file_size(f.get()), 35u);
    EXPECT_EQ(sh_out("stat -c %s '" + p + "'"), "35");

    std::string want = std::string("HELLO vector world") + std::string(12, '\0') + "XYZ12";
    EXPECT_EQ(kp_test::read_file(p), want);

    char buf[64] = {};
    EXPECT_EQ(os_file_pread(f.get(), buf, 5, 13), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    char r1[6], r2[6];
    struct iovec rv[2] = {{r1, 6}, {r2, 6}};
    EXPECT_EQ(os_file_preadv(f.get(), rv, 2, 0), 12);
    EXPECT_EQ(std::string(r1, 6) + std::string(r2, 6), "HELLO vector");
    EXPECT_EQ(os_file_offset(f.get()), 18u);
    EXPECT_EQ(os_file_seek(f.get(), 6, SEEK_SET), 6u);
    EXPECT_EQ(os_file_readv(f.get(), rv, 1), 6);
    EXPECT_EQ(std::string(r1, 6), "vector");
    EXPECT_EQ(os_file_read(f.get(), buf, 1), 1);
    EXPECT_EQ(os_file_seek(f.get(), 0, SEEK_END), 35u);
    EXPECT_EQ(os_file_read(f.get(), buf, 10), 0);
    EXPECT_EQ(os_file_seek(f.get(), (u64)-100, SEEK_SET), OS_FILE_BAD_POS);

    EXPECT_EQ(os_file_ftruncate(f.get(), 5), 1);
    EXPECT_EQ(os_file_fsync(f.get()), 1);
    EXPECT_EQ(os_file_fsync2(f.get()), 0);
    EXPECT_EQ(sh_out("stat -c %s '" + p + "'"), "5");
    EXPECT_EQ(os_file_close(f.release()), 1);
}

TEST(OsFile, EveryOpenFormIsCloseOnExec)
{
    kp_test::TempDir d("os_file");
    std::string p = d / "c";
    put(p, "x");
    os_file_t *fs[] = {
        os_file_open(p.c_str(), OS_PF_RO),
        os_file_open2(p.c_str(), OS_OF_RDONLY, 0),
        os_file_wopen(p.c_str(), OS_W_GENERIC_READ, 0, nullptr, OS_W_OPEN_EXISTING, 0),
    };
    for (os_file_t *f : fs) {
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(fcntl(os_file_get_fd(f), F_GETFD) & FD_CLOEXEC) << f->ops->name;
        EXPECT_EQ(os_file_close(f), 1);
    }
}

TEST(OsFile, AccessAndCreationFlags)
{
    kp_test::TempDir d("os_file");
    std::string p = d / "flags";
    // Missing file without CREAT.
    errno = 0;
    EXPECT_EQ(os_file_open(p.c_str(), OS_PF_RW), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Exclusive creation.
    os_file_t *f = os_file_open(p.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_EXCL);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write(f, "abc", 3), 3);
    char c;
    EXPECT_EQ(os_file_read(f, &c, 1), -1); // write-only descriptor
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(os_file_open(p.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_EXCL), nullptr);
    EXPECT_EQ(errno, EEXIST);
    // RO wins over RW.
    f = os_file_open(p.c_str(), OS_PF_RO | OS_PF_RW);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write(f, "z", 1), -1);
    EXPECT_EQ(os_file_close(f), 1);
    // APPEND and TRUNC.
    f = os_file_open(p.c_str(), OS_PF_WO | OS_PF_APPEND);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write(f, "de", 2), 2);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(kp_test::read_file(p), "abcde");
    f = os_file_open(p.c_str(), OS_PF_RW | OS_PF_TRUNC);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_size(f), 0u);
    EXPECT_EQ(os_file_close(f), 1);

    // CreateFile words: create-new on an existing object fails with EEXIST.
    EXPECT_EQ(os_file_wopen(p.c_str(), OS_W_GENERIC_WRITE, 0, nullptr, OS_W_CREATE_NEW, 0),
              nullptr);
    EXPECT_EQ(errno, EEXIST);
    std::string q = d / "wnew";
    f = os_file_wopen(q.c_str(), OS_W_GENERIC_READ | OS_W_GENERIC_WRITE, 0, nullptr,
                      OS_W_CREATE_ALWAYS, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write(f, "w", 1), 1);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(kp_test::read_file(q), "w");

    // Portable open: the mode reaches open (umask applies).
    std::string m = d / "mode";
    mode_t old = umask(022);
    f = os_file_open2(m.c_str(), OS_OF_RDWR | OS_OF_CREAT | OS_OF_EXCL, 0640);
    umask(old);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(sh_out("stat -c %a '" + m + "'"), "640");
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(os_file_open2(m.c_str(), OS_OF_RDWR | OS_OF_CREAT | OS_OF_EXCL, 0640), nullptr);
    EXPECT_EQ(errno, EEXIST);
}

TEST(OsFile, DirectIoWithAlignedBuffers)
{
    kp_test::TempDir d("os_file");
    std::string p = d / "direct";
    put(p, std::string(8192, 'd'));
    os_file_t *f = os_file_open(p.c_str(), OS_PF_RW | OS_PF_DIRECT);
    if (!f && errno == EINVAL)
        GTEST_SKIP() << "O_DIRECT not supported on " << d.path();
    ASSERT_NE(f, nullptr) << strerror(errno);
    EXPECT_TRUE(fcntl(os_file_get_fd(f), F_GETFL) & O_DIRECT);
    void *buf = os_aligned_malloc(4096, 4096);
    EXPECT_EQ(os_file_pread(f, buf, 4096, 4096), 4096);
    EXPECT_EQ(static_cast<char *>(buf)[4095], 'd');
    memset(buf, 'e', 4096);
    EXPECT_EQ(os_file_pwrit(f, buf, 4096, 0), 4096);
    os_aligned_free(buf);
    EXPECT_EQ(os_file_get_sector_size(f), 512);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(kp_test::read_file(p), std::string(4096, 'e') + std::string(4096, 'd'));
}

TEST(OsFile, NameNormalisation)
{
    struct {
        const char *in;
        int no_fmt;
        const char *want;
    } cases[] = {
        {"/tmp//a/./b/../c", 0, "/tmp/a/./b/../c"}, // no dot resolving
        {"  '/tmp//q'  ", 0, "/tmp/q"},
        {"file:\\\\\\?\\C:\\dir\\f", 0, "C:/dir/f"},
        {"file:///tmp/z", 0, "/tmp/z"},
        {"/tmp//a/./b", 1, "/tmp//a/./b"},
        {"file:\\\\\\?\\/tmp/x", 1, "/tmp/x"},
        {"file://tmp/y", 1, "tmp/y"},
        {"file:\\\\C:\\dir\\f", 1, "C:/dir/f"},
        {"\\dev\\null", 1, "/dev/null"},
        {"plain", 0, "plain"},
    };
    char out[4096];
    for (const auto &c : cases)
        EXPECT_STREQ(os_file_fmt_name(c.in, c.no_fmt, out, sizeof(out)), c.want) << c.in;
    // Too long: nothing is left.
    std::string longname(5000, 'a');
    EXPECT_STREQ(os_file_fmt_name(longname.c_str(), 0, out, sizeof(out)), "");
}

TEST(OsFile, PrefixedNameOpensThePath)
{
    kp_test::TempDir d("os_file");
    std::string p = d / "pre";
    put(p, "prefixed");
    std::string name = "file:\\\\\\?\\" + p;
    os_file_t *f = os_file_open(name.c_str(), OS_PF_RO | OS_PF_NAME_NO_FMT);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(std::string(os_file_get_name(f)), p);
    char buf[16] = {};
    EXPECT_EQ(os_file_read(f, buf, sizeof(buf)), 8);
    EXPECT_EQ(os_file_close(f), 1);
}

TEST(OsFile, DriverChoice)
{
    struct {
        const char *name;
        const char *row;
    } cases[] = {
        {"/dev/null", "null"},   {"/dev/zero", "zero"},     {"/dev/random", "random"},
        {"/dev/stdin", "stdin"}, {"/dev/stdout", "stdout"}, {"/dev/stderr", "stderr"},
        {"/dev/file", "file"},   {"/dev/sda", "file"},      {"/dev/nullx", "file"},
        {"/tmp/null", "file"},   {"\\dev\\zero", "zero"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(os_file_find_drv(c.name)->name, c.row) << c.name;
}

TEST(OsFile, FinderIsAskedBeforeTheDevRows)
{
    ASSERT_EQ(g_finder_added, 0);
    g_claim_random = true;
    os_file_t *f = os_file_open("/dev/random", OS_PF_RO);
    g_claim_random = false;
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "vrandom");
    char buf[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(os_file_read(f, buf, 8), 8);
    EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_STREQ(os_file_find_drv("/dev/random")->name, "random");
}

TEST(OsFile, FinderSlotsHoldFour)
{
    static const os_file_drv_finder_t extra = {
        "extra", [](const char *) { return (const os_file_ops_t *)nullptr; }};
    int added = 0;
    while (added < 5 && os_file_drv_finder_add(&extra) == 0)
        added++;
    // This file's own finder (and any other test file's) hold slots already.
    EXPECT_GE(added, 1);
    EXPECT_LE(added, 3);
    EXPECT_EQ(os_file_drv_finder_add(&extra), -1);
    // The earlier finders still answer.
    EXPECT_STREQ(os_file_find_drv("/kpfile_t/rec/x")->name, "rec");
}

TEST(OsFile, NullRow)
{
    os_file_t *f = os_file_open("/dev/null", OS_PF_RW);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_get_handle(f), 1u);
    EXPECT_EQ(os_file_write(f, "abc", 3), 3);
    EXPECT_EQ(os_file_pwrit(f, "abc", 3, 100), 3);
    EXPECT_EQ(os_file_write(f, "", 0), 0);
    {
        LogCapture cap;
        EXPECT_EQ(os_file_write(f, nullptr, 3), -1);
        EXPECT_TRUE(cap.contains("chk_assert failed")) << cap.dump();
    }
    {
        // A read the row lacks is a request a client may make: not
        // supported, with no failed check in the log.
        LogCapture cap;
        char c;
        errno = 0;
        EXPECT_EQ(os_file_read(f, &c, 1), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        errno = 0;
        EXPECT_EQ(os_file_pread(f, &c, 1, 0), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        EXPECT_FALSE(cap.contains("chk_assert failed")) << cap.dump();
    }
    EXPECT_EQ(os_file_size(f), 0u);
    EXPECT_EQ(os_file_offset(f), 0u);
    EXPECT_EQ(os_file_seek(f, 100, SEEK_SET), 0u);
    EXPECT_EQ(os_file_fsync(f), 1);
    EXPECT_EQ(os_file_ftruncate(f, 10), 1);
    os_file_info_t info;
    memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(os_file_get_info(f, &info), 1);
    EXPECT_EQ(info.type, 3u);
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(info.offset, 0u);
    EXPECT_EQ(info.sector_bytes, 512u);
    EXPECT_STREQ(info.model, "");
    u32 cls = 9;
    EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_ERR_CLASS, &cls, 4), 1);
    EXPECT_EQ(cls, 0u);
    for (int code : {10, 11, 14}) {
        errno = 1234;
        EXPECT_EQ(os_file_ioctl(f, code, nullptr, 0), 0);
        EXPECT_EQ(errno, 1234) << code;
    }
    EXPECT_EQ(os_file_close(f), 1);
}

TEST(OsFile, ZeroAndRandomRows)
{
    for (const char *name : {"/dev/zero", "/dev/random"}) {
        os_file_t *f = os_file_open(name, OS_PF_RO);
        ASSERT_NE(f, nullptr) << name;
        std::vector<u8> buf(100000, 0x5A);
        EXPECT_EQ(os_file_read(f, buf.data(), (u32)buf.size()), 100000);
        EXPECT_EQ(os_file_pread(f, buf.data(), 10, 1u << 30), 10);
        EXPECT_EQ(os_file_read(f, buf.data(), 0), 0);
        size_t zeros = std::count(buf.begin(), buf.end(), 0);
        if (strcmp(name, "/dev/zero") == 0) {
            EXPECT_EQ(zeros, buf.size());
        } else {
            EXPECT_LT(zeros, buf.size() / 64);
        }
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(os_file_write(f, "x", 1), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        errno = 0;
        EXPECT_EQ(os_file_pwrit(f, "x", 1, 0), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        errno = 0;
        EXPECT_EQ(os_file_fsync(f), 0);
        EXPECT_EQ(errno, EOPNOTSUPP);
        errno = 0;
        EXPECT_EQ(os_file_ftruncate(f, 0), 0);
        EXPECT_EQ(errno, EOPNOTSUPP);
        EXPECT_FALSE(cap.contains("chk_assert failed")) << cap.dump();
        EXPECT_EQ(os_file_size(f), 0u);
        EXPECT_EQ(os_file_close(f), 1);
    }
}

TEST(OsFile, StdStreamRowsCloseNothing)
{
    os_file_t *f = os_file_open("/dev/stdin", OS_PF_RO);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_get_fd(f), 0);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    f = os_file_open("/dev/stderr", OS_PF_WO);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_get_fd(f), 2);
    os_file_info_t info;
    ASSERT_EQ(os_file_get_info(f, &info), 1);
    EXPECT_EQ(info.type, 3u);
    EXPECT_EQ(info.sector_bytes, 512u);
    errno = 77;
    EXPECT_EQ(os_file_ioctl(f, OS_FILE_SET_NAME, nullptr, 0), 0);
    EXPECT_EQ(errno, 77);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_NE(fcntl(2, F_GETFD), -1);
}

namespace
{
thread_local std::string t_captured;
int capture_writ(uintptr_t, const void *buf, u32 len)
{
    t_captured.append(static_cast<const char *>(buf), len);
    return (int)len;
}
} // namespace

TEST(OsFile, StdStreamRedirectionStaysOnItsThread)
{
    int pfd[2];
    ASSERT_EQ(pipe2(pfd, O_CLOEXEC), 0);
    os_file_t *mine = os_file_open("/dev/stdout", OS_PF_WO);
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(os_file_set_std_fd_proc(mine, 99, nullptr, capture_writ), 1);
    EXPECT_EQ(os_file_get_handle(mine), 99u);
    EXPECT_EQ(os_file_write(mine, "mine", 4), 4);
    EXPECT_EQ(t_captured, "mine");

    // Another thread's stdout handle (pointed at a pipe here) still writes
    // to its descriptor, not into this thread's capture.
    std::thread other([&] {
        os_file_t *f = os_file_open("/dev/stdout", OS_PF_WO);
        ASSERT_NE(f, nullptr);
        f->handle = (uintptr_t)pfd[1] + 1;
        EXPECT_EQ(os_file_write(f, "other", 5), 5);
        EXPECT_TRUE(t_captured.empty());
        EXPECT_EQ(os_file_close(f), 1);
    });
    other.join();
    char buf[16] = {};
    EXPECT_EQ(read(pfd[0], buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "other");
    EXPECT_EQ(t_captured, "mine");

    EXPECT_EQ(os_file_clear_std_fd_proc(mine), 1);
    mine->handle = (uintptr_t)pfd[1] + 1;
    EXPECT_EQ(os_file_write(mine, "back", 4), 4);
    EXPECT_EQ(read(pfd[0], buf, sizeof(buf)), 4);
    EXPECT_EQ(t_captured, "mine");

    // Restoring by handing back the row's own write slot also ends the
    // replacement.
    ASSERT_EQ(os_file_set_std_fd_proc(mine, 99, nullptr, capture_writ), 1);
    os_file_writ_fn row_writ = mine->ops->writ;
    ASSERT_EQ(os_file_set_std_fd_proc(mine, (uintptr_t)pfd[1] + 1, nullptr, row_writ), 1);
    EXPECT_EQ(os_file_write(mine, "again", 5), 5);
    EXPECT_EQ(read(pfd[0], buf, sizeof(buf)), 5);
    EXPECT_EQ(t_captured, "mine");
    EXPECT_EQ(os_file_close(mine), 1);
    close(pfd[0]);
    close(pfd[1]);

    LogCapture cap;
    os_file_t *n = os_file_open("/dev/null", OS_PF_WO);
    EXPECT_EQ(os_file_set_std_fd_proc(n, 5, nullptr, capture_writ), 0);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "error: only support stdin|stdout|stderr"));
    EXPECT_EQ(os_file_close(n), 1);
}

TEST(OsFile, LocalInfo)
{
    kp_test::TempDir d("os_file");
    os_file_t *f = os_file_open(d.path().c_str(), OS_PF_RO);
    ASSERT_NE(f, nullptr);
    os_file_info_t info;
    ASSERT_EQ(os_file_get_info(f, &info), 1);
    EXPECT_EQ(info.type, 1u);
    EXPECT_EQ(info.sector_bytes, 512u);
    EXPECT_EQ(os_file_close(f), 1);

    std::string e = d / "empty";
    put(e, "");
    f = os_file_open(e.c_str(), OS_PF_RO);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(os_file_get_info(f, &info), 1);
    EXPECT_EQ(info.type, 2u);
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(info.sector_bytes, 512u);
    EXPECT_EQ(os_file_get_info2(f, &info), 0);
    EXPECT_EQ(os_file_close(f), 1);

    std::string p = d / "data";
    put(p, std::string(10000, 'q'));
    f = os_file_open(p.c_str(), OS_PF_RO);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(os_file_seek(f, 1234, SEEK_SET), 1234u);
    ASSERT_EQ(os_file_get_info(f, &info), 1);
    EXPECT_EQ(info.type, 2u);
    EXPECT_EQ(info.size, 10000u);
    EXPECT_EQ(info.offset, 1234u);
    EXPECT_EQ(info.sector_bytes, 512u);
    EXPECT_LT(strlen(info.model), sizeof(info.model));
    EXPECT_EQ(os_file_offset(f), 1234u); // the probes moved nothing
    EXPECT_EQ(os_file_close(f), 1);
}

TEST(OsFile, InfoNeverReadsFromAFifo)
{
    kp_test::TempDir d("os_file");
    std::string p = d / "fifo";
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    os_file_t *f = os_file_open(p.c_str(), OS_PF_RW); // O_NONBLOCK: no wait for a peer
    ASSERT_NE(f, nullptr) << strerror(errno);
    int w = open(p.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    std::string data(5000, 'f');
    ASSERT_EQ(write(w, data.data(), data.size()), (ssize_t)data.size());
    os_file_info_t info;
    ASSERT_EQ(os_file_get_info(f, &info), 1);
    EXPECT_EQ(info.type, 2u);
    EXPECT_EQ(info.sector_bytes, 512u);
    EXPECT_EQ(info.size, 0u);
    std::vector<char> buf(8192);
    EXPECT_EQ(os_file_read(f, buf.data(), (u32)buf.size()), 5000);
    close(w);
    EXPECT_EQ(os_file_close(f), 1);
}

TEST(OsFile, SizeProbeRoundsToWholeBlocks)
{
    kp_test::TempDir d("os_file");
    struct {
        u64 size, want;
    } cases[] = {
        {0, 0},
        {100, 0},
        {4095, 0},
        {4096, 4096},
        {4097, 4096},
        {8191, 4096},
        {12288, 12288},
        {40960, 40960},
        {1 << 20, 1 << 20},
        {(1 << 20) + 5000, (1 << 20) + 4096},
        {3 * 4096 + 1, 3 * 4096},
    };
    std::string p = d / "probe";
    for (const auto &c : cases) {
        put(p, std::string(c.size, 'p'));
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        lseek(fd, 77, SEEK_SET);
        EXPECT_EQ(os_local_file_probe_size(fd), c.want) << c.size;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 77);
        close(fd);
    }
}

TEST(OsFile, ControlCodesOnLocalFiles)
{
    kp_test::TempDir d("os_file");
    std::string p = d / "ctl";
    put(p, "0123456789");
    os_file_t *f = os_file_open(p.c_str(), OS_PF_RW);
    ASSERT_NE(f, nullptr);

    os_stat_t st;
    ASSERT_EQ(os_file_fstat(f, &st), 1);
    EXPECT_EQ(std::to_string(st.size) + " " + std::to_string(st.ino) + " " +
                  std::to_string(st.nlink),
              sh_out("stat -c '%s %i %h' '" + p + "'"));

    for (int code : {10, 11, 14, 99}) {
        errno = 0;
        EXPECT_EQ(os_file_ioctl(f, code, nullptr, 0), 0) << code;
        EXPECT_EQ(errno, EPERM) << code;
    }
    EXPECT_EQ(os_file_set_name(f, "x", 0), 0);
    EXPECT_EQ(os_file_ioctl11(f, nullptr), 0);
    EXPECT_EQ(os_file_ioctl(nullptr, OS_FILE_GET_INFO, nullptr, 0), 0);

    {
        LogCapture cap;
        char buf[16];
        EXPECT_EQ(os_file_get_sparse_ranges(f, buf), 0);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "OS_FILE_GET_SPARSE_RANGES not imp!"));
    }
    EXPECT_EQ(os_file_sparse_check(f), 1);

    errno = EIO;
    u32 cls = 0;
    EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_ERR_CLASS, &cls, 4), 1);
    EXPECT_EQ(cls, 1u);

    EXPECT_EQ(os_file_fchmod(f, 0600), 1);
    EXPECT_EQ(sh_out("stat -c %a '" + p + "'"), "600");
    EXPECT_EQ(os_file_fchown(f, getuid(), getgid()), 1);
    EXPECT_EQ(sh_out("stat -c '%u %g' '" + p + "'"),
              std::to_string(getuid()) + " " + std::to_string(getgid()));
    EXPECT_EQ(os_file_close(f), 1);
}

TEST(OsFile, FutimeZeroSecondsLeavesATimeUnchanged)
{
    kp_test::TempDir d("os_file");
    std::string p = d / "times";
    put(p, "t");
    // Known starting point for both times.
    sh_out("touch -d '@1500000000.25' '" + p + "'");
    os_file_t *f = os_file_open(p.c_str(), OS_PF_RW);
    ASSERT_NE(f, nullptr);
    os_file_times_t t = {};
    t.atime.sec = 0;
    t.mtime.sec = 1600000000;
    t.mtime.nsec = 123456789;
    t.ctime.sec = 42; // not used
    ASSERT_EQ(os_file_futime(f, &t), 1);
    std::string py =
        "python3 -c \"import os; s=os.stat('" + p + "'); print(s.st_atime_ns, s.st_mtime_ns)\"";
    EXPECT_EQ(sh_out(py), "1500000000250000000 1600000000123456789");
    t.atime.sec = 1400000000;
    t.atime.nsec = 0;
    t.mtime.sec = 0;
    ASSERT_EQ(os_file_futime(f, &t), 1);
    EXPECT_EQ(sh_out(py), "1400000000000000000 1600000000123456789");

    // The futimes form (systems without futimens) keeps the same rule, at
    // microsecond precision.
    t.atime.sec = 0;
    t.mtime.sec = 1700000000;
    t.mtime.nsec = 5000;
    ASSERT_EQ(os_file_futimes_compat(os_file_get_fd(f), &t), 0);
    EXPECT_EQ(sh_out(py), "1400000000000000000 1700000000000005000");
    EXPECT_EQ(os_file_close(f), 1);
}

TEST(OsFile, PunchHoleKeepsSizeAndReadsZero)
{
    kp_test::TempDir d("os_file");
    std::string p = d / "punch";
    put(p, std::string(1 << 20, 'x'));
    os_file_t *f = os_file_open(p.c_str(), OS_PF_RW);
    ASSERT_NE(f, nullptr);
    if (!os_file_punch_hole(f, nullptr, 256 << 10, 512 << 10)) {
        int e = errno;
        EXPECT_EQ(os_file_close(f), 1);
        if (e == EOPNOTSUPP)
            GTEST_SKIP() << "no hole punching on " << d.path();
        FAIL() << strerror(e);
    }
    EXPECT_EQ(os_file_size(f), 1u << 20);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(sh_out("python3 -c \"import os; fd=os.open('" + p +
                     "', os.O_RDONLY); print(os.lseek(fd, 0, os.SEEK_HOLE), os.lseek(fd, 262144, "
                     "os.SEEK_DATA))\""),
              "262144 786432");
    std::string s = kp_test::read_file(p);
    EXPECT_EQ(s.substr(0, 262144), std::string(262144, 'x'));
    EXPECT_EQ(s.substr(262144, 524288), std::string(524288, '\0'));
    EXPECT_EQ(s.substr(786432), std::string(262144, 'x'));
}

TEST(OsFile, TimeoutsAreClamped)
{
    kp_test::TempDir d("os_file");
    std::string p = d / "to";
    put(p, "");
    std::string name = "/kpfile_t/rec" + p;
    os_file_t *f = os_file_open(name.c_str(), OS_PF_RW);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "rec");
    struct {
        int is_read;
        u32 ms, sent;
        const char *log;
    } cases[] = {
        {1, 500, 1000, "timeout=0s fix=1s error: too short\n"},
        {0, 700000, 600000, "timeout=700s fix=600s error: too long\n"},
        {1, 1000, 1000, nullptr},
        {0, 600000, 600000, nullptr},
    };
    for (const auto &c : cases) {
        LogCapture cap;
        int r = c.is_read ? os_file_set_read_timeout(f, c.ms) : os_file_set_write_timeout(f, c.ms);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(g_rec_code, c.is_read ? 8 : 9);
        EXPECT_EQ(g_rec_value, c.sent);
        if (c.log) {
            EXPECT_TRUE(cap.contains(LOG_WARN, "pal", c.log)) << cap.dump();
        } else {
            EXPECT_EQ(cap.size(), 0u) << cap.dump();
        }
    }
    EXPECT_EQ(os_file_close(f), 1);
}

TEST(OsFile, CloseFailuresAndDeleteOnClose)
{
    kp_test::TempDir d("os_file");
    std::string p = d / "del";
    put(p, "x");
    os_file_t *f = os_file_open(p.c_str(), OS_PF_RO);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_set_del_on_close(f, 1), 1);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_NE(access(p.c_str(), F_OK), 0);

    // A descriptor closed behind the handle's back: close fails, is logged,
    // and the handle is freed all the same (ASan checks the free).
    put(p, "x");
    f = os_file_open(p.c_str(), OS_PF_RO);
    ASSERT_NE(f, nullptr);
    close(os_file_get_fd(f));
    {
        LogCapture cap;
        EXPECT_EQ(os_file_close2(f), -1);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", ("close [" + p + "] error: ").c_str()))
            << cap.dump();
    }

    // A row without exit: failed check, the handle stays allocated.
    std::string name = "/kpfile_t/noexit" + p;
    f = os_file_open(name.c_str(), OS_PF_RO);
    ASSERT_NE(f, nullptr);
    int fd = os_file_get_fd(f);
    {
        LogCapture cap;
        EXPECT_EQ(os_file_close(f), 0);
        EXPECT_TRUE(cap.contains("expr[ctx->ops->exit]: chk_assert failed")) << cap.dump();
    }
    close(fd);
    os_free(f->name);
    os_free(f);
}

TEST(OsFile, OpenFailureFillsTheErrorRecord)
{
    kp_test::TempDir d("os_file");
    std::string p = d / "missing";
    verror_t err;
    verror_clear(&err);
    EXPECT_EQ(os_file_open2s(p.c_str(), OS_PF_RO, nullptr, &err), nullptr);
    EXPECT_THAT(kp_source_line(err.file, err.line), testing::HasSubstr("VERROR_SET"));
    EXPECT_STREQ(err.func, "os_file_open2s");
    EXPECT_EQ(err.code, os_verr_get(ENOENT));
    EXPECT_STREQ(verror_msg(&err), strerror(ENOENT));
    EXPECT_EQ(os_file_last_verr(), os_verr_get(ENOENT));
    verror_clear(&err);
    errno = EACCES;
    EXPECT_EQ(os_file_last_vperror(nullptr, &err), 0);
    EXPECT_THAT(kp_source_line(err.file, err.line), testing::HasSubstr("VERROR_SET"));
    EXPECT_STREQ(err.func, "os_file_last_vperror");
    EXPECT_EQ(err.code, os_verr_get(EACCES));
}

TEST(OsFile, NameLists)
{
    kp_test::TempDir d("os_file");
    std::string p = d / "zz";
    put(p, "list");
    std::string one = p + std::string("\0", 1);
    os_file_t *f = os_file_open(one.c_str(), OS_PF_RO | OS_PF_NAME_ZZ_END);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "file");
    EXPECT_EQ(os_file_close(f), 1);

    std::string s = p + std::string("\0S\0", 3);
    errno = 0;
    EXPECT_EQ(os_file_open(s.c_str(), OS_PF_RO | OS_PF_NAME_ZZ_END), nullptr);
    EXPECT_EQ(errno, verr_2_posix(VERR_NOT_SUPPORTED));
    std::string four = p + std::string("\0X\0a\0b\0", 7);
    errno = 0;
    EXPECT_EQ(os_file_open(four.c_str(), OS_PF_RO | OS_PF_NAME_ZZ_END), nullptr);
    EXPECT_EQ(errno, verr_2_posix(VERR_INVALID_PARAMETER));
    std::string none("\0", 1);
    EXPECT_EQ(os_file_open(none.c_str(), OS_PF_RO | OS_PF_NAME_ZZ_END), nullptr);
    EXPECT_EQ(errno, verr_2_posix(VERR_INVALID_PARAMETER));

    // Kind X goes to the attribute row (when the attribute layer is linked).
    const os_file_ops_t *xattr = &g_os_file_xattr_drv;
    if (!xattr)
        GTEST_SKIP() << "attribute row not linked";
    std::string set = sh_out("python3 -c \"import os; os.setxattr('" + p +
                             "', 'user.kp', b'attrval'); print('ok')\" 2>&1");
    if (set != "ok")
        GTEST_SKIP() << "no user xattrs here: " << set;
    std::string x = p + std::string("\0X\0user.kp\0", 11);
    f = os_file_open(x.c_str(), OS_PF_RO | OS_PF_NAME_ZZ_END);
    ASSERT_NE(f, nullptr) << strerror(errno);
    EXPECT_STREQ(f->ops->name, "xattr");
    char buf[32] = {};
    EXPECT_EQ(os_file_read(f, buf, sizeof(buf)), 7);
    EXPECT_STREQ(buf, "attrval");
    EXPECT_EQ(memcmp(os_file_get_name(f), x.c_str(), x.size() + 1), 0);
    // Deleting on close removes the attribute, never the file carrying it.
    os_file_set_del_on_close(f, 1);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(access(p.c_str(), F_OK), 0);
    EXPECT_EQ(sh_out("python3 -c \"import os; print(os.listxattr('" + p + "'))\""), "[]");
}

TEST(OsFile, BlockDeviceQueries)
{
    kp_test::TempDir d("os_file");
    std::string img = d / "img";
    put(img, "");
    ASSERT_EQ(truncate(img.c_str(), 8 << 20), 0);
    std::string dev = sh_out("losetup -f --show '" + img + "' 2>/dev/null");
    if (dev.rfind("/dev/loop", 0) != 0)
        GTEST_SKIP() << "no loop device available (losetup)";
    os_file_t *f = os_file_open(dev.c_str(), OS_PF_RO);
    if (!f) {
        sh_out("losetup -d " + dev);
        FAIL() << dev << ": " << strerror(errno);
    }
    EXPECT_EQ(os_file_size(f), 8u << 20);
    EXPECT_EQ(std::to_string(os_file_size(f)), sh_out("blockdev --getsize64 " + dev));
    os_file_info_t info;
    EXPECT_EQ(os_file_get_info(f, &info), 1);
    EXPECT_EQ(info.type, 5u);
    EXPECT_EQ(std::to_string(info.sector_bytes), sh_out("blockdev --getss " + dev));
    EXPECT_EQ(info.size, 8u << 20);
    EXPECT_EQ(os_file_close(f), 1);
    sh_out("losetup -d " + dev);
}

// The edge of the C-style functions that use std containers inside: out of
// memory comes back as the function's failure value and ENOMEM.
TEST(OsNothrow, AllocationFailureBecomesTheFailureValue)
{
    errno = 0;
    EXPECT_EQ(pl_nothrow(-1, []() -> int { throw std::bad_alloc(); }), -1);
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    EXPECT_EQ(pl_nothrow<const char *>(nullptr,
                                       []() -> const char * {
                                           std::string s;
                                           s.reserve(s.max_size() + 1); // length_error
                                           return "unreachable";
                                       }),
              nullptr);
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    EXPECT_EQ(pl_nothrow(-1, [] { return 7; }), 7);
    EXPECT_EQ(errno, 0);
}
