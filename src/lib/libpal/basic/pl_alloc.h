// The allocator every module allocates through: one hook table
// {malloc, realloc, free}. Failures are logged and reported as NULL.
// Sizes are 32-bit: REQUIRES callers to bound wider lengths (from a peer or a
// file) before asking, so that nothing is silently cut.
#pragma once

#include <cstdarg>

#include "libpal/basic/pl_types.h"

typedef struct pl_malloc_ops_t {
    void *(*malloc)(u32 size);
    void *(*realloc)(void *ptr, u32 size);
    void (*free)(void *ptr);
} pl_malloc_ops_t;

// count * size into *out, exactly: true (and *out untouched) when the product
// does not fit in T (u32 for the allocator). Every allocation that multiplies
// a count by an element size asks this first.
template <class A, class B, class T>
[[nodiscard]] inline bool pl_mul_overflow(A count, B size, T *out)
{
    T v;
    if (__builtin_mul_overflow(count, size, &v))
        return true;
    *out = v;
    return false;
}

[[nodiscard]] void *os_malloc(u32 size);
[[nodiscard]] void *os_realloc(void *ptr, u32 size);
void os_free(void *ptr);
[[nodiscard]] void *os_malloc0(u32 size);
[[nodiscard]] void *os_calloc(u32 count, u32 size); // NULL when count * size overflows
// os_realloc of count * size bytes; NULL (ptr kept) when that overflows.
[[nodiscard]] void *os_realloc_array(void *ptr, u32 count, u32 size);
[[nodiscard]] void *os_realloc0(void *ptr, u32 size);
[[nodiscard]] void *os_memdup(const void *src, u32 len);
[[nodiscard]] char *os_strdup(const char *s);
[[nodiscard]] char *os_strdup_empty(void);
u32 os_strnlen(const char *s, u32 max);
[[nodiscard]] char *os_strndup(const char *s, u32 max);

int os_vsnprintf(char *buf, u32 size, const char *fmt, va_list va) PL_PRINTF(3, 0);
[[nodiscard]] int os_vasprintf(char **out, const char *fmt, va_list va) PL_PRINTF(2, 0);
[[nodiscard]] int os_asprintf(char **out, const char *fmt, ...) PL_PRINTF(2, 3);
// `alloc` is called as alloc(alloc_arg, size) when alloc_arg is not NULL, else as alloc(size).
typedef void *(*pl_alloc_fn)(u32 size);
typedef void *(*pl_alloc_arg_fn)(void *arg, u32 size);
[[nodiscard]] int os_vasprintf_imp(char **out, const char *fmt, va_list va, void *alloc,
                                   void *alloc_arg) PL_PRINTF(2, 0);

// Replaces the three slots at once. REQUIRES: no other thread allocates yet.
void pl_malloc_init(void *(*m)(u32), void *(*r)(void *, u32), void (*f)(void *));

// Aligned blocks from the hook allocator; free them with os_aligned_free.
// `align` is a power of two (0 allowed); blocks are aligned at least to
// alignof(max_align_t), enough for pthread objects and the back-pointer.
[[nodiscard]] void *os_aligned_malloc(u32 size, u32 align);
[[nodiscard]] void *os_aligned_malloc0(u32 size, u32 align);
void os_aligned_free(void *p);
