// Waiting on a condition in a test. A wait that runs out fails the test at
// once with what it waited for, instead of going on in a state the next
// lines do not expect.
//
//   ASSERT_TRUE(kp_test::wait_until([&] { return done.load(); }, "the worker to finish"));
#pragma once

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

namespace kp_test
{

// Generous: a loaded machine may stall a process for seconds, and a wait
// that is met returns at once anyway.
inline constexpr std::chrono::milliseconds kWaitLimit{30000};

// Polls pred until it holds (true) or the limit passes (a test failure
// naming `what`, then false).
template <typename Pred>
bool wait_until(Pred pred, const std::string &what, std::chrono::milliseconds limit = kWaitLimit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    long pause_us = 100;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end) {
            ADD_FAILURE() << "timed out after " << limit.count() << " ms waiting for " << what;
            return false;
        }
        const struct timespec ts = {0, pause_us * 1000};
        nanosleep(&ts, nullptr);
        if (pause_us < 10000)
            pause_us *= 2;
    }
}

// Kernel id of the calling thread; a thread publishes it for
// wait_thread_blocked.
inline pid_t this_tid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// The system call that the thread or process behind `proc`
// ("/proc/self/task/<tid>", "/proc/<pid>") sleeps in, or -1 while it runs.
inline long syscall_of(const std::string &proc)
{
    std::ifstream f(proc + "/syscall");
    long nr = -1;
    if (!(f >> nr)) // "running": no number (and a failed read would give 0, read's)
        return -1;
    return nr;
}

// True while thread `tid` of this process sleeps in system call `nr`.
inline bool thread_sleeps_in(pid_t tid, long nr)
{
    return syscall_of("/proc/self/task/" + std::to_string(tid)) == nr;
}

// True while thread `tid` of this process sleeps in a futex wait: on a
// condition variable, or on a lock another thread holds.
inline bool thread_blocked(pid_t tid)
{
    return thread_sleeps_in(tid, SYS_futex);
}

// Waits until the thread whose id is published in `tid` (0 until then)
// sleeps in a futex wait: a test orders "the other side waits, then this
// side acts" on that, not on a sleep.
inline bool wait_thread_blocked(const std::atomic<pid_t> &tid, const std::string &what)
{
    return wait_until(
        [&] {
            const pid_t t = tid.load();
            return t > 0 && thread_blocked(t);
        },
        what);
}

// Waits until the coarse clock that stamps file changes has left the tick
// of path's last change: a kernel without fine-grained stamps gives a
// change made within that tick the same stamps.
inline bool wait_past_last_change(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << path << ": cannot be looked at";
        return false;
    }
    return wait_until(
        [&] {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME_COARSE, &now);
            return now.tv_sec > st.st_ctim.tv_sec ||
                   (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
        },
        "the clock to pass the last change of " + path);
}

} // namespace kp_test
