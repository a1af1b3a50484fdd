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

} // namespace
