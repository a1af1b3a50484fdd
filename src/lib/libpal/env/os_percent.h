// Share of a whole that is left, for progress lines.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct os_percent_t {
    u64 part;
    u64 whole;
} os_percent_t;

// 100 * (whole - min(part, whole)) / whole, 0 when whole is 0; a part above
// the whole is lowered to the whole in the record.
double os_percent_of(os_percent_t *rec);
