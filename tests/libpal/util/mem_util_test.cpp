// Byte order, hardware addresses, packing, random fill and fill tests.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_time.h"
#include "libpal/memory/mem_util.h"
#include "libpal/utils/pl_rand.h"
#include "support/log_capture.h"

TEST(mem_util, init_records_page_figures)
{
    LogCapture cap;
    ASSERT_EQ(mem_init(), 0);
    EXPECT_EQ(g_mem_pagesize, i32(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(1 << g_mem_pageshift, g_mem_pagesize);
    EXPECT_EQ(g_mem_total, u64(sysconf(_SC_PHYS_PAGES)) * u64(sysconf(_SC_PAGESIZE)));
    EXPECT_TRUE(cap.contains(LOG_VERB, "pal", "pagesize=" + std::to_string(g_mem_pagesize)));
    EXPECT_EQ(mem_pagesize(), i32(sysconf(_SC_PAGESIZE)));
}

TEST(mem_util, set_and_get_flags_have_opposite_sense)
{
    u8 buf[12] = {};
    mem_set_u32(0, buf, 1, 0x11223344); // 0: byte-swapped on store
    const u8 swapped[4] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(std::memcmp(buf + 1, swapped, 4), 0);
    EXPECT_EQ(mem_get_u32(0, buf, 1), 0x44332211u);

    mem_set_u32(1, buf, 5, 0x11223344); // 1: stored as it is
    EXPECT_EQ(mem_get_u32(1, buf, 5), 0x44332211u);
    EXPECT_EQ(mem_get_u32(0, buf, 5), 0x11223344u);

    mem_set_u16(0, buf, 3, 0xA1B2);
    EXPECT_EQ(buf[3], 0xA1);
    EXPECT_EQ(buf[4], 0xB2);
    EXPECT_EQ(mem_get_u16(1, buf, 3), 0xA1B2);
    EXPECT_EQ(mem_get_u16(0, buf, 3), 0xB2A1);

    mem_set_u64(0, buf, 3, 0x0102030405060708ull);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(buf[3 + i], i + 1);
    EXPECT_EQ(mem_get_u64(1, buf, 3), 0x0102030405060708ull);
    mem_set_u64(1, buf, 3, 0x0102030405060708ull);
    EXPECT_EQ(mem_get_u64(0, buf, 3), 0x0102030405060708ull);
}

TEST(mem_util, mac_bytes_to_u64_by_length)
{
    const u8 b[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    const struct {
        u32 len;
        u64 want;
    } cases[] = {{6, 0x001122334455ull},
                 {7, 0x00112233445566ull},
                 {8, 0x0011223344556677ull},
                 {5, 0},
                 {0, 0},
                 {9, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(mac_bytes_to_u64(b, c.len), c.want) << c.len;
}

TEST(mem_util, mac_str_parse_counts_fields)
{
    const struct {
        const char *text;
        int n;
        u8 want[6];
    } cases[] = {
        {"00:1a:2B:c3:44:ff", 6, {0x00, 0x1a, 0x2b, 0xc3, 0x44, 0xff}},
        {"01:02:03", 3, {1, 2, 3, 0, 0, 0}},
        {"zz:01", 0, {}},
        {"", 0, {}},
    };
    for (const auto &c : cases) {
        u8 out[6];
        std::memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(mac_str_parse(c.text, out), c.n) << c.text;
        EXPECT_EQ(std::memcmp(out, c.want, 6), 0) << c.text;
    }
}

TEST(mem_util, pack_strs_and_failure_message)
{
    char buf[16];
    EXPECT_EQ(mem_pack_strs(buf, sizeof(buf), "ab", "", "cde", nullptr), 8);
    EXPECT_EQ(std::memcmp(buf, "ab\0\0cde\0", 8), 0);
    EXPECT_EQ(mem_pack_strs(buf, sizeof(buf), nullptr), 0);

    LogCapture cap;
    EXPECT_EQ(mem_pack_strs(buf, 8, "abcd", "efg", nullptr), -1); // needs 9
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[slen <= blen]: chk_assert failed"))
        << cap.dump();
    const auto recs = cap.records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.front().func, "mem_add_str");
}

TEST(mem_util, pack_strs_trunc_cuts_and_stops)
{
    char buf[8];
    std::memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(mem_pack_strs_trunc(buf, sizeof(buf), "abc", "defgh", "ij", nullptr), 8);
    EXPECT_EQ(std::memcmp(buf, "abc\0defg", 7), 0);
    EXPECT_EQ(buf[7], 0);
    EXPECT_EQ(mem_pack_strs_trunc(buf, sizeof(buf), "abc", nullptr), 4);
}

TEST(mem_util, pack_iov_plain_and_cut)
{
    char a[] = "0123", b[] = "xyz";
    const struct iovec pieces[] = {{a, 4}, {b, 3}};
    char buf[8];
    EXPECT_EQ(mem_pack_iov(buf, sizeof(buf), pieces, 2), 7);
    EXPECT_EQ(std::memcmp(buf, "0123xyz", 7), 0);
    {
        LogCapture cap;
        EXPECT_EQ(mem_pack_iov(buf, 6, pieces, 2), -1);
        EXPECT_TRUE(cap.contains("slen <= blen"));
    }
    std::memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(mem_pack_iov_trunc(buf, 6, pieces, 2), 6);
    EXPECT_EQ(std::memcmp(buf, "0123x\0ZZ", 8), 0);
}

TEST(mem_util, calloc_parts_places_each_part)
{
    void *p1 = nullptr, *p2 = nullptr, *p3 = nullptr;
    auto *base = static_cast<u8 *>(
        mem_calloc_parts(size_t(10), &p1, size_t(3), &p2, size_t(0), &p3, size_t(20), nullptr));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(static_cast<u8 *>(p1), base + 10);
    EXPECT_EQ(static_cast<u8 *>(p2), base + 13);
    EXPECT_EQ(static_cast<u8 *>(p3), base + 13);
    for (int i = 0; i < 33; i++)
        ASSERT_EQ(base[i], 0) << i;
    std::memset(base, 1, 33); // the whole sum is usable
    os_free(base);

    void *q = &p1;
    EXPECT_EQ(mem_calloc_parts(size_t(UINT32_MAX), &q, size_t(2), nullptr), nullptr);
    EXPECT_EQ(q, &p1); // untouched on failure
}

TEST(mem_util, pack_strs_new_joins_with_nuls)
{
    u32 total = 0;
    auto *p = static_cast<char *>(mem_pack_strs_new(&total, "key", "value", "", nullptr));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(total, 11u);
    EXPECT_EQ(std::memcmp(p, "key\0value\0", 11), 0);
    os_free(p);
}

TEST(mem_util, random_fill_writes_len_bytes_only)
{
    for (u32 len : {1u, 3u, 4u, 7u, 64u, 1001u}) {
        for (auto fill : {memory_random_fast, memory_random}) {
            std::vector<u8> a(len + 8, 0xAB);
            ASSERT_EQ(fill(a.data(), len), int(len));
            for (u32 i = len; i < len + 8; i++)
                ASSERT_EQ(a[i], 0xAB) << len;
        }
    }
}

TEST(mem_util, random_reseeds_rand_with_the_ms_clock)
{
    // Reproduce the fill: rand() seeded with the millisecond clock, words of
    // pl_rand in host order. Retried when the clock ticks during the call.
    for (int attempt = 0; attempt < 100; attempt++) {
        u8 buf[23];
        const u64 before = os_clock_ms();
        ASSERT_EQ(memory_random(buf, sizeof(buf)), 23);
        const u64 after = os_clock_ms();
        if (before != after)
            continue;
        std::srand(unsigned(before));
        u8 want[24];
        for (int i = 0; i < 24; i += 4) {
            const i32 w = pl_rand();
            std::memcpy(want + i, &w, 4);
        }
        EXPECT_EQ(std::memcmp(buf, want, sizeof(buf)), 0);
        return;
    }
    FAIL() << "the clock never stood still for one call";
}

TEST(mem_util, random_fast_stores_xorshift_words_in_host_order)
{
    pl_xorshift32_seed(2); // state 1, next word 0x42021
    u8 buf[6];
    ASSERT_EQ(memory_random_fast(buf, sizeof(buf)), 6);
    u32 w0;
    std::memcpy(&w0, buf, 4);
    EXPECT_EQ(w0, 0x42021u);
    pl_xorshift32_seed(2);
    const u32 first = pl_xorshift32(), second = pl_xorshift32();
    EXPECT_EQ(first, w0);
    EXPECT_EQ(std::memcmp(buf + 4, &second, 2), 0); // tail: first bytes of one more word
}

TEST(mem_util, random_null_buffer_and_empty_length)
{
    LogCapture cap;
    EXPECT_EQ(memory_random(nullptr, 10), -1);
    EXPECT_EQ(memory_random_fast(nullptr, 10), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[buf]: chk_assert failed"));
    ASSERT_FALSE(cap.records().empty());
    EXPECT_EQ(cap.records().front().func, "memory_random_imp");
    u8 b = 7;
    EXPECT_EQ(memory_random(&b, 0), 0);
    EXPECT_EQ(b, 7);
}

TEST(mem_util, is_fill_and_replace_byte)
{
    std::vector<u8> v(4096, 0x33);
    EXPECT_EQ(mem_is_fill(v.data(), 0x33, v.size()), 1);
    EXPECT_EQ(mem_is_fill(v.data(), 0x34, v.size()), 0);
    EXPECT_EQ(mem_is_fill(v.data(), 0x99, 0), 1);
    for (size_t at : {size_t(0), size_t(1), size_t(2048), size_t(4095)}) {
        v[at] = 0;
        EXPECT_EQ(mem_is_fill(v.data(), 0x33, v.size()), 0) << at;
        v[at] = 0x33;
    }
    u8 s[] = {'a', '/', 'b', '/', '/', 'c'};
    EXPECT_EQ(mem_replace_byte(s, sizeof(s), '/', '\\'), 3u);
    EXPECT_EQ(std::memcmp(s, "a\\b\\\\c", 6), 0);
    EXPECT_EQ(mem_replace_byte(s, sizeof(s), '/', 'x'), 0u);
}
