// The address value: text forms in both directions, its tests and copies.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "libpal/network/os_ipaddr.h"
#include "support/log_capture.h"

namespace
{

std::string ip_text(const os_ipaddr_t &a)
{
    char buf[OS_IPADDR_CSTR_MAXN];
    const char *t = os_ipaddr_cstr(&a, buf, sizeof(buf));
    return t ? t : "(null)";
}

std::string v6_text(const os_ipv6_t &v6)
{
    char buf[OS_IPV6_CSTR_MAXN];
    const char *t = os_ipv6_cstr(&v6, buf, sizeof(buf));
    return t ? t : "(null)";
}

os_ipaddr_t addr(const char *text, u16 port = 0, int family = OS_FAMILY_NONE)
{
    os_ipaddr_t a{};
    EXPECT_EQ(os_ipaddr_set(&a, text, port, family), 1) << text;
    return a;
}

} // namespace

TEST(Ipaddr, LayoutIsTheFixedValue)
{
    EXPECT_EQ(offsetof(os_ipaddr_t, head), 0u);
    EXPECT_EQ(offsetof(os_ipaddr_t, port), 2u);
    EXPECT_EQ(offsetof(os_ipaddr_t, u), 4u);
    EXPECT_EQ(offsetof(os_ipv6_t, addr), 4u);
    EXPECT_EQ(offsetof(os_unixaddr_t, path), 1u);
    EXPECT_EQ(sizeof(os_unixaddr_t), 109u);
    // The head byte: has-address bit, then the family.
    EXPECT_EQ(addr("1.2.3.4").head, 3);
    EXPECT_EQ(addr("::1").head, 5);
    os_ipaddr_t u{};
    ASSERT_EQ(os_ipaddr_unix_set_cstr(&u, "/run/x.sock", 0), 1);
    EXPECT_EQ(u.head, 7);
}

TEST(Ipaddr, Ipv4TextsBothWays)
{
    struct row {
        const char *in;
        const char *out; // nullptr: refused
    } rows[] = {
        {"192.168.1.10", "192.168.1.10"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"010.1.1.1", "10.1.1.1"},
        {"1..2.3", "1.0.2.3"},
        {"000000000255.1.1.1", "255.1.1.1"},
        {"256.1.1.1", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"1.2.3.4.", nullptr},
        {"", nullptr},
        {" 1.2.3.4", nullptr},
        {"1.2.3.4 ", nullptr},
        {"1.2.3.-4", nullptr},
        {"1.2.3.4x", nullptr},
        {"2555.1.1.1", nullptr},
    };
    for (const row &r : rows) {
        os_ipv4_t v4{{9, 9, 9, 9}};
        const os_ipv4_t before = v4;
        EXPECT_EQ(os_ipv4_cstr_set(&v4, r.in), r.out ? 1 : 0) << r.in;
        EXPECT_EQ(os_ipaddr_is_ipv4_cstr(r.in), r.out ? 1 : 0) << r.in;
        if (!r.out) {
            EXPECT_EQ(std::memcmp(&v4, &before, sizeof(v4)), 0) << "target changed by " << r.in;
            continue;
        }
        char buf[OS_IPV4_CSTR_MAXN];
        EXPECT_STREQ(os_ipv4_cstr(&v4, buf, sizeof(buf)), r.out) << r.in;
    }
}

// A typo that still parses becomes 0 or another number: it must show in the log.
TEST(Ipaddr, Ipv4OddFormsAreLogged)
{
    struct row {
        const char *text;
        const char *note; // nullptr: nothing logged
    } rows[] = {
        {"1..2.3", "empty field"},     {".1.2.3", "empty field"}, {"010.1.1.1", "leading zero"},
        {"10.1.1.00", "leading zero"}, {"10.1.1.1", nullptr},     {"10.0.0.0", nullptr},
    };
    for (const row &r : rows) {
        LogCapture cap;
        os_ipaddr_t a{};
        ASSERT_EQ(os_ipaddr_ip_cstr_set(&a, r.text, OS_FAMILY_NONE), 1) << r.text;
        if (r.note)
            EXPECT_TRUE(cap.contains(LOG_WARN, "pal", r.note)) << r.text;
        else
            EXPECT_EQ(cap.count(LOG_WARN, "pal", "ipv4"), 0u) << r.text;
    }
}

TEST(Ipaddr, Ipv6TextsBothWays)
{
    struct row {
        const char *in;
        const char *out; // nullptr: refused
    } rows[] = {
        {"::", "0000:0000:0000:0000:0000:0000:0000:0000"},
        {"::1", "0000:0000:0000:0000:0000:0000:0000:0001"},
        {"1::", "0001:0000:0000:0000:0000:0000:0000:0000"},
        {"1::2:3", "0001:0000:0000:0000:0000:0000:0002:0003"},
        {"1:2:3:4:5:6:7:8", "0001:0002:0003:0004:0005:0006:0007:0008"},
        {"ffff:FFFF:abcd:ABCD:0:00:000:0000", "ffff:ffff:abcd:abcd:0000:0000:0000:0000"},
        {"fe80::1%3", "fe80:0000:0000:0000:0000:0000:0000:0001%3"},
        {"FE80::ABCD%12", "fe80:0000:0000:0000:0000:0000:0000:abcd%12"},
        {"ff02::1%7", "ff02:0000:0000:0000:0000:0000:0000:0001%7"},
        // A scope of a global address is kept but not printed.
        {"2001:db8::1%5", "2001:0db8:0000:0000:0000:0000:0000:0001"},
        {"fe80::1%eth0", "fe80:0000:0000:0000:0000:0000:0000:0001%0"},
        {"::ffff:10.0.0.1", "0000:0000:0000:0000:0000:ffff:0a00:0001"},
        {"::FFFF:10.0.0.1", "0000:0000:0000:0000:0000:ffff:0a00:0001"},
        {"::1.2.3.4", "0000:0000:0000:0000:0000:0000:0102:0304"},
        {"1:2:3:4:5:6:7", nullptr},
        {"1::2::3", nullptr},
        {"12345::", nullptr},
        {"1:12345::", nullptr},
        {"00001::", nullptr},
        {"fe80::1%", nullptr},
        {":::", nullptr},
        {"1:::2", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4:5:6:7::", nullptr},
        {"::1:2:3:4:5:6:7", nullptr},
        {":1:2:3:4:5:6:7:8", nullptr},
        {"1:2:3:4:5:6:7:", nullptr},
        {"1:2:3:4:5:6:7:8%99999999999", nullptr},
        {"g::", nullptr},
        {"", nullptr},
        {"1.2.3.4", nullptr},
        {"1:2:3:4:5:6:1.2.3.4", nullptr},
        {"::ffff:1.2.3", nullptr},
    };
    for (const row &r : rows) {
        os_ipv6_t v6{};
        v6.scope = 77;
        const os_ipv6_t before = v6;
        EXPECT_EQ(os_ipv6_cstr_set(&v6, r.in), r.out ? 1 : 0) << r.in;
        EXPECT_EQ(os_ipaddr_is_ipv6_cstr(r.in), r.out ? 1 : 0) << r.in;
        if (!r.out) {
            EXPECT_EQ(std::memcmp(&v6, &before, sizeof(v6)), 0) << "target changed by " << r.in;
            continue;
        }
        EXPECT_EQ(v6_text(v6), r.out) << r.in;
        // The printed form reads back as the same address.
        os_ipv6_t again{};
        ASSERT_EQ(os_ipv6_cstr_set(&again, v6_text(v6).c_str()), 1) << r.in;
        EXPECT_EQ(std::memcmp(again.addr, v6.addr, 16), 0) << r.in;
    }
}

TEST(Ipaddr, AddressWithPortText)
{
    struct row {
        const char *text;
        u16 port;
        int family;
        const char *out; // nullptr: refused
    } rows[] = {
        {"192.168.1.10", 8080, OS_FAMILY_NONE, "192.168.1.10:8080"},
        {"fe80::1%3", 80, OS_FAMILY_NONE, "[fe80:0000:0000:0000:0000:0000:0000:0001%3]:80"},
        {"::1", 65535, OS_FAMILY_IPV6, "[0000:0000:0000:0000:0000:0000:0000:0001]:65535"},
        {"10.0.0.1", 1, OS_FAMILY_IPV4, "10.0.0.1:1"},
        {"/run/kpmo.sock", 99, OS_FAMILY_UNIX, "/run/kpmo.sock"},
        {"::1", 80, OS_FAMILY_IPV4, nullptr},
        {"10.0.0.1", 80, OS_FAMILY_IPV6, nullptr},
    };
    for (const row &r : rows) {
        os_ipaddr_t a{};
        ASSERT_EQ(os_ipaddr_set(&a, r.text, r.port, r.family), r.out ? 1 : 0) << r.text;
        if (r.out) {
            EXPECT_EQ(ip_text(a), r.out) << r.text;
            EXPECT_EQ(os_ipaddr_port(&a), r.family == OS_FAMILY_UNIX ? 0 : r.port);
        } else {
            EXPECT_EQ(os_ipaddr_is_empty(&a), 1) << r.text;
        }
    }
}

TEST(Ipaddr, TextOfEmptyValuesAndSmallBuffers)
{
    os_ipaddr_t a{};
    EXPECT_EQ(ip_text(a), "0.0.0.0:0");
    {
        LogCapture cap;
        char buf[79];
        EXPECT_EQ(os_ipaddr_cstr(&a, buf, sizeof(buf)), nullptr);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "chk_assert failed"));
    }
    char buf[OS_IPADDR_CSTR_MAXN];
    a = os_ipaddr_t{};
    ASSERT_EQ(os_ipaddr_ip_cstr_set(&a, nullptr, OS_FAMILY_IPV6), 1);
    EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, sizeof(buf)), "::");
    ASSERT_EQ(os_ipaddr_ip_cstr_set(&a, nullptr, OS_FAMILY_IPV4), 1);
    EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, sizeof(buf)), "0.0.0.0");
    ASSERT_EQ(os_ipaddr_ip_cstr_set(&a, nullptr, OS_FAMILY_UNIX), 1);
    EXPECT_STREQ(os_ipaddr_ip_cstr(&a, buf, sizeof(buf)), "");
    // Too small for the family: refused, never written past.
    LogCapture cap;
    const os_ipaddr_t v6 = addr("fe80::1%4294967295");
    EXPECT_EQ(os_ipaddr_ip_cstr(&v6, buf, OS_IPV6_CSTR_MAXN - 1), nullptr);
    EXPECT_NE(os_ipaddr_ip_cstr(&v6, buf, OS_IPV6_CSTR_MAXN), nullptr);
    EXPECT_STREQ(buf, "fe80:0000:0000:0000:0000:0000:0000:0001%4294967295");
    os_ipaddr_t none{};
    EXPECT_EQ(os_ipaddr_ip_cstr(&none, buf, sizeof(buf)), nullptr);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "chk_assert failed"));
}

// The host part of a peer as logged: the whole address, never "[fe80".
TEST(Ipaddr, HostTextIsTheWholeAddress)
{
    char buf[OS_IPADDR_CSTR_MAXN];
    os_ipaddr_t a = addr("10.1.2.3", 443);
    EXPECT_STREQ(os_ipaddr_host_cstr(&a, buf, sizeof(buf)), "10.1.2.3");
    a = addr("fe80::1%2", 443);
    EXPECT_STREQ(os_ipaddr_host_cstr(&a, buf, sizeof(buf)),
                 "fe80:0000:0000:0000:0000:0000:0000:0001%2");
    ASSERT_EQ(os_ipaddr_unix_set_cstr(&a, "/tmp/a:b", 0), 1);
    EXPECT_STREQ(os_ipaddr_host_cstr(&a, buf, sizeof(buf)), "/tmp/a:b");
    a = os_ipaddr_t{};
    EXPECT_STREQ(os_ipaddr_host_cstr(&a, buf, sizeof(buf)), "0.0.0.0");
}

TEST(Ipaddr, UnixPathsAndAbstractNamesAreBounded)
{
    struct row {
        size_t len;
        int abstract;
        int ok;
    } rows[] = {
        {1, 0, 1}, {107, 0, 1}, {108, 0, 0}, {500, 0, 0},
        {1, 1, 1}, {106, 1, 1}, {107, 1, 0}, {108, 1, 0},
    };
    for (const row &r : rows) {
        const std::string text(r.len, 'p');
        os_ipaddr_t a = addr("1.2.3.4", 5);
        const os_ipaddr_t before = a;
        EXPECT_EQ(os_ipaddr_unix_set_cstr(&a, text.c_str(), r.abstract), r.ok) << r.len;
        os_unixaddr_t u{};
        EXPECT_EQ(os_unixaddr_cstr_set(&u, text.c_str(), r.abstract), r.ok) << r.len;
        if (!r.ok) {
            EXPECT_EQ(std::memcmp(&a, &before, sizeof(a)), 0);
            continue;
        }
        EXPECT_EQ(a.head, 7);
        EXPECT_EQ(os_ipaddr_port(&a), 0);
        EXPECT_EQ(os_unixaddr_is_abstract(os_ipaddr_unix(&a)), r.abstract);
        // The largest address text fits the buffer size meant for any family.
        EXPECT_EQ(ip_text(a), text);
        EXPECT_EQ(os_unixaddr_is_equal(&u, os_ipaddr_unix(&a)), 1);
    }
    // As a path through the family parser: never abstract, 107 at most.
    EXPECT_EQ(os_ipaddr_ip_cstr_set(nullptr, std::string(107, 'q').c_str(), OS_FAMILY_UNIX), 1);
    EXPECT_EQ(os_ipaddr_ip_cstr_set(nullptr, std::string(108, 'q').c_str(), OS_FAMILY_UNIX), 0);
    // A stored path without its NUL is cut, never read past its field.
    os_unixaddr_t raw;
    std::memset(&raw, 'z', sizeof(raw));
    raw.abstract = 0;
    os_ipaddr_t a{};
    os_ipaddr_unix_set(&a, &raw);
    EXPECT_EQ(ip_text(a), std::string(107, 'z'));
}

TEST(Ipaddr, EqualityAcrossFamiliesAndScopes)
{
    os_ipaddr_t un{}, un2{};
    ASSERT_EQ(os_ipaddr_unix_set_cstr(&un, "/run/a", 0), 1);
    ASSERT_EQ(os_ipaddr_unix_set_cstr(&un2, "/run/a", 1), 1);
    const os_ipaddr_t empty4 = [] {
        os_ipaddr_t a{};
        os_ipaddr_ip_cstr_set(&a, nullptr, OS_FAMILY_IPV4);
        return a;
    }();
    struct row {
        os_ipaddr_t a, b;
        int equal;
    } rows[] = {
        {addr("::ffff:10.0.0.1"), addr("10.0.0.1"), 1},
        {addr("10.0.0.1"), addr("::ffff:10.0.0.1"), 1},
        {addr("::10.0.0.1"), addr("10.0.0.1"), 0},
        {addr("fe80::1%1"), addr("fe80::1%2"), 0},
        {addr("ff02::1%1"), addr("ff02::1%2"), 0},
        {addr("2001:db8::1%1"), addr("2001:db8::1%2"), 1},
        {addr("fe80::1%2"), addr("fe80::1%2"), 1},
        {un, un2, 1},
        {un, addr("1.2.3.4"), 0},
        {os_ipaddr_t{}, empty4, 1},
        {os_ipaddr_t{}, addr("0.0.0.0"), 0},
    };
    for (const row &r : rows) {
        EXPECT_EQ(os_ipaddr_ip_is_equal(&r.a, &r.b), r.equal)
            << ip_text(r.a) << " " << ip_text(r.b);
    }
    const os_ipaddr_t p1 = addr("1.2.3.4", 1), p2 = addr("1.2.3.4", 2);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&p1, &p2), 1);
    EXPECT_EQ(os_ipaddr_is_equal(&p1, &p2), 0);
    EXPECT_EQ(os_ipaddr_is_equal(&p1, &p1), 1);
}

TEST(Ipaddr, AnyAndLoopback)
{
    os_ipaddr_t un{};
    ASSERT_EQ(os_ipaddr_unix_set_cstr(&un, "/run/a", 0), 1);
    struct row {
        os_ipaddr_t a;
        int any, loopback;
    } rows[] = {
        {os_ipaddr_t{}, 1, 0},
        {addr("0.0.0.0"), 1, 0},
        {addr("::"), 1, 0},
        {addr("127.0.0.1"), 0, 1},
        {addr("127.0.0.2"), 0, 0},
        {addr("::1"), 0, 1},
        {addr("::ffff:127.0.0.1"), 0, 0},
        {addr("10.0.0.1"), 0, 0},
        {un, 0, 0},
    };
    for (const row &r : rows) {
        EXPECT_EQ(os_ipaddr_ip_is_any(&r.a), r.any) << ip_text(r.a);
        EXPECT_EQ(os_ipaddr_ip_is_loopback(&r.a), r.loopback) << ip_text(r.a);
    }
}

TEST(Ipaddr, Ipv6KindTests)
{
    struct row {
        const char *text;
        int linklocal, sitelocal, multicast, mc_linklocal;
    } rows[] = {
        {"fe80::1", 1, 0, 0, 0}, {"febf::1", 1, 0, 0, 0}, {"fec0::1", 0, 1, 0, 0},
        {"ff02::1", 0, 0, 1, 1}, {"ff05::1", 0, 0, 1, 0}, {"2001:db8::1", 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        os_ipv6_t v6;
        ASSERT_EQ(os_ipv6_cstr_set(&v6, r.text), 1);
        EXPECT_EQ(os_ipv6_is_linklocal(&v6), r.linklocal) << r.text;
        EXPECT_EQ(os_ipv6_is_sitelocal(&v6), r.sitelocal) << r.text;
        EXPECT_EQ(os_ipv6_is_multicast(&v6), r.multicast) << r.text;
        EXPECT_EQ(os_ipv6_is_mc_linklocal(&v6), r.mc_linklocal) << r.text;
    }
}

TEST(Ipaddr, FamilyViewsConvertInPlace)
{
    os_ipaddr_t a = addr("::ffff:10.0.0.1", 7);
    os_ipv4_t *v4 = os_ipaddr_ipv4(&a);
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(os_ipaddr_family(&a), OS_FAMILY_IPV4);
    EXPECT_EQ(ip_text(a), "10.0.0.1:7");

    os_ipv6_t *v6 = os_ipaddr_ipv6(&a);
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(v6->scope, 0u);
    EXPECT_EQ(ip_text(a), "[0000:0000:0000:0000:0000:ffff:0a00:0001]:7");

    os_ipaddr_t g = addr("2001:db8::1");
    EXPECT_EQ(os_ipaddr_ipv4(&g), nullptr);
    os_ipaddr_t un{};
    ASSERT_EQ(os_ipaddr_unix_set_cstr(&un, "/x", 0), 1);
    EXPECT_EQ(os_ipaddr_ipv4(&un), nullptr);
    EXPECT_EQ(os_ipaddr_ipv6(&un), nullptr);
    EXPECT_NE(os_ipaddr_unix(&un), nullptr);
    EXPECT_EQ(os_ipaddr_unix(&g), nullptr);
}

TEST(Ipaddr, FamilyChanges)
{
    os_ipaddr_t a = addr("10.0.0.1", 9);
    os_ipaddr_family_set(&a, OS_FAMILY_IPV6);
    EXPECT_EQ(ip_text(a), "[0000:0000:0000:0000:0000:ffff:0a00:0001]:9");
    os_ipaddr_family_set(&a, OS_FAMILY_IPV4);
    EXPECT_EQ(ip_text(a), "10.0.0.1:9");
    // An IPv6 address with no IPv4 meaning is dropped, not reread as IPv4.
    a = addr("2001:db8::1", 9);
    os_ipaddr_family_set(&a, OS_FAMILY_IPV4);
    EXPECT_EQ(os_ipaddr_family(&a), OS_FAMILY_IPV4);
    EXPECT_EQ(os_ipaddr_is_empty(&a), 1);
    a = addr("10.0.0.1", 9);
    os_ipaddr_family_set(&a, OS_FAMILY_NONE);
    EXPECT_EQ(os_ipaddr_family(&a), OS_FAMILY_NONE);
    EXPECT_EQ(os_ipaddr_is_empty(&a), 1);
    EXPECT_EQ(os_ipaddr_port(&a), 9);
}

TEST(IpaddrDeathTest, UnixToIpFamilyIsAProgrammingError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    os_ipaddr_t a{};
    ASSERT_EQ(os_ipaddr_unix_set_cstr(&a, "/x", 0), 1);
    EXPECT_DEATH(os_ipaddr_family_set(&a, OS_FAMILY_IPV4), "");
}

// A copy of an address-less value must not leave the old bytes readable
// under the new family.
TEST(Ipaddr, CopyOfAnEmptySourceIsWhole)
{
    os_ipaddr_t dst = addr("10.1.2.3", 80);
    os_ipaddr_t src{};
    ASSERT_EQ(os_ipaddr_ip_cstr_set(&src, nullptr, OS_FAMILY_IPV6), 1);
    src.port = 443;
    os_ipaddr_copy(&dst, &src);
    EXPECT_EQ(std::memcmp(&dst, &src, sizeof(dst)), 0);
    EXPECT_EQ(os_ipaddr_is_empty(&dst), 1);
    EXPECT_EQ(os_ipaddr_ipv6(&dst), nullptr);
    EXPECT_EQ(ip_text(dst), "0.0.0.0:0");

    const os_ipaddr_t full = addr("fe80::9%3", 22);
    os_ipaddr_copy(&dst, &full);
    EXPECT_EQ(os_ipaddr_is_equal(&dst, &full), 1);
    EXPECT_EQ(dst.u.ipv6.scope, 3u);
}

TEST(Ipaddr, AddressPartSetters)
{
    os_ipaddr_t a = addr("1.2.3.4", 80);
    const os_ipaddr_t other = addr("fe80::5%6", 1);
    os_ipaddr_ip_set(&a, &other);
    EXPECT_EQ(ip_text(a), "[fe80:0000:0000:0000:0000:0000:0000:0005%6]:80");
    os_ipaddr_ip_set(&a, nullptr);
    EXPECT_EQ(os_ipaddr_is_empty(&a), 1);
    EXPECT_EQ(os_ipaddr_port(&a), 80);

    const u8 v4[4] = {192, 0, 2, 1};
    const u8 v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(os_ipaddr_ip_bin_set(&a, v4, 4, OS_FAMILY_IPV4), 1);
    EXPECT_EQ(ip_text(a), "192.0.2.1:80");
    EXPECT_EQ(os_ipaddr_ip_bin_set(&a, v6, 16, OS_FAMILY_IPV6), 1);
    EXPECT_EQ(ip_text(a), "[2001:0db8:0000:0000:0000:0000:0000:0001]:80");
    EXPECT_EQ(os_ipaddr_ip_bin_set(&a, v6, 4, OS_FAMILY_IPV6), 0);
    EXPECT_EQ(os_ipaddr_ip_bin_set(&a, v4, 16, OS_FAMILY_IPV4), 0);
    EXPECT_EQ(os_ipaddr_ip_bin_set(&a, v4, 4, OS_FAMILY_UNIX), 0);
    EXPECT_EQ(ip_text(a), "[2001:0db8:0000:0000:0000:0000:0000:0001]:80");
    EXPECT_EQ(os_ipaddr_ip_bin_set(&a, nullptr, 0, OS_FAMILY_IPV4), 1);
    EXPECT_EQ(os_ipaddr_family(&a), OS_FAMILY_IPV4);
    EXPECT_EQ(os_ipaddr_is_empty(&a), 1);
}

TEST(Ipaddr, SameSubnet)
{
    struct row {
        const char *ip, *mask, *other;
        int same;
    } rows[] = {
        {"10.0.0.5", "255.255.255.0", "10.0.0.200", 1},
        {"10.0.0.5", "255.255.255.0", "10.0.1.1", 0},
        {"10.0.0.5", "255.255.255.0", "no address", -1},
        {"10.0.0.5", "255.255.0", "10.0.0.1", -1},
        {"10.0.0.5", "0.0.0.0", "192.168.0.1", 1},
        {"10.0.0.5", "255.255.255.255", "10.0.0.5", 1},
        {"10.0.0.5", "255.255.255.255", "10.0.0.4", 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(os_ipv4_same_subnet(r.ip, r.mask, r.other), r.same) << r.other;
}

TEST(Ipaddr, MissingPointersAreCheckFailures)
{
    LogCapture cap;
    char buf[OS_IPADDR_CSTR_MAXN];
    os_ipaddr_clear(nullptr);
    os_ipaddr_copy(nullptr, nullptr);
    EXPECT_EQ(os_ipaddr_is_empty(nullptr), 1);
    EXPECT_EQ(os_ipaddr_cstr(nullptr, buf, sizeof(buf)), nullptr);
    EXPECT_EQ(os_ipv4_cstr_set(nullptr, nullptr), 0);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[ipaddr && copied]: chk_assert failed"));
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[cstr]: chk_assert failed"));
}
