// CRC-32C with the SSE4.2 crc32 instruction. Three independent streams keep
// the instruction's pipeline full; their registers are joined by shifting
// the earlier ones over the later streams' length (multiplication by
// x^(8 * length) modulo the polynomial, done with precomputed tables).
#include <array>
#include <cstring>

#include "libpal/hash/crc.h"
#include "libpal/hash/hash_internal.h"

#if defined(__x86_64__)
#include <nmmintrin.h>

namespace
{

constexpr u32 kPoly = 0x82F63B78u; // reflected: bit 31 is x^0
constexpr size_t kLong = 8192;     // bytes per stream, large buffers
constexpr size_t kShort = 256;     // bytes per stream, the rest

// a * b modulo the polynomial, both in the reflected form.
u32 mul_mod(u32 a, u32 b)
{
    u32 prod = 0;
    for (int i = 0; i < 32; i++) {
        if (a & (0x80000000u >> i))
            prod ^= b;
        b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
    }
    return prod;
}

// x^(8 * n) modulo the polynomial.
u32 x_pow_bytes(size_t n)
{
    u32 p = 0x80000000u;
    for (size_t i = 0; i < 8 * n; i++)
        p = (p & 1) ? (p >> 1) ^ kPoly : p >> 1;
    return p;
}

struct shift_table {
    std::array<std::array<u32, 256>, 4> t;
    explicit shift_table(size_t n)
    {
        u32 xp = x_pow_bytes(n);
        for (int k = 0; k < 4; k++)
            for (u32 b = 0; b < 256; b++)
                t[k][b] = mul_mod(b << (8 * k), xp);
    }
    u32 shift(u32 v) const
    {
        return t[0][v & 0xFF] ^ t[1][(v >> 8) & 0xFF] ^ t[2][(v >> 16) & 0xFF] ^ t[3][v >> 24];
    }
};

inline u64 ld64(const u8 *p)
{
    u64 v;
    memcpy(&v, p, 8);
    return v;
}

template <size_t L>
__attribute__((target("sse4.2"))) inline u32 three_way(u32 c0, const u8 *p, const shift_table &sh)
{
    u64 a = c0, b = 0, c = 0;
    for (size_t i = 0; i < L; i += 8) {
        a = _mm_crc32_u64(a, ld64(p + i));
        b = _mm_crc32_u64(b, ld64(p + L + i));
        c = _mm_crc32_u64(c, ld64(p + 2 * L + i));
    }
    u32 r = sh.shift(u32(a)) ^ u32(b);
    return sh.shift(r) ^ u32(c);
}

} // namespace

namespace hash_internal
{

__attribute__((target("sse4.2"))) u32 crc32c_hw(const void *data, size_t len, u32 crc)
{
    static const shift_table long_sh(kLong), short_sh(kShort);
    const u8 *p = static_cast<const u8 *>(data);
    u32 c = ~crc;
    while (len >= 3 * kLong) {
        c = three_way<kLong>(c, p, long_sh);
        p += 3 * kLong;
        len -= 3 * kLong;
    }
    while (len >= 3 * kShort) {
        c = three_way<kShort>(c, p, short_sh);
        p += 3 * kShort;
        len -= 3 * kShort;
    }
    u64 c64 = c;
    for (; len >= 8; len -= 8, p += 8)
        c64 = _mm_crc32_u64(c64, ld64(p));
    c = u32(c64);
    for (; len > 0; len--)
        c = _mm_crc32_u8(c, *p++);
    return ~c;
}

} // namespace hash_internal

#else

namespace hash_internal
{
u32 crc32c_hw(const void *data, size_t len, u32 crc)
{
    return hash_crc32c_sw(data, u32(len), crc);
}
} // namespace hash_internal

#endif
