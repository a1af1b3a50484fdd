// Address texts through every parser; whatever parses is printed and read
// back, and must come back as the same address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/log.h"
#include "libpal/network/os_ipaddr.h"

namespace
{

void check(bool ok)
{
    if (!ok)
        abort();
}

void ipv4_round_trip(const char *text)
{
    os_ipv4_t v4;
    if (!os_ipv4_cstr_set(&v4, text))
        return;
    char buf[OS_IPV4_CSTR_MAXN];
    check(os_ipv4_cstr(&v4, buf, sizeof(buf)) != nullptr);
    os_ipv4_t again;
    check(os_ipv4_cstr_set(&again, buf) == 1);
    check(os_ipv4_is_equal(&v4, &again) == 1);
}

void ipv6_round_trip(const char *text)
{
    os_ipv6_t v6;
    if (!os_ipv6_cstr_set(&v6, text))
        return;
    char buf[OS_IPV6_CSTR_MAXN];
    check(os_ipv6_cstr(&v6, buf, sizeof(buf)) != nullptr);
    check(strlen(buf) < sizeof(buf));
    os_ipv6_t again;
    check(os_ipv6_cstr_set(&again, buf) == 1);
    check(memcmp(v6.addr, again.addr, 16) == 0);
    // The scope is printed, and so kept, for link-local addresses only.
    check(os_ipv6_is_equal(&v6, &again) == 1);
}

void ipaddr_round_trip(const char *text, int family)
{
    os_ipaddr_t a{};
    if (!os_ipaddr_set(&a, text, 8080, family))
        return;
    check(os_ipaddr_is_empty(&a) == 0);
    char buf[OS_IPADDR_CSTR_MAXN], host[OS_IPADDR_CSTR_MAXN], ip[OS_IPADDR_CSTR_MAXN];
    check(os_ipaddr_cstr(&a, buf, sizeof(buf)) != nullptr);
    check(os_ipaddr_host_cstr(&a, host, sizeof(host)) != nullptr);
    check(os_ipaddr_ip_cstr(&a, ip, sizeof(ip)) != nullptr);
    check(strcmp(host, ip) == 0);
    os_ipaddr_t again{};
    check(os_ipaddr_set(&again, ip, os_ipaddr_port(&a), os_ipaddr_family(&a)) == 1);
    check(os_ipaddr_is_equal(&a, &again) == 1);
    if (family == OS_FAMILY_UNIX)
        check(strcmp(ip, text) == 0);
    os_ipaddr_t copy{};
    os_ipaddr_copy(&copy, &a);
    check(memcmp(&copy, &a, sizeof(a)) == 0);
    (void)os_ipaddr_ip_is_any(&a);
    (void)os_ipaddr_ip_is_loopback(&a);
    (void)os_ipaddr_ipv4(&a);
    (void)os_ipaddr_ipv6(&a);
}

void unix_names(const char *text)
{
    for (int abstract = 0; abstract < 2; abstract++) {
        os_ipaddr_t a{};
        if (!os_ipaddr_unix_set_cstr(&a, text, abstract))
            continue;
        char buf[OS_IPADDR_CSTR_MAXN];
        check(os_ipaddr_cstr(&a, buf, sizeof(buf)) != nullptr);
        check(strcmp(buf, text) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        // Odd but accepted IPv4 forms are logged; thousands of them say nothing here.
        log_set_level(nullptr, LOG_CRIT);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *t = text.c_str(); // up to the first NUL, as callers pass texts
    ipv4_round_trip(t);
    ipv6_round_trip(t);
    for (int family = 0; family <= 4; family++)
        ipaddr_round_trip(t, family);
    unix_names(t);
    // Three texts on three lines for the subnet test.
    const size_t a = text.find('\n'), b = a == std::string::npos ? a : text.find('\n', a + 1);
    if (b != std::string::npos) {
        const std::string ip = text.substr(0, a), mask = text.substr(a + 1, b - a - 1);
        const int same = os_ipv4_same_subnet(ip.c_str(), mask.c_str(), text.c_str() + b + 1);
        check(same >= -1 && same <= 1);
    }
    u8 mac[6];
    const int n = os_mac_parse(t, mac);
    check(n >= 0 && n <= 6);
    return 0;
}
