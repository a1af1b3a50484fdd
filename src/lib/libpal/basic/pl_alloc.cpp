// The hook allocator and the helpers built on it.
#include "libpal/basic/pl_alloc.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_burst.h"
#include "libpal/basic/pl_fault.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"

namespace
{

// A fault point stands for the system's refusal: the same failure follows.
void *sys_malloc(u32 size)
{
    if (pl_fault("alloc", size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return std::malloc(size);
}

void *sys_realloc(void *ptr, u32 size)
{
    if (pl_fault("alloc", size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return std::realloc(ptr, size);
}

// Failed allocations come in bursts while memory is short, and each caller
// answers for its own (a request's "no memory", for one): the first of a
// burst is logged with the stack, the rest are counted, at most a line
// every k_fail_every_ms.
pl_burst_t g_failed;
constexpr u32 k_fail_gap_ms = 10000;
constexpr u32 k_fail_every_ms = 10000;

void failed(const char *what, const void *ptr, u32 size)
{
    const int saved = errno;
    u32 more = 0;
    const int say = pl_burst_note(&g_failed, os_clock_ms(), k_fail_gap_ms, k_fail_every_ms, &more);
    if (say == PL_BURST_QUIET) {
        errno = saved;
        return;
    }
    char also[64] = "";
    if (more != 0)
        std::snprintf(also, sizeof(also), " (%u more failed since the last line)", more);
    if (ptr != nullptr)
        LOGE("ptr=%p size=%u %s failed%s\n", ptr, size, what, also);
    else
        LOGE("size=%u %s failed%s\n", size, what, also);
    if (say == PL_BURST_FIRST)
        pl_dump_stack();
    errno = saved;
}

void *default_malloc(u32 size)
{
    void *p = sys_malloc(size);
    if (p == nullptr)
        failed("malloc", nullptr, size);
    return p;
}

void *default_realloc(void *ptr, u32 size)
{
    // realloc(p, 0) may free p and answer NULL, which every caller reads as
    // "failed, p still valid": ask for one byte so that NULL always means that.
    void *p = sys_realloc(ptr, size != 0 ? size : 1);
    if (p == nullptr)
        failed("realloc", ptr, size);
    return p;
}

void default_free(void *ptr)
{
    std::free(ptr);
}

// Written only by pl_malloc_init, before other threads allocate.
pl_malloc_ops_t g_malloc_ops = {default_malloc, default_realloc, default_free};

constexpr u32 k_strdup_warn_size = 0x1FFFFFF;

} // namespace

void *os_malloc(u32 size)
{
    return g_malloc_ops.malloc(size);
}

void *os_realloc(void *ptr, u32 size)
{
    return g_malloc_ops.realloc(ptr, size);
}

void os_free(void *ptr)
{
    if (ptr != nullptr)
        g_malloc_ops.free(ptr);
}

void *os_malloc0(u32 size)
{
    void *p = os_malloc(size);
    if (p != nullptr)
        std::memset(p, 0, size);
    return p;
}

void *os_calloc(u32 count, u32 size)
{
    u32 total;
    if (pl_mul_overflow(count, size, &total)) {
        LOGE("count=%u size=%u calloc overflow\n", count, size);
        return nullptr;
    }
    return os_malloc0(total);
}

void *os_realloc_array(void *ptr, u32 count, u32 size)
{
    u32 total;
    if (pl_mul_overflow(count, size, &total)) {
        LOGE("ptr=%p count=%u size=%u realloc overflow\n", ptr, count, size);
        return nullptr;
    }
    return os_realloc(ptr, total);
}

void *os_realloc0(void *ptr, u32 size)
{
    LOGE("_realloc not support extend mem clear 0");
    return os_realloc(ptr, size);
}

void *os_memdup(const void *src, u32 len)
{
    chk_assert_null(src != nullptr || len == 0);
    void *p = os_malloc(len);
    if (p != nullptr && len > 0)
        std::memcpy(p, src, len);
    return p;
}

char *os_strdup(const char *s)
{
    if (s == nullptr)
        return nullptr;
    const size_t len = std::strlen(s);
    // The allocator takes 32-bit sizes: a longer text cannot be copied.
    if (len >= UINT32_MAX) {
        LOGE("len=%zu, str is too long, may invalid", len);
        pl_dump_stack();
        return nullptr;
    }
    if (len + 1 > k_strdup_warn_size) {
        LOGE("len=%d, str is too long, may invalid", static_cast<int>(len));
        pl_dump_stack();
    }
    char *p = static_cast<char *>(os_malloc(static_cast<u32>(len + 1)));
    if (p != nullptr)
        std::memcpy(p, s, len + 1);
    return p;
}

char *os_strdup_empty(void)
{
    char *p = static_cast<char *>(os_malloc(1));
    if (p != nullptr)
        p[0] = '\0';
    return p;
}

u32 os_strnlen(const char *s, u32 max)
{
    if (s == nullptr)
        return 0;
    return static_cast<u32>(strnlen(s, max));
}

char *os_strndup(const char *s, u32 max)
{
    if (s == nullptr)
        return nullptr;
    const u32 len = os_strnlen(s, max);
    if (len == UINT32_MAX) {
        LOGE("len=%u, str is too long, may invalid", len);
        return nullptr;
    }
    char *p = static_cast<char *>(os_malloc(len + 1));
    if (p != nullptr) {
        std::memcpy(p, s, len);
        p[len] = '\0';
    }
    return p;
}

int os_vsnprintf(char *buf, u32 size, const char *fmt, va_list va)
{
    return std::vsnprintf(buf, size, fmt, va);
}

int os_vasprintf_imp(char **out, const char *fmt, va_list va, void *alloc, void *alloc_arg)
{
    chk_assert(out != nullptr);
    *out = nullptr;
    chk_assert(fmt != nullptr);

    va_list measure;
    va_copy(measure, va);
    const int len = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (len < 0) {
        LOGE("fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        return -1;
    }

    const u32 size = static_cast<u32>(len) + 1;
    char *buf;
    if (alloc == nullptr)
        buf = static_cast<char *>(os_malloc(size));
    else if (alloc_arg != nullptr)
        buf = static_cast<char *>(reinterpret_cast<pl_alloc_arg_fn>(alloc)(alloc_arg, size));
    else
        buf = static_cast<char *>(reinterpret_cast<pl_alloc_fn>(alloc)(size));
    if (buf == nullptr)
        return -1;

    va_list fill;
    va_copy(fill, va);
    std::vsnprintf(buf, size, fmt, fill);
    va_end(fill);
    *out = buf;
    return len;
}

int os_vasprintf(char **out, const char *fmt, va_list va)
{
    return os_vasprintf_imp(out, fmt, va, nullptr, nullptr);
}

int os_asprintf(char **out, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    const int r = os_vasprintf_imp(out, fmt, va, nullptr, nullptr);
    va_end(va);
    return r;
}

void pl_malloc_init(void *(*m)(u32), void *(*r)(void *, u32), void (*f)(void *))
{
    // clang-format off
    pl_assert(m!=NULL);
    pl_assert(r!=NULL);
    pl_assert(f!=NULL);
    // clang-format on
    g_malloc_ops.malloc = m;
    g_malloc_ops.realloc = r;
    g_malloc_ops.free = f;
}

// The raw block pointer sits in the pointer-sized word just below the
// returned address; the alignment is at least what any object (pthread
// mutexes included) needs, so that the word is itself aligned.
void *os_aligned_malloc(u32 size, u32 align)
{
    chk_assert_null((align & (align - 1)) == 0);
    if (align < alignof(std::max_align_t))
        align = alignof(std::max_align_t);
    const u64 total = static_cast<u64>(size) + align - 1 + sizeof(void *);
    if (total > UINT32_MAX) {
        LOGE("size=%u malloc failed\n", size);
        return nullptr;
    }
    void *raw = os_malloc(static_cast<u32>(total));
    if (raw == nullptr)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(void *);
    const uintptr_t aligned = (start + align - 1) & ~static_cast<uintptr_t>(align - 1);
    void *p = reinterpret_cast<void *>(aligned);
    std::memcpy(static_cast<char *>(p) - sizeof(void *), &raw, sizeof(void *));
    return p;
}

void *os_aligned_malloc0(u32 size, u32 align)
{
    void *p = os_aligned_malloc(size, align);
    if (p != nullptr)
        std::memset(p, 0, size);
    return p;
}

void os_aligned_free(void *p)
{
    if (p == nullptr)
        return;
    void *raw;
    std::memcpy(&raw, static_cast<char *>(p) - sizeof(void *), sizeof(void *));
    os_free(raw);
}
