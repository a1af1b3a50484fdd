// File hashing engine against the system's digest tools and the library's
// one-shot digests, across block boundaries, resumes, modes and faults.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libpal/hash/crc.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_flags.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/file_hash.h"
#include "file_hash_source.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

constexpr u32 kBs = 4096;

const std::vector<std::pair<const char *, u32>> kNames = {
    {"crc32c", FILE_HASH_CRC32C},   {"md5", FILE_HASH_MD5},         {"sha1", FILE_HASH_SHA1},
    {"sha256", FILE_HASH_SHA256},   {"sha512", FILE_HASH_SHA512},   {"sm3", FILE_HASH_SM3},
    {"xxh3", FILE_HASH_XXH3},       {"pmd5", FILE_HASH_PMD5},       {"psha1", FILE_HASH_PSHA1},
    {"psha256", FILE_HASH_PSHA256}, {"psha512", FILE_HASH_PSHA512}, {"psm3", FILE_HASH_PSM3},
    {"pxxh3", FILE_HASH_PXXH3},
};

std::string hex(const u8 *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Bytes that differ from block to block and from offset to offset.
std::string pattern(size_t n, u32 seed = 1)
{
    std::string s(n, '\0');
    u32 x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345;
        s[i] = static_cast<char>(x >> 23);
    }
    return s;
}

struct run_t {
    u32 flags = 0;
    u32 bs = kBs;
    u32 count = 4; // blocks per range at open; 0: sized by the first range
    u32 range = 0; // bytes per range; 0: bs * count
    u8 use_pool = 0;
    thread_pool_t *pool = nullptr;
    std::string state;
    bool has_state = false;
    u64 from = 0;
    u64 to = ~0ull;
    file_hash_read_fn read = nullptr;
    file_hash_error_fn error = nullptr;
    void *cb_ctx = nullptr;
};

struct out_t {
    int rc = 0;
    verr_t code = VERR_OK;
    std::map<u32, std::string> digest; // flag -> hex
    std::string state, blocks;
};

out_t hash_file(const std::string &path, const run_t &r)
{
    out_t o;
    os_file_t *f = os_file_open(path.c_str(), OS_PF_RO);
    EXPECT_NE(f, nullptr) << path;
    if (!f)
        return o;
    const u64 size = os_file_size(f);
    file_hash_param_t p{};
    p.flags = r.flags;
    p.cb_ctx = r.cb_ctx ? r.cb_ctx : f;
    p.read = r.read;
    p.error = r.error;
    p.total_size = size;
    p.block_size = r.bs;
    p.block_count = r.count;
    p.use_pool = r.use_pool;
    p.pool = r.pool;
    p.state = r.has_state ? r.state.c_str() : nullptr;
    verror_t err{};
    file_hash_t *h = file_hash_open(&p, &err);
    if (!h) {
        o.rc = -1;
        o.code = err.code;
        static_cast<void>(os_file_close(f));
        return o;
    }
    const u64 range = r.range ? r.range : u64{r.bs} * std::max<u32>(r.count, 1);
    for (u64 off = r.from; off < std::min(size, r.to); off += range) {
        if (file_hash_cal(h, off, static_cast<u32>(std::min(range, size - off))) != 0) {
            o.rc = -1;
            o.code = err.code;
            break;
        }
    }
    std::vector<char> text(1 << 20);
    EXPECT_EQ(file_hash_get_ctx(h, text.data(), 8192), 0);
    o.state = text.data();
    EXPECT_EQ(file_hash_take_blocks(h, text.data(), static_cast<u32>(text.size())), 0);
    o.blocks = text.data();
    for (const auto &[name, flag] : kNames) {
        u8 d[64];
        if ((r.flags & flag) && file_hash_get_digest(h, flag, d, sizeof(d)) == 0)
            o.digest[flag] = hex(d, flag == FILE_HASH_CRC32C ? 4 : sizeof(d));
    }
    // Digest sizes: trim to each form's length.
    for (auto &[flag, s] : o.digest) {
        const size_t n =
            flag & (FILE_HASH_SHA512 | FILE_HASH_PSHA512)                                    ? 64
            : flag & (FILE_HASH_SHA256 | FILE_HASH_PSHA256 | FILE_HASH_SM3 | FILE_HASH_PSM3) ? 32
            : flag & (FILE_HASH_SHA1 | FILE_HASH_PSHA1)                                      ? 20
            : flag == FILE_HASH_CRC32C                                                       ? 4
                                                                                             : 16;
        s.resize(2 * n);
    }
    file_hash_close(h);
    static_cast<void>(os_file_close(f));
    return o;
}

// First word printed by a digest tool; openssl prints "NAME(path)= hex".
std::string tool_digest(const std::vector<std::string> &argv)
{
    const kp_test::run_result_t r = kp_test::run(argv);
    EXPECT_TRUE(r.exited(0)) << argv[0] << ": " << r.out;
    // xxhsum draws a progress line on standard error, ended by "\r".
    std::string s =
        r.out.substr(r.out.rfind('\r') == std::string::npos ? 0 : r.out.rfind('\r') + 1);
    const size_t eq = s.find("= ");
    if (eq != std::string::npos)
        s = s.substr(eq + 2);
    return s.substr(0, s.find_first_of(" \n"));
}

// The per-block forms' results worked out here from the one-shot digests:
// digest = CRC-8 of every column sum, list = digests of the last range.
struct pblock_ref_t {
    std::string digest, list;
};

pblock_ref_t pblock_ref(const std::string &data, u32 flag, u32 bs, u64 range)
{
    u32 n = 16;
    void (*fn)(const void *, u32, u8 *) = nullptr;
    switch (flag) {
    case FILE_HASH_PMD5:
        fn = [](const void *d, u32 l, u8 *o) { pl_md5(d, l, o); };
        break;
    case FILE_HASH_PSHA1:
        fn = [](const void *d, u32 l, u8 *o) { pl_sha1(d, l, o); };
        n = 20;
        break;
    case FILE_HASH_PSHA256:
        fn = [](const void *d, u32 l, u8 *o) { pl_sha256(d, l, o); };
        n = 32;
        break;
    case FILE_HASH_PSHA512:
        fn = [](const void *d, u32 l, u8 *o) { pl_sha512(d, l, o); };
        n = 64;
        break;
    case FILE_HASH_PSM3:
        fn = [](const void *d, u32 l, u8 *o) { pl_sm3(d, l, o); };
        n = 32;
        break;
    default:
        fn = [](const void *d, u32 l, u8 *o) { pl_xxh3_128(d, l, o); };
    }
    std::vector<u32> sums(n, 0);
    pblock_ref_t ref;
    for (u64 r0 = 0; r0 < data.size(); r0 += range) {
        ref.list.clear();
        const u64 rend = std::min<u64>(data.size(), r0 + range);
        for (u64 b = r0; b < rend; b += bs) {
            u8 d[64];
            const u32 len = static_cast<u32>(std::min<u64>(bs, rend - b));
            fn(data.data() + b, len, d);
            for (u32 i = 0; i < n; ++i)
                sums[i] += d[i];
            ref.list += (ref.list.empty() ? "" : "|") + hex(d, n);
        }
    }
    for (u32 i = 0; i < n; ++i) {
        const u8 be[4] = {static_cast<u8>(sums[i] >> 24), static_cast<u8>(sums[i] >> 16),
                          static_cast<u8>(sums[i] >> 8), static_cast<u8>(sums[i])};
        const u8 c = hash_crc8(be, 4, 0);
        ref.digest += hex(&c, 1);
    }
    return ref;
}

// Digest of every whole-stream form by a program that is not ours.
std::map<u32, std::string> tool_digests(const std::string &path)
{
    return {
        {FILE_HASH_MD5, tool_digest({"md5sum", path})},
        {FILE_HASH_SHA1, tool_digest({"sha1sum", path})},
        {FILE_HASH_SHA256, tool_digest({"sha256sum", path})},
        {FILE_HASH_SHA512, tool_digest({"sha512sum", path})},
        {FILE_HASH_SM3, tool_digest({"openssl", "dgst", "-sm3", path})},
        {FILE_HASH_XXH3, tool_digest({"xxhsum", "-H128", path})},
        {FILE_HASH_CRC32C,
         tool_digest({"/usr/bin/python3", "-c",
                      "import sys,crcmod.predefined as p;"
                      "print('%08x' % p.mkCrcFun('crc-32c')(open(sys.argv[1],'rb').read()))",
                      path})},
    };
}

constexpr u32 kWhole = FILE_HASH_CRC32C | FILE_HASH_MD5 | FILE_HASH_SHA1 | FILE_HASH_SHA256 |
                       FILE_HASH_SHA512 | FILE_HASH_SM3 | FILE_HASH_XXH3;

} // namespace

// Sizes around the block and range boundaries; whole-stream forms against
// the system's tools, per-block forms (sequential and pool) against digests
// worked out block by block.
TEST(FileHash, DigestsEqualReferencesAtBoundaries)
{
    kp_test::TempDir dir("fhash");
    const u64 range = 4 * kBs;
    for (const size_t size : {size_t{0}, size_t{1}, size_t{kBs - 1}, size_t{kBs}, size_t{kBs + 1},
                              size_t{3 * kBs}, size_t{9 * kBs + 5}}) {
        SCOPED_TRACE(size);
        const std::string path = dir.path() + "/f" + std::to_string(size);
        const std::string data = pattern(size, static_cast<u32>(size));
        ASSERT_TRUE(kp_test::write_file(path, data));

        run_t r;
        r.flags = kWhole;
        const out_t got = hash_file(path, r);
        ASSERT_EQ(got.rc, 0) << got.code;
        EXPECT_EQ(got.digest, tool_digests(path));
        // The queue sized by the first range (or by nothing, when empty).
        run_t late = r;
        late.count = 0;
        late.range = range;
        EXPECT_EQ(hash_file(path, late).digest, got.digest);

        for (const u8 pool : {0, 1}) {
            run_t rp;
            rp.flags = FILE_HASH_PBLOCK;
            rp.use_pool = pool;
            const out_t pg = hash_file(path, rp);
            ASSERT_EQ(pg.rc, 0) << pg.code;
            std::string lines;
            for (const auto &[name, flag] : kNames) {
                if (!(flag & FILE_HASH_PBLOCK))
                    continue;
                const pblock_ref_t ref = pblock_ref(data, flag, kBs, range);
                EXPECT_EQ(pg.digest.at(flag), ref.digest) << name << " pool " << int{pool};
                lines += std::string(lines.empty() ? "" : "\n") + name + " " + ref.list;
            }
            EXPECT_EQ(pg.blocks, lines) << "pool " << int{pool};
        }
    }
}

// Stop after some ranges, carry the state text to a new engine, finish there:
// the same digests and last block list as one uninterrupted run, for every
// form, whether the queue is sized at open or by the first range.
TEST(FileHash, ResumedRunEqualsOneRun)
{
    kp_test::TempDir dir("fhash");
    const std::string path = dir.path() + "/f";
    ASSERT_TRUE(kp_test::write_file(path, pattern(11 * kBs + 300)));
    for (const auto &[name, flag] : kNames) {
        for (const u32 count : {4u, 0u}) {
            SCOPED_TRACE(std::string(name) + " count " + std::to_string(count));
            run_t r;
            r.flags = flag;
            r.count = count;
            r.range = 4 * kBs;
            const out_t whole = hash_file(path, r);
            ASSERT_EQ(whole.rc, 0);

            run_t first = r;
            first.to = 8 * kBs;
            const out_t a = hash_file(path, first);
            ASSERT_EQ(a.rc, 0);
            ASSERT_EQ(a.state.rfind(std::string(name) + " ", 0), 0u) << a.state;

            run_t second = r;
            second.from = 8 * kBs;
            second.state = a.state;
            second.has_state = true;
            const out_t b = hash_file(path, second);
            ASSERT_EQ(b.rc, 0) << b.code;
            EXPECT_EQ(b.digest, whole.digest);
            EXPECT_EQ(b.blocks, whole.blocks);
        }
    }
}

// One worker or many, the engine's pool or the caller's, or no pool at all:
// the same sums, digests and block lists.
TEST(FileHash, PoolAndSequentialModesAgree)
{
    kp_test::TempDir dir("fhash");
    const std::string path = dir.path() + "/f";
    ASSERT_TRUE(kp_test::write_file(path, pattern(23 * kBs + 77)));
    run_t seq;
    seq.flags = FILE_HASH_PBLOCK;
    seq.count = 8;
    const out_t want = hash_file(path, seq);
    ASSERT_EQ(want.rc, 0);
    for (const i32 workers : {-1, 1, 3}) {
        SCOPED_TRACE(workers);
        thread_pool_param_t pp{workers > 0 ? workers : 1, "fh_test", nullptr};
        thread_pool_t *pool = workers > 0 ? thread_pool_init(&pp) : nullptr;
        run_t r = seq;
        r.use_pool = 1;
        r.pool = pool;
        const out_t got = hash_file(path, r);
        thread_ctx_exit(pool);
        ASSERT_EQ(got.rc, 0);
        EXPECT_EQ(got.state, want.state);
        EXPECT_EQ(got.digest, want.digest);
        EXPECT_EQ(got.blocks, want.blocks);
    }
}

// A source failing midway: the failure reaches the caller with its own code,
// in both modes, and a small read-ahead buffer makes it fail mid-range.
TEST(FileHash, FailingReadReportsItsError)
{
    kp_test::TempDir dir("fhash");
    const std::string path = dir.path() + "/f";
    faulty_source_t src{pattern(16 * kBs), 6 * kBs, false};
    ASSERT_TRUE(kp_test::write_file(path, src.data));
    struct {
        bool dry;
        u32 flags;
        u8 pool;
        verr_t want;
    } cases[] = {
        {false, FILE_HASH_SHA256, 0, VERR_DEV_IO_ERROR},
        {false, FILE_HASH_PSHA256, 1, VERR_DEV_IO_ERROR},
        {true, FILE_HASH_SHA256, 0, VERR_EOF},
        {true, FILE_HASH_PSHA256, 1, VERR_EOF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dry << " " << c.flags);
        src.dry = c.dry;
        os_file_t *f = os_file_open(path.c_str(), OS_PF_RO);
        ASSERT_NE(f, nullptr);
        file_hash_param_t p{};
        p.flags = c.flags;
        p.cb_ctx = &src;
        p.read = faulty_source_t::read;
        p.error = faulty_source_t::error;
        p.reader_size = kBs;
        p.block_size = kBs;
        p.block_count = 4;
        p.use_pool = c.pool;
        verror_t err{};
        file_hash_t *h = file_hash_open(&p, &err);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(file_hash_cal(h, 0, 4 * kBs), 0);
        EXPECT_EQ(file_hash_cal(h, 4 * kBs, 4 * kBs), -1);
        EXPECT_EQ(err.code, c.want);
        file_hash_close(h);
        static_cast<void>(os_file_close(f));
    }
}

// State texts come from peers: one that does not fit the selected forms, or
// whose values do not load, is refused at open and by file_hash_set_ctx.
TEST(FileHash, BadStateTextIsRefused)
{
    kp_test::TempDir dir("fhash");
    const std::string path = dir.path() + "/f";
    ASSERT_TRUE(kp_test::write_file(path, pattern(3 * kBs)));
    const u32 flags = FILE_HASH_MD5 | FILE_HASH_XXH3 | FILE_HASH_PMD5;
    run_t r;
    r.flags = flags;
    r.to = 2 * kBs;
    const out_t good = hash_file(path, r);
    ASSERT_EQ(good.rc, 0);
    const size_t xxh = good.state.find("xxh3 "), pmd5 = good.state.find("pmd5 ");
    ASSERT_NE(xxh, std::string::npos);
    ASSERT_NE(pmd5, std::string::npos);
    const std::string md5_line = good.state.substr(0, xxh - 1);
    const std::string xxh_line = good.state.substr(xxh, pmd5 - 1 - xxh);
    const std::string pmd5_line = good.state.substr(pmd5);
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"not a hex value", "md5 zz"},
        {"form not selected", good.state + "\nsha1 1,2"},
        {"unknown form", "foo 1\n" + pmd5_line},
        {"no blank", "md5"},
        {"line too long", "pmd5 " + std::string(5000, '1')},
        {"too few sums", "pmd5 1,2,3"},
        {"cut xxh3 state", md5_line + "\n" + xxh_line.substr(0, 200)},
        {"xxh3 state of another build", "xxh3 " + std::string(1152, 'f')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run_t b = r;
        b.state = c.text;
        b.has_state = true;
        const out_t o = hash_file(path, b);
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.code, VERR_INVALID_PARAMETER);
    }
    // The same texts through an open context; the good one loads.
    os_file_t *f = os_file_open(path.c_str(), OS_PF_RO);
    ASSERT_NE(f, nullptr);
    file_hash_param_t p{};
    p.flags = flags;
    p.cb_ctx = f;
    p.block_size = kBs;
    p.block_count = 2;
    verror_t err{};
    file_hash_t *h = file_hash_open(&p, &err);
    ASSERT_NE(h, nullptr);
    for (const auto &c : cases)
        EXPECT_EQ(file_hash_set_ctx(h, c.text.c_str()), -1) << c.what;
    EXPECT_EQ(file_hash_set_ctx(h, good.state.c_str()), 0);
    char back[8192];
    ASSERT_EQ(file_hash_get_ctx(h, back, sizeof(back)), 0);
    EXPECT_EQ(back, good.state);
    file_hash_close(h);
    static_cast<void>(os_file_close(f));
}

// Sizes from callers are checked before they size anything, in 64 bits.
TEST(FileHash, SizesAreBoundedAtOpenAndFirstRange)
{
    LogCapture cap;
    const struct {
        u32 flags, bs, count;
        verr_t want;
    } cases[] = {
        {0x2000, kBs, 4, VERR_NOT_SUPPORTED},
        {0, kBs, 4, VERR_INVALID_PARAMETER},
        {FILE_HASH_MD5, 0, 4, VERR_INVALID_PARAMETER},
        {FILE_HASH_MD5, FILE_HASH_MAX_BLOCK + 1, 1, VERR_INVALID_PARAMETER},
        {FILE_HASH_MD5, 1u << 20, 257, VERR_INVALID_PARAMETER},
        {FILE_HASH_PMD5, 0x10000, 0x10000, VERR_INVALID_PARAMETER}, // 4 GiB: 0 in u32
    };
    for (const auto &c : cases) {
        file_hash_param_t p{};
        p.flags = c.flags;
        p.block_size = c.bs;
        p.block_count = c.count;
        verror_t err{};
        EXPECT_EQ(file_hash_open(&p, &err), nullptr) << c.flags << " " << c.bs;
        EXPECT_EQ(err.code, c.want) << c.flags << " " << c.bs;
    }
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "flag=0x2000"));

    // The first range sizes the queue: 4 GiB rounded up to 1 MiB blocks.
    file_hash_param_t p{};
    p.flags = FILE_HASH_PMD5;
    p.read = [](void *, void *buf, u32 len, u64) {
        memset(buf, 0, len);
        return static_cast<int>(len);
    };
    p.block_size = 1u << 20;
    p.use_pool = 1;
    verror_t err{};
    file_hash_t *h = file_hash_open(&p, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(file_hash_cal(h, 0, 0xFFFFFFFFu), -1);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
    // A refused first range leaves the context able to take a sound one.
    ASSERT_EQ(file_hash_cal(h, 0, 2u << 20), 0);
    u8 d[16], want[16];
    ASSERT_EQ(file_hash_get_digest(h, FILE_HASH_PMD5, d, sizeof(d)), 0);
    const std::string zeros(1u << 20, '\0');
    u32 sums[16] = {};
    pl_md5(zeros.data(), 1u << 20, want);
    for (u32 i = 0; i < 16; ++i) {
        sums[i] = 2u * want[i];
        const u8 be[4] = {0, 0, static_cast<u8>(sums[i] >> 8), static_cast<u8>(sums[i])};
        want[i] = hash_crc8(be, 4, 0);
    }
    EXPECT_EQ(hex(d, 16), hex(want, 16));
    file_hash_close(h);
}

// The range rules: queue bound, end of data, empty ranges, the consumer
// ending at a short block, and the pool asked for with a whole-stream form.
TEST(FileHash, RangeEdges)
{
    kp_test::TempDir dir("fhash");
    const std::string path = dir.path() + "/f";
    const std::string data = pattern(5 * kBs + 10);
    ASSERT_TRUE(kp_test::write_file(path, data));
    os_file_t *f = os_file_open(path.c_str(), OS_PF_RO);
    ASSERT_NE(f, nullptr);
    file_hash_param_t p{};
    p.cb_ctx = f;
    p.total_size = data.size();
    p.block_size = kBs;
    p.block_count = 4;
    verror_t err{};
    u8 d[16], want[16];
    char blocks[4096];

    p.flags = FILE_HASH_MD5;
    file_hash_t *h = file_hash_open(&p, &err);
    ASSERT_NE(h, nullptr);
    {
        LogCapture cap;
        EXPECT_EQ(file_hash_cal(h, 0, 5 * kBs), -1);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "len=20480 > max_len=16384"));
    }
    EXPECT_EQ(file_hash_cal(h, 0, 0), -1);
    EXPECT_EQ(err.code, VERR_EOF);
    ASSERT_EQ(file_hash_cal(h, 0, 4 * kBs), 0);
    // Past the end: stops at the end of the data.
    ASSERT_EQ(file_hash_cal(h, 4 * kBs, 4 * kBs), 0);
    ASSERT_EQ(file_hash_get_digest(h, FILE_HASH_MD5, d, sizeof(d)), 0);
    pl_md5(data.data(), static_cast<u32>(data.size()), want);
    EXPECT_EQ(hex(d, 16), hex(want, 16));
    // The short block ended the consumer: nobody takes a further range.
    EXPECT_EQ(file_hash_cal(h, 0, kBs), -1);
    EXPECT_EQ(err.code, VERR_TIMEOUT);
    EXPECT_EQ(file_hash_get_digest(h, FILE_HASH_SHA1, d, sizeof(d)), -1);
    file_hash_close(h);

    // A range that starts at the end of the data.
    p.flags = FILE_HASH_PMD5;
    p.use_pool = 1;
    h = file_hash_open(&p, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(file_hash_cal(h, data.size(), kBs), -1);
    EXPECT_EQ(err.code, VERR_EOF);
    // Three blocks; taking the list without output keeps the sums.
    ASSERT_EQ(file_hash_cal(h, 0, 3 * kBs), 0);
    ASSERT_EQ(file_hash_take_blocks(h, blocks, sizeof(blocks)), 0);
    str_vector_t v;
    str_vector_init(&v, 0);
    ASSERT_EQ(file_hash_parse_blocks(blocks, &v), 0);
    ASSERT_EQ(v.count, 3u);
    for (u32 i = 0; i < 3; ++i) {
        pl_md5(data.data() + i * kBs, kBs, want);
        EXPECT_EQ(v.items[i], hex(want, 16));
    }
    str_vector_clear(&v);
    ASSERT_EQ(file_hash_cal(h, 3 * kBs, kBs), 0);
    u8 before[16];
    ASSERT_EQ(file_hash_get_digest(h, FILE_HASH_PMD5, before, sizeof(before)), 0);
    ASSERT_EQ(file_hash_take_blocks(h, nullptr, 0), 0);
    ASSERT_EQ(file_hash_get_digest(h, FILE_HASH_PMD5, d, sizeof(d)), 0);
    EXPECT_EQ(hex(d, 16), hex(before, 16));
    file_hash_close(h);

    // crc32c with a per-block form: no pool, the list still in block order.
    p.flags = FILE_HASH_CRC32C | FILE_HASH_PMD5;
    h = file_hash_open(&p, &err);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(file_hash_cal(h, 0, 2 * kBs), 0);
    ASSERT_EQ(file_hash_take_blocks(h, blocks, sizeof(blocks)), 0);
    u8 b0[16], b1[16];
    pl_md5(data.data(), kBs, b0);
    pl_md5(data.data() + kBs, kBs, b1);
    EXPECT_EQ(std::string(blocks), "pmd5 " + hex(b0, 16) + "|" + hex(b1, 16));
    ASSERT_EQ(file_hash_get_digest(h, FILE_HASH_CRC32C | FILE_HASH_PMD5, d, 4), 0);
    const u32 crc = hash_crc32c(data.data(), 2 * kBs, 0);
    const u8 crc_be[4] = {static_cast<u8>(crc >> 24), static_cast<u8>(crc >> 16),
                          static_cast<u8>(crc >> 8), static_cast<u8>(crc)};
    EXPECT_EQ(hex(d, 4), hex(crc_be, 4));
    file_hash_close(h);
    static_cast<void>(os_file_close(f));
}

// Output buffers too small for a text: nothing past them, an empty text.
TEST(FileHash, SmallOutputBuffersStayEmpty)
{
    file_hash_param_t p{};
    p.flags = FILE_HASH_SHA256 | FILE_HASH_PMD5;
    p.block_size = kBs;
    p.block_count = 1;
    verror_t err{};
    file_hash_t *h = file_hash_open(&p, &err);
    ASSERT_NE(h, nullptr);
    char out[8] = "xxxxxxx";
    EXPECT_EQ(file_hash_get_ctx(h, out, 4), -1);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[4], 'x');
    out[0] = 'x';
    EXPECT_EQ(file_hash_take_blocks(h, out, 1), -1);
    EXPECT_EQ(out[0], '\0');
    u8 d[31];
    EXPECT_EQ(file_hash_get_digest(h, FILE_HASH_SHA256, d, sizeof(d)), -1);
    file_hash_close(h);
}

// The size a digest request is told is what the digest writes: no byte
// past it, and a buffer one byte shorter is refused.
TEST(FileHash, DigestSizeIsWhatTheDigestWrites)
{
    const std::map<u32, u32> sizes = {
        {FILE_HASH_CRC32C, 4},   {FILE_HASH_MD5, 16},     {FILE_HASH_SHA1, 20},
        {FILE_HASH_SHA256, 32},  {FILE_HASH_SHA512, 64},  {FILE_HASH_SM3, 32},
        {FILE_HASH_XXH3, 16},    {FILE_HASH_PMD5, 16},    {FILE_HASH_PSHA1, 20},
        {FILE_HASH_PSHA256, 32}, {FILE_HASH_PSHA512, 64}, {FILE_HASH_PSM3, 32},
        {FILE_HASH_PXXH3, 16},
    };
    ASSERT_EQ(sizes.size(), kNames.size());
    for (const auto &[flag, size] : sizes) {
        SCOPED_TRACE(flag);
        file_hash_param_t p{};
        p.flags = flag | FILE_HASH_PMD5;
        p.block_size = kBs;
        p.block_count = 1;
        verror_t err{};
        file_hash_t *h = file_hash_open(&p, &err);
        ASSERT_NE(h, nullptr);
        // The first selected form that the flag names.
        EXPECT_EQ(file_hash_digest_size(h, flag), size);
        EXPECT_EQ(file_hash_digest_size(h, flag | FILE_HASH_PXXH3), size);
        EXPECT_EQ(file_hash_digest_size(h, 0), 0u);
        u8 d[80];
        EXPECT_EQ(file_hash_get_digest(h, flag, d, size - 1), -1);
        memset(d, 0xEE, sizeof d);
        ASSERT_EQ(file_hash_get_digest(h, flag, d, sizeof d), 0);
        EXPECT_EQ(d[size], 0xEE);
        EXPECT_NE(std::string(reinterpret_cast<char *>(d), size), std::string(size, '\xEE'));
        file_hash_close(h);
    }
    file_hash_param_t p{};
    p.flags = FILE_HASH_MD5;
    p.block_size = kBs;
    p.block_count = 1;
    verror_t err{};
    file_hash_t *h = file_hash_open(&p, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(file_hash_digest_size(h, FILE_HASH_SHA1), 0u) << "a form not selected";
    file_hash_close(h);
}

TEST(FileHash, AlgorithmNames)
{
    const struct {
        const char *text;
        u32 flags;
    } parse[] = {
        {"md5,pmd5", 0x5}, {"md5,foo", 0x1},    {"foo", 0xFFFFFFFF},
        {"", 0xFFFFFFFF},  {"MD5", 0xFFFFFFFF}, {"crc32c,pxxh3,sm3", 0x1900},
    };
    for (const auto &c : parse)
        EXPECT_EQ(file_hash_algo_parse(c.text), c.flags) << c.text;
    EXPECT_STREQ(file_hash_algo_names(0x1005), "crc32c|md5|pmd5");
    EXPECT_STREQ(file_hash_algo_names(FILE_HASH_ALL),
                 "crc32c|md5|sha1|sha256|sha512|sm3|xxh3|pmd5|psha1|psha256|psha512|psm3|pxxh3");

    str_vector_t v;
    str_vector_init(&v, 0);
    EXPECT_EQ(file_hash_parse_blocks("pmd5", &v), -1);
    ASSERT_EQ(file_hash_parse_blocks("pmd5 aa|bb|cc\npsha1 dd", &v), 0);
    ASSERT_EQ(v.count, 3u);
    EXPECT_STREQ(v.items[2], "cc");
    str_vector_clear(&v);
}

// 5 GiB, so offsets pass 2^31 and 2^32: mostly a hole, with marks at both
// ends and in the middle so that every offset counts. XXH3 alone: the
// offsets are the engine's, the same for every digest, and the digests'
// own arithmetic is checked at their boundaries above.
TEST(FileHash, FileOfFiveGibEqualsTools)
{
    kp_test::TempDir dir("fhash");
    const std::string path = dir.path() + "/big";
    const u64 size = 5ull << 30;
    {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string mark = pattern(5000, 7);
        for (const u64 at : {u64{0}, (size >> 1) + 3, size - u64{mark.size()}})
            ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(at)),
                      static_cast<ssize_t>(mark.size()));
        ASSERT_EQ(close(fd), 0);
    }
    run_t r;
    r.flags = FILE_HASH_XXH3;
    r.bs = 1u << 20;
    r.count = 64;
    const out_t got = hash_file(path, r);
    ASSERT_EQ(got.rc, 0) << got.code;
    EXPECT_EQ(got.digest.at(FILE_HASH_XXH3), tool_digest({"xxhsum", "-H128", path}));
}

namespace
{

// Holds the only worker of a pool until released.
struct gate_t {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
};

void hold_worker(void *arg)
{
    auto *g = static_cast<gate_t *>(arg);
    std::unique_lock<std::mutex> l(g->mu);
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait(l, [g] { return g->open; });
}

} // namespace

// The caller's pool is too busy: the range times out while its blocks are
// still queued. The context takes no further range and its close waits for
// them, so no block is reused or freed under a worker (ASan watches).
TEST(FileHash, PoolTimeOutKeepsBlocksUntilDone)
{
    kp_test::TempDir dir("fhash");
    const std::string path = dir.path() + "/f";
    ASSERT_TRUE(kp_test::write_file(path, pattern(8 * kBs)));
    os_file_t *f = os_file_open(path.c_str(), OS_PF_RO);
    ASSERT_NE(f, nullptr);
    thread_pool_param_t pp{1, "fh_busy", nullptr};
    thread_pool_t *pool = thread_pool_init(&pp);
    ASSERT_NE(pool, nullptr);
    gate_t gate;
    ASSERT_EQ(thead_ctx_create(pool, hold_worker, &gate), 0);
    {
        std::unique_lock<std::mutex> l(gate.mu);
        ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(30), [&] { return gate.entered; }));
    }
    file_hash_param_t p{};
    p.flags = FILE_HASH_PSHA256;
    p.cb_ctx = f;
    p.block_size = kBs;
    p.block_count = 4;
    p.use_pool = 1;
    p.pool = pool;
    p.timeout = 20;
    verror_t err{};
    file_hash_t *h = file_hash_open(&p, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(file_hash_cal(h, 0, 4 * kBs), -1);
    EXPECT_EQ(err.code, VERR_TIMEOUT);
    EXPECT_EQ(file_hash_cal(h, 4 * kBs, 4 * kBs), -1);
    EXPECT_EQ(err.code, VERR_INVALID_STATE);
    {
        std::lock_guard<std::mutex> l(gate.mu);
        gate.open = true;
    }
    gate.cv.notify_all();
    file_hash_close(h);
    EXPECT_EQ(thread_pool_wait_idle(pool, 30000), 0);
    thread_ctx_exit(pool);
    static_cast<void>(os_file_close(f));
}
