// The client's listing and multi-file calls against the real server in this
// process: the texts they build reach the server's sessions intact (tabs in
// folder names, a list without a folder), and the version gates refuse
// before anything is sent.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libkpmo/client/sd_client.h"
#include "libpal/tframe/app_frame.h"
#include "libkpmo/cli_server.h"
#include "support/test_util.h"

namespace
{

class CliRdir : public kp_test::CliServerTest
{
  protected:
    CliRdir() : CliServerTest("clirdir_conf") {}

    kpmo_cli_ctx_t *connect()
    {
        start_server();
        kpmo_cli_ctx_t *c = kpmo_cli_connect_url(url().c_str(), &err_);
        EXPECT_NE(c, nullptr) << verror_msg(&err_);
        return c;
    }

    // Pieces up to the tree's last line.
    std::string tree(kpmo_cli_ctx_t *c, u32 piece)
    {
        std::string all;
        std::vector<char> buf(piece);
        for (int i = 0; i < 10000; i++) {
            const int n = kpmo_cli_rdir_read_dlist(c, buf.data(), piece);
            EXPECT_GT(n, 0) << verror_msg(&err_);
            if (n <= 0)
                break;
            all.append(buf.data(), (size_t)n);
            if (all.size() >= 2 && all.compare(all.size() - 2, 2, "\r\r") == 0)
                break;
        }
        return all;
    }

    verror_t err_{};
};

TEST_F(CliRdir, TreeListingOfAFolderWithATabInItsName)
{
    const std::string root = dir_.path() + "/a\tb";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_TRUE(kp_test::write_file(root + "/f", "x"));
    kpmo_cli_ctx_t *c = connect();
    ASSERT_NE(c, nullptr);
    kpmo_cli_rdir_opt_t o{};
    o.flag = KPMO_CLI_RDIR_TREE;
    o.hash_max_size = -1;
    ASSERT_EQ(kpmo_cli_rdir_open(c, root.c_str(), &o), 0) << verror_msg(&err_);
    const std::string all = tree(c, 200);
    EXPECT_EQ(all.substr(0, 5), "O /\nF");
    EXPECT_NE(all.find("F f\t"), std::string::npos) << all;
    EXPECT_EQ(all.substr(all.size() - 9), "E 0\rX 0\r\r");
    EXPECT_EQ(kpmo_cli_rdir_close(c), 0);
    EXPECT_EQ(kpmo_cli_rdir_read_dlist(c, nullptr, 0), -1);
    EXPECT_EQ(err_.code, VERR_INVALID_HANDLE);

    const std::string missing = dir_.path() + "/none";
    EXPECT_EQ(kpmo_cli_rdir_open(c, missing.c_str(), &o), -1);
    EXPECT_EQ(err_.code, VERR_FILE_NOT_FOUND) << verror_msg(&err_);
    kpmo_cli_exit(c);
}

TEST_F(CliRdir, ContentHashesNeedANewerServerAndNothingIsSent)
{
    g_app.app_ver = "1.8.7";
    kpmo_cli_ctx_t *c = connect();
    ASSERT_NE(c, nullptr);
    kpmo_cli_rdir_opt_t o{};
    o.flag = KPMO_CLI_RDIR_HASH;
    o.hash_max_size = -1;
    EXPECT_EQ(kpmo_cli_rdir_open(c, dir_.path().c_str(), &o), -1);
    EXPECT_EQ(err_.code, VERR_NOT_IMPLEMENTED);
    EXPECT_STREQ(verror_msg(&err_), KPMO_CLI_UPGRADE_TEXT);
    // No session was opened on the server.
    EXPECT_EQ(kpmo_cli_rdir_enum_dir(c, dir_.path().c_str()), -1);
    EXPECT_EQ(err_.code, VERR_INVALID_HANDLE);
    o.flag = 0x8;
    EXPECT_EQ(kpmo_cli_rdir_open(c, dir_.path().c_str(), &o), 0) << verror_msg(&err_);
    kpmo_cli_exit(c);
}

TEST_F(CliRdir, ListsWithAndWithoutAFolder)
{
    const std::string base = dir_.path() + "/m\tn";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    ASSERT_TRUE(kp_test::write_file(base + "/f", "0123456789"));
    kpmo_cli_ctx_t *c = connect();
    ASSERT_NE(c, nullptr);
    kpmo_cli_mfile_opt_t o{4096, 3000, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x1A4, 0x1ED};
    ASSERT_EQ(kpmo_cli_mfile_open(c, &o), 0) << verror_msg(&err_);
    ASSERT_EQ(kpmo_cli_mfile_read_list(c, base.c_str(), "f\t4"), 0) << verror_msg(&err_);
    char buf[256];
    EXPECT_EQ(kpmo_cli_mfile_get_list_ret(c, "first", buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf, 8), std::string("\0\0\0\x04"
                                               "0123",
                                               8));
    // No folder: the one of the previous list.
    ASSERT_EQ(kpmo_cli_mfile_remove_files(c, nullptr, "f"), 0);
    EXPECT_EQ(kpmo_cli_mfile_get_list_ret(c, nullptr, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "0\t");
    EXPECT_NE(access((base + "/f").c_str(), F_OK), 0);
    EXPECT_EQ(kpmo_cli_mfile_reserved(c), -1);
    EXPECT_EQ(kpmo_cli_mfile_close(c), 0);
    EXPECT_EQ(kpmo_cli_mfile_read_list(c, base.c_str(), "f\t4"), -1);
    EXPECT_EQ(err_.code, VERR_INVALID_HANDLE);
    kpmo_cli_exit(c);
}

} // namespace
