// A counting driver over a real file for the read/write and control-code
// tests: every driver call is recorded, and calls a whole-sector device must
// never get (a partial sector, an unaligned offset) fail the test at once.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "support/test_util.h"

namespace bd_fake
{

struct call_t {
    char op; // 'r' or 'w'
    i64 off;
    u32 len;
    bool operator==(const call_t &o) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const call_t &c)
{
    return os << c.op << c.len << "@" << c.off;
}

struct fake_t {
    int fd = -1;
    u32 sector = 512;
    bool whole_sectors = false; // the device type asks for the aligned path
    std::vector<call_t> calls;
    i64 short_read_at = -1;  // a read at this offset comes back one byte short
    i64 short_write_at = -1; // and a write
    u32 pack_type = 0;
    u32 file_type = 2;          // type word of its file information
    std::string info;           // its info text
    std::vector<u64> truncates; // code 9 lengths as the driver saw them
    std::vector<u64> positions; // code 6 offsets as the driver saw them
    u64 own_pos = 0;
};

inline int rd(bd_dev_t *, void *h, i64 off, void *buf, u32 len)
{
    auto *f = (fake_t *)h;
    f->calls.push_back({'r', off, len});
    if (f->whole_sectors) {
        EXPECT_EQ(off % f->sector, 0) << "unaligned driver read at " << off;
        EXPECT_EQ(len % f->sector, 0u) << "partial-sector driver read of " << len;
    }
    if (off == -1)
        off = (i64)f->own_pos;
    int n = (int)pread(f->fd, buf, len, off);
    if (n > 0 && off == f->short_read_at)
        n -= 1;
    return n;
}

inline int wr(bd_dev_t *, void *h, i64 off, const void *buf, u32 len)
{
    auto *f = (fake_t *)h;
    f->calls.push_back({'w', off, len});
    if (f->whole_sectors) {
        EXPECT_EQ(off % f->sector, 0) << "unaligned driver write at " << off;
        EXPECT_EQ(len % f->sector, 0u) << "partial-sector driver write of " << len;
    }
    if (off == -1)
        off = (i64)f->own_pos;
    if (off == f->short_write_at)
        len -= 1;
    return (int)pwrite(f->fd, buf, len, off);
}

inline u64 size(bd_dev_t *, void *h)
{
    struct stat st {
    };
    fstat(((fake_t *)h)->fd, &st);
    return (u64)st.st_size;
}

inline int ioctl(bd_dev_t *dev, void *h, int code, void *rec, u32)
{
    auto *f = (fake_t *)h;
    switch (code) {
    case BD_IOCTL_GET_FILE_INFO: {
        auto *fi = (os_file_info_t *)rec;
        fi->type = f->file_type;
        fi->size = size(dev, h);
        fi->offset = f->own_pos;
        fi->sector_bytes = f->sector;
        snprintf(fi->model, sizeof(fi->model), "%s", f->info.c_str());
        return 0;
    }
    case BD_IOCTL_FTRUNCATE:
        f->truncates.push_back(*(u64 *)rec);
        return ftruncate(f->fd, (off_t) * (u64 *)rec) == 0 ? 0 : -1;
    case BD_IOCTL_SET_POS:
        f->positions.push_back(*(u64 *)rec);
        f->own_pos = *(u64 *)rec;
        return 0;
    case BD_IOCTL_GET_PACK_TYPE:
        *(u32 *)rec = f->pack_type;
        return 0;
    default:
        VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
        return -1;
    }
}

inline int readz(bd_dev_t *dev, void *h, i64 off, void *buf, u32 len, uintptr_t)
{
    return rd(dev, h, off, buf, len);
}

inline int writez(bd_dev_t *dev, void *h, i64 off, const void *buf, u32 len, uintptr_t)
{
    return wr(dev, h, off, buf, len);
}

// Descriptors: a plain one, one with the packed slots, one without write.
inline bd_drv_t make_drv(u32 type, bool packed, bool writable)
{
    bd_drv_t d{};
    d.type = type;
    d.name = "fake";
    d.bdrv_read = rd;
    d.bdrv_write = writable ? wr : nullptr;
    d.bdrv_readz = packed ? readz : nullptr;
    d.bdrv_writez = packed ? writez : nullptr;
    d.bdrv_size = size;
    d.bdrv_ioctl = ioctl;
    return d;
}

// A handle made the way the open leaves it, over a fake driver.
struct dev_opts_t {
    u32 dev_type = 2;
    u32 sector = 512;
    u64 base = 0;
    u64 length = 0;
    bool range_fixed = false;
    bool own_seek = false;
};

struct handle_t {
    fake_t fake;
    bd_drv_t drv;
    bd_dev_t *dev = nullptr;

    handle_t(int fd, const dev_opts_t &o, const bd_drv_t &d) : drv(d)
    {
        fake.fd = fd;
        fake.sector = o.sector;
        fake.whole_sectors = o.dev_type == 5 || o.dev_type == 6;
        fake.file_type = o.dev_type;
        dev = (bd_dev_t *)calloc(1, sizeof(bd_dev_t));
        dev->magic = BD_MAGIC;
        dev->drv = &drv;
        dev->drv_handle = &fake;
        dev->size = size(dev, &fake);
        dev->dev_type = o.dev_type;
        dev->sector_size = (i32)o.sector;
        dev->own_seek = o.own_seek ? 1 : 0;
        dev->base = o.base;
        dev->length = o.length;
        dev->range_fixed = o.range_fixed ? 1 : 0;
        dev->name = strdup("fake:dev");
    }
    ~handle_t()
    {
        bd_release_ctx(dev);
        free(dev->name);
        free(dev);
    }
    handle_t(const handle_t &) = delete;
    handle_t &operator=(const handle_t &) = delete;
};

inline std::string random_bytes(size_t n, u32 seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = (char)(g() & 0xFF);
    return s;
}

// A scratch file of random bytes, open for reading and writing.
struct file_t {
    kp_test::TempDir dir{"bd"};
    std::string path;
    std::string data;
    int fd = -1;
    explicit file_t(size_t n, u32 seed = 1)
    {
        path = dir.path() + "/disk.img";
        data = random_bytes(n, seed);
        EXPECT_TRUE(kp_test::write_file(path, data));
        fd = open(path.c_str(), O_RDWR);
    }
    ~file_t() { close(fd); }
    file_t(const file_t &) = delete;
    file_t &operator=(const file_t &) = delete;
};

// The bytes of path at [off, off + len), read by the test itself.
inline std::string file_bytes(const std::string &path, u64 off, u32 len)
{
    std::string s(len, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n = pread(fd, s.data(), len, (off_t)off);
    close(fd);
    s.resize(n < 0 ? 0 : (size_t)n);
    return s;
}

// A stand-in cipher that mixes every byte with its 512-byte unit number, so
// the tests see which units were used.
inline std::vector<u64> g_units;
inline u8 unit_key(u64 unit)
{
    return (u8)(unit * 7 + 1);
}
inline int xor_units(cipher_bs_t *, void *buf, u32 len, u64 off)
{
    for (u32 i = 0; i < len; i += 512) {
        g_units.push_back((off + i) / 512);
        for (u32 j = 0; j < 512 && i + j < len; j++)
            ((u8 *)buf)[i + j] ^= unit_key((off + i) / 512);
    }
    return 0;
}
inline const bd_cipher_ops_t kXor = {nullptr, nullptr, xor_units, xor_units, nullptr};

// What the stand-in makes of text stored at absolute offset abs (it is its
// own inverse).
inline std::string xor_text(const std::string &text, u64 abs)
{
    std::string s = text;
    for (size_t i = 0; i < s.size(); i++)
        s[i] = (char)(s[i] ^ unit_key((abs + i) / 512));
    return s;
}

} // namespace bd_fake
