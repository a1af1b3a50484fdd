// Environment variables, also read as numbers and byte counts.
// Not thread-safe (the C library's environment is not): for start-up.
#pragma once

#include "libpal/basic/pl_types.h"

// Value or NULL.
[[nodiscard]] const char *os_getenv(const char *name);
// 0, or -1 with errno set.
[[nodiscard]] int os_setenv(const char *name, const char *value, int overwrite);
[[nodiscard]] int os_unsetenv(const char *name);
// Formats the value into 256 bytes (longer values are cut) and sets it,
// overwriting.
[[nodiscard]] int os_setenvf(const char *name, const char *fmt, ...) PL_PRINTF(2, 3);
// The value through the checked decimal parser; 0 when unset.
[[nodiscard]] i32 os_getenv_int(const char *name);
// The value as a byte count with unit suffixes (1M = 1048576), low 32 bits;
// 0 when unset.
[[nodiscard]] u32 os_getenv_size(const char *name);
