// Stat records, by-path changes and mode texts, checked against stat(1) and
// python3's os.stat / os.lstat on the same files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libpal/os/os_file.h"
#include "libpal/os/os_stat.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

std::string run(const std::string &cmd)
{
    return kp_test::sh_out(cmd);
}

class OsStatTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.path().empty());
        dir_ = tmp_.path();
    }
    std::string p(const std::string &name) const { return dir_ + "/" + name; }
    void sh(const std::string &cmd)
    {
        ASSERT_EQ(system(("cd '" + dir_ + "' && " + cmd).c_str()), 0);
    }

    kp_test::TempDir tmp_{"os_stat"};
    std::string dir_;
};

// The record's fields in the order python prints them below.
std::string fields(const os_stat_t &st)
{
    char buf[512];
    snprintf(buf, sizeof(buf),
             "%u %u %u %llu %lld.%u %lld.%u %lld.%u %llu %llu %llu %llu %lld %llu", st.mode, st.uid,
             st.gid, (unsigned long long)st.size, (long long)st.atime.sec, st.atime.nsec,
             (long long)st.mtime.sec, st.mtime.nsec, (long long)st.ctime.sec, st.ctime.nsec,
             (unsigned long long)st.nlink, (unsigned long long)st.dev, (unsigned long long)st.rdev,
             (unsigned long long)st.ino, (long long)st.blksize, (unsigned long long)st.blocks);
    return buf;
}

// "fn name" -> fields, for os.stat and os.lstat of every name, in one run.
std::map<std::string, std::string> py_fields(const std::string &dir)
{
    std::string text =
        run("python3 -c \"import os,sys\nt=lambda n: '%d.%d' % (n // 10**9, n % 10**9)\n"
            "for name in os.listdir(sys.argv[1]):\n"
            " for fn in ('stat', 'lstat'):\n"
            "  try: s=getattr(os, fn)(os.path.join(sys.argv[1], name))\n"
            "  except OSError: continue\n"
            "  print(fn, name, '|', s.st_mode, s.st_uid, s.st_gid, s.st_size, t(s.st_atime_ns), "
            "t(s.st_mtime_ns), t(s.st_ctime_ns), s.st_nlink, s.st_dev, s.st_rdev, "
            "s.st_ino, s.st_blksize, s.st_blocks)\" '" +
            dir + "'");
    std::map<std::string, std::string> m;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        size_t bar = line.find(" | ");
        if (bar != std::string::npos)
            m[line.substr(0, bar)] = line.substr(bar + 3);
        pos = nl + 1;
    }
    return m;
}

TEST_F(OsStatTest, RecordMatchesPythonStatAndLstat)
{
    sh("printf hello > file && mkdir sub && ln -s file lfile && ln -s sub lsub && "
       "ln -s nowhere dangling && mkfifo fifo && truncate -s 1M sparse && ln file hard");
    struct Case {
        const char *name;
        u32 stat_type; // 0: stat must fail
        u32 lstat_type;
    } cases[] = {
        {"file", 2, 2},         {"sub", 1, 1},  {"lfile", 2, 0x102}, {"lsub", 1, 0x102},
        {"dangling", 0, 0x102}, {"fifo", 2, 2}, {"sparse", 2, 2},    {"hard", 2, 2},
    };
    auto py = py_fields(dir_);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        os_stat_t st;
        memset(&st, 0xAB, sizeof(st));
        ASSERT_EQ(os_lstat(p(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.type, c.lstat_type);
        EXPECT_EQ(st.reserved, 0u);
        EXPECT_EQ(fields(st), py[std::string("lstat ") + c.name]);
        memset(&st, 0xAB, sizeof(st));
        if (c.stat_type == 0) {
            EXPECT_EQ(os_stat(p(c.name).c_str(), &st), -1);
            EXPECT_EQ(errno, ENOENT);
            continue;
        }
        ASSERT_EQ(os_stat(p(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.type, c.stat_type);
        EXPECT_EQ(fields(st), py[std::string("stat ") + c.name]);
    }
    os_stat_t st;
    EXPECT_EQ(os_stat(p("missing").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(OsStatTest, PathStatTypeAndSameFile)
{
    sh("touch file && mkdir sub && ln file hard && ln -s file soft && ln -s loop2 loop1 && "
       "ln -s loop1 loop2 && touch other");
    struct {
        const char *name;
        int type;
    } types[] = {{"sub", 0},     {"file", 1},       {"soft", 1},
                 {"missing", 2}, {"file/child", 2}, {"loop1", -1}};
    for (const auto &c : types)
        EXPECT_EQ(os_path_stat_type(p(c.name).c_str()), c.type) << c.name;

    struct {
        const char *a, *b;
        int same;
    } same[] = {{"file", "hard", 1},    {"file", "soft", 1}, {"file", "other", 0},
                {"file", "missing", 0}, {"sub", "sub/.", 1}, {"missing", "missing", 0}};
    for (const auto &c : same)
        EXPECT_EQ(os_path_is_same_file(p(c.a).c_str(), p(c.b).c_str()), c.same)
            << c.a << " " << c.b;
}

TEST_F(OsStatTest, RealpathAndResolveLink)
{
    sh("mkdir -p a/b && touch a/b/f && ln -s b/f a/rel && ln -s /etc/hostname a/abs && "
       "ln -s ../../a a/b/up");
    char buf[4096];
    std::string path = p("a/b/up/rel");
    ASSERT_NE(os_realpath(path.c_str(), buf, sizeof(buf)), nullptr);
    EXPECT_EQ(
        std::string(buf),
        run("python3 -c \"import os,sys; print(os.path.realpath(sys.argv[1]))\" '" + path + "'"));
    EXPECT_EQ(os_realpath2(p("a/missing").c_str(), buf), nullptr);
    EXPECT_STREQ(buf, "");
    char small[64] = "x";
    EXPECT_EQ(os_realpath(path.c_str(), small, sizeof(small)), nullptr);
    EXPECT_STREQ(small, "");

    struct {
        const char *name;
        std::string want;
    } cases[] = {{"a/rel", p("a/b/f")},
                 {"a/abs", "/etc/hostname"},
                 {"a/b/f", p("a/b/f")},
                 {"a/missing", p("a/missing")}};
    for (const auto &c : cases) {
        char out[4096];
        EXPECT_EQ(os_path_resolve_link(p(c.name).c_str(), out, sizeof(out)), 0);
        EXPECT_EQ(std::string(out), c.want) << c.name;
    }
    char tiny[8];
    EXPECT_EQ(os_path_resolve_link(p("a/rel").c_str(), tiny, sizeof(tiny)), -1);
    EXPECT_STREQ(tiny, "");
}

TEST_F(OsStatTest, TimesFollowOrNotTheLink)
{
    sh("touch file && ln -s file link");
    os_file_times_t t;
    memset(&t, 0, sizeof(t));
    t.atime.sec = 1000000001;
    t.atime.nsec = 123456789;
    t.mtime.sec = 1500000002;
    t.mtime.nsec = 987654321;
    t.ctime.sec = 42; // not used
    ASSERT_EQ(os_utime(p("link").c_str(), &t), 0);
    EXPECT_EQ(run("stat -c '%X %Y' '" + p("file") + "'"), "1000000001 1500000002");
    EXPECT_EQ(run("python3 -c \"import os; s=os.stat('" + p("file") +
                  "'); print(s.st_atime_ns % 10**9, s.st_mtime_ns % 10**9)\""),
              "123456789 987654321");

    t.atime.sec = 7;
    t.atime.nsec = 0;
    t.mtime.sec = 8;
    t.mtime.nsec = 5;
    ASSERT_EQ(os_lutime(p("link").c_str(), &t), 0);
    EXPECT_EQ(run("stat -c '%X %Y' '" + p("link") + "'"), "7 8");
    EXPECT_EQ(run("stat -c '%X %Y' '" + p("file") + "'"), "1000000001 1500000002");
    EXPECT_EQ(os_utime(p("missing").c_str(), &t), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(OsStatTest, ModeOwnerSizeAndRename)
{
    sh("printf 0123456789 > file && ln -s file link");
    EXPECT_EQ(os_chmod(p("link").c_str(), 0600), 0);
    EXPECT_EQ(run("stat -c '%a' '" + p("file") + "'"), "600");
    EXPECT_EQ(os_lchmod(p("file").c_str(), 0640), 0);
    EXPECT_EQ(run("stat -c '%a' '" + p("file") + "'"), "640");

    EXPECT_EQ(os_chown(p("link").c_str(), 1234, 2345), 0);
    EXPECT_EQ(run("stat -c '%u %g' '" + p("file") + "'"), "1234 2345");
    EXPECT_EQ(os_lchown(p("link").c_str(), 3456, 4567), 0);
    EXPECT_EQ(run("stat -c '%u %g' '" + p("link") + "'"), "3456 4567");
    EXPECT_EQ(run("stat -c '%u %g' '" + p("file") + "'"), "1234 2345");

    EXPECT_EQ(os_truncate(p("file").c_str(), 4), 0);
    EXPECT_EQ(run("cat '" + p("file") + "'"), "0123");
    EXPECT_EQ(os_truncate(p("file").c_str(), 1u << 20), 0);
    EXPECT_EQ(run("stat -c '%s' '" + p("file") + "'"), "1048576");
    EXPECT_EQ(os_truncate(p("missing").c_str(), 0), -1);

    EXPECT_EQ(os_rename(p("file").c_str(), p("moved").c_str()), 0);
    EXPECT_EQ(access(p("file").c_str(), F_OK), -1);
    EXPECT_EQ(access(p("moved").c_str(), F_OK), 0);

    u32 old = os_umask(027);
    EXPECT_EQ(os_umask(old), 027u);
    EXPECT_EQ(os_set_file_attrib(p("moved").c_str(), 0x21), 0);
}

TEST_F(OsStatTest, Rename2NeverReplacesWithoutOverwrite)
{
    sh("echo a > a && echo b > b && mkdir d && echo c > c");
    struct {
        const char *from, *to;
        int overwrite, ret, err;
    } cases[] = {
        {"a", "b", 0, -1, EEXIST}, // existing file
        {"a", "d", 0, -1, EEXIST}, // existing folder
        {"d", "b", 0, -1, EEXIST}, // folder onto a file
        {"a", "n", 0, 0, 0},       // free name
        {"c", "b", 1, 0, 0},       // overwrite asked for
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.from) + "->" + c.to);
        errno = 0;
        EXPECT_EQ(os_rename2(p(c.from).c_str(), p(c.to).c_str(), c.overwrite), c.ret);
        if (c.ret != 0) {
            EXPECT_EQ(errno, c.err);
        }
    }
    EXPECT_EQ(run("cd '" + dir_ + "' && ls | tr '\\n' ' '"), "b d n");
    EXPECT_EQ(run("cat '" + p("n") + "' '" + p("b") + "'"), "a\nc");
}

TEST_F(OsStatTest, SetFileFstatAppliesTimesModeAndOwner)
{
    sh("touch f");
    os_file_t *f = os_file_open(p("f").c_str(), OS_PF_RW);
    ASSERT_NE(f, nullptr);
    os_file_attr_t attr;
    memset(&attr, 0, sizeof(attr));
    attr.type = 2;
    attr.mode = 0604;
    attr.mode2 = 0640;
    attr.uid = 1111;
    attr.gid = 2222;
    attr.atime = 1600000000;
    attr.mtime = 1600000100;
    EXPECT_EQ(os_set_file_fstat(f, &attr), 0);
    EXPECT_EQ(run("stat -c '%a %u %g %X %Y' '" + p("f") + "'"),
              "604 1111 2222 1600000000 1600000100");
    attr.type = 2 | 0x800; // the second mode word
    EXPECT_EQ(os_set_file_fstat(f, &attr), 0);
    EXPECT_EQ(run("stat -c '%a' '" + p("f") + "'"), "640");
    EXPECT_EQ(os_file_close(f), 1);
}

TEST_F(OsStatTest, SetFileLstatByOwnerWithForeignUidDropsSetIdBits)
{
    sh("touch f && chown 65534:65534 f && chmod 0644 f");
    std::string path = p("f");
    kp_test::run_result_t r = kp_test::run_child({"lstat-as-nobody", path});
    ASSERT_TRUE(r.exited(0)) << r.status << "\n" << r.out;
    EXPECT_TRUE(r.has("rc=-1\n")) << r.out;
    EXPECT_TRUE(r.has("L7|lchown [" + path + "] uid=0 gid=0 err: ")) << r.out;
    EXPECT_EQ(run("stat -c '%a %u %X %Y' '" + path + "'"), "755 65534 1234567890 1234567891");
}

TEST_F(OsStatTest, SetFileLstatOnLinkLeavesTargetAlone)
{
    sh("touch f && chmod 0600 f && ln -s f l");
    os_file_attr_t attr;
    memset(&attr, 0, sizeof(attr));
    attr.type = 2 | 0x100;
    attr.mode = 0777;
    attr.uid = 4321;
    attr.gid = 4321;
    attr.atime = 1000;
    attr.mtime = 2000;
    EXPECT_EQ(os_set_file_lstat(p("l").c_str(), &attr), 0);
    EXPECT_EQ(run("stat -c '%u %Y' '" + p("l") + "'"), "4321 2000");
    EXPECT_EQ(run("stat -c '%a %u' '" + p("f") + "'"), "600 0");
}

TEST_F(OsStatTest, ModeTextsMatchStatA)
{
    sh("mkdir t && chmod 01777 t && touch s && chmod 04644 s && touch g && chmod 02755 g && "
       "touch x && chmod 04755 x && mkdir u && chmod 01770 u && mkfifo p && ln -s s l && "
       "touch z && chmod 0 z");
    for (const char *name : {"t", "s", "g", "x", "u", "p", "l", "z"}) {
        os_stat_t st;
        ASSERT_EQ(os_lstat(p(name).c_str(), &st), 0);
        char buf[11];
        ASSERT_NE(os_mode2str(st.mode, buf, sizeof(buf)), nullptr);
        EXPECT_EQ(std::string(buf), run("stat -c '%A' '" + p(name) + "'")) << name;
        ASSERT_NE(os_stat_mode2str(&st, buf, sizeof(buf)), nullptr);
        EXPECT_EQ(std::string(buf), run("stat -c '%A' '" + p(name) + "'")) << name;
    }
    for (const char *dev : {"/dev/null", "/dev/loop0"}) {
        os_stat_t st;
        if (os_lstat(dev, &st) != 0)
            continue;
        char buf[11];
        os_mode2str(st.mode, buf, sizeof(buf));
        EXPECT_EQ(std::string(buf), run(std::string("stat -c '%A' ") + dev)) << dev;
    }
    char buf[11];
    EXPECT_STREQ(os_mode2str(S_IFDIR | 01777, buf, sizeof(buf)), "drwxrwxrwt");
    EXPECT_STREQ(os_mode2str(S_IFREG | 04644, buf, sizeof(buf)), "-rwSr--r--");
    EXPECT_STREQ(os_mode2str(S_IFSOCK | 0755, buf, sizeof(buf)), "srwxr-xr-x");
    EXPECT_EQ(os_mode2str(S_IFREG | 0644, buf, 10), nullptr);
}

TEST(OsAttribText, Letters)
{
    struct {
        u32 bits;
        const char *text;
    } cases[] = {
        {0x21, "ar-------"},           {0x0, "---------"},  {0xFFFFFFFFu, "---------"},
        {0x4d37, "arhsdcetl"},         {0x10, "----d----"}, {0x400 | 0x100, "-------tl"},
        {0x800 | 0x4000, "-----ce--"},
    };
    for (const auto &c : cases) {
        char buf[10];
        ASSERT_NE(os_attrib2str(c.bits, buf, sizeof(buf)), nullptr);
        EXPECT_STREQ(buf, c.text) << std::hex << c.bits;
    }
    os_stat_t st;
    memset(&st, 0, sizeof(st));
    st.type = 2 | 0x800;
    st.mode = 0x21;
    char buf[11];
    EXPECT_STREQ(os_stat_mode2str(&st, buf, sizeof(buf)), "ar-------");
    char small[9];
    EXPECT_EQ(os_attrib2str(0x21, small, sizeof(small)), nullptr);
}

} // namespace
