// Maps (key to value) and counted sets (key to number of occurrences) behind
// one facade: an open-addressing hash dictionary (kinds 0 and 1, the default)
// or an AVL tree (kind 2, iterates in key order).
//
// Keys and values are pointer-width words: an integer, an address or a
// string. Key 0 (NULL) is never a valid key: lookups refuse it and it marks
// the end of an iteration. The hash backends also refuse the all-ones word.
//
// Thread safety: a handle made with `locked` takes its own mutex around set,
// del, get, foreach and get_at (maps) and add, add_get, dec, del, get and has
// (sets). Counts and iteration take no lock: a caller that shares a handle
// brackets iteration with pl_map_lock()/pl_map_unlock(). Unlocked handles
// are for one thread. A map must not change during an iteration.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_types.h"

// Key and value flags (the `flags` field).
#define PL_MAP_F_KEY_COPY    0x00001u // string keys; the container stores a copy
#define PL_MAP_F_KEY_FREE    0x00002u // hash: keys go to key_free_fn on removal and at free
#define PL_MAP_F_KEY_STR     0x00010u // string keys, stored as given
#define PL_MAP_F_VAL_COPY    0x10000u // maps: string values; the container stores a copy
#define PL_MAP_F_VAL_FREE    0x20000u // maps: replaced and removed values are released
#define PL_MAP_F_VAL_FREE_FN 0x40000u // AVL map: replaced and removed values go to value_free_fn

enum { PL_MAP_KIND_HASH0 = 0, PL_MAP_KIND_HASH = 1, PL_MAP_KIND_AVL = 2 };

// The bytes of a key that are hashed, and their count in *len.
typedef const void *(*pl_map_key_data_fn)(const void *key, u32 *len);
// Hash: equality (0 = equal). AVL: ordering (<0, 0, >0).
typedef int (*pl_map_cmp_fn)(const void *a, const void *b);
// Releases a key or a value; ctx is the matching *_free_ctx.
typedef void (*pl_map_free_fn)(void *ctx, void *p);
// Result not read.
typedef int (*pl_map_foreach_fn)(void *ctx, void *key, void *value);

// Zero it, then fill what differs from the defaults.
typedef struct pl_map_param_t {
    u32 kind;                       // PL_MAP_KIND_*; anything else makes creation fail
    u32 flags;                      // PL_MAP_F_*
    u32 locked;                     // nonzero: the handle gets its own mutex
    u32 slab_flags;                 // AVL: node allocator flags; must be 0
    u32 pool_flags;                 // AVL: copy pool flags; must be 0
    const void *alloc_opt;          // AVL: handed to the allocators, not read
    pl_map_key_data_fn key_data_fn; // hash; default pl_map_key_len
    pl_map_cmp_fn compare_fn;       // hash default: strcmp on string keys; AVL: cmp_key_get_proc
    pl_map_free_fn key_free_fn;     // hash; default: the base allocator
    void *key_free_ctx;
    pl_map_free_fn value_free_fn; // hash default: the base allocator; AVL: none
    void *value_free_ctx;
} pl_map_param_t;

typedef struct pl_map_t {
    u32 kind; // PL_MAP_KIND_HASH or PL_MAP_KIND_AVL
    void *backend;
    struct mutex_t *mutex; // NULL when not locked
} pl_map_t;

typedef struct pl_set_t {
    u32 kind;
    void *backend;
    struct mutex_t *mutex;
} pl_set_t;

#define PL_AVL_ITER_DEPTH 100

// Position in an AVL tree: an explicit stack, since nodes keep no parent.
typedef struct avl_iter_t {
    void *key;
    void *value;
    void *node;
    void *stack[PL_AVL_ITER_DEPTH];
    u32 depth;
    u32 dir; // 0 ascending, 1 descending
} avl_iter_t;

// Caller-owned iteration record for maps and sets.
typedef struct pl_map_iter_t {
    union {
        i64 slot; // hash: index of the next slot to examine
        avl_iter_t avl;
    } pos;
    void *key; // NULL at the end
    union {
        void *value; // maps
        u64 count;   // sets
    };
} pl_map_iter_t;

// Default key_data_fn: the key as a string and its strlen (length 0 for NULL).
const void *pl_map_key_len(const void *key, u32 *len);

// NULL for an unknown kind or when memory runs out.
[[nodiscard]] pl_map_t *pl_map_new(const pl_map_param_t *param);
// An unlocked hash map with the default functions.
[[nodiscard]] pl_map_t *pl_map_new_simple(u32 flags);
// Releases the remaining keys and values per the flags. NULL is ignored.
void pl_map_free(pl_map_t *map);
// Hash: 0 for a new or a replaced entry. AVL: 0 for a new key, -1 for a
// present one (its value is replaced all the same). -1 on failure.
int pl_map_set(pl_map_t *map, const void *key, void *value);
// 0, or -1 when absent. The key and value are released per the flags.
int pl_map_del(pl_map_t *map, const void *key);
// The value; NULL when absent.
[[nodiscard]] void *pl_map_get(pl_map_t *map, const void *key);
// The value, or def when it is NULL or absent.
[[nodiscard]] void *pl_map_get_def(pl_map_t *map, const void *key, void *def);
// Number of entries; all-ones for an unusable handle.
[[nodiscard]] u64 pl_map_count(const pl_map_t *map);
// Place iter on the first entry (hash: slot order; AVL: smallest key, or the
// largest with reverse 1) / on the next one. 1 while an entry is current, 0
// at the end (iter->key NULL).
int pl_map_iter_begin(pl_map_t *map, pl_map_iter_t *iter, int reverse);
int pl_map_iter_next(pl_map_t *map, pl_map_iter_t *iter);
// Calls func(ctx, key, value) for every entry in iteration order, under the
// mutex: func must not call back into this map. 0, or -1 for a bad handle.
int pl_map_foreach(pl_map_t *map, pl_map_foreach_fn func, void *ctx);
// The index-th entry in iteration order; -1 (outputs untouched) when index
// is not below the count.
[[nodiscard]] int pl_map_get_at(pl_map_t *map, u64 index, void **key, void **value);
void pl_map_lock(pl_map_t *map);
void pl_map_unlock(pl_map_t *map);

[[nodiscard]] pl_set_t *pl_set_new(const pl_map_param_t *param);
[[nodiscard]] pl_set_t *pl_set_new_simple(u32 flags);
void pl_set_free(pl_set_t *set);
// A new key gets count 1, a present key's count grows by 1. 0, or -1.
[[nodiscard]] int pl_set_add(pl_set_t *set, const void *key);
// As pl_set_add; the stored key (the container's copy under
// PL_MAP_F_KEY_COPY) or NULL on failure.
[[nodiscard]] void *pl_set_add_get(pl_set_t *set, const void *key);
// Count 1 removes the key, a larger count drops by 1. 0, or -1 when absent.
[[nodiscard]] int pl_set_dec(pl_set_t *set, const void *key);
// Removes the key whatever its count. 0, or -1 when absent.
int pl_set_del(pl_set_t *set, const void *key);
// The stored key, or NULL.
[[nodiscard]] void *pl_set_get(pl_set_t *set, const void *key);
[[nodiscard]] int pl_set_has(pl_set_t *set, const void *key); // 1 or 0
// Number of distinct keys; all-ones for an unusable handle.
[[nodiscard]] u64 pl_set_count(const pl_set_t *set);
// As for maps, with iter->count in place of the value.
int pl_set_iter_begin(pl_set_t *set, pl_map_iter_t *iter, int reverse);
int pl_set_iter_next(pl_set_t *set, pl_map_iter_t *iter);
void pl_set_lock(pl_set_t *set);
void pl_set_unlock(pl_set_t *set);
