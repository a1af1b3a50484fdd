// Helpers shared by the digest sources of this folder; not part of the
// module's interface.
#pragma once

#include <cstddef>
#include <cstring>

#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_types.h"

namespace hash_internal
{

inline u32 rotl32(u32 x, int n)
{
    return (x << n) | (x >> (32 - n));
}
inline u32 rotr32(u32 x, int n)
{
    return (x >> n) | (x << (32 - n));
}
inline u64 rotr64(u64 x, int n)
{
    return (x >> n) | (x << (64 - n));
}

// One run of numbers of the same width inside a context record, in the order
// the text form lists them.
struct ctx_field {
    void *p;
    u8 bits; // 8, 32 or 64
    u32 count;
};

// Writes the fields as "%x" numbers separated by commas. 0, or -1 with out
// emptied (when size > 0) when the text would not fit in size bytes.
int ctx_text_write(const ctx_field *f, size_t nf, char *out, u32 size);
// Reads a text written by ctx_text_write into the fields. Every field must
// be present and be hex digits whose value fits its width; -1 otherwise, and
// then the fields may hold part of the text (callers read into a copy).
int ctx_text_read(const char *text, const ctx_field *f, size_t nf);

// Feeds len bytes to a digest of N-byte blocks: `fill` (< N) bytes already
// wait in `block`; whole blocks go to blocks(state, p, count), the rest
// waits. Returns the new fill.
template <u32 N, typename State, typename Blocks>
inline u32 block_feed(State *state, u8 *block, u32 fill, const u8 *p, u32 len, Blocks blocks)
{
    static_assert((N & (N - 1)) == 0, "block size is a power of two");
    if (fill) {
        u32 take = N - fill;
        if (len < take) {
            memcpy(block + fill, p, len);
            return fill + len;
        }
        memcpy(block + fill, p, take);
        blocks(state, block, 1);
        p += take;
        len -= take;
    }
    if (len >= N) {
        blocks(state, p, len / N);
        p += len & ~(N - 1);
        len &= N - 1;
    }
    if (len)
        memcpy(block, p, len);
    return len;
}

// Probed once; the force-portable switch is honoured on every call.
bool accel_crc32c();
bool accel_sha();
bool accel_bmi2();
bool accel_avx2();
bool accel_avx512vl(); // AVX-512F and VL on top of accel_avx2()
bool accel_clmul();

// CRC-32C with the SSE4.2 instruction; only when accel_crc32c() holds.
u32 crc32c_hw(const void *data, size_t len, u32 crc);

// Folds the raw register `reg` (no inversion) and p[0, n) by carry-less
// multiplication, only when accel_clmul() holds; returns the bytes consumed
// (a multiple of 16; 0 when n < 64), and out holds 16 bytes whose raw CRC
// from register 0, continued over the rest of p, is the CRC of the whole.
size_t crc32_fold(u32 reg, const u8 *p, size_t n, u8 out[16]);
size_t crc64_fold(u64 reg, const u8 *p, size_t n, u8 out[16]);

} // namespace hash_internal
