#include "libkpmo/server/sd_mshare.h"

#include <algorithm>
#include <new>

sd_mshare_why sd_mshare_take(sd_mshare_t *p, const sd_mshare_limits_t *l, const std::string &user,
                             int admin, u64 n, int anyway)
{
    const u64 reserve = std::min(l->admin_reserve, l->total);
    const u64 share = admin ? l->user_max : std::min(l->user_max, (l->total - reserve) / 2);
    std::lock_guard<std::mutex> g(p->mu);
    auto it = p->users.find(user);
    const u64 mine = it != p->users.end() ? it->second : 0;
    if (!anyway && p->total + n > (admin ? l->total : l->total - reserve))
        return admin ? SD_MSHARE_TOTAL : SD_MSHARE_RESERVE;
    if (!anyway && mine + n > share)
        return SD_MSHARE_USER;
    try {
        if (it == p->users.end())
            p->users.emplace(user, n);
        else
            it->second += n;
    } catch (const std::bad_alloc &) {
        return SD_MSHARE_NOMEM;
    }
    p->total += n;
    return SD_MSHARE_OK;
}

void sd_mshare_give(sd_mshare_t *p, const std::string &user, u64 n)
{
    std::lock_guard<std::mutex> g(p->mu);
    auto it = p->users.find(user);
    if (it == p->users.end())
        return;
    n = std::min(it->second, n);
    it->second -= n;
    if (it->second == 0)
        p->users.erase(it);
    p->total -= std::min(p->total, n);
}

u64 sd_mshare_user_held(sd_mshare_t *p, const std::string &user)
{
    std::lock_guard<std::mutex> g(p->mu);
    auto it = p->users.find(user);
    return it != p->users.end() ? it->second : 0;
}

u64 sd_mshare_total_held(sd_mshare_t *p)
{
    std::lock_guard<std::mutex> g(p->mu);
    return p->total;
}
