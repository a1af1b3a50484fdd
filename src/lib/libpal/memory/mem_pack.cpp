// Packing of strings and pieces into one buffer.
#include <climits>
#include <cstdarg>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_util.h"

namespace
{

// Copies slen bytes into a room of blen; -1 (logged) when they do not fit.
int mem_add_str(u8 *dst, u64 blen, const void *src, u64 slen)
{
    chk_assert(slen <= blen);
    if (slen > 0)
        std::memcpy(dst, src, slen);
    return 0;
}

// The shared body of the packers: `next` yields {pointer, length} pairs
// until it returns false. `with_nul` counts each string's NUL.
template <typename Next> int pack(void *buf, u32 size, bool trunc, Next next)
{
    chk_assert(buf != nullptr || size == 0);
    chk_assert(size <= INT_MAX);
    auto *out = static_cast<u8 *>(buf);
    u64 used = 0;
    const void *p;
    u64 n;
    while (next(&p, &n)) {
        const u64 room = size - used;
        if (n > room) {
            if (!trunc)
                return mem_add_str(out + used, room, p, n);
            if (size == 0)
                return 0;
            std::memcpy(out + used, p, room);
            out[size - 1] = 0;
            return int(size);
        }
        if (mem_add_str(out + used, room, p, n) != 0)
            return -1;
        used += n;
    }
    return int(used);
}

int pack_strs(void *buf, u32 size, bool trunc, va_list va)
{
    return pack(buf, size, trunc, [&](const void **p, u64 *n) {
        const char *s = va_arg(va, const char *);
        if (s == nullptr)
            return false;
        *p = s;
        *n = u64(std::strlen(s)) + 1;
        return true;
    });
}

int pack_iov(void *buf, u32 size, bool trunc, const struct iovec *pieces, u32 count)
{
    chk_assert(pieces != nullptr || count == 0);
    u32 i = 0;
    return pack(buf, size, trunc, [&](const void **p, u64 *n) {
        if (i >= count)
            return false;
        *p = pieces[i].iov_base;
        *n = pieces[i].iov_len;
        i++;
        return true;
    });
}

} // namespace

int mem_pack_strs(void *buf, u32 size, ...)
{
    va_list va;
    va_start(va, size);
    const int r = pack_strs(buf, size, false, va);
    va_end(va);
    return r;
}

int mem_pack_strs_trunc(void *buf, u32 size, ...)
{
    va_list va;
    va_start(va, size);
    const int r = pack_strs(buf, size, true, va);
    va_end(va);
    return r;
}

int mem_pack_iov(void *buf, u32 size, const struct iovec *pieces, u32 n)
{
    return pack_iov(buf, size, false, pieces, n);
}

int mem_pack_iov_trunc(void *buf, u32 size, const struct iovec *pieces, u32 n)
{
    return pack_iov(buf, size, true, pieces, n);
}

void *mem_calloc_parts(size_t size0, ...)
{
    va_list va;
    va_start(va, size0);
    u64 total = size0;
    bool fits = total <= UINT32_MAX;
    for (;;) {
        void **pp = va_arg(va, void **);
        if (pp == nullptr)
            break;
        const size_t sz = va_arg(va, size_t);
        if (sz > UINT32_MAX || total + sz > UINT32_MAX)
            fits = false;
        else
            total += sz;
    }
    va_end(va);
    if (!fits)
        return nullptr;

    auto *block = static_cast<u8 *>(os_malloc0(u32(total)));
    if (block == nullptr)
        return nullptr;
    va_start(va, size0);
    u64 at = size0;
    for (;;) {
        void **pp = va_arg(va, void **);
        if (pp == nullptr)
            break;
        *pp = block + at;
        at += va_arg(va, size_t);
    }
    va_end(va);
    return block;
}

void *mem_pack_strs_new(u32 *total, ...)
{
    va_list va;
    va_start(va, total);
    u64 sum = 0;
    for (const char *s = va_arg(va, const char *); s != nullptr; s = va_arg(va, const char *)) {
        sum += u64(std::strlen(s)) + 1;
        if (sum > UINT32_MAX)
            break;
    }
    va_end(va);
    if (sum > UINT32_MAX)
        return nullptr;

    auto *block = static_cast<u8 *>(os_malloc(u32(sum)));
    if (block == nullptr)
        return nullptr;
    va_start(va, total);
    u64 at = 0;
    for (const char *s = va_arg(va, const char *); s != nullptr; s = va_arg(va, const char *)) {
        const size_t n = std::strlen(s) + 1;
        std::memcpy(block + at, s, n);
        at += n;
    }
    va_end(va);
    if (total != nullptr)
        *total = u32(sum);
    return block;
}
