// Directory handles: the system's directory stream with a name filter, kind
// filters, link resolution, mount-point, sparse and has-subdirectory marks
// and, on request, extended-attribute lines and content hashes.
//
// A handle belongs to one thread. Positions are counts of raw entries read
// (".", ".." and filtered entries included), so a client can seek back.
#pragma once

#include <dirent.h>

#include "libpal/basic/pl_types.h"
#include "libpal/os/os_stat.h"

struct mfile_hash_t; // os/hash_name.h
struct stat;

// Open flags.
#define OS_DIR_F_LINK_ABS   0x2u     // link targets as absolute paths
#define OS_DIR_F_XATTR      0x4u     // fill os_dirent_t.xattr
#define OS_DIR_F_HAS_SUBDIR 0x20u    // mark directories holding a subdirectory
#define OS_DIR_F_HASH       0x40u    // content hash of plain files, value hashes in xattr
#define OS_DIR_F_SKIP_DIR   0x100u   // skip directories
#define OS_DIR_F_ONLY_DIR   0x200u   // skip non-directories (with SKIP_DIR: skip nothing)
#define OS_DIR_F_MOUNT      0x10000u // mark mount points (type 0x100, link_target ".")

#define OS_DIRENT_TARGET_SIZE 4096
#define OS_DIRENT_NAME_SIZE   512
#define OS_DIRENT_HASH_SIZE   64

typedef struct os_dirent_t {
    // Numbers from lstat; for a link the kind comes from its target.
    os_stat_t stat;
    // Heap text "name\tX\tlen[\thash]\n" per attribute, owned by the handle;
    // NULL when not asked for or none exist.
    char *xattr;
    char link_target[OS_DIRENT_TARGET_SIZE]; // "." for a mount point
    char name[OS_DIRENT_NAME_SIZE];
    char hash[OS_DIRENT_HASH_SIZE]; // content hash of a plain file, else empty
    // errno of an entry that could not be examined (its name alone, every
    // number and the kind 0), else 0.
    int error;
} os_dirent_t;

// With OS_DIR_F_HASH: whether a plain file's content may be hashed, asked
// just before it is read, with the listed folder's descriptor, a descriptor
// of the entry (O_PATH, opened inside the folder without following a link)
// through which it is read, and that descriptor's fstat: 1 yes.
typedef int (*os_dir_may_hash_fn)(void *arg, int dir_fd, int fd, const struct stat *st);

typedef struct os_dir_param_t {
    u32 flags;
    const char *path;
    const char *pattern;         // '|'-separated globs, or NULL
    const char *hash_algo;       // with OS_DIR_F_HASH
    i32 hash_arg;                // size limit of content hashes, -1 none
    os_dir_may_hash_fn may_hash; // NULL: every plain file is hashed
    void *may_hash_arg;
} os_dir_param_t;

typedef struct os_dir_t {
    DIR *stream;
    u32 flags;
    i32 fd;        // read-only descriptor of the directory, close-on-exec
    char *pattern; // owned, or NULL
    os_dirent_t entry;
    char *path; // the directory actually opened (a link's target); owned
    u64 dev;
    u64 entries_read;
    struct mfile_hash_t *hash_ctx; // owned, or NULL
    os_dir_may_hash_fn may_hash;   // os_dir_param_t's
    void *may_hash_arg;
    u8 held; // os_dir_unread: entry is returned again
    // Entries of this pass that could not be examined: how many, and the
    // first one's errno and name, said in one log line per pass.
    u64 unexamined;
    int unexamined_errno;
    char unexamined_name[OS_DIRENT_NAME_SIZE];
} os_dir_t;

// All return a handle, or NULL with errno set.
os_dir_t *os_opendir(const char *path);
os_dir_t *os_opendir_match(const char *path, const char *pattern);
os_dir_t *os_opendir2(const char *path, const char *pattern, u32 flags);
os_dir_t *os_opendir3(const char *path, const char *pattern, const char *hash_algo, i32 hash_arg,
                      u32 flags);
os_dir_t *os_opendir_imp(const os_dir_param_t *param);
// Over a directory descriptor that the caller opened (read access), which
// the handle owns from here on (closed also when this fails); param->path is
// the name the handle reports and joins to relative link targets.
os_dir_t *os_opendir_fd(int fd, const os_dir_param_t *param);

// The handle's own record, valid until the next call or os_closedir; NULL at
// the end (errno 0) or on a stream error (errno set). An entry gone since
// the folder was read is left out. One that cannot be examined for another
// reason (a dead FUSE or network mount, a failing disk, a folder without
// the search right) comes with its name alone, kind and numbers 0, and its
// errno in error, and the listing goes on past it; the kind filters keep
// it, since its kind is unknown. Such entries are logged once a pass: their
// count and the first one, at the end of the folder or at the close.
os_dirent_t *os_readdir(os_dir_t *dir);
// Gives the entry just returned back to the handle: the next os_readdir
// returns the same record again, without reading. For a reader that found
// no room for it. 0, or -1 when there is no entry to give back.
int os_dir_unread(os_dir_t *dir);
u64 os_telldir(os_dir_t *dir);
// 0, or -1 when a backward seek cannot restart the stream.
int os_seekdir(os_dir_t *dir, u64 pos);
int os_closedir(os_dir_t *dir); // NULL ignored; 0
const char *os_dir_get_path(os_dir_t *dir);

// Attribute lines (and with OS_DIR_F_HASH the content hash of a plain file)
// of the object at path into e. 0, or -1 when the names cannot be listed
// (e->xattr stays NULL).
int os_dirent_fill_xattr(const char *path, u32 flags, struct mfile_hash_t *hash_ctx,
                         os_dirent_t *e);

// 1 directory, 2 regular file or link, 3 device, fifo or socket; other modes
// are logged and give 2. dir (may be NULL) names the folder in the log line.
int get_file_type(os_dir_t *dir, u32 st_mode);
