// Open-addressing hash dictionaries behind the map and set facade:
// `dict` maps keys to values, `dict2` counts occurrences of keys.
//
// Slots hold the key word: DICT_KEY_EMPTY marks a never-used slot and
// DICT_KEY_DELETED a removed one, so neither is a valid key. The table is a
// power of two, grows when live plus deleted slots reach two thirds, and is
// rebuilt at the same size when growth is not due but removed slots pile up.
// No locking: the facade's handle locks when asked to.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_types.h"
#include "libpal/utils/pl_map.h"

#define DICT_KEY_EMPTY   ((uintptr_t)0)
#define DICT_KEY_DELETED (~(uintptr_t)0)
#define DICT_MIN_SIZE    8u

typedef struct dict_slot_t {
    uintptr_t key;
    void *value;
    u32 hash;
} dict_slot_t;

typedef struct dict_t {
    u32 flags;
    u32 fill; // live plus deleted slots (re-used deleted slots count again)
    u32 used; // live entries
    u32 size; // slots
    dict_slot_t *table;
    pl_map_key_data_fn key_data_fn;
    pl_map_cmp_fn compare_fn;
    pl_map_free_fn key_free_fn;
    void *key_free_ctx;
    pl_map_free_fn value_free_fn;
    void *value_free_ctx;
} dict_t;

typedef struct dict2_slot_t {
    uintptr_t key;
    u64 count;
    u32 hash;
} dict2_slot_t;

typedef struct dict2_t {
    u32 flags;
    u32 fill;
    u32 used;
    u32 size;
    dict2_slot_t *table;
    pl_map_key_data_fn key_data_fn;
    pl_map_cmp_fn compare_fn;
    pl_map_free_fn key_free_fn;
    void *key_free_ctx;
} dict2_t;

// A cell of dict_get_key_list's result; free the list with dict_key_list_free.
typedef struct dict_key_cell_t {
    char *key;
    struct dict_key_cell_t *next;
} dict_key_cell_t;

// Flags and functions from param (NULL: all defaults). NULL when memory runs out.
[[nodiscard]] dict_t *dict_new(const pl_map_param_t *param);
// 0 for a new or a replaced entry; -1 for an invalid key or on failure, with
// the dictionary as it was.
[[nodiscard]] int dict_set(dict_t *d, const void *key, void *value);
// The value, or NULL when absent.
[[nodiscard]] void *dict_get(dict_t *d, const void *key);
// 0, or -1 when absent.
int dict_del(dict_t *d, const void *key);
[[nodiscard]] u32 dict_count(const dict_t *d);
// From slot index idx: the next live slot's key and value and the index
// after it; -1 with key and value NULL at the end.
i64 dict_next(const dict_t *d, i64 idx, void **key, void **value);
// Grows the table for the live entries, or rebuilds it at its size to purge
// removed slots. 0, or -1 (table unchanged).
[[nodiscard]] int dict_resize(dict_t *d);
// REQUIRES d != NULL. Releases the remaining keys and values per the flags.
void dict_exit(dict_t *d);
// For string keys: a new list of key copies in slot order in *out (NULL for
// an empty or an integer-keyed dictionary, or when memory runs out). Returns
// -1, the end mark of its walk, in every case.
[[nodiscard]] int dict_get_key_list(dict_t *d, dict_key_cell_t **out);
void dict_key_list_free(dict_key_cell_t *list);

[[nodiscard]] dict2_t *dict2_new(const pl_map_param_t *param);
// A new key gets count 1, a present one grows by 1. 0, or -1.
[[nodiscard]] int dict2_add(dict2_t *d, const void *key);
// As dict2_add; the stored key, or NULL on failure.
[[nodiscard]] void *dict2_add_get(dict2_t *d, const void *key);
// Count 1 removes the key, else it drops by 1. 0, or -1 when absent.
[[nodiscard]] int dict2_dec(dict2_t *d, const void *key);
// 0, or -1 when absent.
[[nodiscard]] int dict2_del(dict2_t *d, const void *key);
// The key's count; 0 when absent.
[[nodiscard]] u64 dict2_get(dict2_t *d, const void *key);
// The stored key, or NULL.
[[nodiscard]] void *dict2_get_key(dict2_t *d, const void *key);
[[nodiscard]] int dict2_has(dict2_t *d, const void *key); // 1 or 0
[[nodiscard]] u32 dict2_count(const dict2_t *d);
[[nodiscard]] i64 dict2_next(const dict2_t *d, i64 idx, void **key, u64 *count);
[[nodiscard]] int dict2_resize(dict2_t *d);
void dict2_exit(dict2_t *d);
