// Hardware (MAC) addresses of the machine's interfaces.
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/hash/md5.h"
#include "libpal/memory/mem_util.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/string/str_hex.h"

namespace
{

// The loopback's all-zero address and the like identify nothing.
constexpr u64 MAC_MIN = 0xFFFFFF;

// The interface's hardware address, or 0 when unreadable.
u64 read_mac(const std::string &path)
{
    FILE *fp = fopen(path.c_str(), "re");
    if (!fp)
        return 0;
    char text[64];
    u64 mac = 0;
    if (fgets(text, sizeof(text), fp)) {
        u8 bytes[6];
        if (mac_str_parse(text, bytes) == 6)
            mac = mac_bytes_to_u64(bytes, sizeof(bytes));
    }
    fclose(fp);
    return mac;
}

char g_mac_str[256];
char g_mac_md5[33];

} // namespace

u64_array_t *os_mac_list_at(const char *root)
{
    chk_assert_msg(root, "root", nullptr);
    DIR *d = opendir(root);
    if (!d)
        return nullptr;
    u64_array_t *arr = u64_array_new(0);
    while (arr) {
        const dirent *e = readdir(d);
        if (!e)
            break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        const u64 mac = read_mac(std::string(root) + "/" + e->d_name + "/address");
        if (mac > MAC_MIN && u64_array_push(arr, mac) != 0) {
            u64_array_free(arr);
            arr = nullptr;
        }
    }
    closedir(d);
    return arr;
}

u64_array_t *os_mac_list(void)
{
    try {
        return os_mac_list_at("/sys/class/net");
    } catch (...) {
        return nullptr;
    }
}

u64_array_t *os_mac_get_all2(void)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    // Room for 16 records, whatever a record's size on this build.
    ifreq reqs[16];
    ifconf conf{};
    conf.ifc_len = sizeof(reqs);
    conf.ifc_req = reqs;
    if (ioctl(fd, SIOCGIFCONF, &conf) != 0) {
        LOG_X(LOG_VERB | LOG_F_ERRNO, "ioctl: SIOCGIFCONF error: ");
        close(fd);
        return nullptr;
    }
    const int num = conf.ifc_len / int(sizeof(ifreq));
    LOGV("interface num is intrface=%d", num);
    u64_array_t *arr = u64_array_new(0);
    for (int i = num - 1; i >= 0 && arr; i--) {
        ifreq req = reqs[i];
        req.ifr_name[sizeof(req.ifr_name) - 1] = '\0';
        const char *name = req.ifr_name;
        LOGV("net device %s", name);
        if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
            LOG_X(LOG_VERB | LOG_F_ERRNO, "ioctl %s SIOCGIFFLAGS error: ", name);
            continue;
        }
        if (!(req.ifr_flags & IFF_UP)) {
            LOGV("interface status is DOWN");
            continue;
        }
        LOGV("interface status is UP");
        if (ioctl(fd, SIOCGIFADDR, &req) != 0) {
            LOG_X(LOG_VERB | LOG_F_ERRNO, "ioctl %s SIOCGIFADDR error: ", name);
            continue;
        }
        sockaddr_in in;
        std::memcpy(&in, &req.ifr_addr, sizeof(in));
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &in.sin_addr, ip, sizeof(ip));
        LOGV("ip=%s", ip);
        if (ioctl(fd, SIOCGIFHWADDR, &req) != 0) {
            LOG_X(LOG_VERB | LOG_F_ERRNO, "ioctl %s SIOCGIFHWADDR error: ", name);
            continue;
        }
        const u8 *hw = reinterpret_cast<const u8 *>(req.ifr_hwaddr.sa_data);
        LOGV("%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
        const u64 mac = mac_bytes_to_u64(hw, 6);
        if (mac > MAC_MIN && u64_array_push(arr, mac) != 0) {
            u64_array_free(arr);
            arr = nullptr;
        }
    }
    close(fd);
    return arr;
}

u64 os_get_mac_u64_ex(int order)
{
    u64_array_t *arr = os_mac_list();
    if (!arr)
        return 0;
    u64 mac = 0;
    for (u32 i = 0; i < arr->count; i++) {
        const u64 v = arr->data[i];
        if (i == 0 || (order == 1 && v < mac) || (order == 2 && v > mac))
            mac = v;
    }
    u64_array_free(arr);
    return mac;
}

u64 os_get_mac_u64(void)
{
    return os_get_mac_u64_ex(0);
}

u64 os_get_mac_u64_min(void)
{
    return os_get_mac_u64_ex(1);
}

u64 os_get_mac_u64_max(void)
{
    return os_get_mac_u64_ex(2);
}

const char *os_get_mac_str(void)
{
    snprintf(g_mac_str, sizeof(g_mac_str), "%llx",
             static_cast<unsigned long long>(os_get_mac_u64()));
    return g_mac_str;
}

const char *os_mac_md5_str(const char *text)
{
    chk_assert_msg(text, "cstr", nullptr);
    char mac_md5[33];
    pl_md5_str(os_get_mac_str(), mac_md5);
    // Hashed piecewise: the text may be of any length.
    pl_md5_ctx_t ctx;
    pl_md5_init(&ctx);
    const size_t n = std::strlen(text);
    pl_md5_update(&ctx, text, u32(n));
    pl_md5_update(&ctx, "\t", 1);
    pl_md5_update(&ctx, mac_md5, 32);
    u8 digest[16];
    pl_md5_final(&ctx, digest);
    if (str_hex_encode(digest, sizeof(digest), g_mac_md5, sizeof(g_mac_md5)) < 0)
        g_mac_md5[0] = '\0';
    return g_mac_md5;
}

u64 os_mac_bytes_to_u64(const u8 *bytes, u32 len)
{
    return mac_bytes_to_u64(bytes, len);
}

int os_mac_parse(const char *text, u8 out[6])
{
    return mac_str_parse(text, out);
}
