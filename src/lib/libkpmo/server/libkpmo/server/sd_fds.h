// The process's descriptors against its users. Every descriptor a user's
// request opens must get a number below limit - reserve: the kernel hands
// out the lowest free number, so users together never hold more than
// limit - reserve descriptors, and the top of the table stays for logins,
// listeners and the server's own files whatever users open. The limit is the
// soft RLIMIT_NOFILE, read at each check: an administrator may change it on
// the running daemon.
//
// Threads: any; the functions keep no state of their own.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"

#include "libkpmo/server/sd_conf.h"

typedef struct sd_ctx_t sd_ctx_t;

// The soft descriptor limit of the process (at least 1).
u32 sd_fd_limit(void);
// The reserve of c in a table of limit descriptors: fd_reserve, or a
// quarter of the table (SD_FD_RESERVE_MIN .. SD_FD_RESERVE_AUTO_MAX) when
// unset; never more than half of the table.
u32 sd_fd_reserve(const sd_srv_conf_t *c, u32 limit);
// Handles one user may hold over all its sessions: max_user_handles, or
// SD_USER_HANDLES_DEF but at most half of what lies outside the reserve.
u32 sd_user_handles_max(const sd_srv_conf_t *c);

// fd was just opened for a request of ctx (NULL: a local caller, never
// refused): 1 when it lies outside the reserve; else it is closed, err (may
// be NULL) gets -106 and the reason, errno is EMFILE, and 0.
int sd_fd_admit(const sd_ctx_t *ctx, int fd, verror_t *err);
// 1 when the next descriptor opened would lie outside the reserve (the
// lowest free number is probed); else 0 with err and errno set as above.
int sd_fd_room(const sd_ctx_t *ctx, verror_t *err);
