// The BSV packet stream against a UDP receiver on loopback and the
// independent python receiver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libbsv/bsv.h"
#include "libbsv/bsv_net.h"
#include "liblog/log_ctx.h"
#include "liblogsink/log_file.h"
#include "liblogsink/log_net.h"
#include "support/log_capture.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

struct UdpReceiver {
    int fd = -1;
    UdpReceiver()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~UdpReceiver()
    {
        if (fd >= 0)
            close(fd);
    }
    std::string url(const char *scheme = "udp") const
    {
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        (void)getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    bool ready(int ms) const
    {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }
    // One datagram; empty after the wait ran out.
    std::vector<u8> next(int ms = 10000)
    {
        if (!ready(ms))
            return {};
        std::vector<u8> b(65536);
        const ssize_t n = recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? size_t(n) : 0);
        return b;
    }
};

// A context of its own with the BSV row, console off; with a log file,
// the file row first, which hears about the receiver.
struct BsvLog {
    log_ctx_t *ctx = log_ctx_new();
    log_bsv_sink_t *sink = nullptr;
    std::string file;
    explicit BsvLog(const std::string &log_file = "")
    {
        if (!ctx)
            return;
        ctx->shell_on = 0;
        ctx->level = 7;
        if (!log_file.empty()) {
            log_file_sink_t *f = log_file_attach(ctx);
            if (f && log_file_open(f, log_file.c_str()) == 0)
                ctx->file_on = 1;
            file = log_file;
        }
        sink = log_bsv_attach(ctx);
    }
    // The log file's lines that hold `part`.
    std::vector<std::string> lines_with(const std::string &part) const
    {
        return kp_test::lines_with(file, part);
    }
    ~BsvLog() { exit(); }
    void exit()
    {
        if (ctx)
            log2_exit(ctx);
        ctx = nullptr;
        sink = nullptr;
    }
    int log(u32 word, const char *text)
    {
        return log_write(ctx, word, "bsvtest", __FILE__, __LINE__, "fn", "%s", text);
    }
    bool opened() const
    {
        std::lock_guard<std::mutex> g(sink->mu);
        return !sink->opening;
    }
};

// The python receiver's "name=value" lines for one packet.
std::string python_reads(const std::vector<u8> &pkt)
{
    std::filesystem::path script;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    for (std::filesystem::path d = exe.parent_path(); !d.empty() && d != d.root_path();
         d = d.parent_path())
        if (std::filesystem::exists(d / "tests/libbsv/bsv_receiver.py")) {
            script = d / "tests/libbsv/bsv_receiver.py";
            break;
        }
    if (script.empty())
        return "no receiver script";
    kp_test::TempDir dir("bsvpkt");
    const std::string file = dir / "p.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(pkt.data()), std::streamsize(pkt.size()));
    return kp_test::run({"python3", script.string(), file}).out;
}

// The message text inside a packet (deciphered in place when it must be).
std::string message_of(std::vector<u8> pkt)
{
    if (pkt.empty() || bsv_parse_net_type(pkt.data(), u32(pkt.size())) < 0)
        return "<invalid>";
    const std::string text(pkt.begin(), pkt.end());
    const size_t end = text.rfind('\0', text.size() - 2);
    const size_t start = text.rfind('\0', end - 1);
    return text.substr(start + 1, end - start - 1);
}

// Holds "bsvnet" inside its socket open until released.
struct OpenGate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
    int socket_peer = -1; // with use_pair: the test's end of the socket handed out
    bool use_pair = false;
};
OpenGate *g_gate;

os_socket_t gated_open(const char *host, int port)
{
    OpenGate *g = g_gate;
    std::unique_lock<std::mutex> lk(g->mu);
    ++g->entered;
    g->cv.notify_all();
    g->cv.wait(lk, [&] { return g->open; });
    if (g->use_pair) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return 0;
        g->socket_peer = sv[1];
        return os_socket_of(sv[0]);
    }
    return os_udp_open(host, port);
}

// "udp://127.0.0.1:<port>" of a free port, with nothing at it.
std::string url_of_nobody()
{
    UdpReceiver probe;
    return probe.url();
}

class BsvStream : public ::testing::Test
{
  protected:
    void SetUp() override { bsv_net_set_cipher(0); }
    void TearDown() override
    {
        log_bsv_set_open_fn(nullptr);
        bsv_net_set_cipher(0);
    }
    void gate()
    {
        g_gate = &gate_;
        log_bsv_set_open_fn(gated_open);
    }
    void release()
    {
        std::lock_guard<std::mutex> g(gate_.mu);
        gate_.open = true;
        gate_.cv.notify_all();
    }
    bool wait_entered()
    {
        std::unique_lock<std::mutex> lk(gate_.mu);
        return gate_.cv.wait_for(lk, kp_test::kWaitLimit, [&] { return gate_.entered > 0; });
    }
    OpenGate gate_;
};

TEST_F(BsvStream, MarkedMessagesArriveAsPacketsThePythonReceiverReads)
{
    UdpReceiver rx;
    ASSERT_GE(rx.fd, 0);
    BsvLog log;
    ASSERT_NE(log.sink, nullptr);
    ASSERT_EQ(log_bsv_udp_open(log.sink, rx.url().c_str()), 0);
    ASSERT_TRUE(kp_test::wait_until([&] { return log.opened(); }, "bsvnet to open its socket"));
    ASSERT_GT(log.log(LOG_INFO, "text only"), 0);
    ASSERT_GT(log.log(LOG_INFO | LOG_F_BSVNET, "marked one"), 0);
    ASSERT_GE(log.log(LOG_INFO | LOG_F_BSVONLY, "record only"), 0);
    const std::vector<u8> first = rx.next();
    const std::vector<u8> second = rx.next();
    EXPECT_EQ(message_of(first), "marked one");
    EXPECT_EQ(message_of(second), "record only");
    EXPECT_FALSE(rx.ready(0));
    const std::string py = python_reads(first);
    EXPECT_NE(py.find("rec.msg='marked one'"), std::string::npos) << py;
    EXPECT_NE(py.find("rec.tag='bsvtest'"), std::string::npos) << py;
    EXPECT_NE(py.find("rec.level=6"), std::string::npos) << py;
    EXPECT_EQ(py.find("error="), std::string::npos) << py;
}

struct scheme_case_t {
    const char *scheme;
    bool cipher;
};

class BsvScheme : public BsvStream, public ::testing::WithParamInterface<scheme_case_t>
{
};

TEST_P(BsvScheme, UdpsInAnyCaseEnciphersThePackets)
{
    UdpReceiver rx;
    BsvLog log;
    ASSERT_EQ(log_bsv_udp_open(log.sink, rx.url(GetParam().scheme).c_str()), 0);
    ASSERT_TRUE(kp_test::wait_until([&] { return log.opened(); }, "bsvnet to open its socket"));
    ASSERT_GT(log.log(LOG_WARN | LOG_F_BSVNET, "secret-ish"), 0);
    std::vector<u8> pkt = rx.next();
    ASSERT_GE(pkt.size(), 16u);
    EXPECT_EQ((pkt[3] & 0x04) != 0, GetParam().cipher);
    const std::string raw(pkt.begin(), pkt.end());
    EXPECT_EQ(raw.find("secret-ish") == std::string::npos, GetParam().cipher);
    EXPECT_EQ(message_of(pkt), "secret-ish");
}

INSTANTIATE_TEST_SUITE_P(Schemes, BsvScheme,
                         ::testing::Values(scheme_case_t{"udp", false}, scheme_case_t{"UDPS", true},
                                           scheme_case_t{"uDpS", true}));

// Packets go by datagram only: another scheme is refused, not sent as UDP
// under a name that says otherwise.
TEST_F(BsvStream, OtherSchemesAreRefusedAndNothingIsSent)
{
    UdpReceiver rx;
    BsvLog log;
    for (const char *scheme : {"bsv", "tcp", "bogus"}) {
        SCOPED_TRACE(scheme);
        LogCapture cap;
        EXPECT_EQ(log_bsv_udp_open(log.sink, rx.url(scheme).c_str()), -1);
        EXPECT_TRUE(cap.contains(7, "bsv", "is not udp:// or udps://")) << cap.size();
    }
    ASSERT_GT(log.log(LOG_WARN | LOG_F_BSVNET, "not sent"), 0);
    EXPECT_TRUE(rx.next(200).empty());
}

// While the socket is being opened one packet waits; the next is lost, and
// counted in the log file when the stream closes.
TEST_F(BsvStream, FirstPacketBeforeTheOpenIsSentAndTheSecondLost)
{
    gate();
    UdpReceiver rx;
    kp_test::TempDir dir("bsvlog");
    BsvLog log(dir.path() + "/live.log");
    ASSERT_EQ(log_bsv_udp_open(log.sink, rx.url().c_str()), 0);
    ASSERT_TRUE(wait_entered());
    ASSERT_GT(log.log(LOG_INFO | LOG_F_BSVNET, "kept"), 0);
    ASSERT_GT(log.log(LOG_INFO | LOG_F_BSVNET, "lost"), 0);
    EXPECT_FALSE(rx.ready(0));
    release();
    EXPECT_EQ(message_of(rx.next()), "kept");
    ASSERT_TRUE(kp_test::wait_until([&] { return log.opened(); }, "bsvnet to hand over"));
    ASSERT_GT(log.log(LOG_INFO | LOG_F_BSVNET, "direct"), 0);
    EXPECT_EQ(message_of(rx.next()), "direct");
    log.exit();
    const std::vector<std::string> lost = log.lines_with(" lost: ");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NE(lost[0].find(" WARN  "), std::string::npos) << lost[0];
    EXPECT_NE(lost[0].find("] log 1 log line lost: the BSV receiver [" + rx.url() +
                           "/] did not take them (its socket was still being opened)"),
              std::string::npos)
        << lost[0];
    EXPECT_TRUE(log.lines_with("take lines").empty());
}

// A receiver that is down refuses the packets: said once in the log file,
// the packets lost counted, and said once when it takes them again; no
// send waits.
TEST_F(BsvStream, AReceiverDownThenUpIsSaidOnceEachWay)
{
    // Taking packets again is said after 300 ms of it, not 2 s.
    struct Quick {
        Quick() { log_net_set_times(0, 300, 0); }
        ~Quick() { log_net_set_times(0, 2000, 0); }
    } quick;
    int port;
    {
        UdpReceiver probe; // a free port, then nothing at it
        port = std::stoi(probe.url().substr(probe.url().rfind(':') + 1));
    }
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    kp_test::TempDir dir("bsvlog");
    BsvLog log(dir.path() + "/live.log");
    ASSERT_EQ(log_bsv_udp_open(log.sink, url.c_str()), 0);
    ASSERT_TRUE(kp_test::wait_until([&] { return log.opened(); }, "bsvnet to open its socket"));
    auto until = [&](const char *part, const char *what) {
        return kp_test::wait_until(
            [&] {
                (void)log.log(LOG_INFO | LOG_F_BSVNET, "a record");
                return !log.lines_with(part).empty();
            },
            what);
    };
    ASSERT_TRUE(until("does not take lines", "the line that says it is down"));
    UdpReceiver rx;
    close(rx.fd);
    rx.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(u16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx.fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_TRUE(until("takes them again", "the line that says it takes them again"));
    EXPECT_EQ(message_of(rx.next()), "a record");
    log.exit();
    const std::vector<std::string> down = log.lines_with("does not take lines");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_NE(down[0].find("] log the BSV receiver [" + url +
                           "/] does not take lines (Connection refused): they are dropped and "
                           "counted until it does again"),
              std::string::npos)
        << down[0];
    const std::vector<std::string> again = log.lines_with("takes them again");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(std::regex_search(again[0], std::regex("\\] log [1-9]\\d* log lines? lost: the BSV "
                                                       "receiver \\[[^\\]]+\\] did not take them "
                                                       "\\(Connection refused\\); it takes them "
                                                       "again$")))
        << again[0];
}

// A start sends one packet: a receiver that is down refuses it after it
// went, and no later send finds that out. The close does: the packet is
// counted in the log file.
TEST_F(BsvStream, TheOnlyPacketARefusingReceiverGotIsCountedAtTheClose)
{
    const std::string url = url_of_nobody();
    kp_test::TempDir dir("bsvlog");
    BsvLog log(dir.path() + "/live.log");
    ASSERT_EQ(log_bsv_udp_open(log.sink, url.c_str()), 0);
    ASSERT_TRUE(kp_test::wait_until([&] { return log.opened(); }, "bsvnet to open its socket"));
    ASSERT_GT(log.log(LOG_INFO | LOG_F_BSVNET, "the start's record"), 0);
    // The refusal has come back once the socket holds an error.
    ASSERT_TRUE(kp_test::wait_until(
        [&] {
            std::lock_guard<std::mutex> g(log.sink->mu);
            pollfd p = {os_socket_fd(log.sink->udp), 0, 0};
            return poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
        },
        "the receiver's refusal"));
    log.exit();
    const std::vector<std::string> lost = log.lines_with("lost");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NE(lost[0].find("] log 1 log line lost: the BSV receiver [" + url +
                           "/] did not take them (Connection refused)"),
              std::string::npos)
        << lost[0];
}

TEST_F(BsvStream, FailedOpenDropsTheKeptPacketAndLaterOnes)
{
    log_bsv_set_open_fn([](const char *, int) -> os_socket_t { return 0; });
    BsvLog log;
    ASSERT_EQ(log_bsv_udp_open(log.sink, "udp://127.0.0.1:9"), 0);
    ASSERT_TRUE(kp_test::wait_until([&] { return log.opened(); }, "bsvnet to give up"));
    std::lock_guard<std::mutex> g(log.sink->mu);
    EXPECT_EQ(log.sink->udp, 0u);
    EXPECT_EQ(log.sink->pending_len, 0u);
}

// The logger stops while "bsvnet" is still held in its open for longer
// than close waits: the thread is let go and must not touch the freed sink;
// it closes the socket it got. (Under ASan a write into the sink fails.)
TEST_F(BsvStream, StopWhileTheThreadIsStuckInItsOpen)
{
    gate();
    gate_.use_pair = true;
    BsvLog log;
    ASSERT_EQ(log_bsv_udp_open(log.sink, "udp://127.0.0.1:9"), 0);
    ASSERT_TRUE(wait_entered());
    ASSERT_GT(log.log(LOG_INFO | LOG_F_BSVNET, "kept"), 0);
    log.exit();
    release();
    // The thread closes its socket unused: its peer reads the end at once.
    int peer;
    ASSERT_TRUE(kp_test::wait_until(
        [&] {
            std::lock_guard<std::mutex> g(gate_.mu);
            return (peer = gate_.socket_peer) >= 0;
        },
        "the socket to be handed out"));
    pollfd p = {peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, int(kp_test::kWaitLimit.count())), 1);
    char b[16];
    EXPECT_EQ(recv(peer, b, sizeof(b), 0), 0);
    close(peer);
}

// The same stop while the open finishes at about the same moment, many
// times, with other threads sending marked messages all along.
TEST_F(BsvStream, CloseRacesTheThreadAndOtherLoggers)
{
    UdpReceiver rx;
    log_ctx_t *other = log_ctx_new();
    ASSERT_NE(other, nullptr);
    other->shell_on = 0;
    ASSERT_EQ(bsv_log_attach(), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int i = 0; i < 3; ++i)
        loggers.emplace_back([&] {
            while (!stop.load())
                (void)log_write(other, LOG_INFO | LOG_F_BSVNET, "bsvtest", __FILE__, __LINE__, "fn",
                                "%s", "busy");
        });
    for (int i = 0; i < 40; ++i) {
        log_bsv_sink_t *s = log_bsv_new();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(log_bsv_udp_open(s, rx.url().c_str()), 0);
        if (i % 2) {
            ASSERT_TRUE(kp_test::wait_until(
                [&] {
                    std::lock_guard<std::mutex> g(s->mu);
                    return !s->opening;
                },
                "bsvnet to open"));
        }
        log_bsv_free(s);
    }
    stop = true;
    for (std::thread &t : loggers)
        t.join();
    log2_exit(other);
    // Packets did flow while the sinks were open.
    EXPECT_TRUE(rx.ready(0));
}

TEST_F(BsvStream, UnparsableUrlIsRefusedWithoutItsPassword)
{
    BsvLog log;
    LogCapture cap;
    EXPECT_EQ(log_bsv_udp_open(log.sink, "udp://eve:pw7secret@127.0.0.1:0"), -1);
    EXPECT_TRUE(cap.contains(7, "bsv", "url_parser")) << cap.size();
    EXPECT_FALSE(cap.contains("pw7secret"));
    std::lock_guard<std::mutex> g(log.sink->mu);
    EXPECT_EQ(log.sink->thread, nullptr);
}

} // namespace
