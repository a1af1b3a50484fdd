#include "libpal/string/str_base64.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"

namespace
{

constexpr char ALPHA_STD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char ALPHA_URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr i8 DEC_BAD = -1;
constexpr i8 DEC_END = -2; // NUL, '=' or ','

constexpr std::array<i8, 256> make_decode_table()
{
    std::array<i8, 256> t{};
    for (auto &v : t)
        v = DEC_BAD;
    for (int i = 0; i < 64; i++) {
        t[u8(ALPHA_STD[i])] = i8(i);
        t[u8(ALPHA_URL[i])] = i8(i);
    }
    t[0] = DEC_END;
    t[u8('=')] = DEC_END;
    t[u8(',')] = DEC_END;
    return t;
}
constexpr std::array<i8, 256> DECODE = make_decode_table();

// The text shown in a failure line: the values encoded here are often login
// keys, challenges and proxy credentials, which must not reach the log.
constexpr const char *HIDDEN = "***";

void encode_body(const u8 *in, u32 n, char *out, const char *alpha, char pad)
{
    u32 i = 0;
    char *o = out;
    for (; i + 3 <= n; i += 3) {
        u32 v = u32(in[i]) << 16 | u32(in[i + 1]) << 8 | in[i + 2];
        o[0] = alpha[v >> 18];
        o[1] = alpha[(v >> 12) & 63];
        o[2] = alpha[(v >> 6) & 63];
        o[3] = alpha[v & 63];
        o += 4;
    }
    if (n - i == 1) {
        u32 v = u32(in[i]) << 16;
        o[0] = alpha[v >> 18];
        o[1] = alpha[(v >> 12) & 63];
        o[2] = pad;
        o[3] = pad;
        o += 4;
    } else if (n - i == 2) {
        u32 v = u32(in[i]) << 16 | u32(in[i + 1]) << 8;
        o[0] = alpha[v >> 18];
        o[1] = alpha[(v >> 12) & 63];
        o[2] = alpha[(v >> 6) & 63];
        o[3] = pad;
        o += 4;
    }
    *o = '\0';
}

} // namespace

int str_base64_encode_imp(const void *in_bytes, u32 n, char *out, u32 size, int urlsafe)
{
    // Names as in the logged expression.
    const void *ib = in_bytes;
    const char *ob = out;
    u64 in = n;
    u64 on = size;
    if (!(ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in)))) {
        pl_assert_log(KP_LOG_TAG, __FILE__, __LINE__, __func__,
                      "ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))", 1);
        pl_dump_stack();
        return -1;
    }
    encode_body(static_cast<const u8 *>(in_bytes), n, out, urlsafe ? ALPHA_URL : ALPHA_STD,
                urlsafe ? ',' : '=');
    return int(PL_BASE64_ENCODE_LEN(in) - 1);
}

int str_base64_encode(const void *in, u32 n, char *out, u32 size)
{
    return str_base64_encode_imp(in, n, out, size, 0);
}

int str_base64url_encode(const void *in, u32 n, char *out, u32 size)
{
    return str_base64_encode_imp(in, n, out, size, 1);
}

char *str_base64_encode_buf_imp(const char *text, char *out, u32 size, int urlsafe)
{
    int r = -1;
    if (text && out) {
        // Checked here so that a text too long for out (a peer's, often)
        // gives this one line and no stack dump.
        size_t len = strlen(text);
        if (len < UINT32_MAX / 4 && PL_BASE64_ENCODE_LEN(u64(len) + 1) <= size)
            r = str_base64_encode_imp(text, u32(len + 1), out, size, urlsafe);
    }
    if (r < 0) {
        if (out && size > 0)
            out[0] = '\0';
        LOGE("str_base64_encode ib=[%s] failed", HIDDEN);
    }
    return out;
}

char *str_base64_encode_buf(const char *text, char *out, u32 size)
{
    return str_base64_encode_buf_imp(text, out, size, 0);
}

char *str_base64url_encode_buf(const char *text, char *out, u32 size)
{
    return str_base64_encode_buf_imp(text, out, size, 1);
}

namespace
{

char *encode_alloc(const void *in, u32 n, int urlsafe)
{
    if (!in || n >= UINT32_MAX / 4)
        return NULL;
    u32 size = u32(PL_BASE64_ENCODE_LEN(u64(n)));
    char *out = static_cast<char *>(os_malloc(size));
    if (!out)
        return NULL;
    if (str_base64_encode_imp(in, n, out, size, urlsafe) < 0) {
        os_free(out);
        return NULL;
    }
    return out;
}

} // namespace

char *str_base64_encode_alloc(const void *in, u32 n)
{
    return encode_alloc(in, n, 0);
}

char *str_base64url_encode_alloc(const void *in, u32 n)
{
    return encode_alloc(in, n, 1);
}

namespace
{

// The decoder without its log line: -1 with *bad the refused character, or
// -1 with *bad -1 when out is full.
int decode_core(const char *text, void *out, u32 size, int *bad)
{
    u8 *ob = static_cast<u8 *>(out);
    *bad = -1;
    const u8 *p = reinterpret_cast<const u8 *>(text);
    u32 count = 0;

    // Whole groups of four valid characters, while they fit.
    for (;;) {
        i8 a = DECODE[p[0]];
        if (a < 0)
            break;
        i8 b = DECODE[p[1]];
        if (b < 0)
            break;
        i8 c = DECODE[p[2]];
        if (c < 0)
            break;
        i8 d = DECODE[p[3]];
        if (d < 0 || size - count < 3)
            break;
        u32 v = u32(a) << 18 | u32(b) << 12 | u32(c) << 6 | u32(d);
        ob[count] = u8(v >> 16);
        ob[count + 1] = u8(v >> 8);
        ob[count + 2] = u8(v);
        count += 3;
        p += 4;
        if (count > u32(INT32_MAX) - 3)
            return -1;
    }

    // The tail, one character at a time.
    u32 acc = 0;
    int bits = 0;
    for (;; p++) {
        i8 v = DECODE[*p];
        if (v == DEC_END)
            break;
        if (v == DEC_BAD) {
            *bad = *p;
            return -1;
        }
        acc = acc << 6 | u32(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (count >= size || count >= u32(INT32_MAX))
                return -1;
            ob[count++] = u8(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    return int(count);
}

// A peer's text: one line names the refused character, no stack dump.
void log_bad_char(int c)
{
    LOGE("invalid chr=0x%x [%c]", unsigned(c), char(c));
}

} // namespace

int str_base64_decode(const char *text, void *out, u32 size)
{
    const char *ib = text;
    u8 *ob = static_cast<u8 *>(out);
    chk_assert(ib && ob);
    int bad;
    int r = decode_core(text, out, size, &bad);
    if (bad >= 0)
        log_bad_char(bad);
    return r;
}

char *str_base64_decode_buf(const char *text, char *out, u32 size)
{
    int r = -1;
    int bad = -1;
    if (text && out && size > 0) {
        r = decode_core(text, out, size, &bad);
        if (r >= 0 && u32(r) < size)
            out[r] = '\0';
        else if (r > 0 && out[r - 1] != '\0')
            r = -1; // would leave a text without its NUL
    }
    if (r < 0) {
        if (out && size > 0)
            out[0] = '\0';
        // One line for one bad text.
        if (bad >= 0)
            log_bad_char(bad);
        else
            LOGE("str_base64_decode ib=[%s] failed", HIDDEN);
    }
    return out;
}

void *str_base64_decode_alloc(const char *text, u32 *n)
{
    const char *ib = text;
    u32 *on = n;
    pl_assert(ib != NULL);
    pl_assert(on != NULL);
    *n = 0;
    size_t len = strlen(text);
    if (len >= UINT32_MAX)
        return NULL;
    // One spare byte so that an empty text still gives a valid block.
    void *out = os_malloc(u32(len + 1));
    if (!out)
        return NULL;
    int r = str_base64_decode(text, out, u32(len + 1));
    if (r < 0) {
        os_free(out);
        return NULL;
    }
    *n = u32(r);
    return out;
}

u32 str_base64_encode_str(const char *text, char *out, u32 size)
{
    pl_assert(out != NULL && size > 0);
    size_t len = text ? strlen(text) : 0;
    u64 need = PL_BASE64_ENCODE_LEN(u64(len));
    if (!text || len >= UINT32_MAX / 4 || need > size) {
        out[0] = '\0';
        LOGE("buf_size=%u need_size=%llu\n", size, (unsigned long long)need);
        errno = ERANGE;
        return ERANGE;
    }
    (void)str_base64_encode_imp(text, u32(len), out, size, 0); // sized above
    return 0;
}
