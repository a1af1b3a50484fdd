#include "libpal/memory/mem_parr.h"

#include <cstddef>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_sync.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_grow.h"
#include "libpal/utils/pl_array.h"

// Callers may read a registry's head as a ptr_array head.
static_assert(offsetof(mem_parr_t, items) == offsetof(ptr_array_t, data));
static_assert(offsetof(mem_parr_t, count) == offsetof(ptr_array_t, count));
static_assert(offsetof(mem_parr_t, capacity) == offsetof(ptr_array_t, capacity));

namespace
{

constexpr u32 kFirstCapacity = 16;
// capacity + 1 pointers must fit the allocator's u32 byte count.
constexpr u32 kMaxCapacity = UINT32_MAX / sizeof(void *) - 1;

// An array for capacity slots and the NULL after them, had without the
// registry's mutex: a locked registry grows by copying into it under the
// mutex, so that nothing allocates (or logs a failure) while it is held.
void **items_new(u32 capacity)
{
    if (capacity > kMaxCapacity)
        return nullptr;
    return static_cast<void **>(os_calloc(capacity + 1, sizeof(void *)));
}

// REQUIRES: the registry's mutex is held, and `bigger` (from items_new)
// holds more slots than the registry. Moves the slots into it; the old
// array, for the caller to free once the mutex is let go.
void **grow_into(mem_parr_t *pa, void **bigger, u32 capacity)
{
    if (pa->count != 0)
        std::memcpy(bigger, pa->items, pa->count * sizeof(void *));
    void **old = pa->items;
    pa->items = bigger;
    pa->capacity = capacity;
    return old;
}

// Makes room for capacity slots: 0 (grown), 1 (already that large) or -1
// (no memory).
int grow_to(mem_parr_t *pa, u32 capacity)
{
    return mem_grow_outside_lock(pa, capacity, items_new, grow_into);
}

int find_locked(const mem_parr_t *pa, const void *p)
{
    for (u32 i = 0; i < pa->count; i++) {
        if (pa->items[i] == p)
            return int(i);
    }
    return -1;
}

// REQUIRES: the registry's mutex is held and index < count.
void del_at_locked(mem_parr_t *pa, u32 index)
{
    std::memmove(pa->items + index, pa->items + index + 1,
                 (pa->count - 1 - index) * sizeof(void *));
    pa->count--;
    pa->items[pa->count] = nullptr;
}

} // namespace

int mem_parr_init_cap(mem_parr_t *pa, u32 capacity)
{
    chk_assert(pa != nullptr);
    pa->items = nullptr;
    pa->count = 0;
    pa->capacity = 0;
    pa->mutex = nullptr;
    if (pa->locked) {
        pa->mutex = mutex_malloc();
        if (pa->mutex == nullptr)
            return -1;
    }
    if (grow_to(pa, capacity == 0 ? kFirstCapacity : capacity) < 0) {
        mutex_free(pa->mutex);
        pa->mutex = nullptr;
        return -1;
    }
    return 0;
}

int mem_parr_init(mem_parr_t *pa)
{
    return mem_parr_init_cap(pa, kFirstCapacity);
}

void mem_parr_exit(mem_parr_t *pa)
{
    if (pa == nullptr)
        return;
    os_free(pa->items);
    pa->items = nullptr;
    pa->count = 0;
    pa->capacity = 0;
    mutex_free(pa->mutex);
    pa->mutex = nullptr;
}

int mem_parr_reset(mem_parr_t *pa)
{
    mem_parr_exit(pa);
    return mem_parr_init(pa);
}

int mem_parr_add_ex(mem_parr_t *pa, void *p, u32 *index)
{
    chk_assert(pa != nullptr);
    for (;;) {
        u32 want = 0;
        {
            pl_mutex_guard g(pa->mutex);
            if ((pa->flags & MEM_PARR_F_UNIQUE) && find_locked(pa, p) >= 0)
                return 0;
            if (pa->count < pa->capacity) {
                pa->items[pa->count] = p;
                if (index != nullptr)
                    *index = pa->count;
                pa->count++;
                return 0;
            }
            if (pa->capacity <= kMaxCapacity / 2)
                want = pa->capacity == 0 ? kFirstCapacity : pa->capacity * 2;
        }
        if (want == 0 || grow_to(pa, want) < 0)
            return -1;
    }
}

int mem_parr_add(mem_parr_t *pa, void *p)
{
    return mem_parr_add_ex(pa, p, nullptr);
}

int mem_parr_take_at(mem_parr_t *pa, u32 index, void **out)
{
    chk_assert(pa != nullptr);
    pl_mutex_guard g(pa->mutex);
    if (index >= pa->count)
        return -1;
    if (out != nullptr)
        *out = pa->items[index];
    del_at_locked(pa, index);
    return 0;
}

int mem_parr_remove(mem_parr_t *pa, void *p)
{
    chk_assert(pa != nullptr);
    pl_mutex_guard g(pa->mutex);
    const int i = find_locked(pa, p);
    if (i >= 0)
        del_at_locked(pa, u32(i));
    return i;
}

int mem_parr_del_first(mem_parr_t *pa, u32 n)
{
    chk_assert(pa != nullptr);
    pl_mutex_guard g(pa->mutex);
    if (n > pa->count)
        n = pa->count;
    std::memmove(pa->items, pa->items + n, (pa->count - n) * sizeof(void *));
    std::memset(pa->items + (pa->count - n), 0, n * sizeof(void *));
    pa->count -= n;
    return 0;
}

void *mem_parr_get(mem_parr_t *pa, u32 index)
{
    if (pa == nullptr)
        return nullptr;
    pl_mutex_guard g(pa->mutex);
    return index < pa->count ? pa->items[index] : nullptr;
}

int mem_parr_set(mem_parr_t *pa, u32 index, void *p)
{
    chk_assert(pa != nullptr);
    pl_mutex_guard g(pa->mutex);
    if (index >= pa->count)
        return -1;
    pa->items[index] = p;
    return 0;
}

int mem_parr_find(mem_parr_t *pa, const void *p)
{
    chk_assert(pa != nullptr);
    pl_mutex_guard g(pa->mutex);
    return find_locked(pa, p);
}

void mem_parr_clear(mem_parr_t *pa)
{
    if (pa == nullptr)
        return;
    pl_mutex_guard g(pa->mutex);
    if (pa->items != nullptr)
        std::memset(pa->items, 0, pa->count * sizeof(void *));
    pa->count = 0;
}

int mem_parr_reserve(mem_parr_t *pa, u32 capacity)
{
    chk_assert(pa != nullptr);
    return grow_to(pa, capacity) == 0 ? 0 : -1;
}
