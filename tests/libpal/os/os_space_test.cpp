#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "libpal/memory/mem_util.h"
#include "libpal/os/os_space.h"
#include "support/test_util.h"

namespace
{

std::string q(const std::string &s)
{
    std::string r = "'";
    for (char c : s)
        r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

std::string run(const std::string &cmd)
{
    return kp_test::sh_out(cmd);
}

off_t size_of(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Available bytes as python's os.statvfs reports them.
double py_avail(const std::string &p)
{
    return std::stod(run("python3 -c 'import os,sys; v=os.statvfs(sys.argv[1]); "
                         "print(v.f_bavail*v.f_frsize)' " +
                         q(p)));
}

// Bytes of a binary-unit size text such as "74.2G".
double text_bytes(const std::string &t)
{
    const std::string units = "KMGTPEZY";
    double v = std::stod(t);
    size_t u = units.find(t.back());
    return u == std::string::npos ? v : v * std::pow(1024.0, double(u + 1));
}

TEST(OsSpaceCheck, EnoughRoom)
{
    kp_test::TempDir tmp("space");
    char msg[OS_SPACE_MSG_SIZE] = "untouched";
    const double avail = py_avail(tmp.path());
    EXPECT_EQ(os_file_space_check((tmp / "f").c_str(), 0, msg), 0);
    EXPECT_EQ(os_file_space_check((tmp / "f").c_str(), u64(avail / 2), msg), 0);
    EXPECT_STREQ(msg, "");
}

TEST(OsSpaceCheck, NotEnoughRoomMessage)
{
    kp_test::TempDir tmp("space");
    const std::string folder = tmp / "sub";
    mkdir(folder.c_str(), 0755);
    char msg[OS_SPACE_MSG_SIZE];
    ASSERT_EQ(os_file_space_check((folder + "/file").c_str(), UINT64_MAX, msg), 1);
    const std::string m = msg;
    const std::string head = folder + " free=[";
    const std::string tail = "]  need=[16E] not enough space";
    ASSERT_EQ(m.compare(0, head.size(), head), 0) << m;
    ASSERT_GT(m.size(), head.size() + tail.size());
    ASSERT_EQ(m.compare(m.size() - tail.size(), tail.size(), tail), 0) << m;
    // The free figure is the file system's, within the rounding of one decimal.
    const std::string free_text = m.substr(head.size(), m.size() - head.size() - tail.size());
    const double avail = py_avail(folder);
    EXPECT_NEAR(text_bytes(free_text), avail, avail * 0.05 + 1024) << free_text;

    // Size texts at the unit edges.
    const struct {
        u64 need;
        const char *text;
    } cases[] = {
        {UINT64_MAX - 1, "16E"},
        {(u64(1) << 60) * 15 + (u64(1) << 59), "15.5E"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(os_file_space_check((folder + "/file").c_str(), c.need, msg), 1);
        EXPECT_NE(std::string(msg).find(std::string(" need=[") + c.text + "] not enough"),
                  std::string::npos)
            << msg;
    }
}

TEST(OsSpaceCheck, SameFiguresAsDf)
{
    kp_test::TempDir tmp("space");
    // df -B1 and the check agree on which side of the free space a need is.
    const double df_avail =
        std::stod(run("df -B1 --output=avail " + q(tmp.path()) + " | tail -n 1"));
    char msg[OS_SPACE_MSG_SIZE];
    EXPECT_EQ(os_file_space_check((tmp / "f").c_str(), u64(df_avail * 0.9), msg), 0);
    EXPECT_EQ(os_file_space_check((tmp / "f").c_str(), u64(df_avail * 1.1) + (1u << 30), msg), 1);
}

TEST(OsSaveSpaceCheck, RoomKeepsTheFileAsItWas)
{
    kp_test::TempDir tmp("space");
    const std::string big = tmp / "big";
    std::ofstream(big) << std::string(10000, 'b');
    EXPECT_EQ(os_file_save_space_check(big.c_str(), 5000), 0);
    EXPECT_EQ(size_of(big), 10000);
    EXPECT_EQ(os_file_save_space_check(big.c_str(), 1 << 20), 0);
    EXPECT_EQ(size_of(big), 10000);

    const std::string fresh = tmp / "fresh";
    EXPECT_EQ(os_file_save_space_check(fresh.c_str(), 1 << 20), 0);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_blocks, 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);
}

TEST(OsSaveSpaceCheck, NoRoomIsReported)
{
    // A size-limited tmpfs refuses a reservation beyond its size at once
    // (growing the size alone would have been accepted).
    struct statfs sf;
    if (statfs("/dev/shm", &sf) != 0 || sf.f_type != 0x01021994 || sf.f_blocks == 0)
        GTEST_SKIP() << "no size-limited tmpfs at /dev/shm";
    kp_test::TempDir tmp("space", "/dev/shm");
    ASSERT_FALSE(tmp.path().empty());
    const std::string f = tmp / "f";
    std::ofstream(f) << "abc";
    const u64 beyond = u64(sf.f_blocks) * u64(sf.f_bsize) + (u64(1) << 30);
    errno = 0;
    EXPECT_EQ(os_file_save_space_check(f.c_str(), beyond), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(size_of(f), 3);
}

TEST(OsSaveSpaceCheck, Failures)
{
    kp_test::TempDir tmp("space");
    EXPECT_EQ(os_file_save_space_check((tmp / "no/such/folder/f").c_str(), 10), -1);
    // Beyond the largest file offset.
    const std::string f = tmp / "f";
    errno = 0;
    EXPECT_EQ(os_file_save_space_check(f.c_str(), UINT64_MAX), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(size_of(f), 0);
}

// Seam values for the system figures.
long g_fake[4];
long fake_sysconf(int name)
{
    switch (name) {
    case _SC_NPROCESSORS_ONLN:
        return g_fake[0];
    case _SC_NPROCESSORS_CONF:
        return g_fake[1];
    case _SC_PHYS_PAGES:
        return g_fake[2];
    case _SC_PAGESIZE:
        return g_fake[3];
    }
    return -1;
}

class SysFig : public ::testing::Test
{
  protected:
    void TearDown() override { os_sysfig_set_seam(nullptr); }
    void seam(const std::string &root = "")
    {
        root_ = root;
        os_sysfig_seam_t s = {root_.c_str(), fake_sysconf};
        os_sysfig_set_seam(&s);
    }
    std::string root_;
};

TEST_F(SysFig, CpuCountMatchesTheSystem)
{
    os_sysfig_set_seam(nullptr);
    EXPECT_EQ(os_get_cpu_count(), std::stoi(run("getconf _NPROCESSORS_ONLN")));
}

TEST_F(SysFig, CpuCountFallbacks)
{
    const struct {
        long online, configured;
        int want;
    } cases[] = {{3, 8, 3}, {0, 4, 4}, {-1, 6, 6}, {0, 0, 1}, {-1, -1, 1}};
    for (const auto &c : cases) {
        g_fake[0] = c.online;
        g_fake[1] = c.configured;
        seam();
        EXPECT_EQ(os_get_cpu_count(), c.want) << c.online << " " << c.configured;
    }
}

TEST_F(SysFig, CpuInfoFromProcCpuinfo)
{
    os_sysfig_set_seam(nullptr);
    const std::string model =
        run("grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//; s/ *$//'");
    const std::string cores = run("getconf _NPROCESSORS_ONLN");
    const std::string want =
        model.empty() ? "unkown cpu [" + cores + " Core]" : model + " [" + cores + " Core]";
    EXPECT_EQ(std::string(os_cpu_info()), want);
    EXPECT_EQ(os_get_cpu_info(), os_cpu_info());
}

TEST_F(SysFig, CpuInfoFixtures)
{
    kp_test::TempDir tmp("space");
    mkdir((tmp / "proc").c_str(), 0755);
    g_fake[0] = 2;
    const std::string long_model(300, 'M');
    const struct {
        std::string cpuinfo;
        std::string want;
    } cases[] = {
        {"processor\t: 0\nvendor_id\t: X\nmodel name\t: Fake CPU @ 1GHz\n\nprocessor\t: 1\n"
         "model name\t: Other\n",
         "Fake CPU @ 1GHz [2 Core]"},
        {"processor\t: 0\nfeatures\t: fp asimd\n", "unkown cpu [2 Core]"},
        {"model name\t: " + long_model + "\n", long_model.substr(0, 256)},
    };
    for (const auto &c : cases) {
        std::ofstream(tmp / "proc/cpuinfo") << c.cpuinfo;
        seam(tmp.path());
        EXPECT_EQ(std::string(os_cpu_info()), c.want);
    }
    seam(tmp / "none");
    EXPECT_EQ(std::string(os_cpu_info()), "unkown cpu [2 Core]");
}

TEST_F(SysFig, MemoryFiguresMatchTheSystem)
{
    os_sysfig_set_seam(nullptr);
    const double kib = std::stod(run("awk '/^MemTotal:/ {print $2}' /proc/meminfo"));
    EXPECT_EQ(os_mem_total(), u64(kib) * 1024);
    EXPECT_EQ(os_mem_total(), u64(sysconf(_SC_PHYS_PAGES)) * u64(sysconf(_SC_PAGESIZE)));
    mem_init();
    EXPECT_EQ(g_mem_total, os_mem_total());

    const double avail = std::stod(run("awk '/^MemAvailable:/ {print $2}' /proc/meminfo")) * 1024;
    EXPECT_NEAR(double(os_mem_available()), avail, double(os_mem_total()) * 0.1);
}

TEST_F(SysFig, MemoryFixtures)
{
    kp_test::TempDir tmp("space");
    mkdir((tmp / "proc").c_str(), 0755);
    const struct {
        std::string meminfo;
        u64 want;
    } cases[] = {
        {"MemTotal:       1000 kB\nMemFree:         10 kB\nMemAvailable:     123456 kB\n",
         123456ull * 1024},
        {"MemTotal:       1000 kB\nMemFree:         10 kB\n", 0},
        {"MemAvailable: junk\nMemAvailable: 5 kB\n", 0},
        {"MemAvailable: 99999999999999999999 kB\n", 0},
    };
    for (const auto &c : cases) {
        std::ofstream(tmp / "proc/meminfo") << c.meminfo;
        seam(tmp.path());
        EXPECT_EQ(os_mem_available(), c.want) << c.meminfo;
    }
    seam(tmp / "none");
    EXPECT_EQ(os_mem_available(), 0u);
}

TEST_F(SysFig, MemoryTotalAndInfoText)
{
    const struct {
        long pages, page_size;
        u64 total;
        std::string text;
    } cases[] = {
        {262144, 4096, u64(1) << 30, "1G"},
        {393216, 4096, u64(3) << 29, "1.5G"},
        {-1, 4096, 0, "0"},
        {1000, -1, 0, "0"},
    };
    for (const auto &c : cases) {
        g_fake[2] = c.pages;
        g_fake[3] = c.page_size;
        seam();
        EXPECT_EQ(os_mem_total(), c.total);
        EXPECT_EQ(std::string(os_mem_info_str()), c.text + " PS=" + std::to_string(g_mem_pagesize));
    }
}

} // namespace
