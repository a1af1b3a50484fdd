// Block pump shared by the file hashing engine and the byte counter: reads a
// range block by block on the caller's thread and hands every block either to
// one consumer thread (in order, through an mbuf_t) or to a thread pool (in
// any order, through an mbuf2_t), then waits until all of them are processed.
//
// Internal to libpal/tframe.
#pragma once

#include <atomic>
#include <vector>

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/hash/mbuf.h"
#include "libpal/os/os_thread.h"
#include "libpal/tframe/thread_pool.h"

namespace file_run
{

// Largest block and largest range queue a caller may ask for: both size
// allocations, and both come from peers.
constexpr u64 kMaxBlock = 64ull << 20;
constexpr u64 kMaxQueue = 256ull << 20;

// Reads len bytes at off into buf: bytes read, 0 at the end, negative on
// failure with err filled.
using read_fn = int (*)(void *owner, u8 *buf, u32 len, u64 off, verror_t *err);
// Processes one block; pos is its place in the range (0, 1, ...). Called on a
// consumer or pool thread, or on the caller's thread in the fallback.
using work_fn = void (*)(void *owner, const u8 *buf, u32 len, u32 pos);

class Pump
{
  public:
    Pump(void *owner, read_fn read, work_fn work, u32 block_size)
        : owner_(owner), read_(read), work_(work), block_size_(block_size)
    {
    }
    ~Pump();
    Pump(const Pump &) = delete;
    Pump &operator=(const Pump &) = delete;

    // Bytes a pump of block_size allocates for a queue of queue_bytes: the
    // block memory and, on a pool, a descriptor and a task per block.
    static u64 mem_need(u64 queue_bytes, u32 block_size, bool pool);

    // Sequential mode over a queue of queue_bytes (whole blocks, at most
    // kMaxQueue) with a consumer thread named thread_name (static text). When the queue
    // cannot be made, logs mbuf_fail_fmt (with the queue bytes) and falls back
    // to one buffer processed on the caller's thread. 0, or VERR_NO_MEMORY.
    verr_t start_seq(u64 queue_bytes, const char *thread_name, const char *mbuf_fail_fmt);
    // Pool mode on `pool`; own_pool: the pump destroys it. 0, or VERR_NO_MEMORY.
    verr_t start_pool(u64 queue_bytes, thread_pool_t *pool, bool own_pool);

    // Reads [off, off + len) and processes it. 0, or -1 with err filled:
    // read failure, VERR_EOF for a read of 0 bytes, VERR_TIMEOUT. A range
    // longer than the queue is the caller's to refuse first.
    int run(u64 off, u32 len, i32 timeout_ms, verror_t *err);

    [[nodiscard]] u64 queue_bytes() const { return queue_bytes_; }
    [[nodiscard]] bool pool_mode() const { return mb2_ != nullptr; }

  private:
    static u32 consumer(void *arg);
    static void task(void *arg);
    int run_seq(u64 off, u32 len, i32 timeout_ms, verror_t *err);
    int run_pool(u64 off, u32 len, i32 timeout_ms, verror_t *err);
    verr_t use_single();
    // Bytes read (> 0), or -1 with err set (VERR_EOF for 0 bytes).
    int read_block(u8 *buf, u32 n, u64 off, verror_t *err);

    void *owner_;
    read_fn read_;
    work_fn work_;
    u32 block_size_;
    u64 queue_bytes_ = 0;
    mbuf_t *mb_ = nullptr;
    std::vector<u8> single_;        // fallback buffer of one block
    os_thread_t *thread_ = nullptr; // started by the first range of several blocks
    const char *thread_name_ = nullptr;
    std::atomic<bool> stop_{false};
    // The consumer ends after a short block; a later range has nobody to
    // take its blocks.
    bool ended_ = false;
    // A wait timed out while blocks were still being processed: the queue
    // cannot be reused safely.
    bool broken_ = false;
    mbuf2_t *mb2_ = nullptr;
    thread_pool_t *pool_ = nullptr;
    bool own_pool_ = false;
    thread_pool_group_t *group_ = nullptr;
};

} // namespace file_run
