// Sequential reads of a 1 GiB file in 1 MiB pieces through os_file_pread,
// raced (kp_bench::race) against what dd bs=1M does, a loop of pread(2) on a
// descriptor of the same file, into the same buffer; page cache warm. The
// file lives in $KP_BENCH_TMP (else /tmp) and is removed at exit.
#include <benchmark/benchmark.h>

#include <fcntl.h>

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

// The reference pass: what dd if=file bs=1M does, without a process start.
u64 read_all_pread(int fd, char *buf)
{
    u64 total = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, kPiece, off_t(total));
        if (n <= 0)
            break;
        total += u64(n);
    }
    return total;
}

void BM_FileRead(benchmark::State &state)
{
    os_file_t *f = os_file_open(bench_file(), OS_PF_RO);
    int fd = open(bench_file(), O_RDONLY | O_CLOEXEC);
    if (!f || fd < 0) {
        state.SkipWithError("cannot open the bench file");
        if (f)
            (void)os_file_close(f);
        if (fd >= 0)
            close(fd);
        return;
    }
    std::vector<char> buf(kPiece);
    read_all(f, buf.data()); // warm the page cache
    u64 a = 0, b = 0;
    kp_bench::race(
        state, double(kFileSize),
        [&] {
            a = read_all(f, buf.data());
            benchmark::DoNotOptimize(buf.data());
        },
        [&] {
            b = read_all_pread(fd, buf.data());
            benchmark::DoNotOptimize(buf.data());
        });
    if (a != kFileSize || b != kFileSize)
        state.SkipWithError("short read");
    (void)os_file_close(f); // read only
    close(fd);
}
BENCHMARK(BM_FileRead)
    ->Name("file_read/os_file_pread")
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);

} // namespace
