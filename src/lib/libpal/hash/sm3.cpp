#include "libpal/hash/sm3.h"

#include <cstring>

#include "libpal/basic/verr.h"
#include "libpal/hash/hash_internal.h"

using namespace hash_internal;

namespace
{

inline u32 p0(u32 x)
{
    return x ^ rotl32(x, 9) ^ rotl32(x, 17);
}
inline u32 p1(u32 x)
{
    return x ^ rotl32(x, 15) ^ rotl32(x, 23);
}

// T_j rotated left by j mod 32, for every round.
constexpr struct tj_table {
    u32 v[64];
    constexpr tj_table() : v()
    {
        for (int j = 0; j < 64; j++) {
            u32 t = j < 16 ? 0x79cc4519u : 0x7a879d8au;
            int r = j % 32;
            v[j] = r ? (t << r) | (t >> (32 - r)) : t;
        }
    }
} kTj;

void sm3_blocks(u32 st[8], const u8 *p, size_t nblocks)
{
    while (nblocks--) {
        u32 w[68];
        for (int j = 0; j < 16; j++)
            w[j] = load_be32(p + 4 * j);
        for (int j = 16; j < 68; j++)
            w[j] =
                p1(w[j - 16] ^ w[j - 9] ^ rotl32(w[j - 3], 15)) ^ rotl32(w[j - 13], 7) ^ w[j - 6];
        u32 a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
#pragma GCC unroll 64
        for (int j = 0; j < 64; j++) {
            u32 a12 = rotl32(a, 12);
            u32 ss1 = rotl32(a12 + e + kTj.v[j], 7);
            u32 ss2 = ss1 ^ a12;
            u32 ff = j < 16 ? a ^ b ^ c : (a & b) | (c & (a | b));
            u32 gg = j < 16 ? e ^ f ^ g : g ^ (e & (f ^ g));
            u32 tt1 = ff + d + ss2 + (w[j] ^ w[j + 4]);
            u32 tt2 = gg + h + ss1 + w[j];
            d = c;
            c = rotl32(b, 9);
            b = a;
            a = tt1;
            h = g;
            g = rotl32(f, 19);
            f = e;
            e = p0(tt2);
        }
        st[0] ^= a;
        st[1] ^= b;
        st[2] ^= c;
        st[3] ^= d;
        st[4] ^= e;
        st[5] ^= f;
        st[6] ^= g;
        st[7] ^= h;
        p += 64;
    }
}

} // namespace

void pl_sm3_init(pl_sm3_ctx_t *ctx)
{
    static const u32 iv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                              0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
    memset(ctx, 0, sizeof(*ctx));
    memcpy(ctx->state, iv, sizeof(iv));
}

void pl_sm3_update(pl_sm3_ctx_t *ctx, const void *data, u32 len)
{
    chk_assert_void(ctx && (data || len == 0));
    if (len == 0)
        return;
    const u8 *p = static_cast<const u8 *>(data);
    u32 fill = ctx->count_lo & 63;
    u32 lo = ctx->count_lo + len;
    if (lo < ctx->count_lo)
        ctx->count_hi++;
    ctx->count_lo = lo;
    block64_feed(ctx->state, ctx->block, fill, p, len, sm3_blocks);
}

void pl_sm3_final(pl_sm3_ctx_t *ctx, u8 out[32])
{
    chk_assert_void(ctx && out);
    u8 tail[8];
    store_be32(tail, (ctx->count_hi << 3) | (ctx->count_lo >> 29));
    store_be32(tail + 4, ctx->count_lo << 3);
    u32 fill = ctx->count_lo & 63;
    static const u8 pad[64] = {0x80};
    pl_sm3_update(ctx, pad, (fill < 56 ? 56 : 120) - fill);
    pl_sm3_update(ctx, tail, 8);
    for (int i = 0; i < 8; i++)
        store_be32(out + 4 * i, ctx->state[i]);
}

void pl_sm3(const void *data, u32 len, u8 out[32])
{
    pl_sm3_ctx_t ctx;
    pl_sm3_init(&ctx);
    pl_sm3_update(&ctx, data, len);
    pl_sm3_final(&ctx, out);
}

int pl_sm3_get_ctx(const pl_sm3_ctx_t *ctx, char *out, u32 size)
{
    chk_assert(ctx);
    auto *c = const_cast<pl_sm3_ctx_t *>(ctx);
    const ctx_field f[] = {
        {&c->count_lo, 32, 1}, {&c->count_hi, 32, 1}, {c->state, 32, 8}, {c->block, 8, 64}};
    return ctx_text_write(f, PL_ARRAY_SIZE(f), out, size);
}

int pl_sm3_set_ctx(pl_sm3_ctx_t *ctx, const char *text)
{
    chk_assert(ctx);
    pl_sm3_ctx_t t = *ctx;
    const ctx_field f[] = {
        {&t.count_lo, 32, 1}, {&t.count_hi, 32, 1}, {t.state, 32, 8}, {t.block, 8, 64}};
    if (ctx_text_read(text, f, PL_ARRAY_SIZE(f)) < 0)
        return -1;
    *ctx = t;
    return 0;
}
