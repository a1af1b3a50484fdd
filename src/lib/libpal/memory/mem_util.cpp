#include "libpal/memory/mem_util.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "liblog/log.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/verr.h"

i32 g_mem_pagesize = 4096;
i32 g_mem_pageshift = 12;
u64 g_mem_total = 0;

namespace
{

// The host's own order unless asked to swap.
template <typename T> T load(int swap, const void *buf, size_t offset)
{
    const u8 *p = static_cast<const u8 *>(buf) + offset;
    return (swap != 0) == PL_HOST_LITTLE_ENDIAN ? pl_get_be<T>(p) : pl_get_le<T>(p);
}

template <typename T> void store(int native, void *buf, size_t offset, T v)
{
    u8 *p = static_cast<u8 *>(buf) + offset;
    if ((native == 0) == PL_HOST_LITTLE_ENDIAN)
        pl_put_be<T>(p, v);
    else
        pl_put_le<T>(p, v);
}

} // namespace

int mem_init(void)
{
    long page_size = sysconf(_SC_PAGESIZE);
    if (page_size < 1) {
        LOGW("mem_pagesize get failed fix=4096");
        page_size = 4096;
    }
    g_mem_pagesize = i32(page_size);
    i32 shift = 0;
    for (long p = page_size; p > 1; p >>= 1)
        shift++;
    g_mem_pageshift = shift;
    LOGV("pagesize=%d\n", g_mem_pagesize);
    const long pages = sysconf(_SC_PHYS_PAGES);
    g_mem_total = pages > 0 ? u64(pages) * u64(page_size) : 0;
    return 0;
}

i32 mem_pagesize(void)
{
    return g_mem_pagesize;
}

u16 mem_get_u16(int swap, const void *buf, size_t offset)
{
    return load<u16>(swap, buf, offset);
}
u32 mem_get_u32(int swap, const void *buf, size_t offset)
{
    return load<u32>(swap, buf, offset);
}
u64 mem_get_u64(int swap, const void *buf, size_t offset)
{
    return load<u64>(swap, buf, offset);
}

void mem_set_u16(int native, void *buf, size_t offset, u16 value)
{
    store(native, buf, offset, value);
}
void mem_set_u32(int native, void *buf, size_t offset, u32 value)
{
    store(native, buf, offset, value);
}
void mem_set_u64(int native, void *buf, size_t offset, u64 value)
{
    store(native, buf, offset, value);
}

u64 mac_bytes_to_u64(const u8 *bytes, u32 len)
{
    if (bytes == nullptr || len < 6 || len > 8)
        return 0;
    u64 v = 0;
    for (u32 i = 0; i < len; i++)
        v = (v << 8) | bytes[i];
    return v;
}

int mac_str_parse(const char *text, u8 out[6])
{
    chk_assert(out != nullptr);
    std::memset(out, 0, 6);
    if (text == nullptr)
        return 0;
    unsigned int f[6] = {};
    const int n = std::sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &f[0], &f[1], &f[2], &f[3],
                              &f[4], &f[5]);
    if (n <= 0)
        return 0;
    for (int i = 0; i < n; i++)
        out[i] = u8(f[i]);
    return n;
}

int mem_is_fill(const void *buf, u8 c, size_t len)
{
    if (len == 0)
        return 1;
    const auto *p = static_cast<const u8 *>(buf);
    if (p[0] != c)
        return 0;
    return std::memcmp(p, p + 1, len - 1) == 0 ? 1 : 0;
}

size_t mem_replace_byte(void *buf, size_t len, u8 from, u8 to)
{
    auto *p = static_cast<u8 *>(buf);
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        if (p[i] == from) {
            p[i] = to;
            n++;
        }
    }
    return n;
}
