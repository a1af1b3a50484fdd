// Test helper program: the cases that need a process of their own (crashes,
// signal set-up, a fork made by the code under test, another user, a
// controlling terminal) run here, started by the test binaries with
// posix_spawn. The test binary itself never forks: it has threads.
//
//   kp_test_child <command> [arguments]
//
// Log lines go to standard output as "L<level>|<text>", and so does the crash
// report; the exit code is the command's result (2: bad use or set-up).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "liblog/log.h"
#include "libpal/basic/pl_time.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_name_pipe.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_proc_util.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/os_thread.h"

namespace
{

int g_sync_fd = -1; // written once the dispatcher logs "unprocessed"

void out(std::string_view s)
{
    while (!s.empty()) {
        const ssize_t n = write(1, s.data(), s.size());
        if (n <= 0 && errno != EINTR)
            return;
        if (n > 0)
            s.remove_prefix(static_cast<size_t>(n));
    }
}

void hook_to_stdout(u32 level, const char *, const char *, int, const char *, int, const char *fmt,
                    va_list va)
{
    char buf[1024];
    int n = snprintf(buf, sizeof(buf), "L%u|", level & LOG_LEVEL_MASK);
    int m = vsnprintf(buf + n, sizeof(buf) - static_cast<size_t>(n) - 1, fmt, va);
    if (m < 0)
        return;
    size_t len = std::min(sizeof(buf) - 2, static_cast<size_t>(n + m));
    buf[len++] = '\n';
    out(std::string_view(buf, len));
    if (g_sync_fd >= 0 && strstr(buf, "unprocessed")) {
        ssize_t w = write(g_sync_fd, "s", 1);
        (void)w;
    }
}

// ---- crashes and signals ----

void panic_cb()
{
    out("panic callback ran\n");
}

volatile int g_zero = 0;
volatile bool g_forever = true;
volatile uintptr_t g_bad_address = 16; // unmapped; unknown to the compiler

__attribute__((no_sanitize("undefined"))) int divide_by_zero()
{
    return 7 / g_zero;
}

int write_null()
{
    *reinterpret_cast<volatile int *>(g_bad_address) = 1;
    return 0;
}

int recurse(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (g_forever)
        return recurse(depth + 1) + frame[0];
    return frame[0];
}

int cmd_crash(int argc, char **argv)
{
    if (argc < 1)
        return 2;
    const std::string how = argv[0];
    os_panic_set_app_ver("9.8.7");
    os_panic_set_callback(panic_cb);
    os_panic_install_handlers();
    if (how == "segv")
        return write_null();
    if (how == "abrt")
        abort();
    if (how == "fpe")
        return divide_by_zero();
    if (how == "bus")
        return raise(SIGBUS); // sent, not a fault: ends the process all the same
    return 2;
}

// <what>: a thread ends by an exception that nothing catches, "no-memory"
// (std::bad_alloc) or "other" (std::logic_error).
int cmd_uncaught(int argc, char **argv)
{
    if (argc < 1)
        return 2;
    const bool no_memory = strcmp(argv[0], "no-memory") == 0;
    os_panic_set_app_ver("9.8.7");
    os_panic_install_handlers();
    std::thread([no_memory] {
        if (no_memory)
            throw std::bad_alloc();
        throw std::logic_error("not memory");
    }).join();
    return 0;
}

// <log file> [<other file>]: the crash report goes to the log file too; with
// another file, that one stands behind the log file's descriptor by the
// time of the crash.
int cmd_crash_to_log(int argc, char **argv)
{
    if (argc < 1)
        return 2;
    const int fd = open(argv[0], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, "a line\n", 7) != 7)
        return 2;
    os_panic_set_log_fd(fd);
    if (argc > 1) {
        const int other = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (other < 0 || dup2(other, fd) < 0)
            return 2;
        close(other);
    }
    prctl(PR_SET_NAME, "crasher");
    os_panic_set_app_ver("9.8.7");
    os_panic_install_handlers();
    return write_null();
}

int cmd_stack_overflow(int, char **)
{
    os_panic_install_handlers();
    return recurse(0);
}

// <dumps> <core_pattern file>; 77: the core size limit cannot be raised.
int cmd_crash_with_core(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    os_panic_set_core_pattern_path(argv[1]);
    if (os_panic_init_core_dump(argv[0], "kpmo") != 0)
        return 77;
    rmdir(argv[0]);
    os_panic_install_handlers();
    return write_null();
}

int g_cb_result = 0;
int sig_cb(int signo)
{
    out("callback " + std::to_string(signo) + "\n");
    return signo == SIGUSR1 ? 1 : g_cb_result;
}

// Raises first then USR1 and returns once the dispatcher has handled both
// (it logs "unprocessed" for USR1 after a stop signal), or first ended the
// process.
int signal_then_usr1(int first)
{
    int s[2];
    if (pipe(s) != 0)
        return 2;
    g_sync_fd = s[1];
    os_panic_install_handlers();
    raise(first);
    raise(SIGUSR1);
    char b;
    while (read(s[0], &b, 1) < 0 && errno == EINTR) {
    }
    return 0;
}

// <callback result> <exit switch>
int cmd_term_usr1(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    g_cb_result = atoi(argv[0]);
    os_panic_set_sig_callback(sig_cb);
    os_panic_set_exit_on_signal(atoi(argv[1]));
    return signal_then_usr1(SIGTERM);
}

// <ignored before the install: 0|1> <callback result>: raises HUP, then
// USR1, and returns once both were handled (or HUP ended the process).
int cmd_hup_usr1(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    if (atoi(argv[0]) != 0)
        signal(SIGHUP, SIG_IGN);
    g_cb_result = atoi(argv[1]);
    os_panic_set_sig_callback(sig_cb);
    return signal_then_usr1(SIGHUP);
}

int cmd_term_exit(int, char **)
{
    g_cb_result = 1;
    os_panic_set_sig_callback(sig_cb);
    os_panic_set_exit_on_signal(1);
    os_panic_install_handlers();
    raise(SIGTERM);
    for (;;)
        pause(); // the dispatcher ends the process
}

// Forking while the dispatcher thread is still starting can copy a lock it
// holds (the sanitizer's allocator) into the child, locked for good: wait
// until the thread is blocked in poll(2). Thread names carry a suffix.
bool dispatcher_idle()
{
    DIR *d = opendir("/proc/self/task");
    bool idle = false;
    for (struct dirent *e; d && !idle && (e = readdir(d));) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string comm, syscall;
        std::getline(std::ifstream(task + "/comm"), comm);
        if (comm.rfind("sig_disp", 0) != 0)
            continue;
        std::getline(std::ifstream(task + "/syscall"), syscall);
        idle = syscall.rfind("7 ", 0) == 0 || syscall.rfind("271 ", 0) == 0; // poll, ppoll
    }
    if (d)
        closedir(d);
    return idle;
}

bool wait_dispatcher_idle()
{
    const u64 end = os_clock_ms() + 30000;
    while (!dispatcher_idle()) {
        if (os_clock_ms() > end) {
            out("timed out waiting for the signal dispatcher to block in poll\n");
            return false;
        }
        os_msleep(1);
    }
    return true;
}

int wait_status_code(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

// The dispatcher thread does not survive fork; the parent's pipe must not
// carry the child's signal either. The fork is what is tested here.
int cmd_fork_no_dispatcher(int, char **)
{
    os_panic_set_exit_on_signal(1);
    os_panic_install_handlers();
    if (!wait_dispatcher_idle())
        return 3;
    pid_t g = fork();
    if (g == 0) {
        raise(SIGTERM);
        _exit(0);
    }
    return wait_status_code(g);
}

int cmd_reinstall_after_fork(int, char **)
{
    g_cb_result = 0;
    os_panic_set_sig_callback(sig_cb);
    os_panic_install_handlers();
    if (!wait_dispatcher_idle())
        return 3;
    pid_t g = fork();
    if (g == 0)
        _exit(signal_then_usr1(SIGTERM)); // installs again in the new process
    return wait_status_code(g);
}

// ---- core-dump set-up ----

// <dumps> <core_pattern file> [nobody]: prints the result and the switch;
// "nobody" runs it with that effective user.
int cmd_set_dump_dir(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    if (argc > 2 && strcmp(argv[2], "nobody") == 0 && geteuid() == 0 && seteuid(65534) != 0)
        return 2;
    os_panic_set_core_pattern_path(argv[1]);
    const int rc = os_painc_set_dump_dir(argv[0], "kpmo");
    out("rc=" + std::to_string(rc) + " enabled=" + std::to_string(os_panic_core_enabled()) + "\n");
    return 0;
}

int cmd_init_core_dump(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    os_panic_set_core_pattern_path(argv[1]);
    const int rc = os_panic_init_core_dump(argv[0], "kpmo");
    out("rc=" + std::to_string(rc) + " enabled=" + std::to_string(os_panic_core_enabled()) + "\n");
    return 0;
}

// ---- processes and users ----

// Switches to nobody (65534) for good; false when that is refused.
bool become_nobody()
{
    return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
}

// In its own process group, so a broken guard only hits this process.
int cmd_kill_group(int, char **)
{
    setpgid(0, 0);
    return os_process_kill(0) == 0 && os_getpid2() == getpid() ? 0 : 1;
}

// <report file> <close all>: the daemon writes what it sees, then goes.
int cmd_daemonize(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const std::string report = argv[0];
    int fd = open("/dev/null", O_RDONLY);
    dup2(fd, 10);
    umask(0);
    daemon_close_all_fd = atoi(argv[1]);
    if (os_daemonize() != 0)
        return 1;
    if (os_daemon_ready() != 0)
        _exit(1);
    std::string fds;
    for (int i = 0; i <= 10; i++)
        if (fcntl(i, F_GETFD) >= 0)
            fds += std::to_string(i) + ",";
    char target[256] = "";
    ssize_t n = readlink("/proc/self/fd/1", target, sizeof(target) - 1);
    target[n > 0 ? n : 0] = '\0';
    mode_t m = umask(0);
    std::ofstream(report + ".tmp") << fds << " " << target << " " << std::oct << m;
    rename((report + ".tmp").c_str(), report.c_str());
    _exit(0);
}

// A thread that says it runs (named by then), then waits until its pipe
// closes.
int g_hold_fds[2] = {-1, -1}; // its pipe, read end first
int g_held_fds[2] = {-1, -1}; // "it runs", read end first

u32 hold_thread(void *)
{
    if (write(g_held_fds[1], "r", 1) != 1)
        return 1;
    char b;
    while (read(g_hold_fds[0], &b, 1) < 0 && errno == EINTR) {
    }
    return 0;
}

// With a thread running: prints os_daemonize's result and errno.
int cmd_daemonize_threaded(int, char **)
{
    if (pipe(g_hold_fds) != 0 || pipe(g_held_fds) != 0)
        return 2;
    os_thread_t *t = os_thread_init("holder", hold_thread, nullptr, 0);
    if (t == nullptr)
        return 2;
    char b;
    while (read(g_held_fds[0], &b, 1) < 0 && errno == EINTR) {
    }
    const int rc = os_daemonize();
    const int e = errno;
    out("rc=" + std::to_string(rc) + " errno=" + std::to_string(e) + "\n");
    close(g_hold_fds[1]);
    os_thread_wait(t, -1, nullptr);
    os_thread_exit(t);
    return 0;
}

// <ready|fail>: the daemon writes a line to its standard output and one to
// its standard error, then says its start is complete (and writes one line
// more) or ends with 3.
int cmd_daemonize_says(int argc, char **argv)
{
    if (argc < 1)
        return 2;
    const bool ready = strcmp(argv[0], "ready") == 0;
    if (os_daemonize() != 0)
        return 1;
    out("from the daemon's output\n");
    const char err[] = "from the daemon's error\n";
    if (write(2, err, sizeof(err) - 1) < 0)
        _exit(2);
    if (!ready)
        _exit(3);
    if (os_daemon_ready() != 0)
        _exit(2);
    out("after the start\n");
    _exit(0);
}

int cmd_priv_drop(int, char **)
{
    // Real ids nobody, effective and saved root.
    if (setresgid(65534, 0, 0) != 0 || setresuid(65534, 0, 0) != 0)
        return 2;
    os_priv_drop(0);
    if (geteuid() != 65534 || getegid() != 65534)
        return 3;
    os_priv_restore();
    if (geteuid() != 0 || getegid() != 0)
        return 4;
    os_priv_drop(1);
    if (geteuid() != 65534 || getuid() != 65534 || seteuid(0) == 0)
        return 5;
    return 0;
}

int cmd_ulimit(int, char **)
{
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    const rlim_t hard = rl.rlim_max;
    rl.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &rl);
    if (os_ulimit(RLIMIT_NOFILE) != 0)
        return 1;
    getrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur == hard ? 0 : 3;
}

// <folder/base>: as nobody, prints the temp file's errno.
int cmd_open_temp_as_nobody(int argc, char **argv)
{
    if (argc < 1 || !become_nobody())
        return 2;
    errno = 0;
    os_file_t *f = os_file_open_temp(argv[0], nullptr, 0);
    out(f ? "opened\n" : "errno=" + std::to_string(errno) + "\n");
    return 0;
}

// <path>: as nobody, sets owner root, set-id mode and times.
int cmd_lstat_as_nobody(int argc, char **argv)
{
    if (argc < 1 || !become_nobody())
        return 2;
    os_file_attr_t attr;
    memset(&attr, 0, sizeof(attr));
    attr.type = 2;
    attr.mode = 04755;
    attr.uid = 0; // foreign: chown must fail
    attr.gid = 0;
    attr.atime = 1234567890;
    attr.mtime = 1234567891;
    out("rc=" + std::to_string(os_set_file_lstat(argv[0], &attr)) + "\n");
    return 0;
}

// <terminal>: on a new session with the terminal as input, waits for a key;
// prints what it saw and leaves the key to read.
int cmd_wait_key(int argc, char **argv)
{
    if (argc < 1)
        return 2;
    setsid();
    int s = open(argv[0], O_RDWR);
    if (s < 0)
        return 10;
    dup2(s, 0);
    struct termios before;
    tcgetattr(0, &before);
    out("waiting\n");
    const int rc = os_wait_key();
    struct termios after;
    tcgetattr(0, &after);
    if (rc != 0)
        return 12;
    if ((after.c_lflag & (ECHO | ICANON)) != (before.c_lflag & (ECHO | ICANON)))
        return 13; // settings not put back
    // The key is still there to read.
    char c = 0;
    struct termios raw = after;
    raw.c_lflag &= ~tcflag_t(ICANON);
    tcsetattr(0, TCSANOW, &raw);
    if (read(0, &c, 1) != 1 || c != 'k')
        return 14;
    return 0;
}

int cmd_msleep_forever(int, char **)
{
    out("sleeping\n");
    os_msleep(0xFFFFFFFFu);
    return 0; // reached only if the sleep returned
}

// One end of a named pipe pair: the client sends "ping" and wants "pong";
// the server answers "ping" with "pong" and then waits for the end of data.
int cmd_pipe_peer(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    char buf[8] = "";
    if (strcmp(argv[0], "cli") == 0) {
        os_name_pipe_cli_t *cli = os_name_pipe_cli_open(argv[1]);
        if (!cli)
            return 3;
        const bool ok = os_name_pipe_cli_write(cli, "ping", 4) == 4 &&
                        os_name_pipe_cli_read(cli, buf, 4) == 4 && memcmp(buf, "pong", 4) == 0;
        os_name_pipe_cli_close(cli);
        return ok ? 0 : 4;
    }
    os_name_pipe_srv_t *srv = os_name_pipe_srv_open(argv[1]);
    if (!srv || os_name_pipe_srv_accept(srv) != 1)
        return 3;
    bool ok = os_name_pipe_srv_read(srv, buf, 4) == 4 && memcmp(buf, "ping", 4) == 0 &&
              os_name_pipe_srv_write(srv, "pong", 4) == 4;
    ok = ok && os_name_pipe_srv_read(srv, buf, sizeof(buf)) == 0;
    os_name_pipe_srv_close(srv);
    return ok ? 0 : 4;
}

struct command_t {
    const char *name;
    int (*run)(int argc, char **argv);
};

const command_t kCommands[] = {
    {"crash", cmd_crash},
    {"crash-to-log", cmd_crash_to_log},
    {"uncaught", cmd_uncaught},
    {"stack-overflow", cmd_stack_overflow},
    {"crash-with-core", cmd_crash_with_core},
    {"term-usr1", cmd_term_usr1},
    {"term-exit", cmd_term_exit},
    {"hup-usr1", cmd_hup_usr1},
    {"fork-no-dispatcher", cmd_fork_no_dispatcher},
    {"reinstall-after-fork", cmd_reinstall_after_fork},
    {"set-dump-dir", cmd_set_dump_dir},
    {"init-core-dump", cmd_init_core_dump},
    {"kill-group", cmd_kill_group},
    {"daemonize", cmd_daemonize},
    {"daemonize-threaded", cmd_daemonize_threaded},
    {"daemonize-says", cmd_daemonize_says},
    {"priv-drop", cmd_priv_drop},
    {"ulimit", cmd_ulimit},
    {"open-temp-as-nobody", cmd_open_temp_as_nobody},
    {"lstat-as-nobody", cmd_lstat_as_nobody},
    {"wait-key", cmd_wait_key},
    {"msleep-forever", cmd_msleep_forever},
    {"pipe-peer", cmd_pipe_peer},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <command> [arguments]\n", argv[0]);
        return 2;
    }
    prctl(PR_SET_DUMPABLE, 0); // no core files from the crash cases
    log_set_hook(nullptr, hook_to_stdout);
    os_panic_set_report_fd(1);
    // _exit: some commands leave a user the leak checker cannot work as.
    for (const command_t &c : kCommands)
        if (strcmp(c.name, argv[1]) == 0)
            _exit(c.run(argc - 2, argv + 2));
    fprintf(stderr, "%s: no command %s\n", argv[0], argv[1]);
    return 2;
}
