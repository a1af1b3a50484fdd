// Block read paths raced (kp_bench::race) against their references on the
// same buffers:
//   bd_pread of a 1 GiB file in 1 MiB pieces against what dd bs=1M does (a
//     pread(2) loop), page cache warm; through the file driver when it is
//     built, else through a plain pread driver, which then measures the
//     layer alone;
//   a 4096-byte-sector device read in unaligned 1 MiB+17 pieces against the
//     same device read in aligned 1 MiB pieces (the head and tail cost);
//   a memory disk written and read in 1 MiB pieces against memcpy into a
//     buffer of the same size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "libblock/bd.h"
#include "libpal/os/os_file_flags.h"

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

// The stand-in driver: one pread per call.
int pread_drv_read(bd_dev_t *, void *h, i64 off, void *buf, u32 len)
{
    return (int)pread((int)(intptr_t)h, buf, len, off);
}

u64 pread_drv_size(bd_dev_t *, void *h)
{
    struct stat st {
    };
    fstat((int)(intptr_t)h, &st);
    return (u64)st.st_size;
}

int pread_drv_ioctl(bd_dev_t *dev, void *, int, void *, u32)
{
    VERROR_SET(&dev->err, VERR_NOT_SUPPORTED, nullptr);
    return -1;
}

bd_drv_t g_pread_drv = [] {
    bd_drv_t d{};
    d.type = BD_DRV_FILE;
    d.name = "pread";
    d.bdrv_read = pread_drv_read;
    d.bdrv_size = pread_drv_size;
    d.bdrv_ioctl = pread_drv_ioctl;
    return d;
}();

struct bench_dev_t {
    bd_dev_t *dev = nullptr;
    int fd = -1;
    bool opened = false; // through bd_open
    ~bench_dev_t()
    {
        if (opened)
            bd_close(dev);
        else
            free(dev);
        if (fd >= 0)
            close(fd);
    }
};

// dev_type 2 and sector 512 try the real open first; other shapes are
// made over the stand-in driver.
void open_dev(bench_dev_t &b, u32 dev_type, i32 sector)
{
    bd_init(nullptr);
    if (dev_type == BD_DEV_TYPE_FILE) {
        verror_t err{};
        b.dev = bd_open(bench_file(), OS_PF_RO, &err);
        if (b.dev) {
            b.opened = true;
            return;
        }
    }
    b.fd = open(bench_file(), O_RDONLY | O_CLOEXEC);
    b.dev = (bd_dev_t *)calloc(1, sizeof(bd_dev_t));
    b.dev->magic = BD_MAGIC;
    b.dev->drv = &g_pread_drv;
    b.dev->drv_handle = (void *)(intptr_t)b.fd;
    b.dev->dev_type = dev_type;
    b.dev->sector_size = sector;
    b.dev->size = kFileSize;
    // A disk ends where it ends: the last unaligned piece is cut there.
    b.dev->length = kFileSize;
    b.dev->range_fixed = 1;
}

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

void BM_BdPread(benchmark::State &state)
{
    bench_dev_t b;
    open_dev(b, BD_DEV_TYPE_FILE, 512);
    int fd = open(bench_file(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(kPiece);
    read_all_pread(fd, buf.data()); // warm the page cache
    u64 a = 0, r = 0;
    kp_bench::race(
        state, double(kFileSize),
        [&] {
            a = read_pieces(b.dev, buf.data(), kPiece);
            benchmark::DoNotOptimize(buf.data());
        },
        [&] {
            r = read_all_pread(fd, buf.data());
            benchmark::DoNotOptimize(buf.data());
        });
    state.SetLabel(b.opened ? "file driver" : "pread stand-in driver");
    if (a != kFileSize || r != kFileSize)
        state.SkipWithError("short read");
    close(fd);
}
BENCHMARK(BM_BdPread)->Name("bd_pread/1MiB_vs_dd")->Iterations(12)->Unit(benchmark::kMillisecond);

void BM_BdPreadUnaligned(benchmark::State &state)
{
    bench_dev_t b;
    open_dev(b, BD_DEV_TYPE_DISK, 4096);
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
    std::vector<char> buf(kPiece, 'm'), ref(kMemDisk, 0);
    auto pass = [&] {
        for (u64 off = 0; off < kMemDisk; off += kPiece)
            if ((write ? bd_pwrite(dev, buf.data(), kPiece, (i64)off)
                       : bd_pread(dev, buf.data(), kPiece, (i64)off)) != (int)kPiece)
                return false;
        return true;
    };
    bool ok = pass();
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
