// Login input from a peer: an enciphered password for the decoder, an HTTP
// Basic header, and a user name and password for the password login; the
// text as a peer's address, whose every text form is the host of the
// address itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/log.h"
#include "libpal/network/os_ipaddr.h"
#include "libpwd/libpwd.h"

namespace
{

libpwd_t *authority()
{
    static libpwd_t *ctx = [] {
        log_set_level(nullptr, LOG_CRIT);
        libpwd_conf_t c{};
        c.user = "admin";
        c.passwd = "pw";
        c.login_fail_count = 3;
        c.keep_copy = 1;
        libpwd_t *p = libpwd_init(&c);
        // Failures past the limit would wait their turn: seconds per input.
        ipcheck_set_sleep(p->hipchk, [](u32) {});
        return p;
    }();
    return ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string in(reinterpret_cast<const char *>(data), size);
    const std::string text = in.c_str(); // up to the first NUL, as a C caller sees it
    char out[64];
    (void)libpwd_pwd_decode(text.c_str(), "k", out, sizeof(out));
    (void)libpwd_pwd_decode(text.c_str(), "", out, sizeof(out));
    char err[LIBPWD_ERR_SIZE];
    (void)libpwd_check_http_basic(authority(), "10.0.0.1", ("Basic " + text).c_str(), err);
    const size_t nl = text.find('\n');
    const std::string user = text.substr(0, nl);
    const std::string pwd = nl == std::string::npos ? "" : text.substr(nl + 1);
    (void)libpwd_check_user_pwd(authority(), "10.0.0.2", user.c_str(), pwd.c_str(), err);
    char ch[LIBPWD_CHALLENGE_SIZE], key[LIBPWD_KEY_SIZE];
    if (libpwd_user_get_cert_key(authority(), "10.0.0.3", user.c_str(), ch, key) == 0)
        (void)libpwd_check_key(authority(), "10.0.0.3", user.c_str(), pwd.c_str(), key, err);

    char host[IPCHECK_HOST_SIZE], again[IPCHECK_HOST_SIZE];
    (void)ipcheck_host(text.c_str(), host);
    os_ipaddr_t a{};
    if (os_ipaddr_set(&a, user.c_str(), 6688, 0) == 1) {
        ipcheck_host_of(&a, host);
        char ip[OS_IPADDR_CSTR_MAXN], with_port[OS_IPADDR_CSTR_MAXN];
        if (!os_ipaddr_ip_cstr(&a, ip, sizeof(ip)) ||
            !os_ipaddr_cstr(&a, with_port, sizeof(with_port)))
            abort();
        const std::string bracketed = "[" + std::string(ip) + "]";
        const char *forms[] = {ip, with_port, bracketed.c_str()};
        for (const char *t : forms)
            if (strcmp(ipcheck_host(t, again), host) != 0)
                abort();
        (void)libpwd_check_user_pwd(authority(), &a, "admin", pwd.c_str(), err);
    }
    return 0;
}
