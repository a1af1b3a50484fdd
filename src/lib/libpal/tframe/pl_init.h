// Start and stop of the platform as a whole. The application calls pl_init
// before anything else and pl_exit last, from its main thread, before other
// threads start and after they have ended. Both act on their first call
// only; later calls return 0 at once, so a library start may call them too.
#pragma once

#include <cstddef>

#include "libpal/basic/pl_types.h"
#include "libpal/tframe/app_frame.h"

// In order: the operating-system layer, SIGPIPE ignored, the memory page
// figures, the descriptor table with the standard handles, the kpfile
// streams, then the system identity in g_app. The kpfile rebinding and the
// logger's thread names are registered with the layers below. Returns 0.
int pl_init(void);
// In order: the operating-system layer, the thread-name table, the logger
// (closed for good), the kpfile streams, the descriptor table. Returns 0.
int pl_exit(void);

// Where the system identity comes from; a NULL slot is the system's own.
typedef struct pl_sysid_src_t {
    u64 (*mac)(void);                        // first non-zero adapter address, or 0
    int (*hostname)(char *buf, size_t size); // as gethostname
    u64 (*boot_time)(void);                  // seconds since 1970, or 0
} pl_sysid_src_t;

// Fills the identity fields of app (src NULL: the system). A host name that
// is empty, "(none)" or unreadable becomes "none"; a longer one is cut.
void pl_sysid_fill(app_frame_t *app, const pl_sysid_src_t *src);
// The system's first non-zero network adapter address, in the order of
// /sys/class/net; 0 when there is none (a machine with loopback only).
u64 pl_sysid_mac(void);
