// Named entries an operator reaches by name from the shells and the web
// console: settable variables (dvar_t), callable functions (fvar_t) and views
// (rvar_t). Each kind has its own registry of descriptor pointers in the
// order of registration; the registering module owns the descriptors (usually
// statics), the registry only points at them.
//
// Registries take no lock: register everything on one thread at start-up;
// afterwards several threads may read. set and get callbacks run on the
// calling console's thread and must guard the value they touch.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_types.h"
#include "libpal/value/value.h"

typedef struct str_array_t str_array_t;
typedef struct str_vector_t str_vector_t;

#define DVAR_KIND_ENUM  1u    // the value must be one of `values`
#define DVAR_REPLY_SIZE 4096u // set's reply buffer
#define DVAR_VALUE_SIZE 8192u // get's value buffer

// 0 when set, else negative with the reason in reply (DVAR_REPLY_SIZE).
typedef int (*dvar_set_fn)(const char *value, char *reply);
// Writes the current value as text into buf.
typedef int (*dvar_get_fn)(char *buf, u32 size);

typedef struct dvar_t {
    const char *name;           // unique in its registry, case-sensitive
    u32 kind;                   // DVAR_KIND_ENUM, or any other value for free text
    const char *values;         // allowed values separated by '|', e.g. "a|b"
    const char *desc;           // one line
    dvar_set_fn set;            // optional; checks the value against `values`
    dvar_get_fn get;            // optional
    value2_t value;             // storage when a callback is missing (codes 22 and 23)
    const char *unit = nullptr; // what the value counts ("bytes", "ms"), or NULL
    const char *key = nullptr;  // the configuration key that sets it ("[section] key"), or NULL
} dvar_t;

// Three word-sized arguments passed through from the caller (the shell:
// its context, the word count and the words from the function's name on).
typedef int (*fvar_fn)(uintptr_t a1, uintptr_t a2, uintptr_t a3);

typedef struct fvar_t {
    const char *name;
    const char *desc;
    fvar_fn func;
    u32 flags = 0; // what it does, in the bits of the registry's user (the shell)
} fvar_t;

// A new text the caller frees with os_free, or NULL.
typedef char *(*rvar_fn)(void);

typedef struct rvar_t {
    const char *name;
    const char *desc;
    rvar_fn show;
} rvar_t;

typedef struct dvar_mgr_t dvar_mgr_t;
typedef struct fvar_mgr_t fvar_mgr_t;
typedef struct rvar_mgr_t rvar_mgr_t;

// New empty registry, or NULL. free releases the registry, not the
// descriptors; NULL is ignored.
[[nodiscard]] dvar_mgr_t *dvar_mgr_new(void);
void dvar_mgr_free(dvar_mgr_t *reg);
[[nodiscard]] fvar_mgr_t *fvar_mgr_new(void);
void fvar_mgr_free(fvar_mgr_t *reg);
[[nodiscard]] rvar_mgr_t *rvar_mgr_new(void);
void rvar_mgr_free(rvar_mgr_t *reg);

// First descriptor with that name, or NULL; exists: 1 or 0.
[[nodiscard]] dvar_t *dvar_mgr_find(dvar_mgr_t *reg, const char *name);
[[nodiscard]] fvar_t *fvar_mgr_find(fvar_mgr_t *reg, const char *name);
[[nodiscard]] rvar_t *rvar_mgr_find(rvar_mgr_t *reg, const char *name);
[[nodiscard]] int dvar_mgr_exists(dvar_mgr_t *reg, const char *name);
[[nodiscard]] int fvar_mgr_exists(fvar_mgr_t *reg, const char *name);
[[nodiscard]] int rvar_mgr_exists(rvar_mgr_t *reg, const char *name);

// 0, or -1 (logged, level err): a name already present ("error: var=%s
// already exists\n"); a dvar with neither set nor a non-zero storage payload
// ("var=%s set error\n"); an fvar or rvar without its function ("var=%s
// init error\n").
[[nodiscard]] int dvar_mgr_add(dvar_mgr_t *reg, dvar_t *var);
[[nodiscard]] int fvar_mgr_add(fvar_mgr_t *reg, fvar_t *var);
[[nodiscard]] int rvar_mgr_add(rvar_mgr_t *reg, rvar_t *var);

// The current value as text into buf (DVAR_VALUE_SIZE bytes): through get,
// else from the storage. Neither: "error: not support" and -1.
[[nodiscard]] int dvar_mgr_get(const dvar_t *var, char *buf);
// Sets a variable from text; reply (DVAR_REPLY_SIZE bytes) receives the
// reason of a failure and is "" otherwise. An unknown name gives -12 and
// "The set variable '%s' does not exist"; else set's result, else the
// storage's (0 or -1). The value is not checked against `values` here.
[[nodiscard]] int dvar_mgr_set(dvar_mgr_t *reg, const char *name, const char *value, char *reply);
// The function's result, or -12 for an unknown name.
[[nodiscard]] int fvar_mgr_call(fvar_mgr_t *reg, const char *name, uintptr_t a1, uintptr_t a2,
                                uintptr_t a3);
// The view's new text, or NULL for an unknown name.
[[nodiscard]] char *rvar_mgr_show(rvar_mgr_t *reg, const char *name);

// Listings: new texts the caller frees with os_free (NULL when memory runs
// out). One line per entry: "set %s [%s] -- %s\n"; "%s %s -- %s\n" with the
// caller's command word; "show %s -- %s\n".
[[nodiscard]] char *dvar_mgr_help(dvar_mgr_t *reg);
[[nodiscard]] char *fvar_mgr_help(fvar_mgr_t *reg, const char *word);
[[nodiscard]] char *rvar_mgr_help(rvar_mgr_t *reg);

// A new string array borrowing the names (str_array_free frees the array,
// not the names), or NULL.
[[nodiscard]] str_array_t *dvar_mgr_names(dvar_mgr_t *reg);
[[nodiscard]] str_array_t *fvar_mgr_names(fvar_mgr_t *reg);
[[nodiscard]] str_array_t *rvar_mgr_names(rvar_mgr_t *reg);
// The variable's `values` split at '|' into a new vector (str_vector_free);
// NULL for an unknown name or a variable without values.
[[nodiscard]] str_vector_t *dvar_mgr_enum_values(dvar_mgr_t *reg, const char *name);

// "%s=%s\n" per variable, the value in single quotes when it holds a blank,
// a tab or ';'.
[[nodiscard]] char *dvar_mgr_dump(dvar_mgr_t *reg);
// A JSON array with one object per variable:
// {"desc":..,"name":..,"value":..,"type":"enum"|"string"[,"range":"a/b"]
//  [,"unit":..][,"key":..]}.
// Every string is escaped (also '<', '>', '&', U+2028 and U+2029, so that the
// text can stand inside a web page's script); an empty registry gives "[ ]".
[[nodiscard]] char *dvar_mgr_json(dvar_mgr_t *reg);
