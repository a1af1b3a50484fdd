#include "libkpcli/kp_conf.h"

#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "libconf/conf.h"
#include "liblog/log.h"
#include "libnet/proxy.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/env/os_env.h"
#include "libpal/os/os_cmd.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/path.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

namespace
{

char s_session_file[KP_CONF_PATH_SIZE];
// Every open reads the file: one warning per chosen file is enough.
std::atomic<bool> s_warned_mode{false};

constexpr const char *k_conf = "conf";
constexpr const char *k_missing = "error_val!!!";

struct timeout_row {
    int def;
    const char *key;
};
constexpr timeout_row k_timeouts[] = {
    {6, "connect_timeout"},
    {15, "read_timeout"},
    {8, "write_timeout"},
};

struct conf_closer {
    conf_t *c;
    explicit conf_closer(conf_t *conf) : c(conf) {}
    ~conf_closer()
    {
        if (c)
            conf_close(c);
    }
    conf_closer(const conf_closer &) = delete;
    conf_closer &operator=(const conf_closer &) = delete;
};

// Wipes a record or buffer that held a password when it goes out of scope.
template <typename T> struct wipe_on_exit {
    T &v;
    ~wipe_on_exit() { explicit_bzero(&v, sizeof(v)); }
};

bool copy_fits(char *dst, u32 size, std::string_view s)
{
    if (s.size() >= size)
        return false;
    memcpy(dst, s.data(), s.size());
    dst[s.size()] = '\0';
    return true;
}

// Text settings are written into an ini line: a control byte would end the
// line and let a value forge other keys or sections.
bool value_ok(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        if (*p < 0x20 || *p == 0x7F)
            return false;
    return true;
}

// Readers: NULL when no directory was chosen or the file cannot be read. A
// file others can read gives away saved passwords: say so.
conf_t *open_read()
{
    if (!s_session_file[0])
        return nullptr;
    struct stat st;
    if (stat(s_session_file, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
        !s_warned_mode.exchange(true))
        LOGW("[%s] is readable by others (mode %03o): it holds saved passwords\n", s_session_file,
             unsigned(st.st_mode & 0777));
    return conf_load(s_session_file);
}

conf_t *open_write(const char *what)
{
    conf_t *c = nullptr;
    if (s_session_file[0] && conf_file_owner_only(s_session_file) == 0)
        c = conf_load_create(s_session_file);
    if (!c)
        LOGE("%s [%s] fail\n", what, s_session_file);
    return c;
}

const timeout_row *timeout_of(const char *key)
{
    for (const auto &r : k_timeouts)
        if (key && strcmp(r.key, key) == 0)
            return &r;
    return nullptr;
}

int timeout_value(conf_t *c, const timeout_row &r)
{
    const char *v = c ? conf_get(c, k_conf, r.key, CONF_NOT_EXIST_VAL) : nullptr;
    if (!v || strcmp(v, CONF_NOT_EXIST_VAL) == 0)
        return r.def;
    char *end = nullptr;
    errno = 0;
    const long n = strtol(v, &end, 10);
    if (end == v || *end != '\0' || errno != 0 || n <= 0 || n > INT_MAX)
        return r.def;
    return int(n);
}

bool dir_holds_ini(const char *dir, const char *name, char *out, u32 size)
{
    std::string p = dir;
    if (!p.empty() && p.back() != '/')
        p += '/';
    p += name;
    return os_path_stat_type(p.c_str()) == 1 && copy_fits(out, size, p);
}

int try_dir(const char *dir)
{
    char ini[KP_CONF_PATH_SIZE];
    if (!dir || !*dir || !dir_holds_ini(dir, KP_CLIENT_INI, ini, sizeof(ini)))
        return -1;
    return kp_set_conf_env(dir);
}

// Session file and proxy file of dir; ini is the session file's name.
int set_files(const char *dir, const char *ini)
{
    std::string d = dir ? dir : "";
    if (!d.empty() && d.back() != '/')
        d += '/';
    const std::string session = d + ini;
    const std::string proxy = d + KP_PROXY_FILE_NAME;
    if (session.size() >= sizeof(s_session_file) || proxy.size() >= sizeof(g_proxy_file)) {
        LOGE("configuration folder [%s] too long\n", d.c_str());
        return -1;
    }
    memcpy(s_session_file, session.c_str(), session.size() + 1);
    s_warned_mode = false;
    memcpy(g_proxy_file, proxy.c_str(), proxy.size() + 1);
    if (os_setenv(KP_ENV_PROXY_FILE, g_proxy_file, 1) != 0)
        LOG_X(LOG_WARN | LOG_F_ERRNO, "setenv %s: ", KP_ENV_PROXY_FILE);
    return 0;
}

void set_cache_env(const char *value)
{
    if (os_setenv(KP_ENV_CACHE, value, 1) != 0)
        LOG_X(LOG_WARN | LOG_F_ERRNO, "setenv %s: ", KP_ENV_CACHE);
}

void fail(verror_t *errp, verr_t code, const char *fmt, const char *arg)
{
    VERROR_SET(errp, code, fmt, arg);
}

// A saved session from an open file; every failure carries code -1.
int read_info(conf_t *c, const char *name, kp_conf_client_t *cc, verror_t *errp)
{
    memset(cc, 0, sizeof(*cc));
    str_copy_trunc(cc->name, name, sizeof(cc->name));
    const std::string sec = std::string("session/") + name;
    const char *s = sec.c_str();
    const char *prot = conf_get(c, s, "prot", k_missing);
    if (!prot || strcmp(prot, k_missing) == 0) {
        fail(errp, VERR_GENERAL_FAILURE, "'%s' does not exist", name);
        return -1;
    }
    if (strcmp(prot, "kpp") == 0) {
        cc->prot = KP_CONF_PROT_KPP;
        const char *ip = conf_get(c, s, "ip", k_missing);
        if (!ip || strcmp(ip, k_missing) == 0) {
            fail(errp, VERR_GENERAL_FAILURE, "%s", "Failed to get ip");
            return -1;
        }
        str_copy_trunc(cc->ip, ip, sizeof(cc->ip));
        cc->use_ssl = conf_get_int(c, s, "use_ssl", 0) != 0;
        str_copy_trunc(cc->port, conf_get(c, s, "port", ""), sizeof(cc->port));
        str_copy_trunc(cc->user, conf_get(c, s, "user", ""), sizeof(cc->user));
        str_copy_trunc(cc->pwd, conf_get(c, s, "pwd", ""), sizeof(cc->pwd));
        str_copy_trunc(cc->bs, conf_get(c, s, "bs", "2M"), sizeof(cc->bs));
        str_copy_trunc(cc->fmod, conf_get(c, s, "fmod", "644"), sizeof(cc->fmod));
        str_copy_trunc(cc->dmod, conf_get(c, s, "dmod", "755"), sizeof(cc->dmod));
        str_copy_trunc(cc->proxy, conf_get(c, s, "proxy", ""), sizeof(cc->proxy));
        return 0;
    }
    if (strcmp(prot, "net") == 0) {
        cc->prot = KP_CONF_PROT_NET;
        return 0;
    }
    if (strcmp(prot, "loc") == 0) {
        cc->prot = KP_CONF_PROT_LOC;
        return 0;
    }
    fail(errp, VERR_GENERAL_FAILURE, "Unsupported protocol [%s]", prot);
    return -1;
}

bool refuse_name(const char *name, verror_t *errp)
{
    if (kp_conf_client_name_ok(name))
        return false;
    VERROR_SET(errp, VERR_INVALID_NAME, "%s", "invalid session name");
    LOGE("invalid session name\n");
    return true;
}

std::string escaped(const char *text)
{
    const size_t n = str_escape_uri_imp(nullptr, text, strlen(text), STR_URI_TABLE_STRICT);
    std::string s(n, '\0');
    str_escape_uri_imp(s.data(), text, strlen(text), STR_URI_TABLE_STRICT);
    s.resize(n - 1);
    return s;
}

int session_url_imp(const kp_conf_client_t *cc, char *out, u32 size)
{
    std::string s;
    if (cc->prot == KP_CONF_PROT_NET) {
        s = std::string("net://") + cc->name;
    } else if (cc->prot == KP_CONF_PROT_LOC) {
        s = "loc://";
    } else if (cc->prot == KP_CONF_PROT_KPP) {
        s = cc->use_ssl ? "kpps://" : "kpp://";
        if (cc->user[0]) {
            s += escaped(cc->user);
            if (cc->pwd[0]) {
                std::string p = escaped(cc->pwd);
                s += ':';
                s += p;
                explicit_bzero(p.data(), p.size());
            }
            s += '@';
        }
        std::string host = cc->ip;
        for (char &ch : host)
            if (ch == '_')
                ch = ':';
        s += host.find(':') != std::string::npos ? "[" + host + "]" : host;
        const bool def_port = (!cc->use_ssl && strcmp(cc->port, "KPP_DEF_PORT") == 0) ||
                              (cc->use_ssl && strcmp(cc->port, "KPPS_DEF_PORT") == 0);
        if (cc->port[0] && !def_port) {
            s += ':';
            s += cc->port;
        }
    } else {
        return -1;
    }
    int rc = 0;
    url_text_t work;
    wipe_on_exit<url_text_t> w{work};
    if (!copy_fits(work, sizeof(work), s))
        rc = -1;
    if (rc == 0 && cc->prot == KP_CONF_PROT_KPP && cc->proxy[0] &&
        url_set_query_str(work, "proxy", cc->proxy) != 0)
        rc = -1;
    if (rc == 0 && !copy_fits(out, size, work))
        rc = -1;
    if (rc != 0) {
        out[0] = '\0';
        LOGE("session [%.*s]: URL does not fit in %u bytes\n",
             int(strnlen(cc->name, sizeof(cc->name))), cc->name, size);
    }
    explicit_bzero(s.data(), s.size());
    return rc;
}

int resolve_imp(url_text_t &out, const char *url, u32 flags, verror_t *errp)
{
    url_text_t text;
    wipe_on_exit<url_text_t> w1{text};
    if (!url || strlen(url) >= sizeof(text)) {
        VERROR_SET(errp, VERR_INVALID_PARAMETER, "%s", "URL missing or too long");
        return -1;
    }
    memcpy(text, url, strlen(url) + 1);
    url_normalize(text);
    if (strncmp(text, "///", 3) != 0) {
        memcpy(out, text, strlen(text) + 1);
        return 0;
    }
    if (!(flags & KP_CONF_F_TRUSTED)) {
        VERROR_SET(errp, VERR_ACCESS_DENIED, "%s",
                   "saved session names are open to local callers and the shell right only");
        LOGW("saved session name refused for this caller\n");
        return -1;
    }
    url_text_t name, rest;
    wipe_on_exit<url_text_t> w2{rest};
    if (url_split_name(text, name, rest, 1) != 0) {
        VERROR_SET(errp, VERR_INVALID_PARAMETER, "%s", "URL too long");
        return -1;
    }
    // "///name?opts": the options belong to the rest.
    if (char *q = strchr(name, '?')) {
        const std::string opts = q;
        *q = '\0';
        if (!copy_fits(rest, sizeof(rest), opts + rest)) {
            VERROR_SET(errp, VERR_INVALID_PARAMETER, "%s", "URL too long");
            return -1;
        }
    }
    url_text_t res;
    wipe_on_exit<url_text_t> w3{res};
    if (kp_conf_session_url_opt(name, res, errp) != 0)
        return -1;
    if (strncasecmp(res, "loc://", 6) == 0)
        res[0] = '\0';
    if (char *q = strchr(rest, '?')) {
        *q = '\0';
        if (q[1] && url_add_query_item(res, q + 1) != 0) {
            VERROR_SET(errp, VERR_INVALID_PARAMETER, "%s", "URL too long");
            return -1;
        }
    }
    if (rest[0] && url_add_path(res, rest) != 0) {
        VERROR_SET(errp, VERR_INVALID_PARAMETER, "%s", "URL too long");
        return -1;
    }
    url_normalize(res);
    url_text_t shown;
    LOGV("session [%s] -> [%s]\n", name, url_safe_hide_fmt(res, shown));
    memcpy(out, res, strlen(res) + 1);
    return 0;
}

} // namespace

int kp_conf_init_dir(void)
{
    if (s_session_file[0])
        return 0;
    const char *env = os_getenv(KP_ENV_CONF_DIR);
    if (env && *env && try_dir(env) == 0)
        return 0;
    char dir[KP_CONF_PATH_SIZE];
    if (os_getcwd(dir, sizeof(dir)) && try_dir(dir) == 0)
        return 0;
    if (os_exe_get_dir(dir, sizeof(dir)) != 0)
        dir[0] = '\0';
    if (try_dir(dir) != 0 && kp_set_conf_env(dir) != 0)
        LOGE("no usable configuration folder\n");
    return 0;
}

int kp_set_conf_env(const char *dir)
{
    if (set_files(dir, KP_CLIENT_INI) != 0)
        return -1;
    char cache[KP_CONF_PATH_SIZE];
    if (kp_conf_get_str("cache_dir", cache, sizeof(cache)) == 0 && cache[0])
        set_cache_env(cache);
    else
        cache[0] = '\0';
    LOGV("conf_session_file=[%s]\n", s_session_file);
    LOGV("conf_proxy_file=[%s]\n", g_proxy_file);
    LOGV("conf_wcache_dir=[%s]\n", cache);
    return 0;
}

int kp_conf_set_path(const char *dir)
{
    const char *env = os_getenv(KP_ENV_CONF_DIR);
    const char *use = dir ? dir : "";
    if (env && *env) {
        LOGD("use env_conf_dir=[%s]\n", env);
        use = env;
    }
    LOGV("path=[%s] epath=[%s]\n", dir ? dir : "", use);
    char alt[KP_CONF_PATH_SIZE];
    const char *ini =
        dir_holds_ini(use, KP_CLIENT_INI_ALT, alt, sizeof(alt)) ? KP_CLIENT_INI_ALT : KP_CLIENT_INI;
    if (set_files(use, ini) != 0)
        return -1;
    char cache[KP_CONF_PATH_SIZE];
    if (kp_conf_get_str("cache_dir", cache, sizeof(cache)) != 0)
        cache[0] = '\0';
    set_cache_env(cache);
    LOGV("conf_client=[%s] conf_proxy=[%s]\n", s_session_file, g_proxy_file);
    return 0;
}

const char *kp_conf_session_file(void)
{
    return s_session_file;
}

void kp_conf_reset(void)
{
    s_session_file[0] = '\0';
}

int kp_conf_get_int(const char *key)
{
    const timeout_row *r = timeout_of(key);
    if (!r)
        return 0;
    conf_closer c(open_read());
    return timeout_value(c.c, *r);
}

int kp_conf_set_int(const char *key, int value)
{
    if (!key || !*key || !value_ok(key))
        return -1;
    conf_closer c(open_write("conf_create_load"));
    if (!c.c || conf_set_int(c.c, k_conf, key, value) != 0 || conf_save(c.c) != 0)
        return -1;
    return 0;
}

int kp_conf_get_str(const char *key, char *buf, u32 size)
{
    if (!buf || size == 0)
        return -1;
    buf[0] = '\0';
    if (!key)
        return 0;
    const char *env = strcmp(key, "cache_dir") == 0 ? os_getenv(KP_ENV_CACHE) : nullptr;
    if (env) {
        if (!copy_fits(buf, size, env))
            buf[0] = '\0';
        return 0;
    }
    conf_closer c(open_read());
    const char *v = c.c ? conf_get(c.c, k_conf, key, "") : "";
    if (v && copy_fits(buf, size, v))
        path_clean(buf);
    else
        buf[0] = '\0';
    return 0;
}

int kp_conf_set_str(const char *key, const char *value)
{
    if (!key || !*key || !value || !value_ok(key) || !value_ok(value))
        return -1;
    conf_closer c(open_write("conf_create_load"));
    if (!c.c || conf_set(c.c, k_conf, key, value) != 0 || conf_save(c.c) != 0)
        return -1;
    if (strcmp(key, "cache_dir") == 0)
        set_cache_env(value);
    return 0;
}

int kp_conf_get_cache_dir(char *buf, u32 size)
{
    if (!buf || size == 0)
        return -1;
    const char *env = os_getenv(KP_ENV_CACHE);
    if (env && *env)
        return copy_fits(buf, size, env) ? 0 : -1;
    char dir[KP_CONF_PATH_SIZE];
    if (os_exe_get_dir(dir, sizeof(dir)) != 0)
        dir[0] = '\0';
    // Forward separators: "var\cache\" would be one odd file name here.
    if (!copy_fits(buf, size, std::string(dir) + "var/cache/")) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

int kp_conf_set_url_timeouts(url_text_t &url)
{
    conf_closer c(open_read());
    url_text_t work;
    memcpy(work, url, strnlen(url, sizeof(work) - 1));
    work[strnlen(url, sizeof(work) - 1)] = '\0';
    wipe_on_exit<url_text_t> w{work};
    for (const auto &r : k_timeouts)
        if (url_set_query_int_mode(work, r.key, timeout_value(c.c, r), KV_SET_NOT_EXIST) != 0)
            return -1;
    memcpy(url, work, sizeof(work));
    return 0;
}

int kp_conf_client_name_ok(const char *name)
{
    if (!name || !*name || strnlen(name, KP_CONF_NAME_SIZE) >= KP_CONF_NAME_SIZE ||
        strstr(name, ".."))
        return 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        if (*p < 0x20 || *p == 0x7F || *p == '/' || *p == '\\' || *p == '[' || *p == ']')
            return 0;
    return 1;
}

int kp_conf_client_get_info(const char *name, kp_conf_client_t *cc, verror_t *errp)
{
    if (!cc || refuse_name(name, errp))
        return -1;
    conf_closer c(open_read());
    if (!c.c) {
        fail(errp, VERR_GENERAL_FAILURE, "conf_load [%s] failed", s_session_file);
        return -1;
    }
    return read_info(c.c, name, cc, errp);
}

int kp_conf_client_set_info(const char *unused, const kp_conf_client_t *cc)
{
    (void)unused;
    if (!cc || refuse_name(cc->name, nullptr))
        return -1;
    const struct {
        const char *text;
        size_t size;
    } fields[] = {
        {cc->ip, sizeof(cc->ip)},     {cc->port, sizeof(cc->port)},   {cc->user, sizeof(cc->user)},
        {cc->pwd, sizeof(cc->pwd)},   {cc->bs, sizeof(cc->bs)},       {cc->fmod, sizeof(cc->fmod)},
        {cc->dmod, sizeof(cc->dmod)}, {cc->proxy, sizeof(cc->proxy)},
    };
    for (const auto &f : fields) {
        if (strnlen(f.text, f.size) >= f.size || !value_ok(f.text)) {
            LOGE("session [%s]: a field holds a control byte or is unterminated\n", cc->name);
            return -1;
        }
    }
    conf_closer c(open_write("conf_load"));
    if (!c.c)
        return -1;
    const std::string sec = std::string("session/") + cc->name;
    const char *s = sec.c_str();
    int rc = 0;
    if (cc->prot == KP_CONF_PROT_KPP) {
        rc |= conf_set(c.c, s, "prot", "kpp");
        rc |= conf_set(c.c, s, "ip", cc->ip);
        rc |= conf_set_int(c.c, s, "use_ssl", cc->use_ssl ? 1 : 0);
        rc |= conf_set(c.c, s, "port", cc->port);
        rc |= conf_set(c.c, s, "user", cc->user);
        rc |= conf_set(c.c, s, "pwd", cc->pwd);
        rc |= conf_set(c.c, s, "bs", cc->bs);
        rc |= conf_set(c.c, s, "fmod", cc->fmod);
        rc |= conf_set(c.c, s, "dmod", cc->dmod);
        rc |= conf_set(c.c, s, "proxy", cc->proxy);
    } else if (cc->prot == KP_CONF_PROT_NET) {
        rc |= conf_set(c.c, s, "prot", "net");
    } else {
        LOGE("cc->prot=%d error\n", int(cc->prot));
    }
    if (conf_save(c.c) != 0)
        rc = -1;
    return rc != 0 ? -1 : 0;
}

int kp_conf_client_is_exist(const char *name)
{
    if (refuse_name(name, nullptr))
        return -1;
    conf_closer c(open_read());
    if (!c.c)
        return -1;
    return conf_has_section(c.c, (std::string("session/") + name).c_str()) ? 1 : 0;
}

int kp_conf_client_del(const char *name)
{
    if (refuse_name(name, nullptr))
        return -1;
    conf_closer c(open_write("conf_load"));
    if (!c.c || conf_del_section(c.c, (std::string("session/") + name).c_str()) != 0)
        return -1;
    return conf_save(c.c) != 0 ? -1 : 0;
}

int kp_conf_client_copy_move(const char *old_name, const char *new_name)
{
    if (refuse_name(old_name, nullptr) || refuse_name(new_name, nullptr))
        return -1;
    conf_closer c(open_write("conf_load"));
    const std::string to = std::string("session/") + new_name;
    // Renaming onto another session would merge the two records.
    if (!c.c || conf_has_section(c.c, to.c_str()) ||
        conf_rename_section(c.c, (std::string("session/") + old_name).c_str(), to.c_str()) != 0)
        return -1;
    return conf_save(c.c) != 0 ? -1 : 0;
}

int kp_conf_walk_item(kp_conf_walk_fn fn, void *arg)
{
    return pl_nothrow(-1, [&] {
        conf_closer c(open_write("conf_load"));
        if (!c.c)
            return -1;
        if (conf_set(c.c, "session/localhost", "prot", "loc") != 0 ||
            conf_set(c.c, "session/network", "prot", "net") != 0 || conf_save(c.c) != 0)
            return -1;
        str_vector_t *v = conf_get_sections_match(c.c, "session/*");
        if (!v)
            return 0;
        for (u32 i = 0; i < v->count; i++) {
            const char *name = v->items[i] + strlen("session/");
            if (strcmp(name, "network") == 0 || strcmp(name, "_Quick_Connection") == 0 ||
                !kp_conf_client_name_ok(name))
                continue;
            kp_conf_client_t cc;
            wipe_on_exit<kp_conf_client_t> w{cc};
            if (read_info(c.c, name, &cc, nullptr) == 0 && fn)
                fn(arg, name, cc.prot);
        }
        str_vector_free(v);
        return 0;
    });
}

int kp_conf_session_url(const kp_conf_client_t *cc, char *out, u32 size)
{
    if (!cc || !out || size == 0)
        return -1;
    return pl_nothrow(-1, [&] { return session_url_imp(cc, out, size); });
}

int kp_conf_session_url_by_name(url_text_t &out, const char *name, verror_t *errp)
{
    kp_conf_client_t cc;
    wipe_on_exit<kp_conf_client_t> w{cc};
    out[0] = '\0';
    if (kp_conf_client_get_info(name, &cc, errp) != 0)
        return -1;
    if (kp_conf_session_url(&cc, out, sizeof(out)) != 0) {
        VERROR_SET(errp, VERR_GENERAL_FAILURE, "session '%s': no URL", name);
        return -1;
    }
    return 0;
}

int kp_conf_session_url_opt(const char *name, url_text_t &out, verror_t *errp)
{
    if (!name || !*name) {
        out[0] = '\0';
        return 0;
    }
    return kp_conf_session_url_by_name(out, name, errp);
}

int kp_conf_resolve_session_url(url_text_t &out, const char *url, u32 flags, verror_t *errp)
{
    return pl_nothrow(-1, [&] { return resolve_imp(out, url, flags, errp); });
}

int kp_conf_resolve_url_inplace(url_text_t &url, u32 flags, verror_t *errp)
{
    url_text_t out;
    wipe_on_exit<url_text_t> w{out};
    if (kp_conf_resolve_session_url(out, url, flags, errp) != 0)
        return -1;
    memcpy(url, out, sizeof(out));
    return 0;
}

int kp_conf_reserved(void)
{
    return -1;
}
