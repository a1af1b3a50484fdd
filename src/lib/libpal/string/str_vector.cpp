#include "libpal/string/str_vector.h"

#include <strings.h>

#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/utils/pl_array.h"
#include "libpal/utils/pl_cmp.h"
#include "libpal/utils/pl_sort.h"

namespace
{

bool owns(const str_vector_t *v)
{
    return (v->flags & STR_VEC_OWN) != 0;
}

void free_items(str_vector_t *v)
{
    if (owns(v)) {
        for (u32 i = 0; i < v->count; i++)
            os_free(v->items[i]);
    }
    v->count = 0;
}

int find_imp(const str_vector_t *v, const char *text, bool nocase)
{
    if (!v || !text)
        return -1;
    for (u32 i = 0; i < v->count; i++) {
        const char *it = v->items[i];
        if (it && (nocase ? strcasecmp(it, text) : strcmp(it, text)) == 0)
            return int(i);
    }
    return -1;
}

} // namespace

void str_vector_init(str_vector_t *v, u32 flags)
{
    memset(v, 0, sizeof(*v));
    v->flags = flags;
}

str_vector_t *str_vector_new(u32 flags)
{
    auto *v = static_cast<str_vector_t *>(os_malloc(sizeof(str_vector_t)));
    if (!v)
        return nullptr;
    str_vector_init(v, flags);
    v->on_heap = 1;
    return v;
}

void str_vector_reset(str_vector_t *v)
{
    if (!v)
        return;
    free_items(v);
    if (v->items && v->capacity)
        v->items[0] = nullptr;
    os_free(v->split_buf);
    v->split_buf = nullptr;
    v->split_size = 0;
}

void str_vector_clear(str_vector_t *v)
{
    if (!v)
        return;
    str_vector_reset(v);
    os_free(v->items);
    v->items = nullptr;
    v->capacity = 0;
}

void str_vector_free(str_vector_t *v)
{
    if (!v)
        return;
    str_vector_clear(v);
    if (v->on_heap)
        os_free(v);
}

int str_vector_push_back(str_vector_t *v, const char *text)
{
    chk_assert_msg(text != nullptr, "str!=NULL", -1);
    if ((v->flags & STR_VEC_NO_EMPTY) && text[0] == '\0')
        return 0;
    if (v->count >= v->capacity) {
        void *items = v->items;
        if (pl_array_grow(&items, &v->capacity, sizeof(char *)) != 0)
            return -1;
        v->items = static_cast<char **>(items);
    }
    if ((v->flags & STR_VEC_UNIQUE) && str_vector_find(v, text) >= 0)
        return 0;
    char *item = const_cast<char *>(text);
    if (owns(v)) {
        item = os_strdup(text);
        if (!item)
            return -1;
    }
    v->items[v->count++] = item;
    // Keeps a terminated array terminated while there is room for it.
    if (v->count < v->capacity)
        v->items[v->count] = nullptr;
    return 0;
}

int str_vector_find(const str_vector_t *v, const char *text)
{
    return find_imp(v, text, v && (v->flags & STR_VEC_NOCASE));
}

int str_vector_ifind(const str_vector_t *v, const char *text)
{
    return find_imp(v, text, true);
}

int str_vector_remove(str_vector_t *v, const char *text)
{
    if (!v || !text)
        return 0;
    const bool nocase = (v->flags & STR_VEC_NOCASE) != 0;
    u32 kept = 0;
    int removed = 0;
    for (u32 i = 0; i < v->count; i++) {
        char *it = v->items[i];
        if (it && (nocase ? strcasecmp(it, text) : strcmp(it, text)) == 0) {
            if (owns(v))
                os_free(it);
            removed++;
            continue;
        }
        v->items[kept++] = it;
    }
    for (u32 i = kept; i < v->count; i++)
        v->items[i] = nullptr;
    v->count = kept;
    return removed;
}

void str_vector_sort(str_vector_t *v)
{
    if (!v || v->count < 2)
        return;
    pl_qsort(v->items, v->count, sizeof(char *), cmp_strp_get_proc(v->flags, nullptr, 0));
}

void str_vector_sort_unique(str_vector_t *v)
{
    if (!v || v->count < 2)
        return;
    pl_cmp_fn cmp = cmp_strp_get_proc(v->flags, nullptr, 0);
    pl_qsort(v->items, v->count, sizeof(char *), cmp);
    u32 kept = 1;
    for (u32 i = 1; i < v->count; i++) {
        if (cmp(&v->items[i], &v->items[kept - 1]) == 0) {
            if (owns(v))
                os_free(v->items[i]);
            continue;
        }
        v->items[kept++] = v->items[i];
    }
    for (u32 i = kept; i < v->count; i++)
        v->items[i] = nullptr;
    v->count = kept;
}

int str_vector_null_end(str_vector_t *v)
{
    if (v->count >= v->capacity) {
        u32 cap = v->capacity ? v->capacity * 2 : 16;
        if (v->capacity > 0x7FFFFFFFu / sizeof(char *))
            return -1;
        auto *items = static_cast<char **>(os_realloc_array(v->items, cap, sizeof(char *)));
        if (!items)
            return -1;
        v->items = items;
        v->capacity = cap;
    }
    v->items[v->count] = nullptr;
    return 0;
}

char **str_vector_dup_argv(const str_vector_t *v)
{
    char **out = strv_new(v->count, 0);
    if (!out)
        return nullptr;
    for (u32 i = 0; i < v->count; i++) {
        out[i] = os_strdup(v->items[i] ? v->items[i] : "");
        if (!out[i]) {
            strv_free(out);
            return nullptr;
        }
    }
    return out;
}

int str_vector_from_zz(const char *zz, u32 max, str_vector_t *v)
{
    str_vector_reset(v);
    if (zz) {
        const char *p = zz;
        u64 left = max;
        while (left > 0 && *p != '\0') {
            size_t n = strnlen(p, size_t(left));
            if (n == left)
                break; // not ended within max: left out rather than read past
            if (str_vector_push_back(v, p) != 0)
                return -1;
            p += n + 1;
            left -= n + 1;
        }
    }
    return str_vector_null_end(v);
}
