// The server's own secrets as the checks know them: a file by its inode
// whatever name reaches it (a hard link made after the record, a descriptor
// opened on another name), a file written anew at its name at once, the
// server's own copy while it saves (held while the record is made again),
// a truncating open refused before it truncates, the folders on the way to
// them, where nothing is made, the certificate and the lock, read but never
// changed, and the process under /proc by each of its names, on a procfs
// mounted at any time.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "libconf/conf.h"
#include "libpal/basic/pl_fault.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_secrets.h"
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

// The descriptors of this process open on the file of st.
int open_on(const struct stat &of)
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (const dirent *e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] != '.' && fstat(atoi(e->d_name), &st) == 0 && st.st_dev == of.st_dev &&
            st.st_ino == of.st_ino)
            n++;
    }
    closedir(d);
    return n;
}

// A listing's entry for the file a name holds now (mode 0 when none).
os_dirent_t entry_of(const std::string &name)
{
    os_dirent_t e{};
    struct stat st;
    if (lstat(name.c_str(), &st) == 0) {
        e.stat.mode = st.st_mode;
        e.stat.dev = st.st_dev;
        e.stat.ino = st.st_ino;
    }
    return e;
}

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
        sd_secrets_set_lock_file(nullptr);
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

// A file held while memory runs out is let go of at once, not left open.
TEST_F(Secrets, AHoldWithoutMemoryLeavesNothingOpen)
{
    sd_secrets_save_watch(CONF_SAVE_BEGIN, conf_path_.c_str(), nullptr, -1);
    const std::string copy = conf_path_ + "_copy";
    ASSERT_TRUE(kp_test::write_file(copy, "[kpmo]\npasswd=new\n"));
    const int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    ASSERT_EQ(open_on(st), 1);
    t_new_fails_in = 1;
    sd_secrets_save_watch(CONF_SAVE_MADE, conf_path_.c_str(), copy.c_str(), fd);
    const int unspent = t_new_fails_in;
    t_new_fails_in = 0;
    EXPECT_EQ(unspent, 0);
    EXPECT_EQ(open_on(st), 1);
    // With memory the copy is held.
    sd_secrets_save_watch(CONF_SAVE_MADE, conf_path_.c_str(), copy.c_str(), fd);
    EXPECT_EQ(open_on(st), 2);
    sd_secrets_save_watch(CONF_SAVE_END, conf_path_.c_str(), nullptr, -1);
    close(fd);
}

// A listing's look keeps nothing held once the record moved on: an old
// version that lost its last name is let go of while the session lives.
TEST_F(Secrets, AListingKeepsNoOldVersionOpen)
{
    session bob(false);
    struct stat old;
    ASSERT_EQ(stat(conf_path_.c_str(), &old), 0);
    ASSERT_EQ(open_on(old), 1); // the record's hold
    sd_secret_folder_opened(bob.ctx.get());
    const std::string tmp = root_ + "/kpmo.ini.new";
    ASSERT_TRUE(kp_test::write_file(tmp, "[kpmo]\npasswd=new\n"));
    ASSERT_EQ(rename(tmp.c_str(), conf_path_.c_str()), 0);
    verror_t err{};
    EXPECT_EQ(sd_secret_path_allowed(bob.ctx.get(), (root_ + "/plain").c_str(), 0, &err), 1);
    EXPECT_EQ(open_on(old), 0);
    // The listing's next entry is judged by the record as it is now, even
    // one that looks older than the listing.
    os_dirent_t e = entry_of(conf_path_);
    ASSERT_NE(e.stat.mode, 0u);
    EXPECT_EQ(sd_secret_entry(bob.ctx.get(), &e), 1);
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

TEST_F(Secrets, NothingIsMadeOnTheWayToASecret)
{
    // The users file in a folder of its own, which the admin removes while
    // the server runs (rm -rf).
    const std::string conf = root_ + "/conf";
    ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
    ASSERT_TRUE(kp_test::write_file(conf + "/users.ini", "[bob]\npasswd=y\n"));
    sd_conf_set_str(&srv_.user_conf, (conf + "/users.ini").c_str());
    sd_secrets_record(&srv_);
    ASSERT_EQ(unlink((conf + "/users.ini").c_str()), 0);
    ASSERT_EQ(rmdir(conf.c_str()), 0);
    // Another spelling of the folder above it, where the test may mount.
    const std::string bound = root_ + "/bound";
    ASSERT_EQ(mkdir(bound.c_str(), 0755), 0);
    const bool mounted = mount(root_.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) == 0;
    session bob(false), ann(true);
    const std::string above = refusal("folder above its users file");
    // As mkdir, a link, a node or a rename make a name; as a create-open;
    // as mkdirs makes the folders above.
    const u32 made = SD_CHK_READ | SD_CHK_WRITE | SD_CHK_NOFOLLOW;
    const u32 open = SD_CHK_READ | SD_CHK_WRITE;
    const u32 parents = made | SD_CHK_PARENTS;
    struct row {
        std::string path;
        u32 chk;
        std::string want; // "": allowed
    };
    std::vector<row> rows = {
        {conf, made, above},
        {conf, open, above},
        {conf + "/x/y", parents, above},
        {conf + "/users.ini", parents, refusal("users file")},
        {root_ + "/beside", made, ""},
        {root_ + "/beside/x", parents, ""},
    };
    if (mounted) {
        rows.insert(rows.end(), {{bound + "/conf", made, above},
                                 {bound + "/conf", open, above},
                                 {bound + "/conf/x", parents, above},
                                 {bound + "/conf/users.ini", parents, above},
                                 {bound + "/beside", made, ""}});
    }
    for (const row &r : rows) {
        SCOPED_TRACE(r.path + " " + std::to_string(r.chk));
        char canon[SD_PATH_MAX];
        verror_t err{};
        EXPECT_EQ(
            check_rule_allowed_2(bob.ctx.get(), r.path.c_str(), r.chk, canon, sizeof canon, &err),
            r.want.empty() ? 1 : 0);
        if (!r.want.empty()) {
            EXPECT_EQ(std::string(verror_msg(&err)), r.want);
        }
        // The admin's job: making the folder again.
        EXPECT_EQ(
            check_rule_allowed_2(ann.ctx.get(), r.path.c_str(), r.chk, canon, sizeof canon, &err),
            1);
    }
    if (mounted) {
        EXPECT_EQ(umount(bound.c_str()), 0);
    }
}

TEST_F(Secrets, TheCertificateAndTheLockAreReadNeverChanged)
{
    const std::string crt = root_ + "/kpmo.crt", lock = root_ + "/kpmo.lock";
    ASSERT_TRUE(kp_test::write_file(crt, "-----BEGIN CERTIFICATE-----\n"));
    ASSERT_TRUE(kp_test::write_file(lock, "pid 1\n"));
    sd_conf_set_str(&srv_.kpps_crt_file, crt.c_str());
    sd_secrets_set_lock_file(lock.c_str());
    sd_secrets_record(&srv_);
    session bob(false), ann(true);
    for (const auto &[path, what] :
         {std::pair<std::string, std::string>{crt, "TLS certificate file"},
          {lock, "instance lock file"}}) {
        // A hard link made after the record is the same file.
        const std::string twin = path + ".twin";
        ASSERT_EQ(link(path.c_str(), twin.c_str()), 0);
        const std::string body = kp_test::read_file(path);
        for (const std::string &name : {path, twin}) {
            SCOPED_TRACE(name);
            char canon[SD_PATH_MAX];
            verror_t err{};
            const int fd = sd_path_open(bob.ctx.get(), name.c_str(), SD_CHK_READ, O_RDONLY, 0,
                                        canon, sizeof canon, &err);
            EXPECT_GE(fd, 0) << verror_msg(&err);
            if (fd >= 0)
                close(fd);
            struct change {
                u32 chk;
                int flags; // -1: the path check alone
            };
            for (const change &c :
                 {change{SD_CHK_READ | SD_CHK_WRITE, -1},
                  change{SD_CHK_READ | SD_CHK_WRITE | SD_CHK_NOFOLLOW | SD_CHK_MOVE, -1},
                  change{SD_CHK_READ | SD_CHK_WRITE, O_WRONLY | O_TRUNC},
                  // Truncated once judged: the descriptor's
                  // check knows of it.
                  change{SD_CHK_READ, O_RDONLY | O_TRUNC}}) {
                SCOPED_TRACE(std::to_string(c.chk) + " " + std::to_string(c.flags));
                const int got = c.flags < 0 ? check_rule_allowed_2(bob.ctx.get(), name.c_str(),
                                                                   c.chk, canon, sizeof canon, &err)
                                            : sd_path_open(bob.ctx.get(), name.c_str(), c.chk,
                                                           c.flags, 0, canon, sizeof canon, &err);
                EXPECT_EQ(got, c.flags < 0 ? 0 : -1);
                EXPECT_EQ(std::string(verror_msg(&err)), refusal(what.c_str()));
                EXPECT_EQ(kp_test::read_file(path), body);
                EXPECT_EQ(check_rule_allowed_2(ann.ctx.get(), name.c_str(), c.chk, canon,
                                               sizeof canon, &err),
                          1);
            }
            // Public: a listing shows its content hash.
            os_dirent_t e = entry_of(name);
            ASSERT_NE(e.stat.mode, 0u);
            EXPECT_EQ(sd_secret_entry(bob.ctx.get(), &e), 0);
        }
    }
}

// A watcher that checks the copy of a save once the record was made again
// twice on another thread.
struct save_race {
    static inline sd_ctx_t *user = nullptr;
    static inline std::atomic<u64> *made = nullptr;
    static inline int refused = 0, allowed = 0;
    static void watch(int step, const char *path, const char *tmp, int fd)
    {
        sd_secrets_save_watch(step, path, tmp, fd);
        if (step != CONF_SAVE_MADE)
            return;
        const u64 from = made->load();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (made->load() < from + 2 && std::chrono::steady_clock::now() < end)
            sched_yield();
        verror_t err{};
        (sd_secret_fd_allowed(user, fd, "/elsewhere", &err) == 0 ? refused : allowed)++;
    }
};

TEST_F(Secrets, AHoldTakenWhileTheRecordIsMadeAgainStays)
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
            // The record sets the server's own watcher.
            conf_set_save_watch(save_race::watch);
            made++;
        }
    });
    // Saves until 40 copies were looked at (a save may meet the server's
    // own watcher, set for an instant).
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

#if KP_FAULTS
// A check that runs out of memory refuses and says why, and the next one,
// with memory, is judged as usual.
TEST_F(Secrets, ACheckWithoutMemoryRefusesAndSaysSo)
{
    session bob(false);
    const std::string plain = root_ + "/plain";
    const int fd = open(plain.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    sd_ctx_t *c = bob.ctx.get();
    const char *p = plain.c_str();
    struct row {
        const char *what;
        std::function<int(verror_t *)> check;
    };
    const row rows[] = {
        {"path", [&](verror_t *e) { return sd_secret_path_allowed_2(c, p, SD_CHK_WRITE, e); }},
        {"name", [&](verror_t *e) { return sd_secret_name_allowed(c, p, SD_CHK_READ, e); }},
        {"move", [&](verror_t *e) { return sd_secret_move_allowed(c, root_.c_str(), e); }},
        {"fd", [&](verror_t *e) { return sd_secret_fd_allowed(c, fd, p, e); }},
        {"fd_2", [&](verror_t *e) { return sd_secret_fd_allowed_2(c, fd, p, 0, e); }},
        {"fd_3", [&](verror_t *e) { return sd_secret_fd_allowed_3(c, fd, &st, p, 0, e); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        verror_t err{};
        ASSERT_EQ(pl_fault_arm("nothrow:1"), 0);
        EXPECT_EQ(r.check(&err), 0);
        pl_fault_arm("");
        EXPECT_EQ(err.code, VERR_NO_MEMORY);
        EXPECT_EQ(std::string(verror_msg(&err)), verr2str(VERR_NO_MEMORY));
        verror_t next{};
        EXPECT_EQ(r.check(&next), std::string(r.what) == "move" ? 0 : 1) << verror_msg(&next);
    }
    close(fd);
}
#endif
