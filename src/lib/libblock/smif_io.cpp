#include "smif_io.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "libblock/img_guard.h"
#include "libpal/basic/pl_types.h"
#include "libpal/basic/verr.h"

void (*g_smif_io_judged_hook)(const char *path) = nullptr;

namespace
{

constexpr u64 k_no_end = u64(1) << 62;

// What a file was when its handle was made, shared by the handle and its
// clones: any of them may read it.
struct file_state_t {
    std::atomic<int> refs{1};
    img_stamp_t stamp{};
    std::atomic<bool> touched{false}; // read since the last look
    // What the library's open read, while it opens (one thread).
    img_layout_t layout{};
    bool noting = true;
    // What an open again reads, to be found in layout (smif_io_relearn).
    img_layout_t again{};
    bool relearning = false;
    img_hold_t hold{}; // while the library reads again (smif_io_changed)
};

void state_drop(file_state_t *s)
{
    if (s != nullptr && s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        img_release(&s->hold);
        img_layout_free(&s->layout);
        img_layout_free(&s->again);
        delete s;
    }
}

void note(file_state_t *s, const void *buf, size_t n, u64 off)
{
    if (n == 0)
        return;
    if (s->noting)
        img_layout_note(&s->layout, off, buf, n);
    else if (s->relearning)
        img_layout_note(&s->again, off, buf, n);
}

} // namespace

// The descriptor stays open for the record's life: the library's close and
// open of the handle only move the position back, so a reopen reads the
// same judged file.
struct smif_io_file_t {
    int fd = -1;
    u64 size = 0; // the file's, at the judgement
    bool no_end = false;
    bool open = false;
    i64 pos = 0;
    bool past_end = false;
    file_state_t *state = nullptr;
};

namespace
{

using file_io_t = smif_io_file_t;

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
    if (p != nullptr)
        state_drop(p->state);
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
    p->fd = fcntl(of(src)->fd, F_DUPFD_CLOEXEC, 0);
    if (p->fd < 0) {
        delete p;
        return -1;
    }
    p->size = of(src)->size;
    p->no_end = of(src)->no_end;
    p->state = of(src)->state;
    p->state->refs.fetch_add(1, std::memory_order_relaxed);
    *dst = reinterpret_cast<intptr_t *>(p);
    return 1;
}

int io_open(intptr_t *io, int access, libbfio_error_t **)
{
    file_io_t *p = of(io);
    if (p == nullptr || p->fd < 0 || p->open || (access & LIBBFIO_ACCESS_FLAG_WRITE) != 0)
        return -1;
    p->open = true;
    p->pos = 0;
    return 1;
}

int io_close(intptr_t *io, libbfio_error_t **)
{
    file_io_t *p = of(io);
    if (p == nullptr || !p->open)
        return -1;
    p->open = false;
    return 0;
}

ssize_t io_read(intptr_t *io, uint8_t *buf, size_t size, libbfio_error_t **)
{
    file_io_t *p = of(io);
    if (p == nullptr || !p->open || buf == nullptr || size > SSIZE_MAX || p->pos < 0)
        return -1;
    p->state->touched.store(true, std::memory_order_relaxed);
    if (!p->no_end) {
        // As a plain file reads: short at its end.
        const ssize_t n = img_pread_full(p->fd, buf, size, u64(p->pos));
        if (n > 0) {
            note(p->state, buf, size_t(n), u64(p->pos));
            p->pos += n;
        }
        return n;
    }
    if (size > p->size || (u64)p->pos > p->size - size) {
        p->past_end = true;
        return -1;
    }
    const ssize_t n = img_pread_full(p->fd, buf, size, u64(p->pos));
    if (n < 0)
        return -1;
    if (size_t(n) < size) { // the file shrank since it was judged
        p->past_end = true;
        return -1;
    }
    note(p->state, buf, size, u64(p->pos));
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
    if (p == nullptr || !p->open)
        return -1;
    i64 base = 0;
    if (whence == SEEK_CUR)
        base = p->pos;
    else if (whence == SEEK_END)
        base = i64(p->no_end ? k_no_end : p->size);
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
    return p != nullptr && p->fd >= 0 ? 1 : 0;
}

int io_is_open(intptr_t *io, libbfio_error_t **)
{
    const file_io_t *p = of(io);
    return p != nullptr && p->open ? 1 : 0;
}

int io_get_size(intptr_t *io, size64_t *size, libbfio_error_t **)
{
    const file_io_t *p = of(io);
    if (p == nullptr || p->fd < 0 || size == nullptr)
        return -1;
    // No end the library could cut a cluster short at: reads past the
    // real end fail instead.
    *size = p->no_end ? k_no_end : p->size;
    return 1;
}

file_io_t *file_of(libbfio_handle_t *h)
{
    intptr_t *io = nullptr;
    if (h == nullptr || libbfio_handle_get_io_handle(h, &io, nullptr) != 1 || io == nullptr)
        return nullptr;
    return of(io);
}

} // namespace

int smif_io_open_judged(const char *path, img_stamp_t *stamp)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int fd = img_open_file(path);
    if (fd < 0)
        return fd;
    // Every read compares the stamp (smif_io_changed).
    if (const int rc = img_open_judge(fd, path, true, stamp); rc != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return rc;
    }
    if (g_smif_io_judged_hook != nullptr)
        g_smif_io_judged_hook(path);
    return fd;
}

namespace
{

// A handle on fd with state (one reference, taken: dropped with the handle,
// or at once when NULL is returned, when fd is closed too).
libbfio_handle_t *make_handle(int fd, file_state_t *state, u64 size, bool no_end,
                              smif_io_file_t **file)
{
    auto *p = new (std::nothrow) file_io_t;
    if (p == nullptr) {
        state_drop(state);
        close(fd);
        return nullptr;
    }
    p->state = state;
    p->fd = fd;
    p->size = size;
    p->no_end = no_end;
    libbfio_handle_t *h = nullptr;
    libbfio_error_t *err = nullptr;
    // Managed: the handle frees the record with itself.
    if (libbfio_handle_initialize(&h, reinterpret_cast<intptr_t *>(p), io_free, io_clone, io_open,
                                  io_close, io_read, io_write, io_seek, io_exists, io_is_open,
                                  io_get_size, LIBBFIO_FLAG_IO_HANDLE_MANAGED, &err) != 1) {
        libbfio_error_free(&err);
        close(fd);
        state_drop(p->state);
        delete p;
        return nullptr;
    }
    if (file != nullptr)
        *file = p;
    return h;
}

} // namespace

libbfio_handle_t *smif_io_new(int fd, const img_stamp_t *stamp, bool no_end, smif_io_file_t **file)
{
    if (fd < 0)
        return nullptr;
    if (stamp == nullptr) { // a stamp taken now would come after the reads it judges
        close(fd);
        return nullptr;
    }
    struct stat st;
    // A block device tells its size by its end, not by stat.
    const off_t end = fstat(fd, &st) != 0   ? -1
                      : S_ISBLK(st.st_mode) ? lseek(fd, 0, SEEK_END)
                                            : st.st_size;
    file_state_t *state = end >= 0 ? new (std::nothrow) file_state_t : nullptr;
    if (state == nullptr) {
        close(fd);
        return nullptr;
    }
    state->layout.known = 1; // every read of the library goes through here
    state->stamp = *stamp;
    return make_handle(fd, state, u64(end), no_end, file);
}

void smif_io_free(libbfio_handle_t **h)
{
    if (h != nullptr && *h != nullptr)
        (void)libbfio_handle_free(h, nullptr);
}

libbfio_handle_t *smif_io_pool_share(libbfio_pool_t *pool, int i, libbfio_handle_t *of)
{
    const file_io_t *src = file_of(of);
    const int fd = src != nullptr && src->fd >= 0 ? fcntl(src->fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0)
        return nullptr;
    src->state->refs.fetch_add(1, std::memory_order_relaxed);
    libbfio_handle_t *h = make_handle(fd, src->state, src->size, false, nullptr);
    if (h == nullptr)
        return nullptr;
    if (pool == nullptr || libbfio_pool_set_handle(pool, i, h, LIBBFIO_OPEN_READ, nullptr) != 1) {
        smif_io_free(&h);
        return nullptr;
    }
    return h;
}

libbfio_pool_t *smif_io_pool_new(int count)
{
    libbfio_pool_t *pool = nullptr;
    if (count < 0 || libbfio_pool_initialize(
                         &pool, count, LIBBFIO_POOL_UNLIMITED_NUMBER_OF_OPEN_HANDLES, nullptr) != 1)
        return nullptr;
    return pool;
}

libbfio_handle_t *smif_io_pool_set(libbfio_pool_t *pool, int i, int fd, const img_stamp_t *stamp,
                                   smif_io_file_t **file)
{
    smif_io_file_t *f = nullptr;
    libbfio_handle_t *h = smif_io_new(fd, stamp, false, &f);
    if (h == nullptr)
        return nullptr;
    if (pool == nullptr || libbfio_pool_set_handle(pool, i, h, LIBBFIO_OPEN_READ, nullptr) != 1) {
        smif_io_free(&h);
        return nullptr;
    }
    if (file != nullptr)
        *file = f;
    return h;
}

void smif_io_pool_free(libbfio_pool_t **pool)
{
    if (pool != nullptr && *pool != nullptr)
        (void)libbfio_pool_free(pool, nullptr);
}

int smif_io_take_past_end(libbfio_handle_t *h)
{
    file_io_t *p = file_of(h);
    if (p == nullptr)
        return 0;
    const bool was = p->past_end;
    p->past_end = false;
    return was ? 1 : 0;
}

int smif_io_pread(libbfio_handle_t *h, void *buf, size_t len, u64 off)
{
    const file_io_t *p = file_of(h);
    if (p == nullptr || p->fd < 0 || len > p->size || off > p->size - len)
        return -1;
    p->state->touched.store(true, std::memory_order_relaxed);
    if (img_pread_full(p->fd, static_cast<u8 *>(buf), len, off) != ssize_t(len))
        return -1;
    note(p->state, buf, len, off);
    return 0;
}

u64 smif_io_file_size(libbfio_handle_t *h)
{
    const file_io_t *p = file_of(h);
    return p != nullptr ? p->size : 0;
}

void smif_io_opened(smif_io_file_t *p)
{
    if (p != nullptr)
        p->state->noting = false;
}

int smif_io_changed(smif_io_file_t *p, bool always)
{
    if (p == nullptr || p->fd < 0) {
        errno = EBADF;
        return -1;
    }
    file_state_t *s = p->state;
    // A file not read since the last look costs a load, not a write.
    if (!always && !s->touched.load(std::memory_order_relaxed))
        return 0;
    if (!s->touched.exchange(false, std::memory_order_relaxed) && !always)
        return 0;
    const int rc = img_file_judge(p->fd, &s->stamp, &s->layout, true, &s->hold);
    if (rc < 0)
        s->touched.store(true, std::memory_order_relaxed); // looked at again next time
    return rc;
}

int smif_io_hold(smif_io_file_t *p)
{
    return p != nullptr && p->fd >= 0 ? img_hold(&p->state->hold, p->fd, true) : 0;
}

bool smif_io_held(const smif_io_file_t *p)
{
    return p != nullptr && p->state->hold.held != 0;
}

void smif_io_release(smif_io_file_t *p)
{
    if (p != nullptr)
        img_release(&p->state->hold);
}

int smif_io_relearn(smif_io_file_t *p, bool start)
{
    file_state_t *s = p->state;
    if (start) {
        img_layout_free(&s->again);
        s->again.known = 1;
        s->relearning = true;
        return 1;
    }
    s->relearning = false;
    const int rc = img_layout_within(&s->again, &s->layout);
    img_layout_free(&s->again);
    return rc;
}

libbfio_handle_t *smif_io_twin(libbfio_handle_t *of, smif_io_file_t **file)
{
    const file_io_t *src = file_of(of);
    const int fd = src != nullptr && src->fd >= 0 ? fcntl(src->fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0)
        return nullptr;
    src->state->refs.fetch_add(1, std::memory_order_relaxed);
    return make_handle(fd, src->state, src->size, src->no_end, file);
}

smif_io_file_t *smif_io_file_of(libbfio_handle_t *h)
{
    return file_of(h);
}
