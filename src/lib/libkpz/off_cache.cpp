// The offset cache of readers: one record offset per index unit, filled
// from the trailing table or the side file and further while reading.
#include <cerrno>
#include <cstring>

#include "kpz_internal.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_coding.h"

using namespace kpz;

int off_cache_init(off_cache_t *oc, u64 file_len, u64 unit, u64 max_entries)
{
    off_cache_free(oc);
    if (unit == 0)
        return -1;
    u64 cap = file_len / unit + 1;
    if (cap > max_entries)
        cap = max_entries;
    if (cap > KPZ_TABLE_MAX / 8 + 1)
        cap = KPZ_TABLE_MAX / 8 + 1;
    if (cap == 0)
        cap = 1;
    oc->entries = static_cast<off_cache_entry_t *>(os_calloc((u32)cap, sizeof(off_cache_entry_t)));
    if (oc->entries == nullptr)
        return -1;
    for (u64 i = 0; i < cap; i++)
        oc->entries[i].boff = unit * i;
    oc->capacity = (u32)cap;
    oc->next = 1;
    oc->unit = unit;
    return 0;
}

void off_cache_set(off_cache_t *oc, u64 boff, u64 foff)
{
    if (oc->capacity == 0 || boff == 0 || oc->next >= oc->capacity ||
        oc->entries[oc->next].boff != boff)
        return;
    oc->entries[oc->next].foff = foff;
    oc->next++;
}

void off_cache_get(const off_cache_t *oc, u64 boff, u64 *b, u64 *f)
{
    *b = *f = 0;
    if (oc->capacity == 0 || boff == 0 || oc->unit == 0)
        return;
    u64 q = boff / oc->unit;
    if (q == 0)
        return;
    if (q > oc->next)
        q = oc->next;
    if (q > oc->capacity - 1)
        q = oc->capacity - 1;
    for (u64 i = q + 1; i-- > 0;) {
        if (oc->entries[i].foff != 0) {
            *b = oc->entries[i].boff;
            *f = oc->entries[i].foff;
            return;
        }
    }
}

int off_cache_set_buf(off_cache_t *oc, int mode, int big, u8 *buf, u32 len)
{
    if (oc->capacity == 0)
        return 0;
    const u32 k = len / 8;
    if ((u64)oc->capacity < (u64)k + 1) {
        LOGD("last_idx=%d max_idx=%d\n", (int)k, (int)oc->capacity);
        return -2;
    }
    u64 prev = KPZ_HEAD_SIZE;
    for (u32 j = 0; j < k; j++) {
        u8 *p = buf + 8 * (u64)j;
        off_cache_entry_t &e = oc->entries[j + 1];
        if (mode == 3) {
            big ? pl_put_be64(p, e.foff) : pl_put_le64(p, e.foff);
            continue;
        }
        const u64 v = big ? pl_get_be64(p) : pl_get_le64(p);
        if (mode == 1) {
            // Records lie back to back after the header: offsets only grow.
            if (v <= prev) {
                LOGD("foff=%llx error\n", (unsigned long long)v);
                return -2;
            }
            e.foff = v;
            prev = v;
        } else if (v != e.foff) {
            LOGD("foff=%llx != eoff=%llx error\n", (unsigned long long)v,
                 (unsigned long long)e.foff);
            return -2;
        }
    }
    oc->next = k + 1;
    return 0;
}

void off_cache_free(off_cache_t *oc)
{
    os_free(oc->entries);
    oc->entries = nullptr;
    oc->capacity = 0;
    oc->next = 0;
}

namespace
{

// Offset cache entries the file can hold: a record takes at least 8 bytes.
u64 max_entries(kpz_t *k)
{
    const u64 size = os_file_size(k->file);
    if (size == UINT64_MAX || size < KPZ_HEAD_SIZE)
        return 1;
    return (size - KPZ_HEAD_SIZE) / 8 + 1;
}

} // namespace

int kpz_off_cache_init_form_file(kpz_t *k)
{
    if (k->cache_on)
        return 0;
    k->cache_on = 1;
    if (k->head.off_blksize == 0)
        k->head.off_blksize = KPZ_OFF_BLKSIZE;
    const u64 unit = index_unit(k->head.off_blksize, k->head.block_len);
    if (off_cache_init(&k->oc, k->head.file_len, unit, max_entries(k)) != 0)
        return -1;
    if (k->head.off_cache != 0) {
        const int rc = kpz_off_cache_file(k, 1);
        if (rc != 0)
            LOGD("kpz_off_cache_init_form_file failed\n");
        return rc;
    }
    LOGD("load woff_name %s\n", k->side_name);
    u8 *body = nullptr;
    u32 len = 0;
    if (write_cache_info_get(k, k->side_name, k->head.guid, &body, &len) == 0 && len > 0) {
        const int rc = off_cache_set_buf(&k->oc, 1, big(k), body, len);
        LOGD("off_cache_set_buf woff_wlen=%u ret=%d\n", len, rc);
        if (rc != 0)
            k->oc.next = 1; // unusable entries: walk from the start instead
    }
    os_free(body);
    return 0;
}

int kpz_off_cache_file(kpz_t *k, int mode)
{
    const u64 size = os_file_size(k->file);
    if (size == UINT64_MAX)
        return -1;
    const u64 at = k->head.off_cache;
    if (size <= at + 8)
        return -2;
    u8 w[4];
    if (!pread_layout(k, w, 4, at, "table"))
        return -1;
    const u32 t0 = get32(k, w);
    if (!pread_layout(k, w, 4, size - 4, "table"))
        return -1;
    const u32 t1 = get32(k, w);
    if (t0 != t1) {
        LOGD("off_cache tlen=%x != tlen1=%x\n", t0, t1);
        return -2;
    }
    if ((t0 & KPZ_TABLE_BIT) == 0) {
        LOGD("off cache len data error\n");
        return -2;
    }
    const u32 len = t0 & ~KPZ_TABLE_BIT;
    if (len < 8 || len > KPZ_TABLE_MAX) {
        LOGD("tlen=%u off cache len data error2\n", len);
        return -2;
    }
    if (len != size - at - 8) {
        LOGD("len=%u tlen=%u off cache len data error3\n", (u32)(size - at - 8), len);
        return -2;
    }
    u8 *body = static_cast<u8 *>(os_malloc(len));
    if (body == nullptr)
        return -1;
    int rc = -1;
    if (pread_layout(k, body, len, at + 4, "table"))
        rc = off_cache_set_buf(&k->oc, mode, big(k), body, len);
    os_free(body);
    return rc;
}

int kpz_off_cache_check(kpz_t *k)
{
    if (k->head.off_cache == 0)
        return 0;
    return kpz_off_cache_file(k, 2);
}

int kpz_off_cache_write_table(kpz_t *k)
{
    if (k->oc.capacity == 0 || k->oc.next <= 1)
        return 0;
    const u32 len = (k->oc.next - 1) * 8;
    u8 *body = static_cast<u8 *>(os_malloc(len));
    if (body == nullptr)
        return -1;
    int rc = off_cache_set_buf(&k->oc, 3, big(k), body, len);
    if (rc == 0)
        rc = write_off_table(k, body, len);
    os_free(body);
    return rc;
}

int kpz_off_cache_test(kpz_t *k)
{
    if (prepare(k) != 0)
        return -1;
    int bad = 0;
    for (u32 i = 1; i < k->oc.next && i < k->oc.capacity; i++) {
        const off_cache_entry_t &e = k->oc.entries[i];
        LOGI("off=%llu foff=%llu\n", (unsigned long long)e.boff, (unsigned long long)e.foff);
        if (kpz_pread_block(k, (i64)e.boff, k->block_buf, k->blk_cap) < 0) {
            LOGE("read errno=%d error:%s\n", (int)k->err->code, verror_msg(k->err));
            bad++;
        }
    }
    return bad == 0 ? 0 : -1;
}

int kpz_off_cache_fix_del(kpz_t *k)
{
    u64 at = k->head.off_cache;
    if (k->table_reached)
        at = k->cur_foff;
    if (at < KPZ_HEAD_SIZE)
        return 0;
    u8 zero[8] = {};
    if (!pwrite_all(k, k->file, zero, 8, KPZ_OFF_OFF_CACHE, "header"))
        return -1;
    errno = 0;
    if (os_file_ftruncate(k->file, at) == 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "truncate error: ");
        return -1;
    }
    k->head.off_cache = 0;
    k->finished = 0;
    k->next_valid = 0;
    k->wpos = at;
    return 0;
}
