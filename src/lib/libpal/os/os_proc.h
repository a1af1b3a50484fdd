// Child processes with pipes, waiting for children, and the process itself:
// daemon, privileges, resource limits, machine facts, layer start and end.
//
// Children started here inherit no descriptor above 2, start with an empty
// signal mask and SIGPIPE at its default, and are waited for by their own
// pid only: nothing here waits for "any child", so statuses of children
// started elsewhere are never taken.
#pragma once

#include "libpal/basic/pl_types.h"

// A child with its standard output (mode "r") or standard input (mode "w")
// and its standard error on pipes. Belongs to one thread.
typedef struct os_popen_t {
    char *command; // copy of the command text
    i32 pid;
    i32 fd;       // parent's end of the main pipe: child's stdout ("r") or stdin ("w")
    i32 err_fd;   // read end of the child's standard error
    u32 finished; // 1 once the exit status has been collected
    i32 code;     // collected result of os_waitpid_status_2_eno
    // Output read while waiting for the other pipe, not yet handed out.
    char *out_buf;
    u32 out_len;
    char *err_buf;
    u32 err_len;
    u32 out_eof;
    u32 err_eof;
} os_popen_t;

// Output kept per stream; more is read and dropped (logged once).
#define OS_POPEN_MAX_TEXT 0x10000000u // 256 MiB

// "/bin/sh" -c command. NULL (errno set) when the mode is not exactly "r" or
// "w" (EINVAL), or pipes or the child cannot be made.
os_popen_t *os_popen(const char *command, const char *mode);
// The command line split into arguments (quotes respected) and run through
// the PATH search. A program that cannot be run ends the child with the
// errno of the failed execution as exit code.
os_popen_t *os_popen_argv(const char *command, const char *mode);
os_popen_t *os_popen_imp(int use_shell, const char *command, const char *mode);

// Everything the child writes to the main pipe (mode "r") / to standard
// error, up to end of file, as a new heap text (NULL when empty). Both pipes
// are drained together, so a child that fills one while the other is read
// does not block.
char *os_popen_read_out(os_popen_t *p);
char *os_popen_read_err(os_popen_t *p);
// Both texts at once (either pointer may be NULL: that text is dropped).
// 0 when both pipes reached end of file, -2 when timeout_ms (>= 0; -1: no
// limit) passed first: the texts read so far are handed out.
int os_popen_read_all(os_popen_t *p, char **out, char **err, i32 timeout_ms);

// The child's result once it has ended (collected once), 0 while it runs,
// -1 on a wait error.
int os_perrno_get(os_popen_t *p);
// The child's result, or -1 on error or when it has not ended in timeout_ms.
int os_perrno_wait(os_popen_t *p, u32 timeout_ms);
// Closes both pipes, waits up to 1000 ms for the child and frees the record.
// A child still running then is handed to os_reap_children. 0.
int os_pclose(os_popen_t *p);

// Exit code (0-255) of a normal exit, the signal number of a child killed or
// stopped by one (logged with pid > 0), else -1. label NULL prints as "".
int os_waitpid_status_2_eno(i32 pid, int status, const char *label);
// Waits for the child pid, polling every 10 ms. 0 when it ended (*code gets
// os_waitpid_status_2_eno), -1 on a wait error, -2 after timeout_ms (-1: no
// limit).
int os_waitpid(i32 pid, i32 timeout_ms, i32 *code);
// Hands a child of this process whose owner stopped waiting to
// os_reap_children.
void os_reap_child_add(i32 pid);
// Collects the handed-over children that have ended, without waiting.
// Returns the last wait result (0 when none was pending).
int os_reap_children(void);

// Daemon, privileges, limits.

// Read by os_daemonize: non-zero closes every descriptor from 3 up to the
// hard limit but those kept with os_daemon_keep_fd; 0 leaves them open. Set
// through -s daemon_close_all_fd=N.
extern i32 daemon_close_all_fd;
// Marks fd (keep 1) as one of the program's own that os_daemonize keeps
// open whatever daemon_close_all_fd says (an instance lock, a log file), or
// no longer (keep 0).
void os_daemon_keep_fd(int fd, int keep);
// Forks twice; returns 0 in the surviving grandchild, the daemon. The
// caller's process waits meanwhile: it copies what the daemon writes to its
// standard output and error to its own, and exits with 0 once the daemon
// calls os_daemon_ready, with 1 when the daemon (or the process between)
// ends before (saying so when the daemon said nothing). -1, with nothing
// forked, when a pipe or the first fork fails, or when the process runs
// another thread (logged with the threads' names; errno EBUSY): fork copies
// only the caller, and a lock another thread holds stays locked in the
// child. The file-creation mask becomes 022; standard input is /dev/null.
// SIGHUP is ignored from before the first fork on. A stop signal to the
// waiting process, also one held there before, goes on to the daemon (a
// hang-up as SIGTERM, unless the caller ignored hang-ups): the waiting
// process then ends with 0 once the daemon has ended.
int os_daemonize(void);
// For the end of the process: a standard output that holds text in stdio's
// buffer and takes no byte now (a pipe nobody reads, a terminal held with
// Ctrl-S) is pointed at /dev/null, so that the flush of exit() does not wait
// for it (that text is lost). 0.
int os_std_out_release(void);
// In a daemon of os_daemonize, once its start is complete: the waiting
// process ends with 0, and standard output and error go to /dev/null. 0, or
// -1 when this process is no such daemon or has said so already.
int os_daemon_ready(void);
// Standard input, output and error, those closed, opened on /dev/null: the
// next file opened would otherwise take one of their numbers, and what the
// program prints, or a daemon's dup2, would land in it. 0, or -1 when one
// stays closed. Called before anything else opens.
int os_std_fds_open(void);
int os_is_root(void);
// Drops the effective ids to the real ones (permanent: for good). Any failure
// aborts the process.
void os_priv_drop(int permanent);
void os_priv_restore(void);
// Both limits of the resource to unlimited, else the soft to the hard. 0 / -1.
int os_ulimit(int resource);
// Open files, file size and file locks raised; umask 022. 0.
int os_limits_init(void);

// Machine facts.
u64 os_boot_time(void); // seconds since 1970; 0 when unknown
char *os_get_hostname(char *buf, u32 size);
// os_get_info, computed once, trimmed.
const char *os_info_str(void);

// Start and end of the operating-system layer.
int os_init(void);
int os_exit(void);
PL_NORETURN void os_exit_process(int code);
