#include "libpal/os/os_panic.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_time.h"
#include "libpal/os/os_cmd.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_proc_util.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace
{

// Crashes, signal set-up and core-dump set-up change the whole process: each
// case runs as a command of the helper program (tests/helpers), which prints
// its log lines and crash report for the checks here.
using kp_test::run_child;
using kp_test::run_result_t;

void touch(const std::string &path)
{
    std::ofstream(path) << "x";
}

std::string sig_line(int signo)
{
    return "signo=" + std::to_string(signo) + " [" + sigdescr_np(signo) + "]\n";
}

// ---- exceptions nothing catches ----

// An allocation that throws where nothing catches it ends the process as
// the allocator that must not fail does, with its line, not by an abort
// whose cause is lost; any other exception ends it as before.
TEST(PanicUncaught, NoMemoryEndsWithTheAllocatorsLineAndOtherExceptionsAbort)
{
    run_result_t r = run_child({"uncaught", "no-memory"});
    EXPECT_TRUE(r.exited(1)) << r.status << "\n" << r.out;
    EXPECT_TRUE(r.has("L" + std::to_string(LOG_CRIT) +
                      "|An allocation failed where nothing can answer for it: out of memory. "
                      "Bailing out"))
        << r.out;
    EXPECT_FALSE(r.has(sig_line(SIGABRT))) << r.out;

    r = run_child({"uncaught", "other"});
    EXPECT_TRUE(r.exited(OS_PANIC_EXIT_CRASH)) << r.status << "\n" << r.out;
    EXPECT_TRUE(r.has(sig_line(SIGABRT))) << r.out;
    EXPECT_FALSE(r.has("Bailing out")) << r.out;
}

// ---- crash signals ----

struct crash_case_t {
    const char *name;
    int signo;
};

void PrintTo(const crash_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class PanicCrash : public ::testing::TestWithParam<crash_case_t>
{
};

TEST_P(PanicCrash, ReportsAndExitsWithTheCrashCode)
{
    const crash_case_t &c = GetParam();
    run_result_t r = run_child({"crash", c.name});
    ASSERT_TRUE(r.exited(OS_PANIC_EXIT_CRASH)) << r.status << "\n" << r.out;
    EXPECT_TRUE(r.has(sig_line(c.signo))) << r.out;
#if defined(__x86_64__)
    EXPECT_TRUE(r.has("Info: os=linux app_arch=x86_64 app_ver=9.8.7\n")) << r.out;
#endif
    EXPECT_TRUE(r.has("panic callback ran\n")) << r.out;
    // The report is written by the handler itself, not by the logger.
    EXPECT_FALSE(r.has("L2|")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Signals, PanicCrash,
                         ::testing::Values(crash_case_t{"segv", SIGSEGV},
                                           crash_case_t{"abrt", SIGABRT},
                                           crash_case_t{"fpe", SIGFPE},
                                           crash_case_t{"bus", SIGBUS}),
                         [](const auto &info) { return std::string(info.param.name); });

// The log file gets the report in its own line form, beside the report
// descriptor; a descriptor that stands for another file by then gets
// nothing.
TEST(Panic, CrashReportGoesToTheLogFileInItsLineForm)
{
    kp_test::TempDir tmp("panic");
    const std::string log = tmp / "crash.log";
    run_result_t r = run_child({"crash-to-log", log});
    ASSERT_TRUE(r.exited(OS_PANIC_EXIT_CRASH)) << r.status << "\n" << r.out;
    EXPECT_TRUE(r.has(sig_line(SIGSEGV))) << r.out;
    const std::string text = kp_test::read_file(log);
    const std::string when =
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} CRIT  \d+ --- \[crasher\] pal )";
    const std::regex whole("a line\n" + when + R"(signo=11 \[Segmentation fault\]\n)" + when +
                           R"(Info: os=linux app_arch=\S+ app_ver=9\.8\.7\n)");
    EXPECT_TRUE(std::regex_match(text, whole)) << text;
    // The local date and time of the crash, a moment ago.
    struct tm tm = {};
    tm.tm_isdst = -1;
    ASSERT_NE(strptime(text.c_str() + 7, "%Y-%m-%d %H:%M:%S", &tm), nullptr) << text;
    EXPECT_LE(std::abs(difftime(time(nullptr), mktime(&tm))), 120.0) << text;

    const std::string other = tmp / "other.log";
    r = run_child({"crash-to-log", tmp / "second.log", other});
    ASSERT_TRUE(r.exited(OS_PANIC_EXIT_CRASH)) << r.status << "\n" << r.out;
    EXPECT_TRUE(r.has(sig_line(SIGSEGV))) << r.out;
    EXPECT_EQ(kp_test::read_file(other), "");
    EXPECT_EQ(kp_test::read_file(tmp / "second.log"), "a line\n");
}

TEST(Panic, StackOverflowIsReportedOnTheAlternateStack)
{
    run_result_t r = run_child({"stack-overflow"});
    ASSERT_TRUE(r.exited(OS_PANIC_EXIT_CRASH)) << r.status << "\n" << r.out;
    EXPECT_TRUE(r.has(sig_line(SIGSEGV))) << r.out;
}

TEST(Panic, CrashWithCoreDumpsRemakesTheDumpFolder)
{
    kp_test::TempDir tmp("panic");
    const std::string dumps = tmp / "dumps";
    run_result_t r = run_child({"crash-with-core", dumps, tmp / "core_pattern"});
    if (r.exited(77))
        GTEST_SKIP() << "core size limit refused";
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.out;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    struct stat st;
    ASSERT_EQ(stat(dumps.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// ---- INT / QUIT / TERM / USR1 through the dispatcher ----

TEST(PanicSignal, TermHandledByTheCallbackGoesOn)
{
    run_result_t r = run_child({"term-usr1", "0", "1"}); // callback 0, exit switch set
    ASSERT_TRUE(r.exited(0)) << r.status << "\n" << r.out;
    EXPECT_TRUE(r.has("L8|" + sig_line(SIGTERM))) << r.out;
    EXPECT_TRUE(r.has("callback 15\n")) << r.out;
    EXPECT_FALSE(r.has("now exit!!")) << r.out;
    EXPECT_TRUE(r.has("L4|signo=10 [User defined signal 1] unprocessed\n")) << r.out;
}

TEST(PanicSignal, TermWithSwitchSetExitsWith253)
{
    run_result_t r = run_child({"term-exit"});
    ASSERT_TRUE(r.exited(253)) << r.status << "\n" << r.out;
    EXPECT_TRUE(r.has("callback 15\n")) << r.out;
    EXPECT_TRUE(r.has("L4|signo=15 [Terminated] now exit!!")) << r.out;
}

TEST(PanicSignal, TermWithSwitchClearedIsIgnored)
{
    run_result_t r = run_child({"term-usr1", "1", "0"}); // callback 1, exit switch cleared
    ASSERT_TRUE(r.exited(0)) << r.status << "\n" << r.out;
    EXPECT_TRUE(r.has("callback 15\n")) << r.out;
    EXPECT_FALSE(r.has("now exit!!")) << r.out;
}

TEST(PanicSignal, HangUpGoesToTheCallbackUnlessIgnoredBefore)
{
    // (ignored before the install, callback result, what becomes of it)
    struct row_t {
        const char *ignored, *result;
        bool called, killed;
    };
    const row_t rows[] = {
        {"0", "0", true, false},  // handled: the process goes on
        {"0", "1", true, true},   // left to the default: ends as a hang-up does
        {"1", "0", false, false}, // a daemon's, or nohup's: stays ignored
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(std::string("ignored ") + row.ignored + ", result " + row.result);
        run_result_t r = run_child({"hup-usr1", row.ignored, row.result});
        if (row.killed) {
            EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGHUP) << r.status << "\n"
                                                                               << r.out;
        } else {
            EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.out;
            EXPECT_TRUE(r.has("unprocessed")) << r.out;
        }
        EXPECT_EQ(r.has("callback 1\n"), row.called) << r.out;
    }
}

// The helper forks once its dispatcher waits: the dispatcher thread does not
// survive fork, and the parent's pipe must not carry the child's signal.
TEST(PanicSignal, ForkedProcessWithoutDispatcherStillExitsOnTerm)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads after a threaded process forks";
#endif
    run_result_t r = run_child({"fork-no-dispatcher"});
    ASSERT_TRUE(r.exited(253)) << r.status << "\n" << r.out;
    EXPECT_TRUE(r.has("signo=15 [Terminated] now exit!!\n")) << r.out;
}

TEST(PanicSignal, ReinstallAfterForkRestoresTheCallback)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads after a threaded process forks";
#endif
    run_result_t r = run_child({"reinstall-after-fork"});
    ASSERT_TRUE(r.exited(0)) << r.status << "\n" << r.out;
    EXPECT_TRUE(r.has("callback 15\n")) << r.out;
}

// A program that holds its stops while it starts asks between its steps,
// before any handler is there to note one.
TEST(PanicSignal, AStopHeldIsSeenBeforeItActs)
{
    ASSERT_EQ(os_sig_stop_seen(), 0);
    ASSERT_EQ(os_sig_hold_stops(), 0);
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(os_sig_stop_seen(), 1);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    const timespec now{};
    EXPECT_EQ(sigtimedwait(&term, nullptr, &now), SIGTERM);
    EXPECT_EQ(os_sig_stop_seen(), 0);
    EXPECT_EQ(os_sig_release_stops(), 0);
}

TEST(PanicSignal, ExitSignals)
{
    std::set<int> exits;
    for (int s = 1; s < NSIG; s++)
        if (os_sig_is_exit(s))
            exits.insert(s);
    EXPECT_EQ(exits, (std::set<int>{SIGINT, SIGQUIT, SIGTERM}));
}

// ---- core-dump set-up ----

TEST(PanicCore, SetDumpDirWritesPatternAndKeepsTenNewestNames)
{
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    kp_test::TempDir tmp("panic");
    const std::string dumps = tmp / "dumps";
    fs::create_directories(dumps + "/sub.core");
    for (char c = 'a'; c <= 'l'; c++)
        touch(dumps + "/" + c + ".core");
    touch(dumps + "/notes.txt");
    const std::string pattern_file = tmp / "sys/kernel/core_pattern";

    run_result_t r = run_child({"set-dump-dir", dumps, pattern_file});
    ASSERT_TRUE(r.exited(0)) << r.status << "\n" << r.out;
    EXPECT_TRUE(r.has("rc=0 ")) << r.out;
    EXPECT_FALSE(fs::exists(dumps + "/a.core"));
    EXPECT_FALSE(fs::exists(dumps + "/b.core"));
    for (char c = 'c'; c <= 'l'; c++)
        EXPECT_TRUE(fs::exists(dumps + "/" + c + ".core")) << c;
    EXPECT_TRUE(fs::exists(dumps + "/notes.txt"));
    EXPECT_TRUE(fs::is_directory(dumps + "/sub.core"));
    if (r.has("setrlimit error"))
        return; // limit refused: no pattern is written
    EXPECT_EQ(kp_test::read_file(pattern_file), dumps + "/%e-%p-%t-%c.core");
}

TEST(PanicCore, NewDumpFolderIsPrivate)
{
    kp_test::TempDir tmp("panic");
    const std::string dumps = tmp / "a/b/dumps/";
    run_result_t r = run_child({"init-core-dump", dumps, tmp / "core_pattern"});
    ASSERT_TRUE(r.exited(0)) << r.status << "\n" << r.out;
    if (!r.has("rc=0 "))
        GTEST_SKIP() << "core size limit refused: " << r.out;
    struct stat st;
    ASSERT_EQ(stat((tmp / "a/b/dumps").c_str(), &st), 0) << r.out;
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PanicCore, RefusedCorePatternIsLoggedAndSetUpGoesOn)
{
    kp_test::TempDir tmp("panic");
    touch(tmp / "file");
    // Under a plain file: refused even to root, like a read-only /proc.
    run_result_t r = run_child({"init-core-dump", tmp / "dumps", tmp / "file/core_pattern"});
    ASSERT_TRUE(r.exited(0)) << r.status << "\n" << r.out;
    if (!r.has("rc=0 "))
        GTEST_SKIP() << "core size limit refused: " << r.out;
    EXPECT_TRUE(r.has("rc=0 enabled=1\n")) << r.out;
    EXPECT_TRUE(r.has("L3|write /proc/sys/kernel/core_pattern error:")) << r.out;
}

TEST(PanicCore, TooLongFolderWritesNoPattern)
{
    kp_test::TempDir tmp("panic");
    const std::string pattern_file = tmp / "core_pattern";
    const std::string dumps = tmp.path() + "/" + std::string(1100, 'd');
    run_result_t r = run_child({"init-core-dump", dumps, pattern_file});
    ASSERT_TRUE(r.exited(0)) << r.status << "\n" << r.out;
    EXPECT_TRUE(r.has("rc=-1 enabled=0\n")) << r.out;
    EXPECT_FALSE(fs::exists(pattern_file));
}

TEST(PanicCore, NotRootChangesNothing)
{
    kp_test::TempDir tmp("panic");
    const std::string dumps = tmp / "dumps";
    fs::create_directories(dumps);
    for (char c = 'a'; c <= 'l'; c++)
        touch(dumps + "/" + c + ".core");
    const std::string pattern_file = tmp / "core_pattern";
    run_result_t r = run_child({"set-dump-dir", dumps, pattern_file, "nobody"});
    ASSERT_TRUE(r.exited(0)) << r.status << "\n" << r.out;
    EXPECT_TRUE(r.has("rc=-1 enabled=0\n")) << r.out;
    EXPECT_TRUE(fs::exists(dumps + "/a.core"));
    EXPECT_FALSE(fs::exists(pattern_file));
}

// ---- process helpers ----

// Starts args; returns once the new program's arguments are in place (the
// parent of a spawn may run on while exec still builds them).
pid_t spawn(const std::vector<std::string> &args, bool own_group = false)
{
    kp_test::spawn_opts_t o;
    o.own_group = own_group;
    const pid_t pid = kp_test::spawn(args, o);
    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    if (pid > 0)
        kp_test::wait_until([&] { return kp_test::read_file(cmdline).rfind(args[0], 0) == 0; },
                            "the arguments of " + args[0]);
    return pid;
}

using kp_test::reap;

TEST(ProcUtil, CmdlineQuotesOnlyArgumentsThatNeedIt)
{
    pid_t pid = spawn({"/bin/sh", "-c", "sleep 100; :", "a", "b c", "x", "q\"t\\"}, true);
    ASSERT_GT(pid, 0);
    char buf[256];
    ASSERT_EQ(os_pid_cmdline(static_cast<u32>(pid), buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/bin/sh -c \"sleep 100; :\" a \"b c\" x \"q\\\"t\\\\\"");

    char small[8] = "junk";
    EXPECT_EQ(os_pid_cmdline(static_cast<u32>(pid), small, sizeof(small)), 0);
    EXPECT_STREQ(small, "");

    char exe[OS_PID_EXE_SIZE];
    ASSERT_EQ(os_pid_exe(static_cast<u32>(pid), exe), 0);
    EXPECT_EQ(fs::canonical(exe), fs::canonical("/bin/sh"));

    EXPECT_EQ(os_process_exists(static_cast<u32>(pid)), 1);
    EXPECT_EQ(os_process_kill(pid), 1);
    int st = reap(pid);
    kill(-pid, SIGKILL); // the shell's sleep
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGKILL);
    EXPECT_EQ(os_process_exists(static_cast<u32>(pid)), 0);
    EXPECT_EQ(os_pid_cmdline(static_cast<u32>(pid), buf, sizeof(buf)), -1);
}

TEST(ProcUtil, ListByExeFindsTheRunningCopies)
{
    pid_t a = spawn({"/bin/sleep", "100"});
    pid_t b = spawn({"/bin/sleep", "100"});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    u32_array_t *list = os_pid_list_by_exe("sleep");
    ASSERT_NE(list, nullptr);
    std::set<u32> pids(list->data, list->data + list->count);
    u32_array_free(list);
    EXPECT_TRUE(pids.count(static_cast<u32>(a)));
    EXPECT_TRUE(pids.count(static_cast<u32>(b)));
    EXPECT_FALSE(pids.count(static_cast<u32>(getpid())));
    os_process_kill(a);
    os_process_kill(b);
    reap(a);
    reap(b);
    EXPECT_EQ(os_pid_list_by_exe("no-such-program-kpmo"), nullptr);
}

TEST(ProcUtil, KillTreeEndsTheDirectChildren)
{
    pid_t sh = spawn({"/bin/sh", "-c", "sleep 100 & sleep 100 & wait"});
    ASSERT_GT(sh, 0);
    const auto kids = [&] {
        char *out = nullptr;
        os_system(("pgrep -P " + std::to_string(sh)).c_str(), 0, &out, nullptr);
        const std::string s = out ? out : "";
        os_free(out);
        return std::count(s.begin(), s.end(), '\n');
    };
    ASSERT_TRUE(kp_test::wait_until([&] { return kids() >= 2; }, "both sleeps of the shell"));
    EXPECT_EQ(os_kill_tree(static_cast<u32>(sh)), 1);
    // The shell's wait returns once both sleeps are gone.
    i32 code = -1;
    ASSERT_EQ(os_waitpid(sh, 30000, &code), 0);
    EXPECT_EQ(code, 0); // a bare wait returns 0
}

std::vector<std::string> g_ran;
int g_run_result = 0;
int fake_runner(const char *command)
{
    g_ran.emplace_back(command);
    return g_run_result;
}

TEST(ProcUtil, ShutdownRunsOnlyTheThreeCommands)
{
    os_proc_set_runner(fake_runner);
    g_ran.clear();
    g_run_result = 0;
    EXPECT_EQ(os_shutdown(3), 0);
    EXPECT_EQ(os_shutdown(-1), 0);
    EXPECT_TRUE(g_ran.empty());
    EXPECT_EQ(os_shutdown(0), 1);
    EXPECT_EQ(os_shutdown(1), 1);
    g_run_result = 1;
    EXPECT_EQ(os_shutdown(2), 0);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"halt", "poweroff", "reboot"}));

    g_ran.clear();
    EXPECT_EQ(os_kill_tree(1234), 1);
    EXPECT_EQ(os_kill_tree(0), 0);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"pgrep -P 1234 | xargs kill -TERM"}));
    os_proc_set_runner(nullptr);
}

TEST(ProcUtil, KillRefusesGroupPids)
{
    // In its own process group, so a broken guard only hits the helper.
    run_result_t r = run_child({"kill-group"});
    EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.out;
}

} // namespace
