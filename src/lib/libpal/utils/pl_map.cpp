#include "libpal/utils/pl_map.h"

#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_sync.h"
#include "libpal/utils/avl.h"
#include "libpal/utils/dict.h"

namespace
{

template <class H> bool is_hash(const H *h)
{
    return h != nullptr && h->kind == PL_MAP_KIND_HASH;
}

template <class H> bool is_avl(const H *h)
{
    return h != nullptr && h->kind == PL_MAP_KIND_AVL;
}

template <class H>
H *handle_new(const pl_map_param_t *param, void *(*make_hash)(const pl_map_param_t *),
              void *(*make_avl)(const pl_map_param_t *))
{
    if (param == nullptr)
        return nullptr;
    u32 kind;
    switch (param->kind) {
    case PL_MAP_KIND_HASH0:
    case PL_MAP_KIND_HASH:
        kind = PL_MAP_KIND_HASH;
        break;
    case PL_MAP_KIND_AVL:
        kind = PL_MAP_KIND_AVL;
        break;
    default:
        return nullptr;
    }
    auto *h = static_cast<H *>(os_malloc0(sizeof(H)));
    if (h == nullptr)
        return nullptr;
    h->kind = kind;
    if (param->locked && (h->mutex = mutex_malloc()) == nullptr) {
        os_free(h);
        return nullptr;
    }
    h->backend = kind == PL_MAP_KIND_HASH ? make_hash(param) : make_avl(param);
    if (h->backend == nullptr) {
        mutex_free(h->mutex);
        os_free(h);
        return nullptr;
    }
    return h;
}

dict_t *hash_map(const pl_map_t *m)
{
    return static_cast<dict_t *>(m->backend);
}
avl_t *avl_map(const pl_map_t *m)
{
    return static_cast<avl_t *>(m->backend);
}
dict2_t *hash_set(const pl_set_t *s)
{
    return static_cast<dict2_t *>(s->backend);
}
avl_set_t *avl_set(const pl_set_t *s)
{
    return static_cast<avl_set_t *>(s->backend);
}

// Both iteration forms keep the hash position in iter->pos.slot.
int map_iter_step(pl_map_t *map, pl_map_iter_t *iter)
{
    if (is_hash(map)) {
        iter->pos.slot = dict_next(hash_map(map), iter->pos.slot, &iter->key, &iter->value);
        return iter->key != nullptr;
    }
    if (avl_iter_next(&iter->pos.avl) == 0) {
        iter->key = nullptr;
        iter->value = nullptr;
        return 0;
    }
    iter->key = iter->pos.avl.key;
    iter->value = iter->pos.avl.value;
    return 1;
}

int set_iter_step(pl_set_t *set, pl_map_iter_t *iter)
{
    if (is_hash(set)) {
        iter->pos.slot = dict2_next(hash_set(set), iter->pos.slot, &iter->key, &iter->count);
        return iter->key != nullptr;
    }
    if (avl_set_iter_next(&iter->pos.avl) == 0) {
        iter->key = nullptr;
        iter->count = 0;
        return 0;
    }
    iter->key = iter->pos.avl.key;
    iter->count = reinterpret_cast<uintptr_t>(iter->pos.avl.value);
    return 1;
}

} // namespace

pl_map_t *pl_map_new(const pl_map_param_t *param)
{
    return handle_new<pl_map_t>(
        param, [](const pl_map_param_t *p) -> void * { return dict_new(p); },
        [](const pl_map_param_t *p) -> void * { return avl_new(p); });
}

pl_map_t *pl_map_new_simple(u32 flags)
{
    pl_map_param_t param{};
    param.flags = flags;
    return pl_map_new(&param);
}

void pl_map_free(pl_map_t *map)
{
    if (map == nullptr)
        return;
    if (is_hash(map))
        dict_exit(hash_map(map));
    else if (is_avl(map))
        avl_free(avl_map(map));
    mutex_free(map->mutex);
    os_free(map);
}

int pl_map_set(pl_map_t *map, const void *key, void *value)
{
    if (map == nullptr)
        return -1;
    pl_mutex_guard g(map->mutex);
    if (is_hash(map))
        return dict_set(hash_map(map), key, value);
    if (is_avl(map))
        return avl_insert(avl_map(map), key, value);
    return -1;
}

int pl_map_del(pl_map_t *map, const void *key)
{
    if (map == nullptr)
        return -1;
    pl_mutex_guard g(map->mutex);
    if (is_hash(map))
        return dict_del(hash_map(map), key);
    if (is_avl(map))
        return avl_del(avl_map(map), key);
    return -1;
}

void *pl_map_get(pl_map_t *map, const void *key)
{
    if (map == nullptr)
        return nullptr;
    pl_mutex_guard g(map->mutex);
    if (is_hash(map))
        return dict_get(hash_map(map), key);
    if (is_avl(map))
        return avl_get(avl_map(map), key);
    return nullptr;
}

void *pl_map_get_def(pl_map_t *map, const void *key, void *def)
{
    void *v = pl_map_get(map, key);
    return v ? v : def;
}

u64 pl_map_count(const pl_map_t *map)
{
    if (is_hash(map))
        return dict_count(hash_map(map));
    if (is_avl(map))
        return avl_count(avl_map(map));
    return ~u64(0);
}

int pl_map_iter_begin(pl_map_t *map, pl_map_iter_t *iter, int reverse)
{
    if (iter == nullptr)
        return 0;
    memset(iter, 0, sizeof(*iter));
    if (is_hash(map))
        return map_iter_step(map, iter);
    if (!is_avl(map) || avl_iter_begin(avl_map(map), &iter->pos.avl, reverse) == 0)
        return 0;
    iter->key = iter->pos.avl.key;
    iter->value = iter->pos.avl.value;
    return 1;
}

int pl_map_iter_next(pl_map_t *map, pl_map_iter_t *iter)
{
    if (iter == nullptr || iter->key == nullptr || !(is_hash(map) || is_avl(map)))
        return 0;
    return map_iter_step(map, iter);
}

int pl_map_foreach(pl_map_t *map, pl_map_foreach_fn func, void *ctx)
{
    if (map == nullptr || func == nullptr)
        return -1;
    pl_mutex_guard g(map->mutex);
    pl_map_iter_t it;
    for (int more = pl_map_iter_begin(map, &it, 0); more; more = pl_map_iter_next(map, &it))
        func(ctx, it.key, it.value);
    return 0;
}

int pl_map_get_at(pl_map_t *map, u64 index, void **key, void **value)
{
    if (map == nullptr)
        return -1;
    pl_mutex_guard g(map->mutex);
    if (index >= pl_map_count(map))
        return -1;
    pl_map_iter_t it;
    u64 i = 0;
    for (int more = pl_map_iter_begin(map, &it, 0); more; more = pl_map_iter_next(map, &it), i++) {
        if (i == index) {
            if (key)
                *key = it.key;
            if (value)
                *value = it.value;
            return 0;
        }
    }
    return -1;
}

void pl_map_lock(pl_map_t *map)
{
    if (map != nullptr)
        mutex_lock(map->mutex);
}

void pl_map_unlock(pl_map_t *map)
{
    if (map != nullptr)
        mutex_unlock(map->mutex);
}

pl_set_t *pl_set_new(const pl_map_param_t *param)
{
    return handle_new<pl_set_t>(
        param, [](const pl_map_param_t *p) -> void * { return dict2_new(p); },
        [](const pl_map_param_t *p) -> void * { return avl_set_new(p); });
}

pl_set_t *pl_set_new_simple(u32 flags)
{
    pl_map_param_t param{};
    param.flags = flags;
    return pl_set_new(&param);
}

void pl_set_free(pl_set_t *set)
{
    if (set == nullptr)
        return;
    if (is_hash(set))
        dict2_exit(hash_set(set));
    else if (is_avl(set))
        avl_set_free(avl_set(set));
    mutex_free(set->mutex);
    os_free(set);
}

void *pl_set_add_get(pl_set_t *set, const void *key)
{
    if (set == nullptr)
        return nullptr;
    pl_mutex_guard g(set->mutex);
    if (is_hash(set))
        return dict2_add_get(hash_set(set), key);
    if (is_avl(set))
        return avl_set_add_get(avl_set(set), key);
    return nullptr;
}

int pl_set_add(pl_set_t *set, const void *key)
{
    return pl_set_add_get(set, key) ? 0 : -1;
}

int pl_set_dec(pl_set_t *set, const void *key)
{
    if (set == nullptr)
        return -1;
    pl_mutex_guard g(set->mutex);
    if (is_hash(set))
        return dict2_dec(hash_set(set), key);
    if (is_avl(set))
        return avl_set_dec(avl_set(set), key);
    return -1;
}

int pl_set_del(pl_set_t *set, const void *key)
{
    if (set == nullptr)
        return -1;
    pl_mutex_guard g(set->mutex);
    if (is_hash(set))
        return dict2_del(hash_set(set), key);
    if (is_avl(set))
        return avl_set_del(avl_set(set), key);
    return -1;
}

void *pl_set_get(pl_set_t *set, const void *key)
{
    if (set == nullptr)
        return nullptr;
    pl_mutex_guard g(set->mutex);
    if (is_hash(set))
        return dict2_get_key(hash_set(set), key);
    if (is_avl(set))
        return avl_set_get(avl_set(set), key);
    return nullptr;
}

int pl_set_has(pl_set_t *set, const void *key)
{
    return pl_set_get(set, key) ? 1 : 0;
}

u64 pl_set_count(const pl_set_t *set)
{
    if (is_hash(set))
        return dict2_count(hash_set(set));
    if (is_avl(set))
        return avl_set_count(avl_set(set));
    return ~u64(0);
}

int pl_set_iter_begin(pl_set_t *set, pl_map_iter_t *iter, int reverse)
{
    if (iter == nullptr)
        return 0;
    memset(iter, 0, sizeof(*iter));
    if (is_hash(set))
        return set_iter_step(set, iter);
    if (!is_avl(set) || avl_set_iter_begin(avl_set(set), &iter->pos.avl, reverse) == 0)
        return 0;
    iter->key = iter->pos.avl.key;
    iter->count = reinterpret_cast<uintptr_t>(iter->pos.avl.value);
    return 1;
}

int pl_set_iter_next(pl_set_t *set, pl_map_iter_t *iter)
{
    if (iter == nullptr || iter->key == nullptr || !(is_hash(set) || is_avl(set)))
        return 0;
    return set_iter_step(set, iter);
}

void pl_set_lock(pl_set_t *set)
{
    if (set != nullptr)
        mutex_lock(set->mutex);
}

void pl_set_unlock(pl_set_t *set)
{
    if (set != nullptr)
        mutex_unlock(set->mutex);
}
