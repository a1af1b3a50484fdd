#include "libpal/string/str_array.h"

#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/utils/pl_cmp.h"
#include "libpal/utils/pl_sort.h"

namespace
{

// Largest slot count whose array (plus the terminating slot) still fits the
// allocator's 32-bit sizes.
constexpr u32 kMaxSlots = 0x7FFFFFFFu / sizeof(char *) - 1;

// Resizes *items to cap + extra pointer slots. 0 or -1 (nothing changed).
int resize_slots(char ***items, u32 cap, u32 extra)
{
    if (cap > kMaxSlots)
        return -1;
    auto *p = static_cast<char **>(os_realloc_array(*items, cap + extra, sizeof(char *)));
    if (!p)
        return -1;
    *items = p;
    return 0;
}

// Sorts n items and, with unique, drops adjacent duplicates (freeing owned
// ones); returns the count kept.
u32 sort_items(char **items, u32 n, u32 flags, bool unique)
{
    if (n < 2)
        return n;
    pl_cmp_fn cmp = cmp_strp_get_proc(flags, nullptr, 0);
    pl_qsort(items, n, sizeof(char *), cmp);
    if (!unique)
        return n;
    u32 kept = 1;
    for (u32 i = 1; i < n; i++) {
        if (cmp(&items[i], &items[kept - 1]) == 0) {
            if (flags & STR_ARRAY_OWN)
                os_free(items[i]);
            continue;
        }
        items[kept++] = items[i];
    }
    for (u32 i = kept; i < n; i++)
        items[i] = nullptr;
    return kept;
}

// Stores item behind the last one, growing the array when full. 0 or -1.
int append_slot(str_array_t *a, char *item)
{
    if (a->count >= a->capacity) {
        u32 cap = a->capacity ? a->capacity * 2 : 16;
        if (a->capacity > kMaxSlots / 2 || resize_slots(&a->items, cap, 1) != 0)
            return -1;
        a->capacity = cap;
    }
    a->items[a->count++] = item;
    a->items[a->count] = nullptr;
    return 0;
}

} // namespace

str_array_t *str_array_new(u32 capacity, u32 flags)
{
    if (capacity > kMaxSlots)
        return nullptr;
    auto *a = static_cast<str_array_t *>(os_malloc0(sizeof(str_array_t)));
    if (!a)
        return nullptr;
    a->items = static_cast<char **>(os_calloc(capacity + 1, sizeof(char *)));
    if (!a->items) {
        os_free(a);
        return nullptr;
    }
    a->capacity = capacity;
    a->flags = flags;
    return a;
}

int str_array_push(str_array_t *a, const char *text)
{
    if (!a || !text)
        return -1;
    char *item = const_cast<char *>(text);
    if (a->flags & STR_ARRAY_OWN) {
        item = os_strdup(text);
        if (!item)
            return -1;
    }
    if (append_slot(a, item) != 0) {
        if (a->flags & STR_ARRAY_OWN)
            os_free(item);
        return -1;
    }
    return 0;
}

void str_array_truncate(str_array_t *a, u32 i)
{
    if (!a || i >= a->count)
        return;
    for (u32 k = i; k < a->count; k++) {
        if (a->flags & STR_ARRAY_OWN)
            os_free(a->items[k]);
        a->items[k] = nullptr;
    }
    a->count = i;
}

void str_array_free(str_array_t *a)
{
    if (!a)
        return;
    str_array_truncate(a, 0);
    os_free(a->items);
    os_free(a);
}

void str_array_sort(str_array_t *a)
{
    if (a)
        a->count = sort_items(a->items, a->count, a->flags, false);
}

void str_array_sort_unique(str_array_t *a)
{
    if (a)
        a->count = sort_items(a->items, a->count, a->flags, true);
}

str_array_t *str_array_split_dup(const char *text, const char *seps)
{
    if (!text)
        return nullptr;
    if (!seps)
        seps = "";
    str_array_t *a = str_array_new(16, STR_ARRAY_OWN);
    if (!a)
        return nullptr;
    const char *p = text;
    for (;;) {
        size_t n = strcspn(p, seps);
        char *field = os_strndup(p, n > 0xFFFFFFFEu ? 0xFFFFFFFEu : u32(n));
        if (!field || append_slot(a, field) != 0) {
            os_free(field);
            str_array_free(a);
            return nullptr;
        }
        if (p[n] == '\0')
            break;
        p += n + 1;
    }
    return a;
}

char *str_replace_in_quotes(char *text, char quote, char from, char to)
{
    if (!text)
        return text;
    bool inside = false;
    for (char *p = text; *p; p++) {
        if (*p == quote)
            inside = !inside;
        else if (inside && *p == from)
            *p = to;
    }
    return text;
}

char **str_stack_init(str_stack_t *s, u32 flags)
{
    memset(s, 0, sizeof(*s));
    s->flags = flags;
    s->items = static_cast<char **>(os_malloc0(64 * sizeof(char *)));
    if (s->items)
        s->capacity = 64;
    return s->items;
}

int str_stack_push(str_stack_t *s, const char *text)
{
    if (!s || !text)
        return -1;
    if (s->count >= s->capacity) {
        u32 cap = s->capacity ? s->capacity * 2 : 64;
        if (s->capacity > kMaxSlots / 2 || resize_slots(&s->items, cap, 0) != 0)
            return -1;
        s->capacity = cap;
    }
    char *item = const_cast<char *>(text);
    if (s->flags & STR_STACK_OWN) {
        item = os_strdup(text);
        if (!item)
            return -1;
    }
    s->items[s->count++] = item;
    return 0;
}

char *str_stack_pop(str_stack_t *s)
{
    if (!s || s->count == 0)
        return nullptr;
    char *t = s->items[--s->count];
    s->items[s->count] = nullptr;
    return t;
}

void str_stack_exit(str_stack_t *s)
{
    if (!s)
        return;
    if (s->flags & STR_STACK_OWN) {
        for (u32 i = 0; i < s->count; i++)
            os_free(s->items[i]);
    }
    os_free(s->items);
    s->items = nullptr;
    s->count = 0;
    s->capacity = 0;
}
