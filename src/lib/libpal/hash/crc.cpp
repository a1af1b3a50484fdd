#include "libpal/hash/crc.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/basic/verr.h"
#include "libpal/hash/hash_internal.h"
#include "libpal/string/str_safe.h"

namespace
{

using table8_t = std::array<std::array<u32, 256>, 8>;

// Slicing-by-8 tables of a reflected 32-bit polynomial: t[0] is the classic
// byte table, t[k][b] advances t[k - 1][b] by one more zero byte.
constexpr table8_t make_reflected32(u32 poly)
{
    table8_t t{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int b = 0; b < 8; b++)
            c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
        t[0][i] = c;
    }
    for (int k = 1; k < 8; k++)
        for (u32 i = 0; i < 256; i++)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr table8_t crc32_tab = make_reflected32(0xEDB88320u);
constexpr table8_t crc32c_tab = make_reflected32(0x82F63B78u);

constexpr std::array<u8, 256> make_crc8()
{
    std::array<u8, 256> t{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int b = 0; b < 8; b++)
            c = (c & 0x80) ? (c << 1) ^ 0x07 : c << 1;
        t[i] = u8(c);
    }
    return t;
}

constexpr std::array<u64, 256> make_crc64()
{
    std::array<u64, 256> t{};
    for (u64 i = 0; i < 256; i++) {
        u64 c = i;
        for (int b = 0; b < 8; b++)
            c = (c & 1) ? (c >> 1) ^ 0x95AC9329AC4BC9B5ull : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<u8, 256> crc8_tab = make_crc8();
constexpr std::array<u64, 256> crc64_tab = make_crc64();
static_assert(crc64_tab[1] == 0x7AD870C830358979ull);

// Raw register update (no inversion) over a reflected table set.
u32 crc_slice8(const table8_t &t, u32 c, const u8 *p, size_t n)
{
    while (n >= 8) {
        u32 lo = pl_get_le32(p) ^ c;
        u32 hi = pl_get_le32(p + 4);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--)
        c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

} // namespace

u8 hash_crc8(const void *data, u32 len, u8 init)
{
    chk_assert_ret(data, 0);
    const u8 *p = static_cast<const u8 *>(data);
    u8 c = init;
    for (u32 i = 0; i < len; i++)
        c = crc8_tab[c ^ p[i]];
    return c;
}

u32 hash_crc32(const void *data, u32 len, u32 crc)
{
    chk_assert_ret(data || len == 0, crc);
    const u8 *p = static_cast<const u8 *>(data);
    u32 c = ~crc;
    if (len >= 64 && hash_internal::accel_clmul()) {
        u8 folded[16];
        size_t done = hash_internal::crc32_fold(c, p, len, folded);
        c = crc_slice8(crc32_tab, 0, folded, 16);
        p += done;
        len -= u32(done);
    }
    return ~crc_slice8(crc32_tab, c, p, len);
}

u32 hash_crc32c_sw(const void *data, u32 len, u32 crc)
{
    chk_assert_ret(data || len == 0, crc);
    return ~crc_slice8(crc32c_tab, ~crc, static_cast<const u8 *>(data), len);
}

u32 hash_crc32c(const void *data, u32 len, u32 crc)
{
    chk_assert_ret(data || len == 0, crc);
    if (hash_internal::accel_crc32c())
        return hash_internal::crc32c_hw(data, len, crc);
    return ~crc_slice8(crc32c_tab, ~crc, static_cast<const u8 *>(data), len);
}

u64 hash_crc64(const void *data, u32 len, u64 crc)
{
    chk_assert_ret(data || len == 0, crc);
    const u8 *p = static_cast<const u8 *>(data);
    if (len >= 64 && hash_internal::accel_clmul()) {
        u8 folded[16];
        size_t done = hash_internal::crc64_fold(crc, p, len, folded);
        crc = 0;
        for (u8 b : folded)
            crc = crc64_tab[(crc ^ b) & 0xFF] ^ (crc >> 8);
        p += done;
        len -= u32(done);
    }
    for (u32 i = 0; i < len; i++)
        crc = crc64_tab[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

char *hash_crc32_hex_buf(const void *data, u32 len, char *out, u32 size)
{
    if (!out || size < 9)
        return nullptr;
    if (str_sprintf_s(out, size, "%x", hash_crc32(data, len, 0)) < 0)
        return nullptr;
    return out;
}

const char *hash_crc32_hex(const void *data, u32 len)
{
    // One buffer per thread: a single shared one would race between callers.
    static thread_local char buf[9];
    hash_crc32_hex_buf(data, len, buf, sizeof(buf));
    return buf;
}

namespace
{

PL_PRINTF(2, 3) void add_line(std::string *t, const char *fmt, ...)
{
    char line[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    *t += line;
}

} // namespace

int hash_crc32c_selftest_text(char *out, u32 size)
{
    if (out == nullptr || size == 0)
        return -1;
    static const char input[] = "test";
    const u32 expected = 0x86A072C0u;
    std::string t;
    add_line(&t, "Testing CRC32C Consistency:\n");
    add_line(&t, "  Input: \"%s\"\n", input);
    add_line(&t, "  Expected CRC32C: 0x%08X\n", expected);
    u32 sw = hash_crc32c_sw(input, 4, 0);
    add_line(&t, "  Software CRC32C: 0x%08X\n", sw);
    bool ok = sw == expected;
    if (ok)
        add_line(&t, "  [PASS] Software CRC matches expected.\n");
    else
        add_line(&t, "  [FAIL] Software CRC mismatch! Expected 0x%08X, got 0x%08X\n", expected, sw);
    add_line(&t, "  Hardware CRC32C: %s (Running Software Fallback)\n", "Not Available");
    // The entry point the file hashing calls (hardware-assisted where the CPU
    // allows) must agree with the table-driven value.
    u32 used = hash_crc32c(input, 4, 0);
    if (used == expected) {
        add_line(&t, "  [PASS] Fallback CRC matches expected.\n");
        add_line(&t, "  Overall Result: %s\n", ok ? "PASS" : "FAIL");
    } else {
        ok = false;
        add_line(&t, "  [FAIL] Fallback CRC mismatch! Expected 0x%08X, got 0x%08X\n", expected,
                 used);
        add_line(&t, "  Overall Result: FAIL\n");
    }
    add_line(&t, "\n");
    if (t.size() >= size) {
        out[0] = '\0';
        return -1;
    }
    memcpy(out, t.c_str(), t.size() + 1);
    return ok ? 1 : 0;
}

int hash_crc32c_selftest(void)
{
    char text[HASH_CRC32C_SELFTEST_SIZE];
    const int ok = hash_crc32c_selftest_text(text, sizeof text);
    fputs(text, stdout);
    fflush(stdout);
    return ok == 1 ? 1 : 0;
}
