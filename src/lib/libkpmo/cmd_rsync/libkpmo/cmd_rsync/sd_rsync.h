// rsync-style services of a session (ioctl2 10150-10161): the signature of a
// server file, the delta of a server file against a client's signature, and
// the patch of a server file by a client's delta, over the jobs of
// librsync2; and the link (ioctl 10202) by which a second connection of the
// same user shares a session's rsync context. The context is counted: it
// lives until the last session that holds it lets it go.
#pragma once

#include "libkpmo/wire/sd_codes.h"
#include "libpal/basic/pl_types.h"
#include "libpal/os/os_stat.h"

typedef struct sd_ctx_t sd_ctx_t;
typedef struct sd_ns_slice_t sd_ns_slice_t;
typedef struct sd_ns_in_t sd_ns_in_t;
typedef struct sd_ns_out_t sd_ns_out_t;

// The operations: ioctl2 10150-10161 and ioctl 10202.
extern const sd_ns_slice_t sd_rsync_ns;

// Registers the session slot of the rsync context; at start-up, before the
// server runs. 0 or -1.
int sd_rsync_register(void);

// The session's rsync context is shared with another session (1), its own
// (0), or there is none (-1).
int sd_rsync_linked(const sd_ctx_t *ctx);

// Reads a file attribute text ("type\tmode\tmode2\tctime\tmtime\tatime\tuid\t
// gid": decimal, then three and three hexadecimal numbers, then two decimal
// ones) into attr. 8, or -1 for any other text.
int sd_rsync_scan_attr(const char *text, os_file_attr_t *attr);

// The operations (sd_ioctl2_fn of sd_ns.h): 0, or a negative status with
// ctx->err filled.
int srv_rsync_init(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_rsync_exit(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_rsync_sig_open(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_rsync_sig_read(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_rsync_sig_close(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_rsync_delta_open(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_rsync_delta_write(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_rsync_delta_read(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_rsync_delta_close(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_rsync_patch_open(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_rsync_patch_write(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_rsync_patch_close(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
// ioctl 10202: "session id\titem"; item "rsync" takes that session's rsync
// context (same user only), counted, so that neither session frees it under
// the other.
int kpmo_srv_link_ctx_item(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
