// The device cipher (XTS-AES-256, 512-byte data units, one key as data and
// tweak key) against OpenSSL's own AES-256-XTS doing the same work: one IV
// re-init and one update per 512-byte unit, as a sector cipher on the EVP
// interface must. Both run in turns on the same buffer (kp_bench::race);
// before the race, both outputs of the same input are compared.
//
//   ratio      race median, reference time / project time (wall clock)
//   cli        what `openssl speed -evp aes-256-xts -bytes 512` prints: one
//              update per 512 bytes with no IV change, in CPU time
//   ratio_cli  the project's rate over cli; "cpu_ratio_cli" takes the
//              project's rate in its own thread's CPU time (serial rows
//              only), as openssl speed counts, so a loaded machine does not
//              show as a slower cipher
//
// Rows: 4 KiB and 64 KiB requests stay on the calling thread; from 256 KiB
// ("_pool") the calling thread shares a request with cipher_thread_pool, so
// the ratio also holds the pool's gain. "vs_ecb" races the 64 KiB row
// against bare AES-256-ECB on the same bytes: the AES rounds with no XTS
// around them, the floor the device cipher builds on.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench_util.h"
#include "libcrypt/crypt_bs2.h"

namespace
{

constexpr size_t kBuf = 8u << 20; // stays in the last-level cache
constexpr size_t kPasses = 32;    // 256 MiB a call
constexpr double kWork = double(kBuf) * kPasses;
constexpr u32 kUnit = 512;

const std::vector<u8> &source()
{
    static const std::vector<u8> b = [] {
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

double thread_cpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Bytes per second that `openssl speed -evp aes-256-xts -bytes 512` prints
// (its -mr line "+F:n:AES-256-XTS:<rate>"), 0 if unknown.
double openssl_speed_cli(bool decrypt)
{
    const std::string out = kp_bench::scratch_path(decrypt ? "xts_speed_d.txt" : "xts_speed_e.txt");
    FILE *fp = fopen(out.c_str(), "w");
    if (fp == nullptr)
        return 0;
    std::vector<std::string> args = {"openssl", "speed", "-mr",  "-seconds",   "3",
                                     "-bytes",  "512",   "-evp", "aes-256-xts"};
    if (decrypt)
        args.insert(args.begin() + 2, "-decrypt");
    const pid_t pid = kp_bench::spawn(args, -1, fileno(fp));
    fclose(fp);
    if (pid < 0)
        return 0;
    kp_bench::reap(pid);
    fp = fopen(out.c_str(), "r");
    double bps = 0;
    char line[512];
    while (fp != nullptr && fgets(line, sizeof line, fp) != nullptr) {
        const char *p = strstr(line, ":AES-256-XTS:");
        if (strncmp(line, "+F:", 3) == 0 && p != nullptr)
            bps = atof(p + strlen(":AES-256-XTS:"));
    }
    if (fp != nullptr)
        fclose(fp);
    return bps;
}

double cli_rate(bool decrypt)
{
    static const double enc = openssl_speed_cli(false);
    static const double dec = openssl_speed_cli(true);
    return decrypt ? dec : enc;
}

struct evp_ctx {
    EVP_CIPHER *cipher = nullptr;
    EVP_CIPHER_CTX *ctx = nullptr;
    ~evp_ctx()
    {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
    bool init(const char *name, const u8 *key, int enc)
    {
        cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
        ctx = EVP_CIPHER_CTX_new();
        const u8 iv[16] = {};
        return cipher != nullptr && ctx != nullptr &&
               EVP_CipherInit_ex2(ctx, cipher, key, iv, enc, nullptr) == 1 &&
               EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    }
};

// OpenSSL as a sector cipher: a new tweak (the unit number) every 512 bytes.
bool evp_sectors(EVP_CIPHER_CTX *ctx, u8 *p, size_t len, u64 unit)
{
    u8 iv[16] = {};
    bool ok = true;
    for (size_t off = 0; off < len; off += kUnit, unit++) {
        for (int i = 0; i < 8; i++)
            iv[i] = (u8)(unit >> (8 * i));
        int n = 0;
        ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) == 1 &&
             EVP_CipherUpdate(ctx, p + off, &n, p + off, (int)kUnit) == 1 && ok;
    }
    return ok;
}

enum class ref_kind { xts, ecb };

void BM_xts(benchmark::State &state, bool decrypt, u32 request, ref_kind kind)
{
    u8 key[64];
    for (u32 i = 0; i < sizeof key; i++)
        key[i] = (u8)(i * 29 + 3);
    // The device cipher takes K (the first 32 bytes) as both keys. OpenSSL
    // enciphers only with two different keys, which costs the same.
    u8 ref_key[64];
    memcpy(ref_key, key, 32);
    for (u32 i = 0; i < 32; i++)
        ref_key[32 + i] = decrypt ? key[i] : (u8)~key[i];
    u8 kk[64];
    memcpy(kk, key, 32);
    memcpy(kk + 32, key, 32);

    cipher_bs_t *c = cipher_bs_open("aes");
    evp_ctx ref, check;
    const bool ref_ok = kind == ref_kind::xts ? ref.init("AES-256-XTS", ref_key, decrypt ? 0 : 1)
                                              : ref.init("AES-256-ECB", key, decrypt ? 0 : 1);
    if (c == nullptr || cipher_bs_set_key(c, key, sizeof key) != 0 || !ref_ok ||
        !check.init("AES-256-XTS", kk, 0)) {
        state.SkipWithError("cipher set-up failed");
        cipher_bs_close(c);
        return;
    }
    auto project = [&](u8 *p) {
        bool ok = true;
        for (size_t off = 0; off < kBuf; off += request)
            ok = (decrypt ? cipher_bs_decrypt(c, off, p + off, request)
                          : cipher_bs_encrypt(c, off, p + off, request)) == 0 &&
                 ok;
        return ok;
    };

    // Outputs first. Deciphering: both give the same bytes. Enciphering:
    // OpenSSL deciphers with K as both keys (which it allows) what the
    // project enciphered.
    std::vector<u8> mine = source(), theirs = source();
    bool same = project(mine.data());
    if (decrypt)
        same = same && evp_sectors(check.ctx, theirs.data(), kBuf, 0) && mine == theirs;
    else
        same = same && evp_sectors(check.ctx, mine.data(), kBuf, 0) && mine == source();
    if (!same) {
        state.SkipWithError("the project's output differs from OpenSSL's");
        cipher_bs_close(c);
        return;
    }

    std::vector<u8> buf = source();
    u8 *p = buf.data();
    bool ok = true;
    std::vector<double> cpu;
    kp_bench::race(
        state, kWork,
        [&] {
            const double t0 = thread_cpu();
            for (size_t r = 0; r < kPasses; r++)
                ok = project(p) && ok;
            cpu.push_back(thread_cpu() - t0);
        },
        [&] {
            for (size_t r = 0; r < kPasses; r++) {
                if (kind == ref_kind::xts) {
                    ok = evp_sectors(ref.ctx, p, kBuf, 0) && ok;
                    continue;
                }
                for (size_t off = 0; off < kBuf; off += request) {
                    int n = 0;
                    ok = EVP_CipherUpdate(ref.ctx, p + off, &n, p + off, (int)request) == 1 && ok;
                }
            }
        });
    cipher_bs_close(c);
    if (!ok) {
        state.SkipWithError("a cipher call failed");
        return;
    }
    if (kind != ref_kind::xts)
        return;
    const double cli = cli_rate(decrypt);
    const double pl = state.counters["pl"];
    state.counters["cli"] = benchmark::Counter(cli);
    state.counters["ratio_cli"] = cli > 0 ? pl / cli : 0;
    const double pl_cpu = kp_bench::median(cpu);
    if (request < CIPHER_BS_SHARED_MIN && cli > 0 && pl_cpu > 0)
        state.counters["cpu_ratio_cli"] = kWork / pl_cpu / cli;
}

const struct xts_row {
    const char *name;
    bool decrypt;
    u32 request;
    ref_kind kind;
} kRows[] = {
    {"dec_4k", true, 4096, ref_kind::xts},
    {"dec_64k", true, 64 << 10, ref_kind::xts},
    {"enc_64k", false, 64 << 10, ref_kind::xts},
    {"dec_256k_pool", true, 256 << 10, ref_kind::xts},
    {"dec_1m_pool", true, 1 << 20, ref_kind::xts},
    {"enc_1m_pool", false, 1 << 20, ref_kind::xts},
    {"dec_4m_pool", true, 4 << 20, ref_kind::xts},
    {"dec_64k_vs_ecb", true, 64 << 10, ref_kind::ecb},
};

[[maybe_unused]] const bool kRegistered = [] {
    for (const xts_row &r : kRows)
        benchmark::RegisterBenchmark((std::string("BM_xts/") + r.name).c_str(), BM_xts, r.decrypt,
                                     r.request, r.kind)
            ->Iterations(7)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    return true;
}();

} // namespace
