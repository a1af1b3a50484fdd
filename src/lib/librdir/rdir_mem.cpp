// Listing memory of every user, counted against the user's share and the
// total of all listings.
#include <algorithm>
#include <mutex>
#include <string>

#include "libkpmo/server/sd_mshare.h"
#include "librdir/rdir.h"
#include "rdir_mem_internal.h"

namespace rdir
{

namespace
{

sd_mshare_t g_pool;

// NULL, or the setting that refused.
const char *share_take(const std::string &user, bool admin, u64 n, bool anyway = false)
{
    rdir_limits_t l;
    rdir_limits_get(&l);
    const sd_mshare_limits_t lim{l.total_bytes, l.admin_reserve, l.user_bytes};
    switch (sd_mshare_take(&g_pool, &lim, user, admin, n, anyway)) {
    case SD_MSHARE_OK:
        return nullptr;
    case SD_MSHARE_TOTAL:
        return "rdir.total_bytes";
    case SD_MSHARE_RESERVE:
        return "rdir.admin_reserve";
    case SD_MSHARE_USER:
        return "rdir.user_bytes";
    case SD_MSHARE_NOMEM:
        break;
    }
    return "memory";
}

} // namespace

tally::~tally()
{
    if (held_ != 0)
        give(held_);
}

const char *tally::take(u64 n)
{
    std::lock_guard<std::mutex> g(mu_);
    if (held_ + n > bound_)
        return bound_name_;
    if (const char *why = parent_ != nullptr ? parent_->take(n) : share_take(user_, admin_, n))
        return why;
    held_ += n;
    return nullptr;
}

void tally::take_anyway(u64 n)
{
    std::lock_guard<std::mutex> g(mu_);
    if (parent_ != nullptr)
        parent_->take_anyway(n);
    else
        share_take(user_, admin_, n, true);
    held_ += n;
}

void tally::give(u64 n)
{
    std::lock_guard<std::mutex> g(mu_);
    n = std::min(n, held_);
    held_ -= n;
    if (parent_ != nullptr)
        parent_->give(n);
    else
        sd_mshare_give(&g_pool, user_, n);
}

u64 tally::held()
{
    std::lock_guard<std::mutex> g(mu_);
    return held_;
}

u64 user_held(const std::string &user)
{
    return sd_mshare_user_held(&g_pool, user);
}

u64 total_held()
{
    return sd_mshare_total_held(&g_pool);
}

} // namespace rdir
