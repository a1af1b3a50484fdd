// Steering the logger: control codes, the setters built on them, set-up of a
// logger from an ini section, its settings record and dump, the run-time
// setting "log.level", and helpers that log a hex dump or a text line by line.
//
// ctx NULL is the global context everywhere. Results: 0 (or what the named
// operation returns) on success, -1 on failure; NULL for pointers.
#pragma once

#include <cstdarg>

#include "liblog/log.h"
#include "libpal/basic/pl_types.h"

struct log_file_sink_t;
struct log_net_sink_t;
struct log_bsv_sink_t;
struct dvar_mgr_t;
// The application frame's table of logger entry points (its own header
// defines it; the frame cannot include this one).
struct app_log_ops_t;

// Control codes. "number" arguments travel in the pointer itself:
// (void *)(uintptr_t)value; texts as NUL-ended strings. Codes 1 and 3 set the
// console level too, as log_set_level does.
enum {
    LOG_IOC_LEVEL = 1,       // number
    LOG_IOC_FLAGS = 2,       // number
    LOG_IOC_LEVEL_STR = 3,   // level name; an unknown name changes nothing
    LOG_IOC_SHELL_LEVEL = 4, // console level name; as above
    LOG_IOC_FLAGS_STR = 5,   // log_flags_2_int tags
    LOG_IOC_OUT_NORMAL = 6,  // log_out_fn
    LOG_IOC_OUT_ERROR = 7,   // log_out_fn
    LOG_IOC_GET_LEVEL = 8,   // u32 * (len >= 4)
    LOG_IOC_FILE_OPEN = 20,  // file name
    LOG_IOC_FILE_DIR = 21,   // folder
    LOG_IOC_FILE_SIZE = 22,  // number: byte cap
    LOG_IOC_FILE_NUM = 23,   // number: files kept
    LOG_IOC_FILE_KEY = 24,   // key text
    LOG_IOC_BSV_URL = 30,    // URL of the binary record stream
    LOG_IOC_SYSLOG_URL = 31, // URL of the syslog receiver
    LOG_IOC_SYSLOG_CHK = 32, // URL of a syslog receiver, judged alone: nothing opens
    LOG_IOC_SHELL_ON = 40,   // number; returns the previous value
    LOG_IOC_FILE_ON = 42,    // number
    LOG_IOC_SYSLOG_ON = 43,  // number
};

// An unknown code: "Invalid command code=%d\n" on standard error and -1.
int log2_ioctl(log_ctx_t *ctx, u32 code, void *arg, u32 len);

// Opens the file, then switches file output on.
int log_set_file(log_ctx_t *ctx, const char *name);
// The previous console switch.
int log_set_shell_out(log_ctx_t *ctx, int on);
// The file output writes through after every line, so nothing is flushed;
// returns the context's file output (its first field is the file's path), or
// NULL when it has none.
struct log_file_sink_t *log_file_flush(log_ctx_t *ctx);
// The open log file's descriptor, or -1.
int log_file_fd(log_ctx_t *ctx);
// One line to the context's log file alone, when its file output is on and
// the context's level lets `level` through: a line the program prints on
// the terminal itself, which the log should hold as well. In the file's
// form, "func(): " before the text (which ends in a newline), however long;
// a capture file gets it as a record (which the binary log readers see
// too). 0 (also when nothing is written), or -1 when the write fails.
int log_file_line(log_ctx_t *ctx, u32 level, const char *tag, const char *func, const char *text);

// The file output's settings as they stand.
typedef struct log_file_conf_t {
    char name[4096]; // the open file's name as it was given (variables and all), "" none
    char mode[2];    // "w" or "a"
    u32 max_size;    // the cap in bytes
} log_file_conf_t;
// 0 (the defaults when the context has no file output), or -1.
int log_file_get_conf(log_ctx_t *ctx, log_file_conf_t *out);

// Lines the context logs before its log file and its syslog receiver open
// are kept (at most LOG_FILE_EARLY_MAX and LOG_NET_EARLY_MAX bytes), to go
// first to each when it opens; off drops what an output that did not open
// kept, and keeps no more (a start that opens no file, no receiver).
void log_keep_start_lines(log_ctx_t *ctx, int on);

// The settings of a context. The pointers belong to the context.
typedef struct log_conf_t {
    i32 level;
    u32 flags;
    u8 shell_on;
    u8 file_on;
    u8 syslog_on;
    struct log_file_sink_t *file;
    const char *file_name; // "" when no file is open
    u32 file_max_size;     // 0 without a file output
    struct log_net_sink_t *syslog;
    struct log_bsv_sink_t *bsv;
} log_conf_t;

// 0, or -1 (NULL out or no context).
int log_get_conf(log_ctx_t *ctx, log_conf_t *out);
// Whether the last open of the context's log file failed; then the path it
// tried (without options) into path and the cause into why ("" unknown).
bool log_file_open_failed(log_ctx_t *ctx, char *path, u32 path_size, char *why, u32 why_size);
// A new text (os_free) with one "name=value\n" line per setting; texts with a
// blank, a tab or ';' in single quotes. URLs without their credentials. NULL
// when memory runs out.
[[nodiscard]] char *log_conf_dump(log_ctx_t *ctx);

// Set-up from the section "log" (or "log_<name>") of an ini configuration.
// type "ini_file": text is a path (a relative one is tried in the
// executable's folder first); "ini_str": text is the ini text. The global
// context is configured when it is new, still at its defaults, or `force` is
// set; otherwise a new context of its own is made. Returns the context
// (unconfigured when the configuration does not load), NULL when memory runs
// out.
log_ctx_t *log2_init_imp(const char *type, const char *text, const char *name, int force);
log_ctx_t *log2_init_file(const char *path, const char *name);
log_ctx_t *log2_init_str(const char *text, const char *name);
// The same from a configuration the caller has open (read once for all its
// readers); it stays the caller's.
log_ctx_t *log2_init_conf(struct conf_t *conf, const char *name);

// The section's keys in two parts, for a program whose runs that do not
// serve (one-shot actions, a refused start) must leave alone what a serving
// instance writes to.
enum {
    // debug, level, flags, bsv_key, and the file output's file_mode,
    // file_size and key: kept in memory, nothing opened.
    LOG_CONF_SETTINGS = 1,
    LOG_CONF_SYSLOG = 2, // syslog: its receiver
    LOG_CONF_BSVLOG = 4, // bsvlog: its receiver
    // file_dir (made), file (opened, emptied in mode "w"), max_num_file (older
    // files removed).
    LOG_CONF_FILE = 8,
    LOG_CONF_ALL = 15,
};
// log2_init_conf with only the parts in `what` (LOG_CONF_* bits).
log_ctx_t *log2_init_conf_part(struct conf_t *conf, const char *name, u32 what);
// Applies the parts in `what` of the section to ctx (NULL: the global
// context) as it is, with no choice of context: the later part of a set-up
// that log2_init_conf_part began. 0, or -1 without a context.
int log2_apply_conf(log_ctx_t *ctx, struct conf_t *conf, const char *name, u32 what);
// The output parts (LOG_CONF_* bits) a serving start applies when the
// command line named the outputs in `given` (APP_LOG_GIVEN_* bits), which
// stand in for the section's.
u32 log_conf_outputs(u32 given);

// Registers "log.level" (the global logger's level) once per process. 0, or
// -1 when the registry refuses it.
int log_dvar_register(struct dvar_mgr_t *reg);

// Logs the title and a hex dump of len bytes (-1: data is a NUL-ended text).
// Keeps errno; 0.
int log_hexdump(log_ctx_t *ctx, u32 level, const char *tag, const char *file, int line,
                const char *func, const void *data, int len, const char *fmt, ...) PL_PRINTF(9, 10);
int log_hexdump_str(log_ctx_t *ctx, u32 level, const char *tag, const char *file, int line,
                    const char *func, const void *data, int len, const char *title);

#define LOG_LINES_CUT 256 // longest piece of log_write_lines and log_print_lines

// Logs text (len -1: up to its NUL) one line per call, long lines cut into
// pieces. Keeps errno; 0.
int log_write_lines(log_ctx_t *ctx, u32 level, const char *tag, const char *file, int line,
                    const char *func, const char *text, int len);
// The same straight to standard error, as log_stderr_write writes.
int log_print_lines(log_ctx_t *ctx, const char *text, int len);

// The logger's side of the application frame's table: init_file applies
// the settings of the file's section and keeps the start's lines for the
// log file and syslog, open_outputs opens its file and receivers (and keeps
// no more lines), ioctl refuses a syslog receiver (-n) that is none, in one
// line.
const struct app_log_ops_t *log_setup_app_ops(void);
