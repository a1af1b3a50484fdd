#include "libpal/hash/crc16.h"

#include <array>

#include "libpal/basic/verr.h"

namespace
{

// Entries of the MSB-first 0x8005 table with their two bytes swapped, so that
// the byte-swapped register updates as a reflected CRC would.
constexpr std::array<u16, 256> make_crc16_table()
{
    std::array<u16, 256> t{};
    for (u32 i = 0; i < 256; i++) {
        u32 crc = i << 8;
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1;
        crc &= 0xFFFF;
        t[i] = u16(((crc & 0xFF) << 8) | (crc >> 8));
    }
    return t;
}

constexpr std::array<u16, 256> crc16_table = make_crc16_table();

} // namespace

u16 hash_crc16(const void *data, u32 len, u16 init)
{
    chk_assert_ret(data, 0);
    const u8 *p = static_cast<const u8 *>(data);
    u16 reg = init;
    for (u32 i = 0; i < len; i++)
        reg = u16(crc16_table[(reg ^ p[i]) & 0xFF] ^ (reg >> 8));
    return reg;
}
