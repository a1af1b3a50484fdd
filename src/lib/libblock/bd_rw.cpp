// Read and write paths of a block handle: range-relative offsets, the
// whole-sector path for disk-like devices, the 512-byte cipher units and the
// packed transfer between two devices.
#include <algorithm>
#include <cstring>

#include "bd_io_int.h"
#include "liblog/log.h"

namespace
{

constexpr u32 kCryptUnit = 512;
constexpr u32 kSectorMax = 4096;

// The whole-sector path: a partial head and tail go through a sector buffer
// (read, and for a write patched and written back), the middle goes straight
// between the caller's buffer and the driver in one call. Every piece's
// count is checked; a mismatch names the piece, its driver offset and both
// counts, recorded under fn.
int aligned_io(bd_dev_t *dev, i64 d, u8 *buf, u32 len, bool write, const char *fn)
{
    const i64 s = dev->sector_size;
    const i64 r = d % s;
    const i64 a = d / s * s;
    alignas(16) u8 sec[kSectorMax];
    const bd_drv_t *drv = dev->drv;
    auto io = [&](i64 at, void *p, u32 n, bool out) {
        return out ? drv->bdrv_write(dev, dev->drv_handle, at, p, n)
                   : drv->bdrv_read(dev, dev->drv_handle, at, p, n);
    };
    auto fail = [&](const char *what, i64 at, i64 exp, int got) {
        verror_set(&dev->err, __FILE__, __LINE__, fn, VERR_GENERAL_FAILURE,
                   "%s failed: offset=%lld exp=%d got=%d", what, (long long)at, (int)exp, got);
        return false;
    };
    // Bytes [from, from + c) of the sector at `at`. A device whose size is
    // no multiple of its sector ends inside its last sector: that sector
    // holds only the bytes up to the end, and only those are written back.
    auto partial = [&](i64 at, u32 from, u32 c, const char *rd, const char *wr) {
        i64 have = s;
        if (dev->size > (u64)at && dev->size - (u64)at < (u64)s && from + c <= dev->size - (u64)at)
            have = (i64)(dev->size - (u64)at);
        int n = io(at, sec, (u32)s, false);
        if (n < 0)
            return false;
        if (n < have || n > s)
            return fail(rd, at, have, n);
        if (!write) {
            memcpy(buf, sec + from, c);
            return true;
        }
        memcpy(sec + from, buf, c);
        n = io(at, sec, (u32)have, true);
        if (n < 0)
            return false;
        return n == have || fail(wr, at, have, n);
    };
    u32 rest = len;
    i64 at = d;
    if (r != 0) {
        u32 c = std::min<u32>(rest, (u32)(s - r));
        if (!partial(a, (u32)r, c, write ? "head r-m-w read" : "head read", "head r-m-w write"))
            return -1;
        buf += c;
        rest -= c;
        at = a + s;
    }
    if (rest >= s) {
        u32 m = (u32)(rest / s * s);
        int n = io(at, buf, m, write);
        if (n < 0)
            return -1;
        if ((u32)n != m) {
            fail(write ? "middle write" : "middle read", at, m, n);
            return -1;
        }
        at += m;
        buf += m;
        rest -= m;
    }
    if (rest != 0 &&
        !partial(at, 0, rest, write ? "tail r-m-w read" : "tail read", "tail r-m-w write"))
        return -1;
    return (int)len;
}

int bd_pread_imp(bd_dev_t *dev, i64 d, u8 *buf, u32 len)
{
    return aligned_io(dev, d, buf, len, false, __func__);
}

int bd_pwrite_imp(bd_dev_t *dev, i64 d, const u8 *buf, u32 len)
{
    // Only read from when writing.
    return aligned_io(dev, d, const_cast<u8 *>(buf), len, true, __func__);
}

// The driver offset of a request, or -2 for an offset no device has. A bounded range or a
// whole-sector device needs an explicit offset to check and split the request, so the current
// position is resolved here; only a byte device with its own position and an
// open-ended range hands -1 to its driver.
i64 bd_request_offset(bd_dev_t *dev, i64 off)
{
    u64 end;
    if (off < -1 || (off > 0 && (u64)off > (u64)INT64_MAX - dev->base))
        return -2;
    if (off == -1 && dev->own_seek && (bd_is_aligned_dev(dev) || bd_range_end(dev, &end)))
        return (i64)(dev->pos + dev->base);
    return bd_abs_offset(dev, off);
}

// Drivers without a write slot, and handles opened read-only whatever the
// driver would allow.
bool write_refused(bd_dev_t *dev)
{
    if (dev->drv->bdrv_write == nullptr) {
        VERROR_SET(&dev->err, VERR_NOT_IMPLEMENTED, nullptr);
        return true;
    }
    if (dev->read_only) {
        VERROR_SET(&dev->err, VERR_WRITE_PROTECT, nullptr);
        return true;
    }
    return false;
}

// Counts come back as int; offsets below -1 or past the 63-bit space name
// no byte of any device.
bool request_ok(bd_dev_t *dev, i64 d, u32 len, i64 off)
{
    if (len > (u32)INT32_MAX) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "len=%u too large", len);
        return false;
    }
    if (d < -1) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "offset=%lld", (long long)off);
        return false;
    }
    return true;
}

int cipher_run(bd_dev_t *dev, void *buf, u32 len, i64 d, bool enc)
{
    const bd_cipher_ops_t *ops = bd_get_cipher_ops();
    int rc = -1;
    if (ops != nullptr)
        rc = enc ? ops->encrypt(dev->cipher, buf, len, (u64)d)
                 : ops->decrypt(dev->cipher, buf, len, (u64)d);
    if (rc < 0) {
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "cipher failed at offset=%lld len=%u",
                   (long long)d, len);
        return -1;
    }
    return 0;
}

} // namespace

bool bd_range_end(const bd_dev_t *dev, u64 *end)
{
    if (!dev->range_fixed || dev->length == 0)
        return false;
    *end = dev->base + dev->length;
    return true;
}

int bd_crypt_check(bd_dev_t *dev, u32 len, i64 d)
{
    if (d == -1) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "offset=-1 crypt must 512 alignment");
        return -1;
    }
    if (len % kCryptUnit != 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "len=%u crypt must 512 alignment", len);
        return -1;
    }
    if (d % kCryptUnit != 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "offset=%lld crypt must 512 alignment",
                   (long long)d);
        return -1;
    }
    return 0;
}

int bd_pread(bd_dev_t *dev, void *buf, u32 len, i64 off)
{
    if (bd_is_invalid_handle(dev))
        return -1;
    i64 d = bd_request_offset(dev, off);
    if (!request_ok(dev, d, len, off))
        return -1;
    u64 end;
    if (d >= 0 && bd_range_end(dev, &end)) {
        // A read is cut at the range end; beyond it the device belongs to
        // another range.
        if ((u64)d >= end)
            return 0;
        len = (u32)std::min<u64>(len, end - (u64)d);
    }
    if (len == 0)
        return 0;
    // Read before the driver call, whose copy may push the handle out of
    // the cache.
    const bool ciphered = dev->cipher != nullptr;
    // Checked before reading, so a refused request hands out nothing.
    if (ciphered && bd_crypt_check(dev, len, d) < 0)
        return -1;
    int n = bd_is_aligned_dev(dev) ? bd_pread_imp(dev, d, (u8 *)buf, len)
                                   : dev->drv->bdrv_read(dev, dev->drv_handle, d, buf, len);
    if (n <= 0)
        return n < 0 ? -1 : 0;
    if ((u32)n > len) {
        VERROR_SET(&dev->err, VERR_GENERAL_FAILURE, "driver read returned %d of %u bytes", n, len);
        return -1;
    }
    if (ciphered) {
        // Only whole units can be deciphered; a short tail is not handed out.
        n -= (int)((u32)n % kCryptUnit);
        if (n > 0 && cipher_run(dev, buf, (u32)n, d, false) < 0)
            return -1;
    }
    return n;
}

int bd_pwrite(bd_dev_t *dev, void *buf, u32 len, i64 off)
{
    if (bd_is_invalid_handle(dev))
        return -1;
    if (write_refused(dev))
        return -1;
    i64 d = bd_request_offset(dev, off);
    if (!request_ok(dev, d, len, off))
        return -1;
    u64 end;
    if (d >= 0 && bd_range_end(dev, &end) && ((u64)d > end || len > end - (u64)d)) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER,
                   "write beyond the range end: offset=%lld len=%u range=%llu", (long long)off, len,
                   (unsigned long long)dev->length);
        return -1;
    }
    if (len == 0)
        return 0;
    if (dev->cipher) {
        if (bd_crypt_check(dev, len, d) < 0)
            return -1;
        if (cipher_run(dev, buf, len, d, true) < 0)
            return -1;
    }
    int n = bd_is_aligned_dev(dev) ? bd_pwrite_imp(dev, d, (const u8 *)buf, len)
                                   : dev->drv->bdrv_write(dev, dev->drv_handle, d, buf, len);
    return n < 0 ? -1 : n;
}

int bd_pread_buf(bd_dev_t *dev, void *buf, u32 len, i64 off)
{
    if (bd_is_invalid_handle(dev))
        return -1;
    if (off < 0) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, nullptr);
        return -1;
    }
    const i64 s = dev->sector_size;
    if (s <= 0 || s > (i64)kSectorMax) {
        VERROR_SET(&dev->err, VERR_INVALID_PARAMETER, "sector_size=%lld", (long long)s);
        return -1;
    }
    alignas(16) u8 sec[kSectorMax];
    i64 at = off / s * s;
    u32 r = (u32)(off % s);
    u32 copied = 0;
    while (copied < len) {
        int n = bd_pread(dev, sec, (u32)s, at);
        if (n < 0)
            return -1;
        // Only bytes the read filled are handed out: the end of the device
        // ends the copy.
        if ((u32)n <= r)
            break;
        u32 c = std::min<u32>((u32)n - r, len - copied);
        memcpy((u8 *)buf + copied, sec + r, c);
        copied += c;
        if (n < s)
            break;
        r = 0;
        at += s;
    }
    return (int)copied;
}

// ---- packed transfer ----

int bd_preadz(bd_dev_t *dev, void *buf, u32 len, uintptr_t extra, i64 off)
{
    if (bd_is_invalid_handle(dev))
        return -1;
    // The flag is only set where the driver has the slot; a handle whose
    // flag was set by hand still takes the plain path.
    if (!dev->readz || dev->drv->bdrv_readz == nullptr)
        return bd_pread(dev, buf, len, off);
    return dev->drv->bdrv_readz(dev, dev->drv_handle, bd_abs_offset(dev, off), buf, len, extra);
}

int bd_pwritez(bd_dev_t *dev, void *buf, u32 len, uintptr_t extra, i64 off)
{
    if (bd_is_invalid_handle(dev))
        return -1;
    if (write_refused(dev))
        return -1;
    if (!dev->writez || dev->drv->bdrv_writez == nullptr)
        return bd_pwrite(dev, buf, len, off);
    return dev->drv->bdrv_writez(dev, dev->drv_handle, bd_abs_offset(dev, off), buf, len, extra);
}

int bd_readz(bd_dev_t *dev, void *buf, u32 len, uintptr_t extra)
{
    int n = bd_preadz(dev, buf, len, extra, -1);
    if (n > 0)
        dev->pos += (u64)n;
    return n;
}

int bd_writez(bd_dev_t *dev, void *buf, u32 len, uintptr_t extra)
{
    int n = bd_pwritez(dev, buf, len, extra, -1);
    if (n > 0)
        dev->pos += (u64)n;
    return n;
}

int bd_get_pack_type(bd_dev_t *dev)
{
    u32 type = 0;
    if (bd_ioctl(dev, BD_IOCTL_GET_PACK_TYPE, &type, sizeof(type)) < 0)
        return -1;
    return (int)type;
}

int bd_kpz_param_get(bd_dev_t *dev, bd_kpz_param_t *param)
{
    return bd_ioctl(dev, BD_IOCTL_GET_KPZ_PARAM, param, sizeof(*param));
}

namespace
{

bool is_kpz(const bd_dev_t *dev)
{
    return dev->drv->type == BD_DRV_KPZ;
}

// Packed records bypass the cipher and cannot be cut at a range end, so
// such handles, and drivers without the slots, keep the plain path.
bool packed_possible(bd_dev_t *src, bd_dev_t *dst)
{
    u64 end;
    return src->drv->bdrv_readz != nullptr && dst->drv->bdrv_writez != nullptr &&
           src->cipher == nullptr && dst->cipher == nullptr && !bd_range_end(src, &end) &&
           !bd_range_end(dst, &end);
}

} // namespace

int bd_pack_match(bd_dev_t *src, bd_dev_t *dst, bd_pack_match_t *rec)
{
    if (bd_is_invalid_handle(src) || bd_is_invalid_handle(dst))
        return -1;
    int ps = bd_get_pack_type(src);
    if (ps < 0)
        return -1;
    int pd = bd_get_pack_type(dst);
    if (pd < 0)
        return -1;
    bool ok = false;
    bd_kpz_param_t S{};
    if (is_kpz(src) && bd_kpz_param_get(src, &S) < 0)
        return -1;
    if (is_kpz(dst)) {
        bd_kpz_param_t D{};
        if (bd_kpz_param_get(dst, &D) < 0)
            return -1;
        if (is_kpz(src)) {
            if (D.is_new == 0) {
                ok = (u32)ps == D.pack_type;
                rec->block_len = D.block_len;
            } else {
                ok = true;
                rec->block_len = S.block_len;
                D.pack_type = (u32)ps;
                D.sector_size = rec->sector_size;
                D.block_len = S.block_len;
                if (bd_ioctl(dst, BD_IOCTL_SET_KPZ_PARAM, &D, sizeof(D)) < 0)
                    return -1;
            }
        } else if (D.is_new == 0) {
            ok = ps != 0 && (u32)ps == D.pack_type;
            rec->block_len = D.block_len;
        } else {
            ok = ps != 0;
            if (ok)
                D.pack_type = (u32)ps;
            D.sector_size = rec->sector_size;
            D.block_len = rec->block_len;
            if (bd_ioctl(dst, BD_IOCTL_SET_KPZ_PARAM, &D, sizeof(D)) < 0)
                return -1;
        }
    } else if (is_kpz(src)) {
        ok = (u32)pd == S.pack_type;
        rec->block_len = S.block_len;
    } else {
        ok = ps != 0 && pd != 0 && ps == pd;
    }
    ok = ok && packed_possible(src, dst);
    rec->ok = ok ? 1 : 0;
    src->readz = ok ? 1 : 0;
    dst->writez = ok ? 1 : 0;
    return 0;
}

int bd_pack_reset(bd_dev_t *src, bd_dev_t *dst)
{
    if (!bd_is_invalid_handle(src))
        src->readz = 0;
    if (!bd_is_invalid_handle(dst))
        dst->writez = 0;
    return 0;
}
