#include "libpal/string/str_safe.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_search.h"

namespace
{

// Bytes of the source shown in an overflow message.
constexpr u32 HEAD_SIZE = 32;

[[noreturn]] void bound_assert_fail(const char *expr, int line, const char *func)
{
    log_write(nullptr, LOG_ERR, KP_LOG_TAG, __FILE__, line, func, "expr[%s]: %s\n", "_Expr_val",
              expr);
    pl_assert_abort();
}

#define BOUND_ASSERT(cond, text)                                                                   \
    do {                                                                                           \
        if (__builtin_expect(!(cond), 0))                                                          \
            bound_assert_fail(text, __LINE__, __func__);                                           \
    } while (0)

u32 clamp_u32(u64 v)
{
    return v > UINT32_MAX ? UINT32_MAX : u32(v);
}

// One-line head of at most `max` bytes of src; never reads past a NUL or past
// `max` bytes, so a counted source need not be NUL-terminated.
void source_head(const char *src, u64 max, char (&head)[HEAD_SIZE])
{
    char tmp[HEAD_SIZE];
    // A loop rather than strnlen: the bound is not the source's size, which
    // the compiler's overread check cannot know.
    const size_t lim = size_t(std::min<u64>(max, HEAD_SIZE - 1));
    size_t k = 0;
    while (k < lim && src[k] != '\0')
        k++;
    memcpy(tmp, src, k);
    tmp[k] = '\0';
    str_get_head(tmp, head, HEAD_SIZE);
}

u32 report_overflow(char *dst, u32 size, u64 need, const char *src, u64 src_max)
{
    char head[HEAD_SIZE];
    source_head(src, src_max, head);
    LOGE("buf_size=%u need_size=%u head=[%s]\n", size, clamp_u32(need), head);
    pl_dump_stack();
    dst[0] = '\0';
    errno = ERANGE;
    return ERANGE;
}

} // namespace

u32 str_safecopy_imp(char *dst, u32 size, const char *src, i64 n, int strict)
{
    if (src == dst)
        return 0;
    BOUND_ASSERT(dst != NULL && size > 0, "(dest) != NULL && (size) > 0");
    if (src == NULL) {
        dst[0] = '\0';
        bound_assert_fail("(src) != NULL", __LINE__, __func__);
    }
    if (n < 0) {
        // Byte by byte: a long source is read only as far as the room allows.
        for (u32 i = 0; i < size; i++) {
            dst[i] = src[i];
            if (src[i] == '\0')
                return 0;
        }
        if (!strict) {
            dst[size - 1] = '\0';
            return 0;
        }
        u64 need = u64(size) + strlen(src + size) + 1;
        return report_overflow(dst, size, need, src, UINT64_MAX);
    }
    // A counted copy stops at a NUL in src: the text is the same, and a source
    // shorter than n is never read past its end.
    u64 want = u64(n);
    if (want < size) {
        size_t k = strnlen(src, size_t(want));
        memmove(dst, src, k);
        dst[k] = '\0';
        return 0;
    }
    if (!strict) {
        size_t k = strnlen(src, size - 1);
        memmove(dst, src, k);
        dst[k] = '\0';
        return 0;
    }
    return report_overflow(dst, size, want + 1, src, want);
}

u32 str_safecat_imp(char *dst, u32 size, const char *src, i64 n, int strict)
{
    BOUND_ASSERT(dst != NULL && size > 0, "(dest) != NULL && (size) > 0");
    if (src == NULL) {
        dst[0] = '\0';
        bound_assert_fail("(src) != NULL", __LINE__, __func__);
    }
    u32 len = u32(strnlen(dst, size));
    if (len == size) {
        dst[0] = '\0';
        bound_assert_fail("(\"String is not null terminated\" && 0)", __LINE__, __func__);
    }
    u32 room = size - len;
    char *end = dst + len;
    if (n < 0) {
        for (u32 i = 0; i < room; i++) {
            end[i] = src[i];
            if (src[i] == '\0')
                return 0;
        }
        if (!strict) {
            dst[size - 1] = '\0';
            return 0;
        }
        // The head is taken before dst is cleared: src may lie inside dst.
        u64 need = u64(len) + room + strlen(src + room) + 1;
        return report_overflow(dst, size, need, src, UINT64_MAX);
    }
    u64 want = u64(n);
    bool fits = u64(len) + want + 1 <= size;
    if (fits || !strict) {
        size_t k = strnlen(src, size_t(std::min<u64>(want, room - 1)));
        memmove(end, src, k);
        end[k] = '\0';
        return 0;
    }
    return report_overflow(dst, size, u64(len) + want + 1, src, want);
}

u32 str_safecopy(char *dst, u32 size, const char *src)
{
    return str_safecopy_imp(dst, size, src, -1, 1);
}

u32 str_safecopy2(char *dst, u32 size, const char *src)
{
    return str_safecopy_imp(dst, size, src, -1, 0);
}

u32 str_copy_trunc(char *dst, const char *src, u32 size)
{
    str_safecopy_imp(dst, size, src, -1, 0);
    return u32(strnlen(dst, size));
}

u32 str_safencopy(char *dst, u32 size, const char *src, u32 n)
{
    return str_safecopy_imp(dst, size, src, n, 1);
}

u32 str_safecat(char *dst, u32 size, const char *src)
{
    return str_safecat_imp(dst, size, src, -1, 1);
}

u32 str_safecat2(char *dst, u32 size, const char *src)
{
    return str_safecat_imp(dst, size, src, -1, 0);
}

u32 str_safencat(char *dst, u32 size, const char *src, u32 n)
{
    return str_safecat_imp(dst, size, src, n, 1);
}

u32 str_safecat_chr(char *dst, u32 size, char c)
{
    const char text[2] = {c, '\0'};
    return str_safecat_imp(dst, size, text, -1, 1);
}

int str_vsprintf_s_imp(char *dst, u32 size, const char *fmt, va_list va, int strict)
{
    int r = vsnprintf(dst, size, fmt, va);
    if (r < 0) {
        int eno = errno;
        if (size > 0)
            dst[0] = '\0';
        LOGE("buf_size=%u fmt=[%s] eno=[%d] [%s]\n", size, fmt, eno, os_strerror(eno));
        pl_dump_stack();
        return r;
    }
    if (u32(r) < size)
        return r;
    if (!strict)
        return size > 0 ? int(size - 1) : 0; // size 0: nothing was written
    if (size > 0)
        dst[0] = '\0';
    LOGE("buf_size=%u need_size=%u fmt=[%s]\n", size, u32(r) + 1, fmt);
    pl_dump_stack();
    return r;
}

int str_vsprintf_s(char *dst, u32 size, const char *fmt, va_list va)
{
    return str_vsprintf_s_imp(dst, size, fmt, va, 1);
}

int str_vsprintf_s2(char *dst, u32 size, const char *fmt, va_list va)
{
    return str_vsprintf_s_imp(dst, size, fmt, va, 0);
}

int str_sprintf_s(char *dst, u32 size, const char *fmt, ...)
{
    BOUND_ASSERT(dst != NULL && size > 0, "(dest) != NULL && (size) > 0");
    va_list va;
    va_start(va, fmt);
    int r = str_vsprintf_s_imp(dst, size, fmt, va, 1);
    va_end(va);
    return r;
}

int str_sprintf_s2(char *dst, u32 size, const char *fmt, ...)
{
    BOUND_ASSERT(dst != NULL && size > 0, "(dest) != NULL && (size) > 0");
    va_list va;
    va_start(va, fmt);
    int r = str_vsprintf_s_imp(dst, size, fmt, va, 0);
    va_end(va);
    return r;
}

int strcat_vprintf(char *dst, u32 size, const char *fmt, va_list va, int strict)
{
    BOUND_ASSERT(dst != NULL && size > 0, "(dest) != NULL && (size) > 0");
    u32 len = u32(strnlen(dst, size));
    if (len == size)
        return -1;
    u32 clen = size - len;
    int ret = str_vsprintf_s_imp(dst + len, clen, fmt, va, strict);
    // A formatter failure (already logged) is reported, not fatal: it can
    // stem from the data being formatted.
    if (ret < 0)
        return -1;
    // A strict overflow (logged by the formatter, which emptied the tail) is
    // reported: the appended text often comes from a peer.
    if (u32(ret) >= clen)
        return -1;
    return int(len + u32(ret));
}

int strcat_printf(char *dst, u32 size, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int r = strcat_vprintf(dst, size, fmt, va, 1);
    va_end(va);
    return r;
}

int strcat_printf2(char *dst, u32 size, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int r = strcat_vprintf(dst, size, fmt, va, 0);
    va_end(va);
    return r;
}
