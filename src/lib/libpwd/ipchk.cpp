#include "libpwd/ipchk.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "liblog/log.h"
#include "liblogsink/log_file.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"
#include "libpwd/libpwd.h"
#include "pwd_internal.h"

struct ipcheck_pairs_t {
    std::map<std::string, ipcheck_rec_t, std::less<>> map; // "host\nuser" -> its record
};

namespace
{

u64 now_ms(const ipcheck_t *h)
{
    return h->clock ? h->clock() : os_clock_ms();
}

void audit(ipcheck_t *h, const char *level, const char *user, const char *msg, const pwd_peer &p)
{
    if (!h->audit)
        return;
    pwd_esc u(user);
    pwd_esc a(p.addr);
    log_capped_file_printf(h->audit, "\t%s\t%s\tlogin\t%s %s%s%s\n", level, u.c_str(), msg,
                           p.v6 ? "[" : "", a.c_str(), p.v6 ? "]" : "");
}

// The key of a pair: a host holds no line feed, so the user name after the
// first one is unambiguous. Long names are cut to bound the records.
struct pair_key {
    char k[IPCHECK_HOST_SIZE + 1 + IPCHECK_USER_KEY_MAX + 1];
    pair_key(const char *host, const char *user)
    {
        snprintf(k, sizeof(k), "%s\n%.*s", host, int(IPCHECK_USER_KEY_MAX), user ? user : "");
    }
};

// Records by key behind their owner's lock.
template <class R> using rec_map = std::map<std::string, R, std::less<>>;

// Moves every record whose field F equals the oldest one of the map into
// gone, which the caller frees once its lock is let go: nothing is freed or
// allocated here.
template <class R, u64 R::*F> void evict_oldest(rec_map<R> &map, rec_map<R> &gone)
{
    u64 oldest = ~u64(0);
    for (const auto &[key, r] : map)
        if (r.*F < oldest)
            oldest = r.*F;
    for (auto it = map.begin(); it != map.end();) {
        auto next = std::next(it);
        if (it->second.*F == oldest)
            gone.insert(map.extract(it));
        it = next;
    }
}

// Runs fn(record, fresh) once with mu held, on key's record; when key has
// none, a zeroed one is added first (fresh true), the records with the
// oldest F leaving when the map holds max. The new record is made before mu
// is taken and what leaves is freed after it is let go. With no memory for
// a new record, fn gets NULL and the answer is false.
template <class R, u64 R::*F, class Fn>
bool with_record(std::mutex &mu, rec_map<R> &map, const u32 &max, const char *key, Fn &&fn)
{
    typename rec_map<R>::node_type spare;
    rec_map<R> gone;
    bool no_memory = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mu);
            auto it = map.find(key);
            if (it != map.end()) {
                fn(&it->second, false);
                return true;
            }
            if (!spare.empty()) {
                if (map.size() >= max)
                    evict_oldest<R, F>(map, gone);
                fn(&map.insert(std::move(spare)).position->second, true);
                return true;
            }
            if (no_memory) {
                fn(static_cast<R *>(nullptr), false);
                return false;
            }
        }
        spare = pl_nothrow_node<rec_map<R>>(key, R{});
        no_memory = spare.empty();
    }
}

void not_kept(const char *what, const char *key)
{
    LOGW("no memory to keep the %s of [%s]: not counted\n", what, pwd_esc(key).c_str());
}

// The failures of one host, all user names together.
struct host_rec {
    u64 last_fail;
    u64 next_turn; // the turn the next login of the host gets
    u32 count;
};

// A host that logged in.
struct known_rec {
    u64 last_ok;
};

// The process's pace: every tracker shares it, so one host's turns hold
// across the protocol, the debug shell and the web console.
struct pace_t {
    std::mutex mu;
    ipcheck_pace_conf_t conf{};
    rec_map<host_rec> hosts;
    rec_map<known_rec> known; // hosts that logged in
    u64 server_turn = 0;      // the next turn of an unknown host while slowed
    // Failures of the whole server: the minute that runs and the one before.
    u64 win_start = 0;
    u32 win_fails = 0;
    u32 prev_fails = 0;
};

constexpr u64 k_window_ms = 60000;

ipcheck_pace_conf_t with_defaults(const ipcheck_pace_conf_t *c)
{
    ipcheck_pace_conf_t d{};
    if (c)
        d = *c;
    d.turn_ms = d.turn_ms ? d.turn_ms : IPCHECK_TURN_DEF_MS;
    d.queue = d.queue ? d.queue : IPCHECK_QUEUE_DEF;
    d.fail_rate = d.fail_rate ? d.fail_rate : IPCHECK_FAIL_RATE_DEF;
    d.max_hosts = d.max_hosts ? d.max_hosts : IPCHECK_HOSTS_MAX;
    return d;
}

// Never freed: trackers of any lifetime may use it until the process ends.
pace_t &pace()
{
    static pace_t *p = [] {
        auto *n = pl_nothrow<pace_t *>(nullptr, [] { return new pace_t; });
        pl_assert(n != nullptr);
        n->conf = with_defaults(nullptr);
        return n;
    }();
    return *p;
}

// Moves the server's failure window to now. REQUIRES: p.mu held.
void roll_window(pace_t &p, u64 now)
{
    if (now - p.win_start < k_window_ms)
        return;
    p.prev_fails = now - p.win_start < 2 * k_window_ms ? p.win_fails : 0;
    p.win_fails = 0;
    p.win_start = now;
}

// Failures of the last minute, the minute before weighed by its overlap.
// REQUIRES: p.mu held.
u64 server_rate(pace_t &p, u64 now)
{
    roll_window(p, now);
    const u64 into = now - p.win_start;
    return p.win_fails + u64(p.prev_fails) * (k_window_ms - into) / k_window_ms;
}

// The turn a login of a queue gets, or 0 when it may not wait for one.
u64 turn_of(u64 next, u64 now, u64 turn_ms, u32 queue)
{
    const u64 t = next > now ? next : now;
    if (t - now > u64(queue) * turn_ms || t - now > IPCHECK_WAIT_MAX_MS)
        return 0;
    return t;
}

// Takes the login's turns: 0 and the wait, or LIBPWD_BUSY with the reason.
int take_turn(const ipcheck_t *h, const char *host, u64 now, u32 *wait, char *err)
{
    pace_t &p = pace();
    std::lock_guard<std::mutex> g(p.mu);
    const ipcheck_pace_conf_t &c = p.conf;
    const u64 lock_ms = u64(h->lock_m) * 60000u;
    const auto found = p.hosts.find(host);
    host_rec *hr = found != p.hosts.end() ? &found->second : nullptr;
    if (hr && hr->count != 0 && now - hr->last_fail >= lock_ms)
        *hr = host_rec{};
    const bool host_paced = hr && hr->count > h->fail_limit;
    bool server_paced = server_rate(p, now) >= c.fail_rate;
    if (server_paced) {
        const auto k = p.known.find(host);
        server_paced = !(k != p.known.end() && now - k->second.last_ok < lock_ms);
    }
    const u64 server_turn_ms = k_window_ms / c.fail_rate ? k_window_ms / c.fail_rate : 1;
    u64 ht = now, st = now;
    if (host_paced && (ht = turn_of(hr->next_turn, now, c.turn_ms, c.queue)) == 0) {
        if (err)
            snprintf(err, LIBPWD_ERR_SIZE,
                     "Too many logins from your address wait their turn (one each %u ms, "
                     "login_guess_interval_ms; at most %u waiting, login_guess_queue); try "
                     "again later",
                     c.turn_ms, c.queue);
        return LIBPWD_BUSY;
    }
    if (server_paced && (st = turn_of(p.server_turn, now, server_turn_ms, c.queue)) == 0) {
        if (err)
            snprintf(err, LIBPWD_ERR_SIZE,
                     "Too many failed logins on this server (more than %u a minute, "
                     "login_fail_rate): new addresses wait their turn, at most %u "
                     "(login_guess_queue); try again later",
                     c.fail_rate, c.queue);
        return LIBPWD_BUSY;
    }
    if (host_paced)
        hr->next_turn = ht + c.turn_ms;
    if (server_paced)
        p.server_turn = st + server_turn_ms;
    *wait = u32((ht > st ? ht : st) - now);
    return 0;
}

// Counts a failure of the host and of the server.
void host_failed(const ipcheck_t *h, const char *host, u64 now)
{
    pace_t &p = pace();
    const bool kept = with_record<host_rec, &host_rec::last_fail>(
        p.mu, p.hosts, p.conf.max_hosts, host, [&](host_rec *hr, bool) {
            roll_window(p, now);
            if (p.win_fails < UINT32_MAX)
                p.win_fails++;
            if (!hr)
                return;
            // A host quiet for the lock time starts afresh.
            if (hr->count != 0 && now - hr->last_fail >= u64(h->lock_m) * 60000u)
                *hr = host_rec{};
            hr->last_fail = now;
            if (hr->count < UINT32_MAX)
                hr->count++;
        });
    if (!kept)
        not_kept("failed logins", host);
}

void host_ok(const char *host, u64 now)
{
    pace_t &p = pace();
    const auto seen = [&](known_rec *k, bool) {
        if (k)
            k->last_ok = now;
    };
    const bool kept =
        with_record<known_rec, &known_rec::last_ok>(p.mu, p.known, p.conf.max_hosts, host, seen);
    if (!kept)
        not_kept("login", host);
}

// The host of an IPv4 address.
char *v4_host(const u8 *b, char *out)
{
    if (b[0] == 127)
        snprintf(out, IPCHECK_HOST_SIZE, "127.0.0.0/8");
    else
        snprintf(out, IPCHECK_HOST_SIZE, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return out;
}

char *v6_host(const u8 *b, char *out)
{
    static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const u8 loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (memcmp(b, mapped, sizeof(mapped)) == 0)
        return v4_host(b + 12, out);
    if (memcmp(b, loop6, sizeof(loop6)) == 0) {
        snprintf(out, IPCHECK_HOST_SIZE, "127.0.0.0/8");
        return out;
    }
    u8 net[16] = {};
    memcpy(net, b, 8);
    char p[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, net, p, sizeof(p));
    snprintf(out, IPCHECK_HOST_SIZE, "%s/64", p);
    return out;
}

bool all_digits(std::string_view t, size_t max)
{
    if (t.empty() || t.size() > max)
        return false;
    for (char c : t)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The bytes of an address text without brackets or port; a scope is cut.
bool text_to_addr(std::string_view t, os_ipaddr_t *a)
{
    t = t.substr(0, t.find('%'));
    char text[INET6_ADDRSTRLEN];
    if (t.size() >= sizeof(text))
        return false;
    memcpy(text, t.data(), t.size());
    text[t.size()] = 0;
    u8 b[16];
    if (inet_pton(AF_INET, text, b) == 1)
        return os_ipaddr_ip_bin_set(a, b, 4, OS_FAMILY_IPV4) == 1;
    if (inet_pton(AF_INET6, text, b) == 1)
        return os_ipaddr_ip_bin_set(a, b, 16, OS_FAMILY_IPV6) == 1;
    return false;
}

// Reads an address text: the address alone, bracketed with or without a
// port, or IPv4 with a port. *shown: the address without brackets or port
// (its scope kept). False when the text is none of these.
bool read_text(std::string_view t, os_ipaddr_t *a, std::string_view *shown)
{
    if (!t.empty() && t.front() == '[') {
        const size_t close = t.find(']');
        if (close == std::string_view::npos)
            return false;
        const std::string_view rest = t.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1), 5)))
            return false;
        *shown = t.substr(1, close - 1);
        return text_to_addr(*shown, a);
    }
    *shown = t;
    if (text_to_addr(t, a))
        return true;
    // "a.b.c.d:port": one colon only, or it would be an IPv6 text.
    const size_t colon = t.find(':');
    if (colon == std::string_view::npos || t.find(':', colon + 1) != std::string_view::npos ||
        !all_digits(t.substr(colon + 1), 5))
        return false;
    *shown = t.substr(0, colon);
    return text_to_addr(*shown, a) && os_ipaddr_family(a) == OS_FAMILY_IPV4;
}

} // namespace

char *ipcheck_host_of(const os_ipaddr_t *addr, char *out)
{
    *out = 0;
    if (!addr || os_ipaddr_ip_is_empty(addr))
        return out;
    switch (os_ipaddr_family(addr)) {
    case OS_FAMILY_IPV4:
        return v4_host(addr->u.ipv4.addr, out);
    case OS_FAMILY_IPV6:
        return v6_host(addr->u.ipv6.addr, out);
    case OS_FAMILY_UNIX:
        snprintf(out, IPCHECK_HOST_SIZE, "%.*s", int(IPCHECK_HOST_SIZE - 1),
                 addr->u.unix_addr.path);
        return out;
    default:
        return out;
    }
}

char *ipcheck_host(const char *ip, char *out)
{
    snprintf(out, IPCHECK_HOST_SIZE, "%s", pwd_peer(ip).host);
    return out;
}

pwd_peer::pwd_peer(const os_ipaddr_t *a) : host(), addr(), v6(false)
{
    ipcheck_host_of(a, host);
    if (!a || os_ipaddr_ip_is_empty(a))
        return;
    os_ipv4_t v4;
    if (os_ipaddr_family(a) == OS_FAMILY_IPV6 && os_ipaddr_ipv6_to_ipv4(&a->u.ipv6, &v4)) {
        // Shown as the IPv4 host it counts for.
        os_ipv4_cstr(&v4, addr, sizeof(addr));
        return;
    }
    v6 = os_ipaddr_family(a) == OS_FAMILY_IPV6;
    if (!os_ipaddr_ip_cstr(a, addr, sizeof(addr)))
        addr[0] = 0;
}

pwd_peer::pwd_peer(const char *ip) : host(), addr(), v6(false)
{
    ip = ip ? ip : "";
    os_ipaddr_t a{};
    std::string_view shown;
    if (strlen(ip) < sizeof(addr) && read_text(ip, &a, &shown)) {
        ipcheck_host_of(&a, host);
        snprintf(addr, sizeof(addr), "%.*s", int(shown.size()), shown.data());
        v6 = os_ipaddr_family(&a) == OS_FAMILY_IPV6;
        return;
    }
    // No address (a pipe, a test's name): the text is its own host.
    snprintf(host, sizeof(host), "%.*s", int(IPCHECK_HOST_SIZE - 1), ip);
    snprintf(addr, sizeof(addr), "%s", ip);
}

void ipcheck_pace_set(const ipcheck_pace_conf_t *conf)
{
    pace_t &p = pace();
    std::lock_guard<std::mutex> g(p.mu);
    p.conf = with_defaults(conf);
}

void ipcheck_pace_reset(void)
{
    pace_t &p = pace();
    rec_map<host_rec> hosts; // the old records, freed after the lock
    rec_map<known_rec> known;
    std::lock_guard<std::mutex> g(p.mu);
    hosts.swap(p.hosts);
    known.swap(p.known);
    p.server_turn = 0;
    p.win_start = 0;
    p.win_fails = 0;
    p.prev_fails = 0;
}

u32 ipcheck_host_count(void)
{
    pace_t &p = pace();
    std::lock_guard<std::mutex> g(p.mu);
    return u32(p.hosts.size());
}

ipcheck_t *ipcheck_init(const libpwd_conf_t *conf)
{
    auto *h = static_cast<ipcheck_t *>(os_malloc0(sizeof(ipcheck_t)));
    if (!h)
        return nullptr;
    (void)ipcheck_audit_open(h, conf->login_file, conf->login_file_size);
    h->fail_limit = conf->login_fail_count;
    if (h->fail_limit == 0) {
        LOGW("login_fail_count=0 stop ipcheck!\n");
        return h;
    }
    h->lock_m = conf->login_fail_wait_m ? conf->login_fail_wait_m : 60;
    h->max_ip = conf->max_ip ? conf->max_ip : 10000;
    h->ips = pl_nothrow<ipcheck_pairs_t *>(nullptr, [] { return new ipcheck_pairs_t; });
    h->mu = pl_nothrow<std::mutex *>(nullptr, [] { return new std::mutex; });
    if (!h->ips || !h->mu) {
        ipcheck_exit(h);
        return nullptr;
    }
    return h;
}

int ipcheck_audit_open(ipcheck_t *h, const char *file, u32 size)
{
    if (!h || !file || !*file)
        return 0;
    if (h->audit)
        return -1;
    log_capped_param_t p{size, LOG_CAPPED_F_TIME};
    char why[512];
    h->audit = log_capped_file_open2(file, &p, why, sizeof(why));
    if (h->audit)
        return 0;
    if (why[0] != '\0') {
        LOGE("the login audit file [%s] cannot be opened: %s\n", file, why);
        return -2;
    }
    LOG_X(LOG_ERR | LOG_F_ERRNO, "open login file [%s] failed: ", file);
    return -1;
}

int ipcheck_exit(ipcheck_t *h)
{
    if (!h)
        return 0;
    if (h->audit)
        log_capped_file_close(h->audit);
    delete h->ips;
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
    return u32(h->ips->map.size());
}

namespace
{

// LIBPWD_BLOCKED (the message in err) while the pair is locked, else 0; a
// new pair gets a record. REQUIRES: h->mu not held.
int pair_blocked(ipcheck_t *h, const char *key, char *err)
{
    int rc = 0;
    // Not tracked when it cannot be kept: judged as blocking off would.
    const bool kept = with_record<ipcheck_rec_t, &ipcheck_rec_t::last_fail>(
        *h->mu, h->ips->map, h->max_ip, key, [&](ipcheck_rec_t *r, bool fresh) {
            const u64 now = now_ms(h);
            if (!r || fresh) {
                if (r)
                    r->first_seen = now;
                return;
            }
            if (r->count < h->fail_limit)
                return;
            if (now < r->locked_until) {
                if (err)
                    snprintf(err, LIBPWD_ERR_SIZE,
                             "Login failed %d times, Please try again in %0.2f minutes",
                             int(r->count), double(r->locked_until - now) / 60000.0);
                rc = LIBPWD_BLOCKED;
                return;
            }
            r->count = 0;
        });
    if (!kept)
        not_kept("failed logins", key);
    return rc;
}

} // namespace

int ipcheck_check_peer(ipcheck_t *h, const pwd_peer &peer, const char *user, char *err)
{
    if (!h || !h->mu)
        return 0;
    const pair_key key(peer.host, user);
    // A blocked pair judges nothing: answered at once, it takes no turn.
    if (pair_blocked(h, key.k, err) != 0)
        return LIBPWD_BLOCKED;
    u32 wait = 0;
    const int rc = take_turn(h, peer.host, now_ms(h), &wait, err);
    if (rc != 0)
        return rc;
    if (wait == 0)
        return 0;
    (h->sleep ? h->sleep : os_msleep)(wait);
    // The failures that came while it waited may have locked the pair.
    return pair_blocked(h, key.k, err);
}

void ipcheck_failed_peer(ipcheck_t *h, const pwd_peer &peer, const char *user)
{
    if (!h)
        return;
    audit(h, "warn", user, "login failed form", peer);
    if (!h->mu)
        return;
    const pair_key key(peer.host, user);
    u64 now;
    {
        std::lock_guard<std::mutex> g(*h->mu);
        now = now_ms(h);
        const auto it = h->ips->map.find(key.k);
        if (it != h->ips->map.end()) {
            ipcheck_rec_t *r = &it->second;
            r->last_fail = now;
            r->count++;
            if (r->count >= h->fail_limit)
                r->locked_until = now + u64(h->lock_m) * 60000u;
        }
    }
    host_failed(h, peer.host, now);
}

void ipcheck_ok_peer(ipcheck_t *h, const pwd_peer &peer, const char *user)
{
    if (!h)
        return;
    audit(h, "info", user, "login from", peer);
    if (!h->mu)
        return;
    const pair_key key(peer.host, user);
    {
        rec_map<ipcheck_rec_t>::node_type gone; // freed after the lock
        std::lock_guard<std::mutex> g(*h->mu);
        gone = h->ips->map.extract(key.k);
    }
    host_ok(peer.host, now_ms(h));
}

int ipcheck_check(ipcheck_t *h, const os_ipaddr_t *peer, const char *user, char *err)
{
    return ipcheck_check_peer(h, pwd_peer(peer), user, err);
}

int ipcheck_check(ipcheck_t *h, const char *ip, const char *user, char *err)
{
    return ipcheck_check_peer(h, pwd_peer(ip), user, err);
}

void ipcheck_login_failed(ipcheck_t *h, const os_ipaddr_t *peer, const char *user)
{
    ipcheck_failed_peer(h, pwd_peer(peer), user);
}

void ipcheck_login_failed(ipcheck_t *h, const char *ip, const char *user)
{
    ipcheck_failed_peer(h, pwd_peer(ip), user);
}

void ipcheck_login_ok(ipcheck_t *h, const os_ipaddr_t *peer, const char *user)
{
    ipcheck_ok_peer(h, pwd_peer(peer), user);
}

void ipcheck_login_ok(ipcheck_t *h, const char *ip, const char *user)
{
    ipcheck_ok_peer(h, pwd_peer(ip), user);
}

void ipcheck_evict(ipcheck_t *h)
{
    if (h && h->ips) {
        rec_map<ipcheck_rec_t> gone;
        evict_oldest<ipcheck_rec_t, &ipcheck_rec_t::last_fail>(h->ips->map, gone);
    }
}
