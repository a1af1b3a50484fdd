// Named threads with a shared handle through which the owner waits, joins or
// lets go, and the memory-pressure pacing sleep of long worker loops.
//
// Ownership: one owner per thread calls os_thread_wait / os_thread_exit /
// os_thread_wait_kill_exit. The record is freed exactly once, by whichever
// side lets go last (one atomic state word decides). The handle must not be
// used after os_thread_exit or os_thread_wait_kill_exit.
//
// Stopping is cooperative: the owner sets its own stop flag (or calls
// os_thread_cancel, which the thread reads with os_thread_stop_requested)
// and joins. Nothing here cancels a thread asynchronously.
#pragma once

#include "libpal/basic/pl_types.h"

// Stack size when neither the caller nor KP_THREAD_STACK_SIZE gives one.
#define OS_THREAD_STACK_SIZE_DEFAULT 0x40000u
#define OS_THREAD_NAME_MAX           256u // with the NUL

typedef struct os_thread_t os_thread_t;

// Carried to the new thread; changes nothing on Linux.
typedef struct os_thread_opts_t {
    u32 flags;
    u32 param;
} os_thread_opts_t;

typedef u32 (*os_thread_func_t)(void *arg);

// Starts func(arg) on a new thread named after `name` (decorated by
// os_thread_name_set, removed when func returns), with INT, QUIT, TERM and
// HUP blocked: they reach the thread that did not start here (the main
// thread), which sees them between its own steps. stack_size 0: the byte count
// of KP_THREAD_STACK_SIZE, else OS_THREAD_STACK_SIZE_DEFAULT. opts may be NULL.
// name and func must not be NULL. NULL when memory runs out or the system
// refuses the thread.
os_thread_t *os_thread_init2(const char *name, os_thread_func_t func, void *arg, u32 stack_size,
                             const os_thread_opts_t *opts);
os_thread_t *os_thread_init(const char *name, os_thread_func_t func, void *arg, u32 stack_size);

// 0 when joined (*result, when given, gets func's value; 0 when the thread
// was joined before), -2 on time-out (the thread runs on, the handle stays
// valid), -1 when the join failed. timeout_ms 0 does not wait; any negative
// value waits without limit.
int os_thread_wait(os_thread_t *thread, i32 timeout_ms, u32 *result);
// Asks the thread to stop: os_thread_stop_requested() turns 1 on that thread.
// 0, or -1 for a NULL handle.
int os_thread_cancel(os_thread_t *thread);
// Lets go of the handle: 0 when the record was freed now, -1 while the thread
// still runs (it frees the record when it ends).
int os_thread_exit(os_thread_t *thread);
// Waits up to timeout_ms; when the thread has not ended by then, asks it to
// stop and waits for it to end. Then releases the handle. Returns the first
// wait's result (-2: it did not end in time). Except after a failed join
// (-1), the thread has ended on return, so the caller may free what it uses.
int os_thread_wait_kill_exit(os_thread_t *thread, i32 timeout_ms, u32 *result);
// Ends the calling thread with `result` (unwinding its stack).
PL_NORETURN void os_thread_self_exit(u32 result);
// 1 when the owner of the calling thread asked it to stop (os_thread_cancel),
// else 0 (also on threads not started here).
int os_thread_stop_requested(void);

// Control record of the memory-pressure sleep, kept by the caller between
// calls and zeroed before the first. Fields <= 0 take their defaults.
typedef struct os_mem_sleep_t {
    i32 threshold;   // percent in use; default 80
    i32 check_ms;    // default 500
    i32 log_ms;      // default 15000
    u64 last_log_ms; // os_clock_ms of the last log line
    u64 last_check_ms;
} os_mem_sleep_t;

// Memory in use in percent, 0 when the total is unknown.
int os_mem_usage(void);
// Sleeps when memory use is at or above the threshold, longer the higher it
// is (at most 2000 ms). Returns the ms slept.
u32 os_mem_check_usage_sleep(os_mem_sleep_t *ctl);
// The sleep for a usage: ((usage - threshold)^2 + 100) * 2 ms, at most 2000;
// 0 below the threshold.
u32 os_mem_sleep_ms(int usage, int threshold);

// Test seam: stand-ins for the usage figure and the sleep (NULL members: the
// real ones). Not thread-safe: tests only.
typedef struct os_mem_sleep_seam_t {
    int (*usage)(void);
    void (*sleep_ms)(u32 ms);
} os_mem_sleep_seam_t;
void os_mem_sleep_set_seam(const os_mem_sleep_seam_t *seam);
