#include "libpal/string/str_utf.h"

#include <cerrno>
#include <cstring>

namespace
{

enum Status { OK = 0, ILLEGAL = 84, TRUNCATED = 22 };

constexpr u32 MAX_CP = 0x10FFFF;

bool is_surrogate(u32 cp)
{
    return cp >= 0xD800 && cp <= 0xDFFF;
}

u16 get16(const u8 *p, bool be)
{
    return be ? u16(p[0] << 8 | p[1]) : u16(p[1] << 8 | p[0]);
}

u32 get32(const u8 *p, bool be)
{
    return be ? u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]
              : u32(p[3]) << 24 | u32(p[2]) << 16 | u32(p[1]) << 8 | p[0];
}

void put32(u8 *p, u32 v, bool be)
{
    for (int i = 0; i < 4; i++)
        p[be ? i : 3 - i] = u8(v >> (24 - 8 * i));
}

bool is_cont(u8 b)
{
    return (b & 0xC0) == 0x80;
}

Status decode_utf8(const u8 *p, u32 left, u32 *cp, u32 *used)
{
    u8 b = p[0];
    if (b < 0x80) {
        *cp = b;
        *used = 1;
        return OK;
    }
    u32 len;
    u32 v;
    if ((b & 0xE0) == 0xC0) {
        len = 2;
        v = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        v = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        v = b & 0x07;
    } else {
        return ILLEGAL; // continuation byte or a 5- or 6-byte lead
    }
    if (left < len)
        return TRUNCATED;
    for (u32 i = 1; i < len; i++) {
        if (!is_cont(p[i]))
            return ILLEGAL;
    }
    if (b == 0xC0 || b == 0xC1)
        return ILLEGAL;
    if (b == 0xE0 && p[1] < 0xA0)
        return ILLEGAL;
    if (b == 0xED && p[1] >= 0xA0)
        return ILLEGAL;
    if (b == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF))
        return ILLEGAL;
    if (b == 0xF0 && p[1] < 0x90)
        return ILLEGAL;
    for (u32 i = 1; i < len; i++)
        v = v << 6 | (p[i] & 0x3F);
    *cp = v;
    *used = len;
    return OK;
}

Status decode_utf16(const u8 *p, u32 left, bool be, u32 *cp, u32 *used)
{
    if (left < 2)
        return TRUNCATED;
    u32 u = get16(p, be);
    if (u >= 0xDC00 && u <= 0xDFFF)
        return ILLEGAL;
    if (u >= 0xD800 && u <= 0xDBFF) {
        if (left < 4)
            return TRUNCATED;
        u32 lo = get16(p + 2, be);
        if (lo < 0xDC00 || lo > 0xDFFF)
            return ILLEGAL;
        *cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        *used = 4;
        return OK;
    }
    *cp = u;
    *used = 2;
    return OK;
}

Status decode(int enc, const u8 *p, u32 left, u32 *cp, u32 *used)
{
    Status st = OK;
    switch (enc) {
    case STR_ENC_UTF16BE:
    case STR_ENC_UTF16LE:
        st = decode_utf16(p, left, enc == STR_ENC_UTF16BE, cp, used);
        break;
    case STR_ENC_UTF32BE:
    case STR_ENC_UTF32LE:
    case STR_ENC_UCS4:
        if (left < 4)
            return TRUNCATED;
        if (enc == STR_ENC_UCS4)
            memcpy(cp, p, 4);
        else
            *cp = get32(p, enc == STR_ENC_UTF32BE);
        *used = 4;
        break;
    case STR_ENC_UTF8:
        st = decode_utf8(p, left, cp, used);
        break;
    default: // ASCII
        *cp = p[0] < 0x80 ? p[0] : 0xFFFD;
        *used = 1;
        break;
    }
    if (st == OK && (*cp > MAX_CP || is_surrogate(*cp)))
        return ILLEGAL;
    return st;
}

// Writes cp into out (at least 4 bytes); returns the length.
u32 encode(int enc, u32 cp, u8 *out)
{
    switch (enc) {
    case STR_ENC_UTF16BE:
    case STR_ENC_UTF16LE: {
        int code = enc == STR_ENC_UTF16BE ? 0 : 1;
        if (cp <= 0xFFFF) {
            str_wide_put16(out, u16(cp), code);
            return 2;
        }
        str_wide_put16(out, u16(0xD800 + ((cp - 0x10000) >> 10)), code);
        str_wide_put16(out + 2, u16(0xDC00 + ((cp - 0x10000) & 0x3FF)), code);
        return 4;
    }
    case STR_ENC_UTF32BE:
    case STR_ENC_UTF32LE:
        put32(out, cp, enc == STR_ENC_UTF32BE);
        return 4;
    case STR_ENC_UCS4:
        memcpy(out, &cp, 4);
        return 4;
    case STR_ENC_UTF8:
        return u32(str_utf8_put(reinterpret_cast<char *>(out), cp));
    default: // ASCII
        out[0] = cp < 0x80 ? u8(cp) : u8('?');
        return 1;
    }
}

bool known(int enc)
{
    return enc >= STR_ENC_UTF16BE && enc <= STR_ENC_ASCII;
}

} // namespace

int str_wide_utf8_conv(int from, int to, const char **in, u32 *in_left, char **out, u32 *out_left)
{
    if (!known(from) || !known(to)) {
        errno = 9;
        return -1;
    }
    if (!in || !*in || !in_left) {
        errno = 22;
        return -1;
    }
    bool counting = !out || !*out;
    if (!counting && !out_left) {
        errno = 22;
        return -1;
    }
    const u8 *p = reinterpret_cast<const u8 *>(*in);
    u32 left = *in_left;
    u8 *o = counting ? nullptr : reinterpret_cast<u8 *>(*out);
    u32 room = counting ? 0 : *out_left;
    u64 total = 0;
    int result_errno = 0;
    int rc = 0;

    while (left > 0) {
        u32 cp = 0;
        u32 used = 0;
        Status st = decode(from, p, left, &cp, &used);
        if (st != OK) {
            result_errno = st;
            rc = st == TRUNCATED ? 0 : -1;
            break;
        }
        u8 scratch[4];
        u32 n = encode(to, cp, scratch);
        if (!counting) {
            if (n > room) {
                result_errno = 7;
                rc = -1;
                break;
            }
            memcpy(o, scratch, n);
            o += n;
            room -= n;
        }
        total += n;
        if (total > u64(INT32_MAX)) {
            result_errno = 7;
            rc = -1;
            break;
        }
        p += used;
        left -= used;
    }

    *in = reinterpret_cast<const char *>(p);
    *in_left = left;
    if (!counting) {
        *out = reinterpret_cast<char *>(o);
        *out_left = room;
    }
    if (result_errno)
        errno = result_errno;
    return rc < 0 ? -1 : int(total);
}

namespace
{

// Bytes of a wide text with its zero unit; 0 when too long to convert.
u32 wide_bytes(const u16 *wide)
{
    u64 n = (u64(str_wlen(wide)) + 1) * 2;
    return n > u64(INT32_MAX) ? 0 : u32(n);
}

// Whole conversion of n bytes into out/size (out NULL: count). Returns the
// output byte count, or -1 on any error, truncation included.
int convert_all(int from, int to, const void *in, u32 n, void *out, u32 size)
{
    const char *ip = static_cast<const char *>(in);
    u32 il = n;
    char *op = static_cast<char *>(out);
    u32 ol = size;
    int r = str_wide_utf8_conv(from, to, &ip, &il, out ? &op : nullptr, &ol);
    if (r < 0 || il != 0)
        return -1;
    return r;
}

} // namespace

char *str_wide_to_utf8_buf(const u16 *wide, char *out, u32 size)
{
    if (!wide || !out)
        return NULL;
    u32 n = wide_bytes(wide);
    if (n == 0 || convert_all(STR_ENC_UTF16LE, STR_ENC_UTF8, wide, n, out, size) < 0) {
        if (size > 0)
            out[0] = '\0';
        return NULL;
    }
    return out;
}

char *str_wide_to_utf8(const u16 *wide, char *out, u32 size)
{
    if (out && size > 0)
        out[0] = '\0';
    str_wide_to_utf8_buf(wide, out, size);
    return out;
}

u16 *str_utf8_to_wide_buf(const char *text, u16 *out, u32 size)
{
    if (!text || !out)
        return NULL;
    size_t len = strlen(text) + 1;
    if (len > size_t(INT32_MAX) ||
        convert_all(STR_ENC_UTF8, STR_ENC_UTF16LE, text, u32(len), out, size) < 0) {
        if (size >= 2)
            out[0] = 0;
        return NULL;
    }
    return out;
}

u16 *str_utf8_to_wide(const char *text, u16 *out, u32 size)
{
    if (out && size >= 2)
        out[0] = 0;
    str_utf8_to_wide_buf(text, out, size);
    return out;
}

int str_wide_utf8_len(const u16 *wide)
{
    if (!wide)
        return -1;
    u32 n = wide_bytes(wide);
    return n == 0 ? -1 : convert_all(STR_ENC_UTF16LE, STR_ENC_UTF8, wide, n, nullptr, 0);
}

int str_utf8_wide_len(const char *text)
{
    if (!text)
        return -1;
    size_t len = strlen(text) + 1;
    if (len > size_t(INT32_MAX))
        return -1;
    return convert_all(STR_ENC_UTF8, STR_ENC_UTF16LE, text, u32(len), nullptr, 0);
}

int str_wide_to_utf8_n(char *out, u32 *size, const u16 *wide)
{
    if (!size || !wide)
        return 0;
    if (!out) {
        int need = str_wide_utf8_len(wide);
        if (need < 0)
            return 0;
        *size = u32(need);
        return 1;
    }
    return str_wide_to_utf8_buf(wide, out, *size) ? 1 : 0;
}

u32 str_wlen(const u16 *s)
{
    u32 n = 0;
    while (s[n])
        n++;
    return n;
}

u16 *str_wcpy(u16 *dst, const u16 *src)
{
    u32 i = 0;
    for (; src[i]; i++)
        dst[i] = src[i];
    dst[i] = 0;
    return dst;
}

u16 *str_wcat(u16 *dst, const u16 *src)
{
    str_wcpy(dst + str_wlen(dst), src);
    return dst;
}

int str_utf8_put(char *out, u32 cp)
{
    u8 b[4];
    int n;
    if (cp < 0x80) {
        b[0] = u8(cp);
        n = 1;
    } else if (cp < 0x800) {
        b[0] = u8(0xC0 | cp >> 6);
        b[1] = u8(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = u8(0xE0 | cp >> 12);
        b[1] = u8(0x80 | ((cp >> 6) & 0x3F));
        b[2] = u8(0x80 | (cp & 0x3F));
        n = 3;
    } else if (cp <= MAX_CP) {
        b[0] = u8(0xF0 | cp >> 18);
        b[1] = u8(0x80 | ((cp >> 12) & 0x3F));
        b[2] = u8(0x80 | ((cp >> 6) & 0x3F));
        b[3] = u8(0x80 | (cp & 0x3F));
        n = 4;
    } else {
        b[0] = '?';
        n = 1;
    }
    if (out)
        memcpy(out, b, size_t(n));
    return n;
}

void str_wide_put16(void *out, u16 unit, int code)
{
    u8 *p = static_cast<u8 *>(out);
    if (code == 0) {
        p[0] = u8(unit >> 8);
        p[1] = u8(unit);
    } else {
        p[0] = u8(unit);
        p[1] = u8(unit >> 8);
    }
}

char *str_iconv_to_utf8(const char *text, const char *charset)
{
    (void)text;
    (void)charset;
    return NULL;
}
