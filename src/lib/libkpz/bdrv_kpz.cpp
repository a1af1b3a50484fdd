// Block driver "kpz": a *.kpz image as a block device, written only at its
// end, read anywhere.
#include <string.h>
#include <strings.h>

#include "libblock/bd.h"
#include "libkpz/kpz.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace
{

struct box_t {
    kpz_t *kpz;
};

kpz_t *of(void *h)
{
    return static_cast<box_t *>(h)->kpz;
}

i64 at(kpz_t *k, i64 off)
{
    return off == -1 ? (i64)kpz_get_offset(k) : off;
}

int bdrv_kpz_probe(const char *url, u32, void *)
{
    if (url_scheme_type(url) != URL_SCHEME_FILE)
        return -1;
    url_text_t path;
    if (url_get_path(url, path, sizeof path) != 0)
        return -1;
    const size_t n = strlen(path);
    return n >= 4 && strcasecmp(path + n - 4, ".kpz") == 0 ? 0 : -1;
}

void *bdrv_kpz_open(const char *url, bd_open_args_t *args)
{
    bd_dev_t *dev = args->dev;
    url_text_t path;
    if (url_get_path(url, path, sizeof path) != 0 || path[0] == '\0') {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, nullptr);
        return nullptr;
    }
    path_clean(path);
    // Headers and records are not sector-aligned: no direct I/O.
    kpz_t *k = kpz_open2(path, args->oflag & ~OS_PF_DIRECT, args->access, &dev->err);
    if (k == nullptr)
        return nullptr;
    const u64 size = kpz_size(k);
    if ((size >> 63) != 0) {
        LOGE("kpz_size failed\n");
        kpz_close(k);
        return nullptr;
    }
    box_t *box = static_cast<box_t *>(os_calloc(1, sizeof(box_t)));
    if (box == nullptr) {
        VERROR_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        kpz_close(k);
        return nullptr;
    }
    box->kpz = k;
    dev->size = size;
    dev->own_seek = 1;
    dev->dev_type = BD_DEV_TYPE_FILE; // bytes at any offset, growing at its end
    if (dev->sector_size == 0 && bd_sector_size_valid(kpz_get_sector_size(k)))
        dev->sector_size = (i32)kpz_get_sector_size(k);
    return box;
}

int bdrv_kpz_close(void *h)
{
    kpz_close(of(h));
    os_free(h);
    return 0;
}

int bdrv_kpz_read(bd_dev_t *, void *h, i64 off, void *buf, u32 len)
{
    kpz_t *k = of(h);
    return kpz_pread(k, at(k, off), buf, len);
}

int bdrv_kpz_write(bd_dev_t *, void *h, i64 off, const void *buf, u32 len)
{
    kpz_t *k = of(h);
    return kpz_pwrite(k, at(k, off), buf, len);
}

// len: the block's plain length; extra: the packed length of buf's bytes.
int bdrv_kpz_writez(bd_dev_t *, void *h, i64 off, const void *buf, u32 len, uintptr_t extra)
{
    kpz_t *k = of(h);
    if (extra > UINT32_MAX)
        return -1; // no packed length of a record
    return kpz_pwritez(k, at(k, off), buf, len, (u32)extra);
}

u64 bdrv_kpz_size(bd_dev_t *, void *h)
{
    return kpz_size(of(h));
}

// ---- control codes (the block layer checked the records) ----

int code_fsync(bd_dev_t *, void *h, int, void *, u32)
{
    return kpz_sync(of(h)) == 1 ? 0 : -1;
}

int code_set_pos(bd_dev_t *, void *h, int, void *rec, u32)
{
    return kpz_set_offset(of(h), *static_cast<const u64 *>(rec)) == 0 ? 0 : -1;
}

// The block layer moves a device that keeps its own position here.
int code_seek(bd_dev_t *dev, void *h, int, void *rec, u32)
{
    kpz_t *k = of(h);
    auto *r = static_cast<bd_seek_rec_t *>(rec);
    const u64 base = r->whence == 0   ? 0
                     : r->whence == 1 ? kpz_get_offset(k)
                     : r->whence == 2 ? kpz_size(k)
                                      : UINT64_MAX;
    i64 to = 0;
    if (base > (u64)INT64_MAX || __builtin_add_overflow((i64)base, (i64)r->offset, &to) || to < 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "seek %lld whence %u", (long long)r->offset,
                   r->whence);
        return -1;
    }
    if (kpz_set_offset(k, (u64)to) != 0)
        return -1;
    r->result = (u64)to;
    return 0;
}

int code_ftruncate(bd_dev_t *, void *h, int, void *rec, u32)
{
    return kpz_truncate(of(h), *static_cast<const u64 *>(rec)) == 1 ? 0 : -1;
}

int code_finish_write(bd_dev_t *, void *h, int, void *, u32)
{
    return kpz_woff_cache_write_to_file(of(h)) < 0 ? -1 : 0;
}

int code_pack_type(bd_dev_t *, void *h, int, void *rec, u32)
{
    *static_cast<u32 *>(rec) = kpz_get_pack_type(of(h));
    return 0;
}

int code_get_param(bd_dev_t *dev, void *h, int, void *rec, u32)
{
    kpz_t *k = of(h);
    auto *p = static_cast<bd_kpz_param_t *>(rec);
    p->is_new = (u32)kpz_is_new(k);
    p->pack_type = kpz_get_pack_type(k);
    p->sector_size = (u32)dev->sector_size;
    p->block_len = kpz_get_block_len(k);
    return 0;
}

int code_set_param(bd_dev_t *dev, void *h, int, void *rec, u32)
{
    kpz_t *k = of(h);
    const auto *p = static_cast<const bd_kpz_param_t *>(rec);
    // The library fills the device's record (its error record is the device's).
    if (kpz_set_pack_type(k, p->pack_type) != 0 || kpz_set_block_len(k, p->block_len) != 0)
        return -1;
    if (p->sector_size != 0) {
        if (kpz_set_sector_size(k, p->sector_size) != 0)
            return -1;
        dev->sector_size = (i32)p->sector_size;
    }
    return 0;
}

int code_file_info(bd_dev_t *dev, void *h, int, void *rec, u32)
{
    kpz_t *k = of(h);
    const u64 pos = kpz_get_offset(k);
    if ((pos >> 63) != 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "position %llu", (unsigned long long)pos);
        return -1;
    }
    auto *info = static_cast<os_file_info_t *>(rec);
    info->offset = pos;
    info->type = kpz_file_type(k);
    str_safecopy2(info->model, sizeof info->model, "bd_type=kpz");
    return 0;
}

const bd_drv_code_t k_kpz_codes[] = {
    {BD_IOCTL_FSYNC, code_fsync},
    {BD_IOCTL_SET_POS, code_set_pos},
    {BD_IOCTL_SEEK, code_seek},
    {BD_IOCTL_FTRUNCATE, code_ftruncate},
    {BD_IOCTL_FINISH_WRITE, code_finish_write},
    {BD_IOCTL_GET_PACK_TYPE, code_pack_type},
    {BD_IOCTL_GET_KPZ_PARAM, code_get_param},
    {BD_IOCTL_SET_KPZ_PARAM, code_set_param},
    {BD_IOCTL_GET_FILE_INFO, code_file_info},
};

int bdrv_kpz_exit(void)
{
    return 0;
}

const bd_drv_t g_kpz_drv = {
    BD_DRV_KPZ,          nullptr,         "kpz",          nullptr,       0,
    bdrv_kpz_probe,      bdrv_kpz_open,   bdrv_kpz_close, bdrv_kpz_read, bdrv_kpz_readz,
    bdrv_kpz_write,      bdrv_kpz_writez, bdrv_kpz_size,  nullptr,       bdrv_kpz_exit,
    PL_ROWS(k_kpz_codes)};

} // namespace

int bdrv_kpz_readz(bd_dev_t *dev, void *h, i64 off, void *buf, u32 len, uintptr_t extra)
{
    kpz_t *k = of(h);
    u32 *packed = reinterpret_cast<u32 *>(extra);
    if (packed == nullptr) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "no place for the packed length");
        return -1;
    }
    return kpz_preadz(k, at(k, off), buf, len, packed);
}

const bd_drv_t *bdrv_kpz_register(void)
{
    return &g_kpz_drv;
}

void libkpz_bd_init(void)
{
    bd_set_builtin_driver(bdrv_kpz_register());
}
