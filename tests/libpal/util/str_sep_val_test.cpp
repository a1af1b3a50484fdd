#include "libpal/string/str_sep_val.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libpal/basic/pl_alloc.h"
#include "support/log_capture.h"

TEST(StrSepVal, ReadsTypedFieldsInPlace)
{
    char rec[] = "10\tff\tx\\ty";
    u32 a = 0, b = 0;
    char *s = NULL;
    ASSERT_EQ(str_scanf_sep_val(rec, "\t", 0, "u32|x32|estr", &a, &b, &s), 3);
    EXPECT_EQ(a, 10u);
    EXPECT_EQ(b, 255u);
    EXPECT_STREQ(s, "x\ty");
    EXPECT_GE(s, rec); // decoded inside the caller's text
    EXPECT_LT(s, rec + sizeof(rec));

    char rec2[] = "18446744073709551615|FFFFFFFFFFFFFFFF|-2147483648|name|";
    u64 u = 0, x = 0;
    i32 i = 0;
    char *name = NULL, *last = (char *)"unset";
    ASSERT_EQ(str_scanf_sep_val(rec2, "|", 0, "u64|x64|int|str|str", &u, &x, &i, &name, &last), 5);
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_EQ(x, UINT64_MAX);
    EXPECT_EQ(i, INT32_MIN);
    EXPECT_STREQ(name, "name");
    EXPECT_STREQ(last, "");
}

TEST(StrSepVal, CountIsTheShorterOfFieldsAndTypes)
{
    u32 a = 7, b = 7;
    char more_fields[] = "1,2,3";
    EXPECT_EQ(str_scanf_sep_val(more_fields, ",", 0, "u32|u32", &a, &b), 2);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    a = b = 7;
    char fewer_fields[] = "5";
    EXPECT_EQ(str_scanf_sep_val(fewer_fields, ",", 0, "u32|u32", &a, &b), 1);
    EXPECT_EQ(a, 5u);
    EXPECT_EQ(b, 7u);
}

TEST(StrSepVal, AllocFormGivesHeapCopies)
{
    const char *rec = "a\\101b\tplain\t42";
    char *e = NULL, *s = NULL;
    u64 n = 0;
    ASSERT_EQ(str_scanf_sep_val_alloc(rec, "\t", 0, "estr|str|u64", &e, &s, &n), 3);
    EXPECT_STREQ(e, "aAb");
    EXPECT_STREQ(s, "plain");
    EXPECT_EQ(n, 42u);
    EXPECT_STREQ(rec, "a\\101b\tplain\t42");
    os_free(e);
    os_free(s);
}

TEST(StrSepVal, WidthChecksAndBadArguments)
{
    LogCapture cap;
    u64 big = 0;
    u32 small = 0;
    i32 si = 0;
    char r1[] = "1\t2\t3";
    EXPECT_EQ(str_scanf_sep_val(r1, "\t", 1, "u64|u32|int", &big, sizeof(big), &small,
                                sizeof(small), &si, sizeof(si)),
              3);
    EXPECT_EQ(si, 3);

    char r2[] = "1\t2";
    EXPECT_EQ(str_scanf_sep_val(r2, "\t", 1, "u32|u64", &small, sizeof(small), &big, size_t(4)),
              -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[vlen==sizeof(uint64_t)]: chk_assert failed"));
    EXPECT_EQ(small, 1u); // stored before the failure

    char r3[] = "1";
    EXPECT_EQ(str_scanf_sep_val(r3, "\t", 1, "x32", &small, size_t(8)), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[vlen==sizeof(uint32_t)]: chk_assert failed"));
    char r4[] = "1";
    EXPECT_EQ(str_scanf_sep_val(r4, "\t", 1, "int", &si, size_t(8)), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[vlen==sizeof(int)]: chk_assert failed"));

    errno = 0;
    char r5[] = "1\t2";
    EXPECT_EQ(str_scanf_sep_val(r5, "\t", 0, "u32|u32", &small, (u32 *)NULL), -1);
    EXPECT_EQ(errno, 22);

    errno = 0;
    char r6[] = "1";
    EXPECT_EQ(str_scanf_sep_val(r6, "\t", 0, "float", &small), -1);
    EXPECT_EQ(errno, 22);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "invalid param [float]"));
}

TEST(StrSepVal, WritesAndReadsBack)
{
    char out[128];
    ASSERT_EQ(str_sprintf_sep_val(out, sizeof(out), "\t", "u64|x64|u32|x32|int|str",
                                  (u64)18446744073709551615ull, (u64)0xabcdefull, 4294967295u,
                                  0xffu, -5, "name"),
              6);
    EXPECT_STREQ(out, "18446744073709551615\tabcdef\t4294967295\tff\t-5\tname");

    u64 a = 0, b = 0;
    u32 c = 0, d = 0;
    i32 e = 0;
    char *f = NULL;
    ASSERT_EQ(str_scanf_sep_val(out, "\t", 0, "u64|x64|u32|x32|int|str", &a, &b, &c, &d, &e, &f),
              6);
    EXPECT_EQ(a, 18446744073709551615ull);
    EXPECT_EQ(b, 0xabcdefull);
    EXPECT_EQ(c, 4294967295u);
    EXPECT_EQ(d, 0xffu);
    EXPECT_EQ(e, -5);
    EXPECT_STREQ(f, "name");

    ASSERT_EQ(str_sprintf_sep_val(out, sizeof(out), ", ", "str|str", "a", ""), 2);
    EXPECT_STREQ(out, "a, ");
}

TEST(StrSepVal, WriterFailsInsteadOfEndingTheProcess)
{
    LogCapture cap;
    char out[8] = "old";
    errno = 0;
    EXPECT_EQ(str_sprintf_sep_val(out, sizeof(out), "|", "u32|estr", 1u, "x"), -1);
    EXPECT_EQ(errno, 22);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "invalid param [estr]"));

    // A record sized by a client's text that does not fit is refused.
    EXPECT_EQ(str_sprintf_sep_val(out, sizeof(out), "|", "str|u32", "client", 12345u), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "buf_size=8 need_size=13"));
    EXPECT_EQ(str_sprintf_sep_val(out, sizeof(out), "|", "str|u32", "ab", 12u), 2);
    EXPECT_STREQ(out, "ab|12");
    EXPECT_EQ(str_sprintf_sep_val(out, 6, "|", "str|u32", "ab", 12u), 2);
    EXPECT_EQ(str_sprintf_sep_val(out, 5, "|", "str|u32", "ab", 12u), -1);
}
