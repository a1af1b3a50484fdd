// md sets whose members are loop devices of 4096-byte sectors (needs root
// and losetup; skipped otherwise).
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libraid/raid.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

struct loops_t {
    std::vector<std::string> devs;
    ~loops_t()
    {
        for (const auto &d : devs)
            kp_test::run({"losetup", "-d", d});
    }
};

std::vector<u8> read_file(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

TEST(RaidLoop, Md5OnFourKSectorLoopDevices)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    kp_test::TempDir dir("rloop");
    loops_t loops;
    for (int i = 0; i < 4; i++) {
        const std::string f = dir / ("l" + std::to_string(i));
        std::ofstream(f).close();
        ASSERT_EQ(truncate(f.c_str(), 3 << 20), 0);
        auto r = kp_test::run({"losetup", "-f", "--show", "-b", "4096", f});
        if (!r.exited(0))
            GTEST_SKIP() << "losetup: " << r.out;
        while (!r.out.empty() && r.out.back() == '\n')
            r.out.pop_back();
        loops.devs.push_back(r.out);
    }
    verror_t err{};
    std::vector<char *> argv;
    for (auto &d : loops.devs)
        argv.push_back(d.data());
    argv.push_back(nullptr);
    raid_param_t p{};
    p.verror = &err;
    p.disks = argv.data();
    p.flags = OS_PF_RW;
    p.chunk = 4096;
    ASSERT_EQ(raid_init_option("raid5_ls", &p), 0);
    ASSERT_EQ(mdadm_create(&p), 0) << verror_msg(&err);
    auto ex = kp_test::run({"mdadm", "--examine", loops.devs[2]});
    EXPECT_NE(ex.out.find("Active device 2"), std::string::npos) << ex.out;

    const std::string image = dir / "image";
    std::vector<std::string> cmd = {"python3", KP_MD_MODEL, "fill", image};
    cmd.insert(cmd.end(), loops.devs.begin(), loops.devs.end());
    auto m = kp_test::run(cmd);
    ASSERT_TRUE(m.exited(0)) << m.out;
    std::vector<u8> want = read_file(image);

    p.type = 1;
    raid_ctx_t *r = raid_open(&p);
    ASSERT_NE(r, nullptr) << verror_msg(&err);
    EXPECT_EQ(r->dsector[0], 4096);
    std::vector<u8> got(want.size());
    ASSERT_EQ(raid_pread(r, got.data(), (u32)got.size(), 0), (int)got.size()) << verror_msg(&err);
    EXPECT_TRUE(got == want);
    // Writes that start and end inside device sectors.
    std::mt19937 rng(4096);
    for (int k = 0; k < 10; k++) {
        const u32 len = 1 + rng() % 20000;
        const u64 off = rng() % (want.size() - len);
        std::vector<u8> w(len);
        for (auto &b : w)
            b = (u8)rng();
        ASSERT_EQ(raid_pwrite(r, w.data(), len, (i64)off), (int)len) << verror_msg(&err);
        memcpy(want.data() + off, w.data(), len);
    }
    raid_close(r);
    std::ofstream(image, std::ios::binary).write((const char *)want.data(), (long)want.size());
    cmd[2] = "check";
    m = kp_test::run(cmd);
    EXPECT_TRUE(m.exited(0)) << m.out;

    // A member of 512-byte sectors does not join members of 4096.
    const std::string small = dir / "small";
    std::ofstream(small).close();
    ASSERT_EQ(truncate(small.c_str(), 3 << 20), 0);
    std::vector<std::string> mixed = {loops.devs[0], loops.devs[1], small};
    std::vector<char *> mv;
    for (auto &d : mixed)
        mv.push_back(d.data());
    mv.push_back(nullptr);
    raid_param_t q{};
    verror_t e2{};
    q.verror = &e2;
    q.disks = mv.data();
    q.flags = OS_PF_RO;
    ASSERT_EQ(raid_init_option("raid5_ls", &q), 0);
    EXPECT_EQ(raid_open(&q), nullptr);
    EXPECT_NE(std::string(verror_msg(&e2)).find("sector_size mismatch: 4096 != 512"),
              std::string::npos)
        << verror_msg(&e2);
}

} // namespace
