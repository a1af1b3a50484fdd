// Bounded copy, append and formatted print: strict and truncating forms side
// by side, the overflow log line, and the fatal assertions.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/string/str_safe.h"
#include "libpal/string/str_search.h"
#include "support/log_capture.h"

namespace
{

constexpr char GUARD = '#';
constexpr size_t GUARD_LEN = 16;

// A destination of `size` bytes holding `init`, followed by guard bytes that
// no bounded operation may touch.
struct Dest {
    std::vector<char> mem;
    u32 size;
    Dest(u32 sz, const std::string &init) : mem(sz + GUARD_LEN, GUARD), size(sz)
    {
        // A text of `sz` characters or more leaves dst without a NUL.
        memcpy(mem.data(), init.c_str(), std::min<size_t>(init.size() + 1, sz));
    }
    char *p() { return mem.data(); }
    std::string text() const { return std::string(mem.data(), strnlen(mem.data(), size)); }
    bool guard_intact() const
    {
        for (size_t i = size; i < mem.size(); i++)
            if (mem[i] != GUARD)
                return false;
        return true;
    }
};

enum class Op { COPY, COPY2, NCOPY, CAT, CAT2, NCAT, CAT_CHR };

struct BoundCase {
    const char *name;
    Op op;
    const char *init; // text already in dst (appends)
    u32 size;
    std::string src;
    u32 n; // NCOPY / NCAT count
    u32 rc;
    const char *want;
    const char *log; // expected err line, or nullptr for none
};

void PrintTo(const BoundCase &c, std::ostream *os)
{
    *os << c.name;
}

u32 run(Op op, Dest &d, const BoundCase &c)
{
    switch (op) {
    case Op::COPY:
        return str_safecopy(d.p(), c.size, c.src.c_str());
    case Op::COPY2:
        return str_safecopy2(d.p(), c.size, c.src.c_str());
    case Op::NCOPY:
        return str_safencopy(d.p(), c.size, c.src.c_str(), c.n);
    case Op::CAT:
        return str_safecat(d.p(), c.size, c.src.c_str());
    case Op::CAT2:
        return str_safecat2(d.p(), c.size, c.src.c_str());
    case Op::NCAT:
        return str_safencat(d.p(), c.size, c.src.c_str(), c.n);
    case Op::CAT_CHR:
        return str_safecat_chr(d.p(), c.size, c.src[0]);
    }
    return 0xdead;
}

const std::string kLong = "line1\r\nline2\n" + std::string(40, 'a');

const BoundCase kBoundCases[] = {
    {"copy_9_into_10", Op::COPY, "", 10, "123456789", 0, 0, "123456789", nullptr},
    {"copy_10_into_10", Op::COPY, "", 10, "1234567890", 0, 34, "",
     "buf_size=10 need_size=11 head=[1234567890]\n"},
    {"copy2_10_into_10", Op::COPY2, "", 10, "1234567890", 0, 0, "123456789", nullptr},
    {"copy2_10_into_4", Op::COPY2, "", 4, "1234567890", 0, 0, "123", nullptr},
    {"copy2_into_1", Op::COPY2, "", 1, "abc", 0, 0, "", nullptr},
    {"copy_empty_into_1", Op::COPY, "", 1, "", 0, 0, "", nullptr},
    {"copy_head_31_bytes_without_crlf", Op::COPY, "", 8, kLong, 0, 34, "",
     "buf_size=8 need_size=54 head=[line1line2aaaaaaaaaaaaaaaaaa]\n"},
    {"ncopy_fits", Op::NCOPY, "", 4, "abcdef", 3, 0, "abc", nullptr},
    {"ncopy_n_eq_size", Op::NCOPY, "", 4, "abcdef", 4, 34, "",
     "buf_size=4 need_size=5 head=[abcd]\n"},
    {"ncopy_short_source", Op::NCOPY, "", 8, "ab", 5, 0, "ab", nullptr},
    {"cat_4_onto_3_in_7", Op::CAT, "abc", 7, "defg", 0, 34, "",
     "buf_size=7 need_size=8 head=[defg]\n"},
    {"cat_4_onto_3_in_8", Op::CAT, "abc", 8, "defg", 0, 0, "abcdefg", nullptr},
    {"cat2_4_onto_3_in_7", Op::CAT2, "abc", 7, "defg", 0, 0, "abcdef", nullptr},
    {"cat2_onto_full", Op::CAT2, "abcdef", 7, "xyz", 0, 0, "abcdef", nullptr},
    {"cat_onto_empty", Op::CAT, "", 5, "abcd", 0, 0, "abcd", nullptr},
    {"ncat_fits", Op::NCAT, "abc", 6, "defg", 2, 0, "abcde", nullptr},
    {"ncat_overflow", Op::NCAT, "abc", 6, "defg", 3, 34, "", "buf_size=6 need_size=7 head=[def]\n"},
    {"cat_chr_fits", Op::CAT_CHR, "abc", 5, "d", 0, 0, "abcd", nullptr},
    {"cat_chr_overflow", Op::CAT_CHR, "abcd", 5, "e", 0, 34, "",
     "buf_size=5 need_size=6 head=[e]\n"},
};

class StrSafeBound : public ::testing::TestWithParam<BoundCase>
{
};

TEST_P(StrSafeBound, ResultTextAndLog)
{
    const BoundCase &c = GetParam();
    Dest d(c.size, c.init);
    LogCapture cap;
    errno = 0;
    EXPECT_EQ(run(c.op, d, c), c.rc);
    EXPECT_EQ(d.text(), c.want);
    EXPECT_TRUE(d.guard_intact());
    if (c.log != nullptr) {
        EXPECT_EQ(errno, ERANGE);
        EXPECT_EQ(cap.count(LOG_ERR, "pal", c.log), 1u) << cap.dump();
    } else {
        EXPECT_EQ(cap.count(0, {}, "buf_size="), 0u) << cap.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StrSafeBound, ::testing::ValuesIn(kBoundCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StrSafe, CopyOntoItselfChangesNothing)
{
    char b[8] = "abc";
    EXPECT_EQ(str_safecopy(b, sizeof(b), b), 0u);
    EXPECT_EQ(str_safecopy(b, 2, b), 0u); // even when it would not fit
    EXPECT_STREQ(b, "abc");
}

TEST(StrSafe, CopyTruncReturnsLengthKept)
{
    char b[8];
    EXPECT_EQ(str_copy_trunc(b, "abcdef", 4), 3u);
    EXPECT_STREQ(b, "abc");
    EXPECT_EQ(str_copy_trunc(b, "abcdef", sizeof(b)), 6u);
    EXPECT_STREQ(b, "abcdef");
}

// Formatted print of 123456 with "%d".
struct PrintCase {
    int strict;
    u32 size;
    int rc;
    const char *want;
    const char *log;
};

void PrintTo(const PrintCase &c, std::ostream *os)
{
    *os << (c.strict ? "strict" : "trunc") << " size " << c.size;
}

class StrSafePrint : public ::testing::TestWithParam<PrintCase>
{
};

int vprint(int strict, char *dst, u32 size, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int r = strict ? str_vsprintf_s(dst, size, fmt, va) : str_vsprintf_s2(dst, size, fmt, va);
    va_end(va);
    return r;
}

TEST_P(StrSafePrint, VariadicAndVaListFormsAgree)
{
    const PrintCase &c = GetParam();
    for (int form = 0; form < 2; form++) {
        Dest d(c.size, "old");
        LogCapture cap;
        int r = form == 0 ? (c.strict ? str_sprintf_s(d.p(), c.size, "%d", 123456)
                                      : str_sprintf_s2(d.p(), c.size, "%d", 123456))
                          : vprint(c.strict, d.p(), c.size, "%d", 123456);
        EXPECT_EQ(r, c.rc) << "form " << form;
        EXPECT_EQ(d.text(), c.want) << "form " << form;
        EXPECT_TRUE(d.guard_intact());
        if (c.log != nullptr)
            EXPECT_EQ(cap.count(LOG_ERR, "pal", c.log), 1u) << cap.dump();
        else
            EXPECT_EQ(cap.size(), 0u) << cap.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrSafePrint,
    ::testing::Values(PrintCase{1, 5, 6, "", "buf_size=5 need_size=7 fmt=[%d]\n"},
                      PrintCase{0, 5, 4, "1234", nullptr},
                      PrintCase{1, 6, 6, "", "buf_size=6 need_size=7 fmt=[%d]\n"},
                      PrintCase{0, 6, 5, "12345", nullptr}, PrintCase{1, 7, 6, "123456", nullptr},
                      PrintCase{0, 7, 6, "123456", nullptr}));

// A wide character that the C locale cannot encode makes the formatter fail.
const wchar_t kUnencodable[] = {wchar_t(0x100), 0};

TEST(StrSafe, FormatterFailureEmptiesAndLogsBothStrengths)
{
    for (int strict = 0; strict < 2; strict++) {
        Dest d(16, "old");
        LogCapture cap;
        int r = strict ? str_sprintf_s(d.p(), d.size, "%ls", kUnencodable)
                       : str_sprintf_s2(d.p(), d.size, "%ls", kUnencodable);
        EXPECT_LT(r, 0);
        EXPECT_EQ(d.text(), "");
        std::string want = "buf_size=16 fmt=[%ls] eno=[" + std::to_string(EILSEQ) + "]";
        EXPECT_EQ(cap.count(LOG_ERR, "pal", want), 1u) << cap.dump();
    }
}

struct CatPrintCase {
    const char *name;
    int strict;
    const char *init;
    u32 size;
    const char *add;
    int rc;
    const char *want;
};

const CatPrintCase kCatPrintCases[] = {
    {"trunc_full_buffer", 0, "abcd", 5, "x", 4, "abcd"},
    {"trunc_3_behind_2_in_5", 0, "ab", 5, "cde", 4, "abcd"},
    {"trunc_no_nul", 0, "abcde", 5, "x", -1, "abcde"},
    {"strict_no_nul", 1, "abcde", 5, "x", -1, "abcde"},
    {"strict_fits", 1, "ab", 5, "cd", 4, "abcd"},
    {"strict_onto_empty", 1, "", 4, "abc", 3, "abc"},
    {"strict_overflow_keeps_old", 1, "ab", 5, "cde", -1, "ab"},
    {"strict_onto_full", 1, "abcd", 5, "x", -1, "abcd"},
    {"trunc_empty_add", 0, "ab", 3, "", 2, "ab"},
};

void PrintTo(const CatPrintCase &c, std::ostream *os)
{
    *os << c.name;
}

class StrSafeCatPrint : public ::testing::TestWithParam<CatPrintCase>
{
};

TEST_P(StrSafeCatPrint, TotalLengthAndText)
{
    const CatPrintCase &c = GetParam();
    Dest d(c.size, c.init);
    int r = c.strict ? strcat_printf(d.p(), c.size, "%s", c.add)
                     : strcat_printf2(d.p(), c.size, "%s", c.add);
    EXPECT_EQ(r, c.rc);
    EXPECT_EQ(d.text().substr(0, c.size), c.want);
    EXPECT_TRUE(d.guard_intact());
}

INSTANTIATE_TEST_SUITE_P(Cases, StrSafeCatPrint, ::testing::ValuesIn(kCatPrintCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StrSafe, CatPrintFormatterFailureKeepsOldText)
{
    for (int strict = 0; strict < 2; strict++) {
        Dest d(16, "old");
        LogCapture cap;
        int r = strict ? strcat_printf(d.p(), d.size, "%ls", kUnencodable)
                       : strcat_printf2(d.p(), d.size, "%ls", kUnencodable);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(d.text(), "old");
    }
}

TEST(StrSafeHelpers, GetHeadDropsCrLfWithinSize)
{
    char out[8];
    EXPECT_STREQ(str_get_head("a\r\nb\nc", out, sizeof(out)), "abc");
    EXPECT_STREQ(str_get_head("abcdefghij", out, sizeof(out)), "abcdefg");
    EXPECT_STREQ(str_get_head("\r\n\r\n\r\n\r\nxyz", out, sizeof(out)), "");
    EXPECT_STREQ(str_get_head("abc", out, 1), "");
}

TEST(StrSafeHelpers, TrimStopsAtHighBytes)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"  42  ", "42"},
        {"\t\n\v\f\r x \r\n", "x"},
        {" \xc3\xa9 ", "\xc3\xa9"},
        {"\xc3\xa9  ", "\xc3\xa9"},
        {"", ""},
        {"   ", ""},
        {"a b", "a b"},
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        EXPECT_STREQ(str_trim(s.data()), c.out) << "[" << c.in << "]";
    }
    // Only bytes below 0x80 are trimmed: 0xA0 (a Latin-1 blank) stays.
    std::string s = "\xa0 x \xa0";
    EXPECT_STREQ(str_trim(s.data()), "\xa0 x \xa0");
}

// Programming errors end the process with the assertion text in the log.
struct DeathCase {
    const char *name;
    std::function<void()> call;
    const char *regex;
};

char g_no_nul[4] = {'a', 'b', 'c', 'd'};
char g_buf[8];

const char kDestRe[] = "expr\\[_Expr_val\\]: \\(dest\\) != NULL && \\(size\\) > 0";

void PrintTo(const DeathCase &c, std::ostream *os)
{
    *os << c.name;
}

class StrSafeDeathTest : public ::testing::TestWithParam<DeathCase>
{
};

TEST_P(StrSafeDeathTest, Aborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetParam().call(), GetParam().regex);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrSafeDeathTest,
    ::testing::Values(
        DeathCase{"copy_null_dst", [] { str_safecopy(nullptr, 4, "x"); }, kDestRe},
        DeathCase{"copy_size_0", [] { str_safecopy2(g_buf, 0, "x"); }, kDestRe},
        DeathCase{"copy_null_src", [] { str_safecopy(g_buf, 4, nullptr); },
                  "expr\\[_Expr_val\\]: \\(src\\) != NULL"},
        DeathCase{"cat_null_dst", [] { str_safecat2(nullptr, 4, "x"); }, kDestRe},
        DeathCase{"cat_null_src", [] { str_safecat(g_buf, 4, nullptr); },
                  "expr\\[_Expr_val\\]: \\(src\\) != NULL"},
        DeathCase{"cat_no_nul", [] { str_safecat2(g_no_nul, 4, "x"); },
                  "expr\\[_Expr_val\\]: \\(\"String is not null terminated\" && 0\\)"},
        DeathCase{"sprintf_null_dst", [] { str_sprintf_s2(nullptr, 4, "x"); }, kDestRe},
        DeathCase{"sprintf_size_0", [] { str_sprintf_s(g_buf, 0, "x"); }, kDestRe},
        DeathCase{"catprintf_null_dst", [] { strcat_printf2(nullptr, 4, "x"); }, kDestRe},
        DeathCase{"head_null_text", [] { str_get_head(nullptr, g_buf, 4); },
                  "expr\\[info!=NULL\\]: assert failed"},
        DeathCase{"head_null_out", [] { str_get_head("x", nullptr, 4); },
                  "expr\\[buf!=NULL\\]: assert failed"},
        DeathCase{"head_size_0", [] { str_get_head("x", g_buf, 0); },
                  "expr\\[blen>0\\]: assert failed"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
