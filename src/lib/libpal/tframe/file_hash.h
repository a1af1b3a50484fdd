// File hashing engine: any combination of thirteen hash forms over the bytes
// a read callback reaches, range by range, with a resumable state text.
//
// Whole-stream forms see the bytes in order. Per-block forms hash every block
// on its own and keep, per digest byte, the wrapping u32 sum over all blocks,
// so blocks may be hashed in any order on a thread pool; the digests of the
// last range's blocks can be taken as a list. The state text, the block list
// and the digests go to peers as they are: their formats are fixed.
//
// Calling order: file_hash_open; file_hash_cal over consecutive ranges (in
// sequential mode whole multiples of the block size, except the last); the
// texts at any time between; file_hash_get_digest once per form after the
// last range; file_hash_close. One thread at a time per context.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/thread_pool.h"

// Algorithm flags; canonical order: crc32c md5 sha1 sha256 sha512 sm3 xxh3
// pmd5 psha1 psha256 psha512 psm3 pxxh3.
#define FILE_HASH_MD5     0x1u
#define FILE_HASH_SHA1    0x2u
#define FILE_HASH_PMD5    0x4u
#define FILE_HASH_PSHA1   0x8u
#define FILE_HASH_SHA256  0x10u
#define FILE_HASH_PSHA256 0x20u
#define FILE_HASH_SHA512  0x40u
#define FILE_HASH_PSHA512 0x80u
#define FILE_HASH_SM3     0x100u
#define FILE_HASH_PSM3    0x200u
#define FILE_HASH_XXH3    0x400u
#define FILE_HASH_PXXH3   0x800u
#define FILE_HASH_CRC32C  0x1000u
#define FILE_HASH_ALL     0x1FFFu
#define FILE_HASH_PBLOCK  0xAACu // the per-block forms

// Bounds on what sizes an allocation: a block and one range's queue.
#define FILE_HASH_MAX_BLOCK 0x4000000u  // 64 MiB
#define FILE_HASH_MAX_QUEUE 0x10000000u // 256 MiB
// Longest state text (all thirteen forms).
#define FILE_HASH_CTX_TEXT_SIZE 8192u

// Bytes read into buf (0 at the end of the source), or a negative value.
typedef int (*file_hash_read_fn)(void *cb_ctx, void *buf, u32 len, u64 offset);
// Fills err after a failed custom read.
typedef void (*file_hash_error_fn)(void *cb_ctx, verror_t *err);

// Zero it, then fill it.
typedef struct file_hash_param_t {
    u32 flags;
    void *cb_ctx;             // the os_file_t for the default read
    file_hash_read_fn read;   // NULL: os_file_pread
    file_hash_error_fn error; // fills the error record after a failed custom read
    i32 timeout;              // ms for the hashing of one range; 0 or less: 120000
    u64 total_size;           // source size: nothing beyond it is read (0: no limit)
    u32 reader_size;          // read-ahead buffer; 0: 2 MiB
    u32 block_size;           // 1 .. FILE_HASH_MAX_BLOCK
    u32 block_count;          // blocks per range; 0: sized by the first range
    u8 use_pool;              // granted when every selected form is per-block
    const char *state;        // state text to resume from, or NULL; copied
    thread_pool_t *pool;      // the caller's pool; NULL: the engine makes one
    const u64 *pool_option;   // thread option of the engine's pool; copied
} file_hash_param_t;

typedef struct file_hash_t file_hash_t;

// NULL with err set: flags outside 0x1FFF (VERR_NOT_SUPPORTED); flags 0, a
// total size above INT64_MAX, a block size of 0 or above the bound, or a
// queue above FILE_HASH_MAX_QUEUE (VERR_INVALID_PARAMETER); a state text that
// is too long, names a form not selected or holds a value that does not load
// (VERR_INVALID_PARAMETER); no memory (VERR_NO_MEMORY).
[[nodiscard]] file_hash_t *file_hash_open(const file_hash_param_t *param, verror_t *err);
// Bytes a context opened with param allocates, with a queue of queue_bytes
// (0: before its first range): the reader's buffer and the running states,
// then the block queue, each block's digest record per per-block form and,
// on a pool, each block's descriptor and task. Callers budget by it before
// the first range (which sizes the queue).
[[nodiscard]] u64 file_hash_mem_need(const file_hash_param_t *param, u64 queue_bytes);
// Hashes [offset, offset + length). 0, or -1 with the open's error record set
// (a range longer than the queue is only logged).
int file_hash_cal(file_hash_t *ctx, u64 offset, u32 length);
// The name the block layer and the server call it by.
int file_hash_cal_thread_pool(file_hash_t *ctx, u64 offset, u32 length);
// Binary digest of the first selected form that flag names. 0; -1 when none
// matches or size is too small.
int file_hash_get_digest(file_hash_t *ctx, u32 flag, void *out, u32 size);
// Bytes of the digest file_hash_get_digest writes for flag; 0 when flag
// names no selected form.
u32 file_hash_digest_size(const file_hash_t *ctx, u32 flag);
// The state text. 0; -1 (out empty) when it does not fit in size.
int file_hash_get_ctx(file_hash_t *ctx, char *out, u32 size);
// The block list of the last range (out may be NULL), then forgets it; the
// sums stay. 0; -1 (out empty) when it does not fit.
int file_hash_take_blocks(file_hash_t *ctx, char *out, u32 size);
// Loads a state text into an open context. 0, or -1 at the first line that
// does not load.
int file_hash_set_ctx(file_hash_t *ctx, const char *text);
// Waits for every block still being hashed, frees everything. 0; NULL ignored.
int file_hash_close(file_hash_t *ctx);

// Names split at ",", matched exactly; unknown ones skipped. 0xFFFFFFFF when
// nothing is known.
[[nodiscard]] u32 file_hash_algo_parse(const char *text);
// Selected names joined by "|" in canonical order; a buffer of the calling
// thread, valid until it calls again.
[[nodiscard]] const char *file_hash_algo_names(u32 flags);
// Splits the part after the first blank of a block-list line (up to a
// newline) at "|" into out. 0; -1 when the line has no blank.
int file_hash_parse_blocks(const char *line, str_vector_t *out);
