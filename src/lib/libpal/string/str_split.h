// Splitting a text into a string vector: plain, limited, in place, or
// honouring quotes.
//
// Every form sets the vector's count to 0 first, pushes the fields with
// str_vector_push_back (so the vector's flags apply: 0x1 copies, 0x100 skips
// empty fields, 0x200 skips repeated ones) and ends the item array with NULL.
// Each returns 0, or -1 when memory runs out. The text may lie in v itself
// (one of its items, or its private copy): it is copied before v restarts.
// An in-place split of an item that v owns is refused (-1, logged), since
// the restart frees it.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct str_vector_t str_vector_t;

// str_split_imp / str_split_copy_imp flag: the whole seps string is the
// separator instead of any of its characters.
#define STR_SPLIT_SEP_STR 0x1u

// Splits the vector's private copy of text (kept in the vector, reused when
// large enough) at every character of seps, with strsep rules: empty fields
// are kept, a text without separators is one field, the empty text is one
// empty field.
[[nodiscard]] int str_split(const char *text, const char *seps, str_vector_t *v);
// After max-1 fields the rest of the text is the last field; max 0: no limit.
[[nodiscard]] int str_split_max(const char *text, const char *seps, u32 max, str_vector_t *v);
// The same on the caller's text, cut in place.
// REQUIRES: text outlives the vector's use of its items.
[[nodiscard]] int str_split_inplace(char *text, const char *seps, str_vector_t *v);
[[nodiscard]] int str_split_n_inplace(char *text, const char *seps, u32 max, str_vector_t *v);
[[nodiscard]] int str_split_imp(char *text, const char *seps, u32 max, u32 flags, str_vector_t *v);
[[nodiscard]] int str_split_copy_imp(const char *text, const char *seps, u32 max, u32 flags,
                                     str_vector_t *v);

// Splits a private copy at characters of seps that stand outside quotes (each
// character of quotes toggles quoting, whichever kind opened it). A field of
// two or more characters enclosed in the same quote character loses that
// pair; a last field is pushed only when not empty. An odd number of quote
// characters gives -1 without a log: the caller says what went wrong (it
// tells this from a lack of memory by counting the quotes itself).
[[nodiscard]] int str_split_escape(const char *text, const char *seps, const char *quotes,
                                   str_vector_t *v);

// Splits text at the separator characters and writes the fields back joined
// by the whole seps string. 0; -1 with the text unchanged (logged) when the
// joined text would be longer than the text was, since it must fit in place.
[[nodiscard]] int str_rejoin_sep(char *text, const char *seps);
