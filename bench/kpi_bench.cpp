// Copy-on-write writes through a kpi cache raced (kp_bench::race) against
// the same writes to a plain file with pwrite(2), page cache warm:
//   first writes: a new cache over a 64 MiB raw file written whole in 1 MiB
//     pieces (each block's first write copies nothing from the raw device
//     when the piece covers it) against 64 MiB written to a fresh file;
//   first writes of 64 KiB pieces: each block's first piece copies the
//     block from the raw device;
//   rewrites of cached blocks in 64 KiB and 4 KiB pieces (each through its
//     journal record) against rewrites of the same file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "libblock/bd.h"
#include "libkpi/kpi.h"
#include "liblog/log.h"

namespace
{

constexpr u64 kRawSize = 64ull << 20;

struct kpi_bench_t {
    std::string raw, cache, plain;
    std::vector<char> buf;
    kpi_bench_t()
    {
        log_set_level(nullptr, LOG_WARN); // the open's debug lines are not the work
        libkpi_bd_init();
        bd_init(nullptr);
        raw = kp_bench::scratch_path("kpmo_kpi_bench.raw");
        cache = kp_bench::scratch_path("kpmo_kpi_bench.cache");
        (void)kp_bench::scratch_path("kpmo_kpi_bench.kpi"); // the project beside it
        plain = kp_bench::scratch_path("kpmo_kpi_bench.plain");
        buf.assign(1 << 20, 0);
        for (size_t i = 0; i < buf.size(); i++)
            buf[i] = (char)(i * 131u);
        int fd = open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (u64 off = 0; fd >= 0 && off < kRawSize; off += buf.size())
            if (pwrite(fd, buf.data(), buf.size(), (off_t)off) != (ssize_t)buf.size())
                break;
        if (fd >= 0)
            close(fd);
    }
    std::string name() const { return raw + "?wcache=" + cache; }
};

kpi_bench_t &setup()
{
    static kpi_bench_t b;
    return b;
}

// Writes `total` bytes in `piece` pieces through a kpi device (fresh cache
// when `fresh`), then closes it.
void kpi_write(kpi_bench_t &b, u32 piece, u64 total, bool fresh)
{
    if (fresh)
        unlink(b.cache.c_str());
    char msg[BD_MSG_SIZE] = "";
    bd_dev_t *d = bd_open_msg(b.name().c_str(), OS_PF_RW | OS_PF_BDEV, msg);
    if (d == nullptr) {
        fprintf(stderr, "kpi open: %s\n", msg);
        abort();
    }
    for (u64 off = 0; off < total; off += piece)
        if (bd_pwrite(d, b.buf.data(), piece, (i64)off) != (int)piece)
            abort();
    bd_close(d);
}

void plain_write(kpi_bench_t &b, u32 piece, u64 total, bool fresh)
{
    int fd = open(b.plain.c_str(), O_WRONLY | O_CREAT | (fresh ? O_TRUNC : 0) | O_CLOEXEC, 0600);
    for (u64 off = 0; fd >= 0 && off < total; off += piece)
        if (pwrite(fd, b.buf.data(), piece, (off_t)off) != (ssize_t)piece)
            abort();
    close(fd);
}

void BM_KpiFirstWrite(benchmark::State &state)
{
    kpi_bench_t &b = setup();
    const u32 piece = (u32)state.range(0);
    kp_bench::race(
        state, (double)kRawSize, [&] { kpi_write(b, piece, kRawSize, true); },
        [&] { plain_write(b, piece, kRawSize, true); });
}
BENCHMARK(BM_KpiFirstWrite)
    ->Name("kpi/first_write_vs_file")
    ->Arg(1 << 20)
    ->Arg(64 << 10)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

void BM_KpiRewrite(benchmark::State &state)
{
    kpi_bench_t &b = setup();
    const u32 piece = (u32)state.range(0);
    const u64 total = 16ull << 20;
    kpi_write(b, 1 << 20, kRawSize, true); // every block cached
    plain_write(b, 1 << 20, kRawSize, true);
    kp_bench::race(
        state, (double)total, [&] { kpi_write(b, piece, total, false); },
        [&] { plain_write(b, piece, total, false); });
}
BENCHMARK(BM_KpiRewrite)
    ->Name("kpi/rewrite_vs_file")
    ->Arg(64 << 10)
    ->Arg(4 << 10)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

} // namespace
