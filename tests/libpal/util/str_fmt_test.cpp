// Size, duration, speed, number-literal and version text forms. Size texts
// are checked against numfmt (coreutils), version order against sort -V.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/env/os_env.h"
#include "libpal/string/str_fmt.h"
#include "support/log_capture.h"

namespace
{

// Output of a shell command, or "" with ok false when it cannot run.
std::string run(const std::string &cmd, bool *ok)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) {
        *ok = false;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    *ok = pclose(f) == 0;
    return out;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

bool have_tool(const char *name)
{
    bool ok = true;
    run(std::string("command -v ") + name + " >/dev/null 2>&1", &ok);
    return ok;
}

} // namespace

TEST(StrParseSize, Table)
{
    struct Case {
        const char *text;
        u64 want;
    } cases[] = {
        {"10M", 10485760},
        {"10MB", 10000000},
        {"1.5G", 1610612736},
        {"4b", 2048},
        {"4c", 4},
        {"3w", 6},
        {"7", 7},
        {"1KiB", 0},
        {"-1M", 0},
        {"+1M", 0},
        {" 1M", 0},
        {"\t1", 0},
        {"10X", 0},
        {"", 0},
        {"1kb", 1000}, // letter case does not matter
        {"1Kd", 1000},
        {"1m", 1048576},
        {"2B", 1024},
        {"1KK", 1048576}, // each suffix row multiplies
        {"1P", 1125899906842624ull},
        {"2TB", 2000000000000ull},
        {"1.5", 1},
        {"0.5K", 512},
        {"1e3K", 1024000},
        {"16383P", 16383ull << 50},
        {"1e19", 10000000000000000000ull},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str_parse_size(c.text), c.want) << c.text;
    EXPECT_EQ(str_parse_size(nullptr), 0u);
    EXPECT_EQ(str_parse_size(std::string(256, '1').c_str()), 0u); // not a number that fits
    EXPECT_EQ(str_parse_size((std::string(255, '0') + "1").c_str()), 1u);
    EXPECT_EQ(str_parse_size((std::string(256, '0') + "1").c_str()), 0u); // over 256 characters
}

// Counts of 2^64 and more are refused, never cut or wrapped.
TEST(StrParseSize, RefusesTwoToTheSixtyFour)
{
    const char *cases[] = {
        "16384P", "20000P",   "18446744073709551616", "18446744073709551615", "1e30",
        "1e999",  "16777216T"};
    for (const char *t : cases)
        EXPECT_EQ(str_parse_size(t), 0u) << t;
    EXPECT_EQ(str_parse_size("16383.99P"), u64(16383.99 * 1125899906842624.0));
}

// Byte counts in the environment go through the same reader: a count too
// large for 64 bits is refused there too instead of becoming all ones.
TEST(StrParseSize, EnvironmentSizes)
{
    struct Case {
        const char *value;
        u32 want;
    } cases[] = {{"1M", 1048576}, {"64K", 65536}, {"20000P", 0}, {"1e30", 0}, {"-1", 0}};
    for (const auto &c : cases) {
        setenv("KP_FMT_TEST_SIZE", c.value, 1);
        EXPECT_EQ(os_getenv_size("KP_FMT_TEST_SIZE"), c.want) << c.value;
    }
    unsetenv("KP_FMT_TEST_SIZE");
}

TEST(StrParseSize, MatchesNumfmt)
{
    if (!have_tool("numfmt"))
        GTEST_SKIP() << "numfmt not installed";
    // Our text, numfmt's mode and the same count in numfmt's spelling.
    struct Case {
        const char *ours;
        const char *mode;
        const char *theirs;
    } cases[] = {
        {"10M", "iec", "10M"},     {"1.5G", "iec", "1.5G"},   {"4K", "iec", "4K"},
        {"4k", "iec", "4K"},       {"1.5K", "iec", "1.5K"},   {"3T", "iec", "3T"},
        {"2.25M", "iec", "2.25M"}, {"1P", "iec", "1P"},       {"1023", "iec", "1023"},
        {"10MB", "si", "10M"},     {"1.5KB", "si", "1.5K"},   {"7GB", "si", "7G"},
        {"2TB", "si", "2T"},       {"5PB", "si", "5P"},       {"1kB", "si", "1K"},
        {"12.5MD", "si", "12.5M"}, {"8191P", "iec", "8191P"},
    };
    for (const auto &c : cases) {
        bool ok = true;
        std::string cmd = std::string("numfmt --from=") + c.mode + " " + c.theirs;
        std::string out = run(cmd, &ok);
        ASSERT_TRUE(ok) << cmd;
        EXPECT_EQ(str_parse_size(c.ours), std::stoull(out)) << c.ours;
    }
}

TEST(StrFmtSize, Table)
{
    struct Case {
        u64 value;
        u64 unit;
        const char *want;
    } cases[] = {
        {0, 0, "0"},
        {1023, 0, "1023"},
        {1024, 0, "1K"},
        {1536, 0, "1.5K"},
        {1048575, 0, "1024K"}, // tenths round up into the next whole number
        {1073741824, 0, "1G"},
        {1101823, 0, "1M"}, // only the top unit's remainder counts
        {UINT64_MAX, 0, "16E"},
        {1500, 1000, "2"},
        {1499, 1000, "1"},
        {7, 1, "7"},
        {5, 2, "3"},
        // Full u64 range: no wrap in the rounding, no sign in the text.
        {UINT64_MAX, 1, "18446744073709551615"},
        {UINT64_MAX, 2, "9223372036854775808"},
        {UINT64_MAX, UINT64_MAX, "1"},
        {UINT64_MAX - 1, UINT64_MAX, "1"},
        {UINT64_MAX / 2, UINT64_MAX, "0"},
    };
    for (const auto &c : cases) {
        char buf[21];
        EXPECT_STREQ(str_fmt_size_imp(c.value, c.unit, buf, sizeof(buf)), c.want)
            << c.value << "/" << c.unit;
        EXPECT_STREQ(str_fmt_size(c.value, c.unit), c.want);
    }
}

// Where our form and numfmt's correspond: one decimal, the count rounded to
// the nearest tenth of its top unit (no lower units below that remainder,
// and not in the last twentieth before the next unit, where we write 1024K
// and numfmt 1.0M).
TEST(StrFmtSize, MatchesNumfmt)
{
    if (!have_tool("numfmt"))
        GTEST_SKIP() << "numfmt not installed";
    std::vector<u64> values = {1, 9, 512, 1000, 1023};
    const u64 tops[] = {1, 2, 5, 9, 10, 15, 99, 100, 500, 1000, 1022};
    const u64 rems[] = {0, 51, 52, 100, 256, 512, 768, 972, 973, 1000};
    for (int n = 1; n <= 5; n++) {
        u64 scale = 1ull << (10 * n);
        for (u64 q : tops)
            for (u64 r : rems)
                values.push_back(q * scale + r * (scale >> 10));
    }
    std::string cmd = "numfmt --to=iec --round=nearest --format=%.1f";
    for (u64 v : values)
        cmd += " " + std::to_string(v);
    bool ok = true;
    auto want = lines(run(cmd, &ok));
    ASSERT_TRUE(ok) << cmd;
    ASSERT_EQ(want.size(), values.size());
    for (size_t i = 0; i < values.size(); i++) {
        std::string ours = str_fmt_size(values[i], 0);
        // Our form drops ".0"; numfmt's writes it.
        if (ours.find('.') == std::string::npos)
            ours.insert(ours.size() - (isalpha(ours.back()) ? 1 : 0), ".0");
        EXPECT_EQ(ours, want[i]) << values[i];
    }
}

TEST(StrFmtSize, BufferIsPerThread)
{
    const char *mine = str_fmt_size(1536, 0);
    std::string other;
    const char *other_ptr = nullptr;
    std::thread t([&] {
        other_ptr = str_fmt_size(3ull << 30, 0);
        other = other_ptr;
    });
    t.join();
    EXPECT_NE(mine, other_ptr);
    EXPECT_STREQ(mine, "1.5K");
    EXPECT_EQ(other, "3G");
}

TEST(StrFmtSize, NormalizeAndHuman)
{
    char text[32] = "1048576";
    EXPECT_STREQ(str_size_text_normalize(text, sizeof(text)), "1M");
    char t2[32] = "10MB";
    EXPECT_STREQ(str_size_text_normalize(t2, sizeof(t2)), "9.5M");
    char out[32];
    EXPECT_STREQ(str_size_text_to_human("1536", out, sizeof(out)), "1.5K");
    EXPECT_STREQ(str_size_text_to_human("junk", out, sizeof(out)), "0");
    EXPECT_STREQ(str_size_text_to_human("20000P", out, sizeof(out)), "0");
}

TEST(StrFmtTime, MsAndNs)
{
    struct Case {
        u64 v;
        const char *ms;
        const char *ns;
    } cases[] = {
        {UINT64_MAX, "N/A", "N/A"},          {0, "0 ms", "0 ns"},
        {999, "999 ms", "999 ns"},           {1000, "1.000 s", "1.000 us"},
        {1500, "1.500 s", "1.500 us"},       {999999, "999.999 s", "999.999 us"},
        {1000000, "1000.000 s", "1.000 ms"}, {1500000000, "1500000.000 s", "1.500 s"},
    };
    for (const auto &c : cases) {
        char buf[64];
        EXPECT_STREQ(str_fmt_ms(c.v, buf, sizeof(buf)), c.ms) << c.v;
        EXPECT_STREQ(str_fmt_ns(c.v, buf, sizeof(buf)), c.ns) << c.v;
    }
}

// The duration and hour forms, one table: each row names its form. The
// output buffer starts as "kept" so that a refused value shows it is left
// alone (words) or emptied (clock).
TEST(StrFmtTime, DurationForms)
{
    enum Form { WORDS, CLOCK, HOURS };
    struct Case {
        Form form;
        double v;
        const char *want;
    } cases[] = {
        {WORDS, 90061.25, "1 day 1 hour 1 minute"},
        {WORDS, 3600.5, "1 hour 0.500 second"},
        {WORDS, 2.5, "2.500 seconds"},
        {WORDS, 1.0, "1.000 second"},
        {WORDS, 0, "0.000 second"},
        {WORDS, 59.9, "59.900 seconds"},
        {WORDS, 60, "1 minute"},
        {WORDS, 7260, "2 hours 1 minute"},
        {WORDS, 172800, "2 days 0.000 second"},
        {WORDS, -5, "kept"},
        {WORDS, NAN, "kept"},
        {WORDS, INFINITY, "kept"},
        {WORDS, 1e300, "kept"},
        {CLOCK, 3723.5, "01:02:03.500"},
        {CLOCK, 65, "01:05.000"},
        {CLOCK, 90061.25, "1_01:01:01.250"},
        {CLOCK, 0, "00:00.000"},
        {CLOCK, NAN, ""},
        {CLOCK, -INFINITY, ""},
        {HOURS, 0, "0 hour "},
        {HOURS, 1, "1 hour "},
        {HOURS, 5, "5 hours "},
        {HOURS, 24, "1 day 0 hour "},
        {HOURS, 50, "2 days 2 hours "},
        {HOURS, 720, "1 month 0 hour "},
        {HOURS, 8760 + 2 * 720 + 24 + 3, "1 year 2 months 1 day 3 hours "},
        {HOURS, 2 * 8760, "2 years 0 hour "},
    };
    for (const auto &c : cases) {
        char buf[128] = "kept";
        const char *got = c.form == WORDS   ? str_fmt_duration_words(c.v, buf, sizeof(buf))
                          : c.form == CLOCK ? str_fmt_duration_clock(c.v, buf, sizeof(buf))
                                            : str_fmt_hours_words(u64(c.v), buf, sizeof(buf));
        EXPECT_STREQ(got, c.want) << "form " << c.form << " value " << c.v;
    }
    char small[8];
    EXPECT_STREQ(str_fmt_duration_words(90061.25, small, sizeof(small)), "1 day 1");
}

TEST(StrFmtRate, SpeedAndCounts)
{
    struct Speed {
        double v;
        const char *want;
    } speeds[] = {
        {2097152.0, "2.00MB/S"},     {0, "0B/S"},
        {1024, "1024B/S"},           {1025, "1.0KB/S"},
        {1536, "1.5KB/S"},           {1048576, "1024.0KB/S"},
        {1073741824, "1024.00MB/S"}, {2147483648.0, "2.000GB/S"},
    };
    for (const auto &c : speeds) {
        char buf[64];
        EXPECT_STREQ(str_fmt_speed(c.v, buf, sizeof(buf)), c.want) << c.v;
    }
    struct Count {
        u64 n;
        const char *want;
    } counts[] = {
        {12345, "1.23 W"},
        {999, "999 B"},
        {1000, "1.00 Q"},
        {9999, "10.00 Q"},
        {10000, "1.00 W"},
        {100000000, "1.00 Y"},
        {UINT64_MAX, "184467440737.10 Y"},
    };
    for (const auto &c : counts) {
        char buf[64];
        EXPECT_STREQ(str_fmt_count_units(c.n, buf, sizeof(buf)), c.want) << c.n;
    }
}

namespace
{

struct Lit {
    const char *text;
    int base;
    i32 type;
    u64 bits; // integer types: the value's bits (sign-extended for 8)
};

u64 bits_of(const value2_t &v)
{
    switch (v.type) {
    case VALUE2_I32:
        return u64(i64(v.v.i32_val));
    case VALUE2_U32:
        return v.v.u32_val;
    default:
        return v.v.u64_val;
    }
}

} // namespace

TEST(StrParseNumber, IntegerLiterals)
{
    const Lit cases[] = {
        {"0x10", 10, VALUE2_I32, 16},
        {"010", 10, VALUE2_I32, 8},
        {"10u", 10, VALUE2_U32, 10},
        {"12abc", 10, VALUE2_I32, 12},
        {"  42  ", 10, VALUE2_I32, 42},
        {"0", 10, VALUE2_I32, 0},
        {"", 10, VALUE2_I32, 0},
        {"abc", 10, VALUE2_I32, 0},
        {"2147483647", 10, VALUE2_I32, 0x7FFFFFFF},
        {"2147483648", 10, VALUE2_U32, 0x80000000},
        {"4294967296", 10, VALUE2_I64, 0x100000000},
        {"9223372036854775807", 10, VALUE2_I64, 0x7FFFFFFFFFFFFFFF},
        {"9223372036854775808", 10, VALUE2_U64, 0x8000000000000000},
        {"18446744073709551615", 10, VALUE2_U64, UINT64_MAX},
        {"0xFFFFFFFFFFFFFFFF", 10, VALUE2_U64, UINT64_MAX},
        {"5L", 10, VALUE2_I32, 5},
        {"5LL", 10, VALUE2_I64, 5},
        {"5ull", 10, VALUE2_U64, 5},
        {"5LLU", 10, VALUE2_U64, 5},
        {"5lU", 10, VALUE2_U32, 5},
        {"4294967296u", 10, VALUE2_U64, 0x100000000},
        {"0b101", 10, VALUE2_I32, 5},
        {"0b101", 0, VALUE2_I32, 5},
        {"017", 0, VALUE2_I32, 15},
        {"0x1f", 0, VALUE2_I32, 31},
        {"ff", 16, VALUE2_I32, 255},
        {"0xff", 16, VALUE2_I32, 255},
        {"0b1", 16, VALUE2_I32, 0xB1}, // a hexadecimal number, not a binary prefix
        {"-5", 10, VALUE2_I32, u64(-5)},
        {"-5u", 10, VALUE2_U32, 4294967291u},
        {"-0x10", 10, VALUE2_I32, u64(-16)},
        {"-9223372036854775808", 10, VALUE2_U64, 0x8000000000000000},
        // Malformed: type 14 with 0.
        {"08", 10, VALUE2_U64, 0},
        {"5UU", 10, VALUE2_U64, 0},
        {"5LLL", 10, VALUE2_U64, 0},
        {"18446744073709551616", 10, VALUE2_U64, 0},
        {"99999999999999999999", 10, VALUE2_U64, 0},
        {"0x10000000000000000", 10, VALUE2_U64, 0},
    };
    for (const auto &c : cases) {
        value2_t v;
        ASSERT_EQ(str_parse_all_number_imp(&v, c.text, c.base, 0), &v);
        EXPECT_EQ(v.type, c.type) << c.text;
        EXPECT_EQ(bits_of(v), c.bits) << c.text;
    }
}

TEST(StrParseNumber, FloatLiterals)
{
    struct Case {
        const char *text;
        int base;
        double want;
    } cases[] = {
        // The compiler's own literals are the reference for the binary forms.
        {"1e3", 10, 1e3},         {"1.5", 10, 1.5},
        {".5", 10, .5},           {"1.5e-3", 10, 1.5e-3},
        {"-1.5", 10, -1.5},       {"2.5E+2xyz", 10, 2.5E+2},
        {"0x1.8p1", 10, 0x1.8p1}, {"0x1p-2", 10, 0x1p-2},
        {"0x10p0f", 10, 0x10p0},  {"0xA.Cp3", 16, 0xA.Cp3},
        {"1.8p1", 16, 0x1.8p1},   {"0x123456789abcdef123p0", 10, 0x123456789abcdef123p0},
        {"0x.8p1", 10, 0x.8p1},   {"0b1.1p1", 10, 3.0},
        {"0b101p-1", 10, 2.5},    {"0x1p99999999999", 10, INFINITY},
    };
    for (const auto &c : cases) {
        value2_t v;
        str_parse_all_number_imp(&v, c.text, c.base, 0);
        EXPECT_EQ(v.type, VALUE2_DOUBLE) << c.text;
        EXPECT_EQ(v.v.dbl, c.want) << c.text;
    }
}

TEST(StrParseNumber, ErrorsLogOnlyWhenVerbose)
{
    struct Case {
        const char *text;
        const char *msg;
    } cases[] = {
        {"08", "[08] invalid digit\n"},
        {"0x1.8", "[0x1.8] exponent\n"},
        {"0x1p", "[0x1p] exponent digits\n"},
        {"0x1p+z", "[0x1p+z] exponent digits\n"},
        {" 18446744073709551616 ", "[18446744073709551616] integer constant overflow"},
    };
    for (const auto &c : cases) {
        value2_t v;
        {
            LogCapture cap;
            str_parse_all_number_imp(&v, c.text, 10, 1);
            EXPECT_TRUE(cap.contains(LOG_ERR, "pal", c.msg)) << c.text << "\n" << cap.dump();
        }
        EXPECT_EQ(v.type, VALUE2_U64);
        EXPECT_EQ(v.v.u64_val, 0u);
        LogCapture quiet;
        str_parse_all_number_imp(&v, c.text, 10, 0);
        EXPECT_EQ(quiet.size(), 0u) << quiet.dump();
    }
    LogCapture cap;
    value2_t v;
    str_parse_all_number_imp(&v, std::string(1025, '1').c_str(), 10, 1);
    EXPECT_TRUE(cap.contains("number too long"));
    EXPECT_EQ(v.v.u64_val, 0u);
    str_parse_all_number_imp(&v, std::string(9000, '1').c_str(), 10, 1);
    EXPECT_EQ(v.type, VALUE2_U64);
    EXPECT_EQ(v.v.u64_val, 0u);
    EXPECT_EQ(str_parse_all_number_imp(&v, nullptr, 10, 1), &v);
    EXPECT_EQ(v.v.u64_val, 0u);
}

TEST(StrParseNumber, TypedWrappers)
{
    EXPECT_EQ(str_parse_number_u64("0x10"), 16u);
    EXPECT_EQ(str_parse_number_u64("010"), 8u);
    EXPECT_EQ(str_parse_number_u64("10u"), 10u);
    EXPECT_EQ(str_parse_number_u64("1e3"), 1000u);
    EXPECT_EQ(str_parse_number_u64("12abc"), 12u);
    EXPECT_EQ(str_parse_number_u64("-1"), UINT64_MAX);
    EXPECT_EQ(str_parse_number_u64("1e30"), UINT64_MAX); // saturates
    EXPECT_EQ(str_parse_number_u64("18446744073709551616"), 0u);
    EXPECT_EQ(str_parse_number_i32("-5"), -5);
    EXPECT_EQ(str_parse_number_i32("1.9"), 1);
    EXPECT_EQ(str_parse_number_i32("-1.9"), -1);
    EXPECT_EQ(str_parse_number_u32("-1"), 4294967295u);
    EXPECT_EQ(str_parse_number_hex("ff"), 255u);
    EXPECT_EQ(str_parse_number_hex("0x1F"), 31u);
    EXPECT_EQ(str_parse_number_hex("10"), 16u);
}

TEST(StrVersion, ParseAndCompare)
{
    EXPECT_EQ(str_version_parse("1.2.3.4"), 0x0001000200030004ull);
    EXPECT_EQ(str_version_parse("1.8.12.0"), 0x00010008000C0000ull);
    EXPECT_EQ(str_version_parse("7"), 7ull << 48);
    EXPECT_EQ(str_version_parse("1.2.3.4.5"), 0u);
    EXPECT_EQ(str_version_parse("0.1"), 0u);
    EXPECT_EQ(str_version_parse(nullptr), 0u);
    EXPECT_EQ(str_version_parse("1.65536"), 1ull << 48); // spills into the field above
    struct Case {
        const char *a;
        const char *b;
        int want;
    } cases[] = {
        {"1.8.12.0", "1.8.9", 1}, {"1.2", "1.2.0", 0},   {"2", "10", -1},
        {"1.2", "1.2.0.0", 0},    {"1.5.3", "1.5.3", 0}, {"1.5.2", "1.5.3", -1},
        {"0.9", "0.1", 0},        {"1.10", "1.9.99", 1}, {"2.0", "1.65535.65535.65535", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str_version_cmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
    LogCapture cap;
    EXPECT_EQ(str_version_cmp("abc", "0"), 0);
}

TEST(StrVersion, OrderMatchesSortV)
{
    if (!have_tool("sort"))
        GTEST_SKIP() << "sort not installed";
    std::vector<std::string> versions = {"1.8.12.0", "1.8.9",   "1.10",  "1.9.99",  "2",
                                         "10",       "1.5.3",   "1.6.4", "1.8.2",   "1.8.5",
                                         "1.8.7",    "3.0.0.1", "3.0.1", "65535.1", "1.0.0.65535"};
    std::string cmd = "printf '%s\\n'";
    for (const auto &v : versions)
        cmd += " " + v;
    cmd += " | sort -V";
    bool ok = true;
    auto want = lines(run(cmd, &ok));
    ASSERT_TRUE(ok);
    auto ours = versions;
    std::sort(ours.begin(), ours.end(), [](const std::string &a, const std::string &b) {
        return str_version_cmp(a.c_str(), b.c_str()) < 0;
    });
    EXPECT_EQ(ours, want);
}
