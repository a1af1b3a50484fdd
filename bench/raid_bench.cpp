// RAID set reads against plain reads of its member files, raced in turns
// (kp_bench::race) over the same bytes in 1 MiB requests. The members are
// 64 MiB files in $KP_BENCH_TMP, warm in the page cache after the first
// round, so the ratio shows what the set's mapping and member calls cost.
//   RAID0/4   the whole set (4 x 64 MiB) against every member read whole
//             (target ratio >= 0.8)
//   RAID5/4   the set's 192 MiB against 48 MiB from each member; healthy,
//             and with member 1 missing (every fourth chunk rebuilt from the
//             other three)
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "libraid/raid.h"

namespace
{

constexpr u64 kMember = 64ull << 20;
constexpr u32 kReq = 1u << 20;

const std::vector<std::string> &members()
{
    static const std::vector<std::string> m = [] {
        std::vector<std::string> out;
        std::vector<u8> buf(kReq);
        std::mt19937_64 rng(7);
        for (int i = 0; i < 4; i++) {
            out.push_back(kp_bench::scratch_path("raid_bench_m" + std::to_string(i)));
            const int fd = open(out.back().c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
            for (u64 off = 0; off < kMember; off += kReq) {
                for (size_t k = 0; k < buf.size(); k += 8) {
                    const u64 x = rng();
                    memcpy(&buf[k], &x, 8);
                }
                if (pwrite(fd, buf.data(), kReq, (off_t)off) != (ssize_t)kReq)
                    abort();
            }
            close(fd);
        }
        return out;
    }();
    return m;
}

struct set_t {
    verror_t err{};
    raid_param_t p{};
    std::vector<std::string> names;
    std::vector<char *> argv;
    raid_ctx_t *r = nullptr;
    set_t(const char *type, int missing)
    {
        names = members();
        if (missing >= 0)
            names[(size_t)missing] = RAID_MISSING_NAME;
        for (auto &n : names)
            argv.push_back(n.data());
        argv.push_back(nullptr);
        p.verror = &err;
        p.flags = OS_PF_RO;
        p.chunk = 512 * 1024;
        p.disks = argv.data();
        if (raid_init_option(type, &p) == 0)
            r = raid_open(&p);
        if (r == nullptr)
            abort();
    }
    ~set_t() { raid_close(r); }
};

// Plain reads of `each` bytes from every member.
struct plain_t {
    std::vector<int> fds;
    plain_t()
    {
        for (const auto &m : members())
            fds.push_back(open(m.c_str(), O_RDONLY));
    }
    ~plain_t()
    {
        for (int fd : fds)
            close(fd);
    }
    void read(u64 each, std::vector<u8> &buf)
    {
        for (int fd : fds)
            for (u64 off = 0; off < each; off += kReq)
                if (pread(fd, buf.data(), kReq, (off_t)off) != (ssize_t)kReq)
                    abort();
    }
};

void run(benchmark::State &state, const char *type, int missing, u64 each)
{
    set_t s(type, missing);
    plain_t plain;
    std::vector<u8> buf(kReq);
    const u64 total = raid_get_size(s.r);
    kp_bench::race(
        state, double(total),
        [&] {
            for (u64 off = 0; off < total; off += kReq)
                if (raid_pread(s.r, buf.data(), kReq, (i64)off) != (int)kReq)
                    abort();
        },
        [&] { plain.read(each, buf); });
}

void BM_Raid0Read4(benchmark::State &state)
{
    run(state, "raid0", -1, kMember);
}
void BM_Raid5Read4(benchmark::State &state)
{
    run(state, "raid5_ls", -1, kMember * 3 / 4);
}
void BM_Raid5Read4Degraded(benchmark::State &state)
{
    run(state, "raid5_ls", 1, kMember * 3 / 4);
}

BENCHMARK(BM_Raid0Read4)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Raid5Read4)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Raid5Read4Degraded)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
