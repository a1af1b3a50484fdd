// Block driver "vdi": VDI images, read-only.
#include <string.h>
#include <strings.h>

#include "libblock/bd.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libvdi/vdi.h"

namespace
{

struct box_t {
    vdi_t *vdi;
};

constexpr u32 kAccess = OS_PF_RO | OS_PF_WO | OS_PF_RW;

int bdrv_vdi_probe(const char *url, u32, void *)
{
    if (url_scheme_type(url) != URL_SCHEME_FILE)
        return -1;
    url_text_t path;
    if (url_get_path(url, path, sizeof path) != 0)
        return -1;
    const size_t n = strlen(path);
    return n >= 4 && strcasecmp(path + n - 4, ".vdi") == 0 ? 0 : -1;
}

void *bdrv_vdi_open(const char *url, bd_open_args_t *args)
{
    bd_dev_t *dev = args->dev;
    if ((args->oflag & kAccess) != OS_PF_RO) {
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE,
                   "oflag=0x%x Only read-only open files are supported", args->oflag);
        return nullptr;
    }
    url_text_t path;
    if (url_get_path(url, path, sizeof path) != 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "no path in the name");
        return nullptr;
    }
    path_clean(path);
    box_t *box = static_cast<box_t *>(os_calloc(1, sizeof(box_t)));
    if (box == nullptr) {
        VERROR_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    // Header and map reads are not sector-aligned: no direct I/O.
    box->vdi = vdi_open(path, args->oflag & ~OS_PF_DIRECT, &dev->err);
    if (box->vdi == nullptr) {
        os_free(box);
        return nullptr;
    }
    dev->size = vdi_size(box->vdi);
    if ((dev->size >> 63) != 0) {
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "failed to get VDI file size");
        (void)vdi_close(box->vdi);
        os_free(box);
        return nullptr;
    }
    dev->dev_type = BD_DEV_TYPE_BDEV; // whole sectors from the block layer
    return box;
}

int bdrv_vdi_close(void *h)
{
    box_t *box = static_cast<box_t *>(h);
    (void)vdi_close(box->vdi);
    os_free(box);
    return 0;
}

int bdrv_vdi_read(bd_dev_t *dev, void *h, i64 off, void *buf, u32 len)
{
    vdi_t *v = static_cast<box_t *>(h)->vdi;
    if (off < 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "offset=%lld", (long long)off);
        return -1;
    }
    if ((u64)off >= dev->size)
        return 0;
    const u64 left = dev->size - (u64)off;
    const u32 n = left < len ? (u32)left : len;
    if (vdi_seek(v, off, 0) < 0) {
        VERROR_SET(&dev->err, VERR_SEEK, "offset=%lld", (long long)off);
        return -1;
    }
    const int got = vdi_read(v, buf, n);
    return got < 0 ? -1 : got;
}

int bdrv_vdi_write(bd_dev_t *dev, void *, i64, const void *, u32)
{
    VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
    return -1;
}

u64 bdrv_vdi_size(bd_dev_t *dev, void *)
{
    return dev->size;
}

int bdrv_vdi_exit(void)
{
    return 0;
}

const bd_drv_t g_vdi_drv = {
    BD_DRV_VDI,        nullptr,       "vdi",          nullptr,       0,
    bdrv_vdi_probe,    bdrv_vdi_open, bdrv_vdi_close, bdrv_vdi_read, nullptr,
    bdrv_vdi_write,    nullptr,       bdrv_vdi_size,  nullptr,       bdrv_vdi_exit,
    bd_image_drv_codes};

} // namespace

const bd_drv_t *bdrv_vdi_register(void)
{
    return &g_vdi_drv;
}

void libvdi_bd_init(void)
{
    bd_set_builtin_driver(bdrv_vdi_register());
}
