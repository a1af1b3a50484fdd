// Allocation that cannot fail: working results, and exit code 1 with the crit
// line when memory cannot be had or the formatter fails.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/memory/safe_alloc.h"

namespace
{

bool all_zero(const void *p, size_t n)
{
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0)
            return false;
    return true;
}

TEST(SafeAlloc, WorkingResults)
{
    void *m = safe_malloc(100);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(all_zero(m, 100));

    void *c = safe_calloc(10, 30);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(all_zero(c, 300));

    memset(m, 'x', 100);
    m = safe_realloc(m, 100000);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(std::string(static_cast<char *>(m), 100) == std::string(100, 'x'));

    char *s = safe_strdup("text");
    EXPECT_STREQ(s, "text");

    char *f = nullptr;
    EXPECT_EQ(safe_asprintf(&f, "%d-%s", 5, "x"), 3);
    EXPECT_STREQ(f, "5-x");

    for (void *p : {m, c, static_cast<void *>(s), static_cast<void *>(f)})
        os_free(p);
}

// Only requests of this size fail, so that the logger can still allocate.
constexpr u32 kFailSize = 12345;

void *fail_malloc(u32 n)
{
    return n == kFailSize ? nullptr : malloc(n);
}

void *fail_realloc(void *p, u32 n)
{
    return n == kFailSize ? nullptr : realloc(p, n);
}

const wchar_t kUnencodable[] = {wchar_t(0x100), 0};

struct FailCase {
    const char *name;
    std::function<void()> call;
    const char *regex;
};

void PrintTo(const FailCase &c, std::ostream *os)
{
    *os << c.name;
}

class SafeAllocDeathTest : public ::testing::TestWithParam<FailCase>
{
};

TEST_P(SafeAllocDeathTest, CritLineAndExitCode1)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(GetParam().call(), ::testing::ExitedWithCode(1), GetParam().regex);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafeAllocDeathTest,
    ::testing::Values(
        FailCase{"malloc",
                 [] {
                     pl_malloc_init(fail_malloc, fail_realloc, free);
                     static_cast<void>(safe_malloc(kFailSize));
                 },
                 "Failed to malloc 12345 bytes of memory: .*\\. Bailing out"},
        FailCase{"calloc_product_over_32_bits",
                 [] { static_cast<void>(safe_calloc(65536, 65536)); },
                 "Failed to calloc 65536-65536 bytes of memory: .*\\. Bailing out"},
        FailCase{"realloc",
                 [] {
                     void *p = safe_malloc(8);
                     pl_malloc_init(fail_malloc, fail_realloc, free);
                     static_cast<void>(safe_realloc(p, kFailSize));
                 },
                 "Failed to realloc buffer to 12345 bytes of memory: .*\\. Bailing out"},
        FailCase{"strdup_null", [] { static_cast<void>(safe_strdup(nullptr)); },
                 "safe_strdup called with NULL which would have crashed strdup\\. Bailing out"},
        FailCase{"strdup",
                 [] {
                     pl_malloc_init(fail_malloc, fail_realloc, free);
                     static_cast<void>(safe_strdup(std::string(kFailSize - 1, 's').c_str()));
                 },
                 "Failed to duplicate a string: .*\\. Bailing out"},
        FailCase{"vasprintf",
                 [] {
                     char *out = nullptr;
                     safe_asprintf(&out, "%ls", kUnencodable);
                 },
                 "Failed to vasprintf: .*\\. Bailing out"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
