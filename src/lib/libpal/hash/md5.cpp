#include "libpal/hash/md5.h"

#include <cstring>

#include "libpal/basic/verr.h"
#include "libpal/hash/hash_internal.h"
#include "libpal/string/str_hex.h"

using namespace hash_internal;

namespace
{

// F and G written so that each needs one fewer dependent step; G's two
// halves never overlap in bits, so their sum is their OR.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_STEP(f, a, b, c, d, w, k, s)                                                           \
    do {                                                                                           \
        a += f(b, c, d) + (w) + (k);                                                               \
        a = rotl32(a, s) + b;                                                                      \
    } while (0)
#define MD5_STEP_G(a, b, c, d, w, k, s)                                                            \
    do {                                                                                           \
        a += (w) + (k) + (~(d) & (c));                                                             \
        a += (d) & (b);                                                                            \
        a = rotl32(a, s) + b;                                                                      \
    } while (0)

void md5_blocks(u32 st[4], const u8 *p, size_t nblocks)
{
    u32 a = st[0], b = st[1], c = st[2], d = st[3];
    while (nblocks--) {
        u32 w[16];
        for (int i = 0; i < 16; i++)
            w[i] = pl_get_le32(p + 4 * i);
        u32 aa = a, bb = b, cc = c, dd = d;

        MD5_STEP(MD5_F, a, b, c, d, w[0], 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, w[1], 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, w[2], 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, w[3], 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, w[4], 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, w[5], 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, w[6], 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, w[7], 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, w[8], 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, w[9], 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, w[10], 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, w[11], 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, w[12], 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, w[13], 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, w[14], 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, w[15], 0x49b40821, 22);

        MD5_STEP_G(a, b, c, d, w[1], 0xf61e2562, 5);
        MD5_STEP_G(d, a, b, c, w[6], 0xc040b340, 9);
        MD5_STEP_G(c, d, a, b, w[11], 0x265e5a51, 14);
        MD5_STEP_G(b, c, d, a, w[0], 0xe9b6c7aa, 20);
        MD5_STEP_G(a, b, c, d, w[5], 0xd62f105d, 5);
        MD5_STEP_G(d, a, b, c, w[10], 0x02441453, 9);
        MD5_STEP_G(c, d, a, b, w[15], 0xd8a1e681, 14);
        MD5_STEP_G(b, c, d, a, w[4], 0xe7d3fbc8, 20);
        MD5_STEP_G(a, b, c, d, w[9], 0x21e1cde6, 5);
        MD5_STEP_G(d, a, b, c, w[14], 0xc33707d6, 9);
        MD5_STEP_G(c, d, a, b, w[3], 0xf4d50d87, 14);
        MD5_STEP_G(b, c, d, a, w[8], 0x455a14ed, 20);
        MD5_STEP_G(a, b, c, d, w[13], 0xa9e3e905, 5);
        MD5_STEP_G(d, a, b, c, w[2], 0xfcefa3f8, 9);
        MD5_STEP_G(c, d, a, b, w[7], 0x676f02d9, 14);
        MD5_STEP_G(b, c, d, a, w[12], 0x8d2a4c8a, 20);

        MD5_STEP(MD5_H, a, b, c, d, w[5], 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, w[8], 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, w[11], 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, w[14], 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, w[1], 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, w[4], 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, w[7], 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, w[10], 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, w[13], 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, w[0], 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, w[3], 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, w[6], 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, w[9], 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, w[12], 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, w[15], 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, w[2], 0xc4ac5665, 23);

        MD5_STEP(MD5_I, a, b, c, d, w[0], 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, w[7], 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, w[14], 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, w[5], 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, w[12], 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, w[3], 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, w[10], 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, w[1], 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, w[8], 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, w[15], 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, w[6], 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, w[13], 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, w[4], 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, w[11], 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, w[2], 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, w[9], 0xeb86d391, 21);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
        p += 64;
    }
    st[0] = a;
    st[1] = b;
    st[2] = c;
    st[3] = d;
}

} // namespace

void pl_md5_init(pl_md5_ctx_t *ctx)
{
    memset(ctx, 0, sizeof(*ctx));
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void pl_md5_update(pl_md5_ctx_t *ctx, const void *data, u32 len)
{
    chk_assert_void(ctx && (data || len == 0));
    if (len == 0)
        return;
    const u8 *p = static_cast<const u8 *>(data);
    u32 fill = (ctx->count_lo >> 3) & 63;
    u32 lo = ctx->count_lo + (len << 3);
    ctx->count_hi += (len >> 29) + (lo < ctx->count_lo ? 1 : 0);
    ctx->count_lo = lo;
    block_feed<64>(ctx->state, ctx->block, fill, p, len, md5_blocks);
}

void pl_md5_final(pl_md5_ctx_t *ctx, u8 out[16])
{
    chk_assert_void(ctx && out);
    u8 tail[8];
    pl_put_le32(tail, ctx->count_lo);
    pl_put_le32(tail + 4, ctx->count_hi);
    u32 fill = (ctx->count_lo >> 3) & 63;
    static const u8 pad[64] = {0x80};
    pl_md5_update(ctx, pad, (fill < 56 ? 56 : 120) - fill);
    pl_md5_update(ctx, tail, 8);
    for (int i = 0; i < 4; i++)
        pl_put_le32(out + 4 * i, ctx->state[i]);
    memset(ctx, 0, sizeof(*ctx));
}

void pl_md5(const void *data, u32 len, u8 out[16])
{
    pl_md5_ctx_t ctx;
    pl_md5_init(&ctx);
    pl_md5_update(&ctx, data, len);
    pl_md5_final(&ctx, out);
}

int pl_md5_get_ctx(const pl_md5_ctx_t *ctx, char *out, u32 size)
{
    chk_assert(ctx);
    auto *c = const_cast<pl_md5_ctx_t *>(ctx);
    const ctx_field f[] = {
        {c->state, 32, 4}, {&c->count_lo, 32, 1}, {&c->count_hi, 32, 1}, {c->block, 8, 64}};
    return ctx_text_write(f, PL_ARRAY_SIZE(f), out, size);
}

int pl_md5_set_ctx(pl_md5_ctx_t *ctx, const char *text)
{
    chk_assert(ctx);
    pl_md5_ctx_t t = *ctx;
    const ctx_field f[] = {
        {t.state, 32, 4}, {&t.count_lo, 32, 1}, {&t.count_hi, 32, 1}, {t.block, 8, 64}};
    if (ctx_text_read(text, f, PL_ARRAY_SIZE(f)) < 0)
        return -1;
    *ctx = t;
    return 0;
}

char *pl_md5_str(const char *text, char out[33])
{
    chk_assert_null(out);
    out[0] = '\0';
    if (!text || !*text)
        return out;
    u8 d[16];
    pl_md5(text, u32(strlen(text)), d);
    str_bin_to_hex(d, sizeof(d), out, 33);
    return out;
}
