// Allocation that cannot fail: on failure each wrapper logs at level crit and
// the process ends with exit code 1. They never return NULL.
#pragma once

#include <cstdarg>

#include "libpal/basic/pl_types.h"

// Zero-filled.
[[nodiscard]] void *safe_malloc(u32 size);
// Zero-filled; count*size must fit in 32 bits.
[[nodiscard]] void *safe_calloc(u32 count, u32 size);
[[nodiscard]] void *safe_realloc(void *ptr, u32 size);
[[nodiscard]] char *safe_strdup(const char *text);
// Stores a new heap text in *out (free with os_free); returns its length.
int safe_vasprintf(char **out, const char *fmt, va_list va) PL_PRINTF(2, 0);
int safe_asprintf(char **out, const char *fmt, ...) PL_PRINTF(2, 3);
