// The RPC server core: the command table, the request cycle (sd_dispatch),
// the kpp and kpps listeners and one thread per session.
//
// Adding a command: its protocol row in sd_proto (libkpmo/wire: code, name,
// request and reply schemas), then one row {protocol row, flags, right,
// handler} in its group's slice (libkpmo/cmd_*) and the handler; a new group
// is listed once in libkpmo/rpc. The dispatcher parses, gates, resolves the
// handle and checks the right; the handler acts, adds its reply fields and
// returns 0 or a status with the detail in ctx->err.
#pragma once

#include "libpack/blobmsg.h"
#include "libpal/basic/pl_types.h"

#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_ns.h"
#include "libkpmo/wire/sd_proto.h"
#include "libkpmo/server/sd_rules.h"

typedef struct sock_srv_t sock_srv_t;
typedef struct vf_handle_t vf_handle_t;

// A command row: the protocol row, what the dispatcher checks before the
// handler, and the handler. Rows are constant; command groups contribute
// slices of them, which the server takes once (sd_server_register).
enum {
    SD_CF_PRELOGIN = 1u << 0, // allowed before login
    SD_CF_FD = 1u << 1,       // the first field is a file handle of the session
    SD_CF_FILE = 1u << 2,     // a file request: one trace line per request
    SD_CF_OK_TEXT = 1u << 3,  // success answers "Success." instead of ""
    SD_CF_ENDS = 1u << 4,     // a 0 result ends the session (exit)
};

// The right a row needs, checked by the dispatcher before the handler.
typedef enum sd_right_t {
    SD_RIGHT_NONE = 0,
    SD_RIGHT_WRITE, // write_enable and a server that is not read-only
    SD_RIGHT_LSBLK, // lsblk_enable
} sd_right_t;

// A handler returns 0, a status (a negative verr_t, detail in ctx->err), or:
#define SD_REPLY_NONE 0x7fff0001 // the dispatcher sends nothing: sent already, or none is due

typedef struct sd_req_t sd_req_t;
typedef int (*sd_cmd_fn)(sd_ctx_t *ctx, sd_req_t *req);

typedef struct sd_cmd_t {
    const sd_proto_t *proto;
    u32 flags; // SD_CF_
    sd_right_t right;
    sd_cmd_fn handler;
    // The first reply field after the status (a length, an offset) when the
    // request is refused before the handler: for want of its handle, of its
    // right.
    i32 no_handle = 0;
    i32 no_right = 0;
} sd_cmd_t;

typedef struct sd_cmd_slice_t {
    const sd_cmd_t *rows;
    u32 n;
} sd_cmd_slice_t;

#define SD_CMD_SLICE(rows)                                                                         \
    {                                                                                              \
        rows, (u32)(sizeof(rows) / sizeof((rows)[0]))                                              \
    }

// One request while the dispatcher holds it.
struct sd_req_t {
    const sd_cmd_t *cmd;
    blob_attr_t *tb[SD_FIELDS_MAX]; // the request's fields in schema order
    u64 fd;                         // SD_CF_FD rows: the handle's wire value
    vf_handle_t *h;                 // SD_CF_FD rows: the handle it names
    const char *ok_text;            // errno_str of a success
    const char *subject;            // what the trace line names (a path, a handle's name)
    char detail[256];               // the handler's part of the trace line
    char keep[SD_PATH_MAX];         // room for a subject that must outlive the handler
};

// A server's table: the slices it serves (searched in order).
typedef struct sd_cmd_table_t {
    const sd_cmd_slice_t *const *slices;
    u32 n;
} sd_cmd_table_t;

// The table of the full server: the command groups' slices, handed in by
// the library above them (sd_server_register).
const sd_cmd_table_t *sd_cmd_table(void);
// The row of code in table, or NULL.
const sd_cmd_t *sd_cmd_find(const sd_cmd_table_t *table, u32 code);
// The request schema of code (*n rows), or NULL when the protocol lacks it.
// Commands without fields give a non-NULL schema of 0 rows.
const blobmsg_policy_t *sd_cmd_policy(u32 code, u32 *n);

// One request cycle on the frame in ctx->recv_buf: login gate, parse,
// handle, right, handler, one status reply and one trace line. 0 to go on
// with the session, 1 when the session ends.
int sd_dispatch(sd_ctx_t *ctx, const sd_cmd_table_t *table, u32 code);

// The reply builder of handlers: fields after the status. 0 or -1: the
// reply cannot be made (no memory for it), and the dispatcher answers the
// request "no memory" in its place, whatever the handler returns.
int sd_reply_i32(sd_ctx_t *ctx, const char *name, i32 v);
int sd_reply_i64(sd_ctx_t *ctx, const char *name, i64 v);
int sd_reply_str(sd_ctx_t *ctx, const char *name, const char *v);
// Room for cap bytes of binary data at *data, to fill before the next
// field. The field carries no bytes until sd_reply_bin_len commits the
// length written (at most cap): a reservation left as it is sends nothing.
blob_attr_t *sd_reply_bin(sd_ctx_t *ctx, const char *name, u32 cap, void **data);
int sd_reply_bin_len(sd_ctx_t *ctx, blob_attr_t *attr, u32 len);
// Writes the status now (code 0 or a negative verr_t, detail in ctx->err),
// so the following fields go straight into the reply: a large data field
// is then packed in place, never copied. 0 or -1.
int sd_reply_status(sd_ctx_t *ctx, sd_req_t *req, int code);
// The status reply itself (errno, errno_str): the one encoder of statuses.
int sd_reply_put_status(blob_buf_t *b, int code, const verror_t *err, const char *ok_text);
// The same with the text given; what every status reply is written by.
int sd_reply_put_status_text(blob_buf_t *b, int code, const char *msg);
// Sends ctx->reply; the writer's result.
int sd_reply_send(sd_ctx_t *ctx);
// Adds to the request's trace line.
void sd_req_note(sd_req_t *req, const char *fmt, ...) PL_PRINTF(2, 3);
// Keeps a copy of text as the trace line's subject.
void sd_req_keep_subject(sd_req_t *req, const char *text);

// The one check of a right: 1, or 0 with the refusal in ctx->err.
int sd_right_check(sd_ctx_t *ctx, sd_right_t right);

// The answer to a code the server lacks: errno 1 and its fixed text.
int srv_cmd_unsupported(sd_ctx_t *ctx);

// What a server serves beyond the full table: rows found before the
// table's own (a test's stand-ins), and operations of the ioctl namespace.
typedef struct sd_srv_extra_t {
    sd_cmd_slice_t cmds;
    sd_ns_slice_t ops;
} sd_srv_extra_t;

typedef struct sd_listener_t {
    u32 tls; // 0 kpp, 1 kpps
    sock_srv_t *srv;
    u32 port; // bound port
} sd_listener_t;

// Hands the server what the full server serves: the command groups' slices
// and the ioctl namespace's operation slices (the arrays stay the caller's
// and must live as long as the process). Once, before any start; the core
// names no group itself. 0, or -1 when called again or too many.
int sd_server_register(const sd_cmd_slice_t *const *cmds, u32 ncmds,
                       const sd_ns_slice_t *const *ops, u32 nops);
// Ends the server and frees the program's record (g_srv_conf).
int sd_server_exit(void);
// Starts the server on conf, serving extra as well (copied; NULL: nothing
// more). The server reads conf, and changes its run-time fields (user,
// passwd, readonly, the login authority's users), until kpmo_stop_server
// returns: conf must live and stay in place until then, and stays the
// caller's to free after it (sd_conf_free). 0; -1 when the kpp listener
// cannot be opened, when a server runs already on another record, or when
// a stop was asked meanwhile (kpmo_server_stop_ask, kpmo_stop_server): the
// start then opens no further listener and closes those it opened. A start
// and a stop run one at a time; one that meets the other waits for it.
int sd_server_start(sd_srv_conf_t *conf, const sd_srv_extra_t *extra);
// The program's start: on g_srv_conf.
int kpmo_start_server(void);
int kpmo_start_server2(const sd_srv_extra_t *extra);
// The table and operations of the running server (the full ones when none
// runs).
const sd_cmd_table_t *sd_server_table(void);
const sd_ns_slice_t *const *sd_server_ops(u32 *n);
// Closes the listeners, ends the sessions, frees the pool and the TLS
// settings; the record the server ran on is left to its caller. 0. A second
// call does nothing. A start that runs meanwhile ends early, then the stop
// goes on.
int kpmo_stop_server(void);
// Asks a start that runs now, or comes before the next kpmo_stop_server, to
// end early, without waiting for it; kpmo_stop_server takes the request
// back. For a stop asked from another thread than the one that starts.
void kpmo_server_stop_ask(void);
// Bound ports of the running listeners (0 when there is none); for a port
// setting of 0, which lets the system pick.
u32 kpmo_server_port(u32 tls);

sd_listener_t *srv_listen_start(const char *addrs, u32 port, u32 tls);
int sd_server_stop(sd_listener_t *l);
int sd_srv_thread(sd_ctx_t *ctx);
int srv_start_thread_work(sd_ctx_t *ctx);
// Logs the count of what a burst of refusals left untold once it is over;
// from the session timer.
void srv_tell_bursts(void);
