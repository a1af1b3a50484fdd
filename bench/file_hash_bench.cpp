// File hashing engine and byte counter against the system's tools and plain
// loops, raced in turns (kp_bench::race) over the same files, page cache warm.
//   sha256 of 1 GiB in pool mode (per-block psha256, the engine's pool)
//     against `sha256sum` and `openssl dgst -sha256`;
//   many files with 1, 2, 4 workers against one worker (the speed-up);
//   1000 small files, one engine each, against one `sha256sum` over the list;
//   the byte histogram of 1 GiB (pool) against a single-thread counting loop,
//   and file_bcount_update against that loop on one buffer.
// Files live in $KP_BENCH_TMP (else /tmp) and are removed at exit.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_flags.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"

extern char **environ;

namespace
{

constexpr u64 kBig = 1ull << 30;
constexpr u32 kPiece = 1u << 20;

void fill(std::vector<char> &buf, u32 seed)
{
    u32 x = seed * 2654435761u + 1;
    for (auto &c : buf) {
        x = x * 1103515245u + 12345;
        c = static_cast<char>(x >> 23);
    }
}

bool write_file(const std::string &path, u64 size, u32 seed)
{
    std::vector<char> buf(std::min<u64>(size, kPiece));
    fill(buf, seed);
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = true;
    for (u64 off = 0; ok && off < size; off += buf.size())
        ok = pwrite(fd, buf.data(), std::min<u64>(buf.size(), size - off), off) > 0;
    return close(fd) == 0 && ok;
}

const std::string &big_file()
{
    static std::string path;
    if (path.empty()) {
        path = kp_bench::scratch_path("kpmo_file_hash_bench.bin");
        write_file(path, kBig, 1);
    }
    return path;
}

// Runs a tool to its end with its output thrown away; its exit status.
int run_tool(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One engine over a whole file in ranges of `count` blocks; 0 or -1. Ranges
// of a few MiB keep the blocks in the cache between reading and hashing.
int hash_file(const std::string &path, u32 flags, u32 bs, u8 pool, u32 count = 8)
{
    os_file_t *f = os_file_open(path.c_str(), OS_PF_RO);
    if (!f)
        return -1;
    const u64 size = os_file_size(f);
    file_hash_param_t p{};
    p.flags = flags;
    p.cb_ctx = f;
    p.total_size = size;
    p.block_size = bs;
    p.block_count = size ? static_cast<u32>(std::min<u64>(count, (size + bs - 1) / bs)) : 1;
    p.use_pool = pool;
    verror_t err{};
    file_hash_t *h = file_hash_open(&p, &err);
    int rc = h ? 0 : -1;
    const u64 range = u64{bs} * p.block_count;
    for (u64 off = 0; rc == 0 && off < size; off += range)
        rc = file_hash_cal(h, off, static_cast<u32>(std::min(range, size - off)));
    u8 d[64];
    if (rc == 0)
        rc = file_hash_get_digest(h, flags, d, sizeof(d));
    file_hash_close(h);
    static_cast<void>(os_file_close(f));
    return rc;
}

void BM_Sha256Pool(benchmark::State &state, bool openssl)
{
    const std::string &path = big_file();
    int a = 0, b = 0;
    hash_file(path, FILE_HASH_PSHA256, kPiece, 1); // warm the page cache
    kp_bench::race(
        state, double(kBig), [&] { a |= hash_file(path, FILE_HASH_PSHA256, kPiece, 1); },
        [&] {
            b |= openssl ? run_tool({"openssl", "dgst", "-sha256", path})
                         : run_tool({"sha256sum", path});
        });
    if (a || b)
        state.SkipWithError("a side failed");
}
BENCHMARK_CAPTURE(BM_Sha256Pool, sha256sum, false)
    ->Name("file_hash/1GiB_sha256_pool_vs_sha256sum")
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sha256Pool, openssl, true)
    ->Name("file_hash/1GiB_sha256_pool_vs_openssl")
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

// Files hashed by `workers` threads at once, each file by one engine.
int hash_many(const std::vector<std::string> &files, int workers)
{
    std::atomic<size_t> next{0};
    std::atomic<int> rc{0};
    std::vector<std::thread> t;
    for (int w = 0; w < workers; ++w)
        t.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < files.size();)
                rc |= hash_file(files[i], FILE_HASH_SHA256, kPiece, 0);
        });
    for (auto &x : t)
        x.join();
    return rc;
}

const std::vector<std::string> &files_of(const char *name, int count, u64 size)
{
    static std::vector<std::vector<std::string>> sets;
    sets.emplace_back();
    for (int i = 0; i < count; ++i) {
        sets.back().push_back(
            kp_bench::scratch_path(std::string("kpmo_fh_") + name + std::to_string(i)));
        write_file(sets.back().back(), size, static_cast<u32>(i + 2));
    }
    return sets.back();
}

void BM_ManyFiles(benchmark::State &state)
{
    static const std::vector<std::string> &files = files_of("m", 32, 16u << 20);
    const int workers = static_cast<int>(state.range(0));
    int a = 0;
    hash_many(files, 1);
    kp_bench::race(
        state, double(files.size()) * (16u << 20), [&] { a |= hash_many(files, workers); },
        [&] { a |= hash_many(files, 1); });
    if (a)
        state.SkipWithError("hashing failed");
}
BENCHMARK(BM_ManyFiles)
    ->Name("file_hash/32x16MiB_sha256_workers_vs_one")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

void BM_SmallFiles(benchmark::State &state)
{
    static const std::vector<std::string> &files = files_of("s", 1000, 4096);
    std::vector<std::string> cmd{"sha256sum"};
    cmd.insert(cmd.end(), files.begin(), files.end());
    int a = 0, b = 0;
    kp_bench::race(
        state, double(files.size()),
        [&] {
            for (const auto &f : files)
                a |= hash_file(f, FILE_HASH_SHA256, 65536, 0);
        },
        [&] { b |= run_tool(cmd); });
    if (a || b)
        state.SkipWithError("a side failed");
}
BENCHMARK(BM_SmallFiles)
    ->Name("file_hash/1000x4KiB_sha256_vs_sha256sum")
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

// The plain way to count: one table, one byte at a time.
void plain_count(u64 (&c)[256], const u8 *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        ++c[p[i]];
}

void BM_BcountFile(benchmark::State &state)
{
    const u32 bs = static_cast<u32>(state.range(0)), range = static_cast<u32>(state.range(1));
    const std::string &path = big_file();
    std::vector<u8> buf(kPiece);
    int a = 0;
    u64 ref[256] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    kp_bench::race(
        state, double(kBig),
        [&] {
            os_file_t *f = os_file_open(path.c_str(), OS_PF_RO);
            file_bcount_param_t p{};
            p.cb_ctx = f;
            p.block_size = bs;
            p.use_pool = 1;
            verror_t err{};
            file_bcount_t *c = file_bcount_open(&p, &err);
            for (u64 off = 0; c && off < kBig; off += range)
                a |= file_bcount_cal(c, off, range);
            file_bcount_close(c);
            static_cast<void>(os_file_close(f));
        },
        [&] {
            for (u64 off = 0; off < kBig; off += kPiece) {
                const ssize_t n = pread(fd, buf.data(), kPiece, off);
                if (n <= 0)
                    break;
                plain_count(ref, buf.data(), static_cast<size_t>(n));
            }
            benchmark::DoNotOptimize(ref);
        });
    close(fd);
    if (a)
        state.SkipWithError("counting failed");
}
BENCHMARK(BM_BcountFile)
    ->Name("file_bcount/1GiB_pool_vs_plain_loop")
    ->Args({1 << 20, 64 << 20})
    ->Args({1 << 20, 8 << 20})
    ->Args({256 << 10, 4 << 20})
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

void BM_BcountUpdate(benchmark::State &state)
{
    std::vector<char> buf(64u << 20);
    fill(buf, 5);
    u64 a[256] = {}, b[256] = {};
    const u8 *p = reinterpret_cast<const u8 *>(buf.data());
    kp_bench::race(
        state, double(buf.size()),
        [&] {
            file_bcount_update(a, p, static_cast<u32>(buf.size()));
            benchmark::DoNotOptimize(a);
        },
        [&] {
            plain_count(b, p, buf.size());
            benchmark::DoNotOptimize(b);
        });
}
BENCHMARK(BM_BcountUpdate)
    ->Name("file_bcount/update_64MiB_vs_plain_loop")
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

} // namespace
