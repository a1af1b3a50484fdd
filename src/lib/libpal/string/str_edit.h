// In-place edits of NUL-terminated texts, builders of new texts, and random
// password text.
//
// In-place edits change the text inside its own storage and never grow it
// unless a size is given; they return the text they were given. Texts from
// the *_dup builders are new heap texts that the caller frees with os_free.
#pragma once

#include <cwchar>

#include "libpal/basic/pl_types.h"

// Trims at both ends (see str_trim_imp: bytes of 0x80 and above stop it).
char *str_trim_quote_chars(char *text); // every ' and "
char *str_trim_chr(char *text, char c);
// Removes trailing characters below 0x80 that belong to set.
char *str_rtrim_set(char *text, const char *set);
char *str_rtrim_blank(char *text); // blank, tab, vertical tab, form feed
char *str_rtrim_chr(char *text, char c);

// Deletes every character that belongs to set (two names, one behaviour).
char *str_del_chrs(char *text, const char *set);
char *str_del_each_chr(char *text, const char *set);
char *str_del_chr(char *text, char c);
// Deletes the last c. REQUIRES: text not NULL.
char *str_rdelchar(char *text, char c);
// Collapses runs of c into one c.
char *str_squeeze_chr(char *text, char c);
// Removes the first and the last character (two or fewer: empty).
char *str_strip_ends(char *text);
// str_strip_ends when the text is enclosed in first ... last.
char *str_strip_pair(char *text, char first, char last);
char *str_cut_suffix(char *text, const char *suffix);
// Deletes n characters at pos (as many as there are).
char *str_del_range(char *text, u32 pos, u32 n);
// Writes text without those characters to dst (room for the text needed).
char *str_copy_del_range(char *dst, const char *text, u32 pos, u32 n);
// 1 when the first occurrence of sub was deleted, else 0.
int str_del_first_substr(char *text, const char *sub);
char *str_reverse(char *text);
// Zero bytes over the text's length, never removed by the optimiser (for
// passwords and keys). NULL is ignored.
char *str_wipe(char *text);
char *str_tolower(char *text);
char *str_toupper(char *text);
char *str_replace_chr(char *text, char from, char to);
// Replaces only the first n occurrences.
char *str_replace_chr_n(char *text, u32 n, char from, char to);
wchar_t *str_replace_wchr(wchar_t *text, wchar_t from, wchar_t to);
// Overwrites the last character of a non-empty text.
char *str_set_last_chr(char *text, char c);

// Appends c unless the text already ends with it; a text that fills its
// buffer gets its last character replaced by c instead. 0, or -1 when the
// buffer cannot hold c at all.
int str_add_chr_not_exist_tail(char *text, u32 size, char c);
// The buffer becomes prefix + text. 0, or -1 (text unchanged, logged) when
// that does not fit in size bytes.
int str_prepend(char *text, u32 size, const char *prefix);
// a + b in a new heap text; b NULL gives a copy of a, a NULL gives NULL.
char *str_concat_dup(const char *a, const char *b);
// text + c in a new heap text; NULL for a NULL text or c = 0.
char *str_add_chr_dup(const char *text, char c);
// Replaces the first max (0: all) non-overlapping occurrences of from by to.
// With out NULL the result is a new heap text, else it is written to out
// (NULL when it needs more than size bytes with its NUL). from must not be
// empty. out may be text itself.
char *str_replace_imp(const char *text, const char *from, const char *to, u32 max, char *out,
                      u32 size);
char *str_replace_buf(const char *text, const char *from, const char *to, char *out, u32 size);
char *str_replace_dup(const char *text, const char *from, const char *to);
// Every CR LF pair kept, every other CR or LF made a CR LF, in a new heap text.
char *str_to_crlf_dup(const char *text);

// Character classes of str_rand_passwd. Look-alikes (0 1 2 i l o z I O Z) are
// left out of the sets.
#define STR_PASSWD_DIGITS  0x01u // "3456789"
#define STR_PASSWD_LOWER   0x02u // "abcdefghjkmnpqrstuvwxy"
#define STR_PASSWD_UPPER   0x04u // "ABCDEFGHJKLMNPQRSTUVWXY"
#define STR_PASSWD_SYMBOLS 0x08u // "!$&()*+,-._~"
#define STR_PASSWD_EXTRA   0x10u // the caller's extra text

// size-1 characters drawn uniformly from the strong source over the union of
// the requested classes, drawn again until every requested class occurs, and
// a NUL. Returns out; a size below 2 leaves out unchanged. NULL when the
// request cannot be met: no class, class STR_PASSWD_EXTRA without extra text,
// fewer characters than requested classes, or no strong random bytes.
char *str_rand_passwd(char *out, u32 size, const char *extra, u32 classes);
