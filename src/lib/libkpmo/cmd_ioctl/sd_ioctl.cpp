// ioctl (command 20) and ioctl2 (command 8): two encodings of one namespace
// of numbered operations. ioctl passes a text and answers a status; ioctl2
// passes bytes and answers data as well.
#include "libkpmo/cmd_ioctl/sd_ioctl.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <string>

#include "libkpmo/cmd_ioctl/sd_ioctl2.h"
#include "sd_ioctl_int.h"
#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_ns.h"
#include "libkpmo/server/sd_server.h"
#include "liblog/log.h"

namespace
{

using sd_ioctl::tracing;

// Entry points that the features serving them (self-update, remote shell)
// install at start-up with srv_ioctl_hook_set.
sd_ioctl2_fn g_hooks[2] = {};

int hook_index(u32 code)
{
    switch (code) {
    case KPMO_IOCTL_UPDATE:
        return 0;
    case KPMO_IOCTL_SHELL:
        return 1;
    default:
        return -1;
    }
}

int unsupported(sd_ctx_t *ctx, u32 code)
{
    LOGE("cmd=%d error: unsupported command\n", (int)code);
    VERROR_SET(&ctx->err, VERR_NOT_SUPPORTED, SD_UNSUPPORTED_TEXT);
    return -1;
}

int run_hook(sd_ctx_t *ctx, u32 code, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    const sd_ioctl2_fn fn = __atomic_load_n(&g_hooks[hook_index(code)], __ATOMIC_ACQUIRE);
    if (fn == nullptr)
        return unsupported(ctx, code);
    return fn(ctx, in, out);
}

// Running the update script is the administrator's: the shell right, on a
// server that may be written.
int op_update(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    if (!check_shell_allowed(ctx) || !check_write_allowed(ctx))
        return -1;
    return run_hook(ctx, KPMO_IOCTL_UPDATE, in, out);
}

// The remote shell decides its own right (the denial travels in its
// request); it answers nothing when it ran.
int op_shell(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    return run_hook(ctx, KPMO_IOCTL_SHELL, in, out);
}

// The times of a path, following a final link or not.
int op_utime(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    return srv_utime2(ctx, in->data, in->len, false);
}

int op_lutime(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    return srv_utime2(ctx, in->data, in->len, true);
}

// File attributes through a handle: on the open file, or on its name once
// closed.
int op_file_stat_set(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    return srv_file_stat_set(ctx, in->fd, 0, in->data, in->len);
}

int op_close_stat(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    return srv_file_stat_set(ctx, in->fd, 1, in->data, in->len);
}

// The compressor choice through either encoding: the name ends at its NUL
// or at the data's end.
int op_pack(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    char name[ZCOMP_NAME_SIZE + 1] = {};
    const u8 *data = in->data;
    const u32 n = data != nullptr ? (u32)strnlen(reinterpret_cast<const char *>(data), in->len) : 0;
    // A name too long for the copy stays too long for srv_pack.
    if (n != 0)
        memcpy(name, data, std::min<u32>(n, ZCOMP_NAME_SIZE));
    return srv_pack(ctx, name);
}

int op_ping(sd_ctx_t *, const sd_ns_in_t *, sd_ns_out_t *)
{
    return 0;
}

// The operation of code for the encoding, after its right; NULL with the
// reason in ctx->err.
const sd_ns_op_t *ns_op(sd_ctx_t *ctx, u32 code, u32 encoding)
{
    const sd_ns_op_t *op = sd_ns_find(code, encoding);
    if (op == nullptr) {
        LOGE("cmd=%d error: unsupported command\n", (int)code);
        VERROR_SET(&ctx->err, VERR_NOT_SUPPORTED, SD_UNSUPPORTED_TEXT);
        return nullptr;
    }
    return sd_right_check(ctx, (sd_right_t)op->right) ? op : nullptr;
}

int srv_ioctl(sd_ctx_t *ctx, sd_req_t *req)
{
    const u32 fd = (u32)blobmsg_get_i64(req->tb[0]);
    const u32 code = (u32)blobmsg_get_i32(req->tb[1]);
    // The text ends at its NUL or at the field's end: a private copy with its
    // own NUL, so no operation reads past the field and each may cut it.
    const char *data = static_cast<const char *>(blobmsg_data(req->tb[3]));
    const u32 dlen = blobmsg_data_len(req->tb[3]);
    std::string text;
    try {
        text.assign(data, strnlen(data, dlen));
    } catch (const std::bad_alloc &) {
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, nullptr);
        return VERR_NO_MEMORY;
    }
    const sd_ns_op_t *op = ns_op(ctx, code, SD_NS_IOCTL);
    if (op == nullptr)
        return ctx->err.code != 0 ? ctx->err.code : VERR_GENERAL_FAILURE;
    const i32 rlen = blobmsg_get_i32(req->tb[2]);
    const sd_ns_in_t in = {fd, reinterpret_cast<const u8 *>(text.c_str()), (u32)text.size() + 1,
                           rlen > 0 ? (u32)rlen : 0};
    // ioctl answers a status alone: the operation gets no buffer.
    sd_ns_out_t none = {nullptr, 0, 0};
    const int r = op->fn(ctx, &in, &none);
    if (r == SD_REPLY_NONE)
        return SD_REPLY_NONE;
    if (r != 0 && ctx->err.code == VERR_NO_MEMORY)
        sd_req_note(req, "%s: ", op->name);
    if (r != 0)
        return ctx->err.code != 0 ? ctx->err.code : VERR_GENERAL_FAILURE;
    return 0;
}

// The reply of ioctl2 after its status: the bytes the operation wrote.
int add_answer(sd_ctx_t *ctx, const sd_ns_out_t &out)
{
    void *dst = nullptr;
    blob_attr_t *a = sd_reply_bin(ctx, "data", out.len, &dst);
    if (a == nullptr)
        return -1;
    if (out.len != 0)
        memcpy(dst, out.buf, out.len);
    return sd_reply_bin_len(ctx, a, out.len);
}

int srv_ioctl2(sd_ctx_t *ctx, sd_req_t *req)
{
    const sd_ns_in_t in = {(u32)blobmsg_get_i64(req->tb[0]),
                           static_cast<const u8 *>(blobmsg_data(req->tb[2])),
                           blobmsg_data_len(req->tb[2]), 0};
    const u32 code = (u32)blobmsg_get_i32(req->tb[1]);
    const i32 olen_in = blobmsg_get_i32(req->tb[3]);
    ctx->attach_to = nullptr;
    sd_ns_out_t out = {nullptr, 0, 0};
    // The answer buffer is sized by the client: bounded before it is had.
    if (olen_in < 0 || (u32)olen_in > SD_IOCTL2_OLEN_MAX) {
        LOGE("cmd=%u olen=%d error: above %u\n", code, olen_in, SD_IOCTL2_OLEN_MAX);
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "olen=%d above %u", olen_in,
                   SD_IOCTL2_OLEN_MAX);
        return add_answer(ctx, out) == 0 ? ctx->err.code : SD_REPLY_NONE;
    }
    if (olen_in != 0) {
        out.buf = static_cast<char *>(zcomp_alloc_align_pagesize(&ctx->zc, (u32)olen_in));
        if (out.buf == nullptr) {
            VERROR_SET(&ctx->err, VERR_NO_MEMORY, nullptr);
            return add_answer(ctx, out) == 0 ? VERR_NO_MEMORY : SD_REPLY_NONE;
        }
        out.cap = (u32)olen_in;
        out.buf[0] = '\0';
    }
    const sd_ns_op_t *op = ns_op(ctx, code, SD_NS_IOCTL2);
    int r = -1;
    if (op != nullptr)
        r = op->fn(ctx, &in, &out);
    // Only what the operation counted goes out: the rest of the buffer holds
    // earlier answers, this session's or, once the memory was another
    // session's, other users'.
    if (out.len > out.cap)
        out.len = 0;
    if (r < 0) {
        if (ctx->err.code == 0)
            VERROR_SET(&ctx->err, r, nullptr);
        // The answer's one line names the operation that had no memory.
        if (ctx->err.code == VERR_NO_MEMORY && op != nullptr)
            sd_req_note(req, "%s: ", op->name);
        // A failed resend request answers nothing: the client reads the
        // next frame as the missed reply.
        if (code == KPMO_IOCTL2_ATTACH_CTX_REPLY && op != nullptr)
            return SD_REPLY_NONE;
        return add_answer(ctx, out) == 0 ? ctx->err.code : SD_REPLY_NONE;
    }
    if (r > 0)
        req->ok_text = verr2str(VERR_OK);
    sd_ctx_t *target = ctx->attach_to;
    ctx->attach_to = nullptr;
    if (target == nullptr)
        return add_answer(ctx, out) == 0 ? 0 : SD_REPLY_NONE;
    // The hand-over follows the reply, or replaces it with target's last one.
    if (!ctx->attach_resend) {
        if (sd_reply_status(ctx, req, 0) != 0 || add_answer(ctx, sd_ns_out_t{}) != 0 ||
            sd_reply_send(ctx) != 0) {
            ctx_release_claim(target);
            return SD_REPLY_NONE;
        }
    }
    srv_attach_ctx_reply(ctx, target, ctx->attach_resend);
    return SD_REPLY_NONE;
}

#define IOCTL_OP(code, name, fn)                                                                   \
    {                                                                                              \
        code, name, SD_NS_IOCTL, SD_RIGHT_NONE, fn                                                 \
    }

// Every operation judges its own paths and rights, so that each refusal
// carries the access rules' own status and text.
const sd_ns_op_t k_ops[] = {
    {KPMO_IOCTL_PACK, "pack", SD_NS_IOCTL, SD_RIGHT_NONE, op_pack},
    IOCTL_OP(KPMO_IOCTL_PING, "ping", op_ping),
    IOCTL_OP(KPMO_IOCTL_CWD_TEST, "cwd_test", sd_op_cwd_test),
    IOCTL_OP(KPMO_IOCTL_CHDIR, "chdir", srv_chdir),
    IOCTL_OP(KPMO_IOCTL_TOUCH, "touch", srv_touch),
    IOCTL_OP(KPMO_IOCTL_MKDIR, "mkdir", srv_mkdir),
    IOCTL_OP(KPMO_IOCTL_RMDIR, "rmdir", srv_rmdir),
    IOCTL_OP(KPMO_IOCTL_REMOVE, "remove", srv_remove),
    IOCTL_OP(KPMO_IOCTL_RENAME, "rename", srv_rename),
    IOCTL_OP(KPMO_IOCTL_SET_ATTRIB, "set_attrib", srv_set_attrib),
    IOCTL_OP(KPMO_IOCTL_ACCESS, "access", srv_access),
    IOCTL_OP(KPMO_IOCTL_MKDIR2, "mkdir2", srv_mkdir2),
    IOCTL_OP(KPMO_IOCTL_MKNOD, "mknod", srv_mknod),
    IOCTL_OP(KPMO_IOCTL_MKFIFO, "mkfifo", srv_mkfifo),
    IOCTL_OP(KPMO_IOCTL_LINK, "link", srv_link),
    IOCTL_OP(KPMO_IOCTL_SYMLINK, "symlink", srv_symlink),
    IOCTL_OP(KPMO_IOCTL_CHMOD, "chmod", srv_chmod),
    IOCTL_OP(KPMO_IOCTL_LCHMOD, "lchmod", srv_lchmod),
    IOCTL_OP(KPMO_IOCTL_CHOWN, "chown", srv_chown),
    IOCTL_OP(KPMO_IOCTL_LCHOWN, "lchown", srv_lchown),
    IOCTL_OP(KPMO_IOCTL_UTIME, "utime", op_utime),
    IOCTL_OP(KPMO_IOCTL_LUTIME, "lutime", op_lutime),
    IOCTL_OP(KPMO_IOCTL_TRUNCATE, "truncate", srv_truncate),
    IOCTL_OP(KPMO_IOCTL_RMDIR2, "rmdir2", srv_rmdir2),
    IOCTL_OP(KPMO_IOCTL_REMOVE2, "remove2", srv_remove2),
    IOCTL_OP(KPMO_IOCTL_SET_STAT, "set_file_stat", srv_set_file_stat),
    IOCTL_OP(KPMO_IOCTL_FSTAT_SET, "file_stat_set", op_file_stat_set),
    IOCTL_OP(KPMO_IOCTL_CREATE_STAT, "create_file_stat", srv_create_file_stat),
    IOCTL_OP(KPMO_IOCTL_CREATE_ZZ, "create_file_stat_zz", srv_create_file_stat_zz),
    IOCTL_OP(KPMO_IOCTL_MKDIRS, "mkdirs", srv_mkdirs),
    IOCTL_OP(KPMO_IOCTL_CLOSE_STAT, "close_stat", op_close_stat),
    IOCTL_OP(KPMO_IOCTL_RD_TIMEOUT, "set_read_timeout", srv_set_read_timeout),
    IOCTL_OP(KPMO_IOCTL_SET_NAME, "set_name", srv_set_name),
    IOCTL_OP(KPMO_IOCTL_FCHMOD, "fchmod", srv_fchmod),
    IOCTL_OP(KPMO_IOCTL_FCHOWN, "fchown", srv_fchown),
    IOCTL_OP(KPMO_IOCTL_FCLOSE_DEL, "fclose_del", srv_fclose_del),
    IOCTL_OP(KPMO_IOCTL_WR_TIMEOUT, "set_write_timeout", srv_set_write_timeout),
    IOCTL_OP(KPMO_IOCTL_UPDATE, "update", op_update),
    IOCTL_OP(KPMO_IOCTL_SHELL, "shell", op_shell),
    {KPMO_IOCTL2_LDIRENT, "file_ldirent", SD_NS_IOCTL2, SD_RIGHT_NONE, srv_file_ldirent},
};

const sd_cmd_t k_rows[] = {
    {&sd_proto_IOCTL, 0, SD_RIGHT_NONE, srv_ioctl},
    {&sd_proto_IOCTL2, 0, SD_RIGHT_NONE, srv_ioctl2},
};

} // namespace

const sd_ns_slice_t sd_ioctl_ns = {k_ops, (u32)(sizeof(k_ops) / sizeof(k_ops[0]))};
const sd_cmd_slice_t sd_ioctl_cmds = SD_CMD_SLICE(k_rows);

int srv_ioctl_hook_set(u32 code, sd_ioctl2_fn fn)
{
    const int i = hook_index(code);
    if (i < 0)
        return -1;
    __atomic_store_n(&g_hooks[i], fn, __ATOMIC_RELEASE);
    return 0;
}

int srv_pack(sd_ctx_t *ctx, const char *name)
{
    zcomp_t *zc = &ctx->zc;
    char old_name[ZCOMP_NAME_SIZE];
    memcpy(old_name, zc->name, sizeof(old_name));
    const u32 old_id = zc->id;
    const size_t n = strnlen(name, sizeof(zc->name));
    if (n < sizeof(zc->name))
        memcpy(zc->name, name, n + 1);
    else
        zc->name[0] = '\0';
    const int r = zcomp_open_ex(zc);
    LOG_X(log_level_by_result(1, r != 0, tracing(ctx) ? LOG_DBG : LOG_VERB, LOG_VERB),
          "[%s] ret=%d\n", zc->name, r);
    if (r == 0)
        return 0;
    VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "unknown compressor [%.*s]",
               (int)strnlen(name, 64), name);
    // The failed open closed the old compressor: the session keeps it.
    memcpy(zc->name, old_name, sizeof(old_name));
    zc->id = old_id;
    if (zcomp_open_ex(zc) != 0) {
        zc->name[0] = '\0';
        zc->id = ZCOMP_ID_NONE;
        zcomp_open_ex(zc);
    }
    return -1;
}
