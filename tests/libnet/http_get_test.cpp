// The GET client against a python3 HTTP/1.1 server, and the line readers
// over a socket pair.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libnet/http_get.h"
#include "libpal/basic/pl_alloc.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

std::string peer_script()
{
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    for (std::filesystem::path d = exe.parent_path(); !d.empty() && d != d.root_path();
         d = d.parent_path())
        if (std::filesystem::exists(d / "tests/libnet/http_get_peer.py"))
            return d / "tests/libnet/http_get_peer.py";
    return {};
}

class HttpGet : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        const std::string script = peer_script();
        ASSERT_FALSE(script.empty());
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        kp_test::spawn_opts_t o;
        o.out_fd = p[1];
        pid_ = kp_test::spawn({"python3", script}, o);
        close(p[1]);
        std::string line;
        while (pid_ > 0 && line.find('\n') == std::string::npos) {
            struct pollfd pfd = {p[0], POLLIN, 0};
            ASSERT_EQ(poll(&pfd, 1, 20000), 1) << "the HTTP peer printed no port";
            char buf[64];
            const ssize_t n = read(p[0], buf, sizeof(buf));
            ASSERT_GT(n, 0) << "the HTTP peer ended: " << line;
            line.append(buf, static_cast<size_t>(n));
        }
        close(p[0]);
        port_ = std::stoi(line);
    }
    static void TearDownTestSuite()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            kp_test::reap(pid_);
        }
        pid_ = -1;
    }
    static std::string url(const std::string &path)
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The body, or "<null>".
    static std::string get(const std::string &u, u32 max_len = 0, u32 *len_out = nullptr)
    {
        u32 len = 12345;
        char *b = http_bcat(u.c_str(), &len, 5000, nullptr, max_len);
        if (len_out)
            *len_out = len;
        if (!b)
            return "<null>";
        EXPECT_EQ(b[len], '\0');
        std::string s(b, len);
        os_free(b);
        return s;
    }
    static pid_t pid_;
    static int port_;
};
pid_t HttpGet::pid_ = -1;
int HttpGet::port_ = 0;

TEST_F(HttpGet, Answers)
{
    struct case_t {
        const char *path;
        u32 max_len;
        const char *body; // "<null>": refused
        const char *log;  // an error line that must appear, or ""
    } cases[] = {
        {"/ok", 0, "hello", ""},
        {"/lower", 0, "hello", ""},
        {"/empty", 0, "", ""},
        {"/ok", 5, "hello", ""},
        {"/ok", 4, "<null>", "Content-Length 5 above the limit 4"},
        // The status line that came (made printable) and the one needed.
        {"/http10", 0, "<null>",
         "]: the server answered [HTTP/1.0 200 OK]; it must answer HTTP/1.1 200 OK"},
        {"/missing", 0, "<null>",
         "]: the server answered [HTTP/1.1 404 Not Found]; it must answer HTTP/1.1 200 OK"},
        {"/escape", 0, "<null>", "the server answered [HTTP/1.1 200 ?[2JOK]"},
        {"/nolength", 0, "<null>", "Don't know file length"},
        {"/short", 0, "<null>", ""},
        {"/chunked", 0, "<null>", "chunked bodies are not supported"},
        {"/overflow", 0, "<null>", "bad Content-Length"},
        {"/negative", 0, "<null>", "bad Content-Length"},
        {"/twolengths", 0, "<null>", "bad Content-Length"},
    };
    for (const case_t &c : cases) {
        LogCapture cap;
        u32 len = 1;
        EXPECT_EQ(get(url(c.path), c.max_len, &len), c.body) << c.path;
        if (std::string(c.body) == "<null>") {
            EXPECT_EQ(len, 0u) << c.path;
        }
        if (*c.log) {
            EXPECT_TRUE(cap.contains(LOG_ERR, "net", c.log)) << c.path;
        }
    }
}

TEST_F(HttpGet, RequestLineAndHostWithItsPort)
{
    EXPECT_EQ(get(url("/request")), "GET /request HTTP/1.1");
    EXPECT_EQ(get(url("/host")), "127.0.0.1:" + std::to_string(port_));
}

TEST_F(HttpGet, TextFormWithTheDefaultLimit)
{
    char *b = http_bcat_str(url("/ok").c_str(), 5000, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b, "hello");
    os_free(b);
    EXPECT_EQ(http_bcat_str(url("/missing").c_str(), 5000, nullptr), nullptr);
}

TEST_F(HttpGet, BodyOfManyPiecesToMemoryAndFile)
{
    const u32 n = 200000; // several 32 KiB pieces
    std::string want(n, '\0');
    for (u32 i = 0; i < n; i++)
        want[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    const int progress = 1;
    u32 len = 0;
    char *b = http_bcat(url("/bytes/200000").c_str(), &len, 5000, &progress, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b, len), want);
    os_free(b);

    kp_test::TempDir d("http");
    const std::string path = d / "sub/body";
    ASSERT_EQ(http_bcat_file(url("/bytes/200000").c_str(), path.c_str(), 5000, nullptr, 0), 0);
    EXPECT_EQ(kp_test::read_file(path), want);
    EXPECT_EQ(http_bcat_file(url("/missing").c_str(), path.c_str(), 5000, nullptr, 0), -1);
}

TEST_F(HttpGet, CredentialsNeverLogged)
{
    LogCapture cap;
    const std::string u =
        "http://someone:s3cr3tpw@127.0.0.1:" + std::to_string(port_) + "/nolength";
    EXPECT_EQ(get(u), "<null>");
    EXPECT_TRUE(cap.contains(LOG_ERR, "net", "Don't know file length"));
    const std::string refused =
        "http://someone:s3cr3tpw@127.0.0.1:" + std::to_string(port_) + "/http10";
    EXPECT_EQ(get(refused), "<null>");
    EXPECT_TRUE(cap.contains(LOG_ERR, "net",
                             "[http://someone@127.0.0.1:" + std::to_string(port_) +
                                 "/http10]: the server answered [HTTP/1.0 200 OK]"));
    // A refused URL is named in its log line.
    EXPECT_EQ(get(u + "%20\r\nX:%201"), "<null>");
    EXPECT_FALSE(cap.contains("s3cr3tpw"));
}

// A connected non-blocking socket pair: nc reads from one end, the test
// writes into the other.
struct pair_t {
    net_t nc{};
    int peer = -1;
    explicit pair_t(u32 read_timeout_ms)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            ADD_FAILURE() << "socketpair";
            return;
        }
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        nc.type = NET_SOCK_TYPE;
        nc.sock = os_socket_of(sv[0]);
        nc.read_timeout = read_timeout_ms;
        peer = sv[1];
    }
    ~pair_t()
    {
        close(os_socket_fd(nc.sock));
        close(peer);
    }
    void send(const std::string &s) const
    {
        ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
};

TEST(NetGets, Lines)
{
    struct step_t {
        int rc;
        const char *text;
    };
    struct case_t {
        std::string in;
        u32 size;
        bool nul_only; // net_gets0
        std::vector<step_t> steps;
    } cases[] = {
        {"abc\r\ndef\n", 32, false, {{3, "abc"}, {3, "def"}, {0, ""}}},
        {"abcd\n", 4, false, {{-1, ""}}},
        {"abc\n", 4, false, {{3, "abc"}}},
        {"\n", 8, false, {{1, ""}}},
        {"\r\n", 8, false, {{0, ""}}},
        {std::string("ab\0cd\n", 6), 8, false, {{2, "ab"}, {2, "cd"}}},
        {"abc", 8, false, {{3, "abc"}}}, // nothing more came
        {"", 8, false, {{0, ""}}},
        {std::string("a\r\nb\0c\0", 7), 8, true, {{3, "a\nb"}, {1, "c"}}},
        {std::string("\0", 1), 8, true, {{1, ""}}},
        {std::string("abcd\0", 5), 4, true, {{-1, ""}}},
    };
    for (const case_t &c : cases) {
        pair_t p(100);
        p.send(c.in);
        for (const step_t &s : c.steps) {
            char buf[32] = "junk";
            const int rc =
                c.nul_only ? net_gets0(&p.nc, buf, c.size) : net_gets(&p.nc, buf, c.size);
            EXPECT_EQ(rc, s.rc) << testing::PrintToString(c.in);
            if (rc >= 0) {
                EXPECT_STREQ(buf, s.text) << testing::PrintToString(c.in);
            }
        }
    }
}

TEST(NetGets, GetcAndNul)
{
    pair_t p(100);
    int got = -1;
    p.send("\xff");
    EXPECT_EQ(net_getc(&p.nc, &got), 255);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(net_getc(&p.nc, &got), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(net_put_nul(&p.nc), 1);
    char c = 'x';
    ASSERT_EQ(read(p.peer, &c, 1), 1);
    EXPECT_EQ(c, '\0');
}

TEST(NetReadWait, FirstByteThenTheRest)
{
    pair_t p(60000);
    char buf[8] = {};
    // Nothing more after the first byte: the second read ends with its own
    // time-out, not the connection's minute.
    p.send("x");
    EXPECT_EQ(net_read_wait(&p.nc, buf, 4, 100), 1);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(p.nc.read_timeout, 60000u);

    p.send("abcd");
    EXPECT_EQ(net_read_wait(&p.nc, buf, 4, 60000), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    p.send("z");
    EXPECT_EQ(net_read_wait(&p.nc, buf, 1, 0), 1);
    EXPECT_EQ(p.nc.read_timeout, 60000u);
    EXPECT_EQ(net_read_wait(&p.nc, buf, 0, 0), 0);

    pair_t quiet(100);
    EXPECT_EQ(net_read_wait(&quiet.nc, buf, 4, 60000), 0);
}

TEST(NetRtt, BlockSizeByMean)
{
    const struct {
        double mean;
        int size;
    } cases[] = {{0, 2097152}, {1.99, 2097152}, {2, 65536}, {100, 65536}, {100.5, 16384}, {-1, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(net_rtt_block_size(c.mean), c.size) << c.mean;
}

TEST(NetRtt, ThreeCallsAndFailure)
{
    struct probe_t {
        int calls = 0;
        int fail_at = 0; // call number that fails, 0 none
        u32 sleep_ms = 0;
    };
    auto fn = [](void *arg) {
        auto *p = static_cast<probe_t *>(arg);
        if (p->sleep_ms)
            usleep(p->sleep_ms * 1000);
        return ++p->calls == p->fail_at ? -1 : 0;
    };
    probe_t slow{0, 0, 150};
    double mean = 0;
    // A slow peer: load can only make it slower.
    EXPECT_EQ(net_measure_rtt(fn, &slow, &mean), 16384);
    EXPECT_EQ(slow.calls, 3);
    EXPECT_GE(mean, 150.0);

    probe_t failing{0, 2, 0};
    EXPECT_EQ(net_measure_rtt(fn, &failing, nullptr), -1);
    EXPECT_EQ(failing.calls, 2);
    probe_t slow2{0, 0, 150};
    EXPECT_EQ(net_measure_rtt(fn, &slow2), 16384); // the form without the mean
    EXPECT_EQ(slow2.calls, 3);
}

} // namespace
