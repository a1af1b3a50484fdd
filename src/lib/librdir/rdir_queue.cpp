#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "libpal/basic/pl_time.h"
#include "rdir_queue_internal.h"

namespace rdir
{

namespace
{

constexpr u32 k_block_max = 64u << 10;
constexpr u32 k_block_min = 4u << 10;

} // namespace

u32 msg_queue::block_for(u64 max_bytes)
{
    return (u32)std::clamp<u64>((max_bytes + k_block_min - 1) / k_block_min * k_block_min,
                                k_block_min, k_block_max);
}

msg_queue::msg_queue(u64 max_bytes, tally *t) : max_(max_bytes), block_(block_for(max_bytes)), t_(t)
{
}

msg_queue::~msg_queue()
{
    free_all();
}

bool msg_queue::push_block(u32 cap, bool force, const char **why)
{
    const u64 cost = alloc_cost(cap);
    *why = nullptr;
    if (t_ != nullptr) {
        if (force)
            t_->take_anyway(cost);
        else if ((*why = t_->take(cost)) != nullptr)
            return false;
    }
    char *p = static_cast<char *>(malloc(cap));
    if (p == nullptr) {
        if (t_ != nullptr)
            t_->give(cost);
        *why = "memory";
        return false;
    }
    try {
        blocks_.push_back(block{p, cap, 0, 0});
    } catch (...) {
        free(p);
        if (t_ != nullptr)
            t_->give(cost);
        *why = "memory";
        return false;
    }
    bytes_ += cost;
    return true;
}

// The front block is read out: freed, or kept for reuse when it is the only
// one and of the usual size.
void msg_queue::drop_front()
{
    block &b = blocks_.front();
    if (blocks_.size() == 1 && b.cap == block_) {
        b.head = b.tail = 0;
        return;
    }
    try {
        read_.push_back(b);
    } catch (...) {
        free(b.p); // no room to keep it: freed here after all
        bytes_ -= alloc_cost(b.cap);
        if (t_ != nullptr)
            t_->give(alloc_cost(b.cap));
    }
    blocks_.pop_front();
}

void msg_queue::free_read()
{
    for (block &b : read_) {
        free(b.p);
        bytes_ -= alloc_cost(b.cap);
        if (t_ != nullptr)
            t_->give(alloc_cost(b.cap));
    }
    read_.clear();
}

void msg_queue::free_all()
{
    free_read();
    for (block &b : blocks_) {
        free(b.p);
        if (t_ != nullptr)
            t_->give(alloc_cost(b.cap));
    }
    blocks_.clear();
    bytes_ = 0;
    count_ = 0;
}

int msg_queue::write(const char *data, u32 len, i64 wait_ms, bool force)
{
    const u64 need = (u64)sizeof(u32) + len;
    if (need > 0xFFFFFFFFu)
        return -2;
    const u64 deadline = wait_ms >= 0 ? os_clock_ms() + (u64)wait_ms : 0;
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        if (stop_)
            return -1;
        if (discard_)
            return 0;
        free_read();
        const bool fits = !blocks_.empty() && blocks_.back().cap - blocks_.back().tail >= need;
        if (!fits && count_ == 0 && !blocks_.empty()) {
            // The kept empty block is too small: one behind it would leave
            // nothing at the front for the reader.
            read_.swap(blocks_);
            free_read();
        }
        const u32 cap = std::max<u32>(block_, (u32)need);
        const char *why = nullptr;
        if (fits || ((force || count_ == 0 || bytes_ + alloc_cost(cap) <= max_) &&
                     push_block(cap, force, &why))) {
            block &b = blocks_.back();
            const u32 l = len;
            memcpy(b.p + b.tail, &l, sizeof l);
            if (len != 0)
                memcpy(b.p + b.tail + sizeof l, data, len);
            b.tail += (u32)need;
            count_++;
            data_cv_.notify_one();
            return 0;
        }
        const u64 now = os_clock_ms();
        if (wait_ms >= 0 && now >= deadline)
            return -2;
        // The queue's own room comes back with a read; the shares' with any
        // session's, so they are asked again now and then.
        const u64 step = why != nullptr ? 50 : wait_ms >= 0 ? deadline - now : 60000;
        room_cv_.wait_for(lk, std::chrono::milliseconds(step));
    }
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
    free_all();
    room_cv_.notify_all();
}

u64 msg_queue::bytes()
{
    std::lock_guard<std::mutex> lk(mu_);
    return bytes_;
}

} // namespace rdir
