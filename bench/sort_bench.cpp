// Sort of 1M random u64 by each sort body, raced (kp_bench::race) against
// glibc's qsort_r with the same comparator, and against std::sort (inlined
// comparison: the bound a comparator-calling sort cannot reach). Each call
// sorts a fresh copy of the same input; the copy is inside both sides' time.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.h"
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

// Sorts a copy of the input with the body `type` (0: pl_qsort with the table
// comparator cmp_u64p).
void pl_sort_copy(int type, std::vector<u64> &v)
{
    v = input();
    if (type == 0)
        pl_qsort(v.data(), v.size(), sizeof(u64), cmp_u64p);
    else
        pl_qsort_r(type, v.data(), v.size(), sizeof(u64), u64_cmp_r, nullptr);
    benchmark::DoNotOptimize(v.data());
}

void BM_vs_qsort_r(benchmark::State &state)
{
    const int type = static_cast<int>(state.range(0));
    std::vector<u64> a(kN), b(kN);
    kp_bench::race(
        state, double(kN), [&] { pl_sort_copy(type, a); },
        [&] {
            b = input();
            qsort_r(b.data(), b.size(), sizeof(u64), u64_cmp_r, nullptr);
            benchmark::DoNotOptimize(b.data());
        });
    if (!std::is_sorted(a.begin(), a.end()) || a != b)
        state.SkipWithError("not sorted");
}

void BM_vs_std_sort(benchmark::State &state)
{
    const int type = static_cast<int>(state.range(0));
    std::vector<u64> a(kN), b(kN);
    kp_bench::race(
        state, double(kN), [&] { pl_sort_copy(type, a); },
        [&] {
            b = input();
            std::sort(b.begin(), b.end());
            benchmark::DoNotOptimize(b.data());
        });
    if (a != b)
        state.SkipWithError("not sorted");
}

} // namespace

// type 0 is pl_qsort with the table comparator cmp_u64p.
BENCHMARK(BM_vs_qsort_r)
    ->Name("sort/vs_qsort_r")
    ->ArgName("type")
    ->Arg(PL_SORT_QUICK3)
    ->Arg(PL_SORT_QUICK_STACK)
    ->Arg(PL_SORT_TIM)
    ->Arg(0)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vs_std_sort)
    ->Name("sort/vs_std_sort")
    ->ArgName("type")
    ->Arg(PL_SORT_QUICK3)
    ->Arg(PL_SORT_QUICK_STACK)
    ->Arg(PL_SORT_TIM)
    ->Arg(0)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);
