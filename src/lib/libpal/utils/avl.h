// AVL trees behind the map and set facade: `avl` maps keys to values,
// `avl_set` counts occurrences of keys. Smaller keys go left; a node's
// balance is the height of its right subtree minus that of its left.
//
// Nodes come from a fixed-size allocator and key and value copies from a
// pool (both of mem_mgr.h), which live as long as the tree. No locking of
// their own beyond the allocators': the facade's handle locks when asked to.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/memory/mem_mgr.h"
#include "libpal/utils/pl_map.h"

typedef struct avl_node_t {
    void *key;
    void *value;
    struct avl_node_t *child[2]; // [0] left, [1] right
    i32 balance;
} avl_node_t;

typedef struct avl_set_node_t {
    void *key;
    u64 count;
    struct avl_set_node_t *child[2];
    i32 balance;
} avl_set_node_t;

typedef struct avl_t {
    u32 flags;
    pl_map_cmp_fn compare_fn;
    pl_map_free_fn value_free_fn;
    void *value_free_ctx;
    mem_mgr_t *hslab; // nodes
    mem_mgr_t *hpool; // key and value copies
    avl_node_t *root;
    u64 count;
} avl_t;

typedef struct avl_set_t {
    u32 flags;
    pl_map_cmp_fn compare_fn;
    mem_mgr_t *hslab;
    mem_mgr_t *hpool;
    avl_set_node_t *root;
    u64 count;
    u64 total; // additions ever made
} avl_set_t;

// NULL (logged) when a piece cannot be made. Nonzero slab_flags or
// pool_flags end the process (a programming error).
[[nodiscard]] avl_t *avl_new(const pl_map_param_t *param);
// 0 when the key was new; -1 when it was present (its value is replaced all
// the same), for a NULL key and on failure.
int avl_insert(avl_t *avl, const void *key, void *value);
// The value, or NULL when absent.
[[nodiscard]] void *avl_get(avl_t *avl, const void *key);
// 0, or -1 when absent.
int avl_del(avl_t *avl, const void *key);
[[nodiscard]] u64 avl_count(const avl_t *avl);
// Releases the remaining values per the flags, then everything. NULL is ignored.
void avl_free(avl_t *avl);
// 1 when every balance is right and within -1..1, the keys are in order
// and the count matches; else 0.
[[nodiscard]] int avl_check(const avl_t *avl);
// Iteration: key NULL at the end. 1 while an entry is current, else 0.
int avl_iter_begin(avl_t *avl, avl_iter_t *iter, int reverse);
int avl_iter_next(avl_iter_t *iter);

[[nodiscard]] avl_set_t *avl_set_new(const pl_map_param_t *param);
// 0, or -1 for a NULL key and on failure.
[[nodiscard]] int avl_set_add(avl_set_t *set, const void *key);
// The stored key, or NULL.
[[nodiscard]] void *avl_set_add_get(avl_set_t *set, const void *key);
[[nodiscard]] int avl_set_dec(avl_set_t *set, const void *key);       // 0, or -1 when absent
int avl_set_del(avl_set_t *set, const void *key);       // 0, or -1 when absent
[[nodiscard]] void *avl_set_get(avl_set_t *set, const void *key);     // the stored key, or NULL
[[nodiscard]] u64 avl_set_get_count(avl_set_t *set, const void *key); // 0 when absent
[[nodiscard]] u64 avl_set_count(const avl_set_t *set);
void avl_set_free(avl_set_t *set);
[[nodiscard]] int avl_set_check(const avl_set_t *set);
// As for maps; iter->value holds the count as a word.
int avl_set_iter_begin(avl_set_t *set, avl_iter_t *iter, int reverse);
int avl_set_iter_next(avl_iter_t *iter);
