// Virtual-file handles: wire ids, the session lists, failed lower closes,
// the session end and the names kept on handles. Files are real files in a
// temporary folder; block handles go through the real file and memory
// drivers, plus one small driver whose close fails on request.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_vfile.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

// ---- A block driver whose close answers a chosen status ----

int g_fake_close_rc;
int g_fake_closes;
int g_fake_token;

int fake_probe(const char *url, u32, void *)
{
    return strncmp(url, "vftest:", 7) == 0 ? 0 : -1;
}

void *fake_open(const char *, bd_open_args_t *args)
{
    args->dev->size = 4096;
    args->dev->dev_type = BD_DEV_TYPE_BDEV;
    return &g_fake_token;
}

int fake_close(void *)
{
    g_fake_closes++;
    return g_fake_close_rc;
}

int fake_ioctl(bd_dev_t *, void *, int code, void *rec, u32 len)
{
    if (code == BD_IOCTL_GET_FILE_INFO && len >= sizeof(os_file_info_t)) {
        memset(rec, 0, sizeof(os_file_info_t));
        static_cast<os_file_info_t *>(rec)->type = BD_DEV_TYPE_BDEV;
        return 0;
    }
    return VERR_NOT_SUPPORTED;
}

bd_drv_t g_fake_drv = [] {
    bd_drv_t d{};
    d.type = BD_DRV_PLUGIN;
    d.name = "vftest";
    d.bdrv_probe = fake_probe;
    d.bdrv_open = fake_open;
    d.bdrv_close = fake_close;
    d.bdrv_ioctl = fake_ioctl;
    return d;
}();

// ---- A file-layer row whose close fails after really closing ----

os_file_ops_t g_failing_row;
int (*g_real_exit)(uintptr_t);

int failing_exit(uintptr_t h)
{
    g_real_exit(h);
    errno = EIO;
    return 0;
}

void make_close_fail(vf_handle_t *h)
{
    os_file_t *f = vf_get_os_handle(h);
    ASSERT_NE(f, nullptr);
    g_failing_row = *f->ops;
    g_real_exit = g_failing_row.exit;
    g_failing_row.exit = failing_exit;
    f->ops = &g_failing_row;
}

// A session record with just the handle lists, for tests that need no pool;
// its user is the server's own (no rules, every right), as block opens run
// the session's rules.
struct Sess {
    sd_ctx_t *c = static_cast<sd_ctx_t *>(calloc(1, sizeof(sd_ctx_t)));
    sd_user_conf_t uc{};
    Sess()
    {
        c->logged_in = 1;
        c->user = &uc;
        uc.write_enable = 1;
        uc.shell_enable = 1;
        EXPECT_EQ(mem_parr_init(&c->files), 0);
        EXPECT_EQ(mem_parr_init(&c->dirs), 0);
    }
    ~Sess()
    {
        vf_ctx_close_all(c);
        mem_parr_exit(&c->files);
        mem_parr_exit(&c->dirs);
        free(c);
    }
};

class Vf : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        vf_init();
        static bool registered = false;
        if (!registered) {
            bd_register_driver(&g_fake_drv);
            registered = true;
        }
    }
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        g_fake_close_rc = 0;
        g_fake_closes = 0;
        base_live = vf_live_count();
    }
    void TearDown() override { EXPECT_EQ(vf_live_count(), base_live); }

    vf_handle_t *open_file(sd_ctx_t *c, const std::string &name, u32 flags = OS_PF_RW | OS_PF_CREAT)
    {
        verror_t e{};
        vf_handle_t *h = vf_open(c, (dir / name).c_str(), flags, &e);
        EXPECT_NE(h, nullptr) << name << ": " << verror_msg(&e);
        return h;
    }

    kp_test::TempDir dir{"vf"};
    u32 base_live = 0;
};

TEST_F(Vf, IdsAreUniqueAmongLiveHandlesAndNeverComeBackAtOnce)
{
    Sess s;
    std::set<u64> ever;
    std::vector<vf_handle_t *> kept;
    // Opens and closes interleaved with handles that stay open.
    for (int i = 0; i < 3000; i++) {
        vf_handle_t *h = open_file(s.c, "f" + std::to_string(i % 7));
        ASSERT_NE(h, nullptr);
        const u64 fd = vf_fd(h);
        EXPECT_NE(fd, 0u);
        EXPECT_EQ(fd >> 32, 0u);
        EXPECT_NE(fd, (u64)(uintptr_t)h & 0xFFFFFFFFu);
        ASSERT_TRUE(ever.insert(fd).second) << "id " << fd << " given twice";
        if (i % 100 == 0) {
            kept.push_back(h);
            continue;
        }
        verror_t e{};
        ASSERT_GE(vf_close2(s.c, fd, nullptr, &e), 0);
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(s.c->files.count, kept.size());
    for (vf_handle_t *h : kept)
        EXPECT_EQ(vf_find_file(s.c, vf_fd(h)), h);
}

TEST_F(Vf, WrappedSequenceSkipsZeroAndLiveIds)
{
    Sess s;
    vf_id_next_set(1000);
    vf_handle_t *live = open_file(s.c, "live");
    ASSERT_NE(live, nullptr);
    const u32 live_id = (u32)vf_fd(live);
    ASSERT_EQ(live_id, 1000u);

    vf_id_next_set(UINT32_MAX);
    vf_handle_t *last = open_file(s.c, "a");
    vf_handle_t *wrapped = open_file(s.c, "b");
    ASSERT_NE(last, nullptr);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(vf_fd(last), (u64)UINT32_MAX);
    EXPECT_EQ(vf_fd(wrapped), 1u) << "0 never names a handle";

    vf_id_next_set(live_id);
    vf_handle_t *next = open_file(s.c, "c");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(vf_fd(next), (u64)live_id + 1) << "a live id is skipped";
    EXPECT_EQ(vf_find_file(s.c, live_id), live);
    vf_id_next_set(live_id + 100);
}

TEST_F(Vf, ValuesThatNameNoHandleOfTheSessionAreRefused)
{
    Sess s, other;
    vf_handle_t *f = open_file(s.c, "f");
    vf_handle_t *foreign = open_file(other.c, "g");
    verror_t e{};
    vf_handle_t *d = vf_opendir(s.c, dir.path().c_str(), nullptr, 0, &e);
    ASSERT_TRUE(f && foreign && d) << verror_msg(&e);
    vf_handle_t *gone = open_file(s.c, "gone");
    ASSERT_NE(gone, nullptr);
    const u64 gone_fd = vf_fd(gone);
    ASSERT_GE(vf_close2(s.c, gone_fd, nullptr, &e), 0);
    // A new handle after the close must not answer to the old value.
    vf_handle_t *fresh = open_file(s.c, "gone");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(vf_fd(fresh), gone_fd);

    const struct {
        const char *what;
        u64 fd;
        bool dir_list;
    } cases[] = {
        {"zero", 0, false},
        {"never handed out", 0x7FFFFFF0u, false},
        {"closed", gone_fd, false},
        {"another session's", vf_fd(foreign), false},
        {"directory on the file list", vf_fd(d), false},
        {"file on the directory list", vf_fd(f), true},
        {"zero lower bits", 1ull << 32, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.dir_list ? vf_find_dir(s.c, c.fd) : vf_find_file(s.c, c.fd), nullptr);
        verror_t ce{};
        char name[VF_NAME_SIZE] = "untouched";
        const int r =
            c.dir_list ? vf_closedir2(s.c, c.fd, name, &ce) : vf_close2(s.c, c.fd, name, &ce);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(ce.code, VERR_INVALID_HANDLE);
        EXPECT_STREQ(verror_msg(&ce), "Invalid handle.");
        EXPECT_STREQ(name, "untouched");
        EXPECT_EQ(c.dir_list ? (void *)vf_get_dir_handle2(s.c, c.fd)
                             : (void *)vf_get_os_handle2(s.c, c.fd),
                  nullptr);
        EXPECT_EQ(s.c->err.code, VERR_INVALID_HANDLE);
    }
    // Nothing was closed by the refused values, and upper bits are ignored.
    EXPECT_EQ(s.c->files.count, 2u);
    EXPECT_EQ(s.c->dirs.count, 1u);
    EXPECT_EQ(vf_find_file(s.c, vf_fd(f) | 0xABCD00000000ull), f);
    EXPECT_EQ(vf_find_dir(s.c, vf_fd(d)), d);
    EXPECT_EQ(vf_find_file(other.c, vf_fd(foreign)), foreign);
    char buf[4];
    EXPECT_EQ(vf_pwrite(f, (void *)"abc", 3, 0), 3);
    EXPECT_EQ(vf_pread(f, buf, 3, 0), 3);
}

TEST_F(Vf, FailedLowerCloseFreesTheHandleAndReportsItsStatus)
{
    const struct {
        const char *what;
        bool bdev;
        int rc;          // the fake driver's close result
        verr_t expected; // status the close reports
    } cases[] = {
        {"file closes", false, 0, 0},
        {"file close fails", false, 0, VERR_DEV_IO_ERROR},
        {"device closes", true, 0, 0},
        {"device close fails with a status", true, VERR_WRITE_ERROR, VERR_WRITE_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sess s;
        g_fake_close_rc = c.rc;
        verror_t e{};
        vf_handle_t *h = c.bdev ? vf_open(s.c, "vftest://dev/x", OS_PF_RW | OS_PF_BDEV, &e)
                                : open_file(s.c, "x");
        ASSERT_NE(h, nullptr) << verror_msg(&e);
        ASSERT_EQ(h->kind, (u32)VF_KIND_FILE);
        if (!c.bdev && c.expected != 0)
            make_close_fail(h);
        const u64 fd = vf_fd(h);
        const u32 live = vf_live_count();
        LogCapture log;
        verror_t ce{};
        VERROR_SET(&ce, VERR_GENERAL_FAILURE, "stale");
        EXPECT_EQ(vf_close2(s.c, fd, nullptr, &ce), 0) << "the handle was at index 0";
        EXPECT_EQ(ce.code, c.expected) << verror_msg(&ce);
        EXPECT_EQ(vf_live_count(), live - 1);
        EXPECT_EQ(s.c->files.count, 0u);
        EXPECT_EQ(vf_find_file(s.c, fd), nullptr);
        EXPECT_EQ(log.contains(0, "", "close error"), c.expected != 0);
    }
    EXPECT_EQ(g_fake_closes, 2);
}

TEST_F(Vf, SessionEndClosesEveryHandle)
{
    sd_clock_set(nullptr);
    ctx_check_timer_conf(3600000, SD_CTX_KEEP_DEF);
    ASSERT_EQ(ctx_init(), 0);
    sd_ctx_t *c = ctx_malloc();
    ASSERT_NE(c, nullptr);
    static sd_user_conf_t admin{}; // outlives the session's deferred free
    admin.write_enable = admin.shell_enable = 1;
    c->logged_in = 1;
    c->user = &admin;
    verror_t e{};
    ASSERT_NE(open_file(c, "a"), nullptr);
    ASSERT_NE(vf_open(c, "vftest://dev/a", OS_PF_RW | OS_PF_BDEV, &e), nullptr);
    g_fake_close_rc = VERR_WRITE_ERROR; // a failing close does not stop the others
    ASSERT_NE(vf_open(c, "vftest://dev/b", OS_PF_RW | OS_PF_BDEV, &e), nullptr);
    ASSERT_NE(vf_opendir(c, dir.path().c_str(), nullptr, 0, &e), nullptr);
    EXPECT_EQ(vf_live_count(), base_live + 4);

    EXPECT_EQ(ctx_free_fix(c), 0);
    EXPECT_EQ(vf_live_count(), base_live);
    EXPECT_EQ(g_fake_closes, 2);
    ctx_wait_free_all();
    ctx_check_timer_conf(SD_CHECK_INTERVAL_DEF, SD_CTX_KEEP_DEF);
}

TEST_F(Vf, NamesKeptOnHandlesHideCredentials)
{
    Sess s;
    const std::string file_secret = dir / "a?key=s3cretfile";
    const struct {
        const char *what;
        std::string name;
        u32 flags;
        const char *secret; // empty: the name is shown as it was given
    } cases[] = {
        {"plain file", dir / "plain.bin", OS_PF_RW | OS_PF_CREAT, ""},
        {"file with a key option", file_secret, OS_PF_RW | OS_PF_CREAT, "s3cretfile"},
        {"device key option", "vftest://dev/x?key=s3cretkey", OS_PF_RW | OS_PF_BDEV, "s3cretkey"},
        {"device password", "vftest://bob:s3cretpw@host/x", OS_PF_RW | OS_PF_BDEV, "s3cretpw"},
    };
    LogCapture log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        verror_t e{};
        vf_handle_t *h = vf_open(s.c, c.name.c_str(), c.flags, &e);
        ASSERT_NE(h, nullptr) << verror_msg(&e);
        const std::string shown = vf_get_name(h);
        if (c.secret[0] == '\0') {
            EXPECT_EQ(shown, c.name);
        } else {
            EXPECT_EQ(shown.find(c.secret), std::string::npos) << shown;
            EXPECT_FALSE(shown.empty());
        }
        char name[VF_NAME_SIZE];
        EXPECT_GE(vf_close2(s.c, vf_fd(h), name, &e), 0);
        EXPECT_EQ(shown, name);
    }
    // The file layer still opened the real name.
    EXPECT_EQ(access(file_secret.c_str(), F_OK), 0);
    for (const auto &r : log.records()) {
        for (const auto &c : cases) {
            if (c.secret[0] != '\0') {
                EXPECT_EQ(r.message.find(c.secret), std::string::npos) << r.message;
            }
        }
    }
}

// The same operations on a plain file, a file opened as a block device and
// a memory disk: one code path, results, and the records of what a device
// without a file cannot do.
TEST_F(Vf, OperationsAreTheSameOnEveryHandle)
{
    Sess s;
    const struct {
        const char *what;
        std::string name;
        u32 flags;
    } cases[] = {
        {"file", dir / "f.bin", OS_PF_RW | OS_PF_CREAT},
        {"block file", dir / "b.bin", OS_PF_RW | OS_PF_CREAT | OS_PF_BDEV},
        {"memory disk", "dev://umem_disk?size=1M", OS_PF_RW | OS_PF_BDEV},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        verror_t e{};
        vf_handle_t *h = vf_open(s.c, c.name.c_str(), c.flags, &e);
        ASSERT_NE(h, nullptr) << verror_msg(&e);
        EXPECT_EQ(h->kind, (u32)VF_KIND_FILE);
        const bool mem = c.name.rfind("dev:", 0) == 0;
        std::string data(4096, 'q');
        EXPECT_EQ(vf_pwrite(h, data.data(), 4096, 4096), 4096);
        std::string back(4096, 0);
        EXPECT_EQ(vf_pread(h, back.data(), 4096, 4096), 4096);
        EXPECT_EQ(back, data);
        if (!mem) {
            EXPECT_EQ(vf_size(h), 8192u);
            EXPECT_EQ(vf_ftruncate(h, 512), 0);
            EXPECT_EQ(vf_size(h), 512u);
        } else {
            EXPECT_EQ(vf_size(h), 1u << 20);
        }
        // The memory disk has nothing to flush and says so.
        EXPECT_EQ(vf_fsync(h), mem ? -1 : 0);
        EXPECT_EQ(vf_seek(h, 0, 0), 0);
        EXPECT_EQ(vf_write(h, data.data(), 512), 512);
        EXPECT_EQ(vf_seek(h, 0, 0), 0);
        EXPECT_EQ(vf_read(h, back.data(), 512), 512);
        // Every device seeks from its position and its end.
        EXPECT_EQ(vf_seek(h, 100, 1), 612);
        EXPECT_EQ(vf_seek(h, (u64)-12, 1), 600);
        EXPECT_EQ(vf_seek(h, 0, 2), mem ? 1 << 20 : 512);
        os_file_info_t info{};
        EXPECT_EQ(vf_finfo(h, &info), 0);
        EXPECT_EQ(info.offset, mem ? 1u << 20 : 512u);

        if (!mem) {
            // A file under the handle, however it was opened.
            os_stat_t st{};
            EXPECT_EQ(vf_fstat(h, &st), 0);
            EXPECT_EQ(st.size, 512u);
            os_file_times_t t{};
            t.mtime.sec = 1200000000;
            EXPECT_EQ(vf_futime(h, &t), 0);
            EXPECT_EQ(vf_fstat(h, &st), 0);
            EXPECT_EQ(st.mtime.sec, 1200000000);
            EXPECT_EQ(vf_flock(h, OS_FILE_LOCK_EX, 0, 10), 0);
            EXPECT_EQ(vf_flock(h, OS_FILE_LOCK_UN, 0, 10), 0);
            EXPECT_STREQ(vf_get_fh_name(h), c.name.c_str());
            EXPECT_NE(vf_get_os_handle(h), nullptr);
            EXPECT_EQ(vf_get_os_handle2(s.c, vf_fd(h)), vf_get_os_handle(h));
        } else {
            // What a device without a file cannot do fails in its own record.
            os_stat_t st{};
            os_file_times_t t{};
            os_file_attr_t a{};
            const struct {
                const char *op;
                std::function<int()> call;
                verr_t code;
                const char *msg;
            } refused[] = {
                {"flock", [&] { return vf_flock(h, OS_FILE_LOCK_EX, 0, 1); }, VERR_NOT_SUPPORTED,
                 "Not supported."},
                {"fstat", [&] { return vf_fstat(h, &st); }, VERR_NOT_SUPPORTED, "Not supported."},
                {"futime", [&] { return vf_futime(h, &t); }, VERR_NOT_SUPPORTED, "Not supported."},
                {"set_file_fstat", [&] { return vf_set_file_fstat(h, &a); }, VERR_NOT_SUPPORTED,
                 "Not supported."},
                {"get_fh_name", [&] { return vf_get_fh_name(h) == nullptr ? -1 : 0; },
                 VERR_NOT_SUPPORTED, "Not supported."},
                // All-ones would otherwise mean "the current position".
                {"pread at 2^64-1", [&] { return vf_pread(h, back.data(), 1, UINT64_MAX); },
                 VERR_INVALID_PARAMETER, "offset=18446744073709551615"},
                {"seek beyond the end", [&] { return (int)vf_seek(h, 1, 2); },
                 VERR_INVALID_PARAMETER, nullptr},
            };
            for (const auto &r : refused) {
                SCOPED_TRACE(r.op);
                verror_t ve{};
                VERROR_SET(&h->err, VERR_OK, nullptr);
                EXPECT_EQ(r.call(), -1);
                EXPECT_EQ(vf_vperror(h, &ve), 0);
                EXPECT_EQ(ve.code, r.code);
                if (r.msg != nullptr) {
                    EXPECT_STREQ(verror_msg(&ve), r.msg);
                }
            }
            EXPECT_EQ(vf_get_os_handle(h), nullptr);
            EXPECT_EQ(vf_get_os_handle2(s.c, vf_fd(h)), nullptr);
        }
        EXPECT_GE(vf_close2(s.c, vf_fd(h), nullptr, &e), 0);
        EXPECT_EQ(e.code, 0);
    }
}

// Sessions of one process exclude each other with their locks, whether the
// file was opened plainly or as a block device.
TEST_F(Vf, LocksExcludeOtherSessionsOnEveryFileHandle)
{
    Sess a, b;
    const std::string path = dir / "locked";
    ASSERT_TRUE(kp_test::write_file(path, "0123456789"));
    for (u32 bdev : {0u, (u32)OS_PF_BDEV}) {
        for (u32 other_bdev : {0u, (u32)OS_PF_BDEV}) {
            SCOPED_TRACE(std::to_string(bdev) + "/" + std::to_string(other_bdev));
            verror_t e{};
            vf_handle_t *h = vf_open(a.c, path.c_str(), OS_PF_RW | bdev, &e);
            vf_handle_t *o = vf_open(b.c, path.c_str(), OS_PF_RW | other_bdev, &e);
            ASSERT_TRUE(h && o) << verror_msg(&e);
            ASSERT_EQ(vf_flock(h, OS_FILE_LOCK_EX | OS_FILE_LOCK_NB, 0, 5), 0);
            EXPECT_EQ(vf_flock(o, OS_FILE_LOCK_EX | OS_FILE_LOCK_NB, 2, 2), -1);
            verror_t ve{};
            vf_vperror(o, &ve);
            EXPECT_NE(ve.code, 0);
            EXPECT_EQ(vf_flock(o, OS_FILE_LOCK_EX | OS_FILE_LOCK_NB, 5, 5), 0) << "disjoint";
            EXPECT_EQ(vf_flock(h, OS_FILE_LOCK_UN, 0, 5), 0);
            EXPECT_EQ(vf_flock(o, OS_FILE_LOCK_SH | OS_FILE_LOCK_NB, 0, 5), 0);
            EXPECT_GE(vf_close2(a.c, vf_fd(h), nullptr, &e), 0);
            EXPECT_GE(vf_close2(b.c, vf_fd(o), nullptr, &e), 0);
        }
    }
}

TEST_F(Vf, LowerFailuresReachTheHandleRecord)
{
    Sess s;
    ASSERT_TRUE(kp_test::write_file(dir / "ro", "abc"));
    verror_t e{};
    // A failed open: its status in the caller's record, nothing added.
    EXPECT_EQ(vf_open(s.c, (dir / "missing").c_str(), OS_PF_RO, &e), nullptr);
    EXPECT_EQ(e.code, VERR_FILE_NOT_FOUND) << verror_msg(&e);
    EXPECT_EQ(vf_open(s.c, (dir / "missing").c_str(), OS_PF_RO | OS_PF_BDEV, &e), nullptr);
    EXPECT_NE(e.code, 0);
    EXPECT_EQ(vf_opendir(s.c, (dir / "missing").c_str(), nullptr, 0, &e), nullptr);
    EXPECT_EQ(e.code, VERR_FILE_NOT_FOUND) << verror_msg(&e);
    EXPECT_EQ(s.c->files.count + s.c->dirs.count, 0u);

    for (u32 flags : {OS_PF_RO, OS_PF_RO | OS_PF_BDEV}) {
        SCOPED_TRACE(flags);
        vf_handle_t *h = vf_open(s.c, (dir / "ro").c_str(), flags, &e);
        ASSERT_NE(h, nullptr) << verror_msg(&e);
        char buf[3] = {'x', 'y', 'z'};
        EXPECT_EQ(vf_pwrite(h, buf, 3, 0), -1);
        verror_t ve{};
        EXPECT_EQ(vf_vperror(h, &ve), 0);
        EXPECT_NE(ve.code, 0);
        EXPECT_NE(verror_msg(&ve)[0], '\0');
        EXPECT_GE(vf_close2(s.c, vf_fd(h), nullptr, &e), 0);
    }
    verror_t ve{};
    EXPECT_EQ(vf_vperror(nullptr, &ve), 0);
    EXPECT_EQ(ve.code, VERR_INVALID_HANDLE);
    EXPECT_STREQ(vf_get_name(nullptr), "");
}

TEST_F(Vf, CloseOfTheOtherKindLeavesTheHandleOpen)
{
    Sess s;
    vf_handle_t *f = open_file(s.c, "f");
    verror_t e{};
    vf_handle_t *d = vf_opendir(s.c, dir.path().c_str(), nullptr, 0, &e);
    ASSERT_TRUE(f && d);
    EXPECT_EQ(vf_close(d, &e), -1);
    EXPECT_EQ(vf_closedir(f, &e), -1);
    EXPECT_EQ(vf_find_file(s.c, vf_fd(f)), f);
    EXPECT_EQ(vf_find_dir(s.c, vf_fd(d)), d);
    EXPECT_EQ(vf_get_dir_handle2(s.c, vf_fd(d)), d->dir);
    EXPECT_EQ(vf_set_read_timeout(d, 5000), 0);
    EXPECT_EQ(vf_set_write_timeout(f, 5000), 0);
    EXPECT_STREQ(vf_get_name(d), dir.path().c_str());
}

} // namespace

// A fresh process: the block layer is started only by vf_init.
TEST(VfStart, BdevOpensUseTheFileLayerUntilTheBlockLayerStarts)
{
    kp_test::TempDir dir{"vfs"};
    const std::string path = dir / "img";
    EXPECT_EXIT(
        {
            Sess s;
            verror_t e{};
            const u32 flags = OS_PF_RW | OS_PF_CREAT | OS_PF_BDEV;
            // Before the start a device name is a plain (missing) path.
            const char *mem = "dev://umem_disk?size=1M";
            vf_handle_t *before = vf_open(s.c, path.c_str(), flags, &e);
            vf_handle_t *mem_before = vf_open(s.c, mem, OS_PF_RW | OS_PF_BDEV, &e);
            vf_init();
            vf_handle_t *after = vf_open(s.c, path.c_str(), flags, &e);
            vf_handle_t *mem_after = vf_open(s.c, mem, OS_PF_RW | OS_PF_BDEV, &e);
            int code = before == nullptr || after == nullptr ? 3
                       : mem_before != nullptr               ? 4
                       : mem_after == nullptr                ? 5
                       : vf_size(mem_after) != 1u << 20      ? 6
                                                             : 0;
            exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}
