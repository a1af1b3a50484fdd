// Reflected CRCs by carry-less multiplication. Four 16-byte lanes run 64
// bytes apart; each step multiplies a lane by x^512 modulo the polynomial
// (two 64 x 64 products, one per half) and adds the next 64 bytes, which
// keeps the value of the message modulo the polynomial. The lanes are then
// folded into one, the 16 bytes left go through the caller's byte table with
// the tail. The constants are computed here from the polynomial.
#include "libpal/hash/hash_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace
{

struct fold_keys {
    u64 k512_lo, k512_hi; // 512 bits on (four lanes)
    u64 k128_lo, k128_hi; // 128 bits on (one lane)
};

// x^e modulo the polynomial of `width` bits (normal form, top bit implied),
// bit-reversed to the reflected form.
constexpr u64 xpow_mod_reflected(u64 poly_normal, int width, int e)
{
    const u64 top = u64(1) << (width - 1);
    const u64 mask = width == 64 ? ~u64(0) : (u64(1) << width) - 1;
    u64 r = 1;
    for (int i = 0; i < e; i++) {
        bool carry = r & top;
        r = (r << 1) & mask;
        if (carry)
            r ^= poly_normal;
    }
    u64 out = 0;
    for (int i = 0; i < width; i++)
        if (r & (u64(1) << i))
            out |= u64(1) << (width - 1 - i);
    return out;
}

// Keys to move a lane d bits on: one per 64-bit half of the lane. A 32-bit
// key is shifted up one bit so that the 96-bit product lands where the next
// lane's bits are; a 64-bit key uses one degree less instead.
constexpr u64 key32(u64 poly, int e)
{
    return xpow_mod_reflected(poly, 32, e) << 1;
}

constexpr fold_keys make_keys32(u64 poly)
{
    return {key32(poly, 512 + 32), key32(poly, 512 - 32), key32(poly, 128 + 32),
            key32(poly, 128 - 32)};
}

constexpr fold_keys make_keys64(u64 poly)
{
    return {xpow_mod_reflected(poly, 64, 512 + 63), xpow_mod_reflected(poly, 64, 512 - 1),
            xpow_mod_reflected(poly, 64, 128 + 63), xpow_mod_reflected(poly, 64, 128 - 1)};
}

constexpr fold_keys crc32_fold_keys = make_keys32(0x04C11DB7u);
constexpr fold_keys crc64_fold_keys = make_keys64(0xAD93D23594C935A9ull);
// Published constants for the zlib CRC-32 guard the derivation.
static_assert(crc32_fold_keys.k512_lo == 0x154442bd4ull &&
              crc32_fold_keys.k512_hi == 0x1c6e41596ull);
static_assert(crc32_fold_keys.k128_lo == 0x1751997d0ull &&
              crc32_fold_keys.k128_hi == 0xccaa009eull);

#if defined(__x86_64__)

#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

CLMUL_TARGET inline __m128i load(const u8 *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

CLMUL_TARGET size_t fold_clmul(const fold_keys &keys, u64 reg, const u8 *p, size_t n, u8 out[16])
{
    const __m128i k512 = _mm_set_epi64x(i64(keys.k512_hi), i64(keys.k512_lo));
    const __m128i k128 = _mm_set_epi64x(i64(keys.k128_hi), i64(keys.k128_lo));
    __m128i x0 = _mm_xor_si128(load(p), _mm_set_epi64x(0, i64(reg)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    size_t done = 64;
    for (; n - done >= 64; done += 64) {
        const u8 *q = p + done;
        x0 = fold(x0, k512, load(q));
        x1 = fold(x1, k512, load(q + 16));
        x2 = fold(x2, k512, load(q + 32));
        x3 = fold(x3, k512, load(q + 48));
    }
    __m128i x = fold(fold(fold(x0, k128, x1), k128, x2), k128, x3);
    for (; n - done >= 16; done += 16)
        x = fold(x, k128, load(p + done));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), x);
    return done;
}

#endif

} // namespace

namespace hash_internal
{

size_t crc32_fold(u32 reg, const u8 *p, size_t n, u8 out[16])
{
#if defined(__x86_64__)
    if (n >= 64)
        return fold_clmul(crc32_fold_keys, reg, p, n, out);
#endif
    (void)reg, (void)p, (void)n, (void)out;
    return 0;
}

size_t crc64_fold(u64 reg, const u8 *p, size_t n, u8 out[16])
{
#if defined(__x86_64__)
    if (n >= 64)
        return fold_clmul(crc64_fold_keys, reg, p, n, out);
#endif
    (void)reg, (void)p, (void)n, (void)out;
    return 0;
}

} // namespace hash_internal
