#include "libpal/os/os_thread_name.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "libpal/basic/pl_sys.h"
#include "libpal/basic/pl_time.h"
#include "libpal/hash/crc16.h"

namespace
{

// TN_CLOSED: os_thread_name_exit ran; names are no longer kept or shown.
enum : u32 { TN_NONE = 0, TN_READY = 2, TN_CLOSED = 3 };

std::atomic<u32> g_state{TN_NONE};

// Each thread keeps its own name: the logger asks for it from any call,
// an allocator's failure inside a lock included, so the lookup takes no
// lock and the name is stored without allocating. An empty text: no name.
thread_local char t_name[256];

} // namespace

int os_thread_name_init(void)
{
    u32 expect = TN_NONE;
    g_state.compare_exchange_strong(expect, TN_READY, std::memory_order_acq_rel);
    return g_state.load(std::memory_order_acquire) == TN_READY ? 0 : -1;
}

int os_thread_name_set(const char *name)
{
    // The first name given readies the names; none once they are closed.
    if (!name || os_thread_name_init() != 0)
        return -1;
    // The CRC covers the padding bytes too: zero them, brace initialisation
    // does not promise that.
    os_time_rec_t now;
    memset(&now, 0, sizeof(now));
    os_clock_realtime(&now);
    char buf[sizeof(t_name)];
    snprintf(buf, sizeof(buf), "%s_%04x", name, hash_crc16(&now, sizeof(now), 0));
    // Linux takes 15 characters: the system has the name's start (ps, top,
    // the fault points' thread filter), the thread keeps the whole name.
    // The main thread's system name is the process's own (ps, top, pgrep):
    // it stays the program's.
    if (os_gettid() != u32(getpid())) {
        char sys[16];
        snprintf(sys, sizeof(sys), "%.15s", buf);
        pthread_setname_np(pthread_self(), sys);
    }
    memcpy(t_name, buf, sizeof(buf));
    return 0;
}

char *os_thread_name_get(char *buf, u32 size)
{
    if (!buf || size == 0)
        return buf;
    const unsigned long long tid = os_gettid();
    if (t_name[0] != '\0' && g_state.load(std::memory_order_acquire) == TN_READY)
        snprintf(buf, size, "%s_%llu", t_name, tid);
    else
        snprintf(buf, size, "%llu", tid);
    return buf;
}

int os_thread_name_del(void)
{
    t_name[0] = '\0';
    return 0;
}

int os_thread_name_exit(void)
{
    g_state.store(TN_CLOSED, std::memory_order_release);
    return 0;
}
