// Built-in driver rows of the file layer: local files over the POSIX
// interface, the standard streams, null, zero and random; and the finder
// slots other layers register.
#include "libpal/os/os_file_drv.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/memory/mem_util.h"
#include "libpal/os/os_file_internal.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/string/str_cmp.h"

// ---------------------------------------------------------------------------
// Finder slots: written at start-up only.

namespace
{
const os_file_drv_finder_t *g_finders[OS_FILE_DRV_FINDER_MAX];
} // namespace

int os_file_drv_finder_add(const os_file_drv_finder_t *finder)
{
    chk_assert(finder && finder->find);
    for (auto &slot : g_finders) {
        if (!slot) {
            slot = finder;
            return 0;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Local files: the handle word is the descriptor plus 1.

namespace
{

inline int fd_of(uintptr_t h)
{
    return (int)(h - 1);
}

uintptr_t lf_init(const char *name, os_pflag_t flags)
{
    int fd = open(name, os_pflag2posix(flags), 0644);
    return fd < 0 ? 0 : (uintptr_t)fd + 1;
}

uintptr_t lf_init2(const char *name, u32 access, u32 share, u32 disposition, u32 flags_attrs)
{
    (void)share;
    (void)flags_attrs;
    // CREATE_NEW maps to O_CREAT|O_EXCL, so an existing object fails with
    // EEXIST in open itself.
    return lf_init(name, os_wflag2pf(access, disposition));
}

uintptr_t lf_init3(const char *name, int posix_flags, int mode)
{
    int fd = open(name, posix_flags | O_CLOEXEC, (mode_t)mode);
    return fd < 0 ? 0 : (uintptr_t)fd + 1;
}

int lf_exit(uintptr_t h)
{
    chk_assert_msg(h, "file", 0);
    return close(fd_of(h)) == 0 ? 1 : 0;
}

// Descriptor transfers, shared by the local-file and standard-stream rows;
// Chk names the handle in the failed-check message ("file" or "h").
constexpr char k_chk_file[] = "file";
constexpr char k_chk_std[] = "h";

template <const char *Chk> int fd_read(uintptr_t h, void *buf, u32 len)
{
    chk_assert_msg(h, Chk, -1);
    chk_assert_msg(buf, "file && data", -1);
    return (int)read(fd_of(h), buf, len);
}

template <const char *Chk> int fd_writ(uintptr_t h, const void *buf, u32 len)
{
    chk_assert_msg(h, Chk, -1);
    chk_assert_msg(buf, "file && data", -1);
    return (int)write(fd_of(h), buf, len);
}

template <const char *Chk> int fd_pread(uintptr_t h, void *buf, u32 len, u64 off)
{
    chk_assert_msg(h, Chk, -1);
    chk_assert_msg(buf, "file && data", -1);
    return (int)pread(fd_of(h), buf, len, (off_t)off);
}

template <const char *Chk> int fd_pwrit(uintptr_t h, const void *buf, u32 len, u64 off)
{
    chk_assert_msg(h, Chk, -1);
    chk_assert_msg(buf, "file && data", -1);
    return (int)pwrite(fd_of(h), buf, len, (off_t)off);
}

int lf_readv(uintptr_t h, const struct iovec *list, int count)
{
    chk_assert_msg(h && list && count > 0, "file && list && size", -1);
    return (int)readv(fd_of(h), list, count);
}

int lf_writv(uintptr_t h, const struct iovec *list, int count)
{
    chk_assert_msg(h && list && count > 0, "file && list && size", -1);
    return (int)writev(fd_of(h), list, count);
}

// The positional vector calls leave the descriptor's position alone, which
// the seek-and-restore dance would only approximate.
int lf_preadv(uintptr_t h, const struct iovec *list, int count, u64 off)
{
    chk_assert_msg(h && list && count > 0, "file && list && size", -1);
    return (int)preadv(fd_of(h), list, count, (off_t)off);
}

int lf_pwritv(uintptr_t h, const struct iovec *list, int count, u64 off)
{
    chk_assert_msg(h && list && count > 0, "file && list && size", -1);
    return (int)pwritev(fd_of(h), list, count, (off_t)off);
}

int lf_sync(uintptr_t h)
{
    chk_assert_msg(h, "file", 0);
    return fsync(fd_of(h)) == 0 ? 1 : 0;
}

int lf_truncate(uintptr_t h, u64 size)
{
    chk_assert_msg(h, "file", 0);
    return ftruncate(fd_of(h), (off_t)size) == 0 ? 1 : 0;
}

u64 lf_seek(uintptr_t h, u64 off, int whence)
{
    chk_assert_msg(h, "file", OS_FILE_BAD_POS);
    off_t r = lseek(fd_of(h), (off_t)off, whence);
    return r < 0 ? OS_FILE_BAD_POS : (u64)r;
}

u64 lf_offset(uintptr_t h)
{
    return lf_seek(h, 0, SEEK_CUR);
}

u64 lf_size(uintptr_t h)
{
    chk_assert_msg(h, "file", OS_FILE_BAD_POS);
    return os_local_file_size(fd_of(h));
}

int lf_ioctl(uintptr_t h, int code, void *buf, u32 len)
{
    chk_assert_msg(h, "file", 0);
    return os_local_file_ioctl(fd_of(h), code, buf, len);
}

} // namespace

constinit const os_file_ops_t g_os_file_local_drv = {
    "file",
    lf_init,
    lf_init2,
    lf_init3,
    nullptr,
    lf_exit,
    fd_read<k_chk_file>,
    fd_writ<k_chk_file>,
    fd_pread<k_chk_file>,
    fd_pwrit<k_chk_file>,
    lf_readv,
    lf_writv,
    lf_preadv,
    lf_pwritv,
    lf_sync,
    lf_truncate,
    lf_seek,
    lf_offset,
    lf_size,
    lf_ioctl,
};

// ---------------------------------------------------------------------------
// Local-file helpers shared with the standard streams.

u64 os_local_file_probe_size(int fd)
{
    // Reads with pread: the descriptor's position never moves, so there is
    // nothing to restore.
    constexpr u64 blk = 4096;
    void *buf = os_malloc((u32)blk);
    if (!buf)
        return 0;
    auto full = [&](u64 at) { return pread(fd, buf, blk, (off_t)at) == (ssize_t)blk; };
    u64 low = 0, off = blk;
    u32 n = 0;
    for (; full(off); off *= 2) {
        low = off;
        if (++n >= 102400 || off > (UINT64_MAX >> 2)) {
            os_free(buf);
            return 0;
        }
    }
    u64 high = off;
    while (low <= high) {
        u64 mid = ((low + high) / 2) & ~(blk - 1);
        if (full(mid))
            low = mid + blk;
        else if (mid >= blk)
            high = mid - blk;
        else
            break;
    }
    if (full(low))
        low += blk;
    os_free(buf);
    return low;
}

u64 os_local_file_size(int fd)
{
    off_t cur = lseek(fd, 0, SEEK_CUR);
    off_t end = lseek(fd, 0, SEEK_END);
    if (cur >= 0)
        lseek(fd, cur, SEEK_SET);
    if (end > 0)
        return (u64)end;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        LOG_X(LOG_DBG | LOG_F_ERRNO, "fstat error: ");
        return OS_FILE_BAD_POS;
    }
    if (S_ISBLK(st.st_mode)) {
        u64 bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) == 0)
            return bytes;
        int ssz = 0;
        unsigned long units = 0;
        if (ioctl(fd, BLKSSZGET, &ssz) != 0)
            return 0;
        if (ioctl(fd, BLKGETSIZE, &units) != 0)
            return 0;
        return (u64)units * 512;
    }
    if (st.st_size > 0)
        return (u64)st.st_size;
    return os_local_file_probe_size(fd);
}

u32 os_local_file_probe_sector(int fd)
{
    // Only regular files are read: a FIFO, socket or terminal would lose the
    // bytes. pread leaves the position alone; the aligned buffer keeps
    // O_DIRECT descriptors readable.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    void *buf = os_aligned_malloc(4096, 4096);
    if (!buf)
        return 0;
    u32 found = 0;
    for (u32 n = 512; n <= 4096; n *= 2) {
        if (pread(fd, buf, n, 0) == (ssize_t)n) {
            found = n;
            break;
        }
    }
    os_aligned_free(buf);
    return found;
}

int os_file_futimes_compat(int fd, const os_file_times_t *t)
{
    // futimes has no "leave unchanged": take the current value for a 0 entry.
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    struct timeval tv[2];
    const os_file_time_t *in[2] = {&t->atime, &t->mtime};
    const struct timespec cur[2] = {st.st_atim, st.st_mtim};
    for (int i = 0; i < 2; i++) {
        if (in[i]->sec == 0) {
            tv[i].tv_sec = cur[i].tv_sec;
            tv[i].tv_usec = cur[i].tv_nsec / 1000;
        } else {
            tv[i].tv_sec = (time_t)in[i]->sec;
            tv[i].tv_usec = (suseconds_t)(in[i]->nsec / 1000);
        }
    }
    return futimes(fd, tv);
}

namespace
{

int lf_get_info(int fd, os_file_info_t *info, u32 len)
{
    chk_assert_msg(info && len >= sizeof(os_file_info_t), "info", 0);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    if (S_ISDIR(st.st_mode)) {
        info->type = OS_FILE_TYPE_DIR;
        info->sector_bytes = 512;
    } else if (S_ISBLK(st.st_mode)) {
        info->type = OS_FILE_TYPE_BDEV;
        int ssz = 0;
        if (ioctl(fd, BLKSSZGET, &ssz) == 0)
            info->sector_bytes = (u32)ssz;
    } else {
        info->type = OS_FILE_TYPE_FILE;
        info->sector_bytes = 0;
    }
    if (info->sector_bytes == 0)
        info->sector_bytes = os_local_file_probe_sector(fd);
    if (info->sector_bytes == 0)
        info->sector_bytes = 512;
    if (st.st_size > 0) {
        info->size = (u64)st.st_size;
    } else {
        u64 sz = os_local_file_size(fd);
        info->size = sz == OS_FILE_BAD_POS ? 0 : sz;
    }
    off_t cur = lseek(fd, 0, SEEK_CUR);
    info->offset = cur < 0 ? OS_FILE_BAD_POS : (u64)cur;
    return 1;
}

int lf_futime(int fd, const os_file_times_t *t, u32 len)
{
    chk_assert_msg(t && len >= sizeof(os_file_times_t), "times", 0);
    struct timespec ts[2];
    const os_file_time_t *in[2] = {&t->atime, &t->mtime};
    for (int i = 0; i < 2; i++) {
        if (in[i]->sec == 0) {
            ts[i].tv_sec = 0;
            ts[i].tv_nsec = UTIME_OMIT;
        } else {
            ts[i].tv_sec = (time_t)in[i]->sec;
            ts[i].tv_nsec = (long)(in[i]->nsec % 1000000000u);
        }
    }
    if (futimens(fd, ts) == 0)
        return 1;
    return os_file_futimes_compat(fd, t) == 0 ? 1 : 0;
}

int lf_flock(int fd, const os_file_flock_t *lk, u32 len)
{
    chk_assert_msg(lk && len >= sizeof(os_file_flock_t), "lock", 0);
    // Open-file-description locks: owned by this open handle, so sessions
    // of one process exclude each other and closing another descriptor of
    // the same file leaves this lock alone.
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    int cmd = F_OFD_SETLKW;
    if (lk->op == OS_FILE_LOCK_UN) {
        fl.l_type = F_UNLCK;
    } else {
        fl.l_type = (lk->op & 0xFu) == OS_FILE_LOCK_SH ? F_RDLCK : F_WRLCK;
        if (lk->op & OS_FILE_LOCK_NB)
            cmd = F_OFD_SETLK;
    }
    fl.l_whence = SEEK_SET;
    fl.l_start = (off_t)lk->offset;
    fl.l_len = (off_t)lk->length;
    int r;
    do {
        r = fcntl(fd, cmd, &fl);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 1 : 0;
}

} // namespace

int os_local_file_ioctl(int fd, int code, void *buf, u32 len)
{
    switch (code) {
    case OS_FILE_GET_INFO:
        return lf_get_info(fd, static_cast<os_file_info_t *>(buf), len);
    case OS_FILE_GET_ERR_CLASS:
        chk_assert_msg(buf, "buf", 0);
        *static_cast<u32 *>(buf) = (u32)os_file_err_class(2, errno);
        return 1;
    case OS_FILE_FSTAT: {
        chk_assert_msg(buf, "buf", 0);
        struct stat st;
        if (fstat(fd, &st) != 0)
            return 0;
        os_stat_from_sys(&st, static_cast<os_stat_t *>(buf));
        return 1;
    }
    case OS_FILE_GET_SPARSE_RANGES:
        LOGE("OS_FILE_GET_SPARSE_RANGES not imp!");
        return 0;
    case OS_FILE_SPARSE_CHECK:
        return 1;
    case OS_FILE_PUNCH_HOLE: {
        chk_assert_msg(buf, "buf", 0);
        const auto *p = static_cast<const os_file_punch_t *>(buf);
        if (p->length == 0)
            return 1;
        int r = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)p->offset,
                          (off_t)p->length);
        return r == 0 ? 1 : 0;
    }
    case OS_FILE_FUTIME:
        return lf_futime(fd, static_cast<const os_file_times_t *>(buf), len);
    case OS_FILE_FLOCK:
        return lf_flock(fd, static_cast<const os_file_flock_t *>(buf), len);
    case OS_FILE_SET_READ_TIMEOUT:
    case OS_FILE_SET_WRITE_TIMEOUT:
        return 1; // kept and applied by the handle (os_file.cpp)
    case OS_FILE_FCHMOD:
        return fchmod(fd, (mode_t)(uintptr_t)buf) == 0 ? 1 : 0;
    case OS_FILE_FCHOWN: {
        chk_assert_msg(buf, "buf", 0);
        const auto *o = static_cast<const os_file_owner_t *>(buf);
        return fchown(fd, (uid_t)o->uid, (gid_t)o->gid) == 0 ? 1 : 0;
    }
    default:
        errno = EPERM;
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Standard streams. A thread may replace a stream's read or write function
// for itself (os_file_set_std_fd_proc); other threads keep the descriptor.

namespace
{

struct std_override_t {
    os_file_read_fn rd[3];
    os_file_writ_fn wr[3];
};
thread_local std_override_t t_std;

template <int FD> uintptr_t std_init(const char *, os_pflag_t)
{
    return FD + 1;
}

// Standard streams and null, zero, random close nothing.
int keep_exit(uintptr_t)
{
    return 1;
}

template <int FD> int std_read(uintptr_t h, void *buf, u32 len)
{
    chk_assert_msg(h, k_chk_std, -1);
    if (t_std.rd[FD])
        return t_std.rd[FD](h, buf, len);
    return fd_read<k_chk_std>(h, buf, len);
}

template <int FD> int std_writ(uintptr_t h, const void *buf, u32 len)
{
    chk_assert_msg(h, k_chk_std, -1);
    if (t_std.wr[FD])
        return t_std.wr[FD](h, buf, len);
    return fd_writ<k_chk_std>(h, buf, len);
}

// The error class of a stream without system errors of its own.
int no_err_class(void *buf)
{
    chk_assert_msg(buf, "buf", 0);
    *static_cast<u32 *>(buf) = 0;
    return 1;
}

int std_ioctl(uintptr_t h, int code, void *buf, u32 len)
{
    chk_assert_msg(h, k_chk_std, 0);
    if (code == OS_FILE_GET_INFO) {
        chk_assert_msg(buf && len >= sizeof(os_file_info_t), "info", 0);
        auto *info = static_cast<os_file_info_t *>(buf);
        struct stat st;
        info->type = OS_FILE_TYPE_STREAM;
        off_t cur = lseek(fd_of(h), 0, SEEK_CUR);
        info->offset = cur < 0 ? OS_FILE_BAD_POS : (u64)cur;
        bool reg = fstat(fd_of(h), &st) == 0 && S_ISREG(st.st_mode);
        info->size = reg ? (u64)st.st_size : OS_FILE_BAD_POS;
        info->sector_bytes = 512;
        return 1;
    }
    if (code == OS_FILE_GET_ERR_CLASS)
        return no_err_class(buf);
    return 0;
}

// A standard-stream row: stdin reads, stdout and stderr write; position,
// size, sync and truncate are the local file's.
template <int FD> constexpr os_file_ops_t std_row(const char *name)
{
    os_file_ops_t r{};
    r.name = name;
    r.init = std_init<FD>;
    r.exit = keep_exit;
    if (FD == 0) {
        r.read = std_read<FD>;
        r.pread = fd_pread<k_chk_std>;
    } else {
        r.writ = std_writ<FD>;
        r.pwrit = fd_pwrit<k_chk_std>;
    }
    r.sync = lf_sync;
    r.truncate = lf_truncate;
    r.seek = lf_seek;
    r.offset = lf_offset;
    r.size = lf_size;
    r.ioctl = std_ioctl;
    return r;
}

constinit const os_file_ops_t k_stdin_drv = std_row<0>("stdin");
constinit const os_file_ops_t k_stdout_drv = std_row<1>("stdout");
constinit const os_file_ops_t k_stderr_drv = std_row<2>("stderr");

// ---------------------------------------------------------------------------
// null, zero, random.

uintptr_t comm_init(const char *, os_pflag_t)
{
    return 1;
}

// Fill: the bytes a read of the zero or random row gives.
template <void (*Fill)(void *, u32)> int fill_read(uintptr_t, void *buf, u32 len)
{
    if (len == 0)
        return 0;
    chk_assert_msg(buf, "buf", -1);
    Fill(buf, len);
    return (int)len;
}

template <void (*Fill)(void *, u32)> int fill_pread(uintptr_t h, void *buf, u32 len, u64)
{
    return fill_read<Fill>(h, buf, len);
}

void fill_zero(void *buf, u32 len)
{
    memset(buf, 0, len);
}

void fill_random(void *buf, u32 len)
{
    (void)memory_random_fast(buf, len);
}

int null_writ(uintptr_t, const void *buf, u32 len)
{
    if (len == 0)
        return 0;
    chk_assert_msg(buf, "buf", -1);
    return (int)len;
}

int null_pwrit(uintptr_t h, const void *buf, u32 len, u64)
{
    return null_writ(h, buf, len);
}

int comm_sync(uintptr_t)
{
    return 1;
}

int comm_truncate(uintptr_t, u64)
{
    return 1;
}

u64 comm_seek(uintptr_t, u64, int)
{
    return 0;
}

u64 comm_offset(uintptr_t)
{
    return 0;
}

int comm_ioctl(uintptr_t, int code, void *buf, u32 len)
{
    if (code == OS_FILE_GET_INFO) {
        chk_assert_msg(buf && len >= sizeof(os_file_info_t), "info", 0);
        auto *info = static_cast<os_file_info_t *>(buf);
        info->type = OS_FILE_TYPE_STREAM;
        info->size = 0;
        info->offset = 0;
        info->sector_bytes = 512;
        return 1;
    }
    if (code == OS_FILE_GET_ERR_CLASS)
        return no_err_class(buf);
    return 0;
}

// The null row writes and discards; the zero and random rows read only.
// All three stand at 0 and are 0 bytes long.
constexpr os_file_ops_t comm_row(const char *name, bool writes, decltype(os_file_ops_t::read) rd,
                                 decltype(os_file_ops_t::pread) prd)
{
    os_file_ops_t r{};
    r.name = name;
    r.init = comm_init;
    r.exit = keep_exit;
    r.read = rd;
    r.pread = prd;
    if (writes) {
        r.writ = null_writ;
        r.pwrit = null_pwrit;
        r.sync = comm_sync;
        r.truncate = comm_truncate;
    }
    r.seek = comm_seek;
    r.offset = comm_offset;
    r.size = comm_offset;
    r.ioctl = comm_ioctl;
    return r;
}

} // namespace

constinit const os_file_ops_t g_os_file_null_drv = comm_row("null", true, nullptr, nullptr);
constinit const os_file_ops_t g_os_file_zero_drv =
    comm_row("zero", false, fill_read<fill_zero>, fill_pread<fill_zero>);
constinit const os_file_ops_t g_os_file_random_drv =
    comm_row("random", false, fill_read<fill_random>, fill_pread<fill_random>);

const os_file_ops_t *os_file_std_drv(int fd)
{
    switch (fd) {
    case 0:
        return &k_stdin_drv;
    case 1:
        return &k_stdout_drv;
    case 2:
        return &k_stderr_drv;
    default:
        return nullptr;
    }
}

int os_file_std_override(const os_file_ops_t *ops, os_file_read_fn rd, os_file_writ_fn wr, int set)
{
    int i = ops == &k_stdin_drv ? 0 : ops == &k_stdout_drv ? 1 : ops == &k_stderr_drv ? 2 : -1;
    if (i < 0)
        return 0;
    if (!set) {
        t_std.rd[i] = nullptr;
        t_std.wr[i] = nullptr;
        return 1;
    }
    // Handing back the row's own slot (a caller restoring what it saw in
    // the row) means "no replacement", never a call to itself.
    if (rd)
        t_std.rd[i] = rd == ops->read ? nullptr : rd;
    if (wr)
        t_std.wr[i] = wr == ops->writ ? nullptr : wr;
    return 1;
}

// ---------------------------------------------------------------------------
// Driver choice.

const os_file_ops_t *os_file_find_drv(const char *name)
{
    for (const auto *f : g_finders) {
        if (!f)
            break;
        if (const os_file_ops_t *ops = f->find(name))
            return ops;
    }
    if (str_starts_with(name, "/dev/") || str_starts_with(name, "\\dev\\")) {
        const char *rest = name + 5;
        const os_file_ops_t *dev_rows[] = {
            &g_os_file_local_drv, &k_stdin_drv,        &k_stdout_drv,        &k_stderr_drv,
            &g_os_file_null_drv,  &g_os_file_zero_drv, &g_os_file_random_drv};
        for (const auto *ops : dev_rows)
            if (strcmp(rest, ops->name) == 0)
                return ops;
    }
    return &g_os_file_local_drv;
}
