// Fixed-width integers in a stated byte order: the one codec for wire frames,
// payloads, image headers and digests.
//
// pl_get_* / pl_put_* read or write exactly 2, 4 or 8 bytes at p; no
// alignment is required. REQUIRES: the caller has checked that the bytes are
// there. Input from outside (a peer, a file, an image) is read with the
// bounded pl_read_* forms instead, which take the end of the valid bytes
// (`limit`, one past the last) and fail on short input without reading past
// it: they return the position after the value, or NULL (the output is then
// left as it was). pl_write_* are the bounded writers, with the same results.
//
// Everything is inline: memcpy plus a byte swap compiles to one load or store
// and a bswap/movbe, which the digests depend on for their speed.
#pragma once

#include <cstring>

#include "libpal/basic/pl_types.h"

#define PL_HOST_LITTLE_ENDIAN (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)

namespace pl_coding_detail
{

template <class T> inline T bswap(T v)
{
    static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 2)
        return __builtin_bswap16(v);
    else if constexpr (sizeof(T) == 4)
        return __builtin_bswap32(v);
    else
        return __builtin_bswap64(v);
}

} // namespace pl_coding_detail

// Host-independent forms for templates: T is u16, u32 or u64.
template <class T> inline T pl_get_le(const void *p)
{
    T v;
    std::memcpy(&v, p, sizeof(v));
    if constexpr (!PL_HOST_LITTLE_ENDIAN)
        v = pl_coding_detail::bswap(v);
    return v;
}
template <class T> inline T pl_get_be(const void *p)
{
    T v;
    std::memcpy(&v, p, sizeof(v));
    if constexpr (PL_HOST_LITTLE_ENDIAN)
        v = pl_coding_detail::bswap(v);
    return v;
}
template <class T> inline void pl_put_le(void *p, T v)
{
    if constexpr (!PL_HOST_LITTLE_ENDIAN)
        v = pl_coding_detail::bswap(v);
    std::memcpy(p, &v, sizeof(v));
}
template <class T> inline void pl_put_be(void *p, T v)
{
    if constexpr (PL_HOST_LITTLE_ENDIAN)
        v = pl_coding_detail::bswap(v);
    std::memcpy(p, &v, sizeof(v));
}

inline u16 pl_get_le16(const void *p)
{
    return pl_get_le<u16>(p);
}
inline u32 pl_get_le32(const void *p)
{
    return pl_get_le<u32>(p);
}
inline u64 pl_get_le64(const void *p)
{
    return pl_get_le<u64>(p);
}
inline u16 pl_get_be16(const void *p)
{
    return pl_get_be<u16>(p);
}
inline u32 pl_get_be32(const void *p)
{
    return pl_get_be<u32>(p);
}
inline u64 pl_get_be64(const void *p)
{
    return pl_get_be<u64>(p);
}
inline void pl_put_le16(void *p, u16 v)
{
    pl_put_le(p, v);
}
inline void pl_put_le32(void *p, u32 v)
{
    pl_put_le(p, v);
}
inline void pl_put_le64(void *p, u64 v)
{
    pl_put_le(p, v);
}
inline void pl_put_be16(void *p, u16 v)
{
    pl_put_be(p, v);
}
inline void pl_put_be32(void *p, u32 v)
{
    pl_put_be(p, v);
}
inline void pl_put_be64(void *p, u64 v)
{
    pl_put_be(p, v);
}

// An unsigned number of 1, 2, 4 or 8 bytes (`width`) in a byte order chosen
// at run time, for formats whose header or type names their order.
inline u64 pl_get_uint(const void *p, int width, bool big)
{
    switch (width) {
    case 1:
        return *static_cast<const u8 *>(p);
    case 2:
        return big ? pl_get_be16(p) : pl_get_le16(p);
    case 4:
        return big ? pl_get_be32(p) : pl_get_le32(p);
    default:
        return big ? pl_get_be64(p) : pl_get_le64(p);
    }
}
inline void pl_put_uint(void *p, int width, bool big, u64 v)
{
    switch (width) {
    case 1:
        *static_cast<u8 *>(p) = u8(v);
        break;
    case 2:
        big ? pl_put_be16(p, u16(v)) : pl_put_le16(p, u16(v));
        break;
    case 4:
        big ? pl_put_be32(p, u32(v)) : pl_put_le32(p, u32(v));
        break;
    default:
        big ? pl_put_be64(p, v) : pl_put_le64(p, v);
        break;
    }
}

// Bounded forms. REQUIRES: p <= limit, both within (or one past) one buffer.
// A NULL p (the failure of an earlier read) fails again, so a run of reads
// can be checked once at its end.
namespace pl_coding_detail
{

inline bool fits(const u8 *p, const u8 *limit, size_t n)
{
    return p != nullptr && limit != nullptr && p <= limit && static_cast<size_t>(limit - p) >= n;
}

template <class T, bool Big> [[nodiscard]] inline const u8 *read(const u8 *p, const u8 *limit, T *v)
{
    if (!fits(p, limit, sizeof(T)))
        return nullptr;
    *v = Big ? pl_get_be<T>(p) : pl_get_le<T>(p);
    return p + sizeof(T);
}

template <class T, bool Big> [[nodiscard]] inline u8 *write(u8 *p, const u8 *limit, T v)
{
    if (!fits(p, limit, sizeof(T)))
        return nullptr;
    if constexpr (Big)
        pl_put_be<T>(p, v);
    else
        pl_put_le<T>(p, v);
    return p + sizeof(T);
}

} // namespace pl_coding_detail

[[nodiscard]] inline const u8 *pl_read_u8(const u8 *p, const u8 *limit, u8 *v)
{
    if (!pl_coding_detail::fits(p, limit, 1))
        return nullptr;
    *v = *p;
    return p + 1;
}
[[nodiscard]] inline const u8 *pl_read_le16(const u8 *p, const u8 *limit, u16 *v)
{
    return pl_coding_detail::read<u16, false>(p, limit, v);
}
[[nodiscard]] inline const u8 *pl_read_le32(const u8 *p, const u8 *limit, u32 *v)
{
    return pl_coding_detail::read<u32, false>(p, limit, v);
}
[[nodiscard]] inline const u8 *pl_read_le64(const u8 *p, const u8 *limit, u64 *v)
{
    return pl_coding_detail::read<u64, false>(p, limit, v);
}
[[nodiscard]] inline const u8 *pl_read_be16(const u8 *p, const u8 *limit, u16 *v)
{
    return pl_coding_detail::read<u16, true>(p, limit, v);
}
[[nodiscard]] inline const u8 *pl_read_be32(const u8 *p, const u8 *limit, u32 *v)
{
    return pl_coding_detail::read<u32, true>(p, limit, v);
}
[[nodiscard]] inline const u8 *pl_read_be64(const u8 *p, const u8 *limit, u64 *v)
{
    return pl_coding_detail::read<u64, true>(p, limit, v);
}
// Points *out at the next n bytes (not copied).
[[nodiscard]] inline const u8 *pl_read_bytes(const u8 *p, const u8 *limit, size_t n, const u8 **out)
{
    if (!pl_coding_detail::fits(p, limit, n))
        return nullptr;
    *out = p;
    return p + n;
}

[[nodiscard]] inline u8 *pl_write_u8(u8 *p, const u8 *limit, u8 v)
{
    if (!pl_coding_detail::fits(p, limit, 1))
        return nullptr;
    *p = v;
    return p + 1;
}
[[nodiscard]] inline u8 *pl_write_le16(u8 *p, const u8 *limit, u16 v)
{
    return pl_coding_detail::write<u16, false>(p, limit, v);
}
[[nodiscard]] inline u8 *pl_write_le32(u8 *p, const u8 *limit, u32 v)
{
    return pl_coding_detail::write<u32, false>(p, limit, v);
}
[[nodiscard]] inline u8 *pl_write_le64(u8 *p, const u8 *limit, u64 v)
{
    return pl_coding_detail::write<u64, false>(p, limit, v);
}
[[nodiscard]] inline u8 *pl_write_be16(u8 *p, const u8 *limit, u16 v)
{
    return pl_coding_detail::write<u16, true>(p, limit, v);
}
[[nodiscard]] inline u8 *pl_write_be32(u8 *p, const u8 *limit, u32 v)
{
    return pl_coding_detail::write<u32, true>(p, limit, v);
}
[[nodiscard]] inline u8 *pl_write_be64(u8 *p, const u8 *limit, u64 v)
{
    return pl_coding_detail::write<u64, true>(p, limit, v);
}
// Copies n bytes from src.
[[nodiscard]] inline u8 *pl_write_bytes(u8 *p, const u8 *limit, const void *src, size_t n)
{
    if (!pl_coding_detail::fits(p, limit, n))
        return nullptr;
    if (n > 0)
        std::memcpy(p, src, n);
    return p + n;
}
