// File commands of a session: open (10), open2 (25), wopen (24) and close
// (11) hand out and take back handles; the handle commands fsync (14), seek
// (15), ftruncate (16), flock (23), finfo (19) and pwritx (50) act on one.
//
// Every handler parses its request (no reply to one that does not parse),
// acts through the virtual-file layer, writes one trace line and replies
// errno, errno_str and its own fields. A handle value that names no open file
// of the session is answered -4 "Invalid handle.".
#pragma once

#include "libpack/blobmsg.h"
#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

// Largest block a pattern write fills at once; longer ranges loop.
#define SD_PWRITX_BLOCK 0x100000u

int srv_open(sd_ctx_t *ctx);
int srv_open2(sd_ctx_t *ctx);
int srv_wopen(sd_ctx_t *ctx);
int srv_close(sd_ctx_t *ctx);

int srv_fsync(sd_ctx_t *ctx);
int srv_seek(sd_ctx_t *ctx);
int srv_ftruncate(sd_ctx_t *ctx);
int srv_flock(sd_ctx_t *ctx);
int srv_finfo(sd_ctx_t *ctx);
int srv_pwritex(sd_ctx_t *ctx);

// Install the handlers into the command table (at start-up); 0.
int sd_open_register(void);
int sd_handle_register(void);

// Shared by the file-command modules.
// Parses the request of code into tb (rows fields, all required); 0 or -1.
int sd_fcmd_parse(sd_ctx_t *ctx, u32 code, blob_attr_t **tb, u32 rows);
int sd_fcmd_add_i32(blob_buf_t *b, const char *name, i32 v);
int sd_fcmd_add_i64(blob_buf_t *b, const char *name, i64 v);
int sd_fcmd_add_str(blob_buf_t *b, const char *name, const char *v);
// Sends the session's reply buffer; built is the OR of the add results.
int sd_fcmd_send(sd_ctx_t *ctx, int built);
// 1 when the session's file accesses are traced: the server's switch or
// the user's.
int sd_fcmd_traced(const sd_ctx_t *ctx);
