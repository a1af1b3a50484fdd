#include "libpal/memory/queue.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

long elapsed_ms(clock_type::time_point t0)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
}

void *tag(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

struct QueueDeleter {
    void operator()(queue_t *q) const { queue_close(q); }
};
using QueuePtr = std::unique_ptr<queue_t, QueueDeleter>;

QueuePtr make_queue(u32 max_count, u8 not_alloc_node, queue_free_fn fn = nullptr,
                    void *ctx = nullptr)
{
    queue_param_t p{};
    p.max_count = max_count;
    p.not_alloc_node = not_alloc_node;
    p.free_fn = fn;
    p.ctx = ctx;
    return QueuePtr(queue_create(&p));
}

// An item that is its own node: the link first, the payload behind it.
struct own_item_t {
    void *link;
    u32 producer;
    u32 seq;
};

} // namespace

TEST(Queue, FifoAndCounters)
{
    auto q = make_queue(0, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(queue_empty(q.get()), 1);
    EXPECT_EQ(queue_isfull(q.get()), 0);
    for (uintptr_t i = 1; i <= 100; ++i)
        ASSERT_EQ(queue_push(q.get(), tag(i)), 0);
    EXPECT_EQ(queue_size(q.get()), 100);
    EXPECT_EQ(queue_empty(q.get()), 0);
    EXPECT_EQ(queue_isfull(q.get()), 0); // unbounded: never full
    for (uintptr_t i = 1; i <= 50; ++i)
        ASSERT_EQ(queue_pop(q.get()), tag(i));
    // Pushes after a batch moved to the consumer side come after it.
    ASSERT_EQ(queue_push(q.get(), tag(101)), 0);
    for (uintptr_t i = 51; i <= 101; ++i)
        ASSERT_EQ(queue_pop(q.get()), tag(i));
    EXPECT_EQ(queue_pop(q.get()), nullptr);
    EXPECT_EQ(queue_size(q.get()), 0);
}

TEST(Queue, CreateWithoutParamIsUnbounded)
{
    QueuePtr q(queue_create(nullptr));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(queue_push(q.get(), tag(7)), 0);
    EXPECT_EQ(queue_pop(q.get()), tag(7));
}

TEST(Queue, BoundedPushFailsAtOnceWhenFull)
{
    for (u8 own : {0, 1}) {
        SCOPED_TRACE(own);
        auto q = make_queue(2, own);
        own_item_t items[3]{};
        ASSERT_EQ(queue_push(q.get(), &items[0]), 0);
        ASSERT_EQ(queue_push(q.get(), &items[1]), 0);
        EXPECT_EQ(queue_isfull(q.get()), 1);
        const auto t0 = clock_type::now();
        const int r = queue_push(q.get(), &items[2]);
        EXPECT_TRUE(r == -2 || r == -1) << r;
        EXPECT_LT(elapsed_ms(t0), 1000);
        EXPECT_EQ(queue_size(q.get()), 2);
        EXPECT_EQ(queue_pop(q.get()), &items[0]);
        EXPECT_EQ(queue_push(q.get(), &items[2]), 0);
        EXPECT_EQ(queue_pop(q.get()), &items[1]);
        EXPECT_EQ(queue_pop(q.get()), &items[2]);
        EXPECT_EQ(queue_pop(q.get()), nullptr);
    }
}

TEST(Queue, PopWaitTimesOutAndWakesOnPush)
{
    auto q = make_queue(0, 0);
    auto t0 = clock_type::now();
    EXPECT_EQ(queue_pop(q.get()), nullptr);
    EXPECT_LT(elapsed_ms(t0), 1000);

    t0 = clock_type::now();
    EXPECT_EQ(queue_pop_wait(q.get(), 100), nullptr);
    EXPECT_GE(elapsed_ms(t0), 90);
    EXPECT_LT(elapsed_ms(t0), 5000);

    std::atomic<pid_t> popper_tid{0};
    void *got = nullptr;
    std::thread popper([&] {
        popper_tid = kp_test::this_tid();
        got = queue_pop_wait(q.get(), 60000);
    });
    EXPECT_TRUE(kp_test::wait_thread_blocked(popper_tid, "the pop to wait on the empty queue"));
    EXPECT_EQ(queue_push(q.get(), tag(42)), 0);
    popper.join();
    EXPECT_EQ(got, tag(42));
}

// An auto-reset event keeps a signal that nobody waited for (a waiter that
// timed out just as a push came, a waiter that found data before sleeping).
// Such a stale signal must not end a wait before its deadline.
TEST(Queue, StaleSignalDoesNotEndPopWaitEarly)
{
    auto q = make_queue(0, 0);
    ASSERT_EQ(queue__signal_events(q.get()), 0);
    auto t0 = clock_type::now();
    EXPECT_EQ(queue_pop_wait(q.get(), 150), nullptr);
    EXPECT_GE(elapsed_ms(t0), 140);

    ASSERT_EQ(queue__signal_events(q.get()), 0);
    std::atomic<pid_t> popper_tid{0};
    void *got = nullptr;
    std::thread popper([&] {
        popper_tid = kp_test::this_tid();
        got = queue_pop_wait(q.get(), 60000);
    });
    EXPECT_TRUE(kp_test::wait_thread_blocked(popper_tid, "the pop to wait past the stale signal"));
    EXPECT_EQ(queue_push(q.get(), tag(3)), 0);
    popper.join();
    EXPECT_EQ(got, tag(3));
}

TEST(Queue, StaleSignalDoesNotFailBoundedPushEarly)
{
    auto q = make_queue(1, 0);
    ASSERT_EQ(queue_push(q.get(), tag(2)), 0);

    // Nobody pops: the push must use its whole time-out, then report -2.
    ASSERT_EQ(queue__signal_events(q.get()), 0);
    auto t0 = clock_type::now();
    EXPECT_EQ(queue_push_wait(q.get(), tag(3), 150), -2);
    EXPECT_GE(elapsed_ms(t0), 140);
    EXPECT_EQ(queue_size(q.get()), 1);

    // With a stale signal again and a pop later, the push must succeed.
    ASSERT_EQ(queue__signal_events(q.get()), 0);
    std::atomic<pid_t> pusher_tid{0};
    int pushed = -1;
    std::thread pusher([&] {
        pusher_tid = kp_test::this_tid();
        pushed = queue_push_wait(q.get(), tag(5), 60000);
    });
    EXPECT_TRUE(kp_test::wait_thread_blocked(pusher_tid, "the push to wait past the stale signal"));
    EXPECT_EQ(queue_pop(q.get()), tag(2));
    pusher.join();
    EXPECT_EQ(pushed, 0);
    EXPECT_EQ(queue_pop(q.get()), tag(5));
}

// Two pops in a row leave one signal for two waiting producers; the room
// must reach both of them.
TEST(Queue, RoomReachesEveryWaitingProducer)
{
    auto q = make_queue(2, 0);
    ASSERT_EQ(queue_push(q.get(), tag(1)), 0);
    ASSERT_EQ(queue_push(q.get(), tag(2)), 0);
    std::atomic<int> results[2] = {99, 99};
    std::atomic<pid_t> tids[2] = {0, 0};
    std::vector<std::thread> producers;
    for (int i = 0; i < 2; ++i) {
        producers.emplace_back([&, i] {
            tids[i] = kp_test::this_tid();
            results[i] = queue_push_wait(q.get(), tag(10 + i), 60000);
        });
    }
    for (auto &t : tids)
        EXPECT_TRUE(kp_test::wait_thread_blocked(t, "both producers to wait for room"));
    EXPECT_EQ(queue_pop(q.get()), tag(1));
    EXPECT_EQ(queue_pop(q.get()), tag(2));
    for (auto &t : producers)
        t.join();
    // Woken by the room: the end of the time-out would give -2.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(results[i].load(), 0);
    EXPECT_EQ(queue_size(q.get()), 2);
}

namespace
{
struct freed_t {
    std::vector<void *> items;
    static void fn(void *ctx, void *item) { static_cast<freed_t *>(ctx)->items.push_back(item); }
};
} // namespace

TEST(Queue, DelFindsItemsOnBothSides)
{
    freed_t freed;
    auto q = make_queue(0, 0, &freed_t::fn, &freed);
    for (uintptr_t i = 1; i <= 4; ++i)
        ASSERT_EQ(queue_push(q.get(), tag(i)), 0);
    ASSERT_EQ(queue_pop(q.get()), tag(1)); // 2, 3, 4 now on the consumer side
    ASSERT_EQ(queue_push(q.get(), tag(5)), 0);
    ASSERT_EQ(queue_push(q.get(), tag(6)), 0); // 5, 6 on the producer side

    EXPECT_EQ(queue_del(q.get(), tag(3)), 0);   // consumer side, middle
    EXPECT_EQ(queue_del(q.get(), tag(6)), 0);   // producer side, the tail
    EXPECT_EQ(queue_del(q.get(), tag(99)), -1); // not queued
    EXPECT_EQ(queue_size(q.get()), 3);
    // A push after removing the tail must stay reachable.
    ASSERT_EQ(queue_push(q.get(), tag(7)), 0);
    EXPECT_EQ(freed.items, (std::vector<void *>{tag(3), tag(6)}));

    for (uintptr_t want : {2, 4, 5, 7})
        EXPECT_EQ(queue_pop(q.get()), tag(want));
    EXPECT_EQ(queue_pop(q.get()), nullptr);
}

TEST(Queue, DelOfOnlyProducerItemThenPush)
{
    auto q = make_queue(0, 0);
    ASSERT_EQ(queue_push(q.get(), tag(1)), 0);
    ASSERT_EQ(queue_del(q.get(), tag(1)), 0);
    EXPECT_EQ(queue_size(q.get()), 0);
    ASSERT_EQ(queue_push(q.get(), tag(2)), 0);
    EXPECT_EQ(queue_pop(q.get()), tag(2));
}

TEST(Queue, ClearFreesOnlyAllocatedNodes)
{
    freed_t freed;
    {
        auto q = make_queue(0, 0, &freed_t::fn, &freed);
        for (uintptr_t i = 1; i <= 3; ++i)
            ASSERT_EQ(queue_push(q.get(), tag(i)), 0);
        ASSERT_EQ(queue_pop(q.get()), tag(1));
        ASSERT_EQ(queue_push(q.get(), tag(4)), 0);
        EXPECT_EQ(queue_clear(q.get()), 0);
        EXPECT_EQ(queue_size(q.get()), 0);
        EXPECT_EQ(freed.items.size(), 3u);
        // Still usable afterwards.
        ASSERT_EQ(queue_push(q.get(), tag(5)), 0);
        EXPECT_EQ(queue_pop(q.get()), tag(5));
        ASSERT_EQ(queue_push(q.get(), tag(6)), 0);
    } // close frees item 6
    EXPECT_EQ(freed.items.size(), 4u);
    EXPECT_EQ(freed.items.back(), tag(6));

    freed.items.clear();
    auto q = make_queue(0, 1, &freed_t::fn, &freed);
    own_item_t items[3] = {{nullptr, 1, 11}, {nullptr, 2, 22}, {nullptr, 3, 33}};
    for (auto &it : items)
        ASSERT_EQ(queue_push(q.get(), &it), 0);
    EXPECT_EQ(queue_clear(q.get()), 0);
    EXPECT_EQ(queue_size(q.get()), 0);
    EXPECT_TRUE(freed.items.empty());
    EXPECT_EQ(items[1].producer, 2u);
    EXPECT_EQ(items[2].seq, 33u);
    EXPECT_EQ(queue_pop(q.get()), nullptr);
}

namespace
{
struct stress_case_t {
    const char *name;
    u32 max_count;
    u8 own_nodes;
    i32 push_timeout;
};
void PrintTo(const stress_case_t &c, std::ostream *os)
{
    *os << c.name;
}
} // namespace

class QueueStress : public ::testing::TestWithParam<stress_case_t>
{
};

// N producers, one consumer: each producer's items arrive in its order and
// nothing is lost or repeated.
TEST_P(QueueStress, OrderPerProducerAndTotal)
{
    const stress_case_t c = GetParam();
    constexpr u32 kProducers = 4;
    constexpr u32 kPerProducer = 20000;
    auto q = make_queue(c.max_count, c.own_nodes);
    std::vector<own_item_t> items(kProducers * kPerProducer);
    std::atomic<u32> push_failures{0};

    std::vector<std::thread> producers;
    for (u32 p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (u32 s = 0; s < kPerProducer; ++s) {
                own_item_t &it = items[p * kPerProducer + s];
                it.producer = p;
                it.seq = s;
                int r;
                while ((r = queue_push_wait(q.get(), &it, c.push_timeout)) != 0) {
                    push_failures++;
                    std::this_thread::yield();
                }
            }
        });
    }

    std::vector<u32> next(kProducers, 0);
    u32 total = 0;
    while (total < kProducers * kPerProducer) {
        auto *it = static_cast<own_item_t *>(queue_pop_wait(q.get(), 5000));
        ASSERT_NE(it, nullptr) << "stalled after " << total;
        ASSERT_LT(it->producer, kProducers);
        ASSERT_EQ(it->seq, next[it->producer]) << "producer " << it->producer;
        next[it->producer]++;
        total++;
        if (c.max_count != 0) {
            ASSERT_LE(queue_size(q.get()), static_cast<i32>(c.max_count + kProducers));
        }
    }
    for (auto &t : producers)
        t.join();
    EXPECT_EQ(queue_pop(q.get()), nullptr);
    EXPECT_EQ(queue_size(q.get()), 0);
    if (c.push_timeout < 0) {
        EXPECT_EQ(push_failures.load(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueStress,
                         ::testing::Values(stress_case_t{"unbounded_nodes", 0, 0, 0},
                                           stress_case_t{"unbounded_own", 0, 1, 0},
                                           stress_case_t{"bounded_wait", 16, 0, -1},
                                           stress_case_t{"bounded_own_wait", 16, 1, -1},
                                           stress_case_t{"bounded_retry", 4, 1, 0}),
                         [](const ::testing::TestParamInfo<stress_case_t> &i) {
                             return std::string(i.param.name);
                         });

// Clearing while producers push: once they are done and the queue is
// drained, the count must be exactly 0 again (a push may link its node
// before the clear and count it after).
TEST(Queue, ClearDuringPushesKeepsCountExact)
{
    auto q = make_queue(0, 0);
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 50000;
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kPerProducer; ++i)
                ASSERT_EQ(queue_push(q.get(), tag(1 + static_cast<uintptr_t>(i))), 0);
            done++;
        });
    }
    while (done.load() < kProducers) {
        queue_clear(q.get());
        for (int i = 0; i < 10; ++i)
            static_cast<void>(queue_pop(q.get()));
    }
    for (auto &t : producers)
        t.join();
    while (queue_pop(q.get()) != nullptr) {
    }
    EXPECT_EQ(queue_size(q.get()), 0);
    EXPECT_EQ(queue_empty(q.get()), 1);
    EXPECT_EQ(queue_push(q.get(), tag(9)), 0);
    EXPECT_EQ(queue_pop_wait(q.get(), 1000), tag(9));
}
