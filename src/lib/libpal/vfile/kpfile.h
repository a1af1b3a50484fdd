// kpfile streams: the system's own buffered stream (fopen style) with a
// per-stream lock, over a driver record that does the real I/O: plain files,
// texts in memory, temporary files, growable memory buffers, command output
// and raw descriptors. A path may carry URL query options ("type", "cp",
// "alg", "key") and may name a member of an archive or a file on a mounted
// volume ("N:" prefix) when an archive driver is installed.
//
// Results follow the C library's stdio where the name says so: counts of
// complete items, -1 for EOF/failure, NULL for pointers.
#pragma once

#include <sys/single_threaded.h>

#include <atomic>
#include <cstdarg>

#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file_flags.h"

struct os_file_t;

// "VFIL" as it stands in memory.
#define VFILE_MAGIC 0x4c494656u

// kpfile_t.flags
#define KPF_WRONLY 0x2u
#define KPF_RDONLY 0x4u
#define KPF_APPEND 0x8u
#define KPF_BINARY 0x10u
#define KPF_EOF    0x100u
#define KPF_ERR    0x200u
#define KPF_VOLUME 0x800u // path named a mounted volume: close leaves it mounted

#define KPFILE_DEF_BSIZE 0x40000u
// Bytes kpungetc can push in front of the buffer (all it takes when the
// buffer is empty).
#define KPFILE_UNGET_MAX 8u
#define KPFILE_CP_UTF8   65001u

// Driver record. `h` is the driver's handle word (never NULL in an open
// stream). A NULL slot means the driver does not offer the operation.
typedef struct kpfile_drv_t {
    void *(*mount)(const char *path, verror_t *err); // archive driver only
    void (*umount)(void *vol);                       // archive driver only
    void *(*open)(void *ctx, const char *path, os_pflag_t flags);
    int (*close)(void *h);                           // 0, negative on failure
    u64 (*size)(void *h);                            // all-ones on failure
    i64 (*seek)(void *h, i64 off, int whence);       // new position, negative on failure
    int (*read)(void *h, void *buf, u32 len);        // bytes, 0 at the end, negative on failure
    int (*write)(void *h, const void *buf, u32 len); // bytes, negative on failure
    int (*flush)(void *h);                           // 0 / -1
    void *ctx;                                       // first argument of open
} kpfile_drv_t;

// Registry ids of the built-in drivers.
enum {
    KPFILE_DRV_FILE = 0,
    KPFILE_DRV_STR = 1,
    KPFILE_DRV_TMP = 2,
    KPFILE_DRV_MEM = 3,
    KPFILE_DRV_CMD = 4,
    KPFILE_DRV_RAW = 5,
};

typedef struct kpfile_t {
    u32 magic;
    u32 flags;
    const kpfile_drv_t *drv;
    u8 *rpos, *rend;         // unread buffered bytes; NULL when not reading
    u8 *wend, *wpos, *wbase; // pending output [wbase, wpos), room to wend
    u8 *buf;
    u32 buf_size;
    u32 lock;         // stream lock word: 0 free, 1 held, 2 held with waiters
    i32 lbf;          // line-buffering character, -1 none
    u32 close_handle; // kpclose flushes and closes the driver handle
    u32 codepage;
    void *crypt_ctx;
    void *handle;
    void *volume;
    // Room for pushed-back bytes: the buffer follows directly, so up to
    // KPFILE_UNGET_MAX bytes fit in front of buf without touching the header.
    u8 unget_room[16];
} kpfile_t;

extern kpfile_t *kp_stdin;
extern kpfile_t *kp_stdout;
extern kpfile_t *kp_stderr;

// Opening. NULL on failure, the system error and the driver's error stand.
[[nodiscard]] kpfile_t *kpopen(const char *path, const char *mode, u32 share,
                               const kpfile_drv_t *drv);
[[nodiscard]] kpfile_t *kpopen_path(const char *path, const char *mode, u32 share);
[[nodiscard]] kpfile_t *kpopen_with_drv(const char *path, const char *mode,
                                        const kpfile_drv_t *drv);
[[nodiscard]] kpfile_t *kpopen_default(const char *path, const char *mode);
[[nodiscard]] kpfile_t *kpopen_with_id(int drv_id, const char *text, const char *mode);
[[nodiscard]] kpfile_t *
kpopen_str(const char *text); // read in place: the text must outlive the stream
[[nodiscard]] kpfile_t *kpfile_tmpfile(void);
[[nodiscard]] kpfile_t *kpfile_memfile(void);
[[nodiscard]] kpfile_t *kpopen_popen(const char *command, const char *mode);
[[nodiscard]] kpfile_t *kpfile_fdopen(void *handle, int drv_id, u32 close_handle, const char *mode);
[[nodiscard]] kpfile_t *kpfile_fdopen_raw(int fd, const char *mode);
[[nodiscard]] kpfile_t *kpfile_fdopen_pl(int pl_fd, const char *mode);
[[nodiscard]] kpfile_t *kpfreopen(const char *path, const char *mode, kpfile_t *f);

// Mode text and share code → driver flags and stream flags; 0 or -1.
[[nodiscard]] int kpfile_parse_mode(const char *mode, u32 share, os_pflag_t *pflags, u32 *flags);

// Closing: 0, or -1 when the pending output could not be written or the
// driver close failed. The stream is freed in every case.
[[nodiscard]] int kpclose(kpfile_t *f);
[[nodiscard]] int kpclose2(kpfile_t *f);

// Reading.
[[nodiscard]] u32 kpread(void *buf, u32 size, u32 count, kpfile_t *f);
// kpgetc (f): inline, with the lock helpers below.
[[nodiscard]] char *kpgets(char *buf, u32 size, kpfile_t *f);
[[nodiscard]] char *kpgets_to_utf8(char *buf, u32 size, kpfile_t *f);
[[nodiscard]] int kpungetc(int c, kpfile_t *f);
[[nodiscard]] i32 kpgetline(char **line, u32 *cap, kpfile_t *f);
[[nodiscard]] char *kpgets_stdin(char *buf, u32 size);
[[nodiscard]] int kpgetchar(void);

// Writing.
u32 kpwrite(const void *buf, u32 size, u32 count, kpfile_t *f);
int kpputc(int c, kpfile_t *f);
int kpputs(const char *text, kpfile_t *f);
int kpprintf(kpfile_t *f, const char *fmt, ...) PL_PRINTF(2, 3);
int kpvprintf(kpfile_t *f, const char *fmt, va_list ap) PL_PRINTF(2, 0);
int kpputchar(int c);
int kpputs_stdout(const char *text);
int kpprintf_stdout(const char *fmt, ...) PL_PRINTF(1, 2);

// Position and state.
[[nodiscard]] int kpflush(kpfile_t *f); // NULL: every writable stream
[[nodiscard]] u64 kptell(kpfile_t *f);  // all-ones on failure
[[nodiscard]] int kpgetpos(kpfile_t *f, u64 *pos);
[[nodiscard]] int kpseek(kpfile_t *f, i64 off, int whence);
[[nodiscard]] int kpseek_set(kpfile_t *f, u64 off);
void kprewind(kpfile_t *f);
int kpeof(kpfile_t *f);
int kperror(kpfile_t *f);
void kpclearerr(kpfile_t *f);
int kpfileno(kpfile_t *f);
int kpfile_pl_fd(kpfile_t *f);
[[nodiscard]] u64 kpfile_size(kpfile_t *f);

// Layer.
[[nodiscard]] int kpfile_init(void);
int kpfile_exit(void); // 0, or -1 when pending output could not be written
int kpfile_init_std_env(void);
int kpfile_set_rw_bsize(u32 size);
int kpfile_set_std_handle(int n, struct os_file_t *handle);
int kpfile_check_api(void);
int kpfile_set_default_drv(const kpfile_drv_t *drv);
[[nodiscard]] const kpfile_drv_t *kpfile_get_drv(int id);

// The stream lock: not recursive. A NULL stream or one whose magic is gone
// is a programming error (fatal).
void KPLOCK_imp(kpfile_t *f, const char *file, int line, const char *func);
void KPUNLOCK_imp(kpfile_t *f, const char *file, int line, const char *func);
#define KPLOCK(f)   KPLOCK_imp((f), __FILE__, __LINE__, __func__)
#define KPUNLOCK(f) KPUNLOCK_imp((f), __FILE__, __LINE__, __func__)

// Lock word helpers for the inline fast paths; the waits are out of line.
void kpfile_lock_wake(kpfile_t *f);
[[nodiscard]] static inline bool kpfile_lock_try(kpfile_t *f)
{
    u32 free_word = 0;
    return std::atomic_ref<u32>(f->lock).compare_exchange_strong(
        free_word, 1, std::memory_order_acquire, std::memory_order_relaxed);
}
static inline void kpfile_lock_release(kpfile_t *f)
{
    if (std::atomic_ref<u32>(f->lock).exchange(0, std::memory_order_release) == 2)
        kpfile_lock_wake(f);
}

// kpgetc with the stream's lock taken the ordinary way: for refills, text
// mode's carriage returns and a busy lock.
[[nodiscard]] int kpgetc_locked(kpfile_t *f);

// A byte already in the buffer is taken in place: under the lock word when
// it is free at once, and without it while the process has a single thread
// (the rule glibc's stdio follows), since nobody else can hold it then.
[[nodiscard]] static inline int kpgetc(kpfile_t *f)
{
    if (f && f->magic == VFILE_MAGIC) {
        const bool alone = __libc_single_threaded;
        if (alone || kpfile_lock_try(f)) {
            int c = -2;
            if (f->rpos < f->rend && (*f->rpos != '\r' || (f->flags & KPF_BINARY)))
                c = *f->rpos++;
            if (!alone)
                kpfile_lock_release(f);
            if (c != -2)
                return c;
        }
    }
    return kpgetc_locked(f);
}

// ---------------------------------------------------------------------------
// Drivers, volumes and crypt hooks (kpfile_drv.cpp, kpfile_vfs.cpp).

// Built-in driver records. The plain-file record is built once and returned.
const kpfile_drv_t *drv_file_ops_init(void);
extern const kpfile_drv_t g_kpfile_drv_str;
extern const kpfile_drv_t g_kpfile_drv_tmp;
// Memory buffer: the handle's first word is the mem_buf_t* holding the data.
extern const kpfile_drv_t g_kpfile_drv_mem;
extern const kpfile_drv_t g_kpfile_drv_cmd;
// Raw descriptor: no open slot. Its handle word is the descriptor + 1, so
// that descriptor 0 does not read as the NULL "no handle" word.
extern const kpfile_drv_t g_kpfile_drv_raw;
static inline void *kpfile_raw_handle(int fd)
{
    return (void *)((uintptr_t)fd + 1);
}
static inline int kpfile_raw_fd(const void *h)
{
    return (int)((uintptr_t)h - 1);
}

// Volume layer. The table is made by kpfile_init and freed by kpfile_exit.
#define KPFILE_VFS_NOT_MINE ((void *)UINTPTR_MAX)
[[nodiscard]] int kpfile_vfs_init(void);
void kpfile_vfs_exit(void); // frees the table without unmounting
void kpfile_vfs_set_drv(const kpfile_drv_t *drv);
// Handle; NULL on failure; KPFILE_VFS_NOT_MINE when the text is not for the
// volume layer. *drv and *vol receive the archive driver and volume.
[[nodiscard]] void *kpfile_vfs_open(const char *text, os_pflag_t flags, const kpfile_drv_t **drv,
                                    void **vol);
#define KPFILE_VFS_NAME_SIZE 4096u // the volume number text of kpfile_vfs_mount
[[nodiscard]] int kpfile_vfs_mount(const char *path, char (&out)[KPFILE_VFS_NAME_SIZE], ...);
[[nodiscard]] int kpfile_vfs_umount(const char *number);
void kpfile_vfs_umount_all(void);
u32 kpfile_vfs_count(void);

// Crypt hooks.
typedef void *(*kpfile_crypt_open_fn)(const char *alg, const char *key);
typedef void (*kpfile_crypt_close_fn)(void *ctx);
typedef int (*kpfile_crypt_data_fn)(void *ctx, int dir, void *buf, u32 len, u64 pos);
int kpfile_set_crypt_func(kpfile_crypt_open_fn o, kpfile_crypt_close_fn c, kpfile_crypt_data_fn d);
[[nodiscard]] int kpfile_crypt_attach(kpfile_t *f, const char *alg, const char *key);
[[nodiscard]] int kpfile_crypt_open(kpfile_t *f, const char *text);
// Before anything is opened: -1 (logged) when the text asks for a key that
// no installed hook can serve, or that cannot be read; else 0.
[[nodiscard]] int kpfile_crypt_check(const char *text);
// Quietly: whether the text asks for a key and no hook is installed.
[[nodiscard]] bool kpfile_crypt_unserved(const char *text);
// Whether a crypt hook is installed: without one no key can encipher.
[[nodiscard]] bool kpfile_crypt_hooked(void);
int kpfile_crypt_close(kpfile_t *f);
[[nodiscard]] int kpfile_crypt_xform(kpfile_t *f, int dir, void *buf, u32 len, u64 pos);

// The stream layer's only way to the driver's read and write: runs the crypt
// transform around the transfer when the stream has a context. Results as
// the driver's read and write slots; -1 when the slot is missing.
[[nodiscard]] int kpfile_drv_read(kpfile_t *f, void *buf, u32 len);
[[nodiscard]] int kpfile_drv_write(kpfile_t *f, const void *buf, u32 len);
