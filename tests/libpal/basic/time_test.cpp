// Clocks, deadlines and sleeps.
#include <cmath>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libpal/basic/pl_time.h"
#include "support/spawn.h"

TEST(time, add_ms_vectors)
{
    const struct {
        i64 sec;
        u32 nsec;
        i64 ms;
        i64 want_sec;
        u32 want_nsec;
    } cases[] = {
        {5, 600000000, 1500, 7, 100000000},
        {0, 0, 0, 0, 0},
        {0, 999999999, 1, 1, 999999},
        {10, 0, 86400000, 86410, 0},
        {10, 0, -500, 9, 500000000},
        {1, 500000000, -1500, 0, 0},
        {5, 0, -1, INT64_MAX, 0},
        {0, 0, -1, INT64_MAX, 0},
        {INT64_MAX - 1, 0, 5000, INT64_MAX, 0}, // saturates instead of wrapping
        {INT64_MAX, 999000000, INT64_MAX, INT64_MAX, 0},
    };
    for (const auto &c : cases) {
        os_time_rec_t r = {c.sec, c.nsec};
        os_time_add_ms(&r, c.ms);
        EXPECT_EQ(r.sec, c.want_sec) << c.sec << "+" << c.ms;
        EXPECT_EQ(r.nsec, c.want_nsec) << c.sec << "+" << c.ms;
    }
}

TEST(time, monotonic_units_agree)
{
    const u64 ns0 = os_clock_ns();
    const u64 us = os_clock_us();
    const u64 ms = os_clock_ms();
    const u64 ns1 = os_clock_ns();
    EXPECT_LE(ns0 / 1000, us);
    EXPECT_LE(us / 1000, ms);
    EXPECT_LE(ms, ns1 / 1000000);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    os_time_rec_t r;
    ASSERT_EQ(os_clock_get(CLOCK_MONOTONIC, &r), 0);
    EXPECT_GE(r.sec, static_cast<i64>(ts.tv_sec));
    EXPECT_LT(r.nsec, 1000000000u);
}

TEST(time, wall_clock_readers)
{
    const time_t now = time(nullptr);
    os_time_rec_t r;
    ASSERT_EQ(os_clock_realtime(&r), 0);
    EXPECT_LE(std::llabs(r.sec - static_cast<i64>(now)), 2);
    EXPECT_LE(std::llabs(static_cast<i64>(os_time_sec()) - static_cast<i64>(now)), 2);
    os_timeval_t tv;
    EXPECT_EQ(os_time_now_tv(&tv), 1);
    EXPECT_LE(std::llabs(tv.sec - static_cast<i64>(now)), 2);
    EXPECT_LT(tv.usec, 1000000u);
}

TEST(time, uptime_matches_proc)
{
    double proc_up = 0;
    std::ifstream("/proc/uptime") >> proc_up;
    ASSERT_GT(proc_up, 0.0);
    const double ours = static_cast<double>(os_uptime_ms()) / 1000.0;
    EXPECT_NEAR(ours, proc_up, 2.0);
}

TEST(time, sleeps_last_at_least_their_span)
{
    const struct {
        const char *what;
        void (*sleep)();
        u64 min_ms;
    } cases[] = {
        {"msleep(40)", [] { os_msleep(40); }, 40},
        {"msleep(1100)", [] { os_msleep(1100); }, 1100},
        {"usleep(20000)", [] { os_usleep(20000); }, 20},
        {"sleep(1)", [] { os_sleep(1); }, 1000},
        {"sleep_double(0.25)", [] { os_sleep_double(0.25); }, 250},
    };
    for (const auto &c : cases) {
        const u64 t0 = os_clock_ms();
        c.sleep();
        EXPECT_GE(os_clock_ms() - t0, c.min_ms) << c.what;
    }
    // Spans of nothing return (negative and NaN included).
    os_msleep(0);
    os_sleep(0);
    os_usleep(0);
    os_sleep_double(-1.0);
    os_sleep_double(std::nan(""));
    os_yield();
}

TEST(time, msleep_forever_does_not_return)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    kp_test::spawn_opts_t o;
    o.out_fd = p[1];
    const pid_t pid = kp_test::spawn({KP_TEST_CHILD, "msleep-forever"}, o);
    close(p[1]);
    ASSERT_GT(pid, 0);
    char line[10] = {};
    EXPECT_EQ(read(p[0], line, 9), 9);
    EXPECT_STREQ(line, "sleeping\n");
    // Asleep from here on: a sleep that returned would end the helper.
    struct pollfd pfd = {p[0], POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 200), 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
    kill(pid, SIGKILL);
    status = kp_test::reap(pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    close(p[0]);
}
