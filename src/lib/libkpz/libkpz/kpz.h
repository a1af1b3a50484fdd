// kpz images: the project's own compressed disk-image format, one file.
//
//   header   64 bytes: "KPZ0" (big-endian numbers) or "KPZ1" (little-endian,
//            every new image), versions, pack type, block length, sector
//            size, plain length, index interval, table offset, guid
//   records  from offset 64, one per block_len plain bytes (the last may be
//            shorter): u32 z, z packed bytes, zeros to a multiple of 4, u32 z
//   table    once writing is finished: u32 L|bit31, L bytes of u64 record
//            offsets (one per index interval), u32 L|bit31, ending the file
//
// While an image is written, the side file "<image>_off" (guid, then the
// u64 index entries) collects what the table will hold. Images are written
// only at their end; a short record closes the image for appending.
//
// Images come from outside: the header's numbers are bounded before anything
// is sized from them (see kpz.cpp). A writable open of an image left by a
// writer that died walks its records, cuts a torn tail and takes the length
// the records hold.
//
// A kpz_t has no lock: its owner serialises the calls.
#pragma once

#include "libblock/img_guard.h"
#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"

typedef struct bd_access_t bd_access_t;
typedef struct zcomp_t zcomp_t;
typedef struct bd_drv_t bd_drv_t;
typedef struct bd_dev_t bd_dev_t;

#define KPZ_HEAD_SIZE        64u
#define KPZ_MAJOR_VER        1u
#define KPZ_MINOR_VER        0u
#define KPZ_OFF_BLKSIZE      0x08000000u // index interval of a new image
#define KPZ_BLOCK_LEN_MAX    0x7FFFFFFu  // largest block length written or read
#define KPZ_TABLE_MAX        104857600u  // largest trailing table body
#define KPZ_SECTOR_SIZE      512u
#define KPZ_TABLE_BIT        0x80000000u
#define KPZ_SIDE_SUFFIX      "_off"
#define KPZ_PATH_MAX         4096u
#define KPZ_FILE_TYPE_OPEN   2u // kpz_file_type: appends allowed
#define KPZ_FILE_TYPE_CLOSED 5u // a short record ended the image

// Header offsets.
enum {
    KPZ_OFF_MAGIC = 0,
    KPZ_OFF_MAJOR = 4,
    KPZ_OFF_MINOR = 6,
    KPZ_OFF_PACK_TYPE = 8,
    KPZ_OFF_BLOCK_LEN = 12,
    KPZ_OFF_SECTOR_SIZE = 16,
    KPZ_OFF_FILE_LEN = 24,
    KPZ_OFF_OFF_BLKSIZE = 32,
    KPZ_OFF_OFF_CACHE = 40,
    KPZ_OFF_GUID = 48,
};

typedef struct kpz_head_t {
    u16 major_ver;
    u16 minor_ver;
    u32 pack_type;
    u32 block_len;
    u32 sector_size;
    u64 file_len;
    u32 off_blksize;
    u64 off_cache; // file offset of the trailing table, 0 = none
    u8 guid[16];
} kpz_head_t;

typedef struct off_cache_entry_t {
    u64 boff; // logical offset
    u64 foff; // file offset of the record starting there, 0 = not known
} off_cache_entry_t;

// One entry per index unit; entry 0 stands for logical 0 at file offset 64.
typedef struct off_cache_t {
    off_cache_entry_t *entries;
    u32 capacity;
    u32 next; // index of the next entry to fill
    u64 unit;
} off_cache_t;

// The side file while writing.
typedef struct write_cache_info_t {
    os_file_t *file;
    u32 count; // entries in the file
    u32 big;   // 1: big-endian numbers
    u64 unit;
} write_cache_info_t;

typedef struct kpz_t {
    os_file_t *file;
    u32 oflag;
    u32 little; // 1 little-endian, 0 big-endian
    verror_t *err;
    char *side_name;           // "<path>_off" (canonical path when opened under rules)
    const bd_access_t *access; // the caller's rules, or NULL; valid while open
    u8 read_only;              // the last record is short: no more appends
    u8 is_new;                 // this open created the image
    u8 head_pending;           // the header is not written yet
    u8 cache_on;               // the offset cache is in use
    u8 table_reached;          // a read met the trailing table
    u8 side_open;
    u8 len_dirty;
    u8 finished;            // a trailing table ends the image: no appends
    u64 wpos;               // file offset of the next record
    u64 cur_foff, cur_boff; // the record after the last one read
    u64 pos;                // logical position (offset -1)
    u8 next_valid;          // the length word at next_at is known
    u32 next_word;
    u64 next_at;
    kpz_head_t head;
    u8 pack_ready;
    zcomp_t *zc;
    u8 *block_buf; // blk_cap bytes: block_len, or less for an image that is read only
    u32 blk_cap;
    u8 *pack_buf; // pack_cap bytes: 2 * block_len, or the file size for a reader
    u32 pack_cap; // bytes of pack_buf
    u8 blk_valid;
    u64 blk_off; // logical offset of the cached block
    u32 blk_len; // its plain length
    off_cache_t oc;
    u32 oc_loaded; // entries of oc a reader's open loaded (the table's, or the side file's)
    write_cache_info_t wc;
    // A read-only open fails every read once the file changed under it
    // (img_guard.h). An image still open for appending may grow meanwhile:
    // its writer changes only the length and table words of the header
    // (head_raw: as the last look read it) and adds at the end.
    img_guard_t guard;
    u8 guarded;
    u8 may_grow;
    u8 head_raw[KPZ_HEAD_SIZE];
} kpz_t;

// Opens or creates an image (an empty file is a new image: set block_len
// before the first write). With access, the image and its side file are
// opened through the caller's rules. NULL with err filled.
[[nodiscard]] kpz_t *kpz_open(const char *path, u32 oflag, verror_t *err);
[[nodiscard]] kpz_t *kpz_open2(const char *path, u32 oflag, const bd_access_t *access,
                               verror_t *err);
// Stores a changed length, closes the side file (no table is written),
// frees everything. 0.
int kpz_close(kpz_t *k);

// Offsets are logical; -1 is the position. Appends: the offset must be -1
// or the image's length. n, 0 for n == 0, or -1 with the record filled.
[[nodiscard]] int kpz_pwrite(kpz_t *k, i64 off, const void *buf, u32 n);
// A record the caller packed with the image's compressor (z packed bytes
// holding n plain bytes); z == 0: buf holds plain data.
[[nodiscard]] int kpz_pwritez(kpz_t *k, i64 off, const void *buf, u32 n, u32 z);
// Plain bytes at any offset: the count, 0 at or past the end, -1.
[[nodiscard]] int kpz_pread(kpz_t *k, i64 off, void *buf, u32 n);
// One record as stored, at a block-aligned offset: its plain length (the
// packed length in *z), 0 at the end, -1 (-2 when cap is too small). A
// read of an image opened read-only fails, naming the file, once the file
// changed under it other than by appends.
[[nodiscard]] int kpz_preadz(kpz_t *k, i64 off, void *buf, u32 cap, u32 *z);
// One block unpacked: its plain length, 0 at the end, -1.
[[nodiscard]] int kpz_pread_block(kpz_t *k, i64 off, void *buf, u32 cap);

u64 kpz_size(const kpz_t *k);
// 0; -1 (status -2) past the length of a writable image.
int kpz_set_offset(kpz_t *k, u64 off);
u64 kpz_get_offset(const kpz_t *k);
// Only 0 (the file emptied; the next write starts a new image with the
// handle's settings): 1, or 0 on failure (status -12 for other lengths).
int kpz_truncate(kpz_t *k, u64 len);
// Stores a changed length and flushes the file, a closed image too: 1, or 0
// with the record filled.
int kpz_sync(kpz_t *k);
// Stores the length (UINT64_MAX: keep) in the header. 1, or 0.
int kpz_update_len(kpz_t *k, u64 len);

u32 kpz_get_pack_type(const kpz_t *k);
// Records written were packed with the stored compressor: -1 unless the
// image is new and nothing is written yet (or the type is unchanged), or
// for a type without a compressor.
int kpz_set_pack_type(kpz_t *k, u32 type);
u32 kpz_get_block_len(const kpz_t *k);
int kpz_set_block_len(kpz_t *k, u32 len); // -1 unless new and 1..KPZ_BLOCK_LEN_MAX
u32 kpz_get_sector_size(const kpz_t *k);
int kpz_set_sector_size(kpz_t *k, u32 size); // 512..4096, before the first write
int kpz_is_new(const kpz_t *k);
u32 kpz_file_type(const kpz_t *k);

// Finishes writing: the length is stored, the side file becomes the
// trailing table and is removed. The table write's result; 0 when there was
// nothing to index (no table; appends go on); -1 when the side file could
// not be read. An image with a table takes no more appends.
int kpz_woff_cache_write_to_file(kpz_t *k);
// Read-only opens: the offset cache from the trailing table, else the side
// file. 0, or a negative failure.
int kpz_off_cache_init_form_file(kpz_t *k);
// The trailing table into the cache (mode 1) or compared with it (mode 2).
int kpz_off_cache_file(kpz_t *k, int mode);
// Maintenance, not used by the driver.
int kpz_off_cache_check(kpz_t *k);
int kpz_off_cache_write_table(kpz_t *k);
int kpz_off_cache_test(kpz_t *k);
int kpz_off_cache_fix_del(kpz_t *k);

// Side file.
int write_cache_info_init(write_cache_info_t *wc, kpz_t *k, const char *name, const u8 *guid,
                          int big, u32 off_blksize, u32 block_len, int fresh);
int write_cache_info_set(write_cache_info_t *wc, u64 boff, u64 foff);
// The entries (a new buffer, os_free) and their byte length. 0, -1.
int write_cache_info_get(kpz_t *k, const char *name, const u8 *guid, u8 **out, u32 *len);
int write_cache_info_close(write_cache_info_t *wc);

// Offset cache.
int off_cache_init(off_cache_t *oc, u64 file_len, u64 unit, u64 max_entries);
void off_cache_set(off_cache_t *oc, u64 boff, u64 foff);
// The nearest known record at or before boff: (logical, file offset); (0, 0)
// when none.
void off_cache_get(const off_cache_t *oc, u64 boff, u64 *b, u64 *f);
// mode 1 load, 2 compare, 3 store.
int off_cache_set_buf(off_cache_t *oc, int mode, int big, u8 *buf, u32 len);
void off_cache_free(off_cache_t *oc);

// Block driver "kpz" (files named *.kpz).
const bd_drv_t *bdrv_kpz_register(void);
// The packed read of the driver: one record at a block-aligned offset (-1:
// the position) into buf of len bytes; extra points at a u32 that receives
// the packed length. The block's plain length, 0 at the end, or -1.
int bdrv_kpz_readz(bd_dev_t *dev, void *h, i64 off, void *buf, u32 len, uintptr_t extra);
// Gives the block layer's "kpz" row this driver. Call once at start, before
// any open.
void libkpz_bd_init(void);
