#include "libpal/os/os_timefmt.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

char *os_get_time_type2(const struct tm *tm, u32 nsec, int type, char *buf, u32 size)
{
    chk_assert_null(tm != NULL && buf != NULL && size > 0);
    // Widened: gmtime gives years up to INT_MAX + 1900, and a caller's tm may
    // hold any month.
    const long long year = static_cast<long long>(tm->tm_year) + 1900;
    const long long mon = static_cast<long long>(tm->tm_mon) + 1;
    const unsigned ms = nsec / 1000000;
    const unsigned us = nsec / 1000;
    const unsigned ns = nsec;
    switch (type) {
    case 0:
        str_sprintf_s(buf, size, "%04lld-%02lld-%02d %02d:%02d:%02d", year, mon, tm->tm_mday,
                      tm->tm_hour, tm->tm_min, tm->tm_sec);
        break;
    case 1:
        str_sprintf_s(buf, size, "%04lld-%02lld-%02d %02d:%02d:%02d.%03u", year, mon, tm->tm_mday,
                      tm->tm_hour, tm->tm_min, tm->tm_sec, ms);
        break;
    case 2:
        str_sprintf_s(buf, size, "%04lld-%02lld-%02d %02d:%02d:%02d.%06u", year, mon, tm->tm_mday,
                      tm->tm_hour, tm->tm_min, tm->tm_sec, us);
        break;
    case 3:
        str_sprintf_s(buf, size, "%04lld-%02lld-%02d %02d:%02d:%02d.%09u", year, mon, tm->tm_mday,
                      tm->tm_hour, tm->tm_min, tm->tm_sec, ns);
        break;
    case 4:
        str_sprintf_s(buf, size, "%02d:%02d:%02d", tm->tm_hour, tm->tm_min, tm->tm_sec);
        break;
    case 5:
        str_sprintf_s(buf, size, "%02d:%02d:%02d.%03u", tm->tm_hour, tm->tm_min, tm->tm_sec, ms);
        break;
    case 6:
        str_sprintf_s(buf, size, "%04lld%02lld%02d%02d%02d%02d", year, mon, tm->tm_mday,
                      tm->tm_hour, tm->tm_min, tm->tm_sec);
        break;
    case 7:
        str_sprintf_s(buf, size, "%04lld%02lld%02d%02d%02d%02d%03u", year, mon, tm->tm_mday,
                      tm->tm_hour, tm->tm_min, tm->tm_sec, ms);
        break;
    case 8:
        str_sprintf_s(buf, size, "%04lld%02lld%02d%02d%02d%02d%06u", year, mon, tm->tm_mday,
                      tm->tm_hour, tm->tm_min, tm->tm_sec, us);
        break;
    default:
        LOGE("invalid type=%d", type);
        break;
    }
    return buf;
}

namespace
{

char *time_str_imp(const os_time_rec_t *t, int type, char *buf, u32 size, bool utc)
{
    chk_assert_null(t != NULL && buf != NULL && size > 0);
    buf[0] = '\0';
    time_t sec = static_cast<time_t>(t->sec);
    struct tm tm;
    if (!(utc ? gmtime_r(&sec, &tm) : localtime_r(&sec, &tm)))
        return buf;
    return os_get_time_type2(&tm, t->nsec, type, buf, size);
}

os_time_rec_t now_rec()
{
    os_time_rec_t r{};
    os_clock_realtime(&r);
    return r;
}

} // namespace

char *os_time_str(const os_time_rec_t *t, int type, char *buf, u32 size)
{
    return time_str_imp(t, type, buf, size, false);
}

char *os_time_str_utc(const os_time_rec_t *t, int type, char *buf, u32 size)
{
    return time_str_imp(t, type, buf, size, true);
}

char *os_time_str_static(const os_time_rec_t *t, int type)
{
    thread_local char buf[OS_TIME_STR_SIZE];
    return os_time_str(t, type, buf, sizeof(buf));
}

char *os_time_now_str_static(int type)
{
    thread_local char buf[OS_TIME_STR_SIZE];
    os_time_rec_t r = now_rec();
    return os_time_str(&r, type, buf, sizeof(buf));
}

char *os_time_now_str(int type, char *buf, u32 size)
{
    os_time_rec_t r = now_rec();
    return os_time_str(&r, type, buf, size);
}

char *os_time_sec_str(u64 sec, char *buf, u32 size)
{
    chk_assert_null(buf != NULL && size > 0);
    time_t s = static_cast<time_t>(sec);
    struct tm tm;
    if (!localtime_r(&s, &tm)) {
        str_safecopy(buf, size, "0000-00-00 00:00:00");
        return buf;
    }
    return os_get_time_type2(&tm, 0, 0, buf, size);
}

char *os_time_sec_cstr(u64 sec)
{
    thread_local char buf[24];
    return os_time_sec_str(sec, buf, sizeof(buf));
}

char *os_time_elapsed_str(u64 start_us, char *buf, u32 size)
{
    chk_assert_null(buf != NULL && size > 0);
    u64 d = os_clock_us() - start_us;
    str_sprintf_s(buf, size, "%d.%06u", static_cast<int>(d / 1000000),
                  static_cast<unsigned>(d % 1000000));
    return buf;
}

char *os_time_day_str(const char *word, char *buf, u32 size)
{
    chk_assert_null(word != NULL && buf != NULL && size > 0);
    static const struct {
        const char *word;
        i64 back;
    } days[] = {
        {"today", 0},
        {"last_week", 604800},
        {"last_mon", 2592000},
        {"last_year", 31536000},
    };
    for (const auto &d : days) {
        if (strcmp(word, d.word) != 0)
            continue;
        time_t t = static_cast<time_t>(static_cast<i64>(os_time_sec()) - d.back);
        struct tm tm;
        if (!localtime_r(&t, &tm))
            str_safecopy(buf, size, "0000-00-00");
        else
            str_sprintf_s(buf, size, "%04lld-%02lld-%02d",
                          static_cast<long long>(tm.tm_year) + 1900,
                          static_cast<long long>(tm.tm_mon) + 1, tm.tm_mday);
        return buf;
    }
    return buf;
}

namespace
{

bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

enum class field_t { ok, none, range };

// One "%d" conversion: blanks, an optional sign, digits. A value outside an
// int is refused rather than wrapped.
field_t scan_int(const char *&p, long long *out)
{
    const char *s = p;
    while (is_space(*s))
        s++;
    const bool neg = *s == '-';
    if (*s == '-' || *s == '+')
        s++;
    if (*s < '0' || *s > '9')
        return field_t::none;
    long long v = 0;
    bool big = false;
    for (; *s >= '0' && *s <= '9'; s++) {
        if (!big)
            v = v * 10 + (*s - '0');
        if (v > static_cast<long long>(INT_MAX) + 1)
            big = true;
    }
    p = s;
    v = neg ? -v : v;
    if (big || v > INT_MAX || v < INT_MIN)
        return field_t::range;
    *out = v;
    return field_t::ok;
}

// "%d-%d-%d %d:%d:%d": fields up to the first one that does not match are
// stored in f. false for a field outside an int.
bool scan_kind0(const char *text, long long f[6])
{
    static const char seps[5] = {'-', '-', ' ', ':', ':'};
    const char *p = text;
    for (int i = 0; i < 6; i++) {
        const field_t r = scan_int(p, &f[i]);
        if (r == field_t::range)
            return false;
        if (r == field_t::none || i == 5)
            return true;
        if (seps[i] == ' ') {
            while (is_space(*p))
                p++;
        } else if (*p++ != seps[i]) {
            return true;
        }
    }
    return true;
}

} // namespace

int os_time_str2tm(const char *text, int kind, struct tm *tm)
{
    chk_assert(text != NULL && tm != NULL);
    // Wide fields: a year text of INT_MIN must not wrap when made
    // tm-relative. A value that no tm can hold refuses the text (-1) and
    // leaves tm as it was.
    long long f[6] = {tm->tm_year, tm->tm_mon, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec};
    if (kind == 0) {
        if (!scan_kind0(text, f))
            return -1;
    } else if (kind == 6) {
        // Each piece is cut at the text's end, so a short text gives empty
        // (logged, 0) pieces rather than a read past it.
        static const int widths[6] = {4, 2, 2, 2, 2, 2};
        const size_t len = strlen(text);
        size_t pos = 0;
        for (int i = 0; i < 6; i++) {
            char piece[8] = "";
            if (pos < len)
                str_safencopy(piece, sizeof(piece), text + pos, static_cast<u32>(widths[i]));
            f[i] = str_atoi(piece);
            pos += static_cast<size_t>(widths[i]);
        }
    } else {
        return -1;
    }
    f[0] -= 1900;
    f[1] -= 1;
    for (long long v : f)
        if (v < INT_MIN || v > INT_MAX)
            return -1;
    tm->tm_year = static_cast<int>(f[0]);
    tm->tm_mon = static_cast<int>(f[1]);
    tm->tm_mday = static_cast<int>(f[2]);
    tm->tm_hour = static_cast<int>(f[3]);
    tm->tm_min = static_cast<int>(f[4]);
    tm->tm_sec = static_cast<int>(f[5]);
    tm->tm_isdst = -1;
    return 0;
}

namespace
{

u64 str2sec_imp(const char *text, int kind, bool utc)
{
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    if (os_time_str2tm(text, kind, &tm) != 0)
        return 0;
    i64 s = utc ? os_timegm(&tm) : os_mktime(&tm);
    return s < 0 ? 0 : static_cast<u64>(s);
}

} // namespace

u64 os_time_str2sec(const char *text, int kind)
{
    return str2sec_imp(text, kind, false);
}

u64 os_time_str2sec_utc(const char *text, int kind)
{
    return str2sec_imp(text, kind, true);
}

u64 os_time_cstr2sec(const char *text)
{
    return os_time_str2sec(text, 0);
}

struct tm *os_localtime(i64 sec)
{
    time_t t = static_cast<time_t>(sec);
    return localtime(&t);
}

i64 os_mktime(struct tm *tm)
{
    chk_assert(tm != NULL);
    return static_cast<i64>(mktime(tm));
}

i64 os_timegm(struct tm *tm)
{
    chk_assert(tm != NULL);
    return static_cast<i64>(timegm(tm));
}

void os_get_local_systime(os_systime_t *st)
{
    chk_assert_void(st != NULL);
    os_time_rec_t r = now_rec();
    time_t t = static_cast<time_t>(r.sec);
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    localtime_r(&t, &tm);
    st->year = static_cast<u16>(tm.tm_year + 1900);
    st->month = static_cast<u16>(tm.tm_mon + 1);
    st->day_of_week = static_cast<u16>(tm.tm_wday);
    st->day = static_cast<u16>(tm.tm_mday);
    st->hour = static_cast<u16>(tm.tm_hour);
    st->minute = static_cast<u16>(tm.tm_min);
    st->second = static_cast<u16>(tm.tm_sec);
    st->milliseconds = static_cast<u16>(r.nsec / 1000000);
}

u32 os_local_date_u32(void)
{
    time_t t = static_cast<time_t>(os_time_sec());
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    localtime_r(&t, &tm);
    return static_cast<u32>(tm.tm_year) << 16 | static_cast<u32>(tm.tm_mon) << 8 |
           static_cast<u32>(tm.tm_mday);
}
