#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/os/os_devinfo.h"
#include "libpal/os/os_serial.h"
#include "libpal/os/os_sysinfo.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

std::string shell_line(const std::string &cmd)
{
    return kp_test::sh_out(cmd);
}

// A folder of /proc-, /sys- and /etc-style fixture files for the seam's root.
class FixtureRoot
{
  public:
    ~FixtureRoot() { os_devinfo_set_seam(nullptr); }
    void put(const std::string &name, const std::string &text)
    {
        std::string path = root_ + name;
        shell_line("mkdir -p \"$(dirname '" + path + "')\"");
        std::ofstream(path) << text;
    }
    void use(int (*identify)(int, u8 *) = fail_ioctl, int (*sg)(int, int *) = fail_sg,
             int (*inquiry)(int, u8 *) = fail_ioctl)
    {
        os_devinfo_seam_t seam = {root_.c_str(), identify, sg, inquiry};
        os_devinfo_set_seam(&seam);
    }
    static int fail_ioctl(int, u8 *)
    {
        errno = ENOTTY;
        return -1;
    }
    static int fail_sg(int, int *)
    {
        errno = ENOTTY;
        return -1;
    }
    const std::string &root() const { return root_; }

  private:
    kp_test::TempDir dir_{"devinfo"};
    std::string root_ = dir_.path();
};

// Identify record with the model at bytes 54-93 and the serial at 20-39.
const char *g_serial = "";
int fake_identify(int, u8 *rec)
{
    memset(rec + 20, ' ', 20);
    memcpy(rec + 20, g_serial, strlen(g_serial));
    memset(rec + 54, ' ', 40);
    memcpy(rec + 54, "  WDC WD10EZEX", 14);
    return 0;
}
int g_identify_calls = 0;
int counting_identify(int fd, u8 *rec)
{
    g_identify_calls++;
    return FixtureRoot::fail_ioctl(fd, rec);
}
int sg_v3(int, int *v)
{
    *v = 30527;
    return 0;
}
int sg_v2(int, int *v)
{
    *v = 20000;
    return 0;
}
int fake_inquiry(int, u8 *d)
{
    memcpy(d + 8, "ATA     ", 8);
    memcpy(d + 16, "Samsung SSD 860 ", 16);
    memcpy(d + 32, "1B6Q", 4);
    return 0;
}

std::string model(const char *dev, const char *start = "")
{
    char buf[128];
    snprintf(buf, sizeof(buf), "%s", start);
    EXPECT_EQ(os_dev_get_model(-1, buf, sizeof(buf), dev), 0);
    return buf;
}

TEST(DevModel, SourcesInOrder)
{
    FixtureRoot fx;
    fx.put("/proc/mtd", "dev:    size   erasesize  name\n"
                        "mtd2: 00020000 00010000 \"u-boot\"\n"
                        "mtd3: 00040000 00010000 \"config\"\n"
                        "mtd4: 00040000 00010000 \"user data\"\n");
    fx.put("/proc/cmdline", "console=ttyS0 mtdparts=spi0.0:256k(boot),64k(env) root=/dev/x\n");
    fx.put("/sys/block/sdz/device/model", "  QEMU HARDDISK   \nsecond line\n");
    fx.put("/sys/block/sdz/device/vendor", "ATA\n");

    g_serial = "AB-12";
    fx.use(fake_identify);
    EXPECT_EQ(model("/dev/sda"), "WDC WD10EZEX");
    g_serial = "AB12";
    EXPECT_EQ(model("/dev/sda"), "WDC WD10EZEX|AB12");

    fx.use(FixtureRoot::fail_ioctl, sg_v3, fake_inquiry);
    LogCapture cap;
    EXPECT_EQ(model("/dev/sg0"), "ATA-Samsung SSD 860");
    EXPECT_TRUE(cap.contains(LOG_VERB, "pal", "3: 1B6Q")) << cap.dump();
    fx.use(FixtureRoot::fail_ioctl, sg_v2, fake_inquiry);
    EXPECT_EQ(model("/dev/sdz"), "QEMU HARDDISK");

    fx.use();
    struct {
        const char *dev, *model;
    } cases[] = {
        {"/dev/mtdblock3", "config"}, {"/dev/mtdblock4", "user data"}, {"/dev/mtdblock9", ""},
        {"/dev/mmcblk1p2", "env"},    {"/dev/mmcblk1p1", "boot"},      {"/dev/bml1", "boot"},
        {"/dev/mmcblk1p3", ""},       {"/dev/mmcblk1p0", ""},          {"/dev/sdq", ""}};
    for (const auto &c : cases)
        EXPECT_EQ(model(c.dev), c.model) << c.dev;
    // A model already found is kept.
    EXPECT_EQ(model("/dev/mtdblock3", "given"), "given");
}

TEST(DevModel, MemoryDevicesAndMissingSources)
{
    FixtureRoot fx;
    fx.use(counting_identify);
    g_identify_calls = 0;
    for (const char *dev : {"/dev/mem", "/dev/pmem", "/dev/ram"})
        EXPECT_EQ(model(dev), "PhysicalMemory") << dev;
    EXPECT_EQ(g_identify_calls, 0);
    EXPECT_EQ(model("/dev/ram0"), "");
    EXPECT_EQ(g_identify_calls, 1);

    LogCapture cap;
    EXPECT_EQ(model("/dev/mtdblock1"), "");
    EXPECT_TRUE(cap.contains(LOG_VERB, "pal", "open /proc/mtd failed\n"));
    EXPECT_EQ(model("/dev/mmcblk1p2"), "");
    EXPECT_TRUE(cap.contains(LOG_VERB, "pal", "open /proc/cmdline failed\n"));
}

TEST(DevModel, RealSystemWithoutDiskAnswersEmpty)
{
    os_devinfo_set_seam(nullptr);
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[64] = "";
    EXPECT_EQ(os_dev_get_model(fd, buf, sizeof(buf), "/dev/null"), 0);
    EXPECT_STREQ(buf, "");
    close(fd);
}

TEST(DevMount, FixtureTable)
{
    FixtureRoot fx;
    fx.put("/etc/mtab", "/dev/sdz1 /mnt/my\\040disk ext4 rw,relatime 0 0\n"
                        "/dev/sdz2 /srv xfs rw 0 0\n"
                        "/dev/sdz1 /second ext4 rw 0 0\n");
    fx.use();
    char buf[64];
    EXPECT_EQ(os_dev_get_mount("/dev/sdz1", "mnt_dir", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/mnt/my disk");
    EXPECT_EQ(os_dev_get_mount("/dev/sdz2", "mnt_type", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "xfs");
    EXPECT_EQ(os_dev_get_mount("/dev/sdz2", "mnt_opts", buf, sizeof(buf)), -1);
    EXPECT_EQ(os_dev_get_mount("/dev/sdy", "mnt_dir", buf, sizeof(buf)), -1);
    char small[4];
    EXPECT_EQ(os_dev_get_mount("/dev/sdz1", "mnt_dir", small, sizeof(small)), -1);

    // /proc/mounts is the fallback; with neither the call fails, logged.
    FixtureRoot other;
    other.put("/proc/mounts", "tmpfs /run tmpfs rw 0 0\n");
    other.use();
    EXPECT_EQ(os_dev_get_mount("tmpfs", "mnt_dir", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/run");
    FixtureRoot empty;
    empty.use();
    LogCapture cap;
    EXPECT_EQ(os_dev_get_mount("tmpfs", "mnt_dir", buf, sizeof(buf)), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "setmntent failed\n"));
}

TEST(DevMount, MountDirMatchesFindmnt)
{
    os_devinfo_set_seam(nullptr);
    const char *tmp = getenv("KP_TEST_TMP");
    std::string t = tmp ? tmp : "/tmp";
    shell_line("mkdir -p '" + t + "'");
    // A missing path is looked up by its nearest existing ancestor.
    struct {
        std::string path, ref;
    } cases[] = {{"/", "/"},
                 {t, t},
                 {t + "/no/such/child", t},
                 {"/etc/hosts", "/etc/hosts"},
                 {"/proc/self/status", "/proc/self/status"},
                 {"/dev/null", "/dev/null"}};
    for (const auto &[p, ref] : cases) {
        std::string want = shell_line("findmnt -n -o TARGET --target '" + ref + "' | head -1");
        char buf[4096];
        ASSERT_EQ(os_path_mount_dir(p.c_str(), buf), 0) << p;
        EXPECT_EQ(std::string(buf), want) << p;
    }
}

TEST(SysInfo, FileSystemFiguresMatchCoreutils)
{
    os_devinfo_set_seam(nullptr);
    const char *tmp = getenv("KP_TEST_TMP");
    std::string t = tmp ? tmp : "/tmp";
    shell_line("mkdir -p '" + t + "'");
    os_fs_info_t fi;
    ASSERT_EQ(os_fs_get_info(t.c_str(), &fi), 0);
    os_statvfs_t sv;
    ASSERT_EQ(os_statvfs(t.c_str(), &sv), 0);
    // stat -f: block size, total blocks, namelen; both read the same volume.
    std::istringstream in(shell_line("stat -f -c '%S %b %l' '" + t + "'"));
    u64 bs = 0, blocks = 0, namelen = 0;
    in >> bs >> blocks >> namelen;
    EXPECT_EQ(sv.frsize, bs);
    EXPECT_EQ(sv.blocks, blocks);
    EXPECT_EQ(sv.namemax, namelen);
    EXPECT_EQ(fi.total, blocks * bs);
    EXPECT_EQ(fi.name_max, namelen ? namelen : 255);
    EXPECT_EQ(fi.flags, 0u);
    EXPECT_LE(fi.avail, fi.total);
    EXPECT_LE(fi.free, fi.total);
    std::string type = shell_line("findmnt -n -o FSTYPE --target '" + t + "' | head -1");
    EXPECT_EQ(std::string(fi.type), type.substr(0, sizeof(fi.type) - 1));
    EXPECT_EQ(os_fs_get_info("/no/such/dir/at/all", &fi), 0); // the root volume answers
    EXPECT_EQ(os_statvfs("/no/such/dir/at/all", &sv), -1);
    // The record's sizes stand in the statfs reply's order.
    EXPECT_LT(offsetof(os_fs_info_t, avail), offsetof(os_fs_info_t, free));
    EXPECT_LT(offsetof(os_fs_info_t, free), offsetof(os_fs_info_t, total));
}

TEST(SysInfo, DescriptionArchAndIds)
{
    char buf[1024];
    ASSERT_EQ(os_get_info(buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), shell_line("uname -s -n -r -v -m") + " ");
    char tiny[8];
    EXPECT_EQ(os_get_info(tiny, sizeof(tiny)), -1);
    EXPECT_EQ(std::string(os_get_arch()), shell_line("uname -m"));
    EXPECT_EQ(os_user_get_uid("root"), 0);
    EXPECT_EQ(os_group_get_gid("root"), 0);
    EXPECT_EQ(std::to_string(os_user_get_uid("nobody")), shell_line("id -u nobody"));
    EXPECT_EQ(os_user_get_uid("no_such_user_kp"), -1);
    EXPECT_EQ(os_group_get_gid("no_such_group_kp"), -1);
    EXPECT_NE(os_get_distribution(), nullptr);
    EXPECT_EQ(os_get_distribution(), os_get_distribution());
}

TEST(SysInfo, DistributionSources)
{
    char buf[64];
    {
        FixtureRoot fx;
        fx.put("/etc/lsb-release",
               "DISTRIB_ID=Ubuntu\n DISTRIB_DESCRIPTION = \"Ubuntu 22.04 LTS\" \n");
        fx.put("/etc/redhat-release", "Red Hat\n");
        fx.use();
        EXPECT_STREQ(os_distribution_read(buf, sizeof(buf)), "Ubuntu 22.04 LTS");
    }
    {
        FixtureRoot fx;
        fx.put("/etc/lsb-release", "DISTRIB_ID=X\n");
        fx.put("/etc/redhat-release", "  Rocky Linux release 9.3 (Blue Onyx)\n");
        fx.use();
        EXPECT_STREQ(os_distribution_read(buf, sizeof(buf)), "Rocky Linux release 9.3 (Blue Onyx)");
    }
    {
        FixtureRoot fx;
        fx.use();
        EXPECT_STREQ(os_distribution_read(buf, sizeof(buf)), "unkown linux");
    }
}

// A pseudo-terminal pair stands in for a serial line.
struct PtyPair {
    int master = -1;
    std::string slave_name;
    PtyPair()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave_name = ptsname(master);
    }
    ~PtyPair()
    {
        if (master >= 0)
            close(master);
    }
};

TEST(Serial, ReadWriteOverPty)
{
    PtyPair pty;
    ASSERT_FALSE(pty.slave_name.empty());
    int fd = os_serial_open(pty.slave_name.c_str(), 9600);
    ASSERT_GE(fd, 0);
    struct termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B9600));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);

    char buf[16] = {};
    EXPECT_EQ(os_serial_read(fd, buf, sizeof(buf), 100), 0); // nothing sent
    ASSERT_EQ(write(pty.master, "hello", 5), 5);
    // Fewer bytes than asked for: the call returns them when the time is up.
    EXPECT_EQ(os_serial_read(fd, buf, sizeof(buf), 200), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    ASSERT_EQ(write(pty.master, "abcdef", 6), 6);
    EXPECT_EQ(os_serial_read(fd, buf, 4, 1000), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");

    EXPECT_EQ(os_serial_write(fd, "ping", 4), 4);
    char got[8] = {};
    ASSERT_EQ(read(pty.master, got, sizeof(got)), 4);
    EXPECT_STREQ(got, "ping");
    EXPECT_EQ(os_serial_close(fd), 0);
    EXPECT_EQ(os_serial_read(fd, buf, 4, 10), -1); // closed descriptor
}

TEST(Serial, OpenFailures)
{
    PtyPair pty;
    ASSERT_FALSE(pty.slave_name.empty());
    LogCapture cap;
    EXPECT_EQ(os_serial_open(pty.slave_name.c_str(), 1234), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "BaudRate=1234 invaild\n"));
    EXPECT_EQ(os_serial_open("/no/such/tty", 9600), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "open /no/such/tty error: "));
    EXPECT_EQ(os_serial_open("/dev/null", 9600), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "tcgetattr error: "));
}

} // namespace
