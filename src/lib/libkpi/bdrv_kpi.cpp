// Block driver "kpi": the built-in plug-style driver over kpi devices.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "kpi_internal.h"
#include "libblock/bd.h"
#include "libkpi/kpi.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace
{

constexpr u32 kFixedSize = 6; // size kind of a built-in without a type function

struct plug_dev_t {
    kpi_handle_t *h;
    u32 size_kind;
};

void *bdrv_kpi_open(const char *url, bd_open_args_t *args)
{
    bd_dev_t *dev = args->dev;
    kpi_handle_t *k = kpi_open2(url, args->oflag, args->hook, args->access, &dev->err, args->name);
    if (k == nullptr)
        return nullptr;
    auto *p = static_cast<plug_dev_t *>(os_calloc(1, sizeof(plug_dev_t)));
    if (p == nullptr) {
        kpi_close(k);
        VERROR_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    p->h = k;
    p->size_kind = kFixedSize;
    dev->size = kpi_size(k);
    if (dev->sector_size == 0)
        dev->sector_size = (i32)kpi_sector_size(k);
    // Whole sectors only: the sub-drivers take unit-aligned requests.
    dev->dev_type = BD_DEV_TYPE_BDEV;
    return p;
}

int bdrv_kpi_close(void *h)
{
    auto *p = static_cast<plug_dev_t *>(h);
    kpi_close(p->h);
    os_free(p);
    return 0;
}

// The bytes of a request inside the device: 0 past its end, -1 for a
// negative offset.
i64 cut(bd_dev_t *dev, i64 off, u32 len)
{
    if (off < 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "offset=%lld", (long long)off);
        return -1;
    }
    if ((u64)off >= dev->size)
        return 0;
    const u64 left = dev->size - (u64)off;
    return left < len ? (i64)left : (i64)len;
}

int bdrv_kpi_read(bd_dev_t *dev, void *h, i64 off, void *buf, u32 len)
{
    const i64 n = cut(dev, off, len);
    if (n <= 0)
        return (int)n;
    const int got = kpi_pread(static_cast<plug_dev_t *>(h)->h, buf, (u32)n, (u64)off);
    return got < 0 ? -1 : got;
}

int bdrv_kpi_write(bd_dev_t *dev, void *h, i64 off, const void *buf, u32 len)
{
    auto *p = static_cast<plug_dev_t *>(h);
    if (p->size_kind == kFixedSize && off >= 0 && (u64)off > dev->size) {
        LOGE("roffset=%ld > fsize=%ld\n", (long)off, (long)dev->size);
        return 0;
    }
    const i64 n = cut(dev, off, len);
    if (n <= 0)
        return (int)n;
    const int put = kpi_pwrite(p->h, buf, (u32)n, (u64)off);
    return put < 0 ? -1 : put;
}

u64 bdrv_kpi_size(bd_dev_t *dev, void *)
{
    return dev->size;
}

// ---- control codes (the block layer checked the records) ----

int code_pack_type(bd_dev_t *, void *, int, void *rec, u32)
{
    *static_cast<u32 *>(rec) = 0;
    return 0;
}

int code_file_info(bd_dev_t *, void *h, int, void *rec, u32)
{
    auto *p = static_cast<plug_dev_t *>(h);
    auto *info = static_cast<os_file_info_t *>(rec);
    info->type = p->size_kind;
    char text[257];
    (void)kpi_info(p->h, text, sizeof text);
    text[sizeof text - 1] = '\0';
    str_copy_trunc(info->model, "bd_type=kpi", sizeof info->model);
    if (text[0] != '\0') {
        str_safecat2(info->model, sizeof info->model, ";info=");
        str_safecat2(info->model, sizeof info->model, text);
    }
    return 0;
}

int code_fsync(bd_dev_t *, void *h, int, void *, u32)
{
    return kpi_sync(static_cast<plug_dev_t *>(h)->h) == 0 ? 0 : -1;
}

const bd_drv_code_t k_kpi_codes[] = {
    {BD_IOCTL_GET_PACK_TYPE, code_pack_type},
    {BD_IOCTL_GET_FILE_INFO, code_file_info},
    {BD_IOCTL_FSYNC, code_fsync},
};

int bdrv_kpi_exit(void)
{
    return 0;
}

const bd_drv_t g_kpi_drv = {
    BD_DRV_KPI,          nullptr,       "kpi",          nullptr,       0,
    bdrv_kpi_probe,      bdrv_kpi_open, bdrv_kpi_close, bdrv_kpi_read, nullptr,
    bdrv_kpi_write,      nullptr,       bdrv_kpi_size,  nullptr,       bdrv_kpi_exit,
    PL_ROWS(k_kpi_codes)};

} // namespace

int bdrv_kpi_probe(const char *url, u32, void *)
{
    if (kpi_query_has(url, "wcache"))
        return 0;
    if (url_scheme_type(url) != URL_SCHEME_FILE)
        return -1;
    url_text_t path;
    if (url_get_path(url, path, sizeof path) != 0)
        return -1;
    const size_t n = strlen(path);
    return n >= 4 && strcasecmp(path + n - 4, ".kpi") == 0 ? 0 : -1;
}

const bd_drv_t *bdrv_kpi_register(void)
{
    return &g_kpi_drv;
}

void libkpi_bd_init(void)
{
    bd_set_builtin_driver(bdrv_kpi_register());
}
