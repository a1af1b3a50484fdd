// The raid command over configuration files, members opened through the
// block layer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libraid2/raid_cmd.h"
#include "support/test_util.h"

namespace
{

class RaidCmd : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(bd_init(nullptr), 0); }
    kp_test::TempDir dir{"raidcmd"};
    std::string conf(const std::string &text)
    {
        const std::string p = dir / "set.ini";
        std::ofstream(p) << text;
        return p;
    }
    void members(int n, off_t bytes)
    {
        for (int i = 0; i < n; i++) {
            const std::string p = dir / ("d" + std::to_string(i));
            std::ofstream(p).close();
            ASSERT_EQ(truncate(p.c_str(), bytes), 0);
        }
    }
    std::string run(const std::string &path, const char *args, const char *mode)
    {
        str_buf_t *b = str_buf_new();
        raid_cmd(path.c_str(), args, mode, b);
        std::string out = b->len ? std::string(b->data, b->len) : "";
        str_buf_destroy(b);
        return out;
    }
};

TEST_F(RaidCmd, ShowsARawSet)
{
    members(3, 4 << 20);
    const std::string c = conf("[base]\ntype=raid_raw\n[raid_conf]\ntype=raid5_ls\n"
                               "[raid_dlist]\n0=d0\n1=d1\n2=d2\n");
    const std::string out = run(c, nullptr, "show_info");
    EXPECT_EQ(out.rfind("RESULT\n0\tOK\n\nRAID_INFO\nraw\traid5_ls\t1024\t3\t8M\n\nDISK_INFO\n", 0),
              0u)
        << out;
    size_t lines = 0;
    for (size_t at = out.find("DISK_INFO"); (at = out.find("\tOK\n", at + 1)) != std::string::npos;)
        lines++;
    EXPECT_EQ(lines, 3u) << out;
}

TEST_F(RaidCmd, CreatesMdSuperblocksAndOpensFromTheConfiguration)
{
    members(4, 4 << 20);
    const std::string c = conf("[base]\ntype=raid_mdadm\n[raid_dlist]\n0=d0\n1=d1\n2=d2\n3=d3\n");
    const std::string out = run(c, "1.2|raid6_ls|64K", "create_mdadm");
    EXPECT_EQ(out.rfind("RESULT\n0\tOK\n\nDISK_INFO\n", 0), 0u) << out;
    EXPECT_NE(out.find("\nRAID_INFO\nmdadm_1.2\traid6_ls\t128\t4\t"), std::string::npos) << out;

    conf_t *cf = conf_load(c.c_str());
    ASSERT_NE(cf, nullptr);
    verror_t err{};
    raid_ctx_t *r = raid_conf_open("raid_mdadm", cf, c.c_str(), OS_PF_RW, nullptr, &err);
    ASSERT_NE(r, nullptr) << verror_msg(&err);
    EXPECT_EQ(r->level, 6);
    EXPECT_EQ(r->chunk, 128);
    char text[128];
    raid_info_text(r, text, sizeof(text));
    EXPECT_STREQ(text, "mdadm_1.2 raid6_ls chunk=64K disks=4");
    std::vector<char> w(100000, 'q'), back(100000);
    EXPECT_EQ(raid_pwrite(r, w.data(), (u32)w.size(), 777), (int)w.size());
    EXPECT_EQ(raid_pread(r, back.data(), (u32)back.size(), 777), (int)back.size());
    EXPECT_EQ(w, back);
    raid_close(r);
    conf_close(cf);
}

TEST_F(RaidCmd, Refusals)
{
    members(3, 4 << 20);
    const std::string c = conf("[base]\ntype=raid_mdadm\n[raid_dlist]\n0=d0\n1=d1\n2=d2\n");
    struct row_t {
        const char *args, *mode, *want;
    } rows[] = {
        {"1.1|raid5_ls|64K", "create_mdadm", "RESULT\n-1\tmdadm 1.2 only support\n"},
        {"1.2|raid5_ls", "create_mdadm", "RESULT\n-1\tneed 3 args\n"},
        {"1.2|raid9|64K", "create_mdadm", "RESULT\n-1\tinvalid raid option: [raid9]\n"},
        {nullptr, "no_such_mode", ""},
    };
    for (const row_t &w : rows)
        EXPECT_EQ(run(c, w.args, w.mode), w.want) << w.args;
    EXPECT_EQ(run(dir / "missing.ini", nullptr, "show_info"),
              "RESULT\n-1\tconf_load [" + dir / "missing.ini" + "] failed");
    // Members without superblocks are no md set.
    const std::string out = run(c, nullptr, "show_info");
    EXPECT_EQ(out.rfind("RESULT\n-1\tinvalid mdadm superblock", 0), 0u) << out;
}

// A saved configuration names its members relative to its own folder and
// opens the same set again.
TEST_F(RaidCmd, SavedConfigurationsLoadBack)
{
    members(3, 4 << 20);
    std::vector<std::string> full = {dir / "d0", dir / "d1", dir / "d2"};
    std::vector<char *> list;
    for (auto &f : full)
        list.push_back(f.data());
    list.push_back(nullptr);
    verror_t err{};
    const std::string raw = dir / "raw.ini", md = dir / "md.ini";
    ASSERT_EQ(raid_save_raw_conf(raw.c_str(), "raid5_rs", "64K", list.data(), &err), 0)
        << verror_msg(&err);
    EXPECT_STREQ(list[1], "d1");
    raid_param_t p{};
    p.verror = &err;
    ASSERT_EQ(raid_load_conf(raw.c_str(), "raid_raw", &p), 0) << verror_msg(&err);
    EXPECT_EQ(p.level, 5);
    EXPECT_EQ(p.layout, 3);
    EXPECT_EQ(p.chunk, 65536);
    EXPECT_EQ(std::string(p.work_dir), dir.path());
    ASSERT_NE(p.disks, nullptr);
    EXPECT_STREQ(p.disks[2], "d2");
    raid_ctx_t *r = raid_open(&p);
    ASSERT_NE(r, nullptr) << verror_msg(&err);
    EXPECT_EQ(raid_get_size(r), 2u * (4 << 20));
    raid_close(r);
    raid_param_free_disks(&p);
    ASSERT_EQ(raid_save_mdadm_conf(md.c_str(), list.data(), &err), 0);
    raid_param_t q{};
    q.verror = &err;
    EXPECT_EQ(raid_load_conf(md.c_str(), "raid_raw", &q), -1);
    EXPECT_STREQ(verror_msg(&err), "Unsupported type=[raid_mdadm]");
    EXPECT_EQ(err.code, -2);
    char h[] = "raid", opt[] = "-h";
    char *argv[] = {h, opt, nullptr};
    EXPECT_EQ(raid_main(2, argv), 1);
    char *argv2[] = {h, nullptr};
    EXPECT_EQ(raid_main(1, argv2), 1);
}

} // namespace
