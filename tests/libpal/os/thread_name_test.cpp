#include <pthread.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_sys.h"
#include "libpal/os/os_thread_name.h"
#include "support/child_check.h"
#include "support/wait.h"

namespace
{

std::string name_get()
{
    char buf[256];
    return os_thread_name_get(buf, sizeof(buf));
}

std::string comm_of_self()
{
    std::ifstream f("/proc/self/task/" + std::to_string(os_gettid()) + "/comm");
    std::string s;
    std::getline(f, s);
    return s;
}

TEST(ThreadName, NamedThreadGivesNameCrcAndId)
{
    std::thread([] {
        const std::string tid = std::to_string(os_gettid());
        EXPECT_EQ(name_get(), tid); // not named yet: the bare id
        ASSERT_EQ(os_thread_name_set("main"), 0);
        std::string got = name_get();
        EXPECT_TRUE(std::regex_match(got, std::regex("main_[0-9a-f]{4}_" + tid))) << got;
        // The system got the name without the id.
        EXPECT_EQ(comm_of_self(), got.substr(0, 9));
        EXPECT_EQ(os_thread_name_del(), 0);
        EXPECT_EQ(name_get(), tid);
    }).join();
}

// ps, top and pgrep show the main thread's system name as the process's:
// it stays the program's, while the table (the log lines) has the name.
TEST(ThreadName, MainThreadKeepsTheProgramsName)
{
    ASSERT_EQ(os_gettid(), u32(getpid())) << "runs on the process's main thread";
    const std::string before = comm_of_self();
    ASSERT_EQ(os_thread_name_set("main"), 0);
    const std::string got = name_get();
    EXPECT_TRUE(std::regex_match(got, std::regex("main_[0-9a-f]{4}_[0-9]+"))) << got;
    EXPECT_EQ(comm_of_self(), before);
    EXPECT_EQ(os_thread_name_del(), 0);
}

// The table keeps a long name whole; the system has its first 15
// characters, so that the thread is found by them, not by its creator's.
TEST(ThreadName, LongNameStaysInTheTable)
{
    std::thread([] {
        ASSERT_EQ(os_thread_name_set("phash_thread_pool_3"), 0);
        std::string got = name_get();
        EXPECT_TRUE(std::regex_match(got, std::regex("phash_thread_pool_3_[0-9a-f]{4}_[0-9]+")))
            << got;
        EXPECT_EQ(comm_of_self(), "phash_thread_po");
        os_thread_name_del();
    }).join();
}

TEST(ThreadName, EachThreadHasItsOwnName)
{
    std::string a, b;
    std::thread ta([&] {
        os_thread_name_set("alpha");
        a = name_get();
        os_thread_name_del();
    });
    std::thread tb([&] {
        os_thread_name_set("beta");
        b = name_get();
        os_thread_name_del();
    });
    ta.join();
    tb.join();
    EXPECT_EQ(a.rfind("alpha_", 0), 0u);
    EXPECT_EQ(b.rfind("beta_", 0), 0u);
}

TEST(ThreadName, SmallBufferIsCut)
{
    char buf[4];
    EXPECT_EQ(os_thread_name_get(buf, sizeof(buf)), buf);
    EXPECT_EQ(std::string(buf), std::to_string(os_gettid()).substr(0, 3));
}

// An allocator whose every call fails and, as the logger does when it
// writes the failure, asks for the calling thread's name.
void *fail_and_ask(u32)
{
    char buf[256];
    os_thread_name_get(buf, sizeof(buf));
    return nullptr;
}

void *fail_and_ask_re(void *, u32 n)
{
    return fail_and_ask(n);
}

// The logger asks for the name from inside any call, one whose allocation
// just failed included: naming a thread while memory is out ends, and the
// name reads back.
TEST(ThreadName, NamingWhileEveryAllocationFailsAndIsLoggedEnds)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        CK(os_thread_name_init() == 0);
        pl_malloc_init(fail_and_ask, fail_and_ask_re, free);
        std::atomic<bool> done{false};
        std::string got;
        // Left running when it hangs: the process ends with the check.
        std::thread([&] {
            const int r = os_thread_name_set("kpp_cli");
            got = std::to_string(r) + " " + name_get();
            done = true;
        }).detach();
        CK(kp_test::wait_until([&] { return done.load(); }, "the name to be set"));
        CK(done.load() && std::regex_match(got, std::regex("0 kpp_cli_[0-9a-f]{4}_[0-9]+")));
    });
}

TEST(ThreadName, AfterExitNamesFallBackToTheId)
{
    EXPECT_EXIT(
        {
            os_thread_name_set("late");
            int first = os_thread_name_exit();
            int second = os_thread_name_exit();
            int set = os_thread_name_set("again");
            bool bare = name_get() == std::to_string(os_gettid());
            fprintf(stderr, "%d %d %d %d\n", first, second, set, bare);
            _exit(2);
        },
        ::testing::ExitedWithCode(2), "0 0 -1 1");
}

} // namespace
