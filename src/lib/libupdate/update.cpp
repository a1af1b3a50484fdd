// Self-update: the tool actions the update script calls, and the start of
// the script from the running server.
#include "libupdate/update.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "libconf/conf.h"
#include "liblog/log.h"
#include "libnet/http_get.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/hash/sha256.h"
#include "libpal/os/os_cmd.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_proc_util.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/path.h"
#include "libpal/string/url.h"
#include "libpal/utils/pl_array.h"

extern char **environ;

update_conf_t g_update_conf = {};

namespace
{

constexpr u32 k_ver_body_max = 65536; // the version answer is a small ini text

// The processor family this build runs on: the script fetches a build for it.
const char *build_arch()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__i386__)
    return "i386";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__arm__)
    return "arm";
#elif defined(__powerpc64__)
    return "powerpc64";
#elif defined(__powerpc__)
    return "powerpc";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__mips__)
    return "mips";
#else
    return "unknown";
#endif
}

bool given(const char *s)
{
    return s != nullptr && s[0] != '\0';
}

// Hex SHA-256 of a file; "" when it cannot be read.
std::string file_sha256(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    pl_sha256_ctx_t ctx;
    pl_sha256_init(&ctx);
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return "";
        }
        if (n == 0)
            break;
        pl_sha256_update(&ctx, buf, (u32)n);
    }
    close(fd);
    u8 d[PL_SHA256_DIGEST_SIZE];
    pl_sha256_final(&ctx, d);
    std::string hex;
    char two[3];
    for (u8 b : d) {
        snprintf(two, sizeof(two), "%02x", b);
        hex += two;
    }
    return hex;
}

// Writes the whole buffer into a new file path of the given mode (no other
// user could open it before the mode is set), synced. 0, or -1 (errno set).
int write_new(const char *path, const char *p, size_t len, mode_t mode)
{
    (void)os_mkdirs_parent(path); // a failure shows in the open, with its cause
    // A stale one of an earlier run is no file of anybody's: made anew.
    if (unlink(path) != 0 && errno != ENOENT)
        return -1;
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    bool ok = fchmod(fd, mode) == 0 && os_fd_write_all(fd, p, len) == 0;
    ok = ok && fsync(fd) == 0;
    const int e = errno;
    if (close(fd) != 0 && ok)
        return -1;
    errno = e;
    return ok ? 0 : -1;
}

// The mode a download of `of` gets: the one of the file it replaces (no
// wider, no narrower than the script had it), else the owner's alone, as
// the program cannot tell a package from a configuration that holds a
// password. Set-id bits are never carried to a body fetched from afar.
mode_t download_mode(const char *of)
{
    struct stat st;
    if (stat(of, &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 0777;
    return 0600;
}

// The download lands under its own name only when it is whole and, with a
// checksum given, has that checksum; a failed one leaves `of` as it was.
int download(const update_conf_t &c)
{
    const std::string part = std::string(c.of_path) + ".part";
    u32 len = 0;
    pl_unique<char, os_free> body(http_bcat(c.if_url, &len, UPDATE_HTTP_TIMEOUT_MS, nullptr, 0));
    if (body == nullptr)
        return 1; // the reason is logged with the URL
    if (write_new(part.c_str(), body.get(), len, download_mode(c.of_path)) != 0) {
        LOGE("of [%s]: cannot write [%s]: %s\n", c.of_path, part.c_str(), strerror(errno));
        unlink(part.c_str());
        return 1;
    }
    if (given(c.if_sha256)) {
        const std::string got = file_sha256(part.c_str());
        if (got.empty() || strcasecmp(got.c_str(), c.if_sha256) != 0) {
            LOGE("[%s] has sha256 %s, not %s\n", c.if_url, got.c_str(), c.if_sha256);
            unlink(part.c_str());
            return 1;
        }
    }
    if (rename(part.c_str(), c.of_path) != 0) {
        LOGE("rename [%s] error: %s\n", c.of_path, strerror(errno));
        unlink(part.c_str());
        return 1;
    }
    return 0;
}

// The configuration file an action reads (what: its -s name), or NULL with
// one line that names the file and the cause.
conf_t *load_named(const char *what, const char *path)
{
    char why[256] = "";
    conf_t *conf = conf_file_check(path, why, sizeof(why)) == 0 ? conf_load(path) : nullptr;
    if (conf == nullptr)
        LOGE("%s [%s]: %s\n", what, path, why[0] ? why : "it does not load");
    return conf;
}

// Carries the settings of old_rconf over into new_wconf: 0, or 1 (logged
// with the files). The old file's password and secrets come along, so
// new_wconf is made readable by its owner alone first: the save keeps the
// mode of the file it replaces.
int merge(const update_conf_t &c)
{
    pl_unique<conf_t, conf_close> target(load_named("new_wconf", c.new_wconf));
    pl_unique<conf_t, conf_close> source(load_named("old_rconf", c.old_rconf));
    if (target == nullptr || source == nullptr)
        return 1;
    if (conf_file_owner_only(c.new_wconf) != 0) {
        LOGE("new_wconf [%s]: cannot be made readable by its owner alone (%s); the settings of "
             "[%s] are not carried over into it\n",
             c.new_wconf, strerror(errno), c.old_rconf);
        return 1;
    }
    if (conf_merge_file(c.new_wconf, c.old_rconf) != 0) {
        LOGE("new_wconf [%s]: the settings of [%s] are not carried over into it\n", c.new_wconf,
             c.old_rconf);
        return 1;
    }
    return 0;
}

// Prints text on standard output for the script: 0, or 1 when it did not
// arrive whole (said with the cause; what: the -s name).
int print_out(const char *what, const std::string &text)
{
    errno = 0;
    if (fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0)
        return 0;
    LOGE("-s %s: standard output: %s\n", what, strerror(errno != 0 ? errno : EIO));
    return 1;
}

// "1.8.12.0": 1 to 4 numbers of 0 to 65535 joined by dots, into v (the
// missing ones 0). false when text is no such version.
bool version_of(const char *text, u32 v[4])
{
    v[0] = v[1] = v[2] = v[3] = 0;
    u32 n = 0;
    const char *p = text != nullptr ? text : "";
    for (;;) {
        if (n == 4 || *p < '0' || *p > '9')
            return false;
        u32 part = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            part = part * 10 + u32(*p - '0');
            if (part > 65535)
                return false;
        }
        v[n++] = part;
        if (*p == '\0')
            return true;
        if (*p++ != '.')
            return false;
    }
}

int version_cmp(const u32 a[4], const u32 b[4])
{
    for (int i = 0; i < 4; i++)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

constexpr const char *k_version_form = "1 to 4 numbers of 0 to 65535 joined by dots, as 1.8.12.0";

// ver_cmp1 newer than ver_cmp2: 1, else 0; 2 when one is no version (said),
// so that a script never takes a typing error for an answer.
int compare(const update_conf_t &c)
{
    u32 a[4], b[4];
    const bool a_ok = version_of(c.ver_cmp1, a), b_ok = version_of(c.ver_cmp2, b);
    if (!a_ok)
        LOGE("ver_cmp1 [%s]: not a version: %s\n", c.ver_cmp1, k_version_form);
    if (!b_ok)
        LOGE("ver_cmp2 [%s]: not a version: %s\n", c.ver_cmp2, k_version_form);
    if (!a_ok || !b_ok)
        return 2;
    return version_cmp(a, b) > 0 ? 1 : 0;
}

// The newest version against the running one: 2 newer, 0 not, 1 failed.
int check_newer(const update_conf_t &c, const char *cur_ver)
{
    char ver[32];
    if (update_get_new_ver(c.update_check_url, UPDATE_HTTP_TIMEOUT_MS, ver, sizeof(ver)) != 0)
        return 1;
    u32 got[4], cur[4];
    if (!version_of(ver, got)) {
        url_text_t shown;
        LOGE("update_check_url [%s]: the version [%s] of its [update] ver is not a version: %s\n",
             url_hide_key_fmt(c.update_check_url, shown), ver, k_version_form);
        return 1;
    }
    if (!version_of(cur_ver, cur)) {
        LOGE("the running version [%s] is not a version: %s\n", cur_ver ? cur_ver : "",
             k_version_form);
        return 1;
    }
    return version_cmp(got, cur) > 0 ? 2 : 0;
}

// Prints the value of conf_get_key ("section:key") in conf_file: 0; 1 when
// the file does not load, the key is not there, or the output failed (said).
// An empty value is a value: an empty line.
int get_key(const update_conf_t &c)
{
    pl_unique<conf_t, conf_close> conf(load_named("conf_file", c.conf_file));
    if (conf == nullptr)
        return 1;
    if (strchr(c.conf_get_key, '\t') == nullptr && strchr(c.conf_get_key, ':') == nullptr) {
        LOGE("conf_get_key [%s]: not section:key, as kpmo:kpp_server_port\n", c.conf_get_key);
        return 1;
    }
    const char *v = conf_get_path(conf.get(), c.conf_get_key, CONF_NOT_EXIST_VAL);
    if (v == nullptr || strcmp(v, CONF_NOT_EXIST_VAL) == 0) {
        LOGE("conf_get_key [%s]: [%s] has no such key\n", c.conf_get_key, c.conf_file);
        return 1;
    }
    return print_out("conf_get_key", std::string(v) + "\n");
}

// Two settings that make one action: 1 both given, 0 neither; -1 when one
// is missing or empty (said, with what the pair does).
int pair_given(const char *a_name, const char *a, const char *b_name, const char *b,
               const char *does)
{
    if (a == nullptr && b == nullptr)
        return 0;
    if (given(a) && given(b))
        return 1;
    const bool a_bad = !given(a);
    LOGE("-s %s %s: %s\n", a_bad ? a_name : b_name,
         (a_bad ? a : b) == nullptr ? "is not given" : "is empty", does);
    return -1;
}

int kill_all(const char *exe)
{
    u32_array_t *pids = os_pid_list_by_exe(exe);
    if (pids == nullptr) {
        LOGE("kill_all [%s]: no such program (a path, or a name found on PATH)\n", exe);
        return 2;
    }
    int rc = 0;
    const u32 self = (u32)getpid();
    for (u32 i = 0; i < pids->count; i++) {
        if (pids->data[i] == self)
            continue;
        if (kill((pid_t)pids->data[i], SIGKILL) != 0 && errno != ESRCH) {
            LOGE("kill %u error: %s\n", pids->data[i], strerror(errno));
            rc = 1;
        }
    }
    u32_array_free(pids);
    return rc;
}

// The update thread's state: one script at a time, claimed by the request
// that starts it, so two requests close together cannot both start one.
std::atomic<bool> g_running{false};
std::mutex g_mu;
std::condition_variable g_cv;

// Notified under the lock: a waiter that sees the thread done may end the
// process, and with it the condition variable, as soon as it has the lock.
void update_done()
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_running.store(false);
    g_cv.notify_all();
}

// What the update thread runs: the script judged when it was asked for,
// and the history its output goes to (-1: none can be kept).
struct update_job_t {
    std::string script; // absolute
    bool force = false;
    std::string history;
    int history_fd = -1;
    update_job_t() = default;
    update_job_t(const update_job_t &) = delete;
    update_job_t &operator=(const update_job_t &) = delete;
    ~update_job_t()
    {
        if (history_fd >= 0)
            close(history_fd);
    }
};

// The history of updates: beside the script, named after it. The script
// outlives the daemon it restarts, whose log a new start may empty
// (file_mode=w), so its output goes to a file that it can go on writing
// and that the next update appends to.
std::string history_path(const std::string &script)
{
    std::string h = script;
    const size_t slash = h.rfind('/');
    const size_t dot = h.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        h.resize(dot);
    return h + ".log";
}

// The history opened to append and read back, when it is the daemon's own
// (not through a link; owned by root or the daemon's user, which alone may
// write it): its descriptor; -1 when none can be made (logged: the script
// runs without); -2 when another account's file stands there (err says so).
int history_open(const std::string &path, verror_t *err)
{
    const int fd =
        open(path.c_str(),
             O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    struct stat st;
    std::string fault;
    if (fd < 0 && errno == ELOOP)
        fault = "a symbolic link, not the daemon's file";
    else if (fd < 0) {
        LOG_X(LOG_WARN | LOG_F_ERRNO,
              "update history [%s] cannot be kept, and the script's output goes nowhere: ",
              path.c_str());
        return -1;
    } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        fault = "not a file";
    else if (const u32 f = os_trust_judge(u32(st.st_uid), u32(st.st_mode)); f != 0) {
        char who[256];
        fault = (f & OS_TRUST_OWNER) != 0
                    ? std::string("owned by ") +
                          os_trust_owner_name(u32(st.st_uid), who, sizeof(who)) +
                          ", who is neither root nor the daemon's user"
                    : "writable by other users";
    }
    if (fault.empty()) {
        (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    if (fd >= 0)
        close(fd);
    const std::string line = "update history [" + path + "] is not the daemon's: " + fault +
                             "; remove it, and the next update makes its own";
    LOGW("%s\n", line.c_str());
    VERROR_SET(err, VERR_ACCESS_DENIED, "%s", line.c_str());
    return -2;
}

// A line of the daemon's own into the history: when, and what.
void history_note(int fd, const std::string &what)
{
    if (fd < 0)
        return;
    char when[64] = "";
    const time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) != nullptr)
        strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S ", &tm);
    const std::string line = when + what + "\n";
    if (write(fd, line.data(), line.size()) != ssize_t(line.size()))
        LOG_X(LOG_WARN | LOG_F_ERRNO, "update history: ");
}

// The lines the script added to the history since *from, into the log;
// a line not ended yet waits for the next look, unless last.
void history_lines(int fd, const std::string &script, off_t *from, bool last)
{
    char buf[4096];
    std::string part;
    for (;;) {
        const ssize_t n = pread(fd, buf, sizeof(buf), *from + off_t(part.size()));
        if (n <= 0)
            break;
        part.append(buf, size_t(n));
        size_t at = 0;
        for (size_t nl; (nl = part.find('\n', at)) != std::string::npos; at = nl + 1) {
            size_t len = nl - at;
            if (len > 0 && part[at + len - 1] == '\r')
                len--;
            LOGI("update script [%s]: %.*s\n", script.c_str(), int(len), part.data() + at);
        }
        *from += off_t(at);
        part.erase(0, at);
    }
    if (last && !part.empty()) {
        LOGI("update script [%s]: %s\n", script.c_str(), part.c_str());
        *from += off_t(part.size());
    }
}

// The script a request runs: update_script as given (the -s table makes it
// absolute; a relative one is taken from the program's folder, where the
// service runs), else kpmo-update.sh in the program's folder. It must be a
// regular file the service can read, so that a missing one is refused to the
// one who asked instead of failing unseen in the shell: 0, or a negative
// status with the reason and what to do in err (logged as well).
verr_t script_check(std::string &script, verror_t *err)
{
    const bool named = given(g_update_conf.update_script);
    char dir[4096] = "";
    if ((!named || g_update_conf.update_script[0] != '/') && os_exe_get_dir(dir, sizeof(dir)) < 0) {
        LOGE("the update script cannot be found: no folder of the executable\n");
        VERROR_SET(err, VERR_PATH_NOT_FOUND,
                   "the update script cannot be found: no folder of the executable");
        return VERR_PATH_NOT_FOUND;
    }
    const char *name = named ? g_update_conf.update_script : "kpmo-update.sh";
    char full[4096];
    if (name[0] == '/')
        snprintf(full, sizeof(full), "%s", name);
    else if (path_join(full, sizeof(full), dir, name) == nullptr)
        full[0] = '\0';
    script = full;
    // Without blocking, so that a FIFO in its place cannot hold the request.
    const int fd = full[0] != '\0' ? open(full, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    const int open_errno = full[0] != '\0' ? errno : ENAMETOOLONG;
    struct stat st = {};
    const bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (fd >= 0)
        close(fd);
    if (ok)
        return 0;
    const verr_t rc = fd < 0 ? os_verr_get(open_errno) : VERR_NOT_A_FILE;
    const std::string why = fd < 0 ? strerror(open_errno) : "not a regular file";
    const std::string shown = full[0] != '\0' ? full : std::string(dir) + "/" + name;
    const std::string line =
        named ? "update script [" + shown + "] (-s update_script): " + why +
                    "; put a readable shell script there, or start the service with -s "
                    "update_script=FILE naming one"
              : "update script [" + shown + "]: " + why +
                    "; put a readable shell script kpmo-update.sh beside the program, or start "
                    "the service with -s update_script=FILE";
    LOGW("%s\n", line.c_str());
    VERROR_SET(err, rc < 0 ? rc : VERR_FILE_NOT_FOUND, "%s", line.c_str());
    return rc < 0 ? rc : VERR_FILE_NOT_FOUND;
}

// Runs sh SCRIPT [-f] in the script's folder, its output into the history
// (the log gets its lines as they come), and waits for that child only:
// what it leaves running keeps no update from ending.
int run_script(const std::string &dir, const update_job_t &job)
{
    const std::string &script = job.script;
    std::string cmd = "sh " + script + (job.force ? " -f" : "");
    LOGD("[%s]\n", cmd.c_str());
    char sh[] = "sh";
    char f[] = "-f";
    char *argv[] = {sh, const_cast<char *>(script.c_str()), job.force ? f : nullptr, nullptr};
    const int hist = job.history_fd;
    history_note(hist, "update script [" + script + "] started" + (job.force ? " with -f" : ""));
    struct stat st;
    off_t from = hist >= 0 && fstat(hist, &st) == 0 ? st.st_size : 0;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (hist >= 0) {
        posix_spawn_file_actions_adddup2(&fa, hist, 1);
        posix_spawn_file_actions_adddup2(&fa, hist, 2);
    }
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        LOGE("cannot start [%s]: %s\n", cmd.c_str(), strerror(rc));
        history_note(hist, "update script [" + script + "] cannot start: " + strerror(rc));
        return -1;
    }
    // Its end wakes the wait; meanwhile its lines reach the log within a
    // second, before a restart it makes ends this daemon.
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (hist >= 0 && pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        for (;;) {
            const int n = poll(&p, 1, 1000);
            if (n > 0 || (n < 0 && errno != EINTR))
                break;
            history_lines(hist, script, &from, false);
        }
    }
    if (pidfd >= 0)
        close(pidfd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (hist >= 0)
        history_lines(hist, script, &from, true);
    history_note(hist, "update script [" + script + "] ended with " + std::to_string(code));
    if (code != 0)
        LOGW("[%s] exit=%d%s%s%s\n", cmd.c_str(), code, hist >= 0 ? "; its output is in [" : "",
             hist >= 0 ? job.history.c_str() : "", hist >= 0 ? "]" : "");
    return code;
}

} // namespace

int update_get_new_ver(const char *url, u32 timeout_ms, char *out, u32 size)
{
    if (url == nullptr || out == nullptr || size == 0)
        return 1;
    pl_unique<char, os_free> body(http_bcat_str(url, timeout_ms, nullptr, k_ver_body_max));
    if (body == nullptr) {
        url_text_t shown;
        LOGE("get [%s] failed\n", url_hide_key_fmt(url, shown));
        return 1;
    }
    pl_unique<conf_t, conf_close> conf(conf_open_string(body.get(), CONF_TYPE_INI));
    if (conf == nullptr) {
        LOGE("conf_load failed\n");
        return 1;
    }
    const char *ver = conf_get(conf.get(), "update", "ver", "");
    if (ver == nullptr || ver[0] == '\0') {
        LOGE("conf_get ver failed\n");
        return 1;
    }
    snprintf(out, size, "%s", ver);
    return 0;
}

int update_tool_action(const char *cur_ver)
{
    const update_conf_t &c = g_update_conf;
    if (c.show_app_info != 0)
        return print_out("show_app_info", std::string("plat=linux\narch=") + build_arch() + "\n");
    // Half of a pair is a mistake to be told, not a start of the service.
    if (const int p = pair_given("if", c.if_url, "of", c.of_path,
                                 "-s if=URL -s of=FILE downloads URL into FILE");
        p != 0)
        return p > 0 ? download(c) : 1;
    if (const int p =
            pair_given("new_wconf", c.new_wconf, "old_rconf", c.old_rconf,
                       "-s new_wconf=NEW -s old_rconf=OLD carries the settings of OLD into NEW");
        p != 0)
        return p > 0 ? merge(c) : 1;
    if (given(c.update_check_url))
        return check_newer(c, cur_ver);
    if (const int p = pair_given("conf_file", c.conf_file, "conf_get_key", c.conf_get_key,
                                 "-s conf_file=FILE -s conf_get_key=section:key prints a value");
        p != 0)
        return p > 0 ? get_key(c) : 1;
    // 2, not 1, for a mistake: 1 is an answer of the comparison.
    if (const int p = pair_given("ver_cmp1", c.ver_cmp1, "ver_cmp2", c.ver_cmp2,
                                 "-s ver_cmp1=A -s ver_cmp2=B exits 1 when A is newer than B");
        p != 0)
        return p > 0 ? compare(c) : 2;
    if (given(c.kill_all))
        return kill_all(c.kill_all);
    return -1;
}

void update_check_and_run(const char *cur_ver)
{
    const int code = update_tool_action(cur_ver);
    if (code >= 0)
        exit(code);
}

u32 kpmo_update_thread(void *arg)
{
    std::unique_ptr<update_job_t> job(static_cast<update_job_t *>(arg));
    LOGD("==>\n");
    // Said at info: an update is rare, and whoever asked looks for it here.
    LOGI("update script [%s] started%s\n", job->script.c_str(), job->force ? " with -f" : "");
    const int code = pl_nothrow(-1, [&] {
        const size_t slash = job->script.rfind('/');
        return run_script(slash == 0 ? "/" : job->script.substr(0, slash), *job);
    });
    // A failure was said by run_script.
    if (code == 0)
        LOGI("update script [%s] ended with 0\n", job->script.c_str());
    LOGD("<==\n");
    update_done();
    return 0;
}

namespace
{

// Judges the script and starts the thread that runs it: 0 (and the script in
// *started), or a negative status with the reason in err.
verr_t start_update(const char *arg, verror_t *err, std::string *started)
{
    auto job = std::make_unique<update_job_t>();
    // Only whether an argument came matters: it never reaches the command.
    job->force = arg != nullptr;
    if (const verr_t rc = script_check(job->script, err); rc != 0)
        return rc;
    job->history = history_path(job->script);
    job->history_fd = history_open(job->history, err);
    if (job->history_fd == -2)
        return VERR_ACCESS_DENIED;
    *started = job->script;
    os_thread_t *t = os_thread_init("update", kpmo_update_thread, job.get(), 0);
    if (t == nullptr) {
        LOGE("cannot start the update thread\n");
        VERROR_SET(err, VERR_OUT_OF_RESOURCES, "the update thread cannot be started");
        return VERR_OUT_OF_RESOURCES;
    }
    job.release(); // the thread's now
    os_thread_exit(t);
    return 0;
}

} // namespace

int kpmo_srv_update(const char *arg, verror_t *err)
{
    return kpmo_srv_update_said(arg, err, nullptr, 0);
}

int kpmo_srv_update_said(const char *arg, verror_t *err, char *said, u32 size)
{
    bool idle = false;
    if (!g_running.compare_exchange_strong(idle, true)) {
        LOGD("Upgrade in progress. Please wait...\n");
        if (said != nullptr && size != 0)
            snprintf(said, size, "an update script runs already; nothing more started");
        return 0;
    }
    LOGD("cmd=[%s]\n", arg != nullptr ? arg : "");
    std::string started;
    const verr_t rc =
        pl_nothrow(verr_t(VERR_NO_MEMORY), [&] { return start_update(arg, err, &started); });
    if (rc == 0 && said != nullptr && size != 0)
        snprintf(said, size, "update script [%s] started; the log says how it ends",
                 started.c_str());
    if (rc == VERR_NO_MEMORY)
        VERROR_SET(err, rc, "no memory to start the update");
    if (rc != 0)
        update_done();
    return rc;
}

int update_running(void)
{
    return g_running.load() ? 1 : 0;
}

int update_wait(i32 timeout_ms)
{
    std::unique_lock<std::mutex> lk(g_mu);
    const auto idle = [] { return !g_running.load(); };
    if (timeout_ms < 0) {
        g_cv.wait(lk, idle);
        return 0;
    }
    return g_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), idle) ? 0 : -2;
}
