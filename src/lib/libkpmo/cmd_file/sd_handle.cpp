// Handle commands: fsync, seek, ftruncate, flock, finfo and pwritx on a
// handle the session already holds.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/cmd_file/sd_open.h"
#include "libkpmo/wire/sd_proto.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_server.h"
#include "libkpmo/server/sd_vfile.h"
#include "liblog/log.h"
#include "libpal/basic/pl_time.h"
#include "libpal/tframe/pwritex.h"

namespace
{

// The handle's own record explains a failed operation.
int failed(sd_ctx_t *ctx, sd_req_t *req)
{
    vf_vperror(req->h, &ctx->err);
    if (ctx->err.code == 0)
        VERROR_SET(&ctx->err, VERR_GENERAL_FAILURE, nullptr);
    return ctx->err.code;
}

// Writes the pattern through the handle in blocks of at most
// SD_PWRITX_BLOCK bytes, so a peer's length never sizes an allocation.
i64 pattern_write(sd_ctx_t *ctx, sd_req_t *req, i32 mode, u32 len, u64 offset)
{
    if (len == 0)
        return 0;
    pwritex_t px = {};
    px.write = vf_pwrite_cb;
    const u32 block = len < SD_PWRITX_BLOCK ? len : SD_PWRITX_BLOCK;
    if (pwritex_init(&px, req->h, mode, block) != 0) {
        pwritex_free(&px);
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    const i64 n = pwritex_exec(&px, len, offset);
    pwritex_free(&px);
    if (n < 0)
        failed(ctx, req);
    return n;
}

} // namespace

int srv_fsync(sd_ctx_t *ctx, sd_req_t *req)
{
    return vf_fsync(req->h) != 0 ? failed(ctx, req) : 0;
}

int srv_seek(sd_ctx_t *ctx, sd_req_t *req)
{
    const i64 offset = blobmsg_get_i64(req->tb[1]);
    const int whence = (int)(u32)blobmsg_get_i64(req->tb[2]);
    i64 pos = vf_seek(req->h, (u64)offset, whence);
    if (pos < 0) {
        pos = -1;
        failed(ctx, req);
    }
    sd_req_note(req, "offset=%lli mode=0x%x ", (long long)offset, (u32)whence);
    return sd_reply_i64(ctx, "offset", pos) == 0 ? ctx->err.code : SD_REPLY_NONE;
}

int srv_ftruncate(sd_ctx_t *ctx, sd_req_t *req)
{
    const u64 len = (u64)blobmsg_get_i64(req->tb[1]);
    sd_req_note(req, "len=%llu ", (unsigned long long)len);
    return vf_ftruncate(req->h, len) != 0 ? failed(ctx, req) : 0;
}

int srv_flock(sd_ctx_t *ctx, sd_req_t *req)
{
    const u32 type = (u32)blobmsg_get_i32(req->tb[1]);
    const u64 offset = (u64)blobmsg_get_i64(req->tb[2]);
    const u64 len = (u64)blobmsg_get_i64(req->tb[3]);
    const u32 wait_ms = ctx->conf != nullptr ? ctx->conf->lock_wait : 0;
    if (type == OS_FILE_LOCK_UN || (type & OS_FILE_LOCK_NB) != 0 || wait_ms == 0)
        return vf_flock(req->h, type, offset, len) != 0 ? failed(ctx, req) : 0;
    // A waiting lock polls without blocking, so it ends on time, on a stop
    // and when the client has gone, instead of holding the session thread.
    const u64 deadline = os_clock_ms() + wait_ms;
    u32 pause = 1;
    for (;;) {
        if (vf_flock(req->h, type | OS_FILE_LOCK_NB, offset, len) == 0)
            return 0;
        const int code = failed(ctx, req);
        if (code != VERR_TRY_AGAIN && code != VERR_ACCESS_DENIED)
            return code;
        const u64 now = os_clock_ms();
        if (now >= deadline || __atomic_load_n(&ctx->nc.req_stop, __ATOMIC_ACQUIRE) != 0 ||
            os_file_wait_check() != 0) {
            VERROR_SET(&ctx->err, VERR_TIMEOUT, "lock wait timed out after %u ms", wait_ms);
            return VERR_TIMEOUT;
        }
        os_msleep((u32)std::min<u64>(pause, deadline - now));
        pause = std::min<u32>(pause * 2, 50);
    }
}

int srv_finfo(sd_ctx_t *ctx, sd_req_t *req)
{
    os_file_info_t info = {};
    if (vf_finfo(req->h, &info) != 0) {
        failed(ctx, req);
        info = os_file_info_t{};
    }
    info.model[sizeof(info.model) - 1] = '\0';
    sd_req_note(req, "type=0x%x len=%llu offset=%llu ss=%d info=[%s] ", info.type,
                (unsigned long long)info.size, (unsigned long long)info.offset,
                (int)info.sector_bytes, info.model);
    const int built = sd_reply_i32(ctx, "type", (i32)info.type) |
                      sd_reply_i64(ctx, "len", (i64)info.size) |
                      sd_reply_i64(ctx, "offset", (i64)info.offset) |
                      sd_reply_i32(ctx, "sector_bytes", (i32)info.sector_bytes) |
                      sd_reply_str(ctx, "info", info.model);
    return built == 0 ? ctx->err.code : SD_REPLY_NONE;
}

int srv_pwritex(sd_ctx_t *ctx, sd_req_t *req)
{
    const i32 mode = blobmsg_get_i32(req->tb[1]);
    const i32 len = blobmsg_get_i32(req->tb[2]);
    const u64 offset = (u64)blobmsg_get_i64(req->tb[3]);
    i64 n = -1;
    if (len < 0 || mode < 0 || mode > PWRITEX_RANDOM)
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "Invalid pattern write mode=0x%x len=%d",
                   (u32)mode, len);
    else
        n = pattern_write(ctx, req, mode, (u32)len, offset);
    sd_req_note(req, "mode=0x%x len=%d ", (u32)mode, len);
    return sd_reply_i32(ctx, "len", (i32)n) == 0 ? ctx->err.code : SD_REPLY_NONE;
}

namespace
{
constexpr u32 H = SD_CF_FD | SD_CF_FILE;
// fsync, ftruncate and pwritx change the file: a read-only switch set at run
// time holds even for a handle opened before it.
const sd_cmd_t k_rows[] = {
    {&sd_proto_FSYNC, H, SD_RIGHT_WRITE, srv_fsync},
    {&sd_proto_SEEK, H, SD_RIGHT_NONE, srv_seek, -1, 0},
    {&sd_proto_FTRUNCATE, H, SD_RIGHT_WRITE, srv_ftruncate},
    {&sd_proto_FLOCK, H, SD_RIGHT_NONE, srv_flock},
    {&sd_proto_FINFO, H, SD_RIGHT_NONE, srv_finfo},
    {&sd_proto_PWRITX, H, SD_RIGHT_WRITE, srv_pwritex, -1, -1},
};
} // namespace

const sd_cmd_slice_t sd_handle_cmds = SD_CMD_SLICE(k_rows);
