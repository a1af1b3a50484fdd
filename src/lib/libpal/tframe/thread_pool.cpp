#include "libpal/tframe/thread_pool.h"

#include <pthread.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

#include "liblog/log.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/memory/queue.h"
#include "libpal/os/os_space.h"

namespace
{

// Count of outstanding tasks that waiters can sleep on until it reaches 0.
// A condition variable rather than the auto-reset event: every waiter must
// wake, and a stale signal must not end a later wait.
struct task_counter {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    std::atomic<u32> n{0};

    bool init()
    {
        pthread_condattr_t attr;
        if (pthread_condattr_init(&attr) != 0)
            return false;
        const bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
                        pthread_cond_init(&cv, &attr) == 0;
        pthread_condattr_destroy(&attr);
        if (!ok)
            return false;
        if (pthread_mutex_init(&mu, nullptr) != 0) {
            pthread_cond_destroy(&cv);
            return false;
        }
        return true;
    }
    void destroy()
    {
        pthread_cond_destroy(&cv);
        pthread_mutex_destroy(&mu);
    }
    void add()
    {
        pthread_mutex_lock(&mu);
        n.fetch_add(1, std::memory_order_relaxed);
        pthread_mutex_unlock(&mu);
    }
    // The last touch of the counter's memory by this thread: its owner may
    // free it as soon as it sees 0.
    void done()
    {
        pthread_mutex_lock(&mu);
        if (n.fetch_sub(1, std::memory_order_acq_rel) == 1)
            pthread_cond_broadcast(&cv);
        pthread_mutex_unlock(&mu);
    }
    u32 get() const { return n.load(std::memory_order_acquire); }

    int wait(i32 timeout_ms)
    {
        timespec deadline{};
        if (timeout_ms >= 0) {
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += timeout_ms / 1000;
            deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
            if (deadline.tv_nsec >= 1000000000L) {
                deadline.tv_sec++;
                deadline.tv_nsec -= 1000000000L;
            }
        }
        int rc = 0;
        pthread_mutex_lock(&mu);
        while (n.load(std::memory_order_acquire) != 0) {
            const int r = timeout_ms < 0 ? pthread_cond_wait(&cv, &mu)
                                         : pthread_cond_timedwait(&cv, &mu, &deadline);
            if (r == ETIMEDOUT && n.load(std::memory_order_acquire) != 0) {
                rc = THREAD_POOL_TIMEOUT;
                break;
            }
        }
        pthread_mutex_unlock(&mu);
        return rc;
    }
};

struct pool_task {
    thread_pool_func_t func;
    void *arg;
    thread_pool_group_t *group;
    bool counted; // false: the wake-up that exit queues, in no count
};

thread_local i32 t_self_index = -1;

} // namespace

struct thread_pool_group_t {
    task_counter tasks;
    std::atomic<u32> cancelled{0};
    // The first task that failed at its edge: why is written once, by the
    // task that set failed, before its count goes down.
    std::atomic<u32> failed{0};
    pl_why_t why;
};

struct thread_pool_worker_t {
    std::atomic<u32> run{0};
    os_thread_t *thread = nullptr;
    queue_t *queue = nullptr;
    std::atomic<u32> pending{0};
    char name[THREAD_POOL_NAME_SIZE] = {};
    thread_pool_t *pool = nullptr;
    i32 index = 0;
};

struct thread_pool_t {
    i32 count = 0;
    std::atomic<u32> last{0};
    thread_pool_worker_t *workers = nullptr;
    task_counter idle;
};

namespace
{

// Drops the task from every count it is in; the group goes last because its
// owner may free it once it reads 0.
void task_finish(thread_pool_worker_t *w, pool_task *t)
{
    thread_pool_group_t *group = t->group;
    const bool counted = t->counted;
    delete t;
    if (!counted)
        return;
    w->pending.fetch_sub(1, std::memory_order_acq_rel);
    w->pool->idle.done();
    if (group != nullptr)
        group->tasks.done();
}

u32 pool_worker_main(void *arg)
{
    auto *w = static_cast<thread_pool_worker_t *>(arg);
    t_self_index = w->index;
    LOGV("==>\n");
    while (w->run.load(std::memory_order_acquire) != 0) {
        auto *t = static_cast<pool_task *>(queue_pop_wait(w->queue, 200));
        if (t == nullptr)
            continue;
        thread_pool_group_t *group = t->group;
        const bool dropped =
            group != nullptr && group->cancelled.load(std::memory_order_acquire) != 0;
        pl_why_t why;
        if (t->func != nullptr && !dropped &&
            !pl_worker_edge("a worker of the pool", &why, [t] { t->func(t->arg); })) {
            if (group == nullptr)
                LOGE("[%s] %s\n", w->name, why.text);
            else if (group->failed.exchange(1, std::memory_order_acq_rel) == 0)
                group->why = why;
        }
        task_finish(w, t);
    }
    LOGV("<==\n");
    return 0;
}

// Stops and frees the first n workers and then the pool. A worker whose join
// failed may still use its queue and the pool: both are left allocated.
void pool_teardown(thread_pool_t *pool, i32 n)
{
    for (i32 i = 0; i < n; i++) {
        thread_pool_worker_t *w = &pool->workers[i];
        w->run.store(0, std::memory_order_release);
        if (w->thread == nullptr)
            continue;
        // Wakes the worker at once instead of at its next 200 ms poll.
        auto *wake = new (std::nothrow) pool_task{nullptr, nullptr, nullptr, false};
        if (wake != nullptr && queue_push(w->queue, wake) != 0)
            delete wake;
    }
    bool leaked = false;
    for (i32 i = 0; i < n; i++) {
        thread_pool_worker_t *w = &pool->workers[i];
        LOGV("[%s]\n", w->name);
        if (w->thread != nullptr) {
            const int r = os_thread_wait_kill_exit(w->thread, 1000, nullptr);
            if (r < 0)
                LOGD("os_thread_wait_kill_exit [%s] ret=%d\n", w->name, r);
            w->thread = nullptr;
            if (r == -1) {
                leaked = true;
                continue;
            }
        }
        if (w->queue == nullptr)
            continue;
        while (auto *t = static_cast<pool_task *>(queue_pop(w->queue)))
            task_finish(w, t);
        queue_close(w->queue);
        w->queue = nullptr;
    }
    if (leaked) {
        LOGE("a pool worker could not be joined: its pool is not freed\n");
        return;
    }
    pool->idle.destroy();
    delete[] pool->workers;
    delete pool;
}

} // namespace

thread_pool_t *thread_pool_init(thread_pool_param_t *param)
{
    if (param == nullptr || param->count < 0 || param->count > THREAD_POOL_MAX_WORKERS)
        return nullptr;
    i32 count = param->count;
    if (count == 0) {
        count = os_get_cpu_count();
        if (count < 1)
            count = 1;
        if (count > THREAD_POOL_MAX_WORKERS)
            count = THREAD_POOL_MAX_WORKERS;
        param->count = count;
    }
    const char *prefix = param->name != nullptr ? param->name : "pool";

    auto *pool = new (std::nothrow) thread_pool_t;
    if (pool == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    pool->workers = new (std::nothrow) thread_pool_worker_t[static_cast<u32>(count)];
    if (pool->workers == nullptr || !pool->idle.init()) {
        delete[] pool->workers;
        delete pool;
        errno = ENOMEM;
        return nullptr;
    }
    pool->count = count;
    for (i32 i = 0; i < count; i++) {
        thread_pool_worker_t *w = &pool->workers[i];
        w->pool = pool;
        w->index = i;
        std::snprintf(w->name, sizeof w->name, "%s_%d", prefix, i);
        errno = 0;
        w->queue = queue_create(nullptr);
        if (w->queue != nullptr) {
            w->run.store(1, std::memory_order_release);
            w->thread = os_thread_init2(w->name, pool_worker_main, w, 0, param->thread_option);
        }
        if (w->thread == nullptr) {
            // The refusal was logged where it happened, once a burst; the
            // caller answers with its cause.
            const int err = errno != 0 ? errno : ENOMEM;
            pool_teardown(pool, i + 1);
            errno = err;
            return nullptr;
        }
    }
    return pool;
}

thread_pool_t *thread_pool_init(i32 count, const char *name, const os_thread_opts_t *thread_option)
{
    thread_pool_param_t param{count, name, thread_option};
    return thread_pool_init(&param);
}

int thread_ctx_exit(thread_pool_t *pool)
{
    if (pool != nullptr)
        pool_teardown(pool, pool->count);
    return 0;
}

u32 thread_pool_task_bytes(void)
{
    // The task record and the queue's node (two words), each behind a
    // malloc header and rounded to 16 bytes.
    constexpr size_t header = 16;
    auto chunk = [](size_t n) { return (n + header + 15) / 16 * 16; };
    return static_cast<u32>(chunk(sizeof(pool_task)) + chunk(2 * sizeof(void *)));
}

int thread_pool_submit(thread_pool_t *pool, thread_pool_group_t *group, thread_pool_func_t func,
                       void *arg)
{
    if (pool == nullptr || pool->count <= 0)
        return -1;
    if (group != nullptr && group->cancelled.load(std::memory_order_acquire) != 0)
        return -1;
    auto *t = new (std::nothrow) pool_task{func, arg, group, true};
    if (t == nullptr)
        return -1;
    const u32 turn = pool->last.fetch_add(1, std::memory_order_relaxed) + 1;
    thread_pool_worker_t *w = &pool->workers[turn % static_cast<u32>(pool->count)];
    // Counted before the push: the worker may finish the task before
    // queue_push returns.
    if (group != nullptr)
        group->tasks.add();
    pool->idle.add();
    w->pending.fetch_add(1, std::memory_order_acq_rel);
    if (queue_push(w->queue, t) != 0) {
        LOGE("Failed to push task to queue\n");
        task_finish(w, t);
        return -1;
    }
    return 0;
}

int thead_ctx_create(thread_pool_t *pool, thread_pool_func_t func, void *arg)
{
    return thread_pool_submit(pool, nullptr, func, arg);
}

int thread_pool_wait_idle(thread_pool_t *pool, i32 timeout_ms)
{
    if (pool == nullptr)
        return -1;
    return pool->idle.wait(timeout_ms);
}

i32 thread_pool_count(const thread_pool_t *pool)
{
    return pool != nullptr ? pool->count : 0;
}

u32 thread_pool_pending(const thread_pool_t *pool)
{
    return pool != nullptr ? pool->idle.get() : 0;
}

u32 thread_pool_worker_pending(const thread_pool_t *pool, i32 index)
{
    if (pool == nullptr || index < 0 || index >= pool->count)
        return 0;
    return pool->workers[index].pending.load(std::memory_order_acquire);
}

const char *thread_pool_worker_name(const thread_pool_t *pool, i32 index)
{
    if (pool == nullptr || index < 0 || index >= pool->count)
        return nullptr;
    return pool->workers[index].name;
}

i32 thread_pool_self_index(void)
{
    return t_self_index;
}

thread_pool_group_t *thread_pool_group_new(void)
{
    auto *g = new (std::nothrow) thread_pool_group_t;
    if (g == nullptr)
        return nullptr;
    if (!g->tasks.init()) {
        delete g;
        return nullptr;
    }
    return g;
}

void thread_pool_group_free(thread_pool_group_t *group)
{
    if (group == nullptr)
        return;
    thread_pool_group_cancel(group);
    // wait() reads 0 under the lock, so no worker is inside done() after it.
    (void)group->tasks.wait(-1);
    group->tasks.destroy();
    delete group;
}

u32 thread_pool_group_pending(const thread_pool_group_t *group)
{
    return group != nullptr ? group->tasks.get() : 0;
}

int thread_pool_group_wait(thread_pool_group_t *group, i32 timeout_ms)
{
    if (group == nullptr)
        return -1;
    return group->tasks.wait(timeout_ms);
}

int thread_pool_group_cancel(thread_pool_group_t *group)
{
    if (group != nullptr)
        group->cancelled.store(1, std::memory_order_release);
    return 0;
}

int thread_pool_group_reset(thread_pool_group_t *group)
{
    if (group == nullptr || group->tasks.get() != 0)
        return -1;
    group->cancelled.store(0, std::memory_order_release);
    group->failed.store(0, std::memory_order_release);
    return 0;
}

int thread_pool_group_failed(const thread_pool_group_t *group, char *why, u32 size)
{
    if (group == nullptr || group->failed.load(std::memory_order_acquire) == 0)
        return 0;
    if (why != nullptr && size != 0)
        snprintf(why, size, "%s", group->why.text);
    return group->why.status;
}

int thread_pool_group_cancelled(const thread_pool_group_t *group)
{
    return group != nullptr && group->cancelled.load(std::memory_order_acquire) != 0 ? 1 : 0;
}
