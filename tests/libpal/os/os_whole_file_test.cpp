#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_whole_file.h"
#include "support/test_util.h"

namespace
{

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char('a' + (i * 7 + i / 13) % 26);
    return s;
}

struct HeapText {
    char *p;
    ~HeapText() { os_free(p); }
};

TEST(OsCat, TextUpToEachBlocksNul)
{
    kp_test::TempDir tmp("wholefile");
    const std::string big = pattern(3 * 4096 + 5);
    std::string with_nul = pattern(4096 * 2);
    with_nul[10] = '\0'; // ends the first block's text; the second block follows
    const struct {
        const char *name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"empty", "", ""},
        {"small", "line 1\nline 2\n", "line 1\nline 2\n"},
        {"one block", pattern(4096), pattern(4096)},
        {"blocks", big, big},
        {"nul", with_nul, with_nul.substr(0, 10) + with_nul.substr(4096)},
    };
    for (const auto &c : cases) {
        kp_test::write_file(tmp / c.name, c.bytes);
        HeapText t{os_cat((tmp / c.name).c_str())};
        ASSERT_NE(t.p, nullptr) << c.name;
        EXPECT_EQ(std::string(t.p), c.text) << c.name;
    }
}

TEST(OsCat, ProcFileAndFailures)
{
    HeapText t{os_cat("/proc/version")};
    ASSERT_NE(t.p, nullptr);
    EXPECT_EQ(std::string(t.p), kp_test::read_file("/proc/version"));

    kp_test::TempDir tmp("wholefile");
    errno = 0;
    EXPECT_EQ(os_cat((tmp / "missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // A folder opens but cannot be read: no text at all rather than an empty one.
    errno = 0;
    EXPECT_EQ(os_cat((tmp / "").c_str()), nullptr);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(os_cat_bin((tmp / "").c_str(), nullptr), nullptr);
}

TEST(OsCatBin, BytesAndLength)
{
    kp_test::TempDir tmp("wholefile");
    std::string bytes = pattern(3 * 4096 + 17);
    bytes[0] = '\0';
    bytes[5000] = '\0';
    for (const std::string &b : {std::string(), std::string("x"), bytes}) {
        kp_test::write_file(tmp / "f", b);
        u32 len = 12345;
        HeapText t{os_cat_bin((tmp / "f").c_str(), &len)};
        ASSERT_NE(t.p, nullptr);
        EXPECT_EQ(len, b.size());
        EXPECT_EQ(std::string(t.p, len), b);

        HeapText s{os_cat_str((tmp / "f").c_str())};
        ASSERT_NE(s.p, nullptr);
        EXPECT_EQ(std::string(s.p, b.size()), b);
        EXPECT_EQ(s.p[b.size()], '\0');
    }
    u32 len = 7;
    EXPECT_EQ(os_cat_bin((tmp / "missing").c_str(), &len), nullptr);
    EXPECT_EQ(len, 0u);
}

TEST(OsCatBin, RefusedPastTheLimit)
{
    errno = 0;
    u32 len = 1;
    EXPECT_EQ(os_cat_bin("/dev/zero", &len), nullptr);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(len, 0u);

    kp_test::TempDir tmp("wholefile");
    const std::string big = tmp / "big";
    kp_test::write_file(big, "");
    ASSERT_EQ(truncate(big.c_str(), off_t(OS_CAT_MAX_SIZE) + 1), 0);
    errno = 0;
    EXPECT_EQ(os_cat_str(big.c_str()), nullptr);
    EXPECT_EQ(errno, EFBIG);
}

TEST(OsFileWrite, MakesFoldersAndReplacesContent)
{
    kp_test::TempDir tmp("wholefile");
    const std::string p = tmp / "a/b/c/file.txt";
    ASSERT_EQ(os_file_write_str(p.c_str(), "first text, longer"), 0);
    EXPECT_EQ(kp_test::read_file(p), "first text, longer");
    ASSERT_EQ(os_file_write_str(p.c_str(), "second"), 0);
    EXPECT_EQ(kp_test::read_file(p), "second");

    std::string bin = pattern(9000);
    bin[3] = '\0';
    ASSERT_EQ(os_file_write_bin((tmp / "x/bin").c_str(), bin.data(), u32(bin.size())), 0);
    EXPECT_EQ(kp_test::read_file(tmp / "x/bin"), bin);
    ASSERT_EQ(os_file_write_bin((tmp / "x/empty").c_str(), nullptr, 0), 0);
    EXPECT_EQ(kp_test::read_file(tmp / "x/empty"), "");
}

TEST(OsFileWrite, Failures)
{
    kp_test::TempDir tmp("wholefile");
    kp_test::write_file(tmp / "plain", "p");
    EXPECT_EQ(os_file_write_str((tmp / "plain/under").c_str(), "x"), -1);
    // The device takes nothing: the loss shows at the flush, which must count.
    EXPECT_EQ(os_file_write_str("/dev/full", "lost"), -1);
    EXPECT_EQ(os_file_write_bin("/dev/full", "lost", 4), -1);
}

TEST(OsFileCopy, Copies)
{
    kp_test::TempDir tmp("wholefile");
    const struct {
        const char *src;
        size_t size;
        const char *dst;
        const char *result;
    } cases[] = {
        {"empty", 0, "empty.copy", "empty.copy"},
        {"block", 4096, "new/dirs/block", "new/dirs/block"},
        {"odd", 10001, "into/", "into/odd"},
        {"over", 5, "block.old", "block.old"},
    };
    kp_test::write_file(tmp / "block.old", pattern(20000));
    for (const auto &c : cases) {
        kp_test::write_file(tmp / c.src, pattern(c.size));
        if (std::string(c.dst) == "into/")
            mkdir((tmp / "into").c_str(), 0755);
        ASSERT_EQ(os_file_copy((tmp / c.src).c_str(), (tmp / c.dst).c_str()), 0) << c.src;
        EXPECT_EQ(kp_test::read_file(tmp / c.result), pattern(c.size)) << c.src;
    }
}

TEST(OsFileCopy, Failures)
{
    kp_test::TempDir tmp("wholefile");
    kp_test::write_file(tmp / "src", pattern(5000));
    EXPECT_EQ(os_file_copy((tmp / "missing").c_str(), (tmp / "dst").c_str()), -1);
    // Onto itself, also through another name: refused, content kept.
    EXPECT_EQ(os_file_copy((tmp / "src").c_str(), (tmp / "src").c_str()), -1);
    ASSERT_EQ(symlink("src", (tmp / "alias").c_str()), 0);
    EXPECT_EQ(os_file_copy((tmp / "src").c_str(), (tmp / "alias").c_str()), -1);
    EXPECT_EQ(kp_test::read_file(tmp / "src"), pattern(5000));
    // A read error is not an end of file.
    EXPECT_EQ(os_file_copy((tmp / "").c_str(), (tmp / "from_dir").c_str()), -1);
    // A destination that takes nothing.
    EXPECT_EQ(os_file_copy((tmp / "src").c_str(), "/dev/full"), -1);
}

TEST(OsFileTouch2, CreatesAndStamps)
{
    kp_test::TempDir tmp("wholefile");
    const std::string fresh = tmp / "m/n/fresh";
    const time_t t0 = time(nullptr);
    ASSERT_EQ(os_file_touch2(fresh.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_GE(st.st_mtime, t0);
    EXPECT_LE(st.st_mtime, time(nullptr));

    const std::string old = tmp / "old";
    kp_test::write_file(old, "keep");
    struct utimbuf ut = {1000000, 1000000};
    ASSERT_EQ(utime(old.c_str(), &ut), 0);
    const time_t t1 = time(nullptr);
    ASSERT_EQ(os_file_touch2(old.c_str()), 0);
    ASSERT_EQ(stat(old.c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, t1);
    EXPECT_GE(st.st_atime, t1);
    EXPECT_EQ(kp_test::read_file(old), "keep");
}

TEST(OsFileTouch2, Failures)
{
    kp_test::TempDir tmp("wholefile");
    kp_test::write_file(tmp / "plain", "");
    // Missing, but under a file: cannot be made.
    EXPECT_EQ(os_file_touch2((tmp / "plain/x").c_str()), -1);
    // A stat error other than "missing" stops at once.
    ASSERT_EQ(symlink("loop", (tmp / "loop").c_str()), 0);
    errno = 0;
    EXPECT_EQ(os_file_touch2((tmp / "loop").c_str()), -1);
    EXPECT_EQ(errno, ELOOP);
}

TEST(OsFileBom, SkipAndWrite)
{
    const struct {
        std::string bytes;
        std::string rest;
    } cases[] = {
        {"\xEF\xBB\xBF"
         "abc",
         "abc"},
        {"abc", "abc"},
        {"ab", "ab"},
        {"\xEF\xBB"
         "x",
         "\xEF\xBB"
         "x"},
        {"", ""},
    };
    for (const auto &c : cases) {
        FILE *fp = tmpfile();
        ASSERT_NE(fp, nullptr);
        fwrite(c.bytes.data(), 1, c.bytes.size(), fp);
        rewind(fp);
        os_file_skip_bom(fp);
        char buf[16] = {};
        size_t n = fread(buf, 1, sizeof(buf), fp);
        EXPECT_EQ(std::string(buf, n), c.rest);
        fclose(fp);
    }
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    os_file_write_bom(fp);
    fputs("t", fp);
    rewind(fp);
    char buf[8] = {};
    EXPECT_EQ(fread(buf, 1, sizeof(buf), fp), 4u);
    EXPECT_EQ(std::string(buf, 4), "\xEF\xBB\xBFt");
    fclose(fp);
}

} // namespace
