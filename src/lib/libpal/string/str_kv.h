// Key=value lists: items separated by any character of a separator set, each
// item key, a key=value character (usually '=') and value.
//
// Keys and values are compared and returned with blanks trimmed at both ends.
// Items are cut into an 8192-byte scratch, so one item holds at most 8191
// characters. Readers leave out empty on failure.
#pragma once

#include "libpal/basic/pl_types.h"

#define STR_KV_ITEM_SIZE 8192u

typedef enum kv_set_mode_t {
    KV_SET_ALWAYS = 1,    // "set_always"
    KV_SET_NOT_EXIST = 2, // "set_not_exist"
    KV_SET_EXIST = 3,     // "set_exist"
    KV_DEL_EXIST = 4,     // "del_exist"
} kv_set_mode_t;

// Name of a mode; an unknown one gives "unkown(%d)".
const char *kv_set_mode_name(int mode);

// Walks the non-empty items; an item without kv ends the search with -1; the
// first item whose trimmed key equals key (case-sensitive) gives its trimmed
// value (strict copy: a value that does not fit gives -1, logged). -1 also
// when no item matches or an item is longer than 8191 characters.
int str_kv_get_sep(const char *list, const char *seps, char kv, const char *key, char *out,
                   u32 size);
int str_kv_get(const char *list, const char *seps, const char *key, char *out, u32 size);
// Over lines ("\r\n").
int str_kv_get_line(const char *text, const char *key, char *out, u32 size);
// Over '&' items, the value URL-unescaped.
int str_kv_get_url_arg(const char *query, const char *key, char *out, u32 size);
// Over lines ("\n"): the text between the value's first '[' and the last ']'
// behind it; -1 when a bracket is missing or the inner text does not fit.
int str_kv_get_bracket(const char *text, const char *key, char *out, u32 size);
// str_kv_get_sep, then one enclosing pair of '', "" or [] removed.
int str_kv_get_unquoted(const char *list, const char *seps, char kv, const char *key, char *out,
                        u32 size);
int str_kv_get_line_unquoted(const char *text, const char *key, char *out, u32 size);
// Reverse look-up: the trimmed key of the first item whose trimmed value
// equals value; items without kv are skipped. 0 or -1.
int str_kv_find_key(const char *list, const char *seps, char kv, const char *value, char *out,
                    u32 size);

// Appends key=value (value URL-escaped), preceded by '&' when dst is not
// empty. Returns dst, or NULL (dst unchanged, logged) when it does not fit.
char *str_kv_add_url_arg(char *dst, u32 size, const char *key, const char *value);

// Edits the list in place (mode: kv_set_mode_t). Empty items are dropped and
// the items are joined by the whole seps string. An item matches when its
// trimmed key before '=' equals key, as the readers match it; a rewritten
// item becomes key=value. 0, or -1 with the list unchanged when the result
// does not fit in size bytes, the list holds no NUL within size, or memory
// runs out.
[[nodiscard]] int str_kv_set(char *list, u32 size, const char *seps, int mode, const char *key,
                             const char *value);

// For each line ("\n") whose token col_a (strtok rules over seps) equals
// word: a heap copy of that line's token col_b, trimmed. NULL when none.
char *str_lines_find_col(const char *text, const char *seps, const char *word, u32 col_a,
                         u32 col_b);
// For the first line that holds substr and has a token n: a heap copy of that
// token, trimmed. NULL when none.
char *str_lines_find_tok(const char *text, const char *substr, const char *seps, u32 n);
