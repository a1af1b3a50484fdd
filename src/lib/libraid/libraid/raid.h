// Software RAID sets: an ordered array of member devices shown as one device
// of 512-byte sectors. Geometry comes from a configuration ("raw" sets) or
// from the Linux md superblocks on the members ("md" sets). md sets lay out
// their data as md does, so a set made here assembles under md and the other
// way round; raw sets keep the layouts raw disks were written with, which is
// md's for every level but RAID10 (sectors alternate between mirror pairs).
//
// Members are reached only through raid_dev_ops_t: the file layer by default,
// the block layer from libraid2. A set has no lock: one request at a time.
#pragma once

#include <vector>

#include "libconf/conf.h"
#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"

#define RAID_MAX_DISKS    128
#define RAID_SECTOR       512
#define RAID_MISSING_NAME "raid://slot/missing"

// Levels beyond md's numbers.
#define RAID_LEVEL_JBOD 100

// md's RAID10 layout word: near copies in bits 0-7, far copies in bits 8-15,
// bit 16 "offset". md sets of layout 0 (the type table's) use two near copies.
#define RAID10_LAYOUT_NEAR2 0x102

// The member callbacks. open returns a handle or NULL; pread/pwrite return
// bytes or -1; the others 0 or negative.
typedef struct raid_dev_ops_t {
    void *(*open)(const char *name, u32 flags, void *hook, verror_t *err);
    int (*close)(void *h);
    int (*get_verror)(void *h, verror_t *err);
    int (*get_finfo)(void *h, os_file_info_t *info);
    int (*pwrite)(void *h, void *buf, u32 len, u64 off);
    int (*pread)(void *h, void *buf, u32 len, u64 off);
    int (*fsync)(void *h);
} raid_dev_ops_t;

// The open request.
typedef struct raid_param_t {
    i32 type;  // 0 raw, 1 md
    u32 flags; // os_pflag_t of the members
    i32 level; // raw sets
    i32 layout;
    i32 chunk; // bytes; <= 0: 64 sectors
    i32 want_disk_info;
    char work_dir[4096]; // relative member names resolve here; empty: cwd
    char **disks;        // NULL-terminated; RAID_MISSING_NAME for an absent member
    verror_t *verror;
    raid_dev_ops_t ops;
    char *disk_info; // out: member table text (os_free), or NULL
} raid_param_t;

// One member extent of a request.
typedef struct raid_seg_t {
    i32 member; // member index (role)
    u64 msector;
    u64 asector;
    i32 count;
    u8 *buf;
    i32 parity;   // P (levels 4-6); the second copy on level 10
    u64 msector2; // level 10: sector of the second copy
    i32 q;        // Q (level 6), else -1
} raid_seg_t;

// One zone of an md RAID0 set whose members differ in size: the members
// larger than the zone's start, striped over the part they have in common.
typedef struct raid0_zone_t {
    u64 zone_end;  // array sector after the zone
    u64 dev_start; // member sector where the zone begins
    i32 nb_dev;
    i32 dev[RAID_MAX_DISKS]; // member indexes, in role order
} raid0_zone_t;

// md's RAID0 layouts for sets of more than one zone: which offset picks the
// member of a chunk, the array's (original) or the zone's (alternate).
#define RAID0_ORIG_LAYOUT 1
#define RAID0_ALT_LAYOUT  2

typedef struct raid_ctx_t {
    i32 type;
    u32 flags;
    i32 level;
    i32 layout;
    i32 chunk;  // sectors
    i32 sector; // always 512
    verror_t *verror;
    i32 ndisks;
    char *work_dir;
    char **paths; // member names (on md sets fewer than ndisks may be named)
    i32 npaths;
    raid_dev_ops_t ops;
    void **disks; // RAID_MAX_DISKS handles
    u64 raid_blocks;
    u64 blocks[RAID_MAX_DISKS]; // per slot, 512-byte sectors
    u64 off[RAID_MAX_DISKS];    // per slot, data offset in sectors
    i32 dsector[RAID_MAX_DISKS];
    i32 map[RAID_MAX_DISKS];  // per member index: slot, or -1
    i32 fail[RAID_MAX_DISKS]; // per member index: 0 usable, -1 missing/failed
    u64 mdadm_sb;
    i32 meta;
    // md RAID10 geometry: copies near and far, offset flag, stride.
    i32 r10_near, r10_far, r10_offset;
    u64 r10_stride;
    // md RAID0 zones (none on raw sets) and the layout that maps them.
    raid0_zone_t *zones;
    i32 nzones;
    i32 r0_layout;
    std::vector<u8> *scratch; // 4 buffers: old data, P, Q, rebuild
    raid_seg_t *segs;         // segment list of the current request
    i32 nsegs, segs_cap;
} raid_ctx_t;

typedef struct raid_info_t {
    char meta[32];
    char level[32];
    i32 chunk; // sectors
    i32 ndisks;
    u64 size; // bytes
} raid_info_t;

// ---- Types, configuration, open (raid.cpp) ----
int raid_init_option(const char *name, raid_param_t *p);
int raid_init_type_conf(conf_t *conf, const char *conf_path, const char *type, raid_param_t *p);
int raid_load_conf(const char *conf_path, const char *expected_type, raid_param_t *p);
int raid_save_raw_conf(const char *conf_path, const char *type_name, const char *chunk_text,
                       char **disks, verror_t *err);
int raid_save_mdadm_conf(const char *conf_path, char **disks, verror_t *err);
void raid_conf_relative_paths(char **disks, const char *dir);
// Frees a member-name list of a request (raid_init_type_conf made it).
void raid_param_free_disks(raid_param_t *p);
// The file-layer callbacks.
void raid_dev_ops_default(raid_dev_ops_t *ops);

[[nodiscard]] raid_ctx_t *raid_open(raid_param_t *p);
int raid_close(raid_ctx_t *r);
int raid_read(raid_ctx_t *r, u64 lba, void *buf, i32 count);
int raid_write(raid_ctx_t *r, u64 lba, i32 count, const void *buf);
int raid_pread(raid_ctx_t *r, void *buf, u32 len, i64 off);
int raid_pwrite(raid_ctx_t *r, const void *buf, u32 len, i64 off);
u64 raid_get_size(raid_ctx_t *r);
int raid_get_sector_size(raid_ctx_t *r);
int raid_sync(raid_ctx_t *r);
int raid_get_info(raid_ctx_t *r, raid_info_t *info);
int raid_info_text(raid_ctx_t *r, char *buf, u32 size);
void raid_debug_dump_ctx(raid_ctx_t *r, const char *tag);
const char *raid_type_names(void);
const char *raid_type_long_names(void);
const char *raid_type_short_name(const char *name);
const char *raid_chunk_names(void);
const char *raid_mdadm_version(void);

// ---- Level mapping (raid_io.cpp) ----
u8 gf256_mul(u8 a, u8 b);
// Capacity of the set from its members; 0 or -1 (message in the set's record).
int raid_calc_blocks(raid_ctx_t *r);
// Placement of array sector x: member, msector, parity, q and (level 10)
// the second copy; count becomes the sectors from x on that stay contiguous
// on the same members. 0, or -1 when x lies on no member.
int raid0_map(raid_ctx_t *r, u64 x, raid_seg_t *s);
int raid10_map(raid_ctx_t *r, u64 x, raid_seg_t *s);
int raid45_map(raid_ctx_t *r, i32 level, u64 x, raid_seg_t *s);
int raid6_map(raid_ctx_t *r, u64 x, raid_seg_t *s);
int jbod_map(raid_ctx_t *r, u64 x, raid_seg_t *s);
// The segment list: room for n entries (grown by doubling), and one more
// entry at its end; 0, or -1 out of memory.
int raid_seg_reserve(raid_ctx_t *r, i32 n);
int raid_seg_add(raid_ctx_t *r, const raid_seg_t *s);
// Sector I/O of one level, within the set; 0 or -1.
int raid_read_0(raid_ctx_t *r, u64 lba, void *buf, i32 count);
int raid_read_1(raid_ctx_t *r, u64 lba, void *buf, i32 count);
int raid_read_45(raid_ctx_t *r, u64 lba, void *buf, i32 count);
int raid_read_6(raid_ctx_t *r, u64 lba, void *buf, i32 count);
int raid_read_10(raid_ctx_t *r, u64 lba, void *buf, i32 count);
int raid_read_jbod(raid_ctx_t *r, u64 lba, void *buf, i32 count);
int raid_write_0(raid_ctx_t *r, u64 lba, const void *buf, i32 count);
int raid_write_1(raid_ctx_t *r, u64 lba, const void *buf, i32 count);
int raid_write_45(raid_ctx_t *r, u64 lba, const void *buf, i32 count);
int raid_write_6(raid_ctx_t *r, u64 lba, const void *buf, i32 count);
int raid_write_10(raid_ctx_t *r, u64 lba, const void *buf, i32 count);
int raid_write_jbod(raid_ctx_t *r, u64 lba, const void *buf, i32 count);
// Refuses writes to a parity set with a member missing; 0 or -1.
int raid_check_write_state(raid_ctx_t *r);

// ---- Member array (disk_array.cpp) ----
int disk_array_create(raid_ctx_t *r, raid_param_t *p);
void *disk_array_open_dev(raid_ctx_t *r, const char *name);
int disk_array_close(raid_ctx_t *r);
// Marks members without a slot missing and holds the level's limits on
// them; 0 or -1.
int disk_array_miss_check(raid_ctx_t *r);
// Every member with a role has the sector size of the first; 0 or -1.
int disk_array_init_check(raid_ctx_t *r);
int disk_array_read(raid_ctx_t *r, i32 member, u64 msector, void *buf, i32 count);
int disk_array_write(raid_ctx_t *r, i32 member, u64 msector, const void *buf, i32 count);
int disk_array_fail_disk(raid_ctx_t *r, i32 slot);
int disk_array_recover_disk(raid_ctx_t *r, i32 slot);
void raid_set_fail(raid_ctx_t *r, i32 slot, i32 value);
// The slot that carries a member index, or -1.
i32 raid_member_slot(raid_ctx_t *r, i32 member);
void disk_array_stats(raid_ctx_t *r);

// Where a member I/O step was: the member sector with the data offset, the
// device sectors per 512, the head/middle/tail split and the byte offset.
typedef struct raid_io_step_t {
    u64 lba;
    i32 ratio;
    i32 head, middle, tail;
    i64 offset;
} raid_io_step_t;
// Logs a failed member I/O step; a member that has gone (file, path or
// device not found) is failed first. slot -1: none was resolved.
void raid_debug_log_io_error(raid_ctx_t *r, const char *op, const char *stage, i32 member, i32 slot,
                             u64 msector, i32 count, const raid_io_step_t *step);

// ---- md superblocks (mdadm.cpp) ----
#define MDADM_SB_MAGIC 0xA92B4EFCu
#define MDADM_SB_SIZE  4096u
#define MDADM_MAX_DEV  1920u
#define MDADM_DATA_OFF 2048u
// Feature bit of a version-1 superblock: the RAID0 layout word is meaningful.
#define MDADM_FEATURE_RAID0_LAYOUT 0x1000u

typedef struct mdadm_probe_t {
    i32 meta; // 12, 11, 10, 90
    i32 level;
    i32 layout;
    i32 raid_disks;
    i32 chunk; // sectors
    i32 role;
    u32 dev_number;
    u64 size;
    u64 data_offset;
    u64 data_size;
    u64 sb_offset; // bytes
} mdadm_probe_t;

int mdadm_init(raid_ctx_t *r);
int probe_one(raid_ctx_t *r, i32 slot);
int mdadm_read_sb(raid_ctx_t *r, i32 slot, u64 off, u8 *buf);
int mdadm_parse_sb1(const u8 *buf, i32 meta, u64 sb_off, mdadm_probe_t *out);
// 0.90 superblock of this machine's byte order; 0 or -1.
int mdadm_parse_sb090(const u8 *buf, u64 sb_off, mdadm_probe_t *out);
u32 mdadm_sb1_csum(const u8 *sb);
int apply_probe_info(raid_ctx_t *r, i32 slot, const mdadm_probe_t *pi);
int mdadm_create(raid_param_t *p);
