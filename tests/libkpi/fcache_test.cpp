// The copy-on-write cache file through the block layer: its bytes checked
// field by field and by an independent Python reader, the raw device's
// sha256 before and after, crafted and damaged files, and a writer process
// killed at random points.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libkpi/fcache.h"
#include "libkpi/kpi.h"
#include "libkpi/kpi_writes.h"
#include "libpal/basic/pl_coding.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

constexpr u64 MiB = 1 << 20;

std::string random_bytes(u64 n, u32 seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = (char)rng();
    return s;
}

std::string sha256(const std::string &path)
{
    auto r = kp_test::run({"sha256sum", path});
    EXPECT_TRUE(r.exited(0)) << r.out;
    return r.out.substr(0, 64);
}

u64 file_size(const std::string &path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 ? (u64)st.st_size : 0;
}

bool exists(const std::string &path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0;
}

// Line 1 and line 2 of the Python reader's answer.
std::vector<std::string> py_read(const std::string &raw, const std::string &cache)
{
    auto r = kp_test::run({"python3", KP_KPI_CACHE_PY, raw, cache});
    EXPECT_TRUE(r.exited(0)) << r.out;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.out.size()) {
        const size_t nl = r.out.find('\n', at);
        lines.push_back(r.out.substr(at, nl - at));
        at = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    lines.resize(2);
    return lines;
}

class Fcache : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        libkpi_bd_init();
        ASSERT_EQ(bd_init(nullptr), 0);
        raw = dir / "raw.img";
        cache = dir / "c.cache";
    }
    void make_raw(u64 size, u32 seed = 1)
    {
        raw_bytes = random_bytes(size, seed);
        ASSERT_TRUE(kp_test::write_file(raw, raw_bytes));
    }
    std::string name(const std::string &opts = "") const { return raw + "?wcache=" + cache + opts; }
    bd_dev_t *open_dev(u32 oflag, const std::string &opts = "")
    {
        bd_dev_t *d = bd_open(name(opts).c_str(), oflag | OS_PF_BDEV, &err);
        EXPECT_NE(d, nullptr) << verror_msg(&err);
        return d;
    }
    std::string read_all(bd_dev_t *d)
    {
        std::string out(bd_size(d), '\0');
        for (u64 off = 0; off < out.size(); off += MiB) {
            const u32 n = (u32)std::min<u64>(MiB, out.size() - off);
            EXPECT_EQ(bd_pread(d, &out[off], n, (i64)off), (int)n) << bd_last_error(d);
        }
        return out;
    }
    void write_at(bd_dev_t *d, u64 off, const std::string &bytes)
    {
        std::string copy = bytes;
        ASSERT_EQ(bd_pwrite(d, copy.data(), (u32)copy.size(), (i64)off), (int)copy.size())
            << bd_last_error(d);
    }
    // A cache of one block (block 1) over a 10 MiB raw device.
    void make_one_block_cache()
    {
        make_raw(10 * MiB);
        bd_dev_t *d = open_dev(OS_PF_RW);
        ASSERT_NE(d, nullptr);
        write_at(d, 1052672, std::string(4096, 'N'));
        bd_close(d);
    }

    kp_test::TempDir dir{"kpi"};
    std::string raw, cache, raw_bytes;
    verror_t err{};
};

// The first write of 4096 bytes at 1052672 into a new cache over 10 MiB:
// header, 80-byte table, the copy of block 1 at 104 with the new bytes at
// 104 + 4096, entry 1 = 104; a project beside the cache names the raw file.
TEST_F(Fcache, FirstWriteLaysOutTheFileExactly)
{
    make_one_block_cache();
    const std::string f = kp_test::read_file(cache);
    ASSERT_EQ(f.size(), 104 + MiB);
    EXPECT_EQ(f.substr(0, 4), "KPI1");
    EXPECT_EQ(pl_get_le16(&f[4]), 1);
    EXPECT_EQ(pl_get_le16(&f[6]), 0);
    EXPECT_EQ(pl_get_le32(&f[8]), 512u);
    EXPECT_EQ(pl_get_le32(&f[12]), 1048576u);
    EXPECT_EQ(pl_get_le64(&f[16]), 10 * MiB);
    for (u32 b = 0; b < 10; b++)
        EXPECT_EQ(pl_get_le64(&f[24 + 8 * b]), b == 1 ? 104u : 0u) << "entry " << b;
    EXPECT_EQ(f.substr(104, 4096), raw_bytes.substr(MiB, 4096));
    EXPECT_EQ(f.substr(104 + 4096, 4096), std::string(4096, 'N'));
    EXPECT_EQ(f.substr(104 + 8192), raw_bytes.substr(MiB + 8192, MiB - 8192));

    std::string model = raw_bytes;
    model.replace(1052672, 4096, std::string(4096, 'N'));
    ASSERT_TRUE(kp_test::write_file(dir / "model", model));
    const auto py = py_read(raw, cache);
    EXPECT_EQ(py[0], "KPI1 512 1048576 10485760 10 1");
    EXPECT_EQ(py[1], sha256(dir / "model"));
    EXPECT_EQ(kp_test::read_file(dir / "c.kpi"),
              "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + raw +
                  "\ncache_file=c.cache\n");
}

// A session of writes that cross blocks and rewrite cached ones: the raw
// device's sha256 does not change, and the device reads back as the model
// in the same open, after a reopen, and through the Python reader.
TEST_F(Fcache, SessionOfWritesNeverTouchesTheRawDevice)
{
    make_raw(6 * MiB + 2048, 7);
    const std::string before = sha256(raw);
    std::string model = raw_bytes;
    bd_dev_t *d = open_dev(OS_PF_RW);
    ASSERT_NE(d, nullptr);
    for (u32 i = 0; i < 40; i++) {
        const kp_test::kpi_write_t w = kp_test::kpi_write_at(99, i, model.size());
        const std::string bytes = kp_test::kpi_write_bytes(w);
        write_at(d, w.off, bytes);
        model.replace(w.off, w.len, bytes);
    }
    EXPECT_TRUE(read_all(d) == model);
    ASSERT_EQ(bd_fsync(d), 0) << bd_last_error(d);
    bd_close(d);
    EXPECT_EQ(sha256(raw), before);

    d = open_dev(OS_PF_RO);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(read_all(d) == model);
    bd_close(d);
    ASSERT_TRUE(kp_test::write_file(dir / "model", model));
    EXPECT_EQ(py_read(raw, cache)[1], sha256(dir / "model"));
    // Every rewrite's journal record is gone: the file ends at its last copy.
    EXPECT_EQ((file_size(cache) - 24 - 8 * 7) % MiB, 0u);
}

// A raw device of 2.5 MiB: three blocks; the first write into block 2
// copies its half block from the raw device into a whole block.
TEST_F(Fcache, LastPartialBlockIsCopiedIntoAWholeBlock)
{
    make_raw(5 * MiB / 2);
    bd_dev_t *d = open_dev(OS_PF_RW);
    ASSERT_NE(d, nullptr);
    write_at(d, 2 * MiB, std::string(512, 'E'));
    bd_close(d);
    const std::string f = kp_test::read_file(cache);
    ASSERT_EQ(f.size(), 48 + MiB);
    EXPECT_EQ(pl_get_le64(&f[24 + 16]), 48u);
    EXPECT_EQ(f.substr(48, 512), std::string(512, 'E'));
    EXPECT_EQ(f.substr(48 + 512, MiB / 2 - 512), raw_bytes.substr(2 * MiB + 512, MiB / 2 - 512));
    EXPECT_EQ(f.substr(48 + MiB / 2), std::string(MiB / 2, '\0'));
}

// A "KPI0" file has big-endian fields: its copies are read and its new
// entries written in that order.
TEST_F(Fcache, BigEndianFileIsReadAndExtendedInItsOrder)
{
    make_raw(2 * MiB);
    std::string f(40, '\0');
    memcpy(&f[0], "KPI0", 4);
    pl_put_be16(&f[4], 1);
    pl_put_be32(&f[8], 512);
    pl_put_be32(&f[12], MiB);
    pl_put_be64(&f[16], 2 * MiB);
    pl_put_be64(&f[32], 40); // block 1 cached
    f += std::string(MiB, 'B');
    ASSERT_TRUE(kp_test::write_file(cache, f));

    bd_dev_t *d = open_dev(OS_PF_RW);
    ASSERT_NE(d, nullptr);
    std::string all = read_all(d);
    EXPECT_TRUE(all.substr(0, MiB) == raw_bytes.substr(0, MiB));
    EXPECT_TRUE(all.substr(MiB) == std::string(MiB, 'B'));
    write_at(d, 512, std::string(512, 'W'));
    bd_close(d);
    const std::string g = kp_test::read_file(cache);
    EXPECT_EQ(pl_get_be64(&g[24]), 40 + MiB);
    EXPECT_EQ(py_read(raw, cache)[0], "KPI0 512 1048576 2097152 2 2");
}

// Read-only over a missing cache file: the raw device's bytes, no file,
// writes refused.
TEST_F(Fcache, ReadOnlyOverMissingCacheReadsTheRawDevice)
{
    make_raw(3 * MiB);
    bd_dev_t *d = open_dev(OS_PF_RO);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(read_all(d) == raw_bytes);
    std::string w(512, 'x');
    EXPECT_LT(bd_pwrite(d, w.data(), 512, 0), 0);
    bd_close(d);
    EXPECT_FALSE(exists(cache));
    EXPECT_FALSE(exists(dir / "c.kpi"));
}

// Reads cache the blocks they fetch only with wcache_read, up to
// wcache_max_size in one open, and never through a read-only open.
TEST_F(Fcache, ReadsCacheBlocksUpToTheLimit)
{
    make_raw(10 * MiB);
    struct {
        const char *opts;
        u32 oflag;
        u64 blocks; // cached after reading the first 3 MiB
    } cases[] = {
        {"", OS_PF_RW, 0},
        {"&wcache_read=1", OS_PF_RW, 3},
        {"&wcache_read=1&wcache_max_size=1048576", OS_PF_RW, 1},
        {"&wcache_read=1", OS_PF_RO, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opts);
        unlink(cache.c_str());
        if (c.oflag == OS_PF_RO) { // a file to read from, holding nothing yet
            bd_dev_t *w = open_dev(OS_PF_RW);
            ASSERT_NE(w, nullptr);
            bd_close(w);
        }
        bd_dev_t *d = open_dev(c.oflag, c.opts);
        ASSERT_NE(d, nullptr);
        std::string buf(MiB, '\0');
        for (u64 b = 0; b < 3; b++) {
            ASSERT_EQ(bd_pread(d, buf.data(), MiB, (i64)(b * MiB)), (int)MiB);
            EXPECT_TRUE(buf == raw_bytes.substr(b * MiB, MiB));
        }
        bd_close(d);
        EXPECT_EQ(file_size(cache), c.blocks == 0 ? 0 : 104 + c.blocks * MiB);
    }
}

// Damaged or foreign cache files are refused with their status, before
// anything they say sizes an allocation; the file stays as it was.
TEST_F(Fcache, DamagedHeadersAreRefused)
{
    make_one_block_cache();
    const std::string good = kp_test::read_file(cache);
    struct {
        const char *what;
        std::function<void(std::string &)> spoil;
        verr_t code;
        const char *text;
    } cases[] = {
        {"magic", [](std::string &f) { memcpy(&f[0], "XPI1", 4); }, VERR_INVALID_MAGIC,
         "invalid magic"},
        {"short head", [](std::string &f) { f.resize(20); }, (verr_t)-147, "invalid head"},
        {"short table", [](std::string &f) { f.resize(60); }, (verr_t)-147, "invalid head_2"},
        {"block size 0", [](std::string &f) { pl_put_le32(&f[12], 0); }, (verr_t)-147,
         "invalid head"},
        {"block size 1", [](std::string &f) { pl_put_le32(&f[12], 1); }, (verr_t)-147,
         "invalid head"},
        {"unit 3", [](std::string &f) { pl_put_le32(&f[8], 3); }, (verr_t)-147, "invalid head"},
        {"entry in the table", [](std::string &f) { pl_put_le64(&f[32], 8); }, (verr_t)-147,
         "invalid table"},
        {"entry past the end", [](std::string &f) { pl_put_le64(&f[32], 104 + MiB); }, (verr_t)-147,
         "invalid table"},
        {"one copy twice", [](std::string &f) { pl_put_le64(&f[24], 104); }, (verr_t)-147,
         "used twice"},
        {"raw size", [](std::string &f) { pl_put_le64(&f[16], 11 * MiB); }, (verr_t)-11,
         "mismatch file_size"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string f = good;
        c.spoil(f);
        ASSERT_TRUE(kp_test::write_file(cache, f));
        err = {};
        EXPECT_EQ(bd_open(name().c_str(), OS_PF_RW | OS_PF_BDEV, &err), nullptr);
        EXPECT_EQ(err.code, c.code) << verror_msg(&err);
        EXPECT_NE(std::string(verror_msg(&err)).find(c.text), std::string::npos)
            << verror_msg(&err);
        EXPECT_TRUE(kp_test::read_file(cache) == f);
    }
}

// The raw device grew since the cache was made.
TEST_F(Fcache, RawDeviceOfAnotherSizeIsRefused)
{
    make_one_block_cache();
    ASSERT_TRUE(kp_test::write_file(raw, raw_bytes + std::string(MiB, 'g')));
    EXPECT_EQ(bd_open(name().c_str(), OS_PF_RO | OS_PF_BDEV, &err), nullptr);
    EXPECT_EQ(err.code, (verr_t)-11);
    EXPECT_NE(std::string(verror_msg(&err)).find("mismatch file_size"), std::string::npos);
}

// Requests off the unit fail with -2 at the cache itself.
TEST_F(Fcache, MisalignedRequestsFail)
{
    make_raw(2 * MiB);
    kpi_handle_t *k = kpi_open(name().c_str(), OS_PF_RW, nullptr, &err, nullptr);
    ASSERT_NE(k, nullptr) << verror_msg(&err);
    char buf[1024] = {};
    EXPECT_EQ(kpi_pwrite(k, buf, 512, 100), -1);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(kpi_pread(k, buf, 100, 0), -1);
    EXPECT_EQ(kpi_pwrite(k, buf, 1024, 2 * MiB - 512), -1);
    EXPECT_EQ(kpi_pwrite(k, buf, 512, 2 * MiB - 512), 512);
    kpi_close(k);
}

// A journal record left after the last copy: whole, a read-only open reads
// through it and the next writing open completes it; torn, it is dropped.
// Either way the file ends at its last copy afterwards. A record of a whole
// block is found though it reaches past the next block boundary.
TEST_F(Fcache, JournalRecordIsCompletedOrDropped)
{
    make_one_block_cache();
    const std::string base = kp_test::read_file(cache);
    struct {
        const char *what;
        u32 at; // device offset inside block 1
        u32 n;
        bool whole;
    } cases[] = {
        {"whole", 512, 512, true},
        {"torn", 512, 512, false},
        {"whole block", 0, (u32)MiB, true},
        {"torn whole block", 0, (u32)MiB, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(kp_test::write_file(cache, base));
        auto r =
            kp_test::run({"python3", "-c",
                          "import struct,sys,zlib\n"
                          "at,n=int(sys.argv[2]),int(sys.argv[3])\n"
                          "d=bytes((i*5+1)&255 for i in range(n))\n"
                          "h=struct.pack('<QI',104+at,n)\n"
                          "rec=b'KPIJ'+h+struct.pack('<I',zlib.crc32(h+d))+d\n"
                          "rec=rec if sys.argv[4]=='1' else rec[:len(rec)-300]\n"
                          "open(sys.argv[1],'ab').write(rec)\n",
                          cache, std::to_string(c.at), std::to_string(c.n), c.whole ? "1" : "0"});
        ASSERT_TRUE(r.exited(0)) << r.out;
        std::string rec(c.n, '\0');
        for (u32 i = 0; i < c.n; i++)
            rec[i] = (char)(u8)(i * 5 + 1);
        // The torn whole-block record leaves block 1 as the first write made it.
        const std::string want = c.whole ? rec : raw_bytes.substr(MiB + c.at, c.n);
        const std::string left = kp_test::read_file(cache);
        for (u32 oflag : {OS_PF_RO, OS_PF_RW}) {
            bd_dev_t *d = open_dev(oflag);
            ASSERT_NE(d, nullptr);
            std::string buf(c.n, '\0');
            ASSERT_EQ(bd_pread(d, buf.data(), c.n, (i64)(MiB + c.at)), (int)c.n);
            if (c.whole || c.at != 0) {
                EXPECT_TRUE(buf == want) << (oflag == OS_PF_RO ? "read-only" : "writing");
            } else {
                EXPECT_TRUE(buf.substr(4096, 4096) == std::string(4096, 'N'));
                EXPECT_TRUE(buf.substr(8192) == want.substr(8192));
            }
            bd_close(d);
            if (oflag == OS_PF_RO) {
                EXPECT_TRUE(kp_test::read_file(cache) == left);
            }
        }
        EXPECT_EQ(file_size(cache), 104 + MiB);
    }
}

// A read-only open read the cache's table at its open: once the cache file
// changes under it (another cache copied over it, a writer through another
// handle), the next read and every later one fail, naming the file, instead
// of serving blocks of neither cache.
TEST_F(Fcache, ReaderFailsOnceItsCacheFileChanges)
{
    const struct {
        const char *label;
        bool copy; // else a write through another handle
    } cases[] = {{"another cache copied over", true}, {"a writer through another handle", false}};
    {
        // A change of its metadata alone ends nothing: the header and table
        // read at the open are read again, and are the same.
        make_one_block_cache();
        bd_dev_t *r = open_dev(OS_PF_RO);
        ASSERT_NE(r, nullptr);
        std::string buf(8192, '\0');
        ASSERT_EQ(bd_pread(r, buf.data(), 8192, 1048576), 8192) << bd_last_error(r);
        ASSERT_EQ(chmod(cache.c_str(), 0600), 0);
        ASSERT_EQ(bd_pread(r, buf.data(), 8192, 1048576), 8192) << bd_last_error(r);
        EXPECT_EQ(buf.substr(4096), std::string(4096, 'N'));
        bd_close(r);
        ASSERT_EQ(unlink(cache.c_str()), 0);
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        make_one_block_cache();
        bd_dev_t *r = open_dev(OS_PF_RO);
        ASSERT_NE(r, nullptr);
        std::string buf(8192, '\0');
        ASSERT_EQ(bd_pread(r, buf.data(), 8192, 1048576), 8192) << bd_last_error(r);
        EXPECT_EQ(buf.substr(4096), std::string(4096, 'N'));
        ASSERT_TRUE(kp_test::wait_past_last_change(cache));
        if (c.copy) {
            const std::string mine = kp_test::read_file(cache);
            const std::string keep = cache;
            cache = dir / "other.cache";
            bd_dev_t *w = open_dev(OS_PF_RW);
            ASSERT_NE(w, nullptr);
            write_at(w, 1052672, std::string(4096, 'O'));
            bd_close(w);
            cache = keep;
            ASSERT_EQ(kp_test::read_file(dir / "other.cache").size(), mine.size());
            ASSERT_EQ(system(("cp '" + (dir / "other.cache") + "' '" + cache + "'").c_str()), 0);
        } else {
            bd_dev_t *w = open_dev(OS_PF_RW);
            ASSERT_NE(w, nullptr);
            write_at(w, 1052672, std::string(4096, 'W'));
            bd_close(w);
        }
        for (i64 at : {i64(1048576), i64(0)}) {
            EXPECT_EQ(bd_pread(r, buf.data(), 8192, at), -1) << at;
            EXPECT_EQ(bd_last_verr(r), VERR_INVALID_STATE) << at;
            EXPECT_EQ(std::string(bd_last_error(r)),
                      cache + ", a file of the image " + name() +
                          ", changed under the open image; open it again")
                << at;
        }
        bd_close(r);
        ASSERT_EQ(unlink(cache.c_str()), 0);
    }
}

// A writer process killed at random points: each reopen shows every block
// either as it was before the interrupted write or as that write left it,
// and the raw device never changes.
TEST_F(Fcache, KilledWriterLeavesOldOrNewBlocks)
{
    make_raw(4 * MiB, 3);
    const std::string raw_sha = sha256(raw);
    std::mt19937 rng(12345);
    for (u32 run = 0; run < 12; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        bd_dev_t *d = open_dev(OS_PF_RO);
        ASSERT_NE(d, nullptr);
        std::string before = read_all(d);
        bd_close(d);

        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        kp_test::spawn_opts_t o;
        o.out_fd = p[1];
        const pid_t pid = kp_test::spawn({KP_KPI_WRITER, name(), std::to_string(run), "40"}, o);
        close(p[1]);
        ASSERT_GT(pid, 0);
        // Kill once write k has begun, after a random spin.
        const u32 k = rng() % 8;
        const std::string mark = "w " + std::to_string(k) + "\n";
        std::string out;
        bool killed = false;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(p[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
            if (!killed && out.find(mark) != std::string::npos) {
                for (u32 spin = rng() % 200000; spin > 0; spin--)
                    asm volatile("" ::: "memory");
                kill(pid, SIGKILL);
                killed = true;
            }
        }
        close(p[0]);
        kp_test::reap(pid);
        ASSERT_EQ(out.find("write:"), std::string::npos) << out;
        ASSERT_EQ(out.find("open:"), std::string::npos) << out;

        // Writes 0..done-1 finished; write `done` may have been under way.
        u32 done = 0;
        while (out.find("d " + std::to_string(done) + "\n") != std::string::npos)
            done++;
        std::string old_state = before;
        for (u32 i = 0; i < done; i++) {
            const auto w = kp_test::kpi_write_at(run, i, before.size());
            old_state.replace(w.off, w.len, kp_test::kpi_write_bytes(w));
        }
        std::string new_state = old_state;
        const auto w = kp_test::kpi_write_at(run, done, before.size());
        new_state.replace(w.off, w.len, kp_test::kpi_write_bytes(w));

        d = open_dev(OS_PF_RW);
        ASSERT_NE(d, nullptr);
        const std::string now = read_all(d);
        bd_close(d);
        ASSERT_EQ(now.size(), before.size());
        for (u64 b = 0; b * MiB < now.size(); b++) {
            const std::string got = now.substr(b * MiB, MiB);
            EXPECT_TRUE(got == old_state.substr(b * MiB, MiB) ||
                        got == new_state.substr(b * MiB, MiB))
                << "block " << b << " after " << done << " writes";
        }
    }
    EXPECT_EQ(sha256(raw), raw_sha);
}

// A raw device on a loop device with 4096-byte sectors: the cache's unit is
// 4096, requests of 512 bytes are refused, and the device is not written.
TEST_F(Fcache, RawDeviceWith4096ByteSectors)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for losetup";
    make_raw(4 * MiB, 9);
    auto r = kp_test::run({"losetup", "-b", "4096", "-f", "--show", raw});
    if (!r.exited(0))
        GTEST_SKIP() << "losetup: " << r.out;
    const std::string loop = r.out.substr(0, r.out.find('\n'));
    struct detach_t {
        std::string dev;
        ~detach_t() { kp_test::run({"losetup", "-d", dev}); }
    } detach{loop};
    const std::string before = sha256(loop);
    const std::string kname = loop + "?wcache=" + cache;

    bd_dev_t *d = bd_open(kname.c_str(), OS_PF_RW | OS_PF_BDEV, &err);
    ASSERT_NE(d, nullptr) << verror_msg(&err);
    bd_dev_info_t info{};
    ASSERT_EQ(bd_get_dev_info(d, &info), 0);
    EXPECT_EQ(info.sector_size, 4096u);
    EXPECT_STREQ(info.bd_type, "kpi");
    std::string w(8192, 'L');
    ASSERT_EQ(bd_pwrite(d, w.data(), 8192, (i64)(MiB + 4096)), 8192) << bd_last_error(d);
    std::string back(8192, '\0');
    ASSERT_EQ(bd_pread(d, back.data(), 8192, (i64)(MiB + 4096)), 8192);
    EXPECT_EQ(back, w);
    bd_close(d);
    EXPECT_EQ(sha256(loop), before);
    const std::string f = kp_test::read_file(cache);
    ASSERT_GE(f.size(), 24u);
    EXPECT_EQ(pl_get_le32(&f[8]), 4096u);

    kpi_handle_t *k = kpi_open(kname.c_str(), OS_PF_RW, nullptr, &err, nullptr);
    ASSERT_NE(k, nullptr) << verror_msg(&err);
    EXPECT_EQ(kpi_pwrite(k, w.data(), 512, 4096), -1);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
    kpi_close(k);
}

} // namespace
