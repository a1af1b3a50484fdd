// Writer of streamOptimized VMDK images: a sparse extent whose grains are
// deflated (zlib format) behind grain markers, with the text descriptor in
// the same file. Data arrives in increasing positions only; one grain of
// 64 KiB is held in memory. An image closed before all of its size was
// written is marked unfinished ("kdmv") and can be opened again to go on
// from the start of the grain where it stopped.
//
// The name is a path or file URL with the query options fsize (bytes of
// the virtual disk, required), sector_size (512 only) and pack_level (zlib
// level, default 0: stored).
//
// A handle carries no lock: one thread uses it at a time.
#pragma once

#include "libblock/bd.h"
#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"

typedef struct vmdk_t vmdk_t;

#define VMDK_SECTOR      512u
#define VMDK_GRAIN_BYTES 65536u
// Grain markers and table entries hold u32 sectors: no byte of an image
// lies at or beyond 2^32 sectors (2 TiB of file).
#define VMDK_FILE_SECTORS_MAX 0x100000000ull
// Default of vmdk_set_max_fsize: 8 TiB of virtual disk, whose grain
// directory and tables take 512 MiB of memory while the image is written.
#define VMDK_FSIZE_MAX_DEFAULT (8ull << 40)

// Creates (empty or missing file) or resumes (an unfinished image of the
// same fsize) an image; NULL with err filled.
[[nodiscard]] vmdk_t *vmdk_open(const char *name, u32 oflag, verror_t *err);
// As vmdk_open, opening the file through a caller's access rules (NULL: by
// name).
[[nodiscard]] vmdk_t *vmdk_open2(const char *name, u32 oflag, const bd_access_t *access,
                                 verror_t *err);
// Takes data at or after the end of the previous write: the count taken, 0
// at or past the end of the disk, or -1 with the handle's record filled.
[[nodiscard]] int vmdk_pwrite(vmdk_t *h, const void *buf, u32 len, u64 pos);
// Writes what a closed image needs (last grain, tables, descriptor,
// header); 0 or -1.
int vmdk_write_meta(vmdk_t *h);
// Releases the handle without writing anything; 0.
int vmdk_free(vmdk_t *h);

// Largest fsize an open accepts (it sizes the tables held in memory).
void vmdk_set_max_fsize(u64 bytes);
u64 vmdk_get_max_fsize(void);

// State of an open image, for its driver and tests.
int vmdk_is_complete(const vmdk_t *h); // 1: it was complete when opened
u64 vmdk_fsize(const vmdk_t *h);
u64 vmdk_write_offset(const vmdk_t *h);

// The block driver "vmdk2" (writable opens of ".vmdk" file names), a
// plug-style driver over this writer.
void *vmdk_plug_open(const char *url, u32 oflag, bd_hook_t *hook, verror_t *err, const char *name,
                     const bd_access_t *access);
int vmdk_plug_close(void *h);
u64 vmdk_plug_fsize(void *h);
u32 vmdk_plug_sector_size(void *h);
u32 vmdk_plug_type(void *h);
int vmdk_plug_pread(void *h, void *buf, u32 len, u64 off);
int vmdk_plug_pwrite(void *h, const void *buf, u32 len, u64 off);
int vmdk_plug_sync(void *h);
int bdrv_vmdk2_probe(const char *url, u32 oflag, void *priv);
const bd_drv_t *bdrv_vmdk2_register(void);
// Installs "vmdk2" in the block layer; call at start, before any open.
void libvmdk_bd_init(void);
