#include "libkpmo/server/sd_mshare.h"

#include <stdio.h>

#include <algorithm>

sd_mshare_why sd_mshare_take(sd_mshare_t *p, const sd_mshare_limits_t *l, const std::string &user,
                             int admin, u64 n, int anyway)
{
    // A reserve that leaves nothing outside it would refuse every user
    // without the shell right: it is taken as none, as 0 is.
    const u64 reserve = l->admin_reserve < l->total ? l->admin_reserve : 0;
    const u64 share = admin ? l->user_max : std::min(l->user_max, (l->total - reserve) / 2);
    sd_mshare_why why = SD_MSHARE_OK;
    const bool made = sd_keyed_update(
        p->users, user, true,
        [&](u64 &mine) {
            if (!anyway && p->total + n > (admin ? l->total : l->total - reserve))
                why = admin || reserve == 0 ? SD_MSHARE_TOTAL : SD_MSHARE_RESERVE;
            else if (!anyway && mine + n > share)
                why = SD_MSHARE_USER;
            if (why != SD_MSHARE_OK)
                return;
            mine += n;
            p->total += n;
        },
        [](u64 mine) { return mine == 0; });
    return made ? why : SD_MSHARE_NOMEM;
}

int sd_mshare_judge(const char *total_name, u64 total, const char *reserve_name, u64 reserve,
                    int setting_total, char *reply, size_t size)
{
    if (reserve == 0 || reserve < total)
        return 0;
    char advice[256];
    if (setting_total)
        snprintf(advice, sizeof advice, "lower %s first, or set it to 0 to turn the reserve off",
                 reserve_name);
    else
        snprintf(advice, sizeof advice,
                 "raise %s first, or set a smaller %s (0 turns the reserve off)", total_name,
                 reserve_name);
    snprintf(
        reply, size, "%s=%llu %s %s=%llu%s; %s\n", total_name, (unsigned long long)total,
        total < reserve ? "is smaller than" : "equals", reserve_name, (unsigned long long)reserve,
        total < reserve ? "" : ", which leaves nothing for users without the shell right", advice);
    return -1;
}

void sd_mshare_give(sd_mshare_t *p, const std::string &user, u64 n)
{
    sd_keyed_update(
        p->users, user, false,
        [&](u64 &mine) {
            n = std::min(mine, n);
            mine -= n;
            p->total -= std::min(p->total, n);
        },
        [](u64 mine) { return mine == 0; });
}

u64 sd_mshare_user_held(sd_mshare_t *p, const std::string &user)
{
    return sd_keyed_get(p->users, user);
}

u64 sd_mshare_total_held(sd_mshare_t *p)
{
    std::lock_guard<std::mutex> g(p->users.mu);
    return p->total;
}
