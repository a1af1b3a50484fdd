#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/utils/pl_array.h"
#include "libpal/utils/pl_sort.h"
#include "support/log_capture.h"

namespace
{

// The fifteen operations of one typed array, so one test body covers all six.
#define ARRAY_OPS(name, T)                                                                         \
    struct name##_ops {                                                                            \
        typedef T elem;                                                                            \
        typedef name##_t arr;                                                                      \
        static arr *make(u32 c) { return name##_new(c); }                                          \
        static int push(arr *a, T v) { return name##_push(a, v); }                                 \
        static int del_at(arr *a, u32 i) { return name##_del_at(a, i); }                           \
        static int del_range(arr *a, u32 i, u32 n) { return name##_del_range(a, i, n); }           \
        static int remove(arr *a, T v) { return name##_remove(a, v); }                             \
        static int find(arr *a, T v) { return name##_find(a, v); }                                 \
        static u32 count(arr *a, T v) { return name##_count(a, v); }                               \
        static void destroy(arr *a) { name##_free(a); }                                            \
        static void clear(arr *a) { name##_clear(a); }                                             \
        static void sort(arr *a, int d) { name##_sort(a, d); }                                     \
        static int sort_order(arr *a) { return name##_sort_order(a); }                             \
        static void reverse(arr *a) { name##_reverse(a); }                                         \
        static void unique(arr *a) { name##_unique(a); }                                           \
        static int bsearch(arr *a, T v) { return name##_bsearch(a, v); }                           \
        static int get(arr *a, u32 i, T *o) { return name##_get(a, i, o); }                        \
    };
ARRAY_OPS(u8_array, u8)
ARRAY_OPS(u16_array, u16)
ARRAY_OPS(i32_array, i32)
ARRAY_OPS(u32_array, u32)
ARRAY_OPS(u64_array, u64)
ARRAY_OPS(ptr_array, void *)

template <typename T> T from_bits(u64 x)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(uintptr_t(x));
    else
        return static_cast<T>(x);
}

// Values that exercise sign and width: for pointers, addresses whose low 32
// bits collide.
template <typename T> T random_value(std::mt19937_64 &rng)
{
    u64 small = rng() % 12;
    if constexpr (std::is_pointer_v<T>)
        return from_bits<T>((small << 32) | (rng() % 3));
    else if constexpr (std::is_signed_v<T>)
        return from_bits<T>(small - 6);
    else
        return from_bits<T>(small << (8 * sizeof(T) - 4)); // high bits set too
}

template <typename Ops> class TypedArrayTest : public ::testing::Test
{
};
using AllOps = ::testing::Types<u8_array_ops, u16_array_ops, i32_array_ops, u32_array_ops,
                                u64_array_ops, ptr_array_ops>;
TYPED_TEST_SUITE(TypedArrayTest, AllOps);

template <typename Ops>
void expect_same(typename Ops::arr *a, const std::vector<typename Ops::elem> &model)
{
    typedef typename Ops::elem T;
    ASSERT_EQ(a->count, model.size());
    ASSERT_LE(a->count, a->capacity);
    for (u32 i = 0; i < a->count; i++)
        ASSERT_EQ(a->data[i], model[i]) << i;
    // Everything from count through the spare element stays zero.
    for (u32 i = a->count; i <= a->capacity; i++)
        ASSERT_EQ(a->data[i], T{}) << i;
}

// Random operations against std::vector.
TYPED_TEST(TypedArrayTest, RandomOperationsMatchVector)
{
    typedef TypeParam Ops;
    typedef typename Ops::elem T;
    auto less = [](T x, T y) {
        if constexpr (std::is_pointer_v<T>)
            return uintptr_t(x) < uintptr_t(y);
        else
            return x < y;
    };
    std::mt19937_64 rng(2024);
    for (u32 cap : {0u, 1u, 3u}) {
        typename Ops::arr *a = Ops::make(cap);
        ASSERT_NE(a, nullptr);
        std::vector<T> m;
        for (int step = 0; step < 4000; step++) {
            T v = random_value<T>(rng);
            switch (rng() % 12) {
            case 0:
            case 1:
            case 2:
                ASSERT_EQ(Ops::push(a, v), 0);
                m.push_back(v);
                break;
            case 3: {
                u32 i = m.empty() || rng() % 4 == 0 ? PL_ARRAY_LAST : u32(rng() % (m.size() + 1));
                int want = m.empty() ? 0 : (i == PL_ARRAY_LAST || i < m.size() ? 0 : -1);
                ASSERT_EQ(Ops::del_at(a, i), want);
                if (!m.empty() && want == 0)
                    m.erase(m.begin() + (i == PL_ARRAY_LAST ? long(m.size()) - 1 : long(i)));
                break;
            }
            case 4: {
                u32 i = u32(rng() % (m.size() + 2));
                u32 n = rng() % 5 == 0 ? PL_ARRAY_LAST : u32(rng() % 6);
                int want = m.empty() ? 0 : (i < m.size() ? 0 : -1);
                ASSERT_EQ(Ops::del_range(a, i, n), want);
                if (!m.empty() && i < m.size())
                    m.erase(m.begin() + i, m.begin() + i + std::min<size_t>(n, m.size() - i));
                break;
            }
            case 5: {
                auto it = std::find(m.begin(), m.end(), v);
                ASSERT_EQ(Ops::remove(a, v), it == m.end() ? -1 : int(it - m.begin()));
                if (it != m.end())
                    m.erase(it);
                break;
            }
            case 6: {
                auto it = std::find(m.begin(), m.end(), v);
                ASSERT_EQ(Ops::find(a, v), it == m.end() ? -1 : int(it - m.begin()));
                ASSERT_EQ(Ops::count(a, v), u32(std::count(m.begin(), m.end(), v)));
                break;
            }
            case 7: {
                int desc = int(rng() % 2);
                Ops::sort(a, desc);
                std::sort(m.begin(), m.end(), less);
                if (desc)
                    std::reverse(m.begin(), m.end());
                bool asc = std::is_sorted(m.begin(), m.end(), less);
                bool dsc = std::is_sorted(m.rbegin(), m.rend(), less);
                int order = Ops::sort_order(a);
                ASSERT_EQ(order,
                          asc && dsc ? PL_ORDER_EQUAL : (asc ? PL_ORDER_ASC : PL_ORDER_DESC));
                break;
            }
            case 8:
                Ops::reverse(a);
                std::reverse(m.begin(), m.end());
                break;
            case 9: {
                Ops::sort(a, 0);
                std::sort(m.begin(), m.end(), less);
                int i = Ops::bsearch(a, v);
                auto range = std::equal_range(m.begin(), m.end(), v, less);
                if (range.first == range.second) {
                    ASSERT_EQ(i, -1);
                } else {
                    ASSERT_GE(i, range.first - m.begin());
                    ASSERT_LT(i, range.second - m.begin());
                }
                if (rng() % 2) {
                    Ops::unique(a);
                    m.erase(std::unique(m.begin(), m.end()), m.end());
                }
                break;
            }
            case 10: {
                u32 i = u32(rng() % (m.size() + 1));
                T out{};
                ASSERT_EQ(Ops::get(a, i, &out), i < m.size() ? 0 : -1);
                if (i < m.size()) {
                    ASSERT_EQ(out, m[i]);
                }
                break;
            }
            case 11:
                if (rng() % 20 == 0) {
                    u32 capacity = a->capacity;
                    Ops::clear(a);
                    m.clear();
                    ASSERT_EQ(a->capacity, capacity);
                }
                break;
            }
            expect_same<Ops>(a, m);
        }
        Ops::destroy(a);
    }
    Ops::destroy(nullptr);
}

TEST(ArrayTest, CapacityZeroMeansEightThenDoubles)
{
    u32_array_t *a = u32_array_new(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->capacity, 8u);
    for (u32 i = 0; i < 8; i++)
        ASSERT_EQ(u32_array_push(a, i), 0);
    EXPECT_EQ(a->capacity, 8u);
    ASSERT_EQ(u32_array_push(a, 8), 0);
    EXPECT_EQ(a->capacity, 16u);
    u32_array_free(a);
}

TEST(ArrayTest, PointerArrayStaysNullTerminated)
{
    ptr_array_t *a = ptr_array_new(3);
    int x[3];
    for (int &v : x)
        ASSERT_EQ(ptr_array_push(a, &v), 0);
    EXPECT_EQ(a->data[3], nullptr);
    ASSERT_EQ(ptr_array_del_at(a, 0), 0);
    EXPECT_EQ(a->data[2], nullptr);
    ptr_array_free(a); // items are not freed: they live on the stack
}

TEST(ArrayTest, SpecExamples)
{
    i32_array_t *i = i32_array_new(0);
    for (i32 v : {1, 2, 3})
        i32_array_push(i, v);
    EXPECT_EQ(i32_array_del_at(i, PL_ARRAY_LAST), 0);
    EXPECT_EQ(i->count, 2u);
    EXPECT_EQ(i->data[1], 2);
    EXPECT_EQ(i32_array_del_at(i, 2), -1); // index == count
    i32_array_free(i);

    u64_array_t *u = u64_array_new(0);
    for (u64 v : {5, 6, 7})
        u64_array_push(u, v);
    EXPECT_EQ(u64_array_del_range(u, 1, PL_ARRAY_LAST), 0);
    EXPECT_EQ(u->count, 1u);
    EXPECT_EQ(u->data[0], 5u);
    u64_array_clear(u);
    u64_array_push(u, 1);
    u64_array_push(u, (1ull << 32) + 5);
    EXPECT_EQ(u64_array_bsearch(u, (1ull << 32) + 5), 1);
    EXPECT_EQ(u64_array_bsearch(u, 5), -1); // the whole 64-bit key counts
    u64_array_free(u);

    u8_array_t *b = u8_array_new(0);
    for (u8 v : {1, 1, 2, 3, 3})
        u8_array_push(b, v);
    u8_array_unique(b);
    EXPECT_EQ(b->count, 3u);
    EXPECT_EQ(std::vector<u8>(b->data, b->data + 3), (std::vector<u8>{1, 2, 3}));
    EXPECT_EQ(b->data[3], 0);
    EXPECT_EQ(b->data[4], 0);
    u8_array_clear(b);
    u8_array_push(b, 1);
    u8_array_push(b, 2);
    u8_array_unique(b);
    EXPECT_EQ(b->count, 2u);
    u8_array_free(b);

    // Empty arrays: deletions are no-ops that succeed.
    u16_array_t *e = u16_array_new(0);
    EXPECT_EQ(u16_array_del_at(e, 0), 0);
    EXPECT_EQ(u16_array_del_range(e, 5, 1), 0);
    u16_array_free(e);
}

// The u16 and u32 members sort and search with real comparators.
TEST(ArrayTest, U16AndU32SortAndSearch)
{
    u16_array_t *s = u16_array_new(0);
    for (u16 v : {0xFFFF, 3, 0x8000, 1})
        u16_array_push(s, v);
    EXPECT_EQ(u16_array_sort_order(s), PL_ORDER_NONE);
    u16_array_sort(s, 0);
    EXPECT_EQ(std::vector<u16>(s->data, s->data + 4), (std::vector<u16>{1, 3, 0x8000, 0xFFFF}));
    EXPECT_EQ(u16_array_sort_order(s), PL_ORDER_ASC);
    EXPECT_EQ(u16_array_bsearch(s, 0x8000), 2);
    u16_array_sort(s, 1);
    EXPECT_EQ(u16_array_sort_order(s), PL_ORDER_DESC);
    u16_array_free(s);

    u32_array_t *w = u32_array_new(0);
    for (u32 v : {0xFFFFFFFFu, 7u, 0x80000000u})
        u32_array_push(w, v);
    u32_array_sort(w, 0);
    EXPECT_EQ(std::vector<u32>(w->data, w->data + 3),
              (std::vector<u32>{7u, 0x80000000u, 0xFFFFFFFFu}));
    EXPECT_EQ(u32_array_bsearch(w, 0xFFFFFFFFu), 2);
    EXPECT_EQ(u32_array_bsearch(w, 8), -1);
    u32_array_free(w);
}

// Pointers whose low 32 bits are equal are still different elements.
TEST(ArrayTest, PointerSearchUsesWholeAddress)
{
    ptr_array_t *a = ptr_array_new(0);
    void *p1 = reinterpret_cast<void *>(uintptr_t(0x200000001ull));
    void *p2 = reinterpret_cast<void *>(uintptr_t(0x100000001ull));
    ptr_array_push(a, p1);
    ptr_array_push(a, p2);
    ptr_array_sort(a, 0);
    EXPECT_EQ(a->data[0], p2);
    EXPECT_EQ(ptr_array_bsearch(a, reinterpret_cast<void *>(uintptr_t(0x300000001ull))), -1);
    EXPECT_EQ(ptr_array_bsearch(a, p1), 1);
    ptr_array_sort_cmp(a, cmp_ptrp_desc);
    EXPECT_EQ(a->data[0], p1);
    ptr_array_free(a);
}

typedef std::array<u8, 12> rec12;

int rec12_cmp(const void *a, const void *b)
{
    return memcmp(a, b, 12);
}

TEST(ElemArrayTest, RandomOperationsMatchVector)
{
    std::mt19937_64 rng(77);
    for (u32 cap : {0u, 1u, 5u}) { // capacity 0 must grow like 8
        elem_array_t *a = elem_array_new(cap, sizeof(rec12));
        ASSERT_NE(a, nullptr);
        std::vector<rec12> m;
        for (int step = 0; step < 3000; step++) {
            rec12 r{};
            r[0] = u8(rng() % 8);
            r[11] = u8(rng() % 2);
            switch (rng() % 8) {
            case 0:
            case 1:
            case 2: {
                if (rng() % 2) {
                    void *e = elem_array_push(a, r.data());
                    ASSERT_NE(e, nullptr);
                    ASSERT_EQ(memcmp(e, r.data(), 12), 0);
                } else {
                    ASSERT_EQ(elem_array_add(a, r.data()), 0);
                }
                m.push_back(r);
                break;
            }
            case 3: {
                u32 i = m.empty() ? 0 : u32(rng() % (m.size() + 1));
                ASSERT_EQ(elem_array_del_at(a, i), m.empty() || i < m.size() ? 0 : -1);
                if (i < m.size())
                    m.erase(m.begin() + i);
                break;
            }
            case 4: {
                u32 i = u32(rng() % (m.size() + 1)), n = u32(rng() % 4);
                ASSERT_EQ(elem_array_del_range(a, i, n), m.empty() || i < m.size() ? 0 : -1);
                if (i < m.size())
                    m.erase(m.begin() + i, m.begin() + i + std::min<size_t>(n, m.size() - i));
                break;
            }
            case 5: {
                auto it = std::find(m.begin(), m.end(), r);
                ASSERT_EQ(elem_array_find(a, r.data()), it == m.end() ? -1 : int(it - m.begin()));
                ASSERT_EQ(elem_array_count(a, r.data()), u32(std::count(m.begin(), m.end(), r)));
                ASSERT_EQ(elem_array_remove(a, r.data()), it == m.end() ? -1 : int(it - m.begin()));
                if (it != m.end())
                    m.erase(it);
                break;
            }
            case 6: {
                elem_array_sort(a, rec12_cmp);
                std::sort(m.begin(), m.end());
                int i = elem_array_bsearch(a, r.data(), rec12_cmp);
                auto range = std::equal_range(m.begin(), m.end(), r);
                if (range.first == range.second) {
                    ASSERT_EQ(i, -1);
                } else {
                    ASSERT_GE(i, range.first - m.begin());
                    ASSERT_LT(i, range.second - m.begin());
                }
                break;
            }
            case 7:
                elem_array_reverse(a);
                std::reverse(m.begin(), m.end());
                break;
            }
            ASSERT_EQ(a->count, m.size());
            for (u32 i = 0; i < a->count; i++)
                ASSERT_EQ(memcmp(elem_array_get(a, i), m[i].data(), 12), 0);
            ASSERT_EQ(elem_array_get(a, a->count), nullptr);
            const u8 *raw = static_cast<const u8 *>(a->data);
            for (size_t k = size_t(a->count) * 12; k < size_t(a->capacity + 1) * 12; k++)
                ASSERT_EQ(raw[k], 0) << k;
        }
        elem_array_clear(a);
        EXPECT_EQ(a->count, 0u);
        elem_array_free(a);
    }
    elem_array_free(nullptr);
}

TEST(ElemArrayTest, DelAtKeepsNeighboursAndZeroesLast)
{
    elem_array_t *a = elem_array_new(4, 12);
    rec12 r[4];
    for (int i = 0; i < 4; i++) {
        r[i].fill(u8(0x10 * (i + 1)));
        ASSERT_NE(elem_array_push(a, r[i].data()), nullptr);
    }
    ASSERT_EQ(elem_array_del_at(a, 1), 0);
    EXPECT_EQ(memcmp(elem_array_get(a, 0), r[0].data(), 12), 0);
    EXPECT_EQ(memcmp(elem_array_get(a, 1), r[2].data(), 12), 0);
    EXPECT_EQ(memcmp(elem_array_get(a, 2), r[3].data(), 12), 0);
    rec12 zero{};
    EXPECT_EQ(memcmp(static_cast<u8 *>(a->data) + 36, zero.data(), 12), 0);
    void *slot = elem_array_push_slot(a);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(memcmp(slot, zero.data(), 12), 0);
    elem_array_free(a);
}

TEST(PlArrayGrowTest, SequenceAndOverflow)
{
    void *items = nullptr;
    u32 cap = 0;
    const u32 want[] = {16, 64, 256, 1024, 4096, 16384, 65536, 131072};
    for (u32 w : want) {
        ASSERT_EQ(pl_array_grow(&items, &cap, 1), 0);
        EXPECT_EQ(cap, w);
    }
    memset(items, 0xAB, cap); // the whole new size is writable
    os_free(items);

    // A size that does not fit leaves everything as it was.
    void *keep = os_malloc(8);
    u32 big = 0x40000000;
    LogCapture logs;
    EXPECT_EQ(pl_array_grow(&keep, &big, 8), -1);
    EXPECT_TRUE(logs.contains(LOG_ERR, "pal", "array too large"));
    EXPECT_EQ(big, 0x40000000u);
    u32 one = 1;
    EXPECT_EQ(pl_array_grow(&keep, &one, 0), -1);
    os_free(keep);
}

TEST(StrvTest, NewCountFreeDup)
{
    char **v = strv_new(3, 5);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(strv_count(v), 3);
    EXPECT_EQ(v[3], nullptr);
    EXPECT_EQ(memcmp(v[0], "\0\0\0\0\0", 5), 0);
    strcpy(v[0], "ab");
    strcpy(v[1], "cd");
    strcpy(v[2], "ab");
    char **d = strv_dup(v);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(strv_count(d), 3);
    EXPECT_NE(d[0], v[0]);
    EXPECT_STREQ(d[1], "cd");
    EXPECT_EQ(strv_find(d, "ab"), 0);
    EXPECT_EQ(strv_find(d, "cd"), 1);
    EXPECT_EQ(strv_find(d, "x"), -1);
    EXPECT_EQ(strv_find_n(d, 1, "cd"), -1);
    EXPECT_EQ(strv_find_n(d, 100, "cd"), 1); // never past the NULL
    strv_free(d);
    strv_free(v);

    char **empty = strv_new(2, 0);
    EXPECT_EQ(empty[0], nullptr);
    EXPECT_EQ(strv_count(empty), 0);
    strv_free(empty);

    EXPECT_EQ(strv_count(nullptr), -1);
    strv_free(nullptr);
    EXPECT_EQ(strv_find(nullptr, "a"), -1);
}

TEST(StrvTest, SplitKeepsEmptyFields)
{
    struct {
        const char *text, *seps;
        std::vector<std::string> want;
    } cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {"", ",", {""}},
        {"abc", ",", {"abc"}},
        {",", ",", {"", ""}},
        {"a;b,c", ",;", {"a", "b", "c"}},
        {"x,", ",", {"x", ""}},
    };
    for (const auto &c : cases) {
        char **v = strv_split(c.text, c.seps);
        ASSERT_NE(v, nullptr) << c.text;
        std::vector<std::string> got;
        for (char **p = v; *p; p++)
            got.emplace_back(*p);
        EXPECT_EQ(got, c.want) << c.text;
        strv_free(v);
    }
}

TEST(StrvTest, BestPrefixScoresWholeComponentsOnly)
{
    char a[] = "/a", ab[] = "/a/b", abx[] = "/ab", xy[] = "/x/y", x[] = "/x", root[] = "/",
         slash[] = "/a/";
    struct {
        std::vector<char *> items;
        const char *path;
        const char *want;
        u32 score;
    } cases[] = {
        {{a, ab, abx}, "/a/b/c", "/a/b", 3},
        {{a, ab, abx}, "/abc", nullptr, 1},
        {{a, ab, abx}, "/a", "/a", 2},
        {{xy}, "/x/z", nullptr, 1}, // shares "/x/" but is not a prefix
        {{xy, x}, "/x/z", "/x", 2}, // the real prefix wins
        {{root}, "/anything", nullptr, 1},
        {{slash, a}, "/a/b", "/a/", 2}, // equal scores keep the earlier item
        {{ab, a}, "/a/bc", "/a", 2},    // /a/b stops inside a component
    };
    for (auto &c : cases) {
        std::vector<char *> items = c.items;
        items.push_back(nullptr);
        u32 score = 0;
        const char *got = strv_best_prefix(items.data(), u32(c.items.size()), c.path, &score);
        if (c.want) {
            EXPECT_STREQ(got, c.want) << c.path;
        } else {
            EXPECT_EQ(got, nullptr) << c.path;
        }
        EXPECT_EQ(score, c.score) << c.path;
    }
    EXPECT_EQ(strv_best_prefix(nullptr, 3, "/a", nullptr), nullptr);
}

} // namespace
