// The RPC server for the protocol tests: starts kpp (and kpps when a
// certificate and key are given) on 127.0.0.1, prints one line
// "kpp=<port> kpps=<port>" once listening (kpps=0 when off), and stops
// cleanly on SIGTERM or SIGINT (exit 0).
//
//   kp_test_srv [--kpp P] [--kpps P] [--cert F] [--key F] [--read-timeout MS]
//               [--idle MS] [--login-timeout MS] [--max-clients N]
//               [--test-user NAME[,NAME...]] [--ctx-keep MS] [--check-interval MS]
//               [--test-dir DIR] [--conf FILE] [--ver TEXT] [--echo-shell 1]
//               [--set NAME=VALUE]...
//   kp_test_srv --make-cert KEY CRT
//
// Port 0 picks a free port. --test-user installs a stand-in login: init with
// one of those user names logs in (any password), so tests can reach the
// commands behind the login gate; exit answers errno 0 and ends the session.
// With --test-dir DIR as well, that login opens a new file DIR/s<session id>
// for reading and writing and adds "fd" and "path" to its reply, so
// recovery tests can write through the real file commands and see on disk
// whether a request ran once, twice or never.
// --ctx-keep and --check-interval set the check timer of detached sessions.
// --ver sets the version the server information reports (none by default),
// so a client meets the capabilities of that version.
// --conf loads a configuration file (before the other options, which
// override its ports) and serves the real login commands; without it the
// login commands answer as commands the server lacks, so frame tests can
// probe the core with them.
// --echo-shell 1 installs a stand-in shell-line procedure: it answers the
// line itself, and the number after "ret=" in it (else 0) is its status.
// --set sets a listing or data-service variable ("rdir.*", "dsvc.*") as the
// shell's set does, so budget tests can run with low bounds.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "libkpmo/cmd_ioctl/sd_dsvc.h"
#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/rpc/kpmo_rpc.h"
#include "libkpmo/server/sd_server.h"
#include "libkpmo/server/sd_vfile.h"
#include "libnet/sock_srv.h"
#include "libpack/blobmsg.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/tframe/app_frame.h"
#include "libpal/tframe/pl_init.h"
#include "libpal/value/dvar.h"
#include "librdir/rdir.h"
#include "libssl/ssl_key.h"

namespace
{

std::set<std::string> g_test_users;
std::string g_test_dir;
// The rights of the stand-in users: they may write.
sd_user_conf_t g_test_user_conf = {nullptr, 0, 0, 1, 0, 0, 0, 0};

int test_init(sd_ctx_t *ctx, sd_req_t *req)
{
    const char *user = static_cast<const char *>(blobmsg_data(req->tb[0]));
    if (g_test_users.count(user) == 0) {
        srv_send_error_reply(ctx, -1, "Wrong user or password");
        return SD_REPLY_NONE;
    }
    ctx->logged_in = 1;
    ctx_set_user(ctx, user, &g_test_user_conf);
    if (g_test_dir.empty()) {
        srv_send_error_reply(ctx, 0, "");
        return SD_REPLY_NONE;
    }
    const std::string path = g_test_dir + "/s" + std::to_string(ctx->id);
    verror_t err = {};
    vf_handle_t *h =
        vf_open2(ctx, path.c_str(), OS_OF_RDWR | OS_OF_CREAT | OS_OF_TRUNC, 0644, &err);
    if (h == nullptr) {
        srv_send_error_reply(ctx, -1, "cannot open the session's file");
        return SD_REPLY_NONE;
    }
    blob_buf_t *b = &ctx->reply;
    if (blob_buf_init(b, 2) != 0 || blobmsg_add_i32(b, "errno", 0) != 0 ||
        blobmsg_add_string(b, "errno_str", "") != 0 || blobmsg_add_u64(b, "fd", vf_fd(h)) != 0 ||
        blobmsg_add_string(b, "path", path.c_str()) != 0)
        srv_send_error_reply(ctx, -1, "no memory");
    else
        kpmo_send_request(ctx, b->buf, kpmo_frame_root_len(pl_get_be32(b->buf)));
    return SD_REPLY_NONE;
}

int test_exit(sd_ctx_t *ctx, sd_req_t *)
{
    srv_send_error_reply(ctx, 0, "");
    return SD_REPLY_NONE;
}

// A login command this server lacks.
int lacking(sd_ctx_t *ctx, sd_req_t *)
{
    srv_cmd_unsupported(ctx);
    return SD_REPLY_NONE;
}

// Commands this server lacks take any body: no fields to parse.
constexpr sd_schema_t k_any = {nullptr, 0};
const sd_proto_t k_init = {SD_CMD_INIT, "init", k_any, k_any};
const sd_proto_t k_init2 = {SD_CMD_INIT2, "init2", k_any, k_any};
const sd_proto_t k_init3 = {SD_CMD_INIT3, "init3", k_any, k_any};
const sd_proto_t k_exit = {SD_CMD_EXIT, "exit", k_any, k_any};

// Without a configuration the login commands answer as commands the server
// lacks; with test users init and exit are the stand-ins.
const sd_cmd_t k_no_login[] = {
    {&k_init, SD_CF_PRELOGIN, SD_RIGHT_NONE, lacking},
    {&k_init2, SD_CF_PRELOGIN, SD_RIGHT_NONE, lacking},
    {&k_init3, SD_CF_PRELOGIN, SD_RIGHT_NONE, lacking},
    {&k_exit, 0, SD_RIGHT_NONE, lacking},
};
const sd_cmd_t k_test_login[] = {
    {&sd_proto_INIT, SD_CF_PRELOGIN, SD_RIGHT_NONE, test_init},
    {&k_exit, SD_CF_ENDS, SD_RIGHT_NONE, test_exit},
    {&k_init2, SD_CF_PRELOGIN, SD_RIGHT_NONE, lacking},
    {&k_init3, SD_CF_PRELOGIN, SD_RIGHT_NONE, lacking},
};

u32 num(const char *s)
{
    return (u32)strtoul(s, nullptr, 10);
}

int echo_shell(const char *line, char *out, u32 size)
{
    const char *ret = strstr(line, "ret=");
    if (snprintf(out, size, "%s", line) >= (int)size)
        out[0] = '\0';
    return ret != nullptr ? (int)strtol(ret + 4, nullptr, 10) : 0;
}

// NAME=VALUE through the variables' own set, which checks the value.
bool set_var(const char *assign)
{
    const char *eq = strchr(assign, '=');
    if (eq == nullptr)
        return false;
    const std::string name(assign, (size_t)(eq - assign));
    for (dvar_t *(*list)(u32 *) : {rdir_dvars, sd_dsvc_dvars}) {
        u32 n = 0;
        dvar_t *vars = list(&n);
        for (u32 i = 0; i < n; i++) {
            if (name != vars[i].name)
                continue;
            char reply[DVAR_REPLY_SIZE] = "";
            if (vars[i].set(eq + 1, reply) == 0)
                return true;
            fprintf(stderr, "%s: %s", assign, reply);
            return false;
        }
    }
    fprintf(stderr, "%s: no such variable\n", assign);
    return false;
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
    // The record the server runs on; it outlives the server (freed after the
    // stop below).
    static sd_srv_conf_t conf;
    sd_srv_conf_t *c = &conf;
    sd_srv_conf_defaults(c);
    bool real_login = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--conf") == 0) {
            const int rc = sd_conf_load(c, argv[i + 1]);
            if (rc == SD_CONF_BAD_CREDENTIAL) {
                fprintf(stderr, "%s: the user or password of [kpmo] cannot be used\n", argv[i + 1]);
                return 2;
            }
            if (rc != 0) {
                fprintf(stderr, "cannot load %s\n", argv[i + 1]);
                return 2;
            }
            real_login = true;
        }
    }
    c->kpp_server_port = 0;
    c->kpps_server_port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char *v = argv[i + 1];
        // 0 lets the system pick a port (a port setting of 0 is "off").
        if (k == "--kpp")
            c->kpp_server_port = num(v) != 0 ? num(v) : SD_PORT_ANY;
        else if (k == "--kpps")
            c->kpps_server_port = num(v) != 0 ? num(v) : SD_PORT_ANY;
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
        } else if (k == "--test-dir")
            g_test_dir = v;
        else if (k == "--ctx-keep")
            ctx_check_timer_conf(0, num(v));
        else if (k == "--check-interval")
            ctx_check_timer_conf(num(v), 0);
        else if (k == "--ver")
            g_app.app_ver = v;
        else if (k == "--echo-shell")
            c->shell_exec = num(v) != 0 ? echo_shell : nullptr;
        else if (k == "--set") {
            if (!set_var(v))
                return 2;
        } else if (k == "--conf")
            continue;
        else {
            fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    sd_conf_set_str(&c->kpp_server_addr, "127.0.0.1");
    sd_conf_set_str(&c->kpps_server_addr, "127.0.0.1");
    sd_srv_extra_t extra{};
    if (!g_test_users.empty()) {
        extra.cmds = SD_CMD_SLICE(k_test_login);
        if (real_login)
            extra.cmds.n = 2; // the challenge login stays the real one
    } else if (!real_login)
        extra.cmds = SD_CMD_SLICE(k_no_login);
    if (sd_server_start(c, &extra) != 0) {
        fprintf(stderr, "server start failed\n");
        return 1;
    }
    printf("kpp=%u kpps=%u\n", kpmo_server_port(0), kpmo_server_port(1));
    fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    kpmo_stop_server();
    sd_conf_free(c);
    libkpmo_exit();
    libnet_exit();
    pl_exit();
    return 0;
}
