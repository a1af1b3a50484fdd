#include "libpal/string/str_kv.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_sys.h"
#include "libpal/memory/safe_alloc.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_internal.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_search.h"
#include "libpal/string/str_split.h"
#include "libpal/string/str_token.h"
#include "libpal/string/str_vector.h"

namespace
{

const id_name_t kv_mode_names[] = {
    {KV_SET_ALWAYS, "set_always"},
    {KV_SET_NOT_EXIST, "set_not_exist"},
    {KV_SET_EXIST, "set_exist"},
    {KV_DEL_EXIST, "del_exist"},
};

enum class Walk { found, end, stop };

// Calls visit(key, value) with the trimmed halves of each non-empty item that
// holds kv, and no_kv() for the others, until one of them answers true.
// Returns found when a callback answered true, end after the last item, and
// stop on an item longer than an item may be. Lists carry secrets (password
// lines, URL options), so no part of an item reaches the log.
template <typename Visit, typename NoKv>
Walk kv_walk(const char *list, const char *seps, char kv, Visit visit, NoKv no_kv)
{
    const char *p = list;
    while (*p) {
        size_t n = strcspn(p, seps);
        if (n >= STR_KV_ITEM_SIZE) {
            LOGE("item of %zu characters, limit %u\n", n, STR_KV_ITEM_SIZE - 1);
            return Walk::stop;
        }
        std::string_view item(p, n);
        p += p[n] ? n + 1 : n;
        if (item.empty())
            continue;
        size_t eq = item.find(kv);
        if (eq == std::string_view::npos) {
            if (no_kv())
                return Walk::found;
            continue;
        }
        if (visit(str_trim_view(item.substr(0, eq)), str_trim_view(item.substr(eq + 1))))
            return Walk::found;
    }
    return Walk::end;
}

// A view into out: -1 (out empty, logged without the text) when it does not fit.
int copy_view(std::string_view v, char *out, u32 size)
{
    if (v.size() >= size) {
        LOGE("buf_size=%u need_size=%zu\n", size, v.size() + 1);
        if (size)
            out[0] = '\0';
        errno = ERANGE;
        return -1;
    }
    memcpy(out, v.data(), v.size());
    out[v.size()] = '\0';
    return 0;
}

int strip_enclosing(char *text)
{
    static const char pairs[][2] = {{'\'', '\''}, {'"', '"'}, {'[', ']'}};
    for (const auto &pr : pairs) {
        if (str_is_enclosed(text, pr[0], pr[1])) {
            str_strip_ends(text);
            break;
        }
    }
    return 0;
}

bool item_key_is(std::string_view item, std::string_view key)
{
    size_t eq = item.find('=');
    return eq != std::string_view::npos && str_trim_view(item.substr(0, eq)) == key;
}

// The body of str_kv_set.
int kv_set(char *list, u32 size, const char *seps, int mode, const char *key, const char *value)
{
    if (!list || !size || !seps || !key || mode < KV_SET_ALWAYS || mode > KV_DEL_EXIST) {
        LOGE("invalid param [%s] mode=%d\n", key ? key : "", mode);
        return -1;
    }
    u32 len = u32(strnlen(list, size));
    if (len == size)
        return -1;
    if (!value)
        value = "";

    str_vector_t v;
    str_vector_init(&v, STR_VEC_NO_EMPTY);
    std::unique_ptr<str_vector_t, decltype(&str_vector_clear)> guard(&v, str_vector_clear);
    if (str_split(list, seps, &v) != 0)
        return -1;

    std::string out;
    bool matched = false;
    for (u32 i = 0; i < v.count; i++) {
        std::string_view item(v.items[i]);
        if (item_key_is(item, key)) {
            matched = true;
            if (mode == KV_DEL_EXIST)
                continue;
            if (mode == KV_SET_ALWAYS || mode == KV_SET_EXIST) {
                out.append(key).append("=").append(value).append(seps);
                continue;
            }
        }
        out.append(item).append(seps);
    }
    if (!matched && (mode == KV_SET_ALWAYS || mode == KV_SET_NOT_EXIST))
        out.append(key).append("=").append(value).append(seps);
    size_t slen = strlen(seps);
    if (slen && out.size() >= slen && out.compare(out.size() - slen, slen, seps) == 0)
        out.resize(out.size() - slen);

    if (out.size() + 1 > size) {
        // The text itself stays out of the log: lists and records carry secrets.
        LOGE("buf_size=%u need_size=%llu\n", size, (unsigned long long)(out.size() + 1));
        errno = ERANGE;
        return -1;
    }
    memcpy(list, out.c_str(), out.size() + 1);
    return 0;
}

// The look-ups: the trimmed value of the first item whose trimmed key is
// want, or (by_value) the key of the first whose value is want. A forward
// look-up stops at an item without kv; a reverse one skips it.
int kv_find(const char *list, const char *seps, char kv, const char *want, bool by_value, char *out,
            u32 size)
{
    if (size)
        out[0] = '\0';
    if (!list || !want)
        return -1;
    int rc = -1;
    kv_walk(
        list, seps, kv,
        [&](std::string_view k, std::string_view v) {
            if ((by_value ? v : k) != want)
                return false;
            rc = copy_view(by_value ? k : v, out, size);
            return true;
        },
        [&] { return !by_value; });
    return rc;
}

} // namespace

const char *kv_set_mode_name(int mode)
{
    return id_name_find(mode, kv_mode_names, PL_ARRAY_SIZE(kv_mode_names));
}

int str_kv_get_sep(const char *list, const char *seps, char kv, const char *key, char *out,
                   u32 size)
{
    return kv_find(list, seps, kv, key, false, out, size);
}

int str_kv_get(const char *list, const char *seps, const char *key, char *out, u32 size)
{
    return str_kv_get_sep(list, seps, '=', key, out, size);
}

int str_kv_get_line(const char *text, const char *key, char *out, u32 size)
{
    return str_kv_get(text, "\r\n", key, out, size);
}

int str_kv_get_url_arg(const char *query, const char *key, char *out, u32 size)
{
    if (size)
        out[0] = '\0';
    auto raw = str_scratch(STR_KV_ITEM_SIZE);
    if (!raw || str_kv_get(query, "&", key, raw.get(), STR_KV_ITEM_SIZE) != 0)
        return -1;
    return str_unescape_url_args(raw.get(), out, size) == 0 ? 0 : -1;
}

int str_kv_get_bracket(const char *text, const char *key, char *out, u32 size)
{
    if (size)
        out[0] = '\0';
    auto raw = str_scratch(STR_KV_ITEM_SIZE);
    if (!raw || str_kv_get(text, "\n", key, raw.get(), STR_KV_ITEM_SIZE) != 0)
        return -1;
    const char *open = strchr(raw.get(), '[');
    const char *close = strrchr(raw.get(), ']');
    if (!open || !close || close < open)
        return -1;
    size_t n = size_t(close - open - 1);
    if (n + 1 > size)
        return -1;
    memcpy(out, open + 1, n);
    out[n] = '\0';
    return 0;
}

int str_kv_get_unquoted(const char *list, const char *seps, char kv, const char *key, char *out,
                        u32 size)
{
    if (str_kv_get_sep(list, seps, kv, key, out, size) != 0)
        return -1;
    return strip_enclosing(out);
}

int str_kv_get_line_unquoted(const char *text, const char *key, char *out, u32 size)
{
    return str_kv_get_unquoted(text, "\n", '=', key, out, size);
}

int str_kv_find_key(const char *list, const char *seps, char kv, const char *value, char *out,
                    u32 size)
{
    return kv_find(list, seps, kv, value, true, out, size);
}

char *str_kv_add_url_arg(char *dst, u32 size, const char *key, const char *value)
{
    u32 len = u32(strnlen(dst, size));
    if (len == size)
        return NULL;
    char *esc = str_escape_url_args_dup(value ? value : "");
    if (!esc)
        return NULL;
    if (!key)
        key = "";
    size_t klen = strlen(key), elen = strlen(esc);
    u64 need = u64(len) + (len ? 1 : 0) + klen + 1 + elen + 1;
    if (need > size) {
        // The text itself stays out of the log: lists and records carry secrets.
        LOGE("buf_size=%u need_size=%llu\n", size, (unsigned long long)need);
        os_free(esc);
        errno = ERANGE;
        return NULL;
    }
    char *p = dst + len;
    if (len)
        *p++ = '&';
    memcpy(p, key, klen);
    p += klen;
    *p++ = '=';
    memcpy(p, esc, elen + 1);
    os_free(esc);
    return dst;
}

int str_kv_set(char *list, u32 size, const char *seps, int mode, const char *key, const char *value)
{
    return pl_nothrow(-1, [&] { return kv_set(list, size, seps, mode, key, value); });
}

namespace
{

// A trimmed heap copy of token n of one line (strtok rules), or NULL.
char *line_token_dup(std::string_view line, const char *seps, u32 n)
{
    std::string copy(line);
    char *tok = str_tok_nth(copy.data(), seps, n);
    if (!tok)
        return NULL;
    return safe_strdup(str_trim(tok));
}

template <typename Fn> char *lines_each(const char *text, Fn fn)
{
    std::string_view rest(text ? text : "");
    for (;;) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (char *r = fn(line))
            return r;
        if (nl == std::string_view::npos)
            return NULL;
        rest.remove_prefix(nl + 1);
    }
}

} // namespace

char *str_lines_find_col(const char *text, const char *seps, const char *word, u32 col_a, u32 col_b)
{
    return pl_nothrow<char *>(NULL, [&] {
        return lines_each(text, [&](std::string_view line) -> char * {
            std::string copy(line);
            char *tok = str_tok_nth(copy.data(), seps, col_a);
            if (!tok || strcmp(tok, word) != 0)
                return NULL;
            return line_token_dup(line, seps, col_b);
        });
    });
}

char *str_lines_find_tok(const char *text, const char *substr, const char *seps, u32 n)
{
    return pl_nothrow<char *>(NULL, [&] {
        return lines_each(text, [&](std::string_view line) -> char * {
            if (line.find(substr) == std::string_view::npos)
                return NULL;
            return line_token_dup(line, seps, n);
        });
    });
}
