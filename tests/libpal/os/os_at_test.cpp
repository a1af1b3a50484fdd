// Effects on a judged path inside its folder, against the real file system:
// a link swapped in above the name makes every effect fail and leaves what
// the link leads to as it was.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libpal/os/os_at.h"
#include "support/test_util.h"

namespace
{

struct Tree {
    kp_test::TempDir tmp{"os_at"};
    std::string root;
    Tree()
    {
        char buf[PATH_MAX];
        root = realpath(tmp.path().c_str(), buf) != nullptr ? buf : tmp.path();
    }
    std::string at(const std::string &rel) const { return root + "/" + rel; }
    void put(const std::string &rel, const std::string &data = "x") const
    {
        kp_test::write_file(at(rel), data);
    }
};

mode_t mode_of(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

os_file_attr_t attr(u32 type, u32 mode, u32 uid, u32 gid, u64 mtime)
{
    os_file_attr_t a{};
    a.type = type;
    a.mode = mode;
    a.uid = uid;
    a.gid = gid;
    a.atime = mtime;
    a.mtime = mtime;
    return a;
}

TEST(OsAt, OpensTheFolderAboveAName)
{
    Tree t;
    ASSERT_EQ(mkdir(t.at("d").c_str(), 0755), 0);
    os_at_scope at;
    ASSERT_EQ(at.open(t.at("d/f").c_str()), 0);
    EXPECT_STREQ(at->leaf, "f");
    os_at_scope top;
    ASSERT_EQ(top.open("/"), 0);
    EXPECT_STREQ(top->leaf, ".");
    const struct {
        const char *path;
        int err;
    } bad[] = {{"rel/x", EINVAL}, {"/a/..", EINVAL}, {"/a/.", EINVAL}, {"/a/", EINVAL}};
    for (const auto &b : bad) {
        os_at_t x{};
        EXPECT_EQ(os_at_open(&x, b.path), -1) << b.path;
        EXPECT_EQ(errno, b.err) << b.path;
        EXPECT_EQ(x.dfd, -1);
    }
    const std::string longname = t.at(std::string(300, 'n'));
    os_at_t x{};
    EXPECT_EQ(os_at_open(&x, longname.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// Every effect through a name whose folder is a link now: refused, and the
// folder the link leads to keeps what it held.
TEST(OsAt, ALinkAboveTheNameStopsEveryEffect)
{
    Tree t;
    ASSERT_EQ(mkdir(t.at("deny").c_str(), 0755), 0);
    t.put("deny/f", "secret");
    ASSERT_EQ(chmod(t.at("deny/f").c_str(), 0600), 0);
    ASSERT_EQ(symlink("deny", t.at("real").c_str()), 0);
    const std::string name = t.at("real/f");
    const os_file_attr_t a = attr(OS_STAT_TYPE_FILE, 0666, 0, 0, 1000);
    const struct timespec ts[2] = {{1, 0}, {1, 0}};
    const struct {
        const char *what;
        std::function<int(const os_at_t *)> fn;
    } ops[] = {
        {"remove", [](const os_at_t *at) { return os_at_remove(at); }},
        {"chmod", [](const os_at_t *at) { return os_at_chmod(at, 0666); }},
        {"chown", [](const os_at_t *at) { return os_at_chown(at, 1, 1, 0); }},
        {"utimens", [&](const os_at_t *at) { return os_at_utimens(at, ts); }},
        {"set_attr", [&](const os_at_t *at) { return os_at_set_attr(at, &a, 0); }},
        {"create", [&](const os_at_t *at) { return os_at_create(at, &a, 0); }},
        {"open", [](const os_at_t *at) { return os_at_open_leaf(at, O_WRONLY | O_TRUNC, 0); }},
    };
    for (const auto &op : ops) {
        os_at_t at{};
        const int r = os_at_open(&at, name.c_str()) == 0 ? op.fn(&at) : -1;
        EXPECT_EQ(r, -1) << op.what;
        EXPECT_EQ(errno, ELOOP) << op.what;
        os_at_close(&at);
        EXPECT_EQ(kp_test::read_file(t.at("deny/f")), "secret") << op.what;
        EXPECT_EQ(mode_of(t.at("deny/f")), 0600u) << op.what;
    }
}

TEST(OsAt, AFinalLinkIsTheLinkItself)
{
    Tree t;
    t.put("f", "data");
    ASSERT_EQ(chmod(t.at("f").c_str(), 0600), 0);
    ASSERT_EQ(symlink("f", t.at("l").c_str()), 0);
    os_at_scope at;
    ASSERT_EQ(at.open(t.at("l").c_str()), 0);
    EXPECT_EQ(os_at_open_leaf(at.get(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ELOOP);
    // A link has no mode: the record's mode is not carried to its target.
    const os_file_attr_t a = attr(OS_STAT_TYPE_FILE, 0666, (u32)-1, (u32)-1, 5000);
    EXPECT_EQ(os_at_set_attr(at.get(), &a, 0), 0);
    EXPECT_EQ(mode_of(t.at("f")), 0600u);
    struct stat st;
    ASSERT_EQ(lstat(t.at("l").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 5000);
    EXPECT_EQ(os_at_remove(at.get()), 0);
    EXPECT_EQ(kp_test::read_file(t.at("f")), "data");
}

// Owner before mode: a mode the caller may set survives the owner change;
// with OS_AT_DROP_SETID the set-ID bits go whatever the record asks.
TEST(OsAt, OwnerThenModeAndTheSetIdBits)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "owner changes need root";
    Tree t;
    const struct {
        const char *what;
        u32 type;
        u32 flags;
        mode_t want;
    } rows[] = {
        {"file kept", OS_STAT_TYPE_FILE, 0, 06755},
        {"file dropped", OS_STAT_TYPE_FILE, OS_AT_DROP_SETID, 0755},
        {"folder dropped", OS_STAT_TYPE_DIR, OS_AT_DROP_SETID, 0755},
    };
    for (const auto &r : rows) {
        const std::string p = t.at(r.what);
        if (r.type == OS_STAT_TYPE_DIR)
            ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
        else
            t.put(r.what);
        os_at_scope at;
        ASSERT_EQ(at.open(p.c_str()), 0);
        const os_file_attr_t a = attr(r.type, 06755, 1234, 1234, 7000);
        EXPECT_EQ(os_at_set_attr(at.get(), &a, r.flags), 0) << r.what;
        struct stat st;
        ASSERT_EQ(lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, r.want) << r.what;
        EXPECT_EQ(st.st_uid, 1234u) << r.what;
        EXPECT_EQ(st.st_mtime, 7000) << r.what;
    }
    // A plain owner change of a set-ID file drops the bits when asked.
    t.put("s");
    ASSERT_EQ(chmod(t.at("s").c_str(), 06750), 0);
    os_at_scope at;
    ASSERT_EQ(at.open(t.at("s").c_str()), 0);
    EXPECT_EQ(os_at_chown(at.get(), 4321, (u32)-1, OS_AT_DROP_SETID), 0);
    EXPECT_EQ(mode_of(t.at("s")), 0750u);
    const int fd = open(t.at("s").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 02750), 0);
    EXPECT_EQ(os_fd_chown(fd, (u32)-1, 99, OS_AT_DROP_SETID), 0);
    close(fd);
    EXPECT_EQ(mode_of(t.at("s")), 0750u);
}

TEST(OsAt, TheModeOfARecordIsTheOneItSets)
{
    os_file_attr_t a = attr(OS_STAT_TYPE_FILE, 0644, 0, 0, 0);
    a.mode2 = 04755;
    EXPECT_EQ(os_file_attr_mode(&a), 0644u);
    a.type |= OS_STAT_TYPE_WINATTR;
    EXPECT_EQ(os_file_attr_mode(&a), 04755u);
}

TEST(OsAt, CreateRenameLinkAndTemp)
{
    Tree t;
    os_at_scope dir, file, link, other;
    ASSERT_EQ(dir.open(t.at("d").c_str()), 0);
    os_file_attr_t d = attr(OS_STAT_TYPE_DIR, 0750, (u32)-1, (u32)-1, 3000);
    EXPECT_EQ(os_at_create(dir.get(), &d, 0), 0);
    EXPECT_EQ(os_at_create(dir.get(), &d, 0), 0) << "an existing folder is kept";
    EXPECT_EQ(mode_of(t.at("d")), 0750u);
    ASSERT_EQ(file.open(t.at("d/f").c_str()), 0);
    os_file_attr_t f = attr(OS_STAT_TYPE_FILE, 0640, (u32)-1, (u32)-1, 0);
    EXPECT_EQ(os_at_create(file.get(), &f, OS_AT_TIME0_KEEP), 0);
    struct stat st;
    ASSERT_EQ(stat(t.at("d/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(st.st_mtime, 0) << "time 0 left as it was";
    EXPECT_EQ(os_at_create(dir.get(), &f, 0), -1) << "a folder is no file to truncate";
    ASSERT_EQ(link.open(t.at("d/l").c_str()), 0);
    char target[] = "f";
    os_file_attr_t l = attr(OS_STAT_TYPE_FILE | OS_STAT_TYPE_LINK, 0777, (u32)-1, (u32)-1, 0);
    l.link_target = target;
    EXPECT_EQ(os_at_create(link.get(), &l, 0), 0);
    char buf[16] = {};
    EXPECT_EQ(readlink(t.at("d/l").c_str(), buf, sizeof buf - 1), 1);
    EXPECT_STREQ(buf, "f");
    os_file_attr_t j = attr(OS_STAT_TYPE_JUNCTION, 0, 0, 0, 0);
    EXPECT_EQ(os_at_create(link.get(), &j, 0), -1);

    ASSERT_EQ(other.open(t.at("d/g").c_str()), 0);
    EXPECT_EQ(os_at_link(file.get(), other.get()), 0);
    EXPECT_EQ(os_at_rename(file.get(), other.get(), 1), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(os_at_unlink(other.get(), 0), 0);
    EXPECT_EQ(os_at_rename(file.get(), other.get(), 1), 0);
    EXPECT_NE(access(t.at("d/g").c_str(), F_OK), -1);

    char tmp[OS_AT_LEAF_MAX];
    const int fd = os_at_create_temp(other.get(), 0600, tmp, sizeof tmp);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(strncmp(tmp, "g_", 2), 0);
    EXPECT_EQ(strlen(tmp), 18u);
    os_at_t tat{};
    ASSERT_EQ(os_at_open_in(&tat, other->dfd, tmp), 0);
    EXPECT_EQ(os_at_is_fd(&tat, fd), 1);
    EXPECT_EQ(os_at_is_fd(other.get(), fd), 0);
    close(fd);
    os_at_close(&tat);
    EXPECT_EQ(os_at_same_dir(file->dfd, other->dfd), 1);
    EXPECT_EQ(os_at_same_dir(file->dfd, dir->dfd), 0);
}

// A folder at the name, as mkdir -p takes one: a folder there, or one a
// link there leads to (near or far), is taken as it is; any other entry,
// a dangling link too, is refused, and nothing is made where a link leads.
TEST(OsAt, MkdirTakesAFolderThereOrWhereALinkThereLeads)
{
    Tree t;
    ASSERT_EQ(mkdir(t.at("real").c_str(), 0711), 0);
    ASSERT_EQ(chmod(t.at("real").c_str(), 0711), 0);
    ASSERT_EQ(mkdir(t.at("out").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(t.at("out/far").c_str(), 0711), 0);
    ASSERT_EQ(chmod(t.at("out/far").c_str(), 0711), 0);
    t.put("f", "data");
    ASSERT_EQ(symlink("real", t.at("in").c_str()), 0);
    ASSERT_EQ(symlink(t.at("out/far").c_str(), t.at("far").c_str()), 0);
    ASSERT_EQ(symlink("made", t.at("dl").c_str()), 0);
    ASSERT_EQ(symlink("f", t.at("lf").c_str()), 0);
    const struct {
        const char *name;
        int err; // 0: taken
        int made;
    } cases[] = {
        {"new", 0, 1},     {"real", 0, 0},    {"in", 0, 2},     {"far", 0, 2},
        {"dl", EACCES, 0}, {"lf", EACCES, 0}, {"f", EACCES, 0},
    };
    for (const auto &c : cases) {
        os_at_scope at;
        ASSERT_EQ(at.open(t.at(c.name).c_str()), 0) << c.name;
        int made = -1;
        errno = 0;
        EXPECT_EQ(os_at_mkdir_or_dir(at.get(), 0700, &made), c.err == 0 ? 0 : -1) << c.name;
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err) << c.name;
        }
        EXPECT_EQ(made, c.made) << c.name;
        EXPECT_EQ(os_at_mkdir_or_dir(at.get(), 0700, nullptr), c.err == 0 ? 0 : -1) << c.name;
    }
    EXPECT_EQ(mode_of(t.at("new")), 0700u);
    EXPECT_EQ(mode_of(t.at("real")), 0711u);
    EXPECT_EQ(mode_of(t.at("out/far")), 0711u);
    struct stat st;
    EXPECT_EQ(lstat(t.at("made").c_str(), &st), -1) << "nothing made where the link leads";
    EXPECT_EQ(kp_test::read_file(t.at("f")), "data");
    for (const char *l : {"in", "far", "dl", "lf"}) {
        ASSERT_EQ(lstat(t.at(l).c_str(), &st), 0) << l;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << l;
    }
}

TEST(OsAt, AttributesOfTheNameItself)
{
    Tree t;
    t.put("f");
    ASSERT_EQ(symlink("f", t.at("l").c_str()), 0);
    if (setxattr(t.at("f").c_str(), "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "no user attributes here";
    os_at_scope f, l;
    ASSERT_EQ(f.open(t.at("f").c_str()), 0);
    ASSERT_EQ(l.open(t.at("l").c_str()), 0);
    EXPECT_EQ(os_at_setxattr(f.get(), "user.k", "v", 1, 0), 0);
    char v[4] = {};
    EXPECT_EQ(getxattr(t.at("f").c_str(), "user.k", v, sizeof v), 1);
    EXPECT_EQ(os_at_setxattr(l.get(), "user.k2", "v", 1, 0), -1) << "not through the link";
    EXPECT_EQ(os_at_removexattr(l.get(), "user.k"), -1);
    EXPECT_EQ(os_at_removexattr(f.get(), "user.k"), 0);
    EXPECT_EQ(getxattr(t.at("f").c_str(), "user.k", v, sizeof v), -1);
}

} // namespace
