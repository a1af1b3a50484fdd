// Extended attributes of a path; none of the calls follows a final link.
#include "libpal/os/os_xattr.h"

#include <sys/xattr.h>

#include "liblog/log.h"

int pl_setxattr_flag_2_os(u32 flags)
{
    if (flags <= OS_XATTR_SET_REPLACE)
        return int(flags);
    LOGE("flag=%d error: unspport\n", int(flags));
    return 0;
}

u32 os_setxattr_flag_2_pl(int flags)
{
    if (flags >= 0 && flags <= XATTR_REPLACE)
        return u32(flags);
    LOGE("flag=%d error: unspport\n", flags);
    return 0;
}

int os_lsetxattr(const char *path, const char *name, const void *value, u32 size, u32 flags)
{
    // The kernel accepts a NULL value for size 0, but not every libc does.
    return lsetxattr(path, name, value ? value : "", size, pl_setxattr_flag_2_os(flags));
}

int os_lremovexattr(const char *path, const char *name)
{
    return lremovexattr(path, name);
}

int os_llistxattr(const char *path, char *buf, u32 size)
{
    if (!buf)
        size = 0;
    return int(llistxattr(path, size ? buf : nullptr, size));
}
