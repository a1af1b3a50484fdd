#include "libpal/string/str_map.h"

#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/utils/pl_array.h"
#include "libpal/utils/pl_sort.h"

namespace
{

// Entry layouts by flags (pointers inside entries are read and written with
// memcpy: behind an inline key they are not aligned):
//   neither KEY_IN nor VAL_IN  {key pointer, value pointer}
//   VAL_IN only                {key pointer, value text}
//   KEY_IN only                {key text, value pointer}
//   both                       {key text, value text}

bool key_in(const str_map_t *m)
{
    return (m->flags & STR_MAP_KEY_IN) != 0;
}

bool val_in(const str_map_t *m)
{
    return (m->flags & STR_MAP_VAL_IN) != 0;
}

void *load_ptr(const void *at)
{
    void *p;
    memcpy(&p, at, sizeof(p));
    return p;
}

void store_ptr(void *at, const void *p)
{
    memcpy(at, &p, sizeof(p));
}

const char *entry_key(const str_map_t *m, const void *e)
{
    return key_in(m) ? static_cast<const char *>(e) : static_cast<const char *>(load_ptr(e));
}

char *value_slot(const str_map_t *m, void *e)
{
    char *p = static_cast<char *>(e);
    return key_in(m) ? p + strlen(p) + 1 : p + sizeof(void *);
}

void *entry_value(const str_map_t *m, void *e)
{
    char *slot = value_slot(m, e);
    return val_in(m) ? slot : load_ptr(slot);
}

// A new entry of the map's layout, or NULL when memory runs out or the texts
// are too long for the allocator.
void *make_entry(const str_map_t *m, const char *key, const void *value)
{
    const char *vtext = value ? static_cast<const char *>(value) : "";
    const size_t klen = key_in(m) ? strlen(key) + 1 : sizeof(void *);
    const size_t vlen = val_in(m) ? strlen(vtext) + 1 : sizeof(void *);
    if (klen > 0x7FFFFFFFu || vlen > 0x7FFFFFFFu - klen)
        return nullptr;
    auto *e = static_cast<char *>(os_malloc(u32(klen + vlen)));
    if (!e)
        return nullptr;
    if (key_in(m))
        memcpy(e, key, klen);
    else
        store_ptr(e, key);
    if (val_in(m))
        memcpy(e + klen, vtext, vlen);
    else
        store_ptr(e + klen, value);
    return e;
}

void free_entry(const str_map_t *m, void *e)
{
    if (!e)
        return;
    if (!val_in(m) && (m->flags & STR_MAP_FREE_VAL))
        os_free(entry_value(m, e));
    os_free(e);
}

// First index whose key is not below key (upper: not below or equal).
u32 bound(const str_map_t *m, const char *key, bool upper)
{
    u32 lo = 0, hi = m->count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        int c = strcmp(entry_key(m, m->items[mid]), key);
        if (c < 0 || (upper && c == 0))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int cmp_entries(const void *a, const void *b, void *ctx)
{
    const auto *m = static_cast<const str_map_t *>(ctx);
    return strcmp(entry_key(m, *static_cast<void *const *>(a)),
                  entry_key(m, *static_cast<void *const *>(b)));
}

} // namespace

int str_map_init(str_map_t *m, u32 flags)
{
    memset(m, 0, sizeof(*m));
    if ((flags & 0xFu) == 0)
        flags |= STR_MAP_REC_KEY;
    m->flags = flags;
    return 0;
}

str_map_t *str_map_new(u32 flags)
{
    auto *m = static_cast<str_map_t *>(os_malloc(sizeof(str_map_t)));
    if (m)
        str_map_init(m, flags);
    return m;
}

int str_map_add(str_map_t *m, const char *key, const void *value)
{
    if (!m || !key)
        return -1;
    if ((m->flags & STR_MAP_KEEP_FIRST) && str_map_find(m, key) >= 0)
        return 0;
    if (m->count >= m->capacity) {
        void *items = m->items;
        if (pl_array_grow(&items, &m->capacity, sizeof(void *)) != 0)
            return -1;
        m->items = static_cast<void **>(items);
    }
    void *e = make_entry(m, key, value);
    chk_assert_msg(e != nullptr, "item", -1);
    // A sorted map takes the pair at its place behind equal keys: the order
    // a re-sort would give, without sorting the whole array on every add.
    u32 at = (m->flags & STR_MAP_SORTED) ? bound(m, key, true) : m->count;
    memmove(&m->items[at + 1], &m->items[at], (m->count - at) * sizeof(void *));
    m->items[at] = e;
    m->count++;
    return 0;
}

int str_map_set(str_map_t *m, const char *key, const void *value)
{
    if (!m || !key)
        return -1;
    int i = str_map_find(m, key);
    if (i < 0)
        return str_map_add(m, key, value);
    void *e = m->items[i];
    char *slot = value_slot(m, e);
    if (!val_in(m)) {
        void *old = load_ptr(slot);
        store_ptr(slot, value);
        if ((m->flags & STR_MAP_FREE_VAL) && old != value)
            os_free(old);
        return 0;
    }
    const char *vtext = value ? static_cast<const char *>(value) : "";
    const size_t n = strlen(vtext);
    if (n <= strlen(slot)) {
        memmove(slot, vtext, n + 1);
        return 0;
    }
    void *ne = make_entry(m, entry_key(m, e), vtext);
    chk_assert_msg(ne != nullptr, "nval", -1);
    m->items[i] = ne;
    os_free(e);
    return 0;
}

int str_map_find(const str_map_t *m, const char *key)
{
    if (!m || !key || m->count == 0)
        return -1;
    if (m->flags & STR_MAP_SORTED) {
        u32 at = bound(m, key, false);
        return at < m->count && strcmp(entry_key(m, m->items[at]), key) == 0 ? int(at) : -1;
    }
    for (u32 i = 0; i < m->count; i++) {
        if (strcmp(entry_key(m, m->items[i]), key) == 0)
            return int(i);
    }
    return -1;
}

void *str_map_get(const str_map_t *m, const char *key)
{
    int i = str_map_find(m, key);
    return i < 0 ? nullptr : entry_value(m, m->items[i]);
}

const char *str_map_key_at(const str_map_t *m, u32 i)
{
    return m && i < m->count ? entry_key(m, m->items[i]) : nullptr;
}

void *str_map_val_at(const str_map_t *m, u32 i)
{
    return m && i < m->count ? entry_value(m, m->items[i]) : nullptr;
}

int str_map_del(str_map_t *m, const char *key)
{
    int i = str_map_find(m, key);
    return i < 0 ? -1 : str_map_del_at(m, u32(i));
}

int str_map_del_at(str_map_t *m, u32 i)
{
    if (!m || i >= m->count)
        return -1;
    free_entry(m, m->items[i]);
    // Closing the gap keeps every slot below count a live entry, so walks and
    // finds never meet an empty one.
    memmove(&m->items[i], &m->items[i + 1], (m->count - i - 1) * sizeof(void *));
    m->count--;
    m->items[m->count] = nullptr;
    return 0;
}

void str_map_clear(str_map_t *m)
{
    if (!m)
        return;
    for (u32 i = 0; i < m->count; i++) {
        free_entry(m, m->items[i]);
        m->items[i] = nullptr;
    }
    m->count = 0;
}

void str_map_exit(str_map_t *m)
{
    if (!m)
        return;
    str_map_clear(m);
    os_free(m->items);
    m->items = nullptr;
    m->capacity = 0;
}

void str_map_free(str_map_t *m)
{
    if (!m)
        return;
    str_map_exit(m);
    os_free(m);
}

void str_map_sort(str_map_t *m)
{
    if (!m)
        return;
    m->flags |= STR_MAP_SORTED;
    if (m->count > 1)
        pl_qsort_r1(m->items, m->count, sizeof(void *), cmp_entries, m);
}
