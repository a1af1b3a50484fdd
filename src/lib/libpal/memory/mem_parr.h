// Compact pointer registry: a growable array of pointers with an optional
// mutex and an optional no-duplicates rule. Removal closes the gap, so
// indexes move; the array is always NULL-terminated (items[count] == NULL).
// The first three fields have the layout of a ptr_array head.
//
// Set `flags` (MEM_PARR_F_UNIQUE) and `locked` before mem_parr_init. With
// `locked` set every operation runs under the registry's own mutex; an
// unlocked registry belongs to one thread. The registry does not own the
// pointed-to objects.
#pragma once

#include "libpal/basic/pl_sync.h"
#include "libpal/basic/pl_types.h"

// Adding a pointer that is already present does nothing.
#define MEM_PARR_F_UNIQUE 0x200u

typedef struct mem_parr_t {
    void **items; // capacity + 1 entries, those from count on NULL
    u32 count;
    u32 capacity;
    u32 flags;      // set by the caller before init
    u32 locked;     // set by the caller before init
    mutex_t *mutex; // made by init when locked
} mem_parr_t;

// count 0 and `capacity` (0: 16) empty slots, the mutex when locked. 0, or -1
// when memory runs out.
[[nodiscard]] int mem_parr_init_cap(mem_parr_t *pa, u32 capacity);
[[nodiscard]] int mem_parr_init(mem_parr_t *pa);
// Frees the slots and the mutex; count 0. flags and locked are kept.
void mem_parr_exit(mem_parr_t *pa);
// mem_parr_exit, then mem_parr_init again.
int mem_parr_reset(mem_parr_t *pa);

// Appends p (the capacity doubles when full); *index (when given) receives
// its index. Under MEM_PARR_F_UNIQUE a present p is not added and *index is
// not written. 0, or -1 when growing fails.
[[nodiscard]] int mem_parr_add_ex(mem_parr_t *pa, void *p, u32 *index);
[[nodiscard]] int mem_parr_add(mem_parr_t *pa, void *p);
// Removes the entry at index (later ones move down), giving it in *out when
// given; -1 when index >= count.
[[nodiscard]] int mem_parr_take_at(mem_parr_t *pa, u32 index, void **out);
// Removes the first entry equal to p; its former index, or -1 when absent.
int mem_parr_remove(mem_parr_t *pa, void *p);
// Removes the first n entries (all when n is all-ones or beyond the count).
int mem_parr_del_first(mem_parr_t *pa, u32 n);
[[nodiscard]] void *mem_parr_get(mem_parr_t *pa, u32 index);        // NULL when index >= count
[[nodiscard]] int mem_parr_set(mem_parr_t *pa, u32 index, void *p); // -1 when index >= count
[[nodiscard]] int mem_parr_find(mem_parr_t *pa, const void *p);     // index or -1
void mem_parr_clear(mem_parr_t *pa);                  // count 0
// Grows the slot array to `capacity`; -1 when capacity is not above the
// present one or reallocation fails.
[[nodiscard]] int mem_parr_reserve(mem_parr_t *pa, u32 capacity);
