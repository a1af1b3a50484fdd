#include <cstring>

#include "rdir_queue_internal.h"

namespace rdir
{

int msg_queue::write(const char *data, u32 len, i64 wait_ms, bool force)
{
    std::unique_lock<std::mutex> lk(mu_);
    if (stop_)
        return -1;
    if (discard_)
        return 0;
    const u64 cost = text_cost(len);
    auto room = [&] { return stop_ || discard_ || q_.empty() || bytes_ + cost <= max_; };
    if (!force && !room()) {
        if (wait_ms < 0)
            room_cv_.wait(lk, room);
        else if (!room_cv_.wait_for(lk, std::chrono::milliseconds(wait_ms), room))
            return -2;
        if (stop_)
            return -1;
        if (discard_)
            return 0;
    }
    try {
        q_.emplace_back(data, len);
    } catch (...) {
        return -2;
    }
    bytes_ += cost;
    data_cv_.notify_one();
    return 0;
}

void msg_queue::stop()
{
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
    data_cv_.notify_all();
    room_cv_.notify_all();
}

void msg_queue::discard()
{
    std::lock_guard<std::mutex> lk(mu_);
    discard_ = true;
    q_.clear();
    bytes_ = 0;
    room_cv_.notify_all();
}

u64 msg_queue::bytes()
{
    std::lock_guard<std::mutex> lk(mu_);
    return bytes_;
}

} // namespace rdir
