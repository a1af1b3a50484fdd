// VDI images made by qemu-img, read through the block layer and compared
// with their raw source; hand-made headers for what qemu-img does not write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libpal/basic/pl_coding.h"
#include "libvdi/vdi.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

constexpr u64 MiB = 1 << 20;

// A raw disk of `blocks` MiB: random data, with whole zero blocks (holes in
// a dynamic image), a block zero except for a few bytes, and a short tail.
std::string make_raw(u32 blocks, u64 tail)
{
    std::mt19937 rng(blocks);
    std::string raw(blocks * MiB + tail, '\0');
    for (u32 b = 0; b < blocks; b++) {
        if (b % 3 == 1)
            continue; // a hole
        if (b % 3 == 2) {
            raw[b * MiB + 777] = 'x';
            continue;
        }
        for (u64 i = 0; i < MiB; i++)
            raw[b * MiB + i] = (char)rng();
    }
    for (u64 i = 0; i < tail; i++)
        raw[blocks * MiB + i] = (char)rng();
    return raw;
}

void qemu_img(const std::vector<std::string> &args)
{
    std::vector<std::string> cmd = {"qemu-img"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = kp_test::run(cmd);
    ASSERT_TRUE(r.exited(0)) << args[0] << ": " << r.out;
}

// Every byte of the device read in pieces of `chunk`.
std::string read_all(bd_dev_t *dev, u32 chunk)
{
    std::string out;
    std::vector<char> buf(chunk);
    for (u64 off = 0;; off += chunk) {
        const int n = bd_pread(dev, buf.data(), chunk, (i64)off);
        EXPECT_GE(n, 0) << bd_last_error(dev);
        if (n <= 0)
            break;
        out.append(buf.data(), (size_t)n);
    }
    return out;
}

// A VDI file from its fields; entries in host order, data written at the
// given file offsets.
struct vdi_spec_t {
    u32 map_offset = 512;
    u32 data_offset = 4096;
    u64 disk_size = 0;
    u32 block_size = 512;
    u32 block_count = 0;
    std::vector<u32> entries;
    std::vector<std::pair<u64, std::string>> data;
    u32 signature = VDI_SIGNATURE;
    u32 header_bytes = VDI_HEADER_SIZE;
    u32 allocated = 0;
};

bool write_vdi(const std::string &path, const vdi_spec_t &s)
{
    std::string head(VDI_HEADER_SIZE, '\0');
    u8 *h = reinterpret_cast<u8 *>(head.data());
    memcpy(h, "<<< test image >>>", 18);
    pl_put_le32(h + VDI_OFF_SIGNATURE, s.signature);
    pl_put_le32(h + VDI_OFF_MAP, s.map_offset);
    pl_put_le32(h + VDI_OFF_DATA, s.data_offset);
    pl_put_le64(h + VDI_OFF_DISK_SIZE, s.disk_size);
    pl_put_le32(h + VDI_OFF_BLOCK_SIZE, s.block_size);
    pl_put_le32(h + VDI_OFF_BLOCK_COUNT, s.block_count);
    pl_put_le32(h + VDI_OFF_ALLOCATED, s.allocated);
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0)
        return false;
    bool ok = pwrite(fd, head.data(), s.header_bytes, 0) == (ssize_t)s.header_bytes;
    std::string map(s.entries.size() * 4, '\0');
    for (size_t i = 0; i < s.entries.size(); i++)
        pl_put_le32(map.data() + i * 4, s.entries[i]);
    if (!map.empty())
        ok = ok && pwrite(fd, map.data(), map.size(), s.map_offset) == (ssize_t)map.size();
    for (const auto &[off, bytes] : s.data)
        ok = ok && pwrite(fd, bytes.data(), bytes.size(), (off_t)off) == (ssize_t)bytes.size();
    return close(fd) == 0 && ok;
}

class Vdi : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(bd_init(nullptr), 0);
        libvdi_bd_init();
    }
    bd_dev_t *open_dev(const std::string &name, u32 oflag = OS_PF_RO)
    {
        return bd_open(name.c_str(), oflag | OS_PF_BDEV, &err);
    }
    kp_test::TempDir dir{"vdi"};
    verror_t err{};
};

} // namespace

// Static, dynamic and empty images from qemu-img read back as their source,
// in whole and in pieces that cross blocks and sectors.
TEST_F(Vdi, QemuImagesReadAsTheirRawSource)
{
    const std::string raw = make_raw(5, 3 * 512);
    const std::string src = dir / "src.raw";
    ASSERT_TRUE(kp_test::write_file(src, raw));
    qemu_img({"convert", "-f", "raw", "-O", "vdi", src, dir / "dyn.vdi"});
    qemu_img({"convert", "-f", "raw", "-O", "vdi", "-o", "static=on", src, dir / "static.VDI"});
    qemu_img({"create", "-q", "-f", "vdi", dir / "empty.vdi", "3M"});
    qemu_img({"create", "-q", "-f", "vdi", "-o", "static=on", dir / "static_empty.vdi", "2M"});

    struct {
        std::string name;
        std::string expect;
    } cases[] = {
        {dir / "dyn.vdi", raw},
        {dir / "static.VDI", raw},
        {dir / "empty.vdi", std::string(3 * MiB, '\0')},
        {dir / "static_empty.vdi", std::string(2 * MiB, '\0')},
    };
    for (const auto &c : cases) {
        bd_dev_t *dev = open_dev(c.name);
        ASSERT_NE(dev, nullptr) << c.name << ": " << verror_msg(&err);
        EXPECT_STREQ(bd_drv_name(dev), "vdi");
        ASSERT_EQ(bd_size(dev), c.expect.size()) << c.name;
        EXPECT_TRUE(read_all(dev, 1 << 16) == c.expect) << c.name;
        EXPECT_TRUE(read_all(dev, 3000) == c.expect) << c.name;
        char piece[300];
        const u64 at = MiB - 100; // the end of a data block and a hole after it
        ASSERT_EQ(bd_pread(dev, piece, sizeof piece, (i64)at), (int)sizeof piece);
        EXPECT_EQ(std::string(piece, sizeof piece), c.expect.substr(at, sizeof piece)) << c.name;
        bd_dev_info_t info{};
        ASSERT_EQ(bd_get_dev_info(dev, &info), 0);
        EXPECT_STREQ(info.bd_type, "vdi");
        EXPECT_EQ(bd_get_pack_type(dev), 0);
        bd_kpz_param_t kpz{};
        EXPECT_LT(bd_ioctl(dev, BD_IOCTL_GET_KPZ_PARAM, &kpz, sizeof kpz), 0);
        EXPECT_EQ(bd_last_verr(dev), VERR_NOT_SUPPORTED);
        EXPECT_EQ(bd_close(dev), 0);
    }
}

// A differencing (or undo) image holds only the blocks that differ from its
// parent, which is not opened: it is refused at open naming the parent,
// instead of reading the parent's blocks as zeros. Normal and fixed images
// open as before.
TEST_F(Vdi, DifferencingImagesAreRefusedNamingTheParent)
{
    ASSERT_TRUE(kp_test::write_file(dir / "src.raw", make_raw(2, 0)));
    const struct {
        u32 type;
        const char *refusal; // nullptr: opens
    } cases[] = {
        {1, nullptr},
        {2, nullptr},
        {3, " is a differencing image of the parent {01020304-0506-0708-090a-0b0c0d0e0f10}, which "
            "is not read: merge the two into a standalone image (VBoxManage clonemedium) and open "
            "that"},
        {4, " is a differencing image of the parent {01020304-0506-0708-090a-0b0c0d0e0f10}, which "
            "is not read: merge the two into a standalone image (VBoxManage clonemedium) and open "
            "that"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        const std::string img = dir / "child.vdi";
        qemu_img({"convert", "-f", "raw", "-O", "vdi", dir / "src.raw", img});
        std::string bytes = kp_test::read_file(img);
        u8 *h = reinterpret_cast<u8 *>(bytes.data());
        pl_put_le32(h + VDI_OFF_TYPE, c.type);
        const u8 parent[16] = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};
        memcpy(h + VDI_OFF_PARENT_UUID, parent, sizeof parent);
        ASSERT_TRUE(kp_test::write_file(img, bytes));
        err = {};
        bd_dev_t *dev = open_dev(img);
        if (c.refusal == nullptr) {
            ASSERT_NE(dev, nullptr) << verror_msg(&err);
            EXPECT_TRUE(read_all(dev, 1 << 16) == kp_test::read_file(dir / "src.raw"));
            EXPECT_EQ(bd_close(dev), 0);
            continue;
        }
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
        EXPECT_EQ(std::string(verror_msg(&err)), img + c.refusal);
    }
}

// Images are read-only: a writable open fails with its own message, and a
// write on a read-only handle is refused.
TEST_F(Vdi, WritesAreRefused)
{
    qemu_img({"create", "-q", "-f", "vdi", dir / "a.vdi", "1M"});
    EXPECT_EQ(open_dev(dir / "a.vdi", OS_PF_RW), nullptr);
    EXPECT_NE(strstr(verror_msg(&err), "Only read-only open files are supported"), nullptr)
        << verror_msg(&err);
    EXPECT_NE(strstr(verror_msg(&err), "oflag=0x"), nullptr) << verror_msg(&err);

    bd_dev_t *dev = open_dev(dir / "a.vdi");
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    char buf[512] = {1};
    EXPECT_EQ(bd_pwrite(dev, buf, sizeof buf, 0), -1);
    EXPECT_LT(bd_last_verr(dev), 0);
    EXPECT_LT(bd_ftruncate(dev, 4096), 0);
    EXPECT_EQ(bd_close(dev), 0);
}

// Headers that do not hang together are refused before anything is sized
// from them; the message says what is wrong.
TEST_F(Vdi, MalformedHeadersAreRefused)
{
    vdi_spec_t good;
    good.disk_size = 4096;
    good.block_count = 8;
    good.entries.assign(8, VDI_UNALLOCATED);
    struct {
        const char *what;
        void (*change)(vdi_spec_t &);
        const char *msg; // nullptr: opens
    } cases[] = {
        {"good", [](vdi_spec_t &) {}, nullptr},
        {"signature byte-swapped", [](vdi_spec_t &s) { s.signature = 0x7F10DABE; },
         "Unexpected header size or the magic number has lost its magic."},
        {"short header",
         [](vdi_spec_t &s) {
             s.header_bytes = 300;
             s.entries.clear();
         },
         "Unexpected header size or the magic number has lost its magic."},
        {"block size 0", [](vdi_spec_t &s) { s.block_size = 0; }, "block size 0 not supported"},
        {"block size not a power of two", [](vdi_spec_t &s) { s.block_size = 1536; },
         "block size 1536 not supported"},
        {"map does not cover the disk", [](vdi_spec_t &s) { s.disk_size = 4097; },
         "does not cover disk size 4097"},
        {"map beyond the file", [](vdi_spec_t &s) { s.block_count = 0xFFFFFFFF; },
         "block map lies beyond the end of the file"},
        {"map offset beyond the file",
         [](vdi_spec_t &s) {
             s.map_offset = 0xFFFFFF00;
             s.entries.clear();
         },
         "block map lies beyond the end of the file"},
    };
    for (const auto &c : cases) {
        vdi_spec_t s = good;
        c.change(s);
        const std::string path = dir / "h.vdi";
        ASSERT_TRUE(write_vdi(path, s));
        verror_t e{};
        vdi_t *v = vdi_open(path.c_str(), OS_PF_RO, &e);
        if (c.msg == nullptr) {
            ASSERT_NE(v, nullptr) << c.what << ": " << verror_msg(&e);
            EXPECT_EQ(vdi_close(v), 0);
            continue;
        }
        EXPECT_EQ(v, nullptr) << c.what;
        EXPECT_EQ(e.code, -147) << c.what;
        EXPECT_NE(strstr(verror_msg(&e), c.msg), nullptr) << c.what << ": " << verror_msg(&e);
    }
}

// A name that holds no file is refused at the open, a FIFO at once rather
// than when a writer comes.
TEST_F(Vdi, NamesThatHoldNoFileAreRefusedAtOnce)
{
    const std::string fifo = dir / "fifo.vdi", folder = dir / "folder.vdi";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const std::string &path : {fifo, folder}) {
        verror_t e{};
        EXPECT_EQ(vdi_open(path.c_str(), OS_PF_RO, &e), nullptr) << path;
        EXPECT_EQ(e.code, VERR_NOT_SUPPORTED) << path;
        EXPECT_EQ(std::string(verror_msg(&e)),
                  path + " is neither a file nor a block device: an image is read from one");
    }
}

// Map pages load as reads need them; unallocated and zero blocks read as
// zeros; a read near the end stops at the disk size.
TEST_F(Vdi, MapPagesZerosAndTheEnd)
{
    vdi_spec_t s;
    s.block_count = 2100; // three map pages
    s.disk_size = 2100 * 512 - 12;
    s.data_offset = 16384;
    s.entries.assign(s.block_count, VDI_UNALLOCATED);
    s.entries[0] = 1;
    s.entries[1] = VDI_ZERO_BLOCK;
    s.entries[1024] = 0;
    s.data = {{16384, std::string(512, 'a')}, {16384 + 512, std::string(512, 'b')}};
    const std::string path = dir / "p.vdi";
    ASSERT_TRUE(write_vdi(path, s));

    verror_t e{};
    vdi_t *v = vdi_open(path.c_str(), OS_PF_RO, &e);
    ASSERT_NE(v, nullptr) << verror_msg(&e);
    EXPECT_EQ(v->loaded[0], 0); // opening reads only the header
    std::string buf(1024, '?');
    ASSERT_EQ(vdi_seek(v, 0, 0), 0);
    ASSERT_EQ(vdi_read(v, buf.data(), 1024), 1024);
    EXPECT_EQ(buf, std::string(512, 'b') + std::string(512, '\0'));
    ASSERT_EQ(vdi_seek(v, 1024 * 512 - 10, 0), 1024 * 512 - 10);
    ASSERT_EQ(vdi_read(v, buf.data(), 20), 20);
    EXPECT_EQ(buf.substr(0, 20), std::string(10, '\0') + std::string(10, 'a'));
    EXPECT_EQ(v->loaded[0], 0x3) << "pages 0 and 1, not 2";

    EXPECT_EQ(vdi_seek(v, -100, 2), (i64)s.disk_size - 100);
    ASSERT_EQ(vdi_read(v, buf.data(), 4096), 100);
    EXPECT_EQ(vdi_seek(v, 0, 2), -1);
    EXPECT_EQ(vdi_seek(v, -1, 0), -1);
    EXPECT_EQ(v->pos, s.disk_size); // a refused seek leaves the position
    EXPECT_EQ(vdi_close(v), 0);
}

// A disk size that is no multiple of 512 (VBoxManage convertfromraw keeps
// the raw file's size): the block layer reads to the last byte, and the
// bytes are those qemu-img reads from the same image.
TEST_F(Vdi, DiskEndingInsideASectorReadsToItsLastByte)
{
    const std::string raw = make_raw(2, 1536);
    const std::string src = dir / "odd.raw";
    ASSERT_TRUE(kp_test::write_file(src, raw));
    for (const char *form : {"static=off", "static=on"}) {
        for (const u64 size : {2 * MiB + 1000, 2 * MiB + 1, 2 * MiB - 511}) {
            SCOPED_TRACE(std::string(form) + " size " + std::to_string(size));
            const std::string img = dir / "odd.vdi";
            qemu_img({"convert", "-f", "raw", "-O", "vdi", "-o", form, src, img});
            const int fd = open(img.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            u8 field[8];
            pl_put_le64(field, size);
            ASSERT_EQ(pwrite(fd, field, sizeof field, VDI_OFF_DISK_SIZE), (ssize_t)sizeof field);
            ASSERT_EQ(close(fd), 0);
            const std::string back = dir / "odd.back";
            qemu_img({"convert", "-f", "vdi", "-O", "raw", img, back});
            const std::string expect = kp_test::read_file(back).substr(0, size);
            ASSERT_EQ(expect, raw.substr(0, size));

            bd_dev_t *dev = open_dev(img);
            ASSERT_NE(dev, nullptr) << verror_msg(&err);
            ASSERT_EQ(bd_size(dev), size);
            EXPECT_TRUE(read_all(dev, 1 << 16) == expect);
            EXPECT_TRUE(read_all(dev, 3000) == expect);
            char tail[600];
            const u64 at = size / 512 * 512;
            ASSERT_EQ(bd_pread(dev, tail, sizeof tail, (i64)at), (int)(size - at))
                << bd_last_error(dev);
            EXPECT_EQ(std::string(tail, size - at), expect.substr(at));
            EXPECT_EQ(bd_close(dev), 0);
        }
    }
}

// Block data above 4 GiB in a sparse file: the offset is computed in 64 bits.
TEST_F(Vdi, DataAboveFourGiB)
{
    vdi_spec_t s;
    s.block_size = MiB;
    s.block_count = 2;
    s.disk_size = 2 * MiB;
    s.data_offset = 1 << 20;
    s.entries = {4096, VDI_UNALLOCATED}; // 4 GiB + 1 MiB into the file
    const u64 at = (u64)s.data_offset + 4096ULL * MiB;
    s.data = {{at + 5000, "far away"}};
    const std::string path = dir / "big.vdi";
    ASSERT_TRUE(write_vdi(path, s));
    bd_dev_t *dev = open_dev(path);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    char buf[1024];
    ASSERT_EQ(bd_pread(dev, buf, sizeof buf, 4608), (int)sizeof buf);
    EXPECT_EQ(std::string(buf + 392, 8), "far away");
    EXPECT_EQ(bd_close(dev), 0);
}

// The library's write path (not used by the driver) keeps a qemu-made image
// valid: qemu-img checks it and reads back what was written.
TEST_F(Vdi, WritePathKeepsTheImageValidForQemu)
{
    const std::string raw = make_raw(3, 0);
    ASSERT_TRUE(kp_test::write_file(dir / "src.raw", raw));
    const std::string img = dir / "w.vdi";
    qemu_img({"convert", "-f", "raw", "-O", "vdi", dir / "src.raw", img});
    verror_t e{};
    vdi_t *v = vdi_open(img.c_str(), OS_PF_RW, &e);
    ASSERT_NE(v, nullptr) << verror_msg(&e);
    std::string expect = raw;
    // Into a hole, across a data block's end into the hole after it.
    for (u64 at : {MiB + 4096, MiB - 700}) {
        const std::string data(1500, (char)('A' + at % 7));
        ASSERT_EQ(vdi_seek(v, (i64)at, 0), (i64)at);
        ASSERT_EQ(vdi_write(v, data.data(), (u32)data.size()), (int)data.size()) << verror_msg(&e);
        expect.replace(at, data.size(), data);
    }
    EXPECT_EQ(vdi_close(v), 0);
    auto check = kp_test::run({"qemu-img", "check", "-f", "vdi", img});
    EXPECT_TRUE(check.exited(0)) << check.out;
    qemu_img({"convert", "-f", "vdi", "-O", "raw", img, dir / "back.raw"});
    EXPECT_TRUE(kp_test::read_file(dir / "back.raw") == expect);

    vdi_t *ro = vdi_open(img.c_str(), OS_PF_RO, &e);
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(vdi_write(ro, "x", 1), -1);
    EXPECT_EQ(e.code, VERR_WRITE_PROTECT);
    EXPECT_EQ(vdi_close(ro), 0);
}

// Images whose areas or blocks overlap open for reading, but never for
// writing: a write there would change another block, the map or the header.
TEST_F(Vdi, OverlappingImagesAreRefusedForWriting)
{
    vdi_spec_t good;
    good.disk_size = 4096;
    good.block_count = 8;
    good.entries = {0,
                    1,
                    VDI_UNALLOCATED,
                    VDI_UNALLOCATED,
                    VDI_ZERO_BLOCK,
                    VDI_UNALLOCATED,
                    VDI_UNALLOCATED,
                    VDI_UNALLOCATED};
    good.allocated = 2;
    good.data = {{4096, std::string(512, 'a')}, {4608, std::string(512, 'b')}};
    struct {
        const char *what;
        void (*change)(vdi_spec_t &);
        const char *msg; // nullptr: opens for writing
    } cases[] = {
        {"good", [](vdi_spec_t &) {}, nullptr},
        {"more allocated than in use", [](vdi_spec_t &s) { s.allocated = 5; }, nullptr},
        {"data area over the header", [](vdi_spec_t &s) { s.data_offset = 256; },
         "data area over the header"},
        {"data area over the block map", [](vdi_spec_t &s) { s.data_offset = 512 + 16; },
         "data area over the block map"},
        {"block map over the header", [](vdi_spec_t &s) { s.map_offset = 200; },
         "block map over the header"},
        {"two entries share a data block", [](vdi_spec_t &s) { s.entries[3] = 0; },
         "block map entries share a data block"},
        {"allocated below the blocks in use", [](vdi_spec_t &s) { s.allocated = 1; },
         "2 blocks in use, 1 allocated"},
        {"an entry far above the block count",
         [](vdi_spec_t &s) {
             s.entries[3] = 0xFFFFFF00u;
             s.allocated = 3;
         },
         "block map entry of block 3 (0xffffff00) is not below the block count 8"},
        {"an entry at the block count",
         [](vdi_spec_t &s) {
             s.entries[6] = 8;
             s.allocated = 3;
         },
         "block map entry of block 6 (0x8) is not below the block count 8"},
    };
    for (const auto &c : cases) {
        vdi_spec_t s = good;
        c.change(s);
        const std::string path = dir / "o.vdi";
        ASSERT_TRUE(write_vdi(path, s));
        const std::string before = kp_test::read_file(path);
        verror_t e{};
        vdi_t *ro = vdi_open(path.c_str(), OS_PF_RO, &e);
        ASSERT_NE(ro, nullptr) << c.what << ": " << verror_msg(&e);
        EXPECT_EQ(vdi_close(ro), 0);
        vdi_t *v = vdi_open(path.c_str(), OS_PF_RW, &e);
        if (c.msg == nullptr) {
            ASSERT_NE(v, nullptr) << c.what << ": " << verror_msg(&e);
            EXPECT_EQ(vdi_close(v), 0);
            continue;
        }
        EXPECT_EQ(v, nullptr) << c.what;
        EXPECT_EQ(e.code, -147) << c.what;
        EXPECT_NE(strstr(verror_msg(&e), c.msg), nullptr) << c.what << ": " << verror_msg(&e);
        EXPECT_TRUE(kp_test::read_file(path) == before) << c.what;
    }
}

// New blocks never go over a block in use that lies past the allocated
// count (a map with a gap, as after blocks were freed): at the end of the
// file while the format's numbers allow (each below the block count), else
// into a data block no entry names. qemu-img checks each image and reads
// back what was written.
TEST_F(Vdi, NewBlocksNeverGoOverBlocksInUse)
{
    const struct {
        u32 blocks;    // of the disk; the first four hold data
        u64 file_grow; // bytes the two new blocks add to the file
    } cases[] = {{6, 2 * MiB}, {4, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.blocks);
        std::string full(c.blocks * MiB, '\0');
        for (u64 i = 0; i < 4 * MiB; i++)
            full[i] = (char)(i * 131 + (i >> 20) * 17 + (i >> 12));
        ASSERT_TRUE(kp_test::write_file(dir / "src.raw", full));
        const std::string img = dir / "gap.vdi";
        qemu_img({"convert", "-f", "raw", "-O", "vdi", dir / "src.raw", img});
        // Block 1 takes the data of block 3 (data block 3) and blocks 2 and
        // 3 are freed: two blocks in use, data blocks 1 and 2 unused.
        std::string bytes = kp_test::read_file(img);
        u8 *h = reinterpret_cast<u8 *>(bytes.data());
        const u32 map = pl_get_le32(h + VDI_OFF_MAP);
        ASSERT_EQ(pl_get_le32(h + VDI_OFF_ALLOCATED), 4u);
        for (u32 i = 0; i < 4; i++)
            ASSERT_EQ(pl_get_le32(h + map + 4 * i), i);
        pl_put_le32(h + map + 4, 3);
        pl_put_le32(h + map + 8, VDI_UNALLOCATED);
        pl_put_le32(h + map + 12, VDI_UNALLOCATED);
        pl_put_le32(h + VDI_OFF_ALLOCATED, 2);
        ASSERT_TRUE(kp_test::write_file(img, bytes));
        std::string expect = full;
        expect.replace(MiB, MiB, full.substr(3 * MiB, MiB));
        expect.replace(2 * MiB, 2 * MiB, std::string(2 * MiB, '\0'));

        verror_t e{};
        vdi_t *v = vdi_open(img.c_str(), OS_PF_RW, &e);
        ASSERT_NE(v, nullptr) << verror_msg(&e);
        for (u64 at : {2 * MiB + 100, 3 * MiB + 4000}) {
            const std::string data(3000, (char)('A' + at % 11));
            ASSERT_EQ(vdi_seek(v, (i64)at, 0), (i64)at);
            ASSERT_EQ(vdi_write(v, data.data(), (u32)data.size()), (int)data.size())
                << verror_msg(&e);
            expect.replace(at, data.size(), data);
        }
        EXPECT_EQ(vdi_close(v), 0);
        EXPECT_EQ(kp_test::read_file(img).size(), bytes.size() + c.file_grow);
        auto check = kp_test::run({"qemu-img", "check", "-f", "vdi", img});
        EXPECT_TRUE(check.exited(0)) << check.out;
        qemu_img({"convert", "-f", "vdi", "-O", "raw", img, dir / "back.raw"});
        EXPECT_TRUE(kp_test::read_file(dir / "back.raw") == expect);
    }
}
