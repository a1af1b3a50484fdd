// Chains: many byte ranges of one file or device read or written in one
// round trip. The wire formats (all numbers little-endian):
//
//   read request   u64 base, then items {i32 displacement, u32 length}
//   read reply     per item served: u32 count read, then that many bytes;
//                  it ends after an item that came back short
//   write request  u64 base, then items {i32 displacement, u32 length, data}
//   write reply    per item served: u32 count written
//
// An item lies at base + displacement (signed: up to 2 GiB either side). A
// request of 8 bytes holds no items.
//
// Serving side: file_chain_cpread_buf / file_chain_cpwrite_buf run a request
// against the caller's positional read and write functions. The request is
// outside input: every length is checked against the request and the reply
// room before it is used, and a reply never carries bytes a read did not fill.
//
// Client side, the chain engine: collects ranges (file_chain_add), sends them
// in batches through the job's callbacks or one by one, takes the replies
// apart (they are outside input too) and compares read and read-back data.
// A job belongs to one thread.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/utils/pl_array.h"
#include "libpal/utils/pl_speed_limit.h"

typedef struct mem_diff_t mem_diff_t;

#define FILE_CHAIN_HEAD_SIZE 8u // the u64 base
#define FILE_CHAIN_ITEM_SIZE 8u // {i32 displacement, u32 length}
// Largest block size of a job (request, reply and single-transfer size).
#define FILE_CHAIN_BLOCK_MAX (64u << 20)
// Smallest: one item header and its reply length must fit.
#define FILE_CHAIN_BLOCK_MIN 64u

// bytes done, or negative.
typedef int (*file_chain_io_fn)(void *ctx, void *buf, u32 len, u64 offset);
typedef int (*file_chain_io_cfn)(void *ctx, const void *buf, u32 len, u64 offset);

// The functions a chain is served against.
typedef struct file_chain_ops_t {
    file_chain_io_fn pread;
    file_chain_io_cfn pwrite;
    // Fills the record after a failed pread or pwrite; may be NULL.
    void (*error)(void *ctx, verror_t *err);
} file_chain_ops_t;

// Serves a read request into reply (reply_size bytes). ops NULL: size-only
// (each item's length as its count, data space reserved, nothing read).
// The reply length, or -1 (err, when given, says why).
int file_chain_cpread_buf(void *ctx, const file_chain_ops_t *ops, const void *req, u32 req_len,
                          void *reply, u32 reply_size, verror_t *err);
// Serves a write request; the results length, or -1.
int file_chain_cpwrite_buf(void *ctx, const file_chain_ops_t *ops, const void *req, u32 req_len,
                           void *results, u32 results_size, verror_t *err);

// ---- The chain engine ----

typedef struct file_chain_item_t {
    i32 off; // displacement from the run's base
    u32 len;
    u32 rlen; // bytes read
    u32 wlen; // bytes written
    u8 *buf;  // len bytes
} file_chain_item_t;

typedef struct file_chain_buf_t {
    u8 *req;          // block_size bytes
    u8 *reply;        // block_size bytes
    u64 base;         // of the current run
    u32 reply_expect; // reply bytes the current request asks for
    u32 req_len;
    u32 first; // index of the first item in the current request
    u32 count; // items in it
    // Details of the last failure.
    const char *err_op; // "pread", "pwrite", "cpread" or "cpwrite"
    u64 err_offset;
    u32 err_read; // 1 for a read
    void *ctx;
    u32 run_read;
    u32 run_written;
    u64 read_asked;
    u64 read_done;
    u64 write_asked;
    u64 write_done;
    ptr_array_t *items; // file_chain_item_t*
} file_chain_buf_t;

typedef struct file_chain_opts_t file_chain_opts_t;

// Sends one chain request; the reply length (at most reply_size), or negative.
typedef int (*file_chain_send_fn)(void *ctx, const void *req, u32 req_len, void *reply,
                                  u32 reply_size);

struct file_chain_opts_t {
    u8 verify;                // keep a second buffer set for reading back
    u8 dry_run;               // no I/O; every transfer counts as complete
    u8 batch_reads;           // reads as chain-read requests
    u8 batch_writes;          // writes as chain-write requests
    file_chain_io_fn pread;   // single ranges
    file_chain_io_cfn pwrite; // single ranges
    file_chain_send_fn cpread;
    file_chain_send_fn cpwrite;
    // Nonzero ends the run early (with success). May be NULL.
    int (*stop)(file_chain_opts_t *opts, file_chain_buf_t *cb);
    // After a failed transfer (cb's err_ fields say which); may set error_code. May be NULL.
    void (*error)(file_chain_opts_t *opts, file_chain_buf_t *cb);
    u32 block_size; // FILE_CHAIN_BLOCK_MIN..FILE_CHAIN_BLOCK_MAX
    u32 rate;       // bytes per second; 0: unlimited
    i32 stop_status;
    i32 error_code; // returned by failed runs; 0: -1 is returned
    i32 pend_off;   // the pending range while adding
    u32 pend_len;
    file_chain_buf_t *rd; // read set
    file_chain_buf_t *vf; // verify (read-back) set, when verify
    pl_speed_limit_t sl;
};

// Makes the buffer sets (the verify set only with verify). 0, or -1 (bad
// block size, no memory: nothing is kept).
[[nodiscard]] int file_chain_init(file_chain_opts_t *opts);
// Frees the items and the buffer sets. 0.
int file_chain_exit(file_chain_opts_t *opts);
// Clears the stop status, error code, pending range and counters, with new
// empty item lists. 0, or -1 when memory runs out.
[[nodiscard]] int file_chain_reset(file_chain_opts_t *opts);
// Frees the items and item lists. 0.
int file_chain_clear(file_chain_opts_t *opts);
// Adds a range; a range that starts where the pending one ends extends it;
// length 0 ends the list (items then sorted by length, smallest first).
// 0, or -1 (no memory, or no item lists).
[[nodiscard]] int file_chain_add(file_chain_opts_t *opts, i32 off, u32 len);
// Runs the read list (pread2: into the verify set) or writes the read list's
// data, against base. 0, or the job's error code (-1 when none was set).
int file_chain_pread(void *ctx, file_chain_opts_t *opts, u64 base, u32 *done);
int file_chain_pread2(void *ctx, file_chain_opts_t *opts, u64 base, u32 *done);
int file_chain_pwrite(void *ctx, file_chain_opts_t *opts, u64 base, u32 *done);
// Send the current chain request and take its reply apart. 0 or -1.
int file_chain_pread_buf(void *ctx, file_chain_opts_t *opts, file_chain_buf_t *cb);
int file_chain_pwrite_buf(void *ctx, file_chain_opts_t *opts, file_chain_buf_t *cb);
// Records every byte in which the read-back data differs from the data read
// first (sorts both lists by displacement). 0, or -1 (no verify set, or
// the lists differ in shape; a recorder failure).
int file_chain_verify(mem_diff_t *diff, file_chain_opts_t *opts);
// Debug lines of an item list (0 read set, 1 verify set).
void file_chain_buf_dump(int which, file_chain_opts_t *opts);
