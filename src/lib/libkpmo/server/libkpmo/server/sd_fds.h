// The process's descriptors against its users. Every descriptor a user's
// request opens must get a number below limit - reserve, and for a user
// without the shell right below the admins' part under it too: the kernel
// hands out the lowest free number, so users together never hold more than
// that, and the top of the table stays for logins, listeners and the
// server's own files, the part below it for admins, whatever users open.
// What users hold is counted too (the shares below), so that no user takes
// the others' room. The limit is the soft RLIMIT_NOFILE, read at each
// check: an administrator may change it on the running daemon.
//
// Threads: any; the shares are kept under one lock of their own.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"

#include "libkpmo/server/sd_conf.h"

#define SD_SHARE_USER_MAX 256u // with the NUL; as a session's user name

typedef struct sd_ctx_t sd_ctx_t;

// The soft descriptor limit of the process (at least 1).
u32 sd_fd_limit(void);
// The reserve of c in a table of limit descriptors: fd_reserve, or a
// quarter of the table (SD_FD_RESERVE_MIN .. SD_FD_RESERVE_AUTO_MAX) when
// unset; never more than half of the table.
u32 sd_fd_reserve(const sd_srv_conf_t *c, u32 limit);
// Descriptors one user may hold over all its sessions (its share):
// max_user_handles, or SD_USER_HANDLES_DEF but at most half of what lies
// outside the reserve for a user with the shell right (admin), a third of
// what users without it may hold together for any other.
u32 sd_user_handles_max(const sd_srv_conf_t *c, int admin);

// Claims a descriptor number below what is kept for an open of ctx that
// creates or truncates, before the open: the claim (>= 0), SD_FD_NO_CLAIM
// for a local caller, or -1 with err and errno set as sd_fd_admit does.
#define SD_FD_NO_CLAIM (-2)
int sd_fd_claim(const sd_ctx_t *ctx, verror_t *err);
// Moves fd, just opened, onto its claim (close-on-exec) and gives the
// number of the claim; a claim of SD_FD_NO_CLAIM keeps fd. A failed open
// (fd < 0) gives the claim back, errno kept.
int sd_fd_settle(int claim, int fd);

// fd was just opened for a request of ctx (NULL: a local caller, never
// refused): 1 when it lies below what is kept from ctx's user; else it is closed, err (may
// be NULL) gets -106 and the reason, errno is EMFILE, and 0.
int sd_fd_admit(const sd_ctx_t *ctx, int fd, verror_t *err);
// 1 when the next descriptor opened would lie below what is kept from ctx's
// user (the lowest free number is probed); else 0 with err and errno set as above.
int sd_fd_room(const sd_ctx_t *ctx, verror_t *err);

// Shares. Everything the server holds for a logged-in user counts in its
// share: a descriptor for each open handle, each delete-on-close mark (the
// folder kept open), each session (its socket) and each worker session
// (listing, multi-file, hashing, rsync, remote shell: its descriptors and
// threads, taken before it starts). Per user: at most
// sd_user_handles_max descriptors and sd_user_sessions_max sessions. Users
// without the shell right together hold at most what lies outside both
// reserves (fd_reserve and fd_admin_reserve), so the admin and new logins
// always find room whatever the others hold.
//
// The descriptors outside fd_reserve kept for users with the shell right:
// fd_admin_reserve, or a quarter of them (at most SD_FD_RESERVE_AUTO_MAX)
// when unset; never more than half.
u32 sd_fd_admin_reserve(const sd_srv_conf_t *c, u32 limit);
// Sessions one user may hold at once: max_user_sessions, or
// SD_USER_SESSIONS_DEF when unset.
u32 sd_user_sessions_max(const sd_srv_conf_t *c);
// What a take holds; the giver hands back the same record.
typedef struct sd_share_t {
    char user[SD_SHARE_USER_MAX];
    u8 admin; // taken as a user with the shell right
    u32 fds;  // descriptors
    u32 sessions;
} sd_share_t;
// Counts fds descriptors and sessions sessions more for user (admin: it
// holds the shell right) when every cap allows; into held (added to what it
// holds already, which must be of the same user). 0, or -1 with err (may
// be NULL) naming the cap and its setting, and errno EMFILE; a refusal
// counts nothing.
int sd_share_take(const sd_srv_conf_t *c, const char *user, int admin, u32 fds, u32 sessions,
                  sd_share_t *held, verror_t *err);
// Gives back fds descriptors and sessions sessions of held (at most what
// it holds).
void sd_share_give(sd_share_t *held, u32 fds, u32 sessions);
// Gives back everything held.
void sd_share_give_all(sd_share_t *held);
// 1 when ctx's user holds the shell right (its share is outside the
// others'), else 0.
int sd_share_admin(const sd_ctx_t *ctx);
// What user holds now (either may be NULL).
void sd_share_of(const char *user, u32 *fds, u32 *sessions);
