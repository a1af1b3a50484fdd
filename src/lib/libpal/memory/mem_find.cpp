#include "libpal/memory/mem_find.h"

#include <cstring>
#include <memory>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/string/str_hex.h"

const u8 *mem_find_qs(const void *hay, u32 hay_len, const void *needle, u32 needle_len)
{
    if (!hay || !needle || needle_len == 0 || needle_len > hay_len)
        return nullptr;
    const auto *h = static_cast<const u8 *>(hay);
    const auto *n = static_cast<const u8 *>(needle);
    u32 shift[256];
    for (u32 &s : shift)
        s = needle_len + 1;
    for (u32 i = 0; i < needle_len; i++)
        shift[n[i]] = needle_len - i;
    const u32 last = hay_len - needle_len;
    u32 pos = 0;
    for (;;) {
        if (memcmp(h + pos, n, needle_len) == 0)
            return h + pos;
        // The byte after the window decides the shift; at the end of hay
        // there is none and the search is over.
        if (pos == last)
            return nullptr;
        const u32 step = shift[h[pos + needle_len]];
        if (step > last - pos)
            return nullptr;
        pos += step;
    }
}

const u8 *mem_find_qs_str(const void *hay, u32 hay_len, const char *needle)
{
    if (!needle)
        return nullptr;
    return mem_find_qs(hay, hay_len, needle, static_cast<u32>(strnlen(needle, UINT32_MAX)));
}

const u8 *mem_find_mask(const void *hay, u32 hay_len, const void *needle, u32 needle_len,
                        const char *mask)
{
    if (!hay || !needle || needle_len > hay_len)
        return nullptr;
    if (mask && strnlen(mask, needle_len) < needle_len)
        return nullptr;
    const auto *h = static_cast<const u8 *>(hay);
    const auto *n = static_cast<const u8 *>(needle);
    for (u32 pos = 0; pos <= hay_len - needle_len; pos++) {
        u32 i = 0;
        while (i < needle_len && (h[pos + i] == n[i] || (mask && mask[i] == '?')))
            i++;
        if (i == needle_len)
            return h + pos;
    }
    return nullptr;
}

const u8 *mem_find(const void *hay, u32 hay_len, const void *needle, u32 needle_len)
{
    return mem_find_mask(hay, hay_len, needle, needle_len, nullptr);
}

const u8 *mem_find_simple(const void *hay, u32 hay_len, const void *needle, u32 needle_len)
{
    if (!hay || !needle || needle_len > hay_len)
        return nullptr;
    const auto *h = static_cast<const u8 *>(hay);
    const auto *n = static_cast<const u8 *>(needle);
    if (needle_len == 0)
        return h;
    for (u32 pos = 0; pos <= hay_len - needle_len; pos++) {
        if (h[pos] == n[0] && memcmp(h + pos + 1, n + 1, needle_len - 1) == 0)
            return h + pos;
    }
    return nullptr;
}

const u8 *mem_find_pattern(const void *hay, u32 hay_len, const char *pattern)
{
    if (!hay || !pattern)
        return nullptr;
    if (strchr(pattern, '?')) {
        char *mask = nullptr;
        u8 *values = nullptr;
        u32 n = 0;
        const int count = str_hex_pattern_new(pattern, &mask, &n, &values);
        pl_unique<char, os_free> mask_guard(mask);
        pl_unique<u8, os_free> values_guard(values);
        if (count <= 0 || !mask || !values)
            return nullptr;
        return mem_find_mask(hay, hay_len, values, n, mask);
    }
    u32 n = 0;
    pl_unique<void, os_free> bytes(str_hex_decode_dup(pattern, &n));
    if (!bytes)
        return nullptr;
    return mem_find_qs(hay, hay_len, bytes.get(), n);
}
