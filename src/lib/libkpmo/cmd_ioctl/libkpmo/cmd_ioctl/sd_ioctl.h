// ioctl (command 20): small numbered requests of a logged-in client, each
// answered with a status and its message (rows of sd_ioctl_cmds; the
// operations are in sd_ns.h).
#pragma once

#include "libkpmo/wire/sd_codes.h"
#include "libkpmo/server/sd_ns.h"
#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

// Opens the compressor name names ("none", "lz4") for the session's data from
// the next request on; a name of 16 characters or more reopens the current
// one. 0, or -1 with the reason in ctx->err and the old compressor kept.
int srv_pack(sd_ctx_t *ctx, const char *name);

// Installs the operation behind an entry point that another feature serves:
// KPMO_IOCTL_UPDATE (asked only by a user with the shell right on a server
// that may be written) or KPMO_IOCTL_SHELL (its operation returns
// SD_REPLY_NONE when it answered nothing). NULL takes it away again; without
// one the code answers -37 as unsupported. At start-up, before the server
// runs. 0, or -1 for another code.
int srv_ioctl_hook_set(u32 code, sd_ioctl2_fn fn);

typedef struct sd_cmd_slice_t sd_cmd_slice_t;
typedef struct sd_ns_slice_t sd_ns_slice_t;
// The command row and the operations (compressor choice, ping, the path,
// handle and attribute operations).
extern const sd_cmd_slice_t sd_ioctl_cmds;
extern const sd_ns_slice_t sd_ioctl_ns;
