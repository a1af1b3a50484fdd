// Listing memory of every user, counted against the user's share and the
// total of all listings.
#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "librdir/rdir.h"
#include "rdir_mem_internal.h"

namespace rdir
{

namespace
{

std::mutex g_mu;
std::unordered_map<std::string, u64> g_users; // users holding anything
u64 g_total = 0;

// Users without the shell right stay out of the reserve, and each of them
// gets at most half of what lies outside it: two of them together cannot
// leave the others nothing.
const char *share_take(const std::string &user, bool admin, u64 n, bool anyway = false)
{
    rdir_limits_t l;
    rdir_limits_get(&l);
    const u64 total = l.total_bytes;
    const u64 reserve = std::min<u64>(l.admin_reserve, total);
    u64 share = l.user_bytes;
    if (!admin)
        share = std::min<u64>(share, (total - reserve) / 2);
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_users.find(user);
    const u64 mine = it != g_users.end() ? it->second : 0;
    if (!anyway && g_total + n > (admin ? total : total - reserve))
        return admin ? "rdir.total_bytes" : "rdir.admin_reserve";
    if (!anyway && mine + n > share)
        return "rdir.user_bytes";
    if (it == g_users.end())
        g_users.emplace(user, n);
    else
        it->second += n;
    g_total += n;
    return nullptr;
}

void share_give(const std::string &user, u64 n)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_users.find(user);
    if (it == g_users.end())
        return;
    it->second -= std::min(it->second, n);
    if (it->second == 0)
        g_users.erase(it);
    g_total -= std::min(g_total, n);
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
        share_give(user_, n);
}

u64 tally::held()
{
    std::lock_guard<std::mutex> g(mu_);
    return held_;
}

u64 user_held(const std::string &user)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_users.find(user);
    return it != g_users.end() ? it->second : 0;
}

u64 total_held()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_total;
}

} // namespace rdir
