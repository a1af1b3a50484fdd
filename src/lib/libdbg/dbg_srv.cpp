// The debug shell server: a TCP listener with a thread per connection and
// a named-pipe pair served one client at a time.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "libdbg/dbgsh.h"
#include "liblog/log.h"
#include "libnet/net.h"
#include "libnet/sock_srv.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/network/os_sock.h"
#include "libpal/basic/pl_time.h"
#include "libpal/os/os_name_pipe.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_cmp.h"
#include "libpal/string/url.h"
#include "libpwd/libpwd.h"
#include "libsh/libsh.h"

#define DBGSRV_TCP  0u
#define DBGSRV_PIPE 1u

struct dbgsrv_t {
    u32 kind;
    std::string secret;
    std::atomic<u32> sessions{0};
    // TCP
    ipcheck_t *guard = nullptr; // wrong secrets per host; NULL: none counted
    u32 port = 0;
    sock_tcp_ctx_t *workers = nullptr;
    sock_srv_t *listener = nullptr;
    // pipe
    std::string pipe_name;
    os_name_pipe_srv_t *pipe = nullptr;
    os_thread_t *thread = nullptr;
    std::atomic<u32> stop{0};
    // Set by the pipe thread as it ends and by a close that stopped waiting
    // for it: whichever comes second frees the record.
    std::atomic<u32> parted{0};
};

namespace
{

// One TCP connection: the worker context's head first.
struct dbg_conn_t {
    sock_tcp_obj_t head;
    dbgsrv_t *srv;
    u32 loopback;
    os_ipaddr_t peer; // wrong secrets count for its host
    char ip[80];      // the peer's address without port
    libsh_ctx_t ctx;
};

// The answer to a first line when memory runs out, NUL included.
constexpr char k_no_memory[] = "error: the debug shell ran out of memory; try again later";

// The name the tracker counts wrong secrets under: a blank keeps it apart
// from every user name.
constexpr char k_guard_user[] = "debug shell";

// How often a stop tries again to release a pipe thread on its way to wait
// for a client.
constexpr u64 k_release_retry_ms = 10;

std::atomic<u32> g_auth_ms{DBGSH_AUTH_WAIT_MS};
std::atomic<u32> g_fail_count{5};
std::atomic<u32> g_fail_wait_m{60};
std::mutex g_own_lock;
dbgsrv_t *g_own = nullptr;

// The counter of wrong secrets of a TCP server, from the settings.
ipcheck_t *new_guard()
{
    libpwd_conf_t pc{};
    pc.login_fail_count = g_fail_count.load();
    pc.login_fail_wait_m = g_fail_wait_m.load();
    return ipcheck_init(&pc);
}

void free_srv(dbgsrv_t *srv)
{
    ipcheck_exit(srv->guard);
    explicit_bzero(srv->secret.data(), srv->secret.size());
    delete srv;
}

// Reads the first line (up to NUL or line feed, carriage returns dropped)
// a byte at a time, so that nothing of the next line is taken from the
// stream the shell loop reads next. 1 read, 0 over-long, -1 closed/late.
int read_secret_line(net_t *nc, std::string *out)
{
    out->clear();
    for (;;) {
        char c;
        const int n = net_read(nc, &c, 1);
        if (n != 1)
            return -1;
        if (c == '\0' || c == '\n')
            return 1;
        if (c == '\r')
            continue;
        if (out->size() >= DBGSH_SECRET_MAX)
            return 0;
        out->push_back(c);
    }
}

// The first exchange: true when the peer sent the secret (and was told
// "ok"); otherwise the peer was told why and the caller ends the session.
// addr: the address wrong secrets are counted for, NULL for none.
bool check_secret(dbgsrv_t *srv, net_t *nc, const char *peer, const os_ipaddr_t *addr)
{
    std::string got;
    const int r = read_secret_line(nc, &got);
    bool ok = r == 1 && str_ct_equal(got.c_str(), srv->secret.c_str()) == 1;
    explicit_bzero(got.data(), got.size());
    if (r < 0) {
        LOGI("[%s]: no secret came; session closed\n", peer);
        return false;
    }
    ipcheck_t *guard = addr != nullptr ? srv->guard : nullptr;
    std::string answer = ok ? DBGSH_AUTH_OK : DBGSH_AUTH_REFUSED;
    char blocked[LIBPWD_ERR_SIZE] = "";
    // Waits here for its turn when the host or the server is paced.
    const int rc = ipcheck_check(guard, addr, k_guard_user, blocked);
    if (rc == LIBPWD_BLOCKED || rc == LIBPWD_BUSY) {
        // Even the right secret: the lock and the pace are what stop a
        // guesser.
        ok = false;
        answer = std::string("error: ") + blocked;
        LOGW("[%s]: debug shell refused: %s\n", peer, blocked);
    } else if (ok) {
        ipcheck_login_ok(guard, addr, k_guard_user);
    } else {
        LOGW("[%s]: debug shell secret refused\n", peer);
        ipcheck_login_failed(guard, addr, k_guard_user);
    }
    if (net_write(nc, answer.c_str(), static_cast<u32>(answer.size()) + 1) < 0)
        ok = false;
    return ok;
}

// The first exchange at the edge of memory: 1 let in, 0 refused (the peer
// was told why), -1 memory ran out (the peer told so, logged once a burst).
int first_exchange(dbgsrv_t *srv, net_t *nc, const char *peer, const os_ipaddr_t *addr)
{
    const int rc = pl_nothrow(-1, [&] { return check_secret(srv, nc, peer, addr) ? 1 : 0; });
    if (rc >= 0)
        return rc;
    (void)net_write(nc, k_no_memory, sizeof(k_no_memory));
    char text[200];
    snprintf(text, sizeof(text),
             "debug shell [%s]: the secret's check ran out of memory: answered with an error",
             peer);
    sock_conn_short(text);
    return -1;
}

void netsh_srv_thread(sock_tcp_obj_t *obj)
{
    auto *c = reinterpret_cast<dbg_conn_t *>(obj);
    LOGV("==>\n");
    libsh_ctx_t *ctx = &c->ctx;
    memset(ctx, 0, sizeof(*ctx));
    // The shell loop closes its connection when it ends, while the worker
    // context may shut the object's socket down at the same time: the loop
    // gets a descriptor of its own on the same socket, the object keeps its
    // one for the context to shut down and close.
    const int fd = fcntl(os_socket_fd(obj->net.sock), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        LOGE("dup error: %s\n", strerror(errno));
        sock_tcp_ctx_close(obj->ctx, obj);
        return;
    }
    net_t net{};
    libsh_loop_ctx_init(ctx, &net, LIBSH_MODE_NET, os_socket_of(fd));
    const u32 auth_ms = g_auth_ms.load();
    net.read_timeout = auth_ms;
    net_set_deadline(&net, os_clock_ms() + auth_ms);
    const bool ok = first_exchange(c->srv, &net, c->ip, &c->peer) == 1;
    net_set_deadline(&net, 0);
    net.read_timeout = 1000;
    if (ok) {
        c->srv->sessions.fetch_add(1);
        if (!c->loopback)
            ctx->deny |= LIBSH_DENY_REMOTE;
        libsh_loop_imp(ctx);
    } else {
        net_close(&net);
    }
    sock_tcp_ctx_close(obj->ctx, obj);
    LOGV("<==\n");
}

int accept_proc(os_socket_t sock, const os_ipaddr_t *peer, void *arg)
{
    auto *srv = static_cast<dbgsrv_t *>(arg);
    sock_tcp_obj_t *obj = sock_tcp_ctx_alloc(srv->workers, sock);
    if (obj == nullptr) {
        // What refused it (the connections' bound, memory) said so.
        LOGD("debug shell: a connection closed unserved\n");
        os_socket_exit(sock);
        return -1;
    }
    auto *c = reinterpret_cast<dbg_conn_t *>(obj);
    c->srv = srv;
    c->loopback = peer != nullptr && os_ipaddr_ip_is_loopback(peer) ? 1u : 0u;
    snprintf(c->ip, sizeof(c->ip), "?");
    os_ipaddr_clear(&c->peer);
    if (peer != nullptr) {
        c->peer = *peer;
        os_ipaddr_ip_cstr(peer, c->ip, sizeof(c->ip));
    }
    if (sock_tcp_ctx_start(obj, srv->workers) != 0) {
        // The refused thread was logged where it was refused, once a burst.
        LOGD("debug shell: a connection closed unserved (no thread for it)\n");
        return -1;
    }
    return 0;
}

// A pipe name: the URL's path without '\' and '/'.
std::string pipe_name_of(const char *path)
{
    std::string name;
    for (const char *p = path; *p; ++p)
        if (*p != '/' && *p != '\\')
            name.push_back(*p);
    return name;
}

u32 pipe_srv_thread(void *arg)
{
    auto *srv = static_cast<dbgsrv_t *>(arg);
    LOGD("==>\n");
    while (srv->stop.load() == 0) {
        if (os_name_pipe_srv_wait_connect(srv->pipe) != 0)
            break;
        if (srv->stop.load() != 0)
            break;
        // The next client must not reach this session's FIFOs: it would
        // write into the stream this session still reads, or read its
        // replies. Failing that, the session is still served.
        os_name_pipe_srv_renew(srv->pipe);
        net_t net{};
        auto *ctx = static_cast<libsh_ctx_t *>(os_malloc0(sizeof(libsh_ctx_t)));
        if (ctx == nullptr) {
            // This client goes unserved; the next may find memory again.
            net.type = NET_PIPE_SRV_TYPE;
            net.pipe_srv = srv->pipe;
            (void)net_write(&net, k_no_memory, sizeof(k_no_memory));
            sock_conn_short("debug shell [pipe]: no memory for a session: answered with an error");
            continue;
        }
        libsh_loop_ctx_init(ctx, &net, LIBSH_MODE_PIPE, reinterpret_cast<uintptr_t>(srv->pipe));
        if (first_exchange(srv, &net, "pipe", nullptr) == 1) {
            srv->sessions.fetch_add(1);
            libsh_loop_imp(ctx);
        }
        os_free(ctx);
    }
    LOGD("<==\n");
    if (srv->parted.exchange(1) != 0) {
        os_name_pipe_srv_close(srv->pipe);
        free_srv(srv);
    }
    return 0;
}

dbgsrv_t *pipe_open(const char *name, const char *secret)
{
    if (strcmp(name, "stdio") == 0) {
        // The standard streams are the console's: a second shell there
        // would fight it for every line.
        LOGE("pipe [stdio]: the console serves the standard streams\n");
        return nullptr;
    }
    os_name_pipe_srv_t *pipe = os_name_pipe_srv_open(name);
    if (pipe == nullptr) {
        LOGE("os_name_pipe_srv_open [%s] error: %s\n", name, strerror(errno));
        return nullptr;
    }
    auto *srv = new (std::nothrow) dbgsrv_t;
    if (srv == nullptr) {
        os_name_pipe_srv_close(pipe);
        return nullptr;
    }
    srv->kind = DBGSRV_PIPE;
    srv->secret = secret;
    srv->pipe = pipe;
    srv->pipe_name = name;
    srv->thread = os_thread_init("pipe_srv", pipe_srv_thread, srv, 0);
    if (srv->thread == nullptr) {
        LOGE("pipe_srv thread not started\n");
        os_name_pipe_srv_close(pipe);
        free_srv(srv);
        return nullptr;
    }
    return srv;
}

bool secret_set(const char *secret)
{
    if (secret == nullptr || secret[0] == '\0') {
        LOGE("no debug shell secret is configured: the debug shell stays off\n");
        return false;
    }
    if (strlen(secret) < DBGSH_SECRET_MIN) {
        LOGE("the debug shell secret is shorter than %u characters: the debug shell stays off\n",
             DBGSH_SECRET_MIN);
        return false;
    }
    return true;
}

} // namespace

dbgsrv_t *dbgsrv_tcp_open(const char *addr, u32 *port, const char *secret)
{
    if (!secret_set(secret))
        return nullptr;
    auto *srv = new (std::nothrow) dbgsrv_t;
    if (srv == nullptr)
        return nullptr;
    srv->kind = DBGSRV_TCP;
    srv->secret = secret;
    if (g_fail_count.load() != 0 && (srv->guard = new_guard()) == nullptr) {
        free_srv(srv);
        return nullptr;
    }
    sock_tcp_ctx_opts_t wo{};
    wo.name = "netsh_srv";
    wo.obj_size = sizeof(dbg_conn_t);
    wo.thread_proc = netsh_srv_thread;
    srv->workers = sock_tcp_ctx_init(&wo);
    if (srv->workers == nullptr) {
        free_srv(srv);
        return nullptr;
    }
    sock_srv_opts_t so{};
    so.name = "netsh";
    so.log_binds = 1;
    so.reuse = 1;
    so.callback = accept_proc;
    so.arg = srv;
    const char *list = addr != nullptr && addr[0] != '\0' ? addr : DBGSH_DEF_ADDR;
    srv->listener = sock_tcp_server_bind(list, static_cast<int>(*port), &so);
    if (srv->listener == nullptr) {
        LOGE("debug shell: bind %s port %u failed\n", list, *port);
        sock_tcp_ctx_exit(srv->workers);
        free_srv(srv);
        return nullptr;
    }
    srv->port = so.port;
    *port = so.port;
    return srv;
}

dbgsrv_t *dbgsrv_open(const char *url, const char *secret)
{
    if (url == nullptr || !secret_set(secret))
        return nullptr;
    url_t u;
    char buf[URL_BUF_SIZE];
    if (url_parse_into(&u, buf, url) != 0) {
        LOGE("url_parse error\n");
        return nullptr;
    }
    if (strcmp(u.protocol, "tcp") == 0) {
        u32 port = u.port;
        return dbgsrv_tcp_open(u.host, &port, secret);
    }
    if (strcmp(u.protocol, "pipe") == 0)
        return pipe_open(pipe_name_of(u.path).c_str(), secret);
    LOGE("not supprot [%s]\n", u.protocol);
    return nullptr;
}

int dbgsrv_close(dbgsrv_t *srv)
{
    if (srv == nullptr)
        return 0;
    if (srv->kind == DBGSRV_TCP) {
        sock_server_close(srv->listener);
        sock_tcp_ctx_exit(srv->workers);
        free_srv(srv);
        return 0;
    }
    if (srv->kind != DBGSRV_PIPE) {
        LOGE("invalid type=%d\n", static_cast<int>(srv->kind));
        return -1;
    }
    srv->stop.store(1);
    // A thread waiting for its client is released by a client of our own.
    // That client must not wait itself: while a session runs nobody reads
    // the pair's names. The thread may be on its way to that wait, so the
    // release is tried again until the thread ended or the time is up.
    os_name_pipe_cli_t *waker = nullptr;
    const u64 end = os_clock_ms() + DBGSH_STOP_WAIT_MS;
    int ended;
    for (;;) {
        if (waker == nullptr)
            waker = os_name_pipe_cli_try_open(srv->pipe_name.c_str());
        const u64 now = os_clock_ms();
        const u64 left = now < end ? end - now : 0;
        const u64 slice = waker != nullptr ? left : std::min<u64>(left, k_release_retry_ms);
        ended = os_thread_wait(srv->thread, static_cast<i32>(slice), nullptr);
        if (ended != -2 || left == 0)
            break;
    }
    os_name_pipe_cli_close(waker);
    if (ended != 0) {
        // A client holds the pipe open: its read cannot be interrupted, so
        // the session runs until its client goes, and the thread frees what
        // it uses then.
        LOGW("pipe [%s]: a client still holds the debug shell; left running\n",
             srv->pipe_name.c_str());
        os_thread_exit(srv->thread);
        if (srv->parted.exchange(1) == 0)
            return 0;
    } else {
        os_thread_exit(srv->thread);
    }
    os_name_pipe_srv_close(srv->pipe);
    free_srv(srv);
    return 0;
}

void dbgsrv_set_auth_timeout(u32 ms)
{
    g_auth_ms.store(ms != 0 ? ms : DBGSH_AUTH_WAIT_MS);
}

void dbgsrv_set_fail_limit(u32 count, u32 wait_m)
{
    g_fail_count.store(count);
    g_fail_wait_m.store(wait_m);
}

u32 dbgsrv_port(const dbgsrv_t *srv)
{
    return srv != nullptr && srv->kind == DBGSRV_TCP ? srv->port : 0;
}

u32 dbgsrv_sessions(const dbgsrv_t *srv)
{
    return srv != nullptr ? srv->sessions.load() : 0;
}

int debug_shell_server_init(const char *addr, u32 port, const char *secret)
{
    std::lock_guard g(g_own_lock);
    if (g_own != nullptr)
        return 0;
    g_own = dbgsrv_tcp_open(addr, &port, secret);
    return g_own != nullptr ? 0 : -1;
}

int debug_shell_server_exit(void)
{
    LOGV("==>\n");
    std::lock_guard g(g_own_lock);
    dbgsrv_close(g_own);
    g_own = nullptr;
    return 0;
}

u32 debug_shell_server_port(void)
{
    std::lock_guard g(g_own_lock);
    return dbgsrv_port(g_own);
}
