// Random pattern fill. Clock-seeded generators only: pattern data, never
// secrets.
#include <cstdlib>
#include <cstring>

#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_util.h"
#include "libpal/utils/pl_rand.h"

namespace
{

int memory_random_imp(void *buf, u32 len, u32 (*word)(void))
{
    chk_assert(buf);
    if (len == 0)
        return 0;
    auto *out = static_cast<u8 *>(buf);
    u32 i = 0;
    for (; len - i >= 4; i += 4) {
        const u32 w = word();
        std::memcpy(out + i, &w, 4);
    }
    if (i < len) {
        const u32 w = word();
        std::memcpy(out + i, &w, len - i);
    }
    return int(len);
}

u32 rand_word(void)
{
    return u32(pl_rand());
}

} // namespace

int memory_random_fast(void *buf, u32 len)
{
    return memory_random_imp(buf, len, pl_xorshift32);
}

int memory_random(void *buf, u32 len)
{
    std::srand(unsigned(os_clock_ms()));
    return memory_random_imp(buf, len, rand_word);
}
