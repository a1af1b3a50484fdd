#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/hash/hash_fn.h"
#include "libpal/utils/dict.h"
#include "support/log_capture.h"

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

u32 empty_slots(const dict_t *d)
{
    u32 n = 0;
    for (u32 i = 0; i < d->size; i++)
        n += d->table[i].key == DICT_KEY_EMPTY;
    return n;
}

// Allocation failures on demand; blocks stay on the system heap.
bool g_fail_alloc = false;
void *maybe_malloc(u32 n)
{
    return g_fail_alloc ? nullptr : malloc(n);
}
void *maybe_realloc(void *p, u32 n)
{
    return g_fail_alloc ? nullptr : realloc(p, n);
}
struct FailAllocs {
    FailAllocs()
    {
        pl_malloc_init(maybe_malloc, maybe_realloc, free);
        g_fail_alloc = true;
    }
    ~FailAllocs() { g_fail_alloc = false; }
};

TEST(dict, growth_sequence_and_counters)
{
    dict_t *d = dict_new(nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, 8u);
    // {key count, slots after it}: the 6th key grows to 32, the 22nd to 128.
    const struct {
        u32 keys;
        u32 size;
    } steps[] = {{5, 8}, {6, 32}, {21, 32}, {22, 128}};
    u32 next = 1;
    for (const auto &s : steps) {
        for (; next <= s.keys; next++)
            ASSERT_EQ(dict_set(d, K(next), V(next * 10)), 0);
        EXPECT_EQ(d->size, s.size) << s.keys;
        EXPECT_EQ(d->used, s.keys);
    }
    for (u32 k = 1; k < next; k++)
        EXPECT_EQ(dict_get(d, K(k)), V(k * 10));
    dict_exit(d);
}

TEST(dict, deleted_slot_is_reused_and_fill_kept)
{
    dict_t *d = dict_new(nullptr);
    for (uintptr_t k = 1; k <= 4; k++)
        ASSERT_EQ(dict_set(d, K(k), V(k)), 0);
    dict_slot_t *slot = nullptr;
    for (u32 i = 0; i < d->size; i++)
        if (d->table[i].key == 3)
            slot = &d->table[i];
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(dict_del(d, K(3)), 0);
    EXPECT_EQ(slot->key, DICT_KEY_DELETED);
    EXPECT_EQ(d->fill, 4u);
    EXPECT_EQ(d->used, 3u);
    EXPECT_EQ(dict_del(d, K(3)), -1);
    ASSERT_EQ(dict_set(d, K(3), V(33)), 0);
    EXPECT_EQ(slot->key, 3u);
    EXPECT_EQ(d->fill, 5u);
    EXPECT_EQ(d->used, 4u);
    EXPECT_EQ(dict_get(d, K(3)), V(33));
    dict_exit(d);
}

// Churn of distinct keys must not use up the never-used slots: a table with
// none left would make every miss probe the whole table.
TEST(dict, churn_keeps_never_used_slots)
{
    dict_t *d = dict_new(nullptr);
    for (uintptr_t k = 1; k <= 3; k++)
        ASSERT_EQ(dict_set(d, K(k), V(k)), 0);
    for (uintptr_t k = 100; k < 20100; k++) {
        ASSERT_EQ(dict_set(d, K(k), V(k)), 0);
        ASSERT_EQ(dict_del(d, K(k)), 0);
        ASSERT_GT(empty_slots(d), 0u) << k;
    }
    EXPECT_LE(d->size, 32u);
    EXPECT_EQ(d->used, 3u);
    for (uintptr_t k = 1; k <= 3; k++)
        EXPECT_EQ(dict_get(d, K(k)), V(k));
    EXPECT_EQ(dict_get(d, K(5000)), nullptr);
    dict_exit(d);
}

TEST(dict, resize_rebuilds_at_same_size_to_purge_deleted)
{
    dict_t *d = dict_new(nullptr);
    for (uintptr_t k = 1; k <= 5; k++)
        ASSERT_EQ(dict_set(d, K(k), V(k)), 0);
    for (uintptr_t k = 1; k <= 4; k++)
        dict_del(d, K(k));
    ASSERT_EQ(d->fill, 5u);
    ASSERT_EQ(dict_resize(d), 0);
    EXPECT_EQ(d->size, 8u);
    EXPECT_EQ(d->fill, 1u);
    EXPECT_EQ(d->used, 1u);
    EXPECT_EQ(empty_slots(d), 7u);
    EXPECT_EQ(dict_get(d, K(5)), V(5));
    dict_exit(d);
}

TEST(dict, mark_words_are_refused)
{
    dict_t *d = dict_new(nullptr);
    dict2_t *s = dict2_new(nullptr);
    for (uintptr_t k : {DICT_KEY_EMPTY, DICT_KEY_DELETED}) {
        EXPECT_EQ(dict_set(d, K(k), V(1)), -1);
        EXPECT_EQ(dict_get(d, K(k)), nullptr);
        EXPECT_EQ(dict_del(d, K(k)), -1);
        EXPECT_EQ(dict2_add(s, K(k)), -1);
        EXPECT_EQ(dict2_has(s, K(k)), 0);
    }
    EXPECT_EQ(dict_count(d), 0u);
    EXPECT_EQ(dict2_count(s), 0u);
    dict_exit(d);
    dict2_exit(s);
}

// Integer keys whose hashes collide are told apart by their words; the
// default equality must never read them as strings.
TEST(dict, integer_keys_with_equal_hashes)
{
    // Random full-width words: a 32-bit hash repeats within a few 100000.
    std::mt19937_64 rng(3);
    std::unordered_map<u32, uintptr_t> seen;
    uintptr_t a = 0, b = 0;
    for (int n = 0; n < 4000000 && a == 0; n++) {
        const uintptr_t k = rng() | 1;
        const u32 h = hash_murmur2(&k, sizeof(k));
        auto [it, fresh] = seen.emplace(h, k);
        if (!fresh)
            a = it->second, b = k;
    }
    ASSERT_NE(a, 0u);
    dict_t *d = dict_new(nullptr);
    ASSERT_EQ(dict_set(d, K(a), V(1)), 0);
    ASSERT_EQ(dict_set(d, K(b), V(2)), 0);
    EXPECT_EQ(dict_count(d), 2u);
    EXPECT_EQ(dict_get(d, K(a)), V(1));
    EXPECT_EQ(dict_get(d, K(b)), V(2));
    dict_exit(d);
}

TEST(dict, string_keys_copied_and_released)
{
    pl_map_param_t p{};
    p.flags = PL_MAP_F_KEY_COPY | PL_MAP_F_VAL_COPY;
    dict_t *d = dict_new(&p);
    char key[] = "alpha";
    char val[] = "one";
    ASSERT_EQ(dict_set(d, key, val), 0);
    key[0] = 'X';
    val[0] = 'X';
    EXPECT_STREQ(static_cast<char *>(dict_get(d, "alpha")), "one");
    EXPECT_EQ(dict_get(d, "Xlpha"), nullptr);
    // Replacing keeps the first key copy and stores a copy of the new value.
    void *k_before = nullptr;
    dict_next(d, 0, &k_before, nullptr);
    ASSERT_EQ(dict_set(d, "alpha", const_cast<char *>("two")), 0);
    void *k_after = nullptr;
    dict_next(d, 0, &k_after, nullptr);
    EXPECT_EQ(k_before, k_after);
    EXPECT_STREQ(static_cast<char *>(dict_get(d, "alpha")), "two");
    ASSERT_EQ(dict_set(d, "alpha", nullptr), 0);
    EXPECT_EQ(dict_get(d, "alpha"), nullptr);
    EXPECT_EQ(dict_count(d), 1u);
    // The sanitizer's leak check covers the copies released here.
    dict_exit(d);
}

struct freed_t {
    std::vector<uintptr_t> keys, values;
};
void note_key(void *ctx, void *p)
{
    static_cast<freed_t *>(ctx)->keys.push_back(reinterpret_cast<uintptr_t>(p));
}
void note_value(void *ctx, void *p)
{
    static_cast<freed_t *>(ctx)->values.push_back(reinterpret_cast<uintptr_t>(p));
}

TEST(dict, release_callbacks_follow_the_flags)
{
    const struct {
        u32 flags;
        bool keys;
        bool values;
    } cases[] = {
        {0, false, false},
        {PL_MAP_F_KEY_FREE, true, false},
        {PL_MAP_F_VAL_FREE, false, true},
        {PL_MAP_F_KEY_FREE | PL_MAP_F_VAL_FREE, true, true},
    };
    for (const auto &c : cases) {
        freed_t freed;
        pl_map_param_t p{};
        p.flags = c.flags;
        p.key_free_fn = note_key;
        p.key_free_ctx = &freed;
        p.value_free_fn = note_value;
        p.value_free_ctx = &freed;
        dict_t *d = dict_new(&p);
        ASSERT_EQ(dict_set(d, K(1), V(11)), 0);
        ASSERT_EQ(dict_set(d, K(2), V(22)), 0);
        ASSERT_EQ(dict_set(d, K(2), V(23)), 0); // replaces 22
        ASSERT_EQ(dict_set(d, K(2), V(23)), 0); // same value again: nothing released
        ASSERT_EQ(dict_set(d, K(3), nullptr), 0);
        dict_del(d, K(1));
        dict_del(d, K(3)); // NULL value: not passed on
        dict_exit(d);
        const std::vector<uintptr_t> want_keys =
            c.keys ? std::vector<uintptr_t>{1, 3, 2} : std::vector<uintptr_t>{};
        const std::vector<uintptr_t> want_values =
            c.values ? std::vector<uintptr_t>{22, 11, 23} : std::vector<uintptr_t>{};
        EXPECT_EQ(freed.keys, want_keys) << c.flags;
        EXPECT_EQ(freed.values, want_values) << c.flags;
    }
}

TEST(dict, failed_value_copy_keeps_old_state)
{
    pl_map_param_t p{};
    p.flags = PL_MAP_F_KEY_COPY | PL_MAP_F_VAL_COPY;
    dict_t *d = dict_new(&p);
    ASSERT_EQ(dict_set(d, "k", const_cast<char *>("old")), 0);
    {
        FailAllocs fail;
        EXPECT_EQ(dict_set(d, "k", const_cast<char *>("new")), -1);
        EXPECT_EQ(dict_set(d, "fresh", const_cast<char *>("v")), -1);
    }
    EXPECT_STREQ(static_cast<char *>(dict_get(d, "k")), "old");
    EXPECT_EQ(dict_get(d, "fresh"), nullptr);
    EXPECT_EQ(dict_count(d), 1u);
    dict_exit(d);
}

TEST(dict, next_walks_live_slots)
{
    dict_t *d = dict_new(nullptr);
    for (uintptr_t k = 1; k <= 50; k++)
        ASSERT_EQ(dict_set(d, K(k), V(k + 1000)), 0);
    for (uintptr_t k = 1; k <= 50; k += 2)
        dict_del(d, K(k));
    std::unordered_map<uintptr_t, uintptr_t> got;
    void *k, *v;
    for (i64 i = dict_next(d, 0, &k, &v); i >= 0; i = dict_next(d, i, &k, &v))
        got.emplace(reinterpret_cast<uintptr_t>(k), reinterpret_cast<uintptr_t>(v));
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(v, nullptr);
    ASSERT_EQ(got.size(), 25u);
    for (uintptr_t key = 2; key <= 50; key += 2)
        EXPECT_EQ(got[key], key + 1000);
    dict_exit(d);
}

TEST(dict, key_list_copies_keys_in_slot_order)
{
    pl_map_param_t p{};
    p.flags = PL_MAP_F_KEY_COPY;
    dict_t *d = dict_new(&p);
    const char *names[] = {"a", "bb", "ccc", "dddd"};
    for (const char *n : names)
        ASSERT_EQ(dict_set(d, n, nullptr), 0);
    std::vector<std::string> slot_order;
    void *k;
    for (i64 i = dict_next(d, 0, &k, nullptr); i >= 0; i = dict_next(d, i, &k, nullptr))
        slot_order.emplace_back(static_cast<char *>(k));
    dict_key_cell_t *list = nullptr;
    EXPECT_EQ(dict_get_key_list(d, &list), -1);
    std::vector<std::string> listed;
    for (dict_key_cell_t *c = list; c; c = c->next) {
        listed.emplace_back(c->key);
        EXPECT_EQ(dict_get(d, c->key), nullptr); // value NULL, but the key is a copy
    }
    EXPECT_EQ(listed, slot_order);
    dict_key_list_free(list);
    dict_exit(d);
}

TEST(dict2, counts_and_removal)
{
    dict2_t *s = dict2_new(nullptr);
    EXPECT_EQ(dict2_add(s, K(7)), 0);
    EXPECT_EQ(dict2_add(s, K(7)), 0);
    EXPECT_EQ(dict2_get(s, K(7)), 2u);
    EXPECT_EQ(dict2_dec(s, K(7)), 0);
    EXPECT_EQ(dict2_get(s, K(7)), 1u);
    EXPECT_EQ(dict2_has(s, K(7)), 1);
    EXPECT_EQ(dict2_dec(s, K(7)), 0);
    EXPECT_EQ(dict2_has(s, K(7)), 0);
    EXPECT_EQ(dict2_dec(s, K(7)), -1);
    ASSERT_EQ(dict2_add(s, K(8)), 0);
    ASSERT_EQ(dict2_add(s, K(8)), 0);
    EXPECT_EQ(dict2_del(s, K(8)), 0);
    EXPECT_EQ(dict2_del(s, K(8)), -1);
    EXPECT_EQ(dict2_count(s), 0u);
    dict2_exit(s);
}

TEST(dict2, differential_against_unordered_map)
{
    std::mt19937_64 rng(7);
    pl_map_param_t p{};
    p.flags = PL_MAP_F_KEY_COPY;
    dict2_t *s = dict2_new(&p);
    std::unordered_map<std::string, u64> ref;
    for (int step = 0; step < 40000; step++) {
        const std::string key = "k" + std::to_string(rng() % 600);
        switch (rng() % 4) {
        case 0:
        case 1: {
            void *stored = dict2_add_get(s, key.c_str());
            ASSERT_NE(stored, nullptr);
            ASSERT_NE(stored, static_cast<const void *>(key.c_str()));
            ASSERT_STREQ(static_cast<char *>(stored), key.c_str());
            ref[key]++;
            break;
        }
        case 2: {
            auto it = ref.find(key);
            ASSERT_EQ(dict2_dec(s, key.c_str()), it == ref.end() ? -1 : 0);
            if (it != ref.end() && --it->second == 0)
                ref.erase(it);
            break;
        }
        default:
            ASSERT_EQ(dict2_del(s, key.c_str()), ref.erase(key) ? 0 : -1);
        }
        ASSERT_EQ(dict2_count(s), ref.size());
    }
    std::unordered_map<std::string, u64> got;
    void *k;
    u64 c;
    for (i64 i = dict2_next(s, 0, &k, &c); i >= 0; i = dict2_next(s, i, &k, &c))
        got.emplace(static_cast<char *>(k), c);
    EXPECT_EQ(got, ref);
    dict2_exit(s);
}

TEST(dict, too_big_resize_is_refused)
{
    dict_t *d = dict_new(nullptr);
    // A used count this large asks for more slots than the allocator's
    // 32-bit sizes can hold.
    d->used = 1u << 28;
    LogCapture cap;
    EXPECT_EQ(dict_resize(d), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "is too big")) << cap.dump();
    EXPECT_EQ(d->size, 8u);
    d->used = 0;
    dict_exit(d);
}

TEST(dict, exit_of_null_is_fatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(dict_exit(nullptr), "");
    EXPECT_DEATH(dict2_exit(nullptr), "");
}

} // namespace
