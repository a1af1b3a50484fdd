// The application frame opens the configuration's log outputs only for the
// instance that serves: a one-shot action or a start that check_instance
// refuses leaves the log file as it found it (tests/helpers/kp_test_app.cpp,
// started with posix_spawn).
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/spawn.h"
#include "support/test_util.h"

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

} // namespace
