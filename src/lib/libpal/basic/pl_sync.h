// Mutex and auto-reset event used by every queue and worker thread.
#pragma once

#include <pthread.h>

#include "libpal/basic/pl_time.h"
#include "libpal/basic/pl_types.h"

typedef struct mutex_t mutex_t;

// Every operation accepts NULL and then does nothing (lock results 0).
[[nodiscard]] mutex_t *mutex_malloc(void);
void mutex_free(mutex_t *m);
int mutex_lock(mutex_t *m);                  // 1 on success, 0 on failure
int mutex_unlock(mutex_t *m);                // 1 on success, 0 on failure
[[nodiscard]] int mutex_trylock(mutex_t *m); // 1 when taken, 0 when busy or on failure
[[nodiscard]] int mutex_init(pthread_mutex_t *p);
int mutex_destroy(pthread_mutex_t *p);

// Holds a mutex_t for a scope: every early return lets it go. A NULL mutex
// (a registry made without a lock) is not taken. REQUIRES: the thread does not
// hold the mutex already (it is not recursive). unlock() lets it go before the
// scope ends, for a signal or a slow call that must run unlocked; lock()
// takes it again. Not for locks that outlive a call (rbuf_alloc_lock).
class pl_mutex_guard
{
  public:
    explicit pl_mutex_guard(mutex_t *m) noexcept : m_(m) { lock(); }
    ~pl_mutex_guard() { unlock(); }
    pl_mutex_guard(const pl_mutex_guard &) = delete;
    pl_mutex_guard &operator=(const pl_mutex_guard &) = delete;

    void lock() noexcept
    {
        if (m_ != nullptr && !held_)
            held_ = mutex_lock(m_) != 0;
    }
    void unlock() noexcept
    {
        if (held_)
            mutex_unlock(m_);
        held_ = false;
    }

  private:
    mutex_t *m_;
    bool held_ = false;
};

// Auto-reset event: signals do not count; one wait consumes the pending signal.
typedef struct pcond_t pcond_t;

[[nodiscard]] pcond_t *pcond_new(void);
void pcond_free(pcond_t *ev);
int pcond_signal(pcond_t *ev);
int pcond_reset(pcond_t *ev);
// Result of the waits on events (pcond_wait, and the queues' waits built on
// it) when the time-out passed first. Not a verr_t: -2 is also
// VERR_INVALID_PARAMETER, and callers compare with this name.
enum { PCOND_TIMEOUT = -2 };

// timeout_ms -1 waits without limit. 0 when signalled, PCOND_TIMEOUT, -1 on error.
[[nodiscard]] int pcond_wait(pcond_t *ev, i32 timeout_ms);

// Waits on `ev` until ready() holds or timeout_ms has passed (-1: no limit,
// 0: only looks). ready() is tested again after every wake, because a signal
// left over from earlier traffic can wake the waiter while it still does not
// hold. 0 when ready, PCOND_TIMEOUT, or -1 when the wait failed.
template <typename Ready>
[[nodiscard]] int pcond_wait_until(pcond_t *ev, i32 timeout_ms, Ready ready)
{
    if (ready())
        return 0;
    if (timeout_ms == 0)
        return PCOND_TIMEOUT;
    const bool forever = timeout_ms < 0;
    const u64 deadline = forever ? 0 : os_clock_ms() + static_cast<u64>(timeout_ms);
    auto left = [&]() -> i32 {
        if (forever)
            return -1;
        const u64 now = os_clock_ms();
        return now >= deadline ? 0 : static_cast<i32>(deadline - now);
    };
    for (;;) {
        const int r = pcond_wait(ev, left());
        if (ready())
            return 0;
        if (r == -1)
            return -1;
        if (r == PCOND_TIMEOUT || left() == 0)
            return PCOND_TIMEOUT;
    }
}
