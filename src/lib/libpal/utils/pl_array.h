// Growable arrays: elem_array_t for elements of any fixed size and the typed
// family (u8, u16, i32, u32, u64, pointer) sharing one layout. Both keep at
// least one zeroed element after the last used one, so a pointer array is
// always NULL-terminated. Also NULL-terminated string-pointer arrays (strv)
// and the growth rule of the string containers' item arrays. No locking.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/utils/pl_cmp.h"

// data holds capacity + 1 elements; those from index count on are zero.
typedef struct elem_array_t {
    void *data;
    u32 count;
    u32 capacity;
    u32 elem_size;
} elem_array_t;

// The typed family: one layout, data typed by the element.
template <typename T> struct typed_array_t {
    T *data; // capacity + 1 elements, zero from index count on
    u32 count;
    u32 capacity;
};
typedef typed_array_t<u8> u8_array_t;
typedef typed_array_t<u16> u16_array_t;
typedef typed_array_t<i32> i32_array_t;
typedef typed_array_t<u32> u32_array_t;
typedef typed_array_t<u64> u64_array_t;
typedef typed_array_t<void *> ptr_array_t;

// An index of all ones in del_at means the last element; an n of all ones in
// del_range means up to the end.
#define PL_ARRAY_LAST 0xFFFFFFFFu

// The fifteen operations of each typed array, named <array>_<operation>:
//   new(capacity)             new array (capacity 0 means 8); NULL when memory runs out
//   push(arr, v)              0, or -1 when growing fails (array unchanged)
//   del_at(arr, index)        0; -1 when index >= count (0 on an empty array)
//   del_range(arr, index, n)  0; -1 when index >= count (0 on an empty array)
//   remove(arr, v)            former index of the first element equal to v, or -1
//   find(arr, v)              index of the first element equal to v, or -1
//   count(arr, v)             number of elements equal to v
//   free(arr)                 frees data and head (pointer items are not freed); NULL ignored
//   clear(arr)                count 0, capacity kept
//   sort(arr, descending)     three-way quicksort by value (pointers by address)
//   sort_order(arr)           PL_ORDER_* of the ascending order
//   reverse(arr)              reverses in place
//   unique(arr)               on a sorted array, drops elements equal to the one kept before
//   bsearch(arr, v)           on an ascending array: index of an element equal to v, or -1
//   get(arr, index, out)      0 with the element in *out; -1 when index >= count
#define PL_TYPED_ARRAY_DECL(name, T)                                                               \
    name##_t *name##_new(u32 capacity);                                                            \
    int name##_push(name##_t *arr, T v);                                                           \
    int name##_del_at(name##_t *arr, u32 index);                                                   \
    int name##_del_range(name##_t *arr, u32 index, u32 n);                                         \
    int name##_remove(name##_t *arr, T v);                                                         \
    int name##_find(const name##_t *arr, T v);                                                     \
    u32 name##_count(const name##_t *arr, T v);                                                    \
    void name##_free(name##_t *arr);                                                               \
    void name##_clear(name##_t *arr);                                                              \
    void name##_sort(name##_t *arr, int descending);                                               \
    int name##_sort_order(const name##_t *arr);                                                    \
    void name##_reverse(name##_t *arr);                                                            \
    void name##_unique(name##_t *arr);                                                             \
    int name##_bsearch(const name##_t *arr, T v);                                                  \
    int name##_get(const name##_t *arr, u32 index, T *out);

PL_TYPED_ARRAY_DECL(u8_array, u8)
PL_TYPED_ARRAY_DECL(u16_array, u16)
PL_TYPED_ARRAY_DECL(i32_array, i32)
PL_TYPED_ARRAY_DECL(u32_array, u32)
PL_TYPED_ARRAY_DECL(u64_array, u64)
PL_TYPED_ARRAY_DECL(ptr_array, void *)

// Sorts a pointer array with the caller's comparator (pointers to elements).
void ptr_array_sort_cmp(ptr_array_t *arr, pl_cmp_fn cmp);

// Grows an item array *items of *capacity items of item_size bytes: 0 becomes
// 16, then x4 while at most 65535, x2 above. The new part is not zeroed.
// 0, or -1 when reallocation fails or the size would overflow (nothing changed).
[[nodiscard]] int pl_array_grow(void **items, u32 *capacity, u32 item_size);

// Element arrays. A capacity of 0 means 8; elem_size must not be 0.
[[nodiscard]] elem_array_t *elem_array_new(u32 capacity, u32 elem_size);
void elem_array_free(elem_array_t *arr);
// Address of a new zeroed element at the end, or NULL when growing fails.
[[nodiscard]] void *elem_array_push_slot(elem_array_t *arr);
// The new element holding a copy of elem_size bytes from elem, or NULL.
[[nodiscard]] void *elem_array_push(elem_array_t *arr, const void *elem);
[[nodiscard]] int elem_array_add(elem_array_t *arr, const void *elem);
[[nodiscard]] int elem_array_del_at(elem_array_t *arr, u32 index);
[[nodiscard]] int elem_array_del_range(elem_array_t *arr, u32 index, u32 n);
// Equality below is byte equality of elem_size bytes.
int elem_array_remove(elem_array_t *arr, const void *elem);
[[nodiscard]] void *elem_array_get(const elem_array_t *arr, u32 index);
[[nodiscard]] int elem_array_find(const elem_array_t *arr, const void *elem);
[[nodiscard]] u32 elem_array_count(const elem_array_t *arr, const void *elem);
void elem_array_clear(elem_array_t *arr);
void elem_array_sort(elem_array_t *arr, pl_cmp_fn cmp);
void elem_array_reverse(elem_array_t *arr);
// pl_bsearch(key, data, count, elem_size, cmp): index or -1.
[[nodiscard]] int elem_array_bsearch(const elem_array_t *arr, const void *key, pl_cmp_fn cmp);

// String-pointer arrays: NULL-terminated arrays of separately allocated items.
// n + 1 pointers, the last NULL; with item_size not 0 the first n are new
// zeroed blocks of item_size bytes, else NULL.
[[nodiscard]] char **strv_new(u32 n, u32 item_size);
void strv_free(char **arr);
// Items before the NULL; -1 for NULL.
[[nodiscard]] int strv_count(char *const *arr);
[[nodiscard]] char **strv_dup(char *const *arr);
// Splits text at any separator character (empty fields kept); a new array of copies.
[[nodiscard]] char **strv_split(const char *text, const char *seps);
[[nodiscard]] int strv_find(char *const *arr, const char *s);
// Searches at most the first n items (and never past the NULL).
[[nodiscard]] int strv_find_n(char *const *arr, u32 n, const char *s);
// The item among the first n that is a prefix of path, ending at a component
// boundary, with the most path components; NULL when none scores above 1.
// *score (when given) receives the winner's score, else 1.
[[nodiscard]] const char *strv_best_prefix(char *const *arr, u32 n, const char *path, u32 *score);
