// Login commands. The login authority (libpwd) decides; these handlers parse,
// keep the session's login state and answer.
#include "libkpmo/cmd_login/sd_login.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <set>
#include <string_view>

#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_fds.h"
#include "libkpmo/server/sd_rate.h"
#include "libkpmo/server/sd_server.h"
#include "liblog/log.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/string/str_edit.h"
#include "libpwd/libpwd.h"

namespace
{

constexpr int k_os_type = 2;
const char k_wrong[] = "Wrong user or password";
// Addresses remembered for the plain-kpp warning; past this the set starts
// over, so a flood of addresses cannot grow it without bound.
constexpr size_t k_warned_max = 4096;

using warned_t = std::set<std::string, std::less<>>;
std::mutex g_warn_mu;
warned_t &g_warned = *new warned_t; // never freed: sessions may warn until the end

// A password crossing plain kpp can be read and replayed: said once per
// address so a client that keeps doing it does not flood the log.
void warn_plain_password(const sd_ctx_t *ctx)
{
    if (ctx->tls)
        return;
    // The address's entry is made before the lock and linked in under it;
    // what is dropped is freed after it.
    warned_t::node_type node;
    warned_t gone;
    bool first = false;
    {
        std::lock_guard<std::mutex> g(g_warn_mu);
        first = g_warned.count(std::string_view(ctx->ip)) == 0;
    }
    if (first) {
        node = pl_nothrow_node<warned_t>(ctx->ip);
        std::lock_guard<std::mutex> g(g_warn_mu);
        if (!node.empty()) {
            if (g_warned.size() >= k_warned_max)
                gone.swap(g_warned);
            auto r = g_warned.insert(std::move(node));
            first = r.inserted;
            node = std::move(r.node); // not taken: freed after the lock
        }
    }
    if (first)
        LOGW("ip=[%s] password login over plain kpp; use kpps or the challenge login\n", ctx->ip);
}

int add_i32(blob_buf_t *b, const char *name, int v)
{
    u8 be[4];
    pl_put_be32(be, (u32)v);
    return blobmsg_add_field(b, BLOBMSG_TYPE_INT32, name, be, 4);
}

int add_str(blob_buf_t *b, const char *name, const char *v)
{
    return blobmsg_add_field(b, BLOBMSG_TYPE_STRING, name, v, (u32)strlen(v) + 1);
}

// init2 answers "ver" before the status, as clients of every version read
// it: its reply is its own.
int send_init2(sd_ctx_t *ctx, i32 ver, int rc, const char *cert, const char *err)
{
    blob_buf_t *b = &ctx->reply;
    if ((blob_buf_init(b, 2) | add_i32(b, "ver", ver) | add_i32(b, "errno", rc) |
         add_str(b, "cert", cert) | add_str(b, "errno_str", rc == LIBPWD_OK ? "" : err)) != 0) {
        ctx->reply_bad = 1; // the dispatcher answers "no memory"
        return SD_REPLY_NONE;
    }
    sd_reply_send(ctx);
    return SD_REPLY_NONE;
}

// A refused login answers the authority's status (positive codes) and text.
int refuse(sd_ctx_t *ctx, sd_req_t *req, int rc, const char *err)
{
    VERROR_SET(&ctx->err, rc, "%s", err);
    sd_reply_status(ctx, req, rc);
    return 0;
}

// Failed logins of one connection: each waits a little, so guessing over
// one connection is slow, and after a few the connection ends (the login
// authority still blocks the address after its own count).
int login_failed(sd_ctx_t *ctx)
{
    ctx->login_fails++;
    const sd_srv_conf_t *conf = sd_ctx_conf(ctx);
    const u32 delay = conf->login_fail_delay;
    if (delay != 0)
        sd_sleep_unless_stopped(ctx, delay);
    const u32 max = conf->login_fails_max;
    if (max != 0 && ctx->login_fails >= max) {
        LOGD("ip=[%s] %u failed logins: the connection ends\n", ctx->ip, ctx->login_fails);
        ctx->end_after_reply = 1;
    }
    return 0;
}

// A login refused unjudged because too many of its host wait for a turn:
// the connection ends, so a guesser's connections are not kept waiting.
int login_busy(sd_ctx_t *ctx)
{
    LOGD("ip=[%s] too many logins wait their turn: the connection ends\n", ctx->ip);
    ctx->end_after_reply = 1;
    return 0;
}

libpwd_t *authority(const sd_ctx_t *ctx)
{
    return sd_ctx_conf(ctx)->pwd;
}

// The user's record goes with the session; the entry may be replaced later,
// which is why the record is taken at login. The session and its socket
// count in the user's share first: a user past its share of sessions or
// descriptors is refused (0 with ctx->err set) and the session stays as it
// was. 1 when logged in.
int mark_logged_in(sd_ctx_t *ctx, const char *user)
{
    void *rec = libpwd_user_get_data(authority(ctx), user);
    const auto *uc = static_cast<const sd_user_conf_t *>(rec);
    sd_share_t share{};
    if (sd_share_take(sd_ctx_conf(ctx), user, uc != nullptr && uc->shell_enable != 0, 1, 1, &share,
                      &ctx->err) != 0) {
        LOGW("ip=[%s] user=[%s] login refused: %s\n", ctx->ip, user, ctx->err.message);
        return 0;
    }
    // A session that logs in again leaves its former user's share.
    sd_share_give_all(&ctx->claim);
    sd_share_give_all(&ctx->share);
    ctx->share = share;
    ctx_set_user(ctx, user, rec);
    sd_state_set(ctx, SD_STATE_LOGGED_IN);
    net_set_deadline(&ctx->nc, 0);
    return 1;
}

// A login whose user is past a share: answered with the cap's status and
// text, and no failed login (the password was right).
int refuse_share(sd_ctx_t *ctx, sd_req_t *req)
{
    sd_reply_status(ctx, req, ctx->err.code);
    return 0;
}

} // namespace

int srv_init(sd_ctx_t *ctx, sd_req_t *req)
{
    const char *user = blobmsg_get_string(req->tb[0]);
    char *passwd = static_cast<char *>(blobmsg_data(req->tb[1]));
    // An empty password is refused outright: it carries no password to warn
    // about and is no guess (the protocol's client probes the server's login
    // forms this way before every login), so it costs no failed login.
    const bool no_password = passwd[0] == '\0';
    if (!no_password)
        warn_plain_password(ctx);
    char err[LIBPWD_ERR_SIZE] = "";
    libpwd_t *pwd = authority(ctx);
    int rc = LIBPWD_WRONG;
    // Whatever the configuration: an empty name or password serves nobody.
    if (pwd == nullptr || user[0] == '\0' || passwd[0] == '\0')
        strcpy(err, k_wrong);
    else
        rc = libpwd_check_user_pwd(pwd, &ctx->peer, user, passwd, err);
    str_wipe(passwd);
    // A user name that does not fit the session cannot be recorded.
    if (rc == LIBPWD_OK && strlen(user) >= SD_USER_NAME_MAX) {
        rc = LIBPWD_WRONG;
        strcpy(err, k_wrong);
    }
    if (rc != LIBPWD_OK) {
        refuse(ctx, req, rc, err);
        sd_reply_i32(ctx, "os_type", k_os_type);
        if (rc == LIBPWD_BUSY)
            return login_busy(ctx);
        return no_password ? 0 : login_failed(ctx);
    }
    LOGV("kpmo init request ok\n");
    if (!mark_logged_in(ctx, user))
        refuse_share(ctx, req);
    return sd_reply_i32(ctx, "os_type", k_os_type) == 0 ? 0 : SD_REPLY_NONE;
}

int srv_init2(sd_ctx_t *ctx, sd_req_t *req)
{
    const char *user = blobmsg_get_string(req->tb[0]);
    const i32 ver = blobmsg_get_i32(req->tb[1]);
    // The session's user name is who recovery requests act for: a logged-in
    // session must not rename itself without a login.
    if (ctx->logged_in)
        return send_init2(ctx, ver, LIBPWD_WRONG, "", k_wrong);
    // A name too long for the session is kept short: it names no user, so
    // the key check fails like that of any unknown user.
    snprintf(ctx->user_name, sizeof(ctx->user_name), "%s", user);
    explicit_bzero(ctx->lkey, sizeof(ctx->lkey));
    char challenge[LIBPWD_CHALLENGE_SIZE] = "";
    char err[LIBPWD_ERR_SIZE] = "";
    int rc = LIBPWD_WRONG;
    libpwd_t *pwd = authority(ctx);
    if (pwd == nullptr) {
        strcpy(err, k_wrong);
    } else {
        rc = libpwd_user_get_cert_key(pwd, &ctx->peer, ctx->user_name, challenge, sizeof(challenge),
                                      ctx->lkey, sizeof(ctx->lkey), err);
        if (rc != LIBPWD_OK) {
            challenge[0] = '\0';
            explicit_bzero(ctx->lkey, sizeof(ctx->lkey));
        }
    }
    // An unknown user is a failed login; its challenge step is not.
    if (rc == LIBPWD_BUSY)
        login_busy(ctx);
    else if (rc != LIBPWD_OK)
        login_failed(ctx);
    return send_init2(ctx, ver, rc, challenge, err);
}

int srv_init3(sd_ctx_t *ctx, sd_req_t *req)
{
    const char *offered = blobmsg_get_string(req->tb[0]);
    if (ctx->logged_in)
        return refuse(ctx, req, LIBPWD_WRONG, k_wrong);
    char err[LIBPWD_ERR_SIZE] = "";
    int rc = LIBPWD_WRONG;
    libpwd_t *pwd = authority(ctx);
    if (pwd == nullptr || ctx->lkey[0] == '\0') {
        strcpy(err, k_wrong);
    } else {
        // Wipes the expected key whatever the result: one challenge, one try.
        rc = libpwd_check_key(pwd, &ctx->peer, ctx->user_name, offered, ctx->lkey, err);
    }
    explicit_bzero(ctx->lkey, sizeof(ctx->lkey));
    if (rc != LIBPWD_OK) {
        refuse(ctx, req, rc, err);
        return login_failed(ctx);
    }
    // Kept: it deciphers the password of a later configuration change.
    snprintf(ctx->lkey, sizeof(ctx->lkey), "%s", offered);
    char name[SD_USER_NAME_MAX];
    snprintf(name, sizeof(name), "%s", ctx->user_name);
    if (!mark_logged_in(ctx, name)) {
        explicit_bzero(ctx->lkey, sizeof(ctx->lkey));
        return refuse_share(ctx, req);
    }
    return 0;
}

int srv_exit(sd_ctx_t *, sd_req_t *)
{
    LOGD("==>\n");
    return SD_REPLY_NONE;
}

namespace
{
const sd_cmd_t k_rows[] = {
    {&sd_proto_INIT, SD_CF_PRELOGIN, SD_RIGHT_NONE, srv_init},
    {&sd_proto_INIT2, SD_CF_PRELOGIN, SD_RIGHT_NONE, srv_init2},
    {&sd_proto_INIT3, SD_CF_PRELOGIN, SD_RIGHT_NONE, srv_init3},
    {&sd_proto_EXIT, SD_CF_ENDS, SD_RIGHT_NONE, srv_exit},
};
} // namespace

const sd_cmd_slice_t sd_login_cmds = SD_CMD_SLICE(k_rows);

void sd_login_warn_reset(void)
{
    warned_t gone; // freed after the lock
    std::lock_guard<std::mutex> g(g_warn_mu);
    gone.swap(g_warned);
}
