// Listening servers bound on address lists, the accept loop of the "listen"
// thread, plain listening sockets and the single-connection acceptor.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "liblog/log.h"
#include "libnet/sock_srv.h"
#include "libnet/sock_srv_internal.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_sync.h"
#include "libpal/network/os_poller.h"
#include "libpal/os/os_thread.h"

namespace
{

constexpr u32 kFieldMax = 512; // longest address field of a list

// A descriptor kept in reserve: when the process runs out of descriptors, a
// pending connection stays pending and its listener readable, so "listen"
// would spin. Giving up the reserve lets one accept through, to be closed.
std::atomic<int> g_reserve{-1};

void reserve_fill()
{
    if (g_reserve.load(std::memory_order_acquire) >= 0)
        return;
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int none = -1;
    if (fd >= 0 && !g_reserve.compare_exchange_strong(none, fd))
        close(fd);
}

// Drops one pending connection of a listener that ran out of descriptors.
void shed_one(sock_srv_t *srv, os_socket_t lsock)
{
    const int fd = g_reserve.exchange(-1);
    if (fd >= 0)
        close(fd);
    const os_socket_t s = os_socket_accept(lsock, nullptr);
    if (s)
        os_socket_exit(s);
    reserve_fill();
    LOGW("name=[%s] out of descriptors: a connection is dropped\n", srv->name ? srv->name : "");
}

void set_errno(verror_t *errp, int e, const char *fmt, const char *addr, int port)
{
    if (errp)
        VERROR_SET_ERRNO(errp, os_verr_get(e), os_strerror(e), fmt, addr, port);
}

struct work_arg_t {
    sock_work_proc_t proc;
    os_socket_t sock;
    sock_conns_t *conns;
};

u32 work_thread(void *arg)
{
    auto *w = static_cast<work_arg_t *>(arg);
    // The proc closes its socket as its last step: one that runs out of
    // memory before that leaves it open here, and only this connection ends.
    if (!pl_nothrow(false, [w] {
            w->proc(reinterpret_cast<void *>(w->sock));
            return true;
        })) {
        const char *why = strerrordesc_np(errno);
        char text[200];
        snprintf(text, sizeof(text),
                 "a connection's worker ran short (%s): the connection is closed",
                 why != nullptr ? why : "unknown error");
        sock_conn_short(text);
        os_socket_exit(w->sock);
    }
    w->conns->live.fetch_sub(1, std::memory_order_acq_rel);
    sock_conns_put(w->conns);
    delete w;
    return 0;
}

// False (and the socket closed, one line logged) when the listener is full.
bool conn_admit(sock_srv_t *srv, os_socket_t sock, const os_ipaddr_t *peer)
{
    if (srv->max_conns == 0)
        return true;
    sock_conns_t *c = srv->conns;
    if (c->live.fetch_add(1, std::memory_order_acq_rel) < srv->max_conns)
        return true;
    c->live.fetch_sub(1, std::memory_order_acq_rel);
    c->refused.fetch_add(1, std::memory_order_relaxed);
    char text[80];
    LOGW("name=[%s] max_conns=%u reached, closing %s\n", srv->name ? srv->name : "", srv->max_conns,
         os_ipaddr_cstr(peer, text, sizeof(text)) ? text : "?");
    os_socket_exit(sock);
    return false;
}

// Starts the work thread; false when it cannot (socket closed).
bool start_work(sock_srv_t *srv, os_socket_t sock)
{
    char name[128];
    snprintf(name, sizeof(name), "%s_work", srv->name ? srv->name : "");
    auto *w = new (std::nothrow) work_arg_t{srv->work_proc, sock, srv->conns};
    if (w) {
        srv->conns->refs.fetch_add(1, std::memory_order_relaxed);
        os_thread_t *th = os_thread_init(name, work_thread, w, 0);
        if (th) {
            os_thread_exit(th);
            return true;
        }
        // Refused: os_thread_init logged it, once a burst.
        sock_conns_put(srv->conns);
        delete w;
    } else {
        LOGE("name=[%s] no memory for a connection's worker\n", srv->name ? srv->name : "");
    }
    srv->conns->live.fetch_sub(1, std::memory_order_acq_rel);
    os_socket_exit(sock);
    return false;
}

void set_tcp_options(os_socket_t s, const sock_srv_opts_t *o)
{
    if (o->reuse)
        os_socket_reuse_addr_port(s);
    if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1))
        LOGW("OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
    if (o->recv_buff_size &&
        !os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, static_cast<int>(o->recv_buff_size)))
        LOGW("OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", static_cast<int>(o->recv_buff_size));
    if (o->send_buff_size &&
        !os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, static_cast<int>(o->send_buff_size)))
        LOGW("OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", static_cast<int>(o->send_buff_size));
}

// One socket of either kind; tcp holds the TCP options (may be NULL), errp
// and port_out belong to the kind's options.
os_socket_t bind_kind(const char *addr, int port, u32 kind, u32 *family, const sock_srv_opts_t *tcp,
                      verror_t *errp, u32 *port_out)
{
    const bool is_tcp = kind == SOCKET_TYPE_TCP_SERVER;
    os_ipaddr_t a{};
    if (!os_ipaddr_ip_cstr_set(&a, addr, 0)) {
        LOGE(is_tcp ? "addr [%s]:%d error\n" : "addr[%s]:%d error\n", addr, port);
        if (errp)
            VERROR_SET(errp, -2, is_tcp ? "addr [%s]:%d error" : "addr[%s]:%d error", addr, port);
        return 0;
    }
    if (family)
        *family = static_cast<u32>(os_ipaddr_family(&a));
    os_ipaddr_port_set(&a, static_cast<u16>(port));
    const os_socket_t s = os_socket_init(is_tcp ? OS_SOCKET_TCP : OS_SOCKET_UDP,
                                         static_cast<u32>(os_ipaddr_family(&a)));
    if (!s) {
        const int e = errno;
        LOG_X(LOG_ERR | LOG_F_ERRNO, "socket_init [%s]:%d error: ", addr, port);
        set_errno(errp, e, "socket_init [%s]:%d", addr, port);
        return 0;
    }
    if (is_tcp && tcp)
        set_tcp_options(s, tcp);
    if (!os_socket_bind(s, &a)) {
        const int e = errno;
        // A missing IPv6 stack is common and harmless for TCP listeners.
        LOG_X((is_tcp ? LOG_DBG : LOG_ERR) | LOG_F_ERRNO,
              is_tcp ? "socket_bind %s:%d error: " : "socket_bind port [%s]:%d error: ", addr,
              port);
        set_errno(errp, e, is_tcp ? "socket_bind %s:%d" : "socket_bind port [%s]:%d", addr, port);
        os_socket_exit(s);
        return 0;
    }
    const int backlog = tcp && tcp->backlog ? static_cast<int>(tcp->backlog) : SOCK_SRV_BACKLOG_DEF;
    if (is_tcp && !os_socket_listen(s, backlog)) {
        const int e = errno;
        LOG_X(LOG_ERR | LOG_F_ERRNO, "socket_listen %s:%d error: ", addr, port);
        set_errno(errp, e, "socket_listen %s:%d", addr, port);
        os_socket_exit(s);
        return 0;
    }
    if (port_out) {
        *port_out = static_cast<u32>(port);
        os_ipaddr_t local{};
        if (port == 0 && os_socket_local(s, &local))
            *port_out = os_ipaddr_port(&local);
    }
    return s;
}

// Binds addr and adds the socket to srv; the port chosen by the system
// becomes the port of every further address.
void bind_one(sock_srv_t *srv, const char *addr, const char *shown, int *port, void *opts,
              u32 events, u32 log_binds)
{
    u32 family = 0;
    const os_socket_t s = sock_bind(addr, *port, srv->kind, &family, opts);
    if (!s)
        return;
    os_poller_t *poller = sock_poller();
    const os_poller_object_t obj{OS_POLLER_OBJECT_SOCK, s};
    if (!poller || os_poller_insert(poller, &obj, events, srv) != 1) {
        // Nobody would accept on it, yet clients would queue there.
        LOG_X(LOG_CRIT | LOG_F_NOEXIT, "os_poller_insert_sock failed\n");
        verror_t *errp = srv->kind == SOCKET_TYPE_TCP_SERVER
                             ? static_cast<sock_srv_opts_t *>(opts)->errp
                             : static_cast<sock_udp_srv_opts_t *>(opts)->errp;
        if (errp)
            VERROR_SET(errp, VERR_OUT_OF_RESOURCES, "poller refused %s", shown);
        os_socket_exit(s);
        return;
    }
    srv->sockets[srv->count++] = s;
    if (*port == 0)
        *port = static_cast<int>(srv->kind == SOCKET_TYPE_TCP_SERVER
                                     ? static_cast<sock_srv_opts_t *>(opts)->port
                                     : static_cast<sock_udp_srv_opts_t *>(opts)->port);
    if (log_binds)
        LOGD("name=[%s] bind=%s://%s:%d", srv->name ? srv->name : "",
             sock_proto_name(srv->kind, family), shown, *port);
}

} // namespace

void sock_conns_put(sock_conns_t *c)
{
    if (c && c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete c;
}

void sock_srv_accept(sock_srv_t *srv, os_socket_t lsock)
{
    for (;;) {
        os_ipaddr_t peer{};
        const os_socket_t s = os_socket_accept(lsock, &peer);
        if (!s) {
            if (errno == EMFILE || errno == ENFILE)
                shed_one(srv, lsock);
            return;
        }
        if (!conn_admit(srv, s, &peer))
            continue;
        if (srv->callback) {
            // The callback owns the socket; a refusal frees its place.
            sock_conns_t *conns = srv->max_conns ? srv->conns : nullptr;
            if (conns)
                conns->refs.fetch_add(1, std::memory_order_relaxed);
            if (srv->callback(s, &peer, srv->arg) != 0 && conns)
                conns->live.fetch_sub(1, std::memory_order_acq_rel);
            sock_conns_put(conns);
            // The callback may have closed this very server.
            if (!sock_reg_live(srv))
                return;
            continue;
        }
        if (!srv->work_proc) {
            LOGE("name=[%s] has neither callback nor work_proc\n", srv->name ? srv->name : "");
            os_socket_exit(s);
            continue;
        }
        // Pending connections wait for the next pass.
        if (!start_work(srv, s))
            return;
    }
}

const char *sock_proto_name(u32 kind, u32 family)
{
    if (kind == SOCKET_TYPE_TCP_SERVER && family == 1)
        return "tcp";
    if (kind == SOCKET_TYPE_TCP_SERVER && family == 2)
        return "tcp6";
    if (kind == SOCKET_TYPE_UDP_SERVER && family == 1)
        return "udp";
    if (kind == SOCKET_TYPE_UDP_SERVER && family == 2)
        return "udp6";
    return "unkown";
}

os_socket_t sock_bind(const char *addr, int port, u32 kind, u32 *family, void *opts)
{
    if (port < 0 || port > 65535 || !addr) {
        verror_t *errp = nullptr;
        if (opts && kind == SOCKET_TYPE_TCP_SERVER)
            errp = static_cast<sock_srv_opts_t *>(opts)->errp;
        else if (opts && kind == SOCKET_TYPE_UDP_SERVER)
            errp = static_cast<sock_udp_srv_opts_t *>(opts)->errp;
        LOGE("port %d out of range\n", port);
        if (errp)
            VERROR_SET(errp, VERR_INVALID_PARAMETER, "port %d out of range", port);
        return 0;
    }
    if (kind == SOCKET_TYPE_TCP_SERVER) {
        auto *o = static_cast<sock_srv_opts_t *>(opts);
        return bind_kind(addr, port, kind, family, o, o ? o->errp : nullptr,
                         o ? &o->port : nullptr);
    }
    if (kind == SOCKET_TYPE_UDP_SERVER) {
        auto *o = static_cast<sock_udp_srv_opts_t *>(opts);
        return bind_kind(addr, port, kind, family, nullptr, o ? o->errp : nullptr,
                         o ? &o->port : nullptr);
    }
    return 0;
}

sock_srv_t *sock_server_bind(const char *list, int port, u32 kind, void *opts)
{
    if (!opts || (kind != SOCKET_TYPE_TCP_SERVER && kind != SOCKET_TYPE_UDP_SERVER))
        return nullptr;
    if (port == 1)
        port = 0;
    sock_env_init();
    reserve_fill();
    auto *srv = new (std::nothrow) sock_srv_t{};
    auto *conns = new (std::nothrow) sock_conns_t();
    if (!srv || !conns || !sock_reg_add(srv)) {
        delete srv;
        delete conns;
        return nullptr;
    }
    srv->kind = kind;
    srv->conns = conns;
    u32 log_binds = 0;
    if (kind == SOCKET_TYPE_TCP_SERVER) {
        auto *o = static_cast<sock_srv_opts_t *>(opts);
        srv->name = o->name;
        srv->callback = o->callback;
        srv->work_proc = o->work_proc;
        srv->arg = o->arg;
        log_binds = o->log_binds;
        // A thread per connection is counted always; a callback's
        // connections only when their owner reports their end.
        srv->max_conns = o->max_conns ? o->max_conns : (o->callback ? 0 : SOCK_SRV_MAX_CONNS_DEF);
    } else {
        auto *o = static_cast<sock_udp_srv_opts_t *>(opts);
        srv->name = o->name;
        srv->callback = o->callback;
        srv->arg = o->arg;
        log_binds = o->log_binds;
    }
    u32 events = OS_POLLER_READ;
    if (os_poller_t *p = sock_poller(); p && os_poller_support(p, 0x10u))
        events |= 0x10u;

    if (list && *list) {
        std::string_view rest(list);
        for (u32 i = 0; i < SOCK_SRV_MAX_SOCKS; i++) {
            if (rest.data() == nullptr)
                break;
            const size_t cut = rest.find_first_of(";,");
            const std::string_view field = rest.substr(0, cut);
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
            if (field.empty())
                continue;
            if (field.size() >= kFieldMax) {
                LOGE("addr field too long\n");
                continue;
            }
            char addr[kFieldMax];
            field.copy(addr, field.size());
            addr[field.size()] = '\0';
            bind_one(srv, addr, addr, &port, opts, events, log_binds);
        }
    } else {
        bind_one(srv, "0.0.0.0", "0.0.0.0", &port, opts, events, log_binds);
        bind_one(srv, "::", "::", &port, opts, events, log_binds);
    }
    if (os_poller_t *p = sock_poller())
        os_poller_spak(p);
    if (srv->count == 0) {
        sock_server_close(srv);
        return nullptr;
    }
    return srv;
}

sock_srv_t *sock_tcp_server_bind(const char *list, int port, sock_srv_opts_t *opts)
{
    return sock_server_bind(list, port, SOCKET_TYPE_TCP_SERVER, opts);
}

sock_srv_t *sock_udp_server_bind(const char *list, int port, sock_udp_srv_opts_t *opts)
{
    return sock_server_bind(list, port, SOCKET_TYPE_UDP_SERVER, opts);
}

int sock_server_close(sock_srv_t *srv)
{
    if (!srv)
        return 0;
    // Unregister first: once the poller and the dispatch set have let go, no
    // accept can start on a socket we close or a record we free.
    os_poller_t *poller = sock_poller();
    for (u32 i = 0; i < srv->count; i++) {
        const os_poller_object_t obj{OS_POLLER_OBJECT_SOCK, srv->sockets[i]};
        if (poller)
            os_poller_remove(poller, &obj);
    }
    sock_reg_del(srv);
    // A thread asleep in select() on the socket keeps it open past close(),
    // and the kernel would go on completing connections on it: shutdown
    // stops the listening at once.
    for (u32 i = 0; i < srv->count; i++) {
        if (srv->kind == SOCKET_TYPE_TCP_SERVER)
            os_socket_kill(srv->sockets[i], 2);
        os_socket_exit(srv->sockets[i]);
    }
    sock_conns_put(srv->conns);
    delete srv;
    return 0;
}

int sock_server_free(sock_srv_t *srv)
{
    return sock_server_close(srv);
}

os_socket_t sock_server_sock(sock_srv_t *srv)
{
    return srv && srv->count ? srv->sockets[0] : 0;
}

void sock_server_conn_done(sock_srv_t *srv)
{
    if (!srv || !srv->max_conns)
        return;
    std::atomic<u32> &live = srv->conns->live;
    u32 n = live.load(std::memory_order_acquire);
    while (n && !live.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
}

u32 sock_server_conns(sock_srv_t *srv)
{
    return srv ? srv->conns->live.load(std::memory_order_acquire) : 0;
}

u32 sock_server_refused(sock_srv_t *srv)
{
    return srv ? srv->conns->refused.load(std::memory_order_acquire) : 0;
}

os_socket_t sock_server2(const char *addr, int port, u32 *port_out, int reuse, int buff_size,
                         int backlog)
{
    const os_socket_t s = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET);
    if (!s) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "os_socket_init error: ");
        return 0;
    }
    if (reuse)
        os_socket_reuse_addr_port(s);
    os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1);
    if (buff_size > 0) {
        os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, buff_size);
        os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, buff_size);
    }
    os_ipaddr_t a{};
    if (port < 0 || port > 65535 ||
        !os_ipaddr_set(&a, addr && *addr ? addr : "0.0.0.0", static_cast<u16>(port), 1) ||
        !os_socket_bind(s, &a)) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "os_socket_bind port %d error: ", port);
        os_socket_exit(s);
        return 0;
    }
    if (port == 0 && port_out) {
        os_ipaddr_t local{};
        if (os_socket_local(s, &local))
            *port_out = os_ipaddr_port(&local);
    }
    if (!os_socket_listen(s, backlog > 0 ? backlog : static_cast<int>(SOCK_SRV_BACKLOG_DEF))) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "os_socket_listen error: ");
        os_socket_exit(s);
        return 0;
    }
    return s;
}

os_socket_t sock_server(const char *addr, int port, int reuse, int buff_size, int backlog)
{
    return sock_server2(addr, port, nullptr, reuse, buff_size, backlog);
}

// Single-connection acceptor ------------------------------------------------------

int sock_acceptor_proc(os_socket_t sock, const os_ipaddr_t *, void *arg)
{
    auto *acc = static_cast<sock_acceptor_t *>(arg);
    os_socket_t none = 0;
    if (!__atomic_compare_exchange_n(&acc->sock, &none, sock, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        // Only the first connection is wanted; later ones must not leak.
        os_socket_exit(sock);
        return 0;
    }
    pcond_signal(acc->event);
    return 0;
}

namespace
{

sock_acceptor_t *acceptor_new(sock_srv_opts_t *opts)
{
    auto *acc = new (std::nothrow) sock_acceptor_t{};
    if (!acc)
        return nullptr;
    acc->event = pcond_new();
    if (!acc->event) {
        delete acc;
        return nullptr;
    }
    opts->callback = sock_acceptor_proc;
    opts->arg = acc;
    return acc;
}

} // namespace

sock_acceptor_t *sock_acceptor_open(const char *list, int port, sock_srv_opts_t *opts)
{
    sock_acceptor_t *acc = opts ? acceptor_new(opts) : nullptr;
    if (!acc)
        return nullptr;
    acc->srv = sock_tcp_server_bind(list, port, opts);
    if (!acc->srv) {
        sock_acceptor_close(acc);
        return nullptr;
    }
    return acc;
}

sock_acceptor_t *sock_acceptor_open_range(const char *list, int first, int end,
                                          sock_srv_opts_t *opts)
{
    sock_acceptor_t *acc = opts ? acceptor_new(opts) : nullptr;
    if (!acc)
        return nullptr;
    if (first == 0 || first > end) {
        acc->srv = sock_tcp_server_bind(list, 0, opts);
    } else {
        for (int p = first; p < end && !acc->srv; p++)
            acc->srv = sock_tcp_server_bind(list, p, opts);
    }
    if (!acc->srv) {
        sock_acceptor_close(acc);
        return nullptr;
    }
    return acc;
}

os_socket_t sock_accept_wait(sock_acceptor_t *acc, u32 n)
{
    if (!acc)
        return 0;
    auto stored = [acc] { return __atomic_load_n(&acc->sock, __ATOMIC_ACQUIRE) != 0; };
    if (!stored())
        (void)pcond_wait_until(acc->event, static_cast<i32>(n), stored);
    const os_socket_t s = __atomic_load_n(&acc->sock, __ATOMIC_ACQUIRE);
    if (s)
        __atomic_store_n(&acc->taken, 1u, __ATOMIC_RELEASE);
    return s;
}

int sock_acceptor_close(sock_acceptor_t *acc)
{
    if (!acc)
        return 0;
    sock_server_close(acc->srv);
    const os_socket_t s = __atomic_load_n(&acc->sock, __ATOMIC_ACQUIRE);
    if (s && !__atomic_load_n(&acc->taken, __ATOMIC_ACQUIRE))
        os_socket_exit(s);
    pcond_free(acc->event);
    delete acc;
    return 0;
}
