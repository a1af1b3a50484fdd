// The syslog sender: the BSD frame over UDP or TCP, sent by a thread of its
// own so that a receiver never holds up a thread that logs.
//
// Ownership: the sink and its "syslognet" thread share a sender record (a
// count of two). Logging threads reach it only through the sink, under the
// sink's lock; the thread never touches the sink. log_net_close stops the
// thread and joins it within a bound; a thread held longer by a name lookup
// is let go, writes no line any more, and frees the record when it ends.
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "liblog/log_out.h"
#include "liblogsink/log_net.h"
#include "log_net_internal.h"
#include "sink_slot.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace
{

// A connect that the receiver neither accepts nor refuses, and a stream
// write that it does not drain, give up after this long.
constexpr int k_io_ms = 2000;
constexpr u32 k_msg_size = 1536; // 1535 characters and the NUL

// Set while this thread is inside the sender: a message that the code under
// it logs comes back here and is dropped.
thread_local int t_busy;
// Set on the sender's own thread: it never waits for itself.
thread_local bool t_sender;

struct busy_guard {
    busy_guard() { ++t_busy; }
    ~busy_guard() { --t_busy; }
    busy_guard(const busy_guard &) = delete;
    busy_guard &operator=(const busy_guard &) = delete;
};

struct code_t {
    const char *name;
    int code;
};

const code_t k_facilities[] = {
    {"auth", 32},     {"authpriv", 80}, {"cron", 72},    {"daemon", 24},  {"ftp", 88},
    {"kern", 0},      {"lpr", 48},      {"mail", 16},    {"mark", 192},   {"news", 56},
    {"security", 32}, {"syslog", 40},   {"user", 8},     {"uucp", 64},    {"local0", 128},
    {"local1", 136},  {"local2", 144},  {"local3", 152}, {"local4", 160}, {"local5", 168},
    {"local6", 176},  {"local7", 184},
};

const code_t k_severities[] = {
    {"alert", 1}, {"crit", 2},  {"debug", 7},  {"emerg", 0}, {"err", 3},  {"error", 3},
    {"info", 6},  {"none", 16}, {"notice", 5}, {"panic", 0}, {"warn", 4}, {"warning", 4},
};

// A name of the table, or a decimal number that is one of its codes; -1.
template <size_t N> int code_of(const code_t (&table)[N], const char *name)
{
    if (name[0] >= '0' && name[0] <= '9') {
        char *end = nullptr;
        errno = 0;
        const long v = strtol(name, &end, 10);
        if (errno != 0 || *end != '\0')
            return -1;
        for (const code_t &c : table)
            if (c.code == v)
                return c.code;
        return -1;
    }
    for (const code_t &c : table)
        if (strcasecmp(c.name, name) == 0)
            return c.code;
    return -1;
}

// "facility.severity" to the priority number; -1 with a line on standard
// error for an unknown name.
int priority_of(const char *text)
{
    char fac[32];
    str_copy_trunc(fac, text, sizeof(fac));
    char *dot = strchr(fac, '.');
    const char *sev = "";
    if (dot) {
        *dot = '\0';
        sev = dot + 1;
    }
    const int f = code_of(k_facilities, fac);
    if (f < 0) {
        log_stderr_printf("unknown facility name: %s\n", fac);
        return -1;
    }
    const int s = code_of(k_severities, sev);
    if (s < 0) {
        log_stderr_printf("unknown priority name: %s\n", sev);
        return -1;
    }
    return (f & 0x3f8) | (s & 0x07);
}

const char *severity_of(u32 level)
{
    switch (level) {
    case 3:
        return "error";
    case 4:
        return "warn";
    case 5:
        return "notice";
    case 6:
        return "info";
    case 7:
    case 8:
        return "debug";
    default:
        return level < 3 ? "crit" : "debug";
    }
}

const char *host_name()
{
    static char name[129];
    static std::once_flag once;
    std::call_once(once, [] {
        if (gethostname(name, 128) != 0)
            name[0] = '\0';
        name[128] = '\0';
        if (name[0] == '\0' || strcmp(name, "(none)") == 0)
            str_copy_trunc(name, "unknown", sizeof(name));
    });
    return name;
}

// The whole frame with its NUL in out (k_msg_size bytes): its length with
// the NUL, or -1. A line as the logger made it loses its time (the frame
// has its own); a raw one is taken whole.
int frame(log_net_sink_t *s, u32 level, const char *tag, const char *line, u32 len, char *out,
          bool raw = false)
{
    log_ctx_t *ctx = s->ctx.load(std::memory_order_acquire);
    const u32 flags = ctx && !raw ? ctx->flags.load(std::memory_order_relaxed) : 0;
    u32 skip = 0;
    if (flags & LOG_PF_TIME_MS)
        skip = 13;
    else if (flags & LOG_PF_TIME)
        skip = 9;
    if (skip > len)
        skip = len;
    line += skip;
    len -= skip;

    char prio_text[32];
    snprintf(prio_text, sizeof(prio_text), "user.%s", severity_of(level));
    const int prio = priority_of(prio_text);
    if (prio < 0)
        return -1;

    char pid[24];
    snprintf(pid, sizeof(pid), "[%d]", int(getpid()));
    if (!tag || !*tag)
        tag = "<someone>";
    const time_t now = time(nullptr);
    char ct[32];
    if (!ctime_r(&now, ct))
        str_copy_trunc(ct, "??? ??? ?? ??:??:?? ????\n", sizeof(ct));
    const u32 body = u32(strnlen(line, len < 800 ? len : 800));
    const int n = snprintf(out, k_msg_size, "<%d>%.15s %.32s %.64s%s: %.*s", prio, ct + 4,
                           host_name(), tag, pid, int(body), line);
    if (n < 0)
        return -1;
    const int text = n < int(k_msg_size) ? n : int(k_msg_size) - 1;
    return text + 1;
}

int socktype_of(u32 transport)
{
    return transport == LOG_NET_TRANSPORT_TCP ? SOCK_STREAM : SOCK_DGRAM;
}

void service_of(u32 port, u32 transport, char (&service)[16])
{
    if (port)
        snprintf(service, sizeof(service), "%u", port);
    else
        str_copy_trunc(service, transport == LOG_NET_TRANSPORT_TCP ? "syslog-conn" : "syslog",
                       sizeof(service));
}

// A receiver that has not taken this much has its newer lines dropped.
constexpr size_t k_queue_max = 64 * 1024;
// What a stream may hold in the system for a receiver that does not read:
// without a bound the system grows it to megabytes, and a receiver that
// stopped would be found out only when those are full.
constexpr int k_stream_buf = 64 * 1024;
// A stream that takes nothing for this long has stopped taking lines,
// though none may be lost yet.
constexpr u64 k_stall_ms = 2000;
// How often a sender that waits looks at its stop and writes the lines due.
constexpr int k_poll_ms = 100;
// Connects after a failure: at first soon, then less and less often.
constexpr u32 k_retry_min_ms = 500;
constexpr u32 k_retry_max_ms = 10000;
// A close lets what is queued go for this long; then it is counted lost.
constexpr u64 k_close_flush_ms = 1000;
// A close waits this long for the thread, which gives up on the queue
// after k_close_flush_ms: a stop never waits on a receiver much longer than
// a second (a name lookup that holds the thread longer is let go).
constexpr i32 k_join_ms = i32(k_close_flush_ms) + 250;

const char k_slow[] = "it does not read them as fast as they come";
const char k_closed_by_peer[] = "it closed the connection";
const char k_stopped[] = "the log stopped before they went";

} // namespace

// Whether the sender's thread runs: it starts at the first line queued,
// so that opening a receiver starts no thread (a daemon forks after).
enum class run_t : u8 {
    none,     // no line yet
    starting, // a logging thread starts it, without the locks
    running,
    failed, // the thread could not start: tried again a second later
};

struct log_net_sender_t {
    std::atomic<int> refs{1}; // the sink's, the thread's, a starter's, a flush's
    std::mutex mu;            // guards what follows, but the atomics
    std::condition_variable cv;
    std::condition_variable done_cv; // a batch went, or the run changed
    run_t run = run_t::none;
    u64 failed_ms = 0;              // when the thread last could not start
    bool sending = false;           // the thread works on a batch without the lock
    std::atomic<bool> stop{false};  // set under mu by the close
    std::atomic<u64> stop_by_ms{0}; // until then what is queued may go
    char host[LOG_NET_HOST_SIZE] = {};
    u32 port = 0;
    u32 transport = 0;
    log_ctx_t *ctx = nullptr; // whose log file hears about the receiver
    // Whole frames, each ending in its NUL, oldest first. This and the
    // thread's batch each hold k_queue_max from the open: a line is queued
    // without allocating (the crit line of a process out of memory).
    std::string queue;
    bool connected = false; // the thread holds a connected socket
    bool tried = false;     // it tried to connect once
    char why[256] = {};     // why lines cannot go now, "" when they can
    log_net_health_t health{};
    std::mutex note_mu;     // held while the thread writes a line about the receiver
    bool notes_off = false; // under note_mu: set by the close, which writes the last itself
    os_thread_t *thread = nullptr;
};

namespace
{

void sender_release(log_net_sender_t *sd)
{
    if (sd && sd->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete sd;
}

u64 lines_in(const char *p, size_t n)
{
    return u64(std::count(p, p + n, '\0'));
}

// Writes the lines about the receiver that are due, each without the lock
// (a line goes to the log file). REQUIRES: lk holds sd->mu.
void report(log_net_sender_t *sd, std::unique_lock<std::mutex> &lk)
{
    char text[1024];
    bool terminal;
    while (log_net_health_note(&sd->health, os_clock_ms(), text, sizeof(text), &terminal)) {
        lk.unlock();
        {
            std::lock_guard<std::mutex> g(sd->note_mu);
            if (!sd->notes_off)
                log_net_note(sd->ctx, terminal, text);
        }
        lk.lock();
    }
}

void report_now(log_net_sender_t *sd)
{
    std::unique_lock<std::mutex> lk(sd->mu);
    report(sd, lk);
}

// Whether the close's time for the queue is over.
bool given_up(const log_net_sender_t *sd)
{
    return sd->stop.load(std::memory_order_acquire) &&
           os_clock_ms() >= sd->stop_by_ms.load(std::memory_order_acquire);
}

// Waits up to k_poll_ms for fd to be ready for `events` (or in error: the
// next call says which); the lines due are written meanwhile. False when
// the close's time is over.
bool wait_fd(log_net_sender_t *sd, int fd, short events)
{
    pollfd p = {fd, events, 0};
    (void)poll(&p, 1, k_poll_ms);
    if (given_up(sd))
        return false;
    report_now(sd);
    return true;
}

// A socket connected to the receiver, or -1 with the cause in why (*quiet
// when the name does not resolve: the opener says that itself).
int connect_to(log_net_sender_t *sd, char *why, u32 why_size, bool *quiet)
{
    *quiet = false;
    char service[16];
    service_of(sd->port, sd->transport, service);
    struct addrinfo *res =
        log_net_lookup(sd->host, service, socktype_of(sd->transport), why, why_size);
    if (!res) {
        *quiet = true;
        return -1;
    }
    int fd = -1, err = 0;
    for (const struct addrinfo *ai = res; ai && fd < 0 && !given_up(sd); ai = ai->ai_next) {
        const int c =
            socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (c < 0) {
            err = errno;
            continue;
        }
        int rc = connect(c, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            // A receiver that neither accepts nor refuses is given k_io_ms.
            const u64 end = os_clock_ms() + u64(k_io_ms);
            pollfd p = {c, POLLOUT, 0};
            int r = 0;
            while (r == 0 && !given_up(sd) && os_clock_ms() < end)
                r = poll(&p, 1, k_poll_ms);
            int soerr = r > 0 ? 0 : ETIMEDOUT;
            socklen_t len = sizeof(soerr);
            if (r > 0 && getsockopt(c, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
                soerr = errno;
            rc = soerr == 0 ? 0 : -1;
            errno = soerr;
        }
        if (rc == 0) {
            fd = c;
            if (sd->transport == LOG_NET_TRANSPORT_TCP)
                (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &k_stream_buf, sizeof(k_stream_buf));
        } else {
            err = errno;
            close(c);
        }
    }
    freeaddrinfo(res);
    if (fd < 0) {
        char cause[128];
        os_errno_str(err ? err : ETIMEDOUT, cause, sizeof(cause));
        str_sprintf_s2(why, why_size, "failed to connect to %s port %s: %s", sd->host, service,
                       cause);
    }
    return fd;
}

// A receiver that closed its end: receivers never send, so a stream that
// reads as ended (or failed) is one. Bytes written to it would be lost
// without a word.
bool stream_gone(int fd)
{
    char b;
    const ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The bytes of a stream batch that went; with a failure, its cause in
// cause ("" when all went).
size_t send_stream(log_net_sender_t *sd, int fd, const std::string &batch, char *cause,
                   u32 cause_size)
{
    cause[0] = '\0';
    if (stream_gone(fd)) {
        str_copy_trunc(cause, k_closed_by_peer, cause_size);
        return 0;
    }
    size_t off = 0;
    u64 moved = os_clock_ms();
    bool stalled = false;
    while (off < batch.size()) {
        const ssize_t n =
            send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += size_t(n);
            moved = os_clock_ms();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!stalled && os_clock_ms() >= moved + k_stall_ms) {
                stalled = true;
                std::lock_guard<std::mutex> g(sd->mu);
                log_net_health_bad(&sd->health, 0, k_slow, os_clock_ms());
            }
            if (wait_fd(sd, fd, POLLOUT))
                continue;
            str_copy_trunc(cause, k_slow, cause_size);
            break;
        }
        os_errno_str(n < 0 ? errno : EPIPE, cause, cause_size);
        break;
    }
    return off;
}

// Each frame of the batch as one datagram. A refusal says the receiver is
// down (an earlier datagram came back refused): that one is counted lost
// and this one sent again. A send that would wait gets one short wait.
void send_datagrams(log_net_sender_t *sd, int fd, const std::string &batch)
{
    size_t at = 0;
    while (at < batch.size()) {
        const size_t end = batch.find('\0', at);
        const size_t len = (end == std::string::npos ? batch.size() : end + 1) - at;
        const char *frame = batch.data() + at;
        at += len;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const ssize_t n = send(fd, frame, len, MSG_NOSIGNAL | MSG_DONTWAIT);
            const int e = n < 0 ? errno : EMSGSIZE;
            if (n == ssize_t(len)) {
                std::lock_guard<std::mutex> g(sd->mu);
                if (attempt == 0)
                    log_net_health_good(&sd->health, os_clock_ms());
                break;
            }
            if ((e == EAGAIN || e == EWOULDBLOCK) && attempt == 0) {
                (void)wait_fd(sd, fd, POLLOUT);
                continue;
            }
            char cause[128];
            os_errno_str(e, cause, sizeof(cause));
            std::lock_guard<std::mutex> g(sd->mu);
            log_net_health_bad(&sd->health, 1, cause, os_clock_ms());
            if (e != ECONNREFUSED)
                break;
        }
    }
}

// Keeps the queue within its bound, dropping its newest whole frames;
// REQUIRES: sd->mu.
void trim_queue(log_net_sender_t *sd, const char *cause)
{
    if (sd->queue.size() <= k_queue_max)
        return;
    size_t keep = sd->queue.rfind('\0', k_queue_max - 1);
    keep = keep == std::string::npos ? 0 : keep + 1;
    const u64 lost = lines_in(sd->queue.data() + keep, sd->queue.size() - keep);
    sd->queue.resize(keep);
    log_net_health_bad(&sd->health, lost, cause, os_clock_ms());
}

// A batch that did not go whole on a stream: the frame it broke off in is
// lost, the rest waits for the next connection (lost too when the log
// stops). REQUIRES: sd->mu.
void stream_broke(log_net_sender_t *sd, const std::string &batch, size_t off, const char *cause)
{
    size_t next = off;
    u64 lost = 0;
    if (off > 0 && batch[off - 1] != '\0') {
        const size_t end = batch.find('\0', off);
        next = end == std::string::npos ? batch.size() : end + 1;
        lost = 1;
    }
    if (sd->stop.load()) {
        lost += lines_in(batch.data() + next, batch.size() - next);
    } else {
        sd->queue.insert(0, batch, next, std::string::npos);
        trim_queue(sd, cause);
    }
    log_net_health_bad(&sd->health, lost, cause, os_clock_ms());
}

u32 sender_main(void *arg)
{
    auto *sd = static_cast<log_net_sender_t *>(arg);
    t_sender = true;
    int fd = -1;
    std::string batch;
    u32 backoff = k_retry_min_ms;
    u64 next_try = 0;
    (void)pl_nothrow<int>(-1, [&] {
        batch.reserve(k_queue_max);
        std::unique_lock<std::mutex> lk(sd->mu);
        for (;;) {
            u64 now = os_clock_ms();
            // A close lets the queue go while it can: a sender that never
            // tried tries once.
            const bool stop = sd->stop.load();
            if (stop &&
                (sd->queue.empty() || now >= sd->stop_by_ms.load() || (fd < 0 && sd->tried)))
                break;
            if (fd < 0 && (!stop || !sd->tried) && now >= next_try &&
                (!sd->tried || !sd->queue.empty())) {
                sd->tried = true;
                lk.unlock();
                char why[256] = "";
                bool quiet = false;
                const int got = connect_to(sd, why, sizeof(why), &quiet);
                lk.lock();
                now = os_clock_ms();
                if (got < 0) {
                    log_net_health_bad(&sd->health, 0, why, now, quiet);
                    str_copy_trunc(sd->why, why, sizeof(sd->why));
                    next_try = now + backoff;
                    backoff = std::min(backoff * 2, k_retry_max_ms);
                } else {
                    fd = got;
                    sd->connected = true;
                    sd->why[0] = '\0';
                    backoff = k_retry_min_ms;
                    // A datagram socket connects to anything: only its
                    // sends tell.
                    if (sd->transport == LOG_NET_TRANSPORT_TCP)
                        log_net_health_good(&sd->health, now);
                }
                report(sd, lk);
                continue;
            }
            if (fd >= 0 && !sd->queue.empty()) {
                batch.swap(sd->queue);
                sd->queue.clear();
                sd->sending = true;
                lk.unlock();
                if (sd->transport != LOG_NET_TRANSPORT_TCP) {
                    send_datagrams(sd, fd, batch);
                    lk.lock();
                } else {
                    char cause[128];
                    const size_t off = send_stream(sd, fd, batch, cause, sizeof(cause));
                    lk.lock();
                    if (off == batch.size()) {
                        log_net_health_good(&sd->health, os_clock_ms());
                    } else {
                        stream_broke(sd, batch, off, cause);
                        close(fd);
                        fd = -1;
                        sd->connected = false;
                        str_copy_trunc(sd->why, cause, sizeof(sd->why));
                        next_try = 0; // once at once; failures then wait
                    }
                }
                batch.clear();
                sd->sending = false;
                sd->done_cv.notify_all();
                report(sd, lk);
                continue;
            }
            report(sd, lk);
            u64 until = log_net_health_due(&sd->health);
            if (fd < 0 && !stop && !sd->queue.empty() && (until == 0 || next_try < until))
                until = next_try;
            if (stop && (until == 0 || sd->stop_by_ms.load() < until))
                until = sd->stop_by_ms.load();
            now = os_clock_ms();
            if (until == 0)
                sd->cv.wait(lk);
            else if (until > now)
                sd->cv.wait_for(lk, std::chrono::milliseconds(until - now));
        }
        // What is still queued did not go.
        if (!sd->queue.empty())
            log_net_health_bad(&sd->health, lines_in(sd->queue.data(), sd->queue.size()),
                               fd >= 0 || !sd->why[0] ? k_stopped : sd->why, os_clock_ms());
        sd->queue.clear();
        sd->connected = false;
        sd->sending = false;
        sd->done_cv.notify_all();
        return 0;
    });
    if (fd >= 0)
        close(fd);
    sender_release(sd);
    return 0;
}

// Starts the thread of a sender whose first line was queued; the caller
// set run to starting and took a count for itself and one for the thread.
// Called without locks: a thread's start allocates and may log.
void sender_start(log_net_sender_t *sd)
{
    os_thread_t *t = os_thread_init("syslognet", sender_main, sd, 0);
    {
        std::lock_guard<std::mutex> g(sd->mu);
        if (t) {
            sd->thread = t;
            sd->run = run_t::running;
        } else {
            sd->run = run_t::failed;
            sd->failed_ms = os_clock_ms();
            log_net_health_bad(&sd->health, lines_in(sd->queue.data(), sd->queue.size()),
                               "the sender's thread could not start", sd->failed_ms);
            sd->queue.clear();
        }
    }
    sd->done_cv.notify_all();
    if (!t)
        sender_release(sd); // the thread's count
    sender_release(sd);     // the starter's
}

// Whether the thread is to be started now, by the caller, once it let the
// locks go (see sender_start). REQUIRES: sd->mu.
bool claim_start(log_net_sender_t *sd)
{
    if (sd->run == run_t::starting || sd->run == run_t::running || sd->stop.load())
        return false;
    if (sd->run == run_t::failed && os_clock_ms() < sd->failed_ms + 1000)
        return false;
    sd->run = run_t::starting;
    sd->refs.fetch_add(2, std::memory_order_acq_rel);
    return true;
}

// Stops the sender, gives its queue up to k_close_flush_ms, and writes the
// count of what was lost and not said yet on the calling thread.
void sender_stop(log_net_sender_t *sd)
{
    {
        std::unique_lock<std::mutex> lk(sd->mu);
        sd->stop_by_ms.store(os_clock_ms() + k_close_flush_ms);
        sd->stop.store(true);
        // A thread being started is joined as any other.
        while (sd->run == run_t::starting)
            sd->done_cv.wait(lk);
        if (sd->run != run_t::running && !sd->queue.empty()) {
            log_net_health_bad(&sd->health, lines_in(sd->queue.data(), sd->queue.size()), k_stopped,
                               os_clock_ms());
            sd->queue.clear();
        }
    }
    sd->cv.notify_all();
    {
        // A line being written ends first; then the thread writes none.
        std::lock_guard<std::mutex> g(sd->note_mu);
        sd->notes_off = true;
    }
    if (sd->thread) {
        // On time-out the thread runs on and frees its record itself.
        if (os_thread_wait(sd->thread, k_join_ms, nullptr) != 0)
            (void)os_thread_cancel(sd->thread);
        (void)os_thread_exit(sd->thread);
        sd->thread = nullptr;
    }
    char text[1024];
    bool said;
    {
        std::lock_guard<std::mutex> g(sd->mu);
        said = log_net_health_final(&sd->health, text, sizeof(text));
    }
    if (said)
        log_net_note(sd->ctx, false, text);
    sender_release(sd);
}

void row_write(log_ctx_t *ctx, const log_line_t *ln)
{
    log_net_sink_t *s = sink_slot_get(ctx->syslog);
    if (s && (ctx->syslog_on.load(std::memory_order_relaxed) ||
              s->early_max.load(std::memory_order_relaxed)))
        (void)syslog_write(s, ln->level, ln->tag, ln->line, ln->line_len);
}

void row_flush(log_ctx_t *ctx, u64 end_ms)
{
    (void)log_net_flush(sink_slot_get(ctx->syslog), end_ms);
}

// The last count goes to the log file before that closes.
void row_stop(log_ctx_t *ctx)
{
    (void)log_net_close(sink_slot_get(ctx->syslog));
}

void row_close(log_ctx_t *ctx)
{
    sink_slot_close(ctx->syslog, log_net_free);
}

const log_output_t k_row = {"syslog", row_write, nullptr, row_close, nullptr, row_stop, row_flush};

} // namespace

struct addrinfo *log_net_lookup(const char *host, const char *service, int socktype, char *why,
                                u32 why_size)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = socktype;
    struct addrinfo *res = nullptr;
    const int rc = getaddrinfo(host, service, &hints, &res);
    if (rc == 0 && res)
        return res;
    str_sprintf_s2(why, why_size, "failed to resolve name %s port %s (%s)", host, service,
                   rc != 0 ? gai_strerror(rc) : "no address");
    return nullptr;
}

int log_net_url_judge(const char *url, u32 kind, char *why, u32 why_size)
{
    char buf[URL_BUF_SIZE];
    url_t u;
    if (!url || url_parse_into(&u, buf, sizeof(buf), url) != 0) {
        str_copy_trunc(why,
                       "it does not read as scheme://host:port (a port from 1 to 65535, an "
                       "IPv6 address in brackets)",
                       why_size);
        return -1;
    }
    if (strcmp(u.protocol, "file") == 0 || strcmp(u.protocol, "name") == 0 || !u.host[0]) {
        str_copy_trunc(why, "it names no host", why_size);
        return -1;
    }
    // Another scheme would be sent some other way than it says.
    const bool bsv = kind == LOG_NET_URL_BSV;
    if (strcasecmp(u.protocol, "udp") != 0 && strcasecmp(u.protocol, bsv ? "udps" : "tcp") != 0) {
        str_sprintf_s2(why, why_size, "%s:// is not %s", u.protocol,
                       bsv ? "udp:// or udps://" : "udp:// or tcp://");
        return -1;
    }
    return 0;
}

const char *log_net_url_shown(const char *url, url_text_t &out)
{
    str_copy_trunc(out, url && !strpbrk(url, "@?") ? url : "***", sizeof(out));
    return out;
}

log_net_sink_t *log_net_new(void)
{
    return new (std::nothrow) log_net_sink_t();
}

void log_net_free(log_net_sink_t *s)
{
    if (!s)
        return;
    (void)log_net_close(s);
    delete s;
}

int log_net_open(log_net_sink_t *s, const char *url)
{
    if (!s || !url)
        return -1;
    (void)log_net_close(s);
    url_text_t shown;
    (void)url_hide_key_fmt(url, shown);
    log_dbg_printf("log_net_open [%s]\n", shown);
    char buf[URL_BUF_SIZE];
    url_t u;
    char why[256] = "";
    if (log_net_url_judge(url, LOG_NET_URL_SYSLOG, why, sizeof(why)) != 0 ||
        url_parse_into(&u, buf, sizeof(buf), url) != 0) {
        log_write(nullptr, 7, "tag", __FILE__, __LINE__, __func__, "url_parser %s failed: %s\n",
                  shown, why);
        return -1;
    }
    const bool tcp = strcasecmp(u.protocol, "tcp") == 0;
    auto *sd = new (std::nothrow) log_net_sender_t();
    if (!sd)
        return -1;
    if (!pl_nothrow<bool>(false, [&] {
            sd->queue.reserve(k_queue_max);
            return true;
        })) {
        delete sd;
        return -1;
    }
    bool start;
    {
        std::lock_guard<std::mutex> g(s->mu);
        str_copy_trunc(s->url, url, sizeof(s->url));
        str_copy_trunc(s->host, u.host, sizeof(s->host));
        // The standard ports by number: the services table may lack them
        // (syslog-conn is not in every one).
        s->port = u.port ? u.port : tcp ? LOG_NET_SYSLOG_TCP_PORT : LOG_NET_SYSLOG_UDP_PORT;
        s->transport = tcp ? LOG_NET_TRANSPORT_TCP : LOG_NET_TRANSPORT_UDP;
        str_copy_trunc(sd->host, s->host, sizeof(sd->host));
        sd->port = s->port;
        sd->transport = s->transport;
        sd->ctx = s->ctx.load(std::memory_order_acquire);
        log_net_health_init(&sd->health, "syslog", shown, os_clock_ms());
        // The lines kept from before go first; keeping ends.
        sd->queue.append(s->early);
        if (s->early_dropped) {
            char note[256], msg[k_msg_size];
            snprintf(note, sizeof(note),
                     "%llu more lines logged before the syslog output opened are not sent (%u "
                     "bytes of them are kept)\n",
                     static_cast<unsigned long long>(s->early_dropped), s->early_max.load());
            const int n = frame(s, LOG_WARN, KP_LOG_TAG, note, u32(strlen(note)), msg, true);
            if (n > 0 && sd->queue.size() + size_t(n) <= k_queue_max)
                sd->queue.append(msg, size_t(n));
        }
        std::string().swap(s->early);
        s->early_dropped = 0;
        s->early_max = 0;
        s->sender = sd;
        s->state = LOG_NET_CONFIGURED;
        std::lock_guard<std::mutex> sg(sd->mu);
        start = !sd->queue.empty() && claim_start(sd);
    }
    if (start)
        sender_start(sd);
    return 0;
}

int log_net_resolve(log_net_sink_t *s, char *why, u32 why_size)
{
    if (!s || !why || why_size == 0)
        return -1;
    char host[LOG_NET_HOST_SIZE];
    u32 port, transport;
    {
        std::lock_guard<std::mutex> g(s->mu);
        if (s->state == LOG_NET_CLOSED) {
            str_copy_trunc(why, "no receiver", why_size);
            return -1;
        }
        str_copy_trunc(host, s->host, sizeof(host));
        port = s->port;
        transport = s->transport;
    }
    char service[16];
    service_of(port, transport, service);
    struct addrinfo *res = log_net_lookup(host, service, socktype_of(transport), why, why_size);
    if (res) {
        freeaddrinfo(res);
        return 0;
    }
    std::lock_guard<std::mutex> g(s->mu);
    if (s->sender) {
        std::lock_guard<std::mutex> sg(s->sender->mu);
        log_net_health_said(&s->sender->health, why);
    }
    return -1;
}

namespace
{

// One frame into the queue, or kept for the receiver that is not open yet.
// The frame's length, 0 when closed, -1 when dropped (counted).
int queue_frame(log_net_sink_t *s, const char *msg, int n)
{
    log_net_sender_t *sd;
    bool wake, start;
    {
        std::lock_guard<std::mutex> g(s->mu);
        sd = s->sender;
        if (s->state == LOG_NET_CLOSED || !sd) {
            if (!s->early_max.load(std::memory_order_relaxed))
                return 0;
            // Within the room made before the lock: no allocation here.
            if (s->early.size() + size_t(n) > s->early_max ||
                s->early.size() + size_t(n) > s->early.capacity()) {
                s->early_dropped++;
                return -1;
            }
            s->early.append(msg, size_t(n));
            return n;
        }
        std::lock_guard<std::mutex> sg(sd->mu);
        if (sd->stop.load())
            return 0;
        if (sd->queue.size() + size_t(n) > k_queue_max) {
            log_net_health_bad(&sd->health, 1, sd->connected || !sd->why[0] ? k_slow : sd->why,
                               os_clock_ms());
            // The sender says it once, as soon as it can.
            if (!sd->health.down_said)
                sd->cv.notify_one();
            return -1;
        }
        wake = sd->queue.empty();
        sd->queue.append(msg, size_t(n));
        start = claim_start(sd);
    }
    if (start)
        sender_start(sd);
    else if (wake)
        sd->cv.notify_one();
    return n;
}

} // namespace

int syslog_write(log_net_sink_t *s, u32 level, const char *tag, const char *line, u32 len)
{
    if (!s || !line || t_busy)
        return 0;
    busy_guard busy;
    char msg[k_msg_size];
    const int n = frame(s, level, tag, line, len, msg);
    return n < 0 ? -1 : queue_frame(s, msg, n);
}

int syslog_note(log_net_sink_t *s, const char *text)
{
    if (!s || !text || t_busy)
        return 0;
    busy_guard busy;
    char line[k_msg_size];
    const int len = snprintf(line, sizeof(line), "%s\n", text);
    if (len <= 0)
        return -1;
    char msg[k_msg_size];
    const int n =
        frame(s, LOG_WARN, KP_LOG_TAG, line, std::min(u32(len), u32(sizeof(line) - 1)), msg, true);
    return n < 0 ? -1 : queue_frame(s, msg, n);
}

void log_net_keep_early(log_net_sink_t *s, u32 bytes)
{
    if (!s)
        return;
    // They go into the sender's queue at the open, which holds no more.
    const size_t max = std::min<size_t>(bytes, k_queue_max);
    // Room for all of them, made before the lock (and the old room let go
    // after it): a line kept under the lock never allocates. Without it
    // they are counted.
    std::string room;
    if (max)
        (void)pl_nothrow<bool>(false, [&] {
            room.reserve(max);
            return true;
        });
    std::lock_guard<std::mutex> g(s->mu);
    s->early_max = u32(max);
    if (bytes == 0) {
        room.swap(s->early);
        s->early_dropped = 0;
    } else if (room.capacity() > s->early.capacity() && room.capacity() >= s->early.size()) {
        room.append(s->early);
        room.swap(s->early);
    }
}

int log_net_flush(log_net_sink_t *s, u64 end_ms)
{
    // The sender's own thread, or one inside this sink: nobody to wait for.
    if (!s || t_busy || t_sender)
        return 0;
    log_net_sender_t *sd;
    {
        std::lock_guard<std::mutex> g(s->mu);
        sd = s->sender;
        if (!sd)
            return 0;
        sd->refs.fetch_add(1, std::memory_order_acq_rel);
    }
    int rc;
    {
        std::unique_lock<std::mutex> lk(sd->mu);
        sd->cv.notify_one();
        const auto done = [sd] {
            return (sd->queue.empty() && !sd->sending) ||
                   (sd->run != run_t::running && sd->run != run_t::starting);
        };
        while (!done() && os_clock_ms() < end_ms)
            sd->done_cv.wait_for(lk, std::chrono::milliseconds(
                                         std::min<u64>(end_ms - os_clock_ms(), u64(k_poll_ms))));
        rc = sd->queue.empty() && !sd->sending ? 0 : -1;
    }
    sender_release(sd);
    return rc;
}

int log_net_close(log_net_sink_t *s)
{
    if (!s)
        return 0;
    log_net_sender_t *sd;
    {
        std::lock_guard<std::mutex> g(s->mu);
        sd = s->sender;
        s->sender = nullptr;
        s->state = LOG_NET_CLOSED;
    }
    if (sd)
        sender_stop(sd);
    return 0;
}

log_net_sink_t *log_net_attach(log_ctx_t *ctx)
{
    log_ctx_t *c = log_ctx_get(ctx);
    if (!c)
        return nullptr;
    return sink_slot_attach(
        c->syslog, log_net_new, log_net_free, &k_row,
        [c](log_net_sink_t *made) { made->ctx.store(c, std::memory_order_release); });
}

const log_output_t *log_output_syslog(void)
{
    return &k_row;
}
