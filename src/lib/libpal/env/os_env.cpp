#include "libpal/env/os_env.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/string/str_fmt.h"
#include "libpal/string/str_num.h"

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
    return v ? u32(str_parse_size(v)) : 0;
}
