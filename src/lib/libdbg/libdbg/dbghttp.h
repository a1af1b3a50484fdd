// The web debug console: one page with a shell prompt, the live log and the
// run-time options, served by the embedded HTTP server on its own port.
//
// Every route but the icon needs the console's login (HTTP Basic against
// the configured user and password, compared in constant time; no login is
// possible while either is empty). The routes that run or change something
// (/cmd, /check, /update, /log) also need the page's token,
// a random text made at each start and put into the page, and refuse a
// request a browser marks as cross-site: 403. JSON replies are
// application/json with nosniff, so a browser never renders them as HTML.
//
// Routes: / (the page), /cmd?token&command, /check?token&command (whether
// the line would stop the service: {"stops":true|false}, nothing runs),
// /log?token&since, /config, /update?token&name&value, /metrics,
// /favicon.ico.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct libpwd_t libpwd_t;
typedef struct httpd_limits_t httpd_limits_t;

#define DBG_HTTP_REALM        "telvo"
#define DBG_HTTP_TOKEN_LEN    64u      // hex characters: 256 bits of the strong source
#define DBG_HTTP_REPLY_MAX    16384u   // /cmd and /log replies
#define DBG_HTTP_PAGE_MAX     1048576u // a debug.html beside the program, at most
#define DBG_HTTP_LOG_REC      1472u    // room one /log record needs in the reply
#define DBG_HTTP_UPD_MAX      64u      // /update name and value, with the NUL
#define DBG_HTTP_LOG_KEEP_DEF 1000u    // log lines kept for the pages

typedef struct dbg_http_conf_t {
    libpwd_t *pwd;      // login authority, or NULL: the user and password below
    const char *title;  // page title
    const char *user;   // console user
    const char *passwd; // console password; never logged
    const char *sh_psa; // prompt shown in the page
} dbg_http_conf_t;

// Copies the settings (before debug_http_server_init). 0.
int debug_http_server_set_conf(const dbg_http_conf_t *conf);
// The HTTP bounds and the cap on connections served at once (0: the
// default), for the next debug_http_server_init. NULL lim: the defaults.
void debug_http_server_set_limits(const httpd_limits_t *lim, u32 max_conns);
// Port 0: off, 0 at once. Port 1: one the system picks. addr NULL or empty
// listens on 127.0.0.1. 0, or -1 (logged).
int debug_http_server_init(const char *addr, u32 port);
// The bound port, 0 when the console is off.
u32 debug_http_server_port(void);
// Closes the listener, waits for the requests under way, frees. 0.
int dbg_http_server_stop(void);

// Runs a shell line in capture mode and writes the /cmd reply into out;
// the line's status. deny: LIBSH_DENY_* bits for the session. A line whose
// quotes do not pair up runs nothing and gets the local consoles' sentence.
int http_exec_cmd(const char *line, char *out, u32 size, u32 deny);

// The log capture: one reader on the logger's record ring fills a history
// of the last lines, which every page reads from its own position.
int http_log_init(void);
int http_log_exit(void);
// Lines the history keeps (0: DBG_HTTP_LOG_KEEP_DEF), from the next start.
void http_log_set_keep(u32 lines);
// The lines after a page's position as a JSON array into out; its length,
// or -1 without a reader. since is the "seq" of the last line the page has;
// NULL, empty or unknown: a new page, which gets the whole history. Each
// element is {"log","level","seq"}; lines the page can no longer get come
// as one element {"log","level":"warning","missed":N,"seq"}; the last
// element has "more":true when the reply was full.
int http_log_read(const char *since, char *out, u32 size);
// A new text (os_free) of the reader's counters, or NULL.
char *http_log_stats(void);

// The value of name in a raw query ("a=1&b=2"): %XX decoded, '+' kept.
// 1 when found, 0 when not, -1 when its value does not fit in size bytes
// with the NUL (out left empty: a cut value is another value).
int dbg_http_query_get(const char *query, const char *name, char *out, u32 size);

// The log-pipe server: registers the log record type; no server runs (-1).
int debug_bsv_pipe_srv_init(const char *app_name);
int debug_bsv_pipe_srv_exit(void);
