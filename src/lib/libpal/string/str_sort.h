// Sorting and binary search over arrays of texts and of u32.
#pragma once

#include "libpal/basic/pl_types.h"

// The bytes of a buffer, ascending (as unsigned bytes).
void str_sort_chars(char *bytes, u32 n);
// An array of text pointers, by strcmp.
void str_sort_ptrs(char **array, u32 n);
// An array of pointers to records whose first field is a text pointer, by
// that text (strcmp).
void str_sort_pptrs(void **array, u32 n);
// An array of u32, ascending.
void u32_sort(u32 *array, u32 n);
// Index of key in an array sorted by str_sort_ptrs / str_sort_pptrs, or -1.
int str_bsearch(const char *key, char *const *array, u32 n);
int str_bsearch_pp(const char *key, void *const *array, u32 n);
