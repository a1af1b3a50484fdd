// Reading a 100 MB text file (lines of 0-200 random characters, page cache
// warm) through kpfile and through glibc stdio with the same 256 KiB buffer:
// kpgetline against getline, kpgets against fgets, kpgetc against getc.
// Each iteration runs both sides, in alternating order, over the same file;
// "ratio" is the speed of kpfile over the speed of stdio (above 1: kpfile is
// faster); times are the reading thread's CPU time. The "_threaded" runs
// start a parked thread first, so that both sides take their stream locks
// (glibc skips its lock while a process has one thread, and so does kpfile).
// `wc -l` is a yardstick only. The file lives in $KP_BENCH_TMP (else /tmp)
// and is removed at exit.
#include <benchmark/benchmark.h>

#include <sys/single_threaded.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "bench_util.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/pl_file.h"
#include "libpal/vfile/kpfile.h"

namespace
{

constexpr u64 kFileSize = 100ull * 1000 * 1000;

std::string g_path;
u64 g_lines;

const char *bench_file()
{
    if (!g_path.empty())
        return g_path.c_str();
    g_path = kp_bench::scratch_path("kpmo_kpfile_bench_" + std::to_string(getpid()) + ".txt");
    FILE *fp = fopen(g_path.c_str(), "wb");
    if (!fp)
        return g_path.c_str();
    std::mt19937 rng(1);
    std::string line;
    for (u64 written = 0; written < kFileSize;) {
        line.assign(rng() % 201, '\0');
        for (auto &c : line)
            c = static_cast<char>('!' + rng() % 94);
        line += '\n';
        fwrite(line.data(), 1, line.size(), fp);
        written += line.size();
        g_lines++;
    }
    fclose(fp);
    return g_path.c_str();
}

void start_layer()
{
    pl_file_init();
    (void)kpfile_init();
}

// A thread that waits until the program ends: from its start on, the
// process has more than one thread.
void make_threaded()
{
    static const bool started = [] {
        std::thread([] {
            for (;;)
                pause();
        }).detach();
        return true;
    }();
    (void)started;
}

// One pass of each side: the count of lines or bytes read, 0 on failure.
using pass_fn = u64 (*)(const char *path, const char *mode);

u64 kp_getline_pass(const char *path, const char *mode)
{
    kpfile_t *f = kpopen_default(path, mode);
    if (!f)
        return 0;
    char *line = nullptr;
    u32 cap = 0;
    u64 lines = 0;
    while (kpgetline(&line, &cap, f) >= 0)
        lines++;
    os_free(line);
    (void)kpclose(f);
    return lines;
}

FILE *stdio_open(const char *path)
{
    FILE *fp = fopen(path, "r");
    if (fp && setvbuf(fp, nullptr, _IOFBF, KPFILE_DEF_BSIZE) != 0) {
        fclose(fp);
        return nullptr;
    }
    return fp;
}

u64 std_getline_pass(const char *path, const char *)
{
    FILE *fp = stdio_open(path);
    if (!fp)
        return 0;
    char *line = nullptr;
    size_t cap = 0;
    u64 lines = 0;
    while (getline(&line, &cap, fp) >= 0)
        lines++;
    free(line);
    fclose(fp);
    return lines;
}

u64 kp_gets_pass(const char *path, const char *mode)
{
    kpfile_t *f = kpopen_default(path, mode);
    if (!f)
        return 0;
    char buf[4096];
    u64 lines = 0;
    while (kpgets(buf, sizeof(buf), f))
        lines++;
    (void)kpclose(f);
    return lines;
}

u64 std_gets_pass(const char *path, const char *)
{
    FILE *fp = stdio_open(path);
    if (!fp)
        return 0;
    char buf[4096];
    u64 lines = 0;
    while (fgets(buf, sizeof(buf), fp))
        lines++;
    fclose(fp);
    return lines;
}

u64 kp_getc_pass(const char *path, const char *mode)
{
    kpfile_t *f = kpopen_default(path, mode);
    if (!f)
        return 0;
    u64 lines = 0;
    int c;
    while ((c = kpgetc(f)) != -1)
        lines += c == '\n';
    (void)kpclose(f);
    return lines;
}

u64 std_getc_pass(const char *path, const char *)
{
    FILE *fp = stdio_open(path);
    if (!fp)
        return 0;
    u64 lines = 0;
    int c;
    while ((c = getc(fp)) != EOF)
        lines += c == '\n';
    fclose(fp);
    return lines;
}

// The thread's CPU time (user and system): on a loaded machine the wall
// clock would measure the other processes too.
double thread_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double seconds_of(pass_fn fn, const char *path, const char *mode, u64 *lines)
{
    const double t0 = thread_seconds();
    *lines = fn(path, mode);
    return thread_seconds() - t0;
}

// Project and reference alternate; the iteration time is the pair's.
void run_pair(benchmark::State &state, pass_fn kp, pass_fn ref, const char *mode, bool threaded)
{
    start_layer();
    if (threaded)
        make_threaded();
    const char *path = bench_file();
    double kp_s = 0, ref_s = 0;
    u64 n = 0;
    for (auto _ : state) {
        u64 kp_lines = 0, ref_lines = 0;
        double a, b;
        if (n++ % 2 == 0) {
            a = seconds_of(kp, path, mode, &kp_lines);
            b = seconds_of(ref, path, mode, &ref_lines);
        } else {
            b = seconds_of(ref, path, mode, &ref_lines);
            a = seconds_of(kp, path, mode, &kp_lines);
        }
        if (kp_lines != g_lines || ref_lines != g_lines) {
            state.SkipWithError("line count differs");
            return;
        }
        kp_s += a;
        ref_s += b;
        state.SetIterationTime(a + b);
    }
    state.counters["ratio"] = kp_s > 0 ? ref_s / kp_s : 0;
    state.counters["kp_MBps"] = kp_s > 0 ? double(n) * kFileSize / kp_s / 1e6 : 0;
    state.counters["ref_MBps"] = ref_s > 0 ? double(n) * kFileSize / ref_s / 1e6 : 0;
    state.counters["one_thread"] = __libc_single_threaded ? 1 : 0;
}

void BM_Lines_kpgetline_vs_getline(benchmark::State &state)
{
    run_pair(state, kp_getline_pass, std_getline_pass, "rb", false);
}
BENCHMARK(BM_Lines_kpgetline_vs_getline)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3);

// Text mode also drops carriage returns: more work than getline does.
void BM_Lines_kpgetline_text_vs_getline(benchmark::State &state)
{
    run_pair(state, kp_getline_pass, std_getline_pass, "r", false);
}
BENCHMARK(BM_Lines_kpgetline_text_vs_getline)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3);

void BM_Lines_kpgets_vs_fgets(benchmark::State &state)
{
    run_pair(state, kp_gets_pass, std_gets_pass, "rb", false);
}
BENCHMARK(BM_Lines_kpgets_vs_fgets)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);

void BM_Bytes_kpgetc_vs_getc(benchmark::State &state)
{
    run_pair(state, kp_getc_pass, std_getc_pass, "rb", false);
}
BENCHMARK(BM_Bytes_kpgetc_vs_getc)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);

void BM_Bytes_kpgetc_text_vs_getc(benchmark::State &state)
{
    run_pair(state, kp_getc_pass, std_getc_pass, "r", false);
}
BENCHMARK(BM_Bytes_kpgetc_text_vs_getc)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);

void BM_Lines_kpgetline_vs_getline_threaded(benchmark::State &state)
{
    run_pair(state, kp_getline_pass, std_getline_pass, "rb", true);
}
BENCHMARK(BM_Lines_kpgetline_vs_getline_threaded)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3);

void BM_Bytes_kpgetc_vs_getc_threaded(benchmark::State &state)
{
    run_pair(state, kp_getc_pass, std_getc_pass, "rb", true);
}
BENCHMARK(BM_Bytes_kpgetc_vs_getc_threaded)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3);

void BM_Lines_wc_l(benchmark::State &state)
{
    const std::string cmd = std::string("wc -l < '") + bench_file() + "' > /dev/null";
    for (auto _ : state) {
        if (system(cmd.c_str()) != 0)
            state.SkipWithError("wc failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Lines_wc_l)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

} // namespace
