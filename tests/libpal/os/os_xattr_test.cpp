// Extended attributes and the attribute file driver against the real file
// system, cross-checked with getfattr/setfattr (Debian's attr package).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_xattr.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace fs = std::filesystem;

namespace
{

std::string run(const std::string &cmd)
{
    return kp_test::sh_raw(cmd);
}

// The value as getfattr prints it raw, or "<none>" when the attribute is missing.
std::string getf(const std::string &path, const std::string &name)
{
    const std::string out = run("getfattr --absolute-names --only-values -n " + name + " '" + path +
                                "' 2>/dev/null && echo '|ok'");
    if (out.size() < 4 || out.substr(out.size() - 4) != "|ok\n")
        return "<none>";
    return out.substr(0, out.size() - 4);
}

bool setf(const std::string &path, const std::string &name, const std::string &value)
{
    return system(("setfattr -n " + name + " -v '" + value + "' '" + path + "'").c_str()) == 0;
}

std::string list_zz(std::initializer_list<const char *> items)
{
    std::string s;
    for (const char *i : items) {
        s += i;
        s += '\0';
    }
    s += '\0';
    return s;
}

class XattrTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.empty());
        file_ = dir_ + "/f";
        std::ofstream(file_) << "content";
        if (setxattr(file_.c_str(), "user.probe", "1", 1, 0) != 0)
            GTEST_SKIP() << "file system without user extended attributes (" << strerror(errno)
                         << ")";
        removexattr(file_.c_str(), "user.probe");
    }
    os_file_t *open_attr(const std::string &path, const char *name, os_pflag_t flags)
    {
        list_ = list_zz({path.c_str(), "X", name});
        return os_file_open(list_.c_str(), flags | OS_PF_NAME_ZZ_END);
    }

    kp_test::TempDir tmp_{"xattr"};
    std::string dir_ = tmp_.path();
    std::string file_, list_;
};

// ------------------------------------------------------------- the calls

TEST_F(XattrTest, SetFlagsCreateAndReplace)
{
    const struct {
        bool exists;
        u32 flags;
        int want;
        int eno;
        const char *value_after;
    } cases[] = {
        {false, 0, 0, 0, "new"},           {true, 0, 0, 0, "new"},
        {false, 1, 0, 0, "new"},           {true, 1, -1, EEXIST, "old"},
        {false, 2, -1, ENODATA, "<none>"}, {true, 2, 0, 0, "new"},
        {false, 3, 0, 0, "new"},           {true, 3, 0, 0, "new"},
    };
    for (const auto &c : cases) {
        removexattr(file_.c_str(), "user.k");
        if (c.exists) {
            ASSERT_TRUE(setf(file_, "user.k", "old"));
        }
        LogCapture cap;
        errno = 0;
        EXPECT_EQ(os_lsetxattr(file_.c_str(), "user.k", "new", 3, c.flags), c.want)
            << c.exists << " " << c.flags;
        if (c.want != 0) {
            EXPECT_EQ(errno, c.eno);
        }
        EXPECT_EQ(getf(file_, "user.k"), c.value_after) << c.exists << " " << c.flags;
        EXPECT_EQ(cap.contains(LOG_ERR, "pal", "flag=3 error: unspport\n"), c.flags == 3);
    }
}

TEST_F(XattrTest, ListAndRemove)
{
    ASSERT_TRUE(setf(file_, "user.one", "1"));
    ASSERT_TRUE(setf(file_, "user.two", "22"));
    const int need = os_llistxattr(file_.c_str(), nullptr, 0);
    char guard = 'g';
    EXPECT_EQ(os_llistxattr(file_.c_str(), &guard, 0), need);
    EXPECT_EQ(guard, 'g');
    std::string buf(size_t(need), '\0');
    ASSERT_EQ(os_llistxattr(file_.c_str(), buf.data(), u32(buf.size())), need);
    const std::string py = run("python3 -c \"import os; print(''.join(n + '|' for n in "
                               "sorted(os.listxattr('" +
                               file_ + "'))))\"");
    std::string ours;
    std::vector<std::string> names;
    for (size_t i = 0; i < buf.size(); i += strlen(buf.c_str() + i) + 1)
        names.emplace_back(buf.c_str() + i);
    std::sort(names.begin(), names.end());
    for (const auto &n : names)
        ours += n + "|";
    EXPECT_EQ(ours + "\n", py);
    char small[4];
    EXPECT_EQ(os_llistxattr(file_.c_str(), small, sizeof(small)), -1);
    EXPECT_EQ(errno, ERANGE);

    EXPECT_EQ(os_lremovexattr(file_.c_str(), "user.one"), 0);
    EXPECT_EQ(getf(file_, "user.one"), "<none>");
    EXPECT_EQ(getf(file_, "user.two"), "22");
    EXPECT_EQ(os_lremovexattr(file_.c_str(), "user.one"), -1);
    EXPECT_EQ(errno, ENODATA);

    char val[8];
    EXPECT_EQ(os_lgetxattr(file_.c_str(), "user.two", nullptr, 0), 2);
    EXPECT_EQ(os_lgetxattr(file_.c_str(), "user.two", val, sizeof(val)), 2);
    EXPECT_EQ(std::string(val, 2), "22");
}

TEST_F(XattrTest, LinksAreNotFollowed)
{
    const std::string lnk = dir_ + "/lnk";
    ASSERT_EQ(symlink(file_.c_str(), lnk.c_str()), 0);
    ASSERT_TRUE(setf(file_, "user.t", "target"));
    // Through the link nothing of the target is seen or changed.
    EXPECT_EQ(os_lgetxattr(lnk.c_str(), "user.t", nullptr, 0), -1);
    EXPECT_EQ(os_lremovexattr(lnk.c_str(), "user.t"), -1);
    EXPECT_EQ(os_lsetxattr(lnk.c_str(), "user.t", "link", 4, 0), -1);
    EXPECT_EQ(getf(file_, "user.t"), "target");
    EXPECT_EQ(os_llistxattr(lnk.c_str(), nullptr, 0), int(llistxattr(lnk.c_str(), nullptr, 0)));
}

TEST(XattrFlags, PortableAndSystemFlags)
{
    for (u32 f : {0u, 1u, 2u}) {
        EXPECT_EQ(pl_setxattr_flag_2_os(f), int(f));
        EXPECT_EQ(os_setxattr_flag_2_pl(int(f)), f);
    }
    EXPECT_EQ(XATTR_CREATE, 1);
    EXPECT_EQ(XATTR_REPLACE, 2);
    LogCapture cap;
    EXPECT_EQ(pl_setxattr_flag_2_os(7), 0);
    EXPECT_EQ(os_setxattr_flag_2_pl(9), 0u);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "flag=7 error: unspport\n"));
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "flag=9 error: unspport\n"));
}

// ------------------------------------------------------ the file driver

TEST_F(XattrTest, ReadHandleServesASnapshot)
{
    ASSERT_TRUE(setf(file_, "user.ten", "0123456789"));
    os_file_t *f = open_attr(file_, "user.ten", OS_PF_RO);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "xattr");
    char buf[8];
    std::string got;
    for (int want : {4, 4, 2, 0}) {
        const int n = os_file_read(f, buf, 4);
        EXPECT_EQ(n, want);
        if (n > 0)
            got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(os_file_size(f), 10u);
    EXPECT_EQ(os_file_offset(f), 10u);
    EXPECT_EQ(os_file_pread(f, buf, 4, 8), 2);
    EXPECT_EQ(std::string(buf, 2), "89");
    EXPECT_EQ(os_file_offset(f), 10u);
    EXPECT_EQ(os_file_pread(f, buf, 4, 2), 4);
    EXPECT_EQ(std::string(buf, 4), "2345");
    // Past 4 GiB is past the end, not a wrap to the start.
    EXPECT_EQ(os_file_pread(f, buf, 4, (u64(1) << 32) + 1), 0);
    EXPECT_EQ(os_file_pread(f, buf, 4, 50), 0);

    os_file_info_t info = {};
    ASSERT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)), 1);
    EXPECT_EQ(info.type, 2u);
    EXPECT_EQ(info.size, 10u);
    EXPECT_EQ(info.sector_bytes, 512u);
    u32 cls = 99;
    errno = 0;
    EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_ERR_CLASS, &cls, sizeof(cls)), 1);
    EXPECT_EQ(cls, 0u);

    // The snapshot does not follow later changes.
    ASSERT_TRUE(setf(file_, "user.ten", "changed"));
    EXPECT_EQ(os_file_pread(f, buf, 4, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(os_file_close(f), 1);
}

TEST_F(XattrTest, ReadOpenOfMissingOrEmptyAttribute)
{
    errno = 0;
    EXPECT_EQ(open_attr(file_, "user.none", OS_PF_RO), nullptr);
    EXPECT_EQ(errno, ENODATA);
    errno = 0;
    EXPECT_EQ(open_attr(dir_ + "/missing", "user.none", OS_PF_RO), nullptr);
    EXPECT_EQ(errno, ENOENT);

    ASSERT_EQ(setxattr(file_.c_str(), "user.empty", "", 0, 0), 0);
    os_file_t *f = open_attr(file_, "user.empty", OS_PF_RO);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_size(f), 0u);
    char buf[4];
    EXPECT_EQ(os_file_read(f, buf, sizeof(buf)), 0);
    EXPECT_EQ(os_file_close(f), 1);
}

TEST_F(XattrTest, WriteHandleSetsWholeValues)
{
    const std::string path = dir_ + "/new/sub/file";
    os_file_t *f = open_attr(path, "user.w", OS_PF_WO | OS_PF_CREAT);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(run("stat -c '%F %s' " + path), "regular empty file 0\n");
    EXPECT_EQ(getf(path, "user.w"), "<none>");

    EXPECT_EQ(os_file_pwrit(f, "hello", 5, 0), 5);
    EXPECT_EQ(getf(path, "user.w"), "hello");
    {
        LogCapture cap;
        EXPECT_EQ(os_file_pwrit(f, "more", 4, 5), -1);
        EXPECT_TRUE(
            cap.contains(LOG_ERR, "pal", "Must be written from scratch and completed in one go."));
    }
    EXPECT_EQ(os_file_write(f, "x", 0), 0);
    EXPECT_EQ(getf(path, "user.w"), "hello");
    EXPECT_EQ(os_file_write(f, "abc", 3), 3);
    EXPECT_EQ(getf(path, "user.w"), "abc");

    // A write handle loaded nothing to read.
    char buf[4];
    EXPECT_EQ(os_file_read(f, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(os_file_size(f), OS_FILE_BAD_POS);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(run("cat " + path), "");
}

TEST_F(XattrTest, WriteHandleOnAFolderIsRefused)
{
    errno = 0;
    EXPECT_EQ(open_attr(dir_, "user.w", OS_PF_RW), nullptr);
    EXPECT_EQ(errno, EACCES);
}

TEST_F(XattrTest, UnsupportedSlotsFail)
{
    ASSERT_TRUE(setf(file_, "user.s", "abc"));
    os_file_t *f = open_attr(file_, "user.s", OS_PF_RO);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_seek(f, 0, 0), OS_FILE_BAD_POS);
    EXPECT_EQ(os_file_fsync(f), 0);
    EXPECT_EQ(os_file_ftruncate(f, 0), 0);
    EXPECT_EQ(os_file_ioctl(f, OS_FILE_SPARSE_CHECK, nullptr, 0), 0);
    {
        LogCapture cap;
        char b[2];
        struct iovec iov = {b, sizeof(b)};
        errno = 0;
        EXPECT_EQ(os_file_readv(f, &iov, 1), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        EXPECT_FALSE(cap.contains("chk_assert failed")) << cap.dump();
    }
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(getf(file_, "user.s"), "abc");

    // Sparse writing never applies to an attribute.
    f = open_attr(file_, "user.s", OS_PF_RW | OS_PF_SPARSE_W);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sparse_mode, 0);
    EXPECT_EQ(os_file_pwrit(f, "zz", 2, 0), 2);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(getf(file_, "user.s"), "zz");
}

TEST_F(XattrTest, DeleteOnCloseRemovesTheAttributeNotTheFile)
{
    ASSERT_TRUE(setf(file_, "user.tmp", "v"));
    ASSERT_TRUE(setf(file_, "user.keep", "k"));
    os_file_t *f = open_attr(file_, "user.tmp", OS_PF_RO);
    ASSERT_NE(f, nullptr);
    os_file_set_del_on_close(f, 1);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(getf(file_, "user.tmp"), "<none>");
    EXPECT_EQ(getf(file_, "user.keep"), "k");
    EXPECT_EQ(run("cat " + file_), "content");
}

TEST_F(XattrTest, DriverCallsDirectly)
{
    ASSERT_TRUE(setf(file_, "user.d", "xyz"));
    const uintptr_t h = os_xattr_file_init(file_.c_str(), "X", "user.d", OS_PF_RO);
    ASSERT_NE(h, 0u);
    auto *rec = reinterpret_cast<os_xattr_file_t *>(h);
    EXPECT_EQ(std::string(rec->path), file_);
    EXPECT_EQ(std::string(rec->attr_name), "user.d");
    EXPECT_EQ(os_xattr_file_offset(h), 0u);
    {
        LogCapture cap;
        EXPECT_EQ(os_xattr_file_writ(h, nullptr, 1), -1);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[h && buf]: chk_assert failed"));
        EXPECT_EQ(os_xattr_file_ioctl(0, OS_FILE_GET_INFO, nullptr, 0), 0);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[h]: chk_assert failed"));
    }
    EXPECT_EQ(os_xattr_file_exit(h), 1);
}

} // namespace

// ------------------------------------------ handles over a descriptor

// A handle over a descriptor keeps acting on the object it was opened on:
// after the name is given to another file (or a link) the value is read
// from, written to and removed from the first object, whatever kind of
// descriptor the caller had.
TEST_F(XattrTest, DescriptorHandleStaysWithTheOpenedObject)
{
    const std::string moved = dir_ + "/moved", other = dir_ + "/other";
    const struct {
        const char *what;
        int oflags;
    } kinds[] = {{"O_PATH", O_PATH}, {"O_RDONLY", O_RDONLY}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.what);
        std::ofstream(file_) << "content";
        ASSERT_TRUE(setf(file_, "user.v", "old"));
        ASSERT_TRUE(setf(file_, "user.tmp", "t"));
        list_ = list_zz({file_.c_str(), "X", "user.v"});
        os_file_t *r = os_file_from_fd(open(file_.c_str(), k.oflags | O_CLOEXEC), list_.c_str(),
                                       OS_PF_RO | OS_PF_NAME_ZZ_END);
        os_file_t *w = os_file_from_fd(open(file_.c_str(), k.oflags | O_CLOEXEC), list_.c_str(),
                                       OS_PF_WO | OS_PF_NAME_ZZ_END);
        const std::string tmp_list = list_zz({file_.c_str(), "X", "user.tmp"});
        os_file_t *d = os_file_from_fd(open(file_.c_str(), k.oflags | O_CLOEXEC), tmp_list.c_str(),
                                       OS_PF_RO | OS_PF_NAME_ZZ_END);
        ASSERT_NE(r, nullptr);
        ASSERT_NE(w, nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(w->ops->name, "xattr");
        EXPECT_STREQ(os_file_get_name(w), file_.c_str()) << "the list reads as its path";

        // The name now leads elsewhere: another file, then a link to it.
        ASSERT_EQ(rename(file_.c_str(), moved.c_str()), 0);
        std::ofstream(other) << "other";
        ASSERT_TRUE(setf(other, "user.tmp", "keep"));
        ASSERT_EQ(symlink(other.c_str(), file_.c_str()), 0);

        char buf[8];
        EXPECT_EQ(os_file_pread(r, buf, sizeof buf, 0), 3);
        EXPECT_EQ(std::string(buf, 3), "old");
        EXPECT_EQ(os_file_write(w, "new", 3), 3);
        os_file_set_del_on_close(d, 1);
        EXPECT_EQ(os_file_close(d), 1);
        EXPECT_EQ(os_file_close(w), 1);
        EXPECT_EQ(os_file_close(r), 1);

        EXPECT_EQ(getf(moved, "user.v"), "new");
        EXPECT_EQ(getf(moved, "user.tmp"), "<none>");
        EXPECT_EQ(getf(other, "user.v"), "<none>");
        EXPECT_EQ(getf(other, "user.tmp"), "keep");
        EXPECT_EQ(run("cat " + moved), "content") << "the file's data untouched";
        unlink(file_.c_str());
        unlink(other.c_str());
        unlink(moved.c_str());
    }
}

// A link opened as such (O_PATH | O_NOFOLLOW) is the object: its own
// attributes, never its target's. Linux keeps user attributes off links, so
// the trusted namespace (root) shows it.
TEST_F(XattrTest, DescriptorHandleOnALinkIsTheLinkItself)
{
    const std::string lnk = dir_ + "/lnk";
    ASSERT_EQ(symlink(file_.c_str(), lnk.c_str()), 0);
    if (lsetxattr(lnk.c_str(), "trusted.kp_probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "no trusted attributes on links here (" << strerror(errno) << ")";
    lremovexattr(lnk.c_str(), "trusted.kp_probe");
    list_ = list_zz({lnk.c_str(), "X", "trusted.kp"});
    os_file_t *w = os_file_from_fd(open(lnk.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC),
                                   list_.c_str(), OS_PF_WO | OS_PF_NAME_ZZ_END);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(os_file_write(w, "on-link", 7), 7);
    EXPECT_EQ(os_file_close(w), 1);
    os_file_t *r = os_file_from_fd(open(lnk.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC),
                                   list_.c_str(), OS_PF_RO | OS_PF_NAME_ZZ_END);
    ASSERT_NE(r, nullptr);
    char buf[16];
    EXPECT_EQ(os_file_read(r, buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf, 7), "on-link");
    EXPECT_EQ(os_file_close(r), 1);
    char v[16];
    EXPECT_EQ(lgetxattr(lnk.c_str(), "trusted.kp", v, sizeof v), 7);
    EXPECT_EQ(getxattr(file_.c_str(), "trusted.kp", v, sizeof v), -1) << "the target stays bare";
}

TEST_F(XattrTest, DescriptorListsAndRefusals)
{
    ASSERT_TRUE(setf(file_, "user.a", "abc"));
    const struct {
        const char *what;
        std::string list;
        std::string open_path;
        os_pflag_t flags;
        int err; // 0: opens
        const char *row;
    } cases[] = {
        {"one item: the file itself", list_zz({file_.c_str()}), file_, OS_PF_RO, 0, "file"},
        {"kind X", list_zz({file_.c_str(), "X", "user.a"}), file_, OS_PF_RO, 0, "xattr"},
        {"kind X without a name", list_zz({file_.c_str(), "X"}), file_, OS_PF_WO, 0, "xattr"},
        {"kind S", list_zz({file_.c_str(), "S", "x"}), file_, OS_PF_RO,
         verr_2_posix(VERR_NOT_SUPPORTED), nullptr},
        {"four items", list_zz({file_.c_str(), "X", "user.a", "x"}), file_, OS_PF_RO,
         verr_2_posix(VERR_INVALID_PARAMETER), nullptr},
        {"missing attribute", list_zz({file_.c_str(), "X", "user.none"}), file_, OS_PF_RO, ENODATA,
         nullptr},
        {"write handle on a folder", list_zz({dir_.c_str(), "X", "user.a"}), dir_, OS_PF_RW, EACCES,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = open(c.open_path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        errno = 0;
        os_file_t *f = os_file_from_fd(fd, c.list.c_str(), c.flags | OS_PF_NAME_ZZ_END);
        if (c.err != 0) {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(errno, c.err);
            EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed on failure";
            continue;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(f->ops->name, c.row);
        EXPECT_EQ(os_file_close(f), 1);
    }
}
