// Cost of a log call, and how logging scales with threads.
//
// BM_LogScale/<sink>: each iteration logs k_lines lines on one thread, then
// k_lines lines on each of 8 threads, to the same output; the counters give
// lines per second of both and `scale` = 8-thread rate / 1-thread rate.
//   format_only: console off, nothing is written: formatting and the
//                recent-lines copy.
//   devnull:     the console sent to /dev/null: a write that costs nothing.
//   file:        the console sent to a regular file opened for append.
//   pipe:        the console sent to a pipe that one reader thread drains.
//   logfile:     the log file output (console off): its own line prefix,
//                the look at the file's name and the cap's check per line.
//   syslog:      the syslog output to a UDP receiver on loopback that one
//                reader thread drains (console off).
// BM_HeldConsole: the console to a pipe nobody reads against /dev/null.
// The file and pipe outputs cannot scale, whatever the logger does: the kernel
// takes one lock per file for an append (the inode's lock) and one per pipe,
// and a pipe moves no faster than its single reader. The logger's part is to
// hold no lock of its own across that write, so that formatting goes on in
// parallel while one thread waits in the kernel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "liblog/log_ctx.h"
#include "liblogsink/log_file.h"
#include "liblogsink/log_net.h"

namespace
{

void BM_LogBelowLevel(benchmark::State &state)
{
    log_ctx_t *ctx = log_ctx_get(nullptr);
    log_set_level(nullptr, LOG_INFO);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            log_write(nullptr, LOG_VERB, "bench", __FILE__, __LINE__, __func__, "x=%d", 42));
    (void)ctx;
}
BENCHMARK(BM_LogBelowLevel)->ThreadRange(1, 4);

void BM_LogEmittedToNoOutput(benchmark::State &state)
{
    log_ctx_t *ctx = log_ctx_get(nullptr);
    log_set_level(nullptr, LOG_DBG);
    u8 shell = ctx->shell_on;
    ctx->shell_on = 0; // console off; no callbacks, file or syslog
    for (auto _ : state)
        benchmark::DoNotOptimize(log_write(nullptr, LOG_INFO, "bench", __FILE__, __LINE__, __func__,
                                           "request %d done in %s", 42, "3 ms"));
    ctx->shell_on = shell;
}
BENCHMARK(BM_LogEmittedToNoOutput);

enum Sink { k_format_only, k_devnull, k_file, k_pipe, k_logfile, k_syslog };
constexpr int k_threads = 8;
constexpr int k_lines = 20000;

void log_lines(int n)
{
    for (int i = 0; i < n; i++)
        log_write(nullptr, LOG_INFO, "bench", __FILE__, __LINE__, __func__,
                  "request %d done in %s from session %p", i, "3 ms", (void *)&n);
}

// Seconds for `threads` threads to log k_lines lines each, from a common start.
double timed_run(int threads)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&] {
            ready++;
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            log_lines(k_lines);
        });
    while (ready.load() != threads)
        std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (auto &t : ts)
        t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Points descriptor 2 at the sink while it lives; a pipe gets a draining reader.
class SinkOnStderr
{
  public:
    explicit SinkOnStderr(Sink sink)
    {
        saved_ = dup(2);
        int fd = -1;
        if (sink == k_devnull) {
            fd = open("/dev/null", O_WRONLY);
        } else if (sink == k_file) {
            std::string path = kp_bench::scratch_path("log_bench.out");
            fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        } else if (sink == k_pipe) {
            int p[2];
            if (pipe(p) == 0) {
                fd = p[1];
                rd_ = p[0];
                reader_ = std::thread([this] {
                    char buf[65536];
                    while (read(rd_, buf, sizeof(buf)) > 0) {
                    }
                });
            }
        }
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
    }
    ~SinkOnStderr()
    {
        dup2(saved_, 2); // the pipe's last write end closes: the reader sees its end
        log_stderr_reset();
        close(saved_);
        if (reader_.joinable())
            reader_.join();
        if (rd_ >= 0)
            close(rd_);
    }

  private:
    int saved_ = -1;
    int rd_ = -1;
    std::thread reader_;
};

// The log file or the syslog output of the global context while it lives.
class LoggerOutput
{
  public:
    explicit LoggerOutput(Sink sink) : sink_(sink)
    {
        log_ctx_t *ctx = log_ctx_get(nullptr);
        if (sink == k_logfile) {
            file_ = log_file_attach(ctx);
            path_ = kp_bench::scratch_path("log_bench.log");
            if (file_ && log_file_open(file_, path_.c_str()) == 0)
                ctx->file_on = 1;
        } else if (sink == k_syslog) {
            rx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t n = sizeof(a);
            const int big = 8 << 20;
            (void)setsockopt(rx_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
            if (bind(rx_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
                getsockname(rx_, reinterpret_cast<sockaddr *>(&a), &n) != 0)
                return;
            reader_ = std::thread([this] {
                char buf[4096];
                pollfd p = {rx_, POLLIN, 0};
                while (!stop_.load()) {
                    if (poll(&p, 1, 50) == 1)
                        (void)recv(rx_, buf, sizeof(buf), MSG_DONTWAIT);
                }
            });
            net_ = log_net_attach(ctx);
            const std::string url = "udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
            if (net_ && log_net_open(net_, url.c_str()) == 0)
                ctx->syslog_on = 1;
        }
    }
    ~LoggerOutput()
    {
        log_ctx_t *ctx = log_ctx_get(nullptr);
        if (file_) {
            ctx->file_on = 0;
            (void)log_file_close(file_);
            (void)unlink(path_.c_str());
        }
        if (net_) {
            ctx->syslog_on = 0;
            (void)log_net_close(net_);
        }
        stop_.store(true);
        if (reader_.joinable())
            reader_.join();
        if (rx_ >= 0)
            close(rx_);
    }

  private:
    Sink sink_;
    log_file_sink_t *file_ = nullptr;
    log_net_sink_t *net_ = nullptr;
    std::string path_;
    int rx_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

void BM_LogScale(benchmark::State &state)
{
    Sink sink = Sink(state.range(0));
    static const char *const k_labels[] = {
        "format only",
        "console to /dev/null",
        "console to an append file: one inode lock per write, cannot scale",
        "console to a pipe: one pipe lock and one reader, cannot scale",
        "the log file output: one inode lock per write, cannot scale",
        "the syslog output to a UDP receiver on loopback",
    };
    state.SetLabel(k_labels[sink]);
    log_ctx_t *ctx = log_ctx_get(nullptr);
    log_set_level(nullptr, LOG_INFO);
    u8 shell = ctx->shell_on;
    u32 flags = ctx->flags;
    ctx->flags = LOG_PF_DEFAULT;
    ctx->shell_on = sink == k_devnull || sink == k_file || sink == k_pipe ? 1 : 0;
    double t1 = 0, t8 = 0;
    {
        SinkOnStderr redirect(sink);
        LoggerOutput output(sink);
        for (auto _ : state) {
            // One and eight threads alternate, on the same output.
            double a = timed_run(1);
            double b = timed_run(k_threads);
            t1 += a;
            t8 += b;
            state.SetIterationTime(a + b);
        }
    }
    ctx->shell_on = shell;
    ctx->flags = flags;
    double n = double(state.iterations()) * k_lines;
    state.counters["lines/s_1t"] = n / t1;
    state.counters["lines/s_8t"] = n * k_threads / t8;
    state.counters["scale"] = (n * k_threads / t8) / (n / t1);
}
// Standard error that takes nothing (a full pipe nobody reads, as a
// paused `| less`) against /dev/null, alternating on the same lines: a line
// the terminal does not take is dropped at once, so the held terminal costs
// about what /dev/null does. `held/devnull` is the ratio of their times.
void BM_HeldConsole(benchmark::State &state)
{
    log_ctx_t *ctx = log_ctx_get(nullptr);
    log_set_level(nullptr, LOG_INFO);
    const u8 shell = ctx->shell_on;
    const u32 flags = ctx->flags;
    ctx->flags = LOG_PF_DEFAULT;
    ctx->shell_on = 1;
    int p[2];
    if (pipe(p) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    char block[4096] = {};
    while (write(p[1], block, sizeof(block)) > 0) {
    }
    fcntl(p[1], F_SETFL, 0);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int saved = dup(2);
    double held = 0, devnull = 0;
    for (auto _ : state) {
        dup2(null, 2);
        const double a = timed_run(k_threads);
        dup2(p[1], 2);
        const double b = timed_run(k_threads);
        devnull += a;
        held += b;
        state.SetIterationTime(a + b);
    }
    dup2(saved, 2);
    log_stderr_reset();
    close(saved);
    close(null);
    close(p[0]);
    close(p[1]);
    ctx->shell_on = shell;
    ctx->flags = flags;
    const double n = double(state.iterations()) * k_lines * k_threads;
    state.counters["lines/s_devnull"] = n / devnull;
    state.counters["lines/s_held"] = n / held;
    state.counters["held/devnull"] = held / devnull;
}
BENCHMARK(BM_HeldConsole)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK(BM_LogScale)
    ->ArgName("sink") // 0 format only, 1 /dev/null, 2 append file, 3 pipe, 4 log file, 5 syslog
    ->Arg(k_format_only)
    ->Arg(k_devnull)
    ->Arg(k_file)
    ->Arg(k_pipe)
    ->Arg(k_logfile)
    ->Arg(k_syslog)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

} // namespace
