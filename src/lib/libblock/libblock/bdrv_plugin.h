// Plug-style block drivers: libraries loaded at run time that export the
// kp_disk_plug_ functions (driver type 12), and built-in drivers of the
// layers above whose operations have the same shape (a descriptor whose
// private pointer is a bd_plug_builtin_t and whose slots are the
// comm_plugin_ operations).
//
// Libraries are loaded only from the plug-in folder (bd_set_plugin_dir;
// default: the executable's folder), which must belong to root or to the
// daemon's user and be writable by nobody else; so must every library in it.
// The checks are made on the opened descriptors and the loader is handed
// that descriptor, so nothing can be swapped in between.
#pragma once

#include "libblock/bd.h"

#define BD_PLUG_KIND_LIBRARY 0u
#define BD_PLUG_KIND_BUILTIN 1u

// Size kinds of a plug device (its dev_type where it answers one).
#define BD_PLUG_SIZE_GROWS 2u
#define BD_PLUG_SIZE_FIXED 6u

// Operations of a built-in plug-style driver; empty slots as marked.
typedef struct bd_plug_builtin_t {
    u32 kind; // BD_PLUG_KIND_BUILTIN
    const bd_drv_t *drv;
    // NULL with err filled.
    void *(*open)(const char *url, u32 oflag, bd_hook_t *hook, verror_t *err, const char *name,
                  const bd_access_t *access);
    int (*close)(void *h);
    int (*info)(void *h, char *out, u32 size); // or empty
    u64 (*size)(void *h);
    u32 (*sector_size)(void *h);
    u32 (*type)(void *h); // size kind, or empty (fixed)
    int (*pread)(void *h, void *buf, u32 len, u64 off);
    int (*pwrite)(void *h, const void *buf, u32 len, u64 off);
    int (*sync)(void *h); // or empty
} bd_plug_builtin_t;

// The common operations, for descriptors of plug-style drivers.
void *comm_plugin_open(const char *url, bd_open_args_t *args);
int comm_plugin_close(void *h);
int comm_plugin_read(bd_dev_t *dev, void *h, i64 off, void *buf, u32 len);
int comm_plugin_write(bd_dev_t *dev, void *h, i64 off, const void *buf, u32 len);
u64 comm_plugin_size(bd_dev_t *dev, void *h);
// The control codes every plug answers: pack type 0, the file information
// ("bd_type=<name>", with ";info=<text>" from a built-in plug's info) and a
// sync where the plug has one.
extern const bd_drv_codes_t comm_plugin_codes;
// Runs those rows; any other code: -37.
int comm_plugin_ioctl(bd_dev_t *dev, void *h, int code, void *rec, u32 len);

// The folder plug-ins load from (an absolute path; NULL or "" restores the
// executable's folder). 0, or -1 for a relative path.
int bd_set_plugin_dir(const char *dir);
// A descriptor for the library at path (a bare name in the plug-in folder,
// or an absolute path whose folder is the plug-in folder), or NULL (logged
// once with the reason).
[[nodiscard]] bd_drv_t *libplugin_init(const char *path);
// 0 when the plug-in serves the name; its first yes is logged.
int bdrv_plugin_probe(const char *url, u32 oflag, void *priv);
void bdrv_plugin_free(bd_drv_t *drv);
// The loaded plug-in drivers, in load order; NULL beyond the count.
u32 bd_plugin_count(void);
[[nodiscard]] const bd_drv_t *bd_plugin_at(u32 idx);

// The AFF4 driver ("aff4", read-only ".aff4" images) over the AFF4 library
// "libaff4.dll", loaded from the plug-in folder once per process.
const bd_drv_t *bdrv_aff4_register(void);
int bdrv_aff4_probe(const char *url, u32 oflag, void *priv);
