// String search, comparison and in-place edits. Comparisons, searches and
// character classes live in str_cmp.h, edits, builders and random passwords
// in str_edit.h; this header brings in the whole family.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/string/str_cmp.h"
#include "libpal/string/str_edit.h"

// Removes, from the end and then from the start, characters below 0x80 for
// which test(c) is non-zero (test may be NULL) or that equal c; trimming stops
// at the first byte of 0x80 or above. The rest is moved to the start.
// Returns text.
char *str_trim_imp(char *text, int (*test)(int c), char c);
// Removes blanks and the characters tab to carriage return at both ends.
char *str_trim(char *text);
// Copies at most size-1 bytes of text into out with every CR and LF deleted
// (a one-line head for log messages). Returns out.
char *str_get_head(const char *text, char *out, u32 size);
