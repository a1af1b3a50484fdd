// The logger's file output: one log file with a line prefix of its own, kept
// below a size cap, re-created when it vanishes, optionally enciphered through
// the stream layer's cipher hook; a name ending in ".pcap" stores the binary
// log records as a capture file instead. Beside it, a standalone size-capped
// text file (the login audit file).
//
// Results: 0 on success, -1 on failure; NULL for pointers.
#pragma once

#include <cstdarg>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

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

// Lines logged before the file opens that are kept for it (see
// log_file_keep_early).
#define LOG_FILE_EARLY_MAX 0x10000u
// What the file says of itself on the other outputs, at most this many
// lines at a time, each cut to this size.
#define LOG_FILE_NOTES     4u
#define LOG_FILE_NOTE_SIZE 1536u

// Every call takes `mu`: the logger's rows run on many threads at once.
typedef struct log_file_sink_t {
    char path[LOG_FILE_PATH_SIZE];    // the open file; "" writes nothing
    char file[LOG_FILE_PATH_SIZE];    // the path without stream options: the name watched
    char name[LOG_FILE_PATH_SIZE];    // the open file's name as the open was given it
    char pattern[LOG_FILE_PATH_SIZE]; // the configured name, variables as "?*"
    char dir[LOG_FILE_PATH_SIZE];     // "" none
    char key[LOG_FILE_KEY_SIZE];      // "" no cipher; never printed
    char mode[2];                     // "w" (empty on open) or "a"
    char failed[LOG_FILE_PATH_SIZE];  // where the last open failed, no options; "" none
    int failed_errno;                 // its cause; 0 unknown
    char failed_why[256];             // a cause errno does not tell, or ""
    u32 max_size;
    u32 kind; // LOG_FILE_KIND_*
    struct bsvf_pcap_t *pcap;
    struct kpfile_t *fp; // opened for appending: a file cut from outside gets no hole
    u64 dev, ino;        // the open text file's, to tell whether its name still leads to it
    // What stood at the name when a reopen refused it (a FIFO, a link), so
    // that the refusal is said once; 0 when nothing was refused.
    u64 refused_dev, refused_ino;
    // Writing failed: `lost` lines did not reach the file (the last cause
    // in lost_errno), and with `torn` the file may end inside a line. The
    // next line that is written starts on a line of its own, after one
    // that says how many were lost.
    u64 lost;
    int lost_errno;
    u8 torn;
    // The other outputs (the terminal, syslog) were told that the file
    // cannot take lines, and have not yet heard that it takes them again.
    u8 down_said;
    // Something else stands at the name (refused_*) and no name reaches the
    // open file: `astray` lines went there meanwhile, which nobody finds.
    u8 unnamed;
    u64 astray;
    char refused_kind[32];
    // Lines for the other outputs, written once the lock is let go.
    char notes[LOG_FILE_NOTES][LOG_FILE_NOTE_SIZE];
    u32 notes_n;
    std::atomic<struct log_ctx_t *> ctx; // whose other outputs hear of the file
    u8 crash; // the crash report goes to this file too (the global logger's)
    // Lines of the time before the file opened, in the file's form.
    std::atomic<u32> early_max; // 0: none are kept; read without `mu` to pass by
    u64 early_dropped;
    std::string early;
    std::mutex mu;
} log_file_sink_t;

// A closed sink with the defaults ("w", 2 MiB, text), or NULL. log_file_free
// closes and frees it.
log_file_sink_t *log_file_new(void);
void log_file_free(log_file_sink_t *s);

// Closes what is open, then opens `name`: ${VAR} and $VAR expanded from the
// environment (a variable that is not set refuses the name); a relative name
// is joined to the folder, else to the executable's folder. ".pcap" names
// become a capture file of the binary log records. The record hook is one
// for the whole process: of two sinks with a capture file, the one opened
// last receives the records. A text file is refused while a key is set that
// no cipher serves: it would be written in the clear. Only a regular file
// is opened: a FIFO, a symbolic link or a device at the name is refused.
// The file is written by appending; mode "w" empties it here. Lines kept
// from before (see log_file_keep_early) are written first. A failure
// leaves errno and keeps the path it tried in `failed` and the cause in
// `failed_why` (until the next open).
int log_file_open(log_file_sink_t *s, const char *name);
// The first variable of name ($NAME or ${NAME}) that the environment does
// not set, into var: true, or false when every one is set.
bool log_file_name_unset(const char *name, char *var, u32 var_size);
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
// name, tag), then text (ending in a newline), in one write, built without
// allocating (the crit line of a process out of memory gets there). Before
// it the file's name is looked at (one lstat): a vanished file (or its
// folder) is made again, the old file's last line saying so when a name
// still leads to it (a rotation renamed it away); a name that leads to
// another regular file now (a rotation that renamed the file away and made
// a new one, a file renamed over it) is reopened, the old file's last line
// and the new one's first saying so; anything else at the name (a FIFO, a
// symbolic link) is refused and the open file kept, with one line that
// says so. When the file reaches the cap only its newer half stays, from a
// line start, cut in place. Nothing for a capture file; for a closed sink
// the line is kept when lines are kept for the file. 0, or -1 when the file
// cannot be (re)opened or written (the line is then counted as lost).
//
// The other outputs of the sink's context (the terminal, syslog) hear what
// the file cannot say where it is read: once that it cannot take lines
// (a full disk) and why, once that it takes them again with the count of
// those lost, a name that leads to something else now (refused) and the
// file back at its name, with the count of the lines written meanwhile to
// the file no name reached. At the close, lost lines that no line of the
// file counts are counted there.
int log_file_write(log_file_sink_t *s, u32 level, const char *tag, const char *text, u32 len);
// A line of another output about itself (a receiver that stopped taking
// lines, the lines it lost), written as the file's own lines are: at level
// WARN whatever the context's level, with the file's prefix and `text`
// (one line, no newline), through the same path as a message. Kept with
// the start's lines while no file is open yet and lines are kept for it;
// nothing for a capture file. 0, or -1 when it could not be written.
int log_file_note(log_file_sink_t *s, const char *text);
// The same into the log file of `ctx` (NULL: the global context), if it
// has one. Safe from any thread while the context lives: the file row's
// close waits for a note being written.
int log_file_note_ctx(struct log_ctx_t *ctx, const char *text);
// Keeps the lines the sink is given while no file is open, in the file's
// form, at most `bytes` of them (beyond that they are counted), for the
// next open to write first. 0 stops keeping and drops what was kept.
void log_file_keep_early(log_file_sink_t *s, u32 bytes);
// Closes the file (and takes back the record hook when it is this sink's). 0.
int log_file_close(log_file_sink_t *s);
// The record hook of capture files: `arg` is the sink.
void log_file_pcap_record(u32 word, const void *rec, u32 len, void *arg);

// Gives `ctx` a sink (its own when it has one) and adds the file row to the
// logger's outputs; the row writes while ctx->file_on is set (and keeps
// lines for the file while it is not, when asked to), counts what the file
// lost on the other outputs before they stop, and closes and frees the
// sink in log2_exit. The global logger's file also takes the crash
// report (os_panic_set_log_fd). NULL when memory runs out.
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
    u32 refused; // the name holds a file that is not taken (told once)
    std::mutex *mu;
} log_capped_file_t;

// Only the daemon's own file is taken, at the open and whenever it is
// opened again: a regular file (no link) owned by root or the daemon's user
// and writable by no one else. NULL with errno when it cannot be had.
log_capped_file_t *log_capped_file_open(const char *name, const log_capped_param_t *param);
// The same; a file refused for what it is leaves why the start refuses it
// in why (size bytes: "owned by ... remove it, and the daemon makes its
// own"), else why is "".
log_capped_file_t *log_capped_file_open2(const char *name, const log_capped_param_t *param,
                                         char *why, u32 size);
// The result of the text's write: 0, or -1 (also for NULL).
int log_capped_file_write(log_capped_file_t *f, const char *text, u32 len);
// Formatted into 4096 bytes (cut to 4095 characters).
int log_capped_file_printf(log_capped_file_t *f, const char *fmt, ...) PL_PRINTF(2, 3);
int log_capped_file_close(log_capped_file_t *f);
