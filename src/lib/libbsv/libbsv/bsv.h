// Binary log records in motion: the registry of record types with their
// readers (each a ring of whole records and an optional filter), the log
// record writer that the logger feeds with every accepted message, and the
// log reader that turns records back into text lines.
//
// The registry and every type's readers share one process-wide mutex; the
// writer may run on any number of threads at once.
#pragma once

#include "libbsv/bsv_value.h"
#include "libpal/memory/rbuf.h"

#define BSV_TYPE_MAX     8
#define BSV_ERR_SIZE     4096
#define BSV_LOG_BLOCK    1472 // ring block of the log type
#define BSV_LOG_READERS  8
#define BSV_LOG_TEXT_MAX 1449 // the six texts of a log record, NULs included
#define BSV_LOG_FIXED    21   // bytes before the texts of a log record
#define BSV_KLOG_FIXED   24
#define BSV_LOG_REC_MAX  (BSV_LOG_FIXED + BSV_LOG_TEXT_MAX)
#define BSV_KLOG_REC_MAX (BSV_KLOG_FIXED + BSV_LOG_TEXT_MAX)
#define BSV_SRC_PREFIX   "d:\\work\\kps\\"

struct qexpr_t;
typedef struct bsv_reader_t bsv_reader_t;

// Receives every record of a message marked for the network, wrapped in a
// session packet. Must not call bsv_set_net_sender.
typedef void (*bsv_net_sender_fn)(u32 word, const void *pkt, u32 len, void *arg);
// Receives every log record. Must not call bsv_set_record_hook.
typedef void (*bsv_record_hook_fn)(u32 word, const void *rec, u32 len, void *arg);

typedef struct bsv_type_t {
    const char *name;
    const char *type_str;
    u32 type_id;
    u32 big_endian;
    u32 block_size; // of the readers' rings
    u32 max_readers;
    u32 reader_count;
    bsv_reader_t **readers; // max_readers slots
    // The log type only.
    bsv_net_sender_fn net_sender;
    void *net_arg;
    bsv_record_hook_fn record_hook;
    void *hook_arg;
    u32 registered;
    u32 prefix_len; // of the source-root prefix the writer strips
} bsv_type_t;

struct bsv_reader_t {
    rbuf_t *ring;
    bsv_value_t *value; // of the reader's record type: the filter's variables
    struct qexpr_t *filter;
    u32 active;
    bsv_type_t *type;
};

typedef struct bsv_type_info_t {
    u16 type_id;
    u16 big_endian;
    u32 block_size;
    char type_str[512];
} bsv_type_info_t;

// A log record (types 1, 2) or kernel log record (3) read back; the texts
// point into the record.
typedef struct bsv_log_t {
    u64 sec;
    u32 usec;
    u32 pid;
    u32 tid;
    u16 cpu_num; // type 3 only
    u8 irql;     // type 3 only
    u8 level;
    const char *tag;
    const char *tid_name;
    const char *file;
    const char *line;
    const char *func;
    const char *msg;
} bsv_log_t;

// Registry. 0 when registered (or already), -1 when every slot is taken or
// memory runs out.
int bsv_type_register(bsv_type_t *type);
// spec: a type name, optionally "?bsv_rbuf_size=<size>" (default and 0: 1m).
// A new active reader, or NULL with the reason in err (BSV_ERR_SIZE bytes).
[[nodiscard]] bsv_reader_t *bsv_open(const char *spec, char *err);
int bsv_close(bsv_reader_t *rd);
int bsv_reader_start(bsv_reader_t *rd);
int bsv_reader_stop(bsv_reader_t *rd);
// 0 when the reader is in some type's slots, else -1.
int bsv_reader_exists(const bsv_reader_t *rd);
// Loads filter rules (records they drop do not reach the reader): 0, or -1
// with the reason in err (BSV_ERR_SIZE bytes).
int bsv_set_filter(bsv_reader_t *rd, const char *rules, char *err);
int bsv_get_type_info(const bsv_reader_t *rd, bsv_type_info_t *out);
// Puts the record into the ring of every active reader that keeps it. 0.
int bsv_type_write(bsv_type_t *type, const void *rec, u32 len);
// Closes every reader of every type and empties the registry.
void bsv_exit(void);
// Whole blocks (2-byte length, payload) from the ring, no wait: bytes, 0 when
// none is waiting, -1 on error.
int bsv_read_raw(bsv_reader_t *rd, void *buf, u32 size);
int bsv_ring_stats(bsv_reader_t *rd, rbuf_stat_t *out);

// Log records.
int bsv_reg_log(void);
int bsv_get_log_type(void);
// Adds the record writer to the logger's outputs (again: no change). 0 or -1.
int bsv_log_attach(void);
// The record of one message; msg is a NUL-terminated text.
int bsv_log_record_write(u32 word, const char *tag, const char *file, int line, const char *func,
                         const char *msg);
// The same for a message of msg_len bytes that need not end in a NUL.
int bsv_log_record_write_n(u32 word, const char *tag, const char *file, int line, const char *func,
                           const char *msg, u32 msg_len);
// NULL unregisters. Once the setter returns, no call of the old callback
// runs any more.
int bsv_set_net_sender(bsv_net_sender_fn fn, void *arg);
int bsv_set_record_hook(bsv_record_hook_fn fn, void *arg);
// Builds a kernel log record (type 3) into buf (at least BSV_KLOG_REC_MAX
// bytes); its length, or -1.
int bsv_kernel_record_write(void *buf, u32 level, const char *tag, const char *file, int line,
                            const char *func, const char *msg);
// Every field of a record of the descriptor's type: 0, or -1 when a field
// lies outside the record.
int bsv_log_record_parse(bsv_value_t *desc, const void *rec, u32 len, bsv_log_t *out);
int bsv_kernel_record_parse(bsv_value_t *desc, const void *rec, u32 len, bsv_log_t *out);

// Program name and numeric version for the session header (defaults: the
// build's "kpmo" and its version number).
void bsv_set_app_ident(const char *name, u32 ver_id);

// The live log reader.
typedef struct bsv_log_reader_t bsv_log_reader_t;
[[nodiscard]] bsv_log_reader_t *bsv_open_log(void);
// The next record: its length and *rec, 0 when none waits, -1 for NULL.
int bsv_read_raw_log(bsv_log_reader_t *h, const void **rec);
// The next record as a text line: its length, 0 when none waits, -1 for NULL
// arguments. *log_level receives the record's level.
int bsv_read_log(bsv_log_reader_t *h, int *log_level, char *buf, u32 size);
int bsv_close_log(bsv_log_reader_t *h);
// A new text (os_free) of the ring's counters, one per line; NULL on failure.
[[nodiscard]] char *bsv_log_stats(bsv_log_reader_t *h);
// The ring reader underneath (for filters and stats).
bsv_reader_t *bsv_log_reader(bsv_log_reader_t *h);
