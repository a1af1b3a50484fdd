#include "libpwd/libpwd.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <strings.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"
#include "libpal/hash/rc4.h"
#include "libpal/hash/sha1.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_cmp.h"
#include "libpal/string/str_hex.h"
#include "libpal/utils/pl_rand.h"
#include "pwd_internal.h"

namespace
{

constexpr char kForbidden[] = ";/\\\"'?:@# ";
// Shared by the client and the server of this system; changing it breaks
// every challenge login between old and new peers.
constexpr char kKeyPrefix[] = "kpmo-";
constexpr char kWrong[] = "Wrong user or password";

void set_err(char *err, const char *fmt, ...) PL_PRINTF(2, 3);
void set_err(char *err, const char *fmt, ...)
{
    if (!err)
        return;
    va_list va;
    va_start(va, fmt);
    vsnprintf(err, LIBPWD_ERR_SIZE, fmt, va);
    va_end(va);
}

// Zeroes a buffer and frees it: it may have held a password.
void wipe_free(void *p, size_t n)
{
    if (!p)
        return;
    explicit_bzero(p, n);
    os_free(p);
}

void wipe_free_str(char *p)
{
    if (p)
        wipe_free(p, strlen(p));
}

struct wiped_buf {
    char b[LIBPWD_PWD_SIZE] = "";
    ~wiped_buf() { explicit_bzero(b, sizeof(b)); }
};

} // namespace

struct libpwd_users_t {
    std::map<std::string, libpwd_user_t *, std::less<>> map;
};

namespace
{

using users_map = decltype(libpwd_users_t::map);

// REQUIRES: ctx->mu held.
libpwd_user_t *find(libpwd_t *ctx, const char *user)
{
    const auto it = ctx->users->map.find(std::string_view(user ? user : ""));
    return it != ctx->users->map.end() ? it->second : nullptr;
}

// Base64 of either alphabet up to its padding; anything else is refused
// here, before the decoder would log the text.
bool is_base64(const char *t)
{
    for (; *t && *t != '=' && *t != ','; t++) {
        const unsigned char c = static_cast<unsigned char>(*t);
        if (!isalnum(c) && c != '+' && c != '/' && c != '-' && c != '_')
            return false;
    }
    return true;
}

// Writes the enciphered copy into a new heap text; "" for an empty password.
char *make_copy(const char *passwd, const char *key)
{
    const size_t n = strlen(passwd);
    if (n >= UINT32_MAX / 2)
        return nullptr;
    const u32 size = PL_BASE64_ENCODE_LEN(u32(n));
    auto *out = static_cast<char *>(os_malloc(size));
    if (!out)
        return nullptr;
    if (n == 0) {
        *out = 0;
        return out;
    }
    if (libpwd_pwd_encode(passwd, key, out, size) != 0) {
        os_free(out);
        return nullptr;
    }
    return out;
}

// The stored forms of a password, made before the users' lock is taken and
// wiped after it is let go.
struct forms_t {
    char *form = nullptr;
    char *copy = nullptr;
    ~forms_t()
    {
        wipe_free_str(form);
        wipe_free_str(copy);
    }
};

int user_set(libpwd_t *ctx, const char *user, const char *passwd, void *data, bool add, char *err)
{
    user = user ? user : "";
    passwd = passwd ? passwd : "";
    bool there;
    {
        std::lock_guard<std::mutex> g(*ctx->mu);
        there = find(ctx, user) != nullptr;
    }
    if (add && there) {
        set_err(err, "User [%s] already exists", pwd_esc(user).c_str());
        return -1;
    }
    if (!add && !there) {
        set_err(err, "User [%s] not exists", pwd_esc(user).c_str());
        return -1;
    }
    if (add && strpbrk(user, kForbidden)) {
        set_err(err, "user is invalid, Cannot use [%s]", kForbidden);
        return -1;
    }
    if (strpbrk(passwd, kForbidden)) {
        set_err(err, "passwd is invalid, Cannot use [%s]", kForbidden);
        return -1;
    }
    forms_t now;
    now.form = libpwd_sha_form_dup(passwd);
    now.copy = ctx->keep_copy ? make_copy(passwd, ctx->copy_key) : nullptr;
    users_map::node_type node;
    pl_unique<libpwd_user_t, os_free> rec;
    if (add) {
        node = pl_nothrow_node<users_map>(user, nullptr);
        rec.reset(static_cast<libpwd_user_t *>(os_malloc0(sizeof(libpwd_user_t))));
    }
    if (!now.form || (ctx->keep_copy && !now.copy) || (add && (node.empty() || !rec))) {
        set_err(err, "out of memory");
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(*ctx->mu);
        libpwd_user_t *u = find(ctx, user);
        there = u != nullptr;
        if (!add && there) {
            // The old forms leave with `now`, wiped after the lock.
            std::swap(u->sha_form, now.form);
            std::swap(u->copy, now.copy);
            return 0;
        }
        if (add && !there) {
            u = rec.release();
            u->sha_form = std::exchange(now.form, nullptr);
            u->copy = std::exchange(now.copy, nullptr);
            u->data = data;
            node.mapped() = u;
            ctx->users->map.insert(std::move(node));
            return 0;
        }
    }
    // Added or removed meanwhile: answered as if that came first.
    set_err(err, there ? "User [%s] already exists" : "User [%s] not exists",
            pwd_esc(user).c_str());
    return -1;
}

// A fresh challenge: 128 bytes of the strong source as lowercase hex.
int make_challenge(char *challenge)
{
    u8 raw[LIBPWD_CHALLENGE_LEN / 2];
    if (pl_rand_strong(raw, sizeof(raw)) != 0) {
        *challenge = 0;
        return -1;
    }
    const int n = str_hex_encode(raw, int(sizeof(raw)), challenge, LIBPWD_CHALLENGE_SIZE);
    explicit_bzero(raw, sizeof(raw));
    return n == int(LIBPWD_CHALLENGE_LEN) ? 0 : -1;
}

// An expected key no client can produce: nobody knows it. "" (which never
// matches) when the strong source fails.
void unmatchable_key(char *key)
{
    u8 raw[LIBPWD_KEY_LEN / 2];
    if (pl_rand_strong(raw, sizeof(raw)) != 0 ||
        str_hex_encode(raw, int(sizeof(raw)), key, LIBPWD_KEY_SIZE) != int(LIBPWD_KEY_LEN))
        *key = 0;
    explicit_bzero(raw, sizeof(raw));
}

// A peer trying password after password must not write a line per try:
// a line like the one before within the window is only counted, and the
// count is written once the lines change or the window has passed.
constexpr u64 k_repeat_window_ms = 10000;
constexpr size_t k_fail_line = 512;
std::mutex g_fail_mu;
char g_fail_last[k_fail_line]; // "" when none
u32 g_fail_repeats;
u64 g_fail_at;
const libpwd_t *g_fail_owner; // lines of one authority are merged

// The line without its trailing line feeds.
int shown_len(const char *line)
{
    size_t n = strlen(line);
    while (n != 0 && line[n - 1] == '\n')
        n--;
    return int(n);
}

[[gnu::format(printf, 2, 3)]] void fail_log(const libpwd_t *ctx, const char *fmt, ...)
{
    char line[k_fail_line];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    char prev[k_fail_line] = "";
    u32 repeats = 0;
    {
        std::lock_guard<std::mutex> g(g_fail_mu);
        const u64 now = os_clock_ms();
        if (g_fail_owner == ctx && strcmp(g_fail_last, line) == 0 &&
            now - g_fail_at < k_repeat_window_ms) {
            g_fail_repeats++;
            return;
        }
        if (g_fail_repeats != 0)
            memcpy(prev, g_fail_last, sizeof(prev));
        memcpy(g_fail_last, line, sizeof(line));
        repeats = g_fail_repeats;
        g_fail_repeats = 0;
        g_fail_at = now;
        g_fail_owner = ctx;
    }
    if (repeats != 0)
        LOGW("%.*s ... repeated %u times\n", shown_len(prev), prev, repeats);
    LOGW("%s", line);
}

// The authority ends: its count is written, and a later one at the same
// address starts afresh.
void fail_log_end(const libpwd_t *ctx)
{
    char prev[k_fail_line] = "";
    u32 repeats = 0;
    {
        std::lock_guard<std::mutex> g(g_fail_mu);
        if (g_fail_owner != ctx)
            return;
        g_fail_owner = nullptr;
        repeats = g_fail_repeats;
        g_fail_repeats = 0;
        if (repeats != 0)
            memcpy(prev, g_fail_last, sizeof(prev));
        g_fail_last[0] = 0;
    }
    if (repeats != 0)
        LOGW("%.*s ... repeated %u times\n", shown_len(prev), prev, repeats);
}

// 0 to judge the login (after its turn when its host is paced), else the
// result: LIBPWD_BLOCKED or LIBPWD_BUSY, the reason in err.
int blocked(libpwd_t *ctx, const pwd_peer &peer, const char *user, char *err)
{
    char msg[LIBPWD_ERR_SIZE] = "";
    const int rc = ipcheck_check_peer(ctx->hipchk, peer, user, msg);
    if (rc == 0)
        return 0;
    fail_log(ctx, "ip=[%s] user=[%s] err: %s\n", pwd_esc(peer.addr).c_str(), pwd_esc(user).c_str(),
             msg);
    set_err(err, "%s", msg);
    return rc;
}

using secret_fn = char *(*)(libpwd_t *, const char *, char *, u32);

// The stored form of a user into buf, "" when unknown.
char *get_form(libpwd_t *ctx, const char *user, char *buf, u32 size)
{
    std::lock_guard<std::mutex> g(*ctx->mu);
    const libpwd_user_t *u = find(ctx, user);
    snprintf(buf, size, "%s", u && u->sha_form ? u->sha_form : "");
    return buf;
}

int cert_comm(libpwd_t *ctx, const pwd_peer &peer, const char *user, char *challenge,
              u32 challenge_size, libpwd_user_t **entry, char *err);

int cert_key(libpwd_t *ctx, const pwd_peer &peer, const char *user, char *challenge,
             u32 challenge_size, char *key, u32 key_size, char *err, secret_fn secret)
{
    pl_assert_msg(key && key_size >= LIBPWD_KEY_SIZE, "ret != FALSE");
    const int r = cert_comm(ctx, peer, user, challenge, challenge_size, nullptr, err);
    if (r != 0)
        return r;
    wiped_buf pwd;
    secret(ctx, user, pwd.b, sizeof(pwd.b));
    // An unknown user, or one without a password, fails at the key check
    // like a wrong key: the answer here tells a peer nothing.
    if (!user || !*user || !*pwd.b)
        unmatchable_key(key);
    else
        libpwd_build_key(user, pwd.b, challenge, key, key_size);
    return 0;
}

} // namespace

libpwd_t *libpwd_init(const libpwd_conf_t *conf)
{
    chk_assert_null(conf != nullptr);
    auto *ctx = static_cast<libpwd_t *>(os_malloc0(sizeof(libpwd_t)));
    pl_assert(ctx != nullptr);
    ctx->hipchk = ipcheck_init(conf);
    pl_assert_msg(ctx->hipchk != nullptr, "ctx->hipchk!=NULL");
    ctx->data_free = conf->data_free;
    ctx->keep_copy = conf->keep_copy;
    ctx->users = pl_nothrow<libpwd_users_t *>(nullptr, [] { return new libpwd_users_t; });
    pl_assert(ctx->users != nullptr);
    ctx->mu = pl_nothrow<std::mutex *>(nullptr, [] { return new std::mutex; });
    pl_assert(ctx->mu != nullptr);
    pl_assert(pl_rand_printable(ctx->copy_key, sizeof(ctx->copy_key)) != nullptr);
    if (!conf->no_default_user) {
        char err[LIBPWD_ERR_SIZE] = "";
        if (libpwd_user_add(ctx, conf->user, conf->passwd, nullptr, err) != 0)
            LOGE("err: %s\n", err);
    }
    return ctx;
}

int libpwd_exit(libpwd_t *ctx)
{
    if (!ctx)
        return 0;
    fail_log_end(ctx);
    for (auto &[name, u] : ctx->users->map)
        libpwd_user_free(u, ctx->data_free);
    delete ctx->users;
    ipcheck_exit(ctx->hipchk);
    delete ctx->mu;
    explicit_bzero(ctx->copy_key, sizeof(ctx->copy_key));
    os_free(ctx);
    return 0;
}

void libpwd_user_free(libpwd_user_t *u, libpwd_data_free_fn free_fn)
{
    if (!u)
        return;
    (free_fn ? free_fn : os_free)(u->data);
    wipe_free_str(u->sha_form);
    wipe_free_str(u->copy);
    os_free(u);
}

int libpwd_user_add(libpwd_t *ctx, const char *user, const char *passwd, void *data, char *err)
{
    chk_assert(ctx != nullptr);
    return user_set(ctx, user, passwd, data, true, err);
}

int libpwd_user_modify(libpwd_t *ctx, const char *user, const char *passwd, char *err)
{
    chk_assert(ctx != nullptr);
    return user_set(ctx, user, passwd, nullptr, false, err);
}

int libpwd_user_del(libpwd_t *ctx, const char *user)
{
    chk_assert(ctx != nullptr);
    users_map::node_type gone;
    {
        std::lock_guard<std::mutex> g(*ctx->mu);
        const auto it = ctx->users->map.find(std::string_view(user ? user : ""));
        if (it == ctx->users->map.end())
            return -1;
        gone = ctx->users->map.extract(it);
    }
    libpwd_user_free(gone.mapped(), ctx->data_free);
    return 0;
}

int libpwd_user_exists(libpwd_t *ctx, const char *user)
{
    chk_assert_ret(ctx != nullptr, 0);
    std::lock_guard<std::mutex> g(*ctx->mu);
    return find(ctx, user) != nullptr;
}

void *libpwd_user_get_data(libpwd_t *ctx, const char *user)
{
    chk_assert_null(ctx != nullptr);
    std::lock_guard<std::mutex> g(*ctx->mu);
    libpwd_user_t *u = find(ctx, user);
    return u ? u->data : nullptr;
}

int libpwd_user_set_data(libpwd_t *ctx, const char *user, void *data)
{
    chk_assert(ctx != nullptr);
    std::lock_guard<std::mutex> g(*ctx->mu);
    libpwd_user_t *u = find(ctx, user);
    if (!u)
        return -1;
    u->data = data;
    return 0;
}

int libpwd_user_foreach(libpwd_t *ctx, libpwd_foreach_fn fn, void *arg)
{
    chk_assert(ctx != nullptr && fn != nullptr);
    std::lock_guard<std::mutex> g(*ctx->mu);
    for (const auto &[name, u] : ctx->users->map)
        fn(arg, name.c_str(), u->data);
    return 0;
}

namespace
{

// log_ok false: an accepted login is not logged (a page's own requests).
int check_user_pwd(libpwd_t *ctx, const pwd_peer &peer, const char *user, const char *passwd,
                   char *err, bool log_ok)
{
    chk_assert_ret(ctx != nullptr, 1);
    user = user ? user : "";
    passwd = passwd ? passwd : "";
    // The client's probe for the protocol version (no user may hold ':'):
    // no guess, so no log, no count and no turn.
    if (strcmp(user, ":") == 0) {
        set_err(err, "%s", kWrong);
        return 1;
    }
    if (const int rc = blocked(ctx, peer, user, err))
        return rc;
    char given[LIBPWD_SHA_FORM_SIZE];
    char stored[LIBPWD_SHA_FORM_SIZE];
    libpwd_sha_form(passwd, given, sizeof(given));
    std::unique_lock<std::mutex> g(*ctx->mu);
    const libpwd_user_t *u = find(ctx, user);
    const bool known = u != nullptr;
    snprintf(stored, sizeof(stored), "%s", u && u->sha_form ? u->sha_form : "");
    g.unlock();

    int ok = 0;
    const char *why = "wrong pwd";
    if (!*user || !*passwd) {
        why = "empty user or password";
    } else if (!known) {
        why = "user does not exist";
    } else {
        // Both forms are compared every time: the time tells nothing.
        ok = str_ct_equal(passwd, stored) | str_ct_equal(given, stored);
    }
    explicit_bzero(given, sizeof(given));
    explicit_bzero(stored, sizeof(stored));
    pwd_esc a(peer.addr), n(user);
    if (ok) {
        ipcheck_ok_peer(ctx->hipchk, peer, user);
        if (log_ok)
            LOGD("ip=[%s] user=[%s] login_ok\n", a.c_str(), n.c_str());
        return 0;
    }
    fail_log(ctx, "ip=[%s] user=[%s] err: %s\n", a.c_str(), n.c_str(), why);
    set_err(err, "%s", kWrong);
    ipcheck_failed_peer(ctx->hipchk, peer, user);
    return 1;
}

int check_http_basic(libpwd_t *ctx, const pwd_peer &peer, const char *auth, char *err, bool log_ok)
{
    chk_assert_ret(ctx != nullptr, 1);
    set_err(err, "%s", kWrong);
    if (!auth)
        return 1;
    while (*auth == ' ' || *auth == '\t')
        auth++;
    if (strncasecmp(auth, "Basic", 5) != 0 || (auth[5] != ' ' && auth[5] != '\t'))
        return 1;
    auth += 5;
    while (*auth == ' ' || *auth == '\t')
        auth++;
    wiped_buf cred;
    if (!*auth || !is_base64(auth))
        return 1;
    const int n = str_base64_decode(auth, cred.b, sizeof(cred.b) - 1);
    if (n <= 0)
        return 1;
    cred.b[n] = 0;
    if (strlen(cred.b) != size_t(n)) // a NUL inside would cut the password short
        return 1;
    char *colon = strchr(cred.b, ':');
    const char *passwd = "";
    if (colon) {
        *colon = 0;
        passwd = colon + 1;
    }
    return check_user_pwd(ctx, peer, cred.b, passwd, err, log_ok);
}

int cert_comm(libpwd_t *ctx, const pwd_peer &peer, const char *user, char *challenge,
              u32 challenge_size, libpwd_user_t **entry, char *err)
{
    chk_assert_ret(ctx != nullptr, 1);
    pl_assert_msg(challenge && challenge_size >= LIBPWD_CHALLENGE_SIZE, "ret != FALSE");
    if (entry)
        *entry = nullptr;
    *challenge = 0;
    user = user ? user : "";
    if (const int rc = blocked(ctx, peer, user, err))
        return rc;
    pwd_esc a(peer.addr), n(user);
    if (!ctx->keep_copy) {
        // Without copies no password is known: no challenge login at all.
        LOGW("ip=[%s] user=[%s] err: challenge login needs password copies\n", a.c_str(),
             n.c_str());
        set_err(err, "%s", kWrong);
        ipcheck_failed_peer(ctx->hipchk, peer, user);
        return 1;
    }
    if (make_challenge(challenge) != 0) {
        LOGE("ip=[%s] no random bytes for a challenge\n", a.c_str());
        set_err(err, "%s", kWrong);
        return 1;
    }
    libpwd_user_t *u;
    {
        std::lock_guard<std::mutex> g(*ctx->mu);
        u = find(ctx, user);
    }
    if (!u)
        fail_log(ctx, "ip=[%s] wrong user [%s]\n", a.c_str(), n.c_str());
    if (entry)
        *entry = u;
    return 0;
}

int check_key(libpwd_t *ctx, const pwd_peer &peer, const char *user, const char *offered,
              char *expected, char *err)
{
    chk_assert_ret(ctx != nullptr, 1);
    user = user ? user : "";
    int ok = expected && strlen(expected) == LIBPWD_KEY_LEN && offered &&
             str_ct_equal(offered, expected);
    if (expected)
        explicit_bzero(expected, strlen(expected));
    if (ok) {
        // A user removed or emptied since the challenge no longer logs in.
        std::lock_guard<std::mutex> g(*ctx->mu);
        const libpwd_user_t *u = find(ctx, user);
        ok = *user && u && u->sha_form && *u->sha_form;
    }
    pwd_esc a(peer.addr), n(user);
    if (ok) {
        ipcheck_ok_peer(ctx->hipchk, peer, user);
        LOGD("ip=[%s] user=[%s] key login_ok\n", a.c_str(), n.c_str());
        return 0;
    }
    fail_log(ctx, "ip=[%s] user=[%s] err: wrong key\n", a.c_str(), n.c_str());
    set_err(err, "%s", kWrong);
    ipcheck_failed_peer(ctx->hipchk, peer, user);
    return 1;
}

} // namespace

int libpwd_check_user_pwd(libpwd_t *ctx, const char *ip, const char *user, const char *passwd,
                          char *err)
{
    return check_user_pwd(ctx, pwd_peer(ip), user, passwd, err, true);
}

int libpwd_check_user_pwd(libpwd_t *ctx, const os_ipaddr_t *peer, const char *user,
                          const char *passwd, char *err)
{
    return check_user_pwd(ctx, pwd_peer(peer), user, passwd, err, true);
}

int libpwd_check_http_basic(libpwd_t *ctx, const char *ip, const char *auth, char *err)
{
    return check_http_basic(ctx, pwd_peer(ip), auth, err, true);
}

int libpwd_check_http_basic(libpwd_t *ctx, const os_ipaddr_t *peer, const char *auth, char *err)
{
    return check_http_basic(ctx, pwd_peer(peer), auth, err, true);
}

int libpwd_check_http_basic_quiet(libpwd_t *ctx, const char *ip, const char *auth, char *err)
{
    return check_http_basic(ctx, pwd_peer(ip), auth, err, false);
}

int libpwd_check_http_basic_quiet(libpwd_t *ctx, const os_ipaddr_t *peer, const char *auth,
                                  char *err)
{
    return check_http_basic(ctx, pwd_peer(peer), auth, err, false);
}

int libpwd_user_get_cert_comm(libpwd_t *ctx, const char *ip, const char *user, char *challenge,
                              u32 challenge_size, libpwd_user_t **entry, char *err)
{
    return cert_comm(ctx, pwd_peer(ip), user, challenge, challenge_size, entry, err);
}

int libpwd_user_get_cert_comm(libpwd_t *ctx, const os_ipaddr_t *peer, const char *user,
                              char *challenge, u32 challenge_size, libpwd_user_t **entry, char *err)
{
    return cert_comm(ctx, pwd_peer(peer), user, challenge, challenge_size, entry, err);
}

int libpwd_user_get_cert_key(libpwd_t *ctx, const char *ip, const char *user, char *challenge,
                             u32 challenge_size, char *key, u32 key_size, char *err)
{
    return cert_key(ctx, pwd_peer(ip), user, challenge, challenge_size, key, key_size, err,
                    libpwd_user_get_pwd);
}

int libpwd_user_get_cert_key(libpwd_t *ctx, const os_ipaddr_t *peer, const char *user,
                             char *challenge, u32 challenge_size, char *key, u32 key_size,
                             char *err)
{
    return cert_key(ctx, pwd_peer(peer), user, challenge, challenge_size, key, key_size, err,
                    libpwd_user_get_pwd);
}

int libpwd_user_get_cert_key(libpwd_t *ctx, const char *ip, const char *user, char *challenge,
                             char *key)
{
    char err[LIBPWD_ERR_SIZE];
    return libpwd_user_get_cert_key(ctx, ip, user, challenge, LIBPWD_CHALLENGE_SIZE, key,
                                    LIBPWD_KEY_SIZE, err);
}

int libpwd_user_get_cert_key(libpwd_t *ctx, const os_ipaddr_t *peer, const char *user,
                             char *challenge, char *key)
{
    char err[LIBPWD_ERR_SIZE];
    return libpwd_user_get_cert_key(ctx, peer, user, challenge, LIBPWD_CHALLENGE_SIZE, key,
                                    LIBPWD_KEY_SIZE, err);
}

int libpwd_user_get_cert_key_sha(libpwd_t *ctx, const char *ip, const char *user, char *challenge,
                                 u32 challenge_size, char *key, u32 key_size, char *err)
{
    return cert_key(ctx, pwd_peer(ip), user, challenge, challenge_size, key, key_size, err,
                    get_form);
}

int libpwd_user_get_cert_key_sha(libpwd_t *ctx, const os_ipaddr_t *peer, const char *user,
                                 char *challenge, u32 challenge_size, char *key, u32 key_size,
                                 char *err)
{
    return cert_key(ctx, pwd_peer(peer), user, challenge, challenge_size, key, key_size, err,
                    get_form);
}

int libpwd_check_key(libpwd_t *ctx, const char *ip, const char *user, const char *offered,
                     char *expected, char *err)
{
    return check_key(ctx, pwd_peer(ip), user, offered, expected, err);
}

int libpwd_check_key(libpwd_t *ctx, const os_ipaddr_t *peer, const char *user, const char *offered,
                     char *expected, char *err)
{
    return check_key(ctx, pwd_peer(peer), user, offered, expected, err);
}

char *libpwd_build_key(const char *user, const char *passwd, const char *challenge, char *key,
                       u32 size)
{
    pl_assert_msg(key && size >= LIBPWD_KEY_SIZE, "ret != FALSE");
    // Hashing the pieces in turn equals hashing their concatenation, and no
    // buffer holds the password joined to the rest.
    pl_sha1_ctx_t c;
    pl_sha1_init(&c);
    for (const char *part : {kKeyPrefix, user, passwd, challenge}) {
        if (part)
            pl_sha1_update(&c, part, u32(strnlen(part, UINT32_MAX / 2)));
    }
    u8 digest[PL_SHA1_DIGEST_SIZE];
    pl_sha1_final(&c, digest);
    const int n = str_hex_encode(digest, int(sizeof(digest)), key, size);
    explicit_bzero(digest, sizeof(digest));
    pl_assert_msg(n == int(LIBPWD_KEY_LEN), "ret != FALSE");
    return key;
}

char *libpwd_sha_form(const char *passwd, char *buf, u32 size)
{
    if (!buf || size == 0)
        return buf;
    *buf = 0;
    if (!passwd || !*passwd || size < LIBPWD_SHA_FORM_SIZE)
        return buf;
    u8 digest[PL_SHA1_DIGEST_SIZE];
    pl_sha1(passwd, u32(strnlen(passwd, UINT32_MAX / 2)), digest);
    memcpy(buf, "{SHA}", 5);
    if (str_base64_encode(digest, sizeof(digest), buf + 5, size - 5) < 0)
        *buf = 0;
    explicit_bzero(digest, sizeof(digest));
    return buf;
}

char *libpwd_sha_form_dup(const char *passwd)
{
    char buf[256];
    libpwd_sha_form(passwd, buf, sizeof(buf));
    char *r = os_strdup(buf);
    explicit_bzero(buf, sizeof(buf));
    return r;
}

int libpwd_pwd_encode(const char *text, const char *key, char *out, u32 size)
{
    if (!out || size == 0)
        return -1;
    *out = 0;
    // An empty key would leave the text in clear (and a naive schedule
    // divides by its length): refused on both sides.
    if (!text || !key || !*key)
        return -1;
    const size_t n = strlen(text);
    if (n >= UINT32_MAX / 2 || PL_BASE64_ENCODE_LEN(n) > size)
        return -1;
    if (n == 0)
        return 0;
    auto *tmp = static_cast<u8 *>(os_malloc(u32(n)));
    if (!tmp)
        return -1;
    rc4_state_t st;
    int r = rc4_init(&st, key, u32(strlen(key)));
    if (r == 0)
        r = rc4_crypt(&st, text, tmp, u32(n));
    rc4_wipe(&st);
    if (r == 0 && str_base64_encode(tmp, u32(n), out, size) < 0)
        r = -1;
    if (r != 0)
        *out = 0;
    wipe_free(tmp, n);
    return r;
}

int libpwd_pwd_decode(const char *text, const char *key, char *out, u32 size)
{
    if (!text || !key || !*key || !out || size == 0 || !is_base64(text))
        return -1;
    const size_t tl = strnlen(text, UINT32_MAX / 2);
    const u32 cap = u32(tl / 4 * 3 + 3);
    auto *tmp = static_cast<u8 *>(os_malloc(cap));
    if (!tmp)
        return -1;
    const int n = str_base64_decode(text, tmp, cap);
    int r = -1;
    if (n > 0 && u32(n) < size) {
        rc4_state_t st;
        if (rc4_init(&st, key, u32(strlen(key))) == 0 && rc4_crypt(&st, tmp, out, u32(n)) == 0) {
            out[n] = 0;
            r = 0;
        }
        rc4_wipe(&st);
    }
    wipe_free(tmp, cap);
    return r;
}

char *libpwd_user_get_pwd(libpwd_t *ctx, const char *user, char *buf, u32 size)
{
    if (!buf || size == 0)
        return buf;
    *buf = 0;
    if (!ctx || !ctx->keep_copy)
        return buf;
    // The copy of a password that fits a password buffer; a longer one could
    // not be deciphered into one either. Deciphered after the lock.
    struct wiped_copy {
        char b[PL_BASE64_ENCODE_LEN(LIBPWD_PWD_SIZE) + 1] = "";
        ~wiped_copy() { explicit_bzero(b, sizeof(b)); }
    } held;
    {
        std::lock_guard<std::mutex> g(*ctx->mu);
        const libpwd_user_t *u = find(ctx, user);
        if (u && u->copy && strlen(u->copy) < sizeof(held.b))
            memcpy(held.b, u->copy, strlen(u->copy) + 1);
    }
    if (*held.b && libpwd_pwd_decode(held.b, ctx->copy_key, buf, size) != 0)
        *buf = 0;
    return buf;
}
