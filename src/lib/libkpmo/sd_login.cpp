// Login commands. The login authority (libpwd) decides; these handlers parse,
// keep the session's login state and answer.
#include "libkpmo/sd_login.h"

#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "libkpmo/sd_comm.h"
#include "libkpmo/sd_ctx.h"
#include "libkpmo/sd_server.h"
#include "liblog/log.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/string/str_edit.h"
#include "libpwd/libpwd.h"

namespace
{

constexpr int k_os_type = 2;
const char k_wrong[] = "Wrong user or password";
// Addresses remembered for the plain-kpp warning; past this the set starts
// over, so a flood of addresses cannot grow it without bound.
constexpr size_t k_warned_max = 4096;

std::mutex g_warn_mu;
std::unordered_set<std::string> *g_warned;

// A password crossing plain kpp can be read and replayed: said once per
// address so a client that keeps doing it does not flood the log.
void warn_plain_password(const sd_ctx_t *ctx)
{
    if (ctx->tls)
        return;
    bool first = false;
    {
        std::lock_guard<std::mutex> g(g_warn_mu);
        try {
            if (g_warned == nullptr)
                g_warned = new std::unordered_set<std::string>();
            if (g_warned->size() >= k_warned_max)
                g_warned->clear();
            first = g_warned->insert(ctx->ip).second;
        } catch (const std::bad_alloc &) {
            first = true;
        }
    }
    if (first)
        LOGW("ip=[%s] password login over plain kpp; use kpps or the challenge login\n", ctx->ip);
}

// Parses the request of code into tb (n rows); the parse result.
int parse(sd_ctx_t *ctx, u32 code, blob_attr_t **tb, u32 rows)
{
    u32 n = 0;
    const blobmsg_policy_t *pol = sd_cmd_policy(code, &n);
    if (pol == nullptr || n != rows || ctx->recv_len < 4)
        return -1;
    const int r = blobmsg_parse(pol, (int)n, tb, ctx->recv_buf + 4, ctx->recv_len - 4);
    if (r != 0)
        return r;
    for (u32 i = 0; i < rows; i++)
        if (tb[i] == nullptr)
            return -1;
    return 0;
}

int add_i32(blob_buf_t *b, const char *name, int v)
{
    u8 be[4];
    pl_put_be32(be, (u32)v);
    return blobmsg_add_field(b, 6, name, be, 4);
}

int add_str(blob_buf_t *b, const char *name, const char *v)
{
    return blobmsg_add_field(b, 4, name, v, (u32)strlen(v) + 1);
}

int send_reply(sd_ctx_t *ctx, int rc)
{
    if (rc != 0) {
        LOGE("reply cannot be built\n");
        return SRV_RECV_NOMEM;
    }
    LOGV("<==\n");
    const u32 word = pl_get_be32(ctx->reply.buf);
    return kpmo_send_request(ctx, ctx->reply.buf, kpmo_frame_root_len(word));
}

// The refusal of a challenge step, with the fields of init2 when asked.
int send_wrong(sd_ctx_t *ctx, i32 ver, bool init2)
{
    blob_buf_t *b = &ctx->reply;
    int br = blob_buf_init(b, 2);
    if (init2)
        br |= add_i32(b, "ver", ver) | add_i32(b, "errno", LIBPWD_WRONG) | add_str(b, "cert", "") |
              add_str(b, "errno_str", k_wrong);
    else
        br |= add_i32(b, "errno", LIBPWD_WRONG) | add_str(b, "errno_str", k_wrong);
    return send_reply(ctx, br);
}

libpwd_t *authority(const sd_ctx_t *ctx)
{
    return ctx->conf != nullptr ? ctx->conf->pwd : nullptr;
}

// The user's record goes with the session; the entry may be replaced later,
// which is why the record is taken at login.
void mark_logged_in(sd_ctx_t *ctx, const char *user)
{
    void *rec = libpwd_user_get_data(authority(ctx), user);
    ctx_set_user(ctx, user, rec);
    ctx->logged_in = 1;
    net_set_deadline(&ctx->nc, 0);
}

} // namespace

int srv_init(sd_ctx_t *ctx)
{
    LOGV("==>\n");
    blob_attr_t *tb[2] = {};
    const int pr = parse(ctx, SD_CMD_INIT, tb, 2);
    if (pr != 0) {
        LOGD("blobmsg_parse failed ret=%d\n", pr);
        return 2;
    }
    const char *user = blobmsg_get_string(tb[0]);
    char *passwd = static_cast<char *>(blobmsg_data(tb[1]));
    warn_plain_password(ctx);
    char err[LIBPWD_ERR_SIZE] = "";
    libpwd_t *pwd = authority(ctx);
    int rc = LIBPWD_WRONG;
    // Whatever the configuration: an empty name or password serves nobody.
    if (pwd == nullptr || user[0] == '\0' || passwd[0] == '\0')
        strcpy(err, k_wrong);
    else
        rc = libpwd_check_user_pwd(pwd, ctx->ip, user, passwd, err);
    str_wipe(passwd);
    // A user name that does not fit the session cannot be recorded.
    if (rc == LIBPWD_OK && strlen(user) >= SD_USER_NAME_MAX) {
        rc = LIBPWD_WRONG;
        strcpy(err, k_wrong);
    }
    blob_buf_t *b = &ctx->reply;
    int br = blob_buf_init(b, 2) | add_i32(b, "errno", rc);
    if (rc == LIBPWD_OK) {
        LOGV("kpmo init request ok\n");
        br |= add_str(b, "errno_str", "");
        mark_logged_in(ctx, user);
    } else {
        br |= add_str(b, "errno_str", err);
    }
    br |= add_i32(b, "os_type", k_os_type);
    return send_reply(ctx, br);
}

int srv_init2(sd_ctx_t *ctx)
{
    LOGV("==>\n");
    blob_attr_t *tb[2] = {};
    const int pr = parse(ctx, SD_CMD_INIT2, tb, 2);
    if (pr != 0) {
        LOGD("blobmsg_parse failed ret=%d\n", pr);
        return 2;
    }
    const char *user = blobmsg_get_string(tb[0]);
    const i32 ver = blobmsg_get_i32(tb[1]);
    // The session's user name is who recovery requests act for: a logged-in
    // session must not rename itself without a login.
    if (ctx->logged_in)
        return send_wrong(ctx, ver, true);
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
        rc = libpwd_user_get_cert_key(pwd, ctx->ip, ctx->user_name, challenge, sizeof(challenge),
                                      ctx->lkey, sizeof(ctx->lkey), err);
        if (rc != LIBPWD_OK) {
            challenge[0] = '\0';
            explicit_bzero(ctx->lkey, sizeof(ctx->lkey));
        }
    }
    blob_buf_t *b = &ctx->reply;
    int br = blob_buf_init(b, 2) | add_i32(b, "ver", ver) | add_i32(b, "errno", rc) |
             add_str(b, "cert", challenge) | add_str(b, "errno_str", rc == LIBPWD_OK ? "" : err);
    return send_reply(ctx, br);
}

int srv_init3(sd_ctx_t *ctx)
{
    LOGV("==>\n");
    blob_attr_t *tb[1] = {};
    const int pr = parse(ctx, SD_CMD_INIT3, tb, 1);
    if (pr != 0) {
        LOGD("blobmsg_parse failed ret=%d\n", pr);
        return 2;
    }
    const char *offered = blobmsg_get_string(tb[0]);
    if (ctx->logged_in)
        return send_wrong(ctx, 0, false);
    char err[LIBPWD_ERR_SIZE] = "";
    int rc = LIBPWD_WRONG;
    libpwd_t *pwd = authority(ctx);
    if (pwd == nullptr || ctx->lkey[0] == '\0') {
        strcpy(err, k_wrong);
    } else {
        // Wipes the expected key whatever the result: one challenge, one try.
        rc = libpwd_check_key(pwd, ctx->ip, ctx->user_name, offered, ctx->lkey, err);
    }
    explicit_bzero(ctx->lkey, sizeof(ctx->lkey));
    blob_buf_t *b = &ctx->reply;
    int br = blob_buf_init(b, 2) | add_i32(b, "errno", rc);
    if (rc == LIBPWD_OK) {
        br |= add_str(b, "errno_str", "");
        // Kept: it deciphers the password of a later configuration change.
        snprintf(ctx->lkey, sizeof(ctx->lkey), "%s", offered);
        char name[SD_USER_NAME_MAX];
        snprintf(name, sizeof(name), "%s", ctx->user_name);
        mark_logged_in(ctx, name);
    } else {
        br |= add_str(b, "errno_str", err);
    }
    return send_reply(ctx, br);
}

int srv_exit(sd_ctx_t *ctx)
{
    (void)ctx;
    LOGD("==>\n");
    return 0;
}

int sd_login_register(void)
{
    sd_cmd_set_handler(SD_CMD_INIT, srv_init);
    sd_cmd_set_handler(SD_CMD_INIT2, srv_init2);
    sd_cmd_set_handler(SD_CMD_INIT3, srv_init3);
    sd_cmd_set_handler(SD_CMD_EXIT, srv_exit);
    return 0;
}

void sd_login_warn_reset(void)
{
    std::lock_guard<std::mutex> g(g_warn_mu);
    delete g_warned;
    g_warned = nullptr;
}
