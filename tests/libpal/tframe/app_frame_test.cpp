// The application frame, driven end to end through a small application of
// its own (tests/helpers/kp_test_app.cpp) started with posix_spawn; the
// command-line redaction also directly.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libpal/tframe/app_frame.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

using kp_test::run_result_t;
using strings = std::vector<std::string>;

// The test application with `env` settings first (each "NAME=value"); the
// variables that steer it are cleared unless given.
run_result_t app(const strings &args, const strings &env = {})
{
    strings all{"env", "-u", "KP_LOG_SH", "-u", "KP_TEST_APP_NO", "-u", "KP_LOG_LEVEL"};
    all.insert(all.end(), env.begin(), env.end());
    all.push_back(KP_TEST_APP);
    all.insert(all.end(), args.begin(), args.end());
    return kp_test::run(all);
}

std::string banner()
{
    return std::string("kpmo-test-linux-") + g_app.arch_name +
           " v1.0.2.3 (2026-12-14) - KPMO Test Application\ntest notice line\n";
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// "pid=<pid> port=<port>" written by a serving instance.
struct ready_t {
    pid_t pid = 0;
    int port = 0;
};

bool read_ready(const std::string &path, ready_t *r)
{
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line))
        return false;
    return sscanf(line.c_str(), "pid=%d port=%d", &r->pid, &r->port) == 2;
}

// A serving instance in the background, its output in a file.
struct server_t {
    pid_t pid = -1;
    std::string out_path;
    std::string ready_path;
    ready_t ready;

    bool start(const kp_test::TempDir &dir, const std::string &name, const strings &extra = {})
    {
        out_path = dir / (name + ".out");
        ready_path = dir / (name + ".ready");
        const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        strings args{KP_TEST_APP, "-q", "-s", "serve=1", "-s", "ready=" + ready_path};
        args.insert(args.end(), extra.begin(), extra.end());
        kp_test::spawn_opts_t o;
        o.out_fd = fd;
        pid = kp_test::spawn(args, o);
        close(fd);
        return pid > 0 && kp_test::wait_until([&] { return read_ready(ready_path, &ready); },
                                              "the test application to serve");
    }
    std::string output() const { return kp_test::read_file(out_path); }
};

TEST(AppFrame, StartRunsCallbacksInOrderAndPrintsBanner)
{
    const run_result_t r = app({});
    EXPECT_TRUE(r.exited(0)) << r.out;
    EXPECT_TRUE(r.has(banner())) << r.out;
    size_t at = 0;
    for (const char *step : {"cb lib_init", "cb opt_proc argc=1", "cb conf_load", "cb opt_set",
                             "serving", "cb lib_exit"}) {
        const size_t found = r.out.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << " missing or out of order in\n" << r.out;
        at = found;
    }
}

TEST(AppFrame, StartRecordsPidAndStartTimeInEnvironment)
{
    const run_result_t r = app({"-q"});
    EXPECT_TRUE(r.exited(0)) << r.out;
    int pid = 0, own = 0;
    char start[32] = "";
    const size_t at = r.out.find("cb opt_set env ");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(sscanf(r.out.c_str() + at,
                     "cb opt_set env pid=[%d] getpid=[%d] proc_start_time=[%31[^]]", &pid, &own,
                     start),
              3)
        << r.out;
    EXPECT_EQ(pid, own);
    EXPECT_EQ(strlen(start), 14u) << start;
    EXPECT_EQ(strspn(start, "0123456789"), 14u) << start;
}

TEST(AppFrame, LoggerFromConfigurationThenCommandLine)
{
    kp_test::TempDir dir("frame");
    const std::string log = dir / "app.log";
    const std::string plain = dir / "plain.ini";
    const std::string quiet = dir / "quiet.ini";
    ASSERT_TRUE(kp_test::write_file(plain, "[log]\nfile=" + log + "\n"));
    ASSERT_TRUE(kp_test::write_file(quiet, "[log]\nlevel=err\nfile=" + log + "\n"));
    struct {
        strings args;
        bool logged; // the banner, a dbg line, reaches the file
    } cases[] = {
        {{"-o", log}, true},
        {{"-c", plain}, true},
        {{"-c", quiet}, false},
        {{"-c", quiet, "-l", "dbg"}, true}, // the command line wins
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        unlink(log.c_str());
        strings args{"-q", "-s", "log_banner=1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result_t r = app(args);
        EXPECT_TRUE(r.exited(0)) << r.out;
        if (r.has("no logger set-up"))
            GTEST_SKIP() << "the test application has no logger set-up";
        const std::string text = kp_test::read_file(log);
        EXPECT_EQ(text.find("app_baner(): kpmo-test-linux-") != std::string::npos, c.logged)
            << text;
    }
}

// A level the logger does not know stops the start, whichever way it
// comes, in one line that says where from and names the levels.
TEST(AppFrame, UnknownLogLevelStopsTheStart)
{
    const std::string says =
        "\"loud\" is not a log level; one of verb, dbg, info, noti, warn, err, crit\n";
    struct {
        strings args;
        strings env;
        std::string where;
    } cases[] = {
        {{"-l", "loud"}, {}, "-l: "},
        {{}, {"KP_LOG_LEVEL=loud"}, "KP_LOG_LEVEL: "},
        {{"-l", "loud", "-p"}, {}, "-l: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        strings args{"-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result_t r = app(args, c.env);
        EXPECT_TRUE(r.exited(1)) << r.out;
        EXPECT_TRUE(r.has(c.where + says)) << r.out;
        EXPECT_EQ(count(r.out, "loud"), 1u) << r.out;
        for (const char *later : {"cb conf_load", "[test]", "cb opt_set", "serving"})
            EXPECT_FALSE(r.has(later)) << later << "\n" << r.out;
    }
    const run_result_t known = app({"-q", "-l", "warn"}, {"KP_LOG_LEVEL=err"});
    EXPECT_TRUE(known.exited(0)) << known.out;
    EXPECT_TRUE(known.has("serving")) << known.out;
}

// The program works from its own folder; a log file named on the command
// line is the user's, from where they stand.
TEST(AppFrame, RelativeLogFileIsTakenFromTheCurrentFolder)
{
    kp_test::TempDir dir("frame");
    const run_result_t r = kp_test::run({"env", "-u", "KP_LOG_LEVEL", "-C", dir.path(), KP_TEST_APP,
                                         "-q", "-s", "log_banner=1", "-o", "here.log"});
    EXPECT_TRUE(r.exited(0)) << r.out;
    if (r.has("no logger set-up"))
        GTEST_SKIP() << "the test application has no logger set-up";
    const std::string text = kp_test::read_file(dir / "here.log");
    EXPECT_NE(text.find("app_baner(): kpmo-test-linux-"), std::string::npos) << text;
}

TEST(AppFrame, WarnsWhenNotRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start the application as another user";
    const std::string warning = "root privileges are required to run the program";
    const run_result_t as_root = app({"-q"});
    EXPECT_TRUE(as_root.exited(0)) << as_root.out;
    EXPECT_FALSE(as_root.has(warning)) << as_root.out;
    // The build tree may sit in a folder only root can enter: nobody runs a
    // copy from the scratch folder, which others may pass through.
    kp_test::TempDir dir("nobody");
    const std::string copy = dir / "kp_test_app";
    std::error_code ec;
    std::filesystem::copy_file(KP_TEST_APP, copy, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    const run_result_t as_nobody =
        kp_test::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "-C",
                      dir.path(), copy, "-q"});
    EXPECT_TRUE(as_nobody.exited(0)) << as_nobody.out;
    EXPECT_TRUE(as_nobody.has(warning)) << as_nobody.out;
    EXPECT_TRUE(as_nobody.has("serving")) << as_nobody.out;
}

TEST(AppFrame, QuietWritesNoBanner)
{
    const run_result_t r = app({"-q"});
    EXPECT_TRUE(r.exited(0)) << r.out;
    EXPECT_FALSE(r.has("KPMO Test Application")) << r.out;
    EXPECT_FALSE(r.has("test notice line")) << r.out;
    EXPECT_TRUE(r.has("serving")) << r.out;
}

TEST(AppFrame, ConfigurationPathGivenOrFallenBack)
{
    kp_test::TempDir dir("frame");
    const std::string conf = dir / "given.ini";
    ASSERT_TRUE(kp_test::write_file(conf, "[log]\nlevel=verb\n"));
    struct {
        strings args;
        std::string loaded;
        bool fallback;
    } cases[] = {
        {{"-c", conf}, conf, false},
        {{}, "kpmo_test.ini", true}, // none beside the executable, none named
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no -c" : c.args[1]);
        strings args{"-q", "-l", "verb"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result_t r = app(args);
        EXPECT_TRUE(r.exited(0)) << r.out;
        EXPECT_TRUE(r.has("cb conf_load path=[" + c.loaded + "]")) << r.out;
        EXPECT_EQ(r.has("Load default kpmo_test.ini"), c.fallback) << r.out;
    }
}

// The built-in defaults stand in only for a file nobody named: a named one
// that cannot be read, or that the application refuses, stops the start
// before any action, with the path and the cause.
TEST(AppFrame, ConfigurationThatCannotBeUsedStopsTheStart)
{
    kp_test::TempDir dir("frame");
    const std::string missing = dir / "missing.ini";
    const std::string folder = dir / "folder.ini";
    const std::string refused = dir / "refused.ini";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(kp_test::write_file(refused, "[log]\nlevel=verb\n"));
    const std::string what_to_do =
        "; check the name, or start without -c to run on the built-in defaults\n";
    struct {
        strings args;
        std::string says; // "" for the application's own refusal
    } cases[] = {
        {{"-c", missing},
         "configuration [" + missing + "]: No such file or directory" + what_to_do},
        {{"-c", missing, "-p"},
         "configuration [" + missing + "]: No such file or directory" + what_to_do},
        {{"-c", folder}, "configuration [" + folder + "]: a folder, not a file\n"},
        {{"-c", refused}, ""},
        {{"-c", refused, "-x", "echo"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
        strings args{"-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result_t r = app(args);
        EXPECT_TRUE(r.exited(1)) << r.out;
        if (!c.says.empty()) {
            EXPECT_TRUE(r.has(c.says)) << r.out;
            EXPECT_FALSE(r.has("cb conf_load")) << r.out;
        }
        EXPECT_FALSE(r.has("Load default")) << r.out;
        for (const char *later : {"key=value", "cb stdio_loop", "cb opt_set", "serving"})
            EXPECT_FALSE(r.has(later)) << later << "\n" << r.out;
    }
}

TEST(AppFrame, SettingRowsReachTheirTargets)
{
    const run_result_t r =
        app({"-q", "-s", "num=42", "-s", "name=hello world", "-s", "debug_server_port=7001"});
    EXPECT_TRUE(r.exited(0)) << r.out;
    EXPECT_TRUE(r.has("cb opt_set num=42 name=[hello world] debug_port=7001")) << r.out;
}

TEST(AppFrame, OneShotActions)
{
    struct {
        strings args;
        std::string env_no; // callbacks left out
        int code;
        std::string expect;
    } cases[] = {
        {{"-p"}, "", 0, "[test]\nkey=value\n"},
        {{"-p"}, "dump", 0, "g_app.conf_dump_proc = NULL!"},
        {{"-x", "show  all"}, "", 0, "cb stdio_loop line=[show  all]"},
        {{"-e", "log.level=dbg", "-s", "debug_server_port=7002"},
         "",
         0,
         "cb connet pipe=[(null)] port=7002 cmd=[log.level=dbg]"},
        // Missing consoles are reported and end the run, not a crash.
        {{"-x", "show"}, "stdio", 1, "g_app.shell_stdio_loop = NULL!"},
        {{"-e", "show"}, "connet", 1, "g_app.shell_connet_cmd = NULL!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " without [" + c.env_no + "]");
        strings env;
        if (!c.env_no.empty())
            env.push_back("KP_TEST_APP_NO=" + c.env_no);
        strings args = c.args;
        args.insert(args.begin(), "-q");
        const run_result_t r = app(args, env);
        EXPECT_TRUE(r.exited(c.code)) << r.out;
        EXPECT_TRUE(r.has(c.expect)) << r.out;
        EXPECT_FALSE(r.has("cb opt_set")) << r.out;
        EXPECT_FALSE(r.has("serving")) << r.out;
        EXPECT_FALSE(r.has("assert failed")) << r.out;
    }
}

TEST(AppFrame, SendCommandSilencesConsoleUnlessAsked)
{
    const run_result_t quiet = app({"-q", "-e", "show"});
    ASSERT_TRUE(quiet.exited(0)) << quiet.out;
    if (quiet.has("no logger set-up"))
        GTEST_SKIP() << "the test application has no logger set-up to switch the console";
    EXPECT_TRUE(quiet.has("cb connet")) << quiet.out;
    EXPECT_FALSE(quiet.has("console line of connet")) << quiet.out;

    const run_result_t loud = app({"-q", "-e", "show"}, {"KP_LOG_SH=1"});
    EXPECT_TRUE(loud.exited(0)) << loud.out;
    EXPECT_TRUE(loud.has("console line of connet")) << loud.out;
}

TEST(AppFrame, SigtermStopsForegroundInstanceWithZero)
{
    kp_test::TempDir dir("frame");
    server_t s;
    ASSERT_TRUE(s.start(dir, "fg"));
    EXPECT_EQ(s.ready.pid, s.pid);
    ASSERT_EQ(kill(s.pid, SIGTERM), 0);
    const int st = kp_test::reap(s.pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << s.output();
    const std::string out = s.output();
    EXPECT_TRUE(out.find("cb signal 15") != std::string::npos) << out;
    EXPECT_EQ(count(out, "cb lib_exit"), 1u) << out;
}

TEST(AppFrame, SecondInstanceOnTheSamePortExitsOne)
{
    kp_test::TempDir dir("frame");
    server_t first;
    ASSERT_TRUE(first.start(dir, "first", {"-s", "listen=1"}));
    ASSERT_GT(first.ready.port, 0);
    const std::string port = std::to_string(first.ready.port);

    const run_result_t second = app({"-q", "-s", "port=" + port});
    EXPECT_TRUE(second.exited(1)) << second.out;
    EXPECT_TRUE(second.has("Can only run one instance, bind port=" + port + " failed"))
        << second.out;
    EXPECT_FALSE(second.has("serving")) << second.out;

    ASSERT_EQ(kill(first.pid, SIGTERM), 0);
    const int st = kp_test::reap(first.pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << first.output();
}

bool process_gone(pid_t pid)
{
    if (kill(pid, 0) != 0)
        return errno == ESRCH;
    // Reparented and ended, but not yet collected by its new parent.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close_paren = text.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < text.size() &&
           text[close_paren + 2] == 'Z';
}

TEST(AppFrame, DaemonRunsOnAndStopsOnSigterm)
{
    kp_test::TempDir dir("frame");
    const std::string ready = dir / "daemon.ready";
    const run_result_t r = app({"-d", "-s", "serve=1", "-s", "ready=" + ready});
    EXPECT_TRUE(r.exited(0)) << r.out;
    // The starting process ends once the daemon said its start is complete,
    // showing what the daemon printed until then.
    EXPECT_FALSE(kp_test::read_file(ready).empty()) << r.out;
    const size_t complete = r.out.find("daemon startup is complete, press any key to continue\n");
    EXPECT_NE(complete, std::string::npos) << r.out;
    EXPECT_LT(r.out.find(banner()), complete) << r.out;
    EXPECT_FALSE(r.has("serving")) << "the starting process must not serve itself\n" << r.out;
    EXPECT_TRUE(r.has("app_baner(): kpmo-test-linux-")) << "a daemon logs its banner\n" << r.out;

    ready_t d;
    ASSERT_TRUE(kp_test::wait_until([&] { return read_ready(ready, &d); }, "the daemon to serve"));
    ASSERT_GT(d.pid, 0);
    ASSERT_EQ(kill(d.pid, SIGTERM), 0);
    EXPECT_TRUE(kp_test::wait_until([&] { return !kp_test::read_file(ready + ".done").empty(); },
                                    "the daemon to run app_exit"));
    EXPECT_TRUE(kp_test::wait_until([&] { return process_gone(d.pid); }, "the daemon to end"));
}

TEST(AppFrame, ExitTwiceRunsLibExitOnce)
{
    const run_result_t r = app({"-q", "-s", "exit_twice=1"});
    EXPECT_TRUE(r.exited(0)) << r.out;
    EXPECT_EQ(count(r.out, "cb lib_exit"), 1u) << r.out;
}

TEST(AppFrame, NetworkCmdlineLineIsRedacted)
{
    kp_test::TempDir dir("frame");
    const std::string rec = dir / "bsv.rec";
    const run_result_t r = app({"-s", "log_banner=1", "-s", "rec=" + rec, "-s", "name=topsecret",
                                "-x", "passwd root hunter2"});
    EXPECT_TRUE(r.exited(0)) << r.out;
    EXPECT_TRUE(r.has(banner())) << "the console banner stays as it is\n" << r.out;
    const std::string sent = kp_test::read_file(rec);
    EXPECT_NE(sent.find("0x407 cmdline=[" KP_TEST_APP " -s log_banner=*** -s rec=*** "
                        "-s name=*** -x *** ] os=["),
              std::string::npos)
        << sent;
    for (const char *secret : {"topsecret", "hunter2", "passwd"})
        EXPECT_EQ(sent.find(secret), std::string::npos) << secret << " left the machine: " << sent;
}

TEST(AppFrame, OverlongCommandLineIsNoFault)
{
    kp_test::TempDir dir("frame");
    const std::string rec = dir / "bsv.rec";
    const run_result_t r = app({"-q", "-s", "log_banner=1", "-s", "rec=" + rec, "-s",
                                "name=" + std::string(APP_CMDLINE_SIZE, 'n')});
    EXPECT_TRUE(r.exited(0)) << r.out;
    EXPECT_TRUE(r.has("command line longer than 4096 bytes: not kept")) << r.out;
    EXPECT_FALSE(r.has("pl_dump_stack")) << r.out;
    EXPECT_TRUE(r.has("cb opt_set num=0 name=[nnnn")) << r.out;
    EXPECT_NE(kp_test::read_file(rec).find("-s name=*** ] os=["), std::string::npos);
}

TEST(AppFrame, CmdlineRedaction)
{
    struct {
        strings argv;
        std::string want;
    } cases[] = {
        {{"p", "-s", "key=v"}, "p -s key=*** "},
        {{"p", "-skey=v"}, "p -skey=*** "},
        {{"p", "-s", "list"}, "p -s list "},
        {{"p", "-e", "cmd a b"}, "p -e *** "},
        {{"p", "-qx", "line"}, "p -qx *** "},
        {{"p", "-dxline"}, "p -dx*** "},
        // Arguments of other letters are kept, even when they look like -x.
        {{"p", "-c", "-x", "-o", "/tmp/a b.log"}, "p -c -x -o \"/tmp/a b.log\" "},
        {{"p", "-cx", "-l", "dbg"}, "p -cx -l dbg "},
        {{"p", "plain", "-e", "a"}, "p plain -e *** "},
        {{"p", "--", "-s", "a=b"}, "p -- -s a=b "},
        {{"p", "-s"}, "p -s "},
        {{"p", "-n", "tcp://ops:pw123@10.0.0.1:514"}, "p -n tcp://ops@10.0.0.1:514/ "},
        {{"p", "-nudp://127.0.0.1:514"}, "p -nudp://127.0.0.1:514/ "},
        {{"p", "-n", "not a url"}, "p -n \"not a url\" "},
        {{"p", "-n", "ops:pw9@10.0.0.1:514"}, "p -n *** "},
    };
    for (const auto &c : cases) {
        std::vector<char *> argv;
        for (const std::string &a : c.argv)
            argv.push_back(const_cast<char *>(a.c_str()));
        char out[APP_CMDLINE_SIZE];
        EXPECT_EQ(app_cmdline_redact(static_cast<int>(argv.size()), argv.data(), out, sizeof(out)),
                  0);
        EXPECT_EQ(std::string(out), c.want) << c.argv[1];
    }
    char small[8] = "x";
    char *argv[] = {const_cast<char *>("program"), const_cast<char *>("-s"),
                    const_cast<char *>("a=b")};
    EXPECT_EQ(app_cmdline_redact(3, argv, small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
}

TEST(AppFrame, CrashDumpFolderBelowExecutableUnlessAbsolute)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "core dumps are set up for root only";
    namespace fs = std::filesystem;
    kp_test::TempDir dir("frame");
    const fs::path exe_dir = fs::canonical(fs::path(KP_TEST_APP).parent_path());
    const fs::path rel_target = fs::path(dir / "rel_dumps");
    struct {
        std::string given;
        std::string want;
    } cases[] = {
        {fs::relative(rel_target, exe_dir).string(),
         (exe_dir / fs::relative(rel_target, exe_dir)).string()},
        {dir / "abs_dumps", dir / "abs_dumps"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        const std::string pattern = dir / "core_pattern";
        ASSERT_TRUE(kp_test::write_file(pattern, ""));
        const run_result_t r = app({"-q", "-s", "dump_dir=" + c.given, "-s", "core=" + pattern});
        EXPECT_TRUE(r.exited(0)) << r.out;
        EXPECT_EQ(kp_test::read_file(pattern), c.want + "/%e-%p-%t-%c.core") << r.out;
        struct stat st;
        EXPECT_EQ(stat(c.want.c_str(), &st), 0) << c.want;
    }
}

} // namespace
