#include "libpal/os/os_panic.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <string>

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_whole_file.h"
#include "libpal/string/str_safe.h"

namespace
{

#if defined(__x86_64__)
constexpr const char *kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char *kArch = "aarch64";
#elif defined(__i386__)
constexpr const char *kArch = "i386";
#elif defined(__arm__)
constexpr const char *kArch = "arm";
#elif defined(__powerpc64__)
constexpr const char *kArch = "ppc64";
#elif defined(__powerpc__)
constexpr const char *kArch = "powerpc";
#elif defined(__riscv)
constexpr const char *kArch = "riscv";
#else
constexpr const char *kArch = "unknown";
#endif

constexpr int kSignals[] = {SIGTERM, SIGQUIT, SIGINT,  SIGSEGV, SIGBUS,
                            SIGILL,  SIGFPE,  SIGABRT, SIGUSR1, SIGHUP};
constexpr size_t kAltStackMin = 64 * 1024;

// Lines the handler writes, formatted before any handler is installed.
struct sig_lines_t {
    char crash[96];
    char exit[96];
    char other[96];
};
sig_lines_t g_lines[NSIG];

// Read by the handler: plain atomics only.
std::atomic<int> g_report_fd{2};
// The log file: its descriptor, the file it stood for when it was set, and
// the local time's offset from UTC then (localtime is no call for a signal
// handler).
std::atomic<int> g_log_fd{-1};
std::atomic<u64> g_log_dev{0};
std::atomic<u64> g_log_ino{0};
std::atomic<long> g_log_gmtoff{0};
std::atomic<u32> g_core_enabled{0};
std::atomic<u32> g_exit_on_signal{1};
std::atomic<os_panic_cb_t> g_panic_cb{nullptr};
std::atomic<os_sig_cb_t> g_sig_cb{nullptr};
std::atomic<int> g_pipe_wr{-1};
std::atomic<u32> g_stop_seen{0};
std::atomic<pid_t> g_disp_pid{0};

// The version text: the handler reads the slot g_ver_idx names, a setter
// fills the other one first.
char g_ver[2][64];
std::atomic<int> g_ver_idx{0};

// Set up by the configuring thread before core dumps are enabled.
char g_dump_dir[OS_PANIC_DUMP_DIR_MAX];

std::mutex g_mutex; // set-up calls, never taken by the handler
int g_pipe_rd = -1;
std::string g_pattern_path = OS_PANIC_CORE_PATTERN;

bool is_crash(int signo)
{
    return signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE ||
           signo == SIGABRT;
}

const char *sig_name(int signo)
{
    const char *n = sigdescr_np(signo);
    return n ? n : "Unknown signal";
}

// Async-signal-safe helpers.

void put(int fd, const char *s, size_t n)
{
    (void)os_fd_write_all(fd, s, n);
}

void put(int fd, const char *s)
{
    put(fd, s, strlen(s));
}

void put_num(int fd, int v)
{
    char buf[16];
    char *p = buf + sizeof(buf);
    unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0)
        *--p = '-';
    put(fd, p, static_cast<size_t>(buf + sizeof(buf) - p));
}

// Zero-padded decimal of `width` digits at p.
void put_digits(char *p, unsigned v, int width)
{
    for (int i = width - 1; i >= 0; i--) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

// The log file's line prefix up to the tag: "YYYY-MM-DD hh:mm:ss.uuuuuu CRIT
// <pid> --- [<thread>] pal ". Days to a civil date as in Howard Hinnant's
// algorithm: arithmetic only.
size_t log_prefix(char *buf, size_t size)
{
    struct timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    const long long t = static_cast<long long>(ts.tv_sec) + g_log_gmtoff.load();
    long long days = t / 86400;
    long long secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        days--;
    }
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2);

    char p[96] = "0000-00-00 00:00:00.000000 CRIT  ";
    put_digits(p, static_cast<unsigned>(y), 4);
    put_digits(p + 5, m, 2);
    put_digits(p + 8, d, 2);
    put_digits(p + 11, static_cast<unsigned>(secs / 3600), 2);
    put_digits(p + 14, static_cast<unsigned>(secs / 60 % 60), 2);
    put_digits(p + 17, static_cast<unsigned>(secs % 60), 2);
    put_digits(p + 20, static_cast<unsigned>(ts.tv_nsec / 1000), 6);
    size_t n = strlen(p);
    char num[16];
    char *q = num + sizeof(num);
    unsigned pid = static_cast<unsigned>(getpid());
    do {
        *--q = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid);
    char name[17] = "";
    (void)prctl(PR_GET_NAME, name, 0, 0, 0);
    name[16] = '\0';
    const char *parts[] = {" --- [", name, "] pal "};
    const size_t numlen = static_cast<size_t>(num + sizeof(num) - q);
    if (n + numlen >= size)
        return 0;
    memcpy(p + n, q, numlen);
    n += numlen;
    memcpy(buf, p, n);
    for (const char *part : parts) {
        const size_t k = strlen(part);
        if (n + k >= size)
            return 0;
        memcpy(buf + n, part, k);
        n += k;
    }
    return n;
}

// The log file's descriptor when it still stands for the file it was set
// for, else -1.
int log_fd_checked()
{
    const int fd = g_log_fd.load();
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || static_cast<u64>(st.st_dev) != g_log_dev.load() ||
        static_cast<u64>(st.st_ino) != g_log_ino.load())
        return -1;
    return fd;
}

// One line of the report: on the report descriptor as it is, and in the log
// file with the file's prefix, in one write each.
void report_line(int fd, int log_fd, std::initializer_list<const char *> parts)
{
    char line[512];
    size_t n = 0;
    for (const char *part : parts) {
        const size_t k = strnlen(part, sizeof(line) - 1 - n);
        memcpy(line + n, part, k);
        n += k;
    }
    put(fd, line, n);
    if (log_fd < 0 || log_fd == fd)
        return;
    char full[640];
    const size_t p = log_prefix(full, sizeof(full));
    if (p == 0 || p + n > sizeof(full))
        return;
    memcpy(full + p, line, n);
    put(log_fd, full, p + n);
}

// The dump folder with its parents, from the handler (mkdir(2) only).
void make_dump_dir(int fd)
{
    char path[OS_PANIC_DUMP_DIR_MAX];
    size_t n = strnlen(g_dump_dir, sizeof(path) - 1);
    memcpy(path, g_dump_dir, n);
    path[n] = '\0';
    if (n == 0)
        return;
    for (size_t i = 1; i <= n; i++) {
        if (i < n && path[i] != '/')
            continue;
        char c = path[i];
        path[i] = '\0';
        int r = mkdir(path, i == n ? 0700 : 0755);
        int err = errno;
        path[i] = c;
        if (r != 0 && err != EEXIST && i == n) {
            put(fd, "mkdir [");
            put(fd, path);
            put(fd, "] error:");
            put_num(fd, err);
            put(fd, "\n");
        }
    }
}

// The report's descriptor as the crash handler writes it: a pipe or a
// terminal that nobody reads must not keep a crashed process alive, so
// those are written through a non-blocking description of the handler's
// own (what they do not take is lost; the log file has the report). A
// file, or one whose own cannot be had (a terminal's master side, another
// user's pipe), is written as it is. Async-signal-safe calls only. *own: a
// descriptor to close.
int report_fd_for_crash(int fd, int *own)
{
    *own = fd >= 0 ? log_fd_reopen_nonblock(fd) : -1;
    return *own >= 0 ? *own : fd;
}

void crash(int signo)
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigaction(signo, &dfl, nullptr); // a fault in what follows ends the process

    int own;
    const int fd = report_fd_for_crash(g_report_fd.load(std::memory_order_relaxed), &own);
    // A daemon's standard error goes nowhere: the log file keeps the report.
    const int log_fd = log_fd_checked();
    const sig_lines_t &l = g_lines[signo];
    if (l.crash[0])
        report_line(fd, log_fd, {l.crash});
    report_line(fd, log_fd,
                {"Info: os=linux app_arch=", kArch, " app_ver=", g_ver[g_ver_idx.load()], "\n"});

    if (os_panic_cb_t cb = g_panic_cb.load())
        cb();
    if (!g_core_enabled.load())
        _exit(OS_PANIC_EXIT_CRASH); // supervisors read this code; no exit handlers
    make_dump_dir(fd);
    if (own >= 0)
        close(own);
    // Pending until the handler returns, then the default action: the kernel
    // writes the core, also for a crash signal sent from outside.
    raise(signo);
}

// A hang-up that nobody handles ends the process as it would without a
// handler. From the handler (where the signal is blocked until it returns)
// or from a thread.
void hang_up_default()
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGHUP, &dfl, nullptr);
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &hup, nullptr);
    raise(SIGHUP);
}

// Without a dispatcher in this process (forked, or never made).
void no_dispatcher(int signo)
{
    const int fd = g_report_fd.load(std::memory_order_relaxed);
    if (signo == SIGHUP) {
        hang_up_default();
        return;
    }
    if (os_sig_is_exit(signo)) {
        if (!g_exit_on_signal.load())
            return;
        put(fd, g_lines[signo].exit);
        _exit(OS_PANIC_EXIT_SIGNAL);
    }
    put(fd, g_lines[signo].other);
}

void prepare_lines()
{
    for (int s : kSignals) {
        sig_lines_t &l = g_lines[s];
        snprintf(l.crash, sizeof(l.crash), "signo=%d [%s]\n", s, sig_name(s));
        snprintf(l.exit, sizeof(l.exit), "signo=%d [%s] now exit!!\n", s, sig_name(s));
        snprintf(l.other, sizeof(l.other), "signo=%d [%s] unprocessed\n", s, sig_name(s));
    }
}

void dispatch(int signo)
{
    LOG_X(LOG_VERB, "signo=%d [%s]\n", signo, sig_name(signo));
    if (os_sig_cb_t cb = g_sig_cb.load(); cb && cb(signo) == 0)
        return;
    if (signo == SIGHUP) {
        hang_up_default();
        return;
    }
    if (os_sig_is_exit(signo)) {
        if (!g_exit_on_signal.load())
            return;
        LOGW("signo=%d [%s] now exit!!", signo, sig_name(signo));
        _exit(OS_PANIC_EXIT_SIGNAL);
    }
    LOGW("signo=%d [%s] unprocessed\n", signo, sig_name(signo));
}

// The standard descriptors the dispatcher watches for a hang-up of the
// terminal, set before it starts; -1 for none.
int g_term_fds[3] = {-1, -1, -1};

// The standard descriptors on the session's controlling terminal, and those
// on a terminal hung up already (each request fails with EIO there).
void find_terminal_fds()
{
    const pid_t sid = getsid(0);
    for (int fd = 0; fd < 3; fd++) {
        struct termios t;
        const bool on = tcgetattr(fd, &t) == 0 ? tcgetsid(fd) == sid : errno == EIO;
        g_term_fds[fd] = on ? fd : -1;
    }
}

u32 dispatcher_main(void *arg)
{
    // The kernel sends a terminal's hang-up to the session's leader alone:
    // a program started by a leader that waits for it (make at the top of
    // a tmux pane or an ssh session) learns of it from its descriptors.
    pollfd p[4] = {{static_cast<int>(reinterpret_cast<intptr_t>(arg)), POLLIN, 0}};
    for (int i = 0; i < 3; i++)
        p[i + 1] = {g_term_fds[i], 0, 0};
    for (;;) {
        if (poll(p, 4, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        bool hung_up = false;
        for (int i = 1; i < 4; i++) {
            if (p[i].revents & (POLLHUP | POLLERR))
                hung_up = true;
            if (p[i].revents & POLLNVAL)
                p[i].fd = -1;
        }
        if (hung_up) {
            for (int i = 1; i < 4; i++)
                p[i].fd = -1;
            g_stop_seen.store(1);
            dispatch(SIGHUP);
        }
        if (p[0].revents == 0)
            continue;
        unsigned char b;
        ssize_t n = read(p[0].fd, &b, 1);
        if (n == 1) {
            dispatch(b);
        } else if (n == 0 || errno != EINTR) {
            return 0;
        }
    }
}

// Why the dispatcher of this process could not be made (0: it runs).
std::atomic<int> g_disp_errno{0};

// REQUIRES: g_mutex held.
int start_dispatcher(bool watch_terminal)
{
    const pid_t me = getpid();
    if (g_disp_pid.load() == me && g_pipe_wr.load() >= 0)
        return 0;
    // Ends inherited from the parent process are no use here.
    g_disp_pid.store(0);
    if (int wr = g_pipe_wr.exchange(-1); wr >= 0)
        close(wr);
    if (g_pipe_rd >= 0)
        close(g_pipe_rd);
    g_pipe_rd = -1;

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        g_disp_errno.store(errno);
        LOG_X(LOG_ERR | LOG_F_ERRNO, "signal pipe error: ");
        return -1;
    }
    // The handler must never block on a full pipe.
    fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
    if (watch_terminal)
        find_terminal_fds();
    else
        g_term_fds[0] = g_term_fds[1] = g_term_fds[2] = -1;
    os_thread_t *t = os_thread_init("sig_disp", dispatcher_main,
                                    reinterpret_cast<void *>(static_cast<intptr_t>(p[0])), 0);
    if (!t) {
        // The refusal was logged where it happened; the program says what
        // it does without the thread.
        g_disp_errno.store(errno != 0 ? errno : EAGAIN);
        close(p[0]);
        close(p[1]);
        return -1;
    }
    g_disp_errno.store(0);
    os_thread_exit(t); // lives as long as the process
    g_pipe_rd = p[0];
    g_pipe_wr.store(p[1]);
    g_disp_pid.store(me);
    return 0;
}

std::terminate_handler g_terminate_was = nullptr;

// An allocation that throws where no edge catches it would end the process
// by abort, its cause lost: it ends as the allocator that must not fail
// ends, with its line in every log output. Anything else goes on to the
// handler that was there.
[[noreturn]] void on_terminate()
{
    bool no_memory = false;
    if (const std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc &) {
            no_memory = true;
        } catch (...) {
        }
    }
    if (no_memory) {
        // The stack is still the thrower's: where to mend it.
        pl_dump_stack();
        LOGC("An allocation failed where nothing can answer for it: out of memory. Bailing out");
        _exit(1);
    }
    if (g_terminate_was != nullptr)
        g_terminate_was();
    std::abort();
}

thread_local void *t_altstack = nullptr;
thread_local size_t t_altstack_size = 0;

size_t altstack_size()
{
    long min = sysconf(_SC_MINSIGSTKSZ);
    size_t n = kAltStackMin;
    if (min > 0 && static_cast<size_t>(min) * 4 > n)
        n = static_cast<size_t>(min) * 4;
    return n;
}

} // namespace

int os_panic_altstack_init(void)
{
    if (t_altstack)
        return 0;
    const size_t n = altstack_size();
    void *mem = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "alternate signal stack error: ");
        return -1;
    }
    stack_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_sp = mem;
    ss.ss_size = n;
    if (sigaltstack(&ss, nullptr) != 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "sigaltstack error: ");
        munmap(mem, n);
        return -1;
    }
    t_altstack = mem;
    t_altstack_size = n;
    return 0;
}

int os_panic_altstack_exit(void)
{
    if (!t_altstack)
        return 0;
    stack_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_flags = SS_DISABLE;
    if (sigaltstack(&ss, nullptr) != 0)
        return -1;
    munmap(t_altstack, t_altstack_size);
    t_altstack = nullptr;
    t_altstack_size = 0;
    return 0;
}

void app_sig_handler(int signo)
{
    const int saved = errno;
    if (signo <= 0 || signo >= NSIG) {
        errno = saved;
        return;
    }
    if (is_crash(signo)) {
        crash(signo);
        errno = saved;
        return;
    }
    if (os_sig_is_stop(signo))
        g_stop_seen.store(1);
    if (const int wr = g_pipe_wr.load(); g_disp_pid.load() == getpid() && wr >= 0) {
        const unsigned char b = static_cast<unsigned char>(signo);
        ssize_t r = write(wr, &b, 1);
        (void)r; // a full pipe drops the signal; nothing safe to do about it
    } else {
        no_dispatcher(signo);
    }
    errno = saved;
}

int os_panic_install_handlers(void)
{
    std::lock_guard<std::mutex> g(g_mutex);
    prepare_lines();
    if (std::get_terminate() != on_terminate)
        g_terminate_was = std::set_terminate(on_terminate);
    // The system loads the unwinder at the first stack walk, with memory
    // that may be short by then: a stack dump for a failed allocation, a
    // thread that ends by unwinding.
    void *frames[2];
    (void)backtrace(frames, 2);
    os_panic_altstack_init();
    // A hang-up ignored when the process came (a daemon, nohup) stays so,
    // the terminal's included.
    struct sigaction hup;
    const bool hup_ignored = sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_IGN;
    const int disp = start_dispatcher(!hup_ignored);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = app_sig_handler;
    sa.sa_flags = SA_ONSTACK | SA_RESTART;
    sigfillset(&sa.sa_mask);
    for (int s : kSignals) {
        if (disp != 0 && !is_crash(s))
            continue; // their default actions beat a handler nobody serves
        if (s == SIGHUP && hup_ignored)
            continue;
        if (sigaction(s, &sa, nullptr) != 0)
            LOG_X(LOG_ERR | LOG_F_ERRNO, "sigaction %d error: ", s);
    }
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer makes a thread's signal state when the thread first
    // needs it (its first blocking call: the wait for the stop) and loses a
    // signal that comes meanwhile, so that the stop never reaches the
    // dispatcher. Made here, while the stops are held, on the thread that
    // takes them; signal 0 sends nothing.
    (void)pthread_kill(pthread_self(), 0);
#endif
    // Held back while the program started: those that came meanwhile reach
    // the dispatcher now. Without one they stay held, so that none ends the
    // process by its default action before the program stops on its own.
    if (disp == 0)
        os_sig_release_stops();
    return disp;
}

int os_panic_dispatcher_error(void)
{
    return g_disp_errno.load();
}

int os_sig_stop_seen(void)
{
    if (g_stop_seen.load() != 0)
        return 1;
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return 0;
    for (int s : OS_STOP_SIGNALS)
        if (sigismember(&pending, s) == 1)
            return 1;
    return 0;
}

int os_sig_is_stop(int signo)
{
    for (int s : OS_STOP_SIGNALS)
        if (s == signo)
            return 1;
    return 0;
}

namespace
{

int mask_stops(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : OS_STOP_SIGNALS)
        sigaddset(&set, s);
    return pthread_sigmask(how, &set, nullptr) == 0 ? 0 : -1;
}

} // namespace

int os_sig_hold_stops(void)
{
    return mask_stops(SIG_BLOCK);
}

int os_sig_release_stops(void)
{
    return mask_stops(SIG_UNBLOCK);
}

int os_sig_is_exit(int signo)
{
    return signo == SIGINT || signo == SIGQUIT || signo == SIGTERM ? 1 : 0;
}

void os_panic_set_callback(os_panic_cb_t cb)
{
    g_panic_cb.store(cb);
}

void os_panic_set_sig_callback(os_sig_cb_t cb)
{
    g_sig_cb.store(cb);
}

void os_panic_set_exit_on_signal(u32 on)
{
    g_exit_on_signal.store(on ? 1u : 0u);
}

void os_panic_set_app_ver(const char *ver)
{
    std::lock_guard<std::mutex> g(g_mutex);
    const int next = 1 - g_ver_idx.load();
    str_safecopy2(g_ver[next], sizeof(g_ver[next]), ver ? ver : "");
    g_ver_idx.store(next);
}

int os_panic_set_report_fd(int fd)
{
    return g_report_fd.exchange(fd);
}

void os_panic_set_log_fd(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        g_log_fd.store(-1);
        return;
    }
    // The handler compares all three: a change under it reads as another file.
    g_log_fd.store(-1);
    g_log_dev.store(static_cast<u64>(st.st_dev));
    g_log_ino.store(static_cast<u64>(st.st_ino));
    const time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) != nullptr)
        g_log_gmtoff.store(tm.tm_gmtoff);
    g_log_fd.store(fd);
}

void os_panic_set_core_pattern_path(const char *path)
{
    std::lock_guard<std::mutex> g(g_mutex);
    g_pattern_path = path ? path : OS_PANIC_CORE_PATTERN;
}

u32 os_panic_core_enabled(void)
{
    return g_core_enabled.load();
}

int os_panic_init_core_dump(const char *dir, const char *app_name)
{
    (void)app_name;
    if (!dir || !dir[0])
        return -1;
    char pattern[OS_PANIC_PATTERN_MAX];
    if (str_safecopy(pattern, sizeof(pattern), dir) != 0 ||
        str_safecat(pattern, sizeof(pattern), "/%e-%p-%t-%c.core") != 0)
        return -1; // logged; an empty pattern must not reach the kernel
    struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &rl) != 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "setrlimit error: ");
        return -1;
    }
    LOGV("buf=%s\n", pattern);

    std::lock_guard<std::mutex> g(g_mutex);
    if (str_safecopy(g_dump_dir, sizeof(g_dump_dir), dir) != 0)
        return -1;
    // Cores of a root daemon hold keys and passwords: a new folder is 0700.
    std::string folder(dir);
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (os_is_dir(folder.c_str()) != 1 &&
        ((folder.find('/', 1) != std::string::npos && os_mkdirs_parent(folder.c_str()) != 0) ||
         os_mkdir2(folder.c_str(), 0700) != 0))
        LOG_X(LOG_ERR | LOG_F_ERRNO, "mkdir [%s] error:", folder.c_str());

    if (os_file_write_str(g_pattern_path.c_str(), pattern) != 0)
        LOG_X(LOG_ERR | LOG_F_ERRNO, "write /proc/sys/kernel/core_pattern error:");
    g_core_enabled.store(1);
    return 0;
}

int os_painc_set_dump_dir(const char *dir, const char *app_name)
{
    LOGV("[%s][%s]==>\n", dir ? dir : "", app_name ? app_name : "");
    if (!os_is_root())
        return -1;
    if (dir && dir[0]) {
        os_panic_init_core_dump(dir, app_name);
        os_dir_remove_old_files(dir, "*.core", OS_PANIC_CORE_KEEP);
    }
    return 0;
}
