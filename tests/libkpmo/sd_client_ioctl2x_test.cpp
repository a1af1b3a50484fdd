// The client's ioctl2 calls for variables, file-system queries and the
// runners against recording stand-ins in the real server: the sub-code and
// the exact text each call sends, and what it takes from an answer,
// malformed answers included.
#include <string.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "libkpmo/client/sd_client.h"
#include "libpal/string/str_kv.h"
#include "libpwd/libpwd.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_ns.h"
#include "libkpmo/server/sd_server.h"
#include "cli_server.h"

namespace
{

struct seen_t {
    u32 code;
    std::string data; // as sent, its NUL included
};

// What the stand-ins saw and what they answer, per sub-code.
std::vector<seen_t> g_seen;
std::map<u32, std::string> g_answer;

template <u32 CODE> int record(sd_ctx_t *, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    g_seen.push_back({CODE, std::string(reinterpret_cast<const char *>(in->data), in->len)});
    const std::string &a = g_answer[CODE];
    sd_ns_put(out, a.data(), (u32)a.size());
    return 0;
}

constexpr u32 CONF = 10, CONF_SET = 11, VAR = 12, STATVFS = 10001, READLINK = 10002,
              LLSXATTR = 10003, LGETXATTR = 10004, LRMXATTR = 10005, CDIR = 10007, REALPATH = 10008,
              UMASK = 10009, CRC32 = 10010, SMART = 10100, SHELL = 10101, VSS_MOUNT = 10111,
              VSS_UMOUNT = 10112;

class CliIoctl2x : public kp_test::CliServerTest
{
  protected:
    CliIoctl2x() : CliServerTest("cliioctl2x_conf") {}
    void SetUp() override
    {
        CliServerTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
#define KP_RECORD(c) serve(sd_ns_op_t{c, #c, SD_NS_IOCTL2, SD_RIGHT_NONE, record<c>})
        KP_RECORD(CONF);
        KP_RECORD(CONF_SET);
        KP_RECORD(VAR);
        KP_RECORD(STATVFS);
        KP_RECORD(READLINK);
        KP_RECORD(LLSXATTR);
        KP_RECORD(LGETXATTR);
        KP_RECORD(LRMXATTR);
        KP_RECORD(CDIR);
        KP_RECORD(REALPATH);
        KP_RECORD(UMASK);
        KP_RECORD(CRC32);
        KP_RECORD(SMART);
        KP_RECORD(SHELL);
        KP_RECORD(VSS_MOUNT);
        KP_RECORD(VSS_UMOUNT);
#undef KP_RECORD
        start_server();
        ASSERT_FALSE(HasFatalFailure());
        conn_ = kpmo_cli_connect(url().c_str(), nullptr, &err_);
        ASSERT_NE(conn_, nullptr) << verror_msg(&err_);
        g_seen.clear();
        g_answer.clear();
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

std::string text(const char *t)
{
    return std::string(t, strlen(t) + 1);
}

TEST_F(CliIoctl2x, EachCallSendsItsTextAndTakesItsAnswer)
{
    char buf[64];
    std::string got; // what the call handed back, as text
    os_statvfs_t st{};
    u32 word = 0;
    struct row {
        const char *what;
        u32 code;
        std::string answer;
        std::function<int()> call;
        std::string sent; // with its NUL
        int result;
        std::function<std::string()> out;
    };
    auto buf_text = [&] { return std::string(buf); };
    const std::vector<row> rows = {
        {"var", VAR, text("0"), [&] { return kpmo_cli_var_get(conn_, "uid", "root", buf, 64); },
         text("uid\troot"), 0, buf_text},
        {"statvfs", STATVFS, text("1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t18446744073709551615"),
         [&] { return kpmo_cli_statvfs(conn_, "/x y", &st); }, text("/x y"), 0,
         [&] {
             return std::to_string(st.bsize) + "," + std::to_string(st.frsize) + "," +
                    std::to_string(st.blocks) + "," + std::to_string(st.bfree) + "," +
                    std::to_string(st.bavail) + "," + std::to_string(st.files) + "," +
                    std::to_string(st.ffree) + "," + std::to_string(st.favail) + "," +
                    std::to_string(st.fsid) + "," + std::to_string(st.flag) + "," +
                    std::to_string(st.namemax);
         }},
        {"readlink", READLINK, "abc", [&] { return kpmo_cli_readlink(conn_, "/l", buf, 8); },
         text("/l"), 3, buf_text},
        {"llistxattr", LLSXATTR, std::string("user.a\0user.b\0", 14),
         [&] { return kpmo_cli_llistxattr(conn_, "/f", buf, 64); }, text("/f"), 14,
         [&] { return std::string(buf, 14); }},
        {"lgetxattr", LGETXATTR, std::string("v\0w", 3),
         [&] { return kpmo_cli_lgetxattr(conn_, "/f", "user.a", buf, 64); }, text("/f\tuser.a"), 3,
         [&] { return std::string(buf, 3); }},
        {"lremovexattr", LRMXATTR, "", [&] { return kpmo_cli_lremovexattr(conn_, "/f", "user.a"); },
         text("/f\tuser.a"), 0, [] { return std::string(); }},
        {"cdir", CDIR, text("/a/b/"),
         [&] {
             strcpy(buf, "/a/");
             return kpmo_cli_cdir(conn_, buf, sizeof buf, "b");
         },
         text("/a/\tb"), 0, buf_text},
        {"realpath", REALPATH, text("/a/"),
         [&] { return kpmo_cli_realpath(conn_, "/a/b/", "..", buf, 64); }, text("/a/b/\t.."), 0,
         buf_text},
        {"umask", UMASK, text("22"), [&] { return kpmo_cli_umask(conn_, 0x12, &word); }, text("12"),
         0, [&] { return std::to_string(word); }},
        {"crc32", CRC32, text("cbf43926"), [&] { return kpmo_cli_crc32(conn_, "/f", &word); },
         text("/f"), 0, [&] { return std::to_string(word); }},
        {"smart scan", SMART, text("[]"), [&] { return kpmo_cli_smart_scan(conn_, buf, 64); },
         text("--scan"), 0, buf_text},
        {"smart info", SMART, text("{}"),
         [&] { return kpmo_cli_smart_info(conn_, "/dev/sda", buf, 64); },
         text("--smart=on -j -a /dev/sda"), 0, buf_text},
        {"smart test", SMART, text("ok"),
         [&] { return kpmo_cli_smart_test(conn_, "short", "/dev/sda", buf, 64); },
         text("-t force -t short /dev/sda"), 0, buf_text},
        {"smart abort", SMART, text("ok"),
         [&] { return kpmo_cli_smart_abort(conn_, "/dev/sda", buf, 64); }, text("-X /dev/sda"), 0,
         buf_text},
        {"shell line", SHELL, text("out"),
         [&] { return kpmo_cli_shell_cmd(conn_, "show info", buf, 64); }, text("show info"), 0,
         buf_text},
        {"conf", CONF, text("allow_add_user=1\nallow_set_readonly=1"),
         [&] { return kpmo_cli_conf_get(conn_, buf, 64); }, "", 38, buf_text},
        {"vss mount", VSS_MOUNT, text("/snap/1"),
         [&] { return kpmo_cli_vss_mount(conn_, "C:", buf, 64); }, text("C:"), 0, buf_text},
        {"vss umount", VSS_UMOUNT, "", [&] { return kpmo_cli_vss_umount(conn_); }, "", 0,
         [] { return std::string(); }},
    };
    const std::map<std::string, std::string> want_out = {
        {"var", "0"},
        {"statvfs", "1,2,3,4,5,6,7,8,9,10,18446744073709551615"},
        {"readlink", "abc"},
        {"llistxattr", std::string("user.a\0user.b\0", 14)},
        {"lgetxattr", std::string("v\0w", 3)},
        {"lremovexattr", ""},
        {"cdir", "/a/b/"},
        {"realpath", "/a/"},
        {"umask", std::to_string(0x22)},
        {"crc32", std::to_string(0xcbf43926u)},
        {"smart scan", "[]"},
        {"smart info", "{}"},
        {"smart test", "ok"},
        {"smart abort", "ok"},
        {"shell line", "out"},
        {"conf", "allow_add_user=1\nallow_set_readonly=1"},
        {"vss mount", "/snap/1"},
        {"vss umount", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        g_seen.clear();
        g_answer[r.code] = r.answer;
        memset(buf, 0x55, sizeof buf);
        EXPECT_EQ(r.call(), r.result) << verror_msg(&err_);
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].code, r.code);
        EXPECT_EQ(g_seen[0].data, r.sent);
        EXPECT_EQ(r.out(), want_out.at(r.what));
    }
}

TEST_F(CliIoctl2x, MalformedAnswersFail)
{
    os_statvfs_t st{};
    u32 word = 7;
    char buf[8];
    struct row {
        const char *what;
        u32 code;
        std::string answer;
        std::function<int()> call;
    };
    const std::vector<row> rows = {
        {"statvfs of ten numbers", STATVFS, text("1\t2\t3\t4\t5\t6\t7\t8\t9\t10"),
         [&] { return kpmo_cli_statvfs(conn_, "/", &st); }},
        {"statvfs of twelve numbers", STATVFS, text("1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12"),
         [&] { return kpmo_cli_statvfs(conn_, "/", &st); }},
        {"statvfs number too large", STATVFS,
         text("1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t18446744073709551616"),
         [&] { return kpmo_cli_statvfs(conn_, "/", &st); }},
        {"statvfs negative", STATVFS, text("-1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11"),
         [&] { return kpmo_cli_statvfs(conn_, "/", &st); }},
        {"statvfs of the empty text", STATVFS, text(""),
         [&] { return kpmo_cli_statvfs(conn_, "/", &st); }},
        {"crc32 of the empty text", CRC32, text(""),
         [&] { return kpmo_cli_crc32(conn_, "/f", &word); }},
        {"crc32 not hexadecimal", CRC32, text("12g"),
         [&] { return kpmo_cli_crc32(conn_, "/f", &word); }},
        {"umask of the empty text", UMASK, text(""),
         [&] { return kpmo_cli_umask(conn_, 0, &word); }},
        {"text without its end", REALPATH, "/abcdefg",
         [&] { return kpmo_cli_realpath(conn_, "/", "x", buf, sizeof buf); }},
        {"link target filling the room", READLINK, "abcdefgh",
         [&] { return kpmo_cli_readlink(conn_, "/l", buf, sizeof buf); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        g_answer[r.code] = r.answer;
        word = 7;
        EXPECT_EQ(r.call(), -1);
        EXPECT_NE(err_.code, 0);
        EXPECT_EQ(word, 7u) << "nothing taken from a bad answer";
    }
}

TEST_F(CliIoctl2x, ReadonlyLockedReadsItsLineAndItsVersion)
{
    struct row {
        const char *version;
        std::string answer;
        int locked;
        bool sent;
    };
    const row rows[] = {
        {"1.8.12", text("allow_add_user=1\nallow_set_readonly=0"), 1, true},
        {"1.8.12", text("allow_add_user=0\nallow_set_readonly=1"), 0, true},
        {"1.8.12", text("allow_set_readonly=0\nallow_add_user=1"), 1, true},
        {"1.8.12", text("allow_set_readonly=00"), 0, true},
        {"1.8.12", text("xallow_set_readonly=0"), 0, true},
        {"1.6.1", text("allow_set_readonly=0"), 1, true},
        {"1.6.0", text("allow_set_readonly=0"), 0, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.version + (" " + r.answer));
        snprintf(conn_->server_version, sizeof conn_->server_version, "%s", r.version);
        g_answer[CONF] = r.answer;
        g_seen.clear();
        int locked = -1;
        EXPECT_EQ(kpmo_cli_readonly_locked(conn_, &locked), 0) << verror_msg(&err_);
        EXPECT_EQ(locked, r.locked);
        EXPECT_EQ(g_seen.size(), r.sent ? 1u : 0u);
    }
}

// The credentials go enciphered under the login key; the server's decoder
// gives them back, and the other lines travel as they are.
TEST_F(CliIoctl2x, ConfSetEnciphersTheCredentials)
{
    ASSERT_EQ(kpmo_cli_conf_set(conn_, "user=bob\npasswd=pw-x.1\nreadonly=1"), 0)
        << kpmo_cli_get_last_error(conn_);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].code, CONF_SET);
    const std::string sent = g_seen[0].data.c_str();
    EXPECT_EQ(sent.find("bob"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("pw-x.1"), std::string::npos) << sent;
    EXPECT_NE(sent.find("readonly=1"), std::string::npos) << sent;
    char user[LIBPWD_PWD_SIZE], enc[LIBPWD_PWD_SIZE], pw[LIBPWD_PWD_SIZE];
    ASSERT_EQ(str_kv_get_line(sent.c_str(), "user", enc, sizeof enc) >= 0, true);
    ASSERT_EQ(libpwd_pwd_decode(enc, conn_->login_key, user, sizeof user), 0);
    EXPECT_STREQ(user, "bob");
    ASSERT_EQ(str_kv_get_line(sent.c_str(), "passwd", enc, sizeof enc) >= 0, true);
    ASSERT_EQ(libpwd_pwd_decode(enc, conn_->login_key, pw, sizeof pw), 0);
    EXPECT_STREQ(pw, "pw-x.1");

    g_seen.clear();
    ASSERT_EQ(kpmo_cli_conf_set(conn_, "readonly=0"), 0);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].data, text("readonly=0"));
    const std::string big(9000, 'x');
    EXPECT_EQ(kpmo_cli_conf_set(conn_, big.c_str()), -1);
}

TEST_F(CliIoctl2x, TooLongArgumentIsRefusedBeforeSending)
{
    const std::string path(5000, 'p');
    char buf[16];
    const u64 sent = conn_->sent_count;
    EXPECT_EQ(kpmo_cli_lgetxattr(conn_, path.c_str(), "user.a", buf, sizeof buf), -1);
    EXPECT_EQ(err_.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(kpmo_cli_realpath(conn_, "/", path.c_str(), buf, sizeof buf), -1);
    EXPECT_EQ(conn_->sent_count, sent) << "nothing went out";
}

} // namespace

// The server of this system has no volume snapshots: both calls report its
// answer. A server older than 1.6.7 is refused before anything is sent.
class CliVss : public kp_test::CliServerTest
{
  protected:
    CliVss() : CliServerTest("clivss_conf") {}
};

TEST_F(CliVss, TheServerAnswersUnsupported)
{
    start_server();
    ASSERT_FALSE(HasFatalFailure());
    verror_t err{};
    kpmo_cli_ctx_t *conn = kpmo_cli_connect(url().c_str(), nullptr, &err);
    ASSERT_NE(conn, nullptr) << verror_msg(&err);
    char buf[4096];
    strcpy(buf, "untouched");
    EXPECT_EQ(kpmo_cli_vss_mount(conn, "/dev/sda1", buf), -1);
    EXPECT_EQ(err.code, -37);
    EXPECT_STREQ(kpmo_cli_get_last_error(conn),
                 "unsupported commands, please upgrade kpmo to the latest version");
    EXPECT_STREQ(buf, "");
    memset(&err, 0, sizeof err);
    EXPECT_EQ(kpmo_cli_vss_umount(conn), -1);
    EXPECT_EQ(err.code, -37);
    EXPECT_STREQ(kpmo_cli_get_last_error(conn),
                 "unsupported commands, please upgrade kpmo to the latest version");
    // The connection goes on.
    char real[64];
    EXPECT_EQ(kpmo_cli_realpath(conn, "/a/b/", "..", real, sizeof real), 0)
        << kpmo_cli_get_last_error(conn);
    EXPECT_STREQ(real, "/a/");

    snprintf(conn->server_version, sizeof conn->server_version, "1.6.6.0");
    EXPECT_EQ(kpmo_cli_vss_mount(conn, "/dev/sda1", buf), -1);
    EXPECT_EQ(err.code, -12);
    EXPECT_STREQ(kpmo_cli_get_last_error(conn),
                 "not supported, please upgrade kpmo to the latest version");
    kpmo_cli_exit(conn);
    kpmo_stop_server();
}
