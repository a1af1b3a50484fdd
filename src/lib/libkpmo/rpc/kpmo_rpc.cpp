// The one place that knows every command group: their slices go to the server
// core, which names none of them.
#include "libkpmo/rpc/kpmo_rpc.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "libkpmo/cmd_dir/sd_dir.h"
#include "libkpmo/cmd_file/sd_open.h"
#include "libkpmo/cmd_file/sd_rw.h"
#include "libkpmo/cmd_file/sd_stat.h"
#include "libkpmo/cmd_info/sd_info.h"
#include "libkpmo/cmd_ioctl/sd_dsvc.h"
#include "libkpmo/cmd_ioctl/sd_ioctl.h"
#include "libkpmo/cmd_ioctl/sd_ioctl2.h"
#include "libkpmo/cmd_login/sd_login.h"
#include "libkpmo/cmd_rsync/sd_rsync.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_fds.h"
#include "libkpmo/server/sd_ns.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_server.h"
#include "liblog/log.h"
#include "libnc/nc_srv.h"
#include "libpal/string/str_escape.h"
#include "librdir/sd_rdir.h"
#include "libupdate/update.h"

namespace
{

const sd_cmd_slice_t *const k_cmd_slices[] = {
    &sd_login_cmds, &sd_open_cmds, &sd_handle_cmds, &sd_stat_cmds,  &sd_fstat_cmds,
    &sd_rw_cmds,    &sd_dir_cmds,  &sd_info_cmds,   &sd_ioctl_cmds,
};
const sd_ns_slice_t *const k_ns_slices[] = {&sd_ioctl_ns, &sd_recover_ns, &sd_conf_ns,
                                            &sd_rsync_ns, &sd_rdir_ns,    &sd_dsvc_ns};

// A client's update request: the script runs with -f whatever the text says;
// a script that is not there is refused with the reason.
int update_op(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    const u8 *data = in->data;
    std::string arg(reinterpret_cast<const char *>(data),
                    data != nullptr ? strnlen(reinterpret_cast<const char *>(data), in->len) : 0);
    return kpmo_srv_update(arg.c_str(), &ctx->err) == 0 ? 0 : -1;
}

// The remote shell: six tab-separated fields (local user, an unused text,
// shell, working directory, mode, escaped command); the connection then
// carries the shell's frames and the session ends after it.
int shell_op(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    const u8 *data = in->data;
    std::string text(reinterpret_cast<const char *>(data),
                     data != nullptr ? strnlen(reinterpret_cast<const char *>(data), in->len) : 0);
    std::string f[6];
    size_t n = 0, start = 0;
    for (; n < 6; n++) {
        const size_t tab = n < 5 ? text.find('\t', start) : std::string::npos;
        f[n] = text.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    if (n < 5)
        return -2;
    u32 clen = 0;
    str_unescape_cstr(f[5].data(), &clen);
    f[5].resize(clen > 0 ? clen - 1 : 0);
    ctx->shell_mode = 1;
    libnc_pty_req_t req = {};
    req.nc = &ctx->nc;
    req.shell_denied = check_shell_allowed(ctx) ? 0 : 1;
    req.user = f[0].data();
    req.unused = f[1].data();
    req.shell = f[2].data();
    req.wdir = f[3].data();
    req.mode = atoi(f[4].c_str());
    req.cmd = f[5].data();
    // The shell's place in the user's share, taken before anything starts:
    // a unit for each descriptor it holds (the pipes' or the terminal's
    // ends, its wake pipe, the child's pidfd) and each output reader thread.
    constexpr u32 k_shell_units = 6 + 2;
    sd_share_t share{};
    if (!req.shell_denied && sd_share_take(sd_ctx_conf(ctx), ctx->user_name, sd_share_admin(ctx),
                                           k_shell_units, 0, &share, &ctx->err) != 0)
        req.refused = verror_msg(&ctx->err);
    libnc_pty_run(&req);
    sd_share_give_all(&share);
    return SD_REPLY_NONE;
}

} // namespace

int libkpmo_init(void)
{
    LOGV("==>\n");
    // The table is constant: a second init (after an exit) finds it in place.
    static const int registered =
        sd_server_register(k_cmd_slices, sizeof(k_cmd_slices) / sizeof(k_cmd_slices[0]),
                           k_ns_slices, sizeof(k_ns_slices) / sizeof(k_ns_slices[0]));
    if (registered != 0)
        return -1;
    if (sd_rdir_register() != 0)
        return -1;
    sd_srv_conf_defaults(&g_srv_conf);
    sd_info_register();
    if (sd_rsync_register() != 0)
        return -1;
    srv_ioctl_hook_set(KPMO_IOCTL_UPDATE, update_op);
    srv_ioctl_hook_set(KPMO_IOCTL_SHELL, shell_op);
    if (sd_dsvc_register() != 0)
        return -1;
    return 0;
}

int libkpmo_exit(void)
{
    LOGV("==>\n");
    sd_server_exit();
    sd_info_exit();
    return 0;
}
