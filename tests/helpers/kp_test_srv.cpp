// The RPC server for the protocol tests: starts kpp (and kpps when a
// certificate and key are given) on 127.0.0.1, prints one line
// "kpp=<port> kpps=<port>" once listening (kpps=0 when off), and stops
// cleanly on SIGTERM or SIGINT (exit 0).
//
//   kp_test_srv [--kpp P] [--kpps P] [--cert F] [--key F] [--read-timeout MS]
//               [--idle MS] [--login-timeout MS] [--max-clients N]
//               [--test-user NAME[,NAME...]] [--ctx-keep MS] [--check-interval MS]
//               [--conf FILE]
//   kp_test_srv --make-cert KEY CRT
//
// Port 0 picks a free port. --test-user installs a stand-in login: init with
// one of those user names logs in (any password), so tests can reach the
// commands behind the login gate; exit answers errno 0 and ends the session.
// With it, write (13) and read (12) stand in for the file commands: write
// appends its "data" to a byte store of the session and answers "len", the
// store's size afterwards; read answers the store in "data". Recovery tests
// see through them whether a request ran once, twice or never.
// --ctx-keep and --check-interval set the check timer of detached sessions.
// --conf loads a configuration file (before the other options, which
// override its ports) and serves the real login commands; without it the
// login commands answer as commands the server lacks, so frame tests can
// probe the core with them.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "libkpmo/sd_comm.h"
#include "libkpmo/sd_conf.h"
#include "libkpmo/sd_server.h"
#include "libnet/sock_srv.h"
#include "libpack/blobmsg.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/tframe/pl_init.h"
#include "libssl/ssl_key.h"

namespace
{

std::set<std::string> g_test_users;
std::mutex g_store_lock;
std::map<u64, std::string> g_store; // by session id

int test_init(sd_ctx_t *ctx)
{
    u32 n = 0;
    const blobmsg_policy_t *pol = sd_cmd_policy(SD_CMD_INIT, &n);
    blob_attr_t *tb[2] = {};
    if (blobmsg_parse(pol, (int)n, tb, ctx->recv_buf + 4, ctx->recv_len - 4) != 0) {
        srv_send_error_reply(ctx, -1, "bad request");
        return -1;
    }
    const char *user = static_cast<const char *>(blobmsg_data(tb[0]));
    if (g_test_users.count(user) == 0) {
        srv_send_error_reply(ctx, -1, "Wrong user or password");
        return -1;
    }
    ctx->logged_in = 1;
    ctx_set_user(ctx, user, nullptr);
    srv_send_error_reply(ctx, 0, "");
    return 0;
}

int test_exit(sd_ctx_t *ctx)
{
    srv_send_error_reply(ctx, 0, "");
    return 0;
}

// Replies errno 0 with one more field.
int reply_with(sd_ctx_t *ctx, const char *name, int type, const void *data, u32 len)
{
    blob_buf_t *b = &ctx->reply;
    const u8 zero[4] = {};
    if (blob_buf_init(b, 2) != 0 || blobmsg_add_field(b, 6, "errno", zero, 4) != 0 ||
        blobmsg_add_field(b, 4, "errno_str", "", 1) != 0 ||
        blobmsg_add_field(b, type, name, data, len) != 0)
        return srv_send_error_reply(ctx, -1, "no memory");
    return kpmo_send_request(ctx, b->buf, kpmo_frame_root_len(pl_get_be32(b->buf)));
}

int test_write(sd_ctx_t *ctx)
{
    u32 n = 0;
    const blobmsg_policy_t *pol = sd_cmd_policy(13, &n);
    blob_attr_t *tb[4] = {};
    if (blobmsg_parse(pol, (int)n, tb, ctx->recv_buf + 4, ctx->recv_len - 4) != 0)
        return srv_send_error_reply(ctx, -1, "bad request");
    u32 size;
    {
        std::lock_guard<std::mutex> g(g_store_lock);
        std::string &st = g_store[ctx->id];
        st.append(static_cast<const char *>(blobmsg_data(tb[3])), blobmsg_data_len(tb[3]));
        size = (u32)st.size();
    }
    u8 be[4];
    pl_put_be32(be, size);
    return reply_with(ctx, "len", 6, be, 4);
}

int test_read(sd_ctx_t *ctx)
{
    std::string copy;
    {
        std::lock_guard<std::mutex> g(g_store_lock);
        copy = g_store[ctx->id];
    }
    return reply_with(ctx, "data", 3, copy.data(), (u32)copy.size());
}

u32 num(const char *s)
{
    return (u32)strtoul(s, nullptr, 10);
}

} // namespace

int main(int argc, char **argv)
{
    // Blocked before any thread starts, so only sigwait below takes them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    pl_init();
    if (argc == 4 && strcmp(argv[1], "--make-cert") == 0) {
        const int r = ssl_create_key_x509_file(argv[2], argv[3]);
        pl_exit();
        return r == 0 ? 0 : 1;
    }
    libnet_init();
    libkpmo_init();
    sd_srv_conf_t *c = &g_srv_conf;
    bool real_login = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--conf") == 0) {
            if (kpmo_load_conf(argv[i + 1]) != 0) {
                fprintf(stderr, "cannot load %s\n", argv[i + 1]);
                return 2;
            }
            real_login = true;
        }
    }
    if (!real_login)
        for (u32 code : {SD_CMD_INIT, SD_CMD_INIT2, SD_CMD_INIT3, SD_CMD_EXIT})
            sd_cmd_set_handler(code, nullptr);
    c->kpp_server_port = 0;
    c->kpps_server_port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char *v = argv[i + 1];
        // Port 1 lets the system pick one (0 would turn the listener off).
        if (k == "--kpp")
            c->kpp_server_port = num(v) != 0 ? num(v) : 1;
        else if (k == "--kpps")
            c->kpps_server_port = num(v) != 0 ? num(v) : 1;
        else if (k == "--cert")
            sd_conf_set_str(&c->kpps_crt_file, v);
        else if (k == "--key")
            sd_conf_set_str(&c->kpps_key_file, v);
        else if (k == "--read-timeout")
            c->read_timeout = num(v);
        else if (k == "--idle")
            c->idle_session_timeout = num(v);
        else if (k == "--login-timeout")
            c->login_timeout = num(v);
        else if (k == "--max-clients")
            c->max_clients = num(v);
        else if (k == "--test-user") {
            std::string all = v;
            for (size_t at = 0; at <= all.size();) {
                size_t end = all.find(',', at);
                if (end == std::string::npos)
                    end = all.size();
                g_test_users.insert(all.substr(at, end - at));
                at = end + 1;
            }
        } else if (k == "--ctx-keep")
            ctx_check_timer_conf(0, num(v));
        else if (k == "--check-interval")
            ctx_check_timer_conf(num(v), 0);
        else if (k == "--conf")
            continue;
        else {
            fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    sd_conf_set_str(&c->kpp_server_addr, "127.0.0.1");
    sd_conf_set_str(&c->kpps_server_addr, "127.0.0.1");
    if (!g_test_users.empty()) {
        sd_cmd_set_handler(SD_CMD_INIT, test_init);
        sd_cmd_set_handler(SD_CMD_EXIT, test_exit);
        sd_cmd_set_handler(13, test_write);
        sd_cmd_set_handler(12, test_read);
    }
    if (kpmo_start_server() != 0) {
        fprintf(stderr, "server start failed\n");
        return 1;
    }
    printf("kpp=%u kpps=%u\n", kpmo_server_port(0), kpmo_server_port(1));
    fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    kpmo_stop_server();
    libkpmo_exit();
    libnet_exit();
    pl_exit();
    return 0;
}
