#include "libpwd/ipchk.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log.h"
#include "liblogsink/log_file.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/safe_alloc.h"
#include "libpal/utils/pl_map.h"
#include "libpwd/libpwd.h"
#include "pwd_internal.h"

namespace
{

u64 now_ms(const ipcheck_t *h)
{
    return h->clock ? h->clock() : os_clock_ms();
}

void audit(ipcheck_t *h, const char *level, const char *user, const char *msg, const char *ip)
{
    if (!h->audit)
        return;
    pwd_esc u(user);
    pwd_esc a(ip);
    log_capped_file_printf(h->audit, "\t%s\t%s\tlogin\t%s %s\n", level, u.c_str(), msg, a.c_str());
}

// The audit line of a login outcome, then `change` on the address's record
// under the mutex when blocking is on.
template <class F>
void outcome(ipcheck_t *h, const char *ip, const char *user, const char *level, const char *msg,
             F &&change)
{
    if (!h)
        return;
    ip = ip ? ip : "";
    audit(h, level, user, msg, ip);
    if (!h->mu)
        return;
    std::lock_guard<std::mutex> g(*h->mu);
    change(ip);
}

} // namespace

ipcheck_t *ipcheck_init(const libpwd_conf_t *conf)
{
    auto *h = static_cast<ipcheck_t *>(os_malloc0(sizeof(ipcheck_t)));
    if (!h)
        return nullptr;
    if (conf->login_file && *conf->login_file) {
        log_capped_param_t p{conf->login_file_size, LOG_CAPPED_F_TIME};
        h->audit = log_capped_file_open(conf->login_file, &p);
        if (!h->audit)
            LOGE("open login file [%s] failed\n", conf->login_file);
    }
    h->fail_limit = conf->login_fail_count;
    if (h->fail_limit == 0) {
        LOGW("login_fail_count=0 stop ipcheck!\n");
        return h;
    }
    h->lock_m = conf->login_fail_wait_m ? conf->login_fail_wait_m : 60;
    h->max_ip = conf->max_ip ? conf->max_ip : 10000;
    pl_map_param_t mp{};
    mp.kind = PL_MAP_KIND_HASH;
    mp.flags = PL_MAP_F_KEY_COPY | PL_MAP_F_VAL_FREE;
    h->ips = pl_map_new(&mp);
    h->mu = pl_nothrow<std::mutex *>(nullptr, [] { return new std::mutex; });
    if (!h->ips || !h->mu) {
        ipcheck_exit(h);
        return nullptr;
    }
    return h;
}

int ipcheck_exit(ipcheck_t *h)
{
    if (!h)
        return 0;
    if (h->audit)
        log_capped_file_close(h->audit);
    pl_map_free(h->ips);
    delete h->mu;
    os_free(h);
    return 0;
}

void ipcheck_set_clock(ipcheck_t *h, ipcheck_clock_fn clock)
{
    if (h)
        h->clock = clock;
}

u32 ipcheck_count(ipcheck_t *h)
{
    if (!h || !h->mu)
        return 0;
    std::lock_guard<std::mutex> g(*h->mu);
    return u32(pl_map_count(h->ips));
}

int ipcheck_check(ipcheck_t *h, const char *ip, char *err)
{
    if (!h || !h->mu)
        return 0;
    if (!ip)
        ip = "";
    std::lock_guard<std::mutex> g(*h->mu);
    const u64 now = now_ms(h);
    auto *r = static_cast<ipcheck_rec_t *>(pl_map_get(h->ips, ip));
    if (!r) {
        if (pl_map_count(h->ips) >= h->max_ip)
            ipcheck_evict(h);
        r = static_cast<ipcheck_rec_t *>(safe_malloc(sizeof(ipcheck_rec_t)));
        r->first_seen = now;
        if (pl_map_set(h->ips, ip, r) != 0) {
            // Not tracked: the address is judged without a record, as blocking off would.
            os_free(r);
        }
        return 0;
    }
    if (r->count < h->fail_limit)
        return 0;
    if (now < r->locked_until) {
        if (err)
            snprintf(err, LIBPWD_ERR_SIZE,
                     "Login failed %d times, Please try again in %0.2f minutes", int(r->count),
                     double(r->locked_until - now) / 60000.0);
        return 2;
    }
    r->count = 0;
    return 0;
}

void ipcheck_login_failed(ipcheck_t *h, const char *ip, const char *user)
{
    outcome(h, ip, user, "warn", "login failed form", [h](const char *a) {
        auto *r = static_cast<ipcheck_rec_t *>(pl_map_get(h->ips, a));
        if (!r)
            return;
        const u64 now = now_ms(h);
        r->last_fail = now;
        r->count++;
        if (r->count >= h->fail_limit)
            r->locked_until = now + u64(h->lock_m) * 60000u;
    });
}

void ipcheck_login_ok(ipcheck_t *h, const char *ip, const char *user)
{
    outcome(h, ip, user, "info", "login from", [h](const char *a) { pl_map_del(h->ips, a); });
}

void ipcheck_evict(ipcheck_t *h)
{
    if (!h || !h->ips)
        return;
    pl_map_iter_t it{};
    u64 oldest = ~u64(0);
    for (int more = pl_map_iter_begin(h->ips, &it, 0); more; more = pl_map_iter_next(h->ips, &it)) {
        auto *r = static_cast<const ipcheck_rec_t *>(it.value);
        if (r->last_fail < oldest)
            oldest = r->last_fail;
    }
    // Keys are collected first: the map must not change during the walk.
    pl_nothrow<int>(-1, [&] {
        std::vector<std::string> gone;
        gone.reserve(8);
        for (int more = pl_map_iter_begin(h->ips, &it, 0); more;
             more = pl_map_iter_next(h->ips, &it)) {
            if (static_cast<const ipcheck_rec_t *>(it.value)->last_fail == oldest)
                gone.emplace_back(static_cast<const char *>(it.key));
        }
        for (const auto &ip : gone)
            pl_map_del(h->ips, ip.c_str());
        return 0;
    });
}
