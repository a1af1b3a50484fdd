// Connections: one record, net_t, for every byte channel of the program
// (TCP with or without TLS, standard streams, named pipes, the in-process
// memory pipe), opened from a URL by net_open3 and read and written through
// net_read / net_write whatever its type.
//
// Results follow the platform: 0 or a byte count on success, -1 or a
// negative verr_t on failure, with detail in the connection's error record.
// A socket read or write that times out is not a failure: it returns the
// bytes moved so far with VERR_TIMEOUT (-40) in the record, and the caller
// compares the count with what it asked for.
//
// A net_t is used by one thread at a time. Only req_stop (net_req_stop) and
// the abort hook's flag (net_abort_hook_set) may be set from another thread;
// a blocked transfer then gives up within one wait slice.
#pragma once

#include <stdint.h>

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/network/os_sock.h"
#include "libpal/os/os_name_pipe.h"

// net_t.type
#define NET_SOCK_TYPE     0u // TCP or UDP socket
#define NET_SOCK2_TYPE    1u // a socket, handled exactly as NET_SOCK_TYPE
#define NET_STDIO_TYPE    2u // standard input and output
#define NET_PIPE_SRV_TYPE 3u // server end of a named-pipe pair
#define NET_PIPE_CLI_TYPE 4u // client end of a named-pipe pair
#define NET_SERIAL_TYPE   5u // serial port (opened and closed by its owner)
#define NET_MEM_PIPE_TYPE 6u // in-process memory pipe

// Defaults and bounds of the URL queries read_timeout and connect_timeout
// (seconds).
#define NET_READ_TIMEOUT_DEF    15u
#define NET_CONNECT_TIMEOUT_DEF 6u
#define NET_TIMEOUT_MIN         1u
#define NET_TIMEOUT_MAX         600u

// Wait slices: the longest a blocked transfer or connect goes without
// looking at its stop request, abort hook and time-out.
#define NET_READ_WAIT_MS    300u
#define NET_WRITE_WAIT_MS   500u
#define NET_CONNECT_WAIT_MS 200u

// Size of URL work buffers and of net_printf's text.
#define NET_URL_MAX    8192u
#define NET_PRINTF_MAX 8192u

typedef struct net_t net_t;

// Aborts a connect or a socket read when `abort` is set (from any thread,
// with net_abort_hook_set) or when fn (may be NULL) returns non-zero.
typedef struct net_abort_hook_t {
    u32 abort;
    int (*fn)(void *arg, u32 timeout_ms);
    void *arg;
} net_abort_hook_t;

// Proxy of a client connect: kind 0 is none (libnet/proxy.h chooses and
// runs them). It lives here because the client options embed it.
#define NET_PROXY_NONE   0
#define NET_PROXY_HTTP   1
#define NET_PROXY_SOCKS4 2
#define NET_PROXY_SOCKS5 3

typedef struct net_proxy_t {
    i32 kind;
    char protocol[32];
    char host[1024];
    u32 port;
    char user[4096];
    char password[4096];
} net_proxy_t;

// Options of a client connect; the caller zeroes them.
typedef struct sock_cli_opts_t {
    u32 connect_timeout;          // ms; 0: the default 6 s
    u32 buff_size;                // 0: system default; else receive and send buffer
    u32 blocking_connect;         // non-zero: one plain connect() call
    net_proxy_t proxy;            // kind NET_PROXY_NONE: direct
    net_abort_hook_t *abort_hook; // may be NULL
} sock_cli_opts_t;

// The in-process request and reply channel: a writer fills it, a reader
// drains it, and the next write starts a fresh message. Not locked.
typedef struct net_mem_pipe_t {
    mem_buf_t buf;
    u32 rpos;    // read position
    u32 written; // bytes written since the last read
} net_mem_pipe_t;

// TLS hooks: the TLS module installs them on a connection after its
// handshake; net_read / net_write of a socket with a TLS session go through
// them, and net_close frees the session with the free hook. This library
// knows no TLS engine: the TLS module registers its calls (net_tls_register).
typedef int (*net_ssl_read_proc_t)(net_t *nc, void *buf, u32 len);
typedef int (*net_ssl_write_proc_t)(net_t *nc, const void *buf, u32 len);
typedef void (*net_ssl_free_proc_t)(void *sess);

// The host-name buffer of a connection (a DNS name is at most 253 bytes).
#define NET_HOST_MAX 256u

// Zero it (or embed it zeroed) before use.
struct net_t {
    u32 type;
    union {
        os_socket_t sock;             // NET_SOCK_TYPE, NET_SOCK2_TYPE
        os_name_pipe_srv_t *pipe_srv; // NET_PIPE_SRV_TYPE
        os_name_pipe_cli_t *pipe_cli; // NET_PIPE_CLI_TYPE
        intptr_t serial;              // NET_SERIAL_TYPE: its descriptor
        net_mem_pipe_t *mem_pipe;     // NET_MEM_PIPE_TYPE
    };
    void *ssl;        // TLS session or NULL; freed before the socket
    u32 read_timeout; // ms: the whole time one socket read or write may take
    u32 piece_size;   // largest piece net_read_all / net_write_all hand on
    verror_t err;     // the last failure
    u8 peer_closed;   // the peer closed: later socket transfers fail at once
    u32 req_stop;     // non-zero: blocked transfers give up (2: worker stopping)
    net_abort_hook_t *abort_hook;
    net_ssl_read_proc_t ssl_read;
    net_ssl_write_proc_t ssl_write;
    net_ssl_free_proc_t ssl_free; // NULL: the registered engine's
    // Absolute CLOCK_MONOTONIC ms (os_clock_ms) after which every transfer
    // and TLS handshake of the connection fails with VERR_TIMEOUT; 0: none.
    u64 deadline_ms;
    // Host named by the URL of net_open3 (empty for other connections): the
    // name a TLS client checks the server's certificate against.
    char host[NET_HOST_MAX];
    // Read-ahead of a plain socket (net_set_read_ahead): a small read takes
    // what the socket holds, up to ra_cap, so that a frame's header and body
    // cost one receive. ra_drained: the last receive found the queue empty,
    // so the next one waits first.
    u8 *ra_buf;
    u32 ra_cap, ra_off, ra_len;
    u8 ra_drained;
};

// Opening and closing -----------------------------------------------------

// Opens a client connection from a URL: tcp, tcps, http, https, kpp, kpps
// (TLS for the "s" schemes), or "net://mem" for a memory pipe. Queries:
// read_timeout and connect_timeout (seconds, 1..600; defaults 15 and 6),
// proxy (a name in the proxy file) and proxy_url. With opts NULL the connect
// time-out comes from the URL and the abort hook from nc. errp must not be
// NULL. 0, or -1 with the reason in *errp.
int net_open3(net_t *nc, const char *url, sock_cli_opts_t *opts, verror_t *errp);
// net_open3 without options, with connect_timeout (ms, rounded up to whole
// seconds) written into the URL; the reason of a failure is in nc->err.
int net_open_timeout(net_t *nc, const char *url, u32 connect_timeout_ms);
// Clears the stop request and the peer-closed flag, then closes by type:
// sockets lose their TLS session and socket (0); standard streams and named
// pipes belong to their owner (0); serial -1; the memory pipe is freed.
int net_close(net_t *nc);
// Clears the peer-closed flag and the stop request.
void net_reset_state(net_t *nc);
// Asks blocked socket transfers of nc to give up (any thread).
void net_req_stop(net_t *nc);
// Sets or clears an abort hook's flag (any thread).
void net_abort_hook_set(net_abort_hook_t *hook, u32 abort);
// Non-zero when the hook (may be NULL) says abort.
int net_abort_hook_check(net_abort_hook_t *hook, u32 timeout_ms);
// The message of the connection's error record; never NULL.
const char *net_errmsg(net_t *nc);
// Sockets only: shutdown (0 read, 1 write, 2 both); 1 ok, 0 failure; -1 for
// other types.
int net_shutdown(net_t *nc, int how);

// Fills dst as a second record of src's connection, for a thread that writes
// while another reads through src: the same transport, TLS session and
// hooks, but its own error record, peer-closed flag and stop request (the
// stop request as src has it now). dst is never closed: src owns the socket
// and the session. src's stop request may be set meanwhile.
void net_dup_record(net_t *dst, const net_t *src);

// Gives a plain socket connection a read-ahead buffer of cap bytes (0 takes
// it away). Every reader of the connection must then read through net_read
// or net_sock_read*, never the descriptor. Unread bytes are kept; a cap below
// their count, a connection that is not a plain socket or no memory give -1.
// net_close frees the buffer.
int net_set_read_ahead(net_t *nc, u32 cap);
// Bytes read ahead and not yet taken.
u32 net_read_ahead_len(const net_t *nc);
// Moves the read-ahead buffer and its unread bytes from one record of a
// connection to another that takes over its socket (to's own is freed,
// unless to is a copy of from that already points at it).
void net_read_ahead_move(net_t *to, net_t *from);

// Sets the connection's deadline (absolute os_clock_ms; 0 clears it).
void net_set_deadline(net_t *nc, u64 abs_ms);

// TLS glue -------------------------------------------------------------------

// What the TLS module gives the connections: its start and stop (run by
// libnet_init / libnet_exit), the client handshake of the secure URL schemes
// on nc's connected socket (0, or -1 with *err -52 when the peer closed
// during the handshake, else -1, and the reason in nc->err), and the free of
// a session whose connection has no free hook.
typedef struct net_tls_ops_t {
    int (*init)(void);
    int (*exit)(void);
    int (*cli_connect)(net_t *nc, int *err);
    net_ssl_free_proc_t sess_free;
} net_tls_ops_t;
// ops must outlive the process's connections; NULL unregisters.
void net_tls_register(const net_tls_ops_t *ops);

// Installs nc's TLS read and write hooks.
void net_set_ssl_procs(net_t *nc, net_ssl_read_proc_t rd, net_ssl_write_proc_t wr);
// The hooks of connections that have none (nothing sets them by default).
void net_ssl_set_default_procs(net_ssl_read_proc_t rd, net_ssl_write_proc_t wr);
// nc's hook, else the default; with neither the process stops (a session
// without hooks is a fault of its maker).
int net_ssl_read_proc(net_t *nc, void *buf, u32 len);
int net_ssl_write_proc(net_t *nc, const void *buf, u32 len);

// Transfers ----------------------------------------------------------------

// By type. Bytes moved (0 when nothing came or the time-out passed) or
// negative. net_write of 0 bytes returns 0 at once.
int net_read(net_t *nc, void *buf, u32 len);
int net_write(net_t *nc, const void *buf, u32 len);
// Loop net_read / net_write with at most `piece` bytes a call until len
// bytes are done; a call that gives 0 or less makes the result -1. The _all
// forms use nc->piece_size (0: no bound).
int net_read_n(net_t *nc, void *buf, u32 len, u32 piece);
int net_write_n(net_t *nc, const void *buf, u32 len, u32 piece);
int net_read_all(net_t *nc, void *buf, u32 len);
int net_write_all(net_t *nc, const void *buf, u32 len);
// Formats into NET_PRINTF_MAX bytes (truncating) and writes the text.
int net_printf(net_t *nc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Blocking transfers of exactly len bytes on a non-blocking socket, ended
// early by the peer closing (the count so far; later calls -1 with -452), the
// read time-out (the count so far, -40), the stop request or the abort hook
// (-1 with -70; writes ignore the hook), or an error (-1). They are also
// the transport of TLS sessions.
int net_sock_read(net_t *nc, void *buf, u32 len);
int net_sock_write(net_t *nc, const void *buf, u32 len);
// net_sock_read that returns as soon as it has at least one byte, with what
// else is there up to len (a TLS transport reading several records at once).
int net_sock_read_some(net_t *nc, void *buf, u32 len);

// Standard streams (NET_STDIO_TYPE).
int net_stdio_read(net_t *nc, void *buf, u32 len);
int net_stdio_write(net_t *nc, const void *buf, u32 len);

// Named-pipe ends (NET_PIPE_SRV_TYPE, NET_PIPE_CLI_TYPE).
int npipe_read(net_t *nc, void *buf, u32 len);
int npipe_write(net_t *nc, const void *buf, u32 len);

// Memory pipe -------------------------------------------------------------

// A new, empty pipe or NULL.
net_mem_pipe_t *net_mem_pipe_open(void);
// Up to len unread bytes; 0 when nothing is unread.
int net_mem_pipe_read(net_mem_pipe_t *mp, void *buf, u32 len);
// Appends (emptying first when anything was read since the last write);
// len, or -1 when the buffer cannot grow.
int net_mem_pipe_write(net_mem_pipe_t *mp, const void *buf, u32 len);
// Frees the pipe (NULL is fine); 0.
int net_mem_pipe_close(net_mem_pipe_t *mp);

// Client sockets ----------------------------------------------------------

// A connected TCP socket (non-blocking, TCP_NODELAY), directly or through
// the options' proxy; 0 with the reason in *errp (-40 connect time-out, -14
// aborted, -461 refused, -2 unresolvable host, else the system's code).
os_socket_t sock_tcp_init(const char *host, int port, sock_cli_opts_t *opts, verror_t *errp);
// A UDP socket connected to host:port, or 0.
os_socket_t sock_udp_open(const char *host, int port, verror_t *errp);
// Shutdown both ways and close; 0.
int sock_tcp_close(os_socket_t sock);
// 0 or -1.
int sock_tcp_shutdown(os_socket_t sock, int how);
int sock_send(os_socket_t sock, const void *buf, int len);
int sock_recv(os_socket_t sock, void *buf, int len);
int sock_urecv(os_socket_t sock, os_ipaddr_t *from, void *buf, int len);
int sock_usend(os_socket_t sock, const os_ipaddr_t *to, const void *buf, int len);

// Address texts -------------------------------------------------------------

// "1.2.3.4:80" or "[::1]:80"; buf, or NULL when it does not fit.
char *net_ipaddr_cstr(const os_ipaddr_t *addr, char *buf, u32 size);
// The same text without its port ("1.2.3.4", "[::1]"); buf.
char *net_ipaddr_ip_cstr(const os_ipaddr_t *addr, char *buf, u32 size);
void net_ipaddr_copy(os_ipaddr_t *dst, const os_ipaddr_t *src);
