// The output table, whole lines under concurrency, thread context, and
// outputs that block or log themselves.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log_out.h"
#include "libpal/basic/pl_sys.h"
#include "log_test_util.h"
#include "support/test_util.h"

namespace
{

using namespace std::chrono_literals;

// Waits for `cond` up to 30 s; false when it never came.
template <class F> bool wait_for(F cond)
{
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Lines that reached a test row, with what the row was given.
struct Seen {
    u32 tid;
    std::string line, text, msg, ctx;
};
std::mutex g_seen_mutex;
std::vector<Seen> g_seen;

void seen_write(log_ctx_t *, const log_line_t *ln)
{
    std::lock_guard<std::mutex> g(g_seen_mutex);
    g_seen.push_back({ln->tid, std::string(ln->line, ln->line_len),
                      std::string(ln->text, ln->text_len), std::string(ln->msg, ln->msg_len),
                      ln->ctx});
}
const log_output_t k_seen_row = {"seen", seen_write, nullptr, nullptr, nullptr};

std::vector<Seen> take_seen()
{
    std::lock_guard<std::mutex> g(g_seen_mutex);
    std::vector<Seen> v;
    v.swap(g_seen);
    return v;
}

class LogOutTest : public LogTest
{
  protected:
    void SetUp() override
    {
        LogTest::SetUp();
        take_seen();
    }
    void TearDown() override
    {
        log_output_del(&k_seen_row);
        log_set_ctx(nullptr);
        LogTest::TearDown();
    }
};

TEST_F(LogOutTest, RowsAreAddedOnceAndRemoved)
{
    ctx_->flags = 0;
    EXPECT_EQ(log_output_add(nullptr), -1);
    ASSERT_EQ(log_output_add(&k_seen_row), 0);
    EXPECT_EQ(log_output_add(&k_seen_row), -1); // already there
    {
        StderrRedirect err;
        log_write(nullptr, LOG_INFO, "t", "f", 1, nullptr, "both");
        // The console row is in the table from the start and can be taken out.
        ASSERT_EQ(log_output_del(log_output_console()), 0);
        log_write(nullptr, LOG_INFO, "t", "f", 1, nullptr, "row only");
        ASSERT_EQ(log_output_add(log_output_console()), 0);
        EXPECT_EQ(err.text(), "both\n");
    }
    ASSERT_EQ(log_output_del(&k_seen_row), 0);
    EXPECT_EQ(log_output_del(&k_seen_row), -1);
    {
        StderrRedirect err;
        log_write(nullptr, LOG_INFO, "t", "f", 1, nullptr, "console only");
        EXPECT_EQ(err.text(), "console only\n");
    }
    auto seen = take_seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].line, "both\n");
    EXPECT_EQ(seen[1].line, "row only\n");

    // A full table refuses more rows.
    static log_output_t extra[LOG_OUTPUT_MAX];
    int added = 0;
    for (auto &row : extra)
        if (log_output_add(&row) == 0)
            added++;
    EXPECT_EQ(added, LOG_OUTPUT_MAX - 1); // the console holds one slot
    for (auto &row : extra)
        log_output_del(&row);
}

// Logs on 8 threads with the console on a pipe or an append-mode file, and
// reads the output back: each line is whole, once, and in its thread's
// order. A pipe whose reader falls behind drops lines rather than hold a
// thread: what it dropped is counted in the lines that say so, and those
// and the lines that went add up to every line.
TEST_F(LogOutTest, ConcurrentLinesAreWholeOnPipeAndFile)
{
    constexpr int k_threads = 8, k_lines = 400;
    ctx_->flags = LOG_PF_TID | LOG_PF_COLOUR;
    kp_test::TempDir dir("log_out");
    for (bool use_pipe : {true, false}) {
        SCOPED_TRACE(use_pipe ? "pipe" : "file");
        std::string out;
        int fd, rd = -1;
        std::thread reader;
        std::string path = dir / "console.txt";
        if (use_pipe) {
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            fd = p[1];
            rd = p[0];
            reader = std::thread([&] {
                char buf[65536];
                ssize_t n;
                while ((n = read(rd, buf, sizeof(buf))) > 0)
                    out.append(buf, size_t(n));
            });
        } else {
            fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
            ASSERT_GE(fd, 0);
        }
        int saved = dup(2);
        dup2(fd, 2);
        close(fd);
        std::vector<std::thread> ts;
        std::vector<u32> tids(k_threads);
        for (int t = 0; t < k_threads; t++)
            ts.emplace_back([t, &tids] {
                tids[t] = os_gettid();
                for (int i = 0; i < k_lines; i++)
                    log_write(nullptr, LOG_WARN, "t", "f", 1, nullptr, "t%d l%d", t, i);
            });
        for (auto &t : ts)
            t.join();
        // The reader drains: the last count of lost lines goes out.
        EXPECT_EQ(log_stderr_flush(30000), 0);
        dup2(saved, 2);
        close(saved);
        log_stderr_reset(); // the pipe's last write end closes
        if (use_pipe) {
            reader.join();
            close(rd);
        } else {
            out = kp_test::read_file(path);
        }

        // Every line: warn colour, "[tid] t<T> l<I>\n", colour reset; or a
        // line that counts the lines lost.
        const std::string on = "\033[01;33m", off = "\033[0m";
        const std::string lost_tail = " lost: standard error (a pipe) did not take them";
        std::map<u32, int> tid_of;
        for (int t = 0; t < k_threads; t++)
            tid_of[tids[t]] = t;
        std::vector<int> next(k_threads, 0);
        size_t pos = 0;
        int lines = 0;
        unsigned long long lost = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            ASSERT_NE(nl, std::string::npos);
            if (out.compare(pos, on.size(), on) != 0) {
                const std::string line = out.substr(pos, nl - pos);
                unsigned long long n = 0;
                int used = 0;
                ASSERT_EQ(sscanf(line.c_str(), "%llu log line%*[s]%n", &n, &used), 1) << line;
                ASSERT_TRUE(use_pipe) << line;
                ASSERT_NE(line.find(lost_tail), std::string::npos) << line;
                lost += n;
                pos = nl + 1;
                continue;
            }
            unsigned tid = 0;
            int t = -1, i = -1, used = 0;
            std::string body = out.substr(pos + on.size(), nl - pos - on.size());
            ASSERT_EQ(sscanf(body.c_str(), "[%u] t%d l%d%n", &tid, &t, &i, &used), 3) << body;
            ASSERT_EQ(size_t(used), body.size()) << body;
            ASSERT_TRUE(t >= 0 && t < k_threads && tid_of.count(tid) && tid_of[tid] == t) << body;
            ASSERT_GE(i, next[t]) << body;
            next[t] = i + 1;
            ASSERT_EQ(out.compare(nl + 1, off.size(), off), 0) << "at " << nl;
            pos = nl + 1 + off.size();
            lines++;
        }
        EXPECT_EQ(lines + lost, unsigned(k_threads * k_lines));
    }
}

TEST_F(LogOutTest, ThreadContextIsOnItsThreadsLinesOnly)
{
    ctx_->flags = LOG_PF_FUNC;
    ctx_->shell_on = 0;
    ASSERT_EQ(log_output_add(&k_seen_row), 0);
    std::atomic<int> step{0};
    std::thread a([&] {
        log_set_ctx("sess=7 peer=10.0.0.1:4000");
        EXPECT_STREQ(log_get_ctx(), "sess=7 peer=10.0.0.1:4000");
        log_write(nullptr, LOG_INFO, "t", "f", 1, "serve", "with context");
        step = 1;
        ASSERT_TRUE(wait_for([&] { return step == 2; }));
        log_set_ctx(nullptr);
        log_write(nullptr, LOG_INFO, "t", "f", 1, "serve", "cleared");
    });
    std::thread b([&] {
        ASSERT_TRUE(wait_for([&] { return step == 1; }));
        log_write(nullptr, LOG_INFO, "t", "f", 1, "other", "no context");
        step = 2;
    });
    a.join();
    b.join();
    auto seen = take_seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].line, "sess=7 peer=10.0.0.1:4000 serve(): with context\n");
    // The log file's text carries it too; the record's message does not.
    EXPECT_EQ(seen[0].text, seen[0].line);
    EXPECT_EQ(seen[0].msg, "with context");
    EXPECT_EQ(seen[0].ctx, "sess=7 peer=10.0.0.1:4000");
    EXPECT_EQ(seen[1].line, "other(): no context\n");
    EXPECT_EQ(seen[1].ctx, "");
    EXPECT_EQ(seen[2].line, "serve(): cleared\n");

    // A long context is cut, and the prefix stays before it.
    ctx_->flags = LOG_PF_TID;
    log_set_ctx(std::string(300, 'c').c_str());
    log_write(nullptr, LOG_INFO, "t", "f", 1, nullptr, "m");
    seen = take_seen();
    ASSERT_EQ(seen.size(), 1u);
    std::string want = "[" + std::to_string(os_gettid()) + "] " +
                       std::string(LOG_THREAD_CTX_SIZE - 1, 'c') + " m\n";
    EXPECT_EQ(seen[0].line, want);
    EXPECT_EQ(seen[0].text, want.substr(want.find(' ') + 1));
}

// An output that logs: its call is dropped, the outer line goes on to every
// output, and nothing locks up.
std::atomic<int> g_inner_ret{-2};
const log_output_t k_logging_row = {"logging",
                                    [](log_ctx_t *, const log_line_t *ln) {
                                        if (strstr(ln->line, "outer"))
                                            g_inner_ret = log_write(nullptr, LOG_ERR, "t", "f", 1,
                                                                    nullptr, "from the row");
                                    },
                                    nullptr, nullptr, nullptr};

TEST_F(LogOutTest, OutputThatLogsIsDropped)
{
    ctx_->flags = 0;
    ASSERT_EQ(log_output_add(&k_logging_row), 0);
    StderrRedirect err;
    EXPECT_EQ(log_write(nullptr, LOG_INFO, "t", "f", 1, nullptr, "outer"), 5);
    log_output_del(&k_logging_row);
    EXPECT_EQ(g_inner_ret.load(), 0);
    EXPECT_EQ(err.text(), "outer\n");
    EXPECT_EQ(std::string(log_get_last_log(nullptr)).find("from the row"), std::string::npos);
}

// The console is a pipe that nobody reads and that is full: a thread whose
// line goes to it does not wait; the line is dropped and counted, and the
// other outputs have it. Once the pipe is read, the next line comes after
// one that says how many were lost.
std::atomic<bool> g_stuck_recorded{false};
const log_output_t k_stuck_watch = {"stuck-watch", nullptr,
                                    [](log_ctx_t *, const log_line_t *ln) {
                                        if (std::string(ln->msg, ln->msg_len) == "stuck")
                                            g_stuck_recorded = true;
                                    },
                                    nullptr, nullptr};

TEST_F(LogOutTest, BlockedConsoleDoesNotHoldUpOtherThreads)
{
    ctx_->flags = 0;
    ctx_->shell_level = LOG_ERR;
    ASSERT_EQ(log_output_add(&k_seen_row), 0);
    ASSERT_EQ(log_output_add(&k_stuck_watch), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Fill the pipe, then make writes to it block again.
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    char fill[4096] = {};
    size_t filled = 0;
    for (ssize_t n; (n = write(p[1], fill, sizeof(fill))) > 0;)
        filled += size_t(n);
    fcntl(p[1], F_SETFL, 0);
    int saved = dup(2);
    dup2(p[1], 2);
    close(p[1]);

    const u64 lost_before = log_stderr_lost();
    std::atomic<bool> stuck_done{false}, other_done{false};
    std::thread stuck([&] {
        log_write(nullptr, LOG_ERR, "t", "f", 1, nullptr, "stuck");
        stuck_done = true;
    });
    std::thread other([&] {
        for (int i = 0; i < 100; i++)
            log_write(nullptr, LOG_INFO, "t", "f", 1, nullptr, "other %d", i);
        other_done = true;
    });
    // Nothing reads the pipe meanwhile.
    EXPECT_TRUE(wait_for([&] { return stuck_done.load() && other_done.load(); }))
        << "a thread waited for the console";
    stuck.join();
    other.join();
    EXPECT_TRUE(g_stuck_recorded.load());
    EXPECT_EQ(log_stderr_lost() - lost_before, 1u);
    EXPECT_NE(std::string(log_get_last_log(nullptr)).find("other 99\n"), std::string::npos);
    // The shared description is left blocking: make, tee or a shell have it.
    EXPECT_EQ(fcntl(2, F_GETFL) & O_NONBLOCK, 0);

    // Read, the pipe takes lines again: the count comes first.
    std::string drained;
    char buf[65536];
    while (drained.size() < filled) {
        const ssize_t n = read(p[0], buf, sizeof(buf));
        ASSERT_GT(n, 0);
        drained.append(buf, size_t(n));
    }
    log_write(nullptr, LOG_ERR, "t", "f", 1, nullptr, "after");
    dup2(saved, 2);
    close(saved);
    log_stderr_reset();
    std::string rest;
    for (ssize_t n; (n = read(p[0], buf, sizeof(buf))) > 0;)
        rest.append(buf, size_t(n));
    close(p[0]);
    log_output_del(&k_stuck_watch);

    EXPECT_EQ(rest, "1 log line lost: standard error (a pipe) did not take them\nafter\n");
    EXPECT_EQ(take_seen().size(), 102u);
}

// log2_exit of the global logger lets a call that is inside an output finish
// before it closes the outputs. A fresh process: the logger stays closed.
std::atomic<bool> g_row_inside{false};
std::atomic<bool> g_row_release{false};
std::atomic<int> g_close_saw_inside{-1};
const log_output_t k_slow_row = {
    "slow",
    [](log_ctx_t *, const log_line_t *) {
        g_row_inside = true;
        wait_for([] { return g_row_release.load(); });
        g_row_inside = false;
    },
    nullptr, [](log_ctx_t *) { g_close_saw_inside = g_row_inside ? 1 : 0; }, nullptr};

TEST(LogOutExitTest, ExitWaitsForACallInsideAnOutput)
{
    EXPECT_EXIT(
        {
            log_ctx_t *ctx = log_ctx_get(nullptr);
            ctx->shell_on = 0;
            log_output_add(&k_slow_row);
            std::thread t([] { log_write(nullptr, LOG_ERR, "t", "f", 1, nullptr, "slow"); });
            wait_for([] { return g_row_inside.load(); });
            std::thread x([] { log2_exit(nullptr); });
            wait_for([] { return log_closed(); });
            bool closed_early = g_close_saw_inside != -1;
            g_row_release = true;
            t.join();
            x.join();
            // A call that starts now is refused.
            int late = log_write(nullptr, LOG_ERR, "t", "f", 1, nullptr, "late");
            fprintf(stderr, "%d %d %d\n", closed_early, g_close_saw_inside.load(), late);
            _exit(3);
        },
        ::testing::ExitedWithCode(3), "0 0 -1");
}

} // namespace
