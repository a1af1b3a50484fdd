// Server core: the command table, listeners and session threads.
#include "libkpmo/server/sd_server.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_secrets.h"
#include "libkpmo/server/sd_vfile.h"
#include "liblog/log.h"
#include "libnet/net.h"
#include "libnet/sock_srv.h"
#include "libpal/basic/pl_burst.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_rows.h"
#include "libpal/basic/pl_time.h"
#include "libpal/network/os_sock.h"
#include "libpal/os/os_file.h"
#include "libssl/ssl.h"

namespace
{

// Most slices the library above may hand in.
constexpr u32 k_nslices = 32;
constexpr u32 k_nops = 16;

// The full server's commands and operations, handed in once from above.
struct full_server {
    const sd_ns_slice_t *const *ops = nullptr;
    u32 nops = 0;
    sd_cmd_table_t table{nullptr, 0};
    std::atomic<bool> set{false};
};
full_server g_full;

// The server: its settings, listeners, session pool (sd_ctx) and what it serves.
struct server_state {
    // The start's record, NULL while stopped; sessions and handlers read it
    // from their own threads.
    std::atomic<sd_srv_conf_t *> conf{nullptr};
    // The table with a caller's extra rows first; fixed while the server runs.
    sd_srv_extra_t extra{};
    const sd_cmd_slice_t *slices[k_nslices + 1] = {};
    sd_cmd_table_t table{nullptr, 0};
    const sd_ns_slice_t *ops[k_nops + 1] = {};
    u32 nops = 0;
    ssl_srv_conf_t *ssl_conf;
    // The listeners: the start and the stop's alone, under g_listeners_mu.
    sd_listener_t *kpp;
    sd_listener_t *kpps;
    // Their bound ports, for any thread (0: none).
    std::atomic<u32> kpp_port;
    std::atomic<u32> kpps_port;
    std::atomic<int> running;
};
server_state g_srv;

// A start and a stop run one at a time: a stop waits for the start it
// meets, which opens no further listener once the stop is asked.
std::mutex g_listeners_mu;
std::atomic<bool> g_listeners_stop_asked{false};

int accept_proc(os_socket_t sock, const os_ipaddr_t *peer, void *arg);

// Refused connections are logged at most once a second: a flood of them
// must not become a flood of lines.
pl_burst_t g_refused;

void log_refused(const char *ip, const char *why)
{
    u32 quiet = 0;
    if (pl_burst_note(&g_refused, os_clock_ms(), 1000, 1000, &quiet) == PL_BURST_QUIET)
        return;
    if (quiet != 0)
        LOGW("cli_ip=[%s] connection refused: %s (%u more refused since the last line)\n", ip, why,
             quiet);
    else
        LOGW("cli_ip=[%s] connection refused: %s\n", ip, why);
}

// Connections whose session could not be had (its record or its thread:
// memory or threads are short): the first of a burst is logged with its
// cause, the others are counted and told in one line when the burst is over.
pl_burst_t g_no_session;
constexpr u32 k_no_session_gap_ms = 1000;
constexpr u32 k_no_session_every_ms = 10000;

void no_session_tell(u32 n)
{
    if (n != 0)
        LOGW("%u more connections were closed without a session since the last line\n", n);
}

int no_grow(blob_buf_t *, int)
{
    return 0;
}

// Tells a plain connection why it gets no session, as the reply to the
// request it sends first: a new socket's buffer takes the frame at once,
// and it is made without allocating. A TLS connection needs a session for
// its handshake: nothing can be sent there. true when it was sent.
bool answer_no_session(os_socket_t sock, bool tls, const char *text)
{
    if (tls)
        return false;
    alignas(8) u8 room[512];
    blob_buf_t b{nullptr, no_grow, sizeof(room), room};
    if (sd_reply_put_status_text(&b, VERR_NO_MEMORY, text) != 0)
        return false;
    const u32 word = pl_get_be32(room);
    const u32 root = kpmo_frame_root_len(word);
    u8 frame[KPMO_FRAME_HEAD_LEN + sizeof(room)];
    kpmo_frame_head_put(frame, KPMO_VER_REPLY, KPMO_CMD_REPLY, word);
    memcpy(frame + KPMO_FRAME_HEAD_LEN, room + 4, root - 4);
    const size_t n = KPMO_FRAME_HEAD_LEN + root - 4;
    return send(os_socket_fd(sock), frame, n, MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(n);
}

// A connection that gets no session: what it lacks (err: ENOMEM for the
// session's record, else the system's refusal of its thread), told to the
// client and to the log, once a burst.
void no_session(const char *ip, os_socket_t sock, bool tls, bool thread, int err)
{
    const char *why = strerrordesc_np(err) != nullptr ? strerrordesc_np(err) : "unknown error";
    char text[200];
    snprintf(text, sizeof(text),
             "no session can start now: the server %s for it (%s); try again later",
             thread ? "cannot make a thread" : "has no memory", why);
    const bool told = answer_no_session(sock, tls, text);
    u32 more = 0;
    const int say = pl_burst_note(&g_no_session, os_clock_ms(), k_no_session_gap_ms,
                                  k_no_session_every_ms, &more);
    if (say == PL_BURST_FIRST) {
        no_session_tell(more);
        LOGE("cli_ip=[%s] %s: the connection is closed%s\n", ip, text,
             told ? " with that answer" : "");
    } else if (say == PL_BURST_COUNT) {
        LOGE("cli_ip=[%s] %s: the connection is closed, and %u more since the last line\n", ip,
             text, more);
    }
}

u32 thread_entry(void *arg)
{
    return (u32)sd_srv_thread(static_cast<sd_ctx_t *>(arg));
}

// Before login a session reads with at most the time left to its deadline,
// so a silent or trickling peer is dropped on time.
bool arm_read_timeout(sd_ctx_t *ctx)
{
    const u32 rt = ctx->conf->read_timeout;
    if (ctx->logged_in || ctx->login_deadline == 0) {
        ctx->nc.read_timeout = rt;
        return true;
    }
    const u64 now = sd_clock_ms();
    if (now >= ctx->login_deadline)
        return false;
    const u64 left = ctx->login_deadline - now;
    ctx->nc.read_timeout = (rt != 0 && rt < left) ? rt : (u32)left;
    return true;
}

} // namespace

int sd_server_register(const sd_cmd_slice_t *const *cmds, u32 ncmds,
                       const sd_ns_slice_t *const *ops, u32 nops)
{
    if (ncmds > k_nslices || nops > k_nops || g_full.set.load())
        return -1;
    g_full.ops = ops;
    g_full.nops = nops;
    g_full.table = sd_cmd_table_t{cmds, ncmds};
    g_full.set.store(true);
    return 0;
}

const sd_cmd_table_t *sd_cmd_table(void)
{
    return &g_full.table;
}

const sd_cmd_t *sd_cmd_find(const sd_cmd_table_t *table, u32 code)
{
    for (u32 i = 0; i < table->n; i++) {
        const sd_cmd_slice_t *s = table->slices[i];
        for (u32 j = 0; j < s->n; j++)
            if (s->rows[j].proto->code == code)
                return &s->rows[j];
    }
    return nullptr;
}

const blobmsg_policy_t *sd_cmd_policy(u32 code, u32 *n)
{
    const sd_proto_t *p = sd_proto_find(code);
    *n = p != nullptr ? p->req.n : 0;
    return p != nullptr ? p->req.rows : nullptr;
}

const sd_cmd_table_t *sd_server_table(void)
{
    return g_srv.running.load() ? &g_srv.table : &g_full.table;
}

const sd_ns_slice_t *const *sd_server_ops(u32 *n)
{
    if (g_srv.running.load() && g_srv.nops != 0) {
        *n = g_srv.nops;
        return g_srv.ops;
    }
    *n = g_full.nops;
    return g_full.ops;
}

const sd_ns_op_t *sd_ns_find(u32 code, u32 encoding)
{
    u32 n = 0;
    const sd_ns_slice_t *const *ops = sd_server_ops(&n);
    // The two encodings may give one code different operations.
    return pl_rows_find(ops, n, code,
                        [&](const sd_ns_op_t &op) { return (op.flags & encoding) != 0; });
}

sd_srv_conf_t *sd_srv_conf(void)
{
    sd_srv_conf_t *c = g_srv.conf.load(std::memory_order_acquire);
    return c != nullptr ? c : &g_srv_conf;
}

sd_srv_conf_t *sd_ctx_conf(const sd_ctx_t *ctx)
{
    return ctx != nullptr && ctx->conf != nullptr ? ctx->conf : sd_srv_conf();
}

int sd_server_exit(void)
{
    LOGV("==>\n");
    kpmo_stop_server();
    kpmo_srv_conf_free();
    return 0;
}

namespace
{

int accept_proc(os_socket_t sock, const os_ipaddr_t *peer, void *arg)
{
    const sd_listener_t *l = static_cast<const sd_listener_t *>(arg);
    sd_srv_conf_t *conf = g_srv.conf.load(std::memory_order_acquire);
    if (conf->max_clients != 0 && ctx_count() >= conf->max_clients) {
        // With its port; an IPv6 address is bracketed once ("[v6]:port").
        char addr[96] = "";
        net_ipaddr_cstr(peer, addr, sizeof(addr));
        const bool v6 = addr[0] == '[';
        LOGW("cli_ip=%s%s%s error: too many connected, please try later [max_clients=%d]\n",
             v6 ? "" : "[", addr, v6 ? "" : "]", (int)conf->max_clients);
        sock_tcp_close(sock);
        return -1;
    }
    char ip[OS_IPADDR_CSTR_MAXN] = "?";
    os_ipaddr_ip_cstr(peer, ip, sizeof(ip));
    errno = 0;
    sd_ctx_t *ctx = ctx_malloc();
    if (ctx == nullptr) {
        if (errno == ESHUTDOWN || g_listeners_stop_asked.load())
            LOGD("cli_ip=[%s] closed: the server stops\n", ip);
        else
            no_session(ip, sock, l->tls != 0, false, ENOMEM);
        sock_tcp_close(sock);
        return -1;
    }
    ctx->peer = *peer;
    snprintf(ctx->ip, sizeof(ctx->ip), "%.*s", int(sizeof(ctx->ip) - 1), ip);
    const char *why = nullptr;
    if (ctx_preauth_take(ctx, conf, &why) != 0) {
        // The refusal names the setting that made it.
        char text[160];
        if (strcmp(why, SD_WHY_STARTUPS) == 0)
            snprintf(text, sizeof(text), "%s (max_startups=%u:%u:%u)", why, conf->startups_begin,
                     conf->startups_rate, conf->startups_full);
        else if (strcmp(why, SD_WHY_STARTUPS_PER_ADDR) == 0)
            snprintf(text, sizeof(text), "%s (max_startups_per_addr=%u)", why,
                     conf->startups_per_addr);
        else
            snprintf(text, sizeof(text), "%s", why);
        log_refused(ctx->ip, text);
        sock_tcp_close(sock);
        ctx_free_fix(ctx); // a new session is freed at its end
        return -1;
    }
    ctx->nc.type = NET_SOCK_TYPE;
    ctx->nc.sock = sock;
    ctx->nc.read_timeout = conf->read_timeout;
    ctx->conf = conf;
    ctx->tls = (u8)l->tls;
    if (conf->login_timeout != 0)
        ctx->login_deadline = sd_clock_ms() + conf->login_timeout;
    net_set_deadline(&ctx->nc, conf->login_timeout != 0 ? os_clock_ms() + conf->login_timeout : 0);
    no_session_tell(pl_burst_end(&g_no_session, os_clock_ms(), k_no_session_gap_ms));
    errno = 0;
    if (ctx_start_thread(ctx, l->tls ? "kpps_cli" : "kpp_cli", thread_entry) != 0) {
        const int err = errno;
        if (g_listeners_stop_asked.load())
            LOGD("cli_ip=[%s] closed: the server stops\n", ctx->ip);
        else
            no_session(ctx->ip, sock, ctx->tls != 0, true, err != 0 ? err : EAGAIN);
        ctx_free_fix(ctx);
        return -1;
    }
    return 0;
}

} // namespace

int sd_srv_thread(sd_ctx_t *ctx)
{
    LOGD("ctx=0x%zx ip=[%s]==>\n", (size_t)ctx, ctx->ip);
    // A re-attached session goes on with the TLS session of the connection
    // it was handed.
    if (ctx->tls && ctx->nc.ssl == nullptr) {
        sd_state_set(ctx, SD_STATE_HANDSHAKE);
        if (!arm_read_timeout(ctx) || g_srv.ssl_conf == nullptr) {
            LOGE("ip=[%s] kpps: no TLS session can start\n", ctx->ip);
            ctx_free_fix(ctx);
            return -1;
        }
        if (ssl_srv_new(g_srv.ssl_conf, &ctx->nc) == nullptr) {
            LOGW("ip=[%s] kpps handshake failed: %s\n", ctx->ip, verror_msg(&ctx->nc.err));
            ctx_free_fix(ctx);
            return -1;
        }
    }
    // A small request's header and body come in one receive (a TLS session
    // reads ahead on its own); a re-attached session has the buffer it was
    // handed.
    if (ctx->nc.ssl == nullptr && ctx->nc.ra_buf == nullptr)
        (void)net_set_read_ahead(&ctx->nc, SD_READ_AHEAD);
    sd_state_set(ctx, ctx->logged_in ? SD_STATE_LOGGED_IN : SD_STATE_PRELOGIN);
    // A request that waits on a file ends on a stop or when the peer goes.
    os_file_set_wait_check(srv_wait_check, ctx);
    for (;;) {
        if (!arm_read_timeout(ctx)) {
            LOGD("ip=[%s] login timeout\n", ctx->ip);
            break;
        }
        u32 cmd = 0;
        const int r = srv_recv_request(ctx, &cmd);
        if (r != SRV_RECV_OK) {
            const u32 stop = __atomic_load_n(&ctx->nc.req_stop, __ATOMIC_ACQUIRE);
            if (stop != 0) {
                LOGD("ctx->nc.req_stop=%d exit\n", (int)stop);
                break;
            }
            if (r == SRV_RECV_NONE) {
                const u32 idle = ctx->conf->idle_session_timeout;
                if (idle != 0 &&
                    sd_clock_ms() - __atomic_load_n(&ctx->last_active, __ATOMIC_RELAXED) >= idle) {
                    LOGD("idle session timeout");
                    break;
                }
                continue;
            }
            if (r == SRV_RECV_BUDGET || r == SRV_RECV_NOMEM) {
                // The frame was read: the connection stays in step.
                if (srv_send_error_reply(ctx, VERR_NO_MEMORY,
                                         r == SRV_RECV_BUDGET ? SD_BUDGET_TEXT
                                                              : verr2str(VERR_NO_MEMORY)) != 0)
                    break;
                continue;
            }
            if (r == SRV_RECV_MAGIC)
                LOGD("ret=%d RET_DATA_ERROR\n", r);
            else if (r != SRV_RECV_CONN)
                LOGD("srv_recv error ret=%d!!\n", r);
            break;
        }
        const int end = sd_dispatch(ctx, &g_srv.table, cmd);
        // A large frame's buffer goes back at once; up to the usual request
        // size it is kept for the next one.
        srv_recv_buf_shrink(ctx, SD_RECV_BUF_INIT);
        if (end != 0)
            break;
        if (ctx->shell_mode) {
            LOGD("shell_mode exit");
            break;
        }
        if (ctx->nc.sock == 0)
            break; // the connection went to another session
    }
    LOGD("ctx=0x%zx <==\n", (size_t)ctx);
    os_file_set_wait_check(nullptr, nullptr);
    ctx_free_fix(ctx);
    return 0;
}

void srv_tell_bursts(void)
{
    no_session_tell(pl_burst_end(&g_no_session, os_clock_ms(), k_no_session_gap_ms));
}

int srv_start_thread_work(sd_ctx_t *ctx)
{
    if (ctx->thread != nullptr)
        return 0;
    return ctx_start_thread(ctx, ctx->tls ? "kpps_cli" : "kpp_cli", thread_entry);
}

sd_listener_t *srv_listen_start(const char *addrs, u32 port, u32 tls)
{
    sd_listener_t *l = static_cast<sd_listener_t *>(calloc(1, sizeof(sd_listener_t)));
    if (l == nullptr)
        return nullptr;
    l->tls = tls;
    sock_srv_opts_t o{};
    o.name = tls ? "kpps" : "kpp";
    o.log_binds = 1;
    o.reuse = 1;
    o.recv_buff_size = 0x100000;
    o.send_buff_size = 0x100000;
    o.backlog = sd_srv_conf()->listen_backlog;
    o.callback = accept_proc;
    o.arg = l;
    verror_t err{};
    o.errp = &err;
    l->srv =
        sock_tcp_server_bind(addrs != nullptr && addrs[0] != '\0' ? addrs : nullptr, (int)port, &o);
    if (l->srv == nullptr) {
        // The socket layer tells a refused bind at debug level alone (a
        // machine without IPv6); here it ends the listener.
        LOGE("%s listener: %s\n", o.name,
             err.code != 0 ? verror_msg(&err) : "no address could be bound");
        free(l);
        return nullptr;
    }
    l->port = o.port;
    return l;
}

int sd_server_stop(sd_listener_t *l)
{
    LOGV("==>\n");
    if (l == nullptr)
        return -1;
    sock_server_close(l->srv);
    free(l);
    return 0;
}

u32 kpmo_server_port(u32 tls)
{
    return tls ? g_srv.kpps_port.load() : g_srv.kpp_port.load();
}

int kpmo_start_server(void)
{
    return kpmo_start_server2(nullptr);
}

int kpmo_start_server2(const sd_srv_extra_t *extra)
{
    return sd_server_start(&g_srv_conf, extra);
}

namespace
{

// REQUIRES: g_listeners_mu held.
void stop_locked()
{
    if (g_srv.running.exchange(0) == 0)
        return;
    LOGV("==>\n");
    // Listeners first: an accept during the session stop would take a
    // session from a pool that is being destroyed.
    g_srv.kpp_port.store(0);
    g_srv.kpps_port.store(0);
    if (g_srv.kpp != nullptr) {
        sd_server_stop(g_srv.kpp);
        g_srv.kpp = nullptr;
    }
    if (g_srv.kpps != nullptr) {
        sd_server_stop(g_srv.kpps);
        g_srv.kpps = nullptr;
    }
    ctx_wait_free_all();
    // No session is left to use them: the TLS settings were the start's,
    // the record stays its caller's.
    if (g_srv.ssl_conf != nullptr) {
        ssl_srv_conf_free(g_srv.ssl_conf);
        g_srv.ssl_conf = nullptr;
    }
    g_srv.conf.store(nullptr, std::memory_order_release);
    sd_secrets_forget();
    LOGV("<==\n");
}

// A stop was asked while the start ran: what it made goes again.
// REQUIRES: g_listeners_mu held.
bool start_stopped()
{
    if (!g_listeners_stop_asked.load())
        return false;
    LOGD("a stop came during the start: no listener opens\n");
    stop_locked();
    return true;
}

} // namespace

int sd_server_start(sd_srv_conf_t *c, const sd_srv_extra_t *extra)
{
    if (c == nullptr)
        return -1;
    std::lock_guard<std::mutex> life(g_listeners_mu);
    if (g_srv.running.load() != 0)
        return g_srv.conf.load() == c ? 0 : -1;
    // What the server serves is fixed before any session can look at it.
    g_srv.extra = extra != nullptr ? *extra : sd_srv_extra_t{};
    u32 n = 0;
    if (g_srv.extra.cmds.n != 0)
        g_srv.slices[n++] = &g_srv.extra.cmds;
    for (u32 i = 0; i < g_full.table.n; i++)
        g_srv.slices[n++] = g_full.table.slices[i];
    g_srv.table = sd_cmd_table_t{g_srv.slices, n};
    n = 0;
    if (g_srv.extra.ops.n != 0)
        g_srv.ops[n++] = &g_srv.extra.ops;
    for (u32 i = 0; i < g_full.nops; i++)
        g_srv.ops[n++] = g_full.ops[i];
    g_srv.nops = n;
    g_srv.running.store(1);
    // Set before any listener: the first session already reads it.
    g_srv.conf.store(c, std::memory_order_release);
    if (sd_conf_apply(c) != 0 || ctx_init() != 0) {
        g_srv.conf.store(nullptr);
        g_srv.running = 0;
        return -1;
    }
    vf_init(); // block devices become reachable through BDEV opens
    // After the block layer chose its client files, before any session.
    sd_secrets_record(c);
    path_rules_warn_unbounded(c);
    sd_secrets_warn_reach(c);
    if (c->kpp_server_port != 0) {
        if (start_stopped())
            return -1;
        g_srv.kpp = srv_listen_start(c->kpp_server_addr, c->kpp_server_port, 0);
        if (g_srv.kpp == nullptr) {
            LOGE("kpp_server_start failed\n");
            stop_locked();
            return -1;
        }
        g_srv.kpp_port.store(g_srv.kpp->port);
    }
    if (c->kpps_server_port == 0)
        return start_stopped() ? -1 : 0;
    const char *crt = c->kpps_crt_file != nullptr ? c->kpps_crt_file : "";
    const char *key = c->kpps_key_file != nullptr ? c->kpps_key_file : "";
    LOGV("cert_file=[%s] key_file=[%s]\n", crt, key);
    if (crt[0] == '\0' || key[0] == '\0')
        return start_stopped() ? -1 : 0;
    if ((g_srv.ssl_conf = ssl_srv_conf_new(crt, key)) == nullptr)
        return start_stopped() ? -1 : 0;
    if (start_stopped())
        return -1;
    g_srv.kpps = srv_listen_start(c->kpps_server_addr, c->kpps_server_port, 1);
    if (g_srv.kpps == nullptr)
        LOGE("kpps_server_start failed\n");
    else
        g_srv.kpps_port.store(g_srv.kpps->port);
    return start_stopped() ? -1 : 0;
}

void kpmo_server_stop_ask(void)
{
    g_listeners_stop_asked.store(true);
}

int kpmo_stop_server(void)
{
    // Seen by a start that holds the lock: it ends early.
    g_listeners_stop_asked.store(true);
    std::lock_guard<std::mutex> life(g_listeners_mu);
    stop_locked();
    g_listeners_stop_asked.store(false);
    return 0;
}
