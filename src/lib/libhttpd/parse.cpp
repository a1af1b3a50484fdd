// Request parsing, variables and text helpers of the HTTP server.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "libhttpd/httpd_parse.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/string/str_hex.h"

namespace
{

void copy_text(char *dst, std::string_view src, size_t size)
{
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    memcpy(dst, src.data(), n);
    dst[n] = 0;
}

// One line: 1 with the line, 0 when the input ended first (the partial line
// is lost), -2 when a bound was broken.
int read_line(httpd_reader_t *rd, std::string *line)
{
    line->clear();
    for (;;) {
        if (*rd->pos >= *rd->len) {
            int n = rd->fill(rd->arg, rd->buf, HTTPD_INPUT_MAX);
            if (n <= 0)
                return 0;
            *rd->len = u32(n);
            *rd->pos = 0;
        }
        unsigned char c = static_cast<unsigned char>(rd->buf[(*rd->pos)++]);
        if (++rd->head_bytes > rd->lim->head_max)
            return -2;
        if (c == '\r')
            continue;
        if (c == '\n' || c >= 128)
            return 1;
        if (line->size() >= rd->lim->line_max)
            return -2;
        line->push_back(char(c));
    }
}

int hexval(char c)
{
    return str_hex_val_table(c);
}

void url_decode(std::string *s)
{
    std::string out;
    for (size_t i = 0; i < s->size(); i++) {
        char c = (*s)[i];
        if (c == '+')
            out.push_back(' ');
        else if (c == '%' && i + 2 < s->size() + 0 && hexval((*s)[i + 1]) >= 0 &&
                 hexval((*s)[i + 2]) >= 0) {
            out.push_back(char(hexval((*s)[i + 1]) * 16 + hexval((*s)[i + 2])));
            i += 2;
        } else
            out.push_back(c);
    }
    *s = out;
}

// Standard Base64 up to the first byte outside the alphabet, at most max bytes.
std::string b64_decode(std::string_view in, size_t max)
{
    static const char alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    u32 acc = 0;
    int bits = 0;
    for (char c : in) {
        const char *p = c ? strchr(alpha, c) : nullptr;
        if (!p)
            break;
        acc = (acc << 6) | u32(p - alpha);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (out.size() >= max)
                break;
            out.push_back(char((acc >> bits) & 0xff));
        }
    }
    return out;
}

void html_escape_into(std::string_view v, std::string *out)
{
    for (char c : v) {
        switch (c) {
        case '<':
            *out += "&lt;";
            break;
        case '>':
            *out += "&gt;";
            break;
        case '&':
            *out += "&amp;";
            break;
        case '"':
            *out += "&quot;";
            break;
        case '\'':
            *out += "&#39;";
            break;
        default:
            out->push_back(c);
        }
    }
}

httpd_var_t *new_var(const char *name, const char *value)
{
    auto *v = static_cast<httpd_var_t *>(calloc(1, sizeof(httpd_var_t)));
    if (!v)
        return nullptr;
    v->name = strdup(name);
    v->value = strdup(value);
    if (!v->name || !v->value) {
        free(v->name);
        free(v->value);
        free(v);
        return nullptr;
    }
    return v;
}

} // namespace

void httpd_clean_path(char *path)
{
    std::string p(path), out;
    for (size_t i = 0; i < p.size(); i++)
        if (!(p[i] == '/' && i + 1 < p.size() && p[i + 1] == '/'))
            out.push_back(p[i]);
    p.swap(out);
    out.clear();
    for (size_t i = 0; i < p.size();) {
        if (p.compare(i, 3, "/./") == 0)
            i += 2;
        else
            out.push_back(p[i++]);
    }
    p.swap(out);
    out.clear();
    for (size_t i = 0; i < p.size();) {
        if (p.compare(i, 4, "/../") == 0) {
            size_t last = out.rfind('/');
            out.resize(last == std::string::npos ? 0 : last);
            i += 3;
        } else
            out.push_back(p[i++]);
    }
    strcpy(path, out.c_str());
}

void httpd_parse_query(httpd_request_t *r, const char *query)
{
    std::string_view q(query);
    while (!q.empty()) {
        size_t amp = q.find('&');
        bool last = amp == std::string_view::npos;
        std::string_view pair = q.substr(0, amp);
        q = last ? std::string_view() : q.substr(amp + 1);
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            if (!last)
                httpdSetVariable(r, std::string(pair).c_str(), "");
            continue;
        }
        std::string name(pair.substr(0, eq));
        std::string value(pair.substr(pair.rfind('=') + 1));
        url_decode(&value);
        httpdSetVariable(r, name.c_str(), value.c_str());
    }
}

int httpd_parse_request(httpd_reader_t *rd, httpd_request_t *r)
{
    r->method = HTTPD_METHOD_NONE;
    r->path[0] = r->query[0] = r->host[0] = 0;
    r->authUser[0] = r->authPassword[0] = r->authHeader[0] = 0;
    r->origin[0] = r->fetchSite[0] = 0;
    r->authLength = 0;
    r->version = 2;
    r->gzipAccepted = 0;
    std::string line;
    int rc = read_line(rd, &line);
    if (rc < 0)
        return HTTPD_PARSE_TOO_LARGE;
    if (rc == 0)
        return HTTPD_PARSE_OK;
    size_t i = 0;
    while (i < line.size() && isalpha(static_cast<unsigned char>(line[i])))
        i++;
    std::string method = line.substr(0, i);
    copy_text(rd->method, method, sizeof rd->method);
    if (method == "GET")
        r->method = HTTPD_METHOD_GET;
    else if (method == "POST")
        r->method = HTTPD_METHOD_POST;
    else
        return HTTPD_PARSE_BAD_METHOD;
    while (i < line.size() && line[i] == ' ')
        i++;
    size_t end = line.find(' ', i);
    std::string path = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
    std::string rest = end == std::string::npos ? std::string() : line.substr(end + 1);
    r->version = rest.compare(0, 8, "HTTP/1.0") == 0 ? 1 : 2;
    // Each whole or the request refused: a cut query is another request (a
    // console command cut short runs as another command). The query is kept
    // as sent; only the path is cleaned.
    const size_t qmark = path.find('?');
    const bool has_query = qmark != std::string::npos;
    const std::string query = has_query ? path.substr(qmark + 1) : std::string();
    if (has_query)
        path.resize(qmark);
    if (path.size() >= sizeof r->path || query.size() >= sizeof r->query)
        return HTTPD_PARSE_TOO_LARGE;
    copy_text(r->path, path, sizeof r->path);
    httpd_clean_path(r->path);

    for (u32 count = 0;; count++) {
        rc = read_line(rd, &line);
        if (rc < 0)
            return HTTPD_PARSE_TOO_LARGE;
        if (rc == 0 || line.empty())
            break;
        if (count >= rd->lim->header_count)
            return HTTPD_PARSE_TOO_LARGE;
        if (line.compare(0, 15, "Authorization: ") == 0) {
            std::string v = line.substr(15);
            if (strncasecmp(v.c_str(), "Basic ", 6) == 0) {
                copy_text(r->authHeader, v, sizeof r->authHeader);
                size_t p = v.find(' ');
                while (p < v.size() && (v[p] == ' ' || v[p] == '\t'))
                    p++;
                std::string cred = b64_decode(std::string_view(v).substr(p), 100);
                cred = cred.c_str(); // text: up to a NUL
                r->authLength = u32(cred.size());
                size_t colon = cred.find(':');
                copy_text(r->authUser, cred.substr(0, colon), sizeof r->authUser);
                // A later header replaces both halves: no password of an
                // earlier one stays behind another user.
                explicit_bzero(r->authPassword, sizeof r->authPassword);
                if (colon != std::string::npos)
                    copy_text(r->authPassword, cred.substr(colon + 1), sizeof r->authPassword);
                std::fill(cred.begin(), cred.end(), '\0');
            }
        } else if (line.compare(0, 6, "Host: ") == 0) {
            copy_text(r->host, std::string_view(line).substr(6), sizeof r->host);
        } else if (strncasecmp(line.c_str(), "Origin: ", 8) == 0) {
            copy_text(r->origin, std::string_view(line).substr(8), sizeof r->origin);
        } else if (strncasecmp(line.c_str(), "Sec-Fetch-Site: ", 16) == 0) {
            copy_text(r->fetchSite, std::string_view(line).substr(16), sizeof r->fetchSite);
        } else if (line.compare(0, 16, "Accept-Encoding:") == 0) {
            size_t p = line.find(": ");
            if (p != std::string::npos && line.compare(p + 2, 4, "gzip") == 0)
                r->gzipAccepted = 1;
        }
    }
    if (has_query) {
        copy_text(r->query, query, sizeof r->query);
        httpd_parse_query(r, r->query);
    }
    return HTTPD_PARSE_OK;
}

int httpd_parse_cidr(const char *text, u32 *addr, u8 *len)
{
    unsigned a[4], l = 32;
    int n = 0;
    char tail;
    int got = sscanf(text, "%3u.%3u.%3u.%3u%n", &a[0], &a[1], &a[2], &a[3], &n);
    if (got != 4)
        return -1;
    const char *rest = text + n;
    if (*rest == '/') {
        if (sscanf(rest + 1, "%2u%c", &l, &tail) != 1)
            return -1;
    } else if (*rest)
        return -1;
    for (unsigned v : a)
        if (v > 255)
            return -1;
    if (l > 32)
        return -1;
    *addr = (a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
    *len = u8(l);
    return 0;
}

bool httpd_acl_allows(const httpd_acl_t *list, const char *addr)
{
    u32 a;
    u8 l;
    if (httpd_parse_cidr(addr, &a, &l) != 0)
        return false;
    for (; list; list = list->next) {
        u32 mask = list->len == 0 ? 0 : 0xffffffffu << (32 - list->len);
        if ((a & mask) == (list->addr & mask))
            return list->action == HTTPD_ACL_PERMIT;
    }
    return false;
}

void httpd_substitute(const char *text, httpd_request_t *r, std::string *out)
{
    const size_t cap = HTTPD_OUT_MAX - 1;
    out->clear();
    for (const char *p = text; *p && out->size() < cap;) {
        if (*p == '$') {
            const char *n = p + 1;
            size_t k = 0;
            while (k < 80 && (isalnum(static_cast<unsigned char>(n[k])) || n[k] == '_'))
                k++;
            if (k > 0) {
                httpd_var_t *v = httpdGetVariableByName(r, std::string(n, k).c_str());
                if (v) {
                    std::string esc;
                    html_escape_into(v->value, &esc);
                    if (out->size() + esc.size() <= cap) {
                        *out += esc;
                        p = n + k;
                        continue;
                    }
                }
            }
        }
        out->push_back(*p++);
    }
}

int httpdHtmlEscape(const char *text, char *out, u32 size)
{
    return pl_nothrow(-1, [&] {
        std::string esc;
        html_escape_into(text, &esc);
        if (esc.size() + 1 > size)
            return -1;
        memcpy(out, esc.c_str(), esc.size() + 1);
        return int(esc.size());
    });
}

// Variables -------------------------------------------------------------------

int httpdSetVariable(httpd_request_t *r, const char *name, const char *value)
{
    while (*name == ' ' || *name == '\t')
        name++;
    httpd_var_t *nv = new_var(name, value);
    if (!nv)
        return -1;
    httpd_var_t **tail = &r->variables;
    for (httpd_var_t *v = r->variables; v; v = v->nextVariable) {
        if (strcmp(v->name, name) == 0) {
            while (v->nextValue)
                v = v->nextValue;
            v->nextValue = nv;
            return 0;
        }
        tail = &v->nextVariable;
    }
    *tail = nv;
    return 0;
}

int httpdSetVariableValue(httpd_request_t *r, const char *name, const char *value)
{
    httpd_var_t *v = httpdGetVariableByName(r, name);
    if (!v)
        return httpdSetVariable(r, name, value);
    char *copy = strdup(value);
    if (!copy)
        return -1;
    free(v->value);
    v->value = copy;
    return 0;
}

httpd_var_t *httpdGetVariableByName(httpd_request_t *r, const char *name)
{
    for (httpd_var_t *v = r->variables; v; v = v->nextVariable)
        if (strcmp(v->name, name) == 0)
            return v;
    return nullptr;
}

httpd_var_t *httpdGetVariableByPrefix(httpd_request_t *r, const char *prefix)
{
    for (httpd_var_t *v = r->variables; v; v = v->nextVariable)
        if (strncmp(v->name, prefix, strlen(prefix)) == 0)
            return v;
    return nullptr;
}

httpd_var_t *httpdGetVariableByPrefixedName(httpd_request_t *r, const char *prefix,
                                            const char *rest)
{
    return pl_nothrow<httpd_var_t *>(nullptr, [&] {
        const std::string full = std::string(prefix) + rest;
        return httpdGetVariableByName(r, full.c_str());
    });
}

httpd_var_t *httpdGetNextVariableByPrefix(httpd_var_t *v, const char *prefix)
{
    for (v = v ? v->nextVariable : nullptr; v; v = v->nextVariable)
        if (strncmp(v->name, prefix, strlen(prefix)) == 0)
            return v;
    return nullptr;
}

void httpdClearVariables(httpd_request_t *r)
{
    for (httpd_var_t *v = r->variables; v;) {
        httpd_var_t *nextVar = v->nextVariable;
        for (httpd_var_t *x = v; x;) {
            httpd_var_t *nx = x->nextValue;
            free(x->name);
            free(x->value);
            free(x);
            x = nx;
        }
        v = nextVar;
    }
    r->variables = nullptr;
}

void httpdDumpVariables(httpd_request_t *r)
{
    for (httpd_var_t *v = r->variables; v; v = v->nextVariable) {
        printf("Variable '%s'\n", v->name);
        for (httpd_var_t *x = v; x; x = x->nextValue)
            printf("\t= '%s'\n", x->value);
    }
}

static char *url_encode_into(const char *text, bool spaces)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        if (spaces && *p == ' ')
            out.push_back('+');
        else if (isalnum(*p) || strchr("-_.~", *p))
            out.push_back(char(*p));
        else {
            out.push_back('%');
            out.push_back(hex[*p >> 4]);
            out.push_back(hex[*p & 15]);
        }
    }
    return strdup(out.c_str());
}

static char *url_encode(const char *text, bool spaces)
{
    return pl_nothrow<char *>(nullptr, [&] { return url_encode_into(text, spaces); });
}

char *httpdUrlEncode(const char *text)
{
    return url_encode(text, false);
}
char *httpdUrlEncodeSpaces(const char *text)
{
    return url_encode(text, true);
}
