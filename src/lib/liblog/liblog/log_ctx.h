// The logger context and the seam through which the outputs of other parts
// (binary record writer, log file, syslog, BSV stream) plug into the core.
// For the logging library's own parts; other modules use liblog/log.h.
#pragma once

#include <atomic>

#include "liblog/log.h"
#include "libpal/basic/pl_sync.h"
#include "libpal/string/str_buf.h"

struct log_file_sink_t; // the log file output
struct log_net_sink_t;  // the syslog output
struct log_bsv_sink_t;  // the BSV network stream

#define LOG_LAST_SIZE 1024 // the recent-lines store
#define LOG_LINE_SIZE 8192 // a line and a message are cut to this size - 1

struct log_ctx_t {
    std::atomic<u32> depth; // threads inside the logger (changed under `lock`)
    std::atomic<u32> owner; // kernel tid of the thread inside, 0 when none
    mutex_t *lock;
    u32 flags;              // LOG_PF_* prefix flags
    std::atomic<i32> level; // read by every call before any lock
    u8 level_from_env;      // KP_LOG_LEVEL set the level
    u8 shell_on;            // console output
    i32 shell_level;
    u8 file_on;
    u8 syslog_on;
    log_out_fn out_normal; // levels 5..8; both callbacks must be set to be used
    log_out_fn out_error;  // levels 2..4
    std::atomic<log_hook_fn> hook;
    char last_store[LOG_LAST_SIZE];
    str_tail_buf_t last; // newest whole lines, over last_store
    str_buf_t *text;     // the current message without the line prefix
    log_file_sink_t *file;
    log_net_sink_t *syslog;
    log_bsv_sink_t *bsv;
    log_ctx_t *self;
};

// A new context with the defaults (level 7 or KP_LOG_LEVEL, flags 0x27,
// console on); NULL when memory runs out. Free it with log2_exit.
log_ctx_t *log_ctx_new(void);

// 0 no global context, 1 made with defaults, 2 configured from an ini section.
u8 log_init_state(void);
void log_init_state_set(u8 state);
// Set once the global logger is closed: every call then returns -1.
bool log_closed(void);

// Output functions of the parts that provide them; an empty slot is an output
// that does not exist in this program. Each part fills its slots once at start.
// All run under the context's mutex and must not wait for a thread that logs.
typedef void (*log_record_fn)(log_ctx_t *ctx, u32 level, const char *tag, const char *file,
                              int line, const char *func, const char *msg, u32 len);
typedef void (*log_sink_fn)(log_ctx_t *ctx, u32 level, const char *tag, const char *text, u32 len);
typedef void (*log_ctx_close_fn)(log_ctx_t *ctx);
struct log_outputs_t {
    // Binary record of every accepted message (also those with LOG_F_BSVONLY).
    std::atomic<log_record_fn> record;
    // When file_on: the message without the core's prefix (the file adds its own).
    std::atomic<log_sink_fn> file_write;
    // When syslog_on: the whole line.
    std::atomic<log_sink_fn> syslog_write;
    // Closes the BSV stream, the syslog sender and the file output of a context.
    std::atomic<log_ctx_close_fn> ctx_close;
    // Closes the binary record readers and types when the global logger stops.
    std::atomic<void (*)(void)> records_exit;
};
extern log_outputs_t g_log_outputs;
