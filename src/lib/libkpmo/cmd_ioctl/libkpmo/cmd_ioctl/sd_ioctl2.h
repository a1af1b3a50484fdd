// ioctl2 (command 8): numbered requests that answer with data, over the
// namespace of sd_ns.h; this group's operations (sd_recover_ns).
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct sd_ctx_t sd_ctx_t;

#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ns.h"
#include "libkpmo/wire/sd_codes.h"

// The ioctl2 operations of this group: session recovery (101-107), server
// variables (12), the SMART tool (10100), the shell line (10101) and the
// file-system queries (10001-10005, 10007-10010, 10050, 10051).
extern const sd_ns_slice_t sd_recover_ns;

// The procedure that runs one line of the program's command shell
// (sd_shell_exec_fn), set at start by the application into its record
// (g_srv_conf); a server started on another record uses that record's.
// Without one, the shell line (10101) fails with -12.
void srv_set_shell_cmd_proc(sd_shell_exec_fn fn);
