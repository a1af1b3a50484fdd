// XTS on OpenSSL's AES-ECB.
//
// A sector cipher on OpenSSL's XTS must re-initialise the context for every
// 512-byte unit, which costs more than the unit's AES rounds. Here the tweaks
// of a run of units are enciphered in one ECB call, the 32 masks of each unit
// are derived here (T times alpha, IEEE 1619), and the data goes through one
// ECB call between two mask passes: every AES operation stays OpenSSL's, at
// its bulk speed. Equal data and tweak keys need no special path.
//
// The mask passes have an SSE2 form (any x86-64) and an AVX-512 form that
// holds four masks per register (with AVX-512BW); the CPU is asked once.
#include <string.h>

#include <atomic>
#include <memory>
#include <new>

#include <immintrin.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "libcrypt/xts.h"
#include "liblog/log.h"
#include "libpal/basic/pl_coding.h"

namespace
{

// Units per ECB call: data and masks of a run, and the next run's data
// being fetched, stay in the L1 cache.
constexpr u32 kRun = 8;
// Units whose mask chains are interleaved: one chain alone waits on its own
// latency.
constexpr u32 kLanes = 8;
constexpr u32 kBlocks = XTS_UNIT / XTS_BLOCK;

struct ctx_free {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct cipher_free {
    void operator()(EVP_CIPHER *c) const { EVP_CIPHER_free(c); }
};
using ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, ctx_free>;
using cipher_ptr = std::unique_ptr<EVP_CIPHER, cipher_free>;

ctx_ptr new_ecb(const char *name, const u8 *key, int enc)
{
    cipher_ptr c(EVP_CIPHER_fetch(nullptr, name, nullptr));
    ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (c == nullptr || ctx == nullptr ||
        EVP_CipherInit_ex2(ctx.get(), c.get(), key, nullptr, enc, nullptr) != 1) {
        LOGE("%s: cipher set-up failed\n", name);
        return nullptr;
    }
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return ctx;
}

// In place; n is a multiple of 16 and fits an int.
bool ecb(EVP_CIPHER_CTX *ctx, u8 *p, u32 n)
{
    int out = 0;
    return EVP_CipherUpdate(ctx, p, &out, p, (int)n) == 1 && out == (int)n;
}

// T times alpha in GF(2^128), little-endian: a left shift by one bit, bit 63
// carried into bit 64, and 0x87 folded in when bit 127 falls out.
inline __m128i times_alpha(__m128i t)
{
    const __m128i fold = _mm_set_epi32(0, 1, 0, 0x87);
    __m128i carry = _mm_srai_epi32(t, 31);                     // each 32-bit lane: its top bit
    carry = _mm_shuffle_epi32(carry, _MM_SHUFFLE(0, 1, 0, 3)); // bit 127 to lane 0, 63 to 2
    return _mm_xor_si128(_mm_add_epi64(t, t), _mm_and_si128(carry, fold));
}

// The same place in the next run: the first mask pass is where the data
// comes in, with none of the cipher's work to hide the wait. Past the
// buffer's end it fetches unused bytes; a prefetch never faults.
inline void prefetch_next(const u8 *d)
{
    _mm_prefetch(reinterpret_cast<const char *>(d + kRun * XTS_UNIT), _MM_HINT_T0);
}

inline void mask_block(u8 *d, u8 *m, __m128i t)
{
    _mm_store_si128(reinterpret_cast<__m128i *>(m), t);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_xor_si128(v, t));
}

// Whole units, kLanes at a time: masks to m, data XORed with them.
void mask_lanes(u8 *d, u8 *m, const u8 *tweaks)
{
    __m128i t[kLanes];
    for (u32 k = 0; k < kLanes; k++)
        t[k] = _mm_load_si128(reinterpret_cast<const __m128i *>(tweaks + k * XTS_BLOCK));
    for (u32 j = 0; j < kBlocks; j++)
        for (u32 k = 0; k < kLanes; k++) {
            const u32 at = k * XTS_UNIT + j * XTS_BLOCK;
            if (j % 4 == 0)
                prefetch_next(d + at);
            mask_block(d + at, m + at, t[k]);
            t[k] = times_alpha(t[k]);
        }
}

// One unit of `blocks` cipher blocks (fewer than 32 only at a buffer's end).
void mask_unit(u8 *d, u8 *m, const u8 *tweak, u32 blocks)
{
    __m128i t = _mm_load_si128(reinterpret_cast<const __m128i *>(tweak));
    for (u32 j = 0; j < blocks; j++) {
        mask_block(d + j * XTS_BLOCK, m + j * XTS_BLOCK, t);
        t = times_alpha(t);
    }
}

// The second mask pass; it also clears the masks, which come from the tweak
// key, so none outlives its request.
void unmask(u8 *d, u8 *m, u32 n)
{
    const __m128i zero = _mm_setzero_si128();
    for (u32 i = 0; i < n; i += XTS_BLOCK) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + i));
        const __m128i t = _mm_load_si128(reinterpret_cast<const __m128i *>(m + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), _mm_xor_si128(v, t));
        _mm_store_si128(reinterpret_cast<__m128i *>(m + i), zero);
    }
}

#define XTS_AVX512 __attribute__((target("avx512f,avx512bw")))

// Shifts through GCC's vector operators: the shift intrinsics of GCC 12 trip
// its own uninitialised-value warning.
typedef u64 v8u64 __attribute__((vector_size(64)));

// Four consecutive masks [T, T a, T a^2, T a^3] times alpha^4: each 128-bit
// lane shifts left by four bits; the top bits of its low half enter its high
// half, and those that leave the lane come back as their carry-less product
// with 0x87 (at most 11 bits, no second fold).
XTS_AVX512 inline __m512i times_alpha4(__m512i t)
{
    const v8u64 x = (v8u64)t;
    const __m512i out = (__m512i)(x >> 60);
    const v8u64 up = (v8u64)_mm512_bslli_epi128(out, 8);  // bits 60-63 to 64-67
    const v8u64 top = (v8u64)_mm512_bsrli_epi128(out, 8); // bits 124-127 to 0-3
    return (__m512i)((x << 4) ^ up ^ top ^ (top << 1) ^ (top << 2) ^ (top << 7));
}

XTS_AVX512 void mask_lanes_avx512(u8 *d, u8 *m, const u8 *tweaks)
{
    __m512i t[kLanes];
    alignas(64) u8 four[4 * XTS_BLOCK];
    for (u32 k = 0; k < kLanes; k++) {
        __m128i tk = _mm_load_si128(reinterpret_cast<const __m128i *>(tweaks + k * XTS_BLOCK));
        for (u32 j = 0; j < 4; j++) {
            _mm_store_si128(reinterpret_cast<__m128i *>(four + j * XTS_BLOCK), tk);
            tk = times_alpha(tk);
        }
        t[k] = _mm512_load_si512(four);
    }
    OPENSSL_cleanse(four, sizeof four);
    for (u32 j = 0; j < kBlocks / 4; j++)
        for (u32 k = 0; k < kLanes; k++) {
            const u32 at = k * XTS_UNIT + j * 64;
            prefetch_next(d + at);
            _mm512_store_si512(m + at, t[k]);
            _mm512_storeu_si512(d + at, _mm512_xor_si512(_mm512_loadu_si512(d + at), t[k]));
            t[k] = times_alpha4(t[k]);
        }
}

XTS_AVX512 void unmask_avx512(u8 *d, u8 *m, u32 n)
{
    const __m512i zero = _mm512_setzero_si512();
    u32 i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i t = _mm512_load_si512(m + i);
        _mm512_storeu_si512(d + i, _mm512_xor_si512(_mm512_loadu_si512(d + i), t));
        _mm512_store_si512(m + i, zero);
    }
    unmask(d + i, m + i, n - i);
}

std::atomic<int> g_force_portable{0};

bool use_avx512()
{
    static const bool has =
        __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
    return has && g_force_portable.load(std::memory_order_relaxed) == 0;
}

} // namespace

struct xts_key_t {
    ctx_ptr enc, dec; // ECB with the data key
    ctx_ptr tweak;    // ECB encryption with the tweak key
    // Output of the tweak key: a request clears what it wrote.
    alignas(64) u8 tweaks[kRun * XTS_BLOCK];
    alignas(64) u8 masks[kRun * XTS_UNIT];

    int run(EVP_CIPHER_CTX *data, u8 *p, u64 len, u64 unit);
};

xts_key_t *xts_key_new(const u8 *key1, const u8 *key2, u32 key_bytes)
{
    if ((key_bytes != 16 && key_bytes != 32) || key1 == nullptr || key2 == nullptr)
        return nullptr;
    std::unique_ptr<xts_key_t> k(new (std::nothrow) xts_key_t);
    if (k == nullptr)
        return nullptr;
    const char *name = key_bytes == 16 ? "AES-128-ECB" : "AES-256-ECB";
    k->enc = new_ecb(name, key1, 1);
    k->dec = new_ecb(name, key1, 0);
    k->tweak = new_ecb(name, key2, 1);
    if (k->enc == nullptr || k->dec == nullptr || k->tweak == nullptr)
        return nullptr;
    return k.release();
}

void xts_key_free(xts_key_t *key)
{
    delete key;
}

int xts_key_t::run(EVP_CIPHER_CTX *data, u8 *p, u64 len, u64 unit)
{
    if (len % XTS_BLOCK != 0)
        return -1;
    const bool wide = use_avx512();
    // The first run's data comes in while its tweaks are made; the mask
    // passes fetch each next run.
    for (u64 at = 0; at < len && at < sizeof masks; at += 64)
        _mm_prefetch(reinterpret_cast<const char *>(p + at), _MM_HINT_T0);
    while (len > 0) {
        const u32 n = len < sizeof masks ? (u32)len : (u32)sizeof masks;
        const u32 units = (n + XTS_UNIT - 1) / XTS_UNIT;
        memset(tweaks, 0, units * XTS_BLOCK);
        for (u32 i = 0; i < units; i++)
            pl_put_le64(tweaks + i * XTS_BLOCK, unit + i);
        if (!ecb(tweak.get(), tweaks, units * XTS_BLOCK)) {
            OPENSSL_cleanse(tweaks, units * XTS_BLOCK);
            return -1;
        }
        const u32 whole = n / XTS_UNIT;
        u32 i = 0;
        for (; i + kLanes <= whole; i += kLanes) {
            u8 *d = p + i * XTS_UNIT, *m = masks + i * XTS_UNIT;
            if (wide)
                mask_lanes_avx512(d, m, tweaks + i * XTS_BLOCK);
            else
                mask_lanes(d, m, tweaks + i * XTS_BLOCK);
        }
        for (; i < units; i++) {
            const u32 blocks = i < whole ? kBlocks : (n % XTS_UNIT) / XTS_BLOCK;
            mask_unit(p + i * XTS_UNIT, masks + i * XTS_UNIT, tweaks + i * XTS_BLOCK, blocks);
        }
        OPENSSL_cleanse(tweaks, units * XTS_BLOCK);
        if (!ecb(data, p, n)) {
            OPENSSL_cleanse(masks, n);
            return -1;
        }
        if (wide)
            unmask_avx512(p, masks, n);
        else
            unmask(p, masks, n);
        p += n;
        len -= n;
        unit += units;
    }
    return 0;
}

int xts_encrypt(xts_key_t *key, void *buf, u64 len, u64 unit)
{
    return key->run(key->enc.get(), static_cast<u8 *>(buf), len, unit);
}

int xts_decrypt(xts_key_t *key, void *buf, u64 len, u64 unit)
{
    return key->run(key->dec.get(), static_cast<u8 *>(buf), len, unit);
}

int xts_accel_force_portable(int on)
{
    return g_force_portable.exchange(on != 0 ? 1 : 0);
}
