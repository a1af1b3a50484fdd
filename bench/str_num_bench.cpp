// Checked parsing of typical request fields.
#include <benchmark/benchmark.h>

#include "libpal/string/str_num.h"

namespace
{

const char *const kInts[] = {"0", "42", " 512 ", "-1", "65536", "2147483647", "-2147483648"};
const char *const kU64s[] = {
    "0", "4096", "1048576", "1099511627776", "18446744073709551615", "000000000000123"};

void BM_str_atoi(benchmark::State &state)
{
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(str_atoi(kInts[i]));
        i = (i + 1) % (sizeof(kInts) / sizeof(kInts[0]));
    }
}
BENCHMARK(BM_str_atoi);

void BM_str_ato64u(benchmark::State &state)
{
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(str_ato64u(kU64s[i]));
        i = (i + 1) % (sizeof(kU64s) / sizeof(kU64s[0]));
    }
}
BENCHMARK(BM_str_ato64u);

} // namespace
