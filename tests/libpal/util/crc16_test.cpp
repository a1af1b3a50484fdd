#include <cstring>

#include <gtest/gtest.h>

#include "libpal/hash/crc16.h"
#include "support/log_capture.h"

namespace
{

TEST(Crc16, CheckValueAndContinuation)
{
    const char *check = "123456789";
    // CRC-16/UMTS gives 0xFEE8; this form keeps the register byte-swapped.
    EXPECT_EQ(hash_crc16(check, 9, 0), 0xE8FE);
    u16 part = hash_crc16(check, 5, 0);
    EXPECT_EQ(hash_crc16(check + 5, 4, part), 0xE8FE);
    EXPECT_EQ(hash_crc16(check, 0, 0x1234), 0x1234);
}

TEST(Crc16, NullBufferIsACheckedAssertion)
{
    LogCapture cap;
    EXPECT_EQ(hash_crc16(nullptr, 4, 0), 0);
    EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "chk_assert failed")) << cap.dump();
}

} // namespace
