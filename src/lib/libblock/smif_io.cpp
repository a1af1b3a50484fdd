#include "smif_io.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "libpal/basic/pl_types.h"

namespace
{

constexpr u64 k_no_end = u64(1) << 62;

struct file_io_t {
    std::string path;
    int fd = -1;
    u64 size = 0; // the file's, at open
    i64 pos = 0;
    bool past_end = false;
};

file_io_t *of(intptr_t *io)
{
    return reinterpret_cast<file_io_t *>(io);
}

int io_free(intptr_t **io, libbfio_error_t **)
{
    if (io == nullptr)
        return -1;
    file_io_t *p = of(*io);
    if (p != nullptr && p->fd >= 0)
        close(p->fd);
    delete p;
    *io = nullptr;
    return 1;
}

int io_clone(intptr_t **dst, intptr_t *src, libbfio_error_t **)
{
    if (dst == nullptr || src == nullptr)
        return -1;
    auto *p = new (std::nothrow) file_io_t;
    if (p == nullptr)
        return -1;
    p->path = of(src)->path;
    *dst = reinterpret_cast<intptr_t *>(p);
    return 1;
}

int io_open(intptr_t *io, int access, libbfio_error_t **)
{
    file_io_t *p = of(io);
    if (p == nullptr || p->fd >= 0 || (access & LIBBFIO_ACCESS_FLAG_WRITE) != 0)
        return -1;
    const int fd = open(p->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    p->fd = fd;
    p->size = (u64)st.st_size;
    p->pos = 0;
    return 1;
}

int io_close(intptr_t *io, libbfio_error_t **)
{
    file_io_t *p = of(io);
    if (p == nullptr || p->fd < 0)
        return -1;
    const int rc = close(p->fd);
    p->fd = -1;
    return rc == 0 ? 0 : -1;
}

ssize_t io_read(intptr_t *io, uint8_t *buf, size_t size, libbfio_error_t **)
{
    file_io_t *p = of(io);
    if (p == nullptr || p->fd < 0 || buf == nullptr || size > SSIZE_MAX || p->pos < 0)
        return -1;
    if (size > p->size || (u64)p->pos > p->size - size) {
        p->past_end = true;
        return -1;
    }
    size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(p->fd, buf + got, size - got, p->pos + (i64)got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0) { // the file shrank since it was opened
            p->past_end = true;
            return -1;
        }
        got += (size_t)n;
    }
    p->pos += (i64)size;
    return (ssize_t)size;
}

ssize_t io_write(intptr_t *, const uint8_t *, size_t, libbfio_error_t **)
{
    return -1;
}

off64_t io_seek(intptr_t *io, off64_t offset, int whence, libbfio_error_t **)
{
    file_io_t *p = of(io);
    if (p == nullptr || p->fd < 0)
        return -1;
    i64 base = 0;
    if (whence == SEEK_CUR)
        base = p->pos;
    else if (whence == SEEK_END)
        base = (i64)k_no_end;
    else if (whence != SEEK_SET)
        return -1;
    // base is never negative: base + offset cannot overflow below.
    if (offset < 0 ? base + offset < 0 : offset > INT64_MAX - base)
        return -1;
    p->pos = base + offset;
    return p->pos;
}

int io_exists(intptr_t *io, libbfio_error_t **)
{
    const file_io_t *p = of(io);
    return p != nullptr && access(p->path.c_str(), F_OK) == 0 ? 1 : 0;
}

int io_is_open(intptr_t *io, libbfio_error_t **)
{
    const file_io_t *p = of(io);
    return p != nullptr && p->fd >= 0 ? 1 : 0;
}

int io_get_size(intptr_t *io, size64_t *size, libbfio_error_t **)
{
    const file_io_t *p = of(io);
    if (p == nullptr || p->fd < 0 || size == nullptr)
        return -1;
    // No end the library could cut a cluster short at: reads past the
    // real end fail instead.
    *size = k_no_end;
    return 1;
}

} // namespace

libbfio_handle_t *smif_io_new(const char *path)
{
    if (path == nullptr)
        return nullptr;
    auto *p = new (std::nothrow) file_io_t;
    if (p == nullptr)
        return nullptr;
    p->path = path;
    libbfio_handle_t *h = nullptr;
    libbfio_error_t *err = nullptr;
    // Managed: the handle frees the record with itself.
    if (libbfio_handle_initialize(&h, reinterpret_cast<intptr_t *>(p), io_free, io_clone, io_open,
                                  io_close, io_read, io_write, io_seek, io_exists, io_is_open,
                                  io_get_size, LIBBFIO_FLAG_IO_HANDLE_MANAGED, &err) != 1) {
        libbfio_error_free(&err);
        delete p;
        return nullptr;
    }
    return h;
}

int smif_io_take_past_end(libbfio_handle_t *h)
{
    intptr_t *io = nullptr;
    if (h == nullptr || libbfio_handle_get_io_handle(h, &io, nullptr) != 1 || io == nullptr)
        return 0;
    file_io_t *p = of(io);
    const bool was = p->past_end;
    p->past_end = false;
    return was ? 1 : 0;
}

namespace
{

file_io_t *file_of(libbfio_handle_t *h)
{
    intptr_t *io = nullptr;
    if (h == nullptr || libbfio_handle_get_io_handle(h, &io, nullptr) != 1 || io == nullptr)
        return nullptr;
    return of(io);
}

} // namespace

int smif_io_pread(libbfio_handle_t *h, void *buf, size_t len, u64 off)
{
    const file_io_t *p = file_of(h);
    if (p == nullptr || p->fd < 0 || len > p->size || off > p->size - len)
        return -1;
    for (size_t got = 0; got < len;) {
        const ssize_t n = pread(p->fd, static_cast<u8 *>(buf) + got, len - got, i64(off + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        got += size_t(n);
    }
    return 0;
}

u64 smif_io_file_size(libbfio_handle_t *h)
{
    const file_io_t *p = file_of(h);
    return p != nullptr && p->fd >= 0 ? p->size : 0;
}
