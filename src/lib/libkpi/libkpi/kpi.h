// kpi devices: a layer over other storage, either a copy-on-write cache in
// front of a device that is only read ("cache_wfile", fcache.h) or a RAID
// set ("raid"). The block layer opens one for a name with the query option
// "wcache" (URL form: a cache over the name's own device) or for a path
// ending in ".kpi" (a project: an INI file naming the layer and what it
// covers).
#pragma once

#include "libblock/bd.h"
#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"

struct conf_t;

// A sub-driver row; every operation takes the handle its open returned.
typedef struct kpi_sub_drv_t {
    const char *name;
    void *(*open)(void *req); // NULL: the request's error record is filled
    int (*close)(void *h);
    int (*info)(void *h, char *text, u32 size); // or NULL
    u64 (*size)(void *h);
    u32 (*sector_size)(void *h);
    int (*pread)(void *h, void *buf, u32 len, u64 off);
    int (*pwrite)(void *h, const void *buf, u32 len, u64 off);
    int (*sync)(void *h);
} kpi_sub_drv_t;

// An open kpi device.
typedef struct kpi_handle_t {
    const kpi_sub_drv_t *row;
    void *h;
} kpi_handle_t;

// RAID sets are built above this library: their library registers the
// open from a project's configuration and its row at start. Without it a
// RAID project fails with -37.
typedef struct kpi_raid_ops_t {
    // type "raid_raw" or "raid_mdadm"; the configuration stays the caller's.
    void *(*conf_open)(const char *type, struct conf_t *conf, const char *proj_path, u32 oflag,
                       bd_hook_t *hook, verror_t *err);
    kpi_sub_drv_t row; // named "raid"
} kpi_raid_ops_t;
void kpi_set_raid_ops(const kpi_raid_ops_t *ops); // NULL: none

[[nodiscard]] kpi_handle_t *kpi_open(const char *name, u32 oflag, bd_hook_t *hook, verror_t *err,
                                     const char *caller_name);
// The open under a caller's access rules (NULL: none, as kpi_open): the
// project file, the raw device, the cache file and a project written
// beside it are all judged by them.
[[nodiscard]] kpi_handle_t *kpi_open2(const char *name, u32 oflag, bd_hook_t *hook,
                                      const bd_access_t *access, verror_t *err,
                                      const char *caller_name);
int kpi_close(kpi_handle_t *k);
int kpi_info(kpi_handle_t *k, char *text, u32 size);
u64 kpi_size(kpi_handle_t *k);
u32 kpi_sector_size(kpi_handle_t *k);
[[nodiscard]] int kpi_pread(kpi_handle_t *k, void *buf, u32 len, u64 off);
[[nodiscard]] int kpi_pwrite(kpi_handle_t *k, const void *buf, u32 len, u64 off);
int kpi_sync(kpi_handle_t *k);

// "%x.cache" of the CRC-32 of name: the default cache file name. 0, or -1
// when it does not fit.
int kpi_cache_name(const char *name, char *buf, u32 size);
// Writes a cache project: 0, or -1 with errno. raw and cache_path must hold
// no control characters (they would add lines to the file).
int kpi_create_wcache_proj(const char *proj_path, const char *raw, const char *cache_path);
const kpi_sub_drv_t *kpi_raid_drv(void);
const kpi_sub_drv_t *kpi_cache_wfile_drv(void);

// What a project file says (for the project form and its tests).
#define KPI_PROJ_TEXT_MAX 65536u // a project file larger than this is refused
#define KPI_NEST_MAX      8      // kpi devices over kpi devices, at most
typedef struct kpi_proj_t {
    char type[64];
    char raw_file[4096];
    char cache_file[4096];
} kpi_proj_t;
// 0, or -1 with err filled (a field that does not fit).
int kpi_proj_read(struct conf_t *conf, kpi_proj_t *out, verror_t *err);

// The block layer's "kpi" driver.
int bdrv_kpi_probe(const char *url, u32 oflag, void *priv);
const bd_drv_t *bdrv_kpi_register(void);
// Installs the driver in the block layer's kpi row; call before bd_init.
void libkpi_bd_init(void);
