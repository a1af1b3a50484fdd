// The session pool. A session thread frees its own session when it ends, or
// leaves it detached for a re-attach; the check timer frees detached ones
// that nobody claimed in time; a server stop joins the threads and frees the
// rest. One lock (g_lock) decides between them: every walk, claim, removal
// and thread hand-over happens under it.
#include "libkpmo/server/sd_ctx.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_keyed.h"
#include "libkpmo/server/sd_secrets.h"
#include "libkpmo/server/sd_server.h"
#include "libkpmo/server/sd_vfile.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/memory/lbuf.h"
#include "libpal/tframe/cmder.h"
#include "libpal/utils/pl_rand.h"
#include "libpwd/ipchk.h"
#include "libssl/ssl.h"

namespace
{

std::mutex g_lock;
std::condition_variable g_released;
std::condition_variable g_thread_go; // a session's thread record is stored
u32 g_releasing;                     // sessions made unfindable whose release has not finished
lbuf_t *g_pool;                      // NULL: not started, or stopped
cmder_t *g_timer;
bool g_stopping;
u32 g_check_interval = SD_CHECK_INTERVAL_DEF;
u32 g_keep_ms = SD_CTX_KEEP_DEF;

// Threads that let their session go and are on their way out. A stop joins
// them: a thread still running its last steps (a TLS library's per-thread
// clean-up) while the process ends would race the library's own end. A list,
// so that a record joins and leaves it without allocating under the lock.
std::mutex g_parting_mu; // a leaf: taken with or without g_lock
std::list<os_thread_t *> g_parting;

// REQUIRES: the caller holds no lock of this module.
void part_thread(os_thread_t *t)
{
    std::list<os_thread_t *> one;
    try {
        one.push_back(t);
    } catch (const std::bad_alloc &) {
        (void)os_thread_exit(t); // out of memory: left to end alone
        return;
    }
    std::lock_guard<std::mutex> g(g_parting_mu);
    g_parting.splice(g_parting.end(), one);
}

// Joins the threads that have ended, without waiting for the others; the
// joins run outside the lock. Not at the same time as join_parting: the stop
// closes the listeners and joins the sessions, which call this, first.
void join_parted()
{
    std::list<os_thread_t *> all, running;
    {
        std::lock_guard<std::mutex> g(g_parting_mu);
        all.swap(g_parting);
    }
    for (auto it = all.begin(); it != all.end();) {
        const auto next = std::next(it);
        if (os_thread_wait(*it, 0, nullptr) == -2)
            running.splice(running.end(), all, it);
        else
            (void)os_thread_exit(*it);
        it = next;
    }
    std::lock_guard<std::mutex> g(g_parting_mu);
    g_parting.splice(g_parting.end(), running);
}

// At a stop, after which no thread parts: waits for every one.
void join_parting()
{
    std::list<os_thread_t *> all;
    {
        std::lock_guard<std::mutex> g(g_parting_mu);
        all.swap(g_parting);
    }
    for (os_thread_t *t : all) {
        (void)os_thread_wait(t, -1, nullptr);
        (void)os_thread_exit(t);
    }
}

static_assert(SD_HOST_TEXT_MAX >= IPCHECK_HOST_SIZE, "a host's text fits the session");

// Connections not yet logged in, per host; its lock guards the total too.
// Never destroyed: a session may end while the process ends.
sd_keyed_t<u32> &g_pre_host = *new sd_keyed_t<u32>;
u32 g_pre_total;

// Sessions that are being freed stay in the list until their destructor has
// run outside the lock; nobody may find or free them again meanwhile.
bool findable(const sd_ctx_t *c)
{
    return c->id != 0;
}

template <typename F> void pool_walk(F &&fn)
{
    lbuf_lock(g_pool);
    lbuf_iter_t it;
    lbuf_iter_init(g_pool, &it);
    for (void *p = lbuf_iter_next(&it); p != nullptr; p = lbuf_iter_next(&it))
        if (!fn(static_cast<sd_ctx_t *>(p)))
            break;
    lbuf_unlock(g_pool);
}

// Under the lock: nobody finds, claims or frees ctx from here on.
void mark_dead(sd_ctx_t *ctx)
{
    ctx->id = 0;
    g_releasing++;
}

// Runs the destructor and gives the item back (after mark_dead), without the
// lock.
void ctx_release(lbuf_t *pool, sd_ctx_t *ctx)
{
    ctx_item_exit_func(ctx);
    lbuf_free(pool, ctx);
    std::lock_guard<std::mutex> g(g_lock);
    if (--g_releasing == 0)
        g_released.notify_all();
}

bool same_user(const sd_ctx_t *a, const sd_ctx_t *b)
{
    return a->logged_in && b->logged_in && a->user_name[0] != '\0' &&
           strncmp(a->user_name, b->user_name, sizeof(a->user_name)) == 0;
}

// The session of id for req, or NULL; under the lock.
sd_ctx_t *find_for(const sd_ctx_t *req, u64 id)
{
    sd_ctx_t *found = nullptr;
    if (id == 0 || g_pool == nullptr)
        return nullptr;
    pool_walk([&](sd_ctx_t *c) {
        if (findable(c) && c->id == id) {
            found = c;
            return false;
        }
        return true;
    });
    if (found == nullptr || !same_user(req, found))
        return nullptr;
    return found;
}

void timer_proc(cmder_state_t *)
{
    os_timer_task_func();
}

} // namespace

namespace
{
std::mutex g_slot_mu;
const sd_slot_t *g_slots[SD_SLOTS_MAX];

void free_slots(sd_ctx_t *ctx)
{
    for (u32 i = 0; i < SD_SLOTS_MAX; i++) {
        if (ctx->slots[i] != nullptr && g_slots[i] != nullptr && g_slots[i]->free_fn != nullptr)
            g_slots[i]->free_fn(ctx, ctx->slots[i]);
        ctx->slots[i] = nullptr;
    }
}
} // namespace

void sd_state_set(sd_ctx_t *ctx, sd_state_t st)
{
    LOGV("ctx=0x%zx %s -> %s\n", (size_t)ctx, sd_state_name(ctx->state), sd_state_name(st));
    ctx->state = st;
    if (st >= SD_STATE_LOGGED_IN)
        ctx_preauth_release(ctx);
    if (st == SD_STATE_LOGGED_IN)
        ctx->logged_in = 1;
    else if (st < SD_STATE_LOGGED_IN)
        ctx->logged_in = 0;
}

int ctx_preauth_take(sd_ctx_t *ctx, const sd_srv_conf_t *c, const char **why)
{
    // The key the login pace counts: one who holds a /64 holds all of its
    // addresses. A peer without an address counts by its text.
    ipcheck_host_of(&ctx->peer, ctx->pre_host);
    if (ctx->pre_host[0] == '\0')
        snprintf(ctx->pre_host, sizeof(ctx->pre_host), "%.*s", int(sizeof(ctx->pre_host) - 1),
                 ctx->ip);
    u32 r = 0;
    (void)pl_rand_strong(&r, sizeof(r)); // drawn before the lock: it may block
    *why = nullptr;
    const bool made = sd_keyed_update(
        g_pre_host, ctx->pre_host, true,
        [&](u32 &per) {
            const u32 n = g_pre_total;
            if (c->startups_full != 0 && n >= c->startups_begin) {
                bool drop = n >= c->startups_full;
                if (!drop) {
                    // From rate % at start to 100 % at full, as the pressure grows.
                    const u32 span = c->startups_full - c->startups_begin;
                    const u32 p = c->startups_rate +
                                  (100 - c->startups_rate) * (n - c->startups_begin) / span;
                    drop = r % 100 < p;
                }
                if (drop) {
                    *why = SD_WHY_STARTUPS;
                    return;
                }
            }
            if (c->startups_per_addr != 0 && per >= c->startups_per_addr) {
                *why = SD_WHY_STARTUPS_PER_ADDR;
                return;
            }
            per++;
            g_pre_total++;
            ctx->preauth = 1;
        },
        [](u32 per) { return per == 0; });
    if (!made)
        *why = "out of memory";
    return *why != nullptr ? -1 : 0;
}

void ctx_preauth_release(sd_ctx_t *ctx)
{
    sd_keyed_update(
        g_pre_host, ctx->pre_host, false,
        [&](u32 &per) {
            if (ctx->preauth == 0)
                return;
            ctx->preauth = 0;
            per -= per != 0 ? 1 : 0;
            g_pre_total -= g_pre_total != 0 ? 1 : 0;
        },
        [](u32 per) { return per == 0; });
}

u32 ctx_preauth_count(void)
{
    std::lock_guard<std::mutex> g(g_pre_host.mu);
    return g_pre_total;
}

const char *sd_state_name(sd_state_t st)
{
    static const char *const names[] = {"new",       "handshake", "pre-login",
                                        "logged-in", "detached",  "ending"};
    return (u32)st < sizeof(names) / sizeof(names[0]) ? names[st] : "?";
}

int sd_slot_register(const sd_slot_t *slot)
{
    std::lock_guard<std::mutex> g(g_slot_mu);
    for (u32 i = 0; i < SD_SLOTS_MAX; i++)
        if (g_slots[i] == slot)
            return (int)i;
    for (u32 i = 0; i < SD_SLOTS_MAX; i++) {
        if (g_slots[i] == nullptr) {
            g_slots[i] = slot;
            return (int)i;
        }
    }
    return -1;
}

void *sd_slot_get(const sd_ctx_t *ctx, int idx)
{
    return idx >= 0 && (u32)idx < SD_SLOTS_MAX ? ctx->slots[idx] : nullptr;
}

void sd_slot_set(sd_ctx_t *ctx, int idx, void *data)
{
    if (idx < 0 || (u32)idx >= SD_SLOTS_MAX)
        return;
    if (ctx->slots[idx] != nullptr && ctx->slots[idx] != data && g_slots[idx] != nullptr &&
        g_slots[idx]->free_fn != nullptr)
        g_slots[idx]->free_fn(ctx, ctx->slots[idx]);
    ctx->slots[idx] = data;
}

const char *sd_ctx_cwd(const sd_ctx_t *ctx)
{
    return ctx != nullptr && ctx->cwd[0] == '/' ? ctx->cwd : "/";
}

int sd_ctx_set_cwd(sd_ctx_t *ctx, const char *canon)
{
    const size_t n = canon != nullptr ? strlen(canon) : 0;
    if (ctx == nullptr || n == 0 || canon[0] != '/' || n >= sizeof(ctx->cwd))
        return -1;
    memcpy(ctx->cwd, canon, n + 1);
    return 0;
}

u32 sd_ctx_umask(const sd_ctx_t *ctx)
{
    return ctx != nullptr ? ctx->umask : SD_UMASK_DEF;
}

u32 sd_ctx_set_umask(sd_ctx_t *ctx, u32 mask)
{
    const u32 old = ctx->umask;
    ctx->umask = mask & 0777u;
    return old;
}

int ctx_item_init_func(sd_ctx_t *ctx)
{
    ctx_touch(ctx);
    ctx->hash_timeout = 14000;
    ctx->free_on_end = 1;
    ctx->cwd[0] = '\0';
    ctx->umask = SD_UMASK_DEF;
    // Before login the buffer holds at most the small frame limit; it grows
    // after login when a larger frame comes.
    ctx->recv_cap = SD_PRELOGIN_FRAME_MAX + 4;
    ctx->recv_buf = static_cast<u8 *>(os_malloc(ctx->recv_cap));
    if (ctx->recv_buf == nullptr || blob_buf_init(&ctx->reply, 0) != 0 ||
        blob_buf_init(&ctx->fields, 0) != 0 || mem_parr_init(&ctx->files) != 0 ||
        mem_parr_init(&ctx->dirs) != 0)
        return -1;
    return 0;
}

void ctx_item_exit_func(sd_ctx_t *ctx)
{
    LOGV("ctx=0x%zx\n", (size_t)ctx);
    free_slots(ctx);
    ctx_preauth_release(ctx);
    srv_recv_buf_shrink(ctx, 0); // its share leaves the budget
    os_free(ctx->recv_buf);
    ctx->recv_buf = nullptr;
    free(ctx->scratch);
    ctx->scratch = nullptr;
    zcomp_close_ex(&ctx->zc);
    blob_buf_free(&ctx->reply);
    blob_buf_free(&ctx->fields);
    net_close(&ctx->nc);
    if (ctx->thread != nullptr) {
        part_thread(ctx->thread);
        ctx->thread = nullptr;
    }
    // The jobs of later command groups are released by their modules before
    // this point; the arrays themselves are ours.
    vf_ctx_close_all(ctx);
    mem_parr_exit(&ctx->dirs);
    mem_parr_exit(&ctx->files);
    sd_share_give_all(&ctx->claim);
    sd_share_give_all(&ctx->share);
}

void ctx_check_timer_conf(u32 interval_ms, u32 keep_ms)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (interval_ms != 0)
        g_check_interval = interval_ms;
    if (keep_ms != 0)
        g_keep_ms = keep_ms;
}

int ctx_init(void)
{
    u32 interval;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_pool != nullptr)
            return 0;
        interval = g_check_interval;
    }
    // Made outside the lock: the pool is unused until it is installed.
    lbuf_conf_t lc{};
    lc.name = "ctx_buf";
    lc.item_size = sizeof(sd_ctx_t);
    lbuf_t *pool = lbuf_init(&lc);
    if (pool == nullptr) {
        LOGC("lbuf_init error\n");
        return -1;
    }
    // A stop leaves sessions it ended uncounted: start from nothing.
    sd_keyed_clear(g_pre_host);
    {
        std::lock_guard<std::mutex> pg(g_pre_host.mu);
        g_pre_total = 0;
    }
    cmder_param_t p{};
    p.name = "check_timer";
    p.timer_interval_ms = interval;
    p.timer_proc = timer_proc;
    cmder_t *timer = cmder_init(&p);
    if (timer == nullptr)
        LOGE("cmder_init error\n");
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_pool == nullptr) {
            g_pool = pool;
            g_timer = timer;
            g_stopping = false;
            return 0;
        }
    }
    // Another start installed its pool first.
    cmder_exit(timer);
    lbuf_exit(pool);
    return 0;
}

sd_ctx_t *ctx_malloc(void)
{
    lbuf_t *pool;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_pool == nullptr || g_stopping) {
            errno = ESHUTDOWN;
            return nullptr;
        }
        pool = g_pool;
        g_releasing++; // the stop waits for this one like for a release
    }
    // Unfindable (id 0) until the constructor has run.
    sd_ctx_t *ctx = static_cast<sd_ctx_t *>(lbuf_malloc0(pool, sizeof(sd_ctx_t), 1));
    // Ids are handed to clients: random so they can be neither guessed nor
    // read as addresses; 0 stands for "no session".
    u64 id = 0;
    int r = -1;
    if (ctx != nullptr && ctx_item_init_func(ctx) == 0) {
        do
            r = pl_rand_strong(&id, sizeof(id));
        while (r == 0 && id == 0);
    }
    std::unique_lock<std::mutex> g(g_lock);
    if (r == 0 && !g_stopping) {
        ctx->id = id;
        if (--g_releasing == 0)
            g_released.notify_all();
        return ctx;
    }
    const bool stopping = g_stopping;
    g.unlock();
    if (ctx != nullptr) {
        ctx_release(pool, ctx);
    } else {
        g.lock();
        if (--g_releasing == 0)
            g_released.notify_all();
    }
    // What was short, for the caller's answer (a strong random number that
    // could not be had is as short as memory).
    errno = stopping ? ESHUTDOWN : ENOMEM;
    return nullptr;
}

u32 ctx_count(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_pool != nullptr ? (u32)lbuf_count(g_pool) : 0u;
}

char *ctx_list_text(void)
{
    // The sessions' addresses are copied under the lock into room had
    // before it (a session that came meanwhile waits for the next listing);
    // their files are asked for without the lock, by the session's address
    // alone (one freed meanwhile has no files left).
    struct shown_t {
        const sd_ctx_t *ctx;
        char ip[SD_IP_TEXT_MAX];
    };
    std::string text;
    const int r = pl_nothrow(-1, [&] {
        std::vector<shown_t> all;
        all.reserve(ctx_count() + 16);
        {
            std::lock_guard<std::mutex> g(g_lock);
            if (g_pool == nullptr)
                return -1;
            pool_walk([&](sd_ctx_t *c) {
                shown_t &s = all.emplace_back();
                s.ctx = c;
                memcpy(s.ip, c->ip, sizeof(s.ip));
                return all.size() < all.capacity();
            });
        }
        char line[SD_IP_TEXT_MAX + 64];
        int i = 0;
        for (const shown_t &s : all) {
            snprintf(line, sizeof line, "ctx[%d].ip=[%s]\n", i, s.ip);
            text += line;
            std::vector<std::string> names;
            if (vf_ctx_file_names(s.ctx, &names) == 0) {
                int j = 0;
                for (const std::string &n : names)
                    text += "ctx[" + std::to_string(i) + "][" + std::to_string(j++) + "].file=[" +
                            n + "]\n";
            }
            i++;
        }
        return 0;
    });
    if (r != 0 || text.empty())
        return nullptr;
    char *out = static_cast<char *>(os_malloc((u32)text.size() + 1));
    if (out != nullptr)
        memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

int ctx_exists(u64 id)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (id == 0 || g_pool == nullptr)
        return 0;
    int found = 0;
    pool_walk([&](sd_ctx_t *c) {
        found = findable(c) && c->id == id;
        return found == 0;
    });
    return found;
}

void ctx_touch(sd_ctx_t *ctx)
{
    // Written by the session's thread and by requests that name the session.
    __atomic_store_n(&ctx->last_active, sd_clock_ms(), __ATOMIC_RELAXED);
}

int ctx_set_user(sd_ctx_t *ctx, const char *name, void *rec)
{
    const size_t n = name != nullptr ? strlen(name) : 0;
    if (n >= sizeof(ctx->user_name))
        return -1;
    std::lock_guard<std::mutex> g(g_lock);
    memcpy(ctx->user_name, name != nullptr ? name : "", n + 1);
    ctx->user = rec;
    return 0;
}

int ctx_free_fix(sd_ctx_t *ctx)
{
    // Only this session's thread (or its starter, before the thread runs)
    // gets here: the buffer is its own until the session becomes findable
    // again. A kept session holds no large buffer.
    srv_recv_buf_shrink(ctx, 0);
    lbuf_t *pool;
    net_t nc;
    os_thread_t *parted = nullptr;
    bool ending = false;
    {
        std::lock_guard<std::mutex> g(g_lock);
        const u32 stop = __atomic_load_n(&ctx->nc.req_stop, __ATOMIC_ACQUIRE);
        // The stop owns the session (and joins this thread) from here on.
        if (stop == SD_STOP_SHUTDOWN || g_stopping)
            return -1;
        pool = g_pool;
        if ((stop != 0 && stop != SD_STOP_CLIENT) || ctx->free_on_end != 0) {
            mark_dead(ctx);
            ending = true;
        } else {
            ctx->state = SD_STATE_DETACHED; // logged_in stays: a re-attach serves the same user
            // The thread is on its way out and touches nothing after this;
            // without a thread record the session can be re-attached.
            parted = ctx->thread;
            ctx->thread = nullptr;
            ctx_touch(ctx);
            // The connection is closed outside the lock (a TLS close writes).
            nc = ctx->nc;
            ctx->nc.sock = 0;
            net_read_ahead_move(&nc, &ctx->nc); // closed with nc
            ctx->nc.ssl = nullptr;
            ctx->nc.ssl_read = nullptr;
            ctx->nc.ssl_write = nullptr;
            ctx->nc.req_stop = 0;
        }
    }
    if (ending) {
        // Unfindable now: nobody else reads or changes it.
        sd_state_set(ctx, SD_STATE_ENDING);
        ctx_release(pool, ctx);
        return 0;
    }
    LOGD("ctx=0x%zx detached\n", (size_t)ctx);
    if (parted != nullptr)
        part_thread(parted);
    // The TLS session writes its close through the record it is bound
    // to, which a re-attach may already have filled with a new socket.
    if (nc.ssl != nullptr)
        ssl_sess_set_net(static_cast<ssl_sess_t *>(nc.ssl), &nc);
    net_close(&nc);
    return -1;
}

namespace
{

// The session threads' entry: the thread waits until its starter has stored
// its record, since it may end and free the session at once.
u32 gated_entry(void *arg)
{
    sd_ctx_t *ctx = static_cast<sd_ctx_t *>(arg);
    os_thread_func_t fn;
    {
        std::unique_lock<std::mutex> g(g_lock);
        g_thread_go.wait(g, [ctx] { return ctx->thread_go != 0; });
        fn = ctx->thread_fn;
    }
    return fn(ctx);
}

} // namespace

int ctx_start_thread(sd_ctx_t *ctx, const char *name, os_thread_func_t fn)
{
    join_parted(); // the list stays as short as the threads now ending
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_stopping)
            return -1;
        ctx->thread_fn = fn;
        ctx->thread_go = 0;
        g_releasing++; // the stop waits for this start like for a release
    }
    // Outside the lock: the start allocates and may log.
    os_thread_t *t = os_thread_init(name, gated_entry, ctx, 0);
    std::lock_guard<std::mutex> g(g_lock);
    ctx->thread = t;
    ctx->claimed = 0;
    ctx->thread_go = 1;
    g_thread_go.notify_all();
    if (--g_releasing == 0)
        g_released.notify_all();
    return t != nullptr ? 0 : -1;
}

void os_timer_task_func(void)
{
    srv_tell_bursts();
    const u64 now = sd_clock_ms();
    // Room for every session, had before the lock; sessions that came
    // meanwhile and find no room wait for the next run.
    std::vector<sd_ctx_t *> dead;
    try {
        dead.reserve(ctx_count() + 16);
    } catch (const std::bad_alloc &) {
        return;
    }
    lbuf_t *pool;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_pool == nullptr || g_stopping)
            return;
        pool = g_pool;
        pool_walk([&](sd_ctx_t *c) {
            // Without a thread nobody writes free_on_end.
            if (!findable(c) || c->thread != nullptr || c->free_on_end != 0 || c->claimed)
                return true;
            const u64 last = __atomic_load_n(&c->last_active, __ATOMIC_RELAXED);
            if (now > last && now - last > g_keep_ms) {
                dead.push_back(c);
                mark_dead(c);
            }
            return dead.size() < dead.capacity();
        });
    }
    for (sd_ctx_t *c : dead) {
        LOGD("del free ctx=0x%zx\n", (size_t)c);
        ctx_release(pool, c);
    }
}

int ctx_claim(sd_ctx_t *req, u64 id, int want_idle, sd_ctx_t **out)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        sd_ctx_t *c = g_stopping ? nullptr : find_for(req, id);
        if (c != nullptr && want_idle) {
            // One attach at a time, and never onto a thread that still serves.
            if (c->thread != nullptr || c->claimed) {
                VERROR_SET(&req->err, VERR_TRY_AGAIN, nullptr);
                return VERR_TRY_AGAIN;
            }
            c->claimed = 1;
            ctx_touch(c);
        }
        if (c != nullptr) {
            *out = c;
            return 0;
        }
    }
    LOGE("error: invalid ctx=0x%llx\n", (unsigned long long)id);
    VERROR_SET(&req->err, VERR_INVALID_PARAMETER, nullptr);
    return VERR_INVALID_PARAMETER;
}

void ctx_release_claim(sd_ctx_t *ctx)
{
    std::lock_guard<std::mutex> g(g_lock);
    ctx->claimed = 0;
    ctx_touch(ctx);
}

int ctx_with_session(sd_ctx_t *req, u64 id, int (*fn)(sd_ctx_t *target, void *arg), void *arg)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        sd_ctx_t *c = find_for(req, id);
        if (c != nullptr) {
            ctx_touch(c);
            return fn(c, arg);
        }
    }
    LOGE("error: invalid ctx=0x%llx\n", (unsigned long long)id);
    VERROR_SET(&req->err, VERR_INVALID_PARAMETER, nullptr);
    return VERR_INVALID_PARAMETER;
}

int srv_attach_ctx_reply(sd_ctx_t *ctx, sd_ctx_t *target, int need_reply)
{
    LOGD("pctx=0x%zx need_reply=%d\n", (size_t)target, need_reply);
    // target is claimed and has no thread: nothing else writes its reply
    // buffer or its connection until its new thread starts. The resend goes
    // out before that thread can read or write on the shared connection.
    if (need_reply) {
        const blob_buf_t *b = &target->reply;
        const u32 len = b->buf != nullptr ? kpmo_frame_root_len(pl_get_be32(b->buf)) : 0;
        if (kpmo_send_request(ctx, b->buf, len) != 0) {
            ctx_release_claim(target);
            return -1;
        }
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        net_t *to = &target->nc;
        // The detached session's own connection was closed when it detached.
        to->type = ctx->nc.type;
        to->sock = ctx->nc.sock;
        to->ssl = ctx->nc.ssl;
        to->ssl_read = ctx->nc.ssl_read;
        to->ssl_write = ctx->nc.ssl_write;
        to->read_timeout = ctx->nc.read_timeout;
        to->piece_size = ctx->nc.piece_size;
        net_read_ahead_move(to, &ctx->nc);
        to->peer_closed = 0;
        __atomic_store_n(&to->req_stop, 0u, __ATOMIC_RELEASE);
        // The TLS session reads and writes through the record it was made
        // on, which ends with the requesting session.
        if (to->ssl != nullptr)
            ssl_sess_set_net(static_cast<ssl_sess_t *>(to->ssl), to);
        target->tls = ctx->tls;
        target->peer = ctx->peer;
        memcpy(target->ip, ctx->ip, sizeof(target->ip));
        // This session's thread ends at its next turn without closing them.
        ctx->nc.sock = 0;
        ctx->nc.ssl = nullptr;
        ctx->nc.ssl_read = nullptr;
        ctx->nc.ssl_write = nullptr;
    }
    if (srv_start_thread_work(target) != 0) {
        LOGE("attach ctx=0x%zx: no thread\n", (size_t)target);
        // The connection is closed outside the lock (a TLS close writes).
        net_t nc;
        {
            std::lock_guard<std::mutex> g(g_lock);
            nc = target->nc;
            target->nc.sock = 0;
            net_read_ahead_move(&nc, &target->nc);
            target->nc.ssl = nullptr;
            target->nc.ssl_read = nullptr;
            target->nc.ssl_write = nullptr;
            target->claimed = 0;
        }
        if (nc.ssl != nullptr)
            ssl_sess_set_net(static_cast<ssl_sess_t *>(nc.ssl), &nc);
        net_close(&nc);
        return -1;
    }
    return 0;
}

int ctx_wait_free_all(void)
{
    LOGV("==>\n");
    cmder_t *timer;
    lbuf_t *pool;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_pool == nullptr || g_stopping)
            return 0;
        g_stopping = true;
        timer = g_timer;
        g_timer = nullptr;
        pool = g_pool;
    }
    // The timer's run takes the lock: stopped outside it.
    cmder_exit(timer);
    {
        std::unique_lock<std::mutex> g(g_lock);
        // Sessions freed by their own thread before the stop finish first.
        g_released.wait(g, [] { return g_releasing == 0; });
        pool_walk([&](sd_ctx_t *c) {
            if (c->thread != nullptr)
                __atomic_store_n(&c->nc.req_stop, SD_STOP_SHUTDOWN, __ATOMIC_RELEASE);
            return true;
        });
    }
    // Joined one at a time outside the lock, with nothing to allocate: an
    // ending thread takes the lock to learn that the stop frees its session.
    // From here nothing else frees or starts a session.
    for (;;) {
        sd_ctx_t *next = nullptr;
        {
            std::lock_guard<std::mutex> g(g_lock);
            pool_walk([&](sd_ctx_t *c) {
                if (c->thread == nullptr)
                    return true;
                next = c;
                return false;
            });
        }
        if (next == nullptr)
            break;
        const int r = os_thread_wait(next->thread, -1, nullptr);
        if (r != 0)
            LOGD("os_thread_wait ret=%d\n", r);
        os_thread_exit(next->thread);
        std::lock_guard<std::mutex> g(g_lock);
        next->thread = nullptr;
    }
    join_parting();
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_pool = nullptr;
    }
    // lbuf_exit would free the items without their destructor.
    for (;;) {
        lbuf_iter_t it;
        lbuf_iter_init(pool, &it);
        void *p = lbuf_iter_next(&it);
        if (p == nullptr)
            break;
        ctx_item_exit_func(static_cast<sd_ctx_t *>(p));
        lbuf_free(pool, p);
    }
    lbuf_exit(pool);
    LOGV("<==\n");
    return 0;
}
