// Pointer registries.
#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/memory/mem_parr.h"

namespace
{

int items[64];

} // namespace

TEST(mem_parr, unique_flag_stores_a_pointer_once)
{
    mem_parr_t pa{};
    pa.flags = MEM_PARR_F_UNIQUE;
    ASSERT_EQ(mem_parr_init(&pa), 0);
    u32 idx = 77;
    ASSERT_EQ(mem_parr_add_ex(&pa, &items[0], &idx), 0);
    EXPECT_EQ(idx, 0u);
    idx = 77;
    ASSERT_EQ(mem_parr_add_ex(&pa, &items[0], &idx), 0);
    EXPECT_EQ(idx, 77u); // not written for a present pointer
    EXPECT_EQ(pa.count, 1u);

    mem_parr_t plain{};
    ASSERT_EQ(mem_parr_init(&plain), 0);
    EXPECT_EQ(mem_parr_add(&plain, &items[0]), 0);
    EXPECT_EQ(mem_parr_add(&plain, &items[0]), 0);
    EXPECT_EQ(plain.count, 2u);
    mem_parr_exit(&plain);
    mem_parr_exit(&pa);
    EXPECT_EQ(pa.flags, MEM_PARR_F_UNIQUE); // kept for a reset
}

TEST(mem_parr, removal_closes_the_gap_and_keeps_null_end)
{
    mem_parr_t pa{};
    ASSERT_EQ(mem_parr_init_cap(&pa, 2), 0);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(mem_parr_add(&pa, &items[i]), 0);
    EXPECT_EQ(pa.capacity, 8u);
    EXPECT_EQ(pa.items[5], nullptr);

    EXPECT_EQ(mem_parr_remove(&pa, &items[1]), 1);
    EXPECT_EQ(mem_parr_remove(&pa, &items[1]), -1);
    void *out = nullptr;
    EXPECT_EQ(mem_parr_take_at(&pa, 0, &out), 0);
    EXPECT_EQ(out, &items[0]);
    EXPECT_EQ(mem_parr_take_at(&pa, 3, &out), -1);
    ASSERT_EQ(pa.count, 3u);
    const void *want[] = {&items[2], &items[3], &items[4], nullptr};
    for (u32 i = 0; i < 4; i++)
        EXPECT_EQ(pa.items[i], want[i]) << i;
    EXPECT_EQ(mem_parr_find(&pa, &items[4]), 2);
    EXPECT_EQ(mem_parr_get(&pa, 3), nullptr);
    EXPECT_EQ(mem_parr_set(&pa, 3, &items[9]), -1);
    EXPECT_EQ(mem_parr_set(&pa, 2, &items[9]), 0);
    EXPECT_EQ(mem_parr_get(&pa, 2), &items[9]);
    mem_parr_exit(&pa);
}

TEST(mem_parr, del_first_counts)
{
    const struct {
        u32 n;
        u32 left;
    } cases[] = {{0, 6}, {2, 4}, {6, 0}, {7, 0}, {0xFFFFFFFF, 0}};
    for (const auto &c : cases) {
        mem_parr_t pa{};
        ASSERT_EQ(mem_parr_init(&pa), 0);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(mem_parr_add(&pa, &items[i]), 0);
        mem_parr_del_first(&pa, c.n);
        ASSERT_EQ(pa.count, c.left) << c.n;
        for (u32 i = 0; i < pa.count; i++)
            EXPECT_EQ(pa.items[i], &items[6 - c.left + i]);
        for (u32 i = pa.count; i <= pa.capacity; i++)
            EXPECT_EQ(pa.items[i], nullptr);
        mem_parr_exit(&pa);
    }
}

TEST(mem_parr, reserve_and_reset)
{
    mem_parr_t pa{};
    ASSERT_EQ(mem_parr_init(&pa), 0);
    EXPECT_EQ(mem_parr_add(&pa, &items[0]), 0);
    void **before = pa.items;
    EXPECT_EQ(mem_parr_reserve(&pa, 16), -1); // the present capacity
    EXPECT_EQ(pa.items, before);
    EXPECT_EQ(pa.capacity, 16u);
    ASSERT_EQ(mem_parr_reserve(&pa, 40), 0);
    EXPECT_EQ(pa.capacity, 40u);
    EXPECT_EQ(pa.items[0], &items[0]);
    for (u32 i = 1; i <= 40; i++)
        EXPECT_EQ(pa.items[i], nullptr);
    mem_parr_clear(&pa);
    EXPECT_EQ(pa.count, 0u);
    EXPECT_EQ(pa.items[0], nullptr);
    ASSERT_EQ(mem_parr_reset(&pa), 0);
    EXPECT_EQ(pa.capacity, 16u);
    mem_parr_exit(&pa);
}

TEST(mem_parr, locked_registry_under_threads)
{
    mem_parr_t pa{};
    pa.locked = 1;
    pa.flags = MEM_PARR_F_UNIQUE;
    ASSERT_EQ(mem_parr_init(&pa), 0);
    ASSERT_NE(pa.mutex, nullptr);

    constexpr int kThreads = 8, kPerThread = 500;
    static int cells[kThreads][kPerThread];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&pa, t] {
            for (int i = 0; i < kPerThread; i++) {
                // Every thread also races on one shared pointer: unique keeps it once.
                EXPECT_EQ(mem_parr_add(&pa, &cells[0][0]), 0);
                EXPECT_EQ(mem_parr_add(&pa, &cells[t][i]), 0);
                if (i % 2 == 1) {
                    EXPECT_GE(mem_parr_remove(&pa, &cells[t][i - 1]), 0);
                }
                (void)mem_parr_find(&pa, &cells[t][i]);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    // Left: each thread's odd cells, plus the shared one (cells[0][0] is even
    // and was removed once by thread 0, then re-added by someone).
    u32 shared = 0;
    for (u32 i = 0; i < pa.count; i++)
        shared += pa.items[i] == &cells[0][0];
    EXPECT_LE(shared, 1u);
    EXPECT_EQ(pa.count, u32(kThreads * kPerThread / 2) + shared);
    for (int t = 0; t < kThreads; t++) {
        for (int i = 1; i < kPerThread; i += 2) {
            ASSERT_GE(mem_parr_find(&pa, &cells[t][i]), 0);
        }
    }
    EXPECT_EQ(pa.items[pa.count], nullptr);
    mem_parr_exit(&pa);
}

// Random operations against a std::vector holding the same pointers: every
// result, the count, the capacity and the NULL end agree after each step,
// through growth by doubling and by reserve across many capacities. A rare
// step adds until the registry doubles (the others keep the count low), or
// once it holds kFillUpTo, resets it.
TEST(mem_parr, agrees_with_a_vector)
{
    static int objs[48];
    constexpr u32 kFillUpTo = 1024;
    static int more[2 * kFillUpTo]; // distinct pointers for those adds
    for (const u32 flags : {0u, MEM_PARR_F_UNIQUE}) {
        for (const u32 locked : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << " locked " << locked);
            std::mt19937 rng(flags + locked + 7);
            mem_parr_t pa{};
            pa.flags = flags;
            pa.locked = locked;
            ASSERT_EQ(mem_parr_init(&pa), 0);
            std::vector<void *> model;
            u32 cap = 16;
            const auto pick = [&] { return static_cast<void *>(&objs[rng() % 48]); };
            const auto add = [&](void *p) {
                const bool present = std::find(model.begin(), model.end(), p) != model.end();
                u32 index = ~0u;
                ASSERT_EQ(mem_parr_add_ex(&pa, p, &index), 0);
                if ((flags & MEM_PARR_F_UNIQUE) && present) {
                    EXPECT_EQ(index, ~0u);
                } else {
                    if (model.size() == cap)
                        cap *= 2;
                    EXPECT_EQ(index, model.size());
                    model.push_back(p);
                }
            };
            for (int step = 0; step < 20000; step++) {
                const u32 op = rng() % 100;
                const u32 at = model.empty() ? 0 : u32(rng() % (model.size() + 2));
                if (op < 40) {
                    add(pick());
                } else if (op < 55) {
                    void *out = nullptr;
                    const int r = mem_parr_take_at(&pa, at, &out);
                    if (at < model.size()) {
                        ASSERT_EQ(r, 0);
                        EXPECT_EQ(out, model[at]);
                        model.erase(model.begin() + at);
                    } else {
                        EXPECT_EQ(r, -1);
                    }
                } else if (op < 70) {
                    void *p = pick();
                    const auto it = std::find(model.begin(), model.end(), p);
                    const int want = it == model.end() ? -1 : int(it - model.begin());
                    EXPECT_EQ(mem_parr_remove(&pa, p), want);
                    if (it != model.end())
                        model.erase(it);
                } else if (op < 78) {
                    void *p = pick();
                    const int r = mem_parr_set(&pa, at, p);
                    EXPECT_EQ(r, at < model.size() ? 0 : -1);
                    if (at < model.size())
                        model[at] = p;
                } else if (op < 86) {
                    void *p = pick();
                    const auto it = std::find(model.begin(), model.end(), p);
                    EXPECT_EQ(mem_parr_find(&pa, p),
                              it == model.end() ? -1 : int(it - model.begin()));
                    EXPECT_EQ(mem_parr_get(&pa, at), at < model.size() ? model[at] : nullptr);
                } else if (op < 91) {
                    const u32 n = rng() % 4 == 0 ? ~0u : u32(rng() % 6);
                    EXPECT_EQ(mem_parr_del_first(&pa, n), 0);
                    model.erase(model.begin(), model.begin() + std::min<size_t>(n, model.size()));
                } else if (op < 98) {
                    const u32 want = u32(rng() % (cap + 2));
                    const int r = mem_parr_reserve(&pa, want);
                    EXPECT_EQ(r, want > cap ? 0 : -1) << want << " over " << cap;
                    if (want > cap)
                        cap = want;
                } else if (op == 98 && cap >= kFillUpTo) {
                    ASSERT_EQ(mem_parr_reset(&pa), 0);
                    model.clear();
                    cap = 16;
                } else if (op == 98) {
                    for (u32 i = 0, was = cap; cap == was; i++)
                        add(&more[i]);
                } else {
                    mem_parr_clear(&pa);
                    model.clear();
                }
                ASSERT_EQ(pa.count, model.size()) << "step " << step;
                ASSERT_EQ(pa.capacity, cap) << "step " << step;
                ASSERT_EQ(pa.items[pa.count], nullptr) << "step " << step;
                for (u32 i = 0; i < pa.count; i++)
                    ASSERT_EQ(pa.items[i], model[i]) << "step " << step << " index " << i;
            }
            mem_parr_exit(&pa);
        }
    }
}
