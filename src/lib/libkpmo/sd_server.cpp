// Server core: command table, request schemas, listeners and session threads.
#include "libkpmo/sd_server.h"

#include <string.h>

#include <atomic>

#include "libkpmo/sd_comm.h"
#include "libkpmo/sd_dir.h"
#include "libkpmo/sd_info.h"
#include "libkpmo/sd_login.h"
#include "libkpmo/sd_open.h"
#include "libkpmo/sd_stat.h"
#include "libkpmo/sd_rw.h"
#include "libkpmo/sd_ioctl.h"
#include "libkpmo/sd_ioctl2.h"
#include "libkpmo/sd_vfile.h"
#include "liblog/log.h"
#include "libnet/net.h"
#include "libnet/sock_srv.h"
#include "libpal/basic/pl_time.h"
#include "libssl/ssl.h"

namespace
{

// Handlers of later command groups are installed into this table at start-up;
// until then a row answers as a command this server lacks.
sd_cmd_t g_cmds[] = {
    {"pread", 29, srv_cmd_unsupported},    {"read", 12, srv_cmd_unsupported},
    {"pwrite", 30, srv_cmd_unsupported},   {"write", 13, srv_cmd_unsupported},
    {"pwritx", 50, srv_cmd_unsupported},   {"readdir2", 44, srv_cmd_unsupported},
    {"readdir", 42, srv_cmd_unsupported},  {"finfo", 19, srv_cmd_unsupported},
    {"fstat", 21, srv_cmd_unsupported},    {"stat", 6, srv_cmd_unsupported},
    {"stat2", 7, srv_cmd_unsupported},     {"lstat2", 28, srv_cmd_unsupported},
    {"ioctl", 20, srv_cmd_unsupported},    {"ioctl2", 8, srv_cmd_unsupported},
    {"open", 10, srv_cmd_unsupported},     {"open2", 25, srv_cmd_unsupported},
    {"wopen", 24, srv_cmd_unsupported},    {"close", 11, srv_cmd_unsupported},
    {"opendir", 41, srv_cmd_unsupported},  {"opendir2", 45, srv_cmd_unsupported},
    {"closedir", 43, srv_cmd_unsupported}, {"seek", 15, srv_cmd_unsupported},
    {"fsync", 14, srv_cmd_unsupported},    {"ftruncate", 16, srv_cmd_unsupported},
    {"fstat2", 26, srv_cmd_unsupported},   {"lsetxattr", 9, srv_cmd_unsupported},
    {"futime", 22, srv_cmd_unsupported},   {"futime2", 27, srv_cmd_unsupported},
    {"flock", 23, srv_cmd_unsupported},    {"info", 4, srv_cmd_unsupported},
    {"statfs", 5, srv_cmd_unsupported},    {"lsblk", 3, srv_cmd_unsupported},
    {"init", 1, srv_cmd_unsupported},      {"init2", 90, srv_cmd_unsupported},
    {"init3", 91, srv_cmd_unsupported},    {"exit", 2, srv_cmd_unsupported},
    {nullptr, 0xFFFFFFFFu, nullptr},
};

// Payload attribute types of the schemas.
constexpr u32 BIN = 3, STR = 4, I64 = 5, I32 = 6;

const blobmsg_policy_t p_init[] = {{"user", STR}, {"passwd", STR}};
const blobmsg_policy_t p_init2[] = {{"user", STR}, {"ver", I32}};
const blobmsg_policy_t p_init3[] = {{"lkey", STR}};
const blobmsg_policy_t p_path[] = {{"path", STR}};
const blobmsg_policy_t p_lsetxattr[] = {
    {"path", STR}, {"name", STR}, {"flags", I32}, {"len", I32}, {"data", BIN}};
const blobmsg_policy_t p_open[] = {{"path", STR}, {"mode", I64}};
const blobmsg_policy_t p_open2[] = {{"path", STR}, {"flag", I32}, {"mode", I32}};
const blobmsg_policy_t p_wopen[] = {
    {"path", STR},       {"desire_access", I32}, {"share_mode", I32}, {"sec_attrib", STR},
    {"creat_disp", I32}, {"flag_attrib", I32},   {"temp_handle", I64}};
const blobmsg_policy_t p_fd[] = {{"fd", I64}};
const blobmsg_policy_t p_read[] = {{"fd", I64}, {"len", I32}};
const blobmsg_policy_t p_pread[] = {{"fd", I64}, {"len", I32}, {"offset", I64}};
const blobmsg_policy_t p_write[] = {{"fd", I64}, {"flags", I32}, {"len", I32}, {"data", BIN}};
const blobmsg_policy_t p_pwrite[] = {
    {"fd", I64}, {"flags", I32}, {"len", I32}, {"offset", I64}, {"data", BIN}};
const blobmsg_policy_t p_ftruncate[] = {{"fd", I64}, {"len", I64}};
const blobmsg_policy_t p_seek[] = {{"fd", I64}, {"offset", I64}, {"mode", I64}};
const blobmsg_policy_t p_futime[] = {{"fd", I64},
                                     {"time_access", I64},
                                     {"time_write", I64},
                                     {"time_create", I64},
                                     {"time_access_ns", I32},
                                     {"time_write_ns", I32},
                                     {"time_create_ns", I32}};
const blobmsg_policy_t p_flock[] = {{"fd", I64}, {"type", I32}, {"offset", I64}, {"len", I64}};
const blobmsg_policy_t p_pwritx[] = {{"fd", I64}, {"mode", I32}, {"len", I32}, {"offset", I64}};
const blobmsg_policy_t p_opendir[] = {{"path", STR}, {"pattern", STR}};
const blobmsg_policy_t p_opendir2[] = {{"path", STR}, {"pattern", STR}, {"flag", I32}};
const blobmsg_policy_t p_ioctl[] = {{"fd", I64}, {"cmd", I32}, {"len", I32}, {"data", BIN}};
const blobmsg_policy_t p_ioctl2[] = {{"fd", I64}, {"cmd", I32}, {"data", BIN}, {"olen", I32}};

struct policy_row {
    u32 code;
    const blobmsg_policy_t *rows;
    u32 n;
};

#define ROWS(a) a, (u32)(sizeof(a) / sizeof((a)[0]))
const policy_row g_policies[] = {
    {1, ROWS(p_init)},      {90, ROWS(p_init2)},    {91, ROWS(p_init3)},
    {2, p_fd, 0},           {3, p_fd, 0},           {4, p_fd, 0},
    {5, ROWS(p_path)},      {6, ROWS(p_path)},      {7, ROWS(p_path)},
    {28, ROWS(p_path)},     {9, ROWS(p_lsetxattr)}, {10, ROWS(p_open)},
    {25, ROWS(p_open2)},    {24, ROWS(p_wopen)},    {11, ROWS(p_fd)},
    {12, ROWS(p_read)},     {29, ROWS(p_pread)},    {13, ROWS(p_write)},
    {30, ROWS(p_pwrite)},   {14, ROWS(p_fd)},       {16, ROWS(p_ftruncate)},
    {15, ROWS(p_seek)},     {19, ROWS(p_fd)},       {21, ROWS(p_fd)},
    {26, ROWS(p_fd)},       {22, ROWS(p_futime)},   {27, ROWS(p_futime)},
    {23, ROWS(p_flock)},    {50, ROWS(p_pwritx)},   {41, ROWS(p_opendir)},
    {45, ROWS(p_opendir2)}, {43, ROWS(p_fd)},       {42, ROWS(p_read)},
    {44, ROWS(p_read)},     {20, ROWS(p_ioctl)},    {8, ROWS(p_ioctl2)},
};
#undef ROWS

struct server_state {
    ssl_srv_conf_t *ssl_conf;
    sd_listener_t *kpp;
    sd_listener_t *kpps;
    std::atomic<int> running;
};
server_state g_srv;

int accept_proc(os_socket_t sock, const os_ipaddr_t *peer, void *arg);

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

const sd_cmd_t *sd_cmd_table(void)
{
    return g_cmds;
}

const sd_cmd_t *sd_cmd_find(u32 code)
{
    for (const sd_cmd_t *c = g_cmds; c->name != nullptr; c++)
        if (c->code == code)
            return c;
    return nullptr;
}

int sd_cmd_set_handler(u32 code, sd_cmd_proc_t handler)
{
    for (sd_cmd_t *c = g_cmds; c->name != nullptr; c++) {
        if (c->code == code) {
            c->handler = handler != nullptr ? handler : srv_cmd_unsupported;
            return 0;
        }
    }
    return -1;
}

int srv_cmd_unsupported(sd_ctx_t *ctx)
{
    srv_send_error_reply(ctx, 1, SD_UNSUPPORTED_TEXT);
    return 0;
}

const blobmsg_policy_t *sd_cmd_policy(u32 code, u32 *n)
{
    for (const policy_row &p : g_policies) {
        if (p.code == code) {
            *n = p.n;
            return p.rows;
        }
    }
    *n = 0;
    return nullptr;
}

int libkpmo_init(void)
{
    LOGV("==>\n");
    sd_srv_conf_defaults();
    srv_ioctl_schema_init();
    srv_ioctl2_schema_init();
    srv_ioctl2_init();
    sd_login_register();
    sd_open_register();
    sd_handle_register();
    sd_stat_register();
    sd_rw_register();
    sd_dir_register();
    sd_info_register();
    sd_conf_ioctl2_register();
    sd_cmd_set_handler(SD_IOCTL_CMD, srv_ioctl);
    return 0;
}

int libkpmo_exit(void)
{
    LOGV("==>\n");
    kpmo_stop_server();
    sd_info_exit();
    kpmo_srv_conf_free();
    if (g_srv.ssl_conf != nullptr) {
        ssl_srv_conf_free(g_srv.ssl_conf);
        g_srv.ssl_conf = nullptr;
    }
    return 0;
}

namespace
{

int accept_proc(os_socket_t sock, const os_ipaddr_t *peer, void *arg)
{
    const sd_listener_t *l = static_cast<const sd_listener_t *>(arg);
    const sd_srv_conf_t *conf = &g_srv_conf;
    if (conf->max_clients != 0 && ctx_count() >= conf->max_clients) {
        char addr[96] = "";
        net_ipaddr_cstr(peer, addr, sizeof(addr));
        LOGW("cli_ip=[%s] error: too many connected, please try later [max_clients=%d]\n", addr,
             (int)conf->max_clients);
        sock_tcp_close(sock);
        return -1;
    }
    sd_ctx_t *ctx = ctx_malloc();
    if (ctx == nullptr) {
        LOGE("malloc_ctx error\n");
        sock_tcp_close(sock);
        return -1;
    }
    net_ipaddr_ip_cstr(peer, ctx->ip, sizeof(ctx->ip));
    ctx->nc.type = NET_SOCK_TYPE;
    ctx->nc.sock = sock;
    ctx->nc.read_timeout = conf->read_timeout;
    ctx->conf = &g_srv_conf;
    ctx->tls = (u8)l->tls;
    if (conf->login_timeout != 0)
        ctx->login_deadline = sd_clock_ms() + conf->login_timeout;
    net_set_deadline(&ctx->nc, conf->login_timeout != 0 ? os_clock_ms() + conf->login_timeout : 0);
    if (ctx_start_thread(ctx, l->tls ? "kpps_cli" : "kpp_cli", thread_entry) != 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "os_thread_init error: ");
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
        if (!arm_read_timeout(ctx) || g_srv.ssl_conf == nullptr ||
            ssl_srv_new(g_srv.ssl_conf, &ctx->nc) == nullptr) {
            LOGE("ssl_srv_new failed\n");
            ctx_free_fix(ctx);
            return -1;
        }
    }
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
            if (r == SRV_RECV_MAGIC)
                LOGD("ret=%d RET_DATA_ERROR\n", r);
            else if (r != SRV_RECV_CONN)
                LOGD("srv_recv error ret=%d!!\n", r);
            break;
        }
        const sd_cmd_t *row = sd_cmd_find(cmd);
        if (!ctx->logged_in && cmd != SD_CMD_INIT && cmd != SD_CMD_INIT2 && cmd != SD_CMD_INIT3) {
            LOGE("ip=%s cmd=%.63s error: need to be certified first \n", ctx->ip,
                 row != nullptr ? row->name : "");
            ctx->free_on_end = 1;
            break;
        }
        if (row == nullptr) {
            srv_send_error_reply(ctx, 1, SD_UNSUPPORTED_TEXT);
            LOGE("unsupported code = %d\n", (int)cmd);
        } else {
            ctx_touch(ctx);
            const int hr = row->handler(ctx);
            if (cmd == SD_CMD_EXIT && hr == 0) {
                LOGD("cmd exit...\n");
                ctx->free_on_end = 1;
                break;
            }
            if (ctx->shell_mode) {
                LOGD("shell_mode exit");
                break;
            }
        }
        if (ctx->nc.sock == 0)
            break; // the connection went to another session
    }
    LOGD("ctx=0x%zx <==\n", (size_t)ctx);
    ctx_free_fix(ctx);
    return 0;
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
    o.callback = accept_proc;
    o.arg = l;
    l->srv =
        sock_tcp_server_bind(addrs != nullptr && addrs[0] != '\0' ? addrs : nullptr, (int)port, &o);
    if (l->srv == nullptr) {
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
    const sd_listener_t *l = tls ? g_srv.kpps : g_srv.kpp;
    return l != nullptr ? l->port : 0;
}

int kpmo_start_server(void)
{
    sd_srv_conf_t *c = &g_srv_conf;
    if (g_srv.running.exchange(1) != 0)
        return 0;
    kpmo_srv_conf_apply();
    if (ctx_init() != 0) {
        g_srv.running = 0;
        return -1;
    }
    vf_init(); // block devices become reachable through BDEV opens
    if (c->kpp_server_port != 0) {
        g_srv.kpp = srv_listen_start(c->kpp_server_addr, c->kpp_server_port, 0);
        if (g_srv.kpp == nullptr) {
            LOGE("kpp_server_start failed\n");
            kpmo_stop_server();
            return -1;
        }
    }
    if (c->kpps_server_port == 0)
        return 0;
    const char *crt = c->kpps_crt_file != nullptr ? c->kpps_crt_file : "";
    const char *key = c->kpps_key_file != nullptr ? c->kpps_key_file : "";
    LOGV("cert_file=[%s] key_file=[%s]\n", crt, key);
    if (crt[0] == '\0' || key[0] == '\0')
        return 0;
    if (g_srv.ssl_conf == nullptr && (g_srv.ssl_conf = ssl_srv_conf_new(crt, key)) == nullptr)
        return 0;
    g_srv.kpps = srv_listen_start(c->kpps_server_addr, c->kpps_server_port, 1);
    if (g_srv.kpps == nullptr)
        LOGE("kpps_server_start failed\n");
    return 0;
}

int kpmo_stop_server(void)
{
    if (g_srv.running.exchange(0) == 0)
        return 0;
    LOGV("==>\n");
    // Listeners first: an accept during the session stop would take a
    // session from a pool that is being destroyed.
    if (g_srv.kpp != nullptr) {
        sd_server_stop(g_srv.kpp);
        g_srv.kpp = nullptr;
    }
    if (g_srv.kpps != nullptr) {
        sd_server_stop(g_srv.kpps);
        g_srv.kpps = nullptr;
    }
    ctx_wait_free_all();
    LOGV("<==\n");
    return 0;
}
