// The block containers of a tree walk: the folders waiting to be entered and
// the texts of the folder being sorted. Both allocate in blocks, each charged
// to the walk's tally before it is allocated.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_types.h"
#include "rdir_mem_internal.h"

namespace rdir
{

// Folders waiting to be entered, first in first out: paths back to back in
// blocks that double up to 64 KiB. A block read out is freed, but for the
// only one, which is kept for the next push; whenever anything waits, the
// front block holds the oldest path.
class path_fifo
{
  public:
    explicit path_fifo(tally *t) : t_(t) {}
    ~path_fifo()
    {
        while (!blocks_.empty())
            drop_front();
    }
    path_fifo(const path_fifo &) = delete;
    path_fifo &operator=(const path_fifo &) = delete;

    // NULL, or the setting that refused (nothing queued then).
    const char *push(const std::string &path, u32 depth)
    {
        const u32 need = (u32)(2 * sizeof(u32) + path.size());
        if (blocks_.empty() || blocks_.back().cap - blocks_.back().tail < need) {
            const u32 last = blocks_.empty() ? 0 : blocks_.back().cap;
            // A kept empty block that is too small goes: a block behind it
            // would leave nothing at the front to read.
            if (count_ == 0 && !blocks_.empty())
                drop_front();
            const u32 cap = std::max(std::clamp<u32>(last * 2, 1024, 64u << 10), need);
            const u64 cost = alloc_cost(cap) + sizeof(blk);
            if (const char *why = t_->take(cost))
                return why;
            char *p = static_cast<char *>(malloc(cap));
            if (p == nullptr || !pl_nothrow(false, [&] {
                    blocks_.push_back(blk{p, cap, 0, 0});
                    return true;
                })) {
                free(p);
                t_->give(cost);
                return "memory";
            }
        }
        blk &b = blocks_.back();
        const u32 head[2] = {depth, (u32)path.size()};
        memcpy(b.p + b.tail, head, sizeof head);
        memcpy(b.p + b.tail + sizeof head, path.data(), path.size());
        b.tail += need;
        count_++;
        return nullptr;
    }
    // false when nothing waits.
    bool pop(std::string &path, u32 *depth)
    {
        if (count_ == 0)
            return false;
        blk &b = blocks_.front();
        u32 head[2];
        memcpy(head, b.p + b.head, sizeof head);
        *depth = head[0];
        path.assign(b.p + b.head + sizeof head, head[1]);
        b.head += (u32)sizeof head + head[1];
        count_--;
        if (b.head == b.tail) {
            if (blocks_.size() == 1)
                b.head = b.tail = 0;
            else
                drop_front();
        }
        return true;
    }
    size_t size() const { return count_; }
    size_t blocks() const { return blocks_.size(); }

  private:
    struct blk {
        char *p;
        u32 cap, head, tail;
    };
    void drop_front()
    {
        const blk &b = blocks_.front();
        free(b.p);
        t_->give(alloc_cost(b.cap) + sizeof(blk));
        blocks_.pop_front();
    }
    tally *t_;
    std::deque<blk> blocks_;
    size_t count_ = 0;
};

// The names and record lines of the folder being sorted, back to back in
// blocks that never move (so a large folder is not copied while it grows).
// Texts are only added, then all cleared together.
class text_blocks
{
  public:
    explicit text_blocks(tally *t) : t_(t) {}
    ~text_blocks() { clear(); }
    text_blocks(const text_blocks &) = delete;
    text_blocks &operator=(const text_blocks &) = delete;

    // a and b back to back: where they start, or NULL with *why the
    // setting that refused.
    const char *add(const char *a, size_t na, const char *b, size_t nb, const char **why)
    {
        const size_t need = na + nb;
        if (blocks_.empty() || blocks_.back().cap - blocks_.back().used < need) {
            const size_t last = blocks_.empty() ? 0 : blocks_.back().cap;
            const size_t cap = std::max(std::clamp<size_t>(last * 2, 1024, 64u << 10), need);
            const u64 cost = alloc_cost(cap) + sizeof(blk);
            if ((*why = t_->take(cost)) != nullptr)
                return nullptr;
            char *p = static_cast<char *>(malloc(cap));
            if (p == nullptr || !pl_nothrow(false, [&] {
                    blocks_.push_back(blk{p, cap, 0});
                    return true;
                })) {
                free(p);
                t_->give(cost);
                *why = "memory";
                return nullptr;
            }
        }
        blk &k = blocks_.back();
        char *at = k.p + k.used;
        memcpy(at, a, na);
        memcpy(at + na, b, nb);
        k.used += need;
        return at;
    }
    void clear()
    {
        for (const blk &k : blocks_) {
            free(k.p);
            t_->give(alloc_cost(k.cap) + sizeof(blk));
        }
        blocks_.clear();
    }

  private:
    struct blk {
        char *p;
        size_t cap, used;
    };
    tally *t_;
    std::vector<blk> blocks_;
};

} // namespace rdir
