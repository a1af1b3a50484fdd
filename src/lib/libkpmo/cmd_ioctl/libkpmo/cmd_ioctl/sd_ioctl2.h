// ioctl2 (command 8): numbered requests that answer with data, over the
// namespace of sd_ns.h; the session-recovery operations (sd_recover_ns).
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

#include "libkpmo/server/sd_ns.h"
#include "libkpmo/wire/sd_codes.h"

// The session-recovery operations (101-107).
extern const sd_ns_slice_t sd_recover_ns;
