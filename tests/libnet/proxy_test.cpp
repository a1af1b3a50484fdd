// Proxy handshakes against real proxies (tinyproxy, microsocks, danted) and
// against a scripted peer for the answers real proxies rarely give.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "libnet/net.h"
#include "libnet/proxy.h"
#include "libpal/string/url.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

// Echo server on 127.0.0.1 and ::1 (one port), or a scripted peer on
// 127.0.0.1 that serves one connection by steps:
//   r:N  read N bytes    h  read an HTTP head    w:HEX  write bytes
//   f:N  write N filler bytes
// and prints what it read as "got HEX".
const char *k_peer_py = R"PY(
import socket, sys, threading, selectors
def listen(family, host, port):
    s = socket.socket(family)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port)); s.listen(16); return s
def echo(c):
    with c:
        while True:
            d = c.recv(65536)
            if not d: return
            c.sendall(d)
if sys.argv[1] == "echo":
    while True:
        a = listen(socket.AF_INET, "127.0.0.1", 0)
        try:
            b = listen(socket.AF_INET6, "::1", a.getsockname()[1]); break
        except OSError:
            a.close()
    print("listening", a.getsockname()[1], flush=True)
    sel = selectors.DefaultSelector()
    sel.register(a, selectors.EVENT_READ); sel.register(b, selectors.EVENT_READ)
    while True:
        for k, _ in sel.select():
            c, _ = k.fileobj.accept()
            threading.Thread(target=echo, args=(c,), daemon=True).start()
srv = listen(socket.AF_INET, "127.0.0.1", 0)
print("listening", srv.getsockname()[1], flush=True)
c, _ = srv.accept()
for st in sys.argv[2:]:
    op, _, arg = st.partition(":")
    got = b""
    if op == "r":
        while len(got) < int(arg):
            d = c.recv(int(arg) - len(got))
            if not d: break
            got += d
        print("got", got.hex(), flush=True)
    elif op == "h":
        while not got.endswith(b"\r\n\r\n"):
            d = c.recv(1)
            if not d: break
            got += d
        print("got", got.hex(), flush=True)
    elif op == "w":
        c.sendall(bytes.fromhex(arg))
    elif op == "f":
        c.sendall(b"x" * int(arg))
c.close()
print("done", flush=True)
)PY";

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A child process whose standard output the test reads line by line.
class Child
{
  public:
    explicit Child(const std::vector<std::string> &args, const std::string &log = "")
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        kp_test::spawn_opts_t o;
        o.own_group = true; // a proxy's own children go with it
        int logfd = -1;
        if (!log.empty()) {
            logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            o.out_fd = logfd;
        } else {
            o.out_fd = p[1];
        }
        pid_ = kp_test::spawn(args, o);
        close(p[1]);
        if (logfd >= 0)
            close(logfd);
        fd_ = p[0];
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            kp_test::reap(pid_);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Next output line, "" (with a test failure) when none comes in time.
    std::string line(std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&pfd, 1, int(left.count())) <= 0) {
                ADD_FAILURE() << "no output line from the peer in time; so far: " << buf_;
                return "";
            }
            char b[4096];
            const ssize_t n = read(fd_, b, sizeof(b));
            if (n <= 0) {
                ADD_FAILURE() << "peer output ended; so far: " << buf_;
                return "";
            }
            buf_.append(b, size_t(n));
        }
    }
    u32 listening_port()
    {
        const std::string l = line();
        return l.rfind("listening ", 0) == 0 ? u32(std::stoul(l.substr(10))) : 0;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_;
};

bool can_connect(u32 port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(u16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
}

u32 free_port()
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

std::unique_ptr<sock_cli_opts_t> opts_for(i32 kind, u32 port, const char *user = "",
                                          const char *pwd = "")
{
    auto o = std::make_unique<sock_cli_opts_t>();
    o->connect_timeout = 10000;
    o->proxy.kind = kind;
    snprintf(o->proxy.protocol, sizeof(o->proxy.protocol), "%s",
             kind == NET_PROXY_HTTP     ? "http"
             : kind == NET_PROXY_SOCKS4 ? "socks4"
                                        : "socks5");
    snprintf(o->proxy.host, sizeof(o->proxy.host), "127.0.0.1");
    o->proxy.port = port;
    snprintf(o->proxy.user, sizeof(o->proxy.user), "%s", user);
    snprintf(o->proxy.password, sizeof(o->proxy.password), "%s", pwd);
    return o;
}

// Reads and writes a tunnelled socket.
struct Tunnel {
    explicit Tunnel(os_socket_t s)
    {
        nc = std::make_unique<net_t>();
        nc->type = NET_SOCK_TYPE;
        nc->sock = s;
        nc->read_timeout = 10000;
    }
    ~Tunnel()
    {
        if (nc->sock)
            net_close(nc.get());
    }
    std::string read(u32 n)
    {
        std::string out(n, '\0');
        const int got = net_sock_read(nc.get(), out.data(), n);
        out.resize(got > 0 ? size_t(got) : 0);
        return out;
    }
    bool write(const std::string &s)
    {
        return net_sock_write(nc.get(), s.data(), u32(s.size())) == int(s.size());
    }
    std::unique_ptr<net_t> nc;
};

// ---- Real proxies ----------------------------------------------------------

enum PeerId { TINYPROXY, TINYPROXY_AUTH, MICROSOCKS, MICROSOCKS_AUTH, DANTED };

struct RealPeers {
    kp_test::TempDir dir{"proxy_peers"};
    std::unique_ptr<Child> echo;
    u32 echo_port = 0;
    std::unique_ptr<Child> peers[5];
    u32 ports[5] = {};
    std::string why_not[5];
    bool installed[5] = {};
};

RealPeers *g_peers = nullptr;

void start_peer(RealPeers &r, PeerId id, const std::vector<std::string> &args)
{
    const std::string log = r.dir / ("peer" + std::to_string(int(id)) + ".log");
    r.installed[id] = !kp_test::sh_out("command -v " + args[0]).empty();
    r.peers[id] = std::make_unique<Child>(args, log);
    const u32 port = r.ports[id];
    // Listening once a connect goes through; a peer that died cannot start here.
    const auto end = std::chrono::steady_clock::now() + kp_test::kWaitLimit;
    while (!can_connect(port)) {
        if (!r.peers[id]->running() || std::chrono::steady_clock::now() > end) {
            r.why_not[id] = args[0] + " did not start: " + kp_test::read_file(log);
            r.peers[id].reset();
            return;
        }
        struct pollfd none = {-1, 0, 0};
        poll(&none, 0, 20);
    }
}

class ProxyPeers : public ::testing::Test
{
  public:
    static void SetUpTestSuite()
    {
        g_peers = new RealPeers();
        RealPeers &r = *g_peers;
        r.echo =
            std::make_unique<Child>(std::vector<std::string>{"python3", "-c", k_peer_py, "echo"});
        r.echo_port = r.echo->listening_port();
        for (u32 &p : r.ports)
            p = free_port();
        const std::string tp = r.dir / "tinyproxy.conf";
        const std::string tp_auth = r.dir / "tinyproxy_auth.conf";
        const std::string common = "Listen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                   "User nobody\nGroup nogroup\nLogLevel Info\n";
        kp_test::write_file(tp, "Port " + std::to_string(r.ports[TINYPROXY]) + "\n" + common);
        kp_test::write_file(tp_auth, "Port " + std::to_string(r.ports[TINYPROXY_AUTH]) + "\n" +
                                         common + "BasicAuth alice w0nd3r\n");
        const std::string dante = r.dir / "danted.conf";
        kp_test::write_file(dante, "logoutput: stderr\ninternal: 127.0.0.1 port = " +
                                       std::to_string(r.ports[DANTED]) +
                                       "\nexternal: 127.0.0.1\nclientmethod: none\n"
                                       "socksmethod: none\nuser.privileged: root\n"
                                       "user.unprivileged: nobody\n"
                                       "client pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                                       "socks pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n");
        start_peer(r, TINYPROXY, {"tinyproxy", "-d", "-c", tp});
        start_peer(r, TINYPROXY_AUTH, {"tinyproxy", "-d", "-c", tp_auth});
        start_peer(r, MICROSOCKS,
                   {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(r.ports[MICROSOCKS])});
        start_peer(r, MICROSOCKS_AUTH,
                   {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(r.ports[MICROSOCKS_AUTH]),
                    "-u", "bob", "-P", "s3:cr@t"});
        start_peer(r, DANTED, {"danted", "-f", dante, "-p", r.dir / "danted.pid", "-N", "1"});
    }
    static void TearDownTestSuite()
    {
        delete g_peers;
        g_peers = nullptr;
    }
};

struct TunnelCase {
    const char *label;
    PeerId peer;
    i32 kind;
    const char *user, *pwd;
    const char *target;
    const char *refusal; // nullptr: the tunnel echoes
};
void PrintTo(const TunnelCase &c, std::ostream *os)
{
    *os << c.label;
}

class ProxyTunnel : public ProxyPeers, public ::testing::WithParamInterface<TunnelCase>
{
};

TEST_P(ProxyTunnel, ReachesTheEchoServer)
{
    const TunnelCase &c = GetParam();
    RealPeers &r = *g_peers;
    ASSERT_NE(r.echo_port, 0u);
    if (!r.peers[c.peer] && !r.installed[c.peer])
        GTEST_SKIP() << r.why_not[c.peer];
    ASSERT_TRUE(r.peers[c.peer]) << r.why_not[c.peer];
    auto o = opts_for(c.kind, r.ports[c.peer], c.user, c.pwd);
    verror_t err = {};
    LogCapture cap;
    const os_socket_t s = proxy_tcp_connect(c.target, r.echo_port, o.get(), &err);
    if (c.refusal) {
        EXPECT_EQ(s, 0u);
        EXPECT_STREQ(verror_msg(&err), c.refusal);
        return;
    }
    ASSERT_NE(s, 0u) << verror_msg(&err);
    EXPECT_EQ(o->proxy.kind, c.kind); // restored after the plain connect
    Tunnel t(s);
    const std::string msg = std::string("through ") + c.label + "\n";
    ASSERT_TRUE(t.write(msg));
    EXPECT_EQ(t.read(u32(msg.size())), msg);
    if (c.pwd[0] != '\0') {
        for (const LogRecord &rec : cap.records())
            EXPECT_EQ(rec.message.find(c.pwd), std::string::npos) << rec.message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyTunnel,
    ::testing::Values(
        TunnelCase{"http_ipv4", TINYPROXY, NET_PROXY_HTTP, "", "", "127.0.0.1", nullptr},
        TunnelCase{"http_ipv6", TINYPROXY, NET_PROXY_HTTP, "", "", "::1", nullptr},
        TunnelCase{"http_name", TINYPROXY, NET_PROXY_HTTP, "", "", "localhost", nullptr},
        TunnelCase{"http_auth_ipv4", TINYPROXY_AUTH, NET_PROXY_HTTP, "alice", "w0nd3r", "127.0.0.1",
                   nullptr},
        TunnelCase{"http_auth_ipv6", TINYPROXY_AUTH, NET_PROXY_HTTP, "alice", "w0nd3r", "::1",
                   nullptr},
        TunnelCase{"http_auth_wrong", TINYPROXY_AUTH, NET_PROXY_HTTP, "alice", "guess", "127.0.0.1",
                   "proxy user or pwd error"},
        TunnelCase{"http_auth_missing", TINYPROXY_AUTH, NET_PROXY_HTTP, "", "", "127.0.0.1",
                   "proxy user or pwd error"},
        TunnelCase{"socks5_ipv4", MICROSOCKS, NET_PROXY_SOCKS5, "", "", "127.0.0.1", nullptr},
        TunnelCase{"socks5_ipv6", MICROSOCKS, NET_PROXY_SOCKS5, "", "", "::1", nullptr},
        TunnelCase{"socks5_name", MICROSOCKS, NET_PROXY_SOCKS5, "", "", "localhost", nullptr},
        TunnelCase{"socks5_auth_ipv4", MICROSOCKS_AUTH, NET_PROXY_SOCKS5, "bob", "s3:cr@t",
                   "127.0.0.1", nullptr},
        TunnelCase{"socks5_auth_ipv6", MICROSOCKS_AUTH, NET_PROXY_SOCKS5, "bob", "s3:cr@t", "::1",
                   nullptr},
        TunnelCase{"socks5_auth_name", MICROSOCKS_AUTH, NET_PROXY_SOCKS5, "bob", "s3:cr@t",
                   "localhost", nullptr},
        TunnelCase{"socks5_auth_wrong", MICROSOCKS_AUTH, NET_PROXY_SOCKS5, "bob", "nope",
                   "127.0.0.1", "Proxy password or user name error"},
        TunnelCase{"socks5_auth_missing", MICROSOCKS_AUTH, NET_PROXY_SOCKS5, "", "", "127.0.0.1",
                   "Proxy read return error"},
        TunnelCase{"dante_socks4_ipv4", DANTED, NET_PROXY_SOCKS4, "someone", "", "127.0.0.1",
                   nullptr},
        TunnelCase{"dante_socks4_ipv6", DANTED, NET_PROXY_SOCKS4, "", "", "::1",
                   "SOCK4 does not support IPv6"},
        TunnelCase{"dante_socks5_ipv4", DANTED, NET_PROXY_SOCKS5, "", "", "127.0.0.1", nullptr},
        TunnelCase{"dante_socks5_name", DANTED, NET_PROXY_SOCKS5, "", "", "localhost", nullptr}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(ProxyPeers, RefusedTargetGivesTheSocks5ReplyText)
{
    RealPeers &r = *g_peers;
    if (!r.peers[MICROSOCKS] && !r.installed[MICROSOCKS])
        GTEST_SKIP() << r.why_not[MICROSOCKS];
    ASSERT_TRUE(r.peers[MICROSOCKS]) << r.why_not[MICROSOCKS];
    auto o = opts_for(NET_PROXY_SOCKS5, r.ports[MICROSOCKS]);
    verror_t err = {};
    EXPECT_EQ(proxy_tcp_connect("127.0.0.1", free_port(), o.get(), &err), 0u);
    EXPECT_STREQ(verror_msg(&err), "Connection refused!");
}

// A connection URL names its proxy by URL or by section of the proxy file;
// the credentials survive both, and no log line shows the password.
TEST_F(ProxyPeers, ConnectionUrlReachesTheTargetThroughItsProxy)
{
    RealPeers &r = *g_peers;
    if (!r.peers[MICROSOCKS_AUTH] && !r.installed[MICROSOCKS_AUTH])
        GTEST_SKIP() << r.why_not[MICROSOCKS_AUTH];
    ASSERT_TRUE(r.peers[MICROSOCKS_AUTH]) << r.why_not[MICROSOCKS_AUTH];
    auto o = opts_for(NET_PROXY_SOCKS5, r.ports[MICROSOCKS_AUTH], "bob", "s3:cr@t");
    std::vector<char> proxy_url(NET_PROXY_URL_SIZE);
    ASSERT_EQ(net_proxy_url(&o->proxy, 0, proxy_url.data(), u32(proxy_url.size())), 0);
    const std::string file = r.dir / KP_PROXY_FILE_NAME;
    ASSERT_EQ(conf_proxy_save(file.c_str(), "socks", &o->proxy), 0);
    setenv(KP_ENV_PROXY_FILE, file.c_str(), 1);

    for (int by_name = 0; by_name < 2; by_name++) {
        url_text_t url;
        snprintf(url, sizeof(url), "tcp://localhost:%u", r.echo_port);
        ASSERT_EQ(by_name ? url_set_query_str(url, "proxy", "socks")
                          : url_set_query_str(url, "proxy_url", proxy_url.data()),
                  0);
        LogCapture cap;
        auto nc = std::make_unique<net_t>();
        verror_t err = {};
        ASSERT_EQ(net_open3(nc.get(), url, nullptr, &err), 0) << verror_msg(&err);
        Tunnel t(nc->sock);
        nc->sock = 0;
        ASSERT_TRUE(t.write("by url\n"));
        EXPECT_EQ(t.read(7), "by url\n");
        for (const LogRecord &rec : cap.records()) {
            EXPECT_EQ(rec.message.find("s3:cr@t"), std::string::npos) << rec.message;
            EXPECT_EQ(rec.message.find("s3%3Acr"), std::string::npos) << rec.message;
        }
    }
    unsetenv(KP_ENV_PROXY_FILE);
}

// ---- Scripted peer ---------------------------------------------------------

class Scripted
{
  public:
    explicit Scripted(const std::vector<std::string> &steps)
    {
        std::vector<std::string> args{"python3", "-c", k_peer_py, "script"};
        args.insert(args.end(), steps.begin(), steps.end());
        child_ = std::make_unique<Child>(args);
        port = child_->listening_port();
    }
    // What the peer read at its next read step, as hex.
    std::string got()
    {
        const std::string l = child_->line();
        return l.rfind("got ", 0) == 0 ? l.substr(4) : "<" + l + ">";
    }
    u32 port = 0;

  private:
    std::unique_ptr<Child> child_;
};

TEST(ProxyHttp, AnswerWithHeadersLeavesTheStreamAtTheTunnel)
{
    const std::string answer = "HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\n"
                               "Via: 1.1 a\r\n\r\nHELLO";
    Scripted peer({"h", "w:" + hex(answer), "r:4"});
    ASSERT_NE(peer.port, 0u);
    auto o = opts_for(NET_PROXY_HTTP, peer.port, "al:ice", "p@ss");
    verror_t err = {};
    LogCapture cap;
    const os_socket_t s = proxy_tcp_connect("::1", 443, o.get(), &err);
    ASSERT_NE(s, 0u) << verror_msg(&err);
    EXPECT_EQ(peer.got(), hex("CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n"
                              "Proxy-Authorization: Basic YWw6aWNlOnBAc3M=\r\n\r\n"));
    Tunnel t(s);
    EXPECT_EQ(t.read(5), "HELLO");
    ASSERT_TRUE(t.write("ping"));
    EXPECT_EQ(peer.got(), hex("ping"));
    // The request is logged, its credentials are not.
    EXPECT_TRUE(
        cap.contains(LOG_VERB, "net", "[CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n]"));
    for (const LogRecord &rec : cap.records())
        EXPECT_EQ(rec.message.find("YWw6aWNlOnBAc3M"), std::string::npos) << rec.message;
}

struct ErrorCase {
    const char *label;
    i32 kind;
    std::vector<std::string> steps;
    const char *message;
};
void PrintTo(const ErrorCase &c, std::ostream *os)
{
    *os << c.label;
}

class ProxyErrorReply : public ::testing::TestWithParam<ErrorCase>
{
};

TEST_P(ProxyErrorReply, FailsWithItsText)
{
    const ErrorCase &c = GetParam();
    Scripted peer(c.steps);
    ASSERT_NE(peer.port, 0u);
    auto o = opts_for(c.kind, peer.port);
    verror_t err = {};
    EXPECT_EQ(proxy_tcp_connect("127.0.0.1", 8080, o.get(), &err), 0u);
    EXPECT_STREQ(verror_msg(&err), c.message);
}

// SOCKS5 without authentication to 127.0.0.1:8080: greeting 3 bytes, request 10.
std::vector<std::string> socks5_reply(const std::string &reply_hex)
{
    return {"r:3", "w:0500", "r:10", "w:" + reply_hex};
}

ErrorCase socks5_code(u8 code, const char *text)
{
    static const char *labels[] = {"",     "s5_1", "s5_2", "s5_3", "s5_4",
                                   "s5_5", "s5_6", "s5_7", "s5_8"};
    char h[32];
    snprintf(h, sizeof(h), "05%02x0001000000000000", code);
    return {labels[code], NET_PROXY_SOCKS5, socks5_reply(h), text};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyErrorReply,
    ::testing::Values(
        ErrorCase{"http_407",
                  NET_PROXY_HTTP,
                  {"h", "w:" + hex("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")},
                  "proxy user or pwd error"},
        ErrorCase{"http_502",
                  NET_PROXY_HTTP,
                  {"h", "w:" + hex("HTTP/1.0 502 Bad Gateway\r\n\r\n")},
                  "proxy read return error"},
        ErrorCase{"http_short_status",
                  NET_PROXY_HTTP,
                  {"h", "w:" + hex("HTTP/1.1 2")},
                  "proxy recv len error"},
        // A head beyond 64 KiB is refused even when it ends at last.
        ErrorCase{"http_head_over_64k",
                  NET_PROXY_HTTP,
                  {"h", "w:" + hex("HTTP/1.1 200 OK\r\n"), "f:70000", "w:0d0a0d0a", "r:1"},
                  "proxy read return error"},
        ErrorCase{"http_head_cut",
                  NET_PROXY_HTTP,
                  {"h", "w:" + hex("HTTP/1.1 200 OK\r\nVia: x\r\n")},
                  "proxy read return error"},
        socks5_code(1, "General SOCKS server failure!"),
        socks5_code(2, "Connection not allowed by ruleset!"),
        socks5_code(3, "Network unreachable!"), socks5_code(4, "Host unreachable!"),
        socks5_code(5, "Connection refused!"), socks5_code(6, "TTL (packet time to live) expired!"),
        socks5_code(7, "SOCKS Command not supported!"),
        socks5_code(8, "Address type not supported!"),
        ErrorCase{"s5_code_9", NET_PROXY_SOCKS5, socks5_reply("0509000100000000"),
                  "proxy unkown error: 9"},
        ErrorCase{"s5_short_reply", NET_PROXY_SOCKS5, socks5_reply("0500"),
                  "proxy unkown error: 0"},
        ErrorCase{"s5_short_address", NET_PROXY_SOCKS5, socks5_reply("050000017f000001"),
                  "proxy read return error"},
        ErrorCase{
            "s5_method_refused", NET_PROXY_SOCKS5, {"r:3", "w:05ff"}, "Proxy read return error"},
        ErrorCase{"s5_method_not_offered",
                  NET_PROXY_SOCKS5,
                  {"r:3", "w:0502"},
                  "Proxy read return error"},
        ErrorCase{"s5_short_method", NET_PROXY_SOCKS5, {"r:3", "w:05"}, "Proxy read return error"},
        ErrorCase{"s4_rejected",
                  NET_PROXY_SOCKS4,
                  {"r:9", "w:005b000000000000"},
                  "proxy read return error"},
        ErrorCase{"s4_short", NET_PROXY_SOCKS4, {"r:9", "w:005a"}, "proxy read return error"}),
    [](const auto &info) { return std::string(info.param.label); });

struct WireCase {
    const char *label;
    i32 kind;
    const char *user, *pwd, *target;
    std::vector<std::string> steps;
    std::vector<std::string> expect_got; // hex, one per read step
};
void PrintTo(const WireCase &c, std::ostream *os)
{
    *os << c.label;
}

class ProxyWire : public ::testing::TestWithParam<WireCase>
{
};

TEST_P(ProxyWire, SendsTheseBytes)
{
    const WireCase &c = GetParam();
    Scripted peer(c.steps);
    ASSERT_NE(peer.port, 0u);
    auto o = opts_for(c.kind, peer.port, c.user, c.pwd);
    verror_t err = {};
    const os_socket_t s = proxy_tcp_connect(c.target, 0x1F90, o.get(), &err);
    EXPECT_NE(s, 0u) << verror_msg(&err);
    for (const std::string &want : c.expect_got)
        EXPECT_EQ(peer.got(), want);
    if (s)
        Tunnel t(s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyWire,
    ::testing::Values(
        // Without a user the greeting offers no authentication, and none follows.
        WireCase{"s5_ipv6_no_user",
                 NET_PROXY_SOCKS5,
                 "",
                 "",
                 "::1",
                 {"r:3", "w:0500", "r:22", "w:05000001000000000000"},
                 {"050100", "05010004"
                            "00000000000000000000000000000001"
                            "1f90"}},
        WireCase{"s5_name_with_user",
                 NET_PROXY_SOCKS5,
                 "u",
                 "pw",
                 "localhost",
                 {"r:4", "w:0502", "r:6", "w:0100", "r:16",
                  "w:0500000300"
                  "0000"},
                 {"05020002",
                  "0101750270"
                  "77",
                  "0501000309" + hex("localhost") + "1f90"}},
        WireCase{"s5_domain_reply",
                 NET_PROXY_SOCKS5,
                 "",
                 "",
                 "10.1.2.3",
                 {"r:3", "w:0500", "r:10",
                  "w:05000003"
                  "03616263"
                  "0050"},
                 {"050100", "05010001"
                            "0a010203"
                            "1f90"}},
        WireCase{"s4_user",
                 NET_PROXY_SOCKS4,
                 "joe",
                 "",
                 "10.1.2.3",
                 {"r:12", "w:005a000000000000"},
                 {"04011f90"
                  "0a010203" +
                  hex("joe") + "00"}},
        WireCase{"s4a",
                 NET_PROXY_SOCKS4,
                 "",
                 "",
                 "255.255.255.255",
                 {"r:25", "w:005a000000000000"},
                 {"04011f90"
                  "00000001"
                  "00" +
                  hex("255.255.255.255") + "00"}}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(ProxyRefusal, ControlCharactersInTheTargetNeverLeave)
{
    // Nothing listens there: a refusal that came after a connect would say so.
    const u32 port = free_port();
    for (const char *host : {"a.example\r\nX-Injected: 1", "a\nb", "a\rb", "a\tb", "a\x7f", ""}) {
        for (i32 kind : {NET_PROXY_HTTP, NET_PROXY_SOCKS4, NET_PROXY_SOCKS5}) {
            auto o = opts_for(kind, port);
            verror_t err = {};
            EXPECT_EQ(proxy_tcp_connect(host, 80, o.get(), &err), 0u);
            EXPECT_STREQ(verror_msg(&err), "proxy target host invalid") << kind;
        }
    }
}

TEST(ProxyRefusal, Socks5CredentialsOver255BytesNeverLeave)
{
    // The peer would fail the test by reading a greeting it never gets.
    const u32 port = free_port();
    const std::string long_text(256, 'x');
    for (int which = 0; which < 2; which++) {
        auto o = opts_for(NET_PROXY_SOCKS5, port, which ? "u" : long_text.c_str(),
                          which ? long_text.c_str() : "p");
        verror_t err = {};
        EXPECT_EQ(proxy_tcp_connect("127.0.0.1", 80, o.get(), &err), 0u);
        EXPECT_STREQ(verror_msg(&err), "proxy user or password longer than 255 bytes");
    }
}

TEST(ProxyRefusal, UnknownKindAndUnreachableProxy)
{
    auto o = opts_for(NET_PROXY_HTTP, free_port());
    o->proxy.kind = 4;
    verror_t err = {};
    EXPECT_EQ(proxy_tcp_connect("127.0.0.1", 80, o.get(), &err), 0u);
    EXPECT_STREQ(verror_msg(&err), "Unsupported proxy type=4");

    o->proxy.kind = NET_PROXY_HTTP;
    LogCapture cap;
    EXPECT_EQ(proxy_tcp_connect("127.0.0.1", 80, o.get(), &err), 0u);
    EXPECT_TRUE(cap.contains(LOG_DBG, "net", "connect proxy server 127.0.0.1:"));
    EXPECT_EQ(o->proxy.kind, NET_PROXY_HTTP);
}

} // namespace
