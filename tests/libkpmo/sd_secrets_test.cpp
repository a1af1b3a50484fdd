// The server's own secrets as the checks know them: a file by its inode
// whatever name reaches it (a hard link made after the record, a descriptor
// opened on another name), a truncating open refused before it truncates,
// and the process under /proc by each of its names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_secrets.h"
#include "rules_session.h"
#include "support/test_util.h"

namespace
{

// A logged-in writer without rules, with or without the shell right.
struct session : rules_session {
    explicit session(bool shell) : rules_session(nullptr, nullptr, shell ? "ws" : "w") {}
};

std::string refusal(const char *what)
{
    char text[256];
    snprintf(text, sizeof text, SD_MSG_SECRET_FMT, what);
    return text;
}

class Secrets : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char buf[SD_PATH_MAX];
        ASSERT_NE(realpath(dir_.path().c_str(), buf), nullptr);
        root_ = buf;
        conf_path_ = root_ + "/kpmo.ini";
        users_path_ = root_ + "/users.ini";
        ASSERT_TRUE(kp_test::write_file(conf_path_, "[kpmo]\npasswd=x\n"));
        ASSERT_TRUE(kp_test::write_file(users_path_, "[bob]\npasswd=y\n"));
        ASSERT_TRUE(kp_test::write_file(root_ + "/plain", "z"));
        sd_srv_conf_defaults(&srv_);
        sd_conf_set_str(&srv_.conf_file, conf_path_.c_str());
        sd_conf_set_str(&srv_.user_conf, users_path_.c_str());
        sd_secrets_record(&srv_);
    }
    void TearDown() override
    {
        sd_secrets_forget();
        sd_conf_free(&srv_);
    }

    kp_test::TempDir dir_{"secrets"};
    std::string root_, conf_path_, users_path_;
    sd_srv_conf_t srv_{};
};

TEST_F(Secrets, AFileIsKnownByItsInodeWhateverNameReachesIt)
{
    session bob(false), ann(true);
    // Made after the record: the inode, not the name list, decides.
    const std::string twin = root_ + "/twin.txt";
    ASSERT_EQ(link(users_path_.c_str(), twin.c_str()), 0);
    char canon[SD_PATH_MAX];
    verror_t err{};
    EXPECT_EQ(
        check_rule_allowed_2(bob.ctx.get(), twin.c_str(), SD_CHK_READ, canon, sizeof canon, &err),
        0);
    EXPECT_EQ(err.code, VERR_PERMISSION_DENIED);
    EXPECT_EQ(std::string(verror_msg(&err)), refusal("users file"));

    // What was opened is judged, not the name it was asked by.
    const int fd = open(twin.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sd_secret_fd_allowed(bob.ctx.get(), fd, (root_ + "/plain").c_str(), &err), 0);
    EXPECT_EQ(std::string(verror_msg(&err)), refusal("users file"));
    EXPECT_EQ(sd_secret_fd_allowed(ann.ctx.get(), fd, twin.c_str(), &err), 1);
    close(fd);

    // A truncating open is refused before the file is touched.
    const std::string before = kp_test::read_file(users_path_);
    EXPECT_EQ(sd_path_open(bob.ctx.get(), twin.c_str(), SD_CHK_READ | SD_CHK_WRITE,
                           O_WRONLY | O_TRUNC, 0, canon, sizeof canon, &err),
              -1);
    EXPECT_EQ(err.code, VERR_PERMISSION_DENIED);
    EXPECT_EQ(kp_test::read_file(users_path_), before);

    // The admin's job, and a file that is no secret.
    const int own = sd_path_open(ann.ctx.get(), twin.c_str(), SD_CHK_READ, O_RDONLY, 0, canon,
                                 sizeof canon, &err);
    EXPECT_GE(own, 0);
    if (own >= 0)
        close(own);
    const int plain =
        sd_path_open(bob.ctx.get(), (root_ + "/plain").c_str(), SD_CHK_READ | SD_CHK_WRITE,
                     O_WRONLY | O_TRUNC, 0, canon, sizeof canon, &err);
    EXPECT_GE(plain, 0) << verror_msg(&err);
    if (plain >= 0)
        close(plain);
    EXPECT_EQ(kp_test::read_file(root_ + "/plain"), "");
}

TEST_F(Secrets, AFileWrittenAnewIsKnownAfterTheNextRecord)
{
    session bob(false);
    // A save writes a new file and renames it over the old one.
    const std::string tmp = root_ + "/kpmo.ini.new";
    const std::string twin = root_ + "/conf-twin";
    ASSERT_TRUE(kp_test::write_file(tmp, "[kpmo]\npasswd=new\n"));
    ASSERT_EQ(rename(tmp.c_str(), conf_path_.c_str()), 0);
    ASSERT_EQ(link(conf_path_.c_str(), twin.c_str()), 0);
    sd_secrets_record(&srv_);
    verror_t err{};
    EXPECT_EQ(sd_secret_path_allowed(bob.ctx.get(), twin.c_str(), 0, &err), 0);
    EXPECT_EQ(std::string(verror_msg(&err)), refusal("configuration file"));
}

TEST_F(Secrets, TheProcessIsKnownByEachOfItsNames)
{
    session bob(false), ann(true);
    std::promise<pid_t> tid;
    std::promise<void> done;
    std::thread t([&] {
        tid.set_value(gettid());
        done.get_future().wait();
    });
    const std::string pid = std::to_string(getpid());
    const std::string other = std::to_string(tid.get_future().get());
    struct row {
        std::string path;
        u32 flags;
        bool own;
    };
    const row rows[] = {
        {"/proc/self/environ", SD_CHK_READ, true},
        {"/proc/self/maps", SD_CHK_READ, true},
        {"/proc/" + pid + "/mem", SD_CHK_READ, true},
        {"/proc/thread-self/environ", SD_CHK_READ, true},
        {"/proc/" + pid + "/task/" + other + "/environ", SD_CHK_READ, true},
        {"/proc/" + other + "/environ", SD_CHK_READ, true},
        {"/proc/self", SD_CHK_READ | SD_CHK_NOFOLLOW, true},
        {"/proc/self/root" + root_ + "/plain", SD_CHK_READ, false},
        {"/proc/cpuinfo", SD_CHK_READ, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        char canon[SD_PATH_MAX];
        verror_t err{};
        EXPECT_EQ(
            check_rule_allowed_2(bob.ctx.get(), r.path.c_str(), r.flags, canon, sizeof canon, &err),
            r.own ? 0 : 1);
        if (r.own) {
            EXPECT_EQ(std::string(verror_msg(&err)), refusal("process under /proc"));
        }
        EXPECT_EQ(
            check_rule_allowed_2(ann.ctx.get(), r.path.c_str(), r.flags, canon, sizeof canon, &err),
            1);
    }
    done.set_value();
    t.join();
}

} // namespace
