// Shared by the record library's sources and its tests.
#pragma once

#include <time.h>

#include "libbsv/bsv.h"

// The wall clock of new records; NULL puts the system's back. Returns the
// previous one.
typedef int (*bsv_clock_fn)(struct timespec *ts);
bsv_clock_fn bsv_set_clock(bsv_clock_fn fn);

// The texts of a log record, in record order.
typedef struct bsv_log_texts_t {
    const char *tag;
    const char *tid_name;
    const char *file;
    int line;
    const char *func;
    const char *msg;
    u32 msg_len;
} bsv_log_texts_t;

// Builds a log record of the host's type (1 or 2; with `kernel` type 3, always
// little-endian) into buf of size bytes: its length, or -1 when it does not fit.
int bsv_log_record_build(void *buf, u32 size, int kernel, const struct timespec *ts, u32 pid,
                         u32 tid, u32 level, const bsv_log_texts_t *t);

// Nonzero while this thread holds the registry mutex.
int bsv_reg_held(void);

// The reader's filter, kept apart from the rule language's interface.
int bsv_filter_load(bsv_reader_t *rd, const char *rules, char *err);
// 1 when the reader's filter drops the record. Under the registry mutex.
int bsv_filter_drop(bsv_reader_t *rd, const void *rec, u32 len);
void bsv_filter_free(bsv_reader_t *rd);

// Enciphers or deciphers n bytes in place with the packet key.
void bsv_net_crypt(u8 *p, u32 n);
// The session packet's program identity.
u16 bsv_app_id(void);
u32 bsv_app_ver(void);
