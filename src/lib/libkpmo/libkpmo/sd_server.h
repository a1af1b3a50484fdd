// The RPC server core: the command table, the request schemas, the kpp and
// kpps listeners and one thread per session that reads requests, keeps
// clients out until they have logged in and dispatches to the handlers.
#pragma once

#include "libpack/blobmsg.h"
#include "libpal/basic/pl_types.h"

#include "libkpmo/sd_ctx.h"

typedef struct sock_srv_t sock_srv_t;

typedef int (*sd_cmd_proc_t)(sd_ctx_t *ctx);

typedef struct sd_cmd_t {
    const char *name; // NULL ends the table
    u32 code;
    sd_cmd_proc_t handler;
} sd_cmd_t;

// Command codes the core itself looks at.
#define SD_CMD_INIT  1u
#define SD_CMD_EXIT  2u
#define SD_CMD_INIT2 90u
#define SD_CMD_INIT3 91u

// The table, ended by the row {NULL, 0xFFFFFFFF, NULL}.
const sd_cmd_t *sd_cmd_table(void);
// The row of code, or NULL.
const sd_cmd_t *sd_cmd_find(u32 code);
// Installs the handler of a command (at start-up, before the server runs).
// NULL puts back the answer of a command this server lacks. 0, or -1 for a
// code the table lacks.
int sd_cmd_set_handler(u32 code, sd_cmd_proc_t handler);
// The handler of commands not built yet: an errno 1 reply; 0.
int srv_cmd_unsupported(sd_ctx_t *ctx);
// The request schema of code (*n rows), or NULL when the table lacks it.
// Commands without fields give a non-NULL schema of 0 rows.
const blobmsg_policy_t *sd_cmd_policy(u32 code, u32 *n);

typedef struct sd_listener_t {
    u32 tls; // 0 kpp, 1 kpps
    sock_srv_t *srv;
    u32 port; // bound port
} sd_listener_t;

int libkpmo_init(void);
int libkpmo_exit(void);
// 0, or -1 when the kpp listener cannot be opened.
int kpmo_start_server(void);
// Closes the listeners, ends the sessions, frees the pool; 0. A second call
// does nothing.
int kpmo_stop_server(void);
// Bound ports of the running listeners (0 when there is none); for a port
// setting of 0, which lets the system pick.
u32 kpmo_server_port(u32 tls);

sd_listener_t *srv_listen_start(const char *addrs, u32 port, u32 tls);
int sd_server_stop(sd_listener_t *l);
int sd_srv_thread(sd_ctx_t *ctx);
int srv_start_thread_work(sd_ctx_t *ctx);
