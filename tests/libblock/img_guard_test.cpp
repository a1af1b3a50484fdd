// The guard of an image's file: which changes of the file end a handle and
// which do not, against what a direct look at the bytes would say, and the
// writers that keep an open out.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "libblock/img_guard.h"
#include "support/mode_mover.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

constexpr size_t kSize = 65536;
constexpr size_t kLayout = 4096; // the "header and tables": the first bytes

class ImgGuard : public ::testing::Test
{
  protected:
    kp_test::TempDir dir{"imgguard"};
    std::string path = dir.path() + "/i.img";
    int fd = -1;
    img_guard_t g{};
    bool guarded = false;
    verror_t err{};

    void SetUp() override
    {
        std::string bytes(kSize, '\0');
        for (size_t i = 0; i < kSize; i++)
            bytes[i] = char('a' + i % 23);
        ASSERT_TRUE(kp_test::write_file(path, bytes));
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        if (guarded)
            img_guard_close(&g);
        if (fd >= 0)
            close(fd);
    }

    // Opens the guard and notes the layout as a driver's open reads it.
    void open_guard(bool qemu_locks, bool note)
    {
        ASSERT_EQ(img_guard_open(&g, fd, path.c_str(), qemu_locks, &err), 0) << verror_msg(&err);
        guarded = true;
        if (note) {
            std::string head(kLayout, '\0');
            ASSERT_EQ(pread(fd, head.data(), kLayout, 0), ssize_t(kLayout));
            img_guard_note(&g, 0, head.data(), kLayout);
        }
        ASSERT_EQ(img_guard_opened(&g, &err), 0) << verror_msg(&err);
    }

    // Rewrites len bytes at off, and sets the modification time back.
    void rewrite_keeping_mtime(off_t off, size_t len)
    {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        const int w = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(w, 0);
        const std::string other(len, 'Z');
        ASSERT_EQ(pwrite(w, other.data(), len, off), ssize_t(len));
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(futimens(w, times), 0);
        close(w);
    }

    std::string refusal() const { return path + " changed under the open image; open it again"; }
};

// A change of the status time alone: the bytes the open noted are read
// again, and while they are the same the driver is told to read again,
// with the stamp of now (a later change still counts). The edges: bytes
// outside what was noted, rewritten under a restored modification time, are
// what the driver reads again; a layout nobody noted, or one past its
// bounds, cannot be looked at again, and neither can a file another
// descriptor holds open for writing.
TEST_F(ImgGuard, AChangeOfTheStatusTimeAloneIsJudgedByTheNotedLayout)
{
    int writer = -1;
    const struct {
        const char *label;
        bool qemu_locks, note;
        std::function<void()> change;
        bool ends;
    } cases[] = {
        {"mode changed", true, true, [&] { ASSERT_EQ(chmod(path.c_str(), 0600), 0); }, false},
        {"a hard link made", true, true,
         [&] { ASSERT_EQ(link(path.c_str(), (path + ".ln").c_str()), 0); }, false},
        {"the layout rewritten, its time set back", true, true,
         [&] { rewrite_keeping_mtime(100, 10); }, true},
        {"bytes past the layout rewritten, their time set back", true, true,
         [&] { rewrite_keeping_mtime(kLayout + 100, 10); }, false},
        {"bytes rewritten", true, true,
         [&] {
             const int w = open(path.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_EQ(pwrite(w, "Z", 1, kLayout + 5), 1);
             close(w);
         },
         true},
        {"mode changed, nothing noted", false, false,
         [&] { ASSERT_EQ(chmod(path.c_str(), 0600), 0); }, true},
        {"mode changed, the file held open for writing", true, true,
         [&] {
             writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_EQ(chmod(path.c_str(), 0600), 0);
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        guarded = false;
        fd = -1;
        (void)unlink((path + ".ln").c_str());
        SetUp();
        open_guard(c.qemu_locks, c.note);
        c.change();
        const int rc = img_guard_check(&g, &err);
        if (writer >= 0) {
            close(writer);
            writer = -1;
        }
        if (c.ends) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err.code, VERR_INVALID_STATE);
            EXPECT_EQ(std::string(verror_msg(&err)), refusal());
            continue;
        }
        EXPECT_EQ(rc, IMG_READ_AGAIN) << verror_msg(&err);
        img_guard_release(&g);
        EXPECT_EQ(img_guard_check(&g, &err), 0) << verror_msg(&err);
        // The stamp moved on with the change: the next change is seen.
        const int w = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_EQ(write(w, "z", 1), 1);
        close(w);
        EXPECT_EQ(img_guard_check(&g, &err), -1);
        EXPECT_EQ(std::string(verror_msg(&err)), refusal());
    }
}

// A layout too large to keep is lost: a change of the status time alone
// then ends the handle, as a change of the bytes does.
TEST_F(ImgGuard, ALayoutPastItsBoundsIsLost)
{
    open_guard(true, true);
    const char byte = 'x';
    // The header is one piece: 65536 in all.
    for (u32 i = 1; i < 65536; i++)
        img_guard_note(&g, kLayout + i * 2, &byte, 1);
    EXPECT_EQ(g.layout.count, 65536u);
    EXPECT_EQ(g.layout.lost, 0);
    img_guard_note(&g, kLayout * 40, &byte, 1);
    EXPECT_EQ(g.layout.lost, 1);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(img_guard_check(&g, &err), -1);
    EXPECT_EQ(std::string(verror_msg(&err)), refusal());
}

// A write(2) under way, or stores through a shared writable mapping, move
// no time after the stamp: the kinds qemu writes are not opened while any
// descriptor or mapping holds the file open for writing. The kinds whose
// writers only append (kpz) open as before.
TEST_F(ImgGuard, AnOpenIsRefusedWhileTheFileIsHeldOpenForWriting)
{
    const std::string held = path +
                             " is open for writing (by this server or another program), which "
                             "may change it while it is read: open it again once it is closed";
    const struct {
        const char *label;
        bool map, qemu_locks, refused;
    } cases[] = {
        {"a descriptor", false, true, true},
        {"a shared writable mapping", true, true, true},
        {"a descriptor, a kind whose writers append", false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        int w = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(w, 0);
        void *m = MAP_FAILED;
        if (c.map) {
            m = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, w, 0);
            ASSERT_NE(m, MAP_FAILED);
            close(w);
            w = -1;
        }
        img_guard_t one{};
        const int rc = img_guard_open(&one, fd, path.c_str(), c.qemu_locks, &err);
        if (c.refused) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err.code, VERR_SHARING_VIOLATION);
            EXPECT_EQ(std::string(verror_msg(&err)), held);
        } else {
            EXPECT_EQ(rc, 0) << verror_msg(&err);
        }
        img_guard_close(&one);
        if (m != MAP_FAILED)
            munmap(m, kSize);
        if (w >= 0)
            close(w);
        // Once the writer is gone, the open goes in.
        ASSERT_EQ(img_guard_open(&one, fd, path.c_str(), c.qemu_locks, &err), 0)
            << verror_msg(&err);
        img_guard_close(&one);
    }
}

// A change between the stamp and the end of the open fails the open,
// naming the file; a change of the status time alone does not.
TEST_F(ImgGuard, AChangeDuringTheOpenFailsItNamingTheFile)
{
    ASSERT_EQ(img_guard_open(&g, fd, path.c_str(), true, &err), 0) << verror_msg(&err);
    guarded = true;
    std::string head(kLayout, '\0');
    ASSERT_EQ(pread(fd, head.data(), kLayout, 0), ssize_t(kLayout));
    img_guard_note(&g, 0, head.data(), kLayout);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(img_guard_opened(&g, &err), 0) << verror_msg(&err);
    rewrite_keeping_mtime(10, 10);
    EXPECT_EQ(img_guard_opened(&g, &err), -1);
    EXPECT_EQ(err.code, VERR_INVALID_STATE);
    EXPECT_EQ(std::string(verror_msg(&err)),
              path + " changed while the image was opened; open it again");
}

// While the driver reads again, the file is held by a read lease: another
// program's open of it for writing fails at once when it does not wait,
// and goes in once the guard lets the file go.
TEST_F(ImgGuard, TheFileIsHeldWhileTheDriverReadsAgain)
{
    if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0)
        GTEST_SKIP() << "no lease can be taken here: " << strerror(errno);
    ASSERT_EQ(fcntl(fd, F_SETLEASE, F_UNLCK), 0);
    open_guard(true, true);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(img_guard_check(&g, &err), IMG_READ_AGAIN) << verror_msg(&err);
    errno = 0;
    EXPECT_EQ(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EAGAIN);
    img_guard_release(&g);
    const int w = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(w, 0) << strerror(errno);
    if (w >= 0)
        close(w);
}

// A status time that keeps moving (a chmod after another, as fast as they
// go) while the bytes stay: no open is refused and no check ends the
// handle; each is told to read again, or that nothing changed. The loop
// ends once both sides have gone on long enough, counted.
TEST_F(ImgGuard, AStatusTimeThatKeepsMovingEndsNothing)
{
    kp_test::mode_mover mover(path);
    u64 opens = 0, moved = 0;
    for (; opens < 20 || moved < 100 || mover.chmods() < 1000; opens++) {
        ASSERT_LT(opens, 100000u) << "the mover went on";
        img_guard_t one{};
        ASSERT_EQ(img_guard_open(&one, fd, path.c_str(), true, &err), 0) << verror_msg(&err);
        std::string head(kLayout, '\0');
        ASSERT_EQ(pread(fd, head.data(), kLayout, 0), ssize_t(kLayout));
        img_guard_note(&one, 0, head.data(), kLayout);
        EXPECT_EQ(img_guard_opened(&one, &err), 0) << verror_msg(&err);
        for (int i = 0; i < 10; i++) {
            const int rc = img_guard_check(&one, &err);
            ASSERT_TRUE(rc == 0 || rc == IMG_READ_AGAIN) << rc << ": " << verror_msg(&err);
            moved += rc == IMG_READ_AGAIN ? 1 : 0;
            img_guard_release(&one);
        }
        img_guard_close(&one);
    }
}

// Test builds look at the noted layout again whenever a stamp says nothing
// changed: a change no stamp sees (a store through a shared mapping whose
// page is writable and dirty already) is found there, and ends the process.
TEST_F(ImgGuard, TestBuildsFindAChangeTheStampMissed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int w = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(w, 0);
    char *m = static_cast<char *>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, w, 0));
    close(w);
    ASSERT_NE(m, MAP_FAILED);
    m[0] = 'x'; // the first store moves the times; later ones to the page do not
    ASSERT_TRUE(kp_test::wait_past_last_change(path));
    open_guard(false, true);
    img_stamp_t before, after;
    ASSERT_EQ(img_stamp_take(fd, &before), 0);
    m[1] = 'y';
    ASSERT_EQ(img_stamp_take(fd, &after), 0);
    if (!img_stamp_equal(&before, &after)) {
        munmap(m, kSize);
        GTEST_SKIP() << "the page was written back between the stores";
    }
    EXPECT_DEATH((void)img_guard_check(&g, &err), "changed under its unchanged stamp");
    munmap(m, kSize);
}

} // namespace
