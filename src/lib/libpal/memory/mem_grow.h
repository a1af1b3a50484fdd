// Growing a locked table without allocating under its lock.
#pragma once

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_sync.h"
#include "libpal/basic/pl_types.h"

// Makes room for capacity entries in a table with a `mutex` and a
// `capacity`: the bigger array is had (make(capacity)) before the mutex,
// moved into under it (into(t, bigger, capacity), which returns the old
// array) and the old one freed after, so that nothing allocates or logs
// while the mutex is held. 0 (grown), 1 (already that large) or -1 (no
// memory).
template <class Table, class Make, class Into>
int mem_grow_outside_lock(Table *t, u32 capacity, Make make, Into into)
{
    {
        pl_mutex_guard g(t->mutex);
        if (capacity <= t->capacity)
            return 1;
    }
    void **bigger = make(capacity);
    if (bigger == nullptr)
        return -1;
    void **old = bigger;
    int r = 1;
    {
        pl_mutex_guard g(t->mutex);
        if (capacity > t->capacity) {
            old = into(t, bigger, capacity);
            r = 0;
        }
    }
    os_free(old);
    return r;
}
