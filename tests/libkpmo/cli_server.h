// The real server in this process for the client tests: a configuration with
// one user in a scratch folder, listeners on ports the system picks, and the
// URLs that reach them.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "libkpmo/server/sd_server.h"

#include "support/test_util.h"

namespace kp_test
{

// n bytes of a seeded generator: the same for the same seed.
inline std::string bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(rng() & 0xff);
    return s;
}

// Lower-case hexadecimal text of n bytes.
inline std::string hex(const void *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        const unsigned char b = static_cast<const unsigned char *>(p)[i];
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// The user of the configuration, and the administrator's password.
extern const char k_cli_user[];
extern const char k_cli_pw[];
extern const char k_cli_admin_pw[];

class CliServerTest : public ::testing::Test
{
  protected:
    // dir_name: prefix of the scratch folder; rights: more lines of the
    // user's section (it may always write).
    explicit CliServerTest(const char *dir_name, std::string rights = "");

    // Starts the libraries and loads the configuration into conf_; the
    // server is not started yet, so handlers and settings may be set first.
    void SetUp() override;
    // Stops the server and the libraries, frees conf_, and drops the TLS
    // trust a test set.
    void TearDown() override;

    // Writes kpmo.ini and users.ini into conf_dir() (once) and loads them
    // into conf_ (from the defaults).
    void load_conf();
    // The configuration's folder, inside dir_: a folder that holds the
    // server's own secrets is refused whole to a user without the shell
    // right, so the files a test serves live beside it. Keys go there too.
    std::string conf_dir() const { return dir_ / "conf"; }
    // (Re)starts the listeners: kpp, and kpps when a certificate is given.
    void start_server(const char *crt = nullptr, const char *key = nullptr);
    // The TLS client's trust for the next connections: an authority file
    // (empty: none) and whether the URL's host must be in the certificate.
    void trust(const std::string &ca, int check_host);

    int port() const { return port_; }
    int tls_port() const { return tls_port_; }
    // A URL of the server at port (kpps when tls), "/?query" when given.
    static std::string url_at(int port, bool tls, const std::string &query = "",
                              const std::string &user = k_cli_user,
                              const std::string &pw = k_cli_pw,
                              const std::string &host = "127.0.0.1");
    // The same for this server's own listeners.
    std::string url(const std::string &user = k_cli_user, const std::string &pw = k_cli_pw,
                    const std::string &query = "", bool tls = false,
                    const std::string &host = "127.0.0.1") const
    {
        return url_at(tls ? tls_port_ : port_, tls, query, user, pw, host);
    }

    // Stand-ins the next start serves before the server's own rows.
    void serve(const sd_cmd_t &row);
    void serve(const sd_ns_op_t &op);

    TempDir dir_;
    // The record the server runs on.
    sd_srv_conf_t conf_{};

  private:
    std::vector<sd_cmd_t> rows_;
    std::vector<sd_ns_op_t> ops_;
    std::string rights_;
    bool conf_written_ = false;
    bool trusted_ = false;
    int port_ = 0;
    int tls_port_ = 0;
};

} // namespace kp_test
