#include "libpal/utils/dict.h"

#include <climits>
#include <cstring>
#include <type_traits>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/hash/hash_fn.h"
#include "liblog/log.h"

namespace
{

inline bool key_live(uintptr_t k)
{
    return k != DICT_KEY_EMPTY && k != DICT_KEY_DELETED;
}

inline bool key_is_str(u32 flags)
{
    return (flags & (PL_MAP_F_KEY_COPY | PL_MAP_F_KEY_STR)) != 0;
}

int key_strcmp(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// Integer keys are equal only as the same word, which the search tests first.
int key_word_differs(const void *, const void *)
{
    return 1;
}

void base_free(void *, void *p)
{
    os_free(p);
}

template <class D> u32 key_hash(const D *d, uintptr_t key)
{
    if (!key_is_str(d->flags) && d->key_data_fn == pl_map_key_len)
        return hash_murmur2(&key, sizeof(key));
    u32 len = 0;
    const void *p = d->key_data_fn(reinterpret_cast<const void *>(key), &len);
    return hash_murmur2(p, len);
}

template <class D> void fill_common(D *d, const pl_map_param_t *param)
{
    pl_map_param_t def{};
    if (param == nullptr)
        param = &def;
    d->flags = param->flags;
    d->key_data_fn = param->key_data_fn ? param->key_data_fn : pl_map_key_len;
    if (param->compare_fn)
        d->compare_fn = param->compare_fn;
    else if (!key_is_str(d->flags) && d->key_data_fn == pl_map_key_len)
        d->compare_fn = key_word_differs; // strcmp on integer words would fault
    else
        d->compare_fn = key_strcmp;
    d->key_free_fn = param->key_free_fn ? param->key_free_fn : base_free;
    d->key_free_ctx = param->key_free_ctx;
}

template <class D> D *new_table(const pl_map_param_t *param)
{
    using slot_t = std::remove_pointer_t<decltype(D::table)>;
    auto *d = static_cast<D *>(os_malloc0(sizeof(D)));
    if (d == nullptr)
        return nullptr;
    d->table = static_cast<slot_t *>(os_calloc(DICT_MIN_SIZE, sizeof(slot_t)));
    if (d->table == nullptr) {
        os_free(d);
        return nullptr;
    }
    d->size = DICT_MIN_SIZE;
    fill_common(d, param);
    return d;
}

// The slot of key, else the slot where it would go (the first deleted slot
// on its path, else the never-used slot that ends the path); NULL when the
// path has neither.
template <class D> auto lookup(const D *d, uintptr_t key, u32 h) -> decltype(d->table)
{
    const u32 mask = d->size - 1;
    u32 i = h & mask;
    auto *slot = &d->table[i];
    if (slot->key == DICT_KEY_EMPTY || slot->key == key)
        return slot;
    decltype(slot) free_slot = nullptr;
    const void *k = reinterpret_cast<const void *>(key);
    if (slot->key == DICT_KEY_DELETED)
        free_slot = slot;
    else if (slot->hash == h && d->compare_fn(k, reinterpret_cast<const void *>(slot->key)) == 0)
        return slot;
    // The perturbed prefix of the path lasts until perturb runs out; after
    // it the step is a full-period one, so size more probes see every slot.
    const u64 limit = u64(d->size) + 8;
    u32 perturb = h;
    for (u64 n = 0; n < limit; n++) {
        i = (5 * i + perturb + 1) & mask;
        perturb >>= 5;
        slot = &d->table[i];
        if (slot->key == DICT_KEY_EMPTY)
            return free_slot ? free_slot : slot;
        if (slot->key == key)
            return slot;
        if (slot->key == DICT_KEY_DELETED) {
            if (free_slot == nullptr)
                free_slot = slot;
        } else if (slot->hash == h &&
                   d->compare_fn(reinterpret_cast<const void *>(slot->key), k) == 0) {
            return slot;
        }
    }
    return free_slot;
}

// The live slot of key, or NULL.
template <class D> auto find(const D *d, const void *key) -> decltype(d->table)
{
    const auto k = reinterpret_cast<uintptr_t>(key);
    if (d == nullptr || !key_live(k))
        return nullptr;
    auto *slot = lookup(d, k, key_hash(d, k));
    return slot != nullptr && key_live(slot->key) ? slot : nullptr;
}

template <class D> int resize(D *d)
{
    using slot_t = std::remove_pointer_t<decltype(D::table)>;
    const u64 m = d->size < 64001 ? 4 : 2;
    u64 newsize = d->size < DICT_MIN_SIZE ? DICT_MIN_SIZE : d->size;
    while (newsize <= m * d->used)
        newsize <<= 1;
    // The allocator takes 32-bit sizes.
    u32 bytes;
    if (newsize >= (u64(1) << 31) || pl_mul_overflow(newsize, sizeof(slot_t), &bytes)) {
        LOGE("newsize %d is too big\n", int(newsize > INT_MAX ? INT_MAX : newsize));
        pl_dump_stack();
        return -1;
    }
    // Same size and nothing removed: a rebuild would give the same table.
    if (newsize == d->size && d->fill == d->used)
        return 0;
    auto *table = static_cast<slot_t *>(os_calloc(u32(newsize), sizeof(slot_t)));
    if (table == nullptr)
        return -1;
    const u32 mask = u32(newsize) - 1;
    u32 used = 0;
    for (u32 j = 0; j < d->size; j++) {
        const slot_t &old = d->table[j];
        if (!key_live(old.key))
            continue;
        // Keys are distinct and the new table has no removed slots: the
        // first never-used slot on the path is the place.
        u32 i = old.hash & mask;
        u32 perturb = old.hash;
        while (table[i].key != DICT_KEY_EMPTY) {
            i = (5 * i + perturb + 1) & mask;
            perturb >>= 5;
        }
        table[i] = old;
        used++;
    }
    os_free(d->table);
    d->table = table;
    d->size = u32(newsize);
    d->used = used;
    d->fill = used;
    return 0;
}

// Counts a new entry and grows the table when due. A failed growth leaves
// the entry in place: the caller's value now belongs to the dictionary.
template <class D> void count_new(D *d)
{
    d->used++;
    d->fill++;
    if (u64(d->fill) * 3 >= u64(d->size) * 2 && resize(d) < 0)
        LOGW("table of %u slots not grown\n", d->size);
}

// A slot for key: its live slot, or a free one. NULL when none can be had.
template <class D> auto place(D *d, uintptr_t key, u32 h) -> decltype(d->table)
{
    auto *slot = lookup(d, key, h);
    if (slot == nullptr) {
        if (resize(d) < 0)
            return nullptr;
        slot = lookup(d, key, h);
    }
    return slot;
}

// A key word for a new slot: a copy under PL_MAP_F_KEY_COPY. 0 on failure.
template <class D> uintptr_t new_key(const D *d, const void *key)
{
    if (!(d->flags & PL_MAP_F_KEY_COPY))
        return reinterpret_cast<uintptr_t>(key);
    return reinterpret_cast<uintptr_t>(os_strdup(static_cast<const char *>(key)));
}

template <class D> void release_key(const D *d, uintptr_t key)
{
    if ((d->flags & (PL_MAP_F_KEY_COPY | PL_MAP_F_KEY_FREE)) && d->key_free_fn)
        d->key_free_fn(d->key_free_ctx, reinterpret_cast<void *>(key));
}

void release_value(const dict_t *d, void *value)
{
    if (value != nullptr && (d->flags & (PL_MAP_F_VAL_COPY | PL_MAP_F_VAL_FREE)) &&
        d->value_free_fn)
        d->value_free_fn(d->value_free_ctx, value);
}

template <class D> i64 next_live(const D *d, i64 idx)
{
    if (d == nullptr)
        return -1;
    for (i64 i = idx < 0 ? 0 : idx; i < i64(d->size); i++)
        if (key_live(d->table[i].key))
            return i;
    return -1;
}

} // namespace

const void *pl_map_key_len(const void *key, u32 *len)
{
    if (len != nullptr) {
        const size_t n = key ? strlen(static_cast<const char *>(key)) : 0;
        *len = n > UINT32_MAX ? UINT32_MAX : u32(n);
    }
    return key;
}

dict_t *dict_new(const pl_map_param_t *param)
{
    dict_t *d = new_table<dict_t>(param);
    if (d == nullptr)
        return nullptr;
    d->value_free_fn = base_free;
    if (param != nullptr) {
        if (param->value_free_fn)
            d->value_free_fn = param->value_free_fn;
        d->value_free_ctx = param->value_free_ctx;
    }
    return d;
}

int dict_set(dict_t *d, const void *key, void *value)
{
    const auto k = reinterpret_cast<uintptr_t>(key);
    if (d == nullptr || !key_live(k))
        return -1;
    const u32 h = key_hash(d, k);
    dict_slot_t *slot = place(d, k, h);
    if (slot == nullptr)
        return -1;
    const bool fresh = !key_live(slot->key);
    uintptr_t stored_key = slot->key;
    if (fresh && (stored_key = new_key(d, key)) == 0)
        return -1;

    // Copy before releasing, so that a failed copy leaves the old state.
    void *stored_value = value;
    if (d->flags & PL_MAP_F_VAL_COPY) {
        if (value != nullptr &&
            (stored_value = os_strdup(static_cast<const char *>(value))) == nullptr) {
            if (fresh && (d->flags & PL_MAP_F_KEY_COPY))
                os_free(reinterpret_cast<void *>(stored_key));
            return -1;
        }
        if (!fresh)
            os_free(slot->value);
    } else if ((d->flags & PL_MAP_F_VAL_FREE) && !fresh && slot->value != value) {
        release_value(d, slot->value);
    }

    slot->value = stored_value;
    if (!fresh)
        return 0;
    slot->key = stored_key;
    slot->hash = h;
    count_new(d);
    return 0;
}

void *dict_get(dict_t *d, const void *key)
{
    dict_slot_t *slot = find(d, key);
    return slot ? slot->value : nullptr;
}

int dict_del(dict_t *d, const void *key)
{
    dict_slot_t *slot = find(d, key);
    if (slot == nullptr)
        return -1;
    release_key(d, slot->key);
    slot->key = DICT_KEY_DELETED;
    release_value(d, slot->value);
    slot->value = nullptr;
    d->used--;
    return 0;
}

u32 dict_count(const dict_t *d)
{
    return d ? d->used : 0;
}

i64 dict_next(const dict_t *d, i64 idx, void **key, void **value)
{
    const i64 i = next_live(d, idx);
    if (key)
        *key = i < 0 ? nullptr : reinterpret_cast<void *>(d->table[i].key);
    if (value)
        *value = i < 0 ? nullptr : d->table[i].value;
    return i < 0 ? -1 : i + 1;
}

int dict_resize(dict_t *d)
{
    return d ? resize(d) : -1;
}

void dict_exit(dict_t *d)
{
    // clang-format off
    pl_assert(d!=NULL);
    // clang-format on
    for (u32 i = 0; i < d->size; i++) {
        if (!key_live(d->table[i].key))
            continue;
        release_key(d, d->table[i].key);
        release_value(d, d->table[i].value);
    }
    os_free(d->table);
    os_free(d);
}

int dict_get_key_list(dict_t *d, dict_key_cell_t **out)
{
    // clang-format off
    pl_assert(d!=NULL);
    // clang-format on
    dict_key_cell_t *head = nullptr;
    dict_key_cell_t **tail = &head;
    for (u32 i = 0; key_is_str(d->flags) && i < d->size; i++) {
        if (!key_live(d->table[i].key))
            continue;
        auto *cell = static_cast<dict_key_cell_t *>(os_malloc0(sizeof(dict_key_cell_t)));
        char *copy = os_strdup(reinterpret_cast<const char *>(d->table[i].key));
        if (cell == nullptr || copy == nullptr) {
            os_free(cell);
            os_free(copy);
            dict_key_list_free(head);
            head = nullptr;
            break;
        }
        cell->key = copy;
        *tail = cell;
        tail = &cell->next;
    }
    if (out)
        *out = head;
    else
        dict_key_list_free(head);
    return -1;
}

void dict_key_list_free(dict_key_cell_t *list)
{
    while (list != nullptr) {
        dict_key_cell_t *next = list->next;
        os_free(list->key);
        os_free(list);
        list = next;
    }
}

dict2_t *dict2_new(const pl_map_param_t *param)
{
    return new_table<dict2_t>(param);
}

void *dict2_add_get(dict2_t *d, const void *key)
{
    const auto k = reinterpret_cast<uintptr_t>(key);
    if (d == nullptr || !key_live(k))
        return nullptr;
    const u32 h = key_hash(d, k);
    dict2_slot_t *slot = place(d, k, h);
    if (slot == nullptr)
        return nullptr;
    if (key_live(slot->key)) {
        slot->count++;
        return reinterpret_cast<void *>(slot->key);
    }
    const uintptr_t stored_key = new_key(d, key);
    if (stored_key == 0)
        return nullptr;
    slot->key = stored_key;
    slot->hash = h;
    slot->count = 1;
    count_new(d);
    // The growth may have moved the entry; the key word itself is unchanged.
    return reinterpret_cast<void *>(stored_key);
}

int dict2_add(dict2_t *d, const void *key)
{
    return dict2_add_get(d, key) ? 0 : -1;
}

int dict2_dec(dict2_t *d, const void *key)
{
    dict2_slot_t *slot = find(d, key);
    if (slot == nullptr)
        return -1;
    if (slot->count > 1) {
        slot->count--;
        return 0;
    }
    return dict2_del(d, key);
}

int dict2_del(dict2_t *d, const void *key)
{
    dict2_slot_t *slot = find(d, key);
    if (slot == nullptr)
        return -1;
    release_key(d, slot->key);
    slot->key = DICT_KEY_DELETED;
    slot->count = 0;
    d->used--;
    return 0;
}

u64 dict2_get(dict2_t *d, const void *key)
{
    dict2_slot_t *slot = find(d, key);
    return slot ? slot->count : 0;
}

void *dict2_get_key(dict2_t *d, const void *key)
{
    dict2_slot_t *slot = find(d, key);
    return slot ? reinterpret_cast<void *>(slot->key) : nullptr;
}

int dict2_has(dict2_t *d, const void *key)
{
    return find(d, key) ? 1 : 0;
}

u32 dict2_count(const dict2_t *d)
{
    return d ? d->used : 0;
}

i64 dict2_next(const dict2_t *d, i64 idx, void **key, u64 *count)
{
    const i64 i = next_live(d, idx);
    if (key)
        *key = i < 0 ? nullptr : reinterpret_cast<void *>(d->table[i].key);
    if (count)
        *count = i < 0 ? 0 : d->table[i].count;
    return i < 0 ? -1 : i + 1;
}

int dict2_resize(dict2_t *d)
{
    return d ? resize(d) : -1;
}

void dict2_exit(dict2_t *d)
{
    // clang-format off
    pl_assert(d!=NULL);
    // clang-format on
    for (u32 i = 0; i < d->size; i++)
        if (key_live(d->table[i].key))
            release_key(d, d->table[i].key);
    os_free(d->table);
    os_free(d);
}
