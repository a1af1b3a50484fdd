#include "libpal/tframe/thread_pool.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/pl_fault.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_thread_name.h"
#include "support/wait.h"

namespace
{

struct pool_deleter {
    void operator()(thread_pool_t *p) const { thread_ctx_exit(p); }
};
using pool_ptr = std::unique_ptr<thread_pool_t, pool_deleter>;

pool_ptr make_pool(i32 count, const char *name = "tp")
{
    return pool_ptr(thread_pool_init(count, name, nullptr));
}

struct group_deleter {
    void operator()(thread_pool_group_t *g) const { thread_pool_group_free(g); }
};
using group_ptr = std::unique_ptr<thread_pool_group_t, group_deleter>;

// A pool and a group of tasks on it. The pool goes first, so a test that
// fails with tasks still held lets them go before the group waits for them.
struct grouped_pool {
    group_ptr owned{thread_pool_group_new()};
    pool_ptr pool;
    thread_pool_group_t *group = owned.get();
    explicit grouped_pool(i32 workers) : pool(make_pool(workers)) {}
    bool ok() const { return owned != nullptr && pool != nullptr; }
};

void count_task(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
}

// A task that holds its worker until the test opens the gate.
struct gate_t {
    std::atomic<bool> open{false};
    std::atomic<int> entered{0};
};

void gate_task(void *arg)
{
    auto *g = static_cast<gate_t *>(arg);
    g->entered.fetch_add(1);
    // A stop request ends it too, so a failed test does not hang the pool's exit.
    while (!g->open.load() && os_thread_stop_requested() == 0)
        std::this_thread::yield();
}

TEST(ThreadPool, CountZeroTakesOnlineProcessors)
{
    thread_pool_param_t param{0, "hp", nullptr};
    pool_ptr pool(thread_pool_init(&param));
    ASSERT_NE(pool, nullptr);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_EQ(param.count, online);
    ASSERT_EQ(thread_pool_count(pool.get()), online);
    for (i32 i = 0; i < param.count; i++)
        EXPECT_STREQ(thread_pool_worker_name(pool.get(), i), ("hp_" + std::to_string(i)).c_str());
    EXPECT_EQ(thread_pool_worker_name(pool.get(), param.count), nullptr);
    EXPECT_EQ(thread_pool_self_index(), -1);
}

// Worker names as the logger shows them. In a fresh process: another test
// of this binary may have shut the process-wide name table.
TEST(ThreadPoolDeathTest, WorkersRunUnderTheirNames)
{
    EXPECT_EXIT(
        {
            struct seen_t {
                i32 index = -1;
                char name[OS_THREAD_NAME_MAX] = {};
            };
            thread_pool_t *pool = thread_pool_init(0, "hp", nullptr);
            std::vector<seen_t> seen(static_cast<size_t>(thread_pool_count(pool)));
            for (seen_t &s : seen)
                (void)thead_ctx_create(
                    pool,
                    [](void *a) {
                        auto *s = static_cast<seen_t *>(a);
                        s->index = thread_pool_self_index();
                        os_thread_name_get(s->name, sizeof s->name);
                    },
                    &s);
            (void)thread_pool_wait_idle(pool, -1);
            thread_ctx_exit(pool);
            std::set<i32> indexes;
            std::string bad;
            for (const seen_t &s : seen) {
                indexes.insert(s.index);
                if (!std::regex_match(s.name, std::regex("hp_" + std::to_string(s.index) +
                                                         "_[0-9a-f]{4}_[0-9]+")))
                    bad += std::string(" ") + s.name;
            }
            if (seen.empty() || indexes.size() != seen.size() || !bad.empty())
                fprintf(stderr, "%zu workers, %zu ran a task, bad names:%s\n", seen.size(),
                        indexes.size(), bad.c_str());
            else
                fprintf(stderr, "names ok\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "names ok");
}

TEST(ThreadPool, RefusesBadCounts)
{
    EXPECT_EQ(thread_pool_init(nullptr), nullptr);
    for (i32 count : {-1, THREAD_POOL_MAX_WORKERS + 1}) {
        thread_pool_param_t param{count, "bad", nullptr};
        EXPECT_EQ(thread_pool_init(&param), nullptr) << count;
    }
}

struct deal_case {
    i32 workers;
    std::vector<i32> expected; // worker index of tasks 1, 2, ...
};

TEST(ThreadPool, DealsTasksRoundRobinStartingAtWorkerOne)
{
    const deal_case cases[] = {
        {3, {1, 2, 0, 1, 2, 0}},
        {1, {0, 0, 0}},
        {4, {1, 2, 3, 0, 1}},
    };
    for (const deal_case &c : cases) {
        pool_ptr pool = make_pool(c.workers);
        ASSERT_NE(pool, nullptr);
        struct slot_t {
            std::atomic<i32> seen{-2};
        };
        std::vector<slot_t> seen(c.expected.size());
        for (slot_t &s : seen)
            ASSERT_EQ(
                thead_ctx_create(
                    pool.get(),
                    [](void *a) { static_cast<slot_t *>(a)->seen.store(thread_pool_self_index()); },
                    &s),
                0);
        ASSERT_EQ(thread_pool_wait_idle(pool.get(), -1), 0);
        for (size_t i = 0; i < seen.size(); i++)
            EXPECT_EQ(seen[i].seen.load(), c.expected[i]) << c.workers << " workers, task " << i;
    }
}

TEST(ThreadPool, WaitIdleReportsTimeOutWhileATaskRuns)
{
    pool_ptr pool = make_pool(2);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), 0), 0);

    gate_t gate;
    ASSERT_EQ(thead_ctx_create(pool.get(), gate_task, &gate), 0);
    ASSERT_TRUE(kp_test::wait_until([&] { return gate.entered.load() == 1; }, "the task to start"));
    EXPECT_EQ(thread_pool_pending(pool.get()), 1u);
    EXPECT_EQ(thread_pool_worker_pending(pool.get(), 1), 1u);
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), 0), THREAD_POOL_TIMEOUT);
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), 30), THREAD_POOL_TIMEOUT);

    gate.open = true;
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), -1), 0);
    EXPECT_EQ(thread_pool_pending(pool.get()), 0u);
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), 0), 0);
}

// What a block-processing caller does after its wait ran out: the blocks the
// tasks point into stay allocated until the group says none is pending.
TEST(ThreadPool, GroupKnowsWhichTasksStillUseTheBlocksAfterATimeOut)
{
    grouped_pool gp(2);
    ASSERT_TRUE(gp.ok());
    thread_pool_t *pool = gp.pool.get();
    thread_pool_group_t *group = gp.group;

    struct block_task {
        gate_t *gate;
        std::vector<u8> *block; // heap: ASan sees any use after the free
        size_t index;
    };
    gate_t gate;
    auto *blocks = new std::vector<u8>(6, 0);
    std::vector<block_task> tasks;
    for (size_t i = 0; i < 6; i++)
        tasks.push_back({&gate, blocks, i});
    auto body = [](void *a) {
        auto *t = static_cast<block_task *>(a);
        gate_task(t->gate);
        (*t->block)[t->index] = 1;
    };
    for (block_task &t : tasks)
        ASSERT_EQ(thread_pool_submit(pool, group, body, &t), 0);
    // Both workers hold one task each; four wait in the queues.
    ASSERT_TRUE(kp_test::wait_until([&] { return gate.entered.load() == 2; }, "two tasks to run"));
    EXPECT_EQ(thread_pool_group_wait(group, 20), THREAD_POOL_TIMEOUT);
    EXPECT_EQ(thread_pool_group_pending(group), 6u);

    EXPECT_EQ(thread_pool_group_cancel(group), 0);
    EXPECT_EQ(thread_pool_group_cancelled(group), 1);
    EXPECT_EQ(thread_pool_submit(pool, group, body, &tasks[0]), -1);
    EXPECT_EQ(thread_pool_group_reset(group), -1);
    EXPECT_GE(thread_pool_group_pending(group), 2u);
    gate.open = true;
    ASSERT_EQ(thread_pool_group_wait(group, -1), 0);
    EXPECT_EQ(thread_pool_group_pending(group), 0u);
    EXPECT_EQ(gate.entered.load(), 2) << "cancelled tasks must not run";
    // Tasks 0 and 1 went to workers 1 and 0 and were running; the rest were dropped.
    EXPECT_EQ(*blocks, (std::vector<u8>{1, 1, 0, 0, 0, 0}));
    delete blocks;
    EXPECT_EQ(thread_pool_wait_idle(pool, -1), 0);

    EXPECT_EQ(thread_pool_group_reset(group), 0);
    std::atomic<int> ran{0};
    ASSERT_EQ(thread_pool_submit(pool, group, count_task, &ran), 0);
    ASSERT_EQ(thread_pool_group_wait(group, -1), 0);
    EXPECT_EQ(ran.load(), 1);
}

TEST(ThreadPool, GroupFreeWaitsForItsRunningTask)
{
    grouped_pool gp(1);
    ASSERT_TRUE(gp.ok());
    thread_pool_t *pool = gp.pool.get();
    thread_pool_group_t *group = gp.group;
    struct state_t {
        gate_t gate;
        std::atomic<bool> finished{false};
    } st;
    ASSERT_EQ(thread_pool_submit(
                  pool, group,
                  [](void *a) {
                      auto *s = static_cast<state_t *>(a);
                      gate_task(&s->gate);
                      s->finished = true;
                  },
                  &st),
              0);
    ASSERT_TRUE(kp_test::wait_until([&] { return st.gate.entered.load() == 1; }, "the task"));
    std::atomic<bool> freed{false};
    bool finished_at_free = false;
    std::thread t([&] {
        thread_pool_group_free(gp.owned.release());
        finished_at_free = st.finished.load();
        freed = true;
    });
    st.gate.open = true;
    t.join();
    EXPECT_TRUE(freed.load());
    EXPECT_TRUE(finished_at_free);
}

// The task ends only when the pool's exit asks its thread to stop, so the
// tasks behind it are still queued when the workers stop.
TEST(ThreadPool, ExitFreesQueuedTasksWithoutRunningThem)
{
    grouped_pool gp(1);
    ASSERT_TRUE(gp.ok());
    thread_pool_t *pool = gp.pool.get();
    thread_pool_group_t *group = gp.group;
    std::atomic<bool> started{false};
    std::atomic<int> ran{0};
    ASSERT_EQ(thread_pool_submit(
                  pool, group,
                  [](void *a) {
                      static_cast<std::atomic<bool> *>(a)->store(true);
                      while (os_thread_stop_requested() == 0)
                          std::this_thread::yield();
                  },
                  &started),
              0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(thread_pool_submit(pool, group, count_task, &ran), 0);
    ASSERT_TRUE(kp_test::wait_until([&] { return started.load(); }, "the first task"));
    EXPECT_EQ(thread_pool_group_pending(group), 4u);
    EXPECT_EQ(thread_ctx_exit(gp.pool.release()), 0);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(thread_pool_group_pending(group), 0u);
}

TEST(ThreadPool, ManySubmittersManyTasks)
{
    pool_ptr pool = make_pool(6);
    ASSERT_NE(pool, nullptr);
    constexpr int kThreads = 4;
    constexpr int kTasks = 5000;
    std::atomic<u64> sum{0};
    struct item_t {
        std::atomic<u64> *sum;
        u64 value;
    };
    std::vector<std::vector<item_t>> items(kThreads);
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kTasks; i++)
            items[t].push_back({&sum, static_cast<u64>(t * kTasks + i + 1)});
    std::atomic<int> failures{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; t++)
        submitters.emplace_back([&, t] {
            for (item_t &it : items[t])
                if (thead_ctx_create(
                        pool.get(),
                        [](void *a) {
                            auto *x = static_cast<item_t *>(a);
                            x->sum->fetch_add(x->value);
                        },
                        &it) != 0)
                    failures++;
        });
    for (std::thread &t : submitters)
        t.join();
    ASSERT_EQ(failures.load(), 0);
    ASSERT_EQ(thread_pool_wait_idle(pool.get(), -1), 0);
    const u64 n = static_cast<u64>(kThreads) * kTasks;
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
    EXPECT_EQ(thread_pool_pending(pool.get()), 0u);
    for (i32 i = 0; i < thread_pool_count(pool.get()); i++)
        EXPECT_EQ(thread_pool_worker_pending(pool.get(), i), 0u);
}

// A task whose allocation throws ends at its worker's edge, not in the
// process: the group keeps why, the pool takes the next task, and a reset
// lets the group go on without it.
TEST(ThreadPool, ATaskThatRunsOutOfMemoryFailsItsGroupAndThePoolGoesOn)
{
    grouped_pool gp(2);
    ASSERT_TRUE(gp.ok());
    auto throws = [](void *) { throw std::bad_alloc(); };
    ASSERT_EQ(thread_pool_submit(gp.pool.get(), gp.group, throws, nullptr), 0);
    ASSERT_EQ(thread_pool_group_wait(gp.group, -1), 0);
    char why[192] = "";
    EXPECT_EQ(thread_pool_group_failed(gp.group, why, sizeof(why)), VERR_NO_MEMORY);
    EXPECT_STREQ(why, "a worker of the pool ran out of memory");
    // The failure stays until the group is reset.
    ASSERT_EQ(thread_pool_group_reset(gp.group), 0);
    EXPECT_EQ(thread_pool_group_failed(gp.group, why, sizeof(why)), 0);
    std::atomic<int> n{0};
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(thread_pool_submit(gp.pool.get(), gp.group, count_task, &n), 0);
    ASSERT_EQ(thread_pool_group_wait(gp.group, -1), 0);
    EXPECT_EQ(n.load(), 4);
    EXPECT_EQ(thread_pool_group_failed(gp.group, why, sizeof(why)), 0);
}

#if KP_FAULTS
// A pool whose threads the system refuses is not made, and says why.
TEST(ThreadPool, APoolWithoutItsThreadsIsNotMadeAndSaysWhy)
{
    ASSERT_EQ(pl_fault_arm("t_tpfail_1:1"), 0);
    errno = 0;
    pool_ptr pool = make_pool(3, "tpfail");
    const int err = errno;
    ASSERT_EQ(pl_fault_arm(""), 0);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(err, EAGAIN);
}
#endif

} // namespace
