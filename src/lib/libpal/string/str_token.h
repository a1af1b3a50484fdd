// Field and token cutters, sub-texts, boolean words, name checks and
// command-line splitting.
//
// All of them work on caller buffers with explicit sizes; none changes its
// input unless stated. Results that are heap texts are freed with os_free.
#pragma once

#include "libpal/basic/pl_types.h"

// Copies text up to the first character of seps into out and returns a
// pointer to that separator (or to the closing NUL). When the token with its
// NUL needs more than size bytes: logs "need_len=%d req_len=%d head=[%s]\n",
// leaves out empty and returns NULL.
char *str_ctok(const char *text, const char *seps, char *out, u32 size);

// Field n (from 0) of text split at every separator character (empty fields
// count; the last field runs to the end) into out. Returns out, or NULL when
// the text has fewer fields or the field does not fit (out empty).
char *str_get_field(const char *text, const char *seps, u32 n, char *out, u32 size);
// Fields 0 and 1. 0, or -1 when either is missing or too long.
int str_get_key_and_val(const char *text, const char *seps, char *key, u32 ksize, char *val,
                        u32 vsize);

// Token n (from 0) with strtok_r rules: text is cut in place, runs of
// separators count as one. NULL when missing.
char *str_tok_nth(char *text, const char *seps, u32 n);
// A heap copy of that token taken from a private copy of text.
char *str_tok_nth_dup(const char *text, const char *seps, u32 n);
// 0 when one of the non-empty str_ctok tokens, trimmed, equals word
// (case-sensitive), else -1.
int str_tok_find(const char *text, const char *seps, const char *word);

// strsep with a whole-string separator: returns the current token, ends it at
// the first occurrence of delim and moves *text behind it; *text becomes NULL
// when there is no further occurrence. NULL for a NULL *text, and for a NULL
// or empty delim (*text left alone).
char *str_sep_str(char **text, const char *delim);

// At most len characters from offset start, truncated to size-1; the empty
// text when start is at or behind the end. Returns out.
// REQUIRES: text not NULL, len > 0.
char *str_substr_buf(const char *text, u32 start, u32 len, char *out, u32 size);
// The same as a new heap text; NULL when start is at or behind the end or
// memory runs out.
char *str_substr(const char *text, u32 start, u32 len);
// A text that fits in size-1 bytes is copied whole; a longer one is cut to
// size-1 bytes and then before the last occurrence of sep within them (kept at
// size-1 bytes when sep does not occur). Returns out. REQUIRES: size >= 2.
char *str_get_sep_max_substr_buf(const char *text, const char *sep, char *out, u32 size);

#define STR_BOOL_TRUE_WORDS  "1,true,t,yes,y,on,up,running,enabled,available"
#define STR_BOOL_FALSE_WORDS "0,false,f,no,n,off,down,unused,disabled,unavailable"
// 1 for a true word, 0 for a false word (letter case ignored, blanks not
// trimmed), -1 otherwise; a text over 15 characters is logged and gives -1.
int str_bool_parse(const char *text);

#define STR_NAME_NOT_EMPTY   0x01u // "Can't be empty"
#define STR_NAME_CLEAN       0x02u // none of ; / \ " ' ? : @ # and blank
#define STR_NAME_NO_AMP_EQ   0x04u // none of & =
#define STR_NAME_NO_AMP      0x08u // no &
#define STR_NAME_NO_BRACKETS 0x10u // none of [ ]
#define STR_NAME_REASON_SIZE 4096u
typedef char str_name_reason_t[STR_NAME_REASON_SIZE];
// 1 when name passes every rule of the mask, else 0 with the reason written
// into *reason (may be NULL).
int str_check_name(const char *name, u32 rules, str_name_reason_t *reason);

// In place: a line that starts with '"' is ended behind the next '"' (the
// quotes stay); otherwise at the first blank. Returns where the NUL was
// written, or NULL when there was nothing to cut.
char *str_cut_first_word(char *line);
// The text before the first blank (or the whole line), cut to size-1. Returns out.
char *str_get_first_word(const char *line, char *out, u32 size);
// word followed by the rest of line from its first blank on (strict bounded
// copy: out is left empty when the result does not fit). Returns out.
char *str_replace_first_word(const char *line, const char *word, char *out, u32 size);
// Each argument, in double quotes when it holds a blank, followed by one
// blank. 0, or -1 (out empty) when the result does not fit. Quotes and
// backslashes inside arguments are not escaped: never hand this to a shell.
int str_join_args(int argc, char *const *argv, char *out, u32 size);

// Splits a command line. argv[0] runs to the first blank or tab outside
// quotes, both quote characters dropped. The other arguments are separated by
// blanks and tabs outside quotes; 2n backslashes before a quote give n and the
// quote toggles quoting, 2n+1 give n and a literal quote, other backslashes
// are literal; inside quotes a quote directly followed by another gives the
// second literally. *argc counts the closing NULL slot too and *bytes every
// string with its NUL. With argv NULL only counts (strings may be NULL).
// Returns 0, -1 for a NULL line.
int str_cmdline_parse(const char *line, char **argv, char *strings, u32 *argc, u32 *bytes);
// One heap block: the NULL-ended argv array followed by its strings; *argc
// counts the slots including the NULL one. The caller frees the block with
// os_free. NULL for a NULL line or when memory runs out.
char **str_cmdline_to_argv(const char *line, u32 *argc);
