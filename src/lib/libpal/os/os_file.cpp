// The file handle: open functions, name normalisation, the I/O and control
// wrappers over the driver row.
#include "libpal/os/os_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_time.h"
#include "libpal/os/os_at.h"
#include "libpal/os/os_devinfo.h"
#include "libpal/os/os_file_drv.h"
#include "libpal/os/os_file_internal.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_xattr.h"
#include "libpal/string/path.h"
#include "libpal/string/str_cmp.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_zz.h"

static_assert(sizeof(os_file_info_t) == 160, "os_file_info_t is the 160-byte info record");
static_assert(sizeof(os_file_times_t) == 48, "os_file_times_t is 48 bytes");
static_assert(sizeof(os_file_flock_t) == 24, "os_file_flock_t is 24 bytes");
static_assert(sizeof(os_file_owner_t) == 8, "os_file_owner_t is 8 bytes");

namespace
{

constexpr u32 k_name_size = 4096;
// The kernel's own cap on one transfer; keeps counts within an int.
constexpr u32 k_max_rw = 0x7ffff000u;

os_file_t *new_handle()
{
    return static_cast<os_file_t *>(os_malloc0(sizeof(os_file_t)));
}

// A new handle for an open of name: NULL with errno for no name or no memory.
os_file_t *new_named_handle(const char *name)
{
    if (!name) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return nullptr;
    }
    os_file_t *f = new_handle();
    if (!f)
        errno = ENOMEM;
    return f;
}

} // namespace

// What a marking for delete-on-close found: the absolute name and the
// folder it led to.
struct os_file_del_t {
    std::string path;
    os_at_t at{-1, ""};
    ~os_file_del_t() { os_at_close(&at); }
};

namespace
{

void drop_del(os_file_t *f)
{
    delete f->del;
    f->del = nullptr;
}

void free_handle(os_file_t *f)
{
    if (!f)
        return;
    drop_del(f);
    os_free(f->name);
    os_free(f);
}

// The folder above the name and the name's own entry, when it is the file
// open at fd. NULL with errno.
os_file_del_t *find_del(const char *name, int fd)
{
    return pl_nothrow<os_file_del_t *>(nullptr, [&]() -> os_file_del_t * {
        std::string path = name != nullptr ? name : "";
        if (!path.empty() && path[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd) == nullptr)
                return nullptr;
            path = std::string(cwd) + (strcmp(cwd, "/") == 0 ? "" : "/") + path;
        }
        auto d = std::make_unique<os_file_del_t>();
        d->path = path;
        if (os_at_open(&d->at, path.c_str()) != 0)
            return nullptr;
        const int same = os_at_is_fd(&d->at, fd);
        if (same != 1) {
            if (same == 0)
                errno = ESTALE;
            return nullptr;
        }
        return d.release();
    });
}

// The removal of a marked local file, before its descriptor closes. 0, or
// -1 with errno when the file stays.
int remove_marked(os_file_t *f)
{
    os_file_del_t *d = f->del;
    if (d == nullptr) {
        errno = EINVAL;
        return -1;
    }
    os_at_scope now;
    if (now.open(d->path.c_str()) != 0)
        return -1;
    if (os_at_same_dir(now->dfd, d->at.dfd) != 1 || os_at_is_fd(&d->at, os_file_get_fd(f)) != 1) {
        errno = ESTALE;
        return -1;
    }
    return os_at_unlink(&d->at, 0);
}

void free_handle_keep_errno(os_file_t *f)
{
    int e = errno;
    free_handle(f);
    errno = e;
}

// Finishes an open whose driver call has run: a handle gets its name, a
// failed open is released with the driver's errno kept.
os_file_t *adopt_handle(os_file_t *f, const char *name)
{
    if (!f->handle) {
        free_handle_keep_errno(f);
        return nullptr;
    }
    f->name = os_strdup(name);
    if (!f->name) {
        (void)os_file_close(f); // the open fails: errno is the report
        errno = ENOMEM;
        return nullptr;
    }
    return f;
}

// Sparse mode starts when asked for with write access and the driver can
// punch holes; its size then is the length to keep.
os_file_t *start_sparse(os_file_t *f, os_pflag_t flags)
{
    if (!(flags & OS_PF_SPARSE_W) || !(flags & (OS_PF_WO | OS_PF_RW)))
        return f;
    if (!f->ops->ioctl || !os_file_sparse_check(f))
        return f;
    u64 size = os_file_size(f);
    if (size == OS_FILE_BAD_POS) {
        int e = errno;
        (void)os_file_close(f); // the open fails: errno is the report
        errno = e;
        return nullptr;
    }
    f->sparse_end = size;
    f->sparse_mode = 1;
    return f;
}

// A list of two or three items: path, kind, attribute name.
os_file_t *open_zz(os_file_t *f, const char *list, const char *const *items, int n,
                   os_pflag_t flags)
{
    const os_file_ops_t *xattr = &g_os_file_xattr_drv;
    if (strcmp(items[1], "X") != 0 || !xattr->init_xattr) {
        free_handle(f);
        os_set_errno_from_verr(VERR_NOT_SUPPORTED);
        return nullptr;
    }
    f->ops = xattr;
    f->handle = xattr->init_xattr(items[0], "X", n == 3 ? items[2] : "", flags);
    if (!f->handle) {
        free_handle_keep_errno(f);
        return nullptr;
    }
    f->name = str_zz_dup(list);
    if (!f->name) {
        int e = errno;
        (void)os_file_close(f); // the open fails: errno is the report
        errno = e ? e : ENOMEM;
        return nullptr;
    }
    return start_sparse(f, flags);
}

os_file_t *open_one(os_file_t *f, const char *name, os_pflag_t flags)
{
    char buf[k_name_size];
    os_file_fmt_name(name, (flags & OS_PF_NAME_NO_FMT) != 0, buf, sizeof(buf));
    f->ops = os_file_find_drv(buf);
    if (!f->ops->init) {
        free_handle(f);
        errno = EPERM;
        return nullptr;
    }
    f->handle = f->ops->init(buf, flags);
    if (!adopt_handle(f, buf))
        return nullptr;
    return start_sparse(f, flags);
}

} // namespace

namespace
{

// Drops a leading "file:\\" and a "\?\" after it; every separator ends as '/'.
void strip_url_prefixes(char *name)
{
    for (char *p = name; *p; p++)
        if (*p == '/')
            *p = '\\';
    const char *start = name;
    if (strncmp(start, "file:\\\\", 7) == 0) {
        start += 7;
        if (strncmp(start, "\\?\\", 3) == 0)
            start += 3;
    }
    if (start != name)
        memmove(name, start, strlen(start) + 1);
    for (char *p = name; *p; p++)
        if (*p == '\\')
            *p = '/';
}

} // namespace

char *os_file_fmt_name(const char *name, int no_fmt, char *out, u32 size)
{
    if (!out || !size)
        return out;
    out[0] = '\0';
    if (!name || str_safecopy(out, size, name))
        return out;
    if (!no_fmt) {
        // Cleaning removes "file://" itself and would leave the "\?\" after
        // it behind as a "?" folder: drop both prefixes first.
        strip_url_prefixes(out);
        path_clean(out);
    }
    strip_url_prefixes(out);
    return out;
}

os_file_t *os_file_open(const char *name, os_pflag_t flags)
{
    os_file_t *f = new_named_handle(name);
    if (!f)
        return nullptr;
    if (flags & OS_PF_NAME_ZZ_END) {
        const char *items[4] = {};
        int n = str_split_zz(name, items, 4, nullptr);
        if (n < 1 || n > 3) {
            free_handle(f);
            os_set_errno_from_verr(VERR_INVALID_PARAMETER);
            return nullptr;
        }
        if (n > 1)
            return open_zz(f, name, items, n, flags);
        name = items[0];
    }
    return open_one(f, name, flags);
}

os_file_t *os_file_open2s(const char *name, os_pflag_t flags, void *unused, verror_t *err)
{
    (void)unused;
    os_file_t *f = os_file_open(name, flags);
    if (!f) {
        int e = errno;
        VERROR_SET(err, os_verr_get(e), "%s", os_strerror(e));
        errno = e;
    }
    return f;
}

namespace
{

// The steps every open takes before its driver call: a new handle, the
// normalised name in buf and its row. NULL with errno set.
os_file_t *begin_open(const char *name, bool no_fmt, char (&buf)[k_name_size])
{
    os_file_t *f = new_named_handle(name);
    if (!f)
        return nullptr;
    os_file_fmt_name(name, no_fmt, buf, sizeof(buf));
    f->ops = os_file_find_drv(buf);
    return f;
}

} // namespace

os_file_t *os_file_open2(const char *name, os_oflag_t flags, int mode)
{
    char buf[k_name_size];
    os_file_t *f = begin_open(name, (mode & OS_PF_NAME_NO_FMT) != 0, buf);
    if (!f)
        return nullptr;
    if (f->ops->init3)
        f->handle = f->ops->init3(buf, os_oflag2posix(flags), mode & ~(int)OS_PF_NAME_NO_FMT);
    else if (f->ops->init)
        f->handle = f->ops->init(buf, os_oflag2pf(flags));
    else
        errno = EPERM;
    return adopt_handle(f, buf);
}

os_file_t *os_file_wopen(const char *name, u32 access, u32 share, void *unused, u32 disposition,
                         u32 flags_attrs)
{
    (void)unused;
    char buf[k_name_size];
    os_file_t *f = begin_open(name, false, buf);
    if (!f)
        return nullptr;
    if (f->ops->init2)
        f->handle = f->ops->init2(buf, access, share, disposition, flags_attrs);
    else if (f->ops->init)
        f->handle = f->ops->init(buf, os_wflag2pf(access, disposition));
    else
        errno = EPERM;
    return adopt_handle(f, buf);
}

os_file_t *os_file_from_fd(int fd, const char *name, os_pflag_t flags)
{
    if (fd < 0) {
        errno = EBADF;
        return nullptr;
    }
    os_file_t *f = new_named_handle(name);
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    if (flags & OS_PF_NAME_ZZ_END) {
        // A list names one attribute of the object behind fd, as os_file_open
        // would by the list's path.
        const char *items[4] = {};
        const int n = str_split_zz(name, items, 4, nullptr);
        if (n < 1 || n > 3 || (n > 1 && strcmp(items[1], "X") != 0)) {
            free_handle(f);
            close(fd);
            os_set_errno_from_verr(n < 1 || n > 3 ? VERR_INVALID_PARAMETER : VERR_NOT_SUPPORTED);
            return nullptr;
        }
        if (n > 1) {
            f->ops = &g_os_file_xattr_drv;
            f->handle = os_xattr_file_init_fd(fd, n == 3 ? items[2] : "", flags);
            if (!f->handle) {
                free_handle_keep_errno(f);
                return nullptr;
            }
            f->name = str_zz_dup(name);
            if (!f->name) {
                (void)os_file_close(f); // the open fails: errno is the report
                errno = ENOMEM;
                return nullptr;
            }
            return start_sparse(f, flags);
        }
        name = items[0];
    }
    f->ops = &g_os_file_local_drv;
    f->handle = (uintptr_t)fd + 1;
    if (!adopt_handle(f, name))
        return nullptr;
    return start_sparse(f, flags);
}

// ---------------------------------------------------------------------------
// I/O wrappers. A row without a slot lacks that operation for its kind of
// file (the null device has no reads, the zero device no writes): the
// call is not supported, which a client may well ask for.

#define CHK_SLOT(slot, ret)                                                                        \
    do {                                                                                           \
        chk_assert_msg(ctx && ctx->ops, "ctx->ops", ret);                                          \
        if (!ctx->ops->slot) {                                                                     \
            errno = EOPNOTSUPP;                                                                    \
            return ret;                                                                            \
        }                                                                                          \
    } while (0)
// A slot every row has: its absence is a fault of the row.
#define CHK_ROW_SLOT(slot, ret)                                                                    \
    chk_assert_msg(ctx && ctx->ops && ctx->ops->slot, "ctx->ops->" #slot, ret)

// ---------------------------------------------------------------------------
// Waits of transfers on objects that may never answer.

namespace
{

// os_file_t.wait_mode: plain calls until a time-out is set; then bounded
// waits, or plain calls for good when the object never makes one wait.
enum : u8 { k_wait_unset = 0, k_wait_plain = 1, k_wait_bounded = 2 };
// How often a wait looks at its thread's check.
constexpr int k_wait_slice_ms = 100;

thread_local os_file_wait_check_fn t_wait_check;
thread_local void *t_wait_arg;

// A FIFO, socket or character device of a local handle turns non-blocking,
// unless its caller chose that already; everything else waits as the
// system does.
u8 wait_mode_of(const os_file_t *f)
{
    if (f->ops != &g_os_file_local_drv)
        return k_wait_plain;
    const int fd = os_file_get_fd(f);
    struct stat st;
    if (fstat(fd, &st) != 0 ||
        !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode)))
        return k_wait_plain;
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || (fl & O_NONBLOCK) != 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0)
        return k_wait_plain;
    return k_wait_bounded;
}

void keep_timeout(os_file_t *f, int code, const void *buf, u32 len)
{
    if (buf == nullptr || len < sizeof(u32))
        return;
    const u32 ms = *static_cast<const u32 *>(buf);
    (code == OS_FILE_SET_READ_TIMEOUT ? f->read_timeout_ms : f->write_timeout_ms) = ms;
    if (f->wait_mode == k_wait_unset) {
        const int e = errno;
        f->wait_mode = wait_mode_of(f);
        errno = e;
    }
}

u64 deadline_of(u32 timeout_ms)
{
    return timeout_ms != 0 ? os_clock_ms() + timeout_ms : 0;
}

// Until fd is ready for events (or hung up, or in error: the next call
// says which): 0, or -1 with ETIMEDOUT past the deadline (0: none),
// ECANCELED when the thread's check says so, or poll's own error.
int wait_ready(int fd, short events, u64 deadline)
{
    for (;;) {
        int slice = k_wait_slice_ms;
        if (deadline != 0) {
            const u64 now = os_clock_ms();
            if (now >= deadline) {
                errno = ETIMEDOUT;
                return -1;
            }
            if (deadline - now < (u64)slice)
                slice = (int)(deadline - now);
        }
        struct pollfd p = {fd, events, 0};
        const int r = poll(&p, 1, slice);
        if (r > 0)
            return 0;
        if (r < 0 && errno != EINTR)
            return -1;
        if (os_file_wait_check() != 0) {
            errno = ECANCELED;
            return -1;
        }
    }
}

bool would_wait(int n)
{
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// One transfer that returns as soon as it moved anything (or failed).
template <typename Call> int bounded_once(os_file_t *f, short events, u32 timeout_ms, Call call)
{
    const u64 deadline = deadline_of(timeout_ms);
    for (;;) {
        const int n = call();
        if (!would_wait(n))
            return n;
        if (errno != EINTR && wait_ready(os_file_get_fd(f), events, deadline) != 0)
            return -1;
    }
}

// A write of len bytes taken whole, as a blocking write would; call(done)
// writes what is left after done bytes. On time-out or failure the count
// taken so far, or -1 when none.
template <typename Call> int bounded_whole(os_file_t *f, u32 len, Call call)
{
    const u64 deadline = deadline_of(f->write_timeout_ms);
    u32 done = 0;
    for (;;) {
        const int n = call(done);
        if (n > 0) {
            done += (u32)n;
            if (done >= len)
                return (int)done;
            continue;
        }
        if (n == 0)
            return (int)done;
        if (!would_wait(n) ||
            (errno != EINTR && wait_ready(os_file_get_fd(f), POLLOUT, deadline) != 0))
            return done > 0 ? (int)done : -1;
    }
}

bool bounded(const os_file_t *f)
{
    return f->wait_mode == k_wait_bounded;
}

} // namespace

void os_file_set_wait_check(os_file_wait_check_fn check, void *arg)
{
    t_wait_check = check;
    t_wait_arg = check != nullptr ? arg : nullptr;
}

int os_file_wait_check(void)
{
    return t_wait_check != nullptr && t_wait_check(t_wait_arg) != 0 ? 1 : 0;
}

namespace
{

// Sparse mode keeps sparse_end at the highest end written, so the truncate
// at close never cuts data off.
int raise_after(os_file_t *ctx, int r, u64 start)
{
    if (r > 0 && ctx->sparse_mode && start != OS_FILE_BAD_POS)
        os_file_sparse_raise(ctx, start + (u64)r);
    return r;
}

// The same for the forms that write at the position: the position after
// the write is its end (append mode included).
int raise_to_position(os_file_t *ctx, int r)
{
    if (r > 0 && ctx->sparse_mode) {
        u64 end = ctx->ops->offset ? ctx->ops->offset(ctx->handle) : OS_FILE_BAD_POS;
        if (end != OS_FILE_BAD_POS)
            os_file_sparse_raise(ctx, end);
    }
    return r;
}

} // namespace

int os_file_read(os_file_t *ctx, void *buf, u32 len)
{
    CHK_SLOT(read, -1);
    if (len > k_max_rw)
        len = k_max_rw;
    if (bounded(ctx))
        return bounded_once(ctx, POLLIN, ctx->read_timeout_ms,
                            [&] { return ctx->ops->read(ctx->handle, buf, len); });
    return ctx->ops->read(ctx->handle, buf, len);
}

int os_file_write(os_file_t *ctx, const void *buf, u32 len)
{
    CHK_SLOT(writ, -1);
    if (ctx->sparse_mode)
        LOGE("sparse_mode, maybe bug!");
    if (len > k_max_rw)
        len = k_max_rw;
    if (!bounded(ctx))
        return raise_to_position(ctx, ctx->ops->writ(ctx->handle, buf, len));
    return raise_to_position(ctx, bounded_whole(ctx, len, [&](u32 done) {
                                 return ctx->ops->writ(
                                     ctx->handle, static_cast<const u8 *>(buf) + done, len - done);
                             }));
}

int os_file_pread(os_file_t *ctx, void *buf, u32 len, u64 off)
{
    CHK_SLOT(pread, -1);
    if (len > k_max_rw)
        len = k_max_rw;
    if (bounded(ctx))
        return bounded_once(ctx, POLLIN, ctx->read_timeout_ms,
                            [&] { return ctx->ops->pread(ctx->handle, buf, len, off); });
    return ctx->ops->pread(ctx->handle, buf, len, off);
}

int os_file_pwrit(os_file_t *ctx, const void *buf, u32 len, u64 off)
{
    CHK_SLOT(pwrit, -1);
    if (len > k_max_rw)
        len = k_max_rw;
    if (ctx->sparse_mode)
        return os_file_sparse_pwrit(ctx, buf, len, off);
    if (bounded(ctx))
        return bounded_whole(ctx, len, [&](u32 done) {
            return ctx->ops->pwrit(ctx->handle, static_cast<const u8 *>(buf) + done, len - done,
                                   off + done);
        });
    return ctx->ops->pwrit(ctx->handle, buf, len, off);
}

int os_file_readv(os_file_t *ctx, const struct iovec *list, int count)
{
    CHK_SLOT(readv, -1);
    if (bounded(ctx))
        return bounded_once(ctx, POLLIN, ctx->read_timeout_ms,
                            [&] { return ctx->ops->readv(ctx->handle, list, count); });
    return ctx->ops->readv(ctx->handle, list, count);
}

int os_file_writv(os_file_t *ctx, const struct iovec *list, int count)
{
    CHK_SLOT(writv, -1);
    if (ctx->sparse_mode)
        LOGE("sparse_mode, maybe bug!");
    if (!bounded(ctx))
        return raise_to_position(ctx, ctx->ops->writv(ctx->handle, list, count));
    return raise_to_position(ctx, bounded_once(ctx, POLLOUT, ctx->write_timeout_ms, [&] {
                                 return ctx->ops->writv(ctx->handle, list, count);
                             }));
}

int os_file_preadv(os_file_t *ctx, const struct iovec *list, int count, u64 off)
{
    CHK_SLOT(preadv, -1);
    if (bounded(ctx))
        return bounded_once(ctx, POLLIN, ctx->read_timeout_ms,
                            [&] { return ctx->ops->preadv(ctx->handle, list, count, off); });
    return ctx->ops->preadv(ctx->handle, list, count, off);
}

int os_file_pwritv(os_file_t *ctx, const struct iovec *list, int count, u64 off)
{
    CHK_SLOT(pwritv, -1);
    if (ctx->sparse_mode)
        LOGE("sparse_mode, maybe bug!");
    if (bounded(ctx))
        return bounded_once(ctx, POLLOUT, ctx->write_timeout_ms,
                            [&] { return ctx->ops->pwritv(ctx->handle, list, count, off); });
    return raise_after(ctx, ctx->ops->pwritv(ctx->handle, list, count, off), off);
}

int os_file_fsync(os_file_t *ctx)
{
    CHK_SLOT(sync, 0);
    return ctx->ops->sync(ctx->handle);
}

int os_file_fsync2(os_file_t *ctx)
{
    return os_file_fsync(ctx) ? 0 : -1;
}

int os_file_ftruncate(os_file_t *ctx, u64 size)
{
    CHK_SLOT(truncate, 0);
    int r = ctx->ops->truncate(ctx->handle, size);
    // The client's new length is the one to keep at close.
    if (r && ctx->sparse_mode)
        ctx->sparse_end = size;
    return r;
}

u64 os_file_seek(os_file_t *ctx, u64 off, int whence)
{
    CHK_SLOT(seek, OS_FILE_BAD_POS);
    return ctx->ops->seek(ctx->handle, off, whence);
}

u64 os_file_offset(os_file_t *ctx)
{
    CHK_SLOT(offset, OS_FILE_BAD_POS);
    return ctx->ops->offset(ctx->handle);
}

u64 os_file_size(os_file_t *ctx)
{
    CHK_SLOT(size, OS_FILE_BAD_POS);
    return ctx->ops->size(ctx->handle);
}

int os_file_ioctl(os_file_t *ctx, int code, void *buf, u32 len)
{
    if (!ctx)
        return 0;
    CHK_SLOT(ioctl, 0);
    // The model starts empty; a driver that knows its device's model (the
    // virtual test devices) fills it, local files get the system's text.
    const bool get_info = code == OS_FILE_GET_INFO && buf && len >= sizeof(os_file_info_t);
    if (get_info)
        static_cast<os_file_info_t *>(buf)->model[0] = '\0';
    int r = ctx->ops->ioctl(ctx->handle, code, buf, len);
    if (r && (code == OS_FILE_SET_READ_TIMEOUT || code == OS_FILE_SET_WRITE_TIMEOUT))
        keep_timeout(ctx, code, buf, len);
    if (r && get_info) {
        auto *info = static_cast<os_file_info_t *>(buf);
        if (ctx->ops == &g_os_file_local_drv)
            os_dev_get_model((int)(ctx->handle - 1), info->model, sizeof(info->model),
                             ctx->name ? ctx->name : "");
        info->model[sizeof(info->model) - 1] = '\0';
    }
    return r;
}

int os_file_close(os_file_t *ctx)
{
    CHK_ROW_SLOT(exit, 0);
    // Sparse mode: the length to keep and the data must reach the disk, or
    // the close fails (the handle is released all the same).
    int kept = 1;
    int kept_errno = 0;
    if (ctx->sparse_mode) {
        kept = os_file_ftruncate(ctx, ctx->sparse_end) && os_file_fsync(ctx);
        kept_errno = errno;
    }
    // An attribute handle removes its attribute, not the file that carries
    // it, through the object it holds (its name may name another by now).
    const bool attr = ctx->ops == &g_os_file_xattr_drv;
    if (attr && ctx->delete_on_close) {
        const int keep = errno;
        (void)os_xattr_file_remove(ctx->handle);
        errno = keep;
    }
    // A local file goes while its descriptor still shows which file it is.
    int del_errno = 0;
    if (!attr && ctx->delete_on_close && remove_marked(ctx) != 0) {
        del_errno = errno != 0 ? errno : EIO;
        LOG_X(LOG_WARN, "close [%s] error: not removed: %s%s\n", ctx->name ? ctx->name : "",
              os_strerror(del_errno),
              del_errno == ESTALE || del_errno == ELOOP ? " (the name no longer leads to this file)"
                                                        : "");
    }
    int r = ctx->ops->exit(ctx->handle);
    int e = errno;
    if (r && !kept) {
        r = 0;
        e = kept_errno;
    }
    if (r && del_errno != 0) {
        r = 0;
        e = del_errno;
    }
    if (!r) {
        errno = e;
        LOG_X(LOG_ERR | LOG_F_ERRNO, "close [%s] error: ", ctx->name ? ctx->name : "");
    }
    free_handle(ctx);
    errno = e;
    return r;
}

int os_file_close2(os_file_t *f)
{
    return os_file_close(f) ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Control-code wrappers.

int os_file_get_info(os_file_t *f, os_file_info_t *info)
{
    return os_file_ioctl(f, OS_FILE_GET_INFO, info, sizeof(*info));
}

int os_file_get_info2(os_file_t *f, os_file_info_t *info)
{
    return os_file_get_info(f, info) ? 0 : -1;
}

int os_file_get_sector_size(os_file_t *f)
{
    os_file_info_t info;
    memset(&info, 0, sizeof(info));
    if (!os_file_get_info(f, &info))
        return -1;
    return (int)info.sector_bytes;
}

int os_file_fstat(os_file_t *f, struct os_stat_t *st)
{
    return os_file_ioctl(f, OS_FILE_FSTAT, st, 128);
}

int os_file_get_sparse_ranges(os_file_t *f, void *buf)
{
    return os_file_ioctl(f, OS_FILE_GET_SPARSE_RANGES, buf, 0);
}

int os_file_sparse_check(os_file_t *f)
{
    return os_file_ioctl(f, OS_FILE_SPARSE_CHECK, nullptr, 0);
}

int os_file_punch_hole(os_file_t *f, const void *data, u64 offset, u64 length)
{
    os_file_punch_t p = {data, offset, length};
    return os_file_ioctl(f, OS_FILE_PUNCH_HOLE, &p, 0);
}

int os_file_futime(os_file_t *f, const os_file_times_t *times)
{
    return os_file_ioctl(f, OS_FILE_FUTIME, const_cast<os_file_times_t *>(times),
                         sizeof(os_file_times_t));
}

int os_file_flock(os_file_t *f, u32 op, u64 offset, u64 length)
{
    os_file_flock_t lk = {op, offset, length};
    return os_file_ioctl(f, OS_FILE_FLOCK, &lk, sizeof(lk));
}

int os_file_set_name(os_file_t *f, const char *name, u32 flags)
{
    os_file_set_name_t rec = {name, flags};
    return os_file_ioctl(f, OS_FILE_SET_NAME, &rec, 8);
}

int os_file_ioctl11(os_file_t *f, void *value)
{
    return os_file_ioctl(f, OS_FILE_IOCTL_11, value, 0);
}

int os_file_fchmod(os_file_t *f, u32 mode)
{
    return os_file_ioctl(f, OS_FILE_FCHMOD, reinterpret_cast<void *>((uintptr_t)mode), 0);
}

int os_file_fchown(os_file_t *f, u32 uid, u32 gid)
{
    os_file_owner_t o = {uid, gid};
    return os_file_ioctl(f, OS_FILE_FCHOWN, &o, sizeof(o));
}

int os_file_read_write_timeout(os_file_t *f, int is_read, u32 ms)
{
    if (ms < 1000) {
        LOGW("timeout=%ds fix=%ds error: too short\n", (int)(ms / 1000), 1);
        ms = 1000;
    } else if (ms > 600000) {
        LOGW("timeout=%ds fix=%ds error: too long\n", (int)(ms / 1000), 600);
        ms = 600000;
    }
    return os_file_ioctl(f, is_read ? OS_FILE_SET_READ_TIMEOUT : OS_FILE_SET_WRITE_TIMEOUT, &ms,
                         sizeof(ms));
}

int os_file_set_read_timeout(os_file_t *f, u32 ms)
{
    return os_file_read_write_timeout(f, 1, ms);
}

int os_file_set_write_timeout(os_file_t *f, u32 ms)
{
    return os_file_read_write_timeout(f, 0, ms);
}

// ---------------------------------------------------------------------------
// Accessors and small helpers.

uintptr_t os_file_get_handle(const os_file_t *f)
{
    return f ? f->handle : 0;
}

int os_file_get_fd(const os_file_t *f)
{
    return (int)(os_file_get_handle(f) - 1);
}

const char *os_file_get_name(const os_file_t *f)
{
    return f ? f->name : nullptr;
}

int os_file_set_del_on_close(os_file_t *f, int on)
{
    chk_assert_msg(f, "f", 0);
    drop_del(f);
    f->delete_on_close = 0;
    if (!on)
        return 1;
    // A local file is removed inside the folder its name leads to now; any
    // other row has no name to remove but its attribute's.
    if (f->ops == &g_os_file_local_drv) {
        f->del = find_del(f->name, os_file_get_fd(f));
        if (f->del == nullptr)
            return 0;
    } else if (f->ops != &g_os_file_xattr_drv) {
        errno = EPERM;
        return 0;
    }
    f->delete_on_close = 1;
    return 1;
}

verr_t os_file_last_verr(void)
{
    return os_verr_get(errno);
}

int os_file_last_vperror(os_file_t *f, verror_t *err)
{
    (void)f;
    int e = errno;
    VERROR_SET(err, os_verr_get(e), "%s", os_strerror(e));
    errno = e;
    return 0;
}

int os_file_set_std_fd_proc(os_file_t *f, uintptr_t handle, os_file_read_fn rd, os_file_writ_fn wr)
{
    if (!f || !f->ops || str_list_find(f->ops->name, "stdin|stdout|stderr", '|') != 0 ||
        !os_file_std_override(f->ops, rd, wr, 1)) {
        LOGE("error: only support stdin|stdout|stderr");
        return 0;
    }
    f->handle = handle;
    return 1;
}

int os_file_clear_std_fd_proc(os_file_t *f)
{
    if (!f || !f->ops)
        return 0;
    return os_file_std_override(f->ops, nullptr, nullptr, 0);
}

int os_file_err_class(int kind, int code)
{
    if (code == 0)
        return 0;
    if (kind == 1) {
        if (code == 55 || code == 2)
            return 2;
        if (code == 23 || code == 1117)
            return 1;
        return 3;
    }
    if (code == ENXIO)
        return 2;
    if (code == EIO)
        return 1;
    return 3;
}

int os_file_zz_kind(const char *list)
{
    if (!list)
        return -1;
    const char *items[4] = {};
    int n = str_split_zz(list, items, 4, nullptr);
    if (n == 1)
        return 0;
    if (n < 2 || n > 3)
        return -1;
    if (strcmp(items[1], "S") == 0)
        return 1;
    if (strcmp(items[1], "A") == 0)
        return 2;
    if (strcmp(items[1], "X") == 0)
        return 3;
    return -1;
}

int os_fd_write_all(int fd, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        p += n;
        len -= size_t(n);
    }
    return 0;
}
