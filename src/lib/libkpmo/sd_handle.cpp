// Handle commands: fsync, seek, ftruncate, flock, finfo and pwritx on a
// handle the session already holds.
#include <stdio.h>
#include <string.h>

#include "libkpmo/sd_ctx.h"
#include "libkpmo/sd_open.h"
#include "libkpmo/sd_rules.h"
#include "libkpmo/sd_server.h"
#include "libkpmo/sd_vfile.h"
#include "liblog/log.h"
#include "libpal/basic/pl_time.h"
#include "libpal/tframe/pwritex.h"

namespace
{

constexpr u32 CMD_FSYNC = 14, CMD_SEEK = 15, CMD_FTRUNCATE = 16, CMD_FINFO = 19, CMD_FLOCK = 23,
              CMD_PWRITX = 50;

// One request on one handle: its start time, error record and handle.
struct hcmd {
    sd_ctx_t *ctx;
    int traced;
    u64 t;
    verror_t err;
    vf_handle_t *h = nullptr;
    u64 fd = 0;

    explicit hcmd(sd_ctx_t *c) : ctx(c), traced(sd_fcmd_traced(c)), t(traced ? os_clock_ms() : 0)
    {
        verror_clear(&err);
    }
    // Parses and resolves the handle (tb[0] is always fd); -1 when the
    // request does not parse: no reply then.
    int parse(u32 code, blob_attr_t **tb, u32 rows)
    {
        if (sd_fcmd_parse(ctx, code, tb, rows) != 0)
            return -1;
        fd = (u64)blobmsg_get_i64(tb[0]);
        h = vf_find_file(ctx, fd);
        if (h == nullptr)
            vf_vperror(nullptr, &err);
        return 0;
    }
    // After a failed operation: the handle's own record explains it.
    void failed()
    {
        if (h != nullptr)
            vf_vperror(h, &err);
        if (err.code == 0)
            VERROR_SET(&err, VERR_GENERAL_FAILURE, nullptr);
    }
    // Ends the timing; the level of the trace line.
    int level(int timed, int def)
    {
        return log_level_by_elapsed(traced, err.code != 0, &t, timed, def);
    }
    const char *name() const { return h != nullptr ? vf_get_name(h) : ""; }
    const char *msg() const { return err.code == 0 ? "" : verror_msg(&err); }
    // Starts the reply with errno and errno_str; the OR of the add results.
    int reply_head()
    {
        blob_buf_t *b = &ctx->reply;
        return blob_buf_init(b, 2) | sd_fcmd_add_i32(b, "errno", err.code) |
               sd_fcmd_add_str(b, "errno_str", msg());
    }
};

// fsync and ftruncate change the file: a read-only switch set at run time
// holds even for a handle opened before it.
bool write_allowed(hcmd &c)
{
    return c.h != nullptr && check_write_allowed_2(c.ctx, &c.err) != 0;
}

// Writes the pattern through the handle in blocks of at most
// SD_PWRITX_BLOCK bytes, so a peer's length never sizes an allocation.
i64 pattern_write(hcmd &c, i32 mode, u32 len, u64 offset)
{
    if (len == 0)
        return 0;
    pwritex_t px = {};
    px.write = vf_pwrite_cb;
    const u32 block = len < SD_PWRITX_BLOCK ? len : SD_PWRITX_BLOCK;
    if (pwritex_init(&px, c.h, mode, block) != 0) {
        pwritex_free(&px);
        VERROR_SET(&c.err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    const i64 n = pwritex_exec(&px, len, offset);
    pwritex_free(&px);
    if (n < 0)
        c.failed();
    return n;
}

} // namespace

int srv_fsync(sd_ctx_t *ctx)
{
    hcmd c(ctx);
    blob_attr_t *tb[1] = {};
    if (c.parse(CMD_FSYNC, tb, 1) != 0)
        return 2;
    if (write_allowed(c) && vf_fsync(c.h) != 0)
        c.failed();
    const int lvl = c.level(LOG_DBG, LOG_VERB);
    LOG_X(lvl, "[%s] fd=0x%zx time=[%llums] eno=%d [%s]\n", c.name(), (size_t)c.fd,
          (unsigned long long)c.t, (int)c.err.code, c.msg());
    return sd_fcmd_send(ctx, c.reply_head());
}

int srv_seek(sd_ctx_t *ctx)
{
    hcmd c(ctx);
    blob_attr_t *tb[3] = {};
    if (c.parse(CMD_SEEK, tb, 3) != 0)
        return 2;
    const i64 offset = blobmsg_get_i64(tb[1]);
    const int whence = (int)(u32)blobmsg_get_i64(tb[2]);
    i64 pos = -1;
    if (c.h != nullptr) {
        pos = vf_seek(c.h, (u64)offset, whence);
        if (pos < 0) {
            pos = -1;
            c.failed();
        }
    }
    const int lvl = c.level(LOG_VERB, LOG_VERB);
    LOG_X(lvl, "[%s] fd=0x%zx offset=%lli mode=0x%x time=[%llums] eno=%d [%s]\n", c.name(),
          (size_t)c.fd, (long long)offset, (u32)whence, (unsigned long long)c.t, (int)c.err.code,
          c.msg());
    return sd_fcmd_send(ctx, c.reply_head() | sd_fcmd_add_i64(&ctx->reply, "offset", pos));
}

int srv_ftruncate(sd_ctx_t *ctx)
{
    hcmd c(ctx);
    blob_attr_t *tb[2] = {};
    if (c.parse(CMD_FTRUNCATE, tb, 2) != 0)
        return 2;
    const u64 len = (u64)blobmsg_get_i64(tb[1]);
    if (write_allowed(c) && vf_ftruncate(c.h, len) != 0)
        c.failed();
    const int lvl = c.level(LOG_DBG, LOG_VERB);
    LOG_X(lvl, "[%s] fd=0x%zx len=%llu time=[%llums] eno=%d [%s]\n", c.name(), (size_t)c.fd,
          (unsigned long long)len, (unsigned long long)c.t, (int)c.err.code, c.msg());
    return sd_fcmd_send(ctx, c.reply_head());
}

int srv_flock(sd_ctx_t *ctx)
{
    hcmd c(ctx);
    blob_attr_t *tb[4] = {};
    if (c.parse(CMD_FLOCK, tb, 4) != 0)
        return 2;
    const u32 type = (u32)blobmsg_get_i32(tb[1]);
    const u64 offset = (u64)blobmsg_get_i64(tb[2]);
    const u64 len = (u64)blobmsg_get_i64(tb[3]);
    if (c.h != nullptr && vf_flock(c.h, type, offset, len) != 0)
        c.failed();
    const int lvl = c.level(LOG_DBG, LOG_VERB);
    LOG_X(lvl, "[%s] fd=0x%zx time=[%llums] eno=%d [%s]\n", c.name(), (size_t)c.fd,
          (unsigned long long)c.t, (int)c.err.code, c.msg());
    return sd_fcmd_send(ctx, c.reply_head());
}

int srv_finfo(sd_ctx_t *ctx)
{
    hcmd c(ctx);
    blob_attr_t *tb[1] = {};
    if (c.parse(CMD_FINFO, tb, 1) != 0)
        return 2;
    os_file_info_t info = {};
    if (c.h != nullptr && vf_finfo(c.h, &info) != 0) {
        c.failed();
        info = os_file_info_t{};
    }
    info.model[sizeof(info.model) - 1] = '\0';
    const int lvl = c.level(LOG_DBG, LOG_VERB);
    LOG_X(lvl,
          "[%s] fd=0x%zx type=0x%x len=%llu offset=%llu ss=%d info=[%s] time=[%llums] eno=%d "
          "[%s]\n",
          c.name(), (size_t)c.fd, info.type, (unsigned long long)info.size,
          (unsigned long long)info.offset, (int)info.sector_bytes, info.model,
          (unsigned long long)c.t, (int)c.err.code, c.msg());
    blob_buf_t *b = &ctx->reply;
    const int built = c.reply_head() | sd_fcmd_add_i32(b, "type", (i32)info.type) |
                      sd_fcmd_add_i64(b, "len", (i64)info.size) |
                      sd_fcmd_add_i64(b, "offset", (i64)info.offset) |
                      sd_fcmd_add_i32(b, "sector_bytes", (i32)info.sector_bytes) |
                      sd_fcmd_add_str(b, "info", info.model);
    return sd_fcmd_send(ctx, built);
}

int srv_pwritex(sd_ctx_t *ctx)
{
    hcmd c(ctx);
    blob_attr_t *tb[4] = {};
    if (c.parse(CMD_PWRITX, tb, 4) != 0)
        return 2;
    const i32 mode = blobmsg_get_i32(tb[1]);
    const i32 len = blobmsg_get_i32(tb[2]);
    const u64 offset = (u64)blobmsg_get_i64(tb[3]);
    i64 n = -1;
    if (c.h != nullptr) {
        if (len < 0 || mode < 0 || mode > PWRITEX_RANDOM)
            VERROR_SET(&c.err, VERR_INVALID_PARAMETER, "Invalid pattern write mode=0x%x len=%d",
                       (u32)mode, len);
        // The same write check as pwrite: a handle opened before the server
        // turned read-only writes nothing after.
        else if (write_allowed(c))
            n = pattern_write(c, mode, (u32)len, offset);
    }
    const int lvl = c.level(LOG_DBG, LOG_DBG);
    LOG_X(lvl, "[%s] fd=0x%zx mode=0x%x len=%d time=[%llums] eno=%d [%s]\n", c.name(), (size_t)c.fd,
          (u32)mode, len, (unsigned long long)c.t, (int)c.err.code, c.msg());
    return sd_fcmd_send(ctx, c.reply_head() | sd_fcmd_add_i32(&ctx->reply, "len", (i32)n));
}

int sd_handle_register(void)
{
    sd_cmd_set_handler(CMD_FSYNC, srv_fsync);
    sd_cmd_set_handler(CMD_SEEK, srv_seek);
    sd_cmd_set_handler(CMD_FTRUNCATE, srv_ftruncate);
    sd_cmd_set_handler(CMD_FLOCK, srv_flock);
    sd_cmd_set_handler(CMD_FINFO, srv_finfo);
    sd_cmd_set_handler(CMD_PWRITX, srv_pwritex);
    return 0;
}
