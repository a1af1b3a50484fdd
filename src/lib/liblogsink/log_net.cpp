// The syslog sender: the BSD frame over UDP or TCP.
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "liblog/log_out.h"
#include "liblogsink/log_net.h"
#include "log_net_internal.h"
#include "sink_slot.h"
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
        fprintf(stderr, "unknown facility name: %s", fac);
        return -1;
    }
    const int s = code_of(k_severities, sev);
    if (s < 0) {
        fprintf(stderr, "unknown priority name: %s", sev);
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
// the NUL, or -1.
int frame(log_net_sink_t *s, u32 level, const char *tag, const char *line, u32 len, char *out)
{
    log_ctx_t *ctx = s->ctx.load(std::memory_order_acquire);
    const u32 flags = ctx ? ctx->flags.load(std::memory_order_relaxed) : 0;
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

// A socket connected to the receiver, 0 with the cause in why.
os_socket_t connect_to(const char *host, u32 port, u32 transport, char *why, u32 why_size)
{
    char service[16];
    service_of(port, transport, service);
    struct addrinfo *res = log_net_lookup(host, service, socktype_of(transport), why, why_size);
    if (!res)
        return 0;
    const u32 type = transport == LOG_NET_TRANSPORT_TCP ? OS_SOCKET_TCP : OS_SOCKET_UDP;
    os_socket_t sock = 0;
    for (const struct addrinfo *ai = res; ai && !sock; ai = ai->ai_next) {
        os_ipaddr_t addr;
        if (os_sockaddr_save(&addr, ai->ai_addr) == 0)
            continue;
        const int family = ai->ai_family == AF_INET6 ? OS_SOCKET_AF_INET6 : OS_SOCKET_AF_INET;
        os_socket_t c = os_socket_init(type, u32(family));
        if (!c)
            continue;
        int rc = os_socket_connect(c, &addr);
        if (rc == 0 && os_socket_wait(c, OS_SOCKET_WAIT_WRITE, k_io_ms) == OS_SOCKET_WAIT_WRITE) {
            int err = 0;
            socklen_t el = sizeof(err);
            rc = getsockopt(os_socket_fd(c), SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
        }
        if (rc == 1)
            sock = c;
        else
            (void)os_socket_exit(c);
    }
    freeaddrinfo(res);
    if (!sock)
        str_sprintf_s2(why, why_size, "failed to connect to %s port %s", host, service);
    return sock;
}

// A stream the receiver closed reads as ready: receivers never answer.
bool stream_closed(os_socket_t sock)
{
    const int r = os_socket_wait(sock, OS_SOCKET_WAIT_READ, 0);
    if (r == 0)
        return false;
    char b;
    return r < 0 || recv(os_socket_fd(sock), &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// The whole frame as one datagram or stream write: its length, or -1.
int send_frame(os_socket_t sock, u32 transport, const char *msg, int len)
{
    if (!sock)
        return -1;
    if (transport != LOG_NET_TRANSPORT_TCP)
        return os_socket_send(sock, msg, len) == len ? len : -1;
    if (stream_closed(sock))
        return -1;
    int done = 0;
    while (done < len) {
        const int n = os_socket_send(sock, msg + done, len - done);
        if (n < 0)
            return -1;
        if (n == 0 && os_socket_wait(sock, OS_SOCKET_WAIT_WRITE, k_io_ms) <= 0)
            return -1;
        done += n;
    }
    return len;
}

enum { k_conn_ok, k_conn_gone, k_conn_busy };

// Replaces the socket `old` by a new connection made without the lock.
// k_conn_gone when the sink was closed or reopened meanwhile; k_conn_busy,
// at once, while another sender is connecting: a receiver that does not
// answer then holds up one logging thread, not all of them.
int reconnect(log_net_sink_t *s, std::unique_lock<std::mutex> &lk)
{
    if (s->connecting)
        return k_conn_busy;
    s->connecting = 1;
    const os_socket_t old = s->sock;
    const u32 gen = s->gen, port = s->port, transport = s->transport;
    char host[LOG_NET_HOST_SIZE];
    str_copy_trunc(host, s->host, sizeof(host));
    lk.unlock();
    char why[sizeof(s->why)] = "";
    os_socket_t fresh = connect_to(host, port, transport, why, sizeof(why));
    lk.lock();
    s->connecting = 0;
    if (s->gen != gen || s->state == LOG_NET_CLOSED) {
        if (fresh)
            (void)os_socket_exit(fresh);
        return k_conn_gone;
    }
    str_copy_trunc(s->why, why, sizeof(s->why));
    if (old)
        (void)os_socket_exit(old);
    s->sock = fresh;
    return k_conn_ok;
}

void row_write(log_ctx_t *ctx, const log_line_t *ln)
{
    log_net_sink_t *s = sink_slot_get(ctx->syslog);
    if (s && ctx->syslog_on.load(std::memory_order_relaxed))
        (void)syslog_write(s, ln->level, ln->tag, ln->line, ln->line_len);
}

void row_close(log_ctx_t *ctx)
{
    sink_slot_close(ctx->syslog, log_net_free);
}

const log_output_t k_row = {"syslog", row_write, nullptr, row_close, nullptr};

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
    {
        std::lock_guard<std::mutex> g(s->mu);
        s->state = LOG_NET_CLOSED;
        ++s->gen;
        if (s->sock)
            (void)os_socket_exit(s->sock);
        s->sock = 0;
    }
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
    std::lock_guard<std::mutex> g(s->mu);
    str_copy_trunc(s->url, url, sizeof(s->url));
    str_copy_trunc(s->host, u.host, sizeof(s->host));
    // The standard ports by number: the services table may lack them
    // (syslog-conn is not in every one).
    s->port = u.port ? u.port : tcp ? LOG_NET_SYSLOG_TCP_PORT : LOG_NET_SYSLOG_UDP_PORT;
    s->transport = tcp ? LOG_NET_TRANSPORT_TCP : LOG_NET_TRANSPORT_UDP;
    ++s->gen;
    s->state = LOG_NET_CONFIGURED;
    s->said = 0;
    s->why[0] = '\0';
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
    s->said = 1;
    return -1;
}

int syslog_write(log_net_sink_t *s, u32 level, const char *tag, const char *line, u32 len)
{
    if (!s || !line || t_busy)
        return 0;
    busy_guard busy;
    char msg[k_msg_size];
    std::unique_lock<std::mutex> lk(s->mu);
    if (s->state == LOG_NET_CLOSED)
        return 0;
    const int n = frame(s, level, tag, line, len, msg);
    if (n < 0)
        return -1;
    bool connect = false;
    if (s->state == LOG_NET_CONFIGURED) {
        s->state = LOG_NET_CONNECTED;
        connect = true;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (connect || attempt > 0) {
            const int rc = reconnect(s, lk);
            if (rc == k_conn_gone)
                return 0;
            if (rc == k_conn_busy)
                return -1;
        }
        if (send_frame(s->sock, s->transport, msg, n) == n) {
            s->said = 0;
            return n;
        }
    }
    // Once: every message would say it again.
    if (!s->said) {
        s->said = 1;
        url_text_t shown;
        fprintf(stderr, "%s%ssyslog_write %s err\n", s->why, s->why[0] ? "\n" : "",
                url_hide_key_fmt(s->url, shown));
    }
    return -1;
}

int log_net_close(log_net_sink_t *s)
{
    if (!s)
        return 0;
    std::lock_guard<std::mutex> g(s->mu);
    if (s->sock)
        (void)os_socket_exit(s->sock);
    s->sock = 0;
    s->state = LOG_NET_CLOSED;
    ++s->gen;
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
