#include "libpal/hash/sha256.h"

#include <cstring>

#include "libpal/basic/verr.h"
#include "libpal/hash/hash_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

using namespace hash_internal;

namespace
{

alignas(64) const u32 K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

void sha256_blocks_sw(u32 st[8], const u8 *p, size_t nblocks)
{
    while (nblocks--) {
        u32 w[16];
        for (int i = 0; i < 16; i++)
            w[i] = pl_get_be32(p + 4 * i);
        u32 a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
#pragma GCC unroll 64
        for (int t = 0; t < 64; t++) {
            u32 wt;
            if (t < 16) {
                wt = w[t];
            } else {
                u32 w15 = w[(t + 1) & 15], w2 = w[(t + 14) & 15];
                u32 s0 = rotr32(w15, 7) ^ rotr32(w15, 18) ^ (w15 >> 3);
                u32 s1 = rotr32(w2, 17) ^ rotr32(w2, 19) ^ (w2 >> 10);
                wt = w[t & 15] += s0 + s1 + w[(t + 9) & 15];
            }
            u32 t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + (g ^ (e & (f ^ g))) +
                     K256[t] + wt;
            u32 t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) | (c & (a | b)));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        st[5] += f;
        st[6] += g;
        st[7] += h;
        p += 64;
    }
}

#if defined(__x86_64__)

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

SHA_TARGET void sha256_blocks_ni(u32 st[8], const u8 *p, size_t nblocks)
{
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    // The round instruction wants the state as {A,B,E,F} and {C,D,G,H}.
    __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(st)), 0xB1);
    __m128i s1 =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(st + 4)), 0x1B);
    __m128i s0 = _mm_alignr_epi8(t, s1, 8);
    s1 = _mm_blend_epi16(s1, t, 0xF0);
    while (nblocks--) {
        __m128i s0_save = s0, s1_save = s1;
        __m128i w[4];
#pragma GCC unroll 16
        for (int i = 0; i < 16; i++) {
            __m128i &cur = w[i % 4];
            if (i < 4) {
                cur = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), mask);
            } else {
                // w[i] from w[i-4] .. w[i-1]; cur still holds w[i-4].
                __m128i x = _mm_sha256msg1_epu32(cur, w[(i + 1) % 4]);
                x = _mm_add_epi32(x, _mm_alignr_epi8(w[(i + 3) % 4], w[(i + 2) % 4], 4));
                cur = _mm_sha256msg2_epu32(x, w[(i + 3) % 4]);
            }
            __m128i m =
                _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i *>(K256 + 4 * i)));
            s1 = _mm_sha256rnds2_epu32(s1, s0, m);
            s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(m, 0x0E));
        }
        s0 = _mm_add_epi32(s0, s0_save);
        s1 = _mm_add_epi32(s1, s1_save);
        p += 64;
    }
    t = _mm_shuffle_epi32(s0, 0x1B);
    s1 = _mm_shuffle_epi32(s1, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(st), _mm_blend_epi16(t, s1, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(st + 4), _mm_alignr_epi8(s1, t, 8));
}

#endif

void sha256_blocks(u32 st[8], const u8 *p, size_t nblocks)
{
#if defined(__x86_64__)
    if (accel_sha()) {
        sha256_blocks_ni(st, p, nblocks);
        return;
    }
#endif
    sha256_blocks_sw(st, p, nblocks);
}

} // namespace

void pl_sha256_init(pl_sha256_ctx_t *ctx)
{
    static const u32 iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memset(ctx, 0, sizeof(*ctx));
    memcpy(ctx->state, iv, sizeof(iv));
}

void pl_sha256_update(pl_sha256_ctx_t *ctx, const void *data, u32 len)
{
    chk_assert_void(ctx && (data || len == 0));
    // A loaded text can hold any buffered length; set_ctx refuses >= 64.
    chk_assert_void(ctx->buffered < 64);
    if (len == 0)
        return;
    const u8 *p = static_cast<const u8 *>(data);
    ctx->count += u64(len) << 3;
    ctx->buffered = block_feed<64>(ctx->state, ctx->block, ctx->buffered, p, len, sha256_blocks);
}

void pl_sha256_final(pl_sha256_ctx_t *ctx, u8 out[32])
{
    chk_assert_void(ctx);
    if (!out)
        return;
    u8 tail[8];
    u64 bits = ctx->count;
    pl_put_be64(tail, bits);
    static const u8 pad[64] = {0x80};
    u32 fill = ctx->buffered;
    pl_sha256_update(ctx, pad, (fill < 56 ? 56 : 120) - fill);
    pl_sha256_update(ctx, tail, 8);
    for (int i = 0; i < 8; i++)
        pl_put_be32(out + 4 * i, ctx->state[i]);
}

void pl_sha256(const void *data, u32 len, u8 out[32])
{
    pl_sha256_ctx_t ctx;
    pl_sha256_init(&ctx);
    pl_sha256_update(&ctx, data, len);
    pl_sha256_final(&ctx, out);
}

int pl_sha256_get_ctx(const pl_sha256_ctx_t *ctx, char *out, u32 size)
{
    chk_assert(ctx);
    auto *c = const_cast<pl_sha256_ctx_t *>(ctx);
    const ctx_field f[] = {
        {&c->count, 64, 1}, {c->state, 32, 8}, {&c->buffered, 32, 1}, {c->block, 8, 64}};
    return ctx_text_write(f, PL_ARRAY_SIZE(f), out, size);
}

int pl_sha256_set_ctx(pl_sha256_ctx_t *ctx, const char *text)
{
    chk_assert(ctx);
    pl_sha256_ctx_t t = *ctx;
    const ctx_field f[] = {
        {&t.count, 64, 1}, {t.state, 32, 8}, {&t.buffered, 32, 1}, {t.block, 8, 64}};
    if (ctx_text_read(text, f, PL_ARRAY_SIZE(f)) < 0)
        return -1;
    // Later input would be placed past the block.
    if (t.buffered >= 64)
        return -1;
    *ctx = t;
    return 0;
}
