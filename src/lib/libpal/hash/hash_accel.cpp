#include "libpal/hash/hash_accel.h"

#include <atomic>

#include "libpal/hash/hash_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace
{

struct cpu_caps {
    bool crc32c = false; // SSE4.2
    bool sha = false;    // SHA extensions with the SSSE3/SSE4.1 shuffles they need
    bool bmi2 = false;
    bool avx2 = false;     // with BMI2 and the OS saving the vector registers
    bool clmul = false;    // PCLMULQDQ with SSE4.1
    bool avx512vl = false; // AVX-512 F and VL, the OS saving their state
};

cpu_caps probe()
{
    cpu_caps c;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, cx, d;
    if (!__get_cpuid(1, &a, &b, &cx, &d))
        return c;
    unsigned cx1 = cx;
    bool ssse3 = cx & (1u << 9), sse41 = cx & (1u << 19), sse42 = cx & (1u << 20);
    c.crc32c = sse42;
    c.clmul = (cx & (1u << 1)) && sse41;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, cx, d);
        c.sha = (b & (1u << 29)) && ssse3 && sse41;
        c.bmi2 = b & (1u << 8);
        bool osxsave = cx1 & (1u << 27), avx = cx1 & (1u << 28);
        if (osxsave && avx) {
            unsigned lo, hi;
            __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            c.avx2 = (lo & 6) == 6 && (b & (1u << 5)) && c.bmi2;
            c.avx512vl = c.avx2 && (lo & 0xE0) == 0xE0 && (b & (1u << 16)) && (b & (1u << 31));
        }
    }
#endif
    return c;
}

const cpu_caps &caps()
{
    static const cpu_caps c = probe();
    return c;
}

std::atomic<int> g_force_portable{0};

} // namespace

namespace hash_internal
{

bool accel_crc32c()
{
    return caps().crc32c && !g_force_portable.load(std::memory_order_relaxed);
}

bool accel_sha()
{
    return caps().sha && !g_force_portable.load(std::memory_order_relaxed);
}

bool accel_avx2()
{
    return caps().avx2 && !g_force_portable.load(std::memory_order_relaxed);
}

bool accel_avx512vl()
{
    return caps().avx512vl && !g_force_portable.load(std::memory_order_relaxed);
}

bool accel_clmul()
{
    return caps().clmul && !g_force_portable.load(std::memory_order_relaxed);
}

bool accel_bmi2()
{
    return caps().bmi2 && !g_force_portable.load(std::memory_order_relaxed);
}

} // namespace hash_internal

int hash_accel_crc32c(void)
{
    return hash_internal::accel_crc32c() ? 1 : 0;
}

int hash_accel_sha(void)
{
    return hash_internal::accel_sha() ? 1 : 0;
}

int hash_accel_force_portable(int on)
{
    return g_force_portable.exchange(on ? 1 : 0);
}
