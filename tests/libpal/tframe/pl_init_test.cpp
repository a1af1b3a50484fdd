#include "libpal/tframe/pl_init.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "liblog/log.h"
#include "libpal/basic/pl_sys.h"
#include "libpal/basic/pl_time.h"
#include "libpal/memory/mem_util.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_thread_name.h"
#include "libpal/os/pl_file.h"
#include "libpal/vfile/kpfile.h"
#include "support/child_check.h"
#include "support/test_util.h"

namespace
{

bool sigpipe_ignored()
{
    struct sigaction sa;
    return sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

std::string bare_tid()
{
    return std::to_string(os_gettid());
}

std::string name_get()
{
    char buf[256];
    return os_thread_name_get(buf, sizeof(buf));
}

// The test binary's main has run pl_init: every layer it starts is usable.
TEST(PlInit, EveryLayerIsStartedInOrder)
{
    EXPECT_TRUE(sigpipe_ignored());
    EXPECT_EQ(g_mem_pagesize, sysconf(_SC_PAGESIZE));
    ASSERT_NE(g_pl_stdin, nullptr);
    ASSERT_NE(g_pl_stdout, nullptr);
    ASSERT_NE(g_pl_stderr, nullptr);
    EXPECT_EQ(pl_fd2file(0), g_pl_stdin);
    EXPECT_EQ(pl_fd2file(1), g_pl_stdout);
    EXPECT_EQ(pl_fd2file(2), g_pl_stderr);
    // The streams were opened after the descriptor table, over its handles.
    ASSERT_NE(kp_stdin, nullptr);
    ASSERT_NE(kp_stdout, nullptr);
    ASSERT_NE(kp_stderr, nullptr);
    EXPECT_EQ(kp_stdin->handle, g_pl_stdin);
    EXPECT_EQ(kp_stdout->handle, g_pl_stdout);
    EXPECT_EQ(kp_stderr->handle, g_pl_stderr);
    EXPECT_EQ(g_app.sys_filled, 1u);
}

TEST(PlInit, SecondStartDoesNothing)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        signal(SIGPIPE, SIG_DFL);
        snprintf(g_app.hostname, sizeof(g_app.hostname), "changed");
        kpfile_t *out = kp_stdout;
        CK(pl_init() == 0);
        CK(!sigpipe_ignored());
        CK(std::string(g_app.hostname) == "changed");
        CK(kp_stdout == out);
    });
}

TEST(PlInit, DescriptorRebindingReachesTheStream)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        // Made and removed in the child, which runs this test body anew.
        kp_test::TempDir dir("plinit");
        const std::string path = dir / "out";
        const int fd = pl_open(path.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC);
        CK(fd > 2);
        CK(pl_dup2(fd, 1) == 1);
        CK(kp_stdout->handle == pl_fd2file(1));
        CK(kpputs("to the file", kp_stdout) == 0);
        CK(kpflush(kp_stdout) == 0);
        CK(kp_test::read_file(path) == "to the file\n");
    });
}

TEST(PlExit, StopsOnceAndForGood)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        CK(os_thread_name_set("main") == 0);
        CK(pl_exit() == 0);
        CK(kp_stdin == nullptr && kp_stdout == nullptr && kp_stderr == nullptr);
        CK(g_pl_stdin == nullptr && g_pl_stdout == nullptr && g_pl_stderr == nullptr);
        CK(log_ctx_get(nullptr) == nullptr); // the logger is closed
        CK(LOGE("after the stop") == -1);
        // Thread names fall back to the bare id.
        CK(name_get() == bare_tid());
        CK(os_thread_name_set("late") == -1);
        // A second stop frees nothing twice; a start after the stop does
        // not start again.
        CK(pl_exit() == 0);
        CK(pl_init() == 0);
        CK(kp_stdout == nullptr && g_pl_stdout == nullptr);
        // The process's own descriptors stay open for whatever comes last.
        CK(write(2, "", 0) == 0);
    });
}

// A thread that outlives pl_exit keeps asking for and setting its name.
TEST(PlExit, StragglerThreadNamesFallBackSafely)
{
    kp_test::in_fresh_process([](kp_test::Fails &fails) {
        std::atomic<bool> stop{false};
        std::atomic<u64> rounds{0};
        std::atomic<int> last_set{0};
        std::string last_name;
        std::thread t([&] {
            os_thread_name_set("straggler");
            while (!stop.load()) {
                char buf[64];
                os_thread_name_get(buf, sizeof(buf));
                last_set = os_thread_name_set("straggler");
                rounds++;
            }
            last_name = name_get() + " " + bare_tid();
        });
        auto wait_rounds = [&](u64 n) {
            const u64 deadline = os_clock_ms() + 30000;
            while (rounds.load() < n)
                if (os_clock_ms() > deadline)
                    return false;
            return true;
        };
        CK(wait_rounds(10));
        CK(pl_exit() == 0);
        const u64 seen = rounds.load();
        CK(wait_rounds(seen + 10));
        stop = true;
        t.join();
        CK(last_set == -1);
        const size_t blank = last_name.find(' ');
        CK(blank != std::string::npos && last_name.substr(0, blank) == last_name.substr(blank + 1));
    });
}

// ---------------------------------------------------------------------------
// System identity.

TEST(SysId, ArchitectureIsTheBuilds)
{
    EXPECT_STREQ(g_app.os_name, "linux");
    EXPECT_EQ(g_app.os_id, 2);
#if defined(__x86_64__)
    EXPECT_STREQ(g_app.arch_name, "x64");
    EXPECT_EQ(g_app.arch_id, 2);
#endif
    EXPECT_STRNE(g_app.arch_name, "powerpc");
}

TEST(SysId, HostNameIsTheSystems)
{
    char want[256] = "";
    ASSERT_EQ(gethostname(want, sizeof(want)), 0);
    if (want[0] == '\0' || strcmp(want, "(none)") == 0)
        strcpy(want, "none");
    EXPECT_STREQ(g_app.hostname, want);
}

TEST(SysId, BootTimeMatchesTheKernels)
{
    std::ifstream stat("/proc/stat");
    std::string key;
    long long btime = -1;
    while (stat >> key)
        if (key == "btime") {
            stat >> btime;
            break;
        }
    ASSERT_GT(btime, 0);
    EXPECT_NEAR(double(g_app.boot_time), double(btime), 1.0);
}

TEST(SysId, MacIsTheFirstNonZeroAdapterAddress)
{
    // Directory order, as the kernel lists the interfaces.
    u64 want = 0;
    for (const auto &e : std::filesystem::directory_iterator("/sys/class/net")) {
        std::ifstream in(e.path() / "address");
        std::string text;
        if (!std::getline(in, text))
            continue;
        u8 bytes[6];
        if (mac_str_parse(text.c_str(), bytes) != 6)
            continue;
        const u64 mac = mac_bytes_to_u64(bytes, 6);
        if (mac > 0xFFFFFF) {
            want = mac;
            break;
        }
    }
    // 0 on a machine that has loopback only.
    EXPECT_EQ(g_app.mac, want);
    EXPECT_EQ(pl_sysid_mac(), want);
}

TEST(SysId, StartTimesAreThisRuns)
{
    EXPECT_GE(g_app.start_time, g_app.boot_time);
    EXPECT_LE(g_app.start_time, os_time_sec());
    EXPECT_LE(g_app.start_ms, os_clock_ms());
}

// A fake source, one field at a time.
const char *g_fake_host;
int fake_host(char *buf, size_t size)
{
    if (!g_fake_host)
        return -1;
    // As gethostname: a name that does not fit is cut without its NUL.
    strncpy(buf, g_fake_host, size);
    return 0;
}
u64 fake_mac()
{
    return 0x0242ac110002ull;
}
u64 fake_boot()
{
    return 1700000000;
}

TEST(SysId, HostNamesFromTheSourceAreCleaned)
{
    const std::string long_name(300, 'h');
    const struct {
        const char *given;
        std::string want;
    } cases[] = {
        {"node1", "node1"},
        {"(none)", "none"},
        {"", "none"},
        {nullptr, "none"}, // the source fails
        {long_name.c_str(), std::string(APP_HOSTNAME_SIZE - 1, 'h')},
    };
    const pl_sysid_src_t src = {fake_mac, fake_host, fake_boot};
    for (const auto &c : cases) {
        g_fake_host = c.given;
        app_frame_t app;
        memset(&app, 0xAB, sizeof(app));
        pl_sysid_fill(&app, &src);
        EXPECT_EQ(std::string(app.hostname), c.want) << (c.given ? c.given : "(failure)");
        EXPECT_EQ(app.mac, 0x0242ac110002ull);
        EXPECT_EQ(app.boot_time, 1700000000u);
        EXPECT_EQ(app.sys_filled, 1u);
    }
}

} // namespace
