// Access rules: whether the logged-in user of a session may touch a path,
// write at all, list block devices or run a shell.
//
// A path check never judges one text and lets the caller open another: it
// cleans the path, resolves it against a fixed root (never the process's
// working folder), follows the symbolic links of the part that exists
// (dangling ones too), and hands back that canonical path. The caller opens
// the canonical path, not the client's text.
//
// Rules match whole path components; allow rules compare letters with case,
// deny rules without (ASCII letters), so that neither widens what a user
// reaches: "/srv/kpmo/" allows nothing under /SRV/KPMO, and a deny "*.key"
// hides X.KEY and m.Key. The kinds:
// - a directory rule (a text that ended in "/") covers the folder itself and
//   everything below it: "/data/" covers /data and /data/x, not /database;
//   a rule of slashes only covers every path;
// - a file rule is a "|"-separated list of glob patterns; a pattern with a
//   "/" matches the whole path with '*' and '?' never crossing a "/", one
//   without a "/" matches the last component ("*.txt").
// Within a group deny rules are consulted before allow rules; a path matched
// by a file rule is not looked at by the directory rules; with allow rules
// present, a path matched by none is refused. Whatever the rules allow, the
// server's own secrets stay out of reach of users without the shell right
// (sd_secrets.h): the path check asks after the rules, the checked open
// again on what it opened.
//
// Threads: rules are built when the configuration loads and only read
// afterwards; the checks take no lock.
#pragma once

#include "libblock/bd.h"
#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_at.h"
#include "libpal/os/os_file_flags.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_vector.h"

struct stat;
typedef struct sd_ctx_t sd_ctx_t;
typedef struct sd_srv_conf_t sd_srv_conf_t;

// Flags of the path check.
#define SD_CHK_READ     0x1u  // the caller reads (no effect of its own)
#define SD_CHK_WRITE    0x2u  // the operation writes: the write check runs first
#define SD_CHK_AS_GIVEN 0x4u  // no cosmetic cleaning (NAME_NO_FMT); still canonical
#define SD_CHK_PREFIX   0x10u // internal: directory rules
// The last component is not followed when it is a link: for operations on
// the link itself (lstat, remove, rename, readlink, lchown).
#define SD_CHK_NOFOLLOW 0x20u
// sd_path_open: a name that the file layer serves with a row of its own (a
// virtual test device, /dev/null) is not opened; the caller opens it by name.
#define SD_CHK_ROWS 0x40u
// internal: the name is taken as written, links unread (sd_path_open's first
// try, which an open that meets no link proves canonical)
#define SD_CHK_LEXICAL 0x80u
// The caller makes the folders missing above the name (mkdirs, an open
// that makes its folders): a name whose folders above lead through a link
// to nothing there is refused with -38 and the system's text for EACCES,
// after the rules, since a folder made there would be made where the link
// leads.
#define SD_CHK_PARENTS 0x100u
// The operation renames or removes the entry, or puts another in its place:
// a folder on the path to one of the server's own secrets is refused too
// (sd_secrets.h).
#define SD_CHK_MOVE 0x200u
// The operation changes the entry's mode, owner, times or attributes (with
// SD_CHK_WRITE): a folder on the path to a secret is refused too.
#define SD_CHK_META 0x400u

// sd_path_open: allowed, and the name is one the file layer serves itself.
#define SD_PATH_BY_NAME (-2)

// Size of a canonical path buffer (with its NUL).
#define SD_PATH_MAX 4096u

// Refusal texts sent back as errno_str.
#define SD_MSG_RULE     "Permission denied (blocked by rule)"
#define SD_MSG_CONFIG   "Permission denied (blocked by config)"
#define SD_MSG_READONLY "kpmo config is in read-only mode"
#define SD_MSG_REMOTE   "Permission denied (remote names blocked by config)"
#define SD_MSG_IMAGE    "Permission denied (disk images need the shell right: shell_enable=1)"
#define SD_MSG_BADPATH  "Invalid (malformed) file/path name."
#define SD_MSG_XATTR    "Permission denied (only user. attributes without the shell right)"
#define SD_MSG_MODEBITS "Permission denied (setuid, setgid and sticky bits need the shell right)"
#define SD_MSG_DEVNODE  "Permission denied (device nodes need the shell right)"
#define SD_MSG_RENAME_TREE                                                                         \
    "Permission denied (blocked by rule below the renamed folder or its new name)"
#define SD_MSG_LINK_MOVED                                                                          \
    "Permission denied (a link would lead outside the rules from its new place)"

typedef struct sd_path_rules_t {
    str_vector_t file_include; // glob lists
    str_vector_t file_exclude;
    u32 file_mode;            // 1: includes present, 2: excludes present
    str_vector_t dir_include; // folders, without trailing slashes
    str_vector_t dir_exclude;
    u32 dir_mode;
} sd_path_rules_t;

// Rules from the path_allow_rule and path_deny_rule texts (NULL or "": none).
// Items are split at ","; "\\" becomes "/", blanks are trimmed, runs of "/"
// collapse; an item ending in "/" is a directory rule. Absolute rules are
// canonicalised as paths are (links of the existing part followed; for a
// pattern, the part before its first wildcard), since only canonical paths
// are ever judged; a rule that this changes is logged as a warning. NULL
// when memory runs out: the caller must then refuse the user, never run it
// without rules.
sd_path_rules_t *path_rules_new(const char *allow, const char *deny);
int path_rules_free(sd_path_rules_t *rules);
// At a serving start: one warning for each user of s without the shell right
// and without an allow rule, who reaches every file and disk of the machine
// that its deny rules leave.
void path_rules_warn_unbounded(const sd_srv_conf_t *s);
// The folder items and file patterns of one rule text that can never match,
// as written (trimmed), in a new vector (str_vector_free); empty when every
// one can match, NULL when memory runs out. Paths are judged whole, from the
// root: a folder item, or a pattern with a "/", that does not begin with "/"
// reaches nothing.
str_vector_t *path_rules_unmatchable(const char *text);
// The dump text of the rules (os_free), NULL for NULL rules or no memory.
char *path_rules_dump(const sd_path_rules_t *rules, const char *user);

// Canonical form of path into out (size >= SD_PATH_MAX bytes): cleaned
// (unless SD_CHK_AS_GIVEN), relative paths taken from root ("/" when NULL),
// ".", ".." and doubled "/" resolved, symbolic links of the existing part
// followed (dangling links too; the last one not with SD_CHK_NOFOLLOW),
// the missing tail appended. 0, or a negative
// verr_t: -104 for an empty, too long or looping path.
int sd_path_canon(const char *path, u32 flags, const char *root, char *out, u32 size);

// 1 when rules (NULL: no rules) admit the canonical path, else 0.
int sd_rules_match(const sd_path_rules_t *rules, const char *canon, int debug);

// The checks return 1 when allowed and 0 when refused; a refusal fills err
// (or the session's error record) with the status and one of the texts above.
//
// Path check: on 1, canon (size >= SD_PATH_MAX) holds the path to operate on.
int check_rule_allowed_2(sd_ctx_t *ctx, const char *path, u32 flags, char *canon, u32 size,
                         verror_t *err);
int check_rule_allowed(sd_ctx_t *ctx, const char *path, u32 flags, char *canon, u32 size);
// The same with a relative path taken from root (an absolute canonical
// folder) instead of the session's working folder: a link's target is read
// from the link's own folder.
int check_rule_allowed_at(sd_ctx_t *ctx, const char *path, u32 flags, const char *root, char *canon,
                          u32 size, verror_t *err);
// The path check, with the folder of the canonical path opened as os_at
// opens it and judged with its entry there: *at (closed first) gets it for
// the effect, which lands in the folder judged; its dfd is -1 when that
// folder is not there (the effect then fails with ENOENT). The caller
// closes it.
int check_rule_allowed_in(sd_ctx_t *ctx, const char *path, u32 flags, char *canon, u32 size,
                          os_at_t *at, verror_t *err);
// An entry a walk found, as the path check of the entry itself judges it
// (SD_CHK_NOFOLLOW), without a look at the path: path is canonical as it
// stands (a folder the walk opened without following a link and a name it
// read there; anything else is refused as a bad name), the rules judge its
// text, and the secrets st, its type and identity as the walk learned them,
// and dir_st, its folder's fstat, the folder open at dir_fd (st gets what is
// mounted at a mount point, known by its entry's mount id there).
// last_look: judged on the last look (SD_SECRET_LAST_LOOK); a walk looks at
// the first entry of each folder read.
int check_found_allowed(sd_ctx_t *ctx, const char *path, u32 flags, struct stat *st,
                        const struct stat *dir_st, int dir_fd, int last_look, verror_t *err);
// The one way from a client's path to an open object: the rules judge the
// canonical path (as check_rule_allowed_2 with chk) and that path is opened
// with os_open_nofollow, so a link swapped in after the check fails the open
// instead of reaching another file. posix_flags: open(2) flags (O_PATH for
// stat, attributes and the like; O_PATH | O_NOFOLLOW with SD_CHK_NOFOLLOW
// for the link itself). canon (size >= SD_PATH_MAX) gets the path opened.
// A descriptor the caller owns; SD_PATH_BY_NAME (with SD_CHK_ROWS); or -1
// with err filled (a refusal, or the open's system error). A creation's mode
// is masked with the session's mask (sd_ctx_umask) as well as the process's.
// The descriptor is judged as a secret once open, and O_TRUNC takes effect
// only after that: a refused open leaves the file as it was.
int sd_path_open(sd_ctx_t *ctx, const char *path, u32 chk, int posix_flags, u32 mode, char *canon,
                 u32 size, verror_t *err);
// The same; st (may be NULL) gets the opened file's stat as judged (after
// the truncation an open asked for), so that the caller need not ask again.
int sd_path_open_st(sd_ctx_t *ctx, const char *path, u32 chk, int posix_flags, u32 mode,
                    char *canon, u32 size, struct stat *st, verror_t *err);
// The chk flags of an open with portable flags: the write check for write
// flags, SD_CHK_AS_GIVEN for NAME_NO_FMT.
u32 sd_open_chk(os_pflag_t flags);
// The same for wopen's arguments.
u32 sd_wopen_chk(u32 access, u32 disposition, u32 attributes);
// The session's rules for the block layer: a local file a driver serves is
// opened through sd_path_open on its final path and flags, any other source
// needs the remote right (and the write check on the final flags). ctx must
// outlive the open.
bd_access_t sd_bd_access(sd_ctx_t *ctx);
// Whether a listing of the canonical folder dir may show entry e: the
// entry's path must pass the rules, and for a link its target too. "." and
// ".." are always shown.
int sd_rules_entry_visible(sd_ctx_t *ctx, const char *dir, const os_dirent_t *e);

// A symbolic link's target, judged as text from the link's own canonical
// folder: "." and ".." are folded by their text, so no link elsewhere
// decides alone where a judged target leads.
// A ".." after a name is refused too: that name may be a link (now or
// later) whose ".." climbs elsewhere than the text says. Where the target
// leads through the links that exist now is judged as well. Refused (-10,
// SD_MSG_RULE) when either leaves what the rules allow; -104 for an empty
// or too long one.
int check_link_target_allowed(sd_ctx_t *ctx, const char *target, const char *folder, verror_t *err);
// The lexical fold of text (taken from folder when relative) into out
// (size >= SD_PATH_MAX): absolute, no ".", ".." or doubled "/". *climbs
// (may be NULL) tells whether a ".." followed a name of text. 0 or -104.
int sd_path_fold(const char *text, const char *folder, char *out, u32 size, int *climbs);

// A rename of the judged canonical path src to dst moves every path below
// src to the same place below dst: each must be allowed at both ends, or the
// rename would take a denied path along (and out of its rule) or put allowed
// files under a denied name. A relative link target leads elsewhere from
// another folder: every link the rename moves to another folder is judged
// at its new place as check_link_target_allowed judges a new link (a link
// as src through check_link_move_allowed). src_at is the source opened
// through os_at; the tree below it is read without following links, at most
// rename_walk_max entries. Users without rules pass. 1, or 0 with -10 and
// SD_MSG_RENAME_TREE or SD_MSG_LINK_MOVED in err, or -80 when the tree
// holds more entries than rename_walk_max. Hold os_at_moves_lock from
// opening src_at to the rename, so that no link comes or goes meanwhile.
int check_rename_allowed(sd_ctx_t *ctx, const char *src, const char *dst, const os_at_t *src_at,
                         verror_t *err);
// The same for a rename that may replace dst, open at dst_at. A folder
// that takes a folder's place is judged whole, and so is the folder it
// replaces (empty, or the rename fails): every entry of both passes the
// path check as an entry that goes (the rules, and the secrets by
// identity: a bind mount of their folder or of "/", a hard link of one),
// links and mount points as entries; rename_walk_max bounds both together.
// The refusals above come first; then the path check's own, or the
// system's error of a walk that could not go on.
int check_rename_replace_allowed(sd_ctx_t *ctx, const char *src, const char *dst,
                                 const os_at_t *src_at, const os_at_t *dst_at, verror_t *err);
// A link at src_at (canonical path src) that a rename or a hard link makes
// appear as dst: judged at dst's folder when that is another (an absolute
// target reaches the same place from anywhere). Anything but a link passes,
// as do users without rules. 1, or 0 with -10 and SD_MSG_LINK_MOVED in err.
int check_link_move_allowed(sd_ctx_t *ctx, const char *src, const char *dst, const os_at_t *src_at,
                            verror_t *err);

// open and open2: a write check for write flags, SD_CHK_AS_GIVEN for
// NAME_NO_FMT. With OS_PF_BDEV the name is handed back unchanged in canon
// after the login and write checks (and, for a name that is not a local
// path, the remote right): the block layer parses it once and runs the
// rules on what it finally opens (sd_bd_access), so open canon with
// vf_open, which passes them. Open canon with the same flags: with
// NAME_NO_FMT the file layer must not clean it again. The remote right is
// the shell right until the user record carries one of its own.
int check_open_allowed(sd_ctx_t *ctx, const char *path, os_pflag_t flags, char *canon, u32 size,
                       verror_t *err);
int check_wopen_allowed(sd_ctx_t *ctx, const char *path, u32 access, u32 disposition,
                        u32 attributes, char *canon, u32 size, verror_t *err);
// Read-only server or a user without write_enable: refused with -113.
// Does not clear err first.
int check_write_allowed_2(sd_ctx_t *ctx, verror_t *err);
int check_write_allowed(sd_ctx_t *ctx);
int check_lsblk_allowed(sd_ctx_t *ctx);
int check_shell_allowed(sd_ctx_t *ctx);
// Every way to an extended attribute (set, get, list, remove, the attribute
// form of open, commands over many files) asks this with the attribute's
// name before it touches one. Without the shell right only the "user."
// namespace: "security.", "trusted." and "system." (capabilities, ACLs)
// would hand root's powers to whoever may write one file. Refused: -10 with
// SD_MSG_XATTR in err. Does not clear err first.
int check_xattr_allowed(sd_ctx_t *ctx, const char *name, verror_t *err);
// 1 when name is read by a block driver as a remote source rather than a
// local file (a URL scheme other than file:, or "///").
int sd_name_is_remote(const char *name);

// A mode that a client asks to set or create with: setuid, setgid and sticky
// bits, and (with nodes) block and character devices, need the shell right;
// a device node opens raw disks and memory past every path rule. 1, or 0
// with -10 and SD_MSG_MODEBITS or SD_MSG_DEVNODE in err. Does not clear err.
// Every route judges here the mode it applies, not a sibling field.
int check_mode_allowed(sd_ctx_t *ctx, u32 mode, int nodes, verror_t *err);
// An owner change (uid, gid; (u32)-1 keeps one) that a client asks for.
// Every writer may change owners (restores carry them), but for a user
// without the shell right the change drops the set-ID bits, as chown(2)
// does for an unprivileged caller: *effect_flags gets OS_AT_DROP_SETID
// (os_at.h) then, and the route hands it to the effect. 1, or 0 with err
// (no login). Does not clear err.
int check_owner_allowed(sd_ctx_t *ctx, u32 uid, u32 gid, u32 *effect_flags, verror_t *err);
// Both judgements on an attribute record as it will be applied: its
// os_file_attr_mode and its owner.
int check_attr_allowed(sd_ctx_t *ctx, const os_file_attr_t *attr, u32 *effect_flags, verror_t *err);

// The creation mode of open2 for this session's user: permission bits only,
// without setuid, setgid and sticky unless the user has the shell right.
u32 sd_rules_create_mode(sd_ctx_t *ctx, u32 mode);
