// The application frame opens the configuration's log outputs only for the
// instance that serves: a one-shot action or a start that check_instance
// refuses leaves the log file as it found it (tests/helpers/kp_test_app.cpp,
// started with posix_spawn).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/spawn.h"
#include "support/test_util.h"
#include "support/wait.h"

namespace
{

using strings = std::vector<std::string>;

kp_test::run_result_t app(const strings &args)
{
    strings all{"env", "-u",           "KP_LOG_SH", "-u", "KP_TEST_APP_NO",
                "-u",  "KP_LOG_LEVEL", KP_TEST_APP};
    all.insert(all.end(), args.begin(), args.end());
    return kp_test::run(all);
}

TEST(AppFrameLog, OnlyTheServingInstanceOpensTheSectionsFile)
{
    kp_test::TempDir dir("frame_log");
    const std::string log = dir / "app.log";
    const std::string ini = dir / "app.ini";
    ASSERT_TRUE(kp_test::write_file(ini, "[log]\nlevel=dbg\nfile=" + log + "\n"));
    // Another instance seems to hold the port the check connects to.
    int port = 0;
    const int busy = kp_test::loopback_listen(0, &port);
    ASSERT_GE(busy, 0);
    const std::string old = "a line of the running instance\n";
    ASSERT_TRUE(kp_test::write_file(log, old));
    struct {
        const char *what;
        strings args;
        int code;
    } cases[] = {
        {"dump", {"-p"}, 0},
        {"shell line", {"-x", "echo"}, 0},
        {"command", {"-e", "help"}, 0},
        {"refused by the instance check", {"-s", "port=" + std::to_string(port)}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        strings args{"-q", "-s", "log_banner=1", "-c", ini};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const kp_test::run_result_t r = app(args);
        EXPECT_TRUE(r.exited(c.code)) << r.out;
        if (r.has("no logger set-up"))
            GTEST_SKIP() << "the test application has no logger set-up";
        EXPECT_EQ(kp_test::read_file(log), old);
    }
    close(busy);
    // The serving start empties it (mode "w") and logs the banner there.
    const kp_test::run_result_t r = app({"-q", "-s", "log_banner=1", "-c", ini});
    EXPECT_TRUE(r.exited(0)) << r.out;
    const std::string text = kp_test::read_file(log);
    EXPECT_EQ(text.find(old), std::string::npos) << text;
    EXPECT_NE(text.find("app_baner(): kpmo-test-linux-"), std::string::npos) << text;
}

// A crit message ends the process once every output has its line: the log
// file, the syslog receiver (its queue gets the time to go) and a terminal
// that nobody reads, which holds nothing up.
TEST(AppFrameLog, ACritMessageReachesEveryOutputBeforeTheEnd)
{
    kp_test::TempDir dir("frame_log");
    const std::string log = dir / "app.log";
    const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(rx, 0);
    sockaddr_in a = kp_test::loopback_addr(0);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr *>(&a), &len), 0);
    // Its terminal: a pipe that is full and that nobody reads.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    char fill[4096] = {};
    while (write(p[1], fill, sizeof(fill)) > 0) {
    }
    fcntl(p[1], F_SETFL, 0);
    kp_test::spawn_opts_t o;
    o.out_fd = p[1];
    // Its standard error alone: what the test application prints on
    // standard output of its own goes to /dev/null.
    const pid_t pid = kp_test::spawn(
        {"env", "-u", "KP_LOG_LEVEL", "sh", "-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null", KP_TEST_APP,
         "-q", "-o", log, "-n", "udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "-s",
         "crit=out of memory. Bailing out"},
        o);
    close(p[1]);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(kp_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                    "the end of the process"));
    close(p[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string text = kp_test::read_file(log);
    EXPECT_NE(text.find(" CRIT  "), std::string::npos) << text;
    EXPECT_NE(text.find("out of memory. Bailing out\n"), std::string::npos) << text;
    // Every datagram that came: the crit line among them.
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = recv(rx, buf, sizeof(buf), MSG_DONTWAIT)) > 0;)
        got.append(buf, size_t(n));
    close(rx);
    EXPECT_NE(got.find("out of memory. Bailing out\n"), std::string::npos) << got;
}

} // namespace
