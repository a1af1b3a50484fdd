// Request shapes of the whole-sector path, shared by the tests on the
// counting driver and those on real devices.
#pragma once
#include <cstddef>

#include "libpal/basic/pl_types.h"

namespace bd_fake
{

struct shape_t {
    const char *what;
    u64 off_sectors; // offset = off_sectors * s + off_bytes
    i64 off_bytes;
    i64 len_sectors; // length = len_sectors * s + len_bytes
    i64 len_bytes;
    size_t calls;
};

inline const shape_t kShapes[] = {
    {"aligned", 1, 0, 3, 0, 1},
    {"head only", 1, 10, 1, -10, 1},
    {"inside one sector", 1, 5, 0, 10, 1},
    {"tail only", 1, 0, 1, 7, 2},
    {"head and tail", 0, 100, 2, 0, 3},
    {"head and tail, no middle", 1, -24, 0, 100, 2},
};

} // namespace bd_fake
