// The service's own entries of the command shell: show items, the tracing
// option, self-test calls and aliases.
#pragma once

#include "libpal/basic/pl_types.h"

// Registers the entries once, after libsh_init. 0.
int dbg_cmd_register(void);
// The "smctl" call: asks the SMART tool its version and logs what it said. 0.
int fvar_smctl_func(void);
// The line runner of the protocol's shell line (ioctl2 10101).
int kpmo_shell_exec(const char *line, char *out, u32 size);
