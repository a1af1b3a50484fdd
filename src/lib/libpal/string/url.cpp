#include "libpal/string/url.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "liblog/log.h"
#include "libpal/string/path.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_internal.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_search.h"
#include "libpal/string/url_internal.h"

namespace
{

// Query keys whose values are credentials or key material.
constexpr const char *SECRET_KEYS = "key|alg|password|passwd|pwd|username|proxy_url|token|cookie";
// Words that make any key that holds them a possible secret.
constexpr const char *SECRET_WORDS[] = {"key",      "alg",   "password", "passwd", "pwd",
                                        "username", "proxy", "token",    "cookie"};
constexpr const char *PARSE_ERROR_TEXT = "url parser error";

// The parts are stored one after another in the caller's scratch buffer.
struct PartWriter {
    char *buf;
    u32 size;
    u32 used = 0;
    bool full = false;

    char *put(std::string_view s)
    {
        if (full || s.size() + 1 > size - used) {
            full = true;
            return nullptr;
        }
        char *p = buf + used;
        if (!s.empty())
            memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
        used += u32(s.size() + 1);
        return p;
    }
};

bool is_host_end(char c)
{
    // '#' as well: a fragment can never be part of a host name.
    return c == '\0' || c == ' ' || (c >= '\t' && c <= '\r') || c == '\\' || c == '&' || c == '/' ||
           c == ':' || c == '?' || c == '#';
}

bool is_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Every field at the empty text, the scratch left zeroed at its start.
int parse_fail(url_t *url, verr_t err)
{
    url->buf[0] = '\0';
    url->protocol = url->user = url->passwd = url->host = url->buf;
    url->path = url->query = url->hash = url->buf;
    url->port = 0;
    url->err = err;
    return -1;
}

struct Parts {
    std::string_view protocol, user, passwd, host, path, query, hash;
    u16 port = 0;
};

// The text behind "scheme://" (or "///"). 0, or a status code.
verr_t parse_net(std::string_view s, Parts &p)
{
    // The user part can only stand in the authority: an '@' further on (a
    // query value such as mail=a@b) must not move the host.
    size_t auth_end = s.find_first_of("/?#");
    if (auth_end == std::string_view::npos)
        auth_end = s.size();
    // The last '@' of the authority ends the user part, so that a password
    // holding an unescaped '@' stays whole and never shows in the host.
    size_t at = s.substr(0, auth_end).rfind('@');
    if (at != std::string_view::npos) {
        size_t colon = s.find(':');
        if (colon < at) {
            p.user = s.substr(0, colon);
            p.passwd = s.substr(colon + 1, at - colon - 1);
        } else {
            p.user = s.substr(0, at);
        }
        s.remove_prefix(at + 1);
        auth_end -= at + 1;
    }

    size_t i = 0;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.substr(0, auth_end).find(']');
        if (close == std::string_view::npos)
            return VERR_PARSE_ERROR;
        p.host = s.substr(1, close - 1);
        i = close + 1;
    } else {
        while (i < s.size() && !is_host_end(s[i]))
            i++;
        p.host = s.substr(0, i);
    }

    if (i < s.size() && s[i] == ':') {
        i++;
        size_t d = i;
        while (d < s.size() && is_digit(s[d]))
            d++;
        std::string digits(s.substr(i, d - i));
        if (digits.empty()) {
            (void)str_atoi(""); // logs "null str []": an empty port means none
        } else {
            // Twelve digits cannot overflow an i64; more are out of range anyway.
            i64 v = digits.size() <= 12 ? str_atoll(digits.c_str()) : 0;
            if (v < 1 || v > 65535)
                return VERR_OUT_OF_RANGE;
            p.port = u16(v);
        }
        if (d < s.size() && s[d] != '/' && s[d] != '?' && s[d] != '#')
            return VERR_PARSE_ERROR;
        i = d;
    }

    while (i < s.size() && is_blank(s[i]))
        i++;
    size_t path_end = s.find_first_of("?#", i);
    if (path_end == std::string_view::npos)
        path_end = s.size();
    p.path = s.substr(i, path_end - i);
    if (p.path.empty())
        p.path = "/";

    // A '#' directly behind the path is dropped with everything up to a '?'.
    size_t q = s.find('?', path_end);
    if (q == std::string_view::npos)
        return 0;
    q++;
    while (q < s.size() && (s[q] == '?' || s[q] == ' '))
        q++;
    size_t h = s.find('#', q);
    if (h == std::string_view::npos) {
        p.query = s.substr(q);
    } else {
        p.query = s.substr(q, h - q);
        p.hash = s.substr(h + 1);
    }
    return 0;
}

bool is_scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '+' ||
           c == '-' || c == '.';
}

// Where the "://" that ends a scheme stands, or npos. A scheme is only
// recognised at the start of the text and only as a scheme name (a letter,
// then letters, digits, '+', '-' or '.'): a "://" further on, say inside a
// query value, is text, never a second chance at a scheme. One letter is a
// drive, not a scheme.
size_t scheme_end(std::string_view s)
{
    if (s.size() < 2 || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')))
        return std::string_view::npos;
    size_t i = 1;
    while (i < s.size() && is_scheme_char(s[i]))
        i++;
    if (i < 2 || !s.substr(i).starts_with("://"))
        return std::string_view::npos;
    return i;
}

std::string normalized_copy(const char *text)
{
    std::string s(text);
    url_normalize(s.data());
    s.resize(strlen(s.c_str()));
    return s;
}

void append_host(std::string &out, const char *host)
{
    if (strchr(host, ':')) {
        out += '[';
        out += host;
        out += ']';
    } else {
        out += host;
    }
}

// The scheme part shared by the hiding printers.
void append_hidden_scheme(std::string &out, const char *protocol)
{
    if (strcmp(protocol, "file") == 0)
        return;
    if (strcmp(protocol, "name") == 0) {
        out += "///";
        return;
    }
    out += protocol;
    out += "://";
}

char *copy_out(const std::string &s, char *out)
{
    str_copy_trunc(out, s.c_str(), URL_TEXT_SIZE);
    return out;
}

} // namespace

// Private records are parsed in place of the caller's; each needs its scratch.
url_scratch_t::url_scratch_t() : buf(str_scratch(URL_BUF_SIZE)), url{} {}

url_scratch_t::~url_scratch_t() = default;

int url_scratch_t::parse(const char *text)
{
    if (!buf) {
        url.err = VERR_NO_MEMORY;
        return -1;
    }
    return url_parse_into(&url, buf.get(), URL_BUF_SIZE, text);
}

std::string url_mask_query(std::string_view query)
{
    std::string out;
    while (true) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        size_t eq = item.find('=');
        // Keys are matched as the query readers match them: blanks, tabs and
        // line breaks around them do not count.
        if (eq != std::string_view::npos &&
            url_is_secret_key(std::string(str_trim_view(item.substr(0, eq))).c_str())) {
            out.append(item.substr(0, eq + 1));
            out += '_';
        } else {
            out.append(item);
        }
        if (amp == std::string_view::npos)
            break;
        out += '&';
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string url_mask_tail(const char *query, const char *hash)
{
    // The readers take all behind the first '?' as the query, a '#' and what
    // follows it included, so the hash is masked as part of it.
    std::string all = query;
    if (*hash) {
        all += '#';
        all += hash;
    }
    return url_mask_query(all);
}

int url_is_secret_key(const char *key)
{
    return key && str_list_ifind(key, SECRET_KEYS, '|') == 0 ? 1 : 0;
}

bool url_key_may_hold_secret(const char *key)
{
    if (!key)
        return true;
    for (const char *w : SECRET_WORDS) {
        if (str_istr(key, w))
            return true;
    }
    return false;
}

char *url_normalize(char *text)
{
    if (!text)
        return text;
    str_trim_quotes(text);
    // Separators live in the name; the query holds values, and a value's
    // ":\\" must not turn into a scheme's "://".
    for (char *p = text; *p != '\0' && *p != '?'; p++)
        if (*p == '\\')
            *p = '/';
    return text;
}

namespace
{

// The parse of a text known to fit, into a record whose buf is set.
int parse_text(url_t *url, const char *text)
{
    const std::string work = normalized_copy(text);
    std::string_view s = work;

    Parts p;
    verr_t err = 0;
    if (s.starts_with("///")) {
        p.protocol = "name";
        err = parse_net(s.substr(3), p);
    } else if (size_t sep = scheme_end(s); sep != std::string_view::npos) {
        p.protocol = s.substr(0, sep);
        err = parse_net(s.substr(sep + 3), p);
    } else {
        p.protocol = "file";
        size_t q = s.find('?');
        p.path = s.substr(0, q);
        if (q != std::string_view::npos)
            p.query = s.substr(q + 1);
    }
    if (err)
        return parse_fail(url, err);

    PartWriter w{url->buf, url->buf_size};
    url->protocol = w.put(p.protocol);
    url->user = w.put(p.user);
    url->passwd = w.put(p.passwd);
    url->host = w.put(p.host);
    url->path = w.put(p.path);
    url->query = w.put(p.query);
    url->hash = w.put(p.hash);
    if (w.full)
        return parse_fail(url, VERR_BUFFER_OVERFLOW);
    url->port = p.port;
    return 0;
}

} // namespace

int url_parse_into(url_t *url, char *buf, u32 buf_size, const char *text)
{
    chk_assert(url);
    memset(url, 0, sizeof(*url));
    if (!buf || buf_size == 0) {
        url->err = VERR_INVALID_PARAMETER;
        return -1;
    }
    url->buf = buf;
    url->buf_size = buf_size;
    memset(buf, 0, std::min(buf_size, URL_BUF_SIZE));
    if (!text) {
        parse_fail(url, VERR_INVALID_PARAMETER);
        return -1;
    }
    return url_parser_imp(url, text);
}

int url_parse_into(url_t *url, char (&buf)[URL_BUF_SIZE], const char *text)
{
    return url_parse_into(url, buf, URL_BUF_SIZE, text);
}

int url_parser_imp(url_t *url, const char *text)
{
    chk_assert(url && url->buf && url->buf_size > 0);
    url->err = 0;
    if (!text)
        return parse_fail(url, VERR_INVALID_PARAMETER);
    // Checked here rather than by the strict copy, whose log line would
    // show the head of the text, credentials included.
    if (strnlen(text, URL_BUF_SIZE) >= URL_BUF_SIZE)
        return parse_fail(url, VERR_BUFFER_OVERFLOW);
    int rc = pl_nothrow(INT32_MIN, [&] { return parse_text(url, text); });
    return rc == INT32_MIN ? parse_fail(url, VERR_NO_MEMORY) : rc;
}

namespace
{

char *fmt_record(const url_t *url, char *out)
{
    std::string s = url->protocol;
    s += "://";
    if (strcmp(url->protocol, "file") == 0) {
        s += url->path;
    } else {
        if (*url->user) {
            s += url->user;
            if (*url->passwd) {
                s += ':';
                s += url->passwd;
            }
            s += '@';
        }
        append_host(s, url->host);
        if (url->port) {
            s += ':';
            s += std::to_string(url->port);
        }
        s += url->path;
        if (*url->query) {
            s += '?';
            s += url->query;
        }
        if (*url->hash) {
            s += '#';
            s += url->hash;
        }
    }
    if (s.size() >= URL_TEXT_SIZE) {
        LOGE("url_fmt: %zu characters do not fit in %u bytes\n", s.size(), URL_TEXT_SIZE);
        out[0] = '\0';
        return NULL;
    }
    memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

} // namespace

char *url_fmt(const url_t *url, url_text_t &out)
{
    chk_assert_null(url && url->protocol);
    out[0] = '\0';
    return pl_nothrow<char *>(NULL, [&] { return fmt_record(url, out); });
}

void url_dump(const url_t *url)
{
    if (!url || !url->protocol)
        return;
    pl_nothrow(0, [&] {
        auto field = [](const char *name, const char *value) {
            if (*value)
                printf("%s=%s\n", name, value);
        };
        field("protocol", url->protocol);
        field("user", url->user);
        field("host", url->host);
        if (url->port)
            printf("port=%d\n", url->port);
        field("path", url->path);
        // Masked together: a reader takes "a=1#x&key=v" as one query.
        std::string tail = url_mask_tail(url->query, url->hash);
        size_t hash_at = *url->hash ? tail.find('#') : std::string::npos;
        field("query", tail.substr(0, hash_at).c_str());
        if (hash_at != std::string::npos)
            field("hash", tail.c_str() + hash_at + 1);
        return 0;
    });
}

namespace
{

// The prologue shared by the hiding printers: out emptied, text parsed;
// body(record) gives the printed form.
template <typename Body> char *hidden_print(const char *text, url_text_t &out, Body body)
{
    out[0] = '\0';
    if (!text)
        return out;
    return pl_nothrow<char *>(out, [&] {
        url_scratch_t u;
        if (u.parse(text) < 0)
            return copy_out(PARSE_ERROR_TEXT, out);
        std::string s;
        append_hidden_scheme(s, u.url.protocol);
        body(u.url, s);
        return copy_out(s, out);
    });
}

} // namespace

char *url_safe_hide_fmt(const char *text, url_text_t &out)
{
    return hidden_print(text, out, [](const url_t &r, std::string &s) {
        if (*r.user)
            s += *r.passwd ? "user:pwd@" : "user@";
        if (*r.host)
            s += "host";
        if (r.port)
            s += ":port";
        s += r.path;
        if (*r.query) {
            s += '?';
            s += url_mask_query(r.query);
        }
        if (*r.hash)
            s += "#hash";
    });
}

char *url_hide_key_fmt(const char *text, url_text_t &out)
{
    return hidden_print(text, out, [](const url_t &r, std::string &s) {
        if (strcmp(r.protocol, "file") == 0) {
            s += r.path;
            return;
        }
        if (*r.user) {
            s += r.user;
            s += '@';
        }
        append_host(s, r.host);
        if (r.port) {
            s += ':';
            s += std::to_string(r.port);
        }
        s += r.path;
        // Without a query the masked tail starts with the hash's '#'.
        if (*r.query)
            s += '?';
        s += url_mask_tail(r.query, r.hash);
    });
}

int url_scheme_type(const char *text)
{
    static const struct {
        const char *name;
        int type;
    } rows[] = {
        {"file", URL_SCHEME_FILE}, {"tcp", URL_SCHEME_TCP},    {"udp", URL_SCHEME_UDP},
        {"http", URL_SCHEME_HTTP}, {"https", URL_SCHEME_HTTP}, {"ftp", URL_SCHEME_FTP},
        {"ftps", URL_SCHEME_FTP},  {"name", URL_SCHEME_NAME},  {"dev", URL_SCHEME_DEV},
        {"net", URL_SCHEME_NET},   {"kpp", URL_SCHEME_KPP},    {"kpps", URL_SCHEME_KPP},
    };
    if (!text)
        return URL_SCHEME_OTHER;
    url_scratch_t u;
    if (u.parse(text) < 0)
        return URL_SCHEME_OTHER;
    for (const auto &r : rows) {
        if (str_iequal(u.url.protocol, r.name))
            return r.type;
    }
    return URL_SCHEME_OTHER;
}

namespace
{

// One part of the parsed text into out: 0, or -1 (out "") when the text is
// refused, the part is empty (and may not be) or it does not fit.
int copy_part(const char *text, char *url_t::*part, bool may_be_empty, char *out, u32 size)
{
    if (size)
        out[0] = '\0';
    url_scratch_t u;
    if (!text || u.parse(text) < 0 || (!may_be_empty && !*(u.url.*part)))
        return -1;
    return str_safecopy(out, size, u.url.*part) == 0 ? 0 : -1;
}

} // namespace

int url_get_scheme(const char *text, url_part_t &out)
{
    return copy_part(text, &url_t::protocol, true, out, sizeof(out));
}

char *url_scheme_label(const char *text, url_part_t &out)
{
    out[0] = '\0';
    url_scratch_t u;
    if (text && u.parse(text) == 0)
        str_sprintf_s2(out, URL_PART_SIZE, "%s://...", u.url.protocol);
    return out;
}

int url_get_host(const char *text, url_part_t &out)
{
    return copy_part(text, &url_t::host, false, out, sizeof(out));
}

int url_get_path(const char *text, char *out, u32 size)
{
    return copy_part(text, &url_t::path, false, out, size);
}

char *url_get_basename(const char *text, char *out, u32 size)
{
    if (size)
        out[0] = '\0';
    url_scratch_t u;
    if (!text || u.parse(text) < 0 || !*u.url.path)
        return out;
    str_safecopy(out, size, path_basename(u.url.path));
    return out;
}

u16 url_get_port(const url_t *url)
{
    if (!url || !url->protocol)
        return 0;
    if (url->port)
        return url->port;
    if (str_iequal(url->protocol, "http"))
        return 80;
    if (str_iequal(url->protocol, "https"))
        return 443;
    return 0;
}

int url_is_net_scheme(const url_t *url)
{
    return url && url->protocol && str_list_find(url->protocol, URL_NET_SCHEMES, '|') == 0;
}

int url_is_secure_scheme(const url_t *url)
{
    return url && url->protocol && str_list_find(url->protocol, URL_SECURE_SCHEMES, '|') == 0;
}

int url_is_plain_path(const char *text)
{
    return text && pl_nothrow(0, [&] {
               return scheme_end(normalized_copy(text)) == std::string::npos ? 1 : 0;
           });
}

int url_is_absolute(const char *text)
{
    if (!text)
        return 0;
    return pl_nothrow(0, [&] {
        const std::string s = normalized_copy(text);
        return scheme_end(s) != std::string::npos || s.starts_with('/') ||
                       (s.size() >= 2 && s[1] == ':')
                   ? 1
                   : 0;
    });
}

int path_has_vol_prefix(const char *text)
{
    return text && is_digit(text[0]) && text[1] == ':';
}

int url_split_name(const char *text, url_text_t &name, url_text_t &rest, int keep_slash)
{
    name[0] = rest[0] = '\0';
    return pl_nothrow(-1, [&] {
        const std::string s = text ? normalized_copy(text) : std::string();
        std::string n, r;
        if (s.starts_with("///")) {
            std::string_view v = std::string_view(s).substr(3);
            size_t slash = v.find('/');
            if (slash == std::string_view::npos) {
                n = v;
                if (!keep_slash)
                    r = '/';
            } else {
                n = v.substr(0, slash);
                r = v.substr(keep_slash ? slash : slash + 1);
            }
        } else {
            r = s;
        }
        if (n.size() >= URL_TEXT_SIZE || r.size() >= URL_TEXT_SIZE)
            return -1;
        memcpy(name, n.c_str(), n.size() + 1);
        memcpy(rest, r.c_str(), r.size() + 1);
        return 0;
    });
}

namespace
{

char *quote_in_place(char *text, char *(*quote)(const char *, char *, u32))
{
    auto tmp = str_scratch(URL_TEXT_SIZE);
    if (!tmp)
        return text;
    quote(text, tmp.get(), URL_TEXT_SIZE);
    if (tmp[0])
        memcpy(text, tmp.get(), strlen(tmp.get()) + 1);
    return text;
}

} // namespace

char *url_quote_dq(url_text_t &text)
{
    return quote_in_place(text, str_quote_dq_buf);
}

char *url_quote_sq(url_text_t &text)
{
    return quote_in_place(text, str_quote_sq_buf);
}

char *url_fmt_mem(url_text_t &out, const void *address, size_t size)
{
    str_sprintf_s(out, URL_TEXT_SIZE, "mem://%p_%zu", address, size);
    return out;
}

int url_parse_mem(const char *text, void **address, size_t *size)
{
    if (!text || !address || !size)
        return -1;
    return sscanf(text, "mem://%p_%zu", address, size) == 2 ? 0 : -1;
}
