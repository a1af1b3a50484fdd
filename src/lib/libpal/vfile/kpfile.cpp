// kpfile streams: the layer, opening and closing, position and state.
// Reading and writing live in kpfile_io.cpp.
//
// Lock order: the writable-stream list, then a stream's own lock. Nothing
// takes the list lock while it holds a stream lock.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <utility>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/pl_file.h"
#include "libpal/string/str_num.h"
#include "libpal/string/url.h"
#include "libpal/utils/pl_array.h"
#include "libpal/vfile/kpfile_internal.h"

kpfile_t *kp_stdin = nullptr;
kpfile_t *kp_stdout = nullptr;
kpfile_t *kp_stderr = nullptr;

// The buffer sits right behind the record, so the record's last bytes are
// the room for pushed-back bytes.
static_assert(sizeof(kpfile_t) - offsetof(kpfile_t, unget_room) >= KPFILE_UNGET_MAX,
              "no room in front of the buffer for pushed-back bytes");

namespace
{

// Longest path part of an opened text. Its buffer is URL_TEXT_SIZE bytes all
// the same: a "type" option is put back on it with the URL editors.
constexpr u32 k_path_max = 4096;
constexpr u32 k_query_max = 4096;

struct drv_row {
    i32 id;
    const kpfile_drv_t *drv;
};

drv_row g_drv_rows[] = {
    {KPFILE_DRV_FILE, nullptr},
    {KPFILE_DRV_TMP, nullptr},
    {KPFILE_DRV_MEM, nullptr},
    {KPFILE_DRV_STR, nullptr},
    {KPFILE_DRV_CMD, nullptr},
    {KPFILE_DRV_RAW, nullptr},
    {-1, nullptr},
};

std::mutex g_init_mutex;
std::atomic<bool> g_inited{false};

// Every stream that is not read-only, for kpflush(NULL).
std::mutex g_write_fp_mutex;
ptr_array_t *g_write_fp_array = nullptr;

std::atomic<u32> g_bsize{KPFILE_DEF_BSIZE};
std::atomic<const kpfile_drv_t *> g_default_drv{nullptr};

// The handle each standard stream was last given, for re-creating it.
std::mutex g_std_mutex;
os_file_t *g_std_handle[3];

const kpfile_drv_t *file_drv()
{
    return drv_file_ops_init();
}

const kpfile_drv_t *default_drv()
{
    const kpfile_drv_t *d = g_default_drv.load(std::memory_order_acquire);
    return d ? d : file_drv();
}

kpfile_t *&std_stream(int n)
{
    return n == 0 ? kp_stdin : n == 1 ? kp_stdout : kp_stderr;
}

os_file_t *pl_std_handle(int n)
{
    return n == 0 ? g_pl_stdin : n == 1 ? g_pl_stdout : g_pl_stderr;
}

// Header and buffer in one block; writable streams join the list.
kpfile_t *kpfile_new(u32 flags, const kpfile_drv_t *drv, void *handle, u32 close_handle)
{
    const u32 bs = g_bsize.load(std::memory_order_relaxed);
    const u64 total = u64(sizeof(kpfile_t)) + bs;
    if (total > UINT32_MAX) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *f = static_cast<kpfile_t *>(os_malloc(static_cast<u32>(total)));
    if (!f) {
        errno = ENOMEM;
        return nullptr;
    }
    memset(f, 0, sizeof(*f));
    f->magic = VFILE_MAGIC;
    f->flags = flags;
    f->drv = drv;
    f->buf = reinterpret_cast<u8 *>(f) + sizeof(kpfile_t);
    f->buf_size = bs;
    f->lbf = -1;
    f->close_handle = close_handle;
    f->codepage = KPFILE_CP_UTF8;
    f->handle = handle;
    if (!(flags & KPF_RDONLY)) {
        std::lock_guard<std::mutex> g(g_write_fp_mutex);
        if (g_write_fp_array && ptr_array_push(g_write_fp_array, f) != 0) {
            os_free(f);
            errno = ENOMEM;
            return nullptr;
        }
    }
    return f;
}

void kpfile_free(kpfile_t *f)
{
    {
        // Out of the list first: kpflush(NULL) holds the list while it
        // flushes, so nobody touches the stream once this returns.
        std::lock_guard<std::mutex> g(g_write_fp_mutex);
        if (g_write_fp_array)
            ptr_array_remove(g_write_fp_array, f);
    }
    if (f->crypt_ctx)
        kpfile_crypt_close(f);
    f->magic = 0;
    os_free(f);
}

// The list follows a stream whose mode kpfreopen changed; n is the stream
// opened with the new mode, still alive. A writer n holds a place in the
// list, which f takes over: nothing is allocated, so f cannot drop out.
void registry_update(kpfile_t *f, kpfile_t *n, bool writable)
{
    std::lock_guard<std::mutex> g(g_write_fp_mutex);
    if (!g_write_fp_array)
        return;
    const int at = ptr_array_find(g_write_fp_array, f);
    if (writable && at < 0) {
        const int place = ptr_array_find(g_write_fp_array, n);
        if (place >= 0)
            g_write_fp_array->data[place] = f;
    } else if (!writable && at >= 0) {
        ptr_array_del_at(g_write_fp_array, static_cast<u32>(at));
    }
}

// REQUIRES: the stream's lock. Closes the handle the stream owns: 0 / -1.
// A descriptor-table handle closes only through the table; once it has left
// the table, the table has closed it already.
int close_owned_handle(kpfile_t *f)
{
    if (f->flags & KPF_PL_FD) {
        const int fd = pl_file2fd(static_cast<os_file_t *>(f->handle));
        return fd >= 0 ? pl_close(fd) : 0;
    }
    return f->drv->close ? f->drv->close(f->handle) : 0;
}

// REQUIRES: the stream's lock.
void umount_owned_volume(kpfile_t *f)
{
    if (f->volume && !(f->flags & KPF_VOLUME) && f->drv->umount)
        f->drv->umount(f->volume);
}

// A UTF-8 byte-order mark at the start is skipped. The bytes read stay
// buffered rather than being sought back: pipes and FIFOs cannot seek, and
// a read-only stream has no reason to.
void bom_check(kpfile_t *f)
{
    static const u8 bom[3] = {0xEF, 0xBB, 0xBF};
    if ((f->flags & (KPF_WRONLY | KPF_BINARY)) || !f->drv->read || f->buf_size < sizeof(bom))
        return;
    // A writer over a socket, pipe or terminal could not give the bytes back
    // at its first write, and a peer that waits to be spoken to first would
    // never answer the read.
    if (!(f->flags & KPF_RDONLY) && (!f->drv->seek || f->drv->seek(f->handle, 0, SEEK_CUR) < 0))
        return;
    u32 got = 0;
    while (got < sizeof(bom)) {
        const int r = kpfile_drv_read(f, f->buf + got, f->buf_size - got);
        if (r <= 0)
            break;
        got += static_cast<u32>(r);
        // Waiting for more only while what came may still be a mark: a peer
        // that sent a short line and waits for the answer is not blocked.
        if (memcmp(f->buf, bom, got < sizeof(bom) ? got : sizeof(bom)) != 0)
            break;
    }
    f->rpos = f->buf;
    f->rend = f->buf + got;
    if (got >= sizeof(bom) && memcmp(f->buf, bom, sizeof(bom)) == 0) {
        f->rpos += sizeof(bom);
        f->codepage = KPFILE_CP_UTF8;
    }
}

// A standard stream over a standard handle: never closed by kpclose.
kpfile_t *std_open(os_file_t *h, const char *mode)
{
    if (!h)
        return nullptr;
    os_pflag_t pf;
    u32 flags;
    if (kpfile_parse_mode(mode, 0, &pf, &flags) != 0)
        return nullptr;
    return kpfile_new(flags, file_drv(), h, 0);
}

const char *const k_std_modes[3] = {"r", "w", "w"};

// REQUIRES: g_init_mutex held.
void std_env_locked(bool fatal)
{
    for (int n = 0; n < 3; n++) {
        kpfile_t *&s = std_stream(n);
        if (s)
            continue;
        os_file_t *h;
        {
            std::lock_guard<std::mutex> g(g_std_mutex);
            if (!g_std_handle[n])
                g_std_handle[n] = pl_std_handle(n);
            h = g_std_handle[n];
        }
        s = std_open(h, k_std_modes[n]);
        if (!fatal)
            continue;
        if (n == 0)
            pl_assert_msg(kp_stdin != NULL, "kp_stdin!=NULL");
        else if (n == 1)
            pl_assert_msg(kp_stdout != NULL, "kp_stdout!=NULL");
        else
            pl_assert_msg(kp_stderr != NULL, "kp_stderr!=NULL");
    }
}

// REQUIRES: g_init_mutex held.
int init_locked()
{
    if (g_inited.load(std::memory_order_acquire))
        return 0;
    {
        std::lock_guard<std::mutex> g(g_write_fp_mutex);
        if (!g_write_fp_array)
            g_write_fp_array = ptr_array_new(0);
        pl_assert_msg(g_write_fp_array != NULL, "g_write_fp_array!=NULL");
    }
    const int vr = kpfile_vfs_init();
    pl_assert_msg(vr == 0, "g_vfs_mount_array!=NULL");
    const kpfile_drv_t *by_id[] = {file_drv(),        &g_kpfile_drv_str, &g_kpfile_drv_tmp,
                                   &g_kpfile_drv_mem, &g_kpfile_drv_cmd, &g_kpfile_drv_raw};
    for (drv_row &row : g_drv_rows)
        if (row.id >= 0)
            row.drv = by_id[row.id];
    const kpfile_drv_t *expected = nullptr;
    g_default_drv.compare_exchange_strong(expected, file_drv());
    std_env_locked(false);
    g_inited.store(true, std::memory_order_release);
    return 0;
}

// REQUIRES: the stream's lock. 0, or -1 with the read state left alone.
int seek_unlocked(kpfile_t *f, i64 off, int whence)
{
    if (whence < SEEK_SET || whence > SEEK_END) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    if (whence == SEEK_CUR && __builtin_sub_overflow(off, kpfile_unread(f), &off)) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    if (kpfile_flush_out(f) != 0)
        return -1;
    if (!f->handle || !f->drv->seek) {
        os_set_errno_from_verr(VERR_NOT_SUPPORTED);
        return -1;
    }
    if (f->drv->seek(f->handle, off, whence) < 0)
        return -1;
    f->rpos = f->rend = nullptr;
    f->wbase = f->wpos = f->wend = nullptr;
    f->flags &= ~KPF_EOF;
    return 0;
}

// Opens with a registry driver: no query options, no volumes.
kpfile_t *open_with_id(int id, const char *text, const char *mode, u32 share)
{
    kpfile_check_api();
    os_pflag_t pf;
    u32 flags;
    if (!mode || kpfile_parse_mode(mode, share, &pf, &flags) != 0)
        return nullptr;
    const kpfile_drv_t *d = kpfile_get_drv(id);
    if (!d || !d->open) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return nullptr;
    }
    void *h = d->open(d->ctx, text, pf);
    if (!h)
        return nullptr;
    kpfile_t *f = kpfile_new(flags, d, h, 1);
    if (!f) {
        if (d->close)
            d->close(h);
        errno = ENOMEM;
        return nullptr;
    }
    bom_check(f);
    return f;
}

} // namespace

// ---------------------------------------------------------------------------
// Lock.

// The lock word is a futex: 0 free, 1 held, 2 held and someone may sleep on
// it. The holder that finds 2 when it lets go wakes one sleeper.
void KPLOCK_imp(kpfile_t *f, const char *file, int line, const char *func)
{
    (void)file;
    (void)line;
    (void)func;
    pl_assert_msg(f != NULL, "f!=NULL");
    pl_assert_msg(f->magic == VFILE_MAGIC, "f->magic==VFILE_MAGIC");
    if (kpfile_lock_try(f))
        return;
    std::atomic_ref<u32> w(f->lock);
    while (w.exchange(2, std::memory_order_acquire) != 0)
        syscall(SYS_futex, &f->lock, FUTEX_WAIT_PRIVATE, 2u, nullptr, nullptr, 0);
}

void KPUNLOCK_imp(kpfile_t *f, const char *file, int line, const char *func)
{
    (void)file;
    (void)line;
    (void)func;
    pl_assert_msg(f != NULL, "f!=NULL");
    pl_assert_msg(f->magic == VFILE_MAGIC, "f->magic==VFILE_MAGIC");
    kpfile_lock_release(f);
}

void kpfile_lock_wake(kpfile_t *f)
{
    syscall(SYS_futex, &f->lock, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Layer.

int kpfile_init(void)
{
    std::lock_guard<std::mutex> g(g_init_mutex);
    return init_locked();
}

int kpfile_exit(void)
{
    std::lock_guard<std::mutex> g(g_init_mutex);
    if (!g_inited.load(std::memory_order_acquire))
        return 0;
    const int rc = kpflush(nullptr) == 0 ? 0 : -1;
    // The standard streams close nothing (close_handle 0): only the flush
    // above can fail.
    for (int n = 0; n < 3; n++)
        if (std_stream(n))
            (void)kpclose(std_stream(n));
    kpfile_vfs_exit();
    {
        std::lock_guard<std::mutex> lg(g_write_fp_mutex);
        ptr_array_free(g_write_fp_array);
        g_write_fp_array = nullptr;
    }
    {
        std::lock_guard<std::mutex> sg(g_std_mutex);
        for (os_file_t *&h : g_std_handle)
            h = nullptr;
    }
    g_inited.store(false, std::memory_order_release);
    return rc;
}

int kpfile_check_api(void)
{
    if (!g_inited.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(g_init_mutex);
        if (!g_inited.load(std::memory_order_acquire)) {
            LOGW("pl_init must call..");
            if (!g_pl_stdin)
                pl_file_init();
            init_locked();
        }
    }
    const kpfile_drv_t *expected = nullptr;
    g_default_drv.compare_exchange_strong(expected, file_drv());
    return 0;
}

int kpfile_init_std_env(void)
{
    kpfile_check_api();
    {
        std::lock_guard<std::mutex> g(g_init_mutex);
        std_env_locked(true);
    }
    // Input read ahead for the previous user is dropped. The handle goes
    // back over it where it can seek, so a script on standard input is not
    // read again from its start.
    KPFILE_GUARD(kp_stdin);
    kpflush_unlocked(kp_stdin, 1);
    kp_stdin->flags &= ~KPF_EOF;
    return 0;
}

int kpfile_set_rw_bsize(u32 size)
{
    if (size < KPFILE_DEF_BSIZE)
        LOGW("bs=%d error: may too small", static_cast<int>(size));
    g_bsize.store(size, std::memory_order_relaxed);
    return 0;
}

int kpfile_set_std_handle(int n, struct os_file_t *handle)
{
    if (n < 0 || n > 2 || !handle)
        return -1;
    {
        std::lock_guard<std::mutex> g(g_std_mutex);
        g_std_handle[n] = handle;
    }
    kpfile_t *f = std_stream(n);
    if (!f)
        return 0;
    KPFILE_GUARD(f);
    // Output buffered for the old handle goes there; read-ahead from it is
    // given back to it.
    kpflush_unlocked(f, 1);
    // A file kpfreopen put under the stream is closed, as a descriptor
    // rebound under a stdio stream closes what it held.
    if (f->close_handle && f->handle != handle) {
        if (close_owned_handle(f) < 0)
            LOGD("close fail");
        umount_owned_volume(f);
        if (f->crypt_ctx)
            kpfile_crypt_close(f);
    }
    f->drv = file_drv();
    f->handle = handle;
    f->volume = nullptr;
    f->close_handle = 0;
    f->codepage = KPFILE_CP_UTF8;
    f->flags &= ~(KPF_EOF | KPF_ERR | KPF_PL_FD | KPF_VOLUME);
    return 0;
}

int kpfile_set_default_drv(const kpfile_drv_t *drv)
{
    g_default_drv.store(drv ? drv : file_drv(), std::memory_order_release);
    return 0;
}

const kpfile_drv_t *kpfile_get_drv(int id)
{
    for (const drv_row &row : g_drv_rows) {
        if (row.id < 0)
            break;
        if (row.id == id)
            return row.drv;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Mode text.

int kpfile_parse_mode(const char *mode, u32 share, os_pflag_t *pflags, u32 *flags)
{
    chk_assert(mode != NULL && pflags != NULL && flags != NULL);
    os_pflag_t access;
    os_pflag_t extra;
    u32 fl;
    switch (mode[0]) {
    case 'r':
        access = OS_PF_RO;
        extra = 0;
        fl = KPF_RDONLY;
        break;
    case 'w':
        access = OS_PF_WO;
        extra = OS_PF_CREAT | OS_PF_TRUNC;
        fl = KPF_WRONLY;
        break;
    case 'a':
        access = OS_PF_WO;
        extra = OS_PF_CREAT | OS_PF_APPEND;
        fl = KPF_WRONLY | KPF_APPEND;
        break;
    default:
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    bool seen_b = false;
    bool seen_plus = false;
    for (const char *p = mode + 1; *p; p++) {
        if (*p == 'b' && !seen_b) {
            seen_b = true;
            fl |= KPF_BINARY;
        } else if (*p == 't' && !seen_b) {
            continue;
        } else if (*p == '+' && !seen_plus) {
            seen_plus = true;
            access = OS_PF_RW;
            fl &= ~(KPF_WRONLY | KPF_RDONLY);
        } else {
            break;
        }
    }
    os_pflag_t sh;
    switch (share) {
    case 0:
        sh = (fl & KPF_RDONLY) ? OS_PF_SHREAD | OS_PF_SHWRIT | OS_PF_SHDEL
                               : OS_PF_SHREAD | OS_PF_SHDEL;
        break;
    case 16:
        sh = 0;
        break;
    case 32:
        sh = OS_PF_SHREAD | OS_PF_SHDEL;
        break;
    case 48:
        sh = OS_PF_SHWRIT | OS_PF_SHDEL;
        break;
    case 64:
        sh = OS_PF_SHREAD | OS_PF_SHWRIT | OS_PF_SHDEL;
        break;
    case 128:
        sh = access == OS_PF_RO ? OS_PF_SHREAD : 0;
        break;
    default:
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    *pflags = access | extra | sh;
    *flags = fl;
    return 0;
}

// ---------------------------------------------------------------------------
// Opening.

static void *drv_open(const kpfile_drv_t *d, const char *path, os_pflag_t pf)
{
    if (!d->open) {
        os_set_errno_from_verr(VERR_NOT_SUPPORTED);
        return nullptr;
    }
    return d->open(d->ctx, path, pf);
}

kpfile_t *kpopen(const char *path, const char *mode, u32 share, const kpfile_drv_t *drv)
{
    kpfile_check_api();
    if (!path || !mode) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return nullptr;
    }
    os_pflag_t pf;
    u32 flags;
    if (kpfile_parse_mode(mode, share, &pf, &flags) != 0)
        return nullptr;
    char part[URL_TEXT_SIZE];
    errno = 0;
    if (url_get_path(path, part, k_path_max) != 0) {
        if (errno != ENOMEM) // out of memory is not a bad name
            os_set_errno_from_verr(VERR_INVALID_NAME);
        return nullptr;
    }
    // Refused before the driver opens: a "w" open would already have
    // truncated the file it then cannot encipher.
    if (kpfile_crypt_check(path) != 0) {
        os_set_errno_from_verr(VERR_NOT_SUPPORTED);
        return nullptr;
    }
    const kpfile_drv_t *d = drv;
    void *vol = nullptr;
    void *h;
    u32 cp = KPFILE_CP_UTF8;
    if (!d) {
        d = default_drv();
        h = kpfile_vfs_open(path, pf, &d, &vol);
        if (!h)
            return nullptr;
        if (h == KPFILE_VFS_NOT_MINE) {
            vol = nullptr;
            h = drv_open(d, part, pf);
            if (!h)
                return nullptr;
        }
    } else {
        char value[k_query_max];
        if (url_query_has_key(path, "type")) {
            if (url_get_query_str(path, "type", "", value, sizeof(value)) != 0 ||
                url_set_query_str(part, "type", value) != 0) {
                os_set_errno_from_verr(VERR_INVALID_PARAMETER);
                return nullptr;
            }
            pf |= OS_PF_ARGS;
        }
        if (url_query_has_key(path, "cp") &&
            url_get_query_str(path, "cp", "", value, sizeof(value)) == 0)
            cp = static_cast<u32>(str_atoi(value));
        h = drv_open(d, part, pf);
        if (!h)
            return nullptr;
    }
    const bool on_volume = path_has_vol_prefix(path) != 0;
    kpfile_t *f = kpfile_new(flags, d, h, 1);
    if (!f) {
        if (d->close)
            d->close(h);
        if (vol && !on_volume && d->umount)
            d->umount(vol);
        errno = ENOMEM;
        return nullptr;
    }
    f->codepage = cp;
    f->volume = vol;
    if (on_volume)
        f->flags |= KPF_VOLUME;
    if (kpfile_crypt_open(f, path) != 0) {
        (void)kpclose(f); // nothing written yet
        os_set_errno_from_verr(VERR_NOT_SUPPORTED);
        return nullptr;
    }
    bom_check(f);
    return f;
}

kpfile_t *kpopen_path(const char *path, const char *mode, u32 share)
{
    return kpopen(path, mode, share, nullptr);
}

kpfile_t *kpopen_with_drv(const char *path, const char *mode, const kpfile_drv_t *drv)
{
    return kpopen(path, mode, 0, drv);
}

kpfile_t *kpopen_default(const char *path, const char *mode)
{
    return kpopen_with_drv(path, mode, nullptr);
}

kpfile_t *kpopen_with_id(int drv_id, const char *text, const char *mode)
{
    return open_with_id(drv_id, text, mode, 32);
}

kpfile_t *kpopen_str(const char *text)
{
    return kpopen_with_id(KPFILE_DRV_STR, text, "r");
}

kpfile_t *kpfile_tmpfile(void)
{
    return kpopen_with_id(KPFILE_DRV_TMP, "", "w+");
}

kpfile_t *kpfile_memfile(void)
{
    return kpopen_with_id(KPFILE_DRV_MEM, "", "w+");
}

kpfile_t *kpopen_popen(const char *command, const char *mode)
{
    return kpopen_with_id(KPFILE_DRV_CMD, command, mode);
}

kpfile_t *kpfile_fdopen(void *handle, int drv_id, u32 close_handle, const char *mode)
{
    kpfile_check_api();
    const kpfile_drv_t *d = kpfile_get_drv(drv_id);
    if (!handle || !mode || !d) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return nullptr;
    }
    os_pflag_t pf;
    u32 flags;
    if (kpfile_parse_mode(mode, 32, &pf, &flags) != 0)
        return nullptr;
    kpfile_t *f = kpfile_new(flags, d, handle, close_handle);
    if (!f)
        return nullptr;
    // Standard input may be a terminal: opening must not wait for a line.
    const bool is_stdin = (d == file_drv() && handle == g_pl_stdin) ||
                          (drv_id == KPFILE_DRV_RAW && kpfile_raw_fd(handle) == 0);
    if (!is_stdin)
        bom_check(f);
    return f;
}

kpfile_t *kpfile_fdopen_raw(int fd, const char *mode)
{
    if (fd < 0) {
        os_set_errno_from_verr(VERR_INVALID_HANDLE);
        return nullptr;
    }
    return kpfile_fdopen(kpfile_raw_handle(fd), KPFILE_DRV_RAW, 1, mode);
}

kpfile_t *kpfile_fdopen_pl(int pl_fd, const char *mode)
{
    os_file_t *h = pl_fd2file(pl_fd);
    if (!h)
        return nullptr;
    kpfile_t *f = kpfile_fdopen(h, KPFILE_DRV_FILE, 1, mode);
    if (f)
        f->flags |= KPF_PL_FD;
    return f;
}

kpfile_t *kpfreopen(const char *path, const char *mode, kpfile_t *f)
{
    {
        // What was written so far reaches the old file before the new open
        // (which may be the same file) looks at it.
        KPFILE_GUARD(f);
        kpflush_unlocked(f, 1);
    }
    kpfile_t *n = path ? kpopen_default(path, mode) : nullptr;
    if (!n) {
        (void)kpclose(f); // the NULL result is the report
        return nullptr;
    }
    bool writable;
    {
        KPFILE_GUARD(f);
        kpflush_unlocked(f, 1);
        const u32 bit0 = f->flags & 0x1u;
        // Everything tied to the handle changes hands, so that closing n
        // closes (or, for a standard stream, keeps) the old handle the way
        // f would have.
        std::swap(f->flags, n->flags);
        std::swap(f->drv, n->drv);
        std::swap(f->handle, n->handle);
        std::swap(f->volume, n->volume);
        std::swap(f->crypt_ctx, n->crypt_ctx);
        std::swap(f->codepage, n->codepage);
        std::swap(f->close_handle, n->close_handle);
        f->flags = (f->flags & ~0x1u) | bit0;
        // The byte-order-mark check of n read ahead from what is now f's
        // handle: the bytes move along.
        const i64 unread = kpfile_unread(n);
        if (unread > 0 && unread <= static_cast<i64>(f->buf_size)) {
            memcpy(f->buf, n->rpos, static_cast<size_t>(unread));
            f->rpos = f->buf;
            f->rend = f->buf + unread;
        } else if (unread > 0 && f->drv->seek) {
            f->drv->seek(f->handle, -unread, SEEK_CUR);
        }
        n->rpos = n->rend = nullptr;
        if (n->handle == f->handle)
            n->handle = nullptr;
        writable = !(f->flags & KPF_RDONLY);
    }
    registry_update(f, n, writable);
    // The old file's output went out in the flush above; as with freopen, a
    // failed close of the old file does not fail the reopen.
    (void)kpclose(n);
    return f;
}

// ---------------------------------------------------------------------------
// Closing.

int kpclose(kpfile_t *f)
{
    int rc = 0;
    bool flush_failed = false;
    bool close_failed = false;
    int saved_errno = 0;
    KPLOCK(f);
    // A descriptor-table handle that left the table is freed: not touched.
    const bool gone =
        f->handle && (f->flags & KPF_PL_FD) && pl_file2fd(static_cast<os_file_t *>(f->handle)) < 0;
    if (gone && kpfile_pending(f) > 0) {
        flush_failed = true;
        saved_errno = EBADF;
        rc = -1;
    } else if (f->handle && !gone) {
        // Also for streams over a borrowed handle: their output must not be
        // lost, only the handle stays open.
        if (kpflush_unlocked(f, 1) != 0) {
            flush_failed = true;
            saved_errno = errno;
            rc = -1;
        }
        if (f->close_handle && close_owned_handle(f) < 0) {
            close_failed = true;
            if (!flush_failed)
                saved_errno = errno;
            rc = -1;
        }
    }
    umount_owned_volume(f);
    KPUNLOCK(f);
    if (flush_failed)
        LOGD("kpflush_unlock fail");
    if (close_failed)
        LOGD("close fail");
    for (int n = 0; n < 3; n++)
        if (std_stream(n) == f)
            std_stream(n) = nullptr;
    kpfile_free(f);
    if (rc != 0)
        errno = saved_errno;
    return rc;
}

int kpclose2(kpfile_t *f)
{
    return kpclose(f);
}

// ---------------------------------------------------------------------------
// Flush and position.

int kpflush(kpfile_t *f)
{
    if (f) {
        KPFILE_GUARD(f);
        return kpflush_unlocked(f, 1);
    }
    // Output only: readers of read-write streams keep their read-ahead.
    int rc = 0;
    std::lock_guard<std::mutex> g(g_write_fp_mutex);
    if (!g_write_fp_array)
        return 0;
    for (u32 i = 0; i < g_write_fp_array->count; i++) {
        auto *s = static_cast<kpfile_t *>(g_write_fp_array->data[i]);
        KPFILE_GUARD(s);
        if (kpfile_flush_out(s) != 0)
            rc = -1;
    }
    return rc;
}

u64 kptell(kpfile_t *f)
{
    KPFILE_GUARD(f);
    if (kpfile_flush_out(f) != 0)
        return UINT64_MAX;
    if (!f->handle || !f->drv->seek) {
        os_set_errno_from_verr(VERR_NOT_SUPPORTED);
        return UINT64_MAX;
    }
    const int whence = ((f->flags & KPF_APPEND) && kpfile_pending(f) > 0) ? SEEK_END : SEEK_CUR;
    const i64 at = f->drv->seek(f->handle, 0, whence);
    if (at < 0)
        return UINT64_MAX;
    const i64 pos = at - kpfile_unread(f) + kpfile_pending(f);
    if (pos < 0) {
        // More bytes pushed back than were read.
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return UINT64_MAX;
    }
    return static_cast<u64>(pos);
}

int kpgetpos(kpfile_t *f, u64 *pos)
{
    chk_assert(pos != NULL);
    const u64 p = kptell(f);
    if (p == UINT64_MAX)
        return -1;
    *pos = p;
    return 0;
}

int kpseek(kpfile_t *f, i64 off, int whence)
{
    KPFILE_GUARD(f);
    return seek_unlocked(f, off, whence);
}

int kpseek_set(kpfile_t *f, u64 off)
{
    if (off > static_cast<u64>(INT64_MAX)) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    return kpseek(f, static_cast<i64>(off), SEEK_SET);
}

void kprewind(kpfile_t *f)
{
    KPFILE_GUARD(f);
    seek_unlocked(f, 0, SEEK_SET);
    f->flags &= ~KPF_ERR;
}

int kpeof(kpfile_t *f)
{
    KPFILE_GUARD(f);
    return (f->flags & KPF_EOF) ? 1 : 0;
}

int kperror(kpfile_t *f)
{
    KPFILE_GUARD(f);
    return (f->flags & KPF_ERR) ? 1 : 0;
}

void kpclearerr(kpfile_t *f)
{
    KPFILE_GUARD(f);
    f->flags &= ~(KPF_EOF | KPF_ERR);
}

int kpfileno(kpfile_t *f)
{
    KPFILE_GUARD(f);
    if (f->handle && f->drv == file_drv())
        return os_file_get_fd(static_cast<os_file_t *>(f->handle));
    return 0;
}

int kpfile_pl_fd(kpfile_t *f)
{
    KPFILE_GUARD(f);
    if (!f->handle || f->drv != file_drv())
        return -1;
    return pl_file2fd(static_cast<os_file_t *>(f->handle));
}

u64 kpfile_size(kpfile_t *f)
{
    KPFILE_GUARD(f);
    if (!f->handle || !f->drv->size)
        return UINT64_MAX;
    return f->drv->size(f->handle);
}
