// Slot table whose indexes never move: a filled slot's index is the handle
// that callers keep (the file layer's table of open descriptors).
//
// Thread safety: set `locked` to 1 before mem_slot_init to make every
// operation run under the table's own mutex; an unlocked table belongs to
// one thread. The table does not own the pointed-to objects.
#pragma once

#include "libpal/basic/pl_sync.h"
#include "libpal/basic/pl_types.h"

typedef struct mem_slot_t {
    void **slots; // capacity entries; an empty slot is NULL
    u32 count;    // one past the highest slot index ever filled
    u32 capacity;
    u32 locked;     // set by the caller before mem_slot_init
    mutex_t *mutex; // made by mem_slot_init when locked
} mem_slot_t;

// 16 empty slots, count 0, the mutex when locked. 0, or -1 when memory runs out.
[[nodiscard]] int mem_slot_init(mem_slot_t *st);
// Frees the slots and the mutex (not the objects); `locked` is kept.
void mem_slot_exit(mem_slot_t *st);

// p goes into the lowest empty slot; with none the table doubles. *index
// (when given) receives the slot. 0, or -1 when the table cannot grow.
[[nodiscard]] int mem_slot_add_ex(mem_slot_t *st, void *p, u32 *index);
[[nodiscard]] int mem_slot_add(mem_slot_t *st, void *p);
// Adds each pointer up to the NULL; stops at the first failure and returns
// the last result (0 for an empty list).
[[nodiscard]] int mem_slot_add_list(mem_slot_t *st, ...);
// Empties the slot and gives its pointer in *old (when given); -1 when
// index >= count.
[[nodiscard]] int mem_slot_take_ex(mem_slot_t *st, u32 index, void **old);
int mem_slot_take(mem_slot_t *st, u32 index);
// Empties the first slot holding p; -1 when absent.
int mem_slot_del(mem_slot_t *st, void *p);
// NULL also for index >= count.
[[nodiscard]] void *mem_slot_get(mem_slot_t *st, u32 index);
[[nodiscard]] int mem_slot_set(mem_slot_t *st, u32 index, void *p); // -1 when index >= count
[[nodiscard]] int mem_slot_find(mem_slot_t *st, void *p);           // index or -1
// Grows to `capacity` slots (the new ones empty); -1 when capacity is not
// above the present one or growth fails.
[[nodiscard]] int mem_slot_reserve(mem_slot_t *st, u32 capacity);
