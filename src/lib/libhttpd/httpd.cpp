// The embedded HTTP server: reading requests, the content tree, answers.
#include "libhttpd/httpd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "libhttpd/httpd_parse.h"
#include "liblog/log.h"
#include "libnet/http_get.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/network/os_sock.h"
#include "libpwd/libpwd.h"

#define HTTPD_SERVER_LINE "Server: TELVO Http Server\r\n"

struct httpd_content_t {
    char *name;
    int type;
    int indexFlag;
    httpd_cb_t function;
    char *data;
    char *path;
    httpd_precheck_t preload;
    httpd_content_t *next;
};

struct httpd_dir_t {
    char *name;
    httpd_dir_t *children;
    httpd_dir_t *next;
    httpd_content_t *entries;
};

namespace
{

void copy_text(char *dst, const char *src, size_t size)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

void fmt_time(char *out, size_t size, i64 t, const char *fmt, bool utc)
{
    time_t tt = time_t(t);
    struct tm tmv;
    if (utc)
        gmtime_r(&tt, &tmv);
    else
        localtime_r(&tt, &tmv);
    if (strftime(out, size, fmt, &tmv) == 0)
        out[0] = 0;
}

void error_log(httpd_server_t *s, httpd_request_t *r, const char *msg)
{
    if (!s || !s->errorLog)
        return;
    char t[64];
    fmt_time(t, sizeof t, time(nullptr), "%a %b %d %T %Y", false);
    if (r && r->clientAddr[0])
        fprintf(s->errorLog, "[%s] [error] [client %s] %s\n", t, r->clientAddr, msg);
    else
        fprintf(s->errorLog, "[%s] [error] %s\n", t, msg);
    fflush(s->errorLog);
}

void access_log(httpd_server_t *s, httpd_request_t *r)
{
    if (!s->accessLog)
        return;
    char t[64];
    fmt_time(t, sizeof t, time(nullptr), "%d/%b/%Y:%T %Z", false);
    fprintf(s->accessLog, "%s - - [%s] %s \"%s\" %d %u\n", r->clientAddr, t,
            httpdRequestMethodName(r), r->path, atoi(r->response), r->responseLength);
    fflush(s->accessLog);
}

void free_dir(httpd_dir_t *d)
{
    while (d) {
        httpd_dir_t *next = d->next;
        free_dir(d->children);
        for (httpd_content_t *c = d->entries; c;) {
            httpd_content_t *cn = c->next;
            free(c->name);
            free(c->data);
            free(c->path);
            free(c);
            c = cn;
        }
        free(d->name);
        free(d);
        d = next;
    }
}

httpd_dir_t *new_dir(const char *name)
{
    auto *d = static_cast<httpd_dir_t *>(calloc(1, sizeof(httpd_dir_t)));
    if (!d)
        return nullptr;
    d->name = strdup(name);
    if (!d->name) {
        free(d);
        return nullptr;
    }
    return d;
}

// Walks dir from the root; creates missing nodes when asked.
httpd_dir_t *find_dir(httpd_server_t *s, const char *dir, bool create)
{
    httpd_dir_t *cur = s->content;
    std::string_view rest(dir ? dir : "");
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string seg(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (seg.empty())
            continue;
        httpd_dir_t *child = cur->children;
        while (child && seg != child->name)
            child = child->next;
        if (!child) {
            if (!create || !(child = new_dir(seg.c_str())))
                return nullptr;
            child->next = cur->children;
            cur->children = child;
        }
        cur = child;
    }
    return cur;
}

int add_content_to(httpd_server_t *s, const char *dir, const char *name, int type, int indexFlag,
                   httpd_precheck_t pre, httpd_cb_t fn, const char *data, const char *path)
{
    httpd_dir_t *d = find_dir(s, dir, true);
    if (!d)
        return -1;
    auto *c = static_cast<httpd_content_t *>(calloc(1, sizeof(httpd_content_t)));
    if (!c)
        return -1;
    c->type = type;
    c->indexFlag = indexFlag;
    c->function = fn;
    c->preload = pre;
    bool ok = true;
    if (name && !(c->name = strdup(name)))
        ok = false;
    if (data && !(c->data = strdup(data)))
        ok = false;
    if (path) {
        std::string full =
            path[0] == '/' ? std::string(path) : std::string(s->fileBasePath) + "/" + path;
        if (!(c->path = strdup(full.c_str())))
            ok = false;
    }
    if (!ok) {
        free(c->name);
        free(c->data);
        free(c->path);
        free(c);
        return -1;
    }
    c->next = d->entries;
    d->entries = c;
    return 0;
}

int add_content(httpd_server_t *s, const char *dir, const char *name, int type, int indexFlag,
                httpd_precheck_t pre, httpd_cb_t fn, const char *data, const char *path)
{
    return pl_nothrow(
        -1, [&] { return add_content_to(s, dir, name, type, indexFlag, pre, fn, data, path); });
}

int send_all(httpd_request_t *r, const void *data, u32 len)
{
    if (len == 0)
        return 0;
    return net_write_all(&r->conn, data, len) == int(len) ? 0 : -1;
}

void send_file(httpd_server_t *s, httpd_request_t *r, const char *path)
{
    FILE *fp = fopen(path, "rb");
    struct stat st;
    if (!fp || fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fp)
            fclose(fp);
        httpdSendError(s, r, 404);
        return;
    }
    const char *dot = strrchr(path, '.');
    static const struct {
        const char *ext, *type;
    } types[] = {{".gif", "image/gif\r\n"},
                 {".jpg", "image/jpeg\r\n"},
                 {".xbm", "image/xbm\r\n"},
                 {".png", "image/png\r\n"},
                 {".css", "text/css\r\n"}};
    for (const auto &t : types)
        if (dot && strcmp(dot, t.ext) == 0)
            httpdSetContentType(r, t.type);
    httpdSendHeaders(r, st.st_size, st.st_mtime);
    std::string buf(65536, '\0');
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), fp)) > 0) {
        if (send_all(r, buf.data(), u32(n)) != 0)
            break;
        r->responseLength += u32(n);
    }
    fclose(fp);
}

bool is_loopback(const struct sockaddr_storage &ss)
{
    if (ss.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in &>(ss).sin_addr.s_addr) >> 24) == 127;
    if (ss.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

} // namespace

void httpdLimitsDefault(httpd_limits_t *lim)
{
    lim->line_max = HTTPD_LINE_MAX_DEF;
    lim->head_max = HTTPD_HEAD_MAX_DEF;
    lim->header_count = HTTPD_HEADER_COUNT_DEF;
    lim->first_byte_ms = HTTPD_FIRST_BYTE_MS_DEF;
    lim->piece_ms = HTTPD_PIECE_MS_DEF;
    lim->request_ms = HTTPD_REQUEST_MS_DEF;
    lim->remote_basic = 0;
}

httpd_server_t *httpdCreate(void)
{
    auto *s = static_cast<httpd_server_t *>(calloc(1, sizeof(httpd_server_t)));
    if (!s)
        return nullptr;
    s->startTime = time(nullptr);
    httpdLimitsDefault(&s->limits);
    if (!(s->content = new_dir(""))) {
        free(s);
        return nullptr;
    }
    return s;
}

void httpdDestroy(httpd_server_t *s)
{
    if (!s)
        return;
    free_dir(s->content);
    free(s);
}

void httpdSetFileBase(httpd_server_t *s, const char *path)
{
    copy_text(s->fileBasePath, path, sizeof s->fileBasePath);
}
void httpdSetAccessLog(httpd_server_t *s, FILE *fp)
{
    s->accessLog = fp;
}
void httpdSetErrorLog(httpd_server_t *s, FILE *fp)
{
    s->errorLog = fp;
}

int httpdSetErrorFunction(httpd_server_t *s, int code, httpd_errfn_t fn)
{
    switch (code) {
    case 304:
        s->errorFunction304 = fn;
        return 0;
    case 403:
        s->errorFunction403 = fn;
        return 0;
    case 404:
        s->errorFunction404 = fn;
        return 0;
    }
    char msg[80];
    snprintf(msg, sizeof msg, "Invalid error code (%d) for custom callback", code);
    error_log(s, nullptr, msg);
    return -1;
}

int httpdAddAcl(httpd_server_t *s, httpd_acl_t **list, const char *cidr, int action)
{
    u32 addr;
    u8 len;
    if (httpd_parse_cidr(cidr, &addr, &len) != 0) {
        error_log(s, nullptr, "Invalid IP address format");
        return -1;
    }
    if (action != HTTPD_ACL_PERMIT && action != HTTPD_ACL_DENY) {
        error_log(s, nullptr, "Invalid acl action");
        return -1;
    }
    auto *e = static_cast<httpd_acl_t *>(calloc(1, sizeof(httpd_acl_t)));
    if (!e)
        return -1;
    e->addr = addr;
    e->len = len;
    e->action = u8(action);
    httpd_acl_t **tail = list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = e;
    return 0;
}

void httpdSetDefaultAcl(httpd_server_t *s, httpd_acl_t *list)
{
    s->defaultAcl = list;
}

void httpdFreeAcl(httpd_acl_t *list)
{
    while (list) {
        httpd_acl_t *n = list->next;
        free(list);
        list = n;
    }
}

int httpdListen(const char *addr, u16 port, verror_t *errp)
{
    const char *host = addr && addr[0] ? addr : "127.0.0.1";
    struct sockaddr_storage ss = {};
    socklen_t sl;
    auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, host, &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        sl = sizeof *a4;
    } else if (inet_pton(AF_INET6, host, &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        sl = sizeof *a6;
    } else {
        if (errp)
            VERROR_SET(errp, VERR_INVALID_PARAMETER, "bad listen address [%s]", host);
        return -1;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (errp)
            VERROR_SET(errp, VERR_INVALID_PARAMETER, "socket failed: %s", strerror(errno));
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), sl) != 0 || listen(fd, 16) != 0) {
        if (errp)
            VERROR_SET(errp, VERR_INVALID_PARAMETER, "bind/listen on [%s]:%u failed: %s", host,
                       port, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

httpd_request_t *httpdAccpetConnection(os_socket_t sock, httpd_server_t *s)
{
    auto *r = static_cast<httpd_request_t *>(calloc(1, sizeof(httpd_request_t)));
    if (!r) {
        s->lastError = -3;
        close(os_socket_fd(sock));
        return nullptr;
    }
    // The connection's time-outs need a socket that never blocks.
    const int fd = os_socket_fd(sock);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    r->conn.type = NET_SOCK_TYPE;
    r->conn.sock = sock;
    r->conn.read_timeout = s->limits.first_byte_ms;
    r->basicAllowed = s->limits.remote_basic ? 1 : 0;
    struct sockaddr_storage ss = {};
    socklen_t sl = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &sl) == 0) {
        os_sockaddr_save(&r->clientPeer, &ss);
        r->clientLoopback = is_loopback(ss);
        r->basicAllowed = r->clientLoopback || s->limits.remote_basic;
        if (ss.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in &>(ss).sin_addr, r->clientAddr,
                      sizeof r->clientAddr);
        else if (ss.ss_family == AF_INET6) {
            const auto &a = reinterpret_cast<sockaddr_in6 &>(ss).sin6_addr;
            if (IN6_IS_ADDR_V4MAPPED(&a))
                inet_ntop(AF_INET, &a.s6_addr[12], r->clientAddr, sizeof r->clientAddr);
            else
                inet_ntop(AF_INET6, &a, r->clientAddr, sizeof r->clientAddr);
        }
    }
    if (s->defaultAcl && !httpd_acl_allows(s->defaultAcl, r->clientAddr)) {
        httpdSendError(s, r, 403);
        error_log(s, r, "Access denied by ACL");
        httpdEndRequest(r);
        s->lastError = 2;
        return nullptr;
    }
    return r;
}

namespace
{

int read_request(httpd_server_t *s, httpd_request_t *r)
{
    copy_text(r->headers, HTTPD_SERVER_LINE, sizeof r->headers);
    copy_text(r->contentType, "text/html\r\n", sizeof r->contentType);
    copy_text(r->response, "200 Output Follows\r\n", sizeof r->response);
    r->headersSent = 0;
    httpd_reader_t rd = {};
    rd.lim = &s->limits;
    rd.buf = r->inBuf;
    rd.len = &r->inBufLen;
    rd.pos = &r->inBufIndex;
    rd.fill = [](void *arg, char *buf, u32 size) -> int {
        auto *rq = static_cast<httpd_request_t *>(arg);
        // Whatever has come, as soon as a byte is there: a request in
        // pieces is slow, not broken; the deadline bounds the whole head.
        return net_sock_read_some(&rq->conn, buf, size);
    };
    rd.arg = r;
    if (s->limits.request_ms) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        r->conn.deadline_ms =
            u64(ts.tv_sec) * 1000u + u64(ts.tv_nsec / 1000000) + s->limits.request_ms;
    }
    int rc = httpd_parse_request(&rd, r);
    r->conn.deadline_ms = 0;
    if (rc == HTTPD_PARSE_BAD_METHOD) {
        LOGV("r->request.method [%s] invalid\n", rd.method);
        static const char text[] = "\n<B>ERROR : Method Not Implemented</B>\n\n";
        send_all(r, text, sizeof text - 1);
        send_all(r, rd.method, u32(strlen(rd.method)));
        error_log(s, r, "Invalid method received");
        return -1;
    }
    if (rc == HTTPD_PARSE_TOO_LARGE) {
        r->headTooLarge = 1;
        static const char text[] = "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                   "Connection: close\r\nContent-Length: 0\r\n\r\n";
        send_all(r, text, sizeof text - 1);
        error_log(s, r, "Request head too large");
        return -2;
    }
    return 0;
}

} // namespace

int httpdReadRequest(httpd_server_t *s, httpd_request_t *r)
{
    const int rc = pl_nothrow(-3, [&] { return read_request(s, r); });
    if (rc == -3)
        error_log(s, r, "No memory to read the request");
    return rc;
}

const char *httpdRequestMethodName(httpd_request_t *r)
{
    switch (r->method) {
    case HTTPD_METHOD_GET:
        return "GET";
    case HTTPD_METHOD_POST:
        return "POST";
    }
    return "INVALID";
}

int httpdReadBytes(httpd_request_t *r, void *buf, u32 count)
{
    auto *out = static_cast<char *>(buf);
    while (count > 0) {
        if (r->inBufIndex >= r->inBufLen) {
            int n = net_sock_read_some(&r->conn, r->inBuf, sizeof r->inBuf);
            if (n <= 0)
                return 0;
            r->inBufLen = u32(n);
            r->inBufIndex = 0;
        }
        u32 take = r->inBufLen - r->inBufIndex;
        if (take > count)
            take = count;
        memcpy(out, r->inBuf + r->inBufIndex, take);
        r->inBufIndex += take;
        out += take;
        count -= take;
    }
    return 1;
}

void httpdCloseSocket(httpd_request_t *r)
{
    if (!r || r->conn.sock == 0)
        return;
    net_shutdown(&r->conn, SHUT_RDWR);
    // Shut down once: a second shutdown of a connection the peer has closed
    // meanwhile fails, and would log that for every request.
    os_socket_exit(r->conn.sock);
    r->conn.sock = 0;
    net_close(&r->conn);
}

void httpdEndRequest(httpd_request_t *r)
{
    if (!r)
        return;
    httpdClearVariables(r);
    httpdCloseSocket(r);
    explicit_bzero(r->authPassword, sizeof r->authPassword);
    explicit_bzero(r->authHeader, sizeof r->authHeader);
    free(r);
}

// Contents ------------------------------------------------------------------

int httpdRegisterContent(httpd_server_t *s, const char *dir, const char *name, int indexFlag,
                         httpd_precheck_t pre, httpd_cb_t fn)
{
    return add_content(s, dir, name, HTTPD_CONTENT_CALLBACK, indexFlag, pre, fn, nullptr, nullptr);
}
int httpdAddStaticContent(httpd_server_t *s, const char *dir, const char *name, int indexFlag,
                          httpd_precheck_t pre, const char *text)
{
    return add_content(s, dir, name, HTTPD_CONTENT_STATIC, indexFlag, pre, nullptr, text, nullptr);
}
int httpdAddFileContent(httpd_server_t *s, const char *dir, const char *name, int indexFlag,
                        httpd_precheck_t pre, const char *path)
{
    return add_content(s, dir, name, HTTPD_CONTENT_FILE, indexFlag, pre, nullptr, nullptr, path);
}
int httpdAddWildcardContent(httpd_server_t *s, const char *dir, httpd_precheck_t pre,
                            const char *path)
{
    return add_content(s, dir, nullptr, HTTPD_CONTENT_WILDCARD, 0, pre, nullptr, nullptr, path);
}
int httpdAddCWildcardContent(httpd_server_t *s, const char *dir, httpd_precheck_t pre,
                             httpd_cb_t fn)
{
    return add_content(s, dir, nullptr, HTTPD_CONTENT_CWILDCARD, 0, pre, fn, nullptr, nullptr);
}

namespace
{

void process_request(httpd_server_t *s, httpd_request_t *r)
{
    r->responseLength = 0;
    if (r->headTooLarge)
        return;
    char dirName[HTTPD_BUF_MAX];
    copy_text(dirName, r->path, sizeof dirName);
    char *slash = strrchr(dirName, '/');
    if (!slash) {
        LOGD("Invalid request path '%s'\n", dirName);
        return;
    }
    const char *entryName = r->path + (slash - dirName) + 1;
    if (slash == dirName)
        dirName[1] = 0;
    else
        *slash = 0;
    httpd_dir_t *d = find_dir(s, dirName, false);
    httpd_content_t *c = nullptr;
    if (d) {
        for (c = d->entries; c; c = c->next) {
            if (c->type == HTTPD_CONTENT_WILDCARD || c->type == HTTPD_CONTENT_CWILDCARD)
                break;
            if (c->indexFlag && entryName[0] == 0)
                break;
            if (c->name && strcmp(c->name, entryName) == 0)
                break;
        }
    }
    // A wildcard file name never leaves its folder.
    if (c && c->type == HTTPD_CONTENT_WILDCARD &&
        (entryName[0] == 0 || strcmp(entryName, ".") == 0 || strcmp(entryName, "..") == 0))
        c = nullptr;
    if (!c) {
        httpdSendError(s, r, 404);
        access_log(s, r);
        return;
    }
    r->content = c;
    if (c->preload && c->preload(s) < 0) {
        access_log(s, r);
        return;
    }
    switch (c->type) {
    case HTTPD_CONTENT_CALLBACK:
    case HTTPD_CONTENT_CWILDCARD:
        if (c->function)
            c->function(s, r);
        break;
    case HTTPD_CONTENT_STATIC: {
        // The length is that of the page after substitution, not of its
        // template: a client would otherwise cut or wait on the body.
        std::string out;
        httpd_substitute(c->data, r, &out);
        httpdSendHeaders(r, i64(out.size()), s->startTime);
        httpdWrite(r, out.data(), u32(out.size()));
        break;
    }
    case HTTPD_CONTENT_FILE:
        send_file(s, r, c->path);
        break;
    case HTTPD_CONTENT_WILDCARD: {
        std::string p = std::string(c->path) + "/" + entryName;
        send_file(s, r, p.c_str());
        break;
    }
    default:
        break;
    }
    access_log(s, r);
}

} // namespace

int httpdProcessRequest(httpd_server_t *s, httpd_request_t *r)
{
    const bool served = pl_nothrow(false, [&] {
        process_request(s, r);
        return true;
    });
    if (served)
        return 0;
    const int told = httpdSendUnavailable(r, "the server ran out of memory for this request");
    access_log(s, r);
    return told == 0 ? -1 : -2;
}

// Responses -----------------------------------------------------------------

void httpdSetResponse(httpd_request_t *r, const char *msg)
{
    copy_text(r->response, msg, sizeof r->response);
}
void httpdSetContentType(httpd_request_t *r, const char *type)
{
    copy_text(r->contentType, type, sizeof r->contentType);
}

void httpdAddHeader(httpd_request_t *r, const char *line)
{
    size_t have = strlen(r->headers), add = strlen(line);
    bool nl = add > 0 && line[add - 1] == '\n';
    // A line break inside (a cookie value from a request, say) would let the
    // text add headers or start the body.
    size_t inner = nl ? add - 1 : add;
    if (inner > 0 && line[inner - 1] == '\r')
        inner--;
    if (memchr(line, '\n', inner) || memchr(line, '\r', inner))
        return;
    if (have + add + (nl ? 0 : 2) >= 1022)
        return;
    memcpy(r->headers + have, line, add);
    have += add;
    if (!nl) {
        memcpy(r->headers + have, "\r\n", 2);
        have += 2;
    }
    r->headers[have] = 0;
}

void httpdSetCookie(httpd_request_t *r, const char *name, const char *value)
{
    char line[HTTPD_BUF_MAX];
    snprintf(line, sizeof line, "Set-Cookie: %s=%s; path=/;", name, value);
    httpdAddHeader(r, line);
}

void httpdSendHeaders(httpd_request_t *r, i64 contentLength, i64 modTime)
{
    if (r->headersSent)
        return;
    r->headersSent = 1;
    char date[64], mod[64] = "";
    fmt_time(date, sizeof date, time(nullptr), "%a, %d %b %Y %T GMT", true);
    // Made without allocating, so that an answer still goes out when memory
    // is short; every part is bounded, so the head always fits.
    char head[3 * HTTPD_BUF_MAX + 512];
    int m = snprintf(head, sizeof head,
                     "HTTP/1.1 %s%sDate: %s\r\nConnection: close\r\nContent-Type: %s"
                     "Cache-Control: no-store, must-revalidate\r\nExpires: 0\r\n"
                     "Pragma: no-cache\r\n",
                     r->response, r->headers, date, r->contentType);
    if (contentLength > 0) {
        fmt_time(mod, sizeof mod, modTime ? modTime : time(nullptr), "%a, %d %b %Y %T GMT", true);
        m += snprintf(head + m, sizeof head - size_t(m),
                      "Content-Length: %lld\r\nLast-Modified: %s\r\n", (long long)contentLength,
                      mod);
    }
    m += snprintf(head + m, sizeof head - size_t(m), "\r\n");
    send_all(r, head, u32(m));
}

int httpdSendUnavailable(httpd_request_t *r, const char *text)
{
    if (r->headersSent)
        return -1;
    r->headersSent = 1;
    copy_text(r->response, "503 Service Unavailable\r\n", sizeof r->response);
    char body[HTTPD_BUF_MAX];
    const int len = snprintf(body, sizeof body, "%s\n", text);
    const u32 blen = len < 0 ? 0 : u32(len) < sizeof body ? u32(len) : u32(sizeof body - 1);
    char head[512];
    const int n = snprintf(head, sizeof head,
                           "HTTP/1.1 503 Service Unavailable\r\n" HTTPD_SERVER_LINE
                           "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n"
                           "Retry-After: 5\r\nContent-Length: %u\r\n\r\n",
                           blen);
    r->responseLength = blen;
    if (send_all(r, head, u32(n)) != 0)
        return -1;
    return send_all(r, body, blen);
}

int httpdWriteRaw(httpd_request_t *r, const char *text)
{
    return send_all(r, text, u32(strlen(text)));
}

int httpdWrite(httpd_request_t *r, const void *data, u32 len)
{
    httpdSendHeaders(r, 0, 0);
    r->responseLength += len;
    return send_all(r, data, len);
}

int httpdWriteString(httpd_request_t *r, const char *text)
{
    return httpdWrite(r, text, u32(strlen(text)));
}

int httpdWriteLength(httpd_request_t *r, const void *data, u32 len)
{
    httpdSendHeaders(r, len, 0);
    return httpdWrite(r, data, len);
}

int httpdWriteStringLength(httpd_request_t *r, const char *text)
{
    return httpdWriteLength(r, text, u32(strlen(text)));
}

int httpdPrintf(httpd_request_t *r, const char *fmt, ...)
{
    char *buf = static_cast<char *>(malloc(HTTPD_OUT_MAX));
    if (!buf)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, HTTPD_OUT_MAX, fmt, ap);
    va_end(ap);
    if (n >= 0 && u32(n) >= HTTPD_OUT_MAX)
        n = int(HTTPD_OUT_MAX - 1);
    const int rc = n < 0 ? -1 : httpdWrite(r, buf, u32(n));
    free(buf);
    return rc;
}

int httpdOutput(httpd_request_t *r, const char *text)
{
    return pl_nothrow(-1, [&] {
        std::string out;
        httpd_substitute(text, r, &out);
        return httpdWrite(r, out.data(), u32(out.size()));
    });
}

void httpdForceAuth(httpd_request_t *r, const char *realm)
{
    httpdSetResponse(r, "401 Please Authenticate\r\n");
    char line[256];
    snprintf(line, sizeof line, "WWW-Authenticate: Basic realm=\"%s\"\r\n", realm);
    httpdAddHeader(r, line);
    httpdOutput(r, "\n");
}

int httpdAuthenticate(httpd_request_t *r, const char *realm)
{
    if (r->authLength > 0 && r->basicAllowed)
        return 1;
    httpdForceAuth(r, realm);
    return 0;
}

int httpdCheckLogin(httpd_request_t *r, libpwd_t *pwd, const char *realm)
{
    if (r->authLength > 0 && r->authHeader[0] && r->basicAllowed) {
        char err[LIBPWD_ERR_SIZE] = "";
        int rc = libpwd_check_http_basic(pwd, &r->clientPeer, r->authHeader, err);
        if (rc == 0)
            return 0;
        if (rc < 0)
            LOGD("login of [%s] from [%s] failed: %s\n", r->authUser, r->clientAddr, err);
    }
    httpdForceAuth(r, realm);
    return 1;
}

void httpdSendError(httpd_server_t *s, httpd_request_t *r, int code)
{
    if (code == 404) {
        char msg[HTTPD_BUF_MAX + 32];
        snprintf(msg, sizeof msg, "File does not exist: %s", r->path);
        error_log(s, r, msg);
        if (s->errorFunction404) {
            s->errorFunction404(s, r, 404);
            return;
        }
        httpdSetResponse(r, "404 Not Found\r\n");
        httpdSendHeaders(r, 0, 0);
        httpdWriteString(r, "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n"
                            "<BODY><H1>The request URL was not found!</H1>\n"
                            "</BODY></HTML>\n");
    } else if (code == 403) {
        if (s->errorFunction403) {
            s->errorFunction403(s, r, 403);
            return;
        }
        httpdSetResponse(r, "403 Permission Denied\r\n");
        httpdSendHeaders(r, 0, 0);
        httpdWriteString(r, "<HTML><HEAD><TITLE>403 Permission Denied</TITLE></HEAD>\n"
                            "<BODY><H1>Access to the request URL was denied!</H1>\n");
    } else if (code == 304) {
        if (s->errorFunction304) {
            s->errorFunction304(s, r, 304);
            return;
        }
        httpdSetResponse(r, "304 Not Modified\r\n");
        httpdSendHeaders(r, 0, 0);
    }
}
