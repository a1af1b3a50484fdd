// The interface a block-device plug-in library exports: C functions looked
// up by these names. A plug-in serves the names its probe accepts; the
// daemon reaches its devices only through these calls.
#pragma once

#include "libpal/basic/pl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// What kp_disk_plug_init is handed: the record's size in words' bytes (8)
// and the daemon's logger (level, module, file, line, function, format).
typedef struct kp_disk_plug_init_rec_t {
    u32 size;
    int (*log)(u32 level, const char *tag, const char *file, int line, const char *func,
               const char *fmt, ...);
} kp_disk_plug_init_rec_t;

typedef const char *(*kp_disk_plug_name_fn)(void);
typedef const char *(*kp_disk_plug_version_fn)(void);
typedef const char *(*kp_disk_plug_support_exts_fn)(void);
typedef u32 (*kp_disk_plug_support_open_fn)(void);
typedef int (*kp_disk_plug_init_fn)(const kp_disk_plug_init_rec_t *rec);
// 0 when the plug-in serves the name.
typedef int (*kp_disk_plug_probe_fn)(const char *url, u32 oflag);
// A handle, or NULL with a message in msg (4096 bytes).
typedef void *(*kp_disk_plug_open_fn)(const char *url, u32 oflag, char *msg);
typedef int (*kp_disk_plug_close_fn)(void *h);
// The errno of the handle's last failure.
typedef int (*kp_disk_plug_last_errno_fn)(void *h);
typedef u64 (*kp_disk_plug_fsize_fn)(void *h);
typedef u32 (*kp_disk_plug_sector_size_fn)(void *h);
// Non-zero for a device whose size never changes.
typedef int (*kp_disk_plug_is_fixed_size_fn)(void *h);
// Bytes, or a negative value on failure.
typedef int (*kp_disk_plug_pread_fn)(void *h, void *buf, u32 len, u64 off);
typedef int (*kp_disk_plug_pwrite_fn)(void *h, const void *buf, u32 len, u64 off);
// Optional; negative on failure.
typedef int (*kp_disk_plug_sync_fn)(void *h);

#ifdef __cplusplus
}
#endif
