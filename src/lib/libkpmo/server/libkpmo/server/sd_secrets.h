// The server's own secrets: the files that make whoever reads them an
// admin (the server file with its passwd, the users file, the TLS key, the
// saved client sessions and proxies, the login audit file) and its own
// process under /proc (memory, environment, maps, descriptors). A user
// without the shell right never reaches them, whatever the rules say: every
// route asks sd_secret_check after the rules, before anything is touched,
// with what it judges (a canonical path, a descriptor it opened, an entry a
// listing is about to hash, a file it keeps open) and what it does to it.
//
// A file is known by its ways: each configured name walked as the kernel
// walks it, every link followed (a folder link in the middle, a chain at
// the end), and by the file each way reaches now (walked again whenever
// something on a way changed, so a file written anew at its name, as sed -i
// and editors save, or a link switched by a deploy, counts at once). Every
// file a secret's name has held is kept open (O_PATH) while it has a name
// anywhere, so a hard link, a bind mount or another spelling reaches the
// same refusal, and its inode number cannot go to another file meanwhile.
//
// The folder that holds a secret or a name of it (where its name leads now,
// and where it led before while a version held from there is still there)
// is refused whole: every entry of it, for everything but entering and
// listing a subfolder and reading a public file; the folder itself may be
// listed (its names, no content hash). So the copies written beside a
// secret (the server's own save, a numbered backup, sed's temporary file,
// an editor's backup) and the versions between two requests are refused
// with it. A version that a watch saw leave a secret's name for another
// watched folder is held too.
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
// only when something did. A file kept open is judged again only then.
// The entries a walk found are judged by what the walk learned of them,
// one look for each folder read: no system call of their own, but at a
// mount point. Each version held costs one descriptor and nothing per
// request.
//
// Threads: the record is replaced whole; a check reads the record it found.
// A session's checks share its look (sd_ctx_t.secrets_look): the session's
// thread and its workers may check at once.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"

struct stat;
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

// A file a session keeps open across requests (a handle, an rsync job's
// file), known by the identity it was opened on: judged again at a use only
// when the secrets changed since. Zeroed, then set by sd_secret_kept_set.
// Uses may come from several threads at once.
typedef struct sd_secret_kept_t {
    u64 dev, ino;
    u8 set;
    u64 gen;             // the record it was last found plain against
    const char *refused; // what it was found to be: refused from then on
} sd_secret_kept_t;

// What a check judges: one of the forms the builders below make.
typedef struct sd_secret_of_t {
    const char *path;          // a canonical path; with fd: the path fd was opened on
    int fd;                    // a descriptor just opened (on path), or -1
    const struct stat *st;     // fd's own fstat, or a listed entry's; NULL: taken by the check
    int dir_fd;                // a listed entry whose content is read: the listing's folder; or -1
    sd_secret_kept_t *kept;    // a file kept open, or NULL
    struct stat *walked;       // an entry a walk found (at path), or NULL
    const struct stat *dir_st; // with walked: its folder's figures
    u32 flags;                 // SD_SECRET_*
} sd_secret_of_t;

// path: its last component is the entry itself, not where a link there leads.
#define SD_SECRET_NOFOLLOW 0x1u
// path: judged by what the name tells alone, without a look; the caller
// judges the descriptor it opens (as sd_secret_fd with the same flag).
#define SD_SECRET_BY_NAME 0x2u
// walked: judged on what the session's last look found, without a look of
// its own. A walk looks once for each folder it reads (its first entry),
// after the listing, so a change told before the listing is known.
#define SD_SECRET_LOOKED 0x4u

// A canonical path (SD_SECRET_NOFOLLOW, SD_SECRET_BY_NAME).
static inline sd_secret_of_t sd_secret_path(const char *canon, u32 flags)
{
    return {canon, -1, nullptr, -1, nullptr, nullptr, nullptr, flags};
}
// A descriptor just opened on canon (may be NULL); st: its fstat, or NULL.
// SD_SECRET_BY_NAME: the path check judged the name alone, so canon's
// folder is judged here.
static inline sd_secret_of_t sd_secret_fd(int fd, const struct stat *st, const char *canon,
                                          u32 flags)
{
    return {canon, fd, st, -1, nullptr, nullptr, nullptr, flags};
}
// An entry of the folder dir_fd that a listing is about to read (a content
// hash): fd opened on it inside the folder, st its fstat.
static inline sd_secret_of_t sd_secret_listed(int dir_fd, int fd, const struct stat *st)
{
    return {nullptr, fd, st, dir_fd, nullptr, nullptr, nullptr, 0};
}
// An entry a walk found, as the path check of the entry itself
// (SD_SECRET_NOFOLLOW) judges it, without looking at canon: canon is its
// canonical path as it stands (a folder the walk opened without following
// a link, and the name it read there), st its type, device and inode as
// the listing gave them, dir_st its folder's own fstat. Where the mount
// table has a mount at canon (or is not known), what is mounted there is
// looked at and judged, and st gets it whoever asks: the walk's effect
// lands on what st says. SD_SECRET_LOOKED.
static inline sd_secret_of_t sd_secret_walked(const char *canon, struct stat *st,
                                              const struct stat *dir_st, u32 flags)
{
    return {canon, -1, nullptr, -1, nullptr, st, dir_st, flags};
}
// A file by its identity alone (st's device and inode).
static inline sd_secret_of_t sd_secret_id(const struct stat *st)
{
    return {nullptr, -1, st, -1, nullptr, nullptr, nullptr, 0};
}
// A file kept open.
static inline sd_secret_of_t sd_secret_kept(sd_secret_kept_t *k)
{
    return {nullptr, -1, nullptr, -1, k, nullptr, nullptr, 0};
}

// The check: 1 when ctx may do intent to what is judged (a local caller, a
// user with the shell right, or no secret), else 0 with -10 and the text
// above in err (may be NULL) and, when err is given, one warning line in
// the log. A check without memory refuses with -8.
int sd_secret_check(sd_ctx_t *ctx, const sd_secret_of_t *what, sd_secret_intent_t intent,
                    verror_t *err);

// Sets k to the file fd holds; 0, or -1 (fstat's errno).
int sd_secret_kept_set(sd_secret_kept_t *k, int fd);

// Lets go of the session's look (the session ends; its workers are gone).
void sd_secrets_look_end(sd_ctx_t *ctx);

// Records the secret files s names, and the client files chosen for the
// block layer, in place of an earlier record (files held from the earlier
// record stay while they have a name), and starts watching the saves of
// configuration files.
void sd_secrets_record(const sd_srv_conf_t *s);
// Forgets the files (the server stopped) and lets go of what it held.
void sd_secrets_forget(void);
// At a serving start: one warning for each user of s without the shell
// right whose rules reach the folder of the configuration file or of the
// users file, which such a user is refused whole.
void sd_secrets_warn_reach(const sd_srv_conf_t *s);

// Files of the server's own that the next start opens, named where they
// are opened (NULL forgets one): public, as the certificate.
#define SD_OWN_LOCK    0u // the instance lock
#define SD_OWN_LOG     1u // the log file
#define SD_OWN_LOG_DIR 2u // the log's own folder (file_dir): its entries are public files
#define SD_OWN_FILES   3u
void sd_secrets_set_own_file(u32 which, const char *path);
