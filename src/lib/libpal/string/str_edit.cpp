#include "libpal/string/str_edit.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_cmp.h"
#include "libpal/string/str_internal.h"
#include "libpal/string/str_search.h"
#include "libpal/utils/pl_rand.h"

namespace
{

// Largest text (with its NUL) the u32 allocator can hand out.
constexpr u64 max_alloc = 0xFFFFFFFFull;

void chk_fail(const char *expr, int line, const char *func)
{
    pl_assert_log(KP_LOG_TAG, __FILE__, line, func, expr, 1);
    pl_dump_stack();
}

// Keeps the characters for which drop(c) is false; returns text.
template <typename Drop> char *del_if(char *text, Drop drop)
{
    if (text == nullptr)
        return text;
    char *w = text;
    for (const char *r = text; *r; r++) {
        if (!drop(*r))
            *w++ = *r;
    }
    *w = 0;
    return text;
}

char *new_text(u64 len)
{
    if (len + 1 > max_alloc) {
        LOGE("len=%llu too long\n", static_cast<unsigned long long>(len));
        return nullptr;
    }
    return static_cast<char *>(os_malloc(u32(len + 1)));
}

inline unsigned char ascii_lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? u8(c + ('a' - 'A')) : c;
}

inline unsigned char ascii_upper(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? u8(c - ('a' - 'A')) : c;
}

} // namespace

char *str_trim_quote_chars(char *text)
{
    return str_trim_imp(text, str_is_quote_chr, 0);
}

char *str_trim_chr(char *text, char c)
{
    return str_trim_imp(text, nullptr, c);
}

char *str_rtrim_set(char *text, const char *set)
{
    if (text == nullptr || set == nullptr)
        return text;
    size_t len = strlen(text);
    while (len > 0 && u8(text[len - 1]) < 0x80 && strchr(set, text[len - 1]))
        len--;
    text[len] = 0;
    return text;
}

char *str_rtrim_blank(char *text)
{
    return str_rtrim_set(text, " \t\v\f");
}

char *str_rtrim_chr(char *text, char c)
{
    if (text == nullptr || c == 0)
        return text;
    size_t len = strlen(text);
    while (len > 0 && text[len - 1] == c)
        len--;
    text[len] = 0;
    return text;
}

char *str_del_chrs(char *text, const char *set)
{
    if (set == nullptr)
        return text;
    return del_if(text, [set](char c) { return strchr(set, c) != nullptr; });
}

char *str_del_each_chr(char *text, const char *set)
{
    return str_del_chrs(text, set);
}

char *str_del_chr(char *text, char c)
{
    return del_if(text, [c](char x) { return x == c; });
}

char *str_rdelchar(char *text, char c)
{
    pl_assert(text != NULL);
    char *p = c ? strrchr(text, c) : nullptr;
    if (p)
        memmove(p, p + 1, strlen(p + 1) + 1);
    return text;
}

char *str_squeeze_chr(char *text, char c)
{
    if (text == nullptr || c == 0)
        return text;
    char prev = 0;
    return del_if(text, [c, &prev](char x) {
        bool drop = x == c && prev == c;
        prev = x;
        return drop;
    });
}

char *str_strip_ends(char *text)
{
    if (text == nullptr)
        return text;
    size_t len = strlen(text);
    if (len <= 2) {
        text[0] = 0;
        return text;
    }
    memmove(text, text + 1, len - 2);
    text[len - 2] = 0;
    return text;
}

char *str_strip_pair(char *text, char first, char last)
{
    return str_is_enclosed(text, first, last) ? str_strip_ends(text) : text;
}

char *str_cut_suffix(char *text, const char *suffix)
{
    if (str_ends_with(text, suffix))
        text[strlen(text) - strlen(suffix)] = 0;
    return text;
}

char *str_del_range(char *text, u32 pos, u32 n)
{
    return str_copy_del_range(text, text, pos, n);
}

char *str_copy_del_range(char *dst, const char *text, u32 pos, u32 n)
{
    chk_assert_null(dst && text);
    size_t len = strlen(text);
    if (pos >= len) {
        if (dst != text)
            memmove(dst, text, len + 1);
        return dst;
    }
    size_t cut = n < len - pos ? n : len - pos;
    if (dst != text)
        memmove(dst, text, pos);
    memmove(dst + pos, text + pos + cut, len - pos - cut + 1);
    return dst;
}

int str_del_first_substr(char *text, const char *sub)
{
    if (text == nullptr || sub == nullptr || *sub == 0)
        return 0;
    char *p = strstr(text, sub);
    if (p == nullptr)
        return 0;
    size_t ls = strlen(sub);
    memmove(p, p + ls, strlen(p + ls) + 1);
    return 1;
}

char *str_reverse(char *text)
{
    if (text == nullptr)
        return text;
    size_t len = strlen(text);
    for (size_t a = 0, b = len; a + 1 < b; a++, b--) {
        char t = text[a];
        text[a] = text[b - 1];
        text[b - 1] = t;
    }
    return text;
}

char *str_wipe(char *text)
{
    if (text)
        explicit_bzero(text, strlen(text));
    return text;
}

char *str_tolower(char *text)
{
    for (char *p = text; p && *p; p++)
        *p = char(ascii_lower(u8(*p)));
    return text;
}

char *str_toupper(char *text)
{
    for (char *p = text; p && *p; p++)
        *p = char(ascii_upper(u8(*p)));
    return text;
}

char *str_replace_chr(char *text, char from, char to)
{
    return str_replace_chr_n(text, 0xFFFFFFFFu, from, to);
}

char *str_replace_chr_n(char *text, u32 n, char from, char to)
{
    if (text == nullptr || from == 0)
        return text;
    // Measured first: a `to` of NUL must not end the walk early.
    size_t len = strlen(text);
    for (size_t k = 0; k < len && n > 0; k++) {
        if (text[k] == from) {
            text[k] = to;
            n--;
        }
    }
    return text;
}

wchar_t *str_replace_wchr(wchar_t *text, wchar_t from, wchar_t to)
{
    if (text == nullptr || from == 0)
        return text;
    size_t len = wcslen(text);
    for (size_t k = 0; k < len; k++) {
        if (text[k] == from)
            text[k] = to;
    }
    return text;
}

char *str_set_last_chr(char *text, char c)
{
    if (text && *text)
        text[strlen(text) - 1] = c;
    return text;
}

int str_add_chr_not_exist_tail(char *text, u32 size, char c)
{
    chk_assert(text);
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == c)
        return 0;
    if (len + 2 <= size) {
        text[len] = c;
        text[len + 1] = 0;
        return 0;
    }
    // No room for one more: c takes the place of the last character that fits.
    if (!(len + 1 <= size || size >= 2)) {
        chk_fail("len+1 <= slen || slen >= 2", __LINE__, __func__);
        return -1;
    }
    if (size < 2) {
        // An empty text in a one-byte buffer: c cannot be stored at all.
        chk_fail("slen >= 2", __LINE__, __func__);
        return -1;
    }
    text[size - 2] = c;
    text[size - 1] = 0;
    return 0;
}

int str_prepend(char *text, u32 size, const char *prefix)
{
    return pl_nothrow<int>(-1, [&]() -> int {
        chk_assert(text && prefix);
        size_t lt = strlen(text), lp = strlen(prefix);
        if (u64(lt) + lp + 1 > size) {
            LOGE("len=%zu prefix len=%zu size=%u overflow\n", lt, lp, size);
            pl_dump_stack();
            return -1;
        }
        std::string head(prefix, lp); // prefix may lie inside the buffer
        memmove(text + lp, text, lt + 1);
        memcpy(text, head.data(), lp);
        return 0;
    });
}

char *str_concat_dup(const char *a, const char *b)
{
    if (a == nullptr)
        return nullptr;
    size_t la = strlen(a), lb = b ? strlen(b) : 0;
    char *r = new_text(u64(la) + lb);
    if (r == nullptr)
        return nullptr;
    memcpy(r, a, la);
    if (lb)
        memcpy(r + la, b, lb);
    r[la + lb] = 0;
    return r;
}

char *str_add_chr_dup(const char *text, char c)
{
    if (text == nullptr || c == 0)
        return nullptr;
    char tail[2] = {c, 0};
    return str_concat_dup(text, tail);
}

char *str_replace_imp(const char *text, const char *from, const char *to, u32 max, char *out,
                      u32 size)
{
    return pl_nothrow<char *>(nullptr, [&]() -> char * {
        chk_assert_null(text && from && to);
        chk_assert_null(from[0] != 0);
        size_t len = strlen(text), lf = strlen(from), lt = strlen(to);

        u64 count = 0;
        for (const char *p = strstr(text, from); p && (max == 0 || count < max);
             p = strstr(p + lf, from))
            count++;
        u64 new_len = u64(len) - count * lf + count * lt;

        char *dst;
        std::string scratch;
        if (out == nullptr) {
            dst = new_text(new_len);
            if (dst == nullptr)
                return nullptr;
        } else {
            if (new_len + 1 > size) {
                LOGE("len=%llu size=%u too small\n", static_cast<unsigned long long>(new_len),
                     size);
                return nullptr;
            }
            // Written beside the source when they share storage.
            auto o = reinterpret_cast<uintptr_t>(out), t = reinterpret_cast<uintptr_t>(text);
            bool overlap = o < t + len + 1 && t < o + size;
            if (overlap) {
                scratch.resize(size_t(new_len) + 1);
                dst = scratch.data();
            } else {
                dst = out;
            }
        }

        char *w = dst;
        const char *r = text;
        for (u64 k = 0; k < count; k++) {
            const char *p = strstr(r, from);
            memcpy(w, r, size_t(p - r));
            w += p - r;
            memcpy(w, to, lt);
            w += lt;
            r = p + lf;
        }
        memcpy(w, r, len - size_t(r - text) + 1);

        if (!scratch.empty())
            memcpy(out, scratch.data(), size_t(new_len) + 1);
        return out ? out : dst;
    });
}

char *str_replace_buf(const char *text, const char *from, const char *to, char *out, u32 size)
{
    chk_assert_null(out);
    return str_replace_imp(text, from, to, 0, out, size);
}

char *str_replace_dup(const char *text, const char *from, const char *to)
{
    return str_replace_imp(text, from, to, 0, nullptr, 0);
}

char *str_to_crlf_dup(const char *text)
{
    if (text == nullptr)
        return nullptr;
    size_t len = strlen(text);
    char *r = new_text(u64(len) * 2);
    if (r == nullptr)
        return nullptr;
    char *w = r;
    for (size_t k = 0; k < len; k++) {
        if (text[k] == '\r' && text[k + 1] == '\n') {
            *w++ = '\r';
            *w++ = '\n';
            k++;
        } else if (text[k] == '\r' || text[k] == '\n') {
            *w++ = '\r';
            *w++ = '\n';
        } else {
            *w++ = text[k];
        }
    }
    *w = 0;
    return r;
}

char *str_rand_passwd(char *out, u32 size, const char *extra, u32 classes)
{
    return pl_nothrow<char *>(nullptr, [&]() -> char * {
        struct passwd_class_t {
            u32 bit;
            const char *draw; // what is drawn from
            const char *test; // what counts as present
        };
        static const passwd_class_t table[] = {
            {STR_PASSWD_DIGITS, "3456789", "0123456789"},
            {STR_PASSWD_LOWER, "abcdefghjkmnpqrstuvwxy", "abcdefghijklmnopqrstuvwxyz"},
            {STR_PASSWD_UPPER, "ABCDEFGHJKLMNPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
            {STR_PASSWD_SYMBOLS, "!$&()*+,-._~", "!$&()*+,-._~"},
        };
        chk_assert_null(out);
        if (size < 2)
            return out;

        std::vector<const char *> draws, tests;
        for (const auto &c : table) {
            if (classes & c.bit) {
                draws.push_back(c.draw);
                tests.push_back(c.test);
            }
        }
        if (classes & STR_PASSWD_EXTRA) {
            if (extra == nullptr || extra[0] == 0) {
                LOGE("classes=0x%x without extra chars\n", classes);
                return nullptr;
            }
            draws.push_back(extra);
            tests.push_back(extra);
        }
        // Each class needs a place of its own, or the redraws below never end.
        if (tests.empty() || tests.size() > size - 1) {
            LOGE("classes=0x%x size=%u cannot be met\n", classes, size);
            return nullptr;
        }

        // The union as a set: a character listed twice is not drawn twice as often.
        std::string alphabet;
        bool seen[256] = {};
        for (const char *set : draws) {
            for (const char *p = set; *p; p++) {
                if (!seen[u8(*p)]) {
                    seen[u8(*p)] = true;
                    alphabet += *p;
                }
            }
        }

        for (;;) {
            if (pl_rand_text_strong(alphabet.c_str(), out, size) == nullptr)
                return nullptr;
            bool all = true;
            for (const char *t : tests)
                all = all && strpbrk(out, t) != nullptr;
            if (all)
                return out;
        }
    });
}
