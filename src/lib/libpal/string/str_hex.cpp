#include "libpal/string/str_hex.h"

#include <array>
#include <climits>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_num.h"

namespace
{

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Built at compile time, so concurrent first uses cannot race on it.
constexpr std::array<i8, 256> make_hex_table()
{
    std::array<i8, 256> t{};
    for (auto &v : t)
        v = -1;
    for (int c = '0'; c <= '9'; c++)
        t[c] = i8(c - '0');
    for (int c = 'a'; c <= 'f'; c++)
        t[c] = i8(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; c++)
        t[c] = i8(c - 'A' + 10);
    return t;
}
constexpr std::array<i8, 256> HEX_TABLE = make_hex_table();

inline int hex_val(char c)
{
    return HEX_TABLE[u8(c)];
}

inline bool is_dec(char c)
{
    return c >= '0' && c <= '9';
}

void encode_bytes(const u8 *in, size_t n, char *out)
{
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = HEX_DIGITS[in[i] >> 4];
        out[2 * i + 1] = HEX_DIGITS[in[i] & 0xf];
    }
    out[2 * n] = '\0';
}

// Decodes `pairs` pairs; false at the first bad digit.
bool decode_pairs(const char *hex, size_t pairs, u8 *out)
{
    for (size_t i = 0; i < pairs; i++) {
        int hi = hex_val(hex[2 * i]);
        int lo = hex_val(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = u8(hi << 4 | lo);
    }
    return true;
}

} // namespace

u8 str_hex_digit_val(int c)
{
    int v = HEX_TABLE[u8(c)];
    return v < 0 ? 255 : u8(v);
}

int str_hex_val_table(int c)
{
    return HEX_TABLE[u8(c)];
}

int str_hex_encode(const void *in, int n, char *out, u32 size)
{
    if (!in)
        return -1;
    size_t len = n < 0 ? strlen(static_cast<const char *>(in)) : size_t(n);
    if (len > size_t(INT_MAX - 1) / 2)
        return -1;
    size_t need = 2 * len + 1;
    if (!out)
        return int(need);
    if (need > size)
        return -1;
    encode_bytes(static_cast<const u8 *>(in), len, out);
    return int(2 * len);
}

char *str_hex_encode_dup(const void *in, int n)
{
    int need = str_hex_encode(in, n, NULL, 0);
    if (need < 0)
        return NULL;
    char *out = static_cast<char *>(os_malloc(u32(need)));
    if (!out)
        return NULL;
    if (str_hex_encode(in, n, out, u32(need)) < 0) {
        os_free(out);
        return NULL;
    }
    return out;
}

char *str_hex_encode_str_dup(const char *text)
{
    return str_hex_encode_dup(text, -1);
}

int str_hex_decode(const char *hex, int add_nul, void *out, u32 size)
{
    if (!hex)
        return -1;
    size_t len = strlen(hex);
    if (len % 2 || len / 2 >= size_t(INT_MAX))
        return -1;
    size_t bytes = len / 2;
    size_t need = bytes + (add_nul ? 1 : 0);
    if (!out)
        return int(need);
    if (need > size)
        return -1;
    u8 *ob = static_cast<u8 *>(out);
    if (!decode_pairs(hex, bytes, ob))
        return -1;
    if (add_nul)
        ob[bytes] = 0;
    return int(bytes);
}

int str_hex_decode(const char *hex, void *out, u32 size)
{
    return str_hex_decode(hex, 0, out, size);
}

void *str_hex_decode_dup(const char *hex, u32 *n)
{
    int need = str_hex_decode(hex, 0, NULL, 0);
    if (need < 0)
        return NULL;
    // One spare byte so that an empty result is still a valid block.
    void *out = os_malloc(u32(need) + 1);
    if (!out)
        return NULL;
    int got = str_hex_decode(hex, 0, out, u32(need));
    if (got < 0) {
        os_free(out);
        return NULL;
    }
    if (n)
        *n = u32(got);
    return out;
}

void *str_hex_decode_clean_dup(char *hex, u32 *n)
{
    if (!hex)
        return NULL;
    char *w = hex;
    for (const char *r = hex; *r; r++) {
        if (*r != ' ' && *r != '\t' && *r != '\r' && *r != '\n')
            *w++ = *r;
    }
    *w = '\0';
    return str_hex_decode_dup(hex, n);
}

char *str_hex_decode_str_dup(const char *hex)
{
    int need = str_hex_decode(hex, 1, NULL, 0);
    if (need < 0)
        return NULL;
    char *out = static_cast<char *>(os_malloc(u32(need)));
    if (!out)
        return NULL;
    if (str_hex_decode(hex, 1, out, u32(need)) < 0) {
        os_free(out);
        return NULL;
    }
    return out;
}

char *str_hex_decode_swapped_digits(const char *hex, int raw)
{
    if (!hex)
        return NULL;
    size_t len = strlen(hex);
    if (len == 0 || len % 2 || len >= UINT32_MAX)
        return NULL;
    for (size_t i = 0; i < len; i++) {
        if (raw ? hex_val(hex[i]) < 0 : !is_dec(hex[i]))
            return NULL;
    }
    char *out = static_cast<char *>(os_malloc(u32(len + 1)));
    if (!out)
        return NULL;
    for (size_t i = 0; i < len; i += 2) {
        out[i] = raw ? hex[i] : hex[i + 1];
        out[i + 1] = raw ? hex[i + 1] : hex[i];
    }
    out[len] = '\0';
    return out;
}

int str_hex_pattern_parse(const char *text, char *mask, u8 *values)
{
    if (!text)
        return -1;
    int n = 0;
    for (const char *p = text; *p;) {
        if (n == INT_MAX)
            return -1;
        if (*p == '?') {
            if (mask)
                mask[n] = '?';
            if (values)
                values[n] = 0;
            p++;
        } else {
            int hi = hex_val(p[0]);
            int lo = hi < 0 ? -1 : hex_val(p[1]); // p[1] is at worst the NUL
            if (hi < 0 || lo < 0)
                return -1;
            if (mask)
                mask[n] = '_';
            if (values)
                values[n] = u8(hi << 4 | lo);
            p += 2;
        }
        n++;
    }
    return n;
}

int str_hex_pattern_new(const char *text, char **mask, u32 *n, u8 **values)
{
    if (mask)
        *mask = NULL;
    if (values)
        *values = NULL;
    if (n)
        *n = 0;
    if (!mask || !values || !n)
        return -1;
    int count = str_hex_pattern_parse(text, NULL, NULL);
    if (count <= 0)
        return count;
    char *m = static_cast<char *>(os_malloc(u32(count)));
    u8 *v = static_cast<u8 *>(os_malloc(u32(count)));
    if (!m || !v) {
        os_free(m);
        os_free(v);
        return -1;
    }
    (void)str_hex_pattern_parse(text, m, v); // counted above
    *mask = m;
    *values = v;
    *n = u32(count);
    return count;
}

int str_bin_to_hex(const void *in, u32 n, char *out, u32 size)
{
    if (!out)
        return 0;
    if (!in || 2 * u64(n) + 1 > size) {
        if (size > 0)
            out[0] = '\0';
        return 0;
    }
    encode_bytes(static_cast<const u8 *>(in), n, out);
    return 1;
}

int str_hex_decode_n(const char *hex, u32 len, void *out, u32 size, u32 *n)
{
    if (n)
        *n = 0;
    if (!hex || !out)
        return 0;
    u8 *ob = static_cast<u8 *>(out);
    u32 pairs = len / 2;
    u32 done = 0;
    bool ok = len % 2 == 0;
    for (; done < pairs; done++) {
        if (done >= size) {
            ok = false; // a cut value is not the value that was asked for
            break;
        }
        if (!decode_pairs(hex + 2 * size_t(done), 1, ob + done)) {
            ok = false;
            break;
        }
    }
    if (n)
        *n = done;
    return ok ? 1 : 0;
}

int str_hex_bytes_parse(const char *text, u32 len, u8 *out, u32 max)
{
    if (!text || !out || len < 2 || len / 3 >= max)
        return -1;
    u32 count = 0;
    int hi = -1;
    for (u32 i = 0; i + 1 < len && text[i]; i++) {
        char c = text[i];
        if (c == ' ' || c == '-' || c == '.' || c == ':' || c == '_')
            continue;
        int v = hex_val(c);
        if (v < 0)
            return -1;
        if (hi < 0) {
            hi = v;
            continue;
        }
        if (count >= max)
            return -1;
        out[count++] = u8(hi << 4 | v);
        hi = -1;
    }
    return hi < 0 ? int(count) : -1; // a lone digit is half a byte
}

int str_hex_sep_decode(const char *text, char sep, u8 *out, u32 size)
{
    if (!text || !out)
        return -1;
    u32 count = 0;
    const char *p = text;
    while (*p) {
        if (hex_val(p[0]) < 0 || hex_val(p[1]) < 0)
            return 1;
        if (count >= size)
            return -1;
        char pair[3] = {p[0], p[1], '\0'};
        out[count++] = str_ato8x(pair);
        p += 2;
        if (sep && *p) {
            if (*p != sep)
                return 1;
            p++;
        }
    }
    return 0;
}
