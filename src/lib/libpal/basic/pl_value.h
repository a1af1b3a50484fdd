// Typed value cell: a type code and an 8-byte payload, and its numeric
// conversions. The number-literal reader fills one; named variables keep
// their storage in one (the value module adds the text forms).
#pragma once

#include "libpal/basic/pl_types.h"

// Type codes. A code one above an even value code passes a pointer.
enum {
    VALUE2_I32 = 8,     // signed 32-bit number
    VALUE2_U32 = 10,    // unsigned 32-bit number
    VALUE2_I64 = 12,    // signed 64-bit number
    VALUE2_U64 = 14,    // unsigned 64-bit number
    VALUE2_INT = 22,    // signed 32-bit number held in the cell
    VALUE2_INT_P = 23,  // pointer to a signed 32-bit variable of the owner
    VALUE2_DOUBLE = 26, // double
};

typedef struct value2_t {
    i32 type;
    union {
        i32 i32_val;  // 8, 22
        u32 u32_val;  // 10
        i64 i64_val;  // 12
        u64 u64_val;  // 14
        double dbl;   // 26
        i32 *i32_ptr; // 23
        const char *str;
        void *ptr;
    } v;
} value2_t;

static inline void value2_set_i32(value2_t *c, i32 x)
{
    c->type = VALUE2_I32;
    c->v.u64_val = 0;
    c->v.i32_val = x;
}
static inline void value2_set_u32(value2_t *c, u32 x)
{
    c->type = VALUE2_U32;
    c->v.u64_val = 0;
    c->v.u32_val = x;
}
static inline void value2_set_i64(value2_t *c, i64 x)
{
    c->type = VALUE2_I64;
    c->v.i64_val = x;
}
static inline void value2_set_u64(value2_t *c, u64 x)
{
    c->type = VALUE2_U64;
    c->v.u64_val = x;
}
static inline void value2_set_double(value2_t *c, double x)
{
    c->type = VALUE2_DOUBLE;
    c->v.dbl = x;
}

// The value in the asked type: 8 sign-extended, 10 zero-extended, 12 and 14
// as stored, 26 truncated toward zero. A double the integer type cannot hold
// saturates (NaN gives 0; for the u64 form a negative one wraps as its i64
// value would). Another code logs "unsupport type=%d\n" with a stack dump and
// gives -1 (-1.0).
[[nodiscard]] u64 value2_get_u64(const value2_t *cell);
[[nodiscard]] i64 value2_get_i64(const value2_t *cell);
double value2_get_double(const value2_t *cell);

// Negates in place: two's complement for 8, 10, 12 and 14 (the type stays),
// sign flip for 26. -2 when a signed value (8, 12, 26) was negative before,
// else 0; -1 (logged) for another code.
[[nodiscard]] int value2_minus(value2_t *cell);
