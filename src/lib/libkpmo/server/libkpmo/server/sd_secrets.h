// The server's own secrets: the files that make whoever reads them an
// admin (the server file with its passwd, the users file, the TLS key while
// kpps serves, the saved client sessions and proxies, the login audit file)
// and its own process under /proc (memory, environment, maps, descriptors).
// A user without the shell right never reaches them, whatever the rules
// say: every route asks after the rules, on what the kernel resolved for it
// (the descriptor it opened, the result of its stat, the folder it makes,
// moves or removes in), before it does anything with it.
//
// A check judges one subject: a file (its identity as the kernel gave it,
// links not followed) and the folder it lies in (by identity, or, for a
// descriptor, by its name in the folders that hold a secret), with what the
// request does to it. Each form a route has (a canonical path an effect is
// about to take, a descriptor it opened, an entry a listing or walk found, a
// file it keeps open) is made into that subject first.
//
// A file is known by its ways: each configured name walked as the kernel
// walks it, by descriptors (every link followed where it stands, ".." taken
// from the folder reached), and by the file each way reaches now (walked
// again whenever something on a way changed, so a file written anew at its
// name, as sed -i and editors save, or a link switched by a deploy, counts
// at once). What the watch sees arrive at a name on a way is followed at
// once, and every file a secret's name has held is kept open (O_PATH) while
// it has a name anywhere, so a hard link, a bind mount or another spelling
// reaches the same refusal, and its inode number cannot go to another file
// meanwhile. A request whose own walk followed a link on a secret's way with
// the same rest of the way to walk reached that secret, whatever the link
// led to when it was read.
//
// The folder that holds a secret or a name of it (where its name leads now,
// and where it led before while a version held from there is still there)
// is refused whole: every entry of it, for everything but entering and
// listing a subfolder and reading a public file; the folder itself may be
// listed (its names, no content hash). So the copies written beside a
// secret (the server's own save, a numbered backup, sed's temporary file,
// an editor's backup) and the versions between two requests are refused
// with it, and so is a file kept open once it lies there.
//
// Every name on a way is a secret's as well: nothing is made there, and a
// folder or link on a way, "/" included, is neither renamed, removed nor
// changed (mode, owner, times, attributes), by any spelling of its folder.
//
// Public files, which the next start opens: the TLS certificate, the
// instance lock and the log file (with its folder, when the log has one of
// its own). Such a user reads them, lists them with their hashes, and
// changes nothing of them and makes nothing at their names.
//
// The process is known by what procfs shows, wherever and whenever a procfs
// was mounted: below a procfs, "self", "thread-self", and a process or
// thread folder that the process shows as this one.
//
// Cost: a check asks the kernel whether anything on the ways or in the
// mount table changed since the last (one poll), and walks the names again
// only when something did; a descriptor's folder costs one fstatat in each
// folder that holds a secret on its device. A file kept open is judged again
// only after a change. The entries a walk found are judged by what the walk
// learned of them, one look for each folder read, and a statx where a mount
// may stand in their folder. Each version held costs one descriptor and
// nothing per request.
//
// Threads: the record is replaced whole; a check reads the record it found
// and keeps nothing of it.
#pragma once

#include <sys/stat.h>

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"

typedef struct sd_ctx_t sd_ctx_t;
typedef struct sd_srv_conf_t sd_srv_conf_t;

// Refusal text: what was asked for, and who may.
#define SD_MSG_SECRET_FMT "Permission denied (the server's own %s: shell_enable=1 only)"

// What a request does to what it names.
typedef enum sd_secret_intent_t {
    SD_SECRET_READ = 0, // reads it, lists it, enters it
    SD_SECRET_WRITE,    // writes or truncates what it holds
    SD_SECRET_META,     // changes its mode, owner, times or attributes
    SD_SECRET_MAKE,     // makes an entry at the name; one that is there stays as it is
    SD_SECRET_MOVE,     // renames or removes it, or puts another in its place
} sd_secret_intent_t;

// A link a request's own walk followed: the identity of the folder it was
// looked up in, its name, and what the walk still had to walk after it
// ("/"-joined).
typedef struct sd_secret_link_t {
    u64 dev, ino;
    const char *name;
    const char *rest;
} sd_secret_link_t;

// What a check judges: a file and the folder it lies in, as the kernel
// resolved them for the request. Made by one of the sd_secret_of_* below.
typedef struct sd_secret_of_t {
    // The file itself (a link's own; at a mount point, the root mounted
    // there); st_mode 0: nothing is there.
    struct stat st;
    // The folder it lies in, or would be made in; st_mode 0: not known (a
    // descriptor's: found by leaf in the folders that hold a secret).
    struct stat dir;
    char leaf[256]; // its name in that folder; "": none
    // Its canonical path, for the log and procfs; may be NULL.
    const char *canon;
    int fd;     // the file open, or -1
    int dir_fd; // its folder open, or -1
    u32 flags;  // SD_SECRET_*
    // Nothing there: how many names at the end of canon are missing (the
    // leaf, and the folders above it a create would make).
    u32 missing;
    int error; // the system's error that left the file unknown: refused
    const sd_secret_link_t *links;
    u32 nlinks;
} sd_secret_of_t;

// canon: its last component is the entry itself, not where a link there
// leads (procfs judges by it).
#define SD_SECRET_NOFOLLOW 0x1u
// Judged on the record and table of the last look, without a look of its
// own: a walk looks once for each folder it reads (its first entry), after
// the listing, so a change told before the listing is known.
#define SD_SECRET_LAST_LOOK 0x4u

// The entry leaf of the folder open at dir_fd, as it stands (not followed).
void sd_secret_of_at(sd_secret_of_t *w, int dir_fd, const char *leaf, const char *canon, u32 flags);
// The file open at fd (st: its fstat, or NULL), opened by canon.
void sd_secret_of_fd(sd_secret_of_t *w, int fd, const struct stat *st, const char *canon,
                     u32 flags);
// An entry a listing or a walk found in the folder open at dir_fd (may be
// -1 without a walk's mount question): st its own figures (from the listing
// or its fstat), dir_st the folder's; canon its canonical path.
void sd_secret_of_entry(sd_secret_of_t *w, const struct stat *st, const struct stat *dir_st,
                        int dir_fd, const char *canon, u32 flags);
// A file by its identity alone (st's device and inode).
void sd_secret_of_id(sd_secret_of_t *w, const struct stat *st);

// The check: 1 when ctx may do intent to what is judged (a local caller, a
// user with the shell right, or no secret), else 0 with -10 and the text
// above in err (may be NULL) and, when err is given, one warning line in
// the log. A check without memory refuses with -8. At a mount point in a
// folder the caller opened, w->st becomes the root mounted there, whoever
// asks: the effect lands on that.
int sd_secret_check(sd_ctx_t *ctx, sd_secret_of_t *w, sd_secret_intent_t intent, verror_t *err);

// A canonical path judged as an effect on it finds it: its folder opened as
// os_at opens it (no link followed), and its entry there (the missing
// folders above a name a create would make judged with it). links: the
// links the request's walk followed (nlinks 0: none).
int sd_secret_check_path(sd_ctx_t *ctx, const char *canon, u32 flags, const sd_secret_link_t *links,
                         u32 nlinks, sd_secret_intent_t intent, verror_t *err);

// A file a session keeps open across requests (a handle, an rsync job's
// file), known by the identity it was opened on and its descriptor: judged
// again at a use only when the secrets, or the entries of a folder that
// holds one, changed since; judged by its identity and by the folder its
// name stands in now. Zeroed, then set by sd_secret_kept_set. Uses may come
// from several threads at once.
typedef struct sd_secret_kept_t {
    u64 dev, ino;
    int fd;
    u8 set;
    int error;           // its set failed: every use is refused with it
    u64 gen, entries;    // what it was last found plain against
    const char *refused; // the secret it was found to be, or to lie beside (in):
    u8 refused_in;       // refused from then on
} sd_secret_kept_t;

// Sets k to the file fd holds: 0, or -1 (fstat's errno), and then every
// use of k is refused.
int sd_secret_kept_set(sd_secret_kept_t *k, int fd);
// The check of a use of k: as sd_secret_check. An unset k passes.
int sd_secret_check_kept(sd_ctx_t *ctx, sd_secret_kept_t *k, sd_secret_intent_t intent,
                         verror_t *err);

// Records the secret files s names, and the client files chosen for the
// block layer, in place of an earlier record (files held from the earlier
// record stay while they have a name), and starts watching the saves of
// configuration files.
void sd_secrets_record(const sd_srv_conf_t *s);
// Forgets the files (the server stopped) and lets go of what it held.
void sd_secrets_forget(void);
// At a serving start: one warning for each user of s without the shell
// right whose rules reach a folder it is refused whole (that of the
// configuration file, the users file, the key, the login audit file; where
// a name leads through a link, the link's folder as well as its target's).
void sd_secrets_warn_reach(const sd_srv_conf_t *s);

// Files of the server's own that the next start opens, named where they
// are opened (NULL forgets one): public, as the certificate.
#define SD_OWN_LOCK    0u // the instance lock
#define SD_OWN_LOG     1u // the log file
#define SD_OWN_LOG_DIR 2u // the log's own folder (file_dir): its entries are public files
#define SD_OWN_FILES   3u
void sd_secrets_set_own_file(u32 which, const char *path);
