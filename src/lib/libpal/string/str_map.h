// Small string-keyed map for query and configuration pairs: one heap entry
// per pair in a slot array, in insertion order (key order once sorted).
// No locking: one thread at a time.
#pragma once

#include "libpal/basic/pl_types.h"

// Flag bits.
#define STR_MAP_KEY_IN     0x00001u // the key text is copied into the entry
#define STR_MAP_REC_KEY    0x00040u // set by str_map_init when the low four bits are 0
#define STR_MAP_KEEP_FIRST 0x00200u // adding an existing key keeps the old pair
#define STR_MAP_SORTED     0x00400u // set by str_map_sort: adds keep key order, finds bisect
#define STR_MAP_VAL_IN     0x10000u // the value text is copied into the entry
#define STR_MAP_FREE_VAL   0x20000u // a value kept as a pointer is freed (os_free) with its entry
// Keys and values both copied.
#define STR_MAP_COPY (STR_MAP_KEY_IN | STR_MAP_VAL_IN)

// Without STR_MAP_KEY_IN the map keeps the caller's key pointer, without
// STR_MAP_VAL_IN the caller's value pointer: REQUIRES they outlive the pair.
typedef struct str_map_t {
    void **items; // one heap entry per pair
    u32 count;
    u32 capacity;
    u32 flags;
} str_map_t;

// Zeroes the record and sets the flags. 0.
int str_map_init(str_map_t *m, u32 flags);
// A heap map, or NULL when memory runs out.
str_map_t *str_map_new(u32 flags);

// 0, or -1 (NULL key, or memory runs out: map unchanged). With
// STR_MAP_KEEP_FIRST an existing key keeps its pair (0). A NULL value is
// stored as "" when values are copied.
int str_map_add(str_map_t *m, const char *key, const void *value);
// Replaces the value of an existing key (the old one freed under
// STR_MAP_FREE_VAL), else adds the pair. 0 or -1.
int str_map_set(str_map_t *m, const char *key, const void *value);
// Index of the key (the first of equal keys), or -1.
int str_map_find(const str_map_t *m, const char *key);
// The value (for copied values, the text inside the entry), or NULL.
void *str_map_get(const str_map_t *m, const char *key);
// Key or value at an index, NULL out of range.
const char *str_map_key_at(const str_map_t *m, u32 i);
void *str_map_val_at(const str_map_t *m, u32 i);
// Frees the pair and closes the gap. 0, or -1 when the key is absent.
int str_map_del(str_map_t *m, const char *key);
// Frees the pair at index i and closes the gap. 0, or -1 out of range.
int str_map_del_at(str_map_t *m, u32 i);
// Frees all pairs (count 0), keeping the slot array.
void str_map_clear(str_map_t *m);
// Clear, and frees the slot array.
void str_map_exit(str_map_t *m);
// Exit, and frees a record made by str_map_new. NULL is ignored.
void str_map_free(str_map_t *m);
// Sorts by key (strcmp) and sets STR_MAP_SORTED.
void str_map_sort(str_map_t *m);
