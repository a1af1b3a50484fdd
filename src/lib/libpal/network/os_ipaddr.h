// The one network address value: IPv4, IPv6 with its scope, or a unix-domain
// path (or abstract name), with a port, in a fixed-size value copied by
// assignment. Its text forms, name resolution, and the machine's adapters and
// hardware (MAC) addresses.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/utils/pl_array.h"

// Family codes, as stored in bits 1-7 of the head byte.
#define OS_FAMILY_NONE 0
#define OS_FAMILY_IPV4 1
#define OS_FAMILY_IPV6 2
#define OS_FAMILY_UNIX 3

// Text sizes (with NUL) the text functions require.
#define OS_IPV4_CSTR_MAXN     16
#define OS_IPV6_CSTR_MAXN     60
#define OS_UNIXADDR_CSTR_MAXN 108
// Large enough for every family, unix paths included; IP texts need 80.
#define OS_IPADDR_CSTR_MAXN    112
#define OS_IPADDR_IP_CSTR_MINN 80

// Longest unix path, and longest abstract name (it takes a leading zero byte
// in the system's record).
#define OS_UNIX_PATH_MAXLEN     107
#define OS_UNIX_ABSTRACT_MAXLEN 106

// Network byte order, first octet first.
typedef struct os_ipv4_t {
    u8 addr[4];
} os_ipv4_t;

typedef struct os_ipv6_t {
    u32 scope;   // interface index
    u8 addr[16]; // network byte order
} os_ipv6_t;

typedef struct os_unixaddr_t {
    u8 abstract;    // 1: the name lives in the abstract namespace
    char path[108]; // NUL-terminated
} os_unixaddr_t;

typedef struct os_ipaddr_t {
    u8 head;  // bit 0 has-address, bits 1-7 family
    u16 port; // host byte order; 0 for unix-domain
    union {
        os_ipv4_t ipv4;
        os_ipv6_t ipv6;
        os_unixaddr_t unix_addr;
    } u;
} os_ipaddr_t;

// Value access. A whole-zeroed value is valid (no family, no address, port 0).
void os_ipaddr_clear(os_ipaddr_t *a);
// dst becomes a copy of the whole value of src.
void os_ipaddr_copy(os_ipaddr_t *dst, const os_ipaddr_t *src);
int os_ipaddr_family(const os_ipaddr_t *a);
// IPv4 -> IPv6 maps the address; unix <-> IP is a fatal assertion unless the
// new family is 0; family 0 drops the address.
void os_ipaddr_family_set(os_ipaddr_t *a, int family);
u16 os_ipaddr_port(const os_ipaddr_t *a);
void os_ipaddr_port_set(os_ipaddr_t *a, u16 port);
void os_ipaddr_ip_clear(os_ipaddr_t *a);
int os_ipaddr_ip_is_empty(const os_ipaddr_t *a);
int os_ipaddr_is_empty(const os_ipaddr_t *a);
int os_ipaddr_ip_is_any(const os_ipaddr_t *a);
int os_ipaddr_ip_is_loopback(const os_ipaddr_t *a);
int os_ipaddr_ip_is_equal(const os_ipaddr_t *a, const os_ipaddr_t *b);
int os_ipaddr_is_equal(const os_ipaddr_t *a, const os_ipaddr_t *b);
// An IPv4-mapped IPv6 address is turned into IPv4 in place first.
os_ipv4_t *os_ipaddr_ipv4(os_ipaddr_t *a);
void os_ipaddr_ipv4_set(os_ipaddr_t *a, const os_ipv4_t *ipv4);
// An IPv4 address is turned into its IPv4-mapped form in place first.
os_ipv6_t *os_ipaddr_ipv6(os_ipaddr_t *a);
void os_ipaddr_ipv6_set(os_ipaddr_t *a, const os_ipv6_t *ipv6);
os_unixaddr_t *os_ipaddr_unix(os_ipaddr_t *a);
void os_ipaddr_unix_set(os_ipaddr_t *a, const os_unixaddr_t *unixaddr);
void os_ipaddr_ip_set(os_ipaddr_t *a, const os_ipaddr_t *other);
int os_ipaddr_ip_bin_set(os_ipaddr_t *a, const void *bytes, u32 len, int family);
int os_ipaddr_ipv6_to_ipv4(const os_ipv6_t *ipv6, os_ipv4_t *out);

// Text forms. Each returns buf, or NULL when it does not fit.
char *os_ipaddr_ip_cstr(const os_ipaddr_t *a, char *buf, u32 size);
// "a.b.c.d:port", "[ipv6]:port", or the unix path.
char *os_ipaddr_cstr(const os_ipaddr_t *a, char *buf, u32 size);
// The text of os_ipaddr_cstr cut at its first ':'.
char *os_ipaddr_host_cstr(const os_ipaddr_t *a, char *buf, u32 size);
// 1 parsed, 0 not. a may be NULL (syntax check only); family 0 tries IPv4
// then IPv6; the port is kept.
int os_ipaddr_ip_cstr_set(os_ipaddr_t *a, const char *text, int family);
int os_ipaddr_is_ipv4_cstr(const char *text);
int os_ipaddr_is_ipv6_cstr(const char *text);
int os_ipaddr_set(os_ipaddr_t *a, const char *text, u16 port, int family);
int os_ipaddr_unix_set_cstr(os_ipaddr_t *a, const char *text, int abstract);

// IPv4.
void os_ipv4_clear(os_ipv4_t *ipv4);
int os_ipv4_is_any(const os_ipv4_t *ipv4);
int os_ipv4_is_loopback(const os_ipv4_t *ipv4);
int os_ipv4_is_equal(const os_ipv4_t *ipv4, const os_ipv4_t *other);
char *os_ipv4_cstr(const os_ipv4_t *ipv4, char *buf, u32 size);
int os_ipv4_cstr_set(os_ipv4_t *out, const char *text);
// 1 same subnet, 0 not, -1 when a text does not parse.
int os_ipv4_same_subnet(const char *ip, const char *mask, const char *other);

// IPv6.
void os_ipv6_clear(os_ipv6_t *ipv6);
int os_ipv6_is_any(const os_ipv6_t *ipv6);
int os_ipv6_is_loopback(const os_ipv6_t *ipv6);
int os_ipv6_is_linklocal(const os_ipv6_t *ipv6);
int os_ipv6_is_sitelocal(const os_ipv6_t *ipv6);
int os_ipv6_is_multicast(const os_ipv6_t *ipv6);
int os_ipv6_is_mc_linklocal(const os_ipv6_t *ipv6);
int os_ipv6_is_equal(const os_ipv6_t *ipv6, const os_ipv6_t *other);
// Eight groups of four hex digits, "%scope" for link-local addresses.
char *os_ipv6_cstr(const os_ipv6_t *ipv6, char *buf, u32 size);
int os_ipv6_cstr_set(os_ipv6_t *out, const char *text);

// Unix-domain.
void os_unixaddr_clear(os_unixaddr_t *unixaddr);
int os_unixaddr_is_abstract(const os_unixaddr_t *unixaddr);
int os_unixaddr_is_equal(const os_unixaddr_t *unixaddr, const os_unixaddr_t *other);
char *os_unixaddr_cstr(const os_unixaddr_t *unixaddr, char *buf, u32 size);
int os_unixaddr_cstr_set(os_unixaddr_t *out, const char *text, int abstract);

// Name resolution. 1 and a filled, or 0.
int os_addrinfo_addr(const char *host, os_ipaddr_t *a);
// Host name of the address (reverse lookup; numeric answers refused) or NULL.
char *os_addrinfo_name(const os_ipaddr_t *a, char *buf, u32 size);

// Adapters. 0 and the first non-loopback IPv4 address as text, or -1.
int os_adapter_get_active_ip(char *buf, u32 size);
int os_get_active_ip(char *buf, u32 size);
int os_adapter_show(void);

// Hardware addresses: six bytes read as a big-endian number. The lists leave
// out values of 0xFFFFFF or less; callers free them with u64_array_free.
u64_array_t *os_mac_list(void);
// The same from another root than /sys/class/net.
u64_array_t *os_mac_list_at(const char *root);
u64_array_t *os_mac_get_all2(void);
// order 0 first in directory order, 1 smallest, 2 largest; 0 when none.
u64 os_get_mac_u64_ex(int order);
u64 os_get_mac_u64(void);
u64 os_get_mac_u64_min(void);
u64 os_get_mac_u64_max(void);
// Process-wide buffers: one thread at a time.
const char *os_get_mac_str(void);
const char *os_mac_md5_str(const char *text);
u64 os_mac_bytes_to_u64(const u8 *bytes, u32 len);
int os_mac_parse(const char *text, u8 out[6]);
