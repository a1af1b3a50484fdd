// The server's own secrets: the files that make whoever reads them an
// admin (the server file with its passwd, the users file, the TLS key, the
// saved client sessions and proxies, the login audit file) and its own
// process under /proc (memory, environment, maps, descriptors). A user
// without the shell right never reaches them, whatever the rules say: the
// path check judges the canonical path after the rules, before anything is
// touched, and the checked open judges the descriptor it opened, so no
// route and no race gets past. Listings may still show their names.
//
// A file is known by its names (the name as configured, and where its links
// led when the server started), by the file each of those names holds now
// (asked at every check, so a file written anew at its name, as sed -i and
// editors save, counts at once), and by every file those names have held:
// each is kept open while it has a name anywhere, so a hard link, a bind
// mount or another spelling reaches the same refusal, and its inode number
// cannot go to another file meanwhile. Once none has a name, its number is
// free again and nothing else is refused for it. A name that is missing is
// a secret still: a create there, by any spelling of its folder, is refused
// before the file is made. While the server saves one of its files, the copy
// it writes beside it is a secret too. A folder on the path to a secret is
// neither renamed nor removed.
//
// The process is known by what procfs shows, wherever and whenever a procfs
// was mounted: below a procfs, "self", "thread-self", and a process or
// thread folder that the process shows as this one (its pid namespace and
// its thread group id there).
//
// Copies that other programs leave (sed's temporary file, an editor's
// backup) are not known: the start warns of each user whose rules reach the
// configuration's folder.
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
// block layer, in place of an earlier record (files held from the earlier
// record stay while they have a name), and starts watching the saves of
// configuration files.
void sd_secrets_record(const sd_srv_conf_t *s);
// Forgets the files (the server stopped) and lets go of what it held.
void sd_secrets_forget(void);
// At a serving start: one warning for each user of s without the shell
// right whose rules reach the folder of the configuration file or of the
// users file, where other programs' copies of them are not known.
void sd_secrets_warn_reach(const sd_srv_conf_t *s);

// The checks: 1 when ctx may reach what is judged (a local caller, a user
// with the shell right, or no secret), else 0 with -10 and the text above in
// err (may be NULL) and, when err is given, one warning line in the log.
// canon: the canonical path; nofollow: its last component is the entry
// itself (lstat), not where a link there leads.
int sd_secret_path_allowed(sd_ctx_t *ctx, const char *canon, int nofollow, verror_t *err);
// Whether the entry at canon (not followed) may be renamed or removed, or
// something renamed onto it: not a folder (or link) on the path to a secret,
// by its name or, for a folder, by another spelling of it.
int sd_secret_move_allowed(sd_ctx_t *ctx, const char *canon, verror_t *err);
// The same for fd, just opened on canon.
int sd_secret_fd_allowed(sd_ctx_t *ctx, int fd, const char *canon, verror_t *err);
// 1 when e, an entry a listing read (its own stat, links not followed), is
// a secret ctx may not reach: the listing shows it without its content hash.
int sd_secret_entry(sd_ctx_t *ctx, const os_dirent_t *e);

// The watcher of configuration saves (conf_set_save_watch), for a test that
// looks in on a save.
void sd_secrets_save_watch(int step, const char *path, const char *tmp, int fd);
