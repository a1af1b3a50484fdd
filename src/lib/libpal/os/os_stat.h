// The one stat record of the system (os_stat_t), the attribute record of the
// setters, by-path stat queries and changes, and the mode texts of listings.
//
// Results: 0 on success, -1 on failure with errno left by the failing call,
// unless a function says otherwise.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "libpal/basic/pl_types.h"
#include "libpal/string/path.h"

// Defined by the file handle (os_file.h); only pointers are taken here, so
// this header does not need it and os_file.h may include this one.
struct os_file_t;
struct os_file_times_t;

// Kind in the low 9 bits of os_stat_t.type, marks above them.
#define OS_STAT_TYPE_MASK       0x1ffu
#define OS_STAT_TYPE_DIR        1u
#define OS_STAT_TYPE_FILE       2u
#define OS_STAT_TYPE_DEV        3u      // device, fifo or socket (listings only)
#define OS_STAT_TYPE_LINK       0x100u  // symbolic link, or mount point in listings
#define OS_STAT_TYPE_JUNCTION   0x200u  // os_file_attr_t only
#define OS_STAT_TYPE_SPARSE     0x400u  // size larger than the allocated blocks
#define OS_STAT_TYPE_WINATTR    0x800u  // mode holds Windows attribute bits
#define OS_STAT_TYPE_HAS_SUBDIR 0x1000u // directory holding a subdirectory

typedef struct os_stat_time_t {
    i64 sec;
    u32 nsec;
    u32 reserved;
} os_stat_time_t;

// Wire record: the RPC service copies it into stat replies. 128 bytes.
typedef struct os_stat_t {
    u32 type;
    u32 mode;
    u32 uid;
    u32 gid;
    u64 size;
    os_stat_time_t atime;
    os_stat_time_t mtime;
    os_stat_time_t ctime;
    u64 nlink;
    u64 dev;
    u64 rdev;
    u64 ino;
    u64 reserved; // always 0
    i64 blksize;
    u64 blocks; // 512-byte blocks
} os_stat_t;

static_assert(sizeof(os_stat_t) == 128, "os_stat_t is a 128-byte wire record");
static_assert(offsetof(os_stat_t, atime) == 24 && offsetof(os_stat_t, nlink) == 72 &&
                  offsetof(os_stat_t, reserved) == 104 && offsetof(os_stat_t, blocks) == 120,
              "os_stat_t field offsets");

// Filled by the RPC service for os_set_file_fstat / os_set_file_lstat and
// os_create_file_or_dir.
typedef struct os_file_attr_t {
    char *link_target; // not owned
    u32 type;          // OS_STAT_TYPE_* kind and marks
    u32 mode;
    u32 mode2; // Windows attribute bits, used when type has OS_STAT_TYPE_WINATTR
    u32 uid;
    u32 gid;
    u64 atime;
    u64 mtime;
    u64 ctime;
} os_file_attr_t;

// Stat queries. os_lstat sees a symbolic link itself (type 2 | 0x100).
int os_stat(const char *path, os_stat_t *st);
int os_lstat(const char *path, os_stat_t *st);
// 0 directory, 1 other existing object, 2 missing (ENOENT or ENOTDIR),
// -1 any other stat error.
int os_path_stat_type(const char *path);
// 1 when both stat to the same device and inode, else 0.
int os_path_is_same_file(const char *path1, const char *path2);
// buf gets the canonical absolute path, or the empty text on failure (then
// NULL is returned). size below 4096 is refused.
char *os_realpath(const char *path, char *buf, u32 size);
char *os_realpath2(const char *path, char (&buf)[PATH_BUF_SIZE]);
// out: the absolute target when path is a symbolic link (a relative target
// joined to the link's folder), else a copy of path. 0, or -1 when it does
// not fit.
int os_path_resolve_link(const char *path, char *out, u32 size);

// By-path changes. Times come from entries 0 (access) and 1 (modification)
// of the file-times record; a relative path is taken from the working folder.
int os_utime(const char *path, const struct os_file_times_t *times);
int os_lutime(const char *path, const struct os_file_times_t *times); // not following a link
int os_chmod(const char *path, u32 mode);
int os_lchmod(const char *path, u32 mode);
int os_chown(const char *path, u32 uid, u32 gid);
int os_lchown(const char *path, u32 uid, u32 gid);
int os_truncate(const char *path, u64 size);
int os_rename(const char *oldpath, const char *newpath);
// overwrite 0: fails with EEXIST when newpath exists, atomically.
int os_rename2(const char *oldpath, const char *newpath, int overwrite);
u32 os_umask(u32 mask);                               // the previous mask
int os_set_file_attrib(const char *path, u32 attrib); // 0; no meaning here

// Apply an attribute record: every step is tried, each failure logged at
// level dbg; -1 when any step failed.
int os_set_file_fstat(struct os_file_t *file, const os_file_attr_t *attr);
int os_set_file_lstat(const char *path, const os_file_attr_t *attr);
// The mode word a record sets: mode2 when its type has
// OS_STAT_TYPE_WINATTR, else mode. Whoever judges a record judges this.
u32 os_file_attr_mode(const os_file_attr_t *attr);

// Mode texts; buf needs 11 bytes (10 for os_attrib2str). Return buf, or NULL
// with buf untouched when it is too small.
char *os_mode2str(u32 st_mode, char *buf, u32 size);
char *os_attrib2str(u32 attrib, char *buf, u32 size);
char *os_stat_mode2str(const os_stat_t *st, char *buf, u32 size);

// Who may change an object that decides what this process does (a plug-in,
// a file that grants rights), by its owner and mode bits: 0 when only root
// or this process's user can (owned by one of them, writable by neither its
// group nor others); else OS_TRUST_OWNER when another user owns it and/or
// OS_TRUST_WRITABLE when its group or others may write it.
#define OS_TRUST_OWNER    1u
#define OS_TRUST_WRITABLE 2u
u32 os_trust_judge(u32 uid, u32 mode);
// An owner as messages name one: "name (uid N)", or "uid N" without a name.
// Returns buf.
char *os_trust_owner_name(u32 uid, char *buf, u32 size);
