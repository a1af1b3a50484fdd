// info and lsblk: neither reads request fields.
#include "libkpmo/cmd_info/sd_info.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_server.h"
#include "liblog/log.h"
#include "liblogsink/log_setup.h"
#include "liblsblk/lsblk.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_time.h"
#include "libpal/os/os_proc.h"
#include "libpal/string/str_fmt.h"
#include "libpal/tframe/app_frame.h"
#include "libsmctl/smctl.h"
#include "libvdev/vdev.h"

namespace
{

// The architecture as the system's own tools name it (uname -m).
constexpr const char *build_arch()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__i386__)
    return "i686";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__arm__)
    return "arm";
#elif defined(__powerpc64__)
    return "ppc64";
#elif defined(__powerpc__)
    return "powerpc";
#elif defined(__s390x__)
    return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__loongarch64)
    return "loongarch64";
#elif defined(__mips__)
    return "mips";
#else
    return "unknown";
#endif
}

constexpr const char *build_order()
{
    return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? "big" : "little";
}

int path_allowed(void *arg, const char *path, char *canon, u32 size, verror_t *err)
{
    auto *ctx = static_cast<sd_ctx_t *>(arg);
    char buf[SD_PATH_MAX];
    if (!check_rule_allowed_2(ctx, path, SD_CHK_READ, buf, sizeof(buf), err))
        return 0;
    return snprintf(canon, size, "%s", buf) < (int)size ? 1 : 0;
}

} // namespace

char *sd_info_text(sd_ctx_t *ctx)
{
    return pl_nothrow<char *>(nullptr, [&]() -> char * {
        log_conf_t lc = {};
        const char *log_file = "";
        if (log_get_conf(nullptr, &lc) == 0 && lc.file_name != nullptr)
            log_file = lc.file_name;
        const int readonly = check_write_allowed(ctx) ? 0 : 1;
        const int allow_lsblk = check_lsblk_allowed(ctx);
        const int allow_shell = check_shell_allowed(ctx);
        std::string t;
        auto line = [&t](const char *name, const std::string &v) {
            t += name;
            t += "=[";
            t += v;
            t += "]\n";
        };
        line("ver", g_app.app_ver ? g_app.app_ver : "");
        line("plat", "linux");
        line("arch", build_arch());
        line("bit", std::to_string(sizeof(void *) * 8));
        line("order", build_order());
        line("hostname", g_app.hostname[0] ? g_app.hostname : "none");
        line("log_file", log_file);
        line("is_root", std::to_string(os_is_root() ? 1 : 0));
        line("readonly", std::to_string(readonly));
        line("allow_lsblk", std::to_string(allow_lsblk));
        line("allow_shell", std::to_string(allow_shell));
        return os_strdup(t.c_str());
    });
}

int srv_info(sd_ctx_t *ctx, sd_req_t *)
{
    char *text = sd_info_text(ctx);
    if (text == nullptr) {
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, nullptr);
        return VERR_NO_MEMORY;
    }
    const int r = sd_reply_str(ctx, "info", text);
    os_free(text);
    return r == 0 ? 0 : SD_REPLY_NONE;
}

int srv_lsblk(sd_ctx_t *ctx, sd_req_t *)
{
    u64 t = os_clock_ms();
    char *text = lsblk_get_text();
    char ms[64];
    LOG_X(log_level_by_elapsed(1, 0, &t, LOG_DBG, LOG_DBG), "time=[%s]\n",
          str_fmt_ms(t, ms, sizeof(ms)));
    const int r = sd_reply_str(ctx, "lsblk", text);
    os_free(text);
    return r == 0 ? 0 : SD_REPLY_NONE;
}

int sd_smart_run(sd_ctx_t *ctx, const char *args, char *out, u32 *out_size, verror_t *err)
{
    smctl_access_t acc = {};
    acc.may_list = check_lsblk_allowed(ctx);
    acc.path_allowed = path_allowed;
    acc.arg = ctx;
    return smctl_run_cmd2(args, &acc, out, out_size, err);
}

namespace
{
const sd_cmd_t k_rows[] = {
    {&sd_proto_INFO, 0, SD_RIGHT_NONE, srv_info},
    // lsblk answers "Success.", as clients of every version compare it.
    {&sd_proto_LSBLK, SD_CF_OK_TEXT, SD_RIGHT_LSBLK, srv_lsblk},
};
} // namespace

const sd_cmd_slice_t sd_info_cmds = SD_CMD_SLICE(k_rows);

int sd_info_register(void)
{
    g_sd_lsblk_set_blacklist = lsblk_set_blacklist;
    if (g_sd_vdev_init == nullptr)
        g_sd_vdev_init = vdev_init;
    return 0;
}

int sd_info_exit(void)
{
    lsblk_free_blacklist();
    if (g_sd_vdev_init == vdev_init)
        vdev_exit();
    return 0;
}
