// Byte histograms: how often each of the 256 byte values occurs in what a
// read callback reaches, range by range, with 64-bit counters that can be
// written out as text ("%llx" per value, joined by ",") and given back at open.
//
// Counting runs on one consumer thread ("bcount_cal", blocks in order) or on
// a pool ("bcount_thread_pool"). The first range sizes the block queue; in
// sequential mode ranges are whole multiples of the block size except the
// last. One thread at a time per context.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_thread.h"

#define FILE_BCOUNT_BLOCK_DEFAULT 0x200000u   // 2 MiB
#define FILE_BCOUNT_MAX_BLOCK     0x4000000u  // 64 MiB
#define FILE_BCOUNT_MAX_QUEUE     0x10000000u // 256 MiB: the longest range
// The counter text at its longest, with the NUL.
#define FILE_BCOUNT_TEXT_SIZE (256u * 17u)

typedef int (*file_bcount_read_fn)(void *cb_ctx, void *buf, u32 len, u64 offset);
typedef void (*file_bcount_error_fn)(void *cb_ctx, verror_t *err);

// Zero it, then fill it.
typedef struct file_bcount_param_t {
    void *cb_ctx;                          // the os_file_t for the default read
    file_bcount_read_fn read;              // NULL: os_file_pread
    file_bcount_error_fn error;            // fills the record after a failed custom read
    u32 block_size;                        // 0: 2 MiB; at most FILE_BCOUNT_MAX_BLOCK
    u8 use_pool;                           // count on a pool of one worker per processor
    const char *text;                      // counters to resume from, or NULL
    const os_thread_opts_t *thread_option; // handed to the pool's threads
} file_bcount_param_t;

typedef struct file_bcount_t file_bcount_t;

typedef struct file_bcount_hist_t {
    u64 counts[256];
    u64 total;
} file_bcount_hist_t;

typedef struct file_bcount_stats_t {
    double percent[256];
    double minimum;
    double maximum;
    double maximum_nonzero; // over the byte values 1 .. 255
} file_bcount_stats_t;

// NULL with err set (block size above the bound: VERR_INVALID_PARAMETER; no
// pool or memory: VERR_NO_MEMORY). A text without exactly 256 hexadecimal
// fields starts the counters at 0.
[[nodiscard]] file_bcount_t *file_bcount_open(const file_bcount_param_t *param, verror_t *err);
// Bytes a context opened with param allocates, with a queue of queue_bytes
// (0: before its first range, which sizes the queue): the queue and, on a
// pool, each block's descriptor and task.
[[nodiscard]] u64 file_bcount_mem_need(const file_bcount_param_t *param, u64 queue_bytes);
// Counts [offset, offset + length). 0, or -1 with the record set; a range
// longer than the first (or above FILE_BCOUNT_MAX_QUEUE) is refused before
// anything is read.
int file_bcount_cal(file_bcount_t *ctx, u64 offset, u32 length);
// The name the block layer and the server call it by.
int file_bcount_cal_thread_pool(file_bcount_t *ctx, u64 offset, u32 length);
// The counter text. 0; -1 (out empty) when it does not fit.
int file_bcount_get_ctx(file_bcount_t *ctx, char *out, u32 size);
// Stops the threads, frees everything. 0; NULL ignored.
int file_bcount_close(file_bcount_t *ctx);

// counters[b] += occurrences of b in data.
void file_bcount_update(u64 counters[256], const void *data, u32 length);
// The printable table (header, then one line per value), to be freed with
// free(); NULL when memory runs out. A total of 0 shows 0.00%.
[[nodiscard]] char *file_bcount_table(const file_bcount_hist_t *hist);
// The table of a counter text, total = the sum; NULL unless 256 fields.
[[nodiscard]] char *file_bcount_table_from_text(const char *text);
// 0, or -1 when the text does not hold 256 hexadecimal fields.
int file_bcount_stats(const char *text, file_bcount_hist_t *hist, file_bcount_stats_t *stats);
// Counts a whole file in ranges of step bytes (0: 2 MiB). 0, or -1 when the
// file cannot be opened or read.
int file_bcount_file(const char *path, u32 step, file_bcount_hist_t *hist,
                     file_bcount_stats_t *stats);
