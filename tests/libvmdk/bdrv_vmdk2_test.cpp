// The "vmdk2" driver: writable opens of ".vmdk" names go to the writer
// through the block layer; read-only opens of the same image go to the
// disk-image driver, which reads it back.
#include <gtest/gtest.h>

#include <string>

#include "libblock/bd.h"
#include "libvmdk/vmdk.h"
#include "support/test_util.h"
#include "vmdk_peer.h"

using namespace vmdk_test;

namespace
{

class Vmdk2 : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(bd_init(nullptr), 0);
        libvmdk_bd_init();
    }
    bd_dev_t *open_dev(const std::string &name, u32 oflag)
    {
        return bd_open(name.c_str(), oflag | OS_PF_BDEV, &err);
    }
    static u32 info_type(bd_dev_t *dev, std::string *bd_type = nullptr)
    {
        bd_dev_info_t info{};
        EXPECT_EQ(bd_get_dev_info(dev, &info), 0);
        if (bd_type != nullptr)
            *bd_type = info.bd_type;
        return info.dev_type;
    }
    // Writes src[from, to) through the device in pieces of chunk.
    static bool put(bd_dev_t *dev, const std::string &src, u64 from, u64 to, u32 chunk)
    {
        std::string buf;
        for (u64 off = from; off < to;) {
            const u32 n = (u32)std::min<u64>(chunk, to - off);
            buf.assign(src, off, n);
            if (bd_pwrite(dev, buf.data(), n, (i64)off) != (int)n)
                return false;
            off += n;
        }
        return true;
    }
    kp_test::TempDir dir{"vmdk2"};
    verror_t err{};
};

} // namespace

// A write stopped and resumed through the block layer: the unfinished image
// grows as data arrives (size type 2), the complete one is fixed (type 5)
// and takes no more data, and both qemu-img and the project's own
// read-only open read the source back.
TEST_F(Vmdk2, WriteThroughTheBlockLayer)
{
    const u64 size = 3 * 1048576 + 4096;
    const std::string src = make_source(size, 21);
    const std::string path = dir.path() + "/disk.VMDK";
    const std::string name = path + "?fsize=" + std::to_string(size) + "&pack_level=1";

    bd_dev_t *dev = open_dev(name, OS_PF_RW | OS_PF_CREAT);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    EXPECT_STREQ(bd_drv_name(dev), "vmdk2");
    EXPECT_EQ(bd_drv_type(dev), (u32)BD_DRV_VMDK2);
    std::string bd_type;
    EXPECT_EQ(info_type(dev, &bd_type), 2u);
    EXPECT_EQ(bd_type, "vmdk2");
    EXPECT_EQ(bd_size(dev), 0u);
    const u64 stop = 1048576 + 70000;
    ASSERT_TRUE(put(dev, src, 0, stop, 40000)) << bd_last_error(dev);
    EXPECT_EQ(bd_size(dev), stop);
    char b[16] = {};
    EXPECT_EQ(bd_pwrite(dev, b, sizeof b, 100), -1); // behind the end
    EXPECT_STREQ(bd_last_error(dev), "Only supports tail write data");
    EXPECT_EQ(bd_fsync(dev), 0);
    EXPECT_EQ(bd_close(dev), 0);

    // Resumed from the start of the grain where it stopped.
    dev = open_dev(name, OS_PF_RW);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    const u64 resume = stop / VMDK_GRAIN_BYTES * VMDK_GRAIN_BYTES;
    EXPECT_EQ(bd_size(dev), resume);
    EXPECT_EQ(info_type(dev), 2u);
    ASSERT_TRUE(put(dev, src, resume, size, 1048576)) << bd_last_error(dev);
    EXPECT_EQ(bd_close(dev), 0);
    expect_peers_read(path, src, dir.path());

    // Complete: fixed size, every write refused, the file left as it was.
    const std::string before = kp_test::read_file(path);
    dev = open_dev(name, OS_PF_RW);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    EXPECT_EQ(info_type(dev), 5u);
    EXPECT_EQ(bd_size(dev), size);
    std::string sector(512, 'q');
    EXPECT_EQ(bd_pwrite(dev, sector.data(), 512, 0), -1);
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_TRUE(kp_test::read_file(path) == before);

    // Read-only, the same name reaches the disk-image driver.
    dev = open_dev(path, OS_PF_RO);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    EXPECT_STREQ(bd_drv_name(dev), "smif");
    std::string back(size, '\0');
    ASSERT_EQ(bd_pread_buf(dev, back.data(), (u32)size, 0), (int)size) << bd_last_error(dev);
    EXPECT_TRUE(back == src);
    EXPECT_EQ(bd_close(dev), 0);
}

// Opens the driver refuses: no size, an unfinished image of another size.
TEST_F(Vmdk2, Refusals)
{
    const std::string path = dir.path() + "/r.vmdk";
    EXPECT_EQ(open_dev(path, OS_PF_RW | OS_PF_CREAT), nullptr);
    EXPECT_NE(std::string(verror_msg(&err)).find("Only supports read-only"), std::string::npos)
        << verror_msg(&err);
    bd_dev_t *dev = open_dev(path + "?fsize=1048576", OS_PF_RW | OS_PF_CREAT);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_EQ(open_dev(path + "?fsize=2097152", OS_PF_RW), nullptr);
    EXPECT_NE(std::string(verror_msg(&err)).find("n_fize=2097152 != o_fize=1048576"),
              std::string::npos)
        << verror_msg(&err);
}
