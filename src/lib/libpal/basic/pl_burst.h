// Events that come in bursts, such as failures while memory is short or
// threads cannot be had: the first of a burst is told in full at once, the
// others are counted and told together, so that a flood of events is not a
// flood of lines. Lock-free and allocation-free, for the places where an
// allocation has just failed.
#pragma once

#include <atomic>

#include "libpal/basic/pl_types.h"

// Zero-initialised (a static) it is ready.
typedef struct pl_burst_t {
    std::atomic<u64> last;  // ms of the latest event; 0: none yet
    std::atomic<u64> told;  // ms of the latest line
    std::atomic<u32> quiet; // events not told yet
} pl_burst_t;

// What the caller writes for an event.
enum {
    PL_BURST_QUIET = 0, // nothing: the event is counted
    PL_BURST_COUNT = 1, // a short line: this event and *more counted before it
    PL_BURST_FIRST = 2, // the first of a burst, in full (*more: those of the last burst not told)
};

// Notes an event at now (ms of os_clock_ms). A burst ends when no event
// came for gap_ms; within one, a line is due at most once every every_ms.
int pl_burst_note(pl_burst_t *b, u64 now, u32 gap_ms, u32 every_ms, u32 *more);
// Once the burst is over (no event for gap_ms): the number of events not
// told yet, which the caller tells (they are taken); else 0.
u32 pl_burst_end(pl_burst_t *b, u64 now, u32 gap_ms);
