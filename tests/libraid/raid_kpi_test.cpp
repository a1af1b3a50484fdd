// RAID sets opened as kpi projects through the block layer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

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

// Sets written whole, then read with several members named by the one
// placeholder: each member keeps its place, so the degraded set reads the
// bytes written, and a set past its limit says why.
TEST_F(RaidKpi, SeveralMissingMembersKeepTheirPlaces)
{
    struct row_t {
        const char *type;
        int n;
        std::vector<int> missing;
        u64 size;        // 0: refused
        const char *why; // the refusal
    } rows[] = {
        {"raid10", 4, {1, 3}, 8 * MiB, ""},
        {"raid10", 6, {1, 3, 5}, 12 * MiB, ""},
        {"raid10", 6, {0, 1, 4}, 0, "raid10 degraded invalid, mirror pair 0 lost 2 disks"},
        {"raid6_ls", 5, {1, 3}, 12 * MiB, ""},
        {"raid6_la", 6, {0, 5}, 16 * MiB, ""},
        {"raid6_ls", 5, {0, 2, 4}, 0, "missing disks=3 exceeds limit=2 for raid6"},
    };
    for (const row_t &w : rows) {
        SCOPED_TRACE(std::string(w.type) + " of " + std::to_string(w.n));
        std::string whole = "[base]\ntype=raid_raw\n[raid_conf]\ntype=" + std::string(w.type) +
                            "\nchunk=65536\n[raid_dlist]\n";
        std::string degraded = whole;
        for (int i = 0; i < w.n; i++) {
            const std::string m = "m" + std::to_string(i);
            std::ofstream(dir / m).close();
            ASSERT_EQ(truncate((dir / m).c_str(), 0), 0);
            ASSERT_EQ(truncate((dir / m).c_str(), 4 * MiB), 0);
            whole += std::to_string(i) + "=" + m + "\n";
            const bool gone = std::find(w.missing.begin(), w.missing.end(), i) != w.missing.end();
            degraded += std::to_string(i) + "=" + (gone ? "raid://slot/missing" : m) + "\n";
        }
        bd_dev_t *d = bd_open(project(whole).c_str(), OS_PF_RW | OS_PF_BDEV, &err);
        ASSERT_NE(d, nullptr) << verror_msg(&err);
        const u64 size = bd_size(d);
        std::string data(size, '\0');
        std::mt19937_64 rng(size + (u64)w.n);
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            const u64 x = rng();
            memcpy(&data[i], &x, 8);
        }
        ASSERT_EQ(bd_pwrite(d, data.data(), (u32)size, 0), (int)size) << bd_last_error(d);
        bd_close(d);

        d = bd_open(project(degraded).c_str(), OS_PF_RO | OS_PF_BDEV, &err);
        if (w.size == 0) {
            EXPECT_EQ(d, nullptr);
            EXPECT_STREQ(verror_msg(&err), w.why);
            if (d != nullptr)
                bd_close(d);
            continue;
        }
        ASSERT_NE(d, nullptr) << verror_msg(&err);
        EXPECT_EQ(bd_size(d), w.size);
        EXPECT_EQ(size, w.size);
        std::string back(size, '\0');
        EXPECT_EQ(bd_pread(d, back.data(), (u32)size, 0), (int)size) << bd_last_error(d);
        EXPECT_TRUE(back == data)
            << "first difference at byte "
            << std::distance(back.begin(),
                             std::mismatch(back.begin(), back.end(), data.begin()).first);
        bd_close(d);
    }
}

// Member lists that cannot name a set are refused with the reason.
TEST_F(RaidKpi, MemberListsThatNameNoSet)
{
    struct row_t {
        const char *list, *why;
    } rows[] = {
        {"0=d0\n1=\n", "disk[1] has no name (\"raid://slot/missing\" marks a missing disk)"},
        {"0=d0\n1=d1\n2=d0\n", "disk[2] [d0] is already disk[0]"},
    };
    for (const row_t &w : rows) {
        const std::string p = project("[base]\ntype=raid_raw\n[raid_conf]\ntype=raid0\n"
                                      "[raid_dlist]\n" +
                                      std::string(w.list));
        bd_dev_t *d = bd_open(p.c_str(), OS_PF_RO | OS_PF_BDEV, &err);
        EXPECT_EQ(d, nullptr) << w.list;
        EXPECT_STREQ(verror_msg(&err), w.why);
        if (d != nullptr)
            bd_close(d);
    }
    std::string many = "[base]\ntype=raid_raw\n[raid_conf]\ntype=raid0\n[raid_dlist]\n";
    for (int i = 0; i < 129; i++)
        many += std::to_string(i) + "=raid://slot/missing\n";
    EXPECT_EQ(bd_open(project(many).c_str(), OS_PF_RO | OS_PF_BDEV, &err), nullptr);
    EXPECT_STREQ(verror_msg(&err), "raid_dlist names 129 disks, max number of disks 128");
}

} // namespace
