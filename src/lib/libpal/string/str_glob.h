// Glob matching of names and '|'-separated pattern lists, and expansion of
// ${NAME}, $NAME and %NAME% references through a getter.
//
// Never apply environment expansion to text that comes from a peer: it would
// disclose the server's environment.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct str_buf_t str_buf_t;

// '*' any run, '?' any one character, "[...]" a class ("[!...]" negated, the
// first member may be ']', "a-z" a range), '\\' makes the next character
// literal; a '[' without its ']' is an ordinary character. With nocase ASCII
// letters match either case. With verbose, the reason of a failure is logged
// at level dbg. 1 or 0.
int pl_glob_match(const char *pattern, const char *text, int nocase, int verbose);
// 1 when text matches any pattern of the '|'-separated list, else 0.
int pl_glob_match_list_imp(const char *text, const char *patterns, int nocase, int verbose);
int pl_glob_match_list(const char *text, const char *patterns);
int pl_glob_imatch_list(const char *text, const char *patterns);
int pl_glob_match_list_dbg(const char *text, const char *patterns);
int pl_glob_imatch_list_dbg(const char *text, const char *patterns);

// Returns a new heap text (freed by the caller with os_free) or NULL when the
// name is unknown.
typedef char *(*str_var_getter_t)(const char *name, void *ctx);

// Names are gathered in a working buffer of this size: a longer reference is
// kept as written (logged) instead of being looked up.
#define STR_EXPAND_NAME_SIZE 4096u

// Expanded texts are new heap texts (the empty text when the expansion is
// empty), NULL only when memory runs out.

// ${NAME} and $NAME. A bare name runs until one of - / \ : = $ or the end.
// Unknown names stay as "${NAME}" (logged "[%s] var=[%s] get_failed").
char *str_expand_vars_imp(const char *text, str_var_getter_t getter, void *ctx);
// Appends getter's value for name to out, or "${name}" (logged with the whole
// text) when the getter gives NULL. 0, or -1 when out cannot grow.
int str_var_get(const char *text, str_buf_t *out, str_var_getter_t getter, const char *name,
                void *ctx);
// A copy of the environment variable's value.
char *str_var_getter_env(const char *name, void *ctx);
// "?*" for every name: turns a name template into a glob pattern.
char *str_var_getter_glob(const char *name, void *ctx);

char *str_expand_env(const char *text);
char *str_expand_vars_glob(const char *text);
// Into a caller's buffer (strict copy). Return out, or NULL (out empty) when
// the result does not fit.
char *str_expand_env_buf(const char *text, char *out, u32 size);
char *str_expand_vars_glob_buf(const char *text, char *out, u32 size);

// %NAME%: the getter's value, or the reference kept as written when it gives
// NULL; "%%" gives nothing; an unclosed '%' keeps the rest as it stands.
char *str_expand_pct_imp(const char *text, str_var_getter_t getter, void *ctx);
char *str_expand_env_pct(const char *text);
char *str_expand_env_pct_buf(const char *text, char *out, u32 size);
