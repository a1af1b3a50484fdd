#include "libpal/hash/sha512.h"

#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "libpal/basic/verr.h"
#include "libpal/hash/hash_internal.h"

using namespace hash_internal;

namespace
{

const u64 K512[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull};

// Rounds are written without rotating the eight working variables: each
// round names them in its own order, so no register moves are needed.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, t, wt)                                                \
    do {                                                                                           \
        u64 t1 = h + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + (g ^ (e & (f ^ g))) +       \
                 K512[t] + (wt);                                                                   \
        d += t1;                                                                                   \
        h = t1 + (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) | (c & (a | b)));      \
    } while (0)

// Message word t (t >= 16) of the 16-word ring, computed in place.
#define SHA512_W(t)                                                                                \
    (w[(t)&15] +=                                                                                  \
     (rotr64(w[((t) + 1) & 15], 1) ^ rotr64(w[((t) + 1) & 15], 8) ^ (w[((t) + 1) & 15] >> 7)) +    \
     (rotr64(w[((t) + 14) & 15], 19) ^ rotr64(w[((t) + 14) & 15], 61) ^                            \
      (w[((t) + 14) & 15] >> 6)) +                                                                 \
     w[((t) + 9) & 15])

#define SHA512_8ROUNDS(t, W)                                                                       \
    do {                                                                                           \
        SHA512_ROUND(a, b, c, d, e, f, g, h, (t), W((t)));                                         \
        SHA512_ROUND(h, a, b, c, d, e, f, g, (t) + 1, W((t) + 1));                                 \
        SHA512_ROUND(g, h, a, b, c, d, e, f, (t) + 2, W((t) + 2));                                 \
        SHA512_ROUND(f, g, h, a, b, c, d, e, (t) + 3, W((t) + 3));                                 \
        SHA512_ROUND(e, f, g, h, a, b, c, d, (t) + 4, W((t) + 4));                                 \
        SHA512_ROUND(d, e, f, g, h, a, b, c, (t) + 5, W((t) + 5));                                 \
        SHA512_ROUND(c, d, e, f, g, h, a, b, (t) + 6, W((t) + 6));                                 \
        SHA512_ROUND(b, c, d, e, f, g, h, a, (t) + 7, W((t) + 7));                                 \
    } while (0)
#define SHA512_W0(t) w[(t)]

inline void sha512_body(u64 st[8], const u8 *p, size_t nblocks)
{
    while (nblocks--) {
        u64 w[16];
        for (int i = 0; i < 16; i++)
            w[i] = pl_get_be64(p + 8 * i);
        u64 a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
        SHA512_8ROUNDS(0, SHA512_W0);
        SHA512_8ROUNDS(8, SHA512_W0);
        SHA512_8ROUNDS(16, SHA512_W);
        SHA512_8ROUNDS(24, SHA512_W);
        SHA512_8ROUNDS(32, SHA512_W);
        SHA512_8ROUNDS(40, SHA512_W);
        SHA512_8ROUNDS(48, SHA512_W);
        SHA512_8ROUNDS(56, SHA512_W);
        SHA512_8ROUNDS(64, SHA512_W);
        SHA512_8ROUNDS(72, SHA512_W);
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        st[5] += f;
        st[6] += g;
        st[7] += h;
        p += 128;
    }
}

void sha512_blocks_sw(u64 st[8], const u8 *p, size_t nblocks)
{
    sha512_body(st, p, nblocks);
}

#if defined(__x86_64__)

#define SHA512_VEC_NS vec_avx2
#define SHA512_VT     __attribute__((target("avx2,bmi,bmi2")))
#define SHA512_VEC_VL 0
#include "libpal/hash/sha512_vec.inc"
#undef SHA512_VEC_NS
#undef SHA512_VT
#undef SHA512_VEC_VL

#define SHA512_VEC_NS vec_avx512
#define SHA512_VT     __attribute__((target("avx2,bmi,bmi2,avx512f,avx512vl")))
#define SHA512_VEC_VL 1
#include "libpal/hash/sha512_vec.inc"
#undef SHA512_VEC_NS
#undef SHA512_VT
#undef SHA512_VEC_VL

#endif

void sha512_blocks(u64 st[8], const u8 *p, size_t nblocks)
{
#if defined(__x86_64__)
    if (accel_avx512vl()) {
        vec_avx512::blocks(st, p, nblocks);
        return;
    }
    if (accel_avx2()) {
        vec_avx2::blocks(st, p, nblocks);
        return;
    }
#endif
    sha512_blocks_sw(st, p, nblocks);
}

} // namespace

void pl_sha512_init(pl_sha512_ctx_t *ctx)
{
    static const u64 iv[8] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull,
                              0xa54ff53a5f1d36f1ull, 0x510e527fade682d1ull, 0x9b05688c2b3e6c1full,
                              0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};
    memset(ctx, 0, sizeof(*ctx));
    memcpy(ctx->state, iv, sizeof(iv));
}

void pl_sha512_update(pl_sha512_ctx_t *ctx, const void *data, u32 len)
{
    chk_assert_void(ctx && (data || len == 0));
    if (len == 0)
        return;
    const u8 *p = static_cast<const u8 *>(data);
    u32 fill = u32(ctx->count_lo >> 3) & 127;
    u64 lo = ctx->count_lo + (u64(len) << 3);
    if (lo < ctx->count_lo)
        ctx->count_hi++;
    ctx->count_lo = lo;
    block_feed<128>(ctx->state, ctx->block, fill, p, len, sha512_blocks);
}

void pl_sha512_final(pl_sha512_ctx_t *ctx, u8 out[64])
{
    chk_assert_void(ctx);
    if (!out)
        return;
    u8 tail[16];
    pl_put_be64(tail, ctx->count_hi);
    pl_put_be64(tail + 8, ctx->count_lo);
    u32 fill = u32(ctx->count_lo >> 3) & 127;
    static const u8 pad[128] = {0x80};
    pl_sha512_update(ctx, pad, (fill < 112 ? 112 : 240) - fill);
    pl_sha512_update(ctx, tail, 16);
    for (int i = 0; i < 8; i++)
        pl_put_be64(out + 8 * i, ctx->state[i]);
}

void pl_sha512(const void *data, u32 len, u8 out[64])
{
    pl_sha512_ctx_t ctx;
    pl_sha512_init(&ctx);
    pl_sha512_update(&ctx, data, len);
    pl_sha512_final(&ctx, out);
}

int pl_sha512_get_ctx(const pl_sha512_ctx_t *ctx, char *out, u32 size)
{
    chk_assert(ctx);
    auto *c = const_cast<pl_sha512_ctx_t *>(ctx);
    const ctx_field f[] = {
        {c->state, 64, 8}, {&c->count_lo, 64, 1}, {&c->count_hi, 64, 1}, {c->block, 8, 128}};
    return ctx_text_write(f, PL_ARRAY_SIZE(f), out, size);
}

int pl_sha512_set_ctx(pl_sha512_ctx_t *ctx, const char *text)
{
    chk_assert(ctx);
    pl_sha512_ctx_t t = *ctx;
    const ctx_field f[] = {
        {t.state, 64, 8}, {&t.count_lo, 64, 1}, {&t.count_hi, 64, 1}, {t.block, 8, 128}};
    if (ctx_text_read(text, f, PL_ARRAY_SIZE(f)) < 0)
        return -1;
    *ctx = t;
    return 0;
}
