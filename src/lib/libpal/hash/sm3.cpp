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

// The message words live in a ring of 16 and are expanded four rounds ahead
// (round j needs W[j] and W[j + 4]). A round does not move the eight working
// words: it rewrites B, D, F and H in place, and the next round names them
// in its own order.
#define SM3_EXPAND(j)                                                                              \
    (w[(j)&15] = p1(w[(j)&15] ^ w[((j) + 7) & 15] ^ rotl32(w[((j) + 13) & 15], 15)) ^              \
                 rotl32(w[((j) + 3) & 15], 7) ^ w[((j) + 10) & 15])

#define SM3_ROUND(j, a, b, c, d, e, f, g, h)                                                       \
    do {                                                                                           \
        if ((j) + 4 >= 16 && (j) + 4 < 68)                                                         \
            SM3_EXPAND((j) + 4);                                                                   \
        u32 a12 = rotl32(a, 12);                                                                   \
        u32 ss1 = rotl32(a12 + e + kTj.v[j], 7);                                                   \
        u32 ss2 = ss1 ^ a12;                                                                       \
        u32 ff = (j) < 16 ? a ^ b ^ c : (a & b) | (c & (a | b));                                   \
        u32 gg = (j) < 16 ? e ^ f ^ g : g ^ (e & (f ^ g));                                         \
        u32 wj = w[(j)&15];                                                                        \
        d = ff + d + ss2 + (wj ^ w[((j) + 4) & 15]);                                               \
        h = p0(gg + h + ss1 + wj);                                                                 \
        b = rotl32(b, 9);                                                                          \
        f = rotl32(f, 19);                                                                         \
    } while (0)

#define SM3_4ROUNDS(j)                                                                             \
    do {                                                                                           \
        SM3_ROUND((j), a, b, c, d, e, f, g, h);                                                    \
        SM3_ROUND((j) + 1, d, a, b, c, h, e, f, g);                                                \
        SM3_ROUND((j) + 2, c, d, a, b, g, h, e, f);                                                \
        SM3_ROUND((j) + 3, b, c, d, a, f, g, h, e);                                                \
    } while (0)

__attribute__((always_inline)) inline void sm3_body(u32 st[8], const u8 *p, size_t nblocks)
{
    u32 a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    while (nblocks--) {
        u32 w[16];
        for (int j = 0; j < 16; j++)
            w[j] = pl_get_be32(p + 4 * j);
        SM3_4ROUNDS(0);
        SM3_4ROUNDS(4);
        SM3_4ROUNDS(8);
        SM3_4ROUNDS(12);
        SM3_4ROUNDS(16);
        SM3_4ROUNDS(20);
        SM3_4ROUNDS(24);
        SM3_4ROUNDS(28);
        SM3_4ROUNDS(32);
        SM3_4ROUNDS(36);
        SM3_4ROUNDS(40);
        SM3_4ROUNDS(44);
        SM3_4ROUNDS(48);
        SM3_4ROUNDS(52);
        SM3_4ROUNDS(56);
        SM3_4ROUNDS(60);
        a = st[0] ^= a;
        b = st[1] ^= b;
        c = st[2] ^= c;
        d = st[3] ^= d;
        e = st[4] ^= e;
        f = st[5] ^= f;
        g = st[6] ^= g;
        h = st[7] ^= h;
        p += 64;
    }
}

void sm3_blocks_sw(u32 st[8], const u8 *p, size_t nblocks)
{
    sm3_body(st, p, nblocks);
}

#if defined(__x86_64__)
// BMI2's rorx rotates into another register without touching the flags,
// which saves a move for most of the rotations.
__attribute__((target("bmi2"))) void sm3_blocks_bmi2(u32 st[8], const u8 *p, size_t nblocks)
{
    sm3_body(st, p, nblocks);
}
#endif

void sm3_blocks(u32 st[8], const u8 *p, size_t nblocks)
{
#if defined(__x86_64__)
    if (accel_bmi2()) {
        sm3_blocks_bmi2(st, p, nblocks);
        return;
    }
#endif
    sm3_blocks_sw(st, p, nblocks);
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
    block_feed<64>(ctx->state, ctx->block, fill, p, len, sm3_blocks);
}

void pl_sm3_final(pl_sm3_ctx_t *ctx, u8 out[32])
{
    chk_assert_void(ctx && out);
    u8 tail[8];
    pl_put_be32(tail, (ctx->count_hi << 3) | (ctx->count_lo >> 29));
    pl_put_be32(tail + 4, ctx->count_lo << 3);
    u32 fill = ctx->count_lo & 63;
    static const u8 pad[64] = {0x80};
    pl_sm3_update(ctx, pad, (fill < 56 ? 56 : 120) - fill);
    pl_sm3_update(ctx, tail, 8);
    for (int i = 0; i < 8; i++)
        pl_put_be32(out + 4 * i, ctx->state[i]);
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
