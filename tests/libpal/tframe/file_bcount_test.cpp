// Byte histograms against Python's collections.Counter over the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/os/os_file.h"
#include "libpal/os/os_file_flags.h"
#include "libpal/tframe/file_bcount.h"
#include "file_hash_source.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

constexpr u32 kBs = 4096;

// Bytes with an uneven spread of values, so that a count in the wrong slot
// shows.
std::string skewed(size_t n, u32 seed)
{
    std::string s(n, '\0');
    u32 x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345;
        const u32 r = x >> 16;
        s[i] = static_cast<char>(r % 3 == 0 ? r % 7 : r >> 3);
    }
    return s;
}

// The counter text of a file as Python counts it.
std::string python_counts(const std::string &path)
{
    const kp_test::run_result_t r =
        kp_test::run({"/usr/bin/python3", "-c",
                      "import sys, collections\n"
                      "c = collections.Counter(open(sys.argv[1], 'rb').read())\n"
                      "print(','.join('%x' % c[v] for v in range(256)))",
                      path});
    EXPECT_TRUE(r.exited(0)) << r.out;
    return r.out.substr(0, r.out.find('\n'));
}

struct count_run_t {
    u32 bs = kBs;
    u32 range = 4 * kBs;
    u8 pool = 0;
    std::string text;
    u64 from = 0;
    u64 to = ~0ull;
};

struct count_out_t {
    int rc = 0;
    verr_t code = VERR_OK;
    std::string text;
};

count_out_t count_file(const std::string &path, const count_run_t &r)
{
    count_out_t o;
    os_file_t *f = os_file_open(path.c_str(), OS_PF_RO);
    EXPECT_NE(f, nullptr);
    if (!f)
        return o;
    const u64 size = os_file_size(f);
    file_bcount_param_t p{};
    p.cb_ctx = f;
    p.block_size = r.bs;
    p.use_pool = r.pool;
    p.text = r.text.empty() ? nullptr : r.text.c_str();
    verror_t err{};
    file_bcount_t *c = file_bcount_open(&p, &err);
    EXPECT_NE(c, nullptr);
    for (u64 off = r.from; c && off < std::min(size, r.to); off += r.range) {
        if (file_bcount_cal(c, off, static_cast<u32>(std::min<u64>(r.range, size - off))) != 0) {
            o.rc = -1;
            o.code = err.code;
            break;
        }
    }
    char text[FILE_BCOUNT_TEXT_SIZE];
    if (c && file_bcount_get_ctx(c, text, sizeof(text)) == 0)
        o.text = text;
    file_bcount_close(c);
    static_cast<void>(os_file_close(f));
    return o;
}

} // namespace

// Sizes around block and range boundaries, block sizes, both modes, and a
// resume from the counter text half way: Python's counts every time.
TEST(FileBcount, CountsEqualPythonCounter)
{
    kp_test::TempDir dir("bcount");
    for (const size_t size : {size_t{0}, size_t{1}, size_t{kBs - 1}, size_t{kBs}, size_t{kBs + 1},
                              size_t{17 * kBs + 33}}) {
        const std::string path = dir.path() + "/f" + std::to_string(size);
        ASSERT_TRUE(kp_test::write_file(path, skewed(size, static_cast<u32>(size))));
        const std::string want = python_counts(path);
        for (const u8 pool : {0, 1}) {
            for (const u32 bs : {kBs, 512u}) {
                SCOPED_TRACE(testing::Message() << size << " pool " << int{pool} << " bs " << bs);
                count_run_t r;
                r.bs = bs;
                r.range = 4 * bs;
                r.pool = pool;
                const count_out_t whole = count_file(path, r);
                ASSERT_EQ(whole.rc, 0) << whole.code;
                EXPECT_EQ(whole.text, want);

                count_run_t first = r;
                first.to = 2 * r.range;
                const count_out_t a = count_file(path, first);
                count_run_t rest = r;
                rest.from = 2 * r.range;
                rest.text = a.text;
                const count_out_t b = count_file(path, rest);
                ASSERT_EQ(b.rc, 0);
                EXPECT_EQ(b.text, want);
            }
        }
    }
}

TEST(FileBcount, FourBytesTextAndTable)
{
    kp_test::TempDir dir("bcount");
    const std::string path = dir.path() + "/f";
    ASSERT_TRUE(kp_test::write_file(path, std::string("\x00\x00\xff\x41", 4)));
    const count_out_t o = count_file(path, {});
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.text.rfind("2,0,", 0), 0u);
    EXPECT_EQ(std::count(o.text.begin(), o.text.end(), ','), 255);
    EXPECT_EQ(o.text.substr(o.text.rfind(',')), ",1");

    char *table = file_bcount_table_from_text(o.text.c_str());
    ASSERT_NE(table, nullptr);
    const std::string t = table;
    free(table);
    EXPECT_EQ(t.rfind("Hex\tDec\tChr\tNo\t%\n00\t0\t.\t2\t50.00%\n", 0), 0u) << t.substr(0, 60);
    EXPECT_NE(t.find("\n41\t65\tA\t1\t25.00%\n"), std::string::npos);
    EXPECT_NE(t.find("\nFF\t255\t.\t1\t25.00%\n"), std::string::npos);
    EXPECT_NE(t.find("\n42\t66\tB\t0\t0.00%\n"), std::string::npos);

    file_bcount_hist_t h;
    file_bcount_stats_t s;
    ASSERT_EQ(file_bcount_stats(o.text.c_str(), &h, &s), 0);
    EXPECT_EQ(h.total, 4u);
    EXPECT_DOUBLE_EQ(s.maximum, 50.0);
    EXPECT_DOUBLE_EQ(s.maximum_nonzero, 25.0);
    EXPECT_DOUBLE_EQ(s.minimum, 0.0);
}

// Resume texts come from peers: anything but 256 hexadecimal fields starts
// from zero; the table helpers refuse them.
TEST(FileBcount, MalformedCounterTextsStartAtZero)
{
    kp_test::TempDir dir("bcount");
    const std::string path = dir.path() + "/f";
    ASSERT_TRUE(kp_test::write_file(path, "A"));
    std::string f255 = "1";
    for (int i = 1; i < 255; ++i)
        f255 += ",1";
    const std::string want = python_counts(path);
    for (const std::string &bad : {f255, f255 + ",1,1", f255 + ",x", f255 + ",", f255 + ",1" + "\n",
                                   f255 + ",11111111111111111"}) {
        count_run_t r;
        r.text = bad;
        EXPECT_EQ(count_file(path, r).text, want) << bad.substr(bad.size() - 20);
        EXPECT_EQ(file_bcount_table_from_text(bad.c_str()), nullptr);
        file_bcount_hist_t h;
        file_bcount_stats_t s;
        EXPECT_EQ(file_bcount_stats(bad.c_str(), &h, &s), -1);
    }
}

// Range rules in both modes: a longer second range is refused before
// anything is read, the end of the data and a failing source are reported.
TEST(FileBcount, RangeRulesAndFaults)
{
    faulty_source_t src{skewed(8 * kBs, 3), 6 * kBs};
    for (const u8 pool : {0, 1}) {
        SCOPED_TRACE(int{pool});
        file_bcount_param_t p{};
        p.cb_ctx = &src;
        p.read = faulty_source_t::read;
        p.error = faulty_source_t::error;
        p.block_size = kBs;
        p.use_pool = pool;
        verror_t err{};
        file_bcount_t *c = file_bcount_open(&p, &err);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(file_bcount_cal(c, 0, 2 * kBs), 0);
        char before[FILE_BCOUNT_TEXT_SIZE], after[FILE_BCOUNT_TEXT_SIZE];
        ASSERT_EQ(file_bcount_get_ctx(c, before, sizeof(before)), 0);
        EXPECT_EQ(file_bcount_cal(c, 2 * kBs, 3 * kBs), -1);
        ASSERT_EQ(file_bcount_get_ctx(c, after, sizeof(after)), 0);
        EXPECT_STREQ(after, before);
        EXPECT_EQ(file_bcount_cal(c, 2 * kBs, 0), -1);
        EXPECT_EQ(err.code, VERR_EOF);
        EXPECT_EQ(file_bcount_cal(c, 5 * kBs, 2 * kBs), -1);
        EXPECT_EQ(err.code, VERR_DEV_IO_ERROR);
        file_bcount_close(c);
    }

    kp_test::TempDir dir("bcount");
    const std::string path = dir.path() + "/f";
    ASSERT_TRUE(kp_test::write_file(path, src.data));
    os_file_t *f = os_file_open(path.c_str(), OS_PF_RO);
    ASSERT_NE(f, nullptr);
    file_bcount_param_t p{};
    p.cb_ctx = f;
    p.block_size = kBs;
    verror_t err{};
    file_bcount_t *c = file_bcount_open(&p, &err);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(file_bcount_cal(c, src.data.size(), kBs), -1);
    EXPECT_EQ(err.code, VERR_EOF);
    file_bcount_close(c);
    static_cast<void>(os_file_close(f));
}

// Block size and the first range size allocations: both are bounded.
TEST(FileBcount, SizesAreBounded)
{
    file_bcount_param_t p{};
    p.block_size = FILE_BCOUNT_MAX_BLOCK + 1;
    verror_t err{};
    EXPECT_EQ(file_bcount_open(&p, &err), nullptr);
    EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
    for (const u8 pool : {0, 1}) {
        p.block_size = 0; // 2 MiB
        p.use_pool = pool;
        file_bcount_t *c = file_bcount_open(&p, &err);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(file_bcount_cal(c, 0, 0xFFFFFFFFu), -1);
        EXPECT_EQ(err.code, VERR_INVALID_PARAMETER);
        char small[8] = "xxxxxxx";
        EXPECT_EQ(file_bcount_get_ctx(c, small, sizeof(small)), -1);
        EXPECT_EQ(small[0], '\0');
        file_bcount_close(c);
    }
}

// The whole-file helper with the default step, a small step and an empty
// file (no division by a total of 0).
TEST(FileBcount, WholeFile)
{
    kp_test::TempDir dir("bcount");
    for (const size_t size : {size_t{0}, size_t{3 * kBs + 7}}) {
        const std::string path = dir.path() + "/f" + std::to_string(size);
        ASSERT_TRUE(kp_test::write_file(path, skewed(size, 9)));
        const std::string want = python_counts(path);
        for (const u32 step : {0u, 1000u}) {
            file_bcount_hist_t h;
            file_bcount_stats_t s;
            ASSERT_EQ(file_bcount_file(path.c_str(), step, &h, &s), 0);
            EXPECT_EQ(h.total, size);
            std::string text;
            for (u32 v = 0; v < 256; ++v) {
                char n[24];
                snprintf(n, sizeof(n), "%llx", static_cast<unsigned long long>(h.counts[v]));
                text += (v ? "," : "") + std::string(n);
                EXPECT_FALSE(std::isnan(s.percent[v]));
            }
            EXPECT_EQ(text, want) << step;
        }
    }
    file_bcount_hist_t h;
    file_bcount_stats_t s;
    EXPECT_EQ(file_bcount_file((dir.path() + "/none").c_str(), 0, &h, &s), -1);
}
