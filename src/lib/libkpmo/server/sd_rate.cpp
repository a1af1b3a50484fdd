// Pacing of a session's transfers to its user's rates.
#include "libkpmo/server/sd_rate.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include "libkpmo/server/sd_clock.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libnet/net.h"
#include "libpal/basic/pl_time.h"
#include "libpal/network/os_sock.h"
#include "libssl/ssl.h"

namespace
{

// Longest single sleep of the pacing, so a stop request is seen soon.
constexpr u32 k_sleep_slice_ms = 200;
constexpr u64 k_us = 1000000;

std::atomic<sd_sleep_fn> g_sleep{nullptr};

void default_sleep(u32 ms)
{
    os_msleep(ms);
}

// Microseconds that bytes take at limit, rounded up (never faster than the
// limit), saturated.
u64 duration_us(u64 bytes, u32 limit)
{
    u64 whole = 0;
    if (__builtin_mul_overflow(bytes / limit, k_us, &whole))
        return UINT64_MAX;
    // The remainder is below 2^32, so its product stays far below 2^64.
    const u64 rest = (bytes % limit * k_us + limit - 1) / limit;
    u64 us = 0;
    return __builtin_add_overflow(whole, rest, &us) ? UINT64_MAX : us;
}

// Sleeps wait ms in slices; until keep_on says otherwise.
template <typename F> void sleep_sliced(u64 wait, F keep_on)
{
    sd_sleep_fn fn = g_sleep.load();
    if (fn == nullptr)
        fn = default_sleep;
    while (wait > 0 && keep_on()) {
        const u32 step = (u32)std::min<u64>(wait, k_sleep_slice_ms);
        fn(step);
        wait -= step;
    }
}

bool stopped(const sd_ctx_t *ctx)
{
    return __atomic_load_n(&ctx->nc.req_stop, __ATOMIC_ACQUIRE) != 0;
}

// Whether the client can take no more replies: the connection is reset or
// closed both ways, or the client stopped sending and nothing it sent is
// left to serve. A client that stops sending after a row of requests still
// reads their replies, which must be paced as any others.
bool peer_gone(sd_ctx_t *ctx)
{
    net_t &nc = ctx->nc;
    if (nc.peer_closed != 0)
        return true;
    if ((nc.type != NET_SOCK_TYPE && nc.type != NET_SOCK2_TYPE) || nc.sock == 0)
        return false;
    const int fd = os_socket_fd(nc.sock);
    struct pollfd p = {fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    if ((p.revents & (POLLHUP | POLLERR)) != 0)
        return true;
    if ((p.revents & POLLRDHUP) == 0)
        return false;
    // What a TLS session holds is records: requests, or only the close.
    if (nc.ssl != nullptr)
        return ssl_peer_done(&nc) == 1;
    if (net_read_ahead_len(&nc) != 0)
        return false;
    char b;
    return recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

} // namespace

u64 sd_rate_step(u64 *mark_us, u64 now_us, u64 bytes, u32 limit)
{
    if (limit == 0 || bytes == 0)
        return 0;
    const u64 from = *mark_us != 0 ? *mark_us : now_us;
    u64 end = 0;
    if (__builtin_add_overflow(from, duration_us(bytes, limit), &end))
        end = UINT64_MAX;
    if (end <= now_us) {
        *mark_us = now_us;
        return 0;
    }
    // The next step counts from the end of this one's wait, not from now:
    // counted from now, the wait would be paid again as the next step's time.
    *mark_us = end;
    return (end - now_us) / 1000;
}

u64 sd_rate_limit(sd_ctx_t *ctx, u32 bytes, int dir)
{
    const sd_user_conf_t *u = static_cast<const sd_user_conf_t *>(ctx->user);
    u32 limit = 0;
    if (u != nullptr)
        limit = dir == 1 ? u->upload_max_rate : u->download_max_rate;
    const u64 wait = sd_rate_step(&ctx->last_pace, sd_clock_ms() * 1000, bytes, limit);
    // A client that has gone needs no more of the wait, and one that
    // recovers its session finds it free sooner.
    sleep_sliced(wait, [ctx] { return !stopped(ctx) && !peer_gone(ctx); });
    // A session that paced was not idle: its idle time counts from now.
    ctx_touch(ctx);
    return wait;
}

void sd_rate_sleep_set(sd_sleep_fn fn)
{
    g_sleep.store(fn);
}

void sd_sleep_unless_stopped(sd_ctx_t *ctx, u64 wait)
{
    sleep_sliced(wait, [ctx] { return !stopped(ctx); });
}
