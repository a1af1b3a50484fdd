// String vector: the list of texts that splitting fills and that many layers
// pass around. No locking: one thread at a time.
#pragma once

#include "libpal/basic/pl_types.h"

// Flag bits. The comparator bits of pl_cmp.h (CMP_F_*) choose the sort order.
#define STR_VEC_OWN      0x001u // pushed texts are copied and freed with the vector
#define STR_VEC_NOCASE   0x080u // find and sort ignore letter case
#define STR_VEC_NO_EMPTY 0x100u // empty texts are not pushed
#define STR_VEC_UNIQUE   0x200u // a text equal to an item already present is not pushed

typedef struct str_vector_t {
    char **items; // after a split (or str_vector_null_end) also NULL-terminated
    u32 count;
    u32 capacity; // pointer slots allocated
    u32 flags;
    u32 on_heap;     // 1 when made by str_vector_new
    char *split_buf; // private copy of the text last split; items point into it
    u32 split_size;  // bytes allocated for split_buf, reused when large enough
} str_vector_t;

// REQUIRES: a vector whose items point into split_buf has no STR_VEC_OWN.

// All fields 0 and the flags.
void str_vector_init(str_vector_t *v, u32 flags);
// A heap vector (on_heap 1), or NULL when memory runs out.
str_vector_t *str_vector_new(u32 flags);
// Frees owned items and the split copy; count 0, item array kept.
void str_vector_reset(str_vector_t *v);
// As reset, and frees the item array (capacity 0).
void str_vector_clear(str_vector_t *v);
// Clear, and frees the record when str_vector_new made it. NULL is ignored.
void str_vector_free(str_vector_t *v);

// 0 (also when the flags skip the text), or -1: NULL text (a checking
// assertion), or the array or the copy cannot be had (vector unchanged).
int str_vector_push_back(str_vector_t *v, const char *text);
// Index of the first item equal to text (ignoring case with STR_VEC_NOCASE),
// or -1.
int str_vector_find(const str_vector_t *v, const char *text);
// As find, always ignoring case.
int str_vector_ifind(const str_vector_t *v, const char *text);
// Removes every item equal to text (freeing owned ones), keeping the order of
// the others. Returns the number removed.
int str_vector_remove(str_vector_t *v, const char *text);
// Sorts with the comparator the flags choose; fewer than two items: no change.
void str_vector_sort(str_vector_t *v);
// Sorts and drops adjacent duplicates (freeing owned ones).
void str_vector_sort_unique(str_vector_t *v);
// Stores NULL behind the last item, growing the array when it is full
// (capacity doubled, 16 when 0). 0 or -1.
int str_vector_null_end(str_vector_t *v);
// A new NULL-terminated array of heap copies of the items (free each copy
// and the array with os_free, or strv_free), or NULL when memory runs out.
char **str_vector_dup_argv(const str_vector_t *v);
// Empties the vector (as reset), then pushes each string of the double-NUL
// list zz, reading at most max bytes (max = 0xFFFFFFFF: no limit; a string
// not ended within max is left out), then NULL-terminates the array.
// 0, or -1 when memory runs out (the strings pushed so far stay).
int str_vector_from_zz(const char *zz, u32 max, str_vector_t *v);
