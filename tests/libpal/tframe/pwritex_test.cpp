#include "libpal/tframe/pwritex.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_flags.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

using kp_test::read_file;
using kp_test::TempDir;
using kp_test::write_file;

struct file_closer {
    void operator()(os_file_t *f) const { (void)os_file_close(f); }
};
using file_ptr = std::unique_ptr<os_file_t, file_closer>;

file_ptr open_rw(const std::string &path)
{
    return file_ptr(os_file_open2(path.c_str(), OS_OF_RDWR | OS_OF_CREAT, 0644));
}

// Forwards to the file and notes every write's length.
struct recorder_t {
    os_file_t *file;
    std::vector<u32> lens;
    int fail_at = -1; // call number that fails
    int errors = 0;   // vperror calls
    void *seen_err = nullptr;
};

int recording_write(void *file, const void *buf, u32 len, u64 off)
{
    auto *r = static_cast<recorder_t *>(file);
    if (static_cast<int>(r->lens.size()) == r->fail_at)
        return -1;
    r->lens.push_back(len);
    return os_file_pwrit(r->file, buf, len, off);
}

void recording_error(void *file, void *err)
{
    auto *r = static_cast<recorder_t *>(file);
    r->errors++;
    r->seen_err = err;
}

struct exec_case {
    i32 pattern;
    u32 block;
    u32 length;
    u64 offset;
    std::vector<u32> pieces;
};

TEST(Pwritex, ExecWritesThePatternBlockByBlock)
{
    const exec_case cases[] = {
        {0xAA, 4096, 10000, 0, {4096, 4096, 1808}},
        {0x00, 512, 512, 0, {512}},
        {0x07, 4096, 3 * 4096, 8192, {4096, 4096, 4096}},
        {0x55, 1, 5, 3, {1, 1, 1, 1, 1}},
        {0xFF, 4096, 0, 100, {}},
    };
    TempDir dir("pwx");
    for (const exec_case &c : cases) {
        SCOPED_TRACE(c.pattern);
        const std::string got = dir.path() + "/got";
        const std::string want = dir.path() + "/want";
        // Bytes around the range must stay as they were.
        std::string bytes(c.offset + c.length + 100, 'x');
        ASSERT_TRUE(write_file(got, bytes));
        std::fill_n(bytes.begin() + static_cast<long>(c.offset), c.length,
                    static_cast<char>(c.pattern));
        ASSERT_TRUE(write_file(want, bytes));

        file_ptr f = open_rw(got);
        ASSERT_NE(f, nullptr);
        recorder_t rec{f.get(), {}};
        pwritex_t px{};
        px.write = recording_write;
        px.vperror = recording_error;
        ASSERT_EQ(pwritex_init(&px, &rec, c.pattern, c.block), 0);
        EXPECT_EQ(pwritex_exec(&px, c.length, c.offset), static_cast<i64>(c.length));
        EXPECT_EQ(rec.lens, c.pieces);
        EXPECT_EQ(pwritex_free(&px), 0);
        f.reset();
        EXPECT_EQ(read_file(got), bytes);
        EXPECT_TRUE(kp_test::run({"cmp", got, want}).exited(0));
    }
}

TEST(Pwritex, ExecWithTheBuiltInWrite)
{
    TempDir dir("pwx");
    const std::string path = dir.path() + "/f";
    file_ptr f = open_rw(path);
    ASSERT_NE(f, nullptr);
    verror_t err{};
    pwritex_t px{};
    px.err = &err;
    ASSERT_EQ(pwritex_init(&px, f.get(), 0x3C, 1000), 0);
    EXPECT_EQ(pwritex_exec(&px, 2500, 10), 2500);
    pwritex_free(&px);
    std::string want(2510, '\0');
    std::fill(want.begin() + 10, want.end(), '\x3C');
    EXPECT_EQ(read_file(path), want);

    // A file open for reading only refuses the write: -1 and the system error.
    file_ptr ro(os_file_open2(path.c_str(), OS_OF_RDONLY, 0));
    ASSERT_NE(ro, nullptr);
    ASSERT_EQ(pwritex_init(&px, ro.get(), 1, 1000), 0);
    EXPECT_EQ(pwritex_exec(&px, 2500, 0), -1);
    EXPECT_EQ(err.code, os_verr_get(EBADF));
    EXPECT_NE(std::string(verror_msg(&err)).find(os_strerror(EBADF)), std::string::npos)
        << verror_msg(&err);
    pwritex_free(&px);
}

TEST(Pwritex, RandomBlocksDifferAndFillTheRange)
{
    constexpr u32 kBlock = 4096;
    constexpr u32 kBlocks = 4;
    TempDir dir("pwx");
    std::string runs[2];
    for (std::string &out : runs) {
        const std::string path = dir.path() + "/r";
        ASSERT_TRUE(write_file(path, std::string(kBlock * kBlocks, '\0')));
        file_ptr f = open_rw(path);
        ASSERT_NE(f, nullptr);
        pwritex_t px{};
        ASSERT_EQ(pwritex_init(&px, f.get(), PWRITEX_RANDOM, kBlock), 0);
        EXPECT_EQ(pwritex_exec(&px, kBlock * kBlocks, 0), kBlock * kBlocks);
        pwritex_free(&px);
        f.reset();
        out = read_file(path);
        ASSERT_EQ(out.size(), kBlock * kBlocks);
        std::vector<std::string> blocks;
        for (u32 i = 0; i < kBlocks; i++) {
            blocks.push_back(out.substr(i * kBlock, kBlock));
            EXPECT_NE(blocks.back(), std::string(kBlock, '\0'))
                << "block " << i << " left unwritten";
        }
        std::sort(blocks.begin(), blocks.end());
        EXPECT_EQ(std::adjacent_find(blocks.begin(), blocks.end()), blocks.end())
            << "two blocks got the same bytes";
    }
    EXPECT_NE(runs[0], runs[1]);
}

// Each step is one pwritex_write; every write must consist of its pattern
// alone, whatever the buffer held before.
TEST(Pwritex, WriteFillsEachWriteWithItsPattern)
{
    struct step_t {
        i32 pattern;
        u32 length;
    };
    const std::vector<std::vector<step_t>> sequences = {
        {{7, 100}, {7, 5000}},
        {{0, 64}, {0, 128}},
        {{7, 4096}, {9, 10}, {9, 100}, {7, 4096}},
        {{PWRITEX_RANDOM, 300}, {5, 200}, {5, 300}},
    };
    TempDir dir("pwx");
    for (const auto &seq : sequences) {
        pwritex_t px{};
        const std::string path = dir.path() + "/w";
        ::unlink(path.c_str());
        file_ptr f = open_rw(path);
        ASSERT_NE(f, nullptr);
        u64 off = 0;
        for (const step_t &s : seq) {
            SCOPED_TRACE(std::to_string(s.pattern) + "x" + std::to_string(s.length));
            ASSERT_EQ(pwritex_write(&px, f.get(), s.pattern, s.length, off),
                      static_cast<int>(s.length));
            const std::string all = read_file(path);
            ASSERT_EQ(all.size(), off + s.length);
            if (s.pattern != PWRITEX_RANDOM) {
                EXPECT_EQ(all.substr(off), std::string(s.length, static_cast<char>(s.pattern)));
            }
            off += s.length;
        }
        pwritex_free(&px);
    }
}

TEST(Pwritex, RefusesBadArgumentsWithoutAllocating)
{
    verror_t err{};
    pwritex_t px{};
    px.err = &err;
    struct bad_t {
        i32 pattern;
        u32 block;
    };
    for (const bad_t &b : {bad_t{0x101, 512}, bad_t{-1, 512}, bad_t{1, 0},
                           bad_t{1, PWRITEX_MAX_BLOCK + 1}, bad_t{1, 0xFFFFFFFFu}}) {
        EXPECT_EQ(pwritex_init(&px, nullptr, b.pattern, b.block), -1)
            << b.pattern << " " << b.block;
        EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
        EXPECT_EQ(px.buf, nullptr);
    }
    EXPECT_EQ(pwritex_exec(&px, 10, 0), -1) << "not prepared";
    EXPECT_EQ(pwritex_write(&px, nullptr, 1, PWRITEX_MAX_BLOCK + 1, 0), -1);
    EXPECT_EQ(pwritex_write(&px, nullptr, 0x200, 10, 0), -1);
    EXPECT_EQ(px.buf, nullptr);

    ASSERT_EQ(pwritex_init(&px, nullptr, 1, 512), 0);
    EXPECT_EQ(pwritex_exec(&px, 0xFFFFFFFFu, UINT64_MAX - 10), -1) << "range past 2^64";
    pwritex_free(&px);
}

TEST(Pwritex, FailingOrShortWriteCallbackEndsTheRange)
{
    TempDir dir("pwx");
    file_ptr f = open_rw(dir.path() + "/e");
    ASSERT_NE(f, nullptr);
    int ctx = 0;
    recorder_t rec{f.get(), {}};
    rec.fail_at = 2;
    pwritex_t px{};
    px.write = recording_write;
    px.vperror = recording_error;
    px.err = &ctx;
    ASSERT_EQ(pwritex_init(&px, &rec, 1, 100), 0);
    EXPECT_EQ(pwritex_exec(&px, 1000, 0), -1);
    EXPECT_EQ(rec.lens.size(), 2u);
    EXPECT_EQ(rec.errors, 1);
    EXPECT_EQ(rec.seen_err, &ctx);

    px.write = [](void *, const void *, u32 len, u64) { return static_cast<int>(len / 2); };
    EXPECT_EQ(pwritex_exec(&px, 1000, 0), 50);
    px.write = [](void *, const void *, u32, u64) { return 0; };
    EXPECT_EQ(pwritex_exec(&px, 1000, 0), 0);
    pwritex_free(&px);
}

// ---- read-ahead reader ----

// An in-memory source whose reads can be cut short or made to fail.
struct source_t {
    std::string data;
    u32 max_piece = 0xFFFFFFFFu; // a callback reads at most this much
    int fail_at = -1;            // call number that fails
    std::vector<std::pair<u64, u32>> calls;
};

int source_read(void *arg, void *buf, u32 len, u64 off)
{
    auto *s = static_cast<source_t *>(arg);
    const int call = static_cast<int>(s->calls.size());
    s->calls.emplace_back(off, len);
    if (call == s->fail_at)
        return -5;
    if (off >= s->data.size())
        return 0;
    const u32 n = static_cast<u32>(std::min<u64>({len, s->max_piece, s->data.size() - off}));
    std::memcpy(buf, s->data.data() + off, n);
    return static_cast<int>(n);
}

struct ra_closer {
    void operator()(read_ahead_t *r) const { read_ahead_close(r); }
};
using ra_ptr = std::unique_ptr<read_ahead_t, ra_closer>;

// Reads the whole source in pieces of `piece` bytes; stops at the first
// short or failed read.
std::string read_all(read_ahead_t *ra, u32 piece, int *failed = nullptr)
{
    std::string out;
    std::vector<char> buf(piece);
    for (;;) {
        const int r = read_ahead_read(ra, buf.data(), piece, out.size());
        if (r < 0 && failed != nullptr)
            *failed = r;
        if (r <= 0)
            return out;
        out.append(buf.data(), static_cast<size_t>(r));
    }
}

TEST(ReadAhead, SequentialReadsMatchTheFileReadWhole)
{
    constexpr u32 kSize = 65536;
    TempDir dir("ra");
    const std::string path = dir.path() + "/src";
    std::string bytes(3 * kSize + 123, '\0');
    std::mt19937 rng(17);
    for (char &c : bytes)
        c = static_cast<char>(rng());
    ASSERT_TRUE(write_file(path, bytes));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct fd_src {
        int fd;
        int calls;
    };
    const read_ahead_fn fd_read = [](void *a, void *buf, u32 len, u64 off) {
        auto *s = static_cast<fd_src *>(a);
        s->calls++;
        return static_cast<int>(::pread(s->fd, buf, len, static_cast<off_t>(off)));
    };
    for (u32 piece : {1u, 511u, kSize - 1, kSize, kSize + 1, 4 * kSize}) {
        SCOPED_TRACE(piece);
        fd_src src{fd, 0};
        read_ahead_param_t p{kSize, 0, &src, fd_read};
        ra_ptr ra(read_ahead_open(&p));
        ASSERT_NE(ra, nullptr);
        EXPECT_EQ(read_all(ra.get(), piece), bytes);
        // A buffer-full per call, then one read that finds the end.
        if (piece < kSize) {
            EXPECT_EQ(src.calls, 5);
        }
    }
    ::close(fd);
}

TEST(ReadAhead, SmallPiecesReachTheCallbackOncePerBuffer)
{
    source_t src;
    src.data.assign(4 * READ_AHEAD_SIZE, 'a');
    read_ahead_param_t p{0, 0, &src, source_read};
    ra_ptr ra(read_ahead_open(&p));
    ASSERT_NE(ra, nullptr);
    std::vector<char> buf(65536);
    for (u64 off = 0; off < src.data.size(); off += buf.size())
        ASSERT_EQ(read_ahead_read(ra.get(), buf.data(), 65536, off), 65536);
    ASSERT_EQ(src.calls.size(), 4u);
    for (u32 i = 0; i < 4; i++)
        EXPECT_EQ(src.calls[i], (std::pair<u64, u32>{u64{i} * READ_AHEAD_SIZE, READ_AHEAD_SIZE}));
}

TEST(ReadAhead, EndCutsTheRefill)
{
    source_t src;
    src.data.assign(200000, 'e');
    read_ahead_param_t p{0, 100000, &src, source_read};
    ra_ptr ra(read_ahead_open(&p));
    ASSERT_NE(ra, nullptr);
    std::vector<char> buf(4096);
    EXPECT_EQ(read_ahead_read(ra.get(), buf.data(), 4096, 98304), 1696);
    ASSERT_EQ(src.calls.size(), 1u);
    EXPECT_EQ(src.calls[0], (std::pair<u64, u32>{98304, 1696}));
    EXPECT_EQ(read_ahead_read(ra.get(), buf.data(), 4096, 100000), 0);
    EXPECT_EQ(src.calls.size(), 1u) << "nothing at or past the end is read";
}

TEST(ReadAhead, ShortReadsAndJumpsStillDeliverTheRightBytes)
{
    source_t src;
    for (int i = 0; i < 50000; i++)
        src.data.push_back(static_cast<char>(i * 7 + i / 251));
    src.max_piece = 1000; // like a pipe: fewer bytes than asked
    read_ahead_param_t p{4096, 0, &src, source_read};
    ra_ptr ra(read_ahead_open(&p));
    ASSERT_NE(ra, nullptr);
    EXPECT_EQ(read_all(ra.get(), 700), src.data);

    // Out of order: every read must still come from its own offset.
    std::vector<char> buf(3000);
    for (u64 off : {40000u, 100u, 101u, 49999u, 0u, 1500u}) {
        const int r = read_ahead_read(ra.get(), buf.data(), 3000, off);
        ASSERT_GT(r, 0) << off;
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(r)),
                  src.data.substr(off, static_cast<size_t>(r)))
            << off;
    }
}

TEST(ReadAhead, FailingCallbackMidwayGivesMinusOne)
{
    source_t src;
    src.data.assign(10 * 4096, 'f');
    src.fail_at = 3;
    read_ahead_param_t p{4096, 0, &src, source_read};
    ra_ptr ra(read_ahead_open(&p));
    ASSERT_NE(ra, nullptr);
    int failed = 0;
    // The read that crosses into the fourth buffer fails as a whole.
    EXPECT_EQ(read_all(ra.get(), 1000, &failed), std::string(12000, 'f'));
    EXPECT_EQ(failed, -1);
    // The reader goes on once the source does.
    src.fail_at = -1;
    EXPECT_EQ(read_ahead_reset(ra.get()), 0);
    std::vector<char> buf(1000);
    EXPECT_EQ(read_ahead_read(ra.get(), buf.data(), 1000, 3 * 4096), 1000);
}

TEST(ReadAhead, OpenRefusesBadParameters)
{
    source_t src;
    read_ahead_param_t none{0, 0, &src, nullptr};
    EXPECT_EQ(read_ahead_open(nullptr), nullptr);
    EXPECT_EQ(read_ahead_open(&none), nullptr);
    read_ahead_param_t huge{READ_AHEAD_MAX + 1, 0, &src, source_read};
    EXPECT_EQ(read_ahead_open(&huge), nullptr);
    EXPECT_EQ(read_ahead_close(nullptr), 0);
}

} // namespace
