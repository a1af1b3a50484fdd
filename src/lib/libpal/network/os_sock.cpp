#include "libpal/network/os_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "libpal/basic/verr.h"
#include "liblog/log.h"

static_assert(sizeof(struct sockaddr_storage) == OS_SOCKADDR_MAXN);
static_assert(sizeof(struct sockaddr_un) == 110);

namespace
{

// A peer that went away must not end the process, whatever the process did
// with SIGPIPE: the transfer fails with EPIPE instead.
constexpr int kSendFlags = MSG_NOSIGNAL;

// Logs a failed check on a value that came from outside (a peer's address):
// the same line as a check failure, but no stack dump.
#define soft_check(expr, text, ret)                                                                \
    do {                                                                                           \
        if (!(expr)) {                                                                             \
            pl_assert_log(KP_LOG_TAG, __FILE__, __LINE__, __func__, text, 1);                      \
            return ret;                                                                            \
        }                                                                                          \
    } while (0)

bool v6_scoped(const os_ipv6_t *v6)
{
    return os_ipv6_is_linklocal(v6) || os_ipv6_is_mc_linklocal(v6);
}

// Transfers that would block or were interrupted are "try again" (0).
int xfer_result(ssize_t n)
{
    if (n >= 0)
        return int(n);
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
}

int set_int_opt(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, 4) == 0 ? 1 : 0;
}

int get_int_opt(int fd, int level, int name, int *out)
{
    int v = 0;
    socklen_t len = sizeof(v);
    if (getsockopt(fd, level, name, &v, &len) != 0) {
        *out = 0;
        return 0;
    }
    *out = v;
    return 1;
}

// Saves a record whose length the system reported; a length that holds no
// more than the family (an unnamed unix peer) gives an empty path.
int save_len(os_ipaddr_t *addr, const void *record, socklen_t len)
{
    const auto *sa = static_cast<const struct sockaddr *>(record);
    if (sa->sa_family == AF_UNIX && len <= offsetof(struct sockaddr_un, sun_path)) {
        os_ipaddr_unix_set_cstr(addr, "", 0);
        return int(sizeof(struct sockaddr_un));
    }
    return os_sockaddr_save(addr, record);
}

} // namespace

int os_sockaddr_load(void *record, const os_ipaddr_t *addr)
{
    chk_assert_ret(record && addr, 0);
    memset(record, 0, OS_SOCKADDR_MAXN);
    switch (os_ipaddr_family(addr)) {
    case OS_FAMILY_IPV4: {
        auto *in = static_cast<struct sockaddr_in *>(record);
        in->sin_family = AF_INET;
        in->sin_port = htons(addr->port);
        if (!os_ipaddr_is_empty(addr))
            memcpy(&in->sin_addr, addr->u.ipv4.addr, 4);
        return int(sizeof(*in));
    }
    case OS_FAMILY_IPV6: {
        auto *in6 = static_cast<struct sockaddr_in6 *>(record);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(addr->port);
        if (!os_ipaddr_is_empty(addr)) {
            memcpy(&in6->sin6_addr, addr->u.ipv6.addr, 16);
            if (v6_scoped(&addr->u.ipv6))
                in6->sin6_scope_id = addr->u.ipv6.scope;
        }
        return int(sizeof(*in6));
    }
    case OS_FAMILY_UNIX: {
        auto *addru = static_cast<struct sockaddr_un *>(record);
        addru->sun_family = AF_UNIX;
        const os_unixaddr_t *ua = &addr->u.unix_addr;
        const size_t n = strnlen(ua->path, sizeof(ua->path));
        if (ua->abstract) {
            chk_assert_ret(n < sizeof(addru->sun_path) - 1, 0);
            memcpy(addru->sun_path + 1, ua->path, n);
        } else {
            chk_assert_ret(n < sizeof(addru->sun_path), 0);
            memcpy(addru->sun_path, ua->path, n);
        }
        return int(sizeof(*addru));
    }
    default:
        // A value without a family has no record: a failure, not an abort,
        // as the value may come from a configuration.
        LOGE("socket address of family %d\n", os_ipaddr_family(addr));
        return 0;
    }
}

int os_sockaddr_save(os_ipaddr_t *addr, const void *record)
{
    chk_assert_ret(addr && record, 0);
    os_ipaddr_clear(addr);
    const auto *sa = static_cast<const struct sockaddr *>(record);
    switch (sa->sa_family) {
    case AF_INET: {
        const auto *in = static_cast<const struct sockaddr_in *>(record);
        os_ipv4_t v4;
        memcpy(v4.addr, &in->sin_addr, 4);
        os_ipaddr_ipv4_set(addr, &v4);
        os_ipaddr_port_set(addr, ntohs(in->sin_port));
        return int(sizeof(*in));
    }
    case AF_INET6: {
        const auto *in6 = static_cast<const struct sockaddr_in6 *>(record);
        os_ipv6_t v6;
        memcpy(v6.addr, &in6->sin6_addr, 16);
        v6.scope = v6_scoped(&v6) ? in6->sin6_scope_id : 0;
        os_ipaddr_ipv6_set(addr, &v6);
        os_ipaddr_port_set(addr, ntohs(in6->sin6_port));
        return int(sizeof(*in6));
    }
    case AF_UNIX: {
        const auto *addru = static_cast<const struct sockaddr_un *>(record);
        char name[sizeof(addru->sun_path)] = {};
        const bool abstract = addru->sun_path[0] == 0;
        if (!abstract) {
            const size_t n = strnlen(addru->sun_path, sizeof(addru->sun_path));
            soft_check(n < sizeof(addru->sun_path), "n < sizeof(addru->sun_path)", 0);
            memcpy(name, addru->sun_path, n);
        } else {
            const size_t n = strnlen(addru->sun_path + 1, sizeof(addru->sun_path) - 1);
            soft_check(n < sizeof(addru->sun_path) - 1, "n < sizeof(addru->sun_path) - 1", 0);
            memcpy(name, addru->sun_path + 1, n);
        }
        os_ipaddr_unix_set_cstr(addr, name, abstract ? 1 : 0);
        return int(sizeof(*addru));
    }
    default:
        // The record comes from the system, about a peer; an unknown family
        // is a failure of this call only.
        LOGE("socket address of unknown family %d\n", int(sa->sa_family));
        return 0;
    }
}

namespace
{

// The socket kind of bits 8-15 of a type code, or -1.
int socket_kind(u32 type)
{
    switch ((type >> 8) & 0xff) {
    case 1:
        return SOCK_STREAM;
    case 2:
        return SOCK_DGRAM;
    case 3:
        return SOCK_RAW;
    default:
        return -1;
    }
}

} // namespace

os_socket_t os_socket_init(u32 type, u32 family)
{
    chk_assert_ret(type, 0);
    int t = socket_kind(type), p = -1;
    int domain = AF_INET;
    if (family == OS_SOCKET_AF_UNIX) {
        domain = AF_UNIX;
        p = 0;
    } else {
        if (family == OS_SOCKET_AF_INET6)
            domain = AF_INET6;
        switch (type & 0xff) {
        case 1:
            p = IPPROTO_TCP;
            break;
        case 2:
            p = IPPROTO_UDP;
            break;
        case 3:
            p = domain == AF_INET6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);
            break;
        }
    }
    if (!(t >= 0 && p >= 0))
        pl_assert_log(KP_LOG_TAG, __FILE__, __LINE__, __func__, "t >= 0 && p >= 0", 1);
    // Children started by the program must not inherit sockets.
    const int fd = socket(domain, t < 0 ? t : t | SOCK_NONBLOCK | SOCK_CLOEXEC, p);
    chk_assert_ret(fd >= 0, 0);
    return os_socket_of(fd);
}

int os_socket_pair(u32 type, os_socket_t pair[2])
{
    chk_assert_ret(pair, 0);
    const int t = socket_kind(type);
    if (t != SOCK_STREAM && t != SOCK_DGRAM)
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, t | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    pair[0] = os_socket_of(fds[0]);
    pair[1] = os_socket_of(fds[1]);
    return 1;
}

namespace
{

enum class opt_get_t { none, value, flag };

// The rows that set or read one integer option. Code 10 asks for option
// 0x4000 (a send flag elsewhere), which Linux refuses: it answers 0, and the
// sends here never raise SIGPIPE anyway.
struct opt_row_t {
    int code, level, name;
    opt_get_t get;
};
constexpr opt_row_t kOptRows[] = {
    {OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, SOL_SOCKET, SO_RCVBUF, opt_get_t::none},
    {OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, SOL_SOCKET, SO_RCVBUF, opt_get_t::value},
    {OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, SOL_SOCKET, SO_SNDBUF, opt_get_t::none},
    {OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, SOL_SOCKET, SO_SNDBUF, opt_get_t::value},
    {OS_SOCKET_CTRL_SET_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY, opt_get_t::none},
    {OS_SOCKET_CTRL_GET_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY, opt_get_t::flag},
    {OS_SOCKET_CTRL_SET_KEEPINTVL, IPPROTO_TCP, TCP_KEEPINTVL, opt_get_t::none},
    {OS_SOCKET_CTRL_SET_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE, opt_get_t::none},
    {OS_SOCKET_CTRL_SET_NOSIGPIPE, SOL_SOCKET, 0x4000, opt_get_t::none},
    {OS_SOCKET_CTRL_SET_KEEPIDLE, IPPROTO_TCP, TCP_KEEPIDLE, opt_get_t::none},
    {OS_SOCKET_CTRL_SET_KEEPCNT, IPPROTO_TCP, TCP_KEEPCNT, opt_get_t::none},
};

const opt_row_t *find_opt(int code)
{
    for (const opt_row_t &row : kOptRows)
        if (row.code == code)
            return &row;
    return nullptr;
}

} // namespace

int os_socket_ctrl(os_socket_t sock, int code, ...)
{
    chk_assert_ret(sock, 0);
    const int fd = os_socket_fd(sock);
    va_list ap;
    va_start(ap, code);
    int r = 0;
    switch (code) {
    case OS_SOCKET_CTRL_SET_BLOCK: {
        const int block = va_arg(ap, int) & 0xff;
        const int fl = fcntl(fd, F_GETFL);
        if (fl >= 0)
            (void)fcntl(fd, F_SETFL, block ? fl & ~O_NONBLOCK : fl | O_NONBLOCK);
        r = 1;
        break;
    }
    case OS_SOCKET_CTRL_GET_BLOCK: {
        u8 *pis_block = va_arg(ap, u8 *);
        const int fl = fcntl(fd, F_GETFL);
        r = fl >= 0 ? 1 : 0;
        if (pis_block)
            *pis_block = (fl >= 0 && !(fl & O_NONBLOCK)) ? 1 : 0;
        break;
    }
    case OS_SOCKET_CTRL_ADD_MEMBERSHIP: {
        const char *group = va_arg(ap, const char *);
        struct ip_mreq mreq;
        memset(&mreq, 0, sizeof(mreq));
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (group && inet_pton(AF_INET, group, &mreq.imr_multiaddr) == 1)
            r = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0 ? 1 : 0;
        break;
    }
    default: {
        const opt_row_t *row = find_opt(code);
        if (!row) {
            LOGE("unknown socket ctrl: %d\n", code);
            break;
        }
        if (row->get == opt_get_t::none) {
            r = set_int_opt(fd, row->level, row->name, va_arg(ap, int));
            break;
        }
        void *out = va_arg(ap, void *);
        int v;
        r = get_int_opt(fd, row->level, row->name, &v);
        if (out && row->get == opt_get_t::flag)
            *static_cast<u8 *>(out) = v ? 1 : 0;
        else if (out)
            *static_cast<int *>(out) = v;
        break;
    }
    }
    va_end(ap);
    return r;
}

int os_socket_connect(os_socket_t sock, const os_ipaddr_t *addr)
{
    chk_assert_ret(sock && addr, -1);
    chk_assert_ret(!os_ipaddr_is_empty(addr), -1);
    struct sockaddr_storage ss;
    const int len = os_sockaddr_load(&ss, addr);
    if (len <= 0)
        return -1;
    if (connect(os_socket_fd(sock), reinterpret_cast<struct sockaddr *>(&ss), socklen_t(len)) == 0)
        return 1;
    if (errno == EISCONN)
        return 1;
    if (errno == EINPROGRESS || errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ||
        errno == EALREADY)
        return 0;
    return -1;
}

void os_socket_reuse_addr_port(os_socket_t sock)
{
    chk_assert_void(sock);
    const int fd = os_socket_fd(sock);
    if (!set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR, 1))
        LOG_X(LOG_DBG | LOG_F_ERRNO, "reuseaddr: error: ");
    if (!set_int_opt(fd, SOL_SOCKET, SO_REUSEPORT, 1))
        LOG_X(LOG_DBG | LOG_F_ERRNO, "reuseport: error: ");
}

int os_socket_bind(os_socket_t sock, const os_ipaddr_t *addr)
{
    chk_assert_ret(sock && addr, 0);
    // A bind address may come from a configuration: one without a family is
    // refused here rather than reaching the address conversion.
    if (os_ipaddr_family(addr) == OS_FAMILY_NONE) {
        LOGE("bind: address without a family\n");
        errno = EAFNOSUPPORT;
        return 0;
    }
    const int fd = os_socket_fd(sock);
    if (os_ipaddr_family(addr) == OS_FAMILY_IPV6 && !set_int_opt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1))
        LOG_X(LOG_DBG | LOG_F_ERRNO, "set only ipv6 error: ");
    struct sockaddr_storage ss;
    const int len = os_sockaddr_load(&ss, addr);
    if (len <= 0)
        return 0;
    return bind(fd, reinterpret_cast<struct sockaddr *>(&ss), socklen_t(len)) == 0 ? 1 : 0;
}

int os_socket_listen(os_socket_t sock, int backlog)
{
    chk_assert_ret(sock, 0);
    return listen(os_socket_fd(sock), backlog) == 0 ? 1 : 0;
}

os_socket_t os_socket_accept(os_socket_t sock, os_ipaddr_t *peer)
{
    chk_assert_ret(sock, 0);
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t len = sizeof(ss);
    const int fd = accept4(os_socket_fd(sock), reinterpret_cast<struct sockaddr *>(&ss), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return 0;
    // Unix-domain sockets refuse it; that is fine.
    (void)set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (peer && save_len(peer, &ss, len) == 0)
        os_ipaddr_clear(peer);
    return os_socket_of(fd);
}

namespace
{

int name_of(os_socket_t sock, os_ipaddr_t *addr, int (*get)(int, struct sockaddr *, socklen_t *))
{
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t len = sizeof(ss);
    if (get(os_socket_fd(sock), reinterpret_cast<struct sockaddr *>(&ss), &len) != 0)
        return 0;
    if (addr && save_len(addr, &ss, len) == 0)
        return 0;
    return 1;
}

} // namespace

int os_socket_local(os_socket_t sock, os_ipaddr_t *addr)
{
    chk_assert_ret(sock, 0);
    return name_of(sock, addr, getsockname);
}

int os_socket_peer(os_socket_t sock, os_ipaddr_t *addr)
{
    chk_assert_ret(sock, 0);
    return name_of(sock, addr, getpeername);
}

int os_socket_kill(os_socket_t sock, int how)
{
    chk_assert_ret(sock, 0);
    const int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (shutdown(os_socket_fd(sock), h) == 0)
        return 1;
    const int e = errno;
    LOG_X(LOG_VERB | LOG_F_ERRNO,
          "kill: %p failed, eno: %d error: ", reinterpret_cast<void *>(sock), e);
    return 0;
}

int os_socket_exit(os_socket_t sock)
{
    chk_assert_ret(sock, 0);
    if (close(os_socket_fd(sock)) == 0)
        return 1;
    LOGE("close: %p failed, errno: %d\n", reinterpret_cast<void *>(sock), errno);
    return 0;
}

int os_socket_recv(os_socket_t sock, void *buf, int len)
{
    chk_assert_msg(sock && buf, "sock && data", -1);
    if (len <= 0)
        return 0;
    return xfer_result(recv(os_socket_fd(sock), buf, size_t(len), 0));
}

int os_socket_send(os_socket_t sock, const void *buf, int len)
{
    chk_assert_msg(sock && buf, "sock && data", -1);
    if (len <= 0)
        return 0;
    return xfer_result(send(os_socket_fd(sock), buf, size_t(len), kSendFlags));
}

namespace
{

// Stores the sender of data that arrived. A connected socket reports no
// sender (length 0): from is then cleared. An unknown family is an error.
int save_sender(os_ipaddr_t *from, const struct sockaddr_storage *ss, socklen_t len, int n)
{
    if (n <= 0 || !from)
        return n;
    if (len == 0) {
        os_ipaddr_clear(from);
        return n;
    }
    if (save_len(from, ss, len) == 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return n;
}

} // namespace

int os_socket_urecv(os_socket_t sock, os_ipaddr_t *from, void *buf, int len)
{
    chk_assert_msg(sock && buf, "sock && data", -1);
    if (len <= 0)
        return 0;
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t sl = sizeof(ss);
    const int n = xfer_result(recvfrom(os_socket_fd(sock), buf, size_t(len), 0,
                                       reinterpret_cast<struct sockaddr *>(&ss), &sl));
    return save_sender(from, &ss, sl, n);
}

int os_socket_usend(os_socket_t sock, const os_ipaddr_t *to, const void *buf, int len)
{
    chk_assert_msg(sock && to && buf, "sock && addr && data", -1);
    chk_assert_msg(!os_ipaddr_is_empty(to), "!os_ipaddr_is_empty(addr)", -1);
    if (len <= 0)
        return 0;
    struct sockaddr_storage ss;
    const int sl = os_sockaddr_load(&ss, to);
    if (sl <= 0)
        return -1;
    return xfer_result(sendto(os_socket_fd(sock), buf, size_t(len), kSendFlags,
                              reinterpret_cast<struct sockaddr *>(&ss), socklen_t(sl)));
}

int os_socket_recvv(os_socket_t sock, const struct iovec *list, int count)
{
    chk_assert_msg(sock && list && count, "sock && list && size", -1);
    return xfer_result(readv(os_socket_fd(sock), list, count));
}

namespace
{

// A message without control data over the caller's buffers.
struct msghdr msg_of(void *name, socklen_t namelen, const struct iovec *list, int count)
{
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = name;
    msg.msg_namelen = namelen;
    msg.msg_iov = const_cast<struct iovec *>(list);
    msg.msg_iovlen = size_t(count);
    return msg;
}

} // namespace

int os_socket_sendv(os_socket_t sock, const struct iovec *list, int count)
{
    chk_assert_msg(sock && list && count, "sock && list && size", -1);
    struct msghdr msg = msg_of(nullptr, 0, list, count);
    return xfer_result(sendmsg(os_socket_fd(sock), &msg, kSendFlags));
}

int os_socket_urecvv(os_socket_t sock, os_ipaddr_t *from, const struct iovec *list, int count)
{
    chk_assert_msg(sock && list && count, "sock && list && size", -1);
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    struct msghdr msg = msg_of(&ss, sizeof(ss), list, count);
    const int n = xfer_result(recvmsg(os_socket_fd(sock), &msg, 0));
    return save_sender(from, &ss, msg.msg_namelen, n);
}

int os_socket_usendv(os_socket_t sock, const os_ipaddr_t *to, const struct iovec *list, int count)
{
    chk_assert_msg(sock && to && list && count, "sock && addr && list && size", -1);
    chk_assert_msg(!os_ipaddr_is_empty(to), "!os_ipaddr_is_empty(addr)", -1);
    struct sockaddr_storage ss;
    const int sl = os_sockaddr_load(&ss, to);
    if (sl <= 0)
        return -1;
    struct msghdr msg = msg_of(&ss, socklen_t(sl), list, count);
    return xfer_result(sendmsg(os_socket_fd(sock), &msg, kSendFlags));
}

namespace
{

// Pending error of the socket: 0 none, -1 when it cannot be read.
int pending_error(int fd)
{
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return -1;
    return err;
}

// poll() rather than select(): descriptors above 1024 are normal once the
// open-file limit is raised, and an fd_set cannot hold them.
int wait_fd(int fd, int events, int timeout_ms)
{
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = short(((events & OS_SOCKET_WAIT_READ) ? POLLIN : 0) |
                       ((events & OS_SOCKET_WAIT_WRITE) ? POLLOUT : 0));
    pfd.revents = 0;
    const int r = poll(&pfd, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (r == 0) {
        if (pending_error(fd) == ECONNREFUSED) {
            errno = ECONNREFUSED;
            return -1;
        }
        return 0;
    }
    if (r < 0) {
        if (errno == EINTR)
            return 0;
        pl_assert_log(KP_LOG_TAG, __FILE__, __LINE__, __func__, "r >= 0", 1);
        return -1;
    }
    // A pending error raises POLLERR: a socket without it has none to read.
    const int err = (pfd.revents & (POLLERR | POLLHUP)) ? pending_error(fd) : 0;
    if (err != 0) {
        if (err > 0)
            errno = err;
        return -1;
    }
    if (pfd.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    // A hung-up or failed socket is reported ready for what was asked, so
    // that the next transfer sees the end or the error.
    const bool hup = (pfd.revents & (POLLHUP | POLLERR)) != 0;
    int ready = 0;
    if ((events & OS_SOCKET_WAIT_READ) && ((pfd.revents & POLLIN) || hup))
        ready |= OS_SOCKET_WAIT_READ;
    if ((events & OS_SOCKET_WAIT_WRITE) && ((pfd.revents & POLLOUT) || hup))
        ready |= OS_SOCKET_WAIT_WRITE;
    return ready;
}

} // namespace

int os_socket_wait(os_socket_t sock, int events, int timeout_ms)
{
    chk_assert_ret(sock, -1);
    const int fd = os_socket_fd(sock);
    chk_assert_ret(fd >= 0, -1);
    return wait_fd(fd, events, timeout_ms);
}

namespace
{

// A transfer of 0 right after a successful wait means the peer closed (or
// the socket failed): the loop ends there instead of spinning.
template <typename Xfer> int transfer_all(os_socket_t sock, int len, int event, Xfer xfer)
{
    int done = 0;
    bool waited = false;
    while (done < len) {
        const int n = xfer(done);
        if (n > 0) {
            done += n;
            waited = false;
            continue;
        }
        if (n < 0 || waited)
            break;
        const int w = os_socket_wait(sock, event, -1);
        if (w < 0)
            break;
        waited = w > 0;
    }
    return done == len ? 1 : 0;
}

} // namespace

int os_socket_recv_all(os_socket_t sock, void *buf, int len)
{
    chk_assert_ret(sock && buf, 0);
    auto *p = static_cast<u8 *>(buf);
    return transfer_all(sock, len, OS_SOCKET_WAIT_READ,
                        [&](int done) { return os_socket_recv(sock, p + done, len - done); });
}

int os_socket_send_all(os_socket_t sock, const void *buf, int len)
{
    chk_assert_ret(sock && buf, 0);
    const auto *p = static_cast<const u8 *>(buf);
    return transfer_all(sock, len, OS_SOCKET_WAIT_WRITE,
                        [&](int done) { return os_socket_send(sock, p + done, len - done); });
}

os_socket_t os_udp_open(const char *host, int port)
{
    chk_assert_ret(host, 0);
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    const int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0 || !res) {
        LOGV("failed to resolve name %s port %s error: %s\n", host, service, gai_strerror(rc));
        return 0;
    }
    const int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(res);
        return 0;
    }
    const int c = connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (c != 0) {
        close(fd);
        return 0;
    }
    return os_socket_of(fd);
}

int os_udp_send(os_socket_t udp, const void *data, int len)
{
    chk_assert_msg(udp && data, "sock && data", -1);
    const ssize_t n = send(os_socket_fd(udp), data, size_t(len < 0 ? 0 : len), 0);
    return n < 0 ? -1 : int(n);
}

void os_udp_close(os_socket_t udp)
{
    if (udp)
        close(os_socket_fd(udp));
}
