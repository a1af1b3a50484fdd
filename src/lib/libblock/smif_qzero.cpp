#include "smif_qzero.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace
{

constexpr u64 k_l1_max = u64(32) << 20 >> 3; // entries: a 32 MiB table
constexpr u64 k_offset_mask = 0x00fffffffffffe00ull;
constexpr u64 k_compressed = u64(1) << 62;
constexpr u64 k_zero = 1;
constexpr u64 k_reserved = 0x1fe;        // of a standard L2 entry
constexpr u32 k_ext_data = 1u << 2;      // incompatible feature: an external data file
constexpr u32 k_ext_l2 = 1u << 4;        // incompatible feature: 16-byte L2 entries
constexpr size_t k_slice_entries = 4096; // 32 KiB per L2 read
constexpr int k_slices = 4;

u32 be32(const u8 *p)
{
    return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]);
}

u64 be64(const u8 *p)
{
    return u64(be32(p)) << 32 | be32(p + 4);
}

// A run of one L2 table's entries, as read from the file (big-endian).
struct slice_t {
    u64 at = 0; // file offset of the first entry; 0: empty
    u64 e[k_slice_entries];
};

} // namespace

struct qzero_map_t {
    qzero_read_fn rd = nullptr;
    void *ctx = nullptr;
    u32 cluster_bits = 0;
    u64 l2_entries = 0; // per table
    u64 l1_size = 0;
    // Clusters no table names read from elsewhere (a backing file, an
    // external data file), not as zeros.
    bool holes_elsewhere = false;
    bool encrypted = false;
    u64 file_size = 0;
    std::unique_ptr<u64[]> l1;
    std::mutex mu; // the slices
    slice_t slices[k_slices];
    int next = 0; // the slice replaced next

    // The slice of the L2 table at file offset table that holds entry
    // index (first: the slice's first index), read when not cached.
    const slice_t *slice_for(u64 table, u64 index, u64 &first)
    {
        first = index / k_slice_entries * k_slice_entries;
        const u64 at = table + first * 8;
        for (const slice_t &s : slices)
            if (s.at == at)
                return &s;
        slice_t &s = slices[next];
        next = (next + 1) % k_slices;
        const size_t n = size_t(std::min<u64>(k_slice_entries, l2_entries - first));
        s.at = 0;
        if (rd(ctx, s.e, n * 8, at) != 0)
            return nullptr;
        s.at = at;
        return &s;
    }
};

int qzero_open(qzero_map_t **out, qzero_read_fn rd, void *ctx, u64 file_size)
{
    *out = nullptr;
    u8 h[104];
    if (file_size < 72 || rd(ctx, h, 72, 0) != 0)
        return -1;
    if (memcmp(h, "QFI\xfb", 4) != 0 || be32(h + 4) < 3)
        return 0;
    if (file_size < sizeof h || rd(ctx, h, sizeof h, 0) != 0)
        return -1;
    const u32 bits = be32(h + 20);
    const u64 l1_size = be32(h + 36);
    const u64 l1_at = be64(h + 40);
    if (bits < 9 || bits > 21 || (be64(h + 72) & k_ext_l2) != 0)
        return -1;
    if (l1_size > k_l1_max || l1_at > file_size || l1_size * 8 > file_size - l1_at)
        return -1;
    auto m = std::unique_ptr<qzero_map_t>(new (std::nothrow) qzero_map_t);
    if (m == nullptr)
        return -1;
    m->l1.reset(new (std::nothrow) u64[l1_size]);
    if (m->l1 == nullptr || (l1_size > 0 && rd(ctx, m->l1.get(), l1_size * 8, l1_at) != 0))
        return -1;
    const u64 cluster = u64(1) << bits;
    for (u64 i = 0; i < l1_size; i++) {
        const u64 t = be64(reinterpret_cast<const u8 *>(&m->l1[i])) & k_offset_mask;
        if ((t & (cluster - 1)) != 0 || t > file_size || cluster > file_size - t)
            return -1;
        m->l1[i] = t;
    }
    m->holes_elsewhere = be64(h + 8) != 0 || (be64(h + 72) & k_ext_data) != 0;
    m->encrypted = be32(h + 32) != 0;
    m->file_size = file_size;
    m->rd = rd;
    m->ctx = ctx;
    m->cluster_bits = bits;
    m->l2_entries = cluster / 8;
    m->l1_size = l1_size;
    *out = m.release();
    return 0;
}

int qzero_apply(qzero_map_t *m, void *buf, size_t len, u64 off)
{
    if (m == nullptr || len == 0)
        return 0;
    u8 *const b = static_cast<u8 *>(buf);
    const u32 bits = m->cluster_bits;
    const u64 end = off + len;
    std::lock_guard<std::mutex> lock(m->mu);
    for (u64 c = off >> bits; (c << bits) < end;) {
        const u64 l1i = c / m->l2_entries;
        if (l1i >= m->l1_size)
            break;
        const u64 table = m->l1[l1i];
        if (table == 0) { // no L2 table: nothing here is marked
            c = (l1i + 1) * m->l2_entries;
            continue;
        }
        u64 first = 0;
        const u64 index = c % m->l2_entries;
        const slice_t *s = m->slice_for(table, index, first);
        if (s == nullptr)
            return -1;
        const u64 stop = std::min<u64>(m->l2_entries, first + k_slice_entries);
        for (u64 i = index; i < stop && (c << bits) < end; i++, c++) {
            const u64 e = be64(reinterpret_cast<const u8 *>(&s->e[i - first]));
            if ((e & k_compressed) != 0 || (e & k_zero) == 0)
                continue;
            const u64 from = std::max(c << bits, off);
            const u64 to = std::min((c + 1) << bits, end);
            memset(b + (from - off), 0, size_t(to - from));
        }
    }
    return 0;
}

int qzero_run(qzero_map_t *m, u64 off, u64 len, u64 *run, int *zero)
{
    *run = 0;
    *zero = 0;
    if (m == nullptr || len == 0)
        return 0;
    const u32 bits = m->cluster_bits;
    const u64 end = off + len;
    const int hole = m->holes_elsewhere ? 0 : 1;
    int kind = -1; // of the run so far: 1 zeros, 0 data
    u64 c = off >> bits;
    std::lock_guard<std::mutex> lock(m->mu);
    while ((c << bits) < end) {
        const u64 l1i = c / m->l2_entries;
        int k = 0;
        u64 next = c + 1;
        if (l1i >= m->l1_size) { // past the tables: not known, so data
            next = (end + (u64(1) << bits) - 1) >> bits;
        } else if (m->l1[l1i] == 0) {
            k = hole;
            next = (l1i + 1) * m->l2_entries;
        } else {
            u64 first = 0;
            const slice_t *s = m->slice_for(m->l1[l1i], c % m->l2_entries, first);
            if (s == nullptr)
                return -1;
            const u64 e = be64(reinterpret_cast<const u8 *>(&s->e[c % m->l2_entries - first]));
            if ((e & k_compressed) != 0)
                k = 0;
            else if ((e & k_zero) != 0)
                k = 1;
            else
                k = (e & k_offset_mask) == 0 ? hole : 0;
        }
        if (kind >= 0 && k != kind)
            break;
        kind = k;
        c = next;
    }
    *run = std::min(c << bits, end) - off;
    *zero = kind == 1;
    return 0;
}

int qzero_read(qzero_map_t *m, void *buf, size_t len, u64 off)
{
    if (m == nullptr || m->encrypted)
        return 0;
    struct piece_t {
        u64 at; // in the file
        size_t to, n;
    };
    std::vector<piece_t> reads;
    u8 *const b = static_cast<u8 *>(buf);
    const u32 bits = m->cluster_bits;
    const u64 cluster = u64(1) << bits;
    const u64 end = off + len;
    try {
        std::lock_guard<std::mutex> lock(m->mu);
        for (u64 c = off >> bits; (c << bits) < end;) {
            const u64 l1i = c / m->l2_entries;
            if (l1i >= m->l1_size)
                return 0;
            u64 next = c + 1, at = 0;
            if (m->l1[l1i] == 0) {
                if (m->holes_elsewhere)
                    return 0;
                next = (l1i + 1) * m->l2_entries;
            } else {
                u64 first = 0;
                const slice_t *s = m->slice_for(m->l1[l1i], c % m->l2_entries, first);
                if (s == nullptr)
                    return 0;
                const u64 e = be64(reinterpret_cast<const u8 *>(&s->e[c % m->l2_entries - first]));
                if ((e & k_compressed) != 0)
                    return 0;
                at = (e & k_zero) != 0 ? 0 : e & k_offset_mask;
                if (at == 0 && (e & k_zero) == 0 && m->holes_elsewhere)
                    return 0;
                if (at != 0 && ((e & k_reserved) != 0 || (at & (cluster - 1)) != 0 ||
                                at > m->file_size || cluster > m->file_size - at))
                    return 0;
            }
            const u64 from = std::max(c << bits, off);
            const u64 to = std::min(next << bits, end);
            if (at == 0) {
                memset(b + (from - off), 0, size_t(to - from));
            } else {
                const u64 file_at = at + (from - (c << bits));
                piece_t *last = reads.empty() ? nullptr : &reads.back();
                if (last != nullptr && last->at + last->n == file_at &&
                    last->to + last->n == from - off)
                    last->n += size_t(to - from);
                else
                    reads.push_back({file_at, size_t(from - off), size_t(to - from)});
            }
            c = next;
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
    for (const piece_t &p : reads)
        if (m->rd(m->ctx, b + p.to, p.n, p.at) != 0)
            return -1;
    return 1;
}

void qzero_free(qzero_map_t *m)
{
    delete m;
}
