// What the receivers of this library share: one name lookup, so that both
// say a name that does not resolve in the same words, and what a receiver
// says about itself in the log.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/string/url.h"

struct addrinfo;
struct log_ctx_t;

// The addresses of host:service for a socket of socktype (freeaddrinfo), or
// NULL with "failed to resolve name <host> port <service> (<cause>)" in why.
struct addrinfo *log_net_lookup(const char *host, const char *service, int socktype, char *why,
                                u32 why_size);

// How a receiver has been taking lines, and what the log file is told of
// it: that it does not take them (once), how many were lost (now and then
// while it does not, and at the close), and that it takes them again
// (once). A line is lost when it cannot go at once; nothing waits for a
// receiver. Not locked: its owner keeps it under its own lock.
typedef struct log_net_health_t {
    const char *what; // "syslog", "BSV"
    url_text_t url;   // as messages show it
    // A failure of a kind that the opener checks at once and says itself (a
    // name that does not resolve at the start) is not said before then.
    u64 quiet_until_ms;
    bool down_said; // said that it does not take lines, not yet that it does
    bool failed;    // a failure to say, though no line may be lost yet
    bool failed_quiet;
    u64 lost; // lines lost that no line of the log counted yet
    char cause[256];
    u64 good_since_ms; // the first of the sends that went since the last failure
    u32 good;          // how many
    u64 next_count_ms; // when lines lost meanwhile are counted again
    u32 settle_ms;     // LOG_NET_SETTLE_MS
    u32 count_ms;      // LOG_NET_COUNT_MS
} log_net_health_t;

// Receivers that took lines again since this long, in two sends or more,
// are said to take them: a UDP receiver that is down refuses every other
// datagram, a stalled stream takes a little now and then.
#define LOG_NET_SETTLE_MS 2000u
// While it does not take lines, lines lost are counted this often.
#define LOG_NET_COUNT_MS 60000u
// How long the opener has to say a failure of its own kind.
#define LOG_NET_QUIET_MS 5000u

void log_net_health_init(log_net_health_t *h, const char *what, const char *url, u64 now_ms);
// `lines` lost (0: a failure that lost none yet, a connect refused) for
// `cause`; quiet for a name that does not resolve.
void log_net_health_bad(log_net_health_t *h, u64 lines, const char *cause, u64 now_ms,
                        bool quiet = false);
// Lines lost for a cause that is no failure of the receiver (packets
// beyond the one kept while the socket opens): counted, nothing said.
void log_net_health_lost(log_net_health_t *h, u64 lines, const char *cause);
void log_net_health_good(log_net_health_t *h, u64 now_ms);
// The opener said the failure: no line says it again until the receiver
// takes lines again.
void log_net_health_said(log_net_health_t *h, const char *cause);
// The line due now, into out; *terminal when it is one that the terminal
// shows too (that it stopped or takes lines again; counts go to the file
// alone). False when none is due.
bool log_net_health_note(log_net_health_t *h, u64 now_ms, char *out, u32 size, bool *terminal);
// When a line may fall due with nothing else happening; 0 never.
u64 log_net_health_due(const log_net_health_t *h);
// At the close: the count of lines lost that no line counted yet. False
// when there are none.
bool log_net_health_final(log_net_health_t *h, char *out, u32 size);

// A receiver's line into the log file of ctx (its own prefix, WARN at any
// level), and with `terminal` on standard error when the context's console
// is on; with no context, on standard error alone.
void log_net_note(struct log_ctx_t *ctx, bool terminal, const char *text);
