#include "libpal/env/os_env.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/string/str_num.h"

namespace
{

// Byte counts with unit suffixes. Stand-in until the shared size-text
// reader exists; it follows the same table and rules.
struct size_unit_t {
    const char *name;
    u64 factor;
};

constexpr size_unit_t SIZE_UNITS[] = {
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
};

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

u64 parse_size(const char *text)
{
    if (!text)
        return 0;
    char c0 = text[0];
    if (c0 == '+' || c0 == '-' || c0 == ' ' || (c0 >= '\t' && c0 <= '\r'))
        return 0;
    size_t len = strlen(text);
    if (len > 256)
        return 0;
    size_t tail = len < 3 ? len : 3;
    size_t num_end = len;
    while (num_end > len - tail && is_letter(text[num_end - 1]))
        num_end--;
    if (num_end == len - tail && tail == 3)
        return 0; // three trailing letters
    char number[260];
    memcpy(number, text, num_end);
    number[num_end] = '\0';
    double v = atof(number);
    const char *suffix = text + num_end;
    while (*suffix) {
        const size_unit_t *hit = nullptr;
        for (const auto &u : SIZE_UNITS) {
            if (strncasecmp(suffix, u.name, strlen(u.name)) == 0) {
                hit = &u;
                break;
            }
        }
        if (!hit)
            return 0;
        v *= double(hit->factor);
        suffix += strlen(hit->name);
    }
    // Out-of-range doubles do not convert to an integer defined.
    if (!(v >= 0))
        return 0;
    if (v >= 18446744073709551616.0)
        return UINT64_MAX;
    return u64(v);
}

} // namespace

const char *os_getenv(const char *name)
{
    return name ? getenv(name) : NULL;
}

int os_setenv(const char *name, const char *value, int overwrite)
{
    if (!name || !value)
        return -1;
    return setenv(name, value, overwrite);
}

int os_unsetenv(const char *name)
{
    if (!name)
        return -1;
    return unsetenv(name);
}

int os_setenvf(const char *name, const char *fmt, ...)
{
    char value[256];
    va_list va;
    va_start(va, fmt);
    int n = vsnprintf(value, sizeof(value), fmt, va);
    va_end(va);
    if (n < 0)
        return -1;
    return os_setenv(name, value, 1);
}

i32 os_getenv_int(const char *name)
{
    const char *v = os_getenv(name);
    return v ? str_atoi(v) : 0;
}

u32 os_getenv_size(const char *name)
{
    const char *v = os_getenv(name);
    return v ? u32(parse_size(v)) : 0;
}
