// Monotonic and wall clocks, sleeps.
#include "libpal/basic/pl_time.h"

#include <cerrno>
#include <cmath>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace
{

constexpr i64 k_ns_per_sec = 1000000000;
constexpr u32 k_forever = 0xFFFFFFFFu;

// Sleeps the whole span, resuming after signal handlers.
void sleep_span(time_t sec, long nsec)
{
    struct timespec req = {sec, nsec};
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

[[noreturn]] void sleep_forever()
{
    for (;;)
        pause();
}

} // namespace

int os_clock_get(clockid_t clock_id, os_time_rec_t *rec)
{
    struct timespec ts;
    const int r = clock_gettime(clock_id, &ts);
    if (r == 0 && rec != nullptr) {
        rec->sec = static_cast<i64>(ts.tv_sec);
        rec->nsec = static_cast<u32>(ts.tv_nsec);
    }
    return r;
}

int os_clock_realtime(os_time_rec_t *rec)
{
    return os_clock_get(CLOCK_REALTIME, rec);
}

u64 os_clock_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000u + static_cast<u64>(ts.tv_nsec);
}

u64 os_clock_us(void)
{
    return os_clock_ns() / 1000u;
}

u64 os_clock_ms(void)
{
    return os_clock_ns() / 1000000u;
}

u64 os_time_sec(void)
{
    return static_cast<u64>(time(nullptr));
}

int os_time_now_tv(os_timeval_t *rec)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (rec != nullptr) {
        rec->sec = static_cast<i64>(ts.tv_sec);
        rec->usec = static_cast<u32>(ts.tv_nsec / 1000);
    }
    return 1;
}

u64 os_uptime_ms(void)
{
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return 0;
    return static_cast<u64>(si.uptime) * 1000u;
}

void os_time_add_ms(os_time_rec_t *rec, i64 ms)
{
    if (rec == nullptr)
        return;
    if (ms == -1) {
        rec->sec = INT64_MAX;
        rec->nsec = 0;
        return;
    }
    i64 sec = ms / 1000;
    i64 nsec = static_cast<i64>(rec->nsec) + (ms % 1000) * 1000000;
    if (nsec >= k_ns_per_sec) {
        nsec -= k_ns_per_sec;
        ++sec;
    } else if (nsec < 0) {
        nsec += k_ns_per_sec;
        --sec;
    }
    // Saturate instead of wrapping: a far deadline stays far.
    i64 total;
    if (__builtin_add_overflow(rec->sec, sec, &total)) {
        rec->sec = sec > 0 ? INT64_MAX : INT64_MIN;
        rec->nsec = 0;
        return;
    }
    rec->sec = total;
    rec->nsec = static_cast<u32>(nsec);
}

void os_usleep(u64 us)
{
    sleep_span(static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000);
}

void os_msleep(u32 ms)
{
    if (ms == k_forever)
        sleep_forever();
    if (ms >= 1000)
        sleep_span(static_cast<time_t>(ms / 1000), 0);
    if (ms % 1000 != 0)
        sleep_span(0, static_cast<long>(ms % 1000) * 1000000);
}

void os_sleep(u32 s)
{
    if (s == k_forever)
        sleep_forever();
    // Whole seconds directly: s * 1000 would wrap for s >= 4294967.
    sleep_span(static_cast<time_t>(s), 0);
}

void os_sleep_double(double seconds)
{
    if (!(seconds > 0.0))
        return;
    if (seconds >= static_cast<double>(k_forever))
        seconds = static_cast<double>(k_forever - 1);
    const double whole = std::floor(seconds);
    os_sleep(static_cast<u32>(whole));
    os_msleep(static_cast<u32>((seconds - whole) * 1000.0));
}

void os_yield(void)
{
    sched_yield();
}
