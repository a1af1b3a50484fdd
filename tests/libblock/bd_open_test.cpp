#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>

#include <string>
#include <vector>

#include "bd_fake_drv.h"
#include "libblock/bd.h"
#include "libpal/string/str_kv.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

// A stand-in cipher that records the key it was given.
struct FakeCipher {
    std::vector<u8> key;
};
int g_cipher_closes = 0;

cipher_bs_t *fake_cipher_open(const char *alg)
{
    if (strcasecmp(alg, "aes") != 0)
        return nullptr;
    return reinterpret_cast<cipher_bs_t *>(new FakeCipher);
}
int fake_cipher_set_key(cipher_bs_t *c, const u8 *key, u32 len)
{
    reinterpret_cast<FakeCipher *>(c)->key.assign(key, key + len);
    return 0;
}
int fake_cipher_run(cipher_bs_t *, void *, u32, u64)
{
    return 0;
}
void fake_cipher_close(cipher_bs_t *c)
{
    g_cipher_closes++;
    delete reinterpret_cast<FakeCipher *>(c);
}
const bd_cipher_ops_t g_cipher = {fake_cipher_open, fake_cipher_set_key, fake_cipher_run,
                                  fake_cipher_run, fake_cipher_close};

// Volumes: vol 1 at 64 KiB, 128 KiB long; vol 2 runs past a 1 MiB device.
std::string g_vol_url;
int fake_get_vol(const char *url, int idx, const bd_access_t *, bd_vol_t *vol, char *msg)
{
    g_vol_url = url;
    if (idx == 1) {
        *vol = {65536, 131072};
        return 0;
    }
    if (idx == 2) {
        *vol = {1048576 - 8192, 65536};
        return 0;
    }
    if (idx == 3) {
        *vol = {2 << 20, 4096};
        return 0;
    }
    snprintf(msg, BD_MSG_SIZE, "vol_idx=%d valid values: 1-3", idx);
    return -1;
}

// Saved sessions: "///s1/<path>" becomes "fake://<path>".
int g_resolves = 0;
int g_resolve_local = -1;
int fake_resolve(url_text_t &out, const char *name, int local, verror_t *)
{
    g_resolves++;
    g_resolve_local = local;
    snprintf(out, sizeof out, "fake://%s", name + strlen("///s1/"));
    return 0;
}
int fake_timeouts(url_text_t &url)
{
    return url_set_query_int_mode(url, "read_timeout", 99, KV_SET_NOT_EXIST);
}
const bd_conf_ops_t g_conf = {nullptr, fake_resolve, fake_timeouts};

class BdOpen : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_drv_register();
        g_fake.reset();
        bd_set_cipher_ops(&g_cipher);
        bd_set_vol_hook(fake_get_vol);
        bd_set_conf_ops(&g_conf);
        g_cipher_closes = 0;
        g_resolves = 0;
        g_resolve_local = -1;
    }
    void TearDown() override
    {
        bd_set_cipher_ops(nullptr);
        bd_set_vol_hook(nullptr);
        bd_set_conf_ops(nullptr);
    }

    // Opens name; on failure records the message and returns nullptr.
    bd_dev_t *open(const std::string &name, u32 oflag = OS_PF_RO)
    {
        verror_clear(&err);
        return bd_open(name.c_str(), oflag, &err);
    }

    verror_t err{};
};

} // namespace

TEST_F(BdOpen, SectorSizeOption)
{
    struct {
        const char *opt;
        int want; // 0: refused
    } cases[] = {
        {"", 512},
        {"&sector_size=0", 512},
        {"&sector_size=512", 512},
        {"&sector_size=1024", 1024},
        {"&sector_size=2048", 2048},
        {"&sector_size=4096", 4096},
        {"&sector_size=520", 0},
        {"&sector_size=8192", 0},
        {"&sector_size=-512", 0},
        {"&sector_size=256", 0},
        {"&sector_size=4k", 0},
        {"&sector_size=99999999999", 0},
    };
    for (const auto &c : cases) {
        g_fake.reset();
        bd_dev_t *dev = open(std::string("fake://d?size=65536") + c.opt);
        if (c.want == 0) {
            EXPECT_EQ(dev, nullptr) << c.opt;
            EXPECT_EQ(err.code, VERR_INVALID_PARAMETER) << c.opt;
            EXPECT_NE(strstr(verror_msg(&err), "Unsupported sector_size="), nullptr) << c.opt;
            EXPECT_EQ(g_fake.opens, 0) << "the driver must not be opened: " << c.opt;
            continue;
        }
        ASSERT_NE(dev, nullptr) << c.opt << ": " << verror_msg(&err);
        EXPECT_EQ(dev->sector_size, c.want) << c.opt;
        EXPECT_EQ(bd_get_sector_size(dev), c.want) << c.opt;
        EXPECT_EQ(bd_close(dev), 0);
    }
    EXPECT_EQ(g_fake.closes, g_fake.opens);
}

TEST_F(BdOpen, SectorOffsetNarrowsTheRange)
{
    const u64 size = 1 << 20;
    struct {
        const char *opt;
        u64 base; // ~0: refused
        u64 length;
    } cases[] = {
        {"&sector_offset=8", 4096, size - 4096},
        {"&sector_offset=0", 0, size},
        {"&sector_offset=2047", size - 512, 512},
        {"&sector_offset=2048", ~0ULL, 0},
        {"&sector_offset=99999999999999999", ~0ULL, 0},
        {"&sector_offset=1&sector_size=4096", 4096, size - 4096},
        {"&sector_offset=x", ~0ULL, 0},
    };
    for (const auto &c : cases) {
        bd_dev_t *dev = open(std::string("fake://d?size=1048576") + c.opt);
        if (c.base == ~0ULL) {
            EXPECT_EQ(dev, nullptr) << c.opt;
            EXPECT_EQ(err.code, VERR_INVALID_PARAMETER) << c.opt;
            continue;
        }
        ASSERT_NE(dev, nullptr) << c.opt << ": " << verror_msg(&err);
        bd_range_t range{};
        ASSERT_EQ(bd_get_range(dev, &range), 0);
        EXPECT_EQ(range.base, c.base) << c.opt;
        EXPECT_EQ(range.length, c.length) << c.opt;
        EXPECT_EQ(bd_size(dev), c.length) << c.opt;
        // A read at the current position starts at the range's first byte.
        unsigned char byte = 0;
        ASSERT_EQ(bd_read(dev, &byte, 1), 1);
        EXPECT_EQ(byte, g_fake_last->data[c.base]) << c.opt;
        EXPECT_EQ(dev->pos, 1u);
        EXPECT_EQ(bd_close(dev), 0);
    }
    bd_dev_t *dev = open("fake://d?size=1048576&sector_offset=2048");
    ASSERT_EQ(dev, nullptr);
    EXPECT_STREQ(verror_msg(&err),
                 "Sector offset (2048 sectors) exceeds device size (2048 sectors)");
}

TEST_F(BdOpen, VolumeIndex)
{
    const u64 size = 1 << 20;
    struct {
        const char *opt;
        u64 base; // ~0: refused
        u64 length;
        const char *msg;
    } cases[] = {
        {"&vol_idx=1", 65536, 131072, nullptr},
        {"&vol_idx=1&sector_offset=8", 65536 + 4096, 131072 - 4096, nullptr},
        {"&vol_idx=2", size - 8192, 8192, nullptr},
        {"&vol_idx=0", 0, size, nullptr},
        {"&vol_idx=3", ~0ULL, 0, "volume size error [start=2097152 size=0]"},
        {"&vol_idx=7", ~0ULL, 0, "vol_idx=7 valid values: 1-3"},
        {"&vol_idx=-1", ~0ULL, 0, nullptr},
    };
    for (const auto &c : cases) {
        g_vol_url.clear();
        bd_dev_t *dev = open(std::string("fake://d?size=1048576") + c.opt);
        if (c.base == ~0ULL) {
            EXPECT_EQ(dev, nullptr) << c.opt;
            if (c.msg != nullptr) {
                EXPECT_STREQ(verror_msg(&err), c.msg) << c.opt;
            }
            continue;
        }
        ASSERT_NE(dev, nullptr) << c.opt << ": " << verror_msg(&err);
        EXPECT_EQ(dev->base, c.base) << c.opt;
        EXPECT_EQ(bd_size(dev), c.length) << c.opt;
        if (strstr(c.opt, "vol_idx=0") == nullptr) {
            // The partition reader opens the whole device, not the volume.
            EXPECT_NE(g_vol_url.find("vol_idx=0"), std::string::npos) << g_vol_url;
            EXPECT_NE(g_fake_last->url.find(c.opt + 1), std::string::npos) << g_fake_last->url;
        }
        EXPECT_EQ(bd_close(dev), 0);
    }
    bd_set_vol_hook(nullptr);
    EXPECT_EQ(open("fake://d?vol_idx=1"), nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
}

TEST_F(BdOpen, UrlFlagsCannotWidenAReadOnlyOpen)
{
    struct {
        u32 oflag;
        const char *flags;
        u32 must_have;
        u32 must_lack;
    } cases[] = {
        {OS_PF_RO, "rw", OS_PF_RO, OS_PF_RW | OS_PF_WO},
        {OS_PF_RO, "rw,sparse", OS_PF_RO, OS_PF_RW | OS_PF_SPARSE_W},
        {OS_PF_RO, "direct", OS_PF_RO | OS_PF_DIRECT, OS_PF_RW},
        {OS_PF_RW, "direct", OS_PF_RW | OS_PF_DIRECT, 0},
        {OS_PF_RW, "", OS_PF_RW, 0},
    };
    for (const auto &c : cases) {
        bd_dev_t *dev = open(std::string("fake://d?size=4096&flags=") + c.flags, c.oflag);
        ASSERT_NE(dev, nullptr) << c.flags << ": " << verror_msg(&err);
        EXPECT_EQ(g_fake_last->oflag & c.must_have, c.must_have) << c.flags;
        EXPECT_EQ(g_fake_last->oflag & c.must_lack, 0u) << c.flags;
        EXPECT_EQ(g_fake_last->oflag & BD_OPEN_LOCAL, 0u);
        EXPECT_EQ(dev->read_only, (c.oflag & OS_PF_RW) == 0) << c.flags;
        EXPECT_EQ(bd_close(dev), 0);
    }
}

TEST_F(BdOpen, TimeoutsAddedWhereAbsent)
{
    bd_dev_t *dev = open("fake://d?size=4096&connect_timeout=3");
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    const std::string &url = g_fake_last->url;
    EXPECT_NE(url.find("connect_timeout=3"), std::string::npos) << url;
    EXPECT_NE(url.find("read_timeout=99"), std::string::npos) << url;
    EXPECT_NE(url.find("write_timeout=8"), std::string::npos) << url;
    EXPECT_EQ(url.find("connect_timeout=6"), std::string::npos) << url;
    EXPECT_EQ(bd_close(dev), 0);
}

TEST_F(BdOpen, EncryptionOptions)
{
    const std::string key128(128, 'a');
    struct {
        std::string opt;
        const char *msg; // nullptr: opens
    } cases[] = {
        {"&alg=aes&key=" + key128, nullptr},
        {"&alg=AES&key=00112233", nullptr},
        {"&alg=aes", "invalid encryption key"},
        {"&alg=aes&key=", "invalid encryption key"},
        {"&alg=aes&key=abc", "invalid encryption key"},
        {"&alg=aes&key=zz", "invalid encryption key"},
        {"&alg=aes&key=" + key128 + "00", "invalid encryption key"},
        {"&alg=des&key=00", "Unsupported encryption algorithm: des"},
    };
    for (const auto &c : cases) {
        g_cipher_closes = 0;
        bd_dev_t *dev = open("fake://d?size=4096" + c.opt);
        if (c.msg != nullptr) {
            EXPECT_EQ(dev, nullptr) << c.opt;
            EXPECT_EQ(err.code, VERR_INVALID_PARAMETER) << c.opt;
            EXPECT_STREQ(verror_msg(&err), c.msg) << c.opt;
            EXPECT_EQ(g_cipher_closes, strstr(c.msg, "key") != nullptr ? 1 : 0) << c.opt;
            continue;
        }
        ASSERT_NE(dev, nullptr) << c.opt << ": " << verror_msg(&err);
        ASSERT_NE(dev->cipher, nullptr);
        const auto &key = reinterpret_cast<FakeCipher *>(dev->cipher)->key;
        ASSERT_EQ(key.size(), 64u);
        EXPECT_EQ(key[0], c.opt.find(key128) != std::string::npos ? 0xaa : 0x00) << c.opt;
        EXPECT_EQ(key[63], c.opt.find(key128) != std::string::npos ? 0xaa : 0x00) << c.opt;
        EXPECT_EQ(bd_close(dev), 0);
        EXPECT_EQ(g_cipher_closes, 1);
    }
    // Until a cipher is installed every algorithm is unsupported.
    bd_set_cipher_ops(nullptr);
    EXPECT_EQ(open("fake://d?alg=aes&key=" + key128), nullptr);
    EXPECT_STREQ(verror_msg(&err), "Unsupported encryption algorithm: aes");
}

TEST_F(BdOpen, KernelMemoryRefusesEncryption)
{
    if (bd_name_drv_type("dev://kmem_disk?size=1M") != BD_DRV_KMEM)
        GTEST_SKIP() << "kernel-memory driver not in this build";
    EXPECT_EQ(open("dev://kmem_disk?size=1M&alg=aes&key=00"), nullptr);
    EXPECT_STREQ(verror_msg(&err), "KMEM_DISK Unsupported encryption");
    EXPECT_EQ(g_cipher_closes, 0);
}

TEST_F(BdOpen, ShownNameHidesCredentials)
{
    const std::string key(128, 'b');
    LogCapture cap;
    bd_dev_t *dev = open("fake://alice:s3cr3tpw@host/d?size=4096&alg=aes&key=" + key, OS_PF_RW);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    const char *name = nullptr;
    ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_GET_NAME, &name, sizeof name), 0);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name).find("s3cr3tpw"), std::string::npos) << name;
    EXPECT_EQ(std::string(name).find(key), std::string::npos) << name;
    EXPECT_NE(std::string(name).find("fake://"), std::string::npos) << name;
    EXPECT_EQ(bd_close(dev), 0);

    // Failure messages name the device in the same form.
    const std::string bad = "fake://alice:s3cr3tpw@host/d?key=" + key + "&sector_size=7";
    EXPECT_EQ(open(bad), nullptr);
    EXPECT_EQ(
        open("nosuch://alice:s3cr3tpw@h/kpmo-no-such-folder/x?key=" + key, OS_PF_RO | OS_PF_BDEV),
        nullptr);
    EXPECT_EQ(std::string(verror_msg(&err)).find("s3cr3tpw"), std::string::npos);
    EXPECT_FALSE(cap.contains("s3cr3tpw"));
    EXPECT_FALSE(cap.contains(key));
}

TEST_F(BdOpen, SavedSessionNamesOnlyForLocalCallers)
{
    struct {
        u32 oflag;
        verr_t code; // 0: opens
    } cases[] = {
        {OS_PF_RO, VERR_ACCESS_DENIED},
        {OS_PF_RW, VERR_ACCESS_DENIED},
        {OS_PF_RO | BD_OPEN_LOCAL, 0},
    };
    for (const auto &c : cases) {
        g_resolves = 0;
        bd_dev_t *dev = open("///s1/d?size=8192", c.oflag);
        if (c.code != 0) {
            EXPECT_EQ(dev, nullptr);
            EXPECT_EQ(err.code, c.code);
            EXPECT_EQ(g_resolves, 0) << "a refused name is never resolved";
            continue;
        }
        ASSERT_NE(dev, nullptr) << verror_msg(&err);
        EXPECT_EQ(g_resolve_local, 1);
        EXPECT_EQ(bd_size(dev), 8192u);
        EXPECT_EQ(g_fake_last->oflag & BD_OPEN_LOCAL, 0u);
        EXPECT_EQ(bd_close(dev), 0);
    }
    bd_set_conf_ops(nullptr);
    EXPECT_EQ(open("///s1/d", OS_PF_RO | BD_OPEN_LOCAL), nullptr);
    EXPECT_EQ(err.code, VERR_NOT_SUPPORTED);
}

TEST_F(BdOpen, DriverFailureReachesTheCaller)
{
    EXPECT_EQ(open("fake://d?fail=1&alg=aes&key=00"), nullptr);
    EXPECT_EQ(err.code, VERR_FILE_NOT_FOUND);
    EXPECT_STREQ(verror_msg(&err), "fake open refused");
    EXPECT_EQ(g_cipher_closes, 1);

    char msg[BD_MSG_SIZE] = "";
    EXPECT_EQ(bd_open_msg("fake://d?fail=1", OS_PF_RO, msg), nullptr);
    EXPECT_STREQ(msg, "fake open refused");
}

TEST_F(BdOpen, CloseReturnsTheDriverResultAndFreesAnyway)
{
    for (int result : {0, -5}) {
        bd_dev_t *dev = open("fake://d?size=4096&alg=aes&key=00");
        ASSERT_NE(dev, nullptr) << verror_msg(&err);
        g_fake.close_result = result;
        g_cipher_closes = 0;
        EXPECT_EQ(bd_close(dev), result);
        EXPECT_EQ(g_cipher_closes, 1);
    }
    EXPECT_EQ(g_fake.opens, g_fake.closes);
}

TEST_F(BdOpen, StaleHandleIsReportedNotUsed)
{
    bd_dev_t stale{};
    LogCapture cap;
    EXPECT_EQ(bd_is_invalid_handle(&stale), 1);
    EXPECT_EQ(bd_close(&stale), -1);
    EXPECT_EQ(bd_size(&stale), UINT64_MAX);
    EXPECT_EQ(bd_drv_name(&stale), nullptr);
    EXPECT_TRUE(cap.contains(LOG_ERR, "block2", "invalid_handle="));
}

TEST_F(BdOpen, IsoImageDetection)
{
    struct {
        const char *name;
        int want;
    } cases[] = {
        {"fake://d?size=34816&iso=1", 1}, {"fake://d?size=1048576&iso=2", 1},
        {"fake://d?size=34815&iso=1", 0}, // the descriptor is cut short
        {"fake://d?size=1048576", 0},     {"fake://d?size=1048576&iso=1&fail=1", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bd_is_iso_image(c.name), c.want) << c.name;
    EXPECT_EQ(g_fake.opens, 5);
    EXPECT_EQ(g_fake.closes, 4);
}

// Names are outside input: any length fails cleanly, never ends the process.
TEST_F(BdOpen, LongNamesFailCleanly)
{
    for (size_t len : {size_t(8150), size_t(8191), size_t(9000), size_t(70000)}) {
        std::string name = "fake://d?size=4096&pad=" + std::string(len, 'x');
        EXPECT_EQ(open(name), nullptr) << len;
        EXPECT_EQ(err.code, VERR_INVALID_PARAMETER) << len;
    }
    // Every option already present: nothing needs adding, yet the name
    // must not be opened cut short.
    std::string full = "fake://d?size=4096&connect_timeout=1&read_timeout=1&write_timeout=1&p=";
    for (size_t len : {size_t(8191) - full.size(), size_t(8192) - full.size(), size_t(9000)}) {
        bd_dev_t *dev = open(full + std::string(len, 'x'));
        EXPECT_EQ(dev != nullptr, full.size() + len < 8192) << len;
        if (dev != nullptr) {
            EXPECT_EQ(bd_close(dev), 0);
        }
    }
    EXPECT_EQ(g_fake.opens, 1);
}

// A plain path goes to the file driver whatever its extension; with the
// block-device flag, from the caller or from the flags option, it is probed.
TEST_F(BdOpen, PlainPathsProbedOnlyWithTheBlockDeviceFlag)
{
    struct {
        const char *name;
        u32 oflag;
        bool fake;
    } cases[] = {
        {"/no/such/dir/d.fake?size=4096", OS_PF_RO, false},
        {"/no/such/dir/d.fake?size=4096", OS_PF_RO | OS_PF_BDEV, true},
        {"/no/such/dir/d.fake?size=4096&flags=bdev", OS_PF_RO, true},
    };
    for (const auto &c : cases) {
        g_fake.reset();
        bd_dev_t *dev = open(c.name, c.oflag);
        EXPECT_EQ(g_fake.opens, c.fake ? 1 : 0) << c.name;
        if (c.fake) {
            ASSERT_NE(dev, nullptr) << c.name << ": " << verror_msg(&err);
            EXPECT_STREQ(bd_drv_name(dev), "fake");
        }
        if (dev != nullptr) {
            EXPECT_EQ(bd_close(dev), 0);
        }
    }
}

namespace
{

// A caller's rules that record what they were asked and answer as told.
struct AccessLog {
    std::vector<std::string> paths, urls;
    std::vector<u32> flags;
    int answer = 1; // allow_source; open_path: 1 opens, 0 refuses, 2 by name
};
AccessLog g_acc;

int acc_open_path(void *, const char *path, u32 oflag, char *canon, u32 size, verror_t *err)
{
    g_acc.paths.push_back(path);
    g_acc.flags.push_back(oflag);
    snprintf(canon, size, "%s", path);
    if (g_acc.answer == 0) {
        VERROR_SET(err, VERR_PERMISSION_DENIED, "refused by the caller");
        return -1;
    }
    if (g_acc.answer == 2)
        return BD_ACCESS_BY_NAME;
    return open(path, (oflag & OS_PF_RW) ? O_RDWR : O_RDONLY);
}

int acc_allow_source(void *, const char *url, u32 oflag, verror_t *err)
{
    g_acc.urls.push_back(url);
    g_acc.flags.push_back(oflag);
    if (g_acc.answer == 0)
        VERROR_SET(err, VERR_PERMISSION_DENIED, "refused by the caller");
    return g_acc.answer == 0 ? 0 : 1;
}

const bd_access_t k_access = {acc_open_path, acc_allow_source, nullptr};

} // namespace

// The caller's rules see the name as the open parsed it (options cut off
// at the first '?', whatever they hold) and the flags after the options.
TEST_F(BdOpen, AccessRulesJudgeTheFinalNameAndFlags)
{
    kp_test::TempDir dir("bdacc");
    const std::string file = dir / "f";
    ASSERT_TRUE(kp_test::write_file(file, "local bytes"));
    const struct {
        std::string name;
        u32 oflag;
        int answer;
        bool opens;
        std::string path; // what open_path saw ("" : allow_source was asked)
    } rows[] = {
        {file + "?x=y://h/etc/shadow?", OS_PF_RO | OS_PF_BDEV, 1, true, file},
        {"file://" + file + "?x=y://h/etc/shadow", OS_PF_RO, 1, true, file},
        {file + "?x=y:\\\\h\\etc\\shadow", OS_PF_RO | OS_PF_BDEV, 2, true, file},
        {file, OS_PF_RO, 0, false, file},
        {"fake://d?size=4096&flags=direct", OS_PF_RW | OS_PF_BDEV, 1, true, ""},
        {"fake://d?size=4096", OS_PF_RO, 0, false, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        g_acc = {};
        g_acc.answer = r.answer;
        verror_clear(&err);
        bd_dev_t *dev = bd_open3(r.name.c_str(), r.oflag, nullptr, &k_access, &err);
        EXPECT_EQ(dev != nullptr, r.opens) << verror_msg(&err);
        if (r.path.empty()) {
            ASSERT_EQ(g_acc.urls.size(), 1u);
            EXPECT_TRUE(g_acc.paths.empty());
        } else {
            ASSERT_EQ(g_acc.paths.size(), 1u);
            EXPECT_EQ(g_acc.paths[0], r.path);
            EXPECT_TRUE(g_acc.urls.empty());
        }
        if (!r.opens) {
            EXPECT_EQ(err.code, VERR_PERMISSION_DENIED);
            EXPECT_STREQ(verror_msg(&err), "refused by the caller");
            continue;
        }
        if (r.path.empty()) {
            EXPECT_EQ(g_acc.flags[0] & (OS_PF_DIRECT | OS_PF_RW), OS_PF_DIRECT | OS_PF_RW);
        } else {
            char buf[16] = {};
            EXPECT_EQ(bd_pread(dev, buf, 11, 0), 11);
            EXPECT_STREQ(buf, "local bytes");
        }
        EXPECT_EQ(bd_close(dev), 0);
    }
    // A partition-table read of a local file is judged first, read-only.
    g_acc = {};
    verror_clear(&err);
    bd_dev_t *dev = bd_open3((file + "?vol_idx=1").c_str(), OS_PF_RW, nullptr, &k_access, &err);
    if (dev != nullptr)
        bd_close(dev);
    ASSERT_GE(g_acc.paths.size(), 1u);
    EXPECT_EQ(g_acc.paths[0], file);
    EXPECT_EQ(g_acc.flags[0] & (OS_PF_RW | OS_PF_WO), 0u);
    EXPECT_EQ(g_vol_url.rfind(file, 0), 0u);
}
