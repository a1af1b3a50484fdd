// Hexadecimal text forms of binary values: hash values, byte patterns and
// keys in configuration. Encoders write lower-case digits; decoders accept
// either case. Every decoder stays inside the output size it is given and
// reports malformed or oversized input as a failure.
#pragma once

#include "libpal/basic/pl_types.h"

// 0-15, or 255 when c is no hexadecimal digit.
u8 str_hex_digit_val(int c);
// The value of a hexadecimal digit, -1 for any other byte.
int str_hex_val_table(int c);

// Encodes n bytes (n < 0: the length of the text in `in`). With out NULL
// returns the size needed (2n + 1); otherwise 2n, or -1 when 2n + 1 > size.
int str_hex_encode(const void *in, int n, char *out, u32 size);
// New heap texts (free with os_free); NULL on failure.
char *str_hex_encode_dup(const void *in, int n);
char *str_hex_encode_str_dup(const char *text);

// With out NULL returns the size needed (length / 2, + 1 with add_nul).
// Otherwise the byte count, or -1 for an odd length, a bad digit or a size
// below the need; with add_nul a NUL follows the bytes.
[[nodiscard]] int str_hex_decode(const char *hex, int add_nul, void *out, u32 size);
// The same without a NUL after the bytes.
[[nodiscard]] int str_hex_decode(const char *hex, void *out, u32 size);
// New heap block without NUL (free with os_free), *n = byte count; NULL on failure.
void *str_hex_decode_dup(const char *hex, u32 *n);
// As str_hex_decode_dup after deleting blanks, tabs, CR and LF from `hex` in place.
void *str_hex_decode_clean_dup(char *hex, u32 *n);
// New heap text: the bytes and a NUL.
char *str_hex_decode_str_dup(const char *hex);
// New heap text from the hex. Unless raw, every pair of characters must be
// two decimal digits and is swapped (digits stored low digit first). NULL
// for an empty or odd result or a non-digit.
char *str_hex_decode_swapped_digits(const char *hex, int raw);

// Byte pattern: a pair of hex digits is one byte (mask '_', value the byte),
// '?' one wildcard entry (mask '?', value 0). Returns the number of entries,
// -1 for any other character or a lone digit at the end. NULL arrays: count only.
[[nodiscard]] int str_hex_pattern_parse(const char *text, char *mask, u8 *values);
// Allocates both arrays (one byte per entry, free with os_free) and fills
// them; returns the count (0 or -1 as above, arrays then NULL).
[[nodiscard]] int str_hex_pattern_new(const char *text, char **mask, u32 *n, u8 **values);

// Lower-case hex of n bytes with a NUL: 1, or 0 when 2n + 1 > size (out[0]
// is then NUL when size > 0).
int str_bin_to_hex(const void *in, u32 n, char *out, u32 size);
// Decodes len / 2 pairs into at most size bytes, *n = bytes written. 1 when
// all pairs were valid, len is even and everything fitted, else 0.
[[nodiscard]] int str_hex_decode_n(const char *hex, u32 len, void *out, u32 size, u32 *n);
// Byte pairs from the first len - 1 characters, skipping blanks, '-', '.',
// ':' and '_'. The byte count, or -1 for a bad or lone digit, more than max bytes,
// len below 2, len / 3 >= max, or NULL arguments.
[[nodiscard]] int str_hex_bytes_parse(const char *text, u32 len, u8 *out, u32 max);
// Byte pairs, each followed by `sep` (when not 0) while more text follows.
// 0 when the text was read to its end, 1 when it stopped at anything else,
// -1 for NULL arguments or when the text holds more than size bytes.
[[nodiscard]] int str_hex_sep_decode(const char *text, char sep, u8 *out, u32 size);
