// Block read paths raced (kp_bench::race) against their references on the
// same buffers:
//   bd_pread of a 1 GiB file through the file driver in 1 MiB pieces against
//     dd bs=1M of the same file run as a process, page cache warm;
//   the same file as a virtual disk of 4096-byte sectors read in unaligned
//     1 MiB+17 pieces against aligned 1 MiB pieces (the head and tail cost);
//   a memory disk written and read in 1 MiB pieces against memcpy into a
//     buffer of the same size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "libblock/bd.h"
#include "libpal/os/os_file_flags.h"
#include "libvdev/vdev.h"

namespace
{

constexpr u64 kFileSize = 1ull << 30;
constexpr u32 kPiece = 1u << 20;

std::string g_path;

const char *bench_file()
{
    if (!g_path.empty())
        return g_path.c_str();
    g_path = kp_bench::scratch_path("kpmo_bd_read_bench.bin");
    std::vector<char> buf(kPiece);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = (char)(i * 131u);
    int fd = open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        for (u64 off = 0; off < kFileSize; off += kPiece)
            if (pwrite(fd, buf.data(), kPiece, (off_t)off) != (ssize_t)kPiece)
                break;
        close(fd);
    }
    return g_path.c_str();
}

struct bench_dev_t {
    bd_dev_t *dev = nullptr;
    char msg[BD_MSG_SIZE] = "";
    explicit bench_dev_t(const char *name, u32 oflag = OS_PF_RO)
    {
        bd_init(nullptr);
        dev = bd_open_msg(name, oflag, msg);
    }
    ~bench_dev_t()
    {
        if (dev)
            bd_close(dev);
    }
};

// The bench file as a virtual disk of 4096-byte sectors for as long as the
// object lives; the name then reaches the disk, not the plain file.
struct vdev_disk_t {
    std::string conf;
    bool ok = false;
    vdev_disk_t()
    {
        conf = kp_bench::scratch_path("kpmo_bd_read_bench.json");
        const std::string json = std::string("{\"dev\": [{\"name\": \"") + bench_file() +
                                 "\", \"type\": \"file\", \"sector_bytes\": 4096}]}";
        int fd = open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        ok = write(fd, json.data(), json.size()) == (ssize_t)json.size();
        close(fd);
        ok = ok && vdev_init(conf.c_str()) == 0 && vdev_count() == 1;
    }
    ~vdev_disk_t() { vdev_exit(); }
};

u64 read_pieces(bd_dev_t *dev, char *buf, u32 piece)
{
    u64 total = 0;
    for (;;) {
        int n = bd_pread(dev, buf, piece, (i64)total);
        if (n <= 0)
            break;
        total += (u64)n;
    }
    return total;
}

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

// dd itself, started as a process each turn; false when it failed.
bool run_dd(int null_fd)
{
    const pid_t pid = kp_bench::spawn(
        {"dd", std::string("if=") + bench_file(), "of=/dev/null", "bs=1M", "status=none"}, -1,
        null_fd);
    if (pid < 0)
        return false;
    const int st = kp_bench::reap(pid);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void BM_BdPread(benchmark::State &state)
{
    bench_dev_t b(bench_file());
    if (!b.dev) {
        state.SkipWithError(b.msg);
        return;
    }
    int fd = open(bench_file(), O_RDONLY | O_CLOEXEC);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<char> buf(kPiece);
    read_all_pread(fd, buf.data()); // warm the page cache
    u64 a = 0;
    bool dd_ok = true;
    kp_bench::race(
        state, double(kFileSize),
        [&] {
            a = read_pieces(b.dev, buf.data(), kPiece);
            benchmark::DoNotOptimize(buf.data());
        },
        [&] { dd_ok = run_dd(null_fd) && dd_ok; });
    state.SetLabel(bd_drv_name(b.dev));
    if (a != kFileSize)
        state.SkipWithError("short read");
    else if (!dd_ok)
        state.SkipWithError("dd failed");
    close(null_fd);
    close(fd);
}
BENCHMARK(BM_BdPread)->Name("bd_pread/1MiB_vs_dd")->Iterations(12)->Unit(benchmark::kMillisecond);

void BM_BdPreadUnaligned(benchmark::State &state)
{
    vdev_disk_t disk;
    if (!disk.ok) {
        state.SkipWithError("virtual disk not loaded");
        return;
    }
    bench_dev_t b(bench_file());
    if (!b.dev || bd_get_sector_size(b.dev) != 4096) {
        state.SkipWithError(b.dev ? "not a 4096-byte-sector device" : b.msg);
        return;
    }
    std::vector<char> buf(kPiece + 17);
    read_pieces(b.dev, buf.data(), kPiece);
    u64 a = 0, r = 0;
    kp_bench::race(
        state, double(kFileSize),
        [&] {
            a = read_pieces(b.dev, buf.data(), kPiece + 17);
            benchmark::DoNotOptimize(buf.data());
        },
        [&] {
            r = read_pieces(b.dev, buf.data(), kPiece);
            benchmark::DoNotOptimize(buf.data());
        });
    if (a != kFileSize || r != kFileSize)
        state.SkipWithError("short read");
}
BENCHMARK(BM_BdPreadUnaligned)
    ->Name("bd_pread/sector4096_1MiB+17_vs_aligned")
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);

constexpr u64 kMemDisk = 256ull << 20;

void BM_MemDisk(benchmark::State &state)
{
    bd_init(nullptr);
    const bool write = state.range(0) != 0;
    verror_t err{};
    bd_dev_t *dev = bd_open("dev://umem_disk?size=256M", OS_PF_RW, &err);
    if (!dev) {
        state.SkipWithError("memory driver not built");
        return;
    }
    std::vector<char> buf(kPiece, 'm'), ref(kMemDisk, 'm');
    auto pass = [&] {
        for (u64 off = 0; off < kMemDisk; off += kPiece)
            if ((write ? bd_pwrite(dev, buf.data(), kPiece, (i64)off)
                       : bd_pread(dev, buf.data(), kPiece, (i64)off)) != (int)kPiece)
                return false;
        return true;
    };
    // Every page written once first: reads of a page never written would
    // only fill the buffer with zeros, and writes would time allocation.
    bool ok = true;
    for (u64 off = 0; off < kMemDisk; off += kPiece)
        ok = bd_pwrite(dev, buf.data(), kPiece, (i64)off) == (int)kPiece && ok;
    ok = pass() && ok;
    kp_bench::race(
        state, double(kMemDisk),
        [&] {
            ok = pass() && ok;
            benchmark::DoNotOptimize(buf.data());
        },
        [&] {
            for (u64 off = 0; off < kMemDisk; off += kPiece)
                if (write)
                    memcpy(ref.data() + off, buf.data(), kPiece);
                else
                    memcpy(buf.data(), ref.data() + off, kPiece);
            benchmark::DoNotOptimize(ref.data());
        });
    if (!ok)
        state.SkipWithError("memory disk transfer failed");
    bd_close(dev);
}
BENCHMARK(BM_MemDisk)
    ->Name("bd_memdisk/write_read_vs_memcpy")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);

} // namespace
