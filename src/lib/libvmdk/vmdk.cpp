// The streamOptimized VMDK writer. Layout of an image (sectors): header at
// 0, descriptor area 1-20, grain directory and tables right after it, then
// the grains in the order they were flushed, and one sector of zeros at the
// end once the image is complete.
#include <errno.h>
#include <string.h>
#include <zlib.h>

#include <atomic>

#include "libblock/bd.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/memory/mem_util.h"
#include "libpal/os/os_file.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/utils/pl_rand.h"
#include "libvmdk/vmdk.h"
#include "vmdk_internal.h"

namespace
{

constexpr verr_t kBadHead = (verr_t)-147; // "Invalid file head data."
constexpr u32 kMagicDone = 0x564D444Bu;   // "KDMV"
constexpr u32 kMagicOpen = 0x766D646Bu;   // "kdmv"
constexpr u32 kFlags = 0x30001u;
constexpr u32 kFlagNewline = 1u << 0;
constexpr u32 kFlagCompressed = 1u << 16;
constexpr u32 kFlagMarkers = 1u << 17;
constexpr u32 kGtEntries = 512;
constexpr u32 kGtSectors = kGtEntries * 4 / VMDK_SECTOR;
constexpr u64 kGrainSectors = VMDK_GRAIN_BYTES / VMDK_SECTOR;
constexpr u64 kDescOffset = 1;
constexpr u64 kDescSectors = 20;
constexpr u64 kNoGrain = ~0ull;
constexpr u32 kMarker = 12; // LBA and size before each grain's zlib stream

std::atomic<u64> g_max_fsize{VMDK_FSIZE_MAX_DEFAULT};

u64 div_up(u64 a, u64 b)
{
    return a / b + (a % b != 0);
}

void set_errno(vmdk_t *h, int e, const char *what)
{
    if (e == 0)
        e = EIO;
    VERROR_SET_ERRNO(h->err, os_verr_get(e), os_strerror(e), "%s", what);
}

// Whole writes at an offset; 0 or -1 with the record filled.
int safeWrite(vmdk_t *h, const void *buf, u64 len, u64 off)
{
    const u8 *p = static_cast<const u8 *>(buf);
    while (len > 0) {
        const u32 n = len > 0x40000000u ? 0x40000000u : (u32)len;
        errno = 0;
        const int put = os_file_pwrit(h->file, p, n, off);
        if (put < 0) {
            set_errno(h, errno, "write");
            return -1;
        }
        if (put == 0) {
            LOGE("Short write. Disk full?\n");
            set_errno(h, ENOSPC, "Short write. Disk full?");
            return -1;
        }
        p += put;
        off += (u64)put;
        len -= (u64)put;
    }
    return 0;
}

int safePread(vmdk_t *h, void *buf, u64 len, u64 off)
{
    u8 *p = static_cast<u8 *>(buf);
    const u64 want = len;
    while (len > 0) {
        const u32 n = len > 0x40000000u ? 0x40000000u : (u32)len;
        errno = 0;
        const int got = os_file_pread(h->file, p, n, off);
        if (got < 0) {
            set_errno(h, errno, "read");
            return -1;
        }
        if (got == 0) {
            LOGE("Short read, %zu instead of %zu\n", (size_t)(want - len), (size_t)want);
            VERROR_SET(h->err, kBadHead, "Short read, %zu instead of %zu", (size_t)(want - len),
                       (size_t)want);
            return -1;
        }
        p += got;
        off += (u64)got;
        len -= (u64)got;
    }
    return 0;
}

// Grain-table layout for the capacity and grain size in the handle.
int vmdk_gt_info_init(vmdk_t *h)
{
    if (h->grain_size == 0 || h->grain_size > kGrainSectors ||
        (h->grain_size & (h->grain_size - 1)) != 0 || h->gt_entries != kGtEntries) {
        VERROR_SET(h->err, kBadHead, "grain size %llu or table entries %u not supported",
                   (unsigned long long)h->grain_size, h->gt_entries);
        return -1;
    }
    h->grains = div_up(h->capacity, h->grain_size);
    const u64 tables = div_up(h->grains, h->gt_entries);
    const u64 dir_sectors = div_up(tables * 4, VMDK_SECTOR);
    const u64 meta = dir_sectors + tables * kGtSectors;
    // The capacity was bounded by the largest fsize, so this only guards the
    // format's own limit.
    if (kDescOffset + kDescSectors + meta >= VMDK_FILE_SECTORS_MAX) {
        VERROR_SET(h->err, VERR_INVALID_PARAMETER, "capacity %llu sectors too large",
                   (unsigned long long)h->capacity);
        return -1;
    }
    h->tables = (u32)tables;
    h->dir_sectors = (u32)dir_sectors;
    h->table_sectors = kGtSectors;
    h->full_grains = h->capacity / h->grain_size;
    h->last_grain_bytes = (u32)((h->capacity % h->grain_size) * VMDK_SECTOR);
    h->meta_bytes = meta * VMDK_SECTOR;
    h->meta = static_cast<u8 *>(os_calloc(1, h->meta_bytes));
    if (h->meta == nullptr) {
        VERROR_SET(h->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    h->gt = h->meta + (u64)h->dir_sectors * VMDK_SECTOR;
    return 0;
}

int vmdk_init_zlib(vmdk_t *h)
{
    h->grain = static_cast<u8 *>(os_malloc(h->grain_bytes));
    if (h->grain == nullptr) {
        VERROR_SET(h->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    h->cur_grain = kNoGrain;
    memset(&h->zs, 0, sizeof h->zs);
    if (deflateInit2(&h->zs, (int)h->pack_level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        VERROR_SET(h->err, VERR_NO_MEMORY, "deflate level %u refused", h->pack_level);
        return -1;
    }
    h->zlib_ready = 1;
    const u64 bound = deflateBound(&h->zs, h->grain_bytes) + kMarker;
    h->out_size = (u32)div_up(bound, VMDK_SECTOR) * VMDK_SECTOR;
    h->out = static_cast<u8 *>(os_malloc(h->out_size));
    if (h->out == nullptr) {
        VERROR_SET(h->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    return 0;
}

u32 gt_entry(const vmdk_t *h, u64 grain)
{
    return pl_get_le32(h->gt + grain * 4);
}

void set_gt_entry(vmdk_t *h, u64 grain, u32 sector)
{
    pl_put_le32(h->gt + grain * 4, sector);
}

// Bytes of grain g: a full grain, the last partial one, or 0 past the end.
u32 grain_len(const vmdk_t *h, u64 g)
{
    if (g < h->full_grains)
        return h->grain_bytes;
    return g == h->full_grains ? h->last_grain_bytes : 0;
}

int fillGrain(vmdk_t *h)
{
    const u32 len = grain_len(h, h->cur_grain);
    if (h->w_start == 0 && h->w_end >= len)
        return 0;
    if (gt_entry(h, h->cur_grain) != 0) {
        LOGE("Unimplemented read-modify-write.\n");
        VERROR_SET(h->err, VERR_NOT_IMPLEMENTED, "Unimplemented read-modify-write.");
        return -1;
    }
    memset(h->grain, 0, h->w_start);
    if (h->w_end < len)
        memset(h->grain + h->w_end, 0, len - h->w_end);
    h->w_start = 0;
    h->w_end = len;
    return 0;
}

int flushGrain(vmdk_t *h)
{
    if (h->cur_grain == kNoGrain || h->w_start == h->w_end)
        return 0;
    if (fillGrain(h) != 0)
        return -1;
    if (gt_entry(h, h->cur_grain) != 0) {
        LOGE("Cannot update already written grain\n");
        VERROR_SET(h->err, VERR_INVALID_PARAMETER, "Cannot update already written grain");
        return -1;
    }
    const u32 len = grain_len(h, h->cur_grain);
    if (mem_is_fill(h->grain, 0, len))
        return 0;
    if (deflateReset(&h->zs) != Z_OK) {
        LOGE("DeflateReset failed\n");
        VERROR_SET(h->err, VERR_GENERAL_FAILURE, "DeflateReset failed");
        return -1;
    }
    h->zs.next_in = h->grain;
    h->zs.avail_in = len;
    h->zs.next_out = h->out + kMarker;
    h->zs.avail_out = h->out_size - kMarker;
    if (deflate(&h->zs, Z_FINISH) != Z_STREAM_END) {
        LOGE("Deflate failed\n");
        VERROR_SET(h->err, VERR_GENERAL_FAILURE, "Deflate failed");
        return -1;
    }
    const u32 size = (u32)h->zs.total_out;
    const u32 padded = (u32)div_up(kMarker + size, VMDK_SECTOR) * VMDK_SECTOR;
    // Table entries and the resume state hold u32 sectors: a grain that
    // would end past them cannot be addressed.
    if ((u64)h->next_free + padded / VMDK_SECTOR > VMDK_FILE_SECTORS_MAX) {
        LOGE("grain %llu would end past sector 2^32\n", (unsigned long long)h->cur_grain);
        VERROR_SET(h->err, VERR_OUT_OF_RANGE,
                   "image file full: grain %llu would end past sector 2^32",
                   (unsigned long long)h->cur_grain);
        return -1;
    }
    pl_put_le64(h->out, h->cur_grain * h->grain_size);
    pl_put_le32(h->out + 8, size);
    memset(h->out + kMarker + size, 0, padded - kMarker - size);
    if (safeWrite(h, h->out, padded, (u64)h->next_free * VMDK_SECTOR) != 0)
        return -1;
    set_gt_entry(h, h->cur_grain, (u32)h->next_free);
    h->next_free += padded / VMDK_SECTOR;
    return 0;
}

void vmdk_init_new_head(vmdk_t *h)
{
    h->version = 3;
    h->flags = kFlags;
    h->gt_entries = kGtEntries;
    h->compress = 1;
    h->capacity = div_up(h->fsize, VMDK_SECTOR);
    h->grain_size = kGrainSectors;
    h->grain_bytes = VMDK_GRAIN_BYTES;
}

// A name fit for the descriptor's quoted extent line: a quote, a control
// character or a newline would end the line early and add lines of its own.
void descriptor_name(const char *in, char *out, size_t size)
{
    size_t i = 0;
    for (; in[i] != '\0' && i + 1 < size; i++) {
        const unsigned char c = (unsigned char)in[i];
        out[i] = (c < 0x20 || c == 0x7f || c == '"' || c == '\\') ? '_' : (char)c;
    }
    out[i] = '\0';
}

u32 rand_cid()
{
    u32 v;
    do
        v = pl_rand32();
    while (v >= 0xFFFFFFFEu);
    return v;
}

int write_descriptor(vmdk_t *h)
{
    char name[1024];
    descriptor_name(path_basename(h->path), name, sizeof name);
    const u32 cid = rand_cid();
    const u32 l1 = pl_rand32(), l2 = pl_rand32(), l3 = pl_rand32();
    const u64 max_cyl = 65535ull * 16065ull;
    const u32 cylinders = h->capacity <= max_cyl ? (u32)div_up(h->capacity, 16065) : 65535u;
    char text[kDescSectors * VMDK_SECTOR];
    const int n = snprintf(text, sizeof text,
                           "# Disk DescriptorFile\n"
                           "version=1\n"
                           "encoding=\"UTF-8\"\n"
                           "CID=%08x\n"
                           "parentCID=ffffffff\n"
                           "createType=\"streamOptimized\"\n"
                           "\n"
                           "# Extent description\n"
                           "RW %llu SPARSE \"%s\"\n"
                           "\n"
                           "# The Disk Data Base\n"
                           "#DDB\n"
                           "\n"
                           "ddb.longContentID = \"%08x%08x%08x%08x\"\n"
                           "ddb.virtualHWVersion = \"4\"\n"
                           "ddb.geometry.cylinders = \"%u\"\n"
                           "ddb.geometry.heads = \"255\"\n"
                           "ddb.geometry.sectors = \"63\"\n"
                           "ddb.adapterType = \"lsilogic\"\n"
                           "ddb.toolsInstallType = \"4\"\n"
                           "ddb.toolsVersion = \"%s\"",
                           cid, (unsigned long long)h->capacity, name, l1, l2, l3, cid, cylinders,
                           "2147483647");
    if (n < 0 || (size_t)n >= sizeof text) {
        VERROR_SET(h->err, VERR_BUFFER_OVERFLOW, "descriptor too long");
        return -1;
    }
    return safeWrite(h, text, (u64)n, h->desc_offset * VMDK_SECTOR);
}

// Header checks of a resumed image; 0 when it can be continued.
int check_head(const u8 *b)
{
    const u32 magic = pl_get_le32(b);
    const u32 version = pl_get_le32(b + 4);
    const u32 flags = pl_get_le32(b + 8);
    if (magic != kMagicDone && magic != kMagicOpen)
        return -1;
    if (version > 3 || (flags & ~0x3FFFFu) != 0)
        return -1;
    if ((flags & kFlagNewline) != 0 &&
        (b[73] != 0x0A || b[74] != 0x20 || b[75] != 0x0D || b[76] != 0x0A))
        return -1;
    if ((flags & kFlagMarkers) != 0 && (flags & kFlagCompressed) == 0)
        return -1;
    return 0;
}

// The directory and tables read back must be those this writer keeps: the
// directory naming its tables where they lie (it is written back as it is,
// so another sector there would leave the finished image's grains out of
// reach), and every grain of an unfinished image between the tables and
// the next free sector (where new grains would go over it).
int check_meta(vmdk_t *h, u64 first)
{
    for (u32 t = 0; t < h->tables; t++) {
        const u64 want = h->gt_sector + (u64)t * h->table_sectors;
        if (pl_get_le32(h->meta + (u64)t * 4) != want) {
            LOGE("grain directory entry %u names sector %u, not %llu\n", t,
                 pl_get_le32(h->meta + (u64)t * 4), (unsigned long long)want);
            VERROR_SET(h->err, kBadHead, "grain directory entry %u out of place", t);
            return -1;
        }
    }
    if (h->complete)
        return 0;
    for (u64 g = 0; g < h->grains; g++) {
        const u32 at = gt_entry(h, g);
        if (at != 0 && (at < first || at >= h->next_free)) {
            LOGE("grain %llu at sector %u outside the grains\n", (unsigned long long)g, at);
            VERROR_SET(h->err, kBadHead, "grain table entry of grain %llu out of place",
                       (unsigned long long)g);
            return -1;
        }
    }
    return 0;
}

int open_resume(vmdk_t *h, u64 file_size)
{
    u8 b[VMDK_SECTOR];
    if (safePread(h, b, sizeof b, 0) != 0)
        return -1;
    if (check_head(b) != 0) {
        VERROR_SET(h->err, kBadHead, "not a streamOptimized image this writer can continue");
        return -1;
    }
    h->complete = pl_get_le32(b) == kMagicDone;
    h->version = pl_get_le32(b + 4);
    h->flags = pl_get_le32(b + 8);
    h->capacity = pl_get_le64(b + 12);
    h->grain_size = pl_get_le64(b + 20);
    h->desc_offset = pl_get_le64(b + 28);
    h->desc_size = pl_get_le64(b + 36);
    h->gt_entries = pl_get_le32(b + 44);
    h->rgd_offset = pl_get_le64(b + 48);
    h->gd_offset = pl_get_le64(b + 56);
    h->overhead = pl_get_le64(b + 64);
    h->unclean = b[72];
    h->compress = (u16)(b[77] | (b[78] << 8));
    h->resume_offset = pl_get_le64(b + 79);
    h->next_free = pl_get_le32(b + 87);
    const u32 old_level = b[91];
    if (h->grain_size == 0 || h->grain_size > kGrainSectors) {
        VERROR_SET(h->err, kBadHead, "grain size %llu not supported",
                   (unsigned long long)h->grain_size);
        return -1;
    }
    h->grain_bytes = (u32)(h->grain_size * VMDK_SECTOR);
    // The header keeps whole sectors: any fsize of the same sector count is
    // the same disk, so an image whose size is no multiple of 512 can be
    // continued too.
    if (h->capacity > (~0ull / VMDK_SECTOR) || div_up(h->fsize, VMDK_SECTOR) != h->capacity) {
        LOGE("n_fize=%ld != o_fize=%ld\n", (long)h->fsize, (long)(h->capacity * VMDK_SECTOR));
        VERROR_SET(h->err, VERR_INVALID_PARAMETER, "n_fize=%ld != o_fize=%ld", (long)h->fsize,
                   (long)(h->capacity * VMDK_SECTOR));
        return -1;
    }
    h->w_offset = h->resume_offset;
    if (h->complete) {
        // Nothing can follow the end of a complete image; its header and
        // grains stay as they are (every write is refused).
        h->w_offset = h->fsize;
    } else if (h->w_offset >= h->fsize || h->w_offset % h->grain_bytes != 0) {
        LOGE("w_offset=%ld > o_fize=%ld\n", (long)h->w_offset, (long)h->fsize);
        VERROR_SET(h->err, kBadHead, "w_offset=%ld > o_fize=%ld", (long)h->w_offset,
                   (long)h->fsize);
        return -1;
    }
    if (!h->complete && old_level != h->pack_level) {
        LOGW("zflag=%d !=old_zflag=%d\n", (int)h->pack_level, (int)old_level);
        h->pack_level = old_level;
    }
    if (vmdk_gt_info_init(h) != 0)
        return -1;
    h->gd_sector = h->desc_size + 1;
    h->gt_sector = h->gd_sector + h->dir_sectors;
    // The grains of an unfinished image follow its tables and end before
    // the end of the file; anything else would place grains over them.
    const u64 first = h->gt_sector + (u64)h->tables * h->table_sectors;
    if (h->gd_offset != h->gd_sector || h->overhead != first ||
        (!h->complete && (h->next_free < first || (u64)h->next_free * VMDK_SECTOR > file_size))) {
        VERROR_SET(h->err, kBadHead, "grain directory or next free sector out of place");
        return -1;
    }
    if (safePread(h, h->meta, h->meta_bytes, h->gd_sector * VMDK_SECTOR) != 0)
        return -1;
    if (check_meta(h, first) != 0)
        return -1;
    if (h->complete)
        return 0;
    if ((h->flags & kFlagCompressed) == 0) {
        // Without compression this writer has no grain form to add.
        VERROR_SET(h->err, kBadHead, "uncompressed grains not supported");
        return -1;
    }
    return vmdk_init_zlib(h);
}

int open_new(vmdk_t *h)
{
    vmdk_init_new_head(h);
    if (vmdk_gt_info_init(h) != 0)
        return -1;
    h->desc_offset = kDescOffset;
    h->desc_size = kDescSectors;
    h->gd_offset = kDescOffset + kDescSectors;
    h->gd_sector = h->gd_offset;
    h->gt_sector = h->gd_sector + h->dir_sectors;
    for (u32 t = 0; t < h->tables; t++)
        pl_put_le32(h->meta + (u64)t * 4, (u32)(h->gt_sector + (u64)t * h->table_sectors));
    h->overhead = h->gt_sector + (u64)h->tables * h->table_sectors;
    h->next_free = (u32)h->overhead;
    if (vmdk_init_zlib(h) != 0)
        return -1;
    h->new_image = 1;
    return 0;
}

os_file_t *open_file(vmdk_t *h, const char *path, u32 oflag, const bd_access_t *access)
{
    errno = 0;
    if (access == nullptr) {
        os_file_t *f = os_file_open(path, oflag);
        if (f == nullptr)
            set_errno(h, errno, path);
        return f;
    }
    path_buf_t canon{};
    const int fd = access->open_path(access->arg, path, oflag, canon, sizeof canon, h->err);
    if (fd == -1)
        return nullptr;
    os_file_t *f = fd >= 0 ? os_file_from_fd(fd, canon, oflag) : os_file_open(canon, oflag);
    if (f == nullptr)
        set_errno(h, errno, canon);
    return f;
}

} // namespace

void vmdk_set_max_fsize(u64 bytes)
{
    g_max_fsize.store(bytes);
}

u64 vmdk_get_max_fsize(void)
{
    return g_max_fsize.load();
}

vmdk_t *vmdk_open(const char *name, u32 oflag, verror_t *err)
{
    return vmdk_open2(name, oflag, nullptr, err);
}

vmdk_t *vmdk_open2(const char *name, u32 oflag, const bd_access_t *access, verror_t *err)
{
    path_buf_t path{};
    if (name == nullptr || url_get_path(name, path, sizeof path) != 0) {
        VERROR_SET(err, VERR_INVALID_PARAMETER, "no path in the name");
        return nullptr;
    }
    const i64 fsize = url_get_query_i64(name, "fsize", 0);
    if (fsize <= 0) {
        VERROR_SET(err, VERR_INVALID_PARAMETER, "Only supports read-only");
        return nullptr;
    }
    if ((u64)fsize > g_max_fsize.load()) {
        VERROR_SET(err, VERR_INVALID_PARAMETER, "fsize=%lld above the largest image (%llu)",
                   (long long)fsize, (unsigned long long)g_max_fsize.load());
        return nullptr;
    }
    const i32 sector_size = url_get_query_int(name, "sector_size", 512);
    if (sector_size != 512)
        LOGW("sector_size=%d vmdk Only supports 512\n", sector_size);
    const i32 level = url_get_query_int(name, "pack_level", 0);
    if (level < 0 || level > 9) {
        VERROR_SET(err, VERR_NO_MEMORY, "pack_level=%d refused by zlib", level);
        return nullptr;
    }
    if ((oflag & (OS_PF_WO | OS_PF_RW)) != 0)
        oflag = (oflag & ~(OS_PF_WO | OS_PF_APPEND | OS_PF_RO)) | OS_PF_RW;
    // The descriptor is written at its exact length: no direct I/O.
    oflag &= ~OS_PF_DIRECT;

    auto *h = static_cast<vmdk_t *>(os_calloc(1, sizeof(vmdk_t)));
    if (h == nullptr) {
        VERROR_SET(err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    h->err = err;
    h->fsize = (u64)fsize;
    h->pack_level = (u32)level;
    h->cur_grain = kNoGrain;
    h->file = open_file(h, path, oflag, access);
    if (h->file == nullptr) {
        vmdk_free(h);
        return nullptr;
    }
    errno = 0;
    const u64 size = os_file_size(h->file);
    if (size == ~0ull) {
        set_errno(h, errno, "size");
        vmdk_free(h);
        return nullptr;
    }
    path_clean(path);
    h->path = os_strdup(path);
    if (h->path == nullptr) {
        VERROR_SET(err, VERR_NO_MEMORY, nullptr);
        vmdk_free(h);
        return nullptr;
    }
    int rc;
    if (size == 0)
        rc = open_new(h);
    else if (size < VMDK_SECTOR) {
        VERROR_SET(err, kBadHead, "file of %llu bytes", (unsigned long long)size);
        rc = -1;
    } else
        rc = open_resume(h, size);
    if (rc != 0) {
        vmdk_free(h);
        return nullptr;
    }
    return h;
}

int vmdk_pwrite(vmdk_t *h, const void *buf, u32 len, u64 pos)
{
    if (h->complete || pos < h->w_offset) {
        LOGE("pos=%ld < w_offset=%ld\n", (long)pos, (long)h->w_offset);
        VERROR_SET(h->err, VERR_INVALID_PARAMETER, "Only supports tail write data");
        return -1;
    }
    if (pos > h->fsize) {
        LOGE("pos=%ld > fsize=%ld\n", (long)pos, (long)h->fsize);
        return 0;
    }
    // The count goes back as an int: a longer request is taken in part, as
    // the file layer does.
    u64 n = len > 0x40000000u ? 0x40000000u : len;
    if (n > h->fsize - pos)
        n = h->fsize - pos;
    if (n == 0)
        return 0;
    const u8 *src = static_cast<const u8 *>(buf);
    u64 p = pos;
    u64 left = n;
    while (left > 0) {
        const u64 g = p / h->grain_bytes;
        const u32 at = (u32)(p % h->grain_bytes);
        if (g != h->cur_grain) {
            if (flushGrain(h) != 0)
                return -1;
            h->cur_grain = g;
            h->w_start = h->w_end = 0;
        }
        const u32 piece = (u32)(left < h->grain_bytes - at ? left : h->grain_bytes - at);
        if (h->w_start != h->w_end && (at > h->w_end || at + piece < h->w_start)) {
            if (fillGrain(h) != 0)
                return -1;
        }
        memcpy(h->grain + at, src, piece);
        if (h->w_start == h->w_end) {
            h->w_start = at;
            h->w_end = at + piece;
        } else {
            h->w_start = at < h->w_start ? at : h->w_start;
            h->w_end = at + piece > h->w_end ? at + piece : h->w_end;
        }
        src += piece;
        p += piece;
        left -= piece;
    }
    h->w_offset = pos + n;
    return (int)n;
}

int vmdk_write_meta(vmdk_t *h)
{
    if (h->complete)
        return 0;
    const bool done = h->w_offset == h->fsize;
    if (h->w_offset % h->grain_bytes == 0 || done) {
        if (flushGrain(h) != 0)
            return -1;
    }
    h->cur_grain = kNoGrain;
    h->w_start = h->w_end = 0;
    if (done) {
        static const u8 eos[VMDK_SECTOR] = {};
        if (safeWrite(h, eos, sizeof eos, (u64)h->next_free * VMDK_SECTOR) != 0)
            return -1;
    }
    if (safeWrite(h, h->meta, h->meta_bytes, h->gd_sector * VMDK_SECTOR) != 0)
        return -1;
    if (h->new_image && write_descriptor(h) != 0)
        return -1;
    u8 b[VMDK_SECTOR] = {};
    if (done) {
        pl_put_le32(b, kMagicDone);
    } else {
        pl_put_le32(b, kMagicOpen);
        pl_put_le64(b + 79, h->w_offset / h->grain_bytes * h->grain_bytes);
        pl_put_le32(b + 87, h->next_free);
        b[91] = (u8)h->pack_level;
    }
    pl_put_le32(b + 4, h->version);
    pl_put_le32(b + 8, h->flags);
    pl_put_le64(b + 12, h->capacity);
    pl_put_le64(b + 20, h->grain_size);
    pl_put_le64(b + 28, h->desc_offset);
    pl_put_le64(b + 36, h->desc_size);
    pl_put_le32(b + 44, h->gt_entries);
    pl_put_le64(b + 48, h->rgd_offset);
    pl_put_le64(b + 56, h->gd_offset);
    pl_put_le64(b + 64, h->overhead);
    b[72] = 0;
    b[73] = 0x0A;
    b[74] = 0x20;
    b[75] = 0x0D;
    b[76] = 0x0A;
    pl_put_le16(b + 77, h->compress);
    if (safeWrite(h, b, sizeof b, 0) != 0)
        return -1;
    // Complete from here on: a second call leaves it as it is.
    h->complete = done;
    return 0;
}

int vmdk_free(vmdk_t *h)
{
    if (h == nullptr)
        return 0;
    if (h->zlib_ready)
        deflateEnd(&h->zs);
    if (h->file != nullptr)
        (void)os_file_close(h->file);
    os_free(h->path);
    os_free(h->meta);
    os_free(h->grain);
    os_free(h->out);
    os_free(h);
    return 0;
}

int vmdk_is_complete(const vmdk_t *h)
{
    return h->complete ? 1 : 0;
}

u64 vmdk_fsize(const vmdk_t *h)
{
    return h->fsize;
}

u64 vmdk_write_offset(const vmdk_t *h)
{
    return h->w_offset;
}
