// Directory handles on real folders, checked against python3's os.lstat /
// os.stat / os.listdir / os.listxattr and md5sum for the same entries.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libpal/os/hash_name.h"
#include "libpal/os/os_dir.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

std::string run(const std::string &cmd)
{
    return kp_test::sh_out(cmd);
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        v.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return v;
}

struct DirCloser {
    void operator()(os_dir_t *d) const { os_closedir(d); }
};
using DirPtr = std::unique_ptr<os_dir_t, DirCloser>;

// Runs body on a thread of its own mount namespace (unshare affects the
// calling thread only) where each of mounts is a FUSE mount whose server is
// gone: every look at it fails with ENOTCONN, as at a dead sshfs mount. The
// mounts end with the thread. "" or why this machine cannot do it.
std::string with_dead_mounts(const std::vector<std::string> &mounts,
                             const std::function<void()> &body)
{
    std::string skip;
    std::thread t([&] {
        auto why = [&](const std::string &what) { skip = what + ": " + strerror(errno); };
        if (unshare(CLONE_NEWNS) != 0)
            return why("no mount namespace");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return why("mounts stay shared");
        for (const std::string &m : mounts) {
            const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
            if (fd < 0)
                return why("/dev/fuse");
            // The server's end closes before it ever answers: the mount is dead.
            const std::string opts =
                "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
            const int r = mount("dead", m.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str());
            const int e = errno;
            close(fd);
            errno = e;
            if (r != 0)
                return why("mount -t fuse " + m);
        }
        body();
    });
    t.join();
    return skip;
}

class OsDirTest : public ::testing::Test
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

    // name -> "type mode uid gid size atime mtime ctime nlink dev rdev ino blksize blocks|target"
    std::map<std::string, std::string> listing(const std::string &folder, u32 flags)
    {
        std::map<std::string, std::string> m;
        DirPtr d(os_opendir2(folder.c_str(), nullptr, flags));
        EXPECT_NE(d, nullptr);
        if (!d)
            return m;
        while (os_dirent_t *e = os_readdir(d.get()))
            m[e->name] = record(*e);
        EXPECT_EQ(errno, 0);
        return m;
    }

    static std::string record(const os_dirent_t &e)
    {
        const os_stat_t &s = e.stat;
        char buf[600];
        snprintf(buf, sizeof(buf),
                 "%#x %u %u %u %llu %lld.%u %lld.%u %lld.%u %llu %llu %llu %llu %lld %llu|", s.type,
                 s.mode, s.uid, s.gid, (unsigned long long)s.size, (long long)s.atime.sec,
                 s.atime.nsec, (long long)s.mtime.sec, s.mtime.nsec, (long long)s.ctime.sec,
                 s.ctime.nsec, (unsigned long long)s.nlink, (unsigned long long)s.dev,
                 (unsigned long long)s.rdev, (unsigned long long)s.ino, (long long)s.blksize,
                 (unsigned long long)s.blocks);
        return std::string(buf) + e.link_target;
    }

    // The same record computed by python from the listing rules.
    std::map<std::string, std::string> py_listing(const std::string &folder, u32 flags)
    {
        static const char *script = R"PY(
import os, stat, sys
d, flags = sys.argv[1], int(sys.argv[2])
ddev = os.stat(d).st_dev
def kind(m):
    if stat.S_ISDIR(m): return 1
    if stat.S_ISCHR(m) or stat.S_ISBLK(m) or stat.S_ISFIFO(m) or stat.S_ISSOCK(m): return 3
    return 2
t = lambda n: '%d.%d' % (n // 10**9, n % 10**9)
for name in ['.', '..'] + os.listdir(d):
    full = os.path.join(d, name)
    s = os.lstat(full)
    k, target = kind(s.st_mode), ''
    if stat.S_ISLNK(s.st_mode):
        target = os.readlink(full)
        if flags & 2 and not target.startswith('/'):
            target = os.path.join(d, target)
        try: k = kind(os.stat(full).st_mode)
        except OSError: pass
        k |= 0x100
    if stat.S_ISDIR(s.st_mode):
        if flags & 0x10000 and s.st_dev != ddev:
            k |= 0x100; target = '.'
        if flags & 0x20 and any(os.path.isdir(os.path.join(full, c)) and
                                not os.path.islink(os.path.join(full, c))
                                for c in os.listdir(full)):
            k |= 0x1000
    elif s.st_size > s.st_blocks * 512:
        k |= 0x400
    print('%s\t%#x %d %d %d %d %s %s %s %d %d %d %d %d %d|%s' % (name, k, s.st_mode,
          s.st_uid, s.st_gid, s.st_size, t(s.st_atime_ns), t(s.st_mtime_ns), t(s.st_ctime_ns),
          s.st_nlink, s.st_dev, s.st_rdev, s.st_ino, s.st_blksize, s.st_blocks, target))
)PY";
        FILE *f = fopen((dir_ + "/.lst.py").c_str(), "w");
        fputs(script, f);
        fclose(f);
        std::map<std::string, std::string> m;
        for (const auto &l :
             lines(run("python3 '" + dir_ + "/.lst.py' '" + folder + "' " + std::to_string(flags))))
            m[l.substr(0, l.find('\t'))] = l.substr(l.find('\t') + 1);
        return m;
    }

    kp_test::TempDir tmp_{"os_dir"};
    std::string dir_;
};

TEST_F(OsDirTest, ListingMatchesPython)
{
    sh("mkdir t && cd t && printf hello > file && mkdir sub sub/inner empty && ln -s file lfile "
       "&& ln -s sub lsub && ln -s /nowhere dangling && ln -s ../t/sub up && mkfifo fifo && "
       "truncate -s 1M sparse && dd if=/dev/zero of=dense bs=4096 count=4 status=none && "
       "mkdir onlylink && ln -s ../sub onlylink/l && ln file hard");
    // Every entry read once first, so that relatime leaves the access times
    // alone while the two listings compare them.
    py_listing(p("t"), 0x22);
    listing(p("t"), 0x22);
    for (u32 flags : {0u, 0x2u, 0x20u, 0x22u}) {
        SCOPED_TRACE(flags);
        auto got = listing(p("t"), flags);
        auto want = py_listing(p("t"), flags);
        EXPECT_EQ(got.size(), want.size());
        for (const auto &[name, rec] : want)
            EXPECT_EQ(got[name], rec) << name;
    }
    // The documented kinds, spelled out.
    auto got = listing(p("t"), 0x20);
    auto type = [&](const char *n) { return std::stoul(got[n], nullptr, 16); };
    EXPECT_EQ(type("lsub") & 0x1ff, 0x101u);
    EXPECT_EQ(type("dangling") & 0x1ff, 0x102u);
    EXPECT_EQ(type("fifo"), 3u);
    EXPECT_EQ(type("."), 1u | 0x1000u);
    EXPECT_EQ(type("sub"), 1u | 0x1000u);
    EXPECT_EQ(type("empty"), 1u);
    EXPECT_EQ(type("onlylink"), 1u);
    EXPECT_EQ(type("sparse"), 2u | 0x400u);
    EXPECT_EQ(type("dense"), 2u);
    EXPECT_NE(type("lfile") & 0x400, 0u); // a short link counts as sparse
}

TEST_F(OsDirTest, MountPointsOfRootAreMarked)
{
    auto got = listing("/", 0x10000);
    auto want = py_listing("/", 0x10000);
    int marked = 0;
    for (const auto &[name, rec] : want) {
        if (name == "." || name == "..")
            continue;
        std::string g = got[name], w = rec;
        // Only the kind word and the target: the numbers of / move under other tests.
        EXPECT_EQ(g.substr(0, g.find(' ')) + g.substr(g.find('|')),
                  w.substr(0, w.find(' ')) + w.substr(w.find('|')))
            << name;
        marked += g.substr(g.find('|')) == "|." ? 1 : 0;
    }
    EXPECT_GT(marked, 0); // /proc at least
    EXPECT_EQ(got["proc"].substr(0, 5), "0x101");
}

TEST_F(OsDirTest, PatternFiltersButTelldirCountsEverything)
{
    sh("touch a.txt b.log c.bin d.txt");
    DirPtr d(os_opendir_match(dir_.c_str(), "*.txt|*.log"));
    ASSERT_NE(d, nullptr);
    std::set<std::string> names;
    while (os_dirent_t *e = os_readdir(d.get()))
        names.insert(e->name);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.log", "d.txt"}));
    EXPECT_EQ(os_telldir(d.get()), 6u); // 4 files, "." and ".."
}

TEST_F(OsDirTest, KindFilters)
{
    sh("mkdir d1 d2 && touch f1 && ln -s d1 ld && ln -s f1 lf");
    struct {
        u32 flags;
        std::set<std::string> want;
    } cases[] = {
        {0x100, {"f1", "lf"}},
        {0x200, {".", "..", "d1", "d2", "ld"}},
        {0x300, {".", "..", "d1", "d2", "f1", "ld", "lf"}},
    };
    for (const auto &c : cases) {
        DirPtr d(os_opendir2(dir_.c_str(), nullptr, c.flags));
        ASSERT_NE(d, nullptr);
        std::set<std::string> names;
        while (os_dirent_t *e = os_readdir(d.get())) {
            names.insert(e->name);
            EXPECT_EQ(e->xattr, nullptr);
        }
        EXPECT_EQ(names, c.want) << std::hex << c.flags;
        EXPECT_EQ(os_telldir(d.get()), 7u);
    }
}

TEST_F(OsDirTest, SeekBackReopensAndForwardPastEndKeepsPosition)
{
    sh("touch a b c d e f g");
    DirPtr d(os_opendir(dir_.c_str()));
    ASSERT_NE(d, nullptr);
    std::vector<std::string> first;
    for (int i = 0; i < 5; i++)
        first.push_back(os_readdir(d.get())->name);
    EXPECT_EQ(os_telldir(d.get()), 5u);
    EXPECT_EQ(os_seekdir(d.get(), 0), 0);
    EXPECT_EQ(os_telldir(d.get()), 0u);
    EXPECT_EQ(std::string(os_readdir(d.get())->name), first[0]);
    EXPECT_EQ(os_seekdir(d.get(), 3), 0);
    EXPECT_EQ(std::string(os_readdir(d.get())->name), first[3]);
    EXPECT_EQ(os_seekdir(d.get(), 2), 0);
    EXPECT_EQ(std::string(os_readdir(d.get())->name), first[2]);
    EXPECT_EQ(os_seekdir(d.get(), 100), 0);
    EXPECT_EQ(os_telldir(d.get()), 100u);
    errno = 5;
    EXPECT_EQ(os_readdir(d.get()), nullptr);
    EXPECT_EQ(errno, 0);
    sh("touch h"); // a restart sees the folder as it is now
    EXPECT_EQ(os_seekdir(d.get(), 0), 0);
    int n = 0;
    while (os_readdir(d.get()) != nullptr)
        n++;
    EXPECT_EQ(n, 10); // 8 files, "." and ".."
}

TEST_F(OsDirTest, UnreadGivesTheSameEntryOnceAndSeekDropsIt)
{
    sh("touch a.txt b.log c.txt d.bin");
    DirPtr d(os_opendir_match(dir_.c_str(), "*.txt"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(os_dir_unread(d.get()), -1); // nothing read yet
    std::vector<std::string> names;
    for (;;) {
        os_dirent_t *e = os_readdir(d.get());
        if (e == nullptr)
            break;
        // Every entry is given back once; the reader sees each twice in a row.
        const u64 pos = os_telldir(d.get());
        ASSERT_EQ(os_dir_unread(d.get()), 0);
        EXPECT_EQ(os_dir_unread(d.get()), -1);
        EXPECT_EQ(os_telldir(d.get()), pos - 1);
        os_dirent_t *again = os_readdir(d.get());
        ASSERT_EQ(again, e);
        EXPECT_EQ(os_telldir(d.get()), pos);
        names.push_back(again->name);
    }
    EXPECT_EQ(os_dir_unread(d.get()), -1); // the end is not an entry
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "c.txt"}));

    // A seek elsewhere forgets the given-back entry; a seek to its own
    // position keeps it.
    DirPtr s(os_opendir(dir_.c_str()));
    ASSERT_NE(s, nullptr);
    std::vector<std::string> all;
    while (os_dirent_t *e = os_readdir(s.get()))
        all.push_back(e->name);
    ASSERT_EQ(os_seekdir(s.get(), 0), 0);
    os_readdir(s.get());
    os_readdir(s.get());
    ASSERT_EQ(os_dir_unread(s.get()), 0);
    EXPECT_EQ(os_seekdir(s.get(), 1), 0);
    EXPECT_EQ(std::string(os_readdir(s.get())->name), all[1]);
    ASSERT_EQ(os_dir_unread(s.get()), 0);
    EXPECT_EQ(os_seekdir(s.get(), 4), 0);
    EXPECT_EQ(std::string(os_readdir(s.get())->name), all[4]);
}

TEST_F(OsDirTest, OpenResolvesLinkAndDescriptorsAreCloseOnExec)
{
    sh("mkdir real && touch real/x && ln -s real link");
    DirPtr d(os_opendir(p("link").c_str()));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(os_dir_get_path(d.get())), p("real"));
    EXPECT_NE(fcntl(d->fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(dirfd(d->stream), F_GETFD) & FD_CLOEXEC, 0);
    std::set<std::string> names;
    while (os_dirent_t *e = os_readdir(d.get()))
        names.insert(e->name);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "x"}));

    struct {
        const char *name;
        int err;
    } fails[] = {{"missing", ENOENT}, {"real/x", ENOTDIR}};
    for (const auto &c : fails) {
        errno = 0;
        EXPECT_EQ(os_opendir(p(c.name).c_str()), nullptr) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
    }
    LogCapture cap;
    EXPECT_EQ(os_opendir3(dir_.c_str(), nullptr, "sha1", -1, 0x40), nullptr);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "invalid algo=[sha1]"));
    EXPECT_EQ(os_closedir(nullptr), 0);
}

TEST_F(OsDirTest, FolderReplacedWhileListedKeepsItsOwnEntries)
{
    sh("mkdir t && printf 12345 > t/a && printf 1234567 > t/b");
    DirPtr d(os_opendir(p("t").c_str()));
    ASSERT_NE(d, nullptr);
    // Another folder takes the name, with entries of the same names.
    sh("mv t old && mkdir t && mkdir t/a && printf 1 > t/b");
    std::map<std::string, std::string> got;
    while (os_dirent_t *e = os_readdir(d.get()))
        got[e->name] = std::to_string(e->stat.type) + " " + std::to_string(e->stat.size);
    EXPECT_EQ(got["a"], "2 5");
    EXPECT_EQ(got["b"], "2 7");
}

// The stream holds names read before a removal: a name gone since is no
// entry, and the listing ends as usual with what is still there.
TEST_F(OsDirTest, EntriesRemovedWhileListedAreLeftOut)
{
    const struct {
        const char *label, *remove;
    } cases[] = {
        {"the whole folder", "rm -rf t"},
        {"every other file", "rm -f t/f*[13579] && rm -rf t/sub"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        sh("rm -rf t && mkdir t t/sub && for i in $(seq 200); do printf x > t/f$i; done");
        DirPtr d(os_opendir(p("t").c_str()));
        ASSERT_NE(d, nullptr);
        ASSERT_NE(os_readdir(d.get()), nullptr);
        sh(c.remove);
        std::set<std::string> got;
        errno = 0;
        while (os_dirent_t *e = os_readdir(d.get())) {
            EXPECT_NE(e->stat.mode, 0u) << e->name;
            EXPECT_NE(e->stat.type, 0u) << e->name;
            got.insert(e->name);
        }
        EXPECT_EQ(errno, 0);
        got.erase(".");
        got.erase("..");
        for (const std::string &name : got)
            EXPECT_EQ(access(p("t/" + name).c_str(), F_OK), 0) << name << " is gone";
        if (std::string(c.remove) != "rm -rf t") {
            EXPECT_GE(got.size(), 99u); // at most the first one read is missing
        }
    }
}

// A dead mount hides its own figures, not the entries read after it: it is
// given by name alone, whatever the kind filter, and the listing goes on to
// its end. One log line a listing tells of them.
TEST_F(OsDirTest, AnEntryThatCannotBeExaminedHidesOnlyItself)
{
    sh("mkdir t t/sub && for i in $(seq 10 69); do printf x > t/f$i; done && "
       "for i in $(seq 0 9); do mkdir t/m$i; done");
    // The two folders read first become the dead mounts, so that the other
    // eight are read after them whatever order the file system gives.
    std::vector<std::string> order0;
    {
        DirPtr d(os_opendir(p("t").c_str()));
        ASSERT_NE(d, nullptr);
        while (os_dirent_t *e = os_readdir(d.get()))
            order0.push_back(e->name);
    }
    std::set<std::string> dead, dirs = {".", "..", "sub"};
    for (const std::string &n : order0) {
        if (n.size() == 2 && n[0] == 'm')
            (dead.size() < 2 ? dead : dirs).insert(n);
    }
    ASSERT_EQ(dead.size(), 2u);
    py_listing(p("t"), 0);
    listing(p("t"), 0); // access times settle before the comparison
    const auto want = py_listing(p("t"), 0);
    const std::string unexamined = record(os_dirent_t{});
    const struct {
        const char *label;
        u32 flags;
        bool files, folders;
    } cases[] = {
        {"every entry", 0, true, true},
        {"no folders", OS_DIR_F_SKIP_DIR, true, false},
        {"folders only", OS_DIR_F_ONLY_DIR, false, true},
        {"marks and attributes", OS_DIR_F_MOUNT | OS_DIR_F_HAS_SUBDIR | OS_DIR_F_XATTR, true, true},
    };
    std::vector<std::string> mounts;
    for (const std::string &n : dead)
        mounts.push_back(p("t/" + n));
    const std::string skip = with_dead_mounts(mounts, [&] {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.label);
            LogCapture cap;
            std::vector<std::string> order;
            std::map<std::string, std::string> got;
            std::map<std::string, int> errors;
            {
                DirPtr d(os_opendir2(p("t").c_str(), nullptr, c.flags));
                ASSERT_NE(d, nullptr);
                errno = 0;
                while (os_dirent_t *e = os_readdir(d.get())) {
                    order.push_back(e->name);
                    got[e->name] = record(*e);
                    errors[e->name] = e->error;
                }
                EXPECT_EQ(errno, 0) << strerror(errno);
            }
            std::set<std::string> expect(dead);
            for (const auto &[name, rec] : want) {
                if (dead.count(name) == 0 && (dirs.count(name) != 0 ? c.folders : c.files))
                    expect.insert(name);
            }
            EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), expect);
            EXPECT_EQ(order.size(), expect.size()) << "an entry listed twice";
            for (const std::string &name : order) {
                if (dead.count(name) != 0) {
                    EXPECT_EQ(got[name], unexamined) << name;
                    EXPECT_EQ(errors[name], ENOTCONN) << name;
                } else {
                    EXPECT_EQ(errors[name], 0) << name;
                    if (dirs.count(name) == 0) {
                        EXPECT_EQ(got[name], want.at(name)) << name;
                    }
                }
            }
            EXPECT_EQ(cap.count(LOG_WARN, {}, "could not be examined"), 1u) << cap.dump();
            EXPECT_TRUE(cap.contains(LOG_WARN, {}, "2 entries could not be examined"))
                << cap.dump();
            EXPECT_TRUE(cap.contains(LOG_WARN, {}, strerror(ENOTCONN))) << cap.dump();
        }
    });
    if (!skip.empty())
        GTEST_SKIP() << skip;
}

// Hashes, attributes and subfolder marks come from the listed folder's own
// entries, also when a link to another folder takes its name meanwhile.
TEST_F(OsDirTest, FolderSwappedForALinkKeepsItsOwnHashesAndMarks)
{
    sh("mkdir t other && printf mine > t/f && mkdir t/d && printf theirs > other/f && "
       "mkdir other/d other/d/sub");
    const bool xattrs =
        system(("cd '" + dir_ + "' && setfattr -n user.k -v other other/f" + " 2>/dev/null")
                   .c_str()) == 0;
    DirPtr d(os_opendir3(p("t").c_str(), nullptr, "md5", -1, 0x40 | 0x4 | 0x20));
    ASSERT_NE(d, nullptr);
    sh("mv t old && ln -s other t");
    std::map<std::string, std::string> hash, xattr;
    std::map<std::string, u32> type;
    while (os_dirent_t *e = os_readdir(d.get())) {
        hash[e->name] = e->hash;
        xattr[e->name] = e->xattr != nullptr ? e->xattr : "";
        type[e->name] = e->stat.type;
    }
    EXPECT_EQ(hash["f"], run("printf mine | md5sum | cut -c1-32"));
    if (xattrs) {
        EXPECT_EQ(xattr["f"], "");
    }
    EXPECT_EQ(type["d"] & OS_STAT_TYPE_HAS_SUBDIR, 0u) << "the old folder's d holds nothing";
}

TEST_F(OsDirTest, XattrLinesAndContentHashes)
{
    sh("printf 'some content' > f && setfattr -n user.alpha -v hello f && "
       "setfattr -n user.empty f && setfattr -n user.beta -v 0x000102 f && mkdir d && "
       "setfattr -n user.onfolder -v x d && touch plain && ln -s f lf && truncate -s 100 big");
    // Expected lines from python, in the order the system lists the names.
    auto py_xattr = [&](const std::string &name, bool with_hash) {
        return run("python3 -c \"import os,sys,hashlib\nfor n in os.listxattr(sys.argv[1], "
                   "follow_symlinks=False):\n v=os.getxattr(sys.argv[1], n, "
                   "follow_symlinks=False)\n h=('\\t'+hashlib.md5(v).hexdigest()) if "
                   "sys.argv[2]=='1' and v else ('\\t' if sys.argv[2]=='1' else '')\n "
                   "print('%s\\tX\\t%d%s' % (n, len(v), h))\" '" +
                   p(name) + "' " + (with_hash ? "1" : "0"));
    };
    for (u32 flags : {0x4u, 0x40u, 0x44u}) {
        SCOPED_TRACE(flags);
        bool with_hash = flags & 0x40;
        DirPtr d(os_opendir3(dir_.c_str(), nullptr, "md5", 50, flags));
        ASSERT_NE(d, nullptr);
        std::map<std::string, std::string> xattr, hash;
        while (os_dirent_t *e = os_readdir(d.get())) {
            xattr[e->name] = e->xattr != nullptr ? e->xattr : "(null)";
            hash[e->name] = e->hash;
        }
        EXPECT_EQ(xattr["f"], py_xattr("f", with_hash) + "\n");
        EXPECT_EQ(xattr["d"], py_xattr("d", with_hash) + "\n");
        EXPECT_EQ(xattr["plain"], "(null)");
        EXPECT_EQ(xattr["lf"], "(null)"); // the link's own names: none
        if (with_hash) {
            std::string md5 = run("md5sum '" + p("f") + "' | cut -c1-32");
            EXPECT_EQ(hash["f"], md5);
            EXPECT_EQ(hash["lf"], ""); // links are not hashed
            EXPECT_EQ(hash["d"], "");
            EXPECT_EQ(hash["plain"], ""); // empty file
            EXPECT_EQ(hash["big"], "");   // above the limit of 50
        } else {
            EXPECT_EQ(hash["f"], "");
        }
    }
}

TEST_F(OsDirTest, UnrecognizedModeIsLoggedAsFile)
{
    sh("touch f");
    DirPtr d(os_opendir_match(dir_.c_str(), "f"));
    ASSERT_NE(d, nullptr);
    ASSERT_NE(os_readdir(d.get()), nullptr);
    LogCapture cap;
    EXPECT_EQ(get_file_type(d.get(), 0170000), 2);
    EXPECT_TRUE(
        cap.contains(LOG_ERR, "pal", "dir=[" + dir_ + "] item=[f] unrecognized mode 0xf000"));
    struct {
        u32 mode;
        int kind;
    } cases[] = {{S_IFDIR, 1}, {S_IFREG, 2}, {S_IFLNK, 2}, {S_IFCHR, 3},
                 {S_IFBLK, 3}, {S_IFIFO, 3}, {S_IFSOCK, 3}};
    for (const auto &c : cases)
        EXPECT_EQ(get_file_type(d.get(), c.mode | 0644), c.kind) << std::oct << c.mode;
}

} // namespace
