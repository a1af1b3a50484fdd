// Login-failure tracker: counts failed logins per client address and user
// name, blocks that pair for a number of minutes once it failed the
// configured number of times, slows an address whose failures (all user
// names together) passed that number, and writes one audit line per login
// outcome into a capped file.
//
// A pair, not an address, is blocked: one local account failing its
// logins must not lock every other user of the same address out. An
// address that keeps failing is slowed instead: each failure past the
// limit is answered only after its turn in a queue of that address's
// failures, one turn per fail delay, so parallel connections guess no
// faster than one. A successful login answers at once.
//
// Addresses are the caller's text without port. Failures add up until a
// login of the pair succeeds or its lock runs out; there is no window. An
// address's count is forgotten once it has not failed for the lock time.
#pragma once

#include <mutex>

#include "libpal/basic/pl_types.h"

struct libpwd_conf_t;
struct log_capped_file_t;
struct pl_map_t;

#define IPCHECK_DELAY_DEF_MS 1000u // a turn of the failure queue
#define IPCHECK_WAIT_MAX_MS  5000u // longest wait of one failure
#define IPCHECK_USER_KEY_MAX 256u  // bytes of a user name that key a pair

// Milliseconds of a monotonic clock; os_clock_ms unless a test sets another.
typedef u64 (*ipcheck_clock_fn)(void);
// Waits ms milliseconds; os_msleep unless a test sets another.
typedef void (*ipcheck_sleep_fn)(u32 ms);

// One address and user name pair.
typedef struct ipcheck_rec_t {
    u64 first_seen;
    u64 last_fail; // 0 while it never failed
    u64 locked_until;
    u32 count;
} ipcheck_rec_t;

// One address: its failures for every user name.
typedef struct ipcheck_addr_t {
    u64 last_fail;
    u64 next_turn; // when the queue's last waiting failure is answered
    u32 count;
} ipcheck_addr_t;

typedef struct ipcheck_t {
    struct log_capped_file_t *audit; // NULL: no audit file
    struct pl_map_t *ips;            // "address\nuser" -> ipcheck_rec_t; NULL when blocking is off
    struct pl_map_t *addrs;          // address -> ipcheck_addr_t; NULL when blocking is off
    std::mutex *mu;                  // guards ips and addrs; NULL when blocking is off
    u32 max_ip;
    u32 fail_limit;
    u32 lock_m;
    u32 delay_ms;
    ipcheck_clock_fn clock;
    ipcheck_sleep_fn sleep;
} ipcheck_t;

// NULL only when memory runs out.
ipcheck_t *ipcheck_init(const struct libpwd_conf_t *conf);
// Closes the audit file and frees the records. 0; NULL is ignored.
int ipcheck_exit(ipcheck_t *h);
// 0 to go on, 2 when the pair is blocked (the block message in err, a
// LIBPWD_ERR_SIZE buffer). A new pair gets a record.
int ipcheck_check(ipcheck_t *h, const char *ip, const char *user, char *err);
// Audit line; forgets the pair's failures (not the address's).
void ipcheck_login_ok(ipcheck_t *h, const char *ip, const char *user);
// Audit line; counts a failure of a pair that has a record and locks it
// when the count reaches the limit; counts it for the address, and waits
// for its turn when the address is past the limit.
void ipcheck_login_failed(ipcheck_t *h, const char *ip, const char *user);
// Removes the pair records with the oldest last failure (never-failed first).
// REQUIRES: the caller holds h->mu.
void ipcheck_evict(ipcheck_t *h);
// Replace the clock and the wait (NULL: os_clock_ms, os_msleep); for tests.
void ipcheck_set_clock(ipcheck_t *h, ipcheck_clock_fn clock);
void ipcheck_set_sleep(ipcheck_t *h, ipcheck_sleep_fn sleep);
// Number of tracked pairs (0 when blocking is off).
u32 ipcheck_count(ipcheck_t *h);
// Number of tracked addresses (0 when blocking is off).
u32 ipcheck_addr_count(ipcheck_t *h);
