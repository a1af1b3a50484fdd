#include "libpal/memory/rbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/wait.h"

namespace
{

using clock_type = std::chrono::steady_clock;

long elapsed_ms(clock_type::time_point t0)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
}

struct RbufDeleter {
    void operator()(rbuf_t *rb) const { rbuf_exit(rb); }
};
using RbufPtr = std::unique_ptr<rbuf_t, RbufDeleter>;

int write_str(rbuf_t *rb, const std::string &s)
{
    return rbuf_write(rb, s.data(), static_cast<u32>(s.size()));
}

std::string read_one(rbuf_t *rb, u32 room = 64)
{
    std::string buf(room, '\0');
    const int n = rbuf_read(rb, buf.data(), room);
    return n > 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string();
}

} // namespace

namespace
{
struct init_case_t {
    u32 all_size;
    u32 block_size;
    bool ok;
    const char *log; // expected text when it fails
};
} // namespace

TEST(Rbuf, InitSizes)
{
    const init_case_t cases[] = {
        {100, 48, true, nullptr},
        {100, 49, false, "MaxQueueSize=1 <2 error"},
        {1000, 70000, false, "MaxQueueSize=0 <2 error"},
        {200000, 70000, true, nullptr},
        {2, 10, false, "expr[all_size>2]: chk_assert failed"},
        {100, 2, false, "expr[block_size>2 && block_size<=UINT16_MAX]: chk_assert failed"},
        {UINT32_MAX, UINT32_MAX, false, "MaxQueueSize=0 <2 error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.all_size) + "/" + std::to_string(c.block_size));
        LogCapture cap;
        RbufPtr rb(rbuf_init(c.all_size, c.block_size));
        EXPECT_EQ(rb != nullptr, c.ok);
        if (c.log != nullptr) {
            EXPECT_TRUE(cap.contains(LOG_ERR, "bsv", c.log)) << cap.dump();
        }
    }
}

TEST(Rbuf, OverwriteKeepsNewestAndCounts)
{
    RbufPtr rb(rbuf_init(100, 48)); // two blocks of 2 + 48 bytes
    ASSERT_NE(rb, nullptr);
    ASSERT_EQ(write_str(rb.get(), "first-message"), 0);
    ASSERT_EQ(write_str(rb.get(), "second"), 0);
    ASSERT_EQ(write_str(rb.get(), "third!!"), 0);

    EXPECT_EQ(rbuf_has_drops(rb.get()), 1);
    EXPECT_EQ(rbuf_get_drop_count(rb.get()), 1u);
    // The dropped block's bytes left the count of queued bytes with it.
    EXPECT_EQ(rbuf_queued_bytes(rb.get()), 6u + 7u);

    EXPECT_EQ(read_one(rb.get()), "second");
    EXPECT_EQ(read_one(rb.get()), "third!!");
    EXPECT_EQ(read_one(rb.get()), "");
    EXPECT_EQ(rbuf_queued_bytes(rb.get()), 0u);
    EXPECT_EQ(rbuf_is_empty(rb.get()), 1);

    rbuf_stat_t st{};
    ASSERT_EQ(rbuf_get_stat(rb.get(), &st), 0);
    EXPECT_EQ(st.write_bytes, 13u + 6u + 7u);
    EXPECT_EQ(st.read_bytes, 6u + 7u);
    EXPECT_EQ(st.drop_bytes, 13u);
    EXPECT_EQ(st.writes, 3u);
    EXPECT_EQ(st.reads, 2u); // the third read found the ring empty before locking
    EXPECT_EQ(st.drops, 1u);
}

// After an overflow the ring must look empty again once drained, so readers
// wait for data instead of spinning.
TEST(Rbuf, ReadersWaitAgainAfterOverflow)
{
    RbufPtr rb(rbuf_init(100, 48));
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(write_str(rb.get(), "x" + std::to_string(i)), 0);
    EXPECT_EQ(rbuf_get_drop_count(rb.get()), 8u);
    EXPECT_EQ(read_one(rb.get()), "x8");
    EXPECT_EQ(read_one(rb.get()), "x9");
    EXPECT_EQ(rbuf_queued_bytes(rb.get()), 0u);

    char buf[64];
    auto t0 = clock_type::now();
    EXPECT_EQ(rbuf_read_wait(rb.get(), buf, sizeof(buf), 150), 0);
    EXPECT_GE(elapsed_ms(t0), 140);

    // A reader that waits (it does not spin) gets what comes later.
    std::atomic<pid_t> reader_tid{0};
    int got = -1;
    std::thread reader([&] {
        reader_tid = kp_test::this_tid();
        got = rbuf_read_wait(rb.get(), buf, sizeof(buf), 60000);
    });
    EXPECT_TRUE(kp_test::wait_thread_blocked(reader_tid, "the reader to wait on the drained ring"));
    ASSERT_EQ(write_str(rb.get(), "late"), 0);
    reader.join();
    EXPECT_EQ(got, 4);
    EXPECT_EQ(std::string(buf, 4), "late");
}

TEST(Rbuf, RejectsBadArguments)
{
    RbufPtr rb(rbuf_init(100, 48));
    char buf[64] = "abc";
    const struct {
        const char *what;
        std::function<int()> call;
        const char *log;
    } cases[] = {
        {"len 0", [&] { return rbuf_write(rb.get(), buf, 0); },
         "expr[size>0 && size<=ctx->BlockSize-ctx->bs_byte]: chk_assert failed"},
        {"len above block", [&] { return rbuf_write(rb.get(), buf, 49); },
         "expr[size>0 && size<=ctx->BlockSize-ctx->bs_byte]: chk_assert failed"},
        {"data NULL", [&] { return rbuf_write(rb.get(), nullptr, 3); },
         "expr[block!=NULL]: chk_assert failed"},
        {"read room", [&] { return rbuf_read(rb.get(), buf, 47); },
         "expr[len+ctx->bs_byte>=ctx->BlockSize]: chk_assert failed"},
        {"mread room", [&] { return rbuf_mread(rb.get(), buf, 47); },
         "expr[len+ctx->bs_byte>=ctx->BlockSize]: chk_assert failed"},
        {"blocks room", [&] { return rbuf_read_blocks(rb.get(), buf, 49); },
         "expr[len>=ctx->BlockSize]: chk_assert failed"},
        {"read buf NULL", [&] { return rbuf_read(rb.get(), nullptr, 64); },
         "expr[buf!=NULL]: chk_assert failed"},
        {"read handle NULL", [&] { return rbuf_read(nullptr, buf, 64); },
         "expr[h!=NULL]: chk_assert failed"},
        {"clear NULL", [&] { return rbuf_clear(nullptr); }, "expr[h!=NULL]: chk_assert failed"},
        {"exit NULL", [&] { return rbuf_exit(nullptr); }, "expr[h!=NULL]: chk_assert failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture cap;
        EXPECT_EQ(c.call(), -1);
        EXPECT_TRUE(cap.contains(LOG_ERR, "bsv", c.log)) << cap.dump();
    }
    EXPECT_EQ(rbuf_queued_bytes(rb.get()), 0u);
    EXPECT_EQ(rbuf_is_empty(rb.get()), 1);
    EXPECT_EQ(rbuf_get_drop_count(nullptr), 0u);
    // The largest payload fits, and reads with exactly the room succeed.
    std::string big(48, 'b');
    ASSERT_EQ(write_str(rb.get(), big), 0);
    EXPECT_EQ(rbuf_read(rb.get(), buf, 48), 48);
}

TEST(Rbuf, ReadModes)
{
    RbufPtr rb(rbuf_init(10 * 18, 16)); // ten blocks of 2 + 16 bytes
    const std::vector<std::string> msgs = {"a", "bb", "ccc", "dddd", "0123456789abcdef"};
    for (const auto &m : msgs)
        ASSERT_EQ(write_str(rb.get(), m), 0);

    // Payloads back to back, as many as the room allows for a full block each.
    char buf[256];
    EXPECT_EQ(rbuf_mread(rb.get(), buf, 16 + 3), 1 + 2 + 3); // room left stays >= 16 for three
    EXPECT_EQ(std::string(buf, 6), "abbccc");

    // Whole blocks with their prefixes, walked with the cursor.
    for (const auto &m : msgs)
        ASSERT_EQ(write_str(rb.get(), m), 0);
    const int n = rbuf_read_blocks(rb.get(), buf, sizeof(buf));
    ASSERT_GT(n, 0);
    rbuf_blocks_cursor_t cur{buf, static_cast<u32>(n), 0};
    std::vector<std::string> got;
    u32 len = 0;
    while (void *p = rbuf_blocks_next(&cur, &len))
        got.emplace_back(static_cast<char *>(p), len);
    std::vector<std::string> want = {"dddd", "0123456789abcdef"};
    want.insert(want.end(), msgs.begin(), msgs.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(rbuf_queued_bytes(rb.get()), 0u);

    // Callback over every block.
    for (const auto &m : msgs)
        ASSERT_EQ(write_str(rb.get(), m), 0);
    static std::vector<std::string> seen;
    seen.clear();
    EXPECT_EQ(rbuf_read_cb(rb.get(), [](void *p, u32 l) { seen.emplace_back((char *)p, l); }), 0);
    EXPECT_EQ(seen, msgs);
    EXPECT_EQ(rbuf_is_empty(rb.get()), 1);
}

TEST(Rbuf, CursorStopsAtTruncatedBlock)
{
    u8 buf[16] = {};
    const u16 a = 3, b = 20;
    memcpy(buf, &a, 2);
    memcpy(buf + 2, "xyz", 3);
    memcpy(buf + 5, &b, 2); // claims more than the buffer holds
    rbuf_blocks_cursor_t cur{buf, sizeof(buf), 0};
    u32 len = 0;
    void *p = rbuf_blocks_next(&cur, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(p), len), "xyz");
    EXPECT_EQ(rbuf_blocks_next(&cur, &len), nullptr);
    rbuf_blocks_cursor_t empty{buf, 1, 0};
    EXPECT_EQ(rbuf_blocks_next(&empty, &len), nullptr);
}

TEST(Rbuf, WidePrefix)
{
    RbufPtr rb(rbuf_init(2 * 70004, 70000));
    ASSERT_NE(rb, nullptr);
    std::string big(70000, 'w');
    big[69999] = 'e';
    ASSERT_EQ(write_str(rb.get(), big), 0);
    std::string out(70000, '\0');
    EXPECT_EQ(rbuf_read(rb.get(), out.data(), 70000), 70000);
    EXPECT_EQ(out, big);
}

TEST(Rbuf, FullEmptyAndClear)
{
    RbufPtr rb(rbuf_init(3 * 10, 8)); // three blocks
    EXPECT_EQ(rbuf_is_empty(rb.get()), 1);
    EXPECT_EQ(rbuf_is_full(rb.get()), 0);
    ASSERT_EQ(write_str(rb.get(), "one"), 0);
    EXPECT_EQ(rbuf_is_full(rb.get()), 0);
    ASSERT_EQ(write_str(rb.get(), "two"), 0);
    EXPECT_EQ(rbuf_is_full(rb.get()), 1); // one block left counts as full
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(write_str(rb.get(), "more"), 0);
    EXPECT_EQ(rbuf_clear(rb.get()), 0);
    rbuf_stat_t st{};
    ASSERT_EQ(rbuf_get_stat(rb.get(), &st), 0);
    EXPECT_EQ(st.writes + st.reads + st.drops + st.write_bytes + st.read_bytes + st.drop_bytes, 0u);
    EXPECT_EQ(rbuf_queued_bytes(rb.get()), 0u);
    EXPECT_EQ(rbuf_is_empty(rb.get()), 1);
    EXPECT_EQ(rbuf_has_drops(rb.get()), 0);
    ASSERT_EQ(write_str(rb.get(), "new"), 0);
    EXPECT_EQ(read_one(rb.get()), "new");
}

TEST(Rbuf, AllocLockPublishesOnUnlock)
{
    RbufPtr rb(rbuf_init(100, 48));
    EXPECT_EQ(rbuf_alloc_lock(rb.get(), 0), nullptr);
    std::atomic<pid_t> reader_tid{0};
    int got = -1;
    char buf[64];
    std::thread reader([&] {
        reader_tid = kp_test::this_tid();
        got = rbuf_read_wait(rb.get(), buf, sizeof(buf), 60000);
    });
    EXPECT_TRUE(kp_test::wait_thread_blocked(reader_tid, "the reader to wait on the empty ring"));
    void *p = rbuf_alloc_lock(rb.get(), 5);
    ASSERT_NE(p, nullptr);
    memcpy(p, "hello", 5);
    rbuf_unlock(rb.get());
    reader.join();
    EXPECT_EQ(got, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(rbuf_queued_bytes(rb.get()), 0u);
}

TEST(Rbuf, WriteWaitForRoom)
{
    RbufPtr rb(rbuf_init(3 * 10, 8));
    char buf[16];
    // A read of the empty ring signals "room" with nobody waiting: stale.
    EXPECT_EQ(rbuf_read_cb(rb.get(), [](void *, u32) {}), 0);
    ASSERT_EQ(write_str(rb.get(), "one"), 0);
    ASSERT_EQ(write_str(rb.get(), "two"), 0);

    auto t0 = clock_type::now();
    EXPECT_EQ(rbuf_write_wait(rb.get(), "three", 5, 150), -2);
    EXPECT_GE(elapsed_ms(t0), 140);
    EXPECT_EQ(rbuf_get_drop_count(rb.get()), 0u);

    std::atomic<pid_t> writer_tid{0};
    int wrote = -1;
    std::thread writer([&] {
        writer_tid = kp_test::this_tid();
        wrote = rbuf_write_wait(rb.get(), "three", 5, 60000);
    });
    EXPECT_TRUE(kp_test::wait_thread_blocked(writer_tid, "the writer to wait for room"));
    EXPECT_EQ(rbuf_read(rb.get(), buf, sizeof(buf)), 3);
    writer.join();
    EXPECT_EQ(wrote, 0);
    EXPECT_EQ(rbuf_read(rb.get(), buf, sizeof(buf)), 3);
    EXPECT_EQ(rbuf_read(rb.get(), buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "three");
    EXPECT_EQ(rbuf_get_drop_count(rb.get()), 0u);
}

// Several writers, one reader: what arrives keeps each writer's order, and
// what does not arrive is counted as dropped.
TEST(Rbuf, WritersAndReaderThreads)
{
    constexpr u32 kWriters = 4;
    constexpr u32 kPerWriter = 20000;
    RbufPtr rb(rbuf_init(64 * 10, 8));
    std::atomic<u32> done{0};
    std::vector<std::thread> writers;
    for (u32 w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (u32 s = 0; s < kPerWriter; ++s) {
                const u32 rec[2] = {w, s};
                ASSERT_EQ(rbuf_write(rb.get(), rec, sizeof(rec)), 0);
            }
            done++;
        });
    }
    std::vector<i64> last(kWriters, -1);
    u64 received = 0;
    for (;;) {
        u32 rec[2];
        const int n = rbuf_read_wait(rb.get(), rec, 8, 20);
        if (n == 0) {
            if (done.load() == kWriters && rbuf_is_empty(rb.get()))
                break;
            continue;
        }
        ASSERT_EQ(n, 8);
        ASSERT_LT(rec[0], kWriters);
        ASSERT_GT(static_cast<i64>(rec[1]), last[rec[0]]);
        last[rec[0]] = rec[1];
        received++;
    }
    for (auto &t : writers)
        t.join();
    EXPECT_EQ(received + rbuf_get_drop_count(rb.get()), u64{kWriters} * kPerWriter);
    EXPECT_EQ(rbuf_queued_bytes(rb.get()), 0u);
}
