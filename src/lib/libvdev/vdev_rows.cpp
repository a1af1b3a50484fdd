// Driver rows of the four device types. The handles are heap records whose
// address is the file layer's handle word.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_util.h"
#include "libpal/os/os_file_drv.h"
#include "libvdev/vdev.h"
#include "vdev_internal.h"

namespace
{

// zero, random and bad_zero.
struct mem_h {
    i64 pos;
    vdev_info_t *vi;
    uintptr_t spare;
};

// file.
struct file_h {
    vdev_info_t *vi;
    i32 reads; // drives the read delay
    uintptr_t backing;
};

inline mem_h *mh(uintptr_t h)
{
    return reinterpret_cast<mem_h *>(h);
}

inline file_h *fh(uintptr_t h)
{
    return reinterpret_cast<file_h *>(h);
}

const os_file_ops_t &local()
{
    return g_os_file_local_drv;
}

// ---------------------------------------------------------------------------
// zero, random, bad_zero

uintptr_t mem_init(const char *name, os_pflag_t)
{
    vdev_info_t *vi = vdev_find(name);
    if (!vi) {
        errno = ENOENT;
        return 0;
    }
    auto *h = new (std::nothrow) mem_h{0, vi, 0};
    if (!h)
        errno = ENOMEM;
    return reinterpret_cast<uintptr_t>(h);
}

int mem_exit(uintptr_t h)
{
    chk_assert_msg(h, "file", -1);
    delete mh(h);
    return 1;
}

int zero_pread(uintptr_t h, void *buf, u32 len, u64)
{
    chk_assert_msg(h, "file", -1);
    if (len == 0)
        return 0;
    chk_assert_msg(buf, "file && buf", -1);
    memset(buf, 0, len);
    return (int)len;
}

int zero_read(uintptr_t h, void *buf, u32 len)
{
    return zero_pread(h, buf, len, 0);
}

int random_pread(uintptr_t h, void *buf, u32 len, u64)
{
    chk_assert_msg(h, "file", -1);
    if (len == 0)
        return 0;
    chk_assert_msg(buf, "file && buf", -1);
    return memory_random_fast(buf, len);
}

int random_read(uintptr_t h, void *buf, u32 len)
{
    return random_pread(h, buf, len, 0);
}

int bad_pread(uintptr_t h, void *buf, u32 len, u64 off)
{
    chk_assert_msg(h, "file", -1);
    if (len == 0)
        return 0;
    chk_assert_msg(buf, "file && buf", -1);
    if (vdev_bad_range_hit(mh(h)->vi, off, len)) {
        errno = EIO;
        return -1;
    }
    memset(buf, 0, len);
    return (int)len;
}

int bad_read(uintptr_t h, void *buf, u32 len)
{
    chk_assert_msg(h, "file", -1);
    int n = bad_pread(h, buf, len, (u64)mh(h)->pos);
    if (n > 0)
        mh(h)->pos += n;
    return n;
}

int mem_pwrit(uintptr_t h, const void *buf, u32 len, u64)
{
    chk_assert_msg(h && buf, "file && buf", -1);
    return (int)len;
}

int mem_writ(uintptr_t h, const void *buf, u32 len)
{
    return mem_pwrit(h, buf, len, 0);
}

int mem_sync(uintptr_t h)
{
    chk_assert_msg(h, "file", 0);
    return 1;
}

u64 mem_seek(uintptr_t h, u64, int)
{
    chk_assert_msg(h, "file", OS_FILE_BAD_POS);
    return 0;
}

u64 bad_seek(uintptr_t h, u64 off, int whence)
{
    chk_assert_msg(h, "file", OS_FILE_BAD_POS);
    if (whence == SEEK_SET)
        mh(h)->pos = (i64)off;
    return 0;
}

u64 mem_offset(uintptr_t h)
{
    chk_assert_msg(h, "file", OS_FILE_BAD_POS);
    return 0;
}

u64 bad_offset(uintptr_t h)
{
    chk_assert_msg(h, "file", OS_FILE_BAD_POS);
    return (u64)mh(h)->pos;
}

u64 mem_size(uintptr_t h)
{
    chk_assert_msg(h, "file", 0);
    return mh(h)->vi->size;
}

void fill_dev_info(const vdev_info_t *vi, os_file_info_t *info)
{
    info->type = OS_FILE_TYPE_BDEV;
    info->sector_bytes = (u32)vi->sector_bytes;
    memcpy(info->model, vi->info, sizeof(info->model));
    info->model[sizeof(info->model) - 1] = '\0';
}

int mem_ioctl(uintptr_t h, int code, void *buf, u32 len)
{
    chk_assert_msg(h, "file", 0);
    if (code != OS_FILE_GET_INFO)
        return 0;
    chk_assert_msg(buf && len >= sizeof(os_file_info_t), "info", 0);
    auto *info = static_cast<os_file_info_t *>(buf);
    info->size = mh(h)->vi->size;
    info->offset = (u64)mh(h)->pos;
    fill_dev_info(mh(h)->vi, info);
    return 1;
}

// ---------------------------------------------------------------------------
// file: the local-file row on the backing file, with the device's sector
// size and model text.

uintptr_t file_init(const char *name, os_pflag_t flags)
{
    vdev_info_t *vi = vdev_find(name);
    if (!vi) {
        errno = ENOENT;
        return 0;
    }
    // The backing file by its own row: asking the file layer would find
    // this device again.
    uintptr_t b = local().init(name, flags);
    if (!b)
        return 0;
    auto *h = new (std::nothrow) file_h{vi, 0, b};
    if (!h) {
        int e = errno;
        (void)local().exit(b);
        errno = e ? e : ENOMEM;
        return 0;
    }
    return reinterpret_cast<uintptr_t>(h);
}

int file_exit(uintptr_t h)
{
    chk_assert_msg(h, "file", -1);
    int r = local().exit(fh(h)->backing);
    delete fh(h);
    return r;
}

// Successive reads of one handle wait 0, 1, ..., max seconds, then again.
void read_delay(file_h *h)
{
    const auto *d = static_cast<const vdev_delay_t *>(h->vi->priv);
    if (!d)
        return;
    vdev_sleep((u32)h->reads);
    if (++h->reads > d->max_seconds)
        h->reads = 0;
}

int file_read(uintptr_t h, void *buf, u32 len)
{
    chk_assert_msg(h && buf, "file && buf", -1);
    read_delay(fh(h));
    return local().read(fh(h)->backing, buf, len);
}

int file_writ(uintptr_t h, const void *buf, u32 len)
{
    chk_assert_msg(h && buf, "file && buf", -1);
    return local().writ(fh(h)->backing, buf, len);
}

int file_pread(uintptr_t h, void *buf, u32 len, u64 off)
{
    chk_assert_msg(h && buf, "file && buf", -1);
    return local().pread(fh(h)->backing, buf, len, off);
}

int file_pwrit(uintptr_t h, const void *buf, u32 len, u64 off)
{
    chk_assert_msg(h && buf, "file && buf", -1);
    return local().pwrit(fh(h)->backing, buf, len, off);
}

int file_sync(uintptr_t h)
{
    chk_assert_msg(h, "file", 0);
    return local().sync(fh(h)->backing);
}

u64 file_seek(uintptr_t h, u64 off, int whence)
{
    chk_assert_msg(h, "file", OS_FILE_BAD_POS);
    return local().seek(fh(h)->backing, off, whence);
}

u64 file_offset(uintptr_t h)
{
    chk_assert_msg(h, "file", 0);
    return local().offset(fh(h)->backing);
}

u64 file_size(uintptr_t h)
{
    chk_assert_msg(h, "file", 0);
    return local().size(fh(h)->backing);
}

int file_ioctl(uintptr_t h, int code, void *buf, u32 len)
{
    chk_assert_msg(h, "file", 0);
    if (code != OS_FILE_GET_INFO)
        return 0;
    if (!local().ioctl(fh(h)->backing, code, buf, len))
        return 0;
    fill_dev_info(fh(h)->vi, static_cast<os_file_info_t *>(buf));
    return 1;
}

// The slots every type fills; the vector, init2/3, xattr and truncate
// slots stay empty.
struct row_slots_t {
    uintptr_t (*init)(const char *, os_pflag_t);
    int (*exit)(uintptr_t);
    int (*read)(uintptr_t, void *, u32);
    int (*writ)(uintptr_t, const void *, u32);
    int (*pread)(uintptr_t, void *, u32, u64);
    int (*pwrit)(uintptr_t, const void *, u32, u64);
    int (*sync)(uintptr_t);
    u64 (*seek)(uintptr_t, u64, int);
    u64 (*offset)(uintptr_t);
    u64 (*size)(uintptr_t);
    int (*ioctl)(uintptr_t, int, void *, u32);
};

constexpr os_file_ops_t make_row(const char *name, const row_slots_t &s)
{
    os_file_ops_t r{};
    r.name = name;
    r.init = s.init;
    r.exit = s.exit;
    r.read = s.read;
    r.writ = s.writ;
    r.pread = s.pread;
    r.pwrit = s.pwrit;
    r.sync = s.sync;
    r.seek = s.seek;
    r.offset = s.offset;
    r.size = s.size;
    r.ioctl = s.ioctl;
    return r;
}

} // namespace

constinit const os_file_ops_t g_vdev_file_drv =
    make_row("file", {file_init, file_exit, file_read, file_writ, file_pread, file_pwrit, file_sync,
                      file_seek, file_offset, file_size, file_ioctl});

constinit const os_file_ops_t g_vdev_zero_drv =
    make_row("zero", {mem_init, mem_exit, zero_read, mem_writ, zero_pread, mem_pwrit, mem_sync,
                      mem_seek, mem_offset, mem_size, mem_ioctl});

constinit const os_file_ops_t g_vdev_random_drv =
    make_row("random", {mem_init, mem_exit, random_read, mem_writ, random_pread, mem_pwrit,
                        mem_sync, mem_seek, mem_offset, mem_size, mem_ioctl});

constinit const os_file_ops_t g_vdev_bad_zero_drv =
    make_row("bad_zero", {mem_init, mem_exit, bad_read, mem_writ, bad_pread, mem_pwrit, mem_sync,
                          bad_seek, bad_offset, mem_size, mem_ioctl});
