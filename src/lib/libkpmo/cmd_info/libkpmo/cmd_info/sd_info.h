// Server information (4) and the block-device list (3) for a session, and
// the SMART runner with the session user's rights.
//
// info tells a client what server it talks to and what its user may do:
// lines "name=[value]\n" for ver, plat, arch, bit, order, hostname, log_file,
// is_root, readonly, allow_lsblk and allow_shell, in that order. lsblk
// replies the device list to users with the device-list right (else -10).
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"

typedef struct sd_ctx_t sd_ctx_t;
typedef struct sd_req_t sd_req_t;

int srv_info(sd_ctx_t *ctx, sd_req_t *req);
int srv_lsblk(sd_ctx_t *ctx, sd_req_t *req);
// The info text of the session as a new heap text (os_free), or NULL
// without memory.
[[nodiscard]] char *sd_info_text(sd_ctx_t *ctx);

// smartctl with args for the session's user: refused (-10) without the
// device-list right; the device name must pass the user's path rules and
// the tool gets the checked path. As smctl_run_cmd2.
int sd_smart_run(sd_ctx_t *ctx, const char *args, char *out, u32 *out_size, verror_t *err);

// Installs the device-list blacklist and virtual-device hooks of the
// configuration loader; 0.
int sd_info_register(void);
// After the sessions ended: frees the blacklist and the virtual devices the
// configuration loaded through the hook installed above; 0.
int sd_info_exit(void);

typedef struct sd_cmd_slice_t sd_cmd_slice_t;
// The command rows.
extern const sd_cmd_slice_t sd_info_cmds;
