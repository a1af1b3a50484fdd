// Lexical path tools: test, split, join, clean and resolve path texts
// without touching the file system (path_realpath excepted).
//
// Both '/' and '\\' are separators wherever a path is split; a drive is one
// ASCII letter and ':'. In-place forms return the text they were given.
// Building and resolving forms return NULL when the result does not fit or
// cannot be formed, and then leave their output as the empty text: a caller
// never gets an empty or partial path as a success. All functions are
// reentrant; path_dirname_static returns a per-thread buffer.
#pragma once

#include <cwchar>

#include "libpal/basic/pl_types.h"
#include "libpal/utils/guid.h"

// Size of the working buffers and of the outputs that take no size.
#define PATH_BUF_SIZE 4096
// An output whose size the function takes from the type.
typedef char path_buf_t[PATH_BUF_SIZE];

// Tests: 1 or 0.
int path_is_absolute(const char *path);
int path_is_relative(const char *path);
int path_has_sep_tail(const char *path);
int path_has_sep_head(const char *path);
int path_is_root(const char *path);
int path_is_dos_form(const char *path);
int path_is_bare_name(const char *path);
int path_same_dir(const char *a, const char *b);

// Splitting.
char *path_basename(const char *path);
char *path_dirname(char *path);
// path_dirname of a copy, in a buffer of the calling thread that the next
// call on the same thread overwrites. NULL when the path does not fit.
[[nodiscard]] char *path_dirname_static(const char *path);
char *path_strip_last(char *path);
char *path_strip_ext(char *path);
char *path_get_ext(const char *path);
char *path_stem(const char *path, char *out, u32 size);
u32 path_count_sep(const char *path);
void path_del_sep_tail(char *path);
char *path_drop_dot_tail(char *path);

// Building. path_cat appends '/' unless dst ends with a separator, then the
// name without one leading separator; NULL (dst empty) when it does not fit.
[[nodiscard]] char *path_cat(char *dst, u32 size, const char *name);
[[nodiscard]] char *path_append(char *dst, u32 size, const char *name);
// path_cat of each name up to a NULL; NULL at the first that does not fit.
[[nodiscard]] char *path_cat_list(char *dst, u32 size, const char *name, ...);
[[nodiscard]] char *path_join_imp(char *out, u32 size, const char *folder, const char *name);
[[nodiscard]] char *path_join(char *out, u32 size, const char *folder, const char *name);
// Appends sep unless the text ends with '/' or '\\' (an empty text becomes
// sep). NULL, text unchanged, when the buffer has no room for it.
[[nodiscard]] char *path_add_sep_not_exist_tail2(char *path, u32 size, char sep);
[[nodiscard]] char *path_add_sep_tail(char *path, u32 size);
[[nodiscard]] char *path_build_unescape_name(char *out, u32 size, const char *folder,
                                             const char *escaped_name);
// out (PATH_BUF_SIZE bytes): the path without its extension and the text of
// guid; a NULL guid takes a new random one.
[[nodiscard]] char *path_tmp_guid_name(const char *path, path_buf_t &out, const pl_guid_t *guid);
char *path_expand_dir(const char *dir, char *out, u32 size);

// Rewriting.
char *path_clean(char *path);
char *path_clean_buf(const char *in, char *out, u32 size);
char *path_squeeze_sep(char *path, char sep);
char *path_squeeze_slash(char *path);
wchar_t *path_to_backslash_w(wchar_t *path);
char *path_drive_to_dir(char *path, u32 size);
char *path_posix_drive(char *path, u32 size);
char *path_to_posix(const char *in, char *out, u32 size);
char *path_quote(char *path, u32 size);
char *path_quote_buf(const char *path, char *out, u32 size);
int path_cmp_imp(const char *a, const char *b, int nocase);
int path_cmp(const char *a, const char *b);
int path_casecmp(const char *a, const char *b);
// The system's realpath; out holds PATH_BUF_SIZE bytes. NULL on failure.
[[nodiscard]] char *path_realpath(const char *path, path_buf_t &out);

// Resolving: out, or NULL with out empty when the path cannot be resolved
// (too long, more than 256 elements, no working folder).
[[nodiscard]] char *path_normalize_imp(char *out, u32 size, const char *path);
[[nodiscard]] char *path_resolve_mode(int mode, const char *path, const char *base, char *out,
                                      u32 size);
[[nodiscard]] char *path_resolve(const char *path, const char *base, char *out, u32 size);
[[nodiscard]] char *path_resolve_posix(const char *path, const char *base, char *out, u32 size);
[[nodiscard]] char *path_normalize_posix(char *out, u32 size, const char *path);
