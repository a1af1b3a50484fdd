// Test helper: while an instance lives, every call to the global logger
// tries the watched mutex and counts whether it was free or held. It shows
// that a function logs only once it has let its lock go (a logger that
// reads the object would otherwise wait on it). One instance at a time.
//
//   LockAtLog watch(q->mutex);
//   qexpr_filter_drop(q, ...);
//   EXPECT_EQ(watch.held(), 0);
#pragma once

#include <atomic>
#include <cstdarg>

#include "libpal/basic/pl_sync.h"
#include "liblog/log.h"

class LockAtLog
{
  public:
    explicit LockAtLog(mutex_t *m)
    {
        free_n() = 0;
        held_n() = 0;
        watched() = m;
        prev_ = log_get_hook(nullptr);
        log_set_hook(nullptr, &LockAtLog::hook);
    }
    ~LockAtLog()
    {
        log_set_hook(nullptr, prev_);
        watched() = nullptr;
    }
    LockAtLog(const LockAtLog &) = delete;
    LockAtLog &operator=(const LockAtLog &) = delete;

    // Lines logged while the mutex was free, and while it was held.
    int free() const { return free_n().load(); }
    int held() const { return held_n().load(); }

  private:
    static std::atomic<mutex_t *> &watched()
    {
        static std::atomic<mutex_t *> m{nullptr};
        return m;
    }
    static std::atomic<int> &free_n()
    {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<int> &held_n()
    {
        static std::atomic<int> n{0};
        return n;
    }
    static void hook(u32, const char *, const char *, int, const char *, int, const char *, va_list)
    {
        mutex_t *m = watched().load();
        if (m == nullptr)
            return;
        if (mutex_trylock(m) == 1) {
            mutex_unlock(m);
            free_n()++;
        } else {
            held_n()++;
        }
    }

    log_hook_fn prev_ = nullptr;
};
