// Socket servers: named TCP and UDP listeners bound on one or more local
// addresses, all served by one process-wide poller running on the thread
// "listen". That thread accepts every connection of every listener and hands
// it to the listener's accept callback, or starts a "<name>_work" thread per
// connection for a listener without one. It also watches plain socket
// entries (a callback per input event), reaps silent ones and calls an
// optional periodic hook once per pass.
//
// Threads: every callback runs on "listen", one at a time, and must not
// block. Bind, close, sock_add_event and sock_del_event_proc may run on any
// thread. Once sock_server_close returns, no callback of that server is under
// way or will start, so the caller may free the callback's argument. The
// first bind of the process must not race another bind.
//
// Results follow the platform: pointers or NULL, sockets or 0, 0 or -1.
#pragma once

#include "libnet/net.h"
#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/network/os_sock.h"

typedef struct os_thread_t os_thread_t;
typedef struct os_poller_t os_poller_t;
typedef struct lbuf_t lbuf_t;
typedef struct pcond_t pcond_t;

// First word of every user record of the poller.
#define SOCKET_TYPE_UDP_SERVER 1u
#define SOCKET_TYPE_TCP_SERVER 2u
#define SOCKET_TYPE_EVENT      3u

#define SOCK_SRV_MAX_SOCKS 32u
// Live connections per listener when the options give none (see max_conns).
#define SOCK_SRV_MAX_CONNS_DEF 1024u
// Pending connections a listener queues when the options give none: enough
// that a burst of connects is not left to the client's SYN retry (the kernel
// caps it at net.core.somaxconn).
#define SOCK_SRV_BACKLOG_DEF 511u

typedef int (*sock_accept_proc_t)(os_socket_t sock, const os_ipaddr_t *peer, void *arg);
typedef void (*sock_work_proc_t)(void *arg);

// Options of a TCP listener; the caller zeroes them.
typedef struct sock_srv_opts_t {
    const char *name; // kept, so it must outlive the server
    u32 log_binds;    // non-zero: each bound socket is logged at dbg
    u32 reuse;        // non-zero: SO_REUSEADDR and SO_REUSEPORT
    u32 recv_buff_size;
    u32 send_buff_size;
    u32 backlog; // 0: SOCK_SRV_BACKLOG_DEF
    sock_accept_proc_t callback;
    // Without callback: a thread per connection runs it, its argument the
    // socket, which it closes as its last step.
    sock_work_proc_t work_proc;
    u32 port;       // out: the bound port
    verror_t *errp; // may be NULL
    void *arg;      // of the callback
    // Cap on live connections; over it a new connection is closed at once
    // and logged. Connections of work_proc threads are counted until the
    // thread returns (0: SOCK_SRV_MAX_CONNS_DEF). With an accept callback
    // the callback owns the socket, so the server only counts when this is
    // non-zero, and the owner then calls sock_server_conn_done once per
    // connection whose callback returned 0.
    u32 max_conns;
} sock_srv_opts_t;

// Options of a UDP server; the callback reads the datagram itself.
typedef struct sock_udp_srv_opts_t {
    const char *name;
    u32 log_binds;
    sock_accept_proc_t callback; // called with a NULL peer
    u32 port;                    // out
    verror_t *errp;
    void *arg;
} sock_udp_srv_opts_t;

typedef struct sock_srv_t {
    u32 kind; // SOCKET_TYPE_UDP_SERVER or SOCKET_TYPE_TCP_SERVER
    const char *name;
    sock_accept_proc_t callback;
    sock_work_proc_t work_proc;
    void *arg;
    u32 count;
    os_socket_t sockets[SOCK_SRV_MAX_SOCKS];
    u32 max_conns;              // 0: not counted
    struct sock_conns_t *conns; // live and refused counts
} sock_srv_t;

typedef int (*sock_event_proc_t)(os_socket_t sock, u32 events, void *arg);

// A socket entry of the event poller.
typedef struct sock_event_t {
    u32 type; // SOCKET_TYPE_EVENT
    sock_event_proc_t callback;
    void *arg;
    os_socket_t sock;
    u64 last_ms; // os_clock_ms of the last activity
    u8 wait_first;
    u8 req_del;
} sock_event_t;

typedef void (*sock_hook_proc_t)(void *arg);

typedef struct sock_event_ctx_t {
    os_poller_t *poller;
    lbuf_t *events; // entry pool
    os_thread_t *thread;
    u32 stop;               // atomic
    u32 wait_ms;            // atomic: tests shorten it
    u32 first_recv_timeout; // ms; 0 never
    u32 idle_timeout;       // ms; 0 never
    sock_hook_proc_t hook;
    void *hook_arg;
} sock_event_ctx_t;

// Settings of sock_events_set_conf.
typedef struct sock_events_conf_t {
    u32 first_recv_timeout;
    u32 idle_timeout;
    sock_hook_proc_t hook;
    void *hook_arg;
} sock_events_conf_t;

// A listener that waits for exactly one connection.
typedef struct sock_acceptor_t {
    sock_srv_t *srv;
    os_socket_t sock; // the accepted one, 0 until then (atomic)
    pcond_t *event;
    u32 taken; // sock_accept_wait handed it on (atomic)
} sock_acceptor_t;

// Listening servers ----------------------------------------------------------

// list: NULL or empty binds "0.0.0.0" and "::", else addresses separated by
// ';' or ',' (at most 32; empty fields skipped). Port 0 or 1: a port chosen
// by the system on the first address and used for every further one.
sock_srv_t *sock_tcp_server_bind(const char *list, int port, sock_srv_opts_t *opts);
sock_srv_t *sock_udp_server_bind(const char *list, int port, sock_udp_srv_opts_t *opts);
// kind SOCKET_TYPE_TCP_SERVER takes sock_srv_opts_t, SOCKET_TYPE_UDP_SERVER
// sock_udp_srv_opts_t.
sock_srv_t *sock_server_bind(const char *list, int port, u32 kind, void *opts);
// Removes and closes every socket, waits for a callback of this server under
// way (unless called from it), frees the server. NULL is fine. 0.
int sock_server_close(sock_srv_t *srv);
int sock_server_free(sock_srv_t *srv);
// The first bound socket, or 0.
os_socket_t sock_server_sock(sock_srv_t *srv);
// Ends one counted connection of a listener with max_conns (accept callback).
void sock_server_conn_done(sock_srv_t *srv);
// Live counted connections, and connections closed at the cap.
u32 sock_server_conns(sock_srv_t *srv);
u32 sock_server_refused(sock_srv_t *srv);
// One bound (and, for TCP, listening) socket, or 0. family (may be NULL)
// gets 1 for IPv4, 2 for IPv6.
os_socket_t sock_bind(const char *addr, int port, u32 kind, u32 *family, void *opts);
// "tcp", "tcp6", "udp", "udp6", else "unkown".
const char *sock_proto_name(u32 kind, u32 family);
// A plain IPv4 TCP listening socket, not served by the poller; 0 on failure.
os_socket_t sock_server2(const char *addr, int port, u32 *port_out, int reuse, int buff_size,
                         int backlog);
os_socket_t sock_server(const char *addr, int port, int reuse, int buff_size, int backlog);

// Single-connection acceptor --------------------------------------------------

// Sets opts' callback and arg; NULL when nothing could be bound.
sock_acceptor_t *sock_acceptor_open(const char *list, int port, sock_srv_opts_t *opts);
// Ports first .. end-1, the first that binds; first 0 or first > end: port 0.
sock_acceptor_t *sock_acceptor_open_range(const char *list, int first, int end,
                                          sock_srv_opts_t *opts);
// Keeps the first connection; later ones are closed. 0.
int sock_acceptor_proc(os_socket_t sock, const os_ipaddr_t *peer, void *acceptor);
// Waits up to n ms for the connection: it (now owned by the caller), or 0.
os_socket_t sock_accept_wait(sock_acceptor_t *acc, u32 n);
// Closes the server and a connection not yet taken, frees. NULL is fine. 0.
int sock_acceptor_close(sock_acceptor_t *acc);

// Event poller ----------------------------------------------------------------

// Creates the process-wide poller and its "listen" thread when none exists. 0.
int sock_env_init(void);
// Stops and frees it when it exists. Servers must be closed before. 0.
int sock_env_exit(void);
sock_event_ctx_t *poller_event_open(void);
// Stop flag, wake, join (no cancellation).
void poller_event_stop(sock_event_ctx_t *ctx);
void poller_event_close(sock_event_ctx_t *ctx);
// The process-wide context, or NULL.
sock_event_ctx_t *sock_event_ctx(void);

// Watches sock for events (OS_POLLER_READ ...). A negative callback result
// removes the entry. NULL (the socket closed) on failure. The socket stays
// the caller's: removing the entry never closes it.
sock_event_t *sock_add_event(os_socket_t sock, u32 events, sock_event_proc_t callback, void *arg);
// Asks "listen" to remove the entry in its next pass. 0.
int sock_del_event_proc(sock_event_t *ev);
// "listen" only: unregisters and frees the entry.
void sock_del_event(sock_event_ctx_t *ctx, sock_event_t *ev);
// Copies the time-outs and hook into the process-wide context. 0.
int sock_events_set_conf(const sock_events_conf_t *conf);

// TLS client set-up and the event poller. 0.
int libnet_init(void);
int libnet_exit(void);

// Per-connection worker context -------------------------------------------------

typedef struct sock_tcp_ctx_t sock_tcp_ctx_t;
typedef struct sock_tcp_obj_t sock_tcp_obj_t;
typedef void (*sock_tcp_obj_proc_t)(sock_tcp_obj_t *obj);

typedef struct sock_tcp_ctx_opts_t {
    const char *name;               // thread name of every connection
    u32 obj_size;                   // whole object, at least sizeof(sock_tcp_obj_t)
    sock_tcp_obj_proc_t close_proc; // may be NULL
    // Serves one connection on its own thread; its last step hands the
    // object back (sock_tcp_ctx_close). Memory that runs out in it, as an
    // exception, ends it there: the thread's edge closes the connection.
    sock_tcp_obj_proc_t thread_proc;
    u32 max_conns; // live objects; 0: SOCK_SRV_MAX_CONNS_DEF
} sock_tcp_ctx_opts_t;

// Head of every connection object; the user's fields follow up to obj_size.
struct sock_tcp_obj_t {
    net_t net; // type NET_SOCK_TYPE, sock the accepted socket
    os_thread_t *thread;
    sock_tcp_ctx_t *ctx;
};

struct sock_tcp_ctx_t {
    char name[256];
    u32 obj_size;
    sock_tcp_obj_proc_t close_proc;
    sock_tcp_obj_proc_t thread_proc;
    lbuf_t *pool; // "sock_ctx"
    u32 max_conns;
    u32 stopping; // set by sock_tcp_ctx_exit, under the pool lock
};

sock_tcp_ctx_t *sock_tcp_ctx_init(const sock_tcp_ctx_opts_t *opts);
// A zeroed object holding sock, its thread started; NULL (socket still the
// caller's) when the cap is reached or nothing can start.
sock_tcp_obj_t *sock_tcp_ctx_open(sock_tcp_ctx_t *ctx, os_socket_t sock);
sock_tcp_obj_t *sock_tcp_ctx_alloc(sock_tcp_ctx_t *ctx, os_socket_t sock);
// 0, or -1 (logged).
int sock_tcp_ctx_start(sock_tcp_obj_t *obj, sock_tcp_ctx_t *ctx);
// Called by the object's own thread when its connection ends: close hook,
// net_close, object back to the pool. Does nothing while the context stops.
int sock_tcp_ctx_close(sock_tcp_ctx_t *ctx, sock_tcp_obj_t *obj);
u32 sock_tcp_ctx_count(sock_tcp_ctx_t *ctx);
// A connection that memory or threads ran short for (text says what came of
// it), logged once a burst: the first at once, the others counted.
void sock_conn_short(const char *text);
// Asks every connection to stop (req_stop 2, socket shut down), joins every
// thread, frees the objects and the context. NULL is fine.
void sock_tcp_ctx_exit(sock_tcp_ctx_t *ctx);
