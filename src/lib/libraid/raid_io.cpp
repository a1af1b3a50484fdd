// Level mapping and sector I/O. md sets keep md's layouts: the RAID0 zones of
// raid0.c, RAID5/6 rotations of raid5.c, RAID6 Q over GF(2^8) with md's data
// order (counted from the disk after Q), RAID10 near/far/offset copies of
// raid10.c. Raw RAID10 sets alternate sectors between mirror pairs.
#include <algorithm>
#include <climits>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libraid/raid.h"

namespace
{

struct gf_tables_t {
    u8 exp[512];
    u8 log[256];
    gf_tables_t()
    {
        u8 x = 1;
        for (int i = 0; i < 255; i++) {
            exp[i] = x;
            log[x] = (u8)i;
            x = gf256_mul(x, 2);
        }
        for (int i = 255; i < 512; i++)
            exp[i] = exp[i - 255];
        log[0] = 0;
    }
};

const gf_tables_t &gf()
{
    static const gf_tables_t t;
    return t;
}

u8 gf_pow2(int e)
{
    return gf().exp[e % 255];
}

u8 gf_inv(u8 a)
{
    return gf().exp[255 - gf().log[a]];
}

// out[i] = in[i] * g for a whole run.
void gf_mul_run(u8 *out, const u8 *in, size_t n, u8 g, bool xor_into)
{
    u8 tbl[256];
    for (int i = 0; i < 256; i++)
        tbl[i] = gf256_mul((u8)i, g);
    if (xor_into)
        for (size_t i = 0; i < n; i++)
            out[i] ^= tbl[in[i]];
    else
        for (size_t i = 0; i < n; i++)
            out[i] = tbl[in[i]];
}

void xor_into(u8 *dst, const u8 *src, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        u64 a, b;
        memcpy(&a, dst + i, 8);
        memcpy(&b, src + i, 8);
        a ^= b;
        memcpy(dst + i, &a, 8);
    }
    for (; i < n; i++)
        dst[i] ^= src[i];
}

// Requests are mapped in pieces of at most this many sectors, so the segment
// list stays small whatever length a caller asks for.
constexpr i32 k_batch = 8192;

bool parity_level(i32 level)
{
    return level == 4 || level == 5 || level == 6;
}

bool usable(raid_ctx_t *r, i32 m)
{
    return m >= 0 && m < r->ndisks && r->fail[m] == 0;
}

i32 run_of(u64 v)
{
    return v > (u64)INT32_MAX ? INT32_MAX : (i32)v;
}

void seg_init(raid_seg_t *s)
{
    *s = raid_seg_t{};
    s->parity = -1;
    s->q = -1;
}

// Where array sector x lies in the stripes of a parity level of d data
// members: stripe s, offset r in the stripe's data, data index dd. Fills
// the segment's member sector and run.
struct stripe_pos_t {
    i64 s, r, dd;
};

stripe_pos_t stripe_pos(raid_ctx_t *r, u64 x, i64 d, raid_seg_t *seg)
{
    const i64 c = r->chunk;
    stripe_pos_t p{(i64)x / (c * d), (i64)x % (c * d), 0};
    p.dd = p.r / c;
    seg->msector = (u64)(p.s * c + p.r % c);
    seg->count = run_of((u64)(c - p.r % c));
    return p;
}

// md's syndrome slot of data member m in a stripe with P pd and Q qd: data
// disks counted from the one after Q (from 0 when Q is the last disk).
int q_slot(i32 n, i32 pd, i32 qd, i32 m)
{
    const i32 d0 = qd == n - 1 ? 0 : qd + 1;
    int slot = 0;
    for (i32 i = d0, k = 0; k < n; k++, i = (i + 1) % n) {
        if (i == pd || i == qd)
            continue;
        if (i == m)
            return slot;
        slot++;
    }
    return -1;
}

// The two copies of array sector x on an md RAID10 set (md's
// __raid10_find_phys).
void map10_md(raid_ctx_t *r, u64 x, i32 *d1, u64 *s1, i32 *d2, u64 *s2)
{
    const u64 c = (u64)r->chunk, n = (u64)r->ndisks;
    const u64 nc = (u64)r->r10_near, fc = (u64)r->r10_far;
    u64 chunk = x / c * nc;
    const u64 off = x % c;
    u64 stripe = chunk / n;
    u64 dev = chunk % n;
    if (r->r10_offset)
        stripe *= fc;
    u64 sector = off + stripe * c;
    int got = 0;
    for (u64 k = 0; k < nc && got < 2; k++) {
        u64 d = dev, s = sector;
        if (got == 0) {
            *d1 = (i32)d;
            *s1 = s;
        } else {
            *d2 = (i32)d;
            *s2 = s;
        }
        got++;
        for (u64 f = 1; f < fc && got < 2; f++) {
            d = (d + nc) % n;
            s += r->r10_stride;
            *d2 = (i32)d;
            *s2 = s;
            got++;
        }
        if (++dev >= n) {
            dev = 0;
            sector += c;
        }
    }
}

int map_sector(raid_ctx_t *r, u64 x, raid_seg_t *s)
{
    switch (r->level) {
    case 0:
        return raid0_map(r, x, s);
    case 4:
    case 5:
        return raid45_map(r, r->level, x, s);
    case 6:
        return raid6_map(r, x, s);
    case 10:
        return raid10_map(r, x, s);
    case RAID_LEVEL_JBOD:
        return jbod_map(r, x, s);
    default:
        VERROR_SET(r->verror, -1, "unknown raid level=%d", r->level);
        return -1;
    }
}

// Builds the segment list of a request, merging sectors that continue the
// last segment on the same members; 0 or -1.
int build_segs(raid_ctx_t *r, u64 lba, u8 *buf, i32 count)
{
    r->nsegs = 0;
    i32 done = 0;
    while (done < count) {
        const u64 x = lba + (u64)done;
        raid_seg_t s;
        if (map_sector(r, x, &s) < 0)
            return -1;
        const i32 run = std::min(std::max(s.count, 1), count - done);
        s.asector = x;
        s.count = run;
        s.buf = buf + (size_t)done * RAID_SECTOR;
        raid_seg_t *l = r->nsegs > 0 ? &r->segs[r->nsegs - 1] : nullptr;
        if (l != nullptr && l->member == s.member && l->msector + (u64)l->count == s.msector &&
            l->parity == s.parity && l->q == s.q &&
            (r->level != 10 || l->msector2 + (u64)l->count == s.msector2))
            l->count += run;
        else if (raid_seg_add(r, &s) < 0)
            return -1;
        done += run;
    }
    return 0;
}

u8 *scratch(raid_ctx_t *r, int i, size_t n)
{
    std::vector<u8> &v = r->scratch[i];
    if (v.size() < n)
        v.resize(n);
    return v.data();
}

// A failed member write leaves the member out from here on, so no later
// read can see its old contents as current.
void fail_member(raid_ctx_t *r, i32 member)
{
    const i32 slot = raid_member_slot(r, member);
    if (slot >= 0 && r->disks[slot] != nullptr)
        disk_array_fail_disk(r, slot);
    else if (member >= 0 && member < RAID_MAX_DISKS)
        r->fail[member] = -1;
}

int read_plain(raid_ctx_t *r, u64 lba, void *buf, i32 count)
{
    if (build_segs(r, lba, (u8 *)buf, count) < 0)
        return -1;
    for (i32 i = 0; i < r->nsegs; i++) {
        const raid_seg_t &s = r->segs[i];
        if (disk_array_read(r, s.member, s.msector, s.buf, s.count) < 0)
            return -1;
    }
    return 0;
}

int write_plain(raid_ctx_t *r, u64 lba, const void *buf, i32 count)
{
    if (build_segs(r, lba, (u8 *)const_cast<void *>(buf), count) < 0)
        return -1;
    for (i32 i = 0; i < r->nsegs; i++) {
        const raid_seg_t &s = r->segs[i];
        if (disk_array_write(r, s.member, s.msector, s.buf, s.count) < 0)
            return -1;
    }
    return 0;
}

// Reads a RAID10 segment from its first copy, else from the second.
int read_copy(raid_ctx_t *r, const raid_seg_t &s)
{
    if (usable(r, s.member) && disk_array_read(r, s.member, s.msector, s.buf, s.count) == 0)
        return 0;
    LOGE("read fallback lba=%lld disk=%d mirror=%d block=%lld count=%d err=%s\n",
         (long long)s.asector, s.member, s.parity, (long long)s.msector, s.count,
         verror_msg(r->verror));
    if (!usable(r, s.parity)) {
        VERROR_SET(r->verror, -1, "raid10 no readable copy lba=%lld", (long long)s.asector);
        return -1;
    }
    return disk_array_read(r, s.parity, s.msector2, s.buf, s.count);
}

// Writes a RAID10 segment to both copies; fails only when neither took it.
int write_copies(raid_ctx_t *r, const raid_seg_t &s)
{
    int ok = 0;
    const i32 dev[2] = {s.member, s.parity};
    const u64 sec[2] = {s.msector, s.msector2};
    for (int k = 0; k < 2; k++) {
        if (!usable(r, dev[k]))
            continue;
        if (disk_array_write(r, dev[k], sec[k], s.buf, s.count) == 0)
            ok++;
        else
            fail_member(r, dev[k]);
    }
    if (ok == 0) {
        VERROR_SET(r->verror, -1, "raid10 no writable copy lba=%lld", (long long)s.asector);
        return -1;
    }
    return 0;
}

// Raw RAID10 of more than one pair: a pair holds every pairs-th sector at
// consecutive member sectors, so a request moves one run per pair through a
// scratch buffer instead of one member I/O per sector.
int raw10_pairs_io(raid_ctx_t *r, u64 lba, u8 *buf, i32 count, bool wr)
{
    const u64 pairs = (u64)r->ndisks / 2, end = lba + (u64)count;
    for (u64 p = 0; p < pairs; p++) {
        const u64 x0 = lba + (p + pairs - lba % pairs) % pairs;
        raid_seg_t s;
        if (x0 >= end)
            continue;
        if (raid10_map(r, x0, &s) < 0)
            return -1;
        s.asector = x0;
        s.count = (i32)((end - 1 - x0) / pairs + 1);
        s.buf = scratch(r, 3, (size_t)s.count * RAID_SECTOR);
        u8 *at = buf + (x0 - lba) * RAID_SECTOR;
        const size_t stride = (size_t)pairs * RAID_SECTOR;
        if (wr) {
            for (i32 j = 0; j < s.count; j++)
                memcpy(s.buf + (size_t)j * RAID_SECTOR, at + (size_t)j * stride, RAID_SECTOR);
            if (write_copies(r, s) < 0)
                return -1;
            continue;
        }
        if (read_copy(r, s) < 0)
            return -1;
        for (i32 j = 0; j < s.count; j++)
            memcpy(at + (size_t)j * stride, s.buf + (size_t)j * RAID_SECTOR, RAID_SECTOR);
    }
    return 0;
}

// Members of the stripe that holds segment s other than P and Q.
void stripe_members(raid_ctx_t *r, const raid_seg_t &s, std::vector<i32> &data)
{
    data.clear();
    for (i32 m = 0; m < r->ndisks; m++)
        if (m != s.parity && m != s.q)
            data.push_back(m);
}

// The zones md builds over RAID0 members of different sizes (raid0.c's
// create_strip_zones): one per distinct member size, rounded to the chunk.
int raid0_zones(raid_ctx_t *r)
{
    const i32 n = r->ndisks;
    const u64 c = (u64)r->chunk;
    u64 sec[RAID_MAX_DISKS];
    i32 nz = 0;
    for (i32 m = 0; m < n; m++) {
        const i32 slot = raid_member_slot(r, m);
        if (slot < 0) {
            VERROR_SET(r->verror, -1, "raid0 member %d missing", m);
            return -1;
        }
        sec[m] = r->blocks[slot] / c * c;
        nz += std::find(sec, sec + m, sec[m]) == sec + m;
    }
    os_free(r->zones);
    r->zones = (raid0_zone_t *)os_calloc((u32)nz, sizeof(raid0_zone_t));
    if (r->zones == nullptr) {
        VERROR_SET(r->verror, VERR_NO_MEMORY, "out of memory");
        return -1;
    }
    r->nzones = nz;
    u64 end = 0, start = 0;
    for (i32 i = 0; i < nz; i++) {
        raid0_zone_t &z = r->zones[i];
        z.dev_start = start;
        u64 next = ~0ull;
        for (i32 m = 0; m < n; m++) {
            if (i > 0 && sec[m] <= start)
                continue;
            z.dev[z.nb_dev++] = m;
            next = std::min(next, sec[m]);
        }
        end += (next - start) * (u64)z.nb_dev;
        z.zone_end = end;
        start = next;
    }
    r->raid_blocks = end;
    if (nz == 1 || r->zones[1].nb_dev == 1) {
        r->r0_layout = RAID0_ORIG_LAYOUT; // both layouts place every sector alike
    } else if (r->layout == RAID0_ORIG_LAYOUT || r->layout == RAID0_ALT_LAYOUT) {
        r->r0_layout = r->layout;
    } else {
        // Sets of old kernels stored no layout; md refuses them rather than
        // guess, and so does this.
        VERROR_SET(r->verror, -1,
                   "raid0 of %d zones needs the original or alternate layout, superblock has %d",
                   nz, r->layout);
        return -1;
    }
    LOGD("raid0 zones=%d layout=%d raid_blocks=%lld\n", nz, r->r0_layout,
         (long long)r->raid_blocks);
    return 0;
}

int check_range(raid_ctx_t *r, u64 lba, i32 count)
{
    if (count < 0 || lba > r->raid_blocks || (u64)count > r->raid_blocks - lba) {
        VERROR_SET(r->verror, VERR_INVALID_PARAMETER,
                   "lba=%lld count=%d beyond the set's %lld sectors", (long long)lba, count,
                   (long long)r->raid_blocks);
        return -1;
    }
    return 0;
}

typedef int (*level_read_t)(raid_ctx_t *r, u64 lba, void *buf, i32 count);
typedef int (*level_write_t)(raid_ctx_t *r, u64 lba, const void *buf, i32 count);

struct level_row_t {
    i32 level;
    level_read_t read;
    level_write_t write;
};

const level_row_t k_levels[] = {
    {0, raid_read_0, raid_write_0},
    {1, raid_read_1, raid_write_1},
    {4, raid_read_45, raid_write_45},
    {5, raid_read_45, raid_write_45},
    {6, raid_read_6, raid_write_6},
    {10, raid_read_10, raid_write_10},
    {RAID_LEVEL_JBOD, raid_read_jbod, raid_write_jbod},
};

const level_row_t *level_row(raid_ctx_t *r)
{
    for (const level_row_t &row : k_levels)
        if (row.level == r->level)
            return &row;
    VERROR_SET(r->verror, -1, "unknown raid level=%d", r->level);
    return nullptr;
}

} // namespace

u8 gf256_mul(u8 a, u8 b)
{
    u8 p = 0;
    for (int i = 0; i < 8; i++) {
        if (b & 1)
            p ^= a;
        const bool hi = (a & 0x80) != 0;
        a = (u8)(a << 1);
        if (hi)
            a ^= 0x1D;
        b >>= 1;
    }
    return p;
}

int raid_seg_reserve(raid_ctx_t *r, i32 n)
{
    if (n <= r->segs_cap)
        return 0;
    i32 cap = r->segs_cap > 0 ? r->segs_cap : 16;
    while (cap < n && cap <= INT32_MAX / 2)
        cap *= 2;
    void *p = cap >= n ? os_realloc_array(r->segs, (u32)cap, sizeof(raid_seg_t)) : nullptr;
    if (p == nullptr) {
        VERROR_SET(r->verror, VERR_NO_MEMORY, "out of memory for %d segments", n);
        return -1;
    }
    r->segs = (raid_seg_t *)p;
    r->segs_cap = cap;
    return 0;
}

int raid_seg_add(raid_ctx_t *r, const raid_seg_t *s)
{
    if (raid_seg_reserve(r, r->nsegs + 1) < 0)
        return -1;
    r->segs[r->nsegs++] = *s;
    return 0;
}

int raid0_map(raid_ctx_t *r, u64 x, raid_seg_t *s)
{
    seg_init(s);
    const u64 c = (u64)r->chunk;
    if (r->nzones == 0) {
        const u64 n = (u64)r->ndisks;
        s->member = (i32)(x / c % n);
        s->msector = x / (c * n) * c + x % c;
        s->count = run_of(c - x % c);
        return 0;
    }
    // md's find_zone and map_sector: the original layout picks the member
    // by the array sector, the alternate one by the sector in the zone.
    u64 start = 0;
    for (i32 i = 0; i < r->nzones; i++) {
        const raid0_zone_t &z = r->zones[i];
        if (x >= z.zone_end) {
            start = z.zone_end;
            continue;
        }
        const u64 zoff = x - start, nb = (u64)z.nb_dev;
        const u64 pick = r->r0_layout == RAID0_ALT_LAYOUT ? zoff : x;
        s->member = z.dev[pick / c % nb];
        s->msector = zoff / (c * nb) * c + pick % c + z.dev_start;
        s->count = run_of(c - x % c);
        return 0;
    }
    VERROR_SET(r->verror, -1, "sector %lld beyond the raid0 zones", (long long)x);
    return -1;
}

int raid10_map(raid_ctx_t *r, u64 x, raid_seg_t *s)
{
    seg_init(s);
    if (r->type == 0) {
        // Sectors, not chunks, alternate between the mirror pairs.
        const u64 pairs = (u64)r->ndisks / 2;
        if (pairs == 0) {
            VERROR_SET(r->verror, -1, "RAID10 requires even disks");
            return -1;
        }
        s->member = (i32)(2 * (x % pairs));
        s->parity = s->member + 1;
        s->msector = x / pairs;
        s->msector2 = s->msector;
        s->count = pairs == 1 ? INT32_MAX : 1;
        return 0;
    }
    map10_md(r, x, &s->member, &s->msector, &s->parity, &s->msector2);
    s->count = run_of((u64)r->chunk - x % (u64)r->chunk);
    return 0;
}

int raid45_map(raid_ctx_t *r, i32 level, u64 x, raid_seg_t *s)
{
    seg_init(s);
    const i64 n = r->ndisks;
    const stripe_pos_t p = stripe_pos(r, x, n - 1, s);
    i64 pd = -1, m = -1;
    if (level == 4) {
        pd = n - 1;
        m = p.dd;
    } else {
        switch (r->layout) {
        case 0:
            pd = (n - 1) - p.s % n;
            m = p.dd + (p.dd >= pd);
            break;
        case 1:
            pd = p.s % n;
            m = p.dd + (p.dd >= pd);
            break;
        case 2:
            pd = (n - 1) - p.s % n;
            m = (pd + 1 + p.dd) % n;
            break;
        case 3:
            pd = p.s % n;
            m = (pd + 1 + p.dd) % n;
            break;
        default:
            VERROR_SET(r->verror, -1, "raid5 layout=%d maps to no member", r->layout);
            return -1;
        }
    }
    s->member = (i32)m;
    s->parity = (i32)pd;
    return 0;
}

int raid6_map(raid_ctx_t *r, u64 x, raid_seg_t *s)
{
    seg_init(s);
    const i64 n = r->ndisks, d = n - 2;
    const stripe_pos_t p = stripe_pos(r, x, d, s);
    const i64 st = p.s, dd = p.dd;
    i64 pd, qd, m;
    switch (r->layout) {
    case 0:
    case 1:
        pd = r->layout == 0 ? (n - 1) - st % n : st % n;
        qd = pd == n - 1 ? 0 : pd + 1;
        m = pd == n - 1 ? dd + 1 : dd + (dd >= pd ? 2 : 0);
        break;
    case 3:
        pd = st % n;
        qd = (pd + 1) % n;
        m = (pd + 2 + dd) % n;
        break;
    case 16:
    case 17:
        pd = r->layout == 16 ? d - st % (n - 1) : st % (n - 1);
        qd = n - 1;
        m = dd + (dd >= pd);
        break;
    case 18:
    case 19:
        pd = r->layout == 18 ? d - st % (n - 1) : st % (n - 1);
        qd = n - 1;
        m = (pd + 1 + dd) % (n - 1);
        break;
    default:
        pd = (n - 1) - st % n;
        qd = (pd + 1) % n;
        m = (pd + 2 + dd) % n;
        break;
    }
    s->member = (i32)m;
    s->parity = (i32)pd;
    s->q = (i32)qd;
    return 0;
}

int jbod_map(raid_ctx_t *r, u64 x, raid_seg_t *s)
{
    seg_init(s);
    u64 base = 0;
    for (i32 i = 0; i < r->ndisks; i++) {
        const i32 slot = raid_member_slot(r, i);
        const u64 b = slot >= 0 ? r->blocks[slot] : 0;
        if (x < base + b) {
            s->member = i;
            s->msector = x - base;
            s->count = run_of(base + b - x);
            return 0;
        }
        base += b;
    }
    return -1;
}

int raid_read_0(raid_ctx_t *r, u64 lba, void *buf, i32 count)
{
    return read_plain(r, lba, buf, count);
}

int raid_read_jbod(raid_ctx_t *r, u64 lba, void *buf, i32 count)
{
    return read_plain(r, lba, buf, count);
}

int raid_write_0(raid_ctx_t *r, u64 lba, const void *buf, i32 count)
{
    return write_plain(r, lba, buf, count);
}

int raid_write_jbod(raid_ctx_t *r, u64 lba, const void *buf, i32 count)
{
    return write_plain(r, lba, buf, count);
}

int raid_read_1(raid_ctx_t *r, u64 lba, void *buf, i32 count)
{
    for (i32 m = 0; m < r->ndisks; m++) {
        if (!usable(r, m))
            continue;
        if (disk_array_read(r, m, lba, buf, count) == 0)
            return 0;
        LOGE("raid1 read fallback lba=%lld size=%d disk=%d err=%s\n", (long long)lba, count, m,
             verror_msg(r->verror));
    }
    VERROR_SET(r->verror, -1, "raid1 no readable member lba=%lld", (long long)lba);
    return -1;
}

int raid_write_1(raid_ctx_t *r, u64 lba, const void *buf, i32 count)
{
    int ok = 0;
    for (i32 m = 0; m < r->ndisks; m++) {
        if (!usable(r, m))
            continue;
        if (disk_array_write(r, m, lba, buf, count) == 0)
            ok++;
        else
            fail_member(r, m);
    }
    return ok > 0 ? 0 : -1;
}

int raid_read_10(raid_ctx_t *r, u64 lba, void *buf, i32 count)
{
    if (r->type == 0 && r->ndisks >= 4)
        return raw10_pairs_io(r, lba, (u8 *)buf, count, false);
    if (build_segs(r, lba, (u8 *)buf, count) < 0)
        return -1;
    for (i32 i = 0; i < r->nsegs; i++)
        if (read_copy(r, r->segs[i]) < 0)
            return -1;
    return 0;
}

int raid_write_10(raid_ctx_t *r, u64 lba, const void *buf, i32 count)
{
    if (r->type == 0 && r->ndisks >= 4)
        return raw10_pairs_io(r, lba, (u8 *)const_cast<void *>(buf), count, true);
    if (build_segs(r, lba, (u8 *)const_cast<void *>(buf), count) < 0)
        return -1;
    for (i32 i = 0; i < r->nsegs; i++)
        if (write_copies(r, r->segs[i]) < 0)
            return -1;
    return 0;
}

int raid_read_45(raid_ctx_t *r, u64 lba, void *buf, i32 count)
{
    if (build_segs(r, lba, (u8 *)buf, count) < 0)
        return -1;
    for (i32 i = 0; i < r->nsegs; i++) {
        const raid_seg_t &s = r->segs[i];
        if (usable(r, s.member)) {
            if (disk_array_read(r, s.member, s.msector, s.buf, s.count) < 0)
                return -1;
            continue;
        }
        LOGD("raid%d reconstruct lba=%lld disk=%d parity=%d block=%lld count=%d\n", r->level,
             (long long)s.asector, s.member, s.parity, (long long)s.msector, s.count);
        const size_t n = (size_t)s.count * RAID_SECTOR;
        memset(s.buf, 0, n);
        u8 *tmp = scratch(r, 0, n);
        for (i32 m = 0; m < r->ndisks; m++) {
            if (m == s.member)
                continue;
            if (!usable(r, m)) {
                VERROR_SET(r->verror, -1, "raid%d cannot rebuild disk=%d: disk=%d missing too",
                           r->level, s.member, m);
                return -1;
            }
            if (disk_array_read(r, m, s.msector, tmp, s.count) < 0)
                return -1;
            xor_into(s.buf, tmp, n);
        }
    }
    return 0;
}

int raid_read_6(raid_ctx_t *r, u64 lba, void *buf, i32 count)
{
    if (build_segs(r, lba, (u8 *)buf, count) < 0)
        return -1;
    std::vector<i32> data;
    for (i32 i = 0; i < r->nsegs; i++) {
        const raid_seg_t &s = r->segs[i];
        if (usable(r, s.member)) {
            if (disk_array_read(r, s.member, s.msector, s.buf, s.count) < 0)
                return -1;
            continue;
        }
        LOGD("raid6 reconstruct lba=%lld disk=%d p=%d q=%d block=%lld count=%d\n",
             (long long)s.asector, s.member, s.parity, s.q, (long long)s.msector, s.count);
        const size_t n = (size_t)s.count * RAID_SECTOR;
        stripe_members(r, s, data);
        i32 other = -1; // a second missing data member
        for (i32 m : data)
            if (m != s.member && !usable(r, m))
                other = m;
        const bool p_ok = usable(r, s.parity), q_ok = usable(r, s.q);
        u8 *tmp = scratch(r, 0, n);
        if (other < 0 && p_ok) {
            memset(s.buf, 0, n);
            for (i32 m : data) {
                if (m == s.member)
                    continue;
                if (disk_array_read(r, m, s.msector, tmp, s.count) < 0)
                    return -1;
                xor_into(s.buf, tmp, n);
            }
            if (disk_array_read(r, s.parity, s.msector, tmp, s.count) < 0)
                return -1;
            xor_into(s.buf, tmp, n);
            continue;
        }
        if (!q_ok || (other >= 0 && !p_ok)) {
            VERROR_SET(r->verror, -1, "raid6 cannot rebuild disk=%d: too many members missing",
                       s.member);
            return -1;
        }
        // Qx = Q + sum of g^i Di over the present data; Px likewise from P.
        const int x = q_slot(r->ndisks, s.parity, s.q, s.member);
        u8 *qx = scratch(r, 2, n);
        u8 *px = scratch(r, 1, n);
        if (disk_array_read(r, s.q, s.msector, qx, s.count) < 0)
            return -1;
        if (other >= 0 && disk_array_read(r, s.parity, s.msector, px, s.count) < 0)
            return -1;
        for (i32 m : data) {
            if (m == s.member || m == other)
                continue;
            if (disk_array_read(r, m, s.msector, tmp, s.count) < 0)
                return -1;
            gf_mul_run(qx, tmp, n, gf_pow2(q_slot(r->ndisks, s.parity, s.q, m)), true);
            if (other >= 0)
                xor_into(px, tmp, n);
        }
        if (other < 0) {
            gf_mul_run(s.buf, qx, n, gf_inv(gf_pow2(x)), false);
            continue;
        }
        // Two data members x, y gone: Dx = (Qxy + g^y Pxy) / (g^x + g^y).
        const int y = q_slot(r->ndisks, s.parity, s.q, other);
        gf_mul_run(qx, px, n, gf_pow2(y), true);
        gf_mul_run(s.buf, qx, n, gf_inv((u8)(gf_pow2(x) ^ gf_pow2(y))), false);
    }
    return 0;
}

int raid_write_45(raid_ctx_t *r, u64 lba, const void *buf, i32 count)
{
    if (build_segs(r, lba, (u8 *)const_cast<void *>(buf), count) < 0)
        return -1;
    for (i32 i = 0; i < r->nsegs; i++) {
        const raid_seg_t &s = r->segs[i];
        const size_t n = (size_t)s.count * RAID_SECTOR;
        u8 *od = scratch(r, 0, n);
        u8 *op = scratch(r, 1, n);
        if (disk_array_read(r, s.member, s.msector, od, s.count) < 0 ||
            disk_array_read(r, s.parity, s.msector, op, s.count) < 0)
            return -1;
        xor_into(op, od, n);
        xor_into(op, s.buf, n);
        if (disk_array_write(r, s.member, s.msector, s.buf, s.count) < 0) {
            fail_member(r, s.member);
            return -1;
        }
        if (disk_array_write(r, s.parity, s.msector, op, s.count) < 0) {
            fail_member(r, s.parity);
            return -1;
        }
    }
    return 0;
}

int raid_write_6(raid_ctx_t *r, u64 lba, const void *buf, i32 count)
{
    if (build_segs(r, lba, (u8 *)const_cast<void *>(buf), count) < 0)
        return -1;
    for (i32 i = 0; i < r->nsegs; i++) {
        const raid_seg_t &s = r->segs[i];
        const size_t n = (size_t)s.count * RAID_SECTOR;
        u8 *od = scratch(r, 0, n);
        u8 *op = scratch(r, 1, n);
        u8 *oq = scratch(r, 2, n);
        if (disk_array_read(r, s.member, s.msector, od, s.count) < 0 ||
            disk_array_read(r, s.parity, s.msector, op, s.count) < 0 ||
            disk_array_read(r, s.q, s.msector, oq, s.count) < 0)
            return -1;
        // delta = old ^ new, folded into P as is and into Q times g^slot.
        xor_into(od, s.buf, n);
        xor_into(op, od, n);
        gf_mul_run(oq, od, n, gf_pow2(q_slot(r->ndisks, s.parity, s.q, s.member)), true);
        const i32 dev[3] = {s.member, s.parity, s.q};
        const u8 *src[3] = {s.buf, op, oq};
        for (int k = 0; k < 3; k++) {
            if (disk_array_write(r, dev[k], s.msector, src[k], s.count) < 0) {
                fail_member(r, dev[k]);
                return -1;
            }
        }
    }
    return 0;
}

int raid_check_write_state(raid_ctx_t *r)
{
    if (!parity_level(r->level))
        return 0;
    int missing = 0;
    for (i32 m = 0; m < r->ndisks; m++)
        missing += r->fail[m] == -1;
    if (missing == 0)
        return 0;
    LOGD("raid%d degraded write rejected, missing disks=%d\n", r->level, missing);
    VERROR_SET(r->verror, -1, "raid%d degraded write not supported, missing disks=%d", r->level,
               missing);
    return -1;
}

int raid_calc_blocks(raid_ctx_t *r)
{
    const u64 n = (u64)r->ndisks, c = (u64)r->chunk;
    u64 min_blocks = 0;
    if (r->type == 1) {
        min_blocks = r->mdadm_sb;
    } else {
        bool first = true;
        for (i32 m = 0; m < r->ndisks; m++) {
            if (r->map[m] < 0)
                continue;
            const u64 b = r->blocks[r->map[m]];
            if (first || b < min_blocks)
                min_blocks = b;
            first = false;
        }
    }
    switch (r->level) {
    case 0:
        if (r->type == 1)
            return raid0_zones(r);
        r->raid_blocks = min_blocks / c * c * n;
        return 0;
    case 1:
        r->raid_blocks = min_blocks;
        return 0;
    case 4:
    case 5:
        if (n < 2) {
            VERROR_SET(r->verror, -1, "raid%d needs at least 2 disks", r->level);
            return -1;
        }
        r->raid_blocks = min_blocks / c * c * (n - 1);
        return 0;
    case 6:
        if (n < 4) {
            VERROR_SET(r->verror, -1, "RAID6 requires at least 4 disks");
            return -1;
        }
        r->raid_blocks = min_blocks / c * c * (n - 2);
        return 0;
    case 10: {
        if (r->type == 0) {
            if (n % 2 != 0) {
                VERROR_SET(r->verror, -1, "RAID10 requires even disks");
                return -1;
            }
            r->raid_blocks = min_blocks * (n / 2);
            return 0;
        }
        const i32 layout = r->layout == 0 ? RAID10_LAYOUT_NEAR2 : r->layout;
        r->r10_near = layout & 0xFF;
        r->r10_far = (layout >> 8) & 0xFF;
        r->r10_offset = (layout >> 16) & 1;
        if ((layout >> 17) != 0 || r->r10_near * r->r10_far != 2 || n < 2) {
            VERROR_SET(r->verror, -1, "raid10 layout 0x%x over %d disks not supported", layout,
                       r->ndisks);
            return -1;
        }
        // md's calc_sectors and raid10_size.
        const u64 fc = (u64)r->r10_far, nc = (u64)r->r10_near;
        u64 chunks = min_blocks / c / fc * n / nc;
        u64 used = (chunks * 2 + n - 1) / n;
        r->r10_stride = r->r10_offset ? c : used / fc * c;
        r->raid_blocks = chunks * c;
        return 0;
    }
    case RAID_LEVEL_JBOD: {
        u64 sum = 0;
        for (i32 m = 0; m < r->ndisks; m++) {
            const i32 slot = raid_member_slot(r, m);
            if (slot < 0)
                continue;
            if (r->type == 1 && r->chunk > 0)
                r->blocks[slot] = r->blocks[slot] / c * c;
            sum += r->blocks[slot];
        }
        r->raid_blocks = sum;
        return 0;
    }
    default:
        VERROR_SET(r->verror, -1, "unknown raid level=%d", r->level);
        return -1;
    }
}

int raid_read(raid_ctx_t *r, u64 lba, void *buf, i32 count)
{
    int rc = check_range(r, lba, count);
    const level_row_t *row = rc == 0 && count > 0 ? level_row(r) : nullptr;
    if (rc == 0 && count > 0 && row == nullptr)
        rc = -1;
    for (i32 done = 0; rc == 0 && done < count; done += k_batch)
        rc = row->read(r, lba + (u64)done, (u8 *)buf + (size_t)done * RAID_SECTOR,
                       std::min(k_batch, count - done));
    if (rc < 0) {
        LOGE("failed level=%d lba=%lld size=%d err=%s\n", r->level, (long long)lba, count,
             verror_msg(r->verror));
        raid_debug_dump_ctx(r, "raid_read_err");
    }
    return rc;
}

int raid_write(raid_ctx_t *r, u64 lba, i32 count, const void *buf)
{
    int rc = check_range(r, lba, count);
    if (rc == 0)
        rc = raid_check_write_state(r);
    const level_row_t *row = rc == 0 && count > 0 ? level_row(r) : nullptr;
    if (rc == 0 && count > 0 && row == nullptr)
        rc = -1;
    for (i32 done = 0; rc == 0 && done < count; done += k_batch)
        rc = row->write(r, lba + (u64)done, (const u8 *)buf + (size_t)done * RAID_SECTOR,
                        std::min(k_batch, count - done));
    if (rc < 0) {
        LOGE("failed level=%d lba=%lld size=%d err=%s\n", r->level, (long long)lba, count,
             verror_msg(r->verror));
        raid_debug_dump_ctx(r, "raid_write_err");
    }
    return rc;
}
