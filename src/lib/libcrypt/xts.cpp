// XTS on OpenSSL's EVP ciphers.
//
// OpenSSL computes T = AES-enc(key2, iv) for each data unit and refuses key1
// == key2. For equal keys the tweak key is replaced by its complement K'
// (never equal to key1) and the iv by AES-dec(K', AES-enc(key2, tweak)):
// OpenSSL then derives exactly the T of the real tweak key, and every AES
// operation stays OpenSSL's. Deciphering with equal keys is allowed outside
// FIPS mode; where OpenSSL takes such a key, reads skip that detour.
#include <string.h>

#include <memory>
#include <new>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "libcrypt/xts.h"
#include "liblog/log.h"
#include "libpal/basic/pl_coding.h"

namespace
{

constexpr u32 kBatch = 64; // data units whose ivs are made in one pass

struct ctx_free {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct cipher_free {
    void operator()(EVP_CIPHER *c) const { EVP_CIPHER_free(c); }
};
using ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, ctx_free>;
using cipher_ptr = std::unique_ptr<EVP_CIPHER, cipher_free>;

// quiet: a refusal is expected (it is tried, not needed).
ctx_ptr new_ctx(const char *name, const u8 *key, int enc, bool quiet = false)
{
    cipher_ptr c(EVP_CIPHER_fetch(nullptr, name, nullptr));
    ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (c == nullptr || ctx == nullptr ||
        EVP_CipherInit_ex2(ctx.get(), c.get(), key, nullptr, enc, nullptr) != 1) {
        if (quiet)
            ERR_clear_error();
        else
            LOGE("%s: cipher set-up failed\n", name);
        return nullptr;
    }
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return ctx;
}

} // namespace

struct xts_key_t {
    ctx_ptr enc, dec; // XTS, key1 || tweak key (or its complement)
    ctx_ptr tweak;    // ECB encryption with the tweak key: only for equal keys
    ctx_ptr unmap;    // ECB decryption with the complement
    bool remap_enc = false, remap_dec = false; // the ivs go through tweak/unmap
    u8 ivs[kBatch * XTS_BLOCK];

    ~xts_key_t() { OPENSSL_cleanse(ivs, sizeof ivs); }

    int run(ctx_ptr &ctx, bool remap, u8 *p, u64 len, u64 unit);
};

xts_key_t *xts_key_new(const u8 *key1, const u8 *key2, u32 key_bytes)
{
    return xts_key_new2(key1, key2, key_bytes, 1);
}

xts_key_t *xts_key_new2(const u8 *key1, const u8 *key2, u32 key_bytes, int try_equal)
{
    if ((key_bytes != 16 && key_bytes != 32) || key1 == nullptr || key2 == nullptr)
        return nullptr;
    std::unique_ptr<xts_key_t> k(new (std::nothrow) xts_key_t);
    if (k == nullptr)
        return nullptr;
    const bool same = CRYPTO_memcmp(key1, key2, key_bytes) == 0;
    const u32 kb = key_bytes == 16 ? 16 : 32; // bounds the copies below
    u8 both[64];
    u8 *tweak_key = both + kb;
    memcpy(both, key1, kb);
    for (u32 i = 0; i < kb; i++)
        tweak_key[i] = same ? (u8)~key2[i] : key2[i];
    const char *xts = key_bytes == 16 ? "AES-128-XTS" : "AES-256-XTS";
    const char *ecb = key_bytes == 16 ? "AES-128-ECB" : "AES-256-ECB";
    k->enc = new_ctx(xts, both, 1);
    if (same && try_equal) {
        u8 plain[64];
        memcpy(plain, key1, kb);
        memcpy(plain + kb, key1, kb);
        k->dec = new_ctx(xts, plain, 0, true);
        OPENSSL_cleanse(plain, sizeof plain);
    }
    k->remap_enc = same;
    k->remap_dec = same && k->dec == nullptr;
    if (k->dec == nullptr)
        k->dec = new_ctx(xts, both, 0);
    bool ok = k->enc != nullptr && k->dec != nullptr;
    if (ok && same) {
        k->tweak = new_ctx(ecb, key2, 1);
        k->unmap = new_ctx(ecb, tweak_key, 0);
        ok = k->tweak != nullptr && k->unmap != nullptr;
    }
    OPENSSL_cleanse(both, sizeof both);
    return ok ? k.release() : nullptr;
}

void xts_key_free(xts_key_t *key)
{
    delete key;
}

int xts_key_t::run(ctx_ptr &ctx, bool remap, u8 *p, u64 len, u64 unit)
{
    if (len % XTS_BLOCK != 0)
        return -1;
    while (len > 0) {
        const u64 units = (len + XTS_UNIT - 1) / XTS_UNIT;
        const u32 batch = units < kBatch ? (u32)units : kBatch;
        memset(ivs, 0, batch * XTS_BLOCK);
        for (u32 i = 0; i < batch; i++)
            pl_put_le64(ivs + i * XTS_BLOCK, unit + i);
        if (remap) {
            const int n = (int)(batch * XTS_BLOCK);
            int out = 0;
            if (EVP_CipherUpdate(tweak.get(), ivs, &out, ivs, n) != 1 || out != n ||
                EVP_CipherUpdate(unmap.get(), ivs, &out, ivs, n) != 1 || out != n)
                return -1;
        }
        for (u32 i = 0; i < batch; i++) {
            const int n = len < XTS_UNIT ? (int)len : (int)XTS_UNIT;
            int out = 0;
            if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, ivs + i * XTS_BLOCK, -1) !=
                    1 ||
                EVP_CipherUpdate(ctx.get(), p, &out, p, n) != 1 || out != n)
                return -1;
            p += n;
            len -= (u64)n;
        }
        unit += batch;
    }
    OPENSSL_cleanse(ivs, sizeof ivs);
    return 0;
}

int xts_encrypt(xts_key_t *key, void *buf, u64 len, u64 unit)
{
    return key->run(key->enc, key->remap_enc, static_cast<u8 *>(buf), len, unit);
}

int xts_decrypt(xts_key_t *key, void *buf, u64 len, u64 unit)
{
    return key->run(key->dec, key->remap_dec, static_cast<u8 *>(buf), len, unit);
}
