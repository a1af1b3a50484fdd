// TLS sessions against openssl s_server / s_client on loopback, and against
// each other.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "libnet/net.h"
#include "libpal/basic/pl_fault.h"
#include "libpal/basic/pl_time.h"
#include "libssl/ssl.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/spawn.h"
#include "support/test_pki.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

// Large, so that a return long before it can only be the sound end of a read.
constexpr u32 k_timeout_ms = 30000;

using certs_t = kp_test::test_pki_t;

const certs_t &certs()
{
    return kp_test::test_pki();
}

// A child process whose standard input we write and whose output we read.
struct peer_t {
    pid_t pid = -1;
    int in = -1;  // its standard input
    int out = -1; // its standard output and error
    std::string seen;

    bool start(const std::vector<std::string> &args)
    {
        int pin[2], pout[2];
        if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0)
            return false;
        kp_test::spawn_opts_t o;
        o.in_fd = pin[0];
        o.out_fd = pout[1];
        pid = kp_test::spawn(args, o);
        close(pin[0]);
        close(pout[1]);
        in = pin[1];
        out = pout[0];
        return pid > 0;
    }
    // Reads its output until `text` appeared; false (and a failure) when it
    // ends or the wait limit passes first.
    bool wait_for(const std::string &text, size_t from = 0)
    {
        const auto end = clk::now() + 30s;
        while (seen.find(text, from) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now());
            struct pollfd p = {out, POLLIN, 0};
            const int n = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (n < 0 && errno == EINTR)
                continue;
            char buf[4096];
            const ssize_t got = n > 0 ? read(out, buf, sizeof(buf)) : -1;
            if (got <= 0) {
                ADD_FAILURE() << "waiting for [" << text << "], peer printed:\n" << seen;
                return false;
            }
            seen.append(buf, static_cast<size_t>(got));
        }
        return true;
    }
    // Everything it prints until it ends.
    void drain()
    {
        char buf[4096];
        ssize_t got;
        while ((got = read(out, buf, sizeof(buf))) > 0)
            seen.append(buf, static_cast<size_t>(got));
    }
    void send(const std::string &s) { ASSERT_EQ(write(in, s.data(), s.size()), (ssize_t)s.size()); }
    void close_in()
    {
        if (in >= 0)
            close(in);
        in = -1;
    }
    int wait_end()
    {
        close_in();
        drain();
        const int st = kp_test::reap(pid);
        pid = -1;
        return st;
    }
    ~peer_t()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            kp_test::reap(pid);
        }
        close_in();
        if (out >= 0)
            close(out);
    }
};

int listen_loopback(int *port)
{
    const int fd = kp_test::loopback_listen(0, port);
    if (fd < 0)
        ADD_FAILURE() << "listen: " << strerror(errno);
    return fd;
}

int connect_loopback(int port)
{
    const int fd = kp_test::loopback_connect(port);
    if (fd < 0)
        ADD_FAILURE() << "connect: " << strerror(errno);
    return fd;
}

int accept_one(int lfd)
{
    struct pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) {
        ADD_FAILURE() << "no connection came";
        return -1;
    }
    return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

// A zeroed socket connection over fd, which it makes non-blocking.
void net_over(net_t *nc, int fd, u32 timeout_ms = k_timeout_ms, const char *host = "")
{
    memset(nc, 0, sizeof(*nc));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    nc->type = NET_SOCK_TYPE;
    nc->sock = os_socket_of(fd);
    nc->read_timeout = timeout_ms;
    snprintf(nc->host, sizeof(nc->host), "%s", host);
}

int port_of_accept_line(const std::string &seen)
{
    const size_t at = seen.find("ACCEPT ");
    const size_t colon = seen.find_last_of(':', seen.find('\n', at));
    return atoi(seen.c_str() + colon + 1);
}

struct srv_conf_ptr {
    ssl_srv_conf_t *p;
    ~srv_conf_ptr() { ssl_srv_conf_free(p); }
};
struct cli_conf_ptr {
    ssl_cli_conf_t *p;
    ~cli_conf_ptr() { ssl_cli_conf_free(p); }
};

// ---------------------------------------------------------------------------
// Our server, openssl s_client.

struct srv_case_t {
    const char *name;
    bool der_key;
    bool chain_file;
    int certs_sent; // certificates s_client shows
};

class TlsServer : public ::testing::TestWithParam<srv_case_t>
{
};

TEST_P(TlsServer, HandshakeAndDataWithOpensslClient)
{
    const certs_t &c = certs();
    ASSERT_FALSE(c.dir.empty());
    const srv_case_t &t = GetParam();
    srv_conf_ptr conf{ssl_srv_conf_new((t.chain_file ? c.chain : c.leaf).c_str(),
                                       (t.der_key ? c.key_der : c.key_pem).c_str())};
    ASSERT_NE(conf.p, nullptr);
    int port = 0;
    const int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    peer_t cli;
    ASSERT_TRUE(cli.start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                           "-tls1_2", "-showcerts", "-CAfile", c.ca}));
    cli.send("ping from client\n");
    const int fd = accept_one(lfd);
    close(lfd);
    ASSERT_GE(fd, 0);
    net_t nc;
    net_over(&nc, fd);
    LogCapture cap;
    ssl_sess_t *s = ssl_srv_new(conf.p, &nc);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(nc.ssl, s);
    EXPECT_TRUE(cap.contains(LOG_VERB, "sslcli", "Proto=[TLSv1.2] Cipher=["));
    char buf[17] = {};
    EXPECT_EQ(nc.ssl_read(&nc, buf, 17), 17);
    EXPECT_EQ(std::string(buf, 17), "ping from client\n");
    const std::string reply = "pong from server\n";
    EXPECT_EQ(nc.ssl_write(&nc, reply.data(), (u32)reply.size()), (int)reply.size());
    EXPECT_TRUE(cli.wait_for(reply));
    EXPECT_TRUE(cli.wait_for("Verify return code: 0 (ok)"));
    cli.wait_end();
    EXPECT_NE(cli.seen.find("Protocol  : TLSv1.2"), std::string::npos) << cli.seen;
    size_t n = 0;
    for (size_t at = 0;
         (at = cli.seen.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at)
        ++n;
    EXPECT_EQ(n, (size_t)t.certs_sent);
    ssl_srv_free(s);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Keys, TlsServer,
                         ::testing::Values(srv_case_t{"pem_key", false, false, 1},
                                           srv_case_t{"der_key", true, false, 1},
                                           srv_case_t{"chain", false, true, 2}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(TlsServerConf, RefusesWhatCannotServe)
{
    const certs_t &c = certs();
    ASSERT_FALSE(c.dir.empty());
    const std::string garbage = c.dir + "/garbage.pem";
    ASSERT_TRUE(kp_test::write_file(garbage, "not a certificate\n"));
    ASSERT_EQ(chmod(garbage.c_str(), 0600), 0);
    // The right key, but readable by others.
    const std::string open_key = c.dir + "/open.key";
    ASSERT_TRUE(kp_test::write_file(open_key, kp_test::read_file(c.key_pem)));
    ASSERT_EQ(chmod(open_key.c_str(), 0644), 0);
    struct {
        std::string cert, key, log;
    } cases[] = {
        {c.dir + "/missing.pem", c.key_pem, "SSL_CTX_use_certificate"},
        {garbage, c.key_pem, "SSL_CTX_use_certificate"},
        {c.leaf, c.dir + "/missing.key", "OSSL_DECODER_from_data"},
        {c.leaf, garbage, "OSSL_DECODER_from_data"},
        {c.leaf, open_key, "may be read by group or others"},
        // The key of another certificate.
        {c.leaf, c.other_key, "does not match"},
    };
    for (const auto &t : cases) {
        LogCapture cap;
        EXPECT_EQ(ssl_srv_conf_new(t.cert.c_str(), t.key.c_str()), nullptr)
            << t.cert << " " << t.key;
        EXPECT_TRUE(cap.contains(LOG_ERR, "sslcli", t.log)) << t.cert << " " << t.key;
    }
}

// A client that never speaks: the handshake ends with the transport's time-out.
TEST(TlsServerConf, SilentClientEndsHandshake)
{
    const certs_t &c = certs();
    ASSERT_FALSE(c.dir.empty());
    srv_conf_ptr conf{ssl_srv_conf_new(c.leaf.c_str(), c.key_pem.c_str())};
    ASSERT_NE(conf.p, nullptr);
    int port = 0;
    const int lfd = listen_loopback(&port);
    const int cfd = connect_loopback(port);
    const int fd = accept_one(lfd);
    ASSERT_GE(fd, 0);
    net_t nc;
    net_over(&nc, fd, 300);
    EXPECT_EQ(ssl_srv_new(conf.p, &nc), nullptr);
    EXPECT_EQ(nc.ssl, nullptr);
    // Why, in words, for the caller's one line with the peer.
    EXPECT_STREQ(verror_msg(&nc.err), "the client did not finish the handshake in time");
    close(fd);
    close(cfd);
    close(lfd);
}

// ---------------------------------------------------------------------------
// Our client, openssl s_server.

struct cli_case_t {
    const char *name;
    bool trusted_ca;
    const char *host;
    int check_host;
    const char *server_cipher; // NULL: s_server's default
    const char *cipher;        // ours
    bool ok;
};

class TlsClient : public ::testing::TestWithParam<cli_case_t>
{
  protected:
    void TearDown() override
    {
        ssl_cli_set_check_host(1);
        ssl_cli_set_ca_file(nullptr);
    }
};

TEST_P(TlsClient, AgainstOpensslServer)
{
    const certs_t &c = certs();
    ASSERT_FALSE(c.dir.empty());
    const cli_case_t &t = GetParam();
    ssl_cli_set_ca_file((t.trusted_ca ? c.ca : c.dir + "/ca2.pem").c_str());
    ssl_cli_set_check_host(t.check_host);
    cli_conf_ptr conf{ssl_cli_conf_new()};
    ASSERT_NE(conf.p, nullptr);
    std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept",
                                  "1",       "-cert",    c.leaf,    "-key",        c.key_pem};
    if (t.server_cipher) {
        // -cipher names TLS 1.2 suites; TLS 1.3 would pick its own.
        args.push_back("-tls1_2");
        args.push_back("-cipher");
        args.push_back(t.server_cipher);
    }
    peer_t srv;
    ASSERT_TRUE(srv.start(args));
    ASSERT_TRUE(srv.wait_for("ACCEPT "));
    ASSERT_TRUE(srv.wait_for("\n", srv.seen.find("ACCEPT ")));
    const int fd = connect_loopback(port_of_accept_line(srv.seen));
    ASSERT_GE(fd, 0);
    net_t nc;
    net_over(&nc, fd, k_timeout_ms, t.host);
    int err = 0;
    ssl_sess_t *s = ssl_cli_connect2(conf.p, &nc, t.cipher, &err);
    if (!t.ok) {
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(err, -1);
        EXPECT_EQ(nc.ssl, nullptr);
        close(fd);
        return;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(nc.ssl, s);
    const std::string hello = "hello from client\n";
    EXPECT_EQ(nc.ssl_write(&nc, hello.data(), (u32)hello.size()), (int)hello.size());
    EXPECT_TRUE(srv.wait_for(hello));
    const std::string reply = "hello from server\n";
    srv.send(reply);
    char buf[64] = {};
    EXPECT_EQ(nc.ssl_read(&nc, buf, (u32)reply.size()), (int)reply.size());
    EXPECT_EQ(std::string(buf, reply.size()), reply);
    ssl_cli_free(s);
    close(fd);
    srv.wait_end();
    if (t.server_cipher) {
        EXPECT_NE(srv.seen.find(std::string("CIPHER is ") + t.server_cipher), std::string::npos)
            << srv.seen;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Verify, TlsClient,
    ::testing::Values(
        cli_case_t{"trusted", true, "localhost", 1, nullptr, nullptr, true},
        cli_case_t{"untrusted_ca", false, "localhost", 1, nullptr, nullptr, false},
        cli_case_t{"untrusted_ca_check_off", false, "localhost", 0, nullptr, nullptr, false},
        cli_case_t{"host_mismatch", true, "other.example", 1, nullptr, nullptr, false},
        cli_case_t{"host_mismatch_check_off", true, "other.example", 0, nullptr, nullptr, true},
        cli_case_t{"no_host", true, "", 1, nullptr, nullptr, true},
        cli_case_t{"forced_suite", true, "localhost", 1, "AES256-SHA", "aes_256_ecb", true},
        cli_case_t{"forced_suite_not_offered", true, "localhost", 1, "ECDHE-RSA-AES128-GCM-SHA256",
                   "aes_256_ecb", false},
        cli_case_t{"other_name_offers_all", true, "localhost", 1, "ECDHE-RSA-AES128-GCM-SHA256",
                   "aes_128_cbc", true}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(TlsClientHost, CheckOffIsLoggedOnce)
{
    const certs_t &c = certs();
    ASSERT_FALSE(c.dir.empty());
    ssl_cli_set_ca_file(c.ca.c_str());
    ssl_cli_set_check_host(0);
    cli_conf_ptr conf{ssl_cli_conf_new()};
    ASSERT_NE(conf.p, nullptr);
    LogCapture cap;
    for (int i = 0; i < 2; ++i) {
        int port = 0;
        const int lfd = listen_loopback(&port);
        const int fd = connect_loopback(port);
        const int afd = accept_one(lfd);
        close(afd); // no TLS peer: only the log line matters here
        net_t nc;
        net_over(&nc, fd, k_timeout_ms, "localhost");
        EXPECT_EQ(ssl_cli_connect2(conf.p, &nc, nullptr, nullptr), nullptr);
        close(fd);
        close(lfd);
    }
    int n = 0;
    for (const LogRecord &r : cap.records())
        n += r.message.find("host names are not checked") != std::string::npos;
    EXPECT_EQ(n, 1);
    ssl_cli_set_check_host(1);
    ssl_cli_set_ca_file(nullptr);
}

// A TCP server that reads the client's hello and closes: the caller is told to
// retry.
TEST(TlsClientHost, PeerClosingDuringHandshakeIsRetry)
{
    cli_conf_ptr conf{ssl_cli_conf_new()};
    ASSERT_NE(conf.p, nullptr);
    int port = 0;
    const int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    std::thread srv([lfd] {
        const int fd = accept_one(lfd);
        unsigned char hdr[5];
        if (fd < 0 || recv(fd, hdr, 5, MSG_WAITALL) != 5) {
            ADD_FAILURE() << "no client hello";
        } else {
            std::vector<unsigned char> body((hdr[3] << 8) | hdr[4]);
            EXPECT_EQ(recv(fd, body.data(), body.size(), MSG_WAITALL), (ssize_t)body.size());
        }
        close(fd);
    });
    const int fd = connect_loopback(port);
    net_t nc;
    net_over(&nc, fd);
    int err = 0;
    EXPECT_EQ(ssl_cli_connect2(conf.p, &nc, nullptr, &err), nullptr);
    EXPECT_EQ(err, -52);
    srv.join();
    close(fd);
    close(lfd);
}

// ---------------------------------------------------------------------------
// The read hook when the transport ends mid-read.

struct close_case_t {
    const char *name;
    bool kill_peer; // else the peer ends its input (close_notify, then FIN)
};

class TlsReadEnd : public ::testing::TestWithParam<close_case_t>
{
};

TEST_P(TlsReadEnd, ReturnsAtOnce)
{
    const certs_t &c = certs();
    ASSERT_FALSE(c.dir.empty());
    srv_conf_ptr conf{ssl_srv_conf_new(c.leaf.c_str(), c.key_pem.c_str())};
    ASSERT_NE(conf.p, nullptr);
    int port = 0;
    const int lfd = listen_loopback(&port);
    peer_t cli;
    ASSERT_TRUE(cli.start(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_2"}));
    cli.send("abc\n");
    const int fd = accept_one(lfd);
    close(lfd);
    ASSERT_GE(fd, 0);
    net_t nc;
    net_over(&nc, fd);
    ssl_sess_t *s = ssl_srv_new(conf.p, &nc);
    ASSERT_NE(s, nullptr);
    char buf[100];
    int expect = 4;
    if (GetParam().kill_peer) {
        ASSERT_EQ(nc.ssl_read(&nc, buf, 4), 4);
        kill(cli.pid, SIGKILL);
        expect = 0;
    } else {
        cli.close_in();
    }
    const auto t0 = clk::now();
    EXPECT_EQ(nc.ssl_read(&nc, buf, sizeof(buf)), expect);
    EXPECT_LT(clk::now() - t0, std::chrono::milliseconds(k_timeout_ms / 2));
    EXPECT_TRUE(nc.peer_closed);
    EXPECT_LT(nc.ssl_read(&nc, buf, sizeof(buf)), 0);
    ssl_srv_free(s);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Transport, TlsReadEnd,
                         ::testing::Values(close_case_t{"close_notify", false},
                                           close_case_t{"killed_peer", true}),
                         [](const auto &i) { return std::string(i.param.name); });

// A transport time-out inside a read gives the bytes so far, and the session
// goes on with the next read.
TEST(TlsReadTimeout, PartialReadThenSessionGoesOn)
{
    const certs_t &c = certs();
    ASSERT_FALSE(c.dir.empty());
    srv_conf_ptr sconf{ssl_srv_conf_new(c.leaf.c_str(), c.key_pem.c_str())};
    ASSERT_NE(sconf.p, nullptr);
    ssl_cli_set_ca_file(c.ca.c_str());
    cli_conf_ptr cconf{ssl_cli_conf_new()};
    ssl_cli_set_ca_file(nullptr);
    ASSERT_NE(cconf.p, nullptr);
    int port = 0;
    const int lfd = listen_loopback(&port);
    std::promise<void> first_read_done;
    std::thread srv([&] {
        const int fd = accept_one(lfd);
        net_t nc;
        net_over(&nc, fd);
        ssl_sess_t *s = ssl_srv_new(sconf.p, &nc);
        if (s) {
            EXPECT_EQ(nc.ssl_write(&nc, "head", 4), 4);
            first_read_done.get_future().wait();
            EXPECT_EQ(nc.ssl_write(&nc, "tail", 4), 4);
        }
        ssl_srv_free(s);
        close(fd);
    });
    const int fd = connect_loopback(port);
    net_t nc;
    net_over(&nc, fd, k_timeout_ms, "localhost");
    ssl_sess_t *s = ssl_cli_connect2(cconf.p, &nc, nullptr, nullptr);
    EXPECT_NE(s, nullptr);
    if (s) {
        nc.read_timeout = 300;
        char buf[100] = {};
        EXPECT_EQ(nc.ssl_read(&nc, buf, sizeof(buf)), 4);
        EXPECT_EQ(std::string(buf, 4), "head");
        EXPECT_FALSE(nc.peer_closed);
        first_read_done.set_value();
        nc.read_timeout = k_timeout_ms;
        EXPECT_EQ(nc.ssl_read(&nc, buf, 4), 4);
        EXPECT_EQ(std::string(buf, 4), "tail");
    } else {
        first_read_done.set_value();
    }
    ssl_cli_free(s);
    srv.join();
    close(fd);
    close(lfd);
}

// ---------------------------------------------------------------------------
// Our client and server sessions together: records larger than one TLS
// record, both ways, several sessions on one server configuration at once
// (they share its generator).

TEST(TlsSessions, ConcurrentSessionsMoveData)
{
    const certs_t &c = certs();
    ASSERT_FALSE(c.dir.empty());
    srv_conf_ptr sconf{ssl_srv_conf_new(c.chain.c_str(), c.key_der.c_str())};
    ASSERT_NE(sconf.p, nullptr);
    ssl_cli_set_ca_file(c.ca.c_str());
    cli_conf_ptr cconf{ssl_cli_conf_new()};
    ssl_cli_set_ca_file(nullptr);
    ASSERT_NE(cconf.p, nullptr);
    constexpr int k_sessions = 4;
    constexpr u32 k_bytes = 300 * 1024;
    int port = 0;
    const int lfd = listen_loopback(&port);
    std::vector<std::thread> servers;
    for (int i = 0; i < k_sessions; ++i) {
        servers.emplace_back([&, lfd] {
            const int fd = accept_one(lfd);
            net_t nc;
            net_over(&nc, fd);
            ssl_sess_t *s = ssl_srv_new(sconf.p, &nc);
            if (!s) {
                ADD_FAILURE() << "server handshake";
                close(fd);
                return;
            }
            std::vector<char> buf(k_bytes);
            EXPECT_EQ(nc.ssl_read(&nc, buf.data(), k_bytes), (int)k_bytes);
            for (char &b : buf)
                b = static_cast<char>(~b);
            EXPECT_EQ(nc.ssl_write(&nc, buf.data(), k_bytes), (int)k_bytes);
            ssl_srv_free(s);
            close(fd);
        });
    }
    std::vector<std::thread> clients;
    for (int i = 0; i < k_sessions; ++i) {
        clients.emplace_back([&, i] {
            const int fd = connect_loopback(port);
            net_t nc;
            net_over(&nc, fd, k_timeout_ms, "localhost");
            ssl_sess_t *s = ssl_cli_connect2(cconf.p, &nc, nullptr, nullptr);
            if (!s) {
                ADD_FAILURE() << "client handshake";
                close(fd);
                return;
            }
            std::vector<char> out(k_bytes), in(k_bytes);
            for (u32 j = 0; j < k_bytes; ++j)
                out[j] = static_cast<char>(j * 7 + i);
            EXPECT_EQ(nc.ssl_write(&nc, out.data(), k_bytes), (int)k_bytes);
            EXPECT_EQ(nc.ssl_read(&nc, in.data(), k_bytes), (int)k_bytes);
            for (u32 j = 0; j < k_bytes; ++j) {
                if (in[j] != static_cast<char>(~out[j])) {
                    ADD_FAILURE() << "byte " << j << " differs";
                    break;
                }
            }
            ssl_cli_free(s);
            close(fd);
        });
    }
    for (std::thread &t : clients)
        t.join();
    for (std::thread &t : servers)
        t.join();
    close(lfd);
}

// ---------------------------------------------------------------------------
// What the server offers, probed with openssl s_client: ECDHE with AEAD
// ciphers on TLS 1.2 and 1.3 only.

// Our server on a loopback port for one connection: the handshake, then a
// read until the client ends.
struct one_srv_t {
    int lfd = -1;
    int port = 0;
    bool handshake_ok = false;
    std::thread th;
    explicit one_srv_t(ssl_srv_conf_t *conf, u64 deadline_in_ms = 0)
    {
        lfd = listen_loopback(&port);
        th = std::thread([this, conf, deadline_in_ms] {
            const int fd = accept_one(lfd);
            if (fd < 0)
                return;
            net_t nc;
            net_over(&nc, fd);
            if (deadline_in_ms != 0)
                net_set_deadline(&nc, os_clock_ms() + deadline_in_ms);
            ssl_sess_t *s = ssl_srv_new(conf, &nc);
            handshake_ok = s != nullptr;
            if (s) {
                char buf[64];
                while (nc.ssl_read(&nc, buf, sizeof(buf)) > 0 && !nc.peer_closed) {
                }
                ssl_srv_free(s);
            }
            close(fd);
        });
    }
    void join()
    {
        if (th.joinable())
            th.join();
    }
    ~one_srv_t()
    {
        join();
        close(lfd);
    }
};

struct probe_case_t {
    const char *name;
    std::vector<std::string> args; // s_client's protocol and suite options
    const char *cipher;            // negotiated, or NULL: refused
};

class TlsServerOffers : public ::testing::TestWithParam<probe_case_t>
{
};

TEST_P(TlsServerOffers, OnlyEcdheWithAead)
{
    const certs_t &c = certs();
    ASSERT_FALSE(c.dir.empty());
    const probe_case_t &t = GetParam();
    srv_conf_ptr conf{ssl_srv_conf_new(c.leaf.c_str(), c.key_pem.c_str())};
    ASSERT_NE(conf.p, nullptr);
    one_srv_t srv(conf.p);
    std::vector<std::string> args{"openssl", "s_client", "-connect",
                                  "127.0.0.1:" + std::to_string(srv.port)};
    args.insert(args.end(), t.args.begin(), t.args.end());
    peer_t cli;
    ASSERT_TRUE(cli.start(args));
    cli.wait_end();
    srv.join();
    EXPECT_EQ(srv.handshake_ok, t.cipher != nullptr) << cli.seen;
    if (t.cipher) {
        EXPECT_NE(cli.seen.find(std::string("Cipher is ") + t.cipher), std::string::npos)
            << cli.seen;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Probes, TlsServerOffers,
    ::testing::Values(
        probe_case_t{"tls13_default", {"-tls1_3"}, "TLS_AES_"},
        probe_case_t{"tls13_chacha",
                     {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
                     "TLS_CHACHA20_POLY1305_SHA256"},
        probe_case_t{"tls12_ecdhe_gcm",
                     {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
                     "ECDHE-RSA-AES128-GCM-SHA256"},
        probe_case_t{"tls12_ecdhe_gcm256",
                     {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
                     "ECDHE-RSA-AES256-GCM-SHA384"},
        probe_case_t{"tls12_ecdhe_chacha",
                     {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
                     "ECDHE-RSA-CHACHA20-POLY1305"},
        probe_case_t{"static_rsa_cbc", {"-tls1_2", "-cipher", "AES256-SHA"}, nullptr},
        probe_case_t{"static_rsa_gcm", {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, nullptr},
        probe_case_t{"ecdhe_cbc", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, nullptr},
        probe_case_t{"dhe_gcm", {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}, nullptr},
        probe_case_t{"camellia", {"-tls1_2", "-cipher", "CAMELLIA256-SHA"}, nullptr},
        probe_case_t{"tls11", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, nullptr}),
    [](const auto &i) { return std::string(i.param.name); });

// Renegotiation asked for by the client is refused; the session goes on.
TEST(TlsServerOffers, NoRenegotiation)
{
    const certs_t &c = certs();
    ASSERT_FALSE(c.dir.empty());
    srv_conf_ptr conf{ssl_srv_conf_new(c.leaf.c_str(), c.key_pem.c_str())};
    ASSERT_NE(conf.p, nullptr);
    one_srv_t srv(conf.p);
    peer_t cli;
    ASSERT_TRUE(cli.start(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(srv.port), "-tls1_2"}));
    ASSERT_TRUE(cli.wait_for("Verify return code"));
    cli.send("R\n");
    cli.wait_end();
    srv.join();
    EXPECT_TRUE(srv.handshake_ok);
    EXPECT_EQ(cli.seen.find("RENEGOTIATING\nverify"), std::string::npos);
    EXPECT_NE(cli.seen.find("no renegotiation"), std::string::npos) << cli.seen;
}

// Python's ssl module as the client, TLS 1.3 and 1.2, checking the chain and
// the name as a browser would.
TEST(TlsInterop, PythonClient)
{
    const certs_t &c = certs();
    ASSERT_FALSE(c.dir.empty());
    srv_conf_ptr conf{ssl_srv_conf_new(c.leaf.c_str(), c.key_pem.c_str())};
    ASSERT_NE(conf.p, nullptr);
    for (const char *ver : {"TLSv1_3", "TLSv1_2"}) {
        SCOPED_TRACE(ver);
        one_srv_t srv(conf.p);
        const std::string py =
            "import socket, ssl, sys\n"
            "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
            "ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion." +
            std::string(ver) +
            "\n"
            "with socket.create_connection(('127.0.0.1', int(sys.argv[2]))) as s:\n"
            "    with ctx.wrap_socket(s, server_hostname='localhost') as t:\n"
            "        t.sendall(b'hello')\n"
            "        print(t.version(), t.cipher()[0])\n";
        const kp_test::run_result_t r =
            kp_test::run({"python3", "-c", py, c.ca, std::to_string(srv.port)});
        srv.join();
        EXPECT_TRUE(r.exited(0)) << r.out;
        EXPECT_TRUE(srv.handshake_ok);
        EXPECT_TRUE(r.has(std::string(ver).replace(5, 1, ".") + " ")) << r.out;
    }
}

// Our client against s_server on TLS 1.3.
TEST(TlsInterop, ClientToOpensslServerTls13)
{
    const certs_t &c = certs();
    ASSERT_FALSE(c.dir.empty());
    ssl_cli_set_ca_file(c.ca.c_str());
    cli_conf_ptr conf{ssl_cli_conf_new()};
    ssl_cli_set_ca_file(nullptr);
    ASSERT_NE(conf.p, nullptr);
    peer_t srv;
    ASSERT_TRUE(srv.start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
                           "-tls1_3", "-cert", c.leaf, "-key", c.key_pem}));
    ASSERT_TRUE(srv.wait_for("ACCEPT "));
    ASSERT_TRUE(srv.wait_for("\n", srv.seen.find("ACCEPT ")));
    const int fd = connect_loopback(port_of_accept_line(srv.seen));
    ASSERT_GE(fd, 0);
    net_t nc;
    net_over(&nc, fd, k_timeout_ms, "localhost");
    ssl_sess_t *s = ssl_cli_connect2(conf.p, &nc, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(nc.ssl_write(&nc, "over 1.3\n", 9), 9);
    EXPECT_TRUE(srv.wait_for("over 1.3\n"));
    srv.send("back\n");
    char buf[8] = {};
    EXPECT_EQ(nc.ssl_read(&nc, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "back\n");
    ssl_cli_free(s);
    close(fd);
    srv.wait_end();
    EXPECT_NE(srv.seen.find("CIPHER is TLS_AES_"), std::string::npos) << srv.seen;
}

// ---------------------------------------------------------------------------
// Certificates the client refuses, each with its reason; an address named in
// subjectAltName passes.

// A leaf for the test key signed by the test authority (or self-signed),
// valid from `from` to `to` seconds around now.
std::string make_leaf(const certs_t &c, const std::string &name, const char *cn, const char *san,
                      long from, long to, bool self_signed = false)
{
    const auto load_key = [](const std::string &path) {
        FILE *f = fopen(path.c_str(), "r");
        EVP_PKEY *k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
        if (f)
            fclose(f);
        return k;
    };
    EVP_PKEY *key = load_key(c.key_pem);
    EVP_PKEY *ca_key = self_signed ? key : load_key(c.dir + "/ca.key");
    FILE *f = fopen(c.ca.c_str(), "r");
    X509 *ca = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        fclose(f);
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 77);
    X509_NAME *n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(x, self_signed ? n : X509_get_subject_name(ca));
    X509_gmtime_adj(X509_getm_notBefore(x), from);
    X509_gmtime_adj(X509_getm_notAfter(x), to);
    X509_set_pubkey(x, key);
    if (san) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, self_signed ? x : ca, x, nullptr, nullptr, 0);
        X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san);
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    }
    X509_sign(x, ca_key, EVP_sha256());
    const std::string path = c.dir + "/" + name + ".pem";
    f = fopen(path.c_str(), "w");
    if (f) {
        PEM_write_X509(f, x);
        fclose(f);
    }
    X509_free(x);
    X509_free(ca);
    if (ca_key != key)
        EVP_PKEY_free(ca_key);
    EVP_PKEY_free(key);
    return path;
}

struct refuse_case_t {
    const char *name;
    const char *cn;
    const char *san;
    long from, to;
    bool self_signed;
    const char *host;
    const char *why; // NULL: accepted
};

class TlsClientRefuses : public ::testing::TestWithParam<refuse_case_t>
{
  protected:
    void TearDown() override
    {
        ssl_cli_set_check_host(1);
        ssl_cli_set_ca_file(nullptr);
    }
};

TEST_P(TlsClientRefuses, WithTheReason)
{
    const certs_t &c = certs();
    ASSERT_FALSE(c.dir.empty());
    const refuse_case_t &t = GetParam();
    const std::string crt = make_leaf(c, t.name, t.cn, t.san, t.from, t.to, t.self_signed);
    ssl_cli_set_ca_file(c.ca.c_str());
    cli_conf_ptr conf{ssl_cli_conf_new()};
    ASSERT_NE(conf.p, nullptr);
    peer_t srv;
    ASSERT_TRUE(srv.start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
                           "-cert", crt, "-key", c.key_pem}));
    ASSERT_TRUE(srv.wait_for("ACCEPT "));
    ASSERT_TRUE(srv.wait_for("\n", srv.seen.find("ACCEPT ")));
    const int fd = connect_loopback(port_of_accept_line(srv.seen));
    ASSERT_GE(fd, 0);
    net_t nc;
    net_over(&nc, fd, k_timeout_ms, t.host);
    int err = 0;
    ssl_sess_t *s = ssl_cli_connect2(conf.p, &nc, nullptr, &err);
    if (t.why) {
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(err, -1);
        EXPECT_EQ(nc.err.code, -1);
        EXPECT_NE(std::string(nc.err.message).find(t.why), std::string::npos) << nc.err.message;
    } else {
        EXPECT_NE(s, nullptr) << nc.err.message;
    }
    ssl_cli_free(s);
    close(fd);
    srv.wait_end();
}

constexpr long k_day = 86400;
INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsClientRefuses,
    ::testing::Values(refuse_case_t{"expired", "localhost", "DNS:localhost", -3 * k_day, -k_day,
                                    false, "localhost", "expired"},
                      refuse_case_t{"not_yet_valid", "localhost", "DNS:localhost", k_day, 3 * k_day,
                                    false, "localhost", "not yet valid"},
                      refuse_case_t{"unknown_authority", "localhost", "DNS:localhost", -k_day,
                                    k_day, true, "localhost", "unknown authority"},
                      refuse_case_t{"wrong_host", "localhost", "DNS:localhost", -k_day, k_day,
                                    false, "other.example", "does not name host other.example"},
                      refuse_case_t{"ip_san", "some-name", "DNS:some-name,IP:127.0.0.1", -k_day,
                                    k_day, false, "127.0.0.1", nullptr},
                      refuse_case_t{"ip_san_other_address", "some-name", "IP:127.0.0.2", -k_day,
                                    k_day, false, "127.0.0.1", "does not name host 127.0.0.1"},
                      refuse_case_t{"ip6_san", "some-name", "IP:::1", -k_day, k_day, false, "::1",
                                    nullptr},
                      refuse_case_t{"dns_san_not_cn", "localhost", "DNS:other.example", -k_day,
                                    k_day, false, "localhost", "does not name host localhost"}),
    [](const auto &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// A client that trickles its hello one byte at a time: each byte would start
// a fresh read time-out, but the connection's deadline ends the handshake.
TEST(TlsDeadline, TricklingClientIsDroppedAtTheDeadline)
{
    const certs_t &c = certs();
    ASSERT_FALSE(c.dir.empty());
    srv_conf_ptr conf{ssl_srv_conf_new(c.leaf.c_str(), c.key_pem.c_str())};
    ASSERT_NE(conf.p, nullptr);
    constexpr u64 k_deadline_ms = 500;
    const u64 start = os_clock_ms();
    one_srv_t srv(conf.p, k_deadline_ms);
    const int fd = connect_loopback(srv.port);
    ASSERT_GE(fd, 0);
    // A handshake record header that promises 16 KiB, then its body byte by
    // byte for as long as the server takes it.
    const unsigned char hdr[5] = {0x16, 0x03, 0x01, 0x40, 0x00};
    ASSERT_EQ(send(fd, hdr, sizeof(hdr), MSG_NOSIGNAL), 5);
    std::atomic<bool> done{false};
    int sent = 0;
    std::thread trickler([&] {
        while (!done && sent < 0x4000) {
            struct pollfd p = {fd, POLLIN, 0};
            // The server's close (or reset) ends the trickle.
            if (poll(&p, 1, 20) != 0)
                return;
            if (send(fd, "", 1, MSG_NOSIGNAL) != 1)
                return;
            sent++;
        }
    });
    srv.join();
    const u64 took = os_clock_ms() - start;
    done = true;
    trickler.join();
    close(fd);
    EXPECT_FALSE(srv.handshake_ok);
    EXPECT_GE(took, k_deadline_ms);
    EXPECT_LT(took, (u64)k_timeout_ms);
    EXPECT_GT(sent, 1);
}

// ---------------------------------------------------------------------------
// Shared use: one thread reads a session while another writes it.

// The byte at offset i of the stream that side `who` writes.
char pattern(int who, u32 i)
{
    return static_cast<char>((i * 131u + i / 7u + static_cast<u32>(who) * 59u) & 0xff);
}

// Writes `total` bytes of who's pattern in pieces of varying size.
void write_pattern(net_t *nc, int who, u32 total)
{
    std::vector<char> buf(70000);
    u32 done = 0, step = 1;
    while (done < total) {
        step = (step * 7919u + 13u) % 65536u + 1u;
        const u32 n = std::min(step, total - done);
        for (u32 j = 0; j < n; ++j)
            buf[j] = pattern(who, done + j);
        if (nc->ssl_write(nc, buf.data(), n) != static_cast<int>(n)) {
            ADD_FAILURE() << "write at " << done;
            return;
        }
        done += n;
    }
}

// Reads `total` bytes and checks them against who's pattern.
void read_pattern(net_t *nc, int who, u32 total)
{
    std::vector<char> buf(100000);
    u32 done = 0;
    while (done < total) {
        const u32 n = std::min<u32>(static_cast<u32>(buf.size()), total - done);
        const int got = nc->ssl_read(nc, buf.data(), n);
        if (got <= 0) {
            ADD_FAILURE() << "read at " << done << " gave " << got;
            return;
        }
        for (int j = 0; j < got; ++j)
            if (buf[static_cast<size_t>(j)] != pattern(who, done + static_cast<u32>(j))) {
                ADD_FAILURE() << "byte " << done + static_cast<u32>(j) << " differs";
                return;
            }
        done += static_cast<u32>(got);
    }
}

struct shared_pair_t {
    srv_conf_ptr sconf{nullptr};
    cli_conf_ptr cconf{nullptr};
    int lfd = -1, sfd = -1, cfd = -1;
    net_t srv{}, cli{};
    ssl_sess_t *ss = nullptr, *cs = nullptr;

    // Both ends connected, handshaken and (unless told otherwise) shared;
    // false on a failure.
    bool open(bool share = true)
    {
        const certs_t &c = certs();
        if (c.dir.empty())
            return false;
        sconf.p = ssl_srv_conf_new(c.leaf.c_str(), c.key_pem.c_str());
        ssl_cli_set_ca_file(c.ca.c_str());
        cconf.p = ssl_cli_conf_new();
        ssl_cli_set_ca_file(nullptr);
        int port = 0;
        lfd = listen_loopback(&port);
        if (!sconf.p || !cconf.p || lfd < 0)
            return false;
        std::thread t([&] {
            sfd = accept_one(lfd);
            net_over(&srv, sfd);
            ss = ssl_srv_new(sconf.p, &srv);
        });
        cfd = connect_loopback(port);
        net_over(&cli, cfd, k_timeout_ms, "localhost");
        cs = ssl_cli_connect2(cconf.p, &cli, nullptr, nullptr);
        t.join();
        return ss && cs && (!share || (ssl_sess_share(&srv) == 0 && ssl_sess_share(&cli) == 0));
    }
    ~shared_pair_t()
    {
        ssl_cli_free(cs);
        ssl_srv_free(ss);
        for (int fd : {cfd, sfd, lfd})
            if (fd >= 0)
                close(fd);
    }
};

struct shared_case_t {
    const char *name;
    bool server_both_at_once; // else it reads everything before it writes
};

class TlsShared : public ::testing::TestWithParam<shared_case_t>
{
};

// The client reads and writes on two threads. When the server answers only
// after it has read everything, the client's reader waits the whole time
// its writer works: a wait that held the session would stall both.
TEST_P(TlsShared, ReaderAndWriterAtOnce)
{
    constexpr u32 k_bytes = 6u << 20;
    shared_pair_t p;
    ASSERT_TRUE(p.open());
    std::thread srv_writer;
    if (GetParam().server_both_at_once)
        srv_writer = std::thread([&] { write_pattern(&p.srv, 1, k_bytes); });
    std::thread srv_reader([&] {
        read_pattern(&p.srv, 2, k_bytes);
        if (!GetParam().server_both_at_once)
            write_pattern(&p.srv, 1, k_bytes);
    });
    std::thread cli_writer([&] { write_pattern(&p.cli, 2, k_bytes); });
    read_pattern(&p.cli, 1, k_bytes);
    cli_writer.join();
    srv_reader.join();
    if (srv_writer.joinable())
        srv_writer.join();
    EXPECT_FALSE(p.cli.peer_closed);
}

INSTANTIATE_TEST_SUITE_P(Shared, TlsShared,
                         ::testing::Values(shared_case_t{"ServerReadsThenWrites", false},
                                           shared_case_t{"ServerBothAtOnce", true}),
                         [](const auto &i) { return std::string(i.param.name); });

// How a shared read ends: the time-out is a pause (the next read goes on),
// the peer's close gives the count so far, a stop request fails at once.
TEST(TlsSharedReadEnd, TimeoutCloseAndStop)
{
    shared_pair_t p;
    ASSERT_TRUE(p.open());
    char buf[16] = {};
    p.cli.read_timeout = 200;
    EXPECT_EQ(p.cli.ssl_read(&p.cli, buf, 4), 0);
    EXPECT_EQ(p.cli.err.code, VERR_TIMEOUT);
    EXPECT_FALSE(p.cli.peer_closed);
    p.cli.read_timeout = k_timeout_ms;

    EXPECT_EQ(p.srv.ssl_write(&p.srv, "ab", 2), 2);
    EXPECT_EQ(p.cli.ssl_read(&p.cli, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");

    net_req_stop(&p.cli);
    EXPECT_EQ(p.cli.ssl_read(&p.cli, buf, 4), -1);
    EXPECT_EQ(p.cli.err.code, VERR_OPERATION_CANCELLED);
    net_reset_state(&p.cli);

    EXPECT_EQ(p.srv.ssl_write(&p.srv, "xyz", 3), 3);
    ssl_srv_free(p.ss); // close_notify
    p.ss = nullptr;
    EXPECT_EQ(p.cli.ssl_read(&p.cli, buf, 8), 3);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    EXPECT_TRUE(p.cli.peer_closed);
    EXPECT_EQ(p.cli.ssl_read(&p.cli, buf, 1), -1);
}

// Whether the client has ended its side with nothing left to read: its
// close (with or without close_notify) or its reset after the last data,
// not a client that stays or one whose last requests are still unread.
TEST(TlsPeerDone, OnlyWhenNothingIsLeftToRead)
{
    enum class how {
        stays,
        closes,
        closes_silently,
        resets,
        sends_then_closes,
        sends_then_shuts_write
    };
    const struct {
        const char *what;
        how peer;
        int done; // before reading what the client sent
    } cases[] = {
        {"client connected", how::stays, 0},
        {"close_notify, then its close", how::closes, 1},
        {"its close without close_notify", how::closes_silently, 1},
        {"its reset", how::resets, 1},
        {"a request, close_notify, its close", how::sends_then_closes, 0},
        {"a request, then its side shut", how::sends_then_shuts_write, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        shared_pair_t p;
        ASSERT_TRUE(p.open(false));
        // The client takes what the server sent after the handshake (TLS
        // 1.3 tickets): a close with unread bytes would be a reset.
        char got[8] = {};
        p.cli.read_timeout = 200;
        EXPECT_EQ(p.cli.ssl_read(&p.cli, got, 1), 0);
        p.cli.read_timeout = k_timeout_ms;
        const bool sends =
            c.peer == how::sends_then_closes || c.peer == how::sends_then_shuts_write;
        if (sends) {
            ASSERT_EQ(p.cli.ssl_write(&p.cli, "req", 3), 3);
        }
        switch (c.peer) {
        case how::stays:
            break;
        case how::closes:
        case how::sends_then_closes:
            ssl_cli_free(p.cs); // close_notify
            p.cs = nullptr;
            close(p.cfd);
            p.cfd = -1;
            break;
        case how::closes_silently:
            p.cli.peer_closed = 1; // so that the free sends nothing
            close(p.cfd);
            p.cfd = -1;
            break;
        case how::resets: {
            const struct linger lg = {1, 0};
            ASSERT_EQ(setsockopt(p.cfd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
            p.cli.peer_closed = 1;
            close(p.cfd);
            p.cfd = -1;
            break;
        }
        case how::sends_then_shuts_write:
            ASSERT_EQ(shutdown(p.cfd, SHUT_WR), 0);
            break;
        }
        if (c.peer != how::stays) {
            ASSERT_TRUE(kp_test::wait_until(
                [&] {
                    struct pollfd q = {p.sfd, POLLRDHUP, 0};
                    return poll(&q, 1, 0) == 1;
                },
                "the client's end to reach the server"));
        }
        const auto t0 = clk::now();
        EXPECT_EQ(ssl_peer_done(&p.srv), c.done);
        EXPECT_LT(clk::now() - t0, std::chrono::milliseconds(k_timeout_ms / 2)) << "it waited";
        if (!sends)
            continue;
        // The request is still there to be read, and after it the end.
        char buf[8] = {};
        EXPECT_EQ(p.srv.ssl_read(&p.srv, buf, 3), 3);
        EXPECT_EQ(std::string(buf, 3), "req");
        EXPECT_EQ(ssl_peer_done(&p.srv), 1);
        if (c.peer == how::sends_then_shuts_write)
            p.cli.peer_closed = 1; // its side is shut: the free sends nothing
    }
    net_t plain{};
    plain.type = NET_SOCK_TYPE;
    EXPECT_EQ(ssl_peer_done(&plain), -1);
    EXPECT_EQ(ssl_peer_done(nullptr), -1);
}

TEST(TlsSharedRefused, WithoutATlsSessionOnASocket)
{
    net_t nc{};
    nc.type = NET_SOCK_TYPE;
    EXPECT_EQ(ssl_sess_share(&nc), -1);
    EXPECT_EQ(ssl_sess_share(nullptr), -1);
}

} // namespace

#if KP_FAULTS
namespace
{

// A peer that reads with the library itself: the TLS stream's own
// verdict on what it was sent.
struct raw_client_t {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = nullptr;
    ~raw_client_t()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    bool connect(int fd)
    {
        ssl = SSL_new(ctx);
        return ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
    }
    // Everything up to the stream's end: the bytes, and the library's
    // reason for the end (0 for a clean close_notify).
    std::string read_all(unsigned long *reason)
    {
        std::string got;
        char buf[16384];
        for (;;) {
            size_t n = 0;
            ERR_clear_error();
            if (SSL_read_ex(ssl, buf, sizeof(buf), &n) == 1) {
                got.append(buf, n);
                continue;
            }
            *reason = ERR_GET_REASON(ERR_peek_error());
            return got;
        }
    }
};

} // namespace

// A write that fails in the middle of a record (as when memory runs out
// there) ends the session: no later write goes out and none is taken as
// sent, no close_notify follows the broken record, and the peer sees the
// stream end early, never a record it cannot decrypt.
TEST(TlsWriteFails, TheSessionEndsWithoutAnotherRecord)
{
    const certs_t &c = certs();
    ASSERT_FALSE(c.dir.empty());
    srv_conf_ptr conf{ssl_srv_conf_new(c.leaf.c_str(), c.key_pem.c_str())};
    ASSERT_NE(conf.p, nullptr);
    int port = 0;
    const int lfd = listen_loopback(&port);
    std::thread srv([&] {
        const int fd = accept_one(lfd);
        net_t nc;
        net_over(&nc, fd);
        ssl_sess_t *s = ssl_srv_new(conf.p, &nc);
        EXPECT_NE(s, nullptr);
        if (s != nullptr) {
            EXPECT_EQ(nc.ssl_write(&nc, "head", 4), 4);
            // Records of the large write are cut; the small ones before
            // were whole.
            EXPECT_EQ(pl_fault_arm("tls_send:1:4096"), 0);
            const std::string big(256 * 1024, 'x');
            EXPECT_LT(nc.ssl_write(&nc, big.data(), (u32)big.size()), 0);
            EXPECT_EQ(pl_fault_arm(""), 0);
            EXPECT_LT(nc.ssl_write(&nc, "more", 4), 0) << "nothing more goes out";
            EXPECT_STREQ(verror_msg(&nc.err), "the TLS session ended: a write of it failed");
            char buf[8];
            EXPECT_LT(nc.ssl_read(&nc, buf, sizeof(buf)), 0);
            ssl_srv_free(s);
        }
        close(fd);
    });
    const int fd = connect_loopback(port);
    raw_client_t cli;
    ASSERT_TRUE(cli.connect(fd));
    unsigned long reason = 1;
    const std::string got = cli.read_all(&reason);
    srv.join();
    EXPECT_EQ(got.substr(0, 4), "head");
    EXPECT_LT(got.size(), 256u * 1024u) << "the large write did not arrive whole";
    EXPECT_EQ(got.find("more"), std::string::npos);
    EXPECT_EQ(reason, (unsigned long)SSL_R_UNEXPECTED_EOF_WHILE_READING)
        << ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, reason));
    close(fd);
    close(lfd);
}
#endif
