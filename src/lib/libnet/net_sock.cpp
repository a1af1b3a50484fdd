// Blocking transfers over non-blocking sockets, and the client sockets.
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "liblog/log.h"
#include "libnet/net.h"
#include "libnet/net_internal.h"
#include "libnet/proxy.h"
#include "libpal/basic/pl_time.h"

static void set_code(verror_t *rec, verr_t code)
{
    VERROR_SET(rec, code, "%s", verr2str(code));
}

static void set_errno(verror_t *rec, int e, const char *what)
{
    VERROR_SET_ERRNO(rec, os_verr_get(e), os_strerror(e), "%s", what);
}

static bool would_block(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

// A reset or a broken pipe is the peer gone as surely as an orderly close.
static bool peer_gone(int e)
{
    return e == ECONNRESET || e == EPIPE;
}

static u32 slice(u32 timeout, u64 elapsed, u32 cap)
{
    const u64 left = timeout - elapsed;
    return left < cap ? static_cast<u32>(left) : cap;
}

// A connection the peer closed, or a length a count cannot report.
static bool refused(net_t *nc, u32 len)
{
    if (nc->peer_closed) {
        set_code(&nc->err, VERR_NET_CONNECTION_RESET);
        return true;
    }
    if (len > INT_MAX) {
        set_code(&nc->err, VERR_INVALID_PARAMETER);
        return true;
    }
    return false;
}

static bool wait_failed(net_t *nc, int w)
{
    if (w >= 0 || errno == EINTR)
        return false;
    const int e = errno;
    set_errno(&nc->err, e, "socket_wait");
    LOGV("socket_wait error [%d] [%s]\n", e, os_strerror(e));
    // A reset seen by the wait is the same close as one seen by a receive.
    if (peer_gone(e))
        nc->peer_closed = 1;
    return true;
}

// The connection's deadline passed: every transfer fails from then on, however
// the peer paces its bytes.
static bool past_deadline(net_t *nc, u64 now)
{
    if (nc->deadline_ms == 0 || now < nc->deadline_ms)
        return false;
    VERROR_SET(&nc->err, VERR_TIMEOUT, "%s", "connection deadline passed");
    return true;
}

// The next wait: a slice of the time-out, and never past the deadline.
static u32 next_wait(const net_t *nc, u64 now, u64 elapsed, u32 cap)
{
    u32 w = slice(nc->read_timeout, elapsed, cap);
    if (nc->deadline_ms != 0 && nc->deadline_ms - now < w)
        w = static_cast<u32>(nc->deadline_ms - now);
    return w;
}

void net_set_deadline(net_t *nc, u64 abs_ms)
{
    nc->deadline_ms = abs_ms;
}

// Takes up to len bytes read ahead earlier.
static u32 ra_take(net_t *nc, u8 *p, u32 len)
{
    const u32 have = nc->ra_len - nc->ra_off;
    const u32 n = have < len ? have : len;
    if (n != 0) {
        memcpy(p, nc->ra_buf + nc->ra_off, n);
        nc->ra_off += n;
        if (nc->ra_off == nc->ra_len)
            nc->ra_off = nc->ra_len = 0;
    }
    return n;
}

// Reads len bytes, or with `some` at least one and then what is there.
// With a read-ahead buffer, a read smaller than it takes what the socket
// holds into it; larger ones go straight to the caller. After a receive that
// emptied the socket's queue the next one waits first: in a request and
// reply exchange the peer has not answered yet, and a receive would only
// say so.
static int sock_read(net_t *nc, void *buf, u32 len, bool some)
{
    if (nc->type == NET_STDIO_TYPE)
        return net_stdio_read(nc, buf, len);
    if (refused(nc, len) || past_deadline(nc, os_clock_ms()))
        return -1;
    u8 *p = static_cast<u8 *>(buf);
    const bool ra = nc->ra_buf != nullptr && nc->ssl == nullptr;
    u32 got = ra ? ra_take(nc, p, len) : 0;
    if (got != 0 && (got == len || some))
        return static_cast<int>(got);
    const int fd = os_socket_fd(nc->sock);
    const u64 start = os_clock_ms();
    bool wait_first = ra && nc->ra_drained && nc->read_timeout != 0;
    while (got < len) {
        const u32 want = len - got;
        const bool into_ra = ra && want < nc->ra_cap;
        ssize_t n = -1;
        errno = EAGAIN;
        if (!wait_first)
            n = recv(fd, into_ra ? nc->ra_buf : p + got, into_ra ? nc->ra_cap : want, 0);
        wait_first = false;
        if (n > 0) {
            if (ra)
                nc->ra_drained = static_cast<u32>(n) < (into_ra ? nc->ra_cap : want);
            if (into_ra) {
                nc->ra_off = 0;
                nc->ra_len = static_cast<u32>(n);
                got += ra_take(nc, p + got, want);
            } else {
                got += static_cast<u32>(n);
            }
            if (some)
                break;
            continue;
        }
        // recv's own 0 is the orderly close; "nothing yet" is EAGAIN.
        if (n == 0) {
            nc->peer_closed = 1;
            return static_cast<int>(got);
        }
        const int e = errno;
        if (!would_block(e)) {
            set_errno(&nc->err, e, "socket_recv");
            LOGV("socket_recv error [%d] [%s]\n", e, os_strerror(e));
            if (peer_gone(e))
                nc->peer_closed = 1;
            return -1;
        }
        if (net_stop_requested(nc) || net_abort_hook_check(nc->abort_hook, nc->read_timeout)) {
            set_code(&nc->err, VERR_OPERATION_CANCELLED);
            return -1;
        }
        const u64 now = os_clock_ms();
        if (past_deadline(nc, now))
            return -1;
        const u64 elapsed = now - start;
        if (elapsed >= nc->read_timeout) {
            set_code(&nc->err, VERR_TIMEOUT);
            return static_cast<int>(got);
        }
        const int w =
            os_socket_wait(nc->sock, OS_SOCKET_WAIT_READ,
                           static_cast<int>(next_wait(nc, now, elapsed, NET_READ_WAIT_MS)));
        if (wait_failed(nc, w))
            return static_cast<int>(got);
    }
    return static_cast<int>(got);
}

int net_sock_read(net_t *nc, void *buf, u32 len)
{
    return sock_read(nc, buf, len, false);
}

int net_sock_read_some(net_t *nc, void *buf, u32 len)
{
    return sock_read(nc, buf, len, true);
}

int net_sock_write(net_t *nc, const void *buf, u32 len)
{
    if (nc->type == NET_STDIO_TYPE)
        return net_stdio_write(nc, buf, len);
    if (refused(nc, len) || past_deadline(nc, os_clock_ms()))
        return -1;
    const u8 *p = static_cast<const u8 *>(buf);
    const int fd = os_socket_fd(nc->sock);
    const u64 start = os_clock_ms();
    u32 put = 0;
    while (put < len) {
        const ssize_t n = send(fd, p + put, len - put, MSG_NOSIGNAL);
        if (n > 0) {
            put += static_cast<u32>(n);
            continue;
        }
        const int e = n == 0 ? EAGAIN : errno;
        if (!would_block(e)) {
            set_errno(&nc->err, e, "socket_send");
            LOGV("socket_send error [%d] [%s]\n", e, os_strerror(e));
            if (peer_gone(e))
                nc->peer_closed = 1;
            return -1;
        }
        if (net_stop_requested(nc)) {
            set_code(&nc->err, VERR_OPERATION_CANCELLED);
            return -1;
        }
        const u64 now = os_clock_ms();
        if (past_deadline(nc, now))
            return -1;
        const u64 elapsed = now - start;
        if (elapsed >= nc->read_timeout) {
            set_code(&nc->err, VERR_TIMEOUT);
            return static_cast<int>(put);
        }
        const int w =
            os_socket_wait(nc->sock, OS_SOCKET_WAIT_WRITE,
                           static_cast<int>(next_wait(nc, now, elapsed, NET_WRITE_WAIT_MS)));
        if (wait_failed(nc, w))
            return -1;
    }
    return static_cast<int>(len);
}

// Client sockets ---------------------------------------------------------------

static os_socket_t fail_close(os_socket_t s)
{
    sock_tcp_close(s);
    return 0;
}

os_socket_t sock_tcp_init(const char *host, int port, sock_cli_opts_t *opts, verror_t *errp)
{
    if (opts != nullptr && opts->proxy.kind != NET_PROXY_NONE)
        return proxy_tcp_connect(host, static_cast<u32>(port), opts, errp);
    // The record is also the lookup's hint (family, port): start it empty.
    os_ipaddr_t addr;
    os_ipaddr_clear(&addr);
    if (host == nullptr || port <= 0 || port > 65535 || os_addrinfo_addr(host, &addr) != 1) {
        VERROR_SET(errp, -2, "addrinfo_addr %s failed", host ? host : "");
        return 0;
    }
    os_ipaddr_port_set(&addr, static_cast<u16>(port));
    const os_socket_t s = os_socket_init(OS_SOCKET_TCP, static_cast<u32>(os_ipaddr_family(&addr)));
    if (s == 0) {
        const int e = errno;
        LOGE("os_socket_init failed: %s", os_strerror(e));
        set_errno(errp, e, "os_socket_init failed:");
        return 0;
    }
    const u32 bsize = opts ? opts->buff_size : 0;
    if (bsize != 0) {
        if (os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, static_cast<int>(bsize)) != 1)
            LOGW("OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", static_cast<int>(bsize));
        if (os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, static_cast<int>(bsize)) != 1)
            LOGW("OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", static_cast<int>(bsize));
    }
    if (os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1) != 1)
        LOGW("OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");

    if (opts != nullptr && opts->blocking_connect) {
        // One plain connect(): the socket blocks for it, then goes back to
        // non-blocking like every other socket of the program.
        os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, 1);
        const int rc = os_socket_connect(s, &addr);
        const int e = errno;
        os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, 0);
        if (rc == 1)
            return s;
        set_errno(errp, e, "connect");
        return fail_close(s);
    }

    u32 timeout = opts ? opts->connect_timeout : 0;
    if (timeout == 0)
        timeout = NET_CONNECT_TIMEOUT_DEF * 1000u;
    net_abort_hook_t *hook = opts ? opts->abort_hook : nullptr;
    char text[128] = "";
    os_ipaddr_cstr(&addr, text, sizeof text);
    const u64 start = os_clock_ms();
    for (;;) {
        int rc = os_socket_connect(s, &addr);
        if (rc == 1)
            return s;
        if (rc < 0) {
            const int e = errno;
            LOGE("os_socket_connect %s error: %s", text, os_strerror(e));
            set_errno(errp, e, "connect");
            return fail_close(s);
        }
        int w = 0;
        while (w == 0) {
            if (os_clock_ms() - start >= timeout) {
                VERROR_SET(errp, VERR_TIMEOUT, "connection timeout");
                return fail_close(s);
            }
            if (net_abort_hook_check(hook, timeout)) {
                VERROR_SET(errp, VERR_CANCELLED, "connection aborted");
                return fail_close(s);
            }
            w = os_socket_wait(s, OS_SOCKET_WAIT_WRITE, NET_CONNECT_WAIT_MS);
            if (w < 0 && errno == EINTR)
                w = 0;
        }
        if (w < 0) {
            const int e = errno;
            if (os_verr_get(e) == VERR_NET_CONNECTION_REFUSED) {
                VERROR_SET(errp, VERR_NET_CONNECTION_REFUSED, "connection refused");
            } else {
                LOGE("os_socket_wait %s error: %s", text, os_strerror(e));
                set_errno(errp, e, "wait");
            }
            return fail_close(s);
        }
    }
}

os_socket_t sock_udp_open(const char *host, int port, verror_t *errp)
{
    // The record is also the lookup's hint (family, port): start it empty.
    os_ipaddr_t addr;
    os_ipaddr_clear(&addr);
    if (host == nullptr || port <= 0 || port > 65535 || os_addrinfo_addr(host, &addr) != 1) {
        VERROR_SET(errp, -2, "addrinfo_addr %s failed", host ? host : "");
        return 0;
    }
    os_ipaddr_port_set(&addr, static_cast<u16>(port));
    const os_socket_t s = os_socket_init(OS_SOCKET_UDP, static_cast<u32>(os_ipaddr_family(&addr)));
    if (s == 0) {
        set_errno(errp, errno, "os_socket_init failed:");
        return 0;
    }
    if (os_socket_connect(s, &addr) != 1) {
        set_errno(errp, errno, "connect");
        os_socket_exit(s);
        return 0;
    }
    return s;
}

int sock_tcp_close(os_socket_t sock)
{
    if (sock == 0)
        return 0;
    os_socket_kill(sock, 2);
    os_socket_exit(sock);
    return 0;
}

int sock_tcp_shutdown(os_socket_t sock, int how)
{
    return os_socket_kill(sock, how) == 1 ? 0 : -1;
}

int sock_send(os_socket_t sock, const void *buf, int len)
{
    return os_socket_send(sock, buf, len);
}

int sock_recv(os_socket_t sock, void *buf, int len)
{
    return os_socket_recv(sock, buf, len);
}

int sock_urecv(os_socket_t sock, os_ipaddr_t *from, void *buf, int len)
{
    return os_socket_urecv(sock, from, buf, len);
}

int sock_usend(os_socket_t sock, const os_ipaddr_t *to, const void *buf, int len)
{
    return os_socket_usend(sock, to, buf, len);
}
