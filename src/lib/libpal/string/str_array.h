// Lighter string containers: the string array (a small head over a
// NULL-terminated item array) and the string stack of iterative walks.
// No locking: one thread at a time.
#pragma once

#include "libpal/basic/pl_types.h"

// Flag bit of both: pushed texts are copied and freed with the container.
// The comparator bits of pl_cmp.h (CMP_F_*) choose the array's sort order.
#define STR_ARRAY_OWN 0x1u

typedef struct str_array_t {
    char **items; // capacity + 1 slots; items[count] is NULL
    u32 count;
    u32 capacity;
    u32 flags;
} str_array_t;

// A head with room for capacity + 1 pointers, or NULL.
str_array_t *str_array_new(u32 capacity, u32 flags);
// 0, or -1 (NULL text, or memory runs out: array unchanged). Grows when full.
int str_array_push(str_array_t *a, const char *text);
// Frees owned items from index i on, zeroes their slots, count = i (no change
// when i >= count).
void str_array_truncate(str_array_t *a, u32 i);
// Frees owned items, the item array and the head. NULL is ignored.
void str_array_free(str_array_t *a);
// As str_vector_sort / str_vector_sort_unique.
void str_array_sort(str_array_t *a);
void str_array_sort_unique(str_array_t *a);
// A new owning array (capacity 16) of copies of the fields of text split at
// any character of seps; empty fields are kept (strsep rules). NULL for a
// NULL text or when memory runs out.
str_array_t *str_array_split_dup(const char *text, const char *seps);

// In place: each `from` character standing between an odd and the following
// even occurrence of `quote` becomes `to`. Returns text.
char *str_replace_in_quotes(char *text, char quote, char from, char to);

// String stack.
#define STR_STACK_OWN 0x1u

typedef struct str_stack_t {
    char **items;
    u32 count;
    u32 capacity; // 64 at first, doubled when full
    u32 flags;
} str_stack_t;

// The item array, or NULL when memory runs out.
char **str_stack_init(str_stack_t *s, u32 flags);
// 0, or -1 (NULL text, or memory runs out: stack unchanged).
int str_stack_push(str_stack_t *s, const char *text);
// The last text, or NULL when empty. An owned text now belongs to the caller
// (free it with os_free).
char *str_stack_pop(str_stack_t *s);
// Frees owned texts and the array.
void str_stack_exit(str_stack_t *s);
