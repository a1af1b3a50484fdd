// Links, single-path entries, small path queries, byte-range locks,
// file-system names and the conversions of the system's stat records.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/string/path.h"
#include "libpal/string/str_safe.h"

namespace
{

constexpr u32 kPathMax = 4096;
constexpr size_t kFileUrlMax = 8192;

bool is_sep(char c)
{
    return c == '/' || c == '\\';
}

// Drops one trailing separator, but never makes the root an empty text.
void drop_sep_tail(char *path)
{
    const size_t len = strlen(path);
    if (len > 1 && is_sep(path[len - 1]))
        path[len - 1] = '\0';
}

void time_from_sys(const struct timespec &ts, os_stat_time_t *t)
{
    t->sec = i64(ts.tv_sec);
    t->nsec = u32(ts.tv_nsec);
    t->reserved = 0;
}

void time_to_sys(const os_stat_time_t &t, struct timespec *ts)
{
    ts->tv_sec = time_t(t.sec);
    ts->tv_nsec = long(t.nsec);
}

} // namespace

// ------------------------------------------------------ links and entries

int os_readlink(const char *path, char *buf, u32 size)
{
    if (!path || !buf || size == 0) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    const ssize_t n = readlink(path, buf, size - 1);
    if (n < 0) {
        buf[0] = '\0';
        return -1;
    }
    buf[n] = '\0';
    return int(n);
}

int os_readlink_abs(const char *path, char *out, u32 size)
{
    if (!out || size == 0) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    char target[kPathMax];
    if (os_readlink(path, target, sizeof(target)) < 0) {
        out[0] = '\0';
        return -1;
    }
    char folder[kPathMax];
    if (is_sep(target[0]) || str_safecopy2(folder, sizeof(folder), path) != 0 ||
        path_dirname(folder)[0] == '\0') {
        // Absolute, or a link in the working folder: the target as it is.
        if (str_safecopy(out, size, target) != 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        return 0;
    }
    if (!path_join(out, size, folder, target)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int os_dir_is_has_subdir(const char *path)
{
    DIR *d = path ? opendir(path) : nullptr; // glibc opens it close-on-exec
    if (!d)
        return -1;
    const int dfd = dirfd(d);
    int found = 0;
    errno = 0;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

int os_ldirent(const char *path, u32 flags, os_dirent_t *out)
{
    if (!path || !*path || !out) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    char buf[kPathMax];
    if (strlen(path) >= sizeof(buf)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    str_safecopy(buf, sizeof(buf), path);
    drop_sep_tail(buf);
    // The caller's record: its xattr text (if any) is the caller's to free.
    memset(out, 0, sizeof(*out));
    if (os_lstat(buf, &out->stat) != 0)
        return -1;
    // A backslash is part of a name here, not a separator.
    const char *slash = strrchr(buf, '/');
    const char *name = slash != nullptr ? slash + 1 : buf;
    str_safecopy2(out->name, sizeof(out->name), *name ? name : buf);
    if (out->stat.type & OS_STAT_TYPE_LINK) {
        if (flags & OS_DIR_F_LINK_ABS)
            os_readlink_abs(buf, out->link_target, sizeof(out->link_target));
        else
            os_readlink(buf, out->link_target, sizeof(out->link_target));
    } else if ((out->stat.type & OS_STAT_TYPE_MASK) == OS_STAT_TYPE_DIR &&
               (flags & OS_DIR_F_HAS_SUBDIR)) {
        const int r = os_dir_is_has_subdir(buf);
        if (r < 0)
            LOG_X(LOG_VERB | LOG_F_ERRNO, "os_dir_is_has_subdir [%s] err: ", buf);
        else if (r == 1)
            out->stat.type |= OS_STAT_TYPE_HAS_SUBDIR;
    }
    return 0;
}

int os_lgetxattr(const char *path, const char *name, void *buf, u32 size)
{
    if (!buf)
        size = 0;
    return int(lgetxattr(path, name, size ? buf : nullptr, size));
}

// ------------------------------------------------- small queries, wrappers

int os_access(const char *path, int mode)
{
    return access(path, mode);
}

FILE *os_fopen(const char *path, const char *mode)
{
    if (!path || !mode) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return nullptr;
    }
    char m[16];
    if (strlen(mode) >= sizeof(m) - 1) {
        errno = EINVAL;
        return nullptr;
    }
    str_safecopy(m, sizeof(m), mode);
    if (!strchr(m, 'e'))
        strcat(m, "e");
    return fopen(path, m);
}

FILE *os_fopen_ex(const char *path, const char *mode, int ignored)
{
    (void)ignored;
    return os_fopen(path, mode);
}

int os_path_existing_parent(const char *path, char *out, u32 size)
{
    if (!path || !out || size == 0) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    if (str_safecopy(out, size, path) != 0)
        return -1;
    struct stat st;
    if (stat(out, &st) == 0 || errno == EACCES)
        return 0;
    drop_sep_tail(out);
    for (;;) {
        char *sep = nullptr;
        for (char *c = out; *c; c++)
            if (is_sep(*c))
                sep = c;
        if (!sep || sep == out)
            break;
        *sep = '\0';
        if (stat(out, &st) == 0 || errno == EACCES)
            return 0;
    }
    return str_safecopy(out, size, "/") == 0 ? 0 : -1;
}

int os_tmp_dir(char *buf, u32 size)
{
    if (!buf || size == 0) {
        os_set_errno_from_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    const char *dir = nullptr;
    for (const char *var : {"TMPDIR", "TMP", "TEMP"}) {
        const char *v = os_getenv(var);
        if (v && *v) {
            dir = v;
            break;
        }
    }
    if (str_safecopy(buf, size, dir ? dir : "/tmp") != 0)
        return -1;
    for (size_t len = strlen(buf); len > 1 && is_sep(buf[len - 1]); len--)
        buf[len - 1] = '\0';
    return 0;
}

char *os_path_from_file_url(const char *text, char *out, u32 size)
{
    if (!out || size == 0)
        return out;
    // The prefixes are found on the text itself and the rest is copied: no
    // allocation.
    const char *src = text ? text : "";
    const size_t n = strnlen(src, kFileUrlMax);
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    size_t skip = 0;
    if (n >= 7 && strncmp(src, "file:", 5) == 0 && is_sep(src[5]) && is_sep(src[6])) {
        skip = 7;
        if (n >= 10 && is_sep(src[7]) && src[8] == '?' && is_sep(src[9]))
            skip = 10;
    }
    if (str_safencopy(out, size, src + skip, static_cast<u32>(n - skip)) != 0)
        return out;
    for (char *c = out; *c; c++)
        if (*c == '\\')
            *c = '/';
    return out;
}

char *os_path_copy(const char *text, char *out, u32 size)
{
    str_safecopy(out, size, text ? text : "");
    return out;
}

// ------------------------------------------------------------ range locks

namespace
{

int lock_range(int fd, short type, bool wait, u64 start, u64 len)
{
    // off_t is signed: a larger value would lock a range before start.
    if (start > u64(INT64_MAX) || len > u64(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(start);
    fl.l_len = off_t(len);
    fl.l_pid = 0; // required for open-file-description locks
    int r;
    do {
        r = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : -1;
}

} // namespace

int os_file_lock(int fd, u32 flags, u64 start, u64 len)
{
    const short type = (flags & 0xFu) == OS_FILE_LOCK_SHARED ? F_RDLCK : F_WRLCK;
    return lock_range(fd, type, !(flags & OS_FILE_LOCK_NOWAIT), start, len);
}

int os_file_unlock(int fd, u64 start, u64 len)
{
    return lock_range(fd, F_UNLCK, true, start, len);
}

// ------------------------------------------------------- file-system names

namespace
{

struct fs_name_t {
    u32 magic;
    const char *name;
};

const fs_name_t g_fs_names[] = {
    {0x2f, "QNX4"},
    {0x187, "AUTOFS"},
    {0x137f, "MINIX"},
    {0x138f, "MINIX"},
    {0x1cd1, "DEVPTS"},
    {0x2468, "MINIX2"},
    {0x2478, "MINIX2"},
    {0x3434, "NILFS"},
    {0x4d44, "MSDOS"},
    {0x4d5a, "MINIX3"},
    {0x517b, "SMB"},
    {0x564c, "NCP"},
    {0x6969, "NFS"},
    {0x72b6, "JFFS2"},
    {0x9660, "ISOFS"},
    {0x9fa0, "PROC"},
    {0x9fa1, "OPENPROM"},
    {0x9fa2, "USBDEVICE"},
    {0xadf5, "ADFS"},
    {0xadff, "AFFS"},
    {0xef53, "EXT4"},
    {0xf15f, "ECRYPTFS"},
    {0x27e0eb, "CGROUP"},
    {0x414a53, "EFS"},
    {0xc0ffee, "HOSTFS"},
    {0x1021994, "TMPFS"},
    {0x1021997, "V9FS"},
    {0x7655821, "RDTGROUP"},
    {0x9041934, "ANON"},
    {0xbad1dea, "FUTEXFS"},
    {0x11307854, "MTD"},
    {0x13661366, "BALLOON"},
    {0x15013346, "UDF"},
    {0x2011bab0, "exfat"},
    {0x28cd3d45, "CRAMFS"},
    {0x453dcd28, "CRAMFS"},
    {0x2fc12fc1, "ZFS"},
    {0x42494e4d, "BINFMTFS"},
    {0x43415d53, "SMACK"},
    {0x50495045, "PIPEFS"},
    {0x52654973, "REISERFS"},
    {0x5346414f, "AFS"},
    {0x6b414653, "AFS"},
    {0x5346544e, "ntfs"},
    {0x534f434b, "SOCKFS"},
    {0x564f4654, "vfat"},
    {0x57ac6e9d, "STACK"},
    {0x58295829, "ZSMALLOC"},
    {0x5a3c69f0, "AAFS"},
    {0x6165676c, "PSTOREFS"},
    {0x62646576, "BDEVFS"},
    {0x62656572, "SYSFS"},
    {0x63677270, "CGROUP2"},
    {0x64626720, "DEBUGFS"},
    {0x64646178, "DAXFS"},
    {0x65735546, "VMHGFS-FUSE"},
    {0x68191122, "QNX6"},
    {0x6e736673, "NSFS"},
    {0x73636673, "SECURITYFS"},
    {0x73717368, "SQUASHFS"},
    {0x73727279, "BTRFS"},
    {0x9123683e, "BTRFS"},
    {0x73757245, "CODA"},
    {0x7461636f, "OCFS2"},
    {0x74726163, "TRACEFS"},
    {0x794c7630, "OVERLAYFS"},
    {0x858458f6, "RAMFS"},
    {0x958458f6, "HUGETLBFS"},
    {0xabba1974, "XENFS"},
    {0xcafe4a11, "BPF"},
    {0xde5e81e4, "EFIVARFS"},
    {0xf2f52010, "F2FS"},
    {0xf97cff8c, "SELINUX"},
    {0xf995e849, "HPFS"},
};

} // namespace

const char *os_fs_type(u32 magic)
{
    for (const fs_name_t &row : g_fs_names)
        if (row.magic == magic)
            return row.name;
    LOG_X(LOG_VERB, "unkown fs_type=0x%x", magic);
    return "UNKOWN";
}

// ------------------------------------------------------------ conversions

int os_stat_from_sys(const struct stat *sys, os_stat_t *st)
{
    chk_assert(sys && st);
    memset(st, 0, sizeof(*st));
    st->type = S_ISDIR(sys->st_mode) ? OS_STAT_TYPE_DIR : OS_STAT_TYPE_FILE;
    if (S_ISLNK(sys->st_mode))
        st->type |= OS_STAT_TYPE_LINK;
    st->mode = u32(sys->st_mode);
    st->uid = u32(sys->st_uid);
    st->gid = u32(sys->st_gid);
    st->size = u64(sys->st_size);
    time_from_sys(sys->st_atim, &st->atime);
    time_from_sys(sys->st_mtim, &st->mtime);
    time_from_sys(sys->st_ctim, &st->ctime);
    st->nlink = u64(sys->st_nlink);
    st->dev = u64(sys->st_dev);
    st->rdev = u64(sys->st_rdev);
    st->ino = u64(sys->st_ino);
    st->blksize = i64(sys->st_blksize);
    st->blocks = u64(sys->st_blocks);
    return 0;
}

int os_stat_to_sys(const os_stat_t *st, struct stat *sys)
{
    chk_assert(st && sys);
    memset(sys, 0, sizeof(*sys));
    sys->st_mode = mode_t(st->mode);
    sys->st_uid = uid_t(st->uid);
    sys->st_gid = gid_t(st->gid);
    sys->st_size = off_t(st->size);
    time_to_sys(st->atime, &sys->st_atim);
    time_to_sys(st->mtime, &sys->st_mtim);
    time_to_sys(st->ctime, &sys->st_ctim);
    sys->st_nlink = nlink_t(st->nlink);
    sys->st_dev = dev_t(st->dev);
    sys->st_rdev = dev_t(st->rdev);
    sys->st_ino = ino_t(st->ino);
    sys->st_blksize = blksize_t(st->blksize);
    sys->st_blocks = blkcnt_t(st->blocks);
    return 0;
}

int os_statfs_from_sys(const struct statvfs *sys, os_statvfs_t *out)
{
    chk_assert(sys && out);
    out->bsize = u64(sys->f_bsize);
    out->frsize = u64(sys->f_frsize);
    out->blocks = u64(sys->f_blocks);
    out->bfree = u64(sys->f_bfree);
    out->bavail = u64(sys->f_bavail);
    out->files = u64(sys->f_files);
    out->ffree = u64(sys->f_ffree);
    out->favail = u64(sys->f_favail);
    out->fsid = u64(sys->f_fsid);
    out->flag = u64(sys->f_flag);
    out->namemax = u64(sys->f_namemax);
    return 0;
}
