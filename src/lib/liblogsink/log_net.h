// The logger's network outputs: a syslog sender (BSD frame over UDP or TCP)
// and the BSV packet stream over UDP. Neither holds up a thread that logs:
// a line that cannot go at once is dropped and counted, names resolve and
// connections are made on threads of their own ("syslognet", "bsvnet"),
// and what a receiver does (it stops taking lines, lines were lost, it
// takes them again) is written to the log file.
//
// Results: 0 (or a byte count) on success, -1 or negative on failure; NULL
// for pointers.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "libpal/basic/pl_types.h"
#include "libpal/network/os_sock.h"
#include "libpal/string/url.h"

struct log_ctx_t;
struct log_output_t;
struct os_thread_t;
struct log_bsv_job_t;
struct log_net_sender_t;
struct log_bsv_watch_t;

#define LOG_NET_URL_SIZE      8192u
#define LOG_NET_HOST_SIZE     8192u
#define LOG_BSV_PENDING_SIZE  8192u
#define LOG_BSV_DEF_PORT      514u
#define LOG_NET_TRANSPORT_UDP 2u
#define LOG_NET_TRANSPORT_TCP 4u

// Lines logged before the receiver opens that are kept for it (see
// log_net_keep_early).
#define LOG_NET_EARLY_MAX 0x10000u

enum {
    LOG_NET_CLOSED = 0,
    LOG_NET_CONFIGURED = 1, // its sender runs from the first line queued
};

// What the logging threads touch: a line is framed on the thread that
// logged it and queued for the sender thread under `mu` and the sender's
// own lock, which no send, connect or name lookup ever holds; when the
// queue is full the line is dropped and counted.
typedef struct log_net_sink_t {
    char url[LOG_NET_URL_SIZE]; // as configured; printed only credential-hidden
    char host[LOG_NET_HOST_SIZE];
    u32 port;                            // the URL's, else the scheme's standard port
    u32 transport;                       // LOG_NET_TRANSPORT_*
    u32 state;                           // LOG_NET_CLOSED ...
    struct log_net_sender_t *sender;     // "syslognet" and what it shares, while configured
    std::atomic<struct log_ctx_t *> ctx; // its prefix flags, its log file for the notes
    // Frames of the lines logged before the receiver opened, while they
    // are kept for it: at most early_max bytes, the rest counted.
    std::atomic<u32> early_max; // 0: none are kept; read without `mu` to pass by
    std::string early;
    u64 early_dropped;
    std::mutex mu;
} log_net_sink_t;

// Guarded by `mu`. The "bsvnet" thread never touches the sink after
// log_bsv_close asked it to stop: it works on a job record of its own that
// it shares with the sink (see log_bsv.cpp).
typedef struct log_bsv_sink_t {
    char url[LOG_NET_URL_SIZE];
    char host[LOG_NET_HOST_SIZE];
    u32 port; // LOG_BSV_DEF_PORT unless the URL has one
    os_socket_t udp;
    u32 pending_len;
    u32 pending_level;
    struct os_thread_t *thread; // "bsvnet", joined by close or the next open
    struct log_bsv_job_t *job;  // shared with the thread while it opens
    u8 opening;                 // the thread has not handed over its socket yet
    u8 pending[LOG_BSV_PENDING_SIZE];
    std::atomic<struct log_ctx_t *> ctx; // whose log file hears about the receiver
    struct log_bsv_watch_t *watch;       // how the receiver takes packets
    std::mutex mu;
} log_bsv_sink_t;

// ---------------------------------------------------------------------------
// Syslog sender

// Standard ports of the receivers, for a URL that names none.
#define LOG_NET_SYSLOG_UDP_PORT 514u
#define LOG_NET_SYSLOG_TCP_PORT 601u // syslog-conn

// Which receiver a URL is judged for: syslog takes udp:// and tcp://, the
// BSV stream udp:// and udps:// (any letter case).
enum {
    LOG_NET_URL_SYSLOG = 1,
    LOG_NET_URL_BSV = 2,
};
// How a user writes one, for messages.
#define LOG_NET_SYSLOG_HINT "udp://host:port or tcp://host:port"
#define LOG_NET_BSV_HINT    "udp://host:port (udps:// to encipher)"

// Judges a receiver's URL as log_net_open and log_bsv_udp_open take it,
// scheme://host[:port]: 0, or -1 with why it names no receiver in why (a
// text the URL reader refuses, one without a host, or a scheme the
// receiver does not take).
int log_net_url_judge(const char *url, u32 kind, char *why, u32 why_size);
// The URL as a message may show it: "***" when it may hold a password
// (an '@' or a '?' anywhere, as a text the reader cannot take apart may).
const char *log_net_url_shown(const char *url, url_text_t &out);

log_net_sink_t *log_net_new(void);
// Closes and frees.
void log_net_free(log_net_sink_t *s);
// Configures the receiver: "tcp://host[:port]" sends by stream,
// "udp://host[:port]" by datagram; without a port the scheme's standard one
// (LOG_NET_SYSLOG_TCP_PORT, LOG_NET_SYSLOG_UDP_PORT) is used. The lines kept
// for it (log_net_keep_early) are queued first, and keeping ends. The
// sender's thread starts with the first line queued (at once when lines
// were kept), not before: a program may open its receivers and fork after.
// It connects at once and again after a failure (within half a second at
// first, then less often, up to every 10 s, while lines wait). 0, or -1
// for a URL that log_net_url_judge refuses (the sink is then closed) or
// no memory. A thread that cannot start loses the lines queued, counted.
int log_net_open(log_net_sink_t *s, const char *url);
// Keeps the frames of the lines the sink is given while it is not open, at
// most `bytes` of them (no more than the sender's queue holds, 64 KiB;
// beyond that they are counted), for the next open to send first. 0 stops
// keeping and drops what was kept.
void log_net_keep_early(log_net_sink_t *s, u32 bytes);
// The process is about to end: waits until the sender has handled what is
// queued (sent, or lost and counted), or until end_ms (os_clock_ms) at
// most. Allocates nothing. 0 when the queue is empty, -1 if not.
int log_net_flush(log_net_sink_t *s, u64 end_ms);
// Whether the configured receiver's host resolves now: 0, or -1 with the
// cause in why (also for a closed sink). After -1 the failure counts as
// said: the log file is not told it again (see syslog_write).
int log_net_resolve(log_net_sink_t *s, char *why, u32 why_size);
// One line (as the logger made it, time prefix included) in the BSD syslog
// frame with its NUL, queued for the sender: the frame's length, 0 when
// closed (or re-entered from this sink's own logging), -1 when the line is
// dropped: the receiver has not taken the 64 KiB queued before it (it is
// down, or reads too slowly or not at all). Lines dropped, and those the
// receiver refused or a broken connection lost, are counted. The context's
// log file says once that the receiver does not take lines and why, counts
// the lines lost every minute while it does not and at the close, and says
// once that it takes them again (two sends or more that went over 2 s);
// the first and the last of these are also on standard error while the
// context's console is on (or with no context).
int syslog_write(log_net_sink_t *s, u32 level, const char *tag, const char *line, u32 len);
// A line another output says about itself (no newline), queued as
// syslog_write queues a line, at level WARN under the tag "log". The same
// results.
int syslog_note(log_net_sink_t *s, const char *text);
// Stops the sender, giving what is queued up to a second to go, and counts
// what did not in the log file. Nothing more is sent until the next open. 0.
int log_net_close(log_net_sink_t *s);

// Gives `ctx` (NULL: the global one) a syslog sink (its own when it has one)
// and adds the syslog row to the logger's outputs: the row sends while
// ctx->syslog_on is set and frees the sink in log2_exit. NULL when memory
// runs out or there is no context.
log_net_sink_t *log_net_attach(struct log_ctx_t *ctx);
const struct log_output_t *log_output_syslog(void);

// ---------------------------------------------------------------------------
// BSV stream

log_bsv_sink_t *log_bsv_new(void);
// Closes and frees.
void log_bsv_free(log_bsv_sink_t *s);
// Closes what is open, keeps the receiver "udp://host[:port]" and starts
// "bsvnet" to open the socket; registers log_bsv_send with this sink as the
// BSV network sender. A scheme "udps" (any case) turns packet encipherment
// on for the whole process. 0, or -1 for a URL that log_net_url_judge
// refuses or a thread that cannot start.
int log_bsv_udp_open(log_bsv_sink_t *s, const char *url);
// The BSV network sender (arg: the sink). While the socket is being opened
// the first packet is kept (sent once it opens) and later ones are dropped;
// afterwards each packet is one datagram, sent without waiting. Packets
// dropped, or that the receiver refused, are counted; the log file is told
// of the receiver as syslog_write tells of its.
void log_bsv_send(u32 word, const void *pkt, u32 len, void *arg);
// Whether the receiver's host resolves now: 0, or -1 with the cause in why
// (also for a closed sink). After -1 the failure counts as said.
int log_bsv_resolve(log_bsv_sink_t *s, char *why, u32 why_size);
// Unregisters the sender (no send runs after that), stops and joins
// "bsvnet" within a bound (a thread stuck in name resolution is let go: it
// frees its own job and socket), closes the socket, counts the packets
// lost in the log file and empties url. 0.
int log_bsv_close(log_bsv_sink_t *s);

// Gives `ctx` a BSV sink and adds the row that closes and frees it in
// log2_exit; makes sure the logger writes BSV records. NULL as above.
log_bsv_sink_t *log_bsv_attach(struct log_ctx_t *ctx);
const struct log_output_t *log_output_bsv(void);

// Test seam: the times of what the log file is told about a receiver, for
// receivers opened afterwards (0 keeps one): how long a name that does not
// resolve is left for the opener to say (5 s), how long a receiver takes
// lines again before that is said (2 s), how often lines lost meanwhile
// are counted (a minute).
void log_net_set_times(u32 quiet_ms, u32 settle_ms, u32 count_ms);

// Test seam: how "bsvnet" opens its socket (NULL: os_udp_open). Set before
// log_bsv_udp_open; the open of a running thread keeps the one it read.
typedef os_socket_t (*log_bsv_open_fn)(const char *host, int port);
void log_bsv_set_open_fn(log_bsv_open_fn fn);
