// kpi devices: the URL form with its default cache and project, memory
// caches, projects with relative names, the RAID hook, the project writer,
// the block layer's probe and device information, and the caller's rules.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libblock/bd.h"
#include "libkpi/kpi.h"
#include "libpal/basic/pl_alloc.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

constexpr u64 MiB = 1 << 20;

bool exists(const std::string &path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0;
}

std::string py_crc_name(const std::string &text)
{
    auto r =
        kp_test::run({"python3", "-c",
                      "import sys,zlib;print('%x.cache'%zlib.crc32(sys.argv[1].encode()))", text});
    EXPECT_TRUE(r.exited(0)) << r.out;
    return r.out.substr(0, r.out.find('\n'));
}

class Kpi : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        libkpi_bd_init();
        ASSERT_EQ(bd_init(nullptr), 0);
        raw = dir / "raw.img";
        raw_bytes = std::string(3 * MiB, 'r');
        ASSERT_TRUE(kp_test::write_file(raw, raw_bytes));
    }
    bd_dev_t *open_dev(const std::string &name, u32 oflag)
    {
        return bd_open(name.c_str(), oflag | OS_PF_BDEV, &err);
    }
    // Writes `bytes` at off and reads them back.
    void write_read(bd_dev_t *d, u64 off, const std::string &bytes)
    {
        std::string w = bytes, back(bytes.size(), '\0');
        ASSERT_EQ(bd_pwrite(d, w.data(), (u32)w.size(), (i64)off), (int)w.size())
            << bd_last_error(d);
        ASSERT_EQ(bd_pread(d, back.data(), (u32)back.size(), (i64)off), (int)back.size());
        EXPECT_EQ(back, bytes);
    }

    kp_test::TempDir dir{"kpi"};
    std::string raw, raw_bytes;
    verror_t err{};
};

TEST_F(Kpi, CacheNameIsTheCrc32OfTheName)
{
    char buf[64];
    ASSERT_EQ(kpi_cache_name("abc", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "352441c2.cache");
    const std::string name = "/dev/sdb?wcache&flags=rw";
    ASSERT_EQ(kpi_cache_name(name.c_str(), buf, sizeof buf), 0);
    EXPECT_EQ(buf, py_crc_name(name));
    EXPECT_EQ(kpi_cache_name("abc", buf, 10), -1);
}

// "wcache" without a value: the cache is named after the caller's name in
// the cache folder, with a project of the same base name beside it that
// opens the same device later.
TEST_F(Kpi, UrlFormDefaultsToTheCacheFolder)
{
    const std::string cdir = dir / "cachedir";
    ASSERT_EQ(setenv("KP_CACHE", cdir.c_str(), 1), 0);
    const std::string name = raw + "?wcache&flags=rw";
    bd_dev_t *d = open_dev(name, OS_PF_RW);
    ASSERT_NE(d, nullptr) << verror_msg(&err);
    write_read(d, MiB, std::string(4096, 'u'));
    bd_close(d);
    unsetenv("KP_CACHE");
    EXPECT_EQ(kp_test::read_file(raw), raw_bytes);

    const std::string cname = py_crc_name(name);
    const std::string stem = cname.substr(0, cname.size() - 6);
    EXPECT_TRUE(exists(cdir + "/" + cname));
    const std::string proj = cdir + "/" + stem + ".kpi";
    EXPECT_EQ(kp_test::read_file(proj), "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" +
                                            raw + "\ncache_file=" + cname + "\n");
    d = open_dev(proj, OS_PF_RO);
    ASSERT_NE(d, nullptr) << verror_msg(&err);
    std::string back(4096, '\0');
    ASSERT_EQ(bd_pread(d, back.data(), 4096, (i64)MiB), 4096);
    EXPECT_EQ(back, std::string(4096, 'u'));
    bd_close(d);
}

// "memory": writes live in the heap, nothing is written to disk.
TEST_F(Kpi, MemoryCacheWritesNoFile)
{
    const std::string cdir = dir / "cachedir";
    ASSERT_EQ(setenv("KP_CACHE", cdir.c_str(), 1), 0);
    bd_dev_t *d = open_dev(raw + "?wcache=memory", OS_PF_RW);
    ASSERT_NE(d, nullptr) << verror_msg(&err);
    write_read(d, MiB - 512, std::string(2048, 'm'));
    std::string head(512, '\0');
    ASSERT_EQ(bd_pread(d, head.data(), 512, 0), 512);
    EXPECT_EQ(head, std::string(512, 'r'));
    bd_close(d);
    unsetenv("KP_CACHE");
    EXPECT_FALSE(exists(cdir));
    EXPECT_EQ(kp_test::read_file(raw), raw_bytes);
}

// A project in D with relative raw_file and cache_file: both are found
// under D, and the cache's folders are made.
TEST_F(Kpi, ProjectNamesAreRelativeToItsFolder)
{
    const std::string d_dir = dir / "proj";
    ASSERT_EQ(mkdir(d_dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d_dir + "/data").c_str(), 0755), 0);
    ASSERT_TRUE(kp_test::write_file(d_dir + "/data/raw.img", raw_bytes));
    ASSERT_TRUE(kp_test::write_file(d_dir + "/p.kpi", "[base]\ntype=cache_wfile\n\n"
                                                      "[cache_wfile]\nraw_file=data/raw.img\n"
                                                      "cache_file=c/x.cache\n"));
    bd_dev_t *d = open_dev(d_dir + "/p.KPI", OS_PF_RW);
    ASSERT_EQ(d, nullptr); // the name is case-sensitive on disk
    d = open_dev(d_dir + "/p.kpi", OS_PF_RW);
    ASSERT_NE(d, nullptr) << verror_msg(&err);
    EXPECT_EQ(bd_size(d), 3 * MiB);
    write_read(d, 0, std::string(512, 'p'));
    bd_close(d);
    EXPECT_TRUE(exists(d_dir + "/c/x.cache"));
    EXPECT_EQ(kp_test::read_file(d_dir + "/data/raw.img"), raw_bytes);
}

TEST_F(Kpi, ProjectTypesOtherThanTheKnownOnesFail)
{
    struct {
        const char *type;
        verr_t code;
        const char *text;
    } cases[] = {
        {"bogus", VERR_INVALID_PARAMETER, "Unsupported type=[bogus]"},
        {"", VERR_INVALID_PARAMETER, "Unsupported type=[]"},
        {"raid_mdadm", VERR_NOT_SUPPORTED, "RAID sets are not available"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        const std::string proj = dir / "t.kpi";
        ASSERT_TRUE(kp_test::write_file(proj, std::string("[base]\ntype=") + c.type + "\n"));
        err = {};
        EXPECT_EQ(open_dev(proj, OS_PF_RO), nullptr);
        EXPECT_EQ(err.code, c.code);
        EXPECT_NE(std::string(verror_msg(&err)).find(c.text), std::string::npos)
            << verror_msg(&err);
    }
    err = {};
    EXPECT_EQ(open_dev(dir / "missing.kpi", OS_PF_RO), nullptr);
    EXPECT_NE(err.code, 0);
    // A project over itself ends at the nesting limit.
    const std::string self = dir / "self.kpi";
    ASSERT_TRUE(kp_test::write_file(self, "[base]\ntype=cache_wfile\n[cache_wfile]\n"
                                          "raw_file=self.kpi\ncache_file=memory\n"));
    err = {};
    EXPECT_EQ(open_dev(self, OS_PF_RO), nullptr);
    EXPECT_NE(std::string(verror_msg(&err)).find("nested deeper"), std::string::npos)
        << verror_msg(&err);
}

// A RAID library registers its open and row; a raid_raw project is opened
// through the first and served by the second.
namespace fake_raid
{
std::string g_disk;
std::string g_type, g_path;
void *conf_open(const char *type, conf_t *, const char *proj_path, u32, bd_hook_t *, verror_t *)
{
    g_type = type;
    g_path = proj_path;
    return &g_disk;
}
int close_h(void *)
{
    return 0;
}
int info(void *, char *text, u32 size)
{
    snprintf(text, size, "level=1");
    return 0;
}
u64 size(void *)
{
    return g_disk.size();
}
u32 sector(void *)
{
    return 512;
}
int pread_h(void *, void *buf, u32 len, u64 off)
{
    memcpy(buf, g_disk.data() + off, len);
    return (int)len;
}
int pwrite_h(void *, const void *buf, u32 len, u64 off)
{
    memcpy(g_disk.data() + off, buf, len);
    return (int)len;
}
int sync_h(void *)
{
    return 0;
}
const kpi_raid_ops_t ops = {
    conf_open, {"raid", nullptr, close_h, info, size, sector, pread_h, pwrite_h, sync_h}};
} // namespace fake_raid

TEST_F(Kpi, RaidProjectsGoThroughTheRegisteredRaidOps)
{
    fake_raid::g_disk.assign(2 * MiB, 'z');
    kpi_set_raid_ops(&fake_raid::ops);
    const std::string proj = dir / "r.kpi";
    ASSERT_TRUE(kp_test::write_file(proj, "[base]\ntype=raid_raw\n"));
    bd_dev_t *d = open_dev(proj, OS_PF_RW);
    kpi_set_raid_ops(nullptr);
    ASSERT_NE(d, nullptr) << verror_msg(&err);
    EXPECT_EQ(fake_raid::g_type, "raid_raw");
    EXPECT_EQ(fake_raid::g_path, proj);
    bd_dev_info_t info{};
    ASSERT_EQ(bd_get_dev_info(d, &info), 0);
    EXPECT_EQ(info.size, 2 * MiB);
    EXPECT_STREQ(info.bd_type, "kpi");
    EXPECT_STREQ(info.info, "level=1");
    write_read(d, 4096, std::string(512, 'q'));
    EXPECT_EQ(bd_fsync(d), 0);
    bd_close(d);
}

TEST_F(Kpi, ProjectWriterQuotesAndRefusesControlCharacters)
{
    const std::string proj = dir / "w.kpi";
    ASSERT_EQ(kpi_create_wcache_proj(proj.c_str(), "/x/my raw.img", (dir / "c.cache").c_str()), 0);
    EXPECT_EQ(kp_test::read_file(proj), "[base]\ntype=cache_wfile\n\n[cache_wfile]\n"
                                        "raw_file=\"/x/my raw.img\"\ncache_file=c.cache\n");
    ASSERT_EQ(kpi_create_wcache_proj(proj.c_str(), "a;b", "/elsewhere/c.cache"), 0);
    EXPECT_EQ(kp_test::read_file(proj), "[base]\ntype=cache_wfile\n\n[cache_wfile]\n"
                                        "raw_file=\"a;b\"\ncache_file=/elsewhere/c.cache\n");
    EXPECT_EQ(kpi_create_wcache_proj(proj.c_str(), "a\n[base]\ntype=raid_raw", "c.cache"), -1);
    EXPECT_EQ(kpi_create_wcache_proj(proj.c_str(), "raw", "c\r.cache"), -1);
}

TEST_F(Kpi, ProbeAndDeviceInformation)
{
    struct {
        const char *name;
        const char *drv;
    } cases[] = {
        {"/images/a.KPI", "kpi"},          {"/images/a.kpi", "kpi"},
        {"/images/a.raw?wcache=1", "kpi"}, {"/images/a.raw?wcache", "kpi"},
        {"/images/a.raw", "file"},         {"/images/kpi", "file"},
    };
    for (const auto &c : cases) {
        const bd_drv_t *drv = bd_probe_driver(c.name, OS_PF_RO | OS_PF_BDEV);
        ASSERT_NE(drv, nullptr) << c.name;
        EXPECT_STREQ(drv->name, c.drv) << c.name;
    }
    bd_dev_t *d = open_dev(raw + "?wcache=memory", OS_PF_RW);
    ASSERT_NE(d, nullptr) << verror_msg(&err);
    bd_dev_info_t info{};
    ASSERT_EQ(bd_get_dev_info(d, &info), 0);
    EXPECT_STREQ(info.bd_type, "kpi");
    EXPECT_EQ(info.dev_type, 6u);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_EQ(info.size, 3 * MiB);
    EXPECT_STREQ(bd_drv_name(d), "kpi");
    bd_close(d);
}

// The caller's rules judge what a project names: a raw file the rules
// refuse fails the open, and the cache file is opened through them.
struct rules_t {
    std::string refuse; // paths containing this are refused
    int seen = 0;
};
int rule_open(void *arg, const char *path, u32, char *canon, u32 size, verror_t *e)
{
    auto *r = static_cast<rules_t *>(arg);
    r->seen++;
    if (strstr(path, r->refuse.c_str()) != nullptr) {
        VERROR_SET(e, VERR_ACCESS_DENIED, "refused by the rules: %s", path);
        return -1;
    }
    snprintf(canon, size, "%s", path);
    return BD_ACCESS_BY_NAME;
}
int rule_allow(void *, const char *, u32, verror_t *)
{
    return 1;
}

TEST_F(Kpi, CallerRulesJudgeTheProjectsNames)
{
    ASSERT_TRUE(kp_test::write_file(dir / "secret.img", raw_bytes));
    const std::string proj = dir / "s.kpi";
    for (const char *raw_file : {"secret.img", "raw.img"}) {
        SCOPED_TRACE(raw_file);
        ASSERT_TRUE(kp_test::write_file(proj, std::string("[base]\ntype=cache_wfile\n"
                                                          "[cache_wfile]\nraw_file=") +
                                                  raw_file + "\ncache_file=s.cache\n"));
        rules_t rules{"secret"};
        const bd_access_t access{rule_open, rule_allow, &rules};
        err = {};
        bd_dev_t *d = bd_open3(proj.c_str(), OS_PF_RW | OS_PF_BDEV, nullptr, &access, &err);
        if (std::string(raw_file) == "secret.img") {
            EXPECT_EQ(d, nullptr);
            EXPECT_NE(std::string(verror_msg(&err)).find("refused by the rules"), std::string::npos)
                << verror_msg(&err);
            continue;
        }
        ASSERT_NE(d, nullptr) << verror_msg(&err);
        EXPECT_GE(rules.seen, 3); // project, raw file, cache file
        write_read(d, 0, std::string(512, 's'));
        bd_close(d);
        EXPECT_TRUE(exists(dir / "s.cache"));
    }
}

} // namespace
