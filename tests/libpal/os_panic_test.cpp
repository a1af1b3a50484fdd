#include "libpal/os/os_panic.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "support/test_util.h"

namespace fs = std::filesystem;

namespace
{

// Child side: where the log hook, the crash report and the callbacks write.
int g_out_fd = -1;
int g_sync_fd = -1; // written once the dispatcher logs "unprocessed"

void hook_to_fd(u32 level, const char *, const char *, int, const char *, int, const char *fmt,
                va_list va)
{
    char buf[1024];
    int n = snprintf(buf, sizeof(buf), "L%u|", level & LOG_LEVEL_MASK);
    int m = vsnprintf(buf + n, sizeof(buf) - static_cast<size_t>(n) - 1, fmt, va);
    if (m < 0)
        return;
    size_t len = std::min(sizeof(buf) - 2, static_cast<size_t>(n + m));
    buf[len++] = '\n';
    ssize_t w = write(g_out_fd, buf, len);
    (void)w;
    if (g_sync_fd >= 0 && strstr(buf, "unprocessed")) {
        w = write(g_sync_fd, "s", 1);
    }
}

void panic_cb()
{
    static const char text[] = "panic callback ran\n";
    ssize_t w = write(g_out_fd, text, sizeof(text) - 1);
    (void)w;
}

struct child_t {
    int status = 0;
    std::string out; // report, callbacks and log lines of the child
};

// Runs body in a forked child whose log lines and crash report go to a pipe;
// its return value is the child's exit code.
child_t run_child(const std::function<int()> &body)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        alarm(60);                 // a broken build dies instead of hanging the suite
        prctl(PR_SET_DUMPABLE, 0); // no core files from the crash tests
        g_out_fd = p[1];
        log_set_hook(nullptr, hook_to_fd);
        os_panic_set_report_fd(p[1]);
        _exit(body());
    }
    close(p[1]);
    child_t r;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            r.out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    return r;
}

bool has(const child_t &c, const std::string &text)
{
    return c.out.find(text) != std::string::npos;
}

class TempDir
{
  public:
    TempDir()
    {
        const char *base = getenv("KP_TEST_TMP");
        fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path();
        fs::create_directories(root);
        std::string tmpl = (root / "panic_XXXXXX").string();
        path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

void touch(const std::string &path)
{
    std::ofstream(path) << "x";
}

volatile int g_zero = 0;
volatile bool g_forever = true;

__attribute__((no_sanitize("undefined"))) int divide_by_zero()
{
    return 7 / g_zero;
}

volatile uintptr_t g_bad_address = 16; // unmapped; unknown to the compiler

int write_null()
{
    *reinterpret_cast<volatile int *>(g_bad_address) = 1;
    return 0;
}

int recurse(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (g_forever)
        return recurse(depth + 1) + frame[0];
    return frame[0];
}

std::string sig_line(int signo)
{
    return "signo=" + std::to_string(signo) + " [" + sigdescr_np(signo) + "]\n";
}

// ---- crash signals ----

struct crash_case_t {
    const char *name;
    int signo;
    int (*crash)();
};

void PrintTo(const crash_case_t &c, std::ostream *os)
{
    *os << c.name;
}

int do_abort()
{
    abort();
}
int do_raise_bus()
{
    return raise(SIGBUS); // sent, not a fault: ends the process all the same
}

class PanicCrash : public ::testing::TestWithParam<crash_case_t>
{
};

TEST_P(PanicCrash, ReportsAndExitsWithTheCrashCode)
{
    const crash_case_t &c = GetParam();
    child_t r = run_child([&] {
        os_panic_set_app_ver("9.8.7");
        os_panic_set_callback(panic_cb);
        os_panic_install_handlers();
        c.crash();
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), OS_PANIC_EXIT_CRASH);
    EXPECT_TRUE(has(r, sig_line(c.signo))) << r.out;
#if defined(__x86_64__)
    EXPECT_TRUE(has(r, "Info: os=linux app_arch=x86_64 app_ver=9.8.7\n")) << r.out;
#endif
    EXPECT_TRUE(has(r, "panic callback ran\n")) << r.out;
    // The report is written by the handler itself, not by the logger.
    EXPECT_FALSE(has(r, "L2|")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Signals, PanicCrash,
                         ::testing::Values(crash_case_t{"segv", SIGSEGV, write_null},
                                           crash_case_t{"abrt", SIGABRT, do_abort},
                                           crash_case_t{"fpe", SIGFPE, divide_by_zero},
                                           crash_case_t{"bus", SIGBUS, do_raise_bus}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Panic, StackOverflowIsReportedOnTheAlternateStack)
{
    child_t r = run_child([] {
        os_panic_install_handlers();
        return recurse(0);
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), OS_PANIC_EXIT_CRASH);
    EXPECT_TRUE(has(r, sig_line(SIGSEGV))) << r.out;
}

TEST(Panic, CrashWithCoreDumpsRemakesTheDumpFolder)
{
    TempDir tmp;
    const std::string dumps = tmp / "dumps";
    child_t r = run_child([&] {
        os_panic_set_core_pattern_path((tmp / "core_pattern").c_str());
        if (os_panic_init_core_dump(dumps.c_str(), "kpmo") != 0)
            return 77; // the core size limit cannot be raised here
        rmdir(dumps.c_str());
        os_panic_install_handlers();
        return write_null();
    });
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 77)
        GTEST_SKIP() << "core size limit refused";
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.out;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
    struct stat st;
    ASSERT_EQ(stat(dumps.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// ---- INT / QUIT / TERM / USR1 through the dispatcher ----

int g_cb_result = 0;
int sig_cb(int signo)
{
    char buf[32];
    int n = snprintf(buf, sizeof(buf), "callback %d\n", signo);
    ssize_t w = write(g_out_fd, buf, static_cast<size_t>(n));
    (void)w;
    return signo == SIGUSR1 ? 1 : g_cb_result;
}

// Forking while the dispatcher thread is still starting can copy a lock it
// holds (the sanitizer's allocator) into the child, locked for good: wait
// until the thread is blocked in read(2).
void wait_dispatcher_idle()
{
    for (int i = 0; i < 10000; i++) {
        DIR *d = opendir("/proc/self/task");
        bool idle = false;
        for (struct dirent *e; d && !idle && (e = readdir(d));) {
            const std::string task = std::string("/proc/self/task/") + e->d_name;
            if (kp_test::read_file(task + "/comm") == "sig_disp\n")
                idle = kp_test::read_file(task + "/syscall").rfind("0 ", 0) == 0;
        }
        if (d)
            closedir(d);
        if (idle)
            return;
        os_msleep(1);
    }
}

// Raises TERM then USR1 and returns once the dispatcher has handled both
// (it logs "unprocessed" for USR1 after TERM).
int term_then_usr1()
{
    int s[2];
    if (pipe(s) != 0)
        return 2;
    g_sync_fd = s[1];
    os_panic_install_handlers();
    raise(SIGTERM);
    raise(SIGUSR1);
    char b;
    while (read(s[0], &b, 1) < 0 && errno == EINTR) {
    }
    return 0;
}

TEST(PanicSignal, TermHandledByTheCallbackGoesOn)
{
    child_t r = run_child([] {
        g_cb_result = 0;
        os_panic_set_sig_callback(sig_cb);
        os_panic_set_exit_on_signal(1);
        return term_then_usr1();
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_TRUE(has(r, "L8|" + sig_line(SIGTERM))) << r.out;
    EXPECT_TRUE(has(r, "callback 15\n")) << r.out;
    EXPECT_FALSE(has(r, "now exit!!")) << r.out;
    EXPECT_TRUE(has(r, "L4|signo=10 [User defined signal 1] unprocessed\n")) << r.out;
}

TEST(PanicSignal, TermWithSwitchSetExitsWith253)
{
    child_t r = run_child([]() -> int {
        g_cb_result = 1;
        os_panic_set_sig_callback(sig_cb);
        os_panic_set_exit_on_signal(1);
        os_panic_install_handlers();
        raise(SIGTERM);
        for (;;)
            pause(); // the dispatcher ends the process
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 253);
    EXPECT_TRUE(has(r, "callback 15\n")) << r.out;
    EXPECT_TRUE(has(r, "L4|signo=15 [Terminated] now exit!!")) << r.out;
}

TEST(PanicSignal, TermWithSwitchClearedIsIgnored)
{
    child_t r = run_child([] {
        g_cb_result = 1;
        os_panic_set_sig_callback(sig_cb);
        os_panic_set_exit_on_signal(0);
        return term_then_usr1();
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_TRUE(has(r, "callback 15\n")) << r.out;
    EXPECT_FALSE(has(r, "now exit!!")) << r.out;
}

TEST(PanicSignal, ForkedProcessWithoutDispatcherStillExitsOnTerm)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads after a threaded process forks";
#endif
    // The dispatcher thread does not survive fork; the parent's pipe must not
    // carry the child's signal either.
    child_t r = run_child([] {
        os_panic_set_exit_on_signal(1);
        os_panic_install_handlers();
        wait_dispatcher_idle();
        pid_t g = fork();
        if (g == 0) {
            raise(SIGTERM);
            _exit(0);
        }
        int st = 0;
        waitpid(g, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 253);
    EXPECT_TRUE(has(r, "signo=15 [Terminated] now exit!!\n")) << r.out;
}

TEST(PanicSignal, ReinstallAfterForkRestoresTheCallback)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads after a threaded process forks";
#endif
    child_t r = run_child([] {
        g_cb_result = 0;
        os_panic_set_sig_callback(sig_cb);
        os_panic_install_handlers();
        wait_dispatcher_idle();
        pid_t g = fork();
        if (g == 0)
            _exit(term_then_usr1()); // installs again in the new process
        int st = 0;
        waitpid(g, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_TRUE(has(r, "callback 15\n")) << r.out;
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
    TempDir tmp;
    const std::string dumps = tmp / "dumps";
    fs::create_directories(dumps + "/sub.core");
    for (char c = 'a'; c <= 'l'; c++)
        touch(dumps + "/" + c + ".core");
    touch(dumps + "/notes.txt");
    const std::string pattern_file = tmp / "sys/kernel/core_pattern";

    child_t r = run_child([&] {
        os_panic_set_core_pattern_path(pattern_file.c_str());
        int rc = os_painc_set_dump_dir(dumps.c_str(), "kpmo");
        return rc == 0 ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    EXPECT_FALSE(fs::exists(dumps + "/a.core"));
    EXPECT_FALSE(fs::exists(dumps + "/b.core"));
    for (char c = 'c'; c <= 'l'; c++)
        EXPECT_TRUE(fs::exists(dumps + "/" + c + ".core")) << c;
    EXPECT_TRUE(fs::exists(dumps + "/notes.txt"));
    EXPECT_TRUE(fs::is_directory(dumps + "/sub.core"));
    if (has(r, "setrlimit error"))
        return; // limit refused: no pattern is written
    EXPECT_EQ(kp_test::read_file(pattern_file), dumps + "/%e-%p-%t-%c.core");
}

TEST(PanicCore, NewDumpFolderIsPrivate)
{
    TempDir tmp;
    const std::string dumps = tmp / "a/b/dumps/";
    child_t r = run_child([&] {
        os_panic_set_core_pattern_path((tmp / "core_pattern").c_str());
        return os_panic_init_core_dump(dumps.c_str(), "kpmo") == 0 ? 0 : 77;
    });
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 77)
        GTEST_SKIP() << "core size limit refused";
    struct stat st;
    ASSERT_EQ(stat((tmp / "a/b/dumps").c_str(), &st), 0) << r.out;
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PanicCore, RefusedCorePatternIsLoggedAndSetUpGoesOn)
{
    TempDir tmp;
    touch(tmp / "file");
    child_t r = run_child([&] {
        // Under a plain file: refused even to root, like a read-only /proc.
        os_panic_set_core_pattern_path((tmp / "file/core_pattern").c_str());
        int rc = os_panic_init_core_dump((tmp / "dumps").c_str(), "kpmo");
        if (rc != 0)
            return 77;
        return os_panic_core_enabled() == 1 ? 0 : 1;
    });
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 77)
        GTEST_SKIP() << "core size limit refused";
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    EXPECT_TRUE(has(r, "L3|write /proc/sys/kernel/core_pattern error:")) << r.out;
}

TEST(PanicCore, TooLongFolderWritesNoPattern)
{
    TempDir tmp;
    const std::string pattern_file = tmp / "core_pattern";
    const std::string dumps = tmp.path() + "/" + std::string(1100, 'd');
    child_t r = run_child([&] {
        os_panic_set_core_pattern_path(pattern_file.c_str());
        int rc = os_panic_init_core_dump(dumps.c_str(), "kpmo");
        return rc == -1 && os_panic_core_enabled() == 0 ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    EXPECT_FALSE(fs::exists(pattern_file));
}

TEST(PanicCore, NotRootChangesNothing)
{
    TempDir tmp;
    const std::string dumps = tmp / "dumps";
    fs::create_directories(dumps);
    for (char c = 'a'; c <= 'l'; c++)
        touch(dumps + "/" + c + ".core");
    const std::string pattern_file = tmp / "core_pattern";
    child_t r = run_child([&] {
        if (geteuid() == 0 && seteuid(65534) != 0)
            return 2;
        os_panic_set_core_pattern_path(pattern_file.c_str());
        return os_painc_set_dump_dir(dumps.c_str(), "kpmo") == -1 && !os_panic_core_enabled() ? 0
                                                                                              : 1;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    EXPECT_TRUE(fs::exists(dumps + "/a.core"));
    EXPECT_FALSE(fs::exists(pattern_file));
}

// ---- process helpers ----

// Starts argv[0] with argv; returns once it has run exec (its copy of a
// close-on-exec pipe end has closed).
pid_t spawn(const std::vector<const char *> &args, bool own_group = false)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    std::vector<char *> argv;
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        if (own_group)
            setpgid(0, 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(p[1]);
    char b;
    while (read(p[0], &b, 1) < 0 && errno == EINTR) {
    }
    close(p[0]);
    return pid;
}

int reap(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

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
    // Wait until both children exist.
    std::string kids;
    do {
        char *out = nullptr;
        os_system(("pgrep -P " + std::to_string(sh)).c_str(), 0, &out, nullptr);
        kids = out ? out : "";
        os_free(out);
    } while (std::count(kids.begin(), kids.end(), '\n') < 2);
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
    // In its own process group, so a broken guard only hits the child.
    child_t r = run_child([] {
        setpgid(0, 0);
        return os_process_kill(0) == 0 && os_getpid2() == getpid() ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

} // namespace
