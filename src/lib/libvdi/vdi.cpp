// VDI image reader and its write path.
//
// Beyond the signature the header must hang together before anything is
// sized from it: a block size that is a power of two in [VDI_BLOCK_MIN,
// VDI_BLOCK_MAX], a block map that covers the disk size and lies inside the
// file. The map allocation is then bounded by the file's own size, and no
// position of the disk can index outside the map.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_coding.h"
#include "liblog/log.h"
#include "libvdi/vdi.h"

namespace
{

constexpr verr_t kBadHead = -147; // "Invalid file head data."

bool page_bit(const u8 *bits, u32 page)
{
    return (bits[page / 8] >> (page % 8)) & 1;
}
void page_set(u8 *bits, u32 page)
{
    bits[page / 8] = (u8)(bits[page / 8] | (1u << (page % 8)));
}

u32 page_count(u32 block_count)
{
    return (u32)(((u64)block_count + VDI_PAGE_ENTRIES - 1) / VDI_PAGE_ENTRIES);
}

// Map bytes of page p (the last one holds only what is left).
u32 page_bytes(const vdi_t *v, u32 page)
{
    const u64 left = (u64)v->block_count - (u64)page * VDI_PAGE_ENTRIES;
    return (u32)std::min<u64>(VDI_PAGE_SIZE, left * 4);
}

void set_sys_error(vdi_t *v, const char *what)
{
    const int e = errno != 0 ? errno : EIO;
    VERROR_SET_ERRNO(v->err, os_verr_get(e), strerror(e), "%s", what);
}

void free_image(vdi_t *v)
{
    if (v == nullptr)
        return;
    if (v->guarded)
        img_guard_close(&v->guard);
    if (v->file != nullptr)
        (void)os_file_close(v->file);
    os_free(v->map);
    os_free(v->loaded);
    os_free(v->changed);
    os_free(v);
}

// 0 when the numbers fit together, else -1 with the reason in err.
int check_header(vdi_t *v, u64 file_size)
{
    const u8 *h = v->header;
    v->map_offset = pl_get_le32(h + VDI_OFF_MAP);
    v->data_offset = pl_get_le32(h + VDI_OFF_DATA);
    v->disk_size = pl_get_le64(h + VDI_OFF_DISK_SIZE);
    v->block_size = pl_get_le32(h + VDI_OFF_BLOCK_SIZE);
    v->block_count = pl_get_le32(h + VDI_OFF_BLOCK_COUNT);
    v->allocated = pl_get_le32(h + VDI_OFF_ALLOCATED);
    const u32 bs = v->block_size;
    if (bs < VDI_BLOCK_MIN || bs > VDI_BLOCK_MAX || (bs & (bs - 1)) != 0) {
        LOGE("block size %u not supported\n", bs);
        VERROR_SET(v->err, kBadHead, "VDI block size %u not supported", bs);
        return -1;
    }
    if (v->disk_size > (u64)v->block_count * bs) {
        LOGE("block map of %u blocks does not cover disk size %llu\n", v->block_count,
             (unsigned long long)v->disk_size);
        VERROR_SET(v->err, kBadHead, "VDI block map of %u blocks does not cover disk size %llu",
                   v->block_count, (unsigned long long)v->disk_size);
        return -1;
    }
    if ((u64)v->map_offset + (u64)v->block_count * 4 > file_size) {
        LOGE("block map at %u of %u entries beyond file size %llu\n", v->map_offset, v->block_count,
             (unsigned long long)file_size);
        VERROR_SET(v->err, kBadHead, "VDI block map lies beyond the end of the file");
        return -1;
    }
    return 0;
}

// A differencing image keeps only the blocks that differ from its parent,
// which is not opened: the others would read as zeros. 0, or -1 with the
// refusal in err.
int refuse_child(vdi_t *v, const char *path)
{
    const u32 type = pl_get_le32(v->header + VDI_OFF_TYPE);
    if (type != VDI_TYPE_UNDO && type != VDI_TYPE_DIFF)
        return 0;
    // The parent's id as VirtualBox shows it (its first three fields are
    // stored little-endian).
    const u8 *u = v->header + VDI_OFF_PARENT_UUID;
    char id[40];
    snprintf(id, sizeof id, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", pl_get_le32(u),
             pl_get_le16(u + 4), pl_get_le16(u + 6), u[8], u[9], u[10], u[11], u[12], u[13], u[14],
             u[15]);
    LOGW("%s is a differencing image of the parent {%s}, which is not read\n", path, id);
    VERROR_SET(v->err, VERR_NOT_SUPPORTED,
               "%s is a differencing image of the parent {%s}, which is not read: merge the two "
               "into a standalone image (VBoxManage clonemedium) and open that",
               path, id);
    return -1;
}

// The map entry of block q into *entry, loading its page. 0 or -1.
int map_entry(vdi_t *v, u32 q, u32 *entry)
{
    const u32 page = q / VDI_PAGE_ENTRIES;
    if (!page_bit(v->loaded, page)) {
        const u32 n = page_bytes(v, page);
        u32 *dst = v->map + (size_t)page * VDI_PAGE_ENTRIES;
        const u64 at = (u64)v->map_offset + (u64)page * VDI_PAGE_SIZE;
        errno = 0;
        const int got = os_file_pread(v->file, dst, n, at);
        if (got != (int)n) {
            if (got >= 0)
                VERROR_SET(v->err, VERR_READ_ERROR, "VDI block map page %u is cut short", page);
            else
                set_sys_error(v, "VDI block map read failed");
            return -1;
        }
        if (v->guarded)
            img_guard_note(&v->guard, at, dst, n);
        for (u32 i = 0; i < n / 4; i++)
            dst[i] = pl_get_le32(&dst[i]);
        page_set(v->loaded, page);
    }
    *entry = v->map[q];
    return 0;
}

// File offset of the disk byte at pos into *off (0: no data). 0 or -1.
int locate(vdi_t *v, u64 pos, u64 *off)
{
    *off = 0;
    if (pos >= v->disk_size)
        return 0;
    const u32 q = (u32)(pos / v->block_size);
    u32 e = 0;
    if (map_entry(v, q, &e) != 0)
        return -1;
    if (e == VDI_UNALLOCATED || e == VDI_ZERO_BLOCK)
        return 0;
    *off = (u64)v->data_offset + (u64)e * v->block_size + pos % v->block_size;
    return 0;
}

// Writes zeros over [at, at + len) of the file. 0 or -1.
int write_zeros(vdi_t *v, u64 at, u64 len)
{
    static const u8 zeros[65536] = {};
    while (len > 0) {
        const u32 n = (u32)std::min<u64>(len, sizeof zeros);
        errno = 0;
        if (os_file_pwrit(v->file, zeros, n, at) != (int)n) {
            set_sys_error(v, "VDI block allocation failed");
            return -1;
        }
        at += n;
        len -= n;
    }
    return 0;
}

// The lowest data block number below the block count that no entry names
// (the block count when there is none). The whole map is loaded for writing.
u32 lowest_unused(const vdi_t *v)
{
    std::vector<bool> used(v->block_count);
    for (u32 q = 0; q < v->block_count; q++)
        if (v->map[q] < v->block_count)
            used[v->map[q]] = true;
    u32 e = 0;
    while (e < v->block_count && used[e])
        e++;
    return e;
}

// Gives block q a new data block at the end of the file; once that would
// take a number the format does not allow (each below the block count),
// a data block inside the file that no entry names. 0 or -1.
int allocate_block(vdi_t *v, u32 q)
{
    u32 e = v->next_block;
    bool at_end = true;
    if (e >= v->block_count) {
        try {
            e = lowest_unused(v);
        } catch (...) {
            VERROR_SET(v->err, VERR_NO_MEMORY, nullptr);
            return -1;
        }
        at_end = false;
    }
    if (e >= v->block_count || e >= VDI_ZERO_BLOCK) {
        VERROR_SET(v->err, VERR_DISK_FULL, "VDI image has no free block (%u)", v->block_count);
        return -1;
    }
    if (write_zeros(v, (u64)v->data_offset + (u64)e * v->block_size, v->block_size) != 0)
        return -1;
    v->map[q] = e;
    if (at_end)
        v->next_block = e + 1;
    if (v->allocated < UINT32_MAX)
        v->allocated++;
    page_set(v->changed, q / VDI_PAGE_ENTRIES);
    return 0;
}

int refuse_writing(vdi_t *v, const char *why)
{
    LOGE("VDI image refused for writing: %s\n", why);
    VERROR_SET(v->err, kBadHead, "VDI image refused for writing: %s", why);
    return -1;
}

// Before an image is written: the header, the block map and the data area
// lie apart, no two map entries share a data block, and the allocated count
// covers the blocks in use. Otherwise a write of one block could change
// another, or the map or the header. New blocks go after every block in
// use and after the end of the file (see allocate_block). 0, or -1 with the
// reason in err.
int check_for_writing(vdi_t *v, u64 file_size)
{
    const u64 map_end = (u64)v->map_offset + (u64)v->block_count * 4;
    if (v->map_offset < VDI_HEADER_SIZE)
        return refuse_writing(v, "block map over the header");
    if (v->data_offset < VDI_HEADER_SIZE)
        return refuse_writing(v, "data area over the header");
    if (v->data_offset < map_end)
        return refuse_writing(v, "data area over the block map");
    std::vector<u32> used;
    try {
        used.reserve(v->block_count);
    } catch (...) {
        VERROR_SET(v->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    for (u32 q = 0; q < v->block_count; q++) {
        u32 e = 0;
        if (map_entry(v, q, &e) != 0)
            return -1;
        if (e == VDI_UNALLOCATED || e == VDI_ZERO_BLOCK)
            continue;
        // Data block numbers lie below the block count; a larger one would
        // place a write terabytes past the end of the file.
        if (e >= v->block_count) {
            char why[128];
            snprintf(why, sizeof why,
                     "block map entry of block %u (0x%x) is not below the block count %u", q, e,
                     v->block_count);
            return refuse_writing(v, why);
        }
        used.push_back(e);
    }
    std::sort(used.begin(), used.end());
    if (std::adjacent_find(used.begin(), used.end()) != used.end())
        return refuse_writing(v, "block map entries share a data block");
    if (used.size() > v->allocated) {
        char why[96];
        snprintf(why, sizeof why, "%zu blocks in use, %u allocated", used.size(), v->allocated);
        return refuse_writing(v, why);
    }
    u64 next = used.empty() ? 0 : (u64)used.back() + 1;
    if (file_size > v->data_offset)
        next =
            std::max<u64>(next, (file_size - v->data_offset + v->block_size - 1) / v->block_size);
    v->next_block = (u32)std::min<u64>(next, VDI_ZERO_BLOCK);
    return 0;
}

} // namespace

vdi_t *vdi_open(const char *path, u32 oflag, verror_t *err)
{
    vdi_t *v = static_cast<vdi_t *>(os_calloc(1, sizeof(vdi_t)));
    if (v == nullptr) {
        VERROR_SET(err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    v->err = err;
    errno = 0;
    if (os_pflag_is_write(oflag)) {
        v->file = os_file_open(path, oflag);
    } else {
        // A reader never waits at the open (a FIFO named as an image).
        const int fd = img_open_reader(path, err);
        if (fd < 0) {
            free_image(v);
            return nullptr;
        }
        v->file = os_file_from_fd(fd, path, oflag);
    }
    if (v->file == nullptr) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "Error opening file.\n");
        set_sys_error(v, "Error opening file.");
        free_image(v);
        return nullptr;
    }
    if (!os_pflag_is_write(oflag)) {
        if (img_guard_open(&v->guard, os_file_get_fd(v->file), path, true, err) != 0) {
            free_image(v);
            return nullptr;
        }
        v->guarded = 1;
    }
    const int got = os_file_pread(v->file, v->header, VDI_HEADER_SIZE, 0);
    if (got != (int)VDI_HEADER_SIZE ||
        pl_get_le32(v->header + VDI_OFF_SIGNATURE) != VDI_SIGNATURE) {
        LOGE("Unexpected header size or the magic number has lost its magic.\n");
        VERROR_SET(err, kBadHead, "Unexpected header size or the magic number has lost its magic.");
        free_image(v);
        return nullptr;
    }
    // The header and the map pages as they are loaded: what a change of the
    // file's status time alone is judged by.
    if (v->guarded)
        img_guard_note(&v->guard, 0, v->header, VDI_HEADER_SIZE);
    if (refuse_child(v, path) != 0) {
        free_image(v);
        return nullptr;
    }
    const u64 file_size = os_file_size(v->file);
    if (file_size == OS_FILE_BAD_POS) {
        set_sys_error(v, "VDI file size unknown");
        free_image(v);
        return nullptr;
    }
    if (check_header(v, file_size) != 0) {
        free_image(v);
        return nullptr;
    }
    const u32 pages = page_count(v->block_count);
    v->map = static_cast<u32 *>(os_calloc(std::max<u32>(v->block_count, 1), sizeof(u32)));
    if (v->map == nullptr) {
        LOGE("Error allocating pageMap.\n");
        VERROR_SET(err, VERR_NO_MEMORY, "Error allocating pageMap.");
        free_image(v);
        return nullptr;
    }
    v->loaded = static_cast<u8 *>(os_calloc(pages / 8 + 1, 1));
    if (v->loaded == nullptr) {
        LOGE("Error allocating pageBitmap.\n");
        VERROR_SET(err, VERR_NO_MEMORY, "Error allocating pageBitmap.");
        free_image(v);
        return nullptr;
    }
    v->changed = static_cast<u8 *>(os_calloc(pages / 8 + 1, 1));
    if (v->changed == nullptr) {
        LOGE("Error allocating dirtyBitmap.\n");
        VERROR_SET(err, VERR_NO_MEMORY, "Error allocating dirtyBitmap.");
        free_image(v);
        return nullptr;
    }
    v->pos = 0;
    v->writable = os_pflag_is_write(oflag) != 0;
    if (v->writable && check_for_writing(v, file_size) != 0) {
        free_image(v);
        return nullptr;
    }
    if (v->guarded && img_guard_opened(&v->guard, err) != 0) {
        free_image(v);
        return nullptr;
    }
    return v;
}

u64 vdi_size(const vdi_t *v)
{
    return v->disk_size;
}

i64 vdi_seek(vdi_t *v, i64 off, int whence)
{
    i64 ref = 0;
    if (whence == 1)
        ref = (i64)v->pos;
    else if (whence == 2)
        ref = (i64)v->disk_size;
    else if (whence != 0)
        return -1;
    i64 n = 0;
    if (__builtin_add_overflow(ref, off, &n) || n < 0 || (u64)n >= v->disk_size)
        return -1;
    v->pos = (u64)n;
    return n;
}

u64 vdi_block_offset(vdi_t *v)
{
    u64 off = 0;
    return locate(v, v->pos, &off) == 0 ? off : 0;
}

namespace
{

int read_at_pos(vdi_t *v, void *buf, u32 len)
{
    if (v->pos >= v->disk_size)
        return 0;
    len = (u32)std::min<u64>(len, v->disk_size - v->pos);
    u8 *p = static_cast<u8 *>(buf);
    u32 done = 0;
    while (done < len) {
        const u32 piece = (u32)std::min<u64>(v->block_size - v->pos % v->block_size, len - done);
        u64 off = 0;
        if (locate(v, v->pos, &off) != 0)
            return -1;
        int got = 0;
        if (off != 0) {
            errno = 0;
            got = os_file_pread(v->file, p + done, piece, off);
            if (got < 0) {
                set_sys_error(v, "VDI data read failed");
                return -1;
            }
        }
        // Data beyond the end of the file reads as zeros.
        memset(p + done + got, 0, piece - (u32)got);
        v->pos += piece;
        done += piece;
    }
    return (int)len;
}

} // namespace

int vdi_read(vdi_t *v, void *buf, u32 len)
{
    const u64 from = v->pos;
    int got = read_at_pos(v, buf, len);
    // The map and the bytes just read may come from another file than the
    // header: neither version is served.
    const int seen = v->guarded ? img_guard_check(&v->guard, v->err) : 0;
    if (seen < 0)
        return -1;
    if (seen == IMG_READ_AGAIN) {
        // The map pages loaded are part of the layout, which read as it did:
        // only the bytes are read again, from the file held still.
        v->pos = from;
        got = read_at_pos(v, buf, len);
        img_guard_release(&v->guard);
    }
    return got;
}

int vdi_write(vdi_t *v, const void *buf, u32 len)
{
    if (!v->writable) {
        VERROR_SET(v->err, VERR_WRITE_PROTECT, "VDI image opened read-only");
        return -1;
    }
    if (v->pos >= v->disk_size)
        return 0;
    len = (u32)std::min<u64>(len, v->disk_size - v->pos);
    const u8 *p = static_cast<const u8 *>(buf);
    u32 done = 0;
    while (done < len) {
        const u32 piece = (u32)std::min<u64>(v->block_size - v->pos % v->block_size, len - done);
        const u32 q = (u32)(v->pos / v->block_size);
        u32 e = 0;
        if (map_entry(v, q, &e) != 0)
            return -1;
        if ((e == VDI_UNALLOCATED || e == VDI_ZERO_BLOCK) && allocate_block(v, q) != 0)
            return -1;
        u64 off = 0;
        if (locate(v, v->pos, &off) != 0 || off == 0)
            return -1;
        errno = 0;
        if (os_file_pwrit(v->file, p + done, piece, off) != (int)piece) {
            set_sys_error(v, "VDI data write failed");
            return -1;
        }
        v->pos += piece;
        done += piece;
    }
    return (int)len;
}

int vdi_close(vdi_t *v)
{
    if (v == nullptr)
        return 0;
    int rc = 0;
    bool any = false;
    const u32 pages = page_count(v->block_count);
    for (u32 page = 0; page < pages; page++) {
        if (!page_bit(v->changed, page))
            continue;
        u8 raw[VDI_PAGE_SIZE];
        const u32 n = page_bytes(v, page);
        const u32 *src = v->map + (size_t)page * VDI_PAGE_ENTRIES;
        for (u32 i = 0; i < n / 4; i++)
            pl_put_le32(raw + i * 4, src[i]);
        if (os_file_pwrit(v->file, raw, n, (u64)v->map_offset + (u64)page * VDI_PAGE_SIZE) !=
            (int)n)
            rc = -1;
        any = true;
    }
    if (any) {
        pl_put_le32(v->header + VDI_OFF_ALLOCATED, v->allocated);
        if (os_file_pwrit(v->file, v->header, VDI_HEADER_SIZE, 0) != (int)VDI_HEADER_SIZE)
            rc = -1;
    }
    if (rc != 0)
        LOG_X(LOG_ERR | LOG_F_ERRNO, "VDI block map or header not stored\n");
    free_image(v);
    return rc;
}
