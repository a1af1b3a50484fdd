// Connections by URL: open, close and the transfers by type.
#include "libnet/net.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "liblog/log.h"
#include "libnet/net_internal.h"
#include "libnet/proxy.h"
#include "libpal/os/os_serial.h"
#include "libpal/string/url.h"
#include "libpal/utils/pl_speed.h"
#include <atomic>

static void set_code(verror_t *rec, verr_t code)
{
    VERROR_SET(rec, code, "%s", verr2str(code));
}

// TLS glue --------------------------------------------------------------------

static std::atomic<const net_tls_ops_t *> g_tls_ops{nullptr};
static std::atomic<net_ssl_read_proc_t> g_ssl_read_proc{nullptr};
static std::atomic<net_ssl_write_proc_t> g_ssl_write_proc{nullptr};

void net_tls_register(const net_tls_ops_t *ops)
{
    g_tls_ops.store(ops, std::memory_order_release);
}

const net_tls_ops_t *net_tls_ops(void)
{
    return g_tls_ops.load(std::memory_order_acquire);
}

void net_set_ssl_procs(net_t *nc, net_ssl_read_proc_t rd, net_ssl_write_proc_t wr)
{
    nc->ssl_read = rd;
    nc->ssl_write = wr;
}

void net_ssl_set_default_procs(net_ssl_read_proc_t rd, net_ssl_write_proc_t wr)
{
    g_ssl_read_proc.store(rd);
    g_ssl_write_proc.store(wr);
}

int net_ssl_read_proc(net_t *nc, void *buf, u32 len)
{
    net_ssl_read_proc_t rd = nc->ssl_read ? nc->ssl_read : g_ssl_read_proc.load();
    pl_assert_msg(rd != nullptr, "g_ssl_read_proc!=NULL");
    return rd(nc, buf, len);
}

int net_ssl_write_proc(net_t *nc, const void *buf, u32 len)
{
    net_ssl_write_proc_t wr = nc->ssl_write ? nc->ssl_write : g_ssl_write_proc.load();
    pl_assert_msg(wr != nullptr, "g_ssl_write_proc!=NULL");
    return wr(nc, buf, len);
}

static void ssl_release(net_t *nc)
{
    if (nc->ssl != nullptr) {
        net_ssl_free_proc_t fr = nc->ssl_free;
        if (fr == nullptr) {
            const net_tls_ops_t *ops = net_tls_ops();
            fr = ops ? ops->sess_free : nullptr;
        }
        if (fr != nullptr)
            fr(nc->ssl);
        nc->ssl = nullptr;
    }
    nc->ssl_read = nullptr;
    nc->ssl_write = nullptr;
    nc->ssl_free = nullptr;
}

void net_reset_state(net_t *nc)
{
    nc->peer_closed = 0;
    __atomic_store_n(&nc->req_stop, 0u, __ATOMIC_RELAXED);
}

void net_req_stop(net_t *nc)
{
    __atomic_store_n(&nc->req_stop, 1u, __ATOMIC_RELAXED);
}

void net_abort_hook_set(net_abort_hook_t *hook, u32 abort)
{
    __atomic_store_n(&hook->abort, abort, __ATOMIC_RELAXED);
}

int net_abort_hook_check(net_abort_hook_t *hook, u32 timeout_ms)
{
    if (hook == nullptr)
        return 0;
    if (__atomic_load_n(&hook->abort, __ATOMIC_RELAXED) != 0)
        return 1;
    return hook->fn != nullptr && hook->fn(hook->arg, timeout_ms) != 0;
}

// The record no longer knows a read-ahead buffer (another record holds it,
// or it was freed).
static void ra_forget(net_t *nc)
{
    nc->ra_buf = nullptr;
    nc->ra_cap = nc->ra_off = nc->ra_len = 0;
    nc->ra_drained = 0;
}

void net_dup_record(net_t *dst, const net_t *src)
{
    // Field by field around the stop request: another thread may be setting
    // it, so it is read the way that thread writes it.
    const size_t at = offsetof(net_t, req_stop);
    memcpy(static_cast<void *>(dst), static_cast<const void *>(src), at);
    memcpy(reinterpret_cast<char *>(dst) + at + sizeof(src->req_stop),
           reinterpret_cast<const char *>(src) + at + sizeof(src->req_stop),
           sizeof(net_t) - at - sizeof(src->req_stop));
    dst->req_stop = net_stop_requested(src);
    verror_clear(&dst->err);
    dst->ssl_free = nullptr;
    // A second record writes; the bytes read ahead belong to the reader.
    ra_forget(dst);
}

u32 net_stop_requested(const net_t *nc)
{
    return __atomic_load_n(&nc->req_stop, __ATOMIC_RELAXED);
}

const char *net_errmsg(net_t *nc)
{
    return verror_msg(&nc->err);
}

static bool is_sock(const net_t *nc)
{
    return nc->type == NET_SOCK_TYPE || nc->type == NET_SOCK2_TYPE;
}

int net_shutdown(net_t *nc, int how)
{
    if (!is_sock(nc))
        return -1;
    return os_socket_kill(nc->sock, how);
}

// Opening -------------------------------------------------------------------

static bool is_secure(const char *scheme)
{
    return strcmp(scheme, "tcps") == 0 || strcmp(scheme, "https") == 0 ||
           strcmp(scheme, "kpps") == 0;
}

static u32 query_seconds(const char *url, const char *key, int def)
{
    const int v = url_get_query_int(url, key, def);
    return static_cast<u32>(var_int_check(v, key, NET_TIMEOUT_MIN, NET_TIMEOUT_MAX, def)) * 1000u;
}

// The proxy named by the URL's queries, or by the environment.
static int pick_proxy(const char *url, sock_cli_opts_t *opts, verror_t *errp)
{
    char name[256], purl[256];
    if (url_get_query_str(url, "proxy", "", name, sizeof name) != 0 ||
        url_get_query_str(url, "proxy_url", "", purl, sizeof purl) != 0) {
        VERROR_SET(errp, -1, "proxy failed");
        return -1;
    }
    verror_clear(errp);
    const int rc = conf_proxy_get(purl, name, &opts->proxy, errp);
    if (rc >= 0)
        return 0;
    LOGE("conf_proxy_get [%s] error: %s", name, verror_msg(errp));
    if (errp->code == 0)
        VERROR_SET(errp, -1, "proxy failed");
    return rc;
}

namespace
{
struct opts_wipe {
    void operator()(sock_cli_opts_t *o) const
    {
        explicit_bzero(&o->proxy, sizeof o->proxy);
        delete o;
    }
};
} // namespace

int net_open3(net_t *nc, const char *url, sock_cli_opts_t *opts, verror_t *errp)
{
    pl_assert_msg(errp != nullptr, "errp!=NULL");
    url_text_t shown;
    char buf[URL_BUF_SIZE];
    url_t u;
    if (url == nullptr || url_parse_into(&u, buf, sizeof buf, url) != 0) {
        LOGE("url [%s] syntax error\n", url ? url_safe_hide_fmt(url, shown) : "");
        VERROR_SET(errp, -2, "url syntax error");
        return -1;
    }
    if (strcmp(u.protocol, "net") == 0 && strcmp(u.host, "mem") == 0) {
        net_mem_pipe_t *mp = net_mem_pipe_open();
        if (mp == nullptr) {
            set_code(errp, VERR_NO_MEMORY);
            return -1;
        }
        nc->type = NET_MEM_PIPE_TYPE;
        nc->mem_pipe = mp;
        return 0;
    }
    if (nc->read_timeout == 0)
        nc->read_timeout = query_seconds(url, "read_timeout", NET_READ_TIMEOUT_DEF);
    if (!url_is_net_scheme(&u)) {
        LOGE("unkouwn protocol [%s]\n", u.protocol);
        VERROR_SET(errp, VERR_NOT_SUPPORTED, "unkouwn protocol");
        return -1;
    }
    // The options hold a proxy record of some 9 KiB: kept off the stack, and
    // its password wiped when done.
    std::unique_ptr<sock_cli_opts_t, opts_wipe> own;
    if (opts == nullptr) {
        own.reset(new (std::nothrow) sock_cli_opts_t{});
        if (!own) {
            set_code(errp, VERR_NO_MEMORY);
            return -1;
        }
        opts = own.get();
        opts->connect_timeout = query_seconds(url, "connect_timeout", NET_CONNECT_TIMEOUT_DEF);
        opts->abort_hook = nc->abort_hook;
    }
    // A proxy the caller chose wins over the URL's and the environment's.
    if (opts->proxy.kind == NET_PROXY_NONE && pick_proxy(url, opts, errp) < 0)
        return -1;
    const u16 port = url_get_port(&u);
    if (port == 0) {
        LOGE("needs to specify the port");
        VERROR_SET(errp, -2, "needs to specify the port");
        return -1;
    }
    snprintf(nc->host, sizeof nc->host, "%s", u.host);
    for (int attempt = 0;; attempt++) {
        nc->type = NET_SOCK_TYPE;
        nc->sock = sock_tcp_init(u.host, port, opts, errp);
        if (nc->sock == 0) {
            LOGD("tcp_connect %s error: %s\n", url_hide_key_fmt(url, shown), verror_msg(errp));
            return -1;
        }
        if (!is_secure(u.protocol))
            return 0;
        int err = -1;
        const net_tls_ops_t *ops = net_tls_ops();
        verror_clear(&nc->err);
        if (ops != nullptr && ops->cli_connect != nullptr && ops->cli_connect(nc, &err) == 0)
            return 0;
        if (ops == nullptr)
            LOGE("no TLS engine is registered");
        LOGD("ssl_cli_connect failed");
        sock_tcp_close(nc->sock);
        nc->sock = 0;
        if (err == VERR_TRY_AGAIN && attempt == 0) {
            LOGD("ssl_cli_connect aggin ...");
            net_reset_state(nc);
            continue;
        }
        // The TLS module leaves why (expired, unknown authority, host name)
        // in the connection's record.
        if (nc->err.code == -1 && nc->err.message[0] != '\0')
            VERROR_SET(errp, -1, "ssl connection failed: %s", nc->err.message);
        else
            VERROR_SET(errp, -1, "ssl connection failed");
        return -1;
    }
}

int net_open_timeout(net_t *nc, const char *url, u32 connect_timeout_ms)
{
    url_text_t copy;
    if (url == nullptr || strlen(url) >= sizeof copy) {
        VERROR_SET(&nc->err, -2, "url syntax error");
        return -1;
    }
    memcpy(copy, url, strlen(url) + 1);
    // Rounded up: a time-out under one second must not become "none".
    const u32 secs = (connect_timeout_ms + 999u) / 1000u;
    if (url_set_query_int(copy, "connect_timeout", static_cast<int>(secs ? secs : 1)) != 0) {
        VERROR_SET(&nc->err, -2, "url syntax error");
        return -1;
    }
    return net_open3(nc, copy, nullptr, &nc->err);
}

static void ra_free(net_t *nc)
{
    free(nc->ra_buf);
    ra_forget(nc);
}

int net_set_read_ahead(net_t *nc, u32 cap)
{
    if ((nc->type != NET_SOCK_TYPE && nc->type != NET_SOCK2_TYPE) || nc->ssl != nullptr)
        return -1;
    const u32 unread = nc->ra_len - nc->ra_off;
    if (cap < unread)
        return -1;
    if (cap == 0) {
        ra_free(nc);
        return 0;
    }
    auto *nb = static_cast<u8 *>(malloc(cap));
    if (nb == nullptr)
        return -1;
    if (unread != 0)
        memcpy(nb, nc->ra_buf + nc->ra_off, unread);
    free(nc->ra_buf);
    nc->ra_buf = nb;
    nc->ra_cap = cap;
    nc->ra_off = 0;
    nc->ra_len = unread;
    return 0;
}

u32 net_read_ahead_len(const net_t *nc)
{
    return nc->ra_len - nc->ra_off;
}

void net_read_ahead_move(net_t *to, net_t *from)
{
    if (to == from)
        return;
    // A copy of the whole record already points at the same buffer.
    if (to->ra_buf != from->ra_buf)
        ra_free(to);
    to->ra_buf = from->ra_buf;
    to->ra_cap = from->ra_cap;
    to->ra_off = from->ra_off;
    to->ra_len = from->ra_len;
    to->ra_drained = from->ra_drained;
    ra_forget(from);
}

int net_close(net_t *nc)
{
    net_reset_state(nc);
    ra_free(nc);
    switch (nc->type) {
    case NET_SOCK_TYPE:
    case NET_SOCK2_TYPE:
        ssl_release(nc);
        if (nc->sock != 0) {
            sock_tcp_close(nc->sock);
            nc->sock = 0;
        }
        return 0;
    case NET_STDIO_TYPE:
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
        return 0;
    case NET_MEM_PIPE_TYPE: {
        const int rc = net_mem_pipe_close(nc->mem_pipe);
        nc->mem_pipe = nullptr;
        return rc;
    }
    default:
        return -1;
    }
}

// Transfers -------------------------------------------------------------------

int net_read(net_t *nc, void *buf, u32 len)
{
    switch (nc->type) {
    case NET_SOCK_TYPE:
    case NET_SOCK2_TYPE:
        if (nc->ssl != nullptr)
            return net_ssl_read_proc(nc, buf, len);
        return net_sock_read(nc, buf, len);
    case NET_STDIO_TYPE:
        return net_stdio_read(nc, buf, len);
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
        return npipe_read(nc, buf, len);
    case NET_SERIAL_TYPE:
        return os_serial_read(static_cast<int>(nc->serial), buf, len, nc->read_timeout);
    case NET_MEM_PIPE_TYPE:
        return net_mem_pipe_read(nc->mem_pipe, buf, len);
    default:
        return -1;
    }
}

int net_write(net_t *nc, const void *buf, u32 len)
{
    if (len == 0)
        return 0;
    switch (nc->type) {
    case NET_SOCK_TYPE:
    case NET_SOCK2_TYPE:
        if (nc->ssl != nullptr)
            return net_ssl_write_proc(nc, buf, len);
        return net_sock_write(nc, buf, len);
    case NET_STDIO_TYPE:
        return net_stdio_write(nc, buf, len);
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
        return npipe_write(nc, buf, len);
    case NET_SERIAL_TYPE:
        return os_serial_write(static_cast<int>(nc->serial), buf, len);
    case NET_MEM_PIPE_TYPE:
        return net_mem_pipe_write(nc->mem_pipe, buf, len);
    default:
        return -1;
    }
}

int net_read_n(net_t *nc, void *buf, u32 len, u32 piece)
{
    if (len > INT_MAX)
        return -1;
    u8 *p = static_cast<u8 *>(buf);
    for (u32 done = 0; done < len;) {
        const u32 n = (piece == 0 || len - done < piece) ? len - done : piece;
        const int got = net_read(nc, p + done, n);
        if (got <= 0)
            return -1;
        done += static_cast<u32>(got);
    }
    return static_cast<int>(len);
}

int net_write_n(net_t *nc, const void *buf, u32 len, u32 piece)
{
    if (len > INT_MAX)
        return -1;
    const u8 *p = static_cast<const u8 *>(buf);
    for (u32 done = 0; done < len;) {
        const u32 n = (piece == 0 || len - done < piece) ? len - done : piece;
        const int put = net_write(nc, p + done, n);
        if (put <= 0)
            return -1;
        done += static_cast<u32>(put);
    }
    return static_cast<int>(len);
}

int net_read_all(net_t *nc, void *buf, u32 len)
{
    return net_read_n(nc, buf, len, nc->piece_size);
}

int net_write_all(net_t *nc, const void *buf, u32 len)
{
    return net_write_n(nc, buf, len, nc->piece_size);
}

int net_printf(net_t *nc, const char *fmt, ...)
{
    char text[NET_PRINTF_MAX];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    const u32 len = static_cast<u32>(n) < sizeof text ? static_cast<u32>(n) : sizeof text - 1;
    return net_write(nc, text, len);
}

int net_stdio_read(net_t *, void *buf, u32 len)
{
    return static_cast<int>(fread(buf, 1, len, stdin));
}

int net_stdio_write(net_t *, const void *buf, u32 len)
{
    fwrite(buf, 1, len, stdout);
    fflush(stdout);
    return static_cast<int>(len);
}

int npipe_read(net_t *nc, void *buf, u32 len)
{
    if (nc->type == NET_PIPE_SRV_TYPE) {
        if (os_name_pipe_srv_check(nc->pipe_srv) != 0)
            return -1;
        const int n = os_name_pipe_srv_read(nc->pipe_srv, buf, len);
        if (n < 0) {
            LOGV("os_name_pipe_srv_read error: %s", os_strerror(errno));
            return 0;
        }
        return n;
    }
    pl_assert_msg(nc->type == NET_PIPE_CLI_TYPE, "nc->type == NET_PIPE_CLI_TYPE");
    return os_name_pipe_cli_read(nc->pipe_cli, buf, len);
}

int npipe_write(net_t *nc, const void *buf, u32 len)
{
    if (nc->type == NET_PIPE_SRV_TYPE)
        return os_name_pipe_srv_write(nc->pipe_srv, buf, len);
    pl_assert_msg(nc->type == NET_PIPE_CLI_TYPE, "nc->type == NET_PIPE_CLI_TYPE");
    return os_name_pipe_cli_write(nc->pipe_cli, buf, len);
}

// Memory pipe -------------------------------------------------------------------

net_mem_pipe_t *net_mem_pipe_open(void)
{
    auto *mp = new (std::nothrow) net_mem_pipe_t{};
    if (mp == nullptr)
        return nullptr;
    if (mem_buf_init(&mp->buf, 4096) != 0) {
        delete mp;
        return nullptr;
    }
    return mp;
}

int net_mem_pipe_read(net_mem_pipe_t *mp, void *buf, u32 len)
{
    mp->written = 0;
    const u32 left = mp->buf.len - mp->rpos;
    const u32 n = len < left ? len : left;
    if (n == 0)
        return 0;
    memcpy(buf, mp->buf.data + mp->rpos, n);
    mp->rpos += n;
    return static_cast<int>(n);
}

int net_mem_pipe_write(net_mem_pipe_t *mp, const void *buf, u32 len)
{
    if (len > INT_MAX)
        return -1;
    if (mp->rpos != 0) {
        mp->buf.len = 0;
        mp->rpos = 0;
    }
    if (mem_buf_add(&mp->buf, buf, len) != 0)
        return -1;
    mp->written += len;
    return static_cast<int>(len);
}

int net_mem_pipe_close(net_mem_pipe_t *mp)
{
    if (mp == nullptr)
        return 0;
    mem_buf_exit(&mp->buf);
    delete mp;
    return 0;
}

// Address texts -------------------------------------------------------------

// Any address text fits here, whatever the caller's buffer.
static char *addr_text(const os_ipaddr_t *addr, char *buf, u32 size, bool cut_port)
{
    char text[128];
    if (buf == nullptr || size == 0 || os_ipaddr_cstr(addr, text, sizeof text) == nullptr)
        return nullptr;
    if (cut_port && os_ipaddr_family(addr) != OS_SOCKET_AF_UNIX) {
        char *colon = strrchr(text, ':');
        if (colon != nullptr)
            *colon = '\0';
    }
    const size_t n = strlen(text);
    if (n >= size)
        return nullptr;
    memcpy(buf, text, n + 1);
    return buf;
}

char *net_ipaddr_cstr(const os_ipaddr_t *addr, char *buf, u32 size)
{
    return addr_text(addr, buf, size, false);
}

char *net_ipaddr_ip_cstr(const os_ipaddr_t *addr, char *buf, u32 size)
{
    return addr_text(addr, buf, size, true);
}

void net_ipaddr_copy(os_ipaddr_t *dst, const os_ipaddr_t *src)
{
    os_ipaddr_copy(dst, src);
}
