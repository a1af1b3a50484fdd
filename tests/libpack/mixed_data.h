// Deterministic test and benchmark data that compresses like real files: runs
// of zeros, of text and of random bytes, in a fixed pseudo-random order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pack_test
{

inline void mixed_fill(uint8_t *p, size_t n, uint64_t seed = 0x9E3779B97F4A7C15ull)
{
    static const char words[] = "the quick brown fox jumps over the lazy dog; "
                                "read write open close seek stat 0123456789 ";
    uint64_t x = seed;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    size_t i = 0;
    while (i < n) {
        const uint64_t r = next();
        size_t run = 512 + r % 8192;
        if (run > n - i)
            run = n - i;
        switch (r >> 60 & 3) {
        case 0: // zeros
            for (size_t k = 0; k < run; k++)
                p[i + k] = 0;
            break;
        case 1:
        case 2: { // text
            size_t w = next() % (sizeof(words) - 1);
            for (size_t k = 0; k < run; k++) {
                p[i + k] = static_cast<uint8_t>(words[w]);
                w = (w + 1) % (sizeof(words) - 1);
                if ((k & 63) == 0)
                    w = next() % (sizeof(words) - 1);
            }
            break;
        }
        default: // random
            for (size_t k = 0; k < run; k++)
                p[i + k] = static_cast<uint8_t>(next());
            break;
        }
        i += run;
    }
}

inline std::string mixed_data(size_t n, uint64_t seed = 0x9E3779B97F4A7C15ull)
{
    std::string s(n, '\0');
    mixed_fill(reinterpret_cast<uint8_t *>(s.data()), n, seed);
    return s;
}

} // namespace pack_test
