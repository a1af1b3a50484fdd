#include "libpal/os/os_proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_time.h"
#include "libpal/os/os_cmd.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

std::string take(char *t)
{
    std::string s = t ? t : "";
    os_free(t);
    return s;
}

// Ends the test process if a pipe deadlock hangs a test, rather than
// hanging the run.
struct HangGuard {
    HangGuard() { alarm(120); }
    ~HangGuard() { alarm(0); }
};

// 1 MiB of 'e' to stderr first, then 1 MiB of 'o' to stdout.
const char *kBothStreams = "head -c 1048576 /dev/zero | tr '\\0' e >&2; "
                           "head -c 1048576 /dev/zero | tr '\\0' o";

TEST(OsPopen, EchoReadsOutputAndExitCode)
{
    os_popen_t *p = os_popen("echo hi", "r");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(take(os_popen_read_out(p)), "hi\n");
    EXPECT_EQ(os_popen_read_err(p), nullptr);
    EXPECT_EQ(os_perrno_wait(p, 5000), 0);
    EXPECT_EQ(p->finished, 1u);
    EXPECT_EQ(os_pclose(p), 0);
}

TEST(OsPopen, OnlyModesRAndW)
{
    for (const char *mode : {"rw", "", "R", "w+"}) {
        errno = 0;
        EXPECT_EQ(os_popen("true", mode), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
    }
}

TEST(OsPopen, WriteModeFeedsTheChildsInput)
{
    kp_test::TempDir dir("proc");
    std::string out = dir / "in.txt";
    os_popen_t *p = os_popen(("cat > " + out).c_str(), "w");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(os_popen_read_out(p), nullptr); // nothing to read in this mode
    ASSERT_EQ(write(p->fd, "fed\n", 4), 4);
    close(p->fd);
    p->fd = -1;
    EXPECT_EQ(os_perrno_wait(p, 5000), 0);
    os_pclose(p);
    EXPECT_EQ(kp_test::read_file(out), "fed\n");
}

TEST(OsPopen, ArgvModeReportsTheExecErrno)
{
    struct Case {
        const char *cmd;
        int code;
    } cases[] = {
        {"/nonexistent/prog", ENOENT},
        {"no-such-program-kpmo", ENOENT},
        {"/tmp", EACCES},
        {"sh -c \"exit 6\"", 6},
    };
    for (const auto &c : cases) {
        os_popen_t *p = os_popen_argv(c.cmd, "r");
        ASSERT_NE(p, nullptr) << c.cmd;
        EXPECT_EQ(os_perrno_wait(p, 5000), c.code) << c.cmd;
        os_pclose(p);
    }
}

TEST(OsPopen, BothPipesDrainTogether)
{
    HangGuard guard;
    // Reading stdout first while the child fills stderr must not block.
    os_popen_t *p = os_popen(kBothStreams, "r");
    ASSERT_NE(p, nullptr);
    std::string out = take(os_popen_read_out(p));
    std::string err = take(os_popen_read_err(p));
    EXPECT_EQ(out, std::string(1048576, 'o'));
    EXPECT_EQ(err, std::string(1048576, 'e'));
    EXPECT_EQ(os_perrno_wait(p, 5000), 0);
    os_pclose(p);

    // And the other way round.
    p = os_popen("head -c 1048576 /dev/zero | tr '\\0' o; echo done >&2", "r");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(take(os_popen_read_err(p)), "done\n");
    EXPECT_EQ(take(os_popen_read_out(p)).size(), 1048576u);
    os_pclose(p);
}

TEST(OsPopen, ReadAllStopsAtTheTimeOut)
{
    os_popen_t *p = os_popen("echo part; sleep 5", "r");
    ASSERT_NE(p, nullptr);
    // The first part is there before the clock starts, also on a busy machine.
    struct pollfd pfd = {p->fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    char *out = nullptr;
    u64 t0 = os_clock_ms();
    EXPECT_EQ(os_popen_read_all(p, &out, nullptr, 200), -2);
    EXPECT_LT(os_clock_ms() - t0, 3000u);
    EXPECT_EQ(take(out), "part\n");
    kill(p->pid, SIGKILL);
    LogCapture cap;
    EXPECT_EQ(os_perrno_wait(p, 5000), SIGKILL);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "killed by the 9 signal"));
    os_pclose(p);
}

// A descriptor the program has open (even one above 255) does not reach the
// children.
TEST(OsPopen, ChildrenInheritNoDescriptorAboveTwo)
{
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    int high = rl.rlim_cur > 300 ? 300 : 20;
    ASSERT_EQ(dup2(fd, high), high);
    ASSERT_EQ(dup2(fd, 10), 10);

    // "; true" keeps sh from replacing itself with ls: ls lists sh's table.
    char *out = nullptr, *err = nullptr;
    EXPECT_EQ(os_system("ls /proc/$$/fd; true", 0, &out, &err), 0);
    EXPECT_EQ(take(out), "0\n1\n2\n") << take(err);

    kp_test::TempDir dir("proc");
    std::string file = dir / "fds";
    // ls lists its own table here: 3 is the folder it reads.
    EXPECT_EQ(os_system1(("ls /proc/self/fd > " + file).c_str()), 0);
    EXPECT_EQ(kp_test::read_file(file), "0\n1\n2\n3\n");
    close(fd);
    close(high);
    close(10);
}

TEST(OsProc, StatusToNumber)
{
    LogCapture cap;
    struct Case {
        int status;
        const char *label;
        int want;
        const char *log; // expected text with pid 42, or "" for none
    } cases[] = {
        {0x0300, "x", 3, ""},
        {0x0000, "x", 0, ""},
        {SIGTERM, "lbl", 15, "[lbl] pid=42 killed by the 15 signal"},
        {SIGKILL, nullptr, 9, "[] pid=42 killed by the 9 signal"},
        {0x137f, "st", 19, "[st] pid=42 stop by the 19 signal"},
        {0xffff, "c", -1, "[c] pid=42 wait_ret status=0xffff"},
    };
    for (const auto &c : cases) {
        cap.clear();
        EXPECT_EQ(os_waitpid_status_2_eno(42, c.status, c.label), c.want) << c.status;
        if (*c.log) {
            EXPECT_TRUE(cap.contains(LOG_ERR, "pal", c.log)) << cap.dump();
        } else {
            EXPECT_EQ(cap.size(), 0u);
        }
        // pid 0: no line.
        cap.clear();
        EXPECT_EQ(os_waitpid_status_2_eno(0, c.status, c.label), c.want);
        EXPECT_EQ(cap.size(), 0u);
    }
}

TEST(OsProc, WaitpidTimesOutThenCollects)
{
    pid_t pid = kp_test::spawn({"sleep", "5"});
    ASSERT_GT(pid, 0);
    i32 code = -5;
    u64 t0 = os_clock_ms();
    EXPECT_EQ(os_waitpid(pid, 50, &code), -2);
    u64 spent = os_clock_ms() - t0;
    EXPECT_GE(spent, 50u);
    EXPECT_LT(spent, 3000u);
    kill(pid, SIGKILL);
    EXPECT_EQ(os_waitpid(pid, -1, &code), 0);
    EXPECT_EQ(code, SIGKILL);
    EXPECT_EQ(os_waitpid(pid, 0, &code), -1); // gone
}

// Reaping touches only children handed to it: another module's child keeps
// its status for its owner.
TEST(OsProc, ReapChildrenLeavesOtherChildrenAlone)
{
    pid_t other = kp_test::spawn({"/bin/sh", "-c", "exit 7"});
    ASSERT_GT(other, 0);
    pid_t given = kp_test::spawn({"/bin/sh", "-c", "exit 8"});
    ASSERT_GT(given, 0);
    // Both have ended (not yet collected) before the reaper runs.
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, id_t(other), &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(waitid(P_PID, id_t(given), &info, WEXITED | WNOWAIT), 0);
    os_reap_child_add(given);
    EXPECT_EQ(os_reap_children(), given);
    int status = 0;
    EXPECT_EQ(waitpid(given, &status, WNOHANG), -1); // collected by the reaper
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(os_reap_children(), 0); // nothing pending
}

TEST(OsProc, PcloseHandsALiveChildToTheReaper)
{
    LogCapture cap;
    os_popen_t *p = os_popen("exec sleep 5", "r");
    ASSERT_NE(p, nullptr);
    pid_t pid = p->pid;
    u64 t0 = os_clock_ms();
    EXPECT_EQ(os_pclose(p), 0);
    EXPECT_GE(os_clock_ms() - t0, 1000u);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "timeout_ms=1000..."));
    kill(pid, SIGKILL);
    EXPECT_TRUE(kp_test::wait_until([&] { return os_reap_children() == pid; },
                                    "the reaper to collect the killed child"));
}

// Commands.

TEST(OsCmd, ShellRunnerGivesStatusAndBothTexts)
{
    struct Case {
        const char *cmd;
        int status;
        const char *out;
        const char *err; // a part of it
    } cases[] = {
        {"printf o; printf e >&2; exit 3", 3, "o", "e"},
        {"true", 0, "", ""},
        {"no-such-command-kpmo", 127, "", "not found"},
        {"kill -TERM $$", 15, "", ""},
    };
    for (const auto &c : cases) {
        char *out = nullptr, *err = nullptr;
        EXPECT_EQ(os_system(c.cmd, 0, &out, &err), c.status) << c.cmd;
        EXPECT_EQ(take(out), c.out) << c.cmd;
        std::string e = take(err);
        EXPECT_NE(e.find(c.err), std::string::npos) << c.cmd << " err=" << e;
    }
    // NULL pointers: the texts are dropped.
    EXPECT_EQ(os_system("echo x; echo y >&2", 0, nullptr, nullptr), 0);
}

TEST(OsCmd, ArgvRunnerPassesQuotedWordsWithoutAShell)
{
    struct Case {
        const char *cmd;
        const char *out;
    } cases[] = {
        {"printf %s| \"a b\" c", "a b|c|"},
        {"echo a | wc $HOME", "a | wc $HOME\n"}, // no pipe, no expansion
        {"echo 'x;y' `id`", "x;y `id`\n"},
    };
    for (const auto &c : cases) {
        char *out = nullptr;
        EXPECT_EQ(os_system_out(c.cmd, 0, &out, nullptr), 0) << c.cmd;
        EXPECT_EQ(take(out), c.out) << c.cmd;
    }
    char *err = nullptr;
    EXPECT_EQ(os_system_out("no-such-program-kpmo", 0, nullptr, &err), ENOENT);
    take(err);
}

TEST(OsCmd, LargeOutputOnBothStreamsDoesNotHang)
{
    HangGuard guard;
    char *out = nullptr, *err = nullptr;
    EXPECT_EQ(os_system(kBothStreams, 0, &out, &err), 0);
    EXPECT_EQ(take(out).size(), 1048576u);
    EXPECT_EQ(take(err).size(), 1048576u);
}

TEST(OsCmd, TimeOutKillsTheChild)
{
    LogCapture cap;
    char *out = nullptr;
    u64 t0 = os_clock_ms();
    EXPECT_EQ(os_system("echo started; sleep 10", 300, &out, nullptr), -1);
    EXPECT_LT(os_clock_ms() - t0, 5000u);
    EXPECT_EQ(take(out), "started\n"); // what came before is still handed over
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "still running after 300 ms, killed"));
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "killed by the 9 signal"));
}

TEST(OsCmd, ChildOutlivingItsOutputIsKilledAfterASecond)
{
    LogCapture cap;
    u64 t0 = os_clock_ms();
    EXPECT_EQ(os_system("exec >&- 2>&-; sleep 10", 0, nullptr, nullptr), -1);
    u64 spent = os_clock_ms() - t0;
    EXPECT_GE(spent, 1000u);
    EXPECT_LT(spent, 6000u);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "timeout_ms=1000..."));
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "killed by the 9 signal")); // collected
}

TEST(OsCmd, BufferAndDebugForms)
{
    char out[8];
    u32 size = sizeof(out);
    char err[OS_SYSTEM_ERR_SIZE];
    EXPECT_EQ(os_system_buf("sh -c \"printf 0123456789; echo \\\"  warn  \\\" >&2; exit 2\"", 0,
                            out, &size, err),
              2);
    EXPECT_STREQ(out, "0123456");
    EXPECT_EQ(size, 8u);
    EXPECT_STREQ(err, "warn");

    LogCapture cap;
    EXPECT_EQ(os_system_dbg("sh -c \"echo hello; echo oops >&2\"", 0), 0);
    EXPECT_TRUE(cap.contains(LOG_DBG, "pal", "ret=0"));
    EXPECT_TRUE(cap.contains(LOG_DBG, "pal", "info=[hello\n]"));
    EXPECT_TRUE(cap.contains(LOG_DBG, "pal", "err=[oops\n]"));
}

TEST(OsCmd, SystemStatusForms)
{
    EXPECT_EQ(os_system1("exit 5"), 0x500);
    EXPECT_EQ(os_system_raw("exit 0"), 0);
    EXPECT_EQ(os_system_status("exit 5"), 5);
    EXPECT_EQ(os_system_code("kill -9 $$"), 9);
    EXPECT_EQ(os_systemf("exit %d", 4), 4);
    EXPECT_EQ(os_system1(nullptr), 1);
    EXPECT_EQ(os_fork_exec(), 0);
}

// Per-session directories.

TEST(OsCmd, SessionDirectoryMoves)
{
    kp_test::TempDir d("proc");
    ASSERT_FALSE(d.path().empty());
    std::string data = d / "data/";
    mkdir(data.c_str(), 0755);
    mkdir((data + "sub").c_str(), 0755);
    std::ofstream(data + "file.txt") << "x";
    struct Case {
        std::string current;
        std::string path;
        int ret;
        std::string after;
    } cases[] = {
        {data, "sub", 0, data + "sub/"},
        {data, data + "file.txt", 0, data},
        {data, "file.txt", 0, data},
        {data + "sub/", "..", 0, data},
        {"/", "..", 0, "/"},
        {data, ".", 0, data},
        {data, "missing", -1, data},
        {data, "sub/../sub/./", 0, data + "sub/"},
        {data, "/", 0, "/"},
    };
    for (const auto &c : cases) {
        char cur[4096];
        strcpy(cur, c.current.c_str());
        errno = 0;
        EXPECT_EQ(os_chdir_mt(cur, sizeof(cur), c.path.c_str()), c.ret) << c.path;
        EXPECT_EQ(std::string(cur), c.after) << c.current << " + " << c.path;
        if (c.ret < 0) {
            EXPECT_NE(errno, 0);
        }
    }
    char out[4096];
    EXPECT_STREQ(realpath_mt("/a/b/", "c\\\\d", out, sizeof(out)), "/a/b/c/d");
    EXPECT_STREQ(realpath_mt("/a/b/", "/x/../y", out, sizeof(out)), "/y");
}

TEST(OsCmd, RealpathAtFollowsLinksWithoutMovingTheProcess)
{
    kp_test::TempDir tmp("proc");
    const std::string &d = tmp.path();
    mkdir((d + "/real").c_str(), 0755);
    ASSERT_EQ(symlink((d + "/real").c_str(), (d + "/link").c_str()), 0);
    char before[4096], after[4096], out[4096] = "unchanged";
    ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
    char real_d[PATH_MAX];
    ASSERT_NE(realpath(d.c_str(), real_d), nullptr);
    EXPECT_STREQ(os_realpath_at_mt("link", d.c_str(), out, sizeof(out)),
                 (std::string(real_d) + "/real").c_str());
    ASSERT_NE(getcwd(after, sizeof(after)), nullptr);
    EXPECT_STREQ(before, after);
    strcpy(out, "unchanged");
    EXPECT_STREQ(os_realpath_at_mt("x", (d + "/missing").c_str(), out, sizeof(out)), "unchanged");
}

// The executable.

TEST(OsCmd, ExecutablePathAndFolder)
{
    char want[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", want, sizeof(want) - 1);
    ASSERT_GT(n, 0);
    want[n] = '\0';
    char path[4096], dir[4096], name[4096];
    EXPECT_EQ(os_exe_get_path(path, sizeof(path)), 0);
    EXPECT_STREQ(path, want);
    EXPECT_EQ(os_exe_get_dir(dir, sizeof(dir)), 0);
    std::string w(want);
    EXPECT_EQ(std::string(dir), w.substr(0, w.rfind('/') + 1));
    EXPECT_EQ(os_exe_get_name(name, sizeof(name)), 0);
    EXPECT_EQ(std::string(name).substr(std::string(name).rfind('/')), w.substr(w.rfind('/')));
    char conf[4096];
    EXPECT_EQ(std::string(os_exe_conf_path(conf, "kpmo.ini")), std::string(dir) + "kpmo.ini");
}

TEST(OsCmd, WhichFindsProgramsOnPath)
{
    char out[4096], sh_real[PATH_MAX];
    ASSERT_NE(realpath("/bin/sh", sh_real), nullptr);
    EXPECT_EQ(os_which("sh", out, sizeof(out)), 0);
    EXPECT_STREQ(out, sh_real);
    EXPECT_EQ(os_which("/bin/sh", out, sizeof(out)), 0);
    EXPECT_STREQ(out, sh_real);
    EXPECT_EQ(os_which("no-such-program-kpmo", out, sizeof(out)), -1);
    EXPECT_STREQ(out, "no-such-program-kpmo");
    EXPECT_EQ(os_which_cmdline("sh -c 'exit 1'", out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), std::string(sh_real) + " -c 'exit 1'");
    EXPECT_EQ(os_which_cmdline("/opt/x y", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/opt/x y");
    EXPECT_EQ(os_which_cmdline("no-such-program-kpmo a", out, sizeof(out)), -1);
}

// The process.

TEST(OsProc, DaemonizeKeepsUmaskAndClosesStandardStreams)
{
    for (int close_all : {0, 1}) {
        kp_test::TempDir d("proc");
        const std::string report = d / "report";
        kp_test::run_result_t r =
            kp_test::run_child({"daemonize", report, std::to_string(close_all)});
        EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.out;
        // The daemon writes its report under a temporary name, then renames it.
        std::string got;
        ASSERT_TRUE(kp_test::wait_until([&] { return !(got = kp_test::read_file(report)).empty(); },
                                        "the daemon's report"));
        EXPECT_EQ(got.substr(0, got.find(' ')).find("10,") != std::string::npos, close_all == 0)
            << got;
        EXPECT_EQ(got.substr(0, 6), "0,1,2,") << got;
        EXPECT_NE(got.find(" /dev/null 22"), std::string::npos) << got;
    }
}

TEST(OsProc, DaemonizeRefusesAProcessWithAnotherThread)
{
    kp_test::run_result_t r = kp_test::run_child({"daemonize-threaded"});
    EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.out;
    // Refused before any fork, naming the thread that would be lost.
    EXPECT_TRUE(r.has("rc=-1 errno=" + std::to_string(EBUSY) + "\n")) << r.out;
    // (A sanitizer's own thread may be named there too.)
    EXPECT_TRUE(r.has("L3|daemon mode: the process runs other threads (")) << r.out;
    EXPECT_TRUE(r.has("holder_")) << r.out;
}

TEST(OsProc, TheStartingProcessShowsTheDaemonsStartAndEndsWithIt)
{
    // (how the daemon's start ends, the starting process's exit code)
    const std::pair<const char *, int> rows[] = {{"ready", 0}, {"fail", 1}};
    for (const auto &[how, code] : rows) {
        SCOPED_TRACE(how);
        kp_test::run_result_t r = kp_test::run_child({"daemonize-says", how});
        EXPECT_TRUE(r.exited(code)) << r.status << "\n" << r.out;
        EXPECT_TRUE(r.has("from the daemon's output\n")) << r.out;
        EXPECT_TRUE(r.has("from the daemon's error\n")) << r.out;
        EXPECT_FALSE(r.has("after the start")) << r.out;
        EXPECT_FALSE(r.has("daemon mode:")) << r.out; // the daemon said something itself
    }
}

TEST(OsProc, PrivilegeDropAndRestore)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    kp_test::run_result_t r = kp_test::run_child({"priv-drop"});
    EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.out;
}

TEST(OsProc, UlimitRaisesTheSoftLimit)
{
    kp_test::run_result_t r = kp_test::run_child({"ulimit"});
    EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.out;
    EXPECT_EQ(os_ulimit(12345), -1);
}

TEST(OsProc, MachineFacts)
{
    char host[256], want[256];
    gethostname(want, sizeof(want));
    os_get_hostname(host, sizeof(host));
    EXPECT_STREQ(host, *want ? want : "none");

    std::ifstream f("/proc/stat");
    std::string key;
    u64 btime = 0;
    while (f >> key)
        if (key == "btime" && (f >> btime))
            break;
    ASSERT_GT(btime, 0u);
    u64 boot = os_boot_time();
    EXPECT_NEAR(static_cast<double>(boot), static_cast<double>(btime), 3.0);

    std::string info = os_info_str();
    EXPECT_FALSE(info.empty());
    EXPECT_NE(info.back(), ' ');
    EXPECT_EQ(os_info_str(), os_info_str());
    EXPECT_EQ(os_init(), 0);
    EXPECT_EQ(os_is_root(), geteuid() == 0 ? 1 : 0);
}

} // namespace
