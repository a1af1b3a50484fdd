// Control codes of a block handle: the codes the layer answers from the
// handle, the ones it prepares itself (pattern, hashing, byte counts,
// chains) and the rest handed to the driver; position within the range.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bd_io_int.h"
#include "libpal/basic/pl_rows.h"
#include "libpal/hash/crc.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/pwritex.h"
#include "liblog/log.h"

namespace
{

bool is_remote(const bd_dev_t *dev)
{
    return dev->drv->type == BD_DRV_KPMO;
}

// Work the remote server would do on its own bytes: right only when they
// are the handle's bytes, i.e. no cipher in between and no range to keep.
bool remote_can_serve(const bd_dev_t *dev)
{
    return is_remote(dev) && dev->cipher == nullptr && dev->base == 0 && !dev->range_fixed;
}

// The device's bytes are the bytes of the driver's file: nothing maps or
// enciphers them on the way.
bool bytes_are_the_files(const bd_dev_t *dev)
{
    return dev->cipher == nullptr && dev->base == 0 && !dev->range_fixed;
}

// The driver's row answers; a code without one goes to its switch or its
// own refusal, else -37.
int drv_ioctl(bd_dev_t *dev, int code, void *rec, u32 len)
{
    int rc;
    if (const bd_drv_code_t *row = bd_drv_code_find(dev->drv, code))
        rc = bd_drv_code_run(row, dev, dev->drv_handle, code, rec, len);
    else if (dev->drv->bdrv_ioctl != nullptr)
        rc = dev->drv->bdrv_ioctl(dev, dev->drv_handle, code, rec, len);
    else {
        VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
        return -1;
    }
    return rc < 0 ? -1 : rc;
}

// Callbacks for the engines that use the handle as their file.
int cb_pread(void *ctx, void *buf, u32 len, u64 off)
{
    if (off > (u64)INT64_MAX)
        return -1;
    return bd_pread((bd_dev_t *)ctx, buf, len, (i64)off);
}

int cb_pwrite(void *ctx, const void *buf, u32 len, u64 off)
{
    auto *dev = (bd_dev_t *)ctx;
    if (off > (u64)INT64_MAX)
        return -1;
    if (dev->cipher == nullptr)
        return bd_pwrite(dev, const_cast<void *>(buf), len, (i64)off);
    // The cipher works in place: the caller's block (a pattern reused for
    // every block, a chain request) must stay plain.
    std::vector<u8> tmp;
    try {
        tmp.assign((const u8 *)buf, (const u8 *)buf + len);
    } catch (const std::bad_alloc &) {
        VERROR_SET(&dev->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    return bd_pwrite(dev, tmp.data(), len, (i64)off);
}

void cb_error(void *ctx, verror_t *err)
{
    bd_get_verror((bd_dev_t *)ctx, err);
}

void cb_px_error(void *ctx, void *err)
{
    bd_get_verror((bd_dev_t *)ctx, (verror_t *)err);
}

const file_chain_ops_t kChainOps = {cb_pread, cb_pwrite, cb_error};

// Chains run through the handle's own read and write: offsets stay inside
// the range and an enciphered device deciphers and enciphers (or refuses
// requests that are not in whole units).
int chain_run(bd_dev_t *dev, int code, void *rec)
{
    auto *r = (bd_chain_rec_t *)rec;
    // The engine copies the handle's record into its own on a failed piece.
    verror_t err;
    verror_clear(&err);
    int n = code == BD_IOCTL_CHAIN_READ
                ? file_chain_cpread_buf(dev, &kChainOps, r->req, r->req_len, r->reply,
                                        r->reply_size, &err)
                : file_chain_cpwrite_buf(dev, &kChainOps, r->req, r->req_len, r->reply,
                                         r->reply_size, &err);
    if (n < 0)
        verror_copy(&dev->err, &err);
    return n < 0 ? -1 : n;
}

// Value of key in a ";"-separated key=value text, cut to size - 1.
void kv_value(const char *text, const char *key, char *out, size_t size)
{
    out[0] = '\0';
    size_t klen = strlen(key);
    const char *p = text;
    while (*p != '\0') {
        const char *end = strchr(p, ';');
        size_t item = end ? (size_t)(end - p) : strlen(p);
        if (item > klen && strncmp(p, key, klen) == 0 && p[klen] == '=') {
            size_t vlen = std::min(item - klen - 1, size - 1);
            memcpy(out, p + klen + 1, vlen);
            out[vlen] = '\0';
            return;
        }
        if (end == nullptr)
            break;
        p = end + 1;
    }
}

bool has_bd_type(const char *info)
{
    return strncmp(info, "bd_type=", 8) == 0;
}

void reduce_info_text(os_file_info_t *fi)
{
    if (!has_bd_type(fi->model))
        return;
    char v[sizeof(fi->model)];
    kv_value(fi->model, "info", v, sizeof(v));
    snprintf(fi->model, sizeof(fi->model), "%s", v);
}

} // namespace

int bd_raw_info_fill(bd_dev_t *dev, os_file_info_t *fi)
{
    memset(fi, 0, sizeof(*fi));
    if (drv_ioctl(dev, BD_IOCTL_GET_FILE_INFO, fi, sizeof(*fi)) < 0)
        return -1;
    fi->model[sizeof(fi->model) - 1] = '\0';
    // A size the driver cannot read (a pipe) leaves the driver's own answer.
    if (const u64 size = bd_size(dev); size != UINT64_MAX)
        fi->size = size;
    if (!dev->own_seek)
        fi->offset = dev->pos;
    else
        fi->offset = bd_rel_offset(dev, fi->offset);
    fi->sector_bytes = (u32)dev->sector_size;
    return 0;
}

namespace
{

int ftruncate_rel(bd_dev_t *dev, int, void *rec, u32)
{
    u64 want = *(u64 *)rec;
    u64 end;
    // A bounded range cannot change its length; an open-ended one ends at
    // the device end, so its length maps to base + length there.
    if (bd_range_end(dev, &end)) {
        VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, "truncate of a fixed range (length %llu)",
                   (unsigned long long)dev->length);
        return -1;
    }
    // At base 0 the length reaches the driver as given, for its own check.
    if (dev->base != 0 && want > (u64)INT64_MAX - dev->base) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "length %llu", (unsigned long long)want);
        return -1;
    }
    u64 abs = dev->base + want;
    return drv_ioctl(dev, BD_IOCTL_FTRUNCATE, &abs, sizeof(abs));
}

} // namespace

// ---- sector sizes and size types ----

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

u32 bd_size_type_of(u32 dev_type)
{
    if (dev_type == 5 || dev_type == 6)
        return BLOCK_SIZE_FIXED;
    if (dev_type == 2)
        return BLOCK_SIZE_EXTENSIBLE;
    return BLOCK_SIZE_UNLIMITED;
}

const char *bd_size_type_name(u32 size_type)
{
    switch (size_type) {
    case BLOCK_SIZE_FIXED:
        return "fixed size type";
    case BLOCK_SIZE_EXTENSIBLE:
        return "extensible size type";
    case BLOCK_SIZE_UNLIMITED:
        return "unlimited size type";
    default:
        return "error size type";
    }
}

int bd_dev_info_fill(bd_dev_t *dev, bd_dev_info_t *info)
{
    os_file_info_t fi;
    memset(info, 0, sizeof(*info));
    if (bd_raw_info_fill(dev, &fi) < 0)
        return -1;
    info->dev_type = fi.type;
    info->size_type = bd_size_type_of(fi.type);
    info->sector_size = bd_sector_size_valid(fi.sector_bytes) ? fi.sector_bytes : 512;
    info->base = dev->base;
    info->size = fi.size;
    info->pos = fi.offset;
    info->size_type_name = bd_size_type_name(info->size_type);
    if (has_bd_type(fi.model)) {
        kv_value(fi.model, "bd_type", info->bd_type, sizeof(info->bd_type));
        kv_value(fi.model, "info", info->info, sizeof(info->info));
    } else {
        snprintf(info->info, sizeof(info->info), "%s", fi.model);
    }
    if (info->bd_type[0] == '\0') {
        const char *t = fi.type == 3   ? "dev"
                        : fi.type == 5 ? "disk"
                        : fi.type == 6 ? "bdev"
                                       : "file";
        snprintf(info->bd_type, sizeof(info->bd_type), "%s", t);
    }
    return 0;
}

namespace
{

// ---- the layer's rows ----

int kpi_cache_name(bd_dev_t *, int, void *rec, u32)
{
    auto *r = (bd_kpi_name_rec_t *)rec;
    if (r->name == nullptr || r->out == nullptr)
        return -1;
    u32 crc = hash_crc32(r->name, (u32)strlen(r->name), 0);
    int n = snprintf(r->out, r->out_size, "%x.cache", crc);
    return n < 0 || (u32)n >= r->out_size ? -1 : 0;
}

// A driver with its own answer (the remote driver: its server's) gives it;
// elsewhere the layer answers for the work it does itself.
int hash_types(bd_dev_t *dev, int code, void *rec, u32 len)
{
    if (bd_drv_code_find(dev->drv, code) != nullptr)
        return drv_ioctl(dev, code, rec, len);
    *(u64 *)rec = BD_HASH_TYPES_LOCAL;
    return 0;
}

int chain_supported(bd_dev_t *dev, int code, void *rec, u32 len)
{
    if (bd_drv_code_find(dev->drv, code) != nullptr)
        return drv_ioctl(dev, code, rec, len);
    *(u32 *)rec = dev->drv->type == BD_DRV_FILE ? 1 : 0;
    return 0;
}

int pwritex_prepare(bd_dev_t *dev, int code, void *rec, u32 len)
{
    if (remote_can_serve(dev))
        return drv_ioctl(dev, code, rec, len);
    auto *r = (bd_pwritex_init_rec_t *)rec;
    if (pwritex_init(&dev->pwx, dev, (i32)r->pattern, r->block_size) < 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "pattern=%u block_size=%u", r->pattern,
                   r->block_size);
        return -1;
    }
    dev->pwx.write = cb_pwrite;
    dev->pwx.vperror = cb_px_error;
    dev->pwx.err = &dev->err;
    return 0;
}

int pwritex_run(bd_dev_t *dev, int code, void *rec, u32 len)
{
    if (remote_can_serve(dev))
        return drv_ioctl(dev, code, rec, len);
    auto *r = (bd_pwritex_rec_t *)rec;
    if (dev->pwx.buf == nullptr) {
        VERROR_SET(&dev->err, VERR_WRONG_ORDER, "pattern writer not prepared");
        return -1;
    }
    i64 n = pwritex_exec(&dev->pwx, r->length, r->offset);
    if (n != (i64)r->length) {
        if (n >= 0)
            VERROR_SET(&dev->err, VERR_WRITE_ERROR, "pattern write: %lld of %u bytes", (long long)n,
                       r->length);
        return -1;
    }
    return 0;
}

int chain(bd_dev_t *dev, int code, void *rec, u32 len)
{
    if (remote_can_serve(dev))
        return drv_ioctl(dev, code, rec, len);
    return chain_run(dev, code, rec);
}

int set_pos(bd_dev_t *dev, int, void *rec, u32)
{
    return bd_set_offset(dev, *(i64 *)rec);
}

// Position, sector size and size type come from the device information.
int info_word(bd_dev_t *dev, int code, void *rec, u32)
{
    bd_dev_info_t info;
    if (bd_dev_info_fill(dev, &info) < 0)
        return -1;
    if (code == BD_IOCTL_GET_POS)
        *(u64 *)rec = info.pos;
    else
        *(u32 *)rec = code == BD_IOCTL_GET_SECTOR_SIZE ? info.sector_size : info.size_type;
    return 0;
}

int get_range(bd_dev_t *dev, int, void *rec, u32)
{
    auto *r = (bd_range_t *)rec;
    r->base = dev->base;
    r->length = dev->length;
    return 0;
}

int get_file_info(bd_dev_t *dev, int, void *rec, u32)
{
    auto *fi = (os_file_info_t *)rec;
    if (bd_raw_info_fill(dev, fi) < 0)
        return -1;
    reduce_info_text(fi);
    return 0;
}

int get_dev_info(bd_dev_t *dev, int, void *rec, u32)
{
    return bd_dev_info_fill(dev, (bd_dev_info_t *)rec);
}

int get_verror(bd_dev_t *dev, int, void *rec, u32)
{
    verror_copy((verror_t *)rec, &dev->err);
    return 0;
}

int get_name(bd_dev_t *dev, int, void *rec, u32)
{
    *(const char **)rec = dev->name;
    return 0;
}

int flock_abs(bd_dev_t *dev, int code, void *rec, u32)
{
    os_file_flock_t abs = *(const os_file_flock_t *)rec;
    if (abs.offset > UINT64_MAX - dev->base) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "offset=%llu",
                   (unsigned long long)abs.offset);
        return -1;
    }
    abs.offset += dev->base;
    return drv_ioctl(dev, code, &abs, sizeof(abs));
}

int get_os_file(bd_dev_t *dev, int code, void *rec, u32 len)
{
    // Elsewhere a caller would read past the range or around the cipher.
    if (!bytes_are_the_files(dev)) {
        VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
        return -1;
    }
    return drv_ioctl(dev, code, rec, len);
}

// Runs are told in the driver's bytes: through a cipher a hole reads as
// something else, and the range ends where the caller's device does.
int zero_run(bd_dev_t *dev, int code, void *rec, u32 len)
{
    auto *r = (bd_zero_run_t *)rec;
    r->run = 0;
    r->zero = 0;
    if (dev->cipher != nullptr) {
        VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
        return -1;
    }
    const u64 size = bd_size(dev);
    if (r->offset >= size || r->length == 0)
        return 0;
    bd_zero_run_t abs = *r;
    abs.length = std::min(r->length, size - r->offset);
    abs.offset = r->offset + dev->base;
    if (drv_ioctl(dev, code, &abs, std::max<u32>(len, sizeof(abs))) < 0)
        return -1;
    r->run = std::min(abs.run, abs.length);
    r->zero = r->run > 0 && abs.zero != 0;
    return 0;
}

enum : u32 {
    LAYER = 1u << 0,     // the row's handler answers, asking the driver on its way
    DRIVER = 1u << 1,    // the driver answers the record as given
    NO_HANDLE = 1u << 2, // answered without a handle
};

// One row per control code; size: the least record length (0: none needed).
struct code_row_t {
    u32 code;
    const char *name;
    u32 size;
    u32 flags;
    int (*fn)(bd_dev_t *dev, int code, void *rec, u32 len);
};

#define ROW(code, size, flags, fn)                                                                 \
    {                                                                                              \
        BD_IOCTL_##code, #code, (u32)(size), flags, fn                                             \
    }
const code_row_t k_rows[] = {
    ROW(FSYNC, 0, DRIVER, nullptr),
    ROW(SET_POS, sizeof(u64), LAYER, set_pos),
    ROW(SEEK, sizeof(bd_seek_rec_t), DRIVER, nullptr),
    ROW(GET_POS, sizeof(u64), LAYER, info_word),
    ROW(FTRUNCATE, sizeof(u64), LAYER, ftruncate_rel),
    ROW(GET_SECTOR_SIZE, sizeof(u32), LAYER, info_word),
    ROW(GET_SIZE_TYPE, sizeof(u32), LAYER, info_word),
    ROW(FINISH_WRITE, 0, DRIVER, nullptr),
    ROW(GET_PACK_TYPE, sizeof(u32), DRIVER, nullptr),
    ROW(GET_KPZ_PARAM, sizeof(bd_kpz_param_t), DRIVER, nullptr),
    ROW(SET_KPZ_PARAM, sizeof(bd_kpz_param_t), DRIVER, nullptr),
    ROW(GET_RANGE, sizeof(bd_range_t), LAYER, get_range),
    ROW(CHAIN_SUPPORTED, sizeof(u32), LAYER, chain_supported),
    ROW(CHAIN_READ, sizeof(bd_chain_rec_t), LAYER, chain),
    ROW(CHAIN_WRITE, sizeof(bd_chain_rec_t), LAYER, chain),
    ROW(PWRITEX, sizeof(bd_pwritex_rec_t), LAYER, pwritex_run),
    ROW(HASH_INIT, sizeof(bd_hash_param_t), DRIVER, nullptr),
    ROW(HASH_CAL, sizeof(bd_cal_rec_t), DRIVER, nullptr),
    ROW(HASH_GET, sizeof(bd_hash_get_rec_t), DRIVER, nullptr),
    ROW(HASH_GET_BLOCKS, sizeof(bd_hash_get_rec_t), DRIVER, nullptr),
    ROW(BCOUNT_INIT, sizeof(bd_bcount_param_t), DRIVER, nullptr),
    ROW(BCOUNT_CAL, sizeof(bd_cal_rec_t), DRIVER, nullptr),
    ROW(PWRITEX_INIT, sizeof(bd_pwritex_init_rec_t), LAYER, pwritex_prepare),
    ROW(HASH_TYPES, sizeof(u64), LAYER, hash_types),
    ROW(GET_FILE_INFO, sizeof(os_file_info_t), LAYER, get_file_info),
    ROW(GET_DEV_INFO, sizeof(bd_dev_info_t), LAYER, get_dev_info),
    ROW(GET_VERROR, sizeof(verror_t), LAYER, get_verror),
    ROW(GET_NAME, sizeof(const char *), LAYER, get_name),
    ROW(KPI_CACHE_NAME, sizeof(bd_kpi_name_rec_t), LAYER | NO_HANDLE, kpi_cache_name),
    ROW(FLOCK, sizeof(os_file_flock_t), LAYER, flock_abs),
    ROW(FSTAT, sizeof(os_stat_t), DRIVER, nullptr),
    ROW(FUTIME, sizeof(os_file_times_t), DRIVER, nullptr),
    ROW(SET_FILE_FSTAT, sizeof(os_file_attr_t), DRIVER, nullptr),
    ROW(GET_OS_FILE, sizeof(os_file_t *), LAYER, get_os_file),
    ROW(SET_TIMEOUT, sizeof(bd_timeout_rec_t), DRIVER, nullptr),
    ROW(ZERO_RUN, sizeof(bd_zero_run_t), LAYER, zero_run),
};
#undef ROW
const pl_rows_t<code_row_t> k_codes = PL_ROWS(k_rows);

bool rec_fits(const code_row_t *row, bd_dev_t *dev, const void *rec, u32 len)
{
    if (row->size == 0 || (rec != nullptr && len >= row->size))
        return true;
    const u32 have = rec != nullptr ? len : 0;
    LOGE("control code %s refused: record of %u bytes, %u needed\n", row->name, have, row->size);
    // A code answered without a handle leaves whatever dev is alone.
    if (!(row->flags & NO_HANDLE))
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "record of %u bytes, %u needed", have,
                   row->size);
    return false;
}

} // namespace

int bd_ioctl(bd_dev_t *dev, int code, void *rec, u32 len)
{
    const code_row_t *row = pl_rows_find(k_codes, (u32)code);
    if (row == nullptr || !(row->flags & NO_HANDLE)) {
        if (bd_is_invalid_handle(dev))
            return -1;
    }
    if (row == nullptr) {
        LOGE("control code %d refused: unknown\n", code);
        VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, "control code %d", code);
        return -1;
    }
    if (!rec_fits(row, dev, rec, len))
        return -1;
    if (row->flags & LAYER)
        return row->fn(dev, code, rec, len);
    return drv_ioctl(dev, code, rec, len);
}

// ---- position ----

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
    if (bd_is_invalid_handle(dev))
        return -1;
    if (off < 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, nullptr);
        return -1;
    }
    u64 d = (u64)off + dev->base;
    if (dev->own_seek && drv_ioctl(dev, BD_IOCTL_SET_POS, &d, sizeof(d)) < 0)
        return -1;
    dev->pos = bd_rel_offset(dev, d);
    return 0;
}

int bd_seek(bd_dev_t *dev, i64 off)
{
    return bd_set_offset(dev, off);
}

i64 bd_seek2(bd_dev_t *dev, i64 off, int whence)
{
    if (bd_is_invalid_handle(dev))
        return -1;
    if (off == -1) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, nullptr);
        return -1;
    }
    i64 ref;
    switch (whence) {
    case 0:
        ref = 0;
        break;
    case 1:
        ref = (i64)dev->pos;
        break;
    case 2:
        if (dev->length != 0) {
            ref = (i64)dev->length;
        } else {
            u64 size = dev->drv->bdrv_size(dev, dev->drv_handle);
            ref = size > dev->base ? (i64)(size - dev->base) : 0;
        }
        break;
    default:
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "whence=%d", whence);
        return -1;
    }
    i64 n;
    if (__builtin_add_overflow(ref, off, &n) || n < 0 ||
        (dev->length != 0 && (u64)n > dev->length)) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "seek to %lld+%lld out of range",
                   (long long)ref, (long long)off);
        return -1;
    }
    return bd_set_offset(dev, n) < 0 ? -1 : n;
}

i64 bd_tell(bd_dev_t *dev)
{
    u64 pos = 0;
    if (bd_ioctl(dev, BD_IOCTL_GET_POS, &pos, sizeof(pos)) < 0)
        return -1;
    return (i64)pos;
}

i64 bd_lseek(bd_dev_t *dev, u64 off, int whence)
{
    if (bd_is_invalid_handle(dev))
        return -1;
    if (dev->own_seek && bytes_are_the_files(dev) && !bd_is_aligned_dev(dev)) {
        bd_seek_rec_t r{0, off, (u32)whence};
        if (drv_ioctl(dev, BD_IOCTL_SEEK, &r, sizeof(r)) < 0)
            return -1;
        if (r.result > (u64)INT64_MAX) {
            VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "position %llu",
                       (unsigned long long)r.result);
            return -1;
        }
        dev->pos = r.result;
        return (i64)r.result;
    }
    // -1 would mean the current position.
    if (off > (u64)INT64_MAX && (whence == 0 || off == UINT64_MAX)) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "offset=%llu", (unsigned long long)off);
        return -1;
    }
    if (whence != 0)
        return bd_seek2(dev, (i64)off, whence);
    return bd_seek(dev, (i64)off) < 0 ? -1 : (i64)off;
}

// ---- wrappers over single codes ----

int bd_flock(bd_dev_t *dev, u32 op, u64 off, u64 len)
{
    os_file_flock_t r{op, off, len};
    return bd_ioctl(dev, BD_IOCTL_FLOCK, &r, sizeof(r));
}

int bd_fstat(bd_dev_t *dev, os_stat_t *st)
{
    return bd_ioctl(dev, BD_IOCTL_FSTAT, st, sizeof(*st));
}

int bd_futime(bd_dev_t *dev, const os_file_times_t *times)
{
    return bd_ioctl(dev, BD_IOCTL_FUTIME, const_cast<os_file_times_t *>(times), sizeof(*times));
}

int bd_set_file_fstat(bd_dev_t *dev, const os_file_attr_t *attr)
{
    return bd_ioctl(dev, BD_IOCTL_SET_FILE_FSTAT, const_cast<os_file_attr_t *>(attr),
                    sizeof(*attr));
}

int bd_set_timeout(bd_dev_t *dev, int is_read, u32 ms)
{
    bd_timeout_rec_t r{is_read != 0 ? 1u : 0u, ms};
    return bd_ioctl(dev, BD_IOCTL_SET_TIMEOUT, &r, sizeof(r));
}

os_file_t *bd_get_os_file(bd_dev_t *dev)
{
    os_file_t *f = nullptr;
    if (bd_ioctl(dev, BD_IOCTL_GET_OS_FILE, &f, sizeof(f)) < 0)
        return nullptr;
    return f;
}

int bd_get_sector_size(bd_dev_t *dev)
{
    u32 s = 0;
    if (bd_ioctl(dev, BD_IOCTL_GET_SECTOR_SIZE, &s, sizeof(s)) < 0)
        return -1;
    return (int)s;
}

int bd_get_range(bd_dev_t *dev, bd_range_t *range)
{
    return bd_ioctl(dev, BD_IOCTL_GET_RANGE, range, sizeof(*range));
}

int bd_is_file_dev(bd_dev_t *dev)
{
    u32 yes = 0;
    if (bd_ioctl(dev, BD_IOCTL_CHAIN_SUPPORTED, &yes, sizeof(yes)) < 0)
        return -1;
    return (int)(u8)yes;
}

int bd_chain_read(bd_dev_t *dev, const void *req, u32 req_len, void *reply, u32 reply_size)
{
    bd_chain_rec_t r{req, req_len, reply, reply_size};
    return bd_ioctl(dev, BD_IOCTL_CHAIN_READ, &r, sizeof(r));
}

int bd_chain_write(bd_dev_t *dev, const void *req, u32 req_len, void *reply, u32 reply_size)
{
    bd_chain_rec_t r{req, req_len, reply, reply_size};
    return bd_ioctl(dev, BD_IOCTL_CHAIN_WRITE, &r, sizeof(r));
}

int bd_pwritex_init(bd_dev_t *dev, u32 pattern, u32 block_size)
{
    bd_pwritex_init_rec_t r{pattern, block_size};
    return bd_ioctl(dev, BD_IOCTL_PWRITEX_INIT, &r, sizeof(r));
}

int bd_pwritex(bd_dev_t *dev, u32 word, u32 length, i64 off)
{
    if (bd_is_invalid_handle(dev))
        return -1;
    if (off < 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, nullptr);
        return -1;
    }
    bd_pwritex_rec_t r{word, (u64)off, length};
    return bd_ioctl(dev, BD_IOCTL_PWRITEX, &r, sizeof(r));
}

int bd_get_info(bd_dev_t *dev, os_file_info_t *fi)
{
    return bd_ioctl(dev, BD_IOCTL_GET_FILE_INFO, fi, sizeof(*fi));
}

int bd_get_dev_info(bd_dev_t *dev, bd_dev_info_t *info)
{
    return bd_ioctl(dev, BD_IOCTL_GET_DEV_INFO, info, sizeof(*info));
}

int bd_kpi_cache_name(const char *name, char *out, u32 out_size)
{
    bd_kpi_name_rec_t r{name, out, out_size};
    return bd_ioctl(nullptr, BD_IOCTL_KPI_CACHE_NAME, &r, sizeof(r));
}

// ---- growth test ----

int bd_extend_test(bd_dev_t *dev, i64 off, u32 len)
{
    if (bd_is_invalid_handle(dev))
        return -1;
    if (dev->drv->type != BD_DRV_FILE && dev->drv->type != BD_DRV_KPMO) {
        LOGD("not support\n");
        return 0;
    }
    bd_dev_info_t info;
    if (bd_dev_info_fill(dev, &info) < 0) {
        LOGD("bd_ioctl GET_DEV_INFO failed\n");
        return -1;
    }
    if (info.size_type == BLOCK_SIZE_UNLIMITED)
        return 0;
    u64 at = off == -1 ? info.pos : (u64)off;
    if (at + len <= info.size)
        return 0;
    if (info.size_type == BLOCK_SIZE_FIXED) {
        LOGD("type==BLOCK_SIZE_FIXED failed\n");
        return 1;
    }
    // Lengths go to the driver as device lengths: the trial growth and the
    // way back both leave bytes before the range untouched.
    u64 old = dev->drv->bdrv_size(dev, dev->drv_handle);
    u64 grow = dev->base + at + len;
    bool failed = drv_ioctl(dev, BD_IOCTL_FTRUNCATE, &grow, sizeof(grow)) < 0;
    drv_ioctl(dev, BD_IOCTL_FTRUNCATE, &old, sizeof(old));
    bd_seek(dev, (i64)info.pos);
    return failed ? 1 : 0;
}

// ---- hashing and byte counts ----

int bd_hash_init(bd_dev_t *dev, const bd_hash_param_t *p)
{
    if (bd_is_invalid_handle(dev))
        return -1;
    dev->hash_local = p->local;
    if (remote_can_serve(dev) && !p->local)
        return bd_ioctl(dev, BD_IOCTL_HASH_INIT, const_cast<bd_hash_param_t *>(p), sizeof(*p));
    file_hash_close(dev->hash);
    dev->hash = nullptr;
    file_hash_param_t hp{};
    hp.flags = p->hash_types;
    hp.cb_ctx = dev;
    hp.read = cb_pread;
    hp.error = cb_error;
    hp.total_size = bd_size(dev);
    hp.block_size = p->block_size;
    hp.use_pool = p->option;
    dev->hash = file_hash_open(&hp, &dev->err);
    return dev->hash ? 0 : -1;
}

namespace
{

// One step of a started hash or count: sent to a remote device that can do
// it there, else run here on the engine, its state text copied out.
template <typename E>
int engine_cal(bd_dev_t *dev, i64 off, u32 len, char *out, u32 out_size, int code,
               u8 bd_dev_t::*local, E *bd_dev_t::*engine, int (*cal)(E *, u64, u32),
               int (*get)(E *, char *, u32), const char *what)
{
    if (bd_is_invalid_handle(dev))
        return -1;
    if (off < 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, nullptr);
        return -1;
    }
    if (remote_can_serve(dev) && !(dev->*local)) {
        bd_cal_rec_t r{(u64)off + dev->base, len, out, out_size};
        return bd_ioctl(dev, code, &r, sizeof(r));
    }
    E *e = dev->*engine;
    if (e == nullptr) {
        VERROR_SET(&dev->err, VERR_WRONG_ORDER, "%s not started", what);
        return -1;
    }
    if (cal(e, (u64)off, len) < 0)
        return -1;
    if (out != nullptr && get(e, out, out_size) < 0) {
        VERROR_SET(&dev->err, VERR_BUFFER_OVERFLOW, "%s state text needs more than %u bytes", what,
                   out_size);
        return -1;
    }
    return 0;
}

} // namespace

int bd_hash_cal(bd_dev_t *dev, i64 off, u32 len, char *out, u32 out_size)
{
    return engine_cal(dev, off, len, out, out_size, BD_IOCTL_HASH_CAL, &bd_dev_t::hash_local,
                      &bd_dev_t::hash, file_hash_cal_thread_pool, file_hash_get_ctx, "hashing");
}

int bd_hash_digest(bd_dev_t *dev, u32 type, void *out, u32 out_size)
{
    if (bd_is_invalid_handle(dev))
        return -1;
    if (remote_can_serve(dev) && !dev->hash_local) {
        bd_hash_get_rec_t r{type, out, out_size};
        return bd_ioctl(dev, BD_IOCTL_HASH_GET, &r, sizeof(r));
    }
    if (dev->hash == nullptr || file_hash_get_digest(dev->hash, type, out, out_size) < 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "no digest of type 0x%x", type);
        return -1;
    }
    return 0;
}

int bd_hash_blocks(bd_dev_t *dev, char *out, u32 out_size)
{
    if (bd_is_invalid_handle(dev))
        return -1;
    if (remote_can_serve(dev) && !dev->hash_local) {
        bd_hash_get_rec_t r{0, out, out_size};
        return bd_ioctl(dev, BD_IOCTL_HASH_GET_BLOCKS, &r, sizeof(r));
    }
    if (out == nullptr)
        return 0;
    if (dev->hash == nullptr || file_hash_take_blocks(dev->hash, out, out_size) < 0) {
        VERROR_SET(&dev->err, VERR_BUFFER_OVERFLOW, "block list does not fit in %u bytes",
                   out_size);
        return -1;
    }
    return 0;
}

int bd_count_init(bd_dev_t *dev, const bd_bcount_param_t *p)
{
    if (bd_is_invalid_handle(dev))
        return -1;
    dev->bcount_local = p->local;
    if (remote_can_serve(dev) && !p->local)
        return bd_ioctl(dev, BD_IOCTL_BCOUNT_INIT, const_cast<bd_bcount_param_t *>(p), sizeof(*p));
    file_bcount_close(dev->bcount);
    dev->bcount = nullptr;
    file_bcount_param_t cp{};
    cp.cb_ctx = dev;
    cp.read = cb_pread;
    cp.error = cb_error;
    cp.block_size = p->block_size;
    cp.use_pool = p->use_pool;
    cp.text = p->text[0] != '\0' ? p->text : nullptr;
    dev->bcount = file_bcount_open(&cp, &dev->err);
    return dev->bcount ? 0 : -1;
}

int bd_count_cal(bd_dev_t *dev, i64 off, u32 len, char *out, u32 out_size)
{
    return engine_cal(dev, off, len, out, out_size, BD_IOCTL_BCOUNT_CAL, &bd_dev_t::bcount_local,
                      &bd_dev_t::bcount, file_bcount_cal_thread_pool, file_bcount_get_ctx,
                      "counting");
}

int bd_fsync(bd_dev_t *dev)
{
    return bd_ioctl(dev, BD_IOCTL_FSYNC, nullptr, 0);
}

int bd_ftruncate(bd_dev_t *dev, u64 len)
{
    return bd_ioctl(dev, BD_IOCTL_FTRUNCATE, &len, sizeof(len));
}

int bd_get_verror(bd_dev_t *dev, verror_t *verr)
{
    return bd_ioctl(dev, BD_IOCTL_GET_VERROR, verr, sizeof(*verr));
}

void bd_release_ctx(bd_dev_t *dev)
{
    file_hash_close(dev->hash);
    dev->hash = nullptr;
    file_bcount_close(dev->bcount);
    dev->bcount = nullptr;
    pwritex_free(&dev->pwx);
}

namespace
{

int image_pack_type(bd_dev_t *, void *, int, void *rec, u32)
{
    *static_cast<u32 *>(rec) = 0;
    return 0;
}

int image_file_info(bd_dev_t *dev, void *, int, void *rec, u32)
{
    auto *info = static_cast<os_file_info_t *>(rec);
    info->type = BD_DEV_TYPE_BDEV;
    snprintf(info->model, sizeof info->model, "bd_type=%s", dev->drv->name);
    return 0;
}

const bd_drv_code_t k_image_codes[] = {
    {BD_IOCTL_GET_PACK_TYPE, image_pack_type},
    {BD_IOCTL_GET_FILE_INFO, image_file_info},
};

} // namespace

const bd_drv_codes_t bd_image_drv_codes = PL_ROWS(k_image_codes);

const bd_drv_code_t *bd_drv_code_find(const bd_drv_t *drv, int code)
{
    return pl_rows_find(drv->codes, (u32)code);
}

int bd_drv_code_run(const bd_drv_code_t *row, bd_dev_t *dev, void *h, int code, void *rec, u32 len)
{
    const code_row_t *layer = pl_rows_find(k_codes, (u32)code);
    if (layer != nullptr && !rec_fits(layer, dev, rec, len))
        return -1;
    return row->fn(dev, h, code, rec, len);
}
