// Checked number parsing: the edge cases of every width, and a randomized
// differential run against python3's unbounded integers.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/string/str_num.h"
#include "support/log_capture.h"

namespace
{

enum class Fn { ATOI, ATOLL, U64, U32, U16, U8, X64, X32, X16, X8 };

const char *fn_name(Fn f)
{
    static const char *names[] = {"atoi", "atoll", "u64", "u32", "u16",
                                  "u8",   "x64",   "x32", "x16", "x8"};
    return names[int(f)];
}

// Every parser's result widened to a common type (the signed ones sign-extended).
__int128 parse(Fn f, const char *s)
{
    switch (f) {
    case Fn::ATOI:
        return str_atoi(s);
    case Fn::ATOLL:
        return str_atoll(s);
    case Fn::U64:
        return str_ato64u(s);
    case Fn::U32:
        return str_ato32u(s);
    case Fn::U16:
        return str_ato16u(s);
    case Fn::U8:
        return str_ato8u(s);
    case Fn::X64:
        return str_ato64x(s);
    case Fn::X32:
        return str_ato32x(s);
    case Fn::X16:
        return str_ato16x(s);
    case Fn::X8:
        return str_ato8x(s);
    }
    return -1;
}

enum Log { NONE, NULL_STR, ILLEGAL, OVERFLOW, OVERLIMIT };

struct NumCase {
    Fn fn;
    std::string text;
    __int128 want;
    Log log;
    std::string shown; // text inside the brackets of the log line
};

std::vector<NumCase> num_cases()
{
    const std::string digits5000(5000, '7');
    const std::string zeros25(25, '0');
    const std::string fits4095 = std::string(4094, '0') + "9";
    const std::string over4095 = std::string(4095, '0') + "9";
    // A text longer than the private copy holds is an overflow, shown by its head.
    const std::string head5000 = digits5000.substr(0, 31) + "...";
    const std::string head4095 = over4095.substr(0, 31) + "...";
    return {
        // signed 32
        {Fn::ATOI, " 42 ", 42, NONE, ""},
        {Fn::ATOI, "\t42\r\n", 42, NONE, ""},
        {Fn::ATOI, "+7", 7, NONE, ""},
        {Fn::ATOI, "-0", 0, NONE, ""},
        {Fn::ATOI, "-2147483648", INT32_MIN, NONE, ""},
        {Fn::ATOI, "2147483647", INT32_MAX, NONE, ""},
        {Fn::ATOI, zeros25 + "42", 42, NONE, ""},
        {Fn::ATOI, "2147483648", 0, OVERFLOW, "2147483648"},
        {Fn::ATOI, "-2147483649", 0, OVERFLOW, "-2147483649"},
        {Fn::ATOI, "5000000000", 0, OVERFLOW, "5000000000"},
        {Fn::ATOI, " 9999999999 ", 0, OVERFLOW, "9999999999"},
        {Fn::ATOI, "12a", 0, ILLEGAL, "12a"},
        {Fn::ATOI, " +-5", 0, ILLEGAL, "+-5"},
        {Fn::ATOI, "0x10", 0, ILLEGAL, "0x10"},
        {Fn::ATOI, "1 2", 0, ILLEGAL, "1 2"},
        {Fn::ATOI, "", 0, NULL_STR, ""},
        {Fn::ATOI, " \t ", 0, NULL_STR, " \t "},
        {Fn::ATOI, "-", 0, NONE, ""},
        {Fn::ATOI, "+", 0, NONE, ""},
        {Fn::ATOI, digits5000, 0, OVERFLOW, head5000},
        // signed 64
        {Fn::ATOLL, "9223372036854775807", INT64_MAX, NONE, ""},
        {Fn::ATOLL, "-9223372036854775808", INT64_MIN, NONE, ""},
        {Fn::ATOLL, "9223372036854775808", 0, OVERFLOW, "9223372036854775808"},
        {Fn::ATOLL, "-9223372036854775809", 0, OVERFLOW, "-9223372036854775809"},
        {Fn::ATOLL, "99999999999999999999", 0, OVERFLOW, "99999999999999999999"},
        {Fn::ATOLL, "5000000000", 5000000000LL, NONE, ""},
        // unsigned decimal
        {Fn::U64, "18446744073709551615", UINT64_MAX, NONE, ""},
        {Fn::U64, "18446744073709551616", 0, OVERFLOW, "18446744073709551616"},
        {Fn::U64, "20000000000000000000", 0, OVERFLOW, "20000000000000000000"},
        {Fn::U64, zeros25 + "7", 7, NONE, ""},
        {Fn::U64, "100000000000000000000", 0, OVERLIMIT, "100000000000000000000"},
        {Fn::U64, "100000000000000000005", 5, OVERLIMIT, "100000000000000000005"},
        {Fn::U64, fits4095, 9, NONE, ""},
        {Fn::U64, over4095, 0, OVERFLOW, head4095},
        {Fn::U64, digits5000, 0, OVERFLOW, head5000},
        {Fn::U32, "4294967295", UINT32_MAX, NONE, ""},
        {Fn::U32, "4294967296", 0, OVERFLOW, "4294967296"},
        {Fn::U32, "10000000005", 5, OVERLIMIT, "10000000005"},
        {Fn::U16, "65535", 65535, NONE, ""},
        {Fn::U16, "65536", 0, OVERFLOW, "65536"},
        {Fn::U16, "100000", 0, OVERLIMIT, "100000"},
        {Fn::U8, "255", 255, NONE, ""},
        {Fn::U8, " 12 ", 12, NONE, ""},
        {Fn::U8, "256", 0, OVERFLOW, "256"},
        {Fn::U8, "300", 0, OVERFLOW, "300"},
        {Fn::U8, "1000", 0, OVERLIMIT, "1000"},
        {Fn::U8, "1005", 5, OVERLIMIT, "1005"},
        {Fn::U8, "1300", 0, OVERFLOW, "1300"}, // the lower places overflow first
        {Fn::U8, "+5", 0, ILLEGAL, "+5"},
        {Fn::U8, "-1", 0, ILLEGAL, "-1"},
        {Fn::U8, "", 0, NULL_STR, ""},
        {Fn::U8, "ff", 0, ILLEGAL, "ff"},
        // hexadecimal
        {Fn::X64, "FFFFFFFFFFFFFFFF", UINT64_MAX, NONE, ""},
        {Fn::X64, zeros25 + "fF", 255, NONE, ""},
        {Fn::X64, "1ffffffffffffffff", UINT64_MAX, OVERLIMIT, "1ffffffffffffffff"},
        {Fn::X64, digits5000, 0, OVERFLOW, head5000},
        {Fn::X32, "FFFFFFFF", UINT32_MAX, NONE, ""},
        {Fn::X32, "ffffffff", UINT32_MAX, NONE, ""},
        {Fn::X32, "DeadBeef", 0xdeadbeef, NONE, ""},
        {Fn::X32, "100000000", 0, OVERLIMIT, "100000000"},
        {Fn::X32, "ABC00000000", 0, OVERLIMIT, "abc00000000"}, // logged lowercased
        {Fn::X32, "0x10", 0, ILLEGAL, "0x10"},
        {Fn::X32, " ", 0, NULL_STR, " "},
        {Fn::X16, "ffff", 65535, NONE, ""},
        {Fn::X16, "10000", 0, OVERLIMIT, "10000"},
        {Fn::X16, "1abcd", 0xabcd, OVERLIMIT, "1abcd"},
        {Fn::X8, "ff", 255, NONE, ""},
        {Fn::X8, "100", 0, OVERLIMIT, "100"},
        {Fn::X8, "g", 0, ILLEGAL, "g"},
    };
}

void PrintTo(const NumCase &c, std::ostream *os)
{
    *os << fn_name(c.fn) << "(" << c.text.substr(0, 24) << (c.text.size() > 24 ? "..." : "") << ")";
}

class StrNumCase : public ::testing::TestWithParam<NumCase>
{
};

TEST_P(StrNumCase, ValueAndLog)
{
    const NumCase &c = GetParam();
    LogCapture cap;
    EXPECT_TRUE(parse(c.fn, c.text.c_str()) == c.want)
        << fn_name(c.fn) << "(" << c.text.substr(0, 40) << ")";
    static const struct {
        u32 level;
        const char *fmt;
    } kinds[] = {{0, ""},
                 {LOG_WARN, "null str [%s]"},
                 {LOG_WARN, "illegal char [%s]"},
                 {LOG_ERR, "overflow [%s]"},
                 {LOG_ERR, "overlimit [%s]"}};
    const std::string parser_lines[] = {"null str [", "illegal char [", "overflow [",
                                        "overlimit ["};
    size_t lines = 0;
    for (const auto &p : parser_lines)
        lines += cap.count(0, {}, p);
    if (c.log == NONE) {
        EXPECT_EQ(lines, 0u) << cap.dump();
        EXPECT_EQ(cap.size(), 0u) << cap.dump();
        return;
    }
    EXPECT_EQ(lines, 1u) << cap.dump();
    // The texts come from outside: one line and no stack dump (which would
    // be a second line).
    EXPECT_EQ(cap.size(), 1u) << cap.dump();
    char want[8192];
    snprintf(want, sizeof(want), kinds[c.log].fmt, c.shown.c_str());
    bool found = false;
    for (const auto &r : cap.records())
        found |= r.level == kinds[c.log].level && r.tag == "pal" && r.message == want;
    EXPECT_TRUE(found) << cap.dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, StrNumCase, ::testing::ValuesIn(num_cases()));

TEST(StrNum, NullTextIsRefusedNotFatal)
{
    for (Fn f : {Fn::ATOI, Fn::ATOLL, Fn::U64, Fn::U8, Fn::X32}) {
        LogCapture cap;
        EXPECT_TRUE(parse(f, nullptr) == 0) << fn_name(f);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[s!=NULL]: chk_assert failed")) << cap.dump();
        EXPECT_EQ(cap.size(), 1u) << cap.dump();
    }
}

TEST(StrNum, CheckChars)
{
    struct {
        const char *s;
        u32 mask;
        int want;
    } cases[] = {
        {"", 0x2, 1},         {"", 0, 1},         {"0123456789", 0x2, 1}, {"12a", 0x2, 0},
        {"aZ", 0x1, 1},       {"a1", 0x1, 0},     {"a1", 0x3, 1},         {"09afAF", 0x4, 1},
        {"g", 0x4, 0},        {"0x1", 0x4, 0},    {"a_b", 0x7, 0},        {" 1", 0x2, 0},
        {"\xc3\xa9", 0x7, 0}, {"abcxyz", 0x4, 0}, {"abcxyz", 0x5, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str_check_chars(c.s, c.mask), c.want) << "[" << c.s << "] " << c.mask;
}

// python3 computes, with unbounded integers, what each parser must return:
// the signed value when it lies in range, else 0; for the unsigned forms the
// walk from the last digit (overlimit gives the lower places, overflow 0).
const char kReference[] = R"PY(
import sys
W = {"atoi": 32, "atoll": 64, "u64": 64, "u32": 32, "u16": 16, "u8": 8,
     "x64": 64, "x32": 32, "x16": 16, "x8": 8}
def unsigned(t, base, w):
    mx = (1 << w) - 1
    s = 0
    for k, ch in enumerate(reversed(t)):
        d = int(ch, base)
        if d == 0:
            continue
        place = base ** k
        if place > mx:
            return s
        s += d * place
        if d * place > mx or s > mx:
            return 0
    return s
for line in open(sys.argv[1]):
    fn, t = line.rstrip("\n").split("\t")
    w = W[fn]
    if fn.startswith("ato"):
        v = int(t)
        print(v if -(1 << (w - 1)) <= v < (1 << (w - 1)) else 0)
    else:
        print(unsigned(t, 16 if fn[0] == "x" else 10, w))
)PY";

std::string random_text(std::mt19937_64 &rng, Fn f)
{
    const bool hex = f >= Fn::X64;
    const char *alphabet = hex ? "0123456789abcdefABCDEF" : "0123456789";
    const size_t alen = hex ? 22 : 10;
    std::string t;
    if ((f == Fn::ATOI || f == Fn::ATOLL) && rng() % 3 == 0)
        t += rng() % 2 ? '-' : '+';
    if (rng() % 4 == 0)
        t += std::string(rng() % 30, '0');
    // Lengths cluster around each width's limit, where wraps hide.
    size_t len = 1 + rng() % 24;
    for (size_t i = 0; i < len; i++)
        t += alphabet[rng() % alen];
    return t;
}

TEST(StrNum, DifferentialAgainstPython)
{
    if (system("python3 -c 'pass' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 not available";
    const char *tmp = getenv("KP_TEST_TMP");
    std::string dir = tmp != nullptr ? tmp : "/tmp";
    std::string cmd = "mkdir -p '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string base = dir + "/str_num_diff_" + std::to_string(getpid());
    std::string in_path = base + ".txt", py_path = base + ".py";

    std::mt19937_64 rng(20240611);
    std::vector<std::pair<Fn, std::string>> cases;
    const Fn all[] = {Fn::ATOI, Fn::ATOLL, Fn::U64, Fn::U32, Fn::U16,
                      Fn::U8,   Fn::X64,   Fn::X32, Fn::X16, Fn::X8};
    for (int i = 0; i < 20000; i++) {
        Fn f = all[rng() % PL_ARRAY_SIZE(all)];
        cases.emplace_back(f, random_text(rng, f));
    }
    // Values next to every limit.
    for (const char *edge : {"2147483647", "2147483648", "4294967295", "4294967296",
                             "9223372036854775807", "9223372036854775808", "18446744073709551615",
                             "18446744073709551616", "65535", "65536", "255", "256"}) {
        for (Fn f : all) {
            if (f < Fn::X64) {
                cases.emplace_back(f, edge);
                if (f <= Fn::ATOLL)
                    cases.emplace_back(f, std::string("-") + edge);
            }
        }
    }
    {
        std::ofstream in(in_path), py(py_path);
        for (const auto &[f, t] : cases)
            in << fn_name(f) << '\t' << t << '\n';
        py << kReference;
    }
    std::string run = "python3 '" + py_path + "' '" + in_path + "'";
    FILE *p = popen(run.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), p)) > 0)
        out.append(chunk, got);
    ASSERT_EQ(pclose(p), 0);
    unlink(in_path.c_str());
    unlink(py_path.c_str());

    std::istringstream lines(out);
    std::string line;
    size_t i = 0, mismatches = 0;
    LogCapture quiet; // keeps the expected overflow lines off the console
    while (std::getline(lines, line) && i < cases.size()) {
        const auto &[f, t] = cases[i++];
        bool neg = !line.empty() && line[0] == '-';
        unsigned __int128 mag = 0;
        for (size_t k = neg ? 1 : 0; k < line.size(); k++)
            mag = mag * 10 + unsigned(line[k] - '0');
        __int128 want = neg ? -__int128(mag) : __int128(mag);
        if (parse(f, t.c_str()) != want && ++mismatches <= 10)
            ADD_FAILURE() << fn_name(f) << "(" << t << ") != python " << line;
    }
    EXPECT_EQ(i, cases.size());
    EXPECT_EQ(mismatches, 0u);
}

} // namespace
