#include "libpal/string/str_zz.h"

#include <climits>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"

namespace
{

// Lists longer than this are not copied (allocator sizes are 32-bit).
constexpr size_t kMaxDup = 0x7FFFFFF0u;

} // namespace

int str_split_zz(const char *zz, const char **array, int max, u32 *total)
{
    pl_assert_msg(zz != nullptr, "str!=NULL");
    pl_assert_msg(array != nullptr, "array!=NULL");
    int n = 0;
    const char *p = zz;
    while (*p != '\0') {
        if (n >= max) {
            LOGE("[%s] error: more '0' sep, max_sep=%d\n", __func__, max);
            pl_dump_stack();
            return -1;
        }
        array[n++] = p;
        p += strlen(p) + 1;
    }
    if (total)
        *total = u32(p - zz + 1);
    return n;
}

int str_zz_len(const char *zz, u32 max)
{
    if (!zz)
        return -1;
    u64 lim = max ? max : 65536;
    if (lim > u64(INT_MAX))
        lim = INT_MAX;
    for (u64 i = 0; i + 1 < lim; i++) {
        if (zz[i] == '\0' && zz[i + 1] == '\0')
            return int(i);
    }
    return -1;
}

char *str_zz_dup(const char *zz)
{
    if (!zz)
        return nullptr;
    size_t i = 0;
    while (!(zz[i] == '\0' && zz[i + 1] == '\0')) {
        if (++i >= kMaxDup)
            return nullptr;
    }
    return static_cast<char *>(os_memdup(zz, u32(i + 2)));
}
