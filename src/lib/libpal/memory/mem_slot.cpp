#include "libpal/memory/mem_slot.h"

#include <cstdarg>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_sync.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_grow.h"

namespace
{

constexpr u32 kFirstCapacity = 16;
// The allocator takes u32 byte counts.
constexpr u32 kMaxCapacity = UINT32_MAX / sizeof(void *);

// A table of capacity empty slots, had without the table's mutex: a locked
// table grows by copying into it under the mutex, so that nothing allocates
// or logs while the mutex is held. Had through os_realloc0, which says that
// it does not clear what it adds: the slots are emptied here.
void **slots_new(u32 capacity)
{
    u32 bytes;
    if (pl_mul_overflow(capacity, sizeof(void *), &bytes))
        return nullptr;
    void *p = os_realloc0(nullptr, bytes);
    if (p != nullptr)
        std::memset(p, 0, bytes);
    return static_cast<void **>(p);
}

// REQUIRES: the table's mutex is held, and `bigger` holds more slots than
// the table. Moves the slots into it; the old array, for the caller to free
// once the mutex is let go.
void **grow_into(mem_slot_t *st, void **bigger, u32 capacity)
{
    if (st->capacity != 0)
        std::memcpy(bigger, st->slots, st->capacity * sizeof(void *));
    void **old = st->slots;
    st->slots = bigger;
    st->capacity = capacity;
    return old;
}

// Makes room for capacity slots: 0 (grown), 1 (already that large) or -1
// (no memory).
int grow_to(mem_slot_t *st, u32 capacity)
{
    return mem_grow_outside_lock(st, capacity, slots_new, grow_into);
}

// The capacity after `capacity` (0 when it cannot grow).
u32 next_capacity(u32 capacity)
{
    if (capacity == 0)
        return kFirstCapacity;
    return capacity > kMaxCapacity / 2 ? 0 : capacity * 2;
}

} // namespace

int mem_slot_init(mem_slot_t *st)
{
    chk_assert(st != nullptr);
    st->slots = nullptr;
    st->count = 0;
    st->capacity = 0;
    st->mutex = nullptr;
    if (st->locked) {
        st->mutex = mutex_malloc();
        if (st->mutex == nullptr)
            return -1;
    }
    st->slots = static_cast<void **>(os_calloc(kFirstCapacity, sizeof(void *)));
    if (st->slots == nullptr) {
        mutex_free(st->mutex);
        st->mutex = nullptr;
        return -1;
    }
    st->capacity = kFirstCapacity;
    return 0;
}

void mem_slot_exit(mem_slot_t *st)
{
    if (st == nullptr)
        return;
    os_free(st->slots);
    st->slots = nullptr;
    st->count = 0;
    st->capacity = 0;
    mutex_free(st->mutex);
    st->mutex = nullptr;
}

int mem_slot_add_ex(mem_slot_t *st, void *p, u32 *index)
{
    chk_assert(st != nullptr);
    for (;;) {
        u32 want = 0;
        {
            pl_mutex_guard g(st->mutex);
            u32 i = 0;
            while (i < st->capacity && st->slots[i] != nullptr)
                i++;
            if (i < st->capacity) {
                st->slots[i] = p;
                if (st->count < i + 1)
                    st->count = i + 1;
                if (index != nullptr)
                    *index = i;
                return 0;
            }
            want = next_capacity(st->capacity);
        }
        if (want == 0 || grow_to(st, want) < 0)
            return -1;
    }
}

int mem_slot_add(mem_slot_t *st, void *p)
{
    return mem_slot_add_ex(st, p, nullptr);
}

int mem_slot_add_list(mem_slot_t *st, ...)
{
    va_list va;
    va_start(va, st);
    int r = 0;
    for (void *p = va_arg(va, void *); p != nullptr; p = va_arg(va, void *)) {
        r = mem_slot_add(st, p);
        if (r != 0)
            break;
    }
    va_end(va);
    return r;
}

int mem_slot_take_ex(mem_slot_t *st, u32 index, void **old)
{
    chk_assert(st != nullptr);
    pl_mutex_guard g(st->mutex);
    if (index >= st->count)
        return -1;
    if (old != nullptr)
        *old = st->slots[index];
    st->slots[index] = nullptr;
    return 0;
}

int mem_slot_take(mem_slot_t *st, u32 index)
{
    return mem_slot_take_ex(st, index, nullptr);
}

int mem_slot_del(mem_slot_t *st, void *p)
{
    chk_assert(st != nullptr);
    pl_mutex_guard g(st->mutex);
    for (u32 i = 0; i < st->count; i++) {
        if (st->slots[i] == p) {
            st->slots[i] = nullptr;
            return 0;
        }
    }
    return -1;
}

void *mem_slot_get(mem_slot_t *st, u32 index)
{
    if (st == nullptr)
        return nullptr;
    pl_mutex_guard g(st->mutex);
    return index < st->count ? st->slots[index] : nullptr;
}

int mem_slot_set(mem_slot_t *st, u32 index, void *p)
{
    chk_assert(st != nullptr);
    pl_mutex_guard g(st->mutex);
    if (index >= st->count)
        return -1;
    st->slots[index] = p;
    return 0;
}

int mem_slot_find(mem_slot_t *st, void *p)
{
    chk_assert(st != nullptr);
    pl_mutex_guard g(st->mutex);
    for (u32 i = 0; i < st->count; i++) {
        if (st->slots[i] == p)
            return int(i);
    }
    return -1;
}

int mem_slot_reserve(mem_slot_t *st, u32 capacity)
{
    chk_assert(st != nullptr);
    return grow_to(st, capacity) == 0 ? 0 : -1;
}
