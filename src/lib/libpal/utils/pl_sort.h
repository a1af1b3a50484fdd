// Sorting of arrays of fixed-size elements, and searches over them.
// An array is (base, n elements, size bytes each); elements move by value.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/utils/pl_cmp.h"

// Context form of a comparator: cmp_r(a, b, ctx).
typedef int (*pl_cmp_r_fn)(const void *a, const void *b, void *ctx);

// Sort bodies of pl_qsort_r.
enum {
    PL_SORT_NOP = 0,
    PL_SORT_QUICK3 = 1,      // three-way quicksort (the default)
    PL_SORT_QUICK_STACK = 2, // quicksort with an explicit stack
    PL_SORT_TIM = 3,         // Timsort (stable)
};

// Calls ((pl_cmp_fn)cmp)(a, b): runs a plain comparator in a context-form body.
int pl_qsort_adapter(const void *a, const void *b, void *cmp);

// Three-way quicksort with a plain comparator / a context comparator.
void pl_qsort(void *base, size_t n, size_t size, pl_cmp_fn cmp);
void pl_qsort_r1(void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx);
// Runs the body of `type` (PL_SORT_*); an unknown type is a crit error.
void pl_qsort_r(int type, void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx);

void pl_sort_nop(void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx);
void pl_quicksort3(void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx);
void pl_quicksort_stack(void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx);
// 0, or -1 with errno ENOMEM (no temporary storage) or EINVAL (the comparator
// contradicted itself); on -1 the array still holds all its elements.
int pl_timsort(void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx);
// The minimum run length Timsort uses for n elements.
[[nodiscard]] size_t pl_timsort_minrun(size_t n);

// Index of an element for which cmp(key, element) is 0, or -1 (ascending array).
[[nodiscard]] i64 pl_bsearch_r(const void *key, const void *base, size_t n, size_t size, pl_cmp_r_fn cmp,
                 void *ctx);
[[nodiscard]] i64 pl_bsearch(const void *key, const void *base, size_t n, size_t size, pl_cmp_fn cmp);
// Index of the first element for which cmp(key, element) is 0, or -1.
[[nodiscard]] i64 pl_lfind_r(const void *key, const void *base, size_t n, size_t size, pl_cmp_r_fn cmp,
               void *ctx);
[[nodiscard]] i64 pl_lfind(const void *key, const void *base, size_t n, size_t size, pl_cmp_fn cmp);
// Number of elements for which cmp(key, element) is 0.
[[nodiscard]] size_t pl_lcount_r(const void *key, const void *base, size_t n, size_t size, pl_cmp_r_fn cmp,
                   void *ctx);
[[nodiscard]] size_t pl_lcount(const void *key, const void *base, size_t n, size_t size, pl_cmp_fn cmp);
// Index of the first entry equal to p, or -1.
[[nodiscard]] i64 pl_ptr_find(void *const *arr, size_t n, const void *p);

enum {
    PL_ORDER_NONE = 0,  // unordered
    PL_ORDER_EQUAL = 1, // all elements equal (also n < 2)
    PL_ORDER_ASC = 2,
    PL_ORDER_DESC = 3,
};
[[nodiscard]] int pl_sort_order(const void *base, size_t n, size_t size, pl_cmp_fn cmp);
// Moves every element that differs from the last kept one, by exchange, right
// after it; returns the number kept (n for n < 2).
size_t pl_unique_swap(void *base, size_t n, size_t size, pl_cmp_fn cmp);
// 1 when no two elements compare equal, 0 when some do, -1 when the working
// copy cannot be had. The caller's array is not changed.
[[nodiscard]] int pl_is_distinct(const void *base, size_t n, size_t size, pl_cmp_fn cmp);
