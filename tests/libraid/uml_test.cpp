// The kernel's md on both sides of our sets, in a user-mode Linux guest
// (md_uml.sh): sets written here assemble under md, pass md's parity check
// and read back the same; sets md made and wrote read back the same here.
// Skipped where user-mode-linux is not installed or cannot boot.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libraid/raid.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

struct uml_set_t {
    const char *name, *type;
    i32 layout;
    int n;
    const char *md_level, *md_layout;
};

const uml_set_t k_sets[] = {
    {"r5la", "raid5_la", -1, 3, "5", "left-asymmetric"},
    {"r6la", "raid6_la", -1, 5, "6", "left-asymmetric"},
    {"r10f2", "raid10", 0x201, 4, "10", "f2"},
    {"r10o2", "raid10", 0x10201, 4, "10", "o2"},
};

struct param_t {
    verror_t err{};
    raid_param_t p{};
    std::vector<std::string> names;
    std::vector<char *> argv;
    explicit param_t(const std::vector<std::string> &list) : names(list)
    {
        for (auto &n : names)
            argv.push_back(n.data());
        argv.push_back(nullptr);
        p.disks = argv.data();
        p.verror = &err;
        p.flags = OS_PF_RW;
    }
};

std::string sha256(const std::string &path)
{
    auto r = kp_test::run({"sha256sum", path});
    return r.out.substr(0, 64);
}

std::vector<u8> random_bytes(size_t n, u32 seed)
{
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    for (auto &b : v)
        b = (u8)rng();
    return v;
}

TEST(RaidUml, KernelMdAgreesBothWays)
{
    if (access("/usr/bin/linux.uml", X_OK) != 0)
        GTEST_SKIP() << "user-mode-linux is not installed";
    kp_test::TempDir dir("ruml");
    std::ofstream sets(dir / "sets");
    std::map<std::string, std::string> want_sha;
    std::map<std::string, u64> size;
    std::map<std::string, std::vector<std::string>> members;
    for (const uml_set_t &s : k_sets) {
        for (int i = 0; i < s.n; i++) {
            const std::string m = dir / (std::string(s.name) + "_" + std::to_string(i));
            std::ofstream(m).close();
            ASSERT_EQ(truncate(m.c_str(), 3 << 20), 0);
            members[s.name].push_back(m);
        }
        param_t c(members[s.name]);
        c.p.chunk = 4096;
        ASSERT_EQ(raid_init_option(s.type, &c.p), 0);
        if (s.layout >= 0)
            c.p.layout = s.layout;
        ASSERT_EQ(mdadm_create(&c.p), 0) << verror_msg(&c.err);
        param_t o(members[s.name]);
        o.p.type = 1;
        raid_ctx_t *r = raid_open(&o.p);
        ASSERT_NE(r, nullptr) << verror_msg(&o.err);
        size[s.name] = raid_get_size(r);
        const std::vector<u8> img = random_bytes(size[s.name], s.n * 7 + 1);
        ASSERT_EQ(raid_pwrite(r, img.data(), (u32)img.size(), 0), (int)img.size());
        ASSERT_EQ(raid_sync(r), 0);
        raid_close(r);
        const std::string ip = dir / (std::string(s.name) + ".img");
        std::ofstream(ip, std::ios::binary).write((const char *)img.data(), (long)img.size());
        want_sha[s.name] = sha256(ip);
        const std::vector<u8> mdimg = random_bytes(size[s.name] / 2, s.n * 7 + 2);
        std::ofstream(dir / (std::string(s.name) + ".md.img"), std::ios::binary)
            .write((const char *)mdimg.data(), (long)mdimg.size());
        sets << s.name << ' ' << s.md_level << ' ' << s.md_layout << " 4";
        for (auto &m : members[s.name])
            sets << ' ' << m;
        sets << '\n';
    }
    sets.close();
    auto run = kp_test::run({"sh", KP_MD_UML, dir.path()}, std::chrono::milliseconds(260000));
    if (getenv("KP_UML_KEEP") != nullptr)
        kp_test::run({"cp", "-r", dir.path(), getenv("KP_UML_KEEP")});
    if (run.exited(77))
        GTEST_SKIP() << "the guest cannot run here: " << run.out;
    ASSERT_TRUE(run.exited(0)) << run.out;
    std::map<std::string, std::string> res;
    std::ifstream in(dir / "result");
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string name, key, rest;
        ls >> name >> key;
        std::getline(ls, rest);
        res[name + " " + key] = rest.empty() ? "" : rest.substr(1);
    }
    for (const uml_set_t &s : k_sets) {
        const std::string n = s.name;
        SCOPED_TRACE(n);
        EXPECT_EQ(res[n + " assemble"], "0");
        EXPECT_EQ(res[n + " size"], std::to_string(size[n]));
        EXPECT_EQ(res[n + " mismatch"], "0");
        EXPECT_EQ(res[n + " sha"], want_sha[n]);
        EXPECT_EQ(res[n + " create"], "0");
        // md's own set, read here.
        param_t o(members[n]);
        o.p.type = 1;
        o.p.flags = OS_PF_RO;
        raid_ctx_t *r = raid_open(&o.p);
        ASSERT_NE(r, nullptr) << verror_msg(&o.err);
        EXPECT_EQ(std::to_string(raid_get_size(r)), res[n + " mdsize"]);
        std::ifstream f(dir / (n + ".md.img"), std::ios::binary);
        std::vector<u8> want(std::istreambuf_iterator<char>(f), {});
        std::vector<u8> got(want.size());
        ASSERT_EQ(raid_pread(r, got.data(), (u32)got.size(), 0), (int)got.size());
        EXPECT_TRUE(got == want);
        raid_close(r);
    }
}

} // namespace
