// Reading and editing the query part of URL text.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_internal.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_search.h"
#include "libpal/string/str_split.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/url.h"
#include "libpal/string/url_internal.h"

namespace
{

constexpr u32 MAP_KEY_SIZE = 4096;
constexpr u32 MAP_VAL_SIZE = 4096;
// As str_is_url_key_clean refuses them, written printable.
constexpr const char *KEY_BAD_CHARS = ";/\\\"'?:@# &=\\t\\n\\v\\f\\r";

const char *query_of(const char *text)
{
    const char *q = strchr(text, '?');
    return q ? q + 1 : text;
}

// The unescaped value of key. 0, or -1 when the key is missing.
int get_value(const char *text, const char *key, std::string &value)
{
    if (!text || !key)
        return -1;
    // An unescaped value is never longer than the item it came from.
    value.assign(STR_KV_ITEM_SIZE, '\0');
    if (str_kv_get_url_arg(query_of(text), key, value.data(), STR_KV_ITEM_SIZE) != 0)
        return -1;
    value.resize(strlen(value.c_str()));
    return 0;
}

// A key=value item split at its first '='. 0, or -1 without '=' or when a
// half is longer than its limit.
int split_item(std::string_view item, u32 key_max, u32 val_max, std::string &key, std::string &val)
{
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq > key_max || item.size() - eq - 1 > val_max)
        return -1;
    key = item.substr(0, eq);
    val = item.substr(eq + 1);
    return 0;
}

struct vector_guard {
    str_vector_t v;
    explicit vector_guard(u32 flags) { str_vector_init(&v, flags); }
    ~vector_guard() { str_vector_clear(&v); }
};

int store(char *url, const std::string &s)
{
    if (s.size() >= URL_TEXT_SIZE)
        return -1;
    memcpy(url, s.c_str(), s.size() + 1);
    return 0;
}

} // namespace

u32 url_get_query_str(const char *text, const char *key, const char *def, char *out, u32 size)
{
    return pl_nothrow<u32>(ERANGE, [&]() -> u32 {
        std::string value;
        if (get_value(text, key, value) != 0)
            value = def ? def : "";
        // The strict copy would log the head of a value that does not fit, and
        // the value may be a secret.
        if (value.size() >= size) {
            LOGE("key=[%s] buf_size=%u need_size=%zu\n", key ? key : "", size, value.size() + 1);
            if (size)
                out[0] = '\0';
            errno = ERANGE;
            return ERANGE;
        }
        return str_safecopy(out, size, value.c_str());
    });
}

char *url_get_query(const char *text, const char *key, const char *def, char *out, u32 size)
{
    (void)url_get_query_str(text, key, def, out, size);
    return out;
}

char *url_get_query_dup(const char *text, const char *key, const char *def)
{
    char buf[4096];
    (void)url_get_query_str(text, key, def, buf, sizeof(buf));
    return os_strdup(buf);
}

i32 url_get_query_int(const char *text, const char *key, i32 def)
{
    char buf[64];
    (void)url_get_query_str(text, key, "", buf, sizeof(buf));
    return buf[0] ? str_atoi(buf) : def;
}

i64 url_get_query_i64(const char *text, const char *key, i64 def)
{
    char buf[64];
    (void)url_get_query_str(text, key, "", buf, sizeof(buf));
    return buf[0] ? str_atoll(buf) : def;
}

u64 url_get_query_size(const char *text, const char *key, u64 def)
{
    char buf[64];
    (void)url_get_query_str(text, key, "", buf, sizeof(buf));
    return buf[0] ? str_parse_size(buf) : def;
}

int url_has_query(const char *text, const char *key)
{
    return pl_nothrow<int>(0, [&]() -> int {
        std::string value;
        return get_value(text, key, value) == 0 ? 1 : 0;
    });
}

int url_query_has_key(const char *text, const char *key)
{
    return text && strchr(text, '?') ? url_has_query(text, key) : 0;
}

str_map_t *url_get_query_map(const char *text)
{
    return pl_nothrow<str_map_t *>(NULL, [&]() -> str_map_t * {
        const char *q = text ? strchr(text, '?') : NULL;
        if (!q)
            return NULL;
        std::unique_ptr<str_map_t, void (*)(str_map_t *)> map(str_map_new(STR_MAP_COPY),
                                                              str_map_free);
        if (!map)
            return NULL;
        std::string_view rest(q + 1);
        std::string key, raw, val(MAP_VAL_SIZE, '\0');
        while (!rest.empty()) {
            size_t amp = rest.find('&');
            std::string_view item = rest.substr(0, amp);
            rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
            if (item.empty())
                continue;
            if (split_item(item, MAP_KEY_SIZE - 1, STR_KV_ITEM_SIZE - 1, key, raw) != 0) {
                LOGE("str_get_key_and_val [%s] failed\n", url_mask_query(item).c_str());
                break;
            }
            // Too long as written: kept as the empty text.
            if (str_unescape_url_args(raw.c_str(), val.data(), MAP_VAL_SIZE) != 0)
                val[0] = '\0';
            if (str_map_set(map.get(), key.c_str(), val.c_str()) != 0)
                return NULL;
        }
        return map.release();
    });
}

int url_set_query(url_text_t &url, const char *key, const char *value, int escape, int mode)
{
    return pl_nothrow<int>(-1, [&]() -> int {
        auto fail = [&](const char *reason) {
            char shown[URL_TEXT_SIZE];
            if (strnlen(url, URL_TEXT_SIZE) < URL_TEXT_SIZE)
                url_safe_hide_fmt(url, shown);
            else
                shown[0] = '\0';
            // A refused key shows up to its first refused character: a caller's
            // "password=..." must not log what follows the '='. The value of a
            // failing edit may be the secret being set: it shows only under keys
            // that cannot name one.
            int key_len = key ? int(strcspn(key, ";/\\\"'?:@# &=\t\n\v\f\r")) : 6;
            LOGE("url=[%s] key=[%.*s] val=[%s] escape=[%d] mode=[%s] error: %s\n", shown, key_len,
                 key ? key : "(null)",
                 !value                          ? "(null)"
                 : !url_key_may_hold_secret(key) ? value
                                                 : "***",
                 escape, kv_set_mode_name(mode), reason);
            return -1;
        };
        char reason[64];

        if (!key || !value)
            return fail("key or val cannot be null");
        if (!*key)
            return fail("key cannot be empty");
        if (!str_is_url_key_clean(key)) {
            snprintf(reason, sizeof(reason), "key cannot contain [%s]", KEY_BAD_CHARS);
            return fail(reason);
        }
        if (mode < KV_SET_ALWAYS || mode > KV_DEL_EXIST)
            return fail("invalid mode");
        if (strnlen(url, URL_TEXT_SIZE) >= URL_TEXT_SIZE)
            return fail("url too long");

        std::string val;
        if (escape) {
            val.assign(URL_TEXT_SIZE, '\0');
            if (str_escape_url_args(value, val.data(), URL_TEXT_SIZE) != 0)
                return fail("val too long");
            val.resize(strlen(val.c_str()));
        } else {
            if (!str_is_url_val_clean(value)) {
                snprintf(reason, sizeof(reason), "escape_val cannot contain [%s]", "&");
                return fail(reason);
            }
            val = value;
        }
        if (val.empty() && mode != KV_DEL_EXIST)
            return fail("val cannot be empty");

        const std::string pair = std::string(key) + "=" + val;
        const char *q = strchr(url, '?');
        std::string out;
        if (q && q[1]) {
            vector_guard items(STR_VEC_UNIQUE);
            if (str_split(q + 1, "&", &items.v) != 0)
                return fail("memory allocation failed");
            const std::string prefix = std::string(key) + "=";
            out.assign(url, size_t(q - url));
            char sep = '?';
            bool matched = false;
            for (u32 i = 0; i < items.v.count; i++) {
                const char *item = items.v.items[i];
                if (str_starts_with(item, prefix.c_str())) {
                    matched = true;
                    if (mode == KV_DEL_EXIST)
                        continue;
                    out += sep;
                    out += (mode == KV_SET_NOT_EXIST) ? std::string(item) : pair;
                } else {
                    out += sep;
                    out += item;
                }
                sep = '&';
            }
            if (!matched && (mode == KV_SET_ALWAYS || mode == KV_SET_NOT_EXIST)) {
                out += sep;
                out += pair;
            }
        } else {
            if (mode == KV_SET_EXIST || mode == KV_DEL_EXIST)
                return 0;
            out.assign(url, q ? size_t(q - url) : strlen(url));
            out += '?';
            out += pair;
        }
        if (store(url, out) != 0)
            return fail("url too long");
        return 0;
    });
}

int url_set_query_str(url_text_t &url, const char *key, const char *value)
{
    return url_set_query(url, key, value, 1, KV_SET_ALWAYS);
}

int url_set_query_raw(url_text_t &url, const char *key, const char *value)
{
    return url_set_query(url, key, value, 0, KV_SET_ALWAYS);
}

int url_set_query_str_mode(url_text_t &url, const char *key, const char *value, int mode)
{
    return url_set_query(url, key, value, 1, mode);
}

int url_set_query_int_mode(url_text_t &url, const char *key, int value, int mode)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%d", value);
    return url_set_query_str_mode(url, key, buf, mode);
}

int url_set_query_int(url_text_t &url, const char *key, int value)
{
    return url_set_query_int_mode(url, key, value, KV_SET_ALWAYS);
}

int url_set_query_i64_mode(url_text_t &url, const char *key, i64 value, int mode)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%lli", static_cast<long long>(value));
    return url_set_query_str_mode(url, key, buf, mode);
}

int url_set_query_i64(url_text_t &url, const char *key, i64 value)
{
    return url_set_query_i64_mode(url, key, value, KV_SET_ALWAYS);
}

namespace
{

int set_base64(url_text_t &url, const char *key, const char *text, int urlsafe)
{
    return pl_nothrow<int>(-1, [&]() -> int {
        if (!text)
            return url_set_query_str(url, key, NULL);
        size_t n = strlen(text) + 1;
        if (PL_BASE64_ENCODE_LEN(n) > URL_TEXT_SIZE) {
            LOGE("key=[%s] base64 of %zu bytes does not fit in %u\n", key ? key : "", n,
                 URL_TEXT_SIZE);
            return -1;
        }
        std::string enc(URL_TEXT_SIZE, '\0');
        if (str_base64_encode_imp(text, u32(n), enc.data(), URL_TEXT_SIZE, urlsafe) < 0)
            return -1;
        return url_set_query_str(url, key, enc.c_str());
    });
}

int set_kv(url_text_t &url, const char *item, int escape)
{
    return pl_nothrow<int>(-1, [&]() -> int {
        std::string key, val;
        if (!item || split_item(item, STR_KV_ITEM_SIZE - 1, STR_KV_ITEM_SIZE - 1, key, val) != 0) {
            // The item itself is not shown: it may hold a secret.
            LOGE("url_set_query_kv: item is not key=value\n");
            return -1;
        }
        return url_set_query(url, key.c_str(), val.c_str(), escape, KV_SET_ALWAYS);
    });
}

} // namespace

int url_set_query_base64(url_text_t &url, const char *key, const char *text)
{
    return set_base64(url, key, text, 0);
}

int url_set_query_base64url(url_text_t &url, const char *key, const char *text)
{
    return set_base64(url, key, text, 1);
}

int url_set_query_kv(url_text_t &url, const char *item)
{
    return set_kv(url, item, 1);
}

int url_set_query_kv_raw(url_text_t &url, const char *item)
{
    return set_kv(url, item, 0);
}

int url_del_query(url_text_t &url, const char *key)
{
    return url_set_query_str_mode(url, key, "", KV_DEL_EXIST);
}

namespace
{

// Rewrites the URL text through change; -1 (url unchanged, logged by what)
// when the result does not fit.
template <typename Fn> int edit_text(url_text_t &url, const char *what, Fn change)
{
    return pl_nothrow<int>(-1, [&]() -> int {
        size_t len = strnlen(url, URL_TEXT_SIZE);
        std::string s(url, len);
        change(s);
        if (len >= URL_TEXT_SIZE || store(url, s) != 0) {
            LOGE("%s: %zu characters do not fit in %u bytes\n", what, s.size(), URL_TEXT_SIZE);
            return -1;
        }
        return 0;
    });
}

} // namespace

int url_add_query_item(url_text_t &url, const char *item)
{
    chk_assert(item);
    return edit_text(url, __func__, [&](std::string &s) {
        s += s.find('?') != std::string::npos ? '&' : '?';
        s += item;
    });
}

int url_add_path(url_text_t &url, const char *name)
{
    chk_assert(name);
    return edit_text(url, __func__, [&](std::string &s) {
        size_t q = s.find('?');
        if (q == std::string::npos) {
            s += name;
            return;
        }
        std::string ins;
        if (name[0] != '/' && name[0] != '\\')
            ins += '/';
        ins += name;
        s.insert(q, ins);
    });
}
