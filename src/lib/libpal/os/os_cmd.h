// Running commands and collecting their output; the executable's path and
// folder; per-session current directories that never touch the process's
// own; program search on PATH.
//
// Two runner modes: OS_CMD_SHELL hands the text to "/bin/sh" -c, for fixed
// text only; OS_CMD_ARGV splits it into arguments (quotes respected) and runs
// the program directly through the PATH search: use it whenever any part of
// the command comes from outside. Children inherit no descriptor above 2.
#pragma once

#include <cstdarg>

#include "libpal/basic/pl_types.h"
#include "libpal/string/path.h"

#define OS_CMD_SHELL 1
#define OS_CMD_ARGV  2

// Runs the command, reads its whole standard output and standard error
// (drained together) into new texts for the caller (NULL when empty; freed
// here when the pointer is NULL), then waits up to 1000 ms for it to end.
// Returns its exit status (the signal number when one ended it), or -1 when
// it cannot be started or has not ended in time (it is then killed).
int os_system_run(const char *command, int mode, char **out, char **err);
// The same with a limit on the whole run: timeout_ms > 0 kills the child
// when its output has not ended by then (-1); 0 or less: no limit.
int os_system_run_timeout(const char *command, int mode, i32 timeout_ms, char **out, char **err);

// Shell mode. timeout_ms as os_system_run_timeout.
int os_system(const char *command, i32 timeout_ms, char **out, char **err);
// Argument-list mode.
int os_system_out(const char *command, i32 timeout_ms, char **out, char **err);
// Argument-list mode: output copied into out (cut to *size, which then gets
// the copied length plus 1), standard error into err (4096 bytes, trimmed).
// out/size and err may be NULL.
int os_system_buf(const char *command, i32 timeout_ms, char *out, u32 *size, char *err);
#define OS_SYSTEM_ERR_SIZE 4096u
// Argument-list mode, logging the command, status and both texts at dbg.
int os_system_dbg(const char *command, i32 timeout_ms);
// The shell's wait status word ("/bin/sh" -c command, as system() gives it);
// -1 (logged) when the shell cannot be started. A NULL command gives 1 when a
// shell is there, else 0.
int os_system1(const char *command);
int os_system_raw(const char *command);
// os_system1 turned into the exit code (or the signal number).
int os_system_status(const char *command);
int os_system_code(const char *command);
// The command formatted into 8192 bytes, then os_system_status. Shell form:
// never format outside text into it.
int os_systemf(const char *fmt, ...) PL_PRINTF(1, 2);
// Forks a child that writes "execl failed" to its standard output and exits
// with code 1. 0, or -1 when fork fails.
int os_fork_exec(void);

// The executable.

// Target of /proc/self/exe, else os_exe_get_name. 0 / -1.
int os_exe_get_path(char *buf, u32 size);
// Rebuilt from /proc/self/cmdline. 0 / -1.
int os_exe_get_name(char *buf, u32 size);
// The executable's folder with its final separator. 0 / -1.
int os_exe_get_dir(char *buf, u32 size);
int os_chdir_exe_dir(void);
// <exe dir>conf/<name> when that conf folder exists, else <exe dir><name>.
// Returns out.
char *os_exe_conf_path(char (&out)[PATH_BUF_SIZE], const char *name);
// Arguments joined, each followed by a blank, quoted when holding one.
// 0 / -1 (out empty) when it does not fit.
int os_args_str(int argc, char *const *argv, char *out, u32 size);

// The process directory. A NULL buf gives a new text (4096 bytes, os_free).
char *os_getcwd(char *buf, u32 size);
int os_chdir(const char *path);

// Per-session directories. `current` always ends with '/'.

// path resolved against current, lexically (no links followed). Returns out,
// or NULL (out empty) when it cannot be resolved.
char *realpath_mt(const char *current, const char *path, char *out, u32 size);
// Moves current (a buffer of size bytes) to path: a folder is stored, the
// folder of any other existing object is stored, with a final '/'. 0, or -1
// with "Path not found." (VERR_PATH_NOT_FOUND in errno) and current kept.
int os_chdir_mt(char *current, u32 size, const char *path);
// The real path (links resolved) of path taken relative to folder, without
// changing the process directory. out is left as it was when folder is not a
// folder that can be entered or the path does not resolve. Returns out.
char *os_realpath_at_mt(const char *path, const char *folder, char *out, u32 size);

// The real path of the program: an absolute name directly, else the first
// executable file "<dir>/<name>" of PATH. 0, or -1 with the name copied
// into out (out holds 4096 bytes).
int os_which(const char *name, char *out, u32 size);
// The line with its first word replaced by that word's os_which path (quoted
// when it holds a blank, tab or ';'); a line whose first word is absolute is
// copied as it is. 0, or -1 when the program is not found.
int os_which_cmdline(const char *line, char *out, u32 size);
