// The logger context. For the logging library's own parts and the outputs
// that plug into it (liblog/log_out.h); other modules use liblog/log.h.
#pragma once

#include <atomic>
#include <mutex>

#include "liblog/log.h"

struct log_file_sink_t; // the log file output
struct log_net_sink_t;  // the syslog output
struct log_bsv_sink_t;  // the BSV network stream

#define LOG_LAST_SIZE  1024 // the recent-lines text
#define LOG_LAST_SLOTS 64   // lines kept to make it from (16 bytes a line fill it)

// One recent line. Its lock is held only to copy the line in or out; two
// writers meet on a slot only when the ring wraps while one is still copying.
struct log_last_slot_t {
    alignas(64) std::mutex lock;
    u64 seq; // 1 + the line's number; 0 while empty
    u32 len;
    char text[LOG_LAST_SIZE];
};
#define LOG_LINE_SIZE 8192 // a line is cut to this size - 1

// Settings are atomics: any thread may change them while others log; a call
// that is under way may still use the value it read before the change.
struct log_ctx_t {
    alignas(64) std::atomic<u32> depth; // calls between their closed check and their end
    alignas(64) std::atomic<u32> flags; // LOG_PF_* prefix flags
    std::atomic<i32> level;             // read by every call before anything else
    u8 level_from_env;                  // KP_LOG_LEVEL set the level
    std::atomic<u8> shell_on;           // console output
    std::atomic<i32> shell_level;
    std::atomic<u8> file_on;
    std::atomic<u8> syslog_on;
    std::atomic<log_out_fn> out_normal; // levels 5..8; both must be set to be used
    std::atomic<log_out_fn> out_error;  // levels 2..4
    std::atomic<log_hook_fn> hook;
    // Newest lines, a ring of slots taken in turn, so that threads logging at
    // once do not queue on one lock (log_get_last_log joins them).
    alignas(64) std::atomic<u64> last_next;
    log_last_slot_t last[LOG_LAST_SLOTS];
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
// Whether ctx is the global context (also while it closes): the one whose
// console is the process's standard error.
bool log_ctx_is_global(const log_ctx_t *ctx);
