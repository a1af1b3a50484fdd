// Growable text buffer and tail buffer of newest whole lines.
//
// Neither takes a lock: one thread at a time per holder.
#pragma once

#include <cstdarg>

#include "libpal/basic/pl_types.h"

// Heap record. `data` is always NUL-terminated and the bytes behind the text
// are zero.
typedef struct str_buf_t {
    char *data;
    u32 len;      // bytes in use
    u32 capacity; // bytes allocated: 4096 at first
} str_buf_t;

#define STR_BUF_INIT_CAPACITY 4096u
// Growth stops here: an append that would need more fails with -1.
#define STR_BUF_MAX_CAPACITY 0x80000000u

str_buf_t *str_buf_new(void);
void str_buf_destroy(str_buf_t *b);
// Zeroes the text first (key material).
void str_buf_destroy_wipe(str_buf_t *b);
// Frees the record and hands the text to the caller (free with os_free);
// NULL when the buffer is empty (the text is freed then).
char *str_buf_free(str_buf_t *b);
// As str_buf_free, but an empty buffer gives a new empty heap text.
char *str_buf_free_str(str_buf_t *b);
void str_buf_reset(str_buf_t *b);
// The text, or NULL when empty: do not hand it to "%s" unchecked.
char *str_buf_cstr(const str_buf_t *b);

// 0, or -1 when the storage cannot grow (the buffer is unchanged).
int str_buf_append(str_buf_t *b, const void *bytes, u32 n);
int str_buf_append_cstr(str_buf_t *b, const char *text);
int str_buf_append_char(str_buf_t *b, char c);
// Appends c unless the text already ends with it.
int str_buf_append_char_once(str_buf_t *b, char c);
// Bytes appended, or the formatter's result when it is below 1; -1 when the
// storage cannot grow.
int str_buf_vprintf(str_buf_t *b, const char *fmt, va_list va) PL_PRINTF(2, 0);
int str_buf_printf(str_buf_t *b, const char *fmt, ...) PL_PRINTF(2, 3);
void str_buf_chop(str_buf_t *b);
// Removes the last n bytes (all of them when n >= len) and zeroes them.
void str_buf_chop_n(str_buf_t *b, u32 n);

// Newest whole lines of a text within the caller's `size` bytes of storage.
typedef struct str_tail_buf_t {
    char *data; // caller storage, not owned
    u32 size;
    u32 len;
} str_tail_buf_t;

void str_tail_buf_init(str_tail_buf_t *t, char *storage, u32 size);
// Appends the text, first dropping the fewest whole leading lines (each
// through its '\n') whose length adds up to at least the text's when it does
// not fit. 0 when added, -1 when no run of whole lines makes room (the tail
// is unchanged then).
int str_tail_buf_add(str_tail_buf_t *t, const char *text);
