// Opens of canonical paths that follow no link: openat2 and the
// per-component walk answer alike, a link anywhere on the way is refused,
// and a FIFO never holds the open.
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_path_open.h"
#include "support/test_util.h"

namespace
{

using open_fn = int (*)(const char *, int, u32);

struct Tree {
    kp_test::TempDir tmp{"popen"};
    std::string root;
    Tree()
    {
        char buf[PATH_MAX];
        root = realpath(tmp.path().c_str(), buf) ? buf : tmp.path();
        mkdir((root + "/d").c_str(), 0755);
        mkdir((root + "/d/sub").c_str(), 0755);
        kp_test::write_file(root + "/d/f", "data");
        kp_test::write_file(root + "/secret", "denied");
        symlink("secret", (root + "/d/link").c_str());
        symlink(root.c_str(), (root + "/d/up").c_str());
        symlink("d", (root + "/dl").c_str());
        mkfifo((root + "/d/fifo").c_str(), 0600);
    }
    std::string at(const std::string &rel) const { return root + "/" + rel; }
};

std::string read_all(int fd)
{
    std::string s;
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)n);
    return s;
}

class OsPathOpen : public ::testing::TestWithParam<open_fn>
{
  protected:
    Tree t;
    int open_at(const std::string &rel, int flags, u32 mode = 0)
    {
        return GetParam()(t.at(rel).c_str(), flags, mode);
    }
};

TEST_P(OsPathOpen, FollowsNoLinkAnywhere)
{
    const struct {
        const char *rel;
        int flags;
        int err; // 0: opens
    } rows[] = {
        {"d/f", O_RDONLY, 0},
        {"d", O_RDONLY | O_DIRECTORY, 0},
        {"d/link", O_RDONLY, ELOOP},      // a final link
        {"dl/f", O_RDONLY, ELOOP},        // a link on the way
        {"d/up/secret", O_RDONLY, ELOOP}, // an absolute link on the way
        {"d/link", O_PATH, ELOOP},        // O_PATH alone follows nothing either
        {"d/missing", O_RDONLY, ENOENT},
        {"d/f/x", O_RDONLY, ENOTDIR},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.rel);
        errno = 0;
        const int fd = open_at(r.rel, r.flags);
        if (r.err == 0) {
            ASSERT_GE(fd, 0) << strerror(errno);
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, r.err) << strerror(errno);
        }
    }
    int fd = open_at("d/f", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd), "data");
    close(fd);
}

TEST_P(OsPathOpen, LinkItselfOnlyOnRequest)
{
    const int fd = open_at("d/link", O_PATH | O_NOFOLLOW);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    close(fd);
}

TEST_P(OsPathOpen, RefusesWhatIsNotCanonical)
{
    for (const char *p : {"d/f", "", "/a/../b", "/a/./b", "/.."}) {
        SCOPED_TRACE(p);
        errno = 0;
        EXPECT_EQ(GetParam()(p, O_RDONLY, 0), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(GetParam()(nullptr, O_RDONLY, 0), -1);
}

TEST_P(OsPathOpen, CreatesWithTheCallersMode)
{
    const int fd = open_at("d/new", O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(t.at("d/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0640u & ~0022u);
    // Not through a link on the way.
    EXPECT_EQ(open_at("dl/new2", O_WRONLY | O_CREAT, 0600), -1);
    EXPECT_NE(access(t.at("d/new2").c_str(), F_OK), 0);
}

TEST_P(OsPathOpen, FifoNeverHoldsTheOpen)
{
    // No writer: a blocking open for reading would wait for ever.
    int fd = open_at("d/fifo", O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the caller asked for a blocking descriptor";
    close(fd);
    fd = open_at("d/fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    // No reader: the open fails at once instead of waiting.
    errno = 0;
    EXPECT_EQ(open_at("d/fifo", O_WRONLY), -1);
    EXPECT_EQ(errno, ENXIO);
}

INSTANTIATE_TEST_SUITE_P(Both, OsPathOpen,
                         ::testing::Values(&os_open_nofollow, &os_open_nofollow_walk),
                         [](const auto &info) { return info.index == 0 ? "openat2" : "walk"; });

TEST(OsPathOpenAdopt, FileAndDirectoryHandlesOverDescriptors)
{
    Tree t;
    int fd = os_open_nofollow(t.at("d/f").c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    os_file_t *f = os_file_from_fd(fd, t.at("d/f").c_str(), OS_PF_RO);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(os_file_get_name(f), t.at("d/f").c_str());
    char buf[8] = {};
    EXPECT_EQ(os_file_read(f, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "data");
    EXPECT_TRUE(os_file_close(f));
    errno = 0;
    EXPECT_EQ(os_file_from_fd(-1, "x", OS_PF_RO), nullptr);
    EXPECT_EQ(errno, EBADF);

    fd = os_open_nofollow(t.at("d").c_str(), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(fd, 0);
    const std::string dpath = t.at("d");
    os_dir_param_t p = {0, dpath.c_str(), "f|sub", nullptr, 0, nullptr, nullptr};
    os_dir_t *dir = os_opendir_fd(fd, &p);
    ASSERT_NE(dir, nullptr);
    EXPECT_STREQ(os_dir_get_path(dir), dpath.c_str());
    std::set<std::string> names;
    while (os_dirent_t *e = os_readdir(dir))
        names.insert(e->name);
    EXPECT_EQ(names, (std::set<std::string>{"f", "sub"}));
    EXPECT_EQ(os_closedir(dir), 0);
    // A file is no folder; the descriptor is closed either way.
    fd = os_open_nofollow(t.at("d/f").c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(os_opendir_fd(fd, &p), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(OsPathOpenAdopt, FdPathReachesTheOpenObject)
{
    Tree t;
    const int fd = os_open_nofollow(t.at("d/f").c_str(), O_PATH, 0);
    ASSERT_GE(fd, 0);
    // The name is swapped for a link to another file: the descriptor's
    // path still reaches the file that was opened.
    ASSERT_EQ(rename(t.at("d/f").c_str(), t.at("d/f.old").c_str()), 0);
    ASSERT_EQ(symlink(t.at("secret").c_str(), t.at("d/f").c_str()), 0);
    char p[32];
    const int rd = open(os_fd_path(fd, p, sizeof p), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    EXPECT_EQ(read_all(rd), "data");
    close(rd);
    close(fd);
}

} // namespace

TEST(OsPathOpenMkdirs, MakesMissingFoldersInsideTheirParentsOnly)
{
    Tree t;
    ASSERT_EQ(os_mkdirs_parent_nofollow(t.at("d/x/y/z.img").c_str()), 0);
    struct stat st;
    ASSERT_EQ(lstat(t.at("d/x/y").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NE(lstat(t.at("d/x/y/z.img").c_str(), &st), 0);                // only the folders
    ASSERT_EQ(os_mkdirs_parent_nofollow(t.at("d/x/y/z.img").c_str()), 0); // again: nothing to do
    // Not through a link: the link's target gains nothing.
    errno = 0;
    EXPECT_EQ(os_mkdirs_parent_nofollow(t.at("dl/q/z.img").c_str()), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_NE(lstat(t.at("d/q").c_str(), &st), 0);
    EXPECT_EQ(os_mkdirs_parent_nofollow("rel/x"), -1);
}
