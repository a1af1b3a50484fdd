// Text forms of the typed value cell (libpal/basic/pl_value.h). Named
// variables keep their storage in a cell, and record filters read field
// values through it.
#pragma once

#include "libpal/basic/pl_value.h"

// Text forms, for codes 22 and 23 only (a named variable's storage).
// set: str_atoi(text) into the cell (22) or through its pointer (23); 0, or
// -1 for another code ("unsupport type=%d\n", level err) or a NULL pointer.
[[nodiscard]] int value2_set_str(value2_t *cell, const char *text);
// "%d" of the number into buf; 0, or -1 as above.
[[nodiscard]] int value2_get_str(const value2_t *cell, char *buf, u32 size);
