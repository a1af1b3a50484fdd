// The self-update tool actions against a local HTTP server, and the start of
// the update script from a running server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libupdate/update.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/loopback.h"
#include "support/wait.h"

namespace
{

constexpr const char *kCur = "1.8.12.0";

// The url_peer.py HTTP server over a folder; stopped with the object.
struct HttpPeer {
    pid_t pid = -1;
    int port = 0;
    explicit HttpPeer(const std::string &root)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        kp_test::spawn_opts_t o;
        o.out_fd = fds[1];
        pid = kp_test::spawn(
            {"/usr/bin/python3", std::string(KP_TESTS_DIR) + "/helpers/url_peer.py", "http", root},
            o);
        close(fds[1]);
        std::string out;
        kp_test::wait_until(
            [&] {
                struct pollfd pfd = {fds[0], POLLIN, 0};
                if (poll(&pfd, 1, 100) > 0) {
                    char buf[256];
                    const ssize_t n = read(fds[0], buf, sizeof buf);
                    if (n <= 0)
                        return true;
                    out.append(buf, size_t(n));
                }
                return out.find('\n') != std::string::npos;
            },
            "the HTTP server's port");
        close(fds[0]);
        if (out.compare(0, 5, "PORT ") == 0)
            port = atoi(out.c_str() + 5);
    }
    ~HttpPeer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            kp_test::reap(pid);
        }
    }
    std::string url(const std::string &name) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
    }
};

class Update : public ::testing::Test
{
  protected:
    void SetUp() override { g_update_conf = {}; }
    void TearDown() override { g_update_conf = {}; }
    std::string put(const std::string &name, const std::string &bytes)
    {
        const std::string p = dir / name;
        EXPECT_TRUE(kp_test::write_file(p, bytes));
        return p;
    }
    // The action's code and what it printed.
    std::pair<int, std::string> act()
    {
        testing::internal::CaptureStdout();
        const int code = update_tool_action(kCur);
        return {code, testing::internal::GetCapturedStdout()};
    }
    kp_test::TempDir dir{"update"};
};

TEST_F(Update, NoActionAsked)
{
    EXPECT_EQ(act().first, -1);
}

TEST_F(Update, AppInfoNamesThisBuildsPlatform)
{
    g_update_conf.show_app_info = 1;
    const auto [code, out] = act();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "plat=linux\narch=" + kp_test::sh_out("uname -m") + "\n");
}

TEST_F(Update, NewestVersionDecidesTheExitCode)
{
    put("newer.ini", "[update]\nver=1.8.13.0\n");
    put("same.ini", "[update]\nver=1.8.12.0\n");
    put("older.ini", "[update]\nver=1.8.9\n");
    put(std::string("nover.ini"), "[update]\nname=x\n");
    put("word.ini", "[update]\nver=latest\n");
    HttpPeer http(dir.path());
    ASSERT_GT(http.port, 0);
    const int closed = [] {
        int p = 0;
        const int fd = kp_test::loopback_listen(0, &p);
        close(fd);
        return p;
    }();
    const struct {
        std::string url;
        int code;
    } cases[] = {
        {http.url("newer.ini"), 2},
        {http.url("same.ini"), 0},
        {http.url("older.ini"), 0},
        {http.url("nover.ini"), 1},
        // No version is no answer: a failure, not "nothing newer".
        {http.url("word.ini"), 1},
        {http.url("missing.ini"), 1},
        {"http://127.0.0.1:" + std::to_string(closed) + "/newer.ini", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        g_update_conf.update_check_url = c.url.c_str();
        EXPECT_EQ(act().first, c.code);
    }
    char ver[32];
    ASSERT_EQ(update_get_new_ver(http.url("newer.ini").c_str(), 3000, ver, sizeof(ver)), 0);
    EXPECT_STREQ(ver, "1.8.13.0");
}

TEST_F(Update, DownloadLandsOnlyWhenWholeAndMatchingItsChecksum)
{
    const std::string body(200000, 'u');
    put("pkg.bin", body);
    HttpPeer http(dir.path());
    ASSERT_GT(http.port, 0);
    const std::string of = dir / "out.bin";
    const std::string url = http.url("pkg.bin"), missing = http.url("none.bin");
    const std::string good = kp_test::sh_out("sha256sum " + dir / "pkg.bin" + " | cut -c1-64");
    const std::string bad(64, '0');
    const struct {
        const char *what;
        const std::string *url;
        const char *sha;
        int code;
        bool lands;
    } cases[] = {
        {"no checksum", &url, nullptr, 0, true},
        {"matching checksum", &url, good.c_str(), 0, true},
        {"wrong checksum", &url, bad.c_str(), 1, false},
        {"missing file", &missing, nullptr, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put("out.bin", "old");
        g_update_conf.if_url = c.url->c_str();
        g_update_conf.of_path = of.c_str();
        g_update_conf.if_sha256 = c.sha;
        EXPECT_EQ(act().first, c.code);
        EXPECT_EQ(kp_test::read_file(of), c.lands ? body : "old");
        EXPECT_FALSE(std::filesystem::exists(of + ".part"));
    }
}

mode_t mode_of(const std::string &path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// A download may be a configuration that holds a password: a new file is
// the owner's alone, one it replaces keeps that file's mode (set-id bits
// never come along), a stale part of an earlier run is no obstacle.
TEST_F(Update, DownloadTakesTheModeOfTheFileItReplacesElseTheOwners)
{
    put("pkg.ini", "[kpmo]\npasswd=s3cret\n");
    HttpPeer http(dir.path());
    ASSERT_GT(http.port, 0);
    const std::string url = http.url("pkg.ini"), of = dir / "got.ini";
    const struct {
        mode_t before; // 0: no file there
        mode_t after;
    } cases[] = {{0, 0600}, {0600, 0600}, {0640, 0640}, {0755, 0755}, {04755, 0755}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.before));
        std::filesystem::remove(of);
        if (c.before != 0) {
            put("got.ini", "old");
            ASSERT_EQ(chmod(of.c_str(), c.before), 0);
        }
        put("got.ini.part", "stale");
        ASSERT_EQ(chmod((of + ".part").c_str(), 0644), 0);
        g_update_conf.if_url = url.c_str();
        g_update_conf.of_path = of.c_str();
        EXPECT_EQ(act().first, 0);
        EXPECT_EQ(kp_test::read_file(of), "[kpmo]\npasswd=s3cret\n");
        EXPECT_EQ(mode_of(of), c.after);
    }
}

// The merged file carries the old one's password and secrets: it is the
// owner's alone, whatever it was, and the old file is left as it was.
TEST_F(Update, MergedConfigurationIsTheOwnersAlone)
{
    const std::string nw =
        put("new.ini", "[kpmo]\nuser=\npasswd=\n[debug]\nshell_server_secret=\n");
    const std::string old =
        put("old.ini",
            "[kpmo]\nuser=root\npasswd=Pw-0ld.1\n[debug]\nshell_server_secret=0123456789abcdef\n");
    ASSERT_EQ(chmod(nw.c_str(), 0644), 0);
    ASSERT_EQ(chmod(old.c_str(), 0600), 0);
    g_update_conf.new_wconf = nw.c_str();
    g_update_conf.old_rconf = old.c_str();
    EXPECT_EQ(act().first, 0);
    const std::string text = kp_test::read_file(nw);
    EXPECT_NE(text.find("passwd=Pw-0ld.1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("shell_server_secret=0123456789abcdef\n"), std::string::npos) << text;
    EXPECT_EQ(mode_of(nw), mode_t(0600));
    EXPECT_EQ(mode_of(old), mode_t(0600));
}

TEST_F(Update, ConfigurationMergeKeyAndVersionCompare)
{
    const std::string nw = put("new.ini", "[a]\nx=1\ny=2\ne=\n");
    const std::string old = put("old.ini", "[a]\nx=9\nz=3\n");
    g_update_conf.new_wconf = nw.c_str();
    g_update_conf.old_rconf = old.c_str();
    EXPECT_EQ(act().first, 0);
    g_update_conf = {};
    g_update_conf.conf_file = nw.c_str();
    // A key that is not there is said, not printed as an empty value.
    const struct {
        const char *key;
        int code;
        std::string out, line;
    } keys[] = {
        {"a:x", 0, "9\n", ""},
        {"a:y", 0, "2\n", ""},
        {"a:e", 0, "\n", ""},
        {"a:z", 1, "", "conf_get_key [a:z]: [" + nw + "] has no such key"},
        {"b:x", 1, "", "conf_get_key [b:x]: [" + nw + "] has no such key"},
        {"ax", 1, "", "conf_get_key [ax]: not section:key, as kpmo:kpp_server_port"},
    };
    for (const auto &k : keys) {
        SCOPED_TRACE(k.key);
        LogCapture cap;
        g_update_conf.conf_get_key = k.key;
        const auto [code, out] = act();
        EXPECT_EQ(code, k.code);
        EXPECT_EQ(out, k.out);
        if (!k.line.empty()) {
            EXPECT_TRUE(cap.contains(k.line)) << cap.dump();
        }
    }
    const std::string nofile = dir / "none.ini";
    g_update_conf.conf_file = nofile.c_str();
    EXPECT_EQ(act().first, 1);

    g_update_conf = {};
    // 2 is a version that does not parse: never taken for an answer.
    const std::string form = ": not a version: 1 to 4 numbers of 0 to 65535 joined by dots, as "
                             "1.8.12.0";
    const struct {
        const char *a, *b;
        int code;
        std::string line;
    } cmp[] = {
        {"1.10.0", "1.9.9", 1, ""},
        {"1.9.9", "1.10.0", 0, ""},
        {"1.8.12.0", "1.8.12", 0, ""},
        {"0.9", "0.8", 1, ""},
        {"abc", "1.9.9", 2, std::string("ver_cmp1 [abc]") + form},
        {"1.9.9", "1.x", 2, std::string("ver_cmp2 [1.x]") + form},
        {"1.2.3.4.5", "1", 2, std::string("ver_cmp1 [1.2.3.4.5]") + form},
        {"1.65536", "1", 2, std::string("ver_cmp1 [1.65536]") + form},
        {"1..2", "1", 2, std::string("ver_cmp1 [1..2]") + form},
        {"-1", "1", 2, std::string("ver_cmp1 [-1]") + form},
        {"1.2", "", 2, "-s ver_cmp2 is empty: -s ver_cmp1=A -s ver_cmp2=B exits 1 when A is newer"},
        {"1.2", nullptr, 2,
         "-s ver_cmp2 is not given: -s ver_cmp1=A -s ver_cmp2=B exits 1 when A is newer"},
    };
    for (const auto &c : cmp) {
        SCOPED_TRACE(std::string(c.a) + " " + (c.b ? c.b : "(none)"));
        LogCapture cap;
        g_update_conf.ver_cmp1 = c.a;
        g_update_conf.ver_cmp2 = c.b;
        EXPECT_EQ(act().first, c.code);
        if (!c.line.empty()) {
            EXPECT_TRUE(cap.contains(c.line)) << cap.dump();
        }
    }
}

// One half of a pair is told as a mistake (with the failure code of its
// action) instead of doing nothing, which would start the service.
TEST_F(Update, HalfOfAPairIsAMistakeToldByName)
{
    using set_fn = void (*)(update_conf_t &);
    const struct {
        const char *what;
        set_fn set;
        int code;
        const char *line;
    } cases[] = {
        {"of alone", [](update_conf_t &c) { c.of_path = "/x/out"; }, 1,
         "-s if is not given: -s if=URL -s of=FILE"},
        {"if empty",
         [](update_conf_t &c) {
             c.if_url = "";
             c.of_path = "/x/out";
         },
         1, "-s if is empty: "},
        {"old_rconf alone", [](update_conf_t &c) { c.old_rconf = "/x/o.ini"; }, 1,
         "-s new_wconf is not given: "},
        {"conf_get_key alone", [](update_conf_t &c) { c.conf_get_key = "kpmo:user"; }, 1,
         "-s conf_file is not given: -s conf_file=FILE -s conf_get_key=section:key prints"},
        {"ver_cmp2 alone", [](update_conf_t &c) { c.ver_cmp2 = "1.2"; }, 2,
         "-s ver_cmp1 is not given: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture cap;
        g_update_conf = {};
        c.set(g_update_conf);
        EXPECT_EQ(act().first, c.code);
        EXPECT_TRUE(cap.contains(c.line)) << cap.dump();
    }
}

TEST_F(Update, KillAllEndsOtherCopiesOfTheProgram)
{
    const std::string exe = dir / "mysleep";
    std::filesystem::copy_file("/bin/sleep", exe);
    const pid_t a = kp_test::spawn({exe, "600"}), b = kp_test::spawn({exe, "600"});
    const pid_t other = kp_test::spawn({"/bin/sleep", "600"});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    g_update_conf.kill_all = exe.c_str();
    // The copies are found by their executable once they have run exec.
    ASSERT_TRUE(kp_test::wait_until(
        [&] { return std::filesystem::read_symlink("/proc/" + std::to_string(b) + "/exe") == exe; },
        "the second copy's exec"));
    EXPECT_EQ(act().first, 0);
    for (pid_t p : {a, b}) {
        const int st = kp_test::reap(p);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    }
    EXPECT_EQ(kill(other, 0), 0) << "another program is left alone";
    kill(other, SIGKILL);
    kp_test::reap(other);
}

// The script runs in its folder with -f for a client's request; a second
// request while it runs starts nothing.
TEST_F(Update, ScriptRunsOnceAtATime)
{
    const std::string script = put("upd.sh", "echo \"args=$* in=$(pwd)\" >> runs\n"
                                             "while [ ! -e go ]; do sleep 0.01; done\n");
    g_update_conf.update_script = script.c_str();
    const std::string in = " in=" + std::filesystem::canonical(dir.path()).string() + "\n";
    LogCapture cap;
    verror_t err{};
    ASSERT_EQ(kpmo_srv_update("x; touch pwned", &err), 0);
    ASSERT_TRUE(kp_test::wait_until([&] { return std::filesystem::exists(dir / "runs"); },
                                    "the script's start"));
    EXPECT_EQ(update_running(), 1);
    ASSERT_EQ(kpmo_srv_update(nullptr, &err), 0);
    EXPECT_TRUE(cap.contains("Upgrade in progress. Please wait..."));
    put("go", "");
    ASSERT_EQ(update_wait(60000), 0);
    EXPECT_EQ(kp_test::read_file(dir / "runs"), "args=-f" + in);
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));

    // Once it ended, a plain request runs it again, without -f.
    ASSERT_EQ(kpmo_srv_update(nullptr, &err), 0);
    ASSERT_EQ(update_wait(60000), 0);
    EXPECT_EQ(kp_test::read_file(dir / "runs"), "args=-f" + in + "args=" + in);
    EXPECT_EQ(err.code, 0);
}

// A script that is not there, or is no file sh can read through, starts
// nothing: the request is refused in one line that names the path and says
// how to provide one, and the next request with a script runs it.
TEST_F(Update, ScriptThatCannotBeReadIsRefusedNamingIt)
{
    const std::string exe_dir =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    ASSERT_FALSE(std::filesystem::exists(exe_dir + "/kpmo-update.sh"));
    ASSERT_FALSE(std::filesystem::exists(exe_dir + "/no-such-update.sh"));
    std::filesystem::create_directory(dir / "folder.sh");
    ASSERT_EQ(mkfifo((dir / "fifo.sh").c_str(), 0600), 0);
    const std::string beside =
        "; put a readable shell script kpmo-update.sh beside the program, or start the service "
        "with -s update_script=FILE";
    const std::string named = " (-s update_script): ";
    const std::string naming =
        "; put a readable shell script there, or start the service with -s update_script=FILE "
        "naming one";
    const std::string missing = dir / "missing.sh", folder = dir / "folder.sh",
                      fifo = dir / "fifo.sh";
    const struct {
        const char *script; // update_script; NULL: the one beside the program
        int code;
        std::string line;
    } cases[] = {
        {nullptr, VERR_FILE_NOT_FOUND,
         "update script [" + exe_dir + "/kpmo-update.sh]: No such file or directory" + beside},
        {missing.c_str(), VERR_FILE_NOT_FOUND,
         "update script [" + missing + "]" + named + "No such file or directory" + naming},
        {"no-such-update.sh", VERR_FILE_NOT_FOUND,
         "update script [" + exe_dir + "/no-such-update.sh]" + named + "No such file or directory" +
             naming},
        {folder.c_str(), VERR_NOT_A_FILE,
         "update script [" + folder + "]" + named + "not a regular file" + naming},
        // Judged without waiting for a writer.
        {fifo.c_str(), VERR_NOT_A_FILE,
         "update script [" + fifo + "]" + named + "not a regular file" + naming},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        g_update_conf.update_script = c.script;
        for (const char *arg : {static_cast<const char *>(nullptr), "force"}) {
            LogCapture cap;
            verror_t err{};
            EXPECT_EQ(kpmo_srv_update(arg, &err), c.code);
            EXPECT_EQ(err.code, c.code);
            EXPECT_EQ(std::string(verror_msg(&err)), c.line);
            EXPECT_TRUE(cap.contains(c.line));
            EXPECT_FALSE(cap.contains("==>")) << "no update thread";
            EXPECT_EQ(update_running(), 0);
        }
    }
    const std::string script = put("upd.sh", "echo ran >> runs\n");
    g_update_conf.update_script = script.c_str();
    verror_t err{};
    ASSERT_EQ(kpmo_srv_update(nullptr, &err), 0);
    ASSERT_EQ(update_wait(60000), 0);
    EXPECT_EQ(kp_test::read_file(dir / "runs"), "ran\n");
}

} // namespace
