// File-system objects that are not file contents: creating files, folders,
// links, FIFOs and device nodes, unique temporary files, removal (also of
// extended attributes named by a name list), folder chains, links and
// single-path entries, rotation of old files, byte-range locks, file-system
// names, the temporary folder and the nearest existing ancestor of a path.
//
// Results: 0 (or a length) on success; -1 on failure with errno left by the
// failing system call. Errors found here set the current error from a status
// code (os_set_errno_from_verr): -2 "Invalid parameter.", -37 "Not
// supported.", -103 "Path not found.".
//
// Name lists ("zz"): NUL-separated items ended by an empty item. Either one
// item, a path; or three: path, kind letter, attribute name. Only kind "X"
// (an extended attribute of the path) is served.
#pragma once

#include <cstdio>

#include "libpal/basic/pl_types.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/os_sysinfo.h"

struct os_file_t; // os_file.h
struct stat;
struct statvfs;

// Creation.
// 0 when a non-directory object exists (left unchanged) or an empty file was
// created (exclusive, mode 0644) after its parent folders; a directory gives
// EACCES and -1.
int os_file_touch(const char *path);
int os_mknod(const char *path, u32 mode, u64 dev);
int os_mkfifo(const char *path, u32 mode);
int os_symlink(const char *target, const char *linkpath);
int os_link(const char *oldpath, const char *newpath);
// attr (may be NULL) is applied to the link itself. is_dir has no meaning here.
int os_symlink_attr(const char *target, const char *linkpath, int is_dir,
                    const os_file_attr_t *attr);
// Folder, link (whatever is at path is removed first) or file, as attr->type
// says, with attr applied; a junction is refused (-37).
int os_create_file_or_dir(const char *path, const os_file_attr_t *attr);
// One item: os_create_file_or_dir; path, "X", name: sets that attribute to
// an empty value; other kinds -37, an empty list -2.
int os_create_file_or_dir2(const char *zz, const os_file_attr_t *attr);
// Stand-ins for the two above where creation is not offered: -37, -1.
int os_file_create_unsupported(const char *path, const os_file_attr_t *attr);
int os_file_create_unsupported2(const char *zz, const os_file_attr_t *attr);

// A new file "<base>_<16 random alnum>" opened read-write and created
// exclusively, mode 0600; its name is copied to out (when not NULL). Up to 256 names are
// tried; read-only, disk-full and path-not-found errors stop at once. NULL on
// failure with errno set. Close with os_file_close.
struct os_file_t *os_file_open_temp(const char *base, char *out, u32 size);
// The same inside folder with the name "<16 random alnum>[.ext]", closed
// again; the full path is copied to out (when not NULL). 0 or -1.
int os_file_create_temp(const char *folder, const char *ext, char *out, u32 size);

// Folders.
int os_is_dir(const char *path); // 1 directory, 0 other object, -1 error (follows links)
// 0 when path is (or now is) a directory; a new one gets uid and gid unless
// either is (u32)-1. Another object there (a link to nothing too): EACCES,
// -1.
int os_mkdir_ex(const char *path, u32 mode, u32 uid, u32 gid);
int os_mkdir2(const char *path, u32 mode);
int os_mkdir(const char *path); // mode 0755
// Every missing folder along path, then path itself. '\' separates as
// '/' does, as in the names the file layer opens.
int os_mkdirs(const char *path);
// os_mkdirs of the text before the last separator; -1 when there is none.
int os_mkdirs_parent(const char *path);
int os_rmdir(const char *path);
int os_rmdir2(const char *path);
int os_rmdir3(const char *path);

// Removal.
int os_unlink(const char *path);
int os_remove(const char *path); // a file or an empty folder
int os_remove2(const char *path);
// One item: os_remove; path, "X", name: removes that attribute (not
// following links); other kinds -37, an empty list -2.
int os_remove_zz(const char *zz);
// The form the RPC service calls: the flag and the option have no effect here.
static inline int os_remove_zz(const char *zz, u32 flag, int option)
{
    (void)flag;
    (void)option;
    return os_remove_zz(zz);
}
// One item: remove the path; three items: os_remove_zz; an empty list -2.
// plain only chooses between two equivalent ways.
int os_remove_ex(const char *zz, int plain);
int os_remove_any(const char *path); // remove, else rmdir
// Of the non-folder entries of folder matching pattern, removes all but the
// `keep` whose names sort last (byte order). 0, or -1 when folder cannot be
// listed.
int os_dir_remove_old_files(const char *folder, const char *pattern, u32 keep);

// Links and entries.
// Target NUL-terminated (at most size - 1 characters) and its length, or -1.
int os_readlink(const char *path, char *buf, u32 size);
// 0 and the target, a relative one joined to the link's folder; -1.
int os_readlink_abs(const char *path, char *out, u32 size);
// Entry of one path, not following links. flags: OS_DIR_F_LINK_ABS,
// OS_DIR_F_HAS_SUBDIR. 0, or -1 when lstat fails.
int os_ldirent(const char *path, u32 flags, os_dirent_t *out);
// 1 when an entry other than "." and ".." is a directory, 0 when none is, -1
// when path cannot be listed.
int os_dir_is_has_subdir(const char *path);
// The value's length (size 0: the length only), or -1; not following links.
int os_lgetxattr(const char *path, const char *name, void *buf, u32 size);

// Small queries and wrappers.
int os_access(const char *path, int mode);
// The C library's stream, always close-on-exec.
FILE *os_fopen(const char *path, const char *mode);
FILE *os_fopen_ex(const char *path, const char *mode, int ignored);
// 0: out holds path when it exists (or access is refused), else its nearest
// existing ancestor, else "/". -1 only when the text does not fit.
int os_path_existing_parent(const char *path, char *out, u32 size);
// 0: TMPDIR, TMP or TEMP (the first non-empty), else "/tmp", without a
// trailing separator. -1 when it does not fit.
int os_tmp_dir(char *buf, u32 size);
// out: text without a leading "file:\\" (and then "\?\"), with '/' kept.
char *os_path_from_file_url(const char *text, char *out, u32 size);
char *os_path_copy(const char *text, char *out, u32 size); // strict bounded copy

// Byte-range lock flags.
#define OS_FILE_LOCK_SHARED 0x1u  // low four bits 1: shared; anything else exclusive
#define OS_FILE_LOCK_NOWAIT 0x10u // fail at once when the range is held
// Open-file-description locks: they belong to the open descriptor, so they
// exclude other descriptors of the same process too. Interrupted waits are
// retried. 0 or -1 (EAGAIN when NOWAIT finds the range held).
int os_file_lock(int fd, u32 flags, u64 start, u64 len);
int os_file_unlock(int fd, u64 start, u64 len);

// Name of a file system by its statfs magic; unknown gives "UNKOWN".
const char *os_fs_type(u32 magic);

// Conversions between the system's records and the program's.
int os_stat_from_sys(const struct stat *sys, os_stat_t *st);
int os_stat_to_sys(const os_stat_t *st, struct stat *sys);
int os_statfs_from_sys(const struct statvfs *sys, os_statvfs_t *out);
