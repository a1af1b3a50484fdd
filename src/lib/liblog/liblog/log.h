// The logging call every module reports through, and the logger context.
#pragma once

#include <cstdarg>

#include "libpal/basic/pl_types.h"

// Level word: the low byte is the level, the bits above it modify the call.
typedef u32 log_level_t;
enum {
    LOG_CRIT = 2,
    LOG_ERR = 3,
    LOG_WARN = 4,
    LOG_NOTI = 5,
    LOG_INFO = 6,
    LOG_DBG = 7,
    LOG_VERB = 8,
};
#define LOG_LEVEL_MASK 0xFFu
#define LOG_F_ERRNO    0x100u // append the text of the errno current at the call
#define LOG_F_NOEXIT   0x200u // a crit message does not end the process
#define LOG_F_BSVNET   0x400u // also send the binary record to the network stream
#define LOG_F_BSVONLY  0x800u // binary record only: no text output, no crit exit
// Every output but the terminal: a line the program printed there itself.
#define LOG_F_NOTERM 0x1000u

// Prefix flags of a context (log_flags_2_int tags in brackets).
#define LOG_PF_TID      0x01u // [tid] "[%u] "
#define LOG_PF_TIME     0x02u // [time] "%02d:%02d:%02d "
#define LOG_PF_FUNC     0x04u // [func] "%s(): "
#define LOG_PF_FILE     0x08u // [file] "[%s:%d] "
#define LOG_PF_FILE_CUT 0x10u // [file] only the last path component
#define LOG_PF_COLOUR   0x20u // cleared by [no_colour]
#define LOG_PF_TIME_MS  0x40u // [time_ms] "%02d:%02d:%02d.%03d " instead of LOG_PF_TIME
#define LOG_PF_TID_NAME 0x80u // [tid_name] "[%s] "
#define LOG_PF_DEFAULT  0x27u

#define LOG_LEVEL_NAMES "verb|dbg|info|noti|warn|err|crit"

typedef struct log_ctx_t log_ctx_t;

// Output callback: one finished line (prefix, message, newline). It runs on the
// logging thread, at the same time as other threads' calls, with no lock of the
// logger held; a call it makes to the logger on its own thread is dropped.
typedef void (*log_out_fn)(u32 level, const char *tag, const char *line, u32 len);
// Whole-call hook: when a context has one, every call goes to it and nothing
// else happens. `err` is errno as it was when the call began.
typedef void (*log_hook_fn)(u32 level, const char *tag, const char *file, int line,
                            const char *func, int err, const char *fmt, va_list va);

// Returns the message length, 0 when filtered, dropped as nested or handed to
// the hook, -1 when the logger is closed or the message could not be formatted.
// errno is the same after the call as before it.
int log_write(log_ctx_t *ctx, u32 level, const char *tag, const char *file, int line,
              const char *func, const char *fmt, ...) PL_PRINTF(7, 8);
int log_vwrite(log_ctx_t *ctx, u32 level, const char *tag, const char *file, int line,
               const char *func, const char *fmt, va_list va) PL_PRINTF(7, 0);
// A finished text in place of a format; the hook is not consulted. Returns 0
// (-1 when the logger is closed).
int log_write_str(log_ctx_t *ctx, u32 level, const char *tag, const char *file, int line,
                  const char *func, const char *text);
// Logs to the global context; the logging function handed to block-device plug-ins.
int log_write_plug(u32 level, const char *tag, const char *file, int line, const char *func,
                   const char *fmt, ...) PL_PRINTF(6, 7);

// `ctx`, or the global context (made on first use; NULL once the logger is closed).
log_ctx_t *log_ctx_get(log_ctx_t *ctx);

// Setters and getters; ctx NULL is the global context.
int log_set_level(log_ctx_t *ctx, int level);            // also sets the console level
int log_set_level_str(log_ctx_t *ctx, const char *name); // -1 and no change for an unknown name
int log_get_level(log_ctx_t *ctx);
const char *log_get_level_str(log_ctx_t *ctx);
// The newest whole lines (at most 1023 bytes). The text belongs to the context.
const char *log_get_last_log(log_ctx_t *ctx);
int log_set_hook(log_ctx_t *ctx, log_hook_fn hook);
log_hook_fn log_get_hook(log_ctx_t *ctx);

// Level names. The *_to_level / *_from_name forms give -1 for NULL and, after a
// line on standard error, for an unknown name; log_level_find gives -1 for
// either and says nothing (for a caller that says why itself).
int log_level_from_name(const char *name);
int log_level_find(const char *name);
int log_prefix_to_level(const char *name);
const char *log_level_name(u32 level);     // "verb" .. "crit"
const char *log_level_prefix(u32 level);   // "VERB" .. "CRIT"
const char *log_level_web_name(u32 level); // "debug", "info", "warning", "error"
// The syslog-style word of the server's status output: the same four words.
const char *log_level_syslog_name(u32 level);
// "log.verb=8\nlog.dbg=7\n..." (static text).
const char *log_level_help(void);

// Prefix flags from tags separated by '|', starting from LOG_PF_COLOUR.
u32 log_flags_2_int(const char *tags);
// The tags that log_flags_2_int reads back to flags (the default 0x27 is
// "time|tid|func"), cut to size; buf. A bit no tag sets alone is left out.
char *log_flags_2_str(u32 flags, char *buf, u32 size);

// Thread names on the log lines come from the layer that keeps them, which
// registers its functions at start (before other threads run; a later change
// is safe but a call in progress may still use the old one). Until a name
// function is registered a line shows the bare kernel thread id.
// The getter writes the calling thread's name into buf (cut to size) and returns buf.
typedef char *(*log_thread_name_fn)(char *buf, u32 size);
// Both setters return the function registered before.
log_thread_name_fn log_set_thread_name_fn(log_thread_name_fn fn);
// The setter names the calling thread; NULL removes its name. 0, or -1.
typedef int (*log_thread_name_set_fn)(const char *name);
log_thread_name_set_fn log_set_thread_name_set_fn(log_thread_name_set_fn fn);
// Names the calling thread through the registered setter (-1 when none is).
int log_thread_name_set(const char *name);

// Context of the calling thread (a session, a client address): while set, the
// text and a blank go before the function part of each of this thread's lines,
// on every output. Copied (cut to LOG_THREAD_CTX_SIZE - 1); NULL or "" clears it.
#define LOG_THREAD_CTX_SIZE 128
int log_set_ctx(const char *text);
// The calling thread's context text, "" when none; valid until it changes.
const char *log_get_ctx(void);

// Standard error, only when the logger's debug switch is on (KP_LOG_DBG);
// written as log_stderr_write writes.
int log_dbg_printf(const char *fmt, ...) PL_PRINTF(1, 2);

// Standard error as the terminal's log output: a text goes whole at once or
// is dropped and counted, and no thread ever waits for it (a pipe nobody
// reads, a terminal held with Ctrl-S, a stalled ssh link). The rest of a
// text that went in part goes before anything else, so that no other text
// lands inside it; once texts go again, a line first says how many were
// lost ("12 log lines lost: standard error (a pipe) did not take them").
// A pipe, a FIFO or a terminal is written through a non-blocking file
// description of the logger's own (the shared one is left as it is), a
// socket without waiting, a file or /dev/null as it is. Every text the
// program writes to standard error while it serves goes this way. Returns
// len, 0 when the text was dropped, -1 when descriptor 2 is closed; keeps
// errno.
int log_stderr_write(const char *text, u32 len);
// The same for a formatted text (cut to 4095 bytes).
int log_stderr_printf(const char *fmt, ...) PL_PRINTF(1, 2);
// log_stderr_write for a thread that must wait for no other (a watchdog
// that ends the process): while another thread is inside the writer (a
// write to a disk that hangs) the text is dropped at once and counted.
int log_stderr_try_write(const char *text, u32 len);
// What standard error has not taken yet (the rest of a text, the count of
// those lost) goes, waiting at most wait_ms: 0 when all went, else -1. For
// the end of the process.
int log_stderr_flush(u32 wait_ms);
// Texts dropped since the start.
u64 log_stderr_lost(void);
// The end of the program's log, before the other outputs close: standard
// error gets up to wait_ms to take what it still holds (as
// log_stderr_flush); then the count of the lines it lost that no line there
// has said yet is taken, for the other outputs to say, and written into out
// as that line (no newline): "12 log lines lost: standard error (a
// terminal) did not take them". The count (0: out empty). No line on
// standard error says it again, and no later flush waits.
u64 log_stderr_end(u32 wait_ms, char *out, u32 size);
// Standard output written the same way: what a serving program prints
// there itself (where it listens) goes whole at once or is dropped and
// counted, and the next text there first says how many were lost ("1 line
// lost: standard output (a pipe) did not take them"). Results as
// log_stderr_write.
int log_stdout_write(const char *text, u32 len);
// Texts standard output dropped since the start.
u64 log_stdout_lost(void);
// Descriptors 1 and 2 now stand for other objects: the logger lets its own
// descriptions of the old ones go at once (so that, for a pipe, the reader
// sees the end when the last other write end closes). Each text looks at
// its descriptor anyway; this is for one that replaces them and then waits
// for the old pipe's end.
void log_stderr_reset(void);
// A file description of the caller's own for the pipe, FIFO or terminal
// that fd stands for, non-blocking (the shared one, make's or the shell's,
// is left as it is), opened through /proc and checked to be the same
// object; -1 when none can be had: a file or a socket, a terminal's master
// side (opened again it would be a new terminal), another user's pipe, no
// /proc. Async-signal-safe; keeps errno.
int log_fd_reopen_nonblock(int fd);
void log_dbg_set(u32 on);
u32 log_dbg_get(void);

// A hook that chains a context to the global logger.
void log_hook_forward(u32 level, const char *tag, const char *file, int line, const char *func,
                      int err, const char *fmt, va_list va) PL_PRINTF(7, 0);

// Stops a context (NULL: the global one, which closes the logger for good).
int log2_exit(log_ctx_t *ctx);

int log_level_by_result(int sw, int failed, int switched_level, int default_level);
// With `sw` set, replaces *stamp (a start time of os_clock_ms) by the elapsed ms.
int log_level_by_elapsed(int sw, int failed, u64 *stamp, int timed_level, int default_level);

// Every source file logs under its module's tag: KP_LOG_TAG, set per library
// by the build and overridable per file before this header is included.
#ifndef KP_LOG_TAG
#define KP_LOG_TAG "tag"
#endif

#define LOG_X(level, fmt, ...)                                                                     \
    log_write(nullptr, (level), KP_LOG_TAG, __FILE__, __LINE__, __func__,                          \
              fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGC(fmt, ...) LOG_X(LOG_CRIT, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGE(fmt, ...) LOG_X(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGW(fmt, ...) LOG_X(LOG_WARN, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGN(fmt, ...) LOG_X(LOG_NOTI, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGI(fmt, ...) LOG_X(LOG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGD(fmt, ...) LOG_X(LOG_DBG, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGV(fmt, ...) LOG_X(LOG_VERB, fmt __VA_OPT__(, ) __VA_ARGS__)
