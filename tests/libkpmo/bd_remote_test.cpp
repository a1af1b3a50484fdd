// Files of another server as block devices: kpp:// names through the block
// layer, against the real server in this process.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "cli_server.h"
#include "libblock/bd.h"
#include "libkpmo/client/sd_client.h"
#include "libpack/zcomp.h"

namespace
{

class BdRemote : public kp_test::CliServerTest
{
  protected:
    BdRemote() : CliServerTest("bdremote") {}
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
