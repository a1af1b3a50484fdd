// In-memory RAID members behind raid_dev_ops_t: any sector size, injected
// read and write errors, and a log of the device I/O they saw.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libraid/raid.h"

namespace raid_fake
{

struct disk_t {
    std::vector<u8> data;
    u32 ssize = 512;
    verr_t read_err = 0;                    // nonzero: every read fails with it
    verr_t write_err = 0;                   // nonzero: every write fails with it
    std::vector<std::pair<u64, u32>> reads; // (offset, length)
};

struct handle_t {
    std::shared_ptr<disk_t> d;
    verror_t err{};
};

inline std::map<std::string, std::shared_ptr<disk_t>> &disks()
{
    static std::map<std::string, std::shared_ptr<disk_t>> m;
    return m;
}

inline std::shared_ptr<disk_t> add(const std::string &name, u64 bytes, u32 ssize = 512)
{
    auto d = std::make_shared<disk_t>();
    d->data.assign(bytes, 0);
    d->ssize = ssize;
    disks()[name] = d;
    return d;
}

inline void *open(const char *name, u32, void *, verror_t *err)
{
    std::string n = name;
    const size_t slash = n.rfind('/');
    if (slash != std::string::npos)
        n = n.substr(slash + 1); // the work directory is joined in front
    auto it = disks().find(n);
    if (it == disks().end()) {
        VERROR_SET(err, -102, "no such fake [%s]", name);
        return nullptr;
    }
    return new handle_t{it->second, {}};
}
inline int close(void *h)
{
    delete (handle_t *)h;
    return 0;
}
inline int get_verror(void *h, verror_t *err)
{
    verror_copy(err, &((handle_t *)h)->err);
    return 0;
}
inline int get_finfo(void *h, os_file_info_t *info)
{
    auto &d = *((handle_t *)h)->d;
    memset(info, 0, sizeof(*info));
    info->size = d.data.size();
    info->sector_bytes = d.ssize;
    return 0;
}
inline int io(void *hv, void *buf, u32 len, u64 off, bool wr)
{
    handle_t *h = (handle_t *)hv;
    auto &d = *h->d;
    const verr_t e = wr ? d.write_err : d.read_err;
    if (e != 0) {
        VERROR_SET(&h->err, e, "injected %s error", wr ? "write" : "read");
        return -1;
    }
    if (off % d.ssize != 0 || len % d.ssize != 0) {
        VERROR_SET(&h->err, -2, "unaligned %s off=%llu len=%u", wr ? "write" : "read",
                   (unsigned long long)off, len);
        return -1;
    }
    if (!wr)
        d.reads.emplace_back(off, len);
    if (off >= d.data.size())
        return 0;
    const u32 n = (u32)std::min<u64>(len, d.data.size() - off);
    if (wr)
        memcpy(d.data.data() + off, buf, n);
    else
        memcpy(buf, d.data.data() + off, n);
    return (int)n;
}
inline int pread(void *h, void *buf, u32 len, u64 off)
{
    return io(h, buf, len, off, false);
}
inline int pwrite(void *h, void *buf, u32 len, u64 off)
{
    return io(h, buf, len, off, true);
}
inline int fsync(void *)
{
    return 0;
}

inline raid_dev_ops_t ops()
{
    return raid_dev_ops_t{open, close, get_verror, get_finfo, pwrite, pread, fsync};
}

// A raw set over the named fakes ("raid://slot/missing" for a hole).
struct set_t {
    verror_t err{};
    raid_param_t p{};
    std::vector<std::string> names;
    std::vector<char *> argv;
    raid_ctx_t *r = nullptr;
    ~set_t()
    {
        raid_close(r);
        os_free(p.disk_info);
    }
    raid_ctx_t *open(const char *type, const std::vector<std::string> &list, i32 chunk = 512,
                     i32 typ = 0)
    {
        names = list;
        argv.clear();
        for (auto &n : names)
            argv.push_back(n.data());
        argv.push_back(nullptr);
        p.verror = &err;
        p.type = typ;
        p.chunk = chunk;
        p.disks = argv.data();
        p.ops = ops();
        snprintf(p.work_dir, sizeof(p.work_dir), "/fake");
        if (type != nullptr && raid_init_option(type, &p) < 0)
            return nullptr;
        r = raid_open(&p);
        return r;
    }
    std::string msg() const { return verror_msg(&err); }
};

} // namespace raid_fake
