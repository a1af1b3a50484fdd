// Option tables behind the -s name=value settings of the command line.
// Filled during start-up on the main thread.
#pragma once

#include "libpal/basic/pl_types.h"

#define OS_OPT_INT 22u // integer target (checked decimal parser)
#define OS_OPT_STR 28u // text target: receives a new heap copy (any type but 22)

#define OS_OPT_PART_MAX 255u // characters of a key, and of a value, that are kept

// One row; a table ends with a row whose name is NULL.
typedef struct os_opt_t {
    const char *name; // the key accepted after -s
    void *target;     // i32* for OS_OPT_INT, char** otherwise
    u32 type;
    char *value; // last text given for the key, owned by the row
} os_opt_t;

// "list" prints the keys to standard error and ends the process (exit 0).
// Otherwise "key=value" (each at most 255 characters) stores the value text
// in the key's row without touching the target. 0, or -1 (logged).
[[nodiscard]] int os_opt_kv_get(os_opt_t *table, const char *text);
// Writes every stored value text to its target. 0.
[[nodiscard]] int os_opt_apply(os_opt_t *table);
// Writes value into the key's target directly. 0, or -1 (logged at dbg).
[[nodiscard]] int os_opt_kv_set2(os_opt_t *table, const char *key, const char *value);
// Frees the stored value texts (targets keep their values). 0.
int os_opt_free(os_opt_t *table);
