// The service's own entries of the command shell.
#include "kpmo_dbg.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "libkpmo/cmd_ioctl/sd_dsvc.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_conf_keys.h"
#include "libkpmo/server/sd_ctx.h"
#include "liblog/log.h"
#include "liblsblk/lsblk.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/hash/crc.h"
#include "libpal/value/dvar.h"
#include "librdir/rdir.h"
#include "libsh/libsh.h"
#include "libsmctl/smctl.h"
#include "libupdate/update.h"

namespace
{

char *show_config()
{
    return kpmo_conf_dump();
}

char *show_block()
{
    return lsblk_get_text();
}

int ftrace_set(const char *value, char *reply)
{
    if (value == nullptr || (strcmp(value, "0") != 0 && strcmp(value, "1") != 0)) {
        snprintf(reply, DVAR_REPLY_SIZE, "log.ftrace takes 0|1");
        return -1;
    }
    __atomic_store_n(&g_srv_conf.trace_file_access_enable, value[0] == '1' ? 1u : 0u,
                     __ATOMIC_RELAXED);
    return 0;
}

int ftrace_get(char *buf, u32 size)
{
    snprintf(buf, size, "%u",
             __atomic_load_n(&g_srv_conf.trace_file_access_enable, __ATOMIC_RELAXED));
    return 0;
}

int call_smctl(uintptr_t, uintptr_t, uintptr_t)
{
    return fvar_smctl_func();
}

// A script that is not there is named to the one who asked, with a status
// that fails the command.
int call_update(uintptr_t ctx, uintptr_t, uintptr_t)
{
    auto *sh = reinterpret_cast<libsh_ctx_t *>(ctx);
    verror_t err{};
    char said[4200] = "";
    if (kpmo_srv_update_said(nullptr, &err, said, sizeof(said)) == 0) {
        sh->printf(sh->io, "%s\n", said);
        return 0;
    }
    sh->printf(sh->io, "error: %s\n", verror_msg(&err));
    return 1;
}

// The report goes to the session that asked, not to the program's own
// terminal; a passing test is status 0, as for any command.
int call_tcrc32c(uintptr_t ctx, uintptr_t, uintptr_t)
{
    auto *sh = reinterpret_cast<libsh_ctx_t *>(ctx);
    char text[HASH_CRC32C_SELFTEST_SIZE];
    const int ok = hash_crc32c_selftest_text(text, sizeof text);
    sh->write(sh->io, text, u32(strlen(text)));
    return ok == 1 ? 0 : 1;
}

rvar_t g_shows[] = {
    {"config", "View configuration parameters", show_config},
    {"ctx", "View open file ip etc.", ctx_list_text},
    {"block", "View system block devices", show_block},
};

dvar_t g_ftrace = {"log.ftrace", DVAR_KIND_ENUM, "0|1", "Set trace file access",
                   ftrace_set,   ftrace_get,     {}};

// smctl runs the SMART tool; update runs the update script, which replaces
// and restarts the program.
fvar_t g_calls[] = {
    {"smctl", "test smctl", call_smctl, LIBSH_DENY_SYSTEM},
    {"update", "test update", call_update, LIBSH_DENY_SYSTEM | LIBSH_DENY_EXIT},
    {"tcrc32c", "test crc32c", call_tcrc32c},
};

bool g_registered = false;

} // namespace

int fvar_smctl_func(void)
{
    // Through the SMART runner: the tool by absolute path (never one a
    // client put into the working folder) and no shell.
    char tool[4096] = "smartctl";
    smctl_find_tool(tool, sizeof(tool));
    LOGD("os_system [%s -V]\n", tool);
    char out[8192] = "";
    u32 size = sizeof(out);
    verror_t err{};
    const int ret = smctl_run_cmd("-V", out, &size, &err);
    // The tool's standard error, or why it did not run.
    const char *e = ret != 0 ? verror_msg(&err) : err.message;
    if (e[0] != '\0')
        LOGI("e:[%s]\n", e);
    if (out[0] != '\0')
        LOGI("o:[%s]\n", out);
    LOGI("ret=%d\n", ret);
    return 0;
}

namespace
{

// The options a configuration key also sets at start carry that key, and
// its unit, so that the settings page names both.
void name_conf_keys()
{
    struct pair_t {
        const char *var, *section, *key, *shown;
    };
    static const pair_t k_pairs[] = {
        {"log.level", "log", "level", "[log] level"},
        {"log.ftrace", "kpmo", "trace_file_access_enable", "[kpmo] trace_file_access_enable"},
    };
    for (const pair_t &p : k_pairs) {
        const sd_conf_key_t *row = sd_conf_key_find(p.section, p.key);
        dvar_t *var = libsh_dvar_find(p.var);
        if (row == nullptr || var == nullptr)
            continue;
        var->key = p.shown;
        if (var->unit == nullptr)
            var->unit = sd_conf_key_unit(row);
    }
}

} // namespace

int dbg_cmd_register(void)
{
    if (g_registered)
        return 0;
    g_registered = true;
    for (rvar_t &v : g_shows)
        if (libsh_show_add(&v) != 0)
            LOGE("show %s not registered\n", v.name);
    if (libsh_dvar_add(&g_ftrace) != 0)
        LOGE("option %s not registered\n", g_ftrace.name);
    // The listing sessions' and data services' limits, set with "set".
    for (dvar_t *(*list)(u32 *) : {rdir_dvars, sd_dsvc_dvars}) {
        u32 n = 0;
        dvar_t *vars = list(&n);
        for (u32 i = 0; i < n; i++)
            if (libsh_dvar_add(&vars[i]) != 0)
                LOGE("option %s not registered\n", vars[i].name);
    }
    for (fvar_t &v : g_calls)
        if (libsh_call_add(&v) != 0)
            LOGE("call %s not registered\n", v.name);
    name_conf_keys();
    alias_set("sb", "show block");
    alias_set("st", "show ctx");
    return 0;
}

int kpmo_shell_exec(const char *line, char *out, u32 size)
{
    // The protocol serves this line only to users with the shell right:
    // the same shell as the console's.
    return libsh_exec_cmd(line, out, size);
}
