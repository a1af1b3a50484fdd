// ioctl (command 20): small numbered requests of a logged-in client, each
// answered with a status and its message (rows of sd_ioctl_cmds; the
// operations are in sd_ns.h).
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

#define SD_IOCTL_CMD 20u

// Sub-codes built so far; every other one answers as unsupported.
#define KPMO_IOCTL_PACK 10001u // selects the compressor of the session's data
#define KPMO_IOCTL_PING 10002u // does nothing, always succeeds

// Opens the compressor name names ("none", "lz4") for the session's data from
// the next request on; a name of 16 characters or more reopens the current
// one. 0, or -1 with the reason in ctx->err and the old compressor kept.
int srv_pack(sd_ctx_t *ctx, const char *name);
