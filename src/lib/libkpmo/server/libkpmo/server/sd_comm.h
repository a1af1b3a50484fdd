// The server side of the frames (their format: libkpmo/wire/sd_frame.h).
#pragma once

#include "libkpmo/wire/sd_frame.h"
#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

// Results of the frame readers (server and client).
#define SRV_RECV_OK      0  // a whole frame
#define SRV_RECV_CONN    1  // read error or stop request
#define SRV_RECV_MAGIC   2  // not 'K' 'P'
#define SRV_RECV_NONE    3  // nothing within the read time-out, or the peer closed
#define SRV_RECV_NOMEM   5  // read and dropped: no memory for its body
#define SRV_RECV_SHORT   8  // short header or body, or a root below 4 bytes
#define SRV_RECV_TOO_BIG 9  // root above the session's frame limit
#define SRV_RECV_BUDGET  10 // read and dropped: its buffer would pass the server's budget

// Text of the reply to a request dropped for the memory budget.
#define SD_BUDGET_TEXT "server busy: request memory budget reached, try again later"

// Error text of a command this server lacks.
#define SD_UNSUPPORTED_TEXT "unsupported commands, please upgrade kpmo to the latest version"

// Largest padded root the session accepts now: a small one before login.
u32 srv_frame_limit(const sd_ctx_t *ctx);

// Reads one request into ctx->recv_buf (header word first); *cmd gets the
// command byte. One of the SRV_RECV_ results.
int srv_recv_request(sd_ctx_t *ctx, u32 *cmd);
// Gives back a receive buffer above the initial size (after a large frame,
// on detach): its memory leaves the global budget. Keeps the buffer when
// it is at most keep bytes.
void srv_recv_buf_shrink(sd_ctx_t *ctx, u32 keep);
// Bytes of receive buffers above their initial size, in all sessions.
u64 srv_req_mem_used(void);
// Sends the root (len bytes, header word first) as a reply: 0, 1 when a write
// fails, 8 when len is below 4. Counts the reply in every case.
int kpmo_send_request(sd_ctx_t *ctx, const void *root, u32 len);
// Sends a reply of "errno" (int32) and "errno_str" (string); the writer's
// result, or 5 when the reply cannot be built.
int srv_send_error_reply(sd_ctx_t *ctx, int code, const char *msg);

// The wait check of a session thread (os_file_set_wait_check): 1 when the
// server stops or the peer has gone, so that a file wait ends; else 0.
// arg: the session.
int srv_wait_check(void *arg);
