// Hexadecimal forms: fixed vectors, a run against python3's binascii and
// xxd on the same inputs, and the output bounds of every decoder.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_hex.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

std::string run(const std::string &cmd)
{
    return kp_test::sh_raw(cmd);
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream is(text);
    for (std::string l; std::getline(is, l);)
        v.push_back(l);
    return v;
}

std::string hex_of(const std::string &bytes)
{
    std::string out(bytes.size() * 2 + 1, '\0');
    int n = str_hex_encode(bytes.data(), int(bytes.size()), out.data(), u32(out.size()));
    EXPECT_EQ(n, int(bytes.size() * 2));
    out.resize(size_t(n));
    return out;
}

} // namespace

// The form without a NUL fills a key block to its last byte.
TEST(Hex, DecodeWithoutNulFillsExactly)
{
    const std::string hex = "00" + std::string(124, 'A') + "ff"; // 64 bytes
    u8 key[64];
    memset(key, 0x5a, sizeof(key));
    EXPECT_EQ(str_hex_decode(hex.c_str(), nullptr, 0), 64);
    ASSERT_EQ(str_hex_decode(hex.c_str(), key, sizeof(key)), 64);
    EXPECT_EQ(key[0], 0x00);
    EXPECT_EQ(key[1], 0xaa);
    EXPECT_EQ(key[63], 0xff);
    struct Case {
        const char *hex;
        u32 size;
    } bad[] = {{"abc", 64}, {"0g", 64}, {"0102", 1}};
    for (const auto &c : bad) {
        u8 out[64];
        EXPECT_EQ(str_hex_decode(c.hex, out, c.size), -1) << c.hex << " size " << c.size;
    }
}

TEST(Hex, FixedVectors)
{
    EXPECT_EQ(hex_of(std::string("\x00\xff", 2)), "00ff");
    u8 out[4] = {};
    EXPECT_EQ(str_hex_decode("00FF", 0, out, sizeof(out)), 2);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(str_hex_decode("abc", 0, out, sizeof(out)), -1);
    // Sizes asked with no output.
    EXPECT_EQ(str_hex_encode("\x01\x02", 2, nullptr, 0), 5);
    EXPECT_EQ(str_hex_encode("abc", -1, nullptr, 0), 7);
    EXPECT_EQ(str_hex_decode("0102", 0, nullptr, 0), 2);
    EXPECT_EQ(str_hex_decode("0102", 1, nullptr, 0), 3);
    // 2n + 1 must fit.
    char small[4];
    EXPECT_EQ(str_hex_encode("ab", 2, small, sizeof(small)), -1);
    EXPECT_EQ(str_hex_encode("a", 1, small, 3), 2);
    EXPECT_STREQ(small, "61");
}

TEST(Hex, DigitValues)
{
    for (int c = 0; c < 256; c++) {
        int want = isdigit(c) ? c - '0' : isxdigit(c) ? tolower(c) - 'a' + 10 : -1;
        EXPECT_EQ(str_hex_val_table(c), want) << c;
        EXPECT_EQ(str_hex_digit_val(c), want < 0 ? 255 : want) << c;
    }
}

TEST(Hex, MatchesPythonAndXxd)
{
    if (system("python3 -c pass && xxd -v >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "reference tools missing";
    std::mt19937 rng(1115);
    std::vector<std::string> inputs = {"", std::string(1, '\0'), "abc"};
    std::string all;
    for (int c = 0; c < 256; c++)
        all += char(c);
    inputs.push_back(all);
    for (size_t len : {1, 5, 31, 64, 300}) {
        std::string s;
        for (size_t i = 0; i < len; i++)
            s += char(rng() & 0xff);
        inputs.push_back(s);
    }
    kp_test::TempDir dir("hex");
    std::string files;
    for (size_t i = 0; i < inputs.size(); i++) {
        std::string p = dir / std::to_string(i);
        std::ofstream(p, std::ios::binary)
            .write(inputs[i].data(), std::streamsize(inputs[i].size()));
        files += " '" + p + "'";
    }
    auto py = split_lines(run("python3 -c 'import sys,binascii\n"
                              "for p in sys.argv[1:]:\n"
                              "  print(binascii.hexlify(open(p,\"rb\").read()).decode())'" +
                              files));
    auto xxd =
        split_lines(run("for f in" + files + "; do xxd -p \"$f\" | tr -d \"\\n\"; echo; done"));
    ASSERT_EQ(py.size(), inputs.size());
    ASSERT_EQ(py, xxd);
    for (size_t i = 0; i < inputs.size(); i++) {
        EXPECT_EQ(hex_of(inputs[i]), py[i]);
        char *dup = str_hex_encode_dup(inputs[i].data(), int(inputs[i].size()));
        ASSERT_NE(dup, nullptr);
        EXPECT_EQ(std::string(dup), py[i]);
        os_free(dup);
        // Upper case reads the same.
        std::string upper = py[i];
        for (char &c : upper)
            c = char(toupper(c));
        u32 n = 0;
        void *bin = str_hex_decode_dup(upper.c_str(), &n);
        ASSERT_NE(bin, nullptr);
        EXPECT_EQ(std::string(static_cast<char *>(bin), n), inputs[i]);
        os_free(bin);
    }
}

TEST(Hex, DecodeAgreesWithUnhexlifyOnMalformedText)
{
    if (system("python3 -c pass") != 0)
        GTEST_SKIP() << "python3 missing";
    // Random texts over hex digits and a few strangers: binascii.unhexlify
    // is as strict as str_hex_decode.
    std::mt19937 rng(42);
    const char alphabet[] = "0123456789abcdefABCDEFgG xz:-\t";
    std::vector<std::string> cases;
    for (int i = 0; i < 2000; i++) {
        std::string s;
        size_t len = rng() % 9;
        for (size_t k = 0; k < len; k++)
            s += alphabet[rng() % (sizeof(alphabet) - 1)];
        cases.push_back(s);
    }
    kp_test::TempDir dir("hex");
    std::string path = dir / "cases";
    {
        std::ofstream f(path);
        for (const auto &c : cases)
            f << "[" << c << "]\n";
    }
    auto ref = split_lines(run("python3 -c 'import sys,binascii\n"
                               "for l in open(sys.argv[1]):\n"
                               "  t=l.rstrip(\"\\n\")[1:-1]\n"
                               "  try: print(binascii.unhexlify(t).hex())\n"
                               "  except Exception: print(\"ERR\")' '" +
                               path + "'"));
    ASSERT_EQ(ref.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        u8 out[8];
        int n = str_hex_decode(cases[i].c_str(), 0, out, sizeof(out));
        std::string got = n < 0 ? "ERR" : hex_of(std::string(reinterpret_cast<char *>(out), n));
        EXPECT_EQ(got, ref[i]) << "[" << cases[i] << "]";
    }
}

TEST(Hex, DecodersStayInsideOutput)
{
    // str_hex_decode: a size below the need fails and writes nothing past it.
    for (int add_nul = 0; add_nul <= 1; add_nul++) {
        for (u32 size = 0; size < 4u + add_nul; size++) {
            u8 out[8];
            memset(out, 0xAA, sizeof(out));
            EXPECT_EQ(str_hex_decode("01020304", add_nul, out, size), -1);
            for (u32 i = size; i < sizeof(out); i++)
                EXPECT_EQ(out[i], 0xAA);
        }
    }
    u8 out[8];
    EXPECT_EQ(str_hex_decode("01020304", 1, out, 5), 4);
    EXPECT_EQ(out[4], 0);

    // str_hex_sep_decode: bounded by its size; the text decides nothing else.
    struct SepCase {
        const char *text;
        char sep;
        u32 size;
        int rc;
        const char *bytes; // as hex
    } sep_cases[] = {
        {"aa:bb:cc", ':', 3, 0, "aabbcc"},
        {"aa:bb:cc", ':', 2, -1, "aabb"},
        {"aa:bb:", ':', 3, 0, "aabb"},
        {"aabbcc", 0, 3, 0, "aabbcc"},
        {"aabbcc", 0, 1, -1, "aa"},
        {"aa-bb", ':', 3, 1, "aa"},
        {"aa:zz", ':', 3, 1, "aa"},
        {"a", ':', 3, 1, ""},
        {"", ':', 0, 0, ""},
    };
    for (const auto &c : sep_cases) {
        u8 buf[8];
        memset(buf, 0, sizeof(buf));
        EXPECT_EQ(str_hex_sep_decode(c.text, c.sep, buf, c.size), c.rc) << c.text;
        std::string want = c.bytes;
        EXPECT_EQ(hex_of(std::string(reinterpret_cast<char *>(buf), want.size() / 2)), want)
            << c.text;
        for (size_t i = c.size; i < sizeof(buf); i++)
            EXPECT_EQ(buf[i], 0) << c.text;
    }
    EXPECT_EQ(str_hex_sep_decode(nullptr, ':', out, 8), -1);
    EXPECT_EQ(str_hex_sep_decode("aa", ':', nullptr, 8), -1);

    // A long text cannot overrun a small output.
    std::string big;
    for (int i = 0; i < 4096; i++)
        big += "ff:";
    u8 two[2];
    EXPECT_EQ(str_hex_sep_decode(big.c_str(), ':', two, sizeof(two)), -1);
}

TEST(Hex, DecodeN)
{
    struct Case {
        const char *hex;
        u32 len, size;
        int rc;
        u32 n;
    } cases[] = {
        {"0a0b0c", 6, 8, 1, 3}, {"0a0b0c", 5, 8, 0, 2}, {"0a0b0c", 6, 2, 0, 2},
        {"0a0x0c", 6, 8, 0, 1}, {"0a0b0c", 0, 8, 1, 0},
    };
    for (const auto &c : cases) {
        u8 out[8];
        memset(out, 0xEE, sizeof(out));
        u32 n = 99;
        EXPECT_EQ(str_hex_decode_n(c.hex, c.len, out, c.size, &n), c.rc) << c.hex << c.len;
        EXPECT_EQ(n, c.n);
        for (u32 i = c.size; i < sizeof(out); i++)
            EXPECT_EQ(out[i], 0xEE);
    }
}

TEST(Hex, BytesParse)
{
    struct Case {
        const char *text;
        u32 max;
        int rc;
        const char *hex;
    } cases[] = {
        {"aa:bb-cc", 8, 3, "aabbcc"},
        {"00 11.22_33", 8, 4, "00112233"},
        {"aabbccdd", 3, -1, ""},
        {"aa:bg", 8, -1, ""},
        {"a", 8, -1, ""},
        {"aabbccddeeff0011", 5, -1, ""},
        {"aa", 8, 1, "aa"},
        {"aab", 8, -1, ""},
        {"", 8, -1, ""},
    };
    for (const auto &c : cases) {
        u8 out[16];
        u32 len = u32(strlen(c.text) + 1);
        int rc = str_hex_bytes_parse(c.text, len, out, c.max);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (rc > 0) {
            EXPECT_EQ(hex_of(std::string(reinterpret_cast<char *>(out), size_t(rc))), c.hex);
        }
    }
    EXPECT_EQ(str_hex_bytes_parse(nullptr, 4, nullptr, 4), -1);
}

TEST(Hex, Patterns)
{
    char mask[8];
    u8 values[8];
    ASSERT_EQ(str_hex_pattern_parse("4D5A??00", mask, values), 5);
    EXPECT_EQ(std::string(mask, 5), "__??_");
    const u8 want[] = {0x4D, 0x5A, 0, 0, 0x00};
    EXPECT_EQ(memcmp(values, want, 5), 0);
    EXPECT_EQ(str_hex_pattern_parse("4D5A??00", nullptr, nullptr), 5);
    for (const char *bad : {"4D5", "4DxZ", "4D 5A", "?4"})
        EXPECT_EQ(str_hex_pattern_parse(bad, nullptr, nullptr), -1) << bad;

    char *m = nullptr;
    u8 *v = nullptr;
    u32 n = 0;
    ASSERT_EQ(str_hex_pattern_new("ff?", &m, &n, &v), 2);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(std::string(m, 2), "_?");
    EXPECT_EQ(v[0], 0xff);
    os_free(m);
    os_free(v);
    EXPECT_EQ(str_hex_pattern_new("f", &m, &n, &v), -1);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(v, nullptr);
}

TEST(Hex, HeapForms)
{
    char text[] = " 41 42\r\n43\t";
    u32 n = 0;
    void *b = str_hex_decode_clean_dup(text, &n);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(b), n), "ABC");
    EXPECT_STREQ(text, "414243");
    os_free(b);

    char *s = str_hex_decode_str_dup("414243");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "ABC");
    os_free(s);
    EXPECT_EQ(str_hex_decode_str_dup("41424"), nullptr);

    char *e = str_hex_encode_str_dup("AB");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "4142");
    os_free(e);
}

TEST(Hex, SwappedDigits)
{
    struct Case {
        const char *hex;
        int raw;
        const char *want; // nullptr: refused
    } cases[] = {
        {"2143658709", 0, "1234567890"},
        {"2a4b", 1, "2a4b"},
        {"21a3", 0, nullptr},
        {"", 0, nullptr},
        {"123", 0, nullptr},
        {"12x4", 1, nullptr},
    };
    for (const auto &c : cases) {
        char *r = str_hex_decode_swapped_digits(c.hex, c.raw);
        if (c.want) {
            ASSERT_NE(r, nullptr) << c.hex;
            EXPECT_STREQ(r, c.want);
        } else {
            EXPECT_EQ(r, nullptr) << c.hex;
        }
        os_free(r);
    }
}

TEST(Hex, BinToHex)
{
    char out[5] = "zzzz";
    EXPECT_EQ(str_bin_to_hex("\x01\xab", 2, out, 5), 1);
    EXPECT_STREQ(out, "01ab");
    EXPECT_EQ(str_bin_to_hex("\x01\xab", 2, out, 4), 0);
    EXPECT_STREQ(out, "");
}
