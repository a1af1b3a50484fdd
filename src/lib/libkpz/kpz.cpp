// kpz images: open, append, read, length and settings.
//
// Bounds on what a header may ask for, since images come from outside:
// block_len at most KPZ_BLOCK_LEN_MAX (the largest a writer makes), buffers
// of a reader no larger than the image and the file, an index unit of at
// least one block, and an offset cache no larger than the file has room for
// records.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "kpz_internal.h"
#include "libblock/bd.h"
#include "liblog/log.h"
#include "libpack/zcomp.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/utils/guid.h"

using namespace kpz;

namespace kpz
{

u32 get32(const kpz_t *k, const void *p)
{
    return big(k) ? pl_get_be32(p) : pl_get_le32(p);
}

u64 get64(const kpz_t *k, const void *p)
{
    return big(k) ? pl_get_be64(p) : pl_get_le64(p);
}

void put32(const kpz_t *k, void *p, u32 v)
{
    big(k) ? pl_put_be32(p, v) : pl_put_le32(p, v);
}

void put64(const kpz_t *k, void *p, u64 v)
{
    big(k) ? pl_put_be64(p, v) : pl_put_le64(p, v);
}

void sys_err(kpz_t *k, const char *what)
{
    const int e = errno != 0 ? errno : EIO;
    char text[256];
    VERROR_SET(k->err, os_verr_get(e), "%s: %s", what, os_errno_str(e, text, sizeof text));
}

os_file_t *open_file(kpz_t *k, const char *path, u32 oflag)
{
    if (k->access == nullptr || k->access->open_path == nullptr)
        return os_file_open(path, oflag);
    char canon[KPZ_PATH_MAX];
    canon[0] = '\0';
    const int fd = k->access->open_path(k->access->arg, path, oflag, canon, sizeof canon, k->err);
    if (fd == -1) {
        if (errno == 0)
            errno = EACCES;
        return nullptr;
    }
    if (fd == BD_ACCESS_BY_NAME)
        return os_file_open(canon, oflag);
    return os_file_from_fd(fd, canon, oflag);
}

bool pread_all(kpz_t *k, os_file_t *f, void *buf, u32 len, u64 off, const char *what)
{
    errno = 0;
    const int n = os_file_pread(f, buf, len, off);
    if (n == (int)len)
        return true;
    if (n < 0)
        sys_err(k, what);
    else
        VERROR_SET(k->err, VERR_DEV_IO_ERROR, "%s: %d of %u bytes at %llu", what, n, len,
                   (unsigned long long)off);
    return false;
}

bool pread_layout(kpz_t *k, void *buf, u32 len, u64 off, const char *what)
{
    // The header and the table: what a change of the file's status time
    // alone is judged by. Only they are noted, so that reads of the records
    // leave the noted layout as the open left it.
    if (!pread_all(k, k->file, buf, len, off, what))
        return false;
    if (k->guarded)
        img_guard_note(&k->guard, off, buf, len);
    return true;
}

bool pwrite_all(kpz_t *k, os_file_t *f, const void *buf, u32 len, u64 off, const char *what)
{
    errno = 0;
    const int n = os_file_pwrit(f, buf, len, off);
    if (n == (int)len)
        return true;
    if (errno == 0)
        errno = ENOSPC;
    sys_err(k, what);
    return false;
}

u64 index_unit(u32 off_blksize, u32 block_len)
{
    return block_len == 0 ? 0 : (u64)off_blksize / block_len * block_len;
}

} // namespace kpz

namespace
{

constexpr u32 kAccess = OS_PF_RO | OS_PF_WO | OS_PF_RW;

bool writable(const kpz_t *k)
{
    return (k->oflag & (OS_PF_WO | OS_PF_RW)) != 0;
}

void pack_free(kpz_t *k)
{
    if (k->zc != nullptr) {
        zcomp_close_ex(k->zc);
        delete k->zc;
        k->zc = nullptr;
    }
    os_free(k->block_buf);
    os_free(k->pack_buf);
    k->block_buf = k->pack_buf = nullptr;
    k->pack_cap = 0;
    k->blk_cap = 0;
    k->pack_ready = 0;
    k->blk_valid = 0;
}

// The compressor and both buffers, made once per handle.
int pack_init(kpz_t *k)
{
    if (k->pack_ready)
        return 0;
    if (k->head.block_len == 0 || k->head.block_len > KPZ_BLOCK_LEN_MAX) {
        VERROR_SET(k->err, VERR_INVALID_PARAMETER, "block_len=%u not set", k->head.block_len);
        return -1;
    }
    k->zc = new (std::nothrow) zcomp_t{};
    if (k->zc == nullptr) {
        VERROR_SET(k->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    k->zc->id = k->head.pack_type;
    if (zcomp_open_ex(k->zc) != 0) {
        LOGD("zcomp_open_ex pack_type=%d failed\n", (int)k->head.pack_type);
        VERROR_SET(k->err, VERR_INVALID_PARAMETER, "pack_type=%u", k->head.pack_type);
        pack_free(k);
        return -1;
    }
    // A reader needs no block larger than the image nor a record larger
    // than the file; a writer packs whole blocks.
    u64 bcap = k->head.block_len, pcap = 2 * (u64)k->head.block_len;
    if (!writable(k)) {
        const u64 fsize = os_file_size(k->file);
        if (fsize != UINT64_MAX && fsize < pcap)
            pcap = fsize < 16 ? 16 : fsize;
        if (k->head.file_len < bcap)
            bcap = k->head.file_len == 0 ? 1 : k->head.file_len;
    }
    k->blk_cap = (u32)bcap;
    k->pack_cap = (u32)pcap;
    k->block_buf = static_cast<u8 *>(os_malloc(k->blk_cap));
    k->pack_buf = static_cast<u8 *>(os_malloc(k->pack_cap));
    if (k->block_buf == nullptr || k->pack_buf == nullptr) {
        VERROR_SET(k->err, VERR_NO_MEMORY, nullptr);
        pack_free(k);
        return -1;
    }
    k->blk_valid = 0;
    k->blk_off = UINT64_MAX;
    k->pack_ready = 1;
    return 0;
}

void encode_head(const kpz_t *k, u8 *h)
{
    memset(h, 0, KPZ_HEAD_SIZE);
    memcpy(h, k->little ? "KPZ1" : "KPZ0", 4);
    const bool b = big(k);
    pl_put_uint(h + KPZ_OFF_MAJOR, 2, b, k->head.major_ver);
    pl_put_uint(h + KPZ_OFF_MINOR, 2, b, k->head.minor_ver);
    put32(k, h + KPZ_OFF_PACK_TYPE, k->head.pack_type);
    put32(k, h + KPZ_OFF_BLOCK_LEN, k->head.block_len);
    put32(k, h + KPZ_OFF_SECTOR_SIZE, k->head.sector_size);
    put64(k, h + KPZ_OFF_FILE_LEN, k->head.file_len);
    put32(k, h + KPZ_OFF_OFF_BLKSIZE, k->head.off_blksize);
    put64(k, h + KPZ_OFF_OFF_CACHE, k->head.off_cache);
    memcpy(h + KPZ_OFF_GUID, k->head.guid, 16);
}

void free_handle(kpz_t *k)
{
    if (k->wc.file != nullptr)
        write_cache_info_close(&k->wc);
    off_cache_free(&k->oc);
    pack_free(k);
    os_free(k->side_name);
    if (k->guarded)
        img_guard_close(&k->guard);
    if (k->file != nullptr)
        (void)os_file_close(k->file);
    os_free(k);
}

kpz_t *open_fail(kpz_t *k, verr_t code, const char *text)
{
    if (code != 0)
        VERROR_SET(k->err, code, "%s", text);
    free_handle(k);
    return nullptr;
}

// One record's framing at f, within size: its packed length, or 0 when no
// whole record starts there.
u32 framed_record(kpz_t *k, u64 f, u64 size)
{
    u8 w[4];
    if (f + 8 > size || os_file_pread(k->file, w, 4, f) != 4)
        return 0;
    const u32 z = get32(k, w);
    if (z == 0 || (z & KPZ_TABLE_BIT) != 0 || z > 2 * k->head.block_len || rec_size(z) > size - f)
        return 0;
    if (os_file_pread(k->file, w, 4, f + 4 + round4(z)) != 4 || get32(k, w) != z)
        return 0;
    return z;
}

// A writable open of an image without a table: the records decide what the
// image holds. A writer that died leaves a torn record or a torn table (cut
// off here) or whole records beyond the length its header last got (counted
// in, the last one unpacked to learn its length). Records that cannot cover
// the stored length are refused (-148) without a change to the file. Fills
// the index entries the side file should hold. 0, or -1 with the record
// filled.
int recover(kpz_t *k, u64 size, std::vector<u64> &entries)
{
    const u32 bl = k->head.block_len;
    const u64 unit = index_unit(k->head.off_blksize, bl);
    u64 f = KPZ_HEAD_SIZE, last_f = 0, n = 0;
    u32 last_z = 0;
    for (;;) {
        const u32 z = framed_record(k, f, size);
        if (z == 0)
            break;
        const u64 boff = n * bl;
        if (unit != 0 && boff == unit * (entries.size() + 1))
            entries.push_back(f);
        last_f = f;
        last_z = z;
        f += rec_size(z);
        n++;
    }
    const u64 len0 = k->head.file_len;
    const u64 need = len0 / bl + (len0 % bl != 0 ? 1 : 0);
    u64 len = len0;
    if (n > need && len0 % bl == 0) {
        // Records beyond the stored length: every one but the last is full.
        if (pack_init(k) != 0)
            return -1;
        u32 got = 0;
        int p = -1;
        if (last_z <= k->pack_cap &&
            os_file_pread(k->file, k->pack_buf, last_z, last_f + 4) == (int)last_z)
            p = sdcomp_unpack(k->zc, k->pack_buf, last_z, k->block_buf, bl);
        k->blk_valid = 0;
        if (p > 0) {
            got = (u32)p;
        } else {
            n--;
            f = last_f;
        }
        len = got != 0 ? (n - 1) * bl + got : n * bl;
        LOGW("file_len=%llu records=%llu: length taken from the records, %llu\n",
             (unsigned long long)len0, (unsigned long long)n, (unsigned long long)len);
    } else if (n != need) {
        // Records missing before the stored length, or records after a short
        // one: no writer leaves that. The image is refused, and left as it is.
        LOGE("file_len=%llu records=%llu: records do not match the length\n",
             (unsigned long long)len0, (unsigned long long)n);
        VERROR_SET(k->err, (verr_t)-148, "file_len=%llu but %llu whole records",
                   (unsigned long long)len0, (unsigned long long)n);
        return -1;
    }
    while (!entries.empty() && entries.back() >= f)
        entries.pop_back();
    if (f < size) {
        LOGW("torn tail: file cut from %llu to %llu\n", (unsigned long long)size,
             (unsigned long long)f);
        if (os_file_ftruncate(k->file, f) == 0) {
            sys_err(k, "os_file_ftruncate");
            return -1;
        }
    }
    k->wpos = f;
    if (len != len0) {
        k->head.file_len = len;
        if (kpz_update_len(k, len) != 1)
            return -1;
    }
    k->read_only = len % bl != 0;
    return 0;
}

// The side file holds exactly the entries the records give.
int side_file_set(kpz_t *k, const std::vector<u64> &entries)
{
    std::vector<u8> body(entries.size() * 8);
    for (size_t i = 0; i < entries.size(); i++)
        put64(k, body.data() + i * 8, entries[i]);
    if (os_file_ftruncate(k->wc.file, 16) == 0) {
        sys_err(k, "os_file_ftruncate");
        return -1;
    }
    if (!body.empty() && !pwrite_all(k, k->wc.file, body.data(), (u32)body.size(), 16, "side file"))
        return -1;
    k->wc.count = (u32)entries.size();
    return 0;
}

int open_side(kpz_t *k, int fresh)
{
    if (write_cache_info_init(&k->wc, k, k->side_name, k->head.guid, big(k), k->head.off_blksize,
                              k->head.block_len, fresh) != 0)
        return -1;
    k->side_open = 1;
    return 0;
}

bool only_grew(kpz_t *k);

} // namespace

int kpz::prepare(kpz_t *k)
{
    return pack_init(k);
}

kpz_t *kpz_open(const char *path, u32 oflag, verror_t *err)
{
    return kpz_open2(path, oflag, nullptr, err);
}

kpz_t *kpz_open2(const char *path, u32 oflag, const bd_access_t *access, verror_t *err)
{
    if (path == nullptr || path[0] == '\0' ||
        strlen(path) + sizeof KPZ_SIDE_SUFFIX > KPZ_PATH_MAX) {
        VERROR_SET(err, VERR_INVALID_PARAMETER, "path");
        return nullptr;
    }
    int fresh = 1;
    if ((oflag & (OS_PF_WO | OS_PF_RW)) != 0) {
        fresh = (oflag & OS_PF_APPEND) == 0;
        oflag = (oflag & ~(kAccess | OS_PF_APPEND)) | OS_PF_RW;
    }
    kpz_t *k = static_cast<kpz_t *>(os_calloc(1, sizeof(kpz_t)));
    if (k == nullptr) {
        VERROR_SET(err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    k->err = err;
    k->access = access;
    k->oflag = oflag;
    k->cur_foff = KPZ_HEAD_SIZE;
    k->blk_off = UINT64_MAX;
    verror_clear(err);
    errno = 0;
    k->file = open_file(k, path, oflag);
    if (k->file == nullptr) {
        if (err == nullptr || err->code == 0)
            sys_err(k, path);
        return open_fail(k, 0, nullptr);
    }
    // Guarded before the header is read: the header and the records then
    // belong to the file that every later read checks.
    if (!writable(k)) {
        if (img_guard_open(&k->guard, os_file_get_fd(k->file), path, false, err) != 0)
            return open_fail(k, 0, nullptr);
        k->guarded = 1;
    }
    // The side file goes beside the path that was really opened.
    const char *opened = os_file_get_name(k->file);
    if (opened == nullptr || opened[0] == '\0')
        opened = path;
    const size_t plen = strlen(opened);
    if (plen + sizeof KPZ_SIDE_SUFFIX > KPZ_PATH_MAX)
        return open_fail(k, VERR_INVALID_PARAMETER, "path");
    k->side_name = static_cast<char *>(os_malloc((u32)(plen + sizeof KPZ_SIDE_SUFFIX)));
    if (k->side_name == nullptr)
        return open_fail(k, VERR_NO_MEMORY, "Memory allocation failed.");
    memcpy(k->side_name, opened, plen);
    memcpy(k->side_name + plen, KPZ_SIDE_SUFFIX, sizeof KPZ_SIDE_SUFFIX);

    errno = 0;
    const u64 size = os_file_size(k->file);
    if (size == UINT64_MAX || (size >> 63) != 0) {
        sys_err(k, "os_file_size");
        return open_fail(k, 0, nullptr);
    }
    if (size > 0 && size < KPZ_HEAD_SIZE)
        return open_fail(k, (verr_t)-147, "Invalid file head data.");
    if (size == 0) {
        k->little = 1;
        k->head = kpz_head_t{KPZ_MAJOR_VER,
                             KPZ_MINOR_VER,
                             ZCOMP_ID_LZ4,
                             0,
                             KPZ_SECTOR_SIZE,
                             0,
                             KPZ_OFF_BLKSIZE,
                             0,
                             {}};
        guid_get_buf(k->head.guid, 16);
        k->head_pending = 1;
        k->is_new = 1;
        return k;
    }
    u8 h[KPZ_HEAD_SIZE];
    if (!pread_layout(k, h, KPZ_HEAD_SIZE, 0, "header")) {
        if (err != nullptr && err->code == VERR_DEV_IO_ERROR)
            VERROR_SET(err, (verr_t)-147, nullptr);
        return open_fail(k, 0, nullptr);
    }
    memcpy(k->head_raw, h, sizeof h);
    if (memcmp(h, "KPZ0", 4) == 0)
        k->little = 0;
    else if (memcmp(h, "KPZ1", 4) == 0)
        k->little = 1;
    else
        return open_fail(k, VERR_INVALID_MAGIC, "Invalid magic or cookie.");
    const bool b = big(k);
    kpz_head_t &hd = k->head;
    hd.major_ver = (u16)pl_get_uint(h + KPZ_OFF_MAJOR, 2, b);
    hd.minor_ver = (u16)pl_get_uint(h + KPZ_OFF_MINOR, 2, b);
    hd.pack_type = get32(k, h + KPZ_OFF_PACK_TYPE);
    hd.block_len = get32(k, h + KPZ_OFF_BLOCK_LEN);
    hd.sector_size = get32(k, h + KPZ_OFF_SECTOR_SIZE);
    hd.file_len = get64(k, h + KPZ_OFF_FILE_LEN);
    hd.off_blksize = get32(k, h + KPZ_OFF_OFF_BLKSIZE);
    hd.off_cache = get64(k, h + KPZ_OFF_OFF_CACHE);
    memcpy(hd.guid, h + KPZ_OFF_GUID, 16);
    if (hd.block_len == 0 || hd.block_len > KPZ_BLOCK_LEN_MAX) {
        LOGE("block_len=%u error\n", hd.block_len);
        return open_fail(k, (verr_t)-147, "Invalid file head data.");
    }
    if (hd.off_blksize == 0)
        hd.off_blksize = KPZ_OFF_BLKSIZE;
    if (index_unit(hd.off_blksize, hd.block_len) == 0) {
        LOGE("off_blksize=%u block_len=%u error\n", hd.off_blksize, hd.block_len);
        return open_fail(k, (verr_t)-147, "Invalid file head data.");
    }
    if ((hd.file_len >> 63) != 0) {
        LOGE("file_len=%lld < 0 error\n", (long long)hd.file_len);
        VERROR_SET(err, (verr_t)-147, nullptr);
    }
    if ((hd.off_cache >> 63) != 0) {
        LOGE("off_cache=%lld < 0 error\n", (long long)hd.off_cache);
        VERROR_SET(err, (verr_t)-147, nullptr);
    }
    u64 table_len = 0;
    if (hd.off_cache != 0) {
        if (hd.off_cache < KPZ_HEAD_SIZE || hd.off_cache >= size || size - hd.off_cache <= 8) {
            LOGE("off_cache=%llu error\n", (unsigned long long)hd.off_cache);
            hd.off_cache = 0;
        } else if ((size - hd.off_cache - 8) % 8 != 0) {
            LOGE("off_cache=%llu error2\n", (unsigned long long)hd.off_cache);
            hd.off_cache = 0;
        } else {
            table_len = size - hd.off_cache - 8;
        }
    }
    k->wpos = size;
    k->read_only = hd.file_len % hd.block_len != 0;
    if (!writable(k)) {
        LOGD("ro flag\n");
        k->may_grow = hd.off_cache == 0 && !k->read_only;
        if (kpz_off_cache_init_form_file(k) != 0)
            return open_fail(k, VERR_NO_MEMORY, "Memory allocation failed.");
        k->oc_loaded = k->oc.next;
    } else if (hd.off_cache != 0) {
        // Records appended behind the table could never be read: a finished
        // image takes no more data.
        k->finished = 1;
        k->wpos = hd.off_cache;
    } else {
        std::vector<u64> entries;
        if (recover(k, size, entries) != 0)
            return open_fail(k, 0, nullptr);
        if (!k->read_only) {
            if (open_side(k, fresh) != 0)
                return open_fail(k, (verr_t)-147, "Invalid file head data.");
            if (side_file_set(k, entries) != 0)
                return open_fail(k, 0, nullptr);
        }
    }
    if (k->guarded && !(k->may_grow && only_grew(k)) && img_guard_opened(&k->guard, err) != 0)
        return open_fail(k, 0, nullptr);
    if (err != nullptr && err->code == (verr_t)-147)
        verror_clear(err); // the open went on: nothing failed
    LOGD("endian=%d major_ver=%u minor_ver=%u\n", (int)k->little, hd.major_ver, hd.minor_ver);
    LOGD("pack_type=%u block_len=%u  read_only=%u\n", hd.pack_type, hd.block_len,
         (unsigned)k->read_only);
    LOGD("file_len=%llu sector_size=%u\n", (unsigned long long)hd.file_len, hd.sector_size);
    LOGD("off_cache=%llu off_cache_size=%u off_blksize=%u\n", (unsigned long long)hd.off_cache,
         (u32)table_len, hd.off_blksize);
    return k;
}

int kpz_close(kpz_t *k)
{
    if (k == nullptr)
        return 0;
    LOGD("h=0x%p oflag=%x\n", (void *)k, k->oflag);
    if (writable(k) && k->len_dirty && !k->head_pending)
        (void)kpz_update_len(k, UINT64_MAX);
    free_handle(k);
    return 0;
}

int kpz_update_len(kpz_t *k, u64 len)
{
    if (len != UINT64_MAX)
        k->head.file_len = len;
    if (k->head_pending) {
        k->len_dirty = 0;
        return 1;
    }
    u8 w[8];
    put64(k, w, k->head.file_len);
    errno = 0;
    if (os_file_pwrit(k->file, w, 8, KPZ_OFF_FILE_LEN) != 8) {
        LOGD("os_file_pwrit 8 error\n");
        if (errno == 0)
            errno = EIO;
        sys_err(k, "header");
        return 0;
    }
    k->len_dirty = 0;
    return 1;
}

int kpz_pwrite(kpz_t *k, i64 off, const void *buf, u32 n)
{
    if (n == 0)
        return 0;
    if (k->read_only || k->finished || !writable(k)) {
        VERROR_SET(k->err, VERR_WRITE_PROTECT, nullptr);
        return -1;
    }
    if (n > k->head.block_len) {
        VERROR_SET(k->err, VERR_INVALID_PARAMETER, "len=%u > block_len=%u", n, k->head.block_len);
        return -1;
    }
    if (pack_init(k) != 0)
        return -1;
    const u64 cap = 2 * (u64)n < k->pack_cap ? 2 * (u64)n : k->pack_cap;
    const int z = sdcomp_pack(k->zc, buf, n, k->pack_buf, (u32)cap);
    if (z <= 0) {
        VERROR_SET(k->err, VERR_GENERAL_FAILURE, "pack of %u bytes failed: %d", n, z);
        return -1;
    }
    return kpz_pwritez(k, off, k->pack_buf, n, (u32)z);
}

int kpz_pwritez(kpz_t *k, i64 off, const void *buf, u32 n, u32 z)
{
    if (k->read_only || k->finished || !writable(k)) {
        VERROR_SET(k->err, VERR_WRITE_PROTECT, nullptr);
        return -1;
    }
    if (z == 0)
        return kpz_pwrite(k, off, buf, n);
    if (!k->side_open) {
        if (open_side(k, k->head_pending) != 0) {
            VERROR_SET(k->err, VERR_WRITE_PROTECT, "side file %s", k->side_name);
            return -1;
        }
    }
    if (off != -1 && (u64)off != k->head.file_len) {
        VERROR_SET(k->err, VERR_INVALID_PARAMETER, "Only supports tail write data");
        return -1;
    }
    if (n == 0)
        return 0;
    if (n > k->head.block_len) {
        VERROR_SET(k->err, VERR_INVALID_PARAMETER, "len=%u > block_len=%u", n, k->head.block_len);
        return -1;
    }
    // Readers take a word with bit 31 for the table and refuse longer records.
    if (z > 2 * k->head.block_len) {
        VERROR_SET(k->err, VERR_INVALID_PARAMETER, "zlen=%u > 2 * block_len=%u", z,
                   k->head.block_len);
        return -1;
    }
    if (k->head_pending) {
        u8 h[KPZ_HEAD_SIZE];
        encode_head(k, h);
        if (!pwrite_all(k, k->file, h, KPZ_HEAD_SIZE, 0, "header")) {
            (void)os_file_ftruncate(k->file, 0);
            return -1;
        }
        k->wpos = KPZ_HEAD_SIZE;
        k->head_pending = 0;
    }
    k->next_valid = 0;
    u8 head[4], tail[8] = {};
    put32(k, head, z);
    const u32 pad = (u32)(round4(z) - z);
    put32(k, tail + pad, z);
    struct iovec iov[3] = {{head, 4}, {const_cast<void *>(buf), z}, {tail, pad + 4u}};
    const u64 at = k->wpos;
    const u64 total = rec_size(z);
    errno = 0;
    const int w = os_file_pwritv(k->file, iov, 3, at);
    auto cut_back = [&] {
        if (errno == 0)
            errno = ENOSPC;
        sys_err(k, "record");
        (void)os_file_ftruncate(k->file, at);
        return -1;
    };
    if (w < 0 || (u64)w != total)
        return cut_back();
    const u64 old_len = k->head.file_len;
    if (n < k->head.block_len) {
        // A short record ends the image: its length is stored at once.
        if (kpz_update_len(k, old_len + n) != 1) {
            k->head.file_len = old_len;
            (void)kpz_update_len(k, UINT64_MAX);
            (void)os_file_ftruncate(k->file, at);
            return -1;
        }
        k->read_only = 1;
    } else {
        k->head.file_len = old_len + n;
        k->len_dirty = 1;
    }
    (void)write_cache_info_set(&k->wc, old_len, at);
    k->wpos = at + total;
    k->pos = k->head.file_len;
    return (int)n;
}

namespace
{

bool same_bytes(const u8 *a, const u8 *b, u32 from, u32 to)
{
    return memcmp(a + from, b + from, to - from) == 0;
}

// Whether the file of an image open for appending changed since the last
// look only as its writer changes it: the same file, its header the same
// but for the length (never shorter) and the table's offset, and either
// longer or with a new length or table. A rewrite in place (another image
// copied over it, zeros over its records) is none of these. Then what it
// is now is the mark of the next look.
bool only_grew(kpz_t *k)
{
    img_stamp_t now;
    const img_stamp_t &was = k->guard.stamp;
    if (img_stamp_take(k->guard.fd, &now) != 0)
        return false;
    if (img_stamp_equal(&now, &was))
        return true;
    if (now.dev != was.dev || now.ino != was.ino || now.size < was.size)
        return false;
    u8 h[KPZ_HEAD_SIZE];
    const u8 *r = k->head_raw;
    if (os_file_pread(k->file, h, sizeof h, 0) != (int)sizeof h ||
        !same_bytes(h, r, 0, KPZ_OFF_FILE_LEN) ||
        !same_bytes(h, r, KPZ_OFF_FILE_LEN + 8, KPZ_OFF_OFF_CACHE) ||
        !same_bytes(h, r, KPZ_OFF_OFF_CACHE + 8, KPZ_HEAD_SIZE))
        return false;
    const u64 len = get64(k, h + KPZ_OFF_FILE_LEN), len0 = get64(k, r + KPZ_OFF_FILE_LEN);
    if (len < len0 || (now.size == was.size && len == len0 &&
                       same_bytes(h, r, KPZ_OFF_OFF_CACHE, KPZ_OFF_OFF_CACHE + 8)))
        return false;
    memcpy(k->head_raw, h, sizeof h);
    k->guard.stamp = now;
    // The header is the layout of an image without a table.
    img_layout_free(&k->guard.layout);
    img_guard_note(&k->guard, 0, h, sizeof h);
    return true;
}

int preadz(kpz_t *k, i64 off, void *buf, u32 cap, u32 *zout);

// What the reads learned of the file beyond the header and table: where
// records lie (found by walking their length words), the next length word
// and the block unpacked last. The offsets the open loaded stay.
void forget_walk(kpz_t *k)
{
    k->cur_boff = 0;
    k->cur_foff = KPZ_HEAD_SIZE;
    k->next_valid = 0;
    k->blk_valid = 0;
    if (k->cache_on && k->oc.next > k->oc_loaded)
        k->oc.next = k->oc_loaded;
}

// After reads of records: 0 when the file is still the one opened, or
// changed only by appends; IMG_READ_AGAIN when its status time alone moved
// (what the reads walked is forgotten, and the file is held until the caller
// has read again and released it); else -1 with the refusal.
int looked(kpz_t *k)
{
    if (!k->guarded || (k->may_grow && !k->guard.changed && only_grew(k)))
        return 0;
    const int rc = img_guard_check(&k->guard, k->err);
    if (rc == IMG_READ_AGAIN)
        forget_walk(k);
    else if (rc != 0)
        k->blk_valid = 0; // it may hold bytes of the changed file
    return rc;
}

// read() once, looked at after: its answer, again when the file's status
// time alone moved, or -1 with the refusal.
template <class F> int read_looked(kpz_t *k, F read)
{
    int r = read();
    const int seen = looked(k);
    if (seen == IMG_READ_AGAIN) {
        r = read();
        img_guard_release(&k->guard);
    }
    return seen < 0 ? -1 : r;
}

} // namespace

int kpz_preadz(kpz_t *k, i64 off, void *buf, u32 cap, u32 *zout)
{
    // The cursor is forgotten before a read again.
    const i64 at = off == -1 ? (i64)k->cur_boff : off;
    return read_looked(k, [&] { return preadz(k, at, buf, cap, zout); });
}

namespace
{

int preadz(kpz_t *k, i64 off, void *buf, u32 cap, u32 *zout)
{
    if (cap == 0)
        return 0;
    const u64 o = off == -1 ? k->cur_boff : (u64)off;
    const u32 bl = k->head.block_len;
    if (o >= k->head.file_len) {
        LOGD("offset=%llu>=f_len return 0\n", (unsigned long long)o);
        return 0;
    }
    if (bl == 0 || o % bl != 0) {
        VERROR_SET(k->err, VERR_INVALID_PARAMETER, "offset=%llu not block-aligned",
                   (unsigned long long)o);
        return -1;
    }
    u8 w[4];
    if (o == 0) {
        k->cur_boff = 0;
        k->cur_foff = KPZ_HEAD_SIZE;
    } else if (o == k->cur_boff) {
        if (k->cache_on)
            off_cache_set(&k->oc, o, k->cur_foff);
    } else {
        u64 b = 0, f = 0;
        if (k->cache_on)
            off_cache_get(&k->oc, o, &b, &f);
        if (b > o) {
            LOGD("op.boff=%llu > offset=%llu error\n", (unsigned long long)b,
                 (unsigned long long)o);
            VERROR_SET(k->err, (verr_t)-148, nullptr);
            return -1;
        }
        if (f == 0) {
            b = 0;
            f = KPZ_HEAD_SIZE;
        }
        // A cursor between the known record and o is a shorter walk.
        if (k->cur_boff > b && k->cur_boff < o && k->cur_foff >= KPZ_HEAD_SIZE) {
            b = k->cur_boff;
            f = k->cur_foff;
        }
        while (b < o) {
            if (!pread_all(k, k->file, w, 4, f, "record length"))
                return -1;
            const u32 z = get32(k, w);
            if (z == 0 || (z & KPZ_TABLE_BIT) != 0 || z > 2 * bl) {
                LOGE("zlen=0x%x data baby error!\n", z);
                VERROR_SET(k->err, (verr_t)-148, "zlen=0x%x at %llu", z, (unsigned long long)f);
                return -1;
            }
            b += bl;
            f += rec_size(z);
            if (k->cache_on)
                off_cache_set(&k->oc, b, f);
        }
        k->cur_boff = o;
        k->cur_foff = f;
    }
    const u64 left = k->head.file_len - o;
    const u32 plain = left < bl ? (u32)left : bl;
    errno = 0;
    // A sequential read knows the length word from the record before.
    const bool known = k->next_valid && k->next_at == k->cur_foff;
    const int got = known ? 4 : os_file_pread(k->file, w, 4, k->cur_foff);
    if (known)
        put32(k, w, k->next_word);
    k->next_valid = 0;
    if (got == 0) {
        LOGD("offset=%llu foffset=%llu pread ret=0\n", (unsigned long long)o,
             (unsigned long long)k->cur_foff);
        return 0;
    }
    if (got != 4) {
        if (got < 0)
            sys_err(k, "record length");
        else
            VERROR_SET(k->err, VERR_DEV_IO_ERROR, "short record length at %llu",
                       (unsigned long long)k->cur_foff);
        return -1;
    }
    const u32 z = get32(k, w);
    if ((z & KPZ_TABLE_BIT) != 0) {
        k->table_reached = 1;
        if ((z & ~KPZ_TABLE_BIT) > 2 * bl)
            LOGE("offset=%llu foffset=%llu zlen=0x%x baby_error\n", (unsigned long long)o,
                 (unsigned long long)k->cur_foff, z);
        else
            LOGD("offset=%llu foffset=%llu last_file_off ret=0\n", (unsigned long long)o,
                 (unsigned long long)k->cur_foff);
        return 0;
    }
    if (z == 0) {
        LOGD("zlen==0 bad block\n");
        VERROR_SET(k->err, VERR_DEV_IO_ERROR, "zlen==0 at %llu", (unsigned long long)k->cur_foff);
        k->cur_boff += plain;
        k->cur_foff += 4;
        return -1;
    }
    if (z > 2 * bl) {
        LOGE("offset=%llu foffset=%llu zlen=0x%x baby_error\n", (unsigned long long)o,
             (unsigned long long)k->cur_foff, z);
        VERROR_SET(k->err, (verr_t)-148, nullptr);
        return -1;
    }
    if (z > cap) {
        VERROR_SET(k->err, VERR_INVALID_PARAMETER, "zlen=%u > buffer of %u bytes", z, cap);
        return -1;
    }
    // The record, its trailing length word and the next record's leading
    // one in one read.
    const u32 pad = (u32)(round4(z) - z);
    u8 tail[12];
    struct iovec iov[2] = {{buf, z}, {tail, pad + 8u}};
    errno = 0;
    const int r = os_file_preadv(k->file, iov, 2, k->cur_foff + 4);
    if (r < 0) {
        sys_err(k, "record");
        return -1;
    }
    if ((u32)r < z + pad + 4) {
        VERROR_SET(k->err, VERR_DEV_IO_ERROR, "record at %llu: %d of %u bytes",
                   (unsigned long long)k->cur_foff, r, z + pad + 4);
        k->cur_boff += plain;
        k->cur_foff += 4;
        return -1;
    }
    if (get32(k, tail + pad) != z) {
        LOGE("offset=%llu foffset=%llu zlen=0x%x trailing zlen=0x%x error\n", (unsigned long long)o,
             (unsigned long long)k->cur_foff, z, get32(k, tail + pad));
        VERROR_SET(k->err, (verr_t)-148, "record at %llu: trailing length differs",
                   (unsigned long long)k->cur_foff);
        return -1;
    }
    if ((u32)r == z + pad + 8) {
        k->next_valid = 1;
        k->next_at = k->cur_foff + rec_size(z);
        k->next_word = get32(k, tail + pad + 4);
    }
    if (zout != nullptr)
        *zout = z;
    k->cur_boff += plain;
    k->cur_foff += rec_size(z);
    return (int)plain;
}

} // namespace

namespace
{

// kpz_pread_block; with read given, the file is not looked at after the
// record's read (*read is set instead): the caller looks once after all.
int pread_block(kpz_t *k, i64 off, void *buf, u32 cap, bool *read)
{
    if (pack_init(k) != 0)
        return -1;
    const u64 o = off == -1 ? k->cur_boff : (u64)off;
    const bool own = buf == k->block_buf;
    if (own && k->blk_valid && k->blk_off == o)
        return (int)k->blk_len;
    u32 z = 0;
    const auto record = [&] { return preadz(k, (i64)o, k->pack_buf, k->pack_cap, &z); };
    int r = 0;
    if (read != nullptr) {
        r = record();
        *read = true;
    } else {
        r = read_looked(k, record);
    }
    if (r <= 0)
        return r;
    if (own)
        k->blk_valid = 0;
    const int u = sdcomp_unpack(k->zc, k->pack_buf, z, buf, cap);
    if (u != r) {
        VERROR_SET(k->err, VERR_DEV_IO_ERROR,
                   "record at offset %llu unpacked to %d bytes, %d expected", (unsigned long long)o,
                   u, r);
        return -1;
    }
    if (own) {
        k->blk_valid = 1;
        k->blk_off = o;
        k->blk_len = (u32)u;
    }
    return u;
}

// kpz_pread from o on, n bytes of the image at most, without looking at
// the file (*read is set when a record was read) or moving the position.
int pread_span(kpz_t *k, u64 o, u8 *out, u32 n, bool *read)
{
    const u32 bl = k->head.block_len;
    if (o % bl == 0 && (n == bl || (n < bl && o + n == k->head.file_len)))
        return pread_block(k, (i64)o, out, n, read);
    const u64 s = o / bl * bl;
    const u64 e = (o + n) / bl * bl;
    u32 total = 0;
    bool done = false;
    u64 b = s;
    if (o != s) {
        const int r = pread_block(k, (i64)s, k->block_buf, k->blk_cap, read);
        if (r < 0)
            return -1;
        const u32 skip = (u32)(o - s);
        if ((u32)r > skip) {
            u32 c = bl - skip;
            c = c < n ? c : n;
            c = c < (u32)r - skip ? c : (u32)r - skip;
            memcpy(out, k->block_buf + skip, c);
            total = c;
        }
        done = total == n || (u32)r < bl;
        b = s + bl;
    }
    for (; !done && b < e; b += bl) {
        const int r = pread_block(k, (i64)b, out + total, bl, read);
        if (r < 0)
            return -1;
        total += (u32)r;
        done = (u32)r < bl;
    }
    if (!done && total < n && o + n != e) {
        const int r = pread_block(k, (i64)e, k->block_buf, k->blk_cap, read);
        if (r < 0)
            return -1;
        u32 c = n - total;
        c = c < (u32)r ? c : (u32)r;
        memcpy(out + total, k->block_buf, c);
        total += c;
    }
    return (int)total;
}

} // namespace

int kpz_pread_block(kpz_t *k, i64 off, void *buf, u32 cap)
{
    return pread_block(k, off, buf, cap, nullptr);
}

int kpz_pread(kpz_t *k, i64 off, void *buf, u32 n)
{
    if (pack_init(k) != 0)
        return -1;
    const u64 o = off == -1 ? k->pos : (u64)off;
    const u64 flen = k->head.file_len;
    if (o >= flen)
        return 0;
    if (n > flen - o)
        n = (u32)(flen - o);
    if (n == 0)
        return 0;
    bool read = false;
    int r = pread_span(k, o, static_cast<u8 *>(buf), n, &read);
    if (read) {
        // One look at the file for the whole request, not one per block.
        const int seen = looked(k);
        if (seen == IMG_READ_AGAIN) {
            r = pread_span(k, o, static_cast<u8 *>(buf), n, &read);
            img_guard_release(&k->guard);
        } else if (seen < 0) {
            r = -1;
        }
    }
    if (r < 0)
        return -1;
    k->pos = o + (u64)r;
    return r;
}

u64 kpz_size(const kpz_t *k)
{
    return k->head.file_len;
}

int kpz_set_offset(kpz_t *k, u64 off)
{
    if (writable(k) && off > k->head.file_len) {
        VERROR_SET(k->err, VERR_INVALID_PARAMETER, "Offset cannot be greater than file length");
        return -1;
    }
    k->pos = off;
    return 0;
}

u64 kpz_get_offset(const kpz_t *k)
{
    return k->pos;
}

int kpz_truncate(kpz_t *k, u64 len)
{
    if (len != 0) {
        VERROR_SET(k->err, VERR_NOT_IMPLEMENTED, "len=%llu", (unsigned long long)len);
        return 0;
    }
    if (!writable(k)) {
        VERROR_SET(k->err, VERR_WRITE_PROTECT, nullptr);
        return 0;
    }
    errno = 0;
    if (os_file_ftruncate(k->file, 0) == 0) {
        sys_err(k, "os_file_ftruncate");
        return 0;
    }
    k->next_valid = 0;
    // The file is empty again: the next write starts a new image (header
    // and side file), with the settings this handle holds.
    if (k->side_open) {
        write_cache_info_close(&k->wc);
        k->side_open = 0;
    }
    off_cache_free(&k->oc);
    k->cache_on = 0;
    k->head.file_len = 0;
    k->head.off_cache = 0;
    k->head_pending = 1;
    k->is_new = 1;
    k->read_only = 0;
    k->finished = 0;
    k->len_dirty = 0;
    k->table_reached = 0;
    k->wpos = 0;
    k->pos = 0;
    k->cur_boff = 0;
    k->cur_foff = KPZ_HEAD_SIZE;
    k->blk_valid = 0;
    return 1;
}

int kpz_sync(kpz_t *k)
{
    // A closed image is synced too: its last record is what was written last.
    if (writable(k) && k->len_dirty && !k->head_pending && kpz_update_len(k, UINT64_MAX) != 1)
        return 0;
    errno = 0;
    if (os_file_fsync(k->file) != 1) {
        sys_err(k, "os_file_fsync");
        return 0;
    }
    return 1;
}

u32 kpz_get_pack_type(const kpz_t *k)
{
    return k->head.pack_type;
}

int kpz_set_pack_type(kpz_t *k, u32 type)
{
    if (type == k->head.pack_type)
        return 0;
    // Records already written were packed with the stored compressor.
    if (!k->is_new || !k->head_pending) {
        VERROR_SET(k->err, VERR_INVALID_PARAMETER, "pack_type of an existing image");
        return -1;
    }
    u32 opts = 0;
    zcomp_obj_t *obj = zcomp_find_by_id(type, &opts);
    if (obj == nullptr) {
        VERROR_SET(k->err, VERR_INVALID_PARAMETER, "pack_type=%u", type);
        return -1;
    }
    zcomp_obj_free(obj);
    pack_free(k);
    k->head.pack_type = type;
    return 0;
}

u32 kpz_get_block_len(const kpz_t *k)
{
    return k->head.block_len;
}

int kpz_set_block_len(kpz_t *k, u32 len)
{
    if (!k->is_new || !k->head_pending) {
        VERROR_SET(k->err, VERR_INVALID_PARAMETER, "block_len of an existing image");
        return -1;
    }
    if (len == 0 || len > KPZ_BLOCK_LEN_MAX) {
        LOGE("len=%u error: max=%u\n", len, KPZ_BLOCK_LEN_MAX + 1);
        VERROR_SET(k->err, VERR_INVALID_PARAMETER, "len=%u error: max=%u", len,
                   KPZ_BLOCK_LEN_MAX + 1);
        return -1;
    }
    if (len != k->head.block_len)
        pack_free(k);
    k->head.block_len = len;
    return 0;
}

u32 kpz_get_sector_size(const kpz_t *k)
{
    return k->head.sector_size;
}

int kpz_set_sector_size(kpz_t *k, u32 size)
{
    if (!k->head_pending) {
        VERROR_SET(k->err, VERR_INVALID_PARAMETER, "sector_size of an existing image");
        return -1;
    }
    if (size != 512 && size != 1024 && size != 2048 && size != 4096) {
        VERROR_SET(k->err, VERR_INVALID_PARAMETER, "Unsupported sector_size=%u", size);
        return -1;
    }
    k->head.sector_size = size;
    return 0;
}

int kpz_is_new(const kpz_t *k)
{
    return k->is_new;
}

u32 kpz_file_type(const kpz_t *k)
{
    return k->read_only ? KPZ_FILE_TYPE_CLOSED : KPZ_FILE_TYPE_OPEN;
}
