// A bounded queue of messages between one worker and one reader. Unlike an
// unbounded queue, a producer that outruns its reader waits for room (or for
// the stop word), so a client that never reads holds at most the limit.
#pragma once

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "libpal/basic/pl_types.h"

namespace rdir
{

// Memory a text of len bytes takes in a container: the string's record and,
// past its inline room, the heap block with its header. Budgets of held
// texts count this, not the bytes alone (many short texts cost far more).
inline u64 text_cost(size_t len)
{
    constexpr size_t inline_room = 15, header = 16;
    return sizeof(std::string) + (len <= inline_room ? 0 : (len + 1 + header + 15) / 16 * 16);
}

class msg_queue
{
  public:
    explicit msg_queue(u64 max_bytes) : max_(max_bytes) {}

    // 0 queued; -1 stopped; -2 no room within wait_ms (negative: no limit).
    // A message larger than the limit passes when the queue is empty. With
    // force it passes whatever the limit (small end lines that must arrive).
    int write(const char *data, u32 len, i64 wait_ms, bool force = false);
    // Whole messages back to back into out (size bytes), stopping after one
    // for which stop() holds (then *stopped = true). Waits up to wait_ms for
    // the first one. Bytes placed; 0 when nothing came; -1 when the next
    // message alone is larger than size.
    template <typename Stop> int read(char *out, u32 size, i64 wait_ms, Stop stop, bool *stopped);
    // Ends every wait now and makes writes fail (-1) from here on.
    void stop();
    // Writes are dropped (return 0) from here on: nobody will read.
    void discard();
    // Memory the queued messages take (text_cost each): what the limit bounds.
    u64 bytes();

  private:
    std::mutex mu_;
    std::condition_variable data_cv_, room_cv_;
    std::deque<std::string> q_;
    u64 bytes_ = 0;
    u64 max_;
    bool stop_ = false;
    bool discard_ = false;
};

template <typename Stop>
int msg_queue::read(char *out, u32 size, i64 wait_ms, Stop stop, bool *stopped)
{
    *stopped = false;
    std::unique_lock<std::mutex> lk(mu_);
    if (q_.empty() && wait_ms > 0)
        data_cv_.wait_for(lk, std::chrono::milliseconds(wait_ms),
                          [&] { return !q_.empty() || stop_; });
    if (q_.empty())
        return 0;
    if (q_.front().size() > size)
        return -1;
    u32 n = 0;
    while (!q_.empty() && q_.front().size() <= size - n) {
        std::string &m = q_.front();
        memcpy(out + n, m.data(), m.size());
        n += (u32)m.size();
        bytes_ -= text_cost(m.size());
        const bool end = stop(m);
        q_.pop_front();
        if (end) {
            *stopped = true;
            break;
        }
    }
    room_cv_.notify_all();
    return (int)n;
}

} // namespace rdir
