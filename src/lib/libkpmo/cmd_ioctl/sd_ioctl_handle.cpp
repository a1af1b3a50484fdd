// Handle operations of the ioctl namespace: rename, mode, owner and
// delete-on-close of a file the session holds open, and its time-outs.
#include <errno.h>
#include <string.h>

#include <string>

#include "sd_ioctl_int.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_fds.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_secrets.h"
#include "libkpmo/server/sd_vfile.h"
#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_at.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_drv.h"

bool sd_ioctl::handle_change_allowed(sd_ctx_t *ctx, vf_handle_t *h, sd_secret_intent_t intent)
{
    if (h == nullptr)
        return true;
    return sd_secret_check_kept(ctx, &h->secret, intent, &ctx->err) != 0;
}

using namespace sd_ioctl;

namespace
{

// The operating-system file behind fd, with its handle for the trace; NULL
// with -4 in the session's record.
os_file_t *file_of(sd_ctx_t *ctx, u32 fd, vf_handle_t **h)
{
    *h = vf_find_file(ctx, fd);
    os_file_t *f = *h != nullptr ? vf_get_os_handle(*h) : nullptr;
    if (f == nullptr)
        VERROR_SET(&ctx->err, VERR_INVALID_HANDLE, nullptr);
    return f;
}

// The file layer answers 1 or 0: 0 or -1 with the session's record set.
int layer_result(sd_ctx_t *ctx, int ok, int *e)
{
    *e = ok ? 0 : (errno != 0 ? errno : EIO);
    return ok ? 0 : sys_fail(ctx, *e);
}

int timeout_op(sd_ctx_t *ctx, u32 fd, const u8 *data, u32 len, bool read)
{
    trace_t tr(ctx);
    verror_clear(&ctx->err);
    const std::string text = text_of(data, len);
    i32 ms = 0;
    if (!num_i32(text, ms) || ms < 0)
        return bad_param(ctx, "error param", text);
    vf_handle_t *h = vf_find_file(ctx, fd);
    if (h == nullptr) {
        VERROR_SET(&ctx->err, VERR_INVALID_HANDLE, nullptr);
        return -1;
    }
    errno = 0;
    const int r = read ? vf_set_read_timeout(h, (u32)ms) : vf_set_write_timeout(h, (u32)ms);
    const int e = r != 0 ? (errno != 0 ? errno : EIO) : 0;
    tr.line(e, "[%s] fd=0x%zx %s_timeout=%d ", vf_get_name(h), (size_t)fd, read ? "read" : "write",
            ms);
    if (r != 0)
        vf_vperror(h, &ctx->err);
    return r != 0 ? -1 : 0;
}

} // namespace

SD_OP(srv_set_name)
{
    trace_t tr(ctx);
    if (!check_write_allowed(ctx))
        return -1;
    const std::string text = text_of(in->data, in->len);
    std::string_view name_v, flag_v;
    i8 flag = 0;
    if (!cut_tab(text, name_v, flag_v))
        return bad_param(ctx, "find 1t error", text);
    if (!num_switch(flag_v, flag))
        return bad_param(ctx, "error param", text);
    vf_handle_t *h = nullptr;
    os_file_t *f = file_of(ctx, in->fd, &h);
    if (f == nullptr || !handle_change_allowed(ctx, h, SD_SECRET_MOVE))
        return -1;
    const std::string name(name_v);
    char canon[SD_PATH_MAX];
    if (!check_rule_allowed(ctx, name.c_str(),
                            SD_CHK_READ | SD_CHK_WRITE | SD_CHK_NOFOLLOW | SD_CHK_MOVE, canon,
                            sizeof canon))
        return -1;
    errno = 0;
    int e = 0;
    const int r = layer_result(ctx, os_file_set_name(f, canon, (u32)(u8)flag) != 0, &e);
    tr.line(e, "[%s] fd=0x%zx name=[%s] ", vf_get_name(h), (size_t)in->fd, canon);
    return r;
}

SD_OP(srv_fchmod)
{
    trace_t tr(ctx);
    if (!check_write_allowed(ctx))
        return -1;
    const std::string text = text_of(in->data, in->len);
    u32 mode = 0;
    if (!num_u32(text, mode))
        return bad_param(ctx, "error param", text);
    vf_handle_t *h = nullptr;
    os_file_t *f = file_of(ctx, in->fd, &h);
    if (f == nullptr || !handle_change_allowed(ctx, h, SD_SECRET_META) ||
        !check_mode_allowed(ctx, mode, 0, &ctx->err))
        return -1;
    errno = 0;
    int e = 0;
    const int r = layer_result(ctx, os_file_fchmod(f, mode & 07777u) != 0, &e);
    tr.line(e, "[%s] fd=0x%zx mode=%u ", vf_get_name(h), (size_t)in->fd, mode);
    return r;
}

SD_OP(srv_fchown)
{
    trace_t tr(ctx);
    if (!check_write_allowed(ctx))
        return -1;
    const std::string text = text_of(in->data, in->len);
    std::string_view u, g;
    u32 uid = 0, gid = 0;
    if (!cut_tab(text, u, g) || !num_u32(u, uid) || !num_u32(g, gid))
        return bad_param(ctx, "error param", text);
    vf_handle_t *h = nullptr;
    os_file_t *f = file_of(ctx, in->fd, &h);
    u32 effect = 0;
    if (f == nullptr || !handle_change_allowed(ctx, h, SD_SECRET_META) ||
        !check_owner_allowed(ctx, uid, gid, &effect, &ctx->err))
        return -1;
    errno = 0;
    int e = 0;
    // A local file changes on its own descriptor, where the set-ID bits the
    // change must drop are dropped too.
    const bool local = f->ops == &g_os_file_local_drv;
    const int ok = local ? os_fd_chown(os_file_get_fd(f), uid, gid, effect) == 0
                         : os_file_fchown(f, uid, gid) != 0;
    const int r = layer_result(ctx, ok, &e);
    tr.line(e, "[%s] fd=0x%zx owner=%u group=%u ", vf_get_name(h), (size_t)in->fd, uid, gid);
    return r;
}

SD_OP(srv_fclose_del)
{
    trace_t tr(ctx);
    if (!check_write_allowed(ctx))
        return -1;
    const std::string text = text_of(in->data, in->len);
    i8 sw = 0;
    if (!num_switch(text, sw))
        return bad_param(ctx, "error param", text);
    vf_handle_t *h = nullptr;
    os_file_t *f = file_of(ctx, in->fd, &h);
    if (f == nullptr || (sw && !handle_change_allowed(ctx, h, SD_SECRET_MOVE)))
        return -1;
    // A mark keeps the file's folder open: it counts in the user's share
    // and stays outside the reserve, judged before it is made.
    if (sw && (!sd_fd_room(ctx, &ctx->err) || vf_share_mark(ctx, h, 1, &ctx->err) != 0))
        return -1;
    errno = 0;
    int e = 0;
    const int made = os_file_set_del_on_close(f, sw) != 0;
    const int why = errno;
    if (!sw || !made)
        vf_share_mark(ctx, h, 0, nullptr);
    errno = why;
    const int r = layer_result(ctx, made, &e);
    tr.line(e, "[%s] fd=0x%zx close_del=%u ", vf_get_name(h), (size_t)in->fd, (u32)(u8)sw);
    return r;
}

SD_OP(srv_set_read_timeout)
{
    return timeout_op(ctx, in->fd, in->data, in->len, true);
}

SD_OP(srv_set_write_timeout)
{
    return timeout_op(ctx, in->fd, in->data, in->len, false);
}
