// The "xattr" row of the file layer: one extended attribute as a small file.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_drv.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_path_open.h"
#include "libpal/os/os_xattr.h"

namespace
{

os_xattr_file_t *rec_of(uintptr_t h)
{
    return reinterpret_cast<os_xattr_file_t *>(h);
}

// An O_PATH descriptor takes none of the f*xattr calls: it is reached
// through its /proc name, and following that name ends at the opened
// object itself (a link opened as such included), never at what the
// object's own name may name by now.
bool is_path_fd(int fd)
{
    const int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_PATH) != 0;
}

int as_int(ssize_t r)
{
    if (r > INT_MAX) {
        errno = E2BIG;
        return -1;
    }
    return int(r);
}

// The attribute calls of a record: on its descriptor, or on its path
// without following a final link.
int rec_get(const os_xattr_file_t *x, void *buf, u32 size)
{
    if (x->fd < 0)
        return os_lgetxattr(x->path, x->attr_name, buf, size);
    void *out = size ? buf : nullptr;
    if (!is_path_fd(x->fd))
        return as_int(fgetxattr(x->fd, x->attr_name, out, size));
    char p[32];
    return as_int(getxattr(os_fd_path(x->fd, p, sizeof p), x->attr_name, out, size));
}

int rec_set(const os_xattr_file_t *x, const void *buf, u32 size)
{
    if (x->fd < 0)
        return os_lsetxattr(x->path, x->attr_name, buf, size, OS_XATTR_SET_ANY);
    const int fl = pl_setxattr_flag_2_os(OS_XATTR_SET_ANY);
    if (!is_path_fd(x->fd))
        return fsetxattr(x->fd, x->attr_name, buf, size, fl);
    char p[32];
    return setxattr(os_fd_path(x->fd, p, sizeof p), x->attr_name, buf, size, fl);
}

// The value's whole bytes into x->value: 0, or -1 with errno (a value that
// grew between the length query and the read fails with ERANGE).
int load_value(os_xattr_file_t *x)
{
    const int len = rec_get(x, nullptr, 0);
    if (len < 0)
        return -1;
    x->value = mem_buf_new(size_t(len));
    if (!x->value) {
        errno = ENOMEM;
        return -1;
    }
    const int got = len ? rec_get(x, x->value->data, u32(len)) : 0;
    if (got < 0)
        return -1;
    mem_buf_set_len(x->value, size_t(got));
    return 0;
}

uintptr_t init_failed(os_xattr_file_t *x)
{
    const int e = errno;
    os_xattr_file_exit(uintptr_t(x));
    errno = e ? e : ENOMEM;
    return 0;
}

} // namespace

int os_xattr_file_exit(uintptr_t h)
{
    os_xattr_file_t *x = rec_of(h);
    chk_assert_msg(x, "h", 0);
    os_free(x->path);
    os_free(x->attr_name);
    mem_buf_free(x->value);
    if (x->fd >= 0)
        close(x->fd);
    os_free(x);
    return 1;
}

uintptr_t os_xattr_file_init(const char *path, const char *kind, const char *attr, u32 flags)
{
    (void)kind;
    if (!path || !*path) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return 0;
    }
    auto *x = static_cast<os_xattr_file_t *>(os_malloc0(sizeof(os_xattr_file_t)));
    if (!x)
        return 0;
    x->fd = -1;
    x->path = os_strdup(path);
    x->attr_name = os_strdup(attr ? attr : "");
    if (!x->path || !x->attr_name) {
        errno = ENOMEM;
        return init_failed(x);
    }
    if (flags & OS_PF_RO) {
        if (load_value(x) != 0)
            return init_failed(x);
    } else if (os_file_touch(path) != 0) {
        return init_failed(x);
    }
    return uintptr_t(x);
}

uintptr_t os_xattr_file_init_fd(int fd, const char *attr, u32 flags)
{
    if (fd < 0) {
        errno = EBADF;
        return 0;
    }
    auto *x = static_cast<os_xattr_file_t *>(os_malloc0(sizeof(os_xattr_file_t)));
    if (!x) {
        close(fd);
        errno = ENOMEM;
        return 0;
    }
    x->fd = fd;
    x->attr_name = os_strdup(attr ? attr : "");
    if (!x->attr_name) {
        errno = ENOMEM;
        return init_failed(x);
    }
    if (flags & OS_PF_RO) {
        if (load_value(x) != 0)
            return init_failed(x);
        return uintptr_t(x);
    }
    // The object exists already; a folder is no attribute file, as by name.
    struct stat st;
    if (fstat(fd, &st) != 0)
        return init_failed(x);
    if (S_ISDIR(st.st_mode)) {
        errno = EACCES;
        return init_failed(x);
    }
    return uintptr_t(x);
}

int os_xattr_file_remove(uintptr_t h)
{
    os_xattr_file_t *x = rec_of(h);
    chk_assert_msg(x, "h", -1);
    if (x->fd < 0)
        return os_lremovexattr(x->path, x->attr_name);
    if (!is_path_fd(x->fd))
        return fremovexattr(x->fd, x->attr_name);
    char p[32];
    return removexattr(os_fd_path(x->fd, p, sizeof p), x->attr_name);
}

// A write handle loaded no value: reading it is refused like reading a
// write-only descriptor.
int os_xattr_file_read(uintptr_t h, void *buf, u32 len)
{
    os_xattr_file_t *x = rec_of(h);
    chk_assert_msg(x && buf, "h && buf", -1);
    if (!x->value) {
        errno = EBADF;
        return -1;
    }
    if (x->pos >= x->value->len)
        return 0;
    const u32 n = std::min(len, x->value->len - x->pos);
    memcpy(buf, x->value->data + x->pos, n);
    x->pos += n;
    return int(n);
}

int os_xattr_file_pread(uintptr_t h, void *buf, u32 len, u64 off)
{
    os_xattr_file_t *x = rec_of(h);
    chk_assert_msg(x && buf, "h && buf", -1);
    if (!x->value) {
        errno = EBADF;
        return -1;
    }
    // A value is at most 64 KiB: an offset past 32 bits is past its end, not
    // a position to wrap to.
    x->pos = off > UINT32_MAX ? x->value->len : u32(off);
    return os_xattr_file_read(h, buf, len);
}

// Returns the count written, as every other row does, so that callers that
// loop until the whole buffer is taken see it taken.
int os_xattr_file_writ(uintptr_t h, const void *buf, u32 len)
{
    os_xattr_file_t *x = rec_of(h);
    chk_assert_msg(x && buf, "h && buf", -1);
    if (len == 0)
        return 0;
    if (len > INT_MAX) {
        errno = E2BIG;
        return -1;
    }
    if (rec_set(x, buf, len) != 0)
        return -1;
    return int(len);
}

int os_xattr_file_pwrit(uintptr_t h, const void *buf, u32 len, u64 off)
{
    os_xattr_file_t *x = rec_of(h);
    chk_assert_msg(x && buf, "h && buf", -1);
    if (off != 0) {
        LOGE("Must be written from scratch and completed in one go.");
        errno = EINVAL;
        return -1;
    }
    x->pos = 0;
    return os_xattr_file_writ(h, buf, len);
}

int os_xattr_file_sync(uintptr_t h)
{
    (void)h;
    return 0;
}

int os_xattr_file_truncate(uintptr_t h, u64 size)
{
    (void)h;
    (void)size;
    return 0;
}

u64 os_xattr_file_seek(uintptr_t h, u64 off, int whence)
{
    (void)h;
    (void)off;
    (void)whence;
    return OS_FILE_BAD_POS;
}

u64 os_xattr_file_offset(uintptr_t h)
{
    os_xattr_file_t *x = rec_of(h);
    chk_assert_msg(x, "h", OS_FILE_BAD_POS);
    return x->pos;
}

u64 os_xattr_file_size(uintptr_t h)
{
    os_xattr_file_t *x = rec_of(h);
    chk_assert_msg(x, "h", OS_FILE_BAD_POS);
    if (!x->value) {
        errno = EBADF;
        return OS_FILE_BAD_POS;
    }
    return x->value->len;
}

int os_xattr_file_ioctl(uintptr_t h, int code, void *buf, u32 len)
{
    os_xattr_file_t *x = rec_of(h);
    chk_assert_msg(x, "h", 0);
    switch (code) {
    case OS_FILE_GET_INFO: {
        if (!buf || len < sizeof(os_file_info_t))
            return 0;
        auto *info = static_cast<os_file_info_t *>(buf);
        info->type = OS_FILE_TYPE_FILE;
        info->size = x->value ? x->value->len : 0;
        info->offset = x->pos;
        info->sector_bytes = 512;
        info->model[0] = '\0';
        return 1;
    }
    case OS_FILE_GET_ERR_CLASS:
        chk_assert_msg(buf, "buf", 0);
        *static_cast<u32 *>(buf) = u32(os_file_err_class(2, errno));
        return 1;
    default:
        return 0; // OS_FILE_SPARSE_CHECK included: never sparse mode
    }
}

const os_file_ops_t g_os_file_xattr_drv = {
    "xattr",
    nullptr,
    nullptr,
    nullptr,
    os_xattr_file_init,
    os_xattr_file_exit,
    os_xattr_file_read,
    os_xattr_file_writ,
    os_xattr_file_pread,
    os_xattr_file_pwrit,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    os_xattr_file_sync,
    os_xattr_file_truncate,
    os_xattr_file_seek,
    os_xattr_file_offset,
    os_xattr_file_size,
    os_xattr_file_ioctl,
};
