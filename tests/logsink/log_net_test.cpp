// The syslog sender against receivers of the test's own on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "liblog/log_ctx.h"
#include "liblogsink/log_file.h"
#include "liblogsink/log_net.h"
#include "libpal/basic/pl_time.h"
#include "support/log_capture.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

constexpr int k_recv_ms = 10000;

// A loopback socket bound to a free port (or `port`).
int bound_socket(int type, u16 port = 0)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

u16 port_of(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    (void)getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    return ntohs(a.sin_port);
}

bool readable(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

struct UdpReceiver {
    int fd = bound_socket(SOCK_DGRAM);
    ~UdpReceiver() { close(fd); }
    u16 port() const { return port_of(fd); }
    // One datagram; "" after the wait ran out.
    std::string next()
    {
        if (!readable(fd, k_recv_ms))
            return "";
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }
};

// Accepts one sender at a time; frames are NUL-ended on the stream.
struct TcpReceiver {
    int lfd = -1;
    int cfd = -1;
    std::string buf;
    explicit TcpReceiver(u16 port = 0)
    {
        lfd = bound_socket(SOCK_STREAM, port);
        if (lfd >= 0)
            (void)listen(lfd, 4);
    }
    ~TcpReceiver() { stop(); }
    void stop()
    {
        if (cfd >= 0)
            close(cfd);
        if (lfd >= 0)
            close(lfd);
        cfd = lfd = -1;
    }
    u16 port() const { return port_of(lfd); }
    // The next frame with its NUL; "" after the wait ran out.
    std::string next()
    {
        for (;;) {
            const size_t end = buf.find('\0');
            if (end != std::string::npos) {
                std::string f = buf.substr(0, end + 1);
                buf.erase(0, end + 1);
                return f;
            }
            if (cfd < 0) {
                if (!readable(lfd, k_recv_ms))
                    return "";
                cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (cfd < 0)
                    return "";
            }
            if (!readable(cfd, k_recv_ms))
                return "";
            char b[4096];
            const ssize_t n = recv(cfd, b, sizeof(b), 0);
            if (n <= 0)
                return "";
            buf.append(b, size_t(n));
        }
    }
};

// Standard error of this process into a file for the scope.
class StderrCapture
{
  public:
    StderrCapture()
    {
        fflush(stderr);
        saved_ = dup(2);
        const int fd =
            open((dir_ / "stderr").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text()
    {
        restore();
        return kp_test::read_file((dir_ / "stderr"));
    }
    // What was written so far; the capture goes on.
    std::string peek() { return kp_test::read_file((dir_ / "stderr")); }

  private:
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    kp_test::TempDir dir_{"stderr"};
    int saved_ = -1;
};

// A context of its own with the syslog row, console off; with a log file,
// the file row first (as a daemon's start adds it), so that the syslog
// row's last lines reach the file when the context stops.
struct SyslogLog {
    log_ctx_t *ctx = log_ctx_new();
    log_net_sink_t *sink = nullptr;
    std::string file;
    explicit SyslogLog(u32 flags = 0, const std::string &log_file = "")
    {
        if (!ctx)
            return;
        ctx->shell_on = 0;
        ctx->syslog_on = 1;
        ctx->flags = flags;
        ctx->level = 8;
        if (!log_file.empty()) {
            log_file_sink_t *f = log_file_attach(ctx);
            if (f && log_file_open(f, log_file.c_str()) == 0)
                ctx->file_on = 1;
            file = log_file;
        }
        sink = log_net_attach(ctx);
    }
    ~SyslogLog() { exit(); }
    void exit()
    {
        if (ctx)
            log2_exit(ctx);
        ctx = nullptr;
    }
    int log(u32 level, const char *fmt, const char *text)
    {
        return log_write(ctx, level, "nettag", __FILE__, __LINE__, "fn", fmt, text);
    }
    // The log file's lines that hold `part`.
    std::vector<std::string> lines_with(const std::string &part) const
    {
        return kp_test::lines_with(file, part);
    }
};

// The log file's lines about a syslog receiver, after the file's prefix
// ("... WARN  <pid> --- [thread] log ").
std::regex note_re(const std::string &body)
{
    return std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} WARN  \d+ --- \[[^\]]+\] log )" +
                      body);
}

// Short times for what the file is told, restored at the end of the scope.
struct QuickNotes {
    QuickNotes(u32 quiet_ms, u32 settle_ms, u32 count_ms)
    {
        log_net_set_times(quiet_ms, settle_ms, count_ms);
    }
    ~QuickNotes() { log_net_set_times(5000, 2000, 60000); }
};

std::string host_name()
{
    char h[256] = {};
    gethostname(h, sizeof(h) - 1);
    std::string s(h);
    return s.empty() || s == "(none)" ? "unknown" : s.substr(0, 32);
}

// The frame: "<prio>Mmm dd hh:mm:ss host tag[pid]: body" and the NUL.
void expect_frame(const std::string &f, int prio, const std::string &body)
{
    ASSERT_FALSE(f.empty()) << "no frame arrived";
    ASSERT_EQ(f.back(), '\0');
    const std::regex re("<(\\d+)>([A-Z][a-z]{2} [ 123]\\d \\d\\d:\\d\\d:\\d\\d) (\\S+) "
                        "nettag\\[(\\d+)\\]: ([^]*)");
    std::smatch m;
    const std::string text = f.substr(0, f.size() - 1);
    ASSERT_TRUE(std::regex_match(text, m, re)) << text;
    EXPECT_EQ(std::stoi(m[1]), prio);
    EXPECT_EQ(m[3].str(), host_name());
    EXPECT_EQ(std::stoi(m[4]), int(getpid()));
    EXPECT_EQ(m[5].str(), body);
}

struct prio_case_t {
    u32 level;
    int prio;
};

class SyslogPriority : public ::testing::TestWithParam<prio_case_t>
{
};

TEST_P(SyslogPriority, UdpReceiverGetsTheBsdFrameWithItsNul)
{
    UdpReceiver rx;
    SyslogLog log;
    ASSERT_EQ(log_net_open(log.sink, ("udp://127.0.0.1:" + std::to_string(rx.port())).c_str()), 0);
    ASSERT_GT(log.log(GetParam().level, "%s", "hello syslog"), 0);
    expect_frame(rx.next(), GetParam().prio, "hello syslog\n");
}

INSTANTIATE_TEST_SUITE_P(Levels, SyslogPriority,
                         ::testing::Values(prio_case_t{LOG_WARN, 12}, prio_case_t{LOG_VERB, 15},
                                           prio_case_t{LOG_ERR, 11},
                                           prio_case_t{LOG_CRIT | LOG_F_NOEXIT, 10},
                                           prio_case_t{LOG_INFO, 14}));

struct skip_case_t {
    u32 flags;
    const char *body; // "%t": "[tid] "
};

class SyslogTimeSkip : public ::testing::TestWithParam<skip_case_t>
{
};

// Only the time prefix goes; what follows it stays.
TEST_P(SyslogTimeSkip, TimePrefixIsLeftOut)
{
    UdpReceiver rx;
    SyslogLog log(GetParam().flags);
    ASSERT_EQ(log_net_open(log.sink, ("udp://127.0.0.1:" + std::to_string(rx.port())).c_str()), 0);
    ASSERT_GT(log.log(LOG_WARN, "%s", "after the time"), 0);
    std::string body = GetParam().body;
    const size_t t = body.find("%t");
    if (t != std::string::npos)
        body.replace(t, 2, "[" + std::to_string(syscall(SYS_gettid)) + "] ");
    expect_frame(rx.next(), 12, body);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, SyslogTimeSkip,
    ::testing::Values(skip_case_t{LOG_PF_TIME, "after the time\n"},
                      skip_case_t{LOG_PF_TIME_MS, "after the time\n"},
                      skip_case_t{LOG_PF_TIME | LOG_PF_TID, "%tafter the time\n"},
                      skip_case_t{LOG_PF_TIME_MS | LOG_PF_TID, "%tafter the time\n"},
                      skip_case_t{LOG_PF_TID, "%tafter the time\n"}));

TEST(Syslog, LongMessageIsCutTo800Characters)
{
    UdpReceiver rx;
    SyslogLog log;
    ASSERT_EQ(log_net_open(log.sink, ("udp://127.0.0.1:" + std::to_string(rx.port())).c_str()), 0);
    const std::string text(2000, 'x');
    ASSERT_GT(log.log(LOG_WARN, "%s", text.c_str()), 0);
    expect_frame(rx.next(), 12, std::string(800, 'x'));
}

TEST(Syslog, TcpWithAnExplicitPortStreamsEveryFrameOnOneConnection)
{
    TcpReceiver rx;
    ASSERT_GE(rx.lfd, 0);
    SyslogLog log;
    ASSERT_EQ(log_net_open(log.sink, ("tcp://127.0.0.1:" + std::to_string(rx.port())).c_str()), 0);
    EXPECT_EQ(log.sink->transport, LOG_NET_TRANSPORT_TCP);
    EXPECT_EQ(log.sink->port, rx.port());
    ASSERT_GT(log.log(LOG_WARN, "%s", "one"), 0);
    ASSERT_GT(log.log(LOG_ERR, "%s", "two"), 0);
    expect_frame(rx.next(), 12, "one\n");
    expect_frame(rx.next(), 11, "two\n");
}

// The receiver goes away and comes back on the same port: the next message
// arrives on a new connection.
TEST(Syslog, TcpReconnectsAfterTheReceiverRestarts)
{
    auto rx = std::make_unique<TcpReceiver>();
    ASSERT_GE(rx->lfd, 0);
    const u16 port = rx->port();
    SyslogLog log;
    ASSERT_EQ(log_net_open(log.sink, ("tcp://127.0.0.1:" + std::to_string(port)).c_str()), 0);
    ASSERT_GT(log.log(LOG_WARN, "%s", "before"), 0);
    expect_frame(rx->next(), 12, "before\n");
    rx.reset();
    rx = std::make_unique<TcpReceiver>(port);
    ASSERT_GE(rx->lfd, 0);
    ASSERT_GT(log.log(LOG_WARN, "%s", "after"), 0);
    expect_frame(rx->next(), 12, "after\n");
}

// A port that is bound but not listening refuses every connect. Without a
// context to log to, the receiver's lines go to standard error, without
// the credentials.
TEST(Syslog, NobodyListeningIsSaidOnStandardErrorWithoutTheCredentials)
{
    const int fd = bound_socket(SOCK_STREAM);
    ASSERT_GE(fd, 0);
    const std::string port = std::to_string(port_of(fd));
    log_net_sink_t *s = log_net_new();
    ASSERT_NE(s, nullptr);
    const char line[] = "hh:mm:ss refused\n";
    std::string err;
    {
        StderrCapture cap;
        ASSERT_EQ(log_net_open(s, ("tcp://alice:s3cret@127.0.0.1:" + port).c_str()), 0);
        for (int i = 0; i < 3; i++)
            EXPECT_GT(syslog_write(s, LOG_WARN, "nettag", line, sizeof(line) - 1), 0);
        EXPECT_TRUE(kp_test::wait_until([&] { return cap.peek().find('\n') != std::string::npos; },
                                        "the receiver's line"));
        log_net_free(s);
        err = cap.text();
    }
    EXPECT_EQ(err, "the syslog receiver [tcp://alice@127.0.0.1:" + port +
                       "/] does not take lines (failed to connect to 127.0.0.1 port " + port +
                       ": Connection refused): they are dropped and counted until it does again\n"
                       "3 log lines lost: the syslog receiver [tcp://alice@127.0.0.1:" +
                       port + "/] did not take them (failed to connect to 127.0.0.1 port " + port +
                       ": Connection refused)\n");
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    close(fd);
}

// The lines lost that the log file counted, all its counts together.
u64 lost_in(const SyslogLog &log)
{
    u64 n = 0;
    const std::regex count(".* log (\\d+) log lines? lost: the syslog receiver .*");
    for (const std::string &l : log.lines_with(" lost: the syslog receiver ")) {
        std::smatch m;
        if (std::regex_match(l, m, count))
            n += std::stoull(m[1]);
    }
    return n;
}

// A receiver whose name does not resolve: said once, in whole lines, once
// the opener had its time to say it; not at all when a check at the start
// said it. Every line lost is counted once.
TEST(Syslog, AReceiverThatDoesNotResolveIsSaidOnceInWholeLines)
{
    QuickNotes quick(300, 0, 200);
    const std::string url = "udp://no.such.host.invalid:514";
    const std::regex down = note_re(
        "the syslog receiver \\[udp://no\\.such\\.host\\.invalid:514/\\] does not take lines "
        "\\(failed to resolve name no\\.such\\.host\\.invalid port 514 \\([^)]+\\)\\): they "
        "are dropped and counted until it does again");
    for (const bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "said at the start" : "not checked");
        kp_test::TempDir dir("lognet");
        SyslogLog log(0, dir.path() + "/live.log");
        ASSERT_EQ(log_net_open(log.sink, url.c_str()), 0);
        char why[256] = "";
        if (checked) {
            EXPECT_EQ(log_net_resolve(log.sink, why, sizeof(why)), -1);
            EXPECT_EQ(
                std::string(why).rfind("failed to resolve name no.such.host.invalid port 514 (", 0),
                0u)
                << why;
        }
        // More than its queue holds: lines are dropped, not only kept.
        const std::string text(200, 'x');
        const int lines = 400;
        for (int i = 0; i < lines; i++)
            (void)log.log(LOG_WARN, "%s", text.c_str());
        // Past the opener's time: the line that says so, or a count of the
        // lines lost when the start said it.
        ASSERT_TRUE(kp_test::wait_until(
            [&] { return !log.lines_with(checked ? " lost: " : "does not take lines").empty(); },
            "the receiver's line"));
        for (int i = 0; i < 3; i++)
            (void)log.log(LOG_WARN, "%s", "y");
        log.exit();
        const std::vector<std::string> said = log.lines_with("does not take lines");
        ASSERT_EQ(said.size(), checked ? 0u : 1u);
        if (!checked) {
            EXPECT_TRUE(std::regex_match(said[0], down)) << said[0];
        }
        // Each line lost once, dropped or still queued at the stop.
        EXPECT_EQ(lost_in(log), u64(lines + 3));
    }
}

TEST(Syslog, AReceiverOnAnAddressResolves)
{
    UdpReceiver rx;
    SyslogLog log;
    ASSERT_EQ(log_net_open(log.sink, ("udp://127.0.0.1:" + std::to_string(rx.port())).c_str()), 0);
    char why[256] = "";
    EXPECT_EQ(log_net_resolve(log.sink, why, sizeof(why)), 0) << why;
    ASSERT_GT(log.log(LOG_WARN, "%s", "sent"), 0);
    expect_frame(rx.next(), 12, "sent\n");
}

// What a receiver's URL must be before a sink is given it: syslog takes
// udp and tcp, the BSV stream udp and udps; another scheme would be sent
// some other way than it says.
TEST(Syslog, UrlJudgement)
{
    const std::string parse = "it does not read as scheme://host:port (a port from 1 to 65535, "
                              "an IPv6 address in brackets)";
    const std::string not_syslog = " is not udp:// or tcp://";
    const std::string not_bsv = " is not udp:// or udps://";
    struct {
        const char *url;
        std::string syslog; // why, "" for a URL that names a receiver
        std::string bsv;
    } cases[] = {
        {"udp://127.0.0.1:514", "", ""},
        {"tcp://[::1]:601", "", "tcp://" + not_bsv},
        {"TCP://127.0.0.1", "", "TCP://" + not_bsv},
        {"udps://127.0.0.1:41514", "udps://" + not_syslog, ""},
        {"UDPS://127.0.0.1", "UDPS://" + not_syslog, ""},
        {"bogus://127.0.0.1:41514", "bogus://" + not_syslog, "bogus://" + not_bsv},
        {"http://127.0.0.1:8080", "http://" + not_syslog, "http://" + not_bsv},
        {"udp://logs.example", "", ""},
        {"udp://ops:pw@127.0.0.1", "", ""},
        {"udp://[bad", parse, parse},
        {"udp://127.0.0.1:70000", parse, parse},
        {"udp://127.0.0.1:5x", parse, parse},
        {"127.0.0.1:514", "it names no host", "it names no host"},
        {"udp://", "it names no host", "it names no host"},
        {"///saved", "it names no host", "it names no host"},
        {"", "it names no host", "it names no host"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        for (const auto &[kind, want] : {std::pair<u32, std::string>{LOG_NET_URL_SYSLOG, c.syslog},
                                         {LOG_NET_URL_BSV, c.bsv}}) {
            char why[256] = "";
            EXPECT_EQ(log_net_url_judge(c.url, kind, why, sizeof(why)), want.empty() ? 0 : -1)
                << kind;
            EXPECT_EQ(why, want) << kind;
        }
    }
}

// A scheme syslog does not take is refused at open: nothing is sent, and
// above all not as a datagram.
TEST(Syslog, UnknownSchemeIsRefusedAndSendsNothing)
{
    UdpReceiver rx;
    SyslogLog log;
    {
        LogCapture cap;
        EXPECT_EQ(
            log_net_open(log.sink, ("bogus://127.0.0.1:" + std::to_string(rx.port())).c_str()), -1);
        EXPECT_TRUE(cap.contains(7, "tag", "is not udp:// or tcp://")) << cap.size();
    }
    EXPECT_EQ(log.sink->state, u32(LOG_NET_CLOSED));
    ASSERT_GT(log.log(LOG_WARN, "%s", "not sent"), 0);
    EXPECT_FALSE(readable(rx.fd, 200));
}

// Without a port each scheme takes its standard one, by number: tcp 601
// (syslog-conn, which the services table may lack), udp 514. Receivers on
// those ports need the rights to bind them and the ports free.
TEST(Syslog, WithoutPortTheSchemesStandardPortIsUsed)
{
    {
        SCOPED_TRACE("tcp");
        TcpReceiver rx(601);
        SyslogLog log;
        ASSERT_EQ(log_net_open(log.sink, "tcp://127.0.0.1"), 0);
        EXPECT_EQ(log.sink->port, 601u);
        EXPECT_EQ(log.sink->transport, u32(LOG_NET_TRANSPORT_TCP));
        if (rx.lfd < 0) {
            GTEST_LOG_(INFO) << "port 601 is taken or needs rights: the send is not checked";
        } else {
            ASSERT_GT(log.log(LOG_WARN, "%s", "to 601"), 0);
            expect_frame(rx.next(), 12, "to 601\n");
        }
    }
    {
        SCOPED_TRACE("udp");
        UdpReceiver rx;
        close(rx.fd);
        rx.fd = bound_socket(SOCK_DGRAM, 514);
        SyslogLog log;
        ASSERT_EQ(log_net_open(log.sink, "udp://127.0.0.1"), 0);
        EXPECT_EQ(log.sink->port, 514u);
        EXPECT_EQ(log.sink->transport, u32(LOG_NET_TRANSPORT_UDP));
        if (rx.fd < 0) {
            GTEST_LOG_(INFO) << "port 514 is taken or needs rights: the send is not checked";
        } else {
            ASSERT_GT(log.log(LOG_WARN, "%s", "to 514"), 0);
            expect_frame(rx.next(), 12, "to 514\n");
        }
    }
}

// The context's switch decides whether lines reach the sender.
TEST(Syslog, RowSendsOnlyWhileSyslogIsOn)
{
    UdpReceiver rx;
    SyslogLog log;
    ASSERT_EQ(log_net_open(log.sink, ("udp://127.0.0.1:" + std::to_string(rx.port())).c_str()), 0);
    log.ctx->syslog_on = 0;
    ASSERT_GT(log.log(LOG_WARN, "%s", "off"), 0);
    log.ctx->syslog_on = 1;
    ASSERT_GT(log.log(LOG_WARN, "%s", "on"), 0);
    expect_frame(rx.next(), 12, "on\n");
}

TEST(Syslog, ClosedOrUnparsableSinkSendsNothing)
{
    UdpReceiver rx;
    log_net_sink_t *s = log_net_new();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(syslog_write(s, LOG_WARN, "nettag", "x\n", 2), 0);
    {
        LogCapture cap;
        // A port out of range does not parse; the password stays out of the log.
        EXPECT_EQ(log_net_open(s, "udp://bob:pw9secret@127.0.0.1:70000"), -1);
        EXPECT_TRUE(cap.contains(7, "tag", "url_parser")) << cap.size();
        EXPECT_FALSE(cap.contains("pw9secret"));
    }
    EXPECT_EQ(s->state, u32(LOG_NET_CLOSED));
    EXPECT_EQ(syslog_write(s, LOG_WARN, "nettag", "x\n", 2), 0);
    ASSERT_EQ(log_net_open(s, ("udp://127.0.0.1:" + std::to_string(rx.port())).c_str()), 0);
    EXPECT_EQ(s->state, u32(LOG_NET_CONFIGURED));
    EXPECT_GT(syslog_write(s, LOG_WARN, "nettag", "open\n", 5), 0);
    // The close lets what is queued go first.
    EXPECT_EQ(log_net_close(s), 0);
    EXPECT_EQ(s->state, u32(LOG_NET_CLOSED));
    EXPECT_EQ(syslog_write(s, LOG_WARN, "nettag", "closed\n", 7), 0);
    expect_frame(rx.next(), 12, "open\n");
    EXPECT_FALSE(readable(rx.fd, 0));
    log_net_free(s);
}

// A connect that hangs (the receiver's accept queue is full, so its SYNs
// are dropped) holds up no thread that logs: lines are queued at once, and
// a close gives them a second to go, not the connect's whole time-out.
TEST(Syslog, AConnectThatHangsHoldsUpNoLogger)
{
    const int lfd = bound_socket(SOCK_STREAM);
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_of(lfd));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Fill the queue.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        fillers.push_back(c);
    }
    log_net_sink_t *s = log_net_new();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(log_net_open(s, ("tcp://127.0.0.1:" + std::to_string(port_of(lfd))).c_str()), 0);
    // The old sender waited up to 2 s in each call here.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; i++)
        EXPECT_GT(syslog_write(s, LOG_WARN, "nettag", "queued\n", 7), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(log_net_close(s), 0);
    log_net_free(s);
    for (int c : fillers)
        close(c);
    close(lfd);
}

// A receiver that accepts and never reads, with a small receive buffer:
// every line is taken or dropped at once, the log file says once that the
// receiver stopped taking lines, and the close counts what was lost.
TEST(Syslog, AStuckReceiverDropsAndCountsWithoutHoldingUpTheLogger)
{
    const int lfd = bound_socket(SOCK_STREAM);
    ASSERT_GE(lfd, 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    kp_test::TempDir dir("lognet");
    SyslogLog log(0, dir.path() + "/live.log");
    const std::string port = std::to_string(port_of(lfd));
    ASSERT_EQ(log_net_open(log.sink, ("tcp://127.0.0.1:" + port).c_str()), 0);
    const std::string text(200, 'z');
    int dropped = 0;
    const int lines = 5000; // a megabyte: far more than the stream and the queue hold
    for (int i = 0; i < lines; i++) {
        const int rc = syslog_write(log.sink, LOG_WARN, "nettag", text.c_str(), u32(text.size()));
        ASSERT_NE(rc, 0);
        dropped += rc < 0;
    }
    EXPECT_GT(dropped, 0);
    ASSERT_TRUE(kp_test::wait_until([&] { return !log.lines_with("does not take lines").empty(); },
                                    "the line that says it stopped taking lines"));
    const int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    log.exit();
    const std::vector<std::string> said = log.lines_with("does not take lines");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        said[0], note_re("the syslog receiver \\[tcp://127\\.0\\.0\\.1:" + port +
                         "/\\] does not take lines \\(it does not read them as fast as they "
                         "come\\): they are dropped and counted until it does again")))
        << said[0];
    // Those dropped here, and those the close gave up on.
    EXPECT_GE(lost_in(log), u64(dropped));
    EXPECT_LT(lost_in(log), u64(lines));
    if (cfd >= 0)
        close(cfd);
    close(lfd);
}

// A receiver down, then up: said once each way, with the lines lost
// meanwhile counted; the lines after it is up reach it.
TEST(Syslog, AReceiverDownThenUpIsSaidOnceEachWay)
{
    QuickNotes quick(0, 300, 0);
    for (const char *scheme : {"tcp", "udp"}) {
        SCOPED_TRACE(scheme);
        const bool tcp = scheme[0] == 't';
        // TCP: the port bound, not listening, refuses connects. UDP: nothing
        // at the port refuses datagrams.
        int fd = bound_socket(tcp ? SOCK_STREAM : SOCK_DGRAM);
        ASSERT_GE(fd, 0);
        const u16 port = port_of(fd);
        if (!tcp)
            close(fd);
        kp_test::TempDir dir("lognet");
        SyslogLog log(0, dir.path() + "/live.log");
        const std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(log_net_open(log.sink, url.c_str()), 0);
        auto until = [&](const char *part, const char *what) {
            return kp_test::wait_until(
                [&] {
                    (void)log.log(LOG_WARN, "%s", "a line");
                    return !log.lines_with(part).empty();
                },
                what);
        };
        ASSERT_TRUE(until("does not take lines", "the line that says it is down"));
        // More than the queue holds while it is down: some are lost.
        const std::string text(200, 'x');
        for (int i = 0; i < 400; i++)
            (void)log.log(LOG_WARN, "%s", text.c_str());
        std::unique_ptr<TcpReceiver> trx;
        std::unique_ptr<UdpReceiver> urx;
        if (tcp) {
            ASSERT_EQ(listen(fd, 4), 0);
            trx = std::make_unique<TcpReceiver>();
            close(trx->lfd);
            trx->lfd = fd;
        } else {
            urx = std::make_unique<UdpReceiver>();
            close(urx->fd);
            urx->fd = bound_socket(SOCK_DGRAM, port);
            ASSERT_GE(urx->fd, 0);
        }
        ASSERT_TRUE(until("takes them again", "the line that says it takes lines again"));
        ASSERT_GT(log.log(LOG_WARN, "%s", "after"), 0);
        // The receiver gets lines again, "after" among them.
        ASSERT_TRUE(kp_test::wait_until(
            [&] {
                const std::string f = tcp ? trx->next() : urx->next();
                return f.empty() || f.find("after\n") != std::string::npos;
            },
            "the line after it came back"));
        log.exit();
        EXPECT_EQ(log.lines_with("does not take lines").size(), 1u);
        const std::vector<std::string> again = log.lines_with("takes them again");
        ASSERT_EQ(again.size(), 1u);
        EXPECT_TRUE(std::regex_match(
            again[0], note_re("\\d+ log lines? lost: the syslog receiver \\[" +
                              std::string(scheme) + "://127\\.0\\.0\\.1:" + std::to_string(port) +
                              "/\\] did not take them \\([^)]+\\); it takes them again")))
            << again[0];
    }
}

// The ids of this process's threads whose name begins with `name`.
std::set<std::string> threads_named(const std::string &name)
{
    std::set<std::string> ids;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm.compare(0, name.size(), name) == 0)
            ids.insert(e.path().filename().string());
    }
    return ids;
}

// Those of `now` that `before` lacks (a sender of an earlier test may end
// meanwhile).
std::set<std::string> new_ones(const std::set<std::string> &before,
                               const std::set<std::string> &now)
{
    std::set<std::string> out;
    for (const std::string &id : now)
        if (!before.count(id))
            out.insert(id);
    return out;
}

// Opening a receiver starts no thread (a program forks after it opens its
// outputs); the first line does.
TEST(Syslog, TheOpenStartsNoThreadTheFirstLineDoes)
{
    UdpReceiver rx;
    SyslogLog log;
    const std::set<std::string> before = threads_named("syslognet");
    ASSERT_EQ(log_net_open(log.sink, ("udp://127.0.0.1:" + std::to_string(rx.port())).c_str()), 0);
    EXPECT_EQ(new_ones(before, threads_named("syslognet")).size(), 0u);
    ASSERT_GT(log.log(LOG_WARN, "%s", "the first"), 0);
    expect_frame(rx.next(), 12, "the first\n");
    EXPECT_EQ(new_ones(before, threads_named("syslognet")).size(), 1u);
    log.exit();
}

// The lines logged before the receiver opens, while they are kept for it,
// go first, in their order and with the time they were logged; what the
// bound leaves out is counted in a frame of its own.
TEST(Syslog, LinesKeptBeforeTheOpenGoFirst)
{
    {
        UdpReceiver rx;
        SyslogLog log;
        log.ctx->syslog_on = 0;
        log_net_keep_early(log.sink, LOG_NET_EARLY_MAX);
        for (int i = 0; i < 4; i++)
            ASSERT_GT(log.log(LOG_WARN, "start line %s", std::to_string(i).c_str()), 0);
        ASSERT_EQ(log_net_open(log.sink, ("udp://127.0.0.1:" + std::to_string(rx.port())).c_str()),
                  0);
        log.ctx->syslog_on = 1;
        ASSERT_GT(log.log(LOG_WARN, "%s", "serving"), 0);
        for (int i = 0; i < 4; i++)
            expect_frame(rx.next(), 12, "start line " + std::to_string(i) + "\n");
        expect_frame(rx.next(), 12, "serving\n");
    }
    // Room for two frames and a half.
    const std::string pid = std::to_string(getpid());
    const size_t frame = std::string("<12>Dec 17 15:47:18 ").size() + host_name().size() +
                         std::string(" nettag[").size() + pid.size() +
                         std::string("]: start line 0\n").size() + 1;
    UdpReceiver rx;
    SyslogLog log;
    log.ctx->syslog_on = 0;
    log_net_keep_early(log.sink, u32(frame * 5 / 2));
    for (int i = 0; i < 5; i++)
        ASSERT_GE(log.log(LOG_WARN, "start line %s", std::to_string(i).c_str()), 0);
    ASSERT_EQ(log_net_open(log.sink, ("udp://127.0.0.1:" + std::to_string(rx.port())).c_str()), 0);
    expect_frame(rx.next(), 12, "start line 0\n");
    expect_frame(rx.next(), 12, "start line 1\n");
    const std::string note = rx.next();
    EXPECT_NE(note.find("log[" + pid +
                        "]: 3 more lines logged before the syslog output opened are not sent (" +
                        std::to_string(frame * 5 / 2) + " bytes of them are kept)\n"),
              std::string::npos)
        << note;
    // Stopped: nothing kept any more, nothing sent from before.
    SyslogLog other;
    other.ctx->syslog_on = 0;
    log_net_keep_early(other.sink, LOG_NET_EARLY_MAX);
    ASSERT_GT(other.log(LOG_WARN, "%s", "dropped with the keeping"), 0);
    log_net_keep_early(other.sink, 0);
    UdpReceiver rx2;
    ASSERT_EQ(log_net_open(other.sink, ("udp://127.0.0.1:" + std::to_string(rx2.port())).c_str()),
              0);
    other.ctx->syslog_on = 1;
    ASSERT_GT(other.log(LOG_WARN, "%s", "after"), 0);
    expect_frame(rx2.next(), 12, "after\n");
}

// Before a crit message ends the process, what is queued goes: the flush
// returns once the sender has handled all of it, and gives up at its time
// for a receiver that takes nothing.
TEST(Syslog, TheFlushWaitsForTheQueueWithinItsTime)
{
    UdpReceiver rx;
    const int big = 1 << 20;
    ASSERT_EQ(setsockopt(rx.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big)), 0);
    SyslogLog log;
    ASSERT_EQ(log_net_open(log.sink, ("udp://127.0.0.1:" + std::to_string(rx.port())).c_str()), 0);
    for (int i = 0; i < 200; i++)
        ASSERT_GT(log.log(LOG_WARN, "line %s", std::to_string(i).c_str()), 0);
    EXPECT_EQ(log_net_flush(log.sink, os_clock_ms() + 30000), 0);
    // All of them are at the receiver already.
    int got = 0;
    char buf[4096];
    while (recv(rx.fd, buf, sizeof(buf), MSG_DONTWAIT) > 0)
        got++;
    EXPECT_EQ(got, 200);
    log.exit();

    // A stream receiver that never reads: the queue cannot go.
    const int lfd = bound_socket(SOCK_STREAM);
    ASSERT_GE(lfd, 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    kp_test::TempDir dir("lognet");
    SyslogLog stuck(0, dir.path() + "/live.log");
    ASSERT_EQ(log_net_open(stuck.sink, ("tcp://127.0.0.1:" + std::to_string(port_of(lfd))).c_str()),
              0);
    const std::string text(200, 'z');
    for (int i = 0; i < 2000; i++)
        (void)stuck.log(LOG_WARN, "%s", text.c_str());
    // The stream and the queue full, whenever the sender ran.
    ASSERT_TRUE(kp_test::wait_until(
        [&] {
            (void)stuck.log(LOG_WARN, "%s", text.c_str());
            return !stuck.lines_with("does not take lines").empty();
        },
        "the line that says it stopped taking lines"));
    EXPECT_EQ(log_net_flush(stuck.sink, os_clock_ms() + 300), -1);
    stuck.exit();
    close(lfd);
}

// The log file's own troubles reach syslog, as the file cannot say them
// where it is read: that it cannot take lines, and that it takes them again.
TEST(Syslog, TheLogFilesTroublesAreSaidThere)
{
    UdpReceiver rx;
    kp_test::TempDir dir("lognet");
    const std::string path = dir.path() + "/live.log";
    SyslogLog log(0, path);
    ASSERT_EQ(log_net_open(log.sink, ("udp://127.0.0.1:" + std::to_string(rx.port())).c_str()), 0);
    ASSERT_GT(log.log(LOG_WARN, "%s", "written"), 0);
    expect_frame(rx.next(), 12, "written\n");
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    const sighandler_t was = signal(SIGXFSZ, SIG_IGN);
    const struct rlimit full = {rlim_t(kp_test::read_file(path).size()), saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    ASSERT_GT(log.log(LOG_WARN, "%s", "lost"), 0);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, was);
    // The line and the file's note, in the order of the logger's rows.
    const std::string pid = std::to_string(getpid());
    std::string two = rx.next() + rx.next();
    EXPECT_NE(two.find("nettag[" + pid + "]: lost\n"), std::string::npos) << two;
    EXPECT_NE(two.find("log[" + pid + "]: the log file [" + path +
                       "] cannot take lines (File too large): they are counted until it takes "
                       "them again\n"),
              std::string::npos)
        << two;
    ASSERT_GT(log.log(LOG_WARN, "%s", "written again"), 0);
    two = rx.next() + rx.next();
    EXPECT_NE(two.find("nettag[" + pid + "]: written again\n"), std::string::npos) << two;
    EXPECT_NE(two.find("log[" + pid + "]: the log file [" + path +
                       "] takes lines again: 1 log line was lost (File too large)\n"),
              std::string::npos)
        << two;
    log.exit();
}

} // namespace
