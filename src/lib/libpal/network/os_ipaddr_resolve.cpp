// Host names to addresses and back, through the system resolver.
#include "libpal/network/os_ipaddr.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/network/os_ipaddr_internal.h"

int os_ipaddr_from_sys(os_ipaddr_t *a, const struct sockaddr *sa, u32 len)
{
    os_ipaddr_t v{};
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        sockaddr_in in;
        std::memcpy(&in, sa, sizeof(in));
        os_ipv4_t v4;
        std::memcpy(v4.addr, &in.sin_addr, 4);
        os_ipaddr_ipv4_set(&v, &v4);
        v.port = ntohs(in.sin_port);
    } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        std::memcpy(&in6, sa, sizeof(in6));
        os_ipv6_t v6;
        v6.scope = in6.sin6_scope_id;
        std::memcpy(v6.addr, &in6.sin6_addr, 16);
        os_ipaddr_ipv6_set(&v, &v6);
        v.port = ntohs(in6.sin6_port);
    } else {
        return 0;
    }
    *a = v;
    return 1;
}

u32 os_ipaddr_to_sys(const os_ipaddr_t *a, sockaddr_storage *ss)
{
    std::memset(ss, 0, sizeof(*ss));
    if (os_ipaddr_is_empty(a))
        return 0;
    switch (os_ipaddr_family(a)) {
    case OS_FAMILY_IPV4: {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(a->port);
        std::memcpy(&in.sin_addr, a->u.ipv4.addr, 4);
        std::memcpy(ss, &in, sizeof(in));
        return sizeof(in);
    }
    case OS_FAMILY_IPV6: {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(a->port);
        in6.sin6_scope_id = a->u.ipv6.scope;
        std::memcpy(&in6.sin6_addr, a->u.ipv6.addr, 16);
        std::memcpy(ss, &in6, sizeof(in6));
        return sizeof(in6);
    }
    default:
        return 0;
    }
}

int os_addrinfo_addr(const char *host, os_ipaddr_t *a)
{
    chk_assert_msg(host && a, "cstr && ipaddr", 0);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    const int family = os_ipaddr_family(a);
    hints.ai_family = family == OS_FAMILY_IPV4   ? AF_INET
                      : family == OS_FAMILY_IPV6 ? AF_INET6
                                                 : AF_UNSPEC;
    char service[8];
    const char *svc = nullptr;
    if (a->port) {
        snprintf(service, sizeof(service), "%u", unsigned(a->port));
        svc = service;
    }
    addrinfo *list = nullptr;
    if (getaddrinfo(host, svc, &hints, &list) != 0 || !list)
        return 0;
    const bool has_addr = list->ai_addr != nullptr;
    int ok = 0;
    if (has_addr)
        ok = os_ipaddr_from_sys(a, list->ai_addr, list->ai_addrlen);
    freeaddrinfo(list);
    chk_assert_msg(has_addr, "answer && answer->ai_addr", 0);
    return ok;
}

char *os_addrinfo_name(const os_ipaddr_t *a, char *buf, u32 size)
{
    chk_assert_msg(a && buf && size, "ipaddr && data && maxn", nullptr);
    sockaddr_storage ss;
    const u32 len = os_ipaddr_to_sys(a, &ss);
    if (!len)
        return nullptr;
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&ss), len, buf, size, nullptr, 0,
                    NI_NAMEREQD) != 0) {
        buf[0] = '\0';
        return nullptr;
    }
    return buf;
}
