// Sequential reads of a 1 GiB file in 1 MiB pieces through os_file_pread,
// against dd bs=1M of the same file; page cache warm. The file lives in
// $KP_BENCH_TMP (else /tmp) and is removed at exit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "libpal/os/os_file.h"

namespace
{

constexpr u64 kFileSize = 1ull << 30;
constexpr u32 kPiece = 1u << 20;

std::string g_path;

const char *bench_file()
{
    if (!g_path.empty())
        return g_path.c_str();
    g_path = kp_bench::scratch_path("kpmo_file_read_bench.bin");
    std::vector<char> buf(kPiece);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = (char)(i * 131u);
    os_file_t *f = os_file_open(g_path.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC);
    if (f) {
        // A short file shows as "short read" in the runs.
        for (u64 off = 0; off < kFileSize; off += kPiece)
            if (os_file_pwrit(f, buf.data(), kPiece, off) != (int)kPiece)
                break;
        (void)os_file_close(f);
    }
    return g_path.c_str();
}

// One full pass; the byte count read.
u64 read_all(os_file_t *f, char *buf)
{
    u64 total = 0;
    for (u64 off = 0;; off += kPiece) {
        int n = os_file_pread(f, buf, kPiece, off);
        if (n <= 0)
            break;
        total += (u64)n;
    }
    return total;
}

void BM_FileRead_os_file_pread(benchmark::State &state)
{
    os_file_t *f = os_file_open(bench_file(), OS_PF_RO);
    if (!f) {
        state.SkipWithError("cannot open the bench file");
        return;
    }
    std::vector<char> buf(kPiece);
    read_all(f, buf.data()); // warm the page cache
    for (auto _ : state) {
        u64 n = read_all(f, buf.data());
        if (n != kFileSize)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kFileSize));
    (void)os_file_close(f); // read only
}
BENCHMARK(BM_FileRead_os_file_pread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_FileRead_dd(benchmark::State &state)
{
    std::string cmd = std::string("dd if='") + bench_file() + "' of=/dev/null bs=1M 2>/dev/null";
    if (system(cmd.c_str()) != 0) { // warm
        state.SkipWithError("dd failed");
        return;
    }
    for (auto _ : state) {
        if (system(cmd.c_str()) != 0)
            state.SkipWithError("dd failed");
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kFileSize));
}
BENCHMARK(BM_FileRead_dd)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

} // namespace
