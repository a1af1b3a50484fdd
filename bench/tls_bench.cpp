// TLS transfer over loopback: 1 GiB from the project's client session to its
// server session, in turns with the same bytes between a plain client and
// server written on OpenSSL's library (blocking sockets, SSL_write and
// SSL_read of 1 MiB), and with openssl s_client piped into s_server. All
// speak TLS 1.3 with TLS_AES_128_GCM_SHA256, which the project's sessions
// choose on a CPU with AES instructions.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "support/loopback.h"
#include "libnet/net.h"
#include "libssl/ssl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

extern char **environ;

namespace
{

constexpr u64 k_total = 1ull << 30;
constexpr u32 k_piece = 1u << 20;
// What the project's sessions agree on by default; the references are held to it.
constexpr const char *k_openssl_suite = "TLS_AES_128_GCM_SHA256";

using kp_bench::reap;
using kp_bench::spawn;

struct env_t {
    std::string cert, key;
    bool ok = false;
};

// A self-signed certificate for "localhost", made once.
const env_t &env()
{
    static env_t e;
    if (e.ok)
        return e;
    const std::string d = kp_bench::scratch_path("tls_bench_cert.pem");
    e.cert = d;
    e.key = kp_bench::scratch_path("tls_bench_key.pem");
    const pid_t pid = spawn({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                             e.key, "-out", e.cert, "-days", "2", "-subj", "/CN=localhost",
                             "-addext", "subjectAltName=DNS:localhost"},
                            -1, open("/dev/null", O_WRONLY | O_CLOEXEC));
    e.ok = pid > 0 && reap(pid) == 0;
    return e;
}

void net_over(net_t *nc, int fd)
{
    memset(nc, 0, sizeof(*nc));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    nc->type = NET_SOCK_TYPE;
    nc->sock = os_socket_of(fd);
    nc->read_timeout = 30000;
    snprintf(nc->host, sizeof(nc->host), "localhost");
}

// True once a socket listens on 127.0.0.1:port.
bool listening(int port)
{
    std::ifstream f("/proc/net/tcp");
    std::string line;
    char want[32];
    snprintf(want, sizeof(want), "0100007F:%04X", port);
    while (std::getline(f, line)) {
        std::istringstream w(line);
        std::string sl, local, remote, state;
        w >> sl >> local >> remote >> state;
        if (local == want && state == "0A")
            return true;
    }
    return false;
}

int free_port()
{
    int port = 0;
    const int fd = kp_test::loopback_listen(0, &port);
    close(fd);
    return port;
}

struct project_t {
    ssl_srv_conf_t *srv = nullptr;
    ssl_cli_conf_t *cli = nullptr;
    std::string suite;
    ~project_t()
    {
        ssl_srv_conf_free(srv);
        ssl_cli_conf_free(cli);
    }
};

// One transfer between the project's sessions; false on any failure.
bool project_run(project_t &p, const std::vector<char> &data)
{
    int port = 0;
    const int lfd = kp_test::loopback_listen(0, &port);
    if (lfd < 0)
        return false;
    bool srv_ok = false;
    std::thread srv([&] {
        const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        net_t nc;
        net_over(&nc, fd);
        ssl_sess_t *s = ssl_srv_new(p.srv, &nc);
        std::vector<char> buf(k_piece);
        u64 got = 0;
        while (s && got < k_total) {
            const int n = nc.ssl_read(&nc, buf.data(), k_piece);
            if (n <= 0)
                break;
            got += static_cast<u64>(n);
        }
        srv_ok = got == k_total;
        ssl_srv_free(s);
        close(fd);
    });
    const int fd = kp_test::loopback_connect(port, 30000); // a silent peer fails the run
    net_t nc;
    net_over(&nc, fd);
    ssl_sess_t *s = ssl_cli_connect2(p.cli, &nc, nullptr, nullptr);
    bool ok = s != nullptr;
    for (u64 put = 0; ok && put < k_total; put += k_piece)
        ok = nc.ssl_write(&nc, data.data(), k_piece) == static_cast<int>(k_piece);
    ssl_cli_free(s);
    srv.join();
    close(fd);
    close(lfd);
    return ok && srv_ok;
}

// One transfer from openssl s_client to openssl s_server; false on failure.
bool reference_run(const env_t &e, const std::vector<char> &data)
{
    const int port = free_port();
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // s_server ends the connection when its input ends: hold that open.
    int srv_in[2];
    if (pipe2(srv_in, O_CLOEXEC) != 0)
        return false;
    const pid_t srv =
        spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept",
               "1", "-tls1_3", "-ciphersuites", k_openssl_suite, "-cert", e.cert, "-key", e.key},
              srv_in[0], null_fd);
    close(srv_in[0]);
    // The listener's state, not a pause, says when the client may start.
    for (int i = 0; srv > 0 && !listening(port) && i < 100000; ++i)
        usleep(1000);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    const pid_t cli = spawn({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                             "-tls1_3", "-quiet", "-no_ign_eof"},
                            in[0], null_fd);
    close(in[0]);
    close(null_fd);
    bool ok = srv > 0 && cli > 0;
    signal(SIGPIPE, SIG_IGN);
    for (u64 put = 0; ok && put < k_total; put += k_piece)
        ok = write(in[1], data.data(), k_piece) == static_cast<ssize_t>(k_piece);
    close(in[1]);
    if (cli > 0)
        ok = reap(cli) == 0 && ok;
    if (srv > 0)
        ok = reap(srv) == 0 && ok;
    close(srv_in[1]);
    return ok;
}

// The same transfer between two threads on OpenSSL's library alone.
bool ossl_pair_run(const env_t &e, const std::vector<char> &data)
{
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX *sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
    bool ok = sctx && cctx && SSL_CTX_set_ciphersuites(sctx, k_openssl_suite) == 1 &&
              SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION) == 1 &&
              SSL_CTX_use_certificate_chain_file(sctx, e.cert.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(sctx, e.key.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_load_verify_locations(cctx, e.cert.c_str(), nullptr) == 1;
    int port = 0;
    const int lfd = ok ? kp_test::loopback_listen(0, &port) : -1;
    ok = ok && lfd >= 0;
    bool srv_ok = false;
    std::thread srv([&] {
        if (!ok)
            return;
        const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        SSL *s = SSL_new(sctx);
        SSL_set_fd(s, fd);
        std::vector<char> buf(k_piece);
        u64 got = 0;
        if (SSL_accept(s) == 1) {
            size_t n = 0;
            while (got < k_total && SSL_read_ex(s, buf.data(), k_piece, &n) == 1)
                got += n;
        }
        srv_ok = got == k_total;
        SSL_shutdown(s);
        SSL_free(s);
        close(fd);
    });
    // Closed after the server has read all: a close with unread bytes (the
    // server's session tickets) would reset the connection.
    int fd = -1;
    SSL *c = nullptr;
    if (ok) {
        fd = kp_test::loopback_connect(port);
        c = SSL_new(cctx);
        SSL_set_fd(c, fd);
        SSL_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_set1_host(c, "localhost");
        ok = SSL_connect(c) == 1;
        for (u64 put = 0; ok && put < k_total; put += k_piece) {
            size_t n = 0;
            ok = SSL_write_ex(c, data.data(), k_piece, &n) == 1 && n == k_piece;
        }
        SSL_shutdown(c);
    }
    srv.join();
    SSL_free(c);
    if (fd >= 0)
        close(fd);
    if (!ok || !srv_ok) {
        fprintf(stderr, "openssl pair: client %s, server %s\n", ok ? "ok" : "failed",
                srv_ok ? "ok" : "failed");
        ERR_print_errors_fp(stderr);
    }
    if (lfd >= 0)
        close(lfd);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    ERR_clear_error();
    return ok && srv_ok;
}

void BM_tls_transfer(benchmark::State &state)
{
    const env_t &e = env();
    if (!e.ok) {
        state.SkipWithError("cannot make a certificate with openssl");
        return;
    }
    project_t p;
    p.srv = ssl_srv_conf_new(e.cert.c_str(), e.key.c_str());
    ssl_cli_set_ca_file(e.cert.c_str());
    p.cli = ssl_cli_conf_new();
    if (!p.srv || !p.cli) {
        state.SkipWithError("cannot build the TLS configurations");
        return;
    }
    std::vector<char> data(k_piece);
    for (u32 i = 0; i < k_piece; ++i)
        data[i] = static_cast<char>(i * 131 + (i >> 9));
    bool pl_ok = true, ref_ok = true;
    kp_bench::race(
        state, static_cast<double>(k_total), [&] { pl_ok = project_run(p, data) && pl_ok; },
        [&] { ref_ok = reference_run(e, data) && ref_ok; });
    if (!pl_ok)
        state.SkipWithError("a transfer between the project's sessions failed");
    else if (!ref_ok)
        state.SkipWithError("a transfer between openssl s_client and s_server failed");
}

void BM_tls_transfer_lib(benchmark::State &state)
{
    const env_t &e = env();
    if (!e.ok) {
        state.SkipWithError("cannot make a certificate with openssl");
        return;
    }
    project_t p;
    p.srv = ssl_srv_conf_new(e.cert.c_str(), e.key.c_str());
    ssl_cli_set_ca_file(e.cert.c_str());
    p.cli = ssl_cli_conf_new();
    if (!p.srv || !p.cli) {
        state.SkipWithError("cannot build the TLS configurations");
        return;
    }
    std::vector<char> data(k_piece);
    for (u32 i = 0; i < k_piece; ++i)
        data[i] = static_cast<char>(i * 131 + (i >> 9));
    bool pl_ok = true, ref_ok = true;
    kp_bench::race(
        state, static_cast<double>(k_total), [&] { pl_ok = project_run(p, data) && pl_ok; },
        [&] { ref_ok = ossl_pair_run(e, data) && ref_ok; });
    if (!pl_ok)
        state.SkipWithError("a transfer between the project's sessions failed");
    else if (!ref_ok)
        state.SkipWithError("a transfer between the OpenSSL pair failed");
}

BENCHMARK(BM_tls_transfer_lib)
    ->Name("tls/1GiB_vs_openssl_lib")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_tls_transfer)
    ->Name("tls/1GiB")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
