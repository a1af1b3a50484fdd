// String comparison, search and character-class checks.
//
// All texts are NUL-terminated; letter case is folded for ASCII letters only.
// Searches return pointers into the text they were given (NULL: not found).
#pragma once

#include "libpal/basic/pl_types.h"

// Comparisons answer 1 or 0; a NULL text never matches.
int str_iequal(const char *a, const char *b);
int str_starts_with(const char *text, const char *prefix);
// Letters compared without case, other characters exactly; the text's side
// ends at its first blank, so a prefix must be used up before a blank in the
// text ("GET /x" starts with "get", not with "get /x").
int str_istarts_with(const char *text, const char *prefix);
int str_ends_with(const char *text, const char *suffix);
// Like str_ends_with without case; a blank in the compared tail gives 0
// (file extensions).
int str_iends_with(const char *text, const char *suffix);
// At least two characters, the first is `first` and the last is `last`.
int str_is_enclosed(const char *text, char first, char last);
// Not empty and every character is c.
int str_is_all_chr(const char *text, char c);
// Equality of two secrets (keys, password hashes) in a time that depends on
// the lengths only, never on where the texts differ. 1 or 0.
int str_ct_equal(const char *a, const char *b);

// First occurrence of sub ignoring case. REQUIRES: text and sub not NULL.
char *str_istr(const char *text, const char *sub);
// Last occurrence of sub (the end of text for an empty sub).
// REQUIRES: text and sub not NULL.
char *str_rstr(const char *text, const char *sub);
// First occurrence of word that stands as a whole word: no letter, digit or
// '_' right before or after it. An empty word is never found.
char *str_find_word_imp(const char *text, const char *word, int icase);
char *str_find_word(const char *text, const char *word);
char *str_ifind_word(const char *text, const char *word);
// Tries the characters of set in set order and returns the first one found
// in text (not necessarily the earliest in text).
char *str_find_any_chr(const char *text, const char *set);
// Last character of text that belongs to set.
char *str_last_any_chr(const char *text, const char *set);
// n-th occurrence of c, counting from 1.
char *str_nth_chr(const char *text, char c, u32 n);
u32 str_count_chr(const char *text, char c);
u32 str_count_any_chr(const char *text, const char *set);
// 0 when word equals one item of list (items separated by sep), else -1.
int str_list_find(const char *word, const char *list, char sep);
int str_list_ifind(const char *word, const char *list, char sep);
// Index of word in a double-NUL list ("a\0b\0\0"), or -1.
int str_zz_index(const char *zz, const char *word);

// Copies n bytes and a NUL into out; when n >= size only size-1 bytes are
// copied and the cut is logged. Returns out.
char *str_copy_from_mem(char *out, u32 size, const void *bytes, u32 n);
// Behind a leading UTF-8 byte-order mark, else text.
char *str_skip_utf8_bom(const char *text);
// The first NUL, blank or character from tab to carriage return.
char *str_word_end(const char *text);
// Logs every offset below the length of a where a and b differ (b ending
// early counts as a difference at its NUL). Returns 0.
int str_cmp_show_dbg(const char *a, const char *b);

// Character classes.
int str_is_space_chr(int c); // blank, tab to carriage return
int str_is_quote_chr(int c); // ' and "
// Every character a decimal digit (the empty text too).
int str_is_digits(const char *text);
// ':' more than once: an IPv6 text rather than host:port.
int str_has_two_colons(const char *text);
// NULL, or none of ; / \ " ' ? : @ # and blank.
int str_is_clean_name(const char *text);
// NULL, or none of ; / \ " ' ? : @ # blank & = and tab to carriage return.
int str_is_url_key_clean(const char *text);
// NULL, or no '&'.
int str_is_url_val_clean(const char *text);
