#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/utils/avl.h"
#include "libpal/utils/pl_cmp.h"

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

std::vector<uintptr_t> keys_of(avl_t *t, int reverse)
{
    std::vector<uintptr_t> out;
    avl_iter_t it;
    for (int more = avl_iter_begin(t, &it, reverse); more; more = avl_iter_next(&it))
        out.push_back(reinterpret_cast<uintptr_t>(it.key));
    return out;
}

// Tree height, for the logarithmic bound.
int height(const avl_node_t *n)
{
    if (!n)
        return 0;
    const int l = height(n->child[0]), r = height(n->child[1]);
    return (l > r ? l : r) + 1;
}

TEST(avl, ascending_inserts_stay_balanced)
{
    avl_t *t = avl_new(nullptr);
    ASSERT_NE(t, nullptr);
    for (uintptr_t k = 1; k <= 1000; k++) {
        ASSERT_EQ(avl_insert(t, K(k), V(k * 2)), 0);
        ASSERT_EQ(avl_check(t), 1) << k;
    }
    EXPECT_EQ(avl_count(t), 1000u);
    EXPECT_LE(height(t->root), 11); // 1.44 log2(1002)
    std::vector<uintptr_t> want(1000);
    for (uintptr_t k = 1; k <= 1000; k++)
        want[k - 1] = k;
    EXPECT_EQ(keys_of(t, 0), want);
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(keys_of(t, 1), want);
    avl_free(t);
}

TEST(avl, check_reports_broken_trees)
{
    avl_t *t = avl_new(nullptr);
    for (uintptr_t k = 1; k <= 7; k++)
        avl_insert(t, K(k), nullptr);
    ASSERT_EQ(avl_check(t), 1);
    t->root->balance += 1; // wrong balance
    EXPECT_EQ(avl_check(t), 0);
    t->root->balance -= 1;
    std::swap(t->root->child[0]->key, t->root->child[1]->key); // keys out of order
    EXPECT_EQ(avl_check(t), 0);
    std::swap(t->root->child[0]->key, t->root->child[1]->key);
    t->count++; // count off
    EXPECT_EQ(avl_check(t), 0);
    t->count--;
    EXPECT_EQ(avl_check(t), 1);
    avl_free(t);
}

TEST(avl, empty_tree_iteration_ends_at_once)
{
    avl_t *t = avl_new(nullptr);
    avl_iter_t it;
    for (int reverse : {0, 1}) {
        EXPECT_EQ(avl_iter_begin(t, &it, reverse), 0);
        EXPECT_EQ(it.key, nullptr);
        EXPECT_EQ(avl_iter_next(&it), 0);
    }
    avl_free(t);
}

// Every operation, on random keys, checked against std::map, with the
// tree's soundness after each step.
TEST(avl, differential_against_std_map_with_check_after_every_step)
{
    for (u64 seed : {1u, 2u, 3u}) {
        std::mt19937_64 rng(seed);
        avl_t *t = avl_new(nullptr);
        std::map<uintptr_t, uintptr_t> ref;
        const uintptr_t space = seed == 1 ? 64 : 2000;
        for (int step = 0; step < 6000; step++) {
            const uintptr_t k = 1 + rng() % space;
            const uintptr_t v = rng();
            if (rng() % 3 != 0) {
                const bool present = ref.count(k) != 0;
                ASSERT_EQ(avl_insert(t, K(k), V(v)), present ? -1 : 0);
                ref[k] = v;
            } else {
                ASSERT_EQ(avl_del(t, K(k)), ref.erase(k) ? 0 : -1);
            }
            ASSERT_EQ(avl_check(t), 1) << "seed " << seed << " step " << step;
            ASSERT_EQ(avl_count(t), ref.size());
            const uintptr_t probe = 1 + rng() % space;
            auto it = ref.find(probe);
            ASSERT_EQ(avl_get(t, K(probe)), V(it == ref.end() ? 0 : it->second));
        }
        std::vector<uintptr_t> want;
        for (auto &kv : ref)
            want.push_back(kv.first);
        EXPECT_EQ(keys_of(t, 0), want);
        // Drain to empty, still sound at every step.
        for (auto &kv : ref) {
            ASSERT_EQ(avl_del(t, K(kv.first)), 0);
            ASSERT_EQ(avl_check(t), 1);
        }
        EXPECT_EQ(t->root, nullptr);
        avl_free(t);
    }
}

TEST(avl, full_width_integer_keys_are_ordered)
{
    avl_t *t = avl_new(nullptr);
    // Differ only above bit 31.
    const uintptr_t a = uintptr_t(1) << 40, b = uintptr_t(2) << 40;
    EXPECT_EQ(avl_insert(t, K(b), V(2)), 0);
    EXPECT_EQ(avl_insert(t, K(a), V(1)), 0);
    EXPECT_EQ(avl_count(t), 2u);
    EXPECT_EQ(avl_get(t, K(a)), V(1));
    EXPECT_EQ(avl_get(t, K(b)), V(2));
    EXPECT_EQ(keys_of(t, 0), (std::vector<uintptr_t>{a, b}));
    avl_free(t);
}

TEST(avl, null_key_is_refused)
{
    avl_t *t = avl_new(nullptr);
    EXPECT_EQ(avl_insert(t, nullptr, V(1)), -1);
    EXPECT_EQ(avl_get(t, nullptr), nullptr);
    EXPECT_EQ(avl_del(t, nullptr), -1);
    EXPECT_EQ(avl_count(t), 0u);
    avl_free(t);
}

TEST(avl, string_key_and_value_copies)
{
    pl_map_param_t p{};
    p.flags = PL_MAP_F_KEY_COPY | PL_MAP_F_VAL_COPY;
    avl_t *t = avl_new(&p);
    char key[] = "kiwi";
    char val[] = "green";
    ASSERT_EQ(avl_insert(t, key, val), 0);
    void *first_key = t->root->key;
    void *first_val = t->root->value;
    EXPECT_NE(first_key, static_cast<void *>(key));
    EXPECT_NE(first_val, static_cast<void *>(val));
    key[0] = val[0] = 'X';
    EXPECT_STREQ(static_cast<char *>(avl_get(t, "kiwi")), "green");
    // A replacing set stores a fresh key copy and a fresh value copy.
    EXPECT_EQ(avl_insert(t, "kiwi", const_cast<char *>("brown")), -1);
    EXPECT_STREQ(static_cast<char *>(t->root->key), "kiwi");
    EXPECT_STREQ(static_cast<char *>(avl_get(t, "kiwi")), "brown");
    EXPECT_EQ(avl_insert(t, "kiwi", nullptr), -1);
    EXPECT_EQ(avl_get(t, "kiwi"), nullptr);
    EXPECT_EQ(avl_del(t, "kiwi"), 0);
    avl_free(t);
}

TEST(avl, string_order_follows_strcmp)
{
    pl_map_param_t p{};
    p.flags = PL_MAP_F_KEY_STR;
    avl_t *t = avl_new(&p);
    const char *words[] = {"pear", "apple", "fig", "Zebra", "banana"};
    for (const char *w : words)
        avl_insert(t, w, nullptr);
    std::vector<std::string> got;
    avl_iter_t it;
    for (int more = avl_iter_begin(t, &it, 0); more; more = avl_iter_next(&it))
        got.emplace_back(static_cast<char *>(it.key));
    EXPECT_EQ(got, (std::vector<std::string>{"Zebra", "apple", "banana", "fig", "pear"}));
    avl_free(t);
}

struct freed_t {
    std::vector<uintptr_t> values;
};
void note_value(void *ctx, void *p)
{
    static_cast<freed_t *>(ctx)->values.push_back(reinterpret_cast<uintptr_t>(p));
}

TEST(avl, value_free_fn_under_its_flag)
{
    freed_t freed;
    pl_map_param_t p{};
    p.kind = PL_MAP_KIND_AVL;
    p.flags = PL_MAP_F_VAL_FREE_FN;
    p.value_free_fn = note_value;
    p.value_free_ctx = &freed;
    avl_t *t = avl_new(&p);
    avl_insert(t, K(1), V(10));
    avl_insert(t, K(2), V(20));
    avl_insert(t, K(3), V(30));
    avl_insert(t, K(2), V(21)); // replaces 20
    avl_insert(t, K(2), V(21)); // same value: kept
    avl_del(t, K(1));
    avl_free(t); // remaining in key order
    EXPECT_EQ(freed.values, (std::vector<uintptr_t>{20, 10, 21, 30}));
}

TEST(avl, base_allocator_releases_values_under_its_flag)
{
    pl_map_param_t p{};
    p.flags = PL_MAP_F_VAL_FREE;
    avl_t *t = avl_new(&p);
    avl_insert(t, K(1), strdup("a"));
    avl_insert(t, K(1), strdup("b"));
    avl_insert(t, K(2), strdup("c"));
    avl_del(t, K(2));
    avl_insert(t, K(3), strdup("d"));
    // The sanitizer's leak check fails the test if any of them stays.
    avl_free(t);
}

TEST(avl_set, differential_against_std_multiset)
{
    std::mt19937_64 rng(11);
    pl_map_param_t p{};
    p.flags = PL_MAP_F_KEY_COPY;
    avl_set_t *s = avl_set_new(&p);
    std::multiset<std::string> ref;
    u64 adds = 0;
    for (int step = 0; step < 8000; step++) {
        const std::string key = "w" + std::to_string(rng() % 300);
        switch (rng() % 4) {
        case 0:
        case 1: {
            void *stored = avl_set_add_get(s, key.c_str());
            ASSERT_NE(stored, nullptr);
            ASSERT_STREQ(static_cast<char *>(stored), key.c_str());
            ref.insert(key);
            adds++;
            break;
        }
        case 2: {
            auto it = ref.find(key);
            ASSERT_EQ(avl_set_dec(s, key.c_str()), it == ref.end() ? -1 : 0);
            if (it != ref.end())
                ref.erase(it);
            break;
        }
        default:
            ASSERT_EQ(avl_set_del(s, key.c_str()), ref.erase(key) ? 0 : -1);
        }
        ASSERT_EQ(avl_set_check(s), 1) << step;
        ASSERT_EQ(avl_set_get_count(s, key.c_str()), ref.count(key));
    }
    EXPECT_EQ(s->total, adds);
    std::vector<std::pair<std::string, u64>> got, want;
    avl_iter_t it;
    for (int more = avl_set_iter_begin(s, &it, 1); more; more = avl_set_iter_next(&it))
        got.emplace_back(static_cast<char *>(it.key), reinterpret_cast<uintptr_t>(it.value));
    std::map<std::string, u64> counts;
    for (const auto &k : ref)
        counts[k]++;
    for (auto i = counts.rbegin(); i != counts.rend(); ++i)
        want.emplace_back(i->first, i->second);
    EXPECT_EQ(got, want);
    avl_set_free(s);
}

TEST(avl_set, null_key_is_refused)
{
    avl_set_t *s = avl_set_new(nullptr);
    EXPECT_EQ(avl_set_add(s, nullptr), -1);
    EXPECT_EQ(avl_set_add_get(s, nullptr), nullptr);
    EXPECT_EQ(avl_set_count(s), 0u);
    avl_set_free(s);
}

TEST(avl, nonzero_allocator_flags_are_fatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pl_map_param_t p{};
    p.slab_flags = 1;
    EXPECT_DEATH(static_cast<void>(avl_new(&p)), "");
    p.slab_flags = 0;
    p.pool_flags = 1;
    EXPECT_DEATH(static_cast<void>(avl_set_new(&p)), "");
}

} // namespace
