// Sessions: one record per client connection, taken from a pool that the
// server core starts and stops. The recovery of detached sessions extends
// this record and pool; the fields here are those the server core uses.
#pragma once

#include "libnet/net.h"
#include "libpack/blobmsg.h"
#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_thread.h"

#include "libkpmo/sd_conf.h"

#define SD_IP_TEXT_MAX   80u
#define SD_RECV_BUF_INIT 0x100010u // receive buffer of a logged-in session

// net_t.req_stop values seen by a session thread.
#define SD_STOP_SHUTDOWN 2u // the server is stopping
#define SD_STOP_CLIENT   3u // a client asked this session to stop

typedef struct sd_ctx_t {
    net_t nc;
    u8 tls; // came from the kpps listener
    char ip[SD_IP_TEXT_MAX];
    u32 hash_timeout; // ms
    u8 logged_in;
    u8 shell_mode;
    sd_srv_conf_t *conf;
    void *user; // the logged-in user's record
    blob_buf_t reply;
    u8 *recv_buf; // root header word, then the body
    u32 recv_cap;
    u32 recv_len;    // padded root length of the last frame
    u8 free_on_end;  // 1: free when the session ends; 0: keep it detached
    u64 last_active; // os_clock_ms
    u64 reply_count;
    os_thread_t *thread;
    verror_t err;
    u64 id;             // random; names the session to its clients
    u64 login_deadline; // os_clock_ms after which a session not logged in ends; 0: none
} sd_ctx_t;

// Starts the pool; 0 or -1.
int ctx_init(void);
// A zeroed session with its buffers, in the pool; NULL when there is no
// memory or the pool is stopping.
sd_ctx_t *ctx_malloc(void);
// Sessions in the pool, detached ones included.
u32 ctx_count(void);
// 1 when id names a session of the pool, else 0.
int ctx_exists(u64 id);
void ctx_touch(sd_ctx_t *ctx);
// Ends a session: 0 when it was freed, -1 when it was kept (detached, or left
// to the server stop).
int ctx_free_fix(sd_ctx_t *ctx);
// Starts the session's thread fn(ctx) and keeps its record; 0 or -1.
int ctx_start_thread(sd_ctx_t *ctx, const char *name, os_thread_func_t fn);
// Ends every session (stop request and join), then destroys the pool; 0.
int ctx_wait_free_all(void);
