// Inside the rsync jobs: the queue between a caller and a job, the record of
// one run of a job (from its open to its end) and the job with its thread.
#pragma once

#include <librsync.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "librsync2/rsync2.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/tframe/cmder.h"

namespace rsync2
{

// Pieces from one thread to another, bounded in the memory they take (each
// piece's bytes and its record), with an end flag. The
// consumer closes it when it will take nothing more, which fails writers at
// once instead of letting them wait for room.
class chan
{
  public:
    explicit chan(size_t cap) : cap_(cap) {}
    // 0; -40 when there was no room for timeout_ms; -8 when the piece's
    // copy could not be had; -1 when closed or stop became nonzero.
    int write(const void *data, size_t len, int timeout_ms, const std::atomic<u32> &stop);
    // One piece if it fits len: its length; else 0.
    size_t read_one(void *buf, size_t len);
    // Waits up to timeout_ms for a piece or the end, then takes as many
    // pieces as fit len; the bytes taken.
    size_t mread_wait(void *buf, size_t len, int timeout_ms, const std::atomic<u32> &stop);
    void set_eof();
    bool eof();
    // At the end and nothing queued.
    bool drained();
    void close();
    // Wakes every waiter (after a stop flag was set).
    void wake();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<u8>> q_;
    size_t bytes_ = 0;
    size_t cap_;
    bool eof_ = false;
    bool closed_ = false;
};

struct fileops {
    rsync2_read_fn read;
    rsync2_pread_fn pread;
    rsync2_pwrite_fn pwrite;
    rsync2_close_fn close;
    rsync2_vperror_fn vperror;
    rsync2_sync_fn sync;
    rsync2_fd_fn fd;
};

enum run_state : int { RUN_WORKING = 0, RUN_DONE = 1, RUN_FAILED = 2 };

// One run of a job. Shared by the job (until its close) and the job thread
// (while it works on it): whichever lets go last frees it, so a close that
// gives up waiting never frees what the thread still uses.
struct run {
    run(const fileops &f, size_t bs, size_t queue_max);
    virtual ~run();
    // The run ends with status; a why with a cause (memory that ran out)
    // is what the status is answered with.
    void fail(int status, const pl_why_t *cause = nullptr);
    void finish();
    // The thread left the run (done, failed or stopped).
    void set_ended();
    // Waits until ended; with progress, the time counts from the last
    // progress. false at the time-out.
    bool wait_ended(int timeout_ms, const std::atomic<u64> *progress);
    void stop_now();
    bool stopped() const { return stop.load(std::memory_order_acquire) != 0; }
    void close_files();

    fileops fo;
    size_t bs;
    std::vector<u8> inbuf, outbuf;
    std::atomic<u32> stop{0};
    std::atomic<int> state{RUN_WORKING};
    std::atomic<int> result{0};
    pl_why_t why; // written by fail before state, read once state is RUN_FAILED
    chan in, out;
    rs_job_t *job = nullptr;
    void *file = nullptr;  // signature and delta: the file read; patch: the basis
    void *file2 = nullptr; // patch: the temporary file

    std::mutex end_mu;
    std::condition_variable end_cv;
    bool ended = false;
};

typedef void (*loop_fn)(run *r);

// A job: its thread and its current run.
struct job {
    cmder_t *thread = nullptr;
    std::mutex mu;
    std::shared_ptr<run> cur;
    loop_fn loop = nullptr;
    const char *noun = ""; // "the signature's job": what a cause names
    pl_why_t last;         // under mu: the cause of a run taken away failed

    // 0, or -1 with errno saying why the thread could not be had.
    int start(const char *name, const char *what, loop_fn fn);
    std::shared_ptr<run> current();
    // Posts the run to the thread and makes it current; 0 or the posting
    // result (the run is not taken then).
    int post(const std::shared_ptr<run> &r);
    // Takes the current run away (NULL when none).
    std::shared_ptr<run> take();
    void exit();
};

// Reads of a job's output: a piece, the end (0), the failure, or -52.
int read_result(run *r, size_t got);

// The job loops' input, into b once librsync took all of it. From the run's
// file: false when the read failed, with the file's error code (0 when it
// has none) in code.
bool fill_from_file(run *r, rs_buffers_t &b, bool &file_eof, int &code);
// From the run's input queue: 1 with a piece or the end in b, 0 while
// nothing came yet, -1 once the run was stopped.
int fill_from_in(run *r, rs_buffers_t &b, bool &in_eof);

// A caller's bytes into the run's input queue, in pieces of the buffer
// size (none: the end). len, or the failure (the job's own when it failed),
// with the queue's write result in werr for the log.
int feed(run *r, const void *data, u32 len, int &werr);

// Stops the run taken from its job and closes its files once the thread is
// out of it: 0, -1 without a run, or VERR_TIMEOUT.
int end_run(const std::shared_ptr<run> &r, int close_wait);

// Several workers on consecutive parts of one file (split.cpp).
// Parts of a run for each worker: smaller parts end one after the other, so
// that the joined stream flows while the workers go on.
constexpr u32 SPLIT_PARTS_PER_WORKER = 4;

class part_out;
// A worker's function for part k: writes that part's stream to out; 0 or a
// status. It gives up when abort becomes true.
using part_fn = std::function<int(u32 k, part_out &out, const std::atomic<bool> &abort)>;
// Made once on each worker's own thread, which keeps what it holds.
using worker_fn = std::function<part_fn()>;
// Takes the joined stream piece by piece, and NULL before the join waits for
// a worker (a chance to pass on what was gathered); 0 or a status that ends
// the run.
using split_emit_fn = std::function<int(const u8 *data, size_t len)>;

struct split_plan {
    u32 parts;
    u32 workers;
};
// The parts and workers for size bytes with at most threads workers, the
// parts at least part_min bytes (0: the default) and cut at multiples of
// unit; one part and one worker for a small file.
split_plan split_plan_for(u64 size, u32 threads, u64 unit, u64 part_min);
// Runs the plan's workers, one thread each (what threads the system gives:
// at least one), taking the parts in order, and hands the parts' streams to
// emit in part order. 0, or the first failure (a part's, emit's, or -1 once
// stop became nonzero); -8 when the workers ran out of memory, with the
// cause in *why; SPLIT_NO_THREAD, before anything was emitted, when the
// system gave no thread at all. Throws nothing; the workers' names begin
// with name ("sig_part").
constexpr int SPLIT_NO_THREAD = 1;
int split_run(const split_plan &plan, const char *name, const char *noun, const worker_fn &make,
              const split_emit_fn &emit, const std::atomic<u32> *stop, pl_why_t *why);
// The workers of a signature of the first size bytes of fd in parts parts
// (the last part reads on to the end of the file), their pieces at most
// out_piece bytes.
worker_fn sig_worker(int fd, u64 size, u32 parts, size_t block_len, size_t strong_len,
                     size_t out_piece);
// The status of a system error number (EIO for 0).
int errno_status(int e);

// Memory librsync holds for a signature of sig_bytes bytes once loaded:
// every block's sums with room for its array's growth, and a hash-table slot
// (measured on librsync 2.3: at most twice the sums and 31 bytes). A
// signature of short strong sums costs several times its bytes.
inline u64 sig_load_cost(u64 sig_bytes, u32 strong_len)
{
    constexpr u64 head = 12;
    if (sig_bytes < head)
        return sig_bytes;
    const u64 per = 4u + strong_len;
    const u64 blocks = (sig_bytes - head + per - 1) / per;
    return head + blocks * (2 * ((per + 3) / 4 * 4) + 32);
}

} // namespace rsync2

struct rsync2_t {
    rsync2_param_t p;
    rsync2::fileops fo;
    size_t bs;
    u32 block_max;
    size_t queue_max;
    u64 sig_max;
    int close_wait;
    u32 threads;
    u32 part_min;
    rsync2::job sig, delta, patch;
};

// The loops of the three jobs (sig.cpp, delta.cpp, patch.cpp).
void cmd_sig_file_func(rsync2::run *r);
void cmd_delta_func(rsync2::run *r);
void cmd_patch_func(rsync2::run *r);

// The run records of the three jobs (a run: from an open to its end).
struct rsync_sig_job_t : rsync2::run {
    using run::run;
    size_t block_len = 0;
    size_t strong_len = 0;
    u32 threads = 1;
    u32 part_min = 0;
};
struct rsync_delta_job_t : rsync2::run {
    using run::run;
    ~rsync_delta_job_t() override;
    rs_job_t *load = nullptr;
    rs_signature_t *sums = nullptr;
    int phase = 0; // 0 loading the signature, 1 producing the delta
    u64 sig_bytes = 0;
    u64 sig_max = 0;
    u32 block_max = 0;
    u8 head[12];
    u32 head_len = 0;
};
struct rsync_patch_job_t : rsync2::run {
    using run::run;
    ~rsync_patch_job_t() override;
    // Removes the temporary file when it is still there.
    void discard_tmp();
    os_at_t place{-1, ""};           // the patched file's folder and name
    char tmp_name[OS_AT_LEAF_MAX]{}; // beside it; "" once renamed or removed
    std::vector<u8> copy;            // parts of the basis handed to librsync
    std::atomic<u64> written{0};
    u64 flushed = 0; // bytes whose writeback was started
};
