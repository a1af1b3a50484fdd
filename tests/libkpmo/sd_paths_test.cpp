// Paths are opened, not re-named: block names parsed once and judged on
// what the block layer finally opens, the check-then-open race closed by
// opening the canonical path without following links, rules canonicalised
// at load, and listings that hide what the rules deny.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <set>
#include <thread>

#include "libblock/bd.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_vfile.h"
#include "libpal/basic/pl_alloc.h"
#include "rules_session.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

// allow and deny are lists of rules, empty for none.
struct session : rules_session {
    session(const std::string &allow, const std::string &deny, bool write)
        : rules_session(allow.empty() ? nullptr : allow.c_str(),
                        deny.empty() ? nullptr : deny.c_str(), write ? "w" : "")
    {
    }
};

std::string slurp(int fd)
{
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)n);
    return s;
}

class Paths : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        sd_srv_conf_defaults(&g_srv_conf);
        vf_init();
        char buf[SD_PATH_MAX];
        ASSERT_NE(realpath(tmp.path().c_str(), buf), nullptr);
        root = buf;
        for (const char *d : {"/ok", "/ok/sub", "/no"})
            ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
        kp_test::write_file(root + "/ok/a", "allowed");
        kp_test::write_file(root + "/no/secret", "DENIED");
        ASSERT_EQ(symlink((root + "/no").c_str(), (root + "/ok/to_no").c_str()), 0);
    }
    void TearDown() override { sd_srv_conf_defaults(&g_srv_conf); }

    // The block open of name under the session's rules: its bytes, or its
    // error record when it fails.
    std::string bd_read_all(session &s, const std::string &name, u32 flags, verror_t *err)
    {
        const bd_access_t acc = sd_bd_access(s.ctx.get());
        bd_dev_t *dev = bd_open3(name.c_str(), flags, nullptr, &acc, err);
        if (dev == nullptr)
            return "";
        char buf[64] = {};
        const int n = bd_pread(dev, buf, sizeof buf - 1, 0);
        bd_close(dev);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }

    kp_test::TempDir tmp{"paths"};
    std::string root;
};

// H0: the text after '?' is options, whatever it holds; the driver's path
// is what the rules judge and what is opened.
TEST_F(Paths, BlockNameIsParsedOnceAndJudgedOnWhatOpens)
{
    session s(root + "/ok/", "", true);
    const std::string secret = root + "/no/secret";
    const struct {
        std::string name;
        u32 flags;
        int status; // 0: opens and reads "allowed"
    } rows[] = {
        {root + "/ok/a?x=y://h" + secret + "?", OS_PF_RO | OS_PF_BDEV, 0},
        {"file://" + root + "/ok/a?x=y://h" + secret + "?", OS_PF_RO | OS_PF_BDEV, 0},
        {root + "/ok/a?x=y:\\\\h" + secret, OS_PF_RO | OS_PF_BDEV, 0},
        {root + "/ok/a?x=y://h" + secret + "&flags=rw", OS_PF_RO | OS_PF_BDEV, 0},
        {secret + "?x=y://h" + root + "/ok/a", OS_PF_RO | OS_PF_BDEV, VERR_PERMISSION_DENIED},
        {root + "/ok/to_no/secret", OS_PF_RO | OS_PF_BDEV, VERR_PERMISSION_DENIED},
        {root + "/ok/to_no/secret", OS_PF_RO, VERR_PERMISSION_DENIED},
        {"dev://umem_disk?size=1M", OS_PF_RO | OS_PF_BDEV, VERR_PERMISSION_DENIED},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        verror_t err{};
        const std::string got = bd_read_all(s, r.name, r.flags, &err);
        EXPECT_EQ(err.code, r.status) << verror_msg(&err);
        if (r.status == 0) {
            EXPECT_EQ(got, "allowed");
        }
        EXPECT_EQ(got.find("DENIED"), std::string::npos);
    }
    // Created where the text plainly says, nowhere else.
    verror_t err{};
    const bd_access_t acc = sd_bd_access(s.ctx.get());
    bd_dev_t *dev = bd_open3((root + "/ok/new.img?x=y://h" + root + "/no/made?").c_str(),
                             OS_PF_RW | OS_PF_CREAT | OS_PF_BDEV, nullptr, &acc, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    bd_close(dev);
    EXPECT_EQ(access((root + "/ok/new.img").c_str(), F_OK), 0);
    EXPECT_NE(access((root + "/no/made").c_str(), F_OK), 0);
    // Missing folders of an allowed file are made; not through a link.
    dev = bd_open3((root + "/ok/d1/d2/c.img").c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_BDEV, nullptr,
                   &acc, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    bd_close(dev);
    EXPECT_EQ(access((root + "/ok/d1/d2/c.img").c_str(), F_OK), 0);
    EXPECT_EQ(bd_open3((root + "/ok/to_no/d3/c.img").c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_BDEV,
                       nullptr, &acc, &err),
              nullptr);
    EXPECT_NE(access((root + "/no/d3").c_str(), F_OK), 0);

    // A user without the write right gets no write through the flags option.
    session ro(root + "/ok/", "", false);
    const bd_access_t racc = sd_bd_access(ro.ctx.get());
    dev = bd_open3((root + "/ok/a?flags=rw").c_str(), OS_PF_RO | OS_PF_BDEV, nullptr, &racc, &err);
    ASSERT_NE(dev, nullptr);
    char x[1] = {'X'};
    EXPECT_EQ(bd_pwrite(dev, x, 1, 0), -1);
    bd_close(dev);
    dev = bd_open3("dev://umem_disk?size=1M", OS_PF_RW | OS_PF_BDEV, nullptr, &racc, &err);
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(err.code, VERR_WRITE_PROTECT);
}

// No key= value in the error text or in the log line of a failed open.
TEST_F(Paths, FailedBlockOpenShowsNoKey)
{
    session s(root + "/ok/", "", false);
    LogCapture cap;
    for (const std::string &name :
         {root + "/ok/missing?key=SECRETKEY1&x=y://h/b", root + "/no/x?key=SECRETKEY1",
          root + "/ok/missing?a=b:\\\\h/c&key=SECRETKEY1"}) {
        SCOPED_TRACE(name);
        verror_t err{};
        EXPECT_EQ(bd_read_all(s, name, OS_PF_RO | OS_PF_BDEV, &err), "");
        EXPECT_NE(err.code, 0);
        EXPECT_EQ(strstr(verror_msg(&err), "SECRETKEY1"), nullptr) << verror_msg(&err);
    }
    EXPECT_FALSE(cap.contains("SECRETKEY1"));
}

// H4: a name swapped between a file and a link to a denied file while it
// is opened in a loop never yields the denied bytes.
TEST_F(Paths, SwapToLinkNeverReachesTheDeniedFile)
{
    session s(root + "/ok/", "", false);
    const std::string target = root + "/ok/race";
    const std::string as_file = root + "/ok/.race_file", as_link = root + "/ok/.race_link";
    kp_test::write_file(target, "allowed");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) {
            unlink(as_link.c_str());
            if (symlink((root + "/no/secret").c_str(), as_link.c_str()) == 0)
                rename(as_link.c_str(), target.c_str());
            kp_test::write_file(as_file, "allowed");
            rename(as_file.c_str(), target.c_str());
        }
    });
    int opened = 0;
    bool leaked = false;
    for (int i = 0; i < 3000 && !leaked; i++) {
        char canon[SD_PATH_MAX];
        verror_t err{};
        const int fd = sd_path_open(s.ctx.get(), target.c_str(), SD_CHK_READ, O_RDONLY, 0, canon,
                                    sizeof canon, &err);
        if (fd < 0)
            continue;
        opened++;
        const std::string got = slurp(fd);
        close(fd);
        leaked = got == "DENIED";
    }
    stop = true;
    swapper.join();
    EXPECT_FALSE(leaked);
    EXPECT_GT(opened, 0);
}

TEST_F(Paths, OpenStatAndListGoThroughOneCheckedOpen)
{
    session s(root + "/ok/", "", false);
    char canon[SD_PATH_MAX];
    verror_t err{};
    // lstat form: the link itself, never its target.
    int fd = sd_path_open(s.ctx.get(), (root + "/ok/to_no").c_str(), SD_CHK_READ | SD_CHK_NOFOLLOW,
                          O_PATH, 0, canon, sizeof canon, &err);
    ASSERT_GE(fd, 0) << verror_msg(&err);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    close(fd);
    EXPECT_EQ(sd_path_open(s.ctx.get(), (root + "/ok/to_no").c_str(), SD_CHK_READ, O_PATH, 0, canon,
                           sizeof canon, &err),
              -1);
    EXPECT_EQ(err.code, VERR_PERMISSION_DENIED);
    EXPECT_STREQ(canon, "");
    // A FIFO opened for reading does not wait for a writer.
    ASSERT_EQ(mkfifo((root + "/ok/fifo").c_str(), 0600), 0);
    fd = sd_path_open(s.ctx.get(), (root + "/ok/fifo").c_str(), SD_CHK_READ, O_RDONLY, 0, canon,
                      sizeof canon, &err);
    ASSERT_GE(fd, 0) << verror_msg(&err);
    close(fd);
    // The file layer's own rows are left to it, by name.
    session all("/", "", false);
    EXPECT_EQ(sd_path_open(all.ctx.get(), "/dev/null", SD_CHK_READ | SD_CHK_ROWS, O_RDONLY, 0,
                           canon, sizeof canon, &err),
              SD_PATH_BY_NAME);
    EXPECT_STREQ(canon, "/dev/null");
}

// M1: a deny rule written through a link denies what the link leads to.
TEST_F(Paths, RulesAreCanonicalisedAtLoad)
{
    ASSERT_EQ(symlink((root + "/ok").c_str(), (root + "/okl").c_str()), 0);
    LogCapture cap;
    session s(root + "/", root + "/okl/sub/," + root + "/okl/*.key", false);
    EXPECT_TRUE(cap.contains((root + "/okl/sub").c_str()));
    kp_test::write_file(root + "/ok/sub/f", "x");
    kp_test::write_file(root + "/ok/k.key", "x");
    const struct {
        std::string path;
        int ok;
    } rows[] = {
        {root + "/ok/sub/f", 0},  {root + "/okl/sub/f", 0}, {root + "/ok/k.key", 0},
        {root + "/okl/k.key", 0}, {root + "/ok/a", 1},      {root + "/okl/a", 1},
    };
    for (const auto &r : rows) {
        char canon[SD_PATH_MAX];
        verror_t err{};
        EXPECT_EQ(check_rule_allowed_2(s.ctx.get(), r.path.c_str(), SD_CHK_READ, canon,
                                       sizeof canon, &err),
                  r.ok)
            << r.path;
    }
    char *dump = path_rules_dump(s.uc.rules, "u");
    ASSERT_NE(dump, nullptr);
    EXPECT_NE(strstr(dump, (root + "/ok/sub]").c_str()), nullptr) << dump;
    EXPECT_NE(strstr(dump, (root + "/ok/*.key]").c_str()), nullptr) << dump;
    os_free(dump);
}

TEST_F(Paths, ListingsHideDeniedEntries)
{
    kp_test::write_file(root + "/ok/k.key", "x");
    ASSERT_EQ(symlink((root + "/no/secret").c_str(), (root + "/ok/to_secret").c_str()), 0);
    ASSERT_EQ(symlink((root + "/ok/a").c_str(), (root + "/ok/to_a").c_str()), 0);
    session s(root + "/ok/", root + "/ok/*.key", false);
    os_dir_t *dir = os_opendir((root + "/ok").c_str());
    ASSERT_NE(dir, nullptr);
    std::set<std::string> shown;
    while (os_dirent_t *e = os_readdir(dir))
        if (sd_rules_entry_visible(s.ctx.get(), os_dir_get_path(dir), e))
            shown.insert(e->name);
    os_closedir(dir);
    EXPECT_EQ(shown, (std::set<std::string>{".", "..", "a", "sub", "to_a"}));
}

} // namespace
