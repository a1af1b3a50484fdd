// Handle commands of the stat family: fstat, fstat2, futime and futime2 on
// a file the session holds.
#include <string.h>

#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/cmd_file/sd_open.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_server.h"
#include "libkpmo/cmd_file/sd_stat.h"
#include "libkpmo/server/sd_vfile.h"
#include "liblog/log.h"
#include "libpal/basic/pl_time.h"

namespace
{

// The handle's own record explains a failed operation.
void handle_error(vf_handle_t *h, verror_t *err)
{
    vf_vperror(h, err);
    if (err->code == 0)
        VERROR_SET(err, VERR_GENERAL_FAILURE, nullptr);
}

} // namespace

int srv_fstat(sd_ctx_t *ctx, sd_req_t *req, int long_form)
{
    os_stat_t st = {};
    if (vf_fstat(req->h, &st) != 0)
        handle_error(req->h, &ctx->err);
    return srv_stat_reply(ctx, ctx->err.code, &st, long_form);
}

int srv_fstat1(sd_ctx_t *ctx, sd_req_t *req)
{
    return srv_fstat(ctx, req, 0);
}

int srv_fstat2(sd_ctx_t *ctx, sd_req_t *req)
{
    return srv_fstat(ctx, req, 1);
}

int srv_futime3(sd_ctx_t *ctx, sd_req_t *req, int with_ns)
{
    blob_attr_t **tb = req->tb;
    os_file_times_t times = {};
    times.atime.sec = blobmsg_get_i64(tb[1]);
    times.mtime.sec = blobmsg_get_i64(tb[2]);
    times.ctime.sec = blobmsg_get_i64(tb[3]);
    if (with_ns) {
        times.atime.nsec = (u32)blobmsg_get_i32(tb[4]);
        times.mtime.nsec = (u32)blobmsg_get_i32(tb[5]);
        times.ctime.nsec = (u32)blobmsg_get_i32(tb[6]);
    }
    if (vf_futime(req->h, &times) != 0)
        handle_error(req->h, &ctx->err);
    return ctx->err.code;
}

int srv_futime(sd_ctx_t *ctx, sd_req_t *req)
{
    return srv_futime3(ctx, req, 0);
}

int srv_futime2(sd_ctx_t *ctx, sd_req_t *req)
{
    return srv_futime3(ctx, req, 1);
}

namespace
{
constexpr u32 H = SD_CF_FD | SD_CF_FILE;
const sd_cmd_t k_rows[] = {
    {&sd_proto_FSTAT, H | SD_CF_OK_TEXT, SD_RIGHT_NONE, srv_fstat1},
    {&sd_proto_FSTAT2, H | SD_CF_OK_TEXT, SD_RIGHT_NONE, srv_fstat2},
    // Changing times is a write: a read-only switch holds even for a handle
    // opened before it.
    {&sd_proto_FUTIME, H, SD_RIGHT_WRITE, srv_futime},
    {&sd_proto_FUTIME2, H, SD_RIGHT_WRITE, srv_futime2},
};
} // namespace

const sd_cmd_slice_t sd_fstat_cmds = SD_CMD_SLICE(k_rows);
