// Slot tables with stable indexes.
#include <gtest/gtest.h>

#include "libpal/memory/mem_slot.h"
#include "support/log_capture.h"

namespace
{

int items[64];

mem_slot_t make_table(u32 locked)
{
    mem_slot_t st{};
    st.locked = locked;
    EXPECT_EQ(mem_slot_init(&st), 0);
    return st;
}

} // namespace

TEST(mem_slot, emptied_slot_is_reused)
{
    mem_slot_t st = make_table(0);
    EXPECT_EQ(st.capacity, 16u);
    u32 idx = 99;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(mem_slot_add_ex(&st, &items[i], &idx), 0);
        EXPECT_EQ(idx, u32(i));
    }
    void *old = nullptr;
    ASSERT_EQ(mem_slot_take_ex(&st, 1, &old), 0);
    EXPECT_EQ(old, &items[1]);
    EXPECT_EQ(mem_slot_get(&st, 1), nullptr);
    EXPECT_EQ(st.count, 3u); // never shrinks
    EXPECT_EQ(mem_slot_get(&st, 2), &items[2]);

    ASSERT_EQ(mem_slot_add_ex(&st, &items[9], &idx), 0);
    EXPECT_EQ(idx, 1u);
    EXPECT_EQ(mem_slot_find(&st, &items[9]), 1);
    mem_slot_exit(&st);
}

TEST(mem_slot, seventeenth_add_doubles_the_table)
{
    LogCapture cap; // the growth logs the reallocation notice
    mem_slot_t st = make_table(0);
    u32 idx = 0;
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(mem_slot_add_ex(&st, &items[i], &idx), 0);
    EXPECT_EQ(st.capacity, 16u);
    ASSERT_EQ(mem_slot_add_ex(&st, &items[16], &idx), 0);
    EXPECT_EQ(idx, 16u);
    EXPECT_EQ(st.capacity, 32u);
    EXPECT_EQ(st.count, 17u);
    for (u32 i = 17; i < 32; i++)
        EXPECT_EQ(st.slots[i], nullptr) << i; // new slots emptied
    for (int i = 0; i < 17; i++)
        EXPECT_EQ(mem_slot_get(&st, u32(i)), &items[i]);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "_realloc not support extend mem clear 0"));
    mem_slot_exit(&st);
}

TEST(mem_slot, index_bounds_and_lookups)
{
    mem_slot_t st = make_table(0);
    EXPECT_EQ(mem_slot_add_list(&st, &items[0], &items[1], &items[2], nullptr), 0);
    EXPECT_EQ(st.count, 3u);
    EXPECT_EQ(mem_slot_add_list(&st, nullptr), 0);
    EXPECT_EQ(mem_slot_get(&st, 3), nullptr);
    EXPECT_EQ(mem_slot_get(&st, 1000), nullptr);
    EXPECT_EQ(mem_slot_set(&st, 3, &items[5]), -1);
    EXPECT_EQ(mem_slot_take(&st, 3), -1);
    EXPECT_EQ(mem_slot_set(&st, 0, &items[5]), 0);
    EXPECT_EQ(mem_slot_find(&st, &items[5]), 0);
    EXPECT_EQ(mem_slot_find(&st, &items[0]), -1);
    EXPECT_EQ(mem_slot_del(&st, &items[2]), 0);
    EXPECT_EQ(mem_slot_del(&st, &items[2]), -1);
    EXPECT_EQ(mem_slot_get(&st, 2), nullptr);
    mem_slot_exit(&st);
}

TEST(mem_slot, reserve_only_grows)
{
    LogCapture cap;
    mem_slot_t st = make_table(1);
    ASSERT_NE(st.mutex, nullptr);
    EXPECT_EQ(mem_slot_reserve(&st, 16), -1);
    EXPECT_EQ(mem_slot_reserve(&st, 8), -1);
    EXPECT_EQ(st.capacity, 16u);
    ASSERT_EQ(mem_slot_reserve(&st, 100), 0);
    EXPECT_EQ(st.capacity, 100u);
    for (u32 i = 0; i < 100; i++)
        EXPECT_EQ(st.slots[i], nullptr);
    mem_slot_exit(&st);
    EXPECT_EQ(st.mutex, nullptr);
}
