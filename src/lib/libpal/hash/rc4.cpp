#include "libpal/hash/rc4.h"

#include <string.h>

#include <utility>

int rc4_init(rc4_state_t *st, const void *key, u32 key_len)
{
    // An empty key has no schedule (the key index would be taken modulo 0).
    if (!st || !key || key_len == 0)
        return -1;
    const u8 *k = static_cast<const u8 *>(key);
    for (u32 n = 0; n < 256; n++)
        st->S[n] = u8(n);
    u32 j = 0, ki = 0;
    for (u32 n = 0; n < 256; n++) {
        j = (j + st->S[n] + k[ki]) & 0xFF;
        std::swap(st->S[n], st->S[j]);
        if (++ki == key_len)
            ki = 0;
    }
    st->i = 0;
    st->j = 0;
    return 0;
}

int rc4_crypt(rc4_state_t *st, const void *in, void *out, u32 n)
{
    if (!st || (n > 0 && (!in || !out)))
        return -1;
    const u8 *src = static_cast<const u8 *>(in);
    u8 *dst = static_cast<u8 *>(out);
    u8 *S = st->S;
    u32 i = st->i & 0xFF, j = st->j & 0xFF;
    for (u32 k = 0; k < n; k++) {
        i = (i + 1) & 0xFF;
        u8 si = S[i];
        j = (j + si) & 0xFF;
        u8 sj = S[j];
        S[i] = sj;
        S[j] = si;
        dst[k] = src[k] ^ S[(si + sj) & 0xFF];
    }
    st->i = i;
    st->j = j;
    return 0;
}

void rc4_wipe(rc4_state_t *st)
{
    if (st)
        explicit_bzero(st, sizeof(*st));
}
