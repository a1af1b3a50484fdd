// The debug shell: the running program's command shell offered to local
// tools over TCP (one session per connection) and over a named-pipe pair
// (one session at a time), and the client that sends it command lines.
//
// Wire: every line travels as text ended by one NUL byte (a line feed ends
// one too, so a person can type into socat); every reply is the line's
// output ended by one NUL byte, exactly one per line.
//
// First exchange: the shell is a root shell, so a session starts with the
// secret. The client's first line is the configured secret; the server
// answers "ok" (and the session runs lines), or "error: bad secret" and
// closes the connection. A server is never opened without a secret of at
// least DBGSH_SECRET_MIN characters.
//
// Wrong secrets are counted per host like failed logins (the login
// authority's tracker): after the limit a host is answered "error: " and
// the block message, even with the right secret, until its lock time
// passed; and a host past the limit gets one try a turn of the login pace,
// shared with the protocol's logins and the web console ("error: " and the
// limit's text when too many wait). The pipe pair is not counted: only the
// program's own user can open it, one client at a time.
//
// Peers off loopback (a listener on a configured address) may run nothing
// that starts a program, reads files or stops the program
// (LIBSH_DENY_REMOTE).
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct net_t net_t;
typedef struct dbgsrv_t dbgsrv_t;

#define DBGSH_SECRET_MAX   256u   // longest secret line
#define DBGSH_SECRET_MIN   16u    // shortest secret a server opens with
#define DBGSH_REPLY_MAX    16384u // longest reply the client keeps (longer is cut)
#define DBGSH_TIMEOUT_DEF  60000u // reply time-out of the client, ms
#define DBGSH_AUTH_WAIT_MS 10000u // a connection must send its secret this soon
#define DBGSH_AUTH_OK      "ok"
#define DBGSH_AUTH_REFUSED "error: bad secret"
#define DBGSH_DEF_ADDR     "127.0.0.1"
#define DBGSH_STOP_WAIT_MS 1000u

// Server ------------------------------------------------------------------------

// "tcp://host:port" (port 0 or 1: one the system picks) or "pipe://./name".
// secret must be non-empty. NULL on failure (logged).
dbgsrv_t *dbgsrv_open(const char *url, const char *secret);
// addr NULL or empty: 127.0.0.1. *port in: the port wanted, out: the bound one.
dbgsrv_t *dbgsrv_tcp_open(const char *addr, u32 *port, const char *secret);
// Ends every session and frees the server. 0, or -1 for a record of no kind.
int dbgsrv_close(dbgsrv_t *srv);
// The bound TCP port, 0 for a pipe server.
u32 dbgsrv_port(const dbgsrv_t *srv);
// Sessions that ran past the secret so far (tests and the status line).
u32 dbgsrv_sessions(const dbgsrv_t *srv);

// How long a new connection may take to send its secret (ms; 0: the
// default DBGSH_AUTH_WAIT_MS). For servers opened afterwards' sessions.
void dbgsrv_set_auth_timeout(u32 ms);
// Wrong secrets that block an address (0: none are counted) and the
// minutes it stays blocked (0: 60), as the login settings give them; 5 and
// 60 until set. For TCP servers opened afterwards.
void dbgsrv_set_fail_limit(u32 count, u32 wait_m);

// The process's own TCP debug shell. 0, or -1.
int debug_shell_server_init(const char *addr, u32 port, const char *secret);
int debug_shell_server_exit(void);
// Its bound port, 0 when it is not open.
u32 debug_shell_server_port(void);

// Client ------------------------------------------------------------------------

typedef int (*dbgcli_read_fn)(char *buf, u32 size); // a line's length, -1 at the end
typedef void (*dbgcli_write_fn)(const char *text);

typedef struct dbgcli_session_t {
    char prompt[128];
    const char *cmd;    // ';'-separated lines; NULL or "sh": interactive
    const char *secret; // sent first
    u32 timeout_ms;     // per reply; 0: DBGSH_TIMEOUT_DEF
    u32 interactive;    // 1: lines come from the line editor
    dbgcli_read_fn read_line;
    dbgcli_write_fn write_reply;
    char *result; // when set, the first reply goes here and the session ends
    u32 result_size;
    u32 state;  // 0 ended, 1 reading a line, 2 waiting for a reply
    u32 failed; // command lines that failed or whose reply did not come
    // The errno of the first reply standard output did not take (default
    // writer only); 0: none.
    int out_errno;
} dbgcli_session_t;

// The reply time-out of the sessions dbgcli_exec_cmd prepares (ms; 0: the
// default DBGSH_TIMEOUT_DEF).
void dbgcli_set_timeout(u32 ms);
// The reply time-out in force (ms): the setting, or the default. The web
// console's page waits as long for a command.
u32 dbgcli_timeout(void);

// The -e client: the pipe when pipe_name is set, else 127.0.0.1:port. Every
// command runs, also after one that failed. 0, 1 when a command failed or
// its reply did not come, or -1 (no interface, no secret, no server, a
// refused secret, or standard output that did not take a reply: said as
// "-e: standard output: <cause>"). shell_url (NULL or "": none) is the
// debug shell the running instance names, which a client of the pipe uses
// when the pipe cannot be reached (saying so on standard error).
int dbgcli_exec_conf(const char *pipe_name, u32 port, const char *shell_url, const char *secret,
                     const char *cmd);
// The same client for a URL: "tcp://host:port" or "pipe://./name".
int dbgcli_exec_url(const char *url, const char *secret, const char *cmd);
int dbgcli_shell(const char *url, const char *secret);
// url: "tcp://host:port" or "pipe://./name". out may be NULL.
int dbgcli_exec_cmd(const char *url, const char *secret, const char *cmd, char *out, u32 size);
int debug_shell_connet_exec_cmd(const char *host, u32 port, dbgcli_session_t *s);
// Sends the secret, then the lines. 0 when the lines ran out, the last
// reply's length when the user quit or a result was stored, negative on a
// failure (-89: the secret was refused). Closes nc.
int debug_shell_exec_loop(net_t *nc, dbgcli_session_t *s);
