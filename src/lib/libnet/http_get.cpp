// HTTP GET client and the line readers of the text protocols.
#include "libnet/http_get.h"
#include "http_get_internal.h"

#include <strings.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_time.h"
#include "libpal/os/os_whole_file.h"
#include "libpal/string/url.h"
#include "libpal/utils/pl_speed.h"

namespace
{

constexpr u32 k_line_max = 32768;
constexpr u32 k_piece = 32768;

struct os_free_t {
    void operator()(void *p) const { os_free(p); }
};
using os_block_t = std::unique_ptr<char, os_free_t>;

struct speed_free_t {
    void operator()(speed_t *s) const { speed_free(s); }
};

// Closes the connection however the fetch ends.
struct net_closer_t {
    net_t *nc;
    ~net_closer_t() { net_close(nc); }
};

// The value of a Content-Length header: digits, blanks around them. 0, or
// -1 for anything else or a value above u64.
int parse_length(const char *text, u64 *out)
{
    while (*text == ' ' || *text == '\t')
        text++;
    const char *end = text + strlen(text);
    while (end > text && (end[-1] == ' ' || end[-1] == '\t'))
        end--;
    if (text == end || *text < '0' || *text > '9')
        return -1;
    const auto r = std::from_chars(text, end, *out);
    return r.ec == std::errc() && r.ptr == end ? 0 : -1;
}

// The peer's status line as a log may show it: its first 128 bytes, each
// control or non-ASCII byte as '?'.
std::string shown_status(const char *line)
{
    std::string out(line, strnlen(line, 128));
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    return out;
}

// "host" or "host:port" (a port other than the scheme's default), with the
// brackets of an IPv6 address; "" when it does not fit.
void host_field(const url_t &u, char *out, u32 size)
{
    const bool v6 = strchr(u.host, ':') != nullptr;
    const u16 def = strcasecmp(u.protocol, "https") == 0 ? 443 : 80;
    int n;
    if (u.port != 0 && u.port != def)
        n = snprintf(out, size, v6 ? "[%s]:%u" : "%s:%u", u.host, u.port);
    else
        n = snprintf(out, size, v6 ? "[%s]" : "%s", u.host);
    if (n < 0 || static_cast<u32>(n) >= size)
        out[0] = '\0';
}

// Sends the request; 0, or -1 (logged).
int send_request(net_t *nc, const char *url, const char *shown)
{
    char ubuf[URL_BUF_SIZE];
    url_t u;
    if (url_parse_into(&u, ubuf, sizeof(ubuf), url) != 0 || !u.host || !*u.host) {
        LOGE("cannot parse [%s]", shown);
        return -1;
    }
    const char *path = u.path && *u.path ? u.path : "/";
    // A line break or blank would let the URL write headers of its own.
    if (strpbrk(path, "\r\n \t") || strpbrk(u.host, "\r\n \t")) {
        LOGE("refused: control characters or blanks in [%s]", shown);
        return -1;
    }
    char host[1100];
    host_field(u, host, sizeof(host));
    os_block_t line{static_cast<char *>(os_malloc(k_line_max))};
    if (!line) {
        LOGE("out of memory");
        return -1;
    }
    const int req =
        snprintf(line.get(), k_line_max, "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n",
                 path, host);
    if (!*host || req < 0 || static_cast<u32>(req) >= k_line_max) {
        LOGE("request too long for [%s]", shown);
        return -1;
    }
    if (net_write_all(nc, line.get(), static_cast<u32>(req)) != req) {
        LOGE("cannot send the request to [%s]: %s", shown, net_errmsg(nc));
        return -1;
    }
    return 0;
}

} // namespace

i64 http_read_head(net_t *nc, const char *shown, u32 max_len)
{
    os_block_t line{static_cast<char *>(os_malloc(k_line_max))};
    if (!line) {
        LOGE("out of memory");
        return -1;
    }
    if (net_gets(nc, line.get(), k_line_max) <= 0) {
        LOGE("net_gets failed");
        return -1;
    }
    if (strcmp(line.get(), "HTTP/1.1 200 OK") != 0) {
        LOGE("[%s]: the server answered [%s]; it must answer HTTP/1.1 200 OK", shown,
             shown_status(line.get()).c_str());
        return -1;
    }
    bool have_len = false;
    u64 len = 0;
    for (;;) {
        const int n = net_gets(nc, line.get(), k_line_max);
        if (n < 0) {
            LOGE("cannot read the answer of [%s]", shown);
            return -1;
        }
        if (n == 0)
            break;
        if (strncasecmp(line.get(), "Transfer-Encoding:", 18) == 0) {
            LOGE("[%s]: chunked bodies are not supported", shown);
            return -1;
        }
        if (strncasecmp(line.get(), "Content-Length:", 15) != 0)
            continue;
        u64 v;
        if (parse_length(line.get() + 15, &v) != 0 || (have_len && v != len)) {
            LOGE("[%s]: bad Content-Length", shown);
            return -1;
        }
        have_len = true;
        len = v;
    }
    if (!have_len) {
        LOGE("Don't know file length");
        return -1;
    }
    if (len > max_len) {
        LOGE("[%s]: Content-Length %llu above the limit %u", shown,
             static_cast<unsigned long long>(len), max_len);
        return -1;
    }
    return static_cast<i64>(len);
}

namespace
{

// Reads one line or message; lf: a line feed ends it too.
int gets_imp(net_t *nc, char *buf, u32 size, bool lf)
{
    if (!nc || !buf || size == 0)
        return -1;
    buf[0] = '\0';
    if (nc->type == NET_PIPE_SRV_TYPE) {
        const int r = os_name_pipe_srv_accept(nc->pipe_srv);
        if (r < 1)
            return r;
    }
    u32 n = 0;
    for (;;) {
        int got = 0;
        const int c = net_getc(nc, &got);
        if (c < 0)
            return -1;
        if (!got) {
            if (n == 0)
                return 0;
            break;
        }
        if (c == 0 || (lf && c == '\n')) {
            if (n == 0)
                return 1;
            break;
        }
        if (n >= size)
            return -1;
        buf[n++] = static_cast<char>(c);
    }
    if (n >= size)
        return -1;
    u32 w = 0;
    for (u32 r = 0; r < n; r++)
        if (buf[r] != '\r')
            buf[w++] = buf[r];
    buf[w] = '\0';
    return static_cast<int>(w);
}

} // namespace

char *http_bcat(const char *url, u32 *len, u32 timeout_ms, const int *progress, u32 max_len)
{
    if (len)
        *len = 0;
    if (!url || !len)
        return nullptr;
    if (max_len == 0)
        max_len = HTTP_BODY_MAX_DEF;
    // The block holds the body and a NUL.
    if (max_len > 0xFFFFFFFEu)
        max_len = 0xFFFFFFFEu;
    url_text_t shown;
    url_hide_key_fmt(url, shown);
    net_t nc;
    memset(&nc, 0, sizeof(nc));
    if (net_open_timeout(&nc, url, timeout_ms) != 0) {
        LOGE("cannot connect to [%s]: %s", shown, net_errmsg(&nc));
        return nullptr;
    }
    net_closer_t closer{&nc};
    if (send_request(&nc, url, shown) != 0)
        return nullptr;
    const i64 want = http_read_head(&nc, shown, max_len);
    if (want < 0)
        return nullptr;
    const u32 total = static_cast<u32>(want);
    os_block_t body{static_cast<char *>(os_malloc(total + 1))};
    if (!body) {
        LOGE("[%s]: no memory for %u bytes", shown, total);
        return nullptr;
    }
    std::unique_ptr<speed_t, speed_free_t> meter;
    if (progress && *progress && total > 0) {
        speed_param_t p = {SPEED_BAR, total, nullptr};
        meter.reset(speed_new(&p));
    }
    const u32 stall_ms = timeout_ms ? timeout_ms : NET_READ_TIMEOUT_DEF * 1000u;
    const u64 start = os_clock_ms();
    u32 got = 0;
    while (got < total) {
        const u32 ask = total - got < k_piece ? total - got : k_piece;
        const int n = net_read(&nc, body.get() + got, ask);
        if (n < 0) {
            LOGE("net_read error=%d", n);
            break;
        }
        if (n == 0) {
            if (nc.peer_closed || os_clock_ms() - start >= stall_ms)
                break;
            continue;
        }
        got += static_cast<u32>(n);
        if (meter)
            speed_update(meter.get(), static_cast<u64>(n));
        if (got < total && nc.peer_closed)
            break;
    }
    if (got < total)
        return nullptr;
    body.get()[total] = '\0';
    *len = total;
    return body.release();
}

char *http_bcat_str(const char *url, u32 timeout_ms, const int *progress, u32 max_len)
{
    u32 len = 0;
    return http_bcat(url, &len, timeout_ms, progress, max_len);
}

char *http_bcat_str(const char *url, u32 timeout_ms, const int *progress)
{
    return http_bcat_str(url, timeout_ms, progress, 0);
}

int http_bcat_file(const char *url, const char *path, u32 timeout_ms, const int *progress,
                   u32 max_len)
{
    if (!path)
        return -1;
    u32 len = 0;
    os_block_t body{http_bcat(url, &len, timeout_ms, progress, max_len)};
    if (!body)
        return -1;
    return os_file_write_bin(path, body.get(), len);
}

int net_getc(net_t *nc, int *got)
{
    unsigned char c = 0;
    *got = 0;
    const int n = net_read(nc, &c, 1);
    if (n < 0)
        return -1;
    if (n == 0)
        return 0;
    *got = 1;
    return c;
}

int net_gets(net_t *nc, char *buf, u32 size)
{
    return gets_imp(nc, buf, size, true);
}

int net_gets0(net_t *nc, char *buf, u32 size)
{
    return gets_imp(nc, buf, size, false);
}

int net_read_wait(net_t *nc, void *buf, u32 len, u32 timeout_ms)
{
    if (len == 0)
        return 0;
    const int first = net_read(nc, buf, 1);
    if (first < 0)
        return -1;
    if (first == 0)
        return 0;
    if (len == 1)
        return 1;
    const u32 saved = nc->read_timeout;
    nc->read_timeout = timeout_ms;
    const int rest = net_read(nc, static_cast<char *>(buf) + 1, len - 1);
    nc->read_timeout = saved;
    return rest < 0 ? rest : 1 + rest;
}

int net_put_nul(net_t *nc)
{
    return net_write(nc, "", 1);
}

int net_rtt_block_size(double mean_ms)
{
    if (mean_ms < 0)
        return -1;
    if (mean_ms < 2)
        return 2097152;
    if (mean_ms <= 100)
        return 65536;
    return 16384;
}

int net_measure_rtt(int (*fn)(void *arg), void *arg)
{
    return net_measure_rtt(fn, arg, nullptr);
}

int net_measure_rtt(int (*fn)(void *arg), void *arg, double *mean)
{
    if (!fn)
        return -1;
    u64 sum = 0;
    for (int i = 0; i < 3; i++) {
        if (i > 0)
            os_msleep(100);
        const u64 t0 = os_clock_ms();
        if (fn(arg) < 0)
            return -1;
        sum += os_clock_ms() - t0;
    }
    const double m = static_cast<double>(sum) / 3.0;
    if (mean)
        *mean = m;
    return net_rtt_block_size(m);
}
