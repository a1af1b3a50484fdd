// Sparse-write mode: zero pieces become holes, data lands, and the length
// kept at close follows every write form and truncate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libpal/os/os_file.h"
#include "libpal/os/os_file_drv.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

using kp_test::sh_out;

// Rows over the local driver that count calls, refuse hole punching, or cut
// writes short; reached as /kpfile_s/<kind>/<path>.
std::atomic<int> g_pwrits{0}, g_punches{0};
std::atomic<u32> g_short_cap{0};

const char *strip(const char *name)
{
    const char *p = strchr(name + strlen("/kpfile_s/"), '/');
    return p ? p : "";
}

uintptr_t wrap_init(const char *name, os_pflag_t flags)
{
    return g_os_file_local_drv.init(strip(name), flags);
}

int count_pwrit(uintptr_t h, const void *buf, u32 len, u64 off)
{
    g_pwrits++;
    return g_os_file_local_drv.pwrit(h, buf, len, off);
}

int count_ioctl(uintptr_t h, int code, void *buf, u32 len)
{
    if (code == OS_FILE_PUNCH_HOLE)
        g_punches++;
    return g_os_file_local_drv.ioctl(h, code, buf, len);
}

int nopunch_ioctl(uintptr_t h, int code, void *buf, u32 len)
{
    if (code == OS_FILE_PUNCH_HOLE) {
        g_punches++;
        errno = EOPNOTSUPP;
        return 0;
    }
    return g_os_file_local_drv.ioctl(h, code, buf, len);
}

int short_pwrit(uintptr_t h, const void *buf, u32 len, u64 off)
{
    g_pwrits++;
    return g_os_file_local_drv.pwrit(h, buf, std::min(len, g_short_cap.load()), off);
}

os_file_ops_t make_row(const char *name, decltype(os_file_ops_t::pwrit) pw,
                       decltype(os_file_ops_t::ioctl) io)
{
    os_file_ops_t r = g_os_file_local_drv;
    r.name = name;
    r.init = wrap_init;
    r.init2 = nullptr;
    r.init3 = nullptr;
    r.pwrit = pw;
    r.ioctl = io;
    return r;
}
int fail_truncate(uintptr_t, u64)
{
    errno = EIO;
    return 0;
}

int fail_sync(uintptr_t)
{
    errno = EIO;
    return 0;
}

os_file_ops_t make_failing_row(const char *name, decltype(os_file_ops_t::truncate) tr,
                               decltype(os_file_ops_t::sync) sy)
{
    os_file_ops_t r = make_row(name, count_pwrit, count_ioctl);
    r.truncate = tr;
    r.sync = sy;
    return r;
}

const os_file_ops_t k_count = make_row("count", count_pwrit, count_ioctl);
const os_file_ops_t k_notrunc =
    make_failing_row("notrunc", fail_truncate, g_os_file_local_drv.sync);
const os_file_ops_t k_nosync = make_failing_row("nosync", g_os_file_local_drv.truncate, fail_sync);
const os_file_ops_t k_nopunch = make_row("nopunch", count_pwrit, nopunch_ioctl);
const os_file_ops_t k_short = make_row("short", short_pwrit, count_ioctl);

const os_file_ops_t *sparse_find(const char *name)
{
    if (strncmp(name, "/kpfile_s/count/", 16) == 0)
        return &k_count;
    if (strncmp(name, "/kpfile_s/nopunch/", 18) == 0)
        return &k_nopunch;
    if (strncmp(name, "/kpfile_s/short/", 16) == 0)
        return &k_short;
    if (strncmp(name, "/kpfile_s/notrunc/", 18) == 0)
        return &k_notrunc;
    if (strncmp(name, "/kpfile_s/nosync/", 17) == 0)
        return &k_nosync;
    return nullptr;
}

const os_file_drv_finder_t k_finder = {"os_file_sparse_test", sparse_find};
const int g_finder_added = os_file_drv_finder_add(&k_finder);

std::string holes(const std::string &p)
{
    // Data and hole extents as python reports them: "D:start-end H:start-end ...".
    return sh_out("python3 - '" + p +
                  "' <<'EOF'\n"
                  "import os, sys\n"
                  "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                  "end = os.fstat(fd).st_size\n"
                  "pos, out = 0, []\n"
                  "while pos < end:\n"
                  "    try: d = os.lseek(fd, pos, os.SEEK_DATA)\n"
                  "    except OSError: d = end\n"
                  "    if d > pos: out.append('H:%d-%d' % (pos, d))\n"
                  "    if d >= end: break\n"
                  "    h = os.lseek(fd, d, os.SEEK_HOLE)\n"
                  "    out.append('D:%d-%d' % (d, h))\n"
                  "    pos = h\n"
                  "print(' '.join(out))\n"
                  "EOF");
}

bool punching_works(const std::string &dir)
{
    std::string p = dir + "/punch_probe";
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<char> buf(65536, 'x');
    bool ok = write(fd, buf.data(), buf.size()) == (ssize_t)buf.size() &&
              fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 65536) == 0;
    close(fd);
    unlink(p.c_str());
    return ok;
}

} // namespace

TEST(OsFileSparse, ZeroMiddleBecomesOneHole)
{
    ASSERT_EQ(g_finder_added, 0);
    kp_test::TempDir d("os_sparse");
    if (!punching_works(d.path()))
        GTEST_SKIP() << "no hole punching on " << d.path();
    std::string p = d / "s";
    std::string name = "/kpfile_s/count" + p;
    os_file_t *f = os_file_open(name.c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_SPARSE_W);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->sparse_mode, 1);
    EXPECT_EQ(f->sparse_end, 0u);
    std::string buf = std::string(65536, 'a') + std::string(131072, '\0') + std::string(65536, 'b');
    g_pwrits = 0;
    g_punches = 0;
    const u64 off = 1 << 20;
    EXPECT_EQ(os_file_pwrit(f, buf.data(), (u32)buf.size(), off), 262144);
    EXPECT_EQ(g_pwrits, 2);
    EXPECT_EQ(g_punches, 1);
    EXPECT_EQ(f->sparse_end, off + 262144);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(sh_out("stat -c %s '" + p + "'"), std::to_string(off + 262144));
    EXPECT_EQ(holes(p), "H:0-1048576 D:1048576-1114112 H:1114112-1245184 D:1245184-1310720");
    EXPECT_EQ(kp_test::read_file(p).substr(off), buf);
}

TEST(OsFileSparse, AllZeroTailKeepsTheLengthAfterClose)
{
    kp_test::TempDir d("os_sparse");
    if (!punching_works(d.path()))
        GTEST_SKIP() << "no hole punching on " << d.path();
    std::string p = d / "tail";
    os_file_t *f = os_file_open(p.c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_SPARSE_W);
    ASSERT_NE(f, nullptr);
    std::string zeros(3 * 65536 + 100, '\0');
    EXPECT_EQ(os_file_pwrit(f, "head", 4, 0), 4);
    EXPECT_EQ(os_file_pwrit(f, zeros.data(), (u32)zeros.size(), 4), (int)zeros.size());
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(sh_out("stat -c %s '" + p + "'"), std::to_string(4 + zeros.size()));
    // Only the first block holds data.
    EXPECT_LE(std::stoul(sh_out("stat -c %b '" + p + "'")), 16ul);
    EXPECT_EQ(kp_test::read_file(p), "head" + zeros);
}

TEST(OsFileSparse, EveryWriteFormAndTruncateKeepSparseEndRight)
{
    kp_test::TempDir d("os_sparse");
    std::string p = d / "forms";
    std::string data(70000, 'd');
    struct iovec iv[2] = {{data.data(), 30000}, {data.data() + 30000, 40000}};
    struct {
        const char *form;
        u64 want_size;
    } cases[] = {{"write", 70000}, {"writv", 70000}, {"pwritv", 170000}, {"truncate", 1000}};
    for (const auto &c : cases) {
        unlink(p.c_str());
        os_file_t *f = os_file_open(p.c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_SPARSE_W);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->sparse_mode, 1);
        LogCapture cap;
        std::string form = c.form;
        if (form == "write") {
            EXPECT_EQ(os_file_write(f, data.data(), 70000), 70000);
        } else if (form == "writv") {
            EXPECT_EQ(os_file_writv(f, iv, 2), 70000);
        } else if (form == "pwritv") {
            EXPECT_EQ(os_file_pwritv(f, iv, 2, 100000), 70000);
        } else {
            EXPECT_EQ(os_file_pwrit(f, data.data(), 70000, 0), 70000);
            EXPECT_EQ(os_file_ftruncate(f, 1000), 1);
        }
        if (form != "truncate") {
            EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "sparse_mode, maybe bug!")) << form;
        }
        EXPECT_EQ(f->sparse_end, c.want_size) << form;
        EXPECT_EQ(os_file_close(f), 1);
        EXPECT_EQ(sh_out("stat -c %s '" + p + "'"), std::to_string(c.want_size)) << form;
        std::string got = kp_test::read_file(p);
        if (form == "pwritv") {
            EXPECT_EQ(got.substr(100000), data) << form;
        } else if (form == "truncate") {
            EXPECT_EQ(got, data.substr(0, 1000));
        } else {
            EXPECT_EQ(got, data) << form;
        }
    }
}

TEST(OsFileSparse, OpenSizeIsKeptAndAppendWritesRaiseIt)
{
    kp_test::TempDir d("os_sparse");
    std::string p = d / "existing";
    {
        FILE *w = fopen(p.c_str(), "wb");
        std::string s(5000, 'e');
        fwrite(s.data(), 1, s.size(), w);
        fclose(w);
    }
    os_file_t *f = os_file_open(p.c_str(), OS_PF_WO | OS_PF_APPEND | OS_PF_SPARSE_W);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sparse_end, 5000u);
    EXPECT_EQ(os_file_write(f, "more", 4), 4);
    EXPECT_EQ(f->sparse_end, 5004u);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(kp_test::read_file(p), std::string(5000, 'e') + "more");
}

TEST(OsFileSparse, ShortWriteIsNeverReportedAsFull)
{
    kp_test::TempDir d("os_sparse");
    std::string p = d / "short";
    std::string name = "/kpfile_s/short" + p;
    os_file_t *f = os_file_open(name.c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_SPARSE_W);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->sparse_mode, 1);
    // data 64K, zero 64K, data 64K; the first write is cut to 10000 bytes.
    std::string buf = std::string(65536, 'a') + std::string(65536, '\0') + std::string(65536, 'b');
    g_short_cap = 10000;
    g_pwrits = 0;
    g_punches = 0;
    EXPECT_EQ(os_file_pwrit(f, buf.data(), (u32)buf.size(), 0), 10000);
    EXPECT_EQ(g_pwrits, 1);
    EXPECT_EQ(g_punches, 0); // nothing past the short write was touched
    EXPECT_EQ(f->sparse_end, 10000u);
    g_short_cap = 1u << 30;
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(kp_test::read_file(p), std::string(10000, 'a'));
}

TEST(OsFileSparse, NoHolePunchingFallsBackToWritingZeros)
{
    kp_test::TempDir d("os_sparse");
    std::string p = d / "nopunch";
    {
        FILE *w = fopen(p.c_str(), "wb");
        std::string s(4 * 65536, 'o'); // old bytes the zeros must replace
        fwrite(s.data(), 1, s.size(), w);
        fclose(w);
    }
    std::string name = "/kpfile_s/nopunch" + p;
    os_file_t *f = os_file_open(name.c_str(), OS_PF_RW | OS_PF_SPARSE_W);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->sparse_mode, 1);
    std::string buf = std::string(65536, 'a') + std::string(131072, '\0') + std::string(65536, 'b');
    g_pwrits = 0;
    g_punches = 0;
    EXPECT_EQ(os_file_pwrit(f, buf.data(), (u32)buf.size(), 0), 262144);
    EXPECT_EQ(g_punches, 1);
    EXPECT_EQ(g_pwrits, 3); // data, the zeros written instead, data
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(kp_test::read_file(p), buf);
}

TEST(OsFileSparse, RefusalsAndModeSelection)
{
    kp_test::TempDir d("os_sparse");
    std::string p = d / "ro";
    {
        FILE *w = fopen(p.c_str(), "wb");
        fclose(w);
    }
    os_file_t *f = os_file_open(p.c_str(), OS_PF_RO | OS_PF_SPARSE_W);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sparse_mode, 0);
    EXPECT_EQ(os_file_close(f), 1);
    f = os_file_open("/dev/null", OS_PF_RW | OS_PF_SPARSE_W);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sparse_mode, 0); // the null row cannot punch
    EXPECT_EQ(os_file_close(f), 1);

    f = os_file_open(p.c_str(), OS_PF_RW | OS_PF_SPARSE_W);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->sparse_mode, 1);
    LogCapture cap;
    EXPECT_EQ(os_file_pwrit(f, "x", 1, OS_FILE_BAD_POS), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "sparse off=-1 not support!"));
    EXPECT_EQ(os_file_pwrit(f, "", 0, 10), 0);
    EXPECT_EQ(f->sparse_end, 0u);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(sh_out("stat -c %s '" + p + "'"), "0");
}

// The length kept at close and the sync are part of the close: when either
// fails, so does the close, and the handle is released all the same.
TEST(OsFileSparse, CloseFailsWhenTheKeptLengthOrTheSyncFails)
{
    kp_test::TempDir d("os_sparse");
    const struct {
        const char *row;
        int want;
    } cases[] = {{"count", 1}, {"notrunc", 0}, {"nosync", 0}};
    for (const auto &c : cases) {
        std::string p = "/kpfile_s/" + std::string(c.row) + (d / c.row);
        os_file_t *f = os_file_open(p.c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_SPARSE_W);
        ASSERT_NE(f, nullptr) << c.row;
        ASSERT_EQ(f->sparse_mode, 1) << c.row;
        ASSERT_EQ(os_file_pwrit(f, "data", 4, 0), 4) << c.row;
        const int fd = os_file_get_fd(f);
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(os_file_close(f), c.want) << c.row;
        if (!c.want) {
            EXPECT_EQ(errno, EIO) << c.row;
            EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "close [")) << c.row;
        }
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << c.row; // descriptor closed
    }
    // A real refusal: a character device cannot be truncated; without sparse
    // mode the same device closes cleanly.
    os_file_t *f = os_file_open("/dev/full", OS_PF_RW | OS_PF_SPARSE_W);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->sparse_mode, 1);
    {
        LogCapture cap;
        EXPECT_EQ(os_file_close(f), 0);
        EXPECT_EQ(errno, EINVAL);
    }
    f = os_file_open("/dev/full", OS_PF_RW);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_close(f), 1);
}

TEST(OsFileSparse, SupportProbeAgreesWithTheFileSystem)
{
    kp_test::TempDir d("os_sparse");
    std::string dir = d.path();
    int r = os_file_sparse_test(dir.c_str());
    // Reference: a file with a 16 KiB gap, measured by du.
    std::string ref = d / "ref";
    sh_out("dd if=/dev/zero of='" + ref + "' bs=1 count=1 seek=16384 2>/dev/null; sync '" + ref +
           "'");
    long apparent = std::stol(sh_out("du --apparent-size -B1 '" + ref + "' | cut -f1"));
    long used = std::stol(sh_out("du -B1 '" + ref + "' | cut -f1"));
    EXPECT_EQ(r, apparent > used ? 1 : 0);
    EXPECT_EQ(os_file_is_sparse(dir.c_str()), r == 1 ? 1 : 0);
    // The probe file is gone again.
    EXPECT_EQ(sh_out("ls -A '" + dir + "' | grep -v '^ref$' | wc -l"), "0");
    // A file that is itself sparse answers 1 without a probe.
    EXPECT_EQ(os_file_sparse_test(ref.c_str()), apparent > used ? 1 : r);
    EXPECT_EQ(os_file_sparse_test((d / "missing").c_str()), -1);
}

TEST(OsFileSparse, CreateEmptyMakesFoldersAndTruncates)
{
    kp_test::TempDir d("os_sparse");
    std::string p = d / "a/b/c.txt";
    ASSERT_EQ(os_file_create_empty(p.c_str()), 0);
    EXPECT_EQ(sh_out("stat -c '%s %F' '" + p + "'"), "0 regular empty file");
    FILE *w = fopen(p.c_str(), "wb");
    fputs("data", w);
    fclose(w);
    ASSERT_EQ(os_file_create_empty(p.c_str()), 0);
    EXPECT_EQ(sh_out("stat -c %s '" + p + "'"), "0");
    EXPECT_EQ(os_file_create_empty((d / "a").c_str()), -1); // a folder
}
