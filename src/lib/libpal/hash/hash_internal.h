// Helpers shared by the digest sources of this folder; not part of the
// module's interface.
#pragma once

#include <cstddef>
#include <cstring>

#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_types.h"

namespace hash_internal
{

// Byte order through the shared codec; the names are the digests' own.
inline u32 load_le32(const u8 *p)
{
    return pl_get_le32(p);
}
inline u64 load_le64(const u8 *p)
{
    return pl_get_le64(p);
}
inline u32 load_be32(const u8 *p)
{
    return pl_get_be32(p);
}
inline u64 load_be64(const u8 *p)
{
    return pl_get_be64(p);
}
inline void store_le32(u8 *p, u32 v)
{
    pl_put_le32(p, v);
}
inline void store_be32(u8 *p, u32 v)
{
    pl_put_be32(p, v);
}
inline void store_be64(u8 *p, u64 v)
{
    pl_put_be64(p, v);
}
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

// Feeds len bytes to a digest of 64-byte blocks: `fill` bytes already wait in
// `block`; whole blocks go to blocks(state, p, count), the rest waits.
template <typename Blocks>
inline void block64_feed(u32 *state, u8 *block, u32 fill, const u8 *p, u32 len, Blocks blocks)
{
    if (fill) {
        u32 take = 64 - fill;
        if (len < take) {
            memcpy(block + fill, p, len);
            return;
        }
        memcpy(block + fill, p, take);
        blocks(state, block, 1);
        p += take;
        len -= take;
    }
    if (len >= 64) {
        blocks(state, p, len / 64);
        p += len & ~63u;
        len &= 63;
    }
    if (len)
        memcpy(block, p, len);
}

// Probed once; the force-portable switch is honoured on every call.
bool accel_crc32c();
bool accel_sha();
bool accel_bmi2();
bool accel_avx2();

// CRC-32C with the SSE4.2 instruction; only when accel_crc32c() holds.
u32 crc32c_hw(const void *data, size_t len, u32 crc);

} // namespace hash_internal
