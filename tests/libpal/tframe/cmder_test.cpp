#include "libpal/tframe/cmder.h"
#include "support/log_capture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_time.h"

namespace
{

// What the handlers saw; the cmder's user pointer.
struct Seen {
    std::mutex mu;
    std::vector<std::string> events; // in the order the cmder thread made them
    std::atomic<int> msgs{0};
    std::atomic<int> after{0};
    std::atomic<int> timers{0};
    std::atomic<int> cmds{0};
    std::atomic<int> inits{0};
    std::atomic<int> exits{0};
    std::atomic<bool> hold{false}; // message 99 blocks while set
    std::atomic<bool> in_hold{false};
    std::atomic<int> timers_mid{0}; // calls while 1..200 messages were done
    bool refuse = false;

    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> g(mu);
        events.push_back(e);
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }
};

Seen *g_seen = nullptr; // init and exit get a cleared record: reach the test here

Seen *seen(cmder_state_t *s)
{
    return static_cast<Seen *>(s->user);
}

void on_init(cmder_state_t *s)
{
    g_seen->inits++;
    g_seen->add("init");
    if (g_seen->refuse)
        s->exit = 1;
}

void on_exit(cmder_state_t *)
{
    g_seen->exits++;
    g_seen->add("exit");
}

void on_timer(cmder_state_t *s)
{
    Seen *w = seen(s);
    const int m = w->msgs.load();
    if (m >= 1 && m <= 200)
        w->timers_mid++;
    w->timers++;
}

void on_msg(u32 cmd, void *data, cmder_state_t *s)
{
    Seen *w = seen(s);
    std::string text = data != nullptr ? std::string(static_cast<char *>(data), s->len) : "(null)";
    if (!text.empty() && text.back() == '\0')
        text.pop_back();
    w->add("msg " + std::to_string(cmd) + " " + text);
    if (cmd == 99) {
        w->in_hold = true;
        // Ends when the test lets go or when the cmder is told to stop.
        while (w->hold.load() && s->exit.load() == 0)
            os_msleep(1);
        w->in_hold = false;
    }
    if (cmd == 7)
        s->need_reinit = 1;
    if (cmd == 5)
        os_msleep(2); // a slow item
    w->msgs++;
}

void on_after(void *user, void *arg)
{
    Seen *w = static_cast<Seen *>(user);
    w->add("after " + std::to_string(reinterpret_cast<uintptr_t>(arg)));
    w->after++;
}

i32 on_cmd(const char *cmd, void *data, cmder_state_t *s)
{
    Seen *w = seen(s);
    w->cmds++;
    w->add(std::string("cmd ") + cmd);
    if (strcmp(cmd, "sum") == 0) {
        const int *v = static_cast<const int *>(data);
        return v[0] + v[1] + static_cast<i32>(reinterpret_cast<uintptr_t>(s->arg));
    }
    if (strcmp(cmd, "linger") == 0) {
        // Runs on after its poster gave up, and sees that it did.
        while (s->current->load() == 0)
            os_msleep(1);
        return 42;
    }
    return -100;
}

class CmderTest : public ::testing::Test
{
  protected:
    void SetUp() override { g_seen = &w; }
    void TearDown() override
    {
        if (c != nullptr) {
            EXPECT_EQ(cmder_exit(c), 0);
        }
        g_seen = nullptr;
    }

    cmder_param_t params(u32 timer_ms = 0, bool timer = false)
    {
        cmder_param_t p{};
        p.user = &w;
        p.name = "test_cmder";
        p.timer_interval_ms = timer_ms;
        p.init_proc = on_init;
        p.exit_proc = on_exit;
        p.timer_proc = timer ? on_timer : nullptr;
        p.cmd_proc = on_cmd;
        p.msg_proc = on_msg;
        p.after_msg = on_after;
        return p;
    }
    void start(const cmder_param_t &p)
    {
        c = cmder_init(&p);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(cmder_wait_ready(c, 30000), 0);
    }
    // Posts message 99, which blocks the thread until release().
    void block()
    {
        w.hold = true;
        ASSERT_EQ(cmder_post_msg3(c, 99, "hold", nullptr, 0), 0);
        ASSERT_TRUE(kp_test::wait_until([&] { return w.in_hold.load(); }, "the thread to block"));
    }
    void release() { w.hold = false; }

    Seen w;
    cmder_t *c = nullptr;
};

TEST_F(CmderTest, MessagesRunInPostingOrderWithPrivateCopies)
{
    start(params());
    char buf[16];
    for (int i = 0; i < 50; ++i) {
        snprintf(buf, sizeof buf, "m%d", i);
        ASSERT_EQ(cmder_post_msg(c, 3, buf, static_cast<u32>(strlen(buf)),
                                 reinterpret_cast<void *>(uintptr_t(i)), -1),
                  0);
        memset(buf, 'x', sizeof buf); // the cmder has its own copy
    }
    ASSERT_EQ(cmder_post_msg3(c, 4, nullptr, reinterpret_cast<void *>(uintptr_t(50)), 0), 0);
    ASSERT_EQ(cmder_post_str_arg(c, "last", reinterpret_cast<void *>(uintptr_t(51))), 0);
    ASSERT_EQ(cmder_wait_idle(c, -1, nullptr), 0);
    // Idle means every hook ran, the last one included.
    EXPECT_EQ(w.after.load(), 52);
    EXPECT_EQ(cmder_pending(c), 0u);

    std::vector<std::string> want = {"init"};
    for (int i = 0; i < 50; ++i) {
        want.push_back("msg 3 m" + std::to_string(i));
        want.push_back("after " + std::to_string(i));
    }
    want.insert(want.end(), {"msg 4 (null)", "after 50", "msg 0 last", "after 51"});
    EXPECT_EQ(w.snapshot(), want);
}

TEST_F(CmderTest, PostersOnManyThreadsKeepTheirOwnOrder)
{
    start(params());
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const std::string text = std::to_string(t) + ":" + std::to_string(i);
                EXPECT_EQ(cmder_post_msg3(c, 1, text.c_str(), nullptr, -1), 0);
            }
        });
    for (auto &p : posters)
        p.join();
    ASSERT_EQ(cmder_wait_idle(c, -1, nullptr), 0);
    int next[4] = {0, 0, 0, 0};
    for (const auto &e : w.snapshot()) {
        int t, i;
        if (sscanf(e.c_str(), "msg 1 %d:%d", &t, &i) != 2)
            continue;
        EXPECT_EQ(i, next[t]) << "poster " << t;
        next[t] = i + 1;
    }
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(next[t], 100);
}

TEST_F(CmderTest, TimerRunsWhileTheQueueStaysEmpty)
{
    start(params(20, true));
    // The first call comes at start, the rest one interval apart.
    ASSERT_TRUE(kp_test::wait_until([&] { return w.timers.load() >= 4; }, "four timer calls"));
    EXPECT_EQ(w.msgs.load(), 0);
}

TEST_F(CmderTest, TimerRunsBetweenItemsOfABusyQueue)
{
    start(params(20, true));
    block();
    // 200 slow items queued behind the blocker: the queue never runs empty
    // while they are worked off, which takes at least 400 ms.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(cmder_post_msg3(c, 5, "slow", nullptr, 0), 0);
    release();
    ASSERT_EQ(cmder_wait_idle(c, -1, nullptr), 0);
    // Every call counted here came while items were still queued.
    EXPECT_GE(w.timers_mid.load(), 5);
}

TEST_F(CmderTest, TimerIntervalZeroMeansOneSecond)
{
    LogCapture cap;
    start(params(0, true));
    EXPECT_TRUE(cap.contains(LOG_VERB, "pal", "timer_interval_ms=1000\n"));
}

TEST_F(CmderTest, CommandsReturnTheirResult)
{
    start(params());
    int v[2] = {30, 12};
    EXPECT_EQ(cmder_exec_wait(c, "sum", v, -1), 42);
    EXPECT_EQ(cmder_exec_wait2(c, "sum", v, 5000, reinterpret_cast<void *>(uintptr_t(8))), 50);
    EXPECT_EQ(cmder_exec_wait(c, "other", nullptr, 5000), -100);
    EXPECT_EQ(cmder_pending(c), 0u);
}

TEST_F(CmderTest, CommandWithoutProcedureGivesMinusFour)
{
    cmder_param_t p = params();
    p.cmd_proc = nullptr;
    LogCapture cap;
    start(p);
    EXPECT_EQ(cmder_exec_wait(c, "nobody", nullptr, -1), -4);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "get cmd=[nobody] cmd_proc=NULL\n"));
}

TEST_F(CmderTest, QueuedCommandPastItsTimeOutIsWithdrawn)
{
    start(params());
    block();
    int v[2] = {1, 2};
    EXPECT_EQ(cmder_exec_wait(c, "sum", v, 20), -1);
    EXPECT_EQ(cmder_pending(c), 1u); // only the blocker
    release();
    ASSERT_EQ(cmder_wait_idle(c, -1, nullptr), 0);
    EXPECT_EQ(w.cmds.load(), 0);
}

TEST_F(CmderTest, RunningCommandSeesItsPosterGiveUpAndIsWaitedFor)
{
    start(params());
    // The poster's time-out passes while the command runs: the command sees
    // the cancel word and the poster still gets its result. On a loaded
    // machine the time-out can pass before the thread takes the command;
    // then it is withdrawn (-1) or dropped unrun (-3), so try again with a
    // longer time-out until it ran.
    i32 r = -1;
    for (i32 t = 10; t <= 20480 && r != 42; t *= 2) {
        r = cmder_exec_wait(c, "linger", nullptr, t);
        if (r != 42) {
            EXPECT_TRUE(r == -1 || r == -3) << r;
            EXPECT_EQ(w.cmds.load(), 0);
        }
    }
    EXPECT_EQ(r, 42);
    EXPECT_EQ(w.cmds.load(), 1);
}

TEST_F(CmderTest, WaitIdleTimeOutsAndAbortWord)
{
    start(params());
    block();
    EXPECT_EQ(cmder_wait_idle(c, 0, nullptr), -2);
    EXPECT_EQ(cmder_wait_idle(c, 5, nullptr), -2);
    u32 abort_word = 0;
    std::thread setter([&] { __atomic_store_n(&abort_word, 1u, __ATOMIC_RELEASE); });
    EXPECT_EQ(cmder_wait_idle(c, -1, &abort_word), -4);
    setter.join();
    release();
    EXPECT_EQ(cmder_wait_idle(c, -1, nullptr), 0);
}

TEST_F(CmderTest, FullBoundedQueueRefusesAfterItsTimeOut)
{
    cmder_param_t p = params();
    p.queue_limit = 1;
    start(p);
    block();
    ASSERT_EQ(cmder_post_msg3(c, 1, "fills", nullptr, 0), 0);
    EXPECT_EQ(cmder_post_msg3(c, 1, "refused", nullptr, 0), -2);
    EXPECT_EQ(cmder_post_msg3(c, 1, "refused", nullptr, 10), -2);
    release();
    ASSERT_EQ(cmder_wait_idle(c, -1, nullptr), 0);
    EXPECT_EQ(w.msgs.load(), 2);
    EXPECT_EQ(w.after.load(), 2); // refused posts are not handed over
}

std::atomic<int> g_func_runs{0};
void count_run(void *arg)
{
    g_func_runs++;
    auto *slow = static_cast<std::atomic<bool> *>(arg);
    while (slow != nullptr && slow->load())
        os_msleep(1);
}

TEST_F(CmderTest, FunctionCallsRunWithdrawAndOutliveTheirPoster)
{
    start(params());
    g_func_runs = 0;
    // Self-freeing.
    ASSERT_EQ(cmder_post_func(c, "one", count_run, nullptr), 0);
    // Waited for and freed by the poster.
    cmder_func_t *done = cmder_post_func2(c, "two", count_run, nullptr);
    ASSERT_NE(done, nullptr);
    ASSERT_EQ(cmder_wait_idle(c, -1, nullptr), 0);
    EXPECT_EQ(cmder_wait_close_func(done, 1000), 0);
    EXPECT_EQ(g_func_runs.load(), 2);

    // Withdrawn while queued: never runs.
    block();
    cmder_func_t *queued = cmder_post_func2(c, "three", count_run, nullptr);
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(cmder_wait_close_func(queued, 0), 0);
    release();
    ASSERT_EQ(cmder_wait_idle(c, -1, nullptr), 0);
    EXPECT_EQ(g_func_runs.load(), 2);

    // Still running at the poster's time-out: the thread frees it later.
    std::atomic<bool> slow{true};
    cmder_func_t *running = cmder_post_func2(c, "four", count_run, &slow);
    ASSERT_NE(running, nullptr);
    ASSERT_TRUE(kp_test::wait_until([&] { return g_func_runs.load() == 3; }, "the call to start"));
    EXPECT_EQ(cmder_wait_close_func(running, 5), -1);
    slow = false;
    EXPECT_EQ(cmder_wait_idle(c, -1, nullptr), 0);
}

TEST_F(CmderTest, ExitWhileBusyDropsMessagesAndReleasesWaitingPosters)
{
    start(params());
    block(); // ends when the cmder is told to stop
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(cmder_post_msg3(c, 1, "queued", reinterpret_cast<void *>(uintptr_t(i)), 0), 0);
    cmder_func_t *fn = cmder_post_func2(c, "late", count_run, nullptr);
    ASSERT_NE(fn, nullptr);
    std::atomic<i32> cmd_result{1};
    std::thread poster([&] { cmd_result = cmder_exec_wait(c, "sum", nullptr, -1); });
    ASSERT_TRUE(kp_test::wait_until([&] { return cmder_pending(c) == 6; }, "the command queued"));

    EXPECT_EQ(cmder_exit(c), 0);
    c = nullptr;
    poster.join();
    EXPECT_EQ(cmd_result.load(), -3);
    EXPECT_EQ(w.cmds.load(), 0);
    EXPECT_EQ(w.msgs.load(), 1);  // only the blocker ran
    EXPECT_EQ(w.after.load(), 4); // the blocker and the three dropped ones
    EXPECT_EQ(w.exits.load(), 1);
    EXPECT_EQ(cmder_wait_close_func(fn, 0), -1); // dropped without running
}

TEST_F(CmderTest, RefusedStartStopsAndPostsFail)
{
    w.refuse = true;
    cmder_param_t p = params();
    c = cmder_init(&p);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(kp_test::wait_until([&] { return cmder_status(c) == u32{CMDER_STOPPED}; },
                                    "the cmder to stop"));
    LogCapture cap;
    EXPECT_EQ(cmder_post_str(c, "x"), -3);
    EXPECT_EQ(cmder_exec_wait(c, "sum", nullptr, -1), -3);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "status=2 status!=CMDER_READY_STATUS error!\n"));
    EXPECT_EQ(w.exits.load(), 0);
}

TEST_F(CmderTest, ReinitRunsInitBeforeTheNextItem)
{
    start(params());
    ASSERT_EQ(cmder_post_msg3(c, 7, "again", nullptr, 0), 0);
    ASSERT_EQ(cmder_post_msg3(c, 1, "next", nullptr, 0), 0);
    ASSERT_EQ(cmder_wait_idle(c, -1, nullptr), 0);
    const std::vector<std::string> want = {"init", "msg 7 again", "after 0",
                                           "init", "msg 1 next",  "after 0"};
    EXPECT_EQ(w.snapshot(), want);
    EXPECT_EQ(cmder_status(c), u32{CMDER_READY});
}

TEST_F(CmderTest, ReinitWithoutInitProcEndsTheThread)
{
    cmder_param_t p = params();
    p.init_proc = nullptr;
    LogCapture cap;
    start(p);
    ASSERT_EQ(cmder_post_msg3(c, 7, "again", nullptr, 0), 0);
    ASSERT_TRUE(kp_test::wait_until([&] { return cmder_status(c) == u32{CMDER_STOPPED}; },
                                    "the cmder to stop"));
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "need_reinit but ctx->init_proc=NULL\n"));
    EXPECT_EQ(w.exits.load(), 1);
}

} // namespace
