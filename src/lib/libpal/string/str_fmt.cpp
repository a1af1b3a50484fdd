#include "libpal/string/str_fmt.h"

#include <locale.h>
#include <stdlib.h>
#include <strings.h>

#include <cmath>
#include <cstring>

#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_split.h"
#include "libpal/string/str_vector.h"

const str_size_unit_t str_size_units[] = {
    {"c", 1},
    {"w", 2},
    {"b", 512},
    {"kB", 1000},
    {"kD", 1000},
    {"k", 1024},
    {"KB", 1000},
    {"KD", 1000},
    {"K", 1024},
    {"MB", 1000000},
    {"MD", 1000000},
    {"M", 1048576},
    {"GB", 1000000000},
    {"GD", 1000000000},
    {"G", 1073741824},
    {"TB", 1000000000000ull},
    {"T", 1099511627776ull},
    {"PB", 1000000000000000ull},
    {"P", 1125899906842624ull},
    {NULL, 0},
};

namespace
{

constexpr u32 SIZE_TEXT_MAX = 256;
constexpr u32 SIZE_BUF = 21; // "18446744073709551615" and its NUL

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "1.5" must not depend on the process's LC_NUMERIC.
double strtod_c(const char *text)
{
    static locale_t c_loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return c_loc ? strtod_l(text, NULL, c_loc) : strtod(text, NULL);
}

bool finite_i64(double d)
{
    return std::isfinite(d) && d < 9223372036854775808.0 && d > -9223372036854775808.0;
}

const char *plural(long long n)
{
    return n >= 2 ? "s" : "";
}

} // namespace

u64 str_parse_size_imp(const char *text, const str_size_unit_t *table)
{
    if (!text || !table)
        return 0;
    char c0 = text[0];
    if (c0 == '+' || c0 == '-' || c0 == ' ' || (c0 >= '\t' && c0 <= '\r'))
        return 0;
    size_t len = strlen(text);
    if (len > SIZE_TEXT_MAX)
        return 0;
    size_t tail = len < 3 ? len : 3;
    size_t num_end = len;
    while (num_end > len - tail && is_letter(text[num_end - 1]))
        num_end--;
    if (tail == 3 && num_end == len - 3)
        return 0;

    char number[SIZE_TEXT_MAX + 1];
    memcpy(number, text, num_end);
    number[num_end] = '\0';
    double v = strtod_c(number);

    for (const char *suffix = text + num_end; *suffix;) {
        const str_size_unit_t *hit = NULL;
        for (const str_size_unit_t *u = table; u->name; u++) {
            if (strncasecmp(suffix, u->name, strlen(u->name)) == 0) {
                hit = u;
                break;
            }
        }
        if (!hit)
            return 0;
        v *= double(hit->factor);
        suffix += strlen(hit->name);
    }
    // A count the u64 cannot hold is refused rather than cut or wrapped.
    if (!(v >= 0) || v >= 18446744073709551616.0)
        return 0;
    return u64(v);
}

u64 str_parse_size(const char *text)
{
    return str_parse_size_imp(text, str_size_units);
}

char *str_fmt_size_imp(u64 value, u64 unit, char *buf, u32 size)
{
    if (!buf || !size)
        return buf;
    if (value == 0) {
        str_safecopy2(buf, size, "0");
        return buf;
    }
    if (unit) {
        // Rounded quotient without the sum that wraps near 2^64.
        u64 q = value / unit + (value % unit >= unit - unit / 2 ? 1 : 0);
        str_sprintf_s2(buf, size, "%llu", (unsigned long long)q);
        return buf;
    }
    static const char letters[] = "KMGTPEZY";
    u32 n = 0;
    u32 tenths = 0;
    while (value > 1023 && n < 8) {
        tenths = u32(((value & 1023) * 10 + 512) >> 10);
        value >>= 10;
        n++;
    }
    unsigned long long v = value;
    if (n == 0)
        str_sprintf_s2(buf, size, "%llu", v);
    else if (tenths == 10)
        str_sprintf_s2(buf, size, "%llu%c", v + 1, letters[n - 1]);
    else if (tenths == 0)
        str_sprintf_s2(buf, size, "%llu%c", v, letters[n - 1]);
    else
        str_sprintf_s2(buf, size, "%llu.%u%c", v, tenths, letters[n - 1]);
    return buf;
}

const char *str_fmt_size(u64 value, u64 unit)
{
    // Per thread: session threads format sizes at the same time.
    static thread_local char buf[SIZE_BUF];
    return str_fmt_size_imp(value, unit, buf, sizeof(buf));
}

char *str_size_text_normalize(char *text, u32 size)
{
    if (!text || !size)
        return text;
    return str_fmt_size_imp(str_parse_size(text), 0, text, size);
}

char *str_size_text_to_human(const char *text, char *out, u32 size)
{
    if (!out || !size)
        return out;
    return str_fmt_size_imp(str_parse_size(text), 0, out, size);
}

char *str_fmt_ms(u64 ms, char *out, u32 size)
{
    if (ms == UINT64_MAX)
        str_safecopy2(out, size, "N/A");
    else if (ms < 1000)
        str_sprintf_s2(out, size, "%u ms", u32(ms));
    else
        str_sprintf_s2(out, size, "%0.3f s", double(ms) / 1000.0);
    return out;
}

char *str_fmt_ns(u64 ns, char *out, u32 size)
{
    if (ns == UINT64_MAX)
        str_safecopy2(out, size, "N/A");
    else if (ns <= 999)
        str_sprintf_s2(out, size, "%u ns", u32(ns));
    else if (ns <= 999999)
        str_sprintf_s2(out, size, "%0.3f us", double(ns) / 1000.0);
    else if (ns <= 999999999)
        str_sprintf_s2(out, size, "%0.3f ms", double(ns) / 1000000.0);
    else
        str_sprintf_s2(out, size, "%0.3f s", double(ns) / 1000000000.0);
    return out;
}

char *str_fmt_duration_words(double seconds, char *out, u32 size)
{
    if (!out || !size || !finite_i64(seconds))
        return out;
    long long whole = (long long)seconds;
    if (whole < 0)
        return out;
    out[0] = '\0';
    long long days = whole / 86400;
    long long rest = whole % 86400;
    long long hours = rest / 3600;
    rest %= 3600;
    if (days > 0)
        strcat_printf2(out, size, "%lld day%s ", days, plural(days));
    if (hours > 0)
        strcat_printf2(out, size, "%lld hour%s ", hours, plural(hours));
    if (rest >= 60) {
        strcat_printf2(out, size, "%lld minute%s", rest / 60, plural(rest / 60));
        return out;
    }
    double secs = double(rest) + (seconds - double(whole));
    strcat_printf2(out, size, "%0.3f second%s", secs, secs > 1.0 ? "s" : "");
    return out;
}

char *str_fmt_duration_clock(double seconds, char *out, u32 size)
{
    if (!out || !size)
        return out;
    if (!finite_i64(seconds)) {
        out[0] = '\0';
        return out;
    }
    long long whole = (long long)seconds;
    long long days = whole / 86400;
    long long hours = whole % 86400 / 3600;
    long long minutes = whole % 3600 / 60;
    long long secs = whole % 60;
    char frac_text[64];
    str_sprintf_s2(frac_text, sizeof(frac_text), "%.3f", seconds);
    const char *frac = strchr(frac_text, '.');
    if (!frac)
        frac = "";
    if (days)
        str_sprintf_s2(out, size, "%lld_%02lld:%02lld:%02lld%s", days, hours, minutes, secs, frac);
    else if (hours)
        str_sprintf_s2(out, size, "%02lld:%02lld:%02lld%s", hours, minutes, secs, frac);
    else
        str_sprintf_s2(out, size, "%02lld:%02lld%s", minutes, secs, frac);
    return out;
}

char *str_fmt_hours_words(u64 hours, char *out, u32 size)
{
    if (!out || !size)
        return out;
    out[0] = '\0';
    unsigned long long years = hours / 8760;
    unsigned long long rest = hours % 8760;
    unsigned long long months = rest / 720;
    rest %= 720;
    if (years)
        strcat_printf2(out, size, "%llu year%s ", years, years >= 2 ? "s" : "");
    if (months)
        strcat_printf2(out, size, "%llu month%s ", months, months >= 2 ? "s" : "");
    if (rest >= 24) {
        unsigned long long days = rest / 24;
        strcat_printf2(out, size, "%llu day%s ", days, days >= 2 ? "s" : "");
        rest %= 24;
    }
    strcat_printf2(out, size, "%llu hour%s ", rest, rest >= 2 ? "s" : "");
    return out;
}

char *str_fmt_speed(double bytes_per_second, char *out, u32 size)
{
    double v = bytes_per_second;
    if (v > 1073741824.0)
        str_sprintf_s2(out, size, "%0.3fGB/S", v / 1073741824.0);
    else if (v > 1048576.0)
        str_sprintf_s2(out, size, "%0.2fMB/S", v / 1048576.0);
    else if (v > 1024.0)
        str_sprintf_s2(out, size, "%0.1fKB/S", v / 1024.0);
    else
        str_sprintf_s2(out, size, "%0.0fB/S", v);
    return out;
}

char *str_fmt_count_units(u64 n, char *out, u32 size)
{
    if (n < 1000)
        str_sprintf_s2(out, size, "%llu B", (unsigned long long)n);
    else if (n < 10000)
        str_sprintf_s2(out, size, "%0.2f Q", double(n) / 1000.0);
    else if (n < 100000000)
        str_sprintf_s2(out, size, "%0.2f W", double(n) / 10000.0);
    else
        str_sprintf_s2(out, size, "%0.2f Y", double(n) / 100000000.0);
    return out;
}

u64 str_version_parse(const char *text)
{
    if (!text)
        return 0;
    str_vector_t parts;
    str_vector_init(&parts, 0);
    u64 packed = 0;
    if (str_split(text, ".", &parts) == 0 && parts.count >= 1 && parts.count <= 4) {
        for (u32 i = 0; i < parts.count; i++) {
            // Sign-extended on purpose: a part outside 0..65535 spills into
            // the fields above it, as the packed form always has.
            u64 part = u64(i64(str_atoi(parts.items[i])));
            if (i == 0 && part == 0)
                break;
            packed |= part << (48 - 16 * i);
        }
    }
    str_vector_clear(&parts);
    return packed;
}

int str_version_cmp(const char *a, const char *b)
{
    u64 va = str_version_parse(a);
    u64 vb = str_version_parse(b);
    return va < vb ? -1 : va > vb ? 1 : 0;
}
