// The remote shell over a socketpair: the test is the client end and reads
// the frames the session writes.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libnc/nc_srv.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "support/wait.h"

extern char **environ;

namespace
{

struct Frame {
    unsigned type;
    std::string data;
};

bool read_n(int fd, void *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t r = read(fd, static_cast<char *>(buf) + done, n - done);
        // A read with a receive time-out is not restarted after a signal.
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += (size_t)r;
    }
    return true;
}

bool read_frame(int fd, Frame *f)
{
    unsigned char h[5];
    if (!read_n(fd, h, 5))
        return false;
    const unsigned len = h[1] | h[2] << 8 | h[3] << 16 | (unsigned)h[4] << 24;
    f->type = h[0];
    f->data.assign(len, '\0');
    return len == 0 || read_n(fd, f->data.data(), len);
}

void send_frame(int fd, unsigned type, const std::string &data)
{
    const unsigned len = (unsigned)data.size();
    unsigned char h[5] = {(unsigned char)type, (unsigned char)len, (unsigned char)(len >> 8),
                          (unsigned char)(len >> 16), (unsigned char)(len >> 24)};
    ASSERT_EQ(write(fd, h, 5), 5);
    if (len > 0) {
        ASSERT_EQ(write(fd, data.data(), len), (ssize_t)len);
    }
}

// A session served on its own thread, as the RPC session thread would.
struct Session {
    int peer = -1;
    net_t nc{};
    std::thread th;
    int result = 99;
    int srv_fd = -1;

    // nonblock: the server's end as the server's sockets are (a blocked
    // send then waits in slices that look at the stop request).
    // open_loop: the session opened and looped in two calls, as a caller
    // that keeps the session between them does.
    explicit Session(libnc_pty_req_t req, bool nonblock = false, bool open_loop = false)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        if (nonblock)
            fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
        peer = sv[0];
        nc.type = NET_SOCK_TYPE;
        srv_fd = sv[1];
        nc.sock = os_socket_of(sv[1]);
        nc.read_timeout = 300000;
        req.nc = &nc;
        th = std::thread([this, req, open_loop]() mutable {
            if (!open_loop) {
                result = libnc_pty_run(&req);
                return;
            }
            libnc_pty_t *sess = libnc_pty_open(&req);
            result = sess != nullptr ? libnc_pty_loop(sess) : -1;
        });
    }
    // The session's thread is done and its end of the connection closed.
    void finish()
    {
        if (th.joinable())
            th.join();
        if (srv_fd >= 0)
            close(srv_fd);
        srv_fd = -1;
    }
    ~Session()
    {
        close(peer);
        finish();
    }
    // Reads of the client end give up after 30 s: a frame that never comes
    // fails the test instead of holding it.
    void bound_reads()
    {
        const struct timeval tv = {30, 0};
        EXPECT_EQ(setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    }
    // stdout, stderr and the exit payload up to the exit frame.
    void until_exit(std::string *out, std::string *err, std::string *code)
    {
        Frame f;
        while (read_frame(peer, &f)) {
            if (f.type == NC_TYPE_STDOUT)
                *out += f.data;
            else if (f.type == NC_TYPE_STDERR)
                *err += f.data;
            else if (f.type == NC_TYPE_EXIT) {
                *code = f.data;
                return;
            }
        }
        ADD_FAILURE() << "no exit frame";
    }
};

libnc_pty_req_t request(i32 mode, const char *shell, const char *cmd, const char *wdir = nullptr,
                        const char *user = nullptr)
{
    libnc_pty_req_t r{};
    r.mode = mode;
    r.shell = const_cast<char *>(shell);
    r.cmd = const_cast<char *>(cmd);
    r.wdir = const_cast<char *>(wdir);
    r.user = const_cast<char *>(user);
    return r;
}

// What session_shell_wdir makes of a request: {result, line, directory}.
struct made_t {
    int rc;
    std::string line, wdir;
};
made_t shell_wdir(const libnc_pty_req_t &r)
{
    libnc_pty_t *s = libnc_pty_new(&r);
    EXPECT_NE(s, nullptr);
    if (s == nullptr)
        return {-2, "", ""};
    made_t m{session_shell_wdir(s), libnc_pty_cmdline(s), libnc_pty_wdir(s)};
    pty_close_session(s);
    return m;
}

// A pipe-mode shell run to its end: stdout, stderr and the exit payload.
struct ran_t {
    std::string out, err, code;
};
ran_t run_shell(const libnc_pty_req_t &r)
{
    Session s(r);
    Frame f;
    EXPECT_TRUE(read_frame(s.peer, &f));
    EXPECT_EQ(f.data, std::string("OK", 3));
    ran_t got;
    s.until_exit(&got.out, &got.err, &got.code);
    return got;
}

std::vector<std::string> argv_of(const char *shell, i32 mode, const char *cmd)
{
    std::vector<std::string> v;
    char **a = nc_shell_argv(shell, mode, cmd);
    for (char **p = a; p != nullptr && *p != nullptr; p++)
        v.emplace_back(*p);
    nc_argv_free(a);
    return v;
}

} // namespace

TEST(NcShellArgv, ByShellModeAndCommand)
{
    using V = std::vector<std::string>;
    const struct {
        const char *shell;
        i32 mode;
        const char *cmd;
        V want;
    } cases[] = {
        {"", NC_MODE_PTY, "", V{"sh", "-i"}},
        {"/usr/bin/bash", NC_MODE_PTY, "ignored", V{"/usr/bin/bash", "-i"}},
        {"/bin/zsh", NC_MODE_PTY, "", V{"/bin/zsh"}},
        {"/opt/x/bash", NC_MODE_PIPE, "", V{"/opt/x/bash", "--noediting", "-i"}},
        {"sh", NC_MODE_PIPE, "", V{"sh", "-i"}},
        // The command stays one argument, quotes and all.
        {"/opt/x/bash", NC_MODE_PIPE, "echo \"a b\" 'c'",
         V{"/opt/x/bash", "-c", "echo \"a b\" 'c'"}},
        {"pwsh", NC_MODE_PIPE, "Get-Date", V{"pwsh", "-NoProfile", "-Command", "Get-Date"}},
        {"powershell.exe", NC_MODE_PIPE, "",
         V{"powershell.exe", "-NoLogo", "-NoProfile", "-NoExit"}},
        {"/bin/dash", NC_MODE_PIPE, "", V{"/bin/dash"}},
        {"/bin/dash", NC_MODE_PIPE, "true", V{"/bin/dash", "-c", "true"}},
        // Backslashes, before quotes and at the end, and blanks in the path.
        {"/opt/my shells/sh", NC_MODE_PIPE, "printf '%s\\n' \"a\\\"b\" c\\",
         V{"/opt/my shells/sh", "-c", "printf '%s\\n' \"a\\\"b\" c\\"}},
        {"sh", NC_MODE_PIPE, "\\\\\"\\", V{"sh", "-c", "\\\\\"\\"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(argv_of(c.shell, c.mode, c.cmd), c.want) << c.shell << " " << c.cmd;
}

// The command line the child is started with: the shell's own form for its
// name and mode, the command quoted as one word.
TEST(NcShellWdir, CommandLines)
{
    const std::string long_cmd(NC_LINE_MAX, 'x');
    const struct {
        const char *shell;
        i32 mode;
        const char *cmd;
        int rc;
        const char *line;
    } cases[] = {
        {"/opt/x/bash", NC_MODE_PIPE, "", 0, "/opt/x/bash --noediting -i"},
        {"", NC_MODE_PIPE, "", 0, "sh -i"},
        {"/opt/x/bash", NC_MODE_PIPE, "ls -l /", 0, "/opt/x/bash -c \"ls -l /\""},
        {"pwsh", NC_MODE_PIPE, "Get-Date", 0, "pwsh -NoProfile -Command \"Get-Date\""},
        {"pwsh", NC_MODE_PIPE, "", 0, "pwsh -NoLogo -NoProfile -NoExit"},
        {"/bin/dash", NC_MODE_PIPE, "true", 0, "/bin/dash -c \"true\""},
        {"/bin/dash", NC_MODE_PIPE, "", 0, "/bin/dash"},
        {"", NC_MODE_PTY, "", 0, "sh -i"},
        {"/usr//bin/bash", NC_MODE_PTY, "ignored", 0, "/usr/bin/bash -i"},
        {"/bin/zsh", NC_MODE_PTY, "", 0, "/bin/zsh"},
        {"sh", NC_MODE_PIPE, "echo \"a b\"", 0, "sh -c \"echo \\\"a b\\\"\""},
        {"sh", NC_MODE_PIPE, "echo 'a'", 0, "sh -c \"echo \\'a\\'\""},
        // A program name the line cannot carry, and a line over the bound.
        {"/opt/a\"b/sh", NC_MODE_PIPE, "", -1, ""},
        {"/opt/it's/sh", NC_MODE_PIPE, "", -1, ""},
        {"sh", NC_MODE_PIPE, long_cmd.c_str(), -1, ""},
    };
    for (const auto &c : cases) {
        const made_t m = shell_wdir(request(c.mode, c.shell, c.cmd));
        EXPECT_EQ(m.rc, c.rc) << c.shell << " " << c.cmd;
        EXPECT_EQ(m.line, c.line) << c.shell << " " << c.cmd;
    }
}

// The working directory: variables expanded, cleaned, one trailing '/';
// one that is no directory is logged and the shell starts without it.
TEST(NcShellWdir, WorkingDirectory)
{
    kp_test::TempDir dir("ncwdir");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_TRUE(kp_test::write_file(dir / "file", "x"));
    setenv("NC_TEST_DIR", dir.path().c_str(), 1);
    const struct {
        std::string wdir, kept;
    } cases[] = {
        {"${NC_TEST_DIR}/sub", dir / "sub/"},
        {dir.path() + "//sub/", dir / "sub/"},
        {"${NC_TEST_DIR}/none", ""},
        {"${NC_TEST_DIR}/file", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        LogCapture cap;
        const made_t m = shell_wdir(request(NC_MODE_PIPE, "sh", "pwd", c.wdir.c_str()));
        EXPECT_EQ(m.rc, 0) << c.wdir;
        EXPECT_EQ(m.wdir, c.kept) << c.wdir;
        EXPECT_EQ(cap.contains(LOG_ERR, "nc_srv", "error: dir does not exist"),
                  !c.wdir.empty() && c.kept.empty())
            << c.wdir << "\n"
            << cap.dump();
    }
    // The shell runs there, or where the process is when there is none.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    const std::string sub = dir / "sub";
    EXPECT_EQ(run_shell(request(NC_MODE_PIPE, "sh", "pwd", "${NC_TEST_DIR}/sub")).out, sub + "\n");
    EXPECT_EQ(run_shell(request(NC_MODE_PIPE, "sh", "pwd", "${NC_TEST_DIR}/none")).out,
              std::string(here) + "\n");
    unsetenv("NC_TEST_DIR");
}

// Both streams of a pipe shell arrive apart; the exit code follows them.
TEST(NcSrv, PipeStreamsAndExitCodes)
{
    const struct {
        const char *cmd;
        std::string out, err, code;
    } cases[] = {
        {"echo out; echo err >&2; exit 2", "out\n", "err\n", std::string("2", 2)},
        {"printf 'x%.0s' $(seq 5000) >&2; exit 255", "", std::string(5000, 'x'),
         std::string("ff", 3)},
        {"exit 0", "", "", std::string("0", 2)},
    };
    for (const auto &c : cases) {
        const ran_t r = run_shell(request(NC_MODE_PIPE, "sh", c.cmd));
        EXPECT_EQ(r.out, c.out) << c.cmd;
        EXPECT_EQ(r.err, c.err) << c.cmd;
        EXPECT_EQ(r.code, c.code) << c.cmd;
    }
}

// The shell runs as the user the request names; an unknown one starts
// nothing and the client gets exit code 127.
TEST(NcSrv, LocalUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    const ran_t nobody = run_shell(request(NC_MODE_PIPE, "sh", "id -u; id -g", "/", "nobody"));
    EXPECT_EQ(nobody.code, std::string("0", 2)) << nobody.err;
    EXPECT_EQ(nobody.out, "65534\n65534\n");
    LogCapture cap;
    const ran_t none = run_shell(request(NC_MODE_PIPE, "sh", "echo ran", "", "kpmo-no-such-user"));
    EXPECT_EQ(none.code, std::string("7f", 3));
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(cap.contains(LOG_ERR, "nc_srv", "getpwnam [kpmo-no-such-user] err")) << cap.dump();
}

// A shell that cannot be started ends with 127 as before, and the client
// is told why first, where the shell's own complaint would appear: on the
// error stream of pipes, on a terminal's output.
TEST(NcSrv, AStartThatFailsSaysWhy)
{
    kp_test::TempDir dir("ncstart");
    const std::string plain = dir / "not-executable";
    ASSERT_TRUE(kp_test::write_file(plain, "#!/bin/sh\n"));
    ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
    const struct {
        i32 mode;
        std::string shell;
        const char *user;
        unsigned type;
        std::string why;
    } cases[] = {
        {NC_MODE_PIPE, "/nonexistent/kp-shell", nullptr, NC_TYPE_STDERR,
         "cannot run /nonexistent/kp-shell: No such file or directory\n"},
        {NC_MODE_PIPE, "kp-no-such-program", nullptr, NC_TYPE_STDERR,
         "cannot run kp-no-such-program: No such file or directory\n"},
        {NC_MODE_PIPE, plain, nullptr, NC_TYPE_STDERR,
         "cannot run " + plain + ": Permission denied\n"},
        {NC_MODE_PTY, "/nonexistent/kp-shell", nullptr, NC_TYPE_STDOUT,
         "cannot run /nonexistent/kp-shell: No such file or directory\r\n"},
        {NC_MODE_PIPE, "sh", "kpmo-no-such-user", NC_TYPE_STDERR,
         "no local user kpmo-no-such-user\n"},
        {NC_MODE_PTY, "sh", "kpmo-no-such-user", NC_TYPE_STDOUT,
         "no local user kpmo-no-such-user\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shell + " mode " + std::to_string(c.mode));
        Session s(request(c.mode, c.shell.c_str(), "true", nullptr, c.user));
        s.bound_reads();
        Frame f;
        ASSERT_TRUE(read_frame(s.peer, &f));
        EXPECT_EQ(f.data, std::string("OK", 3));
        ASSERT_TRUE(read_frame(s.peer, &f));
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.data, c.why);
        ASSERT_TRUE(read_frame(s.peer, &f));
        EXPECT_EQ(f.type, NC_TYPE_EXIT);
        EXPECT_EQ(f.data, std::string("7f", 3));
    }
}

// On pipes the last piece of input (frame 18) ends the shell's input, so a
// program that reads to its end ends too; what comes after it is dropped
// and the session goes on to the exit frame.
TEST(NcSrv, LastPieceEndsTheInputOnPipes)
{
    const struct {
        const char *label, *shell, *cmd;
        std::vector<Frame> in;
        std::string out;
    } cases[] = {
        {"a shell typed to", "sh", "", {{NC_TYPE_EXEC_CLOSE, "cat; echo done"}}, "done\n"},
        {"bash typed to", "bash", "", {{NC_TYPE_EXEC_CLOSE, "cat; echo done"}}, "done\n"},
        {"a command reading it all",
         "sh",
         "cat",
         {{NC_TYPE_STDIN, "abc"}, {NC_TYPE_EXEC_CLOSE, "def"}, {NC_TYPE_STDIN, "dropped"}},
         "abcdef"},
        {"an empty last piece",
         "sh",
         "wc -c",
         {{NC_TYPE_STDIN, "12345"}, {NC_TYPE_EXEC_CLOSE, ""}, {NC_TYPE_EXEC_CLOSE, "x"}},
         "5\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Session s(request(NC_MODE_PIPE, c.shell, c.cmd));
        // A shell whose input never ends makes no exit frame.
        s.bound_reads();
        Frame f;
        ASSERT_TRUE(read_frame(s.peer, &f));
        ASSERT_EQ(f.data, std::string("OK", 3));
        for (const Frame &in : c.in)
            send_frame(s.peer, in.type, in.data);
        std::string out, err, code;
        s.until_exit(&out, &err, &code);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(code, std::string("0", 2)) << err;
    }
}

// Opened and looped in two calls; input written straight to the shell.
TEST(NcSrv, OpenWriteStdinAndClose)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    net_t nc{};
    nc.type = NET_SOCK_TYPE;
    nc.sock = os_socket_of(sv[1]);
    nc.read_timeout = 300000;
    libnc_pty_req_t r = request(NC_MODE_PIPE, "sh", "read a; echo got $a; read b; echo $b");
    r.nc = &nc;
    libnc_pty_t *s = libnc_pty_open(&r);
    ASSERT_NE(s, nullptr);
    Frame f;
    ASSERT_TRUE(read_frame(sv[0], &f));
    EXPECT_EQ(f.data, std::string("OK", 3));
    EXPECT_EQ(pty_write_stdin(s, "one\n", 4), 4);
    ASSERT_TRUE(read_frame(sv[0], &f));
    EXPECT_EQ(f.type, NC_TYPE_STDOUT);
    EXPECT_EQ(f.data, "got one\n");
    // Closing ends the shell that still waits for its second line.
    EXPECT_EQ(libnc_pty_close(s), 0);
    close(sv[1]);
    close(sv[0]);

    Session loop(request(NC_MODE_PIPE, "sh", "exit 5"), false, true);
    std::string out, err, code;
    loop.until_exit(&out, &err, &code);
    EXPECT_EQ(code, std::string("5", 2));
    close(loop.peer);
    loop.peer = -1;
    loop.finish();
    EXPECT_EQ(loop.result, 0);
}

// With a registry, every running loop is in it; its end closes them all.
TEST(NcSrv, RegistryEndsTheLiveSessions)
{
    ASSERT_EQ(libnc_set_init(), 0);
    EXPECT_EQ(libnc_set_init(), -1) << "one registry at a time";
    std::vector<std::unique_ptr<Session>> live;
    std::vector<pid_t> shells;
    for (i32 mode : {NC_MODE_PIPE, NC_MODE_PTY}) {
        // Non-blocking, as the server's connections are: a read waits in
        // slices that look at the stop request.
        live.push_back(std::make_unique<Session>(
            request(mode, "sh", mode == NC_MODE_PIPE ? "echo $$; exec sleep 600" : ""), true));
        Session &s = *live.back();
        Frame f;
        ASSERT_TRUE(read_frame(s.peer, &f));
        ASSERT_EQ(f.data, std::string("OK", 3));
        if (mode == NC_MODE_PTY)
            send_frame(s.peer, NC_TYPE_STDIN, "echo PID=$$\n");
        // The terminal echoes the typed line too: the printed one has digits.
        const std::regex pid_re(mode == NC_MODE_PTY ? "PID=([0-9]+)\r?\n" : "^([0-9]+)\n");
        std::string out;
        std::smatch m;
        while (!std::regex_search(out, m, pid_re)) {
            ASSERT_TRUE(read_frame(s.peer, &f)) << out;
            out += f.data;
        }
        shells.push_back((pid_t)std::stoi(m[1].str()));
        ASSERT_GT(shells.back(), 0) << out;
    }
    ASSERT_TRUE(kp_test::wait_until([] { return libnc_set_count() == 2; }, "both loops"));
    libnc_set_exit();
    EXPECT_EQ(libnc_set_count(), 0u);
    for (size_t i = 0; i < live.size(); i++) {
        live[i]->finish();
        EXPECT_EQ(live[i]->result, 0);
        EXPECT_EQ(kill(shells[i], 0), -1) << "shell " << shells[i] << " still there";
    }
    // Without a registry a session runs as before.
    const ran_t r = run_shell(request(NC_MODE_PIPE, "sh", "echo after"));
    EXPECT_EQ(r.out, "after\n");
    EXPECT_EQ(libnc_set_count(), 0u);
}

TEST(NcSrv, DeniedSendsOneFrameAndNoProcess)
{
    libnc_pty_req_t r = request(NC_MODE_PTY, "sh", "");
    r.shell_denied = 1;
    Session s(r);
    Frame f;
    ASSERT_TRUE(read_frame(s.peer, &f));
    EXPECT_EQ(f.type, NC_TYPE_OPEN);
    EXPECT_EQ(f.data, std::string("Shell execution is denied.", 27));
    s.finish();
    EXPECT_EQ(s.result, -1);
    EXPECT_FALSE(read_frame(s.peer, &f)) << "nothing follows";
}

TEST(NcSrv, NoDescriptorReachesTheShellEvenAbove255)
{
    // Descriptors the process holds besides the session's, some without
    // close-on-exec, as another library might leave them.
    std::vector<int> held;
    for (int i = 0; i < 300; i++)
        held.push_back(open("/dev/null", O_RDONLY));
    for (int mode : {NC_MODE_PIPE, NC_MODE_PTY}) {
        SCOPED_TRACE(mode);
        Session s(request(mode, "sh", mode == NC_MODE_PIPE ? "ls /proc/$$/fd" : ""));
        Frame f;
        ASSERT_TRUE(read_frame(s.peer, &f));
        ASSERT_EQ(f.data, std::string("OK", 3));
        if (mode == NC_MODE_PTY)
            send_frame(s.peer, NC_TYPE_EXEC_CLOSE,
                       "echo FD $(ls -l /proc/$$/fd | grep -c /dev/null) END");
        std::string out, err, code;
        s.until_exit(&out, &err, &code);
        EXPECT_EQ(code, std::string("0", 2));
        if (mode == NC_MODE_PIPE) {
            EXPECT_EQ(out, "0\n1\n2\n");
        } else {
            // An interactive shell keeps descriptors of its own (job control):
            // none of the process's may be among them. The typed line echoes
            // too: look at the printed one.
            const size_t at = out.rfind("FD ");
            ASSERT_NE(at, std::string::npos) << out;
            EXPECT_EQ(out.substr(at, out.find(" END", at) - at), "FD 0");
        }
    }
    for (int fd : held)
        close(fd);
}

TEST(NcSrv, EndingASessionNeverReapsAnotherChild)
{
    // Another child of the process that exits while shells come and go:
    // its status stays for its own waitpid.
    for (int round = 0; round < 5; round++) {
        pid_t other = -1;
        char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                        const_cast<char *>("exit 7"), nullptr};
        ASSERT_EQ(posix_spawnp(&other, "sh", nullptr, nullptr, argv, environ), 0);
        {
            Session s(request(NC_MODE_PIPE, "sh", "exit 3"));
            std::string out, err, code;
            s.until_exit(&out, &err, &code);
            EXPECT_EQ(code, std::string("3", 2));
        }
        int st = 0;
        ASSERT_EQ(waitpid(other, &st, 0), other);
        EXPECT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 7);
    }
}

TEST(NcSrv, ClosingKillsAndReapsAShellThatIgnoresHangUp)
{
    auto *s = new Session(request(NC_MODE_PIPE, "sh", "trap '' HUP TERM; echo $$; exec sleep 600"));
    Frame f;
    ASSERT_TRUE(read_frame(s->peer, &f));
    std::string out;
    while (out.find('\n') == std::string::npos) {
        ASSERT_TRUE(read_frame(s->peer, &f));
        out += f.data;
    }
    const pid_t pid = (pid_t)atoi(out.c_str());
    ASSERT_GT(pid, 0);
    delete s; // the client leaves: the session ends and joins
    // Reaped, not a zombie: the pid no longer exists.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// The client stops reading and then leaves: the reader blocked in a write
// to it gives up with the session, not at the end of the read time-out.
TEST(NcSrv, LeavingFreesAWriterBlockedOnAClientThatReadsNothing)
{
    Session s(request(NC_MODE_PIPE, "sh", "yes"), true);
    Frame f;
    ASSERT_TRUE(read_frame(s.peer, &f));
    ASSERT_EQ(f.type, NC_TYPE_OPEN);
    // Output until the connection is full (at most 30 s).
    pollfd p = {s.srv_fd, POLLOUT, 0};
    for (int i = 0; i < 15000 && poll(&p, 1, 0) != 0; i++)
        usleep(2000);
    ASSERT_EQ(poll(&p, 1, 0), 0) << "the connection never filled";
    ASSERT_EQ(shutdown(s.peer, SHUT_WR), 0);
    auto done = std::async(std::launch::async, [&s] { s.finish(); });
    // Far below the session's read time-out of 300 s.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}
