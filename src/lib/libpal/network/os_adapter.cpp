// The machine's interface addresses, through getifaddrs.
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/network/os_ipaddr.h"

namespace
{

u32 sockaddr_len(int family)
{
    return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

const char *family_name(int family)
{
    switch (family) {
    case AF_PACKET:
        return "AF_PACKET";
    case AF_INET:
        return "AF_INET";
    case AF_INET6:
        return "AF_INET6";
    default:
        return "???";
    }
}

} // namespace

int os_adapter_get_active_ip(char *buf, u32 size)
{
    chk_assert_msg(buf && size, "data && maxn", -1);
    buf[0] = '\0';
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "getifaddrs error: ");
        return -1;
    }
    int rc = -1;
    for (const ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        char host[NI_MAXHOST];
        const int e = getnameinfo(i->ifa_addr, sockaddr_len(AF_INET), host, sizeof(host), nullptr,
                                  0, NI_NUMERICHOST);
        if (e != 0) {
            LOGE("getnameinfo() failed: %s", gai_strerror(e));
            continue;
        }
        if (std::strcmp(host, "127.0.0.1") == 0)
            continue;
        if (std::strlen(host) >= size)
            continue;
        std::strcpy(buf, host);
        rc = 0;
        break;
    }
    freeifaddrs(list);
    return rc;
}

int os_get_active_ip(char *buf, u32 size)
{
    return os_adapter_get_active_ip(buf, size);
}

int os_adapter_show(void)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "getifaddrs error: ");
        return -1;
    }
    for (const ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr)
            continue;
        const int family = i->ifa_addr->sa_family;
        printf("%-8s %s (%d)\n", i->ifa_name, family_name(family), family);
        if (family != AF_INET && family != AF_INET6)
            continue;
        char host[NI_MAXHOST];
        const int e = getnameinfo(i->ifa_addr, sockaddr_len(family), host, sizeof(host), nullptr, 0,
                                  NI_NUMERICHOST);
        if (e != 0) {
            LOGE("getnameinfo() failed: %s", gai_strerror(e));
            continue;
        }
        printf("\t\taddress: <%s>\n", host);
    }
    freeifaddrs(list);
    return 0;
}
