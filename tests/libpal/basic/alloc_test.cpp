// The hook allocator and its helpers.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include <gtest/gtest.h>

#include "libpal/basic/pl_alloc.h"
#include "support/log_capture.h"

namespace
{

bool all_zero(const void *p, size_t n)
{
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0)
            return false;
    }
    return true;
}

} // namespace

TEST(alloc, malloc0_and_calloc_zero_fill)
{
    auto *p = static_cast<unsigned char *>(os_malloc0(300));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(all_zero(p, 300));
    os_free(p);

    auto *q = static_cast<unsigned char *>(os_calloc(16, 24));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(all_zero(q, 16 * 24));
    q[16 * 24 - 1] = 1; // the whole product is usable
    os_free(q);
    os_free(nullptr);
}

TEST(alloc, calloc_product_overflow_is_null)
{
    const struct {
        u32 count, size;
    } cases[] = {
        {0x10000, 0x10000},
        {0xFFFFFFFF, 2},
        {2, 0x80000000},
        {0x80000001, 0x80000001},
    };
    for (const auto &c : cases)
        EXPECT_EQ(os_calloc(c.count, c.size), nullptr) << c.count << " x " << c.size;
}

TEST(alloc, realloc_keeps_content)
{
    auto *p = static_cast<char *>(os_malloc(8));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abcdefg", 8);
    p = static_cast<char *>(os_realloc(p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abcdefg");
    p[4095] = 'z';
    // Size 0 still answers a block, so NULL only ever means failure.
    p = static_cast<char *>(os_realloc(p, 0));
    EXPECT_NE(p, nullptr);
    os_free(p);
    char *n = static_cast<char *>(os_realloc(nullptr, 5));
    ASSERT_NE(n, nullptr);
    os_free(n);
}

TEST(alloc, realloc0_logs_every_call)
{
    LogCapture cap;
    void *p = os_realloc0(nullptr, 10);
    p = os_realloc0(p, 20);
    ASSERT_NE(p, nullptr);
    os_free(p);
    EXPECT_EQ(cap.count(LOG_ERR, "pal", "_realloc not support extend mem clear 0"), 2u)
        << cap.dump();
}

TEST(alloc, string_copies)
{
    EXPECT_EQ(os_strdup(nullptr), nullptr);
    char *s = os_strdup("hello");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    os_free(s);

    char *e = os_strdup_empty();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    os_free(e);

    const struct {
        const char *src;
        u32 max;
        const char *want;
    } cases[] = {
        {"abcdef", 3, "abc"}, {"abcdef", 6, "abcdef"}, {"abcdef", 100, "abcdef"}, {"abc", 0, ""},
        {"", 5, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(os_strnlen(c.src, c.max), std::strlen(c.want)) << c.src << " " << c.max;
        char *d = os_strndup(c.src, c.max);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d, c.want);
        os_free(d);
    }
    EXPECT_EQ(os_strndup(nullptr, 4), nullptr);

    const unsigned char bytes[] = {0, 1, 2, 0xFF, 0};
    void *m = os_memdup(bytes, sizeof(bytes));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::memcmp(m, bytes, sizeof(bytes)), 0);
    os_free(m);
}

TEST(alloc, asprintf_formats_into_new_block)
{
    char *out = reinterpret_cast<char *>(1);
    EXPECT_EQ(os_asprintf(&out, "%s-%d-%05.1f", "x", 42, 2.5), 10);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "x-42-002.5");
    os_free(out);

    const std::string big(100000, 'q');
    EXPECT_EQ(os_asprintf(&out, "[%s]", big.c_str()), 100002);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), "[" + big + "]");
    os_free(out);
}

TEST(alloc, asprintf_format_failure)
{
    LogCapture cap;
    char *out = reinterpret_cast<char *>(1);
    // A lone surrogate cannot be converted in the C locale: the formatter fails.
    EXPECT_EQ(os_asprintf(&out, "%lc", static_cast<wint_t>(0xD800)), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "fmt=[%lc] vsnprintf failed\n")) << cap.dump();
}

namespace
{

std::atomic<int> g_arg_calls{0};
std::atomic<int> g_plain_calls{0};

void *alloc_with_arg(void *arg, u32 size)
{
    g_arg_calls++;
    EXPECT_EQ(*static_cast<int *>(arg), 77);
    return std::malloc(size);
}

void *alloc_plain(u32 size)
{
    g_plain_calls++;
    return std::malloc(size);
}

int vasprintf_with(char **out, void *alloc, void *arg, const char *fmt, ...) PL_PRINTF(4, 5);
int vasprintf_with(char **out, void *alloc, void *arg, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    const int r = os_vasprintf_imp(out, fmt, va, alloc, arg);
    va_end(va);
    return r;
}

} // namespace

TEST(alloc, vasprintf_imp_uses_the_given_allocator)
{
    int arg = 77;
    char *out = nullptr;
    EXPECT_EQ(vasprintf_with(&out, reinterpret_cast<void *>(&alloc_with_arg), &arg, "a%db", 1), 3);
    EXPECT_STREQ(out, "a1b");
    EXPECT_EQ(g_arg_calls.load(), 1);
    std::free(out);

    EXPECT_EQ(vasprintf_with(&out, reinterpret_cast<void *>(&alloc_plain), nullptr, "%s", "zz"), 2);
    EXPECT_STREQ(out, "zz");
    EXPECT_EQ(g_plain_calls.load(), 1);
    std::free(out);
}

namespace
{

std::atomic<int> g_hook_mallocs{0};
std::atomic<int> g_hook_frees{0};

void *hook_malloc(u32 size)
{
    g_hook_mallocs++;
    return std::malloc(size);
}
void *hook_realloc(void *p, u32 size)
{
    return std::realloc(p, size ? size : 1);
}
void hook_free(void *p)
{
    g_hook_frees++;
    std::free(p);
}

} // namespace

TEST(alloc, hooks_replace_the_allocator)
{
    // The default slots use the same system heap, so blocks stay compatible.
    pl_malloc_init(hook_malloc, hook_realloc, hook_free);
    char *s = os_strdup("hooked");
    os_free(s);
    EXPECT_EQ(g_hook_mallocs.load(), 1);
    EXPECT_EQ(g_hook_frees.load(), 1);
}

TEST(alloc, hooks_must_not_be_null)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(pl_malloc_init(nullptr, hook_realloc, hook_free), "");
    EXPECT_DEATH(pl_malloc_init(hook_malloc, nullptr, hook_free), "");
    EXPECT_DEATH(pl_malloc_init(hook_malloc, hook_realloc, nullptr), "");
}

TEST(alloc, aligned_blocks_for_many_alignments)
{
    const u32 aligns[] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 4096, 65536};
    const u32 sizes[] = {1, 7, 64, 1000, 70000};
    for (u32 align : aligns) {
        for (u32 size : sizes) {
            auto *p = static_cast<unsigned char *>(os_aligned_malloc0(size, align));
            ASSERT_NE(p, nullptr) << align << " " << size;
            const uintptr_t want =
                align > alignof(std::max_align_t) ? align : alignof(std::max_align_t);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % want, 0u) << align << " " << size;
            EXPECT_TRUE(all_zero(p, size));
            // Touch every byte: the sanitizer reports any write outside the block.
            std::memset(p, 0xA5, size);
            os_aligned_free(p);
        }
    }
    os_aligned_free(nullptr);
}

TEST(alloc, aligned_rejects_bad_requests)
{
    LogCapture cap;
    EXPECT_EQ(os_aligned_malloc(64, 3), nullptr);
    EXPECT_EQ(os_aligned_malloc(64, 24), nullptr);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "chk_assert failed")) << cap.dump();
    // size + alignment + back-pointer does not fit the 32-bit allocator size.
    EXPECT_EQ(os_aligned_malloc(0xFFFFFFF0u, 64), nullptr);
}

TEST(alloc, mul_overflow_is_exact)
{
    const struct {
        u64 count, size;
        bool overflows; // in u32
    } cases[] = {
        {0, 0xFFFFFFFF, false},     {1, 0xFFFFFFFF, false},    {0xFFFF, 0x10001, false},
        {0x10000, 0x10000, true},   {0x80000000, 2, true},     {0x7FFFFFFF, 2, false},
        {0x100000000ULL, 0, false}, {0x100000000ULL, 1, true}, {0xFFFFFFFFFFFFFFFFULL, 2, true},
    };
    for (const auto &c : cases) {
        u32 out = 7;
        EXPECT_EQ(pl_mul_overflow(c.count, c.size, &out), c.overflows)
            << c.count << " x " << c.size;
        if (c.overflows)
            EXPECT_EQ(out, 7u) << "output written on overflow";
        else
            EXPECT_EQ(out, c.count * c.size);
    }
    // A signed count below zero is no size.
    u32 out = 7;
    EXPECT_TRUE(pl_mul_overflow(-1, 8u, &out));
    EXPECT_EQ(out, 7u);
}

TEST(alloc, realloc_array_refuses_overflow_and_keeps_the_block)
{
    auto *p = static_cast<u32 *>(os_realloc_array(nullptr, 4, sizeof(u32)));
    ASSERT_NE(p, nullptr);
    p[3] = 0xABCD;
    EXPECT_EQ(os_realloc_array(p, 0x40000000, sizeof(u32)), nullptr);
    EXPECT_EQ(p[3], 0xABCDu); // still ours
    auto *q = static_cast<u32 *>(os_realloc_array(p, 8, sizeof(u32)));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[3], 0xABCDu);
    os_free(q);
}
