// Hashing by algorithm name: real files in a temporary folder, checked
// against md5sum, python3's zlib.crc32 and the digests' one-shot forms.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libpal/basic/verr.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/xxh.h"
#include "libpal/os/hash_name.h"
#include "libpal/string/str_hex.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

std::string run(const std::string &cmd)
{
    return kp_test::sh_out(cmd);
}

struct HasherFree {
    void operator()(mfile_hash_t *h) const { mfile_hash_free(h); }
};
using HasherPtr = std::unique_ptr<mfile_hash_t, HasherFree>;

class HashNameTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.path().empty());
        dir_ = tmp_.path();
    }
    std::string p(const std::string &name) const { return dir_ + "/" + name; }
    void sh(const std::string &cmd)
    {
        ASSERT_EQ(system(("cd '" + dir_ + "' && " + cmd).c_str()), 0);
    }
    std::string md5sum(const std::string &name)
    {
        return run("md5sum '" + p(name) + "' | cut -c1-32");
    }
    u64 size_of(const std::string &name)
    {
        struct stat sb;
        return stat(p(name).c_str(), &sb) == 0 ? (u64)sb.st_size : 0;
    }

    kp_test::TempDir tmp_{"hash_name"};
    std::string dir_;
};

std::string hex16(const u8 d[16])
{
    char out[33];
    str_hex_encode(d, 16, out, sizeof(out));
    return out;
}

TEST(HashNameInit, UnknownNamesAreRefused)
{
    for (const char *name : {"sha1", "", "CRC32C", "md5 ", "xxh3_64"}) {
        LogCapture cap;
        EXPECT_EQ(mfile_hash_init(name, -1), nullptr) << name;
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", std::string("invalid algo=[") + name + "]"));
    }
    EXPECT_EQ(mfile_hash_init(nullptr, -1), nullptr);
    mfile_hash_free(nullptr);
    for (const char *name : {"crc32c", "crc32c_s", "md5", "xxh3"}) {
        HasherPtr h(mfile_hash_init(name, 10));
        ASSERT_NE(h, nullptr) << name;
        EXPECT_EQ(h->limit, 10u);
    }
    HasherPtr h(mfile_hash_init("md5", -1));
    EXPECT_EQ(h->limit, MFILE_HASH_NO_LIMIT);
}

TEST_F(HashNameTest, TextsOfTheFourAlgorithms)
{
    sh("printf test > t");
    u8 x[16];
    pl_xxh3_128("test", 4, x);
    struct {
        const char *algo;
        std::string want;
    } cases[] = {
        {"crc32c", "86a072c0"}, {"crc32c_s", "86a072c0"}, {"md5", md5sum("t")}, {"xxh3", hex16(x)}};
    for (const auto &c : cases) {
        HasherPtr h(mfile_hash_init(c.algo, -1));
        char out[64] = "";
        EXPECT_EQ(mfile_hash_file(h.get(), p("t").c_str(), 4, out, sizeof(out)), 0);
        EXPECT_EQ(std::string(out), c.want) << c.algo;
        // The same bytes from the buffer.
        h->buf.len = 0;
        ASSERT_EQ(mem_buf_add(&h->buf, "test", 4), 0);
        char out2[64] = "";
        EXPECT_EQ(mfile_hash_buf(h.get(), out2, sizeof(out2)), 0);
        EXPECT_EQ(std::string(out2), c.want) << c.algo;
        // Too small: left empty.
        char small[9] = "xxxxxxxx";
        u32 need = std::string(c.algo).rfind("crc", 0) == 0 ? 9 : 33;
        EXPECT_EQ(mfile_hash_buf(h.get(), small, need - 1), -1);
        EXPECT_STREQ(small, "");
    }
}

// Shrinks the read size of the streaming hashes for one test, so that the
// piece arithmetic runs over many pieces of a small file.
class SmallPieces
{
  public:
    explicit SmallPieces(u32 piece) : prev_(mfile_hash_set_piece(piece)) {}
    ~SmallPieces() { mfile_hash_set_piece(prev_); }
    SmallPieces(const SmallPieces &) = delete;
    SmallPieces &operator=(const SmallPieces &) = delete;

  private:
    u32 prev_;
};

TEST_F(HashNameTest, LargeFilesAreStreamedNotHeld)
{
    const u64 piece = 4099; // odd, so no piece ends on a block boundary
    SmallPieces small{u32(piece)};
    struct {
        const char *name;
        u64 size;
    } cases[] = {{"one", 1},
                 {"page", 4096},
                 {"piece", piece},
                 {"piece1", piece + 1},
                 {"five", 5 * piece + 3},
                 {"many", 300 * piece + 17}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sh("head -c " + std::to_string(c.size) + " /dev/urandom > " + c.name);
        const std::string want = md5sum(c.name);
        HasherPtr md5(mfile_hash_init("md5", -1));
        char out[64] = "";
        EXPECT_EQ(mfile_hash_file(md5.get(), p(c.name).c_str(), c.size, out, sizeof(out)), 0);
        EXPECT_EQ(std::string(out), want);
        EXPECT_LT(md5->buf.capacity, 2 * piece); // one piece (rounded up), never the file

        char by_path[64] = "";
        EXPECT_EQ(mfile_hash_path(p(c.name).c_str(), by_path, sizeof(by_path), MFILE_HASH_MD5), 0);
        EXPECT_EQ(std::string(by_path), want);
        char whole[33] = "";
        EXPECT_EQ(pl_md5_file_str(p(c.name).c_str(), whole), 0);
        EXPECT_EQ(std::string(whole), want);

        HasherPtr crc(mfile_hash_init("crc32c", -1));
        char c1[16] = "", c2[16] = "";
        EXPECT_EQ(mfile_hash_file(crc.get(), p(c.name).c_str(), c.size, c1, sizeof(c1)), 0);
        EXPECT_EQ(mfile_hash_path(p(c.name).c_str(), c2, sizeof(c2), MFILE_HASH_CRC32C), 0);
        EXPECT_STREQ(c1, c2);
        EXPECT_EQ(strlen(c1), 8u);
    }
}

// The size a listing hands over is a 64-bit stat value: sizes past 2^31 and
// 2^32 must neither cut the reads short (a 32-bit size would read nothing, or
// a few bytes) nor size the buffer. The file is shorter than the size given
// (it may shrink between the listing's stat and the read), so the whole file
// is hashed in many small pieces without reading gigabytes.
TEST_F(HashNameTest, ByNameHasNoTwoGibCut)
{
    const u32 piece = 4099;
    SmallPieces small{piece};
    const u64 real = 40 * u64(piece) + 5;
    sh("head -c " + std::to_string(real) + " /dev/urandom > f");
    const std::string want = md5sum("f");
    for (u64 size : {0x7fffffffull, 0x80000000ull, 0x80000001ull, 0x80000000ull + 0x100003ull,
                     0xffffffffull, 0x100000000ull, 0x100000005ull, 0x180000000ull}) {
        SCOPED_TRACE(size);
        HasherPtr h(mfile_hash_init("md5", -1));
        char out[64] = "";
        EXPECT_EQ(mfile_hash_file(h.get(), p("f").c_str(), size, out, sizeof(out)), 0);
        EXPECT_EQ(std::string(out), want);
        EXPECT_LT(h->buf.capacity, 2 * piece);
    }
    // A limit past 2^31 (the hasher's limit is signed 32-bit: "no limit" is
    // how larger files pass) keeps such sizes.
    HasherPtr limited(mfile_hash_init("md5", 0x7fffffff));
    char out[64] = "keep";
    EXPECT_EQ(mfile_hash_file(limited.get(), p("f").c_str(), 0x80000000ull, out, sizeof(out)), 1);
    EXPECT_STREQ(out, "keep");
}

TEST_F(HashNameTest, LimitEmptyAndFailures)
{
    sh("printf abc > three && touch empty && mkdir folder");
    struct {
        const char *file;
        i32 limit;
        int ret;
        std::string want;
    } cases[] = {
        {"three", 2, 1, "keep"},
        {"three", 3, 0, "364b3fb7"},
        {"three", -1, 0, "364b3fb7"},
        {"empty", -1, 1, "keep"},
        {"missing", -1, -1, "E=-102"},
        {"folder", -1, -1, "E=" + std::to_string(os_verr_get(EISDIR))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.limit));
        HasherPtr h(mfile_hash_init("crc32c", c.limit));
        char out[64] = "keep";
        u64 size = std::string(c.file) == "missing" ? 3 : size_of(c.file);
        EXPECT_EQ(mfile_hash_file(h.get(), p(c.file).c_str(), size, out, sizeof(out)), c.ret);
        EXPECT_EQ(std::string(out), c.want);
    }
    EXPECT_EQ(os_verr_get(ENOENT), -102);

    HasherPtr h(mfile_hash_init("md5", -1));
    mem_buf_exit(&h->buf);
    h->buf.len = 3; // a length without data
    char out[64] = "keep";
    EXPECT_EQ(mfile_hash_buf(h.get(), out, sizeof(out)), -1);
    EXPECT_STREQ(out, "keep");
    h->buf.len = 0;
}

TEST_F(HashNameTest, AttributeValues)
{
    sh("touch f && setfattr -n user.v -v hello f && setfattr -n user.e f");
    HasherPtr h(mfile_hash_init("md5", 100));
    struct {
        const char *name;
        u64 size;
        int ret;
        std::string want;
    } cases[] = {
        {"user.v", 5, 0, run("printf hello | md5sum | cut -c1-32")},
        {"user.e", 0, 1, "keep"},
        {"user.v", 101, 1, "keep"}, // above the limit
        {"user.v", 2, -1, "E=" + std::to_string(os_verr_get(ERANGE))},
        {"user.none", 5, -1, "E=" + std::to_string(os_verr_get(ENODATA))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
        char out[64] = "keep";
        EXPECT_EQ(mfile_hash_xattr(h.get(), p("f").c_str(), c.name, c.size, out, sizeof(out)),
                  c.ret);
        EXPECT_EQ(std::string(out), c.want);
    }
    // A size beyond what the system allows for a value is not allocated.
    HasherPtr nolimit(mfile_hash_init("md5", -1));
    char out[64] = "keep";
    EXPECT_EQ(
        mfile_hash_xattr(nolimit.get(), p("f").c_str(), "user.v", 1ull << 20, out, sizeof(out)),
        -1);
    EXPECT_EQ(std::string(out).rfind("E=", 0), 0u);
    EXPECT_EQ(nolimit->buf.capacity, 4096u);
}

TEST_F(HashNameTest, HashPathCodesAndOutSize)
{
    sh("printf test > t");
    char out[64] = "keep";
    EXPECT_EQ(mfile_hash_path(p("t").c_str(), out, sizeof(out), MFILE_HASH_CRC32C_S), -1);
    EXPECT_EQ(mfile_hash_path(p("t").c_str(), out, sizeof(out), 7), -1);
    EXPECT_EQ(mfile_hash_path(p("missing").c_str(), out, sizeof(out), MFILE_HASH_MD5), -1);
    EXPECT_STREQ(out, "keep");
    char small[32];
    EXPECT_EQ(mfile_hash_path(p("t").c_str(), small, sizeof(small), MFILE_HASH_XXH3), -1);
    EXPECT_STREQ(small, "");
    u8 x[16];
    pl_xxh3_128("test", 4, x);
    EXPECT_EQ(mfile_hash_path(p("t").c_str(), out, sizeof(out), MFILE_HASH_XXH3), 0);
    EXPECT_EQ(std::string(out), hex16(x));
}

TEST(HashNameCmp, Table)
{
    struct {
        const char *a, *b;
        int want;
    } cases[] = {
        {"86a072c0", "86a072c0", 1}, {"86a072c0", "352441c2", 0}, {"86a072c0", "E=-102", 0},
        {"E=-102", "E=-102", -1},    {"E=-102", "E=-111", -1},    {"", "86a072c0", -1},
        {nullptr, "86a072c0", -1},   {"86a072c0", nullptr, -1},   {"86a072c0", "", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mfile_hash_cmp(c.a, c.b), c.want)
            << (c.a ? c.a : "NULL") << " " << (c.b ? c.b : "NULL");
}

TEST_F(HashNameTest, WholeFileCrc32AndMd5)
{
    const u64 piece = MFILE_HASH_PIECE;
    for (u64 size : {(u64)0, (u64)5, 2 * piece, 2 * piece + 7}) {
        SCOPED_TRACE(size);
        sh("head -c " + std::to_string(size) + " /dev/urandom > f");
        u32 crc = 1;
        EXPECT_EQ(hash_crc32_file(p("f").c_str(), &crc), 0);
        std::string want = run("python3 -c \"import zlib,sys; "
                               "print(zlib.crc32(open(sys.argv[1],'rb').read()))\" '" +
                               p("f") + "'");
        EXPECT_EQ(std::to_string(crc), want);
        char md5[33];
        EXPECT_EQ(pl_md5_file_str(p("f").c_str(), md5), 0);
        EXPECT_EQ(std::string(md5), md5sum("f"));
    }
    u32 crc = 7;
    EXPECT_EQ(hash_crc32_file(p("missing").c_str(), &crc), -1);
    EXPECT_EQ(crc, 0u);
    char md5[33] = "keep";
    EXPECT_EQ(pl_md5_file_str(p("missing").c_str(), md5), -1);
    EXPECT_STREQ(md5, "");
}

} // namespace
