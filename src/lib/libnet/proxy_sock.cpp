// Proxy handshakes: HTTP CONNECT, SOCKS4/4a, SOCKS5.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "liblog/log.h"
#include "libnet/net.h"
#include "libnet/proxy.h"
#include "libpal/basic/verr.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/string/str_base64.h"

namespace
{

// A proxy that keeps sending header lines never ends the handshake otherwise.
constexpr u32 k_http_header_max = 64 * 1024;
constexpr u32 k_socks_field_max = 255;

// A host that would end the request line early or smuggle a header.
bool host_is_safe(std::string_view host)
{
    if (host.empty())
        return false;
    for (unsigned char c : host) {
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

size_t colon_count(const char *text)
{
    size_t n = 0;
    for (; *text; text++)
        n += *text == ':';
    return n;
}

int io_read(net_t *nc, void *buf, u32 len)
{
    return net_sock_read(nc, buf, len);
}

bool io_write(net_t *nc, const void *buf, size_t len)
{
    return len <= UINT32_MAX && net_sock_write(nc, buf, u32(len)) == int(len);
}

int http_connect(net_t *nc, const char *host, u32 port, const net_proxy_t *proxy, verror_t *errp)
{
    const bool v6 = colon_count(host) >= 2;
    std::string req = v6 ? "CONNECT [" : "CONNECT ";
    req += host;
    req += v6 ? "]:" : ":";
    req += std::to_string(port);
    req += " HTTP/1.1\r\nHost: ";
    req += v6 ? "[" : "";
    req += host;
    req += v6 ? "]:" : ":";
    req += std::to_string(port);
    req += "\r\n";
    LOG_X(LOG_VERB, "[%s]", req.c_str());
    if (proxy->user[0] != '\0') {
        std::string cred = std::string(proxy->user) + ":" + proxy->password;
        std::string b64(PL_BASE64_ENCODE_LEN(cred.size()), '\0');
        const int n = str_base64_encode(cred.data(), u32(cred.size()), b64.data(), u32(b64.size()));
        explicit_bzero(cred.data(), cred.size());
        if (n < 0) {
            VERROR_SET(errp, -1, "proxy send error");
            return -1;
        }
        req += "Proxy-Authorization: Basic ";
        req.append(b64.data(), size_t(n));
        req += "\r\n";
        explicit_bzero(b64.data(), b64.size());
    }
    req += "\r\n";
    const bool sent = io_write(nc, req.data(), req.size());
    explicit_bzero(req.data(), req.size());
    if (!sent) {
        VERROR_SET(errp, -1, "proxy send error");
        return -1;
    }
    char buf[13] = {};
    const int n = io_read(nc, buf, 12);
    if (n != 12) {
        LOG_X(LOG_DBG, "net_read ret=%d !=12 error\n", n);
        VERROR_SET(errp, -1, "proxy recv len error");
        return -1;
    }
    if (buf[9] != '2') {
        buf[11] = '\0';
        LOG_X(LOG_DBG, "net_read [%s] buf[9]=%c !=2 error\n", buf, buf[9]);
        VERROR_SET(errp, -1, buf[9] == '4' ? "proxy user or pwd error" : "proxy read return error");
        return -1;
    }
    // Up to the empty line that ends the answer, and not one byte further:
    // what follows belongs to the target.
    static const char end[] = "\r\n\r\n";
    u32 matched = 0;
    for (u32 total = 0; matched < 4; total++) {
        char c;
        if (total >= k_http_header_max || io_read(nc, &c, 1) != 1) {
            VERROR_SET(errp, -1, "proxy read return error");
            return -1;
        }
        matched = c == end[matched] ? matched + 1 : (c == '\r' ? 1 : 0);
    }
    LOG_X(LOG_DBG, "proxy init ok!!\n");
    return 0;
}

int socks4_connect(net_t *nc, const char *host, u32 port, const net_proxy_t *proxy, verror_t *errp)
{
    os_ipaddr_t addr;
    os_ipaddr_clear(&addr);
    if (!os_addrinfo_addr(host, &addr)) {
        VERROR_SET(errp, -2, "addrinfo_addr %s error", host);
        return -1;
    }
    if (colon_count(host) >= 2 || os_ipaddr_family(&addr) != OS_FAMILY_IPV4) {
        VERROR_SET(errp, -1, "SOCK4 does not support IPv6");
        return -1;
    }
    const u8 *ip = addr.u.ipv4.addr;
    std::string req = {4, 1, char(port >> 8), char(port & 0xFF)};
    const bool use_4a = ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255;
    if (use_4a) {
        LOG_X(LOG_VERB, "use socks4a\n");
        req.append({0, 0, 0, 1});
    } else {
        LOG_X(LOG_VERB, "hostaddr=%x\n",
              u32(ip[0]) << 24 | u32(ip[1]) << 16 | u32(ip[2]) << 8 | u32(ip[3]));
        req.append(reinterpret_cast<const char *>(ip), 4);
    }
    req += proxy->user;
    req += '\0';
    if (use_4a) {
        req += host;
        req += '\0';
    }
    if (!io_write(nc, req.data(), req.size())) {
        VERROR_SET(errp, -1, "proxy send error");
        return -1;
    }
    u8 buf[8] = {};
    const int n = io_read(nc, buf, 8);
    if (n != 8 || buf[0] != 0 || buf[1] != 0x5A) {
        LOG_X(LOG_DBG, "ret=%d error\n", n);
        VERROR_SET(errp, -1, "proxy read return error");
        return -1;
    }
    return 0;
}

const char *socks5_reply_text(u8 code)
{
    static const char *const texts[] = {
        "General SOCKS server failure!", "Connection not allowed by ruleset!",
        "Network unreachable!",          "Host unreachable!",
        "Connection refused!",           "TTL (packet time to live) expired!",
        "SOCKS Command not supported!",  "Address type not supported!",
    };
    return code >= 1 && code <= 8 ? texts[code - 1] : nullptr;
}

int socks5_auth(net_t *nc, const net_proxy_t *proxy, verror_t *errp)
{
    const size_t ulen = strlen(proxy->user), plen = strlen(proxy->password);
    std::string req = {1, char(ulen)};
    req.append(proxy->user, ulen);
    req += char(plen);
    req.append(proxy->password, plen);
    const bool sent = io_write(nc, req.data(), req.size());
    explicit_bzero(req.data(), req.size());
    u8 buf[2] = {};
    if (!sent || io_read(nc, buf, 2) != 2 || buf[1] != 0) {
        VERROR_SET(errp, -2, "Proxy password or user name error");
        return -1;
    }
    return 0;
}

int socks5_connect(net_t *nc, const char *host, u32 port, const net_proxy_t *proxy, verror_t *errp)
{
    const bool auth = proxy->user[0] != '\0';
    if (strlen(proxy->user) > k_socks_field_max || strlen(proxy->password) > k_socks_field_max) {
        VERROR_SET(errp, -2, "proxy user or password longer than %u bytes", k_socks_field_max);
        return -1;
    }
    // The target form is checked before a byte is sent.
    std::string target = {5, 1, 0};
    os_ipaddr_t addr;
    os_ipaddr_clear(&addr);
    if (os_ipaddr_is_ipv4_cstr(host) && os_ipaddr_ip_cstr_set(&addr, host, OS_FAMILY_IPV4)) {
        target += char(1);
        target.append(reinterpret_cast<const char *>(addr.u.ipv4.addr), 4);
    } else if (colon_count(host) >= 2 && os_ipaddr_ip_cstr_set(&addr, host, OS_FAMILY_IPV6)) {
        target += char(4);
        target.append(reinterpret_cast<const char *>(addr.u.ipv6.addr), 16);
    } else {
        const size_t n = strlen(host);
        if (!host_is_safe(host) || n > k_socks_field_max) {
            VERROR_SET(errp, -2, "proxy target host invalid");
            return -1;
        }
        target += char(3);
        target += char(n);
        target += host;
    }
    target += char(port >> 8);
    target += char(port & 0xFF);

    static const char greet_none[] = {5, 1, 0};
    static const char greet_auth[] = {5, 2, 0, 2};
    const bool sent = auth ? io_write(nc, greet_auth, sizeof(greet_auth))
                           : io_write(nc, greet_none, sizeof(greet_none));
    u8 buf[4] = {};
    const int n = sent ? io_read(nc, buf, 2) : -1;
    // A method we did not offer is as good as a refusal.
    const bool method_ok = buf[1] == 0 || (auth && buf[1] == 2);
    if (n != 2 || buf[0] != 5 || !method_ok) {
        LOG_X(LOG_DBG, "nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", n, buf[0], buf[1]);
        VERROR_SET(errp, -2, "Proxy read return error");
        return -1;
    }
    if (buf[1] == 2 && socks5_auth(nc, proxy, errp) != 0)
        return -1;
    if (!io_write(nc, target.data(), target.size())) {
        VERROR_SET(errp, -1, "proxy send error");
        return -1;
    }
    memset(buf, 0, sizeof(buf));
    const int got = io_read(nc, buf, 4);
    if (got != 4 || buf[0] != 5 || buf[1] != 0) {
        const char *text = socks5_reply_text(buf[1]);
        if (text)
            VERROR_SET(errp, -1, "%s", text);
        else
            VERROR_SET(errp, -1, "proxy unkown error: %d", buf[1]);
        return -1;
    }
    u32 rest = 0;
    switch (buf[3]) {
    case 1:
        rest = 6;
        break;
    case 4:
        rest = 18;
        break;
    case 3: {
        u8 len = 0;
        if (io_read(nc, &len, 1) != 1) {
            VERROR_SET(errp, -1, "proxy read return error");
            return -1;
        }
        rest = u32(len) + 2;
        break;
    }
    default:
        // Without the address length the tunnel cannot be found in the stream.
        VERROR_SET(errp, -1, "proxy unkown error: %d", buf[1]);
        return -1;
    }
    u8 skip[258];
    if (io_read(nc, skip, rest) != int(rest)) {
        VERROR_SET(errp, -1, "proxy read return error");
        return -1;
    }
    return 0;
}

} // namespace

os_socket_t proxy_tcp_connect(const char *host, u32 port, struct sock_cli_opts_t *opts,
                              verror_t *errp)
{
    if (!host || !opts)
        return 0;
    net_proxy_t *proxy = &opts->proxy;
    const i32 kind = proxy->kind;
    if (kind < NET_PROXY_HTTP || kind > NET_PROXY_SOCKS5) {
        VERROR_SET(errp, -1, "Unsupported proxy type=%d", kind);
        return 0;
    }
    // Refused before any connect: the text would end the request line.
    if (!host_is_safe(host) || port == 0 || port > 65535) {
        VERROR_SET(errp, -2, "proxy target host invalid");
        return 0;
    }
    proxy->kind = NET_PROXY_NONE;
    const os_socket_t sock = sock_tcp_init(proxy->host, int(proxy->port), opts, errp);
    proxy->kind = kind;
    if (!sock) {
        LOG_X(LOG_DBG, "connect proxy server %s:%d failed\n", proxy->host, int(proxy->port));
        return 0;
    }
    LOG_X(LOG_DBG, "connect proxy ip=%s port=%d ok!\n", proxy->host, int(proxy->port));
    net_t *nc = new (std::nothrow) net_t();
    if (!nc) {
        VERROR_SET(errp, -3, "out of memory");
        sock_tcp_close(sock);
        return 0;
    }
    nc->type = NET_SOCK_TYPE;
    nc->sock = sock;
    nc->read_timeout =
        opts->connect_timeout ? opts->connect_timeout : NET_CONNECT_TIMEOUT_DEF * 1000;
    nc->abort_hook = opts->abort_hook;
    int rc = -1;
    try {
        switch (kind) {
        case NET_PROXY_HTTP:
            rc = http_connect(nc, host, port, proxy, errp);
            break;
        case NET_PROXY_SOCKS4:
            rc = socks4_connect(nc, host, port, proxy, errp);
            break;
        default:
            rc = socks5_connect(nc, host, port, proxy, errp);
            break;
        }
    } catch (const std::bad_alloc &) {
        VERROR_SET(errp, -3, "out of memory");
        rc = -1;
    }
    delete nc;
    if (rc != 0) {
        sock_tcp_close(sock);
        return 0;
    }
    return sock;
}
