// The open writer; shared by the writer and its block driver.
#pragma once

#include <zlib.h>

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"

struct vmdk_t {
    // Header values in host form.
    u32 version;
    u32 flags;
    u32 gt_entries;
    u16 compress;
    u8 unclean;
    u64 capacity;    // sectors
    u64 grain_size;  // sectors
    u64 desc_offset; // sectors
    u64 desc_size;   // sectors
    u64 rgd_offset;
    u64 gd_offset;
    u64 overhead;      // sector of the first grain
    u64 resume_offset; // bytes of the virtual disk
    // Grain-table layout.
    u64 grains;
    u32 tables;
    u32 dir_sectors;
    u32 table_sectors;
    u64 full_grains;
    u32 last_grain_bytes;
    u8 *meta; // directory then tables, meta_bytes long
    u64 meta_bytes;
    u8 *gt; // the first table inside meta
    u64 gd_sector;
    u64 gt_sector;
    u32 next_free; // sector where the next grain goes
    // Deflate.
    u8 *out;
    u32 out_size;
    u8 zlib_ready;
    z_stream zs;
    os_file_t *file;
    char *path; // cleaned
    // The grain being filled.
    u8 *grain;
    u64 cur_grain; // ~0: none
    u32 w_start, w_end;
    verror_t *err; // the caller's record
    u8 new_image;  // the descriptor is written at close
    u8 complete;   // the image was complete when opened
    u32 grain_bytes;
    u64 fsize;
    u64 w_offset; // end of the last write
    u32 pack_level;
};
