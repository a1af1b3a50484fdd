// kpz images: written by the library and the block driver, checked by an
// independent reader in Python (python3-lz4), and images written by that
// Python writer read back by the library.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libkpz/kpz.h"
#include "libkpz/kpz_data.h"
#include "libpack/zcomp.h"
#include "libpal/basic/pl_coding.h"
#include "support/mode_mover.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

constexpr u32 KiB = 1024;
constexpr u32 MiB = 1024 * 1024;
constexpr verr_t kHeadErr = (verr_t)-147;
constexpr verr_t kBabyErr = (verr_t)-148;

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

u64 file_size(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (u64)st.st_size : UINT64_MAX;
}

struct py_read_t {
    bool ok = false;
    std::string line; // "magic pack_type block_len file_len records table side"
    std::string plain;
};

// The independent reader's view of an image.
py_read_t py_read(const std::string &image, const std::string &scratch)
{
    py_read_t r;
    auto run = kp_test::run({"/usr/bin/python3", KP_KPZ_READ_PY, "read", image, scratch});
    r.ok = run.exited(0);
    r.line = run.out.substr(0, run.out.find('\n'));
    if (r.ok)
        r.plain = kp_test::read_file(scratch);
    return r;
}

// Every byte through kpz_pread in pieces of `chunk`.
std::string read_all(kpz_t *k, u32 chunk)
{
    std::string out;
    std::vector<char> buf(chunk);
    for (u64 off = 0;; off += chunk) {
        const int n = kpz_pread(k, (i64)off, buf.data(), chunk);
        EXPECT_GE(n, 0) << verror_msg(k->err);
        if (n <= 0)
            break;
        out.append(buf.data(), (size_t)n);
    }
    return out;
}

class Kpz : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(bd_init(nullptr), 0);
        libkpz_bd_init();
    }
    std::string path(const std::string &name = "img.kpz") const { return dir / name; }

    // A new image of `plain` written with the library in pieces of block_len.
    void write_image(const std::string &p, const std::string &plain, u32 block_len,
                     u32 pack_type = ZCOMP_ID_LZ4, bool finish = true)
    {
        ASSERT_TRUE(kp_test::write_file(p, ""));
        kpz_t *k = kpz_open(p.c_str(), OS_PF_RW, &err);
        ASSERT_NE(k, nullptr) << verror_msg(&err);
        ASSERT_EQ(kpz_is_new(k), 1);
        ASSERT_EQ(kpz_set_pack_type(k, pack_type), 0);
        ASSERT_EQ(kpz_set_block_len(k, block_len), 0);
        for (u64 at = 0; at < plain.size(); at += block_len) {
            const u32 n = (u32)std::min<u64>(block_len, plain.size() - at);
            ASSERT_EQ(kpz_pwrite(k, -1, plain.data() + at, n), (int)n) << verror_msg(&err);
        }
        if (finish) {
            ASSERT_GE(kpz_woff_cache_write_to_file(k), 0) << verror_msg(&err);
        }
        kpz_close(k);
    }

    // An image written by the Python writer.
    void py_write(const std::string &p, const std::string &plain, const char *magic, u32 pack_type,
                  u32 block_len, u32 off_blksize, bool table)
    {
        const std::string src = dir / "py_src";
        ASSERT_TRUE(kp_test::write_file(src, plain));
        std::vector<std::string> cmd = {"/usr/bin/python3",
                                        KP_KPZ_READ_PY,
                                        "write",
                                        src,
                                        p,
                                        magic,
                                        std::to_string(pack_type),
                                        std::to_string(block_len),
                                        std::to_string(off_blksize)};
        if (table)
            cmd.push_back("table");
        auto r = kp_test::run(cmd);
        ASSERT_TRUE(r.exited(0)) << r.out;
    }

    // Header field `at` of width 4 or 8 overwritten (little-endian image).
    void poke(const std::string &p, u64 at, u64 v, int width)
    {
        std::string s = kp_test::read_file(p);
        ASSERT_GE(s.size(), at + width);
        pl_put_uint(s.data() + at, width, false, v);
        ASSERT_TRUE(kp_test::write_file(p, s));
    }

    kp_test::TempDir dir{"kpz"};
    verror_t err{};
};

} // namespace

// Images the library writes, finished or still being written, read by the
// Python reader byte for byte as their source, and by the library in
// pieces that fall across blocks.
TEST_F(Kpz, PythonReaderReadsOurImagesExactly)
{
    struct {
        u32 block_len;
        u64 size;
        u32 pack_type;
        bool finish;
    } cases[] = {
        {64 * KiB, 1 * MiB + 1234, ZCOMP_ID_LZ4, true}, // short last record
        {64 * KiB, 1 * MiB, ZCOMP_ID_LZ4, true},        // whole records only
        {4 * KiB, 100 * KiB + 3, ZCOMP_ID_NONE, true},  // stored records, padding
        {1, 37, ZCOMP_ID_LZ4, true},                    // one byte per record
        {64 * KiB, 300 * KiB, ZCOMP_ID_LZ4, false},     // side file still there
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.block_len) + " " + std::to_string(c.size));
        const std::string plain = kp_test::kpz_stream(c.size, c.size, c.block_len);
        const std::string p = path();
        write_image(p, plain, c.block_len, c.pack_type, c.finish);
        const py_read_t r = py_read(p, dir / "plain");
        ASSERT_TRUE(r.ok) << r.line;
        EXPECT_TRUE(r.plain == plain);
        EXPECT_EQ(r.line.substr(0, 5), "KPZ1 ");
        // No index unit fits in these images: no table, and the side file
        // is gone once finished.
        EXPECT_EQ(exists(p + "_off"), !c.finish);
        for (u32 oflag : {OS_PF_RO, OS_PF_RW}) {
            kpz_t *k = kpz_open(p.c_str(), oflag, &err);
            ASSERT_NE(k, nullptr) << verror_msg(&err);
            EXPECT_EQ(kpz_size(k), c.size);
            for (u32 chunk : {c.block_len, 1000u, 3 * c.block_len + 7})
                EXPECT_TRUE(read_all(k, chunk) == plain) << chunk;
            kpz_close(k);
        }
        unlink((p + "_off").c_str());
    }
}

// Images with 1 MiB records: the side file gets an entry for the records at
// 128 MiB and 256 MiB and no other; finishing turns it into the table.
TEST_F(Kpz, IndexEntriesAtEachIndexUnit)
{
    const std::string p = path();
    ASSERT_TRUE(kp_test::write_file(p, ""));
    kpz_t *k = kpz_open(p.c_str(), OS_PF_RW, &err);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(kpz_set_block_len(k, MiB), 0);
    std::string zeros(MiB, '\0');
    std::vector<u64> starts;
    for (u32 i = 0; i < 300; i++) {
        zeros[0] = (char)i;
        starts.push_back(k->wpos == 0 ? KPZ_HEAD_SIZE : k->wpos);
        ASSERT_EQ(kpz_pwrite(k, -1, zeros.data(), MiB), (int)MiB);
    }
    const std::string side = kp_test::read_file(p + "_off");
    ASSERT_EQ(side.size(), 16u + 2 * 8);
    EXPECT_EQ(pl_get_le64(side.data() + 16), starts[128]);
    EXPECT_EQ(pl_get_le64(side.data() + 24), starts[256]);
    EXPECT_EQ(kpz_woff_cache_write_to_file(k), 0);
    kpz_close(k);
    EXPECT_FALSE(exists(p + "_off"));

    const std::string img = kp_test::read_file(p);
    const u64 table = pl_get_le64(img.data() + KPZ_OFF_OFF_CACHE);
    ASSERT_EQ(table, img.size() - 8 - 16);
    EXPECT_EQ(pl_get_le32(img.data() + table), 16u | KPZ_TABLE_BIT);
    EXPECT_EQ(pl_get_le32(img.data() + img.size() - 4), 16u | KPZ_TABLE_BIT);
    EXPECT_EQ(pl_get_le64(img.data() + table + 4), starts[128]);
    const py_read_t r = py_read(p, "/dev/null");
    ASSERT_TRUE(r.ok) << r.line;
    EXPECT_EQ(r.line, "KPZ1 1 1048576 314572800 300 2 -1");
}

// Images of the Python writer (either byte order, small index units, with
// and without a table) read back exactly by random reads, read-only (the
// offset cache from the table) and read-write (walks).
TEST_F(Kpz, PythonWrittenImagesReadBackAtRandomOffsets)
{
    struct {
        const char *magic;
        u32 pack_type;
        u32 block_len;
        u32 off_blksize;
        bool table;
    } cases[] = {
        {"KPZ1", 1, 4096, 3 * 4096, true},
        {"KPZ0", 1, 4096, 3 * 4096, true},
        {"KPZ0", 0, 1000, 4500, true}, // unit 4000: not a multiple of the interval
        {"KPZ1", 1, 4096, 2 * 4096, false},
    };
    const std::string plain = kp_test::kpz_stream(7, 200 * KiB + 77, 4096);
    std::mt19937 rng(5);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.magic) + " " + std::to_string(c.block_len));
        const std::string p = path();
        py_write(p, plain, c.magic, c.pack_type, c.block_len, c.off_blksize, c.table);
        for (u32 oflag : {OS_PF_RO, OS_PF_RW}) {
            kpz_t *k = kpz_open(p.c_str(), oflag, &err);
            ASSERT_NE(k, nullptr) << verror_msg(&err);
            EXPECT_EQ(k->head.off_cache != 0, c.table);
            std::vector<char> buf(20000);
            for (int i = 0; i < 200; i++) {
                const u64 off = rng() % (plain.size() + 100);
                const u32 n = rng() % 20000;
                const int got = kpz_pread(k, (i64)off, buf.data(), n);
                const u64 want = off >= plain.size() ? 0 : std::min<u64>(n, plain.size() - off);
                ASSERT_EQ(got, (int)want) << off << " " << n << " " << verror_msg(&err);
                ASSERT_EQ(memcmp(buf.data(), plain.data() + off, want), 0) << off << " " << n;
            }
            if (oflag == OS_PF_RO && c.table) {
                EXPECT_EQ(kpz_off_cache_check(k), 0);
            }
            kpz_close(k);
        }
        // A writable open of a finished image appends nothing behind its table.
        kpz_t *k = kpz_open(p.c_str(), OS_PF_RW, &err);
        ASSERT_NE(k, nullptr);
        if (c.table) {
            EXPECT_EQ(kpz_pwrite(k, -1, "x", 1), -1);
            EXPECT_EQ(err.code, VERR_WRITE_PROTECT);
        }
        kpz_close(k);
    }
}

// Headers the library refuses, and the ones it takes with a field ignored;
// nothing is sized by a field before it is bounded.
TEST_F(Kpz, HeaderFieldsAreBounded)
{
    const std::string plain = kp_test::kpz_stream(3, 10000, 4096);
    struct {
        const char *name;
        u64 at; // header field, or UINT64_MAX: cut the file to `value` bytes
        u64 value;
        int width;
        verr_t code;        // 0: opens
        verr_t rw_code = 0; // of a writable open, when it differs
    } cases[] = {
        {"40 bytes", UINT64_MAX, 40, 0, kHeadErr},
        {"bad magic", 0, 0x325a504b, 4, VERR_INVALID_MAGIC}, // "KPZ2"
        {"block_len 0", KPZ_OFF_BLOCK_LEN, 0, 4, kHeadErr},
        {"block_len 128 MiB", KPZ_OFF_BLOCK_LEN, 0x8000000, 4, kHeadErr},
        {"block_len 1 GiB", KPZ_OFF_BLOCK_LEN, 0x40000000, 4, kHeadErr},
        {"interval below a block", KPZ_OFF_OFF_BLKSIZE, 100, 4, kHeadErr},
        {"table past the end", KPZ_OFF_OFF_CACHE, 1 << 20, 8, 0},
        {"table inside the header", KPZ_OFF_OFF_CACHE, 8, 8, 0},
        {"huge length, block of 1, interval 1", KPZ_OFF_FILE_LEN, 1ull << 62, 8, 0, kBabyErr},
        {"length beyond the records", KPZ_OFF_FILE_LEN, 5 * 4096, 8, 0, kBabyErr},
        {"block of 100 MiB, default interval", KPZ_OFF_BLOCK_LEN, 100 * MiB, 4, 0, kBabyErr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path();
        py_write(p, plain, "KPZ1", 1, 4096, 8192, false);
        if (c.at == UINT64_MAX) {
            ASSERT_EQ(truncate(p.c_str(), (off_t)c.value), 0);
        } else {
            poke(p, c.at, c.value, c.width);
            if (strncmp(c.name, "huge", 4) == 0) {
                poke(p, KPZ_OFF_BLOCK_LEN, 1, 4);
                poke(p, KPZ_OFF_OFF_BLKSIZE, 1, 4);
            }
            if (strncmp(c.name, "block of", 8) == 0)
                poke(p, KPZ_OFF_OFF_BLKSIZE, 0, 4);
        }
        for (u32 oflag : {OS_PF_RO, OS_PF_RW}) {
            err = {};
            const std::string before = kp_test::read_file(p);
            kpz_t *k = kpz_open(p.c_str(), oflag, &err);
            const verr_t want = oflag == OS_PF_RW && c.rw_code != 0 ? c.rw_code : c.code;
            if (want != 0) {
                EXPECT_EQ(k, nullptr);
                EXPECT_EQ(err.code, want) << verror_msg(&err);
                // A refused image is left as it was.
                EXPECT_TRUE(kp_test::read_file(p) == before);
                continue;
            }
            ASSERT_NE(k, nullptr) << verror_msg(&err);
            EXPECT_EQ(k->head.off_cache, 0u);
            // The offset cache is no larger than the file has room for.
            EXPECT_LE(k->oc.capacity, file_size(p) / 8 + 1);
            char buf[4096];
            if (c.rw_code == 0) {
                EXPECT_EQ(kpz_pread(k, 0, buf, sizeof buf), (int)sizeof buf);
                EXPECT_EQ(memcmp(buf, plain.data(), sizeof buf), 0);
            } else {
                // The records do not hold what the header says.
                EXPECT_EQ(kpz_pread(k, (i64)kpz_size(k) - 10, buf, sizeof buf), -1);
            }
            // A reader's buffers are no larger than the image and the file.
            if (oflag == OS_PF_RO) {
                EXPECT_LE(k->blk_cap, std::max<u64>(kpz_size(k), 1));
                EXPECT_LE(k->pack_cap, file_size(p));
            }
            kpz_close(k);
        }
    }
}

// A table whose framing words differ makes a read-only open fail; a side
// file of another image is refused by a writable open that reuses it.
TEST_F(Kpz, BrokenTableAndForeignSideFile)
{
    const std::string plain = kp_test::kpz_stream(4, 12 * 4096, 4096);
    const std::string p = path();
    py_write(p, plain, "KPZ1", 1, 4096, 8192, true);
    const u64 size = file_size(p);
    poke(p, size - 4, (KPZ_TABLE_BIT | 8) + 8, 4);
    kpz_t *k = kpz_open(p.c_str(), OS_PF_RO, &err);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(err.code, VERR_NO_MEMORY);

    const std::string q = path("q.kpz");
    py_write(q, plain, "KPZ1", 1, 4096, 8192, false);
    ASSERT_TRUE(kp_test::write_file(q + "_off", std::string(16, 'g')));
    k = kpz_open(q.c_str(), OS_PF_RW | OS_PF_APPEND, &err);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(err.code, kHeadErr);
    // Without APPEND the side file starts afresh, with the records' entries.
    k = kpz_open(q.c_str(), OS_PF_RW, &err);
    ASSERT_NE(k, nullptr) << verror_msg(&err);
    kpz_close(k);
    const py_read_t r = py_read(q, dir / "plain");
    ASSERT_TRUE(r.ok) << r.line;
    EXPECT_EQ(r.line, "KPZ1 1 4096 49152 12 -1 5");
}

// The rules of appending.
TEST_F(Kpz, AppendsOnlyAtTheEnd)
{
    const std::string p = path();
    ASSERT_TRUE(kp_test::write_file(p, ""));
    kpz_t *k = kpz_open(p.c_str(), OS_PF_RW, &err);
    ASSERT_NE(k, nullptr);
    const std::string b = kp_test::kpz_block(1, 0, 4096);
    // No block length yet.
    EXPECT_EQ(kpz_pwrite(k, -1, b.data(), 100), -1);
    EXPECT_EQ(kpz_set_block_len(k, 0x8000000), -1);
    ASSERT_EQ(kpz_set_block_len(k, 4096), 0);
    EXPECT_EQ(kpz_pwrite(k, -1, b.data(), 0), 0);
    EXPECT_EQ(file_size(p), 0u); // nothing written yet
    ASSERT_EQ(kpz_pwrite(k, 0, b.data(), 4096), 4096);
    EXPECT_EQ(kpz_set_block_len(k, 8192), -1);
    EXPECT_EQ(kpz_set_pack_type(k, ZCOMP_ID_NONE), -1);

    struct {
        i64 off;
        u32 n;
        u32 z; // kpz_pwritez's packed length, 0: kpz_pwrite
        verr_t code;
        const char *text;
    } bad[] = {
        {0, 4096, 0, VERR_INVALID_PARAMETER, "Only supports tail write data"},
        {8192, 4096, 0, VERR_INVALID_PARAMETER, "Only supports tail write data"},
        {4096, 4097, 0, VERR_INVALID_PARAMETER, nullptr},
        {4096, 4096, 8193, VERR_INVALID_PARAMETER, nullptr},
        {4096, 4096, 0x80000010u, VERR_INVALID_PARAMETER, nullptr},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(std::to_string(c.off) + " " + std::to_string(c.n) + " " + std::to_string(c.z));
        std::string big(9000, 'x');
        const int rc = c.z == 0 ? kpz_pwrite(k, c.off, big.data(), c.n)
                                : kpz_pwritez(k, c.off, big.data(), c.n, c.z);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err.code, c.code);
        if (c.text != nullptr) {
            EXPECT_STREQ(verror_msg(&err), c.text);
        }
    }
    // A record packed by the caller.
    std::string packed(8192, '\0');
    zcomp_t zc{};
    zc.id = ZCOMP_ID_LZ4;
    ASSERT_EQ(zcomp_open_ex(&zc), 0);
    const std::string b1 = kp_test::kpz_block(1, 1, 4096);
    const int z = sdcomp_pack(&zc, b1.data(), 4096, packed.data(), 8192);
    zcomp_close_ex(&zc);
    ASSERT_GT(z, 0);
    ASSERT_EQ(kpz_pwritez(k, 4096, packed.data(), 4096, (u32)z), 4096);
    // A short record: the header holds the new length at once, then no more.
    ASSERT_EQ(kpz_pwrite(k, -1, b.data(), 10), 10);
    EXPECT_EQ(pl_get_le64(kp_test::read_file(p).data() + KPZ_OFF_FILE_LEN), 8202u);
    EXPECT_EQ(kpz_file_type(k), KPZ_FILE_TYPE_CLOSED);
    EXPECT_EQ(kpz_pwrite(k, -1, b.data(), 10), -1);
    EXPECT_EQ(err.code, VERR_WRITE_PROTECT);
    EXPECT_EQ(kpz_set_offset(k, 9000), -1);
    EXPECT_STREQ(verror_msg(&err), "Offset cannot be greater than file length");
    EXPECT_EQ(kpz_sync(k), 1);
    kpz_close(k);
    const py_read_t r = py_read(p, dir / "plain");
    ASSERT_TRUE(r.ok) << r.line;
    EXPECT_TRUE(r.plain == b + b1 + b.substr(0, 10));
}

// A new image left alone stays an empty file; truncation to 0 starts a new
// image through the same handle; other lengths are not supported.
TEST_F(Kpz, NewImageAndTruncation)
{
    const std::string p = path();
    ASSERT_TRUE(kp_test::write_file(p, ""));
    kpz_t *k = kpz_open(p.c_str(), OS_PF_RW, &err);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(kpz_set_block_len(k, 4096), 0);
    EXPECT_EQ(kpz_woff_cache_write_to_file(k), 0);
    kpz_close(k);
    EXPECT_EQ(file_size(p), 0u);
    EXPECT_FALSE(exists(p + "_off"));

    const std::string plain = kp_test::kpz_stream(9, 20000, 4096);
    write_image(p, plain, 4096, ZCOMP_ID_LZ4, false);
    k = kpz_open(p.c_str(), OS_PF_RW, &err);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(kpz_truncate(k, 5), 0);
    EXPECT_EQ(err.code, VERR_NOT_IMPLEMENTED);
    ASSERT_EQ(kpz_truncate(k, 0), 1);
    EXPECT_EQ(file_size(p), 0u);
    EXPECT_EQ(kpz_size(k), 0u);
    EXPECT_EQ(kpz_is_new(k), 1);
    ASSERT_EQ(kpz_set_block_len(k, 1000), 0);
    const std::string again = kp_test::kpz_stream(10, 2500, 1000);
    for (u32 at = 0; at < again.size(); at += 1000)
        ASSERT_EQ(kpz_pwrite(k, -1, again.data() + at, std::min<u32>(1000, again.size() - at)),
                  (int)std::min<u32>(1000, again.size() - at));
    kpz_close(k);
    const py_read_t r = py_read(p, dir / "plain");
    ASSERT_TRUE(r.ok) << r.line;
    EXPECT_TRUE(r.plain == again);
}

// Reads across blocks, at and near the end, of a bad record, and packed
// reads into a buffer too small for the record.
TEST_F(Kpz, ReadCases)
{
    const u32 bl = 4096;
    const std::string plain = kp_test::kpz_stream(11, 5 * bl + 300, bl);
    const std::string p = path();
    write_image(p, plain, bl);
    kpz_t *k = kpz_open(p.c_str(), OS_PF_RO, &err);
    ASSERT_NE(k, nullptr);
    const u64 end = plain.size();
    struct {
        u64 off;
        u32 n;
        int want;
    } cases[] = {
        {bl - 10, bl + 20, (int)bl + 20}, // head, one whole block, tail
        {0, 3 * bl, 3 * (int)bl},
        {5, 10, 10},
        {end, 100, 0},
        {end - 50, 100, 50},
        {end + 1, 100, 0},
        {5 * bl, 300, 300}, // the short last block alone
        {2 * bl + 1, 3 * bl + 299, 3 * (int)bl + 299},
    };
    std::vector<char> buf(8 * bl);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.off) + " " + std::to_string(c.n));
        ASSERT_EQ(kpz_pread(k, (i64)c.off, buf.data(), c.n), c.want) << verror_msg(&err);
        if (c.want > 0) {
            EXPECT_EQ(memcmp(buf.data(), plain.data() + c.off, (size_t)c.want), 0);
        }
    }
    // The position follows the reads.
    ASSERT_EQ(kpz_set_offset(k, 100), 0);
    ASSERT_EQ(kpz_pread(k, -1, buf.data(), 50), 50);
    EXPECT_EQ(kpz_get_offset(k), 150u);
    u32 z = 0;
    EXPECT_EQ(kpz_preadz(k, bl, buf.data(), 10, &z), -1);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(kpz_preadz(k, 7, buf.data(), 2 * bl, &z), -1);
    ASSERT_EQ(kpz_preadz(k, bl, buf.data(), 2 * bl, &z), (int)bl);
    EXPECT_GT(z, 0u);
    kpz_close(k);

    // A record length of 0, and one beyond two blocks.
    const std::string img = kp_test::read_file(p);
    const u32 z0 = pl_get_le32(img.data() + KPZ_HEAD_SIZE);
    const u64 second = KPZ_HEAD_SIZE + 8 + ((z0 + 3) & ~3u);
    for (u32 word : {0u, 2 * bl + 1}) {
        poke(p, second, word, 4);
        k = kpz_open(p.c_str(), OS_PF_RO, &err);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(kpz_pread(k, bl, buf.data(), bl), -1);
        EXPECT_EQ(err.code, word == 0 ? VERR_DEV_IO_ERROR : kBabyErr);
        EXPECT_EQ(kpz_pread(k, 3 * bl, buf.data(), bl), -1);
        kpz_close(k);
    }
    // A trailing length word that differs from the leading one.
    const u32 z1 = pl_get_le32(img.data() + second);
    poke(p, second, z1, 4);
    poke(p, second + 4 + ((z1 + 3) & ~3u), z1 + 1, 4);
    k = kpz_open(p.c_str(), OS_PF_RO, &err);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(kpz_pread(k, 0, buf.data(), 2 * bl), -1);
    EXPECT_EQ(err.code, kBabyErr);
    kpz_close(k);
}

// Appending to a big-endian image keeps its byte order: the Python reader
// reads the old and the new records, and the side file, in that order.
TEST_F(Kpz, AppendsToABigEndianImage)
{
    const std::string plain = kp_test::kpz_stream(31, 8 * 1024, 1024);
    const std::string p = path();
    py_write(p, plain, "KPZ0", 1, 1024, 2048, false);
    kpz_t *k = kpz_open(p.c_str(), OS_PF_RW, &err);
    ASSERT_NE(k, nullptr) << verror_msg(&err);
    const std::string more = kp_test::kpz_stream(32, 3 * 1024 + 5, 1024);
    for (u32 at = 0; at < more.size(); at += 1024) {
        const u32 n = std::min<u32>(1024, (u32)more.size() - at);
        ASSERT_EQ(kpz_pwrite(k, -1, more.data() + at, n), (int)n) << verror_msg(&err);
    }
    kpz_close(k);
    const py_read_t r = py_read(p, dir / "plain");
    ASSERT_TRUE(r.ok) << r.line;
    EXPECT_TRUE(r.plain == plain + more);
    // Records 2, 4, ... 10 start an index unit of 2 KiB.
    EXPECT_EQ(r.line, "KPZ0 1 1024 11269 12 -1 5");
}

// A writer that died leaves whole records behind a stale length and a torn
// last record: a writable open keeps every whole record, cuts the rest, and
// the writer goes on to a complete image.
TEST_F(Kpz, WritableOpenRecoversAfterAWriterDied)
{
    const u32 bl = 4096;
    const std::string plain = kp_test::kpz_stream(12, 10 * bl + 5, bl);
    const std::string p = path();
    // The header's length stays 0: the handle is never closed.
    {
        ASSERT_TRUE(kp_test::write_file(p, ""));
        kpz_t *k = kpz_open(p.c_str(), OS_PF_RW, &err);
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(kpz_set_block_len(k, bl), 0);
        for (u32 i = 0; i < 6; i++)
            ASSERT_EQ(kpz_pwrite(k, -1, plain.data() + i * bl, bl), (int)bl);
        const std::string img = kp_test::read_file(p);
        EXPECT_EQ(pl_get_le64(img.data() + KPZ_OFF_FILE_LEN), 0u);
        // Half of a seventh record.
        ASSERT_TRUE(kp_test::write_file(p, img + img.substr(KPZ_HEAD_SIZE, 1000)));
        write_cache_info_close(&k->wc);
        k->len_dirty = 0;
        kpz_close(k);
    }
    kpz_t *k = kpz_open(p.c_str(), OS_PF_RW, &err);
    ASSERT_NE(k, nullptr) << verror_msg(&err);
    EXPECT_EQ(kpz_size(k), 6u * bl);
    for (u64 at = 6 * bl; at < plain.size(); at += bl)
        ASSERT_EQ(kpz_pwrite(k, -1, plain.data() + at, std::min<u64>(bl, plain.size() - at)),
                  (int)std::min<u64>(bl, plain.size() - at));
    kpz_close(k);
    const py_read_t r = py_read(p, dir / "plain");
    ASSERT_TRUE(r.ok) << r.line;
    EXPECT_TRUE(r.plain == plain);
}

// A writer process killed at random points: every reopen shows a whole
// image holding a prefix of the stream, at least the writes that finished,
// and the writer resumed from there finishes an image the Python reader
// reads as the whole stream.
TEST_F(Kpz, KilledWriterLeavesAConsistentImage)
{
    const u32 bl = 16 * KiB;
    const u64 total = 64 * bl + 123;
    std::mt19937 rng(4242);
    u32 kills = 0;
    for (u32 run = 0; run < 8; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string p = path("run" + std::to_string(run) + ".kpz");
        const std::string plain = kp_test::kpz_stream(run, total, bl);
        u64 done_bytes = 0;
        for (u32 round = 0; round < 3; round++) {
            int fds[2], go[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
            kp_test::spawn_opts_t o;
            o.out_fd = fds[1];
            o.in_fd = go[0];
            const pid_t pid =
                kp_test::spawn({KP_KPZ_WRITER, p, std::to_string(run), std::to_string(total),
                                std::to_string(bl), "finish", "paced"},
                               o);
            close(fds[1]);
            close(go[0]);
            ASSERT_GT(pid, 0);
            const u32 k_at = (u32)(done_bytes / bl) + 1 + rng() % 20;
            // The writer may go up to block k_at and no further, however
            // slowly this side reads: the kill lands in or after that block.
            const std::string allowed(k_at - done_bytes / bl + 1, 'g');
            ASSERT_EQ(write(go[1], allowed.data(), allowed.size()), (ssize_t)allowed.size());
            const std::string mark = "\nw " + std::to_string(k_at) + "\n";
            std::string out = "\n";
            bool killed = false;
            char buf[4096];
            for (;;) {
                const ssize_t n = read(fds[0], buf, sizeof buf);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                out.append(buf, (size_t)n);
                if (!killed && out.find(mark) != std::string::npos) {
                    for (u32 spin = rng() % 100000; spin > 0; spin--)
                        asm volatile("" ::: "memory");
                    kill(pid, SIGKILL);
                    killed = true;
                }
            }
            close(fds[0]);
            close(go[1]);
            kp_test::reap(pid);
            ASSERT_EQ(out.find("write:"), std::string::npos) << out;
            ASSERT_EQ(out.find("open:"), std::string::npos) << out;
            const bool ended = out.find("\nend\n") != std::string::npos;
            kills += ended ? 0 : 1;
            // Blocks up to the last "d <i>" were written whole.
            u64 done = 0;
            for (u64 i = done_bytes / bl; i <= total / bl; i++)
                if (out.find("\nd " + std::to_string(i) + "\n") != std::string::npos)
                    done = i + 1;
            const u64 finished = std::min<u64>(total, std::max<u64>(done_bytes, done * bl));
            kpz_t *k = kpz_open(p.c_str(), OS_PF_RW, &err);
            ASSERT_NE(k, nullptr) << verror_msg(&err) << "\n" << out;
            const u64 len = kpz_size(k);
            EXPECT_GE(len, ended ? total : finished);
            EXPECT_LE(len, total);
            const std::string now = read_all(k, 50000);
            kpz_close(k);
            ASSERT_EQ(now.size(), len);
            ASSERT_TRUE(now == plain.substr(0, len)) << "round " << round;
            done_bytes = len;
            if (ended)
                break;
        }
        // Resumed to the end.
        auto r = kp_test::run({KP_KPZ_WRITER, p, std::to_string(run), std::to_string(total),
                               std::to_string(bl), "finish"});
        ASSERT_TRUE(r.exited(0)) << r.out;
        const py_read_t py = py_read(p, dir / "plain");
        ASSERT_TRUE(py.ok) << py.line;
        EXPECT_TRUE(py.plain == plain);
    }
    EXPECT_GT(kills, 4u);
}

// The driver: names it serves, its parameter codes, the file information,
// refused codes, and a packed copy from one image to a new one.
TEST_F(Kpz, BlockDriver)
{
    struct {
        const char *name;
        bool kpz;
    } names[] = {{"/x/a.kpz", true},   {"/x/a.KpZ", true}, {"file:///x/a.kpz", true},
                 {"/x/a.kpz2", false}, {"/x/kpz", false},  {"http://h/a.kpz", false}};
    for (const auto &n : names)
        EXPECT_EQ(bdrv_kpz_register()->bdrv_probe(n.name, OS_PF_RO, nullptr) == 0, n.kpz) << n.name;

    const std::string plain = kp_test::kpz_stream(13, 300 * KiB + 9, 64 * KiB);
    const std::string src = path("src.kpz");
    write_image(src, plain, 64 * KiB);
    bd_dev_t *s = bd_open(src.c_str(), OS_PF_RO | OS_PF_BDEV, &err);
    ASSERT_NE(s, nullptr) << verror_msg(&err);
    EXPECT_STREQ(bd_drv_name(s), "kpz");
    EXPECT_EQ(bd_size(s), plain.size());
    bd_kpz_param_t sp{};
    ASSERT_EQ(bd_kpz_param_get(s, &sp), 0);
    EXPECT_EQ(sp.is_new, 0u);
    EXPECT_EQ(sp.pack_type, 1u);
    EXPECT_EQ(sp.sector_size, 512u);
    EXPECT_EQ(sp.block_len, 64 * KiB);
    EXPECT_EQ(bd_ioctl(s, BD_IOCTL_SET_KPZ_PARAM, &sp, sizeof sp), -1);
    bd_dev_info_t info{};
    ASSERT_EQ(bd_get_dev_info(s, &info), 0);
    EXPECT_STREQ(info.bd_type, "kpz");
    EXPECT_EQ(info.dev_type, KPZ_FILE_TYPE_CLOSED); // short last record
    u32 dummy = 0;
    EXPECT_EQ(bd_ioctl(s, BD_IOCTL_CHAIN_SUPPORTED + 100, &dummy, sizeof dummy), -1);
    EXPECT_EQ(bd_last_verr(s), VERR_NOT_SUPPORTED);
    // The position, kept by the driver.
    EXPECT_EQ(bd_lseek(s, 100, 0), 100);
    EXPECT_EQ(bd_lseek(s, (u64)-50, 2), (i64)plain.size() - 50);
    EXPECT_EQ(bd_tell(s), (i64)plain.size() - 50);
    char tail[100];
    EXPECT_EQ(bd_read(s, tail, sizeof tail), 50);
    EXPECT_EQ(memcmp(tail, plain.data() + plain.size() - 50, 50), 0);
    EXPECT_EQ(bd_lseek(s, (u64)-1000000, 1), -1);

    const std::string dst = path("dst.kpz");
    ASSERT_TRUE(kp_test::write_file(dst, ""));
    bd_dev_t *d = bd_open(dst.c_str(), OS_PF_RW | OS_PF_BDEV, &err);
    ASSERT_NE(d, nullptr) << verror_msg(&err);
    bd_pack_match_t m{};
    m.sector_size = 4096;
    ASSERT_EQ(bd_pack_match(s, d, &m), 0);
    EXPECT_EQ(m.block_len, 64 * KiB);
    // Both ends have their packed slots: records move as they are.
    EXPECT_EQ(m.ok, 1u);
    bd_kpz_param_t dp{};
    ASSERT_EQ(bd_kpz_param_get(d, &dp), 0);
    EXPECT_EQ(dp.block_len, 64 * KiB);
    EXPECT_EQ(dp.sector_size, 4096u);
    // Read through the layer's packed read, appended through the packed
    // write as they are.
    std::vector<char> rec(128 * KiB);
    for (u64 at = 0; at < plain.size(); at += 64 * KiB) {
        u32 z = 0;
        const int n = bd_preadz(s, rec.data(), (u32)rec.size(), (uintptr_t)&z, (i64)at);
        ASSERT_GT(n, 0) << bd_last_error(s);
        ASSERT_EQ(bd_pwritez(d, rec.data(), (u32)n, z, (i64)at), n) << bd_last_error(d);
    }
    u32 z = 0;
    EXPECT_EQ(bdrv_kpz_readz(s, s->drv_handle, 64 * KiB, rec.data(), 100, (uintptr_t)&z), -1);
    EXPECT_EQ(bd_last_verr(s), VERR_INVALID_PARAMETER);
    EXPECT_EQ(bd_size(d), plain.size());
    EXPECT_EQ(bd_ioctl(d, BD_IOCTL_FINISH_WRITE, nullptr, 0), 0);
    u64 five = 5;
    EXPECT_EQ(bd_ioctl(d, BD_IOCTL_FTRUNCATE, &five, sizeof five), -1);
    bd_close(d);
    bd_close(s);
    const py_read_t r = py_read(dst, dir / "plain");
    ASSERT_TRUE(r.ok) << r.line;
    EXPECT_TRUE(r.plain == plain);
    EXPECT_EQ(kp_test::read_file(dst).substr(KPZ_HEAD_SIZE),
              kp_test::read_file(src).substr(KPZ_HEAD_SIZE));
}

// A reader's image rewritten in place (another image copied over it, zeros
// over its records) fails the next read and every later one, naming the
// file, instead of serving records of neither image. An image still open
// for appending may grow under its reader, which goes on reading what it
// opened, and a change of its metadata alone ends nothing.
TEST_F(Kpz, AReaderFailsOnceItsImageIsRewrittenNotWhenItGrows)
{
    const u32 bl = 64 * KiB;
    const std::string plain = kp_test::kpz_stream(5, 4 * bl, bl);
    const std::string other = kp_test::kpz_stream(6, 4 * bl, bl);
    const std::string more = kp_test::kpz_stream(7, bl, bl);
    const struct {
        const char *label;
        bool finished;
        const char *change; // a shell command in the image's folder, or NULL: an append
        bool fails;
    } cases[] = {
        {"finished, another image copied over", true, "cp o.kpz i.kpz", true},
        {"open for appends, another image copied over", false, "cp o.kpz i.kpz", true},
        {"open for appends, zeros over its records", false,
         "dd if=/dev/zero of=i.kpz bs=64 seek=1 count=64 conv=notrunc status=none", true},
        {"open for appends, appended by its writer", false, nullptr, false},
        // The status time alone: the header and table read at the open are
        // read again, and are the same.
        {"finished, its mode changed", true, "chmod 600 i.kpz", false},
        {"open for appends, its mode changed", false, "chmod 600 i.kpz", false},
        {"finished, its header rewritten with its times set back", true,
         "touch -r i.kpz t && printf XXXX | dd of=i.kpz bs=1 seek=48 conv=notrunc status=none "
         "&& touch -r t i.kpz",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string img = path("i.kpz");
        write_image(img, plain, bl, ZCOMP_ID_LZ4, c.finished);
        write_image(path("o.kpz"), other, bl, ZCOMP_ID_LZ4, c.finished);
        bd_dev_t *dev = bd_open(img.c_str(), OS_PF_RO | OS_PF_BDEV, &err);
        ASSERT_NE(dev, nullptr) << verror_msg(&err);
        std::string buf(bl, '\0');
        ASSERT_EQ(bd_pread(dev, buf.data(), bl, 0), (int)bl) << bd_last_error(dev);
        ASSERT_TRUE(kp_test::wait_past_last_change(img));
        if (c.change != nullptr) {
            ASSERT_EQ(system(("cd '" + dir.path() + "' && " + c.change).c_str()), 0);
        } else {
            kpz_t *w = kpz_open(img.c_str(), OS_PF_RW | OS_PF_APPEND, &err);
            ASSERT_NE(w, nullptr) << verror_msg(&err);
            ASSERT_EQ(kpz_pwrite(w, -1, more.data(), bl), (int)bl) << verror_msg(&err);
            kpz_close(w);
        }
        for (u64 at : {2 * (u64)bl, (u64)0, 3 * (u64)bl}) {
            const int got = bd_pread(dev, buf.data(), bl, (i64)at);
            if (c.fails) {
                EXPECT_EQ(got, -1) << at;
                EXPECT_EQ(bd_last_verr(dev), VERR_INVALID_STATE) << at;
                EXPECT_EQ(std::string(bd_last_error(dev)),
                          img + " changed under the open image; open it again")
                    << at;
            } else {
                ASSERT_EQ(got, (int)bl) << at << ": " << bd_last_error(dev);
                EXPECT_TRUE(buf == plain.substr(at, bl)) << at;
            }
        }
        EXPECT_EQ(bd_size(dev), plain.size());
        bd_close(dev);
    }
}

// Reads that step through many records note nothing of them: a change of
// the status time alone after them is judged by the header and table the
// open read, as it is after a single read.
TEST_F(Kpz, ReadsThroughManyRecordsKeepAModeChangeHarmless)
{
    const u32 bl = 512, blocks = 4096;
    const std::string plain = kp_test::kpz_stream(8, blocks * bl, bl);
    const std::string img = path("many.kpz");
    write_image(img, plain, bl, ZCOMP_ID_LZ4, true);
    bd_dev_t *dev = bd_open(img.c_str(), OS_PF_RO | OS_PF_BDEV, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    std::string buf(bl, '\0');
    // From the end backwards: each read steps from the start of the index.
    for (u32 b = blocks; b-- > blocks - 24;)
        ASSERT_EQ(bd_pread(dev, buf.data(), bl, (i64)b * bl), (int)bl) << bd_last_error(dev);
    ASSERT_TRUE(kp_test::wait_past_last_change(img));
    ASSERT_EQ(chmod(img.c_str(), 0600), 0);
    ASSERT_EQ(bd_pread(dev, buf.data(), bl, 7 * bl), (int)bl) << bd_last_error(dev);
    EXPECT_TRUE(buf == plain.substr(7 * bl, bl));
    bd_close(dev);
}

// An image still open for appends, rewritten in place with the records of
// another image under its own header, its size and times put back: only
// the status time tells, and the header reads as it did. Where the reader
// found records by walking their lengths is of the old file: it is
// forgotten, and every read gives the new image's bytes, never a block of
// neither.
TEST_F(Kpz, AReaderForgetsWhereRecordsLieOnceTheStatusTimeMoves)
{
    const u32 bl = 64 * KiB, blocks = 6;
    const std::string plain = kp_test::kpz_stream(10, blocks * bl, bl);
    std::string other(blocks * bl, '\0');
    for (size_t i = 0; i < other.size(); i++)
        other[i] = char('a' + (i / 100) % 26); // packs to far shorter records
    const std::string img = path("i.kpz");
    write_image(img, plain, bl, ZCOMP_ID_LZ4, false);
    write_image(path("o.kpz"), other, bl, ZCOMP_ID_LZ4, false);
    std::string bytes = kp_test::read_file(path("o.kpz"));
    const std::string was = kp_test::read_file(img);
    ASSERT_LT(bytes.size(), was.size());
    bytes.replace(0, KPZ_HEAD_SIZE, was, 0, KPZ_HEAD_SIZE);
    bytes.resize(was.size(), '\0'); // past the last record: never read

    bd_dev_t *dev = bd_open(img.c_str(), OS_PF_RO | OS_PF_BDEV, &err);
    ASSERT_NE(dev, nullptr) << verror_msg(&err);
    std::string buf(bl, '\0');
    // The next read goes on from where the last one ended.
    for (u32 b = 0; b < blocks - 2; b++)
        ASSERT_EQ(bd_pread(dev, buf.data(), bl, (i64)b * bl), (int)bl) << bd_last_error(dev);
    struct stat st;
    ASSERT_EQ(stat(img.c_str(), &st), 0);
    const int w = open(img.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    ASSERT_EQ(pwrite(w, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(futimens(w, times), 0);
    close(w);
    for (u32 b : {4u, 5u, 0u, 3u, 1u, 2u}) {
        ASSERT_EQ(bd_pread(dev, buf.data(), bl, (i64)b * bl), (int)bl)
            << b << ": " << bd_last_error(dev);
        EXPECT_TRUE(buf == other.substr((size_t)b * bl, bl)) << b;
    }
    bd_close(dev);
}

// A mode changed again and again while an image is read, finished or open
// for appends: no read fails, and each gives the image's bytes. The loop
// ends once both sides have gone on long enough, counted.
TEST_F(Kpz, AModeChangedInALoopFailsNoRead)
{
    const u32 bl = 16 * KiB, blocks = 16;
    const std::string plain = kp_test::kpz_stream(11, blocks * bl, bl);
    for (bool finished : {true, false}) {
        SCOPED_TRACE(finished ? "finished" : "open for appends");
        const std::string img = path(finished ? "f.kpz" : "a.kpz");
        write_image(img, plain, bl, ZCOMP_ID_LZ4, finished);
        bd_dev_t *dev = bd_open(img.c_str(), OS_PF_RO | OS_PF_BDEV, &err);
        ASSERT_NE(dev, nullptr) << verror_msg(&err);
        kp_test::mode_mover mover(img);
        std::string buf(bl, '\0');
        std::mt19937 rng(12);
        for (u64 reads = 0; reads < 200 || mover.chmods() < 1000; reads++) {
            ASSERT_LT(reads, 1000000u) << "the mover went on";
            const u32 b = rng() % blocks;
            ASSERT_EQ(bd_pread(dev, buf.data(), bl, (i64)b * bl), (int)bl)
                << b << ": " << bd_last_error(dev);
            ASSERT_TRUE(buf == plain.substr((size_t)b * bl, bl)) << b;
        }
        bd_close(dev);
    }
}

// Under a caller's rules the driver opens the image and its side file only
// through them, on the paths they judged; a refusal fails the open with the
// rules' own error.
TEST_F(Kpz, DriverOpensThroughTheCallersRules)
{
    struct seen_t {
        std::vector<std::string> paths;
        std::string refuse; // a path the rules refuse
    } seen;
    bd_access_t access{};
    access.open_path = [](void *arg, const char *path, u32 oflag, char *canon, u32 size,
                          verror_t *e) -> int {
        auto *s = static_cast<seen_t *>(arg);
        (void)oflag;
        s->paths.push_back(path);
        if (s->refuse == path) {
            VERROR_SET(e, VERR_PERMISSION_DENIED, "refused by the rules");
            return -1;
        }
        snprintf(canon, size, "%s", path);
        return BD_ACCESS_BY_NAME;
    };
    access.allow_source = [](void *, const char *, u32, verror_t *) { return 1; };
    access.arg = &seen;

    const std::string p = path();
    ASSERT_TRUE(kp_test::write_file(p, ""));
    bd_dev_t *d = bd_open3(p.c_str(), OS_PF_RW | OS_PF_BDEV, nullptr, &access, &err);
    ASSERT_NE(d, nullptr) << verror_msg(&err);
    bd_kpz_param_t prm{};
    ASSERT_EQ(bd_kpz_param_get(d, &prm), 0);
    EXPECT_EQ(prm.is_new, 1u);
    prm.block_len = 4096;
    prm.sector_size = 0;
    ASSERT_EQ(bd_ioctl(d, BD_IOCTL_SET_KPZ_PARAM, &prm, sizeof prm), 0);
    const std::string b = kp_test::kpz_block(21, 0, 4096);
    std::string copy = b;
    ASSERT_EQ(bd_pwrite(d, copy.data(), 4096, 0), 4096) << bd_last_error(d);
    EXPECT_EQ(bd_fsync(d), 0);
    bd_close(d);
    EXPECT_EQ(seen.paths, (std::vector<std::string>{p, p + "_off"}));

    seen.paths.clear();
    seen.refuse = p;
    EXPECT_EQ(bd_open3(p.c_str(), OS_PF_RO | OS_PF_BDEV, nullptr, &access, &err), nullptr);
    EXPECT_EQ(err.code, VERR_PERMISSION_DENIED);
    EXPECT_STREQ(verror_msg(&err), "refused by the rules");
}

// The maintenance operations: the table compared with the cache, written
// again from it, and removed so that the image takes appends again.
TEST_F(Kpz, TableMaintenance)
{
    const std::string plain = kp_test::kpz_stream(22, 20 * 4096, 4096);
    const std::string p = path();
    py_write(p, plain, "KPZ1", 1, 4096, 3 * 4096, true);
    const std::string with_table = kp_test::read_file(p);
    kpz_t *k = kpz_open(p.c_str(), OS_PF_RW, &err);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(kpz_off_cache_fix_del(k), 0);
    kpz_close(k);
    const u64 records_end = pl_get_le64(with_table.data() + KPZ_OFF_OFF_CACHE);
    EXPECT_EQ(file_size(p), records_end);
    EXPECT_EQ(pl_get_le64(kp_test::read_file(p).data() + KPZ_OFF_OFF_CACHE), 0u);

    // A read-only open fills its cache by walking; the table written from
    // it is the one the Python writer made.
    k = kpz_open(p.c_str(), OS_PF_RO, &err);
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(read_all(k, 4096) == plain);
    EXPECT_EQ(kpz_off_cache_test(k), 0);
    kpz_close(k);
    k = kpz_open(p.c_str(), OS_PF_RW, &err);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(kpz_off_cache_init_form_file(k), 0);
    EXPECT_TRUE(read_all(k, 3 * 4096 + 1) == plain);
    EXPECT_EQ(kpz_off_cache_write_table(k), 0);
    kpz_close(k);
    EXPECT_TRUE(kp_test::read_file(p) == with_table);

    // Removed again, the image takes more records, and finishing writes
    // a table that covers them.
    k = kpz_open(p.c_str(), OS_PF_RW, &err);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(kpz_off_cache_fix_del(k), 0);
    kpz_close(k);
    k = kpz_open(p.c_str(), OS_PF_RW, &err);
    ASSERT_NE(k, nullptr) << verror_msg(&err);
    const std::string more = kp_test::kpz_block(23, 0, 4096);
    ASSERT_EQ(kpz_pwrite(k, -1, more.data(), 4096), 4096) << verror_msg(&err);
    EXPECT_EQ(kpz_woff_cache_write_to_file(k), 0);
    kpz_close(k);
    const py_read_t r = py_read(p, dir / "plain");
    ASSERT_TRUE(r.ok) << r.line;
    EXPECT_TRUE(r.plain == plain + more);
}
