// CRC-16 over polynomial 0x8005 (most significant bit first, no final XOR, as
// CRC-16/UMTS) with the register kept byte-swapped: "123456789" from 0 gives
// 0xE8FE. Pass an earlier result as `init` to continue a running CRC.
#pragma once

#include "libpal/basic/pl_types.h"

// A NULL buffer is a checked assertion and gives 0.
u16 hash_crc16(const void *data, u32 len, u16 init);
