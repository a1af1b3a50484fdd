// Heap mutex and auto-reset event.
#include "libpal/basic/pl_sync.h"

#include <atomic>
#include <new>
#include <cerrno>
#include <ctime>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"

struct mutex_t {
    pthread_mutex_t mutex;
};

struct pcond_t {
    pthread_cond_t cond;
    mutex_t *mutex; // guards cond and signalled
    std::atomic<i32> signalled;
};

int mutex_init(pthread_mutex_t *p)
{
    if (p == nullptr)
        return -1;
    return pthread_mutex_init(p, nullptr) == 0 ? 0 : -1;
}

int mutex_destroy(pthread_mutex_t *p)
{
    if (p == nullptr)
        return -1;
    return pthread_mutex_destroy(p) == 0 ? 0 : -1;
}

mutex_t *mutex_malloc(void)
{
    auto *m = static_cast<mutex_t *>(os_aligned_malloc(sizeof(mutex_t), alignof(mutex_t)));
    if (m == nullptr)
        return nullptr;
    if (mutex_init(&m->mutex) != 0) {
        os_aligned_free(m);
        return nullptr;
    }
    return m;
}

void mutex_free(mutex_t *m)
{
    if (m == nullptr)
        return;
    mutex_destroy(&m->mutex);
    os_aligned_free(m);
}

int mutex_lock(mutex_t *m)
{
    if (m == nullptr)
        return 0;
    return pthread_mutex_lock(&m->mutex) == 0 ? 1 : 0;
}

int mutex_unlock(mutex_t *m)
{
    if (m == nullptr)
        return 0;
    return pthread_mutex_unlock(&m->mutex) == 0 ? 1 : 0;
}

int mutex_trylock(mutex_t *m)
{
    if (m == nullptr)
        return 0;
    return pthread_mutex_trylock(&m->mutex) == 0 ? 1 : 0;
}

pcond_t *pcond_new(void)
{
    void *mem = os_aligned_malloc(sizeof(pcond_t), alignof(pcond_t));
    if (mem == nullptr)
        return nullptr;
    auto *ev = new (mem) pcond_t;
    ev->signalled.store(0);
    ev->mutex = mutex_malloc();
    if (ev->mutex == nullptr) {
        ev->~pcond_t();
        os_aligned_free(mem);
        return nullptr;
    }
    // Time-outs run on the monotonic clock so that a wall-clock step does not
    // stretch or cut them.
    pthread_condattr_t attr;
    bool ok = pthread_condattr_init(&attr) == 0;
    if (ok) {
        ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
             pthread_cond_init(&ev->cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!ok) {
        mutex_free(ev->mutex);
        ev->~pcond_t();
        os_aligned_free(mem);
        return nullptr;
    }
    return ev;
}

void pcond_free(pcond_t *ev)
{
    if (ev == nullptr)
        return;
    mutex_free(ev->mutex);
    pthread_cond_destroy(&ev->cond);
    ev->~pcond_t();
    os_aligned_free(ev);
}

int pcond_signal(pcond_t *ev)
{
    chk_assert(ev != nullptr);
    pl_mutex_guard g(ev->mutex);
    ev->signalled.exchange(1);
    return pthread_cond_signal(&ev->cond);
}

int pcond_reset(pcond_t *ev)
{
    chk_assert(ev != nullptr);
    pl_mutex_guard g(ev->mutex);
    ev->signalled.exchange(0);
    return 0;
}

int pcond_wait(pcond_t *ev, i32 timeout_ms)
{
    chk_assert(ev != nullptr);
    const bool forever = timeout_ms == -1;
    os_time_rec_t deadline = {0, 0};
    if (!forever) {
        if (os_clock_get(CLOCK_MONOTONIC, &deadline) != 0) {
            LOGE("clock_gettime error errno=%d", errno);
            return -1;
        }
        os_time_add_ms(&deadline, timeout_ms);
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(deadline.sec);
    ts.tv_nsec = static_cast<long>(deadline.nsec);

    // The wait lets the mutex go while it sleeps and holds it again when it
    // returns, whatever the result: the guard's hold stays true throughout.
    pl_mutex_guard g(ev->mutex);
    while (ev->signalled.load() == 0) {
        const int r = forever ? pthread_cond_wait(&ev->cond, &ev->mutex->mutex)
                              : pthread_cond_timedwait(&ev->cond, &ev->mutex->mutex, &ts);
        if (r == ETIMEDOUT)
            return PCOND_TIMEOUT;
        if (r != 0) {
            g.unlock();
            LOGE("pthread_cond_timedwait error ret=%d", r);
            return -1;
        }
    }
    ev->signalled.exchange(0);
    return 0;
}
