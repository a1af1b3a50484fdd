// Accepted connections per second on loopback: a listener of the "listen"
// thread against a plain blocking accept() loop on its own thread. Both get
// the same clients; each accepted socket is closed at once.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "libnet/sock_srv.h"
#include "support/loopback.h"

namespace
{

constexpr int k_batch = 200;

struct counter_t {
    std::atomic<int> n{0};
};

int close_proc(os_socket_t sock, const os_ipaddr_t *, void *arg)
{
    os_socket_exit(sock);
    static_cast<counter_t *>(arg)->n.fetch_add(1, std::memory_order_release);
    return 0;
}

// k_batch connections, then until the server has accepted them all.
bool client_batch(int port, counter_t &c)
{
    const int start = c.n.load(std::memory_order_acquire);
    std::vector<int> fds;
    fds.reserve(k_batch);
    bool ok = true;
    for (int i = 0; i < k_batch && ok; i++) {
        const int fd = kp_test::loopback_connect(port);
        ok = fd >= 0;
        if (ok)
            fds.push_back(fd);
    }
    while (ok && c.n.load(std::memory_order_acquire) < start + k_batch)
        std::this_thread::yield();
    for (int fd : fds)
        close(fd);
    return ok;
}

void BM_sock_accept(benchmark::State &state)
{
    counter_t pl, ref;
    sock_srv_opts_t o{};
    o.name = "bench";
    o.backlog = 1024;
    o.callback = close_proc;
    o.arg = &pl;
    sock_srv_t *srv = sock_tcp_server_bind("127.0.0.1", 0, &o);
    int ref_port = 0;
    const int lfd = kp_test::loopback_listen(0, &ref_port, 1024);
    if (!srv || lfd < 0) {
        state.SkipWithError("cannot listen on loopback");
        sock_server_close(srv);
        if (lfd >= 0)
            close(lfd);
        return;
    }
    std::thread reference([&] {
        for (;;) {
            const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            close(fd);
            ref.n.fetch_add(1, std::memory_order_release);
        }
    });
    bool ok = true;
    kp_bench::race(
        state, k_batch, [&] { ok = client_batch(static_cast<int>(o.port), pl) && ok; },
        [&] { ok = client_batch(ref_port, ref) && ok; });
    shutdown(lfd, SHUT_RDWR);
    reference.join();
    close(lfd);
    sock_server_close(srv);
    if (!ok)
        state.SkipWithError("a client could not connect");
}

BENCHMARK(BM_sock_accept)
    ->Name("sock/accept200")
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
