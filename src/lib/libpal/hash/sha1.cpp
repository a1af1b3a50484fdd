#include "libpal/hash/sha1.h"

#include <cstring>
#include <utility>

#include "libpal/basic/verr.h"
#include "libpal/hash/hash_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

using namespace hash_internal;

namespace
{

// Portable compression: the 16-word message window is kept in a ring and
// the four round groups are unrolled by the compiler.
void sha1_blocks_sw(u32 st[5], const u8 *p, size_t nblocks)
{
    while (nblocks--) {
        u32 w[16];
        for (int i = 0; i < 16; i++)
            w[i] = pl_get_be32(p + 4 * i);
        u32 a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
#define SHA1_W(t)                                                                                  \
    (w[(t)&15] = rotl32(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
#define SHA1_R(t, f, k)                                                                            \
    do {                                                                                           \
        u32 wt = (t) < 16 ? w[(t)] : SHA1_W(t);                                                    \
        u32 tmp = rotl32(a, 5) + (f) + e + (k) + wt;                                               \
        e = d;                                                                                     \
        d = c;                                                                                     \
        c = rotl32(b, 30);                                                                         \
        b = a;                                                                                     \
        a = tmp;                                                                                   \
    } while (0)
#pragma GCC unroll 20
        for (int t = 0; t < 20; t++)
            SHA1_R(t, d ^ (b & (c ^ d)), 0x5a827999u);
#pragma GCC unroll 20
        for (int t = 20; t < 40; t++)
            SHA1_R(t, b ^ c ^ d, 0x6ed9eba1u);
#pragma GCC unroll 20
        for (int t = 40; t < 60; t++)
            SHA1_R(t, (b & c) | (d & (b | c)), 0x8f1bbcdcu);
#pragma GCC unroll 20
        for (int t = 60; t < 80; t++)
            SHA1_R(t, b ^ c ^ d, 0xca62c1d6u);
#undef SHA1_R
#undef SHA1_W
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        p += 64;
    }
}

#if defined(__x86_64__)

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds of group i (0..19) together with the message schedule work
// that group i feeds: w[i % 4] holds words 4i..4i+3 when the group starts.
template <int i>
SHA_TARGET inline void sha1_ni_group(__m128i &abcd, __m128i &e0, __m128i &e1, __m128i w[4])
{
    __m128i &cur = w[i % 4];
    if constexpr (i == 0) {
        e0 = _mm_add_epi32(e0, cur);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    } else {
        __m128i &e_in = (i % 2) ? e1 : e0;
        __m128i &e_save = (i % 2) ? e0 : e1;
        e_in = _mm_sha1nexte_epu32(e_in, cur);
        e_save = abcd;
        if constexpr (i >= 3 && i <= 18)
            w[(i + 1) % 4] = _mm_sha1msg2_epu32(w[(i + 1) % 4], cur);
        abcd = _mm_sha1rnds4_epu32(abcd, e_in, i / 5);
    }
    if constexpr (i >= 1 && i <= 16)
        w[(i + 3) % 4] = _mm_sha1msg1_epu32(w[(i + 3) % 4], cur);
    if constexpr (i >= 2 && i <= 17)
        w[(i + 2) % 4] = _mm_xor_si128(w[(i + 2) % 4], cur);
}

template <int... I>
SHA_TARGET inline void sha1_ni_rounds(__m128i &abcd, __m128i &e0, __m128i &e1, __m128i w[4],
                                      std::integer_sequence<int, I...>)
{
    (sha1_ni_group<I>(abcd, e0, e1, w), ...);
}

SHA_TARGET void sha1_blocks_ni(u32 st[5], const u8 *p, size_t nblocks)
{
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ll, 0x08090a0b0c0d0e0fll);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(st)), 0x1B);
    __m128i e = _mm_set_epi32(int(st[4]), 0, 0, 0);
    while (nblocks--) {
        __m128i abcd_save = abcd, e_save = e;
        __m128i w[4];
        for (int k = 0; k < 4; k++)
            w[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k)),
                                    mask);
        __m128i e0 = e, e1;
        sha1_ni_rounds(abcd, e0, e1, w, std::make_integer_sequence<int, 20>{});
        // Group 19 used e1 and saved the state before it in e0.
        e = _mm_sha1nexte_epu32(e0, e_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
        p += 64;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(st), _mm_shuffle_epi32(abcd, 0x1B));
    st[4] = u32(_mm_extract_epi32(e, 3));
}

#endif

void sha1_blocks(u32 st[5], const u8 *p, size_t nblocks)
{
#if defined(__x86_64__)
    if (accel_sha()) {
        sha1_blocks_ni(st, p, nblocks);
        return;
    }
#endif
    sha1_blocks_sw(st, p, nblocks);
}

} // namespace

void pl_sha1_init(pl_sha1_ctx_t *ctx)
{
    memset(ctx, 0, sizeof(*ctx));
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
}

void pl_sha1_update(pl_sha1_ctx_t *ctx, const void *data, u32 len)
{
    chk_assert_void(ctx && (data || len == 0));
    if (len == 0)
        return;
    const u8 *p = static_cast<const u8 *>(data);
    u32 fill = (ctx->count_lo >> 3) & 63;
    u32 lo = ctx->count_lo + (len << 3);
    ctx->count_hi += (len >> 29) + (lo < ctx->count_lo ? 1 : 0);
    ctx->count_lo = lo;
    block_feed<64>(ctx->state, ctx->block, fill, p, len, sha1_blocks);
}

void pl_sha1_final(pl_sha1_ctx_t *ctx, u8 out[20])
{
    chk_assert_void(ctx && out);
    u8 tail[8];
    pl_put_be32(tail, ctx->count_hi);
    pl_put_be32(tail + 4, ctx->count_lo);
    u32 fill = (ctx->count_lo >> 3) & 63;
    static const u8 pad[64] = {0x80};
    pl_sha1_update(ctx, pad, (fill < 56 ? 56 : 120) - fill);
    pl_sha1_update(ctx, tail, 8);
    for (int i = 0; i < 5; i++)
        pl_put_be32(out + 4 * i, ctx->state[i]);
    memset(ctx, 0, sizeof(*ctx));
}

void pl_sha1(const void *data, u32 len, u8 out[20])
{
    pl_sha1_ctx_t ctx;
    pl_sha1_init(&ctx);
    pl_sha1_update(&ctx, data, len);
    pl_sha1_final(&ctx, out);
}

int pl_sha1_get_ctx(const pl_sha1_ctx_t *ctx, char *out, u32 size)
{
    chk_assert(ctx);
    auto *c = const_cast<pl_sha1_ctx_t *>(ctx);
    const ctx_field f[] = {
        {c->state, 32, 5}, {&c->count_lo, 32, 1}, {&c->count_hi, 32, 1}, {c->block, 8, 64}};
    return ctx_text_write(f, PL_ARRAY_SIZE(f), out, size);
}

int pl_sha1_set_ctx(pl_sha1_ctx_t *ctx, const char *text)
{
    chk_assert(ctx);
    pl_sha1_ctx_t t = *ctx;
    const ctx_field f[] = {
        {t.state, 32, 5}, {&t.count_lo, 32, 1}, {&t.count_hi, 32, 1}, {t.block, 8, 64}};
    if (ctx_text_read(text, f, PL_ARRAY_SIZE(f)) < 0)
        return -1;
    *ctx = t;
    return 0;
}
