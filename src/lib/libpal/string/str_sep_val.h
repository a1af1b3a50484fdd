// Records of typed fields joined by a separator (tab-separated request
// records of the RPC service).
//
// Type lists name one type per field, joined by '|' ("u64|u64|u32",
// "estr|x32"):
//   "u64" unsigned decimal -> u64      "x64" hexadecimal -> u64
//   "u32" unsigned decimal -> u32      "x32" hexadecimal -> u32
//   "int" signed decimal   -> i32      "str" the field   -> char*
//   "estr" the field with backslash escapes decoded -> char* (read only)
// Numbers go through the checked parsers of str_num.h.
#pragma once

#include <cstdarg>

#include "libpal/basic/pl_types.h"

// Reads min(fields, types) fields and returns that count, or -1 at the first
// bad argument (fields stored before it stay stored). The variadic arguments
// are one pointer per field (u64*, u32*, i32* or char**), each followed by
// the size of its target as a size_t (sizeof) when with_lens is non-zero; a
// size that does not match the type fails the check "vlen==sizeof(...)". A NULL pointer or an
// unknown type sets errno EINVAL.
//
// Cuts text in place: "str" results point into it, "estr" fields are decoded
// in place.
int str_scanf_sep_val(char *text, const char *seps, int with_lens, const char *types, ...);
// Works on a private copy: "str" and "estr" results are new heap texts that
// the caller frees with os_free.
int str_scanf_sep_val_alloc(const char *text, const char *seps, int with_lens, const char *types,
                            ...);
int str_scanf_sep_val_imp(char *text, int copy, const char *seps, int with_lens, const char *types,
                          va_list va);

// Writes the values (passed by value in type order; "estr" is not written)
// joined by seps. Returns the number of fields written, or -1 with out empty
// for an unknown type (errno EINVAL) or a record that does not fit in size.
int str_sprintf_sep_val(char *out, u32 size, const char *seps, const char *types, ...);
int str_sprintf_sep_val_imp(char *out, u32 size, const char *seps, const char *types, va_list va);
