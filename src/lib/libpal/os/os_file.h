// The file handle: a driver row (os_file_ops_t) paired with the driver's
// handle word. Every file opened outside the block layer is an os_file_t.
//
// A handle takes no lock: one thread at a time. Results follow the layer's
// conventions: driver slots and control codes 1 done / 0 failed; transfers a
// byte count or -1; a failed seek, position or size is all-ones.
#pragma once

#include <sys/uio.h>

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file_flags.h"

struct os_stat_t; // the stat record of the directory layer (os_stat.h)

#define OS_FILE_BAD_POS UINT64_MAX

// Driver row: a NULL slot means the driver does not offer the operation.
// `h` is the handle word that init returned (never 0 in an open handle).
typedef struct os_file_ops_t {
    const char *name;
    uintptr_t (*init)(const char *name, os_pflag_t flags);
    uintptr_t (*init2)(const char *name, u32 access, u32 share, u32 disposition, u32 flags_attrs);
    uintptr_t (*init3)(const char *name, int posix_flags, int mode);
    uintptr_t (*init_xattr)(const char *path, const char *kind, const char *attr, os_pflag_t flags);
    int (*exit)(uintptr_t h);
    int (*read)(uintptr_t h, void *buf, u32 len);
    int (*writ)(uintptr_t h, const void *buf, u32 len);
    int (*pread)(uintptr_t h, void *buf, u32 len, u64 off);
    int (*pwrit)(uintptr_t h, const void *buf, u32 len, u64 off);
    int (*readv)(uintptr_t h, const struct iovec *list, int count);
    int (*writv)(uintptr_t h, const struct iovec *list, int count);
    int (*preadv)(uintptr_t h, const struct iovec *list, int count, u64 off);
    int (*pwritv)(uintptr_t h, const struct iovec *list, int count, u64 off);
    int (*sync)(uintptr_t h);
    int (*truncate)(uintptr_t h, u64 size);
    u64 (*seek)(uintptr_t h, u64 off, int whence);
    u64 (*offset)(uintptr_t h);
    u64 (*size)(uintptr_t h);
    int (*ioctl)(uintptr_t h, int code, void *buf, u32 len);
} os_file_ops_t;

// Allocated zero-filled by the open functions, freed by os_file_close.
typedef struct os_file_t {
    uintptr_t handle;         // driver's word; local files: descriptor + 1
    const os_file_ops_t *ops; // driver row
    char *name;               // normalised name (a name list: the whole list)
    u64 sparse_end;           // sparse mode: size to keep at close
    u8 delete_on_close;
    u8 sparse_mode;
    struct os_file_del_t *del; // delete-on-close of a local file: its folder (os_file.cpp)
    u32 read_timeout_ms;       // control code 8; 0: none
    u32 write_timeout_ms;      // control code 9; 0: none
    u8 wait_mode;              // how transfers wait (os_file.cpp)
} os_file_t;

// Control codes of os_file_ioctl.
enum {
    OS_FILE_GET_INFO = 0,
    OS_FILE_GET_ERR_CLASS = 1,
    OS_FILE_FSTAT = 2,
    OS_FILE_GET_SPARSE_RANGES = 3,
    OS_FILE_SPARSE_CHECK = 4,
    OS_FILE_PUNCH_HOLE = 5,
    OS_FILE_FUTIME = 6,
    OS_FILE_FLOCK = 7,
    OS_FILE_SET_READ_TIMEOUT = 8,
    OS_FILE_SET_WRITE_TIMEOUT = 9,
    OS_FILE_SET_NAME = 10,
    OS_FILE_IOCTL_11 = 11,
    OS_FILE_FCHMOD = 12,
    OS_FILE_FCHOWN = 13,
};

// os_file_info_t.type
enum {
    OS_FILE_TYPE_DIR = 1,
    OS_FILE_TYPE_FILE = 2,
    OS_FILE_TYPE_STREAM = 3,
    OS_FILE_TYPE_BDEV = 5,
};

typedef struct os_file_info_t {
    u32 type;
    u64 size;
    u64 offset;
    u32 sector_bytes;
    char model[128];
} os_file_info_t;

typedef struct os_file_time_t {
    i64 sec; // 0: leave this time unchanged
    u32 nsec;
    u32 reserved;
} os_file_time_t;

typedef struct os_file_times_t {
    os_file_time_t atime;
    os_file_time_t mtime;
    os_file_time_t ctime; // not used by the local driver
} os_file_times_t;

// os_file_flock_t.op
#define OS_FILE_LOCK_SH 1u
#define OS_FILE_LOCK_EX 2u
#define OS_FILE_LOCK_UN 3u
#define OS_FILE_LOCK_NB 0x10u

typedef struct os_file_flock_t {
    u32 op;
    u64 offset;
    u64 length;
} os_file_flock_t;

typedef struct os_file_punch_t {
    const void *data; // the zero bytes replaced (drivers that write instead)
    u64 offset;
    u64 length;
} os_file_punch_t;

typedef struct os_file_set_name_t {
    const char *name;
    u32 flags;
} os_file_set_name_t;

typedef struct os_file_owner_t {
    u32 uid;
    u32 gid;
} os_file_owner_t;

// Opening: a new handle, or NULL with the system error (errno) saying why.
[[nodiscard]] os_file_t *os_file_open(const char *name, os_pflag_t flags);
[[nodiscard]] os_file_t *os_file_open2s(const char *name, os_pflag_t flags, void *unused,
                                        verror_t *err);
[[nodiscard]] os_file_t *os_file_open2(const char *name, os_oflag_t flags, int mode);
[[nodiscard]] os_file_t *os_file_wopen(const char *name, u32 access, u32 share, void *unused,
                                       u32 disposition, u32 flags_attrs);
// A local-file handle over an open descriptor, which it owns from here on
// (closed also when this fails). name is what the handle reports; flags
// (os_pflag_t) start sparse mode as an open would. With OS_PF_NAME_ZZ_END
// name is a name list as for os_file_open, and a list of kind "X" makes an
// "xattr" handle on the descriptor's object (os_xattr_file_init_fd). NULL
// with errno.
[[nodiscard]] os_file_t *os_file_from_fd(int fd, const char *name, os_pflag_t flags);

// I/O: lengths above 0x7ffff000 are cut to it, as the system does; a short
// count is not an error. Sparse mode: see os_file_sparse.cpp.
[[nodiscard]] int os_file_read(os_file_t *f, void *buf, u32 len);
[[nodiscard]] int os_file_write(os_file_t *f, const void *buf, u32 len);
[[nodiscard]] int os_file_pread(os_file_t *f, void *buf, u32 len, u64 off);
[[nodiscard]] int os_file_pwrit(os_file_t *f, const void *buf, u32 len, u64 off);
[[nodiscard]] int os_file_readv(os_file_t *f, const struct iovec *list, int count);
[[nodiscard]] int os_file_writv(os_file_t *f, const struct iovec *list, int count);
[[nodiscard]] int os_file_preadv(os_file_t *f, const struct iovec *list, int count, u64 off);
[[nodiscard]] int os_file_pwritv(os_file_t *f, const struct iovec *list, int count, u64 off);
[[nodiscard]] int os_file_fsync(os_file_t *f);  // 1 / 0
[[nodiscard]] int os_file_fsync2(os_file_t *f); // 0 / -1
[[nodiscard]] int os_file_ftruncate(os_file_t *f, u64 size);
[[nodiscard]] u64 os_file_seek(os_file_t *f, u64 off, int whence);
[[nodiscard]] u64 os_file_offset(os_file_t *f);
[[nodiscard]] u64 os_file_size(os_file_t *f);
[[nodiscard]] int os_file_ioctl(os_file_t *f, int code, void *buf, u32 len);
// 1 closed, 0 failed (in sparse mode also when keeping the length or the
// sync fails); a handle whose row has no exit slot stays allocated.
[[nodiscard]] int os_file_close(os_file_t *f);
[[nodiscard]] int os_file_close2(os_file_t *f); // 0 / -1

// Control-code wrappers.
[[nodiscard]] int os_file_get_info(os_file_t *f, os_file_info_t *info);
[[nodiscard]] int os_file_get_info2(os_file_t *f, os_file_info_t *info); // 0 / -1
[[nodiscard]] int os_file_get_sector_size(os_file_t *f);                 // bytes, or -1
[[nodiscard]] int os_file_fstat(os_file_t *f, struct os_stat_t *st);
[[nodiscard]] int os_file_get_sparse_ranges(os_file_t *f, void *buf);
[[nodiscard]] int os_file_sparse_check(os_file_t *f);
[[nodiscard]] int os_file_punch_hole(os_file_t *f, const void *data, u64 offset, u64 length);
[[nodiscard]] int os_file_futime(os_file_t *f, const os_file_times_t *times);
[[nodiscard]] int os_file_flock(os_file_t *f, u32 op, u64 offset, u64 length);
[[nodiscard]] int os_file_set_name(os_file_t *f, const char *name, u32 flags);
[[nodiscard]] int os_file_ioctl11(os_file_t *f, void *value);
[[nodiscard]] int os_file_fchmod(os_file_t *f, u32 mode);
[[nodiscard]] int os_file_fchown(os_file_t *f, u32 uid, u32 gid);
[[nodiscard]] int os_file_read_write_timeout(os_file_t *f, int is_read, u32 ms);
[[nodiscard]] int os_file_set_read_timeout(os_file_t *f, u32 ms);
[[nodiscard]] int os_file_set_write_timeout(os_file_t *f, u32 ms);

// Waits. A FIFO, a socket or a character device may never answer. Once a
// time-out is set on a local handle of such an object (codes 8 and 9), its
// descriptor is made non-blocking and the layer waits itself: a read that
// gets nothing within the read time-out fails with ETIMEDOUT; a write takes
// all its bytes or, when the write time-out passes, returns the count taken
// (ETIMEDOUT when none). A descriptor opened non-blocking by its caller
// stays so (EAGAIN at once). Regular files and block devices keep the plain
// calls, as does every handle without a time-out.
//
// While it waits, the layer asks the calling thread's check, set here, about
// every 100 ms; a non-zero answer ends the wait with ECANCELED (a stop, a
// peer that left). NULL clears it. The check must not block.
typedef int (*os_file_wait_check_fn)(void *arg);
void os_file_set_wait_check(os_file_wait_check_fn check, void *arg);
// The calling thread's check now: 1 when a wait should end, else 0.
int os_file_wait_check(void);

// Accessors.
uintptr_t os_file_get_handle(const os_file_t *f); // 0 for NULL
int os_file_get_fd(const os_file_t *f);           // handle word - 1
const char *os_file_get_name(const os_file_t *f);
// Removal at close. An attribute handle removes its attribute through the
// object it holds. A local file is removed inside the folder that its name
// led to, without a link, when it was marked, and only when the name still
// leads there and still names this very file at close; otherwise the file
// stays and the close fails (ELOOP for a link on the way, ESTALE for another
// folder or another file). Marking needs the name to name this file now
// (the same errors), and an absolute name or one taken from the working
// folder. 1, or 0 with errno.
int os_file_set_del_on_close(os_file_t *f, int on);
verr_t os_file_last_verr(void);
int os_file_last_vperror(os_file_t *f, verror_t *err); // 0

// Replaces the read and write functions of one standard-stream handle
// ("stdin", "stdout", "stderr") and its handle word. The replacement holds
// for the calling thread only, until os_file_clear_std_fd_proc on it, so
// a shell redirecting its command's output never captures other threads'
// console output. 1, or 0 for other handles.
typedef int (*os_file_read_fn)(uintptr_t h, void *buf, u32 len);
typedef int (*os_file_writ_fn)(uintptr_t h, const void *buf, u32 len);
[[nodiscard]] int os_file_set_std_fd_proc(os_file_t *f, uintptr_t handle, os_file_read_fn rd,
                                          os_file_writ_fn wr);
// Drops the calling thread's replacements for the stream of f.
[[nodiscard]] int os_file_clear_std_fd_proc(os_file_t *f);

// Writes all len bytes to the descriptor, again after a signal or a short
// write. 0, or -1 with errno (EIO when a write took nothing). Async-signal-
// safe.
int os_fd_write_all(int fd, const void *buf, size_t len);

// 0 none, 1 I/O error, 2 device missing, 3 other. Kind 1: Windows codes;
// any other kind: errno values.
int os_file_err_class(int kind, int code);

// Kind of a NUL-separated name list: 0 one item, 1 "S", 2 "A", 3 "X",
// -1 other kind or a list that cannot be split.
int os_file_zz_kind(const char *list);

// Normalised name into out (4096 bytes): path_clean unless no_fmt, then the
// "file:\\" and "\?\" prefixes dropped. out ("" when name does not fit).
char *os_file_fmt_name(const char *name, int no_fmt, char *out, u32 size);

// Sparse support of the file system holding path: 1 keeps holes, 0 not, -1
// on error. A path that is itself sparse gives 1.
[[nodiscard]] int os_file_sparse_test(const char *path);
[[nodiscard]] int os_file_is_sparse(const char *path);
// Creates (or truncates) an empty file and its parent folders. 0 / -1.
[[nodiscard]] int os_file_create_empty(const char *path);
