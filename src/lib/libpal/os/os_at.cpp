// Effects on the last component of a judged path, inside its folder.
#include "libpal/os/os_at.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_path_open.h"
#include "libpal/os/os_xattr.h"
#include "libpal/utils/pl_rand.h"

namespace
{

constexpr u32 k_setid = 06000u;
constexpr u32 k_no_id = 0xFFFFFFFFu;

bool leaf_ok(const char *leaf)
{
    const size_t n = strnlen(leaf, OS_AT_LEAF_MAX);
    if (n == 0 || n >= OS_AT_LEAF_MAX || strchr(leaf, '/') != nullptr || strcmp(leaf, "..") == 0) {
        errno = n >= OS_AT_LEAF_MAX ? ENAMETOOLONG : EINVAL;
        return false;
    }
    return true;
}

bool open_ok(const os_at_t *at)
{
    if (at == nullptr || at->dfd < 0) {
        errno = EBADF;
        return false;
    }
    return true;
}

int keep_errno_close(int fd)
{
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
}

// The first failure of a run of steps, each tried.
struct steps_t {
    int first = 0;
    void fail(const char *what, const char *name, u32 value)
    {
        const int e = errno != 0 ? errno : EIO;
        if (first == 0)
            first = e;
        errno = e;
        LOG_X(LOG_DBG | LOG_F_ERRNO, "%s [%s] 0x%x err: ", what, name, value);
    }
    int result() const
    {
        if (first == 0)
            return 0;
        errno = first;
        return -1;
    }
};

void to_timespec(const os_file_attr_t *a, u32 flags, struct timespec ts[2])
{
    const u64 sec[2] = {a->atime, a->mtime};
    for (int i = 0; i < 2; i++) {
        ts[i].tv_sec = (time_t)sec[i];
        ts[i].tv_nsec = (flags & OS_AT_TIME0_KEEP) != 0 && sec[i] == 0 ? UTIME_OMIT : 0;
    }
}

bool owner_given(u32 uid, u32 gid)
{
    return uid != k_no_id || gid != k_no_id;
}

// The mode a record leaves behind: its permission bits, without the set-ID
// bits where the owner change must drop them or failed.
u32 final_mode(const os_file_attr_t *a, bool drop)
{
    const u32 mode = os_file_attr_mode(a) & 07777u;
    return drop ? mode & ~k_setid : mode;
}

} // namespace

int os_at_open(os_at_t *at, const char *canon)
{
    if (at == nullptr) {
        errno = EINVAL;
        return -1;
    }
    at->dfd = -1;
    at->leaf[0] = '\0';
    if (canon == nullptr || canon[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    const bool root = strcmp(canon, "/") == 0;
    const char *slash = strrchr(canon, '/');
    const char *leaf = root ? "." : slash + 1;
    if (!root && (!leaf_ok(leaf) || strcmp(leaf, ".") == 0)) {
        if (errno != ENAMETOOLONG)
            errno = EINVAL; // "", "." or "..": no canonical path
        return -1;
    }
    const size_t plen = slash == canon ? 1 : (size_t)(slash - canon);
    if (plen >= 4096) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char parent[4096];
    memcpy(parent, canon, plen);
    parent[plen] = '\0';
    const int dfd = os_open_nofollow(parent, O_PATH | O_DIRECTORY, 0);
    if (dfd < 0)
        return -1;
    at->dfd = dfd;
    snprintf(at->leaf, sizeof at->leaf, "%s", leaf);
    return 0;
}

int os_at_open_in(os_at_t *at, int dfd, const char *leaf)
{
    if (at == nullptr || leaf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    at->dfd = -1;
    at->leaf[0] = '\0';
    if (!leaf_ok(leaf))
        return -1;
    const int d = fcntl(dfd, F_DUPFD_CLOEXEC, 0);
    if (d < 0)
        return -1;
    at->dfd = d;
    snprintf(at->leaf, sizeof at->leaf, "%s", leaf);
    return 0;
}

void os_at_close(os_at_t *at)
{
    if (at != nullptr && at->dfd >= 0) {
        const int e = errno;
        close(at->dfd);
        errno = e;
        at->dfd = -1;
    }
}

int os_at_stat(const os_at_t *at, struct stat *st)
{
    if (!open_ok(at))
        return -1;
    return fstatat(at->dfd, at->leaf, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

int os_at_is_fd(const os_at_t *at, int fd)
{
    struct stat a, b;
    if (fstat(fd, &b) != 0)
        return -1;
    if (os_at_stat(at, &a) != 0)
        return errno == ENOENT ? 0 : -1;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 1 : 0;
}

int os_at_same_dir(int dfd1, int dfd2)
{
    struct stat a, b;
    if (fstat(dfd1, &a) != 0 || fstat(dfd2, &b) != 0)
        return -1;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 1 : 0;
}

int os_at_open_leaf(const os_at_t *at, int flags, u32 mode)
{
    if (!open_ok(at))
        return -1;
    return openat(at->dfd, at->leaf, flags | O_NOFOLLOW | O_CLOEXEC, (mode_t)mode);
}

int os_at_create_temp(const os_at_t *at, u32 mode, char *out, u32 size)
{
    static const char alnum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    if (!open_ok(at))
        return -1;
    if (out == nullptr || size < OS_AT_LEAF_MAX) {
        errno = EINVAL;
        return -1;
    }
    if (strlen(at->leaf) + 1 + 16 >= OS_AT_LEAF_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int i = 0; i < 256; i++) {
        char rnd[17];
        if (pl_rand_text_strong(alnum, rnd, sizeof rnd) == nullptr) {
            errno = EAGAIN;
            return -1;
        }
        snprintf(out, size, "%s_%s", at->leaf, rnd);
        const int fd =
            openat(at->dfd, out, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode_t)mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

int os_at_mkdir(const os_at_t *at, u32 mode)
{
    if (!open_ok(at))
        return -1;
    return mkdirat(at->dfd, at->leaf, (mode_t)mode) == 0 ? 0 : -1;
}

int os_at_mkdir_or_dir(const os_at_t *at, u32 mode, int *made)
{
    if (made != nullptr)
        *made = 0;
    if (os_at_mkdir(at, mode) == 0) {
        if (made != nullptr)
            *made = 1;
        return 0;
    }
    if (errno != EEXIST)
        return -1;
    // A link is only looked through here, never acted on.
    struct stat st;
    if (fstatat(at->dfd, at->leaf, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
        if (made != nullptr && os_at_stat(at, &st) == 0 && S_ISLNK(st.st_mode))
            *made = 2;
        return 0;
    }
    errno = EACCES;
    return -1;
}

int os_at_mknod(const os_at_t *at, u32 mode, u64 dev)
{
    if (!open_ok(at))
        return -1;
    return mknodat(at->dfd, at->leaf, (mode_t)mode, (dev_t)dev) == 0 ? 0 : -1;
}

int os_at_symlink(const char *target, const os_at_t *at)
{
    if (!open_ok(at))
        return -1;
    if (target == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return symlinkat(target, at->dfd, at->leaf) == 0 ? 0 : -1;
}

int os_at_link(const os_at_t *existing, const os_at_t *made)
{
    if (!open_ok(existing) || !open_ok(made))
        return -1;
    return linkat(existing->dfd, existing->leaf, made->dfd, made->leaf, 0) == 0 ? 0 : -1;
}

int os_at_unlink(const os_at_t *at, int dir)
{
    if (!open_ok(at))
        return -1;
    return unlinkat(at->dfd, at->leaf, dir ? AT_REMOVEDIR : 0) == 0 ? 0 : -1;
}

int os_at_remove(const os_at_t *at)
{
    if (os_at_unlink(at, 0) == 0)
        return 0;
    if (errno != EISDIR)
        return -1;
    return os_at_unlink(at, 1);
}

int os_at_rename(const os_at_t *from, const os_at_t *to, int noreplace)
{
    if (!open_ok(from) || !open_ok(to))
        return -1;
    if (renameat2(from->dfd, from->leaf, to->dfd, to->leaf, noreplace ? RENAME_NOREPLACE : 0) == 0)
        return 0;
    if (!noreplace || (errno != EINVAL && errno != ENOSYS))
        return -1;
    // A file system without the no-replace form: the test and the rename apart.
    struct stat st;
    if (fstatat(to->dfd, to->leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(from->dfd, from->leaf, to->dfd, to->leaf) == 0 ? 0 : -1;
}

namespace
{
std::mutex g_moves;
} // namespace

void os_at_moves_lock(void)
{
    g_moves.lock();
}

void os_at_moves_unlock(void)
{
    g_moves.unlock();
}

int os_at_chmod(const os_at_t *at, u32 mode)
{
    if (!open_ok(at))
        return -1;
    return fchmodat(at->dfd, at->leaf, (mode_t)(mode & 07777u), AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

int os_at_chown(const os_at_t *at, u32 uid, u32 gid, u32 flags)
{
    if (!open_ok(at))
        return -1;
    if (fchownat(at->dfd, at->leaf, (uid_t)uid, (gid_t)gid, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if ((flags & OS_AT_DROP_SETID) == 0 || !owner_given(uid, gid))
        return 0;
    struct stat st;
    if (fstatat(at->dfd, at->leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (S_ISLNK(st.st_mode) || (st.st_mode & k_setid) == 0)
        return 0;
    return os_at_chmod(at, (u32)st.st_mode & 07777u & ~k_setid);
}

int os_fd_chown(int fd, u32 uid, u32 gid, u32 flags)
{
    // AT_EMPTY_PATH serves O_PATH descriptors too.
    if (fchownat(fd, "", (uid_t)uid, (gid_t)gid, AT_EMPTY_PATH) != 0)
        return -1;
    if ((flags & OS_AT_DROP_SETID) == 0 || !owner_given(uid, gid))
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (S_ISLNK(st.st_mode) || (st.st_mode & k_setid) == 0)
        return 0;
    char p[32];
    return chmod(os_fd_path(fd, p, sizeof p), st.st_mode & 07777u & ~k_setid) == 0 ? 0 : -1;
}

int os_at_utimens(const os_at_t *at, const struct timespec ts[2])
{
    if (!open_ok(at))
        return -1;
    return utimensat(at->dfd, at->leaf, ts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

namespace
{

// The name's object reached through a descriptor of its own; a link takes
// no attributes here.
template <typename Fn> int xattr_at(const os_at_t *at, Fn fn)
{
    const int fd = os_at_open_leaf(at, O_PATH, 0);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return keep_errno_close(fd);
    if (S_ISLNK(st.st_mode)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    char p[32];
    const int r = fn(os_fd_path(fd, p, sizeof p));
    if (r != 0)
        return keep_errno_close(fd);
    close(fd);
    return 0;
}

} // namespace

int os_at_setxattr(const os_at_t *at, const char *name, const void *value, u32 size, int flags)
{
    return xattr_at(at, [&](const char *p) {
        return setxattr(p, name, value != nullptr ? value : "", size, flags);
    });
}

int os_at_removexattr(const os_at_t *at, const char *name)
{
    return xattr_at(at, [&](const char *p) { return removexattr(p, name); });
}

int os_at_set_attr(const os_at_t *at, const os_file_attr_t *a, u32 flags)
{
    if (!open_ok(at))
        return -1;
    if (a == nullptr) {
        errno = EINVAL;
        return -1;
    }
    steps_t s;
    struct stat st;
    const bool link =
        fstatat(at->dfd, at->leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    struct timespec ts[2];
    to_timespec(a, flags, ts);
    if (utimensat(at->dfd, at->leaf, ts, AT_SYMLINK_NOFOLLOW) != 0)
        s.fail("lutime", at->leaf, 0);
    bool drop = (flags & OS_AT_DROP_SETID) != 0 && owner_given(a->uid, a->gid);
    if (fchownat(at->dfd, at->leaf, (uid_t)a->uid, (gid_t)a->gid, AT_SYMLINK_NOFOLLOW) != 0) {
        // Never hand set-ID bits to an owner that could not be set.
        s.fail("lchown", at->leaf, a->uid);
        drop = true;
    }
    // A link has no mode of its own here: the system refuses to change it.
    if (!link) {
        const u32 mode = final_mode(a, drop);
        if (fchmodat(at->dfd, at->leaf, (mode_t)mode, AT_SYMLINK_NOFOLLOW) != 0)
            s.fail("lchmod", at->leaf, mode);
    }
    return s.result();
}

int os_fd_set_attr(int fd, const os_file_attr_t *a, u32 flags)
{
    if (a == nullptr) {
        errno = EINVAL;
        return -1;
    }
    steps_t s;
    struct timespec ts[2];
    to_timespec(a, flags, ts);
    if (futimens(fd, ts) != 0)
        s.fail("futime", "fd", (u32)fd);
    bool drop = (flags & OS_AT_DROP_SETID) != 0 && owner_given(a->uid, a->gid);
    if (fchown(fd, (uid_t)a->uid, (gid_t)a->gid) != 0) {
        s.fail("fchown", "fd", a->uid);
        drop = true;
    }
    const u32 mode = final_mode(a, drop);
    if (fchmod(fd, (mode_t)mode) != 0)
        s.fail("fchmod", "fd", mode);
    return s.result();
}

int os_at_create(const os_at_t *at, const os_file_attr_t *a, u32 flags)
{
    if (!open_ok(at))
        return -1;
    if (a == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (a->type & OS_STAT_TYPE_JUNCTION) {
        LOGE("os_create_junction [%s]->[%s] error: not supported", at->leaf,
             a->link_target != nullptr ? a->link_target : "");
        os_set_errno_from_verr(VERR_NOT_SUPPORTED);
        return -1;
    }
    if ((a->type & OS_STAT_TYPE_MASK) == OS_STAT_TYPE_DIR) {
        if (mkdirat(at->dfd, at->leaf, 0755) != 0) {
            struct stat st;
            if (errno != EEXIST)
                return -1;
            if (fstatat(at->dfd, at->leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
                errno = EACCES;
                return -1;
            }
        }
        (void)os_at_set_attr(at, a, flags);
        return 0;
    }
    if (a->type & OS_STAT_TYPE_LINK) {
        if (a->link_target == nullptr) {
            errno = EINVAL;
            return -1;
        }
        if (unlinkat(at->dfd, at->leaf, AT_REMOVEDIR) != 0)
            unlinkat(at->dfd, at->leaf, 0);
        if (symlinkat(a->link_target, at->dfd, at->leaf) != 0)
            return -1;
        (void)os_at_set_attr(at, a, flags);
        return 0;
    }
    // O_NONBLOCK: a FIFO in the file's place does not hold the call.
    const int fd = os_at_open_leaf(at, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0644);
    if (fd < 0)
        return -1;
    (void)os_fd_set_attr(fd, a, flags | OS_AT_TIME0_KEEP);
    return close(fd) == 0 ? 0 : -1;
}
