// Sort of 1M random u64 by each sort body, against std::sort. Each iteration
// copies the unsorted input first; the copy costs the same for every entry.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "libpal/utils/pl_sort.h"

namespace
{

constexpr size_t kN = 1 << 20;

const std::vector<u64> &input()
{
    static const std::vector<u64> v = [] {
        std::vector<u64> out(kN);
        std::mt19937_64 rng(1);
        for (auto &x : out)
            x = rng();
        return out;
    }();
    return v;
}

int u64_cmp_r(const void *a, const void *b, void *)
{
    u64 x, y;
    memcpy(&x, a, 8);
    memcpy(&y, b, 8);
    return x < y ? -1 : (x > y ? 1 : 0);
}

void BM_std_sort(benchmark::State &state)
{
    std::vector<u64> v(kN);
    for (auto _ : state) {
        v = input();
        std::sort(v.begin(), v.end());
        benchmark::DoNotOptimize(v.data());
    }
}

void BM_pl_body(benchmark::State &state)
{
    const int type = static_cast<int>(state.range(0));
    std::vector<u64> v(kN);
    for (auto _ : state) {
        v = input();
        pl_qsort_r(type, v.data(), v.size(), sizeof(u64), u64_cmp_r, nullptr);
        benchmark::DoNotOptimize(v.data());
    }
    if (!std::is_sorted(v.begin(), v.end()))
        state.SkipWithError("not sorted");
}

void BM_pl_qsort_table_cmp(benchmark::State &state)
{
    std::vector<u64> v(kN);
    for (auto _ : state) {
        v = input();
        pl_qsort(v.data(), v.size(), sizeof(u64), cmp_u64p);
        benchmark::DoNotOptimize(v.data());
    }
}

void BM_copy_only(benchmark::State &state)
{
    std::vector<u64> v(kN);
    for (auto _ : state) {
        v = input();
        benchmark::DoNotOptimize(v.data());
    }
}

} // namespace

BENCHMARK(BM_copy_only)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_sort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pl_body)
    ->Arg(PL_SORT_QUICK3)
    ->Arg(PL_SORT_QUICK_STACK)
    ->Arg(PL_SORT_TIM)
    ->ArgName("type")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pl_qsort_table_cmp)->Unit(benchmark::kMillisecond);
