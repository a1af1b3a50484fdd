#include "libpal/memory/qbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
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

struct QbufDeleter {
    void operator()(qbuf_t *q) const { qbuf_exit(q); }
};
using QbufPtr = std::unique_ptr<qbuf_t, QbufDeleter>;

int put(qbuf_t *q, const std::string &s)
{
    return qbuf_write(q, s.data(), static_cast<u32>(s.size()));
}

std::string get(qbuf_t *q, u32 room)
{
    std::string buf(room, '\0');
    const int n = qbuf_read(q, buf.data(), room);
    return n > 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string();
}

} // namespace

TEST(Qbuf, ByteLimitFailsAtOnce)
{
    QbufPtr q(qbuf_init(150));
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(put(q.get(), std::string(60, 'a')), 0);
    EXPECT_EQ(qbuf_queued_bytes(q.get()), 60u);
    const auto t0 = clock_type::now();
    EXPECT_EQ(qbuf_write_timeout(q.get(), std::string(100, 'b').data(), 100, 5000), -1);
    EXPECT_LT(elapsed_ms(t0), 1000); // no waiting for room
    EXPECT_EQ(qbuf_queued_bytes(q.get()), 60u);
    ASSERT_EQ(put(q.get(), std::string(90, 'c')), 0); // exactly up to the limit
    EXPECT_EQ(qbuf_queued_bytes(q.get()), 150u);
    EXPECT_EQ(put(q.get(), "d"), -1);

    EXPECT_EQ(get(q.get(), 200), std::string(60, 'a'));
    EXPECT_EQ(get(q.get(), 200), std::string(90, 'c'));
    EXPECT_EQ(get(q.get(), 200), "");
    EXPECT_EQ(qbuf_queued_bytes(q.get()), 0u);
    EXPECT_EQ(qbuf_empty(q.get()), 1);
}

TEST(Qbuf, LengthNearLimitIsRefused)
{
    QbufPtr q(qbuf_init(0));
    const char data[1] = {'x'};
    // The message header would wrap a 32-bit size: refused before any copy.
    EXPECT_EQ(qbuf_write(q.get(), data, UINT32_MAX), -1);
    EXPECT_EQ(qbuf_write(q.get(), data, UINT32_MAX - 10), -1);
    EXPECT_EQ(qbuf_queued_bytes(q.get()), 0u);
    EXPECT_EQ(qbuf_empty(q.get()), 1);
}

TEST(Qbuf, TooSmallBufferKeepsMessagePending)
{
    QbufPtr q(qbuf_init(0));
    ASSERT_EQ(put(q.get(), "twenty bytes message"), 0);
    {
        LogCapture cap;
        char small[10];
        EXPECT_EQ(qbuf_read(q.get(), small, sizeof(small)), 0);
        EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "len=10 blen=20 len must >= blen")) << cap.dump();
    }
    // The pending message is not counted as queued, but is read next.
    EXPECT_EQ(qbuf_empty(q.get()), 1);
    EXPECT_EQ(qbuf_queued_bytes(q.get()), 20u);
    EXPECT_EQ(get(q.get(), 20), "twenty bytes message");
    EXPECT_EQ(qbuf_queued_bytes(q.get()), 0u);
}

TEST(Qbuf, MreadTakesWhatFitsAndKeepsTheRest)
{
    QbufPtr q(qbuf_init(0));
    for (const char *m : {"0123456789", "abcdefghij", "ABCDEFGHIJ"})
        ASSERT_EQ(put(q.get(), m), 0);
    char buf[64];
    {
        LogCapture cap;
        EXPECT_EQ(qbuf_mread(q.get(), buf, 25), 20);
        EXPECT_EQ(std::string(buf, 20), "0123456789abcdefghij");
        // Only a message that does not fit as the first one is worth a log line.
        EXPECT_FALSE(cap.contains("len must >= blen"));
    }
    EXPECT_EQ(qbuf_empty(q.get()), 1); // the third is pending
    ASSERT_EQ(put(q.get(), "tail"), 0);
    EXPECT_EQ(qbuf_mread(q.get(), buf, sizeof(buf)), 14);
    EXPECT_EQ(std::string(buf, 14), "ABCDEFGHIJtail");
}

TEST(Qbuf, RawReadCarriesLengths)
{
    QbufPtr q(qbuf_init(0));
    ASSERT_EQ(put(q.get(), "ab"), 0);
    ASSERT_EQ(put(q.get(), ""), 0);
    ASSERT_EQ(put(q.get(), "cde"), 0);
    u8 buf[64];
    // Room for the first two only: 4 + 2, 4 + 0, then 4 + 3 needs 7 > 5 left.
    ASSERT_EQ(qbuf_read_raw(q.get(), buf, 15), 10);
    u32 len;
    memcpy(&len, buf, 4);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(memcmp(buf + 4, "ab", 2), 0);
    memcpy(&len, buf + 6, 4);
    EXPECT_EQ(len, 0u);
    ASSERT_EQ(qbuf_read_raw(q.get(), buf, sizeof(buf)), 7);
    memcpy(&len, buf, 4);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(memcmp(buf + 4, "cde", 3), 0);
}

TEST(Qbuf, ResetDiscardsPendingAndFlags)
{
    QbufPtr q(qbuf_init(100));
    ASSERT_EQ(put(q.get(), "a long message"), 0);
    ASSERT_EQ(put(q.get(), "second"), 0);
    char small[4];
    EXPECT_EQ(qbuf_read(q.get(), small, sizeof(small)), 0); // now pending
    qbuf_set_eof(q.get());
    EXPECT_EQ(qbuf_is_eof(q.get()), 1);

    EXPECT_EQ(qbuf_reset(q.get()), 0);
    EXPECT_EQ(qbuf_is_eof(q.get()), 0);
    EXPECT_EQ(qbuf_queued_bytes(q.get()), 0u);
    EXPECT_EQ(qbuf_empty(q.get()), 1);
    EXPECT_EQ(get(q.get(), 64), "");
    // Ready for the next job, byte limit included.
    ASSERT_EQ(put(q.get(), std::string(100, 'x')), 0);
    EXPECT_EQ(get(q.get(), 100), std::string(100, 'x'));
}

TEST(Qbuf, StopCallbackEndsRead)
{
    QbufPtr q(qbuf_init(0));
    for (const char *m : {"one", "two", "\n", "three"})
        ASSERT_EQ(put(q.get(), m), 0);
    char buf[64];
    u8 stopped = 0;
    auto is_end = [](void *p, u32 len) {
        return (len == 1 && *static_cast<char *>(p) == '\n') ? 1 : 0;
    };
    EXPECT_EQ(qbuf_mread_wait_cb(q.get(), buf, sizeof(buf), is_end, &stopped, 0), 7);
    EXPECT_EQ(std::string(buf, 7), "onetwo\n");
    EXPECT_EQ(stopped, 1);
    stopped = 0;
    EXPECT_EQ(qbuf_mread_wait_cb(q.get(), buf, sizeof(buf), is_end, &stopped, 0), 5);
    EXPECT_EQ(stopped, 0);
}

TEST(Qbuf, CallbackSeesEveryMessage)
{
    QbufPtr q(qbuf_init(0));
    for (const char *m : {"first message", "b", "c"})
        ASSERT_EQ(put(q.get(), m), 0);
    char small[2];
    EXPECT_EQ(qbuf_read(q.get(), small, sizeof(small)), 0); // the first is pending
    static std::vector<std::string> seen;
    seen.clear();
    EXPECT_EQ(qbuf_read_cb(q.get(), [](void *p, u32 l) { seen.emplace_back((char *)p, l); }), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"first message", "b", "c"}));
    EXPECT_EQ(qbuf_queued_bytes(q.get()), 0u);
}

TEST(Qbuf, NullHandle)
{
    LogCapture cap;
    char buf[8];
    EXPECT_EQ(qbuf_read(nullptr, buf, sizeof(buf)), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "expr[h!=NULL]: chk_assert failed")) << cap.dump();
    EXPECT_EQ(qbuf_write(nullptr, "x", 1), -1);
    EXPECT_EQ(qbuf_exit(nullptr), -1);
}

TEST(Qbuf, ReadWaitTimesOutAndWakes)
{
    QbufPtr q(qbuf_init(0));
    char buf[16];
    auto t0 = clock_type::now();
    EXPECT_EQ(qbuf_read_wait(q.get(), buf, sizeof(buf), 100), 0);
    EXPECT_GE(elapsed_ms(t0), 90);

    std::atomic<pid_t> reader_tid{0};
    int got = -1;
    std::thread reader([&] {
        reader_tid = kp_test::this_tid();
        got = qbuf_mread_wait2(q.get(), buf, sizeof(buf), 60000);
    });
    EXPECT_TRUE(kp_test::wait_thread_blocked(reader_tid, "the reader to wait on the empty queue"));
    put(q.get(), "ping");
    reader.join();
    EXPECT_EQ(got, 4);
}

// One producer against a byte limit, one consumer reading until the end
// flag: every message arrives once, in order, with its content.
TEST(Qbuf, ProducerConsumerWithLimitAndEof)
{
    constexpr u32 kMessages = 20000;
    QbufPtr q(qbuf_init(512));
    std::atomic<u32> refused{0};
    std::thread producer([&] {
        char msg[64];
        for (u32 i = 0; i < kMessages; ++i) {
            const u32 len = 4 + i % 50;
            memcpy(msg, &i, 4);
            memset(msg + 4, static_cast<int>('a' + i % 26), len - 4);
            while (qbuf_write(q.get(), msg, len) != 0) {
                refused++;
                std::this_thread::yield();
            }
        }
        qbuf_set_eof(q.get());
    });

    u32 next = 0;
    char buf[64];
    for (;;) {
        const int n = qbuf_read_wait(q.get(), buf, sizeof(buf), 20);
        if (n == 0) {
            if (qbuf_is_eof(q.get()) && qbuf_empty(q.get()))
                break;
            continue;
        }
        u32 seq;
        memcpy(&seq, buf, 4);
        ASSERT_EQ(seq, next);
        ASSERT_EQ(static_cast<u32>(n), 4 + seq % 50);
        for (int k = 4; k < n; ++k)
            ASSERT_EQ(buf[k], static_cast<char>('a' + seq % 26));
        ASSERT_LE(qbuf_queued_bytes(q.get()), 512u);
        next++;
    }
    producer.join();
    EXPECT_EQ(next, kMessages);
    EXPECT_EQ(qbuf_queued_bytes(q.get()), 0u);
}

// The same hand-over read in batches: fixed-size records back to back.
TEST(Qbuf, BatchedReadsKeepOrder)
{
    constexpr u32 kMessages = 20000;
    QbufPtr q(qbuf_init(0));
    std::thread producer([&] {
        for (u32 i = 0; i < kMessages; ++i)
            ASSERT_EQ(qbuf_write(q.get(), &i, sizeof(i)), 0);
        qbuf_set_eof(q.get());
    });
    u32 next = 0;
    u32 buf[37]; // not a multiple of any batch the producer makes
    for (;;) {
        const int n = qbuf_mread_wait2(q.get(), buf, sizeof(buf), 20);
        ASSERT_GE(n, 0);
        ASSERT_EQ(n % 4, 0);
        for (int k = 0; k < n / 4; ++k)
            ASSERT_EQ(buf[k], next++);
        if (n == 0 && qbuf_is_eof(q.get()) && qbuf_empty(q.get()))
            break;
    }
    producer.join();
    EXPECT_EQ(next, kMessages);
}
