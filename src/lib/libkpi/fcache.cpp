// Copy-on-write cache file ("cache_wfile").
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "fcache_internal.h"
#include "kpi_internal.h"
#include "libkpi/fcache.h"
#include "libkpi/kpi.h"
#include "libblock/img_guard.h"
#include "libkpcli/kp_conf.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/hash/crc.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/string/path.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"

namespace
{

constexpr u32 kAccessBits = 0x3F; // RO WO RW CREAT APPEND TRUNC
constexpr verr_t kVersionMismatch = (verr_t)-11;
constexpr verr_t kBadHead = (verr_t)-147;

// A rewrite of a cached block first goes to a record after the last block
// copy: "KPIJ", u64 file offset, u32 length, u32 CRC-32 of offset, length
// and data, then the data. Once applied, the record's magic is zeroed. An
// open finds a whole live record and applies it again, so a write cut short
// by a killed process is either undone (record incomplete) or completed
// (record whole); the record is cut off at close and at open.
constexpr char kJournalMagic[4] = {'K', 'P', 'I', 'J'};
constexpr char kJournalDead[4] = {0, 0, 0, 0};
constexpr u32 kJournalHead = 20;

} // namespace

struct libfcache_t {
    u8 read_cache = 0;
    verror_t *err = nullptr;
    bd_dev_t *raw = nullptr;
    os_file_t *file = nullptr;
    fcache_head_t head{};
    u64 spb = 0;
    u64 *table = nullptr;
    u8 **mem = nullptr; // memory mode: one heap block per cached block
    u8 memory = 0;
    u8 is_new = 0;
    u8 read_only = 0;
    u64 max_size = 0;
    u64 cached_by_reads = 0;
    u64 count = 0;
    u8 *block_buf = nullptr;
    u8 *journal = nullptr; // kJournalHead + one block
    u64 data_start = 0;    // 24 + 8 * count
    u64 slot_end = 0;      // end of the last block copy: where the next one goes
    u8 journal_tail = 0;   // a spent journal record lies after slot_end
    u8 broken = 0;         // a journaled write failed: its record must stay
    u64 overlay_at = 0;    // read-only: a pending record's file offset
    u32 overlay_len = 0;   // and length (its bytes in `journal`)
    path_buf_t name{};     // the cache file, for messages
    // Read-only: every read fails once the cache file changed under the
    // open device (its table was read at the open).
    img_guard_t guard{};
    u8 guarded = 0;
};

// ---- header and table ----

int fcache_head_decode(const u8 *p, size_t len, const char *name, fcache_head_t *h, verror_t *err)
{
    if (len < FCACHE_HEAD_SIZE) {
        VERROR_SET(err, kBadHead, "[%s] invalid head", name);
        return -1;
    }
    memcpy(h->magic, p, 4);
    if (memcmp(p, "KPI0", 4) == 0)
        h->order = 0;
    else if (memcmp(p, "KPI1", 4) == 0)
        h->order = 1;
    else {
        VERROR_SET(err, VERR_INVALID_MAGIC, "[%s] invalid magic", name);
        return -1;
    }
    const bool le = h->order == 1;
    h->major = le ? pl_get_le16(p + 4) : pl_get_be16(p + 4);
    h->minor = le ? pl_get_le16(p + 6) : pl_get_be16(p + 6);
    h->unit = le ? pl_get_le32(p + 8) : pl_get_be32(p + 8);
    h->block_size = le ? pl_get_le32(p + 12) : pl_get_be32(p + 12);
    h->raw_size = le ? pl_get_le64(p + 16) : pl_get_be64(p + 16);
    return 0;
}

void fcache_head_encode(const fcache_head_t *h, u8 *p)
{
    memcpy(p, h->order == 0 ? "KPI0" : "KPI1", 4);
    if (h->order == 0) {
        pl_put_be16(p + 4, h->major);
        pl_put_be16(p + 6, h->minor);
        pl_put_be32(p + 8, h->unit);
        pl_put_be32(p + 12, h->block_size);
        pl_put_be64(p + 16, h->raw_size);
    } else {
        pl_put_le16(p + 4, h->major);
        pl_put_le16(p + 6, h->minor);
        pl_put_le32(p + 8, h->unit);
        pl_put_le32(p + 12, h->block_size);
        pl_put_le64(p + 16, h->raw_size);
    }
}

int fcache_head_check(const fcache_head_t *h, u64 raw_size, u64 file_size, const char *name,
                      u64 *count, verror_t *err)
{
    if (h->raw_size != raw_size) {
        VERROR_SET(err, kVersionMismatch, "[%s] mismatch file_size", name);
        return -1;
    }
    // The unit divides every request and the block size sizes the block
    // buffer: both are bounded before anything is allocated.
    if (!bd_sector_size_valid(h->unit) || h->block_size < FCACHE_BLOCK_MIN ||
        h->block_size > FCACHE_BLOCK_MAX || h->block_size % h->unit != 0) {
        VERROR_SET(err, kBadHead, "[%s] invalid head unit=%u block_size=%u", name, h->unit,
                   h->block_size);
        return -1;
    }
    const u64 n = raw_size / h->block_size + (raw_size % h->block_size != 0 ? 1 : 0);
    if (file_size < FCACHE_HEAD_SIZE || n > (file_size - FCACHE_HEAD_SIZE) / 8) {
        VERROR_SET(err, kBadHead, "[%s] invalid head_2", name);
        return -1;
    }
    *count = n;
    return 0;
}

int fcache_table_decode(const fcache_head_t *h, const u8 *p, u64 count, u64 file_size,
                        const char *name, u64 *table, verror_t *err)
{
    const u64 start = FCACHE_HEAD_SIZE + 8 * count;
    const u64 bs = h->block_size;
    for (u64 b = 0; b < count; b++) {
        const u64 e = h->order == 1 ? pl_get_le64(p + 8 * b) : pl_get_be64(p + 8 * b);
        if (e != 0 && (e < start || (e - start) % bs != 0 || e > file_size || file_size - e < bs)) {
            VERROR_SET(err, kBadHead, "[%s] invalid table entry %llu=%llu", name,
                       (unsigned long long)b, (unsigned long long)e);
            return -1;
        }
        table[b] = e;
    }
    // Two blocks sharing one copy would write into each other.
    return pl_nothrow(-1, [&] {
        std::vector<u64> used;
        for (u64 b = 0; b < count; b++)
            if (table[b] != 0)
                used.push_back(table[b]);
        std::sort(used.begin(), used.end());
        if (std::adjacent_find(used.begin(), used.end()) != used.end()) {
            VERROR_SET(err, kBadHead, "[%s] invalid table: a block copy used twice", name);
            return -1;
        }
        return 0;
    });
}

namespace
{

// ---- file helpers: whole transfers or a count short of it ----
// (os_file_ftruncate answers 1 on success.)

u32 file_read_full(os_file_t *f, void *buf, u32 len, u64 off)
{
    u32 done = 0;
    while (done < len) {
        const int n = os_file_pread(f, static_cast<u8 *>(buf) + done, len - done, off + done);
        if (n <= 0)
            break;
        done += (u32)n;
    }
    return done;
}

// file_read_full of the cache file at its open: the header, the table and
// a journal record are what a change of the file's status time alone is
// judged by.
u32 read_layout(libfcache_t *c, void *buf, u32 len, u64 off)
{
    const u32 got = file_read_full(c->file, buf, len, off);
    if (c->guarded)
        img_guard_note(&c->guard, off, buf, got);
    return got;
}

u32 file_write_full(os_file_t *f, const void *buf, u32 len, u64 off)
{
    u32 done = 0;
    while (done < len) {
        const int n = os_file_pwrit(f, static_cast<const u8 *>(buf) + done, len - done, off + done);
        if (n <= 0)
            break;
        done += (u32)n;
    }
    return done;
}

int write_failed(libfcache_t *c)
{
    const int e = errno != 0 ? errno : ENOSPC;
    LOGE("pwrit error: %s\n", os_strerror(e));
    VERROR_SET(c->err, VERR_DISK_FULL, "write [%s] failed [%s]", c->name, os_strerror(e));
    return -1;
}

int write_all(libfcache_t *c, const void *buf, u32 len, u64 off)
{
    errno = 0;
    return file_write_full(c->file, buf, len, off) == len ? 0 : write_failed(c);
}

// The raw device's bytes [off, off + len); -1 with its record copied.
int raw_read(libfcache_t *c, void *buf, u32 len, u64 off)
{
    u32 done = 0;
    while (done < len) {
        const int n =
            bd_pread(c->raw, static_cast<u8 *>(buf) + done, len - done, (i64)(off + done));
        if (n <= 0) {
            if (n == 0)
                VERROR_SET(&c->raw->err, VERR_READ_ERROR, "short read at %llu",
                           (unsigned long long)(off + done));
            verror_copy(c->err, &c->raw->err);
            return -1;
        }
        done += (u32)n;
    }
    return 0;
}

int write_entry(libfcache_t *c, u64 b, u64 value)
{
    u8 e[8];
    if (c->head.order == 1)
        pl_put_le64(e, value);
    else
        pl_put_be64(e, value);
    return write_all(c, e, 8, FCACHE_HEAD_SIZE + 8 * b);
}

// A new file: the table is all zeros, so the file is sized to end after it
// and the header goes last. A process killed in between leaves a file of
// exactly that size with a zero header, which the next open takes as new.
int write_new_head(libfcache_t *c)
{
    if (os_file_ftruncate(c->file, c->data_start) != 1) {
        LOGE("ftruncate error: %s\n", os_errno_msg());
        VERROR_SET(c->err, VERR_DISK_FULL, "grow [%s] failed [%s]", c->name, os_errno_msg());
        return -1;
    }
    u8 h[FCACHE_HEAD_SIZE];
    fcache_head_encode(&c->head, h);
    if (write_all(c, h, sizeof h, 0) != 0)
        return -1;
    c->is_new = 0;
    c->slot_end = c->data_start;
    return 0;
}

void init_head(libfcache_t *c, u32 unit, u64 raw_size)
{
    memcpy(c->head.magic, "KPI1", 4);
    c->head.major = 1;
    c->head.minor = 0;
    c->head.unit = unit;
    c->head.block_size = FCACHE_BLOCK_SIZE;
    c->head.raw_size = raw_size;
    c->head.order = 1;
}

// The first write into block b: the whole block is made up in the block
// buffer (raw bytes, then the caller's), written into a new copy after the
// last one, and only then does the table point at it.
int first_write(libfcache_t *c, u64 b, u32 o, const u8 *src, u32 n)
{
    const u64 bs = c->head.block_size;
    const u64 at = b * bs;
    const u32 r = (u32)std::min<u64>(bs, c->head.raw_size - at);
    if (c->memory) {
        u8 *blk = static_cast<u8 *>(os_malloc((u32)bs));
        if (blk == nullptr) {
            LOGE("malloc %d failed\n", (int)bs);
            VERROR_SET(c->err, VERR_DISK_FULL, "no memory for a block");
            return -1;
        }
        if (n != bs && raw_read(c, blk, r, at) != 0) {
            os_free(blk);
            return -1;
        }
        memset(blk + r, 0, bs - r);
        memcpy(blk + o, src, n);
        c->mem[b] = blk;
        return 0;
    }
    if (n != bs && raw_read(c, c->block_buf, r, at) != 0)
        return -1;
    memset(c->block_buf + r, 0, bs - r);
    memcpy(c->block_buf + o, src, n);
    const u64 slot = c->slot_end;
    if (os_file_ftruncate(c->file, slot + bs) != 1) {
        LOGE("ftruncate error: %s\n", os_errno_msg());
        VERROR_SET(c->err, VERR_DISK_FULL, "grow [%s] failed [%s]", c->name, os_errno_msg());
        (void)os_file_ftruncate(c->file, slot);
        return -1;
    }
    if (write_all(c, c->block_buf, (u32)bs, slot) != 0 || write_entry(c, b, slot) != 0) {
        (void)os_file_ftruncate(c->file, slot);
        return -1;
    }
    c->slot_end = slot + bs;
    c->table[b] = slot;
    c->journal_tail = 0; // the new copy took the spent record's place
    return 0;
}

// A write into a cached block, through the journal record.
int rewrite(libfcache_t *c, u64 b, u32 o, const u8 *src, u32 n)
{
    if (c->memory) {
        memcpy(c->mem[b] + o, src, n);
        return 0;
    }
    const u64 at = c->table[b] + o;
    u8 *j = c->journal;
    memcpy(j, kJournalMagic, 4);
    pl_put_le64(j + 4, at);
    pl_put_le32(j + 12, n);
    memcpy(j + kJournalHead, src, n);
    u32 crc = hash_crc32(j + 4, 12, 0);
    crc = hash_crc32(j + kJournalHead, n, crc);
    pl_put_le32(j + 16, crc);
    c->journal_tail = 1;
    if (write_all(c, j, kJournalHead + n, c->slot_end) != 0)
        return -1;
    // Once the record is whole, the write is as good as done: a failure to
    // apply it or to retire it is reported, and the next open completes it.
    if (write_all(c, src, n, at) != 0 || write_all(c, kJournalDead, 4, c->slot_end) != 0) {
        c->broken = 1;
        return -1;
    }
    return 0;
}

// A live or spent record of a whole block at `at`, in a copy no table entry
// names.
bool journal_whole_block(libfcache_t *c, u64 at)
{
    for (u64 b = 0; b < c->count; b++)
        if (c->table[b] == at)
            return false;
    u8 h[kJournalHead];
    return read_layout(c, h, kJournalHead, at) == kJournalHead &&
           (memcmp(h, kJournalMagic, 4) == 0 || memcmp(h, kJournalDead, 4) == 0) &&
           pl_get_le32(h + 12) == c->head.block_size;
}

// At open: a whole live journal record after the last copy is applied
// again, and anything there is cut off. A read-only open leaves the file
// alone and lays the record over what it reads instead.
int journal_recover(libfcache_t *c, u64 file_size)
{
    if (file_size <= c->slot_end)
        return 0;
    u8 h[kJournalHead];
    const u64 bs = c->head.block_size;
    if (read_layout(c, h, kJournalHead, c->slot_end) == kJournalHead &&
        memcmp(h, kJournalMagic, 4) == 0) {
        const u64 at = pl_get_le64(h + 4);
        const u32 n = pl_get_le32(h + 12);
        if (n <= bs && at >= c->data_start && at <= c->slot_end && c->slot_end - at >= n &&
            read_layout(c, c->journal, n, c->slot_end + kJournalHead) == n) {
            u32 crc = hash_crc32(h + 4, 12, 0);
            crc = hash_crc32(c->journal, n, crc);
            if (crc == pl_get_le32(h + 16)) {
                LOGW("[%s] completing an interrupted write of %u bytes at %llu\n", c->name, n,
                     (unsigned long long)at);
                if (c->read_only) {
                    c->overlay_at = at;
                    c->overlay_len = n;
                    return 0;
                }
                if (write_all(c, c->journal, n, at) != 0)
                    return -1;
            }
        }
    }
    if (!c->read_only && os_file_ftruncate(c->file, c->slot_end) != 1) {
        VERROR_SET(c->err, VERR_DISK_FULL, "trim [%s] failed [%s]", c->name, os_errno_msg());
        return -1;
    }
    return 0;
}

// Bytes [at, at + n) of the file just read into dst: the part a pending
// journal record covers comes from the record.
void lay_overlay(libfcache_t *c, u8 *dst, u64 at, u32 n)
{
    if (c->overlay_len == 0)
        return;
    const u64 lo = std::max(at, c->overlay_at);
    const u64 hi = std::min(at + n, c->overlay_at + c->overlay_len);
    if (lo < hi)
        memcpy(dst + (lo - at), c->journal + (lo - c->overlay_at), hi - lo);
}

int check_request(libfcache_t *c, u32 len, u64 off)
{
    const u64 unit = c->head.unit;
    if (off % unit != 0 || len % unit != 0 || off > c->head.raw_size ||
        c->head.raw_size - off < len) {
        VERROR_SET(c->err, VERR_INVALID_PARAMETER, "offset=%llu len=%u unit=%llu size=%llu",
                   (unsigned long long)off, len, (unsigned long long)unit,
                   (unsigned long long)c->head.raw_size);
        return -1;
    }
    return 0;
}

// ---- open ----

// The raw device's name: the project's raw_file (beside the project when
// relative, with the project's query) or the kpi name, without the options
// that belong to the kpi device.
int raw_url(const libfcache_param_t *p, url_text_t &url)
{
    if (p->proj_path != nullptr) {
        url[0] = '\0';
        if (!url_is_absolute(p->raw)) {
            if (kpi_proj_dir(p->proj_path, url, sizeof url) != 0)
                return -1;
        }
        if (strlen(url) + strlen(p->raw) >= sizeof url)
            return -1;
        str_safecat(url, sizeof url, p->raw);
        const char *q = p->proj_query != nullptr ? p->proj_query : "";
        LOGD("raw_file=[%s] param=[%s]\n", p->raw, q);
        if (q[0] != '\0' && url_add_query_item(url, q) != 0)
            return -1;
    } else {
        if (strlen(p->raw) >= sizeof url)
            return -1;
        str_copy_trunc(url, p->raw, sizeof url);
        kpi_query_del(url, "wcache");
    }
    // The kpi device applies its range and cipher itself; the raw device
    // is read as it is stored.
    for (const char *key : {"flags", "sector_offset", "vol_idx", "alg", "key"})
        kpi_query_del(url, key);
    return 0;
}

// Opens the cache file: 1 opened, 0 missing (read-only: runs without a
// file), -1 failed with the record filled.
int open_cache_file(libfcache_t *c, const libfcache_param_t *p, const char *path)
{
    const u32 oflag =
        c->read_only ? OS_PF_RO | OS_PF_SHWRIT : OS_PF_RW | OS_PF_CREAT | OS_PF_SHWRIT;
    errno = 0;
    os_file_t *f = nullptr;
    if (p->access != nullptr) {
        path_buf_t canon{};
        verror_t own{};
        const int fd = p->access->open_path(p->access->arg, path, oflag, canon, sizeof canon, &own);
        if (fd == BD_ACCESS_BY_NAME)
            f = os_file_open(canon, oflag);
        else if (fd >= 0)
            f = os_file_from_fd(fd, canon, 0);
        else if (c->read_only && errno == ENOENT)
            return 0;
        else {
            LOGE("os_file_open url=%s oflag=0x%x error: %s\n", path, oflag, verror_msg(&own));
            verror_copy(c->err, &own);
            return -1;
        }
    } else {
        if (!c->read_only)
            (void)os_mkdirs_parent(path);
        f = os_file_open(path, oflag);
    }
    if (f == nullptr) {
        const int e = errno != 0 ? errno : EIO;
        if (c->read_only && e == ENOENT)
            return 0;
        LOGE("os_file_open url=%s oflag=0x%x error: %s\n", path, oflag, os_strerror(e));
        VERROR_SET(c->err, os_verr_get(e), "open %s failed [%s]", path, os_strerror(e));
        return -1;
    }
    c->file = f;
    return 1;
}

// Header and table of an existing file.
int load_file(libfcache_t *c, u64 raw_size, u32 unit)
{
    const u64 size = os_file_size(c->file);
    u8 h[FCACHE_HEAD_SIZE];
    errno = 0;
    const u32 got = size == 0 ? 0 : read_layout(c, h, sizeof h, 0);
    if (got == 0 && errno != 0) {
        LOGE("os_file_pread url=%s error: %s\n", c->name, os_errno_msg());
        VERROR_SET(c->err, os_verr_get(errno), "read [%s] failed [%s]", c->name, os_errno_msg());
        return -1;
    }
    init_head(c, unit, raw_size);
    const u64 bs = FCACHE_BLOCK_SIZE;
    const u64 new_count = raw_size / bs + (raw_size % bs != 0 ? 1 : 0);
    static const u8 zero[FCACHE_HEAD_SIZE] = {};
    if (size == 0 || (size == FCACHE_HEAD_SIZE + 8 * new_count && memcmp(h, zero, sizeof h) == 0)) {
        c->is_new = 1;
        c->count = new_count;
        return 0;
    }
    fcache_head_t head{};
    if (fcache_head_decode(h, got, c->name, &head, c->err) != 0)
        return -1;
    LOGD("endian=%d\n", head.order);
    u64 count = 0;
    if (fcache_head_check(&head, raw_size, size, c->name, &count, c->err) != 0)
        return -1;
    c->head = head;
    c->count = count;
    return 0;
}

int load_table(libfcache_t *c)
{
    const u64 size = os_file_size(c->file);
    u32 bytes = 0;
    if (pl_mul_overflow(c->count, 8u, &bytes)) {
        VERROR_SET(c->err, VERR_NO_MEMORY, "table of %llu blocks", (unsigned long long)c->count);
        return -1;
    }
    pl_unique<u8, os_free> raw(static_cast<u8 *>(os_malloc(bytes == 0 ? 1 : bytes)));
    if (raw == nullptr) {
        LOGE("malloc blen=%zu alloc failed\n", (size_t)bytes);
        VERROR_SET(c->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    errno = 0;
    const u32 got = read_layout(c, raw.get(), bytes, FCACHE_HEAD_SIZE);
    if (got != bytes) {
        if (errno != 0)
            VERROR_SET(c->err, os_verr_get(errno), "read [%s] failed [%s]", c->name,
                       os_errno_msg());
        else
            VERROR_SET(c->err, kBadHead, "[%s] invalid head_2", c->name);
        return -1;
    }
    if (fcache_table_decode(&c->head, raw.get(), c->count, size, c->name, c->table, c->err) != 0)
        return -1;
    const u64 bs = c->head.block_size;
    c->slot_end = c->data_start + (size - c->data_start) / bs * bs;
    // A record of a whole block's rewrite is one block and a head long: the
    // block boundary above falls inside it, a head's length before the end.
    if (size - c->slot_end == kJournalHead && c->slot_end - c->data_start >= bs &&
        journal_whole_block(c, c->slot_end - bs))
        c->slot_end -= bs;
    return journal_recover(c, size);
}

struct url_box_t {
    url_text_t text;
};

libfcache_t *open_fail(libfcache_t *c)
{
    libfcache_close(c);
    return nullptr;
}

// Starts the guard of a cache file opened to read, which refusals show as a
// file of the image. Apart from libfcache_open, whose frame stays on the
// stack through the opens nested in it, so the long name is held only here.
__attribute__((noinline)) int guard_cache(libfcache_t *c, const char *image, verror_t *err)
{
    // Longer than any refusal or log line that shows it.
    char shown[PATH_BUF_SIZE + URL_TEXT_SIZE];
    img_file_of_image(shown, sizeof shown, c->name, image);
    if (img_guard_open(&c->guard, os_file_get_fd(c->file), shown, false, err) != 0)
        return -1;
    c->guarded = 1;
    return 0;
}

} // namespace

int kpi_cache_path(const char *cache_file, const char *name, const char *base_dir, char *out,
                   u32 size)
{
    if (strcmp(cache_file, FCACHE_MEMORY_NAME) == 0) {
        if (size <= strlen(cache_file))
            return -1;
        str_copy_trunc(out, cache_file, size);
        return 0;
    }
    path_buf_t file{};
    if (cache_file[0] != '\0') {
        if (str_expand_env_pct_buf(cache_file, file, sizeof file) == nullptr)
            return -1;
    } else if (kpi_cache_name(name, file, sizeof file) != 0) {
        return -1;
    }
    path_clean(file);
    if (path_is_absolute(file) || base_dir == nullptr || base_dir[0] == '\0') {
        if (strlen(file) >= size)
            return -1;
        str_copy_trunc(out, file, size);
        return 0;
    }
    if (path_join(out, size, base_dir, file) == nullptr)
        return -1;
    path_clean(out);
    return 0;
}

libfcache_t *libfcache_open(const libfcache_param_t *p)
{
    LOGD("==>\n");
    libfcache_t *c = new (std::nothrow) libfcache_t;
    if (c == nullptr) {
        VERROR_SET(p->err, VERR_NO_MEMORY, "Memory allocation failed.");
        return nullptr;
    }
    c->err = p->err;
    c->head.order = -1;
    c->read_only = os_pflag_is_write(p->oflag) ? 0 : 1;

    auto url_box = std::unique_ptr<url_box_t>(new (std::nothrow) url_box_t);
    if (url_box == nullptr || raw_url(p, url_box->text) != 0) {
        VERROR_SET(p->err, VERR_INVALID_PARAMETER, "raw device name too long");
        return open_fail(c);
    }
    {
        url_text_t shown;
        url_text_t &url = url_box->text;
        LOGD("url=[%s]\n", url_hide_key_fmt(url, shown));
        const u32 oflag = (p->oflag & ~kAccessBits) | OS_PF_RO;
        c->raw = bd_open3(url, oflag, p->hook, p->access, p->err);
        if (c->raw == nullptr) {
            LOGE("bd_open2s url=%s oflag=0x%x error: %s\n", shown, oflag, verror_msg(p->err));
            return open_fail(c);
        }
    }
    bd_dev_info_t info{};
    if (bd_get_dev_info(c->raw, &info) != 0) {
        verror_copy(p->err, &c->raw->err);
        return open_fail(c);
    }

    const char *cache_file = p->cache_file != nullptr ? p->cache_file : "";
    LOGD("cache_file=[%s]\n", cache_file);
    if (strcmp(cache_file, FCACHE_MEMORY_NAME) == 0) {
        c->memory = 1;
        c->is_new = 1;
        init_head(c, info.sector_size, info.size);
        c->count = info.size / FCACHE_BLOCK_SIZE + (info.size % FCACHE_BLOCK_SIZE != 0 ? 1 : 0);
    } else {
        path_buf_t base{};
        const bool url_form = p->proj_path == nullptr;
        if (url_form ? kp_conf_get_cache_dir(base, sizeof base) != 0
                     : kpi_proj_dir(p->proj_path, base, sizeof base) != 0)
            base[0] = '\0';
        const char *def_name =
            url_form ? (p->caller_name != nullptr ? p->caller_name : p->raw) : p->raw;
        if (kpi_cache_path(cache_file, def_name, base, c->name, sizeof c->name) != 0) {
            VERROR_SET(p->err, VERR_INVALID_PARAMETER, "cache file name too long");
            return open_fail(c);
        }
        // A read-only open writes nothing, the project beside the cache included.
        if (url_form && !c->read_only)
            kpi_write_url_proj(c->name, p->caller_name != nullptr ? p->caller_name : p->raw,
                               p->access);
        if (os_is_dir(c->name) == 1) {
            LOGE("cache_file=[%s] is_dir\n", c->name);
            VERROR_SET(p->err, VERR_INVALID_PARAMETER, "cache_file=[%s] is_dir", c->name);
            return open_fail(c);
        }
        const int opened = open_cache_file(c, p, c->name);
        if (opened < 0)
            return open_fail(c);
        if (opened == 1 && c->read_only) {
            if (guard_cache(c, url_form ? def_name : p->proj_path, p->err) != 0)
                return open_fail(c);
        }
        if (opened == 0) {
            c->is_new = 1;
            init_head(c, info.sector_size, info.size);
            c->count = info.size / FCACHE_BLOCK_SIZE + (info.size % FCACHE_BLOCK_SIZE != 0 ? 1 : 0);
        } else if (load_file(c, info.size, info.sector_size) != 0) {
            return open_fail(c);
        }
    }
    if (c->is_new)
        c->max_size = p->max_size;
    c->spb = c->head.block_size / c->head.unit;
    c->data_start = FCACHE_HEAD_SIZE + 8 * c->count;
    c->table = static_cast<u64 *>(os_calloc((u32)std::max<u64>(c->count, 1), sizeof(u64)));
    if (c->count > UINT32_MAX || c->table == nullptr) {
        LOGE("malloc blen=%zu alloc failed\n", (size_t)(c->count * 8));
        VERROR_SET(p->err, VERR_NO_MEMORY, nullptr);
        return open_fail(c);
    }
    if (c->memory) {
        c->mem = static_cast<u8 **>(os_calloc((u32)std::max<u64>(c->count, 1), sizeof(u8 *)));
        if (c->mem == nullptr) {
            VERROR_SET(p->err, VERR_NO_MEMORY, nullptr);
            return open_fail(c);
        }
    } else {
        c->block_buf = static_cast<u8 *>(os_malloc(c->head.block_size));
        c->journal = static_cast<u8 *>(os_malloc(c->head.block_size + kJournalHead));
        if (c->block_buf == nullptr || c->journal == nullptr) {
            VERROR_SET(p->err, VERR_NO_MEMORY, nullptr);
            return open_fail(c);
        }
        if (c->file != nullptr && !c->is_new && load_table(c) != 0)
            return open_fail(c);
    }
    c->read_cache = p->read_cache;
    if (c->guarded && img_guard_opened(&c->guard, p->err) != 0)
        return open_fail(c);
    LOGD("cache_read=%d block_size=%d\n", c->read_cache, (int)c->head.block_size);
    return c;
}

int libfcache_close(libfcache_t *c)
{
    if (c == nullptr)
        return 0;
    LOGD("==>\n");
    if (c->raw != nullptr)
        bd_close(c->raw);
    if (c->file != nullptr && c->journal_tail && !c->broken &&
        os_file_ftruncate(c->file, c->slot_end) != 1)
        LOGE("ftruncate error: %s\n", os_errno_msg());
    if (c->guarded)
        img_guard_close(&c->guard);
    if (c->file != nullptr)
        (void)os_file_close(c->file);
    if (c->mem != nullptr)
        for (u64 b = 0; b < c->count; b++)
            os_free(c->mem[b]);
    os_free(c->mem);
    os_free(c->table);
    os_free(c->block_buf);
    os_free(c->journal);
    delete c;
    return 0;
}

int libfcache_pwrite(libfcache_t *c, const void *buf, u32 len, u64 off)
{
    if (check_request(c, len, off) != 0)
        return -1;
    if (c->read_only || (!c->memory && c->file == nullptr)) {
        VERROR_SET(c->err, VERR_WRITE_PROTECT, "the cache is open read-only");
        return -1;
    }
    if (c->broken) {
        VERROR_SET(c->err, VERR_WRITE_ERROR, "[%s] a write failed earlier: reopen the cache",
                   c->name);
        return -1;
    }
    if (len == 0)
        return 0;
    if (c->is_new && !c->memory && write_new_head(c) != 0)
        return -1;
    c->is_new = 0;
    const u64 bs = c->head.block_size;
    const u8 *src = static_cast<const u8 *>(buf);
    u64 pos = off;
    u32 left = len;
    while (left > 0) {
        const u64 b = pos / bs;
        const u32 o = (u32)(pos % bs);
        const u32 n = (u32)std::min<u64>(bs - o, left);
        const bool cached = c->memory ? c->mem[b] != nullptr : c->table[b] != 0;
        if ((cached ? rewrite(c, b, o, src, n) : first_write(c, b, o, src, n)) != 0)
            return -1;
        pos += n;
        src += n;
        left -= n;
    }
    return (int)len;
}

namespace
{

int read_blocks(libfcache_t *c, void *buf, u32 len, u64 off)
{
    const u64 bs = c->head.block_size;
    u8 *dst = static_cast<u8 *>(buf);
    u64 pos = off;
    u32 left = len;
    // Reads cache only where the cache can take writes.
    const bool can_cache = c->read_cache && !c->read_only && (c->memory || c->file != nullptr);
    while (left > 0) {
        const u64 b = pos / bs;
        const u32 o = (u32)(pos % bs);
        const u32 n = (u32)std::min<u64>(bs - o, left);
        if (c->memory && c->mem[b] != nullptr) {
            memcpy(dst, c->mem[b] + o, n);
        } else if (!c->memory && c->table[b] != 0) {
            const u64 at = c->table[b] + o;
            const u32 got = file_read_full(c->file, dst, n, at);
            if (got != n) {
                LOGE("pread offset=%llilen=%d rlen=%d  error: %s\n", (long long)at, (int)n,
                     (int)got, os_errno_msg());
                VERROR_SET(c->err, VERR_DEV_NO_SUCH_DEVICE, "read [%s] failed at %llu", c->name,
                           (unsigned long long)at);
                return -1;
            }
            lay_overlay(c, dst, at, n);
        } else {
            if (raw_read(c, dst, n, pos) != 0)
                return -1;
            if (can_cache && (c->max_size == 0 || c->cached_by_reads < c->max_size)) {
                verror_t keep = *c->err;
                if (libfcache_pwrite(c, dst, n, pos) == (int)n)
                    c->cached_by_reads += n;
                else
                    *c->err = keep; // the read itself succeeded
            }
        }
        pos += n;
        dst += n;
        left -= n;
    }
    return (int)len;
}

} // namespace

int libfcache_pread(libfcache_t *c, void *buf, u32 len, u64 off)
{
    if (check_request(c, len, off) != 0)
        return -1;
    int got = read_blocks(c, buf, len, off);
    const int seen = c->guarded ? img_guard_check(&c->guard, c->err) : 0;
    if (seen == IMG_READ_AGAIN) {
        // The table and the journal record are the layout, which read as it
        // did: only the blocks are read again, from the file held still.
        got = read_blocks(c, buf, len, off);
        img_guard_release(&c->guard);
    }
    return seen < 0 ? -1 : got;
}

int libfcache_sync(libfcache_t *c)
{
    if (c->file == nullptr)
        return 0;
    if (os_file_fsync2(c->file) != 0) {
        VERROR_SET(c->err, os_verr_get(errno), "%s", os_errno_msg());
        return -1;
    }
    return 0;
}

u64 libfcache_size(libfcache_t *c)
{
    return c->head.raw_size;
}

u32 libfcache_sector_size(libfcache_t *c)
{
    return c->head.unit;
}
