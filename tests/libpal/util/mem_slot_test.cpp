// Slot tables with stable indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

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

// Random operations against a std::vector of the same slots (NULL for an
// empty one): every result, the count, the capacity and each slot agree
// after each step, through growth by doubling and by reserve.
TEST(mem_slot, agrees_with_a_vector)
{
    static int objs[48];
    for (const u32 locked : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "locked " << locked);
        std::mt19937 rng(locked + 11);
        mem_slot_t st = make_table(locked);
        std::vector<void *> model; // count entries
        u32 cap = 16;
        const auto pick = [&] { return static_cast<void *>(&objs[rng() % 48]); };
        for (int step = 0; step < 20000; step++) {
            const u32 op = rng() % 100;
            const u32 at = u32(rng() % (model.size() + 2));
            if (op < 40) {
                void *p = pick();
                u32 index = ~0u;
                ASSERT_EQ(mem_slot_add_ex(&st, p, &index), 0);
                const auto hole = std::find(model.begin(), model.end(), nullptr);
                if (hole != model.end()) {
                    EXPECT_EQ(index, u32(hole - model.begin()));
                    *hole = p;
                } else {
                    if (model.size() == cap)
                        cap *= 2;
                    EXPECT_EQ(index, model.size());
                    model.push_back(p);
                }
            } else if (op < 58) {
                void *old = &objs[0];
                const int r = mem_slot_take_ex(&st, at, &old);
                if (at < model.size()) {
                    ASSERT_EQ(r, 0);
                    EXPECT_EQ(old, model[at]);
                    model[at] = nullptr;
                } else {
                    EXPECT_EQ(r, -1);
                }
            } else if (op < 72) {
                void *p = pick();
                const auto it = std::find(model.begin(), model.end(), p);
                EXPECT_EQ(mem_slot_del(&st, p), it == model.end() ? -1 : 0);
                if (it != model.end())
                    *it = nullptr;
            } else if (op < 80) {
                void *p = rng() % 4 == 0 ? nullptr : pick();
                EXPECT_EQ(mem_slot_set(&st, at, p), at < model.size() ? 0 : -1);
                if (at < model.size())
                    model[at] = p;
            } else if (op < 92) {
                void *p = pick();
                const auto it = std::find(model.begin(), model.end(), p);
                EXPECT_EQ(mem_slot_find(&st, p), it == model.end() ? -1 : int(it - model.begin()));
                EXPECT_EQ(mem_slot_get(&st, at), at < model.size() ? model[at] : nullptr);
            } else {
                const u32 want = u32(rng() % (cap + 2));
                EXPECT_EQ(mem_slot_reserve(&st, want), want > cap ? 0 : -1)
                    << want << " over " << cap;
                if (want > cap)
                    cap = want;
            }
            ASSERT_EQ(st.count, model.size()) << "step " << step;
            ASSERT_EQ(st.capacity, cap) << "step " << step;
            for (u32 i = 0; i < cap; i++)
                ASSERT_EQ(st.slots[i], i < model.size() ? model[i] : nullptr)
                    << "step " << step << " slot " << i;
        }
        mem_slot_exit(&st);
    }
}
