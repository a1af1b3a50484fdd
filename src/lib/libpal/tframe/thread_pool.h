// Fixed pool of worker threads, each with its own task queue. Tasks are dealt
// round-robin; a worker never takes tasks from another worker's queue, so a
// long task delays only the tasks queued behind it.
//
// Task groups: a caller that hands out pointers into its own memory (blocks,
// contexts) submits through a group and may free that memory only when the
// group's pending count is 0. A time-out of a wait says nothing about what is
// still running; thread_pool_group_cancel + thread_pool_group_wait does.
//
// Thread safety: any thread may submit and wait. thread_ctx_exit must not
// race with submitters or waiters of the same pool.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/os/os_thread.h"

#define THREAD_POOL_NAME_SIZE   256u
#define THREAD_POOL_MAX_WORKERS 1024 // a larger count is refused
#define THREAD_POOL_TIMEOUT     (-2) // result of the waits when time ran out

typedef void (*thread_pool_func_t)(void *arg);

// Filled by the caller.
typedef struct thread_pool_param_t {
    i32 count;                             // workers; 0: one per online processor (written back)
    const char *name;                      // prefix of the worker names "<name>_<n>"; NULL: "pool"
    const os_thread_opts_t *thread_option; // passed to every thread start; may be NULL
} thread_pool_param_t;

typedef struct thread_pool_t thread_pool_t;
typedef struct thread_pool_group_t thread_pool_group_t;

// NULL when the count is negative or above THREAD_POOL_MAX_WORKERS, or when
// memory, a queue or a thread cannot be had (nothing is left running then;
// errno ENOMEM, or the system's refusal of a thread).
[[nodiscard]] thread_pool_t *thread_pool_init(thread_pool_param_t *param);
// The same from loose arguments, for callers that keep no parameter record.
[[nodiscard]] thread_pool_t *thread_pool_init(i32 count, const char *name,
                                              const os_thread_opts_t *thread_option);
// Stops every worker (stop flag, then join; a running task is waited for),
// frees the tasks still queued without running them, frees the pool. 0; a
// NULL pool is ignored.
int thread_ctx_exit(thread_pool_t *pool);
// Memory one submitted task holds until a worker has run it: its record and
// its queue node with their allocator headers. Callers that submit a task
// per block budget by it.
[[nodiscard]] u32 thread_pool_task_bytes(void);
// Queues func(arg) on the next worker in turn. 0, or -1 (nothing queued).
[[nodiscard]] int thead_ctx_create(thread_pool_t *pool, thread_pool_func_t func, void *arg);
// As thead_ctx_create, counted in `group` (may be NULL). -1 also when the
// group was cancelled.
[[nodiscard]] int thread_pool_submit(thread_pool_t *pool, thread_pool_group_t *group,
                                     thread_pool_func_t func, void *arg);
// 0 once no task of the pool is pending, THREAD_POOL_TIMEOUT when timeout_ms
// passed first (a negative time-out never expires), -1 for a NULL pool.
int thread_pool_wait_idle(thread_pool_t *pool, i32 timeout_ms);
[[nodiscard]] i32 thread_pool_count(const thread_pool_t *pool);
// Tasks queued or running, in the whole pool / on worker `index`.
[[nodiscard]] u32 thread_pool_pending(const thread_pool_t *pool);
[[nodiscard]] u32 thread_pool_worker_pending(const thread_pool_t *pool, i32 index);
// Name of worker `index` ("<prefix>_<index>"), NULL when out of range.
[[nodiscard]] const char *thread_pool_worker_name(const thread_pool_t *pool, i32 index);
// Index of the pool worker running the calling thread, -1 on other threads.
[[nodiscard]] i32 thread_pool_self_index(void);

// A group counts its tasks from submission until they finished or were
// dropped. NULL when memory runs out.
[[nodiscard]] thread_pool_group_t *thread_pool_group_new(void);
// Cancels the group, waits until none of its tasks is pending (a running
// task is waited for, without limit), then frees it. NULL is ignored.
void thread_pool_group_free(thread_pool_group_t *group);
// Tasks of the group queued or running.
[[nodiscard]] u32 thread_pool_group_pending(const thread_pool_group_t *group);
// As thread_pool_wait_idle, for the group's tasks only.
int thread_pool_group_wait(thread_pool_group_t *group, i32 timeout_ms);
// Queued tasks of the group are dropped unrun when a worker reaches them;
// running ones go on. Later submits to the group fail until
// thread_pool_group_reset. 0.
int thread_pool_group_cancel(thread_pool_group_t *group);
// Lets a drained group (pending 0) take tasks again: 0, or -1 while tasks of
// it are pending.
int thread_pool_group_reset(thread_pool_group_t *group);
// 1 when cancelled (so a long task may stop early), else 0.
[[nodiscard]] int thread_pool_group_cancelled(const thread_pool_group_t *group);
// A task of the group that failed at its worker's edge (out of memory)
// since the group was made or reset: its status (VERR_NO_MEMORY) and, in
// why, its cause; 0 when none did. Read once the group's tasks are done.
[[nodiscard]] int thread_pool_group_failed(const thread_pool_group_t *group, char *why, u32 size);
