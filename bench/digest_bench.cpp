// Checksums and digests over 1 MiB, beside OpenSSL's EVP digests on the same
// buffer. "_portable" runs force the portable code paths.
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "libpal/hash/digest.h"

namespace
{

constexpr size_t kSize = 1 << 20;

const std::vector<u8> &buffer()
{
    static const std::vector<u8> buf = [] {
        std::vector<u8> b(kSize);
        std::mt19937 rng(1);
        for (auto &x : b)
            x = u8(rng());
        return b;
    }();
    return buf;
}

template <typename Fn> void run(benchmark::State &state, Fn fn)
{
    const std::vector<u8> &b = buffer();
    for (auto _ : state)
        fn(b.data(), b.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}

// Own digests; the argument 1 forces the portable paths.
template <size_t N, void (*OneShot)(const void *, u32, u8 *)> void BM_pl(benchmark::State &state)
{
    int prev = hash_accel_force_portable(int(state.range(0)));
    u8 out[N];
    run(state, [&](const u8 *p, size_t n) {
        OneShot(p, u32(n), out);
        benchmark::DoNotOptimize(out);
    });
    hash_accel_force_portable(prev);
}

void BM_openssl(benchmark::State &state, const EVP_MD *md)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    u8 out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    run(state, [&](const u8 *p, size_t n) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, p, n);
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    });
    EVP_MD_CTX_free(ctx);
}

BENCHMARK_TEMPLATE(BM_pl, 16, pl_md5)->Name("md5/pl")->Arg(0);
BENCHMARK_CAPTURE(BM_openssl, md5, EVP_md5())->Name("md5/openssl");
BENCHMARK_TEMPLATE(BM_pl, 20, pl_sha1)->Name("sha1/pl")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_openssl, sha1, EVP_sha1())->Name("sha1/openssl");
BENCHMARK_TEMPLATE(BM_pl, 32, pl_sha256)->Name("sha256/pl")->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(BM_openssl, sha256, EVP_sha256())->Name("sha256/openssl");
BENCHMARK_TEMPLATE(BM_pl, 64, pl_sha512)->Name("sha512/pl")->Arg(0);
BENCHMARK_CAPTURE(BM_openssl, sha512, EVP_sha512())->Name("sha512/openssl");
BENCHMARK_TEMPLATE(BM_pl, 32, pl_sm3)->Name("sm3/pl")->Arg(0);
BENCHMARK_CAPTURE(BM_openssl, sm3, EVP_sm3())->Name("sm3/openssl");
BENCHMARK_TEMPLATE(BM_pl, 16, pl_xxh3_128)->Name("xxh3_128/pl")->Arg(0);

template <u32 (*Crc)(const void *, u32, u32)> void BM_crc32(benchmark::State &state)
{
    int prev = hash_accel_force_portable(int(state.range(0)));
    run(state, [](const u8 *p, size_t n) { benchmark::DoNotOptimize(Crc(p, u32(n), 0)); });
    hash_accel_force_portable(prev);
}

BENCHMARK_TEMPLATE(BM_crc32, hash_crc32c)->Name("crc32c/pl")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_crc32, hash_crc32)->Name("crc32/pl")->Arg(0);

void BM_crc64(benchmark::State &state)
{
    run(state, [](const u8 *p, size_t n) { benchmark::DoNotOptimize(hash_crc64(p, u32(n), 0)); });
}
BENCHMARK(BM_crc64)->Name("crc64/pl");

} // namespace
