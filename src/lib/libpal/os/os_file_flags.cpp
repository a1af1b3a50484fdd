// Open-flag conversions of the file layer.
#include "libpal/os/os_file_flags.h"

#include <fcntl.h>

#include "liblog/log.h"
#include "libpal/string/str_cmp.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_split.h"
#include "libpal/string/str_vector.h"

const os_pflag_name_t g_os_pflag_names[] = {
    {OS_PF_RO, "RO"},
    {OS_PF_WO, "WO"},
    {OS_PF_RW, "RW"},
    {OS_PF_CREAT, "CREAT"},
    {OS_PF_APPEND, "APPEND"},
    {OS_PF_TRUNC, "TRUNC"},
    {OS_PF_DIRECT, "DIRECT"},
    {OS_PF_POPEN, "POPEN"},
    {OS_PF_SHREAD, "SHREAD"},
    {OS_PF_SHWRIT, "SHWRIT"},
    {OS_PF_SHDEL, "SHDEL"},
    {OS_PF_SYNC, "SYNC"},
    {OS_PF_SEQUENTIAL, "SEQUENTIAL"},
    {OS_PF_RANDOM_RW, "RANDOM_RW"},
    {OS_PF_FORCE_SYNC, "FORCE_SYNC"},
    {OS_PF_BDEV, "BDEV"},
    {OS_PF_BAK_VSS, "BAK_VSS"},
    {OS_PF_SPARSE_W, "SPARSE_W"},
    {OS_PF_FORCE_OPEN, "FORCE_OPEN"},
    {OS_PF_NAME_ZZ_END, "NAME_ZZ_END"},
    {OS_PF_ARGS, "ARGS"},
    {OS_PF_NAME_NO_FMT, "NAME_NO_FMT"},
    {0xFFFFFFFFu, nullptr},
};

namespace
{

// Portable bit, POSIX bit: os_oflag2posix and its inverse.
struct oflag_map_t {
    os_oflag_t of;
    int posix;
};

const oflag_map_t k_oflag_map[] = {
    {OS_OF_APPEND, O_APPEND},   {OS_OF_CREAT, O_CREAT},         {OS_OF_TRUNC, O_TRUNC},
    {OS_OF_EXCL, O_EXCL},       {OS_OF_DIRECTORY, O_DIRECTORY}, {OS_OF_SYNC, O_SYNC},
    {OS_OF_CLOEXEC, O_CLOEXEC}, {OS_OF_NOFOLLOW, O_NOFOLLOW},   {OS_OF_NONBLOCK, O_NONBLOCK},
    {OS_OF_DIRECT, O_DIRECT},   {OS_OF_LARGEFILE, O_LARGEFILE},
};

} // namespace

os_pflag_t os_oflag2pf(os_oflag_t flags)
{
    os_pflag_t pf = 0;
    switch (flags & OS_OF_ACCMODE) {
    case OS_OF_RDONLY:
        pf = OS_PF_RO;
        break;
    case OS_OF_WRONLY:
        pf = OS_PF_WO;
        break;
    case OS_OF_RDWR:
        pf = OS_PF_RW;
        break;
    default:
        break;
    }
    if (flags & OS_OF_APPEND)
        pf |= OS_PF_APPEND;
    if (flags & OS_OF_TRUNC)
        pf |= OS_PF_TRUNC;
    if (flags & OS_OF_CREAT)
        pf |= OS_PF_CREAT;
    if (flags & OS_OF_DIRECT)
        pf |= OS_PF_DIRECT;
    if (flags & OS_OF_SYNC)
        pf |= OS_PF_SYNC;
    return pf | OS_PF_POPEN;
}

int os_oflag2posix(os_oflag_t flags)
{
    int acc = (int)(flags & OS_OF_ACCMODE);
    int posix = acc == 1 ? O_WRONLY : acc == 2 ? O_RDWR : O_RDONLY;
    for (const auto &m : k_oflag_map)
        if (flags & m.of)
            posix |= m.posix;
    return posix;
}

os_oflag_t os_posix2oflag(int flags)
{
    int acc = flags & O_ACCMODE;
    os_oflag_t of = acc == O_WRONLY ? OS_OF_WRONLY : acc == O_RDWR ? OS_OF_RDWR : OS_OF_RDONLY;
    // O_LARGEFILE is 0 on 64-bit builds: nothing to map back.
    for (const auto &m : k_oflag_map)
        if (m.posix && (flags & m.posix) == m.posix)
            of |= m.of;
    return of;
}

os_pflag_t os_wflag2pf(u32 access, u32 disposition)
{
    bool rd = access & (OS_W_GENERIC_READ | OS_W_GENERIC_EXECUTE);
    bool wr = access & OS_W_GENERIC_WRITE;
    os_pflag_t pf = rd ? (wr ? OS_PF_RW : OS_PF_RO) : (wr ? OS_PF_WO : 0);
    switch (disposition) {
    case OS_W_CREATE_NEW:
        pf |= OS_PF_CREAT | OS_PF_EXCL;
        break;
    case OS_W_CREATE_ALWAYS:
        pf |= OS_PF_CREAT | OS_PF_TRUNC;
        break;
    case OS_W_OPEN_ALWAYS:
        pf |= OS_PF_CREAT;
        break;
    case OS_W_TRUNCATE_EXISTING:
        pf |= OS_PF_TRUNC;
        break;
    default:
        break;
    }
    return pf;
}

int os_wopen_is_write(u32 access, u32 disposition, u32 flags_attrs)
{
    if (access & OS_W_WRITE_MASK)
        return 1;
    if (disposition == OS_W_CREATE_NEW || disposition == OS_W_CREATE_ALWAYS ||
        disposition == OS_W_OPEN_ALWAYS || disposition == OS_W_TRUNCATE_EXISTING)
        return 1;
    return (flags_attrs & OS_W_DELETE_ON_CLOSE) ? 1 : 0;
}

int os_pflag_is_write(os_pflag_t flags)
{
    return (flags & 0x3Fu) == OS_PF_RO ? 0 : 1;
}

os_pflag_t os_sflag2pf(const char *text)
{
    if (!text)
        return 0;
    str_vector_t v;
    str_vector_init(&v, STR_VEC_NO_EMPTY);
    os_pflag_t access = 0, rest = 0;
    if (str_split(text, ",.-", &v) == 0) {
        for (u32 i = 0; i < v.count; i++) {
            const char *w = v.items[i];
            if (str_iequal(w, "rw"))
                access = OS_PF_RW;
            else if (str_iequal(w, "readonly"))
                access = OS_PF_RO;
            else if (str_iequal(w, "direct"))
                rest |= OS_PF_DIRECT;
            else if (str_iequal(w, "sync"))
                rest |= OS_PF_SYNC;
            else if (str_iequal(w, "sparse"))
                rest |= OS_PF_SPARSE_W;
            else if (str_iequal(w, "vss"))
                rest |= OS_PF_BAK_VSS;
            else if (str_iequal(w, "bdev"))
                rest |= OS_PF_BDEV;
            else
                LOGW("flags=[%s] not support\n", w);
        }
    }
    str_vector_clear(&v);
    return access | rest;
}

char *os_pflag2str(os_pflag_t flags, char *buf, u32 size)
{
    if (!buf || !size)
        return nullptr;
    buf[0] = '\0';
    for (const os_pflag_name_t *r = g_os_pflag_names; r->flag != 0xFFFFFFFFu; r++) {
        if (!(flags & r->flag))
            continue;
        if (buf[0] && str_safecat(buf, size, "|"))
            return nullptr;
        if (str_safecat(buf, size, r->name))
            return nullptr;
    }
    return buf;
}

int os_pflag2posix(os_pflag_t flags)
{
    int posix = O_NONBLOCK | O_LARGEFILE | O_CLOEXEC;
    if (flags & OS_PF_RO)
        posix |= O_RDONLY;
    else if (flags & OS_PF_WO)
        posix |= O_WRONLY;
    else if (flags & OS_PF_RW)
        posix |= O_RDWR;
    if (flags & OS_PF_CREAT)
        posix |= O_CREAT;
    if (flags & OS_PF_EXCL)
        posix |= O_EXCL;
    if (flags & OS_PF_APPEND)
        posix |= O_APPEND;
    if (flags & OS_PF_TRUNC)
        posix |= O_TRUNC;
    if (flags & OS_PF_SYNC)
        posix |= O_SYNC;
    if (flags & OS_PF_DIRECT)
        posix |= O_DIRECT;
    return posix;
}
