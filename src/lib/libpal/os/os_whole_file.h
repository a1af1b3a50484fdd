// Whole files: read a file into one heap block, write one out (making its
// folders), copy, touch, and the UTF-8 byte-order mark on standard I/O
// streams.
//
// Results: 0 or a pointer on success; -1 or NULL on failure with errno set.
// Blocks handed out are freed by the caller with os_free.
#pragma once

#include <cstdio>

#include "libpal/basic/pl_types.h"

// Reads stop here: a longer file (or endless special file) is refused with
// EFBIG rather than growing one block without bound.
#define OS_CAT_MAX_SIZE 0x4000000u // 64 MiB

// The text of the file, read in text mode up to the first short block; a NUL
// inside a block ends that block's text. NULL when the file cannot be opened
// or read, or is larger than OS_CAT_MAX_SIZE.
char *os_cat(const char *path);
// The bytes of the file; *len gets their count. NULL on failure.
char *os_cat_bin(const char *path, u32 *len);
// The bytes of the file with a NUL appended. NULL on failure.
char *os_cat_str(const char *path);
// Shared body: with add_nul the NUL is appended and counted in *len (when
// len is given).
char *os_cat_imp(const char *path, u32 *len, int add_nul);

// Write the whole file (truncated first), its parent folders made first.
// 0 / -1; a short write or a failed close is -1.
int os_file_write_str(const char *path, const char *text);
int os_file_write_bin(const char *path, const void *data, u32 len);

// Copies src to dst; a dst ending in '/' or '\' names a folder that gets the
// source's base name. dst's parent folders are made. 0 / -1: a read error, a
// short write, a failed close, or dst being src itself are -1.
int os_file_copy(const char *src, const char *dst);

// Creates the file (and its folders) when missing, then sets its access and
// modification times to now (whole seconds). 0 / -1.
int os_file_touch2(const char *path);

// Positions the stream after a leading EF BB BF, else at its start.
void os_file_skip_bom(FILE *fp);
// Writes EF BB BF.
void os_file_write_bom(FILE *fp);
