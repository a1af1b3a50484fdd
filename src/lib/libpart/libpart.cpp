// Partition-table reader. SGI, Amiga and Apple tables are big-endian, DOS
// and GPT little-endian.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_utf.h"
#include "libpal/string/url.h"
#include "libpart/libpart_internal.h"

namespace
{

struct part_t {
    u64 start;
    u64 count;
    std::string name;
};

// One scan: the source, a one-sector buffer and the entries found.
struct scan_t {
    const libpart_src_t *src;
    u32 sector;
    std::vector<u8> buf;
    std::vector<part_t> parts;
    u32 scheme = LIBPART_VOLUME;
    i64 last_sector = -1; // last partition-table sector read (loop check)
    u32 tables = 0;       // partition-table sectors read

    // Bytes read into buf (at most its size), or -1.
    int read(u64 off, u32 len)
    {
        if (len > buf.size())
            len = (u32)buf.size();
        return src->read(src->ctx, off, buf.data(), len);
    }
    bool full() const { return parts.size() >= LIBPART_MAX_ENTRIES; }
    void add(u64 start, u64 count, std::string name, u32 scheme_of)
    {
        if (full())
            return;
        parts.push_back(part_t{start, count, std::move(name)});
        scheme = scheme_of;
    }
};

// Results of the parsers: found or absent (the entries added count), or a
// read failure.
constexpr int kAbsent = -1;
constexpr int kReadFailed = -2;

const u8 *at(const scan_t &s, u32 off)
{
    return s.buf.data() + off;
}

// ---- SGI disk volume header ----

constexpr u32 kDvhMagic = 0x0BE5A941;

int dvh_get_parts(scan_t &s)
{
    const int n = s.read(0, 512);
    if (n < 0)
        return kReadFailed;
    if (n < 512 || pl_get_be32(at(s, 0)) != kDvhMagic)
        return kAbsent;
    u32 sum = 0;
    for (u32 i = 0; i < 128; i++)
        sum += pl_get_be32(at(s, i * 4));
    if (sum != 0)
        return kAbsent;
    for (u32 i = 0; i < 16; i++) {
        const u8 *e = at(s, 312 + i * 12);
        const u32 blocks = pl_get_be32(e);
        if (blocks == 0 || i == 10) // entry 10 is the whole volume
            continue;
        s.add(pl_get_be32(e + 4), blocks, "", LIBPART_SGI);
    }
    return 0;
}

// ---- Amiga rigid disk block ----

bool amiga_sum_ok(const scan_t &s)
{
    i32 n = (i32)pl_get_be32(at(s, 4));
    if (n >= 128 || n < 0)
        n = 128;
    u32 sum = 0;
    for (i32 i = 0; i < n; i++)
        sum += pl_get_be32(at(s, (u32)i * 4));
    return sum == 0;
}

int amiga_get_parts(scan_t &s)
{
    LOGD("sizeof(rdsk)=%d, sizeof(apart)=%d\n", 512, 512);
    bool found = false;
    for (u64 b = 0; b < 15 && !found; b++) {
        const int n = s.read(b * s.sector, 512);
        if (n < 0)
            return kReadFailed;
        found = n == 512 && memcmp(at(s, 0), "RDSK", 4) == 0 && amiga_sum_ok(s);
    }
    if (!found)
        return kAbsent;
    // A chain may point back into itself: each block is followed once.
    std::set<u32> seen;
    u32 blk = pl_get_be32(at(s, 28));
    while (blk != 0xFFFFFFFFu && seen.size() < LIBPART_MAX_CHAIN && seen.insert(blk).second) {
        const int n = s.read((u64)blk * s.sector, 512);
        if (n < 0)
            return kReadFailed;
        if (n < 512 || memcmp(at(s, 0), "PART", 4) != 0 || !amiga_sum_ok(s))
            break;
        const u64 low = pl_get_be32(at(s, 164));
        const u64 high = pl_get_be32(at(s, 168));
        const u64 per_cyl = (u64)pl_get_be32(at(s, 140)) * pl_get_be32(at(s, 148));
        u64 start = 0, count = 0;
        if (high >= low && !__builtin_mul_overflow(low, per_cyl, &start) &&
            !__builtin_mul_overflow(high + 1 - low, per_cyl, &count))
            s.add(start, count, "", LIBPART_AMIGA);
        blk = pl_get_be32(at(s, 16));
    }
    return 0;
}

// ---- Apple partition map ----

int apple_get_parts(scan_t &s)
{
    int n = s.read(0, 512);
    if (n < 0)
        return kReadFailed;
    if (n < 4)
        return kAbsent;
    const u16 magic = pl_get_be16(at(s, 0));
    if (magic != 0x4552) {
        LOGD("bad magic (found 0x%x; wanted 0x%x)\n", magic, 0x4552);
        return kAbsent;
    }
    const u32 bs = pl_get_be16(at(s, 2));
    if (bs < 512 || bs % 512 != 0) {
        LOGD("block size %u not supported\n", bs);
        return kAbsent;
    }
    LOGD("size(grub_apple_part)=%d\n", 512);
    // The first entry's count ends the map; the device size bounds it.
    u64 total = s.src->size / bs;
    for (u64 i = 1; i <= total && !s.full(); i++) {
        n = s.read(i * bs, 512);
        if (n < 0)
            return kReadFailed;
        const u16 sig = n == 512 ? pl_get_be16(at(s, 0)) : 0;
        if (sig != 0x504D) {
            LOGD("partition %d: bad magic (found 0x%x; wanted 0x%x)\n", (int)(i - 1), sig, 0x504D);
            break;
        }
        if (i == 1 && pl_get_be32(at(s, 4)) < total)
            total = pl_get_be32(at(s, 4));
        char name[33] = {};
        memcpy(name, at(s, 16), 32);
        const u64 first = (u64)pl_get_be32(at(s, 8)) * bs / s.sector;
        const u64 blocks = (u64)pl_get_be32(at(s, 12)) * bs / s.sector;
        s.add(first, blocks, name, LIBPART_APPLE);
    }
    return 0;
}

// ---- GPT ----

// v * 2^k into *out unless it overflows.
bool shift_ok(u64 v, u32 k, u64 *out)
{
    if (k != 0 && (v >> (64 - k)) != 0)
        return false;
    *out = v << k;
    return true;
}

int gpt_get_parts(scan_t &s)
{
    u32 k = 0;
    for (;; k++) {
        if (k > 6)
            return kAbsent;
        const int n = s.read((u64(1) << k) * s.sector, s.sector);
        if (n < 0)
            return kReadFailed;
        if (n >= 92 && memcmp(at(s, 0), "EFI PART", 8) == 0)
            break;
    }
    const u64 first_lba = pl_get_le64(at(s, 72));
    const u32 entries = pl_get_le32(at(s, 80));
    const u32 esize = pl_get_le32(at(s, 84));
    // The standard sizes are 128 * 2^n; only the first 128 bytes are read.
    if (esize < 128 || (esize & (esize - 1)) != 0) {
        LOGD("entry size %u not supported\n", esize);
        return kAbsent;
    }
    const u64 unit = (u64(1) << k) * s.sector; // one GPT block
    if (first_lba >= s.src->size / unit)
        return kAbsent;
    const u64 base = first_lba * unit;
    // Entries examined, found or not: the array must fit on the device, and
    // a header may not make a large disk read sector after empty sector.
    u64 count = entries;
    if (count > (s.src->size - base) / esize)
        count = (s.src->size - base) / esize;
    if (count > LIBPART_MAX_ENTRIES)
        count = LIBPART_MAX_ENTRIES;
    i64 loaded = -1; // sector now in buf
    for (u64 i = 0; i < count && !s.full(); i++) {
        const u64 off = base + i * esize;
        const u64 sec = off / s.sector;
        if ((i64)sec != loaded) {
            const int n = s.read(sec * s.sector, s.sector);
            if (n < 0)
                return kReadFailed;
            if (n < (int)s.sector)
                break;
            loaded = (i64)sec;
        }
        const u8 *e = at(s, (u32)(off % s.sector));
        static const u8 zero_guid[16] = {};
        if (memcmp(e, zero_guid, 16) == 0)
            continue;
        const u64 first = pl_get_le64(e + 32);
        const u64 last = pl_get_le64(e + 40);
        u64 start = 0, length = 0;
        if (last < first || last == UINT64_MAX || !shift_ok(first, k, &start) ||
            !shift_ok(last + 1 - first, k, &length))
            continue;
        u16 wide[37] = {};
        memcpy(wide, e + 56, 72);
        char name[LIBPART_NAME_SIZE];
        str_wide_to_utf8(wide, name, sizeof name);
        s.add(start, length, name, LIBPART_GPT);
    }
    return 0;
}

// ---- DOS MBR and extended partitions ----

bool is_extended(u8 type)
{
    return (type & 0x7F) == 0x05 || type == 0x0F;
}

int get_extended_parts(scan_t &s, u64 sector, u64 ext_base)
{
    LOGD("start=%llu relative=%llu ==>\n", (unsigned long long)sector,
         (unsigned long long)ext_base);
    // Every table past the limit stops, not only the one at it: a table's
    // other links would go on walking.
    if (s.tables++ >= 128) {
        LOGW("too much nesting exit\n");
        return 0;
    }
    if ((i64)sector == s.last_sector) {
        LOGW("enter circular read exit\n");
        return 0;
    }
    s.last_sector = (i64)sector;
    const int n = s.read(sector * s.sector, s.sector);
    if (n < 0)
        return kReadFailed;
    if (n != (int)s.sector) {
        // Past the end of the device: a link that leads nowhere.
        LOGD("sector=%lld sec_size=%d size=%lld invalid magaic\n", (long long)sector, (int)s.sector,
             (long long)s.src->size);
        return kAbsent;
    }
    if (s.buf[510] != 0x55 || s.buf[511] != 0xAA) {
        LOGD("sector=%lld sec_size=%d size=%lld invalid magaic\n", (long long)sector, (int)s.sector,
             (long long)s.src->size);
        return kAbsent;
    }
    u8 table[64];
    memcpy(table, at(s, 446), sizeof table); // the recursion reuses buf
    for (u32 i = 0; i < 4; i++) {
        const u8 *e = table + i * 16;
        const u8 type = e[4];
        LOGV("sys_ind=%02x\n", type);
        if (type == 0 || is_extended(type))
            continue;
        const u64 start = sector + pl_get_le32(e + 8);
        s.add(start, pl_get_le32(e + 12), mbr_type_name(type), LIBPART_MBR);
        LOGV("find vol_start=%llu\n", (unsigned long long)start);
    }
    for (u32 i = 0; i < 4; i++) {
        const u8 *e = table + i * 16;
        if (!is_extended(e[4]))
            continue;
        LOGV("extended sys_ind=%02x call\n", e[4]);
        const u64 next = ext_base + pl_get_le32(e + 8);
        const int rc = get_extended_parts(s, next, sector == 0 ? next : ext_base);
        if (rc != 0)
            return rc;
    }
    LOGD("<==\n");
    return 0;
}

int dos_get_parts(scan_t &s)
{
    LOGD("==>\n");
    s.last_sector = -1;
    s.tables = 0;
    const int n = s.read(0, s.sector);
    if (n < 0)
        return kReadFailed;
    if (n != (int)s.sector) {
        LOGD("read_len %d!=%d error\n", n, (int)s.sector);
        return kReadFailed;
    }
    if (s.buf[510] != 0x55 || s.buf[511] != 0xAA) {
        LOGD("invalid magaic\n");
        return kAbsent;
    }
    // A protective entry anywhere makes the disk GPT, whatever the entries
    // before it hold.
    for (u32 i = 0; i < 4; i++)
        if (at(s, 446 + i * 16)[4] == 0xEE)
            return gpt_get_parts(s);
    bool any_start = false;
    for (u32 i = 0; i < 4; i++) {
        const u8 *e = at(s, 446 + i * 16);
        if (i < 3 && (e[0] & 0x7F) != 0)
            return kAbsent;
        any_start = any_start || pl_get_le32(e + 8) != 0;
    }
    if (!any_start)
        return kAbsent;
    return get_extended_parts(s, 0, 0);
}

int fill_list(scan_t &s, libpart_list_t *list)
{
    const u32 n = (u32)s.parts.size();
    auto **items =
        static_cast<libpart_entry_t **>(os_calloc((size_t)n + 1, sizeof(libpart_entry_t *)));
    if (items == nullptr)
        return -1;
    for (u32 i = 0; i < n; i++) {
        items[i] = static_cast<libpart_entry_t *>(os_calloc(1, sizeof(libpart_entry_t)));
        if (items[i] == nullptr) {
            for (u32 j = 0; j < i; j++)
                os_free(items[j]);
            os_free(items);
            return -1;
        }
        items[i]->start = s.parts[i].start;
        items[i]->count = s.parts[i].count;
        str_safecopy2(items[i]->name, sizeof items[i]->name, s.parts[i].name.c_str());
    }
    list->items = items;
    list->count = n;
    list->scheme = s.scheme;
    list->scheme_name = libpart_type_name(s.scheme);
    return 0;
}

} // namespace

int libpart_scan(const libpart_src_t *src, int which, libpart_list_t *list, char *msg)
{
    list->items = nullptr;
    list->count = 0;
    scan_t s;
    s.src = src;
    s.sector = src->sector;
    try {
        s.buf.assign(src->sector < 512 ? 512 : src->sector, 0);
    } catch (...) {
        str_safecopy2(msg, LIBPART_MSG_SIZE, "no memory");
        return -1;
    }
    static const struct {
        int which;
        int (*parse)(scan_t &);
        const char *failed;
    } parsers[] = {
        {LIBPART_SCAN_DVH, dvh_get_parts, "dvh_get_parts failed"},
        {LIBPART_SCAN_AMIGA, amiga_get_parts, "amiga_get_parts failed"},
        {LIBPART_SCAN_APPLE, apple_get_parts, "apple_get_parts failed"},
        {LIBPART_SCAN_DOS, dos_get_parts, "dos_get_parts failed"},
        {LIBPART_SCAN_GPT, gpt_get_parts, "gpt_get_parts failed"},
    };
    for (const auto &p : parsers) {
        if (which == LIBPART_SCAN_ALL ? p.which == LIBPART_SCAN_GPT : p.which != which)
            continue;
        int rc = 0;
        try {
            rc = p.parse(s);
        } catch (...) {
            str_safecopy2(msg, LIBPART_MSG_SIZE, "no memory");
            return -1;
        }
        if (rc == kReadFailed) {
            LOGD("%s\n", p.failed);
            str_safecopy2(msg, LIBPART_MSG_SIZE, src->error(src->ctx));
            return kReadFailed;
        }
        if (!s.parts.empty())
            break;
    }
    if (s.parts.empty() && (which == LIBPART_SCAN_ALL || which == LIBPART_SCAN_NONE)) {
        s.add(0, src->size / src->sector, "disk or volume", LIBPART_VOLUME);
        s.scheme = LIBPART_VOLUME;
    }
    if (fill_list(s, list) != 0) {
        str_safecopy2(msg, LIBPART_MSG_SIZE, "no memory");
        return -1;
    }
    return 0;
}

namespace
{

int bd_src_read(void *ctx, u64 off, void *buf, u32 len)
{
    if (off > (u64)INT64_MAX)
        return 0;
    return bd_pread_buf(static_cast<bd_dev_t *>(ctx), buf, len, (i64)off);
}

const char *bd_src_error(void *ctx)
{
    return bd_last_error(static_cast<bd_dev_t *>(ctx));
}

struct dev_closer {
    void operator()(bd_dev_t *d) const { (void)bd_close(d); }
};

// The device under the caller's rules (NULL: none): its local file is judged
// and opened as the caller's own open would, never by its name alone.
bd_dev_t *open_dev(const char *name, const bd_access_t *access, char *msg)
{
    constexpr u32 flags = OS_PF_RO | OS_PF_POPEN | OS_PF_BDEV;
    if (access == nullptr)
        return bd_open_msg(name, flags, msg);
    verror_t err{};
    bd_dev_t *dev = bd_open3(name, flags, nullptr, access, &err);
    if (dev == nullptr)
        str_safecopy2(msg, LIBPART_MSG_SIZE, verror_msg(&err));
    return dev;
}

int get_list(const char *name, const bd_access_t *access, libpart_list_t *list, char *msg)
{
    memset(list, 0, sizeof *list);
    list->scheme_name = libpart_type_name(LIBPART_VOLUME);
    std::unique_ptr<bd_dev_t, dev_closer> dev(open_dev(name, access, msg));
    if (dev == nullptr) {
        url_text_t shown;
        LOGD("open [%s] error: %s\n", url_hide_key_fmt(name, shown), msg);
        return -1;
    }
    bd_dev_info_t info{};
    if (bd_get_dev_info(dev.get(), &info) != 0) {
        str_safecopy2(msg, LIBPART_MSG_SIZE, bd_last_error(dev.get()));
        return -1;
    }
    if (info.size < info.sector_size) {
        LOGD("size=%llu sector_bytes=%u\n", (unsigned long long)info.size, info.sector_size);
        str_safecopy2(msg, LIBPART_MSG_SIZE, "invalid image file size");
        return -1;
    }
    libpart_src_t src{dev.get(), bd_src_read, bd_src_error, info.size, info.sector_size};
    // The kernel-memory disk holds nothing but its first sector of zeros.
    const int which = bd_drv_type(dev.get()) == BD_DRV_KMEM ? LIBPART_SCAN_NONE : LIBPART_SCAN_ALL;
    const int rc = libpart_scan(&src, which, list, msg);
    if (rc != 0)
        return rc;
    list->size = info.size;
    list->sector_bytes = info.sector_size;
    str_safecopy2(list->label, sizeof list->label, info.info);
    return 0;
}

// The scheme of the table that the device's plain bytes hold when name
// reads them through a cipher, else LIBPART_VOLUME.
u32 plain_scheme_under_cipher(const char *name, const bd_access_t *access)
{
    char alg[64];
    if (url_get_query_str(name, "alg", "", alg, sizeof alg) != 0 || alg[0] == '\0')
        return LIBPART_VOLUME;
    url_text_t plain;
    str_copy_trunc(plain, name, sizeof plain);
    u32 scheme = LIBPART_VOLUME;
    if (url_del_query(plain, "alg") == 0 && url_del_query(plain, "key") == 0) {
        libpart_list_t list;
        char msg[LIBPART_MSG_SIZE];
        if (get_list(plain, access, &list, msg) == 0)
            scheme = list.scheme;
        libpart_free(&list);
    }
    explicit_bzero(plain, sizeof plain);
    return scheme;
}

int get_vol(const char *name, int vol_idx, const bd_access_t *access, bd_vol_t *vol, char *msg)
{
    libpart_list_t list;
    if (get_list(name, access, &list, msg) != 0)
        return -1;
    int rc = -1;
    // A table left plain on an enciphered disk names volumes the cipher
    // cannot see: taking the whole device for one of them would write over
    // the table and every partition.
    const u32 plain = list.scheme == LIBPART_VOLUME ? plain_scheme_under_cipher(name, access)
                                                    : (u32)LIBPART_VOLUME;
    if (plain != LIBPART_VOLUME) {
        snprintf(msg, LIBPART_MSG_SIZE,
                 "vol_idx=%d: the device's %s partition table is not enciphered (the cipher "
                 "finds no table)",
                 vol_idx, libpart_type_name(plain));
    } else if (vol_idx < 1 || (u32)vol_idx > list.count) {
        snprintf(msg, LIBPART_MSG_SIZE, "vol_idx=%d valid values: 1-%d", vol_idx, (int)list.count);
    } else {
        const libpart_entry_t *e = list.items[vol_idx - 1];
        const u64 ss = list.sector_bytes;
        if (e->start > UINT64_MAX / ss || e->count > UINT64_MAX / ss) {
            snprintf(msg, LIBPART_MSG_SIZE, "vol_idx=%d lies beyond any device", vol_idx);
        } else {
            vol->start = e->start * ss;
            vol->length = e->count * ss;
            rc = 0;
        }
    }
    libpart_free(&list);
    return rc;
}

} // namespace

int libpart_get(const char *name, libpart_list_t *list, char *msg)
{
    return get_list(name, nullptr, list, msg);
}

int libpart_get_vol(const char *name, int vol_idx, bd_vol_t *vol, char *msg)
{
    return get_vol(name, vol_idx, nullptr, vol, msg);
}

void libpart_free(libpart_list_t *list)
{
    if (list == nullptr)
        return;
    for (u32 i = 0; list->items != nullptr && i < list->count; i++)
        os_free(list->items[i]);
    os_free(list->items);
    list->items = nullptr;
    list->count = 0;
}

const char *libpart_type_name(u32 scheme)
{
    static const char *const names[] = {"volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"};
    return scheme < sizeof names / sizeof names[0] ? names[scheme] : "UNKOWN";
}

void libpart_bd_init(void)
{
    bd_set_vol_hook(get_vol);
}
