// Checksums and digests over 1 MiB, each raced against a reference on the
// same buffer (see kp_bench::race; "ratio" is the speed ratio project /
// reference):
//   MD5, SHA-1, SHA-256, SHA-512, SM3   OpenSSL's EVP digests
//   CRC-32                              zlib's crc32
//   CRC-32C                             a loop of the SSE4.2 crc32 instruction
//                                       written here (no Debian library has one)
//   XXH3-128                            libxxhash's run-time dispatching entry
//   CRC-64                              a plain byte table written here (no
//                                       library of this machine has the Jones CRC)
// "/portable" races the forced portable code path against the same reference;
// "/unaligned" hashes from an odd address.
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <openssl/evp.h>
#include <xxh_x86dispatch.h>
#include <zlib.h>

#include "bench_util.h"
#include "libpal/hash/digest.h"

namespace
{

constexpr size_t kSize = 1 << 20;

// One extra byte so that the odd-address runs hash the same length.
const std::vector<u8> &buffer()
{
    static const std::vector<u8> buf = [] {
        std::vector<u8> b(kSize + 64);
        std::mt19937 rng(1);
        for (auto &x : b)
            x = u8(rng());
        return b;
    }();
    return buf;
}

const u8 *data_at(int offset)
{
    return buffer().data() + offset;
}

// Runs fn with the portable paths forced when `portable`.
template <typename Fn> auto with_path(bool portable, Fn fn)
{
    return [portable, fn]() {
        int prev = hash_accel_force_portable(portable ? 1 : 0);
        fn();
        hash_accel_force_portable(prev);
    };
}

using one_shot_fn = void (*)(const void *, u32, u8 *);

void BM_digest(benchmark::State &state, one_shot_fn one_shot, const EVP_MD *md, bool portable,
               int offset)
{
    const u8 *p = data_at(offset);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    u8 out[EVP_MAX_MD_SIZE], ref[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    kp_bench::race(state, kSize,
                   with_path(portable,
                             [&] {
                                 one_shot(p, u32(kSize), out);
                                 benchmark::DoNotOptimize(out);
                             }),
                   [&] {
                       EVP_DigestInit_ex(ctx, md, nullptr);
                       EVP_DigestUpdate(ctx, p, kSize);
                       EVP_DigestFinal_ex(ctx, ref, &len);
                       benchmark::DoNotOptimize(ref);
                   });
    if (memcmp(out, ref, len) != 0)
        state.SkipWithError("digests differ");
    EVP_MD_CTX_free(ctx);
}

BENCHMARK_CAPTURE(BM_digest, md5, pl_md5, EVP_md5(), false, 0)->Name("md5");
BENCHMARK_CAPTURE(BM_digest, sha1, pl_sha1, EVP_sha1(), false, 0)->Name("sha1");
BENCHMARK_CAPTURE(BM_digest, sha1p, pl_sha1, EVP_sha1(), true, 0)->Name("sha1/portable");
BENCHMARK_CAPTURE(BM_digest, sha256, pl_sha256, EVP_sha256(), false, 0)->Name("sha256");
BENCHMARK_CAPTURE(BM_digest, sha256p, pl_sha256, EVP_sha256(), true, 0)->Name("sha256/portable");
BENCHMARK_CAPTURE(BM_digest, sha512, pl_sha512, EVP_sha512(), false, 0)->Name("sha512");
BENCHMARK_CAPTURE(BM_digest, sha512u, pl_sha512, EVP_sha512(), false, 1)->Name("sha512/unaligned");
BENCHMARK_CAPTURE(BM_digest, sha512p, pl_sha512, EVP_sha512(), true, 0)->Name("sha512/portable");
BENCHMARK_CAPTURE(BM_digest, sm3, pl_sm3, EVP_sm3(), false, 0)->Name("sm3");
BENCHMARK_CAPTURE(BM_digest, sm3u, pl_sm3, EVP_sm3(), false, 1)->Name("sm3/unaligned");
BENCHMARK_CAPTURE(BM_digest, sm3p, pl_sm3, EVP_sm3(), true, 0)->Name("sm3/portable");

// libxxhash's AVX2 code leaves the upper vector halves dirty; clearing them
// here keeps the reference from slowing whatever runs after it.
__attribute__((target("avx"))) void xxh_clear_upper()
{
    _mm256_zeroupper();
}

void BM_xxh3(benchmark::State &state)
{
    const u8 *p = data_at(int(state.range(0)));
    u8 out[16];
    XXH128_hash_t ref{};
    kp_bench::race(
        state, kSize,
        [&] {
            pl_xxh3_128(p, u32(kSize), out);
            benchmark::DoNotOptimize(out);
        },
        [&] {
            ref = XXH3_128bits_dispatch(p, kSize);
            xxh_clear_upper();
            benchmark::DoNotOptimize(ref);
        });
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, ref);
    if (memcmp(out, c.digest, 16) != 0)
        state.SkipWithError("digests differ");
}
BENCHMARK(BM_xxh3)->Name("xxh3_128")->Arg(0)->Arg(1);

// Streaming in 64 KiB pieces, as the file hashing does.
void BM_xxh3_stream(benchmark::State &state)
{
    const u8 *p = data_at(0);
    constexpr size_t kPiece = 64 << 10;
    pl_xxh3_128_state_t *pl = pl_xxh3_128_new();
    XXH3_state_t *ref = XXH3_createState();
    kp_bench::race(
        state, kSize,
        [&] {
            pl_xxh3_128_free(pl);
            pl = pl_xxh3_128_new();
            for (size_t off = 0; off < kSize; off += kPiece)
                pl_xxh3_128_update(pl, p + off, u32(kPiece));
            u8 out[16];
            pl_xxh3_128_final(pl, out);
            benchmark::DoNotOptimize(out);
        },
        [&] {
            XXH3_freeState(ref);
            ref = XXH3_createState();
            XXH3_128bits_reset(ref);
            for (size_t off = 0; off < kSize; off += kPiece)
                XXH3_128bits_update_dispatch(ref, p + off, kPiece);
            XXH128_hash_t h = XXH3_128bits_digest(ref);
            xxh_clear_upper();
            benchmark::DoNotOptimize(h);
        });
    pl_xxh3_128_free(pl);
    XXH3_freeState(ref);
}
BENCHMARK(BM_xxh3_stream)->Name("xxh3_128/stream");

void BM_crc32(benchmark::State &state)
{
    const bool portable = state.range(0) != 0;
    const u8 *p = data_at(int(state.range(1)));
    u32 a = 0, b = 0;
    kp_bench::race(state, kSize, with_path(portable, [&] { a = hash_crc32(p, u32(kSize), 0); }),
                   [&] { b = u32(crc32_z(0, p, kSize)); });
    if (a != b)
        state.SkipWithError("CRCs differ");
}
BENCHMARK(BM_crc32)
    ->Name("crc32")
    ->ArgNames({"portable", "offset"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0});

// One stream of the crc32 instruction, 8 bytes a step: the plain way to use it.
__attribute__((target("sse4.2"))) u32 crc32c_ref(const u8 *p, size_t n, u32 crc)
{
    u64 c = ~crc;
    for (; n >= 8; n -= 8, p += 8) {
        u64 v;
        memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
    }
    u32 c32 = u32(c);
    while (n--)
        c32 = _mm_crc32_u8(c32, *p++);
    return ~c32;
}

void BM_crc32c(benchmark::State &state)
{
    const bool portable = state.range(0) != 0;
    const u8 *p = data_at(0);
    u32 a = 0, b = 0;
    kp_bench::race(state, kSize, with_path(portable, [&] { a = hash_crc32c(p, u32(kSize), 0); }),
                   [&] { b = crc32c_ref(p, kSize, 0); });
    if (a != b)
        state.SkipWithError("CRCs differ");
}
BENCHMARK(BM_crc32c)->Name("crc32c")->ArgName("portable")->Arg(0)->Arg(1);

u64 crc64_ref(const u8 *p, size_t n, u64 crc)
{
    static const auto table = [] {
        std::vector<u64> t(256);
        for (u64 i = 0; i < 256; i++) {
            u64 c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? (c >> 1) ^ 0x95AC9329AC4BC9B5ull : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    while (n--)
        crc = table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

void BM_crc64(benchmark::State &state)
{
    const u8 *p = data_at(0);
    u64 a = 0, b = 0;
    kp_bench::race(
        state, kSize, [&] { a = hash_crc64(p, u32(kSize), 0); },
        [&] { b = crc64_ref(p, kSize, 0); });
    if (a != b)
        state.SkipWithError("CRCs differ");
}
BENCHMARK(BM_crc64)->Name("crc64");

} // namespace
