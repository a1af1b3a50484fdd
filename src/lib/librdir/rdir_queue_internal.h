// A bounded queue of messages between one worker and one reader. Unlike an
// unbounded queue, a producer that outruns its reader waits for room (or for
// the stop word), so a client that never reads holds at most the limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>

#include "libpal/basic/pl_types.h"
#include "rdir_mem_internal.h"

namespace rdir
{

class msg_queue
{
  public:
    // max_bytes bounds the memory of the queue's blocks; t (may be NULL) is
    // charged for every block before it is allocated.
    explicit msg_queue(u64 max_bytes, tally *t = nullptr);
    ~msg_queue();
    msg_queue(const msg_queue &) = delete;
    msg_queue &operator=(const msg_queue &) = delete;

    // 0 queued; -1 stopped; -2 no room within wait_ms (negative: no limit).
    // A message passes the queue's own limit when the queue is empty; with
    // force it passes whatever the limits (small end lines that must
    // arrive). A tally that refuses is asked again while the wait lasts.
    int write(const char *data, u32 len, i64 wait_ms, bool force = false);
    // Whole messages back to back into out (size bytes), stopping after one
    // for which stop(std::string_view) holds (then *stopped = true). Waits
    // up to wait_ms for the first one. Bytes placed; 0 when nothing came; -1
    // when the next message alone is larger than size.
    template <typename Stop> int read(char *out, u32 size, i64 wait_ms, Stop stop, bool *stopped);
    // Ends every wait now and makes writes fail (-1) from here on.
    void stop();
    // Writes are dropped (return 0) from here on: nobody will read.
    void discard();
    // Memory the queue's blocks take (alloc_cost each): what the limit bounds.
    u64 bytes();
    // The size of the blocks of a queue bounded by max_bytes.
    static u32 block_for(u64 max_bytes);

  private:
    // Messages back to back, each a 4-byte length and its bytes, in blocks
    // of block_ bytes (a larger message has a block of its own): a queue of
    // many short lines is a few allocations, counted whole.
    struct block {
        char *p;
        u32 cap, head, tail;
    };
    bool push_block(u32 cap, bool force, const char **why);
    void drop_front();
    void free_read();
    void free_all();

    std::mutex mu_;
    std::condition_variable data_cv_, room_cv_;
    std::deque<block> blocks_;
    // Blocks read out, freed by the writer: the thread that allocates a
    // block frees it, so no allocator keeps it in another thread's cache.
    std::deque<block> read_;
    u64 count_ = 0; // messages queued
    u64 bytes_ = 0;
    u64 max_;
    u32 block_;
    tally *t_;
    bool stop_ = false;
    bool discard_ = false;
};

template <typename Stop>
int msg_queue::read(char *out, u32 size, i64 wait_ms, Stop stop, bool *stopped)
{
    *stopped = false;
    std::unique_lock<std::mutex> lk(mu_);
    if (count_ == 0 && wait_ms > 0)
        data_cv_.wait_for(lk, std::chrono::milliseconds(wait_ms),
                          [&] { return count_ != 0 || stop_; });
    if (count_ == 0)
        return 0;
    u32 n = 0;
    bool taken = false; // an empty message counts as one read
    while (count_ != 0) {
        block &b = blocks_.front();
        u32 len;
        memcpy(&len, b.p + b.head, sizeof len);
        if (len > size - n) {
            if (!taken)
                return -1;
            break;
        }
        taken = true;
        memcpy(out + n, b.p + b.head + sizeof len, len);
        b.head += (u32)sizeof len + len;
        count_--;
        const bool end = stop(std::string_view(out + n, len));
        n += len;
        if (b.head == b.tail)
            drop_front();
        if (end) {
            *stopped = true;
            break;
        }
    }
    room_cv_.notify_all();
    return (int)n;
}

} // namespace rdir
