// The protocol's client against the real server in this process (kpp and
// kpps, challenge login from a configuration file) and against a scripted
// fake server for the answers a current server never gives.
#include <gtest/gtest.h>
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

#include "libkpmo/sd_client.h"
#include "libkpmo/sd_comm.h"
#include "libkpmo/sd_conf.h"
#include "libkpmo/sd_server.h"
#include "libnet/sock_srv.h"
#include "libpack/blobmsg.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/tframe/app_frame.h"
#include "libssl/ssl.h"
#include "sd_client_int.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/wait.h"

// TEMPORARY: the file and directory units define these; until they are
// merged the exit path links against these stand-ins (no handle is ever
// linked in these tests).
__attribute__((weak)) int cli_close(kpmo_cli_ctx_t *, u64)
{
    return 0;
}
__attribute__((weak)) int cli_closedir(kpmo_cli_ctx_t *, u64)
{
    return 0;
}
__attribute__((weak)) void cli_file_free(kpmo_cli_file_t *) {}
__attribute__((weak)) void cli_dir_free(kpmo_cli_dir_t *) {}

namespace
{

const char k_user[] = "alice";
const char k_pw[] = "alice-pw.7";
const char k_admin_pw[] = "Adm1n-pw.x";

constexpr u32 STR = BLOBMSG_TYPE_STRING, I32 = BLOBMSG_TYPE_INT32, I64 = BLOBMSG_TYPE_INT64;

// A server without the ioctl command answers the compressor choice with
// "unsupported"; this stand-in accepts every sub-code.
int stand_in_ioctl(sd_ctx_t *ctx)
{
    return srv_send_error_reply(ctx, 0, "");
}

// ---------------------------------------------------------------------------
// The real server.

class CliServer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(libnet_init(), 0);
        ASSERT_EQ(libkpmo_init(), 0);
        ASSERT_EQ(kpmo_cli_init(), 0);
        g_app.app_ver = "1.8.12.0"; // the program sets it at start
        ASSERT_TRUE(kp_test::write_file(dir_ / "users.ini", std::string("[") + k_user +
                                                                "]\npasswd=" + k_pw +
                                                                "\nwrite_enable=1\n"));
        ASSERT_TRUE(kp_test::write_file(dir_ / "kpmo.ini",
                                        std::string("[kpmo]\nuser=admin\npasswd=") + k_admin_pw +
                                            "\nuser_conf=" + (dir_ / "users.ini") + "\n"));
        ASSERT_EQ(kpmo_load_conf((dir_ / "kpmo.ini").c_str()), 0);
        start(nullptr, nullptr);
    }
    void TearDown() override
    {
        kpmo_stop_server();
        libkpmo_exit();
    }
    // (Re)starts the listeners: kpp, and kpps when a certificate is given.
    void start(const char *crt, const char *key)
    {
        kpmo_stop_server();
        g_srv_conf.kpp_server_port = 1; // the system picks the port
        ASSERT_EQ(sd_conf_set_str(&g_srv_conf.kpp_server_addr, "127.0.0.1"), 0);
        g_srv_conf.kpps_server_port = crt != nullptr ? 1 : 0;
        if (crt != nullptr) {
            ASSERT_EQ(sd_conf_set_str(&g_srv_conf.kpps_server_addr, "127.0.0.1"), 0);
            ASSERT_EQ(sd_conf_set_str(&g_srv_conf.kpps_crt_file, crt), 0);
            ASSERT_EQ(sd_conf_set_str(&g_srv_conf.kpps_key_file, key), 0);
        }
        ASSERT_EQ(kpmo_start_server(), 0);
        port_ = (int)kpmo_server_port(0);
        tls_port_ = (int)kpmo_server_port(1);
        ASSERT_GT(port_, 1);
        verror_t err = {};
        kpmo_cli_ctx_t *c = kpmo_cli_connect_url(url().c_str(), &err);
        if (c == nullptr && strstr(err.message, "unsupported") != nullptr)
            sd_cmd_set_handler(CLI_CMD_IOCTL, stand_in_ioctl);
        kpmo_cli_exit(c);
    }
    std::string url(const std::string &user = k_user, const std::string &pw = k_pw,
                    const std::string &query = "", bool tls = false,
                    const std::string &host = "127.0.0.1")
    {
        return std::string(tls ? "kpps" : "kpp") + "://" + user + ":" + pw + "@" + host + ":" +
               std::to_string(tls ? tls_port_ : port_) + "/" + (query.empty() ? "" : "?" + query);
    }

    kp_test::TempDir dir_{"sdcli"};
    int port_ = 0;
    int tls_port_ = 0;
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
    EXPECT_EQ(c->transfer_limit, KPMO_CLI_XFER_FAST) << "loopback";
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
                        "@127.0.0.1:" + std::to_string(port_) + "/";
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
    kpmo_cli_exit(c);
    EXPECT_FALSE(kpmo_cli_connect_url(url(k_user, "Secret-Typo").c_str(), &err));
    EXPECT_TRUE(cap.contains("block_size=2097152"));
    EXPECT_FALSE(cap.contains(k_pw));
    EXPECT_FALSE(cap.contains("Secret-Typo"));
}

} // namespace
