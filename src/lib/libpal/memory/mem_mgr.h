// Allocator managers over a tracked-allocation buffer (lbuf_t), so that
// everything a structure allocated can be released at once: a fixed-size
// ("slab") and a variable-size ("pool") manager.
//
// Thread safety: a manager locks through its lbuf; clear and exit are for a
// manager that no other thread uses at that moment.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/memory/lbuf.h"

typedef struct mem_mgr_t {
    u32 flags;     // must be 0
    lbuf_t *lbuf;  // owned
    u32 item_size; // slab form
    void *(*malloc)(lbuf_t *lb, u32 size);
    void (*free)(lbuf_t *lb, void *p); // NULL: frees are ignored
    void (*clear)(lbuf_t *lb);
    void (*exit)(lbuf_t *lb);
} mem_mgr_t;

// flags must be 0 (anything else ends the process: a programming error);
// alloc_opt is not read. NULL when memory runs out.
[[nodiscard]] mem_mgr_t *mem_slab_mgr_init(u32 flags, const void *alloc_opt, u32 item_size);
[[nodiscard]] mem_mgr_t *mem_pool_mgr_init(u32 flags, const void *alloc_opt);

// One item of item_size bytes, not zeroed / zeroed. NULL on failure.
[[nodiscard]] void *mem_slab_mgr_malloc(mem_mgr_t *mgr);
[[nodiscard]] void *mem_slab_mgr_calloc(mem_mgr_t *mgr);
void mem_slab_mgr_free(mem_mgr_t *mgr, void *p);
// Releases every item.
void mem_slab_mgr_clear(mem_mgr_t *mgr);
// Releases every item, the lbuf and the manager. NULL is ignored.
void mem_slab_mgr_exit(mem_mgr_t *mgr);

[[nodiscard]] void *mem_pool_mgr_malloc(mem_mgr_t *mgr, u32 size);
void mem_pool_mgr_free(mem_mgr_t *mgr, void *p);
// A copy of s (strlen + 1 bytes) owned by the manager; NULL for NULL s or on
// failure.
[[nodiscard]] char *mem_pool_mgr_strdup(mem_mgr_t *mgr, const char *s);
void mem_pool_mgr_clear(mem_mgr_t *mgr);
void mem_pool_mgr_exit(mem_mgr_t *mgr);
