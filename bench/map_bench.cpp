// Inserts and lookups of 1M keys: the hash map against std::unordered_map,
// the AVL map against std::map. Integer keys are random 64-bit words; string
// keys are their decimal texts. Lookups go in a shuffled order.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "libpal/utils/pl_map.h"

namespace
{

constexpr size_t kN = 1 << 20;

const std::vector<uintptr_t> &int_keys()
{
    static const std::vector<uintptr_t> v = [] {
        std::vector<uintptr_t> out(kN);
        std::mt19937_64 rng(1);
        for (auto &x : out)
            x = (rng() | 1) & ~(uintptr_t(1) << 63); // never 0 or all-ones
        return out;
    }();
    return v;
}

const std::vector<std::string> &str_keys()
{
    static const std::vector<std::string> v = [] {
        std::vector<std::string> out;
        out.reserve(kN);
        for (uintptr_t k : int_keys())
            out.push_back(std::to_string(k));
        return out;
    }();
    return v;
}

// The keys in another order: a lookup in insertion order would walk the
// node-based maps' memory in allocation order.
const std::vector<size_t> &lookup_order()
{
    static const std::vector<size_t> v = [] {
        std::vector<size_t> out(kN);
        for (size_t i = 0; i < kN; i++)
            out[i] = i;
        std::shuffle(out.begin(), out.end(), std::mt19937_64(2));
        return out;
    }();
    return v;
}

const void *K(uintptr_t k)
{
    return reinterpret_cast<const void *>(k);
}

pl_map_t *filled_pl(u32 kind, u32 flags, bool strings)
{
    pl_map_param_t p{};
    p.kind = kind;
    p.flags = flags;
    pl_map_t *m = pl_map_new(&p);
    for (size_t i = 0; i < kN; i++)
        pl_map_set(m, strings ? static_cast<const void *>(str_keys()[i].c_str()) : K(int_keys()[i]),
                   reinterpret_cast<void *>(i + 1));
    return m;
}

void BM_pl_hash_insert_int(benchmark::State &state)
{
    for (auto _ : state) {
        pl_map_t *m = filled_pl(PL_MAP_KIND_HASH, 0, false);
        benchmark::DoNotOptimize(m);
        state.PauseTiming();
        pl_map_free(m);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

void BM_std_unordered_insert_int(benchmark::State &state)
{
    for (auto _ : state) {
        auto *m = new std::unordered_map<uintptr_t, void *>();
        for (size_t i = 0; i < kN; i++)
            (*m)[int_keys()[i]] = reinterpret_cast<void *>(i + 1);
        benchmark::DoNotOptimize(m);
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

void BM_pl_hash_lookup_int(benchmark::State &state)
{
    pl_map_t *m = filled_pl(PL_MAP_KIND_HASH, 0, false);
    for (auto _ : state) {
        uintptr_t sum = 0;
        for (size_t i : lookup_order())
            sum += reinterpret_cast<uintptr_t>(pl_map_get(m, K(int_keys()[i])));
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kN);
    pl_map_free(m);
}

void BM_std_unordered_lookup_int(benchmark::State &state)
{
    std::unordered_map<uintptr_t, void *> m;
    for (size_t i = 0; i < kN; i++)
        m[int_keys()[i]] = reinterpret_cast<void *>(i + 1);
    for (auto _ : state) {
        uintptr_t sum = 0;
        for (size_t i : lookup_order()) {
            auto it = m.find(int_keys()[i]);
            sum += it == m.end() ? 0 : reinterpret_cast<uintptr_t>(it->second);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

void BM_pl_hash_insert_str(benchmark::State &state)
{
    for (auto _ : state) {
        pl_map_t *m = filled_pl(PL_MAP_KIND_HASH, PL_MAP_F_KEY_COPY, true);
        benchmark::DoNotOptimize(m);
        state.PauseTiming();
        pl_map_free(m);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

void BM_std_unordered_insert_str(benchmark::State &state)
{
    for (auto _ : state) {
        auto *m = new std::unordered_map<std::string, void *>();
        for (size_t i = 0; i < kN; i++)
            (*m)[str_keys()[i]] = reinterpret_cast<void *>(i + 1);
        benchmark::DoNotOptimize(m);
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

void BM_pl_hash_lookup_str(benchmark::State &state)
{
    pl_map_t *m = filled_pl(PL_MAP_KIND_HASH, PL_MAP_F_KEY_COPY, true);
    for (auto _ : state) {
        uintptr_t sum = 0;
        for (size_t i : lookup_order())
            sum += reinterpret_cast<uintptr_t>(pl_map_get(m, str_keys()[i].c_str()));
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kN);
    pl_map_free(m);
}

void BM_std_unordered_lookup_str(benchmark::State &state)
{
    std::unordered_map<std::string, void *> m;
    for (size_t i = 0; i < kN; i++)
        m[str_keys()[i]] = reinterpret_cast<void *>(i + 1);
    for (auto _ : state) {
        uintptr_t sum = 0;
        for (size_t i : lookup_order()) {
            auto it = m.find(str_keys()[i]);
            sum += it == m.end() ? 0 : reinterpret_cast<uintptr_t>(it->second);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

void BM_pl_avl_insert_int(benchmark::State &state)
{
    for (auto _ : state) {
        pl_map_t *m = filled_pl(PL_MAP_KIND_AVL, 0, false);
        benchmark::DoNotOptimize(m);
        state.PauseTiming();
        pl_map_free(m);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

void BM_std_map_insert_int(benchmark::State &state)
{
    for (auto _ : state) {
        auto *m = new std::map<uintptr_t, void *>();
        for (size_t i = 0; i < kN; i++)
            (*m)[int_keys()[i]] = reinterpret_cast<void *>(i + 1);
        benchmark::DoNotOptimize(m);
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

void BM_pl_avl_lookup_int(benchmark::State &state)
{
    pl_map_t *m = filled_pl(PL_MAP_KIND_AVL, 0, false);
    for (auto _ : state) {
        uintptr_t sum = 0;
        for (size_t i : lookup_order())
            sum += reinterpret_cast<uintptr_t>(pl_map_get(m, K(int_keys()[i])));
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kN);
    pl_map_free(m);
}

void BM_std_map_lookup_int(benchmark::State &state)
{
    std::map<uintptr_t, void *> m;
    for (size_t i = 0; i < kN; i++)
        m[int_keys()[i]] = reinterpret_cast<void *>(i + 1);
    for (auto _ : state) {
        uintptr_t sum = 0;
        for (size_t i : lookup_order()) {
            auto it = m.find(int_keys()[i]);
            sum += it == m.end() ? 0 : reinterpret_cast<uintptr_t>(it->second);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kN);
}

} // namespace

BENCHMARK(BM_pl_hash_insert_int)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_unordered_insert_int)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pl_hash_lookup_int)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_unordered_lookup_int)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pl_hash_insert_str)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_unordered_insert_str)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pl_hash_lookup_str)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_unordered_lookup_str)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pl_avl_insert_int)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_map_insert_int)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pl_avl_lookup_int)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_map_lookup_int)->Unit(benchmark::kMillisecond);
