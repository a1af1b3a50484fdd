// Device model texts and mount-table lookups.
//
// The disk queries sit behind a seam: tests (and machines without disks)
// swap the ioctl calls and put a root folder in front of every /proc, /sys,
// /dev/disk and /etc text that this layer reads.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/string/path.h"

// ATA identify record and SCSI standard inquiry sizes.
#define OS_DEV_IDENTIFY_SIZE 512
#define OS_DEV_INQUIRY_SIZE  96

typedef struct os_devinfo_seam_t {
    // Prepended to the absolute names of system texts ("" or NULL: none).
    const char *root;
    // Each returns the ioctl result (0 success); NULL slots use the real ioctl.
    int (*identify)(int fd, u8 rec[OS_DEV_IDENTIFY_SIZE]);
    int (*sg_version)(int fd, int *version);
    int (*inquiry)(int fd, u8 data[OS_DEV_INQUIRY_SIZE]);
} os_devinfo_seam_t;

// Installs a seam (copied); NULL puts the real system back. Not thread-safe:
// for tests and start-up only.
void os_devinfo_set_seam(const os_devinfo_seam_t *seam);
// The seam's root followed by name, into out. out, or NULL when too long.
char *os_devinfo_sys_path(const char *name, char *out, u32 size);

// Model text of a disk or flash device; buf stays as it was when nothing is
// found. Returns 0.
int os_dev_get_model(int fd, char *buf, u32 size, const char *dev_path);
int os_dev_get_model_imp(int fd, char *buf, u32 size, const char *dev_path);

// Mount directory ("mnt_dir") or file-system type ("mnt_type") of a mounted
// device. 0, or -1 when not mounted, the key is unknown, the text does not
// fit or there is no mount table.
int os_dev_get_mount(const char *dev_path, const char *key, char *buf, u32 size);

// Mount directory holding path, into buf. 0, else -1. Among the
// mounts of the path's device the one whose directory is the longest prefix
// of the path's real location wins (bind mounts, a device mounted twice).
int os_path_mount_dir(const char *path, char (&buf)[PATH_BUF_SIZE]);
// The same with the mount's file-system type (type may be NULL).
int os_path_mount_entry(const char *path, char *dir, u32 dir_size, char *type, u32 type_size);
