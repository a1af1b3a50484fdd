// The web debug console over the embedded HTTP server: a listener with a
// thread per connection, the login, the page token, the routes and the log
// capture.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "libbsv/bsv.h"
#include "libdbg/dbghttp.h"
#include "libdbg/dbgsh.h"
#include "libhttpd/httpd.h"
#include "liblog/log.h"
#include "libnet/sock_srv.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_time.h"
#include "libpal/network/os_sock.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_cmp.h"
#include "libpal/string/str_hex.h"
#include "libpal/utils/pl_rand.h"
#include "libpwd/libpwd.h"
#include "libsh/libsh.h"

// The built-in page and icon, embedded at build time.
extern const unsigned char k_dbg_page[];
extern const unsigned long k_dbg_page_len;
extern const unsigned char k_dbg_icon[];
extern const unsigned long k_dbg_icon_len;

namespace
{

const char k_json_type[] = "application/json\r\n";
const char k_nosniff[] = "X-Content-Type-Options: nosniff\r\n";

struct console_t {
    std::mutex mu; // start and stop
    libpwd_t *pwd = nullptr;
    std::string title, user, passwd, sh_psa;
    httpd_limits_t lim{};
    bool lim_set = false;
    u32 max_conns = 0;
    httpd_server_t *httpd = nullptr;
    std::string page;
    char token[DBG_HTTP_TOKEN_LEN + 1] = "";
    sock_tcp_ctx_t *workers = nullptr;
    sock_srv_t *listener = nullptr;
    u32 port = 0;
};
console_t g_con;

// One line of the log history, numbered in the order it was logged.
struct log_line_t {
    u64 seq;
    int level;
    std::string text;
};

// One consuming reader on the record ring fills a history of recent lines;
// every page reads that history from its own position (the number of the
// last line it has), so pages do not take lines from one another and a new
// page starts with what was logged before it.
struct log_capture_t {
    std::mutex mu;
    bsv_log_reader_t *rd = nullptr;
    std::deque<log_line_t> lines;
    u64 next_seq = 1;   // number of the next line; drops skip numbers
    u64 drops_seen = 0; // ring drops already counted
    u32 keep = DBG_HTTP_LOG_KEEP_DEF;
};
log_capture_t g_log;
std::atomic<u32> g_log_keep{DBG_HTTP_LOG_KEEP_DEF}; // for the next start

void wipe(std::string *s)
{
    explicit_bzero(s->data(), s->size());
    s->clear();
}

// JSON string body of text appended to out while out stays within cap
// bytes; false when text was cut.
bool json_append(std::string *out, std::string_view text, size_t cap)
{
    for (unsigned char c : text) {
        char esc[8];
        const char *piece = esc;
        size_t n;
        switch (c) {
        case '"':
            piece = "\\\"", n = 2;
            break;
        case '\\':
            piece = "\\\\", n = 2;
            break;
        case '\n':
            piece = "\\n", n = 2;
            break;
        case '\r':
            piece = "\\r", n = 2;
            break;
        case '\t':
            piece = "\\t", n = 2;
            break;
        default:
            // '<' too, so that a reply never holds markup a sniffing
            // browser could take for a page.
            if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&')
                n = size_t(snprintf(esc, sizeof esc, "\\u%04x", c));
            else
                esc[0] = char(c), n = 1;
        }
        if (out->size() + n > cap)
            return false;
        out->append(piece, n);
    }
    return true;
}

void send_json(httpd_request_t *r, const std::string &body)
{
    httpdSetContentType(r, k_json_type);
    httpdAddHeader(r, k_nosniff);
    httpdWriteLength(r, body.data(), u32(body.size()));
}

// Why a request was not let in; the 401 page says which, and never whether
// the user name exists.
enum class refusal_t { no_login, wrong, blocked, busy, remote, unset };

void send_401(httpd_request_t *r, refusal_t why)
{
    static const char head[] =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Login needed</title></head>\n<body style=\"font:15px system-ui,sans-serif;"
        "margin:40px\">\n<h1>Login needed</h1>\n<p id=\"why\">";
    static const char tail[] = "</p>\n<p>Reload the page to log in again.</p>\n</body></html>\n";
    const char *text = "";
    switch (why) {
    case refusal_t::no_login:
        text = "This console asks for its user name and password.";
        break;
    case refusal_t::wrong:
        text = "Wrong user name or password.";
        break;
    case refusal_t::blocked:
        text = "Too many failed logins: this user name is blocked at your address for a "
               "while. Try again later.";
        break;
    case refusal_t::busy:
        text = "Too many logins from your address (or, while this server is guessed at, "
               "from new addresses) wait their turn: this one was not judged. Try again "
               "later.";
        break;
    case refusal_t::remote:
        text = "Logins over plain HTTP are taken only from this machine itself; from another "
               "machine, use a tunnel to it or allow them with the setting "
               "[debug] http_remote_basic.";
        break;
    case refusal_t::unset:
        text = "No login is set for this console: it serves nothing until a user and a "
               "password are configured.";
        break;
    }
    const std::string body = std::string(head) + text + tail;
    if (why == refusal_t::busy) {
        httpdSetResponse(r, "429 Too Many Requests\r\n");
        httpdAddHeader(r, "Retry-After: 5\r\n");
    } else {
        httpdSetResponse(r, "401 Please Authenticate\r\n");
        httpdAddHeader(r, "WWW-Authenticate: Basic realm=\"" DBG_HTTP_REALM "\"\r\n");
    }
    httpdSetContentType(r, "text/html; charset=utf-8\r\n");
    httpdAddHeader(r, k_nosniff);
    httpdWriteLength(r, body.data(), u32(body.size()));
}

// 0 when the request may be answered; 1 when the 401 answer went out. A
// page logs in when it loads; its polls and commands then log nothing
// unless they fail, or Log View would fill with its own polling.
int is_need_auth(httpd_request_t *r, bool page_load = false)
{
    const bool sent = r->authLength > 0 && r->authHeader[0];
    refusal_t why = refusal_t::no_login;
    if (sent && !r->basicAllowed) {
        why = refusal_t::remote;
        LOGD("authentication error: login from [%s] over plain HTTP refused\n", r->clientAddr);
    } else if (g_con.pwd != nullptr) {
        if (sent) {
            char err[LIBPWD_ERR_SIZE] = "";
            const int rc =
                page_load
                    ? libpwd_check_http_basic(g_con.pwd, &r->clientPeer, r->authHeader, err)
                    : libpwd_check_http_basic_quiet(g_con.pwd, &r->clientPeer, r->authHeader, err);
            explicit_bzero(err, sizeof err);
            if (rc == LIBPWD_OK)
                return 0;
            why = rc == LIBPWD_BLOCKED ? refusal_t::blocked
                  : rc == LIBPWD_BUSY  ? refusal_t::busy
                                       : refusal_t::wrong;
            LOGD("authentication error: login from [%s] refused\n", r->clientAddr);
        }
    } else if (g_con.user.empty() || g_con.passwd.empty()) {
        why = refusal_t::unset;
        LOGD("Status page requested, forcing authentication\n");
    } else if (sent) {
        // Both compared whatever the first gives: the time tells nothing.
        const int u = str_ct_equal(r->authUser, g_con.user.c_str());
        const int p = str_ct_equal(r->authPassword, g_con.passwd.c_str());
        if ((u & p) == 1)
            return 0;
        why = refusal_t::wrong;
        LOGD("authentication error: bad user or password from [%s]\n", r->clientAddr);
    } else {
        LOGD("Status page requested, forcing authentication\n");
    }
    send_401(r, why);
    return 1;
}

// A request that runs or changes something must come from the page: it
// carries the page's token, and a browser does not mark it cross-site.
// Otherwise the 403 answer goes out and false.
bool from_page(httpd_request_t *r)
{
    const char *why = nullptr;
    char tok[DBG_HTTP_TOKEN_LEN + 2];
    if (dbg_http_query_get(r->query, "token", tok, sizeof tok) != 1 ||
        str_ct_equal(tok, g_con.token) != 1)
        why = "no valid token";
    else if (r->fetchSite[0] && strcmp(r->fetchSite, "same-origin") != 0 &&
             strcmp(r->fetchSite, "none") != 0)
        why = "cross-site request";
    else if (r->origin[0]) {
        const std::string_view o(r->origin);
        const std::string_view host(r->host);
        std::string_view rest = o.substr(0, 7) == "http://"    ? o.substr(7)
                                : o.substr(0, 8) == "https://" ? o.substr(8)
                                                               : std::string_view();
        if (rest.empty() || rest != host)
            why = "cross-origin request";
    }
    explicit_bzero(tok, sizeof tok);
    if (why == nullptr)
        return true;
    LOGI("[%s] %s refused: %s\n", r->clientAddr, r->path, why);
    httpdSendError(g_con.httpd, r, 403);
    return false;
}

u32 session_deny(const httpd_request_t *r)
{
    // As on the debug shell: a peer off loopback starts no program, reads
    // no file and does not stop the program.
    return r->clientLoopback ? 0u : LIBSH_DENY_REMOTE;
}

// The page with $title, $sh_psa, $token_value and $cmd_wait replaced by the
// HTML-escaped settings; no other name is touched, so nothing of a request
// reaches the page.
std::string fill_page(const std::string &page)
{
    struct sub_t {
        std::string_view name;
        const std::string *value;
    };
    const std::string token(g_con.token);
    const std::string wait = std::to_string(dbgcli_timeout());
    const sub_t subs[] = {{"title", &g_con.title},
                          {"sh_psa", &g_con.sh_psa},
                          {"token_value", &token},
                          {"cmd_wait", &wait}};
    std::string out;
    out.reserve(page.size() + 128);
    for (size_t i = 0; i < page.size();) {
        if (page[i] == '$') {
            size_t k = i + 1;
            while (k < page.size() && k - i <= 80 &&
                   (isalnum(static_cast<unsigned char>(page[k])) || page[k] == '_'))
                k++;
            const std::string_view name(page.data() + i + 1, k - i - 1);
            bool done = false;
            for (const sub_t &s : subs) {
                if (s.name != name)
                    continue;
                std::string esc(s.value->size() * 6 + 1, '\0');
                const int n = httpdHtmlEscape(s.value->c_str(), esc.data(), u32(esc.size()));
                if (n >= 0)
                    out.append(esc.data(), size_t(n));
                done = true;
                break;
            }
            if (done) {
                i = k;
                continue;
            }
        }
        out.push_back(page[i++]);
    }
    return out;
}

void route_page(httpd_server_t *, httpd_request_t *r)
{
    if (is_need_auth(r, true))
        return;
    const std::string body = fill_page(g_con.page);
    httpdSetContentType(r, "text/html; charset=utf-8\r\n");
    httpdAddHeader(r, k_nosniff);
    httpdAddHeader(r, "X-Frame-Options: DENY\r\n");
    httpdWriteLength(r, body.data(), u32(body.size()));
}

// The reply to a command the query decoder could not hold whole: cut, it
// would be another command, so it is refused as the runner refuses one.
std::string too_long_reply()
{
    char text[96];
    snprintf(text, sizeof text, "error: the line is longer than %u characters\n",
             LIBSH_LINE_MAX - 1);
    std::string reply = "[{\"resp\":\"";
    json_append(&reply, text, sizeof text * 2);
    return reply + "\"}]";
}

void route_cmd(httpd_server_t *, httpd_request_t *r)
{
    if (is_need_auth(r) || !from_page(r))
        return;
    char line[LIBSH_LINE_MAX];
    const int got = dbg_http_query_get(r->query, "command", line, sizeof line);
    if (got < 0) {
        LOGI("[%s] command of more than %u bytes refused\n", r->clientAddr, LIBSH_LINE_MAX - 1);
        send_json(r, too_long_reply());
        return;
    }
    if (got == 0)
        line[0] = '\0';
    LOGV("ucmd=[%s]\n", line);
    std::string reply(DBG_HTTP_REPLY_MAX, '\0');
    http_exec_cmd(line, reply.data(), u32(reply.size()), session_deny(r));
    reply.resize(strlen(reply.c_str()));
    LOGV("ret=[%s]\n", reply.c_str());
    send_json(r, reply);
}

// Whether a line would stop the service, without running it: the page asks
// before it sends such a line. What this session may not run does not stop
// it; a line too long to run stops nothing.
void route_check(httpd_server_t *, httpd_request_t *r)
{
    if (is_need_auth(r) || !from_page(r))
        return;
    char line[LIBSH_LINE_MAX];
    const int got = dbg_http_query_get(r->query, "command", line, sizeof line);
    if (got != 1)
        line[0] = '\0';
    const bool stops = (libsh_line_flags_for(line, session_deny(r)) & LIBSH_DENY_EXIT) != 0;
    send_json(r, stops ? "{\"stops\":true}" : "{\"stops\":false}");
}

void route_log(httpd_server_t *, httpd_request_t *r)
{
    if (is_need_auth(r) || !from_page(r))
        return;
    char since[24];
    if (dbg_http_query_get(r->query, "since", since, sizeof since) != 1)
        since[0] = '\0';
    std::string reply(DBG_HTTP_REPLY_MAX, '\0');
    if (http_log_read(since, reply.data(), u32(reply.size())) < 0)
        strcpy(reply.data(), "[]");
    reply.resize(strlen(reply.c_str()));
    send_json(r, reply);
}

void route_config(httpd_server_t *, httpd_request_t *r)
{
    if (is_need_auth(r))
        return;
    char *json = libsh_dvar_json();
    send_json(r, json != nullptr ? json : "[]");
    os_free(json);
}

void route_update(httpd_server_t *, httpd_request_t *r)
{
    if (is_need_auth(r) || !from_page(r))
        return;
    char name[DBG_HTTP_UPD_MAX], value[DBG_HTTP_UPD_MAX];
    const int got_name = dbg_http_query_get(r->query, "name", name, sizeof name);
    const int got_value = dbg_http_query_get(r->query, "value", value, sizeof value);
    if (got_name < 0 || got_value < 0) {
        // Cut, the value would be another one: nothing is set.
        char msg[128];
        snprintf(msg, sizeof msg, "the %s is longer than %u characters",
                 got_name < 0 ? "name" : "value", DBG_HTTP_UPD_MAX - 1);
        LOGD("update refused: %s\n", msg);
        send_json(r, std::string("{ \"success\" : false, \"msg\" : \"") + msg + "\" }");
        return;
    }
    if (got_name == 0)
        name[0] = '\0';
    if (got_value == 0)
        value[0] = '\0';
    std::string err(DVAR_REPLY_SIZE, '\0');
    if (libsh_dvar_set(name, value, err.data()) >= 0) {
        send_json(r, "{ \"success\" : true, \"msg\" : \"ok\" }");
        return;
    }
    err.resize(strlen(err.c_str()));
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r'))
        err.pop_back();
    if (err.empty())
        err = "cannot set [" + std::string(name) + "]";
    LOGD("[%s] conf_set failed: %s\n", name, err.c_str());
    std::string body = "{ \"success\" : false, \"msg\" : \"";
    json_append(&body, err, 511);
    body += "\" }";
    send_json(r, body);
}

void route_metrics(httpd_server_t *, httpd_request_t *r)
{
    if (is_need_auth(r))
        return;
    httpdSetContentType(r, "text/plain\r\n");
    httpdAddHeader(r, k_nosniff);
    httpdWriteStringLength(r, "#HELP xxxx \r\nTYPE xxx\r\ng_type=0");
}

void route_icon(httpd_server_t *, httpd_request_t *r)
{
    httpdSetContentType(r, "image/png\r\n");
    httpdAddHeader(r, k_nosniff);
    httpdWriteLength(r, k_dbg_icon, u32(k_dbg_icon_len));
}

// A request that memory ran short for: what came of it, once a burst.
void request_short(const char *addr, const char *why, const char *outcome)
{
    char text[400];
    snprintf(text, sizeof text, "web console cli_ip=[%s] %s: %s", addr, why, outcome);
    sock_conn_short(text);
}

// A route is the request's edge: memory that runs out in it (its texts,
// the shell line it runs) ends the request with a 503 that says so, while
// its answer has not begun, and never the process.
template <httpd_cb_t route> void guarded(httpd_server_t *s, httpd_request_t *r)
{
    pl_why_t why;
    if (pl_worker_edge("the web console's request", &why, [&] { route(s, r); }))
        return;
    const bool told = httpdSendUnavailable(r, why.text) == 0;
    request_short(r->clientAddr, why.text, told ? "answered 503" : "the connection is closed");
}

// One connection on its own thread: one request, then the connection ends.
void httpd_client_thread(sock_tcp_obj_t *obj)
{
    // The worker context may shut the object's socket down to stop us;
    // the request closes a descriptor of its own on the same socket.
    const int fd = fcntl(os_socket_fd(obj->net.sock), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
        httpd_request_t *r = httpdAccpetConnection(os_socket_of(fd), g_con.httpd);
        if (r == nullptr) {
            // Its only failure without an access list: no memory.
            request_short("?", "no memory for a request", "the connection is closed");
        } else {
            const int rc = httpdReadRequest(g_con.httpd, r);
            if (rc == 0) {
                const int done = httpdProcessRequest(g_con.httpd, r);
                if (done < 0)
                    request_short(r->clientAddr, "the web server ran out of memory",
                                  done == -1 ? "answered 503" : "the connection is closed");
            } else if (rc == -3) {
                request_short(r->clientAddr, "no memory to read the request",
                              "the connection is closed");
            } else {
                LOGD("No valid request received\n");
            }
            httpdEndRequest(r);
        }
    } else {
        LOGE("dup error: %s\n", strerror(errno));
    }
    sock_tcp_ctx_close(obj->ctx, obj);
}

// The request has shut the connection down and closed its own descriptor:
// this one closes without another shutdown, which fails once the peer has
// closed, and would log that for every poll of a page.
void httpd_client_close(sock_tcp_obj_t *obj)
{
    if (obj->net.sock == 0)
        return;
    os_socket_exit(obj->net.sock);
    obj->net.sock = 0;
}

int http_accept_proc(os_socket_t sock, const os_ipaddr_t *, void *arg)
{
    auto *workers = static_cast<sock_tcp_ctx_t *>(arg);
    if (sock_tcp_ctx_open(workers, sock) == nullptr) {
        // What refused it (the connections' bound, memory, a thread) said so.
        LOGD("httpd: a connection closed unserved\n");
        os_socket_exit(sock);
        return -1;
    }
    return 0;
}

// The page: debug.html in the working directory when there is one (a
// bounded read), else the built-in one.
void load_page()
{
    g_con.page.assign(reinterpret_cast<const char *>(k_dbg_page), k_dbg_page_len);
    const int fd = open("debug.html", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= DBG_HTTP_PAGE_MAX)
        text.append(buf, size_t(n));
    close(fd);
    if (n < 0 || text.size() > DBG_HTTP_PAGE_MAX) {
        LOGW("debug.html not used: unreadable or over %u bytes\n", DBG_HTTP_PAGE_MAX);
        return;
    }
    g_con.page.swap(text);
    LOGD("load debug.html ok\n");
}

// How long requests under way may take to finish their answers at a stop:
// the answer to "exit" itself is one of them, and shutting its socket down
// would cut it.
constexpr u64 k_drain_ms = 2000;

void stop_locked()
{
    sock_server_close(g_con.listener);
    g_con.listener = nullptr;
    if (g_con.workers != nullptr) {
        const u64 end = os_clock_ms() + k_drain_ms;
        while (sock_tcp_ctx_count(g_con.workers) != 0 && os_clock_ms() < end)
            os_msleep(5);
    }
    sock_tcp_ctx_exit(g_con.workers);
    g_con.workers = nullptr;
    if (g_con.httpd != nullptr)
        httpdDestroy(g_con.httpd);
    g_con.httpd = nullptr;
    g_con.port = 0;
    explicit_bzero(g_con.token, sizeof g_con.token);
}

} // namespace

int dbg_http_query_get(const char *query, const char *name, char *out, u32 size)
{
    if (query == nullptr || name == nullptr || out == nullptr || size == 0)
        return 0;
    std::string_view q(query);
    const std::string_view want(name);
    while (!q.empty()) {
        const size_t amp = q.find('&');
        const std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos || pair.substr(0, eq) != want)
            continue;
        const std::string_view v = pair.substr(eq + 1);
        u32 n = 0;
        for (size_t i = 0; i < v.size(); i++) {
            if (n + 1 >= size) {
                out[0] = '\0';
                return -1;
            }
            int hi, lo;
            if (v[i] == '%' && i + 2 < v.size() && (hi = str_hex_val_table(v[i + 1])) >= 0 &&
                (lo = str_hex_val_table(v[i + 2])) >= 0) {
                out[n++] = char(hi * 16 + lo);
                i += 2;
            } else {
                out[n++] = v[i];
            }
        }
        out[n] = '\0';
        return 1;
    }
    return 0;
}

int http_exec_cmd(const char *line, char *out, u32 size, u32 deny)
{
    if (out == nullptr || size < 3)
        return -1;
    out[0] = '\0';
    if (line == nullptr)
        return -1;
    LOGV("cmd=%s\n", line);
    str_buf_t *buf = str_buf_new();
    auto *ctx = static_cast<libsh_ctx_t *>(os_malloc0(sizeof(libsh_ctx_t)));
    if (buf == nullptr || ctx == nullptr) {
        str_buf_destroy(buf);
        os_free(ctx);
        return -1;
    }
    libsh_ctx_capture_init(ctx, buf);
    ctx->deny = deny;
    // The page is told why nothing ran, as the local consoles are; the
    // runner would answer nothing and log the splitter's complaint.
    const bool closed = libsh_quotes_closed(line) == 1;
    if (!closed)
        str_buf_append(buf, LIBSH_QUOTE_HINT, sizeof(LIBSH_QUOTE_HINT) - 1);
    const int status = closed ? libsh_exec_line(ctx, line) : -1;
    if (closed && status < 0)
        LOGD("exec [%s] failed\n", line);
    const std::string_view got(buf->data != nullptr ? buf->data : "",
                               buf->data != nullptr ? strnlen(buf->data, buf->len) : 0);
    std::string reply;
    if (got.empty()) {
        reply = "[]";
    } else {
        static const char head[] = "[{\"resp\":\"", tail[] = "\"}]";
        reply = head;
        // Output too long for the reply is cut: the rest is lost, the
        // reply stays valid JSON.
        json_append(&reply, got, size - 1 - (sizeof tail - 1));
        reply += tail;
    }
    memcpy(out, reply.c_str(), reply.size() + 1);
    str_buf_destroy(buf);
    os_free(ctx);
    return status;
}

int http_log_init(void)
{
    LOGV("==>\n");
    bsv_get_log_type();
    bsv_log_reader_t *rd = bsv_open_log();
    if (rd == nullptr) {
        LOGD("bsv_open_log failed\n");
        return -1;
    }
    std::lock_guard g(g_log.mu);
    if (g_log.rd != nullptr)
        bsv_close_log(g_log.rd);
    g_log.rd = rd;
    g_log.lines.clear();
    g_log.drops_seen = 0;
    g_log.keep = g_log_keep;
    return 0;
}

int http_log_exit(void)
{
    std::lock_guard g(g_log.mu);
    g_log.lines.clear();
    if (g_log.rd == nullptr)
        return -1;
    bsv_close_log(g_log.rd);
    g_log.rd = nullptr;
    return 0;
}

void http_log_set_keep(u32 lines)
{
    g_log_keep = lines != 0 ? lines : DBG_HTTP_LOG_KEEP_DEF;
}

namespace
{

// Moves what the ring holds into the history (under the capture mutex).
// Records the ring dropped before they were read leave a gap in the
// numbers, so that a page reading across it learns how many it missed.
void log_drain()
{
    rbuf_stat_t st{};
    if (bsv_ring_stats(bsv_log_reader(g_log.rd), &st) == 0 && st.drops > g_log.drops_seen) {
        g_log.next_seq += st.drops - g_log.drops_seen;
        g_log.drops_seen = st.drops;
    }
    char text[DBG_HTTP_LOG_REC];
    for (;;) {
        int level = 0;
        const int n = bsv_read_log(g_log.rd, &level, text, sizeof text);
        if (n <= 0)
            break;
        std::string_view t(text, strnlen(text, sizeof text));
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
            t.remove_suffix(1);
        g_log.lines.push_back(log_line_t{g_log.next_seq++, level, std::string(t)});
        while (g_log.lines.size() > g_log.keep)
            g_log.lines.pop_front();
    }
}

// A page's position: the number of the last line it has; 0 for a new page
// (or a text that is no number).
u64 parse_since(const char *since)
{
    if (since == nullptr)
        return 0;
    u64 v = 0;
    for (const char *p = since; *p; p++) {
        if (*p < '0' || *p > '9' || v > (UINT64_MAX - 9) / 10)
            return 0;
        v = v * 10 + u64(*p - '0');
    }
    return v;
}

} // namespace

int http_log_read(const char *since, char *out, u32 size)
{
    if (out == nullptr || size < 3)
        return -1;
    std::string reply = "[";
    {
        std::lock_guard g(g_log.mu);
        if (g_log.rd == nullptr)
            return -1;
        log_drain();
        u64 prev = parse_since(since);
        const u64 newest = g_log.next_seq - 1;
        // A new page, or one from before a restart of the numbers, starts
        // at the oldest line kept and has missed nothing.
        if (prev == 0 || prev > newest)
            prev = g_log.lines.empty() ? newest : g_log.lines.front().seq - 1;
        auto it = std::upper_bound(g_log.lines.begin(), g_log.lines.end(), prev,
                                   [](u64 s, const log_line_t &l) { return s < l.seq; });
        bool more = false;
        for (; it != g_log.lines.end(); ++it) {
            // Room for a gap note and a whole line, or the page comes back.
            if (size < reply.size() + 2 * DBG_HTTP_LOG_REC + 2) {
                more = true;
                break;
            }
            char num[192];
            if (it->seq > prev + 1) {
                const u64 missed = it->seq - prev - 1;
                snprintf(num, sizeof num,
                         "{\"log\":\"%llu log lines missed\",\"level\":\"warning\","
                         "\"missed\":%llu,\"seq\":%llu},",
                         (unsigned long long)missed, (unsigned long long)missed,
                         (unsigned long long)(it->seq - 1));
                reply += num;
            }
            reply += "{\"log\":\"";
            json_append(&reply, it->text, reply.size() + DBG_HTTP_LOG_REC - 96);
            reply += "\",\"level\":\"";
            reply += log_level_syslog_name(u32(it->level));
            snprintf(num, sizeof num, "\",\"seq\":%llu},", (unsigned long long)it->seq);
            reply += num;
            prev = it->seq;
        }
        // Lines dropped after the last one kept show at the next read.
        if (more && reply.size() > 2)
            reply.insert(reply.size() - 2, ",\"more\":true");
    }
    if (reply.back() == ',')
        reply.back() = ']';
    else
        reply += ']';
    memcpy(out, reply.c_str(), reply.size() + 1);
    return int(reply.size());
}

char *http_log_stats(void)
{
    std::lock_guard g(g_log.mu);
    return g_log.rd != nullptr ? bsv_log_stats(g_log.rd) : nullptr;
}

int debug_http_server_set_conf(const dbg_http_conf_t *conf)
{
    std::lock_guard g(g_con.mu);
    wipe(&g_con.passwd);
    g_con.pwd = conf != nullptr ? conf->pwd : nullptr;
    const auto take = [](std::string *to, const char *from) { *to = from != nullptr ? from : ""; };
    take(&g_con.title, conf != nullptr ? conf->title : nullptr);
    take(&g_con.user, conf != nullptr ? conf->user : nullptr);
    take(&g_con.passwd, conf != nullptr ? conf->passwd : nullptr);
    take(&g_con.sh_psa, conf != nullptr ? conf->sh_psa : nullptr);
    return 0;
}

void debug_http_server_set_limits(const httpd_limits_t *lim, u32 max_conns)
{
    std::lock_guard g(g_con.mu);
    g_con.lim_set = lim != nullptr;
    if (lim != nullptr)
        g_con.lim = *lim;
    g_con.max_conns = max_conns;
}

int debug_http_server_init(const char *addr, u32 port)
{
    if (port == 0)
        return 0;
    std::lock_guard g(g_con.mu);
    if (g_con.listener != nullptr)
        return 0;
    u8 raw[DBG_HTTP_TOKEN_LEN / 2];
    if (pl_rand_strong(raw, sizeof raw) != 0) {
        LOGE("no random bytes for the page token\n");
        return -1;
    }
    for (size_t i = 0; i < sizeof raw; i++)
        snprintf(g_con.token + 2 * i, 3, "%02x", raw[i]);
    explicit_bzero(raw, sizeof raw);
    load_page();
    if (http_log_init() != 0)
        return -1;
    g_con.httpd = httpdCreate();
    if (g_con.httpd == nullptr) {
        LOGE("Could not create web server: %s\n", strerror(errno));
        http_log_exit();
        return -1;
    }
    if (g_con.lim_set)
        g_con.httpd->limits = g_con.lim;
    struct route_t {
        const char *name;
        int index;
        httpd_cb_t fn;
    };
    const route_t routes[] = {
        {"", 1, guarded<route_page>},           {"cmd", 0, guarded<route_cmd>},
        {"check", 0, guarded<route_check>},     {"log", 0, guarded<route_log>},
        {"config", 0, guarded<route_config>},   {"update", 0, guarded<route_update>},
        {"metrics", 0, guarded<route_metrics>}, {"favicon.ico", 0, guarded<route_icon>},
    };
    for (const route_t &rt : routes) {
        if (httpdRegisterContent(g_con.httpd, "/", rt.name, rt.index, nullptr, rt.fn) != 0) {
            stop_locked();
            http_log_exit();
            return -1;
        }
    }
    sock_tcp_ctx_opts_t wo{};
    wo.name = "http_cli";
    wo.obj_size = sizeof(sock_tcp_obj_t);
    wo.thread_proc = httpd_client_thread;
    wo.close_proc = httpd_client_close;
    wo.max_conns = g_con.max_conns;
    g_con.workers = sock_tcp_ctx_init(&wo);
    sock_srv_opts_t so{};
    so.name = "dbg_http";
    so.log_binds = 1;
    so.reuse = 1;
    so.callback = http_accept_proc;
    so.arg = g_con.workers;
    const char *list = addr != nullptr && addr[0] != '\0' ? addr : "127.0.0.1";
    if (g_con.workers != nullptr)
        g_con.listener = sock_tcp_server_bind(list, int(port), &so);
    if (g_con.listener == nullptr) {
        LOGE("web debug console: bind %s port %u failed\n", list, port);
        stop_locked();
        http_log_exit();
        return -1;
    }
    g_con.port = so.port;
    return 0;
}

u32 debug_http_server_port(void)
{
    std::lock_guard g(g_con.mu);
    return g_con.port;
}

int dbg_http_server_stop(void)
{
    LOGV("==>\n");
    std::lock_guard g(g_con.mu);
    const bool was_on = g_con.httpd != nullptr;
    stop_locked();
    if (was_on)
        http_log_exit();
    g_con.page.clear();
    return 0;
}

int debug_bsv_pipe_srv_init(const char *)
{
    bsv_get_log_type();
    LOGV("==>\n");
    return -1;
}

int debug_bsv_pipe_srv_exit(void)
{
    // The pipe server never runs, so it holds no thread, writer or reader.
    return 0;
}
