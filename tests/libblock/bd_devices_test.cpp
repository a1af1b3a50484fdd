// The block layer on real devices: virtual disk devices over files the test
// makes (512- and 4096-byte sectors) and a memory disk, reached by name
// through bd_open like any caller would, their bytes checked against the
// backing file read at the same offsets and against the reference tools.
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bd_shapes.h"
#include "libblock/bd.h"
#include "libpal/string/str_hex.h"
#include "libpal/tframe/file_hash.h"
#include "libvdev/vdev.h"
#include "support/test_util.h"

namespace
{

using bd_fake::kShapes;
using bd_fake::shape_t;

constexpr u32 kDiskBytes = 256 << 10;

std::vector<char> random_bytes(size_t n, u32 seed)
{
    std::mt19937 rng(seed);
    std::vector<char> v(n);
    for (char &c : v)
        c = (char)rng();
    return v;
}

bool put_file(const std::string &path, const std::vector<char> &v)
{
    return kp_test::write_file(path, std::string(v.begin(), v.end()));
}

std::vector<char> read_back(const std::string &path)
{
    std::string s = kp_test::read_file(path);
    return {s.begin(), s.end()};
}

// Virtual disks over files of the test's own, one per sector size, and a
// zero disk with no file behind it.
struct Disks : ::testing::Test {
    kp_test::TempDir tmp{"bddev"};
    std::string path512, path4096;
    std::string zero = "/kpmo-no-such-dir/zero-disk"; // no file behind it

    void SetUp() override
    {
        ASSERT_EQ(bd_init(nullptr), 0);
        path512 = tmp.path() + "/d512.img";
        path4096 = tmp.path() + "/d4096.img";
        ASSERT_TRUE(put_file(path512, random_bytes(kDiskBytes, 1)));
        ASSERT_TRUE(put_file(path4096, random_bytes(kDiskBytes, 2)));
        const std::string conf = tmp.path() + "/vdev.json";
        ASSERT_TRUE(kp_test::write_file(
            conf, "{\"dev\": [{\"name\": \"" + path512 +
                      "\", \"type\": \"file\", \"sector_bytes\": 512, \"info\": \"disk 512\"}, "
                      "{\"name\": \"" +
                      path4096 +
                      "\", \"type\": \"file\", \"sector_bytes\": 4096, \"info\": \"disk 4k\"}, "
                      "{\"name\": \"" +
                      zero +
                      "\", \"type\": \"zero\", \"size\": \"1M\", \"sector_bytes\": 2048}]}"));
        ASSERT_EQ(vdev_init(conf.c_str()), 0);
        ASSERT_EQ(vdev_count(), 3u);
    }
    void TearDown() override { vdev_exit(); }

    std::string path_of(u32 sector) const { return sector == 512 ? path512 : path4096; }
};

struct dev_t_ {
    bd_dev_t *dev = nullptr;
    char msg[BD_MSG_SIZE] = "";
    explicit dev_t_(const std::string &name, u32 oflag = OS_PF_RW)
    {
        dev = bd_open_msg(name.c_str(), oflag, msg);
    }
    ~dev_t_()
    {
        if (dev != nullptr)
            bd_close(dev);
    }
};

TEST_F(Disks, VirtualDiskOpensByNameWithItsSectorSize)
{
    for (u32 s : {512u, 4096u}) {
        dev_t_ d(path_of(s));
        ASSERT_NE(d.dev, nullptr) << d.msg;
        EXPECT_EQ(bd_get_sector_size(d.dev), (int)s);
        EXPECT_EQ(bd_drv_type(d.dev), (u32)BD_DRV_FILE);
        EXPECT_EQ(bd_size(d.dev), (u64)kDiskBytes);
        // Shown as a disk of fixed size, so requests take the whole-sector path.
        bd_dev_info_t info;
        ASSERT_EQ(bd_ioctl(d.dev, BD_IOCTL_GET_DEV_INFO, &info, sizeof(info)), 0);
        EXPECT_EQ(info.dev_type, (u32)BD_DEV_TYPE_DISK);
        EXPECT_EQ(info.size_type, (u32)BLOCK_SIZE_FIXED);
        EXPECT_EQ(info.sector_size, s);
        EXPECT_STREQ(info.info, s == 512 ? "disk 512" : "disk 4k");
    }
    // A device with no file behind it, found by name all the same.
    dev_t_ z(zero, OS_PF_RO);
    ASSERT_NE(z.dev, nullptr) << z.msg;
    EXPECT_EQ(bd_get_sector_size(z.dev), 2048);
    EXPECT_EQ(bd_size(z.dev), 1u << 20);
    std::vector<char> got(5000, 'x');
    ASSERT_EQ(bd_pread(z.dev, got.data(), 5000, 1000), 5000);
    EXPECT_EQ(std::count(got.begin(), got.end(), 0), 5000);
    // A sector size option the device cannot have is refused, not rounded.
    dev_t_ bad(path4096 + "?sector_size=1000");
    EXPECT_EQ(bad.dev, nullptr);
    EXPECT_STREQ(bad.msg, "Unsupported sector_size=1000");
}

TEST(SavedSessions, ReachTheResolverOnlyForLocalCallers)
{
    ASSERT_EQ(bd_init(nullptr), 0);
    char msg[BD_MSG_SIZE] = "";
    bd_dev_t *dev = bd_open_msg("///nosuchsession/disk", OS_PF_RO, msg);
    EXPECT_EQ(dev, nullptr);
    EXPECT_NE(strstr(msg, "local callers only"), nullptr) << msg;
    // A local caller gets the client configuration's own answer instead.
    msg[0] = '\0';
    dev = bd_open_msg("///nosuchsession/disk", OS_PF_RO | BD_OPEN_LOCAL, msg);
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(strstr(msg, "local callers only"), nullptr) << msg;
    EXPECT_EQ(strstr(msg, "not available"), nullptr) << msg;
    EXPECT_NE(msg[0], '\0');
}

// Every shape read and then written through the handle; the backing bytes
// are the reference, kept in step with each write.
void run_shapes(bd_dev_t *dev, u32 s, u64 size, std::vector<char> &want,
                const std::function<std::vector<char>()> &backing)
{
    std::vector<shape_t> shapes(std::begin(kShapes), std::end(kShapes));
    shapes.push_back({"whole device", 0, 0, -1, 0, 0}); // len_sectors -1: up to the end
    u32 seed = 100;
    for (const shape_t &c : shapes) {
        SCOPED_TRACE(c.what);
        const u64 off = (u64)(c.off_sectors * s + c.off_bytes);
        const u32 len =
            c.len_sectors < 0 ? (u32)(size - off) : (u32)(c.len_sectors * s + c.len_bytes);
        std::vector<char> got(len);
        ASSERT_EQ(bd_pread(dev, got.data(), len, (i64)off), (int)len) << bd_last_error(dev);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin() + (long)off));

        std::vector<char> put = random_bytes(len, seed++);
        ASSERT_EQ(bd_pwrite(dev, put.data(), len, (i64)off), (int)len) << bd_last_error(dev);
        std::copy(put.begin(), put.end(), want.begin() + (long)off);
        ASSERT_TRUE(backing() == want) << "bytes outside the request changed";
    }
    // Across the device end: the read is cut, the write refused whole.
    const struct {
        const char *what;
        u64 off;
        u32 len;
        int read;
    } ends[] = {{"across the end", size - s - 5, 2 * s, (int)s + 5},
                {"at the end", size, 10, 0},
                {"past the end", size + s, 10, 0}};
    for (const auto &e : ends) {
        SCOPED_TRACE(e.what);
        std::vector<char> got(e.len);
        ASSERT_EQ(bd_pread(dev, got.data(), e.len, (i64)e.off), e.read);
        if (e.read > 0) {
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + e.read, want.begin() + (long)e.off));
        }
        std::vector<char> put(e.len, 'x');
        EXPECT_EQ(bd_pwrite(dev, put.data(), e.len, (i64)e.off), -1);
        EXPECT_TRUE(backing() == want) << "a refused write left bytes";
    }
}

TEST_F(Disks, EveryRequestShapeMatchesTheBackingFile)
{
    for (u32 s : {512u, 4096u}) {
        SCOPED_TRACE(s);
        const std::string path = path_of(s);
        dev_t_ d(path);
        ASSERT_NE(d.dev, nullptr) << d.msg;
        std::vector<char> want = read_back(path);
        run_shapes(d.dev, s, kDiskBytes, want, [&] { return read_back(path); });
        // The device's file and the reference compared by cmp as well.
        const std::string ref = tmp.path() + "/ref.img";
        ASSERT_TRUE(put_file(ref, want));
        EXPECT_EQ(kp_test::sh_out("cmp " + path + " " + ref + " 2>&1; echo $?"), "0");
    }
}

TEST(MemoryDisk, EveryRequestShapeReadsWhatWasWritten)
{
    ASSERT_EQ(bd_init(nullptr), 0);
    dev_t_ d("dev://umem_disk?size=256K");
    ASSERT_NE(d.dev, nullptr) << d.msg;
    const u32 s = (u32)bd_get_sector_size(d.dev);
    const u64 size = bd_size(d.dev);
    ASSERT_EQ(size, (u64)kDiskBytes);
    std::vector<char> want = random_bytes(size, 7);
    ASSERT_EQ(bd_pwrite(d.dev, want.data(), (u32)size, 0), (int)size);
    // The disk read back whole is the reference: it also shows a write that
    // strayed outside its request.
    auto backing = [&] {
        std::vector<char> v(size);
        EXPECT_EQ(bd_pread(d.dev, v.data(), (u32)size, 0), (int)size);
        return v;
    };
    run_shapes(d.dev, s, size, want, backing);
}

TEST_F(Disks, SectorOffsetRangeCutsReadsAndRefusesWritesBeyond)
{
    const std::vector<char> before = read_back(path4096);
    dev_t_ d(path4096 + "?sector_offset=2");
    ASSERT_NE(d.dev, nullptr) << d.msg;
    ASSERT_EQ(bd_get_sector_size(d.dev), 4096);
    const u64 base = 2 * 4096, size = kDiskBytes - base;
    EXPECT_EQ(bd_size(d.dev), size);

    std::vector<char> got(8192);
    ASSERT_EQ(bd_pread(d.dev, got.data(), 8192, 0), 8192);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), before.begin() + (long)base));
    // dd sees the same bytes at the device's offset 100 in the file.
    const std::string head = tmp.path() + "/head.bin";
    ASSERT_EQ(bd_pread(d.dev, got.data(), 300, 100), 300);
    ASSERT_TRUE(put_file(head, std::vector<char>(got.begin(), got.begin() + 300)));
    EXPECT_EQ(kp_test::sh_out("dd if=" + path4096 + " bs=1 skip=" + std::to_string(base + 100) +
                              " count=300 status=none | cmp - " + head + " 2>&1; echo $?"),
              "0");

    EXPECT_EQ(bd_pread(d.dev, got.data(), 8192, (i64)size - 100), 100);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, before.end() - 100));
    EXPECT_EQ(bd_pread(d.dev, got.data(), 10, (i64)size), 0);

    std::vector<char> put(8192, 'w');
    EXPECT_EQ(bd_pwrite(d.dev, put.data(), 8192, (i64)size - 100), -1);
    EXPECT_EQ(bd_pwrite(d.dev, put.data(), 10, (i64)size), -1);
    EXPECT_EQ(bd_pwrite(d.dev, put.data(), 1, (i64)size + 4096), -1);
    EXPECT_TRUE(read_back(path4096) == before) << "a write beyond the range changed the file";
}

TEST_F(Disks, HashAndByteCountOfAVirtualDiskMatchTheTools)
{
    dev_t_ d(path4096, OS_PF_RO);
    ASSERT_NE(d.dev, nullptr) << d.msg;
    bd_hash_param_t hp{};
    hp.hash_types = FILE_HASH_SHA256;
    hp.block_size = 64 << 10;
    ASSERT_EQ(bd_hash_init(d.dev, &hp), 0) << bd_last_error(d.dev);
    std::vector<char> state(FILE_HASH_CTX_TEXT_SIZE);
    for (u32 off = 0; off < kDiskBytes; off += 64 << 10)
        ASSERT_EQ(bd_hash_cal(d.dev, off, 64 << 10, state.data(), (u32)state.size()), 0)
            << bd_last_error(d.dev);
    u8 dig[32];
    ASSERT_EQ(bd_hash_digest(d.dev, FILE_HASH_SHA256, dig, sizeof dig), 0);
    const std::string sum = kp_test::sh_out("sha256sum " + path4096);
    char hex[2 * sizeof dig + 1];
    ASSERT_EQ(str_bin_to_hex(dig, sizeof dig, hex, sizeof hex), 1);
    EXPECT_EQ(hex, sum.substr(0, sum.find(' ')));

    bd_bcount_param_t cp{};
    cp.block_size = 64 << 10;
    ASSERT_EQ(bd_count_init(d.dev, &cp), 0) << bd_last_error(d.dev);
    std::vector<char> text(BD_BCOUNT_TEXT_SIZE);
    for (u32 off = 0; off < kDiskBytes; off += 64 << 10)
        ASSERT_EQ(bd_count_cal(d.dev, off, 64 << 10, text.data(), (u32)text.size()), 0)
            << bd_last_error(d.dev);
    const std::string want = kp_test::sh_out(
        "/usr/bin/python3 -c 'import sys; d=open(sys.argv[1],\"rb\").read(); c=[0]*256\nfor b "
        "in d: c[b]+=1\nprint(\",\".join(\"%x\" % v for v in c))' " +
        path4096);
    EXPECT_EQ(std::string(text.data()), want);
}

} // namespace
