// The process-wide poller and its "listen" thread: dispatch to listeners and
// socket entries, reaping of silent entries, the periodic hook.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_set>

#include "liblog/log.h"
#include "libnet/net_internal.h"
#include "libnet/sock_srv.h"
#include "libnet/sock_srv_internal.h"
#include "libpal/basic/pl_time.h"
#include "libpal/memory/lbuf.h"
#include "libpal/network/os_poller.h"
#include "libpal/os/os_thread.h"

#define LOG_NOEXIT_CRIT (LOG_CRIT | LOG_F_NOEXIT)

namespace
{

std::atomic<sock_event_ctx_t *> g_ctx{nullptr};
std::atomic<os_poller_t *> g_poller{nullptr};
std::mutex g_env_mu; // creation and end of the context

// Live dispatch targets. A listener or entry leaves this set before it is
// freed, and the leaver waits while "listen" is inside a callback of it.
struct reg_t {
    std::mutex mu;
    std::condition_variable cv;
    std::unordered_set<void *> live;
    void *current = nullptr;
};

// Never destroyed: "listen" may outlive the exit handlers (a callback of its
// own that ends the process cannot stop it).
reg_t &reg()
{
    alignas(reg_t) static unsigned char mem[sizeof(reg_t)];
    static reg_t *r = new (mem) reg_t;
    return *r;
}

std::atomic<pthread_t> g_listen_tid{};
std::atomic<bool> g_listen_tid_set{false};

bool on_listen_thread()
{
    return g_listen_tid_set.load(std::memory_order_acquire) &&
           pthread_equal(g_listen_tid.load(std::memory_order_relaxed), pthread_self());
}

// Marks rec as the target under way; false when it has left the set.
bool reg_enter(void *rec)
{
    reg_t &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    if (r.live.count(rec) == 0)
        return false;
    r.current = rec;
    return true;
}

void reg_leave()
{
    reg_t &r = reg();
    {
        std::lock_guard<std::mutex> g(r.mu);
        r.current = nullptr;
    }
    r.cv.notify_all();
}

void event_dispatch(sock_event_t *ev, os_socket_t sock, u32 events)
{
    if (ev->sock != sock || __atomic_load_n(&ev->req_del, __ATOMIC_ACQUIRE))
        return;
    // A select pass may report a descriptor that was closed and reused by
    // this entry after the pass began: such news would make a silent peer
    // look active and end its first-input time-out. Only what the socket
    // shows now counts.
    const int want = static_cast<int>(events & (OS_POLLER_READ | OS_POLLER_WRITE));
    if (!(events & OS_POLLER_ERROR) && want && os_socket_wait(sock, want, 0) == 0)
        return;
    ev->wait_first = 0;
    ev->last_ms = os_clock_ms();
    if (ev->callback(sock, events, ev->arg) < 0)
        __atomic_store_n(&ev->req_del, u8{1}, __ATOMIC_RELEASE);
}

int events_callback(os_poller_t *, const os_poller_object_t *object, u32 events, void *user)
{
    if (!user || !reg_enter(user))
        return 0;
    const os_socket_t sock = object->handle;
    const u32 kind = *static_cast<const u32 *>(user);
    if (kind == SOCKET_TYPE_EVENT) {
        event_dispatch(static_cast<sock_event_t *>(user), sock, events);
    } else if (kind == SOCKET_TYPE_UDP_SERVER) {
        auto *srv = static_cast<sock_srv_t *>(user);
        if (srv->callback)
            srv->callback(sock, nullptr, srv->arg);
    } else if (kind == SOCKET_TYPE_TCP_SERVER) {
        sock_srv_accept(static_cast<sock_srv_t *>(user), sock);
    } else {
        LOG_X(LOG_NOEXIT_CRIT, "invalid ctx=%p\n", user);
    }
    reg_leave();
    return 0;
}

void event_check(sock_event_ctx_t *ctx)
{
    const u64 now = os_clock_ms();
    const u32 first = __atomic_load_n(&ctx->first_recv_timeout, __ATOMIC_RELAXED);
    const u32 idle = __atomic_load_n(&ctx->idle_timeout, __ATOMIC_RELAXED);
    lbuf_lock(ctx->events);
    lbuf_iter_t it;
    lbuf_iter_init(ctx->events, &it);
    while (void *p = lbuf_iter_next(&it)) {
        auto *ev = static_cast<sock_event_t *>(p);
        const u64 quiet = now - ev->last_ms;
        if (__atomic_load_n(&ev->req_del, __ATOMIC_ACQUIRE)) {
            LOGV("ectx=%p req_del", p);
        } else if (ev->wait_first) {
            if (first == 0 || quiet < first)
                continue;
            LOGV("ectx=%p first_recv_timeout=%u kill", p, first);
        } else {
            if (idle == 0 || quiet < idle)
                continue;
            LOGV("ectx=%p, idle_timeout=%u kill", p, idle);
        }
        sock_del_event(ctx, ev);
    }
    lbuf_unlock(ctx->events);
}

u32 events_thread(void *arg)
{
    auto *ctx = static_cast<sock_event_ctx_t *>(arg);
    g_listen_tid.store(pthread_self(), std::memory_order_relaxed);
    g_listen_tid_set.store(true, std::memory_order_release);
    for (;;) {
        const int rc =
            os_poller_wait(ctx->poller, events_callback,
                           static_cast<int>(__atomic_load_n(&ctx->wait_ms, __ATOMIC_RELAXED)));
        if (__atomic_load_n(&ctx->stop, __ATOMIC_ACQUIRE))
            break;
        if (rc < 0)
            LOG_X(LOG_DBG | LOG_F_ERRNO, "os_poller_wait error: ");
        event_check(ctx);
        sock_hook_proc_t hook = __atomic_load_n(&ctx->hook, __ATOMIC_ACQUIRE);
        if (hook)
            hook(__atomic_load_n(&ctx->hook_arg, __ATOMIC_ACQUIRE));
    }
    g_listen_tid_set.store(false, std::memory_order_release);
    return 0;
}

} // namespace

int sock_reg_add(void *rec)
{
    try {
        reg_t &r = reg();
        std::lock_guard<std::mutex> g(r.mu);
        r.live.insert(rec);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return 1;
}

void sock_reg_del(void *rec)
{
    reg_t &r = reg();
    std::unique_lock<std::mutex> g(r.mu);
    r.live.erase(rec);
    if (on_listen_thread())
        return;
    r.cv.wait(g, [&r, rec] { return r.current != rec; });
}

int sock_reg_live(void *rec)
{
    reg_t &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    return r.live.count(rec) ? 1 : 0;
}

os_poller_t *sock_poller(void)
{
    return g_poller.load(std::memory_order_acquire);
}

sock_event_ctx_t *sock_event_ctx(void)
{
    return g_ctx.load(std::memory_order_acquire);
}

sock_event_ctx_t *poller_event_open(void)
{
    auto *ctx = new (std::nothrow) sock_event_ctx_t{};
    if (!ctx)
        return nullptr;
    ctx->wait_ms = 1000;
    ctx->poller = os_poller_init(ctx);
    if (!ctx->poller) {
        LOG_X(LOG_NOEXIT_CRIT, "os_poller_init failed\n");
    } else {
        os_poller_attach(ctx->poller);
    }
    lbuf_conf_t conf{};
    conf.name = "events";
    ctx->events = lbuf_init(&conf);
    if (!ctx->events)
        LOG_X(LOG_NOEXIT_CRIT, "lbuf_init failed");
    if (ctx->poller && ctx->events) {
        ctx->thread = os_thread_init("listen", events_thread, ctx, 0);
        if (!ctx->thread)
            LOG_X(LOG_NOEXIT_CRIT, "os_thread_init failed");
    }
    return ctx;
}

void poller_event_stop(sock_event_ctx_t *ctx)
{
    if (!ctx || !ctx->thread)
        return;
    __atomic_store_n(&ctx->stop, 1u, __ATOMIC_RELEASE);
    os_poller_kill(ctx->poller);
    // The loop reads the flag after every wait; the kill ends the wait, so
    // this join is bounded by one callback.
    const int rc = os_thread_wait_kill_exit(ctx->thread, 1000, nullptr);
    if (rc != 0)
        LOGE("os_thread_wait_kill_exit ret=%d", rc);
    ctx->thread = nullptr;
}

void poller_event_close(sock_event_ctx_t *ctx)
{
    if (!ctx)
        return;
    if (ctx->events) {
        lbuf_lock(ctx->events);
        lbuf_iter_t it;
        lbuf_iter_init(ctx->events, &it);
        while (void *p = lbuf_iter_next(&it))
            sock_reg_del(p);
        lbuf_unlock(ctx->events);
    }
    if (ctx->poller)
        os_poller_exit(ctx->poller);
    lbuf_exit(ctx->events);
    delete ctx;
}

namespace
{

std::atomic<pid_t> g_env_pid{0}; // the process that started "listen"

// A program that ends without sock_env_exit still stops the "listen" thread
// before the exit handlers destroy what its callbacks use. A forked child
// has no such thread, and the thread cannot join itself.
void env_exit_at_exit()
{
    if (g_env_pid.load(std::memory_order_acquire) == getpid() && !on_listen_thread())
        sock_env_exit();
}

} // namespace

int sock_env_init(void)
{
    std::lock_guard<std::mutex> g(g_env_mu);
    if (g_ctx.load(std::memory_order_acquire))
        return 0;
    static const int at_exit = std::atexit(env_exit_at_exit);
    (void)at_exit;
    sock_event_ctx_t *ctx = poller_event_open();
    if (!ctx) {
        LOG_X(LOG_NOEXIT_CRIT, "poller_event_open failed\n");
        return 0;
    }
    g_env_pid.store(getpid(), std::memory_order_release);
    g_poller.store(ctx->poller, std::memory_order_release);
    g_ctx.store(ctx, std::memory_order_release);
    return 0;
}

int sock_env_exit(void)
{
    std::lock_guard<std::mutex> g(g_env_mu);
    sock_event_ctx_t *ctx = g_ctx.load(std::memory_order_acquire);
    if (!ctx)
        return 0;
    poller_event_stop(ctx);
    g_ctx.store(nullptr, std::memory_order_release);
    g_poller.store(nullptr, std::memory_order_release);
    poller_event_close(ctx);
    return 0;
}

sock_event_t *sock_add_event(os_socket_t sock, u32 events, sock_event_proc_t callback, void *arg)
{
    sock_env_init();
    sock_event_ctx_t *ctx = sock_event_ctx();
    if (!ctx || !ctx->events || !ctx->poller || !callback) {
        os_socket_exit(sock);
        return nullptr;
    }
    if (os_poller_support(ctx->poller, 0x10u))
        events |= 0x10u;
    // All under the pool's lock: the reaping pass walks the pool and must
    // not see a half-made entry, nor free it before it is registered.
    lbuf_lock(ctx->events);
    auto *ev = static_cast<sock_event_t *>(lbuf_malloc0(ctx->events, sizeof(sock_event_t), 1));
    if (ev) {
        ev->type = SOCKET_TYPE_EVENT;
        ev->callback = callback;
        ev->arg = arg;
        ev->sock = sock;
        ev->last_ms = os_clock_ms();
        ev->wait_first = 1;
        const os_poller_object_t obj{OS_POLLER_OBJECT_SOCK, sock};
        if (!sock_reg_add(ev) || os_poller_insert(ctx->poller, &obj, events, ev) != 1) {
            sock_reg_del(ev);
            lbuf_free(ctx->events, ev);
            ev = nullptr;
        }
    }
    lbuf_unlock(ctx->events);
    if (!ev) {
        os_socket_exit(sock);
        return nullptr;
    }
    os_poller_spak(ctx->poller);
    return ev;
}

int sock_del_event_proc(sock_event_t *ev)
{
    sock_event_ctx_t *ctx = sock_event_ctx();
    if (!ctx || !ev)
        return 0;
    // A reaped entry is gone already: touch it only while the pool has it.
    lbuf_lock(ctx->events);
    if (lbuf_has(ctx->events, ev))
        __atomic_store_n(&ev->req_del, u8{1}, __ATOMIC_RELEASE);
    lbuf_unlock(ctx->events);
    os_poller_spak(ctx->poller);
    return 0;
}

void sock_del_event(sock_event_ctx_t *ctx, sock_event_t *ev)
{
    const os_poller_object_t obj{OS_POLLER_OBJECT_SOCK, ev->sock};
    os_poller_remove(ctx->poller, &obj);
    sock_reg_del(ev);
    lbuf_free(ctx->events, ev);
}

int sock_events_set_conf(const sock_events_conf_t *conf)
{
    sock_event_ctx_t *ctx = sock_event_ctx();
    if (!ctx || !conf)
        return 0;
    __atomic_store_n(&ctx->first_recv_timeout, conf->first_recv_timeout, __ATOMIC_RELAXED);
    __atomic_store_n(&ctx->idle_timeout, conf->idle_timeout, __ATOMIC_RELAXED);
    __atomic_store_n(&ctx->hook_arg, conf->hook_arg, __ATOMIC_RELEASE);
    __atomic_store_n(&ctx->hook, conf->hook, __ATOMIC_RELEASE);
    os_poller_spak(ctx->poller);
    return 0;
}

int libnet_init(void)
{
    const net_tls_ops_t *ops = net_tls_ops();
    return ops == nullptr || ops->init == nullptr || ops->init() == 0 ? 0 : -1;
}

int libnet_exit(void)
{
    const net_tls_ops_t *ops = net_tls_ops();
    if (ops != nullptr && ops->exit != nullptr)
        ops->exit();
    sock_env_exit();
    return 0;
}
