// The BSV packet stream over UDP.
//
// Ownership of the "bsvnet" thread: it works on a job record that it shares
// with the sink (a count of two). It touches the sink only under the job's
// lock and only while the job's stop flag is clear; log_bsv_close sets the
// flag under that lock, so once close returns the sink may be freed. Close
// joins the thread within a bound; a thread held longer by name resolution
// is let go and frees the job, its record and any socket it got itself.
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "libbsv/bsv.h"
#include "libbsv/bsv_net.h"
#include "liblog/log_out.h"
#include "liblogsink/log_net.h"
#include "log_net_internal.h"
#include "sink_slot.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

// How the receiver takes packets; under the sink's lock.
struct log_bsv_watch_t {
    log_net_health_t health;
    char why[256];  // why the socket did not open, "" when it did
    bool why_quiet; // a name that did not resolve: the opener says it
};

struct log_bsv_job_t {
    std::atomic<int> refs{2};
    std::mutex mu;
    bool stop = false; // under mu
    log_bsv_sink_t *sink = nullptr;
    log_bsv_open_fn open = nullptr;
    u32 port = 0;
    char host[LOG_NET_HOST_SIZE] = {};
};

namespace
{

// A stop waits no longer for "bsvnet" (only a name lookup holds it).
constexpr i32 k_join_ms = 1000;

std::atomic<log_bsv_open_fn> g_open_fn{nullptr};

// Which sink the process-wide network sender serves. Never taken by the
// sender itself, so it may be held while the setter waits for running calls.
std::mutex g_sender_mu;
log_bsv_sink_t *g_sender_owner = nullptr;

// Set while this thread sends: a message logged under it (a failing send
// that logs) would come back as a packet and take the sink's lock again.
thread_local int t_sending;

void sender_take(log_bsv_sink_t *s)
{
    std::lock_guard<std::mutex> g(g_sender_mu);
    (void)bsv_set_net_sender(log_bsv_send, s);
    g_sender_owner = s;
}

void sender_release(log_bsv_sink_t *s)
{
    std::lock_guard<std::mutex> g(g_sender_mu);
    if (g_sender_owner != s)
        return;
    (void)bsv_set_net_sender(nullptr, nullptr);
    g_sender_owner = nullptr;
}

void job_release(log_bsv_job_t *job)
{
    if (job && job->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete job;
}

// One datagram, never waited for. A refusal says the receiver is down (an
// earlier packet came back refused): that one is counted and this one sent
// again. REQUIRES: s->mu.
void send_locked(log_bsv_sink_t *s, const void *pkt, u32 len)
{
    ++t_sending;
    const int fd = os_socket_fd(s->udp);
    log_net_health_t *h = &s->watch->health;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ssize_t n = send(fd, pkt, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == ssize_t(len)) {
            if (attempt == 0)
                log_net_health_good(h, os_clock_ms());
            break;
        }
        char cause[128];
        os_errno_str(n < 0 ? errno : EMSGSIZE, cause, sizeof(cause));
        log_net_health_bad(h, 1, cause, os_clock_ms());
        if (n >= 0 || errno != ECONNREFUSED)
            break;
    }
    --t_sending;
}

// The lines about the receiver that are due, written once the sink's lock
// is let go (they go to the log file).
struct notes_t {
    char text[2][1024];
    bool terminal[2];
    int n = 0;
    void take(log_net_health_t *h)
    {
        while (n < 2 &&
               log_net_health_note(h, os_clock_ms(), text[n], sizeof(text[n]), &terminal[n]))
            n++;
    }
    void write(log_ctx_t *ctx)
    {
        for (int i = 0; i < n; i++)
            log_net_note(ctx, terminal[i], text[i]);
    }
};

u32 bsvnet_main(void *arg)
{
    auto *job = static_cast<log_bsv_job_t *>(arg);
    os_socket_t udp = job->open(job->host, int(job->port));
    // Why it failed, in the words the start uses for a name that does not
    // resolve.
    char why[256] = "";
    bool quiet = false;
    if (!udp) {
        char port[16];
        snprintf(port, sizeof(port), "%u", job->port);
        addrinfo *res = log_net_lookup(job->host, port, SOCK_DGRAM, why, sizeof(why));
        if (res) {
            freeaddrinfo(res);
            str_copy_trunc(why, "its socket could not be opened", sizeof(why));
        } else {
            quiet = true;
        }
    }
    {
        std::lock_guard<std::mutex> jg(job->mu);
        if (!job->stop) {
            log_bsv_sink_t *s = job->sink;
            std::lock_guard<std::mutex> g(s->mu);
            s->udp = udp;
            udp = 0;
            if (s->udp && s->pending_len)
                send_locked(s, s->pending, s->pending_len);
            if (!s->udp) {
                str_copy_trunc(s->watch->why, why, sizeof(s->watch->why));
                s->watch->why_quiet = quiet;
                log_net_health_bad(&s->watch->health, s->pending_len ? 1 : 0, why, os_clock_ms(),
                                   quiet);
            }
            s->pending_len = 0;
            s->opening = 0;
        }
    }
    // Stopped meanwhile: nobody else will close it.
    if (udp)
        os_udp_close(udp);
    job_release(job);
    return 0;
}

// The last count goes to the log file before that closes.
void row_stop(log_ctx_t *ctx)
{
    (void)log_bsv_close(sink_slot_get(ctx->bsv));
}

void row_close(log_ctx_t *ctx)
{
    sink_slot_close(ctx->bsv, log_bsv_free);
}

const log_output_t k_row = {"bsv", nullptr, nullptr, row_close, nullptr, row_stop};

} // namespace

void log_bsv_set_open_fn(log_bsv_open_fn fn)
{
    g_open_fn.store(fn, std::memory_order_release);
}

log_bsv_sink_t *log_bsv_new(void)
{
    log_bsv_sink_t *s = new (std::nothrow) log_bsv_sink_t();
    if (!s)
        return nullptr;
    s->watch = new (std::nothrow) log_bsv_watch_t();
    if (!s->watch) {
        delete s;
        return nullptr;
    }
    s->port = LOG_BSV_DEF_PORT;
    return s;
}

void log_bsv_free(log_bsv_sink_t *s)
{
    if (!s)
        return;
    (void)log_bsv_close(s);
    delete s->watch;
    delete s;
}

int log_bsv_udp_open(log_bsv_sink_t *s, const char *url)
{
    if (!s || !url)
        return -1;
    url_text_t shown;
    (void)url_hide_key_fmt(url, shown);
    char buf[URL_BUF_SIZE];
    url_t u;
    char why[256] = "";
    // Packets go by datagram only: another scheme would not be what it says.
    if (log_net_url_judge(url, LOG_NET_URL_BSV, why, sizeof(why)) != 0 ||
        url_parse_into(&u, buf, sizeof(buf), url) != 0) {
        log_write(nullptr, 7, "bsv", __FILE__, __LINE__, __func__, "url_parser%s failed: %s\n",
                  shown, why);
        return -1;
    }
    (void)log_bsv_close(s);
    if (strcasecmp(u.protocol, "udps") == 0)
        bsv_net_set_cipher(1);

    auto *job = new (std::nothrow) log_bsv_job_t();
    if (!job)
        return -1;
    log_bsv_open_fn fn = g_open_fn.load(std::memory_order_acquire);
    job->open = fn ? fn : os_udp_open;
    job->sink = s;
    {
        std::lock_guard<std::mutex> g(s->mu);
        if (u.port)
            s->port = u.port;
        str_copy_trunc(s->host, u.host, sizeof(s->host));
        str_copy_trunc(s->url, url, sizeof(s->url));
        str_copy_trunc(job->host, s->host, sizeof(job->host));
        job->port = s->port;
        s->job = job;
        s->opening = 1;
        s->pending_len = 0;
        log_net_health_init(&s->watch->health, "BSV", shown, os_clock_ms());
        s->watch->why[0] = '\0';
        s->watch->why_quiet = false;
    }
    sender_take(s);
    os_thread_t *t = os_thread_init("bsvnet", bsvnet_main, job, 0);
    if (!t) {
        job_release(job); // the thread's count
        (void)log_bsv_close(s);
        return -1;
    }
    std::lock_guard<std::mutex> g(s->mu);
    s->thread = t;
    return 0;
}

int log_bsv_resolve(log_bsv_sink_t *s, char *why, u32 why_size)
{
    if (!s || !why || why_size == 0)
        return -1;
    char host[LOG_NET_HOST_SIZE], port[16];
    {
        std::lock_guard<std::mutex> g(s->mu);
        if (!s->url[0]) {
            str_copy_trunc(why, "no receiver", why_size);
            return -1;
        }
        str_copy_trunc(host, s->host, sizeof(host));
        snprintf(port, sizeof(port), "%u", s->port);
    }
    addrinfo *res = log_net_lookup(host, port, SOCK_DGRAM, why, why_size);
    if (res == nullptr) {
        std::lock_guard<std::mutex> g(s->mu);
        log_net_health_said(&s->watch->health, why);
        return -1;
    }
    freeaddrinfo(res);
    return 0;
}

void log_bsv_send(u32 word, const void *pkt, u32 len, void *arg)
{
    auto *s = static_cast<log_bsv_sink_t *>(arg);
    if (!s || !pkt || len == 0 || t_sending)
        return;
    notes_t notes;
    {
        std::lock_guard<std::mutex> g(s->mu);
        log_net_health_t *h = &s->watch->health;
        if (s->opening) {
            if (s->pending_len == 0 && len <= sizeof(s->pending)) {
                memcpy(s->pending, pkt, len);
                s->pending_len = len;
                s->pending_level = word;
            } else {
                log_net_health_lost(h, 1, "its socket was still being opened");
            }
            return;
        }
        if (s->udp)
            send_locked(s, pkt, len);
        else if (s->url[0])
            log_net_health_bad(h, 1, s->watch->why, os_clock_ms(), s->watch->why_quiet);
        notes.take(h);
    }
    notes.write(s->ctx.load(std::memory_order_acquire));
}

int log_bsv_close(log_bsv_sink_t *s)
{
    if (!s)
        return 0;
    // From here on no send runs into this sink.
    sender_release(s);
    log_bsv_job_t *job;
    os_thread_t *t;
    {
        std::lock_guard<std::mutex> g(s->mu);
        job = s->job;
        t = s->thread;
        s->job = nullptr;
        s->thread = nullptr;
    }
    if (job) {
        std::lock_guard<std::mutex> g(job->mu);
        job->stop = true;
    }
    if (t) {
        (void)os_thread_cancel(t);
        // On time-out the thread runs on and frees its record itself.
        (void)os_thread_wait(t, k_join_ms, nullptr);
        (void)os_thread_exit(t);
    }
    job_release(job);
    char text[1024];
    bool said;
    {
        std::lock_guard<std::mutex> g(s->mu);
        // A receiver that is down refuses a datagram after it went: with
        // one packet a start, no later send would find that out.
        int err = 0;
        socklen_t len = sizeof(err);
        if (s->udp && getsockopt(os_socket_fd(s->udp), SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
            err != 0) {
            char cause[128];
            os_errno_str(err, cause, sizeof(cause));
            log_net_health_bad(&s->watch->health, 1, cause, os_clock_ms());
        }
        if (s->udp)
            os_udp_close(s->udp);
        s->udp = 0;
        s->opening = 0;
        s->pending_len = 0;
        s->url[0] = '\0';
        said = log_net_health_final(&s->watch->health, text, sizeof(text));
    }
    if (said)
        log_net_note(s->ctx.load(std::memory_order_acquire), false, text);
    return 0;
}

log_bsv_sink_t *log_bsv_attach(log_ctx_t *ctx)
{
    log_ctx_t *c = log_ctx_get(ctx);
    if (!c)
        return nullptr;
    if (bsv_log_attach() != 0)
        return nullptr;
    return sink_slot_attach(c->bsv, log_bsv_new, log_bsv_free, &k_row, [c](log_bsv_sink_t *made) {
        made->ctx.store(c, std::memory_order_release);
    });
}

const log_output_t *log_output_bsv(void)
{
    return &k_row;
}
