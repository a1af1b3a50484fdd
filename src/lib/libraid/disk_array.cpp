// The member array: opening members, placeholders, per-level missing limits,
// common sector size, capacity, and member I/O in 512-byte sectors over
// members whose own sectors may be up to 4096 bytes.
#include <strings.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/path.h"
#include "libraid/raid.h"

namespace
{

constexpr u32 k_bounce = 4096;

i32 max_missing(i32 level, i32 n)
{
    switch (level) {
    case 1:
        return n - 1;
    case 4:
    case 5:
        return 1;
    case 6:
        return 2;
    case 10:
        return n / 2;
    default:
        return 0;
    }
}

const char *slot_name(raid_ctx_t *r, i32 slot)
{
    return slot >= 0 && slot < r->npaths && r->paths && r->paths[slot] ? r->paths[slot] : "";
}

struct io_place_t : raid_io_step_t {
    i32 slot = -1;
    io_place_t() : raid_io_step_t{0, 1, 0, 0, 0, 0} {}
};

// Resolves the slot and splits the request; 0 or -1 (logged).
int place(raid_ctx_t *r, const char *op, i32 member, u64 msector, i32 count, io_place_t &p)
{
    if (r->type == 1) {
        p.slot = member >= 0 && member < RAID_MAX_DISKS ? r->map[member] : -1;
        if (p.slot < 0) {
            VERROR_SET(r->verror, -1, "idx=%d missing mdadm member", member);
            raid_debug_log_io_error(r, op, "map", member, p.slot, msector, count, &p);
            return -1;
        }
        p.lba = msector + r->off[p.slot];
    } else {
        p.slot = member;
        p.lba = msector;
    }
    if (p.slot < 0 || p.slot >= std::max(r->ndisks, r->npaths) || p.slot >= RAID_MAX_DISKS ||
        r->disks[p.slot] == nullptr) {
        VERROR_SET(r->verror, -1, "idx=%d invalid disk", member);
        raid_debug_log_io_error(r, op, "validate", member, -1, msector, count, &p);
        return -1;
    }
    p.ratio = r->dsector[p.slot] / RAID_SECTOR;
    const i32 head = (i32)(p.lba % (u64)p.ratio);
    p.head = head == 0 ? 0 : std::min(count, p.ratio - head);
    const i32 rest = count - p.head;
    p.tail = rest > 0 ? (i32)((p.lba + (u64)count) % (u64)p.ratio) : 0;
    if (p.tail > rest)
        p.tail = rest;
    p.middle = rest - p.tail;
    return 0;
}

int dev_io(raid_ctx_t *r, i32 slot, bool wr, void *buf, u32 len, u64 off)
{
    void *h = r->disks[slot];
    const int n = wr ? r->ops.pwrite(h, buf, len, off) : r->ops.pread(h, buf, len, off);
    if (n < 0) {
        r->ops.get_verror(h, r->verror);
        return -1;
    }
    if ((u32)n != len) {
        VERROR_SET(r->verror, -1, "partial %s: expected %d bytes, got %d bytes",
                   wr ? "write" : "read", (int)len, n);
        return -1;
    }
    return 0;
}

} // namespace

void raid_debug_log_io_error(raid_ctx_t *r, const char *op, const char *stage, i32 member, i32 slot,
                             u64 msector, i32 count, const raid_io_step_t *p)
{
    const verr_t code = r->verror ? r->verror->code : 0;
    if (slot >= 0 && slot < RAID_MAX_DISKS && r->disks[slot] != nullptr &&
        (code == -102 || code == -103 || code == -258))
        disk_array_fail_disk(r, slot);
    LOGD("%s error stage=%s level=%d type=%d idx=%d didx=%d block=%lld count=%d lba=%lld "
         "sector=%d ratio=%d head=%d middle=%d tail=%d offset=%lld eno=%d err=[%s]\n",
         op ? op : "io", stage, r->level, r->type, member, slot, (long long)msector, count,
         (long long)p->lba, slot >= 0 && slot < RAID_MAX_DISKS ? r->dsector[slot] : 0, p->ratio,
         p->head, p->middle, p->tail, (long long)p->offset, (int)code, verror_msg(r->verror));
    raid_debug_dump_ctx(r, op ? op : "io");
}

i32 raid_member_slot(raid_ctx_t *r, i32 member)
{
    if (member < 0 || member >= RAID_MAX_DISKS)
        return -1;
    return r->map[member];
}

void *disk_array_open_dev(raid_ctx_t *r, const char *name)
{
    char full[4096];
    if (path_is_relative(name) && strstr(name, "://") == nullptr) {
        if (path_join(full, sizeof(full), r->work_dir, name) == nullptr) {
            VERROR_SET(r->verror, -1, "name too long [%s]", name);
            return nullptr;
        }
    } else {
        snprintf(full, sizeof(full), "%s", name);
    }
    void *h = r->ops.open(full, r->flags, nullptr, r->verror);
    if (h == nullptr)
        LOGD("open [%s] error: %s\n", full, verror_msg(r->verror));
    return h;
}

int disk_array_create(raid_ctx_t *r, raid_param_t *p)
{
    const i32 n = r->ndisks;
    if (n < 1) {
        VERROR_SET(r->verror, -1, "at least one disk is required");
        return -1;
    }
    if (n > RAID_MAX_DISKS) {
        VERROR_SET(r->verror, -1, "max number of disks %d", RAID_MAX_DISKS);
        return -1;
    }
    r->disks = (void **)os_calloc(RAID_MAX_DISKS, sizeof(void *));
    if (r->disks == nullptr) {
        VERROR_SET(r->verror, VERR_NO_MEMORY, "out of memory");
        return -1;
    }
    r->sector = RAID_SECTOR;
    LOGD("type=%d disks=%d work_dir=[%s]\n", r->type, n, r->work_dir);
    for (i32 i = 0; i < RAID_MAX_DISKS; i++) {
        r->map[i] = -1;
        r->fail[i] = 0;
    }
    // One device in two places would serve another layout's bytes.
    for (i32 i = 1; i < n; i++) {
        for (i32 j = 0; j < i; j++) {
            if (r->paths[i][0] != '\0' && strcasecmp(r->paths[i], RAID_MISSING_NAME) != 0 &&
                strcmp(r->paths[i], r->paths[j]) == 0) {
                VERROR_SET(r->verror, -1, "disk[%d] [%s] is already disk[%d]", i, r->paths[i], j);
                return -1;
            }
        }
    }
    std::string table;
    bool failed = false;
    for (i32 i = 0; i < n && !failed; i++) {
        const char *name = r->paths[i];
        if (name[0] == '\0') {
            VERROR_SET(r->verror, -1, "disk[%d] has no name (\"%s\" marks a missing disk)", i,
                       RAID_MISSING_NAME);
            table += "-1\t0\t\tno name\n";
            failed = true;
            continue;
        }
        if (strcasecmp(name, RAID_MISSING_NAME) == 0) {
            r->fail[i] = -1;
            LOGD("disk[%d] placeholder=[%s]\n", i, name);
            table += "\t\tMISSING\t\n";
            continue;
        }
        os_file_info_t info{};
        r->disks[i] = disk_array_open_dev(r, name);
        bool ok = r->disks[i] != nullptr;
        if (ok && r->ops.get_finfo(r->disks[i], &info) < 0) {
            VERROR_SET(r->verror, -1, "[%s] get_finfo failed", name);
            ok = false;
        }
        if (ok && (info.sector_bytes < 512 || info.sector_bytes > k_bounce ||
                   (info.sector_bytes & (info.sector_bytes - 1)) != 0)) {
            VERROR_SET(r->verror, -1, "[%s] unsupported sector size %u", name, info.sector_bytes);
            ok = false;
        }
        if (!ok) {
            char line[8400];
            snprintf(line, sizeof(line), "-1\t0\t%s\t%s\n", name, verror_msg(r->verror));
            table += line;
            failed = true;
            if (!p->want_disk_info)
                break;
            continue;
        }
        r->dsector[i] = (i32)info.sector_bytes;
        r->blocks[i] = info.size / RAID_SECTOR;
        r->map[i] = i;
        char line[4300];
        snprintf(line, sizeof(line), "%lld\t%d\t%s\tOK\n", (long long)info.size,
                 (int)info.sector_bytes, info.model[0] ? info.model : name);
        table += line;
        LOGD("disk[%d] open ok path=[%s] size=%lld sector=%d\n", i, name, (long long)info.size,
             (int)info.sector_bytes);
    }
    if (p->want_disk_info) {
        os_free(p->disk_info);
        p->disk_info = (char *)os_malloc((u32)table.size() + 1);
        if (p->disk_info != nullptr)
            memcpy(p->disk_info, table.c_str(), table.size() + 1);
    }
    if (failed) {
        disk_array_close(r);
        return -1;
    }
    if (r->type == 1) {
        LOGD("mdadm_init begin\n");
        if (mdadm_init(r) < 0) {
            disk_array_close(r);
            return -1;
        }
    }
    if (disk_array_miss_check(r) < 0 ||
        (r->level != RAID_LEVEL_JBOD && disk_array_init_check(r) < 0) || raid_calc_blocks(r) < 0) {
        disk_array_close(r);
        return -1;
    }
    LOGD("done level=%d raid_blocks=%lld sector=%d\n", r->level, (long long)r->raid_blocks,
         r->sector);
    return 0;
}

int disk_array_miss_check(raid_ctx_t *r)
{
    i32 missing = 0;
    for (i32 m = 0; m < r->ndisks; m++) {
        if (r->map[m] < 0) {
            r->fail[m] = -1;
            missing++;
        }
    }
    const i32 limit = max_missing(r->level, r->ndisks);
    LOGD("raid[%d] missing disks=%d, max_missing=%d\n", r->level, missing, limit);
    if (missing > limit) {
        VERROR_SET(r->verror, -1, "missing disks=%d exceeds limit=%d for raid%d", missing, limit,
                   r->level);
        return -1;
    }
    if (r->level != 10 || missing == 0)
        return 0;
    // Every group of members that hold the same data keeps one: raw sets
    // pair neighbours; md keeps `copies` neighbours from every near group.
    if (r->type == 0) {
        for (i32 pair = 0; 2 * pair + 1 < r->ndisks; pair++) {
            const i32 lost = (r->fail[2 * pair] == -1) + (r->fail[2 * pair + 1] == -1);
            if (lost == 2) {
                VERROR_SET(r->verror, -1, "raid10 degraded invalid, mirror pair %d lost %d disks",
                           pair, lost);
                return -1;
            }
        }
        return 0;
    }
    const i32 layout = r->layout == 0 ? RAID10_LAYOUT_NEAR2 : r->layout;
    const i32 nc = std::max(1, layout & 0xFF);
    const i32 copies = nc * std::max(1, (layout >> 8) & 0xFF);
    i32 first = 0;
    do {
        i32 lost = 0;
        for (i32 k = 0; k < copies; k++)
            lost += r->fail[(first + k) % r->ndisks] == -1;
        if (lost >= copies) {
            VERROR_SET(r->verror, -1, "raid10 degraded invalid, mirror pair %d lost %d disks",
                       first / nc, lost);
            return -1;
        }
        first = (first + nc) % r->ndisks;
    } while (first != 0);
    return 0;
}

int disk_array_init_check(raid_ctx_t *r)
{
    i32 base = -1;
    for (i32 m = 0; m < r->ndisks; m++) {
        const i32 slot = r->map[m];
        if (slot < 0)
            continue;
        if (base < 0) {
            base = m;
            LOGD("raid[%d] sector_size=%d baseline_idx=%d\n", r->level, r->dsector[slot], m);
            continue;
        }
        const i32 bs = r->dsector[r->map[base]];
        if (r->dsector[slot] != bs) {
            VERROR_SET(r->verror, -1, "[%s] idx=%d sector_size mismatch: %d != %d",
                       slot_name(r, slot), m, bs, r->dsector[slot]);
            return -1;
        }
    }
    return 0;
}

int disk_array_close(raid_ctx_t *r)
{
    if (r->disks == nullptr)
        return 0;
    for (i32 i = 0; i < RAID_MAX_DISKS; i++) {
        if (r->disks[i] != nullptr)
            r->ops.close(r->disks[i]);
        r->disks[i] = nullptr;
    }
    os_free(r->disks);
    r->disks = nullptr;
    return 0;
}

static int array_io(raid_ctx_t *r, bool wr, i32 member, u64 msector, u8 *buf, i32 count)
{
    const char *op = wr ? "disk_array_write" : "disk_array_read";
    io_place_t p;
    if (place(r, op, member, msector, count, p) < 0)
        return -1;
    const u32 ds = (u32)r->dsector[p.slot];
    u8 bounce[k_bounce];
    u64 lba = p.lba;
    u8 *cur = buf;
    if (p.head > 0) {
        p.offset = (i64)(lba / (u64)p.ratio * ds);
        const u32 at = (u32)(lba % (u64)p.ratio) * RAID_SECTOR;
        if (dev_io(r, p.slot, false, bounce, ds, (u64)p.offset) < 0) {
            raid_debug_log_io_error(r, op, wr ? "head-read" : "head", member, p.slot, msector,
                                    count, &p);
            return -1;
        }
        if (wr) {
            memcpy(bounce + at, cur, (size_t)p.head * RAID_SECTOR);
            if (dev_io(r, p.slot, true, bounce, ds, (u64)p.offset) < 0) {
                raid_debug_log_io_error(r, op, "head-write", member, p.slot, msector, count, &p);
                return -1;
            }
        } else {
            memcpy(cur, bounce + at, (size_t)p.head * RAID_SECTOR);
        }
        cur += (size_t)p.head * RAID_SECTOR;
        lba += (u64)p.head;
    }
    if (p.middle > 0) {
        p.offset = (i64)(lba / (u64)p.ratio * ds);
        const u32 len = (u32)p.middle * RAID_SECTOR;
        if (dev_io(r, p.slot, wr, cur, len, (u64)p.offset) < 0) {
            raid_debug_log_io_error(r, op, "middle", member, p.slot, msector, count, &p);
            return -1;
        }
        cur += len;
        lba += (u64)p.middle;
    }
    if (p.tail > 0) {
        p.offset = (i64)(lba / (u64)p.ratio * ds);
        if (dev_io(r, p.slot, false, bounce, ds, (u64)p.offset) < 0) {
            raid_debug_log_io_error(r, op, wr ? "tail-read" : "tail", member, p.slot, msector,
                                    count, &p);
            return -1;
        }
        if (wr) {
            memcpy(bounce, cur, (size_t)p.tail * RAID_SECTOR);
            if (dev_io(r, p.slot, true, bounce, ds, (u64)p.offset) < 0) {
                raid_debug_log_io_error(r, op, "tail-write", member, p.slot, msector, count, &p);
                return -1;
            }
        } else {
            memcpy(cur, bounce, (size_t)p.tail * RAID_SECTOR);
        }
    }
    return 0;
}

int disk_array_read(raid_ctx_t *r, i32 member, u64 msector, void *buf, i32 count)
{
    return array_io(r, false, member, msector, (u8 *)buf, count);
}

int disk_array_write(raid_ctx_t *r, i32 member, u64 msector, const void *buf, i32 count)
{
    return array_io(r, true, member, msector, (u8 *)const_cast<void *>(buf), count);
}

void raid_set_fail(raid_ctx_t *r, i32 slot, i32 value)
{
    if (r->type == 0) {
        if (slot >= 0 && slot < RAID_MAX_DISKS)
            r->fail[slot] = value;
        return;
    }
    for (i32 m = 0; m < r->ndisks; m++)
        if (r->map[m] == slot)
            r->fail[m] = value;
}

int disk_array_fail_disk(raid_ctx_t *r, i32 slot)
{
    if (slot < 0 || slot >= std::max(r->ndisks, r->npaths) || slot >= RAID_MAX_DISKS ||
        r->disks == nullptr || r->disks[slot] == nullptr) {
        VERROR_SET(r->verror, -1, "idx=%d invalid disk", slot);
        return -1;
    }
    r->ops.close(r->disks[slot]);
    r->disks[slot] = nullptr;
    raid_set_fail(r, slot, -1);
    LOGD("idx=%d path=[%s]\n", slot, slot_name(r, slot));
    raid_debug_dump_ctx(r, "fail_disk");
    return 0;
}

int disk_array_recover_disk(raid_ctx_t *r, i32 slot)
{
    if (slot < 0 || slot >= r->ndisks || slot >= r->npaths || r->disks == nullptr)
        return -1;
    if (r->disks[slot] == nullptr) {
        r->disks[slot] = disk_array_open_dev(r, r->paths[slot]);
        if (r->disks[slot] == nullptr)
            return -1;
    }
    raid_set_fail(r, slot, 0);
    LOGD("idx=%d path=[%s]\n", slot, slot_name(r, slot));
    raid_debug_dump_ctx(r, "recover_disk");
    return 0;
}

void disk_array_stats(raid_ctx_t *r)
{
    for (i32 i = 0; r->disks != nullptr && i < RAID_MAX_DISKS; i++)
        if (r->disks[i] != nullptr)
            printf("STATS FOR DISK %d\n", i);
}
