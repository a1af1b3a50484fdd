// The server's own secrets as the checks know them: a file by its inode
// whatever name reaches it (a hard link made after the record, a descriptor
// opened on another name), a file written anew at its name at once, the
// server's own copy while it saves, a truncating open refused before it
// truncates, the folders on the way to them, and the process under /proc
// by each of its names, on a procfs mounted at any time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libconf/conf.h"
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

TEST_F(Secrets, AFileWrittenAnewIsKnownAtOnceAndTheOldOneWhileItHasAName)
{
    session bob(false);
    // Linked before the edit: the old file, with the old passwords.
    const std::string before = root_ + "/conf-before";
    ASSERT_EQ(link(conf_path_.c_str(), before.c_str()), 0);
    // An edit as sed -i and editors save: a new file renamed over the old.
    const std::string tmp = root_ + "/kpmo.ini.new";
    ASSERT_TRUE(kp_test::write_file(tmp, "[kpmo]\npasswd=new\n"));
    ASSERT_EQ(rename(tmp.c_str(), conf_path_.c_str()), 0);
    const std::string after = root_ + "/conf-after";
    ASSERT_EQ(link(conf_path_.c_str(), after.c_str()), 0);
    for (const std::string &name : {after, before}) {
        SCOPED_TRACE(name);
        verror_t err{};
        EXPECT_EQ(sd_secret_path_allowed(bob.ctx.get(), name.c_str(), 0, &err), 0);
        EXPECT_EQ(std::string(verror_msg(&err)), refusal("configuration file"));
        const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sd_secret_fd_allowed(bob.ctx.get(), fd, (root_ + "/plain").c_str(), &err), 0);
        close(fd);
    }
}

// A watcher that looks in on a save while its copy lives.
struct save_look {
    static inline sd_ctx_t *user = nullptr;
    static inline std::string copy;
    static inline int at_begin = -1, at_made = -1, by_fd = -1;
    static void watch(int step, const char *path, const char *tmp, int fd)
    {
        sd_secrets_save_watch(step, path, tmp, fd);
        verror_t err{};
        if (step == CONF_SAVE_BEGIN) {
            // Before the copy is made: any name it may get.
            at_begin = sd_secret_path_allowed(user, (std::string(path) + "_x").c_str(), 0, &err);
        } else if (step == CONF_SAVE_MADE) {
            copy = tmp;
            at_made = sd_secret_path_allowed(user, tmp, 0, &err);
            by_fd = sd_secret_fd_allowed(user, fd, "/elsewhere", &err);
        }
    }
};

TEST_F(Secrets, TheServersOwnCopyIsSecretWhileItSaves)
{
    session bob(false), ann(true);
    for (sd_ctx_t *who : {bob.ctx.get(), ann.ctx.get()}) {
        SCOPED_TRACE(who == bob.ctx.get() ? "bob" : "ann");
        save_look::user = who;
        conf_set_save_watch(save_look::watch);
        conf_t *c = conf_load(conf_path_.c_str());
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(conf_set(c, "kpmo", "readonly", "1"), 0);
        EXPECT_EQ(conf_save(c), 0);
        conf_close(c);
        conf_set_save_watch(nullptr);
        const int want = who == bob.ctx.get() ? 0 : 1;
        EXPECT_EQ(save_look::at_begin, want);
        EXPECT_EQ(save_look::at_made, want);
        EXPECT_EQ(save_look::by_fd, want);
        // Gone with the save: the name is no secret any more.
        verror_t err{};
        EXPECT_EQ(sd_secret_path_allowed(who, save_look::copy.c_str(), 0, &err), 1);
    }
}

TEST_F(Secrets, AFolderOnTheWayToASecretIsNeitherRenamedNorRemoved)
{
    // The users file named through a link to its folder: the link is on
    // the way as well.
    const std::string real = root_ + "/real";
    const std::string alias = root_ + "/alias";
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(symlink(real.c_str(), alias.c_str()), 0);
    ASSERT_TRUE(kp_test::write_file(real + "/users.ini", "[bob]\npasswd=y\n"));
    sd_conf_set_str(&srv_.user_conf, (alias + "/users.ini").c_str());
    sd_secrets_record(&srv_);
    ASSERT_EQ(mkdir((root_ + "/beside").c_str(), 0755), 0);
    session bob(false), ann(true);
    const std::string above = "folder above its ";
    struct row {
        std::string path;
        std::string what; // "": allowed
    };
    const row rows[] = {
        {root_, above + "configuration file"},
        {real, above + "users file"},
        {alias, above + "users file"},
        {"/", above + "configuration file"},
        {root_ + "/beside", ""},
        {root_ + "/plain", ""},
        {root_ + "/missing", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        char canon[SD_PATH_MAX];
        verror_t err{};
        const u32 chk = SD_CHK_READ | SD_CHK_WRITE | SD_CHK_NOFOLLOW | SD_CHK_MOVE;
        EXPECT_EQ(
            check_rule_allowed_2(bob.ctx.get(), r.path.c_str(), chk, canon, sizeof canon, &err),
            r.what.empty() ? 1 : 0);
        if (!r.what.empty()) {
            EXPECT_EQ(std::string(verror_msg(&err)), refusal(r.what.c_str()));
        }
        // Without the move it is only looked at.
        EXPECT_EQ(check_rule_allowed_2(bob.ctx.get(), r.path.c_str(), chk & ~SD_CHK_MOVE, canon,
                                       sizeof canon, &err),
                  1);
        EXPECT_EQ(
            check_rule_allowed_2(ann.ctx.get(), r.path.c_str(), chk, canon, sizeof canon, &err), 1);
    }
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
    // A procfs mounted after the start, where the test may mount one.
    const std::string fresh = root_ + "/proc";
    ASSERT_EQ(mkdir(fresh.c_str(), 0755), 0);
    const bool mounted = mount("proc", fresh.c_str(), "proc", 0, nullptr) == 0;
    std::vector<row> rows = {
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
    if (mounted) {
        rows.insert(rows.end(), {
                                    {fresh + "/" + pid + "/environ", SD_CHK_READ, true},
                                    {fresh + "/self/maps", SD_CHK_READ, true},
                                    {fresh + "/thread-self/environ", SD_CHK_READ, true},
                                    {fresh + "/" + other + "/mem", SD_CHK_READ, true},
                                    {fresh + "/" + pid + "/task/" + other, SD_CHK_READ, true},
                                    {fresh + "/cpuinfo", SD_CHK_READ, false},
                                    {fresh + "/1/cmdline", SD_CHK_READ, getpid() == 1},
                                });
    }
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
    if (mounted) {
        EXPECT_EQ(umount(fresh.c_str()), 0);
    }
}

} // namespace
