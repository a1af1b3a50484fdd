// Login-failure tracker: counts failed logins per client address, blocks an
// address for a number of minutes once it failed the configured number of
// times, and writes one audit line per login outcome into a capped file.
//
// Addresses are the caller's text without port. Failures add up until a
// login from the address succeeds or its lock runs out; there is no window.
#pragma once

#include <mutex>

#include "libpal/basic/pl_types.h"

struct libpwd_conf_t;
struct log_capped_file_t;
struct pl_map_t;

// Milliseconds of a monotonic clock; os_clock_ms unless a test sets another.
typedef u64 (*ipcheck_clock_fn)(void);

typedef struct ipcheck_rec_t {
    u64 first_seen;
    u64 last_fail; // 0 while it never failed
    u64 locked_until;
    u32 count;
} ipcheck_rec_t;

typedef struct ipcheck_t {
    struct log_capped_file_t *audit; // NULL: no audit file
    struct pl_map_t *ips;            // address -> ipcheck_rec_t; NULL when blocking is off
    std::mutex *mu;                  // guards ips; NULL when blocking is off
    u32 max_ip;
    u32 fail_limit;
    u32 lock_m;
    ipcheck_clock_fn clock;
} ipcheck_t;

// NULL only when memory runs out.
ipcheck_t *ipcheck_init(const struct libpwd_conf_t *conf);
// Closes the audit file and frees the records. 0; NULL is ignored.
int ipcheck_exit(ipcheck_t *h);
// 0 to go on, 2 when the address is blocked (the block message in err, a
// LIBPWD_ERR_SIZE buffer). A new address gets a record.
int ipcheck_check(ipcheck_t *h, const char *ip, char *err);
// Audit line; forgets the address's failures.
void ipcheck_login_ok(ipcheck_t *h, const char *ip, const char *user);
// Audit line; counts a failure of an address that has a record and locks it
// when the count reaches the limit.
void ipcheck_login_failed(ipcheck_t *h, const char *ip, const char *user);
// Removes the records with the oldest last failure (never-failed first).
// REQUIRES: the caller holds h->mu.
void ipcheck_evict(ipcheck_t *h);
// Replaces the clock (NULL: os_clock_ms); for tests of the lock time.
void ipcheck_set_clock(ipcheck_t *h, ipcheck_clock_fn clock);
// Number of tracked addresses (0 when blocking is off).
u32 ipcheck_count(ipcheck_t *h);
