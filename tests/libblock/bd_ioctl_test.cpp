// Control codes: device information and its texts, position within the
// range, the codes the layer answers itself, the growth test, the pattern
// writer, and hashing and byte counts checked against sha256sum, md5sum,
// xxhsum and a Python byte histogram over the same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bd_file_drv.h"
#include "libblock/bd.h"
#include "libpal/tframe/file_hash.h"
#include "support/test_util.h"

using namespace bd_fake;

namespace
{

TEST(DevInfo, TypesAndInfoTexts)
{
    file_t f(8192);
    struct {
        u32 dev_type;
        const char *driver_text;
        u32 size_type;
        const char *size_type_name;
        const char *bd_type;
        const char *info;
    } cases[] = {
        {6, "bd_type=mem", 1, "fixed size type", "mem", ""},
        {2, "", 2, "extensible size type", "file", ""},
        {5, "", 1, "fixed size type", "disk", ""},
        {3, "", 3, "unlimited size type", "dev", ""},
        {2, "ext4 on sda1", 2, "extensible size type", "file", "ext4 on sda1"},
        {6, "bd_type=kpi;info=cache of http://h/x", 1, "fixed size type", "kpi",
         "cache of http://h/x"},
        {6, "info=first;bd_type=plug", 1, "fixed size type", "bdev", "info=first;bd_type=plug"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.driver_text);
        handle_t h(f.fd,
                   {.dev_type = c.dev_type, .base = 1024, .length = 4096, .range_fixed = true},
                   make_drv(BD_DRV_FILE, false, true));
        h.fake.info = c.driver_text;
        h.dev->pos = 77;
        bd_dev_info_t info;
        ASSERT_EQ(bd_ioctl(h.dev, BD_IOCTL_GET_DEV_INFO, &info, sizeof(info)), 0);
        EXPECT_EQ(info.dev_type, c.dev_type);
        EXPECT_EQ(info.size_type, c.size_type);
        EXPECT_STREQ(info.size_type_name, c.size_type_name);
        EXPECT_STREQ(info.bd_type, c.bd_type);
        EXPECT_STREQ(info.info, c.info);
        EXPECT_EQ(info.base, 1024u);
        EXPECT_EQ(info.size, 4096u);
        EXPECT_EQ(info.pos, 77u);
        EXPECT_EQ(info.sector_size, 512u);
        u32 st = 0;
        ASSERT_EQ(bd_ioctl(h.dev, BD_IOCTL_GET_SIZE_TYPE, &st, sizeof(st)), 0);
        EXPECT_EQ(st, c.size_type);
        // Code 29 keeps only the info value of a bd_type text.
        os_file_info_t fi;
        ASSERT_EQ(bd_get_info(h.dev, &fi), 0);
        EXPECT_STREQ(fi.model, strncmp(c.driver_text, "bd_type=", 8) == 0 ? c.info : c.driver_text);
        EXPECT_EQ(fi.size, 4096u);
        EXPECT_EQ(fi.offset, 77u);
    }
    EXPECT_STREQ(bd_size_type_name(0), "error size type");
    EXPECT_STREQ(bd_size_type_name(4), "error size type");
}

TEST(DevInfo, SectorSizesAndTheirList)
{
    struct {
        i64 size;
        int valid;
    } cases[] = {{512, 1}, {1024, 1}, {2048, 1}, {4096, 1}, {0, 0}, {520, 0}, {8192, 0}, {-512, 0}};
    for (auto &c : cases)
        EXPECT_EQ(bd_sector_size_valid(c.size), c.valid) << c.size;
    std::string list;
    for (int i = 0; i <= 5; i++)
        list += std::to_string(bd_sector_size_by_index(i)) + " ";
    EXPECT_EQ(list, "0 512 1024 2048 4096 0 ");
    EXPECT_STREQ(bd_sector_size_list(), "512 1024 2048 4096");
}

TEST(Position, RangeRelativeSeekTellAndRead)
{
    file_t f(3 << 20);
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "own position" : "handle position");
        handle_t h(f.fd, {.dev_type = 2, .base = 1 << 20, .length = 1 << 20, .own_seek = own},
                   make_drv(BD_DRV_FILE, false, true));
        ASSERT_EQ(bd_seek(h.dev, 0), 0);
        EXPECT_EQ(bd_tell(h.dev), 0);
        if (own) {
            EXPECT_EQ(h.fake.positions, std::vector<u64>{1 << 20});
        }
        std::string buf(16, '\0');
        ASSERT_EQ(bd_pread(h.dev, buf.data(), 16, -1), 16);
        EXPECT_EQ(buf, f.data.substr(1 << 20, 16));
        EXPECT_EQ(bd_abs_offset(h.dev, 10), (1 << 20) + 10);
        EXPECT_EQ(bd_rel_offset(h.dev, 5), 0u);
        EXPECT_EQ(bd_set_offset(h.dev, -1), -1);
        EXPECT_EQ(h.dev->err.code, VERR_INVALID_PARAMETER);
    }
}

TEST(Position, Seek2Table)
{
    file_t f(16384);
    handle_t h(f.fd, {.dev_type = 2, .base = 4096, .length = 4096, .range_fixed = true},
               make_drv(BD_DRV_FILE, false, true));
    struct {
        i64 start, off;
        int whence;
        i64 result;
    } cases[] = {
        {0, -10, 2, 4086}, {0, 10, 2, -1},     {0, 0, 2, 4096},
        {100, 50, 1, 150}, {100, -101, 1, -1}, {0, 4096, 0, 4096},
        {0, 4097, 0, -1},  {0, -1, 0, -1},     {0, 5, 3, -1},
    };
    for (auto &c : cases) {
        h.dev->pos = (u64)c.start;
        i64 r = bd_seek2(h.dev, c.off, c.whence);
        EXPECT_EQ(r, c.result) << c.off << " whence " << c.whence;
        if (r < 0) {
            EXPECT_EQ(h.dev->err.code, VERR_INVALID_PARAMETER);
            EXPECT_EQ(h.dev->pos, (u64)c.start);
        } else {
            EXPECT_EQ(bd_tell(h.dev), r);
        }
    }
    // Without a length the end is the driver's size less the base.
    handle_t open_end(f.fd, {.dev_type = 2, .base = 4096}, make_drv(BD_DRV_FILE, false, true));
    EXPECT_EQ(bd_seek2(open_end.dev, -10, 2), 16384 - 4096 - 10);
}

TEST(Codes, AnsweredByTheLayer)
{
    file_t f(8192);
    handle_t file(f.fd, {.dev_type = 2, .base = 512, .length = 1024},
                  make_drv(BD_DRV_FILE, false, true));
    handle_t mem(f.fd, {.dev_type = 6}, make_drv(BD_DRV_MEM, false, true));
    u64 mask = 0;
    ASSERT_EQ(bd_ioctl(file.dev, BD_IOCTL_HASH_TYPES, &mask, sizeof(mask)), 0);
    EXPECT_EQ(mask, 0x1FFFu);
    EXPECT_EQ(bd_is_file_dev(file.dev), 1);
    EXPECT_EQ(bd_is_file_dev(mem.dev), 0);
    bd_range_t r{};
    ASSERT_EQ(bd_get_range(file.dev, &r), 0);
    EXPECT_EQ(r.base, 512u);
    EXPECT_EQ(r.length, 1024u);
    const char *name = nullptr;
    ASSERT_EQ(bd_ioctl(file.dev, BD_IOCTL_GET_NAME, &name, sizeof(name)), 0);
    EXPECT_EQ(name, file.dev->name);
    EXPECT_EQ(bd_get_sector_size(file.dev), 512);
    file.dev->sector_size = 4096;
    EXPECT_EQ(bd_get_sector_size(file.dev), 4096);
    // Codes the driver does not know come back refused, with its status.
    file.fake.calls.clear();
    for (int code : {4, 12, 41, 99}) {
        EXPECT_EQ(bd_ioctl(file.dev, code, &mask, sizeof(mask)), -1) << code;
        EXPECT_EQ(bd_last_verr(file.dev), VERR_NOT_SUPPORTED) << code;
    }
    bd_drv_t bare = make_drv(BD_DRV_MEM, false, true);
    bare.bdrv_ioctl = nullptr;
    handle_t no_ioctl(f.fd, {}, bare);
    EXPECT_EQ(bd_fsync(no_ioctl.dev), -1);
    EXPECT_EQ(bd_last_verr(no_ioctl.dev), VERR_NOT_SUPPORTED);
    // A record too small for its code is refused, not overrun.
    u32 small = 0;
    EXPECT_EQ(bd_ioctl(file.dev, BD_IOCTL_GET_POS, &small, sizeof(small)), -1);
    EXPECT_EQ(bd_last_verr(file.dev), VERR_INVALID_PARAMETER);
}

// Driver calls of the counting wrapper below: a refused record must not
// reach the driver at all.
int g_drv_calls = 0;

int counting_ioctl(bd_dev_t *dev, void *h, int code, void *rec, u32 len)
{
    g_drv_calls++;
    return ioctl(dev, h, code, rec, len);
}

TEST(Codes, RecordShorterThanItsCodeIsRefusedBeforeAnyDriverCall)
{
    // The record each code carries, as the interface names it.
    const struct {
        int code;
        u32 size;
    } cases[] = {
        {BD_IOCTL_SET_POS, sizeof(u64)},
        {BD_IOCTL_SEEK, sizeof(bd_seek_rec_t)},
        {BD_IOCTL_GET_POS, sizeof(u64)},
        {BD_IOCTL_FTRUNCATE, sizeof(u64)},
        {BD_IOCTL_GET_SECTOR_SIZE, sizeof(u32)},
        {BD_IOCTL_GET_SIZE_TYPE, sizeof(u32)},
        {BD_IOCTL_GET_PACK_TYPE, sizeof(u32)},
        {BD_IOCTL_GET_KPZ_PARAM, sizeof(bd_kpz_param_t)},
        {BD_IOCTL_SET_KPZ_PARAM, sizeof(bd_kpz_param_t)},
        {BD_IOCTL_GET_RANGE, sizeof(bd_range_t)},
        {BD_IOCTL_CHAIN_SUPPORTED, sizeof(u32)},
        {BD_IOCTL_CHAIN_READ, sizeof(bd_chain_rec_t)},
        {BD_IOCTL_CHAIN_WRITE, sizeof(bd_chain_rec_t)},
        {BD_IOCTL_PWRITEX, sizeof(bd_pwritex_rec_t)},
        {BD_IOCTL_HASH_INIT, sizeof(bd_hash_param_t)},
        {BD_IOCTL_HASH_CAL, sizeof(bd_cal_rec_t)},
        {BD_IOCTL_HASH_GET, sizeof(bd_hash_get_rec_t)},
        {BD_IOCTL_HASH_GET_BLOCKS, sizeof(bd_hash_get_rec_t)},
        {BD_IOCTL_BCOUNT_INIT, sizeof(bd_bcount_param_t)},
        {BD_IOCTL_BCOUNT_CAL, sizeof(bd_cal_rec_t)},
        {BD_IOCTL_PWRITEX_INIT, sizeof(bd_pwritex_init_rec_t)},
        {BD_IOCTL_HASH_TYPES, sizeof(u64)},
        {BD_IOCTL_GET_FILE_INFO, sizeof(os_file_info_t)},
        {BD_IOCTL_GET_DEV_INFO, sizeof(bd_dev_info_t)},
        {BD_IOCTL_GET_VERROR, sizeof(verror_t)},
        {BD_IOCTL_GET_NAME, sizeof(const char *)},
        {BD_IOCTL_FLOCK, sizeof(os_file_flock_t)},
        {BD_IOCTL_FSTAT, sizeof(os_stat_t)},
        {BD_IOCTL_FUTIME, sizeof(os_file_times_t)},
        {BD_IOCTL_SET_FILE_FSTAT, sizeof(os_file_attr_t)},
        {BD_IOCTL_GET_OS_FILE, sizeof(os_file_t *)},
        {BD_IOCTL_SET_TIMEOUT, sizeof(bd_timeout_rec_t)},
    };
    file_t f(8192);
    bd_drv_t drv = make_drv(BD_DRV_FILE, false, true);
    drv.bdrv_ioctl = counting_ioctl;
    handle_t h(f.fd, {.dev_type = 2}, drv);
    std::vector<u64> rec(16384 / sizeof(u64));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        const std::string refused = "record of " + std::to_string(c.size - 1) + " bytes, " +
                                    std::to_string(c.size) + " needed";
        std::fill(rec.begin(), rec.end(), 0);
        g_drv_calls = 0;
        EXPECT_EQ(bd_ioctl(h.dev, c.code, rec.data(), c.size - 1), -1);
        EXPECT_EQ(bd_last_verr(h.dev), VERR_INVALID_PARAMETER);
        EXPECT_EQ(std::string(verror_msg(&h.dev->err)), refused);
        EXPECT_EQ(g_drv_calls, 0);
        EXPECT_EQ(bd_ioctl(h.dev, c.code, nullptr, c.size), -1);
        EXPECT_EQ(bd_last_verr(h.dev), VERR_INVALID_PARAMETER);
        EXPECT_EQ(g_drv_calls, 0);
        // The right length passes the check: whatever the answer, it is
        // not the length refusal.
        verror_clear(&h.dev->err);
        (void)bd_ioctl(h.dev, c.code, rec.data(), c.size);
        EXPECT_EQ(std::string(verror_msg(&h.dev->err)).find("needed"), std::string::npos);
    }
    // The codes without a record need none.
    for (int code : {BD_IOCTL_FSYNC, BD_IOCTL_FINISH_WRITE}) {
        g_drv_calls = 0;
        EXPECT_EQ(bd_ioctl(h.dev, code, nullptr, 0), -1) << code;
        EXPECT_EQ(bd_last_verr(h.dev), VERR_NOT_SUPPORTED) << code;
        EXPECT_EQ(g_drv_calls, 1) << code;
    }
    // Without a handle, a short record is refused and nothing is written.
    char out[16] = "untouched";
    bd_kpi_name_rec_t r{"name", out, sizeof(out)};
    EXPECT_EQ(bd_ioctl(nullptr, BD_IOCTL_KPI_CACHE_NAME, &r, sizeof(r) - 1), -1);
    EXPECT_STREQ(out, "untouched");
}

TEST(Codes, DriverEnteredDirectlyChecksTheRecordToo)
{
    bd_init(nullptr);
    file_t f(8192);
    verror_t err;
    verror_clear(&err);
    bd_dev_t *dev = bd_open(f.path.c_str(), OS_PF_RW, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    // The file driver answers these codes: each is a row of its descriptor.
    for (int code : {BD_IOCTL_SEEK, BD_IOCTL_FSTAT, BD_IOCTL_GET_FILE_INFO})
        EXPECT_NE(bd_drv_code_find(dev->drv, code), nullptr) << code;
    EXPECT_EQ(bd_drv_code_find(dev->drv, BD_IOCTL_GET_KPZ_PARAM), nullptr);
    u32 small = 0;
    EXPECT_EQ(dev->drv->bdrv_ioctl(dev, dev->drv_handle, BD_IOCTL_SEEK, &small, sizeof(small)), -1);
    EXPECT_EQ(bd_last_verr(dev), VERR_INVALID_PARAMETER);
    bd_seek_rec_t s{0, 100, 0};
    EXPECT_EQ(dev->drv->bdrv_ioctl(dev, dev->drv_handle, BD_IOCTL_SEEK, &s, sizeof(s)), 0);
    EXPECT_EQ(s.result, 100u);
    EXPECT_EQ(bd_close(dev), 0);
}

int own_mask(bd_dev_t *, void *, int, void *rec, u32)
{
    *(u64 *)rec = 0x5;
    return 0;
}

int own_chains(bd_dev_t *, void *, int, void *rec, u32)
{
    *(u32 *)rec = 1;
    return 0;
}

TEST(Codes, DriverRowsDecideWhoAnswersHashTypesAndChainSupport)
{
    // A driver that has its own answer is asked (the remote driver asks its
    // server); any other gets the layer's answer for its local engines.
    const bd_drv_code_t rows[] = {{BD_IOCTL_HASH_TYPES, own_mask},
                                  {BD_IOCTL_CHAIN_SUPPORTED, own_chains}};
    file_t f(4096);
    bd_drv_t with_rows = make_drv(BD_DRV_MEM, false, true);
    with_rows.codes = {rows, 2};
    handle_t own(f.fd, {.dev_type = 6}, with_rows);
    handle_t plain(f.fd, {.dev_type = 6}, make_drv(BD_DRV_MEM, false, true));
    const struct {
        handle_t *h;
        u64 mask;
        int chains;
    } cases[] = {{&own, 0x5, 1}, {&plain, 0x1FFF, 0}};
    for (const auto &c : cases) {
        u64 mask = 0;
        ASSERT_EQ(bd_ioctl(c.h->dev, BD_IOCTL_HASH_TYPES, &mask, sizeof(mask)), 0);
        EXPECT_EQ(mask, c.mask);
        EXPECT_EQ(bd_is_file_dev(c.h->dev), c.chains);
    }
}

TEST(Codes, CacheNameIsTheCrc32InLowerHex)
{
    struct {
        const char *name;
    } cases[] = {{"123456789"}, {"/images/a.raw"}, {"kpp://h/dev/sda?x=1"}, {""}, {"a"}};
    for (auto &c : cases) {
        char out[32];
        ASSERT_EQ(bd_kpi_cache_name(c.name, out, sizeof(out)), 0);
        const std::string want = kp_test::sh_out(
            std::string("/usr/bin/python3 -c 'import sys,zlib; print(\"%x.cache\" % "
                        "zlib.crc32(sys.argv[1].encode()))' '") +
            c.name + "'");
        EXPECT_EQ(out, want) << c.name;
    }
    char out[32];
    ASSERT_EQ(bd_kpi_cache_name("123456789", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "cbf43926.cache");
    EXPECT_EQ(bd_kpi_cache_name("123456789", out, 10), -1);
}

TEST(ExtendTest, FixedRefusesFileGrowsAndComesBack)
{
    file_t f(16384);
    {
        handle_t disk(f.fd, {.dev_type = 5, .length = 16384, .range_fixed = true},
                      make_drv(BD_DRV_FILE, false, true));
        EXPECT_EQ(bd_extend_test(disk.dev, 16000, 1000), 1);
        EXPECT_EQ(bd_extend_test(disk.dev, 0, 1000), 0);
    }
    // A file opened after a sector offset: the trial growth and the way back
    // are device lengths, so nothing before the range is lost.
    handle_t h(f.fd, {.dev_type = 2, .base = 4096, .length = 12288},
               make_drv(BD_DRV_FILE, false, true));
    h.dev->pos = 300;
    EXPECT_EQ(bd_extend_test(h.dev, 12000, 1000), 0);
    EXPECT_EQ(h.fake.truncates, (std::vector<u64>{4096 + 13000, 16384}));
    EXPECT_EQ(kp_test::read_file(f.path), f.data);
    EXPECT_EQ(bd_tell(h.dev), 300);
    handle_t mem(f.fd, {.dev_type = 6}, make_drv(BD_DRV_MEM, false, true));
    EXPECT_EQ(bd_extend_test(mem.dev, 1 << 30, 1), 0);
}

TEST(PatternWriter, FillsTheRangeAndKeepsItsBlockPlain)
{
    file_t f(65536);
    handle_t h(f.fd, {.dev_type = 2, .base = 4096, .length = 32768, .range_fixed = true},
               make_drv(BD_DRV_FILE, false, true));
    EXPECT_EQ(bd_pwritex(h.dev, 0, 100, 0), -1); // not prepared
    ASSERT_EQ(bd_pwritex_init(h.dev, 0xAB, 4096), 0);
    ASSERT_EQ(bd_pwritex(h.dev, 0, 10000, 100), 0);
    std::string want = f.data;
    memset(want.data() + 4196, 0xAB, 10000);
    EXPECT_EQ(kp_test::read_file(f.path), want);
    // Past the range end nothing is written.
    EXPECT_EQ(bd_pwritex(h.dev, 0, 4096, 30000), -1);
    EXPECT_EQ(kp_test::read_file(f.path), want);
    EXPECT_EQ(bd_pwritex(h.dev, 0, 10, -1), -1);
}

TEST(PatternWriter, EncipheredDeviceGetsThePatternInEveryBlock)
{
    file_t f(65536);
    bd_set_cipher_ops(&kXor);
    handle_t h(f.fd, {.dev_type = 2, .base = 4096}, make_drv(BD_DRV_FILE, false, true));
    h.dev->cipher = (cipher_bs_t *)&h;
    ASSERT_EQ(bd_pwritex_init(h.dev, 0x5C, 1024), 0);
    ASSERT_EQ(bd_pwritex(h.dev, 0, 8192, 1024), 0);
    // Each block was enciphered from the plain pattern, never from the
    // ciphertext of the block before.
    EXPECT_EQ(file_bytes(f.path, 5120, 8192), xor_text(std::string(8192, '\x5C'), 5120));
    h.dev->cipher = nullptr;
    bd_set_cipher_ops(nullptr);
}

TEST(RemoteDevice, ServedHereWhenItsBytesAreNotTheServersBytes)
{
    // The remote server sees its device: plain bytes from its start. A
    // cipher or a range in between means the work is done here through
    // the handle's own read and write.
    file_t f(65536);
    struct {
        const char *what;
        u64 base;
        bool cipher;
        bool forwarded;
    } cases[] = {{"whole plain device", 0, false, true},
                 {"after a sector offset", 4096, false, false},
                 {"enciphered", 0, true, false}};
    bd_set_cipher_ops(&kXor);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        handle_t h(f.fd, {.dev_type = 2, .base = c.base}, make_drv(BD_DRV_KPMO, false, true));
        if (c.cipher)
            h.dev->cipher = (cipher_bs_t *)&h;
        // The fake remote driver refuses every code it is sent.
        EXPECT_EQ(bd_pwritex_init(h.dev, 0x11, 4096) == 0, !c.forwarded);
        bd_hash_param_t p{};
        p.hash_types = FILE_HASH_MD5;
        p.block_size = 4096;
        EXPECT_EQ(bd_hash_init(h.dev, &p) == 0, !c.forwarded);
        std::string req(8, '\0');
        std::string reply(64, '\0');
        EXPECT_EQ(bd_chain_read(h.dev, req.data(), 8, reply.data(), 64) >= 0, !c.forwarded);
        h.dev->cipher = nullptr;
    }
    bd_set_cipher_ops(nullptr);
}

// ---- hashing and byte counts ----

std::string hex(const u8 *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += d[p[i] >> 4], s += d[p[i] & 15];
    return s;
}

// The range's bytes cut out by dd, then handed to the reference tool.
std::string tool(const std::string &cmd, const std::string &path, u64 skip_blocks, u64 count)
{
    std::string out = kp_test::sh_out(
        "dd if=" + path + " bs=4096 skip=" + std::to_string(skip_blocks) +
        " count=" + std::to_string(count) + " status=none | " + cmd + " 2>/dev/null");
    return out.substr(0, out.find(' '));
}

TEST(Hash, DigestsOfTheRangeMatchTheTools)
{
    const u32 len = 3 << 20;
    file_t f(len + 3 * 4096, 5);
    // The range starts after one 4096-byte block and ends one block early.
    handle_t h(f.fd, {.dev_type = 2, .base = 4096, .length = len + 4096, .range_fixed = true},
               make_drv(BD_DRV_FILE, false, true));
    bd_hash_param_t p{};
    p.hash_types = FILE_HASH_SHA256 | FILE_HASH_MD5 | FILE_HASH_XXH3;
    p.block_size = 1 << 20;
    ASSERT_EQ(bd_hash_init(h.dev, &p), 0) << h.dev->err.message;
    std::vector<char> state(FILE_HASH_CTX_TEXT_SIZE);
    for (u32 off = 0; off < len; off += 1 << 20)
        ASSERT_EQ(bd_hash_cal(h.dev, off, 1 << 20, state.data(), (u32)state.size()), 0)
            << h.dev->err.message;
    EXPECT_NE(state[0], '\0');
    const u64 blocks = len / 4096;
    struct {
        u32 type;
        size_t n;
        const char *cmd;
    } cases[] = {{FILE_HASH_SHA256, 32, "sha256sum"},
                 {FILE_HASH_MD5, 16, "md5sum"},
                 {FILE_HASH_XXH3, 16, "xxhsum -H128"}};
    for (auto &c : cases) {
        u8 dig[64] = {};
        ASSERT_EQ(bd_hash_digest(h.dev, c.type, dig, sizeof(dig)), 0) << c.cmd;
        EXPECT_EQ(hex(dig, c.n), tool(c.cmd, f.path, 1, blocks)) << c.cmd;
    }
    u8 dig[64];
    EXPECT_EQ(bd_hash_digest(h.dev, FILE_HASH_SHA1, dig, sizeof(dig)), -1);
    EXPECT_EQ(bd_hash_cal(h.dev, -1, 10, nullptr, 0), -1);
}

TEST(ByteCount, CountersOfTheRangeMatchAPythonHistogram)
{
    const u32 len = 1 << 20;
    file_t f(len + 8192, 6);
    for (u32 i = 0; i < 3000; i++) // a skewed histogram
        f.data[4096 + i * 7] = 0;
    ASSERT_TRUE(kp_test::write_file(f.path, f.data));
    handle_t h(f.fd, {.dev_type = 2, .base = 4096, .length = len, .range_fixed = true},
               make_drv(BD_DRV_FILE, false, true));
    for (u8 pool : {0, 1}) {
        SCOPED_TRACE(pool ? "pool" : "one thread");
        bd_bcount_param_t p{};
        p.block_size = 256 << 10;
        p.use_pool = pool;
        ASSERT_EQ(bd_count_init(h.dev, &p), 0) << h.dev->err.message;
        std::vector<char> text(BD_BCOUNT_TEXT_SIZE);
        for (u32 off = 0; off < len; off += len / 4)
            ASSERT_EQ(bd_count_cal(h.dev, off, len / 4, text.data(), (u32)text.size()), 0)
                << h.dev->err.message;
        const std::string want = kp_test::sh_out(
            "/usr/bin/python3 -c 'import sys; d=open(sys.argv[1],\"rb\").read()[4096:4096+" +
            std::to_string(len) +
            "]; c=[0]*256\nfor b in d: c[b]+=1\nprint(\",\".join(\"%x\" % v for v in c))' " +
            f.path);
        EXPECT_EQ(std::string(text.data()), want);
        // The bytes after the range are not the device's to count.
        EXPECT_EQ(bd_count_cal(h.dev, len, 4096, text.data(), (u32)text.size()), -1);
        EXPECT_EQ(bd_last_verr(h.dev), VERR_EOF);
    }
}

} // namespace
