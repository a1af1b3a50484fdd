// Comparators by value type, their lookup tables, and the selectors that pick
// a comparator from a container's flag word.
//
// A comparator returns a negative number, 0 or a positive number for a
// before, equal to, or after b. Even value-type codes pass the values
// themselves in the pointer-width argument words; odd codes pass pointers to
// them (array elements are always reached by pointer). Numeric and descending
// comparators return exactly -1, 0 or 1; the ascending string ones return the
// raw strcmp/strcasecmp result.
#pragma once

#include "libpal/basic/pl_types.h"

typedef int (*pl_cmp_fn)(const void *a, const void *b);

// Value-type codes that have comparators.
enum {
    CMP_VT_U64 = 14,  // two u64 values
    CMP_VT_U64P = 15, // pointers to u64
    CMP_VT_U8 = 16,   // two u8 values widened to 32 bits
    CMP_VT_U8P = 17,  // pointers to u8
    CMP_VT_I32 = 22,  // two i32 values
    CMP_VT_I32P = 23, // pointers to i32
    CMP_VT_U32 = 24,  // two u32 values
    CMP_VT_U32P = 25, // pointers to u32
    CMP_VT_STR = 28,  // two strings
    CMP_VT_STRP = 29, // pointers to string pointers
};

// Flag bits of containers that choose a comparator.
#define CMP_F_KEY_STR  0x01u // map keys are strings
#define CMP_F_KEY_STR2 0x10u // map keys are strings (second form)
#define CMP_F_ADDR     0x20u // pointer elements compared as addresses
#define CMP_F_REC_STR  0x40u // each element points to a record starting with its string
#define CMP_F_NOCASE   0x80u // strings compared ignoring letter case

typedef struct cmp_val_row_t {
    u32 code;
    pl_cmp_fn proc;
} cmp_val_row_t;

// Rows in the order 28, 29, 16, 17, 22, 23, 14, 15, 24, 25.
extern const cmp_val_row_t cmp_val_asc_table[10];
extern const cmp_val_row_t cmp_val_desc_table[10];
// Key comparators (key by value, element by pointer); rows 29, 17, 23, 15, 25.
extern const cmp_val_row_t cmp2_val_find_table[5];

// Lookup by exact code; NULL (with an error line and a stack dump) for a code without a row.
pl_cmp_fn cmp_val_get_proc(u32 code, int descending);
pl_cmp_fn cmp2_val_get_find_proc(u32 code);
// strcmp order, or strcasecmp order with CMP_F_NOCASE; both take two strings.
pl_cmp_fn cmp_str_get_proc(u32 flags);
// Comparator for arrays of pointer elements (see CMP_F_*): given when not NULL.
pl_cmp_fn cmp_strp_get_proc(u32 flags, pl_cmp_fn given, int descending);
// Comparator of map keys: given when not NULL; strcmp for string keys, else u32 values.
pl_cmp_fn cmp_key_get_proc(u32 flags, pl_cmp_fn given);
// -1, 0 or 1 by the sign of r.
[[nodiscard]] int cmp_sign(int r);

// The table comparators, by name.
[[nodiscard]] int cmp_u64(const void *a, const void *b);
[[nodiscard]] int cmp_u64_desc(const void *a, const void *b);
[[nodiscard]] int cmp_u64p(const void *a, const void *b);
[[nodiscard]] int cmp_u64p_desc(const void *a, const void *b);
[[nodiscard]] int cmp_u8(const void *a, const void *b);
[[nodiscard]] int cmp_u8_desc(const void *a, const void *b);
[[nodiscard]] int cmp_u8p(const void *a, const void *b);
[[nodiscard]] int cmp_u8p_desc(const void *a, const void *b);
[[nodiscard]] int cmp_i32(const void *a, const void *b);
[[nodiscard]] int cmp_i32_desc(const void *a, const void *b);
[[nodiscard]] int cmp_i32p(const void *a, const void *b);
[[nodiscard]] int cmp_i32p_desc(const void *a, const void *b);
[[nodiscard]] int cmp_u32(const void *a, const void *b);
[[nodiscard]] int cmp_u32_desc(const void *a, const void *b);
[[nodiscard]] int cmp_u32p(const void *a, const void *b);
[[nodiscard]] int cmp_u32p_desc(const void *a, const void *b);
[[nodiscard]] int cmp_str(const void *a, const void *b);
[[nodiscard]] int cmp_str_desc(const void *a, const void *b);
[[nodiscard]] int cmp_strp(const void *a, const void *b);
[[nodiscard]] int cmp_strp_desc(const void *a, const void *b);
[[nodiscard]] int cmp_str_case(const void *a, const void *b);
[[nodiscard]] int cmp_str_case_desc(const void *a, const void *b);
[[nodiscard]] int cmp_strp_case(const void *a, const void *b);
[[nodiscard]] int cmp_strp_case_desc(const void *a, const void *b);
// Pointers to pointers to records whose first field is a string.
[[nodiscard]] int cmp_recp(const void *a, const void *b);
[[nodiscard]] int cmp_recp_desc(const void *a, const void *b);
[[nodiscard]] int cmp_recp_case(const void *a, const void *b);
[[nodiscard]] int cmp_recp_case_desc(const void *a, const void *b);

// Elements of other widths, reached by pointer.
[[nodiscard]] int cmp_u16p(const void *a, const void *b);
[[nodiscard]] int cmp_u16p_desc(const void *a, const void *b);
// Pointer elements compared as full addresses.
[[nodiscard]] int cmp_ptrp(const void *a, const void *b);
[[nodiscard]] int cmp_ptrp_desc(const void *a, const void *b);

// Key comparators: key by value in the argument word, element by pointer.
[[nodiscard]] int cmp2_strp(const void *key, const void *elem);
[[nodiscard]] int cmp2_u8p(const void *key, const void *elem);
[[nodiscard]] int cmp2_u16p(const void *key, const void *elem);
[[nodiscard]] int cmp2_i32p(const void *key, const void *elem);
[[nodiscard]] int cmp2_u32p(const void *key, const void *elem);
[[nodiscard]] int cmp2_u64p(const void *key, const void *elem);
[[nodiscard]] int cmp2_ptrp(const void *key, const void *elem);

// Signed 64-bit values and pointers to them.
[[nodiscard]] int cmp_i64(const void *a, const void *b);
[[nodiscard]] int cmp_i64_desc(const void *a, const void *b);
[[nodiscard]] int cmp_i64p(const void *a, const void *b);
[[nodiscard]] int cmp_i64p_desc(const void *a, const void *b);
// 0 when equal, 1 when a > b, -1 otherwise (any comparison with a NaN included).
[[nodiscard]] int cmp_double(double a, double b);
