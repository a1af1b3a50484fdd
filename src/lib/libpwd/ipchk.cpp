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

// The key of a pair: an address holds no line feed, so the user name after
// the first one is unambiguous. Long names are cut to bound the records.
struct pair_key {
    char k[80 + 1 + IPCHECK_USER_KEY_MAX + 1];
    pair_key(const char *ip, const char *user)
    {
        snprintf(k, sizeof(k), "%.80s\n%.*s", ip ? ip : "", int(IPCHECK_USER_KEY_MAX),
                 user ? user : "");
    }
};

pl_map_t *new_map()
{
    pl_map_param_t mp{};
    mp.kind = PL_MAP_KIND_HASH;
    mp.flags = PL_MAP_F_KEY_COPY | PL_MAP_F_VAL_FREE;
    return pl_map_new(&mp);
}

// Removes every record whose last failure equals the oldest one of the map.
// last_fail reads it from a record.
template <class R> void evict_oldest(pl_map_t *map)
{
    pl_map_iter_t it{};
    u64 oldest = ~u64(0);
    for (int more = pl_map_iter_begin(map, &it, 0); more; more = pl_map_iter_next(map, &it)) {
        auto *r = static_cast<const R *>(it.value);
        if (r->last_fail < oldest)
            oldest = r->last_fail;
    }
    // Keys are collected first: the map must not change during the walk.
    pl_nothrow<int>(-1, [&] {
        std::vector<std::string> gone;
        gone.reserve(8);
        for (int more = pl_map_iter_begin(map, &it, 0); more; more = pl_map_iter_next(map, &it)) {
            if (static_cast<const R *>(it.value)->last_fail == oldest)
                gone.emplace_back(static_cast<const char *>(it.key));
        }
        for (const auto &k : gone)
            pl_map_del(map, k.c_str());
        return 0;
    });
}

// A record of the map under key, made (zeroed) when there is none; NULL when
// it cannot be kept. REQUIRES: h->mu held.
template <class R> R *get_or_add(ipcheck_t *h, pl_map_t *map, const char *key)
{
    auto *r = static_cast<R *>(pl_map_get(map, key));
    if (r)
        return r;
    if (pl_map_count(map) >= h->max_ip)
        evict_oldest<R>(map);
    r = static_cast<R *>(safe_malloc(sizeof(R)));
    memset(r, 0, sizeof(R));
    if (pl_map_set(map, key, r) != 0) {
        os_free(r);
        return nullptr;
    }
    return r;
}

// Counts a failure of the address; the time this failure must wait before
// its answer. REQUIRES: h->mu held.
u32 address_failed(ipcheck_t *h, const char *ip, u64 now)
{
    auto *a = get_or_add<ipcheck_addr_t>(h, h->addrs, ip);
    if (!a)
        return 0;
    // An address quiet for the lock time starts afresh.
    if (a->count != 0 && now - a->last_fail >= u64(h->lock_m) * 60000u)
        *a = ipcheck_addr_t{};
    a->last_fail = now;
    if (a->count < UINT32_MAX)
        a->count++;
    if (a->count <= h->fail_limit)
        return 0;
    // Its turn: one delay after the turn of the failure before it, so
    // failures that come together are answered one delay apart.
    u64 turn = (a->next_turn > now ? a->next_turn : now) + h->delay_ms;
    if (turn - now > IPCHECK_WAIT_MAX_MS)
        turn = now + IPCHECK_WAIT_MAX_MS;
    a->next_turn = turn;
    return u32(turn - now);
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
    h->delay_ms = conf->fail_delay_ms ? conf->fail_delay_ms : IPCHECK_DELAY_DEF_MS;
    h->ips = new_map();
    h->addrs = new_map();
    h->mu = pl_nothrow<std::mutex *>(nullptr, [] { return new std::mutex; });
    if (!h->ips || !h->addrs || !h->mu) {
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
    pl_map_free(h->addrs);
    delete h->mu;
    os_free(h);
    return 0;
}

void ipcheck_set_clock(ipcheck_t *h, ipcheck_clock_fn clock)
{
    if (h)
        h->clock = clock;
}

void ipcheck_set_sleep(ipcheck_t *h, ipcheck_sleep_fn sleep)
{
    if (h)
        h->sleep = sleep;
}

u32 ipcheck_count(ipcheck_t *h)
{
    if (!h || !h->mu)
        return 0;
    std::lock_guard<std::mutex> g(*h->mu);
    return u32(pl_map_count(h->ips));
}

u32 ipcheck_addr_count(ipcheck_t *h)
{
    if (!h || !h->mu)
        return 0;
    std::lock_guard<std::mutex> g(*h->mu);
    return u32(pl_map_count(h->addrs));
}

int ipcheck_check(ipcheck_t *h, const char *ip, const char *user, char *err)
{
    if (!h || !h->mu)
        return 0;
    const pair_key key(ip, user);
    std::lock_guard<std::mutex> g(*h->mu);
    const u64 now = now_ms(h);
    auto *r = static_cast<ipcheck_rec_t *>(pl_map_get(h->ips, key.k));
    if (!r) {
        // Not tracked when it cannot be kept: judged as blocking off would.
        r = get_or_add<ipcheck_rec_t>(h, h->ips, key.k);
        if (r)
            r->first_seen = now;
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
    if (!h)
        return;
    ip = ip ? ip : "";
    audit(h, "warn", user, "login failed form", ip);
    if (!h->mu)
        return;
    u32 wait = 0;
    {
        const pair_key key(ip, user);
        std::lock_guard<std::mutex> g(*h->mu);
        const u64 now = now_ms(h);
        if (auto *r = static_cast<ipcheck_rec_t *>(pl_map_get(h->ips, key.k))) {
            r->last_fail = now;
            r->count++;
            if (r->count >= h->fail_limit)
                r->locked_until = now + u64(h->lock_m) * 60000u;
        }
        wait = address_failed(h, ip, now);
    }
    if (wait != 0)
        (h->sleep ? h->sleep : os_msleep)(wait);
}

void ipcheck_login_ok(ipcheck_t *h, const char *ip, const char *user)
{
    if (!h)
        return;
    ip = ip ? ip : "";
    audit(h, "info", user, "login from", ip);
    if (!h->mu)
        return;
    const pair_key key(ip, user);
    std::lock_guard<std::mutex> g(*h->mu);
    pl_map_del(h->ips, key.k);
}

void ipcheck_evict(ipcheck_t *h)
{
    if (h && h->ips)
        evict_oldest<ipcheck_rec_t>(h->ips);
}
