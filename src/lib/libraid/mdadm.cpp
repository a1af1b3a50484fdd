// Linux md superblocks: probe of versions 0.90, 1.0, 1.1 and 1.2 on the
// members of a set, and creation of version-1.2 superblocks. Every field read
// from a member is bounded before it decides a size or an index.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/path.h"
#include "libpal/utils/pl_rand.h"
#include "libpal/os/os_cmd.h"
#include "libraid/raid.h"

namespace
{

u32 rd32(const u8 *p)
{
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}
u64 rd64(const u8 *p)
{
    return (u64)rd32(p) | (u64)rd32(p + 4) << 32;
}
void wr16(u8 *p, u16 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}
void wr32(u8 *p, u32 v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (u8)(v >> (8 * i));
}
void wr64(u8 *p, u64 v)
{
    wr32(p, (u32)v);
    wr32(p + 4, (u32)(v >> 32));
}

// Levels, layouts and chunks the mapping understands; anything else from a
// member is refused rather than guessed at.
bool geometry_ok(const mdadm_probe_t &pi)
{
    const bool chunked =
        pi.level == 0 || pi.level == 4 || pi.level == 5 || pi.level == 6 || pi.level == 10;
    if (chunked && (pi.chunk <= 0 || pi.chunk > (1 << 22) || (pi.chunk & (pi.chunk - 1)) != 0))
        return false;
    switch (pi.level) {
    case -1:
    case 0:
    case 1:
    case 4:
    case 10:
        return pi.chunk >= 0;
    case 5:
        return pi.layout >= 0 && pi.layout <= 3;
    case 6:
        return (pi.layout >= 0 && pi.layout <= 3) || (pi.layout >= 16 && pi.layout <= 19);
    default:
        return false;
    }
}

} // namespace

u32 mdadm_sb1_csum(const u8 *sb)
{
    u32 max_dev = rd32(sb + 220);
    u32 len = 256 + 2 * (max_dev > MDADM_MAX_DEV ? MDADM_MAX_DEV : max_dev);
    if (len > MDADM_SB_SIZE)
        len = MDADM_SB_SIZE;
    u64 sum = 0;
    u32 i = 0;
    for (; i + 4 <= len; i += 4)
        sum += i == 216 ? 0 : rd32(sb + i);
    if (len - i == 2)
        sum += (u32)sb[i] | (u32)sb[i + 1] << 8;
    return (u32)((sum & 0xFFFFFFFFu) + (sum >> 32));
}

int mdadm_parse_sb1(const u8 *b, i32 meta, u64 sb_off, mdadm_probe_t *out)
{
    if (rd32(b) != MDADM_SB_MAGIC || rd32(b + 4) != 1)
        return -1;
    const u32 raid_disks = rd32(b + 92), max_dev = rd32(b + 220), dev = rd32(b + 160);
    if (raid_disks < 1 || raid_disks > RAID_MAX_DISKS || max_dev < 1 || max_dev > MDADM_MAX_DEV ||
        dev >= max_dev)
        return -1;
    if (mdadm_sb1_csum(b) != rd32(b + 216))
        return -1;
    const u32 role = (u32)b[256 + 2 * dev] | (u32)b[257 + 2 * dev] << 8;
    if (role >= 0xFFFE || role >= raid_disks)
        return -1;
    mdadm_probe_t pi{};
    pi.meta = meta;
    pi.level = (i32)rd32(b + 72);
    pi.layout = (i32)rd32(b + 76);
    // md reads a RAID0 layout only where the feature bit says one was stored.
    if (pi.level == 0 && (rd32(b + 8) & MDADM_FEATURE_RAID0_LAYOUT) == 0)
        pi.layout = -1;
    pi.size = rd64(b + 80);
    pi.chunk = (i32)rd32(b + 88);
    pi.raid_disks = (i32)raid_disks;
    pi.data_offset = rd64(b + 128);
    pi.data_size = rd64(b + 136);
    pi.role = (i32)role;
    pi.dev_number = dev;
    pi.sb_offset = sb_off;
    const u64 limit = 1ull << 48; // sectors: far beyond any member
    if (pi.data_offset > limit || pi.data_size > limit || pi.size > limit || !geometry_ok(pi))
        return -1;
    *out = pi;
    return 0;
}

int mdadm_parse_sb090(const u8 *b, u64 sb_off, mdadm_probe_t *out)
{
    u32 w[1024];
    memcpy(w, b, sizeof(w));
    if (w[0] != MDADM_SB_MAGIC || w[2] != 90)
        return -1;
    const u32 raid_disks = w[10], role = w[995];
    if (raid_disks < 1 || raid_disks > RAID_MAX_DISKS || role >= raid_disks)
        return -1;
    mdadm_probe_t pi{};
    pi.meta = 90;
    pi.level = (i32)w[7];
    pi.layout = (i32)w[64];
    pi.chunk = (i32)(w[65] / 512);
    pi.raid_disks = (i32)raid_disks;
    pi.role = (i32)role;
    pi.dev_number = w[992];
    pi.size = (u64)w[8] * 2;
    // md gives RAID0 and linear members all the space before the superblock
    // and stores no RAID0 layout in this version.
    pi.data_size = pi.level == 0 || pi.level == -1 ? sb_off / RAID_SECTOR : pi.size;
    if (pi.level == 0)
        pi.layout = -1;
    pi.data_offset = 0;
    pi.sb_offset = sb_off;
    if (!geometry_ok(pi))
        return -1;
    *out = pi;
    return 0;
}

int mdadm_read_sb(raid_ctx_t *r, i32 slot, u64 off, u8 *buf)
{
    const u64 dev_bytes = r->blocks[slot] * RAID_SECTOR;
    if ((i64)off < 0 || off + MDADM_SB_SIZE > dev_bytes)
        return -1;
    // Members with large sectors are read through the member array's split.
    const u32 ds = (u32)r->dsector[slot];
    if (ds > RAID_SECTOR && off % ds != 0)
        return -1;
    const int n = r->ops.pread(r->disks[slot], buf, MDADM_SB_SIZE, off);
    return n == (int)MDADM_SB_SIZE ? 0 : -1;
}

int apply_probe_info(raid_ctx_t *r, i32 slot, const mdadm_probe_t *pi)
{
    bool first = true;
    for (i32 i = 0; i < slot; i++)
        if (r->disks[i] != nullptr)
            first = false;
    if (first) {
        r->level = pi->level;
        r->layout = pi->layout;
        r->ndisks = pi->raid_disks;
        r->chunk = pi->chunk;
        r->mdadm_sb = pi->size;
        r->meta = pi->meta;
        LOGI("level=%d layout=%d chunk=%d size=%lld ndisks=%d metadata=%d.%d\n", r->level,
             r->layout, r->chunk, (long long)r->mdadm_sb, r->ndisks, r->meta / 10, r->meta % 10);
    } else {
        const char *why = r->meta != pi->meta           ? "mdadm metadata version not match"
                          : r->level != pi->level       ? "mdadm level not match"
                          : r->layout != pi->layout     ? "mdadm layout not match"
                          : r->ndisks != pi->raid_disks ? "mdadm ndisks not match"
                          : r->chunk != pi->chunk       ? "mdadm chunk not match"
                          : r->mdadm_sb != pi->size     ? "mdadm sb size not match"
                                                        : nullptr;
        if (why != nullptr) {
            VERROR_SET(r->verror, -1, "%s", why);
            return -1;
        }
    }
    // The data area must lie on the member.
    if (pi->data_offset > r->blocks[slot] || pi->data_size > r->blocks[slot] - pi->data_offset) {
        VERROR_SET(r->verror, -1, "idx=%d data area beyond the member", slot);
        return -1;
    }
    // Levels that use the same size on every member must find it on each.
    if (pi->level != 0 && pi->level != -1 && pi->size > pi->data_size) {
        VERROR_SET(r->verror, -1, "idx=%d mdadm size %lld beyond its data size %lld", slot,
                   (long long)pi->size, (long long)pi->data_size);
        return -1;
    }
    if (r->map[pi->role] >= 0) {
        VERROR_SET(r->verror, -1, "idx=%d role %d already taken by idx=%d", slot, pi->role,
                   r->map[pi->role]);
        return -1;
    }
    r->off[slot] = pi->data_offset;
    r->blocks[slot] = pi->data_size;
    r->map[pi->role] = slot;
    LOGD("idx=%d meta=%d.%d sb_off=%lld off=%lld size=%lld dev=%u -> role=%d\n", slot,
         pi->meta / 10, pi->meta % 10, (long long)pi->sb_offset, (long long)pi->data_offset,
         (long long)pi->data_size, pi->dev_number, pi->role);
    return 0;
}

int probe_one(raid_ctx_t *r, i32 slot)
{
    const u64 dev = r->blocks[slot] * RAID_SECTOR;
    const u64 sb90 = (dev & ~65535ull) >= 65536 ? (dev & ~65535ull) - 65536 : ~0ull;
    const u64 sb10 = dev >= 8192 ? (dev - 8192) & ~4095ull : ~0ull;
    LOGD("mdadm probe idx=%d dev_bytes=%lld sb90_off=%lld sb10_off=%lld\n", slot, (long long)dev,
         (long long)sb90, (long long)sb10);
    static thread_local u8 buf[MDADM_SB_SIZE];
    mdadm_probe_t pi{};
    const struct {
        u64 off;
        i32 meta;
    } places[] = {{4096, 12}, {0, 11}, {sb10, 10}};
    for (const auto &pl : places) {
        if (pl.off != ~0ull && mdadm_read_sb(r, slot, pl.off, buf) == 0 &&
            mdadm_parse_sb1(buf, pl.meta, pl.off, &pi) == 0)
            return apply_probe_info(r, slot, &pi);
    }
    if (sb90 != ~0ull && mdadm_read_sb(r, slot, sb90, buf) == 0 &&
        mdadm_parse_sb090(buf, sb90, &pi) == 0)
        return apply_probe_info(r, slot, &pi);
    LOGD("mdadm probe idx=%d invalid superblock\n", slot);
    VERROR_SET(r->verror, -1, "invalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2)");
    return -1;
}

int mdadm_init(raid_ctx_t *r)
{
    const i32 n = r->npaths;
    i32 present = 0;
    for (i32 i = 0; i < n; i++)
        present += r->disks[i] != nullptr;
    LOGD("present_disks=%d\n", present);
    for (i32 i = 0; i < RAID_MAX_DISKS; i++) {
        r->map[i] = -1;
        r->fail[i] = 0;
    }
    for (i32 i = 0; i < n; i++) {
        if (r->disks[i] == nullptr) {
            LOGD("mdadm_init skip idx=%d map=%d disk=%p\n", i, r->map[i], r->disks[i]);
            continue;
        }
        if (probe_one(r, i) < 0)
            return -1;
    }
    if (present == 0) {
        VERROR_SET(r->verror, -1, "no md member present");
        return -1;
    }
    if (r->level == -1)
        r->level = RAID_LEVEL_JBOD;
    LOGD("done level=%d layout=%d chunk=%d ndisks=%d meta=%d\n", r->level, r->layout, r->chunk,
         r->ndisks, r->meta);
    return 0;
}

int mdadm_create(raid_param_t *p)
{
    if (p == nullptr)
        return -1;
    if (p->disks == nullptr) {
        if (p->verror != nullptr)
            VERROR_SET(p->verror, -1, "invalid mdadm_create param");
        return -1;
    }
    verror_t *err = p->verror;
    if (p->ops.open == nullptr)
        raid_dev_ops_default(&p->ops);
    if (p->work_dir[0] == '\0' && os_getcwd(p->work_dir, sizeof(p->work_dir)) == nullptr)
        p->work_dir[0] = '\0';
    if (p->flags == 0)
        p->flags = OS_PF_RW | OS_PF_BDEV;
    i32 n = 0;
    while (p->disks[n] != nullptr && n <= RAID_MAX_DISKS)
        n++;
    if (n < 1) {
        VERROR_SET(err, -1, "Disk count cannot be empty");
        return -1;
    }
    if (n > RAID_MAX_DISKS) {
        VERROR_SET(err, -1, "Supports up to %d disks", RAID_MAX_DISKS);
        return -1;
    }
    const i32 level = p->level == RAID_LEVEL_JBOD ? -1 : p->level;
    if (level != -1 && level != 0 && level != 1 && level != 4 && level != 5 && level != 6 &&
        level != 10) {
        VERROR_SET(err, -1, "mdadm_create unsupported level=%d", p->level);
        return -1;
    }
    if (level == 10 && n % 2 != 0) {
        VERROR_SET(err, -1, "RAID10 requires even disks");
        return -1;
    }
    if ((level == 4 || level == 5) && n < 3) {
        VERROR_SET(err, -1, "RAID%d requires at least 3 disks", level);
        return -1;
    }
    if (level == 6 && n < 4) {
        VERROR_SET(err, -1, "RAID6 requires at least 4 disks");
        return -1;
    }
    i32 layout = (level == 5 || level == 6 || level == 10) ? p->layout : 0;
    // md has no RAID10 without copies: the table's layout 0 means two near.
    if (level == 10 && layout == 0)
        layout = RAID10_LAYOUT_NEAR2;
    i32 chunk = p->chunk > 0 && p->chunk / 512 > 0 ? p->chunk / 512 : 64;
    if ((chunk & (chunk - 1)) != 0) {
        VERROR_SET(err, -1, "chunk %d sectors is not a power of two", chunk);
        return -1;
    }
    std::vector<void *> h((size_t)n, nullptr);
    auto close_all = [&]() {
        for (void *d : h)
            if (d != nullptr)
                p->ops.close(d);
    };
    i64 min_sectors = -1;
    i32 ssize = 0;
    std::string table;
    bool failed = false;
    for (i32 i = 0; i < n && !failed; i++) {
        char full[4096];
        const char *name = p->disks[i];
        if (path_is_relative(name) && strstr(name, "://") == nullptr) {
            if (path_join(full, sizeof(full), p->work_dir, name) == nullptr)
                snprintf(full, sizeof(full), "%s", name);
        } else {
            snprintf(full, sizeof(full), "%s", name);
        }
        h[(size_t)i] = p->ops.open(full, p->flags, nullptr, err);
        os_file_info_t info{};
        if (h[(size_t)i] == nullptr) {
            LOGD("open [%s] error: %s\n", full, verror_msg(err));
            failed = true;
        } else if (p->ops.get_finfo(h[(size_t)i], &info) < 0) {
            VERROR_SET(err, -1, "[%s] get_finfo failed", name);
            failed = true;
        }
        if (failed) {
            char line[8400];
            snprintf(line, sizeof(line), "-1\t0\t%s\t%s\n", name, verror_msg(err));
            table += line;
            break;
        }
        char line[4300];
        snprintf(line, sizeof(line), "%lld\t%d\t%s\tOK\n", (long long)info.size,
                 (int)info.sector_bytes, info.model[0] ? info.model : name);
        table += line;
        const i64 size = (i64)info.size;
        const i32 ss = (i32)info.sector_bytes;
        const char *why = nullptr;
        if (size <= 0)
            VERROR_SET(err, -1, "invalid disk size idx=%d size=%lld", i, (long long)size), why = "";
        else if (ss <= 0 || ss % 512 != 0)
            VERROR_SET(err, -1, "invalid sector size idx=%d ssize=%d", i, ss), why = "";
        else if (ssize != 0 && ss != ssize)
            VERROR_SET(err, -1, "sector size mismatch idx=%d ssize=%d != %d", i, ss, ssize),
                why = "";
        else if (4096 % ss != 0 || 1048576 % ss != 0)
            VERROR_SET(err, -1, "unaligned metadata layout idx=%d ssize=%d", i, ss), why = "";
        else if (size / 512 <= 2056)
            VERROR_SET(err, -1, "disk too small for metadata1.2 idx=%d", i), why = "";
        if (why != nullptr) {
            close_all();
            return -1;
        }
        ssize = ss;
        const i64 avail = size / 512 - MDADM_DATA_OFF;
        if (min_sectors < 0 || avail < min_sectors)
            min_sectors = avail;
    }
    if (p->want_disk_info) {
        os_free(p->disk_info);
        p->disk_info = (char *)os_malloc((u32)table.size() + 1);
        if (p->disk_info != nullptr)
            memcpy(p->disk_info, table.c_str(), table.size() + 1);
    }
    if (failed) {
        close_all();
        return -1;
    }
    // md rounds the used part of each member down to the chunk.
    const u64 data_size = (u64)min_sectors / (u64)chunk * (u64)chunk;
    if (min_sectors <= 0 || data_size == 0) {
        VERROR_SET(err, -1, "invalid mdadm data size");
        close_all();
        return -1;
    }
    u8 uuid[16];
    if (pl_rand_strong(uuid, sizeof(uuid)) < 0) {
        VERROR_SET(err, -1, "no random bytes for the set UUID");
        close_all();
        return -1;
    }
    const u64 now = (u64)time(nullptr);
    static thread_local u8 sb[MDADM_SB_SIZE];
    for (i32 i = 0; i < n; i++) {
        memset(sb, 0, sizeof(sb));
        wr32(sb + 0, MDADM_SB_MAGIC);
        wr32(sb + 4, 1);
        memcpy(sb + 16, uuid, 16);
        snprintf((char *)sb + 32, 32, "raid:%08x", pl_rand32());
        wr64(sb + 64, now);
        wr32(sb + 72, (u32)level);
        wr32(sb + 76, (u32)layout);
        wr64(sb + 80, data_size);
        wr32(sb + 88, (u32)chunk);
        wr32(sb + 92, (u32)n);
        wr64(sb + 128, MDADM_DATA_OFF);
        wr64(sb + 136, data_size);
        wr64(sb + 144, 8);
        wr32(sb + 160, (u32)i);
        u8 dev_uuid[16];
        if (pl_rand_strong(dev_uuid, sizeof(dev_uuid)) < 0)
            memset(dev_uuid, i, sizeof(dev_uuid));
        memcpy(sb + 168, dev_uuid, 16);
        wr16(sb + 186, 8);
        wr32(sb + 188, 16);
        wr64(sb + 192, now);
        wr64(sb + 200, 1);
        wr64(sb + 208, ~0ull);
        wr32(sb + 220, RAID_MAX_DISKS);
        // Bytes 224-255 stay zero: md refuses a superblock whose padding is not.
        for (i32 d = 0; d < RAID_MAX_DISKS; d++)
            wr16(sb + 256 + 2 * d, d < n ? (u16)d : 0xFFFF);
        wr32(sb + 216, mdadm_sb1_csum(sb));
        const int w = p->ops.pwrite(h[(size_t)i], sb, MDADM_SB_SIZE, 4096);
        if (w != (int)MDADM_SB_SIZE) {
            p->ops.get_verror(h[(size_t)i], err);
            LOGE("ret=%d err=%s\n", w, verror_msg(err));
            close_all();
            return -1;
        }
        if (p->ops.fsync(h[(size_t)i]) < 0) {
            p->ops.get_verror(h[(size_t)i], err);
            close_all();
            return -1;
        }
    }
    close_all();
    return 0;
}
