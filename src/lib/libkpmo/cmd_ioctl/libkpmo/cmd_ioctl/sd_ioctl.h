// ioctl (command 20): small numbered requests of a logged-in client, each
// answered with a status and its message (rows of sd_ioctl_cmds; the
// operations are in sd_ns.h).
#pragma once

#include "libkpmo/wire/sd_codes.h"
#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

// Opens the compressor name names ("none", "lz4") for the session's data from
// the next request on; a name of 16 characters or more reopens the current
// one. 0, or -1 with the reason in ctx->err and the old compressor kept.
int srv_pack(sd_ctx_t *ctx, const char *name);

typedef struct sd_cmd_slice_t sd_cmd_slice_t;
typedef struct sd_ns_slice_t sd_ns_slice_t;
// The command row and the operations (compressor choice, ping).
extern const sd_cmd_slice_t sd_ioctl_cmds;
extern const sd_ns_slice_t sd_ioctl_ns;
