// The table of outputs that the logger writes each line to. The console
// (standard error) is in it from the start; the log file, syslog and the
// binary record writer add their rows when the program sets them up.
#pragma once

#include "liblog/log_ctx.h"

// One accepted message, built on the stack of the logging thread and valid
// only during the calls that receive it.
typedef struct log_line_t {
    u32 word;         // the call's level word
    u32 level;        // its low byte
    u32 tid;          // kernel thread id of the caller
    const char *tag;  // module tag, never empty, at most 255 characters
    const char *file; // the caller's source file, line and function (may be NULL)
    int line_no;
    const char *func;
    const char *ctx; // the thread's context text (log_set_ctx), "" when none
    // The whole line: prefix, context, function, message, newline.
    const char *line;
    u32 line_len;
    // The line without the core's prefix (time, ids, thread name, source
    // place): context, function, message, newline. The log file adds its own.
    const char *text;
    u32 text_len;
    // The message with the errno text when asked for, msg_len bytes (not
    // NUL-ended); no newline added.
    const char *msg;
    u32 msg_len;
} log_line_t;

// A row. Every slot may be NULL.
//
// write and record run on the logging thread, at the same time as other
// threads' calls, with no lock of the logger held. They must be thread-safe,
// should write a line with one system call, and must not wait for another
// thread that logs. A call they make to the logger on their own thread is
// dropped. They decide themselves whether they are on for `ctx`.
typedef struct log_output_t {
    const char *name;
    // A text line of a message that is not record-only (LOG_F_BSVONLY). The
    // level filter of the context has passed; the row applies its own.
    void (*write)(log_ctx_t *ctx, const log_line_t *ln);
    // Every accepted message, record-only ones included, before any write;
    // for a record-only message line and text are empty.
    void (*record)(log_ctx_t *ctx, const log_line_t *ln);
    // log2_exit of `ctx`: release what the row keeps for it. For the global
    // context no call is inside the logger any more when it runs.
    void (*close)(log_ctx_t *ctx);
    // The global logger closed for good, after every close.
    void (*exit)(void);
    // log2_exit of `ctx`, on every row before any row's close: a row that
    // writes to another one (a receiver's last count to the log file) ends
    // that here.
    void (*stop)(log_ctx_t *ctx) = nullptr;
    // A crit message ends the process once every row has its line: what
    // the row holds for `ctx` (a queue for a receiver) goes, waiting until
    // end_ms (CLOCK_MONOTONIC, ms, as os_clock_ms) at most. It may run while
    // memory is exhausted (it must not allocate) and while a call of this
    // thread is inside the row (it then does what it safely can).
    void (*flush)(log_ctx_t *ctx, u64 end_ms) = nullptr;
} log_output_t;

#define LOG_OUTPUT_MAX 8

// Adds a row, after those already there: the rows write in that order. The row
// must live as long as the process (a static record). Any thread may call it at
// any time; calls that started before it returns may miss the row. 0, or -1
// for NULL, a row already in the table or a full table.
int log_output_add(const log_output_t *row);
// Removes a row: 0, or -1 when it is not in the table. Calls that started
// before it returns may still be inside the row.
int log_output_del(const log_output_t *row);
// The console row that the table holds from the start: the line on standard
// error (log_stderr_write), in the level's colour when the context's
// LOG_PF_COLOUR is set, when the context's shell_on is set, the level is at
// most shell_level and the call is not marked LOG_F_NOTERM. At the logger's
// close what standard error has not taken gets a second to go.
const log_output_t *log_output_console(void);
