// The memory listing sessions hold, counted when it is allocated: each
// session's tally is charged to its user's share and to the total of all
// listings before the allocation is made, and given back when it is freed.
// The session's containers allocate in blocks (queues, a sorted folder, the
// folders waiting), so what is counted is what the allocator hands out.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

#include "libpal/basic/pl_types.h"

namespace rdir
{

// Bytes a malloc of n takes: its header and rounding.
inline u64 alloc_cost(size_t n)
{
    return (n + 8 + 15) / 16 * 16;
}

// A session's (or one of its parts') bytes held. take() checks the tally's
// own bound, then the parent's, then the user's share and the total of all
// listings; nothing is counted when one refuses. Thread-safe.
class tally
{
  public:
    // bound_name: the setting that bounds this tally (NULL: no own bound).
    tally(std::string user, bool admin) : user_(std::move(user)), admin_(admin) {}
    tally(tally *parent, u64 bound, const char *bound_name)
        : parent_(parent), bound_(bound), bound_name_(bound_name)
    {
    }
    ~tally();
    tally(const tally &) = delete;
    tally &operator=(const tally &) = delete;

    // NULL when n more bytes are held now, else the setting that refused.
    const char *take(u64 n);
    // Counts n whatever the bounds say (the few bytes that must pass).
    void take_anyway(u64 n);
    void give(u64 n);
    u64 held();

  private:
    tally *parent_ = nullptr;
    std::string user_;
    bool admin_ = false;
    u64 bound_ = ~0ull;
    const char *bound_name_ = nullptr;
    std::mutex mu_;
    u64 held_ = 0;
};

// What every listing session of one user holds, and of all users (tests).
u64 user_held(const std::string &user);
u64 total_held();

// Trivially copyable records in one block that grows by doubling, each
// block charged to a tally before it is allocated (the old one stays
// counted until the new one holds its records).
template <typename T> class held_vec
{
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    explicit held_vec(tally *t) : t_(t) {}
    ~held_vec() { reset(); }
    held_vec(const held_vec &) = delete;
    held_vec &operator=(const held_vec &) = delete;

    // Room for k more records: NULL, or the setting that refused (nothing
    // changed then).
    const char *room(size_t k)
    {
        if (n_ + k <= cap_)
            return nullptr;
        size_t cap = cap_ != 0 ? cap_ * 2 : (1024 + sizeof(T) - 1) / sizeof(T);
        if (cap < n_ + k)
            cap = n_ + k;
        const u64 cost = alloc_cost(cap * sizeof(T));
        if (const char *why = t_->take(cost))
            return why;
        // A large block grows in place or by remapping: its records are not
        // copied.
        T *p = static_cast<T *>(realloc(p_, cap * sizeof(T)));
        if (p == nullptr) {
            t_->give(cost);
            return "memory";
        }
        if (p_ != nullptr)
            t_->give(alloc_cost(cap_ * sizeof(T)));
        p_ = p;
        cap_ = cap;
        return nullptr;
    }
    // After room(k).
    void append(const T *v, size_t k)
    {
        memcpy(p_ + n_, v, k * sizeof(T));
        n_ += k;
    }
    // Empties it; a block above keep bytes is freed and given back.
    void clear(size_t keep)
    {
        if (cap_ * sizeof(T) > keep)
            reset();
        n_ = 0;
    }
    T *data() { return p_; }
    size_t size() const { return n_; }
    // Frees the block and gives it back.
    void reset()
    {
        release();
        p_ = nullptr;
        n_ = cap_ = 0;
    }

  private:
    void release()
    {
        if (p_ != nullptr) {
            free(p_);
            t_->give(alloc_cost(cap_ * sizeof(T)));
        }
    }
    tally *t_;
    T *p_ = nullptr;
    size_t n_ = 0, cap_ = 0;
};

} // namespace rdir
