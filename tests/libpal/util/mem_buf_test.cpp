// Growable byte buffer.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "libpal/memory/mem_buf.h"
#include "support/log_capture.h"

TEST(mem_buf, init_rounds_capacity_to_pages)
{
    const struct {
        size_t size;
        u32 capacity;
    } cases[] = {{0, 4096}, {1, 4096}, {4096, 4096}, {4097, 8192}, {10000, 12288}};
    for (const auto &c : cases) {
        mem_buf_t mb;
        ASSERT_EQ(mem_buf_init(&mb, c.size), 0);
        EXPECT_EQ(mb.capacity, c.capacity) << c.size;
        EXPECT_EQ(mb.len, 0u);
        EXPECT_EQ(mb.max, 0u);
        ASSERT_NE(mb.data, nullptr);
        mem_buf_exit(&mb);
        EXPECT_EQ(mb.data, nullptr);
        EXPECT_EQ(mb.capacity, 0u);
    }
}

TEST(mem_buf, add_appends_and_terminates)
{
    mem_buf_t mb;
    ASSERT_EQ(mem_buf_init_max(&mb, 0, 0), 0);
    EXPECT_EQ(mb.data, nullptr); // nothing until the first append
    std::string want;
    for (int i = 0; i < 2000; i++) {
        const std::string piece = "piece" + std::to_string(i) + ";";
        ASSERT_EQ(mem_buf_add(&mb, piece.data(), piece.size()), 0);
        want += piece;
    }
    ASSERT_EQ(mb.len, want.size());
    EXPECT_EQ(mb.capacity % 4096, 0u);
    EXPECT_GT(mb.capacity, mb.len);
    EXPECT_EQ(mb.data[mb.len], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(mb.data)), want);

    mem_buf_reset(&mb);
    EXPECT_EQ(mb.len, 0u);
    EXPECT_EQ(mb.data[0], 0);
    mem_buf_exit(&mb);
}

TEST(mem_buf, limit_fails_when_twice_the_need_reaches_max)
{
    LogCapture cap;
    mem_buf_t mb;
    ASSERT_EQ(mem_buf_init_max(&mb, 0, 8192), 0);
    char bytes[4000];
    std::memset(bytes, 'x', sizeof(bytes));
    ASSERT_EQ(mem_buf_add(&mb, bytes, 10), 0);
    EXPECT_EQ(mb.capacity, 4096u);
    ASSERT_EQ(mem_buf_add(&mb, bytes, 4000), 0);
    EXPECT_EQ(mb.len, 4010u);
    EXPECT_EQ(mem_buf_add(&mb, bytes, 100), -1); // 2 x 4111 passes 8192
    EXPECT_EQ(mb.len, 4010u);
    EXPECT_EQ(mb.capacity, 4096u);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "size=8222 max=8192 error: alloc too big"))
        << cap.dump();
    mem_buf_exit(&mb);
    EXPECT_EQ(mb.max, 8192u); // kept
}

TEST(mem_buf, realloc_against_limit_and_capacity)
{
    LogCapture cap;
    mem_buf_t mb;
    ASSERT_EQ(mem_buf_init_max(&mb, 100, 5000), 0);
    EXPECT_EQ(mb.capacity, 4096u);
    EXPECT_EQ(mem_buf_realloc(&mb, 5000), -1); // equal to max
    EXPECT_EQ(mem_buf_realloc(&mb, 4999), 0);
    EXPECT_EQ(mb.capacity, 8192u);
    EXPECT_EQ(mem_buf_realloc(&mb, 10), 0); // within: unchanged
    EXPECT_EQ(mb.capacity, 8192u);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "size=5000 max=5000 error: alloc too big"));
    mem_buf_exit(&mb);
}

TEST(mem_buf, huge_sizes_fail_without_wrapping)
{
    // An unlimited buffer (as HTTP fetches use) asked for sizes whose
    // doubling or sum would pass 32 bits.
    LogCapture cap;
    mem_buf_t mb;
    ASSERT_EQ(mem_buf_init(&mb, 0), 0);
    ASSERT_EQ(mem_buf_add(&mb, "abc", 3), 0);
    const size_t sizes[] = {size_t(UINT32_MAX), size_t(UINT32_MAX) - 3, size_t(1) << 32, SIZE_MAX};
    for (size_t n : sizes) {
        EXPECT_EQ(mem_buf_realloc(&mb, n), -1) << n;
        EXPECT_EQ(mem_buf_add(&mb, "x", n), -1) << n;
        EXPECT_EQ(mem_buf_set_len(&mb, n), -1) << n;
    }
    EXPECT_EQ(mb.len, 3u);
    EXPECT_EQ(mb.capacity, 4096u);
    EXPECT_STREQ(reinterpret_cast<char *>(mb.data), "abc");
    mem_buf_exit(&mb);
}

TEST(mem_buf, set_len_grows_without_touching_bytes)
{
    mem_buf_t *mb = mem_buf_new(0);
    ASSERT_NE(mb, nullptr);
    ASSERT_EQ(mem_buf_add(mb, "hello", 5), 0);
    ASSERT_EQ(mem_buf_set_len(mb, 9000), 0);
    EXPECT_EQ(mb->len, 9000u);
    EXPECT_GE(mb->capacity, 9000u);
    EXPECT_EQ(std::memcmp(mb->data, "hello", 5), 0);
    ASSERT_EQ(mem_buf_set_len(mb, 2), 0);
    EXPECT_EQ(mb->len, 2u);
    mem_buf_free(mb);
    mem_buf_free(nullptr);
}

TEST(mem_buf, zero_releases_nothing)
{
    mem_buf_t mb;
    std::memset(&mb, 0xA5, sizeof(mb));
    mem_buf_zero(&mb);
    EXPECT_EQ(mb.data, nullptr);
    EXPECT_EQ(mb.len, 0u);
    EXPECT_EQ(mb.capacity, 0u);
    EXPECT_EQ(mb.max, 0u);
}
