#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log.h"
#include "libpal/utils/pl_sort.h"

namespace
{

// ---- records of any size compared by a key prefix ----

// The key is the first keylen bytes (big-endian, so memcmp order is numeric
// order); the rest carries the input position, which makes stability visible.
struct Layout {
    size_t size, keylen;
};
const Layout kLayouts[] = {{1, 1}, {4, 2}, {8, 4}, {12, 4}, {16, 8}};

struct KeyCtx {
    size_t keylen;
    size_t calls = 0;
};

int key_cmp(const void *a, const void *b, void *ctx)
{
    auto *k = static_cast<KeyCtx *>(ctx);
    k->calls++;
    return memcmp(a, b, k->keylen);
}

using Pattern = std::vector<u64> (*)(size_t n, std::mt19937_64 &rng);

std::vector<u64> pat_random(size_t n, std::mt19937_64 &rng)
{
    std::vector<u64> v(n);
    for (auto &x : v)
        x = rng();
    return v;
}
std::vector<u64> pat_few(size_t n, std::mt19937_64 &rng)
{
    std::vector<u64> v(n);
    for (auto &x : v)
        x = (rng() % 5) << 60; // five distinct keys for every key width
    return v;
}
std::vector<u64> pat_sorted(size_t n, std::mt19937_64 &)
{
    std::vector<u64> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = UINT64_MAX / (n + 1) * i;
    return v;
}
std::vector<u64> pat_reversed(size_t n, std::mt19937_64 &rng)
{
    auto v = pat_sorted(n, rng);
    std::reverse(v.begin(), v.end());
    return v;
}
std::vector<u64> pat_equal(size_t n, std::mt19937_64 &)
{
    return std::vector<u64>(n, 0x5555555555555555ull);
}
std::vector<u64> pat_organ(size_t n, std::mt19937_64 &)
{
    std::vector<u64> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = UINT64_MAX / (n + 1) * std::min(i, n - 1 - i) * 2;
    return v;
}

// McIlroy's adversary: values are decided lazily, so that every partition of
// the body splits off as little as possible. The decided values form an input
// that drives this very pivot rule to its worst case. With `high` set the
// pivots come out as the largest values instead of the smallest, which puts
// the big part of each split below the pivot.
struct Anti {
    std::vector<u64> val;
    bool high;
    u64 gas, nsolid;
    size_t candidate = 0;
};

int anti_cmp(const void *a, const void *b, void *ctx)
{
    auto *s = static_cast<Anti *>(ctx);
    size_t x, y;
    memcpy(&x, a, sizeof(x));
    memcpy(&y, b, sizeof(y));
    if (s->val[x] == s->gas && s->val[y] == s->gas) {
        u64 v = s->high ? s->nsolid-- : s->nsolid++;
        if (x == s->candidate)
            s->val[x] = v;
        else
            s->val[y] = v;
    }
    if (s->val[x] == s->gas)
        s->candidate = x;
    else if (s->val[y] == s->gas)
        s->candidate = y;
    return s->val[x] < s->val[y] ? -1 : (s->val[x] > s->val[y] ? 1 : 0);
}

std::vector<u64> killer_for(int body, size_t n, bool high = false)
{
    Anti s;
    s.high = high;
    s.gas = high ? 0 : n + 1;
    s.nsolid = high ? n : 0;
    s.val.assign(n, s.gas);
    std::vector<size_t> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    pl_qsort_r(body, idx.data(), n, sizeof(size_t), anti_cmp, &s);
    // Spread to the full 64-bit range so every key width keeps the order.
    std::vector<u64> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = UINT64_MAX / (n + 2) * s.val[i];
    return v;
}

std::vector<u8> encode(const std::vector<u64> &vals, const Layout &l)
{
    std::vector<u8> out(vals.size() * l.size);
    for (size_t i = 0; i < vals.size(); i++) {
        u8 *p = &out[i * l.size];
        for (size_t k = 0; k < l.keylen; k++)
            p[k] = static_cast<u8>(vals[i] >> (56 - 8 * k)); // the high bytes
        for (size_t k = l.keylen; k < l.size; k++)
            p[k] = static_cast<u8>(i >> (8 * (k - l.keylen)));
    }
    return out;
}

// Reference: std::stable_sort / std::sort over record indices.
std::vector<u8> reference(const std::vector<u8> &in, const Layout &l, bool stable)
{
    size_t n = in.size() / l.size;
    std::vector<size_t> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    auto less = [&](size_t a, size_t b) {
        return memcmp(&in[a * l.size], &in[b * l.size], l.keylen) < 0;
    };
    if (stable)
        std::stable_sort(idx.begin(), idx.end(), less);
    else
        std::sort(idx.begin(), idx.end(), less);
    std::vector<u8> out(in.size());
    for (size_t i = 0; i < n; i++)
        memcpy(&out[i * l.size], &in[idx[i] * l.size], l.size);
    return out;
}

// Whole records as a sorted multiset, to check that nothing was lost or duplicated.
std::vector<std::string> multiset(const std::vector<u8> &v, size_t size)
{
    std::vector<std::string> out;
    for (size_t i = 0; i + size <= v.size(); i += size)
        out.emplace_back(reinterpret_cast<const char *>(&v[i]), size);
    std::sort(out.begin(), out.end());
    return out;
}

bool keys_equal(const std::vector<u8> &a, const std::vector<u8> &b, const Layout &l)
{
    for (size_t i = 0; i < a.size(); i += l.size)
        if (memcmp(&a[i], &b[i], l.keylen) != 0)
            return false;
    return true;
}

struct Body {
    const char *name;
    int type;
    bool stable;
};
const Body kBodies[] = {
    {"quicksort3", PL_SORT_QUICK3, false},
    {"quicksort_stack", PL_SORT_QUICK_STACK, false},
    {"timsort", PL_SORT_TIM, true},
};

struct NamedPattern {
    const char *name;
    Pattern make;
};

TEST(SortTest, DifferentialAgainstStdSortAllBodiesPatternsAndSizes)
{
    const NamedPattern patterns[] = {
        {"random", pat_random},     {"few", pat_few},     {"sorted", pat_sorted},
        {"reversed", pat_reversed}, {"equal", pat_equal}, {"organ", pat_organ},
    };
    const size_t sizes[] = {0, 1, 2, 3, 5, 9, 10, 11, 31, 32, 33, 64, 65, 100, 257, 1000, 4099};
    std::mt19937_64 rng(42);
    for (const Body &body : kBodies) {
        for (const Layout &l : kLayouts) {
            for (const NamedPattern &p : patterns) {
                for (size_t n : sizes) {
                    SCOPED_TRACE(std::string(body.name) + " " + p.name + " n=" + std::to_string(n) +
                                 " size=" + std::to_string(l.size));
                    std::vector<u8> data = encode(p.make(n, rng), l);
                    std::vector<u8> want = reference(data, l, body.stable);
                    std::vector<u8> got = data;
                    KeyCtx ctx{l.keylen};
                    if (body.type == PL_SORT_TIM) {
                        ASSERT_EQ(pl_timsort(got.data(), n, l.size, key_cmp, &ctx), 0);
                    } else {
                        pl_qsort_r(body.type, got.data(), n, l.size, key_cmp, &ctx);
                    }
                    if (body.stable) {
                        ASSERT_EQ(got, want); // same records in the same order
                    } else {
                        ASSERT_TRUE(keys_equal(got, want, l));
                        ASSERT_EQ(multiset(got, l.size), multiset(data, l.size));
                    }
                }
            }
        }
    }
}

TEST(SortTest, KillerInputsSortCorrectly)
{
    const std::vector<u64> killers[] = {
        killer_for(PL_SORT_QUICK3, 3000, false), killer_for(PL_SORT_QUICK3, 3000, true),
        killer_for(PL_SORT_QUICK_STACK, 3000, false), killer_for(PL_SORT_QUICK_STACK, 3000, true)};
    for (const Body &body : kBodies) {
        for (int against = 0; against < 4; against++) {
            for (const Layout &l : kLayouts) {
                SCOPED_TRACE(std::string(body.name) + " vs " + std::to_string(against) +
                             " size=" + std::to_string(l.size));
                std::vector<u8> data = encode(killers[against], l);
                std::vector<u8> want = reference(data, l, body.stable);
                std::vector<u8> got = data;
                KeyCtx ctx{l.keylen};
                pl_qsort_r(body.type, got.data(), 3000, l.size, key_cmp, &ctx);
                if (body.stable)
                    ASSERT_EQ(got, want);
                else
                    ASSERT_TRUE(keys_equal(got, want, l));
                ASSERT_EQ(multiset(got, l.size), multiset(data, l.size));
            }
        }
    }
}

// ---- stack depth and time on crafted input ----

struct DepthCtx {
    const char *top; // frame address at the start of the sort
    size_t deepest = 0;
    size_t calls = 0;
};

__attribute__((noinline)) int depth_cmp(const void *a, const void *b, void *ctx)
{
    auto *d = static_cast<DepthCtx *>(ctx);
    auto *here = static_cast<const char *>(__builtin_frame_address(0));
    d->deepest = std::max(d->deepest, static_cast<size_t>(d->top - here));
    d->calls++;
    u64 x, y;
    memcpy(&x, a, 8);
    memcpy(&y, b, 8);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// The killer input of each quicksort drives partitions of size n-2, which
// a recursion into the first part would follow n/2 levels deep. Worker
// threads have 256 KiB stacks, so the depth must stay logarithmic; the
// quicksort3 budget also keeps its time at n log n.
TEST(SortTest, KillerInputKeepsStackShallow)
{
    struct Run {
        int body;
        size_t n;
        bool high;
    } runs[] = {{PL_SORT_QUICK3, 2000, false},      {PL_SORT_QUICK3, 2000, true},
                {PL_SORT_QUICK3, 100000, false},    {PL_SORT_QUICK3, 100000, true},
                {PL_SORT_QUICK_STACK, 2000, false}, {PL_SORT_QUICK_STACK, 2000, true},
                {PL_SORT_QUICK_STACK, 6000, false}, {PL_SORT_QUICK_STACK, 6000, true}};
    for (const Run &r : runs) {
        SCOPED_TRACE(std::to_string(r.body) + " n=" + std::to_string(r.n) +
                     (r.high ? " high" : " low"));
        std::vector<u64> v = killer_for(r.body, r.n, r.high);
        DepthCtx d{static_cast<const char *>(__builtin_frame_address(0))};
        pl_qsort_r(r.body, v.data(), r.n, sizeof(u64), depth_cmp, &d);
        ASSERT_TRUE(std::is_sorted(v.begin(), v.end()));
        // 64 levels of about 200 bytes each, with room for sanitizer frames.
        EXPECT_LT(d.deepest, 16u * 1024u);
        double nlogn = double(r.n) * std::log2(double(r.n));
        if (r.body == PL_SORT_QUICK3) {
            EXPECT_LT(double(d.calls), 8 * nlogn); // not quadratic
        } else if (r.n == 6000) {
            EXPECT_GT(double(d.calls), 20 * nlogn); // the input really is a killer
        }
    }
}

// ---- details of the bodies ----

struct FirstCall {
    const char *base;
    size_t size;
    long first_a = -1, first_b = -1;
    size_t calls = 0;
};

int first_cmp(const void *a, const void *b, void *ctx)
{
    auto *f = static_cast<FirstCall *>(ctx);
    if (f->calls++ == 0) {
        f->first_a = (static_cast<const char *>(a) - f->base) / long(f->size);
        f->first_b = (static_cast<const char *>(b) - f->base) / long(f->size);
    }
    return memcmp(a, b, f->size);
}

TEST(SortTest, QuicksortSwitchesToInsertionAtNine)
{
    // Nine elements: insertion sort starts with the first neighbour pair.
    std::vector<u32> v9 = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    FirstCall f9{reinterpret_cast<char *>(v9.data()), 4};
    pl_qsort_r1(v9.data(), 9, 4, first_cmp, &f9);
    EXPECT_EQ(f9.first_a, 0);
    EXPECT_EQ(f9.first_b, 1);
    // Ten: the pivot choice looks at the second and middle elements first.
    std::vector<u32> v10 = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    FirstCall f10{reinterpret_cast<char *>(v10.data()), 4};
    pl_qsort_r1(v10.data(), 10, 4, first_cmp, &f10);
    EXPECT_EQ(f10.first_a, 1);
    EXPECT_EQ(f10.first_b, 5);
}

TEST(SortTest, ManyEqualKeysTakeOnePass)
{
    std::vector<u32> v(1000, 77);
    std::vector<u32> before = v;
    FirstCall f{reinterpret_cast<char *>(v.data()), 4};
    pl_qsort_r1(v.data(), v.size(), 4, first_cmp, &f);
    EXPECT_EQ(v, before);
    EXPECT_LE(f.calls, v.size() + 3); // median of three plus one scan
}

TEST(SortTest, TimsortMinrun)
{
    const std::pair<size_t, size_t> cases[] = {{1000, 32}, {64, 16}, {65, 17},     {31, 31},
                                               {32, 16},   {33, 17}, {1 << 20, 16}};
    for (auto [n, want] : cases)
        EXPECT_EQ(pl_timsort_minrun(n), want) << n;
}

TEST(SortTest, PlainComparatorEntryPoints)
{
    std::mt19937 rng(7);
    std::vector<i32> v(5000);
    for (auto &x : v)
        x = static_cast<i32>(rng());
    std::vector<i32> want = v;
    std::sort(want.begin(), want.end());
    std::vector<i32> got = v;
    pl_qsort(got.data(), got.size(), sizeof(i32), cmp_i32p);
    EXPECT_EQ(got, want);
    got = v;
    pl_qsort(got.data(), got.size(), sizeof(i32), cmp_i32p_desc);
    EXPECT_TRUE(std::is_sorted(got.rbegin(), got.rend()));
    got = v;
    pl_qsort_r(PL_SORT_NOP, got.data(), got.size(), sizeof(i32), pl_qsort_adapter,
               reinterpret_cast<void *>(cmp_i32p));
    EXPECT_EQ(got, v);
}

// A comparator that is not a strict order (random answers, NaN keys) must not
// make any body read or write outside the array; the elements all survive.
int random_cmp(const void *, const void *, void *ctx)
{
    auto *rng = static_cast<std::mt19937 *>(ctx);
    return static_cast<int>((*rng)() % 3) - 1;
}

int double_cmp(const void *a, const void *b, void *)
{
    double x, y;
    memcpy(&x, a, 8);
    memcpy(&y, b, 8);
    return cmp_double(x, y);
}

TEST(SortTest, InconsistentComparatorsStayInBounds)
{
    std::mt19937 rng(99);
    int einval = 0;
    for (const Body &body : kBodies) {
        for (size_t n : {5u, 20u, 100u, 1000u, 5000u}) {
            for (int round = 0; round < 5; round++) {
                std::vector<u64> v(n);
                for (auto &x : v)
                    x = rng() % 1000;
                std::vector<u64> got = v;
                errno = 0;
                if (body.type == PL_SORT_TIM) {
                    int r = pl_timsort(got.data(), n, 8, random_cmp, &rng);
                    if (r == -1) {
                        EXPECT_EQ(errno, EINVAL);
                        einval++;
                    } else {
                        EXPECT_EQ(r, 0);
                    }
                } else {
                    pl_qsort_r(body.type, got.data(), n, 8, random_cmp, &rng);
                }
                std::sort(got.begin(), got.end());
                std::sort(v.begin(), v.end());
                ASSERT_EQ(got, v) << body.name << " n=" << n;
            }
            std::vector<double> d(n);
            for (size_t i = 0; i < n; i++)
                d[i] = (i % 3 == 0) ? std::nan("") : double(rng() % 100);
            pl_qsort_r(body.type, d.data(), n, 8, double_cmp, nullptr);
            EXPECT_EQ(std::count_if(d.begin(), d.end(), [](double x) { return std::isnan(x); }),
                      long((n + 2) / 3));
        }
    }
    EXPECT_GT(einval, 0); // the merge noticed the contradiction at least once
}

TEST(SortTest, UnknownSortTypeIsCrit)
{
    u32 v[3] = {3, 2, 1};
    EXPECT_EXIT(pl_qsort_r(7, v, 3, 4, pl_qsort_adapter, reinterpret_cast<void *>(cmp_u32p)),
                ::testing::ExitedWithCode(1), "");
}

// ---- searches and checks ----

TEST(SearchTest, DifferentialAgainstStd)
{
    std::mt19937 rng(5);
    for (size_t n : {0u, 1u, 2u, 3u, 10u, 100u, 1001u}) {
        std::vector<u32> v(n);
        for (auto &x : v)
            x = rng() % (n + 5);
        std::sort(v.begin(), v.end());
        for (u32 key = 0; key < n + 7; key++) {
            const void *kw = reinterpret_cast<const void *>(uintptr_t(key));
            i64 i = pl_bsearch(kw, v.data(), n, 4, cmp2_u32p);
            auto range = std::equal_range(v.begin(), v.end(), key);
            if (range.first == range.second) {
                ASSERT_EQ(i, -1) << key;
            } else {
                ASSERT_GE(i, range.first - v.begin());
                ASSERT_LT(i, range.second - v.begin());
            }
            auto first = std::find(v.begin(), v.end(), key);
            ASSERT_EQ(pl_lfind(kw, v.data(), n, 4, cmp2_u32p),
                      first == v.end() ? -1 : first - v.begin());
            ASSERT_EQ(pl_lcount(kw, v.data(), n, 4, cmp2_u32p),
                      size_t(std::count(v.begin(), v.end(), key)));
        }
    }
}

TEST(SearchTest, PtrFind)
{
    int a = 0, b = 0, c = 0;
    void *arr[] = {&a, &b, &a};
    EXPECT_EQ(pl_ptr_find(arr, 3, &a), 0);
    EXPECT_EQ(pl_ptr_find(arr, 3, &b), 1);
    EXPECT_EQ(pl_ptr_find(arr, 3, &c), -1);
}

TEST(SearchTest, SortOrder)
{
    struct {
        std::vector<u32> v;
        int want;
    } cases[] = {
        {{1, 1, 2}, PL_ORDER_ASC}, {{2, 1, 1}, PL_ORDER_DESC}, {{1, 2, 1}, PL_ORDER_NONE},
        {{5, 5}, PL_ORDER_EQUAL},  {{7}, PL_ORDER_EQUAL},      {{}, PL_ORDER_EQUAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pl_sort_order(c.v.data(), c.v.size(), 4, cmp_u32p), c.want);
}

TEST(SearchTest, UniqueSwapKeepsDistinctInFront)
{
    struct {
        std::vector<u32> in;
        size_t kept;
    } cases[] = {{{1, 1, 2, 2, 3}, 3}, {{4}, 1}, {{}, 0}, {{2, 2, 2}, 1}, {{1, 2, 3}, 3}};
    for (auto &c : cases) {
        std::vector<u32> v = c.in;
        size_t k = pl_unique_swap(v.data(), v.size(), 4, cmp_u32p);
        ASSERT_EQ(k, c.kept);
        std::vector<u32> want = c.in;
        want.erase(std::unique(want.begin(), want.end()), want.end());
        EXPECT_EQ(std::vector<u32>(v.begin(), v.begin() + long(k)), want);
        // The repeated ones are behind, by exchange: nothing lost.
        std::vector<u32> all = v, orig = c.in;
        std::sort(all.begin(), all.end());
        std::sort(orig.begin(), orig.end());
        EXPECT_EQ(all, orig);
    }
}

TEST(SearchTest, IsDistinctLeavesInputAlone)
{
    std::vector<u32> d = {5, 3, 9, 1};
    std::vector<u32> r = {5, 3, 9, 3};
    std::vector<u32> copy = r;
    EXPECT_EQ(pl_is_distinct(d.data(), d.size(), 4, cmp_u32p), 1);
    EXPECT_EQ(pl_is_distinct(r.data(), r.size(), 4, cmp_u32p), 0);
    EXPECT_EQ(r, copy);
    EXPECT_EQ(pl_is_distinct(r.data(), 1, 4, cmp_u32p), 1);
}

} // namespace
