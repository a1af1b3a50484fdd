// Block-device listing over a fixture root (proc, sys and dev of a made-up
// machine, with virtual test devices beside it), and over this machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "liblsblk/lsblk.h"
#include "libpal/basic/pl_alloc.h"
#include "libvdev/vdev.h"
#include "support/test_util.h"

namespace
{

using kp_test::TempDir;
using kp_test::write_file;

std::string take(char *t)
{
    std::string s = t ? t : "";
    os_free(t);
    return s;
}

// The blocks of a listing: one key=value map per device, in order.
std::vector<std::map<std::string, std::string>> parse(const std::string &text)
{
    std::vector<std::map<std::string, std::string>> devs;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        unsigned n = 0;
        char key[64] = "";
        int used = 0;
        if (sscanf(line.c_str(), "dev[%u].%63[a-z_]=[%n", &n, key, &used) != 2 || used == 0 ||
            line.back() != ']') {
            ADD_FAILURE() << "bad line: " << line;
            continue;
        }
        if (n == devs.size())
            devs.emplace_back();
        EXPECT_EQ(n + 1, devs.size()) << "numbers run in order: " << line;
        devs.back()[key] = line.substr((size_t)used, line.size() - (size_t)used - 1);
    }
    return devs;
}

struct Fixture : ::testing::Test {
    TempDir tmp{"lsblk"};
    std::string root;
    const std::string vdev_zero = "/kp-vdev-lsblk/zero0";
    const std::string vdev_loop = "/dev/loop97";

    void mk(const std::string &rel, const std::string &bytes)
    {
        const std::string p = root + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        ASSERT_TRUE(write_file(p, bytes)) << p;
    }
    void link(const std::string &target, const std::string &rel)
    {
        const std::string p = root + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0) << p;
    }

    void SetUp() override
    {
        ASSERT_EQ(bd_init(nullptr), 0);
        root = tmp.path() + "/root";
        mk("proc/partitions", "major minor  #blocks  name\n\n"
                              "   8        0       1024 sda\n"
                              "   8        1        512 sda1\n"
                              "   8       16          0 sdb\n"
                              "   7        0          4 loop0\n"
                              "   1        0          8 ram0\n"
                              "garbage line\n");
        mk("dev/sda", std::string(1 << 20, 'a'));
        mk("dev/sda1", std::string(512 << 10, 'b'));
        mk("dev/sdb", ""); // an empty optical drive
        mk("dev/loop0", std::string(4096, 'c'));
        mk("dev/ram0", std::string(8192, 'd'));
        mk("dev/vdc", std::string(2048, 'e')); // found by pattern only
        // Reached by the /dev/block links as well: listed once, by name.
        link("../sda1", "dev/block/8:1");
        link("../../vdc", "dev/block/virtio/254:32");
        // Neither a FIFO nor a folder is opened.
        std::filesystem::create_directories(root + "/dev/sr0");
        ASSERT_EQ(mkfifo((root + "/dev/md0").c_str(), 0600), 0);
        mk("sys/block/sda/device/model", "FIXTURE DISK  \n");
        std::filesystem::create_directories(root + "/sys/block/sda/sda1");
        link("../../block/sda/sda1", "sys/class/block/sda1");
        // /proc never changes its free space, so the figure can be compared.
        mk("proc/self/mounts", "/dev/sda1 /proc ext4 rw,relatime 0 0\n"
                               "tmpfs /tmp tmpfs rw 0 0\n");
        const std::string conf = tmp.path() + "/vdev.json";
        ASSERT_TRUE(write_file(conf, "{\"dev\": [{\"name\": \"" + vdev_zero +
                                         "\", \"type\": \"zero\", \"size\": \"1M\", "
                                         "\"sector_bytes\": 4096, \"info\": \"VDISK ZERO\"}, "
                                         "{\"name\": \"" +
                                         vdev_loop +
                                         "\", \"type\": \"zero\", \"size\": \"64K\"}]}"));
        ASSERT_EQ(vdev_init(conf.c_str()), 0);
        ASSERT_EQ(vdev_count(), 2u);
    }
    void TearDown() override
    {
        lsblk_free_blacklist();
        vdev_exit();
    }
};

u64 proc_avail()
{
    struct statvfs sv;
    EXPECT_EQ(statvfs("/proc", &sv), 0);
    return (u64)sv.f_bavail * sv.f_bsize;
}

TEST_F(Fixture, ListsEachUsableDeviceOnceWithItsFigures)
{
    const auto devs = parse(take(lsblk_get_text_at(root.c_str())));
    using M = std::map<std::string, std::string>;
    const std::vector<M> want = {
        {{"name", "/dev/sda"}, {"len", "1048576"}, {"ssize", "512"}, {"model", "FIXTURE DISK"}},
        {{"name", "/dev/sda1"},
         {"len", "524288"},
         {"ssize", "512"},
         {"free_bytes", std::to_string(proc_avail())},
         {"mnt_type", "ext4"},
         {"mnt_dir", "/proc"},
         {"model", "FIXTURE DISK"}},
        {{"name", "/dev/loop0"}, {"len", "4096"}, {"ssize", "512"}},
        {{"name", "/dev/ram0"}, {"len", "8192"}, {"ssize", "512"}},
        {{"name", "/dev/vdc"}, {"len", "2048"}, {"ssize", "512"}},
        {{"name", vdev_loop}, {"len", "65536"}, {"ssize", "512"}},
        {{"name", vdev_zero}, {"len", "1048576"}, {"ssize", "4096"}, {"model", "VDISK ZERO"}},
    };
    ASSERT_EQ(devs.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(devs[i], want[i]) << "device " << i;
}

TEST_F(Fixture, BlacklistDropsMatchingNamesIgnoringCase)
{
    struct Case {
        const char *list;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"/dev/LOOP*|/dev/Ram*", {"/dev/sda", "/dev/sda1", "/dev/vdc", "/kp-vdev-lsblk/zero0"}},
        {"/dev/sda?|/kp-vdev-lsblk/*",
         {"/dev/sda", "/dev/loop0", "/dev/ram0", "/dev/vdc", "/dev/loop97"}},
        {"*", {}},
    };
    for (const Case &c : cases) {
        lsblk_free_blacklist();
        ASSERT_EQ(lsblk_set_blacklist(c.list), 0);
        std::vector<std::string> names;
        for (const auto &d : parse(take(lsblk_get_text_at(root.c_str()))))
            names.push_back(d.at("name"));
        EXPECT_EQ(names, c.names) << c.list;
    }
    // Freed: everything is back.
    lsblk_free_blacklist();
    EXPECT_EQ(parse(take(lsblk_get_text_at(root.c_str()))).size(), 7u);
}

TEST(LsblkEmpty, NothingFoundGivesNull)
{
    TempDir tmp{"lsblk_empty"};
    EXPECT_EQ(lsblk_get_text_at(tmp.path().c_str()), nullptr);
}

// This machine: the listing never fails, and every disk that util-linux
// lsblk reports and this process can open is listed with the same size.
TEST(LsblkMachine, AgreesWithLsblkOnRealDisks)
{
    ASSERT_EQ(bd_init(nullptr), 0);
    const auto devs = parse(take(lsblk_get_text()));
    std::map<std::string, std::string> len;
    for (const auto &d : devs) {
        ASSERT_TRUE(d.count("name") && d.count("len") && d.count("ssize"));
        EXPECT_NE(d.at("len"), "0");
        len[d.at("name")] = d.at("len");
    }
    if (access("/usr/bin/lsblk", X_OK) != 0 && access("/bin/lsblk", X_OK) != 0)
        GTEST_SKIP() << "util-linux lsblk is not installed";
    for (const auto &row : kp_test::sh_word_rows("lsblk -b -n -l -o PATH,SIZE 2>/dev/null")) {
        if (row.size() < 2 || row[0].empty())
            continue;
        const std::string &path = row[0], &size = row.back();
        // Only disks this process may open (a device cgroup may forbid it).
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || size == "0")
            continue;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        close(fd);
        ASSERT_TRUE(len.count(path)) << path << " is not listed";
        EXPECT_EQ(len[path], size) << path;
    }
}

} // namespace
