// Connections by URL against peers on loopback: the peer side is plain
// sockets of the test, so each case controls exactly what the peer does.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libnet/net.h"
#include "libpal/basic/pl_time.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace
{

// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int backlog = 16)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), n) != 0 || listen(fd, backlog) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            ADD_FAILURE() << "listener: " << strerror(errno);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    // The next connection, blocking (the listener is blocking).
    int take() const { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
    std::string url(const std::string &scheme, const std::string &query = "") const
    {
        return scheme + "://127.0.0.1:" + std::to_string(port) + "/" + query;
    }
};

// A listener whose accept queue is full: the kernel drops further SYNs, so
// a connect to it stays in progress.
struct FullListener : Listener {
    std::vector<int> fillers;
    FullListener() : Listener(0) {}
    ~FullListener()
    {
        for (int s : fillers)
            close(s);
    }
    // Connections queued, and the most the queue holds.
    std::pair<u32, u32> queue() const
    {
        tcp_info ti{};
        socklen_t n = sizeof ti;
        getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &n);
        return {ti.tcpi_unacked, ti.tcpi_sacked};
    }
    bool full() const { return queue().first > queue().second; }
    bool fill()
    {
        while (!full()) {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<u16>(port));
            connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers.push_back(s);
            if (fillers.size() > 64 ||
                !kp_test::wait_until([&] { return full() || queue().first >= fillers.size(); },
                                     "a filler connection to be queued"))
                return false;
        }
        return true;
    }
};

// A port nobody listens on: bound, then released.
int closed_port()
{
    Listener l;
    return l.port;
}

struct Conn {
    net_t nc{};
    ~Conn() { net_close(&nc); }
    // Connects to l (read time-out in ms, 0: the URL's default): the peer's
    // end, or -1.
    int open(const Listener &l, u32 read_timeout = 0)
    {
        nc.read_timeout = read_timeout;
        verror_t err{};
        if (net_open3(&nc, l.url("tcp").c_str(), nullptr, &err) != 0) {
            ADD_FAILURE() << verror_msg(&err);
            return -1;
        }
        return l.take();
    }
};

class NetTest : public ::testing::Test
{
  protected:
    // Connections here go straight to the test's peers.
    void SetUp() override
    {
        unsetenv("http_proxy");
        unsetenv("KP_PROXY_FILE");
    }
};

u64 since(u64 start)
{
    return os_clock_ms() - start;
}

// True while the thread sleeps in poll/select, i.e. inside a wait slice.
bool in_socket_wait(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    f >> nr;
    return nr == SYS_poll || nr == SYS_ppoll || nr == SYS_select || nr == SYS_pselect6;
}

} // namespace

TEST_F(NetTest, PeerSendsFortyBytesThenCloses)
{
    Listener l;
    Conn c;
    const int peer = c.open(l);
    ASSERT_GE(peer, 0);
    std::string sent(40, 'x');
    ASSERT_EQ(send(peer, sent.data(), sent.size(), 0), 40);
    close(peer);

    char buf[100];
    EXPECT_EQ(net_read(&c.nc, buf, sizeof buf), 40);
    EXPECT_EQ(std::string(buf, 40), sent);
    EXPECT_EQ(net_read(&c.nc, buf, sizeof buf), -1);
    EXPECT_EQ(c.nc.err.code, VERR_NET_CONNECTION_RESET);
    EXPECT_EQ(net_write(&c.nc, "a", 1), -1);
    EXPECT_EQ(c.nc.err.code, VERR_NET_CONNECTION_RESET);
    // A reset makes the connection usable for reads again.
    net_reset_state(&c.nc);
    EXPECT_EQ(c.nc.peer_closed, 0);
}

TEST_F(NetTest, SilentPeerEndsReadWithPartialCountAfterTimeout)
{
    Listener l;
    Conn c;
    verror_t err{};
    ASSERT_EQ(net_open3(&c.nc, l.url("kpp", "?read_timeout=1").c_str(), nullptr, &err), 0);
    ASSERT_EQ(c.nc.read_timeout, 1000u);
    const int peer = l.take();
    ASSERT_EQ(send(peer, "0123456789", 10, 0), 10);

    char buf[100];
    const u64 start = os_clock_ms();
    EXPECT_EQ(net_read(&c.nc, buf, sizeof buf), 10);
    EXPECT_GE(since(start), 1000u);
    EXPECT_EQ(c.nc.err.code, VERR_TIMEOUT);
    // Nothing came, but the peer is still there: not taken for a close.
    EXPECT_EQ(c.nc.peer_closed, 0);
    EXPECT_EQ(net_read(&c.nc, buf, sizeof buf), 0);
    EXPECT_EQ(c.nc.err.code, VERR_TIMEOUT);
    // The connection still works afterwards.
    ASSERT_EQ(send(peer, "ab", 2, 0), 2);
    EXPECT_EQ(net_read(&c.nc, buf, 2), 2);
    close(peer);
}

// A stop request or the abort hook's flag, set from another thread, ends a
// read that is blocked in its wait.
TEST_F(NetTest, StopFromAnotherThreadEndsBlockedRead)
{
    enum class Way { req_stop, abort_flag };
    for (Way way : {Way::req_stop, Way::abort_flag}) {
        SCOPED_TRACE(way == Way::req_stop ? "req_stop" : "abort flag");
        Listener l;
        Conn c;
        net_abort_hook_t hook{};
        c.nc.abort_hook = &hook;
        c.nc.read_timeout = 600000;
        verror_t err{};
        ASSERT_EQ(net_open3(&c.nc, l.url("tcp").c_str(), nullptr, &err), 0);
        const int peer = l.take();

        std::atomic<pid_t> tid{0};
        std::atomic<int> rc{1};
        std::thread reader([&] {
            tid = kp_test::this_tid();
            char buf[16];
            rc = net_read(&c.nc, buf, sizeof buf);
        });
        ASSERT_TRUE(kp_test::wait_until([&] { return tid > 0 && in_socket_wait(tid); },
                                        "the reader to wait on its socket"));
        if (way == Way::req_stop)
            net_req_stop(&c.nc);
        else
            net_abort_hook_set(&hook, 1);
        reader.join();
        EXPECT_EQ(rc.load(), -1);
        EXPECT_EQ(c.nc.err.code, VERR_OPERATION_CANCELLED);
        close(peer);
    }
}

TEST_F(NetTest, ReadTimeoutQueryIsKeptWithinBounds)
{
    Listener l;
    const struct {
        const char *query;
        u32 ms;
    } cases[] = {
        {"", 15000},
        {"?read_timeout=0", 15000},
        {"?read_timeout=601", 15000},
        {"?read_timeout=-5", 15000},
        {"?read_timeout=1", 1000},
        {"?read_timeout=600", 600000},
        {"?read_timeout=42&x=1", 42000},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.query);
        Conn c;
        verror_t err{};
        ASSERT_EQ(net_open3(&c.nc, l.url("tcp", tc.query).c_str(), nullptr, &err), 0);
        EXPECT_EQ(c.nc.read_timeout, tc.ms);
        close(l.take());
    }
    // A time-out the owner set is kept.
    Conn c;
    c.nc.read_timeout = 777;
    verror_t err{};
    ASSERT_EQ(net_open3(&c.nc, l.url("tcp", "?read_timeout=9").c_str(), nullptr, &err), 0);
    EXPECT_EQ(c.nc.read_timeout, 777u);
    close(l.take());
}

// The abort hook is consulted with the connect time-out; aborting at once
// shows which time-out the URL produced, without waiting for it.
TEST_F(NetTest, ConnectTimeoutQueryIsKeptWithinBounds)
{
    struct Probe {
        u32 seen = 0;
        static int fn(void *arg, u32 ms)
        {
            static_cast<Probe *>(arg)->seen = ms;
            return 1;
        }
    };
    const struct {
        const char *query;
        u32 ms;
    } cases[] = {
        {"", 6000},
        {"?connect_timeout=0", 6000},
        {"?connect_timeout=601", 6000},
        {"?connect_timeout=1", 1000},
        {"?connect_timeout=600", 600000},
    };
    FullListener l;
    ASSERT_TRUE(l.fill());
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.query);
        Probe probe;
        net_abort_hook_t hook{0, &Probe::fn, &probe};
        Conn c;
        c.nc.abort_hook = &hook;
        verror_t err{};
        EXPECT_EQ(net_open3(&c.nc, l.url("tcp", tc.query).c_str(), nullptr, &err), -1);
        EXPECT_EQ(err.code, VERR_CANCELLED);
        EXPECT_STREQ(verror_msg(&err), "connection aborted");
        EXPECT_EQ(probe.seen, tc.ms);
    }
    // Under a second is rounded up: it must not turn into the default.
    {
        Probe probe;
        net_abort_hook_t hook{0, &Probe::fn, &probe};
        Conn c;
        c.nc.abort_hook = &hook;
        EXPECT_EQ(net_open_timeout(&c.nc, l.url("tcp").c_str(), 300), -1);
        EXPECT_EQ(probe.seen, 1000u);
    }
    // Options left zero by the caller get the default, not an instant
    // time-out.
    {
        Probe probe;
        net_abort_hook_t hook{0, &Probe::fn, &probe};
        auto opts = std::make_unique<sock_cli_opts_t>();
        opts->abort_hook = &hook;
        verror_t err{};
        EXPECT_EQ(sock_tcp_init("127.0.0.1", l.port, opts.get(), &err), 0u);
        EXPECT_EQ(err.code, VERR_CANCELLED);
        EXPECT_EQ(probe.seen, 6000u);
    }
}

// The blocking connect blocks for the call only: the socket it hands back
// is non-blocking like every other.
TEST_F(NetTest, BlockingConnectLeavesSocketNonBlocking)
{
    Listener l;
    auto opts = std::make_unique<sock_cli_opts_t>();
    opts->blocking_connect = 1;
    verror_t err{};
    const os_socket_t s = sock_tcp_init("127.0.0.1", l.port, opts.get(), &err);
    ASSERT_NE(s, 0u) << verror_msg(&err);
    EXPECT_NE(fcntl(os_socket_fd(s), F_GETFL) & O_NONBLOCK, 0);
    close(l.take());
    sock_tcp_close(s);

    opts->blocking_connect = 1;
    EXPECT_EQ(sock_tcp_init("127.0.0.1", closed_port(), opts.get(), &err), 0u);
    EXPECT_EQ(err.code, VERR_NET_CONNECTION_REFUSED);
}

TEST_F(NetTest, ConnectToFullBacklogTimesOut)
{
    FullListener l;
    ASSERT_TRUE(l.fill());
    Conn c;
    const u64 start = os_clock_ms();
    EXPECT_EQ(net_open_timeout(&c.nc, l.url("tcp").c_str(), 1000), -1);
    EXPECT_GE(since(start), 1000u);
    EXPECT_EQ(c.nc.err.code, VERR_TIMEOUT);
    EXPECT_STREQ(net_errmsg(&c.nc), "connection timeout");
}

TEST_F(NetTest, OpenFailuresByUrl)
{
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(closed_port()) + "/";
    const struct {
        std::string url;
        verr_t code;
        const char *msg;
    } cases[] = {
        {"ftp://127.0.0.1:21/", VERR_NOT_SUPPORTED, "unkouwn protocol"},
        {"kpp://127.0.0.1/", -2, "needs to specify the port"},
        {"kpp://[::1/", -2, "url syntax error"},
        {"tcp://no-such-host.invalid:80/", -2, "addrinfo_addr no-such-host.invalid failed"},
        {refused, VERR_NET_CONNECTION_REFUSED, "connection refused"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.url);
        Conn c;
        verror_t err{};
        EXPECT_EQ(net_open3(&c.nc, tc.url.c_str(), nullptr, &err), -1);
        EXPECT_EQ(err.code, tc.code);
        EXPECT_STREQ(verror_msg(&err), tc.msg);
    }
}

TEST_F(NetTest, CredentialsNeverReachTheLog)
{
    const std::string port = std::to_string(closed_port());
    const std::string urls[] = {
        "kpp://alice:s3cretpw@127.0.0.1:" + port + "/?key=s3cretkey",
        "kpp://alice:s3cretpw@[::1/",
        "ftp://alice:s3cretpw@127.0.0.1:" + port + "/",
    };
    LogCapture cap;
    for (const std::string &u : urls) {
        Conn c;
        verror_t err{};
        EXPECT_EQ(net_open3(&c.nc, u.c_str(), nullptr, &err), -1);
    }
    // Each failure was logged, and no line holds a secret.
    EXPECT_TRUE(cap.contains("tcp_connect "));
    EXPECT_TRUE(cap.contains("syntax error"));
    EXPECT_TRUE(cap.contains("unkouwn protocol"));
    for (const LogRecord &r : cap.records()) {
        EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
    }
}

TEST_F(NetTest, MemoryPipeByUrl)
{
    Conn c;
    verror_t err{};
    // Nothing but scheme and host counts for the memory pipe.
    ASSERT_EQ(net_open3(&c.nc, "net://u:p@mem:9/x?read_timeout=0", nullptr, &err), 0);
    EXPECT_EQ(c.nc.type, NET_MEM_PIPE_TYPE);
    EXPECT_EQ(c.nc.read_timeout, 0u);

    char buf[16] = {};
    EXPECT_EQ(net_read(&c.nc, buf, sizeof buf), 0);
    EXPECT_EQ(net_write(&c.nc, "hello", 5), 5);
    EXPECT_EQ(net_write(&c.nc, " you", 4), 4);
    EXPECT_EQ(c.nc.mem_pipe->written, 9u);
    EXPECT_EQ(net_read(&c.nc, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "hel");
    EXPECT_EQ(c.nc.mem_pipe->written, 0u);
    // A write after a read starts a fresh message.
    EXPECT_EQ(net_write(&c.nc, "next", 4), 4);
    EXPECT_EQ(net_read(&c.nc, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "next");
    EXPECT_EQ(net_read(&c.nc, buf, sizeof buf), 0);
    EXPECT_EQ(net_write(&c.nc, buf, 0), 0);
    // Larger than the first capacity.
    std::string big(10000, 'z');
    EXPECT_EQ(net_write_all(&c.nc, big.data(), static_cast<u32>(big.size())), 10000);
    std::string back(10000, '\0');
    EXPECT_EQ(net_read_n(&c.nc, back.data(), 10000, 4096), 10000);
    EXPECT_EQ(back, big);
    EXPECT_EQ(net_close(&c.nc), 0);
    EXPECT_EQ(c.nc.mem_pipe, nullptr);
}

TEST_F(NetTest, WritesReachThePeerAndStopAtItsReset)
{
    Listener l;
    Conn c;
    verror_t err{};
    ASSERT_EQ(net_open3(&c.nc, l.url("http").c_str(), nullptr, &err), 0);
    const int peer = l.take();
    EXPECT_EQ(net_printf(&c.nc, "GET %s %d\n", "/x", 7), 9);
    char got[16] = {};
    ASSERT_EQ(recv(peer, got, 9, MSG_WAITALL), 9);
    EXPECT_STREQ(got, "GET /x 7\n");

    // The peer resets: a write fails and later ones fail at once.
    linger lg{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(peer);
    std::string chunk(65536, 'w');
    int rc = 0;
    ASSERT_TRUE(kp_test::wait_until(
        [&] { return (rc = net_write(&c.nc, chunk.data(), static_cast<u32>(chunk.size()))) < 0; },
        "a write to fail after the reset"));
    EXPECT_EQ(net_write(&c.nc, "a", 1), -1);
    EXPECT_EQ(c.nc.err.code, VERR_NET_CONNECTION_RESET);
}

TEST_F(NetTest, UdpSocketIsConnectedToItsPeer)
{
    const int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&a), n), 0);
    ASSERT_EQ(getsockname(peer, reinterpret_cast<sockaddr *>(&a), &n), 0);
    verror_t err{};
    const os_socket_t s = sock_udp_open("127.0.0.1", ntohs(a.sin_port), &err);
    ASSERT_NE(s, 0u) << verror_msg(&err);
    EXPECT_EQ(sock_send(s, "ping", 4), 4);
    char buf[8] = {};
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 4);
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(sock_udp_open("no-such-host.invalid", 9, &err), 0u);
    EXPECT_EQ(err.code, -2);
    sock_tcp_close(s);
    close(peer);
}

TEST_F(NetTest, AddressTexts)
{
    os_ipaddr_t a;
    ASSERT_EQ(os_ipaddr_set(&a, "::1", 8080, 0), 1);
    char buf[64];
    EXPECT_STREQ(net_ipaddr_cstr(&a, buf, sizeof buf),
                 "[0000:0000:0000:0000:0000:0000:0000:0001]:8080");
    EXPECT_STREQ(net_ipaddr_ip_cstr(&a, buf, sizeof buf),
                 "[0000:0000:0000:0000:0000:0000:0000:0001]");
    // Too small a buffer gets nothing rather than a cut address.
    EXPECT_EQ(net_ipaddr_cstr(&a, buf, 8), nullptr);
    ASSERT_EQ(os_ipaddr_set(&a, "10.1.2.3", 80, 0), 1);
    EXPECT_STREQ(net_ipaddr_ip_cstr(&a, buf, sizeof buf), "10.1.2.3");
    os_ipaddr_t b;
    net_ipaddr_copy(&b, &a);
    EXPECT_EQ(os_ipaddr_is_equal(&a, &b), 1);
}

// An HTTP CONNECT proxy on loopback that answers 200 and then sends
// "tunnel" as the target's first bytes.
struct ConnectProxy {
    Listener l;
    std::string request;
    std::thread peer;
    ConnectProxy()
    {
        peer = std::thread([this] {
            const int fd = l.take();
            if (fd < 0)
                return;
            char c;
            while (request.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
                request += c;
            const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\ntunnel";
            send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            recv(fd, &c, 1, 0); // until the client closes
            close(fd);
        });
    }
    // Call after the client closed; frees the peer from its accept when no
    // client came.
    std::string finish()
    {
        shutdown(l.fd, SHUT_RDWR);
        peer.join();
        return request;
    }
};

// Through a proxy (the URL's, or the caller's, which wins), the stream
// carries the target's bytes.
TEST_F(NetTest, ProxyTunnelsToTheTarget)
{
    enum class From { url_query, caller };
    for (From from : {From::url_query, From::caller}) {
        SCOPED_TRACE(from == From::url_query ? "proxy_url query" : "caller's options");
        ConnectProxy proxy;
        std::string url = "tcp://10.9.8.7:4321/?read_timeout=30&proxy_url=";
        auto opts = std::make_unique<sock_cli_opts_t>();
        if (from == From::url_query) {
            url += "http://127.0.0.1:" + std::to_string(proxy.l.port);
        } else {
            url += "ftp://unused.invalid:1";
            opts->connect_timeout = 30000;
            opts->proxy.kind = NET_PROXY_HTTP;
            snprintf(opts->proxy.protocol, sizeof opts->proxy.protocol, "http");
            snprintf(opts->proxy.host, sizeof opts->proxy.host, "127.0.0.1");
            opts->proxy.port = static_cast<u32>(proxy.l.port);
        }
        Conn c;
        verror_t err{};
        EXPECT_EQ(net_open3(&c.nc, url.c_str(), from == From::caller ? opts.get() : nullptr, &err),
                  0)
            << verror_msg(&err);
        char buf[8] = {};
        EXPECT_EQ(net_read(&c.nc, buf, 6), 6);
        EXPECT_STREQ(buf, "tunnel");
        net_close(&c.nc);
        const std::string request = proxy.finish();
        EXPECT_EQ(request.rfind("CONNECT 10.9.8.7:4321 HTTP/1.1\r\n", 0), 0u) << request;
    }

    // A proxy URL that does not name a usable proxy stops the open.
    LogCapture cap;
    Conn bad;
    verror_t err{};
    EXPECT_EQ(net_open3(&bad.nc, "tcp://127.0.0.1:1/?proxy_url=ftp://127.0.0.1:21", nullptr, &err),
              -1);
    EXPECT_NE(err.code, 0);
    EXPECT_TRUE(cap.contains(LOG_ERR, "net", "conf_proxy_get ["));
}

// Dispatch by type for the types the owner opens and closes itself.
TEST_F(NetTest, TypesWithoutTransferAndClose)
{
    const struct {
        u32 type;
        int close_rc;
    } cases[] = {{NET_STDIO_TYPE, 0}, {NET_SERIAL_TYPE, -1}, {99, -1}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.type);
        net_t nc{};
        nc.type = tc.type;
        nc.req_stop = 1;
        nc.peer_closed = 1;
        EXPECT_EQ(net_close(&nc), tc.close_rc);
        EXPECT_EQ(nc.req_stop, 0u);
        EXPECT_EQ(nc.peer_closed, 0);
    }
    net_t other{};
    other.type = 99;
    char b[4];
    EXPECT_EQ(net_read(&other, b, sizeof b), -1);
    EXPECT_EQ(net_write(&other, b, sizeof b), -1);
    EXPECT_EQ(net_shutdown(&other, 2), -1);
}

// Both ends of a named-pipe pair as connections: what one writes the other
// reads.
TEST_F(NetTest, NamedPipeEnds)
{
    const std::string name = "net_test_" + std::to_string(getpid());
    os_name_pipe_srv_t *srv_pipe = os_name_pipe_srv_open(name.c_str());
    ASSERT_NE(srv_pipe, nullptr);
    std::atomic<int> accepted{-1};
    std::thread server([&] { accepted = os_name_pipe_srv_accept(srv_pipe); });
    os_name_pipe_cli_t *cli_pipe = os_name_pipe_cli_open(name.c_str());
    server.join();
    ASSERT_NE(cli_pipe, nullptr);
    ASSERT_EQ(accepted.load(), 1);

    net_t srv{}, cli{};
    srv.type = NET_PIPE_SRV_TYPE;
    srv.pipe_srv = srv_pipe;
    cli.type = NET_PIPE_CLI_TYPE;
    cli.pipe_cli = cli_pipe;
    char buf[16] = {};
    EXPECT_EQ(net_write(&cli, "request", 7), 7);
    EXPECT_EQ(net_read(&srv, buf, 7), 7);
    EXPECT_STREQ(buf, "request");
    EXPECT_EQ(net_write(&srv, "reply", 5), 5);
    EXPECT_EQ(net_read(&cli, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "reply");
    // The owner closes its pipes; the connection leaves them alone.
    EXPECT_EQ(net_close(&srv), 0);
    EXPECT_EQ(net_close(&cli), 0);
    EXPECT_EQ(srv.pipe_srv, srv_pipe);
    os_name_pipe_cli_close(cli_pipe);
    os_name_pipe_srv_close(srv_pipe);
    char dir[512];
    ASSERT_EQ(os_name_pipe_tmp_dir(dir, sizeof dir), 0);
    unlink((std::string(dir) + "/" + name + "_0").c_str());
    unlink((std::string(dir) + "/" + name + "_1").c_str());
}

// A peer that trickles one byte whenever the reader waits again, never
// enough to fill the read: each byte would start a fresh read time-out, but
// the connection's deadline ends the read all the same, and every later
// transfer fails at once. A loaded machine may pass few bytes before the
// deadline; it moves out until several came.
TEST_F(NetTest, DeadlineEndsReadOfTricklingPeer)
{
    const u64 longest = static_cast<u64>(kp_test::kWaitLimit.count());
    for (u64 span = 400;; span *= 2) {
        SCOPED_TRACE("deadline in " + std::to_string(span) + " ms");
        Listener l;
        Conn c;
        verror_t err{};
        ASSERT_EQ(net_open3(&c.nc, l.url("tcp", "?read_timeout=600").c_str(), nullptr, &err), 0);
        const int peer = l.take();
        const u64 start = os_clock_ms();
        net_set_deadline(&c.nc, start + span);

        char buf[4096];
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        std::atomic<int> trickled{0};
        const int fd = os_socket_fd(c.nc.sock);
        // Nothing unread on the reader's socket, and the reader waiting on it.
        const auto waits_again = [&] {
            int unread = 0;
            return ioctl(fd, FIONREAD, &unread) == 0 && unread == 0 && tid > 0 &&
                   in_socket_wait(tid);
        };
        std::thread trickler([&] {
            while (!done && trickled < static_cast<int>(sizeof buf) - 1) {
                if (waits_again()) {
                    if (send(peer, "x", 1, MSG_NOSIGNAL) != 1)
                        return;
                    trickled++;
                    // Until the reader took it.
                    int unread = 1;
                    while (!done && ioctl(fd, FIONREAD, &unread) == 0 && unread > 0)
                        std::this_thread::yield();
                }
                std::this_thread::yield();
            }
        });
        tid = kp_test::this_tid();
        const int rc = net_read(&c.nc, buf, sizeof buf);
        const u64 took = since(start);
        done = true;
        trickler.join();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(c.nc.err.code, VERR_TIMEOUT);
        EXPECT_GE(took, span);
        EXPECT_LT(took, 600000u);
        EXPECT_EQ(net_write(&c.nc, "a", 1), -1);
        EXPECT_EQ(c.nc.err.code, VERR_TIMEOUT);
        // Cleared, the connection reads again.
        net_set_deadline(&c.nc, 0);
        ASSERT_EQ(send(peer, "ab", 2, 0), 2);
        c.nc.read_timeout = 30000;
        EXPECT_EQ(net_read(&c.nc, buf, 2), 2);
        close(peer);
        if (trickled > 1 || span >= longest) {
            EXPECT_GT(trickled.load(), 1);
            break;
        }
    }
}

// A second record of one connection: a writer on it and a reader on the
// original run at once, and the writer's failure (the peer gone) stays in
// its own record. Only the original is closed.
TEST_F(NetTest, DuplicateRecordWritesWhileTheOriginalReads)
{
    Listener l;
    Conn c;
    const int peer = c.open(l, 30000);
    ASSERT_GE(peer, 0);
    net_t w;
    net_dup_record(&w, &c.nc);
    std::thread writer([&] { EXPECT_EQ(net_write_all(&w, "to-peer", 7), 7); });
    ASSERT_EQ(send(peer, "to-us", 5, MSG_NOSIGNAL), 5);
    char buf[8] = {};
    EXPECT_EQ(net_read(&c.nc, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "to-us");
    writer.join();
    ASSERT_EQ(recv(peer, buf, 7, MSG_WAITALL), 7);
    EXPECT_EQ(std::string(buf, 7), "to-peer");

    // The peer goes: a write on the duplicate fails once the reset is back.
    close(peer);
    std::vector<char> big(1 << 20);
    int rc = 0;
    for (int i = 0; i < 100 && rc >= 0; i++)
        rc = net_write(&w, big.data(), (u32)big.size());
    EXPECT_EQ(rc, -1);
    EXPECT_NE(w.err.code, 0);
    EXPECT_EQ(c.nc.err.code, 0);
    EXPECT_EQ(c.nc.peer_closed, 0);
}

// Frames read header first, then body: with read-ahead the bytes come out in
// order whatever the split, larger reads bypass the buffer, a second record
// never sees it, and a record taking over the socket takes the unread bytes.
TEST_F(NetTest, ReadAheadKeepsTheStreamWhole)
{
    Listener l;
    Conn c;
    const int peer = c.open(l, 30000);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(net_set_read_ahead(&c.nc, 64), 0);

    std::string stream;
    for (int i = 0; i < 600; i++)
        stream.push_back(static_cast<char>('a' + i % 26 + (i / 26) % 3));
    ASSERT_EQ(send(peer, stream.data(), stream.size(), MSG_NOSIGNAL), (ssize_t)stream.size());
    const int fd = os_socket_fd(c.nc.sock);
    ASSERT_TRUE(kp_test::wait_until(
        [&] {
            int n = 0;
            return ioctl(fd, FIONREAD, &n) == 0 && n == (int)stream.size();
        },
        "the peer's bytes to arrive"));

    std::string got(stream.size(), '\0');
    size_t at = 0;
    // Small reads fill the buffer; the 200 goes mostly straight through.
    for (u32 len : {4u, 20u, 4u, 200u, 1u, 30u}) {
        ASSERT_EQ(net_read(&c.nc, &got[at], len), (int)len);
        at += len;
    }
    EXPECT_EQ(got.substr(0, at), stream.substr(0, at));
    ASSERT_GT(net_read_ahead_len(&c.nc), 0u);
    // The buffer cannot shrink below what it holds.
    EXPECT_EQ(net_set_read_ahead(&c.nc, net_read_ahead_len(&c.nc) - 1), -1);

    net_t w;
    net_dup_record(&w, &c.nc);
    EXPECT_EQ(w.ra_buf, nullptr);
    EXPECT_EQ(net_read_ahead_len(&w), 0u);

    // Another record takes the socket over, reads on, and gives it back.
    net_t other{};
    other.type = c.nc.type;
    other.sock = c.nc.sock;
    other.read_timeout = c.nc.read_timeout;
    const u32 unread = net_read_ahead_len(&c.nc);
    net_read_ahead_move(&other, &c.nc);
    EXPECT_EQ(net_read_ahead_len(&c.nc), 0u);
    EXPECT_EQ(net_read_ahead_len(&other), unread);
    ASSERT_EQ(net_read(&other, &got[at], 50), 50);
    at += 50;
    net_read_ahead_move(&c.nc, &other);

    // The rest, after the peer's close: every byte, then the end.
    close(peer);
    const u32 rest = (u32)(stream.size() - at);
    EXPECT_EQ(net_read_n(&c.nc, &got[at], rest, 7), (int)rest);
    EXPECT_EQ(got, stream);
    char b;
    EXPECT_EQ(net_read(&c.nc, &b, 1), 0);
    EXPECT_EQ(c.nc.peer_closed, 1);

    // Only a plain socket gets one.
    net_t mem{};
    verror_t err{};
    ASSERT_EQ(net_open3(&mem, "net://mem", nullptr, &err), 0);
    EXPECT_EQ(net_set_read_ahead(&mem, 64), -1);
    net_close(&mem);
}
