// Answer helpers of the ioctl namespace's operations.
#include "libkpmo/server/sd_ns.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

int sd_ioctl2_text(char *out, u32 *olen, const char *fmt, ...)
{
    if (out == nullptr || *olen == 0) {
        *olen = 0;
        return 0;
    }
    va_list va;
    va_start(va, fmt);
    // vsnprintf: a room too small is the client's choice, not a fault here.
    const int n = vsnprintf(out, *olen, fmt, va);
    va_end(va);
    // A text that does not fit becomes the empty text.
    if (n < 0 || (u32)n >= *olen) {
        out[0] = '\0';
        *olen = 1;
    } else {
        *olen = (u32)n + 1;
    }
    return 0;
}

u64 sd_ioctl2_id(const u8 *data, u32 len)
{
    char buf[32];
    u32 i = 0;
    while (i < len && data[i] != 0 && isspace(data[i]))
        i++;
    u32 n = 0;
    while (i < len && data[i] != 0 && !isspace(data[i])) {
        if (n + 1 >= sizeof(buf))
            return 0;
        buf[n++] = (char)data[i++];
    }
    while (i < len && data[i] != 0) {
        if (!isspace(data[i++]))
            return 0;
    }
    buf[n] = '\0';
    if (n == 0 || !isdigit((unsigned char)buf[0]))
        return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(buf, &end, 10);
    if (errno != 0 || *end != '\0')
        return 0;
    return v;
}
