#include "libpal/os/os_proc_util.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_cmd.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/os_whole_file.h"
#include "libpal/string/str_safe.h"
#include "libpal/basic/pl_nothrow.h"

namespace
{

int default_runner(const char *command)
{
    return os_system(command, 0, nullptr, nullptr);
}

std::atomic<os_proc_runner_t> g_runner{default_runner};

int run(const char *command)
{
    return g_runner.load()(command);
}

bool all_digits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

void append_arg(std::string &out, const char *arg, size_t n)
{
    if (!out.empty())
        out += ' ';
    if (strcspn(arg, " \t'\"") >= n) {
        out.append(arg, n);
        return;
    }
    out += '"';
    for (size_t i = 0; i < n; i++) {
        if (arg[i] == '"' || arg[i] == '\\')
            out += '\\';
        out += arg[i];
    }
    out += '"';
}

} // namespace

void os_proc_set_runner(os_proc_runner_t runner)
{
    g_runner.store(runner ? runner : default_runner);
}

i32 os_getpid2(void)
{
    return static_cast<i32>(getpid());
}

int os_process_kill(i32 pid)
{
    // kill(0) / kill(-n) would hit our own group, another group or everything.
    if (pid <= 0)
        return 0;
    return kill(pid, SIGKILL) == 0 ? 1 : 0;
}

int os_kill_tree(u32 pid)
{
    if (pid == 0)
        return 0;
    char cmd[64];
    snprintf(cmd, sizeof(cmd), "pgrep -P %u | xargs kill -TERM", pid);
    run(cmd);
    return 1;
}

int os_process_exists(u32 pid)
{
    char path[32];
    snprintf(path, sizeof(path), "/proc/%u/", pid);
    return os_is_dir(path) == 1 ? 1 : 0;
}

int os_pid_exe(u32 pid, char (&buf)[OS_PID_EXE_SIZE])
{
    char path[32];
    snprintf(path, sizeof(path), "/proc/%u/exe", pid);
    return os_readlink(path, buf, sizeof(buf)) < 0 ? -1 : 0;
}

int os_pid_cmdline(u32 pid, char *buf, u32 size)
{
    if (!buf || size == 0)
        return -1;
    char path[32];
    snprintf(path, sizeof(path), "/proc/%u/cmdline", pid);
    u32 len = 0;
    char *raw = os_cat_bin(path, &len);
    if (!raw) {
        buf[0] = '\0';
        return -1;
    }
    const int rc = pl_nothrow(-1, [&] {
        std::string text;
        for (u32 i = 0; i < len;) {
            const char *arg = raw + i;
            size_t n = strnlen(arg, len - i);
            append_arg(text, arg, n);
            i += static_cast<u32>(n) + 1;
        }
        str_safecopy(buf, size, text.c_str());
        return 0;
    });
    if (rc != 0)
        buf[0] = '\0';
    os_free(raw);
    return rc;
}

u32_array_t *os_pid_list_by_exe(const char *name)
{
    char exe[4096];
    if (!name || os_which(name, exe, sizeof(exe)) != 0)
        return NULL;
    u32_array_t *list = u32_array_new(0);
    os_dir_t *dir = list ? os_opendir("/proc/") : nullptr;
    if (!dir) {
        u32_array_free(list);
        return NULL;
    }
    while (os_dirent_t *e = os_readdir(dir)) {
        if ((e->stat.type & OS_STAT_TYPE_MASK) != OS_STAT_TYPE_DIR || !all_digits(e->name))
            continue;
        char link[sizeof(e->name) + 16];
        snprintf(link, sizeof(link), "/proc/%s/exe", e->name);
        if (os_path_is_same_file(link, exe) != 1)
            continue;
        u32_array_push(list, static_cast<u32>(strtoul(e->name, nullptr, 10)));
    }
    os_closedir(dir);
    return list;
}

int os_shutdown(int mode)
{
    static const char *const cmds[] = {"halt", "poweroff", "reboot"};
    if (mode < 0 || mode > 2)
        return 0;
    return run(cmds[mode]) == 0 ? 1 : 0;
}
