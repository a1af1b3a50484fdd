// Answer helpers of the ioctl namespace's operations.
#include "libkpmo/server/sd_ns.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int sd_ioctl2_text(sd_ns_out_t *out, const char *fmt, ...)
{
    out->len = 0;
    if (out->buf == nullptr || out->cap == 0)
        return 0;
    va_list va;
    va_start(va, fmt);
    // vsnprintf: a room too small is the client's choice, not a fault here.
    const int n = vsnprintf(out->buf, out->cap, fmt, va);
    va_end(va);
    // A text that does not fit becomes the empty text.
    if (n < 0 || (u32)n >= out->cap) {
        out->buf[0] = '\0';
        out->len = 1;
    } else {
        out->len = (u32)n + 1;
    }
    return 0;
}

int sd_ns_put(sd_ns_out_t *out, const void *p, u32 n)
{
    if (n == 0)
        return 0;
    if (out->buf == nullptr || out->len > out->cap || n > out->cap - out->len)
        return -1;
    memcpy(out->buf + out->len, p, n);
    out->len += n;
    return 0;
}

void sd_ns_wrote(sd_ns_out_t *out, u32 n)
{
    // A count beyond the buffer cannot be what was written: nothing is.
    out->len = out->buf != nullptr && n <= out->cap ? n : 0;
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
