// Stat queries, by-path changes, the combined attribute setters and the
// mode texts of listings.
#include "libpal/os/os_stat.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "liblog/log.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/string/path.h"

int os_stat(const char *path, os_stat_t *st)
{
    struct stat sb;
    if (path == NULL || st == NULL) {
        errno = EINVAL;
        return -1;
    }
    if (stat(path, &sb) != 0)
        return -1;
    return os_stat_from_sys(&sb, st);
}

int os_lstat(const char *path, os_stat_t *st)
{
    struct stat sb;
    if (path == NULL || st == NULL) {
        errno = EINVAL;
        return -1;
    }
    if (lstat(path, &sb) != 0)
        return -1;
    return os_stat_from_sys(&sb, st);
}

int os_path_stat_type(const char *path)
{
    struct stat sb;
    if (path == NULL) {
        errno = EINVAL;
        return -1;
    }
    if (stat(path, &sb) != 0)
        return (errno == ENOENT || errno == ENOTDIR) ? 2 : -1;
    return S_ISDIR(sb.st_mode) ? 0 : 1;
}

int os_path_is_same_file(const char *path1, const char *path2)
{
    struct stat a, b;
    if (path1 == NULL || path2 == NULL || stat(path1, &a) != 0 || stat(path2, &b) != 0)
        return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

char *os_realpath(const char *path, char *buf, u32 size)
{
    if (buf == NULL || size == 0)
        return NULL;
    buf[0] = '\0';
    if (path == NULL || size < PATH_BUF_SIZE) {
        errno = EINVAL;
        return NULL;
    }
    path_buf_t real;
    if (path_realpath(path, real) == NULL)
        return NULL;
    memcpy(buf, real, strlen(real) + 1);
    return buf;
}

char *os_realpath2(const char *path, char (&buf)[PATH_BUF_SIZE])
{
    return os_realpath(path, buf, sizeof(buf));
}

static int copy_path(char *out, u32 size, const char *src)
{
    size_t n = strlen(src);
    if (n >= size) {
        out[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    memmove(out, src, n + 1);
    return 0;
}

int os_path_resolve_link(const char *path, char *out, u32 size)
{
    struct stat sb;
    if (path == NULL || out == NULL || size == 0) {
        errno = EINVAL;
        return -1;
    }
    if (lstat(path, &sb) == 0 && S_ISLNK(sb.st_mode)) {
        char target[PATH_BUF_SIZE];
        if (os_readlink_abs(path, target, sizeof(target)) == 0)
            return copy_path(out, size, target);
    }
    return copy_path(out, size, path);
}

static void times_to_timespec(const os_file_times_t *t, struct timespec ts[2])
{
    ts[0].tv_sec = (time_t)t->atime.sec;
    ts[0].tv_nsec = (long)t->atime.nsec;
    ts[1].tv_sec = (time_t)t->mtime.sec;
    ts[1].tv_nsec = (long)t->mtime.nsec;
}

static int utime_at(const char *path, const os_file_times_t *times, int at_flags)
{
    struct timespec ts[2];
    if (path == NULL || times == NULL) {
        errno = EINVAL;
        return -1;
    }
    times_to_timespec(times, ts);
    return utimensat(AT_FDCWD, path, ts, at_flags) == 0 ? 0 : -1;
}

int os_utime(const char *path, const os_file_times_t *times)
{
    return utime_at(path, times, 0);
}

int os_lutime(const char *path, const os_file_times_t *times)
{
    return utime_at(path, times, AT_SYMLINK_NOFOLLOW);
}

int os_chmod(const char *path, u32 mode)
{
    return chmod(path, (mode_t)mode) == 0 ? 0 : -1;
}

int os_lchmod(const char *path, u32 mode)
{
    return fchmodat(AT_FDCWD, path, (mode_t)mode, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

int os_chown(const char *path, u32 uid, u32 gid)
{
    return chown(path, (uid_t)uid, (gid_t)gid) == 0 ? 0 : -1;
}

int os_lchown(const char *path, u32 uid, u32 gid)
{
    return lchown(path, (uid_t)uid, (gid_t)gid) == 0 ? 0 : -1;
}

int os_truncate(const char *path, u64 size)
{
    if (size > (u64)INT64_MAX) {
        errno = EFBIG;
        return -1;
    }
    return truncate(path, (off_t)size) == 0 ? 0 : -1;
}

int os_rename(const char *oldpath, const char *newpath)
{
    return rename(oldpath, newpath) == 0 ? 0 : -1;
}

int os_rename2(const char *oldpath, const char *newpath, int overwrite)
{
    if (overwrite)
        return os_rename(oldpath, newpath);
    // A look followed by rename would replace an object made in between.
    if (renameat2(AT_FDCWD, oldpath, AT_FDCWD, newpath, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return -1;
    // File systems without RENAME_NOREPLACE: link() refuses an existing name
    // too. Folders cannot be linked; for them only the look is left.
    struct stat sb;
    if (lstat(oldpath, &sb) != 0)
        return -1;
    if (!S_ISDIR(sb.st_mode)) {
        if (link(oldpath, newpath) != 0)
            return -1;
        if (unlink(oldpath) != 0) {
            int e = errno;
            unlink(newpath);
            errno = e;
            return -1;
        }
        return 0;
    }
    int t = os_path_stat_type(newpath);
    if (t == 0 || t == 1 || lstat(newpath, &sb) == 0) {
        errno = EEXIST;
        return -1;
    }
    return os_rename(oldpath, newpath);
}

u32 os_umask(u32 mask)
{
    return (u32)umask((mode_t)mask);
}

int os_set_file_attrib(const char *path, u32 attrib)
{
    (void)path;
    (void)attrib;
    return 0;
}

u32 os_file_attr_mode(const os_file_attr_t *attr)
{
    return (attr->type & OS_STAT_TYPE_WINATTR) ? attr->mode2 : attr->mode;
}

static os_file_times_t attr_times(const os_file_attr_t *attr)
{
    os_file_times_t t;
    memset(&t, 0, sizeof(t));
    t.atime.sec = (i64)attr->atime;
    t.mtime.sec = (i64)attr->mtime;
    t.ctime.sec = (i64)attr->ctime;
    return t;
}

int os_set_file_fstat(os_file_t *file, const os_file_attr_t *attr)
{
    if (file == NULL || attr == NULL) {
        errno = EINVAL;
        return -1;
    }
    int ret = 0;
    os_file_times_t t = attr_times(attr);
    if (os_file_futime(file, &t) != 1) {
        LOG_X(LOG_DBG | LOG_F_ERRNO, "futime err: ");
        ret = -1;
    }
    u32 mode = os_file_attr_mode(attr);
    if (os_file_fchmod(file, mode) != 1) {
        LOG_X(LOG_DBG | LOG_F_ERRNO, "fchmod mode=0x%x err: ", mode);
        ret = -1;
    }
    if (os_file_fchown(file, attr->uid, attr->gid) != 1) {
        LOG_X(LOG_DBG | LOG_F_ERRNO, "fchown uid=%u gid=%u err: ", attr->uid, attr->gid);
        ret = -1;
    }
    return ret;
}

int os_set_file_lstat(const char *path, const os_file_attr_t *attr)
{
    if (path == NULL || attr == NULL) {
        errno = EINVAL;
        return -1;
    }
    int ret = 0;
    os_file_times_t t = attr_times(attr);
    if (os_lutime(path, &t) != 0) {
        LOG_X(LOG_DBG | LOG_F_ERRNO, "lutime [%s] err: ", path);
        ret = -1;
    }
    u32 mode = os_file_attr_mode(attr);
    if (os_lchown(path, attr->uid, attr->gid) != 0) {
        LOG_X(LOG_DBG | LOG_F_ERRNO, "lchown [%s] uid=%u gid=%u err: ", path, attr->uid, attr->gid);
        // Never hand set-ID bits to an owner we could not set.
        mode &= ~0xC00u;
        ret = -1;
    }
    // A symbolic link has no mode of its own here: the system refuses to
    // change it, which would fail every attribute change of a link.
    struct stat sb;
    if (lstat(path, &sb) == 0 && S_ISLNK(sb.st_mode))
        return ret;
    if (os_lchmod(path, mode) != 0) {
        LOG_X(LOG_DBG | LOG_F_ERRNO, "lchmod [%s] mode=0x%x err: ", path, mode);
        ret = -1;
    }
    return ret;
}

char *os_mode2str(u32 st_mode, char *buf, u32 size)
{
    if (buf == NULL || size < 11)
        return NULL;
    char s[11] = "----------";
    switch (st_mode & S_IFMT) {
    case S_IFBLK:
        s[0] = 'b';
        break;
    case S_IFCHR:
        s[0] = 'c';
        break;
    case S_IFDIR:
        s[0] = 'd';
        break;
    case S_IFIFO:
        s[0] = 'p';
        break;
    case S_IFLNK:
        s[0] = 'l';
        break;
    case S_IFSOCK:
        s[0] = 's';
        break;
    default:
        break;
    }
    static const char rwx[] = "rwx";
    for (int i = 0; i < 9; i++)
        if (st_mode & (0400u >> i))
            s[1 + i] = rwx[i % 3];
    if (st_mode & S_ISUID)
        s[3] = (st_mode & S_IXUSR) ? 's' : 'S';
    if (st_mode & S_ISGID)
        s[6] = (st_mode & S_IXGRP) ? 's' : 'S';
    if (st_mode & S_ISVTX)
        s[9] = (st_mode & S_IXOTH) ? 't' : 'T';
    memcpy(buf, s, sizeof(s));
    return buf;
}

char *os_attrib2str(u32 attrib, char *buf, u32 size)
{
    static const struct {
        u32 bit;
        char c;
    } letters[] = {{0x20, 'a'},  {0x1, 'r'},    {0x2, 'h'},   {0x4, 's'},  {0x10, 'd'},
                   {0x800, 'c'}, {0x4000, 'e'}, {0x100, 't'}, {0x400, 'l'}};
    if (buf == NULL || size < 10)
        return NULL;
    for (u32 i = 0; i < PL_ARRAY_SIZE(letters); i++)
        buf[i] = (attrib != 0xFFFFFFFFu && (attrib & letters[i].bit)) ? letters[i].c : '-';
    buf[PL_ARRAY_SIZE(letters)] = '\0';
    return buf;
}

char *os_stat_mode2str(const os_stat_t *st, char *buf, u32 size)
{
    if (st == NULL)
        return NULL;
    if (st->type & OS_STAT_TYPE_WINATTR)
        return os_attrib2str(st->mode, buf, size);
    return os_mode2str(st->mode, buf, size);
}

u32 os_trust_judge(u32 uid, u32 mode)
{
    u32 faults = 0;
    if (uid != 0 && uid != u32(geteuid()))
        faults |= OS_TRUST_OWNER;
    if (mode & (S_IWGRP | S_IWOTH))
        faults |= OS_TRUST_WRITABLE;
    return faults;
}

char *os_trust_owner_name(u32 uid, char *buf, u32 size)
{
    if (buf == NULL || size == 0)
        return buf;
    struct passwd pw;
    struct passwd *found = NULL;
    char names[1024];
    if (getpwuid_r(uid_t(uid), &pw, names, sizeof(names), &found) == 0 && found != NULL)
        snprintf(buf, size, "%s (uid %u)", found->pw_name, uid);
    else
        snprintf(buf, size, "uid %u", uid);
    return buf;
}
