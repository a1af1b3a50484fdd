#include "cli_server.h"

#include <errno.h>
#include <sys/stat.h>

#include "libkpmo/client/sd_client.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/rpc/kpmo_rpc.h"
#include "libkpmo/server/sd_server.h"
#include "libnet/sock_srv.h"
#include "libpal/tframe/app_frame.h"
#include "libpwd/ipchk.h"
#include "libssl/ssl.h"

namespace kp_test
{

const char k_cli_user[] = "alice";
const char k_cli_pw[] = "alice-pw.7";
const char k_cli_admin_pw[] = "Adm1n-pw.x";

CliServerTest::CliServerTest(const char *dir_name, std::string rights)
    : dir_(dir_name), rights_(std::move(rights))
{
}

void CliServerTest::SetUp()
{
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(libnet_init(), 0);
    ASSERT_EQ(libkpmo_init(), 0);
    ASSERT_EQ(kpmo_cli_init(), 0);
    g_app.app_ver = "1.8.12.0"; // the program sets it at start
    // A fresh daemon knows no failed logins: those of earlier tests in this
    // process would pace every login of this one.
    ipcheck_pace_reset();
    load_conf();
}

void CliServerTest::TearDown()
{
    kpmo_stop_server();
    sd_conf_free(&conf_);
    libkpmo_exit();
    kpmo_cli_uninit();
    if (trusted_) {
        ssl_cli_set_ca_file(nullptr);
        ssl_cli_set_check_host(1);
        trusted_ = false;
    }
}

void CliServerTest::load_conf()
{
    if (!conf_written_) {
        ASSERT_TRUE(mkdir(conf_dir().c_str(), 0700) == 0 || errno == EEXIST);
        ASSERT_TRUE(write_file(conf_dir() + "/users.ini", std::string("[") + k_cli_user +
                                                              "]\npasswd=" + k_cli_pw +
                                                              "\nwrite_enable=1\n" + rights_));
        ASSERT_TRUE(write_file(conf_dir() + "/kpmo.ini",
                               std::string("[kpmo]\nuser=admin\npasswd=") + k_cli_admin_pw +
                                   "\nuser_conf=" + conf_dir() + "/users.ini\n"));
        conf_written_ = true;
    }
    sd_srv_conf_defaults(&conf_);
    ASSERT_EQ(sd_conf_load(&conf_, (conf_dir() + "/kpmo.ini").c_str()), 0);
}

void CliServerTest::start_server(const char *crt, const char *key)
{
    kpmo_stop_server();
    conf_.kpp_server_port = SD_PORT_ANY;
    ASSERT_EQ(sd_conf_set_str(&conf_.kpp_server_addr, "127.0.0.1"), 0);
    conf_.kpps_server_port = crt != nullptr ? SD_PORT_ANY : 0;
    if (crt != nullptr) {
        ASSERT_EQ(sd_conf_set_str(&conf_.kpps_server_addr, "127.0.0.1"), 0);
        ASSERT_EQ(sd_conf_set_str(&conf_.kpps_crt_file, crt), 0);
        ASSERT_EQ(sd_conf_set_str(&conf_.kpps_key_file, key), 0);
    }
    sd_srv_extra_t extra{};
    extra.cmds = sd_cmd_slice_t{rows_.data(), (u32)rows_.size()};
    extra.ops = sd_ns_slice_t{ops_.data(), (u32)ops_.size()};
    ASSERT_EQ(sd_server_start(&conf_, &extra), 0);
    port_ = (int)kpmo_server_port(0);
    tls_port_ = (int)kpmo_server_port(1);
    ASSERT_GT(port_, 1);
}

void CliServerTest::serve(const sd_cmd_t &row)
{
    rows_.push_back(row);
}

void CliServerTest::serve(const sd_ns_op_t &op)
{
    ops_.push_back(op);
}

void CliServerTest::trust(const std::string &ca, int check_host)
{
    trusted_ = true;
    ASSERT_EQ(ssl_cli_set_ca_file(ca.empty() ? nullptr : ca.c_str()), 0);
    ssl_cli_set_check_host(check_host);
    libssl_exit();
    libssl_init();
}

std::string CliServerTest::url_at(int port, bool tls, const std::string &query,
                                  const std::string &user, const std::string &pw,
                                  const std::string &host)
{
    return std::string(tls ? "kpps" : "kpp") + "://" + user + ":" + pw + "@" + host + ":" +
           std::to_string(port) + "/" + (query.empty() ? "" : "?" + query);
}

} // namespace kp_test
