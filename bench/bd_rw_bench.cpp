// Block read paths raced (kp_bench::race) against their references on the
// same buffers:
//   bd_pread of a 1 GiB file through the file driver in 1 MiB pieces against
//     dd bs=1M of the same file run as a process, page cache warm;
//   the same file as a virtual disk of 4096-byte sectors read in unaligned
//     1 MiB+17 pieces against aligned 1 MiB pieces (the head and tail cost);
//   a memory disk written and read in 1 MiB pieces against memcpy into a
//     buffer of the same size;
//   a plain file served by the file driver (as every file handle of the
//     server is) against the file layer itself, in 4 KiB pieces where the
//     cost per call shows, and in 64 KiB pieces: sequential reads,
//     positioned reads and writes.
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
#include "libpal/os/os_file.h"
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

constexpr u64 kPlainSpan = 64ull << 20;

void BM_OsFileDev(benchmark::State &state)
{
    const int mode = int(state.range(0)); // 0 read, 1 pread, 2 pwrite
    const u32 kSmall = u32(state.range(1));
    const std::string path = kp_bench::scratch_path("kpmo_bd_os_file_bench.bin");
    std::vector<char> buf(kSmall, 'p');
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (u64 off = 0; ok && off < kPlainSpan; off += kSmall)
        ok = pwrite(fd, buf.data(), kSmall, off_t(off)) == ssize_t(kSmall);
    if (fd >= 0)
        close(fd);
    os_file_t *ref = ok ? os_file_open(path.c_str(), OS_PF_RW) : nullptr;
    os_file_t *under = ok ? os_file_open(path.c_str(), OS_PF_RW) : nullptr;
    verror_t err{};
    bd_dev_t *dev = under != nullptr ? bd_open_os_file(under, path.c_str(), &err) : nullptr;
    if (ref == nullptr || dev == nullptr) {
        state.SkipWithError("bench file not opened");
        if (ref != nullptr)
            (void)os_file_close(ref);
        return;
    }
    auto dev_pass = [&] {
        if (mode == 0 && bd_lseek(dev, 0, 0) != 0)
            return false;
        for (u64 off = 0; off < kPlainSpan; off += kSmall) {
            const int n = mode == 0   ? bd_read(dev, buf.data(), kSmall)
                          : mode == 1 ? bd_pread(dev, buf.data(), kSmall, i64(off))
                                      : bd_pwrite(dev, buf.data(), kSmall, i64(off));
            if (n != int(kSmall))
                return false;
        }
        return true;
    };
    auto file_pass = [&] {
        if (mode == 0 && os_file_seek(ref, 0, 0) != 0)
            return false;
        for (u64 off = 0; off < kPlainSpan; off += kSmall) {
            const int n = mode == 0   ? os_file_read(ref, buf.data(), kSmall)
                          : mode == 1 ? os_file_pread(ref, buf.data(), kSmall, off)
                                      : os_file_pwrit(ref, buf.data(), kSmall, off);
            if (n != int(kSmall))
                return false;
        }
        return true;
    };
    ok = dev_pass() && file_pass();
    kp_bench::race(
        state, double(kPlainSpan),
        [&] {
            ok = dev_pass() && ok;
            benchmark::DoNotOptimize(buf.data());
        },
        [&] {
            ok = file_pass() && ok;
            benchmark::DoNotOptimize(buf.data());
        });
    if (!ok)
        state.SkipWithError("transfer failed");
    bd_close(dev);
    (void)os_file_close(ref);
    unlink(path.c_str());
}
BENCHMARK(BM_OsFileDev)
    ->Name("bd_os_file/read_pread_pwrite_vs_os_file")
    ->ArgsProduct({{0, 1, 2}, {4096, 65536}})
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

} // namespace
