// Directory-tree walks without recursion, and tree removal.
//
// Only real directories (kind exactly 1) are descended into: a symbolic link
// to a directory is reported (kind 0x101) but never followed, so a walk
// cannot loop, and paths longer than 4096 bytes bound its depth.
//
// The walks run on the caller's thread and share nothing.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/os/os_dir.h"

// Events of os_lsdir_cb_t.
enum {
    OS_LSDIR_ENTER = 0,    // folder entered
    OS_LSDIR_OPEN_ERR = 1, // folder could not be opened; status = os_verr_get(errno)
    OS_LSDIR_ENTRY = 2,    // record = os_dirent_t* of one entry
    OS_LSDIR_LEAVE = 3,    // status = os_verr_get of the last read's error, 0 at a normal end
    OS_LSDIR_END = 4,      // sorted walk only: folder NULL, record = u64* count of dropped folders
};

// Returned for an OS_LSDIR_ENTRY of a directory: do not descend into it.
// Every other result, and the result of every other event, is ignored.
#define OS_LSDIR_SKIP (-3)

// folder: the folder being walked (NULL for OS_LSDIR_END). The record is
// valid only during the call.
typedef int (*os_lsdir_cb_t)(const char *folder, int event, int status, void *record, void *ctx);

// strcmp order of the names, for pl_cmp_fn users.
int os_dirent_cmp_name(const void *a, const void *b);

// Breadth first: each folder's directories by name, then its other entries
// by name, then its subfolders in the same order. flags, hash_algo and
// hash_arg are those of os_opendir3. A subfolder whose path does not fit
// 4096 bytes is logged ("drop_long_dir=[%s/%s]") and counted. 0.
int os_lsdir_iterative_sort(const char *root, u32 flags, const char *hash_algo, i32 hash_arg,
                            os_lsdir_cb_t cb, void *ctx);
// Depth first, entries in the order the directory gives them, without the
// end event; paths that do not fit are dropped silently. 0.
int os_lsdir_iterative(const char *root, os_lsdir_cb_t cb, void *ctx);

// Removes root and everything below it, every folder after its content.
// Links are removed as links, never followed, also when root is one. flag
// and option have no effect here. 0, or -1 at the first failure (errno set);
// a folder that changes into another object while the removal runs is a
// failure (EAGAIN), not followed, and so is an entry that cannot be examined
// (its errno), not removed.
int os_rmdir_iterative(const char *root, u32 flag, int option);
