// Searches for a byte string in a memory range: exact (quick search), with
// wildcard bytes, and by a hexadecimal pattern text.
//
// Each returns the address of the first byte of the first match inside hay,
// or NULL. A NULL hay or needle finds nothing. No byte outside hay[0..hay_len)
// or needle[0..needle_len) is read.
#pragma once

#include "libpal/basic/pl_types.h"

// Quick search (Sunday). NULL for an empty needle or one longer than hay.
[[nodiscard]] const u8 *mem_find_qs(const void *hay, u32 hay_len, const void *needle, u32 needle_len);
// mem_find_qs() with the text's length as needle.
[[nodiscard]] const u8 *mem_find_qs_str(const void *hay, u32 hay_len, const char *needle);
// Tries every start in order. With a mask, a needle position whose mask
// character is '?' matches any byte; the mask must have a character (not NUL)
// for every needle byte, else NULL. An empty needle matches at hay.
[[nodiscard]] const u8 *mem_find_mask(const void *hay, u32 hay_len, const void *needle, u32 needle_len,
                        const char *mask);
// mem_find_mask() without a mask.
[[nodiscard]] const u8 *mem_find(const void *hay, u32 hay_len, const void *needle, u32 needle_len);
// Compares at each start whose first byte matches. An empty needle matches at
// hay; NULL when the needle is longer.
[[nodiscard]] const u8 *mem_find_simple(const void *hay, u32 hay_len, const void *needle, u32 needle_len);
// A text holding '?' is a byte pattern ("4D5A??00": hex pairs and wild bytes)
// searched with mem_find_mask(); any other text is plain hexadecimal searched
// with mem_find_qs(). NULL when the text does not parse.
[[nodiscard]] const u8 *mem_find_pattern(const void *hay, u32 hay_len, const char *pattern);
