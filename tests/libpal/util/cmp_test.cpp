#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "libpal/utils/pl_cmp.h"
#include "support/log_capture.h"

namespace
{

const void *W(u64 v)
{
    return reinterpret_cast<const void *>(static_cast<uintptr_t>(v));
}

// Values for the pointer forms.
const u64 k_u64_small = 1, k_u64_big = 0xFFFFFFFF00000000ull;
const u8 k_u8_7f = 0x7F, k_u8_80 = 0x80;
const i32 k_i32_m1 = -1, k_i32_0 = 0;
const u32 k_u32_0 = 0, k_u32_max = 0xFFFFFFFFu;
const char *const k_str_a = "a";
const char *const k_str_b = "b";

struct Case {
    u32 code;
    const void *a, *b;
    int asc; // expected sign of the ascending comparator on (a, b)
};

// Each code with a pair in ascending order, where the order is the one the
// width and signedness of the code gives (not that of the raw words).
const Case kCases[] = {
    {CMP_VT_U64, W(1), W(0xFFFFFFFF00000000ull), -1},
    {CMP_VT_U64P, &k_u64_small, &k_u64_big, -1},
    {CMP_VT_U8, W(0x7F), W(0x80), -1},
    {CMP_VT_U8P, &k_u8_7f, &k_u8_80, -1},
    {CMP_VT_I32, W(0xFFFFFFFFu), W(0), -1}, // -1 before 0
    {CMP_VT_I32P, &k_i32_m1, &k_i32_0, -1},
    {CMP_VT_U32, W(0), W(0xFFFFFFFFu), -1},
    {CMP_VT_U32P, &k_u32_0, &k_u32_max, -1},
    {CMP_VT_STR, "a", "b", -1},
    {CMP_VT_STRP, &k_str_a, &k_str_b, -1},
    {CMP_VT_U64, W(7), W(7), 0},
    {CMP_VT_U8P, &k_u8_80, &k_u8_80, 0},
    {CMP_VT_STR, "same", "same", 0},
};

TEST(CmpTest, TablesOrderEachCodeBothWays)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.code);
        pl_cmp_fn asc = cmp_val_get_proc(c.code, 0);
        pl_cmp_fn desc = cmp_val_get_proc(c.code, 1);
        ASSERT_NE(asc, nullptr);
        ASSERT_NE(desc, nullptr);
        EXPECT_EQ(cmp_sign(asc(c.a, c.b)), c.asc);
        EXPECT_EQ(cmp_sign(asc(c.b, c.a)), -c.asc);
        // Descending twins give exactly -1, 0, 1 with the opposite sign.
        EXPECT_EQ(desc(c.a, c.b), -c.asc);
        EXPECT_EQ(desc(c.b, c.a), c.asc);
    }
}

TEST(CmpTest, TableRowsInDocumentedOrder)
{
    const u32 order[] = {28, 29, 16, 17, 22, 23, 14, 15, 24, 25};
    for (size_t i = 0; i < 10; i++) {
        EXPECT_EQ(cmp_val_asc_table[i].code, order[i]);
        EXPECT_EQ(cmp_val_desc_table[i].code, order[i]);
    }
    const u32 find_order[] = {29, 17, 23, 15, 25};
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(cmp2_val_find_table[i].code, find_order[i]);
}

TEST(CmpTest, AscendingStringsReturnRawStrcmp)
{
    // Called through pointers: the compiler folds constant strcmp calls to -1/0/1.
    int (*volatile libc_strcmp)(const char *, const char *) = strcmp;
    int (*volatile libc_strcasecmp)(const char *, const char *) = strcasecmp;
    EXPECT_EQ(cmp_str("abc", "abz"), libc_strcmp("abc", "abz"));
    EXPECT_EQ(cmp_str_case("ABC", "abz"), libc_strcasecmp("ABC", "abz"));
    EXPECT_EQ(cmp_str_desc("b", "a"), -1); // "b" before "a"
    EXPECT_EQ(cmp_str_case_desc("B", "a"), -1);
    EXPECT_EQ(cmp_str_case_desc("B", "b"), 0);
}

TEST(CmpTest, KeyComparatorsTakeKeyByValue)
{
    const u64 big = (1ull << 32) + 5;
    const u8 byte = 0x80;
    const i32 neg = -5;
    const u32 u = 0xFFFFFFFFu;
    const char *s = "m";
    struct KeyCase {
        u32 code;
        const void *key, *elem;
        int want;
    } cases[] = {
        {CMP_VT_U64P, W(big), &big, 0},   {CMP_VT_U64P, W(5), &big, -1},
        {CMP_VT_U8P, W(0x180), &byte, 0}, // only the low 8 bits of the key count
        {CMP_VT_U8P, W(0x7F), &byte, -1}, {CMP_VT_I32P, W(0xFFFFFFFAu), &neg, -1},
        {CMP_VT_U32P, W(0), &u, -1},      {CMP_VT_STRP, "z", &s, 1},
        {CMP_VT_STRP, "m", &s, 0},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.code);
        pl_cmp_fn f = cmp2_val_get_find_proc(c.code);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(cmp_sign(f(c.key, c.elem)), c.want);
    }
}

TEST(CmpTest, CodesWithoutRowLogAndGiveNull)
{
    for (u32 code : {7u, 11u}) {
        LogCapture cap;
        EXPECT_EQ(cmp_val_get_proc(code, 0), nullptr);
        EXPECT_EQ(cmp_val_get_proc(code, 1), nullptr);
        EXPECT_EQ(cmp2_val_get_find_proc(code), nullptr);
        std::string want = "val_type=" + std::to_string(code) + " not support\n";
        EXPECT_EQ(cap.count(LOG_ERR, "pal", want), 3u) << cap.dump();
    }
}

TEST(CmpTest, DoubleTreatsNanAsLess)
{
    const double nan = std::nan("");
    struct {
        double a, b;
        int want;
    } cases[] = {{nan, 1.0, -1}, {1.0, nan, -1}, {nan, nan, -1}, {1.0, 1.0, 0},
                 {2.0, 1.0, 1},  {-0.0, 0.0, 0}, {1.0, 2.0, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(cmp_double(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(CmpTest, SignedSixtyFourBit)
{
    const i64 m = -1, p = 1;
    EXPECT_EQ(cmp_i64(W(static_cast<u64>(m)), W(1)), -1);
    EXPECT_EQ(cmp_i64_desc(W(static_cast<u64>(m)), W(1)), 1);
    EXPECT_EQ(cmp_i64p(&m, &p), -1);
    EXPECT_EQ(cmp_i64p_desc(&m, &p), 1);
    EXPECT_EQ(cmp_i64p(&p, &p), 0);
}

struct rec_t {
    const char *name;
    int other;
};

TEST(CmpTest, SelectorsPickByFlags)
{
    const char *lower = "abc", *upper = "ABD";
    rec_t r1{"abc", 0}, r2{"ABD", 0};
    const rec_t *p1 = &r1, *p2 = &r2;
    // Address order: the second object sits above the first.
    char two[2];
    void *lo = &two[0], *hi = &two[1];

    EXPECT_EQ(cmp_str_get_proc(0), cmp_str);
    EXPECT_EQ(cmp_str_get_proc(0x80), cmp_str_case);

    struct {
        u32 flags;
        int desc;
        const void *a, *b;
        int want;
    } cases[] = {
        {0, 0, &lower, &upper, 1},                             // strcmp: 'a' > 'A'
        {0x80, 0, &lower, &upper, -1},                         // case-insensitive: abc < abd
        {0x80, 1, &lower, &upper, 1},  {0x40, 0, &p1, &p2, 1}, // through the record
        {0xC0, 0, &p1, &p2, -1},       {0xC0, 1, &p1, &p2, 1}, {0x20, 0, &lo, &hi, -1}, // addresses
        {0x20, 1, &lo, &hi, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        pl_cmp_fn f = cmp_strp_get_proc(c.flags, nullptr, c.desc);
        EXPECT_EQ(cmp_sign(f(c.a, c.b)), c.want);
    }
    EXPECT_EQ(cmp_strp_get_proc(0x20, cmp_u64, 1), cmp_u64);

    EXPECT_EQ(cmp_key_get_proc(0x1, nullptr), cmp_str);
    EXPECT_EQ(cmp_key_get_proc(0x10, nullptr), cmp_str);
    EXPECT_EQ(cmp_key_get_proc(0, nullptr), cmp_u32);
    EXPECT_EQ(cmp_key_get_proc(0x1, cmp_u64), cmp_u64);
}

// Pointer elements whose low 32 bits agree must still be ordered by address.
TEST(CmpTest, AddressComparatorUsesWholePointer)
{
    void *a = reinterpret_cast<void *>(uintptr_t(0x100000001ull));
    void *b = reinterpret_cast<void *>(uintptr_t(0x200000001ull));
    EXPECT_EQ(cmp_ptrp(&a, &b), -1);
    EXPECT_EQ(cmp_ptrp_desc(&a, &b), 1);
    EXPECT_EQ(cmp2_ptrp(b, &a), 1);
    EXPECT_EQ(cmp2_ptrp(a, &a), 0);
}

TEST(CmpTest, SignNormalises)
{
    EXPECT_EQ(cmp_sign(-42), -1);
    EXPECT_EQ(cmp_sign(0), 0);
    EXPECT_EQ(cmp_sign(99), 1);
}

} // namespace
