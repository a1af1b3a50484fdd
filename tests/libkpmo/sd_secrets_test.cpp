// The server's own secrets as the check knows them: a file by its inode
// whatever name reaches it (a hard link made after the record, a descriptor
// opened on another name), a file written anew at its name at once, the way
// to a name through every link (a deploy's switch), the folder that holds a
// secret refused whole (the server's own copy while it saves with it), a
// version that leaves the name followed, a file kept open judged at every
// use, the folders on the way to them, where nothing is made and nothing
// changes,
// the certificate and the lock, read but never changed, and the process
// under /proc by each of its names. Random changes on the way (renames,
// link switches, backups, saves, hard links, bind mounts) are judged as a
// fresh walk judges them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libconf/conf.h"
#include "libpal/basic/pl_fault.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_secrets.h"
#include "libpal/os/os_at.h"
#include "rules_session.h"
#include "support/test_util.h"

// A test may have the next operator new of its thread fail: the n-th from
// when t_new_fails_in is set to n. Every other goes on to the allocator the
// binary would have had (the sanitizer's, with its checks).
thread_local int t_new_fails_in = 0;

void *operator new(size_t n)
{
    if (t_new_fails_in > 0 && --t_new_fails_in == 0)
        throw std::bad_alloc();
    using new_fn = void *(*)(size_t);
    static const new_fn next = reinterpret_cast<new_fn>(dlsym(RTLD_NEXT, "_Znwm"));
    return next(n);
}

namespace
{

constexpr u32 R = SD_CHK_READ;
constexpr u32 W = SD_CHK_READ | SD_CHK_WRITE;
constexpr u32 WL = W | SD_CHK_NOFOLLOW;
constexpr u32 MV = WL | SD_CHK_MOVE;
constexpr u32 META = WL | SD_CHK_META;

// The descriptors of this process open on the file of st: looked at by
// their /proc names, not used, since the watch's thread opens and closes
// its own meanwhile.
int open_on(const struct stat &of)
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (const dirent *e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] != '.' &&
            stat((std::string("/proc/self/fd/") + e->d_name).c_str(), &st) == 0 &&
            st.st_dev == of.st_dev && st.st_ino == of.st_ino)
            n++;
    }
    closedir(d);
    return n;
}

// Whether cond holds within 30 s: what a thread of the watch does in the
// background (a record built, a version let go of) is waited for.
bool eventually(const std::function<bool()> &cond)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A logged-in writer without rules, with or without the shell right.
struct session : rules_session {
    explicit session(bool shell) : rules_session(nullptr, nullptr, shell ? "ws" : "w") {}
};

std::string leaf_of_test(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

std::string folder_of_test(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

std::string refusal(const std::string &what)
{
    char text[256];
    snprintf(text, sizeof text, SD_MSG_SECRET_FMT, what.c_str());
    return text;
}

// The path check of chk: "" allowed, else the refusal's text.
std::string path_check(sd_ctx_t *c, const std::string &path, u32 chk)
{
    char canon[SD_PATH_MAX];
    verror_t err{};
    if (check_rule_allowed_2(c, path.c_str(), chk, canon, sizeof canon, &err))
        return "";
    return verror_msg(&err);
}

// A checked open of path with flags: "" opened, else the refusal's text.
std::string opens(sd_ctx_t *c, const std::string &path, u32 chk = R, int flags = O_RDONLY)
{
    char canon[SD_PATH_MAX];
    verror_t err{};
    const int fd = sd_path_open(c, path.c_str(), chk, flags, 0644, canon, sizeof canon, &err);
    if (fd < 0)
        return verror_msg(&err);
    close(fd);
    return "";
}

// The check of fd as opened on canon: "" allowed, else the refusal's text.
std::string fd_check(sd_ctx_t *c, int fd, const std::string &canon, sd_secret_intent_t intent)
{
    sd_secret_of_t what;
    sd_secret_of_fd(&what, fd, nullptr, canon.c_str(), 0);
    verror_t err{};
    return sd_secret_check(c, &what, intent, &err) ? "" : verror_msg(&err);
}

// The check of a file kept open: "" allowed, else the refusal's text.
std::string kept_check(sd_ctx_t *c, sd_secret_kept_t *k, sd_secret_intent_t intent)
{
    verror_t err{};
    return sd_secret_check_kept(c, k, intent, &err) ? "" : verror_msg(&err);
}

// The check of what a listing of the folder open at dfd opened at fd (st
// its fstat), as a listing that hashes it asks.
int listed_check(sd_ctx_t *c, int dfd, int fd, const struct stat &st,
                 sd_secret_intent_t intent = SD_SECRET_READ)
{
    struct stat dir_st;
    EXPECT_EQ(fstat(dfd, &dir_st), 0);
    sd_secret_of_t what;
    sd_secret_of_entry(&what, &st, &dir_st, -1, nullptr, 0);
    what.fd = fd;
    return sd_secret_check(c, &what, intent, nullptr);
}

// Whether a listing of folder may hash its entry name.
bool hashed(sd_ctx_t *c, const std::string &folder, const char *name)
{
    const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = openat(dfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {
    };
    EXPECT_EQ(fstat(fd, &st), 0) << folder << "/" << name;
    const int r = listed_check(c, dfd, fd, st);
    close(fd);
    close(dfd);
    return r != 0;
}

class Secrets : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char buf[SD_PATH_MAX];
        ASSERT_NE(realpath(dir_.path().c_str(), buf), nullptr);
        root_ = buf;
        conf_ = root_ + "/conf";
        pub_ = root_ + "/pub";
        ASSERT_EQ(mkdir(conf_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(pub_.c_str(), 0755), 0);
        conf_path_ = conf_ + "/kpmo.ini";
        users_path_ = conf_ + "/users.ini";
        plain_ = pub_ + "/plain";
        ASSERT_TRUE(kp_test::write_file(conf_path_, "[kpmo]\npasswd=x\n"));
        ASSERT_TRUE(kp_test::write_file(users_path_, "[bob]\npasswd=y\n"));
        ASSERT_TRUE(kp_test::write_file(plain_, "z"));
        sd_srv_conf_defaults(&srv_);
        sd_conf_set_str(&srv_.conf_file, conf_path_.c_str());
        sd_conf_set_str(&srv_.user_conf, users_path_.c_str());
        sd_secrets_record(&srv_);
    }
    void TearDown() override
    {
        for (u32 i = 0; i < SD_OWN_FILES; i++)
            sd_secrets_set_own_file(i, nullptr);
        sd_secrets_forget();
        sd_conf_free(&srv_);
    }
    // An edit as sed -i and editors save: a new file renamed over the old.
    static void save(const std::string &path, const std::string &text)
    {
        ASSERT_TRUE(kp_test::write_file(path + ".new", text));
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    }

    kp_test::TempDir dir_{"secrets"};
    std::string root_, conf_, pub_, conf_path_, users_path_, plain_;
    sd_srv_conf_t srv_{};
};

TEST_F(Secrets, AFileIsKnownByItsInodeWhateverNameReachesIt)
{
    session bob(false), ann(true);
    // Made after the record: the inode, not the name list, decides.
    const std::string twin = pub_ + "/twin.txt";
    ASSERT_EQ(link(users_path_.c_str(), twin.c_str()), 0);
    EXPECT_EQ(path_check(bob.ctx.get(), twin, R), refusal("users file"));

    // What was opened is judged, not the name it was asked by.
    const int fd = open(twin.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd_check(bob.ctx.get(), fd, plain_, SD_SECRET_READ), refusal("users file"));
    EXPECT_EQ(fd_check(ann.ctx.get(), fd, twin, SD_SECRET_READ), "");
    close(fd);

    // A truncating open is refused before the file is touched.
    const std::string before = kp_test::read_file(users_path_);
    EXPECT_EQ(opens(bob.ctx.get(), twin, W, O_WRONLY | O_TRUNC), refusal("users file"));
    EXPECT_EQ(kp_test::read_file(users_path_), before);

    // The admin's job, and a file that is no secret.
    EXPECT_EQ(opens(ann.ctx.get(), twin), "");
    EXPECT_EQ(opens(bob.ctx.get(), plain_, W, O_WRONLY | O_TRUNC), "");
    EXPECT_EQ(kp_test::read_file(plain_), "");
}

TEST_F(Secrets, AFileWrittenAnewIsKnownAtOnceAndTheOldOneWhileItHasAName)
{
    session bob(false);
    // Linked before the edit: the old file, with the old passwords.
    const std::string before = pub_ + "/conf-before";
    ASSERT_EQ(link(conf_path_.c_str(), before.c_str()), 0);
    save(conf_path_, "[kpmo]\npasswd=new\n");
    const std::string after = pub_ + "/conf-after";
    ASSERT_EQ(link(conf_path_.c_str(), after.c_str()), 0);
    for (const std::string &name : {after, before}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(path_check(bob.ctx.get(), name, W), refusal("configuration file"));
        const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fd_check(bob.ctx.get(), fd, plain_, SD_SECRET_READ),
                  refusal("configuration file"));
        close(fd);
    }
}

// Every entry of the folder that holds a secret is refused, whatever it is
// (a copy another program left, a file of the admin's), but for the names a
// listing shows, a subfolder entered and a public file read.
TEST_F(Secrets, TheFolderOfASecretIsRefusedWhole)
{
    const std::string crt = conf_ + "/kpmo.crt", sub = conf_ + "/sub";
    ASSERT_TRUE(kp_test::write_file(crt, "-----BEGIN CERTIFICATE-----\n"));
    ASSERT_TRUE(kp_test::write_file(conf_ + "/notes.txt", "no secret\n"));
    ASSERT_TRUE(kp_test::write_file(conf_ + "/users.ini.~1~", "[bob]\npasswd=old\n"));
    ASSERT_TRUE(kp_test::write_file(conf_ + "/sed4fZx1q", "[bob]\npasswd=y\n"));
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_TRUE(kp_test::write_file(sub + "/mine.txt", "mine\n"));
    sd_conf_set_str(&srv_.kpps_crt_file, crt.c_str());
    sd_secrets_record(&srv_);
    session bob(false), ann(true);
    const std::string in = refusal("folder of its configuration file");
    const std::string above = refusal("folder above its configuration file");
    struct row {
        std::string path;
        u32 chk;
        std::string want; // "": allowed
    };
    const row rows[] = {
        {conf_ + "/notes.txt", R, in},
        {conf_ + "/notes.txt", MV, in},
        {conf_ + "/users.ini.~1~", R, in},
        {conf_ + "/sed4fZx1q", R, in},
        {conf_ + "/new.txt", W, in},
        {conf_ + "/new/x.txt", W | SD_CHK_PARENTS, in},
        {sub, R, ""},
        {sub, W, ""},
        {sub, META, in},
        {sub, MV, in},
        {sub + "/mine.txt", W, ""},
        {sub + "/new.txt", W, ""},
        {crt, R, ""},
        {crt, W, refusal("TLS certificate file")},
        {conf_, R, ""},
        {conf_, META, above},
        {conf_, MV, above},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path + " " + std::to_string(r.chk));
        EXPECT_EQ(path_check(bob.ctx.get(), r.path, r.chk), r.want);
        EXPECT_EQ(path_check(ann.ctx.get(), r.path, r.chk), "");
    }
    // An open to read judges the folder of what it opened.
    EXPECT_EQ(opens(bob.ctx.get(), conf_ + "/notes.txt"), in);
    EXPECT_EQ(opens(bob.ctx.get(), crt), "");
    // A listing shows the names, hashes none but a public file's.
    EXPECT_FALSE(hashed(bob.ctx.get(), conf_, "notes.txt"));
    EXPECT_FALSE(hashed(bob.ctx.get(), conf_, "users.ini"));
    EXPECT_TRUE(hashed(bob.ctx.get(), conf_, "kpmo.crt"));
    EXPECT_TRUE(hashed(bob.ctx.get(), sub, "mine.txt"));
    EXPECT_TRUE(hashed(ann.ctx.get(), conf_, "notes.txt"));
}

// A listing hashes the file it opened, not the one its entry held before.
TEST_F(Secrets, AListingJudgesTheFileItHashes)
{
    session bob(false);
    const int dfd = open(pub_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    struct stat listed;
    ASSERT_EQ(fstatat(dfd, "plain", &listed, AT_SYMLINK_NOFOLLOW), 0);
    // The users file takes the name between the listing's stat and its read.
    ASSERT_EQ(link(users_path_.c_str(), (pub_ + "/plain.tmp").c_str()), 0);
    ASSERT_EQ(rename((pub_ + "/plain.tmp").c_str(), plain_.c_str()), 0);
    const int fd = openat(dfd, "plain", O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(listed_check(bob.ctx.get(), dfd, fd, st), 0);
    EXPECT_EQ(listed_check(bob.ctx.get(), dfd, fd, listed), 1);
    close(fd);
    close(dfd);
}

// A file kept open (a handle) is judged at every use against what it is
// now: one that became a secret since reads and writes nothing more.
TEST_F(Secrets, AKeptFileIsJudgedAtEveryUse)
{
    session bob(false), ann(true);
    const std::string next = pub_ + "/users.new";
    ASSERT_TRUE(kp_test::write_file(next, "[bob]\npasswd=y\n[mallory]\n"));
    const int fd = open(next.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    sd_secret_kept_t kept{}, plain_kept{};
    ASSERT_EQ(sd_secret_kept_set(&kept, fd), 0);
    const int pfd = open(plain_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(sd_secret_kept_set(&plain_kept, pfd), 0);
    auto use = [&](session &who, sd_secret_kept_t *k, sd_secret_intent_t intent) {
        return kept_check(who.ctx.get(), k, intent);
    };
    EXPECT_EQ(use(bob, &kept, SD_SECRET_READ), "");
    EXPECT_EQ(use(bob, &kept, SD_SECRET_WRITE), "");
    // The admin's deploy: the new file renamed over the users file.
    ASSERT_EQ(rename(next.c_str(), users_path_.c_str()), 0);
    for (sd_secret_intent_t i : {SD_SECRET_READ, SD_SECRET_WRITE, SD_SECRET_META}) {
        EXPECT_EQ(use(bob, &kept, i), refusal("users file"));
        EXPECT_EQ(use(ann, &kept, i), "");
    }
    // Once refused, always: what it read was the secret's, even after the
    // file lost its last name.
    save(users_path_, "[bob]\npasswd=z\n");
    EXPECT_EQ(use(bob, &kept, SD_SECRET_READ), refusal("users file"));
    EXPECT_EQ(use(bob, &plain_kept, SD_SECRET_READ), "");
    close(fd);
    close(pfd);
    // A file whose identity cannot be had is refused at every use, never
    // passed by.
    sd_secret_kept_t unknown{};
    EXPECT_EQ(sd_secret_kept_set(&unknown, -1), -1);
    for (sd_secret_intent_t i : {SD_SECRET_READ, SD_SECRET_WRITE})
        EXPECT_NE(use(bob, &unknown, i), "");
    EXPECT_EQ(use(ann, &unknown, SD_SECRET_READ), "");
}

// The way to a name is every lookup the kernel makes: a deploy that switches
// a link in the middle (ln -s rel2 cur.new; mv cur.new cur) or at the end of
// a chain is known at the next check, every name of the new file refused
// and the old one with them.
TEST_F(Secrets, AWayThroughLinksIsFollowedWhereverTheyAreSwitched)
{
    const std::string a = root_ + "/A";
    for (const char *d : {"/A", "/A/rel1", "/A/rel2", "/A/d", "/k", "/k2"})
        ASSERT_EQ(mkdir((root_ + d).c_str(), 0755), 0);
    ASSERT_TRUE(kp_test::write_file(a + "/rel1/users.ini", "[bob]\npasswd=one\n"));
    ASSERT_TRUE(kp_test::write_file(a + "/rel2/users.ini", "[bob]\npasswd=two\n"));
    ASSERT_EQ(symlink("rel1", (a + "/cur").c_str()), 0);
    ASSERT_EQ(symlink("../cur", (a + "/d/cfg").c_str()), 0);
    // The configuration through a chain of two file links.
    const std::string k = root_ + "/k";
    ASSERT_TRUE(kp_test::write_file(k + "/real1", "[kpmo]\npasswd=one\n"));
    const std::string real2 = root_ + "/k2/real2";
    ASSERT_TRUE(kp_test::write_file(real2, "[kpmo]\npasswd=two\n"));
    ASSERT_EQ(symlink("c1", (k + "/kpmo.ini").c_str()), 0);
    ASSERT_EQ(symlink("real1", (k + "/c1").c_str()), 0);
    sd_conf_set_str(&srv_.user_conf, (a + "/d/cfg/users.ini").c_str());
    sd_conf_set_str(&srv_.conf_file, (k + "/kpmo.ini").c_str());
    sd_secrets_record(&srv_);
    session bob(false);
    const std::string users = refusal("users file"), config = refusal("configuration file");
    EXPECT_EQ(opens(bob.ctx.get(), a + "/rel2/users.ini"), "");
    EXPECT_EQ(opens(bob.ctx.get(), real2), "");
    // The deploy, with no request between.
    ASSERT_EQ(symlink("rel2", (a + "/cur.new").c_str()), 0);
    ASSERT_EQ(rename((a + "/cur.new").c_str(), (a + "/cur").c_str()), 0);
    ASSERT_EQ(symlink("../k2/real2", (k + "/c1.new").c_str()), 0);
    ASSERT_EQ(rename((k + "/c1.new").c_str(), (k + "/c1").c_str()), 0);
    for (const std::string &name : {a + "/d/cfg/users.ini", a + "/cur/users.ini",
                                    a + "/rel2/users.ini", a + "/rel1/users.ini"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(opens(bob.ctx.get(), name), users);
        EXPECT_EQ(opens(bob.ctx.get(), name, W, O_WRONLY | O_APPEND), users);
    }
    for (const std::string &name : {k + "/kpmo.ini", k + "/c1", real2, k + "/real1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(opens(bob.ctx.get(), name), config);
    }
    EXPECT_EQ(kp_test::read_file(a + "/rel2/users.ini"), "[bob]\npasswd=two\n");
    // The links on the way are the secrets' too: neither switched back nor
    // removed by such a user.
    EXPECT_EQ(path_check(bob.ctx.get(), a + "/cur", MV), refusal("folder above its users file"));
    EXPECT_EQ(path_check(bob.ctx.get(), k + "/c1", MV), config);
}

// A version that held a secret's name between two checks is refused while
// it keeps a name: in the secret's folder with it, and moved out to a
// folder the watch sees (a rename's two events share a cookie).
TEST_F(Secrets, AVersionBetweenTwoChecksIsFollowed)
{
    session bob(false);
    EXPECT_EQ(opens(bob.ctx.get(), plain_), "");
    struct stat v1, v2;
    ASSERT_EQ(stat(users_path_.c_str(), &v1), 0);
    // Two numbered backups back to back, then the middle one moved away.
    ASSERT_EQ(rename(users_path_.c_str(), (users_path_ + ".~1~").c_str()), 0);
    ASSERT_TRUE(kp_test::write_file(users_path_, "[bob]\npasswd=two\n"));
    ASSERT_EQ(stat(users_path_.c_str(), &v2), 0);
    ASSERT_EQ(rename(users_path_.c_str(), (users_path_ + ".~2~").c_str()), 0);
    ASSERT_TRUE(kp_test::write_file(users_path_, "[bob]\npasswd=three\n"));
    const std::string away = root_ + "/users.old";
    ASSERT_EQ(rename((users_path_ + ".~2~").c_str(), away.c_str()), 0);
    EXPECT_EQ(opens(bob.ctx.get(), users_path_ + ".~1~"), refusal("users file"));
    EXPECT_EQ(opens(bob.ctx.get(), away), refusal("users file"));
    // Held: moved on to a folder no watch sees, it is refused still.
    const std::string further = pub_ + "/users.older";
    ASSERT_EQ(rename(away.c_str(), further.c_str()), 0);
    EXPECT_EQ(opens(bob.ctx.get(), further), refusal("users file"));
    struct stat st;
    ASSERT_EQ(stat(further.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, v2.st_ino);
}

// A record built while memory runs out leaves nothing open: every old
// version is let go of once it has no name, whichever allocation failed.
TEST_F(Secrets, ARecordBuiltWithoutMemoryLeavesNothingOpen)
{
    session bob(false);
    auto unnamed = [&] {
        int n = 0;
        DIR *d = opendir("/proc/self/fd");
        while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
            char to[SD_PATH_MAX];
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t got = readlink(link.c_str(), to, sizeof to - 1);
            if (got > 0 && std::string(to, (size_t)got).find(root_) == 0 &&
                std::string(to, (size_t)got).find(" (deleted)") != std::string::npos)
                n++;
        }
        if (d != nullptr)
            closedir(d);
        return n;
    };
    for (int n = 1; n < 80; n++) {
        save(users_path_, "[bob]\npasswd=" + std::to_string(n) + "\n");
        t_new_fails_in = n;
        (void)opens(bob.ctx.get(), plain_);
        t_new_fails_in = 0;
    }
    EXPECT_EQ(opens(bob.ctx.get(), plain_), "");
    EXPECT_EQ(opens(bob.ctx.get(), users_path_), refusal("users file"));
    EXPECT_TRUE(eventually([&] { return unnamed() == 0; })) << unnamed();
}

// A session's look keeps nothing held once the record moved on: an old
// version that lost its last name is let go of at the session's next check.
TEST_F(Secrets, ASessionsLookKeepsNoOldVersionOpen)
{
    session bob(false);
    struct stat old;
    ASSERT_EQ(stat(conf_path_.c_str(), &old), 0);
    EXPECT_EQ(opens(bob.ctx.get(), plain_), "");
    ASSERT_EQ(open_on(old), 1); // the record's hold
    save(conf_path_, "[kpmo]\npasswd=new\n");
    // Let go of once it lost its name, with no check of the session's.
    EXPECT_TRUE(eventually([&] { return open_on(old) == 0; })) << open_on(old);
    EXPECT_EQ(opens(bob.ctx.get(), plain_), "");
}

// An effect lands in the folder its check judged, as the kernel resolved it
// for the judgement: a folder put at the name since is not the one it acts
// in.
TEST_F(Secrets, AnEffectLandsInTheFolderJudged)
{
    session wes(false);
    const std::string d = pub_ + "/d";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_TRUE(kp_test::write_file(d + "/x", "mine\n"));
    ASSERT_TRUE(kp_test::write_file(conf_ + "/x", "the admin's, beside the secrets\n"));
    char canon[SD_PATH_MAX];
    verror_t err{};
    os_at_scope at;
    ASSERT_EQ(check_rule_allowed_in(wes.ctx.get(), (d + "/x").c_str(), MV, canon, sizeof canon,
                                    &at.at, &err),
              1)
        << verror_msg(&err);
    // The secrets' folder takes the name of the one judged.
    ASSERT_EQ(rename(d.c_str(), (d + ".old").c_str()), 0);
    ASSERT_EQ(rename(conf_.c_str(), d.c_str()), 0);
    EXPECT_EQ(os_at_remove(at.get()), 0);
    EXPECT_EQ(kp_test::read_file(d + "/x"), "the admin's, beside the secrets\n");
    struct stat st;
    EXPECT_NE(lstat((d + ".old/x").c_str(), &st), 0);
    ASSERT_EQ(rename(d.c_str(), conf_.c_str()), 0);
    // A name whose folder is not there gives no folder to act in.
    os_at_scope none;
    ASSERT_EQ(check_rule_allowed_in(wes.ctx.get(), (pub_ + "/no/x").c_str(), W, canon, sizeof canon,
                                    &none.at, &err),
              1);
    EXPECT_EQ(none->dfd, -1);
}

// A watcher that looks in on a save while its copy lives.
struct save_look {
    static inline sd_ctx_t *user = nullptr;
    static inline std::string copy;
    static inline std::string at_begin, at_made, by_fd;
    static void watch(int step, const char *path, const char *tmp, int fd)
    {
        if (step == CONF_SAVE_BEGIN) {
            // Before the copy is made: any name it may get.
            at_begin = path_check(user, std::string(path) + "_x", W);
        } else if (step == CONF_SAVE_MADE) {
            copy = tmp;
            at_made = path_check(user, tmp, W);
            by_fd = fd_check(user, fd, tmp, SD_SECRET_READ);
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
        const std::string want =
            who == bob.ctx.get() ? refusal("folder of its configuration file") : "";
        EXPECT_EQ(save_look::at_begin, want);
        EXPECT_EQ(save_look::at_made, want);
        EXPECT_EQ(save_look::by_fd, want);
    }
}

TEST_F(Secrets, AFolderOnTheWayToASecretIsNeitherMovedNorChanged)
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
    session bob(false), ann(true);
    const std::string above = "folder above its ";
    struct row {
        std::string path;
        std::string what; // "": allowed
    };
    const row rows[] = {
        {root_, above + "configuration file"},
        {conf_, above + "configuration file"},
        {real, above + "users file"},
        {alias, above + "users file"},
        {"/", above + "configuration file"},
        {pub_, ""},
        {plain_, ""},
        {root_ + "/missing", ""},
    };
    for (const row &r : rows) {
        for (u32 chk : {MV, META}) {
            SCOPED_TRACE(r.path + " " + std::to_string(chk));
            EXPECT_EQ(path_check(bob.ctx.get(), r.path, chk),
                      r.what.empty() ? "" : refusal(r.what));
            EXPECT_EQ(path_check(ann.ctx.get(), r.path, chk), "");
        }
        // Looked at, or written in, it is left as it is.
        for (u32 chk : {R, WL}) {
            SCOPED_TRACE(r.path + " " + std::to_string(chk));
            EXPECT_EQ(path_check(bob.ctx.get(), r.path, chk), "");
        }
    }
}

TEST_F(Secrets, NothingIsMadeOnTheWayToASecret)
{
    // The users file in a folder of its own, which the admin removes while
    // the server runs (rm -rf).
    const std::string gone = root_ + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    ASSERT_TRUE(kp_test::write_file(gone + "/users.ini", "[bob]\npasswd=y\n"));
    sd_conf_set_str(&srv_.user_conf, (gone + "/users.ini").c_str());
    sd_secrets_record(&srv_);
    ASSERT_EQ(unlink((gone + "/users.ini").c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    // Another spelling of the folder above it, where the test may mount.
    const std::string bound = pub_ + "/bound";
    ASSERT_EQ(mkdir(bound.c_str(), 0755), 0);
    const bool mounted = mount(root_.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) == 0;
    session bob(false), ann(true);
    const std::string above = refusal("folder above its users file");
    // As mkdir, a link, a node or a rename make a name; as a create-open;
    // as mkdirs makes the folders above.
    const u32 parents = WL | SD_CHK_PARENTS;
    struct row {
        std::string path;
        u32 chk;
        std::string want; // "": allowed
    };
    std::vector<row> rows = {
        {gone, WL, above},
        {gone, W, above},
        {gone + "/x/y", parents, above},
        {gone + "/users.ini", parents, refusal("users file")},
        {root_ + "/beside", WL, ""},
        {root_ + "/beside/x", parents, ""},
    };
    if (mounted) {
        rows.insert(rows.end(), {{bound + "/gone", WL, above},
                                 {bound + "/gone", W, above},
                                 {bound + "/gone/x", parents, above},
                                 {bound + "/gone/users.ini", parents, above},
                                 {bound + "/beside", WL, ""}});
    }
    for (const row &r : rows) {
        SCOPED_TRACE(r.path + " " + std::to_string(r.chk));
        EXPECT_EQ(path_check(bob.ctx.get(), r.path, r.chk), r.want);
        // The admin's job: making the folder again.
        EXPECT_EQ(path_check(ann.ctx.get(), r.path, r.chk), "");
    }
    if (mounted) {
        EXPECT_EQ(umount(bound.c_str()), 0);
    }
}

TEST_F(Secrets, TheCertificateTheLockAndTheLogAreReadNeverChanged)
{
    const std::string crt = conf_ + "/kpmo.crt", lock = conf_ + "/kpmo.lock";
    const std::string logs = root_ + "/logs", log = logs + "/kpmo-1.log";
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    ASSERT_TRUE(kp_test::write_file(crt, "-----BEGIN CERTIFICATE-----\n"));
    ASSERT_TRUE(kp_test::write_file(lock, "pid 1\n"));
    ASSERT_TRUE(kp_test::write_file(log, "a line\n"));
    ASSERT_TRUE(kp_test::write_file(logs + "/kpmo-0.log", "an older start\n"));
    sd_conf_set_str(&srv_.kpps_crt_file, crt.c_str());
    sd_secrets_set_own_file(SD_OWN_LOCK, lock.c_str());
    sd_secrets_set_own_file(SD_OWN_LOG, log.c_str());
    sd_secrets_set_own_file(SD_OWN_LOG_DIR, logs.c_str());
    sd_secrets_record(&srv_);
    session bob(false), ann(true);
    for (const auto &[path, what] :
         {std::pair<std::string, std::string>{crt, "TLS certificate file"},
          {lock, "instance lock file"},
          {log, "log file"}}) {
        // A hard link made after the record is the same file.
        const std::string twin = pub_ + "/" + leaf_of_test(path) + ".twin";
        ASSERT_EQ(link(path.c_str(), twin.c_str()), 0);
        const std::string body = kp_test::read_file(path);
        for (const std::string &name : {path, twin}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(opens(bob.ctx.get(), name), "");
            struct change {
                u32 chk;
                int flags; // -1: the path check alone
            };
            for (const change &c :
                 {change{W, -1}, change{MV, -1}, change{META, -1}, change{W, O_WRONLY | O_TRUNC},
                  // Truncated once judged: the descriptor's
                  // check knows of it.
                  change{R, O_RDONLY | O_TRUNC}}) {
                SCOPED_TRACE(std::to_string(c.chk) + " " + std::to_string(c.flags));
                EXPECT_EQ(c.flags < 0 ? path_check(bob.ctx.get(), name, c.chk)
                                      : opens(bob.ctx.get(), name, c.chk, c.flags),
                          refusal(what));
                EXPECT_EQ(kp_test::read_file(path), body);
                EXPECT_EQ(path_check(ann.ctx.get(), name, c.chk), "");
            }
            // Through a file opened to read it: its times, mode, owner.
            const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
            sd_secret_kept_t kept{};
            ASSERT_EQ(sd_secret_kept_set(&kept, fd), 0);
            EXPECT_EQ(kept_check(bob.ctx.get(), &kept, SD_SECRET_READ), "");
            EXPECT_EQ(kept_check(bob.ctx.get(), &kept, SD_SECRET_META), refusal(what));
            close(fd);
        }
        // Public: a listing shows its content hash, and changes nothing.
        EXPECT_TRUE(hashed(bob.ctx.get(), folder_of_test(path), leaf_of_test(path).c_str()));
        const int dfd = open(folder_of_test(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int lfd = open(path.c_str(), O_PATH | O_CLOEXEC);
        struct stat lst;
        ASSERT_EQ(fstat(lfd, &lst), 0);
        EXPECT_EQ(listed_check(bob.ctx.get(), dfd, lfd, lst, SD_SECRET_WRITE), 0);
        close(lfd);
        close(dfd);
    }
    // The log's own folder: its files are read, none made or removed there.
    EXPECT_EQ(opens(bob.ctx.get(), logs + "/kpmo-0.log"), "");
    EXPECT_EQ(path_check(bob.ctx.get(), logs + "/kpmo-0.log", MV),
              refusal("folder of its log file"));
    EXPECT_EQ(path_check(bob.ctx.get(), logs + "/fifo", WL), refusal("folder of its log file"));
    EXPECT_EQ(path_check(bob.ctx.get(), logs, MV), refusal("folder above its log file"));
    // A file removed by the admin: nothing is made at its name.
    ASSERT_EQ(unlink(log.c_str()), 0);
    EXPECT_EQ(path_check(bob.ctx.get(), log, WL), refusal("log file"));
}

// A watcher that checks the copy of a save, as an open by its name would,
// once the record was made again twice on another thread.
struct save_race {
    static inline sd_ctx_t *user = nullptr;
    static inline std::atomic<u64> *made = nullptr;
    static inline int refused = 0, allowed = 0;
    static void watch(int step, const char *, const char *tmp, int fd)
    {
        if (step != CONF_SAVE_MADE)
            return;
        const u64 from = made->load();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (made->load() < from + 2 && std::chrono::steady_clock::now() < end)
            sched_yield();
        (fd_check(user, fd, tmp, SD_SECRET_READ).empty() ? allowed : refused)++;
    }
};

TEST_F(Secrets, ACopyIsRefusedWhileTheRecordIsMadeAgain)
{
    session bob(false);
    std::atomic<u64> made{0};
    std::atomic<bool> stop{false};
    save_race::user = bob.ctx.get();
    save_race::made = &made;
    conf_set_save_watch(save_race::watch);
    std::thread again([&] {
        while (!stop.load()) {
            sd_secrets_record(&srv_);
            made++;
        }
    });
    // Saves until 40 copies were looked at.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; save_race::refused + save_race::allowed < 40; i++) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "saves never met the watcher";
        conf_t *c = conf_load(conf_path_.c_str());
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(conf_set(c, "kpmo", "readonly", (i % 2) != 0 ? "1" : "0"), 0);
        EXPECT_EQ(conf_save(c), 0);
        conf_close(c);
    }
    stop = true;
    again.join();
    conf_set_save_watch(nullptr);
    EXPECT_EQ(save_race::allowed, 0);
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
    const std::string fresh = pub_ + "/proc";
    ASSERT_EQ(mkdir(fresh.c_str(), 0755), 0);
    const bool mounted = mount("proc", fresh.c_str(), "proc", 0, nullptr) == 0;
    std::vector<row> rows = {
        {"/proc/self/environ", R, true},
        {"/proc/self/maps", R, true},
        {"/proc/" + pid + "/mem", R, true},
        {"/proc/thread-self/environ", R, true},
        {"/proc/" + pid + "/task/" + other + "/environ", R, true},
        {"/proc/" + other + "/environ", R, true},
        {"/proc/self", R | SD_CHK_NOFOLLOW, true},
        {"/proc/self/root" + plain_, R, false},
        {"/proc/cpuinfo", R, false},
    };
    if (mounted) {
        rows.insert(rows.end(), {
                                    {fresh + "/" + pid + "/environ", R, true},
                                    {fresh + "/self/maps", R, true},
                                    {fresh + "/thread-self/environ", R, true},
                                    {fresh + "/" + other + "/mem", R, true},
                                    {fresh + "/" + pid + "/task/" + other, R, true},
                                    {fresh + "/cpuinfo", R, false},
                                    {fresh + "/1/cmdline", R, getpid() == 1},
                                });
    }
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(path_check(bob.ctx.get(), r.path, r.flags),
                  r.own ? refusal("process under /proc") : "");
        EXPECT_EQ(path_check(ann.ctx.get(), r.path, r.flags), "");
    }
    done.set_value();
    t.join();
    if (mounted) {
        EXPECT_EQ(umount(fresh.c_str()), 0);
    }
}

// An entry as a tree's walk learns it: its folder opened (dir its fstat),
// its type and inode from the folder's listing where the file system tells
// them (tmpfs, ext4, xfs: a mount point shows what lies beneath it) or
// listed is set, else one fstatat.
// Mounts a test made, undone on every way out of it (a failed assertion
// too), before its folder is removed.
struct test_mounts {
    std::vector<std::string> at;
    test_mounts() = default;
    test_mounts(const test_mounts &) = delete;
    test_mounts &operator=(const test_mounts &) = delete;
    ~test_mounts() { undo(); }
    bool add(const char *from, const std::string &to, const char *type, unsigned long flags)
    {
        if (mount(from, to.c_str(), type, flags, nullptr) != 0)
            return false;
        at.push_back(to);
        return true;
    }
    bool bind(const std::string &from, const std::string &to)
    {
        return add(from.c_str(), to, nullptr, MS_BIND);
    }
    // 0 when each came off.
    int undo()
    {
        int failed = 0;
        while (!at.empty()) {
            failed += umount2(at.back().c_str(), MNT_DETACH) != 0;
            at.pop_back();
        }
        return failed;
    }
};

// Whether the test may mount, in a mount namespace of its own: the
// secrets are recorded again there, as a server started in it would.
bool own_mounts(sd_srv_conf_t &srv)
{
    const bool may = unshare(CLONE_NEWNS) == 0 &&
                     mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    sd_secrets_forget();
    sd_secrets_record(&srv);
    return may;
}

struct walked_t {
    struct stat st {
    };
    struct stat dir {
    };
    bool found = false;
    int fd = -1; // the folder, open
    walked_t() = default;
    walked_t(walked_t &&o) noexcept : st(o.st), dir(o.dir), found(o.found), fd(o.fd) { o.fd = -1; }
    walked_t &operator=(walked_t &&) = delete;
    ~walked_t()
    {
        if (fd >= 0)
            close(fd);
    }
    // The check of the entry as a walk asks it.
    std::string check(sd_ctx_t *c, const std::string &path, u32 flags, sd_secret_intent_t intent)
    {
        sd_secret_of_t what;
        sd_secret_of_entry(&what, &st, &dir, fd, path.c_str(), flags);
        verror_t err{};
        const int ok = sd_secret_check(c, &what, intent, &err);
        st = what.st;
        return ok ? std::string() : std::string(verror_msg(&err));
    }
};

walked_t walked_of(const std::string &path, bool listed = false)
{
    walked_t w;
    const std::string leaf = leaf_of_test(path);
    DIR *d = opendir(folder_of_test(path).c_str());
    if (d == nullptr)
        return w;
    struct statfs sf {
    };
    const bool tells = fstat(dirfd(d), &w.dir) == 0 && fstatfs(dirfd(d), &sf) == 0 &&
                       (listed || sf.f_type == TMPFS_MAGIC || sf.f_type == EXT4_SUPER_MAGIC ||
                        sf.f_type == XFS_SUPER_MAGIC);
    while (const dirent *e = readdir(d)) {
        if (leaf != e->d_name)
            continue;
        if (tells && e->d_type != DT_UNKNOWN) {
            w.st.st_dev = w.dir.st_dev;
            w.st.st_ino = e->d_ino;
            w.st.st_mode = DTTOIF(e->d_type);
            w.found = true;
        } else {
            w.found = fstatat(dirfd(d), e->d_name, &w.st, AT_SYMLINK_NOFOLLOW) == 0;
        }
        break;
    }
    w.fd = fcntl(dirfd(d), F_DUPFD_CLOEXEC, 0);
    closedir(d);
    return w;
}

// The path check of the secrets alone: "" allowed, else the refusal's text.
std::string secret_path_check(sd_ctx_t *c, const std::string &path, u32 flags,
                              sd_secret_intent_t intent)
{
    verror_t err{};
    return sd_secret_check_path(c, path.c_str(), flags, nullptr, 0, intent, &err)
               ? std::string()
               : std::string(verror_msg(&err));
}

// The check of an entry a walk found, without a look at its path, judges
// what the direct check of its path judges (the entry itself, as a removal
// or a move of it): by identity, by its folder's identity, by its folder and
// leaf, at a mount point by what is mounted there, and on a procfs by the
// process it shows. Judged on a fresh look and on the look before.
TEST_F(Secrets, AWalkedEntryIsJudgedAsItsPathIs)
{
    // The users file through a link to its folder.
    const std::string real = root_ + "/real", alias = root_ + "/alias";
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(symlink(real.c_str(), alias.c_str()), 0);
    const std::string users = real + "/users.ini";
    ASSERT_TRUE(kp_test::write_file(users, "[bob]\npasswd=y\n"));
    ASSERT_TRUE(kp_test::write_file(real + "/users.ini.~1~", "[bob]\npasswd=x\n"));
    ASSERT_TRUE(kp_test::write_file(conf_ + "/notes.txt", "no secret\n"));
    ASSERT_EQ(link(users.c_str(), (pub_ + "/twin").c_str()), 0);
    for (const char *d : {"/sub", "/conf", "/alias", "/bound", "/cbind", "/rbind", "/proc"})
        ASSERT_EQ(mkdir((pub_ + d).c_str(), 0755), 0);
    ASSERT_TRUE(kp_test::write_file(pub_ + "/fbind", "a plain file beneath\n"));
    sd_conf_set_str(&srv_.user_conf, (alias + "/users.ini").c_str());
    // Bind mounts in a mount namespace of the test's own, where it may.
    const bool may_mount = own_mounts(srv_);
    test_mounts mounts;
    if (may_mount) {
        ASSERT_TRUE(mounts.bind(root_, pub_ + "/bound"));
        ASSERT_TRUE(mounts.bind(conf_, pub_ + "/cbind"));
        ASSERT_TRUE(mounts.bind("/", pub_ + "/rbind"));
        ASSERT_TRUE(mounts.bind(users, pub_ + "/fbind"));
        ASSERT_TRUE(mounts.add("proc", pub_ + "/proc", "proc", 0));
    }
    session bob(false), ann(true);
    const std::string pid = std::to_string(getpid());
    const std::string config_in = refusal("folder of its configuration file");
    const std::string config_above = refusal("folder above its configuration file");
    const std::string users_above = refusal("folder above its users file");
    struct row {
        std::string path;
        std::string want; // of a removal: "" allowed
    };
    std::vector<row> rows = {
        {users, refusal("users file")},
        {pub_ + "/twin", refusal("users file")},
        {real + "/users.ini.~1~", refusal("folder of its users file")},
        {conf_ + "/notes.txt", config_in},
        {conf_, config_above},
        {real, users_above},
        {alias, users_above},
        {plain_, ""},
        {pub_ + "/sub", ""},
        // The leaf of a name on the way, in another folder.
        {pub_ + "/conf", ""},
        {pub_ + "/alias", ""},
        {"/proc/self", refusal("process under /proc")},
        {"/proc/" + pid + "/environ", refusal("process under /proc")},
        {"/proc/cpuinfo", ""},
    };
    if (may_mount) {
        rows.insert(rows.end(),
                    {
                        {pub_ + "/cbind", config_above},
                        {pub_ + "/rbind", config_above},
                        {pub_ + "/fbind", refusal("users file")},
                        {pub_ + "/bound", config_above},
                        // Names on the way by their folder and leaf.
                        {pub_ + "/bound/conf", config_above},
                        {pub_ + "/bound/alias", users_above},
                        {pub_ + "/bound/conf/notes.txt", config_in},
                        {pub_ + "/bound/pub", ""},
                        // An entry of the folder it stands in.
                        {pub_ + "/proc", ""},
                        {pub_ + "/proc/self", refusal("process under /proc")},
                        {pub_ + "/proc/" + pid + "/maps", refusal("process under /proc")},
                        {pub_ + "/proc/uptime", ""},
                    });
    }
    for (const row &r : rows) {
        for (sd_secret_intent_t intent : {SD_SECRET_MOVE, SD_SECRET_WRITE}) {
            SCOPED_TRACE(r.path + " intent " + std::to_string(intent));
            const std::string direct =
                secret_path_check(bob.ctx.get(), r.path, SD_SECRET_NOFOLLOW, intent);
            if (intent == SD_SECRET_MOVE) {
                EXPECT_EQ(direct, r.want);
            }
            for (u32 flags : {0u, SD_SECRET_LAST_LOOK}) {
                walked_t w = walked_of(r.path);
                ASSERT_TRUE(w.found);
                EXPECT_EQ(w.check(bob.ctx.get(), r.path, flags, intent), direct);
                walked_t again = walked_of(r.path);
                EXPECT_EQ(again.check(ann.ctx.get(), r.path, flags, intent), "");
            }
        }
    }
    // A mount point gives what is mounted there, whoever asks: a removal
    // of it lands on that, or on nothing.
    if (may_mount) {
        struct stat secret;
        ASSERT_EQ(stat(users.c_str(), &secret), 0);
        const std::string at = pub_ + "/fbind";
        walked_t w = walked_of(at, true);
        EXPECT_NE(w.st.st_ino, secret.st_ino);
        EXPECT_EQ(w.check(ann.ctx.get(), at, 0, SD_SECRET_MOVE), "");
        EXPECT_EQ(w.st.st_ino, secret.st_ino);
        EXPECT_EQ(w.st.st_dev, secret.st_dev);
    }
    // A change made before a folder is read is known at its first entry,
    // which looks: an edit's new version, linked beside the plain files.
    save(users, "[bob]\npasswd=z\n");
    const std::string next = pub_ + "/next";
    ASSERT_EQ(link(users.c_str(), next.c_str()), 0);
    walked_t w = walked_of(next);
    EXPECT_EQ(w.check(bob.ctx.get(), next, 0, SD_SECRET_MOVE), refusal("users file"));
    EXPECT_EQ(mounts.undo(), 0);
}

} // namespace

#if KP_FAULTS
// A check that runs out of memory refuses and says why, and the next one,
// with memory, is judged as usual.
TEST_F(Secrets, ACheckWithoutMemoryRefusesAndSaysSo)
{
    session bob(false);
    const int fd = open(plain_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    sd_secret_kept_t kept{};
    ASSERT_EQ(sd_secret_kept_set(&kept, fd), 0);
    struct stat walked, folder;
    ASSERT_EQ(lstat(plain_.c_str(), &walked), 0);
    ASSERT_EQ(stat(pub_.c_str(), &folder), 0);
    const int dfd = open(pub_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    sd_ctx_t *c = bob.ctx.get();
    using check_t = std::function<int(sd_secret_intent_t, verror_t *)>;
    const std::pair<std::string, check_t> forms[] = {
        {"a path",
         [&](sd_secret_intent_t i, verror_t *e) {
             return sd_secret_check_path(c, plain_.c_str(), 0, nullptr, 0, i, e);
         }},
        {"the root folder",
         [&](sd_secret_intent_t i, verror_t *e) {
             return sd_secret_check_path(c, root_.c_str(), SD_SECRET_NOFOLLOW, nullptr, 0, i, e);
         }},
        {"a descriptor",
         [&](sd_secret_intent_t i, verror_t *e) {
             sd_secret_of_t w;
             sd_secret_of_fd(&w, fd, &st, plain_.c_str(), 0);
             return sd_secret_check(c, &w, i, e);
         }},
        {"a name in a folder",
         [&](sd_secret_intent_t i, verror_t *e) {
             sd_secret_of_t w;
             sd_secret_of_at(&w, dfd, "plain", plain_.c_str(), 0);
             return sd_secret_check(c, &w, i, e);
         }},
        {"a kept file",
         [&](sd_secret_intent_t i, verror_t *e) { return sd_secret_check_kept(c, &kept, i, e); }},
        {"a walked entry",
         [&](sd_secret_intent_t i, verror_t *e) {
             sd_secret_of_t w;
             sd_secret_of_entry(&w, &walked, &folder, dfd, plain_.c_str(), 0);
             return sd_secret_check(c, &w, i, e);
         }},
    };
    for (const auto &[label, check] : forms) {
        for (sd_secret_intent_t intent : {SD_SECRET_READ, SD_SECRET_MOVE}) {
            SCOPED_TRACE(label + " " + std::to_string(intent));
            verror_t err{};
            ASSERT_EQ(pl_fault_arm("nothrow:1"), 0);
            EXPECT_EQ(check(intent, &err), 0);
            pl_fault_arm("");
            EXPECT_EQ(err.code, VERR_NO_MEMORY);
            EXPECT_EQ(std::string(verror_msg(&err)), verr2str(VERR_NO_MEMORY));
            verror_t next{};
            const bool moves_root = label == "the root folder" && intent == SD_SECRET_MOVE;
            EXPECT_EQ(check(intent, &next), moves_root ? 0 : 1) << verror_msg(&next);
        }
    }
    close(dfd);
    close(fd);
}

// Without inotify the names are looked at on every check: an edit is known
// at once all the same.
TEST_F(Secrets, WithoutWatchesEveryCheckLooks)
{
    sd_secrets_forget();
    ASSERT_EQ(pl_fault_arm("inotify:1000000"), 0);
    sd_secrets_record(&srv_);
    session bob(false);
    EXPECT_EQ(opens(bob.ctx.get(), plain_), "");
    const std::string a = root_ + "/a";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_TRUE(kp_test::write_file(a + "/users.ini", "[bob]\npasswd=new\n"));
    ASSERT_EQ(symlink(a.c_str(), (root_ + "/conf.new").c_str()), 0);
    ASSERT_EQ(rename(conf_.c_str(), (root_ + "/conf.old").c_str()), 0);
    ASSERT_EQ(rename((root_ + "/conf.new").c_str(), conf_.c_str()), 0);
    EXPECT_EQ(opens(bob.ctx.get(), a + "/users.ini"), refusal("users file"));
    pl_fault_arm("");
}

// Random sequences of the changes an admin makes on the way to the secrets
// (renames, link switches of folders and files, numbered backups, editor
// saves, hard links, bind mounts in a mount namespace of the test's own),
// with checks between: the looks that the watch judges unchanged are
// compared, in turn, with a fresh walk (test builds end the process on a
// difference), and what a user without the shell right reads is what a
// direct look says.
TEST_F(Secrets, RandomChangesAreJudgedAsAFreshLookJudgesThem)
{
    const bool may_mount = own_mounts(srv_);
    const char *given = getenv("KP_SEED");
    const u32 first = given != nullptr ? (u32)strtoul(given, nullptr, 10) : (u32)time(nullptr);
    for (u32 seed = first; seed < first + 3; seed++) {
        std::cerr << "seed " << seed << " (KP_SEED=" << seed << " repeats it)\n";
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const std::string top = root_ + "/r" + std::to_string(seed);
        const std::string a = top + "/A", k = top + "/k", pub = top + "/pub";
        for (const std::string &d :
             {top, a, a + "/rel1", a + "/rel2", a + "/rel3", a + "/d", k, pub, top + "/bind"})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        int n = 0;
        auto fresh = [&](const std::string &path) {
            ASSERT_TRUE(kp_test::write_file(path + ".w", "v" + std::to_string(n++) + "\n"));
            ASSERT_EQ(rename((path + ".w").c_str(), path.c_str()), 0);
        };
        for (const char *r : {"/rel1", "/rel2", "/rel3"}) {
            fresh(a + r + "/users.ini");
            fresh(a + r + "/notes.txt");
        }
        fresh(k + "/real1");
        fresh(k + "/real2");
        fresh(pub + "/p1");
        fresh(pub + "/p2");
        ASSERT_EQ(symlink("rel1", (a + "/cur").c_str()), 0);
        ASSERT_EQ(symlink("../cur", (a + "/d/cfg").c_str()), 0);
        ASSERT_EQ(symlink("c1", (k + "/kpmo.ini").c_str()), 0);
        ASSERT_EQ(symlink("real1", (k + "/c1").c_str()), 0);
        // ".." after a folder link climbs from where the link leads:
        // A/d/cfg/.. is A, whatever A/d/cfg's text says.
        const std::string users = a + "/d/cfg/../cur/users.ini", config = k + "/kpmo.ini";
        sd_conf_set_str(&srv_.user_conf, users.c_str());
        sd_conf_set_str(&srv_.conf_file, config.c_str());
        sd_secrets_record(&srv_);
        session bob(false);
        // Every file a secret's name held at a check: refused while it has
        // a name. The versions between checks stay in the secret's folder
        // or move to a watched one.
        std::set<std::pair<dev_t, ino_t>> held;
        test_mounts mounts;
        auto rel = [&] { return a + "/rel" + std::to_string(1 + rng() % 3); };
        auto now_at = [&](const std::string &name) {
            char real[SD_PATH_MAX];
            return realpath(name.c_str(), real) != nullptr ? std::string(real) : std::string();
        };
        auto deploy = [&] {
            const std::string to = rel();
            ASSERT_EQ(symlink(to.substr(a.size() + 1).c_str(), (a + "/cur.new").c_str()), 0);
            ASSERT_EQ(rename((a + "/cur.new").c_str(), (a + "/cur").c_str()), 0);
        };
        const std::vector<std::function<void()>> steps = {
            // A deploy's switch of the folder link.
            deploy,
            // Deploys in a loop, no check between.
            [&] {
                for (int i = 0, m = 2 + (int)(rng() % 4); i < m && !HasFatalFailure(); i++)
                    deploy();
            },
            // A folder on the way renamed away, or back.
            [&] {
                const std::string on = a + "/d", away = a + "/d.away";
                // Not while something is mounted on it.
                struct stat st;
                const bool there = lstat(on.c_str(), &st) == 0;
                const int rc =
                    there ? rename(on.c_str(), away.c_str()) : rename(away.c_str(), on.c_str());
                ASSERT_TRUE(rc == 0 || (there && errno == EBUSY)) << strerror(errno);
            },
            // The file chain's end switched.
            [&] {
                ASSERT_EQ(symlink(rng() % 2 ? "real1" : "real2", (k + "/c1.new").c_str()), 0);
                ASSERT_EQ(rename((k + "/c1.new").c_str(), (k + "/c1").c_str()), 0);
            },
            // An editor's save, and sed -i's.
            [&] {
                if (const std::string at = now_at(users); !at.empty())
                    fresh(at);
            },
            [&] {
                if (const std::string at = now_at(config); !at.empty())
                    fresh(at);
            },
            // Two or three numbered backups back to back.
            [&] {
                const std::string at = now_at(users);
                for (int i = 0, m = 2 + (int)(rng() % 2); i < m && !at.empty(); i++) {
                    ASSERT_EQ(rename(at.c_str(), (at + ".~" + std::to_string(n) + "~").c_str()), 0);
                    fresh(at);
                }
            },
            // Backups back to back, the middle one moved to a watched folder.
            [&] {
                const std::string at = now_at(users), mid = at + ".mid";
                if (at.empty())
                    return;
                ASSERT_EQ(rename(at.c_str(), mid.c_str()), 0);
                fresh(at);
                ASSERT_EQ(rename(at.c_str(), (at + ".last").c_str()), 0);
                fresh(at);
                // Not across a bind mount.
                const std::string old = a + "/old-" + std::to_string(n);
                ASSERT_TRUE(rename(mid.c_str(), old.c_str()) == 0 || errno == EXDEV);
            },
            // A hard link of what a name holds, made elsewhere.
            [&] {
                const std::string at = now_at(rng() % 2 ? users : config);
                const std::string h = pub + "/h" + std::to_string(n++);
                ASSERT_TRUE(at.empty() || link(at.c_str(), h.c_str()) == 0 || errno == EXDEV);
            },
            // A file of the admin's moved into a release's folder.
            [&] {
                fresh(pub + "/moved");
                const std::string to = rel() + "/moved" + std::to_string(n);
                ASSERT_TRUE(rename((pub + "/moved").c_str(), to.c_str()) == 0 || errno == EXDEV);
                (void)unlink((pub + "/moved").c_str());
            },
            // A bind mount over a release, or its end.
            [&] {
                if (!may_mount)
                    return;
                if (!mounts.at.empty() && rng() % 2) {
                    // Lazily: the versions held there keep it busy.
                    ASSERT_EQ(umount2(mounts.at.back().c_str(), MNT_DETACH), 0);
                    mounts.at.pop_back();
                    return;
                }
                // A release over another, or the shared folder over a
                // folder on the way.
                const bool on_way = rng() % 3 == 0;
                const std::string from = on_way ? pub : rel();
                const std::string over = on_way ? a + "/d" : rel();
                struct stat st;
                if (from == over || stat(over.c_str(), &st) != 0)
                    return;
                ASSERT_TRUE(mounts.bind(from, over));
            },
        };
        for (int step = 0; step < 40; step++) {
            const size_t i = rng() % steps.size();
            SCOPED_TRACE("step " + std::to_string(step) + ": change " + std::to_string(i));
            steps[i]();
            if (HasFatalFailure())
                return;
            // What a direct look says now: every plain file of the tree.
            struct file_t {
                std::string path, dir;
                std::pair<dev_t, ino_t> id, in;
            };
            std::vector<file_t> files;
            std::set<std::pair<dev_t, ino_t>> present;
            std::vector<std::string> todo = {top};
            while (!todo.empty()) {
                const std::string dir = todo.back();
                todo.pop_back();
                DIR *d = opendir(dir.c_str());
                ASSERT_NE(d, nullptr) << dir;
                struct stat dst;
                ASSERT_EQ(fstat(dirfd(d), &dst), 0);
                while (const dirent *e = readdir(d)) {
                    const std::string name = e->d_name;
                    struct stat st;
                    if (name == "." || name == ".." || lstat((dir + "/" + name).c_str(), &st) != 0)
                        continue;
                    if (S_ISDIR(st.st_mode))
                        todo.push_back(dir + "/" + name);
                    if (S_ISREG(st.st_mode)) {
                        files.push_back({dir + "/" + name,
                                         dir,
                                         {st.st_dev, st.st_ino},
                                         {dst.st_dev, dst.st_ino}});
                        present.insert(files.back().id);
                    }
                }
                closedir(d);
            }
            // A number without a name may serve another file.
            for (auto it = held.begin(); it != held.end();)
                it = present.count(*it) != 0 ? std::next(it) : held.erase(it);
            std::set<std::pair<dev_t, ino_t>> folders;
            for (const std::string &name : {users, config}) {
                struct stat st;
                if (stat(name.c_str(), &st) == 0)
                    held.insert({st.st_dev, st.st_ino});
                const std::string real = now_at(name);
                if (!real.empty() && stat(real.substr(0, real.rfind('/')).c_str(), &st) == 0)
                    folders.insert({st.st_dev, st.st_ino});
            }
            for (const file_t &f : files) {
                const bool secret = held.count(f.id) != 0 || folders.count(f.in) != 0 ||
                                    leaf_of_test(f.path).rfind("old-", 0) == 0;
                const std::string got = opens(bob.ctx.get(), f.path);
                if (secret) {
                    EXPECT_NE(got, "") << f.path << " is served";
                } else if (f.dir == pub) {
                    EXPECT_EQ(got, "") << f.path;
                }
            }
            if (HasFailure())
                return;
        }
    }
}
#endif
