// A context's output slot (ctx->file, ctx->syslog, ctx->bsv): filled once by
// whichever thread comes first, emptied by the row's close. Output rows run
// on many threads at once, so the slot is only ever read, swapped or
// compared-and-set whole.
#pragma once

#include <atomic>

#include "liblog/log_out.h"

// The sink in `slot`, made with make() when there is none yet, and the row
// added to the logger's outputs (already there is fine). NULL when memory runs
// out. init() prepares a new sink before other threads can see it.
template <class T, class Init>
T *sink_slot_attach(T *&slot, T *(*make)(void), void (*free_fn)(T *), const log_output_t *row,
                    Init init)
{
    std::atomic_ref<T *> ref(slot);
    T *s = ref.load(std::memory_order_acquire);
    if (!s) {
        T *made = make();
        if (!made)
            return nullptr;
        init(made);
        if (ref.compare_exchange_strong(s, made, std::memory_order_acq_rel))
            s = made;
        else
            free_fn(made);
    }
    (void)log_output_add(row);
    return s;
}

template <class T>
T *sink_slot_attach(T *&slot, T *(*make)(void), void (*free_fn)(T *), const log_output_t *row)
{
    return sink_slot_attach(slot, make, free_fn, row, [](T *) {});
}

// The sink in `slot` for a row's write, or NULL.
template <class T> T *sink_slot_get(T *&slot)
{
    return std::atomic_ref<T *>(slot).load(std::memory_order_acquire);
}

// Empties the slot and frees what was in it (a row's close).
template <class T> void sink_slot_close(T *&slot, void (*free_fn)(T *))
{
    T *s = std::atomic_ref<T *>(slot).exchange(nullptr, std::memory_order_acq_rel);
    if (s)
        free_fn(s);
}
