// The writes of a kpi session, made the same way by the writer helper
// (tests/helpers/kp_kpi_writer.cpp) and by the tests that check what a
// killed writer left behind.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace kp_test
{

struct kpi_write_t {
    uint64_t off;
    uint32_t len;
    uint8_t fill;
};

// Write i of the session `seed` on a device of `size` bytes (a multiple of
// 512 and at least 2 MiB): lengths from one sector to more than a block,
// 512-aligned, often crossing a block boundary.
inline kpi_write_t kpi_write_at(uint64_t seed, uint32_t i, uint64_t size)
{
    std::mt19937_64 r(seed * 1000003u + i);
    static const uint32_t lens[] = {512, 4096, 12288, 65536, 300 * 1024, 1 << 20, (1 << 20) + 4096};
    const uint32_t len = lens[r() % (sizeof lens / sizeof lens[0])];
    const uint64_t off = (r() % ((size - len) / 512 + 1)) * 512;
    return {off, len, (uint8_t)(r() % 255 + 1)};
}

inline std::string kpi_write_bytes(const kpi_write_t &w)
{
    std::string s(w.len, '\0');
    for (uint32_t j = 0; j < w.len; j++)
        s[j] = (char)(uint8_t)(w.fill + j * 7u);
    return s;
}

} // namespace kp_test
