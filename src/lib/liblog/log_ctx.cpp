// Logger contexts: the global one, separate ones, their settings and their stop.
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log_internal.h"

namespace
{

// Never freed once made: threads that passed the closed test may still reach it.
std::atomic<log_ctx_t *> g_ctx{nullptr};
std::atomic<bool> g_closed{false};
std::atomic<u32> g_dbg{0};
std::atomic<u8> g_init_state{0};
std::atomic<log_thread_name_set_fn> g_name_set{nullptr};

void read_dbg_env()
{
    const char *v = getenv("KP_LOG_DBG");
    if (v && strtol(v, nullptr, 0) != 0)
        g_dbg.store(1, std::memory_order_relaxed);
}

void ctx_close_outputs(log_ctx_t *c)
{
    log_rows_close(c);
    c->file_on = 0;
    c->syslog_on = 0;
}

} // namespace

bool log_closed(void)
{
    return g_closed.load(std::memory_order_seq_cst);
}

bool log_ctx_is_global(const log_ctx_t *ctx)
{
    return ctx && ctx == g_ctx.load(std::memory_order_acquire);
}

u8 log_init_state(void)
{
    return g_init_state.load(std::memory_order_acquire);
}

void log_init_state_set(u8 state)
{
    g_init_state.store(state, std::memory_order_release);
}

log_ctx_t *log_ctx_new(void)
{
    log_ctx_t *c = new (std::nothrow) log_ctx_t(); // zero-filled
    if (!c)
        return nullptr;
    i32 level = LOG_DBG;
    if (const char *env = getenv("KP_LOG_LEVEL")) {
        // Quiet: the program that starts with a name it does not know says
        // so once, where it judges its settings.
        const int l = log_level_find(env);
        if (l >= 0) {
            level = l;
            c->level_from_env = 1;
        }
    }
    c->flags = LOG_PF_DEFAULT;
    c->level.store(level, std::memory_order_relaxed);
    c->shell_on = 1;
    c->shell_level = level;
    c->self = c;
    return c;
}

log_ctx_t *log_ctx_get(log_ctx_t *ctx)
{
    if (ctx)
        return ctx;
    log_ctx_t *c = g_ctx.load(std::memory_order_acquire);
    if (c || log_closed())
        return log_closed() ? nullptr : c;

    read_dbg_env();
    log_ctx_t *made = log_ctx_new();
    if (!made)
        return nullptr;
    // Two threads may race to make it; the loser frees its own.
    if (!g_ctx.compare_exchange_strong(c, made, std::memory_order_acq_rel)) {
        log2_exit(made);
        return c;
    }
    u8 none = 0;
    g_init_state.compare_exchange_strong(none, 1, std::memory_order_acq_rel);
    return made;
}

int log_set_level(log_ctx_t *ctx, int level)
{
    log_ctx_t *c = log_ctx_get(ctx);
    if (!c)
        return -1;
    c->level.store(level, std::memory_order_relaxed);
    c->shell_level.store(level, std::memory_order_relaxed);
    return 0;
}

int log_set_level_str(log_ctx_t *ctx, const char *name)
{
    int level = log_level_from_name(name);
    if (level < 0)
        return -1;
    return log_set_level(ctx, level);
}

int log_get_level(log_ctx_t *ctx)
{
    log_ctx_t *c = log_ctx_get(ctx);
    return c ? c->level.load(std::memory_order_relaxed) : -1;
}

const char *log_get_level_str(log_ctx_t *ctx)
{
    return log_level_name(u32(log_get_level(ctx)));
}

const char *log_get_last_log(log_ctx_t *ctx)
{
    // The caller's own copy: each reading thread has one, valid until its next
    // call. Slots are only tried, never waited for: the crash handler reads
    // while the crashed thread may hold one.
    thread_local char text[LOG_LAST_SIZE];
    log_ctx_t *c = log_ctx_get(ctx);
    if (!c)
        return "";
    u32 at = LOG_LAST_SIZE - 1;
    text[at] = '\0';
    const u64 newest = c->last_next.load(std::memory_order_acquire);
    for (u64 seq = newest; seq > 0 && seq + LOG_LAST_SLOTS > newest; seq--) {
        log_last_slot_t &s = c->last[seq % LOG_LAST_SLOTS];
        if (!s.lock.try_lock())
            break;
        const bool ours = s.seq == seq && s.len <= at;
        if (ours) {
            at -= s.len;
            memcpy(text + at, s.text, s.len);
        }
        s.lock.unlock();
        if (!ours)
            break;
    }
    return text + at;
}

int log_set_hook(log_ctx_t *ctx, log_hook_fn hook)
{
    log_ctx_t *c = log_ctx_get(ctx);
    if (!c)
        return -1;
    c->hook.store(hook, std::memory_order_release);
    return 0;
}

log_hook_fn log_get_hook(log_ctx_t *ctx)
{
    log_ctx_t *c = log_ctx_get(ctx);
    return c ? c->hook.load(std::memory_order_acquire) : nullptr;
}

log_thread_name_set_fn log_set_thread_name_set_fn(log_thread_name_set_fn fn)
{
    return g_name_set.exchange(fn, std::memory_order_acq_rel);
}

int log_thread_name_set(const char *name)
{
    log_thread_name_set_fn fn = g_name_set.load(std::memory_order_acquire);
    return fn ? fn(name) : -1;
}

void log_dbg_set(u32 on)
{
    g_dbg.store(on, std::memory_order_relaxed);
}

u32 log_dbg_get(void)
{
    return g_dbg.load(std::memory_order_relaxed);
}

int log_dbg_printf(const char *fmt, ...)
{
    if (!log_dbg_get() || !fmt)
        return 0;
    int saved = errno;
    char buf[4096];
    va_list va;
    va_start(va, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, va);
    va_end(va);
    if (n > 0)
        (void)log_stderr_write(buf, u32(n) < sizeof(buf) ? u32(n) : u32(sizeof(buf) - 1));
    errno = saved;
    return n;
}

void log_hook_forward(u32 level, const char *tag, const char *file, int line, const char *func,
                      int err, const char *fmt, va_list va)
{
    // A global context hooked to itself would forward for ever.
    thread_local bool forwarding = false;
    if (forwarding)
        return;
    forwarding = true;
    if (level & LOG_F_ERRNO)
        errno = err;
    log_vwrite(nullptr, level, tag, file, line, func, fmt, va);
    forwarding = false;
}

int log2_exit(log_ctx_t *ctx)
{
    log_ctx_t *global = g_ctx.load(std::memory_order_acquire);
    if (ctx && ctx != global) {
        // A separate context: its owner guarantees that nobody logs to it any more.
        ctx_close_outputs(ctx);
        delete ctx;
        return 0;
    }
    if (g_closed.exchange(true, std::memory_order_seq_cst))
        return 0;
    if (global) {
        // Calls that passed the closed test before it was set finish first;
        // later ones see it. A call of this thread (an output that stops the
        // logger) counts itself out. The record stays: a late caller may hold it.
        u32 mine = log_calls_inside(global);
        while (global->depth.load(std::memory_order_seq_cst) > mine)
            sched_yield();
        ctx_close_outputs(global);
    }
    log_rows_exit();
    return 0;
}
