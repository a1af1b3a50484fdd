// Read and write paths: whole-sector splitting against a counting driver,
// range limits, the cipher units, bd_pread_buf and the packed path. Data is
// compared with the file read by the test at the same offsets, and writes
// with a reference patched by dd.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bd_file_drv.h"
#include "bd_shapes.h"
#include "libblock/bd.h"
#include "support/test_util.h"

using namespace bd_fake;

namespace
{

// Driver calls an aligned request costs, worked out from its shape: partial
// sectors through the sector buffer (read, and for a write also written
// back), the middle in one call.
std::vector<call_t> expected_calls(u64 off, u32 len, u32 s, bool write)
{
    std::vector<call_t> v;
    auto partial = [&](u64 at) {
        v.push_back({'r', (i64)at, s});
        if (write)
            v.push_back({'w', (i64)at, s});
    };
    u64 a = off / s * s;
    u64 at = off;
    u32 rest = len;
    if (off % s) {
        partial(a);
        rest -= std::min<u32>(rest, (u32)(a + s - off));
        at = a + s;
    }
    if (rest >= s) {
        u32 m = rest / s * s;
        v.push_back({write ? 'w' : 'r', (i64)at, m});
        at += m;
        rest -= m;
    }
    if (rest)
        partial(at);
    return v;
}

class AlignedPath : public ::testing::TestWithParam<u32>
{
};

TEST_P(AlignedPath, ReadsCostTheDriverCallsOfTheirShape)
{
    const u32 s = GetParam();
    file_t f(16 * s);
    handle_t h(f.fd, {.dev_type = 5, .sector = s}, make_drv(BD_DRV_FILE, false, true));
    for (const shape_t &c : kShapes) {
        SCOPED_TRACE(c.what);
        const u64 off = c.off_sectors * s + c.off_bytes;
        const u32 len = (u32)(c.len_sectors * s + c.len_bytes);
        h.fake.calls.clear();
        std::string buf(len, '\0');
        ASSERT_EQ(bd_pread(h.dev, buf.data(), len, (i64)off), (int)len);
        EXPECT_EQ(buf, file_bytes(f.path, off, len));
        EXPECT_EQ(h.fake.calls.size(), c.calls);
        EXPECT_EQ(h.fake.calls, expected_calls(off, len, s, false));
    }
}

TEST_P(AlignedPath, WritesPatchOnlyTheirBytes)
{
    const u32 s = GetParam();
    file_t f(16 * s);
    handle_t h(f.fd, {.dev_type = 6, .sector = s}, make_drv(BD_DRV_MEM, false, true));
    const std::string ref = f.dir.path() + "/ref.img";
    ASSERT_TRUE(kp_test::write_file(ref, f.data));
    u32 seed = 10;
    for (const shape_t &c : kShapes) {
        SCOPED_TRACE(c.what);
        const u64 off = c.off_sectors * s + c.off_bytes;
        const u32 len = (u32)(c.len_sectors * s + c.len_bytes);
        std::string patch = random_bytes(len, seed++);
        ASSERT_TRUE(kp_test::write_file(f.dir.path() + "/patch", patch));
        kp_test::sh_out("dd if=" + f.dir.path() + "/patch of=" + ref +
                        " bs=1 seek=" + std::to_string(off) + " conv=notrunc status=none");
        h.fake.calls.clear();
        ASSERT_EQ(bd_pwrite(h.dev, patch.data(), len, (i64)off), (int)len);
        EXPECT_EQ(kp_test::sh_out("cmp " + ref + " " + f.path + " && echo same"), "same");
        EXPECT_EQ(h.fake.calls, expected_calls(off, len, s, true));
    }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, AlignedPath, ::testing::Values(512u, 4096u));

TEST(AlignedPath, ExactCallsOfKnownRequests)
{
    file_t f(8192);
    handle_t h(f.fd, {.dev_type = 5, .sector = 512}, make_drv(BD_DRV_FILE, false, true));
    struct {
        u64 off;
        u32 len;
        std::vector<call_t> calls;
    } cases[] = {
        {1000, 100, {{'r', 512, 512}, {'r', 1024, 512}}},
        {512, 1536, {{'r', 512, 1536}}},
        {100, 1000, {{'r', 0, 512}, {'r', 512, 512}, {'r', 1024, 512}}},
    };
    for (auto &c : cases) {
        h.fake.calls.clear();
        std::string buf(c.len, '\0');
        ASSERT_EQ(bd_pread(h.dev, buf.data(), c.len, (i64)c.off), (int)c.len);
        EXPECT_EQ(h.fake.calls, c.calls);
        EXPECT_EQ(buf, file_bytes(f.path, c.off, c.len));
    }
    h.fake.calls.clear();
    char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(bd_pwrite(h.dev, ten, 10, 5), 10);
    EXPECT_EQ(h.fake.calls, (std::vector<call_t>{{'r', 0, 512}, {'w', 0, 512}}));
    EXPECT_EQ(file_bytes(f.path, 5, 10), std::string(ten, 10));
    EXPECT_EQ(file_bytes(f.path, 0, 5), f.data.substr(0, 5));
    EXPECT_EQ(file_bytes(f.path, 15, 497), f.data.substr(15, 497));
}

TEST(AlignedPath, ShortPiecesFailWithTheirPlaceAndCounts)
{
    file_t f(8192);
    handle_t h(f.fd, {.dev_type = 5, .sector = 512}, make_drv(BD_DRV_FILE, false, true));
    struct {
        i64 short_read, short_write;
        bool write;
        i64 off;
        u32 len;
        const char *msg;
    } cases[] = {
        {0, -1, false, 10, 4, "head read failed: offset=0 exp=512 got=511"},
        {512, -1, false, 512, 1024, "middle read failed: offset=512 exp=1024 got=1023"},
        {1024, -1, false, 512, 600, "tail read failed: offset=1024 exp=512 got=511"},
        {0, -1, true, 10, 4, "head r-m-w read failed: offset=0 exp=512 got=511"},
        {-1, 0, true, 10, 4, "head r-m-w write failed: offset=0 exp=512 got=511"},
        {-1, 512, true, 512, 1024, "middle write failed: offset=512 exp=1024 got=1023"},
        {1024, -1, true, 512, 600, "tail r-m-w read failed: offset=1024 exp=512 got=511"},
        {-1, 1024, true, 512, 600, "tail r-m-w write failed: offset=1024 exp=512 got=511"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.msg);
        h.fake.short_read_at = c.short_read;
        h.fake.short_write_at = c.short_write;
        std::string buf(c.len, 'x');
        int rc = c.write ? bd_pwrite(h.dev, buf.data(), c.len, c.off)
                         : bd_pread(h.dev, buf.data(), c.len, c.off);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(h.dev->err.code, VERR_GENERAL_FAILURE);
        EXPECT_STREQ(h.dev->err.message, c.msg);
        EXPECT_STREQ(h.dev->err.func, c.write ? "bd_pwrite_imp" : "bd_pread_imp");
    }
}

// A whole-sector device whose size is no multiple of its sector (a memory
// disk of odd size here) reads and writes up to its last byte: the last
// sector holds only the bytes before the end.
TEST(AlignedPath, DevicesEndingInsideASectorServeTheirLastBytes)
{
    ASSERT_EQ(bd_init(""), 0);
    const struct {
        u64 size;
        u32 sector;
    } cases[] = {{100, 512}, {1000, 512}, {8192 + 17, 512}, {5000, 4096}, {3 * 4096 + 4095, 4096}};
    for (const auto &c : cases) {
        const std::string name = "dev://umem_disk?size=" + std::to_string(c.size) +
                                 "&sector_size=" + std::to_string(c.sector);
        SCOPED_TRACE(name);
        verror_t err{};
        bd_dev_t *dev = bd_open(name.c_str(), OS_PF_RW, &err);
        ASSERT_NE(dev, nullptr) << verror_msg(&err);
        ASSERT_EQ(bd_size(dev), c.size);
        const std::string data = random_bytes(c.size, (u32)c.size);
        std::string model(c.size, '\0');
        for (u64 off = 0; off < c.size; off += 777) {
            const u32 n = (u32)std::min<u64>(777, c.size - off);
            std::string piece = data.substr(off, n);
            ASSERT_EQ(bd_pwrite(dev, piece.data(), n, (i64)off), (int)n)
                << off << ": " << bd_last_error(dev);
            model.replace(off, n, piece);
        }
        std::string all(c.size + 1000, 'x');
        ASSERT_EQ(bd_pread(dev, all.data(), (u32)all.size(), 0), (int)c.size) << bd_last_error(dev);
        EXPECT_TRUE(all.substr(0, c.size) == model);
        std::string got;
        char piece[333];
        for (u64 off = 0;; off += sizeof piece) {
            const int n = bd_pread(dev, piece, sizeof piece, (i64)off);
            ASSERT_GE(n, 0) << off << ": " << bd_last_error(dev);
            if (n == 0)
                break;
            got.append(piece, (size_t)n);
        }
        EXPECT_TRUE(got == model);
        char last = 0;
        ASSERT_EQ(bd_pread(dev, &last, 1, (i64)c.size - 1), 1) << bd_last_error(dev);
        EXPECT_EQ(last, model.back());
        EXPECT_EQ(bd_pread(dev, piece, sizeof piece, (i64)c.size), 0);
        EXPECT_EQ(bd_pwrite(dev, piece, 20, (i64)c.size - 10), -1) << "past the end";
        EXPECT_EQ(bd_close(dev), 0);
    }
}

TEST(AlignedPath, OwnPositionDeviceReadsAtTheHandlePosition)
{
    file_t f(8192);
    handle_t h(f.fd, {.dev_type = 5, .sector = 512, .base = 1024, .own_seek = true},
               make_drv(BD_DRV_KPZ, false, true));
    h.dev->pos = 700;
    std::string buf(100, '\0');
    ASSERT_EQ(bd_pread(h.dev, buf.data(), 100, -1), 100);
    EXPECT_EQ(buf, f.data.substr(1724, 100));
    for (const call_t &c : h.fake.calls)
        EXPECT_NE(c.off, -1);
}

// ---- ranges ----

struct range_case_t {
    const char *what;
    bool write;
    i64 off;
    u32 len;
    int result; // -1: refused
};

TEST(Range, ReadsAreCutAndWritesBeyondRefused)
{
    const range_case_t cases[] = {
        {"read inside", false, 0, 100, 100},
        {"read across the end", false, 8100, 200, 92},
        {"read at the end", false, 8192, 10, 0},
        {"read past the end", false, 9000, 10, 0},
        {"write up to the end", true, 8000, 192, 192},
        {"write one byte over", true, 8000, 193, -1},
        {"write past the end", true, 9000, 1, -1},
        {"read before the start", false, -5, 10, -1},
        {"write before the start", true, -5, 10, -1},
        {"read at the last offset", false, INT64_MAX, 10, -1},
    };
    for (u32 type : {2u, 5u}) {
        file_t f(65536);
        handle_t h(f.fd, {.dev_type = type, .base = 4096, .length = 8192, .range_fixed = true},
                   make_drv(BD_DRV_FILE, false, true));
        for (const range_case_t &c : cases) {
            SCOPED_TRACE(std::string(c.what) + " type " + std::to_string(type));
            const std::string before = kp_test::read_file(f.path);
            std::string buf = random_bytes(c.len, 3);
            const std::string sent = buf;
            int rc = c.write ? bd_pwrite(h.dev, buf.data(), c.len, c.off)
                             : bd_pread(h.dev, buf.data(), c.len, c.off);
            ASSERT_EQ(rc, c.result);
            if (!c.write && rc > 0) {
                EXPECT_EQ(buf.substr(0, rc), file_bytes(f.path, 4096 + c.off, rc));
            }
            if (c.write && rc > 0) {
                EXPECT_EQ(file_bytes(f.path, 4096 + c.off, c.len), sent);
            }
            if (rc < 0) {
                EXPECT_EQ(h.dev->err.code, VERR_INVALID_PARAMETER);
                EXPECT_EQ(kp_test::read_file(f.path), before) << "refused write changed the file";
            }
        }
    }
}

TEST(Range, OpenEndedRangeOfAFileGrowsAndTruncatesRelative)
{
    file_t f(8192);
    handle_t h(f.fd, {.dev_type = 2, .base = 4096, .length = 4096},
               make_drv(BD_DRV_FILE, false, true));
    std::string buf = random_bytes(1000, 4);
    ASSERT_EQ(bd_pwrite(h.dev, buf.data(), 1000, 4000), 1000);
    EXPECT_EQ(file_bytes(f.path, 8096, 1000), buf);
    ASSERT_EQ(bd_ftruncate(h.dev, 100), 0);
    EXPECT_EQ(kp_test::read_file(f.path).size(), 4196u);
    EXPECT_EQ(h.fake.truncates, std::vector<u64>{4196});
}

TEST(Range, FixedRangeRefusesTruncate)
{
    file_t f(65536);
    handle_t h(f.fd, {.dev_type = 2, .base = 4096, .length = 8192, .range_fixed = true},
               make_drv(BD_DRV_FILE, false, true));
    EXPECT_EQ(bd_ftruncate(h.dev, 100), -1);
    EXPECT_TRUE(h.fake.truncates.empty());
    EXPECT_EQ(kp_test::read_file(f.path).size(), 65536u);
}

TEST(Range, ChainedIoStaysInsideTheRange)
{
    file_t f(65536);
    handle_t h(f.fd, {.dev_type = 2, .base = 4096, .length = 8192, .range_fixed = true},
               make_drv(BD_DRV_FILE, false, true));
    // u64 base, then {i32 displacement, u32 length} items.
    std::string req(8, '\0');
    u64 base = 1000;
    memcpy(req.data(), &base, 8);
    for (auto [d, l] : {std::pair<i32, u32>{0, 100}, {-1000, 50}, {7000, 500}}) {
        req.append((const char *)&d, 4);
        req.append((const char *)&l, 4);
    }
    std::string reply(4096, '\0');
    int n = bd_chain_read(h.dev, req.data(), (u32)req.size(), reply.data(), (u32)reply.size());
    ASSERT_GT(n, 0) << h.dev->err.message;
    u32 cnt;
    size_t at = 0;
    struct {
        u64 off;
        u32 len;
    } want[] = {{1000, 100}, {0, 50}, {8000, 192}}; // the last one cut at the range end
    for (auto &w : want) {
        memcpy(&cnt, reply.data() + at, 4);
        ASSERT_EQ(cnt, w.len);
        EXPECT_EQ(reply.substr(at + 4, cnt), f.data.substr(4096 + w.off, w.len));
        at += 4 + cnt;
    }
    EXPECT_EQ((int)at, n);
}

// ---- cipher ----

struct Cipher : ::testing::Test {
    void SetUp() override
    {
        bd_set_cipher_ops(&kXor);
        g_units.clear();
    }
    void TearDown() override { bd_set_cipher_ops(nullptr); }
    static std::string plain(const std::string &stored, u64 abs) { return xor_text(stored, abs); }
};

TEST_F(Cipher, UnitsCountFromTheDeviceStart)
{
    file_t f(65536);
    for (u64 base : {0ull, 4096ull}) {
        handle_t h(f.fd, {.dev_type = 2, .base = base}, make_drv(BD_DRV_FILE, false, true));
        h.dev->cipher = (cipher_bs_t *)&h; // any non-NULL context
        g_units.clear();
        std::string buf(4096, '\0');
        ASSERT_EQ(bd_pread(h.dev, buf.data(), 4096, 8192 - (i64)base), 4096);
        EXPECT_EQ(g_units, (std::vector<u64>{16, 17, 18, 19, 20, 21, 22, 23}));
        EXPECT_EQ(buf, plain(f.data.substr(8192, 4096), 8192));
        h.dev->cipher = nullptr;
    }
}

TEST_F(Cipher, UnalignedRequestsAreRefusedBeforeTheDriver)
{
    file_t f(65536);
    handle_t h(f.fd, {.dev_type = 2}, make_drv(BD_DRV_FILE, false, true));
    h.dev->cipher = (cipher_bs_t *)&h;
    struct {
        i64 off;
        u32 len;
        const char *msg;
    } cases[] = {{0, 100, "len=100 crypt must 512 alignment"},
                 {256, 512, "offset=256 crypt must 512 alignment"}};
    for (auto &c : cases) {
        h.fake.calls.clear();
        std::string buf(c.len, 'x');
        EXPECT_EQ(bd_pread(h.dev, buf.data(), c.len, c.off), -1);
        EXPECT_STREQ(h.dev->err.message, c.msg);
        EXPECT_EQ(buf, std::string(c.len, 'x')) << "a refused read handed out bytes";
        EXPECT_EQ(bd_pwrite(h.dev, buf.data(), c.len, c.off), -1);
        EXPECT_EQ(h.dev->err.code, VERR_INVALID_PARAMETER);
        EXPECT_TRUE(h.fake.calls.empty());
    }
    h.dev->own_seek = 1;
    EXPECT_EQ(bd_crypt_check(h.dev, 512, -1), -1);
    EXPECT_STREQ(h.dev->err.message, "offset=-1 crypt must 512 alignment");
    h.dev->cipher = nullptr;
}

TEST_F(Cipher, WriteLeavesCiphertextInBufferAndOnDevice)
{
    file_t f(65536);
    handle_t h(f.fd, {.dev_type = 2, .base = 512}, make_drv(BD_DRV_FILE, false, true));
    h.dev->cipher = (cipher_bs_t *)&h;
    const std::string text = random_bytes(1024, 8);
    std::string buf = text;
    ASSERT_EQ(bd_pwrite(h.dev, buf.data(), 1024, 512), 1024);
    EXPECT_EQ(buf, plain(text, 1024));
    EXPECT_EQ(file_bytes(f.path, 1024, 1024), buf);
    std::string back(1024, '\0');
    ASSERT_EQ(bd_pread(h.dev, back.data(), 1024, 512), 1024);
    EXPECT_EQ(back, text);
    h.dev->cipher = nullptr;
}

TEST_F(Cipher, ChainedIoGoesThroughTheCipherOrIsRefused)
{
    file_t f(65536);
    handle_t h(f.fd, {.dev_type = 2, .base = 4096}, make_drv(BD_DRV_FILE, false, true));
    h.dev->cipher = (cipher_bs_t *)&h;
    std::string req(8, '\0');
    i32 d = 512;
    u32 l = 1024;
    req.append((const char *)&d, 4).append((const char *)&l, 4);
    std::string data = random_bytes(1024, 9);
    std::string wreq = req + data;
    std::string results(64, '\0');
    ASSERT_GT(bd_chain_write(h.dev, wreq.data(), (u32)wreq.size(), results.data(), 64), 0);
    EXPECT_EQ(wreq.substr(16), data) << "the request was enciphered in place";
    EXPECT_EQ(file_bytes(f.path, 4608, 1024), plain(data, 4608));
    std::string reply(2048, '\0');
    int n = bd_chain_read(h.dev, req.data(), (u32)req.size(), reply.data(), 2048);
    ASSERT_EQ(n, 4 + 1024);
    EXPECT_EQ(reply.substr(4, 1024), data);
    // An item that is not whole units is not served.
    l = 100;
    memcpy(req.data() + 12, &l, 4);
    EXPECT_EQ(bd_chain_read(h.dev, req.data(), (u32)req.size(), reply.data(), 2048), -1);
    EXPECT_STREQ(h.dev->err.message, "len=100 crypt must 512 alignment");
    h.dev->cipher = nullptr;
}

// ---- bd_pread_buf ----

TEST(PreadBuf, ReturnsWhatItReallyRead)
{
    file_t f(1300);
    handle_t h(f.fd, {.dev_type = 2}, make_drv(BD_DRV_FILE, false, true));
    struct {
        i64 off;
        u32 len;
        int got;
        size_t calls;
    } cases[] = {{0, 700, 700, 2}, {510, 4, 4, 2}, {1000, 700, 300, 2}, {1300, 10, 0, 1}};
    for (auto &c : cases) {
        h.fake.calls.clear();
        std::string buf(c.len, 'x');
        ASSERT_EQ(bd_pread_buf(h.dev, buf.data(), c.len, c.off), c.got);
        EXPECT_EQ(buf.substr(0, c.got), file_bytes(f.path, c.off, c.got));
        EXPECT_EQ(buf.substr(c.got), std::string(c.len - c.got, 'x'));
        EXPECT_EQ(h.fake.calls.size(), c.calls);
        for (const call_t &k : h.fake.calls)
            EXPECT_EQ(k.len, 512u);
    }
    EXPECT_EQ(bd_pread_buf(h.dev, f.data.data(), 10, -1), -1);
    EXPECT_EQ(h.dev->err.code, VERR_INVALID_PARAMETER);
}

// ---- writes refused, packed path ----

TEST(Write, RefusedWithoutWriteSlotOrOnReadOnlyHandle)
{
    file_t f(4096);
    handle_t ro_drv(f.fd, {}, make_drv(BD_DRV_VDI, false, false));
    char b[512] = {};
    EXPECT_EQ(bd_pwrite(ro_drv.dev, b, 512, 0), -1);
    EXPECT_EQ(ro_drv.dev->err.code, VERR_NOT_IMPLEMENTED);
    EXPECT_EQ(bd_pwritez(ro_drv.dev, b, 512, 0, 0), -1);
    handle_t ro(f.fd, {}, make_drv(BD_DRV_MEM, false, true));
    ro.dev->read_only = 1;
    EXPECT_EQ(bd_pwrite(ro.dev, b, 512, 0), -1);
    EXPECT_TRUE(ro_drv.fake.calls.empty());
    EXPECT_TRUE(ro.fake.calls.empty());
    EXPECT_EQ(kp_test::read_file(f.path), f.data);
}

TEST(Packed, FlagsOnlyWhereBothDriversCanMoveRecords)
{
    file_t a(8192, 1), b(8192, 2);
    struct {
        const char *what;
        u32 ps, pd;
        bool slots;
        bool cipher;
        u32 ok;
    } cases[] = {
        {"same pack type", 1, 1, true, false, 1},   {"one not packed", 1, 0, true, false, 0},
        {"different types", 1, 2, true, false, 0},  {"no packed slots", 1, 1, false, false, 0},
        {"enciphered source", 1, 1, true, true, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        handle_t src(a.fd, {}, make_drv(BD_DRV_FILE, c.slots, true));
        handle_t dst(b.fd, {}, make_drv(BD_DRV_FILE, c.slots, true));
        src.fake.pack_type = c.ps;
        dst.fake.pack_type = c.pd;
        if (c.cipher)
            src.dev->cipher = (cipher_bs_t *)&src;
        bd_pack_match_t rec{};
        ASSERT_EQ(bd_pack_match(src.dev, dst.dev, &rec), 0);
        EXPECT_EQ(rec.ok, c.ok);
        EXPECT_EQ(src.dev->readz, c.ok);
        EXPECT_EQ(dst.dev->writez, c.ok);
        src.dev->cipher = nullptr;
        bd_pack_reset(src.dev, dst.dev);
        EXPECT_EQ(src.dev->readz + dst.dev->writez, 0);
    }
}

TEST(Packed, FlagWithoutSlotTakesThePlainPath)
{
    file_t f(8192);
    handle_t h(f.fd, {.dev_type = 5}, make_drv(BD_DRV_KPZ, false, true));
    h.dev->readz = 1;
    h.dev->writez = 1;
    std::string buf(100, '\0');
    ASSERT_EQ(bd_preadz(h.dev, buf.data(), 100, 0, 10), 100);
    EXPECT_EQ(buf, f.data.substr(10, 100));
    ASSERT_EQ(bd_pwritez(h.dev, buf.data(), 100, 0, 1000), 100);
    EXPECT_EQ(file_bytes(f.path, 1000, 100), buf);
}

} // namespace
