// The session pool. A session thread frees its own session when it ends,
// except during a server stop: then the stop joins the thread and frees it.
// The pool lock decides which of the two happens.
#include "libkpmo/sd_ctx.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "liblog/log.h"
#include "libpal/basic/pl_time.h"
#include "libpal/utils/pl_rand.h"

namespace
{

std::mutex g_lock;
std::vector<sd_ctx_t *> *g_pool; // NULL: not started, or stopped
bool g_stopping;

void ctx_item_exit(sd_ctx_t *ctx)
{
    LOGV("ctx=0x%zx\n", (size_t)ctx);
    free(ctx->recv_buf);
    blob_buf_free(&ctx->reply);
    net_close(&ctx->nc);
    if (ctx->thread != nullptr)
        os_thread_exit(ctx->thread);
    free(ctx);
}

// Removes ctx from the pool; the caller holds the lock.
void pool_remove(sd_ctx_t *ctx)
{
    auto it = std::find(g_pool->begin(), g_pool->end(), ctx);
    if (it != g_pool->end())
        g_pool->erase(it);
}

} // namespace

int ctx_init(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_pool != nullptr)
        return 0;
    g_pool = new (std::nothrow) std::vector<sd_ctx_t *>();
    if (g_pool == nullptr) {
        LOGE("ctx pool error\n");
        return -1;
    }
    g_stopping = false;
    return 0;
}

sd_ctx_t *ctx_malloc(void)
{
    sd_ctx_t *ctx = static_cast<sd_ctx_t *>(calloc(1, sizeof(sd_ctx_t)));
    if (ctx == nullptr)
        return nullptr;
    ctx->last_active = os_clock_ms();
    ctx->hash_timeout = 14000;
    ctx->free_on_end = 1;
    // Before login the buffer holds at most the small frame limit; it grows
    // after login when a larger frame comes.
    ctx->recv_cap = SD_PRELOGIN_FRAME_MAX + 4;
    ctx->recv_buf = static_cast<u8 *>(malloc(ctx->recv_cap));
    if (ctx->recv_buf == nullptr || blob_buf_init(&ctx->reply, 0) != 0 ||
        pl_rand_strong(&ctx->id, sizeof(ctx->id)) != 0) {
        ctx_item_exit(ctx);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_lock);
    if (g_pool == nullptr || g_stopping) {
        ctx_item_exit(ctx);
        return nullptr;
    }
    try {
        g_pool->push_back(ctx);
    } catch (const std::bad_alloc &) {
        ctx_item_exit(ctx);
        return nullptr;
    }
    return ctx;
}

u32 ctx_count(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_pool != nullptr ? (u32)g_pool->size() : 0u;
}

int ctx_exists(u64 id)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_pool == nullptr)
        return 0;
    for (sd_ctx_t *c : *g_pool)
        if (c->id == id)
            return 1;
    return 0;
}

void ctx_touch(sd_ctx_t *ctx)
{
    ctx->last_active = os_clock_ms();
}

int ctx_free_fix(sd_ctx_t *ctx)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        const u32 stop = __atomic_load_n(&ctx->nc.req_stop, __ATOMIC_ACQUIRE);
        // The stop owns the session (and joins this thread) from here on.
        if (stop == SD_STOP_SHUTDOWN || g_stopping)
            return -1;
        // Without session recovery nobody can re-attach to a detached
        // session, so every ended session is freed whatever free_on_end says.
        if (g_pool != nullptr)
            pool_remove(ctx);
    }
    ctx_item_exit(ctx);
    return 0;
}

int ctx_start_thread(sd_ctx_t *ctx, const char *name, os_thread_func_t fn)
{
    // Under the lock: the thread may end and free its session before
    // os_thread_init returns, and must find its record stored.
    std::lock_guard<std::mutex> g(g_lock);
    if (g_stopping)
        return -1;
    ctx->thread = os_thread_init(name, fn, ctx, 0);
    return ctx->thread != nullptr ? 0 : -1;
}

int ctx_wait_free_all(void)
{
    LOGV("==>\n");
    std::vector<sd_ctx_t *> *pool;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_pool == nullptr)
            return 0;
        g_stopping = true;
        for (sd_ctx_t *c : *g_pool)
            __atomic_store_n(&c->nc.req_stop, SD_STOP_SHUTDOWN, __ATOMIC_RELEASE);
        pool = g_pool;
    }
    // Joined outside the lock: an ending thread takes the lock to learn that
    // the stop frees its session.
    for (sd_ctx_t *c : *pool) {
        if (c->thread != nullptr) {
            int r = os_thread_wait(c->thread, -1, nullptr);
            if (r != 0)
                LOGD("os_thread_wait ret=%d\n", r);
            os_thread_exit(c->thread);
            c->thread = nullptr;
        }
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_pool = nullptr;
    }
    for (sd_ctx_t *c : *pool)
        ctx_item_exit(c);
    delete pool;
    LOGV("<==\n");
    return 0;
}
