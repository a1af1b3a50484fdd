// Virtual test devices: descriptions loaded into devices (and the errors
// that end loading), and every device kind read through the file layer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/os/os_file.h"
#include "libpal/os/os_file_drv.h"
#include "libvdev/vdev.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

using kp_test::sh_out;
using kp_test::TempDir;
using kp_test::write_file;

// Loads a description text; the devices stay until the fixture ends.
class Vdev : public ::testing::Test
{
  protected:
    void TearDown() override { vdev_exit(); }

    int load(const std::string &json)
    {
        const std::string conf = dir_ / "vdev.json";
        EXPECT_TRUE(write_file(conf, json));
        vdev_init(nullptr);
        return vdev_init_form_file(conf.c_str());
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (u32 i = 0; const char *n = vdev_get_name(i); i++)
            out.emplace_back(n);
        return out;
    }
    std::string path(const std::string &name) const { return dir_ / name; }

    TempDir dir_{"vdev"};
};

std::string dev(const std::string &body)
{
    return "{" + body + "}";
}

TEST_F(Vdev, DescriptionsGiveDevicesOrStopAtTheFirstBadEntry)
{
    const std::string big_size = "\"10000P\""; // above the signed 64-bit range
    const std::string long_info(128, 'm');
    struct row {
        const char *what;
        std::string json;
        int result;
        std::vector<std::string> devices; // in name order
        const char *error;                // logged at err, or nullptr
    } rows[] = {
        {"not JSON", "{\"dev\": [", -1, {}, nullptr},
        {"empty list", "{\"ver\": \"1\", \"dev\": []}", 0, {}, nullptr},
        {"first device without name",
         "{\"dev\": [{\"type\": \"zero\", \"size\": \"1M\"}]}",
         0,
         {},
         nullptr},
        {"duplicate name stops loading",
         "{\"dev\": [" + dev("\"name\": \"/v/b\", \"type\": \"zero\", \"size\": \"1M\"") + "," +
             dev("\"name\": \"/v/b\", \"type\": \"random\", \"size\": \"1M\"") + "," +
             dev("\"name\": \"/v/c\", \"type\": \"zero\", \"size\": \"1M\"") + "]}",
         0,
         {"/v/b"},
         "add [/v/b] error: name exists"},
        {"same name after cleaning",
         "{\"dev\": [" + dev("\"name\": \"/v/a\", \"type\": \"zero\", \"size\": \"1M\"") + "," +
             dev("\"name\": \"//v//a\", \"type\": \"zero\", \"size\": \"1M\"") + "]}",
         0,
         {"/v/a"},
         "name exists"},
        {"type in the wrong case",
         "{\"dev\": [" + dev("\"name\": \"/v/a\", \"type\": \"Zero\", \"size\": \"1M\"") + "]}",
         0,
         {},
         "get [$.dev[0].type] error: Invalid type"},
        {"type missing",
         "{\"dev\": [" + dev("\"name\": \"/v/a\", \"size\": \"1M\"") + "]}",
         0,
         {},
         "get [$.dev[0].type] error: Cannot be null"},
        {"size missing",
         "{\"dev\": [" + dev("\"name\": \"/v/a\", \"type\": \"random\"") + "]}",
         0,
         {},
         "get [$.dev[0].size] error: Cannot be null"},
        {"size zero",
         "{\"dev\": [" + dev("\"name\": \"/v/a\", \"type\": \"zero\", \"size\": \"0\"") + "]}",
         0,
         {},
         "get [$.dev[0].size] error: size = 0"},
        {"size beyond signed 64 bits",
         "{\"dev\": [" + dev("\"name\": \"/v/a\", \"type\": \"zero\", \"size\": " + big_size) +
             "]}",
         0,
         {},
         "get [$.dev[0].size] error: size too large"},
        {"later error keeps earlier devices",
         "{\"dev\": [" + dev("\"name\": \"/v/z\", \"type\": \"zero\", \"size\": 4096") + "," +
             dev("\"name\": \"/v/a\", \"type\": \"zero\", \"size\": \"1M\", \"sector_bytes\": "
                 "\"0\"") +
             "]}",
         0,
         {"/v/z"},
         "get [$.dev[1].sector_bytes] error: Invalid sector_bytes"},
        {"missing backing file is skipped",
         "{\"dev\": [" + dev("\"name\": \"/nonexistent/vdev-file\", \"type\": \"file\"") + "," +
             dev("\"name\": \"/v/b\", \"type\": \"bad_zero\", \"size\": \"1M\"") + "]}",
         0,
         {"/v/b"},
         "open [/nonexistent/vdev-file] error:"},
        {"map keeps name order",
         "{\"dev\": [" + dev("\"name\": \"/v/c\", \"type\": \"zero\", \"size\": \"1M\"") + "," +
             dev("\"name\": \"/v/a\", \"type\": \"random\", \"size\": \"1M\"") + "," +
             dev("\"name\": \"/v//b\", \"type\": \"bad_zero\", \"size\": \"1M\"") + "]}",
         0,
         {"/v/a", "/v/b", "/v/c"},
         nullptr},
        {"long model text is dropped, device kept",
         "{\"dev\": [" +
             dev("\"name\": \"/v/a\", \"type\": \"zero\", \"size\": \"1M\", \"info\": \"" +
                 long_info + "\"") +
             "]}",
         0,
         {"/v/a"},
         nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture cap;
        EXPECT_EQ(load(r.json), r.result);
        EXPECT_EQ(names(), r.devices);
        if (r.error)
            EXPECT_TRUE(cap.contains(LOG_ERR, "vdev", r.error)) << cap.dump();
        else
            EXPECT_EQ(cap.count(LOG_ERR, "", ""), 0u) << cap.dump();
        vdev_exit();
    }
}

TEST_F(Vdev, UnreadableDescriptionLoadsNothingButRegistersTheFinder)
{
    EXPECT_EQ(vdev_init_form_file(path("missing.json").c_str()), -1);
    EXPECT_EQ(vdev_init(path("missing.json").c_str()), 0);
    EXPECT_EQ(vdev_count(), 0u);
    EXPECT_EQ(vdev_get_name(0), nullptr);
}

TEST_F(Vdev, InitLoadsTheDescriptionAndReplacesEarlierDevices)
{
    const std::string a = path("a.json"), b = path("b.json");
    ASSERT_TRUE(write_file(
        a, "{\"dev\": [" + dev("\"name\": \"/v/a\", \"type\": \"zero\", \"size\": 512") + "]}"));
    ASSERT_TRUE(write_file(
        b, "{\"dev\": [" + dev("\"name\": \"/v/b\", \"type\": \"zero\", \"size\": 512") + "]}"));
    EXPECT_EQ(vdev_init(a.c_str()), 0);
    EXPECT_EQ(names(), std::vector<std::string>{"/v/a"});
    EXPECT_EQ(vdev_init(b.c_str()), 0);
    EXPECT_EQ(names(), std::vector<std::string>{"/v/b"});
    EXPECT_EQ(vdev_find("/v/a"), nullptr);
}

TEST_F(Vdev, FieldsOfTheRecord)
{
    const std::string info127(127, 'i');
    ASSERT_EQ(load("{\"dev\": [" +
                   dev("\"name\": \"/v/n\", \"type\": \"zero\", \"size\": 1048576, "
                       "\"sector_bytes\": 4096, \"info\": \"" +
                       info127 + "\"") +
                   "," + dev("\"name\": \"/v/s\", \"type\": \"random\", \"size\": \"1.5K\"") + "," +
                   dev("\"name\": \"/v/l\", \"type\": \"zero\", \"size\": \"1M\", \"info\": \"" +
                       info127 + "x\"") +
                   "]}"),
              0);
    struct row {
        const char *name;
        u64 size;
        i32 sector;
        std::string info;
        const os_file_ops_t *type;
    } rows[] = {
        {"/v/n", 1048576, 4096, info127, vdev_drv_find("/v/n", 0)},
        {"/v/s", 1536, 512, "", vdev_drv_find("/v/s", 0)},
        {"/v/l", 1048576, 512, "", vdev_drv_find("/v/l", 0)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const vdev_info_t *vi = vdev_find(r.name);
        ASSERT_NE(vi, nullptr);
        EXPECT_EQ(vi->size, r.size);
        EXPECT_EQ(vi->sector_bytes, r.sector);
        EXPECT_EQ(std::string(vi->info), r.info);
        EXPECT_EQ(vi->type, r.type);
    }
    EXPECT_STREQ(vdev_drv_find("/v/n", 0)->name, "zero");
    EXPECT_STREQ(vdev_file_finder("/v//s")->name, "random");
    EXPECT_EQ(vdev_drv_find("/v/other", 0), nullptr);
    EXPECT_EQ(vdev_drv_find(std::string(5000, 'a').c_str(), 0), nullptr);
}

TEST_F(Vdev, SectorSizesOutsideThePowersOfTwoAreRefused)
{
    struct row {
        const char *value;
        int sector; // 0: refused
    } rows[] = {
        {"512", 512}, {"1024", 1024}, {"2048", 2048}, {"4096", 4096}, {"0", 0},
        {"-512", 0},  {"1000", 0},    {"8192", 0},    {"abc", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        ASSERT_EQ(load("{\"dev\": [" +
                       dev("\"name\": \"/v/a\", \"type\": \"bad_zero\", \"size\": \"1M\", "
                           "\"sector_bytes\": \"" +
                           std::string(r.value) + "\", \"bad_sector_ranges\": [\"0-1\"]") +
                       "]}"),
                  0);
        const vdev_info_t *vi = vdev_find("/v/a");
        if (r.sector) {
            ASSERT_NE(vi, nullptr);
            EXPECT_EQ(vi->sector_bytes, r.sector);
        } else {
            EXPECT_EQ(vi, nullptr);
        }
        vdev_exit();
    }
}

TEST_F(Vdev, BadSectorRangesAreParsedAndBounded)
{
    ASSERT_EQ(load("{\"dev\": [" +
                   dev("\"name\": \"/v/b\", \"type\": \"bad_zero\", \"size\": \"1M\", "
                       "\"bad_sector_ranges\": [\"8-2\", \"0x10-1\", \"010-3\", \"abc\", "
                       "\"-1-2\", \"5-0\", \"7\", \"9223372036854775807-2\", "
                       "\"99999999999999999999-1\", \"3-2147483648\", \"9223372036854775806-2\"]") +
                   "]}"),
              0);
    const vdev_info_t *vi = vdev_find("/v/b");
    ASSERT_NE(vi, nullptr);
    u32 n = 0;
    const vdev_range_t *r = vdev_bad_ranges(vi, &n);
    std::vector<std::pair<i64, i32>> got;
    for (u32 i = 0; i < n; i++)
        got.emplace_back(r[i].start, r[i].count);
    const std::vector<std::pair<i64, i32>> want = {
        {8, 2}, {16, 1}, {8, 3}, {9223372036854775806LL, 2}};
    EXPECT_EQ(got, want);
}

TEST_F(Vdev, TooManyBadRangesStopLoading)
{
    std::string list;
    for (int i = 0; i <= VDEV_MAX_RANGES; i++)
        list += (i ? ",\"" : "\"") + std::to_string(i) + "-1\"";
    LogCapture cap;
    ASSERT_EQ(load("{\"dev\": [" +
                   dev("\"name\": \"/v/b\", \"type\": \"bad_zero\", \"size\": \"1M\", "
                       "\"bad_sector_ranges\": [" +
                       list + "]") +
                   "]}"),
              0);
    EXPECT_EQ(vdev_count(), 0u);
    EXPECT_TRUE(cap.contains(LOG_ERR, "vdev", "more than 4096 ranges"));
}

// ---------------------------------------------------------------------------
// Reads and writes through the file layer.

class VdevIo : public Vdev
{
  protected:
    os_file_t *open(const std::string &name, os_pflag_t flags = OS_PF_RW)
    {
        os_file_t *f = os_file_open(name.c_str(), flags);
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
};

TEST_F(VdevIo, ZeroDeviceReadsZerosAndDiscardsWrites)
{
    ASSERT_EQ(load("{\"dev\": [" +
                   dev("\"name\": \"/v/zero\", \"type\": \"zero\", \"size\": \"1M\", \"info\": "
                       "\"Zero Disk\"") +
                   "]}"),
              0);
    os_file_t *f = open("/v/zero");
    ASSERT_NE(f, nullptr);
    os_file_info_t info{};
    ASSERT_EQ(os_file_get_info(f, &info), 1);
    EXPECT_EQ(info.type, (u32)OS_FILE_TYPE_BDEV);
    EXPECT_EQ(info.size, 1048576u);
    EXPECT_EQ(info.sector_bytes, 512u);
    EXPECT_STREQ(info.model, "Zero Disk");
    EXPECT_EQ(os_file_size(f), 1048576u);
    EXPECT_EQ(os_file_get_sector_size(f), 512);

    std::vector<u8> buf(70000, 0xAA);
    EXPECT_EQ(os_file_write(f, buf.data(), 5000), 5000);
    EXPECT_EQ(os_file_pwrit(f, buf.data(), 3, 1 << 19), 3);
    for (u32 len : {1u, 511u, 4096u, 70000u}) {
        std::fill(buf.begin(), buf.end(), 0xAA);
        ASSERT_EQ(os_file_pread(f, buf.data(), len, 12345), (int)len);
        EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + len, [](u8 b) { return b == 0; }));
        if (len < buf.size()) {
            EXPECT_EQ(buf[len], 0xAA); // nothing past the request
        }
        ASSERT_EQ(os_file_read(f, buf.data(), len), (int)len);
        EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + len, [](u8 b) { return b == 0; }));
    }
    EXPECT_EQ(os_file_read(f, buf.data(), 0), 0);
    EXPECT_EQ(os_file_close(f), 1);
}

TEST_F(VdevIo, RandomDeviceReadsDifferentBytes)
{
    ASSERT_EQ(load("{\"dev\": [" +
                   dev("\"name\": \"/v/rnd\", \"type\": \"random\", \"size\": \"64K\", "
                       "\"sector_bytes\": 4096") +
                   "]}"),
              0);
    os_file_t *f = open("/v/rnd");
    ASSERT_NE(f, nullptr);
    std::vector<u8> a(4096), b(4096);
    ASSERT_EQ(os_file_pread(f, a.data(), 4096, 0), 4096);
    ASSERT_EQ(os_file_pread(f, b.data(), 4096, 0), 4096);
    EXPECT_NE(a, b);
    EXPECT_FALSE(std::all_of(a.begin(), a.end(), [](u8 x) { return x == 0; }));
    EXPECT_EQ(os_file_get_sector_size(f), 4096);
    EXPECT_EQ(os_file_size(f), 65536u);
    EXPECT_EQ(os_file_close(f), 1);
}

TEST_F(VdevIo, BadSectorsFailExactlyWhereListed)
{
    ASSERT_EQ(load("{\"dev\": [" +
                   dev("\"name\": \"/v/b512\", \"type\": \"bad_zero\", \"size\": \"1M\", "
                       "\"bad_sector_ranges\": [\"8-2\", \"0x10-1\"]") +
                   "," +
                   dev("\"name\": \"/v/b4k\", \"type\": \"bad_zero\", \"size\": \"1M\", "
                       "\"sector_bytes\": 4096, \"bad_sector_ranges\": [\"2-1\"]") +
                   "]}"),
              0);
    struct row {
        const char *dev;
        u64 offset;
        u32 len;
        bool ok;
    } rows[] = {
        {"/v/b512", 0, 4096, true},     // sectors 0-7
        {"/v/b512", 4608, 512, false},  // sector 9
        {"/v/b512", 3584, 1024, false}, // sectors 7-8
        {"/v/b512", 3584, 512, true},   // sector 7
        {"/v/b512", 5120, 3072, true},  // sectors 10-15
        {"/v/b512", 5120, 3073, false}, // runs into sector 16
        {"/v/b512", 8192, 1, false},    // sector 16 (0x10)
        {"/v/b512", 8704, 512, true},   // sector 17
        {"/v/b512", 4095, 2, false},    // unaligned: last byte of 7, first of 8
        {"/v/b512", 100, 0, true},      // nothing read
        {"/v/b4k", 4096, 4096, true},   // sector 1
        {"/v/b4k", 8192, 512, false},   // inside sector 2
        {"/v/b4k", 12288 - 512, 512, false}, {"/v/b4k", 12288, 8192, true}, // sectors 3-4
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.dev) + " " + std::to_string(r.offset) + "+" +
                     std::to_string(r.len));
        os_file_t *f = open(r.dev);
        ASSERT_NE(f, nullptr);
        std::vector<u8> buf(r.len + 1, 0xAA);
        errno = 0;
        int n = os_file_pread(f, buf.data(), r.len, r.offset);
        if (r.ok) {
            EXPECT_EQ(n, (int)r.len);
            EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + r.len, [](u8 b) { return b == 0; }));
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, EIO);
        }
        EXPECT_EQ(os_file_close(f), 1);
    }
}

TEST_F(VdevIo, BadZeroSequentialReadsMoveOnlyOnSuccess)
{
    ASSERT_EQ(load("{\"dev\": [" +
                   dev("\"name\": \"/v/b\", \"type\": \"bad_zero\", \"size\": \"1M\", "
                       "\"bad_sector_ranges\": [\"2-1\"]") +
                   "]}"),
              0);
    os_file_t *f = open("/v/b");
    ASSERT_NE(f, nullptr);
    std::vector<u8> buf(1024);
    EXPECT_EQ(os_file_read(f, buf.data(), 1024), 1024); // sectors 0-1
    EXPECT_EQ(os_file_offset(f), 1024u);
    EXPECT_EQ(os_file_read(f, buf.data(), 512), -1); // sector 2
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(os_file_offset(f), 1024u);
    (void)os_file_seek(f, 1536, SEEK_SET);
    EXPECT_EQ(os_file_offset(f), 1536u);
    EXPECT_EQ(os_file_read(f, buf.data(), 512), 512); // sector 3
    os_file_info_t info{};
    ASSERT_EQ(os_file_get_info(f, &info), 1);
    EXPECT_EQ(info.offset, 2048u);
    EXPECT_EQ(os_file_close(f), 1);
}

// The device shows the file's bytes; cmp and dd are the reference.
TEST_F(VdevIo, FileDeviceEqualsTheFileWithItsSectorSize)
{
    const std::string back = path("disk.img");
    ASSERT_EQ(sh_out("dd if=/dev/urandom of=" + back + " bs=4096 count=40 status=none && echo ok"),
              "ok");
    for (int sector : {512, 4096}) {
        SCOPED_TRACE(sector);
        ASSERT_EQ(load("{\"dev\": [" +
                       dev("\"name\": \"" + back +
                           "\", \"type\": \"file\", \"info\": \"File Disk\", "
                           "\"sector_bytes\": " +
                           std::to_string(sector)) +
                       "]}"),
                  0);
        ASSERT_EQ(vdev_find(back.c_str())->size, 40u * 4096);
        os_file_t *f = open(back, OS_PF_RO);
        ASSERT_NE(f, nullptr);
        os_file_info_t info{};
        ASSERT_EQ(os_file_get_info(f, &info), 1);
        EXPECT_EQ(info.type, (u32)OS_FILE_TYPE_BDEV);
        EXPECT_EQ(info.sector_bytes, (u32)sector);
        EXPECT_EQ(info.size, 40u * 4096);
        EXPECT_STREQ(info.model, "File Disk");

        // Whole device out in odd-sized pieces, then cmp.
        const std::string copy = path("copy.img");
        os_file_t *out = os_file_open(copy.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC);
        ASSERT_NE(out, nullptr);
        std::vector<u8> buf(7777);
        for (u64 at = 0;;) {
            int n = os_file_pread(f, buf.data(), (u32)buf.size(), at);
            ASSERT_GE(n, 0);
            if (n == 0)
                break;
            ASSERT_EQ(os_file_write(out, buf.data(), (u32)n), n);
            at += (u64)n;
        }
        EXPECT_EQ(os_file_close(out), 1);
        EXPECT_EQ(sh_out("cmp " + back + " " + copy + " && echo same"), "same");

        // One piece at an unaligned offset against dd.
        ASSERT_EQ(os_file_seek(f, 12345, SEEK_SET), 12345u);
        ASSERT_EQ(os_file_read(f, buf.data(), 1000), 1000);
        ASSERT_TRUE(write_file(copy, std::string(buf.begin(), buf.begin() + 1000)));
        EXPECT_EQ(sh_out("dd if=" + back + " bs=1 skip=12345 count=1000 status=none | cmp - " +
                         copy + " && echo same"),
                  "same");
        EXPECT_EQ(os_file_close(f), 1);
        vdev_exit();
    }
}

TEST_F(VdevIo, FileDeviceWritesReachTheBackingFile)
{
    const std::string back = path("w.img");
    ASSERT_TRUE(write_file(back, std::string(8192, 'a')));
    ASSERT_EQ(load("{\"dev\": [" +
                   dev("\"name\": \"" + back + "\", \"type\": \"file\", \"sector_bytes\": 4096") +
                   "]}"),
              0);
    os_file_t *f = open(back);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_pwrit(f, "xyz", 3, 4096), 3);
    EXPECT_EQ(os_file_fsync(f), 1);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(kp_test::read_file(back), std::string(4096, 'a') + "xyz" + std::string(4093, 'a'));
}

// A virtual device's name shadows a real file of the same name.
TEST_F(VdevIo, DeviceNameShadowsARealFileUntilExit)
{
    const std::string real = path("real.bin");
    ASSERT_TRUE(write_file(real, std::string(4096, 'r')));
    ASSERT_EQ(load("{\"dev\": [" +
                   dev("\"name\": \"" + real + "\", \"type\": \"zero\", \"size\": \"8K\"") + "]}"),
              0);
    os_file_t *f = open(real, OS_PF_RO);
    ASSERT_NE(f, nullptr);
    char c = 'x';
    EXPECT_EQ(os_file_pread(f, &c, 1, 0), 1);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(os_file_size(f), 8192u);
    EXPECT_EQ(os_file_close(f), 1);

    vdev_exit();
    f = open(real, OS_PF_RO);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_pread(f, &c, 1, 0), 1);
    EXPECT_EQ(c, 'r');
    EXPECT_EQ(os_file_close(f), 1);
}

std::vector<u32> g_sleeps;

TEST_F(VdevIo, SequentialReadsOfAFileDeviceWaitInARisingCycle)
{
    const std::string slow = path("slow.img"), fast = path("fast.img");
    ASSERT_TRUE(write_file(slow, std::string(8192, 's')));
    ASSERT_TRUE(write_file(fast, std::string(8192, 'f')));
    ASSERT_EQ(load("{\"dev\": [" +
                   dev("\"name\": \"" + slow +
                       "\", \"type\": \"file\", \"args\": \"?read_random_delay_max_second=2\"") +
                   "," + dev("\"name\": \"" + fast + "\", \"type\": \"file\"") + "]}"),
              0);
    vdev_set_sleep_fn([](u32 s) { g_sleeps.push_back(s); });
    g_sleeps.clear();
    char buf[16];
    os_file_t *f = open(slow, OS_PF_RO);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(os_file_read(f, buf, 16), 16);
    EXPECT_EQ(g_sleeps, (std::vector<u32>{0, 1, 2, 0, 1}));
    g_sleeps.clear();
    ASSERT_EQ(os_file_pread(f, buf, 16, 0), 16);
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_EQ(os_file_close(f), 1);

    // A new handle starts the cycle again; a device without args never waits.
    f = open(slow, OS_PF_RO);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(os_file_read(f, buf, 16), 16);
    EXPECT_EQ(g_sleeps, (std::vector<u32>{0}));
    EXPECT_EQ(os_file_close(f), 1);
    g_sleeps.clear();
    f = open(fast, OS_PF_RO);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(os_file_read(f, buf, 16), 16);
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_EQ(os_file_close(f), 1);
    vdev_set_sleep_fn(nullptr);
}

// Rows called without a handle fail with their neutral value, never crash.
TEST_F(VdevIo, RowsRefuseAMissingHandle)
{
    ASSERT_EQ(load("{\"dev\": [" + dev("\"name\": \"/v/z\", \"type\": \"zero\", \"size\": 512") +
                   "," + dev("\"name\": \"/v/b\", \"type\": \"bad_zero\", \"size\": 512") + "," +
                   dev("\"name\": \"" + path("vdev.json") + "\", \"type\": \"file\"") + "]}"),
              0);
    char buf[4];
    for (const std::string &name : {std::string("/v/z"), std::string("/v/b"), path("vdev.json")}) {
        const os_file_ops_t *row = vdev_drv_find(name.c_str(), 0);
        ASSERT_NE(row, nullptr) << name;
        SCOPED_TRACE(row->name);
        LogCapture cap;
        EXPECT_EQ(row->read(0, buf, 4), -1);
        EXPECT_EQ(row->pwrit(0, buf, 4, 0), -1);
        EXPECT_EQ(row->sync(0), 0);
        EXPECT_EQ(row->size(0), 0u);
        EXPECT_EQ(row->ioctl(0, OS_FILE_GET_INFO, buf, 4), 0);
        EXPECT_TRUE(cap.contains(LOG_ERR, "vdev", "expr[file]: chk_assert failed"));
    }
}

} // namespace
