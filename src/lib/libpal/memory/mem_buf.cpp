#include "libpal/memory/mem_buf.h"

#include <cstdint>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"

namespace
{

// The allocator takes u32 sizes: the largest page multiple it can give.
constexpr u64 kMaxCapacity = UINT32_MAX & ~u64(MEM_BUF_PAGE - 1);

} // namespace

void mem_buf_zero(mem_buf_t *mb)
{
    if (mb == nullptr)
        return;
    mb->data = nullptr;
    mb->len = 0;
    mb->capacity = 0;
    mb->max = 0;
}

int mem_buf_init_max(mem_buf_t *mb, size_t size, u32 max)
{
    chk_assert(mb != nullptr);
    mem_buf_zero(mb);
    mb->max = max;
    if (size == 0)
        return 0;
    return mem_buf_realloc(mb, size);
}

int mem_buf_init(mem_buf_t *mb, size_t size)
{
    return mem_buf_init_max(mb, size == 0 ? MEM_BUF_PAGE : size, 0);
}

mem_buf_t *mem_buf_new(size_t size)
{
    auto *mb = static_cast<mem_buf_t *>(os_malloc(sizeof(mem_buf_t)));
    if (mb == nullptr)
        return nullptr;
    if (mem_buf_init(mb, size) != 0) {
        os_free(mb);
        return nullptr;
    }
    return mb;
}

int mem_buf_realloc(mem_buf_t *mb, size_t size)
{
    chk_assert(mb != nullptr);
    if (mb->max != 0 && size >= mb->max) {
        LOGE("size=%zu max=%zu error: alloc too big", size, size_t(mb->max));
        return -1;
    }
    if (size <= mb->capacity)
        return 0;
    if (u64(size) > kMaxCapacity) {
        LOGE("size=%zu max=%zu error: alloc too big", size, size_t(kMaxCapacity));
        return -1;
    }
    const u32 cap = u32((u64(size) + MEM_BUF_PAGE - 1) & ~u64(MEM_BUF_PAGE - 1));
    void *p = os_realloc(mb->data, cap);
    if (p == nullptr)
        return -1;
    mb->data = static_cast<u8 *>(p);
    mb->capacity = cap;
    return 0;
}

int mem_buf_add(mem_buf_t *mb, const void *data, size_t n)
{
    chk_assert(mb != nullptr);
    chk_assert(data != nullptr || n == 0);
    if (mb->data == nullptr && mem_buf_realloc(mb, MEM_BUF_PAGE) != 0)
        return -1;
    // len + n + 1 must stay a u32 length; doubling it is done in 64 bits and
    // capped at what the allocator can give, so a huge append cannot wrap.
    if (u64(n) >= kMaxCapacity - mb->len) {
        LOGE("size=%zu max=%zu error: alloc too big", n, size_t(kMaxCapacity));
        return -1;
    }
    const u64 need = u64(mb->len) + n + 1;
    if (need > mb->capacity) {
        u64 want = need * 2;
        if (want > kMaxCapacity)
            want = kMaxCapacity;
        if (mem_buf_realloc(mb, size_t(want)) != 0)
            return -1;
    }
    if (n > 0)
        std::memcpy(mb->data + mb->len, data, n);
    mb->len += u32(n);
    mb->data[mb->len] = 0;
    return 0;
}

int mem_buf_set_len(mem_buf_t *mb, size_t len)
{
    chk_assert(mb != nullptr);
    if (mem_buf_realloc(mb, len) != 0)
        return -1;
    mb->len = u32(len);
    return 0;
}

void mem_buf_reset(mem_buf_t *mb)
{
    if (mb == nullptr)
        return;
    mb->len = 0;
    if (mb->data != nullptr)
        mb->data[0] = 0;
}

void mem_buf_exit(mem_buf_t *mb)
{
    if (mb == nullptr)
        return;
    os_free(mb->data);
    mb->data = nullptr;
    mb->len = 0;
    mb->capacity = 0;
}

void mem_buf_free(mem_buf_t *mb)
{
    if (mb == nullptr)
        return;
    mem_buf_exit(mb);
    os_free(mb);
}
