#include "libpal/os/os_thread.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_burst.h"
#include "libpal/basic/pl_fault.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/os/os_space.h"
#include "libpal/os/os_thread_name.h"
#include "libpal/string/str_safe.h"

namespace
{

// Bits of the state word. The record is freed by whoever sets the second of
// FINISHED and RELEASED, seen through the value fetch_or returns.
constexpr u32 kFinished = 0x1; // set by the thread when func has returned
constexpr u32 kJoined = 0x2;   // the owner joined or detached the pthread
constexpr u32 kReleased = 0x4; // the owner let go of the handle
constexpr u32 kStopReq = 0x8;  // the owner asked the thread to stop

} // namespace

struct os_thread_t {
    pthread_t tid;
    std::atomic<u32> state;
};

namespace
{

struct os_thread_start_t {
    char name[OS_THREAD_NAME_MAX];
    os_thread_opts_t opts;
    os_thread_func_t func;
    void *arg;
    os_thread_t *thread;
};

thread_local os_thread_t *t_self = nullptr;

// Runs when func returns and also when the thread unwinds through
// os_thread_self_exit.
struct thread_end_guard {
    os_thread_t *th;
    ~thread_end_guard()
    {
        os_thread_name_del();
        t_self = nullptr;
        u32 prev = th->state.fetch_or(kFinished);
        if (prev & kReleased)
            os_free(th);
    }
};

void *os_thread_entry(void *p)
{
    auto *start = static_cast<os_thread_start_t *>(p);
    os_thread_t *th = start->thread;
    os_thread_func_t func = start->func;
    void *arg = start->arg;
    os_thread_name_set(start->name);
    os_free(start);

    t_self = th;
    thread_end_guard guard{th};
    u32 r = func(arg);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(r));
}

// Threads the system refuses come in bursts while memory or threads are
// short, and each caller answers for its own: the first of a burst is
// logged, the rest counted.
pl_burst_t g_refused;

void refused(const char *name, int rc)
{
    u32 more = 0;
    const int say = pl_burst_note(&g_refused, os_clock_ms(), 1000, 10000, &more);
    if (say == PL_BURST_QUIET)
        return;
    const char *why = strerrordesc_np(rc);
    if (more != 0)
        LOGE("pthread_create name:%s error: %s (%u more refused since the last line)\n", name,
             why != nullptr ? why : "unknown error", more);
    else
        LOGE("pthread_create name:%s error: %s\n", name, why != nullptr ? why : "unknown error");
}

u32 stack_size_get(u32 stack_size)
{
    if (stack_size != 0)
        return stack_size;
    u32 env = os_getenv_size("KP_THREAD_STACK_SIZE");
    if (env != 0) {
        LOGV("KP_ENV_STACK_SIZE=%d", static_cast<int>(env));
        return env;
    }
    return OS_THREAD_STACK_SIZE_DEFAULT;
}

} // namespace

os_thread_t *os_thread_init2(const char *name, os_thread_func_t func, void *arg, u32 stack_size,
                             const os_thread_opts_t *opts)
{
    pl_assert_msg(name != NULL, "name!=NULL");
    pl_assert_msg(func != NULL, "func!=NULL");

    auto *start = static_cast<os_thread_start_t *>(os_malloc0(sizeof(os_thread_start_t)));
    if (!start)
        return NULL;
    // A name that does not fit is logged by the copy and leaves it empty.
    str_safecopy(start->name, sizeof(start->name), name);
    start->func = func;
    start->arg = arg;
    if (opts)
        start->opts = *opts;

    auto *th = static_cast<os_thread_t *>(os_malloc0(sizeof(os_thread_t)));
    if (!th) {
        os_free(start);
        return NULL;
    }
    new (&th->state) std::atomic<u32>(0);
    start->thread = th;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A size the system refuses leaves its default in force.
    pthread_attr_setstacksize(&attr, stack_size_get(stack_size));
    pthread_t tid;
    // The stop signals are the main thread's: a program sees them between
    // its own steps, not in the middle of a worker's. The thread is born
    // with them blocked.
    sigset_t stops, was;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP})
        sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &was);
    // The system's refusal for want of memory or threads, on purpose: of
    // the asking thread's next ones, or of a thread by its name.
    char named[16] = "";
#if KP_FAULTS
    snprintf(named, sizeof(named), "t_%.13s", start->name);
#endif
    int rc = pl_fault("thread", 0) || (named[0] != '\0' && pl_fault(named, 0))
                 ? EAGAIN
                 : pthread_create(&tid, &attr, os_thread_entry, start);
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        refused(name, rc);
        os_free(start);
        os_free(th);
        errno = rc;
        return NULL;
    }
    // The thread never reads tid, and cannot free th before the owner
    // releases it.
    th->tid = tid;
    return th;
}

os_thread_t *os_thread_init(const char *name, os_thread_func_t func, void *arg, u32 stack_size)
{
    return os_thread_init2(name, func, arg, stack_size, NULL);
}

int os_thread_wait(os_thread_t *thread, i32 timeout_ms, u32 *result)
{
    chk_assert(thread != NULL);
    u64 start = os_clock_ms();
    if (thread->state.load() & kJoined) {
        if (result)
            *result = 0;
        return 0;
    }
    // Negative time-outs become huge when compared unsigned: no limit.
    const u64 limit = static_cast<u64>(static_cast<i64>(timeout_ms));
    for (;;) {
        if (thread->state.load() & kFinished) {
            void *ret = NULL;
            int rc = pthread_join(thread->tid, &ret);
            if (rc != 0) {
                LOGW("pthread_join ret=%d failed", rc);
                // EINVAL: no longer joinable, a detach would be undefined.
                if (rc != EINVAL)
                    pthread_detach(thread->tid);
                thread->state.fetch_or(kJoined);
                return -1;
            }
            thread->state.fetch_or(kJoined);
            if (result)
                *result = static_cast<u32>(reinterpret_cast<uintptr_t>(ret));
            return 0;
        }
        if (timeout_ms != -1 && limit <= os_clock_ms() - start)
            return -2;
        os_msleep(1);
    }
}

int os_thread_cancel(os_thread_t *thread)
{
    chk_assert(thread != NULL);
    thread->state.fetch_or(kStopReq);
    return 0;
}

int os_thread_exit(os_thread_t *thread)
{
    chk_assert(thread != NULL);
    if (!(thread->state.load() & kJoined))
        pthread_detach(thread->tid);
    u32 prev = thread->state.fetch_or(kJoined | kReleased);
    if (prev & kFinished) {
        os_free(thread);
        return 0;
    }
    return -1;
}

int os_thread_wait_kill_exit(os_thread_t *thread, i32 timeout_ms, u32 *result)
{
    chk_assert(thread != NULL);
    int ret = os_thread_wait(thread, timeout_ms, result);
    if (ret == -2) {
        // The caller frees what the thread uses once this returns, so the
        // thread must have ended: ask it to stop and wait for it.
        os_thread_cancel(thread);
        LOGW("thread still running after %d ms, waiting for it to stop", timeout_ms);
        os_thread_wait(thread, -1, result);
    }
    os_thread_exit(thread);
    return ret;
}

void os_thread_self_exit(u32 result)
{
    pthread_exit(reinterpret_cast<void *>(static_cast<uintptr_t>(result)));
}

int os_thread_stop_requested(void)
{
    return t_self && (t_self->state.load() & kStopReq) ? 1 : 0;
}

// Memory-pressure sleep.

namespace
{

os_mem_sleep_seam_t g_mem_seam{};

void real_sleep_ms(u32 ms)
{
    os_msleep(ms);
}

} // namespace

int os_mem_usage(void)
{
    if (g_mem_seam.usage)
        return g_mem_seam.usage();
    u64 total = os_mem_total();
    if (total == 0)
        return 0;
    u64 avail = os_mem_available();
    if (avail > total)
        avail = total;
    return static_cast<int>((total - avail) * 100 / total);
}

u32 os_mem_sleep_ms(int usage, int threshold)
{
    if (usage < threshold)
        return 0;
    u64 over = static_cast<u64>(usage - threshold);
    u64 d = (over * over + 100) * 2;
    return d > 2000 ? 2000 : static_cast<u32>(d);
}

u32 os_mem_check_usage_sleep(os_mem_sleep_t *ctl)
{
    chk_assert_ret(ctl != NULL, 0);
    u64 now = os_clock_ms();
    if (ctl->threshold <= 0)
        ctl->threshold = 80;
    if (ctl->check_ms <= 0)
        ctl->check_ms = 500;
    if (ctl->log_ms <= 0)
        ctl->log_ms = 15000;

    if (now - ctl->last_check_ms < static_cast<u64>(ctl->check_ms))
        return 0;
    ctl->last_check_ms = now;
    int usage = os_mem_usage();
    u32 d = os_mem_sleep_ms(usage, ctl->threshold);
    if (d == 0)
        return 0;
    (g_mem_seam.sleep_ms ? g_mem_seam.sleep_ms : real_sleep_ms)(d);
    now = os_clock_ms();
    if (now - ctl->last_log_ms >= static_cast<u64>(ctl->log_ms)) {
        LOGD("mem_usage=%d%% sleep %d ms ...", usage, static_cast<int>(d));
        ctl->last_log_ms = now;
    }
    return d;
}

void os_mem_sleep_set_seam(const os_mem_sleep_seam_t *seam)
{
    g_mem_seam = seam ? *seam : os_mem_sleep_seam_t{};
}
