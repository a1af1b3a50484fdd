#include "libpal/os/os_thread_name.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "libpal/basic/pl_sys.h"
#include "libpal/basic/pl_time.h"
#include "libpal/hash/crc16.h"
#include "libpal/utils/pl_map.h"
#include "liblog/log.h"

namespace
{

// TN_FAILED: making the table failed; it stays unusable (no retry).
enum : u32 { TN_NONE = 0, TN_MAKING = 1, TN_READY = 2, TN_CLOSED = 3, TN_FAILED = 4 };

std::atomic<u32> g_state{TN_NONE};
// Never destroyed: threads may still ask for their name while the process ends.
std::mutex *g_mutex = nullptr;
// Kernel thread id to a copy of the name; guarded by g_mutex.
pl_map_t *g_map = nullptr;

const void *tid_key(u64 tid)
{
    return reinterpret_cast<const void *>(uintptr_t(tid));
}

// Makes the table on first use; false when it is unusable.
// REQUIRES: the caller holds nothing of this module.
bool table_ready()
{
    u32 s = g_state.load(std::memory_order_acquire);
    if (s == TN_READY)
        return true;
    // TN_MAKING too goes on: os_thread_name_init waits for the maker.
    if (s != TN_NONE && s != TN_MAKING)
        return false;
    return os_thread_name_init() == 0;
}

} // namespace

int os_thread_name_init(void)
{
    u32 expect = TN_NONE;
    if (!g_state.compare_exchange_strong(expect, TN_MAKING, std::memory_order_acq_rel)) {
        // Another thread is making it: wait for the outcome.
        while ((expect = g_state.load(std::memory_order_acquire)) == TN_MAKING)
            sched_yield();
        return expect == TN_READY ? 0 : -1;
    }
    g_mutex = new (std::nothrow) std::mutex();
    if (!g_mutex) {
        g_state.store(TN_FAILED, std::memory_order_release);
        LOGE("mutex_malloc filed\n");
        return -1;
    }
    g_map = pl_map_new_simple(PL_MAP_F_VAL_COPY);
    if (!g_map) {
        g_state.store(TN_FAILED, std::memory_order_release);
        LOGE("pl_map_new filed\n");
        return -1;
    }
    g_state.store(TN_READY, std::memory_order_release);
    return 0;
}

int os_thread_name_set(const char *name)
{
    if (!name || !table_ready())
        return -1;
    // The CRC covers the padding bytes too: zero them, brace initialisation
    // does not promise that.
    os_time_rec_t now;
    memset(&now, 0, sizeof(now));
    os_clock_realtime(&now);
    char buf[256];
    snprintf(buf, sizeof(buf), "%s_%04x", name, hash_crc16(&now, sizeof(now), 0));
    u32 tid = os_gettid();
    // Linux refuses names over 15 characters; the table keeps the whole name.
    // The main thread's system name is the process's own (ps, top, pgrep):
    // it stays the program's.
    if (tid != u32(getpid()))
        pthread_setname_np(pthread_self(), buf);

    std::lock_guard<std::mutex> g(*g_mutex);
    if (!g_map)
        return -1;
    return pl_map_set(g_map, tid_key(tid), buf) == 0 ? 0 : -1;
}

char *os_thread_name_get(char *buf, u32 size)
{
    if (!buf || size == 0)
        return buf;
    unsigned long long tid = os_gettid();
    if (table_ready()) {
        std::lock_guard<std::mutex> g(*g_mutex);
        const char *name =
            g_map ? static_cast<const char *>(pl_map_get(g_map, tid_key(u32(tid)))) : nullptr;
        if (name) {
            snprintf(buf, size, "%s_%llu", name, tid);
            return buf;
        }
    }
    snprintf(buf, size, "%llu", tid);
    return buf;
}

int os_thread_name_del(void)
{
    if (g_state.load(std::memory_order_acquire) != TN_READY)
        return 0;
    std::lock_guard<std::mutex> g(*g_mutex);
    if (g_map)
        pl_map_del(g_map, tid_key(os_gettid()));
    return 0;
}

int os_thread_name_exit(void)
{
    u32 expect = TN_READY;
    if (!g_state.compare_exchange_strong(expect, TN_CLOSED, std::memory_order_acq_rel))
        return 0;
    pl_map_t *map;
    {
        std::lock_guard<std::mutex> g(*g_mutex);
        map = g_map;
        g_map = nullptr;
    }
    pl_map_free(map);
    return 0;
}
