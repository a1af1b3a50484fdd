// Digests against the reference tools on the same bytes: md5sum, sha1sum,
// sha256sum, sha512sum, openssl dgst -sm3 and libxxhash itself, on both the
// SHA-extension and the portable code paths.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include "libpal/hash/digest.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

std::string tmp_path(const std::string &name)
{
    const char *dir = getenv("KP_TEST_TMP");
    std::string d = dir && *dir ? dir : "/tmp";
    std::string mk = "mkdir -p '" + d + "'";
    if (system(mk.c_str()) != 0)
        d = "/tmp";
    return d + "/digest_" + std::to_string(getpid()) + "_" + name;
}

std::string run(const std::string &cmd)
{
    return kp_test::sh_raw(cmd);
}

std::string hex(const std::vector<u8> &d)
{
    static const char h[] = "0123456789abcdef";
    std::string s;
    for (u8 b : d) {
        s += h[b >> 4];
        s += h[b & 15];
    }
    return s;
}

std::vector<u8> random_bytes(size_t n, u32 seed)
{
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    for (auto &b : v)
        b = u8(rng());
    return v;
}

template <typename Ctx, void (*Init)(Ctx *), void (*Update)(Ctx *, const void *, u32),
          void (*Final)(Ctx *, u8 *), size_t N>
struct Streaming {
    static std::vector<u8> pieces(const u8 *p, size_t n, u32 seed)
    {
        Ctx c;
        Init(&c);
        std::mt19937 rng(seed);
        size_t off = 0;
        // Mostly small pieces, now and then a large one.
        while (off < n) {
            size_t piece = std::min<size_t>(n - off, rng() % 5 ? rng() % 200 : rng() % 300000);
            Update(&c, p + off, u32(piece));
            off += piece;
        }
        std::vector<u8> out(N);
        Final(&c, out.data());
        return out;
    }
};

template <void (*OneShot)(const void *, u32, u8 *), size_t N>
std::vector<u8> one_shot(const u8 *p, size_t n)
{
    std::vector<u8> out(N);
    OneShot(p, u32(n), out.data());
    return out;
}

void xxh_final(pl_xxh3_128_state_t **st, u8 *out)
{
    pl_xxh3_128_final(*st, out);
    pl_xxh3_128_free(*st);
}
void xxh_init(pl_xxh3_128_state_t **st)
{
    *st = pl_xxh3_128_new();
}
void xxh_update(pl_xxh3_128_state_t **st, const void *d, u32 n)
{
    pl_xxh3_128_update(*st, d, n);
}

struct Algo {
    const char *name;
    const char *tool; // prints the hex digest as its first word; NULL: libxxhash
    std::vector<u8> (*oneshot)(const u8 *, size_t);
    std::vector<u8> (*pieces)(const u8 *, size_t, u32);
};

const Algo kAlgos[] = {
    {"md5", "md5sum <", one_shot<pl_md5, 16>,
     Streaming<pl_md5_ctx_t, pl_md5_init, pl_md5_update, pl_md5_final, 16>::pieces},
    {"sha1", "sha1sum <", one_shot<pl_sha1, 20>,
     Streaming<pl_sha1_ctx_t, pl_sha1_init, pl_sha1_update, pl_sha1_final, 20>::pieces},
    {"sha256", "sha256sum <", one_shot<pl_sha256, 32>,
     Streaming<pl_sha256_ctx_t, pl_sha256_init, pl_sha256_update, pl_sha256_final, 32>::pieces},
    {"sha512", "sha512sum <", one_shot<pl_sha512, 64>,
     Streaming<pl_sha512_ctx_t, pl_sha512_init, pl_sha512_update, pl_sha512_final, 64>::pieces},
    {"sm3", "openssl dgst -sm3 -r", one_shot<pl_sm3, 32>,
     Streaming<pl_sm3_ctx_t, pl_sm3_init, pl_sm3_update, pl_sm3_final, 32>::pieces},
    {"xxh3_128", nullptr, one_shot<pl_xxh3_128, 16>,
     Streaming<pl_xxh3_128_state_t *, xxh_init, xxh_update, xxh_final, 16>::pieces},
};

std::string reference(const Algo &a, const std::vector<u8> &data)
{
    if (!a.tool) {
        XXH128_canonical_t c;
        XXH128_canonicalFromHash(&c, XXH3_128bits(data.data(), data.size()));
        return hex(std::vector<u8>(c.digest, c.digest + 16));
    }
    std::string path = tmp_path(a.name);
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!f)
        return "";
    if (!data.empty())
        fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    std::string out = run(std::string(a.tool) + " '" + path + "'");
    unlink(path.c_str());
    return out.substr(0, out.find_first_of(" \n"));
}

class DigestPaths : public ::testing::TestWithParam<int>
{
  protected:
    void SetUp() override { prev_ = hash_accel_force_portable(GetParam()); }
    void TearDown() override { hash_accel_force_portable(prev_); }
    int prev_ = 0;
};

TEST_P(DigestPaths, MatchReferenceTools)
{
    // Empty, one block and its padding boundaries (56 / 112 bytes of the
    // 64- and 128-byte blocks), XXH3's 240 / 256-byte thresholds, and a few MiB.
    const size_t lens[] = {0,   1,   3,   55,   56,   57,   63,   64,    65,
                           111, 112, 113, 127,  128,  129,  239,  240,   241,
                           255, 256, 257, 1000, 1024, 4095, 4096, 65537, 3 * 1048576 + 5};
    for (size_t len : lens) {
        std::vector<u8> data = random_bytes(len, u32(len) * 31 + 1);
        for (const auto &a : kAlgos) {
            SCOPED_TRACE(std::string(a.name) + " len " + std::to_string(len));
            std::string ref = reference(a, data);
            ASSERT_FALSE(ref.empty());
            EXPECT_EQ(hex(a.oneshot(data.data(), len)), ref);
            EXPECT_EQ(hex(a.pieces(data.data(), len, u32(len))), ref);
        }
    }
}

TEST_P(DigestPaths, PublishedVectors)
{
    struct V {
        const Algo *a;
        const char *in;
        const char *out;
    };
    const V vs[] = {
        {&kAlgos[0], "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {&kAlgos[1], "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {&kAlgos[2], "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {&kAlgos[3], "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {&kAlgos[4], "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {&kAlgos[1], "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {&kAlgos[2], "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto &v : vs) {
        SCOPED_TRACE(std::string(v.a->name) + " " + v.in);
        std::vector<u8> d(v.in, v.in + strlen(v.in));
        EXPECT_EQ(hex(v.a->oneshot(d.data(), d.size())), v.out);
    }
}

// Random lengths from odd addresses, one-shot and streamed, against the
// tools: the unrolled SM3 and the vector-scheduled SHA-512 load their words
// unaligned, and XXH3 runs libxxhash's dispatching entries.
TEST_P(DigestPaths, RandomLengthsAtOddAddresses)
{
    std::mt19937 rng(GetParam() + 11);
    std::vector<u8> data = random_bytes(300000 + 8, 12);
    for (int i = 0; i < 6; i++) {
        size_t off = 1 + rng() % 7;
        size_t len = i < 3 ? rng() % 1000 : rng() % 300000;
        std::vector<u8> piece(data.begin() + long(off), data.begin() + long(off + len));
        for (const auto &a : kAlgos) {
            if (strcmp(a.name, "sm3") != 0 && strcmp(a.name, "sha512") != 0 &&
                strcmp(a.name, "xxh3_128") != 0)
                continue;
            SCOPED_TRACE(std::string(a.name) + " len " + std::to_string(len) + " off " +
                         std::to_string(off));
            std::string ref = reference(a, piece);
            ASSERT_FALSE(ref.empty());
            EXPECT_EQ(hex(a.oneshot(data.data() + off, len)), ref);
            EXPECT_EQ(hex(a.pieces(data.data() + off, len, u32(len))), ref);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, DigestPaths, ::testing::Values(0, 1),
                         [](const auto &info) { return info.param ? "portable" : "accelerated"; });

TEST(Digest, Md5Str)
{
    char out[33] = "junk";
    EXPECT_STREQ(pl_md5_str("", out), "");
    EXPECT_STREQ(pl_md5_str("abc", out), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_STREQ(pl_md5_str(nullptr, out), "");
}

TEST(Digest, FinalisedContexts)
{
    // MD5 and SHA-1 wipe the whole context; a NULL output leaves SHA-512 as it was.
    pl_md5_ctx_t m;
    pl_md5_init(&m);
    pl_md5_update(&m, "abc", 3);
    u8 d[64];
    pl_md5_final(&m, d);
    pl_md5_ctx_t zero_m{};
    EXPECT_EQ(memcmp(&m, &zero_m, sizeof(m)), 0);
    pl_sha1_ctx_t s1;
    pl_sha1_init(&s1);
    pl_sha1_update(&s1, "abc", 3);
    pl_sha1_final(&s1, d);
    pl_sha1_ctx_t zero_s1{};
    EXPECT_EQ(memcmp(&s1, &zero_s1, sizeof(s1)), 0);

    pl_sha512_ctx_t s5;
    pl_sha512_init(&s5);
    pl_sha512_update(&s5, "abc", 3);
    pl_sha512_ctx_t before = s5;
    pl_sha512_final(&s5, nullptr);
    EXPECT_EQ(memcmp(&s5, &before, sizeof(s5)), 0);
    pl_sha512_final(&s5, d);
    EXPECT_EQ(d[0], 0xdd);
}

TEST(Digest, Xxh3DigestLeavesStateUsable)
{
    std::vector<u8> data = random_bytes(5000, 5);
    pl_xxh3_128_state_t *st = pl_xxh3_128_new();
    ASSERT_NE(st, nullptr);
    u8 mid[16], end[16], ref[16];
    pl_xxh3_128_update(st, data.data(), 2000);
    pl_xxh3_128_final(st, mid);
    pl_xxh3_128(data.data(), 2000, ref);
    EXPECT_EQ(memcmp(mid, ref, 16), 0);
    EXPECT_EQ(pl_xxh3_128_update(st, data.data() + 2000, 3000), 0);
    pl_xxh3_128_final(st, end);
    pl_xxh3_128(data.data(), 5000, ref);
    EXPECT_EQ(memcmp(end, ref, 16), 0);
    pl_xxh3_128_free(st);
}

TEST(Digest, Xxh64AndTableHashes)
{
    std::vector<u8> data = random_bytes(1000, 6);
    for (u32 n : {0u, 1u, 31u, 32u, 33u, 1000u})
        EXPECT_EQ(hash_xxh64(data.data(), n), XXH64(data.data(), n, 0)) << n;
    EXPECT_EQ(hash_murmur2(nullptr, 5), 0u);
    EXPECT_EQ(hash_murmur2("abc", 0), 0u);
    EXPECT_EQ(hash_one_at_a_time(nullptr, 3), 0u);
    // Jenkins one-at-a-time of "a", worked by hand from its definition.
    EXPECT_EQ(hash_one_at_a_time("a", 1), 0xca2e9442u);
    // MurmurHash3 x86_128, seed 0, first word: the empty input hashes to 0.
    EXPECT_EQ(hash_murmur3_128("", 0), 0u);
}

} // namespace

namespace
{

bool cpuinfo_has(const char *flag)
{
    FILE *f = fopen("/proc/cpuinfo", "r");
    if (!f)
        return false;
    char line[4096];
    bool found = false;
    while (!found && fgets(line, sizeof(line), f))
        found = strncmp(line, "flags", 5) == 0 && strstr(line, (std::string(" ") + flag).c_str());
    fclose(f);
    return found;
}

// The path tests above only cover the accelerated code where it is chosen.
TEST(DigestAccel, ChosenWhereTheCpuHasIt)
{
    EXPECT_EQ(hash_accel_sha(), cpuinfo_has("sha_ni") ? 1 : 0);
    EXPECT_EQ(hash_accel_crc32c(), cpuinfo_has("sse4_2") ? 1 : 0);
    int prev = hash_accel_force_portable(1);
    EXPECT_EQ(hash_accel_sha(), 0);
    EXPECT_EQ(hash_accel_crc32c(), 0);
    hash_accel_force_portable(prev);
}

} // namespace
