// Block devices: one handle type (bd_dev_t) for files, disks, memory disks,
// images and remote devices, opened by name (a path or a URL with query
// options) and read, written and controlled at 64-bit offsets relative to
// the opened range (a volume, or everything after a sector offset).
//
// A device is served by a driver (bd_drv_t) chosen by the registry's probe.
// Drivers report every failure in the device's error record.
//
// A handle carries no lock: one thread uses it at a time. Opens of different
// handles may run at once; the driver list is filled by bd_init before any
// open and only read afterwards.
//
// Names kept on a handle and shown anywhere (get-name code, traces, logs)
// are the credential-hiding form of the name: no key= value, no password.
#pragma once

#include "libpal/basic/pl_rows.h"
#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_flags.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/url.h"
#include "libpal/tframe/pwritex.h"

typedef struct file_hash_t file_hash_t;
typedef struct file_bcount_t file_bcount_t;
typedef struct cipher_bs_t cipher_bs_t;

#define BD_MAGIC        0x474D4442u
#define BD_MSG_SIZE     4096u // message buffers of bd_open_msg and the volume hook
#define BD_SECTOR_MAX   4096u // largest accepted sector size
#define BD_SECTOR_SIZES "512 1024 2048 4096"

// Open flag of the block layer alone (never handed to a driver): the caller
// is local (shell, command line) or has the shell right, so "///" saved
// session names may be resolved. Without it such names are refused.
#define BD_OPEN_LOCAL 0x80000000u

// bd_dev_t.dev_type: the os_file_info_t types, plus 6 for devices that a
// block driver makes itself. Types 5 and 6 go through the sector-aligned path.
enum {
    BD_DEV_TYPE_FILE = OS_FILE_TYPE_FILE,     // 2
    BD_DEV_TYPE_STREAM = OS_FILE_TYPE_STREAM, // 3 ("dev")
    BD_DEV_TYPE_DISK = OS_FILE_TYPE_BDEV,     // 5 ("disk")
    BD_DEV_TYPE_BDEV = 6,                     // memory disks, images ("bdev")
};

// bd_drv_t.type
enum bd_drv_type {
    BD_DRV_FILE = 1,
    BD_DRV_KMEM = 2,
    BD_DRV_MEM = 3,
    BD_DRV_KPMO = 4, // remote device of another server
    BD_DRV_CURL = 5, // URL images
    BD_DRV_KPZ = 6,
    BD_DRV_KPI = 7,
    BD_DRV_VDI = 8,
    BD_DRV_VMDK2 = 9, // VMDK writer
    BD_DRV_SMIF = 10, // disk-image libraries
    BD_DRV_AFF4 = 11,
    BD_DRV_PLUGIN = 12,
};

// Size types of the device information.
enum {
    BLOCK_SIZE_FIXED = 1,
    BLOCK_SIZE_EXTENSIBLE = 2,
    BLOCK_SIZE_UNLIMITED = 3,
};

// Control codes of bd_ioctl; also the driver interface (a driver's rows).
// bd_ioctl refuses a code it has no row of with -37, and a record shorter
// than its row asks with -2. Codes 34 to 39 reach the file under a device:
// the file driver answers them, devices without a file refuse them.
enum bd_ioctl_code {
    BD_IOCTL_FSYNC = 5,            // none
    BD_IOCTL_SET_POS = 6,          // u64 offset (the driver sees it absolute)
    BD_IOCTL_SEEK = 7,             // bd_seek_rec_t (driver)
    BD_IOCTL_GET_POS = 8,          // u64
    BD_IOCTL_FTRUNCATE = 9,        // u64 length (the driver sees it absolute)
    BD_IOCTL_GET_SECTOR_SIZE = 10, // u32
    BD_IOCTL_GET_SIZE_TYPE = 11,   // u32
    BD_IOCTL_FINISH_WRITE = 12,    // none
    BD_IOCTL_GET_PACK_TYPE = 13,   // u32
    BD_IOCTL_GET_KPZ_PARAM = 14,   // bd_kpz_param_t
    BD_IOCTL_SET_KPZ_PARAM = 15,   // bd_kpz_param_t
    BD_IOCTL_GET_RANGE = 16,       // bd_range_t
    BD_IOCTL_CHAIN_SUPPORTED = 17, // u32
    BD_IOCTL_CHAIN_READ = 18,      // bd_chain_rec_t
    BD_IOCTL_CHAIN_WRITE = 19,     // bd_chain_rec_t
    BD_IOCTL_PWRITEX = 20,         // bd_pwritex_rec_t
    BD_IOCTL_HASH_INIT = 21,       // bd_hash_param_t
    BD_IOCTL_HASH_CAL = 22,        // bd_cal_rec_t
    BD_IOCTL_HASH_GET = 23,        // bd_hash_get_rec_t
    BD_IOCTL_HASH_GET_BLOCKS = 24, // bd_hash_get_rec_t with hash_type 0
    BD_IOCTL_BCOUNT_INIT = 25,     // bd_bcount_param_t
    BD_IOCTL_BCOUNT_CAL = 26,      // bd_cal_rec_t
    BD_IOCTL_PWRITEX_INIT = 27,    // bd_pwritex_init_rec_t
    BD_IOCTL_HASH_TYPES = 28,      // u64 mask
    BD_IOCTL_GET_FILE_INFO = 29,   // os_file_info_t
    BD_IOCTL_GET_DEV_INFO = 30,    // bd_dev_info_t
    BD_IOCTL_GET_VERROR = 31,      // verror_t
    BD_IOCTL_GET_NAME = 32,        // const char * (the hidden form)
    BD_IOCTL_KPI_CACHE_NAME = 33,  // bd_kpi_name_rec_t, no handle needed
    BD_IOCTL_FLOCK = 34,           // os_file_flock_t, range-relative (the driver sees it absolute)
    BD_IOCTL_FSTAT = 35,           // os_stat_t
    BD_IOCTL_FUTIME = 36,          // os_file_times_t
    BD_IOCTL_SET_FILE_FSTAT = 37,  // os_file_attr_t
    BD_IOCTL_GET_OS_FILE = 38,     // os_file_t *, where the device's bytes are the file's
    BD_IOCTL_SET_TIMEOUT = 39,     // bd_timeout_rec_t
    BD_IOCTL_ZERO_RUN = 40,        // bd_zero_run_t
};

#define BD_HASH_TYPES_LOCAL 0x1FFFu // code 28 on a local device

// ---- Records of the control codes ----

typedef struct bd_seek_rec_t {
    u64 result; // out: the new absolute position
    u64 offset;
    u32 whence;
} bd_seek_rec_t;

// Code 39: the file layer keeps ms within its own bounds.
typedef struct bd_timeout_rec_t {
    u32 is_read; // 1: reads, 0: writes
    u32 ms;
} bd_timeout_rec_t;

// Code 40: from offset, the run of bytes that the device's own tables say
// read as zeros (so a copy may leave a hole and need not read them), or
// that may hold data. Devices that cannot tell refuse the code (-37).
typedef struct bd_zero_run_t {
    u64 offset; // range-relative
    u64 length; // bytes asked about
    u64 run;    // out: 1 to length bytes of one kind (0 only at the end)
    u32 zero;   // out: 1 when they read as zeros
} bd_zero_run_t;

typedef struct bd_range_t {
    u64 base;
    u64 length;
} bd_range_t;

// Batched reads and writes (file_chain_cpread_buf / file_chain_cpwrite_buf).
typedef struct bd_chain_rec_t {
    const void *req;
    u32 req_len;
    void *reply;
    u32 reply_size;
} bd_chain_rec_t;

typedef struct bd_pwritex_rec_t {
    u32 word; // forwarded by the remote driver, unused locally
    u64 offset;
    u32 length;
} bd_pwritex_rec_t;

typedef struct bd_pwritex_init_rec_t {
    u32 pattern; // 0..255 a byte value, PWRITEX_RANDOM
    u32 block_size;
} bd_pwritex_init_rec_t;

#define BD_HASH_TEXT_SIZE   8194u
#define BD_BCOUNT_TEXT_SIZE 4098u

// Hashing parameters (code 21).
typedef struct bd_hash_param_t {
    u32 hash_types;
    u32 block_size;
    u8 option; // flag byte of file_hash_param_t
    u8 local;  // 1: compute on this machine even for a remote device
    char text[BD_HASH_TEXT_SIZE];
} bd_hash_param_t;

// Counting parameters (code 25).
typedef struct bd_bcount_param_t {
    u32 hash_types; // ignored
    u32 block_size;
    u8 use_pool;
    u8 local;
    char text[BD_BCOUNT_TEXT_SIZE]; // counters to resume from (file_bcount_get_ctx)
} bd_bcount_param_t;

// Codes 22 and 26.
typedef struct bd_cal_rec_t {
    u64 offset; // driver offset
    u32 length;
    char *out;
    u32 out_size;
} bd_cal_rec_t;

// Codes 23 and 24.
typedef struct bd_hash_get_rec_t {
    u32 hash_type;
    void *out;
    u32 out_size;
} bd_hash_get_rec_t;

// Codes 14 and 15 (16 bytes, four u32 words).
typedef struct bd_kpz_param_t {
    u32 is_new; // 1: this open created the image, so its packing may still be chosen
    u32 pack_type;
    u32 sector_size;
    u32 block_len;
} bd_kpz_param_t;

// bd_pack_match.
typedef struct bd_pack_match_t {
    u32 ok;          // out: 1 when compressed transfer is allowed
    u32 sector_size; // in: for a new kpz target
    u32 block_len;   // in for a new kpz target, else out
} bd_pack_match_t;

// Code 33.
typedef struct bd_kpi_name_rec_t {
    const char *name;
    char *out;
    u32 out_size;
} bd_kpi_name_rec_t;

#define BD_TYPE_TEXT_SIZE 64u
#define BD_INFO_TEXT_SIZE 128u

// Device information (code 30).
typedef struct bd_dev_info_t {
    u32 dev_type;
    u32 size_type;
    u32 sector_size;
    u64 base;
    u64 size; // the range length
    u64 pos;
    const char *size_type_name; // static text
    char bd_type[BD_TYPE_TEXT_SIZE];
    char info[BD_INFO_TEXT_SIZE];
} bd_dev_info_t;

// ---- Handle and driver ----

typedef struct bd_dev_t bd_dev_t;
typedef struct bd_drv_t bd_drv_t;

// A control code a driver answers. bd_ioctl has checked the record's length
// against its own row of the code before the handler runs; h is the
// driver's handle. 0 (or a count), or -1 with dev->err filled.
typedef struct bd_drv_code_t {
    u32 code;
    int (*fn)(bd_dev_t *dev, void *h, int code, void *rec, u32 len);
} bd_drv_code_t;
typedef pl_rows_t<bd_drv_code_t> bd_drv_codes_t;

// The caller's abort hook: the remote driver polls it while connecting.
typedef struct bd_hook_t {
    u32 flag;
    int (*cb)(void *arg, int timeout);
    void *arg;
} bd_hook_t;

// A caller's access rules, run by the open on what it finally opens: the
// name after URL options, and the open flags after the "flags" option. The
// server registers its session's rules here; local callers pass none.
#define BD_ACCESS_BY_NAME (-2) // open_path: allowed, the file layer serves the name itself
typedef struct bd_access_t {
    // The local file a driver serves: checked and opened on its canonical
    // path (into canon, size bytes) with oflag (os_pflag_t). A descriptor
    // the driver then owns; BD_ACCESS_BY_NAME (open canon by name); or -1
    // with err filled.
    int (*open_path)(void *arg, const char *path, u32 oflag, char *canon, u32 size, verror_t *err);
    // A source that is no local file (another machine, memory): 1 allowed,
    // 0 refused with err filled.
    int (*allow_source)(void *arg, const char *url, u32 oflag, verror_t *err);
    void *arg;
} bd_access_t;

// What the open hands a driver's open, built on the open's stack.
typedef struct bd_open_args_t {
    bd_hook_t *hook; // NULL from bd_open
    u32 oflag;       // os_pflag_t, with the words of the "flags" option added
    i32 vol_idx;
    bd_dev_t *dev;    // the new handle: the driver's open fills size, dev_type,
                      // own_seek and (when still 0) sector_size, and its err
    void *drv_priv;   // slot 2 of the driver's descriptor
    const char *name; // the caller's name; valid only during the open
    // The caller's rules, or NULL. A driver that opens a local file opens it
    // through access->open_path, never by name.
    const bd_access_t *access;
} bd_open_args_t;

struct bd_dev_t {
    u32 magic; // BD_MAGIC while open
    void *drv_handle;
    u64 size; // whole device, from the driver's open
    u32 dev_type;
    i32 sector_size; // 512, 1024, 2048 or 4096 once open
    char *name;      // the credential-hiding form of the caller's name (owned)
    u8 own_seek;     // the driver keeps its own position: offset -1 reaches it
    u8 readz, writez;
    u8 hash_local, bcount_local;
    // 1: the range may not grow (a volume, or a fixed-size device): reads stop
    // at base + length, writes beyond it are refused. 0: the range ends where
    // the driver's size ends, so a growing file shows its growth.
    u8 range_fixed;
    u8 read_only; // opened without write access; URL options cannot widen it
    u32 oflag;    // final open flags
    u64 pos;      // relative to base
    u64 base;     // byte offset of the range on the device
    u64 length;   // range length; 0: not narrowed
    cipher_bs_t *cipher;
    file_hash_t *hash;
    file_bcount_t *bcount;
    pwritex_t pwx; // its buffer is owned by the handle
    const bd_drv_t *drv;
    verror_t err;
};

// A driver descriptor: static for built-ins (returned by the driver's
// registration function), on the heap for plug-ins. An empty slot means the
// driver lacks the operation. Offsets are driver (absolute) offsets; -1
// asks for the driver's own position (only drivers that set own_seek see it).
struct bd_drv_t {
    u32 type; // bd_drv_type
    void *priv;
    const char *name;
    const char *exts;                                          // plug-ins only
    u32 oflag;                                                 // plug-ins only
    int (*bdrv_probe)(const char *url, u32 oflag, void *priv); // 0: serves the name
    void *(*bdrv_open)(const char *url, bd_open_args_t *args); // NULL: dev->err filled
    int (*bdrv_close)(void *h);
    int (*bdrv_read)(bd_dev_t *dev, void *h, i64 off, void *buf, u32 len);
    // extra: the caller's word, handed on unchanged; a packed read's carries
    // the address of the u32 that receives the packed length.
    int (*bdrv_readz)(bd_dev_t *dev, void *h, i64 off, void *buf, u32 len, uintptr_t extra);
    int (*bdrv_write)(bd_dev_t *dev, void *h, i64 off, const void *buf, u32 len);
    int (*bdrv_writez)(bd_dev_t *dev, void *h, i64 off, const void *buf, u32 len, uintptr_t extra);
    u64 (*bdrv_size)(bd_dev_t *dev, void *h);
    // The codes without a row in `codes`: a driver that still answers in a
    // switch answers here, a converted one refuses in its own words; empty:
    // -37. 0, or -1 with dev->err filled.
    int (*bdrv_ioctl)(bd_dev_t *dev, void *h, int code, void *rec, u32 len);
    int (*bdrv_exit)(void); // tear-down at bd_exit, or empty
    // The control codes the driver answers. Every driver answers
    // BD_IOCTL_GET_FILE_INFO (here or in bdrv_ioctl).
    bd_drv_codes_t codes = {nullptr, 0};
};
typedef bd_drv_t bdrv_t;

// ---- Hooks to layers above (set once at start, before any open) ----

// Client configuration: saved sessions and URL time-outs.
typedef struct bd_conf_ops_t {
    int (*init_dir)(void);
    // "///session/path?opts" into out; local: the caller may use saved
    // sessions. 0, or -1 with verr filled.
    int (*resolve_session_url)(url_text_t &out, const char *name, int local, verror_t *verr);
    // Adds connect/read/write time-outs where absent. 0 or -1.
    int (*set_url_timeouts)(url_text_t &url);
} bd_conf_ops_t;
// NULL restores the built-in behaviour: "///" names are refused, time-outs
// get the defaults 6, 15 and 8 seconds.
void bd_set_conf_ops(const bd_conf_ops_t *ops);

// Device cipher, enciphering in 512-byte units at absolute driver offsets.
typedef struct bd_cipher_ops_t {
    cipher_bs_t *(*open)(const char *alg); // NULL: unsupported algorithm
    int (*set_key)(cipher_bs_t *c, const u8 *key, u32 len);
    int (*encrypt)(cipher_bs_t *c, void *buf, u32 len, u64 off);
    int (*decrypt)(cipher_bs_t *c, void *buf, u32 len, u64 off);
    void (*close)(cipher_bs_t *c);
} bd_cipher_ops_t;
// NULL: no cipher; a name asking for encryption fails with
// "Unsupported encryption algorithm: %s".
void bd_set_cipher_ops(const bd_cipher_ops_t *ops);
[[nodiscard]] const bd_cipher_ops_t *bd_get_cipher_ops(void);

// Volumes (partition tables).
typedef struct bd_vol_t {
    u64 start;
    u64 length;
} bd_vol_t;
// 0, or -1 with the reason in msg (BD_MSG_SIZE bytes). access: the open's
// own rules (NULL: none), under which the lookup opens url again.
typedef int (*bd_get_vol_fn)(const char *url, int vol_idx, const struct bd_access_t *access,
                             bd_vol_t *vol, char *msg);
// NULL: a vol_idx option fails the open.
void bd_set_vol_hook(bd_get_vol_fn fn);

// ---- Registry and probing ----

int bd_register_driver(const bd_drv_t *drv);
// A built-in driver made by a library above this layer (vdi, ...) takes the
// row of its type, keeping its place in the probe order. Call at start,
// before any open. 0, or -1 for a type without a built-in row.
int bd_set_builtin_driver(const bd_drv_t *drv);
// Starts the layer once; later calls do nothing. The option text is not read.
int bd_init(const char *options);
// Tears the layer down once; open devices are not closed.
int bd_exit(void);
// The first driver that accepts the name: the preferred driver (kpi), the
// plug-ins, then the built-ins from the last registered to the first.
[[nodiscard]] const bd_drv_t *bd_probe_driver(const char *url, u32 oflag);
// The registered drivers in registration order (built-ins, then drivers
// registered later); NULL beyond the count.
u32 bd_drv_count(void);
[[nodiscard]] const bd_drv_t *bd_drv_at(u32 idx);
// Plug-in loading (libblock/bdrv_plugin.h says from where): the libraries
// listed in the section [bd_plugins_load] of a configuration file (0, or -1
// when the file cannot be loaded), or in a "|"-separated list (0; a library
// that cannot be loaded is skipped with one error line).
int bd_load_conf_plugins(const char *conf_file);
int bd_load_plugins(const char *list);

// Registration functions of the built-in drivers.
const bd_drv_t *bdrv_file_register(void);
const bd_drv_t *bdrv_mem_register(void);
const bd_drv_t *bdrv_kmem_register(void);

// The built-in drivers' operations, the slots of their descriptors. Callers
// go through bd_* on a handle; these are named for the descriptors and tests.
// A driver's control codes are rows of its descriptor; its *_ioctl runs
// them and refuses the codes it has no row of.
// File driver ("file"): plain files, raw disks and partitions.
int bdrv_file_probe(const char *url, u32 oflag, void *priv);
void *bdrv_file_open(const char *url, bd_open_args_t *args);
int bdrv_file_close(void *h);
int bdrv_file_read(bd_dev_t *dev, void *h, i64 off, void *buf, u32 len);
int bdrv_file_write(bd_dev_t *dev, void *h, i64 off, const void *buf, u32 len);
u64 bdrv_file_size(bd_dev_t *dev, void *h);
int bdrv_file_ioctl(bd_dev_t *dev, void *h, int code, void *rec, u32 len);
int bdrv_file_exit(void);
// Memory disk ("mem", dev://umem_disk?size=...).
int bdrv_mem_probe(const char *url, u32 oflag, void *priv);
void *bdrv_mem_open(const char *url, bd_open_args_t *args);
int bdrv_mem_close(void *h);
int bdrv_mem_read(bd_dev_t *dev, void *h, i64 off, void *buf, u32 len);
int bdrv_mem_write(bd_dev_t *dev, void *h, i64 off, const void *buf, u32 len);
u64 bdrv_mem_size(bd_dev_t *dev, void *h);
int bdrv_mem_ioctl(bd_dev_t *dev, void *h, int code, void *rec, u32 len);
int bdrv_mem_exit(void);
// Kernel-memory placeholder ("kmem", dev://kmem_disk?size=...).
int bdrv_kmem_probe(const char *url, u32 oflag, void *priv);
void *bdrv_kmem_open(const char *url, bd_open_args_t *args);
int bdrv_kmem_close(void *h);
int bdrv_kmem_read(bd_dev_t *dev, void *h, i64 off, void *buf, u32 len);
int bdrv_kmem_write(bd_dev_t *dev, void *h, i64 off, const void *buf, u32 len);
u64 bdrv_kmem_size(bd_dev_t *dev, void *h);
int bdrv_kmem_ioctl(bd_dev_t *dev, void *h, int code, void *rec, u32 len);
int bdrv_kmem_exit(void);

// ---- Handle and open ----

// 0 for a good handle, 1 for a bad one (logged); NULL is a programming error.
int bd_is_invalid_handle(const bd_dev_t *dev);

[[nodiscard]] bd_dev_t *bd_open2s(const char *name, u32 oflag, bd_hook_t *hook, verror_t *verr);
// The open under a caller's access rules (NULL: none, as bd_open2s).
[[nodiscard]] bd_dev_t *bd_open3(const char *name, u32 oflag, bd_hook_t *hook,
                                 const bd_access_t *access, verror_t *verr);
[[nodiscard]] bd_dev_t *bd_open(const char *name, u32 oflag, verror_t *verr);
// A device over a file that the file layer has opened already (os_file_open,
// os_file_open2, os_file_wopen), served by the file driver byte for byte as
// the file layer serves it: no name parsing, no range, no cipher, no
// sector alignment, and the file's own errors. The device owns f from the
// call on, also when it fails (NULL with verr filled: no memory). name is
// kept in its credential-hiding form. Needs no bd_init.
[[nodiscard]] bd_dev_t *bd_open_os_file(os_file_t *f, const char *name, verror_t *verr);
// msg: BD_MSG_SIZE bytes or NULL.
[[nodiscard]] bd_dev_t *bd_open_msg(const char *name, u32 oflag, char *msg);
[[nodiscard]] bd_dev_t *bd_open2_msg(const char *name, u32 oflag, bd_hook_t *hook, char *msg);
// The driver close's result; the handle is freed whatever it returns.
int bd_close(bd_dev_t *dev);

// Bytes transferred (0 at the end) or -1; off relative to the range, -1 the
// current position. On an enciphered device bd_pwrite leaves ciphertext in buf.
[[nodiscard]] int bd_pread(bd_dev_t *dev, void *buf, u32 len, i64 off);
[[nodiscard]] int bd_pwrite(bd_dev_t *dev, void *buf, u32 len, i64 off);
[[nodiscard]] int bd_read(bd_dev_t *dev, void *buf, u32 len);
[[nodiscard]] int bd_write(bd_dev_t *dev, void *buf, u32 len);
// Any byte range through whole-sector reads: bytes really read (short at the
// end of the range), or -1.
[[nodiscard]] int bd_pread_buf(bd_dev_t *dev, void *buf, u32 len, i64 off);

// The range length (following the driver's size where the range may grow);
// UINT64_MAX for an invalid handle.
u64 bd_size(bd_dev_t *dev);
int bd_ftruncate(bd_dev_t *dev, u64 len); // len relative to the range
int bd_fsync(bd_dev_t *dev);

verr_t bd_last_verr(bd_dev_t *dev);
const char *bd_last_error(bd_dev_t *dev);
int bd_get_verror(bd_dev_t *dev, verror_t *verr);
u32 bd_drv_type(bd_dev_t *dev);
const char *bd_drv_name(bd_dev_t *dev);
// The driver that would serve name (probed read-only): type id or 0, name
// or "unkown".
u32 bd_name_drv_type(const char *name);
const char *bd_name_drv_name(const char *name);
int bd_is_iso_image(const char *name);

// ---- Read and write paths ----

// 0, or -1 with dev->err set: an enciphered request must be 512-aligned.
int bd_crypt_check(bd_dev_t *dev, u32 len, i64 d);
[[nodiscard]] int bd_preadz(bd_dev_t *dev, void *buf, u32 len, uintptr_t extra, i64 off);
[[nodiscard]] int bd_pwritez(bd_dev_t *dev, void *buf, u32 len, uintptr_t extra, i64 off);
[[nodiscard]] int bd_readz(bd_dev_t *dev, void *buf, u32 len, uintptr_t extra);
[[nodiscard]] int bd_writez(bd_dev_t *dev, void *buf, u32 len, uintptr_t extra);
int bd_pack_match(bd_dev_t *src, bd_dev_t *dst, bd_pack_match_t *rec);
int bd_pack_reset(bd_dev_t *src, bd_dev_t *dst);
int bd_get_pack_type(bd_dev_t *dev); // pack type, or -1
int bd_kpz_param_get(bd_dev_t *dev, bd_kpz_param_t *rec);

// ---- Control codes, information and position ----

// 0, or -1 / a negative status with dev->err filled. dev may be NULL for
// BD_IOCTL_KPI_CACHE_NAME only.
int bd_ioctl(bd_dev_t *dev, int code, void *rec, u32 len);
// The control codes of a driver of unpacked images whose device is a
// block device: pack type 0 and the file information naming the driver
// ("bd_type=<driver name>").
extern const bd_drv_codes_t bd_image_drv_codes;
// The driver's row of code, or NULL: the codes a driver answers are data.
const bd_drv_code_t *bd_drv_code_find(const bd_drv_t *drv, int code);
// Runs a driver's row behind bd_ioctl's one length check (a record shorter
// than the code asks: -1 with -2 in dev->err and a log line), so a driver
// entered directly never reads past a record either.
int bd_drv_code_run(const bd_drv_code_t *row, bd_dev_t *dev, void *h, int code, void *rec, u32 len);

int bd_get_sector_size(bd_dev_t *dev); // the size, or a negative failure
int bd_get_range(bd_dev_t *dev, bd_range_t *range);
int bd_is_file_dev(bd_dev_t *dev); // code 17's answer
int bd_chain_read(bd_dev_t *dev, const void *req, u32 req_len, void *reply, u32 reply_size);
int bd_chain_write(bd_dev_t *dev, const void *req, u32 req_len, void *reply, u32 reply_size);
int bd_pwritex_init(bd_dev_t *dev, u32 pattern, u32 block_size);
int bd_pwritex(bd_dev_t *dev, u32 word, u32 length, i64 off);
// Code 29 with an info text "bd_type=...;info=..." reduced to its info value.
int bd_get_info(bd_dev_t *dev, os_file_info_t *info);
int bd_get_dev_info(bd_dev_t *dev, bd_dev_info_t *info);
int bd_kpi_cache_name(const char *name, char *out, u32 size);
// Driver's code 29 answer with the core's view of size, position and sector size.
int bd_raw_info_fill(bd_dev_t *dev, os_file_info_t *info);
int bd_dev_info_fill(bd_dev_t *dev, bd_dev_info_t *info);

// Position; all offsets of the handle are relative to its range.
i64 bd_abs_offset(bd_dev_t *dev, i64 off); // -1 stays -1 for own-position drivers
u64 bd_rel_offset(bd_dev_t *dev, u64 d);
int bd_set_offset(bd_dev_t *dev, i64 off);
int bd_seek(bd_dev_t *dev, i64 off);
i64 bd_seek2(bd_dev_t *dev, i64 off, int whence); // new position or -1
i64 bd_tell(bd_dev_t *dev);
// Moves the position as lseek does; the new position or -1. A device whose
// driver keeps its own position and whose bytes are the file's (no range, no
// cipher) is moved by the driver (code 7) with the file layer's rules;
// others by bd_seek (whence 0) or bd_seek2 (1 and 2) within the range.
i64 bd_lseek(bd_dev_t *dev, u64 off, int whence);

// The file under a device (codes 34-39): 0 (bd_set_file_fstat: the file
// layer's non-negative result), or -1 with the device's record filled;
// devices without a file answer -37.
int bd_flock(bd_dev_t *dev, u32 op, u64 off, u64 len); // op: OS_FILE_LOCK_*
int bd_fstat(bd_dev_t *dev, os_stat_t *st);
int bd_futime(bd_dev_t *dev, const os_file_times_t *times);
int bd_set_file_fstat(bd_dev_t *dev, const os_file_attr_t *attr);
int bd_set_timeout(bd_dev_t *dev, int is_read, u32 ms);
// The file layer's handle, where the device's bytes are exactly the file's;
// NULL (-37 in the record) elsewhere. The device keeps owning it.
os_file_t *bd_get_os_file(bd_dev_t *dev);
// 1 when a write of len bytes at off needs growth that fails, 0 when not, -1.
int bd_extend_test(bd_dev_t *dev, i64 off, u32 len);

// Hashing and byte counting (local engine, or the remote server).
int bd_hash_init(bd_dev_t *dev, const bd_hash_param_t *param);
int bd_hash_cal(bd_dev_t *dev, i64 off, u32 len, char *out, u32 out_size);
int bd_hash_digest(bd_dev_t *dev, u32 type, void *out, u32 out_size);
int bd_hash_blocks(bd_dev_t *dev, char *out, u32 out_size);
int bd_count_init(bd_dev_t *dev, const bd_bcount_param_t *param);
int bd_count_cal(bd_dev_t *dev, i64 off, u32 len, char *out, u32 out_size);
// Closes the hashing and byte-count contexts and frees the pattern writer's
// buffer; bd_close calls it before the driver's close.
void bd_release_ctx(bd_dev_t *dev);

// Sector sizes and size types.
int bd_sector_size_valid(i64 size);    // 1 for 512, 1024, 2048, 4096
u32 bd_sector_size_by_index(int idx);  // 1..4 -> 512..4096, else 0
const char *bd_sector_size_list(void); // BD_SECTOR_SIZES
u32 bd_size_type_of(u32 dev_type);
const char *bd_size_type_name(u32 size_type);
