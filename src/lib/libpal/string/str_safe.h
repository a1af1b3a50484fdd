// Bounded copy, append and formatted print into a caller's buffer.
//
// `size` always counts the closing NUL. Two strengths:
//  - strict (no suffix): a text that does not fit is logged (level err, with a
//    stack dump), the destination is left empty and the failure is reported;
//  - truncating (suffix 2): keeps what fits, ends the text at dst[size-1] and
//    reports success. The logger builds its lines with these.
// A NULL destination, a size of 0, a NULL source or (for appends) a
// destination without a NUL inside `size` are programming errors and end the
// process.
#pragma once

#include <cstdarg>

#include "libpal/basic/pl_types.h"

// Copy and append results: 0, or 34 (ERANGE, also left in errno) when a
// strict form overflows. n < 0 means the whole source; otherwise n bytes of
// src (stopping early at a NUL in src).
u32 str_safecopy_imp(char *dst, u32 size, const char *src, i64 n, int strict);
u32 str_safecat_imp(char *dst, u32 size, const char *src, i64 n, int strict);

u32 str_safecopy(char *dst, u32 size, const char *src);
u32 str_safecopy2(char *dst, u32 size, const char *src);
// Truncating copy with the arguments in strncpy order; returns the length of
// the text now in dst.
u32 str_copy_trunc(char *dst, const char *src, u32 size);
u32 str_safencopy(char *dst, u32 size, const char *src, u32 n);
u32 str_safecat(char *dst, u32 size, const char *src);
u32 str_safecat2(char *dst, u32 size, const char *src);
u32 str_safencat(char *dst, u32 size, const char *src, u32 n);
u32 str_safecat_chr(char *dst, u32 size, char c);

// Formatted print. Returns the length written; a strict overflow leaves dst
// empty and returns the length that was needed (so the caller sees a result
// >= size); a truncating overflow returns size-1. A formatter failure returns
// its negative result with dst empty.
int str_vsprintf_s_imp(char *dst, u32 size, const char *fmt, va_list va, int strict)
    PL_PRINTF(3, 0);
int str_vsprintf_s(char *dst, u32 size, const char *fmt, va_list va) PL_PRINTF(3, 0);
int str_vsprintf_s2(char *dst, u32 size, const char *fmt, va_list va) PL_PRINTF(3, 0);
int str_sprintf_s(char *dst, u32 size, const char *fmt, ...) PL_PRINTF(3, 4);
int str_sprintf_s2(char *dst, u32 size, const char *fmt, ...) PL_PRINTF(3, 4);

// Formatted append behind the text already in dst. Returns the new total
// length; -1 when dst holds no NUL within size bytes (nothing changed), the
// formatter fails, or (strict form) the text does not fit, which is logged;
// the old text is kept in each case.
int strcat_vprintf(char *dst, u32 size, const char *fmt, va_list va, int strict) PL_PRINTF(3, 0);
int strcat_printf(char *dst, u32 size, const char *fmt, ...) PL_PRINTF(3, 4);
int strcat_printf2(char *dst, u32 size, const char *fmt, ...) PL_PRINTF(3, 4);
