#include "libpal/hash/mem_add.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libpal/basic/pl_sync.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/mbuf.h"
#include "libpal/hash/md5.h"
#include "libpal/memory/queue.h"
#include "support/lock_at_log.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

struct StoreDeleter {
    void operator()(mem_add_t *ma) const { mem_add_free(ma); }
};
using StorePtr = std::unique_ptr<mem_add_t, StoreDeleter>;

struct Mbuf2Deleter {
    void operator()(mbuf2_t *mb) const { mbuf2_exit(mb); }
};
struct QueueDeleter {
    void operator()(queue_t *q) const { queue_close(q); }
};
using QueuePtr = std::unique_ptr<queue_t, QueueDeleter>;

std::string sum_text(mem_add_t *ma)
{
    char out[256];
    return mem_add_get_sum(ma, out, sizeof(out)) == 0 ? std::string(out) : "<failed>";
}

std::string record_text(mem_add_t *ma)
{
    char out[4096];
    return mem_add_get_record(ma, out, sizeof(out)) == 0 ? std::string(out) : "<failed>";
}

std::string run(const std::string &cmd)
{
    return kp_test::sh_raw(cmd);
}

} // namespace

// Column sums do not depend on the order in which blocks are added.
TEST(mem_add, two_digests_in_either_order)
{
    const u8 d0[2] = {1, 2};
    const u8 d1[2] = {3, 4};
    for (int order = 0; order < 2; order++) {
        SCOPED_TRACE(order);
        StorePtr ma(mem_add_malloc(2, 2, nullptr));
        ASSERT_NE(ma, nullptr);
        if (order == 0) {
            EXPECT_EQ(mem_add_buf(ma.get(), d0, 0), 0);
            EXPECT_EQ(mem_add_buf(ma.get(), d1, 1), 0);
        } else {
            EXPECT_EQ(mem_add_buf(ma.get(), d1, 1), 0);
            EXPECT_EQ(mem_add_buf(ma.get(), d0, 0), 0);
        }
        EXPECT_EQ(sum_text(ma.get()), "4,6");
        EXPECT_EQ(record_text(ma.get()), "0102|0304");
        // CRC-8/SMBUS of 00 00 00 04 and 00 00 00 06.
        u8 crc[2] = {};
        EXPECT_EQ(mem_add_get_crc8(ma.get(), crc, sizeof(crc)), 0);
        EXPECT_EQ(crc[0], 0x1C);
        EXPECT_EQ(crc[1], 0x12);
        EXPECT_EQ(mem_add_get_count(ma.get()), 2u);
    }
}

TEST(mem_add, crc8_reads_each_sum_most_significant_byte_first)
{
    StorePtr ma(mem_add_malloc(1, 0, "deadbeef"));
    ASSERT_NE(ma, nullptr);
    u8 crc = 0;
    EXPECT_EQ(mem_add_get_crc8(ma.get(), &crc, 0), -1);
    EXPECT_EQ(mem_add_get_crc8(ma.get(), &crc, 1), 0);
    EXPECT_EQ(crc, 0xCA); // little-endian order would give 0x95
}

TEST(mem_add, sums_wrap_at_32_bits_and_survive_rounds)
{
    StorePtr ma(mem_add_malloc(2, 1, "ffffffff,fffffffe"));
    ASSERT_NE(ma, nullptr);
    const u8 d[2] = {1, 3};
    EXPECT_EQ(mem_add_buf(ma.get(), d, 0), 0);
    EXPECT_EQ(sum_text(ma.get()), "0,1");
    EXPECT_EQ(record_text(ma.get()), "0103");

    EXPECT_EQ(mem_add_reset_count(ma.get()), 0);
    EXPECT_EQ(record_text(ma.get()), "");
    EXPECT_EQ(mem_add_buf(ma.get(), d, 0), 0);
    EXPECT_EQ(sum_text(ma.get()), "1,4");

    EXPECT_EQ(mem_add_clear(ma.get()), 0);
    EXPECT_EQ(sum_text(ma.get()), "0,0");
    EXPECT_EQ(record_text(ma.get()), "");
    EXPECT_EQ(mem_add_get_count(ma.get()), 2u);
}

// The sum text may come from a peer: a text that is not exactly rec_size
// fields of 32-bit hex fails and keeps the sums.
TEST(mem_add, set_sum_texts)
{
    struct Case {
        const char *text;
        int result;
        const char *sums; // after the call, starting from "5,7"
    };
    const Case cases[] = {
        {"a,b", 0, "a,b"},       {"ffffffff,0", 0, "ffffffff,0"},
        {" 1f , A ", 0, "1f,a"}, {"000000001,2", 0, "1,2"},
        {"a,b,c", -1, "5,7"},    {"a", -1, "5,7"},
        {"", -1, "5,7"},         {"1,", -1, "5,7"},
        {",1", -1, "5,7"},       {"1,zz", -1, "5,7"},
        {"1,0x2", -1, "5,7"},    {"100000000,1", -1, "5,7"},
        {"-1,1", -1, "5,7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        StorePtr ma(mem_add_malloc(2, 1, "5,7"));
        ASSERT_NE(ma, nullptr);
        const u8 d[2] = {0, 0};
        ASSERT_EQ(mem_add_buf(ma.get(), d, 0), 0);
        LogCapture cap;
        EXPECT_EQ(mem_add_set_sum(ma.get(), c.text), c.result);
        EXPECT_EQ(sum_text(ma.get()), c.sums);
        EXPECT_EQ(ma->now_r_count, 0u);
    }
}

TEST(mem_add, malloc_with_a_bad_sum_text_logs_and_starts_at_zero)
{
    LogCapture cap;
    StorePtr ma(mem_add_malloc(3, 4, "1,2"));
    ASSERT_NE(ma, nullptr);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "set_sum [1,2] failed")) << cap.dump();
    EXPECT_EQ(sum_text(ma.get()), "0,0,0");
}

TEST(mem_add, sizes_that_do_not_fit_are_refused)
{
    LogCapture cap;
    EXPECT_EQ(mem_add_malloc(0x10000, 0x10000, nullptr), nullptr);
    EXPECT_EQ(mem_add_malloc(0x80000000u, 0, nullptr), nullptr);
}

// Block positions may come from a request: a bad one fails the call and
// leaves the store as it was, instead of ending the process.
TEST(mem_add, bad_record_index_or_digest_is_a_checked_failure)
{
    StorePtr ma(mem_add_malloc(2, 2, nullptr));
    ASSERT_NE(ma, nullptr);
    const u8 d[2] = {9, 9};
    struct Case {
        const u8 *digest;
        i32 r_idx;
        const char *log;
    };
    const Case cases[] = {
        {d, -1, "expr[r_idx >= 0 && r_idx < ctx->r_count]: chk_assert failed"},
        {d, 2, "expr[r_idx >= 0 && r_idx < ctx->r_count]: chk_assert failed"},
        {d, 0x7FFFFFFF, "expr[r_idx >= 0 && r_idx < ctx->r_count]: chk_assert failed"},
        {nullptr, 0, "expr[buf != NULL]: chk_assert failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.r_idx);
        LogCapture cap;
        EXPECT_EQ(mem_add_buf(ma.get(), c.digest, c.r_idx), -1);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", c.log)) << cap.dump();
    }
    EXPECT_EQ(sum_text(ma.get()), "0,0");
    EXPECT_EQ(mem_add_get_count(ma.get()), 0u);
}

// A position added twice in one round counts two records; listing more
// records than the round holds would read past them.
TEST(mem_add, record_list_refuses_more_adds_than_records)
{
    StorePtr ma(mem_add_malloc(2, 1, nullptr));
    ASSERT_NE(ma, nullptr);
    const u8 d[2] = {1, 1};
    ASSERT_EQ(mem_add_buf(ma.get(), d, 0), 0);
    ASSERT_EQ(mem_add_buf(ma.get(), d, 0), 0);
    LogCapture cap;
    char out[64];
    EXPECT_EQ(mem_add_get_record(ma.get(), out, sizeof(out)), -1);
    EXPECT_TRUE(cap.contains("expr[ctx->now_r_count <= ctx->r_count]: chk_assert failed"));
    EXPECT_EQ(sum_text(ma.get()), "2,2");
}

// Texts are written whole or not at all, never past the caller's size.
TEST(mem_add, texts_and_the_callers_buffer_size)
{
    StorePtr ma(mem_add_malloc(2, 2, "abc,1"));
    ASSERT_NE(ma, nullptr);
    const u8 d0[2] = {0xAB, 0xCD};
    const u8 d1[2] = {0x01, 0xEF};
    ASSERT_EQ(mem_add_buf(ma.get(), d0, 0), 0);
    ASSERT_EQ(mem_add_buf(ma.get(), d1, 1), 0);
    struct Case {
        bool sums;
        u32 size;
        const char *want; // nullptr: -1 and an empty text
    };
    const Case cases[] = {
        {true, 8, "b68,1bd"},     {true, 7, nullptr},  {true, 1, nullptr},
        {false, 10, "abcd|01ef"}, {false, 9, nullptr}, {false, 5, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.sums) + "/" + std::to_string(c.size));
        char out[16];
        memset(out, 'x', sizeof(out));
        LogCapture cap;
        const int r = c.sums ? mem_add_get_sum(ma.get(), out, c.size)
                             : mem_add_get_record(ma.get(), out, c.size);
        if (c.want != nullptr) {
            EXPECT_EQ(r, 0);
            EXPECT_STREQ(out, c.want);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(out[0], '\0');
            EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "need_size=")) << cap.dump();
        }
        for (u32 i = c.size; i < sizeof(out); i++)
            EXPECT_EQ(out[i], 'x') << i;
    }
}

// The pool pattern: the caller's thread reads a real file range by range into
// an mbuf2_t and hands each block to one of several hashing threads, which
// add the block's MD5 to one store. The records must equal md5sum of each
// block (cut with split), the sums the column sums of those digests.
TEST(mem_add, hashing_threads_match_md5sum_of_each_block)
{
    constexpr u32 block_size = 4096;
    constexpr u32 blocks_per_range = 8;
    constexpr size_t file_size = 37 * block_size + 123;
    constexpr int workers = 4;

    kp_test::TempDir dir("mem_add");
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.path() + "/data";
    {
        std::vector<u8> data(file_size);
        u32 x = 12345;
        for (auto &b : data) {
            x = x * 1103515245u + 12345u;
            b = static_cast<u8>(x >> 16);
        }
        FILE *f = fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
        fclose(f);
    }
    // Reference: md5sum of each block, in block order.
    std::vector<std::string> ref;
    {
        std::istringstream lines(run("cd '" + dir.path() + "' && split -b " +
                                     std::to_string(block_size) +
                                     " -d -a 4 data part_ && md5sum part_*"));
        for (std::string l; std::getline(lines, l);)
            ref.push_back(l.substr(0, 32));
    }
    ASSERT_EQ(ref.size(), 38u);

    StorePtr ma(mem_add_malloc(PL_MD5_DIGEST_SIZE, blocks_per_range, nullptr));
    ASSERT_NE(ma, nullptr);
    std::unique_ptr<mbuf2_t, Mbuf2Deleter> mb2(
        mbuf2_init(block_size * blocks_per_range, block_size));
    ASSERT_NE(mb2, nullptr);

    std::vector<QueuePtr> work;
    for (int i = 0; i < workers; i++) {
        work.emplace_back(queue_create(nullptr));
        ASSERT_NE(work.back(), nullptr);
    }
    QueuePtr done(queue_create(nullptr));
    ASSERT_NE(done, nullptr);
    static int stop_token;
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; i++) {
        threads.emplace_back([&, i] {
            for (;;) {
                void *item = queue_pop_wait(work[i].get(), -1);
                if (item == &stop_token)
                    return;
                auto *blk = static_cast<mbuf2_block_t *>(item);
                u8 digest[PL_MD5_DIGEST_SIZE];
                pl_md5(blk->buf, blk->len, digest);
                EXPECT_EQ(mem_add_buf(static_cast<mem_add_t *>(blk->ctx), digest, i32(blk->pos)),
                          0);
                EXPECT_EQ(queue_push(done.get(), blk), 0);
            }
        });
    }

    FILE *in = fopen(file.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::vector<std::string> got;
    size_t next_worker = 0;
    for (bool eof = false; !eof;) {
        mbuf2_reset(mb2.get());
        u32 handed = 0;
        for (u32 pos = 0; pos < blocks_per_range; pos++) {
            mbuf2_block_t *blk = mbuf2_get_block(mb2.get());
            ASSERT_NE(blk, nullptr);
            const size_t n = fread(blk->buf, 1, block_size, in);
            if (n == 0) {
                eof = true;
                break;
            }
            blk->len = static_cast<u32>(n);
            blk->pos = pos;
            blk->ctx = ma.get();
            EXPECT_EQ(queue_push(work[next_worker++ % workers].get(), blk), 0);
            handed++;
            if (n < block_size) {
                eof = true;
                break;
            }
        }
        for (u32 i = 0; i < handed; i++)
            ASSERT_NE(queue_pop_wait(done.get(), -1), nullptr);
        char list[blocks_per_range * (2 * PL_MD5_DIGEST_SIZE + 1)];
        ASSERT_EQ(mem_add_get_record(ma.get(), list, sizeof(list)), 0);
        std::istringstream fields(list);
        for (std::string f; std::getline(fields, f, '|');)
            got.push_back(f);
        mem_add_reset_count(ma.get());
    }
    fclose(in);
    for (int i = 0; i < workers; i++)
        EXPECT_EQ(queue_push(work[i].get(), &stop_token), 0);
    for (auto &t : threads)
        t.join();

    EXPECT_EQ(got, ref);
    EXPECT_EQ(mem_add_get_count(ma.get()), 38u);

    u32 sums[PL_MD5_DIGEST_SIZE] = {};
    for (const auto &h : ref)
        for (u32 i = 0; i < PL_MD5_DIGEST_SIZE; i++)
            sums[i] += static_cast<u32>(std::stoul(h.substr(2 * i, 2), nullptr, 16));
    std::string want;
    for (u32 s : sums) {
        char f[16];
        snprintf(f, sizeof(f), "%x,", s);
        want += f;
    }
    want.pop_back();
    EXPECT_EQ(sum_text(ma.get()), want);
}

// A text that does not fit, and a round with more adds than records, are
// logged once the store's lock is let go: a logger may read the store.
TEST(mem_add, refusals_log_with_the_lock_let_go)
{
    StorePtr ma(mem_add_malloc(4, 1, nullptr));
    ASSERT_NE(ma, nullptr);
    const u8 digest[4] = {1, 2, 3, 4};
    ASSERT_EQ(mem_add_buf(ma.get(), digest, 0), 0);
    ASSERT_EQ(mem_add_buf(ma.get(), digest, 0), 0); // the one block twice
    struct row {
        const char *what;
        int (*call)(mem_add_t *, char *, u32);
        u32 size;
    };
    const row rows[] = {
        {"sum too long", mem_add_get_sum, 4},
        {"records past the round", mem_add_get_record, 4096},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        char out[4096];
        LockAtLog watch(ma->lock);
        EXPECT_EQ(r.call(ma.get(), out, r.size), -1);
        EXPECT_EQ(watch.held(), 0);
        EXPECT_GE(watch.free(), 1) << "the refusal was logged";
    }
}
