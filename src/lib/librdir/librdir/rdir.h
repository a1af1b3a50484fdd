// Directory-listing sessions: a worker thread lists one directory at a time
// on request, or walks a whole tree in sorted order, filters the entries by
// include and exclude rules, formats each as one tab-separated record line
// and queues the lines; the session's thread hands them out in chunks.
//
// Every directory the worker opens and every entry it shows passes the
// caller's access rules (rdir_access_t): a folder is opened by its judged
// canonical path without following links, so no walk leaves the allowed
// tree through a link. Depth, queued bytes and held entries are bounded by
// the settings below; a folder beyond them is reported, never held.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_dir.h"

// Open flags (the client's word).
#define RDIR_F_TREE   0x200u   // walk the whole tree
#define RDIR_F_DEBUG  0x20000u // log every filter decision
#define RDIR_F_HASH   0x10u    // content hashes
#define RDIR_WAIT_DEF 3000u    // ms a read waits for output (open text 0)
#define RDIR_MAX_MLEN 0x3FFFFFFFu
#define RDIR_ROOT_MAX 4096u // with the NUL

// Settings, process-wide; 0 in a field set by rdir_limits_set keeps the
// current value.
typedef struct rdir_limits_t {
    u32 max_depth;        // folders below the root a tree walk enters
    u32 max_dir_entries;  // entries one folder may hold for a sorted walk
    u32 max_pending_dirs; // folders a tree walk keeps to enter later
    u32 queue_bytes;      // bytes queued for the client, per queue
    u32 write_wait_ms;    // how long the worker waits for the client to read
    u32 read_wait_max_ms; // upper bound of a client's wait time-out
    u32 close_wait_ms;    // how long a multi-file close lets posted lists finish
    u32 mfile_buf_max;    // largest data buffer of a multi-file session
    u32 max_walk_bytes;   // memory a tree walk holds: the folder it sorts and those pending
    // Memory of listing sessions (queues and walks): all users together, one
    // user, and the part of the total that only users with the shell right
    // may take. A user without that right gets at most half of what lies
    // outside the reserve.
    u32 total_bytes;
    u32 user_bytes;
    u32 admin_reserve;
    // A removal of many entries (a tree, a list) is judged whole before its
    // first effect: the entries it judges, all its trees together, and the
    // folders below a tree's root it enters. Beyond either it is refused.
    u32 remove_max_entries;
    u32 remove_max_depth;
} rdir_limits_t;

#define RDIR_MAX_DEPTH_DEF          256u
#define RDIR_MAX_DIR_ENTRIES_DEF    1000000u
#define RDIR_MAX_PENDING_DIRS_DEF   1000000u
#define RDIR_QUEUE_BYTES_DEF        0x1000000u // 16 MiB
#define RDIR_WRITE_WAIT_DEF         120000u
#define RDIR_READ_WAIT_MAX_DEF      60000u
#define RDIR_CLOSE_WAIT_DEF         30000u
#define RDIR_MFILE_BUF_MAX_DEF      0x100000u   // 1 MiB: a read record fits the largest answer
#define RDIR_MAX_WALK_BYTES_DEF     0x10000000u // 256 MiB
#define RDIR_TOTAL_BYTES_DEF        0x40000000u // 1 GiB
#define RDIR_USER_BYTES_DEF         0x18000000u // 384 MiB: half of what lies outside the reserve
#define RDIR_ADMIN_RESERVE_DEF      0x10000000u // 256 MiB
#define RDIR_REMOVE_MAX_ENTRIES_DEF 1000000u
#define RDIR_REMOVE_MAX_DEPTH_DEF   256u

void rdir_limits_get(rdir_limits_t *out);
void rdir_limits_set(const rdir_limits_t *in);
// Every field as given, 0 included (an admin_reserve of 0 is none); the
// caller has judged them.
void rdir_limits_store(const rdir_limits_t *in);
void rdir_limits_reset(void);

// What the sessions may touch, asked on the worker thread. All functions
// must be safe to call from there while the owner's thread serves other
// requests. chk flags are the server's path-check flags (SD_CHK_*).
typedef struct rdir_access_t {
    void *arg;
    // 1 allowed (canon: the canonical path to operate on), 0 refused (err).
    int (*check)(void *arg, const char *path, u32 chk, char *canon, u32 size, verror_t *err);
    // The judged path opened without following links: a descriptor, or -1
    // with err filled (refusal or system error).
    int (*open)(void *arg, const char *path, u32 chk, int posix_flags, u32 mode, char *canon,
                u32 size, verror_t *err);
    // An entry a walk found, judged as check judges the entry itself (chk
    // holds SD_CHK_NOFOLLOW) by what the walk learned, without a look at
    // path: path is the canonical path of a folder the walk opened without
    // following a link joined with a name read there; st the entry's type
    // and identity (from the listing, or one fstatat), which gets what is
    // mounted at a mount point (known by its entry's mount id in dir_fd);
    // dir_st the folder's, open at dir_fd. looked: on the look taken for
    // the first entry of the same folder read. 1, or 0 (err).
    int (*found)(void *arg, const char *path, u32 chk, struct stat *st, const struct stat *dir_st,
                 int dir_fd, int looked, verror_t *err);
    // 1 when a listing of the canonical folder dir may show e.
    int (*visible)(void *arg, const char *dir, const os_dirent_t *e);
    // 1 when e (its own stat) is a file whose content the caller may not
    // reach. NULL: none is.
    int (*sealed)(void *arg, const os_dirent_t *e);
    // Whether a listing may hash a file of the folder dir_fd, read through
    // fd (st its fstat): os_dir_param_t's may_hash. NULL: every one.
    int (*may_hash)(void *arg, int dir_fd, int fd, const struct stat *st);
    // The caller's judgements of what multi-file lists apply: a mode (nodes:
    // a device may be made), an owner change (*effect gets the os_at flags
    // the change must be made with) and an extended attribute's name. 1, or
    // 0 with err filled.
    int (*mode_ok)(void *arg, u32 mode, int nodes, verror_t *err);
    int (*owner_ok)(void *arg, u32 uid, u32 gid, u32 *effect, verror_t *err);
    int (*xattr_ok)(void *arg, const char *name, verror_t *err);
    // A link target, judged as text from the link's canonical folder.
    int (*link_ok)(void *arg, const char *target, const char *folder, verror_t *err);
    u8 admin;     // may make device nodes and see every attribute
    u8 can_write; // informative: write checks are the check function's
    // Whose share of listing memory the session takes (NULL: ""); admin
    // sessions may take the part of the total kept for the shell right.
    const char *user;
} rdir_access_t;

// Filter: per kind an include and an exclude list of '|'-free glob rules.
typedef struct rdir_filter_t rdir_filter_t;
// Lists are tab-separated rules (NULL or "": none).
rdir_filter_t *rdir_filter_new(const char *fil, const char *fel, const char *dil, const char *del);
void rdir_filter_free(rdir_filter_t *f);
// 1 keep, 0 drop. rel_dir: the entry's folder relative to the root ("" for
// the root, else "/a/b"); is_dir: the entry is a directory; debug: log the
// decision.
int rdir_entry_keep(const rdir_filter_t *f, const char *rel_dir, const char *name, int is_dir,
                    int debug);

// The 17-field record of e, "\n" included, appended to out (a std::string in
// C form: a growable buffer). admin 0: only "user." attributes are shown.
// The record's length, or -1 when memory runs out.
typedef struct rdir_line_t {
    char *data;
    u32 len;
    u32 cap;
} rdir_line_t;
int rdir_format_entry(const os_dirent_t *e, int admin, rdir_line_t *out);
void rdir_line_free(rdir_line_t *l);

// Parameters of an open (the parsed open text).
typedef struct rdir_param_t {
    u32 flags;
    u32 wait_ms;
    const char *fil, *fel, *dil, *del;
    const char *hash_algo; // may be NULL or ""
    i32 hash_max;
} rdir_param_t;

typedef struct rdir_session_t rdir_session_t;

// Opens a session on root (checked for reading), starts its worker and posts
// the first listing. NULL with err set.
rdir_session_t *librdir_open(const char *root, const rdir_param_t *p, const rdir_access_t *acc,
                             verror_t *err);
// Lists dir (a folder at or below the root, checked). 0, or a negative
// status with err set.
int librdir_enum_dir(rdir_session_t *s, const char *dir, verror_t *err);
int librdir_enum_dir2(rdir_session_t *s, const char *root);
// The next chunk into out, by the session's mode; bytes placed, 0 after the
// wait time-out, or VERR_BUFFER_OVERFLOW when the next line alone does not
// fit size.
int librdir_read_item_list(rdir_session_t *s, char *out, u32 size);
// Per-directory mode: the files queue's lines after a leading 'F', else the
// dirs queue's after a 'D', each part up to its end line "\r%d". Tree mode:
// the files queue's lines as they are. Each returns VERR_INVALID_STATE for a
// session of the other mode.
int librdir_read_item_list1(rdir_session_t *s, char *out, u32 size);
int librdir_read_item_list2(rdir_session_t *s, char *out, u32 size);
// Stops the worker (a running walk ends at its next entry), joins it and
// frees everything. NULL ignored. 0.
int librdir_close(rdir_session_t *s);
// The canonical root.
const char *librdir_root(const rdir_session_t *s);

// Parses the open text (tab-separated "estr|x32|int|estr|estr|estr|estr|estr|str|int")
// in place. root and lists point into text. Fields parsed (>= 8), or -1
// (errno ENOMEM when there was no memory to read it).
typedef struct rdir_open_text_t {
    char *root;
    rdir_param_t p;
} rdir_open_text_t;
int rdir_parse_open_text(char *text, rdir_open_text_t *out);

// The settings as named variables ("rdir.max_depth", "rdir.max_dir_entries",
// "rdir.max_pending_dirs", "rdir.queue_bytes", "rdir.write_wait_ms",
// "rdir.read_wait_max_ms", "rdir.close_wait_ms", "rdir.mfile_buf_max",
// "rdir.max_walk_bytes", "rdir.total_bytes", "rdir.user_bytes",
// "rdir.admin_reserve", "rdir.remove_max_entries", "rdir.remove_max_depth"),
// positive whole numbers (rdir.admin_reserve 0: none; else below
// rdir.total_bytes), read by sessions opened afterwards; a multi-file list
// that removes reads its bounds (rdir.remove_max_entries,
// rdir.remove_max_depth, rdir.max_walk_bytes) when it begins. 0 or -1.
typedef struct dvar_mgr_t dvar_mgr_t;
typedef struct dvar_t dvar_t;
int rdir_dvar_register(dvar_mgr_t *reg);
// The settings' descriptors, for a registry that adds them one by one.
dvar_t *rdir_dvars(u32 *n);
