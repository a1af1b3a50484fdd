#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/utils/avl.h"
#include "libpal/utils/dict.h"
#include "libpal/utils/pl_map.h"

namespace
{

const void *K(uintptr_t k)
{
    return reinterpret_cast<const void *>(k);
}
void *V(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}
uintptr_t W(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

pl_map_t *new_map(u32 kind, u32 flags, u32 locked = 0)
{
    pl_map_param_t p{};
    p.kind = kind;
    p.flags = flags;
    p.locked = locked;
    return pl_map_new(&p);
}

std::vector<std::pair<std::string, std::string>> str_entries(pl_map_t *m, int reverse)
{
    std::vector<std::pair<std::string, std::string>> out;
    pl_map_iter_t it;
    for (int more = pl_map_iter_begin(m, &it, reverse); more; more = pl_map_iter_next(m, &it))
        out.emplace_back(static_cast<char *>(it.key),
                         it.value ? static_cast<char *>(it.value) : "<null>");
    return out;
}

TEST(pl_map, creation_by_kind)
{
    const struct {
        u32 kind;
        bool made;
        u32 stored;
    } cases[] = {{0, true, PL_MAP_KIND_HASH},
                 {1, true, PL_MAP_KIND_HASH},
                 {2, true, PL_MAP_KIND_AVL},
                 {3, false, 0},
                 {0xFFFFFFFF, false, 0}};
    for (const auto &c : cases) {
        pl_map_t *m = new_map(c.kind, 0);
        pl_set_t *s = nullptr;
        {
            pl_map_param_t p{};
            p.kind = c.kind;
            s = pl_set_new(&p);
        }
        EXPECT_EQ(m != nullptr, c.made) << c.kind;
        EXPECT_EQ(s != nullptr, c.made) << c.kind;
        if (m) {
            EXPECT_EQ(m->kind, c.stored);
            EXPECT_EQ(s->kind, c.stored);
            EXPECT_EQ(m->mutex, nullptr);
        }
        pl_map_free(m);
        pl_set_free(s);
    }
    EXPECT_EQ(pl_map_new(nullptr), nullptr);
    EXPECT_EQ(pl_map_count(nullptr), ~u64(0));
    EXPECT_EQ(pl_set_count(nullptr), ~u64(0));
}

// Random sets, deletes and gets on every backend and flag form, checked
// against std::unordered_map; AVL iteration also against std::map order.
TEST(pl_map, differential_string_maps_every_kind_and_flag_form)
{
    const u32 kinds[] = {PL_MAP_KIND_HASH, PL_MAP_KIND_AVL};
    const u32 flag_forms[] = {
        PL_MAP_F_KEY_COPY | PL_MAP_F_VAL_COPY,
        PL_MAP_F_KEY_COPY,
        PL_MAP_F_KEY_STR | PL_MAP_F_VAL_COPY,
        PL_MAP_F_KEY_COPY | PL_MAP_F_KEY_FREE | PL_MAP_F_VAL_COPY,
    };
    // Keys and values that outlive the maps when the maps store them as given.
    std::vector<std::string> pool;
    for (int i = 0; i < 500; i++)
        pool.push_back("key-" + std::to_string(i));
    std::vector<std::string> vals;
    for (int i = 0; i < 64; i++)
        vals.push_back("value-" + std::to_string(i));
    for (u32 kind : kinds) {
        for (u32 flags : flag_forms) {
            std::mt19937_64 rng(kind * 131 + flags);
            pl_map_t *m = new_map(kind, flags);
            ASSERT_NE(m, nullptr);
            std::unordered_map<std::string, std::string> ref;
            for (int step = 0; step < 20000; step++) {
                const std::string &key = pool[rng() % pool.size()];
                const u32 op = rng() % 10;
                if (op < 6) {
                    const std::string &val = vals[rng() % vals.size()];
                    const bool present = ref.count(key) != 0;
                    const int want = kind == PL_MAP_KIND_AVL && present ? -1 : 0;
                    ASSERT_EQ(pl_map_set(m, key.c_str(), const_cast<char *>(val.c_str())), want);
                    ref[key] = val;
                } else if (op < 9) {
                    ASSERT_EQ(pl_map_del(m, key.c_str()), ref.erase(key) ? 0 : -1);
                } else {
                    auto it = ref.find(key);
                    void *got = pl_map_get(m, key.c_str());
                    if (it == ref.end()) {
                        ASSERT_EQ(got, nullptr);
                    } else {
                        ASSERT_STREQ(static_cast<char *>(got), it->second.c_str());
                    }
                }
                ASSERT_EQ(pl_map_count(m), ref.size());
                if (kind == PL_MAP_KIND_AVL && step % 500 == 0) {
                    ASSERT_EQ(avl_check(static_cast<avl_t *>(m->backend)), 1);
                }
            }
            auto got = str_entries(m, 0);
            ASSERT_EQ(got.size(), ref.size());
            if (kind == PL_MAP_KIND_AVL) {
                std::map<std::string, std::string> sorted(ref.begin(), ref.end());
                std::vector<std::pair<std::string, std::string>> want(sorted.begin(), sorted.end());
                EXPECT_EQ(got, want);
                std::reverse(want.begin(), want.end());
                EXPECT_EQ(str_entries(m, 1), want);
            } else {
                std::unordered_map<std::string, std::string> as_map(got.begin(), got.end());
                EXPECT_EQ(as_map, ref);
            }
            pl_map_free(m);
        }
    }
}

TEST(pl_map, differential_integer_maps)
{
    for (u32 kind : {PL_MAP_KIND_HASH, PL_MAP_KIND_AVL}) {
        std::mt19937_64 rng(kind);
        pl_map_t *m = pl_map_new_simple(0);
        if (kind == PL_MAP_KIND_AVL) {
            pl_map_free(m);
            m = new_map(kind, 0);
        }
        std::map<uintptr_t, uintptr_t> ref;
        for (int step = 0; step < 50000; step++) {
            // Full-width words, some differing only in their high half.
            uintptr_t k = 1 + rng() % 3000;
            if (rng() % 2)
                k |= uintptr_t(rng() % 4) << 40;
            if (rng() % 3) {
                pl_map_set(m, K(k), V(step + 1));
                ref[k] = step + 1;
            } else {
                ASSERT_EQ(pl_map_del(m, K(k)), ref.erase(k) ? 0 : -1);
            }
        }
        ASSERT_EQ(pl_map_count(m), ref.size());
        std::map<uintptr_t, uintptr_t> got;
        std::vector<uintptr_t> order;
        pl_map_iter_t it;
        for (int more = pl_map_iter_begin(m, &it, 0); more; more = pl_map_iter_next(m, &it)) {
            got.emplace(W(it.key), W(it.value));
            order.push_back(W(it.key));
        }
        EXPECT_EQ(got, ref);
        if (kind == PL_MAP_KIND_AVL) {
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        }
        for (auto &kv : ref)
            ASSERT_EQ(pl_map_get(m, K(kv.first)), V(kv.second));
        pl_map_free(m);
    }
}

TEST(pl_map, set_result_on_present_key_differs_by_backend)
{
    const struct {
        u32 kind;
        int second;
    } cases[] = {{PL_MAP_KIND_HASH, 0}, {PL_MAP_KIND_AVL, -1}};
    for (const auto &c : cases) {
        pl_map_t *m = new_map(c.kind, 0);
        EXPECT_EQ(pl_map_set(m, K(5), V(1)), 0);
        EXPECT_EQ(pl_map_set(m, K(5), V(2)), c.second);
        EXPECT_EQ(pl_map_get(m, K(5)), V(2));
        EXPECT_EQ(pl_map_count(m), 1u);
        pl_map_free(m);
    }
}

TEST(pl_map, get_def_and_absent_keys)
{
    for (u32 kind : {PL_MAP_KIND_HASH, PL_MAP_KIND_AVL}) {
        pl_map_t *m = new_map(kind, 0);
        pl_map_set(m, K(1), nullptr);
        pl_map_set(m, K(2), V(22));
        EXPECT_EQ(pl_map_get_def(m, K(1), V(99)), V(99)); // present with value 0
        EXPECT_EQ(pl_map_get_def(m, K(2), V(99)), V(22));
        EXPECT_EQ(pl_map_get_def(m, K(3), V(99)), V(99));
        EXPECT_EQ(pl_map_get(m, nullptr), nullptr);
        EXPECT_EQ(pl_map_set(m, nullptr, V(1)), -1);
        EXPECT_EQ(pl_map_del(m, K(3)), -1);
        pl_map_free(m);
    }
}

TEST(pl_map, get_at_and_foreach_follow_iteration_order)
{
    for (u32 kind : {PL_MAP_KIND_HASH, PL_MAP_KIND_AVL}) {
        pl_map_t *m = new_map(kind, 0, 1);
        ASSERT_NE(m->mutex, nullptr);
        for (uintptr_t k = 40; k >= 1; k--)
            pl_map_set(m, K(k), V(k * 3));
        std::vector<std::pair<uintptr_t, uintptr_t>> iterated;
        pl_map_iter_t it;
        for (int more = pl_map_iter_begin(m, &it, 0); more; more = pl_map_iter_next(m, &it))
            iterated.emplace_back(W(it.key), W(it.value));
        ASSERT_EQ(iterated.size(), 40u);

        std::vector<std::pair<uintptr_t, uintptr_t>> visited;
        EXPECT_EQ(pl_map_foreach(
                      m,
                      [](void *ctx, void *k, void *v) {
                          static_cast<decltype(visited) *>(ctx)->emplace_back(W(k), W(v));
                          return 1;
                      },
                      &visited),
                  0);
        EXPECT_EQ(visited, iterated);

        for (u64 i = 0; i < 40; i++) {
            void *k = nullptr, *v = nullptr;
            ASSERT_EQ(pl_map_get_at(m, i, &k, &v), 0);
            EXPECT_EQ(W(k), iterated[i].first);
            EXPECT_EQ(W(v), iterated[i].second);
        }
        void *k = V(0xAB), *v = V(0xCD);
        EXPECT_EQ(pl_map_get_at(m, 40, &k, &v), -1);
        EXPECT_EQ(k, V(0xAB));
        EXPECT_EQ(v, V(0xCD));
        pl_map_free(m);
    }
}

TEST(pl_map, value_copy_replacement_and_null)
{
    for (u32 kind : {PL_MAP_KIND_HASH, PL_MAP_KIND_AVL}) {
        pl_map_t *m = new_map(kind, PL_MAP_F_KEY_COPY | PL_MAP_F_VAL_COPY);
        char v1[] = "first";
        pl_map_set(m, "k", v1);
        void *copy1 = pl_map_get(m, "k");
        EXPECT_NE(copy1, static_cast<void *>(v1));
        EXPECT_STREQ(static_cast<char *>(copy1), "first");
        pl_map_set(m, "k", const_cast<char *>("second"));
        EXPECT_STREQ(static_cast<char *>(pl_map_get(m, "k")), "second");
        pl_map_set(m, "k", nullptr);
        EXPECT_EQ(pl_map_get(m, "k"), nullptr);
        EXPECT_EQ(pl_map_count(m), 1u);
        pl_map_free(m);
    }
}

TEST(pl_map, present_key_with_copy_flag_hash_keeps_first_copy_avl_takes_new)
{
    for (u32 kind : {PL_MAP_KIND_HASH, PL_MAP_KIND_AVL}) {
        pl_map_t *m = new_map(kind, PL_MAP_F_KEY_COPY);
        pl_map_set(m, "same", V(1));
        pl_map_iter_t it;
        pl_map_iter_begin(m, &it, 0);
        void *first = it.key;
        pl_map_set(m, "same", V(2));
        pl_map_iter_begin(m, &it, 0);
        if (kind == PL_MAP_KIND_HASH) {
            EXPECT_EQ(it.key, first);
        } else {
            EXPECT_STREQ(static_cast<char *>(it.key), "same");
        }
        EXPECT_EQ(it.value, V(2));
        pl_map_free(m);
    }
}

TEST(pl_set, counted_set_operations_every_kind)
{
    for (u32 kind : {PL_MAP_KIND_HASH, PL_MAP_KIND_AVL}) {
        pl_map_param_t p{};
        p.kind = kind;
        p.flags = PL_MAP_F_KEY_COPY;
        p.locked = 1;
        pl_set_t *s = pl_set_new(&p);
        ASSERT_NE(s, nullptr);
        char key[] = "dup";
        void *stored = pl_set_add_get(s, key);
        ASSERT_NE(stored, nullptr);
        EXPECT_NE(stored, static_cast<void *>(key));
        EXPECT_EQ(pl_set_add(s, "dup"), 0);
        EXPECT_EQ(pl_set_dec(s, "dup"), 0);
        EXPECT_EQ(pl_set_has(s, "dup"), 1);
        EXPECT_EQ(pl_set_get(s, "dup"), stored);
        pl_map_iter_t it;
        ASSERT_EQ(pl_set_iter_begin(s, &it, 0), 1);
        EXPECT_EQ(it.count, 1u);
        EXPECT_EQ(pl_set_iter_next(s, &it), 0);
        EXPECT_EQ(it.key, nullptr);
        EXPECT_EQ(pl_set_add(s, "dup"), 0);
        EXPECT_EQ(pl_set_add(s, "dup"), 0);
        EXPECT_EQ(pl_set_del(s, "dup"), 0);
        EXPECT_EQ(pl_set_has(s, "dup"), 0);
        EXPECT_EQ(pl_set_dec(s, "dup"), -1);
        EXPECT_EQ(pl_set_del(s, "dup"), -1);
        EXPECT_EQ(pl_set_add(s, nullptr), -1);
        EXPECT_EQ(pl_set_count(s), 0u);
        pl_set_free(s);
    }
}

TEST(pl_set, differential_against_unordered_map_and_map)
{
    for (u32 kind : {PL_MAP_KIND_HASH, PL_MAP_KIND_AVL}) {
        std::mt19937_64 rng(kind + 40);
        pl_map_param_t p{};
        p.kind = kind;
        pl_set_t *s = pl_set_new(&p);
        std::unordered_map<uintptr_t, u64> ref;
        for (int step = 0; step < 30000; step++) {
            const uintptr_t k = 1 + rng() % 700;
            switch (rng() % 5) {
            case 0:
            case 1:
                ASSERT_EQ(pl_set_add(s, K(k)), 0);
                ref[k]++;
                break;
            case 2: {
                auto it = ref.find(k);
                ASSERT_EQ(pl_set_dec(s, K(k)), it == ref.end() ? -1 : 0);
                if (it != ref.end() && --it->second == 0)
                    ref.erase(it);
                break;
            }
            case 3:
                ASSERT_EQ(pl_set_del(s, K(k)), ref.erase(k) ? 0 : -1);
                break;
            default:
                ASSERT_EQ(pl_set_has(s, K(k)), ref.count(k) ? 1 : 0);
            }
        }
        ASSERT_EQ(pl_set_count(s), ref.size());
        std::map<uintptr_t, u64> got;
        std::vector<uintptr_t> order;
        pl_map_iter_t it;
        for (int more = pl_set_iter_begin(s, &it, 1); more; more = pl_set_iter_next(s, &it)) {
            got.emplace(W(it.key), it.count);
            order.push_back(W(it.key));
        }
        const std::map<uintptr_t, u64> want(ref.begin(), ref.end());
        EXPECT_EQ(got, want);
        if (kind == PL_MAP_KIND_AVL) {
            EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend()));
        }
        pl_set_free(s);
    }
}

// Several threads on one locked map: every key of every thread is found
// afterwards and the count is exact.
TEST(pl_map, locked_map_shared_between_threads)
{
    for (u32 kind : {PL_MAP_KIND_HASH, PL_MAP_KIND_AVL}) {
        pl_map_t *m = new_map(kind, 0, 1);
        constexpr int kThreads = 4, kPer = 3000;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([m, t] {
                for (int i = 1; i <= kPer; i++) {
                    const uintptr_t k = uintptr_t(t) * 100000 + i;
                    pl_map_set(m, K(k), V(k));
                    if (i % 3 == 0)
                        pl_map_del(m, K(k));
                    (void)pl_map_get(m, K(k));
                }
            });
        }
        for (auto &th : threads)
            th.join();
        const u64 want = u64(kThreads) * (kPer - kPer / 3);
        EXPECT_EQ(pl_map_count(m), want);
        pl_map_lock(m);
        u64 n = 0;
        pl_map_iter_t it;
        for (int more = pl_map_iter_begin(m, &it, 0); more; more = pl_map_iter_next(m, &it)) {
            EXPECT_EQ(it.key, it.value);
            n++;
        }
        pl_map_unlock(m);
        EXPECT_EQ(n, pl_map_count(m));
        pl_map_free(m);
    }
}

} // namespace
