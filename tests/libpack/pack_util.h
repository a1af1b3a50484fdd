// Helpers of the payload tests: hex texts, and attributes laid out by hand
// from the byte format (not through the library), so that malformed ones can
// be made too.
#pragma once

#include <cstdint>
#include <string>

#include "libpack/blobmsg.h"

namespace pack_test
{

typedef std::basic_string<uint8_t> bytes_t;

inline std::string hex(const void *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        const uint8_t b = static_cast<const uint8_t *>(p)[i];
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}
inline std::string hex(const bytes_t &b)
{
    return hex(b.data(), b.size());
}

// Blanks are ignored, for readable vectors.
inline bytes_t unhex(const std::string &s)
{
    bytes_t out;
    int half = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue;
        if (half < 0) {
            half = v;
        } else {
            out.push_back(static_cast<uint8_t>(half << 4 | v));
            half = -1;
        }
    }
    return out;
}

inline void put_be32(bytes_t &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}

// The whole root of a built message, padding included.
inline bytes_t root_bytes(const blob_buf_t &buf)
{
    const auto *root = static_cast<const blob_attr_t *>(buf.buf);
    return bytes_t(static_cast<const uint8_t *>(buf.buf), blob_pad_len(root));
}

// A named attribute: header word, name length (`namelen` when not -1, else
// the name's), name, NUL, zero padding to 4, data; the raw length is `raw`
// when not -1. Padding after the raw length is added up to a multiple of 4.
inline bytes_t named(uint32_t type, const std::string &name, const bytes_t &data, long raw = -1,
                     long namelen = -1)
{
    bytes_t b;
    const uint32_t n = static_cast<uint32_t>(name.size());
    const uint32_t hl = (n + 6) & ~3u;
    const uint32_t len =
        raw >= 0 ? static_cast<uint32_t>(raw) : 4 + hl + static_cast<uint32_t>(data.size());
    put_be32(b, 0x80000000u | type << 24 | len);
    const uint32_t nl = namelen >= 0 ? static_cast<uint32_t>(namelen) : n;
    b.push_back(static_cast<uint8_t>(nl >> 8));
    b.push_back(static_cast<uint8_t>(nl));
    b.append(reinterpret_cast<const uint8_t *>(name.data()), n);
    b.append(hl - 2 - n, 0);
    b += data;
    while (b.size() % 4)
        b.push_back(0);
    return b;
}

inline bytes_t unnamed(uint32_t type, const bytes_t &data)
{
    bytes_t b;
    put_be32(b, type << 24 | static_cast<uint32_t>(4 + data.size()));
    b += data;
    while (b.size() % 4)
        b.push_back(0);
    return b;
}

inline bytes_t be(uint64_t v, int width)
{
    bytes_t b;
    for (int s = (width - 1) * 8; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
    return b;
}

inline bytes_t text(const std::string &s, bool nul = true)
{
    bytes_t b(reinterpret_cast<const uint8_t *>(s.data()), s.size());
    if (nul)
        b.push_back(0);
    return b;
}

} // namespace pack_test
