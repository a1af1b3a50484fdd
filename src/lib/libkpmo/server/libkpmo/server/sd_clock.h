// The clock of the server's timers (idle time-out, login deadline, expiry of
// detached sessions). Tests install a fake one so they need not wait minutes.
#pragma once

#include "libpal/basic/pl_types.h"

typedef u64 (*sd_clock_fn)(void);

// Milliseconds of the installed clock (os_clock_ms by default).
u64 sd_clock_ms(void);
// Installs fn; NULL puts back os_clock_ms. Any thread.
void sd_clock_set(sd_clock_fn fn);
