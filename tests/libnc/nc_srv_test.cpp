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
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "libnc/nc_srv.h"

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
    explicit Session(libnc_pty_req_t req, bool nonblock = false)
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
        th = std::thread([this, req]() mutable { result = libnc_pty_run(&req); });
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

libnc_pty_req_t request(i32 mode, const char *shell, const char *cmd)
{
    libnc_pty_req_t r{};
    r.mode = mode;
    r.shell = const_cast<char *>(shell);
    r.cmd = const_cast<char *>(cmd);
    return r;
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
        // The command stays one argument, quotes and all.
        {"/opt/x/bash", NC_MODE_PIPE, "echo \"a b\" 'c'",
         V{"/opt/x/bash", "-c", "echo \"a b\" 'c'"}},
        {"pwsh", NC_MODE_PIPE, "Get-Date", V{"pwsh", "-NoProfile", "-Command", "Get-Date"}},
        {"powershell.exe", NC_MODE_PIPE, "",
         V{"powershell.exe", "-NoLogo", "-NoProfile", "-NoExit"}},
        {"/bin/dash", NC_MODE_PIPE, "", V{"/bin/dash"}},
        {"/bin/dash", NC_MODE_PIPE, "true", V{"/bin/dash", "-c", "true"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(argv_of(c.shell, c.mode, c.cmd), c.want) << c.shell << " " << c.cmd;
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
