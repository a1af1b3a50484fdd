#include "libpal/string/str_split.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_internal.h"
#include "libpal/string/str_vector.h"

namespace
{

// Count 0 and owned items freed, but the private copy kept for reuse.
void vec_restart(str_vector_t *v)
{
    char *buf = v->split_buf;
    u32 bsize = v->split_size;
    v->split_buf = NULL;
    v->split_size = 0;
    str_vector_reset(v);
    v->split_buf = buf;
    v->split_size = bsize;
}

// Replaces the vector's private copy with a copy of text; NULL when memory
// runs out or the text is too long for the allocator.
char *vec_copy_text(str_vector_t *v, const char *text)
{
    size_t n = strlen(text) + 1;
    if (n > UINT32_MAX) {
        LOGE("text too long: %zu bytes\n", n);
        return NULL;
    }
    if (!v->split_buf || v->split_size < n) {
        char *buf = static_cast<char *>(os_malloc(u32(n)));
        if (!buf)
            return NULL;
        os_free(v->split_buf);
        v->split_buf = buf;
        v->split_size = u32(n);
    }
    memcpy(v->split_buf, text, n);
    return v->split_buf;
}

bool inside(const char *text, const char *start, size_t size)
{
    return start && std::less_equal<const char *>()(start, text) &&
           std::less<const char *>()(text, start + size);
}

// True when text lies in an item that v owns (and a restart frees).
bool in_owned_item(const str_vector_t *v, const char *text)
{
    if (!(v->flags & STR_VEC_OWN))
        return false;
    for (u32 i = 0; i < v->count; i++) {
        if (v->items[i] && inside(text, v->items[i], strlen(v->items[i]) + 1))
            return true;
    }
    return false;
}

// True when text lies in memory that restarting v frees or that a new copy
// overwrites: its private copy, or an item it owns.
bool in_vector(const str_vector_t *v, const char *text)
{
    return inside(text, v->split_buf, v->split_size) || in_owned_item(v, text);
}

// Restarts v and gives its private copy of text, or NULL when memory runs
// out. A text that lies in v itself is copied aside first: the restart
// frees owned items and the new copy overwrites the old one.
char *restart_with_copy(str_vector_t *v, const char *text)
{
    char *hold = NULL;
    if (in_vector(v, text)) {
        hold = os_strdup(text);
        if (!hold)
            return NULL;
        text = hold;
    }
    vec_restart(v);
    char *copy = vec_copy_text(v, text);
    os_free(hold);
    return copy;
}

bool is_in(char c, const char *set)
{
    return c && strchr(set, c);
}

} // namespace

int str_split_imp(char *text, const char *seps, u32 max, u32 flags, str_vector_t *v)
{
    // An owned item is freed by the restart: cutting it in place cannot work.
    if (in_owned_item(v, text)) {
        LOGE("text to split in place is an item of the vector\n");
        return -1;
    }
    vec_restart(v);
    size_t dlen = (flags & STR_SPLIT_SEP_STR) ? strlen(seps) : 0;
    char *p = text;
    for (u32 n = 1;; n++) {
        char *hit;
        if (max && n == max)
            hit = NULL;
        else if (flags & STR_SPLIT_SEP_STR)
            hit = dlen ? strstr(p, seps) : NULL;
        else {
            hit = p + strcspn(p, seps);
            if (!*hit)
                hit = NULL;
        }
        if (!hit) {
            if (str_vector_push_back(v, p) != 0)
                return -1;
            break;
        }
        *hit = '\0';
        if (str_vector_push_back(v, p) != 0)
            return -1;
        p = hit + ((flags & STR_SPLIT_SEP_STR) ? dlen : 1);
    }
    return str_vector_null_end(v);
}

int str_split_copy_imp(const char *text, const char *seps, u32 max, u32 flags, str_vector_t *v)
{
    char *copy = restart_with_copy(v, text);
    if (!copy)
        return -1;
    return str_split_imp(copy, seps, max, flags, v);
}

int str_split(const char *text, const char *seps, str_vector_t *v)
{
    return str_split_copy_imp(text, seps, 0, 0, v);
}

int str_split_max(const char *text, const char *seps, u32 max, str_vector_t *v)
{
    return str_split_copy_imp(text, seps, max, 0, v);
}

int str_split_inplace(char *text, const char *seps, str_vector_t *v)
{
    return str_split_imp(text, seps, 0, 0, v);
}

int str_split_n_inplace(char *text, const char *seps, u32 max, str_vector_t *v)
{
    return str_split_imp(text, seps, max, 0, v);
}

int str_split_escape(const char *text, const char *seps, const char *quotes, str_vector_t *v)
{
    char *buf = restart_with_copy(v, text);
    if (!buf)
        return -1;
    if (!quotes || !*quotes || !strpbrk(buf, quotes))
        return str_split_imp(buf, seps, 0, 0, v);

    // Unpaired quotes are the typist's fault, not this function's: the
    // caller tells them in its own words, so nothing is logged here.
    size_t nquotes = 0;
    for (const char *p = buf; *p; p++)
        nquotes += is_in(*p, quotes);
    if (nquotes % 2)
        return -1;

    auto push_field = [&](char *start, char *end) {
        *end = '\0';
        size_t n = size_t(end - start);
        if (n >= 2 && is_in(start[0], quotes) && end[-1] == start[0]) {
            end[-1] = '\0';
            start++;
        }
        return str_vector_push_back(v, start);
    };

    bool inq = false;
    char *start = buf;
    char *p = buf;
    for (; *p; p++) {
        if (is_in(*p, quotes)) {
            // Every quote toggles, so an empty quoted text ("") closes
            // again and a doubled quote inside quotes ("a""b") stays inside.
            inq = !inq;
        } else if (!inq && is_in(*p, seps)) {
            if (push_field(start, p) != 0)
                return -1;
            start = p + 1;
        }
    }
    if (p > start && push_field(start, p) != 0)
        return -1;
    return str_vector_null_end(v);
}

namespace
{

int rejoin(char *text, const char *seps)
{
    str_vector_t v;
    str_vector_init(&v, 0);
    std::unique_ptr<str_vector_t, decltype(&str_vector_clear)> guard(&v, str_vector_clear);
    if (str_split(text, seps, &v) != 0)
        return -1;
    std::string out;
    for (u32 i = 0; i < v.count; i++) {
        if (i)
            out.append(seps);
        out.append(v.items[i]);
    }
    size_t len = strlen(text);
    if (out.size() > len) {
        LOGE("rejoined text needs %zu bytes, has %zu\n", out.size() + 1, len + 1);
        return -1;
    }
    memcpy(text, out.c_str(), out.size() + 1);
    return 0;
}

} // namespace

int str_rejoin_sep(char *text, const char *seps)
{
    return pl_nothrow(-1, [&] { return rejoin(text, seps); });
}
