#include "libpal/hash/mbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libpal/hash/md5.h"
#include "libpal/string/str_hex.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

struct MbufDeleter {
    void operator()(mbuf_t *mb) const { mbuf_exit(mb); }
};
using MbufPtr = std::unique_ptr<mbuf_t, MbufDeleter>;

struct Mbuf2Deleter {
    void operator()(mbuf2_t *mb) const { mbuf2_exit(mb); }
};
using Mbuf2Ptr = std::unique_ptr<mbuf2_t, Mbuf2Deleter>;

// A file of `size` pseudo-random bytes in the test folder; removed with the object.
class TempFile
{
  public:
    explicit TempFile(size_t size)
    {
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        data_.resize(size);
        u32 x = 0x9E3779B9u ^ static_cast<u32>(size);
        for (auto &b : data_) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<u8>(x);
        }
        ok_ = fd >= 0 && write(fd, data_.data(), size) == static_cast<ssize_t>(size);
        if (fd >= 0)
            close(fd);
    }

    bool ok() const { return ok_; }
    const std::string &path() const { return path_; }

  private:
    kp_test::TempDir dir_{"mbuf"};
    std::string path_ = dir_ / "data";
    std::vector<u8> data_;
    bool ok_ = false;
};

std::string run(const std::string &cmd)
{
    return kp_test::sh_raw(cmd);
}

std::string hex(const u8 *d, u32 n)
{
    char out[129];
    return str_bin_to_hex(d, n, out, sizeof(out)) == 1 ? std::string(out) : std::string();
}

void commit(mbuf_t *mb, u8 fill, u32 len)
{
    u8 *b = mbuf_get_write_block(mb);
    ASSERT_NE(b, nullptr);
    memset(b, fill, len);
    ASSERT_EQ(mbuf_alloc_unref(mb, len), 0);
}

} // namespace

TEST(mbuf, init_sizes)
{
    struct Case {
        u32 all_size, block_size;
        u32 blocks; // 0: NULL expected
        const char *log;
    };
    const Case cases[] = {
        {16, 4, 4, nullptr},
        {10, 4, 2, nullptr},
        {3, 3, 1, nullptr},
        {3, 4, 0, "max_queue_size=0 <=0 error"},
        {2, 1, 0, "expr[all_size>2]: chk_assert failed"},
        {10, 0, 0, "expr[block_size>0]: chk_assert failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.all_size) + "/" + std::to_string(c.block_size));
        LogCapture cap;
        MbufPtr mb(mbuf_init(c.all_size, c.block_size));
        if (c.blocks == 0) {
            EXPECT_EQ(mb, nullptr);
            EXPECT_TRUE(cap.contains(LOG_ERR, "pal", c.log)) << cap.dump();
            continue;
        }
        ASSERT_NE(mb, nullptr);
        EXPECT_EQ(mb->max_queue_size, c.blocks);
        EXPECT_EQ(mbuf_is_drained(mb.get()), 1);
        EXPECT_EQ(mbuf_is_full(mb.get()), 0);
    }
}

TEST(mbuf, exit_of_null_is_a_checked_failure)
{
    LogCapture cap;
    EXPECT_EQ(mbuf_exit(nullptr), -1);
    EXPECT_TRUE(cap.contains("expr[h!=NULL]: chk_assert failed")) << cap.dump();
}

// Blocks lie one after another; a round of 4 ends after 4 commits and stays
// full after releases until the queue is cleared.
TEST(mbuf, round_holds_max_queue_size_blocks)
{
    MbufPtr mb(mbuf_init(16, 4));
    ASSERT_NE(mb, nullptr);
    for (u32 i = 0; i < 4; i++) {
        EXPECT_EQ(mbuf_get_write_block(mb.get()), mb->mem + 4 * i);
        commit(mb.get(), static_cast<u8>(i), 4);
    }
    EXPECT_EQ(mbuf_get_write_block(mb.get()), nullptr);
    EXPECT_EQ(mbuf_is_full(mb.get()), 1);

    for (int i = 0; i < 2; i++) {
        u32 len = 0;
        ASSERT_NE(mbuf_peek_block(mb.get(), &len), nullptr);
        EXPECT_EQ(mbuf_read_done(mb.get()), 0);
    }
    EXPECT_EQ(mb->used, 2u);
    EXPECT_EQ(mbuf_get_write_block(mb.get()), nullptr);
    // Fullness agrees with mbuf_get_write_block(): released blocks do not
    // come back within a round.
    EXPECT_EQ(mbuf_is_full(mb.get()), 1);
    const u8 data[4] = {9, 9, 9, 9};
    EXPECT_EQ(mbuf_write(mb.get(), data, 4), -1);
    EXPECT_EQ(mbuf_write_wait(mb.get(), data, 4, 5), -1);
    EXPECT_EQ(mb->write_idx, 4u);

    EXPECT_EQ(mbuf_clear(mb.get()), 0);
    EXPECT_EQ(mbuf_is_drained(mb.get()), 1);
    EXPECT_EQ(mbuf_get_write_block(mb.get()), mb->mem);
    EXPECT_EQ(mbuf_write(mb.get(), data, 4), 0);
}

TEST(mbuf, short_block_is_read_back_with_its_length)
{
    MbufPtr mb(mbuf_init(12, 4));
    ASSERT_NE(mb, nullptr);
    const u8 full[4] = {1, 2, 3, 4};
    const u8 part[3] = {5, 6, 7};
    ASSERT_EQ(mbuf_write(mb.get(), full, 4), 0);
    ASSERT_EQ(mbuf_write(mb.get(), part, 3), 0);

    u32 len = 0;
    const u8 *b = mbuf_read_block_wait(mb.get(), &len, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(memcmp(b, full, 4), 0);
    ASSERT_EQ(mbuf_read_done(mb.get()), 0);

    u8 out[4] = {};
    EXPECT_EQ(mbuf_read_wait(mb.get(), out, sizeof(out), 0), 3);
    EXPECT_EQ(memcmp(out, part, 3), 0);
    EXPECT_EQ(mbuf_is_drained(mb.get()), 1);
    EXPECT_EQ(mbuf_wait(mb.get(), 0), 1);
    EXPECT_EQ(mbuf_read_wait(mb.get(), out, sizeof(out), 0), 0);
}

TEST(mbuf, bad_sizes_and_buffers_are_checked_failures)
{
    MbufPtr mb(mbuf_init(8, 4));
    ASSERT_NE(mb, nullptr);
    const u8 data[5] = {};
    u8 out[8];
    struct Case {
        const char *name;
        int result;
        const char *log;
    };
    LogCapture cap;
    const Case cases[] = {
        {"commit 0", mbuf_alloc_unref(mb.get(), 0), "expr[size>0 && size<=ctx->block_size]"},
        {"commit 5", mbuf_alloc_unref(mb.get(), 5), "expr[size>0 && size<=ctx->block_size]"},
        {"write NULL", mbuf_write(mb.get(), nullptr, 4), "expr[block!=NULL]"},
        {"write 5", mbuf_write(mb.get(), data, 5), "expr[size>0 && size<=ctx->block_size]"},
        {"read NULL", mbuf_read_wait(mb.get(), nullptr, 8, 0), "expr[buf!=NULL]"},
        {"read small", mbuf_read_wait(mb.get(), out, 3, 0), "expr[len>=ctx->block_size]"},
        {"read no handle", mbuf_read_wait(nullptr, out, 8, 0), "expr[h!=NULL]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, -1);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", c.log)) << cap.dump();
    }
    EXPECT_EQ(mb->write_idx, 0u);
    EXPECT_EQ(mb->used, 0u);
}

// Calls out of turn must not break read_idx <= write_idx <= max_queue_size.
TEST(mbuf, release_and_commit_out_of_turn_are_refused)
{
    MbufPtr mb(mbuf_init(8, 4));
    ASSERT_NE(mb, nullptr);
    LogCapture cap;
    EXPECT_EQ(mbuf_read_done(mb.get()), -1);
    EXPECT_TRUE(cap.contains("expr[ctx->read_idx<ctx->write_idx]: chk_assert failed"));
    EXPECT_EQ(mb->used, 0u);
    EXPECT_EQ(mb->read_idx, 0u);

    commit(mb.get(), 1, 4);
    commit(mb.get(), 2, 4);
    EXPECT_EQ(mbuf_alloc_unref(mb.get(), 4), -1);
    EXPECT_TRUE(cap.contains("expr[ctx->write_idx<ctx->max_queue_size]: chk_assert failed"));
    EXPECT_EQ(mb->write_idx, 2u);
    EXPECT_EQ(mb->used, 2u);
}

TEST(mbuf, read_block_wait_on_an_empty_queue_gives_null)
{
    MbufPtr mb(mbuf_init(8, 4));
    ASSERT_NE(mb, nullptr);
    u32 len = 77;
    EXPECT_EQ(mbuf_read_block_wait(mb.get(), &len, 0), nullptr);
    EXPECT_EQ(mbuf_read_block_wait(mb.get(), &len, 20), nullptr);
    EXPECT_EQ(len, 77u);
    // A stale wake-up (signal without block) does not produce a block either.
    pcond_signal(mb->data_ev);
    EXPECT_EQ(mbuf_read_block_wait(mb.get(), &len, 20), nullptr);
}

// A block committed before the call is returned without waiting for a
// signal: with the pending signal gone and no time limit, any wait would
// never end.
TEST(mbuf, read_block_wait_returns_a_waiting_block_at_once)
{
    MbufPtr mb(mbuf_init(8, 4));
    ASSERT_NE(mb, nullptr);
    commit(mb.get(), 0xAB, 4);
    pcond_reset(mb->data_ev);
    u32 len = 0;
    const u8 *b = mbuf_read_block_wait(mb.get(), &len, -1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(b[0], 0xAB);
}

// A producer that is blocked in a wait is woken by the other thread's
// hand-over in both directions.
TEST(mbuf, waits_are_ended_by_the_other_thread)
{
    MbufPtr mb(mbuf_init(8, 4));
    ASSERT_NE(mb, nullptr);
    std::thread consumer([&] {
        u32 len = 0;
        const u8 *b = mbuf_read_block_wait(mb.get(), &len, -1);
        if (b != nullptr && len == 2 && b[0] == 0x5A)
            mbuf_read_done(mb.get());
    });
    const u8 data[2] = {0x5A, 0x5A};
    ASSERT_EQ(mbuf_write(mb.get(), data, 2), 0);
    int drained = 0;
    while (!drained)
        drained = mbuf_wait(mb.get(), -1);
    consumer.join();
    EXPECT_EQ(mb->read_idx, 1u);
}

// The hashing pattern: the caller's thread reads a real file into the queue
// round by round, a consumer thread hashes the blocks in order; the result
// must equal md5sum of the file.
TEST(mbuf, reader_and_hashing_thread_match_md5sum)
{
    struct Case {
        size_t file_size;
        u32 block_size;
        u32 blocks;
    };
    const Case cases[] = {
        {1000003, 4096, 8}, // ends with a short block
        {65536, 4096, 4},   // whole blocks only: the reader's stop ends the consumer
        {5, 4096, 4},       // a single short block
        {0, 512, 4},        // nothing at all
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.file_size));
        TempFile file(c.file_size);
        ASSERT_TRUE(file.ok());
        MbufPtr mb(mbuf_init(c.block_size * c.blocks, c.block_size));
        ASSERT_NE(mb, nullptr);

        std::atomic<bool> stop{false};
        pl_md5_ctx_t md5;
        pl_md5_init(&md5);
        u64 consumed = 0;
        std::thread consumer([&] {
            for (;;) {
                u32 len = 0;
                const u8 *b = mbuf_read_block_wait(mb.get(), &len, 1);
                if (b == nullptr) {
                    if (stop.load() && mbuf_is_drained(mb.get()))
                        return;
                    continue;
                }
                pl_md5_update(&md5, b, len);
                consumed += len;
                mbuf_read_done(mb.get());
                if (len < c.block_size)
                    return;
            }
        });

        FILE *in = fopen(file.path().c_str(), "rb");
        ASSERT_NE(in, nullptr);
        bool eof = false;
        u64 produced = 0;
        while (!eof) {
            mbuf_clear(mb.get());
            for (;;) {
                u8 *b = mbuf_get_write_block(mb.get());
                if (b == nullptr)
                    break;
                const size_t n = fread(b, 1, c.block_size, in);
                if (n > 0) {
                    ASSERT_EQ(mbuf_alloc_unref(mb.get(), static_cast<u32>(n)), 0);
                    produced += n;
                }
                if (n < c.block_size) {
                    eof = true;
                    break;
                }
            }
            while (!mbuf_wait(mb.get(), 100)) {
            }
        }
        fclose(in);
        stop.store(true);
        consumer.join();

        EXPECT_EQ(produced, c.file_size);
        EXPECT_EQ(consumed, c.file_size);
        u8 digest[PL_MD5_DIGEST_SIZE];
        pl_md5_final(&md5, digest);
        const std::string ref = run("md5sum " + file.path());
        EXPECT_EQ(hex(digest, sizeof(digest)), ref.substr(0, 32));
    }
}

TEST(mbuf2, blocks_are_handed_out_until_max_idx)
{
    Mbuf2Ptr mb2(mbuf2_init(10, 4));
    ASSERT_NE(mb2, nullptr);
    EXPECT_EQ(mb2->max_idx, 2u);
    EXPECT_EQ(sizeof(mbuf2_block_t), 24u);

    mbuf2_block_t *a = mbuf2_get_block(mb2.get());
    mbuf2_block_t *b = mbuf2_get_block(mb2.get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->buf, mb2->mem);
    EXPECT_EQ(b->buf, mb2->mem + 4);
    // Three blocks of memory (10 rounded up): the second block may be filled
    // to its end even though the handed-out range is 8 bytes.
    memset(b->buf, 0xEE, 4);
    memset(mb2->mem + 8, 0xEE, 4);
    a->len = 4;
    a->pos = 7;
    a->ctx = mb2.get();

    LogCapture cap;
    EXPECT_EQ(mbuf2_get_block(mb2.get()), nullptr);
    EXPECT_TRUE(
        cap.contains(LOG_ERR, "pal", "expr[ctx->alloc_idx<ctx->max_idx]: chk_assert failed"))
        << cap.dump();

    EXPECT_EQ(mbuf2_reset(mb2.get()), 0);
    mbuf2_block_t *again = mbuf2_get_block(mb2.get());
    ASSERT_EQ(again, a);
    EXPECT_EQ(again->buf, mb2->mem);
    EXPECT_EQ(again->len, 0u);
    EXPECT_EQ(again->pos, 0u);
    EXPECT_EQ(again->ctx, nullptr);
}

TEST(mbuf2, init_sizes)
{
    struct Case {
        u32 all_size, block_size;
        u32 max_idx; // 0: NULL expected
    };
    const Case cases[] = {
        {16, 4, 4}, {3, 4, 0}, {2, 1, 0}, {10, 0, 0}, {0xFFFFFFFFu, 0x80000000u, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.all_size) + "/" + std::to_string(c.block_size));
        LogCapture cap;
        Mbuf2Ptr mb2(mbuf2_init(c.all_size, c.block_size));
        if (c.max_idx == 0) {
            EXPECT_EQ(mb2, nullptr);
            continue;
        }
        ASSERT_NE(mb2, nullptr);
        EXPECT_EQ(mb2->max_idx, c.max_idx);
    }
}
