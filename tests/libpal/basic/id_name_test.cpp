// {id, name} tables, thread and process ids, bit logarithms.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/pl_sys.h"

TEST(id_name, direct_row_wins)
{
    // Row 2 has id 2, so it is found directly even though row 0 also says 2.
    const id_name_t table[] = {{2, "linear-first"}, {1, "one"}, {2, "direct"}, {3, "three"}};
    EXPECT_STREQ(id_name_find(2, table, 4), "direct");
    EXPECT_STREQ(id_name_find(1, table, 4), "one");
    EXPECT_STREQ(id_name_find_sorted(2, table, 4), "direct");
}

TEST(id_name, linear_search)
{
    const id_name_t table[] = {{10, "ten"}, {-5, "minus five"}, {3, "three"}, {0x7FFFFFFF, "max"}};
    const struct {
        i32 id;
        const char *want;
    } cases[] = {
        {10, "ten"},      {-5, "minus five"}, {3, "three"},     {0x7FFFFFFF, "max"},
        {0, "unkown(0)"}, {-1, "unkown(-1)"}, {4, "unkown(4)"}, {INT32_MIN, "unkown(-2147483648)"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(id_name_find(c.id, table, 4), c.want) << c.id;
    EXPECT_STREQ(id_name_find(1, nullptr, 0), "unkown(1)");
}

TEST(id_name, sorted_search_agrees_with_linear)
{
    std::mt19937 rng(12345);
    std::vector<id_name_t> table;
    std::vector<std::string> names;
    std::vector<i32> ids;
    for (int i = 0; i < 300; ++i)
        ids.push_back(static_cast<i32>(rng() % 2000) - 1000);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::shuffle(ids.begin(), ids.end(), rng);
    names.reserve(ids.size());
    for (i32 id : ids)
        names.push_back("n" + std::to_string(id));
    for (size_t i = 0; i < ids.size(); ++i)
        table.push_back({ids[i], names[i].c_str()});
    const u32 rows = static_cast<u32>(table.size());

    std::vector<id_name_t> sorted = table;
    id_name_table_sort(sorted.data(), rows);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                               [](const id_name_t &a, const id_name_t &b) { return a.id < b.id; }));
    for (i32 id = -1100; id <= 1100; ++id) {
        const std::string linear = id_name_find(id, table.data(), rows);
        EXPECT_EQ(std::string(id_name_find_sorted(id, sorted.data(), rows)), linear) << id;
    }
}

TEST(id_name, set_and_reverse_lookups)
{
    const char *shared = "alpha";
    id_name_t table[] = {{0, "zero"}, {7, shared}, {9, nullptr}, {4, "Beta"}};
    EXPECT_EQ(id_name_set(9, table, 4, "nine"), 0);
    EXPECT_STREQ(id_name_find(9, table, 4), "nine");
    EXPECT_EQ(id_name_set(0, table, 4, "ZERO"), 0);
    EXPECT_STREQ(id_name_find(0, table, 4), "ZERO");
    EXPECT_EQ(id_name_set(5, table, 4, "five"), -1);

    table[2].name = nullptr;
    EXPECT_EQ(id_name_to_id("Beta", table, 4), 4);
    EXPECT_EQ(id_name_to_id("beta", table, 4), -1); // case-sensitive
    EXPECT_EQ(id_name_to_id("nine", table, 4), -1); // NULL names are skipped
    EXPECT_EQ(id_name_to_id(nullptr, table, 4), -1);

    char copy[8];
    std::strcpy(copy, "alpha");
    EXPECT_EQ(id_name_ptr_to_id(shared, table, 4), 7);
    EXPECT_EQ(id_name_ptr_to_id(copy, table, 4), -1); // same text, other pointer
}

TEST(id_name, unknown_texts_are_per_thread)
{
    const id_name_t table[] = {{0, "zero"}};
    std::atomic<int> stage{0};
    std::string seen_a;
    std::thread a([&] {
        const char *mine = id_name_find(111, table, 1);
        stage = 1;
        while (stage.load() != 2)
            std::this_thread::yield();
        seen_a = mine;
    });
    std::thread b([&] {
        while (stage.load() != 1)
            std::this_thread::yield();
        for (int i = 0; i < 1000; ++i)
            id_name_find(222000 + i, table, 1);
        stage = 2;
    });
    a.join();
    b.join();
    EXPECT_EQ(seen_a, "unkown(111)");
}

TEST(sys, ids_are_the_kernels)
{
    EXPECT_EQ(os_getpid(), static_cast<u32>(getpid()));
    EXPECT_EQ(os_gettid(), static_cast<u32>(syscall(SYS_gettid)));
    EXPECT_EQ(os_gettid(), os_getpid()); // the test runs on the main thread
    u32 other = 0;
    u32 other_sys = 0;
    std::thread([&] {
        other = os_gettid();
        other_sys = static_cast<u32>(syscall(SYS_gettid));
    }).join();
    EXPECT_EQ(other, other_sys);
    EXPECT_NE(other, os_getpid());
}

TEST(sys, log2_floor)
{
    const struct {
        u64 v;
        u32 want;
    } cases[] = {
        {0, 0},
        {1, 0},
        {2, 1},
        {3, 1},
        {4, 2},
        {1000, 9},
        {1024, 10},
        {0x80000000u, 31},
        {0xFFFFFFFFu, 31},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pl_log2(static_cast<u32>(c.v)), c.want) << c.v;
        EXPECT_EQ(pl_log2_u64(c.v), c.want) << c.v;
    }
    EXPECT_EQ(pl_log2_u64(1ull << 40), 40u);
    EXPECT_EQ(pl_log2_u64((1ull << 40) - 1), 39u);
    EXPECT_EQ(pl_log2_u64(UINT64_MAX), 63u);
}
