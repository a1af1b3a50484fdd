// The protocol's client against the real server in this process (kpp and
// kpps, challenge login from a configuration file) and against a scripted
// fake server for the answers a current server never gives.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libkpmo/client/sd_client.h"
#include "libkpmo/server/sd_comm.h"
#include "libkpmo/cmd_ioctl/sd_ioctl2.h"
#include "libkpmo/rpc/kpmo_rpc.h"
#include "libkpmo/server/sd_server.h"
#include "libnet/sock_srv.h"
#include "libpack/blobmsg.h"
#include "libpal/basic/pl_coding.h"
#include "libssl/ssl.h"
#include "cli_server.h"
#include "sd_client_int.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/spawn.h"
#include "support/test_pki.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

const char *const k_user = kp_test::k_cli_user;
const char *const k_pw = kp_test::k_cli_pw;

constexpr u32 STR = BLOBMSG_TYPE_STRING, I32 = BLOBMSG_TYPE_INT32, I64 = BLOBMSG_TYPE_INT64;

// ---------------------------------------------------------------------------
// The real server.

class CliServer : public kp_test::CliServerTest
{
  protected:
    CliServer() : CliServerTest("sdcli") {}
    void SetUp() override
    {
        CliServerTest::SetUp();
        if (!HasFatalFailure())
            start_server();
    }
};

TEST_F(CliServer, ConnectLoginInfoExit)
{
    verror_t err = {};
    kpmo_cli_ctx_t *c = kpmo_cli_connect_url(url().c_str(), &err);
    ASSERT_NE(c, nullptr) << err.code << " " << err.message;
    EXPECT_EQ(err.code, 0);
    EXPECT_EQ(c->server_proto, KPMO_VER_REPLY);
    EXPECT_STREQ(c->server_version, "1.8.12.0");
    EXPECT_STREQ(c->pack_name, "lz4");
    EXPECT_EQ(c->pack_id, 1u);
    EXPECT_EQ(c->server_os_type, 2u);
    // Loopback measures under 2 ms unless the machine is very busy.
    EXPECT_TRUE(c->transfer_limit == KPMO_CLI_XFER_FAST || c->transfer_limit == KPMO_CLI_XFER_LAN)
        << c->transfer_limit;
    EXPECT_EQ(c->read_timeout_ms, 15000u);
    EXPECT_EQ(c->write_timeout_ms, 8000u);
    EXPECT_EQ(strlen(c->login_key), 40u);
    for (u8 b : {c->ext_stat, c->positioned_io, c->ver_182, c->opendir2})
        EXPECT_EQ(b, 1);
    EXPECT_EQ(c->windows_server, 0);
    EXPECT_EQ(kpmo_cli_is_windows(c), 0);
    EXPECT_EQ(kpmo_cli_srv_ver_ge_182(c), 1);
    EXPECT_NE(kpmo_cli_log_path(c), nullptr);

    char info[KPMO_CLI_TEXT_SIZE];
    ASSERT_EQ(kpmo_cli_info(c, info, sizeof(info)), 0);
    EXPECT_NE(strstr(info, "ver=[1.8.12.0]"), nullptr) << info;
    EXPECT_NE(strstr(info, "plat=[linux]"), nullptr) << info;
    EXPECT_EQ(kpmo_cli_ping(c), 0);
    EXPECT_EQ(kpmo_cli_exit(c), 0);
}

// The server's refusal reaches the caller's record; nothing is handed out.
TEST_F(CliServer, WrongCredentialsFail)
{
    const struct {
        const char *what, *user, *pw;
    } cases[] = {
        {"wrong password", k_user, "nope"},
        {"unknown user", "mallory", k_pw},
        {"no password", k_user, ""},
    };
    for (const auto &t : cases) {
        verror_t err = {};
        std::string u = std::string("kpp://") + t.user + (t.pw[0] ? ":" : "") + t.pw +
                        "@127.0.0.1:" + std::to_string(port()) + "/";
        EXPECT_EQ(kpmo_cli_connect_url(u.c_str(), &err), nullptr) << t.what;
        EXPECT_EQ(err.code, 1) << t.what;
        EXPECT_STREQ(err.message, "Wrong user or password") << t.what;
    }
}

// Connect logs name the host and port, never the user or the password.
TEST_F(CliServer, CredentialsStayOutOfTheLog)
{
    LogCapture cap;
    verror_t err = {};
    kpmo_cli_ctx_t *c = kpmo_cli_connect_url(url().c_str(), &err);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(cap.contains("block_size=" + std::to_string(c->transfer_limit)));
    kpmo_cli_exit(c);
    EXPECT_FALSE(kpmo_cli_connect_url(url(k_user, "Secret-Typo").c_str(), &err));
    EXPECT_FALSE(cap.contains(k_pw));
    EXPECT_FALSE(cap.contains("Secret-Typo"));
}

// Raw file commands through the request pattern (the file unit builds the
// public calls on the same pattern).
u64 open_append(kpmo_cli_ctx_t *c, const std::string &path)
{
    static const blobmsg_policy_t pol[] = {{"errno", I32}, {"errno_str", STR}, {"fd", I64}};
    blob_attr_t *tb[3] = {};
    if (cli_req_init(c) != 0 || blobmsg_add_string(&c->req, "path", path.c_str()) != 0 ||
        blobmsg_add_i32(&c->req, "flag", OS_OF_WRONLY | OS_OF_CREAT | OS_OF_APPEND) != 0 ||
        blobmsg_add_i32(&c->req, "mode", 0644) != 0 || cli_call(c, SD_CMD_OPEN2, pol, 3, tb) != 0)
        return 0;
    return blobmsg_get_u64(tb[2]);
}

// The cli_ret_t of one write of text at the end of the file.
int append(kpmo_cli_ctx_t *c, u64 fd, const std::string &text)
{
    static const blobmsg_policy_t pol[] = {{"errno", I32}, {"errno_str", STR}, {"len", I32}};
    blob_attr_t *tb[3] = {};
    if (cli_req_init(c) != 0 || blobmsg_add_u64(&c->req, "fd", fd) != 0 ||
        blobmsg_add_i32(&c->req, "flags", 0) != 0 ||
        blobmsg_add_i32(&c->req, "len", (i32)text.size()) != 0 ||
        blobmsg_add_field(&c->req, BLOBMSG_TYPE_BINARY, "data", text.data(), (u32)text.size()) != 0)
        return CLI_RET_NOMEM;
    const int r = cli_call(c, SD_CMD_WRITE, pol, 3, tb);
    if (r == CLI_RET_OK && blobmsg_get_i32(tb[2]) != (i32)text.size())
        return CLI_RET_DATA_LEN;
    return r;
}

// A lost reply (mode 1) is fetched from the old session, a lost request
// (mode 2) is sent again: either way the write lands exactly once and the
// connection goes on in step with the server.
TEST_F(CliServer, RecoveryRunsTheRequestOnce)
{
    for (u32 mode : {KPMO_CLI_FAULT_LOSE_REPLY, KPMO_CLI_FAULT_LOSE_SEND}) {
        SCOPED_TRACE(mode);
        const std::string path = dir_ / ("log" + std::to_string(mode));
        verror_t err = {};
        kpmo_cli_ctx_t *c = kpmo_cli_connect_url(url(k_user, k_pw, "pack=none").c_str(), &err);
        ASSERT_NE(c, nullptr) << err.message;
        ASSERT_EQ(kpmo_cli_enable_reconnect(c), 0) << err.message;
        const u64 fd = open_append(c, path);
        ASSERT_NE(fd, 0u) << c->last_errno_str;
        ASSERT_EQ(append(c, fd, "a"), CLI_RET_OK);
        LogCapture cap;
        kpmo_cli_set_fault_mode(c, mode);
        EXPECT_EQ(append(c, fd, "b"), CLI_RET_OK);
        EXPECT_TRUE(cap.contains(mode == KPMO_CLI_FAULT_LOSE_REPLY ? "KPMO_IOCTL2_ATTACH_CTX_REPLY"
                                                                   : "KPMO_IOCTL2_ATTACH_CTX\n"));
        EXPECT_EQ(c->fault_mode, KPMO_CLI_FAULT_NONE);
        EXPECT_EQ(c->fix_failed, 0);
        EXPECT_EQ(append(c, fd, "c"), CLI_RET_OK);
        EXPECT_EQ(kp_test::read_file(path), "abc");
        // A second break on the same connection recovers as well.
        kpmo_cli_set_fault_mode(c, mode);
        EXPECT_EQ(append(c, fd, "d"), CLI_RET_OK);
        EXPECT_EQ(kp_test::read_file(path), "abcd");
        kpmo_cli_exit(c);
    }
}

// Session calls never start a recovery; a failed recovery marks the
// connection, and from then on every request fails at once.
TEST_F(CliServer, FailedRecoveryIsFinal)
{
    verror_t err = {};
    kpmo_cli_ctx_t *c = kpmo_cli_connect_url(url().c_str(), &err);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(kpmo_cli_enable_reconnect(c), 0);

    kpmo_cli_set_fault_mode(c, KPMO_CLI_FAULT_LOSE_REPLY);
    char id[64];
    EXPECT_EQ(kpmo_cli_ioctl2(c, KPMO_IOCTL2_GET_CTX_ID, nullptr, 0, id, sizeof(id), nullptr), -1);
    EXPECT_EQ(c->fault_mode, KPMO_CLI_FAULT_LOSE_REPLY) << "no recovery ran";
    EXPECT_EQ(c->fix_failed, 0);
    EXPECT_EQ(c->recovery_enabled, 1);

    // A session the server does not know (as after its restart).
    c->server_session_id = 0xFFFFFFFFull;
    EXPECT_EQ(cli_file_ioctl(c, 0, 10002, nullptr, 0), CLI_RET_TIMEOUT);
    EXPECT_EQ(c->fix_failed, 1);
    EXPECT_FALSE(cli_is_open(c));
    const u64 sent = c->sent_count;
    LogCapture cap;
    EXPECT_EQ(kpmo_cli_ping(c), -1);
    EXPECT_EQ(err.code, VERR_TIMEOUT);
    EXPECT_STREQ(err.message, "read data timeout");
    EXPECT_EQ(c->sent_count, sent) << "nothing was sent";
    EXPECT_FALSE(cap.contains("start fix"));
    kpmo_cli_exit(c);
}

// ---------------------------------------------------------------------------
// kpps: the client checks the chain against its authority file and the URL's
// host against the certificate.

// The kpps tests; the trust a test sets ends with it.
class CliTls : public CliServer
{
};

TEST_F(CliTls, ServerIsVerified)
{
    const kp_test::test_pki_t &p = kp_test::test_pki();
    ASSERT_FALSE(p.dir.empty());
    const struct {
        const char *what;
        const std::string &crt, &ca;
        int check_host;
        bool ok;
    } cases[] = {
        {"trusted, host named", p.ip_leaf, p.ca, 1, true},
        {"untrusted authority", p.ip_leaf, p.other_ca, 1, false},
        {"host not named", p.leaf, p.ca, 1, false},
        {"host check off", p.leaf, p.ca, 0, true},
        {"host check off, untrusted", p.leaf, p.other_ca, 0, false},
    };
    for (const auto &t : cases) {
        // Each case a fresh library and server with its own certificate.
        kpmo_stop_server();
        libkpmo_exit();
        ASSERT_EQ(libkpmo_init(), 0);
        load_conf();
        start_server(t.crt.c_str(), p.key_pem.c_str());
        ASSERT_GT(tls_port(), 1);
        trust(t.ca, t.check_host);
        verror_t err = {};
        kpmo_cli_ctx_t *c =
            kpmo_cli_connect_url(url(k_user, k_pw, "plain_login=1", true).c_str(), &err);
        EXPECT_EQ(c != nullptr, t.ok) << t.what << ": " << err.message;
        if (c != nullptr) {
            EXPECT_EQ(c->is_tls, 1);
            EXPECT_EQ(c->allow_plain_login, 1);
            EXPECT_EQ(c->server_proto, KPMO_VER_REPLY) << "challenge login all the same";
            EXPECT_STREQ(c->server_version, "1.8.12.0");
            EXPECT_EQ(kpmo_cli_ping(c), 0);
        }
        kpmo_cli_exit(c);
    }
}

// ---------------------------------------------------------------------------
// A scripted server: one thread accepts connections one after another and
// answers each request as the fields below say.

std::string frame_of(blob_buf_t *b, u8 version = KPMO_VER_REPLY)
{
    const u32 word = pl_get_be32(b->buf);
    const u32 len = kpmo_frame_root_len(word);
    u8 head[KPMO_FRAME_HEAD_LEN];
    kpmo_frame_head_put(head, version, KPMO_CMD_REPLY, word);
    std::string out(reinterpret_cast<char *>(head), sizeof(head));
    out.append(static_cast<const char *>(b->buf) + 4, len - 4);
    return out;
}

class FakeSrv
{
  public:
    // Replies of the scripted server, under mu.
    u8 version = KPMO_VER_REPLY;
    bool probe_ok = false;
    std::string info = "ver=[1.8.12.0]\nplat=[linux]\nlog_file=[/var/log/kpmo.log]\n"
                       "allow_shell=[1]\n";
    std::string ioctl2_answer;
    u32 ping_delay_ms = 0;
    std::map<u32, std::string> raw; // command -> bytes sent once instead of the reply
    std::atomic<bool> hold{false};  // ioctl requests get no reply
    std::atomic<int> held{0};
    std::atomic<int> accepts{0};
    std::mutex mu;
    std::vector<std::string> users;   // init users, in order
    std::vector<std::string> passwds; // and their password texts

    // With a certificate and its key the server speaks TLS (kpps).
    explicit FakeSrv(int port = 0, const char *crt = nullptr, const char *key = nullptr)
    {
        if (crt != nullptr && (tls_ = ssl_srv_conf_new(crt, key)) == nullptr)
            return;
        lfd_ = kp_test::loopback_listen(port, &port_);
        if (lfd_ >= 0)
            th_ = std::thread([this] { run(); });
    }
    ~FakeSrv()
    {
        stop_ = true;
        if (lfd_ >= 0)
            shutdown(lfd_, SHUT_RDWR);
        const int c = cfd_.load();
        if (c >= 0)
            shutdown(c, SHUT_RDWR);
        if (th_.joinable())
            th_.join();
        if (lfd_ >= 0)
            close(lfd_);
        ssl_srv_conf_free(tls_);
    }
    bool ok() const { return lfd_ >= 0; }
    int port() const { return port_; }
    std::string url(const std::string &query = "") const
    {
        return std::string(tls_ ? "kpps" : "kpp") + "://u:p@127.0.0.1:" + std::to_string(port_) +
               "/" + (query.empty() ? "" : "?" + query);
    }

  private:
    void run()
    {
        while (!stop_) {
            const int fd = accept(lfd_, nullptr, nullptr);
            if (fd < 0)
                return;
            accepts++;
            cfd_ = fd;
            serve(fd);
            cfd_ = -1;
            close(fd);
        }
    }
    void serve(int fd)
    {
        net_t nc = {};
        if (tls_ != nullptr) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            nc.type = NET_SOCK_TYPE;
            nc.sock = os_socket_of(fd);
            nc.read_timeout = 60000;
            if (ssl_srv_new(tls_, &nc) == nullptr)
                return;
        }
        serve_frames(fd, tls_ != nullptr ? &nc : nullptr);
        if (nc.ssl != nullptr)
            ssl_srv_free(static_cast<ssl_sess_t *>(nc.ssl));
    }
    void serve_frames(int fd, net_t *nc)
    {
        auto rd = [&](void *b, size_t n) {
            return nc != nullptr ? net_read_n(nc, b, (u32)n, 0) == (int)n
                                 : recv(fd, b, n, MSG_WAITALL) == (ssize_t)n;
        };
        auto wr = [&](const std::string &b) {
            return nc != nullptr ? net_write_n(nc, b.data(), (u32)b.size(), 0) == (int)b.size()
                                 : send(fd, b.data(), b.size(), MSG_NOSIGNAL) == (ssize_t)b.size();
        };
        for (;;) {
            u8 head[KPMO_FRAME_HEAD_LEN];
            if (!rd(head, sizeof(head)) || head[0] != 'K' || head[1] != 'P')
                return;
            const u32 word = pl_get_be32(head + 4);
            std::vector<u8> root(kpmo_frame_root_len(word));
            if (root.size() < 4)
                return;
            pl_put_be32(root.data(), word);
            if (root.size() > 4 && !rd(root.data() + 4, root.size() - 4))
                return;
            std::string out;
            if (!answer(head[3], root, &out))
                return;
            if (!out.empty() && !wr(out))
                return;
        }
    }
    // false: end the connection.
    bool answer(u32 cmd, const std::vector<u8> &root, std::string *out)
    {
        static const blobmsg_policy_t pol[] = {{"user", STR}, {"cmd", I32}, {"passwd", STR}};
        blob_attr_t *tb[3] = {};
        (void)blobmsg_parse_opt(pol, 3, tb, root.data() + 4, (u32)root.size() - 4);
        std::unique_lock<std::mutex> g(mu);
        {
            auto it = raw.find(cmd);
            if (it != raw.end()) {
                *out = it->second;
                raw.erase(it);
                return true;
            }
        }
        if (cmd == SD_CMD_IOCTL && hold) {
            held++;
            return true;
        }
        if (cmd == SD_CMD_IOCTL && tb[1] && blobmsg_get_i32(tb[1]) == 10002 && ping_delay_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(ping_delay_ms));
        blob_buf_t b = {};
        blob_buf_init(&b, BLOBMSG_TYPE_TABLE);
        auto status = [&](int e, const char *msg) {
            blobmsg_add_i32(&b, "errno", e);
            blobmsg_add_string(&b, "errno_str", msg);
        };
        switch (cmd) {
        case SD_CMD_INIT: {
            const std::string user = tb[0] ? blobmsg_get_string(tb[0]) : "";
            users.push_back(user);
            passwds.push_back(tb[2] ? blobmsg_get_string(tb[2]) : "");
            const bool in = user != ":" || probe_ok;
            status(in ? 0 : 1, in ? "" : "Wrong user or password");
            blobmsg_add_i32(&b, "os_type", 2);
            break;
        }
        case SD_CMD_INIT2:
            status(0, "");
            blobmsg_add_i32(&b, "ver", 1);
            blobmsg_add_string(&b, "cert", "0123456789abcdef");
            break;
        case SD_CMD_INFO:
            status(0, "");
            blobmsg_add_string(&b, "info", info.c_str());
            break;
        case SD_CMD_IOCTL2:
            status(0, "");
            if (tb[1] && blobmsg_get_i32(tb[1]) == 102)
                blobmsg_add_field(&b, BLOBMSG_TYPE_BINARY, "data", "7", 2);
            else
                blobmsg_add_field(&b, BLOBMSG_TYPE_BINARY, "data", ioctl2_answer.data(),
                                  (u32)ioctl2_answer.size());
            break;
        case SD_CMD_EXIT:
            blob_buf_free(&b);
            return false;
        default:
            status(0, "");
            break;
        }
        *out = frame_of(&b, version);
        blob_buf_free(&b);
        return true;
    }

    ssl_srv_conf_t *tls_ = nullptr;
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<int> cfd_{-1};
    std::atomic<bool> stop_{false};
    std::thread th_;
};

class CliFake : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(libnet_init(), 0);
        ASSERT_EQ(kpmo_cli_init(), 0);
        ASSERT_TRUE(srv_.ok());
    }
    kpmo_cli_ctx_t *connect(const std::string &query = "")
    {
        err_ = {};
        return kpmo_cli_connect_url(srv_.url(query).c_str(), &err_);
    }
    FakeSrv srv_;
    verror_t err_ = {};
};

// Capabilities follow the version and the platform text exactly.
TEST_F(CliFake, CapabilitiesFollowTheServer)
{
    const struct {
        const char *ver, *plat, *shell;
        u8 shell_allowed, windows, ext_stat, positioned_io, ver_182, opendir2;
    } cases[] = {
        {"1.8.12.0", "linux", "1", 1, 0, 1, 1, 1, 1},
        {"1.8.7", "windows", "1", 1, 1, 1, 1, 1, 1},
        {"1.8.6", "linux", "1", 0, 0, 1, 1, 1, 1}, // shell needs 1.8.7
        {"1.8.12.0", "linux", "0", 0, 0, 1, 1, 1, 1},
        {"1.8.4", "Windows", "1", 0, 0, 1, 1, 1, 0}, // the platform compare is exact
        {"1.8.1", "linux", "1", 0, 0, 1, 1, 0, 0},
        {"1.6.4", "linux", "1", 0, 0, 1, 1, 0, 0},
        {"1.6.3", "linux", "1", 0, 0, 1, 0, 0, 0},
        {"1.5.2", "linux", "1", 0, 0, 0, 0, 0, 0},
    };
    for (const auto &t : cases) {
        std::unique_lock<std::mutex> g(srv_.mu);
        srv_.info = std::string("ver=[") + t.ver + "]\nplat=[" + t.plat +
                    "]\nlog_file=[/l]\nallow_shell=[" + t.shell + "]\n";
        g.unlock();
        kpmo_cli_ctx_t *c = connect();
        ASSERT_NE(c, nullptr) << t.ver << " " << err_.message;
        EXPECT_STREQ(c->server_version, t.ver);
        EXPECT_EQ(kpmo_cli_shell_allowed(c), t.shell_allowed) << t.ver;
        EXPECT_EQ(kpmo_cli_is_windows(c), t.windows) << t.plat;
        EXPECT_EQ(c->ext_stat, t.ext_stat) << t.ver;
        EXPECT_EQ(c->positioned_io, t.positioned_io) << t.ver;
        EXPECT_EQ(c->ver_182, t.ver_182) << t.ver;
        EXPECT_EQ(c->opendir2, t.opendir2) << t.ver;
        if (t.ver_182) {
            EXPECT_STREQ(kpmo_cli_log_path(c), "/l");
        } else {
            EXPECT_EQ(kpmo_cli_log_path(c), nullptr);
            EXPECT_EQ(err_.code, VERR_NOT_IMPLEMENTED);
            EXPECT_STREQ(kpmo_cli_get_last_error(c), KPMO_CLI_UPGRADE_TEXT);
        }
        kpmo_cli_exit(c);
    }
}

// The transfer limit follows the measured round trip of pings: a link
// slower than 100 ms gets the smallest blocks.
TEST_F(CliFake, SlowLinkGetsSmallTransfers)
{
    {
        std::lock_guard<std::mutex> g(srv_.mu);
        srv_.ping_delay_ms = 120;
    }
    kpmo_cli_ctx_t *c = connect();
    ASSERT_NE(c, nullptr) << err_.message;
    EXPECT_EQ(c->transfer_limit, KPMO_CLI_XFER_WAN);
    kpmo_cli_exit(c);
}

// On loopback a round trip of some ms is the machine's load, not a link:
// the pieces stay at their largest; only a server slower than 100 ms to
// answer gets the smallest (above).
TEST_F(CliFake, LoopbackKeepsLargeTransfersUnderLoad)
{
    {
        std::lock_guard<std::mutex> g(srv_.mu);
        srv_.ping_delay_ms = 10;
    }
    kpmo_cli_ctx_t *c = connect();
    ASSERT_NE(c, nullptr) << err_.message;
    EXPECT_EQ(c->transfer_limit, KPMO_CLI_XFER_FAST);
    kpmo_cli_exit(c);
}

// Time-outs out of 1..600 s fall back to their defaults.
TEST_F(CliFake, TimeoutsAreClamped)
{
    const struct {
        const char *query;
        u32 read_ms, write_ms;
    } cases[] = {
        {"", 15000, 8000},
        {"read_timeout=0", 15000, 8000},
        {"read_timeout=1000&write_timeout=-3", 15000, 8000},
        {"read_timeout=600&write_timeout=1", 600000, 1000},
        {"connect_timeout=600&read_timeout=2", 2000, 8000},
    };
    for (const auto &t : cases) {
        kpmo_cli_ctx_t *c = connect(t.query);
        ASSERT_NE(c, nullptr) << t.query;
        EXPECT_EQ(c->read_timeout_ms, t.read_ms) << t.query;
        EXPECT_EQ(c->net.read_timeout, t.read_ms) << t.query;
        EXPECT_EQ(c->write_timeout_ms, t.write_ms) << t.query;
        kpmo_cli_exit(c);
    }
}

// The login paths a server can steer: which users reach it and what the
// caller is told.
TEST_F(CliFake, LoginRefusesDowngrades)
{
    const struct {
        const char *what;
        u8 version;
        bool probe_ok;
        const char *query;
        verr_t code;
        const char *msg;
        std::vector<std::string> users;
    } cases[] = {
        {"challenge", KPMO_VER_REPLY, false, "", 0, "", {":"}},
        {"probe accepted",
         KPMO_VER_REPLY,
         true,
         "",
         VERR_AUTHENTICATION_FAILURE,
         "server accepted the probe login",
         {":"}},
        {"plain only over kpp",
         1,
         false,
         "",
         VERR_NOT_SUPPORTED,
         "server offers only the plain password login",
         {":"}},
        {"plain only over kpp, asked",
         1,
         false,
         "plain_login=1",
         VERR_NOT_SUPPORTED,
         "server offers only the plain password login",
         {":"}},
    };
    for (const auto &t : cases) {
        {
            std::lock_guard<std::mutex> g(srv_.mu);
            srv_.version = t.version;
            srv_.probe_ok = t.probe_ok;
            srv_.users.clear();
        }
        kpmo_cli_ctx_t *c = connect(t.query);
        EXPECT_EQ(c != nullptr, t.code == 0) << t.what;
        EXPECT_EQ(err_.code, t.code) << t.what;
        EXPECT_STREQ(err_.message, t.msg) << t.what;
        std::lock_guard<std::mutex> g(srv_.mu);
        EXPECT_EQ(srv_.users, t.users) << t.what << ": the real user never goes out as init";
        kpmo_cli_exit(c);
    }
}

// Broken reply frames: the result codes and the records they make.
TEST_F(CliFake, BrokenRepliesAreFrameErrors)
{
    const struct {
        const char *what;
        std::string bytes;
        int ret;
        verr_t code;
    } cases[] = {
        {"K then not P", std::string("KX\x02\xff\x02\x00\x00\x04", 8), CLI_RET_NET_DATA,
         VERR_NET_PROTOCOL_ERROR},
        {"P first", std::string("PP\x02\xff\x02\x00\x00\x04", 8), CLI_RET_NET_DATA,
         VERR_NET_PROTOCOL_ERROR},
        {"length 3", std::string("KP\x02\xff\x02\x00\x00\x03", 8), CLI_RET_DATA_LEN,
         VERR_NET_PROTOCOL_ERROR},
        {"short body", std::string("KP\x02\xff\x02\x00\x00\x10xx", 10), CLI_RET_DATA_LEN,
         VERR_NET_PROTOCOL_ERROR},
        {"short head", std::string("KP\x02", 3), CLI_RET_DATA_LEN, VERR_NET_PROTOCOL_ERROR},
        {"silent", "", CLI_RET_TIMEOUT, VERR_TIMEOUT},
        {"no errno", std::string("KP\x02\xff\x02\x00\x00\x04", 8), CLI_RET_NET_DATA,
         VERR_NET_PROTOCOL_ERROR},
    };
    for (const auto &t : cases) {
        kpmo_cli_ctx_t *c = connect("read_timeout=1");
        ASSERT_NE(c, nullptr) << t.what << " " << err_.message;
        if (t.bytes.empty()) {
            srv_.hold = true;
        } else {
            std::lock_guard<std::mutex> g(srv_.mu);
            srv_.raw[SD_CMD_IOCTL] = t.bytes;
        }
        const int r = cli_file_ioctl(c, 0, 10002, nullptr, 0);
        srv_.hold = false;
        EXPECT_EQ(r, t.ret) << t.what;
        kpmo_cli_set_last_error(c, r);
        EXPECT_EQ(err_.code, t.code) << t.what;
        kpmo_cli_exit_local(c);
    }
}

// A read reply taken apart: the bytes of its "data" attribute go straight to
// the caller's room when they fit, wherever the attribute stands; anything
// else stays in the reply buffer for the parser to judge.
TEST_F(CliFake, ReadDataTakenStraightToTheCallersRoom)
{
    const std::string bytes = std::string(999, 'd') + "e";
    const struct {
        const char *what;
        const char *name; // of the data attribute
        u32 len;          // bytes in it
        bool first;       // it comes before the other fields
        u32 room;
        i64 direct; // bytes taken straight, or -1
    } cases[] = {
        {"fits", "data", 1000, false, 1000, 1000},
        {"odd length", "data", 999, false, 1000, 999},
        {"first", "data", 1000, true, 1000, 1000},
        {"longer than the room", "data", 1000, false, 999, -1},
        {"another name", "date", 1000, false, 1000, -1},
        {"empty", "data", 0, false, 1000, 0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        kpmo_cli_ctx_t *c = connect("pack=none");
        ASSERT_NE(c, nullptr) << err_.message;
        blob_buf_t b = {};
        blob_buf_init(&b, BLOBMSG_TYPE_TABLE);
        if (t.first)
            blobmsg_add_field(&b, BLOBMSG_TYPE_BINARY, t.name, bytes.data(), t.len);
        blobmsg_add_i32(&b, "errno", 0);
        blobmsg_add_string(&b, "errno_str", "");
        blobmsg_add_i32(&b, "len", (i32)t.len);
        blobmsg_add_i32(&b, "flags", 0);
        if (!t.first)
            blobmsg_add_field(&b, BLOBMSG_TYPE_BINARY, t.name, bytes.data(), t.len);
        {
            std::lock_guard<std::mutex> g(srv_.mu);
            srv_.raw[SD_CMD_PREAD] = frame_of(&b);
        }
        blob_buf_free(&b);
        ASSERT_EQ(cli_req_init(c), CLI_RET_OK);
        ASSERT_EQ(cli_req_send(c, SD_CMD_PREAD), CLI_RET_OK);
        std::string room(t.room + 8, '\0');
        i64 direct = -2;
        ASSERT_EQ(cli_recv_into(c, room.data(), t.room, &direct), CLI_RET_OK);
        EXPECT_EQ(direct, t.direct);
        // Without its data the reply does not match the read's schema.
        const bool named = strcmp(t.name, "data") == 0;
        blob_attr_t *tb[5] = {};
        ASSERT_EQ(cli_reply_parse(c, sd_proto_READ.rep.rows, 5, tb),
                  named ? CLI_RET_OK : CLI_RET_NET_DATA);
        ASSERT_NE(tb[2], nullptr);
        EXPECT_EQ(blobmsg_get_i32(tb[2]), (i32)t.len);
        if (!named) {
            EXPECT_EQ(room, std::string(room.size(), '\0'));
        } else if (t.direct >= 0) {
            EXPECT_EQ(blobmsg_data_len(tb[4]), 0u);
            EXPECT_EQ(room.substr(0, t.len), bytes.substr(0, t.len));
            EXPECT_EQ(room.substr(t.len), std::string(room.size() - t.len, '\0'));
        } else {
            EXPECT_EQ(std::string(static_cast<const char *>(blobmsg_data(tb[4])),
                                  blobmsg_data_len(tb[4])),
                      bytes.substr(0, t.len));
            EXPECT_EQ(room, std::string(room.size(), '\0'));
        }
        // The next reply is read whole, as ever.
        EXPECT_EQ(kpmo_cli_ping(c), 0);
        kpmo_cli_exit_local(c);
    }
}

// An ioctl2 answer longer than the caller's room is cut and reported.
TEST_F(CliFake, Ioctl2AnswerCut)
{
    kpmo_cli_ctx_t *c = connect();
    ASSERT_NE(c, nullptr);
    {
        std::lock_guard<std::mutex> g(srv_.mu);
        srv_.ioctl2_answer = "0123456789";
    }
    char out[16] = {};
    u32 n = 99;
    EXPECT_EQ(kpmo_cli_ioctl2(c, 12, "x", -1, out, 4, &n), -1);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(out, 5), std::string("0123\0", 5));
    EXPECT_EQ(err_.code, VERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(err_.message, "answer cut to 4 of 10 bytes");

    const void *ref = nullptr;
    EXPECT_EQ(kpmo_cli_ioctl2_ref(c, 12, nullptr, 0, &ref, 10, &n), 0) << "exactly the room";
    EXPECT_EQ(n, 10u);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(ref), n), "0123456789");
    EXPECT_EQ(err_.code, 0);
    kpmo_cli_exit(c);
}

// A stop asked from another thread ends the blocked read with the user-stop
// result, and recovery does not undo it: the server sees no new connection.
TEST_F(CliFake, StopIsNotRecovered)
{
    kpmo_cli_ctx_t *c = connect();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(kpmo_cli_enable_reconnect(c), 0);
    EXPECT_EQ(c->server_session_id, 7u);
    srv_.hold = true;
    std::thread stopper([&] {
        if (kp_test::wait_until([&] { return srv_.held.load() == 1; }, "request held"))
            kpmo_cli_stop(c);
    });
    const int r = cli_file_ioctl(c, 0, 10002, nullptr, 0);
    stopper.join();
    EXPECT_EQ(r, CLI_RET_USER_STOP);
    EXPECT_EQ(srv_.accepts.load(), 1);
    EXPECT_EQ(c->fix_failed, 0);
    kpmo_cli_set_last_error(c, r);
    EXPECT_EQ(err_.code, VERR_GENERAL_FAILURE);
    EXPECT_STREQ(err_.message, "unkown error=6");
    srv_.hold = false;
    kpmo_cli_exit_local(c);
}

// Default ports: 6686 for kpps in any letter case, 6688 otherwise.
TEST(CliUrl, DefaultPorts)
{
    ASSERT_EQ(libnet_init(), 0);
    const struct {
        const char *url;
        int port;
    } cases[] = {
        {"kpp://u:p@127.0.0.1/?connect_timeout=2&read_timeout=1", 6688},
        {"kpps://u:p@127.0.0.1/?connect_timeout=2&read_timeout=1", 6686},
        {"KPPS://u:p@127.0.0.1/?connect_timeout=2&read_timeout=1", 6686},
    };
    for (const auto &t : cases) {
        FakeSrv srv(t.port);
        if (!srv.ok())
            GTEST_SKIP() << "port " << t.port << " is taken";
        verror_t err = {};
        kpmo_cli_ctx_t *c = kpmo_cli_connect_url(t.url, &err);
        // A TLS client tries its handshake twice.
        EXPECT_TRUE(kp_test::wait_until([&] { return srv.accepts.load() >= 1; }, t.url));
        kpmo_cli_exit(c);
    }
}

// Over kpps, a server that offers only the plain password login gets it when
// the URL allows it: the real user then goes out with the password's
// digest form. Without the option the login is refused.
TEST_F(CliTls, PlainLoginOnlyWhenAllowed)
{
    const kp_test::test_pki_t &p = kp_test::test_pki();
    ASSERT_FALSE(p.dir.empty());
    trust(p.ca, 1);
    const struct {
        const char *query;
        bool ok;
        std::vector<std::string> users;
    } cases[] = {
        {"plain_login=1", true, {":", "u"}},
        {"", false, {":"}},
        {"plain_login=0", false, {":"}},
    };
    for (const auto &t : cases) {
        FakeSrv srv(0, p.ip_leaf.c_str(), p.key_pem.c_str());
        ASSERT_TRUE(srv.ok());
        {
            std::lock_guard<std::mutex> g(srv.mu);
            srv.version = 1;
        }
        verror_t err = {};
        kpmo_cli_ctx_t *c = kpmo_cli_connect_url(srv.url(t.query).c_str(), &err);
        EXPECT_EQ(c != nullptr, t.ok) << t.query << ": " << err.message;
        if (!t.ok) {
            EXPECT_EQ(err.code, VERR_NOT_SUPPORTED) << t.query;
        }
        kpmo_cli_exit(c);
        std::lock_guard<std::mutex> g(srv.mu);
        EXPECT_EQ(srv.users, t.users) << t.query;
        if (srv.passwds.size() == 2) {
            EXPECT_EQ(srv.passwds[1].rfind("{SHA}", 0), 0u) << srv.passwds[1];
        }
    }
}

} // namespace
