#include "libpal/utils/guid.h"

#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/pl_rand.h"
#include "liblog/log.h"

namespace
{

// The assertion texts are the ones callers and log readers know, kept verbatim.
[[noreturn]] void guid_contract_failed(const char *file, int line, const char *func,
                                       const char *expr)
{
    pl_assert_log(KP_LOG_TAG, file, line, func, expr, 0);
    pl_assert_abort();
}

} // namespace

void guid_get_buf(void *buf, u32 len)
{
    if (len != 16)
        guid_contract_failed(__FILE__, __LINE__, __func__, "len==16");
    u8 *b = static_cast<u8 *>(buf);
    if (pl_rand_strong(b, 16) == 0)
        return;
    // Only when the kernel refuses random bytes: an identifier is still
    // needed, and the clock keeps it apart from earlier ones.
    LOGE("guid from weak source\n");
    u64 ns = os_clock_ns();
    for (u32 k = 0; k < 16; k += 4) {
        pl_put_be32(b + k, pl_rand32() ^ u32(ns >> (k * 2)));
    }
}

char *guid_fmt_str(const void *guid, char *out, u32 size)
{
    if (size < PL_GUID_MAX_STR)
        guid_contract_failed(__FILE__, __LINE__, __func__, "len>=PL_GUID_MAX_STR");
    chk_assert_null(guid && out);
    const u8 *g = static_cast<const u8 *>(guid);
    str_sprintf_s(out, size, "{%08X-%04X-%04X-%04X-%04X%04X%04X}", pl_get_be32(g),
                  pl_get_be16(g + 4), pl_get_be16(g + 6), pl_get_be16(g + 8), pl_get_be16(g + 10),
                  pl_get_be16(g + 12), pl_get_be16(g + 14));
    return out;
}

char *guid_get_str(char *out, u32 size)
{
    pl_guid_t g;
    guid_get_buf(g.bytes, sizeof(g.bytes));
    return guid_fmt_str(g.bytes, out, size);
}
