// The server's own secrets: the files that make whoever reads them an
// admin (the server file with its passwd, the users file, the TLS key, the
// saved client sessions and proxies, the login audit file) and its own
// process under /proc (memory, environment, maps, descriptors). A user
// without the shell right never reaches them, whatever the rules say: the
// path check judges the canonical path after the rules, before anything is
// touched, and the checked open judges the descriptor it opened, so no
// route and no race gets past. Listings may still show their names. Two
// files only the start needs, the TLS certificate and the instance lock,
// are not changed by such a user (written, truncated, removed, renamed,
// linked over, their modes, owners, times or attributes set), and may be
// read.
//
// A file is known by its names (the name as configured, and where its links
// led when the server started), by the file each of those names holds now
// (read again whenever something on the way to them changed, so a file
// written anew at its name, as sed -i and editors save, counts at once),
// and by every file those names have held: each is kept open while it has a
// name anywhere, so a hard link, a bind mount or another spelling reaches
// the same refusal, and its inode number cannot go to another file
// meanwhile. Once none has a name, its number is free again and nothing
// else is refused for it. A name that is missing is a secret still, and so
// is every folder on the way to one: nothing is made there (a file, a
// folder, a link, a node, a name renamed there), by any spelling of its
// folder, and a folder on the way is neither renamed nor removed. While the
// server saves one of its files, the copy it writes beside it is a secret
// too.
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
// Cost: a check asks the kernel whether anything on the way to the secrets
// or in the mount table changed since the last (one poll), and reads the
// names again only when something did. Each old version held costs one
// descriptor and nothing per request.
//
// Threads: the record is replaced whole; a check reads the record it found.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_dir.h"

struct stat;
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

// The instance lock beside the configuration, once the start holds it: a
// file of the server's that users may read and not change.
void sd_secrets_set_lock_file(const char *path);

// The checks: 1 when ctx may reach what is judged (a local caller, a user
// with the shell right, or no secret), else 0 with -10 and the text above in
// err (may be NULL) and, when err is given, one warning line in the log.
// canon: the canonical path; nofollow: its last component is the entry
// itself (lstat), not where a link there leads.
// chk: the path check's flags (SD_CHK_*): SD_CHK_NOFOLLOW, and whether the
// request changes what it names (SD_CHK_WRITE, SD_CHK_MOVE, SD_CHK_PARENTS).
int sd_secret_path_allowed_2(sd_ctx_t *ctx, const char *canon, u32 chk, verror_t *err);
// The same for a request that changes what it names.
int sd_secret_path_allowed(sd_ctx_t *ctx, const char *canon, int nofollow, verror_t *err);
// The path check of an open that neither creates nor writes, whose
// descriptor sd_secret_fd_allowed_3 judges once open: only what the name
// tells (a secret's name, a save's copy), without a look.
int sd_secret_name_allowed(sd_ctx_t *ctx, const char *canon, u32 chk, verror_t *err);
// Whether the entry at canon (not followed) may be renamed or removed, or
// something renamed onto it: not a folder (or link) on the path to a secret,
// by its name or, for a folder, by another spelling of it.
int sd_secret_move_allowed(sd_ctx_t *ctx, const char *canon, verror_t *err);
// The same for fd, just opened on canon; writes: the open writes or
// truncates.
int sd_secret_fd_allowed_2(sd_ctx_t *ctx, int fd, const char *canon, int writes, verror_t *err);
// The same, the open's own access mode telling whether it writes.
int sd_secret_fd_allowed(sd_ctx_t *ctx, int fd, const char *canon, verror_t *err);
// The same as _2 with st, fd's own fstat that the caller took just now.
int sd_secret_fd_allowed_3(sd_ctx_t *ctx, int fd, const struct stat *st, const char *canon,
                           int writes, verror_t *err);
// 1 when e, an entry a listing read (its own stat, links not followed), is
// a secret ctx may not reach: the listing shows it without its content hash.
// The entries of a folder are judged against the look taken when the
// folder was opened on this thread (sd_secret_folder_opened), an entry
// changed since against a new one.
int sd_secret_entry(sd_ctx_t *ctx, const os_dirent_t *e);
void sd_secret_folder_opened(sd_ctx_t *ctx);

// The checks between begin and end on this thread share one look: a path
// check, the open check of what it opened, a second path check of the same
// request. Nested pairs count.
void sd_secrets_share_begin(void);
void sd_secrets_share_end(void);

// The watcher of configuration saves (conf_set_save_watch), for a test that
// looks in on a save.
void sd_secrets_save_watch(int step, const char *path, const char *tmp, int fd);
