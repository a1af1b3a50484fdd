// Heap mutex and auto-reset event, with real threads.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/pl_sync.h"
#include "libpal/basic/pl_time.h"
#include "support/log_capture.h"
#include "support/wait.h"

TEST(mutex, null_handle_does_nothing)
{
    EXPECT_EQ(mutex_lock(nullptr), 0);
    EXPECT_EQ(mutex_unlock(nullptr), 0);
    EXPECT_EQ(mutex_trylock(nullptr), 0);
    mutex_free(nullptr);
}

TEST(mutex, trylock_sees_another_threads_hold)
{
    mutex_t *m = mutex_malloc();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mutex_lock(m), 1);
    int busy = -1;
    std::thread([&] { busy = mutex_trylock(m); }).join();
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(mutex_unlock(m), 1);
    int taken = -1;
    std::thread([&] {
        taken = mutex_trylock(m);
        if (taken == 1)
            mutex_unlock(m);
    }).join();
    EXPECT_EQ(taken, 1);
    mutex_free(m);
}

TEST(mutex, excludes_concurrent_updates)
{
    mutex_t *m = mutex_malloc();
    ASSERT_NE(m, nullptr);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                mutex_lock(m);
                ++counter;
                mutex_unlock(m);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
    mutex_free(m);
}

TEST(mutex, in_place_init_and_destroy)
{
    pthread_mutex_t pm;
    ASSERT_EQ(mutex_init(&pm), 0);
    EXPECT_EQ(pthread_mutex_trylock(&pm), 0);
    EXPECT_EQ(pthread_mutex_unlock(&pm), 0);
    EXPECT_EQ(mutex_destroy(&pm), 0);
}

TEST(pcond, signals_do_not_count)
{
    pcond_t *ev = pcond_new();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(pcond_signal(ev), 0);
    EXPECT_EQ(pcond_signal(ev), 0);
    const u64 t0 = os_clock_ms();
    EXPECT_EQ(pcond_wait(ev, 10), 0);
    EXPECT_EQ(pcond_wait(ev, 10), -2);
    EXPECT_GE(os_clock_ms() - t0, 10u);
    pcond_free(ev);
}

TEST(pcond, zero_timeout_polls)
{
    pcond_t *ev = pcond_new();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(pcond_wait(ev, 0), -2);
    pcond_signal(ev);
    EXPECT_EQ(pcond_wait(ev, 0), 0);
    EXPECT_EQ(pcond_wait(ev, 0), -2);
    pcond_free(ev);
}

TEST(pcond, reset_drops_a_pending_signal)
{
    pcond_t *ev = pcond_new();
    ASSERT_NE(ev, nullptr);
    pcond_signal(ev);
    EXPECT_EQ(pcond_reset(ev), 0);
    EXPECT_EQ(pcond_wait(ev, 0), -2);
    pcond_free(ev);
    pcond_free(nullptr);
    LogCapture cap;
    EXPECT_EQ(pcond_wait(nullptr, 0), -1);
    EXPECT_EQ(pcond_signal(nullptr), -1);
    EXPECT_EQ(cap.count(LOG_ERR, "pal", "expr[ev != nullptr]: chk_assert failed\n"), 2u)
        << cap.dump();
}

TEST(pcond, wait_forever_returns_only_after_a_signal)
{
    pcond_t *ev = pcond_new();
    ASSERT_NE(ev, nullptr);
    std::atomic<int> result{1};
    std::atomic<bool> returned{false};
    std::atomic<pid_t> waiter_tid{0};
    std::thread waiter([&] {
        waiter_tid = kp_test::this_tid();
        result = pcond_wait(ev, -1);
        returned = true;
    });
    EXPECT_TRUE(kp_test::wait_thread_blocked(waiter_tid, "the waiter to block on the event"));
    EXPECT_FALSE(returned.load());
    pcond_signal(ev);
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(result.load(), 0);
    pcond_free(ev);
}

TEST(pcond, a_signal_from_another_thread_ends_a_timed_wait)
{
    pcond_t *ev = pcond_new();
    ASSERT_NE(ev, nullptr);
    std::atomic<pid_t> waiter_tid{0};
    std::atomic<int> result{1};
    std::thread waiter([&] {
        waiter_tid = kp_test::this_tid();
        result = pcond_wait(ev, 60000);
    });
    EXPECT_TRUE(kp_test::wait_thread_blocked(waiter_tid, "the waiter to block on the event"));
    pcond_signal(ev);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    pcond_free(ev);
}

TEST(pcond, every_round_of_a_ping_pong_completes)
{
    // Two events pass a token back and forth: a lost wake-up would stall a
    // round until its time-out and fail it.
    pcond_t *ping = pcond_new();
    pcond_t *pong = pcond_new();
    ASSERT_NE(ping, nullptr);
    ASSERT_NE(pong, nullptr);
    constexpr int k_rounds = 2000;
    std::atomic<int> failures{0};
    std::thread peer([&] {
        for (int i = 0; i < k_rounds; ++i) {
            if (pcond_wait(ping, 10000) != 0)
                failures++;
            pcond_signal(pong);
        }
    });
    for (int i = 0; i < k_rounds; ++i) {
        pcond_signal(ping);
        if (pcond_wait(pong, 10000) != 0)
            failures++;
    }
    peer.join();
    EXPECT_EQ(failures.load(), 0);
    pcond_free(ping);
    pcond_free(pong);
}

namespace
{

// 1 when another thread can take m right now.
int free_for_another_thread(mutex_t *m)
{
    int taken = -1;
    std::thread([&] {
        taken = mutex_trylock(m);
        if (taken == 1)
            mutex_unlock(m);
    }).join();
    return taken;
}

} // namespace

TEST(mutex_guard, holds_for_its_scope_and_can_let_go_early)
{
    mutex_t *m = mutex_malloc();
    ASSERT_NE(m, nullptr);
    {
        pl_mutex_guard g(m);
        EXPECT_EQ(free_for_another_thread(m), 0);
        g.unlock();
        EXPECT_EQ(free_for_another_thread(m), 1);
        g.unlock(); // a second let-go does nothing
        g.lock();
        EXPECT_EQ(free_for_another_thread(m), 0);
    }
    EXPECT_EQ(free_for_another_thread(m), 1);
    {
        pl_mutex_guard g(m);
        g.unlock();
    } // the guard does not unlock a mutex it no longer holds
    EXPECT_EQ(free_for_another_thread(m), 1);
    EXPECT_EQ(mutex_trylock(m), 1);
    mutex_unlock(m);
    mutex_free(m);
}

TEST(mutex_guard, null_mutex_is_not_taken)
{
    pl_mutex_guard g(nullptr);
    g.unlock();
    g.lock();
}

TEST(pcond_wait_until, a_stale_signal_does_not_end_the_wait_early)
{
    pcond_t *ev = pcond_new();
    ASSERT_NE(ev, nullptr);
    std::atomic<bool> ready{false};
    auto is_ready = [&] { return ready.load(); };

    EXPECT_EQ(pcond_wait_until(ev, 0, is_ready), PCOND_TIMEOUT);

    // A signal from earlier traffic wakes the waiter while the condition
    // still fails: it waits on for the rest of its time.
    ASSERT_EQ(pcond_signal(ev), 0);
    const u64 start = os_clock_ms();
    EXPECT_EQ(pcond_wait_until(ev, 30, is_ready), PCOND_TIMEOUT);
    EXPECT_GE(os_clock_ms() - start, 30u);

    std::thread setter([&] {
        ready.store(true);
        EXPECT_EQ(pcond_signal(ev), 0);
    });
    EXPECT_EQ(pcond_wait_until(ev, -1, is_ready), 0);
    setter.join();
    pcond_free(ev);
}
