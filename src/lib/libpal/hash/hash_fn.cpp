#include "libpal/hash/hash_fn.h"

#include <cstring>

#include "libpal/hash/hash_internal.h"

using namespace hash_internal;

namespace
{

// Groups in the machine's byte order: these hashes stay inside the process.
inline u32 load_host32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

inline u32 fmix32(u32 h)
{
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

inline u64 rotl64(u64 x, int n)
{
    return (x << n) | (x >> (64 - n));
}

} // namespace

u32 hash_murmur2(const void *data, u32 len)
{
    if (!data || len == 0)
        return 0;
    const u32 m = 0x5BD1E995u;
    const int r = 24;
    const u32 seed = len ^ 0x0BADCAFEu;
    const u8 *p = static_cast<const u8 *>(data);
    u32 h = seed ^ len;
    while (len >= 4) {
        u32 k = load_host32(p);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        p += 4;
        len -= 4;
    }
    switch (len) {
    case 3:
        h ^= u32(p[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= u32(p[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= p[0];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

u32 hash_one_at_a_time(const void *data, u32 len)
{
    if (!data || len == 0)
        return 0;
    const u8 *p = static_cast<const u8 *>(data);
    u32 h = 0;
    for (u32 i = 0; i < len; i++) {
        h += p[i];
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

u64 hash_sip(const void *data, u32 len)
{
    // Key 0: the initial words are the bare constants.
    u64 v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull;
    u64 v2 = 0x6c7967656e657261ull, v3 = 0x7465646279746573ull;
    auto round = [&] {
        v0 += v1;
        v1 = rotl64(v1, 13);
        v1 ^= v0;
        v0 = rotl64(v0, 32);
        v2 += v3;
        v3 = rotl64(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl64(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl64(v1, 17);
        v1 ^= v2;
        v2 = rotl64(v2, 32);
    };
    const u8 *p = static_cast<const u8 *>(data);
    if (!p)
        len = 0;
    u32 n = len;
    for (; n >= 8; n -= 8, p += 8) {
        u64 m = pl_get_le64(p);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    u64 b = u64(len) << 56;
    for (u32 i = 0; i < n; i++)
        b |= u64(p[i]) << (8 * i);
    v3 ^= b;
    round();
    round();
    v0 ^= b;
    v2 ^= 0xff;
    round();
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

u32 hash_murmur3_128(const void *data, u32 len)
{
    const u8 *p = static_cast<const u8 *>(data);
    if (!p)
        len = 0;
    const u32 c1 = 0x239b961bu, c2 = 0xab0e9789u, c3 = 0x38b34ae5u, c4 = 0xa1e38b93u;
    u32 h1 = 0, h2 = 0, h3 = 0, h4 = 0;
    u32 nblocks = len / 16;
    for (u32 i = 0; i < nblocks; i++, p += 16) {
        u32 k1 = load_host32(p), k2 = load_host32(p + 4);
        u32 k3 = load_host32(p + 8), k4 = load_host32(p + 12);
        k1 *= c1, k1 = rotl32(k1, 15), k1 *= c2, h1 ^= k1;
        h1 = rotl32(h1, 19), h1 += h2, h1 = h1 * 5 + 0x561ccd1bu;
        k2 *= c2, k2 = rotl32(k2, 16), k2 *= c3, h2 ^= k2;
        h2 = rotl32(h2, 17), h2 += h3, h2 = h2 * 5 + 0x0bcaa747u;
        k3 *= c3, k3 = rotl32(k3, 17), k3 *= c4, h3 ^= k3;
        h3 = rotl32(h3, 15), h3 += h4, h3 = h3 * 5 + 0x96cd1c35u;
        k4 *= c4, k4 = rotl32(k4, 18), k4 *= c1, h4 ^= k4;
        h4 = rotl32(h4, 13), h4 += h1, h4 = h4 * 5 + 0x32ac3b17u;
    }
    u32 k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    switch (len & 15) {
    case 15:
        k4 ^= u32(p[14]) << 16;
        [[fallthrough]];
    case 14:
        k4 ^= u32(p[13]) << 8;
        [[fallthrough]];
    case 13:
        k4 ^= p[12];
        k4 *= c4, k4 = rotl32(k4, 18), k4 *= c1, h4 ^= k4;
        [[fallthrough]];
    case 12:
        k3 ^= u32(p[11]) << 24;
        [[fallthrough]];
    case 11:
        k3 ^= u32(p[10]) << 16;
        [[fallthrough]];
    case 10:
        k3 ^= u32(p[9]) << 8;
        [[fallthrough]];
    case 9:
        k3 ^= p[8];
        k3 *= c3, k3 = rotl32(k3, 17), k3 *= c4, h3 ^= k3;
        [[fallthrough]];
    case 8:
        k2 ^= u32(p[7]) << 24;
        [[fallthrough]];
    case 7:
        k2 ^= u32(p[6]) << 16;
        [[fallthrough]];
    case 6:
        k2 ^= u32(p[5]) << 8;
        [[fallthrough]];
    case 5:
        k2 ^= p[4];
        k2 *= c2, k2 = rotl32(k2, 16), k2 *= c3, h2 ^= k2;
        [[fallthrough]];
    case 4:
        k1 ^= u32(p[3]) << 24;
        [[fallthrough]];
    case 3:
        k1 ^= u32(p[2]) << 16;
        [[fallthrough]];
    case 2:
        k1 ^= u32(p[1]) << 8;
        [[fallthrough]];
    case 1:
        k1 ^= p[0];
        k1 *= c1, k1 = rotl32(k1, 15), k1 *= c2, h1 ^= k1;
    }
    h1 ^= len, h2 ^= len, h3 ^= len, h4 ^= len;
    h1 += h2 + h3 + h4;
    h2 += h1, h3 += h1, h4 += h1;
    h1 = fmix32(h1), h2 = fmix32(h2), h3 = fmix32(h3), h4 = fmix32(h4);
    h1 += h2 + h3 + h4;
    return h1;
}
