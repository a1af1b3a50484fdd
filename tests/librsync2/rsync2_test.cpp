// The rsync jobs against rdiff (librsync's own tool): signatures byte for
// byte, deltas that rdiff patches, rdiff deltas that the patch job applies,
// and the jobs' ends (failures, closes in the middle, a full disk).
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "librsync2/rsync2.h"
#include "libpal/basic/pl_fault.h"
#include "libpal/os/os_at.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_flags.h"
#include "libpal/os/os_fsobj.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/wait.h"

using kp_test::read_file;
using kp_test::TempDir;
using kp_test::write_file;

namespace
{

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = (char)(g() & 0xff);
    return s;
}

void rdiff(const std::vector<std::string> &args)
{
    std::vector<std::string> all{"rdiff"};
    all.insert(all.end(), args.begin(), args.end());
    const kp_test::run_result_t r = kp_test::run(all);
    ASSERT_TRUE(r.exited(0)) << r.out;
}

struct ctx_deleter {
    void operator()(rsync2_t *c) const { rsync2_free(c); }
};
using ctx_ptr = std::unique_ptr<rsync2_t, ctx_deleter>;

ctx_ptr make_ctx(i32 strong_len, i32 block_len, u32 threads = 0, u32 part_min = 0)
{
    rsync2_param_t p{};
    p.strong_len = strong_len;
    p.block_len = block_len;
    p.threads = threads;
    p.part_min = part_min;
    return ctx_ptr(rsync2_new(&p));
}

os_file_t *open_ro(const std::string &path)
{
    return os_file_open(path.c_str(), OS_PF_RO | OS_PF_POPEN | OS_PF_SEQUENTIAL);
}

// The patched file's folder and a temporary file beside it, as the server
// makes them; place is handed to rsync2_patch_open.
struct patch_place {
    os_at_t place{-1, ""};
    char tmp[OS_AT_LEAF_MAX] = "";
    std::string tmp_path;
    os_file_t *file = nullptr;
    explicit patch_place(const std::string &path)
    {
        char real[PATH_MAX];
        const std::string dir = path.substr(0, path.rfind('/'));
        if (realpath(dir.c_str(), real) == nullptr)
            return;
        const std::string canon = std::string(real) + path.substr(path.rfind('/'));
        if (os_at_open(&place, canon.c_str()) != 0)
            return;
        const int fd = os_at_create_temp(&place, 0644, tmp, sizeof tmp);
        if (fd < 0)
            return;
        tmp_path = std::string(real) + "/" + tmp;
        file = os_file_from_fd(fd, tmp_path.c_str(), OS_PF_RW);
    }
    ~patch_place() { os_at_close(&place); }
};

// Reads a job's output stream to its end; -52 is asked again.
template <class F> std::string drain(F read, u32 room)
{
    std::string out;
    std::vector<char> buf(room);
    for (;;) {
        int n = 0;
        EXPECT_TRUE(kp_test::wait_until(
            [&] {
                n = read(buf.data(), room);
                return n != VERR_TRY_AGAIN;
            },
            "a piece of the stream"));
        if (n <= 0) {
            EXPECT_EQ(n, 0) << "the job failed";
            return out;
        }
        out.append(buf.data(), (size_t)n);
    }
}

std::string our_sig(rsync2_t *c, const std::string &path, i32 block_len)
{
    os_file_t *f = open_ro(path);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(rsync2_sig_open(c, f, block_len), 0);
    std::string sig = drain([&](char *b, u32 n) { return rsync2_sig_read(c, b, n); }, 65536);
    EXPECT_EQ(rsync2_sig_close(c), 0);
    return sig;
}

struct content_case {
    const char *name;
    std::string basis;
    std::string target;
};

std::vector<content_case> content_cases()
{
    const std::string big = random_bytes(300000, 1);
    std::string changed = big;
    for (size_t i = 5000; i < changed.size(); i += 40000)
        changed[i] ^= 0x55;
    return {
        {"empty_both", "", ""},
        {"empty_basis", "", random_bytes(5000, 2)},
        {"empty_target", random_bytes(5000, 3), ""},
        {"smaller_than_block", "abc", "abcd"},
        {"same", big, big},
        {"appended", big, big + random_bytes(7777, 4)},
        {"prefixed", big, random_bytes(3001, 5) + big},
        {"changed_blocks", big, changed},
        {"unrelated", random_bytes(20000, 6), random_bytes(20000, 7)},
    };
}

} // namespace

// The signature is byte-identical to rdiff's with the same block and
// strong-sum lengths.
TEST(Rsync2Sig, MatchesRdiff)
{
    TempDir td("rsync2");
    const struct {
        size_t size;
        i32 block_len;
        i32 strong_len;
    } cases[] = {
        {0, 2048, 32},    {1, 2048, 32},     {2048, 2048, 32}, {100000, 2048, 32},
        {100000, 512, 8}, {70001, 1000, 16}, {5000, 1, 4},     {300000, 65536, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, block " + std::to_string(c.block_len) +
                     ", strong " + std::to_string(c.strong_len));
        const std::string f = td / "basis", ref = td / "ref.sig";
        ASSERT_TRUE(write_file(f, random_bytes(c.size, (unsigned)c.size)));
        rdiff({"-f", "-R", "rabinkarp", "-H", "blake2", "-b", std::to_string(c.block_len), "-S",
               std::to_string(c.strong_len), "signature", f, ref});
        // The context's block length sizes its buffers only: the signature's
        // comes with the open.
        ctx_ptr ctx = make_ctx(c.strong_len, 4096);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(our_sig(ctx.get(), f, c.block_len), read_file(ref));
    }
}

// Files large enough to be read in parts by several workers: the joined
// signature is still rdiff's, byte for byte.
TEST(Rsync2Sig, PartsMatchRdiff)
{
    TempDir td("rsync2");
    const struct {
        size_t size;
        i32 block_len;
        i32 strong_len;
        u32 threads;
        u32 part_min; // small parts: more parts than workers
    } cases[] = {
        {9u << 20, 2048, 8, 2, 0},
        {3u << 20, 2048, 8, 2, 256u << 10},
        {(5u << 20) + 777, 65536, 32, 4, 256u << 10},
        {(6u << 20) + 1, 1000, 12, 7, 100000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, block " + std::to_string(c.block_len) +
                     ", " + std::to_string(c.threads) + " workers, parts from " +
                     std::to_string(c.part_min));
        const std::string f = td / "basis", ref = td / "ref.sig";
        ASSERT_TRUE(write_file(f, random_bytes(c.size, (unsigned)c.size)));
        rdiff({"-f", "-R", "rabinkarp", "-H", "blake2", "-b", std::to_string(c.block_len), "-S",
               std::to_string(c.strong_len), "signature", f, ref});
        ctx_ptr ctx = make_ctx(c.strong_len, 65536, c.threads, c.part_min);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(our_sig(ctx.get(), f, c.block_len), read_file(ref));
    }
}

// A close while the workers of a signature are busy stops them all.
TEST(Rsync2Sig, CloseStopsParts)
{
    TempDir td("rsync2");
    const std::string f = td / "basis";
    ASSERT_TRUE(write_file(f, random_bytes(32u << 20, 21)));
    for (int i = 0; i < 4; i++) {
        // Small pieces and a small queue: the workers wait for the reader.
        rsync2_param_t p{};
        p.strong_len = 32;
        p.block_len = 4096;
        p.queue_max = 65536;
        p.threads = 4;
        ctx_ptr ctx(rsync2_new(&p));
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(rsync2_sig_open(ctx.get(), open_ro(f), 512), 0);
        char buf[4096];
        for (int k = 0; k < i; k++) {
            int n = 0;
            ASSERT_TRUE(kp_test::wait_until(
                [&] {
                    n = rsync2_sig_read(ctx.get(), buf, sizeof(buf));
                    return n != VERR_TRY_AGAIN;
                },
                "a piece"));
            ASSERT_GT(n, 0);
        }
        EXPECT_EQ(rsync2_sig_close(ctx.get()), 0);
    }
}

namespace
{

int append_sink(void *arg, const void *data, u32 len)
{
    static_cast<std::string *>(arg)->append(static_cast<const char *>(data), len);
    return 0;
}

int failing_sink(void *arg, const void *, u32)
{
    return --*static_cast<int *>(arg) > 0 ? 0 : -77;
}

std::string delta_fd(const std::string &sig, const std::string &target, u32 threads, int *ret)
{
    std::string out;
    const int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    rsync2_delta_arg_t a{};
    a.threads = threads;
    a.piece = 65536;
    a.part_min = 256u << 10; // more parts than workers
    *ret = rsync2_delta_fd(sig.data(), sig.size(), fd, &a, append_sink, &out);
    close(fd);
    return out;
}

} // namespace

// The delta of a file made in the caller, alone or in parts by several
// workers, patched by rdiff gives the file.
TEST(Rsync2DeltaFd, RdiffPatchesIt)
{
    TempDir td("rsync2");
    const std::string big = random_bytes((5u << 20) + 123, 31);
    std::string changed = big;
    for (size_t i = 5000; i < changed.size(); i += 150000)
        changed[i] ^= 0x55;
    std::vector<content_case> cases = {
        {"big_same", big, big},
        {"big_changed_blocks", big, changed},
        {"big_appended", big, big + random_bytes(7777, 32)},
        {"big_prefixed", big, random_bytes(3001, 33) + big},
        {"big_unrelated", random_bytes(3u << 20, 34), random_bytes(3u << 20, 35)},
    };
    for (const content_case &c : content_cases())
        cases.push_back(c);
    for (const content_case &c : cases) {
        const std::string basis = td / "basis", target = td / "target", sig = td / "sig",
                          delta = td / "delta", out = td / "out";
        ASSERT_TRUE(write_file(basis, c.basis));
        ASSERT_TRUE(write_file(target, c.target));
        rdiff({"-f", "-b", "4096", "-S", "8", "signature", basis, sig});
        for (u32 threads : {1u, 3u, 4u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " workers");
            int r = 1;
            const std::string d = delta_fd(read_file(sig), target, threads, &r);
            ASSERT_EQ(r, 0);
            ASSERT_TRUE(write_file(delta, d));
            rdiff({"-f", "patch", basis, delta, out});
            EXPECT_EQ(read_file(out), c.target);
            if (std::string(c.name) == "big_changed_blocks") {
                EXPECT_LT(d.size(), c.target.size() / 20);
            }
        }
    }
}

// Signatures that would take too much, or that do not load, are refused;
// a sink's failure ends the delta with its status, also while the workers
// of later parts wait.
TEST(Rsync2DeltaFd, Refusals)
{
    TempDir td("rsync2");
    const std::string basis = td / "basis", target = td / "target", sig = td / "sig";
    ASSERT_TRUE(write_file(basis, random_bytes(1u << 20, 41)));
    ASSERT_TRUE(write_file(target, random_bytes(6u << 20, 42)));
    rdiff({"-f", "-b", "1024", "-S", "16", "signature", basis, sig});
    const std::string s = read_file(sig);
    const int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const struct {
        const char *name;
        std::string sig;
        u32 block_max;
        u64 sig_max;
    } cases[] = {
        {"block above the limit", s, 512, 0},
        {"above the memory limit", s, 0, s.size()},
        {"cut short", s.substr(0, s.size() - 5), 0, 0},
        {"header only in part", s.substr(0, 9), 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rsync2_delta_arg_t a{};
        a.threads = 4;
        a.block_max = c.block_max;
        a.sig_max = c.sig_max;
        std::string out;
        EXPECT_EQ(rsync2_delta_fd(c.sig.data(), c.sig.size(), fd, &a, append_sink, &out),
                  VERR_INVALID_PARAMETER);
    }
    for (int pieces : {1, 3, 40}) {
        SCOPED_TRACE(std::to_string(pieces) + " pieces before the sink fails");
        rsync2_delta_arg_t a{};
        a.threads = 4;
        a.piece = 4096;
        a.part_min = 256u << 10;
        int left = pieces;
        EXPECT_EQ(rsync2_delta_fd(s.data(), s.size(), fd, &a, failing_sink, &left), -77);
    }
    close(fd);
}

// Our delta against rdiff's signature, patched by rdiff, gives the target.
TEST(Rsync2Delta, RdiffPatchesIt)
{
    TempDir td("rsync2");
    for (const content_case &c : content_cases()) {
        SCOPED_TRACE(c.name);
        const std::string basis = td / "basis", target = td / "target", sig = td / "sig",
                          delta = td / "delta", out = td / "out";
        ASSERT_TRUE(write_file(basis, c.basis));
        ASSERT_TRUE(write_file(target, c.target));
        rdiff({"-f", "-b", "1024", "-S", "16", "signature", basis, sig});
        ctx_ptr ctx = make_ctx(16, 4096);
        ASSERT_NE(ctx, nullptr);
        os_file_t *f = open_ro(target);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(rsync2_delta_open(ctx.get(), f), 0);
        const std::string s = read_file(sig);
        // Written in odd pieces, as a client may.
        for (size_t off = 0; off < s.size(); off += 777) {
            const size_t n = std::min<size_t>(777, s.size() - off);
            ASSERT_EQ(rsync2_delta_write(ctx.get(), s.data() + off, (u32)n), (int)n);
        }
        ASSERT_EQ(rsync2_delta_write(ctx.get(), nullptr, 0), 0);
        const std::string d =
            drain([&](char *b, u32 n) { return rsync2_delta_read(ctx.get(), b, n); }, 65536);
        EXPECT_EQ(rsync2_delta_close(ctx.get()), 0);
        ASSERT_GE(d.size(), 4u);
        EXPECT_EQ(d.substr(0, 4), std::string("\x72\x73\x02\x36", 4));
        ASSERT_TRUE(write_file(delta, d));
        rdiff({"-f", "patch", basis, delta, out});
        EXPECT_EQ(read_file(out), c.target);
        // Changed blocks travel as literals, the rest as copies.
        if (std::string(c.name) == "changed_blocks") {
            EXPECT_LT(d.size(), c.target.size() / 5);
        }
    }
}

// rdiff's delta, applied by the patch job, replaces the file with the target.
TEST(Rsync2Patch, AppliesRdiffDelta)
{
    TempDir td("rsync2");
    for (const content_case &c : content_cases()) {
        SCOPED_TRACE(c.name);
        const std::string basis = td / "basis", target = td / "target", sig = td / "sig",
                          delta = td / "delta";
        ASSERT_TRUE(write_file(basis, c.basis));
        ASSERT_TRUE(write_file(target, c.target));
        rdiff({"-f", "signature", basis, sig});
        rdiff({"-f", "delta", sig, target, delta});
        ctx_ptr ctx = make_ctx(32, 2048);
        ASSERT_NE(ctx, nullptr);
        os_file_t *b = open_ro(basis);
        patch_place pp(basis);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(pp.file, nullptr);
        const std::string tmp_path = pp.tmp_path;
        ASSERT_EQ(rsync2_patch_open(ctx.get(), b, pp.file, &pp.place, pp.tmp), 0);
        const std::string d = read_file(delta);
        for (size_t off = 0; off < d.size(); off += 5000) {
            const size_t n = std::min<size_t>(5000, d.size() - off);
            ASSERT_EQ(rsync2_patch_write(ctx.get(), d.data() + off, (u32)n), (int)n);
        }
        ASSERT_EQ(rsync2_patch_write(ctx.get(), nullptr, 0), 0);
        EXPECT_EQ(rsync2_patch_close(ctx.get(), nullptr, 0), 0);
        EXPECT_EQ(read_file(basis), c.target);
        EXPECT_NE(access(tmp_path.c_str(), F_OK), 0) << "temporary file left";
    }
}

// With attributes, the patched file gets their times and mode.
TEST(Rsync2Patch, SetsAttributes)
{
    TempDir td("rsync2");
    const std::string basis = td / "f", target = td / "t", sig = td / "sig", delta = td / "d";
    ASSERT_TRUE(write_file(basis, "old content\n"));
    ASSERT_TRUE(write_file(target, "new content, longer\n"));
    rdiff({"-f", "signature", basis, sig});
    rdiff({"-f", "delta", sig, target, delta});
    ctx_ptr ctx = make_ctx(32, 2048);
    os_file_t *b = open_ro(basis);
    patch_place pp(basis);
    ASSERT_EQ(rsync2_patch_open(ctx.get(), b, pp.file, &pp.place, pp.tmp), 0);
    const std::string d = read_file(delta);
    ASSERT_EQ(rsync2_patch_write(ctx.get(), d.data(), (u32)d.size()), (int)d.size());
    ASSERT_EQ(rsync2_patch_write(ctx.get(), nullptr, 0), 0);
    os_file_attr_t a{};
    a.type = 2;
    a.mode = 0640;
    a.uid = getuid();
    a.gid = getgid();
    a.atime = 1000000000;
    a.mtime = 1200000000;
    EXPECT_EQ(rsync2_patch_close(ctx.get(), &a, 0), 0);
    // Before the file is read again, which would move its access time.
    struct stat st;
    ASSERT_EQ(stat(basis.c_str(), &st), 0);
    EXPECT_EQ(read_file(basis), "new content, longer\n");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1200000000);
    EXPECT_EQ(st.st_atime, 1000000000);
}

TEST(Rsync2, RefusesBadParameters)
{
    rsync2_param_t p{};
    const struct {
        i32 strong, block;
    } bad[] = {{33, 2048}, {-1, 2048}, {32, 0}, {32, -5}, {32, (i32)RSYNC2_BLOCK_MAX_DEF + 1}};
    for (const auto &b : bad) {
        p.strong_len = b.strong;
        p.block_len = b.block;
        rsync2_t *c = rsync2_new(&p);
        EXPECT_EQ(c, nullptr) << b.strong << " " << b.block;
        rsync2_free(c);
    }
    ctx_ptr ctx = make_ctx(32, 2048);
    ASSERT_NE(ctx, nullptr);
    for (i32 bl : {0, -1, (i32)RSYNC2_BLOCK_MAX_DEF + 1})
        EXPECT_EQ(rsync2_sig_open(ctx.get(), nullptr, bl), VERR_INVALID_PARAMETER) << bl;
    // No job open: nothing to read, write or close.
    char buf[16];
    EXPECT_EQ(rsync2_sig_read(ctx.get(), buf, sizeof(buf)), -1);
    EXPECT_EQ(rsync2_delta_write(ctx.get(), "x", 1), -1);
    EXPECT_EQ(rsync2_patch_close(ctx.get(), nullptr, 0), -1);
}

// A delta read before any signature came answers retry; a signature that
// ends in the middle fails the job, and the reads say so.
TEST(Rsync2Delta, RetryThenTruncatedSignatureFails)
{
    TempDir td("rsync2");
    const std::string basis = td / "b", sig = td / "s";
    ASSERT_TRUE(write_file(basis, random_bytes(50000, 9)));
    rdiff({"-f", "signature", basis, sig});
    const std::string s = read_file(sig);
    ctx_ptr ctx = make_ctx(32, 2048);
    ASSERT_EQ(rsync2_delta_open(ctx.get(), open_ro(basis)), 0);
    char buf[4096];
    EXPECT_EQ(rsync2_delta_read(ctx.get(), buf, sizeof(buf)), VERR_TRY_AGAIN);
    ASSERT_EQ(rsync2_delta_write(ctx.get(), s.data(), (u32)(s.size() - 7)), (int)s.size() - 7);
    ASSERT_EQ(rsync2_delta_write(ctx.get(), nullptr, 0), 0);
    int r = 0;
    EXPECT_TRUE(kp_test::wait_until(
        [&] {
            r = rsync2_delta_read(ctx.get(), buf, sizeof(buf));
            return r != VERR_TRY_AGAIN;
        },
        "the job's failure"));
    EXPECT_LT(r, 0);
    EXPECT_EQ(rsync2_delta_close(ctx.get()), 0);
}

// A signature whose header asks for blocks above the limit is refused before
// librsync sizes anything by it.
TEST(Rsync2Delta, RefusesHugeBlockInSignature)
{
    TempDir td("rsync2");
    const std::string f = td / "f";
    ASSERT_TRUE(write_file(f, "data"));
    const struct {
        const char *name;
        std::string head;
    } cases[] = {
        {"block 2^31", std::string("\x72\x73\x01\x47\x80\x00\x00\x00\x00\x00\x00\x20", 12)},
        {"block 0", std::string("\x72\x73\x01\x47\x00\x00\x00\x00\x00\x00\x00\x20", 12)},
        {"strong 64", std::string("\x72\x73\x01\x47\x00\x00\x08\x00\x00\x00\x00\x40", 12)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ctx_ptr ctx = make_ctx(32, 2048);
        ASSERT_EQ(rsync2_delta_open(ctx.get(), open_ro(f)), 0);
        ASSERT_EQ(rsync2_delta_write(ctx.get(), c.head.data(), 12), 12);
        char buf[64];
        int r = 0;
        EXPECT_TRUE(kp_test::wait_until(
            [&] {
                r = rsync2_delta_read(ctx.get(), buf, sizeof(buf));
                return r != VERR_TRY_AGAIN;
            },
            "the refusal"));
        EXPECT_EQ(r, VERR_INVALID_PARAMETER);
        EXPECT_EQ(rsync2_delta_close(ctx.get()), 0);
    }
}

// A patch closed while it still waits for its delta is discarded: the file
// keeps its content and the temporary file goes.
TEST(Rsync2Patch, CloseBeforeEndDiscards)
{
    TempDir td("rsync2");
    const std::string basis = td / "f", target = td / "t", sig = td / "s", delta = td / "d";
    ASSERT_TRUE(write_file(basis, random_bytes(40000, 11)));
    ASSERT_TRUE(write_file(target, random_bytes(40000, 12)));
    rdiff({"-f", "signature", basis, sig});
    rdiff({"-f", "delta", sig, target, delta});
    const std::string d = read_file(delta);
    const std::string before = read_file(basis);
    ctx_ptr ctx = make_ctx(32, 2048);
    patch_place pp(basis);
    ASSERT_EQ(rsync2_patch_open(ctx.get(), open_ro(basis), pp.file, &pp.place, pp.tmp), 0);
    ASSERT_EQ(rsync2_patch_write(ctx.get(), d.data(), (u32)(d.size() / 2)), (int)(d.size() / 2));
    EXPECT_EQ(rsync2_patch_close(ctx.get(), nullptr, 0), -1);
    EXPECT_EQ(read_file(basis), before);
    EXPECT_NE(access(pp.tmp_path.c_str(), F_OK), 0);
}

namespace
{

// A file in memory whose calls can fail or wait at a gate.
struct mem_file {
    std::string data;
    size_t pos = 0;
    int fail_errno = 0; // writes fail with it
    // Bytes the disk takes: a write past them is cut short at them, and a
    // write that starts there fails with room_errno.
    size_t room = SIZE_MAX;
    int room_errno = 0;
    int sync_errno = 0;  // the sync fails with it
    int close_errno = 0; // the close fails with it (the file is freed all the same)
    std::mutex mu;
    std::condition_variable cv;
    bool gated = false; // reads wait while set
    std::atomic<int> waiting{0};
    std::atomic<int> closed{0};
};

int mf_read(void *f, void *buf, u32 len)
{
    mem_file *m = static_cast<mem_file *>(f);
    std::unique_lock<std::mutex> g(m->mu);
    m->waiting++;
    m->cv.wait(g, [&] { return !m->gated; });
    m->waiting--;
    const size_t n = std::min<size_t>(len, m->data.size() - m->pos);
    memcpy(buf, m->data.data() + m->pos, n);
    m->pos += n;
    return (int)n;
}
int mf_pread(void *f, void *buf, u32 len, u64 off)
{
    mem_file *m = static_cast<mem_file *>(f);
    if (off >= m->data.size())
        return 0;
    const size_t n = std::min<size_t>(len, m->data.size() - off);
    memcpy(buf, m->data.data() + off, n);
    return (int)n;
}
int mf_pwrite(void *f, const void *buf, u32 len, u64 off)
{
    mem_file *m = static_cast<mem_file *>(f);
    if (m->fail_errno != 0) {
        errno = m->fail_errno;
        return -1;
    }
    if (off + len > m->room) {
        if (off >= m->room) {
            errno = m->room_errno;
            return -1;
        }
        len = (u32)(m->room - off);
    }
    if (m->data.size() < off + len)
        m->data.resize(off + len);
    memcpy(m->data.data() + off, buf, len);
    return (int)len;
}
int mf_close(void *f)
{
    mem_file *m = static_cast<mem_file *>(f);
    m->closed++;
    if (m->close_errno != 0) {
        errno = m->close_errno;
        return -1;
    }
    return 1;
}
int mf_sync(void *f)
{
    mem_file *m = static_cast<mem_file *>(f);
    if (m->sync_errno != 0) {
        errno = m->sync_errno;
        return -1;
    }
    return 0;
}
void mf_vperror(void *, verror_t *err)
{
    VERROR_SET(err, os_verr_get(errno), nullptr);
}

// rdiff's delta of n random bytes against an empty basis: one literal.
std::string literal_delta(const TempDir &td, size_t n, unsigned seed)
{
    const std::string e = td / "e", sig = td / "s", t = td / "t", d = td / "d";
    EXPECT_TRUE(write_file(e, ""));
    EXPECT_TRUE(write_file(t, random_bytes(n, seed)));
    rdiff({"-f", "signature", e, sig});
    rdiff({"-f", "delta", sig, t, d});
    return read_file(d);
}

ctx_ptr make_mem_ctx(i32 close_wait_ms = 0)
{
    rsync2_param_t p{};
    p.strong_len = 32;
    p.block_len = 1024;
    p.read = mf_read;
    p.pread = mf_pread;
    p.pwrite = mf_pwrite;
    p.close = mf_close;
    p.vperror = mf_vperror;
    p.sync = mf_sync;
    p.close_wait_ms = close_wait_ms;
    return ctx_ptr(rsync2_new(&p));
}

} // namespace

// A full disk under the temporary file: close reports the write's status and
// the file stays as it was.
TEST(Rsync2Patch, DiskFullKeepsFile)
{
    TempDir td("rsync2");
    const std::string path = td / "f", tmp = td / "f_tmp";
    ASSERT_TRUE(write_file(path, "original"));
    ASSERT_TRUE(write_file(tmp, ""));
    const std::string delta = literal_delta(td, 100, 13);
    mem_file basis, out;
    out.fail_errno = ENOSPC;
    ctx_ptr ctx = make_mem_ctx();
    os_at_t place{};
    ASSERT_EQ(os_at_open(&place, path.c_str()), 0);
    ASSERT_EQ(rsync2_patch_open(ctx.get(), &basis, &out, &place, "f_tmp"), 0);
    EXPECT_EQ(place.dfd, -1) << "the job took the folder";
    ASSERT_EQ(rsync2_patch_write(ctx.get(), delta.data(), (u32)delta.size()), (int)delta.size());
    ASSERT_EQ(rsync2_patch_write(ctx.get(), nullptr, 0), 0);
    EXPECT_EQ(rsync2_patch_close(ctx.get(), nullptr, 0), os_verr_get(ENOSPC));
    EXPECT_EQ(read_file(path), "original");
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    EXPECT_EQ(out.closed.load(), 1);
    EXPECT_EQ(basis.closed.load(), 1);
}

// A full disk or quota met in any step of the patch, the last write cut
// short included, is said as such; the file stays as it was and the
// temporary file goes.
TEST(Rsync2Patch, DiskFullAtAnyStepKeepsFile)
{
    TempDir td("rsync2");
    const std::string path = td / "f", tmp = td / "f_tmp";
    // Written in pieces of the block length.
    const std::string delta = literal_delta(td, 5000, 15);
    const struct {
        const char *label;
        size_t room;
        int room_errno, sync_errno, close_errno;
    } cases[] = {
        {"a write cut short, the next refused", 3000, ENOSPC, 0, 0},
        {"a write cut short under a quota", 3000, EDQUOT, 0, 0},
        {"the sync", SIZE_MAX, 0, ENOSPC, 0},
        {"the close", SIZE_MAX, 0, 0, EDQUOT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(write_file(path, "original"));
        ASSERT_TRUE(write_file(tmp, ""));
        mem_file basis, out;
        out.room = c.room;
        out.room_errno = c.room_errno;
        out.sync_errno = c.sync_errno;
        out.close_errno = c.close_errno;
        ctx_ptr ctx = make_mem_ctx();
        os_at_t place{};
        ASSERT_EQ(os_at_open(&place, path.c_str()), 0);
        ASSERT_EQ(rsync2_patch_open(ctx.get(), &basis, &out, &place, "f_tmp"), 0);
        // The job may fail while the delta still comes: a write then says why.
        const int w = rsync2_patch_write(ctx.get(), delta.data(), (u32)delta.size());
        if (w == (int)delta.size())
            EXPECT_EQ(rsync2_patch_write(ctx.get(), nullptr, 0), 0);
        else
            EXPECT_EQ(w, VERR_DISK_FULL);
        EXPECT_EQ(rsync2_patch_close(ctx.get(), nullptr, 0), VERR_DISK_FULL);
        EXPECT_EQ(read_file(path), "original");
        EXPECT_NE(access(tmp.c_str(), F_OK), 0) << "temporary file left";
        EXPECT_EQ(out.closed.load(), 1);
        EXPECT_EQ(basis.closed.load(), 1);
    }
}

// A close that gives up on a job stuck in a read answers -40 and leaves the
// file and buffers to the job, which lets them go once the read returns (the
// sanitizer build catches a use after free).
TEST(Rsync2, CloseTimeoutLeavesJobItsData)
{
    ctx_ptr ctx = make_mem_ctx(50);
    mem_file f;
    f.data = random_bytes(100000, 14);
    f.gated = true;
    ASSERT_EQ(rsync2_sig_open(ctx.get(), &f, 2048), 0);
    ASSERT_TRUE(kp_test::wait_until([&] { return f.waiting.load() == 1; }, "the job in its read"));
    EXPECT_EQ(rsync2_sig_close(ctx.get()), VERR_TIMEOUT);
    EXPECT_EQ(f.closed.load(), 0) << "closed under a running read";
    {
        std::lock_guard<std::mutex> g(f.mu);
        f.gated = false;
    }
    f.cv.notify_all();
    EXPECT_TRUE(kp_test::wait_until([&] { return f.closed.load() == 1; }, "the job's close"));
    // The job is ready for the next open.
    mem_file f2;
    f2.data = "abc";
    ASSERT_EQ(rsync2_sig_open(ctx.get(), &f2, 2048), 0);
    const std::string s =
        drain([&](char *b, u32 n) { return rsync2_sig_read(ctx.get(), b, n); }, 4096);
    EXPECT_GT(s.size(), 12u);
    EXPECT_EQ(rsync2_sig_close(ctx.get()), 0);
}

// Opens and closes in the middle of the jobs' work, many times over, and a
// free with jobs running: every close waits for its job, nothing leaks or is
// used after it was freed.
TEST(Rsync2, CloseMidJobLoop)
{
    const std::string data = random_bytes(400000, 15);
    for (int i = 0; i < 40; i++) {
        ctx_ptr ctx = make_mem_ctx();
        mem_file a, b, c, d;
        a.data = b.data = c.data = data;
        ASSERT_EQ(rsync2_sig_open(ctx.get(), &a, 512), 0);
        ASSERT_EQ(rsync2_delta_open(ctx.get(), &b), 0);
        os_at_t place{};
        ASSERT_EQ(os_at_open(&place, "/proc/kp_rsync_none"), 0);
        ASSERT_EQ(rsync2_patch_open(ctx.get(), &c, &d, &place, "kp_rsync_none_tmp"), 0);
        char buf[1024];
        for (int k = 0; k < i % 5; k++)
            (void)rsync2_sig_read(ctx.get(), buf, sizeof(buf));
        (void)rsync2_delta_write(ctx.get(), "rs\x01\x47", 4);
        if (i % 2 == 0) {
            EXPECT_EQ(rsync2_sig_close(ctx.get()), 0);
            EXPECT_EQ(rsync2_delta_close(ctx.get()), 0);
            EXPECT_EQ(rsync2_patch_close(ctx.get(), nullptr, 0), -1);
            EXPECT_EQ(a.closed.load(), 1);
            EXPECT_EQ(b.closed.load(), 1);
        }
        ctx.reset(); // odd rounds: freed with every job open
        EXPECT_EQ(a.closed.load(), 1);
        EXPECT_EQ(b.closed.load(), 1);
        EXPECT_EQ(c.closed.load(), 1);
        EXPECT_EQ(d.closed.load(), 1);
    }
}

// A close from one thread while another reads, as two sessions sharing a
// context may do.
TEST(Rsync2, CloseWhileAnotherThreadReads)
{
    const std::string data = random_bytes(2000000, 16);
    for (int i = 0; i < 10; i++) {
        ctx_ptr ctx = make_mem_ctx();
        mem_file f;
        f.data = data;
        ASSERT_EQ(rsync2_sig_open(ctx.get(), &f, 512), 0);
        std::atomic<int> last{1};
        std::atomic<bool> started{false};
        std::thread reader([&] {
            char buf[4096];
            for (;;) {
                const int n = rsync2_sig_read(ctx.get(), buf, sizeof(buf));
                started = true;
                if (n == 0 || (n < 0 && n != VERR_TRY_AGAIN)) {
                    last = n;
                    return;
                }
            }
        });
        ASSERT_TRUE(kp_test::wait_until([&] { return started.load(); }, "the reader"));
        EXPECT_EQ(rsync2_sig_close(ctx.get()), 0);
        reader.join();
        // The reader saw the end of the stream or the job gone, never a crash.
        EXPECT_TRUE(last == 0 || last == -1) << last;
        EXPECT_EQ(f.closed.load(), 1);
    }
}

// A job that reads a FIFO nobody writes to: its wait ends at the file's read
// time-out with that status, or at once when the job is closed.
TEST(Rsync2Sig, WaitOnFifoEnds)
{
    struct wait_case {
        const char *name;
        u32 read_timeout_ms; // the file's; the other end stays open and silent
        bool close_first;    // close the job while it waits
    };
    const wait_case cases[] = {
        {"time-out", 1000, false},
        {"close", 600000, true},
    };
    for (const wait_case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir td("rsync2");
        const std::string path = td / "fifo";
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        const int rd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(rd, 0);
        const int wr = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(wr, 0);
        ASSERT_EQ(fcntl(rd, F_SETFL, fcntl(rd, F_GETFL) & ~O_NONBLOCK), 0);
        os_file_t *f = os_file_from_fd(rd, path.c_str(), OS_PF_RO);
        ASSERT_NE(f, nullptr);
        ASSERT_GE(os_file_set_read_timeout(f, c.read_timeout_ms), 0);
        rsync2_param_t p{};
        p.strong_len = 32;
        p.block_len = 2048;
        p.close_wait_ms = 5000;
        ctx_ptr ctx(rsync2_new(&p));
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(rsync2_sig_open(ctx.get(), f, 2048), 0);
        if (c.close_first) {
            EXPECT_EQ(rsync2_sig_close(ctx.get()), 0);
        } else {
            int n = 0;
            char buf[4096];
            EXPECT_TRUE(kp_test::wait_until(
                [&] {
                    n = rsync2_sig_read(ctx.get(), buf, sizeof(buf));
                    return n != VERR_TRY_AGAIN;
                },
                "the job's end"));
            EXPECT_EQ(n, VERR_TIMEOUT);
            EXPECT_EQ(rsync2_sig_close(ctx.get()), 0);
        }
        // A job still in its read gets its end here, not a hang.
        close(wr);
    }
}

#if KP_FAULTS
namespace
{

// Arms a fault for one scope.
struct armed {
    explicit armed(const char *spec) { EXPECT_EQ(pl_fault_arm(spec), 0); }
    ~armed() { pl_fault_arm(""); }
};

// The first answer of a read that is not "retry".
template <class F> int first_answer(F read)
{
    char buf[65536];
    int n = 0;
    EXPECT_TRUE(kp_test::wait_until(
        [&] {
            n = read(buf, sizeof(buf));
            return n != VERR_TRY_AGAIN;
        },
        "an answer"));
    return n;
}

// A stream read until it fails or ends: the failure, or 0.
template <class F> int failure_of(F read)
{
    for (;;) {
        const int n = first_answer(read);
        if (n <= 0)
            return n;
    }
}

std::string why_of(rsync2_t *c, int job)
{
    char why[256];
    EXPECT_EQ(rsync2_why(c, job, why, sizeof(why)), 1);
    return why;
}

} // namespace

// Memory that runs out on a job's own threads (the signature's workers,
// librsync inside the signature, delta and patch jobs) fails that run with
// -8 and its cause; the context serves the next run, and the process goes
// on (librsync would otherwise end it).
TEST(Rsync2Memory, ASignatureWhoseWorkersRunOutAnswersNoMemory)
{
    TempDir td("rsync2");
    const std::string f = td / "basis", ref = td / "ref.sig";
    ASSERT_TRUE(write_file(f, random_bytes(3u << 20, 31)));
    rdiff({"-f", "-R", "rabinkarp", "-H", "blake2", "-b", "2048", "-S", "8", "signature", f, ref});
    const struct {
        const char *fault;
        u32 threads;
        const char *why;
    } cases[] = {
        {"worker:1:0:sig_part", 4, "a worker of the signature ran out of memory"},
        {"alloc:1:0:sig_part", 4, "a worker of the signature ran out of memory"},
        // Alone on the job's thread: librsync's own allocation fails.
        {"alloc:1:0:sig_cmder", 1, "the signature's job ran out of memory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        ctx_ptr ctx = make_ctx(8, 2048, c.threads, 256u << 10);
        ASSERT_NE(ctx, nullptr);
        {
            armed a(c.fault);
            // Blocks across the job's reads: librsync gathers them itself.
            ASSERT_EQ(rsync2_sig_open(ctx.get(), open_ro(f), 3000), 0);
            EXPECT_EQ(failure_of([&](char *b, u32 n) { return rsync2_sig_read(ctx.get(), b, n); }),
                      VERR_NO_MEMORY);
            EXPECT_EQ(why_of(ctx.get(), RSYNC2_SIG), c.why);
            EXPECT_EQ(rsync2_sig_close(ctx.get()), 0);
        }
        EXPECT_EQ(our_sig(ctx.get(), f, 2048), read_file(ref));
    }
}

// A signature whose workers the system gives no thread at all is made by
// the job alone, whole.
TEST(Rsync2Memory, ASignatureWithoutWorkersIsMadeByItsJob)
{
    TempDir td("rsync2");
    const std::string f = td / "basis", ref = td / "ref.sig";
    ASSERT_TRUE(write_file(f, random_bytes(3u << 20, 32)));
    rdiff({"-f", "-R", "rabinkarp", "-H", "blake2", "-b", "2048", "-S", "8", "signature", f, ref});
    ctx_ptr ctx = make_ctx(8, 65536, 4, 256u << 10);
    ASSERT_NE(ctx, nullptr);
    armed a("nothrow:1:0:sig_cmder");
    EXPECT_EQ(our_sig(ctx.get(), f, 2048), read_file(ref));
}

TEST(Rsync2Memory, DeltaAndPatchJobsThatRunOutAnswerNoMemory)
{
    TempDir td("rsync2");
    const std::string basis = td / "basis", target = td / "target", sig = td / "sig",
                      delta = td / "delta";
    const std::string old_text = random_bytes(200000, 41), new_text = random_bytes(200000, 42);
    ASSERT_TRUE(write_file(basis, old_text));
    ASSERT_TRUE(write_file(target, new_text));
    rdiff({"-f", "-b", "1024", "-S", "16", "signature", basis, sig});
    rdiff({"-f", "delta", sig, target, delta});
    ctx_ptr ctx = make_ctx(16, 4096);
    ASSERT_NE(ctx, nullptr);
    for (const char *fault : {"alloc:1:0:delta_cmder", "worker:1:0:delta_cmder"}) {
        SCOPED_TRACE(fault);
        armed a(fault);
        ASSERT_EQ(rsync2_delta_open(ctx.get(), open_ro(target)), 0);
        const std::string s = read_file(sig);
        // The job may fail while the signature still comes: a write then
        // answers with the failure.
        const int w = rsync2_delta_write(ctx.get(), s.data(), (u32)s.size());
        EXPECT_TRUE(w == (int)s.size() || w == VERR_NO_MEMORY) << w;
        (void)rsync2_delta_write(ctx.get(), nullptr, 0);
        EXPECT_EQ(failure_of([&](char *b, u32 n) { return rsync2_delta_read(ctx.get(), b, n); }),
                  VERR_NO_MEMORY);
        EXPECT_EQ(why_of(ctx.get(), RSYNC2_DELTA), "the delta's job ran out of memory");
        EXPECT_EQ(rsync2_delta_close(ctx.get()), 0);
    }
    for (const char *fault : {"alloc:1:0:patch_cmder", "worker:1:0:patch_cmder"}) {
        SCOPED_TRACE(fault);
        armed a(fault);
        patch_place pp(basis);
        ASSERT_NE(pp.file, nullptr);
        ASSERT_EQ(rsync2_patch_open(ctx.get(), open_ro(basis), pp.file, &pp.place, pp.tmp), 0);
        const std::string d = read_file(delta);
        (void)rsync2_patch_write(ctx.get(), d.data(), (u32)d.size());
        (void)rsync2_patch_write(ctx.get(), nullptr, 0);
        EXPECT_EQ(rsync2_patch_close(ctx.get(), nullptr, 0), VERR_NO_MEMORY);
        EXPECT_EQ(why_of(ctx.get(), RSYNC2_PATCH), "the patch's job ran out of memory");
        EXPECT_TRUE(read_file(basis) == old_text) << "the file stays as it was";
        EXPECT_NE(access(pp.tmp_path.c_str(), F_OK), 0) << "no temporary file is left";
    }
}

// Jobs whose threads the system refuses: no context, and errno says why.
TEST(Rsync2Memory, AContextWithoutItsThreadsIsNotMade)
{
    armed a("t_patch_cmder:1");
    errno = 0;
    ctx_ptr ctx = make_ctx(32, 2048);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(errno, EAGAIN);
}
#endif
