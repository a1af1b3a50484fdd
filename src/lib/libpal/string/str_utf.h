// UTF-16 text (names stored by disk formats) shown and stored as UTF-8.
// Wide texts are 16-bit units ending with a zero unit, read and written as
// UTF-16LE whatever the processor's byte order. The UTF-8 reader is strict:
// overlong forms, surrogates, U+FFFE and U+FFFF are illegal.
#pragma once

#include "libpal/basic/pl_types.h"

// Encoding numbers of str_wide_utf8_conv.
enum {
    STR_ENC_UTF16BE = 0,
    STR_ENC_UTF16LE = 1,
    STR_ENC_UTF32BE = 2,
    STR_ENC_UTF32LE = 3,
    STR_ENC_UCS4 = 4, // native 32-bit units
    STR_ENC_UTF8 = 5,
    STR_ENC_ASCII = 6, // read: bytes above 0x7F as U+FFFD; written: such code points as '?'
};

// Converts *in_left bytes at *in, advancing both pairs of cursors past what
// was converted (iconv style). With out or *out NULL it only counts. Returns
// the number of output bytes. Errors set errno: 84 (illegal sequence) -> -1;
// 22 (input ends inside a character) -> the count so far; 7 (output full)
// -> -1; 9 (unknown encoding number) -> -1.
int str_wide_utf8_conv(int from, int to, const char **in, u32 *in_left, char **out, u32 *out_left);

// The input runs to its zero unit, which is converted too. out, or NULL on
// any error (out is then "" when size > 0).
char *str_wide_to_utf8_buf(const u16 *wide, char *out, u32 size);
// As above, but returns out in all cases ("" on error).
char *str_wide_to_utf8(const u16 *wide, char *out, u32 size);
// size counts bytes. out, or NULL on any error (first unit then 0 when it fits).
u16 *str_utf8_to_wide_buf(const char *text, u16 *out, u32 size);
// As above, but returns out in all cases (first unit 0 on error).
u16 *str_utf8_to_wide(const char *text, u16 *out, u32 size);

// Size of the converted form in bytes, closing zero included, or -1.
int str_wide_utf8_len(const u16 *wide);
int str_utf8_wide_len(const char *text);
// 1 or 0. With out NULL stores the size needed in *size; otherwise converts
// into at most *size bytes.
int str_wide_to_utf8_n(char *out, u32 *size, const u16 *wide);

u32 str_wlen(const u16 *s);
// REQUIRES: dst holds str_wlen(src) + 1 units (behind the text, for str_wcat).
u16 *str_wcpy(u16 *dst, const u16 *src);
u16 *str_wcat(u16 *dst, const u16 *src);

// UTF-8 form of one code point: its length 1-4 (out NULL: length only). A
// code point above U+10FFFF is written as '?'.
int str_utf8_put(char *out, u32 cp);
// Stores a unit big-endian (code 0) or little-endian (code 1).
void str_wide_put16(void *out, u16 unit, int code);

// Conversion from other character sets is not offered: always NULL.
char *str_iconv_to_utf8(const char *text, const char *charset);
