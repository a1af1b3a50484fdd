#include "libpal/utils/pl_rand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/verr.h"
#include "support/log_capture.h"

namespace
{

// Pearson's statistic against a uniform expectation; the bound sits far in
// the tail (about 8 standard deviations) so a sound generator never trips it.
void expect_uniform(const std::vector<u64> &counts, const char *what)
{
    u64 total = 0;
    for (u64 c : counts)
        total += c;
    double expected = double(total) / double(counts.size());
    double chi2 = 0;
    for (u64 c : counts)
        chi2 += (double(c) - expected) * (double(c) - expected) / expected;
    double df = double(counts.size() - 1);
    EXPECT_LT(chi2, df + 8 * std::sqrt(2 * df)) << what;
    for (size_t k = 0; k < counts.size(); k++)
        EXPECT_GT(counts[k], 0u) << what << " never drew " << k;
}

// The printable alphabet as Python's string module spells it.
std::string python_printable()
{
    FILE *p = popen("python3 -c 'import string,sys; sys.stdout.write(string.digits + "
                    "string.ascii_lowercase + string.ascii_uppercase + string.punctuation)'",
                    "r");
    if (!p)
        return {};
    std::string s;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        s.append(buf, n);
    pclose(p);
    return s;
}

} // namespace

TEST(PlRand, XorshiftSeedVectors)
{
    // Expected values from an independent xorshift32 (13, 17, 5) in python3.
    struct {
        u64 seed;
        u32 out[3];
    } cases[] = {
        {2, {270369, 67634689, 2647435461u}},
        {0x100000002ull, {270369, 67634689, 2647435461u}}, // only the low 32 bits count
        {0, {253983, 4228382207u, 1958451267}},            // state 0xFFFFFFFF
        {0x12345679, {2274908837u, 358294691, 1210119364}},
    };
    for (const auto &c : cases) {
        pl_xorshift32_seed(c.seed);
        for (u32 want : c.out)
            EXPECT_EQ(pl_xorshift32(), want) << "seed " << c.seed;
    }
    pl_xorshift32_seed(2);
    EXPECT_EQ(pl_rand_fast(), 270369);
    EXPECT_EQ(pl_rand_fast(), 67634689);
    EXPECT_EQ(pl_rand_fast(), i32(2647435461u));
}

TEST(PlRand, XorshiftSeedThatWouldGiveZeroDoesNotStick)
{
    for (u64 seed : {u64(1), u64(0x700000001ull)}) {
        pl_xorshift32_seed(seed);
        std::set<u32> seen;
        for (int k = 0; k < 100; k++)
            seen.insert(pl_xorshift32());
        EXPECT_EQ(seen.size(), 100u) << "seed " << seed;
        EXPECT_EQ(seen.count(0), 0u);
    }
}

TEST(PlRand, Rand32JoinsLowHalvesOfTwoRandValues)
{
    srand(12345);
    u32 r1 = u32(rand()), r2 = u32(rand());
    srand(12345);
    EXPECT_EQ(pl_rand32(), ((r1 & 0xFFFF) << 16) | (r2 & 0xFFFF));
    srand(12345);
    EXPECT_EQ(pl_rand(), i32(((r1 & 0xFFFF) << 16) | (r2 & 0xFFFF)));
}

TEST(PlRand, RangeRejectsEmptyAndNegativeBounds)
{
    struct {
        i32 lo, hi;
    } cases[] = {{0, 0}, {10, 10}, {10, 5}, {-5, 10}, {-10, -5}, {0x7FFFFFFF, 0}};
    LogCapture cap;
    for (const auto &c : cases)
        EXPECT_EQ(pl_rand_range(c.lo, c.hi), VERR_INVALID_PARAMETER) << c.lo << "," << c.hi;
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "invalid range"));
}

TEST(PlRand, RangeStaysInBounds)
{
    struct {
        i32 lo, hi;
    } cases[] = {{0, 1}, {5, 6}, {0, 10}, {100, 107}, {0, 0x7FFFFFFF}, {0x40000000, 0x7FFFFFFF}};
    srand(99);
    for (const auto &c : cases) {
        for (int k = 0; k < 2000; k++) {
            i32 v = pl_rand_range(c.lo, c.hi);
            ASSERT_GE(v, c.lo);
            ASSERT_LT(v, c.hi);
        }
    }
}

TEST(PlRand, RangeIsUniform)
{
    srand(4242);
    std::vector<u64> small(10), odd(37);
    for (int k = 0; k < 200000; k++) {
        small[size_t(pl_rand_range(0, 10))]++;
        odd[size_t(pl_rand_range(1000, 1037) - 1000)]++;
    }
    expect_uniform(small, "range 0..10");
    expect_uniform(odd, "range 1000..1037");
}

TEST(PlRand, TextSizesAndAlphabets)
{
    const std::string alnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::string hex = "0123456789abcdef";
    struct {
        char *(*fn)(char *, u32);
        const std::string *alphabet;
    } cases[] = {{pl_rand_alnum, &alnum}, {pl_rand_hex, &hex}, {pl_rand_printable, nullptr}};
    std::string printable = python_printable();
    if (printable.empty())
        GTEST_SKIP() << "python3 not available";
    ASSERT_EQ(printable.size(), 94u);
    cases[2].alphabet = &printable;

    for (const auto &c : cases) {
        char buf[32];
        memset(buf, 'Q', sizeof(buf));
        EXPECT_EQ(c.fn(buf, 0), buf);
        EXPECT_EQ(c.fn(buf, 1), buf);
        EXPECT_EQ(buf[0], 'Q') << "sizes 0 and 1 leave the buffer alone";

        EXPECT_EQ(c.fn(buf, 17), buf);
        EXPECT_EQ(strlen(buf), 16u);
        EXPECT_EQ(buf[17], 'Q');
        for (int k = 0; k < 16; k++)
            EXPECT_NE(c.alphabet->find(buf[k]), std::string::npos) << buf[k];

        // Every character of the alphabet turns up, and nothing else.
        std::vector<u64> counts(c.alphabet->size());
        for (int round = 0; round < 2000; round++) {
            c.fn(buf, 32);
            for (int k = 0; k < 31; k++) {
                size_t at = c.alphabet->find(buf[k]);
                ASSERT_NE(at, std::string::npos);
                counts[at]++;
            }
        }
        expect_uniform(counts, c.alphabet->c_str());
    }
}

TEST(PlRand, TextOverOwnAlphabet)
{
    char buf[8];
    EXPECT_STREQ(pl_rand_text("x", buf, sizeof(buf)), "xxxxxxx");
    EXPECT_STREQ(pl_rand_text_strong("y", buf, sizeof(buf)), "yyyyyyy");
    LogCapture cap;
    EXPECT_EQ(pl_rand_text("", buf, sizeof(buf)), nullptr);
    EXPECT_EQ(pl_rand_text(nullptr, buf, sizeof(buf)), nullptr);
    EXPECT_EQ(pl_rand_text_strong("", buf, sizeof(buf)), nullptr);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "chk_assert failed"));
}

TEST(PlRand, AdditiveGeneratorIsReproducible)
{
    // Reference values from an independent python3 implementation of the
    // seeding (64-bit LCG, x[0] made odd) and the draw (x[i] += x[j], >> 1).
    const u32 seed1_first[] = {0x0faa92ab, 0x7890f3e9, 0x7659a9fd, 0x5cf05267,
                               0x20a5a0d5, 0x4c1e4e31, 0x12f1fdba, 0x650c7cd5};
    const u32 seed1_wrap[] = {0x000dbfb1, 0x76633645, 0x73c0306e, 0x766769ae}; // draws 31..34
    const u32 seed_max_first[] = {0x3c0b639a, 0x26c4316d, 0x7ac83dd6, 0x0fc30192};

    pl_srandom(1);
    std::vector<u32> seq;
    for (int k = 0; k < 40; k++)
        seq.push_back(pl_random());
    for (size_t k = 0; k < PL_ARRAY_SIZE(seed1_first); k++)
        EXPECT_EQ(seq[k], seed1_first[k]) << k;
    for (size_t k = 0; k < PL_ARRAY_SIZE(seed1_wrap); k++)
        EXPECT_EQ(seq[30 + k], seed1_wrap[k]) << k;
    for (u32 v : seq)
        EXPECT_LT(v, 0x80000000u);

    pl_srandom(1);
    for (size_t k = 0; k < seq.size(); k++)
        EXPECT_EQ(pl_random(), seq[k]) << k;

    pl_srandom(~u64(0));
    for (u32 want : seed_max_first)
        EXPECT_EQ(pl_random(), want);
}

TEST(PlRand, AdditiveGeneratorSurvivesConcurrentDraws)
{
    pl_srandom(7);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([] {
            for (int k = 0; k < 50000; k++)
                ASSERT_LT(pl_random(), 0x80000000u);
        });
    for (auto &t : threads)
        t.join();
}

TEST(PlRand, StrongBytes)
{
    u8 a[64] = {}, b[64] = {};
    EXPECT_EQ(pl_rand_strong(a, sizeof(a)), 0);
    EXPECT_EQ(pl_rand_strong(b, sizeof(b)), 0);
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(pl_rand_strong(nullptr, 0), 0);

    // Large requests come back whole.
    std::vector<u8> big(1 << 20, 0);
    EXPECT_EQ(pl_rand_strong(big.data(), u32(big.size())), 0);
    std::vector<u64> counts(256);
    for (u8 v : big)
        counts[v]++;
    expect_uniform(counts, "strong bytes");
}

TEST(PlRand, PrintableDoesNotFollowTheClockSeededGenerators)
{
    char a[33], b[33];
    srand(1);
    pl_xorshift32_seed(5);
    pl_rand_printable(a, sizeof(a));
    srand(1);
    pl_xorshift32_seed(5);
    pl_rand_printable(b, sizeof(b));
    EXPECT_STRNE(a, b);
}
