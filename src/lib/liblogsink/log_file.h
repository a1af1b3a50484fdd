// The logger's file output: one log file with a line prefix of its own, kept
// below a size cap, re-created when it vanishes, optionally enciphered through
// the stream layer's cipher hook; a name ending in ".pcap" stores the binary
// log records as a capture file instead. Beside it, a standalone size-capped
// text file (the login audit file).
//
// Results: 0 on success, -1 on failure; NULL for pointers.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "libpal/basic/pl_types.h"

struct kpfile_t;
struct bsvf_pcap_t;
struct log_ctx_t;
struct log_output_t;

#define LOG_FILE_PATH_SIZE    4096u
#define LOG_FILE_KEY_SIZE     128u
#define LOG_FILE_DEF_MAX_SIZE 0x200000u
#define LOG_FILE_MIN_MAX_SIZE 1024u

enum {
    LOG_FILE_KIND_PCAP = 1,
    LOG_FILE_KIND_TEXT = 2,
};

// Every call takes `mu`: the logger's rows run on many threads at once.
typedef struct log_file_sink_t {
    char path[LOG_FILE_PATH_SIZE];    // the open file; "" writes nothing
    char pattern[LOG_FILE_PATH_SIZE]; // the configured name, variables as "?*"
    char dir[LOG_FILE_PATH_SIZE];     // "" none
    char key[LOG_FILE_KEY_SIZE];      // "" no cipher; never printed
    char mode[2];                     // "w" (empty on open) or "a"
    char failed[LOG_FILE_PATH_SIZE];  // where the last open failed, no options; "" none
    int failed_errno;                 // its cause; 0 unknown
    const char *failed_why;           // a cause errno does not tell, or NULL
    u32 max_size;
    u32 kind; // LOG_FILE_KIND_*
    struct bsvf_pcap_t *pcap;
    struct kpfile_t *fp;
    std::mutex mu;
} log_file_sink_t;

// A closed sink with the defaults ("w", 2 MiB, text), or NULL. log_file_free
// closes and frees it.
log_file_sink_t *log_file_new(void);
void log_file_free(log_file_sink_t *s);

// Closes what is open, then opens `name`: ${VAR} and $VAR expanded from the
// environment; a relative name is joined to the folder, else to the
// executable's folder. ".pcap" names become a capture file of the binary log
// records. The record hook is one for the whole process: of two sinks with a
// capture file, the one opened last receives the records. A failure leaves
// errno and keeps the path it tried in `failed` (until the next open).
int log_file_open(log_file_sink_t *s, const char *name);
// The folder of later relative names, created with its parents: a relative
// one beginning with '.' is taken from the working folder, another from the
// executable's folder. 0.
int log_file_set_dir(log_file_sink_t *s, const char *dir);
// The byte cap, raised to LOG_FILE_MIN_MAX_SIZE. 0.
int log_file_set_max_size(log_file_sink_t *s, u32 bytes);
// With keep >= 2 and a folder set, removes at once the folder's files that
// match the name's pattern except the `keep` last in name order. A pattern
// with no literal character (a name that is only variables) would match every
// file there: it removes nothing and logs a warning. 0.
int log_file_prune(log_file_sink_t *s, u32 keep);
// Keeps the key (at most LOG_FILE_KEY_SIZE - 1 characters) for later opens
// and attaches the stream cipher to the open text file: that result, or -1
// when none is open or the key is too long.
int log_file_set_key(log_file_sink_t *s, const char *key);
// "a" or "w" for the next open; -1 and no change for another text.
int log_file_set_mode(log_file_sink_t *s, const char *mode);
// One message: the prefix (local time with microseconds, level, pid, thread
// name, tag), then text (ending in a newline). A vanished file is re-created;
// when the file reaches the cap only its newer half stays, from a line start.
// Nothing for a closed sink or a capture file. 0, or -1 when the file cannot
// be (re)opened or written.
int log_file_write(log_file_sink_t *s, u32 level, const char *tag, const char *text, u32 len);
// Closes the file (and takes back the record hook when it is this sink's). 0.
int log_file_close(log_file_sink_t *s);
// The record hook of capture files: `arg` is the sink.
void log_file_pcap_record(u32 word, const void *rec, u32 len, void *arg);

// Gives `ctx` a sink (its own when it has one) and adds the file row to the
// logger's outputs; the row writes while ctx->file_on is set and closes and
// frees the sink in log2_exit. NULL when memory runs out.
log_file_sink_t *log_file_attach(struct log_ctx_t *ctx);
const struct log_output_t *log_output_file(void);

// ---------------------------------------------------------------------------
// Standalone capped text file, created 0600 (it holds user names and
// addresses); an existing file keeps its mode.

#define LOG_CAPPED_F_TIME 0x1u // local time "YYYY-MM-DD hh:mm:ss " before each write

typedef struct log_capped_param_t {
    u32 cap; // bytes, 0 none
    u32 flags;
} log_capped_param_t;

typedef struct log_capped_file_t {
    FILE *fp;
    char *name;
    u32 cap;
    i32 last; // result of the last write
    u32 flags;
    std::mutex *mu;
} log_capped_file_t;

log_capped_file_t *log_capped_file_open(const char *name, const log_capped_param_t *param);
// The result of the text's write: 0, or -1 (also for NULL).
int log_capped_file_write(log_capped_file_t *f, const char *text, u32 len);
// Formatted into 4096 bytes (cut to 4095 characters).
int log_capped_file_printf(log_capped_file_t *f, const char *fmt, ...) PL_PRINTF(2, 3);
int log_capped_file_close(log_capped_file_t *f);
