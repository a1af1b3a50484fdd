// Small request round trips through the RPC server on loopback, against a
// plain TCP ping-pong server (written here) that reads and writes the same
// byte counts per round trip. One call: every connection does kRounds round
// trips; 1 and 8 connections. ratio above 1: the RPC server is faster.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/rpc/kpmo_rpc.h"
#include "libkpmo/server/sd_server.h"
#include "libpack/blobmsg.h"
#include "libpal/basic/pl_coding.h"
#include "libnet/sock_srv.h"
#include "support/loopback.h"

namespace
{

constexpr int kRounds = 200;
// A client waits no longer than this for a reply: a server that does not
// answer fails the benchmark instead of hanging it.
constexpr int kClientTimeoutMs = 10000;
// init2 of an unknown user: answered before login with a refusal, and the
// session stays open for the next one.
const std::vector<u8> &request()
{
    static const std::vector<u8> frame = [] {
        std::vector<u8> out;
        blob_buf_t b{};
        if (blob_buf_init(&b, 2) == 0 && blobmsg_add_string(&b, "user", "bench") == 0 &&
            blobmsg_add_i32(&b, "ver", 1) == 0) {
            const u32 word = pl_get_be32(b.buf);
            const u32 len = kpmo_frame_root_len(word);
            out.resize(KPMO_FRAME_HEAD_LEN - 4 + len);
            kpmo_frame_head_put(out.data(), 1, SD_CMD_INIT2, word);
            memcpy(out.data() + KPMO_FRAME_HEAD_LEN - 4, b.buf, len);
        }
        blob_buf_free(&b);
        return out;
    }();
    return frame;
}
// Both servers send replies of the RPC server's length, read off its first.
size_t g_reply_len = 0;
std::atomic<bool> g_failed{false};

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
    const int fd = kp_test::loopback_connect(port, kClientTimeoutMs);
    const int one = 1;
    if (fd >= 0)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Thread-per-connection ping-pong: a request in, g_reply_len bytes out.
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
                    std::vector<u8> in(request().size()), out(g_reply_len);
                    const u32 root = (u32)g_reply_len - (KPMO_FRAME_HEAD_LEN - 4);
                    kpmo_frame_head_put(out.data(), 2, 0xFF, 0x02000000u | root);
                    while (read_n(fd, in.data(), in.size()))
                        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != (ssize_t)out.size())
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

// One reply, sized by its header; its whole length, or 0.
size_t read_reply(int fd)
{
    u8 buf[1024];
    if (!read_n(fd, buf, 8))
        return 0;
    const size_t plen =
        ((((size_t)buf[5] << 16) | ((size_t)buf[6] << 8) | buf[7]) + 3) & ~(size_t)3;
    if (plen < 4 || plen - 4 > sizeof(buf) || !read_n(fd, buf, plen - 4))
        return 0;
    return plen + 4;
}

bool round_trip(int fd)
{
    const std::vector<u8> &req = request();
    return send(fd, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size() &&
           read_reply(fd) != 0;
}

// kRounds round trips on each of the connections, one thread each; a
// failed one stops them all.
void run_clients(const std::vector<int> &fds)
{
    std::vector<std::thread> ts;
    for (int fd : fds) {
        ts.emplace_back([fd] {
            for (int i = 0; i < kRounds && !g_failed.load(); i++)
                if (!round_trip(fd))
                    g_failed = true;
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
    sd_srv_conf_t conf{};
    sd_srv_conf_defaults(&conf);
    conf.kpp_server_port = SD_PORT_ANY;
    conf.kpps_server_port = 0;
    sd_conf_set_str(&conf.kpp_server_addr, "127.0.0.1");
    conf.login_timeout = 0; // the benchmark's sessions outlive any deadline
    // Every request is a refused login: neither waits nor ends the session.
    conf.login_fails_max = 0;
    conf.login_fail_delay = 0;
    if (sd_server_start(&conf, nullptr) != 0) {
        sd_conf_free(&conf);
        state.SkipWithError("server start failed");
        return;
    }
    g_failed = false;
    std::vector<int> a, b;
    // The reference answers with the length of the RPC server's reply.
    const int probe = connect_nodelay((int)kpmo_server_port(0));
    const std::vector<u8> &req = request();
    g_reply_len = probe >= 0 && !req.empty() &&
                          send(probe, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size()
                      ? read_reply(probe)
                      : 0;
    if (probe >= 0)
        close(probe);
    if (g_reply_len == 0) {
        state.SkipWithError("the server did not answer the request");
    } else {
        PingPong ref;
        for (int i = 0; i < conns; i++) {
            a.push_back(connect_nodelay((int)kpmo_server_port(0)));
            b.push_back(connect_nodelay(ref.port()));
        }
        kp_bench::race(
            state, (double)conns * kRounds, [&] { run_clients(a); }, [&] { run_clients(b); });
        if (g_failed)
            state.SkipWithError("a round trip failed or timed out");
    }
    for (int fd : a)
        close(fd);
    for (int fd : b)
        close(fd);
    kpmo_stop_server();
    sd_conf_free(&conf);
    libkpmo_exit();
}

} // namespace

BENCHMARK(BM_srv_round_trips)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
