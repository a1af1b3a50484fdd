// String map: the four entry layouts, keep-first, set, sorted finds, deletes,
// and a random walk against a reference model.
#include "libpal/string/str_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "support/log_capture.h"

namespace
{

// Copied-value maps answer a text; pointer-value maps the caller's pointer.
std::string value_text(const void *v)
{
    return v ? static_cast<const char *>(v) : "(null)";
}

const u32 kLayouts[] = {0, STR_MAP_KEY_IN, STR_MAP_VAL_IN, STR_MAP_COPY};

TEST(StrMap, InitAddsRecordKeyFlagOnlyWithoutLowBits)
{
    str_map_t m;
    str_map_init(&m, 0);
    EXPECT_EQ(m.flags, STR_MAP_REC_KEY);
    str_map_init(&m, STR_MAP_VAL_IN);
    EXPECT_EQ(m.flags, STR_MAP_VAL_IN | STR_MAP_REC_KEY);
    str_map_init(&m, STR_MAP_COPY);
    EXPECT_EQ(m.flags, STR_MAP_COPY);
    str_map_exit(&m);
}

TEST(StrMap, EveryLayoutAddsFindsSetsAndDeletes)
{
    // Values outlive the map for the pointer layouts.
    static const char v1[] = "one", v2[] = "two", v3[] = "a much longer value";
    for (u32 layout : kLayouts) {
        SCOPED_TRACE(layout);
        str_map_t *m = str_map_new(layout);
        ASSERT_NE(m, nullptr);
        // Key lengths 1, 2 and 3 put a pointer behind an inline key at odd
        // offsets (UBSan checks the accesses).
        std::string k1 = "a", k2 = "bc", k3 = "def";
        ASSERT_EQ(str_map_add(m, k1.c_str(), v1), 0);
        ASSERT_EQ(str_map_add(m, k2.c_str(), v2), 0);
        ASSERT_EQ(str_map_add(m, k3.c_str(), nullptr), 0);
        EXPECT_EQ(m->count, 3u);
        EXPECT_EQ(value_text(str_map_get(m, "a")), "one");
        EXPECT_EQ(value_text(str_map_get(m, "bc")), "two");
        EXPECT_EQ(value_text(str_map_get(m, "def")), (layout & STR_MAP_VAL_IN) ? "" : "(null)");
        EXPECT_EQ(str_map_get(m, "zz"), nullptr);
        EXPECT_EQ(str_map_find(m, "def"), 2);
        EXPECT_STREQ(str_map_key_at(m, 1), "bc");
        EXPECT_EQ(str_map_key_at(m, 3), nullptr);
        EXPECT_EQ(str_map_val_at(m, 3), nullptr);
        if (!(layout & STR_MAP_VAL_IN)) {
            EXPECT_EQ(str_map_val_at(m, 0), v1);
        }
        if (!(layout & STR_MAP_KEY_IN)) {
            EXPECT_EQ(str_map_key_at(m, 0), k1.c_str());
        }

        // Set: shorter (in place for texts), longer (rebuilt), absent (added).
        ASSERT_EQ(str_map_set(m, "bc", "2"), 0);
        EXPECT_EQ(value_text(str_map_get(m, "bc")), "2");
        ASSERT_EQ(str_map_set(m, "bc", v3), 0);
        EXPECT_EQ(value_text(str_map_get(m, "bc")), v3);
        ASSERT_EQ(str_map_set(m, "new", v1), 0);
        EXPECT_EQ(m->count, 4u);
        EXPECT_STREQ(str_map_key_at(m, 1), "bc");

        EXPECT_EQ(str_map_del(m, "a"), 0);
        EXPECT_EQ(str_map_del(m, "a"), -1);
        EXPECT_EQ(m->count, 3u);
        EXPECT_EQ(value_text(str_map_get(m, "new")), "one");
        str_map_free(m);
    }
}

TEST(StrMap, KeepFirstAddThenSetReplaces)
{
    str_map_t m;
    str_map_init(&m, STR_MAP_KEEP_FIRST | STR_MAP_KEY_IN);
    static const char first[] = "first", second[] = "second";
    EXPECT_EQ(str_map_add(&m, "k", first), 0);
    EXPECT_EQ(str_map_add(&m, "k", second), 0);
    EXPECT_EQ(m.count, 1u);
    EXPECT_EQ(str_map_get(&m, "k"), first);
    EXPECT_EQ(str_map_set(&m, "k", second), 0);
    EXPECT_EQ(str_map_get(&m, "k"), second);
    EXPECT_EQ(m.count, 1u);
    str_map_exit(&m);

    // Without keep-first a repeated key is a second pair; find gives the first.
    str_map_init(&m, STR_MAP_COPY);
    str_map_add(&m, "k", "1");
    str_map_add(&m, "k", "2");
    EXPECT_EQ(m.count, 2u);
    EXPECT_EQ(value_text(str_map_get(&m, "k")), "1");
    str_map_exit(&m);
}

TEST(StrMap, FreeValueOwnsPointerValues)
{
    // Leaks or double frees here are reported by ASan.
    str_map_t *m = str_map_new(STR_MAP_KEY_IN | STR_MAP_FREE_VAL);
    str_map_add(m, "a", os_strdup("1"));
    str_map_add(m, "b", os_strdup("2"));
    str_map_add(m, "c", os_strdup("3"));
    char *same = static_cast<char *>(str_map_get(m, "a"));
    EXPECT_EQ(str_map_set(m, "a", same), 0); // the same pointer is not freed
    EXPECT_EQ(str_map_set(m, "b", os_strdup("22")), 0);
    EXPECT_EQ(value_text(str_map_get(m, "b")), "22");
    EXPECT_EQ(str_map_del(m, "c"), 0);
    EXPECT_EQ(str_map_del_at(m, 0), 0);
    str_map_free(m);
}

TEST(StrMap, SortedFindsAndKeepsOrderOnAdd)
{
    str_map_t m;
    str_map_init(&m, STR_MAP_COPY);
    for (const char *k : {"m", "c", "x", "a", "q"})
        str_map_add(&m, k, k);
    str_map_sort(&m);
    EXPECT_TRUE(m.flags & STR_MAP_SORTED);
    for (const char *k : {"n", "b", "z", "a0"})
        str_map_add(&m, k, k);
    std::vector<std::string> keys;
    for (u32 i = 0; i < m.count; i++)
        keys.push_back(str_map_key_at(&m, i));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.size(), 9u);
    for (u32 i = 0; i < m.count; i++) {
        EXPECT_EQ(str_map_find(&m, keys[i].c_str()), int(i));
        EXPECT_EQ(value_text(str_map_get(&m, keys[i].c_str())), keys[i]);
    }
    EXPECT_EQ(str_map_find(&m, "b0"), -1);
    EXPECT_EQ(str_map_find(&m, "zz"), -1);
    EXPECT_EQ(str_map_find(&m, ""), -1);
    str_map_exit(&m);
}

TEST(StrMap, DelAtLeavesNoEmptySlot)
{
    str_map_t m;
    str_map_init(&m, STR_MAP_COPY);
    for (const char *k : {"a", "b", "c", "d"})
        str_map_add(&m, k, k);
    EXPECT_EQ(str_map_del_at(&m, 1), 0);
    EXPECT_EQ(m.count, 3u);
    // Finds walk every slot below count: none may be a freed or empty one.
    EXPECT_EQ(str_map_find(&m, "d"), 2);
    EXPECT_EQ(str_map_find(&m, "b"), -1);
    for (u32 i = 0; i < m.count; i++)
        EXPECT_NE(str_map_key_at(&m, i), nullptr);
    EXPECT_EQ(str_map_del_at(&m, 3), -1);
    EXPECT_EQ(str_map_del_at(&m, 2), 0);
    EXPECT_EQ(str_map_del_at(&m, 0), 0);
    EXPECT_STREQ(str_map_key_at(&m, 0), "c");
    str_map_clear(&m);
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(str_map_find(&m, "c"), -1);
    str_map_exit(&m);
}

TEST(StrMap, NullKeyFails)
{
    str_map_t m;
    str_map_init(&m, STR_MAP_COPY);
    EXPECT_EQ(str_map_add(&m, nullptr, "v"), -1);
    EXPECT_EQ(str_map_set(&m, nullptr, "v"), -1);
    EXPECT_EQ(str_map_get(&m, nullptr), nullptr);
    EXPECT_EQ(str_map_del(&m, nullptr), -1);
    str_map_exit(&m);
}

// Random adds, sets, deletes and a sort, mirrored in a vector of pairs in
// map order; after each step every key and index must agree.
TEST(StrMap, RandomWalkMatchesModel)
{
    std::mt19937 rng(3);
    for (u32 layout : {STR_MAP_COPY, STR_MAP_VAL_IN, STR_MAP_COPY | STR_MAP_KEEP_FIRST}) {
        SCOPED_TRACE(layout);
        str_map_t m;
        str_map_init(&m, layout);
        std::vector<std::pair<std::string, std::string>> model;
        // Keys must outlive the map when they are not copied.
        std::vector<std::string> keys;
        for (int i = 0; i < 30; i++)
            keys.push_back("k" + std::to_string(i));
        bool sorted = false;
        auto first_of = [&](const std::string &k) {
            auto it = std::find_if(model.begin(), model.end(),
                                   [&](const auto &p) { return p.first == k; });
            return it;
        };
        for (int step = 0; step < 2000; step++) {
            const std::string &k = keys[rng() % keys.size()];
            std::string v(rng() % 12, char('a' + rng() % 26));
            switch (rng() % 6) {
            case 0:
            case 1:
                ASSERT_EQ(str_map_add(&m, k.c_str(), v.c_str()), 0);
                if ((layout & STR_MAP_KEEP_FIRST) && first_of(k) != model.end())
                    break;
                if (sorted) {
                    auto at = std::upper_bound(
                        model.begin(), model.end(), k,
                        [](const std::string &key, const auto &p) { return key < p.first; });
                    model.insert(at, {k, v});
                } else {
                    model.push_back({k, v});
                }
                break;
            case 2: {
                ASSERT_EQ(str_map_set(&m, k.c_str(), v.c_str()), 0);
                auto it = first_of(k);
                if (it != model.end()) {
                    it->second = v;
                } else if (sorted) {
                    auto at = std::upper_bound(
                        model.begin(), model.end(), k,
                        [](const std::string &key, const auto &p) { return key < p.first; });
                    model.insert(at, {k, v});
                } else {
                    model.push_back({k, v});
                }
                break;
            }
            case 3: {
                auto it = first_of(k);
                EXPECT_EQ(str_map_del(&m, k.c_str()), it == model.end() ? -1 : 0);
                if (it != model.end())
                    model.erase(it);
                break;
            }
            case 4:
                if (!model.empty()) {
                    u32 i = u32(rng() % model.size());
                    ASSERT_EQ(str_map_del_at(&m, i), 0);
                    model.erase(model.begin() + i);
                }
                break;
            case 5:
                if (!sorted && rng() % 50 == 0) {
                    str_map_sort(&m);
                    // Pairs with equal keys may come in any order: re-read them.
                    sorted = true;
                    model.clear();
                    for (u32 i = 0; i < m.count; i++)
                        model.push_back({str_map_key_at(&m, i),
                                         static_cast<const char *>(str_map_val_at(&m, i))});
                    ASSERT_TRUE(std::is_sorted(
                        model.begin(), model.end(),
                        [](const auto &a, const auto &b) { return a.first < b.first; }));
                }
                break;
            }
            ASSERT_EQ(m.count, model.size());
            for (u32 i = 0; i < m.count; i++) {
                ASSERT_EQ(std::string(str_map_key_at(&m, i)), model[i].first);
                ASSERT_EQ(value_text(str_map_val_at(&m, i)), model[i].second);
            }
            for (const auto &key : keys) {
                auto it = first_of(key);
                const void *got = str_map_get(&m, key.c_str());
                if (it == model.end())
                    ASSERT_EQ(got, nullptr);
                else
                    ASSERT_EQ(value_text(got), it->second) << key;
            }
        }
        str_map_exit(&m);
    }
}

} // namespace
