// Proxy choice and the proxy file.

#include <cstring>
#include <string>
#include <string_view>

#include "libconf/conf.h"
#include "liblog/log.h"
#include "libnet/proxy.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/url.h"

char g_proxy_file[4096];

namespace
{

// Longest pwd value: 127 password bytes as hex.
constexpr u32 k_pwd_hex_size = 256;

bool copy_field(char *dst, size_t size, std::string_view src)
{
    if (src.size() >= size) {
        dst[0] = '\0';
        return false;
    }
    memcpy(dst, src.data(), src.size());
    dst[src.size()] = '\0';
    return true;
}

// Credentials in a URL are percent-escaped; the parser leaves them as written.
bool copy_unescaped(char *dst, size_t size, const char *src)
{
    std::string tmp(strlen(src) + 1, '\0');
    if (str_unescape_url_args(src, tmp.data(), u32(tmp.size())) != 0)
        return false;
    const bool ok = copy_field(dst, size, std::string_view(tmp.c_str()));
    explicit_bzero(tmp.data(), tmp.size());
    return ok;
}

std::string escaped(const char *text)
{
    const size_t n = strlen(text);
    std::string out(str_escape_uri_imp(nullptr, text, n, STR_URI_TABLE_STRICT), '\0');
    str_escape_uri_imp(out.data(), text, n, STR_URI_TABLE_STRICT);
    out.resize(out.size() - 1);
    return out;
}

const char *kind_text(i32 kind)
{
    switch (kind) {
    case NET_PROXY_HTTP:
        return "http";
    case NET_PROXY_SOCKS4:
        return "socks4";
    case NET_PROXY_SOCKS5:
        return "socks5";
    default:
        return "unkown";
    }
}

// Fills proxy from a parsed URL. 0, or -1 (-2 in errp) when a part is too long.
int proxy_from_url(const url_t &u, net_proxy_t *proxy, verror_t *errp)
{
    if (!copy_field(proxy->protocol, sizeof(proxy->protocol), u.protocol) ||
        !copy_field(proxy->host, sizeof(proxy->host), u.host) ||
        !copy_unescaped(proxy->user, sizeof(proxy->user), u.user) ||
        !copy_unescaped(proxy->password, sizeof(proxy->password), u.passwd)) {
        VERROR_SET(errp, -2, "proxy url part too long");
        return -1;
    }
    proxy->port = u.port;
    return 0;
}

// A text the parser refused, without the password it may hold: the part
// between the user's ':' and the last '@' of the authority goes.
std::string without_password(std::string s)
{
    const size_t scheme = s.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = s.find('/', start);
    const size_t at = s.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start)
        return s;
    const size_t colon = s.find(':', start);
    if (colon < at)
        s.erase(colon, at - colon);
    return s;
}

// Parses text into proxy; bad_fmt gets the credential-hiding form of text.
int proxy_parse_url(const char *text, const char *bad_fmt, net_proxy_t *proxy, verror_t *errp)
{
    std::string buf(URL_BUF_SIZE, '\0');
    url_t u;
    int rc = url_parse_into(&u, buf.data(), URL_BUF_SIZE, text) == 0 ? 0 : -1;
    if (rc != 0) {
        VERROR_SET(errp, -2, bad_fmt, without_password(text).c_str());
    } else {
        rc = proxy_from_url(u, proxy, errp);
    }
    explicit_bzero(buf.data(), buf.size());
    return rc;
}

bool ini_safe(const char *text, bool is_name)
{
    for (const char *p = text; *p; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || (is_name && (c == '[' || c == ']')))
            return false;
    }
    return !is_name || text[0] != '\0';
}

struct conf_closer {
    conf_t *c;
    ~conf_closer()
    {
        if (c)
            conf_close(c);
    }
};

} // namespace

int net_proxy_url(const net_proxy_t *proxy, int hide_pwd, char *url, u32 url_size)
{
    if (!proxy || !url || url_size == 0)
        return -1;
    std::string s = proxy->protocol;
    s += "://";
    if (proxy->user[0] != '\0' && (proxy->password[0] != '\0' || hide_pwd)) {
        s += escaped(proxy->user);
        if (!hide_pwd) {
            s += ':';
            std::string pwd = escaped(proxy->password);
            s += pwd;
            explicit_bzero(pwd.data(), pwd.size());
        }
        s += '@';
    }
    const bool v6 = strchr(proxy->host, ':') != nullptr;
    s += v6 ? "[" : "";
    s += proxy->host;
    s += v6 ? "]:" : ":";
    s += std::to_string(proxy->port);
    const bool ok = copy_field(url, url_size, s);
    explicit_bzero(s.data(), s.size());
    return ok ? 0 : -1;
}

int conf_proxy_2_id(verror_t *errp, const char *protocol)
{
    if (protocol) {
        if (strcmp(protocol, "http") == 0)
            return NET_PROXY_HTTP;
        if (strcmp(protocol, "socks4") == 0)
            return NET_PROXY_SOCKS4;
        if (strcmp(protocol, "socks5") == 0)
            return NET_PROXY_SOCKS5;
    }
    VERROR_SET(errp, -2, "proxy protocol [%s] Unsupported\n", protocol ? protocol : "");
    return -1;
}

int conf_proxy_get(const char *proxy_url, const char *proxy_name, net_proxy_t *proxy,
                   verror_t *errp)
{
    if (!proxy)
        return -1;
    try {
        memset(proxy, 0, sizeof(*proxy));
        if (proxy_url && proxy_url[0] != '\0') {
            if (proxy_parse_url(proxy_url, "proxy url [%s] invalid", proxy, errp) != 0)
                return -1;
        } else if (proxy_name && proxy_name[0] != '\0') {
            const char *file = os_getenv(KP_ENV_PROXY_FILE);
            if (!file) {
                VERROR_SET(errp, -2, "%%KP_ENV_PROXY_FILE%% Is NULL");
                return -1;
            }
            std::string url(NET_PROXY_URL_SIZE, '\0');
            if (conf_proxy_load(file, proxy_name, proxy, nullptr, 0, errp) != 0)
                return -1;
            if (net_proxy_url(proxy, 1, url.data(), NET_PROXY_URL_SIZE) == 0)
                LOG_X(LOG_DBG, "use proxy=%s [%s]\n", proxy_name, url.c_str());
        } else {
            const char *env = os_getenv("http_proxy");
            if (!env)
                return 1;
            if (proxy_parse_url(env, "env url [%s] invalid", proxy, errp) != 0)
                return -1;
            url_text_t hidden;
            LOG_X(LOG_DBG, "use http_proxy=%s\n", url_hide_key_fmt(env, hidden));
        }
        proxy->kind = conf_proxy_2_id(errp, proxy->protocol);
        if (proxy->kind < 0)
            return -1;
        if (proxy->host[0] == '\0') {
            VERROR_SET(errp, -2, "proxy ip is empty");
            return -1;
        }
        if (proxy->port == 0) {
            VERROR_SET(errp, -2, "proxy port is empty");
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        VERROR_SET(errp, -3, "out of memory");
        return -1;
    }
}

int conf_proxy_load(const char *file, const char *name, net_proxy_t *proxy, char *url, u32 url_size,
                    verror_t *errp)
{
    if (!file || !name || !proxy)
        return -1;
    memset(proxy, 0, sizeof(*proxy));
    conf_closer cf{conf_load(file)};
    if (!cf.c) {
        VERROR_SET(errp, -2, "conf_load [%s] failed", file);
        return -1;
    }
    if (!conf_has_section(cf.c, name)) {
        VERROR_SET(errp, -2, "proxy name [%s] does not exist", name);
        return -1;
    }
    const char *proto = conf_get(cf.c, name, "proto", "");
    if (!copy_field(proxy->protocol, sizeof(proxy->protocol), proto)) {
        VERROR_SET(errp, -2, "proxy protocol [%s] Unsupported\n", proto);
        return -1;
    }
    proxy->kind = conf_proxy_2_id(errp, proxy->protocol);
    if (proxy->kind < 0)
        return -1;
    const i32 port = conf_get_int(cf.c, name, "port", 0);
    if (port < 0 || port > 65535) {
        VERROR_SET(errp, -2, "proxy port [%d] invalid", port);
        return -1;
    }
    proxy->port = u32(port);
    if (!copy_field(proxy->host, sizeof(proxy->host), conf_get(cf.c, name, "ip", "")) ||
        !copy_field(proxy->user, sizeof(proxy->user), conf_get(cf.c, name, "user", ""))) {
        VERROR_SET(errp, -2, "proxy [%s] ip or user too long", name);
        return -1;
    }
    const char *hex = conf_get(cf.c, name, "pwd", "");
    if (strlen(hex) >= k_pwd_hex_size ||
        str_hex_decode(hex, 1, proxy->password, sizeof(proxy->password)) < 0) {
        memset(proxy->password, 0, sizeof(proxy->password));
        VERROR_SET(errp, -2, "proxy [%s] password is invalid", name);
        return -1;
    }
    conf_close(cf.c);
    cf.c = nullptr;
    if (url && net_proxy_url(proxy, 0, url, url_size) != 0) {
        VERROR_SET(errp, -2, "proxy [%s] url too long", name);
        return -1;
    }
    return 0;
}

int conf_proxy_save(const char *file, const char *name, const net_proxy_t *proxy)
{
    if (!file || !name || !proxy)
        return -1;
    // A line break in a value or name would write lines of its own into the file.
    if (!ini_safe(name, true) || !ini_safe(proxy->host, false) || !ini_safe(proxy->user, false)) {
        LOG_X(LOG_ERR, "proxy [%s] name, ip or user holds a control character\n", name);
        return -1;
    }
    if (conf_file_owner_only(file) != 0) {
        LOG_X(LOG_ERR, "conf_create_load %s failed\n", file);
        return -1;
    }
    conf_closer cf{conf_load_create(file)};
    if (!cf.c) {
        LOG_X(LOG_ERR, "conf_create_load %s failed\n", file);
        return -1;
    }
    char hex[k_pwd_hex_size];
    if (str_hex_encode(proxy->password, -1, hex, sizeof(hex)) < 0) {
        LOG_X(LOG_ERR, "encode data failed\n");
        return -1;
    }
    char port[16];
    snprintf(port, sizeof(port), "%u", proxy->port);
    int rc = conf_set(cf.c, name, "proto", kind_text(proxy->kind)) != 0 ||
                     conf_set(cf.c, name, "ip", proxy->host) != 0 ||
                     conf_set(cf.c, name, "port", port) != 0 ||
                     conf_set(cf.c, name, "user", proxy->user) != 0 ||
                     conf_set(cf.c, name, "pwd", hex) != 0
                 ? -1
                 : conf_save(cf.c);
    explicit_bzero(hex, sizeof(hex));
    return rc;
}

int conf_proxy_update(const char *old_name, const char *new_name, const net_proxy_t *proxy)
{
    if (!new_name || !proxy)
        return -1;
    if (old_name && old_name[0] != '\0' && strcmp(old_name, new_name) != 0) {
        conf_closer cf{conf_load(g_proxy_file)};
        if (cf.c && conf_rename_section(cf.c, old_name, new_name) == 0 && conf_save(cf.c) != 0)
            LOG_X(LOG_ERR, "rename proxy [%s] to [%s] failed\n", old_name, new_name);
    }
    return conf_proxy_save(g_proxy_file, new_name, proxy);
}

str_vector_t *conf_proxy_names(void)
{
    conf_closer cf{conf_load(g_proxy_file)};
    if (!cf.c)
        return nullptr;
    return conf_get_sections(cf.c);
}

char *conf_proxy_name_at(u32 pos, char *name)
{
    if (!name)
        return name;
    name[0] = '\0';
    str_vector_t *v = conf_proxy_names();
    if (!v)
        return name;
    if (pos >= 1 && pos <= v->count)
        copy_field(name, NET_PROXY_NAME_SIZE, v->items[pos - 1]);
    str_vector_free(v);
    return name;
}

int conf_proxy_url_by_name(const char *name, char *url, u32 url_size)
{
    if (!url || url_size == 0)
        return -1;
    url[0] = '\0';
    net_proxy_t *p = new (std::nothrow) net_proxy_t();
    if (!p)
        return -1;
    const int rc = conf_proxy_load(g_proxy_file, name, p, url, url_size, nullptr);
    explicit_bzero(p->password, sizeof(p->password));
    delete p;
    return rc;
}

int conf_proxy_url_by_index(u32 pos, char *url, u32 url_size)
{
    char name[NET_PROXY_NAME_SIZE];
    conf_proxy_name_at(pos, name);
    if (name[0] == '\0') {
        if (url && url_size)
            url[0] = '\0';
        return -1;
    }
    return conf_proxy_url_by_name(name, url, url_size);
}
