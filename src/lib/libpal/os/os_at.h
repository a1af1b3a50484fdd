// Effects on a path that was judged, and only on it: the folder above the
// judged canonical path is opened without following any link, and every
// effect lands on the last component inside that folder with the *at calls,
// never following a final link; or on an open descriptor. A link swapped in
// above the last component after the judgement makes the effect fail
// (ELOOP) instead of reaching another file.
//
// Judging (rules, modes, owners) is the caller's: this module only makes
// the effect on what was judged. Results: 0 (or a descriptor), or -1 with
// errno.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include "libpal/basic/pl_types.h"
#include "libpal/os/os_stat.h"

#define OS_AT_LEAF_MAX 256u // NAME_MAX and its NUL

// A folder and a name in it. dfd is owned; -1 when nothing is open.
typedef struct os_at_t {
    int dfd;
    char leaf[OS_AT_LEAF_MAX]; // "." for the root itself
} os_at_t;

// canon: absolute, no "." or ".." components (what the rules hand back).
// The folder is opened O_PATH without following links; with a missing
// folder errno is ENOENT, with a link on the way ELOOP.
int os_at_open(os_at_t *at, const char *canon);
// A name inside an open folder; the folder descriptor is duplicated.
int os_at_open_in(os_at_t *at, int dfd, const char *leaf);
void os_at_close(os_at_t *at);

// The last component's own figures (a link's, not its target's).
int os_at_stat(const os_at_t *at, struct stat *st);
// 1 when the name is the object open at fd (same device and inode), 0 when
// it is another or none, -1 on error.
int os_at_is_fd(const os_at_t *at, int fd);
// 1 when both open folders are one folder, 0 when not, -1 on error.
int os_at_same_dir(int dfd1, int dfd2);

// The name opened (O_NOFOLLOW and O_CLOEXEC added): a descriptor.
int os_at_open_leaf(const os_at_t *at, int flags, u32 mode);
// A new file "<leaf>_<16 random alnum>" beside the name, read-write and
// exclusive; its name into out (size >= OS_AT_LEAF_MAX). A descriptor.
int os_at_create_temp(const os_at_t *at, u32 mode, char *out, u32 size);

// Creation.
int os_at_mkdir(const os_at_t *at, u32 mode);
// A folder at the name, as mkdir -p takes one that is there: 0 when a
// folder stands there, itself or where a link there leads (changed in
// nothing); -1 with EACCES when any other entry does, a dangling link too.
// *made (may be NULL): 1 when the folder was made by this call, 2 when it
// stands where a link there leads, else 0.
int os_at_mkdir_or_dir(const os_at_t *at, u32 mode, int *made);
int os_at_mknod(const os_at_t *at, u32 mode, u64 dev);
// A symbolic link at the name; target is stored as given.
int os_at_symlink(const char *target, const os_at_t *at);
// A hard link made at `made` to the object `existing` names (a link itself,
// never its target).
int os_at_link(const os_at_t *existing, const os_at_t *made);

// Removal. dir: 1 an empty folder only, 0 anything but a folder.
int os_at_unlink(const os_at_t *at, int dir);
// A file, a link or an empty folder.
int os_at_remove(const os_at_t *at);
// noreplace: fails with EEXIST when `to` exists.
int os_at_rename(const os_at_t *from, const os_at_t *to, int noreplace);

// Judged moves (renames, hard links) and the links made are one at a time:
// a folder's links, judged at the place a rename takes them, are the links
// that move, and a link is judged at the place where it is made. Held from
// opening the judged names to the effect.
void os_at_moves_lock(void);
void os_at_moves_unlock(void);

// Attributes of the name itself (a final link is not followed; a link has
// no mode here and refuses one).
int os_at_chmod(const os_at_t *at, u32 mode);
// flags: OS_AT_DROP_SETID.
int os_at_chown(const os_at_t *at, u32 uid, u32 gid, u32 flags);
int os_at_utimens(const os_at_t *at, const struct timespec ts[2]);
// Extended attributes of the name itself.
int os_at_setxattr(const os_at_t *at, const char *name, const void *value, u32 size, int flags);
int os_at_removexattr(const os_at_t *at, const char *name);

// The same on an open descriptor. flags: OS_AT_DROP_SETID.
int os_fd_chown(int fd, u32 uid, u32 gid, u32 flags);

// An owner change drops the set-user-ID and set-group-ID bits, as chown(2)
// does for an unprivileged caller.
#define OS_AT_DROP_SETID 0x1u
// Attribute records: a time of 0 seconds leaves that time unchanged.
#define OS_AT_TIME0_KEEP 0x2u

// An attribute record applied: times, then owner (uid and gid; (u32)-1
// leaves one as it is), then the mode (os_file_attr_mode; not for a link).
// A failed owner change drops the set-ID bits from the mode. Every step is
// tried and a failed one logged; -1 with the first failure's errno.
int os_at_set_attr(const os_at_t *at, const os_file_attr_t *a, u32 flags);
int os_fd_set_attr(int fd, const os_file_attr_t *a, u32 flags);

// An entry made from an attribute record (os_create_file_or_dir on the
// name): a folder (an existing folder is kept), a link (whatever is at the
// name is removed first), any other kind a plain file (created or
// truncated; a time of 0 leaves it unchanged), each with the record
// applied; a junction is refused (-37).
int os_at_create(const os_at_t *at, const os_file_attr_t *a, u32 flags);

#ifdef __cplusplus
// The record closed when the scope ends.
struct os_at_scope {
    os_at_t at{-1, ""};
    os_at_scope() = default;
    os_at_scope(const os_at_scope &) = delete;
    os_at_scope &operator=(const os_at_scope &) = delete;
    ~os_at_scope() { os_at_close(&at); }
    int open(const char *canon) { return os_at_open(&at, canon); }
    const os_at_t *operator->() const { return &at; }
    const os_at_t *get() const { return &at; }
};

// os_at_moves_lock until the scope ends.
struct os_at_moves_scope {
    os_at_moves_scope() { os_at_moves_lock(); }
    os_at_moves_scope(const os_at_moves_scope &) = delete;
    os_at_moves_scope &operator=(const os_at_moves_scope &) = delete;
    ~os_at_moves_scope() { os_at_moves_unlock(); }
};
#endif
