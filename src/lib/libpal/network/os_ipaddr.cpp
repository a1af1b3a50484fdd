// Placeholder bodies while the module is being written.
#include "libpal/network/os_ipaddr.h"

void os_ipaddr_clear(os_ipaddr_t * /*a*/) {}
void os_ipaddr_copy(os_ipaddr_t * /*dst*/, const os_ipaddr_t * /*src*/) {}
int os_ipaddr_family(const os_ipaddr_t * /*a*/)
{
    return -1;
}
void os_ipaddr_family_set(os_ipaddr_t * /*a*/, int /*family*/) {}
u16 os_ipaddr_port(const os_ipaddr_t * /*a*/)
{
    return 0;
}
void os_ipaddr_port_set(os_ipaddr_t * /*a*/, u16 /*port*/) {}
void os_ipaddr_ip_clear(os_ipaddr_t * /*a*/) {}
int os_ipaddr_ip_is_empty(const os_ipaddr_t * /*a*/)
{
    return -1;
}
int os_ipaddr_is_empty(const os_ipaddr_t * /*a*/)
{
    return -1;
}
int os_ipaddr_ip_is_any(const os_ipaddr_t * /*a*/)
{
    return -1;
}
int os_ipaddr_ip_is_loopback(const os_ipaddr_t * /*a*/)
{
    return -1;
}
int os_ipaddr_ip_is_equal(const os_ipaddr_t * /*a*/, const os_ipaddr_t * /*b*/)
{
    return -1;
}
int os_ipaddr_is_equal(const os_ipaddr_t * /*a*/, const os_ipaddr_t * /*b*/)
{
    return -1;
}
os_ipv4_t *os_ipaddr_ipv4(os_ipaddr_t * /*a*/)
{
    return nullptr;
}
void os_ipaddr_ipv4_set(os_ipaddr_t * /*a*/, const os_ipv4_t * /*ipv4*/) {}
os_ipv6_t *os_ipaddr_ipv6(os_ipaddr_t * /*a*/)
{
    return nullptr;
}
void os_ipaddr_ipv6_set(os_ipaddr_t * /*a*/, const os_ipv6_t * /*ipv6*/) {}
os_unixaddr_t *os_ipaddr_unix(os_ipaddr_t * /*a*/)
{
    return nullptr;
}
void os_ipaddr_unix_set(os_ipaddr_t * /*a*/, const os_unixaddr_t * /*unixaddr*/) {}
void os_ipaddr_ip_set(os_ipaddr_t * /*a*/, const os_ipaddr_t * /*other*/) {}
int os_ipaddr_ip_bin_set(os_ipaddr_t * /*a*/, const void * /*bytes*/, u32 /*len*/, int /*family*/)
{
    return -1;
}
int os_ipaddr_ipv6_to_ipv4(const os_ipv6_t * /*ipv6*/, os_ipv4_t * /*out*/)
{
    return -1;
}
char *os_ipaddr_ip_cstr(const os_ipaddr_t * /*a*/, char * /*buf*/, u32 /*size*/)
{
    return nullptr;
}
char *os_ipaddr_cstr(const os_ipaddr_t * /*a*/, char * /*buf*/, u32 /*size*/)
{
    return nullptr;
}
char *os_ipaddr_host_cstr(const os_ipaddr_t * /*a*/, char * /*buf*/, u32 /*size*/)
{
    return nullptr;
}
int os_ipaddr_ip_cstr_set(os_ipaddr_t * /*a*/, const char * /*text*/, int /*family*/)
{
    return -1;
}
int os_ipaddr_is_ipv4_cstr(const char * /*text*/)
{
    return -1;
}
int os_ipaddr_is_ipv6_cstr(const char * /*text*/)
{
    return -1;
}
int os_ipaddr_set(os_ipaddr_t * /*a*/, const char * /*text*/, u16 /*port*/, int /*family*/)
{
    return -1;
}
int os_ipaddr_unix_set_cstr(os_ipaddr_t * /*a*/, const char * /*text*/, int /*abstract*/)
{
    return -1;
}
void os_ipv4_clear(os_ipv4_t * /*ipv4*/) {}
int os_ipv4_is_any(const os_ipv4_t * /*ipv4*/)
{
    return -1;
}
int os_ipv4_is_loopback(const os_ipv4_t * /*ipv4*/)
{
    return -1;
}
int os_ipv4_is_equal(const os_ipv4_t * /*ipv4*/, const os_ipv4_t * /*other*/)
{
    return -1;
}
char *os_ipv4_cstr(const os_ipv4_t * /*ipv4*/, char * /*buf*/, u32 /*size*/)
{
    return nullptr;
}
int os_ipv4_cstr_set(os_ipv4_t * /*out*/, const char * /*text*/)
{
    return -1;
}
int os_ipv4_same_subnet(const char * /*ip*/, const char * /*mask*/, const char * /*other*/)
{
    return -1;
}
void os_ipv6_clear(os_ipv6_t * /*ipv6*/) {}
int os_ipv6_is_any(const os_ipv6_t * /*ipv6*/)
{
    return -1;
}
int os_ipv6_is_loopback(const os_ipv6_t * /*ipv6*/)
{
    return -1;
}
int os_ipv6_is_linklocal(const os_ipv6_t * /*ipv6*/)
{
    return -1;
}
int os_ipv6_is_sitelocal(const os_ipv6_t * /*ipv6*/)
{
    return -1;
}
int os_ipv6_is_multicast(const os_ipv6_t * /*ipv6*/)
{
    return -1;
}
int os_ipv6_is_mc_linklocal(const os_ipv6_t * /*ipv6*/)
{
    return -1;
}
int os_ipv6_is_equal(const os_ipv6_t * /*ipv6*/, const os_ipv6_t * /*other*/)
{
    return -1;
}
char *os_ipv6_cstr(const os_ipv6_t * /*ipv6*/, char * /*buf*/, u32 /*size*/)
{
    return nullptr;
}
int os_ipv6_cstr_set(os_ipv6_t * /*out*/, const char * /*text*/)
{
    return -1;
}
void os_unixaddr_clear(os_unixaddr_t * /*unixaddr*/) {}
int os_unixaddr_is_abstract(const os_unixaddr_t * /*unixaddr*/)
{
    return -1;
}
int os_unixaddr_is_equal(const os_unixaddr_t * /*unixaddr*/, const os_unixaddr_t * /*other*/)
{
    return -1;
}
char *os_unixaddr_cstr(const os_unixaddr_t * /*unixaddr*/, char * /*buf*/, u32 /*size*/)
{
    return nullptr;
}
int os_unixaddr_cstr_set(os_unixaddr_t * /*out*/, const char * /*text*/, int /*abstract*/)
{
    return -1;
}
int os_addrinfo_addr(const char * /*host*/, os_ipaddr_t * /*a*/)
{
    return -1;
}
char *os_addrinfo_name(const os_ipaddr_t * /*a*/, char * /*buf*/, u32 /*size*/)
{
    return nullptr;
}
int os_adapter_get_active_ip(char * /*buf*/, u32 /*size*/)
{
    return -1;
}
int os_get_active_ip(char * /*buf*/, u32 /*size*/)
{
    return -1;
}
int os_adapter_show(void)
{
    return -1;
}
u64_array_t *os_mac_list(void)
{
    return nullptr;
}
u64_array_t *os_mac_list_at(const char * /*root*/)
{
    return nullptr;
}
u64_array_t *os_mac_get_all2(void)
{
    return nullptr;
}
u64 os_get_mac_u64_ex(int /*order*/)
{
    return 0;
}
u64 os_get_mac_u64(void)
{
    return 0;
}
u64 os_get_mac_u64_min(void)
{
    return 0;
}
u64 os_get_mac_u64_max(void)
{
    return 0;
}
const char *os_get_mac_str(void)
{
    return nullptr;
}
const char *os_mac_md5_str(const char * /*text*/)
{
    return nullptr;
}
u64 os_mac_bytes_to_u64(const u8 * /*bytes*/, u32 /*len*/)
{
    return 0;
}
int os_mac_parse(const char * /*text*/, u8 /*out*/[6])
{
    return -1;
}
