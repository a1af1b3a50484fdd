// The URL image driver: one libcurl easy handle per device, one ranged
// transfer of exactly the bytes wanted per read.
//
// Servers are peers like any other: bytes beyond the caller's buffer are
// never stored, an answer that is not the range asked for is skipped to the
// right place or refused, and credentials never reach a log.
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <curl/curl.h>

#include "libblock/bdrv_curl.h"
#include "liblog/log.h"
#include "libnet/proxy.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/env/os_env.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libssl/ssl.h"

namespace
{

enum : u32 {
    KIND_HTTP = 1,
    KIND_HTTPS = 2,
    KIND_FTP = 4,
    KIND_FTPS = 8,
    KIND_SCP = 16,
    KIND_SFTP = 32,
};
constexpr u32 kSecureKinds = KIND_HTTPS | KIND_FTPS | KIND_SCP | KIND_SFTP;
constexpr u32 kSshKinds = KIND_SCP | KIND_SFTP;

#define CURL_CONNECT_TIMEOUT 6
#define CURL_READ_TIMEOUT    15
#define CURL_MAX_REDIRS      16
#define CURL_PROBE_TRIES     5
#define CURL_RECV_BUFFER     (512 * 1024)

const struct {
    const char *prefix;
    u32 kind;
    const char *proto; // libcurl's protocol name, for the redirect rule
} g_kinds[] = {{"http://", KIND_HTTP, "http"}, {"https://", KIND_HTTPS, "https"},
               {"ftp://", KIND_FTP, "ftp"},    {"ftps://", KIND_FTPS, "ftps"},
               {"scp://", KIND_SCP, "scp"},    {"sftp://", KIND_SFTP, "sftp"}};

u32 url_kind(const char *url, const char **proto = nullptr)
{
    for (const auto &k : g_kinds)
        if (strncasecmp(url, k.prefix, strlen(k.prefix)) == 0) {
            if (proto != nullptr)
                *proto = k.proto;
            return k.kind;
        }
    return 0;
}

struct ssh_files_t {
    std::mutex lock;
    std::string known_hosts, key;
} g_ssh;

std::once_flag g_global_once;
bool g_global_ok = false;

// The read in progress: where the bytes go and what the answer is.
struct xfer_t {
    u8 *buf = nullptr;
    u64 cap = 0;
    u64 got = 0;
    u64 skip = 0;       // bytes of the answer before the wanted ones
    u64 want_start = 0; // the range's first byte
    bool ranged = false;
    bool checked = false;   // the answer's kind has been judged
    bool stopped = false;   // the transfer was ended here once the buffer was full
    bool bad_range = false; // the answer was another range
    bool probe = false;     // size probe: stop at the first byte of data
    long status = 0;        // last HTTP status line of the answer
    i64 range_start = -1;   // from Content-Range
};

struct curl_drv_t {
    CURL *easy = nullptr;
    net_proxy_t proxy{};
    bool has_proxy = false;
    long connect_timeout = CURL_CONNECT_TIMEOUT;
    long read_timeout = CURL_READ_TIMEOUT;
    std::string url; // as sent: no credentials, no driver secrets
    std::string cookie, user, password, ftpport;
    bool has_user = false, has_password = false;
    int debug = 0;
    u32 kind = 0;
    bool secure = false;
    bool ftps_explicit = false;
    const char *proto = "";
    std::string ca_file, known_hosts, ssh_key;
    xfer_t x;
    char errbuf[CURL_ERROR_SIZE] = "";

    ~curl_drv_t()
    {
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        explicit_bzero(&proxy, sizeof proxy);
        if (!password.empty())
            explicit_bzero(password.data(), password.size());
    }
};

// ---- libcurl callbacks ----

size_t on_data(char *data, size_t size, size_t count, void *arg)
{
    curl_drv_t *h = static_cast<curl_drv_t *>(arg);
    xfer_t &x = h->x;
    const size_t total = size * count;
    if (x.probe) // the size is known once data flows (scp); the rest is metadata
        return (h->kind & KIND_SCP) ? 0 : total;
    if (!x.checked) {
        x.checked = true;
        if (h->kind & (KIND_HTTP | KIND_HTTPS)) {
            if (x.status == 206) {
                // Another range than the one asked for (or one that does not
                // say which, such as a multipart answer) is no answer to it.
                if (x.range_start < 0 || u64(x.range_start) != x.want_start) {
                    x.bad_range = true;
                    return 0;
                }
            } else {
                // The whole file: the wanted bytes start at the offset.
                x.skip = x.want_start;
            }
        } else if (!x.ranged) {
            x.skip = x.want_start; // scp has no ranges
        }
    }
    size_t used = 0;
    if (x.skip > 0) {
        used = x.skip < total ? size_t(x.skip) : total;
        x.skip -= used;
    }
    const size_t room = size_t(x.cap - x.got);
    size_t take = total - used < room ? total - used : room;
    memcpy(x.buf + x.got, data + used, take);
    x.got += take;
    if (x.got == x.cap && used + take < total) {
        // Bytes past the range: the buffer is full, the rest is not wanted.
        x.stopped = true;
        return 0;
    }
    return total;
}

// Header lines of HTTP answers: the status of the last answer (redirects
// come before it) and the start of its Content-Range.
size_t on_header(char *data, size_t size, size_t count, void *arg)
{
    curl_drv_t *h = static_cast<curl_drv_t *>(arg);
    const size_t total = size * count;
    // Only the start of a line matters; a header longer than this is
    // neither a status line nor a Content-Range.
    char line[256];
    const size_t n = total < sizeof line - 1 ? total : sizeof line - 1;
    memcpy(line, data, n);
    line[n] = '\0';
    if (strncmp(line, "HTTP/", 5) == 0) {
        const char *sp = strchr(line, ' ');
        h->x.status = sp != nullptr ? strtol(sp + 1, nullptr, 10) : 0;
        h->x.range_start = -1;
    } else if (strncasecmp(line, "content-range:", 14) == 0) {
        const char *p = line + 14;
        while (*p == ' ')
            ++p;
        if (strncasecmp(p, "bytes ", 6) == 0) {
            char *end = nullptr;
            const long long v = strtoll(p + 6, &end, 10);
            h->x.range_start = end != p + 6 && *end == '-' && v >= 0 ? v : -2;
        } else {
            h->x.range_start = -2;
        }
    }
    return total;
}

// Only a host key that the known_hosts file holds, unchanged, is accepted.
int on_host_key(CURL *, const struct curl_khkey *, const struct curl_khkey *,
                enum curl_khmatch match, void *)
{
    if (match == CURLKHMATCH_OK)
        return CURLKHSTAT_FINE;
    LOGE("ssh host key %s: refused\n", match == CURLKHMATCH_MISMATCH ? "changed" : "unknown");
    return CURLKHSTAT_REJECT;
}

// The "debug" option's trace, into the log: header values that carry
// credentials are masked, bodies are not shown.
void debug_lines(curl_infotype type, const char *data, size_t size)
{
    std::string text(data, size);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        static const char *const masked[] = {
            "authorization:", "proxy-authorization:", "cookie:", "set-cookie:", "pass "};
        for (const char *m : masked)
            if (strncasecmp(line.c_str(), m, strlen(m)) == 0) {
                line.resize(strlen(m));
                line += " _";
            }
        LOGD("curl %c %s\n",
             type == CURLINFO_TEXT        ? '*'
             : type == CURLINFO_HEADER_IN ? '<'
                                          : '>',
             line.c_str());
        pos = end + 1;
    }
}

int on_debug(CURL *, curl_infotype type, char *data, size_t size, void *)
{
    if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT)
        return 0;
    try {
        debug_lines(type, data, size);
    } catch (...) {
        // Out of memory: the trace line is dropped, the transfer goes on.
    }
    return 0;
}

// ---- Set-up ----

#define SETOPT(opt, val)                                                                           \
    do {                                                                                           \
        if (curl_easy_setopt(e, opt, val) != CURLE_OK)                                             \
            return -1;                                                                             \
    } while (0)

int setup(curl_drv_t *h, CURL *e)
{
    SETOPT(CURLOPT_URL, h->url.c_str());
    SETOPT(CURLOPT_ERRORBUFFER, h->errbuf);
    if (h->kind & (KIND_HTTPS | KIND_FTPS)) {
        SETOPT(CURLOPT_SSL_VERIFYPEER, 1L);
        SETOPT(CURLOPT_SSL_VERIFYHOST, 2L);
        if (!h->ca_file.empty())
            SETOPT(CURLOPT_CAINFO, h->ca_file.c_str());
    }
    if (h->ftps_explicit)
        SETOPT(CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    if (h->kind & kSshKinds) {
        SETOPT(CURLOPT_SSH_KNOWNHOSTS, h->known_hosts.c_str());
        SETOPT(CURLOPT_SSH_KEYFUNCTION, on_host_key);
        if (!h->ssh_key.empty()) {
            SETOPT(CURLOPT_SSH_PRIVATE_KEYFILE, h->ssh_key.c_str());
            const std::string pub = h->ssh_key + ".pub";
            if (access(pub.c_str(), R_OK) == 0)
                SETOPT(CURLOPT_SSH_PUBLIC_KEYFILE, pub.c_str());
        }
    }
    if (!h->cookie.empty())
        SETOPT(CURLOPT_COOKIE, h->cookie.c_str());
    SETOPT(CURLOPT_CONNECTTIMEOUT, h->connect_timeout);
    SETOPT(CURLOPT_TIMEOUT, h->read_timeout);
    SETOPT(CURLOPT_AUTOREFERER, 1L);
    SETOPT(CURLOPT_FOLLOWLOCATION, 1L);
    SETOPT(CURLOPT_MAXREDIRS, long(CURL_MAX_REDIRS));
    SETOPT(CURLOPT_NOSIGNAL, 1L);
    SETOPT(CURLOPT_FAILONERROR, 1L);
    // Fewer, larger receives: every piece is copied into the caller's buffer.
    SETOPT(CURLOPT_BUFFERSIZE, long(CURL_RECV_BUFFER));
    SETOPT(CURLOPT_WRITEFUNCTION, on_data);
    SETOPT(CURLOPT_WRITEDATA, h);
    SETOPT(CURLOPT_HEADERFUNCTION, on_header);
    SETOPT(CURLOPT_HEADERDATA, h);
    SETOPT(CURLOPT_PRIVATE, h);
    if (h->kind & (KIND_FTP | KIND_FTPS)) {
        if (h->has_user && h->has_password) {
            SETOPT(CURLOPT_USERNAME, h->user.c_str());
            SETOPT(CURLOPT_PASSWORD, h->password.c_str());
        }
        if (!h->ftpport.empty())
            SETOPT(CURLOPT_FTPPORT, h->ftpport.c_str());
    } else {
        if (h->has_user)
            SETOPT(CURLOPT_USERNAME, h->user.c_str());
        if (h->has_password)
            SETOPT(CURLOPT_PASSWORD, h->password.c_str());
    }
    if (h->has_proxy) {
        char proxy[NET_PROXY_HOST_SIZE + 16];
        snprintf(proxy, sizeof proxy, "%s:%u", h->proxy.host, h->proxy.port);
        SETOPT(CURLOPT_PROXY, proxy);
        long type = CURLPROXY_HTTP;
        if (h->proxy.kind == NET_PROXY_SOCKS4)
            type = CURLPROXY_SOCKS4;
        else if (h->proxy.kind == NET_PROXY_SOCKS5)
            type = CURLPROXY_SOCKS5_HOSTNAME;
        SETOPT(CURLOPT_PROXYTYPE, type);
        if (h->proxy.user[0])
            SETOPT(CURLOPT_PROXYUSERNAME, h->proxy.user);
        if (h->proxy.password[0])
            SETOPT(CURLOPT_PROXYPASSWORD, h->proxy.password);
        // Through an HTTP proxy only a tunnel keeps the peer's check end to end.
        if (h->secure || (h->kind & KIND_FTP))
            SETOPT(CURLOPT_HTTPPROXYTUNNEL, 1L);
    } else {
        SETOPT(CURLOPT_PROXY, ""); // the network layer chose: no proxy
    }
    SETOPT(CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps,scp,sftp");
    // A redirect to another scheme could drop the transport's protection.
    SETOPT(CURLOPT_REDIR_PROTOCOLS_STR, h->proto);
    if (h->debug != 0) {
        SETOPT(CURLOPT_DEBUGFUNCTION, on_debug);
        SETOPT(CURLOPT_VERBOSE, 1L);
    }
    return 0;
}

// ---- Open ----

// The URL split: credentials out of the authority (unescaped) and the rest.
// false when the text has no "://".
bool split_credentials(const std::string &url, std::string *bare, std::string *user,
                       std::string *pwd, bool *has_user, bool *has_pwd)
{
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return false;
    const size_t auth = scheme_end + 3;
    size_t auth_end = url.find_first_of("/?#", auth);
    if (auth_end == std::string::npos)
        auth_end = url.size();
    const size_t at = url.rfind('@', auth_end - 1);
    *bare = url;
    if (at == std::string::npos || at < auth || auth_end == auth)
        return true;
    const std::string cred = url.substr(auth, at - auth);
    *bare = url.substr(0, auth) + url.substr(at + 1);
    const size_t colon = cred.find(':');
    auto unescape = [](const std::string &s) {
        int n = 0;
        char *u = curl_easy_unescape(nullptr, s.c_str(), int(s.size()), &n);
        std::string out = u != nullptr ? std::string(u, size_t(n)) : std::string();
        if (u != nullptr) {
            explicit_bzero(u, size_t(n));
            curl_free(u);
        }
        return out;
    };
    *user = unescape(cred.substr(0, colon));
    *has_user = true;
    if (colon != std::string::npos) {
        *pwd = unescape(cred.substr(colon + 1));
        *has_pwd = true;
    }
    return true;
}

// The query without the items the server must not see.
std::string server_query(const std::string &query)
{
    std::string out;
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos)
            amp = query.size();
        const std::string item = query.substr(pos, amp - pos);
        const std::string key = item.substr(0, item.find('='));
        if (!item.empty() && strcasecmp(key.c_str(), "key") != 0 &&
            strcasecmp(key.c_str(), "password") != 0 && strcasecmp(key.c_str(), "proxy_url") != 0) {
            if (!out.empty())
                out += '&';
            out += item;
        }
        pos = amp + 1;
    }
    return out;
}

// A query option as a heap text: false when absent or empty.
bool query_text(const char *url, const char *key, std::string *out)
{
    char *v = url_get_query_dup(url, key, "");
    if (v == nullptr)
        return false;
    const bool set = v[0] != '\0';
    if (set)
        *out = v;
    explicit_bzero(v, strlen(v));
    os_free(v);
    return set;
}

long query_seconds(const char *url, const char *key, long def)
{
    const i32 v = url_get_query_int(url, key, 0);
    return v > 0 ? long(v) : def;
}

// The proxy options, through the network layer's choice. 0 or -1.
int open_proxy(curl_drv_t *h, const char *url, bd_dev_t *dev)
{
    std::string proxy_b64, proxy_name, proxy_url;
    query_text(url, "proxy_url", &proxy_b64);
    query_text(url, "proxy", &proxy_name);
    if (proxy_name.size() > 255) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "proxy name too long");
        return -1;
    }
    if (!proxy_b64.empty()) {
        std::string decoded(proxy_b64.size(), '\0');
        const int n = str_base64_decode(proxy_b64.c_str(), decoded.data(), u32(decoded.size()));
        if (n <= 0) {
            VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "invalid proxy_url option");
            return -1;
        }
        decoded.resize(size_t(n));
        proxy_url = decoded.c_str(); // the encoder may include the closing NUL
        explicit_bzero(decoded.data(), decoded.size());
    }
    const int rc = conf_proxy_get(proxy_url.c_str(), proxy_name.c_str(), &h->proxy, &dev->err);
    if (!proxy_url.empty())
        explicit_bzero(proxy_url.data(), proxy_url.size());
    if (rc < 0)
        return -1;
    h->has_proxy = rc == 0 && h->proxy.host[0] != '\0';
    return 0;
}

// The device size: a request for the metadata only (scp, which has none,
// starts the transfer and stops at its first byte). -1 with the record filled.
i64 probe_size(curl_drv_t *h, bd_dev_t *dev)
{
    curl_off_t len = -1;
    for (int attempt = 0; attempt < CURL_PROBE_TRIES && len < 0; ++attempt) {
        CURL *e = curl_easy_init();
        if (e == nullptr) {
            VERROR_SET(&dev->err, VERR_NO_MEMORY, NULL);
            return -1;
        }
        h->x = xfer_t{};
        h->x.probe = true;
        h->errbuf[0] = '\0';
        CURLcode rc = CURLE_OK;
        if (setup(h, e) != 0)
            rc = CURLE_FAILED_INIT;
        else if ((h->kind & KIND_SCP) == 0 && curl_easy_setopt(e, CURLOPT_NOBODY, 1L) != CURLE_OK)
            rc = CURLE_FAILED_INIT;
        if (rc == CURLE_OK)
            rc = curl_easy_perform(e);
        if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (h->kind & KIND_SCP)))
            (void)curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        curl_easy_cleanup(e);
        if (rc != CURLE_OK && rc != CURLE_OPERATION_TIMEDOUT &&
            !(rc == CURLE_WRITE_ERROR && (h->kind & KIND_SCP))) {
            const char *why = h->errbuf[0] ? h->errbuf : curl_easy_strerror(rc);
            LOGD("error: %s\n", why);
            VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "%s", why);
            return -1;
        }
    }
    if (len < 1) {
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "Unknown file size or zero-length file");
        return -1;
    }
    return i64(len);
}

void *open_imp(const char *url, bd_open_args_t *args)
{
    bd_dev_t *dev = args->dev;
    if ((args->oflag & 7u) != OS_PF_RO) {
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
        return NULL;
    }
    if (!g_global_ok) {
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "curl_global_init failed");
        return NULL;
    }
    auto owner = std::unique_ptr<curl_drv_t>(new (std::nothrow) curl_drv_t);
    curl_drv_t *h = owner.get();
    if (h == nullptr) {
        VERROR_SET(&dev->err, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    auto fail = []() -> void * { return NULL; };
    h->kind = url_kind(url, &h->proto);
    if (h->kind == 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "not a URL of this driver");
        return fail();
    }
    h->secure = (h->kind & kSecureKinds) != 0;
    h->connect_timeout = query_seconds(url, "connect_timeout", CURL_CONNECT_TIMEOUT);
    h->read_timeout = query_seconds(url, "read_timeout", CURL_READ_TIMEOUT);
    h->debug = url_get_query_int(url, "debug", 0);

    std::string text = url;
    const size_t q = text.find('?');
    const std::string query = q != std::string::npos ? text.substr(q + 1) : std::string();
    if (q != std::string::npos)
        text.resize(q);
    std::string bare;
    if (!split_credentials(text, &bare, &h->user, &h->password, &h->has_user, &h->has_password)) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return fail();
    }
    explicit_bzero(text.data(), text.size());
    if (query_text(url, "username", &h->user))
        h->has_user = true;
    if (query_text(url, "password", &h->password))
        h->has_password = true;
    query_text(url, "cookie", &h->cookie);
    query_text(url, "ftpport", &h->ftpport);
    if (open_proxy(h, url, dev) != 0)
        return fail();

    if (h->kind & (KIND_HTTP | KIND_HTTPS)) {
        const std::string sent = server_query(query);
        if (!sent.empty())
            bare += "?" + sent;
    }
    if (h->kind == KIND_FTPS) {
        // Explicit TLS on any port but the implicit one.
        url_t u;
        char scratch[URL_BUF_SIZE];
        if (url_parse_into(&u, scratch, bare.c_str()) == 0 && u.port != 0 && u.port != 990) {
            bare.replace(0, strlen("ftps"), "ftp");
            h->ftps_explicit = true;
        }
    }
    h->url = bare;
    if (h->kind & (KIND_HTTPS | KIND_FTPS)) {
        const char *ca = os_getenv(KP_ENV_TLS_CA_FILE);
        if (ca != nullptr)
            h->ca_file = ca;
    }
    if (h->kind & kSshKinds) {
        std::lock_guard<std::mutex> g(g_ssh.lock);
        h->known_hosts = g_ssh.known_hosts;
        h->ssh_key = g_ssh.key;
        if (h->known_hosts.empty()) {
            const char *env = os_getenv(KP_ENV_SSH_KNOWN_HOSTS);
            const char *home = os_getenv("HOME");
            if (env != nullptr && env[0])
                h->known_hosts = env;
            else if (home != nullptr && home[0])
                h->known_hosts = std::string(home) + "/.ssh/known_hosts";
        }
        if (h->ssh_key.empty()) {
            const char *env = os_getenv(KP_ENV_SSH_KEY);
            if (env != nullptr)
                h->ssh_key = env;
        }
        if (h->known_hosts.empty() || access(h->known_hosts.c_str(), R_OK) != 0) {
            VERROR_SET(&dev->err, VERR_GENERAL_FAILURE,
                       "no known_hosts file to check the ssh host key: %s", h->known_hosts.c_str());
            return fail();
        }
    }

    const i64 size = probe_size(h, dev);
    if (size < 0)
        return fail();
    dev->size = u64(size);
    h->easy = curl_easy_init();
    if (h->easy == nullptr) {
        VERROR_SET(&dev->err, VERR_NO_MEMORY, NULL);
        return fail();
    }
    h->x = xfer_t{};
    if (setup(h, h->easy) != 0) {
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "curl set-up failed");
        return fail();
    }
    return owner.release();
}

void *curl_get_len(const char *url, bd_open_args_t *args)
{
    try {
        return open_imp(url, args);
    } catch (...) { // texts of the handle: out of memory
        VERROR_SET(&args->dev->err, VERR_NO_MEMORY, NULL);
        return NULL;
    }
}

// ---- Operations ----

int url_read_file(bd_dev_t *dev, void *vh, i64 off, void *buf, u32 len)
{
    curl_drv_t *h = static_cast<curl_drv_t *>(vh);
    if (off < 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "offset %lld", (long long)off);
        return -1;
    }
    if (u64(off) >= dev->size || len == 0)
        return 0;
    u64 n = dev->size - u64(off) < len ? dev->size - u64(off) : len;
    if (n > 0x7ffff000u)
        n = 0x7ffff000u;
    h->x = xfer_t{};
    h->x.buf = static_cast<u8 *>(buf);
    h->x.cap = n;
    h->x.want_start = u64(off);
    h->x.ranged = (h->kind & KIND_SCP) == 0;
    h->errbuf[0] = '\0';
    char range[64] = "";
    if (h->x.ranged)
        snprintf(range, sizeof range, "%lld-%lld", (long long)off, (long long)(u64(off) + n - 1));
    CURLcode rc = curl_easy_setopt(h->easy, CURLOPT_RANGE, h->x.ranged ? range : nullptr);
    if (rc == CURLE_OK)
        rc = curl_easy_perform(h->easy);
    if (rc == CURLE_WRITE_ERROR && h->x.stopped)
        rc = CURLE_OK;
    if (h->x.bad_range) {
        LOGE("error=the server answered another range than %s\n", range);
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "the server answered another range than %s",
                   range);
        return -1;
    }
    if (rc != CURLE_OK) {
        const char *why = h->errbuf[0] ? h->errbuf : curl_easy_strerror(rc);
        LOGE("error=%s\n", why);
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "%s", why);
        return -1;
    }
    return int(h->x.got);
}

int bdrv_curl_write(bd_dev_t *dev, void *, i64, const void *, u32)
{
    VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    return -1;
}

u64 bdrv_curl_size(bd_dev_t *dev, void *)
{
    return dev->size;
}

int bdrv_curl_close(void *vh)
{
    delete static_cast<curl_drv_t *>(vh);
    return 0;
}

int bdrv_curl_probe(const char *url, u32, void *)
{
    return url != nullptr && url_kind(url) != 0 ? 0 : -1;
}

// The image driver's pack type and file information.
int bdrv_curl_ioctl(bd_dev_t *dev, void *h, int code, void *rec, u32 len)
{
    if (const bd_drv_code_t *row = pl_rows_find(bd_image_drv_codes, (u32)code))
        return bd_drv_code_run(row, dev, h, code, rec, len);
    VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    return -1;
}

int bdrv_curl_exit(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (g_global_ok)
            curl_global_cleanup();
    });
    return 0;
}

const bd_drv_t g_curl_drv = {BD_DRV_CURL,
                             NULL,
                             "curl",
                             NULL,
                             0,
                             bdrv_curl_probe,
                             curl_get_len,
                             bdrv_curl_close,
                             url_read_file,
                             NULL,
                             bdrv_curl_write,
                             NULL,
                             bdrv_curl_size,
                             bdrv_curl_ioctl,
                             bdrv_curl_exit,
                             bd_image_drv_codes};

} // namespace

int bdrv_curl_set_ssh_files(const char *known_hosts, const char *private_key)
{
    std::lock_guard<std::mutex> g(g_ssh.lock);
    try {
        g_ssh.known_hosts = known_hosts != NULL ? known_hosts : "";
        g_ssh.key = private_key != NULL ? private_key : "";
    } catch (...) {
        return -1;
    }
    return 0;
}

const bd_drv_t *bdrv_curl_register(void)
{
    // libcurl's global start is not thread-safe: it runs here, once, before
    // any open can run on a session thread.
    std::call_once(g_global_once,
                   [] { g_global_ok = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
    return &g_curl_drv;
}
