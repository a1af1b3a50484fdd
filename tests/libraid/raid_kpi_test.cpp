// RAID sets opened as kpi projects through the block layer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "libblock/bd.h"
#include "libkpi/kpi.h"
#include "libraid2/raid_cmd.h"
#include "support/test_util.h"

namespace
{

constexpr u64 MiB = 1u << 20;

class RaidKpi : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        libkpi_bd_init();
        libraid2_kpi_init();
        ASSERT_EQ(bd_init(nullptr), 0);
        for (int i = 0; i < 2; i++) {
            const std::string p = dir / ("d" + std::to_string(i));
            std::ofstream(p).close();
            ASSERT_EQ(truncate(p.c_str(), 4 * MiB), 0);
        }
    }
    std::string project(const std::string &text)
    {
        const std::string p = dir / "set.kpi";
        std::ofstream(p) << text;
        return p;
    }
    std::string member(int i, u64 off, size_t n)
    {
        std::string out(n, '\0');
        std::ifstream f(dir / ("d" + std::to_string(i)), std::ios::binary);
        f.seekg((std::streamoff)off);
        f.read(out.data(), (std::streamsize)n);
        return out;
    }
    kp_test::TempDir dir{"raidkpi"};
    verror_t err{};
};

// A striped set: the second chunk lands at the start of the second member,
// and what was written reads back through the project.
TEST_F(RaidKpi, RawProjectStripesOverItsMembers)
{
    const std::string p = project("[base]\ntype=raid_raw\n[raid_conf]\ntype=raid0\nchunk=65536\n"
                                  "[raid_dlist]\n0=d0\n1=d1\n");
    bd_dev_t *d = bd_open(p.c_str(), OS_PF_RW | OS_PF_BDEV, &err);
    ASSERT_NE(d, nullptr) << verror_msg(&err);
    EXPECT_EQ(bd_size(d), 8 * MiB);
    std::string w(128 * 1024, '\0');
    for (size_t i = 0; i < w.size(); i++)
        w[i] = (char)(i * 7 + i / 65536);
    ASSERT_EQ(bd_pwrite(d, w.data(), (u32)w.size(), 0), (int)w.size()) << bd_last_error(d);
    std::string back(w.size(), '\0');
    ASSERT_EQ(bd_pread(d, back.data(), (u32)back.size(), 0), (int)back.size());
    EXPECT_EQ(back, w);
    bd_close(d);
    EXPECT_EQ(member(0, 0, 65536), w.substr(0, 65536));
    EXPECT_EQ(member(1, 0, 65536), w.substr(65536));
}

// Without the RAID sub-driver installed a RAID project is refused cleanly.
TEST_F(RaidKpi, WithoutTheSubDriverTheProjectIsNotSupported)
{
    const std::string p = project("[base]\ntype=raid_raw\n[raid_conf]\ntype=raid1\n"
                                  "[raid_dlist]\n0=d0\n1=d1\n");
    kpi_set_raid_ops(nullptr);
    bd_dev_t *d = bd_open(p.c_str(), OS_PF_RO | OS_PF_BDEV, &err);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(err.code, VERR_NOT_SUPPORTED) << verror_msg(&err);
    libraid2_kpi_init();
    d = bd_open(p.c_str(), OS_PF_RO | OS_PF_BDEV, &err);
    ASSERT_NE(d, nullptr) << verror_msg(&err);
    EXPECT_EQ(bd_size(d), 4 * MiB);
    bd_close(d);
}

} // namespace
