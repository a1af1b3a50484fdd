#include "libpal/os/os_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <thread>

#include <gtest/gtest.h>

#include "libpal/basic/pl_fault.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_sys.h"
#include "libpal/basic/pl_time.h"
#include "libpal/os/os_thread_name.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace
{

std::string comm_of(u32 tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string s;
    std::getline(f, s);
    return s;
}

// A worker that runs until its gate opens, then returns `value`.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<bool> done{false};
    std::atomic<u32> tid{0};
    u32 value = 0;
};

u32 gated(void *arg)
{
    auto *g = static_cast<Gate *>(arg);
    g->tid = os_gettid();
    while (!g->open.load())
        os_msleep(1);
    // Nothing of the gate is touched once done is set: the test may end
    // and take the gate with it.
    const u32 v = g->value;
    g->done = true;
    return v;
}

u32 returns_arg(void *arg)
{
    return static_cast<u32>(reinterpret_cast<uintptr_t>(arg));
}

// Threads of this process, the main one included.
size_t task_count()
{
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task"))
        n += e.is_directory() ? 1 : 0;
    return n;
}

TEST(OsThread, FinishedThreadJoinsAtOnceAndExitFrees)
{
    os_thread_t *t = os_thread_init("ret", returns_arg, reinterpret_cast<void *>(uintptr_t{42}), 0);
    ASSERT_NE(t, nullptr);
    u32 r = 0;
    EXPECT_EQ(os_thread_wait(t, -1, &r), 0);
    EXPECT_EQ(r, 42u);
    // Joined before: 0 and result 0.
    r = 7;
    EXPECT_EQ(os_thread_wait(t, 0, &r), 0);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(os_thread_exit(t), 0);
}

TEST(OsThread, TimeOutZeroReturnsAtOnceAndMinusOneWaitsForTheEnd)
{
    Gate g;
    g.value = 5;
    os_thread_t *t = os_thread_init("gated", gated, &g, 0);
    ASSERT_NE(t, nullptr);
    u64 t0 = os_clock_ms();
    EXPECT_EQ(os_thread_wait(t, 0, nullptr), -2);
    EXPECT_EQ(os_thread_wait(t, 30, nullptr), -2);
    u64 spent = os_clock_ms() - t0;
    EXPECT_GE(spent, 30u);
    EXPECT_LT(spent, 3000u);
    EXPECT_FALSE(g.done.load());

    g.open = true;
    u32 r = 0;
    EXPECT_EQ(os_thread_wait(t, -1, &r), 0);
    EXPECT_TRUE(g.done.load());
    EXPECT_EQ(r, 5u);
    EXPECT_EQ(os_thread_exit(t), 0);
}

TEST(OsThread, ReleasingARunningThreadLeavesTheFreeToIt)
{
    Gate g;
    os_thread_t *t = os_thread_init("detach", gated, &g, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os_thread_exit(t), -1);
    g.open = true;
    ASSERT_TRUE(kp_test::wait_until([&] { return g.done.load(); }, "the released thread to run"));
    // The record is freed by the thread; ASan reports a leak or a double
    // free otherwise. The thread ends before the test does.
    const std::string task = "/proc/self/task/" + std::to_string(g.tid.load());
    EXPECT_TRUE(kp_test::wait_until([&] { return access(task.c_str(), F_OK) != 0; },
                                    "the released thread to end"));
}

// Both sides let go at nearly the same moment, many times over: exactly one
// of them frees each record (ASan and TSan watch).
TEST(OsThread, ReleaseRacingTheThreadsEndFreesOnce)
{
    std::atomic<int> freed_by_owner{0};
    // A sanitizer starts a helper thread of its own with the process's first
    // thread: have it running before counting.
    std::thread([] {}).join();
    const size_t tasks_before = task_count();
    for (int i = 0; i < 400; i++) {
        os_thread_t *t =
            os_thread_init("race", returns_arg, reinterpret_cast<void *>(uintptr_t(i)), 0);
        ASSERT_NE(t, nullptr);
        if (i % 3 == 0)
            os_yield();
        if (os_thread_exit(t) == 0)
            freed_by_owner++;
    }
    // Some of each kind are expected, but the count depends on scheduling.
    EXPECT_LE(freed_by_owner.load(), 400);
    // The released ones end before the test does.
    EXPECT_TRUE(kp_test::wait_until([&] { return task_count() <= tasks_before; },
                                    "the released threads to end"));
}

u32 polls_stop(void *arg)
{
    auto *stopped = static_cast<std::atomic<bool> *>(arg);
    while (!os_thread_stop_requested())
        os_msleep(1);
    os_msleep(20); // still busy a while after the request
    *stopped = true;
    return 9;
}

TEST(OsThread, WaitKillExitAsksToStopAndJoinsBeforeReturning)
{
    LogCapture cap;
    std::atomic<bool> stopped{false};
    os_thread_t *t = os_thread_init("stopper", polls_stop, &stopped, 0);
    ASSERT_NE(t, nullptr);
    u32 r = 0;
    EXPECT_EQ(os_thread_wait_kill_exit(t, 10, &r), -2);
    // The thread has ended: what it used may be freed now.
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(r, 9u);
    EXPECT_TRUE(cap.contains(LOG_WARN, "pal", "waiting for it to stop"));
}

TEST(OsThread, WaitKillExitOfAThreadThatEndsInTime)
{
    os_thread_t *t =
        os_thread_init("quick", returns_arg, reinterpret_cast<void *>(uintptr_t{3}), 0);
    ASSERT_NE(t, nullptr);
    u32 r = 0;
    EXPECT_EQ(os_thread_wait_kill_exit(t, 5000, &r), 0);
    EXPECT_EQ(r, 3u);
}

TEST(OsThread, StopRequestIsZeroOutsideAndBeforeCancel)
{
    EXPECT_EQ(os_thread_stop_requested(), 0);
    Gate g;
    os_thread_t *t = os_thread_init("nostop", gated, &g, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os_thread_cancel(t), 0);
    g.open = true;
    EXPECT_EQ(os_thread_wait(t, -1, nullptr), 0);
    EXPECT_EQ(os_thread_exit(t), 0);
}

u32 exits_early(void *arg)
{
    auto *after = static_cast<std::atomic<bool> *>(arg);
    os_thread_self_exit(77);
    *after = true; // never reached
    return 1;
}

TEST(OsThread, SelfExitEndsTheThreadWithItsResult)
{
    std::atomic<bool> after{false};
    os_thread_t *t = os_thread_init("selfexit", exits_early, &after, 0);
    ASSERT_NE(t, nullptr);
    u32 r = 0;
    EXPECT_EQ(os_thread_wait(t, 5000, &r), 0);
    EXPECT_EQ(r, 77u);
    EXPECT_FALSE(after.load());
    EXPECT_EQ(os_thread_exit(t), 0);
}

struct NameSeen {
    std::string comm;
    std::string table;
    u32 tid = 0;
};

u32 record_name(void *arg)
{
    auto *s = static_cast<NameSeen *>(arg);
    s->tid = os_gettid();
    s->comm = comm_of(s->tid);
    char buf[300];
    s->table = os_thread_name_get(buf, sizeof(buf));
    return 0;
}

TEST(OsThread, ThreadIsNamedWhileItsFunctionRuns)
{
    struct Case {
        std::string name;
        std::string comm_re;  // what the system shows
        std::string table_re; // what the logger prints, before "_<tid>"
    } cases[] = {
        {"kpp_cli", "kpp_cli_[0-9a-f]{4}", "kpp_cli_[0-9a-f]{4}"},
        {"hash_cal", "hash_cal_[0-9a-f]{4}", "hash_cal_[0-9a-f]{4}"},
        // Longer than the system takes: only the table has it.
        {"phash_thread_pool_1", ".*", "phash_thread_pool_1_[0-9a-f]{4}"},
        // Too long for the record: logged, the thread starts unnamed.
        {std::string(300, 'n'), ".*", ""},
    };
    for (const auto &c : cases) {
        LogCapture cap;
        NameSeen s;
        os_thread_t *t = os_thread_init(c.name.c_str(), record_name, &s, 0);
        ASSERT_NE(t, nullptr) << c.name;
        ASSERT_EQ(os_thread_wait(t, -1, nullptr), 0);
        EXPECT_EQ(os_thread_exit(t), 0);
        EXPECT_TRUE(std::regex_match(s.comm, std::regex(c.comm_re))) << s.comm;
        std::string want = c.table_re.empty() ? "(_[0-9a-f]{4}_)?[0-9]+" : c.table_re + "_[0-9]+";
        EXPECT_TRUE(std::regex_match(s.table, std::regex(want))) << c.name << " " << s.table;
        if (c.table_re.empty()) {
            EXPECT_GT(cap.size(), 0u); // the refused copy was logged
        }
    }
}

struct StackSeen {
    size_t size = 0;
};

u32 record_stack(void *arg)
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &static_cast<StackSeen *>(arg)->size);
        pthread_attr_destroy(&attr);
    }
    return 0;
}

TEST(OsThread, StackSizeFromCallerEnvironmentOrDefault)
{
    // Ascending sizes: the C library reuses a cached stack of up to four
    // times the size asked for, so the size seen is within [want, 4 * want).
    struct Case {
        const char *env; // NULL: unset
        u32 given;
        size_t want;
        bool logged;
    } cases[] = {
        {nullptr, 0, 0x40000, false}, {"0", 0, 0x40000, false},
        {"512k", 0, 524288, true},    {"1M", 0x80000, 0x80000, false}, // the caller's value wins
        {"1M", 0, 1048576, true},     {"3m", 0, 3145728, true},
    };
    for (const auto &c : cases) {
        if (c.env)
            setenv("KP_THREAD_STACK_SIZE", c.env, 1);
        else
            unsetenv("KP_THREAD_STACK_SIZE");
        LogCapture cap;
        StackSeen s;
        os_thread_t *t = os_thread_init("stack", record_stack, &s, c.given);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(os_thread_wait_kill_exit(t, -1, nullptr), 0);
        EXPECT_GE(s.size, c.want) << (c.env ? c.env : "unset") << " " << c.given;
        EXPECT_LT(s.size, 4 * c.want) << (c.env ? c.env : "unset") << " " << c.given;
        EXPECT_EQ(cap.contains(LOG_VERB, "pal", "KP_ENV_STACK_SIZE=" + std::to_string(c.want)),
                  c.logged)
            << cap.dump();
    }
    unsetenv("KP_THREAD_STACK_SIZE");
}

u32 returns_value(void *arg)
{
    return static_cast<u32>(reinterpret_cast<uintptr_t>(arg));
}

// Threads the system refuses (memory or threads are short) come in bursts:
// each start fails with the system's errno, and the burst is one line.
TEST(OsThread, ARefusedStartFailsAndABurstOfThemIsOneLine)
{
    ASSERT_EQ(pl_fault_arm("thread:5"), 0);
    LogCapture cap;
    for (int i = 0; i < 5; i++) {
        errno = 0;
        EXPECT_EQ(os_thread_init("refused", returns_value, nullptr, 0), nullptr);
        EXPECT_EQ(errno, EAGAIN);
    }
    EXPECT_EQ(cap.count(LOG_ERR, "", "pthread_create name:refused error: "), 1u) << cap.dump();
    os_thread_t *t = os_thread_init("started", returns_value, reinterpret_cast<void *>(7), 0);
    ASSERT_NE(t, nullptr) << "the faults are spent";
    u32 result = 0;
    EXPECT_EQ(os_thread_wait(t, -1, &result), 0);
    EXPECT_EQ(result, 7u);
    os_thread_exit(t);
    ASSERT_EQ(pl_fault_arm(""), 0);
}

// A std::thread the system refuses throws std::system_error: the edge of a
// C-style function takes it as its failure, as it takes bad_alloc, where it
// would have ended the process. Here the system refuses every new thread's
// stack.
TEST(OsThread, AStdThreadTheSystemRefusesIsTheFailureOfItsEdge)
{
    pthread_attr_t was;
    ASSERT_EQ(pthread_getattr_default_np(&was), 0);
    pthread_attr_t huge;
    ASSERT_EQ(pthread_attr_init(&huge), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t(1) << 46), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    std::atomic<bool> ran{false};
    errno = 0;
    const bool started = pl_nothrow(false, [&] {
        std::thread([&] { ran = true; }).join();
        return true;
    });
    const int err = errno;
    ASSERT_EQ(pthread_setattr_default_np(&was), 0);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&was);
    EXPECT_FALSE(started);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_FALSE(ran.load());
}

TEST(OsThreadDeathTest, MissingNameOrFunctionIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(os_thread_init(nullptr, returns_arg, nullptr, 0), "");
    EXPECT_DEATH(os_thread_init("x", nullptr, nullptr, 0), "");
}

// Memory-pressure sleep.

int g_usage = 0;
int g_usage_calls = 0;
std::vector<u32> g_slept;

int fake_usage()
{
    g_usage_calls++;
    return g_usage;
}

void fake_sleep(u32 ms)
{
    g_slept.push_back(ms);
}

TEST(OsMemSleep, SleepGrowsWithTheSquareAboveTheThreshold)
{
    struct Case {
        int usage;
        u32 want;
    } cases[] = {{0, 0}, {79, 0}, {80, 200}, {85, 250}, {95, 650}, {100, 1000}, {110, 2000}};
    for (const auto &c : cases)
        EXPECT_EQ(os_mem_sleep_ms(c.usage, 80), c.want) << c.usage;
    EXPECT_EQ(os_mem_sleep_ms(95, 50), 2000u); // capped
}

TEST(OsMemSleep, ChecksAtMostOncePerIntervalAndLogsTheSleep)
{
    os_mem_sleep_seam_t seam{fake_usage, fake_sleep};
    os_mem_sleep_set_seam(&seam);
    g_slept.clear();
    g_usage_calls = 0;
    LogCapture cap;

    os_mem_sleep_t ctl{};
    g_usage = 79;
    EXPECT_EQ(os_mem_check_usage_sleep(&ctl), 0u);
    EXPECT_EQ(ctl.threshold, 80);
    EXPECT_EQ(ctl.check_ms, 500);
    EXPECT_EQ(ctl.log_ms, 15000);
    EXPECT_EQ(g_usage_calls, 1);

    g_usage = 85;
    EXPECT_EQ(os_mem_check_usage_sleep(&ctl), 0u); // within the interval: no check
    EXPECT_EQ(g_usage_calls, 1);

    ctl.last_check_ms = 0; // as if the interval had passed
    ctl.last_log_ms = 0;
    EXPECT_EQ(os_mem_check_usage_sleep(&ctl), 250u);
    EXPECT_EQ(g_slept, std::vector<u32>{250});
    EXPECT_TRUE(cap.contains(LOG_DBG, "pal", "mem_usage=85% sleep 250 ms ..."));

    // Sleeps again after the next interval, without a second log line.
    ctl.last_check_ms = 0;
    g_usage = 95;
    EXPECT_EQ(os_mem_check_usage_sleep(&ctl), 650u);
    EXPECT_EQ(cap.count(LOG_DBG, "pal", "mem_usage="), 1u);

    os_mem_sleep_set_seam(nullptr);
}

TEST(OsMemSleep, UsageMatchesMeminfo)
{
    std::ifstream f("/proc/meminfo");
    std::string key;
    u64 v = 0, total = 0, avail = 0;
    std::string unit;
    while (f >> key >> v) {
        if (key == "MemTotal:")
            total = v;
        else if (key == "MemAvailable:")
            avail = v;
        std::getline(f, unit);
    }
    ASSERT_GT(total, 0u);
    int want = static_cast<int>((total - std::min(avail, total)) * 100 / total);
    int got = os_mem_usage();
    EXPECT_NEAR(got, want, 3);
}

} // namespace
