// The ioctl2 operations of this group that live in files of their own; the
// row table in sd_ioctl2.cpp names them.
#pragma once

#include "libkpmo/server/sd_ns.h"
#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

// File-system queries (sd_fsq.cpp).
int srv_statvfs(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_readlink(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_llsxattr(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_lgetxattr(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_lrmxattr(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_cdir_mt(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_realpath_mt(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_umask(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_get_crc32(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_seekdir(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_telldir(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);

// Variables and runners (sd_ioctl2_var.cpp).
int srv_var_get(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_smart_cmd(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
int srv_run_shell_cmd(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out);
