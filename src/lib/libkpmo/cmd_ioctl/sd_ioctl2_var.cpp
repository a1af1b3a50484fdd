// ioctl2 server variables (user and group ids by name) and the two command
// runners: the SMART tool and a line of the program's own command shell.
#include <stdio.h>
#include <string.h>

#include <string>

#include "libkpmo/cmd_ioctl/sd_ioctl2.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_ns.h"
#include "libkpmo/server/sd_rules.h"
#include "liblog/log.h"
#include "libpal/basic/pl_time.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_fmt.h"
#include "libsmctl/smctl.h"
#include "sd_ioctl2_ops.h"

namespace
{

bool tracing(const sd_ctx_t *ctx)
{
    const sd_srv_conf_t *conf = sd_ctx_conf(ctx);
    return conf->trace_file_access_enable != 0;
}

// The argument text, up to its NUL or the data's end; bounded by the frame.
std::string text_of(const u8 *data, u32 len)
{
    const char *p = reinterpret_cast<const char *>(data);
    return p != nullptr ? std::string(p, strnlen(p, len)) : std::string();
}

int var_get(sd_ctx_t *ctx, const std::string &text, sd_ns_out_t *out)
{
    const size_t tab = text.find('\t');
    if (tab == std::string::npos || text.find('\t', tab + 1) != std::string::npos) {
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "var=[%s] invalid", text.c_str());
        return -1;
    }
    const std::string name = text.substr(0, tab), value = text.substr(tab + 1);
    if (name == "uid" || name == "gid") {
        const bool uid = name == "uid";
        const i64 id = uid ? os_user_get_uid(value.c_str()) : os_group_get_gid(value.c_str());
        if (id < 0) {
            VERROR_SET(&ctx->err, VERR_NOT_FOUND, uid ? "uid=[%s] not find" : "gid=[%s] not find",
                       value.c_str());
            return -1;
        }
        return sd_ioctl2_text(out, "%u", (u32)id);
    }
    if (name == "type") {
        VERROR_SET(&ctx->err, VERR_NOT_FOUND, "var=[%s] not find", value.c_str());
        return -1;
    }
    VERROR_SET(&ctx->err, VERR_NOT_SUPPORTED, "var=[%s] unsupported", name.c_str());
    return -1;
}

// The SMART tool's path rule: the device named must pass the user's rules.
int smart_path_allowed(void *arg, const char *path, char *canon, u32 size, verror_t *err)
{
    auto *ctx = static_cast<sd_ctx_t *>(arg);
    char buf[SD_PATH_MAX];
    if (!check_rule_allowed_2(ctx, path, SD_CHK_READ, buf, sizeof(buf), err))
        return 0;
    return snprintf(canon, size, "%s", buf) < (int)size ? 1 : 0;
}

} // namespace

int srv_var_get(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    try {
        return var_get(ctx, text_of(in->data, in->len), out);
    } catch (const std::bad_alloc &) {
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
}

int srv_smart_cmd(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    // The tool runs as the server's user: it gets the list right, only
    // options that read and a device that passes the rules (smctl.h).
    std::string args;
    try {
        args = text_of(in->data, in->len);
    } catch (const std::bad_alloc &) {
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    smctl_access_t acc = {};
    acc.may_list = check_lsblk_allowed(ctx);
    verror_clear(&ctx->err);
    acc.path_allowed = smart_path_allowed;
    acc.arg = ctx;
    char none[1];
    char *buf = out->buf != nullptr ? out->buf : none;
    u32 size = out->buf != nullptr ? out->cap : sizeof none;
    verror_t err = {};
    const int r = smctl_run_cmd2(args.c_str(), &acc, buf, &size, &err);
    if (r != 0) {
        VERROR_SET(&ctx->err, err.code != 0 ? err.code : VERR_GENERAL_FAILURE, "%s",
                   verror_msg(&err));
        return -1;
    }
    sd_ns_wrote(out, out->buf != nullptr ? size : 0);
    return 0;
}

int srv_run_shell_cmd(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    const bool on = tracing(ctx);
    u64 t = on ? os_clock_ms() : 0;
    char none[1];
    char *buf = out->buf != nullptr ? out->buf : none;
    const u32 size = out->buf != nullptr ? out->cap : sizeof none;
    buf[0] = '\0';
    std::string line;
    try {
        line = text_of(in->data, in->len);
    } catch (const std::bad_alloc &) {
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, nullptr);
        sd_ns_wrote(out, 1);
        return -1;
    }
    const sd_shell_exec_fn proc = __atomic_load_n(&sd_ctx_conf(ctx)->shell_exec, __ATOMIC_ACQUIRE);
    int r;
    if (proc == nullptr) {
        static const char none_text[] = "shell_cmd_proc == NULL error";
        if (size > strlen(none_text))
            memcpy(buf, none_text, sizeof none_text);
        VERROR_SET(&ctx->err, VERR_NOT_IMPLEMENTED, "%s", none_text);
        r = -1;
    } else if (!check_shell_allowed(ctx)) {
        r = -1;
    } else {
        r = proc(line.c_str(), buf, size);
        // An output that does not fit leaves the empty text.
        if (memchr(buf, '\0', size) == nullptr)
            buf[0] = '\0';
        if (r < 0)
            VERROR_SET(&ctx->err, r, "%s", verr2str(r));
    }
    sd_ns_wrote(out, (u32)strlen(buf) + 1);
    char ms[64];
    LOG_X(log_level_by_elapsed(on, r < 0, &t, LOG_DBG, LOG_VERB), "[%s] time=[%s] ret=%d\n",
          line.c_str(), on ? str_fmt_ms(t, ms, sizeof ms) : "N/A", r);
    return r;
}

void srv_set_shell_cmd_proc(sd_shell_exec_fn fn)
{
    __atomic_store_n(&g_srv_conf.shell_exec, fn, __ATOMIC_RELEASE);
}
