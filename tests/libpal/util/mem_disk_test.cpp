// Sparse page store.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/memory/mem_disk.h"
#include "support/log_capture.h"

namespace
{

constexpr u64 KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024, PiB = TiB * 1024;

u64 pages_allocated(const mem_disk_t *d)
{
    u64 n = 0;
    for (u64 i = 0; i < d->page_count; i++)
        n += d->pages[i] != nullptr;
    return n;
}

} // namespace

TEST(mem_disk, page_size_by_disk_size)
{
    const struct {
        u64 size;
        u32 page_size;
    } cases[] = {
        {1, 64 * KiB},
        {GiB - 1, 64 * KiB},
        {GiB, 256 * KiB},
        {TiB - 1, 256 * KiB},
        {TiB, MiB},
        {PiB, 16 * MiB},
        // Doubled while the table, counted at 4 bytes a page, passes 1 GiB.
        {PiB - 1, 4 * MiB},
        {64 * PiB, 256 * MiB},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mem_disk_page_size(c.size), c.page_size) << c.size;
    EXPECT_EQ(mem_disk_page_size(u64(1) << 62), 0u); // needs 2^34-byte pages
}

TEST(mem_disk, alloc_sizes_its_table_from_pointers)
{
    const struct {
        u64 size;
        u32 page_size;
        u64 page_count;
    } cases[] = {{GiB - 1, 64 * KiB, 16384}, {GiB, 256 * KiB, 4096}, {TiB, MiB, MiB}};
    for (const auto &c : cases) {
        mem_disk_t *d = mem_disk_alloc(c.size);
        ASSERT_NE(d, nullptr) << c.size;
        EXPECT_EQ(d->size, c.size);
        EXPECT_EQ(d->page_size, c.page_size);
        EXPECT_EQ(d->page_count, c.page_count);
        // The whole table is addressable (ASan checks the last entry).
        EXPECT_EQ(d->pages[d->page_count - 1], nullptr);
        EXPECT_EQ(pages_allocated(d), 0u);
        mem_disk_free(d);
    }
}

TEST(mem_disk, alloc_of_2_pow_62_fails_with_overflow_message)
{
    LogCapture cap;
    EXPECT_EQ(mem_disk_alloc(u64(1) << 62), nullptr);
    EXPECT_TRUE(cap.contains(LOG_DBG, "pal", "size=4611686018427387904 page_size overflow"))
        << cap.dump();
}

TEST(mem_disk, one_byte_write_allocates_one_zeroed_page)
{
    mem_disk_t *d = mem_disk_alloc(10 * MiB);
    ASSERT_NE(d, nullptr);
    const u8 b = 0x5A;
    EXPECT_EQ(mem_disk_write(d, &b, 1, 3), 1);
    EXPECT_EQ(pages_allocated(d), 1u);
    ASSERT_NE(d->pages[0], nullptr);

    std::vector<u8> page(d->page_size, 0xFF);
    EXPECT_EQ(mem_disk_read(d, page.data(), page.size(), 0), i64(page.size()));
    for (size_t i = 0; i < page.size(); i++)
        ASSERT_EQ(page[i], i == 3 ? 0x5A : 0) << i;
    mem_disk_free(d);
}

TEST(mem_disk, ranges_across_pages_round_trip)
{
    mem_disk_t *d = mem_disk_alloc(GiB);
    ASSERT_NE(d, nullptr);
    const u64 ps = d->page_size;
    std::vector<u8> data(ps * 2 + 100);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = u8(i * 7 + 1);
    const u64 at = 5 * ps - 50; // starts 50 bytes before a page end, spans 4 pages
    ASSERT_EQ(mem_disk_write(d, data.data(), data.size(), at), i64(data.size()));
    EXPECT_EQ(pages_allocated(d), 4u);

    std::vector<u8> back(data.size() + 200, 0xEE);
    ASSERT_EQ(mem_disk_read(d, back.data(), back.size(), at - 100), i64(back.size()));
    for (size_t i = 0; i < 100; i++)
        ASSERT_EQ(back[i], 0) << i; // never-written bytes read as zeros
    EXPECT_EQ(std::memcmp(back.data() + 100, data.data(), data.size()), 0);
    for (size_t i = 100 + data.size(); i < back.size(); i++)
        ASSERT_EQ(back[i], 0) << i;
    mem_disk_free(d);
}

TEST(mem_disk, short_transfers_at_the_end_report_the_bytes_moved)
{
    const u64 size = 100 * KiB + 10; // the last page is partly outside
    mem_disk_t *d = mem_disk_alloc(size);
    ASSERT_NE(d, nullptr);
    const u8 src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(mem_disk_write(d, src, 10, size - 4), 4);

    u8 buf[10];
    std::memset(buf, 0xCC, sizeof(buf));
    EXPECT_EQ(mem_disk_read(d, buf, 10, size - 4), 4);
    const u8 want[10] = {1, 2, 3, 4, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
    EXPECT_EQ(std::memcmp(buf, want, 10), 0);

    EXPECT_EQ(mem_disk_read(d, buf, 10, size), -1);
    EXPECT_EQ(mem_disk_write(d, src, 10, size), -1);
    EXPECT_EQ(mem_disk_read(d, buf, 10, UINT64_MAX), -1);
    // A length that would wrap the end is cut like any other.
    EXPECT_EQ(mem_disk_read(d, buf, UINT64_MAX, size - 2), 2);
    EXPECT_EQ(mem_disk_read(d, buf, 0, 0), 0);
    mem_disk_free(d);
    mem_disk_free(nullptr);
}
