// Open-flag conversions of the file layer.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "libpal/os/os_file.h"
#include "support/log_capture.h"

TEST(FileFlags, SflagWordsBecomePflags)
{
    struct {
        const char *text;
        os_pflag_t want;
    } cases[] = {
        {"RW,Direct-sparse", OS_PF_RW | OS_PF_DIRECT | OS_PF_SPARSE_W},
        {"readonly.bdev", OS_PF_RO | OS_PF_BDEV},
        {"SYNC,vss", OS_PF_SYNC | OS_PF_BAK_VSS},
        {"rw,readonly", OS_PF_RO}, // the last access word wins
        {"readonly-rw", OS_PF_RW},
        {"direct", OS_PF_DIRECT}, // no access word leaves access 0
        {"", 0},
        {",,", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(os_sflag2pf(c.text), c.want) << c.text;
    EXPECT_EQ(os_sflag2pf(nullptr), 0u);
}

TEST(FileFlags, SflagUnknownWordIsLoggedAndSkipped)
{
    LogCapture cap;
    EXPECT_EQ(os_sflag2pf("rw,bogus"), OS_PF_RW);
    EXPECT_TRUE(cap.contains(LOG_WARN, "pal", "flags=[bogus] not support\n")) << cap.dump();
}

TEST(FileFlags, Pflag2strNamesInTableOrder)
{
    struct {
        os_pflag_t flags;
        const char *want;
    } cases[] = {
        {OS_PF_CREAT | OS_PF_RW, "RW|CREAT"},
        {0, ""},
        {OS_PF_NAME_NO_FMT | OS_PF_RO, "RO|NAME_NO_FMT"},
        {OS_PF_EXCL | OS_PF_WO, "WO"}, // the exclusive bit has no name
        {OS_PF_SPARSE_W | OS_PF_BDEV | OS_PF_SYNC, "SYNC|BDEV|SPARSE_W"},
    };
    char buf[OS_PFLAG_STR_MAX + 1];
    for (const auto &c : cases) {
        ASSERT_NE(os_pflag2str(c.flags, buf, sizeof(buf)), nullptr);
        EXPECT_STREQ(buf, c.want);
    }
    // Every named bit: the longest text fits the documented size exactly.
    ASSERT_NE(os_pflag2str(0x3FFFFFu, buf, sizeof(buf)), nullptr);
    EXPECT_EQ(strlen(buf), (size_t)OS_PFLAG_STR_MAX);
    EXPECT_EQ(os_pflag2str(0x3FFFFFu, buf, 20), nullptr);
}

TEST(FileFlags, Oflag2pf)
{
    struct {
        os_oflag_t of;
        os_pflag_t want;
    } cases[] = {
        {OS_OF_RDONLY, OS_PF_RO | OS_PF_POPEN},
        {OS_OF_WRONLY, OS_PF_WO | OS_PF_POPEN},
        {OS_OF_RDWR, OS_PF_RW | OS_PF_POPEN},
        {3, OS_PF_POPEN},
        {OS_OF_RDWR | OS_OF_CREAT | OS_OF_TRUNC,
         OS_PF_RW | OS_PF_CREAT | OS_PF_TRUNC | OS_PF_POPEN},
        {OS_OF_WRONLY | OS_OF_TRUNC, OS_PF_WO | OS_PF_TRUNC | OS_PF_POPEN},
        {OS_OF_WRONLY | OS_OF_APPEND | OS_OF_SYNC | OS_OF_DIRECT,
         OS_PF_WO | OS_PF_APPEND | OS_PF_SYNC | OS_PF_DIRECT | OS_PF_POPEN},
        // Dropped bits.
        {OS_OF_EXCL | OS_OF_NOFOLLOW | OS_OF_NONBLOCK | OS_OF_DIRECTORY | OS_OF_CLOEXEC,
         OS_PF_RO | OS_PF_POPEN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(os_oflag2pf(c.of), c.want) << std::hex << c.of;
}

TEST(FileFlags, Oflag2posixAndBack)
{
    struct {
        os_oflag_t of;
        int posix;
    } cases[] = {
        {OS_OF_RDONLY, O_RDONLY},
        {OS_OF_WRONLY | OS_OF_APPEND, O_WRONLY | O_APPEND},
        {OS_OF_RDWR | OS_OF_CREAT | OS_OF_EXCL, O_RDWR | O_CREAT | O_EXCL},
        {OS_OF_RDWR | OS_OF_TRUNC | OS_OF_SYNC, O_RDWR | O_TRUNC | O_SYNC},
        {OS_OF_DIRECTORY | OS_OF_NOFOLLOW | OS_OF_CLOEXEC, O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC},
        {OS_OF_NONBLOCK | OS_OF_DIRECT | OS_OF_WRONLY, O_NONBLOCK | O_DIRECT | O_WRONLY},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(os_oflag2posix(c.of), c.posix) << std::hex << c.of;
        EXPECT_EQ(os_posix2oflag(c.posix), c.of) << std::hex << c.posix;
    }
    EXPECT_EQ(os_oflag2posix(3), O_RDONLY);
    EXPECT_EQ(os_oflag2posix(OS_OF_LARGEFILE), O_LARGEFILE);
}

TEST(FileFlags, CreateFileWords)
{
    const u32 R = OS_W_GENERIC_READ, W = OS_W_GENERIC_WRITE, X = OS_W_GENERIC_EXECUTE;
    struct {
        u32 access, disp;
        os_pflag_t want;
    } cases[] = {
        {R | W, 3, OS_PF_RW},
        {X | W, 3, OS_PF_RW},
        {R, 3, OS_PF_RO},
        {X, 3, OS_PF_RO},
        {W, 3, OS_PF_WO},
        {0, 3, 0},
        {W, 1, OS_PF_WO | OS_PF_CREAT | OS_PF_EXCL},
        {W, 2, OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC},
        {R | W, 4, OS_PF_RW | OS_PF_CREAT},
        {W, 5, OS_PF_WO | OS_PF_TRUNC},
        {R, 9, OS_PF_RO},
    };
    for (const auto &c : cases)
        EXPECT_EQ(os_wflag2pf(c.access, c.disp), c.want) << std::hex << c.access << " " << c.disp;

    struct {
        u32 access, disp, attrs;
        int want;
    } wcases[] = {
        {R, 3, 0, 0},          {W, 3, 0, 1},          {0x10000000, 3, 0, 1}, {0x00010000, 3, 0, 1},
        {0x00040000, 3, 0, 1}, {0x00080000, 3, 0, 1}, {R, 1, 0, 1},          {R, 2, 0, 1},
        {R, 4, 0, 1},          {R, 5, 0, 1},          {R, 3, 0x04000000, 1}, {X, 3, 0x80, 0},
    };
    for (const auto &c : wcases)
        EXPECT_EQ(os_wopen_is_write(c.access, c.disp, c.attrs), c.want)
            << std::hex << c.access << " " << c.disp << " " << c.attrs;
}

TEST(FileFlags, PflagIsWrite)
{
    EXPECT_EQ(os_pflag_is_write(OS_PF_RO), 0);
    EXPECT_EQ(os_pflag_is_write(OS_PF_RO | OS_PF_BDEV), 0);
    EXPECT_EQ(os_pflag_is_write(OS_PF_RO | OS_PF_CREAT), 1);
    EXPECT_EQ(os_pflag_is_write(OS_PF_RW), 1);
    EXPECT_EQ(os_pflag_is_write(OS_PF_WO), 1);
    EXPECT_EQ(os_pflag_is_write(0), 1);
}

TEST(FileFlags, ErrorClass)
{
    struct {
        int kind, code, want;
    } cases[] = {
        {2, 0, 0}, {2, ENXIO, 2}, {2, EIO, 1},  {2, ENOENT, 3}, {1, 0, 0},   {1, 55, 2},
        {1, 2, 2}, {1, 23, 1},    {1, 1117, 1}, {1, 5, 3},      {0, EIO, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(os_file_err_class(c.kind, c.code), c.want) << c.kind << " " << c.code;
}

TEST(FileFlags, NameListKind)
{
    struct {
        std::string list;
        int want;
    } cases[] = {
        {std::string("/a\0\0", 4), 0},       {std::string("/a\0S\0\0", 6), 1},
        {std::string("/a\0A\0x\0\0", 8), 2}, {std::string("/a\0X\0user.x\0\0", 13), 3},
        {std::string("/a\0Q\0\0", 6), -1},   {std::string("/a\0X\0b\0c\0\0", 10), -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(os_file_zz_kind(c.list.c_str()), c.want);
    EXPECT_EQ(os_file_zz_kind(nullptr), -1);
}
