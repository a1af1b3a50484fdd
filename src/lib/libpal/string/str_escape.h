// Escaping and quoting: one rule set per syntax (URL queries, backslash
// sequences, JSON, tab-separated and CSV records, ini values, shell words).
//
// Encoders into a caller's buffer either take a size (each escaped piece is
// appended strictly: a result that does not fit is logged and leaves the
// output empty) or report the size they need first. Heap forms return a new
// text the caller frees with os_free. All functions are reentrant.
#pragma once

#include <cstddef>

#include "libpal/basic/pl_types.h"

// URL escape tables: every byte below 0x20, 0x7F and from 0x80 up, and
//   0: blank # % ?                    (whole URIs)
//   1: blank # % & + ; = ?            (query values)
//   2: all but letters, digits - . _ ~ (strict component form)
//   3: blank " # % '                  (quoted contexts)
// are written as '%' and two upper-case hexadecimal digits.
enum {
    STR_URI_TABLE_URI = 0,
    STR_URI_TABLE_ARGS = 1,
    STR_URI_TABLE_STRICT = 2,
    STR_URI_TABLE_QUOTED = 3,
};

// The size (NUL included) the escaped form of n bytes of in needs; with out
// not NULL also writes it there with its NUL.
// REQUIRES: out (when given) holds that size; table is 0..3.
size_t str_escape_uri_imp(char *out, const char *in, size_t n, int table);
// Table 1. 0, or -1 when the escaped form needs more than size bytes (out
// left "").
int str_escape_url_args(const char *in, char *out, u32 size);
char *str_escape_url_args_dup(const char *in);

// Decodes every '%' and two hexadecimal digits into its byte; '+' stays '+';
// a '%' not followed by a hexadecimal digit is dropped, a '%' with one digit
// and a non-digit is dropped with both, an escape cut by the end is dropped.
// stop_at_query: stops behind the first '?' (plain or decoded), keeping it.
// 0, or -1 when in with its NUL is longer than size (out left "").
// A "%00" decodes to a NUL and so ends the text.
int str_unescape_uri_imp(const char *in, char *out, u32 size, int stop_at_query);
int str_unescape_url_args(const char *in, char *out, u32 size);
int str_unescape_uri(const char *in, char *out, u32 size);

// Backslash sequences: \a \b \e \f \n \r \t \v, \\ \' \" \?, \ and 1-3 octal
// digits, \x \u \U and hexadecimal digits (the value keeps its low 31 bits;
// callers keep the low 8). Any other character after a backslash is logged
// and gives itself; a backslash ending the text is logged and ends it.
// Returns the next value (advancing *p), or -1 at the end of the text.
int str_unescape_get_chr(const char **p);
// Decodes text into out; *len (when given) receives the decoded length + 1.
// A NULL text gives "" and len 1; a result that does not fit is logged and
// gives "" and len 1. Returns out.
char *str_unescape_cstr_buf(const char *text, char *out, u32 size, u32 *len);
// A new heap text (NULL when memory runs out); *len = length + 1.
char *str_unescape_cstr_dup(const char *text, u32 *len);
// Decodes in place (the result is never longer). Returns text.
char *str_unescape_cstr(char *text, u32 *len);
// One value from the text behind a backslash: up to three octal digits (two
// when three would exceed 255), else one of "abfnrtv\\" (advancing *p), else
// a backslash with *p unchanged.
int str_parse_c_escape(const char **p);
// A new heap text: text without one pair of enclosing double quotes, decoded.
char *str_unescape_csv_dup(const char *text);

// JSON form: '"' and '\\' get a backslash; 8 9 10 12 13 become \b \t \n \f \r;
// other bytes below 0x20 become \u00XX; all other bytes are copied.
// Tab form: '\\' becomes "\\\\", NUL "\\0" ("\\000" before an octal digit,
// which a reader would take into the escape), 8 9 10 12 13 \b \t \n \f \r,
// other bytes below 0x20 a backslash and the byte itself; others copied.
// Both cores escape n bytes (NULs included for the tab form). With out NULL
// they only return the size needed (NUL included). With size 0 out must hold
// that size. Otherwise a piece that does not fit is logged, out left "" and
// 0 returned; else the size used is returned.
size_t str_escape_json_imp(char *out, u32 size, const char *in, size_t n);
size_t str_escape_tab_imp(char *out, u32 size, const char *in, size_t n);
// Return out; NULL or empty input gives "". REQUIRES: out not NULL (fatal).
char *str_escape_json(const char *in, char *out, u32 size);
char *str_escape_tab_buf(const char *in, char *out, u32 size);
// New heap texts ("" for NULL or empty input); NULL when memory runs out.
char *str_escape_json_dup(const char *in);
char *str_escape_tab_dup_n(const char *in, size_t n);
char *str_escape_tab_dup(const char *in);
// Tab form of a double-NUL list with its two closing NULs ("\\0\\0" for an
// empty list, and, logged, for a list not ended within max bytes; max 0
// means 65536). Returns out.
char *str_escape_tab_zz_buf(const char *zz, u32 max, char *out, u32 size);

// CSV field: the JSON form, wrapped in double quotes when it holds ',' and
// does not start with one. out left "" (logged) when the JSON size + 2
// exceeds size. Returns out; NULL or empty input gives "".
char *str_csv_quote_imp(const char *in, char *out, u32 size);
char *str_escape_csv(const char *in, char *out, u32 size);
char *str_escape_csv_dup(const char *in);

// Quoting when needed: a NULL or empty text gives two quote characters; a text
// holding one of `chars` and not starting with the quote is written between
// quotes; any other text is copied. Inner quotes are NOT escaped: never use
// these for a shell line (str_shell_quote_buf is for that). Strict: a result
// that does not fit is logged and leaves out "". Return out.
char *str_quote_if_imp(const char *text, char *out, u32 size, char quote, const char *chars);
char *str_quote_dq_buf(const char *text, char *out, u32 size);     // " : blank tab ;
char *str_quote_sq_buf(const char *text, char *out, u32 size);     // ' : blank tab ;
char *str_quote_dq_var_buf(const char *text, char *out, u32 size); // " : blank tab $ % ;
char *str_quote_sq_var_buf(const char *text, char *out, u32 size); // ' : blank tab $ % ;
char *str_quote_ini_buf(const char *text, char *out, u32 size);    // " : blank # ;

// One shell word for /bin/sh: runs of other characters in single quotes, a
// single '\'' as \', runs of two or more '\'' in double quotes; the empty (or
// NULL) text gives ''. out, or NULL when the result with its NUL needs more
// than size bytes.
char *str_shell_quote_buf(const char *text, char *out, u32 size);
// In place, until the length stops changing: trims blanks, strips one pair of
// enclosing double quotes, then one pair of single quotes. Returns text.
char *str_trim_quotes(char *text);
