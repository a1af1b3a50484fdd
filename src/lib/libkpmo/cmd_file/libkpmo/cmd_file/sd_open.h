// File commands of a session: open (10), open2 (25), wopen (24) and close
// (11) hand out and take back handles; the handle commands fsync (14), seek
// (15), ftruncate (16), flock (23), finfo (19) and pwritx (50) act on one.
//
// The dispatcher parses, resolves the handle (a value that names no open
// file of the session is answered -4 "Invalid handle."), checks the write
// right, replies and traces; the handlers act through the virtual-file
// layer and add their own fields.
#pragma once

#include "libpack/blobmsg.h"
#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

// Largest block a pattern write fills at once; longer ranges loop.
#define SD_PWRITX_BLOCK 0x100000u

typedef struct sd_req_t sd_req_t;

// Handlers (rows of sd_open_cmds and sd_handle_cmds).
int srv_open(sd_ctx_t *ctx, sd_req_t *req);
int srv_open2(sd_ctx_t *ctx, sd_req_t *req);
int srv_wopen(sd_ctx_t *ctx, sd_req_t *req);
int srv_close(sd_ctx_t *ctx, sd_req_t *req);

int srv_fsync(sd_ctx_t *ctx, sd_req_t *req);
int srv_seek(sd_ctx_t *ctx, sd_req_t *req);
int srv_ftruncate(sd_ctx_t *ctx, sd_req_t *req);
int srv_flock(sd_ctx_t *ctx, sd_req_t *req);
int srv_finfo(sd_ctx_t *ctx, sd_req_t *req);
int srv_pwritex(sd_ctx_t *ctx, sd_req_t *req);

typedef struct sd_cmd_slice_t sd_cmd_slice_t;
// The command rows.
extern const sd_cmd_slice_t sd_open_cmds, sd_handle_cmds;
