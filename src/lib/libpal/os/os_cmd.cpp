#include "libpal/os/os_cmd.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_whole_file.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_search.h"
#include "libpal/string/str_token.h"
#include "libpal/basic/pl_nothrow.h"

// Running commands.

int os_system_run_timeout(const char *command, int mode, i32 timeout_ms, char **out, char **err)
{
    if (out)
        *out = NULL;
    if (err)
        *err = NULL;
    chk_assert(command != NULL);
    os_popen_t *p = os_popen_imp(mode == OS_CMD_SHELL, command, "r");
    if (!p) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "os_popen [%s] error: ", command);
        return -1;
    }
    int status;
    if (os_popen_read_all(p, out, err, timeout_ms > 0 ? timeout_ms : -1) == -2) {
        LOGE("cmd=[%s] pid=%d still running after %d ms, killed", command, p->pid, timeout_ms);
        kill(p->pid, SIGKILL);
        status = -1;
    } else {
        status = os_perrno_wait(p, 1000);
        if (!p->finished) {
            // Output ended but the child lives on: do not leave it behind.
            kill(p->pid, SIGKILL);
            status = -1;
        }
    }
    os_pclose(p);
    return status;
}

int os_system_run(const char *command, int mode, char **out, char **err)
{
    return os_system_run_timeout(command, mode, -1, out, err);
}

int os_system(const char *command, i32 timeout_ms, char **out, char **err)
{
    return os_system_run_timeout(command, OS_CMD_SHELL, timeout_ms, out, err);
}

int os_system_out(const char *command, i32 timeout_ms, char **out, char **err)
{
    return os_system_run_timeout(command, OS_CMD_ARGV, timeout_ms, out, err);
}

int os_system_buf(const char *command, i32 timeout_ms, char *out, u32 *size, char *err)
{
    char *o = NULL, *e = NULL;
    int status = os_system_run_timeout(command, OS_CMD_ARGV, timeout_ms, &o, &e);
    if (out && size && *size > 0) {
        str_safecopy2(out, *size, o ? o : "");
        *size = static_cast<u32>(strlen(out)) + 1;
    }
    if (err) {
        str_safecopy2(err, OS_SYSTEM_ERR_SIZE, e ? e : "");
        str_trim(err);
    }
    os_free(o);
    os_free(e);
    return status;
}

int os_system_dbg(const char *command, i32 timeout_ms)
{
    char *o = NULL, *e = NULL;
    int status = os_system_run_timeout(command, OS_CMD_ARGV, timeout_ms, &o, &e);
    LOGD("cmd=[%s] ret=%d", command, status);
    if (o)
        LOGD("info=[%s]", o);
    if (e)
        LOGD("err=[%s]", e);
    os_free(o);
    os_free(e);
    return status;
}

int os_system1(const char *command)
{
    if (!command)
        return access("/bin/sh", X_OK) == 0 ? 1 : 0;
    // Not system(): its child would inherit every open descriptor.
    pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGTTIN, SIGTTOU})
            signal(s, SIG_DFL);
        if (close_range(3, ~0U, 0) != 0)
            closefrom(3);
        execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "system [%s] error: ", command);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            LOG_X(LOG_ERR | LOG_F_ERRNO, "system [%s] error: ", command);
            return -1;
        }
    }
    return status;
}

int os_system_raw(const char *command)
{
    return os_system1(command);
}

int os_system_status(const char *command)
{
    int s = os_system1(command);
    if (s < 0)
        return s;
    return os_waitpid_status_2_eno(0, s, command);
}

int os_system_code(const char *command)
{
    return os_system_status(command);
}

int os_systemf(const char *fmt, ...)
{
    char cmd[8192];
    va_list va;
    va_start(va, fmt);
    int n = str_vsprintf_s(cmd, sizeof(cmd), fmt, va);
    va_end(va);
    if (n < 0 || static_cast<u32>(n) >= sizeof(cmd))
        return -1;
    return os_system_status(cmd);
}

int os_fork_exec(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        static const char msg[] = "execl failed";
        ssize_t w = write(1, msg, sizeof(msg) - 1);
        (void)w;
        _exit(1);
    }
    if (pid < 0)
        return -1;
    os_reap_child_add(pid); // nobody else waits for it
    return 0;
}

// The executable.

int os_exe_get_name(char *buf, u32 size)
{
    return pl_nothrow<int>(-1, [&]() -> int {
        chk_assert(buf != NULL && size > 0);
        char *cmdline = os_cat("/proc/self/cmdline"); // ends at the first NUL: argv[0]
        if (!cmdline) {
            LOG_X(LOG_VERB | LOG_F_ERRNO, "os_cat /proc/self/cmdline error: ");
            return -1;
        }
        std::string first(cmdline);
        os_free(cmdline);
        if (path_is_absolute(first.c_str()))
            return str_safecopy(buf, size, first.c_str()) == 0 ? 0 : -1;

        char cwd[PATH_BUF_SIZE];
        if (!getcwd(cwd, sizeof(cwd))) {
            LOG_X(LOG_ERR | LOG_F_ERRNO, "getcwd error:");
            return -1;
        }
        std::string full = std::string(cwd) + "/" + first;
        size_t slash = full.rfind('/');
        std::string folder = full.substr(0, slash);
        char real[PATH_BUF_SIZE];
        if (!realpath(folder.c_str(), real)) {
            LOG_X(LOG_ERR | LOG_F_ERRNO, "realpath [%s] error:", folder.c_str());
            return -1;
        }
        std::string res =
            std::string(real) + (strcmp(real, "/") == 0 ? "" : "/") + full.substr(slash + 1);
        return str_safecopy(buf, size, res.c_str()) == 0 ? 0 : -1;
    });
}

int os_exe_get_path(char *buf, u32 size)
{
    chk_assert(buf != NULL && size > 0);
    ssize_t n = readlink("/proc/self/exe", buf, size - 1);
    if (n <= 0)
        return os_exe_get_name(buf, size);
    buf[n] = '\0';
    return 0;
}

int os_exe_get_dir(char *buf, u32 size)
{
    chk_assert(buf != NULL && size > 0);
    if (os_exe_get_path(buf, size) != 0) {
        LOG_X(LOG_VERB | LOG_F_ERRNO, "os_exe_get_name error:");
        return -1;
    }
    char *cut = strrchr(buf, '/');
    char *bs = strrchr(buf, '\\');
    if (!cut || (bs && bs > cut))
        cut = bs;
    if (cut)
        cut[1] = '\0';
    return 0;
}

int os_chdir_exe_dir(void)
{
    char dir[PATH_BUF_SIZE];
    if (os_exe_get_dir(dir, sizeof(dir)) != 0)
        return -1;
    return os_chdir(dir);
}

char *os_exe_conf_path(char (&out)[PATH_BUF_SIZE], const char *name)
{
    chk_assert_null(name != NULL);
    char dir[PATH_BUF_SIZE];
    if (os_exe_get_dir(dir, sizeof(dir)) != 0)
        dir[0] = '\0';
    char conf[PATH_BUF_SIZE];
    struct stat st;
    if (str_sprintf_s(conf, sizeof(conf), "%sconf", dir) >= 0 && stat(conf, &st) == 0 &&
        S_ISDIR(st.st_mode))
        str_sprintf_s(out, PATH_BUF_SIZE, "%s/%s", conf, name);
    else
        str_sprintf_s(out, PATH_BUF_SIZE, "%s%s", dir, name);
    return out;
}

int os_args_str(int argc, char *const *argv, char *out, u32 size)
{
    return str_join_args(argc, argv, out, size);
}

char *os_getcwd(char *buf, u32 size)
{
    if (!buf) {
        char *b = static_cast<char *>(os_malloc(PATH_BUF_SIZE));
        if (b && !getcwd(b, PATH_BUF_SIZE)) {
            os_free(b);
            return NULL;
        }
        return b;
    }
    return getcwd(buf, size);
}

int os_chdir(const char *path)
{
    chk_assert(path != NULL);
    return chdir(path) == 0 ? 0 : -1;
}

// Per-session directories.

char *realpath_mt(const char *current, const char *path, char *out, u32 size)
{
    chk_assert_null(current != NULL && path != NULL && out != NULL && size > 0);
    char cur[PATH_BUF_SIZE], p[PATH_BUF_SIZE];
    if (!path_to_posix(current, cur, sizeof(cur)) || !path_to_posix(path, p, sizeof(p))) {
        out[0] = '\0';
        return NULL;
    }
    if (strcmp(p, ".") == 0)
        return str_safecopy(out, size, cur) == 0 ? out : NULL;
    if (strcmp(p, "..") == 0) {
        // current without its last element, keeping the final '/'.
        size_t n = strlen(cur);
        if (n > 1 && cur[n - 1] == '/')
            cur[--n] = '\0';
        char *slash = strrchr(cur, '/');
        if (slash)
            slash[1] = '\0';
        else
            str_safecopy(cur, sizeof(cur), "/");
        return str_safecopy(out, size, cur) == 0 ? out : NULL;
    }
    return path_resolve_posix(p, cur, out, size);
}

int os_chdir_mt(char *current, u32 size, const char *path)
{
    return pl_nothrow<int>(-1, [&]() -> int {
        chk_assert(current != NULL && path != NULL && size > 0);
        char res[PATH_BUF_SIZE];
        if (!realpath_mt(current, path, res, sizeof(res)) || res[0] == '\0') {
            os_set_errno_from_verr(VERR_PATH_NOT_FOUND);
            return -1;
        }
        if (strcmp(res, "/") == 0)
            return str_safecopy(current, size, res) == 0 ? 0 : -1;
        struct stat st;
        if (stat(res, &st) != 0) {
            os_set_errno_from_verr(VERR_PATH_NOT_FOUND);
            return -1;
        }
        std::string dir(res);
        if (!S_ISDIR(st.st_mode))
            dir = dir.substr(0, dir.rfind('/') + 1);
        if (dir.empty() || dir.back() != '/')
            dir += '/';
        if (dir.size() >= size)
            return -1; // current kept
        str_safecopy(current, size, dir.c_str());
        return 0;
    });
}

char *os_realpath_at_mt(const char *path, const char *folder, char *out, u32 size)
{
    return pl_nothrow<char *>(out, [&]() -> char * {
        chk_assert_null(path != NULL && folder != NULL && out != NULL && size > 0);
        // Resolved by name rather than by entering folder: a chdir would move
        // every other thread's relative paths too.
        struct stat st;
        if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || access(folder, X_OK) != 0)
            return out;
        std::string full =
            path_is_absolute(path) ? std::string(path) : std::string(folder) + "/" + path;
        char real[PATH_MAX];
        if (!realpath(full.c_str(), real))
            return out;
        str_safecopy(out, size, real);
        return out;
    });
}

namespace
{

bool is_exec_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

} // namespace

int os_which(const char *name, char *out, u32 size)
{
    return pl_nothrow<int>(-1, [&]() -> int {
        chk_assert(name != NULL && out != NULL && size > 0);
        char real[PATH_MAX];
        if (path_is_absolute(name)) {
            if (is_exec_file(name) && realpath(name, real))
                return str_safecopy(out, size, real) == 0 ? 0 : -1;
        } else if (name[0] != '\0') {
            const char *env = os_getenv("PATH");
            std::string paths = env ? env : "";
            size_t pos = 0;
            while (pos <= paths.size()) {
                size_t end = paths.find(':', pos);
                if (end == std::string::npos)
                    end = paths.size();
                std::string cand = paths.substr(pos, end - pos) + "/" + name;
                if (is_exec_file(cand) && realpath(cand.c_str(), real))
                    return str_safecopy(out, size, real) == 0 ? 0 : -1;
                pos = end + 1;
            }
        }
        str_safecopy2(out, size, name);
        return -1;
    });
}

int os_which_cmdline(const char *line, char *out, u32 size)
{
    chk_assert(line != NULL && out != NULL && size > 0);
    char word[PATH_BUF_SIZE];
    str_get_first_word(line, word, sizeof(word));
    if (path_is_absolute(word))
        return str_safecopy(out, size, line) == 0 ? 0 : -1;
    char path[PATH_BUF_SIZE];
    if (os_which(word, path, sizeof(path)) != 0)
        return -1;
    char quoted[PATH_BUF_SIZE + 2];
    path_quote_buf(path, quoted, sizeof(quoted));
    const char *rest = strchr(line, ' ');
    if (rest)
        return str_sprintf_s(out, size, "%s %s", quoted, rest + 1) < static_cast<int>(size) ? 0
                                                                                            : -1;
    return str_safecopy(out, size, quoted) == 0 ? 0 : -1;
}
