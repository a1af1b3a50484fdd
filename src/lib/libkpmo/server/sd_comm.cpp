// Frame reader and writer of the server side.
#include "libkpmo/server/sd_comm.h"

#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_server.h"
#include "liblog/log.h"
#include "libnet/net.h"
#include "libpack/blobmsg.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_coding.h"

// Largest reply frame sent with a single write.
#define SD_REPLY_ONE_WRITE_MAX 2048u

namespace
{

// Receive-buffer bytes above the initial size, in all sessions.
std::atomic<u64> g_req_mem{0};
constexpr u32 k_recv_init = SD_PRELOGIN_FRAME_MAX + 4;

// Reads and drops body bytes through the buffer the session has; `why`
// once the whole frame is read, so the connection stays in step.
int drain(sd_ctx_t *ctx, u32 body, int why)
{
    while (body > 0) {
        const u32 part = body < ctx->recv_cap - 4 ? body : ctx->recv_cap - 4;
        const int n = net_read(&ctx->nc, ctx->recv_buf + 4, part);
        if (n <= 0 || (u32)n != part)
            return SRV_RECV_SHORT;
        body -= part;
    }
    return why;
}

} // namespace

u64 srv_req_mem_used(void)
{
    return g_req_mem.load();
}

void srv_recv_buf_shrink(sd_ctx_t *ctx, u32 keep)
{
    // A large packed write's plain bytes or a large ioctl2 answer went
    // through the compressor's scratch buffer: it goes back the same way.
    zcomp_scratch_trim(&ctx->zc, keep);
    if (ctx->recv_cap <= keep || ctx->recv_cap <= k_recv_init)
        return;
    u8 *nb = static_cast<u8 *>(os_malloc(k_recv_init));
    if (nb == nullptr)
        return; // keeps the large one, counted as before
    os_free(ctx->recv_buf);
    ctx->recv_buf = nb;
    ctx->recv_cap = k_recv_init;
    g_req_mem.fetch_sub(ctx->req_mem);
    ctx->req_mem = 0;
}

u32 srv_frame_limit(const sd_ctx_t *ctx)
{
    // Before login a peer must not make the session hold a large buffer.
    if (!ctx->logged_in)
        return SD_PRELOGIN_FRAME_MAX;
    return kpmo_frame_root_len(KPMO_ROOT_LEN_MASK);
}

int srv_recv_request(sd_ctx_t *ctx, u32 *cmd)
{
    u8 head[KPMO_FRAME_HEAD_LEN];
    int n = net_read(&ctx->nc, head, sizeof(head));
    if (n < 0)
        return SRV_RECV_CONN;
    if (n == 0)
        return SRV_RECV_NONE;
    if (n != (int)sizeof(head)) {
        LOGV("kpmo_recv_request_len: net_read head len=%d need=%d\n", n, (int)sizeof(head));
        return SRV_RECV_SHORT;
    }
    if (head[0] != 'K' || head[1] != 'P') {
        LOGV("magic error %02x %02x\n", head[0], head[1]);
        return SRV_RECV_MAGIC;
    }
    *cmd = head[3];
    const u32 word = pl_get_be32(head + 4);
    const u32 plen = kpmo_frame_root_len(word);
    // The raw length counts the header word itself: below 4 it is no root,
    // whatever the rounding makes of it.
    if ((word & KPMO_ROOT_LEN_MASK) < 4) {
        LOGD("recv_len=%d < 4\n", (int)(word & KPMO_ROOT_LEN_MASK));
        return SRV_RECV_SHORT;
    }
    if (plen > srv_frame_limit(ctx)) {
        LOGD("recv_len=%u above the session's limit %u\n", plen, srv_frame_limit(ctx));
        return SRV_RECV_TOO_BIG;
    }
    if (plen + 4 > ctx->recv_cap) {
        // The growth is reserved in the global budget first, so sessions
        // together never allocate past it.
        const u32 want = plen + 4 > k_recv_init ? plen + 4 - k_recv_init : 0;
        const u64 add = want > ctx->req_mem ? want - ctx->req_mem : 0;
        const u64 max = ctx->conf != nullptr ? ctx->conf->req_mem_max : 0;
        const u64 was = g_req_mem.fetch_add(add);
        if (max != 0 && was + add > max) {
            g_req_mem.fetch_sub(add);
            LOGW("ip=[%s] request of %u bytes dropped: request memory budget %llu reached\n",
                 ctx->ip, plen, (unsigned long long)max);
            return drain(ctx, plen - 4, SRV_RECV_BUDGET);
        }
        u8 *nb = static_cast<u8 *>(os_malloc(plen + 4));
        if (nb == nullptr) {
            g_req_mem.fetch_sub(add);
            LOGW("ip=[%s] request of %u bytes dropped: no memory for it\n", ctx->ip, plen);
            return drain(ctx, plen - 4, SRV_RECV_NOMEM);
        }
        os_free(ctx->recv_buf);
        ctx->recv_buf = nb;
        ctx->recv_cap = plen + 4;
        ctx->req_mem += (u32)add;
    }
    const u32 body = plen - 4;
    if (body > 0) {
        n = net_read(&ctx->nc, ctx->recv_buf + 4, body);
        if (n < 0) {
            LOGV("net_read len=%d error: [%s]\n", (int)body, net_errmsg(&ctx->nc));
            return SRV_RECV_CONN;
        }
        if ((u32)n != body) {
            LOGD("net_read len=%d need=%d\n", n, (int)body);
            return SRV_RECV_SHORT;
        }
    }
    pl_put_be32(ctx->recv_buf, word);
    ctx->recv_len = plen;
    return SRV_RECV_OK;
}

int kpmo_send_request(sd_ctx_t *ctx, const void *root, u32 len)
{
    // Counted before any check: a reconnecting client compares this with the
    // requests it sent, whatever became of the reply.
    __atomic_fetch_add(&ctx->reply_count, 1, __ATOMIC_RELAXED); // read by other sessions (103)
    if (len < 4) {
        LOGD("reqest need len >= 4 [len=%d]\n", (int)len);
        return SRV_RECV_SHORT;
    }
    // A small reply goes out in one write: one system call (one TLS record)
    // instead of two is most of the cost of a short round trip.
    u8 small[SD_REPLY_ONE_WRITE_MAX];
    if (len - 4 <= sizeof(small) - KPMO_FRAME_HEAD_LEN) {
        kpmo_frame_head_put(small, KPMO_VER_REPLY, KPMO_CMD_REPLY, pl_get_be32(root));
        memcpy(small + KPMO_FRAME_HEAD_LEN, static_cast<const u8 *>(root) + 4, len - 4);
        const int n = (int)(KPMO_FRAME_HEAD_LEN + len - 4);
        if (net_write(&ctx->nc, small, (u32)n) != n) {
            LOGV("net_write head len=%d error\n", n);
            return SRV_RECV_CONN;
        }
        return SRV_RECV_OK;
    }
    u8 head[KPMO_FRAME_HEAD_LEN];
    kpmo_frame_head_put(head, KPMO_VER_REPLY, KPMO_CMD_REPLY, pl_get_be32(root));
    if (net_write(&ctx->nc, head, sizeof(head)) != (int)sizeof(head)) {
        LOGV("net_write head len=%d error\n", (int)sizeof(head));
        return SRV_RECV_CONN;
    }
    if (len > 4 &&
        net_write(&ctx->nc, static_cast<const u8 *>(root) + 4, len - 4) != (int)(len - 4)) {
        LOGV("net_write data len=%d error\n", (int)(len - 4));
        return SRV_RECV_CONN;
    }
    return SRV_RECV_OK;
}

int srv_send_error_reply(sd_ctx_t *ctx, int code, const char *msg)
{
    blob_buf_t *b = &ctx->reply;
    if (ctx->bin_buf == b)
        ctx->bin_buf = nullptr;
    if (sd_reply_put_status_text(b, code, msg) != 0) {
        LOGE("error reply of %d cannot be built\n", code);
        return SRV_RECV_NOMEM;
    }
    const u32 word = pl_get_be32(b->buf);
    return kpmo_send_request(ctx, b->buf, kpmo_frame_root_len(word));
}

int srv_wait_check(void *arg)
{
    const sd_ctx_t *ctx = static_cast<const sd_ctx_t *>(arg);
    if (__atomic_load_n(&ctx->nc.req_stop, __ATOMIC_ACQUIRE) != 0)
        return 1;
    if ((ctx->nc.type != NET_SOCK_TYPE && ctx->nc.type != NET_SOCK2_TYPE) || ctx->nc.sock == 0)
        return 0;
    // A peer that closed or reset its end has no use for the reply; bytes it
    // sent ahead are not a hang-up.
    struct pollfd p = {os_socket_fd(ctx->nc.sock), POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}
