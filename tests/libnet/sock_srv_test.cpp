// Socket servers on loopback: real clients connect, the "listen" thread
// accepts and the callbacks serve them.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libnet/sock_srv.h"
#include "libpal/memory/lbuf.h"
#include "libpal/network/os_poller.h"
#include "support/loopback.h"
#include "support/wait.h"

namespace
{

using kp_test::wait_until;

struct fd_guard {
    int fd;
    explicit fd_guard(int f) : fd(f) {}
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct srv_deleter {
    void operator()(sock_srv_t *s) const { sock_server_close(s); }
};
using srv_ptr = std::unique_ptr<sock_srv_t, srv_deleter>;

// Reads exactly n bytes with a bound; "" on failure.
std::string read_n(int fd, size_t n)
{
    std::string out;
    char buf[256];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1)
            return "";
        const ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (r <= 0)
            return out;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// True when the peer closed (EOF or reset) within the bound.
bool peer_closes(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1)
        return false;
    char c;
    return recv(fd, &c, 1, 0) <= 0;
}

struct accepted_t {
    std::mutex mu;
    std::vector<os_ipaddr_t> peers;
    std::vector<pthread_t> threads;
    std::atomic<int> count{0};
};

// Greets and closes: what a served connection looks like to the client.
int greet_proc(os_socket_t sock, const os_ipaddr_t *peer, void *arg)
{
    auto *acc = static_cast<accepted_t *>(arg);
    {
        std::lock_guard<std::mutex> g(acc->mu);
        acc->peers.push_back(*peer);
        acc->threads.push_back(pthread_self());
    }
    os_socket_send(sock, "ok", 2);
    os_socket_exit(sock);
    acc->count.fetch_add(1);
    return 0;
}

sock_srv_opts_t greet_opts(accepted_t *acc, verror_t *err = nullptr)
{
    sock_srv_opts_t o{};
    o.name = "t";
    o.callback = greet_proc;
    o.arg = acc;
    o.errp = err;
    o.backlog = 512;
    return o;
}

bool ipv6_loopback()
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

TEST(SockSrv, AcceptCallbackGetsSocketAndPeerOnListenThread)
{
    accepted_t acc;
    sock_srv_opts_t o = greet_opts(&acc);
    srv_ptr srv(sock_tcp_server_bind("127.0.0.1", 0, &o));
    ASSERT_TRUE(srv);
    ASSERT_NE(o.port, 0u);
    const int lfd = os_socket_fd(sock_server_sock(srv.get()));
    EXPECT_TRUE(fcntl(lfd, F_GETFD) & FD_CLOEXEC);

    fd_guard c(kp_test::loopback_connect(static_cast<int>(o.port)));
    ASSERT_GE(c.fd, 0);
    EXPECT_EQ(read_n(c.fd, 2), "ok");
    ASSERT_TRUE(wait_until([&] { return acc.count.load() == 1; }, "the accept"));

    sockaddr_in local{};
    socklen_t len = sizeof(local);
    ASSERT_EQ(getsockname(c.fd, reinterpret_cast<sockaddr *>(&local), &len), 0);
    std::lock_guard<std::mutex> g(acc.mu);
    char text[64];
    EXPECT_STREQ(os_ipaddr_ip_cstr(&acc.peers[0], text, sizeof(text)), "127.0.0.1");
    EXPECT_EQ(os_ipaddr_port(&acc.peers[0]), ntohs(local.sin_port));
    char name[32] = {};
    pthread_getname_np(acc.threads[0], name, sizeof(name));
    EXPECT_EQ(strncmp(name, "listen", 6), 0) << name;
}

TEST(SockSrv, AddressLists)
{
    const bool v6 = ipv6_loopback();
    struct row {
        const char *list;
        u32 socks; // 0: the bind fails
        bool needs_v6;
    } rows[] = {
        {"127.0.0.1", 1, false},
        {";;127.0.0.1,,", 1, false},
        {"no-such-address;127.0.0.1", 1, false},
        {"127.0.0.1;::1", 2, true},
        {"no-such-address", 0, false},
        {";;", 0, false},
    };
    for (const row &r : rows) {
        if (r.needs_v6 && !v6)
            continue;
        SCOPED_TRACE(r.list);
        accepted_t acc;
        verror_t err{};
        sock_srv_opts_t o = greet_opts(&acc, &err);
        srv_ptr srv(sock_tcp_server_bind(r.list, 1, &o));
        if (r.socks == 0) {
            EXPECT_FALSE(srv);
            continue;
        }
        ASSERT_TRUE(srv);
        EXPECT_EQ(srv->count, r.socks);
        // Every address got the port the system chose for the first.
        for (u32 i = 0; i < srv->count; i++) {
            os_ipaddr_t a{};
            ASSERT_TRUE(os_socket_local(srv->sockets[i], &a));
            EXPECT_EQ(os_ipaddr_port(&a), o.port);
        }
        fd_guard c(kp_test::loopback_connect(static_cast<int>(o.port)));
        EXPECT_EQ(read_n(c.fd, 2), "ok");
    }
}

TEST(SockSrv, ThirtyThreeFieldsBindThirtyTwo)
{
    std::string list;
    for (int i = 1; i <= 33; i++)
        list += "127.0.0." + std::to_string(i) + ";";
    accepted_t acc;
    sock_srv_opts_t o = greet_opts(&acc);
    srv_ptr srv(sock_tcp_server_bind(list.c_str(), 0, &o));
    ASSERT_TRUE(srv);
    EXPECT_EQ(srv->count, SOCK_SRV_MAX_SOCKS);
}

TEST(SockSrv, PortRange)
{
    struct row {
        int port;
        bool ok;
    } rows[] = {{-1, false}, {65536, false}, {0, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.port);
        verror_t err{};
        sock_srv_opts_t o{};
        o.errp = &err;
        const os_socket_t s = sock_bind("127.0.0.1", r.port, SOCKET_TYPE_TCP_SERVER, nullptr, &o);
        EXPECT_EQ(s != 0, r.ok);
        if (s)
            os_socket_exit(s);
        else
            EXPECT_NE(err.code, 0);
    }
}

TEST(SockSrv, SeveralListenersShareOneThread)
{
    accepted_t acc;
    std::vector<sock_srv_opts_t> opts(3, greet_opts(&acc));
    std::vector<srv_ptr> srvs;
    for (auto &o : opts) {
        srvs.emplace_back(sock_tcp_server_bind("127.0.0.1", 0, &o));
        ASSERT_TRUE(srvs.back());
    }
    for (auto &o : opts) {
        fd_guard c(kp_test::loopback_connect(static_cast<int>(o.port)));
        EXPECT_EQ(read_n(c.fd, 2), "ok");
    }
    ASSERT_TRUE(wait_until([&] { return acc.count.load() == 3; }, "three accepts"));
    std::lock_guard<std::mutex> g(acc.mu);
    for (pthread_t t : acc.threads)
        EXPECT_TRUE(pthread_equal(t, acc.threads[0]));
}

// A callback may close its own server while more connections are pending.
TEST(SockSrv, CallbackClosesItsOwnServer)
{
    struct self_t {
        sock_srv_t *srv = nullptr;
        std::atomic<int> calls{0};
        std::atomic<bool> all_connected{false};
    } self;
    sock_srv_opts_t o{};
    o.name = "self";
    o.arg = &self;
    o.callback = [](os_socket_t sock, const os_ipaddr_t *, void *arg) -> int {
        auto *me = static_cast<self_t *>(arg);
        os_socket_exit(sock);
        if (me->calls.fetch_add(1) == 0) {
            // Every client sits in the backlog before the close: none can
            // connect to the freed port, which another process may have
            // bound by then.
            EXPECT_TRUE(wait_until([me] { return me->all_connected.load(); }, "the clients"));
            sock_server_close(me->srv);
        }
        return 0;
    };
    // The record is stored before the first client connects.
    self.srv = sock_tcp_server_bind("127.0.0.1", 0, &o);
    ASSERT_NE(self.srv, nullptr);
    std::vector<std::unique_ptr<fd_guard>> clients;
    for (int i = 0; i < 4; i++) {
        clients.push_back(
            std::make_unique<fd_guard>(kp_test::loopback_connect(static_cast<int>(o.port))));
        ASSERT_GE(clients.back()->fd, 0);
    }
    self.all_connected = true;
    // The pending ones are reset with the listener, the accepted one closed:
    // none is left hanging.
    for (auto &c : clients)
        EXPECT_TRUE(peer_closes(c->fd));
    EXPECT_EQ(self.calls.load(), 1);
}

TEST(SockSrv, UdpCallbackGetsDatagrams)
{
    struct udp_seen {
        std::atomic<int> n{0};
        char first[8] = {};
    } seen;
    sock_udp_srv_opts_t o{};
    o.name = "u";
    o.arg = &seen;
    o.callback = [](os_socket_t sock, const os_ipaddr_t *peer, void *arg) -> int {
        auto *s = static_cast<udp_seen *>(arg);
        char buf[8] = {};
        if (!peer && os_socket_urecv(sock, nullptr, buf, sizeof(buf) - 1) > 0 && s->n.load() == 0)
            memcpy(s->first, buf, sizeof(buf));
        s->n.fetch_add(1);
        return 0;
    };
    srv_ptr srv(sock_udp_server_bind("127.0.0.1", 0, &o));
    ASSERT_TRUE(srv);
    const os_socket_t u = os_udp_open("127.0.0.1", static_cast<int>(o.port));
    ASSERT_NE(u, 0u);
    os_udp_send(u, "ping", 4);
    os_udp_close(u);
    ASSERT_TRUE(wait_until([&] { return seen.n.load() >= 1; }, "the datagram"));
    EXPECT_STREQ(seen.first, "ping");
}

// Clients keep connecting while the server closes: a dispatch under way must
// end before the argument dies (ASan watches), and a closed server accepts
// nothing more.
TEST(SockSrv, CloseWhileClientsConnectThenRestart)
{
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 5; i++) {
            auto acc = std::make_unique<accepted_t>();
            sock_srv_opts_t o = greet_opts(acc.get());
            sock_srv_t *srv = sock_tcp_server_bind("127.0.0.1", 0, &o);
            ASSERT_NE(srv, nullptr);
            std::atomic<bool> stop{false};
            std::atomic<int> tries{0};
            std::thread client([&] {
                while (!stop.load()) {
                    const int fd = kp_test::loopback_connect(static_cast<int>(o.port));
                    if (fd >= 0)
                        close(fd);
                    tries.fetch_add(1);
                }
            });
            ASSERT_TRUE(wait_until([&] { return acc->count.load() >= 3; }, "some accepts"));
            sock_server_close(srv);
            const int at_close = acc->count.load();
            acc.reset();
            const int t0 = tries.load();
            ASSERT_TRUE(wait_until([&] { return tries.load() > t0 + 3; }, "more connects"));
            stop = true;
            client.join();
            EXPECT_GE(at_close, 3);
        }
        // The whole poller goes and comes back with the next bind.
        sock_env_exit();
        EXPECT_EQ(sock_event_ctx(), nullptr);
    }
}

// Whether a thread of this process is named "listen...".
bool listen_thread_runs()
{
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(e.path() / "comm");
        std::string name;
        if (std::getline(f, name) && name.rfind("listen", 0) == 0)
            return true;
    }
    return false;
}

// A program that ends with a listener still bound and never stops the
// poller: its exit stops "listen" before the objects the program made
// earlier are destroyed, so that no callback finds them gone.
TEST(SockEvent, ExitStopsTheListenThreadBeforeEarlierObjectsGo)
{
    EXPECT_EXIT(
        {
            struct at_end_t {
                ~at_end_t() { _exit(listen_thread_runs() ? 3 : 0); }
            };
            static at_end_t at_end;
            static accepted_t acc;
            sock_srv_opts_t o = greet_opts(&acc);
            // The thread names itself once it runs.
            if (sock_tcp_server_bind("127.0.0.1", 0, &o) == nullptr ||
                !wait_until(listen_thread_runs, "the listen thread"))
                _exit(2);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

struct held_t {
    std::atomic<int> running{0};
};

held_t *g_held;

// Holds its connection until the client closes it.
void hold_proc(void *arg)
{
    const os_socket_t s = reinterpret_cast<os_socket_t>(arg);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    if (strncmp(name, "cap_work", 8) == 0)
        g_held->running.fetch_add(1);
    char c;
    while (os_socket_wait(s, OS_SOCKET_WAIT_READ, -1) > 0 && os_socket_recv(s, &c, 1) > 0) {
    }
    g_held->running.fetch_sub(1);
    os_socket_exit(s);
}

TEST(SockSrv, CapClosesConnectionsOverIt)
{
    held_t held;
    g_held = &held;
    sock_srv_opts_t o{};
    o.name = "cap";
    o.work_proc = hold_proc;
    o.max_conns = 2;
    srv_ptr srv(sock_tcp_server_bind("127.0.0.1", 0, &o));
    ASSERT_TRUE(srv);
    const int port = static_cast<int>(o.port);
    auto a = std::make_unique<fd_guard>(kp_test::loopback_connect(port));
    fd_guard b(kp_test::loopback_connect(port));
    ASSERT_TRUE(wait_until([&] { return held.running.load() == 2; }, "two named workers"));

    fd_guard over(kp_test::loopback_connect(port));
    EXPECT_TRUE(peer_closes(over.fd));
    EXPECT_EQ(sock_server_refused(srv.get()), 1u);

    // A place freed is a place for the next client.
    a.reset();
    ASSERT_TRUE(wait_until([&] { return sock_server_conns(srv.get()) == 1; }, "one worker"));
    fd_guard next(kp_test::loopback_connect(port));
    ASSERT_TRUE(wait_until([&] { return held.running.load() == 2; }, "the next worker"));
    EXPECT_EQ(sock_server_refused(srv.get()), 1u);
    shutdown(b.fd, SHUT_RDWR);
    shutdown(next.fd, SHUT_RDWR);
    ASSERT_TRUE(wait_until([&] { return sock_server_conns(srv.get()) == 0; }, "no worker"));
}

TEST(SockSrv, AcceptorKeepsFirstConnectionClosesLater)
{
    sock_srv_opts_t o{};
    o.name = "acc";
    sock_acceptor_t *acc = sock_acceptor_open("127.0.0.1", 0, &o);
    ASSERT_NE(acc, nullptr);
    fd_guard first(kp_test::loopback_connect(static_cast<int>(o.port)));
    const os_socket_t s = sock_accept_wait(acc, 30000);
    ASSERT_NE(s, 0u);
    fd_guard second(kp_test::loopback_connect(static_cast<int>(o.port)));
    EXPECT_TRUE(peer_closes(second.fd));
    EXPECT_EQ(os_socket_send(s, "x", 1), 1);
    EXPECT_EQ(read_n(first.fd, 1), "x");
    sock_acceptor_close(acc);
    os_socket_exit(s);
}

// Socket entries ---------------------------------------------------------------

// While the pool holds this entry: entries an earlier failure left behind
// do not count, so one failure does not spread to the next test.
bool entry_live(const sock_event_t *ev)
{
    sock_event_ctx_t *ctx = sock_event_ctx();
    return ctx && lbuf_has(ctx->events, ev);
}

struct entry_seen {
    std::atomic<int> inputs{0};
    int result = 0;
};

int entry_proc(os_socket_t sock, u32, void *arg)
{
    auto *s = static_cast<entry_seen *>(arg);
    char buf[16];
    while (os_socket_recv(sock, buf, sizeof(buf)) > 0) {
    }
    s->inputs.fetch_add(1);
    return s->result;
}

struct hook_count {
    std::atomic<u64> passes{0};
};

void count_hook(void *arg)
{
    static_cast<hook_count *>(arg)->passes.fetch_add(1);
}

TEST(SockEvent, EntriesAreReapedByTheirTimeOuts)
{
    struct row {
        const char *what;
        u32 first_ms, idle_ms;
        bool input;
        bool reaped;
    } rows[] = {
        {"silent, first-input time-out", 30, 0, false, true},
        {"input, then idle time-out", 0, 30, true, true},
        {"input ends the first-input time-out", 30, 0, true, false},
        {"no time-outs", 0, 0, false, false},
    };
    sock_env_init();
    sock_event_ctx_t *ctx = sock_event_ctx();
    ASSERT_NE(ctx, nullptr);
    __atomic_store_n(&ctx->wait_ms, 10u, __ATOMIC_RELAXED); // many passes, quickly
    hook_count hooks;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Long time-outs while the entry is set up, so that it is not
        // reaped before its input arrives.
        sock_events_conf_t conf{r.first_ms ? 60000u : 0u, r.idle_ms ? 60000u : 0u, count_hook,
                                &hooks};
        sock_events_set_conf(&conf);
        os_socket_t pair[2];
        ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, pair), 1);
        entry_seen seen;
        sock_event_t *ev = sock_add_event(pair[0], OS_POLLER_READ, entry_proc, &seen);
        ASSERT_NE(ev, nullptr);
        if (r.input) {
            ASSERT_EQ(os_socket_send(pair[1], "x", 1), 1);
            ASSERT_TRUE(wait_until([&] { return seen.inputs.load() == 1; }, "the input"));
        }
        conf = {r.first_ms, r.idle_ms, count_hook, &hooks};
        sock_events_set_conf(&conf);
        if (r.reaped) {
            EXPECT_TRUE(wait_until([&] { return !entry_live(ev); }, "the reaping"));
        } else {
            const u64 p0 = hooks.passes.load();
            ASSERT_TRUE(wait_until([&] { return hooks.passes.load() > p0 + 20; }, "20 passes"));
            EXPECT_TRUE(entry_live(ev));
        }
        // Gone already, or asked to go: never left watching a closed socket.
        sock_del_event_proc(ev);
        EXPECT_TRUE(wait_until([&] { return !entry_live(ev); }, "the removal"));
        os_socket_exit(pair[0]);
        os_socket_exit(pair[1]);
    }
    sock_events_conf_t off{};
    sock_events_set_conf(&off);
    __atomic_store_n(&ctx->wait_ms, 1000u, __ATOMIC_RELAXED);
}

// Entries added while the reaping pass runs flat out: every one is reaped,
// none is seen half made (the thread checker and ASan watch).
TEST(SockEvent, EntriesAddedDuringReaping)
{
    sock_env_init();
    sock_event_ctx_t *ctx = sock_event_ctx();
    ASSERT_NE(ctx, nullptr);
    __atomic_store_n(&ctx->wait_ms, 1u, __ATOMIC_RELAXED);
    sock_events_conf_t conf{1, 0, nullptr, nullptr};
    sock_events_set_conf(&conf);
    std::vector<os_socket_t> peers;
    std::vector<sock_event_t *> evs;
    entry_seen seen;
    for (int i = 0; i < 200; i++) {
        os_socket_t pair[2];
        ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, pair), 1);
        peers.push_back(pair[0]);
        peers.push_back(pair[1]);
        evs.push_back(sock_add_event(pair[0], OS_POLLER_READ, entry_proc, &seen));
        EXPECT_NE(evs.back(), nullptr);
    }
    // A freed entry's place may go to a later one: none live means all gone.
    EXPECT_TRUE(wait_until([&] { return std::none_of(evs.begin(), evs.end(), entry_live); },
                           "every entry reaped"));
    sock_events_conf_t off{};
    sock_events_set_conf(&off);
    __atomic_store_n(&ctx->wait_ms, 1000u, __ATOMIC_RELAXED);
    for (os_socket_t s : peers)
        os_socket_exit(s);
}

TEST(SockEvent, NegativeCallbackResultRemovesEntry)
{
    os_socket_t pair[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, pair), 1);
    entry_seen seen;
    seen.result = -1;
    sock_event_t *ev = sock_add_event(pair[0], OS_POLLER_READ, entry_proc, &seen);
    ASSERT_NE(ev, nullptr);
    ASSERT_EQ(os_socket_send(pair[1], "x", 1), 1);
    ASSERT_TRUE(wait_until([&] { return !entry_live(ev); }, "the removal"));
    EXPECT_EQ(seen.inputs.load(), 1);
    os_socket_exit(pair[0]);
    os_socket_exit(pair[1]);
}

// Holds "listen" between passes until the test opens it, so that what the
// test sets up meanwhile is seen by one and the same pass.
struct gate_t {
    std::atomic<bool> parked{false};
    std::atomic<bool> open{false};
    std::atomic<u64> passes{0};
};

void gate_hook(void *arg)
{
    auto *g = static_cast<gate_t *>(arg);
    g->passes.fetch_add(1);
    const auto end = std::chrono::steady_clock::now() + kp_test::kWaitLimit;
    while (!g->open.load() && std::chrono::steady_clock::now() < end) {
        g->parked.store(true);
        std::this_thread::yield();
    }
}

// Puts a silent socket under another entry's descriptor, as a close and a
// reuse of the number would, then asks to be removed.
struct swap_t {
    int target_fd = -1;
    int silent_fd = -1;
    std::atomic<int> calls{0};
};

int swap_proc(os_socket_t sock, u32, void *arg)
{
    auto *s = static_cast<swap_t *>(arg);
    char buf[16];
    while (os_socket_recv(sock, buf, sizeof(buf)) > 0) {
    }
    dup2(s->silent_fd, s->target_fd);
    s->calls.fetch_add(1);
    return -1;
}

// A pass reports a descriptor whose socket changed after the pass looked:
// that old news must not count as input, or a silent peer escapes its
// first-input time-out.
TEST(SockEvent, StaleReadinessOfAReusedDescriptorIsIgnored)
{
    sock_env_init();
    sock_event_ctx_t *ctx = sock_event_ctx();
    ASSERT_NE(ctx, nullptr);
    __atomic_store_n(&ctx->wait_ms, 10u, __ATOMIC_RELAXED);
    gate_t gate;
    sock_events_conf_t conf{0, 0, gate_hook, &gate};
    sock_events_set_conf(&conf);
    ASSERT_TRUE(wait_until([&] { return gate.parked.load(); }, "listen to park"));

    os_socket_t a[2], b[2], silent[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, a), 1);
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, b), 1);
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, silent), 1);
    // The pass delivers in descriptor order: the swap must come first.
    ASSERT_LT(os_socket_fd(a[0]), os_socket_fd(b[0]));
    swap_t swap;
    swap.target_fd = os_socket_fd(b[0]);
    swap.silent_fd = os_socket_fd(silent[0]);
    entry_seen seen;
    ASSERT_EQ(os_socket_send(a[1], "x", 1), 1);
    ASSERT_EQ(os_socket_send(b[1], "x", 1), 1);
    sock_event_t *swapper = sock_add_event(a[0], OS_POLLER_READ, swap_proc, &swap);
    ASSERT_NE(swapper, nullptr);
    sock_event_t *ev = sock_add_event(b[0], OS_POLLER_READ, entry_proc, &seen);
    ASSERT_NE(ev, nullptr);
    gate.open = true;

    ASSERT_TRUE(wait_until([&] { return swap.calls.load() == 1; }, "the swap"));
    // The pass that swapped has ended once another one began.
    const u64 p0 = gate.passes.load();
    ASSERT_TRUE(wait_until([&] { return gate.passes.load() > p0 + 1; }, "two more passes"));
    EXPECT_EQ(seen.inputs.load(), 0);

    // Still waiting for its first input, the entry goes by that time-out.
    conf = {30, 0, gate_hook, &gate};
    sock_events_set_conf(&conf);
    EXPECT_TRUE(wait_until([&] { return !entry_live(swapper) && !entry_live(ev); }, "the reaping"));
    EXPECT_EQ(seen.inputs.load(), 0);

    sock_events_conf_t off{};
    sock_events_set_conf(&off);
    __atomic_store_n(&ctx->wait_ms, 1000u, __ATOMIC_RELAXED);
    for (os_socket_t s : {a[0], a[1], b[0], b[1], silent[0], silent[1]})
        os_socket_exit(s);
}

// Worker context -----------------------------------------------------------------

struct echo_obj_t {
    sock_tcp_obj_t head;
    char line[64];
};

void echo_thread(sock_tcp_obj_t *obj)
{
    auto *o = reinterpret_cast<echo_obj_t *>(obj);
    o->head.net.read_timeout = 30000;
    for (;;) {
        const int n = net_read(&o->head.net, o->line, 4);
        if (n <= 0 || net_write_all(&o->head.net, o->line, static_cast<u32>(n)) != n)
            break;
    }
    sock_tcp_ctx_close(obj->ctx, obj);
}

int ctx_accept(os_socket_t sock, const os_ipaddr_t *, void *arg)
{
    if (!sock_tcp_ctx_open(static_cast<sock_tcp_ctx_t *>(arg), sock)) {
        os_socket_exit(sock);
        return -1;
    }
    return 0;
}

TEST(SockTcpCtx, WorkersServeClientsEndToEnd)
{
    sock_tcp_ctx_opts_t co{};
    co.name = "echo_srv";
    co.obj_size = sizeof(echo_obj_t);
    co.thread_proc = echo_thread;
    co.max_conns = 3;
    sock_tcp_ctx_t *ctx = sock_tcp_ctx_init(&co);
    ASSERT_NE(ctx, nullptr);
    sock_srv_opts_t o{};
    o.name = "echo";
    o.callback = ctx_accept;
    o.arg = ctx;
    sock_srv_t *srv = sock_tcp_server_bind("127.0.0.1", 0, &o);
    ASSERT_NE(srv, nullptr);
    const int port = static_cast<int>(o.port);
    {
        fd_guard c(kp_test::loopback_connect(port));
        ASSERT_EQ(send(c.fd, "ping", 4, 0), 4);
        EXPECT_EQ(read_n(c.fd, 4), "ping");
    }
    ASSERT_TRUE(wait_until([&] { return sock_tcp_ctx_count(ctx) == 0; }, "the object back"));

    // Three held clients fill the context; the fourth is closed at once.
    std::vector<std::unique_ptr<fd_guard>> held;
    for (int i = 0; i < 3; i++) {
        held.push_back(std::make_unique<fd_guard>(kp_test::loopback_connect(port)));
        ASSERT_EQ(send(held.back()->fd, "abcd", 4, 0), 4);
        EXPECT_EQ(read_n(held.back()->fd, 4), "abcd");
    }
    fd_guard over(kp_test::loopback_connect(port));
    EXPECT_TRUE(peer_closes(over.fd));

    // Listeners first, then the workers, which end although their clients
    // stay silent.
    sock_server_close(srv);
    sock_tcp_ctx_exit(ctx);
    for (auto &h : held)
        EXPECT_TRUE(peer_closes(h->fd));
}

// Load: many clients at once, all served.
TEST(SockSrvLoad, FiveHundredConcurrentConnections)
{
    constexpr int kClients = 500;
    accepted_t acc;
    sock_srv_opts_t o = greet_opts(&acc);
    srv_ptr srv(sock_tcp_server_bind("127.0.0.1", 0, &o));
    ASSERT_TRUE(srv);
    const sockaddr_in a = kp_test::loopback_addr(static_cast<int>(o.port));
    std::vector<pollfd> fds;
    for (int i = 0; i < kClients; i++) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const int rc = connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a));
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
        fds.push_back({fd, POLLIN, 0});
    }
    int served = 0;
    std::vector<bool> done(kClients, false);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (served < kClients && std::chrono::steady_clock::now() < end) {
        if (poll(fds.data(), fds.size(), 1000) < 0)
            break;
        for (int i = 0; i < kClients; i++) {
            if (done[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[2];
            if (recv(fds[i].fd, buf, 2, MSG_WAITALL) == 2 && memcmp(buf, "ok", 2) == 0)
                served++;
            done[i] = true;
            fds[i].events = 0;
        }
    }
    for (auto &p : fds)
        close(p.fd);
    EXPECT_EQ(served, kClients);
    EXPECT_EQ(acc.count.load(), kClients);
}

} // namespace

// Descriptors ------------------------------------------------------------------

// Fills the lowest free descriptors until the next one handed out is at least
// `first`; the fillers close with the object.
struct fd_filler {
    std::vector<int> fds;
    bool ok = false;
    explicit fd_filler(int first)
    {
        for (;;) {
            const int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
                return;
            fds.push_back(fd);
            if (fd >= first - 1) {
                ok = true;
                return;
            }
        }
    }
    ~fd_filler()
    {
        for (int fd : fds)
            close(fd);
    }
};

int highest_fd()
{
    int high = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        high = std::max(high, std::atoi(e.path().filename().c_str()));
    return high;
}

struct nofile_limit {
    rlimit old{};
    bool ok = false;
    explicit nofile_limit(rlim_t soft)
    {
        if (getrlimit(RLIMIT_NOFILE, &old) != 0 ||
            (old.rlim_max != RLIM_INFINITY && old.rlim_max < soft))
            return;
        rlimit r = old;
        r.rlim_cur = soft;
        ok = setrlimit(RLIMIT_NOFILE, &r) == 0;
    }
    ~nofile_limit()
    {
        if (ok)
            setrlimit(RLIMIT_NOFILE, &old);
    }
};

// The poller cannot watch descriptors from 1024 on: a listener or entry
// there fails cleanly instead of accepting nothing.
TEST(SockSrvFds, DescriptorsTheWatchCannotHoldAreRefused)
{
    nofile_limit lim(2048);
    if (!lim.ok)
        GTEST_SKIP() << "cannot raise the descriptor limit";
    sock_env_init();
    fd_filler fill(1100);
    ASSERT_TRUE(fill.ok);

    accepted_t acc;
    verror_t err{};
    sock_srv_opts_t o = greet_opts(&acc, &err);
    EXPECT_EQ(sock_tcp_server_bind("127.0.0.1", 0, &o), nullptr);
    EXPECT_EQ(err.code, VERR_OUT_OF_RESOURCES);

    os_socket_t pair[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, pair), 1);
    ASSERT_GE(os_socket_fd(pair[0]), 1024);
    entry_seen seen;
    EXPECT_EQ(sock_add_event(pair[0], OS_POLLER_READ, entry_proc, &seen), nullptr);
    os_socket_exit(pair[1]);
}

// Out of descriptors, a pending connection is dropped rather than left to
// wake "listen" again and again; with descriptors back, clients are served.
TEST(SockSrvFds, OutOfDescriptorsDropsPendingConnection)
{
    accepted_t acc;
    sock_srv_opts_t o = greet_opts(&acc);
    srv_ptr srv(sock_tcp_server_bind("127.0.0.1", 0, &o));
    ASSERT_TRUE(srv);
    {
        fd_guard c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(c.fd, 0);
        const sockaddr_in a = kp_test::loopback_addr(static_cast<int>(o.port));
        // Above every open descriptor, the reserve included, so that what
        // the listener frees is usable.
        nofile_limit lim(static_cast<rlim_t>(highest_fd() + 64));
        ASSERT_TRUE(lim.ok);
        fd_filler fill(1 << 20); // every descriptor the limit allows
        ASSERT_FALSE(fill.ok);
        ASSERT_EQ(connect(c.fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)), 0);
        EXPECT_TRUE(peer_closes(c.fd));
    }
    EXPECT_EQ(acc.count.load(), 0);
    fd_guard c(kp_test::loopback_connect(static_cast<int>(o.port)));
    EXPECT_EQ(read_n(c.fd, 2), "ok");
}
