#include "libpal/string/str_cmp.h"

#include <cstring>
#include <string_view>

#include "liblog/log.h"
#include "libpal/basic/verr.h"

namespace
{

// The literal texts of these assertions are the ones log readers know.
[[noreturn]] void assert_fail(const char *expr, int line, const char *func)
{
    pl_assert_log(KP_LOG_TAG, __FILE__, line, func, expr, 0);
    pl_assert_abort();
}

// ASCII only: bytes of 0x80 and above never fold, whatever the locale.
inline unsigned char fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? u8(c + ('a' - 'A')) : c;
}

inline bool same_chr(char a, char b, bool icase)
{
    return icase ? fold(u8(a)) == fold(u8(b)) : a == b;
}

inline bool is_word_chr(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool iequal_n(const char *a, const char *b, size_t n)
{
    for (size_t k = 0; k < n; k++) {
        if (fold(u8(a[k])) != fold(u8(b[k])))
            return false;
    }
    return true;
}

// Does text hold sub at its start (case per icase)? sub is not empty.
bool match_at(const char *text, const char *sub, bool icase)
{
    for (; *sub; text++, sub++) {
        if (*text == 0 || !same_chr(*text, *sub, icase))
            return false;
    }
    return true;
}

const char *find_sub(const char *text, const char *sub, bool icase)
{
    if (!icase)
        return strstr(text, sub);
    if (*sub == 0)
        return text;
    for (const char *p = text; *p; p++) {
        if (match_at(p, sub, true))
            return p;
    }
    return nullptr;
}

int list_find_imp(const char *word, const char *list, char sep, bool icase)
{
    if (word == nullptr || list == nullptr)
        return -1;
    std::string_view w(word);
    const char *item = list;
    for (;;) {
        const char *end = strchr(item, sep);
        if (sep == 0 || end == nullptr)
            end = item + strlen(item);
        size_t n = size_t(end - item);
        if (n == w.size() && (icase ? iequal_n(item, word, n) : memcmp(item, word, n) == 0))
            return 0;
        if (*end == 0)
            return -1;
        item = end + 1;
    }
}

bool holds_none_of(const char *text, const char *bad)
{
    return text == nullptr || strpbrk(text, bad) == nullptr;
}

} // namespace

int str_iequal(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    for (; *a && *b; a++, b++) {
        if (fold(u8(*a)) != fold(u8(*b)))
            return 0;
    }
    return *a == *b;
}

int str_starts_with(const char *text, const char *prefix)
{
    if (text == nullptr || prefix == nullptr)
        return 0;
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

int str_istarts_with(const char *text, const char *prefix)
{
    if (text == nullptr || prefix == nullptr)
        return 0;
    for (; *prefix; text++, prefix++) {
        if (*text == 0 || *text == ' ' || fold(u8(*text)) != fold(u8(*prefix)))
            return 0;
    }
    return 1;
}

int str_ends_with(const char *text, const char *suffix)
{
    if (text == nullptr || suffix == nullptr)
        return 0;
    size_t lt = strlen(text), ls = strlen(suffix);
    return ls <= lt && memcmp(text + lt - ls, suffix, ls) == 0;
}

int str_iends_with(const char *text, const char *suffix)
{
    if (text == nullptr || suffix == nullptr)
        return 0;
    size_t lt = strlen(text), ls = strlen(suffix);
    if (ls > lt)
        return 0;
    const char *tail = text + lt - ls;
    if (memchr(tail, ' ', ls) != nullptr)
        return 0;
    return iequal_n(tail, suffix, ls);
}

int str_is_enclosed(const char *text, char first, char last)
{
    if (text == nullptr)
        return 0;
    size_t len = strlen(text);
    return len >= 2 && text[0] == first && text[len - 1] == last;
}

int str_is_all_chr(const char *text, char c)
{
    if (text == nullptr || *text == 0)
        return 0;
    for (; *text; text++) {
        if (*text != c)
            return 0;
    }
    return 1;
}

int str_ct_equal(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    size_t la = strlen(a);
    size_t lb = strlen(b);
    // volatile: the compiler may not turn the sum into an early exit.
    volatile u8 diff = la != lb;
    for (size_t i = 0; i < lb; i++)
        diff = diff | u8(u8(b[i]) ^ u8(i < la ? a[i] : 0));
    return diff == 0;
}

char *str_istr(const char *text, const char *sub)
{
    if (text == nullptr)
        assert_fail("pstr!=NULL", __LINE__, __func__);
    if (sub == nullptr)
        assert_fail("psubstr!=NULL", __LINE__, __func__);
    return const_cast<char *>(find_sub(text, sub, true));
}

char *str_rstr(const char *text, const char *sub)
{
    if (text == nullptr)
        assert_fail("dst", __LINE__, __func__);
    if (sub == nullptr)
        assert_fail("src", __LINE__, __func__);
    size_t lt = strlen(text), ls = strlen(sub);
    if (ls > lt)
        return nullptr;
    for (size_t at = lt - ls + 1; at-- > 0;) {
        if (memcmp(text + at, sub, ls) == 0)
            return const_cast<char *>(text + at);
    }
    return nullptr;
}

char *str_find_word_imp(const char *text, const char *word, int icase)
{
    if (text == nullptr || word == nullptr || *word == 0)
        return nullptr;
    size_t lw = strlen(word);
    // Occurrences may overlap, so the search goes on one character further.
    for (const char *p = find_sub(text, word, icase); p; p = find_sub(p + 1, word, icase)) {
        bool starts = p == text || !is_word_chr(u8(p[-1]));
        bool ends = !is_word_chr(u8(p[lw]));
        if (starts && ends)
            return const_cast<char *>(p);
    }
    return nullptr;
}

char *str_find_word(const char *text, const char *word)
{
    return str_find_word_imp(text, word, 0);
}

char *str_ifind_word(const char *text, const char *word)
{
    return str_find_word_imp(text, word, 1);
}

char *str_find_any_chr(const char *text, const char *set)
{
    if (text == nullptr || set == nullptr)
        return nullptr;
    for (; *set; set++) {
        const char *p = strchr(text, *set);
        if (p)
            return const_cast<char *>(p);
    }
    return nullptr;
}

char *str_last_any_chr(const char *text, const char *set)
{
    if (text == nullptr || set == nullptr)
        return nullptr;
    for (size_t at = strlen(text); at-- > 0;) {
        if (strchr(set, text[at]))
            return const_cast<char *>(text + at);
    }
    return nullptr;
}

char *str_nth_chr(const char *text, char c, u32 n)
{
    if (text == nullptr || c == 0 || n == 0)
        return nullptr;
    for (; *text; text++) {
        if (*text == c && --n == 0)
            return const_cast<char *>(text);
    }
    return nullptr;
}

u32 str_count_chr(const char *text, char c)
{
    u32 n = 0;
    if (text == nullptr || c == 0)
        return 0;
    for (; *text; text++)
        n += *text == c;
    return n;
}

u32 str_count_any_chr(const char *text, const char *set)
{
    u32 n = 0;
    if (text == nullptr || set == nullptr)
        return 0;
    for (; *text; text++)
        n += strchr(set, *text) != nullptr;
    return n;
}

int str_list_find(const char *word, const char *list, char sep)
{
    return list_find_imp(word, list, sep, false);
}

int str_list_ifind(const char *word, const char *list, char sep)
{
    return list_find_imp(word, list, sep, true);
}

int str_zz_index(const char *zz, const char *word)
{
    if (zz == nullptr || word == nullptr)
        return -1;
    int idx = 0;
    for (const char *item = zz; *item; item += strlen(item) + 1, idx++) {
        if (strcmp(item, word) == 0)
            return idx;
    }
    return -1;
}

char *str_copy_from_mem(char *out, u32 size, const void *bytes, u32 n)
{
    chk_assert_null(out && (bytes || n == 0));
    u32 len = n;
    if (n >= size) {
        LOGE("len >= bsize len=%u bsize=%u", n, size);
        pl_dump_stack();
        if (size == 0)
            return out;
        len = size - 1;
    }
    memcpy(out, bytes, len);
    out[len] = 0;
    return out;
}

char *str_skip_utf8_bom(const char *text)
{
    if (text && u8(text[0]) == 0xEF && u8(text[1]) == 0xBB && u8(text[2]) == 0xBF)
        return const_cast<char *>(text + 3);
    return const_cast<char *>(text);
}

char *str_word_end(const char *text)
{
    if (text == nullptr)
        return nullptr;
    while (*text && !str_is_space_chr(u8(*text)))
        text++;
    return const_cast<char *>(text);
}

int str_cmp_show_dbg(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    for (u32 off = 0; a[off]; off++) {
        if (a[off] != b[off])
            LOGE("off=%u %c=%c\n", off, a[off], b[off]);
        if (b[off] == 0)
            break; // a shorter b: nothing of it lies behind its NUL
    }
    return 0;
}

int str_is_space_chr(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int str_is_quote_chr(int c)
{
    return c == '\'' || c == '"';
}

int str_is_digits(const char *text)
{
    if (text == nullptr)
        return 0;
    for (; *text; text++) {
        if (*text < '0' || *text > '9')
            return 0;
    }
    return 1;
}

int str_has_two_colons(const char *text)
{
    if (text == nullptr)
        return 0;
    const char *first = strchr(text, ':');
    return first && strchr(first + 1, ':') != nullptr;
}

int str_is_clean_name(const char *text)
{
    return holds_none_of(text, ";/\\\"'?:@# ");
}

int str_is_url_key_clean(const char *text)
{
    // Tabs and line breaks too: the readers trim them off a key (and would
    // miss it), and a CR or LF must never reach a request line.
    return holds_none_of(text, ";/\\\"'?:@# &=\t\n\v\f\r");
}

int str_is_url_val_clean(const char *text)
{
    return holds_none_of(text, "&");
}
