// Tracked allocations: every block handed out is linked into the buffer's
// list, so a pool user can walk its live objects and release them all at once.
//
// Thread safety: the buffer's mutex guards the list and the count.
// lbuf_lock() marks the calling thread as holder; the holder's lbuf_free(),
// lbuf_malloc() and lbuf_has() use the mutex it already holds, so it may free
// items while it walks, and every other thread waits for lbuf_unlock().
// on_alloc/on_free run outside the mutex unless the holder calls.
// lbuf_clear() takes no lock: only for a buffer that no other thread uses at
// that moment.
#pragma once

#include <cstdarg>

#include "libpal/basic/pl_types.h"

typedef struct list_node_t list_node_t;

typedef void (*lbuf_item_fn)(void *payload, void *user);

// Every field may be 0.
typedef struct lbuf_conf_t {
    const char *name; // copied
    lbuf_item_fn on_alloc;
    lbuf_item_fn on_free;
    void *user;
    u32 item_size; // what lbuf_slab_malloc() hands out
} lbuf_conf_t;

typedef struct lbuf_t lbuf_t;

// Walk state; use under lbuf_lock(). The returned item may be freed at once.
typedef struct lbuf_iter_t {
    list_node_t *next;
    list_node_t *head;
} lbuf_iter_t;

// conf may be NULL (all fields 0). NULL when memory runs out.
[[nodiscard]] lbuf_t *lbuf_init(const lbuf_conf_t *conf);
// lbuf_clear(), then releases the buffer. NULL is ignored.
void lbuf_exit(lbuf_t *lb);

// Payloads are aligned for any type. NULL when memory runs out.
[[nodiscard]] void *lbuf_malloc(lbuf_t *lb, u32 size);
[[nodiscard]] void *lbuf_malloc0(lbuf_t *lb, u32 size, int zeroed);
[[nodiscard]] void *lbuf_slab_malloc(lbuf_t *lb);
[[nodiscard]] char *lbuf_strdup(lbuf_t *lb, const char *s);
[[nodiscard]] char *lbuf_strndup(lbuf_t *lb, const char *s, u32 n);
[[nodiscard]] char *lbuf_asprintf(lbuf_t *lb, const char *fmt, ...) PL_PRINTF(2, 3);
// The length, or -1 (*out NULL).
[[nodiscard]] int lbuf_vasprintf(lbuf_t *lb, char **out, const char *fmt, va_list va) PL_PRINTF(3, 0);
// NULL ptr allocates; size 0 frees and gives NULL; a size not above the
// item's keeps ptr; a larger one moves the payload (NULL, old item kept,
// when memory runs out).
[[nodiscard]] void *lbuf_realloc(lbuf_t *lb, void *ptr, u32 size);
// NULL is ignored.
void lbuf_free(lbuf_t *lb, void *ptr);

[[nodiscard]] u64 lbuf_count(lbuf_t *lb);
[[nodiscard]] int lbuf_has(lbuf_t *lb, const void *ptr);
void lbuf_clear(lbuf_t *lb);

void lbuf_lock(lbuf_t *lb);
void lbuf_unlock(lbuf_t *lb);

void lbuf_iter_init(lbuf_t *lb, lbuf_iter_t *iter);
void *lbuf_iter_next(lbuf_iter_t *iter);
