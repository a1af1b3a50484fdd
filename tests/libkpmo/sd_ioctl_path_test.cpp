// The client's path, handle and attribute calls: the sub-code and the exact
// text each one sends (a stand-in ioctl records them), the version gate and
// the empty list refused before sending; and on the server side, a
// session's own creation mask and working folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libkpmo/client/sd_client.h"
#include "libkpmo/client/sd_client_fsop.h"
#include "libkpmo/cmd_ioctl/sd_ioctl.h"
#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_server.h"
#include "libpack/blobmsg.h"

#include "cli_server.h"
#include "support/test_util.h"

namespace
{

struct sent_t {
    u32 code;
    u64 fd;
    std::string text;
};
std::vector<sent_t> g_sent;

int recording_ioctl(sd_ctx_t *ctx, sd_req_t *req)
{
    blob_attr_t **tb = req->tb;
    const u32 code = blobmsg_get_u32(tb[1]);
    const char *data = static_cast<const char *>(blobmsg_data(tb[3]));
    const u32 n = blobmsg_data_len(tb[3]);
    if (code != 10001 && code != 10002)
        g_sent.push_back({code, (u64)blobmsg_get_i64(tb[0]), std::string(data, strnlen(data, n))});
    if (code == 10001) {
        snprintf(ctx->zc.name, sizeof(ctx->zc.name), "%.*s", (int)strnlen(data, n), data);
        zcomp_open_ex(&ctx->zc);
    }
    srv_send_error_reply(ctx, 0, "");
    return SD_REPLY_NONE;
}

class CliFsop : public kp_test::CliServerTest
{
  protected:
    CliFsop() : CliServerTest("clifsop") {}
    void SetUp() override
    {
        CliServerTest::SetUp();
        serve(sd_cmd_t{&sd_proto_IOCTL, 0, SD_RIGHT_NONE, recording_ioctl});
        start_server();
        conn_ = kpmo_cli_connect_url(url().c_str(), &err_);
        ASSERT_NE(conn_, nullptr) << verror_msg(&err_);
        snprintf(conn_->server_version, sizeof(conn_->server_version), "1.8.12.0");
        g_sent.clear();
    }
    void TearDown() override
    {
        if (conn_ != nullptr)
            kpmo_cli_exit(conn_);
        kpmo_stop_server();
        CliServerTest::TearDown();
    }
    verror_t err_{};
    kpmo_cli_ctx_t *conn_ = nullptr;
};

TEST_F(CliFsop, EachCallSendsItsText)
{
    os_file_times_t t{};
    t.atime = {1000, 5, 0};
    t.mtime = {2000, 6, 0};
    t.ctime = {3000, 7, 0};
    os_file_attr_t a{};
    a.type = 2;
    a.mode = 0644;
    a.mode2 = 0x20;
    a.ctime = 0x10;
    a.mtime = 0x20;
    a.atime = 0x30;
    a.uid = 7;
    a.gid = 8;
    char target[] = "to\tthere";
    const struct {
        std::function<int()> call;
        u32 code;
        const char *text;
    } rows[] = {
        {[&] { return kpmo_cli_mkdir(conn_, "/a b"); }, 10013, "/a b"},
        {[&] { return kpmo_cli_mkdirs(conn_, "/a/b"); }, 10042, "/a/b"},
        {[&] { return kpmo_cli_mkdir2(conn_, "/a", 0755); }, 10020, "/a\t493"},
        {[&] { return kpmo_cli_rmdir(conn_, "/a"); }, 10014, "/a"},
        {[&] { return kpmo_cli_rmdir2(conn_, "/a", 1); }, 10036, "/a\t1"},
        {[&] { return kpmo_cli_remove(conn_, "/a"); }, 10015, "/a"},
        {[&] { return kpmo_cli_remove2(conn_, "/a", 0); }, 10037, "/a\t0"},
        {[&] { return kpmo_cli_rename(conn_, "/a", "/b", 1); }, 10016, "/a\t/b\t1"},
        {[&] { return kpmo_cli_set_attrib(conn_, "/a", 32); }, 10018, "/a\t32"},
        {[&] { return kpmo_cli_access(conn_, "/a", 4); }, 10019, "/a\t4"},
        {[&] { return kpmo_cli_mknod(conn_, "/a", 010644, 0x10000000aULL); }, 10021,
         "/a\t4516\t4294967306"},
        {[&] { return kpmo_cli_mkfifo(conn_, "/a", 0600); }, 10022, "/a\t384"},
        {[&] { return kpmo_cli_link(conn_, "/old", "/new"); }, 10023, "/new\t/old"},
        {[&] { return kpmo_cli_symlink(conn_, "target", "/lnk"); }, 10024, "/lnk\ttarget"},
        {[&] { return kpmo_cli_chmod(conn_, "/a", 0600); }, 10025, "/a\t384"},
        {[&] { return kpmo_cli_lchmod(conn_, "/a", 0600); }, 10026, "/a\t384"},
        {[&] { return kpmo_cli_chown(conn_, "/a", 1000, 4294967295u); }, 10027,
         "/a\t1000\t4294967295"},
        {[&] { return kpmo_cli_lchown(conn_, "/a", 1, 2); }, 10028, "/a\t1\t2"},
        {[&] { return kpmo_cli_utime(conn_, "/a", &t); }, 10029, "/a\t1000\t2000\t3000\t5\t6\t7"},
        {[&] { return kpmo_cli_lutime(conn_, "/a", &t); }, 10030, "/a\t1000\t2000\t3000\t5\t6\t7"},
        {[&] { return kpmo_cli_truncate(conn_, "/a", -1); }, 10035, "/a\t-1"},
        {[&] { return kpmo_cli_update(conn_, 1); }, 10200, "force"},
        {[&] { return kpmo_cli_update(conn_, 0); }, 10200, ""},
        {[&] { return kpmo_cli_set_file_stat(conn_, "/a\tb", &a); }, 10038,
         "/a\\tb\t2\t1a4\t20\t10\t20\t30\t7\t8"},
        {[&] {
             a.link_target = target;
             const int r = kpmo_cli_create_file_stat(conn_, "/l\\x", &a);
             a.link_target = nullptr;
             return r;
         },
         10040, "/l\\\\x\tto\\tthere\t2\t1a4\t20\t10\t20\t30\t7\t8"},
        {[&] {
             static const char zz[] = "/f\0X\0user.k\0";
             return kpmo_cli_create_file_stat_zz(conn_, zz, &a);
         },
         10041, "/f\\\\0X\\\\0user.k\\\\0\\\\0\t\t2\t1a4\t20\t10\t20\t30\t7\t8"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        g_sent.clear();
        ASSERT_EQ(r.call(), 0) << kpmo_cli_get_last_error(conn_);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].code, r.code);
        EXPECT_EQ(g_sent[0].fd, 0u);
        EXPECT_EQ(g_sent[0].text, r.text);
    }
}

TEST_F(CliFsop, FileCallsSendTheHandle)
{
    kpmo_cli_file_t *f =
        kpmo_cli_open(conn_, (dir_ / "f").c_str(), (os_pflag_t)(OS_PF_RW | OS_PF_CREAT));
    ASSERT_NE(f, nullptr) << kpmo_cli_get_last_error(conn_);
    os_file_attr_t a{};
    a.type = 2;
    a.mode = 0600;
    a.mtime = 0xabc;
    const struct {
        std::function<int()> call;
        u32 code;
        const char *text;
    } rows[] = {
        {[&] { return kpmo_cli_fchmod(f, 0640); }, 10102, "416"},
        {[&] { return kpmo_cli_fchown(f, 3, 4); }, 10103, "3\t4"},
        {[&] { return kpmo_cli_fclose_del(f, 1); }, 10104, "1"},
        {[&] { return kpmo_cli_set_name(f, "/n", 0); }, 10101, "/n\t0"},
        {[&] { return kpmo_cli_file_stat_set(f, &a); }, 10039, "2\t180\t0\t0\tabc\t0\t0\t0"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        g_sent.clear();
        ASSERT_EQ(r.call(), 0) << kpmo_cli_get_last_error(conn_);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].code, r.code);
        EXPECT_EQ(g_sent[0].fd, f->fd);
        EXPECT_NE(f->fd, 0u);
        EXPECT_EQ(g_sent[0].text, r.text);
    }
    EXPECT_EQ(kpmo_cli_close(f), 0);
}

TEST_F(CliFsop, RefusedBeforeSending)
{
    snprintf(conn_->server_version, sizeof(conn_->server_version), "1.7.7.0");
    const u64 before = conn_->sent_count;
    EXPECT_EQ(kpmo_cli_rmdir2(conn_, "/a", 1), -1);
    EXPECT_EQ(conn_->err->code, -12);
    EXPECT_STREQ(verror_msg(conn_->err), KPMO_CLI_UPGRADE_TEXT);
    EXPECT_EQ(kpmo_cli_remove2(conn_, "/a", 1), -1);
    EXPECT_EQ(conn_->err->code, -12);
    os_file_attr_t a{};
    static const char empty[] = "\0";
    EXPECT_EQ(kpmo_cli_create_file_stat_zz(conn_, empty, &a), -1);
    EXPECT_EQ(conn_->sent_count, before);
    EXPECT_TRUE(g_sent.empty());
    snprintf(conn_->server_version, sizeof(conn_->server_version), "1.7.8.0");
    EXPECT_EQ(kpmo_cli_rmdir2(conn_, "/a", 1), 0);
    EXPECT_EQ(g_sent.size(), 1u);
}

// A session outside any server: logged in, may write, no rules.
class SessionOps : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ctx_ = static_cast<sd_ctx_t *>(calloc(1, sizeof(sd_ctx_t)));
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(ctx_item_init_func(ctx_), 0);
        user_.write_enable = 1;
        ctx_->logged_in = 1;
        ctx_->user = &user_;
        root_ = realpath(dir_.path().c_str(), nullptr);
        ASSERT_NE(root_, nullptr);
    }
    void TearDown() override
    {
        ctx_item_exit_func(ctx_);
        free(ctx_);
        free(root_);
    }
    // Runs the operation of code on text: its result.
    int run(u32 code, const std::string &text)
    {
        for (u32 i = 0; i < sd_ioctl_ns.n; i++) {
            const sd_ns_op_t &op = sd_ioctl_ns.rows[i];
            if (op.code != code)
                continue;
            const sd_ns_in_t in = {0, reinterpret_cast<const u8 *>(text.c_str()),
                                   (u32)text.size() + 1, 0};
            sd_ns_out_t out = {};
            return op.fn(ctx_, &in, &out);
        }
        ADD_FAILURE() << "no operation " << code;
        return -99;
    }
    std::string at(const char *rel) const { return std::string(root_) + "/" + rel; }
    static u32 mode_of(const std::string &p)
    {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 ? (u32)(st.st_mode & 07777) : 0xffffffffu;
    }

    kp_test::TempDir dir_{"sessops"};
    sd_user_conf_t user_{};
    sd_ctx_t *ctx_ = nullptr;
    char *root_ = nullptr;
};

// The session's mask, not the process's, decides the bits of what it makes.
TEST_F(SessionOps, CreationMaskIsTheSessions)
{
    const mode_t old = umask(022);
    const struct {
        u32 mask;
        u32 code;
        const char *name;
        const char *args;
        u32 want;
    } rows[] = {
        {022, 10020, "d1", "\t511", 0755}, {077, 10020, "d2", "\t511", 0700},
        {0, 10020, "d3", "\t511", 0777},   {0, 10022, "p1", "\t438", 0666},
        {027, 10022, "p2", "\t438", 0640}, {0, 10013, "d4", "", 0755},
        {0, 10012, "t1", "", 0644},        {077, 10012, "t2", "", 0600},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        sd_ctx_set_umask(ctx_, r.mask);
        EXPECT_EQ(run(r.code, at(r.name) + r.args), 0) << verror_msg(&ctx_->err);
        EXPECT_EQ(mode_of(at(r.name)), r.want);
    }
    EXPECT_EQ(sd_ctx_set_umask(ctx_, 022), 077u) << "the old mask comes back";
    umask(old);
}

// Files the other commands create through the access rules get the
// session's mask too.
TEST_F(SessionOps, OpensCreateWithTheSessionsMask)
{
    const mode_t old = umask(022);
    const struct {
        u32 mask;
        const char *name;
        u32 want;
    } rows[] = {{077, "o1", 0600}, {027, "o2", 0640}, {022, "o3", 0644}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        sd_ctx_set_umask(ctx_, r.mask);
        char canon[SD_PATH_MAX];
        const int fd =
            sd_path_open(ctx_, at(r.name).c_str(), SD_CHK_READ | SD_CHK_WRITE, O_WRONLY | O_CREAT,
                         0666 & ~0022, canon, sizeof canon, &ctx_->err);
        ASSERT_GE(fd, 0) << verror_msg(&ctx_->err);
        close(fd);
        EXPECT_EQ(mode_of(at(r.name)), r.want);
    }
    umask(old);
}

// Relative names are the session's: its folder, never the process's.
TEST_F(SessionOps, WorkingFolderIsTheSessions)
{
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    EXPECT_STREQ(sd_ctx_cwd(ctx_), "/");
    EXPECT_EQ(run(10011, at("sub")), 0) << verror_msg(&ctx_->err);
    EXPECT_EQ(sd_ctx_cwd(ctx_), at("sub"));
    EXPECT_EQ(run(10013, "rel"), 0);
    struct stat st;
    EXPECT_EQ(stat(at("sub/rel").c_str(), &st), 0);
    EXPECT_EQ(run(10011, ".."), 0);
    EXPECT_EQ(sd_ctx_cwd(ctx_), std::string(root_));
    EXPECT_EQ(run(10012, "sub/t"), 0);
    EXPECT_EQ(stat(at("sub/t").c_str(), &st), 0);
    char canon[SD_PATH_MAX];
    ASSERT_EQ(check_rule_allowed(ctx_, "x/../y", SD_CHK_READ, canon, sizeof canon), 1);
    EXPECT_EQ(std::string(canon), at("y"));
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
}

} // namespace
