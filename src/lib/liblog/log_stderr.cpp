// Standard error, and standard output, as outputs that never hold the
// thread that writes.
//
// A pipe whose reader stopped, a terminal held with Ctrl-S or a stalled ssh
// link would keep every thread that logs in write(2). The descriptor's own
// file description may not be made non-blocking: make, tee or the shell
// share it. So a pipe, a FIFO or a terminal is written through a file
// description of the writer's own, opened non-blocking through /proc and
// checked to be the same object; a socket is sent to without waiting; a
// regular file or a device that is no terminal (/dev/null) takes every write
// at once anyway. What does not go at once is dropped and counted, and the
// rest of a text that went in part is finished before anything else, so
// that no other line lands inside it.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "log_internal.h"

namespace
{

enum class how_t : u8 {
    none,   // not looked at yet, or closed
    plain,  // a regular file, /dev/null: written as it is
    own,    // through the non-blocking description of our own
    send,   // a socket: sent without waiting
    polled, // no description of our own could be had: written when poll says it takes some
};

// The longest text kept to finish: a whole line with its colour sequences
// (the end of a longer text that goes in part is lost).
constexpr u32 k_rest_size = LOG_LINE_SIZE + 64;
// The most pieces of one text (a line between its colour sequences).
constexpr int k_max_pieces = 4;

struct std_out_t {
    constexpr std_out_t(int fd, const char *output, const char *texts)
        : std_fd(fd), name(output), lines(texts)
    {
    }
    const int std_fd;        // the descriptor written: 1 or 2
    const char *const name;  // "standard error"
    const char *const lines; // what its texts are, for the count: "log line"
    // Held for a look at the descriptor and writes that do not wait; never
    // while anything is logged, allocated or waited for.
    std::mutex mu;
    how_t how = how_t::none;
    dev_t dev = 0;
    ino_t ino = 0;
    dev_t rdev = 0;
    int fd = -1;               // how_t::own
    const char *what = "";     // for the line that counts the losses
    u64 lost = 0;              // dropped since the last line that said so
    std::atomic<u64> total{0}; // dropped since the start
    u32 rest_at = 0, rest_len = 0;
    // The end of the program's log counted what this object lost
    // elsewhere: no flush waits for it any more.
    bool ended = false;
    char rest[k_rest_size] = {};
};

// Made before any constructor runs: a library's may log.
constinit std_out_t g_err{STDERR_FILENO, "standard error", "log line"};
constinit std_out_t g_out{STDOUT_FILENO, "standard output", "line"};

// Set while this thread is inside the writer: a crit message that comes
// back from under it (nothing here logs, but a signal handler might) does
// not take the lock again.
thread_local bool t_inside;

void drop_own(std_out_t &o)
{
    if (o.fd >= 0)
        close(o.fd);
    o.fd = -1;
    o.how = how_t::none;
    o.rest_len = o.rest_at = 0;
    o.ended = false;
}

// Looks at what the descriptor stands for now and chooses how to write to
// it. false when it is closed. REQUIRES: o.mu.
bool look(std_out_t &o)
{
    struct stat st;
    if (fstat(o.std_fd, &st) != 0) {
        drop_own(o);
        return false;
    }
    if (o.how != how_t::none && st.st_dev == o.dev && st.st_ino == o.ino && st.st_rdev == o.rdev)
        return true;
    // Another object: what was kept of a line for the old one goes.
    drop_own(o);
    o.dev = st.st_dev;
    o.ino = st.st_ino;
    o.rdev = st.st_rdev;
    const bool tty = S_ISCHR(st.st_mode) && isatty(o.std_fd);
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || (S_ISCHR(st.st_mode) && !tty)) {
        o.how = how_t::plain;
        o.what = "a file";
        return true;
    }
    if (S_ISSOCK(st.st_mode)) {
        o.how = how_t::send;
        o.what = "a socket";
        return true;
    }
    o.what = tty ? "a terminal" : "a pipe";
    o.fd = log_fd_reopen_nonblock(o.std_fd);
    o.how = o.fd >= 0 ? how_t::own : how_t::polled;
    return true;
}

// At most `max` bytes of the text, in out (as many pieces as iov). The
// count of pieces.
int clip(const struct iovec *iov, int n, size_t max, struct iovec *out)
{
    int m = 0;
    for (int i = 0; i < n && max > 0; i++) {
        out[m] = iov[i];
        out[m].iov_len = std::min(out[m].iov_len, max);
        max -= out[m].iov_len;
        m++;
    }
    return m;
}

// One try: the bytes taken, or -1 with errno (EAGAIN when none could go
// without waiting). REQUIRES: o.mu.
ssize_t put(std_out_t &o, const struct iovec *iov, int n)
{
    for (;;) {
        ssize_t w;
        switch (o.how) {
        case how_t::own:
            w = writev(o.fd, iov, n);
            break;
        case how_t::send: {
            struct msghdr m = {};
            m.msg_iov = const_cast<struct iovec *>(iov);
            m.msg_iovlen = size_t(n);
            w = sendmsg(o.std_fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        }
        case how_t::polled: {
            struct pollfd p = {o.std_fd, POLLOUT, 0};
            if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
                errno = EAGAIN;
                return -1;
            }
            // A pipe that says POLLOUT has room for PIPE_BUF bytes: no more
            // go at once, or the write would wait for the reader with the
            // lock held. (A terminal, or a pipe another writer fills
            // between the poll and the write, may still make it wait.)
            struct iovec part[k_max_pieces];
            const int m = clip(iov, std::min(n, k_max_pieces), PIPE_BUF, part);
            w = writev(o.std_fd, part, m);
            break;
        }
        case how_t::plain:
            w = writev(o.std_fd, iov, n);
            break;
        default:
            errno = EBADF;
            return -1;
        }
        if (w >= 0 || errno != EINTR)
            return w;
    }
}

size_t total_of(const struct iovec *iov, int n)
{
    size_t t = 0;
    for (int i = 0; i < n; i++)
        t += iov[i].iov_len;
    return t;
}

// The whole text, or what is left of it kept to finish first. false when
// none of it went (the caller counts it). REQUIRES: o.mu, no rest kept.
bool put_whole(std_out_t &o, const struct iovec *iov, int n)
{
    const size_t total = total_of(iov, n);
    const ssize_t w = put(o, iov, n);
    if (w <= 0)
        return total == 0;
    size_t skip = size_t(w);
    u32 kept = 0;
    for (int i = 0; i < n; i++) {
        const char *p = static_cast<const char *>(iov[i].iov_base);
        size_t len = iov[i].iov_len;
        const size_t s = std::min(skip, len);
        skip -= s;
        p += s;
        len -= s;
        len = std::min<size_t>(len, k_rest_size - kept);
        memcpy(o.rest + kept, p, len);
        kept += u32(len);
    }
    o.rest_at = 0;
    o.rest_len = kept;
    return true;
}

// What is kept of a text that went in part: true once all of it went.
// REQUIRES: o.mu.
bool finish_rest(std_out_t &o)
{
    while (o.rest_len > 0) {
        const struct iovec iov = {o.rest + o.rest_at, o.rest_len};
        const ssize_t w = put(o, &iov, 1);
        if (w <= 0)
            return false;
        o.rest_at += u32(w);
        o.rest_len -= u32(w);
    }
    o.rest_at = 0;
    return true;
}

// The line that counts the texts lost, without a newline; its length
// (below size - 1).
int lost_line(const std_out_t &o, char *out, size_t size)
{
    const int len = snprintf(out, size, "%llu %s%s lost: %s (%s) did not take them",
                             static_cast<unsigned long long>(o.lost), o.lines,
                             o.lost == 1 ? "" : "s", o.name, o.what);
    return std::clamp(len, 0, int(size) - 2);
}

// Before the next text: the rest of the last, then the line that counts the
// texts lost. true when the next text may go. REQUIRES: o.mu.
bool ready_for_next(std_out_t &o)
{
    if (!finish_rest(o))
        return false;
    if (o.lost == 0)
        return true;
    char note[160];
    int len = lost_line(o, note, sizeof(note));
    note[len++] = '\n';
    const struct iovec iov = {note, size_t(len)};
    if (!put_whole(o, &iov, 1))
        return false;
    o.lost = 0;
    // A note that went in part: the text after it waits for its end.
    return o.rest_len == 0;
}

// The descriptor to wait on for the output to take bytes, or -1 when
// waiting would not help (a file takes what it can at once). REQUIRES: o.mu.
int wait_fd(const std_out_t &o)
{
    switch (o.how) {
    case how_t::own:
        return o.fd;
    case how_t::send:
    case how_t::polled:
        return o.std_fd;
    default:
        return -1;
    }
}

class inside_t
{
  public:
    inside_t() { t_inside = true; }
    ~inside_t() { t_inside = false; }
    inside_t(const inside_t &) = delete;
    inside_t &operator=(const inside_t &) = delete;
};

} // namespace

u64 log_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1000 + u64(ts.tv_nsec) / 1000000;
}

namespace
{

// The text whole, or what log_stderr_write says. REQUIRES: o.mu.
int write_held(std_out_t &o, const struct iovec *iov, int n)
{
    if (!look(o))
        return -1;
    if (ready_for_next(o) && put_whole(o, iov, n))
        return int(std::min<size_t>(total_of(iov, n), INT32_MAX));
    o.lost++;
    o.total.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int out_writev(std_out_t &o, const struct iovec *iov, int n)
{
    if (t_inside)
        return 0;
    inside_t in;
    const int saved = errno;
    std::lock_guard<std::mutex> g(o.mu);
    const int rc = write_held(o, iov, n);
    errno = saved;
    return rc;
}

} // namespace

int log_stderr_writev(const struct iovec *iov, int n)
{
    return out_writev(g_err, iov, n);
}

int log_stdout_write(const char *text, u32 len)
{
    if (!text)
        return 0;
    const struct iovec iov = {const_cast<char *>(text), len};
    return out_writev(g_out, &iov, 1);
}

int log_stderr_try_write(const char *text, u32 len)
{
    if (!text || t_inside)
        return 0;
    inside_t in;
    const int saved = errno;
    std_out_t &o = g_err;
    int rc = 0;
    std::unique_lock<std::mutex> g(o.mu, std::try_to_lock);
    if (g.owns_lock()) {
        const struct iovec iov = {const_cast<char *>(text), len};
        rc = write_held(o, &iov, 1);
    } else {
        // Counted in the total alone: the count the next line says is kept
        // under the lock.
        o.total.fetch_add(1, std::memory_order_relaxed);
    }
    errno = saved;
    return rc;
}

int log_stderr_write(const char *text, u32 len)
{
    if (!text)
        return 0;
    const struct iovec iov = {const_cast<char *>(text), len};
    return log_stderr_writev(&iov, 1);
}

int log_stderr_printf(const char *fmt, ...)
{
    if (!fmt)
        return 0;
    const int saved = errno;
    char buf[4096];
    va_list va;
    va_start(va, fmt);
    const int n = vsnprintf(buf, sizeof(buf), fmt, va);
    va_end(va);
    errno = saved;
    if (n <= 0)
        return n;
    return log_stderr_write(buf, u32(std::min<int>(n, sizeof(buf) - 1)));
}

int log_stderr_flush(u32 wait_ms)
{
    if (t_inside)
        return -1;
    inside_t in;
    const int saved = errno;
    std_out_t &o = g_err;
    const u64 end = log_now_ms() + wait_ms;
    int rc = -1;
    for (;;) {
        int fd;
        bool ended;
        {
            std::lock_guard<std::mutex> g(o.mu);
            if (!look(o))
                break;
            if (ready_for_next(o)) {
                rc = 0;
                break;
            }
            fd = wait_fd(o);
            ended = o.ended;
        }
        const u64 now = log_now_ms();
        if (fd < 0 || now >= end || ended)
            break;
        // Without the lock: threads that log meanwhile drop their lines at
        // once, as they would. A descriptor closed meanwhile ends the wait.
        struct pollfd p = {fd, POLLOUT, 0};
        (void)poll(&p, 1, int(std::min<u64>(end - now, 100)));
    }
    errno = saved;
    return rc;
}

u64 log_stderr_lost(void)
{
    return g_err.total.load(std::memory_order_relaxed);
}

u64 log_stdout_lost(void)
{
    return g_out.total.load(std::memory_order_relaxed);
}

u64 log_stderr_end(u32 wait_ms, char *out, u32 size)
{
    if (out && size > 0)
        out[0] = '\0';
    (void)log_stderr_flush(wait_ms);
    if (t_inside)
        return 0;
    inside_t in;
    std_out_t &o = g_err;
    std::lock_guard<std::mutex> g(o.mu);
    o.ended = true;
    const u64 lost = o.lost;
    if (lost > 0 && out && size > 2)
        out[lost_line(o, out, size)] = '\0';
    // Said elsewhere now: no later line here says it again.
    o.lost = 0;
    return lost;
}

void log_stderr_reset(void)
{
    for (std_out_t *o : {&g_err, &g_out}) {
        std::lock_guard<std::mutex> g(o->mu);
        drop_own(*o);
    }
}

int log_fd_reopen_nonblock(int fd)
{
    const int saved = errno;
    struct stat st;
    // A file's description of its own would have an offset of its own; a
    // socket cannot be opened; a terminal's master side opened again would
    // be a new terminal.
    if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) ||
        (S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 && minor(st.st_rdev) == 2)) {
        errno = saved;
        return -1;
    }
    // Built by hand: a crash handler calls this.
    char path[32] = "/proc/self/fd/";
    char digits[12];
    size_t n = 0;
    for (unsigned v = unsigned(fd); n == 0 || v != 0; v /= 10)
        digits[n++] = char('0' + v % 10);
    size_t at = strlen(path);
    while (n > 0)
        path[at++] = digits[--n];
    path[at] = '\0';
    int mine = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat ms;
    if (mine >= 0 && (fstat(mine, &ms) != 0 || ms.st_dev != st.st_dev || ms.st_ino != st.st_ino ||
                      ms.st_rdev != st.st_rdev)) {
        close(mine);
        mine = -1;
    }
    errno = saved;
    return mine;
}
