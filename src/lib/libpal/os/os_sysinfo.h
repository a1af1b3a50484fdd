// System description, distribution and architecture names, file-system
// figures of a path, and user and group ids.
#pragma once

#include "libpal/basic/pl_types.h"

typedef struct os_fs_info_t {
    u32 flags;    // always 0
    u32 name_max; // longest file name; 255 when the system reports 0
    // In the order of the statfs reply.
    u64 avail; // bytes available to unprivileged users
    u64 free;  // bytes
    u64 total; // bytes
    char type[16];
    char label[256]; // empty when unknown
} os_fs_info_t;

// The system's statvfs figures, at their full 64-bit width.
typedef struct os_statvfs_t {
    u64 bsize;
    u64 frsize;
    u64 blocks;
    u64 bfree;
    u64 bavail;
    u64 files;
    u64 ffree;
    u64 favail;
    u64 fsid;
    u64 flag;
    u64 namemax;
} os_statvfs_t;

// "sysname nodename release version machine " (a trailing blank). 0, or -1.
int os_get_info(char *buf, u32 size);
// Cached on first use; never NULL.
const char *os_get_distribution(void);
const char *os_get_arch(void);
// Uncached distribution lookup through the device seam's root (tests).
char *os_distribution_read(char *buf, u32 size);

int os_fs_get_info(const char *path, os_fs_info_t *info);
int os_statvfs(const char *path, os_statvfs_t *st);

// uid or gid, or -1.
i64 os_user_get_uid(const char *name);
i64 os_group_get_gid(const char *name);
