// Small request round trips through the RPC server on loopback, against a
// plain TCP ping-pong server (written here) that reads and writes the same
// byte counts per round trip. One call: every connection does kRounds round
// trips; 1 and 8 connections. ratio above 1: the RPC server is faster.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "libkpmo/sd_server.h"
#include "libnet/sock_srv.h"
#include "support/loopback.h"

namespace
{

constexpr int kRounds = 200;
// init2 with an empty root: answered before login with the errno 1 reply.
const u8 kRequest[8] = {'K', 'P', 1, 90, 0x02, 0x00, 0x00, 0x04};
constexpr size_t kReplyLen = 104; // 8-byte head + errno + errno_str

bool read_n(int fd, u8 *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0)
            return false;
        got += (size_t)r;
    }
    return true;
}

int connect_nodelay(int port)
{
    const int fd = kp_test::loopback_connect(port);
    const int one = 1;
    if (fd >= 0)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Thread-per-connection ping-pong: 8 bytes in, kReplyLen bytes out.
class PingPong
{
  public:
    PingPong()
    {
        lfd_ = kp_test::loopback_listen(0, &port_, 64);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = accept(lfd_, nullptr, nullptr);
                if (fd < 0)
                    return;
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                std::thread([fd] {
                    u8 in[8], out[kReplyLen] = {'K', 'P', 2, 0xFF, 0x02, 0, 0, kReplyLen - 4};
                    while (read_n(fd, in, sizeof(in)))
                        if (send(fd, out, sizeof(out), MSG_NOSIGNAL) != (ssize_t)sizeof(out))
                            break;
                    close(fd);
                }).detach();
            }
        });
    }
    ~PingPong()
    {
        shutdown(lfd_, SHUT_RDWR);
        close(lfd_);
        acceptor_.join();
    }
    int port() const { return port_; }

  private:
    int lfd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
};

// One reply, sized by its header.
bool read_reply(int fd)
{
    u8 buf[1024];
    if (!read_n(fd, buf, 8))
        return false;
    const size_t plen =
        ((((size_t)buf[5] << 16) | ((size_t)buf[6] << 8) | buf[7]) + 3) & ~(size_t)3;
    return plen >= 4 && plen - 4 <= sizeof(buf) && read_n(fd, buf, plen - 4);
}

// kRounds round trips on each of the connections, one thread each.
void run_clients(const std::vector<int> &fds)
{
    std::vector<std::thread> ts;
    for (int fd : fds) {
        ts.emplace_back([fd] {
            for (int i = 0; i < kRounds; i++) {
                if (send(fd, kRequest, sizeof(kRequest), MSG_NOSIGNAL) !=
                        (ssize_t)sizeof(kRequest) ||
                    !read_reply(fd))
                    abort();
            }
        });
    }
    for (auto &t : ts)
        t.join();
}

void BM_srv_round_trips(benchmark::State &state)
{
    const int conns = (int)state.range(0);
    libnet_init();
    libkpmo_init();
    g_srv_conf.kpp_server_port = 1;
    g_srv_conf.kpps_server_port = 0;
    sd_conf_set_str(&g_srv_conf.kpp_server_addr, "127.0.0.1");
    g_srv_conf.login_timeout = 0; // the benchmark's sessions outlive any deadline
    if (kpmo_start_server() != 0) {
        state.SkipWithError("server start failed");
        return;
    }
    PingPong ref;
    std::vector<int> a, b;
    for (int i = 0; i < conns; i++) {
        a.push_back(connect_nodelay((int)kpmo_server_port(0)));
        b.push_back(connect_nodelay(ref.port()));
    }
    kp_bench::race(
        state, (double)conns * kRounds, [&] { run_clients(a); }, [&] { run_clients(b); });
    for (int fd : a)
        close(fd);
    for (int fd : b)
        close(fd);
    kpmo_stop_server();
    libkpmo_exit();
}

} // namespace

BENCHMARK(BM_srv_round_trips)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
