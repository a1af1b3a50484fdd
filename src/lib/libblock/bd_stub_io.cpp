// Stand-ins for the read/write paths and control codes until their own
// sources land: plain driver calls, no aligned path, no cipher. The branch
// that brings bd_rw / bd_ioctl deletes this file.
#include <string.h>

#include "libblock/bd.h"

namespace
{

int not_built(bd_dev_t *dev)
{
    VERROR_SET(&dev->err, VERR_NOT_IMPLEMENTED, NULL);
    return -1;
}

} // namespace

int bd_pread(bd_dev_t *dev, void *buf, u32 len, i64 off)
{
    if (bd_is_invalid_handle(dev))
        return -1;
    return dev->drv->bdrv_read(dev, dev->drv_handle, bd_abs_offset(dev, off), buf, len);
}

int bd_pwrite(bd_dev_t *dev, void *buf, u32 len, i64 off)
{
    if (bd_is_invalid_handle(dev))
        return -1;
    if (dev->drv->bdrv_write == NULL)
        return not_built(dev);
    return dev->drv->bdrv_write(dev, dev->drv_handle, bd_abs_offset(dev, off), buf, len);
}

int bd_pread_buf(bd_dev_t *dev, void *buf, u32 len, i64 off)
{
    return bd_pread(dev, buf, len, off);
}
int bd_crypt_check(bd_dev_t *dev, u32, i64)
{
    return not_built(dev);
}
int bd_preadz(bd_dev_t *dev, void *buf, u32 len, u32, i64 off)
{
    return bd_pread(dev, buf, len, off);
}
int bd_pwritez(bd_dev_t *dev, void *buf, u32 len, u32, i64 off)
{
    return bd_pwrite(dev, buf, len, off);
}
int bd_readz(bd_dev_t *dev, void *buf, u32 len, u32)
{
    return bd_read(dev, buf, len);
}
int bd_writez(bd_dev_t *dev, void *buf, u32 len, u32)
{
    return bd_write(dev, buf, len);
}
int bd_pack_match(bd_dev_t *src, bd_dev_t *, bd_pack_match_t *)
{
    return not_built(src);
}
int bd_pack_reset(bd_dev_t *, bd_dev_t *)
{
    return 0;
}
int bd_get_pack_type(bd_dev_t *dev)
{
    return not_built(dev);
}
int bd_kpz_param_get(bd_dev_t *dev, bd_kpz_param_t *)
{
    return not_built(dev);
}

int bd_ioctl(bd_dev_t *dev, int code, void *rec, u32 len)
{
    if (dev == NULL || bd_is_invalid_handle(dev))
        return -1;
    switch (code) {
    case BD_IOCTL_SET_POS:
        return bd_set_offset(dev, (i64) * (u64 *)rec);
    case BD_IOCTL_GET_SECTOR_SIZE:
        *(u32 *)rec = bd_sector_size_valid(dev->sector_size) ? (u32)dev->sector_size : 512;
        return 0;
    case BD_IOCTL_GET_RANGE:
        *(bd_range_t *)rec = bd_range_t{dev->base, dev->length};
        return 0;
    case BD_IOCTL_GET_VERROR:
        verror_copy((verror_t *)rec, &dev->err);
        return 0;
    case BD_IOCTL_GET_NAME:
        *(const char **)rec = dev->name;
        return 0;
    default:
        return dev->drv->bdrv_ioctl(dev, dev->drv_handle, code, rec, len);
    }
}

int bd_fsync(bd_dev_t *dev)
{
    return bd_ioctl(dev, BD_IOCTL_FSYNC, NULL, 0);
}
int bd_ftruncate(bd_dev_t *dev, u64 len)
{
    return bd_ioctl(dev, BD_IOCTL_FTRUNCATE, &len, sizeof len);
}
int bd_get_verror(bd_dev_t *dev, verror_t *verr)
{
    return bd_ioctl(dev, BD_IOCTL_GET_VERROR, verr, sizeof *verr);
}

int bd_get_sector_size(bd_dev_t *dev)
{
    u32 s = 0;
    int rc = bd_ioctl(dev, BD_IOCTL_GET_SECTOR_SIZE, &s, sizeof s);
    return rc < 0 ? rc : (int)s;
}

int bd_get_range(bd_dev_t *dev, bd_range_t *range)
{
    return bd_ioctl(dev, BD_IOCTL_GET_RANGE, range, sizeof *range);
}
int bd_is_file_dev(bd_dev_t *dev)
{
    return not_built(dev);
}
int bd_chain_read(bd_dev_t *dev, const void *, u32, void *, u32)
{
    return not_built(dev);
}
int bd_chain_write(bd_dev_t *dev, const void *, u32, void *, u32)
{
    return not_built(dev);
}
int bd_pwritex_init(bd_dev_t *dev, u32, u32)
{
    return not_built(dev);
}
int bd_pwritex(bd_dev_t *dev, u32, u32, i64)
{
    return not_built(dev);
}
int bd_get_info(bd_dev_t *dev, os_file_info_t *info)
{
    return bd_ioctl(dev, BD_IOCTL_GET_FILE_INFO, info, sizeof *info);
}
int bd_get_dev_info(bd_dev_t *dev, bd_dev_info_t *)
{
    return not_built(dev);
}
int bd_kpi_cache_name(const char *, char *, u32)
{
    return -1;
}
int bd_raw_info_fill(bd_dev_t *dev, os_file_info_t *)
{
    return not_built(dev);
}
int bd_dev_info_fill(bd_dev_t *dev, bd_dev_info_t *)
{
    return not_built(dev);
}

i64 bd_abs_offset(bd_dev_t *dev, i64 off)
{
    if (off == -1) {
        if (dev->own_seek)
            return -1;
        off = (i64)dev->pos;
    }
    return off + (i64)dev->base;
}

u64 bd_rel_offset(bd_dev_t *dev, u64 d)
{
    return d < dev->base ? 0 : d - dev->base;
}

int bd_set_offset(bd_dev_t *dev, i64 off)
{
    if (off == -1) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, NULL);
        return -1;
    }
    u64 d = (u64)off + dev->base;
    if (dev->own_seek &&
        dev->drv->bdrv_ioctl(dev, dev->drv_handle, BD_IOCTL_SET_POS, &d, sizeof d) < 0)
        return -1;
    dev->pos = bd_rel_offset(dev, d);
    return 0;
}

int bd_seek(bd_dev_t *dev, i64 off)
{
    return bd_set_offset(dev, off);
}
i64 bd_seek2(bd_dev_t *dev, i64, int)
{
    return not_built(dev);
}
i64 bd_tell(bd_dev_t *dev)
{
    return (i64)dev->pos;
}
int bd_extend_test(bd_dev_t *dev, i64, u32)
{
    return not_built(dev);
}
int bd_hash_init(bd_dev_t *dev, const bd_hash_param_t *)
{
    return not_built(dev);
}
int bd_hash_cal(bd_dev_t *dev, i64, u32, char *, u32)
{
    return not_built(dev);
}
int bd_hash_digest(bd_dev_t *dev, u32, void *, u32)
{
    return not_built(dev);
}
int bd_hash_blocks(bd_dev_t *dev, char *, u32)
{
    return not_built(dev);
}
int bd_count_init(bd_dev_t *dev, const bd_bcount_param_t *)
{
    return not_built(dev);
}
int bd_count_cal(bd_dev_t *dev, i64, u32, char *, u32)
{
    return not_built(dev);
}
void bd_release_ctx(bd_dev_t *dev)
{
    pwritex_free(&dev->pwx);
}

int bd_sector_size_valid(i64 size)
{
    return size == 512 || size == 1024 || size == 2048 || size == 4096;
}
u32 bd_sector_size_by_index(int idx)
{
    return idx >= 1 && idx <= 4 ? 256u << idx : 0;
}
const char *bd_sector_size_list(void)
{
    return BD_SECTOR_SIZES;
}
u32 bd_size_type_of(u32)
{
    return BLOCK_SIZE_UNLIMITED;
}
const char *bd_size_type_name(u32)
{
    return "error size type";
}
