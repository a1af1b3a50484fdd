// XTS decryption of 1 GiB: the device cipher (XTS-AES-256, 512-byte data
// units) against what `openssl speed -evp aes-128-xts` measures, OpenSSL's
// AES-128-XTS over 16 KiB buffers on one thread, raced in turns on the same
// bytes (kp_bench::race). "/pool" hands the cipher 1 MiB requests, as large
// block reads do (split over cipher_thread_pool); "/serial" 64 KiB requests,
// which stay on the calling thread. "cli" is the rate that `openssl speed`
// itself prints, measured once, and "ratio_cli" the project's rate over it.
// "/serial_vs_aes256" races against OpenSSL's AES-256-XTS instead: the
// device cipher has 14 AES rounds to AES-128's 10, and a new data unit (an
// OpenSSL re-init) every 512 bytes where `openssl speed` has one per 16 KiB.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench_util.h"
#include "libcrypt/crypt_bs2.h"

namespace
{

constexpr size_t kBuf = 64u << 20; // decrypted 16 times: 1 GiB a call
constexpr size_t kRounds = 16;
constexpr double kWork = double(kBuf) * kRounds;

std::vector<u8> &buffer()
{
    static std::vector<u8> b = [] {
        std::vector<u8> v(kBuf);
        std::mt19937_64 rng(5);
        for (size_t i = 0; i < v.size(); i += 8) {
            const u64 x = rng();
            memcpy(&v[i], &x, 8);
        }
        return v;
    }();
    return b;
}

// Bytes per second that `openssl speed -evp aes-128-xts -bytes 16384` prints
// (its -mr form: "+F:n:AES-128-XTS:<bytes per second>"), 0 if unknown.
double openssl_speed_cli()
{
    static const double rate = [] {
        const std::string out = kp_bench::scratch_path("xts_speed.txt");
        FILE *fp = fopen(out.c_str(), "w");
        if (fp == nullptr)
            return 0.0;
        const pid_t pid = kp_bench::spawn(
            {"openssl", "speed", "-mr", "-seconds", "3", "-bytes", "16384", "-evp", "aes-128-xts"},
            -1, fileno(fp));
        fclose(fp);
        if (pid < 0)
            return 0.0;
        kp_bench::reap(pid);
        fp = fopen(out.c_str(), "r");
        double bps = 0;
        char line[512];
        while (fp != nullptr && fgets(line, sizeof line, fp) != nullptr) {
            const char *p = strstr(line, ":AES-128-XTS:");
            if (strncmp(line, "+F:", 3) == 0 && p != nullptr)
                bps = atof(p + strlen(":AES-128-XTS:"));
        }
        if (fp != nullptr)
            fclose(fp);
        return bps;
    }();
    return rate;
}

void BM_xts_decrypt_1GiB(benchmark::State &state, u32 request, const char *reference)
{
    u8 key[64];
    for (u32 i = 0; i < sizeof key; i++)
        key[i] = (u8)(i * 29 + 3);
    cipher_bs_t *c = cipher_bs_open("aes");
    if (c == nullptr || cipher_bs_set_key(c, key, sizeof key) != 0) {
        state.SkipWithError("cipher_bs_open failed");
        return;
    }
    EVP_CIPHER *xts = EVP_CIPHER_fetch(nullptr, reference, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    u8 iv[16] = {};
    if (xts == nullptr || ctx == nullptr ||
        EVP_CipherInit_ex2(ctx, xts, key, iv, 0, nullptr) != 1) {
        state.SkipWithError("OpenSSL's XTS not available");
        return;
    }
    u8 *p = buffer().data();
    bool ok = true;
    kp_bench::race(
        state, kWork,
        [&] {
            for (size_t r = 0; r < kRounds; r++)
                for (size_t off = 0; off < kBuf; off += request)
                    ok = cipher_bs_decrypt(c, off, p + off, request) == 0 && ok;
        },
        [&] {
            for (size_t r = 0; r < kRounds; r++)
                for (size_t off = 0; off < kBuf; off += 16384) {
                    int n = 0;
                    ok = EVP_CipherUpdate(ctx, p + off, &n, p + off, 16384) == 1 && ok;
                }
        });
    if (!ok)
        state.SkipWithError("decryption failed");
    const double cli = openssl_speed_cli();
    const double pl = state.counters["pl"];
    state.counters["cli"] = benchmark::Counter(cli);
    state.counters["ratio_cli"] = cli > 0 ? pl / cli : 0;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(xts);
    cipher_bs_close(c);
}

} // namespace

BENCHMARK_CAPTURE(BM_xts_decrypt_1GiB, pool, 1u << 20, "AES-128-XTS")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_xts_decrypt_1GiB, serial, 64u << 10, "AES-128-XTS")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The same cipher strength on both sides (the device cipher is AES-256).
BENCHMARK_CAPTURE(BM_xts_decrypt_1GiB, serial_vs_aes256, 64u << 10, "AES-256-XTS")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
