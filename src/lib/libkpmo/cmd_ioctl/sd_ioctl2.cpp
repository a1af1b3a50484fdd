// The ioctl2 rows of this group and the session-recovery sub-codes.
#include "libkpmo/cmd_ioctl/sd_ioctl2.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_server.h"
#include "liblog/log.h"
#include "sd_ioctl2_ops.h"

namespace
{

int op_set_free_on_end(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    ctx->free_on_end = sd_ioctl2_id(in->data, in->len) != 0 ? 1 : 0;
    return 0;
}

int op_get_id(sd_ctx_t *ctx, const sd_ns_in_t *, sd_ns_out_t *out)
{
    return sd_ioctl2_text(out, "%llu", (unsigned long long)ctx->id);
}

const char *text_or_empty(const sd_ns_out_t *out)
{
    return out->len != 0 ? out->buf : "";
}

// The callbacks below run under the sessions' lock: what they log is
// written by their op once ctx_with_session has let it go.

int reply_count_of(sd_ctx_t *t, void *arg)
{
    sd_ns_out_t *out = static_cast<sd_ns_out_t *>(arg);
    sd_ioctl2_text(out, "%llu",
                   (unsigned long long)__atomic_load_n(&t->reply_count, __ATOMIC_RELAXED));
    return 0;
}

int op_last_cmd_idx(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    const u64 id = sd_ioctl2_id(in->data, in->len);
    const int r =
        id == 0 ? reply_count_of(ctx, out) : ctx_with_session(ctx, id, reply_count_of, out);
    if (r == 0)
        LOGD("ctx=0x%llx idx=%s\n", (unsigned long long)id, text_or_empty(out));
    return r;
}

int run_status_of(sd_ctx_t *t, void *arg)
{
    sd_ns_out_t *out = static_cast<sd_ns_out_t *>(arg);
    sd_ioctl2_text(out, "%d", t->thread != nullptr ? 1 : 0);
    return 0;
}

int op_run_status(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    const u64 id = sd_ioctl2_id(in->data, in->len);
    const int r = ctx_with_session(ctx, id, run_status_of, out);
    if (r == 0)
        LOGD("ctx=0x%llx status=%s\n", (unsigned long long)id, text_or_empty(out));
    return r;
}

int stop_of(sd_ctx_t *t, void *)
{
    // Its thread sees the word at its next failed read and ends detached.
    __atomic_store_n(&t->nc.req_stop, SD_STOP_CLIENT, __ATOMIC_RELEASE);
    return 0;
}

int op_req_stop(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    const u64 id = sd_ioctl2_id(in->data, in->len);
    const int r = ctx_with_session(ctx, id, stop_of, nullptr);
    if (r == 0)
        LOGD("ctx=0x%llx stop asked\n", (unsigned long long)id);
    return r;
}

int attach(sd_ctx_t *ctx, const sd_ns_in_t *in, bool resend)
{
    sd_ctx_t *target = nullptr;
    const int r = ctx_claim(ctx, sd_ioctl2_id(in->data, in->len), 1, &target);
    if (r != 0)
        return r;
    // The hand-over itself follows the reply (or, for a resend, replaces it).
    ctx->attach_to = target;
    ctx->attach_resend = resend ? 1 : 0;
    return 0;
}

int op_attach(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    return attach(ctx, in, false);
}

int op_attach_reply(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    return attach(ctx, in, true);
}

// A failed operation answers no bytes, not even a part it wrote.
template <sd_ioctl2_fn fn> int fails_empty(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    const int r = fn(ctx, in, out);
    if (r < 0)
        out->len = 0;
    return r;
}

const sd_ns_op_t k_ops[] = {
    {KPMO_IOCTL2_SET_FREE_ON_END, "set_free_on_end", SD_NS_IOCTL2, SD_RIGHT_NONE,
     fails_empty<op_set_free_on_end>},
    {KPMO_IOCTL2_GET_CTX_ID, "get_ctx_id", SD_NS_IOCTL2, SD_RIGHT_NONE, fails_empty<op_get_id>},
    {KPMO_IOCTL2_GET_LAST_CMD_IDX, "get_last_cmd_idx", SD_NS_IOCTL2, SD_RIGHT_NONE,
     fails_empty<op_last_cmd_idx>},
    {KPMO_IOCTL2_ATTACH_CTX, "attach_ctx", SD_NS_IOCTL2, SD_RIGHT_NONE, fails_empty<op_attach>},
    {KPMO_IOCTL2_ATTACH_CTX_REPLY, "attach_ctx_reply", SD_NS_IOCTL2, SD_RIGHT_NONE,
     fails_empty<op_attach_reply>},
    {KPMO_IOCTL2_CTX_RUN_STATUS, "ctx_run_status", SD_NS_IOCTL2, SD_RIGHT_NONE,
     fails_empty<op_run_status>},
    {KPMO_IOCTL2_CTX_REQ_STOP, "ctx_req_stop", SD_NS_IOCTL2, SD_RIGHT_NONE,
     fails_empty<op_req_stop>},
    {KPMO_IOCTL2_VAR_GET, "var_get", SD_NS_IOCTL2, SD_RIGHT_NONE, fails_empty<srv_var_get>},
    {KPMO_IOCTL2_SMART, "smart", SD_NS_IOCTL2, SD_RIGHT_NONE, fails_empty<srv_smart_cmd>},
    {KPMO_IOCTL2_SHELL_CMD, "shell_cmd", SD_NS_IOCTL2, SD_RIGHT_NONE, srv_run_shell_cmd},
    {KPMO_IOCTL2_STATVFS, "statvfs", SD_NS_IOCTL2, SD_RIGHT_NONE, fails_empty<srv_statvfs>},
    {KPMO_IOCTL2_READLINK, "readlink", SD_NS_IOCTL2, SD_RIGHT_NONE, fails_empty<srv_readlink>},
    {KPMO_IOCTL2_LLSXATTR, "llsxattr", SD_NS_IOCTL2, SD_RIGHT_NONE, fails_empty<srv_llsxattr>},
    {KPMO_IOCTL2_LGETXATTR, "lgetxattr", SD_NS_IOCTL2, SD_RIGHT_NONE, fails_empty<srv_lgetxattr>},
    {KPMO_IOCTL2_LRMXATTR, "lrmxattr", SD_NS_IOCTL2, SD_RIGHT_NONE, fails_empty<srv_lrmxattr>},
    {KPMO_IOCTL2_CDIR, "cdir", SD_NS_IOCTL2, SD_RIGHT_NONE, fails_empty<srv_cdir_mt>},
    {KPMO_IOCTL2_REALPATH, "realpath", SD_NS_IOCTL2, SD_RIGHT_NONE, fails_empty<srv_realpath_mt>},
    {KPMO_IOCTL2_UMASK, "umask", SD_NS_IOCTL2, SD_RIGHT_NONE, fails_empty<srv_umask>},
    {KPMO_IOCTL2_CRC32, "crc32", SD_NS_IOCTL2, SD_RIGHT_NONE, fails_empty<srv_get_crc32>},
    {KPMO_IOCTL2_SEEKDIR, "seekdir", SD_NS_IOCTL2, SD_RIGHT_NONE, fails_empty<srv_seekdir>},
    {KPMO_IOCTL2_TELLDIR, "telldir", SD_NS_IOCTL2, SD_RIGHT_NONE, fails_empty<srv_telldir>},
};

} // namespace

const sd_ns_slice_t sd_recover_ns = {k_ops, (u32)(sizeof(k_ops) / sizeof(k_ops[0]))};
