// The side file "<image>_off" while an image is written: the guid, then one
// u64 record offset per index unit, in the image's byte order.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kpz_internal.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_coding.h"

using namespace kpz;

namespace
{

constexpr u32 kGuid = 16;

bool is_writable(const kpz_t *k)
{
    return (k->oflag & (OS_PF_WO | OS_PF_RW)) != 0;
}

} // namespace

int write_cache_info_init(write_cache_info_t *wc, kpz_t *k, const char *name, const u8 *guid,
                          int big, u32 off_blksize, u32 block_len, int fresh)
{
    const u32 create = OS_PF_RW | OS_PF_CREAT | OS_PF_TRUNC;
    os_file_t *f = open_file(k, name, fresh ? create : OS_PF_RW);
    if (f == nullptr && !fresh)
        f = open_file(k, name, create);
    if (f == nullptr) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "name=%s error: ", name);
        return -1;
    }
    auto fail = [&] {
        (void)os_file_close(f);
        return -1;
    };
    errno = 0;
    const u64 size = os_file_size(f);
    if (size == UINT64_MAX) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "os_file_size error: ");
        return fail();
    }
    if (size == 0) {
        if (os_file_pwrit(f, guid, kGuid, 0) != (int)kGuid) {
            LOG_X(LOG_ERR | LOG_F_ERRNO, "os_file_pwrite error: ");
            return fail();
        }
    } else {
        if (size < kGuid || size % 8 != 0 || size - kGuid > KPZ_TABLE_MAX) {
            LOGE("cache_file len=%d error\n", (int)size);
            return fail();
        }
        u8 g[kGuid];
        if (os_file_pread(f, g, kGuid, 0) != (int)kGuid) {
            LOG_X(LOG_ERR | LOG_F_ERRNO, "os_file_pread error: ");
            return fail();
        }
        if (memcmp(g, guid, kGuid) != 0) {
            LOGE("guid unequal error\n");
            return fail();
        }
    }
    wc->file = f;
    wc->count = size == 0 ? 0 : (u32)((size - kGuid) / 8);
    wc->big = big != 0;
    wc->unit = index_unit(off_blksize, block_len);
    LOGV("ctx->last_idx=%d\n", (int)wc->count);
    return 0;
}

int write_cache_info_set(write_cache_info_t *wc, u64 boff, u64 foff)
{
    if (wc->file == nullptr)
        return -1;
    if (wc->unit == 0 || boff != wc->unit * ((u64)wc->count + 1))
        return 0;
    u8 w[8];
    wc->big ? pl_put_be64(w, foff) : pl_put_le64(w, foff);
    if (os_file_pwrit(wc->file, w, 8, kGuid + 8 * (u64)wc->count) != 8)
        LOG_X(LOG_ERR | LOG_F_ERRNO, "error: ");
    wc->count++;
    return 0;
}

int write_cache_info_get(kpz_t *k, const char *name, const u8 *guid, u8 **out, u32 *len)
{
    *out = nullptr;
    *len = 0;
    errno = 0;
    os_file_t *f = open_file(k, name, OS_PF_RO);
    if (f == nullptr) {
        LOG_X(LOG_DBG | LOG_F_ERRNO, "name=%s error: ", name);
        return -1;
    }
    const u64 size = os_file_size(f);
    int rc = -1;
    u8 g[kGuid];
    if (size == kGuid) {
        LOGD("no off_cache data\n");
        rc = 0;
    } else if (size == UINT64_MAX || size < kGuid || size % 8 != 0 ||
               size - kGuid > KPZ_TABLE_MAX) {
        LOGE("cache_file len=%d error\n", (int)size);
    } else if (os_file_pread(f, g, kGuid, 0) != (int)kGuid || memcmp(g, guid, kGuid) != 0) {
        LOGE("guid unequal error\n");
    } else {
        const u32 n = (u32)(size - kGuid);
        u8 *body = static_cast<u8 *>(os_malloc(n));
        if (body != nullptr && os_file_pread(f, body, n, kGuid) == (int)n) {
            *out = body;
            *len = n;
            rc = 0;
        } else {
            os_free(body);
        }
    }
    (void)os_file_close(f);
    return rc;
}

int write_cache_info_close(write_cache_info_t *wc)
{
    if (wc->file != nullptr)
        (void)os_file_close(wc->file);
    wc->file = nullptr;
    return 0;
}

int kpz::write_off_table(kpz_t *k, const u8 *body, u32 len)
{
    if (len < 8 || len > KPZ_TABLE_MAX || len % 8 != 0) {
        VERROR_SET(k->err, VERR_INVALID_PARAMETER, "table of %u bytes", len);
        return -1;
    }
    if (k->head.off_cache == 0)
        k->head.off_cache = k->wpos;
    const u64 at = k->head.off_cache;
    k->next_valid = 0;
    u8 w[8];
    put32(k, w, len | KPZ_TABLE_BIT);
    if (!pwrite_all(k, k->file, w, 4, at, "table") ||
        !pwrite_all(k, k->file, body, len, at + 4, "table") ||
        !pwrite_all(k, k->file, w, 4, at + 4 + len, "table"))
        return -1;
    // Stored last: until then the table is junk behind the records that a
    // writable open cuts away.
    put64(k, w, at);
    if (!pwrite_all(k, k->file, w, 8, KPZ_OFF_OFF_CACHE, "header"))
        return -1;
    k->finished = 1;
    return 0;
}

int kpz_woff_cache_write_to_file(kpz_t *k)
{
    if (!is_writable(k)) {
        VERROR_SET(k->err, VERR_WRITE_PROTECT, nullptr);
        return -1;
    }
    if (k->finished)
        return 0;
    if (k->side_open) {
        write_cache_info_close(&k->wc);
        k->side_open = 0;
    }
    if (k->head_pending)
        return 0; // nothing written, no side file
    if (k->len_dirty && kpz_update_len(k, UINT64_MAX) != 1)
        return -1;
    u8 *body = nullptr;
    u32 len = 0;
    int rc = write_cache_info_get(k, k->side_name, k->head.guid, &body, &len);
    if (rc == 0 && len > 0)
        rc = write_off_table(k, body, len);
    os_free(body);
    (void)unlink(k->side_name);
    return rc;
}
