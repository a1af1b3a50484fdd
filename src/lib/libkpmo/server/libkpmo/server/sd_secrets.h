// The server's own secrets: the files that make whoever reads them an
// admin (the server file with its passwd, the users file, the TLS key, the
// saved client sessions and proxies, the login audit file) and its own
// process under /proc (memory, environment, maps, descriptors). A user
// without the shell right never reaches them, whatever the rules say: the
// path check judges the canonical path after the rules, before anything is
// touched, and the checked open judges the descriptor it opened, so no
// route and no race gets past. Listings may still show their names.
//
// A file is known by its device and inode, recorded when the server starts
// (and again when it writes its own file anew), so a hard link, a bind
// mount or another spelling reaches the same refusal; and by its canonical
// name, so a file that is missing or written anew at its place is one too.
// The process is known by name: below a procfs mount, "self",
// "thread-self", the server's pid or any of its thread ids (asked of
// /proc/self/task at the time of the check).
//
// Threads: the record is replaced whole under a lock; a check reads the
// record it found.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_dir.h"

typedef struct sd_ctx_t sd_ctx_t;
typedef struct sd_srv_conf_t sd_srv_conf_t;

// Refusal text: what was asked for, and who may.
#define SD_MSG_SECRET_FMT "Permission denied (the server's own %s: shell_enable=1 only)"

// Records the secret files s names, and the client files chosen for the
// block layer, in place of an earlier record.
void sd_secrets_record(const sd_srv_conf_t *s);
// Forgets the files (the server stopped): an inode freed later may be
// given to a file that is no secret.
void sd_secrets_forget(void);

// The checks: 1 when ctx may reach what is judged (a local caller, a user
// with the shell right, or no secret), else 0 with -10 and the text above in
// err (may be NULL) and, when err is given, one warning line in the log.
// canon: the canonical path; nofollow: its last component is the entry
// itself (lstat), not where a link there leads.
int sd_secret_path_allowed(sd_ctx_t *ctx, const char *canon, int nofollow, verror_t *err);
// The same for fd, just opened on canon.
int sd_secret_fd_allowed(sd_ctx_t *ctx, int fd, const char *canon, verror_t *err);
// 1 when e, an entry a listing read (its own stat, links not followed), is
// a secret ctx may not reach: the listing shows it without its content hash.
int sd_secret_entry(sd_ctx_t *ctx, const os_dirent_t *e);
