// ioctl2 dispatch and the session-recovery sub-codes.
#include "libkpmo/sd_ioctl2.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libkpmo/sd_comm.h"
#include "libkpmo/sd_ctx.h"
#include "libkpmo/sd_server.h"
#include "liblog/log.h"
#include "libpal/basic/pl_coding.h"

namespace
{

struct op_row {
    u32 code;
    sd_ioctl2_fn fn;
};

constexpr u32 OPS_MAX = 128;
op_row g_ops[OPS_MAX];
u32 g_nops;

sd_ioctl2_fn op_find(u32 code)
{
    for (u32 i = 0; i < g_nops; i++)
        if (g_ops[i].code == code)
            return g_ops[i].fn;
    return nullptr;
}

int op_set_free_on_end(sd_ctx_t *ctx, u32, const u8 *data, u32 len, char *, u32 *olen)
{
    ctx->free_on_end = sd_ioctl2_id(data, len) != 0 ? 1 : 0;
    *olen = 0;
    return 0;
}

int op_get_id(sd_ctx_t *ctx, u32, const u8 *, u32, char *out, u32 *olen)
{
    return sd_ioctl2_text(out, olen, "%llu", (unsigned long long)ctx->id);
}

struct text_arg {
    char *out;
    u32 *olen;
};

int reply_count_of(sd_ctx_t *t, void *arg)
{
    text_arg *a = static_cast<text_arg *>(arg);
    sd_ioctl2_text(a->out, a->olen, "%llu",
                   (unsigned long long)__atomic_load_n(&t->reply_count, __ATOMIC_RELAXED));
    LOGD("pctx=0x%zx idx=%s\n", (size_t)t, a->out != nullptr ? a->out : "");
    return 0;
}

int op_last_cmd_idx(sd_ctx_t *ctx, u32, const u8 *data, u32 len, char *out, u32 *olen)
{
    const u64 id = sd_ioctl2_id(data, len);
    text_arg a{out, olen};
    if (id == 0)
        return reply_count_of(ctx, &a);
    return ctx_with_session(ctx, id, reply_count_of, &a);
}

int run_status_of(sd_ctx_t *t, void *arg)
{
    text_arg *a = static_cast<text_arg *>(arg);
    sd_ioctl2_text(a->out, a->olen, "%d", t->thread != nullptr ? 1 : 0);
    LOGD("pctx=0x%zx status=%s\n", (size_t)t, a->out != nullptr ? a->out : "");
    return 0;
}

int op_run_status(sd_ctx_t *ctx, u32, const u8 *data, u32 len, char *out, u32 *olen)
{
    text_arg a{out, olen};
    return ctx_with_session(ctx, sd_ioctl2_id(data, len), run_status_of, &a);
}

int stop_of(sd_ctx_t *t, void *)
{
    LOGD("pctx=0x%zx\n", (size_t)t);
    // Its thread sees the word at its next failed read and ends detached.
    __atomic_store_n(&t->nc.req_stop, SD_STOP_CLIENT, __ATOMIC_RELEASE);
    return 0;
}

int op_req_stop(sd_ctx_t *ctx, u32, const u8 *data, u32 len, char *, u32 *olen)
{
    *olen = 0;
    return ctx_with_session(ctx, sd_ioctl2_id(data, len), stop_of, nullptr);
}

int attach(sd_ctx_t *ctx, const u8 *data, u32 len, u32 *olen, bool resend)
{
    *olen = 0;
    sd_ctx_t *target = nullptr;
    const int r = ctx_claim(ctx, sd_ioctl2_id(data, len), 1, &target);
    if (r != 0)
        return r;
    // The hand-over itself follows the reply (or, for a resend, replaces it).
    ctx->attach_to = target;
    ctx->attach_resend = resend ? 1 : 0;
    return 0;
}

int op_attach(sd_ctx_t *ctx, u32, const u8 *data, u32 len, char *, u32 *olen)
{
    return attach(ctx, data, len, olen, false);
}

int op_attach_reply(sd_ctx_t *ctx, u32, const u8 *data, u32 len, char *, u32 *olen)
{
    return attach(ctx, data, len, olen, true);
}

// Builds and sends the reply of an operation's result; the send result, or 5
// when the reply cannot be built.
int send_reply(sd_ctx_t *ctx, int r, const char *out, u32 olen)
{
    blob_buf_t *b = &ctx->reply;
    const i32 code = r < 0 ? (ctx->err.code != 0 ? ctx->err.code : r) : 0;
    const char *msg = r == 0 ? "" : (r > 0 ? verr2str(VERR_OK) : verror_msg(&ctx->err));
    u8 be[4];
    pl_put_be32(be, (u32)code);
    void *dst = nullptr;
    if (blob_buf_init(b, 2) != 0 || blobmsg_add_field(b, 6, "errno", be, 4) != 0 ||
        blobmsg_add_field(b, 4, "errno_str", msg, (u32)strlen(msg) + 1) != 0 ||
        blobmsg_alloc_binary_buffer(b, "data", olen, &dst) == nullptr) {
        LOGD("blobmsg_alloc_binary_buffer failed\n");
        return SRV_RECV_NOMEM;
    }
    if (olen != 0 && out != nullptr)
        memcpy(dst, out, olen);
    return kpmo_send_request(ctx, b->buf, kpmo_frame_root_len(pl_get_be32(b->buf)));
}

} // namespace

int sd_ioctl2_register(u32 code, sd_ioctl2_fn fn)
{
    for (u32 i = 0; i < g_nops; i++) {
        if (g_ops[i].code == code) {
            if (fn != nullptr) {
                g_ops[i].fn = fn;
            } else {
                g_ops[i] = g_ops[g_nops - 1];
                g_nops--;
            }
            return 0;
        }
    }
    if (fn == nullptr)
        return 0;
    if (g_nops == OPS_MAX)
        return -1;
    g_ops[g_nops++] = op_row{code, fn};
    return 0;
}

int srv_ioctl2_init(void)
{
    sd_ioctl2_register(KPMO_IOCTL2_SET_FREE_ON_END, op_set_free_on_end);
    sd_ioctl2_register(KPMO_IOCTL2_GET_CTX_ID, op_get_id);
    sd_ioctl2_register(KPMO_IOCTL2_GET_LAST_CMD_IDX, op_last_cmd_idx);
    sd_ioctl2_register(KPMO_IOCTL2_ATTACH_CTX, op_attach);
    sd_ioctl2_register(KPMO_IOCTL2_ATTACH_CTX_REPLY, op_attach_reply);
    sd_ioctl2_register(KPMO_IOCTL2_CTX_RUN_STATUS, op_run_status);
    sd_ioctl2_register(KPMO_IOCTL2_CTX_REQ_STOP, op_req_stop);
    sd_cmd_set_handler(SD_IOCTL2_CMD, srv_ioctl2);
    return 0;
}

int srv_ioctl2_schema_init(void)
{
    // The rows are constant in the command table's schemas.
    return 0;
}

int sd_ioctl2_text(char *out, u32 *olen, const char *fmt, ...)
{
    if (out == nullptr || *olen == 0) {
        *olen = 0;
        return 0;
    }
    va_list va;
    va_start(va, fmt);
    // vsnprintf: a room too small is the client's choice, not a fault here.
    const int n = vsnprintf(out, *olen, fmt, va);
    va_end(va);
    // A text that does not fit becomes the empty text.
    if (n < 0 || (u32)n >= *olen) {
        out[0] = '\0';
        *olen = 1;
    } else {
        *olen = (u32)n + 1;
    }
    return 0;
}

u64 sd_ioctl2_id(const u8 *data, u32 len)
{
    char buf[32];
    u32 i = 0;
    while (i < len && data[i] != 0 && isspace(data[i]))
        i++;
    u32 n = 0;
    while (i < len && data[i] != 0 && !isspace(data[i])) {
        if (n + 1 >= sizeof(buf))
            return 0;
        buf[n++] = (char)data[i++];
    }
    while (i < len && data[i] != 0) {
        if (!isspace(data[i++]))
            return 0;
    }
    buf[n] = '\0';
    if (n == 0 || !isdigit((unsigned char)buf[0]))
        return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(buf, &end, 10);
    if (errno != 0 || *end != '\0')
        return 0;
    return v;
}

int srv_ioctl2(sd_ctx_t *ctx)
{
    u32 n = 0;
    const blobmsg_policy_t *pol = sd_cmd_policy(SD_IOCTL2_CMD, &n);
    blob_attr_t *tb[4] = {};
    const int pr = blobmsg_parse(pol, (int)n, tb, ctx->recv_buf + 4, ctx->recv_len - 4);
    if (pr != 0) {
        LOGE("blobmsg_parse ret=%d\n", pr);
        return pr;
    }
    const u32 fd = (u32)blobmsg_get_i64(tb[0]);
    const u32 code = (u32)blobmsg_get_i32(tb[1]);
    const u8 *data = static_cast<const u8 *>(blobmsg_data(tb[2]));
    const u32 len = blobmsg_data_len(tb[2]);
    const i32 olen_in = blobmsg_get_i32(tb[3]);
    verror_clear(&ctx->err);
    ctx->attach_to = nullptr;
    // The answer buffer is sized by the client: bounded before it is had.
    if (olen_in < 0 || (u32)olen_in > SD_IOCTL2_OLEN_MAX) {
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "olen=%d above %u", olen_in,
                   SD_IOCTL2_OLEN_MAX);
        return send_reply(ctx, -1, nullptr, 0);
    }
    u32 olen = (u32)olen_in;
    char *out = nullptr;
    if (olen != 0) {
        out = static_cast<char *>(zcomp_alloc_align_pagesize(&ctx->zc, olen));
        if (out == nullptr) {
            LOGD("sdcomp_alloc_align_pagesize failed\n");
            return SRV_RECV_NOMEM;
        }
        out[0] = '\0';
    }
    const sd_ioctl2_fn fn = op_find(code);
    int r;
    if (fn == nullptr) {
        LOGE("cmd=%d error: unsupported command\n", (int)code);
        VERROR_SET(&ctx->err, VERR_NOT_SUPPORTED, SD_UNSUPPORTED_TEXT);
        olen = 0;
        r = -1;
    } else {
        r = fn(ctx, fd, data, len, out, &olen);
        if (olen > (u32)olen_in) // an operation never answers more than asked
            olen = (u32)olen_in;
    }
    sd_ctx_t *target = ctx->attach_to;
    ctx->attach_to = nullptr;
    if (target == nullptr || r != 0) {
        // A failed resend request answers nothing: the client reads the
        // next frame as the missed reply.
        if (code == KPMO_IOCTL2_ATTACH_CTX_REPLY && fn != nullptr && r != 0)
            return 0;
        return send_reply(ctx, r, out, olen);
    }
    if (!ctx->attach_resend && send_reply(ctx, 0, out, 0) != 0) {
        ctx_release_claim(target);
        return 0;
    }
    srv_attach_ctx_reply(ctx, target, ctx->attach_resend);
    return 0;
}
