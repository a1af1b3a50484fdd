#include "libpal/os/os_timefmt.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace
{

// Runs a python3 snippet and returns its standard output without the final
// newline.
std::string py(const std::string &code)
{
    // The system interpreter starts faster than a version-manager shim.
    const char *python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string cmd = std::string(python) + " -c '" + code + "'";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return "";
    std::string s;
    char buf[512];
    while (fgets(buf, sizeof(buf), f))
        s += buf;
    pclose(f);
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// Sets TZ for the life of the object.
class ZoneGuard
{
  public:
    explicit ZoneGuard(const char *tz)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneGuard()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    bool had_ = false;
    std::string old_;
};

struct tm fixed_tm()
{
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    return tm;
}

TEST(OsTimeFmt, NineLayouts)
{
    struct tm tm = fixed_tm();
    const char *want[] = {
        "2024-03-05 07:08:09",
        "2024-03-05 07:08:09.123",
        "2024-03-05 07:08:09.123456",
        "2024-03-05 07:08:09.123456789",
        "07:08:09",
        "07:08:09.123",
        "20240305070809",
        "20240305070809123",
        "20240305070809123456",
    };
    for (int type = 0; type < 9; type++) {
        char buf[OS_TIME_STR_SIZE];
        EXPECT_STREQ(os_get_time_type2(&tm, 123456789, type, buf, sizeof(buf)), want[type]) << type;
    }
}

TEST(OsTimeFmt, UnknownTypeIsLoggedAndLeavesTheBuffer)
{
    LogCapture cap;
    struct tm tm = fixed_tm();
    char buf[OS_TIME_STR_SIZE] = "as it was";
    EXPECT_EQ(os_get_time_type2(&tm, 0, 9, buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, "as it was");
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "invalid type=9"));
}

TEST(OsTimeFmt, ShortBufferStaysEmpty)
{
    struct tm tm = fixed_tm();
    char buf[10] = "x";
    os_get_time_type2(&tm, 0, 0, buf, sizeof(buf));
    EXPECT_STREQ(buf, "");
}

// Local and UTC texts agree with python's datetime in two zones, one with
// daylight saving time.
TEST(OsTimeFmt, LocalAndUtcTextsMatchPython)
{
    const long long secs[] = {0, 951782400, 1709622489, 1720000000, 4102444800LL};
    const char *zones[] = {"UTC", "America/New_York", "Asia/Kolkata"};
    std::string got, list_secs, list_zones;
    for (const char *zone : zones) {
        ZoneGuard z(zone);
        list_zones += std::string("\"") + zone + "\",";
        for (long long s : secs) {
            os_time_rec_t rec{s, 987654321};
            char local[OS_TIME_STR_SIZE], utc[OS_TIME_STR_SIZE], compact[OS_TIME_STR_SIZE];
            os_time_str(&rec, 2, local, sizeof(local));
            os_time_str_utc(&rec, 2, utc, sizeof(utc));
            os_time_str(&rec, 8, compact, sizeof(compact));
            got += std::string(local) + "|" + utc + "|" + compact + "\n";
        }
    }
    for (long long s : secs)
        list_secs += std::to_string(s) + ",";
    std::string want =
        py("from datetime import datetime, timezone; from zoneinfo import ZoneInfo\n"
           "for zn in [" +
           list_zones +
           "]:\n"
           " z = ZoneInfo(zn)\n"
           " for s in [" +
           list_secs +
           "]:\n"
           "  l = datetime.fromtimestamp(s, z); u = datetime.fromtimestamp(s, timezone.utc)\n"
           "  print(l.strftime(\"%Y-%m-%d %H:%M:%S.987654\") + \"|\" + "
           "u.strftime(\"%Y-%m-%d %H:%M:%S.987654\") + \"|\" + "
           "l.strftime(\"%Y%m%d%H%M%S987654\"))");
    EXPECT_EQ(got, want + "\n");
}

TEST(OsTimeFmt, ParsingBack)
{
    EXPECT_EQ(os_time_str2sec_utc("20240305070809", 6), 1709622489u);
    EXPECT_EQ(os_time_str2sec_utc("2024-03-05 07:08:09", 0), 1709622489u);
    EXPECT_EQ(os_time_str2sec_utc("20240305070809", 1), 0u);
    {
        ZoneGuard z("America/New_York");
        std::string want = py("from datetime import datetime; from zoneinfo import ZoneInfo; "
                              "print(int(datetime(2024,7,1,12,0,0,"
                              "tzinfo=ZoneInfo(\"America/New_York\")).timestamp()))");
        EXPECT_EQ(std::to_string(os_time_str2sec("20240701120000", 6)), want);
        EXPECT_EQ(std::to_string(os_time_cstr2sec("2024-07-01 12:00:00")), want);
    }
    // Round trip through the texts.
    os_time_rec_t rec{1709622489, 0};
    char buf[OS_TIME_STR_SIZE];
    EXPECT_EQ(os_time_str2sec_utc(os_time_str_utc(&rec, 6, buf, sizeof(buf)), 6), 1709622489u);
}

TEST(OsTimeFmt, Str2tmKeepsUnmatchedFieldsAndRefusesOtherKinds)
{
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_sec = 7;
    ASSERT_EQ(os_time_str2tm("2024-03-05", 0, &tm), 0);
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_mon, 2);
    EXPECT_EQ(tm.tm_mday, 5);
    EXPECT_EQ(tm.tm_hour, 5);
    EXPECT_EQ(tm.tm_sec, 7);
    EXPECT_EQ(tm.tm_isdst, -1);
    EXPECT_EQ(os_time_str2tm("2024", 3, &tm), -1);
    // A short compact text reads no further than its end.
    memset(&tm, 0, sizeof(tm));
    ASSERT_EQ(os_time_str2tm("202403", 6, &tm), 0);
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_mon, 2);
    EXPECT_EQ(tm.tm_mday, 0);
}

// Extreme texts and seconds: never a wrapped int (UBSan runs with this test),
// never a loud failure. Years reach gmtime's own limit of INT_MAX + 1900.
TEST(OsTimeFmt, ExtremeSecondsFormatWithoutOverflow)
{
    ZoneGuard z("UTC");
    const struct {
        i64 sec;
        const char *want; // layout 0 in UTC; "" when gmtime refuses the seconds
    } cases[] = {
        {67768036191676799LL, "2147485547-12-31 23:59:59"}, // gmtime's last second
        {67768036191676800LL, ""},
        {INT64_MAX, ""},
        {-67768040609740800LL, "-2147481748-01-01 00:00:00"}, // its first second
        {-67768040609740801LL, ""},
        {INT64_MIN, ""},
    };
    for (const auto &c : cases) {
        os_time_rec_t rec{c.sec, 999999999};
        char buf[OS_TIME_STR_SIZE] = "x";
        EXPECT_STREQ(os_time_str_utc(&rec, 0, buf, sizeof(buf)), c.want) << c.sec;
        EXPECT_STREQ(os_time_str(&rec, 0, buf, sizeof(buf)), c.want) << c.sec;
        const char *sec_want = *c.want ? c.want : "0000-00-00 00:00:00";
        EXPECT_STREQ(os_time_sec_str(static_cast<u64>(c.sec), buf, sizeof(buf)), sec_want) << c.sec;
    }
    // A caller's tm with the largest year and month.
    struct tm tm = fixed_tm();
    tm.tm_year = INT_MAX;
    tm.tm_mon = INT_MAX;
    char buf[OS_TIME_STR_SIZE];
    EXPECT_STREQ(os_get_time_type2(&tm, UINT32_MAX, 8, buf, sizeof(buf)),
                 "21474855472147483648050708094294967");
    EXPECT_STREQ(os_get_time_type2(&tm, 0, 0, buf, sizeof(buf)),
                 "2147485547-2147483648-05 07:08:09");
}

TEST(OsTimeFmt, ExtremeTextsParseOrAreRefused)
{
    const struct {
        const char *text;
        int kind;
        int rc;
        int year; // tm_year after the parse (the caller's 77 when refused)
        int mon;
    } cases[] = {
        {"-2147483648-01-01 00:00:00", 0, -1, 77, 7},
        {"-2147481748-01-01 00:00:00", 0, 0, INT_MIN, 0},
        {"2147483647-12-31 23:59:59", 0, 0, INT_MAX - 1900, 11},
        {"2000--2147483648-01", 0, -1, 77, 7}, // month - 1 would wrap
        {"2000-2147483647-01", 0, 0, 100, INT_MAX - 1},
        {"99999999999-01-01", 0, -1, 77, 7}, // no int holds the year
        {"2000-01-99999999999999999999", 0, -1, 77, 7},
        {"-9999999", 0, 0, -9999999 - 1900, 6}, // later fields keep the caller's
        {"-999"
         "0101000000",
         6, 0, -999 - 1900, 0},
        {"99991231235959", 6, 0, 9999 - 1900, 11},
    };
    for (const auto &c : cases) {
        struct tm tm;
        memset(&tm, 0, sizeof(tm));
        tm.tm_year = 77;
        tm.tm_mon = 7;
        EXPECT_EQ(os_time_str2tm(c.text, c.kind, &tm), c.rc) << c.text;
        EXPECT_EQ(tm.tm_year, c.year) << c.text;
        EXPECT_EQ(tm.tm_mon, c.mon) << c.text;
        // The seconds forms end in a number or 0, whatever the text.
        (void)os_time_str2sec(c.text, c.kind);
        (void)os_time_str2sec_utc(c.text, c.kind);
    }
    EXPECT_EQ(os_time_str2sec_utc("-2147483648-01-01 00:00:00", 0), 0u);
    // The largest year a text can name goes there and back.
    const u64 last = os_time_str2sec_utc("2147483647-12-31 23:59:59", 0);
    EXPECT_EQ(last, 67767976233532799ULL);
    os_time_rec_t rec{static_cast<i64>(last), 0};
    char buf[OS_TIME_STR_SIZE];
    EXPECT_STREQ(os_time_str_utc(&rec, 0, buf, sizeof(buf)), "2147483647-12-31 23:59:59");
}

TEST(OsTimeFmt, NamedDays)
{
    ZoneGuard z("Asia/Kolkata");
    struct Case {
        const char *word;
        int days;
    } cases[] = {{"today", 0}, {"last_week", 7}, {"last_mon", 30}, {"last_year", 365}};
    std::string got, days;
    for (const auto &c : cases) {
        char buf[64] = "";
        got += std::string(os_time_day_str(c.word, buf, sizeof(buf))) + "\n";
        days += std::to_string(c.days) + ",";
    }
    std::string want = py("from datetime import datetime, timedelta; from zoneinfo import "
                          "ZoneInfo\nfor d in [" +
                          days +
                          "]:\n print((datetime.now(ZoneInfo(\"Asia/Kolkata\")) - "
                          "timedelta(days=d)).strftime(\"%Y-%m-%d\"))");
    EXPECT_EQ(got, want + "\n");
    char buf[64] = "untouched";
    os_time_day_str("yesterday", buf, sizeof(buf));
    EXPECT_STREQ(buf, "untouched");
}

TEST(OsTimeFmt, SecondsTextsAndPerThreadBuffers)
{
    ZoneGuard z("UTC");
    char buf[32];
    EXPECT_STREQ(os_time_sec_str(1709622489, buf, sizeof(buf)), "2024-03-05 07:08:09");
    EXPECT_STREQ(os_time_sec_str(0x7FFFFFFFFFFFFFFFull, buf, sizeof(buf)), "0000-00-00 00:00:00");

    const char *mine = os_time_sec_cstr(1709622489);
    std::string other_text;
    const char *other = nullptr;
    std::thread([&] {
        other = os_time_sec_cstr(0);
        other_text = other;
    }).join();
    EXPECT_NE(mine, other);
    EXPECT_STREQ(mine, "2024-03-05 07:08:09");
    EXPECT_EQ(other_text, "1970-01-01 00:00:00");

    os_time_rec_t rec{1709622489, 5000000};
    EXPECT_STREQ(os_time_str_static(&rec, 1), "2024-03-05 07:08:09.005");
    EXPECT_TRUE(std::regex_match(std::string(os_time_now_str_static(0)),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}")));
}

TEST(OsTimeFmt, ElapsedText)
{
    char buf[32];
    u64 start = os_clock_us() - 2500000; // 2.5 s ago
    std::string s = os_time_elapsed_str(start, buf, sizeof(buf));
    ASSERT_TRUE(std::regex_match(s, std::regex("([0-9]+)\\.([0-9]{6})"))) << s;
    double v = std::stod(s);
    EXPECT_GE(v, 2.5);
    EXPECT_LT(v, 60.0);
}

TEST(OsTimeFmt, LocalDateAndSystime)
{
    ZoneGuard z("America/New_York");
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    u32 d = os_local_date_u32();
    EXPECT_EQ(d >> 16, static_cast<u32>(tm.tm_year));
    EXPECT_EQ((d >> 8) & 0xFF, static_cast<u32>(tm.tm_mon));
    EXPECT_EQ(d & 0xFF, static_cast<u32>(tm.tm_mday));

    os_systime_t st;
    os_get_local_systime(&st);
    EXPECT_EQ(st.year, tm.tm_year + 1900);
    EXPECT_EQ(st.month, tm.tm_mon + 1);
    EXPECT_EQ(st.day, tm.tm_mday);
    EXPECT_EQ(st.day_of_week, tm.tm_wday);
    EXPECT_LT(st.milliseconds, 1000);

    struct tm *lt = os_localtime(1709622489);
    ASSERT_NE(lt, nullptr);
    EXPECT_EQ(lt->tm_hour, 2); // 07:08 UTC is 02:08 EST
    struct tm copy = *lt;
    EXPECT_EQ(os_mktime(&copy), 1709622489);
    struct tm u = fixed_tm();
    EXPECT_EQ(os_timegm(&u), 1709622489);
}

} // namespace
