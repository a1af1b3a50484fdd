// The listing and multi-file sessions of an RPC session: ioctl2 operations
// 10120-10123 (listing) and 10130-10141 (multi-file). A session holds at
// most one of each; a new open closes the old one, and the RPC session's
// end closes both.
#pragma once

#include "libkpmo/wire/sd_codes.h" // the operations' codes, shared with the client
#include "libpal/basic/pl_types.h"

typedef struct sd_ns_slice_t sd_ns_slice_t;
extern const sd_ns_slice_t sd_rdir_ns;

// Registers the session slots; at start-up, before the server runs. 0 or -1.
int sd_rdir_register(void);
