// Driver rows of the file layer and the finder hooks that let other layers
// (the virtual test devices) supply a row for a name.
#pragma once

#include "libpal/os/os_file.h"

#define OS_FILE_DRV_FINDER_MAX 4

typedef struct os_file_drv_finder_t {
    const char *name;
    // Row for a normalised name, or NULL when the name is not this finder's.
    const os_file_ops_t *(*find)(const char *name);
} os_file_drv_finder_t;

// Stores the record (not copied: it must outlive the program's use of the
// file layer) in the first free slot. 0, or -1 when all slots are taken.
// Start-up only: the finder table takes no lock.
int os_file_drv_finder_add(const os_file_drv_finder_t *finder);

// Built-in rows, constant-initialised: other layers copy them while their
// own statics start.
extern const os_file_ops_t g_os_file_local_drv;  // "file"
extern const os_file_ops_t g_os_file_null_drv;   // "null"
extern const os_file_ops_t g_os_file_zero_drv;   // "zero"
extern const os_file_ops_t g_os_file_random_drv; // "random"
// "stdin", "stdout", "stderr" by descriptor 0-2; NULL for other values.
const os_file_ops_t *os_file_std_drv(int fd);

// The "xattr" row, defined by the extended-attribute layer (os_xattr_drv.cpp).
extern const os_file_ops_t g_os_file_xattr_drv;

// Row for a normalised name: finders, then the "/dev/" rows, then "file".
const os_file_ops_t *os_file_find_drv(const char *name);
