// Per-connection worker context: a pool of connection objects, each a net_t
// served by its own thread.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "liblog/log.h"
#include "libnet/sock_srv.h"
#include "libpal/basic/pl_burst.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_time.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_safe.h"

namespace
{

// Connections that memory or threads ran short for come in bursts: the
// first is told at once, the others are counted into the next line.
pl_burst_t g_short;
pl_burst_t g_full; // connections refused at the bound
constexpr u32 k_short_gap_ms = 1000;
constexpr u32 k_short_every_ms = 10000;

u32 obj_thread(void *arg)
{
    auto *obj = static_cast<sock_tcp_obj_t *>(arg);
    sock_tcp_ctx_t *const ctx = obj->ctx;
    // The connection's last edge: its handler hands the object back as its
    // last step, so one that runs out of memory leaves it here unreturned,
    // and only this connection ends.
    if (pl_nothrow(false, [obj] {
            obj->ctx->thread_proc(obj);
            return true;
        }))
        return 0;
    const char *why = strerrordesc_np(errno);
    char text[400];
    snprintf(text, sizeof(text),
             "name=[%s] a connection's handler ran short (%s): the connection is closed", ctx->name,
             why != nullptr ? why : "unknown error");
    sock_conn_short(text);
    sock_tcp_ctx_close(ctx, obj);
    return 0;
}

u32 live_count(sock_tcp_ctx_t *ctx)
{
    return static_cast<u32>(lbuf_count(ctx->pool));
}

} // namespace

void sock_conn_short(const char *text)
{
    u32 more = 0;
    const int say = pl_burst_note(&g_short, os_clock_ms(), k_short_gap_ms, k_short_every_ms, &more);
    if (say == PL_BURST_QUIET)
        return;
    if (say == PL_BURST_FIRST && more != 0)
        LOGE("%u more connections ran short since the last line\n", more);
    if (say == PL_BURST_COUNT && more != 0)
        LOGE("%s, and %u more since the last line\n", text, more);
    else
        LOGE("%s\n", text);
}

sock_tcp_ctx_t *sock_tcp_ctx_init(const sock_tcp_ctx_opts_t *opts)
{
    if (!opts || !opts->thread_proc)
        return nullptr;
    auto *ctx = new (std::nothrow) sock_tcp_ctx_t{};
    if (!ctx) {
        LOG_X(LOG_CRIT | LOG_F_NOEXIT, "os_list_init error\n");
        return nullptr;
    }
    str_safecopy_imp(ctx->name, sizeof(ctx->name), opts->name ? opts->name : "", -1, 0);
    ctx->obj_size = opts->obj_size < sizeof(sock_tcp_obj_t)
                        ? static_cast<u32>(sizeof(sock_tcp_obj_t))
                        : opts->obj_size;
    ctx->close_proc = opts->close_proc;
    ctx->thread_proc = opts->thread_proc;
    ctx->max_conns = opts->max_conns ? opts->max_conns : SOCK_SRV_MAX_CONNS_DEF;
    lbuf_conf_t conf{};
    conf.name = "sock_ctx";
    ctx->pool = lbuf_init(&conf);
    if (!ctx->pool) {
        LOG_X(LOG_CRIT | LOG_F_NOEXIT, "os_fixed_pool_init error\n");
        delete ctx;
        return nullptr;
    }
    return ctx;
}

sock_tcp_obj_t *sock_tcp_ctx_alloc(sock_tcp_ctx_t *ctx, os_socket_t sock)
{
    if (!ctx)
        return nullptr;
    lbuf_lock(ctx->pool);
    sock_tcp_obj_t *obj = nullptr;
    bool full = false;
    if (ctx->stopping) {
        // no new connection while the context ends
    } else if (live_count(ctx) >= ctx->max_conns) {
        full = true;
    } else {
        obj = static_cast<sock_tcp_obj_t *>(lbuf_malloc0(ctx->pool, ctx->obj_size, 1));
        if (obj) {
            obj->net.type = NET_SOCK_TYPE;
            obj->net.sock = sock;
            obj->ctx = ctx;
        }
    }
    lbuf_unlock(ctx->pool);
    if (full) {
        // Told outside the lock, once a burst: a flood of connections at the
        // bound is not a flood of lines.
        u32 more = 0;
        const int say =
            pl_burst_note(&g_full, os_clock_ms(), k_short_gap_ms, k_short_every_ms, &more);
        if (say == PL_BURST_COUNT && more != 0)
            LOGW("name=[%s] max_conns=%u reached, and %u more times since the last line\n",
                 ctx->name, ctx->max_conns, more);
        else if (say != PL_BURST_QUIET)
            LOGW("name=[%s] max_conns=%u reached\n", ctx->name, ctx->max_conns);
    }
    return obj;
}

int sock_tcp_ctx_start(sock_tcp_obj_t *obj, sock_tcp_ctx_t *ctx)
{
    if (!obj || !ctx)
        return -1;
    // Under the lock, so that a thread that ends at once finds its record
    // stored when it hands the object back; after the unlock the object may
    // be gone already, so only the local copy is looked at.
    lbuf_lock(ctx->pool);
    os_thread_t *const thread = os_thread_init(ctx->name, obj_thread, obj, 0);
    obj->thread = thread;
    lbuf_unlock(ctx->pool);
    // A refused thread is logged by os_thread_init, once a burst.
    return thread != nullptr ? 0 : -1;
}

sock_tcp_obj_t *sock_tcp_ctx_open(sock_tcp_ctx_t *ctx, os_socket_t sock)
{
    sock_tcp_obj_t *obj = sock_tcp_ctx_alloc(ctx, sock);
    if (!obj)
        return nullptr;
    if (sock_tcp_ctx_start(obj, ctx) != 0) {
        // The socket stays the caller's.
        lbuf_free(ctx->pool, obj);
        return nullptr;
    }
    return obj;
}

int sock_tcp_ctx_close(sock_tcp_ctx_t *ctx, sock_tcp_obj_t *obj)
{
    if (!ctx || !obj)
        return -1;
    lbuf_lock(ctx->pool);
    if (ctx->stopping || __atomic_load_n(&obj->net.req_stop, __ATOMIC_ACQUIRE) == 2) {
        // sock_tcp_ctx_exit joins this thread and frees the object.
        lbuf_unlock(ctx->pool);
        return 0;
    }
    if (ctx->close_proc)
        ctx->close_proc(obj);
    if (obj->net.sock)
        net_close(&obj->net);
    if (obj->thread)
        os_thread_exit(obj->thread);
    lbuf_free(ctx->pool, obj);
    lbuf_unlock(ctx->pool);
    return 0;
}

u32 sock_tcp_ctx_count(sock_tcp_ctx_t *ctx)
{
    return ctx ? live_count(ctx) : 0;
}

void sock_tcp_ctx_exit(sock_tcp_ctx_t *ctx)
{
    if (!ctx)
        return;
    std::vector<sock_tcp_obj_t *> objs;
    lbuf_lock(ctx->pool);
    try {
        objs.reserve(lbuf_count(ctx->pool));
    } catch (const std::bad_alloc &) {
        // Freeing objects whose threads may still run is worse than a leak.
        lbuf_unlock(ctx->pool);
        LOGE("out of memory: worker context %s left running\n", ctx->name);
        return;
    }
    ctx->stopping = 1;
    lbuf_iter_t it;
    lbuf_iter_init(ctx->pool, &it);
    while (void *p = lbuf_iter_next(&it)) {
        auto *obj = static_cast<sock_tcp_obj_t *>(p);
        __atomic_store_n(&obj->net.req_stop, 2u, __ATOMIC_RELEASE);
        // A thread blocked in a read wakes at once on the shut-down socket.
        if (obj->net.sock)
            os_socket_kill(obj->net.sock, 2);
        objs.push_back(obj);
    }
    lbuf_unlock(ctx->pool);
    // Joined outside the lock: a worker ending now takes it to hand back.
    for (sock_tcp_obj_t *obj : objs) {
        if (obj->thread) {
            const int rc = os_thread_wait_kill_exit(obj->thread, 1000, nullptr);
            LOGD("os_thread_wait_kill_exit ret=%d\n", rc);
        }
        if (obj->net.sock)
            net_close(&obj->net);
    }
    lbuf_exit(ctx->pool);
    delete ctx;
}
