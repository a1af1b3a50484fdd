// The streamOptimized writer, checked by the readers that exist outside the
// project (qemu-img, libvmdk) and by the bytes of its files.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/basic/pl_coding.h"
#include "libvmdk/vmdk.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "vmdk_peer.h"

using namespace vmdk_test;

namespace
{

std::string name_of(const std::string &path, u64 fsize, int level = -1)
{
    std::string n = path + "?fsize=" + std::to_string(fsize);
    if (level >= 0)
        n += "&pack_level=" + std::to_string(level);
    return n;
}

constexpr u32 kNewImage = OS_PF_RW | OS_PF_CREAT;

class Vmdk : public ::testing::Test
{
  protected:
    vmdk_t *open(const std::string &path, u64 fsize, int level = -1)
    {
        return vmdk_open(name_of(path, fsize, level).c_str(), kNewImage, &err);
    }
    // Writes all of src in pieces and closes; the image's path.
    std::string write_all(const std::string &file, const std::string &src, u32 chunk, int level)
    {
        const std::string path = dir.path() + "/" + file;
        vmdk_t *h = open(path, src.size(), level);
        EXPECT_NE(h, nullptr) << verror_msg(&err);
        if (h == nullptr)
            return path;
        EXPECT_TRUE(write_range(h, src, 0, src.size(), chunk)) << verror_msg(&err);
        EXPECT_EQ(vmdk_write_meta(h), 0) << verror_msg(&err);
        vmdk_free(h);
        return path;
    }
    kp_test::TempDir dir{"vmdk"};
    verror_t err{};
};

} // namespace

// Sources of different shapes, pack levels and write pieces: qemu-img
// checks the image and converts it back to the source byte for byte, and
// libvmdk reads the same bytes.
TEST_F(Vmdk, PeersReadWhatWasWritten)
{
    const struct {
        u64 size;
        u32 chunk;
        int level;
    } cases[] = {
        {100000, 4097, -1}, // partial last grain, default level (stored)
        {8 * VMDK_GRAIN_BYTES, 65536, 1},
        {3 * 1048576 + 512, 1 << 20, 6},
        {2 * 1048576 + 7, 333, 9}, // size not a multiple of 512
        {512, 512, 6},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("case " + std::to_string(i));
        const std::string src = make_source(c.size, (u32)c.size);
        const std::string path =
            write_all("p" + std::to_string(i++) + ".vmdk", src, c.chunk, c.level);
        EXPECT_EQ(file_bytes(path, 0, 4), "KDMV");
        expect_peers_read(path, src, dir.path());
    }
}

// The layout numbers of the header for a few sizes: capacity, grain
// directory and tables before the first grain.
TEST_F(Vmdk, HeaderLayout)
{
    const struct {
        u64 fsize;
        u64 capacity;
        u32 tables;
        u32 dir_sectors;
    } cases[] = {
        {1ull << 30, 2097152, 32, 1}, // tables at 22-149, first grain at 150
        {100000, 196, 1, 1},          // 2 grains
        {(1ull << 30) * 64, 134217728, 2048, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fsize);
        const u64 overhead = 21 + c.dir_sectors + 4ull * c.tables;
        const std::string path = dir.path() + "/h" + std::to_string(c.fsize) + ".vmdk";
        vmdk_t *h = open(path, c.fsize);
        ASSERT_NE(h, nullptr) << verror_msg(&err);
        ASSERT_EQ(vmdk_write_meta(h), 0);
        vmdk_free(h);
        const std::string b = file_bytes(path, 0, 512);
        ASSERT_EQ(b.size(), 512u);
        EXPECT_EQ(b.substr(0, 4), "kdmv"); // nothing written: unfinished
        EXPECT_EQ(pl_get_le32(&b[4]), 3u);
        EXPECT_EQ(pl_get_le32(&b[8]), 0x30001u);
        EXPECT_EQ(pl_get_le64(&b[12]), c.capacity);
        EXPECT_EQ(pl_get_le64(&b[20]), 128u);
        EXPECT_EQ(pl_get_le64(&b[28]), 1u);
        EXPECT_EQ(pl_get_le64(&b[36]), 20u);
        EXPECT_EQ(pl_get_le32(&b[44]), 512u);
        EXPECT_EQ(pl_get_le64(&b[48]), 0u);
        EXPECT_EQ(pl_get_le64(&b[56]), 21u);
        EXPECT_EQ(pl_get_le64(&b[64]), overhead);
        EXPECT_EQ(b.substr(73, 4), std::string("\n \r\n"));
        EXPECT_EQ(b[77], 1);
        EXPECT_EQ(pl_get_le64(&b[79]), 0u);            // resume offset
        EXPECT_EQ(pl_get_le32(&b[87]), (u32)overhead); // next free sector
        EXPECT_EQ(file_size(path), overhead * 512);
        // The directory names the tables, four sectors apart; the rest of
        // its last sector is zero.
        const std::string gd = file_bytes(path, 21 * 512, c.dir_sectors * 512);
        for (u32 t = 0; t < c.dir_sectors * 128; t++) {
            const u32 want = t < c.tables ? 21 + c.dir_sectors + 4 * t : 0;
            ASSERT_EQ(pl_get_le32(&gd[t * 4]), want) << "entry " << t;
        }
    }
}

// The descriptor: its lines in order, the capacity and the file's name; a
// name that would break the quoted extent line is mended.
TEST_F(Vmdk, Descriptor)
{
    const std::string src = make_source(200000, 3);
    const std::string path = write_all("disk \"x\"\nRW 1 FLAT \"etc.vmdk", src, 65536, 1);
    std::string text = file_bytes(path, 512, 20 * 512);
    text.resize(strlen(text.c_str()));
    const std::vector<std::string> want = {"# Disk DescriptorFile",
                                           "version=1",
                                           "encoding=\"UTF-8\"",
                                           "CID=",
                                           "parentCID=ffffffff",
                                           "createType=\"streamOptimized\"",
                                           "",
                                           "# Extent description",
                                           "RW 391 SPARSE \"disk _x__RW 1 FLAT _etc.vmdk\"",
                                           "",
                                           "# The Disk Data Base",
                                           "#DDB",
                                           "",
                                           "ddb.longContentID = \"",
                                           "ddb.virtualHWVersion = \"4\"",
                                           "ddb.geometry.cylinders = \"1\"",
                                           "ddb.geometry.heads = \"255\"",
                                           "ddb.geometry.sectors = \"63\"",
                                           "ddb.adapterType = \"lsilogic\"",
                                           "ddb.toolsInstallType = \"4\"",
                                           "ddb.toolsVersion = \"2147483647\""};
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    lines.push_back(text.substr(start));
    ASSERT_EQ(lines.size(), want.size()) << text;
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(lines[i].rfind(want[i], 0), 0u) << "line " << i + 1 << ": " << lines[i];
    // CID and the long content id's last word agree.
    const std::string cid = lines[3].substr(4);
    EXPECT_EQ(lines[13].substr(lines[13].size() - 9, 8), cid);
    auto info = qemu_img({"check", "-f", "vmdk", path});
    EXPECT_TRUE(info.exited(0)) << info.out;
}

// Grains of zeros take no room: their table entry stays 0 and the file
// holds only the grains with data.
TEST_F(Vmdk, ZeroGrainsTakeNoRoom)
{
    const std::string path = dir.path() + "/z.vmdk";
    std::string src(4 * VMDK_GRAIN_BYTES, '\0');
    src[2 * VMDK_GRAIN_BYTES + 5] = 1;
    vmdk_t *h = open(path, src.size(), 6);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(write_range(h, src, 0, src.size(), VMDK_GRAIN_BYTES));
    ASSERT_EQ(vmdk_write_meta(h), 0);
    vmdk_free(h);
    const u32 first = 21 + 1 + 4;
    const std::string gt = file_bytes(path, 22 * 512, 16);
    EXPECT_EQ(pl_get_le32(&gt[0]), 0u);
    EXPECT_EQ(pl_get_le32(&gt[4]), 0u);
    EXPECT_EQ(pl_get_le32(&gt[8]), first);
    EXPECT_EQ(pl_get_le32(&gt[12]), 0u);
    // One small grain and the end-of-stream sector.
    EXPECT_EQ(file_size(path), (first + 1 + 1) * 512u);
    const std::string marker = file_bytes(path, first * 512, 12);
    EXPECT_EQ(pl_get_le64(&marker[0]), 2u * 128);
    EXPECT_EQ(file_bytes(path, (first + 1) * 512, 512), std::string(512, '\0'));
    expect_peers_read(path, src, dir.path());
}

// Refusals of the open and of writes, with their status and message.
TEST_F(Vmdk, Refusals)
{
    const std::string path = dir.path() + "/r.vmdk";
    struct {
        std::string name;
        verr_t code;
        const char *text;
    } opens[] = {
        {path, VERR_INVALID_PARAMETER, "Only supports read-only"},
        {path + "?fsize=0", VERR_INVALID_PARAMETER, "Only supports read-only"},
        {path + "?fsize=1000&pack_level=10", VERR_NO_MEMORY, "pack_level"},
        {path + "?fsize=" + std::to_string(VMDK_FSIZE_MAX_DEFAULT + 1), VERR_INVALID_PARAMETER,
         "largest"},
    };
    for (const auto &o : opens) {
        SCOPED_TRACE(o.name);
        verror_clear(&err);
        EXPECT_EQ(vmdk_open(o.name.c_str(), kNewImage, &err), nullptr);
        EXPECT_EQ(err.code, o.code);
        EXPECT_NE(std::string(verror_msg(&err)).find(o.text), std::string::npos)
            << verror_msg(&err);
    }
    // A file too short to hold a header.
    ASSERT_TRUE(kp_test::write_file(dir.path() + "/short.vmdk", std::string(100, 'x')));
    EXPECT_EQ(vmdk_open(name_of(dir.path() + "/short.vmdk", 1 << 20).c_str(), kNewImage, &err),
              nullptr);
    EXPECT_EQ(err.code, -147);

    vmdk_t *h = open(path, 1 << 20);
    ASSERT_NE(h, nullptr);
    std::string data(1000, 'a');
    ASSERT_EQ(vmdk_pwrite(h, data.data(), 1000, 5000), 1000);
    // Before the end of the previous write.
    {
        LogCapture cap;
        EXPECT_EQ(vmdk_pwrite(h, data.data(), 10, 5999), -1);
        EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
        EXPECT_STREQ(verror_msg(&err), "Only supports tail write data");
        EXPECT_TRUE(cap.contains(LOG_ERR, "tag", "pos=5999 < w_offset=6000"));
    }
    // Past the end nothing is taken; across it the write is cut.
    EXPECT_EQ(vmdk_pwrite(h, data.data(), 10, (1 << 20) + 1), 0);
    EXPECT_EQ(vmdk_pwrite(h, data.data(), 1000, (1 << 20) - 100), 100);
    EXPECT_EQ(vmdk_write_offset(h), 1u << 20);
    EXPECT_EQ(vmdk_write_meta(h), 0);
    vmdk_free(h);
    std::string src(1 << 20, '\0');
    memcpy(&src[5000], data.data(), 1000);
    memcpy(&src[(1 << 20) - 100], data.data(), 100);
    expect_peers_read(path, src, dir.path());
}

// A write stopped at different points and resumed (once or several times)
// ends in the same image as one run: the grain that was partly written at
// the stop is written again from its start.
TEST_F(Vmdk, StoppedAndResumed)
{
    const u64 size = 10 * VMDK_GRAIN_BYTES + 3000;
    const std::string src = make_source(size, 7);
    const std::vector<std::vector<u64>> stops = {
        {1},                    // inside the first grain
        {3 * VMDK_GRAIN_BYTES}, // on a grain boundary
        {2 * VMDK_GRAIN_BYTES + 100, 5 * VMDK_GRAIN_BYTES + 7, 9 * VMDK_GRAIN_BYTES},
        {10 * VMDK_GRAIN_BYTES + 1}, // inside the last, partial grain
    };
    int n = 0;
    for (const auto &points : stops) {
        const std::string path = dir.path() + "/s" + std::to_string(n++) + ".vmdk";
        SCOPED_TRACE(path);
        u64 from = 0;
        for (u64 stop : points) {
            vmdk_t *h = vmdk_open(name_of(path, size, 1).c_str(), kNewImage, &err);
            ASSERT_NE(h, nullptr) << verror_msg(&err);
            EXPECT_EQ(vmdk_is_complete(h), 0);
            EXPECT_EQ(vmdk_write_offset(h), from);
            ASSERT_TRUE(write_range(h, src, from, stop, 5000));
            ASSERT_EQ(vmdk_write_meta(h), 0);
            vmdk_free(h);
            const std::string b = file_bytes(path, 0, 96);
            EXPECT_EQ(b.substr(0, 4), "kdmv");
            from = stop / VMDK_GRAIN_BYTES * VMDK_GRAIN_BYTES;
            EXPECT_EQ(pl_get_le64(&b[79]), from);
            EXPECT_EQ((u8)b[91], 1);
            // An unfinished image is not one for its readers.
            EXPECT_FALSE(qemu_img({"check", "-f", "vmdk", path}).exited(0));
        }
        // The stored level wins over another one asked for.
        LogCapture cap;
        vmdk_t *h = vmdk_open(name_of(path, size, 9).c_str(), kNewImage, &err);
        ASSERT_NE(h, nullptr) << verror_msg(&err);
        EXPECT_TRUE(cap.contains(LOG_WARN, "tag", "zflag=9 !=old_zflag=1"));
        ASSERT_TRUE(write_range(h, src, from, size, 65536));
        ASSERT_EQ(vmdk_write_meta(h), 0);
        vmdk_free(h);
        expect_peers_read(path, src, dir.path());
        // A complete image takes nothing more and stays as it is.
        const std::string before = kp_test::read_file(path);
        h = vmdk_open(name_of(path, size).c_str(), kNewImage, &err);
        ASSERT_NE(h, nullptr) << verror_msg(&err);
        EXPECT_EQ(vmdk_is_complete(h), 1);
        EXPECT_EQ(vmdk_pwrite(h, src.data(), 512, 0), -1);
        EXPECT_EQ(vmdk_pwrite(h, src.data(), 512, size - 512), -1);
        EXPECT_EQ(vmdk_write_meta(h), 0);
        vmdk_free(h);
        EXPECT_TRUE(kp_test::read_file(path) == before);
    }
}

// Reopening an unfinished image with another size fails and leaves it.
TEST_F(Vmdk, ResumeWithOtherSize)
{
    const std::string path = dir.path() + "/o.vmdk";
    vmdk_t *h = open(path, 1 << 20);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vmdk_write_meta(h), 0);
    vmdk_free(h);
    LogCapture cap;
    EXPECT_EQ(open(path, 2 << 20), nullptr);
    EXPECT_TRUE(cap.contains(LOG_ERR, "tag", "n_fize=2097152 != o_fize=1048576"));
    // Header fields that would put grains over the tables are refused too.
    std::string b = file_bytes(path, 0, 512);
    pl_put_le32(&b[87], 3);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, b.data(), 512, 0), 512);
    close(fd);
    EXPECT_EQ(open(path, 1 << 20), nullptr);
    EXPECT_EQ(err.code, -147);
}

// A virtual disk over 2 TiB from a sparse source: data below, across and
// far above the 2^32-sector mark lands where it belongs (grain numbers,
// markers and table entries do not wrap).
TEST_F(Vmdk, OverTwoTebibytes)
{
    const u64 fsize = (5ull << 40) / 2 + 12345; // 2.5 TiB and a partial sector
    const u64 two_tib = 1ull << 41;
    const std::string path = dir.path() + "/big.vmdk";
    const std::string raw = dir.path() + "/window.raw";
    const std::vector<u64> at = {0, two_tib - 70000, two_tib + 3 * VMDK_GRAIN_BYTES,
                                 fsize - 140000};
    const std::string piece = make_source(140000, 11);
    vmdk_t *h = open(path, fsize, 1);
    ASSERT_NE(h, nullptr) << verror_msg(&err);
    for (u64 off : at) {
        const u32 n = (u32)std::min<u64>(piece.size(), fsize - off);
        ASSERT_EQ(vmdk_pwrite(h, piece.data(), n, off), (int)n) << verror_msg(&err);
    }
    ASSERT_EQ(vmdk_write_meta(h), 0) << verror_msg(&err);
    vmdk_free(h);
    EXPECT_EQ(file_bytes(path, 0, 4), "KDMV");
    auto chk = qemu_img({"check", "-f", "vmdk", path});
    EXPECT_TRUE(chk.exited(0)) << chk.out;
    auto info = qemu_img({"info", "-f", "vmdk", path});
    const u64 disk = (fsize + 511) / 512 * 512;
    EXPECT_TRUE(info.has("(" + std::to_string(disk) + " bytes)")) << info.out;
    // Windows around each piece: zeros before and after it. (Reading the
    // whole disk would walk 40 million grains.)
    std::vector<std::pair<u64, u64>> wins;
    std::vector<std::string> want;
    for (u64 off : at) {
        const u64 n = std::min<u64>(piece.size(), fsize - off);
        const u64 from = (off >= 4096 ? off - 4096 : 0) / 512 * 512;
        const u64 len = std::min<u64>((n + 8192 + 1023) / 512 * 512, disk - from);
        wins.push_back({from, len});
        std::string w(off - from, '\0');
        w += piece.substr(0, n);
        w.resize(len, '\0');
        want.push_back(w);
    }
    std::string why;
    const auto got = libvmdk_read_windows(path, wins, &why);
    ASSERT_EQ(got.size(), wins.size()) << why;
    for (size_t i = 0; i < wins.size(); i++) {
        SCOPED_TRACE(wins[i].first);
        EXPECT_TRUE(got[i] == want[i]) << "libvmdk";
        EXPECT_TRUE(qemu_read_window(path, wins[i].first, wins[i].second, raw) == want[i])
            << "qemu-img";
    }
}

// A grain that would end past sector 2^32 of the file is refused (the
// table entry could not hold it) instead of wrapping over the start.
TEST_F(Vmdk, FileSectorLimit)
{
    const std::string path = dir.path() + "/full.vmdk";
    const std::string src = make_source(4 * VMDK_GRAIN_BYTES, 5);
    vmdk_t *h = open(path, src.size(), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vmdk_write_meta(h), 0);
    vmdk_free(h);
    // Move the next free sector to just below 2^32, on a sparse file.
    const u32 near_end = 0xFFFFFFF0u;
    std::string b = file_bytes(path, 0, 512);
    pl_put_le32(&b[87], near_end);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, b.data(), 512, 0), 512);
    ASSERT_EQ(ftruncate(fd, (off_t)near_end * 512), 0);
    close(fd);
    h = open(path, src.size(), 0);
    ASSERT_NE(h, nullptr) << verror_msg(&err);
    // Stored (level 0) random data needs 129 sectors; 16 are left.
    ASSERT_EQ(vmdk_pwrite(h, src.data(), VMDK_GRAIN_BYTES, 0), (int)VMDK_GRAIN_BYTES);
    EXPECT_EQ(vmdk_pwrite(h, src.data() + VMDK_GRAIN_BYTES, 10, VMDK_GRAIN_BYTES), -1);
    EXPECT_EQ(err.code, VERR_OUT_OF_RANGE);
    EXPECT_EQ(file_size(path), (u64)near_end * 512);
    vmdk_free(h);
    // The largest size is a setting.
    const u64 old = vmdk_get_max_fsize();
    vmdk_set_max_fsize(1 << 20);
    EXPECT_EQ(open(dir.path() + "/m.vmdk", (1 << 20) + 1), nullptr);
    h = open(dir.path() + "/m.vmdk", 1 << 20);
    EXPECT_NE(h, nullptr);
    vmdk_free(h);
    vmdk_set_max_fsize(old);
}

// A grain left partly written at close is dropped, not padded: writing goes
// on from its start, and it takes no room in the file.
TEST_F(Vmdk, PartGrainDroppedAtClose)
{
    const std::string path = dir.path() + "/part.vmdk";
    vmdk_t *h = open(path, 1ull << 30);
    ASSERT_NE(h, nullptr);
    const std::string bytes(100, 'p');
    ASSERT_EQ(vmdk_pwrite(h, bytes.data(), 100, 0), 100);
    ASSERT_EQ(vmdk_pwrite(h, bytes.data(), 100, 1000), 100);
    ASSERT_EQ(vmdk_write_meta(h), 0);
    vmdk_free(h);
    const std::string b = file_bytes(path, 0, 512);
    EXPECT_EQ(b.substr(0, 4), "kdmv");
    EXPECT_EQ(pl_get_le64(&b[79]), 0u);
    EXPECT_EQ(pl_get_le32(&b[87]), 150u);
    EXPECT_EQ(file_size(path), 150u * 512);
    EXPECT_EQ(pl_get_le32(file_bytes(path, 22 * 512, 4).data()), 0u);
}

// Headers of unfinished images that the writer must not continue: each
// field that would make it write over the image or misread it.
TEST_F(Vmdk, ResumeRefusesBadHeaders)
{
    const std::string good_path = dir.path() + "/good.vmdk";
    vmdk_t *h = open(good_path, 1 << 20, 1);
    ASSERT_NE(h, nullptr);
    const std::string src = make_source(1 << 20, 9);
    ASSERT_TRUE(write_range(h, src, 0, 3 * VMDK_GRAIN_BYTES, 65536));
    ASSERT_EQ(vmdk_write_meta(h), 0);
    vmdk_free(h);
    const std::string good = kp_test::read_file(good_path);
    const struct {
        const char *what;
        size_t at;
        std::string bytes;
    } cases[] = {
        {"magic", 0, "KDMX"},
        {"version 4", 4, std::string("\x04\0\0\0", 4)},
        {"unknown flag", 8, std::string("\x01\0\x07\0", 4)},
        {"markers without compression", 8, std::string("\x01\0\x02\0", 4)},
        {"no compression", 8, std::string("\x01\0\0\0", 4)},
        {"newline test", 73, "\n \n\n"},
        {"grain size 0", 20, std::string(8, '\0')},
        {"grain size 256", 20, std::string("\0\x01\0\0\0\0\0\0", 8)},
        {"1024 table entries", 44, std::string("\0\x04\0\0", 4)},
        {"directory elsewhere", 56, std::string("\x16\0\0\0\0\0\0\0", 8)},
        {"overhead", 64, std::string("\x20\0\0\0\0\0\0\0", 8)},
        {"resume offset not on a grain", 79, std::string("\x01\0\x01\0\0\0\0\0", 8)},
        {"resume offset at the end", 79, std::string("\0\0\x10\0\0\0\0\0", 8)},
        {"next free sector in the tables", 87, std::string("\x18\0\0\0", 4)},
        {"next free sector past the file", 87, std::string("\0\0\x10\0", 4)},
        // A 1 MiB disk: one table, its directory entry at sector 21 naming
        // sector 22, grains from sector 26 on.
        {"directory names another sector", 21 * 512, std::string("\x30\0\0\0", 4)},
        {"directory names no sector", 21 * 512, std::string(4, '\0')},
        {"grain inside the tables", 22 * 512, std::string("\x17\0\0\0", 4)},
        {"grain past the next free sector", 22 * 512 + 4, std::string("\0\x10\0\0", 4)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.path() + "/bad.vmdk";
        std::string img = good;
        img.replace(c.at, c.bytes.size(), c.bytes);
        ASSERT_TRUE(kp_test::write_file(path, img));
        vmdk_t *b = open(path, 1 << 20, 1);
        EXPECT_EQ(b, nullptr);
        vmdk_free(b);
        EXPECT_TRUE(kp_test::read_file(path) == img); // untouched
    }
    // The untouched image goes on to the end.
    h = open(good_path, 1 << 20, 1);
    ASSERT_NE(h, nullptr) << verror_msg(&err);
    ASSERT_TRUE(write_range(h, src, 3 * VMDK_GRAIN_BYTES, src.size(), 65536));
    ASSERT_EQ(vmdk_write_meta(h), 0);
    vmdk_free(h);
    expect_peers_read(good_path, src, dir.path());
}
