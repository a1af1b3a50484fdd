// Login-failure tracker: counts failed logins per host and user name, blocks
// that pair for a number of minutes once it failed the configured number of
// times, paces the logins of a host whose failures (all user names together)
// passed that number, paces every unknown host while the whole server fails
// too often, and writes one audit line per login outcome into a capped file.
//
// A host is an IPv4 address, all of 127.0.0.0/8 (and ::1) as one, or an
// IPv6 /64; an IPv4 peer of an IPv6 listener (::ffff:a.b.c.d) is its IPv4
// host: a peer gains nothing from the addresses of one machine or one
// network. Servers pass the peer's socket address, so what is counted is
// the connection's own address, never a text made for a log. A pair, not a
// host, is blocked: one local account failing its logins must not lock
// every other user of the machine out.
//
// The pace holds for the whole process, so the protocol's logins, the debug
// shell and the web console share it: a host past the count gets one login
// (right or wrong) a turn (ipcheck_pace_conf_t), however many connections it
// opens. The logins that find others waiting queue behind them; when the
// queue is full, or the wait would pass IPCHECK_WAIT_MAX_MS, the login is
// refused unjudged (LIBPWD_BUSY) and its connection closed. While the
// failures of all hosts together pass the rate, every host without a login
// of its own in the lock time also takes a turn of one server-wide queue.
//
// Failures add up until a login of the pair succeeds or its lock runs out;
// there is no window. A host's count is forgotten once it has not failed
// for the lock time.
#pragma once

#include <mutex>

#include "libpal/basic/pl_types.h"
#include "libpal/network/os_ipaddr.h"

struct libpwd_conf_t;
struct log_capped_file_t;
struct ipcheck_pairs_t;

#define IPCHECK_TURN_DEF_MS   1000u  // a host's turn once past the count
#define IPCHECK_QUEUE_DEF     4u     // logins that may wait for their turn
#define IPCHECK_FAIL_RATE_DEF 60u    // failures a minute of all hosts
#define IPCHECK_WAIT_MAX_MS   5000u  // longest wait of one login
#define IPCHECK_HOSTS_MAX     10000u // hosts tracked by the pace
#define IPCHECK_USER_KEY_MAX  256u   // bytes of a user name that key a pair
#define IPCHECK_HOST_SIZE     64u    // a host's text

// Milliseconds of a monotonic clock; os_clock_ms unless a test sets another.
typedef u64 (*ipcheck_clock_fn)(void);
// Waits ms milliseconds; os_msleep unless a test sets another.
typedef void (*ipcheck_sleep_fn)(u32 ms);

// One host and user name pair.
typedef struct ipcheck_rec_t {
    u64 first_seen;
    u64 last_fail; // 0 while it never failed
    u64 locked_until;
    u32 count;
} ipcheck_rec_t;

// The process-wide pace; 0 in a field keeps its default.
typedef struct ipcheck_pace_conf_t {
    u32 turn_ms;   // a host's turn once its failures passed the count
    u32 queue;     // logins of a host (or of the server) that may wait
    u32 fail_rate; // failures a minute of all hosts that slow unknown hosts
    u32 max_hosts; // hosts and known hosts kept
} ipcheck_pace_conf_t;

typedef struct ipcheck_t {
    struct log_capped_file_t *audit; // NULL: no audit file
    struct ipcheck_pairs_t *ips;     // the pairs' records; NULL when blocking is off
    std::mutex *mu;                  // guards ips; NULL when blocking is off
    u32 max_ip;
    u32 fail_limit;
    u32 lock_m;
    ipcheck_clock_fn clock;
    ipcheck_sleep_fn sleep;
} ipcheck_t;

// NULL only when memory runs out.
ipcheck_t *ipcheck_init(const struct libpwd_conf_t *conf);
// Closes the audit file and frees the records. 0; NULL is ignored.
int ipcheck_exit(ipcheck_t *h);
// Opens the audit file later than ipcheck_init (file NULL or "": none), for
// a caller that makes it only once it serves; before any login is judged.
// 0, or -1 (logged) when it cannot be opened or one is open already; -2
// (logged, naming the file and its owner) when the file at that name is not
// the daemon's own (another account's, one others may write, a link).
int ipcheck_audit_open(ipcheck_t *h, const char *file, u32 size);
// The peer of a login is its socket address (NULL or no address: an unknown
// peer, all such ones one host) or an address text as ipcheck_host reads
// it.
//
// 0 to go on (after the login's turn when the host or the server is paced),
// 2 when the pair is blocked, 3 (LIBPWD_BUSY) when the login may not wait
// for a turn; the reason in err (a LIBPWD_ERR_SIZE buffer). A new pair gets
// a record.
int ipcheck_check(ipcheck_t *h, const os_ipaddr_t *peer, const char *user, char *err);
int ipcheck_check(ipcheck_t *h, const char *ip, const char *user, char *err);
// Audit line; forgets the pair's failures (not the host's) and makes the
// host known.
void ipcheck_login_ok(ipcheck_t *h, const os_ipaddr_t *peer, const char *user);
void ipcheck_login_ok(ipcheck_t *h, const char *ip, const char *user);
// Audit line; counts a failure of a pair that has a record and locks it
// when the count reaches the limit; counts it for the host and the server.
void ipcheck_login_failed(ipcheck_t *h, const os_ipaddr_t *peer, const char *user);
void ipcheck_login_failed(ipcheck_t *h, const char *ip, const char *user);
// Removes the pair records with the oldest last failure (never-failed first).
// REQUIRES: the caller holds h->mu.
void ipcheck_evict(ipcheck_t *h);
// Replace the clock and the wait (NULL: os_clock_ms, os_msleep); for tests.
void ipcheck_set_clock(ipcheck_t *h, ipcheck_clock_fn clock);
void ipcheck_set_sleep(ipcheck_t *h, ipcheck_sleep_fn sleep);
// Number of tracked pairs (0 when blocking is off).
u32 ipcheck_count(ipcheck_t *h);

// The host an address belongs to, into out (IPCHECK_HOST_SIZE bytes): the
// IPv4 address ("a.b.c.d", also for ::ffff:a.b.c.d), "127.0.0.0/8" for
// every loopback address (::1 included), "PREFIX::/64" for other IPv6
// addresses (the scope does not count); a unix-domain peer is its path, a
// NULL address or one without an address "". Returns out.
char *ipcheck_host_of(const os_ipaddr_t *addr, char *out);
// The same for an address text: the address alone, or bracketed with or
// without a port ("[::1]", "[fd00::1]:6688"), an IPv4 address with a port
// ("10.1.2.3:6688"), a scope ("%eth0") ignored. A text that is none of
// these stands for itself. Returns out.
char *ipcheck_host(const char *ip, char *out);
// Sets the pace of the process (NULL or zero fields: the defaults).
void ipcheck_pace_set(const ipcheck_pace_conf_t *conf);
// Forgets every host, known host and turn; for tests.
void ipcheck_pace_reset(void);
// Number of hosts whose failures the pace tracks.
u32 ipcheck_host_count(void);
