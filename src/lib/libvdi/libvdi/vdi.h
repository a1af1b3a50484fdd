// VDI disk images (header signature 0xBEDA107F, little-endian): the header,
// the block map loaded one 4096-byte page at a time as reads need it, and
// positions of the virtual disk turned into file offsets. Unallocated blocks
// read as zeros.
//
// Images come from outside: vdi_open refuses a header whose numbers do not
// fit together (see vdi.cpp) before anything is sized from it, and for
// writing an image whose areas or blocks overlap.
//
// A vdi_t is used by one thread at a time; the position is part of it.
#pragma once

#include "libblock/img_guard.h"
#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"

#define VDI_SIGNATURE    0xBEDA107Fu
#define VDI_HEADER_SIZE  512u
#define VDI_PAGE_SIZE    4096u // block-map bytes loaded at once
#define VDI_PAGE_ENTRIES (VDI_PAGE_SIZE / 4u)
#define VDI_UNALLOCATED  0xFFFFFFFFu
#define VDI_ZERO_BLOCK   0xFFFFFFFEu // allocated as zeros, no data in the file
#define VDI_BLOCK_MIN    512u
#define VDI_BLOCK_MAX    (256u << 20) // block sizes accepted

// Header offsets.
enum {
    VDI_OFF_SIGNATURE = 64,
    VDI_OFF_TYPE = 76,
    VDI_OFF_MAP = 340,
    VDI_OFF_DATA = 344,
    VDI_OFF_DISK_SIZE = 368,
    VDI_OFF_BLOCK_SIZE = 376,
    VDI_OFF_BLOCK_COUNT = 384,
    VDI_OFF_ALLOCATED = 388,
    VDI_OFF_PARENT_UUID = 424,
};

// Image types whose unallocated blocks belong to a parent image.
#define VDI_TYPE_UNDO 3u
#define VDI_TYPE_DIFF 4u

typedef struct vdi_t {
    u8 header[VDI_HEADER_SIZE]; // as read; stored back by the write path
    os_file_t *file;
    u64 pos;       // in the virtual disk
    u32 *map;      // block count entries, host order, filled page by page
    u8 *loaded;    // one bit per map page
    u8 *changed;   // one bit per map page, set by the write path
    verror_t *err; // the caller's record
    // Header fields in host order.
    u32 map_offset;
    u32 data_offset;
    u64 disk_size;
    u32 block_size;
    u32 block_count;
    u32 allocated;
    u8 writable; // opened for writing
    // Write path: the data block the next new one takes, past every block
    // in use and the end of the file.
    u32 next_block;
    // A read-only open holds qemu's locks on the file and fails every read
    // once the file changed under it (img_guard.h).
    img_guard_t guard;
    u8 guarded;
} vdi_t;

// Opens the file, reads and checks the header, allocates the map and both
// bitmaps (no map page is read yet). A read-only open guards the file
// before its header is read: qemu cannot rewrite it while it is open, and
// a rewrite by another writer fails the next read. NULL with err filled.
[[nodiscard]] vdi_t *vdi_open(const char *path, u32 oflag, verror_t *err);
u64 vdi_size(const vdi_t *v);
// whence 0 start, 1 position, 2 disk size. The new position, or -1 (position
// unchanged) when it would be negative or not below the disk size.
i64 vdi_seek(vdi_t *v, i64 off, int whence);
// From the position, advancing it: len (zeros where nothing is stored), or
// -1 with err filled (the file changed under the open image: this read and
// every later one). Reads stop at the disk size.
[[nodiscard]] int vdi_read(vdi_t *v, void *buf, u32 len);
// File offset of the byte at the position; 0 when the position is at or
// beyond the disk size, its block holds no data, or its map page cannot be
// read.
u64 vdi_block_offset(vdi_t *v);
// Write path (the image must be open for writing): unallocated blocks are
// appended. len, or -1 with err filled.
[[nodiscard]] int vdi_write(vdi_t *v, const void *buf, u32 len);
// Stores changed map pages and then the header, closes, frees. 0, or -1
// when storing failed (freed all the same).
int vdi_close(vdi_t *v);

// Block driver "vdi" (read-only images named *.vdi).
typedef struct bd_drv_t bd_drv_t;
const bd_drv_t *bdrv_vdi_register(void);
// Gives the block layer's "vdi" row this driver. Call once at start, before
// any open.
void libvdi_bd_init(void);
