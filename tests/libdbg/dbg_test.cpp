// The debug shell server and client against each other and against small
// stand-in peers: the secret, one reply per line, the reply time-out, the
// pipe pair, stopping with sessions open, many sessions at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libdbg/dbgsh.h"
#include "libnet/sock_srv.h"
#include "libpal/os/os_name_pipe.h"
#include "libsh/libsh.h"
#include "support/loopback.h"
#include "support/name_pipe_util.h"
#include "support/test_util.h"
#include "support/wait.h"

using namespace std::string_literals;

namespace
{

const char k_secret[] = "t-Secret.9-sixteen+";

class DbgTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        libsh_opts_t opts = {"kpmo>"};
        ASSERT_EQ(libsh_init(&opts), 0);
        ASSERT_EQ(libnet_init(), 0);
    }
    // The poller thread must be gone before the process's exit handlers run.
    static void TearDownTestSuite() { libnet_exit(); }
    void TearDown() override { dbgsrv_close(srv_); }

    u32 open_tcp()
    {
        u32 port = 0;
        srv_ = dbgsrv_tcp_open("127.0.0.1", &port, k_secret);
        EXPECT_NE(srv_, nullptr);
        return port;
    }

    dbgsrv_t *srv_ = nullptr;
};

// The replies a client session printed, one entry per reply.
thread_local std::vector<std::string> *t_replies = nullptr;
void keep_reply(const char *text)
{
    t_replies->push_back(text);
}

int run_lines(const std::string &host, u32 port, const char *secret, const char *cmd,
              std::vector<std::string> *replies, u32 timeout_ms = 0)
{
    dbgcli_session_t s{};
    s.cmd = cmd;
    s.secret = secret;
    s.timeout_ms = timeout_ms;
    s.write_reply = keep_reply;
    t_replies = replies;
    return debug_shell_connet_exec_cmd(host.c_str(), port, &s);
}

// Bytes up to and including the next NUL ("" once the peer closed).
std::string read_nul(int fd)
{
    std::string r;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        r += c;
        if (c == '\0')
            break;
    }
    return r;
}

TEST_F(DbgTest, OpenRefusesWhatItCannotServeSafely)
{
    // (url, secret): none of them opens.
    const struct {
        const char *url;
        const char *secret;
    } cases[] = {
        {"ftp://127.0.0.1:0", k_secret},          // a scheme of no debug shell
        {"tcp://127.0.0.1:0", ""},                // no secret configured
        {"tcp://127.0.0.1:0", nullptr},           //
        {"pipe://./dbg_nosecret", ""},            //
        {"pipe://./stdio", k_secret},             // the console's streams
        {"tcp://127.0.0.1:0", "fifteen-chars.x"}, // shorter than the least
        {"pipe://./dbg_short", "fifteen-chars.x"},
    };
    for (const auto &c : cases) {
        dbgsrv_t *s = dbgsrv_open(c.url, c.secret);
        EXPECT_EQ(s, nullptr) << c.url;
        dbgsrv_close(s);
    }
}

TEST_F(DbgTest, EachLineGetsOneReplyInOrder)
{
    const u32 port = open_tcp();
    std::vector<std::string> got;
    // Blank fields are not sent; an assignment answers with an empty reply;
    // a quoted ';' stays in its command.
    EXPECT_EQ(run_lines("127.0.0.1", port, k_secret, "echo one; ;x=1;echo 'a;b' ;echo two", &got),
              0);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "", "a;b", "two"}));
    EXPECT_EQ(dbgsrv_sessions(srv_), 1u);
}

TEST_F(DbgTest, ResultBufferKeepsTheFirstReplyCut)
{
    const u32 port = open_tcp();
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    // (buffer size, expected text, expected result)
    const struct {
        u32 size;
        const char *text;
        int rc;
    } cases[] = {{64, "hello world", 11}, {6, "hello", 11}, {1, "", 11}};
    for (const auto &c : cases) {
        char out[64];
        memset(out, 'X', sizeof(out));
        EXPECT_EQ(dbgcli_exec_cmd(url.c_str(), k_secret, "echo hello world;echo no", out, c.size),
                  c.rc);
        EXPECT_STREQ(out, c.text) << c.size;
    }
}

TEST_F(DbgTest, AWrongSecretRunsNothing)
{
    const u32 port = open_tcp();
    // (secret sent)
    for (const char *secret :
         {"", "t-Secret.9-sixteen", "t-Secret.9-sixteen++", "T-SECRET.9-SIXTEEN+"}) {
        std::vector<std::string> got;
        EXPECT_EQ(run_lines("127.0.0.1", port, secret, "echo leaked", &got), -89) << secret;
        EXPECT_TRUE(got.empty());
    }
    EXPECT_EQ(dbgsrv_sessions(srv_), 0u);
    // A raw peer gets the refusal, then the end of the connection.
    const int fd = kp_test::loopback_connect(static_cast<int>(port), 30000);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "nope\necho leaked\n", 17, MSG_NOSIGNAL), 17);
    EXPECT_EQ(read_nul(fd), "error: bad secret\0"s);
    EXPECT_EQ(read_nul(fd), "");
    close(fd);
}

// The answer to a first line sent from the loopback address src (a second
// loopback address is another peer address to the server).
std::string first_answer(const char *src, u32 port, const std::string &secret)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "socket failed";
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, src, &from.sin_addr);
    sockaddr_in to = kp_test::loopback_addr(static_cast<int>(port));
    std::string r = "connect failed";
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from)) == 0 &&
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0) {
        const std::string line = secret + '\0';
        r = send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())
                ? read_nul(fd)
                : "send failed";
    }
    close(fd);
    return r;
}

class DbgBlockTest : public DbgTest
{
  protected:
    void TearDown() override
    {
        DbgTest::TearDown();
        dbgsrv_set_fail_limit(5, 60);
    }
};

// Wrong secrets block the host that sent them, the right secret included,
// until the lock time passed; every loopback address is the same host.
TEST_F(DbgBlockTest, WrongSecretsBlockTheirHost)
{
    dbgsrv_set_fail_limit(3, 0);
    const u32 port = open_tcp();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(first_answer("127.0.0.1", port, "guess-" + std::to_string(i)),
                  "error: bad secret\0"s);
    EXPECT_TRUE(std::regex_match(
        first_answer("127.0.0.1", port, k_secret),
        std::regex("error: Login failed 3 times, Please try again in (60\\.00|59\\.9\\d) "
                   "minutes\\0")));
    EXPECT_TRUE(first_answer("127.0.0.2", port, k_secret).starts_with("error: Login failed 3"));
    EXPECT_EQ(dbgsrv_sessions(srv_), 0u);
}

// Many connections guessing at once: once the limit is reached every
// further secret is refused unjudged (blocked, or not let wait for a turn);
// at most one attempt per connection was under way then.
TEST_F(DbgBlockTest, ABurstOfWrongSecretsStopsAtTheLimit)
{
    const u32 port = open_tcp();
    constexpr int k_conns = 16, k_tries = 20;
    std::atomic<int> judged{0}, blocked{0}, other{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < k_conns; c++)
        ts.emplace_back([&, c] {
            for (int i = 0; i < k_tries; i++) {
                const std::string a =
                    first_answer("127.0.0.1", port, "guess-" + std::to_string(c * 100 + i));
                if (a == "error: bad secret\0"s)
                    judged++;
                else if (a.starts_with("error: Login failed") ||
                         a.starts_with("error: Too many logins from your address"))
                    blocked++;
                else
                    other++;
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_LE(judged.load(), 5 + k_conns - 1);
    EXPECT_EQ(judged.load() + blocked.load(), k_conns * k_tries);
    EXPECT_TRUE(first_answer("127.0.0.1", port, k_secret).starts_with("error: Login failed"));
    EXPECT_EQ(dbgsrv_sessions(srv_), 0u);
}

TEST_F(DbgTest, ALateReplyIsSkippedAndTheNextLineGetsItsOwn)
{
    // A stand-in server that answers the first line only after the second
    // came: the client has given the first up by then.
    int port = 0;
    const int lfd = kp_test::loopback_listen(0, &port);
    ASSERT_GE(lfd, 0);
    std::thread peer([lfd] {
        const int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0)
            return;
        read_nul(fd);
        send(fd, "ok", 3, MSG_NOSIGNAL);
        read_nul(fd);
        read_nul(fd);
        send(fd, "late\0second", 12, MSG_NOSIGNAL);
        read_nul(fd);
        close(fd);
    });
    std::vector<std::string> got;
    EXPECT_EQ(run_lines("127.0.0.1", static_cast<u32>(port), k_secret, "slow;fast", &got, 200), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"second"}));
    peer.join();
    close(lfd);
}

TEST_F(DbgTest, ClosingEndsOpenSessions)
{
    const u32 port = open_tcp();
    std::vector<int> fds;
    for (int i = 0; i < 3; i++) {
        const int fd = kp_test::loopback_connect(static_cast<int>(port), 30000);
        ASSERT_GE(fd, 0);
        const std::string first = std::string(k_secret) + '\0';
        ASSERT_EQ(send(fd, first.data(), first.size(), MSG_NOSIGNAL), ssize_t(first.size()));
        ASSERT_EQ(read_nul(fd), "ok\0"s);
        fds.push_back(fd);
    }
    EXPECT_EQ(dbgsrv_close(srv_), 0);
    srv_ = nullptr;
    for (int fd : fds) {
        EXPECT_EQ(read_nul(fd), "");
        close(fd);
    }
    EXPECT_LT(kp_test::loopback_connect(static_cast<int>(port), 1000), 0);
}

TEST_F(DbgTest, ManySessionsAtOnceEachGetTheirOwnReplies)
{
    const u32 port = open_tcp();
    constexpr int k_clients = 6, k_lines = 20;
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < k_clients; c++)
        ts.emplace_back([&, c] {
            std::string cmd;
            std::vector<std::string> want;
            for (int i = 0; i < k_lines; i++) {
                const std::string v = std::to_string(c) + "-" + std::to_string(i);
                cmd += "echo " + v + ";";
                want.push_back(v);
            }
            std::vector<std::string> got;
            if (run_lines("127.0.0.1", port, k_secret, cmd.c_str(), &got) != 0 || got != want)
                bad++;
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(dbgsrv_sessions(srv_), u32(k_clients));
}

TEST_F(DbgTest, PipePairServesOneClientAfterAnother)
{
    kp_test::TempDir dir("dbg_pipe");
    setenv("TMPDIR", dir.path().c_str(), 1);
    srv_ = dbgsrv_open("pipe://./dbg_t", k_secret);
    ASSERT_NE(srv_, nullptr);
    EXPECT_EQ(dbgsrv_port(srv_), 0u);
    for (const char *word : {"first", "second"}) {
        char out[64] = "";
        const std::string cmd = "echo "s + word;
        EXPECT_EQ(dbgcli_exec_cmd("pipe://./dbg_t", k_secret, cmd.c_str(), out, sizeof(out)),
                  int(strlen(word)));
        EXPECT_STREQ(out, word);
    }
    char out[64] = "";
    EXPECT_EQ(dbgcli_exec_cmd("pipe://./dbg_t", "wrong", "echo x", out, sizeof(out)), -89);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(dbgsrv_close(srv_), 0);
    srv_ = nullptr;
    // Nobody serves the pair any more.
    EXPECT_EQ(dbgcli_exec_cmd("pipe://./dbg_none", k_secret, "echo x", nullptr, 0), -1);
    unsetenv("TMPDIR");
}

// The system call a thread of this process sleeps in, or -1 while it runs.
long sleeping_in(pid_t tid)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'S')
        return -1;
    return kp_test::syscall_of(task);
}

// A raw client of the pipe pair: the test orders its steps against another
// client.
struct raw_pipe_client_t {
    os_name_pipe_cli_t *cli = nullptr;

    explicit raw_pipe_client_t(const char *name) : cli(os_name_pipe_cli_open(name)) {}
    ~raw_pipe_client_t() { close(); }
    void close()
    {
        os_name_pipe_cli_close(cli);
        cli = nullptr;
    }
    bool send(const std::string &line)
    {
        const std::string out = line + '\0';
        return os_name_pipe_cli_write(cli, out.data(), static_cast<u32>(out.size())) ==
               static_cast<int>(out.size());
    }
    std::string reply() { return kp_test::pipe_reply(cli); }
};

class DbgPipeTest : public DbgTest
{
  protected:
    void SetUp() override { setenv("TMPDIR", dir_.path().c_str(), 1); }
    void TearDown() override
    {
        DbgTest::TearDown();
        srv_ = nullptr;
        unsetenv("TMPDIR");
    }
    kp_test::TempDir dir_{"dbg_pipe"};

    // Serves the pair `name` and logs a raw client in: the client, or NULL.
    std::unique_ptr<raw_pipe_client_t> serve_one(const char *name)
    {
        srv_ = dbgsrv_open(("pipe://./"s + name).c_str(), k_secret);
        if (srv_ == nullptr) {
            ADD_FAILURE() << "dbgsrv_open " << name;
            return nullptr;
        }
        auto c = std::make_unique<raw_pipe_client_t>(name);
        if (c->cli == nullptr || !c->send(k_secret) || c->reply() != "ok\0"s) {
            ADD_FAILURE() << "no session on " << name;
            return nullptr;
        }
        return c;
    }
};

// A client that comes while another session runs waits in its open until
// that session ended, then gets a session of its own: its secret is never
// read as a line of the running session, and the running session's replies
// never reach it. The first session ends by the word or by its client
// going away.
TEST_F(DbgPipeTest, AClientComingDuringASessionWaitsThenIsServedAlone)
{
    for (const bool by_quit : {true, false}) {
        SCOPED_TRACE(by_quit ? "quit" : "close");
        auto first = serve_one("dbg_w");
        ASSERT_NE(first, nullptr);

        std::atomic<pid_t> tid{0};
        int rc = -99;
        char out[64] = "";
        std::thread second([&] {
            tid = kp_test::this_tid();
            rc = dbgcli_exec_cmd("pipe://./dbg_w", k_secret, "echo second", out, sizeof(out));
        });
        // Asleep in an open or a pause it waits for the pair; asleep in a
        // read it got into the running session's FIFOs.
        long nr = -1;
        ASSERT_TRUE(kp_test::wait_until(
            [&] {
                nr = tid.load() > 0 ? sleeping_in(tid.load()) : -1;
                return nr == SYS_openat || nr == SYS_clock_nanosleep || nr == SYS_nanosleep ||
                       nr == SYS_read;
            },
            "the second client to wait"));
        EXPECT_NE(nr, SYS_read) << "the second client met the running session";

        ASSERT_TRUE(first->send("echo first"));
        EXPECT_EQ(first->reply(), "first\r\n\0"s);
        if (by_quit) {
            ASSERT_TRUE(first->send("quit"));
            EXPECT_EQ(first->reply(), "\0"s);
        }
        first->close();
        second.join();
        EXPECT_EQ(rc, int(strlen("second")));
        EXPECT_STREQ(out, "second");
        EXPECT_EQ(dbgsrv_sessions(srv_), 2u);
        EXPECT_EQ(dbgsrv_close(srv_), 0);
        srv_ = nullptr;
    }
}

// A client that finds the pair taken gives up when its time is up, whether
// another client holds the pair's lock or a session runs; the running
// session goes on unharmed.
TEST_F(DbgPipeTest, AClientWaitsForATakenPairOnlyItsTime)
{
    auto first = serve_one("dbg_t");
    ASSERT_NE(first, nullptr);
    dbgcli_set_timeout(100);
    for (const bool lock_held : {true, false}) {
        SCOPED_TRACE(lock_held ? "lock held" : "session runs");
        int lock_fd = -1;
        if (lock_held) {
            const std::string lock =
                dir_.path() + "/kpmo-" + std::to_string(geteuid()) + "/dbg_t.lock";
            lock_fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(lock_fd, 0);
            ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
        }
        char out[64] = "";
        EXPECT_EQ(dbgcli_exec_cmd("pipe://./dbg_t", k_secret, "echo late", out, sizeof(out)), -1);
        EXPECT_STREQ(out, "");
        if (lock_fd >= 0)
            close(lock_fd);
        ASSERT_TRUE(first->send("echo first"));
        EXPECT_EQ(first->reply(), "first\r\n\0"s);
    }
    dbgcli_set_timeout(0);
    EXPECT_EQ(dbgsrv_sessions(srv_), 1u);
}

// Closing the server while a client holds its session ends within the
// stop's bound; the session ends when its client goes.
TEST_F(DbgPipeTest, CloseWhileASessionRunsReturns)
{
    auto client = serve_one("dbg_c");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(dbgsrv_close(srv_), 0);
    srv_ = nullptr;
    // The session still answers its client until the client goes.
    ASSERT_TRUE(client->send("echo still"));
    EXPECT_EQ(client->reply(), "still\r\n\0"s);
}

TEST_F(DbgTest, ExecConfNeedsAnInterfaceAndASecret)
{
    // (pipe name, port, secret): no connection is tried.
    EXPECT_EQ(dbgcli_exec_conf(nullptr, 0, nullptr, k_secret, "echo x"), -1);
    EXPECT_EQ(dbgcli_exec_conf("", 0, "", k_secret, "echo x"), -1);
    EXPECT_EQ(dbgcli_exec_conf(nullptr, 1, nullptr, "", "echo x"), -1);
    EXPECT_EQ(dbgcli_exec_cmd("gopher://x:1", k_secret, "echo x", nullptr, 0), -1);
}

TEST_F(DbgTest, OwnServerStartsOnceAndStops)
{
    EXPECT_EQ(debug_shell_server_port(), 0u);
    ASSERT_EQ(debug_shell_server_init("", 0, k_secret), 0);
    const u32 port = debug_shell_server_port();
    EXPECT_NE(port, 0u);
    std::vector<std::string> got;
    EXPECT_EQ(run_lines("127.0.0.1", port, k_secret, "echo own", &got), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"own"}));
    EXPECT_EQ(debug_shell_server_exit(), 0);
    EXPECT_EQ(debug_shell_server_port(), 0u);
    EXPECT_EQ(debug_shell_server_init("", 0, ""), -1);
}

} // namespace
