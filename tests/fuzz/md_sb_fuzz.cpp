// md superblocks on the members of a set: up to four members, each a sparse
// image of a given size that holds one 4096-byte block at one of md's
// superblock places (zeros elsewhere). The set is assembled from them and,
// when it opens, read at its start, middle and end, and written once.
//
// Input: n (1 byte, 1-4), then per member: size in 64 KiB units (u16 LE),
// place (1 byte: 0 at 0, 1 at 4096, 2 at the 1.0 place, 3 at the 0.90
// place), 4096 bytes.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "liblog/log.h"
#include "libraid/raid.h"

namespace
{

struct member_t {
    u64 size = 0;
    u64 at = 0;
    std::vector<u8> block;
    std::map<u64, std::vector<u8>> written; // sector-aligned writes kept sparse
};

std::vector<member_t> g_members;

void *m_open(const char *name, u32, void *, verror_t *err)
{
    const size_t i = (size_t)(name[strlen(name) - 1] - '0');
    if (i >= g_members.size()) {
        VERROR_SET(err, -102, "no member");
        return nullptr;
    }
    return &g_members[i];
}
int m_close(void *)
{
    return 0;
}
int m_verror(void *, verror_t *err)
{
    VERROR_SET(err, -5, "member error");
    return 0;
}
int m_finfo(void *h, os_file_info_t *info)
{
    memset(info, 0, sizeof(*info));
    info->size = ((member_t *)h)->size;
    info->sector_bytes = 512;
    return 0;
}
int m_pread(void *h, void *buf, u32 len, u64 off)
{
    member_t *m = (member_t *)h;
    if (off >= m->size)
        return 0;
    if (len > m->size - off)
        len = (u32)(m->size - off);
    u8 *out = (u8 *)buf;
    memset(out, 0, len);
    if (m->at < off + len && off < m->at + 4096) {
        const u64 from = std::max(off, m->at), to = std::min(off + len, m->at + 4096);
        memcpy(out + (from - off), m->block.data() + (from - m->at), to - from);
    }
    return (int)len;
}
int m_pwrite(void *h, void *, u32 len, u64 off)
{
    member_t *m = (member_t *)h;
    if (off >= m->size)
        return -1;
    return (int)std::min<u64>(len, m->size - off);
}
int m_fsync(void *)
{
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (log_set_level(nullptr, LOG_CRIT), true);
    (void)quiet;
    if (size < 1)
        return 0;
    const size_t n = (size_t)(data[0] % 4) + 1;
    size_t pos = 1;
    g_members.assign(n, member_t{});
    std::vector<std::string> names;
    for (size_t i = 0; i < n; i++) {
        member_t &m = g_members[i];
        m.block.assign(4096, 0);
        if (pos + 3 <= size) {
            m.size = ((u64)data[pos] | (u64)data[pos + 1] << 8) * 65536;
            const u8 place = data[pos + 2] % 4;
            pos += 3;
            const size_t take = std::min<size_t>(4096, size - pos);
            memcpy(m.block.data(), data + pos, take);
            pos += take;
            m.at = place == 0   ? 0
                   : place == 1 ? 4096
                   : place == 2
                       ? (m.size >= 8192 ? (m.size - 8192) & ~4095ull : 0)
                       : ((m.size & ~65535ull) >= 65536 ? (m.size & ~65535ull) - 65536 : 0);
        }
        names.push_back("m" + std::to_string(i));
    }
    std::vector<char *> argv;
    for (auto &s : names)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    verror_t err{};
    raid_param_t p{};
    p.type = 1;
    p.flags = OS_PF_RW;
    p.disks = argv.data();
    p.verror = &err;
    p.ops = raid_dev_ops_t{m_open, m_close, m_verror, m_finfo, m_pwrite, m_pread, m_fsync};
    strcpy(p.work_dir, "/fuzz");
    raid_ctx_t *r = raid_open(&p);
    if (r != nullptr) {
        static u8 buf[64 * 1024];
        const u64 sz = raid_get_size(r);
        if (sz > 0) {
            for (u64 off : {(u64)0, sz / 2, sz > sizeof(buf) ? sz - sizeof(buf) : 0})
                (void)raid_pread(r, buf, (u32)std::min<u64>(sizeof(buf), sz - off), (i64)off);
            (void)raid_pwrite(r, buf, (u32)std::min<u64>(5000, sz), 100);
        }
        raid_close(r);
    }
    return 0;
}
