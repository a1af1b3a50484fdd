#include "libpal/os/os_proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_sys.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_search.h"
#include "libpal/string/str_token.h"
#include "libpal/utils/pl_rand.h"

i32 daemon_close_all_fd = 0;

namespace
{

// Descriptors of the program's own that daemon_close_all_fd leaves open.
std::mutex g_keep_mutex;
std::vector<int> g_keep_fds;

// Children whose owners stopped waiting; os_reap_children collects them.
std::mutex g_reap_mutex;
std::vector<i32> g_reap_pids;

// Appends v to vec, guarded by mu (once only when `unique`): a larger
// array is had before mu is taken and the old one freed after it is let
// go, so nothing allocates under it. false when memory runs out.
bool append_locked(std::mutex &mu, std::vector<int> &vec, int v, bool unique)
{
    std::vector<int> bigger; // after the swap, the old array: freed last
    for (;;) {
        size_t need;
        {
            std::lock_guard<std::mutex> g(mu);
            if (unique && std::find(vec.begin(), vec.end(), v) != vec.end())
                return true;
            if (vec.size() < vec.capacity() || bigger.capacity() > vec.size()) {
                if (vec.size() == vec.capacity()) {
                    bigger.assign(vec.begin(), vec.end()); // within its capacity
                    vec.swap(bigger);
                }
                vec.push_back(v);
                return true;
            }
            need = vec.size() + 1;
        }
        try {
            bigger.reserve(need < 8 ? 8 : need * 2);
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
}

void reap_forget(i32 pid)
{
    std::lock_guard<std::mutex> g(g_reap_mutex);
    g_reap_pids.erase(std::remove(g_reap_pids.begin(), g_reap_pids.end(), pid), g_reap_pids.end());
}

// Closes every descriptor from `from` up. Async-signal-safe.
void close_from(int from)
{
    if (close_range(static_cast<unsigned>(from), ~0U, 0) != 0)
        closefrom(from);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void child_run(int use_shell, const char *command, char *const *argv, int main_fd,
                            int main_target, int err_fd)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The parent ignores them; programs expect the defaults.
    for (int s : {SIGPIPE, SIGTTIN, SIGTTOU})
        signal(s, SIG_DFL);

    // Move both ends above 2 first, so that neither dup2 clobbers the other.
    int m = fcntl(main_fd, F_DUPFD_CLOEXEC, 3);
    int e = fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
    if (m < 0 || e < 0 || dup2(m, main_target) < 0 || dup2(e, 2) < 0)
        _exit(errno ? errno : 1);
    close_from(3);

    if (use_shell)
        execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
    else
        execvp(argv[0], argv);
    _exit(errno);
}

void text_append(os_popen_t *p, bool is_err, const char *data, u32 n)
{
    char **buf = is_err ? &p->err_buf : &p->out_buf;
    u32 *len = is_err ? &p->err_len : &p->out_len;
    if (*len >= OS_POPEN_MAX_TEXT)
        return;
    if (n > OS_POPEN_MAX_TEXT - *len) {
        LOGW("pid=%d output over %u bytes, the rest is dropped", p->pid, OS_POPEN_MAX_TEXT);
        n = OS_POPEN_MAX_TEXT - *len;
    }
    // Grow by doubling: the capacity is the next power of two above len.
    u32 need = *len + n + 1;
    u32 cap = *buf ? std::max<u32>(64, std::bit_ceil(*len + 1)) : 0;
    if (need > cap) {
        u32 ncap = std::bit_ceil(std::max<u32>(need, 64));
        char *nb = static_cast<char *>(os_realloc(*buf, ncap));
        if (!nb)
            return; // logged by the allocator; this part is lost
        *buf = nb;
    }
    memcpy(*buf + *len, data, n);
    *len += n;
    (*buf)[*len] = '\0';
}

char *text_take(os_popen_t *p, bool is_err)
{
    char **buf = is_err ? &p->err_buf : &p->out_buf;
    u32 *len = is_err ? &p->err_len : &p->out_len;
    char *t = *buf;
    if (t && *len == 0) {
        os_free(t);
        t = nullptr;
    }
    *buf = nullptr;
    *len = 0;
    return t;
}

// Reads both pipes as data comes until the wanted ones reach end of file.
// 0, -2 on time-out (timeout_ms < 0: none).
int drain(os_popen_t *p, bool want_out, bool want_err, i32 timeout_ms)
{
    const u64 start = os_clock_ms();
    char chunk[65536];
    for (;;) {
        const bool out_open = !p->out_eof && p->fd >= 0;
        const bool err_open = !p->err_eof && p->err_fd >= 0;
        if ((!want_out || !out_open) && (!want_err || !err_open))
            return 0;
        int wait = -1;
        if (timeout_ms >= 0) {
            u64 spent = os_clock_ms() - start;
            if (spent >= static_cast<u64>(timeout_ms))
                return -2;
            wait = static_cast<int>(static_cast<u64>(timeout_ms) - spent);
        }
        struct pollfd fds[2];
        bool is_err[2];
        nfds_t n = 0;
        if (out_open) {
            fds[n] = {p->fd, POLLIN, 0};
            is_err[n++] = false;
        }
        if (err_open) {
            fds[n] = {p->err_fd, POLLIN, 0};
            is_err[n++] = true;
        }
        int r = poll(fds, n, wait);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            LOG_X(LOG_ERR | LOG_F_ERRNO, "poll pid=%d error: ", p->pid);
            return -1;
        }
        for (nfds_t i = 0; i < n; i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
                continue;
            ssize_t got = read(fds[i].fd, chunk, sizeof(chunk));
            if (got > 0) {
                text_append(p, is_err[i], chunk, static_cast<u32>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                (is_err[i] ? p->err_eof : p->out_eof) = 1;
            }
        }
    }
}

} // namespace

os_popen_t *os_popen_imp(int use_shell, const char *command, const char *mode)
{
    if (!command || !mode || (strcmp(mode, "r") != 0 && strcmp(mode, "w") != 0)) {
        errno = EINVAL;
        return NULL;
    }
    const bool rd = mode[0] == 'r';
    // Split before fork: the child of a threaded process must not allocate.
    char **argv = nullptr;
    if (!use_shell) {
        u32 argc = 0;
        argv = str_cmdline_to_argv(command, &argc);
        if (!argv) {
            errno = ENOMEM;
            return NULL;
        }
        if (!argv[0]) {
            os_free(argv);
            errno = EINVAL;
            return NULL;
        }
    }
    auto *p = static_cast<os_popen_t *>(os_malloc0(sizeof(os_popen_t)));
    char *cmd = os_strdup(command);
    int mp[2] = {-1, -1}, ep[2] = {-1, -1};
    if (!p || !cmd || pipe2(mp, O_CLOEXEC) != 0 || pipe2(ep, O_CLOEXEC) != 0) {
        int err = errno;
        for (int fd : {mp[0], mp[1], ep[0], ep[1]})
            if (fd >= 0)
                close(fd);
        os_free(p);
        os_free(cmd);
        os_free(argv);
        errno = err;
        return NULL;
    }
    os_reap_children(); // a cheap moment to collect earlier orphans

    pid_t pid = fork();
    if (pid == 0)
        child_run(use_shell, command, argv, rd ? mp[1] : mp[0], rd ? 1 : 0, ep[1]);
    int err = errno;
    os_free(argv);
    close(rd ? mp[1] : mp[0]);
    close(ep[1]);
    if (pid < 0) {
        close(rd ? mp[0] : mp[1]);
        close(ep[0]);
        os_free(p);
        os_free(cmd);
        errno = err;
        return NULL;
    }
    p->command = cmd;
    p->pid = pid;
    p->fd = rd ? mp[0] : mp[1];
    p->err_fd = ep[0];
    p->out_eof = rd ? 0 : 1; // nothing to read from a child's input
    return p;
}

os_popen_t *os_popen(const char *command, const char *mode)
{
    return os_popen_imp(1, command, mode);
}

os_popen_t *os_popen_argv(const char *command, const char *mode)
{
    return os_popen_imp(0, command, mode);
}

char *os_popen_read_out(os_popen_t *p)
{
    chk_assert_null(p != NULL);
    drain(p, true, false, -1);
    return text_take(p, false);
}

char *os_popen_read_err(os_popen_t *p)
{
    chk_assert_null(p != NULL);
    drain(p, false, true, -1);
    return text_take(p, true);
}

int os_popen_read_all(os_popen_t *p, char **out, char **err, i32 timeout_ms)
{
    chk_assert(p != NULL);
    int r = drain(p, true, true, timeout_ms);
    char *o = text_take(p, false);
    char *e = text_take(p, true);
    if (out)
        *out = o;
    else
        os_free(o);
    if (err)
        *err = e;
    else
        os_free(e);
    return r == -2 ? -2 : 0;
}

int os_perrno_get(os_popen_t *p)
{
    chk_assert(p != NULL);
    if (p->finished)
        return p->code;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(p->pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return 0;
    if (r < 0) {
        LOG_X(LOG_VERB | LOG_F_ERRNO, "waitpid pid=%d error: ", p->pid);
        return -1;
    }
    p->code = os_waitpid_status_2_eno(p->pid, status, p->command);
    p->finished = 1;
    reap_forget(p->pid);
    return p->code;
}

int os_perrno_wait(os_popen_t *p, u32 timeout_ms)
{
    chk_assert(p != NULL);
    const u64 start = os_clock_ms();
    for (;;) {
        int r = os_perrno_get(p);
        if (p->finished)
            return p->code;
        if (r < 0)
            return -1;
        if (os_clock_ms() - start >= timeout_ms)
            break;
        os_msleep(1);
    }
    LOGE("waitpid pid=%d timeout_ms=%u...", p->pid, timeout_ms);
    return -1;
}

int os_pclose(os_popen_t *p)
{
    if (!p)
        return 0;
    if (p->fd >= 0)
        close(p->fd);
    if (p->err_fd >= 0)
        close(p->err_fd);
    p->fd = p->err_fd = -1;
    if (!p->finished) {
        os_perrno_wait(p, 1000);
        if (!p->finished && p->pid > 0)
            os_reap_child_add(p->pid);
    }
    os_free(p->command);
    os_free(p->out_buf);
    os_free(p->err_buf);
    os_free(p);
    return 0;
}

int os_waitpid_status_2_eno(i32 pid, int status, const char *label)
{
    const char *l = label ? label : "";
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        if (pid > 0)
            LOGE("[%s] pid=%d killed by the %d signal", l, pid, WTERMSIG(status));
        return WTERMSIG(status);
    }
    if (WIFSTOPPED(status)) {
        if (pid > 0)
            LOGE("[%s] pid=%d stop by the %d signal", l, pid, WSTOPSIG(status));
        return WSTOPSIG(status);
    }
    if (pid > 0)
        LOGE("[%s] pid=%d wait_ret status=0x%x", l, pid, static_cast<unsigned>(status));
    return -1;
}

int os_waitpid(i32 pid, i32 timeout_ms, i32 *code)
{
    const u64 start = os_clock_ms();
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid && pid > 0) {
            reap_forget(pid);
            if (code)
                *code = os_waitpid_status_2_eno(0, status, NULL);
            return 0;
        }
        if (r < 0 && errno != EINTR)
            return -1;
        if (timeout_ms >= 0 && os_clock_ms() - start >= static_cast<u64>(timeout_ms))
            return -2;
        os_msleep(10);
    }
}

void os_reap_child_add(i32 pid)
{
    if (pid <= 0)
        return;
    if (!append_locked(g_reap_mutex, g_reap_pids, pid, true))
        LOGE("pid %d: no memory to keep it for reaping", pid);
}

int os_reap_children(void)
{
    // How the collected ones ended is logged after the lock; past this
    // many in one call, the rest wait for the next.
    constexpr int k_batch = 32;
    std::pair<i32, int> ended[k_batch];
    int n = 0;
    int last = 0;
    {
        std::lock_guard<std::mutex> g(g_reap_mutex);
        for (auto it = g_reap_pids.begin(); it != g_reap_pids.end() && n < k_batch;) {
            int status = 0;
            pid_t r = waitpid(*it, &status, WNOHANG);
            last = r;
            if (r == *it) {
                ended[n++] = {*it, status};
                it = g_reap_pids.erase(it);
            } else if (r < 0 && errno != EINTR) {
                it = g_reap_pids.erase(it); // not ours any more
            } else {
                ++it;
            }
        }
    }
    for (int i = 0; i < n; i++)
        os_waitpid_status_2_eno(ended[i].first, ended[i].second, NULL);
    return last;
}

// Daemon, privileges, limits.

namespace
{

// The daemon's standard output and error lead to the process that started
// it until os_daemon_ready; set in the daemon alone.
bool g_daemon_reporting = false;

// Names of the process's threads other than the caller's, joined by ", ";
// empty when there is none (or /proc cannot tell).
std::string other_threads()
{
    std::string names;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return names;
    const std::string self = std::to_string(os_gettid());
    for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        if (e->d_name[0] == '.' || self == e->d_name)
            continue;
        char comm[64] = "";
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        if (FILE *f = fopen(path.c_str(), "re")) {
            if (fgets(comm, sizeof(comm), f) == nullptr)
                comm[0] = '\0';
            fclose(f);
        }
        comm[strcspn(comm, "\n")] = '\0';
        names += std::string(names.empty() ? "" : ", ") + (comm[0] ? comm : e->d_name);
    }
    closedir(d);
    return names;
}

// A terminal that is gone is told nothing.
void put_all(int fd, const char *p, size_t n)
{
    (void)os_fd_write_all(fd, p, n);
}

// Every descriptor from 3 up but a and b.
void close_all_but(int a, int b)
{
    const int lo = std::min(a, b), hi = std::max(a, b);
    if (lo > 3)
        close_range(3, unsigned(lo - 1), 0);
    if (hi > lo + 1)
        close_range(unsigned(lo + 1), unsigned(hi - 1), 0);
    close_from(hi + 1);
}

// The daemon's process group (the pid of the process between, which leads
// it from its setsid on), and whether a stop was passed on to it.
volatile sig_atomic_t g_relay_group = 0;
volatile sig_atomic_t g_relay_stopped = 0;

// A daemon ignores a hang-up: the stop it stands for reaches it as SIGTERM.
int stop_for_daemon(int signo)
{
    return signo == SIGHUP ? SIGTERM : signo;
}

// The stop asked of the waiting process is the daemon's: its start goes no
// step further. Before the setsid the group does not exist yet, and the
// process between passes the stop on once the daemon does.
void relay_stop(int signo)
{
    const int saved = errno;
    g_relay_stopped = 1;
    const pid_t group = pid_t(g_relay_group);
    if (kill(-group, stop_for_daemon(signo)) != 0)
        (void)kill(group, stop_for_daemon(signo));
    errno = saved;
}

// In the process between, once the daemon is forked: the stops that came
// to it alone, held, go to the daemon.
void pass_held_stops(pid_t daemon)
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return;
    for (int s : OS_STOP_SIGNALS)
        if (sigismember(&pending, s) == 1)
            (void)kill(daemon, stop_for_daemon(s));
}

// The starting process: copies what the daemon writes to its standard
// output and error to its own until the daemon's start is complete (a NUL
// on the output: exit 0) or the daemon is gone (exit 1; 0 when it ended on
// a stop passed on from here). A stop the caller ignored (nohup, a job in
// the background) stays ignored; hup_ignored: it ignored hang-ups.
[[noreturn]] void relay_start(int out_rd, int err_rd, pid_t first, bool hup_ignored)
{
    close_all_but(out_rd, err_rd);
    g_relay_group = first;
    struct sigaction sa = {};
    sa.sa_handler = relay_stop;
    sigfillset(&sa.sa_mask);
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : OS_STOP_SIGNALS) {
        struct sigaction was = {};
        if (s == SIGHUP ? hup_ignored
                        : sigaction(s, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
            continue;
        sigaction(s, &sa, nullptr);
        sigaddset(&stops, s);
    }
    // A stop that came while they were held is passed on now.
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    bool said = false;
    pollfd p[2] = {{out_rd, POLLIN, 0}, {err_rd, POLLIN, 0}};
    char buf[4096];
    while (p[0].fd >= 0 || p[1].fd >= 0) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || p[i].revents == 0)
                continue;
            const ssize_t n = read(p[i].fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                p[i].fd = -1;
                continue;
            }
            if (i == 1) {
                said = true;
                put_all(2, buf, size_t(n));
                continue;
            }
            const char *end = static_cast<const char *>(memchr(buf, '\0', size_t(n)));
            put_all(1, buf, end != nullptr ? size_t(end - buf) : size_t(n));
            if (end == nullptr)
                continue;
            // Started: what the daemon said before that is passed on; a
            // process it started may hold the pipe, so nothing more waits.
            fcntl(err_rd, F_SETFL, fcntl(err_rd, F_GETFL) | O_NONBLOCK);
            for (ssize_t m; (m = read(err_rd, buf, sizeof(buf))) > 0;)
                put_all(2, buf, size_t(m));
            _exit(0);
        }
    }
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    if (g_relay_stopped)
        _exit(0);
    if (!said) {
        static const char msg[] = "daemon mode: the daemon ended before its start was complete\n";
        put_all(2, msg, sizeof(msg) - 1);
    }
    _exit(1);
}

} // namespace

int os_daemonize(void)
{
    // fork copies the calling thread alone: another thread's work would
    // be lost, and a lock it holds (the allocator's, the logger's) would
    // stay locked in the daemon for good.
    if (const std::string others = other_threads(); !others.empty()) {
        LOGE("daemon mode: the process runs other threads (%s) and cannot fork safely; daemon "
             "mode must begin before any thread starts\n",
             others.c_str());
        errno = EBUSY;
        return -1;
    }
    struct rlimit rl;
    bool have_limit = getrlimit(RLIMIT_NOFILE, &rl) == 0;
    if (!have_limit)
        LOG_X(LOG_ERR | LOG_F_ERRNO, "can't get file limit");

    // Ignored before the first fork: when the caller controls its terminal,
    // its exit hangs the terminal up, and the child may not have left the
    // session yet.
    const sighandler_t hup_was = signal(SIGHUP, SIG_IGN);
    if (hup_was == SIG_ERR)
        LOG_X(LOG_ERR | LOG_F_ERRNO, "can't ignore SIGHUP");
    // What the daemon prints during its start reaches the caller's terminal.
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "can't make a pipe");
        return -1;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "can't make a pipe");
        close(out[0]);
        close(out[1]);
        return -1;
    }
    // Written once: the buffers would be copied into every process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "can't fork");
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        return -1;
    }
    if (pid > 0) {
        close(out[1]);
        close(err[1]);
        relay_start(out[0], err[0], pid, hup_was == SIG_IGN);
    }
    close(out[0]);
    close(err[0]);
    if (dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
        _exit(1);
    close(out[1]);
    close(err[1]);
    // The logger's own way to the terminal goes: its lines take the pipe
    // (and none of its descriptors is left to the close of all below).
    log_stderr_reset();
    setsid();
    pid = fork();
    if (pid < 0) {
        // Said through the pipe: the waiting process passes it on.
        LOG_X(LOG_ERR | LOG_F_ERRNO, "can't fork");
        _exit(1);
    }
    if (pid > 0) {
        pass_held_stops(pid);
        _exit(0);
    }

    // A root daemon must not create world-writable files.
    os_umask(022);

    if (daemon_close_all_fd != 0) {
        u64 max = 1024;
        if (have_limit && rl.rlim_max != RLIM_INFINITY)
            max = rl.rlim_max;
        // The kept ones (the instance lock, the log file) would be lost, or
        // worse, their numbers given to the next file opened.
        std::vector<int> keep;
        {
            std::lock_guard<std::mutex> g(g_keep_mutex);
            keep = g_keep_fds;
        }
        keep.push_back(static_cast<int>(std::min<u64>(max, INT32_MAX)));
        std::sort(keep.begin(), keep.end());
        int from = 3;
        for (int k : keep) {
            if (k < from)
                continue;
            if (k > from && close_range(unsigned(from), unsigned(k - 1), 0) != 0)
                for (int fd = from; fd < k; fd++)
                    close(fd);
            from = k + 1;
        }
    }
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || (null != 0 && dup2(null, 0) < 0))
        LOG_X(LOG_DBG | LOG_F_ERRNO, "open /dev/null fail");
    if (null > 0)
        close(null);
    g_daemon_reporting = true;
    return 0;
}

void os_daemon_keep_fd(int fd, int keep)
{
    if (fd < 3)
        return;
    if (keep == 0) {
        std::lock_guard<std::mutex> g(g_keep_mutex);
        g_keep_fds.erase(std::remove(g_keep_fds.begin(), g_keep_fds.end(), fd), g_keep_fds.end());
    } else if (!append_locked(g_keep_mutex, g_keep_fds, fd, true)) {
        LOGE("fd %d: no memory to keep it open in daemon mode\n", fd);
    }
}

int os_daemon_ready(void)
{
    if (!g_daemon_reporting)
        return -1;
    g_daemon_reporting = false;
    fflush(nullptr);
    const char done = '\0';
    put_all(1, &done, 1);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        return -1;
    const int rc = dup2(null, 1) < 0 || dup2(null, 2) < 0 ? -1 : 0;
    close(null);
    // The pipe's last write end: the waiting process's reader ends.
    log_stderr_reset();
    return rc;
}

int os_std_out_release(void)
{
    struct stat st;
    if (__fpending(stdout) == 0 || fstat(STDOUT_FILENO, &st) != 0 || S_ISREG(st.st_mode) ||
        S_ISBLK(st.st_mode))
        return 0;
    struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0)
        return 0;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        (void)dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

int os_std_fds_open(void)
{
    int rc = 0;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one.
        const int null = open("/dev/null", O_RDWR);
        if (null != fd) {
            if (null >= 0)
                close(null);
            rc = -1;
        }
    }
    return rc;
}

int os_is_root(void)
{
    return geteuid() == 0 ? 1 : 0;
}

namespace
{

struct priv_saved_t {
    gid_t egid = static_cast<gid_t>(-1);
    uid_t euid = static_cast<uid_t>(-1);
    int ngroups = 0;
    gid_t groups[32];
};
priv_saved_t g_priv;

void priv_check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

void os_priv_drop(int permanent)
{
    const uid_t ruid = getuid(), euid = geteuid();
    const gid_t rgid = getgid(), egid = getegid();
    if (!permanent) {
        g_priv.egid = egid;
        g_priv.euid = euid;
        int n = getgroups(32, g_priv.groups);
        g_priv.ngroups = n < 0 ? 0 : n;
    }
    if (euid == 0)
        priv_check(setgroups(1, &rgid) == 0);
    if (egid != rgid) {
        if (permanent)
            priv_check(setresgid(rgid, rgid, rgid) == 0);
        else
            priv_check(setegid(rgid) == 0);
    }
    if (euid != ruid) {
        if (permanent)
            priv_check(setresuid(ruid, ruid, ruid) == 0);
        else
            priv_check(seteuid(ruid) == 0);
    }
    if (permanent) {
        if (egid != rgid)
            priv_check(setegid(egid) != 0);
        if (euid != ruid)
            priv_check(seteuid(euid) != 0);
    }
    priv_check(getegid() == rgid && geteuid() == ruid);
}

void os_priv_restore(void)
{
    if (g_priv.euid != static_cast<uid_t>(-1) && g_priv.euid != geteuid()) {
        priv_check(seteuid(g_priv.euid) == 0);
        priv_check(geteuid() == g_priv.euid);
    }
    if (g_priv.egid != static_cast<gid_t>(-1) && g_priv.egid != getegid()) {
        priv_check(setegid(g_priv.egid) == 0);
        priv_check(getegid() == g_priv.egid);
    }
    if (g_priv.euid == 0)
        priv_check(setgroups(static_cast<size_t>(g_priv.ngroups), g_priv.groups) == 0);
}

int os_ulimit(int resource)
{
    struct rlimit rl;
    if (getrlimit(resource, &rl) != 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "getrlimit [%d] error:", resource);
        return -1;
    }
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(resource, &unlimited) == 0)
        return 0;
    LOGV("rlim.rlim_max=%d", static_cast<int>(rl.rlim_max));
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(resource, &rl) != 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "setrlimit [%d] error:", resource);
        return -1;
    }
    return 0;
}

int os_limits_init(void)
{
    os_ulimit(RLIMIT_NOFILE);
    os_ulimit(RLIMIT_FSIZE);
    os_ulimit(RLIMIT_LOCKS);
    os_umask(022);
    return 0;
}

// Machine facts.

u64 os_boot_time(void)
{
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return 0;
    return os_time_sec() - static_cast<u64>(si.uptime);
}

char *os_get_hostname(char *buf, u32 size)
{
    chk_assert_null(buf != NULL && size > 0);
    if (gethostname(buf, size) != 0)
        buf[0] = '\0';
    buf[size - 1] = '\0';
    if (buf[0] == '\0' || strcmp(buf, "(none)") == 0)
        str_safecopy(buf, size, "none");
    return buf;
}

const char *os_info_str(void)
{
    static char info[256];
    static std::once_flag once;
    std::call_once(once, [] {
        os_get_info(info, sizeof(info));
        str_trim(info);
    });
    return info;
}

// Start and end of the layer.

int os_init(void)
{
    os_limits_init();
    srand(static_cast<unsigned>(time(nullptr)));
    srandom(static_cast<unsigned>(time(nullptr)));
    pl_xorshift32_seed(os_clock_ns() ^ static_cast<u64>(time(nullptr)));
    return 0;
}

int os_exit(void)
{
    return 0;
}

void os_exit_process(int code)
{
    exit(code);
}
