// Addresses against independent references: python3's parsers, the system
// resolver, /sys/class/net and the interface list.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/network/os_ipaddr.h"
#include "libpal/string/str_hex.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

// Answers, per input line: "<v4 hex or -> <v6 hex or ->".
const char *const PY_PARSE = R"(
import socket, sys
for line in open(sys.argv[1], encoding='latin-1').read().split('\n')[:-1]:
    out = []
    # A scope ("%..." after the address, not empty) is not the parser's part.
    addr, pct, scope = line.partition('%')
    for fam, text in ((socket.AF_INET, line), (socket.AF_INET6, addr if scope else line)):
        try:
            out.append(socket.inet_pton(fam, text).hex())
        except (OSError, ValueError):
            out.append('-')
    print(' '.join(out))
)";

std::string hex(const u8 *b, size_t n)
{
    std::string s(2 * n + 1, '\0');
    EXPECT_EQ(str_hex_encode(b, int(n), s.data(), u32(s.size())), int(2 * n));
    s.resize(2 * n);
    return s;
}

// Texts near the accepted forms: groups and fields of varied widths, "::"
// anywhere, IPv4 tails, stray characters.
std::vector<std::string> make_texts()
{
    std::vector<std::string> t = {
        "::",
        "::1",
        "1::",
        "1:2:3:4:5:6:7:8",
        "1:2:3:4:5:6:7::",
        "::2:3:4:5:6:7:8",
        "::ffff:1.2.3.4",
        "::FFFF:1.2.3.4",
        "::1.2.3.4",
        "1::1.2.3.4",
        "::ffff:010.1.1.1",
        "::1..2.3",
        "0.0.0.0",
        "1.2.3.4",
        "01.2.3.4",
        "1..2.3",
        "256.0.0.1",
        "1.2.3",
        ".1.2.3.4",
        "00000:1::",
    };
    std::mt19937 rng(1234);
    auto pick = [&](u32 n) { return u32(rng() % n); };
    const char *hexd = "0123456789abcdefABCDEF";
    for (int i = 0; i < 3000; i++) {
        std::string s;
        if (pick(2)) {
            const u32 fields = pick(3) ? 4 : 2 + pick(4);
            for (u32 f = 0; f < fields; f++) {
                if (f)
                    s += '.';
                const u32 kind = pick(8);
                if (kind == 0)
                    continue; // empty field
                if (kind == 1)
                    s += '0';
                s += std::to_string(pick(kind == 2 ? 400 : 256));
            }
        } else {
            const u32 groups = 1 + pick(9);
            const u32 dc = pick(groups + 2);
            for (u32 g = 0; g < groups; g++) {
                if (g)
                    s += ':';
                if (g == dc)
                    s += ':';
                const u32 len = pick(10) == 0 ? 5 : pick(5);
                for (u32 k = 0; k < len; k++)
                    s += hexd[pick(22)];
            }
            if (pick(6) == 0)
                s += ":1.2." + std::to_string(pick(300)) + ".4";
        }
        if (pick(10) == 0)
            s[pick(u32(s.size()) + 1) % (s.size() ? s.size() : 1)] = ":.x%"[pick(4)];
        t.push_back(s);
    }
    return t;
}

bool our_v4(const std::string &s, std::string *bytes)
{
    os_ipv4_t v4;
    if (!os_ipv4_cstr_set(&v4, s.c_str()))
        return false;
    *bytes = hex(v4.addr, 4);
    return true;
}

// Groups written out (an IPv4 tail counts two), when the text has "::".
int explicit_groups(const std::string &s)
{
    int n = 0;
    std::stringstream ss(s);
    std::string part;
    while (std::getline(ss, part, ':'))
        if (!part.empty())
            n += part.find('.') != std::string::npos ? 2 : 1;
    return n;
}

std::string tail_after_colon(const std::string &s)
{
    const size_t c = s.rfind(':');
    return c == std::string::npos ? s : s.substr(c + 1);
}

bool has_odd_ipv4_form(const std::string &v4)
{
    if (v4.empty() || v4.front() == '.' || v4.back() == '.' || v4.find("..") != std::string::npos)
        return true;
    for (size_t i = 0; i + 1 < v4.size(); i++)
        if (v4[i] == '0' && (i == 0 || v4[i - 1] == '.') && v4[i + 1] != '.')
            return true;
    return false;
}

} // namespace

// Every text either parser accepts is read as python3 reads it; where they
// differ, the difference is one of the known, intended ones.
TEST(IpaddrReference, ParsersAgreeWithPython)
{
    kp_test::TempDir dir("ipref");
    ASSERT_FALSE(dir.path().empty());
    const std::vector<std::string> texts = make_texts();
    const std::string file = dir.path() + "/texts";
    {
        std::ofstream f(file, std::ios::binary);
        for (const std::string &s : texts)
            f << s << '\n';
    }
    const kp_test::run_result_t r = kp_test::run({"python3", "-c", PY_PARSE, file});
    ASSERT_TRUE(r.exited(0)) << r.out;
    std::stringstream lines(r.out);
    int v4_agree = 0, v6_agree = 0;
    for (const std::string &s : texts) {
        std::string py4, py6;
        ASSERT_TRUE(lines >> py4 >> py6) << "python answered too few lines";
        std::string ours4;
        const bool ok4 = our_v4(s, &ours4);
        if (py4 != "-") {
            ASSERT_TRUE(ok4) << "ipv4 refused: " << s;
            EXPECT_EQ(ours4, py4) << s;
            v4_agree++;
        } else if (ok4) {
            // Leading zeros and empty fields stay accepted (and logged).
            EXPECT_TRUE(has_odd_ipv4_form(s)) << "ipv4 accepted: " << s;
        }
        os_ipv6_t v6;
        const bool ok6 = os_ipv6_cstr_set(&v6, s.c_str()) == 1;
        if (py6 != "-" && ok6) {
            EXPECT_EQ(hex(v6.addr, 16), py6) << s;
            v6_agree++;
        } else if (py6 != "-") {
            // "::" for one group, and IPv4 tails other than "::a.b.c.d" and
            // "::ffff:a.b.c.d", are not forms of ours.
            const bool one_group = s.find("::") != std::string::npos && explicit_groups(s) == 7;
            const bool other_tail = s.find('.') != std::string::npos;
            EXPECT_TRUE(one_group || other_tail) << "ipv6 refused: " << s;
        } else if (ok6) {
            EXPECT_TRUE(has_odd_ipv4_form(tail_after_colon(s))) << "ipv6 accepted: " << s;
        }
    }
    // The generated texts must reach the accepting side of both parsers.
    EXPECT_GT(v4_agree, 100);
    EXPECT_GT(v6_agree, 100);
}

TEST(IpaddrResolve, LocalhostAndNumericTexts)
{
    struct row {
        const char *host;
        int family;
        u16 port;
        const char *out; // nullptr: does not resolve
    } rows[] = {
        {"localhost", OS_FAMILY_IPV4, 80, "127.0.0.1:80"},
        {"127.0.0.1", OS_FAMILY_NONE, 0, "127.0.0.1:0"},
        {"10.1.2.3", OS_FAMILY_UNIX, 7, "10.1.2.3:7"},
        {"::1", OS_FAMILY_IPV6, 443, "[0000:0000:0000:0000:0000:0000:0000:0001]:443"},
        {"::1", OS_FAMILY_IPV4, 443, nullptr},
        {"no-such-host.invalid", OS_FAMILY_NONE, 0, nullptr},
    };
    for (const row &r : rows) {
        os_ipaddr_t a{};
        ASSERT_EQ(os_ipaddr_ip_cstr_set(&a, nullptr, r.family), 1);
        a.port = r.port;
        EXPECT_EQ(os_addrinfo_addr(r.host, &a), r.out ? 1 : 0) << r.host;
        if (r.out) {
            char buf[OS_IPADDR_CSTR_MAXN];
            EXPECT_STREQ(os_ipaddr_cstr(&a, buf, sizeof(buf)), r.out) << r.host;
        }
    }
}

TEST(IpaddrResolve, ReverseLookupMatchesTheSystems)
{
    const kp_test::run_result_t py = kp_test::run(
        {"python3", "-c", "import socket;print(socket.gethostbyaddr('127.0.0.1')[0])"});
    os_ipaddr_t a{};
    ASSERT_EQ(os_ipaddr_set(&a, "127.0.0.1", 0, OS_FAMILY_IPV4), 1);
    char buf[256];
    const char *name = os_addrinfo_name(&a, buf, sizeof(buf));
    if (!py.exited(0)) {
        EXPECT_EQ(name, nullptr);
        return;
    }
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name) + "\n", py.out);
    os_ipaddr_t empty{};
    EXPECT_EQ(os_addrinfo_name(&empty, buf, sizeof(buf)), nullptr);
}

namespace
{

// The kept adapter addresses in directory order, as python reads them.
std::vector<u64> python_macs(const std::string &root)
{
    const char *script = R"(
import os, sys
root = sys.argv[1]
for n in os.listdir(root):
    try:
        v = int(open(os.path.join(root, n, 'address')).read().strip().replace(':', '')[:12], 16)
    except (OSError, ValueError):
        continue
    if v > 0xFFFFFF:
        print(v)
)";
    const kp_test::run_result_t r = kp_test::run({"python3", "-c", script, root});
    EXPECT_TRUE(r.exited(0)) << r.out;
    std::vector<u64> v;
    std::stringstream ss(r.out);
    u64 x;
    while (ss >> x)
        v.push_back(x);
    return v;
}

std::vector<u64> to_vector(u64_array_t *arr)
{
    std::vector<u64> v;
    if (arr)
        v.assign(arr->data, arr->data + arr->count);
    u64_array_free(arr);
    return v;
}

} // namespace

TEST(IpaddrMac, ListMatchesSysClassNet)
{
    const std::vector<u64> ref = python_macs("/sys/class/net");
    EXPECT_EQ(to_vector(os_mac_list()), ref);
    u64 first = 0, lo = 0, hi = 0;
    for (size_t i = 0; i < ref.size(); i++) {
        first = i ? first : ref[i];
        lo = i && lo < ref[i] ? lo : ref[i];
        hi = i && hi > ref[i] ? hi : ref[i];
    }
    EXPECT_EQ(os_get_mac_u64(), first);
    EXPECT_EQ(os_get_mac_u64_min(), lo);
    EXPECT_EQ(os_get_mac_u64_max(), hi);
    char text[32];
    snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(first));
    EXPECT_STREQ(os_get_mac_str(), text);

    // The kernel's interface table names up interfaces only.
    const std::vector<u64> table = to_vector(os_mac_get_all2());
    const std::set<u64> known(ref.begin(), ref.end());
    for (u64 m : table)
        EXPECT_TRUE(known.count(m)) << std::hex << m;
}

TEST(IpaddrMac, ListOfAnotherRoot)
{
    kp_test::TempDir dir("macs");
    ASSERT_FALSE(dir.path().empty());
    const std::map<std::string, std::string> ifs = {
        {"eth0", "00:11:22:33:44:55\n"},  {"lo", "00:00:00:00:00:00\n"},
        {"small", "00:00:00:ff:ff:ff\n"}, {"junk", "zz:11:22:33:44:55\n"},
        {"short", "00:11:22\n"},          {"wide", "80:00:00:48:fe:80:00:00\n"},
    };
    for (const auto &[name, text] : ifs) {
        ASSERT_EQ(mkdir((dir.path() + "/" + name).c_str(), 0755), 0);
        ASSERT_TRUE(kp_test::write_file(dir.path() + "/" + name + "/address", text));
    }
    ASSERT_EQ(mkdir((dir.path() + "/noaddr").c_str(), 0755), 0);
    EXPECT_EQ(to_vector(os_mac_list_at(dir.path().c_str())), python_macs(dir.path()));
    std::vector<u64> got = to_vector(os_mac_list_at(dir.path().c_str()));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<u64>{0x001122334455ull, 0x80000048fe80ull}));
    EXPECT_EQ(os_mac_list_at((dir.path() + "/none").c_str()), nullptr);
}

TEST(IpaddrMac, Md5TextMatchesPython)
{
    const char *text = "machine\tid";
    const char *got = os_mac_md5_str(text);
    ASSERT_NE(got, nullptr);
    const std::string mine = got;
    const kp_test::run_result_t r =
        kp_test::run({"python3", "-c",
                      "import hashlib,sys;m=hashlib.md5(sys.argv[2].encode()).hexdigest();"
                      "print(hashlib.md5((sys.argv[1]+'\\t'+m).encode()).hexdigest())",
                      text, os_get_mac_str()});
    ASSERT_TRUE(r.exited(0)) << r.out;
    EXPECT_EQ(mine + "\n", r.out);
}

TEST(IpaddrMac, BytesAndText)
{
    const u8 b[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    EXPECT_EQ(os_mac_bytes_to_u64(b, 6), 0x001122334455ull);
    EXPECT_EQ(os_mac_bytes_to_u64(b, 8), 0x0011223344556677ull);
    EXPECT_EQ(os_mac_bytes_to_u64(b, 5), 0u);
    EXPECT_EQ(os_mac_bytes_to_u64(b, 9), 0u);
    u8 out[6];
    EXPECT_EQ(os_mac_parse("0a:0B:c0:d0:e0:f0", out), 6);
    EXPECT_EQ(os_mac_bytes_to_u64(out, 6), 0x0a0bc0d0e0f0ull);
    EXPECT_EQ(os_mac_parse("0a:0b", out), 2);
    EXPECT_EQ(os_mac_bytes_to_u64(out, 6), 0x0a0b00000000ull);
}

TEST(IpaddrAdapter, ActiveAddressIsAnInterfaceAddress)
{
    const kp_test::run_result_t r = kp_test::run({"python3", "-c", R"(
import subprocess
out = subprocess.run(['ip', '-o', '-4', 'addr', 'show'], capture_output=True, text=True).stdout
for line in out.splitlines():
    print(line.split()[3].split('/')[0])
)"});
    ASSERT_TRUE(r.exited(0)) << r.out;
    std::set<std::string> addrs;
    std::stringstream ss(r.out);
    std::string a;
    while (ss >> a)
        if (a != "127.0.0.1")
            addrs.insert(a);
    char buf[OS_IPV4_CSTR_MAXN];
    const int rc = os_adapter_get_active_ip(buf, sizeof(buf));
    if (addrs.empty()) {
        EXPECT_EQ(rc, -1);
        EXPECT_STREQ(buf, "");
        return;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(addrs.count(buf)) << buf;
    char again[OS_IPV4_CSTR_MAXN];
    EXPECT_EQ(os_get_active_ip(again, sizeof(again)), 0);
    EXPECT_STREQ(again, buf);
}

TEST(IpaddrAdapter, ShowListsTheLoopback)
{
    kp_test::TempDir dir("show");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/out";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    fflush(stdout);
    const int saved = dup(1);
    ASSERT_GE(saved, 0);
    dup2(fd, 1);
    const int rc = os_adapter_show();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    EXPECT_EQ(rc, 0);
    std::ifstream f(path);
    const std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(out.find("lo       AF_INET (2)\n\t\taddress: <127.0.0.1>\n"), std::string::npos)
        << out;
}
