// Growable text buffer (growth steps, limits, failure leaves it unchanged)
// and the tail buffer of newest whole lines.
#include <cstdlib>
#include <cstring>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_buf.h"

namespace
{

struct BufDeleter {
    void operator()(str_buf_t *b) const { str_buf_destroy(b); }
};
using BufPtr = std::unique_ptr<str_buf_t, BufDeleter>;

BufPtr new_buf()
{
    BufPtr b(str_buf_new());
    EXPECT_NE(b, nullptr);
    return b;
}

bool zero_behind_text(const str_buf_t *b)
{
    for (u32 i = b->len; i < b->capacity; i++)
        if (b->data[i] != '\0')
            return false;
    return true;
}

TEST(StrBuf, NewIsEmpty)
{
    BufPtr b = new_buf();
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(b->capacity, 4096u);
    EXPECT_EQ(str_buf_cstr(b.get()), nullptr);
    EXPECT_TRUE(zero_behind_text(b.get()));
}

// Each row appends chunks of the given sizes and lists the capacity after each.
struct GrowCase {
    const char *name;
    std::vector<u32> chunks;
    std::vector<u32> caps;
};

void PrintTo(const GrowCase &c, std::ostream *os)
{
    *os << c.name;
}

class StrBufGrow : public ::testing::TestWithParam<GrowCase>
{
};

TEST_P(StrBufGrow, CapacitySteps)
{
    const GrowCase &c = GetParam();
    BufPtr b = new_buf();
    std::string model;
    for (size_t i = 0; i < c.chunks.size(); i++) {
        std::string chunk(c.chunks[i], char('a' + i % 26));
        ASSERT_EQ(str_buf_append(b.get(), chunk.data(), u32(chunk.size())), 0);
        model += chunk;
        EXPECT_EQ(b->capacity, c.caps[i]) << "after chunk " << i;
    }
    ASSERT_EQ(b->len, model.size());
    EXPECT_EQ(std::string(b->data, b->len), model);
    EXPECT_TRUE(zero_behind_text(b.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrBufGrow,
    ::testing::Values(GrowCase{"exact_fit_keeps_4096", {4095}, {4096}},
                      GrowCase{"one_more_grows_x4", {4095, 1}, {4096, 16384}},
                      GrowCase{"append_5000", {5000}, {16384}},
                      GrowCase{"to_70000_in_one_step", {10000, 60000}, {16384, 131072}},
                      GrowCase{"x4_then_x2", {5000, 60000, 10000}, {16384, 65536, 131072}},
                      GrowCase{"several_steps_at_once", {300000}, {524288}},
                      GrowCase{"zero_length", {0}, {4096}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StrBuf, SizesThatWouldWrapAreRefused)
{
    BufPtr b = new_buf();
    ASSERT_EQ(str_buf_append_cstr(b.get(), "keep"), 0);
    char dummy = 'x'; // never read: the size is refused first
    for (u32 n : {0x7FFFFFFBu, 0x80000000u, 0xFFFFFFFBu, 0xFFFFFFFFu}) {
        EXPECT_EQ(str_buf_append(b.get(), &dummy, n), -1) << n;
        EXPECT_EQ(b->len, 4u);
        EXPECT_EQ(b->capacity, 4096u);
        EXPECT_STREQ(b->data, "keep");
    }
}

void *sys_malloc(u32 n)
{
    return malloc(n);
}

void *fail_realloc(void *, u32)
{
    return nullptr;
}

TEST(StrBuf, FailedGrowthLeavesBufferUnchanged)
{
    // In a child process: the allocator hooks are process-wide.
    EXPECT_EXIT(
        {
            str_buf_t *b = str_buf_new();
            str_buf_append_cstr(b, "keep");
            pl_malloc_init(sys_malloc, fail_realloc, free);
            std::string big(5000, 'z');
            int rc = str_buf_append(b, big.data(), u32(big.size()));
            bool same = b->len == 4 && b->capacity == 4096 && strcmp(b->data, "keep") == 0;
            exit(rc == -1 && same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StrBuf, FreeHandsOutTextOrNull)
{
    str_buf_t *b = str_buf_new();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(str_buf_free(b), nullptr);

    b = str_buf_new();
    char *s = str_buf_free_str(b);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    os_free(s);

    for (auto fn : {str_buf_free, str_buf_free_str}) {
        b = str_buf_new();
        str_buf_append_cstr(b, "abc");
        s = fn(b);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, "abc");
        os_free(s);
    }
}

TEST(StrBuf, ResetKeepsStorage)
{
    BufPtr b = new_buf();
    std::string big(5000, 'q');
    ASSERT_EQ(str_buf_append_cstr(b.get(), big.c_str()), 0);
    char *data = b->data;
    str_buf_reset(b.get());
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(b->capacity, 16384u);
    EXPECT_EQ(b->data, data);
    EXPECT_EQ(b->data[0], '\0');
    EXPECT_EQ(b->data[1], '\0');
    EXPECT_EQ(str_buf_cstr(b.get()), nullptr);
}

TEST(StrBuf, PrintfAppendsAndCounts)
{
    BufPtr b = new_buf();
    EXPECT_EQ(str_buf_printf(b.get(), "%s=%d", "n", 42), 4);
    EXPECT_EQ(str_buf_printf(b.get(), "%s", ""), 0);
    std::string big(10000, 'w');
    EXPECT_EQ(str_buf_printf(b.get(), ";%s", big.c_str()), 10001);
    EXPECT_EQ(std::string(str_buf_cstr(b.get())), "n=42;" + big);
}

TEST(StrBuf, CharsAndChops)
{
    struct {
        const char *start;
        char c;
        const char *after_once;
    } once[] = {{"", '/', "/"}, {"a", '/', "a/"}, {"a/", '/', "a/"}, {"//", '/', "//"}};
    for (const auto &o : once) {
        BufPtr b = new_buf();
        str_buf_append_cstr(b.get(), o.start);
        EXPECT_EQ(str_buf_append_char_once(b.get(), o.c), 0);
        EXPECT_STREQ(b->data, o.after_once);
    }

    BufPtr b = new_buf();
    str_buf_append_cstr(b.get(), "abcdef");
    str_buf_append_char(b.get(), 'g');
    str_buf_chop(b.get());
    EXPECT_STREQ(b->data, "abcdef");
    str_buf_chop_n(b.get(), 2);
    EXPECT_STREQ(b->data, "abcd");
    EXPECT_TRUE(zero_behind_text(b.get()));
    str_buf_chop_n(b.get(), 100);
    EXPECT_EQ(b->len, 0u);
    EXPECT_TRUE(zero_behind_text(b.get()));
    str_buf_chop(b.get()); // nothing left: no effect
    EXPECT_EQ(b->len, 0u);
}

TEST(StrBuf, AppendCstrNullIsRefused)
{
    BufPtr b = new_buf();
    EXPECT_EQ(str_buf_append_cstr(b.get(), nullptr), -1);
    EXPECT_EQ(b->len, 0u);
}

std::string tail_text(const str_tail_buf_t &t)
{
    return std::string(t.data, t.len);
}

TEST(StrTailBuf, FullTailDropsJustEnoughLeadingLines)
{
    char store[64];
    str_tail_buf_t t;
    str_tail_buf_init(&t, store, sizeof(store));
    std::string all;
    for (int i = 1; i <= 7; i++) { // 7 lines of 9 bytes: 63, full
        std::string line = "line000" + std::to_string(i) + "\n";
        ASSERT_EQ(str_tail_buf_add(&t, line.c_str()), 0);
        all += line;
    }
    ASSERT_EQ(t.len, 63u);
    EXPECT_EQ(str_tail_buf_add(&t, "new-line!\n"), 0); // 10 bytes: two lines go
    EXPECT_EQ(tail_text(t), all.substr(18) + "new-line!\n");
    EXPECT_EQ(strlen(store), t.len);
}

TEST(StrTailBuf, NotAddedWithoutLinesToDrop)
{
    char store[16];
    str_tail_buf_t t;
    str_tail_buf_init(&t, store, sizeof(store));
    ASSERT_EQ(str_tail_buf_add(&t, "no newline here"), 0); // 15 bytes, full
    EXPECT_EQ(str_tail_buf_add(&t, "x"), -1);
    EXPECT_EQ(tail_text(t), "no newline here");
    EXPECT_EQ(str_tail_buf_add(&t, std::string(40, 'y').c_str()), -1);
    EXPECT_EQ(tail_text(t), "no newline here");

    str_tail_buf_t z;
    str_tail_buf_init(&z, nullptr, 0);
    EXPECT_EQ(str_tail_buf_add(&z, "a"), -1);
}

// Random lines: the tail is always whole lines, newest last, a contiguous run
// of the lines that were added, and each drop is the fewest lines that free
// at least the new line's length.
TEST(StrTailBuf, RandomLinesKeepNewestWholeLines)
{
    std::mt19937 rng(77);
    for (u32 size : {8u, 64u, 200u, 1024u}) {
        std::vector<char> store(size);
        str_tail_buf_t t;
        str_tail_buf_init(&t, store.data(), size);
        std::vector<std::string> kept;
        for (int i = 0; i < 3000; i++) {
            std::string line(rng() % (size / 2 + 8), char('a' + i % 26));
            if (rng() % 5 != 0)
                line += '\n';
            const std::string before = tail_text(t);
            const int rc = str_tail_buf_add(&t, line.c_str());
            ASSERT_LT(t.len, size);
            ASSERT_EQ(strlen(t.data), t.len);
            if (rc != 0) {
                ASSERT_EQ(tail_text(t), before);
                continue;
            }
            std::string now = tail_text(t);
            ASSERT_GE(now.size(), line.size());
            ASSERT_EQ(now.substr(now.size() - line.size()), line);
            std::string rest = now.substr(0, now.size() - line.size());
            ASSERT_LE(rest.size(), before.size());
            ASSERT_EQ(before.substr(before.size() - rest.size()), rest);
            const size_t dropped = before.size() - rest.size();
            if (dropped > 0) {
                ASSERT_GE(dropped, line.size());
                ASSERT_EQ(before[dropped - 1], '\n');
                ASSERT_GT(before.size() + line.size() + 1, size); // dropped only when full
                // One line fewer would not have freed enough.
                size_t fewer = 0;
                if (dropped >= 2) {
                    size_t nl = before.rfind('\n', dropped - 2);
                    fewer = nl == std::string::npos ? 0 : nl + 1;
                }
                ASSERT_LT(fewer, line.size());
            }
        }
    }
}

} // namespace
