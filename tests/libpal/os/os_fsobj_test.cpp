// File-system objects against the real system: files in a temporary folder,
// checked with stat(1) and python3's os module.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fsobj.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace fs = std::filesystem;

namespace
{

std::string sh(const std::string &cmd)
{
    return kp_test::sh_out(cmd);
}

std::string py(const std::string &expr)
{
    return sh("python3 -c \"import os; print(" + expr + ")\"");
}

std::string zz(std::initializer_list<const char *> items)
{
    std::string s;
    for (const char *i : items) {
        s += i;
        s += '\0';
    }
    s += '\0';
    return s;
}

bool user_xattr_ok(const std::string &dir)
{
    const std::string probe = dir + "/.xattr_probe";
    kp_test::write_file(probe, "");
    const bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return ok;
}

class FsObjTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        old_mask_ = umask(022);
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { umask(old_mask_); }
    std::string p(const std::string &name) const { return dir_ + "/" + name; }

    kp_test::TempDir tmp_{"fsobj"};
    std::string dir_ = tmp_.path();
    mode_t old_mask_ = 022;
};

// ------------------------------------------------------------------ touch

TEST_F(FsObjTest, TouchKeepsAnExistingFile)
{
    kp_test::write_file(p("f"), "hello");
    const std::string before = sh("stat -c '%s %Y %i' " + p("f"));
    EXPECT_EQ(os_file_touch(p("f").c_str()), 0);
    EXPECT_EQ(kp_test::read_file(p("f")), "hello");
    EXPECT_EQ(sh("stat -c '%s %Y %i' " + p("f")), before);
}

TEST_F(FsObjTest, TouchCreatesFoldersAndAnEmptyFile)
{
    ASSERT_EQ(os_file_touch(p("a/b/c.txt").c_str()), 0);
    EXPECT_EQ(sh("stat -c '%F %s %a' " + p("a/b/c.txt")), "regular empty file 0 644");
    EXPECT_EQ(py("os.path.isdir('" + p("a/b") + "')"), "True");
}

TEST_F(FsObjTest, TouchRefusesAFolderAndABareName)
{
    errno = 0;
    EXPECT_EQ(os_file_touch(dir_.c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    // Without a separator there is no parent folder to make.
    EXPECT_EQ(os_file_touch("no_separator_here"), -1);
    EXPECT_FALSE(fs::exists("no_separator_here"));
}

TEST_F(FsObjTest, ParentOfARootEntryIsTheRoot)
{
    EXPECT_EQ(os_mkdirs_parent("/fsobj_not_created"), 0);
    EXPECT_FALSE(fs::exists("/fsobj_not_created"));
    EXPECT_EQ(os_mkdirs_parent("plain"), -1);
}

// --------------------------------------------------------------- folders

TEST_F(FsObjTest, MkdirsCreatesTheMissingLevels)
{
    fs::create_directory(p("a"));
    ASSERT_EQ(os_mkdirs(p("a/b/c").c_str()), 0);
    EXPECT_EQ(py("os.path.isdir('" + p("a/b/c") + "')"), "True");
    EXPECT_EQ(sh("stat -c %a " + p("a/b")), "755");
    EXPECT_EQ(os_mkdirs(p("a/b/c/").c_str()), 0); // already there

    kp_test::write_file(p("file"), "x");
    EXPECT_EQ(os_mkdirs(p("file/sub/deeper").c_str()), -1);
    EXPECT_FALSE(fs::exists(p("file/sub")));
}

TEST_F(FsObjTest, MkdirExKeepsTheOwnerOfAnExistingFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    fs::create_directory(p("d"));
    ASSERT_EQ(chown(p("d").c_str(), 1234, 1234), 0);
    EXPECT_EQ(os_mkdir_ex(p("d").c_str(), 0700, 0, 0), 0);
    EXPECT_EQ(sh("stat -c '%u:%g %a' " + p("d")), "1234:1234 755");

    EXPECT_EQ(os_mkdir_ex(p("n").c_str(), 0750, 4321, 4322), 0);
    EXPECT_EQ(sh("stat -c '%u:%g %a' " + p("n")), "4321:4322 750");
    EXPECT_EQ(os_mkdir_ex(p("k").c_str(), 0750, 4321, u32(-1)), 0);
    EXPECT_EQ(sh("stat -c '%u:%g' " + p("k")), "0:0");
}

TEST_F(FsObjTest, MkdirExRefusesAnotherObject)
{
    kp_test::write_file(p("f"), "");
    errno = 0;
    EXPECT_EQ(os_mkdir(p("f").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(os_mkdir(p("missing/x").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // A link to nothing is an object there: nothing is made where it leads.
    fs::create_symlink("made", p("dl"));
    errno = 0;
    EXPECT_EQ(os_mkdir_ex(p("dl").c_str(), 0755, 0, 0), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(fs::exists(fs::symlink_status(p("made"))));
}

// The folders above are taken through links as stat takes them: a link to a
// folder leads on, a link to nothing is refused and makes nothing.
TEST_F(FsObjTest, MkdirsThroughLinksAbove)
{
    fs::create_directory(p("real"));
    fs::create_directory_symlink("real", p("in"));
    fs::create_symlink("../x", p("real/dl"));
    ASSERT_EQ(os_mkdirs(p("in/new/b").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(p("real/new/b"))));
    errno = 0;
    EXPECT_EQ(os_mkdirs(p("real/dl/b").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(fs::exists(fs::symlink_status(p("x"))));
    EXPECT_TRUE(fs::is_symlink(p("real/dl")));
}

TEST_F(FsObjTest, IsDirTable)
{
    fs::create_directory(p("d"));
    kp_test::write_file(p("f"), "");
    fs::create_directory_symlink(p("d"), p("ld"));
    const struct {
        std::string path;
        int want;
    } cases[] = {{p("d"), 1}, {p("f"), 0}, {p("ld"), 1}, {p("missing"), -1}};
    for (const auto &c : cases)
        EXPECT_EQ(os_is_dir(c.path.c_str()), c.want) << c.path;
}

// ---------------------------------------------------------------- removal

TEST_F(FsObjTest, RemoveForms)
{
    kp_test::write_file(p("f1"), "");
    kp_test::write_file(p("f2"), "");
    fs::create_directory(p("d1"));
    fs::create_directory(p("d2"));
    fs::create_directory(p("full"));
    kp_test::write_file(p("full/x"), "");

    EXPECT_EQ(os_remove(p("f1").c_str()), 0);
    EXPECT_EQ(os_remove_any(p("d1").c_str()), 0);
    const std::string one = zz({p("f2").c_str()});
    EXPECT_EQ(os_remove_ex(one.c_str(), 1), 0);
    const std::string dir_list = zz({p("d2").c_str()});
    EXPECT_EQ(os_remove_ex(dir_list.c_str(), 0), 0);
    EXPECT_EQ(os_remove_any(p("full").c_str()), -1);
    EXPECT_EQ(py("sorted(os.listdir('" + dir_ + "'))"), "['full']");
}

TEST_F(FsObjTest, NameListsOfOtherKindsAreRefused)
{
    const struct {
        std::string list;
        verr_t want;
    } cases[] = {
        {zz({}), VERR_INVALID_PARAMETER},
        {zz({"/x", "S", "name"}), VERR_NOT_SUPPORTED},
        {zz({"/x", "A", "name"}), VERR_NOT_SUPPORTED},
        {zz({"/x", "Q", "name"}), VERR_NOT_SUPPORTED},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(os_remove_zz(c.list.c_str()), -1);
        EXPECT_EQ(os_verr_get(errno), c.want);
        errno = 0;
        EXPECT_EQ(os_create_file_or_dir2(c.list.c_str(), nullptr), -1);
        EXPECT_EQ(os_verr_get(errno), c.want);
    }
    errno = 0;
    EXPECT_EQ(os_remove_ex(zz({}).c_str(), 1), -1);
    EXPECT_EQ(os_verr_get(errno), VERR_INVALID_PARAMETER);
    EXPECT_EQ(os_file_create_unsupported("/x", nullptr), -1);
    EXPECT_EQ(os_verr_get(errno), VERR_NOT_SUPPORTED);
    EXPECT_EQ(os_file_create_unsupported2("/x", nullptr), -1);
}

TEST_F(FsObjTest, NameListsNameExtendedAttributes)
{
    if (!user_xattr_ok(dir_))
        GTEST_SKIP() << "file system without user extended attributes";
    kp_test::write_file(p("f"), "data");
    ASSERT_EQ(sh("setfattr -n user.test -v 42 " + p("f") + " && echo ok"), "ok");

    const std::string rm = zz({p("f").c_str(), "X", "user.test"});
    EXPECT_EQ(os_remove_zz(rm.c_str()), 0);
    EXPECT_EQ(sh("getfattr --absolute-names -d " + p("f")), "");
    EXPECT_EQ(kp_test::read_file(p("f")), "data"); // the file itself stays

    const std::string mk = zz({p("f").c_str(), "X", "user.made"});
    EXPECT_EQ(os_create_file_or_dir2(mk.c_str(), nullptr), 0);
    EXPECT_EQ(sh("getfattr --absolute-names -n user.made " + p("f") + " | grep user.made"),
              "user.made=\"\"");
    EXPECT_EQ(sh("getfattr --absolute-names --only-values -n user.made " + p("f") + " | wc -c"),
              "0");
    EXPECT_EQ(os_remove_zz(mk.c_str()), 0);
    EXPECT_EQ(os_remove_zz(mk.c_str()), -1);
    EXPECT_EQ(errno, ENODATA);
}

TEST_F(FsObjTest, RemoveOldFilesKeepsTheLastNames)
{
    for (const char *n : {"a3.log", "a1.log", "a5.log", "a2.log", "a4.log", "b.txt"})
        kp_test::write_file(p(n), n);
    fs::create_directory(p("a0.log"));
    EXPECT_EQ(os_dir_remove_old_files(dir_.c_str(), "*.log", 3), 0);
    EXPECT_EQ(py("sorted(os.listdir('" + dir_ + "'))"),
              "['a0.log', 'a3.log', 'a4.log', 'a5.log', 'b.txt']");
    EXPECT_EQ(os_dir_remove_old_files(dir_.c_str(), "*.log", 10), 0);
    EXPECT_EQ(os_dir_remove_old_files(p("missing").c_str(), "*", 1), -1);
}

// ----------------------------------------------------------------- creation

TEST_F(FsObjTest, CreateFileOrDirByType)
{
    os_file_attr_t dir_attr = {};
    dir_attr.type = OS_STAT_TYPE_DIR;
    dir_attr.mode = 040700;
    dir_attr.atime = 1500000000;
    dir_attr.mtime = 1600000000;
    ASSERT_EQ(os_create_file_or_dir(p("x/y/dir").c_str(), &dir_attr), 0);
    EXPECT_EQ(sh("stat -c '%F %a %Y' " + p("x/y/dir")), "directory 700 1600000000");

    os_file_attr_t file_attr = {};
    file_attr.type = OS_STAT_TYPE_FILE;
    file_attr.mode = 0100640;
    file_attr.atime = 1400000000;
    file_attr.mtime = 1400000001;
    kp_test::write_file(p("file"), "old content");
    ASSERT_EQ(os_create_file_or_dir(p("file").c_str(), &file_attr), 0);
    EXPECT_EQ(sh("stat -c '%F %a %s %X %Y' " + p("file")),
              "regular empty file 640 0 1400000000 1400000001");
}

TEST_F(FsObjTest, CreateLinkReplacesWhatIsThere)
{
    char target[] = "some/target";
    os_file_attr_t a = {};
    a.link_target = target;
    a.type = OS_STAT_TYPE_FILE | OS_STAT_TYPE_LINK;
    a.mtime = 1300000000;
    a.atime = 1300000000;
    kp_test::write_file(p("was_file"), "x");
    fs::create_directory(p("was_dir"));
    for (const char *n : {"was_file", "was_dir", "was_nothing"}) {
        ASSERT_EQ(os_create_file_or_dir(p(n).c_str(), &a), 0) << n;
        EXPECT_EQ(py("os.readlink('" + p(n) + "')"), "some/target") << n;
        EXPECT_EQ(sh("stat -c %Y " + p(n)), "1300000000") << n;
    }
    // A folder that is not empty is not removed, so no link takes its place.
    fs::create_directory(p("full"));
    kp_test::write_file(p("full/keep"), "");
    EXPECT_EQ(os_create_file_or_dir(p("full").c_str(), &a), -1);
    EXPECT_TRUE(fs::exists(p("full/keep")));
}

TEST_F(FsObjTest, JunctionsAreRefused)
{
    char target[] = "/elsewhere";
    os_file_attr_t a = {};
    a.link_target = target;
    a.type = OS_STAT_TYPE_DIR | OS_STAT_TYPE_JUNCTION;
    LogCapture cap;
    errno = 0;
    EXPECT_EQ(os_create_file_or_dir(p("j").c_str(), &a), -1);
    EXPECT_EQ(os_verr_get(errno), VERR_NOT_SUPPORTED);
    EXPECT_TRUE(cap.contains(
        LOG_ERR, "pal", "os_create_junction [" + p("j") + "]->[/elsewhere] error: not supported"));
    EXPECT_FALSE(fs::exists(p("j")));
}

TEST_F(FsObjTest, NodesFifosAndLinks)
{
    EXPECT_EQ(os_mkfifo(p("fifo").c_str(), 0600), 0);
    EXPECT_EQ(sh("stat -c '%F %a' " + p("fifo")), "fifo 600");
    kp_test::write_file(p("f"), "abc");
    EXPECT_EQ(os_link(p("f").c_str(), p("hard").c_str()), 0);
    EXPECT_EQ(sh("stat -c %h " + p("f")), "2");
    EXPECT_EQ(os_symlink("f", p("soft").c_str()), 0);
    EXPECT_EQ(py("os.readlink('" + p("soft") + "')"), "f");
    if (os_mknod(p("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
        EXPECT_EQ(sh("stat -c '%F %t:%T' " + p("null")), "character special file 1:3");
    }
    EXPECT_EQ(os_symlink_attr("f", p("soft").c_str(), 0, nullptr), -1);
    EXPECT_EQ(errno, EEXIST);
}

// -------------------------------------------------------- temporary files

TEST_F(FsObjTest, OpenTempMakesAnExclusiveNewFile)
{
    char name[4096];
    os_file_t *f = os_file_open_temp(p("base").c_str(), name, sizeof(name));
    ASSERT_NE(f, nullptr);
    const std::string n = name;
    ASSERT_EQ(n.size(), p("base").size() + 17);
    EXPECT_EQ(n.substr(0, p("base_").size()), p("base_"));
    for (char c : n.substr(p("base_").size()))
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << n;
    // The copy of a file with secrets is never readable by others.
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(os_file_write(f, "abc", 3), 3);
    char back[3];
    EXPECT_EQ(os_file_pread(f, back, 3, 0), 3);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(kp_test::read_file(n), "abc");

    char other[4096];
    os_file_t *g = os_file_open_temp(p("base").c_str(), other, sizeof(other));
    ASSERT_NE(g, nullptr);
    EXPECT_NE(std::string(other), n);
    EXPECT_EQ(os_file_close(g), 1);
}

TEST_F(FsObjTest, OpenTempFailsAtOnceWhereNoNameCanHelp)
{
    errno = 0;
    EXPECT_EQ(os_file_open_temp(p("missing/base").c_str(), nullptr, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);

    char small[8];
    EXPECT_EQ(os_file_open_temp(p("base").c_str(), small, sizeof(small)), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(py("os.listdir('" + dir_ + "')"), "[]");
}

TEST_F(FsObjTest, OpenTempInAReadOnlyFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    fs::create_directory(p("ro"));
    ASSERT_EQ(chmod(p("ro").c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    kp_test::run_result_t r = kp_test::run_child({"open-temp-as-nobody", p("ro") + "/base"});
    if (r.exited(2))
        GTEST_SKIP() << "cannot switch to uid 65534";
    ASSERT_TRUE(r.exited(0)) << r.status << "\n" << r.out;
    EXPECT_TRUE(r.has("errno=" + std::to_string(EACCES) + "\n")) << r.out;
    EXPECT_EQ(py("os.listdir('" + p("ro") + "')"), "[]");
}

TEST_F(FsObjTest, CreateTempExtensions)
{
    const std::string long_ext(200, 'e');
    const struct {
        const char *ext;
        std::string tail;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"txt", ".txt"},
        {".txt", ".txt"},
        {long_ext.c_str(), "." + std::string(128, 'e')},
    };
    for (const auto &c : cases) {
        char out[4096];
        ASSERT_EQ(os_file_create_temp(dir_.c_str(), c.ext, out, sizeof(out)), 0);
        const std::string name = fs::path(out).filename();
        EXPECT_EQ(std::string(out), p(name));
        EXPECT_EQ(name.size(), 16 + c.tail.size()) << name;
        EXPECT_EQ(name.substr(16), c.tail);
        EXPECT_EQ(sh("stat -c '%F' " + std::string(out)), "regular empty file");
    }
    char out[4096];
    EXPECT_EQ(os_file_create_temp((dir_ + "/").c_str(), "x", out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out).find("//"), std::string::npos);
}

// --------------------------------------------------------- links, entries

TEST_F(FsObjTest, ReadlinkForms)
{
    fs::create_directory(p("sub"));
    ASSERT_EQ(symlink("../target", p("sub/rel").c_str()), 0);
    ASSERT_EQ(symlink("/abs/target", p("sub/abs").c_str()), 0);
    char buf[4096];
    EXPECT_EQ(os_readlink(p("sub/rel").c_str(), buf, sizeof(buf)), 9);
    EXPECT_STREQ(buf, "../target");
    char small[4];
    EXPECT_EQ(os_readlink(p("sub/rel").c_str(), small, sizeof(small)), 3);
    EXPECT_STREQ(small, "../");
    EXPECT_EQ(os_readlink(p("sub").c_str(), buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EINVAL);

    EXPECT_EQ(os_readlink_abs(p("sub/rel").c_str(), buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), p("sub/../target"));
    EXPECT_EQ(os_readlink_abs(p("sub/abs").c_str(), buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/abs/target");
    EXPECT_EQ(os_readlink_abs(p("missing").c_str(), buf, sizeof(buf)), -1);
}

TEST_F(FsObjTest, LdirentMatchesLstat)
{
    fs::create_directories(p("top/child"));
    fs::create_directory(p("empty"));
    kp_test::write_file(p("file"), "12345");
    ASSERT_EQ(symlink("nowhere", p("broken").c_str()), 0);
    ASSERT_EQ(symlink("file", p("lnk").c_str()), 0);

    os_dirent_t *e = new os_dirent_t;
    ASSERT_EQ(os_ldirent(p("file").c_str(), 0, e), 0);
    EXPECT_STREQ(e->name, "file");
    EXPECT_EQ(e->stat.type, OS_STAT_TYPE_FILE);
    EXPECT_EQ(std::to_string(e->stat.ino), py("os.lstat('" + p("file") + "').st_ino"));
    EXPECT_EQ(std::to_string(e->stat.size), "5");
    EXPECT_EQ(std::to_string(e->stat.mode), py("os.lstat('" + p("file") + "').st_mode"));

    ASSERT_EQ(os_ldirent((p("top") + "/").c_str(), OS_DIR_F_HAS_SUBDIR, e), 0);
    EXPECT_STREQ(e->name, "top");
    EXPECT_EQ(e->stat.type, OS_STAT_TYPE_DIR | OS_STAT_TYPE_HAS_SUBDIR);
    ASSERT_EQ(os_ldirent(p("top").c_str(), 0, e), 0);
    EXPECT_EQ(e->stat.type, OS_STAT_TYPE_DIR);
    ASSERT_EQ(os_ldirent(p("empty").c_str(), OS_DIR_F_HAS_SUBDIR, e), 0);
    EXPECT_EQ(e->stat.type, OS_STAT_TYPE_DIR);

    ASSERT_EQ(os_ldirent(p("broken").c_str(), 0, e), 0);
    EXPECT_EQ(e->stat.type, OS_STAT_TYPE_FILE | OS_STAT_TYPE_LINK);
    EXPECT_STREQ(e->link_target, "nowhere");
    EXPECT_EQ(std::to_string(e->stat.size), py("os.lstat('" + p("broken") + "').st_size"));
    ASSERT_EQ(os_ldirent(p("lnk").c_str(), OS_DIR_F_LINK_ABS, e), 0);
    EXPECT_EQ(std::string(e->link_target), p("file"));

    kp_test::write_file(p("a\\tb"), "");
    ASSERT_EQ(os_ldirent(p("a\\tb").c_str(), 0, e), 0);
    EXPECT_STREQ(e->name, "a\\tb");

    // The root keeps its name instead of becoming an empty path.
    ASSERT_EQ(os_ldirent("/", 0, e), 0);
    EXPECT_STREQ(e->name, "/");
    EXPECT_EQ(e->stat.type & OS_STAT_TYPE_MASK, OS_STAT_TYPE_DIR);
    EXPECT_EQ(std::to_string(e->stat.ino), py("os.lstat('/').st_ino"));

    EXPECT_EQ(os_ldirent(p("missing").c_str(), 0, e), -1);
    EXPECT_EQ(errno, ENOENT);
    delete e;
}

TEST_F(FsObjTest, HasSubdirIgnoresLinksToFolders)
{
    fs::create_directory(p("d"));
    fs::create_directory(p("other"));
    ASSERT_EQ(symlink(p("other").c_str(), p("d/link").c_str()), 0);
    kp_test::write_file(p("d/file"), "");
    EXPECT_EQ(os_dir_is_has_subdir(p("d").c_str()), 0);
    fs::create_directory(p("d/real"));
    EXPECT_EQ(os_dir_is_has_subdir(p("d").c_str()), 1);
    EXPECT_EQ(os_dir_is_has_subdir(p("missing").c_str()), -1);
}

// ----------------------------------------------------------- small queries

TEST_F(FsObjTest, ExistingParentWalksUp)
{
    fs::create_directory(p("d"));
    char out[4096];
    const struct {
        std::string path;
        std::string want;
    } cases[] = {
        {p("d"), p("d")},
        {p("d/a/b/"), p("d")},
        {p("d/a/b/c.txt"), p("d")},
        {"fsobj_nothing/here", "/"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(os_path_existing_parent(c.path.c_str(), out, sizeof(out)), 0) << c.path;
        EXPECT_EQ(std::string(out), c.want) << c.path;
    }
}

TEST_F(FsObjTest, TmpDirFromTheEnvironment)
{
    const char *names[] = {"TMPDIR", "TMP", "TEMP"};
    std::string saved[3];
    bool had[3];
    for (int i = 0; i < 3; i++) {
        const char *v = getenv(names[i]);
        had[i] = v != nullptr;
        saved[i] = v ? v : "";
    }
    const struct {
        const char *tmpdir, *tmp, *temp, *want;
    } cases[] = {
        {"", "/var/tmp/", nullptr, "/var/tmp"}, {"/a/b", "/c", "/d", "/a/b"},
        {nullptr, nullptr, "/e//", "/e"},       {nullptr, "", "", "/tmp"},
        {"/", nullptr, nullptr, "/"},
    };
    for (const auto &c : cases) {
        const char *vals[] = {c.tmpdir, c.tmp, c.temp};
        for (int i = 0; i < 3; i++) {
            if (vals[i])
                setenv(names[i], vals[i], 1);
            else
                unsetenv(names[i]);
        }
        char buf[256];
        EXPECT_EQ(os_tmp_dir(buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, c.want);
    }
    for (int i = 0; i < 3; i++) {
        if (had[i])
            setenv(names[i], saved[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

TEST(FsObjText, PathFromFileUrl)
{
    const struct {
        const char *in, *want;
    } cases[] = {
        {"file:///etc/passwd", "/etc/passwd"},
        {"file:///?/C:/x", "C:/x"},
        {"file:\\\\\\?\\data\\f", "data/f"},
        {"/plain/path", "/plain/path"},
        {"a\\b", "a/b"},
        {"file:/one", "file:/one"},
    };
    for (const auto &c : cases) {
        char out[256];
        EXPECT_EQ(os_path_from_file_url(c.in, out, sizeof(out)), out);
        EXPECT_STREQ(out, c.want) << c.in;
    }
    char small[4];
    os_path_copy("abc", small, sizeof(small));
    EXPECT_STREQ(small, "abc");
}

TEST(FsObjText, FileSystemNames)
{
    const struct {
        u32 magic;
        const char *want;
    } cases[] = {
        {0xef53, "EXT4"},      {0x1021994, "TMPFS"}, {0x794c7630, "OVERLAYFS"},
        {0x5346544e, "ntfs"},  {0x564f4654, "vfat"}, {0x2011bab0, "exfat"},
        {0x9123683e, "BTRFS"}, {0x137f, "MINIX"},    {0xf995e849, "HPFS"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(os_fs_type(c.magic), c.want);
    LogCapture cap;
    EXPECT_STREQ(os_fs_type(0x12345678), "UNKOWN");
    EXPECT_TRUE(cap.contains(LOG_VERB, "pal", "unkown fs_type=0x12345678"));
}

TEST_F(FsObjTest, StatConversionMatchesPython)
{
    kp_test::write_file(p("f"), "0123456789");
    ASSERT_EQ(symlink("f", p("l").c_str()), 0);
    struct stat sys;
    os_stat_t st;
    ASSERT_EQ(lstat(p("f").c_str(), &sys), 0);
    ASSERT_EQ(os_stat_from_sys(&sys, &st), 0);
    const std::string s = "os.lstat('" + p("f") + "')";
    EXPECT_EQ(std::to_string(st.ino) + " " + std::to_string(st.mode) + " " +
                  std::to_string(st.nlink) + " " + std::to_string(st.size) + " " +
                  std::to_string(st.mtime.sec * 1000000000 + st.mtime.nsec) + " " +
                  std::to_string(st.dev) + " " + std::to_string(st.blocks),
              py(s + ".st_ino, " + s + ".st_mode, " + s + ".st_nlink, " + s + ".st_size, " + s +
                 ".st_mtime_ns, " + s + ".st_dev, " + s + ".st_blocks"));
    EXPECT_EQ(st.type, OS_STAT_TYPE_FILE);
    EXPECT_EQ(st.reserved, 0u);

    struct stat back;
    os_stat_to_sys(&st, &back);
    EXPECT_EQ(back.st_ino, sys.st_ino);
    EXPECT_EQ(back.st_mtim.tv_nsec, sys.st_mtim.tv_nsec);
    EXPECT_EQ(back.st_mode, sys.st_mode);

    ASSERT_EQ(lstat(p("l").c_str(), &sys), 0);
    os_stat_from_sys(&sys, &st);
    EXPECT_EQ(st.type, OS_STAT_TYPE_FILE | OS_STAT_TYPE_LINK);
    ASSERT_EQ(lstat(dir_.c_str(), &sys), 0);
    os_stat_from_sys(&sys, &st);
    EXPECT_EQ(st.type, OS_STAT_TYPE_DIR);
}

TEST_F(FsObjTest, StatvfsConversionMatchesPython)
{
    struct statvfs sys;
    ASSERT_EQ(statvfs(dir_.c_str(), &sys), 0);
    os_statvfs_t st;
    ASSERT_EQ(os_statfs_from_sys(&sys, &st), 0);
    const std::string s = "os.statvfs('" + dir_ + "')";
    EXPECT_EQ(std::to_string(st.bsize) + " " + std::to_string(st.frsize) + " " +
                  std::to_string(st.blocks) + " " + std::to_string(st.files) + " " +
                  std::to_string(st.namemax) + " " + std::to_string(st.flag),
              py(s + ".f_bsize, " + s + ".f_frsize, " + s + ".f_blocks, " + s + ".f_files, " + s +
                 ".f_namemax, " + s + ".f_flag"));
}

TEST_F(FsObjTest, FopenIsCloseOnExec)
{
    FILE *f = os_fopen(p("s").c_str(), "w+");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fputs("line", f);
    fclose(f);
    EXPECT_EQ(kp_test::read_file(p("s")), "line");
    EXPECT_EQ(os_fopen_ex(p("missing").c_str(), "r", 0), nullptr);
    EXPECT_EQ(os_access(p("s").c_str(), R_OK), 0);
    EXPECT_EQ(os_access(p("missing").c_str(), F_OK), -1);
}

// ------------------------------------------------------------- range locks

TEST_F(FsObjTest, LocksBindToTheOpenDescriptor)
{
    kp_test::write_file(p("lk"), std::string(200, 'x'));
    const int a = open(p("lk").c_str(), O_RDWR | O_CLOEXEC);
    const int b = open(p("lk").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(os_file_lock(a, 2, 0, 100), 0);
    // Another descriptor of the same process is excluded as well.
    errno = 0;
    EXPECT_EQ(os_file_lock(b, 2 | OS_FILE_LOCK_NOWAIT, 50, 10), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(os_file_lock(b, OS_FILE_LOCK_SHARED | OS_FILE_LOCK_NOWAIT, 50, 10), -1);
    EXPECT_EQ(os_file_lock(b, 2 | OS_FILE_LOCK_NOWAIT, 100, 50), 0);
    // Closing some other descriptor of the file keeps a's lock.
    close(open(p("lk").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(os_file_lock(b, 2 | OS_FILE_LOCK_NOWAIT, 0, 10), -1);

    // Another process sees the range held (python's lockf: a POSIX lock).
    const std::string probe = "python3 -c \"import fcntl,os; f=os.open('" + p("lk") +
                              "', os.O_RDWR)\ntry:\n fcntl.lockf(f, fcntl.LOCK_EX|fcntl.LOCK_NB, "
                              "10, 0); print('got')\nexcept OSError: print('busy')\"";
    EXPECT_EQ(sh(probe), "busy");
    EXPECT_EQ(os_file_unlock(a, 0, 100), 0);
    EXPECT_EQ(sh(probe), "got");
    EXPECT_EQ(os_file_lock(b, 2 | OS_FILE_LOCK_NOWAIT, 0, 10), 0);

    // Shared locks share.
    EXPECT_EQ(os_file_unlock(b, 0, 200), 0);
    EXPECT_EQ(os_file_lock(a, OS_FILE_LOCK_SHARED, 0, 10), 0);
    EXPECT_EQ(os_file_lock(b, OS_FILE_LOCK_SHARED | OS_FILE_LOCK_NOWAIT, 0, 10), 0);
    EXPECT_EQ(os_file_lock(a, 2, UINT64_MAX, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    close(a);
    close(b);
}

} // namespace
