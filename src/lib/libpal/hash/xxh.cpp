#include "libpal/hash/xxh.h"

#include <cstddef>
#include <cstring>
#include <memory>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
// The entries that pick the widest vector code the CPU has; the plain names
// stay the portable ones.
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "libpal/basic/verr.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/hash/hash_fn.h"
#include "libpal/hash/hash_internal.h"
#include "libpal/string/str_hex.h"
#include "liblog/log.h"

// The text form is this exact record; another xxHash version must not build.
static_assert(XXH_VERSION_NUMBER == 801, "state text is tied to xxHash 0.8.1");
static_assert(sizeof(XXH3_state_t) == PL_XXH3_128_STATE_SIZE);
static_assert(offsetof(XXH3_state_t, extSecret) + sizeof(void *) == PL_XXH3_128_STATE_SIZE);

namespace
{

using state_ptr = pl_unique<XXH3_state_t, XXH3_freeState>;

state_ptr fresh_state()
{
    state_ptr s(XXH3_createState());
    if (s) {
        memset(s.get(), 0, sizeof(XXH3_state_t));
        XXH3_128bits_reset(s.get());
    }
    return s;
}

// The library's AVX2 and AVX-512 code returns with the upper halves of the
// vector registers dirty, which makes every later SSE instruction of the
// process pay a state transition (or a false dependency) until something
// clears them.
#if defined(__x86_64__)
__attribute__((target("avx"))) void clear_upper_avx()
{
    _mm256_zeroupper();
}
#endif

inline bool fast_entries()
{
    return hash_internal::accel_avx2();
}

inline void after_fast_entry()
{
#if defined(__x86_64__)
    clear_upper_avx();
#endif
}

// Consumed input is whole stripes; the library buffers at least one byte
// once anything was hashed, and nothing is consumed before its 256-byte
// buffer overflows.
bool state_consistent(const XXH3_state_t &in, const XXH3_state_t &fresh)
{
    const u64 buf_size = sizeof(in.buffer), stripe = 64;
    if (in.bufferedSize > buf_size || in.nbStripesSoFar >= fresh.nbStripesPerBlock)
        return false;
    if (in.totalLen <= buf_size)
        return in.bufferedSize == in.totalLen && in.nbStripesSoFar == 0;
    if (in.bufferedSize == 0)
        return false;
    u64 consumed = in.totalLen - in.bufferedSize;
    return consumed % stripe == 0 &&
           (consumed / stripe) % fresh.nbStripesPerBlock == in.nbStripesSoFar;
}

// The library loaded at run time must be the one the record layout is for.
bool layout_ok()
{
    if (XXH_versionNumber() == XXH_VERSION_NUMBER)
        return true;
    LOGE("xxh3 state: library version %u, state text needs %u\n", XXH_versionNumber(),
         unsigned(XXH_VERSION_NUMBER));
    return false;
}

} // namespace

pl_xxh3_128_state_t *pl_xxh3_128_new(void)
{
    return fresh_state().release();
}

void pl_xxh3_128_free(pl_xxh3_128_state_t *st)
{
    XXH3_freeState(st);
}

int pl_xxh3_128_update(pl_xxh3_128_state_t *st, const void *data, u32 len)
{
    chk_assert_ret(st && (data || len == 0), XXH_ERROR);
    if (!fast_entries())
        return XXH3_128bits_update(st, data, len);
    XXH_errorcode r = XXH3_128bits_update_dispatch(st, data, len);
    after_fast_entry();
    return r;
}

void pl_xxh3_128_final(const pl_xxh3_128_state_t *st, u8 out[16])
{
    chk_assert_void(st && out);
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits_digest(st));
    memcpy(out, c.digest, 16);
}

void pl_xxh3_128(const void *data, u32 len, u8 out[16])
{
    chk_assert_void(out && (data || len == 0));
    XXH128_canonical_t c;
    XXH128_hash_t h;
    if (fast_entries()) {
        h = XXH3_128bits_dispatch(data, len);
        after_fast_entry();
    } else {
        h = XXH3_128bits(data, len);
    }
    XXH128_canonicalFromHash(&c, h);
    memcpy(out, c.digest, 16);
}

int pl_xxh3_128_get_ctx(const pl_xxh3_128_state_t *st, char *out, u32 size)
{
    chk_assert(st);
    if (!layout_ok()) {
        if (out && size > 0)
            out[0] = '\0';
        return -1;
    }
    XXH3_state_t copy;
    memcpy(&copy, st, sizeof(copy));
    // The secret reference is an address inside this process: it means
    // nothing to a reader (who restores it) and must not leave the process.
    copy.extSecret = nullptr;
    if (!out || !str_bin_to_hex(&copy, sizeof(copy), out, size)) {
        if (out && size > 0)
            out[0] = '\0';
        LOGE("str_bin_encode_hex failed\n");
        return -1;
    }
    return 0;
}

int pl_xxh3_128_set_ctx(pl_xxh3_128_state_t *st, const char *text)
{
    chk_assert(st);
    if (!layout_ok())
        return -1;
    XXH3_state_t in;
    u32 n = 0;
    size_t len = text ? strlen(text) : 0;
    if (len != 2 * sizeof(in) || !str_hex_decode_n(text, u32(len), &in, sizeof(in), &n) ||
        n != sizeof(in)) {
        LOGE("str_hex_decode_bin failed\n");
        return -1;
    }
    // Everything that locates the secret comes from a fresh state; only the
    // running values come from the text, and those are bounded so that the
    // library stays inside its buffer and its secret.
    state_ptr fresh = fresh_state();
    if (!fresh) {
        LOGE("xxh3 state: out of memory\n");
        return -1;
    }
    if (!state_consistent(in, *fresh)) {
        LOGE("xxh3 state: buffered %u bytes of %llu, %u stripes: not a state of this library\n",
             unsigned(in.bufferedSize), (unsigned long long)in.totalLen,
             unsigned(in.nbStripesSoFar));
        return -1;
    }
    XXH3_state_t *s = fresh.get();
    memcpy(s->acc, in.acc, sizeof(s->acc));
    memcpy(s->buffer, in.buffer, sizeof(s->buffer));
    s->bufferedSize = in.bufferedSize;
    s->nbStripesSoFar = in.nbStripesSoFar;
    s->totalLen = in.totalLen;
    memcpy(st, s, sizeof(*s));
    return 0;
}

u64 hash_xxh64(const void *data, u32 len)
{
    if (!data)
        len = 0;
    return XXH64(data, len, 0);
}
