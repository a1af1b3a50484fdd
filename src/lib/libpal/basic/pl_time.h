// Monotonic and wall clocks, sleeps.
#pragma once

#include <ctime>

#include "libpal/basic/pl_types.h"

typedef struct os_time_rec_t {
    i64 sec;
    u32 nsec;
} os_time_rec_t;

typedef struct os_timeval_t {
    i64 sec;
    u32 usec;
} os_timeval_t;

u64 os_clock_ns(void);
u64 os_clock_us(void);
u64 os_clock_ms(void); // the clock of every time-out and elapsed time
[[nodiscard]] int os_clock_get(clockid_t clock_id, os_time_rec_t *rec);
int os_clock_realtime(os_time_rec_t *rec);
u64 os_time_sec(void);
int os_time_now_tv(os_timeval_t *rec);
u64 os_uptime_ms(void);
void os_time_add_ms(os_time_rec_t *rec, i64 ms);

void os_usleep(u64 us);
void os_msleep(u32 ms); // 0xFFFFFFFF sleeps for ever
void os_sleep(u32 s);   // 0xFFFFFFFF sleeps for ever
void os_sleep_double(double seconds);
void os_yield(void);
