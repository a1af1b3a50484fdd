// Checked parsing of decimal and hexadecimal text.
//
// Each parser trims blanks at both ends of a private copy (at most 4095
// characters) and never fails the caller: an empty text ("null str [%s]") or
// a stray character ("illegal char [%s]") is logged at level warn and gives 0;
// a value out of range ("overflow [%s]") is logged at level err and gives 0.
// The unsigned forms also stop at a non-zero digit whose place value does not
// fit ("overlimit [%s]", level err) and give the value of the lower places.
// A text longer than the copy holds is an overflow too. Each refusal is one
// log line and no stack dump: the texts come from outside.
#pragma once

#include "libpal/basic/pl_types.h"

// Optional '+' or '-', then decimal digits.
[[nodiscard]] i32 str_atoi(const char *s);
[[nodiscard]] i64 str_atoll(const char *s);

// Decimal digits only.
[[nodiscard]] u64 str_ato64u(const char *s);
[[nodiscard]] u32 str_ato32u(const char *s);
[[nodiscard]] u16 str_ato16u(const char *s);
[[nodiscard]] u8 str_ato8u(const char *s);

// Hexadecimal digits of either case only, no "0x" prefix.
[[nodiscard]] u64 str_ato64x(const char *s);
[[nodiscard]] u32 str_ato32x(const char *s);
[[nodiscard]] u16 str_ato16x(const char *s);
[[nodiscard]] u8 str_ato8x(const char *s);

#define STR_CHK_ALPHA 0x1u // ASCII letters
#define STR_CHK_DIGIT 0x2u // decimal digits
#define STR_CHK_HEX   0x4u // hexadecimal digits of either case

// 1 when every character belongs to a class of the mask (the empty text
// too), else 0.
[[nodiscard]] int str_check_chars(const char *s, u32 mask);
