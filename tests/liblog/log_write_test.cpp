#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log_out.h"
#include "libpal/basic/pl_sys.h"
#include "log_test_util.h"
#include "support/log_capture.h"

namespace
{

struct OutLine {
    u32 level;
    std::string tag;
    std::string line;
};

std::mutex g_out_mutex;
std::vector<OutLine> g_out;
std::atomic<int> g_records{0};

void out_normal(u32 level, const char *tag, const char *line, u32 len)
{
    std::lock_guard<std::mutex> g(g_out_mutex);
    g_out.push_back({level, tag, std::string(line, len)});
}

void out_error(u32 level, const char *tag, const char *line, u32 len)
{
    std::lock_guard<std::mutex> g(g_out_mutex);
    g_out.push_back({level | 0x1000, tag, std::string(line, len)});
}

std::vector<OutLine> take_out()
{
    std::lock_guard<std::mutex> g(g_out_mutex);
    std::vector<OutLine> v;
    v.swap(g_out);
    return v;
}

class LogWriteTest : public LogTest
{
  protected:
    void SetUp() override
    {
        LogTest::SetUp();
        take_out();
    }
    // Writes one line with the given prefix flags and returns what reached stderr.
    std::string line_with(u32 flags, u32 level, const char *file, int line, const char *func,
                          const char *msg)
    {
        ctx_->flags = flags;
        StderrRedirect err;
        log_write(nullptr, level, "t", file, line, func, "%s", msg);
        return err.text();
    }
};

// Thread names as the layer that keeps them would give them.
char *test_thread_name(char *buf, u32 size)
{
    snprintf(buf, size, "lay_%u", os_gettid());
    return buf;
}

TEST_F(LogWriteTest, PrefixFlagsGiveTheLineLayout)
{
    log_set_thread_name_fn(test_thread_name);
    const std::string tid = std::to_string(os_gettid());
    struct Case {
        u32 flags;
        std::string pattern;
    } cases[] = {
        {0x00, "hello 42\n"},
        {0x01, "\\[" + tid + "\\] hello 42\n"},
        {0x02, "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] hello 42\n"},
        {0x04, "my_func\\(\\): hello 42\n"},
        {0x08, "\\[/src/lib/x/file\\.cpp:123\\] hello 42\n"},
        {0x18, "\\[file\\.cpp:123\\] hello 42\n"},
        {0x40, "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} hello 42\n"},
        {0x42, "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} hello 42\n"},
        {0x80, "\\[lay_" + tid + "\\] hello 42\n"},
        // Every part, in its order: time, tid, thread name, file, function.
        {0xDD, "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} \\[" + tid + "\\] \\[lay_" + tid +
                   "\\] \\[file\\.cpp:123\\] my_func\\(\\): hello 42\n"},
        // The default: coloured (dbg is cyan), time, tid, function.
        {0x27, "\033\\[36m[0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\[" + tid +
                   "\\] my_func\\(\\): hello 42\n\033\\[0m"},
    };
    for (const auto &c : cases) {
        std::string got =
            line_with(c.flags, LOG_DBG, "/src/lib/x/file.cpp", 123, "my_func", "hello 42");
        EXPECT_TRUE(std::regex_match(got, std::regex(c.pattern)))
            << "flags 0x" << std::hex << c.flags << " gave [" << got << "]";
    }
    log_set_thread_name_fn(nullptr);
}

TEST_F(LogWriteTest, ThreadNameIsTheIdUntilAFunctionIsRegistered)
{
    const std::string tid = std::to_string(os_gettid());
    EXPECT_EQ(line_with(LOG_PF_TID_NAME, LOG_DBG, "f", 1, nullptr, "x"), "[" + tid + "] x\n");
    EXPECT_EQ(log_thread_name_set("a"), -1); // no setter either

    static std::string named;
    log_set_thread_name_set_fn([](const char *name) {
        named = name ? name : "(removed)";
        return 0;
    });
    EXPECT_EQ(log_thread_name_set("worker"), 0);
    EXPECT_EQ(named, "worker");
    EXPECT_EQ(log_thread_name_set(nullptr), 0);
    EXPECT_EQ(named, "(removed)");
    log_set_thread_name_set_fn(nullptr);
}

TEST_F(LogWriteTest, ForkedChildPrintsItsOwnThreadId)
{
    const std::string parent = "[" + std::to_string(os_gettid()) + "] x\n";
    EXPECT_EQ(line_with(LOG_PF_TID, LOG_DBG, "f", 1, nullptr, "x"), parent);
    EXPECT_EXIT(
        {
            std::string child = line_with(LOG_PF_TID, LOG_DBG, "f", 1, nullptr, "x");
            _exit(child == "[" + std::to_string(getpid()) + "] x\n" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogWriteTest, WindowsPathIsCutAtBackslash)
{
    EXPECT_EQ(line_with(0x18, LOG_DBG, "d:\\work\\src\\a.cpp", 7, nullptr, "m"), "[a.cpp:7] m\n");
}

TEST_F(LogWriteTest, NullFunctionAddsNoFunctionPart)
{
    EXPECT_EQ(line_with(0x04, LOG_DBG, "f.cpp", 1, nullptr, "plain"), "plain\n");
}

TEST_F(LogWriteTest, ColourFollowsTheLevel)
{
    log_set_level(nullptr, LOG_VERB);
    struct Case {
        u32 level;
        const char *seq; // nullptr: no colour
    } cases[] = {
        {LOG_CRIT | LOG_F_NOEXIT, "\033[01;07;31m"},
        {LOG_ERR, "\033[01;31m"},
        {LOG_WARN, "\033[01;33m"},
        {LOG_NOTI, "\033[07;37m"},
        {LOG_INFO, nullptr},
        {LOG_DBG, "\033[36m"},
        {LOG_VERB, "\033[32m"},
    };
    for (const auto &c : cases) {
        std::string got = line_with(0x20, c.level, "f", 1, nullptr, "x");
        std::string want = c.seq ? std::string(c.seq) + "x\n\033[0m" : "x\n";
        EXPECT_EQ(got, want) << "level word 0x" << std::hex << c.level;
    }
    // Without the colour flag every level is plain.
    EXPECT_EQ(line_with(0x00, LOG_ERR, "f", 1, nullptr, "x"), "x\n");
}

TEST_F(LogWriteTest, LevelFiltersAndResultIsTheMessageLength)
{
    ctx_->flags = 0;
    StderrRedirect err;
    EXPECT_EQ(log_write(nullptr, LOG_VERB, "t", "f", 1, "fn", "dropped"), 0);
    EXPECT_EQ(log_write(nullptr, LOG_DBG, "t", "f", 1, "fn", "kept %d", 7), 6);
    EXPECT_EQ(err.text(), "kept 7\n");
}

TEST_F(LogWriteTest, ConsoleLevelAndSwitch)
{
    ctx_->flags = 0;
    ctx_->shell_level = LOG_WARN;
    {
        StderrRedirect err;
        log_write(nullptr, LOG_INFO, "t", "f", 1, nullptr, "info");
        log_write(nullptr, LOG_WARN, "t", "f", 1, nullptr, "warn");
        EXPECT_EQ(err.text(), "warn\n");
    }
    ctx_->shell_on = 0;
    StderrRedirect err;
    log_write(nullptr, LOG_ERR, "t", "f", 1, nullptr, "err");
    EXPECT_EQ(err.text(), "");
}

TEST_F(LogWriteTest, ErrnoIsKept)
{
    ctx_->flags = 0;
    StderrRedirect err;
    for (u32 level : {u32(LOG_VERB), u32(LOG_DBG), u32(LOG_DBG | LOG_F_ERRNO)}) {
        errno = EBADF;
        log_write(nullptr, level, "t", "f", 1, nullptr, "x");
        EXPECT_EQ(errno, EBADF);
    }
}

TEST_F(LogWriteTest, ErrnoFlagAppendsTheSystemText)
{
    ctx_->flags = 0;
    ctx_->out_normal = out_normal;
    ctx_->out_error = out_error;
    StderrRedirect err;
    ASSERT_EQ(open("/nonexistent/kpmo/file", O_RDONLY), -1);
    log_write(nullptr, LOG_ERR | LOG_F_ERRNO, "t", "f", 1, nullptr, "open failed: ");
    std::string want = std::string("open failed: ") + strerror(ENOENT) + "\n";
    EXPECT_EQ(err.text(), want);
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].line, want);
    EXPECT_NE(std::string(log_get_last_log(nullptr)).find(want), std::string::npos);
}

TEST_F(LogWriteTest, EmptyTagBecomesTag)
{
    ctx_->flags = 0;
    ctx_->out_normal = out_normal;
    ctx_->out_error = out_error;
    StderrRedirect err;
    log_write(nullptr, LOG_INFO, "", "f", 1, nullptr, "a");
    log_write(nullptr, LOG_INFO, "mod", "f", 1, nullptr, "b");
    auto out = take_out();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].tag, "tag");
    EXPECT_EQ(out[1].tag, "mod");
    LogCapture cap;
    log_write(nullptr, LOG_INFO, "", "f", 1, nullptr, "c");
    EXPECT_TRUE(cap.contains(LOG_INFO, "tag", "c"));
}

TEST_F(LogWriteTest, CallbacksOnlyWhenBothAreSet)
{
    ctx_->flags = 0;
    StderrRedirect err;
    ctx_->out_normal = out_normal; // one alone is never called
    log_write(nullptr, LOG_INFO, "t", "f", 1, nullptr, "one");
    EXPECT_TRUE(take_out().empty());

    ctx_->out_error = out_error;
    struct Case {
        u32 level;
        bool error_cb;
    } cases[] = {{LOG_ERR, true},   {LOG_WARN, true}, {LOG_NOTI, false},
                 {LOG_INFO, false}, {LOG_DBG, false}, {LOG_CRIT | LOG_F_NOEXIT, true}};
    for (const auto &c : cases) {
        log_write(nullptr, c.level, "cb", "f", 1, nullptr, "m%u", c.level & 0xFF);
        auto out = take_out();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ((out[0].level & 0x1000) != 0, c.error_cb) << c.level;
        EXPECT_EQ(out[0].level & 0xFF, c.level & 0xFF);
        EXPECT_EQ(out[0].line, "m" + std::to_string(c.level & 0xFF) + "\n");
    }
}

TEST_F(LogWriteTest, RecordOnlyFlagWritesNoText)
{
    ctx_->flags = 0;
    ctx_->out_normal = out_normal;
    ctx_->out_error = out_error;
    g_records = 0;
    static const log_output_t counter = {
        "counter", nullptr,
        [](log_ctx_t *, const log_line_t *ln) {
            if (std::string(ln->msg, ln->msg_len) == "record only" && ln->line_len == 0)
                g_records++;
        },
        nullptr, nullptr};
    ASSERT_EQ(log_output_add(&counter), 0);
    std::string before = log_get_last_log(nullptr);
    StderrRedirect err;
    EXPECT_EQ(log_write(nullptr, LOG_ERR | LOG_F_BSVONLY, "t", "f", 1, nullptr, "record only"), 11);
    // A crit record-only message does not end the process either.
    log_write(nullptr, LOG_CRIT | LOG_F_BSVONLY, "t", "f", 1, nullptr, "record only");
    log_output_del(&counter);
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(take_out().empty());
    EXPECT_EQ(log_get_last_log(nullptr), before);
    EXPECT_EQ(g_records.load(), 2);
}

TEST_F(LogWriteTest, CritWithNoExitBitsSurvives)
{
    ctx_->flags = 0;
    StderrRedirect err;
    EXPECT_EQ(log_write(nullptr, LOG_CRIT | LOG_F_NOEXIT, "t", "f", 1, nullptr, "a"), 1);
    EXPECT_EQ(log_write(nullptr, LOG_CRIT | LOG_F_BSVONLY, "t", "f", 1, nullptr, "b"), 1);
    EXPECT_EQ(err.text(), "a\n");
}

void crit_cb(u32, const char *, const char *, u32)
{
    fputs("callback-saw-it\n", stderr);
}

TEST_F(LogWriteTest, CritEndsTheProcessAfterTheOutputs)
{
    ctx_->flags = 0;
    ctx_->out_normal = crit_cb;
    ctx_->out_error = crit_cb;
    EXPECT_EXIT(log_write(nullptr, LOG_CRIT, "t", "f", 1, nullptr, "fatal %d", 9),
                ::testing::ExitedWithCode(1), "callback-saw-it.*fatal 9");
    EXPECT_EXIT(LOGC("macro crit"), ::testing::ExitedWithCode(1), "macro crit");
}

// Re-entry: the callback logs on its own thread (dropped) and starts another
// thread whose message goes out while the outer call is still in the callback.
std::atomic<int> g_nested_ret{-2};
std::atomic<bool> g_other_done{false};
std::atomic<bool> g_other_in_time{false};
std::thread g_other;

void reenter_cb(u32, const char *, const char *line, u32)
{
    if (strstr(line, "outer") == nullptr)
        return;
    g_nested_ret = log_write(nullptr, LOG_INFO, "t", "f", 1, nullptr, "nested");
    g_other = std::thread([] {
        log_write(nullptr, LOG_INFO, "t", "f", 1, nullptr, "other thread");
        g_other_done = true;
    });
    // No lock of the logger is held here: the other thread's call completes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!g_other_done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    g_other_in_time = g_other_done.load();
}

TEST_F(LogWriteTest, ReentryFromCallbackIsDroppedOtherThreadGoesOn)
{
    g_nested_ret = -2;
    g_other_done = false;
    ctx_->flags = 0;
    ctx_->out_normal = reenter_cb;
    ctx_->out_error = reenter_cb;
    StderrRedirect err;
    EXPECT_EQ(log_write(nullptr, LOG_INFO, "t", "f", 1, nullptr, "outer"), 5);
    g_other.join();
    EXPECT_EQ(g_nested_ret.load(), 0);
    EXPECT_TRUE(g_other_in_time.load()) << "the other thread waited for the outer call";
    // The callbacks come before the console: the other line is out first.
    EXPECT_EQ(err.text(), "other thread\nouter\n");
}

TEST_F(LogWriteTest, ManyThreadsWriteWholeLines)
{
    ctx_->flags = LOG_PF_TID;
    ctx_->out_normal = out_normal;
    ctx_->out_error = out_error;
    ctx_->shell_on = 0;
    constexpr int k_threads = 8, k_lines = 200;
    std::vector<std::thread> ts;
    for (int t = 0; t < k_threads; t++)
        ts.emplace_back([t] {
            for (int i = 0; i < k_lines; i++)
                log_write(nullptr, LOG_INFO, "t", "f", 1, nullptr, "thread %d line %d", t, i);
        });
    for (auto &t : ts)
        t.join();
    auto out = take_out();
    ASSERT_EQ(out.size(), size_t(k_threads * k_lines));
    std::regex one("\\[[0-9]+\\] thread [0-9]+ line [0-9]+\n");
    for (const auto &o : out)
        ASSERT_TRUE(std::regex_match(o.line, one)) << o.line;
}

TEST_F(LogWriteTest, LongMessageIsCut)
{
    ctx_->flags = 0;
    ctx_->out_normal = out_normal;
    ctx_->out_error = out_error;
    ctx_->shell_on = 0;
    std::string big(20000, 'x');
    EXPECT_EQ(log_write(nullptr, LOG_INFO, "t", "f", 1, nullptr, "%s", big.c_str()), 20000);
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].line.size(), size_t(LOG_LINE_SIZE - 1));
    EXPECT_EQ(out[0].line.back(), '\n');
}

TEST_F(LogWriteTest, RecentLinesKeepTheNewestWholeLines)
{
    ctx_->flags = 0;
    ctx_->shell_on = 0;
    for (int i = 0; i < 100; i++)
        log_write(nullptr, LOG_INFO, "t", "f", 1, nullptr, "recent line %03d", i);
    std::string last = log_get_last_log(nullptr);
    EXPECT_LT(last.size(), size_t(LOG_LAST_SIZE));
    EXPECT_GT(last.size(), size_t(LOG_LAST_SIZE) - 40);
    EXPECT_EQ(last.substr(last.size() - 16), "recent line 099\n");
    EXPECT_EQ(last.find("recent line 000"), std::string::npos);
    EXPECT_EQ(last.find("recent"), 0u); // starts at a whole line
}

// Threads logging at once while another reads: every read is made of whole
// lines, each thread's lines in its order, and the newest line of a quiet
// logger is last.
TEST_F(LogWriteTest, RecentLinesStayWholeWhileThreadsLog)
{
    ctx_->flags = 0;
    ctx_->shell_on = 0;
    // Lines an earlier test of this process left are pushed out first: a
    // read may come before the writers have filled every slot.
    for (int i = 0; i < LOG_LAST_SLOTS; i++)
        log_write(nullptr, LOG_INFO, "t", "f", 1, nullptr, "before");
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; t++)
        writers.emplace_back([t, &stop] {
            for (int i = 0; !stop.load() || i < 2000; i++)
                log_write(nullptr, LOG_INFO, "t", "f", 1, nullptr, "w%d n%06d ....", t, i);
        });
    const std::regex line("w([0-5]) n([0-9]{6}) [.]{4}");
    for (int r = 0; r < 300; r++) {
        std::string last = log_get_last_log(nullptr);
        ASSERT_LT(last.size(), size_t(LOG_LAST_SIZE));
        int seen[6] = {-1, -1, -1, -1, -1, -1};
        size_t at = 0;
        while (at < last.size()) {
            size_t nl = last.find('\n', at);
            ASSERT_NE(nl, std::string::npos) << last;
            std::smatch m;
            std::string one = last.substr(at, nl - at);
            at = nl + 1;
            if (one == "before" && *std::max_element(seen, seen + 6) < 0)
                continue;
            ASSERT_TRUE(std::regex_match(one, m, line)) << one;
            int t = std::stoi(m[1]), n = std::stoi(m[2]);
            EXPECT_GT(n, seen[t]) << last;
            seen[t] = n;
        }
    }
    stop = true;
    for (auto &w : writers)
        w.join();
    log_write(nullptr, LOG_INFO, "t", "f", 1, nullptr, "the end");
    std::string last = log_get_last_log(nullptr);
    EXPECT_GT(last.size(), size_t(LOG_LAST_SIZE) - 40);
    EXPECT_EQ(last.substr(last.size() - 8), "the end\n");
}

TEST_F(LogWriteTest, WriteStrAndPlugAndSeparateContextForward)
{
    ctx_->flags = 0;
    {
        StderrRedirect err;
        EXPECT_EQ(log_write_str(nullptr, LOG_INFO, "t", "f", 1, nullptr, "100% literal"), 0);
        EXPECT_EQ(log_write_plug(LOG_INFO, "plug", "f", 1, nullptr, "from %s", "plug-in"), 12);
        EXPECT_EQ(err.text(), "100% literal\nfrom plug-in\n");
    }
    // A separate context chained to the global one through its hook.
    log_ctx_t *sep = log_ctx_new();
    ASSERT_NE(sep, nullptr);
    log_set_hook(sep, log_hook_forward);
    {
        LogCapture cap;
        errno = ENOENT;
        log_write(sep, LOG_WARN | LOG_F_ERRNO, "sep", "f", 1, nullptr, "via %d", 1);
        auto recs = cap.records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].tag, "sep");
        EXPECT_EQ(recs[0].message, "via 1");
        EXPECT_EQ(recs[0].err, ENOENT);
    }
    log_set_hook(sep, nullptr);
    sep->flags = 0;
    {
        StderrRedirect err;
        log_write(sep, LOG_INFO, "sep", "f", 1, nullptr, "own");
        EXPECT_EQ(err.text(), "own\n");
    }
    EXPECT_STREQ(log_get_last_log(sep), "own\n");
    EXPECT_EQ(log2_exit(sep), 0);
}

TEST_F(LogWriteTest, CaptureSeesEveryLevelAndRestoresTheHook)
{
    {
        LogCapture outer;
        {
            LogCapture inner;
            log_write(nullptr, LOG_VERB | 0x100, "mod", "f.cpp", 5, "fn", "n=%d", 3);
            auto recs = inner.records();
            ASSERT_EQ(recs.size(), 1u);
            EXPECT_EQ(recs[0].level, u32(LOG_VERB));
            EXPECT_EQ(recs[0].word, u32(LOG_VERB | 0x100));
            EXPECT_EQ(recs[0].message, "n=3");
            EXPECT_EQ(recs[0].line, 5);
        }
        log_write(nullptr, LOG_ERR, "mod", "f", 1, nullptr, "after inner");
        EXPECT_EQ(outer.size(), 1u);
        EXPECT_TRUE(outer.contains(LOG_ERR, "mod", "after"));
    }
    EXPECT_EQ(log_get_hook(nullptr), nullptr);
}

TEST(LogExitTest, ClosedLoggerWritesNothingAndIsNotRemade)
{
    EXPECT_EXIT(
        {
            log_ctx_get(nullptr);
            StderrRedirect err;
            int first = log2_exit(nullptr);
            int second = log2_exit(nullptr);
            int r = log_write(nullptr, LOG_ERR, "t", "f", 1, nullptr, "after exit");
            int s = log_write_str(nullptr, LOG_ERR, "t", "f", 1, nullptr, "after exit");
            bool nothing = err.text().empty();
            bool gone = log_ctx_get(nullptr) == nullptr;
            err.restore();
            fprintf(stderr, "%d %d %d %d %d %d\n", first, second, r, s, nothing, gone);
            _exit(3);
        },
        ::testing::ExitedWithCode(3), "0 0 -1 -1 1 1");
}

} // namespace
