#include "libpal/string/str_escape.h"

#include <array>
#include <cstring>
#include <string_view>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_search.h"
#include "libpal/string/str_zz.h"

namespace
{

void chk_fail(const char *text, int line, const char *func)
{
    pl_assert_log(KP_LOG_TAG, __FILE__, line, func, text, 1);
    pl_dump_stack();
}

#define CHK_TEXT(cond, text)                                                                       \
    (__builtin_expect(!!(cond), 1) ? true : (chk_fail(text, __LINE__, __func__), false))

// Heap results are bounded by what the 32-bit allocator can give.
constexpr size_t kMaxHeap = 0x7FFFFFFFu;

constexpr char kHexUpper[] = "0123456789ABCDEF";

using ByteSet = std::array<u32, 8>;

constexpr ByteSet make_set(std::string_view extra, bool all_but_unreserved)
{
    ByteSet s{};
    for (int c = 0; c < 256; c++) {
        bool esc = c < 0x20 || c >= 0x7F;
        if (all_but_unreserved) {
            bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
            esc = !keep;
        }
        if (extra.find(char(c)) != std::string_view::npos)
            esc = true;
        if (esc)
            s[c >> 5] |= 1u << (c & 31);
    }
    return s;
}

constexpr std::array<ByteSet, 4> kUriTables = {
    make_set(" #%?", false),
    make_set(" #%&+;=?", false),
    make_set("", true),
    make_set(" \"#%'", false),
};

bool in_set(const ByteSet &s, u8 c)
{
    return (s[c >> 5] >> (c & 31)) & 1u;
}

int hex_val(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_octal(char c)
{
    return c >= '0' && c <= '7';
}

void log_unknown_escape(u8 c)
{
    if (c >= 0x21 && c <= 0x7E)
        LOGE("unknown escape sequence: '\\%c'\n", c);
    else
        LOGE("unknown escape sequence: '\\x%x'", c);
}

// One escaped piece of at most 6 characters.
struct Piece {
    char s[8];
    u32 n;
};

// next: the byte after c, or -1 at the end.
Piece json_piece(u8 c, int)
{
    Piece p{};
    switch (c) {
    case '"':
    case '\\':
        p = {{'\\', char(c)}, 2};
        break;
    case 8:
        p = {{'\\', 'b'}, 2};
        break;
    case 9:
        p = {{'\\', 't'}, 2};
        break;
    case 10:
        p = {{'\\', 'n'}, 2};
        break;
    case 12:
        p = {{'\\', 'f'}, 2};
        break;
    case 13:
        p = {{'\\', 'r'}, 2};
        break;
    default:
        if (c < 0x20)
            p = {{'\\', 'u', '0', '0', kHexUpper[c >> 4], kHexUpper[c & 15]}, 6};
        else
            p = {{char(c)}, 1};
    }
    return p;
}

Piece tab_piece(u8 c, int next)
{
    switch (c) {
    case '\\':
        return {{'\\', '\\'}, 2};
    case 0:
        // A reader takes up to three octal digits: an octal digit after a
        // short \0 would join it and make another byte.
        if (next >= '0' && next <= '7')
            return {{'\\', '0', '0', '0'}, 4};
        return {{'\\', '0'}, 2};
    case 8:
        return {{'\\', 'b'}, 2};
    case 9:
        return {{'\\', 't'}, 2};
    case 10:
        return {{'\\', 'n'}, 2};
    case 12:
        return {{'\\', 'f'}, 2};
    case 13:
        return {{'\\', 'r'}, 2};
    default:
        if (c < 0x20)
            return {{'\\', char(c)}, 2};
        return {{char(c)}, 1};
    }
}

// The escape core shared by the JSON and tab forms (see the header).
template <Piece (*piece)(u8, int)> size_t escape_core(char *out, u32 size, const char *in, size_t n)
{
    size_t pos = 0;
    for (size_t i = 0; i < n; i++) {
        Piece p = piece(u8(in[i]), i + 1 < n ? int(u8(in[i + 1])) : -1);
        if (out && size != 0 && pos + p.n + 1 > size) {
            // The strict append logs the overflow and leaves out empty.
            out[pos] = '\0';
            p.s[p.n] = '\0';
            str_safecat(out, size, p.s);
            out[0] = '\0';
            return 0;
        }
        if (out)
            memcpy(out + pos, p.s, p.n);
        pos += p.n;
    }
    if (out)
        out[pos] = '\0';
    return pos + 1;
}

// Heap form of a core: exactly the size it reports.
template <Piece (*piece)(u8, int)> char *escape_dup(const char *in, size_t n)
{
    if (!in || n == 0)
        return os_strdup_empty();
    size_t need = escape_core<piece>(nullptr, 0, in, n);
    if (need > kMaxHeap)
        return nullptr;
    auto *out = static_cast<char *>(os_malloc(u32(need)));
    if (out)
        escape_core<piece>(out, 0, in, n);
    return out;
}

// True when [p, p + strlen(p)] overlaps [out, out + size).
bool overlaps(const char *p, const char *out, u32 size)
{
    return p < out + size && out < p + strlen(p) + 1;
}

// The shell word for t written to dst (when not NULL), without a NUL;
// returns its length. An empty text is the word '': as nothing, it would
// vanish from the line and shift the arguments behind it.
size_t shell_word(std::string_view t, char *dst)
{
    size_t w = 0;
    auto put = [&](std::string_view piece) {
        if (dst)
            memcpy(dst + w, piece.data(), piece.size());
        w += piece.size();
    };
    if (t.empty())
        put("''");
    for (size_t i = 0; i < t.size();) {
        size_t j = i;
        if (t[i] == '\'') {
            while (j < t.size() && t[j] == '\'')
                j++;
            if (j - i == 1) {
                put("\\'");
            } else {
                put("\"");
                put(t.substr(i, j - i));
                put("\"");
            }
        } else {
            while (j < t.size() && t[j] != '\'')
                j++;
            put("'");
            put(t.substr(i, j - i));
            put("'");
        }
        i = j;
    }
    return w;
}

} // namespace

// ---- URL escapes ------------------------------------------------------------

size_t str_escape_uri_imp(char *out, const char *in, size_t n, int table)
{
    const ByteSet &set = kUriTables[size_t(table) & 3];
    size_t pos = 0;
    for (size_t i = 0; i < n; i++) {
        u8 c = u8(in[i]);
        if (in_set(set, c)) {
            if (out) {
                out[pos] = '%';
                out[pos + 1] = kHexUpper[c >> 4];
                out[pos + 2] = kHexUpper[c & 15];
            }
            pos += 3;
        } else {
            if (out)
                out[pos] = char(c);
            pos++;
        }
    }
    if (out)
        out[pos] = '\0';
    return pos + 1;
}

int str_escape_url_args(const char *in, char *out, u32 size)
{
    if (!out || size == 0)
        return -1;
    if (!in)
        in = "";
    const size_t n = strlen(in);
    const size_t rlen = str_escape_uri_imp(nullptr, in, n, STR_URI_TABLE_ARGS);
    if (!CHK_TEXT(rlen <= size, "rlen<=bsize")) {
        out[0] = '\0';
        return -1;
    }
    str_escape_uri_imp(out, in, n, STR_URI_TABLE_ARGS);
    return 0;
}

char *str_escape_url_args_dup(const char *in)
{
    if (!in)
        in = "";
    const size_t n = strlen(in);
    const size_t need = str_escape_uri_imp(nullptr, in, n, STR_URI_TABLE_ARGS);
    if (need > kMaxHeap)
        return nullptr;
    auto *out = static_cast<char *>(os_malloc(u32(need)));
    if (out)
        str_escape_uri_imp(out, in, n, STR_URI_TABLE_ARGS);
    return out;
}

int str_unescape_uri_imp(const char *in, char *out, u32 size, int stop_at_query)
{
    if (!out || size == 0)
        return -1;
    if (!in)
        in = "";
    const size_t len = strlen(in) + 1;
    if (!CHK_TEXT(len <= size, "len<=bsize")) {
        out[0] = '\0';
        return -1;
    }
    // Decoding never lengthens the text, so out (len <= size) cannot overflow;
    // out may be in itself.
    const char *p = in;
    char *w = out;
    while (*p != '\0') {
        char c = *p;
        if (c == '%') {
            if (p[1] == '\0')
                break;
            int hi = hex_val(p[1]);
            if (hi < 0) {
                // A stray '%' is dropped; the character behind it is kept.
                c = p[1];
                p += 2;
            } else if (p[2] == '\0') {
                break;
            } else {
                int lo = hex_val(p[2]);
                p += 3;
                if (lo < 0)
                    continue;
                c = char(hi * 16 + lo);
            }
        } else {
            p++;
        }
        *w++ = c;
        if (stop_at_query && c == '?')
            break;
    }
    *w = '\0';
    return 0;
}

int str_unescape_url_args(const char *in, char *out, u32 size)
{
    return str_unescape_uri_imp(in, out, size, 0);
}

int str_unescape_uri(const char *in, char *out, u32 size)
{
    return str_unescape_uri_imp(in, out, size, 1);
}

// ---- Backslash sequences ----------------------------------------------------

int str_unescape_get_chr(const char **pp)
{
    const char *p = *pp;
    if (!p || *p == '\0')
        return -1;
    if (*p != '\\') {
        *pp = p + 1;
        return u8(*p);
    }
    p++;
    const char c = *p;
    if (c == '\0') {
        log_unknown_escape(0);
        *pp = p;
        return -1;
    }
    p++;
    int v;
    switch (c) {
    case 'a':
        v = 7;
        break;
    case 'b':
        v = 8;
        break;
    case 'e':
        v = 27;
        break;
    case 'f':
        v = 12;
        break;
    case 'n':
        v = 10;
        break;
    case 'r':
        v = 13;
        break;
    case 't':
        v = 9;
        break;
    case 'v':
        v = 11;
        break;
    case '\\':
    case '\'':
    case '"':
    case '?':
        v = u8(c);
        break;
    case 'x':
    case 'u':
    case 'U': {
        // Any number of digits: kept modulo 2^31, so the low 8 bits callers
        // use are exact and the result never looks like the end (-1).
        u32 acc = 0;
        for (int d; (d = hex_val(*p)) >= 0; p++)
            acc = (acc << 4) | u32(d);
        v = int(acc & 0x7FFFFFFFu);
        break;
    }
    default:
        if (is_octal(c)) {
            v = c - '0';
            for (int k = 0; k < 2 && is_octal(*p); k++, p++)
                v = v * 8 + (*p - '0');
        } else {
            log_unknown_escape(u8(c));
            v = u8(c);
        }
    }
    *pp = p;
    return v;
}

char *str_unescape_cstr_buf(const char *text, char *out, u32 size, u32 *len)
{
    if (len)
        *len = 1;
    if (!out || size == 0)
        return out;
    if (!text) {
        out[0] = '\0';
        return out;
    }
    u32 pos = 0;
    const char *p = text;
    for (int v; (v = str_unescape_get_chr(&p)) >= 0;) {
        if (pos + 1 >= size) {
            LOGE("blen=%d error: too small", int(size));
            out[0] = '\0';
            return out;
        }
        out[pos++] = char(v);
    }
    out[pos] = '\0';
    if (len)
        *len = pos + 1;
    return out;
}

char *str_unescape_cstr_dup(const char *text, u32 *len)
{
    if (len)
        *len = 1;
    if (!text)
        return os_strdup_empty();
    const size_t n = strlen(text);
    if (n >= kMaxHeap)
        return nullptr;
    auto *out = static_cast<char *>(os_malloc(u32(n + 1)));
    if (out)
        str_unescape_cstr_buf(text, out, u32(n + 1), len);
    return out;
}

char *str_unescape_cstr(char *text, u32 *len)
{
    if (len)
        *len = 1;
    if (!text)
        return text;
    // Every sequence is at least as long as the byte it gives, so the write
    // position never passes the read position: no scratch copy is needed.
    const char *p = text;
    char *w = text;
    for (int v; (v = str_unescape_get_chr(&p)) >= 0;)
        *w++ = char(v);
    *w = '\0';
    if (len)
        *len = u32(w - text) + 1;
    return text;
}

int str_parse_c_escape(const char **pp)
{
    const char *p = *pp;
    if (is_octal(p[0])) {
        int v = p[0] - '0';
        int k = 1;
        if (is_octal(p[1])) {
            v = v * 8 + (p[1] - '0');
            k = 2;
            if (is_octal(p[2]) && v * 8 + (p[2] - '0') <= 255) {
                v = v * 8 + (p[2] - '0');
                k = 3;
            }
        }
        *pp = p + k;
        return v;
    }
    static constexpr std::string_view kLetters = "abfnrtv\\";
    static constexpr char kValues[] = {7, 8, 12, 10, 13, 9, 11, '\\'};
    size_t i = p[0] ? kLetters.find(p[0]) : std::string_view::npos;
    if (i == std::string_view::npos)
        return '\\';
    *pp = p + 1;
    return kValues[i];
}

char *str_unescape_csv_dup(const char *text)
{
    if (!text)
        return nullptr;
    size_t n = strlen(text);
    const char *start = text;
    if (n >= 2 && text[0] == '"' && text[n - 1] == '"') {
        start++;
        n -= 2;
    }
    if (n >= kMaxHeap)
        return nullptr;
    char *out = os_strndup(start, u32(n));
    if (out)
        str_unescape_cstr(out, nullptr);
    return out;
}

// ---- JSON, tab and CSV ------------------------------------------------------

size_t str_escape_json_imp(char *out, u32 size, const char *in, size_t n)
{
    return escape_core<json_piece>(out, size, in, n);
}

size_t str_escape_tab_imp(char *out, u32 size, const char *in, size_t n)
{
    return escape_core<tab_piece>(out, size, in, n);
}

char *str_escape_json(const char *in, char *out, u32 size)
{
    pl_assert_msg(out != nullptr, "dst!=NULL");
    out[0] = '\0';
    if (in && in[0])
        str_escape_json_imp(out, size, in, strlen(in));
    return out;
}

char *str_escape_json_dup(const char *in)
{
    return escape_dup<json_piece>(in, in ? strlen(in) : 0);
}

char *str_escape_tab_buf(const char *in, char *out, u32 size)
{
    pl_assert_msg(out != nullptr, "dst!=NULL");
    out[0] = '\0';
    if (in && in[0])
        str_escape_tab_imp(out, size, in, strlen(in));
    return out;
}

char *str_escape_tab_dup_n(const char *in, size_t n)
{
    return escape_dup<tab_piece>(in, n);
}

char *str_escape_tab_dup(const char *in)
{
    return escape_dup<tab_piece>(in, in ? strlen(in) : 0);
}

char *str_escape_tab_zz_buf(const char *zz, u32 max, char *out, u32 size)
{
    pl_assert_msg(out != nullptr, "dst!=NULL");
    out[0] = '\0';
    int len = zz ? str_zz_len(zz, max) : 0;
    if (len < 0) {
        LOGE("[%s] error: not zz end", __func__);
        pl_dump_stack();
    }
    if (len <= 0) {
        str_safecopy(out, size, "\\0\\0");
        return out;
    }
    str_escape_tab_imp(out, size, zz, size_t(len) + 2);
    return out;
}

char *str_csv_quote_imp(const char *in, char *out, u32 size)
{
    out[0] = '\0';
    const size_t n = strlen(in);
    const size_t nsize = str_escape_json_imp(nullptr, 0, in, n);
    if (!CHK_TEXT(size >= nsize + 2, "dsize >= (nsize + 2)"))
        return out;
    str_escape_json_imp(out, 0, in, n);
    const size_t len = nsize - 1;
    if (out[0] != '"' && memchr(out, ',', len)) {
        memmove(out + 1, out, len);
        out[0] = '"';
        out[len + 1] = '"';
        out[len + 2] = '\0';
    }
    return out;
}

char *str_escape_csv(const char *in, char *out, u32 size)
{
    pl_assert_msg(out != nullptr, "dst!=NULL");
    if (size > 0)
        out[0] = '\0';
    if (!in || !in[0] || size == 0)
        return out;
    return str_csv_quote_imp(in, out, size);
}

char *str_escape_csv_dup(const char *in)
{
    if (!in || !in[0])
        return os_strdup_empty();
    const size_t nsize = str_escape_json_imp(nullptr, 0, in, strlen(in));
    if (nsize + 2 > kMaxHeap)
        return nullptr;
    auto *out = static_cast<char *>(os_malloc(u32(nsize + 2)));
    if (out)
        str_csv_quote_imp(in, out, u32(nsize + 2));
    return out;
}

// ---- Quoting ----------------------------------------------------------------

char *str_quote_if_imp(const char *text, char *out, u32 size, char quote, const char *chars)
{
    if (!out || size == 0)
        return out;
    if (!text || !text[0]) {
        str_sprintf_s(out, size, "%c%c", quote, quote);
        return out;
    }
    // The formatted forms must not read from the buffer they write.
    char *copy = nullptr;
    if (overlaps(text, out, size)) {
        copy = os_strdup(text);
        if (!copy) {
            out[0] = '\0';
            return out;
        }
        text = copy;
    }
    if (strpbrk(text, chars) && text[0] != quote)
        str_sprintf_s(out, size, "%c%s%c", quote, text, quote);
    else
        str_safecopy(out, size, text);
    os_free(copy);
    return out;
}

char *str_quote_dq_buf(const char *text, char *out, u32 size)
{
    return str_quote_if_imp(text, out, size, '"', " \t;");
}

char *str_quote_sq_buf(const char *text, char *out, u32 size)
{
    return str_quote_if_imp(text, out, size, '\'', " \t;");
}

char *str_quote_dq_var_buf(const char *text, char *out, u32 size)
{
    return str_quote_if_imp(text, out, size, '"', " \t$%;");
}

char *str_quote_sq_var_buf(const char *text, char *out, u32 size)
{
    return str_quote_if_imp(text, out, size, '\'', " \t$%;");
}

char *str_quote_ini_buf(const char *text, char *out, u32 size)
{
    return str_quote_if_imp(text, out, size, '"', " #;");
}

char *str_shell_quote_buf(const char *text, char *out, u32 size)
{
    if (!out || size == 0)
        return nullptr;
    std::string_view t(text ? text : "");
    // Sized first, so that nothing is written when the word does not fit.
    const size_t need = shell_word(t, nullptr);
    if (need + 1 > size) {
        out[0] = '\0';
        return nullptr;
    }
    // Built aside: text may lie in out.
    auto *tmp = static_cast<char *>(os_malloc(u32(need + 1)));
    if (!tmp) {
        out[0] = '\0';
        return nullptr;
    }
    shell_word(t, tmp);
    memcpy(out, tmp, need);
    out[need] = '\0';
    os_free(tmp);
    return out;
}

char *str_trim_quotes(char *text)
{
    if (!text)
        return text;
    size_t before;
    do {
        before = strlen(text);
        str_trim(text);
        str_strip_pair(text, '"', '"');
        str_strip_pair(text, '\'', '\'');
    } while (strlen(text) != before);
    return text;
}
