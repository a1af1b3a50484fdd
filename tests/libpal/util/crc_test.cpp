// CRCs against their check values and against python3 (zlib, crcmod) on the
// same bytes, on both the SSE4.2 and the table-driven CRC-32C paths.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "libpal/hash/crc.h"
#include "libpal/hash/hash_accel.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

std::string tmp_path(const std::string &name)
{
    const char *dir = getenv("KP_TEST_TMP");
    std::string d = dir && *dir ? dir : "/tmp";
    std::string mk = "mkdir -p '" + d + "'";
    if (system(mk.c_str()) != 0)
        d = "/tmp";
    return d + "/crc_" + std::to_string(getpid()) + "_" + name;
}

std::string run(const std::string &cmd)
{
    return kp_test::sh_raw(cmd);
}

std::vector<u8> random_bytes(size_t n, u32 seed)
{
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    for (auto &b : v)
        b = u8(rng());
    return v;
}

// Values of python3's zlib and crcmod over the file: one hex value per line,
// in the order crc8, crc16 (byte-swapped UMTS), crc32, crc32c, crc64.
std::vector<u64> python_crcs(const std::vector<u8> &data)
{
    std::string path = tmp_path("in.bin");
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!f)
        return {};
    if (!data.empty())
        fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    std::string py =
        "import sys,zlib,crcmod,crcmod.predefined\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "c16=crcmod.mkCrcFun(0x18005,initCrc=0,rev=False,xorOut=0)(d)\n"
        "print('%x'%crcmod.mkCrcFun(0x107,initCrc=0,rev=False,xorOut=0)(d))\n"
        "print('%x'%(((c16&0xff)<<8)|(c16>>8)))\n"
        "print('%x'%zlib.crc32(d))\n"
        "print('%x'%crcmod.predefined.mkCrcFun('crc-32c')(d))\n"
        "print('%x'%crcmod.mkCrcFun(0x1AD93D23594C935A9,initCrc=0,rev=True,xorOut=0)(d))\n";
    std::string out = run("/usr/bin/python3 -c \"" + py + "\" '" + path + "'");
    unlink(path.c_str());
    std::vector<u64> v;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        v.push_back(strtoull(out.substr(pos, nl - pos).c_str(), nullptr, 16));
        pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    return v;
}

struct CrcCase {
    const char *name;
    u64 (*fn)(const void *, u32, u64);
    u64 check; // of "123456789" from 0
    int ref;   // index into python_crcs
};

const CrcCase kCrcs[] = {
    {"crc8", [](const void *d, u32 n, u64 c) -> u64 { return hash_crc8(d, n, u8(c)); }, 0xF4, 0},
    {"crc16", [](const void *d, u32 n, u64 c) -> u64 { return hash_crc16(d, n, u16(c)); }, 0xE8FE,
     1},
    {"crc32", [](const void *d, u32 n, u64 c) -> u64 { return hash_crc32(d, n, u32(c)); },
     0xCBF43926, 2},
    {"crc32c_sw", [](const void *d, u32 n, u64 c) -> u64 { return hash_crc32c_sw(d, n, u32(c)); },
     0xE3069283, 3},
    {"crc32c", [](const void *d, u32 n, u64 c) -> u64 { return hash_crc32c(d, n, u32(c)); },
     0xE3069283, 3},
    {"crc64", [](const void *d, u32 n, u64 c) -> u64 { return hash_crc64(d, n, c); },
     0xE9C6D914C4B8D9CAull, 4},
};

// Runs the body once on the accelerated paths and once forced portable.
class CrcPaths : public ::testing::TestWithParam<int>
{
  protected:
    void SetUp() override { prev_ = hash_accel_force_portable(GetParam()); }
    void TearDown() override { hash_accel_force_portable(prev_); }
    int prev_ = 0;
};

TEST_P(CrcPaths, CheckValuesAndEverySplit)
{
    const char *check = "123456789";
    for (const auto &c : kCrcs) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fn(check, 9, 0), c.check);
        for (u32 k = 0; k <= 9; k++)
            EXPECT_EQ(c.fn(check + k, 9 - k, c.fn(check, k, 0)), c.check) << "split " << k;
    }
    EXPECT_EQ(hash_crc32c("test", 4, 0), 0x86A072C0u);
    EXPECT_EQ(hash_crc32c_sw("test", 4, 0), 0x86A072C0u);
}

TEST_P(CrcPaths, MatchPythonOnBoundariesAndUnevenPieces)
{
    // Lengths around the 8-byte words and the 3 x 256 / 3 x 8192 stream
    // blocks of the SSE4.2 path, and a few MiB.
    const size_t lens[] = {0,    1,    7,    8,     9,     767,   768,   769,
                           1535, 1536, 1537, 24575, 24576, 24577, 65536, 3 * 1048576 + 13};
    for (size_t len : lens) {
        SCOPED_TRACE("len " + std::to_string(len));
        std::vector<u8> data = random_bytes(len, u32(len) + 7);
        std::vector<u64> ref = python_crcs(data);
        ASSERT_EQ(ref.size(), 5u);
        for (const auto &c : kCrcs) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.fn(data.data(), u32(len), 0), ref[size_t(c.ref)]);
            // Uneven pieces, also starting at odd addresses.
            std::mt19937 rng{u32(len)};
            u64 v = 0;
            size_t off = 0;
            while (off < len) {
                size_t piece = std::min<size_t>(len - off, rng() % 40000 + 1);
                v = c.fn(data.data() + off, u32(piece), v);
                off += piece;
            }
            EXPECT_EQ(v, ref[size_t(c.ref)]);
        }
    }
}

TEST_P(CrcPaths, Crc32cEntryAgreesWithTablesAtEveryAlignment)
{
    std::vector<u8> data = random_bytes(4 * 8192 + 64, 99);
    for (size_t off = 0; off < 16; off++) {
        for (size_t len :
             {size_t(0), size_t(5), size_t(100), size_t(3 * 256 + 3), size_t(3 * 8192 + off)}) {
            EXPECT_EQ(hash_crc32c(data.data() + off, u32(len), 0x1234567u),
                      hash_crc32c_sw(data.data() + off, u32(len), 0x1234567u))
                << "off " << off << " len " << len;
        }
    }
}

// The carry-less-multiply CRC-32 and CRC-64 against python3 (zlib, crcmod)
// at every start address of a 16-byte line and at lengths around its 64-byte
// and 16-byte steps, continuing from a non-zero value.
TEST(Crc, FoldedPathsMatchPythonAtEveryAlignment)
{
    std::mt19937 rng(5);
    std::vector<size_t> lens = {63, 64, 65, 79, 80, 81, 127, 128, 129, 143, 144, 191, 192, 4096};
    for (int i = 0; i < 6; i++)
        lens.push_back(64 + rng() % 20000);
    std::vector<u8> data = random_bytes(20000 + 64 + 16, 41);
    for (size_t len : lens) {
        for (size_t off = 0; off < 16; off++) {
            SCOPED_TRACE("len " + std::to_string(len) + " off " + std::to_string(off));
            std::vector<u8> piece(data.begin() + long(off), data.begin() + long(off + len));
            // Some cases against python, all against the tables.
            if ((len + off) % 16 == 0) {
                std::vector<u64> ref = python_crcs(piece);
                ASSERT_EQ(ref.size(), 5u);
                EXPECT_EQ(hash_crc32(data.data() + off, u32(len), 0), ref[2]);
                EXPECT_EQ(hash_crc64(data.data() + off, u32(len), 0), ref[4]);
            }
            u32 c32 = hash_crc32(data.data() + off, u32(len), 0xdeadbeefu);
            u64 c64 = hash_crc64(data.data() + off, u32(len), 0x0123456789abcdefull);
            int prev = hash_accel_force_portable(1);
            EXPECT_EQ(c32, hash_crc32(data.data() + off, u32(len), 0xdeadbeefu));
            EXPECT_EQ(c64, hash_crc64(data.data() + off, u32(len), 0x0123456789abcdefull));
            hash_accel_force_portable(prev);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, CrcPaths, ::testing::Values(0, 1),
                         [](const auto &info) { return info.param ? "portable" : "accelerated"; });

TEST(Crc, NullBufferIsACheckedAssertion)
{
    LogCapture cap;
    EXPECT_EQ(hash_crc8(nullptr, 4, 0x55), 0);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[data]: chk_assert failed")) << cap.dump();
}

TEST(Crc, Crc32Hex)
{
    EXPECT_STREQ(hash_crc32_hex("123456789", 9), "cbf43926");
    EXPECT_STREQ(hash_crc32_hex("", 0), "0");
    char buf[9];
    EXPECT_STREQ(hash_crc32_hex_buf("123456789", 9, buf, sizeof(buf)), "cbf43926");
    EXPECT_EQ(hash_crc32_hex_buf("123456789", 9, buf, 8), nullptr);
}

const char k_selftest_text[] = "Testing CRC32C Consistency:\n"
                               "  Input: \"test\"\n"
                               "  Expected CRC32C: 0x86A072C0\n"
                               "  Software CRC32C: 0x86A072C0\n"
                               "  [PASS] Software CRC matches expected.\n"
                               "  Hardware CRC32C: Not Available (Running Software Fallback)\n"
                               "  [PASS] Fallback CRC matches expected.\n"
                               "  Overall Result: PASS\n"
                               "\n";

TEST(Crc, SelfTestText)
{
    testing::internal::CaptureStdout();
    int ok = hash_crc32c_selftest();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(out, k_selftest_text);
}

// The same text for a caller that shows it elsewhere (a shell session):
// nothing reaches standard output, and a buffer too small gets nothing.
TEST(Crc, SelfTestTextIntoABuffer)
{
    char text[HASH_CRC32C_SELFTEST_SIZE];
    testing::internal::CaptureStdout();
    EXPECT_EQ(hash_crc32c_selftest_text(text, sizeof text), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_STREQ(text, k_selftest_text);
    EXPECT_EQ(hash_crc32c_selftest_text(text, sizeof k_selftest_text - 1), -1);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(hash_crc32c_selftest_text(text, sizeof k_selftest_text), 1);
}

} // namespace
