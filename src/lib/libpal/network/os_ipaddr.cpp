// The address value, its tests and its text forms.
#include "libpal/network/os_ipaddr.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_hex.h"

namespace
{

constexpr u8 HAS_ADDR = 1;

int head_family(const os_ipaddr_t *a)
{
    return a->head >> 1;
}

bool has_addr(const os_ipaddr_t *a)
{
    return (a->head & HAS_ADDR) != 0;
}

void set_head(os_ipaddr_t *a, int family, bool with_addr)
{
    a->head = u8((family << 1) | (with_addr ? HAS_ADDR : 0));
}

const u8 MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void ipv4_to_mapped(const os_ipv4_t &v4, os_ipv6_t *out)
{
    os_ipv6_t v6{};
    std::memcpy(v6.addr, MAPPED_PREFIX, sizeof(MAPPED_PREFIX));
    std::memcpy(v6.addr + 12, v4.addr, 4);
    *out = v6;
}

bool ipv6_scoped(const os_ipv6_t *v6)
{
    return os_ipv6_is_linklocal(v6) || os_ipv6_is_mc_linklocal(v6);
}

struct ipv4_parse_t {
    os_ipv4_t value{};
    bool empty_field = false;
    bool leading_zero = false;
};

// Fields of 0..255 separated by '.', exactly four; an empty field is 0.
bool ipv4_parse(const char *text, ipv4_parse_t *r)
{
    u32 fields = 0, value = 0, digits = 0;
    for (const char *p = text;; p++) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            // Checked before each digit, so any number of leading zeros fits.
            value = value * 10 + u32(c - '0');
            if (value > 255)
                return false;
            if (digits == 1 && p[-1] == '0')
                r->leading_zero = true;
            digits++;
            continue;
        }
        if (c != '.' && c != '\0')
            return false;
        if (fields == 4)
            return false;
        if (digits == 0)
            r->empty_field = true;
        r->value.addr[fields++] = u8(value);
        value = digits = 0;
        if (c == '\0')
            break;
    }
    return fields == 4;
}

// A typo such as "10..0.1" or "010.0.0.1" is accepted as an address, so it
// is at least made visible.
void ipv4_note_odd_form(const char *text, const ipv4_parse_t &r)
{
    if (r.empty_field)
        LOGW("ipv4 address '%s': an empty field reads as 0", text);
    if (r.leading_zero)
        LOGW("ipv4 address '%s': a field with a leading zero reads as decimal", text);
}

bool ipv6_parse_groups(const char *text, os_ipv6_t *out)
{
    u16 groups[8] = {};
    u32 n = 0;             // groups closed
    u32 cur = 0;           // value of the open group
    u32 digits = 0;        // digits of the open group
    bool after_dc = false; // the open group started right after "::"
    bool seen_dc = false;
    u32 scope = 0;
    const char *p = text;
    for (;; p++) {
        const char c = *p;
        const int h = str_hex_val_table(u8(c));
        if (h >= 0) {
            // More than four digits is no group, whatever its value.
            if (++digits > 4)
                return false;
            cur = cur * 16 + u32(h);
            continue;
        }
        if (c == ':' && p[1] == ':') {
            if (seen_dc || p[2] == ':' || n >= 8)
                return false;
            seen_dc = true;
            groups[n++] = u16(cur);
            u32 colons = 0;
            for (const char *q = p + 1; *q && *q != '%'; q++)
                colons += *q == ':';
            if (colons > 6 || n + colons >= 8)
                return false;
            n += 8 - n - colons; // the zero groups; the array is zeroed
            cur = digits = 0;
            after_dc = true;
            p++;
            continue;
        }
        if (c == ':' || c == '%' || c == '\0') {
            // An empty group is only the one that "::" ends the text with.
            if (digits == 0 && !(after_dc && c != ':'))
                return false;
            if (n >= 8)
                return false;
            groups[n++] = u16(cur);
            cur = digits = 0;
            after_dc = false;
            if (c == ':')
                continue;
            if (n != 8)
                return false;
            if (c == '%') {
                if (p[1] == '\0')
                    return false;
                for (const char *q = p + 1; *q >= '0' && *q <= '9'; q++) {
                    const u64 next = u64(scope) * 10 + u64(*q - '0');
                    if (next > 0xFFFFFFFFu)
                        return false;
                    scope = u32(next);
                }
            }
            break;
        }
        return false;
    }
    out->scope = scope;
    for (u32 i = 0; i < 8; i++) {
        out->addr[2 * i] = u8(groups[i] >> 8);
        out->addr[2 * i + 1] = u8(groups[i]);
    }
    return true;
}

bool ipv6_parse(const char *text, os_ipv6_t *out)
{
    ipv4_parse_t v4;
    if (strncasecmp(text, "::ffff:", 7) == 0 && ipv4_parse(text + 7, &v4)) {
        ipv4_note_odd_form(text, v4);
        ipv4_to_mapped(v4.value, out);
        return true;
    }
    if (std::strncmp(text, "::", 2) == 0 && ipv4_parse(text + 2, &v4)) {
        ipv4_note_odd_form(text, v4);
        *out = os_ipv6_t{};
        std::memcpy(out->addr + 12, v4.value.addr, 4);
        return true;
    }
    return ipv6_parse_groups(text, out);
}

// Length of text if it is shorter than max, else max (so never past max).
size_t bounded_len(const char *text, size_t max)
{
    return strnlen(text, max);
}

bool unix_fits(const char *text, int abstract)
{
    const size_t max = abstract ? OS_UNIX_ABSTRACT_MAXLEN : OS_UNIX_PATH_MAXLEN;
    return bounded_len(text, max + 1) <= max;
}

void unix_store(os_unixaddr_t *out, const char *text, int abstract)
{
    os_unixaddr_t u{};
    u.abstract = abstract ? 1 : 0;
    std::memcpy(u.path, text, bounded_len(text, OS_UNIX_PATH_MAXLEN));
    *out = u;
}

} // namespace

void os_ipaddr_clear(os_ipaddr_t *a)
{
    chk_assert_msg(a, "ipaddr", );
    *a = os_ipaddr_t{};
}

void os_ipaddr_copy(os_ipaddr_t *dst, const os_ipaddr_t *src)
{
    chk_assert_msg(dst && src, "ipaddr && copied", );
    // Whole value: a partial copy would leave the old address bytes to be
    // read under the new family.
    *dst = *src;
}

int os_ipaddr_family(const os_ipaddr_t *a)
{
    chk_assert_msg(a, "ipaddr", 0);
    return head_family(a);
}

void os_ipaddr_family_set(os_ipaddr_t *a, int family)
{
    chk_assert_msg(a, "ipaddr", );
    pl_assert(family >= OS_FAMILY_NONE && family <= OS_FAMILY_UNIX);
    const int cur = head_family(a);
    if (family == OS_FAMILY_NONE) {
        a->head = 0;
        std::memset(&a->u, 0, sizeof(a->u));
        return;
    }
    if (cur != OS_FAMILY_NONE && family != cur)
        pl_assert((cur == OS_FAMILY_UNIX) == (family == OS_FAMILY_UNIX));
    if (!has_addr(a) || cur == family) {
        set_head(a, family, has_addr(a));
        return;
    }
    if (cur == OS_FAMILY_IPV4 && family == OS_FAMILY_IPV6) {
        const os_ipv4_t v4 = a->u.ipv4;
        ipv4_to_mapped(v4, &a->u.ipv6);
        set_head(a, family, true);
        return;
    }
    // IPv6 to IPv4: the bytes only mean an IPv4 address when mapped.
    os_ipv4_t v4;
    const bool mapped = cur == OS_FAMILY_IPV6 && os_ipaddr_ipv6_to_ipv4(&a->u.ipv6, &v4);
    std::memset(&a->u, 0, sizeof(a->u));
    if (mapped)
        a->u.ipv4 = v4;
    set_head(a, family, mapped);
}

u16 os_ipaddr_port(const os_ipaddr_t *a)
{
    chk_assert_msg(a, "ipaddr", 0);
    return a->port;
}

void os_ipaddr_port_set(os_ipaddr_t *a, u16 port)
{
    chk_assert_msg(a, "ipaddr", );
    a->port = port;
}

void os_ipaddr_ip_clear(os_ipaddr_t *a)
{
    chk_assert_msg(a, "ipaddr", );
    a->head &= u8(~HAS_ADDR);
    std::memset(&a->u, 0, sizeof(a->u));
}

int os_ipaddr_ip_is_empty(const os_ipaddr_t *a)
{
    chk_assert_msg(a, "ipaddr", 1);
    return has_addr(a) ? 0 : 1;
}

int os_ipaddr_is_empty(const os_ipaddr_t *a)
{
    chk_assert_msg(a, "ipaddr", 1);
    return has_addr(a) ? 0 : 1;
}

int os_ipaddr_ip_is_any(const os_ipaddr_t *a)
{
    chk_assert_msg(a, "ipaddr", 0);
    if (!has_addr(a))
        return 1;
    switch (head_family(a)) {
    case OS_FAMILY_IPV4:
        return os_ipv4_is_any(&a->u.ipv4);
    case OS_FAMILY_IPV6:
        return os_ipv6_is_any(&a->u.ipv6);
    default:
        return 0;
    }
}

int os_ipaddr_ip_is_loopback(const os_ipaddr_t *a)
{
    chk_assert_msg(a, "ipaddr", 0);
    if (!has_addr(a))
        return 0;
    switch (head_family(a)) {
    case OS_FAMILY_IPV4:
        return os_ipv4_is_loopback(&a->u.ipv4);
    case OS_FAMILY_IPV6:
        return os_ipv6_is_loopback(&a->u.ipv6);
    default:
        return 0;
    }
}

int os_ipaddr_ip_is_equal(const os_ipaddr_t *a, const os_ipaddr_t *b)
{
    chk_assert_msg(a && b, "ipaddr && other", 0);
    if (!has_addr(a) || !has_addr(b))
        return has_addr(a) == has_addr(b) ? 1 : 0;
    const int fa = head_family(a), fb = head_family(b);
    if (fa == fb) {
        switch (fa) {
        case OS_FAMILY_IPV4:
            return os_ipv4_is_equal(&a->u.ipv4, &b->u.ipv4);
        case OS_FAMILY_IPV6:
            return os_ipv6_is_equal(&a->u.ipv6, &b->u.ipv6);
        case OS_FAMILY_UNIX:
            return os_unixaddr_is_equal(&a->u.unix_addr, &b->u.unix_addr);
        default:
            return 0;
        }
    }
    const os_ipaddr_t *v4 = fa == OS_FAMILY_IPV4 ? a : b;
    const os_ipaddr_t *v6 = fa == OS_FAMILY_IPV4 ? b : a;
    if (head_family(v4) != OS_FAMILY_IPV4 || head_family(v6) != OS_FAMILY_IPV6)
        return 0;
    os_ipv4_t mapped;
    return os_ipaddr_ipv6_to_ipv4(&v6->u.ipv6, &mapped) && os_ipv4_is_equal(&mapped, &v4->u.ipv4)
               ? 1
               : 0;
}

int os_ipaddr_is_equal(const os_ipaddr_t *a, const os_ipaddr_t *b)
{
    chk_assert_msg(a && b, "ipaddr && other", 0);
    return a->port == b->port && os_ipaddr_ip_is_equal(a, b) ? 1 : 0;
}

os_ipv4_t *os_ipaddr_ipv4(os_ipaddr_t *a)
{
    chk_assert_msg(a, "ipaddr", nullptr);
    if (!has_addr(a))
        return nullptr;
    if (head_family(a) == OS_FAMILY_IPV4)
        return &a->u.ipv4;
    os_ipv4_t v4;
    if (head_family(a) != OS_FAMILY_IPV6 || !os_ipaddr_ipv6_to_ipv4(&a->u.ipv6, &v4))
        return nullptr;
    std::memset(&a->u, 0, sizeof(a->u));
    a->u.ipv4 = v4;
    set_head(a, OS_FAMILY_IPV4, true);
    return &a->u.ipv4;
}

void os_ipaddr_ipv4_set(os_ipaddr_t *a, const os_ipv4_t *ipv4)
{
    chk_assert_msg(a, "ipaddr", );
    std::memset(&a->u, 0, sizeof(a->u));
    if (ipv4)
        a->u.ipv4 = *ipv4;
    set_head(a, OS_FAMILY_IPV4, ipv4 != nullptr);
}

os_ipv6_t *os_ipaddr_ipv6(os_ipaddr_t *a)
{
    chk_assert_msg(a, "ipaddr", nullptr);
    if (!has_addr(a))
        return nullptr;
    if (head_family(a) == OS_FAMILY_IPV6)
        return &a->u.ipv6;
    if (head_family(a) != OS_FAMILY_IPV4)
        return nullptr;
    const os_ipv4_t v4 = a->u.ipv4;
    std::memset(&a->u, 0, sizeof(a->u));
    ipv4_to_mapped(v4, &a->u.ipv6);
    set_head(a, OS_FAMILY_IPV6, true);
    return &a->u.ipv6;
}

void os_ipaddr_ipv6_set(os_ipaddr_t *a, const os_ipv6_t *ipv6)
{
    chk_assert_msg(a && ipv6, "ipaddr && ipv6", );
    std::memset(&a->u, 0, sizeof(a->u));
    a->u.ipv6 = *ipv6;
    set_head(a, OS_FAMILY_IPV6, true);
}

os_unixaddr_t *os_ipaddr_unix(os_ipaddr_t *a)
{
    chk_assert_msg(a, "ipaddr", nullptr);
    if (!has_addr(a) || head_family(a) != OS_FAMILY_UNIX)
        return nullptr;
    return &a->u.unix_addr;
}

void os_ipaddr_unix_set(os_ipaddr_t *a, const os_unixaddr_t *unixaddr)
{
    chk_assert_msg(a && unixaddr, "ipaddr && unixaddr", );
    std::memset(&a->u, 0, sizeof(a->u));
    a->u.unix_addr = *unixaddr;
    // A path without its NUL would be read past its field.
    a->u.unix_addr.path[sizeof(a->u.unix_addr.path) - 1] = '\0';
    a->port = 0;
    set_head(a, OS_FAMILY_UNIX, true);
}

void os_ipaddr_ip_set(os_ipaddr_t *a, const os_ipaddr_t *other)
{
    chk_assert_msg(a, "ipaddr", );
    if (!other || !has_addr(other)) {
        os_ipaddr_ip_clear(a);
        return;
    }
    a->u = other->u;
    set_head(a, head_family(other), true);
}

int os_ipaddr_ip_bin_set(os_ipaddr_t *a, const void *bytes, u32 len, int family)
{
    if (family == OS_FAMILY_IPV4 && (len == 4 || !bytes)) {
        if (a)
            os_ipaddr_ipv4_set(a, static_cast<const os_ipv4_t *>(bytes));
        return 1;
    }
    if (family == OS_FAMILY_IPV6 && (len == 16 || !bytes)) {
        if (!a)
            return 1;
        if (!bytes) {
            os_ipaddr_ip_clear(a);
            set_head(a, OS_FAMILY_IPV6, false);
            return 1;
        }
        os_ipv6_t v6{};
        std::memcpy(v6.addr, bytes, 16);
        os_ipaddr_ipv6_set(a, &v6);
        return 1;
    }
    return 0;
}

int os_ipaddr_ipv6_to_ipv4(const os_ipv6_t *ipv6, os_ipv4_t *out)
{
    chk_assert_msg(ipv6, "ipv6", 0);
    if (std::memcmp(ipv6->addr, MAPPED_PREFIX, sizeof(MAPPED_PREFIX)) != 0)
        return 0;
    if (out)
        std::memcpy(out->addr, ipv6->addr + 12, 4);
    return 1;
}

char *os_ipaddr_ip_cstr(const os_ipaddr_t *a, char *buf, u32 size)
{
    chk_assert_msg(a && buf, "ipaddr && data && maxn", nullptr);
    switch (head_family(a)) {
    case OS_FAMILY_IPV4:
        chk_assert_msg(size >= OS_IPV4_CSTR_MAXN, "maxn >= OS_IPV4_CSTR_MAXN", nullptr);
        if (!has_addr(a))
            return std::strcpy(buf, "0.0.0.0");
        return os_ipv4_cstr(&a->u.ipv4, buf, size);
    case OS_FAMILY_IPV6:
        chk_assert_msg(size >= OS_IPV6_CSTR_MAXN, "maxn >= OS_IPV6_CSTR_MAXN", nullptr);
        if (!has_addr(a))
            return std::strcpy(buf, "::");
        return os_ipv6_cstr(&a->u.ipv6, buf, size);
    case OS_FAMILY_UNIX:
        chk_assert_msg(size >= OS_UNIXADDR_CSTR_MAXN, "maxn >= OS_UNIXADDR_CSTR_MAXN", nullptr);
        if (!has_addr(a)) {
            buf[0] = '\0';
            return buf;
        }
        return os_unixaddr_cstr(&a->u.unix_addr, buf, size);
    default:
        break;
    }
    chk_assert_msg(false, "family >= 1 && family <= 3", nullptr);
    return nullptr;
}

char *os_ipaddr_cstr(const os_ipaddr_t *a, char *buf, u32 size)
{
    chk_assert_msg(a && buf, "ipaddr && data && maxn", nullptr);
    chk_assert_msg(size >= OS_IPADDR_IP_CSTR_MINN, "maxn >= 80", nullptr);
    if (!has_addr(a))
        return std::strcpy(buf, "0.0.0.0:0");
    const int family = head_family(a);
    if (family == OS_FAMILY_UNIX)
        return os_ipaddr_ip_cstr(a, buf, size);
    char ip[OS_IPV6_CSTR_MAXN];
    if (!os_ipaddr_ip_cstr(a, ip, sizeof(ip)))
        return nullptr;
    const bool v6 = family == OS_FAMILY_IPV6;
    snprintf(buf, size, "%s%s%s:%u", v6 ? "[" : "", ip, v6 ? "]" : "", unsigned(a->port));
    return buf;
}

char *os_ipaddr_host_cstr(const os_ipaddr_t *a, char *buf, u32 size)
{
    chk_assert_msg(a && buf, "ipaddr && data && maxn", nullptr);
    // The address alone: cutting the port form at its first ':' would leave
    // "[fe80" of an IPv6 address and cut unix paths that hold a ':'.
    if (!has_addr(a)) {
        chk_assert_msg(size >= OS_IPV4_CSTR_MAXN, "maxn >= OS_IPV4_CSTR_MAXN", nullptr);
        return std::strcpy(buf, "0.0.0.0");
    }
    return os_ipaddr_ip_cstr(a, buf, size);
}

int os_ipaddr_ip_cstr_set(os_ipaddr_t *a, const char *text, int family)
{
    if (!text) {
        chk_assert_msg(a, "ipaddr", 0);
        if (family < OS_FAMILY_NONE || family > OS_FAMILY_UNIX)
            return 0;
        std::memset(&a->u, 0, sizeof(a->u));
        set_head(a, family, false);
        return 1;
    }
    if (family == OS_FAMILY_UNIX) {
        if (!unix_fits(text, 0))
            return 0;
        if (a) {
            std::memset(&a->u, 0, sizeof(a->u));
            unix_store(&a->u.unix_addr, text, 0);
            set_head(a, OS_FAMILY_UNIX, true);
        }
        return 1;
    }
    if (family != OS_FAMILY_IPV6) {
        ipv4_parse_t v4;
        if (ipv4_parse(text, &v4)) {
            ipv4_note_odd_form(text, v4);
            if (a)
                os_ipaddr_ipv4_set(a, &v4.value);
            return 1;
        }
        if (family == OS_FAMILY_IPV4)
            return 0;
    }
    os_ipv6_t v6;
    if (!ipv6_parse(text, &v6))
        return 0;
    if (a)
        os_ipaddr_ipv6_set(a, &v6);
    return 1;
}

int os_ipaddr_is_ipv4_cstr(const char *text)
{
    chk_assert_msg(text, "cstr", 0);
    return os_ipaddr_ip_cstr_set(nullptr, text, OS_FAMILY_IPV4);
}

int os_ipaddr_is_ipv6_cstr(const char *text)
{
    chk_assert_msg(text, "cstr", 0);
    return os_ipaddr_ip_cstr_set(nullptr, text, OS_FAMILY_IPV6);
}

int os_ipaddr_set(os_ipaddr_t *a, const char *text, u16 port, int family)
{
    chk_assert_msg(a, "ipaddr", 0);
    a->port = family == OS_FAMILY_UNIX ? 0 : port;
    return os_ipaddr_ip_cstr_set(a, text, family);
}

int os_ipaddr_unix_set_cstr(os_ipaddr_t *a, const char *text, int abstract)
{
    chk_assert_msg(a && text, "ipaddr && cstr", 0);
    if (!unix_fits(text, abstract))
        return 0;
    os_ipaddr_t v{};
    unix_store(&v.u.unix_addr, text, abstract);
    set_head(&v, OS_FAMILY_UNIX, true);
    *a = v;
    return 1;
}

void os_ipv4_clear(os_ipv4_t *ipv4)
{
    chk_assert_msg(ipv4, "ipv4", );
    *ipv4 = os_ipv4_t{};
}

int os_ipv4_is_any(const os_ipv4_t *ipv4)
{
    chk_assert_msg(ipv4, "ipv4", 0);
    static const os_ipv4_t any{};
    return std::memcmp(ipv4->addr, any.addr, 4) == 0 ? 1 : 0;
}

int os_ipv4_is_loopback(const os_ipv4_t *ipv4)
{
    chk_assert_msg(ipv4, "ipv4", 0);
    static const os_ipv4_t lo{{127, 0, 0, 1}};
    return std::memcmp(ipv4->addr, lo.addr, 4) == 0 ? 1 : 0;
}

int os_ipv4_is_equal(const os_ipv4_t *ipv4, const os_ipv4_t *other)
{
    chk_assert_msg(ipv4 && other, "ipv4 && other", 0);
    return std::memcmp(ipv4->addr, other->addr, 4) == 0 ? 1 : 0;
}

char *os_ipv4_cstr(const os_ipv4_t *ipv4, char *buf, u32 size)
{
    chk_assert_msg(ipv4 && buf, "ipv4 && data", nullptr);
    chk_assert_msg(size >= OS_IPV4_CSTR_MAXN, "maxn >= OS_IPV4_CSTR_MAXN", nullptr);
    const u8 *b = ipv4->addr;
    snprintf(buf, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

int os_ipv4_cstr_set(os_ipv4_t *out, const char *text)
{
    chk_assert_msg(text, "cstr", 0);
    ipv4_parse_t r;
    if (!ipv4_parse(text, &r))
        return 0;
    ipv4_note_odd_form(text, r);
    if (out)
        *out = r.value;
    return 1;
}

int os_ipv4_same_subnet(const char *ip, const char *mask, const char *other)
{
    chk_assert_msg(ip && mask && other, "cstr", -1);
    os_ipv4_t a, m, b;
    if (!os_ipv4_cstr_set(&a, ip) || !os_ipv4_cstr_set(&m, mask) || !os_ipv4_cstr_set(&b, other))
        return -1;
    for (int i = 0; i < 4; i++)
        if ((a.addr[i] & m.addr[i]) != (b.addr[i] & m.addr[i]))
            return 0;
    return 1;
}

void os_ipv6_clear(os_ipv6_t *ipv6)
{
    chk_assert_msg(ipv6, "ipv6", );
    *ipv6 = os_ipv6_t{};
}

int os_ipv6_is_any(const os_ipv6_t *ipv6)
{
    chk_assert_msg(ipv6, "ipv6", 0);
    static const u8 zero[16] = {};
    return std::memcmp(ipv6->addr, zero, 16) == 0 ? 1 : 0;
}

int os_ipv6_is_loopback(const os_ipv6_t *ipv6)
{
    chk_assert_msg(ipv6, "ipv6", 0);
    static const u8 lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(ipv6->addr, lo, 16) == 0 ? 1 : 0;
}

int os_ipv6_is_linklocal(const os_ipv6_t *ipv6)
{
    chk_assert_msg(ipv6, "ipv6", 0);
    return ipv6->addr[0] == 0xfe && (ipv6->addr[1] & 0xc0) == 0x80 ? 1 : 0;
}

int os_ipv6_is_sitelocal(const os_ipv6_t *ipv6)
{
    chk_assert_msg(ipv6, "ipv6", 0);
    return ipv6->addr[0] == 0xfe && (ipv6->addr[1] & 0xc0) == 0xc0 ? 1 : 0;
}

int os_ipv6_is_multicast(const os_ipv6_t *ipv6)
{
    chk_assert_msg(ipv6, "ipv6", 0);
    return ipv6->addr[0] == 0xff ? 1 : 0;
}

int os_ipv6_is_mc_linklocal(const os_ipv6_t *ipv6)
{
    chk_assert_msg(ipv6, "ipv6", 0);
    return ipv6->addr[0] == 0xff && (ipv6->addr[1] & 0x0f) == 0x2 ? 1 : 0;
}

int os_ipv6_is_equal(const os_ipv6_t *ipv6, const os_ipv6_t *other)
{
    chk_assert_msg(ipv6 && other, "ipv6 && other", 0);
    if (std::memcmp(ipv6->addr, other->addr, 16) != 0)
        return 0;
    // The same link-local address on two interfaces is two addresses.
    if (ipv6_scoped(ipv6) && ipv6->scope != other->scope)
        return 0;
    return 1;
}

char *os_ipv6_cstr(const os_ipv6_t *ipv6, char *buf, u32 size)
{
    chk_assert_msg(ipv6 && buf, "ipv6 && data", nullptr);
    chk_assert_msg(size >= OS_IPV6_CSTR_MAXN, "maxn >= OS_IPV6_CSTR_MAXN", nullptr);
    const u8 *b = ipv6->addr;
    unsigned g[8];
    for (int i = 0; i < 8; i++)
        g[i] = unsigned(b[2 * i] << 8 | b[2 * i + 1]);
    int n = snprintf(buf, size, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", g[0], g[1], g[2], g[3],
                     g[4], g[5], g[6], g[7]);
    if (ipv6_scoped(ipv6))
        snprintf(buf + n, size - u32(n), "%%%u", unsigned(ipv6->scope));
    return buf;
}

int os_ipv6_cstr_set(os_ipv6_t *out, const char *text)
{
    chk_assert_msg(text, "cstr", 0);
    os_ipv6_t v6;
    if (!ipv6_parse(text, &v6))
        return 0;
    if (out)
        *out = v6;
    return 1;
}

void os_unixaddr_clear(os_unixaddr_t *unixaddr)
{
    chk_assert_msg(unixaddr, "unixaddr", );
    std::memset(unixaddr->path, 0, sizeof(unixaddr->path));
}

int os_unixaddr_is_abstract(const os_unixaddr_t *unixaddr)
{
    chk_assert_msg(unixaddr, "unixaddr", 0);
    return unixaddr->abstract ? 1 : 0;
}

int os_unixaddr_is_equal(const os_unixaddr_t *unixaddr, const os_unixaddr_t *other)
{
    chk_assert_msg(unixaddr && other, "unixaddr && other", 0);
    return std::strncmp(unixaddr->path, other->path, sizeof(unixaddr->path)) == 0 ? 1 : 0;
}

char *os_unixaddr_cstr(const os_unixaddr_t *unixaddr, char *buf, u32 size)
{
    chk_assert_msg(unixaddr && buf, "unixaddr && data", nullptr);
    chk_assert_msg(size >= OS_UNIXADDR_CSTR_MAXN, "maxn >= OS_UNIXADDR_CSTR_MAXN", nullptr);
    const size_t n = bounded_len(unixaddr->path, OS_UNIX_PATH_MAXLEN);
    std::memcpy(buf, unixaddr->path, n);
    buf[n] = '\0';
    return buf;
}

int os_unixaddr_cstr_set(os_unixaddr_t *out, const char *text, int abstract)
{
    chk_assert_msg(out && text, "unixaddr && cstr", 0);
    if (!unix_fits(text, abstract))
        return 0;
    unix_store(out, text, abstract);
    return 1;
}
