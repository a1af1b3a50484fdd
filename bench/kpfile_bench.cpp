// Line reading of a 100 MB text file (lines of 0-200 random characters)
// through kpgets and kpgetline, against a glibc getline() loop and `wc -l`
// over the same file; page cache warm. The file lives in $KP_BENCH_TMP
// (else /tmp) and is removed at exit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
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
    kpfile_init();
}

void check_lines(benchmark::State &state, u64 lines)
{
    if (lines != g_lines)
        state.SkipWithError("line count differs");
}

void BM_Lines_kpgets(benchmark::State &state)
{
    start_layer();
    const char *path = bench_file();
    char buf[4096];
    for (auto _ : state) {
        kpfile_t *f = kpopen_default(path, "r");
        if (!f) {
            state.SkipWithError("cannot open the bench file");
            return;
        }
        u64 lines = 0;
        while (kpgets(buf, sizeof(buf), f))
            lines++;
        kpclose(f);
        check_lines(state, lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Lines_kpgets)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Lines_kpgetline(benchmark::State &state)
{
    start_layer();
    const char *path = bench_file();
    for (auto _ : state) {
        kpfile_t *f = kpopen_default(path, "r");
        if (!f) {
            state.SkipWithError("cannot open the bench file");
            return;
        }
        char *line = nullptr;
        u32 cap = 0;
        u64 lines = 0;
        while (kpgetline(&line, &cap, f) >= 0)
            lines++;
        os_free(line);
        kpclose(f);
        check_lines(state, lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Lines_kpgetline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Lines_glibc_getline(benchmark::State &state)
{
    const char *path = bench_file();
    for (auto _ : state) {
        FILE *fp = fopen(path, "r");
        if (!fp) {
            state.SkipWithError("cannot open the bench file");
            return;
        }
        char *line = nullptr;
        size_t cap = 0;
        u64 lines = 0;
        while (getline(&line, &cap, fp) >= 0)
            lines++;
        free(line);
        fclose(fp);
        check_lines(state, lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Lines_glibc_getline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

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
