// Blocking first-in-first-out hand-over: any number of producer threads, one
// consumer thread, optional bound on the number of items, waits with
// time-outs in milliseconds (0: no wait, -1: no limit).
//
// Items are opaque pointers. With `not_alloc_node` each item is its own node:
// its first pointer-sized field is the link, owned by the queue while the item
// is queued. Otherwise the queue allocates one small node per push.
//
// Thread safety: push from any thread; pop from exactly one thread.
// queue_close() wakes nobody: no thread may be inside (or about to enter) a
// push or pop when the queue is closed.
#pragma once

#include "libpal/basic/pl_types.h"

typedef void (*queue_free_fn)(void *ctx, void *item);

// Zero it, then fill what is needed.
typedef struct queue_param_t {
    void *ctx;             // first argument of free_fn
    u32 max_count;         // 0: unbounded; else pushes wait while this many are queued
    u8 not_alloc_node;     // 1: items are their own nodes
    queue_free_fn free_fn; // releases items removed by queue_del/queue_clear; may be NULL
} queue_param_t;

typedef struct queue_t queue_t;

// param NULL: unbounded, allocating nodes, no free function. NULL on failure.
[[nodiscard]] queue_t *queue_create(const queue_param_t *param);
// queue_clear(), then releases the queue. 0.
int queue_close(queue_t *q);

// 0 queued; -2 no room came within the time-out; -1 other failure.
[[nodiscard]] int queue_push_wait(queue_t *q, void *item, i32 timeout_ms);
[[nodiscard]] int queue_push(queue_t *q, void *item);
// The oldest item, or NULL when none came within the time-out. Consumer only.
[[nodiscard]] void *queue_pop_wait(queue_t *q, i32 timeout_ms);
[[nodiscard]] void *queue_pop(queue_t *q);

[[nodiscard]] i32 queue_size(queue_t *q);
[[nodiscard]] int queue_empty(queue_t *q);
[[nodiscard]] int queue_isfull(queue_t *q);
// 0 removed (free_fn called), -1 not queued. Only for queues that allocate nodes.
int queue_del(queue_t *q, void *item);
// Removes every item; free_fn is called only for queues that allocate nodes. 0.
int queue_clear(queue_t *q);

// Internal, for tests: signals both events with nobody waiting, leaving the
// kind of stale signal that earlier traffic can leave behind.
int queue__signal_events(queue_t *q);
