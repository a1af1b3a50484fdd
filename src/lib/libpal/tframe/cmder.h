// cmder: a named worker thread with its own blocking queue and an optional
// periodic timer. Other threads post work; the thread runs it one item at a
// time, in posting order. Three kinds of work: a message (number, private copy
// of some bytes, argument) for the message procedure, a function call, and a
// command whose poster waits for the command procedure's result.
//
// Between items, and whenever the queue stays empty for one interval, the
// thread calls the timer procedure once the interval has passed since its
// last call (the first call comes at start, before the cmder is ready).
//
// Thread safety: every post, wait and query may be called from any thread.
// Handlers run only on the cmder thread, so they never run concurrently.
// cmder_init and cmder_exit are called from threads other than the cmder's.
// Calls that are inside the cmder when cmder_exit runs are finished (queued
// work is dropped, waiting posters are released) before the record is freed;
// a call that starts after cmder_exit has begun is the caller's fault.
#pragma once

#include <atomic>

#include "libpal/basic/pl_types.h"
#include "libpal/os/os_thread.h"

#define CMDER_READY_STATUS 1u

// cmder_status values.
enum {
    CMDER_STARTING = 0, // also while init_proc runs again
    CMDER_READY = 1,
    CMDER_STOPPED = 2,
};

// Handed to every procedure. Cleared before each call; the thread fills user,
// arg, len (messages) and current (commands). init_proc and exit_proc get a
// cleared record.
typedef struct cmder_state_t {
    std::atomic<u32> exit;           // 1 ends the thread's loop (handlers and cmder_exit set it)
    const std::atomic<u32> *current; // a command: its cancel word (1 once the poster gave up)
    u32 need_reinit;                 // 1: run init_proc again after the current item
    void *user;                      // cmder_param_t.user
    void *arg;                       // the item's argument; NULL for the timer
    u32 len;                         // a message: byte count of its data
} cmder_state_t;

typedef void (*cmder_proc_fn)(cmder_state_t *state);
typedef i32 (*cmder_cmd_fn)(const char *cmd, void *data, cmder_state_t *state);
// data: the message's private copy (valid during the call), or NULL.
typedef void (*cmder_msg_fn)(u32 cmd, void *data, cmder_state_t *state);
// Releases what a message's argument holds; runs after every message, also
// for messages dropped at exit and when there is no msg_proc.
typedef void (*cmder_after_msg_fn)(void *user, void *arg);
typedef void (*cmder_func_fn)(void *arg);

// The caller's description, copied at creation. Zero it, then fill.
typedef struct cmder_param_t {
    void *user;
    u32 queue_limit;          // 0: unbounded
    u32 timer_interval_ms;    // 0: 1000
    const char *name;         // thread name
    cmder_proc_fn init_proc;  // may set state->exit to refuse the start
    cmder_proc_fn exit_proc;  // when the loop ends (not when init_proc refused)
    cmder_proc_fn timer_proc; // NULL: no timer
    cmder_cmd_fn cmd_proc;
    cmder_msg_fn msg_proc;
    cmder_after_msg_fn after_msg;
    os_thread_opts_t thread_option;
} cmder_param_t;

typedef struct cmder_t cmder_t;
// A posted function call (cmder_post_func2), finished with cmder_wait_close_func.
typedef struct cmder_func_t cmder_func_t;

// Starts the thread (does not wait for it). NULL on failure, errno ENOMEM
// or the system's refusal of the thread.
[[nodiscard]] cmder_t *cmder_init(const cmder_param_t *param);
// Stops the thread (stop flag and join), hands queued messages to after_msg,
// releases waiting posters, frees the cmder. NULL is ignored. 0.
int cmder_exit(cmder_t *cmder);

// 0; -3 not ready; -4 no memory; -2 the queue did not take it within timeout_ms.
int cmder_post_msg(cmder_t *cmder, u32 cmd, const void *data, u32 len, void *arg, i32 timeout_ms);
// The text with its NUL as data (none for NULL).
int cmder_post_msg3(cmder_t *cmder, u32 cmd, const char *text, void *arg, i32 timeout_ms);
int cmder_post_str(cmder_t *cmder, const char *text);
int cmder_post_str_arg(cmder_t *cmder, const char *text, void *arg);

// The queued node, or NULL. With free_after_run the node frees itself after
// the run and the result must not be used.
[[nodiscard]] cmder_func_t *cmder_post_func_imp(cmder_t *cmder, const char *name, u8 free_after_run,
                                                cmder_func_fn func, void *arg);
// 0, or -1; the node frees itself after the run.
int cmder_post_func(cmder_t *cmder, const char *name, cmder_func_fn func, void *arg);
// The node, to be finished with cmder_wait_close_func.
[[nodiscard]] cmder_func_t *cmder_post_func2(cmder_t *cmder, const char *name, cmder_func_fn func,
                                             void *arg);
// Finishes a node of cmder_post_func2: a queued node is withdrawn (never
// runs), a running one is waited for up to timeout_ms, a done one is freed.
// 0; -1 when it still ran at the time-out (the thread frees it when done) or
// was dropped at exit without running. The node must not be used afterwards.
int cmder_wait_close_func(cmder_func_t *node, i32 timeout_ms);

// Posts the command and waits up to timeout_ms (-1: no limit) for cmd_proc's
// result. -3 not ready (or the cmder ended before it ran); -2 the queue did
// not take it; -1 withdrawn before it ran. Never returns while the thread can
// still reach the command.
i32 cmder_exec_wait2(cmder_t *cmder, const char *cmd, void *data, i32 timeout_ms, void *arg);
i32 cmder_exec_wait(cmder_t *cmder, const char *cmd, void *data, i32 timeout_ms);

// 0 once everything posted so far has been handled; -2 time-out (0: only
// looks, negative: no limit); -4 *abort became nonzero.
int cmder_wait_idle(cmder_t *cmder, i32 timeout_ms, const u32 *abort);
// 0 once ready; -1 after `tries` checks 1 ms apart.
int cmder_wait_ready(cmder_t *cmder, i32 tries);
[[nodiscard]] u32 cmder_pending(cmder_t *cmder);
[[nodiscard]] u32 cmder_status(cmder_t *cmder);
