// Files of another server as block devices: kpp:// names through the block
// layer, against the real server in this process.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <utility>

#include "cli_server.h"
#include "libblock/bd.h"
#include "libkpmo/client/sd_client.h"
#include "libpack/zcomp.h"
#include "libpal/basic/pl_coding.h"
#include "support/spawn.h"

namespace
{

class BdRemote : public kp_test::CliServerTest
{
  protected:
    explicit BdRemote(std::string rights = "") : CliServerTest("bdremote", std::move(rights)) {}
    void SetUp() override
    {
        CliServerTest::SetUp();
        ASSERT_EQ(bd_init(nullptr), 0);
        start_server();
    }
    void TearDown() override
    {
        kpmo_stop_server();
        CliServerTest::TearDown();
    }
    // The name of a file of the scratch folder on the server.
    std::string name(const std::string &file, const std::string &query = "pack=lz4") const
    {
        return "kpp://" + std::string(kp_test::k_cli_user) + ":" + kp_test::k_cli_pw +
               "@127.0.0.1:" + std::to_string(port()) + (dir_ / file) +
               (query.empty() ? "" : "?" + query);
    }
    verror_t err{};
};

std::string bytes(size_t n, u32 seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (i / 512) % 3 == 0 ? (char)rng() : (char)(i / 512);
    return s;
}

TEST_F(BdRemote, WritesLandInTheServersFileAndReadBack)
{
    const std::string orig = bytes(1 << 20, 1);
    ASSERT_TRUE(kp_test::write_file(dir_ / "disk.img", orig));
    bd_dev_t *d = bd_open(name("disk.img").c_str(), OS_PF_RW | OS_PF_BDEV, &err);
    ASSERT_NE(d, nullptr) << verror_msg(&err);
    EXPECT_EQ(bd_size(d), orig.size());
    std::string model = orig;
    const struct {
        u64 off;
        u32 len;
    } writes[] = {{0, 512}, {4096, 65536}, {777, 3000}, {(1 << 20) - 100, 100}};
    u32 seed = 10;
    for (const auto &w : writes) {
        std::string b = bytes(w.len, seed++);
        ASSERT_EQ(bd_pwrite(d, b.data(), w.len, (i64)w.off), (int)w.len) << bd_last_error(d);
        model.replace(w.off, w.len, b);
    }
    std::string back(model.size(), '\0');
    ASSERT_EQ(bd_pread(d, back.data(), (u32)back.size(), 0), (int)back.size());
    EXPECT_EQ(back, model);
    bd_close(d);
    EXPECT_EQ(kp_test::read_file(dir_ / "disk.img"), model);
}

// A kpz image whose last record is short: written through the block layer
// in blocks of block_len, then finished with its offset table.
void write_kpz(const std::string &path, const std::string &data, u32 block_len)
{
    verror_t err{};
    bd_dev_t *d = bd_open(path.c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_BDEV, &err);
    ASSERT_NE(d, nullptr) << verror_msg(&err);
    bd_kpz_param_t p{1, 1, 512, block_len};
    ASSERT_EQ(bd_ioctl(d, BD_IOCTL_SET_KPZ_PARAM, &p, sizeof p), 0) << bd_last_error(d);
    for (size_t off = 0; off < data.size(); off += block_len) {
        const u32 n = (u32)std::min<size_t>(block_len, data.size() - off);
        std::string piece = data.substr(off, n);
        ASSERT_EQ(bd_pwrite(d, piece.data(), n, (i64)off), (int)n) << bd_last_error(d);
    }
    ASSERT_EQ(bd_ioctl(d, BD_IOCTL_FINISH_WRITE, nullptr, 0), 0) << bd_last_error(d);
    ASSERT_EQ(bd_close(d), 0);
}

// A VDI disk made by qemu-img whose disk size then loses `cut` bytes, so it
// ends inside a sector (as VBoxManage convertfromraw writes them).
void write_odd_vdi(const std::string &path, const std::string &raw, u64 cut)
{
    const std::string src = path + ".raw";
    ASSERT_TRUE(kp_test::write_file(src, raw));
    auto r = kp_test::run({"qemu-img", "convert", "-f", "raw", "-O", "vdi", src, path});
    ASSERT_TRUE(r.exited(0)) << r.out;
    u8 size[8];
    pl_put_le64(size, raw.size() - cut);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, size, sizeof size, 368), (ssize_t)sizeof size); // the disk size field
    ASSERT_EQ(close(fd), 0);
}

// Image drivers open files of their own: only a user with the shell right
// may have the server open images.
class BdRemoteImages : public BdRemote
{
  protected:
    BdRemoteImages() : BdRemote("shell_enable=1\n") {}
};

// Devices whose length is no multiple of their sector read to their last
// byte through another server, as they do when opened here.
TEST_F(BdRemoteImages, DevicesEndingInsideASectorReadToTheirLastByte)
{
    const std::string kpz = bytes(3 * (1 << 20) + 17, 5);
    write_kpz(dir_ / "odd.kpz", kpz, 1 << 20);
    const std::string vdi = bytes(2 * (1 << 20) + 512, 6);
    write_odd_vdi(dir_ / "odd.vdi", vdi, 512 - 77);
    const struct {
        const char *file;
        std::string expect;
    } cases[] = {{"odd.kpz", kpz}, {"odd.vdi", vdi.substr(0, vdi.size() - (512 - 77))}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        for (const std::string &dev_name : {name(c.file), dir_ / c.file}) {
            bd_dev_t *d = bd_open(dev_name.c_str(), OS_PF_RO | OS_PF_BDEV, &err);
            ASSERT_NE(d, nullptr) << verror_msg(&err);
            ASSERT_EQ(bd_size(d), c.expect.size());
            std::string all(c.expect.size() + 4096, '\0');
            ASSERT_EQ(bd_pread(d, all.data(), (u32)all.size(), 0), (int)c.expect.size())
                << bd_last_error(d);
            EXPECT_TRUE(all.substr(0, c.expect.size()) == c.expect);
            const u64 last = c.expect.size() / 512 * 512;
            char tail[512];
            ASSERT_EQ(bd_pread(d, tail, sizeof tail, (i64)last), (int)(c.expect.size() - last))
                << bd_last_error(d);
            EXPECT_EQ(std::string(tail, c.expect.size() - last), c.expect.substr(last));
            EXPECT_EQ(bd_pread(d, tail, sizeof tail, (i64)c.expect.size()), 0);
            bd_close(d);
        }
    }
}

// A qcow2 image that names a backing file: the other server refuses the
// open, and its code and the line naming the backing file reach this side.
TEST_F(BdRemoteImages, AQcowNamingABackingFileIsRefusedWithItsName)
{
    ASSERT_TRUE(kp_test::write_file(dir_ / "base.raw", bytes(1 << 20, 7)));
    auto r = kp_test::run({"/bin/sh", "-c",
                           "cd '" + dir_.path() +
                               "' && qemu-img convert -f raw -O qcow2 base.raw base.qcow2 && "
                               "qemu-img create -f qcow2 -b base.qcow2 -F qcow2 over.qcow2"});
    ASSERT_TRUE(r.exited(0)) << r.out;
    bd_dev_t *d = bd_open(name("over.qcow2").c_str(), OS_PF_RO | OS_PF_BDEV, &err);
    EXPECT_EQ(d, nullptr);
    if (d != nullptr)
        bd_close(d);
    EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
    EXPECT_NE(std::string(verror_msg(&err))
                  .find("over.qcow2 names the backing file base.qcow2, which is not read"),
              std::string::npos)
        << verror_msg(&err);
}

// Control codes answered by the other server: its packing, its version, and
// the file's live position and size with the type of the open.
TEST_F(BdRemote, ControlCodes)
{
    ASSERT_TRUE(kp_test::write_file(dir_ / "f.bin", std::string(10000, 'f')));
    for (const auto &[pack, id] : {std::pair{"pack=lz4", 1u}, std::pair{"pack=none", 0u}}) {
        SCOPED_TRACE(pack);
        bd_dev_t *d = bd_open(name("f.bin", pack).c_str(), OS_PF_RW | OS_PF_BDEV, &err);
        ASSERT_NE(d, nullptr) << verror_msg(&err);
        u32 v = 99;
        ASSERT_EQ(bd_ioctl(d, BD_IOCTL_GET_PACK_TYPE, &v, sizeof(v)), 0);
        EXPECT_EQ(v, id);
        ASSERT_EQ(bd_ioctl(d, BD_IOCTL_CHAIN_SUPPORTED, &v, sizeof(v)), 0);
        EXPECT_EQ(v, 1u);
        u64 len = 20000;
        ASSERT_EQ(bd_ioctl(d, BD_IOCTL_FTRUNCATE, &len, sizeof(len)), 0) << bd_last_error(d);
        os_file_info_t info{};
        ASSERT_EQ(bd_ioctl(d, BD_IOCTL_GET_FILE_INFO, &info, sizeof(info)), 0);
        EXPECT_EQ(info.size, 20000u);
        EXPECT_EQ(std::filesystem::file_size(dir_ / "f.bin"), 20000u);
        EXPECT_EQ(bd_ioctl(d, 3, &v, sizeof(v)), -1) << "a code the driver does not know";
        EXPECT_EQ(d->err.code, VERR_NOT_SUPPORTED);
        bd_close(d);
    }
}

TEST_F(BdRemote, RefusalsComeWithTheirReason)
{
    bd_dev_t *d = bd_open(name("no-such-file").c_str(), OS_PF_RO | OS_PF_BDEV, &err);
    EXPECT_EQ(d, nullptr);
    EXPECT_NE(std::string(verror_msg(&err)).find("no-such-file"), std::string::npos)
        << verror_msg(&err);

    const std::string bare = "kpp://" + std::string(kp_test::k_cli_user) + ":" + kp_test::k_cli_pw +
                             "@127.0.0.1:" + std::to_string(port());
    d = bd_open(bare.c_str(), OS_PF_RO | OS_PF_BDEV, &err);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER) << verror_msg(&err);

    const std::string wrong_pw = "kpp://" + std::string(kp_test::k_cli_user) +
                                 ":wrong@127.0.0.1:" + std::to_string(port()) + (dir_ / "x");
    d = bd_open(wrong_pw.c_str(), OS_PF_RO | OS_PF_BDEV, &err);
    EXPECT_EQ(d, nullptr);
    EXPECT_NE(err.code, 0);
}

} // namespace
