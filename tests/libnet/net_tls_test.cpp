// Secure schemes of connections by URL: the TLS client runs over the
// connection's own socket transfers; a handshake the peer cuts is tried once
// more.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "libnet/net.h"
#include "libssl/ssl.h"
#include "support/loopback.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

int listen_loopback(int *port)
{
    const int fd = kp_test::loopback_listen(0, port);
    if (fd < 0)
        ADD_FAILURE() << "listen: " << strerror(errno);
    return fd;
}

// Reads fd into seen until text shows up (at or after from); false with a failure when the
// peer ends or 30 s pass.
bool read_until(int fd, std::string &seen, const std::string &text, size_t from = 0)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.find(text, from) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        struct pollfd p = {fd, POLLIN, 0};
        const int n = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        char buf[4096];
        const ssize_t got = n > 0 ? read(fd, buf, sizeof buf) : -1;
        if (got <= 0) {
            ADD_FAILURE() << "waiting for [" << text << "], peer printed:\n" << seen;
            return false;
        }
        seen.append(buf, static_cast<size_t>(got));
    }
    return true;
}

class NetTlsTest : public ::testing::Test
{
  protected:
    void SetUp() override { unsetenv("http_proxy"); }
    void TearDown() override
    {
        libssl_exit();
        ssl_cli_set_ca_file(nullptr);
        ssl_cli_set_check_host(1);
    }
};

} // namespace

// A peer that closes every connection during the handshake: the first cut
// is retried once, the second is the failure. Closed at once, the client
// reads an orderly end; closed with the client's hello unread while the
// client waits for the answer, the client's wait meets a reset.
TEST_F(NetTlsTest, HandshakeCutByPeerIsRetriedOnce)
{
    const pid_t client = kp_test::this_tid();
    for (const bool after_hello : {false, true}) {
        SCOPED_TRACE(after_hello ? "reset while the client waits" : "closed at once");
        int port = 0;
        const int lfd = listen_loopback(&port);
        std::atomic<int> accepted{0};
        std::thread closer([&] {
            for (;;) {
                const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return; // the listener was shut down
                accepted++;
                char c;
                if (after_hello && recv(fd, &c, 1, MSG_PEEK) == 1)
                    kp_test::wait_until([&] { return kp_test::thread_sleeps_in(client, SYS_poll); },
                                        "the client to wait for the server's hello");
                close(fd);
            }
        });
        net_t nc{};
        verror_t err{};
        const std::string url = "kpps://127.0.0.1:" + std::to_string(port) + "/?read_timeout=30";
        EXPECT_EQ(net_open3(&nc, url.c_str(), nullptr, &err), -1);
        EXPECT_EQ(err.code, -1);
        EXPECT_STREQ(verror_msg(&err), "ssl connection failed");
        EXPECT_EQ(nc.sock, 0u);
        EXPECT_EQ(nc.ssl, nullptr);
        shutdown(lfd, SHUT_RDWR);
        closer.join();
        close(lfd);
        EXPECT_EQ(accepted.load(), 2);
    }
}

// kpps to openssl s_server: bytes both ways through net_write / net_read.
TEST_F(NetTlsTest, SecureSchemeTalksToOpensslServer)
{
    kp_test::TempDir tmp("nettls");
    const std::string d = tmp.path();
    const kp_test::run_result_t made = kp_test::run(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/key.pem",
         "-out", d + "/cert.pem", "-days", "2", "-subj", "/CN=localhost"});
    ASSERT_TRUE(made.exited(0)) << made.out;
    libssl_exit();
    ASSERT_EQ(ssl_cli_set_ca_file((d + "/cert.pem").c_str()), 0);
    // The URL names an address, which the certificate does not.
    ssl_cli_set_check_host(0);
    ASSERT_EQ(libssl_init(), 0);

    int pin[2], pout[2];
    ASSERT_EQ(pipe2(pin, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(pout, O_CLOEXEC), 0);
    kp_test::spawn_opts_t o;
    o.in_fd = pin[0];
    o.out_fd = pout[1];
    const pid_t pid = kp_test::spawn({"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept",
                                      "1", "-cert", d + "/cert.pem", "-key", d + "/key.pem"},
                                     o);
    close(pin[0]);
    close(pout[1]);
    ASSERT_GT(pid, 0);
    std::string seen;
    ASSERT_TRUE(read_until(pout[0], seen, "ACCEPT "));
    ASSERT_TRUE(read_until(pout[0], seen, "\n", seen.find("ACCEPT ")));
    const size_t at = seen.find("ACCEPT ");
    const int port = atoi(seen.c_str() + seen.find_last_of(':', seen.find('\n', at)) + 1);
    ASSERT_GT(port, 0) << seen;

    net_t nc{};
    verror_t err{};
    const std::string url = "kpps://127.0.0.1:" + std::to_string(port) + "/?read_timeout=30";
    ASSERT_EQ(net_open3(&nc, url.c_str(), nullptr, &err), 0) << verror_msg(&err);
    EXPECT_NE(nc.ssl, nullptr);
    EXPECT_EQ(net_write(&nc, "ping over tls\n", 14), 14);
    ASSERT_TRUE(read_until(pout[0], seen, "ping over tls\n"));
    ASSERT_EQ(write(pin[1], "pong\n", 5), 5);
    char buf[8] = {};
    EXPECT_EQ(net_read(&nc, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "pong\n");
    // One write of many records, more than one send's worth of them, comes
    // out whole and in order.
    std::string big;
    for (int i = 0; big.size() < 600 * 1024; i++)
        big += "line " + std::to_string(i) + "\n";
    big += "end of the large write\n";
    const size_t from = seen.size();
    EXPECT_EQ(net_write(&nc, big.data(), static_cast<u32>(big.size())),
              static_cast<int>(big.size()));
    ASSERT_TRUE(read_until(pout[0], seen, "end of the large write\n", from));
    EXPECT_EQ(seen.find(big, from), from);
    EXPECT_EQ(net_close(&nc), 0);
    EXPECT_EQ(nc.ssl, nullptr);
    EXPECT_EQ(nc.sock, 0u);
    close(pin[1]);
    kill(pid, SIGTERM);
    kp_test::reap(pid);
    close(pout[0]);
}
