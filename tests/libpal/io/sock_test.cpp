// Socket handles against real peers on loopback: python3 processes (started
// with posix_spawn) for TCP, UDP and unix sockets, and the handles' own ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libpal/network/os_sock.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

os_ipaddr_t v4(u8 a, u8 b, u8 c, u8 d, u16 port)
{
    os_ipaddr_t r;
    memset(&r, 0, sizeof(r));
    r.head = OS_FAMILY_IPV4 << 1 | 1;
    r.port = port;
    const u8 bytes[4] = {a, b, c, d};
    memcpy(r.u.ipv4.addr, bytes, 4);
    return r;
}

os_ipaddr_t v6(const char *text, u32 scope, u16 port)
{
    os_ipaddr_t r;
    memset(&r, 0, sizeof(r));
    r.head = OS_FAMILY_IPV6 << 1 | 1;
    r.port = port;
    r.u.ipv6.scope = scope;
    EXPECT_EQ(inet_pton(AF_INET6, text, r.u.ipv6.addr), 1) << text;
    return r;
}

os_ipaddr_t unix_addr(const std::string &path, bool abstract)
{
    os_ipaddr_t r;
    memset(&r, 0, sizeof(r));
    r.head = OS_FAMILY_UNIX << 1 | 1;
    r.u.unix_addr.abstract = abstract ? 1 : 0;
    memcpy(r.u.unix_addr.path, path.data(), std::min(path.size(), sizeof(r.u.unix_addr.path)));
    return r;
}

int family_of(const os_ipaddr_t &a)
{
    return a.head >> 1;
}

// Closes a handle when the test leaves, however it leaves.
struct Sock {
    os_socket_t s = 0;
    Sock() = default;
    explicit Sock(os_socket_t v) : s(v) {}
    ~Sock()
    {
        if (s)
            os_socket_exit(s);
    }
    Sock(const Sock &) = delete;
    Sock &operator=(const Sock &) = delete;
    int fd() const { return os_socket_fd(s); }
};

bool has_ipv6_loopback()
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in6 sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

// A python3 peer: one of the modes of the script below, its output read
// line by line. Killed and reaped when the test leaves.
const char *kPeer = R"PY(
import socket, sys
mode = sys.argv[1]
def out(*a):
    print(*a, flush=True)
def fam(name):
    return {"4": socket.AF_INET, "6": socket.AF_INET6, "u": socket.AF_UNIX}[name]
def unix_name(name, abstract):
    if abstract == "1":
        b = name.encode()
        return b"\0" + b + b"\0" * (107 - len(b))
    return name
if mode == "stream-server":
    f, host = fam(sys.argv[2]), sys.argv[3]
    s = socket.socket(f, socket.SOCK_STREAM)
    s.bind((host, 0) if f != socket.AF_UNIX else unix_name(host, sys.argv[4]))
    s.listen(1)
    out(s.getsockname()[1] if f != socket.AF_UNIX else "ready")
    c, _ = s.accept()
    # a first piece, then a second one once we are told to go on
    c.sendall(b"0123456789")
    go = c.recv(2)
    c.sendall(b"abcdef")
    data = b""
    while len(data) < 5:
        d = c.recv(5 - len(data))
        if not d:
            break
        data += d
    out("got", data.decode())
    c.close()
elif mode == "stream-client":
    f, host, port = fam(sys.argv[2]), sys.argv[3], sys.argv[4]
    c = socket.socket(f, socket.SOCK_STREAM)
    if f == socket.AF_UNIX:
        c.connect(unix_name(host, port))
        out("local", "")
    else:
        c.connect(socket.getaddrinfo(host, int(port), f, socket.SOCK_STREAM)[0][4])
        out("local", c.getsockname()[1])
    c.sendall(b"ping")
    data = c.recv(100)
    out("got", data.decode())
    c.close()
elif mode == "udp-echo":
    f, host = fam(sys.argv[2]), sys.argv[3]
    s = socket.socket(f, socket.SOCK_DGRAM)
    s.bind((host, 0))
    out(s.getsockname()[1])
    for i in range(int(sys.argv[4])):
        data, peer = s.recvfrom(2000)
        s.sendto(data.upper(), peer)
        out("from", peer[1], data.decode())
)PY";

class Peer
{
  public:
    explicit Peer(const std::vector<std::string> &args)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> all{"python3", "-c", kPeer};
        all.insert(all.end(), args.begin(), args.end());
        kp_test::spawn_opts_t o;
        o.out_fd = p[1];
        pid_ = kp_test::spawn(all, o);
        close(p[1]);
        fd_ = p[0];
    }
    ~Peer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            kp_test::reap(pid_);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    // The next line the peer printed; fails the test when none comes.
    std::string line()
    {
        const auto end = std::chrono::steady_clock::now() + kp_test::kWaitLimit;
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
            if (left.count() <= 0 || poll(&pfd, 1, int(left.count())) == 0) {
                ADD_FAILURE() << "the peer printed no line; so far: " << buf_;
                return {};
            }
            char b[512];
            const ssize_t n = read(fd_, b, sizeof(b));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ADD_FAILURE() << "the peer ended; it printed: " << buf_;
                return {};
            }
            buf_.append(b, size_t(n));
        }
    }
    // Waits for the peer to end; its exit status.
    int finish()
    {
        const int st = kp_test::reap(pid_);
        pid_ = -1;
        return st;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_;
};

bool cloexec(int fd)
{
    const int fl = fcntl(fd, F_GETFD);
    return fl >= 0 && (fl & FD_CLOEXEC);
}

bool nonblocking(int fd)
{
    const int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_NONBLOCK);
}

int sockopt(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof(v);
    EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

// A listener on 127.0.0.1 at a port the system picks; its port.
u16 listen_v4(Sock &l)
{
    l.s = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET);
    os_ipaddr_t a = v4(127, 0, 0, 1, 0);
    EXPECT_EQ(os_socket_bind(l.s, &a), 1);
    EXPECT_EQ(os_socket_listen(l.s, 8), 1);
    os_ipaddr_t local;
    EXPECT_EQ(os_socket_local(l.s, &local), 1);
    return local.port;
}

// Accepts the next connection, waiting for it.
os_socket_t accept_one(os_socket_t l, os_ipaddr_t *peer)
{
    EXPECT_EQ(os_socket_wait(l, OS_SOCKET_WAIT_READ, 30000), OS_SOCKET_WAIT_READ);
    return os_socket_accept(l, peer);
}

// A loopback TCP connection made by the handles alone.
struct TcpConn {
    Sock l, c, acc;
    TcpConn()
    {
        const u16 port = listen_v4(l);
        c.s = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET);
        os_ipaddr_t to = v4(127, 0, 0, 1, port);
        EXPECT_GE(os_socket_connect(c.s, &to), 0);
        acc.s = accept_one(l.s, nullptr);
        EXPECT_NE(acc.s, 0u);
    }
};

// Reads exactly n bytes, waiting for each piece.
std::string read_n(os_socket_t s, size_t n)
{
    std::string got;
    while (got.size() < n) {
        char b[64];
        const int r = os_socket_recv(s, b, int(std::min(sizeof(b), n - got.size())));
        if (r < 0)
            break;
        if (r == 0 && os_socket_wait(s, OS_SOCKET_WAIT_READ, 30000) <= 0)
            break;
        got.append(b, size_t(r));
    }
    return got;
}

} // namespace

// -- creation ---------------------------------------------------------------

TEST(SockInit, EveryKindIsNonBlockingAndCloseOnExec)
{
    struct Case {
        u32 type, family;
        int domain, socktype;
    } cases[] = {
        {OS_SOCKET_TCP, OS_SOCKET_AF_INET, AF_INET, SOCK_STREAM},
        {OS_SOCKET_UDP, OS_SOCKET_AF_INET, AF_INET, SOCK_DGRAM},
        {OS_SOCKET_TCP, OS_SOCKET_AF_INET6, AF_INET6, SOCK_STREAM},
        {OS_SOCKET_UDP, OS_SOCKET_AF_INET6, AF_INET6, SOCK_DGRAM},
        {OS_SOCKET_TCP, OS_SOCKET_AF_UNIX, AF_UNIX, SOCK_STREAM},
        {OS_SOCKET_UDP, OS_SOCKET_AF_UNIX, AF_UNIX, SOCK_DGRAM},
        {OS_SOCKET_ICMP, OS_SOCKET_AF_INET, AF_INET, SOCK_RAW},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.type << " family " << c.family);
        Sock s(os_socket_init(c.type, c.family));
        if (!s.s && c.socktype == SOCK_RAW && errno == EPERM)
            continue; // raw sockets need CAP_NET_RAW
        ASSERT_NE(s.s, 0u);
        EXPECT_TRUE(cloexec(s.fd()));
        EXPECT_TRUE(nonblocking(s.fd()));
        EXPECT_EQ(sockopt(s.fd(), SOL_SOCKET, SO_DOMAIN), c.domain);
        EXPECT_EQ(sockopt(s.fd(), SOL_SOCKET, SO_TYPE), c.socktype);
    }

    os_socket_t pair[2] = {0, 0};
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, pair), 1);
    Sock a(pair[0]), b(pair[1]);
    for (int fd : {a.fd(), b.fd()}) {
        EXPECT_TRUE(cloexec(fd));
        EXPECT_TRUE(nonblocking(fd));
        EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_DOMAIN), AF_UNIX);
    }

    TcpConn t;
    ASSERT_NE(t.acc.s, 0u);
    EXPECT_TRUE(cloexec(t.acc.fd()));
    EXPECT_TRUE(nonblocking(t.acc.fd()));
    EXPECT_EQ(sockopt(t.acc.fd(), IPPROTO_TCP, TCP_NODELAY), 1);

    // The UDP sender stays blocking.
    os_socket_t udp = os_udp_open("127.0.0.1", 9);
    ASSERT_NE(udp, 0u);
    EXPECT_TRUE(cloexec(os_socket_fd(udp)));
    EXPECT_FALSE(nonblocking(os_socket_fd(udp)));
    os_udp_close(udp);
}

TEST(SockInit, DescriptorZeroGivesHandleOne)
{
    const int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    close(0);
    const os_socket_t s = os_socket_init(OS_SOCKET_UDP, OS_SOCKET_AF_INET);
    EXPECT_EQ(s, 1u);
    if (s)
        os_socket_exit(s);
    ASSERT_EQ(dup2(saved, 0), 0);
    close(saved);
}

TEST(SockInit, BadTypesFailWithCheckLines)
{
    LogCapture cap;
    EXPECT_EQ(os_socket_init(0, OS_SOCKET_AF_INET), 0u);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[type]: chk_assert failed"));
    EXPECT_EQ(os_socket_init(0x909, OS_SOCKET_AF_INET), 0u);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[t >= 0 && p >= 0]: chk_assert failed"));
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[fd >= 0]: chk_assert failed"));
}

// -- options ----------------------------------------------------------------

TEST(SockCtrl, SetAndGetRows)
{
    Sock s(os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET));
    ASSERT_NE(s.s, 0u);
    u8 flag = 9;
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_BLOCK, &flag), 1);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_BLOCK, 0x100 | 1), 1); // low byte 1
    EXPECT_FALSE(nonblocking(s.fd()));
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_BLOCK, &flag), 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_BLOCK, 0x100), 1); // low byte 0
    EXPECT_TRUE(nonblocking(s.fd()));

    int size = 0;
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, 65536), 1);
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, &size), 1);
    EXPECT_EQ(size, sockopt(s.fd(), SOL_SOCKET, SO_RCVBUF));
    EXPECT_GE(size, 65536);
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, 32768), 1);
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, &size), 1);
    EXPECT_GE(size, 32768);

    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1), 1);
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_GET_TCP_NODELAY, &flag), 1);
    EXPECT_EQ(flag, 1);

    const struct {
        int code, value, level, name;
    } rows[] = {
        {OS_SOCKET_CTRL_SET_KEEPALIVE, 1, SOL_SOCKET, SO_KEEPALIVE},
        {OS_SOCKET_CTRL_SET_KEEPINTVL, 7, IPPROTO_TCP, TCP_KEEPINTVL},
        {OS_SOCKET_CTRL_SET_KEEPIDLE, 11, IPPROTO_TCP, TCP_KEEPIDLE},
        {OS_SOCKET_CTRL_SET_KEEPCNT, 3, IPPROTO_TCP, TCP_KEEPCNT},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(os_socket_ctrl(s.s, r.code, r.value), 1);
        EXPECT_EQ(sockopt(s.fd(), r.level, r.name), r.value);
    }
    // Linux has no such option.
    EXPECT_EQ(os_socket_ctrl(s.s, OS_SOCKET_CTRL_SET_NOSIGPIPE, 1), 0);

    // The getters store 0 when the option cannot be read (no TCP here).
    os_socket_t pair[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, pair), 1);
    Sock a(pair[0]), b(pair[1]);
    flag = 7;
    EXPECT_EQ(os_socket_ctrl(a.s, OS_SOCKET_CTRL_GET_TCP_NODELAY, &flag), 0);
    EXPECT_EQ(flag, 0);
}

TEST(SockCtrl, MembershipNeedsAnIpv4Text)
{
    Sock u(os_socket_init(OS_SOCKET_UDP, OS_SOCKET_AF_INET));
    ASSERT_NE(u.s, 0u);
    EXPECT_EQ(os_socket_ctrl(u.s, OS_SOCKET_CTRL_ADD_MEMBERSHIP, "not an address"), 0);
    EXPECT_EQ(os_socket_ctrl(u.s, OS_SOCKET_CTRL_ADD_MEMBERSHIP, "ff02::1"), 0);
    // A real group joins where the machine has a multicast route.
    const int r = os_socket_ctrl(u.s, OS_SOCKET_CTRL_ADD_MEMBERSHIP, "239.1.2.3");
    if (r == 1) {
        struct ip_mreq m;
        memset(&m, 0, sizeof(m));
        inet_pton(AF_INET, "239.1.2.3", &m.imr_multiaddr);
        // Joining twice is refused by the system: the first one took.
        EXPECT_NE(setsockopt(u.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)), 0);
    }
}

TEST(SockCtrl, UnknownCodeIsLogged)
{
    Sock s(os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET));
    LogCapture cap;
    EXPECT_EQ(os_socket_ctrl(s.s, 14, 0), 0);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "unknown socket ctrl: 14"));
}

// -- address records --------------------------------------------------------

TEST(SockAddr, LoadAndSaveEachFamily)
{
    const struct Case {
        const char *name;
        os_ipaddr_t addr;
        int len;
        u32 scope_kept; // scope expected back (IPv6)
    } cases[] = {
        {"ipv4", v4(10, 1, 2, 3, 8080), 16, 0},
        {"ipv6 global", v6("2001:db8::5", 4, 443), 28, 0},
        {"ipv6 link-local", v6("fe80::1", 3, 80), 28, 3},
        {"ipv6 fe bf", v6("febf::1", 2, 80), 28, 2},
        {"ipv6 site-local", v6("fec0::1", 2, 80), 28, 0},
        {"ipv6 mc link-local", v6("ff02::1", 5, 9), 28, 5},
        {"ipv6 mc global", v6("ff0e::1", 5, 9), 28, 0},
        {"unix path", unix_addr("/run/x.sock", false), 110, 0},
        {"abstract", unix_addr("kp-name", true), 110, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char rec[OS_SOCKADDR_MAXN];
        memset(rec, 0xee, sizeof(rec));
        ASSERT_EQ(os_sockaddr_load(rec, &c.addr), c.len);
        for (size_t i = size_t(c.len); i < sizeof(rec); i++)
            ASSERT_EQ(rec[i], 0) << "byte " << i; // the whole record is zeroed
        const auto *sa = reinterpret_cast<const struct sockaddr *>(rec);
        switch (family_of(c.addr)) {
        case OS_FAMILY_IPV4: {
            const auto *in = reinterpret_cast<const struct sockaddr_in *>(rec);
            EXPECT_EQ(sa->sa_family, AF_INET);
            EXPECT_EQ(ntohs(in->sin_port), c.addr.port);
            EXPECT_EQ(memcmp(&in->sin_addr, c.addr.u.ipv4.addr, 4), 0);
            break;
        }
        case OS_FAMILY_IPV6: {
            const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(rec);
            EXPECT_EQ(sa->sa_family, AF_INET6);
            EXPECT_EQ(ntohs(in6->sin6_port), c.addr.port);
            EXPECT_EQ(memcmp(&in6->sin6_addr, c.addr.u.ipv6.addr, 16), 0);
            EXPECT_EQ(in6->sin6_scope_id, c.scope_kept);
            break;
        }
        default: {
            const auto *un = reinterpret_cast<const struct sockaddr_un *>(rec);
            EXPECT_EQ(sa->sa_family, AF_UNIX);
            const char *name = un->sun_path + (c.addr.u.unix_addr.abstract ? 1 : 0);
            if (c.addr.u.unix_addr.abstract) {
                EXPECT_EQ(un->sun_path[0], 0);
            }
            EXPECT_STREQ(name, c.addr.u.unix_addr.path);
        }
        }
        os_ipaddr_t back;
        memset(&back, 0x5a, sizeof(back));
        ASSERT_EQ(os_sockaddr_save(&back, rec), c.len);
        EXPECT_EQ(back.head, c.addr.head);
        EXPECT_EQ(back.port, c.addr.port);
        if (family_of(c.addr) == OS_FAMILY_IPV6) {
            EXPECT_EQ(memcmp(back.u.ipv6.addr, c.addr.u.ipv6.addr, 16), 0);
            EXPECT_EQ(back.u.ipv6.scope, c.scope_kept);
        } else if (family_of(c.addr) == OS_FAMILY_UNIX) {
            EXPECT_EQ(back.u.unix_addr.abstract, c.addr.u.unix_addr.abstract);
            EXPECT_STREQ(back.u.unix_addr.path, c.addr.u.unix_addr.path);
        } else {
            EXPECT_EQ(memcmp(back.u.ipv4.addr, c.addr.u.ipv4.addr, 4), 0);
        }
    }
}

TEST(SockAddr, AnyAddressWithoutBytes)
{
    os_ipaddr_t a;
    memset(&a, 0, sizeof(a));
    a.head = OS_FAMILY_IPV6 << 1; // family, no address
    a.port = 7;
    memset(a.u.ipv6.addr, 0x11, 16); // stale bytes are not used
    struct sockaddr_storage rec;     // the call fills all 128 bytes
    ASSERT_EQ(os_sockaddr_load(&rec, &a), 28);
    const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&rec);
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr));
    EXPECT_EQ(ntohs(in6->sin6_port), 7);
}

TEST(SockAddr, UnixNameLimits)
{
    unsigned char rec[OS_SOCKADDR_MAXN];
    {
        LogCapture cap;
        const os_ipaddr_t ok = unix_addr(std::string(106, 'a'), true);
        EXPECT_EQ(os_sockaddr_load(rec, &ok), 110);
        const os_ipaddr_t bad = unix_addr(std::string(107, 'a'), true);
        EXPECT_EQ(os_sockaddr_load(rec, &bad), 0);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[n < sizeof(addru->sun_path) - 1]"));
    }
    {
        LogCapture cap;
        const os_ipaddr_t ok = unix_addr(std::string(107, 'p'), false);
        EXPECT_EQ(os_sockaddr_load(rec, &ok), 110);
        const os_ipaddr_t bad = unix_addr(std::string(108, 'p'), false); // no terminator
        EXPECT_EQ(os_sockaddr_load(rec, &bad), 0);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[n < sizeof(addru->sun_path)]"));
    }
    {
        // A record naming 107 abstract bytes (a foreign peer may) does not
        // fit the value: a failure, never an overrun.
        struct sockaddr_un un;
        memset(&un, 0, sizeof(un));
        un.sun_family = AF_UNIX;
        memset(un.sun_path + 1, 'z', sizeof(un.sun_path) - 1);
        os_ipaddr_t out;
        LogCapture cap;
        EXPECT_EQ(os_sockaddr_save(&out, &un), 0);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[n < sizeof(addru->sun_path) - 1]"));
    }
}

TEST(SockAddr, UnknownFamiliesFailWithoutEndingTheProcess)
{
    unsigned char rec[OS_SOCKADDR_MAXN];
    memset(rec, 0, sizeof(rec)); // AF_UNSPEC
    os_ipaddr_t out;
    LogCapture cap;
    EXPECT_EQ(os_sockaddr_save(&out, rec), 0);
    os_ipaddr_t none;
    memset(&none, 0, sizeof(none));
    EXPECT_EQ(os_sockaddr_load(rec, &none), 0);
    EXPECT_GE(cap.count(LOG_ERR, "pal", "family"), 2u);
}

// -- connections ------------------------------------------------------------

TEST(SockTcp, Ipv4PeerPartialReadsAndClose)
{
    Peer py({"stream-server", "4", "127.0.0.1"});
    const int port = std::stoi(py.line());
    Sock c(os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET));
    os_ipaddr_t to = v4(127, 0, 0, 1, u16(port));
    const int r = os_socket_connect(c.s, &to);
    ASSERT_GE(r, 0);
    if (r == 0) {
        ASSERT_EQ(os_socket_wait(c.s, OS_SOCKET_WAIT_WRITE, 30000), OS_SOCKET_WAIT_WRITE);
    }
    EXPECT_EQ(os_socket_connect(c.s, &to), 1); // already connected

    os_ipaddr_t peer;
    ASSERT_EQ(os_socket_peer(c.s, &peer), 1);
    EXPECT_EQ(family_of(peer), OS_FAMILY_IPV4);
    EXPECT_EQ(peer.port, port);

    // A piece of 10 bytes read 4 at a time: the rest stays for the next call.
    ASSERT_EQ(os_socket_wait(c.s, OS_SOCKET_WAIT_READ, 30000), OS_SOCKET_WAIT_READ);
    char b[16];
    ASSERT_EQ(os_socket_recv(c.s, b, 4), 4);
    EXPECT_EQ(std::string(b, 4), "0123");
    EXPECT_EQ(read_n(c.s, 6), "456789");
    // Nothing more until we say so: "try again", not an error.
    EXPECT_EQ(os_socket_recv(c.s, b, sizeof(b)), 0);
    EXPECT_EQ(os_socket_wait(c.s, OS_SOCKET_WAIT_READ, 0), 0);
    ASSERT_EQ(os_socket_send(c.s, "go", 2), 2);
    EXPECT_EQ(os_socket_recv_all(c.s, b, 6), 1);
    EXPECT_EQ(std::string(b, 6), "abcdef");

    struct iovec iov[2] = {{const_cast<char *>("he"), 2}, {const_cast<char *>("llo"), 3}};
    ASSERT_EQ(os_socket_sendv(c.s, iov, 2), 5);
    EXPECT_EQ(py.line(), "got hello");
    // The peer closed: readable, and a receive gives 0.
    EXPECT_EQ(os_socket_wait(c.s, OS_SOCKET_WAIT_READ, 30000), OS_SOCKET_WAIT_READ);
    EXPECT_EQ(os_socket_recv(c.s, b, sizeof(b)), 0);
    EXPECT_EQ(os_socket_recv_all(c.s, b, 1), 0);
    EXPECT_TRUE(WIFEXITED(py.finish()));
}

TEST(SockTcp, AcceptKeepsTheIpv4Peer)
{
    Sock l;
    const u16 port = listen_v4(l);
    Peer py({"stream-client", "4", "127.0.0.1", std::to_string(port)});
    const std::string local = py.line();
    os_ipaddr_t peer;
    memset(&peer, 0, sizeof(peer));
    Sock acc(accept_one(l.s, &peer));
    ASSERT_NE(acc.s, 0u);
    EXPECT_EQ(family_of(peer), OS_FAMILY_IPV4);
    EXPECT_EQ(peer.head & 1, 1);
    EXPECT_EQ("local " + std::to_string(peer.port), local);
    const u8 lo[4] = {127, 0, 0, 1};
    EXPECT_EQ(memcmp(peer.u.ipv4.addr, lo, 4), 0);

    os_ipaddr_t mine;
    ASSERT_EQ(os_socket_local(acc.s, &mine), 1);
    EXPECT_EQ(mine.port, port);

    // The vectored receive collects the 4 bytes across two buffers.
    char a[2], b[8];
    struct iovec iov[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
    ASSERT_EQ(os_socket_wait(acc.s, OS_SOCKET_WAIT_READ, 30000), OS_SOCKET_WAIT_READ);
    int got = os_socket_recvv(acc.s, iov, 2);
    ASSERT_GE(got, 1);
    std::string all = std::string(a, size_t(std::min(got, 2))) +
                      (got > 2 ? std::string(b, size_t(got - 2)) : std::string());
    all += read_n(acc.s, 4 - all.size());
    EXPECT_EQ(all, "ping");
    ASSERT_EQ(os_socket_send_all(acc.s, "pong", 4), 1);
    EXPECT_EQ(py.line(), "got pong");
    EXPECT_EQ(os_socket_accept(l.s, nullptr), 0u); // none pending
}

// Accepts a python client on an IPv6 listener at `host` (scope given):
// the peer keeps its whole address, port and scope.
static void accept_v6_peer(const char *host, u32 scope, const std::string &connect_to)
{
    Sock l(os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET6));
    os_ipaddr_t at = v6(host, scope, 0);
    ASSERT_EQ(os_socket_bind(l.s, &at), 1);
    EXPECT_EQ(sockopt(l.fd(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
    ASSERT_EQ(os_socket_listen(l.s, 4), 1);
    os_ipaddr_t local;
    ASSERT_EQ(os_socket_local(l.s, &local), 1);
    EXPECT_EQ(family_of(local), OS_FAMILY_IPV6);
    EXPECT_EQ(local.u.ipv6.scope, scope);
    Peer py({"stream-client", "6", connect_to, std::to_string(local.port)});
    const std::string line = py.line();
    os_ipaddr_t peer;
    Sock acc(accept_one(l.s, &peer));
    ASSERT_NE(acc.s, 0u);
    EXPECT_EQ(family_of(peer), OS_FAMILY_IPV6);
    EXPECT_EQ("local " + std::to_string(peer.port), line);
    EXPECT_EQ(memcmp(peer.u.ipv6.addr, at.u.ipv6.addr, 16), 0);
    EXPECT_EQ(peer.u.ipv6.scope, scope);
    EXPECT_EQ(read_n(acc.s, 4), "ping");
    ASSERT_EQ(os_socket_send(acc.s, "six", 3), 3);
    EXPECT_EQ(py.line(), "got six");
}

TEST(SockTcp, AcceptKeepsTheIpv6Peer)
{
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "::1 is not configured";
    accept_v6_peer("::1", 0, "::1");
}

// A link-local peer keeps its scope. The network namespace is the test
// thread's own (unshare affects the calling thread only), and the processes
// started from that thread live in it.
TEST(SockTcp, AcceptKeepsTheLinkLocalScope)
{
    std::string skip;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            skip = std::string("no network namespace: ") + strerror(errno);
            return;
        }
        const auto up = kp_test::run({"ip", "link", "set", "lo", "up"});
        const auto addr = kp_test::run({"ip", "addr", "add", "fe80::1/64", "dev", "lo", "nodad"});
        if (!up.exited(0) || !addr.exited(0)) {
            skip = "cannot configure the namespace: " + up.out + addr.out;
            return;
        }
        const u32 lo = if_nametoindex("lo");
        ASSERT_NE(lo, 0u);
        accept_v6_peer("fe80::1", lo, "fe80::1%lo");
    });
    t.join();
    if (!skip.empty())
        GTEST_SKIP() << skip;
}

TEST(SockTcp, Ipv4AndIpv6ListenersShareAPort)
{
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "::1 is not configured";
    Sock l4;
    const u16 port = listen_v4(l4);
    Sock l6(os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET6));
    os_ipaddr_t any6;
    memset(&any6, 0, sizeof(any6));
    any6.head = OS_FAMILY_IPV6 << 1; // the any address
    any6.port = port;
    EXPECT_EQ(os_socket_bind(l6.s, &any6), 1);
}

TEST(SockTcp, ConnectToAClosedPortIsRefusedOnTheFirstWait)
{
    // A bound socket that does not listen holds the port: nobody answers.
    Sock hold(os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET));
    os_ipaddr_t at = v4(127, 0, 0, 1, 0);
    ASSERT_EQ(os_socket_bind(hold.s, &at), 1);
    os_ipaddr_t where;
    ASSERT_EQ(os_socket_local(hold.s, &where), 1);

    Sock c(os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET));
    EXPECT_EQ(os_socket_connect(c.s, &where), 0);
    errno = 0;
    EXPECT_EQ(os_socket_wait(c.s, OS_SOCKET_WAIT_WRITE, 30000), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(SockTcp, ConnectedStreamReceivesWithoutASender)
{
    TcpConn t;
    ASSERT_NE(t.acc.s, 0u);
    Sock &acc = t.acc;
    ASSERT_EQ(os_socket_send_all(t.c.s, "data", 4), 1);
    ASSERT_EQ(os_socket_wait(acc.s, OS_SOCKET_WAIT_READ, 30000), OS_SOCKET_WAIT_READ);
    // A stream socket names no sender: the data still arrives.
    os_ipaddr_t from = v4(1, 2, 3, 4, 5);
    char b[8];
    const int n = os_socket_urecv(acc.s, &from, b, sizeof(b));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(b, size_t(n)), std::string("data", size_t(n)));
    EXPECT_EQ(family_of(from), OS_FAMILY_NONE);
}

// -- unix-domain ------------------------------------------------------------

TEST(SockUnix, PathAndAbstractListeners)
{
    kp_test::TempDir dir("sock");
    const struct Case {
        const char *name;
        std::string path;
        bool abstract;
    } cases[] = {
        {"path", dir / "l.sock", false},
        {"abstract 106", "kp" + std::to_string(getpid()) + std::string(100, 'n'), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.abstract ? c.path.substr(0, 106) : c.path;
        Sock l(os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_UNIX));
        os_ipaddr_t at = unix_addr(name, c.abstract);
        ASSERT_EQ(os_socket_bind(l.s, &at), 1);
        ASSERT_EQ(os_socket_listen(l.s, 4), 1);
        os_ipaddr_t local;
        ASSERT_EQ(os_socket_local(l.s, &local), 1);
        EXPECT_EQ(family_of(local), OS_FAMILY_UNIX);
        EXPECT_EQ(local.u.unix_addr.abstract, c.abstract ? 1 : 0);
        EXPECT_EQ(std::string(local.u.unix_addr.path), name);

        Peer py({"stream-client", "u", name, c.abstract ? "1" : "0"});
        EXPECT_EQ(py.line(), "local ");
        os_ipaddr_t peer = v4(9, 9, 9, 9, 9);
        Sock acc(accept_one(l.s, &peer));
        ASSERT_NE(acc.s, 0u);
        // The python end has no name of its own.
        EXPECT_EQ(family_of(peer), OS_FAMILY_UNIX);
        EXPECT_STREQ(peer.u.unix_addr.path, "");
        EXPECT_EQ(peer.u.unix_addr.abstract, 0);
        EXPECT_EQ(read_n(acc.s, 4), "ping");
        ASSERT_EQ(os_socket_send(acc.s, "unix", 4), 4);
        EXPECT_EQ(py.line(), "got unix");
    }
}

TEST(SockUnix, ConnectToAPythonListener)
{
    kp_test::TempDir dir("sock");
    const std::string path = dir / "py.sock";
    Peer py({"stream-server", "u", path, "0"});
    ASSERT_EQ(py.line(), "ready");
    Sock c(os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_UNIX));
    os_ipaddr_t to = unix_addr(path, false);
    ASSERT_GE(os_socket_connect(c.s, &to), 0);
    char b[16];
    ASSERT_EQ(os_socket_recv_all(c.s, b, 10), 1);
    EXPECT_EQ(std::string(b, 10), "0123456789");
    ASSERT_EQ(os_socket_send_all(c.s, "g", 1), 1);
    ASSERT_EQ(os_socket_recv_all(c.s, b, 6), 1);
    ASSERT_EQ(os_socket_send_all(c.s, "unix!", 5), 1);
    EXPECT_EQ(py.line(), "got unix!");
    os_ipaddr_t peer;
    ASSERT_EQ(os_socket_peer(c.s, &peer), 1);
    EXPECT_EQ(std::string(peer.u.unix_addr.path), path);
}

// -- datagrams --------------------------------------------------------------

TEST(SockUdp, SenderIsSavedOnlyWhenDataArrived)
{
    Peer py({"udp-echo", "4", "127.0.0.1", "2"});
    const u16 port = u16(std::stoi(py.line()));
    Sock u(os_socket_init(OS_SOCKET_UDP, OS_SOCKET_AF_INET));
    os_ipaddr_t at = v4(127, 0, 0, 1, 0);
    ASSERT_EQ(os_socket_bind(u.s, &at), 1);
    os_ipaddr_t mine;
    ASSERT_EQ(os_socket_local(u.s, &mine), 1);

    // Nothing there: 0, and the sender record is left alone.
    os_ipaddr_t from;
    memset(&from, 0xab, sizeof(from));
    os_ipaddr_t untouched = from;
    char b[32];
    EXPECT_EQ(os_socket_urecv(u.s, &from, b, sizeof(b)), 0);
    struct iovec one = {b, sizeof(b)};
    EXPECT_EQ(os_socket_urecvv(u.s, &from, &one, 1), 0);
    EXPECT_EQ(memcmp(&from, &untouched, sizeof(from)), 0);

    os_ipaddr_t to = v4(127, 0, 0, 1, port);
    ASSERT_EQ(os_socket_usend(u.s, &to, "hello", 5), 5);
    EXPECT_EQ(py.line(), "from " + std::to_string(mine.port) + " hello");
    ASSERT_EQ(os_socket_wait(u.s, OS_SOCKET_WAIT_READ, 30000), OS_SOCKET_WAIT_READ);
    ASSERT_EQ(os_socket_urecv(u.s, &from, b, sizeof(b)), 5);
    EXPECT_EQ(std::string(b, 5), "HELLO");
    EXPECT_EQ(from.port, port);
    EXPECT_EQ(family_of(from), OS_FAMILY_IPV4);

    struct iovec out[2] = {{const_cast<char *>("ve"), 2}, {const_cast<char *>("ctor"), 4}};
    ASSERT_EQ(os_socket_usendv(u.s, &to, out, 2), 6);
    EXPECT_EQ(py.line(), "from " + std::to_string(mine.port) + " vector");
    ASSERT_EQ(os_socket_wait(u.s, OS_SOCKET_WAIT_READ, 30000), OS_SOCKET_WAIT_READ);
    memset(&from, 0, sizeof(from));
    char x[3], y[8];
    struct iovec in[2] = {{x, sizeof(x)}, {y, sizeof(y)}};
    ASSERT_EQ(os_socket_urecvv(u.s, &from, in, 2), 6);
    EXPECT_EQ(std::string(x, 3) + std::string(y, 3), "VECTOR");
    EXPECT_EQ(from.port, port);
}

TEST(SockUdp, Ipv6Echo)
{
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "::1 is not configured";
    Peer py({"udp-echo", "6", "::1", "1"});
    const u16 port = u16(std::stoi(py.line()));
    Sock u(os_socket_init(OS_SOCKET_UDP, OS_SOCKET_AF_INET6));
    os_ipaddr_t to = v6("::1", 0, port);
    ASSERT_EQ(os_socket_usend(u.s, &to, "six", 3), 3);
    ASSERT_EQ(os_socket_wait(u.s, OS_SOCKET_WAIT_READ, 30000), OS_SOCKET_WAIT_READ);
    os_ipaddr_t from;
    char b[8];
    ASSERT_EQ(os_socket_urecv(u.s, &from, b, sizeof(b)), 3);
    EXPECT_EQ(family_of(from), OS_FAMILY_IPV6);
    EXPECT_EQ(from.port, port);
    EXPECT_EQ(memcmp(from.u.ipv6.addr, &in6addr_loopback, 16), 0);
}

TEST(SockUdp, SenderToAName)
{
    Peer py({"udp-echo", "4", "127.0.0.1", "1"});
    const int port = std::stoi(py.line());
    const os_socket_t s = os_udp_open("localhost", port);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(os_udp_send(s, "record", 6), 6);
    EXPECT_EQ(py.line().substr(0, 5), "from ");
    os_udp_close(s);
}

// -- waits ------------------------------------------------------------------

TEST(SockWait, ReadyBitsAndTimeOut)
{
    os_socket_t pair[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, pair), 1);
    Sock a(pair[0]), b(pair[1]);
    EXPECT_EQ(os_socket_wait(a.s, OS_SOCKET_WAIT_READ, 0), 0);
    EXPECT_EQ(os_socket_wait(a.s, OS_SOCKET_WAIT_WRITE, 0), OS_SOCKET_WAIT_WRITE);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(os_socket_wait(a.s, OS_SOCKET_WAIT_READ, 150), 0);
    // Not before the time-out (a loaded machine may take longer: no bound).
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));

    ASSERT_EQ(os_socket_send(b.s, "x", 1), 1);
    EXPECT_EQ(os_socket_wait(a.s, OS_SOCKET_WAIT_READ | OS_SOCKET_WAIT_WRITE, 30000),
              OS_SOCKET_WAIT_READ | OS_SOCKET_WAIT_WRITE);

    // Without a limit: wakes when the other end writes.
    std::thread writer([&] { (void)os_socket_send(a.s, "y", 1); });
    EXPECT_EQ(os_socket_wait(b.s, OS_SOCKET_WAIT_READ, -1), OS_SOCKET_WAIT_READ);
    writer.join();

    // The other end gone: readable, and the receive says so with 0.
    char c[4];
    ASSERT_EQ(os_socket_recv(a.s, c, sizeof(c)), 1);
    ASSERT_EQ(os_socket_kill(b.s, 2), 1);
    EXPECT_EQ(os_socket_wait(a.s, OS_SOCKET_WAIT_READ, 30000), OS_SOCKET_WAIT_READ);
    EXPECT_EQ(os_socket_recv(a.s, c, sizeof(c)), 0);
}

TEST(SockWait, DescriptorAboveTheSelectLimit)
{
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 2048)
        GTEST_SKIP() << "open-file limit " << old.rlim_max;
    struct rlimit raised = old;
    if (raised.rlim_cur == RLIM_INFINITY || raised.rlim_cur < 2048)
        raised.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

    {
        os_socket_t pair[2];
        ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, pair), 1);
        Sock b(pair[1]);
        Sock a(os_socket_of(fcntl(os_socket_fd(pair[0]), F_DUPFD_CLOEXEC, 1500)));
        os_socket_exit(pair[0]);
        ASSERT_GE(a.fd(), 1500);
        EXPECT_EQ(os_socket_wait(a.s, OS_SOCKET_WAIT_READ, 0), 0);
        EXPECT_EQ(os_socket_wait(a.s, OS_SOCKET_WAIT_READ, 20), 0);
        EXPECT_EQ(os_socket_wait(a.s, OS_SOCKET_WAIT_WRITE, 0), OS_SOCKET_WAIT_WRITE);
        ASSERT_EQ(os_socket_send(b.s, "z", 1), 1);
        EXPECT_EQ(os_socket_wait(a.s, OS_SOCKET_WAIT_READ, 30000), OS_SOCKET_WAIT_READ);
    }
    setrlimit(RLIMIT_NOFILE, &old);
}

TEST(SockWait, ClosedDescriptorIsAnError)
{
    // A descriptor number nothing holds: closing a number that was just
    // freed could close what another thread opened meanwhile.
    const int unused = 60000;
    ASSERT_EQ(fcntl(unused, F_GETFD), -1);
    const os_socket_t gone = os_socket_of(unused);
    EXPECT_EQ(os_socket_wait(gone, OS_SOCKET_WAIT_READ, 0), -1);
    EXPECT_EQ(errno, EBADF);
    LogCapture cap;
    EXPECT_EQ(os_socket_exit(gone), 0);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "close: "));
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "failed, errno: 9"));
}

// -- whole transfers ----------------------------------------------------------

TEST(SockAll, LargeTransferThroughSmallBuffers)
{
    os_socket_t pair[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, pair), 1);
    Sock a(pair[0]), b(pair[1]);
    EXPECT_EQ(os_socket_ctrl(a.s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, 4096), 1);
    std::vector<u8> out(1 << 20), in(out.size());
    for (size_t i = 0; i < out.size(); i++)
        out[i] = u8(i * 131 + (i >> 9));
    int sent = 0;
    std::thread writer([&] { sent = os_socket_send_all(a.s, out.data(), int(out.size())); });
    EXPECT_EQ(os_socket_recv_all(b.s, in.data(), int(in.size())), 1);
    writer.join();
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(in, out);
}

TEST(SockAll, PeerClosingEndsATransfer)
{
    os_socket_t pair[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, pair), 1);
    Sock b(pair[1]);
    {
        Sock a(pair[0]);
        ASSERT_EQ(os_socket_send(a.s, "half", 4), 4);
        ASSERT_EQ(os_socket_kill(a.s, 1), 1);
        char buf[8];
        EXPECT_EQ(os_socket_recv_all(b.s, buf, 8), 0);
        EXPECT_EQ(std::string(buf, 4), "half");
    }
    // Writing to a closed peer fails with EPIPE and never raises SIGPIPE,
    // even where the process has not set the signal aside.
    struct sigaction dfl, old;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
    errno = 0;
    const int r = os_socket_send_all(b.s, "abc", 3);
    const int e = errno;
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(e, EPIPE);
}

TEST(SockKill, ShutdownDirections)
{
    os_socket_t pair[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, pair), 1);
    Sock a(pair[0]), b(pair[1]);
    ASSERT_EQ(os_socket_kill(a.s, 1), 1); // a stops sending
    char c[2];
    EXPECT_EQ(os_socket_wait(b.s, OS_SOCKET_WAIT_READ, 30000), OS_SOCKET_WAIT_READ);
    EXPECT_EQ(os_socket_recv(b.s, c, 2), 0);
    EXPECT_EQ(os_socket_send(b.s, "ok", 2), 2); // the other direction still works
    EXPECT_EQ(read_n(a.s, 2), "ok");

    Sock l(os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET));
    LogCapture cap;
    EXPECT_EQ(os_socket_kill(l.s, 2), 0); // not connected
    EXPECT_TRUE(cap.contains(LOG_VERB, "pal", "failed, eno: 107 error: "));
}

// -- argument checks ----------------------------------------------------------

TEST(SockArgs, EmptyAddresses)
{
    Sock s(os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET));
    os_ipaddr_t none;
    memset(&none, 0, sizeof(none));
    {
        // A bind address from a configuration may be empty: refused, logged.
        LogCapture cap;
        EXPECT_EQ(os_socket_bind(s.s, &none), 0);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "bind: address without a family"));
    }
    {
        LogCapture cap;
        EXPECT_EQ(os_socket_connect(s.s, &none), -1);
        EXPECT_EQ(os_socket_usend(s.s, &none, "x", 1), -1);
        EXPECT_EQ(cap.count(LOG_ERR, "pal", "expr[!os_ipaddr_is_empty(addr)]"), 2u);
    }
    {
        LogCapture cap;
        EXPECT_EQ(os_socket_recv(0, nullptr, 1), -1);
        EXPECT_EQ(os_socket_usend(s.s, nullptr, "x", 1), -1);
        EXPECT_EQ(os_socket_sendv(s.s, nullptr, 1), -1);
        EXPECT_EQ(os_socket_usendv(s.s, &none, nullptr, 0), -1);
        EXPECT_EQ(os_socket_wait(0, 1, 0), -1);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[sock && data]"));
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[sock && addr && data]"));
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[sock && list && size]"));
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[sock && addr && list && size]"));
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[sock]"));
    }
    char b[1];
    EXPECT_EQ(os_socket_recv(s.s, b, 0), 0);
}
