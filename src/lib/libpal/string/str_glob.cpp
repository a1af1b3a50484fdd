#include "libpal/string/str_glob.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_internal.h"
#include "libpal/string/str_safe.h"

namespace
{

unsigned char fold(unsigned char c, int nocase)
{
    return (nocase && c >= 'A' && c <= 'Z') ? u8(c - 'A' + 'a') : c;
}

} // namespace

int pl_glob_match(const char *pattern, const char *text, int nocase, int verbose)
{
    if (!pattern || !text)
        return 0;
    const char *pat = pattern;
    const char *str = text;
    const char *back_pat = NULL;
    const char *back_str = NULL;

    for (;;) {
        unsigned char c = u8(*str++);
        unsigned char d = u8(*pat++);

        switch (d) {
        case '?':
            if (c == '\0') {
                if (verbose)
                    LOGD("Wildcard: anything but nul");
                return 0;
            }
            continue;
        case '*':
            if (*pat == '\0')
                return 1;
            back_pat = pat;
            back_str = --str; // a '*' may match nothing
            continue;
        case '[': {
            if (c == '\0') {
                if (verbose)
                    LOGD("Character class: No possible match");
                return 0;
            }
            bool match = false;
            bool inverted = (*pat == '!');
            const char *cls = pat + inverted;
            unsigned char a = u8(*cls++);
            unsigned char fc = fold(c, nocase);
            bool malformed = false;
            // The first span may begin with ']'.
            do {
                unsigned char b = a;
                if (a == '\0') {
                    malformed = true;
                    break;
                }
                if (cls[0] == '-' && cls[1] != ']') {
                    b = u8(cls[1]);
                    if (b == '\0') {
                        malformed = true;
                        break;
                    }
                    cls += 2;
                }
                match |= (fold(a, nocase) <= fc && fc <= fold(b, nocase));
            } while ((a = u8(*cls++)) != ']');
            if (!malformed) {
                if (match != inverted) {
                    pat = cls;
                    continue;
                }
                break; // to the backtrack below
            }
            // No closing ']': the '[' is an ordinary character.
            if (c == d)
                continue;
            break;
        }
        case '\\':
            d = u8(*pat);
            if (d)
                pat++;
            [[fallthrough]];
        default:
            if (fold(c, nocase) == fold(d, nocase)) {
                if (d == '\0')
                    return 1;
                continue;
            }
            break;
        }

        // Mismatch: retry from the last '*', one character later in the text.
        if (c == '\0' || !back_pat) {
            if (verbose)
                LOGD("d=[%c] c=[%c] back_pat=%d return false", d, c, back_pat != NULL);
            return 0;
        }
        pat = back_pat;
        str = ++back_str;
    }
}

int pl_glob_match_list_imp(const char *text, const char *patterns, int nocase, int verbose)
{
    if (!text || !patterns)
        return 0;
    std::string_view rest(patterns);
    for (;;) {
        size_t bar = rest.find('|');
        // A pattern longer than any name is matched from a heap copy.
        char small[256];
        std::unique_ptr<char[]> big;
        std::string_view pv = rest.substr(0, bar);
        char *pat = small;
        if (pv.size() >= sizeof(small)) {
            big = str_scratch(pv.size() + 1);
            if (!big)
                return 0;
            pat = big.get();
        }
        memcpy(pat, pv.data(), pv.size());
        pat[pv.size()] = '\0';
        if (pl_glob_match(pat, text, nocase, verbose))
            return 1;
        if (bar == std::string_view::npos)
            return 0;
        rest.remove_prefix(bar + 1);
    }
}

int pl_glob_match_list(const char *text, const char *patterns)
{
    return pl_glob_match_list_imp(text, patterns, 0, 0);
}

int pl_glob_imatch_list(const char *text, const char *patterns)
{
    return pl_glob_match_list_imp(text, patterns, 1, 0);
}

int pl_glob_match_list_dbg(const char *text, const char *patterns)
{
    return pl_glob_match_list_imp(text, patterns, 0, 1);
}

int pl_glob_imatch_list_dbg(const char *text, const char *patterns)
{
    return pl_glob_match_list_imp(text, patterns, 1, 1);
}

int str_var_get(const char *text, str_buf_t *out, str_var_getter_t getter, const char *name,
                void *ctx)
{
    char *val = getter(name, ctx);
    if (val) {
        int rc = str_buf_append_cstr(out, val);
        os_free(val);
        return rc;
    }
    LOGE("[%s] var=[%s] get_failed", text, name);
    return str_buf_printf(out, "${%s}", name) < 0 ? -1 : 0;
}

namespace
{

// The whole text when it is done, or NULL when memory ran out.
char *finish(str_buf_t *out, bool ok)
{
    if (!ok) {
        str_buf_destroy(out);
        return NULL;
    }
    return str_buf_free_str(out);
}

bool append(str_buf_t *out, std::string_view s)
{
    return s.size() < UINT32_MAX && str_buf_append(out, s.data(), u32(s.size())) == 0;
}

// Looks a name up, or keeps the reference `as_written` when the name is too
// long to be one.
bool expand_name(const char *text, str_buf_t *out, str_var_getter_t getter, void *ctx,
                 std::string_view name, std::string_view as_written)
{
    if (name.size() >= STR_EXPAND_NAME_SIZE) {
        LOGE("[%.64s] var name too long (%zu)", text, name.size());
        return append(out, as_written);
    }
    char n[STR_EXPAND_NAME_SIZE];
    memcpy(n, name.data(), name.size());
    n[name.size()] = '\0';
    return str_var_get(text, out, getter, n, ctx) == 0;
}

bool ends_bare_name(char c)
{
    return c == '-' || c == '/' || c == '\\' || c == ':' || c == '=' || c == '$';
}

char *expand_into_buf(char *res, char *out, u32 size)
{
    if (!res) {
        if (size)
            out[0] = '\0';
        return NULL;
    }
    u32 rc = str_safecopy(out, size, res);
    os_free(res);
    return rc == 0 ? out : NULL;
}

} // namespace

char *str_expand_vars_imp(const char *text, str_var_getter_t getter, void *ctx)
{
    str_buf_t *out = str_buf_new();
    if (!out)
        return NULL;
    if (!text)
        return finish(out, true);
    std::string_view t(text);
    bool ok = true;
    size_t i = 0;
    while (ok && i < t.size()) {
        size_t dollar = t.find('$', i);
        if (dollar == std::string_view::npos) {
            ok = append(out, t.substr(i));
            break;
        }
        if (dollar > i && !(ok = append(out, t.substr(i, dollar - i))))
            break;
        i = dollar + 1;
        if (i == t.size())
            break; // a '$' at the end is dropped
        char next = t[i];
        if (next == '$')
            continue; // dropped; the second one starts the reference
        if (ends_bare_name(next)) {
            ok = str_buf_append_char(out, next) == 0;
            i++;
            continue;
        }
        if (next == '{') {
            size_t close = t.find('}', i + 1);
            if (close == std::string_view::npos) {
                LOGE("[%s] syntax error", text);
                ok = append(out, t.substr(dollar));
                break;
            }
            std::string_view name = t.substr(i + 1, close - i - 1);
            if (!name.empty())
                ok =
                    expand_name(text, out, getter, ctx, name, t.substr(dollar, close + 1 - dollar));
            i = close + 1;
            continue;
        }
        size_t end = i;
        while (end < t.size() && !ends_bare_name(t[end]))
            end++;
        ok = expand_name(text, out, getter, ctx, t.substr(i, end - i),
                         t.substr(dollar, end - dollar));
        i = end;
    }
    return finish(out, ok);
}

char *str_var_getter_env(const char *name, void *)
{
    const char *v = name ? getenv(name) : NULL;
    return v ? os_strdup(v) : NULL;
}

char *str_var_getter_glob(const char *, void *)
{
    return os_strdup("?*");
}

char *str_expand_env(const char *text)
{
    return str_expand_vars_imp(text, str_var_getter_env, NULL);
}

char *str_expand_vars_glob(const char *text)
{
    return str_expand_vars_imp(text, str_var_getter_glob, NULL);
}

char *str_expand_env_buf(const char *text, char *out, u32 size)
{
    return expand_into_buf(str_expand_env(text), out, size);
}

char *str_expand_vars_glob_buf(const char *text, char *out, u32 size)
{
    return expand_into_buf(str_expand_vars_glob(text), out, size);
}

char *str_expand_pct_imp(const char *text, str_var_getter_t getter, void *ctx)
{
    str_buf_t *out = str_buf_new();
    if (!out)
        return NULL;
    if (!text)
        return finish(out, true);
    std::string_view t(text);
    bool ok = true;
    size_t i = 0;
    while (ok && i < t.size()) {
        size_t open = t.find('%', i);
        size_t close = open == std::string_view::npos ? open : t.find('%', open + 1);
        if (close == std::string_view::npos) {
            ok = append(out, t.substr(i));
            break;
        }
        if (open > i && !(ok = append(out, t.substr(i, open - i))))
            break;
        std::string_view name = t.substr(open + 1, close - open - 1);
        std::string_view as_written = t.substr(open, close + 1 - open);
        i = close + 1;
        if (name.empty())
            continue;
        if (name.size() >= STR_EXPAND_NAME_SIZE) {
            LOGE("[%.64s] var name too long (%zu)", text, name.size());
            ok = append(out, as_written);
            continue;
        }
        char n[STR_EXPAND_NAME_SIZE];
        memcpy(n, name.data(), name.size());
        n[name.size()] = '\0';
        char *val = getter(n, ctx);
        if (val) {
            ok = str_buf_append_cstr(out, val) == 0;
            os_free(val);
        } else {
            LOGE("[%s] var=[%s] get_failed", text, n);
            ok = append(out, as_written);
        }
    }
    return finish(out, ok);
}

char *str_expand_env_pct(const char *text)
{
    return str_expand_pct_imp(text, str_var_getter_env, NULL);
}

char *str_expand_env_pct_buf(const char *text, char *out, u32 size)
{
    return expand_into_buf(str_expand_env_pct(text), out, size);
}
