#include "libpal/hash/mem_diff.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libpal/memory/lbuf.h"
#include "support/test_util.h"

namespace
{

struct DiffDeleter {
    void operator()(mem_diff_t *d) const { mem_diff_free(d); }
};
using DiffPtr = std::unique_ptr<mem_diff_t, DiffDeleter>;

struct ByteRec {
    u64 offset;
    int old_val, new_val;
    bool operator==(const ByteRec &) const = default;
};

std::ostream &operator<<(std::ostream &os, const ByteRec &r)
{
    return os << "{" << r.offset << "," << r.old_val << "," << r.new_val << "}";
}

std::vector<ByteRec> byte_records(mem_diff_t *d)
{
    std::vector<ByteRec> out;
    lbuf_t *lb = mem_diff_list(d);
    lbuf_lock(lb);
    lbuf_iter_t it;
    lbuf_iter_init(lb, &it);
    while (void *p = lbuf_iter_next(&it)) {
        const auto *r = static_cast<const mem_diff_rec_t *>(p);
        out.push_back({r->offset, r->old_val, r->new_val});
    }
    lbuf_unlock(lb);
    return out;
}

std::vector<u64> block_records(mem_diff_t *d)
{
    std::vector<u64> out;
    lbuf_t *lb = mem_diff_list(d);
    lbuf_lock(lb);
    lbuf_iter_t it;
    lbuf_iter_init(lb, &it);
    while (void *p = lbuf_iter_next(&it))
        out.push_back(static_cast<const mem_diff_bs_rec_t *>(p)->offset);
    lbuf_unlock(lb);
    return out;
}

std::string temp_path(const char *name)
{
    const char *dir = std::getenv("KP_TEST_TMP");
    if (dir != nullptr)
        mkdir(dir, 0700); // may exist already
    return std::string(dir != nullptr ? dir : "/tmp") + "/" + name + "_" + std::to_string(getpid());
}

bool write_file(const std::string &path, const std::vector<u8> &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

std::string run(const std::string &cmd)
{
    return kp_test::sh_raw(cmd);
}

} // namespace

TEST(mem_diff, one_differing_byte)
{
    DiffPtr d(mem_diff_new(0, 10));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(mem_diff_get_last(d.get()), MDIFF_LAST_NONE);
    EXPECT_EQ(mem_diff_add(d.get(), 100, "abc", 3, "abd", 3), 0);
    EXPECT_EQ(byte_records(d.get()), (std::vector<ByteRec>{{102, 'c', 'd'}}));
    EXPECT_EQ(mem_diff_get_last(d.get()), MDIFF_LAST_DIFF);
    EXPECT_EQ(mem_diff_end(d.get()), 103u);
    EXPECT_EQ(mem_diff_count(d.get()), 1u);
    EXPECT_EQ(mem_diff_records(d.get()), 1u);
    EXPECT_EQ(sizeof(mem_diff_rec_t), 16u);

    EXPECT_EQ(mem_diff_add(d.get(), 103, "abc", 3, "abcd", 4), -2);
    EXPECT_EQ(mem_diff_get_last(d.get()), MDIFF_LAST_LEN);
    EXPECT_EQ(mem_diff_end(d.get()), 103u);

    EXPECT_EQ(mem_diff_set_last(d.get(), 0), 0);
    EXPECT_EQ(mem_diff_get_last(d.get()), 0);
}

TEST(mem_diff, limits)
{
    struct Case {
        const char *name;
        u32 flags;
        i32 max_diff;
        int result;
        u64 count, records;
        i32 last;
        u8 full;
        u64 end;
    };
    // "aXcYe" against "abcde": differences at offsets 1 and 3.
    const Case cases[] = {
        {"stop at 1", MDIFF_STOP_AT_MAX, 1, -4, 1, 1, MDIFF_LAST_STOPPED, 1, 0},
        {"count past 1", 0, 1, 0, 2, 1, MDIFF_LAST_DIFF, 1, 5},
        {"limit 2 stop", MDIFF_STOP_AT_MAX, 2, -4, 2, 2, MDIFF_LAST_STOPPED, 1, 0},
        {"limit 3", MDIFF_STOP_AT_MAX, 3, 0, 2, 2, MDIFF_LAST_DIFF, 0, 5},
        {"no limit", MDIFF_STOP_AT_MAX, -1, 0, 2, 2, MDIFF_LAST_DIFF, 0, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DiffPtr d(mem_diff_new(c.flags, c.max_diff));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(mem_diff_add(d.get(), 0, "aXcYe", 5, "abcde", 5), c.result);
        EXPECT_EQ(mem_diff_count(d.get()), c.count);
        EXPECT_EQ(mem_diff_records(d.get()), c.records);
        EXPECT_EQ(mem_diff_get_last(d.get()), c.last);
        EXPECT_EQ(d->full, c.full);
        EXPECT_EQ(mem_diff_end(d.get()), c.end);
    }
    DiffPtr d(mem_diff_new(0, 1));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(mem_diff_add(d.get(), 0, "aXcYe", 5, "abcde", 5), 0);
    EXPECT_EQ(byte_records(d.get()), (std::vector<ByteRec>{{1, 'X', 'b'}}));
}

TEST(mem_diff, block_mode_records_one_offset_per_differing_block)
{
    DiffPtr d(mem_diff_new(MDIFF_BS_MODE, -1));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(sizeof(mem_diff_bs_rec_t), 8u);
    EXPECT_EQ(mem_diff_add(d.get(), 0, "aaaa", 4, "aaaa", 4), 0);
    EXPECT_EQ(mem_diff_end(d.get()), 4u);
    EXPECT_EQ(mem_diff_add(d.get(), 4, "abab", 4, "bbbb", 4), 0);
    EXPECT_EQ(mem_diff_add(d.get(), 8, "cccc", 4, "cccc", 4), 0);
    EXPECT_EQ(mem_diff_add(d.get(), 12, "dddd", 4, "ddde", 4), 0);
    EXPECT_EQ(block_records(d.get()), (std::vector<u64>{4, 12}));
    EXPECT_EQ(mem_diff_count(d.get()), 2u);
    EXPECT_EQ(mem_diff_end(d.get()), 16u);
    EXPECT_EQ(mem_diff_get_last(d.get()), MDIFF_LAST_DIFF);
}

TEST(mem_diff, block_mode_limit)
{
    DiffPtr stop(mem_diff_new(MDIFF_BS_MODE | MDIFF_STOP_AT_MAX, 1));
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(mem_diff_add_bs(stop.get(), "x", 0, 512), -4);
    EXPECT_EQ(mem_diff_get_last(stop.get()), MDIFF_LAST_STOPPED);
    // After the limit blocks are still counted and `end` moves, nothing is recorded.
    EXPECT_EQ(mem_diff_add_bs(stop.get(), "x", 512, 512), 0);
    EXPECT_EQ(block_records(stop.get()), (std::vector<u64>{0}));
    EXPECT_EQ(mem_diff_count(stop.get()), 2u);
    EXPECT_EQ(mem_diff_end(stop.get()), 1024u);
}

TEST(mem_diff, fast_form_skips_equal_buffers)
{
    DiffPtr d(mem_diff_new(0, -1));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(mem_diff_add_fast(d.get(), 10, "same", 4, "same", 4), 0);
    EXPECT_EQ(mem_diff_records(d.get()), 0u);
    EXPECT_EQ(mem_diff_get_last(d.get()), MDIFF_LAST_NONE);
    EXPECT_EQ(mem_diff_end(d.get()), 14u);
    EXPECT_EQ(mem_diff_add_fast(d.get(), 14, "abcd", 4, "abzz", 4), 0);
    EXPECT_EQ(byte_records(d.get()), (std::vector<ByteRec>{{16, 'c', 'z'}, {17, 'd', 'z'}}));
    EXPECT_EQ(mem_diff_add_fast(d.get(), 18, "ab", 2, "abc", 3), -2);
}

// Two files compared range by range must give the same offsets and bytes as
// cmp -l (1-based decimal offsets, octal bytes).
TEST(mem_diff, ranges_of_two_files_match_cmp)
{
    constexpr size_t size = 100000;
    constexpr u32 range = 4096;
    std::vector<u8> a(size), b;
    u32 x = 7;
    for (auto &v : a) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<u8>(x >> 24);
    }
    b = a;
    for (size_t i = 0; i < size; i += 1 + (x % 997)) {
        x = x * 1664525u + 1013904223u;
        b[i] = static_cast<u8>(b[i] ^ (1 + (x >> 28)));
    }
    b[0] ^= 0x80;
    b[size - 1] ^= 0x01;
    const std::string pa = temp_path("mem_diff_a"), pb = temp_path("mem_diff_b");
    ASSERT_TRUE(write_file(pa, a));
    ASSERT_TRUE(write_file(pb, b));
    const std::string ref_text = run("cmp -l " + pa + " " + pb);
    unlink(pa.c_str());
    unlink(pb.c_str());

    std::vector<ByteRec> ref;
    std::istringstream lines(ref_text);
    for (std::string l; std::getline(lines, l);) {
        std::istringstream f(l);
        u64 pos;
        std::string o, n;
        f >> pos >> o >> n;
        ref.push_back({pos - 1, std::stoi(o, nullptr, 8), std::stoi(n, nullptr, 8)});
    }
    ASSERT_GT(ref.size(), 50u);

    DiffPtr d(mem_diff_new(0, -1));
    ASSERT_NE(d, nullptr);
    for (size_t off = 0; off < size; off += range) {
        const u32 n = static_cast<u32>(std::min<size_t>(range, size - off));
        ASSERT_EQ(mem_diff_add(d.get(), off, &a[off], n, &b[off], n), 0);
    }
    EXPECT_EQ(byte_records(d.get()), ref);
    EXPECT_EQ(mem_diff_count(d.get()), ref.size());
    EXPECT_EQ(mem_diff_end(d.get()), size);
}

// Recording a block in a byte-mode recorder is a programming error.
TEST(mem_diff_death, block_record_in_byte_mode_ends_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DiffPtr d(mem_diff_new(0, -1));
    ASSERT_NE(d, nullptr);
    EXPECT_DEATH(static_cast<void>(mem_diff_add_bs(d.get(), "x", 0, 1)), "");
}
