// Base64 with two alphabets: standard ('+', '/', padding '=') and URL-safe
// ('-', '_', padding ','; peers rely on the comma). The decoder reads both
// alphabets in one text and stops at the first NUL, '=' or ','.
#pragma once

#include "libpal/basic/pl_types.h"

// Encoded size of n bytes, closing NUL included.
#define PL_BASE64_ENCODE_LEN(n) ((((n) + 2) / 3) * 4 + 1)

// Encoded length (without NUL), or -1 (logged, stack dump: a caller's
// error) when in or out is
// NULL, n >= UINT32_MAX / 4, or size < PL_BASE64_ENCODE_LEN(n).
[[nodiscard]] int str_base64_encode_imp(const void *in, u32 n, char *out, u32 size, int urlsafe);
[[nodiscard]] int str_base64_encode(const void *in, u32 n, char *out, u32 size);
[[nodiscard]] int str_base64url_encode(const void *in, u32 n, char *out, u32 size);

// Encodes the text and its closing NUL; returns out. On failure out is ""
// and "str_base64_encode ib=[%s] failed" is logged.
char *str_base64_encode_buf_imp(const char *text, char *out, u32 size, int urlsafe);
char *str_base64_encode_buf(const char *text, char *out, u32 size);
char *str_base64url_encode_buf(const char *text, char *out, u32 size);

// New heap text of the exact encoded size (free with os_free); NULL on failure.
char *str_base64_encode_alloc(const void *in, u32 n);
char *str_base64url_encode_alloc(const void *in, u32 n);

// Number of bytes decoded into out (not NUL-terminated); -1 for a NULL
// argument, a character outside both alphabets (logged) or a full out.
[[nodiscard]] int str_base64_decode(const char *text, void *out, u32 size);
// Decodes into out and returns it, always as a NUL-terminated text: a NUL
// follows the bytes, or the last decoded byte must be one. On failure out is
// "" and "str_base64_decode ib=[%s] failed" is logged.
char *str_base64_decode_buf(const char *text, char *out, u32 size);
// New heap block (free with os_free) holding the decoded bytes, *n = their
// count; NULL on failure. REQUIRES: text and n not NULL.
[[nodiscard]] void *str_base64_decode_alloc(const char *text, u32 *n);

// Standard base64 of the text without its NUL: 0, or 34 when the encoded
// text does not fit (out left empty, logged).
[[nodiscard]] u32 str_base64_encode_str(const char *text, char *out, u32 size);
