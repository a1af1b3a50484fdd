// The shell is started with posix_spawn, never fork: the daemon has threads,
// and a forked copy of a threaded process may hang on a lock another thread
// held. Every descriptor of the session is close-on-exec and the child closes
// everything above 2 besides, so no socket or device of another session ever
// reaches a shell that may run as another user.
#include "libnc/nc_srv.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/string/path.h"
#include "libpal/string/str_token.h"
#include "libssl/ssl.h"

extern char **environ;

struct libnc_pty_t {
    net_t *nc = nullptr; // read by the session thread only
    // The same connection for the frames going out: its own error record,
    // peer-closed flag and stop request, so that writers and the reader never
    // touch the same fields.
    net_t out{};
    u32 exit_sent = 0;
    nc_output_fn output = nullptr;
    void *output_arg = nullptr;
    std::mutex send_lock;
    std::mutex pid_lock; // pid is cleared by the reader that reaps it
    i32 mode = NC_MODE_PTY;
    std::string shell, wdir, user, cmd;
    // What the child runs (session_shell_wdir): the command line, at most
    // NC_LINE_MAX - 1 bytes, and the checked working directory ("" none).
    std::string line, wdir_ok;
    bool in_set = false; // in the registry of live sessions
    pid_t pid = -1;
    int in_fd = -1;         // pty master or the stdin pipe's write end
    int out_fd = -1;        // pty master (a second descriptor) or the stdout pipe
    int err_fd = -1;        // stderr pipe
    int wake[2] = {-1, -1}; // readers give up when this becomes readable
    std::thread out_reader, err_reader;
    // Output streams not yet at their end: the exit goes out after the last.
    std::atomic<int> open_streams{0};
    std::vector<u8> in_buf;
    // Pipes: the client ended the shell's input (frame 18); what it sends
    // after that has nowhere to go.
    bool input_ended = false;
    // Why nothing could be started, for the client ("" when it started).
    std::string why;
};

namespace
{

void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// The stop request is set from another thread.
bool ended(const net_t *nc)
{
    return nc->peer_closed || __atomic_load_n(&nc->req_stop, __ATOMIC_RELAXED) != 0;
}

// net_read gives 0 on a read time-out: a shell may stay quiet for long, so
// only a closed peer or a stop request ends the wait.
int read_exact(net_t *nc, void *buf, u32 len)
{
    u32 done = 0;
    while (done < len) {
        const int r = net_read(nc, static_cast<u8 *>(buf) + done, len - done);
        if (r < 0)
            return -1;
        if (r == 0 && ended(nc))
            return -1;
        done += (u32)r;
    }
    return 0;
}

int pidfd_of(pid_t pid)
{
#ifdef SYS_pidfd_open
    return (int)syscall(SYS_pidfd_open, pid, 0);
#else
    (void)pid;
    return -1;
#endif
}

int status_code(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return WTERMSIG(st);
    return -1;
}

// Reaps the session's own child, never another: waitpid on its pid alone.
// Gives up (without reaping) when the wake descriptor fires first.
int reap_child(libnc_pty_t *s, int *code)
{
    pid_t pid;
    {
        std::lock_guard<std::mutex> g(s->pid_lock);
        pid = s->pid;
    }
    if (pid <= 0) {
        *code = 127; // nothing could be started
        return 0;
    }
    const int pfd = pidfd_of(pid);
    if (pfd >= 0) {
        pollfd p[2] = {{pfd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
        for (;;) {
            const int r = poll(p, 2, -1);
            if (r < 0 && errno == EINTR)
                continue;
            break;
        }
        close(pfd);
        if ((p[0].revents & POLLIN) == 0)
            return -1;
    }
    int st = 0;
    pid_t r;
    while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> g(s->pid_lock);
    s->pid = -1;
    if (r != pid) {
        LOGE("waitpid pid=%d err: %s\n", (int)pid, strerror(errno));
        *code = -1;
        return 0;
    }
    *code = status_code(st);
    return 0;
}

void write_shell_exit(libnc_pty_t *s)
{
    int code = -1;
    if (reap_child(s, &code) != 0)
        return;
    LOGD("eno=%u\n", (u32)code);
    char text[16];
    snprintf(text, sizeof(text), "%x", (u32)code);
    libnc_send(s, NC_TYPE_EXIT, text, -1);
    s->exit_sent = 1;
}

// What the shell wrote, as frames of at most NC_OUT_PIECE bytes, all of them
// in one write of the connection: one system call (one TLS write) for as
// much output as a read gives, not two for every piece.
int send_output(libnc_pty_t *s, u32 type, const u8 *data, size_t len, std::vector<u8> &out)
{
    if (s->output != nullptr) {
        for (size_t off = 0; off < len; off += NC_OUT_PIECE) {
            const size_t n = len - off < NC_OUT_PIECE ? len - off : NC_OUT_PIECE;
            if (libnc_send(s, type, data + off, (i32)n) != 0)
                return -1;
        }
        return 0;
    }
    out.clear();
    for (size_t off = 0; off < len; off += NC_OUT_PIECE) {
        const u32 n = (u32)(len - off < NC_OUT_PIECE ? len - off : NC_OUT_PIECE);
        const u8 hdr[NC_HDR_SIZE] = {(u8)type, (u8)n, (u8)(n >> 8), (u8)(n >> 16), (u8)(n >> 24)};
        out.insert(out.end(), hdr, hdr + NC_HDR_SIZE);
        out.insert(out.end(), data + off, data + off + n);
    }
    std::lock_guard<std::mutex> g(s->send_lock);
    return net_write_all(&s->out, out.data(), (u32)out.size()) == (int)out.size() ? 0 : -1;
}

void read_stream(libnc_pty_t *s, int fd, u32 type)
{
    std::vector<u8> buf(NC_OUT_BATCH), out;
    out.reserve(NC_OUT_BATCH + (NC_OUT_BATCH / NC_OUT_PIECE + 1) * NC_HDR_SIZE);
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
        const int pr = poll(p, 2, -1);
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr < 0 || (p[1].revents & POLLIN) != 0)
            return;
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n > 0) {
            if (send_output(s, type, buf.data(), (size_t)n, out) != 0)
                return;
            continue;
        }
        // 0, or EIO from a pty master once every slave side is closed.
        LOGD("read ret=%d\n", (int)n);
        if (type != NC_TYPE_STDOUT && n < 0)
            LOGE("err: %s\n", strerror(errno));
        // The exit code follows everything the shell wrote, on both streams.
        if (s->open_streams.fetch_sub(1) == 1)
            write_shell_exit(s);
        return;
    }
}

// A stream whose reader runs out of memory ends there: the client is told
// on the stream (and the log), and the exit code still follows.
void reader(libnc_pty_t *s, int fd, u32 type)
{
    pl_why_t why;
    if (pl_worker_edge("the shell's output reader", &why, [&] { read_stream(s, fd, type); }))
        return;
    LOGE("%s: the shell's output is lost\n", why.text);
    char text[sizeof(why.text) + 64];
    const int n = snprintf(text, sizeof(text), "kpmo: %s: the shell's output is lost%s", why.text,
                           s->mode == NC_MODE_PTY ? "\r\n" : "\n");
    (void)libnc_send(s, s->mode == NC_MODE_PTY ? NC_TYPE_STDOUT : NC_TYPE_STDERR, text, n);
    if (s->open_streams.fetch_sub(1) == 1)
        write_shell_exit(s);
}

// One argument as the command-line splitter reads it back: quoted when it
// holds blanks or quotes (always when `quote`), backslashes doubled before
// a quote, quotes (both kinds: the splitter takes either) escaped.
void add_arg(std::string *line, const std::string &a, bool quote)
{
    if (!line->empty())
        *line += ' ';
    if (!quote && !a.empty() && a.find_first_of(" \t\"'") == std::string::npos) {
        *line += a;
        return;
    }
    *line += '"';
    size_t slashes = 0;
    for (const char c : a) {
        if (c == '\\') {
            slashes++;
            continue;
        }
        line->append(c == '"' || c == '\'' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        *line += c;
    }
    line->append(slashes * 2, '\\');
    *line += '"';
}

// The command line for shell, mode and command; -1 when the program's
// name cannot be written as the line's first word.
int shell_line(const char *shell, i32 mode, const char *cmd, std::string *line)
{
    path_buf_t prog{};
    snprintf(prog, sizeof prog, "%s", shell != nullptr && *shell != '\0' ? shell : "sh");
    path_clean(prog);
    char name[256] = "";
    path_stem(prog, name, sizeof name);
    LOGD("prog=[%s]\n", name);
    const std::string n = name;
    const bool has_cmd = cmd != nullptr && *cmd != '\0';
    line->clear();
    // The first word ends at a blank outside quotes and keeps no quote.
    if (prog[0] == '\0' || strpbrk(prog, "\"'") != nullptr)
        return -1;
    if (strpbrk(prog, " \t") != nullptr)
        *line = std::string("\"") + prog + "\"";
    else
        *line = prog;
    if (mode == NC_MODE_PTY) {
        if (n == "bash" || n == "sh")
            add_arg(line, "-i", false);
    } else if (n == "powershell" || n == "pwsh") {
        if (has_cmd) {
            add_arg(line, "-NoProfile", false);
            add_arg(line, "-Command", false);
            add_arg(line, cmd, true);
        } else {
            for (const char *a : {"-NoLogo", "-NoProfile", "-NoExit"})
                add_arg(line, a, false);
        }
    } else if (has_cmd) {
        if (n != "bash" && n != "sh")
            LOGD("shell default [-c]\n");
        add_arg(line, "-c", false);
        add_arg(line, cmd, true);
    } else if (n == "bash" || n == "sh") {
        // Only bash knows --noediting: dash, Debian's sh, refuses to start.
        if (n == "bash")
            add_arg(line, "--noediting", false);
        add_arg(line, "-i", false);
    }
    return 0;
}

// The words of a command line as a vector of owned texts.
bool split_line(const std::string &line, std::vector<std::string> *words)
{
    u32 n = 0;
    char **argv = str_cmdline_to_argv(line.c_str(), &n);
    if (argv == nullptr)
        return false;
    for (char **a = argv; *a != nullptr; a++)
        words->emplace_back(*a);
    os_free(argv);
    return !words->empty();
}

// The registry of live sessions (libnc_set_init): sessions whose client
// loop runs, so that libnc_set_exit can end them all.
struct nc_set_t {
    std::mutex mu;
    std::condition_variable cv;
    std::set<libnc_pty_t *> live;
    bool closing = false;
};
std::mutex g_set_mu; // guards g_set itself
nc_set_t *g_set = nullptr;

// Adds s when a registry exists; false when it is being closed (the
// session must end at once).
bool set_enter(libnc_pty_t *s)
{
    std::lock_guard<std::mutex> g(g_set_mu);
    if (g_set == nullptr)
        return true;
    std::lock_guard<std::mutex> l(g_set->mu);
    if (g_set->closing)
        return false;
    g_set->live.insert(s);
    s->in_set = true;
    return true;
}

// Removes s; the caller then closes it. libnc_set_exit waits for this.
void set_leave(libnc_pty_t *s)
{
    if (!s->in_set)
        return;
    std::lock_guard<std::mutex> g(g_set_mu);
    if (g_set == nullptr)
        return;
    std::lock_guard<std::mutex> l(g_set->mu);
    g_set->live.erase(s);
    s->in_set = false;
    g_set->cv.notify_all();
}

int open_pty(libnc_pty_t *s)
{
    const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) {
        LOGE("pl_openpty err: %s\n", strerror(errno));
        return -1;
    }
    char name[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof(name)) != 0) {
        LOGE("pl_openpty err: %s\n", strerror(errno));
        close(m);
        return -1;
    }
    s->in_fd = m;
    s->out_fd = fcntl(m, F_DUPFD_CLOEXEC, 3);
    if (s->out_fd < 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Opened after setsid and without O_NOCTTY: it becomes the controlling
    // terminal of the new session.
    posix_spawn_file_actions_addopen(&fa, 0, name, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
    pid_t pid = -1;
    const int rc = session_exec_sh(s, &fa, &pid);
    posix_spawn_file_actions_destroy(&fa);
    if (rc == 0) {
        std::lock_guard<std::mutex> g(s->pid_lock);
        s->pid = pid;
    }
    return rc > 0 && rc != ENOENT && rc != EACCES ? -1 : 0;
}

int open_pipes(libnc_pty_t *s)
{
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return -1;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        return -1;
    }
    s->in_fd = in[1];
    s->out_fd = out[0];
    s->err_fd = err[0];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = -1;
    const int rc = session_exec_sh(s, &fa, &pid);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]), close(out[1]), close(err[1]);
    if (rc == 0) {
        std::lock_guard<std::mutex> g(s->pid_lock);
        s->pid = pid;
    }
    return rc > 0 && rc != ENOENT && rc != EACCES ? -1 : 0;
}

} // namespace

int pty_reader(libnc_pty_t *s)
{
    reader(s, s->out_fd, NC_TYPE_STDOUT);
    return 0;
}

int pty_stderr_reader(libnc_pty_t *s)
{
    reader(s, s->err_fd, NC_TYPE_STDERR);
    return 0;
}

int pty_write_stdin(libnc_pty_t *s, const void *data, u32 len)
{
    if (s == nullptr || s->in_fd < 0)
        return -1;
    if (os_fd_write_all(s->in_fd, data, len) == 0)
        return (int)len;
    LOGE("write err: %s\n", strerror(errno));
    return -1;
}

int libnc_set_init(void)
{
    std::lock_guard<std::mutex> g(g_set_mu);
    if (g_set != nullptr)
        return -1;
    g_set = new (std::nothrow) nc_set_t;
    return g_set != nullptr ? 0 : -1;
}

void libnc_set_exit(void)
{
    nc_set_t *set;
    {
        std::lock_guard<std::mutex> g(g_set_mu);
        set = g_set;
        if (set == nullptr)
            return;
        std::unique_lock<std::mutex> l(set->mu);
        set->closing = true;
        // Each loop gives up its read, and its shell goes: a loop blocked
        // writing to the shell's input sees the pipe or terminal close.
        for (libnc_pty_t *s : set->live) {
            net_req_stop(s->nc);
            std::lock_guard<std::mutex> p(s->pid_lock);
            if (s->pid > 0)
                kill(-s->pid, SIGKILL);
        }
    }
    {
        // The loops leave the set themselves; each then closes its session.
        std::unique_lock<std::mutex> l(set->mu);
        set->cv.wait(l, [set] { return set->live.empty(); });
    }
    std::lock_guard<std::mutex> g(g_set_mu);
    g_set = nullptr;
    delete set;
}

u32 libnc_set_count(void)
{
    std::lock_guard<std::mutex> g(g_set_mu);
    if (g_set == nullptr)
        return 0;
    std::lock_guard<std::mutex> l(g_set->mu);
    return (u32)g_set->live.size();
}

char **nc_shell_argv(const char *shell, i32 mode, const char *cmd)
{
    std::string line;
    std::vector<std::string> v;
    if (shell_line(shell, mode, cmd, &line) != 0 || !split_line(line, &v))
        return nullptr;
    char **argv = static_cast<char **>(calloc(v.size() + 1, sizeof(char *)));
    if (argv == nullptr)
        return nullptr;
    for (size_t i = 0; i < v.size(); i++)
        if ((argv[i] = strdup(v[i].c_str())) == nullptr) {
            nc_argv_free(argv);
            return nullptr;
        }
    return argv;
}

int session_shell_wdir(libnc_pty_t *s)
{
    if (shell_line(s->shell.c_str(), s->mode, s->cmd.c_str(), &s->line) != 0 ||
        s->line.size() >= NC_LINE_MAX) {
        LOGE("shell=[%s] error: no command line of at most %u bytes\n", s->shell.c_str(),
             NC_LINE_MAX - 1);
        s->line.clear();
        return -1;
    }
    LOGD("r_shell=[%s]\n", s->line.c_str());
    s->wdir_ok.clear();
    if (s->wdir.empty())
        return 0;
    char dir[NC_LINE_MAX];
    if (path_expand_dir(s->wdir.c_str(), dir, sizeof dir) != nullptr && os_is_dir(dir) == 1) {
        s->wdir_ok = dir;
        return 0;
    }
    LOGE("wdir=[%s] [%s] error: dir does not exist\n", s->wdir.c_str(), dir);
    return 0;
}

int session_exec_sh(libnc_pty_t *s, posix_spawn_file_actions_t *fa, pid_t *pid)
{
    std::vector<std::string> args;
    if (!s->user.empty()) {
        struct passwd pw, *res = nullptr;
        std::vector<char> pbuf(16384);
        const int e = getpwnam_r(s->user.c_str(), &pw, pbuf.data(), pbuf.size(), &res);
        if (e != 0 || res == nullptr) {
            LOGE("getpwnam [%s] err: %s\n", s->user.c_str(), strerror(e));
            s->why = e != 0 ? "local user " + s->user + " cannot be looked up: " + strerror(e)
                            : "no local user " + s->user;
            return -1;
        }
        // Only root becomes another user; a daemon of another account runs
        // its own user's shell as it is.
        if (geteuid() != 0 && pw.pw_uid != geteuid()) {
            struct passwd me, *found = nullptr;
            std::vector<char> mbuf(16384);
            const std::string self =
                getpwuid_r(geteuid(), &me, mbuf.data(), mbuf.size(), &found) == 0 && found
                    ? std::string(me.pw_name) + " (uid " + std::to_string(geteuid()) + ")"
                    : "uid " + std::to_string(geteuid());
            LOGE("shell as [%s]: the daemon runs as %s, without root\n", s->user.c_str(),
                 self.c_str());
            s->why = "the shell as " + s->user +
                     " needs a daemon that runs as root; this one runs as " + self +
                     ": leave the user empty for a shell as " + self;
            return -1;
        }
        // setpriv sets groups, group and user in that order, then executes.
        if (geteuid() == 0)
            args = {"setpriv", "--reuid=" + std::to_string(pw.pw_uid),
                    "--regid=" + std::to_string(pw.pw_gid), "--init-groups", "--"};
    }
    if (!split_line(s->line, &args)) {
        LOGE("execvp [%s] err: no command\n", s->line.c_str());
        return -1;
    }
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t def, none;
    sigemptyset(&def);
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD, SIGPIPE, SIGHUP, SIGTERM})
        sigaddset(&def, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&at, &def);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setflags(&at,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (!s->wdir_ok.empty())
        posix_spawn_file_actions_addchdir_np(fa, s->wdir_ok.c_str());
    posix_spawn_file_actions_addclosefrom_np(fa, 3);
    const int rc = posix_spawnp(pid, argv[0], fa, &at, argv.data(), environ);
    posix_spawnattr_destroy(&at);
    if (rc != 0) {
        LOGE("execvp [%s] err: %s\n", s->line.c_str(), strerror(rc));
        s->why = std::string("cannot run ") + argv[0] + ": " + strerror(rc);
    }
    return rc;
}

void nc_argv_free(char **argv)
{
    if (argv == nullptr)
        return;
    for (char **a = argv; *a != nullptr; a++)
        free(*a);
    free(argv);
}

int nc_write_frame(net_t *nc, u32 type, const void *data, u32 len)
{
    u8 hdr[NC_HDR_SIZE] = {(u8)type, (u8)len, (u8)(len >> 8), (u8)(len >> 16), (u8)(len >> 24)};
    // A small frame goes out in one write: one packet, one TLS record.
    if (len > 0 && len <= NC_OUT_PIECE) {
        u8 one[NC_HDR_SIZE + NC_OUT_PIECE];
        memcpy(one, hdr, NC_HDR_SIZE);
        memcpy(one + NC_HDR_SIZE, data, len);
        return net_write_all(nc, one, NC_HDR_SIZE + len) == (int)(NC_HDR_SIZE + len) ? 0 : -1;
    }
    if (net_write_all(nc, hdr, sizeof(hdr)) != (int)sizeof(hdr))
        return -1;
    if (len > 0 && net_write_all(nc, data, len) != (int)len)
        return -1;
    return 0;
}

int nc_write_resize(net_t *nc, u32 cols, u32 rows)
{
    u8 b[8] = {(u8)cols, (u8)(cols >> 8), (u8)(cols >> 16), (u8)(cols >> 24),
               (u8)rows, (u8)(rows >> 8), (u8)(rows >> 16), (u8)(rows >> 24)};
    return nc_write_frame(nc, NC_TYPE_RESIZE, b, sizeof(b));
}

int libnc_send(libnc_pty_t *s, u32 type, const void *data, i32 len)
{
    const u32 n = len < 0 ? (u32)strlen(static_cast<const char *>(data)) + 1 : (u32)len;
    std::lock_guard<std::mutex> g(s->send_lock);
    if (s->output != nullptr) {
        if (type == NC_TYPE_OPEN && strcmp(static_cast<const char *>(data), "OK") == 0)
            return 0;
        return s->output(s->output_arg, data, type == NC_TYPE_EXIT ? 0 : n) < 0 ? -1 : 0;
    }
    return nc_write_frame(&s->out, type, data, n);
}

libnc_pty_t *libnc_pty_new(const libnc_pty_req_t *req)
{
    auto *s = new (std::nothrow) libnc_pty_t;
    if (s == nullptr)
        return nullptr;
    s->nc = req->nc;
    if (s->nc != nullptr)
        net_dup_record(&s->out, s->nc);
    s->output = req->output;
    s->output_arg = req->output_arg;
    s->mode = req->mode == NC_MODE_PTY ? NC_MODE_PTY : NC_MODE_PIPE;
    s->shell = req->shell != nullptr ? req->shell : "";
    s->wdir = req->wdir != nullptr ? req->wdir : "";
    s->user = req->user != nullptr ? req->user : "";
    s->cmd = req->cmd != nullptr ? req->cmd : "";
    LOGD("user=[%s] shell=[%s] wdir=[%s] cmd=[%s]\n", s->user.c_str(), s->shell.c_str(),
         s->wdir.c_str(), s->cmd.c_str());
    return s;
}

const char *libnc_pty_cmdline(const libnc_pty_t *s)
{
    return s->line.c_str();
}

const char *libnc_pty_wdir(const libnc_pty_t *s)
{
    return s->wdir_ok.c_str();
}

libnc_pty_t *libnc_pty_open(libnc_pty_req_t *req)
{
    libnc_pty_t *s = libnc_pty_new(req);
    if (s == nullptr)
        return nullptr;
    if (req->shell_denied || req->refused != nullptr) {
        libnc_send(s, NC_TYPE_OPEN, req->shell_denied ? NC_MSG_DENIED : req->refused, -1);
        pty_close_session(s);
        return nullptr;
    }
    const char *fail = s->mode == NC_MODE_PTY ? NC_MSG_PTY_FAIL : NC_MSG_PIPE_FAIL;
    // The readers write frames while this thread reads the client's: a TLS
    // session must be told, it cannot take both at once by itself.
    if (s->output == nullptr && s->nc->ssl != nullptr && ssl_sess_share(s->nc) != 0) {
        LOGE("ssl_sess_share failed\n");
        libnc_send(s, NC_TYPE_OPEN, fail, -1);
        pty_close_session(s);
        return nullptr;
    }
    if (s->nc != nullptr)
        net_dup_record(&s->out, s->nc); // with the hooks of shared use
    int ok = pipe2(s->wake, O_CLOEXEC) == 0 ? 0 : -1;
    if (ok == 0)
        ok = session_shell_wdir(s);
    if (ok == 0)
        ok = s->mode == NC_MODE_PTY ? open_pty(s) : open_pipes(s);
    if (ok != 0) {
        libnc_send(s, NC_TYPE_OPEN, fail, -1);
        pty_close_session(s);
        return nullptr;
    }
    // OK goes out before any output: the readers start after it.
    libnc_send(s, NC_TYPE_OPEN, "OK", -1);
    bool no_child;
    {
        std::lock_guard<std::mutex> g(s->pid_lock);
        no_child = s->pid <= 0;
    }
    if (no_child) {
        // Unknown user or nothing to execute: the shell ends at once with 127,
        // after the reason, where the shell's own complaint would appear.
        if (!s->why.empty()) {
            const bool pty = s->mode == NC_MODE_PTY;
            const std::string text = s->why + (pty ? "\r\n" : "\n");
            libnc_send(s, pty ? NC_TYPE_STDOUT : NC_TYPE_STDERR, text.data(), (i32)text.size());
        }
        write_shell_exit(s);
        return s;
    }
    s->open_streams.store(s->mode == NC_MODE_PTY ? 1 : 2);
    try {
        s->out_reader = std::thread([s] {
            pthread_setname_np(pthread_self(), s->mode == NC_MODE_PTY ? "pty_reader" : "sh_stdout");
            pty_reader(s);
        });
        if (s->mode != NC_MODE_PTY)
            s->err_reader = std::thread([s] {
                pthread_setname_np(pthread_self(), "sh_stderr");
                pty_stderr_reader(s);
            });
    } catch (...) {
        pty_close_session(s);
        return nullptr;
    }
    return s;
}

int libnc_pty_resize(libnc_pty_t *s, u32 cols, u32 rows)
{
    LOGD("cols=%u rows=%u\n", cols, rows);
    if (s->mode != NC_MODE_PTY || s->in_fd < 0)
        return -1;
    winsize ws = {};
    ws.ws_row = (unsigned short)rows;
    ws.ws_col = (unsigned short)cols;
    if (ioctl(s->in_fd, TIOCSWINSZ, &ws) != 0) {
        LOGE("ioctl TIOCSWINSZ err: %s\n", strerror(errno));
        return -1;
    }
    // The kernel signals the terminal's foreground group itself.
    std::lock_guard<std::mutex> g(s->pid_lock);
    if (s->pid > 0) {
        LOGD("child=%d SIGWINCH\n", (int)s->pid);
        kill(s->pid, SIGWINCH);
    }
    return 0;
}

int socket_reader_proc(libnc_pty_t *s)
{
    LOGD("==>\n");
    if (!set_enter(s)) {
        pty_close_session(s);
        return 0;
    }
    net_t *nc = s->nc;
    for (;;) {
        u8 type = 0;
        const int r = net_read(nc, &type, 1);
        if (r < 0 || (r == 0 && ended(nc))) {
            LOGD("net_read failed\n");
            break;
        }
        if (r == 0)
            continue;
        if (type == NC_TYPE_HEARTBEAT)
            continue;
        if (type == NC_TYPE_STDIN || type == NC_TYPE_EXEC_CLOSE) {
            u8 lb[4];
            if (read_exact(nc, lb, 4) != 0)
                break;
            const u32 len = (u32)lb[0] | (u32)lb[1] << 8 | (u32)lb[2] << 16 | (u32)lb[3] << 24;
            // On pipes the last piece ends the input, be it empty: a program
            // that reads to the end of its input (cat) then ends.
            const bool last = type == NC_TYPE_EXEC_CLOSE && s->mode != NC_MODE_PTY;
            if (len == 0 && !last)
                continue;
            // Bounded before anything is sized from it, in either frame.
            if (len >= NC_INPUT_MAX)
                break;
            s->in_buf.resize((size_t)len + 8);
            if (len > 0 && read_exact(nc, s->in_buf.data(), len) != 0)
                break;
            if (s->input_ended) {
                LOGD("input after its end dropped: %u bytes\n", len);
                continue;
            }
            size_t n = len;
            // On a terminal the shell is told to exit, as a user would type it.
            if (type == NC_TYPE_EXEC_CLOSE && !last) {
                memcpy(s->in_buf.data() + n, "\nexit\n", 6);
                n += 6;
            }
            if (n > 0 && pty_write_stdin(s, s->in_buf.data(), (u32)n) < 0)
                break;
            if (last) {
                s->input_ended = true;
                close_fd(&s->in_fd);
            }
            continue;
        }
        if (type == NC_TYPE_RESIZE) {
            u8 b[12];
            if (read_exact(nc, b, sizeof(b)) != 0)
                break;
            const u32 cols = (u32)b[4] | (u32)b[5] << 8 | (u32)b[6] << 16 | (u32)b[7] << 24;
            const u32 rows = (u32)b[8] | (u32)b[9] << 8 | (u32)b[10] << 16 | (u32)b[11] << 24;
            libnc_pty_resize(s, cols, rows);
            continue;
        }
        LOGD("legacy raw mode\n");
        if (s->input_ended)
            continue; // nothing reaches the shell any more
        if (pty_write_stdin(s, &type, 1) < 0)
            break;
        for (;;) {
            u8 c;
            const int rr = net_read(nc, &c, 1);
            if (rr <= 0 || pty_write_stdin(s, &c, 1) < 0)
                break;
        }
    }
    if (s->mode == NC_MODE_PTY && s->in_fd >= 0) {
        LOGD("pty req exit...\n");
        pty_write_stdin(s, "\nexit\n", 6);
    }
    set_leave(s);
    pty_close_session(s);
    LOGD("<==\n");
    return 0;
}

int libnc_pty_loop(libnc_pty_t *s)
{
    socket_reader_proc(s);
    return 0;
}

int libnc_pty_close(libnc_pty_t *s)
{
    pty_close_session(s);
    return 0;
}

void pty_close_session(libnc_pty_t *s)
{
    if (s == nullptr)
        return;
    LOGD("==>\n");
    close_fd(&s->in_fd);
    pid_t pid;
    {
        std::lock_guard<std::mutex> g(s->pid_lock);
        pid = s->pid;
    }
    // The whole session of the shell (its own process group): a shell that
    // ignores the hang-up still goes, and nothing stays behind as a zombie.
    if (pid > 0) {
        kill(-pid, SIGHUP);
        kill(-pid, SIGTERM);
        const int pfd = pidfd_of(pid);
        if (pfd >= 0) {
            pollfd p = {pfd, POLLIN, 0};
            if (poll(&p, 1, 500) == 0) {
                LOGD("os_kill_tree child=%d\n", (int)pid);
                kill(-pid, SIGKILL);
            }
            close(pfd);
        } else {
            kill(-pid, SIGKILL);
        }
    }
    if (s->wake[1] >= 0)
        (void)!write(s->wake[1], "x", 1);
    // A reader blocked on a client that reads nothing gives up too.
    net_req_stop(&s->out);
    if (s->out_reader.joinable())
        s->out_reader.join();
    if (s->err_reader.joinable())
        s->err_reader.join();
    {
        std::lock_guard<std::mutex> g(s->pid_lock);
        pid = s->pid;
        s->pid = -1;
    }
    if (pid > 0) {
        LOGD("os_waitpid.\n");
        kill(-pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close_fd(&s->out_fd);
    close_fd(&s->err_fd);
    close_fd(&s->wake[0]);
    close_fd(&s->wake[1]);
    delete s;
}

int libnc_pty_run(libnc_pty_req_t *req)
{
    libnc_pty_t *s = libnc_pty_open(req);
    if (s == nullptr)
        return -1;
    return socket_reader_proc(s);
}
