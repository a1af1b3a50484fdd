// rsync-style jobs of one session over librsync: the signature of a local
// file, the delta of a local file against a signature that arrives in pieces,
// and the patch of a local file by a delta that arrives in pieces. Each job
// runs on a thread of its own and meets its callers only through bounded
// queues, so a caller never blocks on librsync: it pushes pieces in, pulls
// pieces out, and hears -52 (retry) when nothing is ready yet.
//
// Thread safety: every function may be called from any thread, also from two
// threads at once on one context (a context shared by two sessions), except
// rsync2_free, which must be the last call. A close whose job does not stop in
// time returns -40 and leaves the job's file and buffers to the job thread,
// which frees them when it gets out of its current step.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_at.h"
#include "libpal/os/os_stat.h"

// File functions of the jobs; file is what the opens were given. Counts or -1
// (errno set), and a write may take fewer bytes than it was given.
typedef int (*rsync2_read_fn)(void *file, void *buf, u32 len);
typedef int (*rsync2_pread_fn)(void *file, void *buf, u32 len, u64 off);
typedef int (*rsync2_pwrite_fn)(void *file, const void *buf, u32 len, u64 off);
// Frees the file whatever the result: 0 or more, or -1 (errno set) when
// what was written may not have been kept.
typedef int (*rsync2_close_fn)(void *file);
// Fills err with the status of the file's last failure.
typedef void (*rsync2_vperror_fn)(void *file, verror_t *err);
// Makes the written data durable; 0 or -1.
typedef int (*rsync2_sync_fn)(void *file);
// The file's descriptor, or -1 when it has none.
typedef int (*rsync2_fd_fn)(void *file);

#define RSYNC2_STRONG_MAX    32u         // longest strong sum librsync makes
#define RSYNC2_BLOCK_MAX_DEF 0x100000u   // block length limit
#define RSYNC2_QUEUE_MAX_DEF 0x1000000u  // bytes queued in one direction
#define RSYNC2_SIG_MAX_DEF   0x10000000u // memory a received signature takes loaded
#define RSYNC2_CLOSE_WAIT_MS 20000       // a close waits this long for its job
#define RSYNC2_WRITE_WAIT_MS 60000       // a queue write waits this long for room
#define RSYNC2_THREADS_DEF   4           // workers of one signature
#define RSYNC2_THREADS_MAX   64
#define RSYNC2_PART_MIN_DEF  0x400000u // below it a thread costs more than it saves

typedef struct rsync2_param_t {
    i32 strong_len; // bytes of the strong sums of the signatures made
    i32 block_len;  // size of every buffer and of the largest piece moved
    // When read is NULL all six take the operating-system file layer's
    // functions on os_file_t.
    rsync2_read_fn read;
    rsync2_pread_fn pread;
    rsync2_pwrite_fn pwrite;
    rsync2_close_fn close;
    rsync2_vperror_fn vperror;
    rsync2_sync_fn sync; // NULL with read set: no sync
    // NULL with read set: attributes of a patched file go to its name
    // inside its folder instead of its descriptor.
    rsync2_fd_fn fd;
    // Limits (0: the defaults above): the largest block length a signature
    // open or a received signature may use, the memory queued in one
    // direction (pieces with their records), the memory a received signature
    // takes once loaded (its blocks' sums and index, not only its bytes).
    u32 block_max;
    u32 queue_max;
    u64 sig_max;
    i32 close_wait_ms; // how long a close waits for its job (0: 20000)
    // Workers that make one signature of a large local file at once, each on
    // a part of it (0: RSYNC2_THREADS_DEF; 1: the job alone), and the
    // smallest part one takes (0: RSYNC2_PART_MIN_DEF).
    u32 threads;
    u32 part_min;
} rsync2_param_t;

typedef struct rsync2_t rsync2_t;

// The three jobs and their threads; NULL with a strong_len outside 0..32, a
// block_len outside 1..block_max (errno EINVAL), or when a job cannot be
// made (errno ENOMEM, or the system's refusal of a thread).
[[nodiscard]] rsync2_t *rsync2_new(const rsync2_param_t *param);
// Stops the jobs, ends their threads (waiting for a job stuck in a file call)
// and frees the context. NULL is ignored. 0.
int rsync2_free(rsync2_t *ctx);

// The jobs, for rsync2_why.
enum { RSYNC2_SIG = 0, RSYNC2_DELTA = 1, RSYNC2_PATCH = 2 };
// When the job's status (of a read, a write or the patch's close) is -8,
// memory or a thread that ran out on the job's threads: its cause in buf,
// and 1. Else 0 and buf is "".
int rsync2_why(rsync2_t *ctx, int job, char *buf, u32 size);

// Signature of file with blocks of block_len bytes (librsync's format,
// RabinKarp rolling sums with BLAKE2 strong sums). The job takes the file
// (closes it when it ends) unless the result is negative: -2 for a block_len
// outside 1..block_max, -8 when memory for the job ran out.
int rsync2_sig_open(rsync2_t *ctx, void *file, i32 block_len);
// The next piece of the signature (at most len bytes): its length; 0 at the
// end of the stream; the job's status when it failed; -52 when nothing is
// ready yet (also when the next piece is longer than len).
int rsync2_sig_read(rsync2_t *ctx, void *buf, u32 len);
// Stops the job; 0, -40 when it did not stop in time, -1 with no job open.
int rsync2_sig_close(rsync2_t *ctx);

// Delta of file (the new version) against the signature written with
// rsync2_delta_write. The job takes the file unless the result is negative.
int rsync2_delta_open(rsync2_t *ctx, void *file);
// Queues len bytes of the signature; len 0 ends it. len or 0; -40 when the
// queue had no room in time, the job's status when it failed, -1 with no job.
int rsync2_delta_write(rsync2_t *ctx, const void *data, u32 len);
// As rsync2_sig_read for the delta (waits up to 100 ms, collects as many
// pieces as fit).
int rsync2_delta_read(rsync2_t *ctx, void *buf, u32 len);
int rsync2_delta_close(rsync2_t *ctx);

// Patch of basis (opened for reading) into tmp, a new file named tmp_name
// beside the patched file, by the delta written with rsync2_patch_write.
// place is the patched file's folder, opened by the caller without following
// links, and its name there (os_at_open of the judged path): every later
// effect (the rename, the removal of tmp_name) lands inside that folder,
// never on a path. The job takes both files and the folder (place->dfd is
// -1 afterwards) unless the result is negative.
int rsync2_patch_open(rsync2_t *ctx, void *basis, void *tmp, os_at_t *place, const char *tmp_name);
int rsync2_patch_write(rsync2_t *ctx, const void *data, u32 len);
// Ends the patch. When its delta was ended, lets the job finish its queue
// (while it makes progress); a finished patch is synced, given attr's times,
// owner and mode (os_fd_set_attr with attr_flags, on its descriptor), closed
// and renamed over the name; otherwise the temporary file is removed and the
// file stays as it was. 0; -40 time-out; the job's failure status (of a
// write, the sync or the close: a full disk is -152); the status of a failed
// rename or attribute; -1 an unfinished patch.
int rsync2_patch_close(rsync2_t *ctx, const os_file_attr_t *attr, u32 attr_flags);

// The block and strong-sum lengths of a signature of a file of size bytes,
// as librsync recommends them: blocks about the square root of the size
// (at most block_max), the shortest strong sum that keeps a false match
// unlikely for that many blocks. 0, or -1.
int rsync2_sig_args(u64 size, u32 block_max, u32 *block_len, u32 *strong_len);

// Takes the next piece of a stream: 0, or a negative status that ends it.
typedef int (*rsync2_sink_fn)(void *arg, const void *data, u32 len);

typedef struct rsync2_delta_arg_t {
    u32 threads;   // workers, each on a part of the file (0: 1)
    u32 piece;     // largest piece handed to the sink (0: 1 MiB)
    u32 block_max; // largest block length of the signature (0: RSYNC2_BLOCK_MAX_DEF)
    u64 sig_max;   // memory all loaded copies of the signature take (0: RSYNC2_SIG_MAX_DEF)
    u32 part_min;  // smallest part a worker takes (0: RSYNC2_PART_MIN_DEF)
} rsync2_delta_arg_t;

// On the caller's thread: the delta of the file fd (the new version, read
// with pread from its start) against the whole signature sig, in librsync's
// format, handed to sink in order. A regular file of several parts is cut
// among the workers; each loads its own copy of the signature. 0; -2 for a
// signature refused or unreadable; the sink's status; the status of a
// failed read; -1 otherwise.
int rsync2_delta_fd(const void *sig, size_t sig_len, int fd, const rsync2_delta_arg_t *arg,
                    rsync2_sink_fn sink, void *sink_arg);

// librsync's trace output, routed to the program log.
void rs_trace_stderr(int level, const char *text);
