// Double-NUL string lists: strings stored one after another, each ended by a
// NUL, the list ended by an empty string (two NULs in a row). str_zz_index
// (str_cmp.h) finds a string in one.
#pragma once

#include "libpal/basic/pl_types.h"

// Number of strings, their pointers stored in array[0..]; -1 (logged at
// level err with a stack dump) when there are more than max. *total (when
// total is not NULL) receives the bytes up to and including the closing
// empty string.
// REQUIRES: zz and array are not NULL (fatal assertion otherwise).
int str_split_zz(const char *zz, const char **array, int max, u32 *total);
// Offset of the first NUL followed by another NUL within max bytes (0 means
// 65536), or -1 when there is none. Reads no byte at or past max.
int str_zz_len(const char *zz, u32 max);
// A heap copy of the list, closing empty string included; NULL for a NULL
// list or when memory runs out.
char *str_zz_dup(const char *zz);
