// The plain data of the kpz tests and of their writer process: block i of
// a run is the same bytes in both. Half random, half text, so that lz4 has
// something to pack and something it cannot.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace kp_test
{

inline std::string kpz_block(uint64_t seed, uint64_t i, uint32_t len)
{
    std::string b(len, '\0');
    std::mt19937_64 rng(seed * 1000003u + i);
    for (uint32_t j = 0; j < len; j++)
        b[j] = j % 2048 < 1024 ? (char)rng() : (char)('a' + (i + j / 64) % 26);
    return b;
}

// The first n bytes of the stream of blocks.
inline std::string kpz_stream(uint64_t seed, uint64_t n, uint32_t block_len)
{
    std::string out;
    out.reserve(n);
    for (uint64_t i = 0; out.size() < n; i++)
        out += kpz_block(seed, i, block_len);
    out.resize(n);
    return out;
}

} // namespace kp_test
