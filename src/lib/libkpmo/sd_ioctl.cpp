// ioctl dispatch: the compressor choice and the empty request; the other
// sub-codes answer as unsupported until their operations exist.
#include "libkpmo/sd_ioctl.h"

#include <string.h>

#include <new>
#include <string>

#include "libkpmo/sd_comm.h"
#include "libkpmo/sd_ctx.h"
#include "libkpmo/sd_server.h"
#include "liblog/log.h"
#include "libpal/basic/pl_coding.h"

namespace
{

bool tracing(const sd_ctx_t *ctx)
{
    const sd_srv_conf_t *conf = ctx->conf != nullptr ? ctx->conf : &g_srv_conf;
    return conf->trace_file_access_enable != 0;
}

// The reply of an operation's result: errno 0 and "" for 0, else the
// session's error record, never a zero code.
int send_reply(sd_ctx_t *ctx, int r)
{
    i32 code = 0;
    const char *msg = "";
    if (r != 0) {
        code = ctx->err.code != 0 ? ctx->err.code : VERR_GENERAL_FAILURE;
        msg = ctx->err.code != 0 ? verror_msg(&ctx->err) : verr2str(VERR_GENERAL_FAILURE);
    }
    blob_buf_t *b = &ctx->reply;
    if (blob_buf_init(b, 2) != 0 || blobmsg_add_i32(b, "errno", code) != 0 ||
        blobmsg_add_string(b, "errno_str", msg) != 0)
        return SRV_RECV_NOMEM;
    return kpmo_send_request(ctx, b->buf, kpmo_frame_root_len(pl_get_be32(b->buf)));
}

// Runs sub-code cmd with the argument text; 0 on success.
int run_op(sd_ctx_t *ctx, i32 cmd, char *text)
{
    switch (cmd) {
    case (i32)KPMO_IOCTL_PACK:
        return srv_pack(ctx, text);
    case (i32)KPMO_IOCTL_PING:
        return 0;
    default:
        LOGE("cmd=%d error: unsupported command\n", cmd);
        VERROR_SET(&ctx->err, VERR_NOT_SUPPORTED, SD_UNSUPPORTED_TEXT);
        return -1;
    }
}

} // namespace

int srv_ioctl_schema_init(void)
{
    // The rows are constant in the command table's schemas.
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

int srv_ioctl(sd_ctx_t *ctx)
{
    u32 n = 0;
    const blobmsg_policy_t *pol = sd_cmd_policy(SD_IOCTL_CMD, &n);
    blob_attr_t *tb[4] = {};
    const int pr = pol == nullptr || n != 4 || ctx->recv_len < 4
                       ? -1
                       : blobmsg_parse(pol, (int)n, tb, ctx->recv_buf + 4, ctx->recv_len - 4);
    if (pr != 0) {
        LOGE("blobmsg_parse ret=%d\n", pr);
        return pr;
    }
    const i32 cmd = blobmsg_get_i32(tb[1]);
    // The text ends at its NUL or at the field's end: a private copy with its
    // own NUL, so no operation reads past the field and each may cut it.
    const char *data = static_cast<const char *>(blobmsg_data(tb[3]));
    const u32 dlen = blobmsg_data_len(tb[3]);
    std::string text;
    try {
        text.assign(data, strnlen(data, dlen));
    } catch (const std::bad_alloc &) {
        LOGE("no memory for %u bytes of data\n", dlen);
        return SRV_RECV_NOMEM;
    }
    verror_clear(&ctx->err);
    const int r = run_op(ctx, cmd, text.data());
    return send_reply(ctx, r);
}
