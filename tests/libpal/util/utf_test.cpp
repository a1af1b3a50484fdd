// UTF-16 and UTF-8: fixed vectors, random texts run through iconv and
// python3's codecs, and the strict reader's refusals.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/string/str_utf.h"
#include "support/test_util.h"

namespace
{

std::string tmp_path(const std::string &name)
{
    const char *dir = getenv("KP_TEST_TMP");
    std::string d = dir ? dir : "/tmp";
    std::string cmd = "mkdir -p '" + d + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    return d + "/utf_" + std::to_string(getpid()) + "_" + name;
}

std::string run(const std::string &cmd)
{
    return kp_test::sh_raw(cmd);
}

// Whole conversion of `in`; "<errno N>" on failure.
std::string conv(int from, int to, const std::string &in)
{
    std::string out(in.size() * 4 + 8, '\0');
    const char *ip = in.data();
    u32 il = u32(in.size());
    char *op = out.data();
    u32 ol = u32(out.size());
    errno = 0;
    int n = str_wide_utf8_conv(from, to, &ip, &il, &op, &ol);
    if (n < 0 || il != 0)
        return "<errno " + std::to_string(errno) + ">";
    EXPECT_EQ(size_t(op - out.data()), size_t(n));
    out.resize(size_t(n));
    return out;
}

std::string utf8_of(u32 cp)
{
    char b[4];
    int n = str_utf8_put(b, cp);
    return std::string(b, size_t(n));
}

} // namespace

TEST(Utf, FixedVectors)
{
    const std::string le("\x3d\xd8\x00\xde", 4);
    const std::string u8s("\xf0\x9f\x98\x80", 4);
    EXPECT_EQ(conv(STR_ENC_UTF16LE, STR_ENC_UTF8, le), u8s);
    EXPECT_EQ(conv(STR_ENC_UTF8, STR_ENC_UTF16LE, u8s), le);
    EXPECT_EQ(conv(STR_ENC_UTF8, STR_ENC_UTF16BE, u8s), std::string("\xd8\x3d\xde\x00", 4));
    EXPECT_EQ(conv(STR_ENC_UTF8, STR_ENC_UTF32LE, u8s), std::string("\x00\xf6\x01\x00", 4));
    EXPECT_EQ(conv(STR_ENC_UTF8, STR_ENC_ASCII, "a\xc3\xa9"), "a?");
    EXPECT_EQ(conv(STR_ENC_ASCII, STR_ENC_UTF8, "a\xe9"), "a\xef\xbf\xbd");

    u16 wide[8];
    for (const char *bad : {"\xc0\x80", "\xed\xa0\x80"}) {
        errno = 0;
        EXPECT_EQ(str_utf8_to_wide_buf(bad, wide, sizeof(wide)), nullptr);
        EXPECT_EQ(errno, 84);
    }
    EXPECT_EQ(utf8_of(0x110000), "?");
    EXPECT_EQ(str_utf8_put(nullptr, 0x20AC), 3);
}

TEST(Utf, ConvErrors)
{
    struct Case {
        int from;
        std::string in;
        int rc; // -1 or the count so far
        int err;
    } cases[] = {
        {STR_ENC_UTF8, "\xc3", 0, 22},                         // ends inside a character
        {STR_ENC_UTF8, "ab\xe2\x82", 4, 22},                   // count so far (UTF-16: 2 units)
        {STR_ENC_UTF8, "\x80", -1, 84},                        // stray continuation
        {STR_ENC_UTF8, "\xf8\x88\x80\x80\x80", -1, 84},        // 5-byte lead
        {STR_ENC_UTF8, "\xe0\x80\xaf", -1, 84},                // overlong
        {STR_ENC_UTF8, "\xf0\x8f\xbf\xbf", -1, 84},            // overlong
        {STR_ENC_UTF8, "\xef\xbf\xbe", -1, 84},                // U+FFFE
        {STR_ENC_UTF8, "\xef\xbf\xbf", -1, 84},                // U+FFFF
        {STR_ENC_UTF8, "\xf4\x90\x80\x80", -1, 84},            // above U+10FFFF
        {STR_ENC_UTF8, "\xc3\x28", -1, 84},                    // bad continuation
        {STR_ENC_UTF16LE, std::string("\x00\xdc", 2), -1, 84}, // lone low
        {STR_ENC_UTF16LE, std::string("\x00\xd8\x41\x00", 4), -1, 84}, // high, no low
        {STR_ENC_UTF16LE, std::string("\x00\xd8\x00", 3), 0, 22},      // high at the end
        {STR_ENC_UTF16LE, std::string("A\x00\x42", 3), 2, 22},         // odd byte
        {STR_ENC_UTF32LE, std::string("\x00\xd8\x00\x00", 4), -1, 84}, // surrogate
    };
    for (const auto &c : cases) {
        const char *ip = c.in.data();
        u32 il = u32(c.in.size());
        char buf[32];
        char *op = buf;
        u32 ol = sizeof(buf);
        errno = 0;
        EXPECT_EQ(str_wide_utf8_conv(c.from, STR_ENC_UTF16LE, &ip, &il, &op, &ol), c.rc)
            << testing::PrintToString(c.in);
        EXPECT_EQ(errno, c.err) << testing::PrintToString(c.in);
    }
    // Unknown encoding numbers and a full output.
    const char *ip = "abc";
    u32 il = 3;
    char buf[2];
    char *op = buf;
    u32 ol = sizeof(buf);
    errno = 0;
    EXPECT_EQ(str_wide_utf8_conv(7, STR_ENC_UTF8, &ip, &il, &op, &ol), -1);
    EXPECT_EQ(errno, 9);
    EXPECT_EQ(str_wide_utf8_conv(STR_ENC_UTF8, STR_ENC_UTF16LE, &ip, &il, &op, &ol), -1);
    EXPECT_EQ(errno, 7);
    EXPECT_EQ(il, 2u); // one character went through
    EXPECT_EQ(ol, 0u);
}

TEST(Utf, OutputNeverOverrunsScratchForUtf8)
{
    // A 4-byte character with 1-3 bytes of room: nothing written, E2BIG.
    const std::string le("\x3d\xd8\x00\xde", 4);
    for (u32 room = 0; room < 4; room++) {
        char buf[8];
        memset(buf, 'Z', sizeof(buf));
        const char *ip = le.data();
        u32 il = 4;
        char *op = buf;
        u32 ol = room;
        errno = 0;
        EXPECT_EQ(str_wide_utf8_conv(STR_ENC_UTF16LE, STR_ENC_UTF8, &ip, &il, &op, &ol), -1);
        EXPECT_EQ(errno, 7);
        EXPECT_EQ(std::string(buf, 8), "ZZZZZZZZ");
    }
}

TEST(Utf, RandomTextsMatchIconvAndPython)
{
    if (system("(python3 -c pass && iconv --version) >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "reference tools missing";
    // Random code points from every UTF-8 length, surrogate pairs included.
    std::mt19937 rng(1115);
    std::vector<std::string> texts;
    for (int t = 0; t < 40; t++) {
        std::string s;
        int len = int(rng() % 40);
        for (int i = 0; i < len; i++) {
            u32 cp;
            switch (rng() % 4) {
            case 0:
                cp = 1 + rng() % 0x7F;
                break;
            case 1:
                cp = 0x80 + rng() % (0x800 - 0x80);
                break;
            case 2:
                cp = 0x800 + rng() % (0xFFFE - 0x800);
                break;
            default:
                cp = 0x10000 + rng() % (0x110000 - 0x10000);
                break;
            }
            if (cp >= 0xD800 && cp <= 0xDFFF)
                cp = 0x41;
            s += utf8_of(cp);
        }
        texts.push_back(s);
    }
    const std::string u8p = tmp_path("in.txt");
    for (size_t i = 0; i < texts.size(); i++) {
        std::ofstream(u8p, std::ios::binary)
            .write(texts[i].data(), std::streamsize(texts[i].size()));
        std::string ref16 = run("iconv -f UTF-8 -t UTF-16LE '" + u8p + "'");
        std::string got16 = conv(STR_ENC_UTF8, STR_ENC_UTF16LE, texts[i]);
        EXPECT_EQ(got16, ref16) << i;
        // Back through our reader and through iconv's.
        EXPECT_EQ(conv(STR_ENC_UTF16LE, STR_ENC_UTF8, ref16), texts[i]);
        std::string be = run("iconv -f UTF-8 -t UTF-16BE '" + u8p + "'");
        EXPECT_EQ(conv(STR_ENC_UTF8, STR_ENC_UTF16BE, texts[i]), be);
        EXPECT_EQ(conv(STR_ENC_UTF16BE, STR_ENC_UTF8, be), texts[i]);

        // The wide-text forms with their zero unit.
        std::vector<u16> wide(ref16.size() / 2 + 1, 0);
        memcpy(wide.data(), ref16.data(), ref16.size());
        EXPECT_EQ(str_wide_utf8_len(wide.data()), int(texts[i].size() + 1));
        EXPECT_EQ(str_utf8_wide_len(texts[i].c_str()), int(ref16.size() + 2));
        std::vector<char> back(texts[i].size() + 1);
        ASSERT_NE(str_wide_to_utf8_buf(wide.data(), back.data(), u32(back.size())), nullptr);
        EXPECT_EQ(std::string(back.data()), texts[i]);
        std::vector<u16> w2(wide.size());
        ASSERT_NE(str_utf8_to_wide_buf(texts[i].c_str(), w2.data(), u32(w2.size() * 2)), nullptr);
        EXPECT_EQ(w2, wide);
    }
    unlink(u8p.c_str());
}

TEST(Utf, RandomBytesAgreeWithPythonStrictDecoder)
{
    if (system("python3 -c pass") != 0)
        GTEST_SKIP() << "python3 missing";
    // Random byte strings biased toward UTF-8 lead and continuation bytes.
    // python's strict UTF-8 decoder refuses what ours refuses, except that
    // it takes U+FFFE and U+FFFF, which ours rejects (checked above).
    std::mt19937 rng(7);
    const u8 pool[] = {0x41, 0x7f, 0x80, 0xbf, 0xa0, 0x9f, 0x8f, 0x90, 0xc0, 0xc1, 0xc2,
                       0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xf8, 0xfe, 0xff};
    std::vector<std::string> cases;
    for (int i = 0; i < 3000; i++) {
        std::string s;
        int len = 1 + int(rng() % 6);
        for (int k = 0; k < len; k++)
            s += char(pool[rng() % sizeof(pool)]);
        cases.push_back(s);
    }
    const std::string path = tmp_path("bytes.txt");
    {
        std::ofstream f(path);
        for (const auto &c : cases) {
            for (unsigned char ch : c) {
                char h[3];
                snprintf(h, sizeof(h), "%02x", ch);
                f << h;
            }
            f << "\n";
        }
    }
    auto out = run("python3 -c 'import sys\n"
                   "for l in open(sys.argv[1]):\n"
                   "  b=bytes.fromhex(l.strip())\n"
                   "  try: print(b.decode(\"utf-8\").encode(\"utf-16-le\").hex())\n"
                   "  except UnicodeDecodeError: print(\"ERR\")' '" +
                   path + "'");
    unlink(path.c_str());
    std::istringstream is(out);
    std::vector<std::string> ref;
    for (std::string l; std::getline(is, l);)
        ref.push_back(l);
    ASSERT_EQ(ref.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        std::string got = conv(STR_ENC_UTF8, STR_ENC_UTF16LE, cases[i]);
        std::string hex;
        if (got.rfind("<errno", 0) == 0) {
            hex = "ERR";
        } else {
            for (unsigned char ch : got) {
                char h[3];
                snprintf(h, sizeof(h), "%02x", ch);
                hex += h;
            }
        }
        EXPECT_EQ(hex, ref[i]) << testing::PrintToString(cases[i]);
    }
}

TEST(Utf, BufferForms)
{
    const u16 wide[] = {'h', 0xE9, 0x20AC, 0};
    char out[16];
    EXPECT_STREQ(str_wide_to_utf8(wide, out, sizeof(out)), "h\xc3\xa9\xe2\x82\xac");
    // Too small: NULL from the _buf form, "" from the plain one.
    memset(out, 'Z', sizeof(out));
    EXPECT_EQ(str_wide_to_utf8_buf(wide, out, 5), nullptr);
    EXPECT_STREQ(out, "");
    memset(out, 'Z', sizeof(out));
    EXPECT_STREQ(str_wide_to_utf8(wide, out, 6), "");
    // A lone surrogate in the input.
    const u16 bad[] = {'a', 0xDC00, 0};
    EXPECT_STREQ(str_wide_to_utf8(bad, out, sizeof(out)), "");
    EXPECT_EQ(str_wide_utf8_len(bad), -1);

    u32 size = 0;
    EXPECT_EQ(str_wide_to_utf8_n(nullptr, &size, wide), 1);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(str_wide_to_utf8_n(out, &size, wide), 1);
    EXPECT_STREQ(out, "h\xc3\xa9\xe2\x82\xac");
    size = 6;
    EXPECT_EQ(str_wide_to_utf8_n(out, &size, wide), 0);

    u16 w[4] = {9, 9, 9, 9};
    EXPECT_EQ(str_utf8_to_wide("h\xc3\xa9", w, 4), w);
    EXPECT_EQ(w[0], 0); // did not fit in 4 bytes
    EXPECT_NE(str_utf8_to_wide_buf("h\xc3\xa9", w, 6), nullptr);
    EXPECT_EQ(w[1], 0xE9);
    EXPECT_EQ(w[2], 0);
}

TEST(Utf, WideTextHelpers)
{
    u16 buf[8];
    const u16 a[] = {'a', 'b', 0};
    const u16 c[] = {'c', 0};
    EXPECT_EQ(str_wlen(a), 2u);
    str_wcpy(buf, a);
    str_wcat(buf, c);
    EXPECT_EQ(str_wlen(buf), 3u);
    EXPECT_EQ(buf[2], 'c');
    EXPECT_EQ(buf[3], 0);

    u8 b[2];
    str_wide_put16(b, 0x1234, 0);
    EXPECT_EQ(b[0], 0x12);
    str_wide_put16(b, 0x1234, 1);
    EXPECT_EQ(b[0], 0x34);
    EXPECT_EQ(str_iconv_to_utf8("x", "latin1"), nullptr);
}
