// The read-execute loops as their clients meet them: a TCP client of the
// connection loop, and the console loop in a process of its own fed through
// a pipe or given preset commands.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "liblog/log.h"
#include "libnet/net.h"
#include "libpal/network/os_sock.h"
#include "libpal/os/os_name_pipe.h"
#include "libsh/libsh.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/name_pipe_util.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/wait.h"

using namespace std::string_literals;

namespace
{

std::string cwd()
{
    char buf[4096];
    return getcwd(buf, sizeof(buf)) != nullptr ? buf : "";
}

// A connection loop on its own thread and the client end of its socket.
class NetLoop
{
  public:
    NetLoop()
    {
        int port = 0;
        const int lfd = kp_test::loopback_listen(0, &port);
        if (lfd < 0)
            return;
        client_ = kp_test::loopback_connect(port, 30000);
        const int sfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        close(lfd);
        if (sfd < 0)
            return;
        thread_ = std::thread(
            [this, sfd] { result_ = libsh_loop_run(LIBSH_MODE_NET, os_socket_of(sfd)); });
    }
    ~NetLoop()
    {
        if (client_ >= 0)
            close(client_);
        if (thread_.joinable())
            thread_.join();
    }
    bool ok() const { return client_ >= 0 && thread_.joinable(); }
    void send(const std::string &bytes)
    {
        ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // The bytes up to and including the next NUL ("" when the loop closed).
    std::string reply()
    {
        std::string r;
        char c;
        while (recv(client_, &c, 1, 0) == 1) {
            r += c;
            if (c == '\0')
                return r;
        }
        return r;
    }
    // True when the loop closed the connection (the read sees its end).
    bool closed()
    {
        char c;
        return recv(client_, &c, 1, 0) == 0;
    }
    int join()
    {
        thread_.join();
        return result_;
    }

  private:
    int client_ = -1;
    std::thread thread_;
    int result_ = -99;
};

class LoopTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        libsh_opts_t opts = {"kpmo>"};
        ASSERT_EQ(libsh_init(&opts), 0);
    }
};

TEST_F(LoopTest, NetRepliesUseCrLfDropTrailingBlanksAndEndWithOneNul)
{
    NetLoop loop;
    ASSERT_TRUE(loop.ok());
    struct Exchange {
        std::string sent;
        std::vector<std::string> replies;
    };
    const Exchange script[] = {
        {"pwd\n", {cwd() + "\r\n\0"s}},
        {"echo -n 'ab  '\r\n", {"ab\0"s}},
        // A line of blanks repeats the last one.
        {"   \n", {"ab\0"s}},
        {"echo a;echo b\n", {"a\r\nb\r\n\0"s}},
        // Two lines in one write, and a line that comes in two writes.
        {"echo 1\necho 2\n", {"1\r\n\0"s, "2\r\n\0"s}},
        {"ec", {}},
        {"ho 3\n", {"3\r\n\0"s}},
        // Lines that print nothing still get their NUL.
        {"X_LOOP=1\n", {"\0"s}},
        {"'\n", {"\0"s}},
        {"# comment\n", {"\0"s}},
        // A NUL ends a line like a line feed.
        {"echo z"s + '\0', {"z\r\n\0"s}},
        {"nosuch\n",
         {"command not found: [nosuch]\r\nType `help` to learn how to use prompt\r\n\0"s}},
    };
    for (const Exchange &e : script) {
        loop.send(e.sent);
        for (const std::string &want : e.replies)
            EXPECT_EQ(loop.reply(), want) << e.sent;
    }
    loop.send("quit\n");
    EXPECT_EQ(loop.reply(), "\0"s);
    EXPECT_TRUE(loop.closed());
    EXPECT_EQ(loop.join(), 0);
}

// Python's socket module as the client: what any script driving the debug
// shell sees.
TEST_F(LoopTest, PythonClientReadsOneReplyPerLine)
{
    int port = 0;
    const int lfd = kp_test::loopback_listen(0, &port);
    ASSERT_GE(lfd, 0);
    std::atomic<int> result{-99};
    std::thread server([&] {
        const int sfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (sfd >= 0)
            result = libsh_loop_run(LIBSH_MODE_NET, os_socket_of(sfd));
    });
    const std::string script = R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
def reply():
    r = b""
    while not r.endswith(b"\0"):
        c = s.recv(1)
        if not c:
            return r + b"<closed>"
        r += c
    return r
for line in [b"echo  a  b  ", b"S_PY=1", b"echo -n 'x   '", b"", b"nosuch", b"quit"]:
    s.sendall(line + b"\n")
    print(repr(reply()))
print(repr(s.recv(1)))
)";
    const auto r = kp_test::run({"python3", "-c", script, std::to_string(port)});
    server.join();
    close(lfd);
    EXPECT_TRUE(r.exited(0)) << r.out;
    EXPECT_EQ(r.out, "b'a b\\r\\n\\x00'\n"
                     "b'\\x00'\n"
                     "b'x\\x00'\n"
                     "b'x\\x00'\n"
                     "b'command not found: [nosuch]\\r\\nType `help` to learn how to use "
                     "prompt\\r\\n\\x00'\n"
                     "b'\\x00'\n"
                     "b''\n");
    EXPECT_EQ(result.load(), 0);
}

TEST_F(LoopTest, AMarkedLineGetsItsStatusBeforeTheNul)
{
    NetLoop loop;
    ASSERT_TRUE(loop.ok());
    // (line sent, reply): the mark asks; a line without it is answered as
    // always.
    const std::pair<std::string, std::string> script[] = {
        {"\x01"
         "echo hi\n",
         "hi\r\n\x01"s + "0\0"s},
        {"\x01 nosuch\n", "command not found: [nosuch]\r\nType `help` to learn how to use "
                          "prompt\r\n\x01-12\0"s},
        {"\x01'\n", "\x01-1\0"s},
        {"\x01X_MARK=1\n", "\x01"s + "0\0"s},
        {"\x01"
         "echo 'a;b'; show nosuch; echo c\n",
         "a;b\r\nerror: The show variable 'nosuch' does not exist\r\n\x01-12\0"s},
        // A blank line repeats the last one, status and all.
        {"\x01\n", "a;b\r\nerror: The show variable 'nosuch' does not exist\r\n\x01-12\0"s},
        {"echo plain\n", "plain\r\n\0"s},
        // quit ends the reply itself: no status follows.
        {"\x01quit\n", "\0"s},
    };
    for (const auto &[sent, want] : script) {
        loop.send(sent);
        EXPECT_EQ(loop.reply(), want) << sent;
    }
    EXPECT_TRUE(loop.closed());
    EXPECT_EQ(loop.join(), 0);
}

TEST_F(LoopTest, NetLoopRefusesAnOverlongLineAndGoesOn)
{
    NetLoop loop;
    ASSERT_TRUE(loop.ok());
    loop.send(std::string(9000, 'x') + "\n");
    EXPECT_EQ(loop.reply(), "error: the line is longer than 8191 characters\r\n\0"s);
    loop.send("echo ok\n");
    EXPECT_EQ(loop.reply(), "ok\r\n\0"s);
}

TEST_F(LoopTest, NetLoopEndsQuietlyWhenTheClientGoes)
{
    auto loop = std::make_unique<NetLoop>();
    ASSERT_TRUE(loop->ok());
    loop->send("echo hi\n");
    EXPECT_EQ(loop->reply(), "hi\r\n\0"s);
    // The destructor closes the client and joins: the loop must notice.
    loop.reset();
}

TEST_F(LoopTest, InvalidModeIsRefused)
{
    LogCapture cap;
    libsh_ctx_t ctx{};
    net_t net{};
    EXPECT_EQ(libsh_loop_ctx_init(&ctx, &net, LIBSH_MODE_CAPTURE, 0), -1);
    EXPECT_TRUE(cap.contains(LOG_ERR, "mish", "mode=2 invalid\n"));
    ctx.mode = 7;
    EXPECT_EQ(libsh_loop_imp(&ctx), -1);
}

TEST_F(LoopTest, PipeLoopServesOneClientThenEnds)
{
    const std::string name = "sh_test_" + std::to_string(getpid());
    std::atomic<int> result{-99};
    std::thread loop([&] { result = libsh_pipe_loop(name.c_str()); });
    os_name_pipe_cli_t *cli = nullptr;
    kp_test::wait_until([&] { return (cli = os_name_pipe_cli_open(name.c_str())) != nullptr; },
                        "the pipe loop's FIFOs");
    ASSERT_NE(cli, nullptr);
    auto reply = [&] { return kp_test::pipe_reply(cli); };
    const std::string lines = "echo hi\nPIPE_V=1\n";
    ASSERT_EQ(os_name_pipe_cli_write(cli, lines.data(), static_cast<u32>(lines.size())),
              static_cast<int>(lines.size()));
    EXPECT_EQ(reply(), "hi\r\n\0"s);
    EXPECT_EQ(reply(), "\0"s);
    // The client going away ends the loop.
    os_name_pipe_cli_close(cli);
    loop.join();
    EXPECT_EQ(result.load(), 0);

    // A loop waiting for its client ends on a stop request.
    result = -99;
    std::thread idle([&] { result = libsh_pipe_loop(name.c_str()); });
    kp_test::wait_until([&] { return libsh_pipe_loop_stop() == 0 && result.load() == 0; },
                        "the idle pipe loop to stop");
    idle.join();
}

// The console in its own process.
kp_test::run_result_t run_console(const std::vector<std::string> &args, const std::string &input)
{
    kp_test::TempDir dir("sh_console");
    const std::string in = dir.path() + "/input";
    EXPECT_TRUE(kp_test::write_file(in, input));
    kp_test::run_result_t r;
    const int fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    kp_test::spawn_opts_t o;
    o.in_fd = fd;
    o.out_fd = p[1];
    std::vector<std::string> argv = {KP_SH_CONSOLE};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = kp_test::spawn(argv, o);
    close(p[1]);
    close(fd);
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    if (pid > 0)
        r.status = kp_test::reap(pid);
    // Whether the editor shows its prompt off a terminal is its own affair.
    for (size_t at; (at = r.out.find("kpmo>")) != std::string::npos;)
        r.out.erase(at, 5);
    return r;
}

TEST_F(LoopTest, ConsolePresetCommandsRunThenEndTheProcess)
{
    const std::string not_found =
        "command not found: [nosuch]\nType `help` to learn how to use prompt\n";
    // (commands, standard output, exit code): plain lines, no NUL, no CR; a
    // failing command does not stop the others but sets the exit code.
    const std::tuple<std::string, std::string, int> cases[] = {
        {"echo one;;show memory;echo two", "one\ntwo\n[exit hook]\n", 0},
        {"echo 'a;b' ; echo c", "a;b\nc\n[exit hook]\n", 0},
        {"echo a;nosuch;echo b", "a\n" + not_found + "b\n[exit hook]\n", 1},
        {"echo 'open;echo b", LIBSH_QUOTE_HINT "[exit hook]\n", 1},
        // exit and quit end the run; exit has run the hook itself.
        {"echo a;quit;echo b", "a\n[loop ended 0]\n", 7},
        {"q;echo b", "[exit hook]\n[loop ended 0]\n", 7},
    };
    for (const auto &[cmds, out, code] : cases) {
        const auto r = run_console({"-c", cmds}, "");
        EXPECT_TRUE(r.exited(code)) << cmds << ": " << r.out;
        EXPECT_EQ(r.out, out) << cmds;
    }
}

TEST_F(LoopTest, ConsoleReadsStandardInputUntilItsEnd)
{
    // Off a terminal nobody reads the start hint: the output alone comes.
    const auto r = run_console({}, "echo a\n\n   \nq2=1\necho 'x\nquit\necho never\n");
    EXPECT_TRUE(r.exited(7)) << r.out;
    EXPECT_EQ(r.out, "a\na\n" LIBSH_QUOTE_HINT "[loop ended 0]\n"s);
    // At the end of the input the loop ends instead of reading on.
    const auto eof = run_console({}, "echo a\n");
    EXPECT_TRUE(eof.exited(7)) << eof.out;
    EXPECT_EQ(eof.out, "a\n[loop ended 0]\n"s);
}

TEST_F(LoopTest, OneCommandOnStandardOutput)
{
    const auto r = run_console({"-a", "echo", "a b  "}, "");
    EXPECT_TRUE(r.exited(0)) << r.out;
    EXPECT_EQ(r.out, "a b  \n[rc 0]\n");
    const auto bad = run_console({"-a", "nosuch"}, "");
    EXPECT_EQ(bad.out,
              "command not found: [nosuch]\nType `help` to learn how to use prompt\n[rc -12]\n");
}

TEST_F(LoopTest, ConsoleQEndsTheProgramThroughExit)
{
    const auto r = run_console({}, "q\n");
    EXPECT_TRUE(r.exited(7)) << r.out;
    EXPECT_EQ(r.out, "[exit hook]\n[loop ended 0]\n"s);
}

} // namespace
