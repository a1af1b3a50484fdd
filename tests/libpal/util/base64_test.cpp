// Base64: the fixed vectors, a table of inputs run through coreutils
// (base64, basenc --base64url) and python3's base64 module, and the bounds
// of every decoder.
#include <unistd.h>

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
#include "libpal/string/str_base64.h"
#include "support/log_capture.h"

namespace
{

std::string tmp_base()
{
    const char *dir = getenv("KP_TEST_TMP");
    std::string d = dir ? dir : "/tmp";
    std::string cmd = "mkdir -p '" + d + "'";
    if (system(cmd.c_str()) != 0)
        return "/tmp/b64_" + std::to_string(getpid());
    return d + "/b64_" + std::to_string(getpid());
}

// Runs `cmd` with `input` on standard input; its standard output.
std::string run_filter(const std::string &cmd, const std::string &input, bool strip = true)
{
    std::string in = tmp_base() + ".in";
    {
        std::ofstream f(in, std::ios::binary);
        f.write(input.data(), std::streamsize(input.size()));
    }
    std::string full = cmd + " < '" + in + "'";
    FILE *p = popen(full.c_str(), "r");
    std::string out;
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    unlink(in.c_str());
    while (strip && !out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string encode(const std::string &in, int urlsafe)
{
    std::string out(PL_BASE64_ENCODE_LEN(in.size()), '\0');
    int n = str_base64_encode_imp(in.data(), u32(in.size()), out.data(), u32(out.size()), urlsafe);
    if (n < 0)
        return "<fail>";
    EXPECT_EQ(out[size_t(n)], '\0');
    out.resize(size_t(n));
    return out;
}

std::string decode(const std::string &text, int *rc = nullptr)
{
    std::string out(text.size() + 1, '\0');
    int n = str_base64_decode(text.c_str(), out.data(), u32(out.size()));
    if (rc)
        *rc = n;
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
}

// Inputs of every length modulo 3, every byte value, and larger blocks.
std::vector<std::string> sample_inputs()
{
    std::vector<std::string> v = {"", "a", "ab", "abc", "abcd", "user:p@ss w0rd"};
    std::string all;
    for (int c = 0; c < 256; c++)
        all += char(c);
    v.push_back(all);
    v.push_back(std::string("\xfb\xff\xfe", 3)); // '+' and '/' in standard, '-' '_' in url
    std::mt19937 rng(115);
    for (size_t len : {1, 2, 3, 7, 32, 57, 58, 59, 1000, 4097}) {
        std::string s;
        for (size_t i = 0; i < len; i++)
            s += char(rng() & 0xff);
        v.push_back(s);
    }
    return v;
}

} // namespace

TEST(Base64, FixedVectors)
{
    EXPECT_EQ(encode("abc", 0), "YWJj");
    EXPECT_EQ(encode("ab", 0), "YWI=");
    EXPECT_EQ(encode("ab", 1), "YWI,");
    EXPECT_EQ(encode("a", 1), "YQ,,");
    EXPECT_EQ(encode("", 0), "");
    EXPECT_EQ(decode("YWI,"), "ab");
    EXPECT_EQ(decode("YWI="), "ab");
    EXPECT_EQ(decode("YWJj"), "abc");
    // A trailing single character yields nothing.
    EXPECT_EQ(decode("YWJjY"), "abc");
    // Both alphabets in one text, stopping at the first padding.
    EXPECT_EQ(decode("-_-_"), decode("+/+/"));
    EXPECT_EQ(decode("YWJj=YWJj"), "abc");
    EXPECT_EQ(decode("YWJj,YWJj"), "abc");

    char buf[16];
    EXPECT_STREQ(str_base64_encode_buf("ab", buf, sizeof(buf)), "YWIA");
    EXPECT_STREQ(str_base64url_encode_buf("a", buf, sizeof(buf)), "YQA,");
    EXPECT_EQ(str_base64_encode_imp("ab", 2, buf, sizeof(buf), 0), 4);
}

TEST(Base64, MatchesCoreutilsAndPython)
{
    if (system("(python3 -c pass && base64 --version && basenc --version) >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "reference tools missing";
    // Every input in its own file; one pass of each tool over all of them,
    // one output line per file.
    const std::vector<std::string> inputs = sample_inputs();
    const std::string base = tmp_base();
    std::string files;
    for (size_t i = 0; i < inputs.size(); i++) {
        std::string path = base + "_" + std::to_string(i) + ".bin";
        std::ofstream(path, std::ios::binary)
            .write(inputs[i].data(), std::streamsize(inputs[i].size()));
        files += " '" + path + "'";
    }
    auto lines = [](const std::string &text) {
        std::vector<std::string> v;
        std::istringstream is(text);
        for (std::string l; std::getline(is, l);)
            v.push_back(l);
        return v;
    };
    auto core = lines(run_filter("for f in" + files +
                                     "; do base64 -w0 \"$f\"; echo; "
                                     "basenc --base64url -w0 \"$f\"; echo; done",
                                 "", false));
    auto py = lines(run_filter("python3 -c 'import sys,base64\n"
                               "for p in sys.argv[1:]:\n"
                               "  b=open(p,\"rb\").read()\n"
                               "  print(base64.b64encode(b).decode())\n"
                               "  print(base64.urlsafe_b64encode(b).decode())'" +
                                   files,
                               "", false));
    ASSERT_EQ(core.size(), 2 * inputs.size());
    ASSERT_EQ(py, core);
    for (size_t i = 0; i < inputs.size(); i++) {
        const std::string &in = inputs[i];
        SCOPED_TRACE("length " + std::to_string(in.size()));
        const std::string &std_ref = core[2 * i];
        const std::string &url_ref = core[2 * i + 1];
        // Our URL-safe form pads with commas.
        std::string url_comma = url_ref;
        for (char &c : url_comma)
            if (c == '=')
                c = ',';
        EXPECT_EQ(encode(in, 0), std_ref);
        EXPECT_EQ(encode(in, 1), url_comma);
        EXPECT_EQ(decode(std_ref), in);
        EXPECT_EQ(decode(url_ref), in);
        EXPECT_EQ(decode(url_comma), in);
        std::string path = base + "_" + std::to_string(i) + ".bin";
        unlink(path.c_str());
    }
    // And a reference reads what we write.
    std::string all = inputs[6];
    EXPECT_EQ(run_filter("base64 -d", encode(all, 0), false), all);
}

TEST(Base64, DecoderRefusesForeignCharacters)
{
    struct Case {
        const char *text;
        unsigned chr;
    } cases[] = {
        {"YW\nJj", 0x0a}, {"YW Jj", 0x20}, {"YWJj\r\n", 0x0d}, {"YW*j", 0x2a}, {"\xc3YWJj", 0xc3},
    };
    for (const auto &c : cases) {
        LogCapture cap;
        int rc = 0;
        decode(c.text, &rc);
        EXPECT_EQ(rc, -1) << c.text;
        char want[32];
        snprintf(want, sizeof(want), "invalid chr=0x%x [%c]", c.chr, char(c.chr));
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", want)) << cap.dump();
    }
}

TEST(Base64, DecoderStaysInsideOutput)
{
    // Each size below the need fails without writing past it.
    const std::string in = "hello, world";
    const std::string text = encode(in, 0);
    for (u32 size = 0; size < in.size(); size++) {
        std::vector<char> out(size + 8, 'Z');
        LogCapture cap;
        EXPECT_EQ(str_base64_decode(text.c_str(), out.data(), size), -1) << size;
        for (size_t i = size; i < out.size(); i++)
            EXPECT_EQ(out[i], 'Z') << "write past size " << size;
        EXPECT_EQ(cap.size(), 0u); // a full buffer is not logged
    }
    std::vector<char> out(in.size());
    EXPECT_EQ(str_base64_decode(text.c_str(), out.data(), u32(out.size())), int(in.size()));

    LogCapture cap;
    EXPECT_EQ(str_base64_decode("YWJj", nullptr, 10), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[ib && ob]: chk_assert failed\n"));
}

TEST(Base64, EncoderRefusesShortOutput)
{
    LogCapture cap;
    char out[4];
    EXPECT_EQ(str_base64_encode("abc", 3, out, sizeof(out)), -1);
    EXPECT_EQ(str_base64_encode("abc", 3, nullptr, 100), -1);
    EXPECT_EQ(str_base64_encode("abc", UINT32_MAX / 4, out, UINT32_MAX), -1);
    EXPECT_EQ(cap.count(LOG_ERR, "pal",
                        "expr[ib && ob && !(in >= UINT32_MAX / 4 || on < "
                        "PL_BASE64_ENCODE_LEN(in))]: chk_assert failed\n"),
              3u);

    char small[4] = "xyz";
    cap.clear();
    EXPECT_STREQ(str_base64_encode_buf("ab", small, sizeof(small)), "");
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "str_base64_encode ib=[***] failed"));
    // The input never shows; stack-dump addresses may end in any hex digits.
    EXPECT_FALSE(cap.contains("=[ab]"));
}

TEST(Base64, DecodeBufAlwaysGivesText)
{
    char out[8];
    // Paired with the encoder's _buf form: the decoded NUL ends the text.
    char enc[16];
    str_base64_encode_buf("abc", enc, sizeof(enc));
    EXPECT_STREQ(str_base64_decode_buf(enc, out, 4), "abc");
    // Bytes without a NUL get one when there is room.
    EXPECT_STREQ(str_base64_decode_buf("YWJj", out, 4), "abc");
    // No room for the NUL: refused rather than left unterminated.
    LogCapture cap;
    memset(out, 'Z', sizeof(out));
    EXPECT_STREQ(str_base64_decode_buf("YWJj", out, 3), "");
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "str_base64_decode ib=[***] failed"));
    EXPECT_EQ(cap.size(), 1u) << cap.dump();
}

// A peer's bad text is refused with exactly one log line: no second line
// from the caller's form and no stack dump.
TEST(Base64, OneBadTextOneLogLine)
{
    struct {
        const char *name;
        int (*run)(const char *text);
    } forms[] = {
        {"decode",
         [](const char *t) {
             u8 out[16];
             return str_base64_decode(t, out, sizeof(out));
         }},
        {"decode_buf",
         [](const char *t) {
             char out[16];
             return str_base64_decode_buf(t, out, sizeof(out))[0] ? 0 : -1;
         }},
        {"decode_alloc",
         [](const char *t) {
             u32 n;
             void *p = str_base64_decode_alloc(t, &n);
             os_free(p);
             return p ? 0 : -1;
         }},
    };
    for (const auto &f : forms) {
        for (const char *text : {"YW\nJj", "YW*j", "\xc3YWJj"}) {
            SCOPED_TRACE(std::string(f.name) + " " + text);
            LogCapture cap;
            EXPECT_EQ(f.run(text), -1);
            EXPECT_EQ(cap.size(), 1u) << cap.dump();
            EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "invalid chr=0x")) << cap.dump();
        }
    }
    // Too long for the output: one line too.
    LogCapture cap;
    char small[4];
    EXPECT_STREQ(str_base64_decode_buf("YWJjZGVm", small, sizeof(small)), "");
    EXPECT_STREQ(str_base64_encode_buf("abcdef", small, sizeof(small)), "");
    EXPECT_EQ(cap.size(), 2u) << cap.dump();
}

TEST(Base64, AllocForms)
{
    for (const std::string &in : sample_inputs()) {
        char *e = str_base64_encode_alloc(in.data(), u32(in.size()));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(e), encode(in, 0));
        char *u = str_base64url_encode_alloc(in.data(), u32(in.size()));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(std::string(u), encode(in, 1));
        u32 n = 99;
        void *d = str_base64_decode_alloc(u, &n);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::string(static_cast<char *>(d), n), in);
        os_free(d);
        os_free(e);
        os_free(u);
    }
    LogCapture cap;
    u32 n = 99;
    EXPECT_EQ(str_base64_decode_alloc("YW#j", &n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(Base64, EncodeStr)
{
    char out[17];
    EXPECT_EQ(str_base64_encode_str("user:secret", out, sizeof(out)), 0u);
    EXPECT_STREQ(out, "dXNlcjpzZWNyZXQ=");
}

TEST(Base64, EncodeStrOverflow)
{
    char out[8] = "old";
    LogCapture cap;
    EXPECT_EQ(str_base64_encode_str("user:secret", out, sizeof(out)), 34u);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "buf_size=8 need_size=17"));
    EXPECT_FALSE(cap.contains("secret"));
    EXPECT_FALSE(cap.contains("dXNlcjpzZWNyZXQ"));
}
