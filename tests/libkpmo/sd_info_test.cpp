// The SMART runner with a session's rights: the device-list right, and the
// user's path rules judged on the canonical path, which is what the tool
// gets. The tool is a stub that records its words.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/cmd_info/sd_info.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_secrets.h"
#include "libsmctl/smctl.h"
#include "support/test_util.h"

namespace
{

struct ctx_free {
    void operator()(sd_ctx_t *c) const
    {
        free(c);
    }
};

struct SmartSession : ::testing::Test {
    kp_test::TempDir tmp{"sdsmart"};
    std::string root, record;
    std::unique_ptr<sd_ctx_t, ctx_free> ctx{static_cast<sd_ctx_t *>(calloc(1, sizeof(sd_ctx_t)))};
    sd_user_conf_t uc{};

    void SetUp() override
    {
        sd_srv_conf_defaults(&g_srv_conf);
        char buf[SD_PATH_MAX];
        ASSERT_NE(realpath(tmp.path().c_str(), buf), nullptr);
        root = buf;
        record = root + "/args.txt";
        std::filesystem::create_directories(root + "/devs/by-id");
        std::filesystem::create_directories(root + "/secret");
        std::filesystem::create_directories(root + "/bin");
        ASSERT_TRUE(kp_test::write_file(root + "/devs/sdq", "disk"));
        ASSERT_TRUE(kp_test::write_file(root + "/secret/sdz", "disk"));
        ASSERT_EQ(symlink("../sdq", (root + "/devs/by-id/ata-Q").c_str()), 0);
        ASSERT_EQ(symlink("../../secret/sdz", (root + "/devs/by-id/ata-Z").c_str()), 0);
        const std::string tool = root + "/bin/smartctl";
        ASSERT_TRUE(kp_test::write_file(tool, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' "
                                              "\"$a\"; done > '" +
                                                  record + "'\necho ok\n"));
        ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
        ASSERT_EQ(smctl_set_tool_path(tool.c_str()), 0);
        ctx->logged_in = 1;
        ctx->user = &uc;
        uc.rules = path_rules_new((root + "/devs/").c_str(), nullptr);
        ASSERT_NE(uc.rules, nullptr);
    }
    void TearDown() override
    {
        smctl_set_tool_path(nullptr);
        path_rules_free(uc.rules);
    }

    std::vector<std::string> words()
    {
        if (access(record.c_str(), F_OK) != 0)
            return {"<not run>"};
        std::vector<std::string> w = kp_test::read_lines(record);
        unlink(record.c_str());
        return w;
    }
};

TEST_F(SmartSession, DeviceListRightAndPathRulesOnTheCanonicalPath)
{
    struct Case {
        u8 lsblk_enable;
        std::string args;
        int code;
        std::vector<std::string> argv;
    };
    const std::vector<std::string> not_run = {"<not run>"};
    const std::vector<Case> cases = {
        {1, "-a @/devs/sdq", 0, {"-a", "@/devs/sdq"}},
        {1, "-i @/devs/by-id/ata-Q", 0, {"-i", "@/devs/sdq"}},
        {1, "-i @/devs/by-id/ata-Z", -10, not_run},
        {1, "-i @/devs/../secret/sdz", -10, not_run},
        {1, "-i /etc/passwd", -10, not_run},
        {1, "-s on @/devs/sdq", -37, not_run},
        {0, "-a @/devs/sdq", -10, not_run},
    };
    auto at = [this](std::string s) {
        for (size_t p; (p = s.find('@')) != std::string::npos;)
            s.replace(p, 1, root);
        return s;
    };
    for (const Case &c : cases) {
        uc.lsblk_enable = c.lsblk_enable;
        char out[64];
        u32 size = sizeof(out);
        verror_t err = {};
        const std::string args = at(c.args);
        EXPECT_EQ(sd_smart_run(ctx.get(), args.c_str(), out, &size, &err), c.code ? -1 : 0) << args;
        EXPECT_EQ(err.code, c.code) << args << ": " << err.message;
        std::vector<std::string> want;
        for (const std::string &w : c.argv)
            want.push_back(at(w));
        EXPECT_EQ(words(), want) << args;
    }
}

} // namespace
