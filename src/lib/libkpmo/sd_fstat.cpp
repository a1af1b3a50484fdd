// Handle commands of the stat family: fstat, fstat2, futime and futime2 on
// a file the session holds.
#include <string.h>

#include "libkpmo/sd_ctx.h"
#include "libkpmo/sd_open.h"
#include "libkpmo/sd_rules.h"
#include "libkpmo/sd_server.h"
#include "libkpmo/sd_stat.h"
#include "libkpmo/sd_vfile.h"
#include "liblog/log.h"
#include "libpal/basic/pl_time.h"

namespace
{

constexpr u32 CMD_FSTAT = 21, CMD_FUTIME = 22, CMD_FSTAT2 = 26, CMD_FUTIME2 = 27;
constexpr u32 FUTIME_ROWS = 4, FUTIME2_ROWS = 7;

// The handle's own record explains a failed operation; an unknown handle
// gives -4.
void handle_error(vf_handle_t *h, verror_t *err)
{
    vf_vperror(h, err);
    if (err->code == 0)
        VERROR_SET(err, VERR_GENERAL_FAILURE, nullptr);
}

} // namespace

int srv_fstat(sd_ctx_t *ctx, int long_form)
{
    const int traced = sd_fcmd_traced(ctx);
    u64 t = traced ? os_clock_ms() : 0;
    os_stat_t st = {};
    verror_t err;
    verror_clear(&err);
    blob_attr_t *tb[1] = {};
    if (sd_fcmd_parse(ctx, long_form ? CMD_FSTAT2 : CMD_FSTAT, tb, 1) != 0)
        return 2;
    const u64 fd = (u64)blobmsg_get_i64(tb[0]);
    vf_handle_t *h = vf_find_file(ctx, fd);
    if (h == nullptr || vf_fstat(h, &st) != 0)
        handle_error(h, &err);
    const int lvl = log_level_by_elapsed(traced, err.code != 0, &t, LOG_DBG, LOG_VERB);
    LOG_X(lvl, "[%s] fd=0x%zx time=[%llums] eno=%d [%s]\n", vf_get_name(h), (size_t)fd,
          (unsigned long long)t, (int)err.code, err.code == 0 ? "" : verror_msg(&err));
    return srv_stat_reply(ctx, err.code, &st, long_form);
}

int srv_fstat1(sd_ctx_t *ctx)
{
    return srv_fstat(ctx, 0);
}

int srv_fstat2(sd_ctx_t *ctx)
{
    return srv_fstat(ctx, 1);
}

int srv_futime3(sd_ctx_t *ctx, int with_ns)
{
    const int traced = sd_fcmd_traced(ctx);
    u64 t = traced ? os_clock_ms() : 0;
    verror_t err;
    verror_clear(&err);
    // futime reads the first four rows of the shared table.
    u32 n = 0;
    const blobmsg_policy_t *pol = sd_cmd_policy(with_ns ? CMD_FUTIME2 : CMD_FUTIME, &n);
    const u32 rows = with_ns ? FUTIME2_ROWS : FUTIME_ROWS;
    blob_attr_t *tb[FUTIME2_ROWS] = {};
    if (pol == nullptr || n < rows || ctx->recv_len < 4 ||
        blobmsg_parse(pol, (int)rows, tb, ctx->recv_buf + 4, ctx->recv_len - 4) != 0)
        return 2;
    for (u32 i = 0; i < rows; i++)
        if (tb[i] == nullptr)
            return 2;
    const u64 fd = (u64)blobmsg_get_i64(tb[0]);
    os_file_times_t times = {};
    times.atime.sec = blobmsg_get_i64(tb[1]);
    times.mtime.sec = blobmsg_get_i64(tb[2]);
    times.ctime.sec = blobmsg_get_i64(tb[3]);
    if (with_ns) {
        times.atime.nsec = (u32)blobmsg_get_i32(tb[4]);
        times.mtime.nsec = (u32)blobmsg_get_i32(tb[5]);
        times.ctime.nsec = (u32)blobmsg_get_i32(tb[6]);
    }
    vf_handle_t *h = nullptr;
    // Changing times is a write: a read-only switch holds even for a handle
    // opened before it.
    if (check_write_allowed_2(ctx, &err)) {
        h = vf_find_file(ctx, fd);
        if (h == nullptr || vf_futime(h, &times) != 0)
            handle_error(h, &err);
    }
    const char *msg = err.code == 0 ? "" : verror_msg(&err);
    const int lvl = log_level_by_elapsed(traced, err.code != 0, &t, LOG_DBG, LOG_VERB);
    LOG_X(lvl, "[%s] fd=0x%zx time=[%llums] eno=%d [%s]\n", vf_get_name(h), (size_t)fd,
          (unsigned long long)t, (int)err.code, msg);
    blob_buf_t *b = &ctx->reply;
    const int built = blob_buf_init(b, 2) | sd_fcmd_add_i32(b, "errno", err.code) |
                      sd_fcmd_add_str(b, "errno_str", msg);
    return sd_fcmd_send(ctx, built);
}

int srv_futime(sd_ctx_t *ctx)
{
    return srv_futime3(ctx, 0);
}

int srv_futime2(sd_ctx_t *ctx)
{
    return srv_futime3(ctx, 1);
}

int sd_fstat_register(void)
{
    sd_cmd_set_handler(CMD_FSTAT, srv_fstat1);
    sd_cmd_set_handler(CMD_FSTAT2, srv_fstat2);
    sd_cmd_set_handler(CMD_FUTIME, srv_futime);
    sd_cmd_set_handler(CMD_FUTIME2, srv_futime2);
    return 0;
}
