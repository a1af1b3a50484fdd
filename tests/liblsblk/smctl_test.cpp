// The SMART runner against a stub smartctl that records the words it got,
// and against the real smartctl when one is installed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "libsmctl/smctl.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

using kp_test::TempDir;
using kp_test::write_file;

// PATH for one test, put back afterwards.
struct PathEnv {
    std::string old;
    explicit PathEnv(const std::string &v)
    {
        const char *p = getenv("PATH");
        old = p ? p : "";
        setenv("PATH", v.c_str(), 1);
    }
    ~PathEnv() { setenv("PATH", old.c_str(), 1); }
};

struct Stub : ::testing::Test {
    TempDir tmp{"smctl"};
    std::string tool, record;

    // A smartctl that writes each argument on a line of its own into record.
    void make_stub(const std::string &dir, const std::string &body)
    {
        std::filesystem::create_directories(dir);
        const std::string p = dir + "/smartctl";
        ASSERT_TRUE(write_file(p, "#!/bin/sh\n"
                                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                      record + "'\n" + body));
        ASSERT_EQ(chmod(p.c_str(), 0755), 0);
    }
    void SetUp() override
    {
        record = tmp.path() + "/args.txt";
        tool = tmp.path() + "/bin/smartctl";
        make_stub(tmp.path() + "/bin", "echo \"stub out $#\"\necho 'stub err' >&2\n");
        ASSERT_EQ(smctl_set_tool_path(tool.c_str()), 0);
    }
    void TearDown() override { smctl_set_tool_path(nullptr); }

    // The words the stub got; {"<not run>"} when it did not run.
    std::vector<std::string> words()
    {
        if (access(record.c_str(), F_OK) != 0)
            return {"<not run>"};
        std::vector<std::string> w = kp_test::read_lines(record);
        unlink(record.c_str());
        return w;
    }
};

const std::vector<std::string> kNotRun = {"<not run>"};

TEST_F(Stub, OnlyReadingOptionsAndOneAbsoluteDeviceReachTheTool)
{
    struct Case {
        std::string args;
        int code; // verr code; 0: ran
        std::vector<std::string> argv;
    };
    const std::vector<Case> cases = {
        {"-a /dev/sda", 0, {"-a", "/dev/sda"}},
        {"  -i\t-H   /dev/nvme0n1 ", 0, {"-i", "-H", "/dev/nvme0n1"}},
        {"-d sat -l selftest /dev/sda", 0, {"-d", "sat", "-l", "selftest", "/dev/sda"}},
        {"--log=xerror,error --json=c -dsat /dev/sdb",
         0,
         {"--log=xerror,error", "--json=c", "-d", "sat", "/dev/sdb"}},
        {"--device megaraid,3 -x /dev/sdc", 0, {"--device=megaraid,3", "-x", "/dev/sdc"}},
        {"--version", 0, {"--version"}},
        // No shell: the text stays one word, deleted separators and all.
        {"-x /dev/$(touch${IFS}PWNED)`id`", 0, {"-x", "/dev/$(touch${IFS}PWNED)`id`"}},
        {"-x /dev/vd;a", 0, {"-x", "/dev/vda"}},
        {"-x /dev/vd&&a||b\r\n", 0, {"-x", "/dev/vdab"}},
        // A second device (what "; reboot" leaves behind) is refused.
        {"-a /dev/sda; reboot", -2, kNotRun},
        // Options that change the device, or read files, are refused.
        {"-s on /dev/sda", -37, kNotRun},
        {"--smart=off /dev/sda", -37, kNotRun},
        {"-t short /dev/sda", -37, kNotRun},
        {"-X /dev/sda", -37, kNotRun},
        {"--set=standby,now /dev/sda", -37, kNotRun},
        {"-B /etc/passwd /dev/sda", -37, kNotRun},
        {"-l scterc,70,70 /dev/sda", -37, kNotRun},
        {"-l sasphy,reset /dev/sda", -37, kNotRun},
        {"-d intelliprop,1 /dev/sda", -37, kNotRun},
        {"-iH /dev/sda", -37, kNotRun},
        {"-d", -37, kNotRun},
        {"-a sda", -104, kNotRun},
        {"-a ../dev/sda", -104, kNotRun},
        {"-a \"/dev/sda\"", -2, kNotRun},
    };
    for (const Case &c : cases) {
        char out[256] = "x";
        u32 size = sizeof(out);
        verror_t err = {};
        const int rc = smctl_run_cmd(c.args.c_str(), out, &size, &err);
        EXPECT_EQ(rc, c.code == 0 ? 0 : -1) << c.args << ": " << err.message;
        EXPECT_EQ(err.code, c.code) << c.args << ": " << err.message;
        EXPECT_EQ(words(), c.argv) << c.args;
        if (c.code == 0) {
            EXPECT_EQ(std::string(out), "stub out " + std::to_string(c.argv.size()) + "\n");
            EXPECT_EQ(size, strlen(out) + 1);
            EXPECT_STREQ(err.message, "stub err");
        } else {
            EXPECT_STREQ(out, "");
        }
    }
    EXPECT_FALSE(std::filesystem::exists("PWNED"));
}

TEST_F(Stub, UserRightsAndPathRulesAreChecked)
{
    // Rules of a made-up user: /dev/sd* only; by-id links lead to the disk.
    auto rules = [](void *, const char *path, char *canon, u32 size, verror_t *err) -> int {
        std::string p = path;
        if (p == "/dev/disk/by-id/ata-X")
            p = "/dev/sdq";
        if (p.rfind("/dev/sd", 0) != 0) {
            VERROR_SET(err, -10, "Permission denied (blocked by rule)");
            return 0;
        }
        snprintf(canon, size, "%s", p.c_str());
        return 1;
    };
    struct Case {
        int may_list;
        std::string args;
        int code;
        std::vector<std::string> argv;
        const char *msg;
    };
    const std::vector<Case> cases = {
        {1, "-a /dev/sda", 0, {"-a", "/dev/sda"}, "stub err"},
        {1, "-a /dev/disk/by-id/ata-X", 0, {"-a", "/dev/sdq"}, "stub err"},
        {1, "-a /dev/nvme0n1", -10, kNotRun, "Permission denied (blocked by rule)"},
        {0, "-a /dev/sda", -10, kNotRun, "Permission denied (blocked by config)"},
        {0, "--version", -10, kNotRun, "Permission denied (blocked by config)"},
        {1, "--scan", 0, {"--scan"}, "stub err"},
    };
    for (const Case &c : cases) {
        smctl_access_t acc = {c.may_list, rules, nullptr};
        char out[256];
        u32 size = sizeof(out);
        verror_t err = {};
        EXPECT_EQ(smctl_run_cmd2(c.args.c_str(), &acc, out, &size, &err), c.code == 0 ? 0 : -1)
            << c.args;
        EXPECT_EQ(err.code, c.code) << c.args;
        EXPECT_STREQ(err.message, c.msg) << c.args;
        EXPECT_EQ(words(), c.argv) << c.args;
    }
}

TEST_F(Stub, FailureWithoutOutputCarriesTheToolsErrorText)
{
    make_stub(tmp.path() + "/bin", "echo 'no such device' >&2\nexit 2\n");
    char out[64];
    u32 size = sizeof(out);
    verror_t err = {};
    EXPECT_EQ(smctl_run_cmd("-i /dev/sdz", out, &size, &err), -1);
    EXPECT_NE(err.code, 0);
    EXPECT_NE(std::string(err.message).find("no such device"), std::string::npos) << err.message;
    EXPECT_EQ(words(), (std::vector<std::string>{"-i", "/dev/sdz"}));

    // Output wins over the exit status; a small buffer gets a cut copy.
    make_stub(tmp.path() + "/bin", "echo 'health: FAILED'\nexit 8\n");
    size = 8;
    EXPECT_EQ(smctl_run_cmd("-H /dev/sdz", out, &size, &err), 0);
    EXPECT_STREQ(out, "health:");
    EXPECT_EQ(size, 8u);
}

TEST_F(Stub, ToolIsFoundByAbsolutePathOnlyNeverInTheWorkingFolder)
{
    smctl_set_tool_path(nullptr);
    // The stub's folder named relative to the working folder, and as "" and
    // "." when the working folder is that folder's parent: none is used.
    std::error_code ec;
    const std::string rel = std::filesystem::relative(tmp.path() + "/bin", ec).string();
    ASSERT_FALSE(rel.empty());
    char found[4096] = "";
    {
        PathEnv env(rel + "::.:/kpmo-no-such-dir");
        EXPECT_EQ(smctl_find_tool(found, sizeof(found)), -1) << found;
        char out[64];
        u32 size = sizeof(out);
        verror_t err = {};
        EXPECT_EQ(smctl_run_cmd("-a /dev/sda", out, &size, &err), -1);
        EXPECT_EQ(err.code, -102) << err.message;
        EXPECT_EQ(words(), kNotRun);
    }
    {
        PathEnv env("/kpmo-no-such-dir:" + tmp.path() + "/bin");
        ASSERT_EQ(smctl_find_tool(found, sizeof(found)), 0);
        EXPECT_EQ(std::string(found), tool);
    }
    // A configured path must be absolute.
    EXPECT_EQ(smctl_set_tool_path("bin/smartctl"), -1);
}

// The machine's own smartctl, found where root's search path would find it.
struct SmctlReal : ::testing::Test {
    PathEnv env{std::string(getenv("PATH") ? getenv("PATH") : "") + ":/usr/sbin:/sbin"};
    char found[4096] = "";

    void SetUp() override
    {
        if (smctl_find_tool(found, sizeof(found)) != 0)
            GTEST_SKIP() << "smartmontools is not installed";
    }
};

TEST_F(SmctlReal, VersionMatchesTheInstalledTool)
{
    char out[8192];
    u32 size = sizeof(out);
    verror_t err = {};
    ASSERT_EQ(smctl_run_cmd("--version", out, &size, &err), 0) << err.message;
    const auto ref = kp_test::run({found, "--version"});
    ASSERT_TRUE(ref.exited(0)) << ref.out;
    const std::string first = ref.out.substr(0, ref.out.find('\n'));
    EXPECT_EQ(std::string(out).substr(0, std::string(out).find('\n')), first);
    EXPECT_NE(first.find("smartctl"), std::string::npos) << first;
}

// A device the tool cannot use: it fails (exit status 1) but explains why
// on its standard output, and that text comes back as the answer.
TEST_F(SmctlReal, AFailingRunStillAnswersTheToolsText)
{
    char out[8192];
    u32 size = sizeof(out);
    verror_t err = {};
    ASSERT_EQ(smctl_run_cmd("-i /dev/null", out, &size, &err), 0) << err.message;
    const auto ref = kp_test::run({found, "-i", "/dev/null"});
    ASSERT_TRUE(ref.exited(1)) << ref.out;
    EXPECT_EQ(std::string(out), ref.out);
    EXPECT_EQ(size, strlen(out) + 1);
    EXPECT_NE(ref.out.find("/dev/null: Unable to detect device type"), std::string::npos)
        << ref.out;
}

} // namespace
