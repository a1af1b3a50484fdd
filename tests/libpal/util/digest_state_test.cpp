// Text forms of the digest contexts: exact layout, resume equals one pass,
// and texts that do not decode are refused with the context left as it was.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "libpal/hash/digest.h"
#include "support/log_capture.h"

namespace
{

std::vector<u8> random_bytes(size_t n, u32 seed)
{
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    for (auto &b : v)
        b = u8(rng());
    return v;
}

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> v;
    size_t pos = 0;
    for (;;) {
        size_t c = s.find(',', pos);
        v.push_back(s.substr(pos, c - pos));
        if (c == std::string::npos)
            return v;
        pos = c + 1;
    }
}

std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (size_t i = 0; i < v.size(); i++)
        s += (i ? "," : "") + v[i];
    return s;
}

template <typename Ctx> struct Ops {
    const char *name;
    void (*init)(Ctx *);
    void (*update)(Ctx *, const void *, u32);
    void (*final)(Ctx *, u8 *);
    int (*get)(const Ctx *, char *, u32);
    int (*set)(Ctx *, const char *);
    size_t digest;
    size_t fields;
    size_t longest; // with NUL
};

const Ops<pl_md5_ctx_t> kMd5{
    "md5", pl_md5_init, pl_md5_update, pl_md5_final, pl_md5_get_ctx, pl_md5_set_ctx, 16, 70, 246};
const Ops<pl_sha1_ctx_t> kSha1{
    "sha1", pl_sha1_init, pl_sha1_update, pl_sha1_final, pl_sha1_get_ctx, pl_sha1_set_ctx, 20,
    71,     255};
const Ops<pl_sha256_ctx_t> kSha256{"sha256",
                                   pl_sha256_init,
                                   pl_sha256_update,
                                   pl_sha256_final,
                                   pl_sha256_get_ctx,
                                   pl_sha256_set_ctx,
                                   32,
                                   74,
                                   290};
const Ops<pl_sha512_ctx_t> kSha512{"sha512",
                                   pl_sha512_init,
                                   pl_sha512_update,
                                   pl_sha512_final,
                                   pl_sha512_get_ctx,
                                   pl_sha512_set_ctx,
                                   64,
                                   138,
                                   554};
const Ops<pl_sm3_ctx_t> kSm3{
    "sm3", pl_sm3_init, pl_sm3_update, pl_sm3_final, pl_sm3_get_ctx, pl_sm3_set_ctx, 32, 74, 282};

template <typename Ctx> std::vector<u8> one_pass(const Ops<Ctx> &o, const std::vector<u8> &d)
{
    Ctx c;
    o.init(&c);
    o.update(&c, d.data(), u32(d.size()));
    std::vector<u8> out(o.digest);
    o.final(&c, out.data());
    return out;
}

template <typename Ctx> std::string text_of(const Ops<Ctx> &o, const Ctx &c)
{
    char buf[4096];
    EXPECT_EQ(o.get(&c, buf, sizeof(buf)), 0);
    return buf;
}

// Stop after `split` bytes, go through the text into a context full of
// junk, and carry on.
template <typename Ctx>
std::vector<u8> resumed(const Ops<Ctx> &o, const std::vector<u8> &d, size_t split)
{
    Ctx a;
    o.init(&a);
    o.update(&a, d.data(), u32(split));
    std::string t = text_of(o, a);
    Ctx b;
    memset(&b, 0xA5, sizeof(b));
    EXPECT_EQ(o.set(&b, t.c_str()), 0);
    EXPECT_EQ(text_of(o, b), t);
    o.update(&b, d.data() + split, u32(d.size() - split));
    std::vector<u8> out(o.digest);
    o.final(&b, out.data());
    return out;
}

template <typename Ctx> void check_resume(const Ops<Ctx> &o)
{
    SCOPED_TRACE(o.name);
    std::vector<u8> d = random_bytes(300, 11);
    std::vector<u8> whole = one_pass(o, d);
    for (size_t split = 0; split <= d.size(); split++)
        ASSERT_EQ(resumed(o, d, split), whole) << "split " << split;
    std::vector<u8> big = random_bytes(1048576 + 300, 12);
    std::vector<u8> big_whole = one_pass(o, big);
    for (size_t split : {size_t(1048576), size_t(1048576 + 17), size_t(1048576 + 128)})
        EXPECT_EQ(resumed(o, big, split), big_whole) << "split " << split;
}

template <typename Ctx> void check_layout(const Ops<Ctx> &o)
{
    SCOPED_TRACE(o.name);
    Ctx c;
    o.init(&c);
    o.update(&c, "abc", 3);
    std::string t = text_of(o, c);
    EXPECT_EQ(split(t).size(), o.fields);
    // Every field at its widest gives the longest text; SHA-256's buffered
    // length can only be loaded below 64, so its widest text is 6 shorter.
    std::vector<std::string> f = split(t);
    size_t block = o.fields == 138 ? 128 : 64;
    bool sha256 = std::string(o.name) == "sha256";
    for (size_t i = 0; i < f.size(); i++)
        f[i] = std::string(i >= f.size() - block                   ? 2
                           : o.fields == 138 || (sha256 && i == 0) ? 16
                                                                   : 8,
                           'f');
    if (sha256)
        f[9] = "3f";
    std::string widest = join(f);
    EXPECT_EQ(widest.size() + 1 + (sha256 ? 6 : 0), o.longest);
    Ctx w;
    ASSERT_EQ(o.set(&w, widest.c_str()), 0);
    std::vector<char> buf(o.longest);
    EXPECT_EQ(o.get(&w, buf.data(), u32(buf.size())), 0);
    EXPECT_EQ(std::string(buf.data()), widest);
    // One byte short: refused, nothing but an empty text written.
    LogCapture cap;
    buf.assign(o.longest + 8, 'x');
    EXPECT_EQ(o.get(&w, buf.data(), u32(widest.size())), -1);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    EXPECT_EQ(buf[widest.size()], 'x');
}

template <typename Ctx> void check_refusals(const Ops<Ctx> &o)
{
    SCOPED_TRACE(o.name);
    Ctx c;
    o.init(&c);
    o.update(&c, "hello world", 11);
    const std::string good = text_of(o, c);
    std::vector<std::string> f = split(good);
    std::vector<std::string> bad;
    bad.push_back("");
    bad.push_back(good + ",");                                             // one field too many
    bad.push_back(good + ",0");                                            // one field too many
    bad.push_back(join(std::vector<std::string>(f.begin(), f.end() - 1))); // one too few
    for (size_t i : {size_t(1), size_t(f.size() - 1)}) {
        auto g = f;
        g[i] = "zz"; // not hexadecimal
        bad.push_back(join(g));
        g[i] = "";
        bad.push_back(join(g));
        g[i] = " 1";
        bad.push_back(join(g));
        g[i] = "-1";
        bad.push_back(join(g));
    }
    auto g = f;
    g.back() = "100"; // a block byte that does not fit
    bad.push_back(join(g));
    g = f;
    g[1] = o.fields == 138 ? "10000000000000000" : "100000000"; // wider than its field
    bad.push_back(join(g));

    Ctx before = c;
    LogCapture cap;
    for (const auto &b : bad) {
        EXPECT_EQ(o.set(&c, b.c_str()), -1) << "[" << b << "]";
        EXPECT_EQ(memcmp(&c, &before, sizeof(c)), 0) << "[" << b << "]";
    }
    EXPECT_EQ(o.set(&c, nullptr), -1);
    // Leading zeros and upper case still name the same values.
    g = f;
    g[1] = "000" + g[1];
    for (auto &ch : g[2])
        ch = char(toupper(ch));
    EXPECT_EQ(o.set(&c, join(g).c_str()), 0);
    EXPECT_EQ(text_of(o, c), good);
}

TEST(DigestState, ResumeEqualsOnePass)
{
    for (int portable : {0, 1}) {
        int prev = hash_accel_force_portable(portable);
        check_resume(kMd5);
        check_resume(kSha1);
        check_resume(kSha256);
        check_resume(kSha512);
        check_resume(kSm3);
        hash_accel_force_portable(prev);
    }
}

TEST(DigestState, FieldCountsAndLongestTexts)
{
    check_layout(kMd5);
    check_layout(kSha1);
    check_layout(kSha256);
    check_layout(kSha512);
    check_layout(kSm3);
}

TEST(DigestState, InvalidTextsAreRefused)
{
    check_refusals(kMd5);
    check_refusals(kSha1);
    check_refusals(kSha256);
    check_refusals(kSha512);
    check_refusals(kSm3);
}

TEST(DigestState, FreshTexts)
{
    pl_md5_ctx_t m;
    pl_md5_init(&m);
    std::string want = "67452301,efcdab89,98badcfe,10325476,0,0,";
    for (int i = 0; i < 63; i++)
        want += "0,";
    want += "0";
    EXPECT_EQ(text_of(kMd5, m), want);

    pl_sha256_ctx_t s;
    pl_sha256_init(&s);
    std::string t = text_of(kSha256, s);
    EXPECT_EQ(t.rfind("0,6a09e667,bb67ae85,", 0), 0u) << t;
    EXPECT_EQ(split(t)[9], "0");

    pl_sm3_ctx_t s3;
    pl_sm3_init(&s3);
    EXPECT_EQ(text_of(kSm3, s3).rfind("0,0,7380166f,", 0), 0u);
}

TEST(DigestState, CountsAndFillLevels)
{
    std::vector<u8> d = random_bytes(200, 3);
    pl_sha256_ctx_t s;
    pl_sha256_init(&s);
    pl_sha256_update(&s, d.data(), 100);
    auto f = split(text_of(kSha256, s));
    EXPECT_EQ(f[0], "320"); // 800 bits
    EXPECT_EQ(f[9], "24");  // 36 bytes waiting
    char first[3];
    snprintf(first, sizeof(first), "%x", d[64]);
    EXPECT_EQ(f[10], first); // the block starts with byte 64 of the input

    pl_sm3_ctx_t m;
    pl_sm3_init(&m);
    pl_sm3_update(&m, d.data(), 200);
    EXPECT_EQ(split(text_of(kSm3, m))[0], "c8"); // bytes for SM3

    pl_sha512_ctx_t s5;
    pl_sha512_init(&s5);
    pl_sha512_update(&s5, d.data(), 200);
    auto g = split(text_of(kSha512, s5));
    EXPECT_EQ(g[8], "640");
    EXPECT_EQ(g[9], "0");
}

TEST(DigestState, Sha256BufferedLengthOf64IsRefused)
{
    pl_sha256_ctx_t s;
    pl_sha256_init(&s);
    auto f = split(text_of(kSha256, s));
    pl_sha256_ctx_t before = s;
    f[9] = "40";
    EXPECT_EQ(pl_sha256_set_ctx(&s, join(f).c_str()), -1);
    EXPECT_EQ(memcmp(&s, &before, sizeof(s)), 0);
    f[9] = "3f";
    EXPECT_EQ(pl_sha256_set_ctx(&s, join(f).c_str()), 0);
}

// --- XXH3-128 ---------------------------------------------------------------

struct XxhDeleter {
    void operator()(pl_xxh3_128_state_t *s) const { pl_xxh3_128_free(s); }
};
using XxhPtr = std::unique_ptr<pl_xxh3_128_state_t, XxhDeleter>;

std::string xxh_text(const pl_xxh3_128_state_t *st)
{
    char buf[PL_XXH3_128_CTX_TEXT_SIZE];
    EXPECT_EQ(pl_xxh3_128_get_ctx(st, buf, sizeof(buf)), 0);
    return buf;
}

TEST(DigestState, Xxh3ResumeEqualsOnePass)
{
    std::vector<u8> d = random_bytes(20000, 21);
    for (size_t split :
         {0, 1, 63, 64, 65, 239, 240, 241, 255, 256, 257, 1023, 1024, 1025, 4096, 10000, 20000}) {
        SCOPED_TRACE(split);
        XxhPtr a(pl_xxh3_128_new());
        ASSERT_TRUE(a);
        pl_xxh3_128_update(a.get(), d.data(), u32(split));
        std::string t = xxh_text(a.get());
        ASSERT_EQ(t.size(), 1152u);
        XxhPtr b(pl_xxh3_128_new());
        ASSERT_EQ(pl_xxh3_128_set_ctx(b.get(), t.c_str()), 0);
        pl_xxh3_128_update(b.get(), d.data() + split, u32(d.size() - split));
        u8 got[16], want[16];
        pl_xxh3_128_final(b.get(), got);
        pl_xxh3_128(d.data(), u32(d.size()), want);
        EXPECT_EQ(memcmp(got, want, 16), 0);
    }
}

TEST(DigestState, Xxh3TextKeepsNoAddress)
{
    XxhPtr a(pl_xxh3_128_new());
    pl_xxh3_128_update(a.get(), "abc", 3);
    std::string t = xxh_text(a.get());
    // The last 8 bytes of the record are the secret reference.
    EXPECT_EQ(t.substr(1152 - 16), std::string(16, '0'));
    // A text that carries an address there loads, and the address is not used.
    t.replace(1152 - 16, 16, "efbeaddeefbeadde");
    XxhPtr b(pl_xxh3_128_new());
    ASSERT_EQ(pl_xxh3_128_set_ctx(b.get(), t.c_str()), 0);
    u8 got[16], want[16];
    pl_xxh3_128_final(b.get(), got);
    pl_xxh3_128("abc", 3, want);
    EXPECT_EQ(memcmp(got, want, 16), 0);
}

// Field offsets in the text (two digits per byte) of the 0.8.1 record.
constexpr size_t kBufferedAt = 2 * offsetof(XXH3_state_t, bufferedSize);
constexpr size_t kStripesAt = 2 * offsetof(XXH3_state_t, nbStripesSoFar);

std::string le_hex(u64 v, size_t bytes)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < bytes; i++) {
        snprintf(b, sizeof(b), "%02x", unsigned(v >> (8 * i)) & 0xFF);
        s += b;
    }
    return s;
}

// A copy of text with the running fields set (-1 leaves a field as it is).
std::string xxh_with(std::string t, i64 buffered, i64 stripes, i64 total)
{
    if (buffered >= 0)
        t.replace(kBufferedAt, 8, le_hex(u64(buffered), 4));
    if (stripes >= 0)
        t.replace(kStripesAt, 16, le_hex(u64(stripes), 8));
    if (total >= 0)
        t.replace(2 * offsetof(XXH3_state_t, totalLen), 16, le_hex(u64(total), 8));
    return t;
}

TEST(DigestState, Xxh3BadTextsAreRefused)
{
    XxhPtr a(pl_xxh3_128_new());
    std::vector<u8> d = random_bytes(3000, 22);
    pl_xxh3_128_update(a.get(), d.data(), 3000);
    const std::string good = xxh_text(a.get());
    std::string flipped = good;
    flipped[100] = 'g';
    // 3000 bytes: 2944 consumed (46 stripes, 14 into the third block), 56 buffered.
    struct {
        std::string text;
        const char *log;
    } bad[] = {
        {"", "str_hex_decode_bin failed"},
        {good.substr(1), "str_hex_decode_bin failed"},
        {good.substr(2), "str_hex_decode_bin failed"},
        {good + "00", "str_hex_decode_bin failed"},
        {flipped, "str_hex_decode_bin failed"},
        {xxh_with(good, 257, -1, -1), "xxh3 state"},
        {xxh_with(good, -1, 16, -1), "xxh3 state"}, // 16 stripes per block: the default secret
        {xxh_with(good, -1, i64(~0ull >> 1), -1), "xxh3 state"},
        // Nothing buffered although input was consumed: the library always
        // keeps the last bytes, and its digest would read a stripe it never had.
        {xxh_with(good, 0, 14, 2944), "xxh3 state"},
        {xxh_with(good, 0, 0, 241), "xxh3 state"},
        {xxh_with(good, 0, 0, 300), "xxh3 state"},
        // Buffered and total disagree, or the stripe count does not follow.
        {xxh_with(good, 100, 0, 200), "xxh3 state"},
        {xxh_with(good, 56, 13, 3000), "xxh3 state"},
        {xxh_with(good, 55, 14, 3000), "xxh3 state"},
        {xxh_with(good, 10, 1, 10), "xxh3 state"},
    };

    XxhPtr s(pl_xxh3_128_new());
    pl_xxh3_128_update(s.get(), "keep", 4);
    std::string before = xxh_text(s.get());
    for (const auto &b : bad) {
        SCOPED_TRACE(&b - bad);
        LogCapture cap;
        EXPECT_EQ(pl_xxh3_128_set_ctx(s.get(), b.text.c_str()), -1);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", b.log)) << cap.dump();
        EXPECT_EQ(xxh_text(s.get()), before);
    }
    // The state itself and the extremes of a sound state load.
    EXPECT_EQ(pl_xxh3_128_set_ctx(s.get(), good.c_str()), 0);
    EXPECT_EQ(pl_xxh3_128_set_ctx(s.get(), xxh_with(good, 256, 15, 256 + 15 * 64).c_str()), 0);
    EXPECT_EQ(pl_xxh3_128_set_ctx(s.get(), xxh_with(good, 256, 0, 256).c_str()), 0);
    EXPECT_EQ(pl_xxh3_128_set_ctx(s.get(), xxh_with(good, 1, 0, 1 + 64 * 16).c_str()), 0);
    EXPECT_EQ(pl_xxh3_128_set_ctx(s.get(), xxh_with(good, 0, 0, 0).c_str()), 0);
}

// Every state the library leaves after a run of updates loads again: the
// load checks hold for all of them.
TEST(DigestState, Xxh3LibraryStatesLoad)
{
    std::mt19937 rng(77);
    std::vector<u8> d = random_bytes(40000, 24);
    XxhPtr s(pl_xxh3_128_new());
    for (int run = 0; run < 40; run++) {
        XxhPtr a(pl_xxh3_128_new());
        size_t off = 0;
        while (off < d.size()) {
            size_t n = std::min<size_t>(d.size() - off, rng() % (run < 20 ? 300 : 5000));
            pl_xxh3_128_update(a.get(), d.data() + off, u32(n));
            off += n;
            ASSERT_EQ(pl_xxh3_128_set_ctx(s.get(), xxh_text(a.get()).c_str()), 0) << off;
        }
    }
}

TEST(DigestState, Xxh3ShortBufferIsRefused)
{
    XxhPtr a(pl_xxh3_128_new());
    std::vector<char> buf(1200, 'x');
    LogCapture cap;
    EXPECT_EQ(pl_xxh3_128_get_ctx(a.get(), buf.data(), 1152), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "str_bin_encode_hex failed")) << cap.dump();
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1152], 'x');
}

// Random states within and around the bounds: whatever loads must hash and
// digest without leaving the library's buffers (ASan watches).
TEST(DigestState, Xxh3LoadedStatesStayInBounds)
{
    std::mt19937_64 rng(2024);
    XxhPtr a(pl_xxh3_128_new());
    std::vector<u8> d = random_bytes(5000, 23);
    pl_xxh3_128_update(a.get(), d.data(), 1234);
    const std::string good = xxh_text(a.get());
    XxhPtr s(pl_xxh3_128_new());
    int loaded = 0;
    for (int it = 0; it < 3000; it++) {
        std::string t = good;
        for (int k = int(rng() % 6); k > 0; k--) {
            size_t pos = rng() % 576;
            t.replace(2 * pos, 2, le_hex(rng() & 0xFF, 1));
        }
        // Mostly sound running fields (so that many load), some off by a
        // little, some at random.
        u64 total = rng() % 3 ? rng() % 3000 : rng() >> (1 + rng() % 63);
        u64 buffered = total, stripes = 0;
        if (total > 256) {
            buffered = 1 + (total - 1) % 64 + 64 * (rng() % 4);
            stripes = ((total - buffered) / 64) % 16;
        }
        switch (rng() % 8) {
        case 0:
            buffered = rng() % 300;
            break;
        case 1:
            stripes = rng() % 20;
            break;
        case 2:
            total += rng() % 3 - 1;
            break;
        }
        t = xxh_with(t, i64(buffered), i64(stripes), i64(total));
        LogCapture cap;
        if (pl_xxh3_128_set_ctx(s.get(), t.c_str()) != 0)
            continue;
        loaded++;
        u8 out[16];
        pl_xxh3_128_final(s.get(), out);
        pl_xxh3_128_update(s.get(), d.data(), u32(rng() % 5000));
        pl_xxh3_128_final(s.get(), out);
    }
    EXPECT_GT(loaded, 1000);
}

} // namespace
