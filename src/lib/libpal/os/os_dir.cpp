// Directory handles over the system's directory stream.
//
// The stream and the handle's descriptor come from one open of the folder,
// and entries are examined relative to that descriptor, so a folder renamed
// or replaced while it is listed cannot mix two folders' entries.
#include "libpal/os/os_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/os/hash_name.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_path_open.h"
#include "libpal/os/os_xattr.h"
#include "libpal/string/path.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_glob.h"

namespace
{

// The kernel's bound on a name list (XATTR_LIST_MAX).
constexpr u32 kXattrListMax = 65536;

char *dup_text(const char *s)
{
    return s != NULL ? os_strdup(s) : NULL;
}

void entry_clear(os_dirent_t *e)
{
    if (e->xattr != NULL) {
        os_free(e->xattr);
        e->xattr = NULL;
    }
    e->link_target[0] = '\0';
    e->hash[0] = '\0';
    e->error = 0;
}

// One line for the entries of a pass that could not be examined, however
// many: a dead mount can hold thousands.
void report_unexamined(os_dir_t *dir)
{
    if (dir->unexamined == 0)
        return;
    LOGW("dir=[%s] %llu entr%s could not be examined and went by name alone, the first [%s]: %s\n",
         dir->path != NULL ? dir->path : "", (unsigned long long)dir->unexamined,
         dir->unexamined == 1 ? "y" : "ies", dir->unexamined_name,
         os_strerror(dir->unexamined_errno));
    dir->unexamined = 0;
}

void note_unexamined(os_dir_t *dir, const char *name, int err)
{
    if (dir->unexamined++ == 0) {
        dir->unexamined_errno = err;
        snprintf(dir->unexamined_name, sizeof dir->unexamined_name, "%s", name);
    }
}

// A directory stream beside fd, on the same open file.
int dir_stream_of(int fd, DIR **stream_out, u64 *dev_out)
{
    struct stat sb;
    if (fstat(fd, &sb) != 0)
        return -1;
    if (!S_ISDIR(sb.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    int sfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR *stream = sfd >= 0 ? fdopendir(sfd) : NULL;
    if (stream == NULL) {
        int e = errno;
        if (sfd >= 0)
            close(sfd);
        errno = e;
        return -1;
    }
    *stream_out = stream;
    *dev_out = (u64)sb.st_dev;
    return 0;
}

// Opens path as a directory: descriptor and stream on the same open file.
int dir_open_stream(const char *path, int *fd_out, DIR **stream_out, u64 *dev_out)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (dir_stream_of(fd, stream_out, dev_out) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    *fd_out = fd;
    return 0;
}

// Reads the link's target relative to the folder's descriptor.
void read_link_target(os_dir_t *dir, os_dirent_t *e)
{
    char buf[OS_DIRENT_TARGET_SIZE];
    ssize_t n = readlinkat(dir->fd, e->name, buf, sizeof(buf) - 1);
    if (n < 0)
        return;
    buf[n] = '\0';
    if ((dir->flags & OS_DIR_F_LINK_ABS) && buf[0] != '/') {
        if (path_join(e->link_target, sizeof(e->link_target), dir->path, buf) == NULL)
            e->link_target[0] = '\0';
        return;
    }
    memcpy(e->link_target, buf, (size_t)n + 1);
}

} // namespace

namespace
{

// The handle around an open descriptor and stream; frees what it took on
// failure (errno kept).
os_dir_t *dir_finish(os_dir_t *dir, mfile_hash_t *hash_ctx, const os_dir_param_t *param,
                     const char *path)
{
    dir->hash_ctx = hash_ctx;
    dir->may_hash = param->may_hash;
    dir->may_hash_arg = param->may_hash_arg;
    dir->flags = param->flags;
    if (param->pattern != NULL && param->pattern[0] != '\0')
        dir->pattern = dup_text(param->pattern);
    dir->path = dup_text(path);
    if (dir->path == NULL ||
        (param->pattern != NULL && param->pattern[0] != '\0' && dir->pattern == NULL)) {
        os_closedir(dir);
        errno = ENOMEM;
        return NULL;
    }
    return dir;
}

// The content-hash context a listing asks for; 0, or -1 (EINVAL).
int dir_hash_ctx(const os_dir_param_t *param, mfile_hash_t **out)
{
    *out = NULL;
    if ((param->flags & OS_DIR_F_HASH) == 0)
        return 0;
    *out = mfile_hash_init(param->hash_algo, param->hash_arg);
    if (*out == NULL) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

} // namespace

os_dir_t *os_opendir_imp(const os_dir_param_t *param)
{
    if (param == NULL || param->path == NULL) {
        errno = EINVAL;
        return NULL;
    }
    mfile_hash_t *hash_ctx = NULL;
    if (dir_hash_ctx(param, &hash_ctx) != 0)
        return NULL;
    char path[PATH_BUF_SIZE];
    if (strlen(param->path) >= sizeof(path) ||
        os_path_resolve_link(param->path, path, sizeof(path)) != 0) {
        mfile_hash_free(hash_ctx);
        errno = ENAMETOOLONG;
        return NULL;
    }
    auto *dir = static_cast<os_dir_t *>(os_malloc0(sizeof(os_dir_t)));
    if (dir == NULL) {
        mfile_hash_free(hash_ctx);
        errno = ENOMEM;
        return NULL;
    }
    dir->fd = -1;
    if (dir_open_stream(path, &dir->fd, &dir->stream, &dir->dev) != 0) {
        int e = errno;
        mfile_hash_free(hash_ctx);
        os_free(dir);
        errno = e;
        return NULL;
    }
    return dir_finish(dir, hash_ctx, param, path);
}

os_dir_t *os_opendir_fd(int fd, const os_dir_param_t *param)
{
    auto fail = [fd](int e) -> os_dir_t * {
        if (fd >= 0)
            close(fd);
        errno = e;
        return NULL;
    };
    if (fd < 0 || param == NULL || param->path == NULL)
        return fail(fd < 0 ? EBADF : EINVAL);
    mfile_hash_t *hash_ctx = NULL;
    if (dir_hash_ctx(param, &hash_ctx) != 0)
        return fail(errno);
    auto *dir = static_cast<os_dir_t *>(os_malloc0(sizeof(os_dir_t)));
    if (dir == NULL) {
        mfile_hash_free(hash_ctx);
        return fail(ENOMEM);
    }
    if (dir_stream_of(fd, &dir->stream, &dir->dev) != 0) {
        int e = errno;
        mfile_hash_free(hash_ctx);
        os_free(dir);
        return fail(e);
    }
    dir->fd = fd;
    return dir_finish(dir, hash_ctx, param, param->path);
}

os_dir_t *os_opendir3(const char *path, const char *pattern, const char *hash_algo, i32 hash_arg,
                      u32 flags)
{
    os_dir_param_t p = {flags, path, pattern, hash_algo, hash_arg, NULL, NULL};
    return os_opendir_imp(&p);
}

os_dir_t *os_opendir2(const char *path, const char *pattern, u32 flags)
{
    return os_opendir3(path, pattern, NULL, 0, flags);
}

os_dir_t *os_opendir_match(const char *path, const char *pattern)
{
    return os_opendir2(path, pattern, 0);
}

os_dir_t *os_opendir(const char *path)
{
    return os_opendir2(path, NULL, 0);
}

int get_file_type(os_dir_t *dir, u32 st_mode)
{
    switch (st_mode & S_IFMT) {
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
        return 3;
    case S_IFDIR:
        return 1;
    case S_IFREG:
    case S_IFLNK:
        return 2;
    default:
        break;
    }
    LOGE("dir=[%s] item=[%s] unrecognized mode 0x%x", dir != NULL ? dir->path : "",
         dir != NULL ? dir->entry.name : "", st_mode);
    return 2;
}

namespace
{

// Where an entry's attributes are read: a path whose final link is not
// followed, or a descriptor whose name (followed) is the object it holds.
struct xattr_src {
    const char *path;
    int fd; // -1: by path
    char by_fd[32];

    int list(char *buf, u32 size) const
    {
        if (fd < 0)
            return os_llistxattr(path, buf, size);
        return (int)listxattr(by_fd, size != 0 ? buf : NULL, size);
    }
    int get_len(const char *name) const
    {
        return fd < 0 ? os_lgetxattr(path, name, NULL, 0) : (int)getxattr(by_fd, name, NULL, 0);
    }
    void hash(mfile_hash_t *h, const char *name, int vlen, char *out, u32 size) const
    {
        if (fd < 0)
            mfile_hash_xattr(h, path, name, (u64)vlen, out, size);
        else
            mfile_hash_xattr_fd(h, fd, name, (u64)vlen, out, size);
    }
    const char *file() const { return fd < 0 ? path : by_fd; }
};

int fill_xattr(const xattr_src &src, bool plain_file, u32 flags, mfile_hash_t *hash_ctx,
               os_dirent_t *e)
{
    int with_hash = (flags & OS_DIR_F_HASH) && hash_ctx != NULL;
    if (with_hash && plain_file && (e->stat.type & OS_STAT_TYPE_MASK) == OS_STAT_TYPE_FILE) {
        e->hash[0] = '\0';
        mfile_hash_file(hash_ctx, src.file(), e->stat.size, e->hash, sizeof(e->hash));
    }
    int len = src.list(NULL, 0);
    if (len <= 0)
        return len < 0 ? -1 : 0;
    if ((u32)len > kXattrListMax)
        len = (int)kXattrListMax;
    char *names = static_cast<char *>(os_malloc((u32)len + 1));
    if (names == NULL)
        return -1;
    // The list can grow between the two calls: take what fits, whole names only.
    int got = src.list(names, (u32)len);
    if (got < 0) {
        os_free(names);
        return -1;
    }
    names[got] = '\0';
    str_buf_t *text = str_buf_new();
    if (text == NULL) {
        os_free(names);
        return -1;
    }
    int ok = 1;
    for (int off = 0; off < got && ok;) {
        const char *name = names + off;
        size_t nlen = strnlen(name, (size_t)(got - off));
        off += (int)nlen + 1;
        if (nlen == 0)
            continue;
        int vlen = src.get_len(name);
        if (vlen < 0)
            continue;
        ok = str_buf_printf(text, "%s\tX\t%d", name, vlen) >= 0;
        if (ok && with_hash) {
            char h[OS_DIRENT_HASH_SIZE] = "";
            src.hash(hash_ctx, name, vlen, h, sizeof(h));
            ok = str_buf_printf(text, "\t%s", h) >= 0;
        }
        if (ok)
            ok = str_buf_append_char(text, '\n') >= 0;
    }
    os_free(names);
    if (!ok || text->len == 0) {
        str_buf_destroy(text);
        return ok ? 0 : -1;
    }
    e->xattr = str_buf_free(text);
    return 0;
}

// The entry's attributes and hash, read through a descriptor opened inside
// the listed folder without following a link: never through the entry's
// full name, which a swapped folder above could turn into another file.
void fill_xattr_at(os_dir_t *dir, os_dirent_t *e)
{
    const int fd = openat(dir->fd, e->name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    xattr_src src{NULL, fd, ""};
    os_fd_path(fd, src.by_fd, sizeof src.by_fd);
    // Only a plain file is read for its hash (a FIFO in its place would
    // hold the listing), and only one the caller lets be: the file this
    // descriptor holds is the one read, whatever the entry held before.
    const bool plain = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       (dir->hash_ctx == NULL || dir->may_hash == NULL ||
                        dir->may_hash(dir->may_hash_arg, dir->fd, fd, &st) != 0);
    fill_xattr(src, plain, dir->flags, dir->hash_ctx, e);
    close(fd);
}

// Whether the folder entry holds a folder, read through a descriptor opened
// inside the listed folder without following a link.
int has_subdir_at(os_dir_t *dir, const char *name)
{
    const int fd = openat(dir->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char p[32];
    const int r = os_dir_is_has_subdir(os_fd_path(fd, p, sizeof p));
    const int e = errno;
    close(fd);
    errno = e;
    return r;
}

} // namespace

int os_dirent_fill_xattr(const char *path, u32 flags, mfile_hash_t *hash_ctx, os_dirent_t *e)
{
    if (path == NULL || e == NULL)
        return -1;
    xattr_src src{path, -1, ""};
    return fill_xattr(src, true, flags, hash_ctx, e);
}

os_dirent_t *os_readdir(os_dir_t *dir)
{
    if (dir == NULL || dir->stream == NULL) {
        errno = EINVAL;
        return NULL;
    }
    os_dirent_t *e = &dir->entry;
    errno = 0;
    if (dir->held) {
        dir->held = 0;
        return e;
    }
    entry_clear(e);
    for (;;) {
        errno = 0;
        struct dirent *de = readdir(dir->stream);
        if (de == NULL) {
            const int err = errno;
            e->name[0] = '\0'; // nothing to give back
            report_unexamined(dir);
            errno = err;
            return NULL;
        }
        dir->entries_read++;
        if (dir->pattern != NULL && !pl_glob_match_list(de->d_name, dir->pattern))
            continue;

        size_t nlen = strlen(de->d_name);
        if (nlen >= sizeof(e->name))
            continue; // no such names on this system
        memset(&e->stat, 0, sizeof(e->stat));
        entry_clear(e);
        memcpy(e->name, de->d_name, nlen + 1);

        // The entry is examined relative to the folder's descriptor only.
        // A stream holds names read before a removal (an rm -rf of the
        // folder leaves every name it buffered): a name gone is no entry.
        // Any other failure hides this entry's figures, not the entries
        // after it.
        struct stat sb;
        if (fstatat(dir->fd, e->name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno != 0 ? errno : EIO;
            if (err == ENOENT) {
                e->name[0] = '\0';
                continue;
            }
            note_unexamined(dir, e->name, err);
            e->error = err;
            errno = 0;
            return e;
        }

        u32 type = (u32)get_file_type(dir, sb.st_mode);
        if (S_ISLNK(sb.st_mode)) {
            read_link_target(dir, e);
            struct stat tsb;
            if (fstatat(dir->fd, e->name, &tsb, 0) == 0)
                type = (u32)get_file_type(dir, tsb.st_mode);
            type |= OS_STAT_TYPE_LINK;
        }

        u32 kind = type & OS_STAT_TYPE_MASK & ~OS_STAT_TYPE_LINK;
        u32 filter = dir->flags & (OS_DIR_F_SKIP_DIR | OS_DIR_F_ONLY_DIR);
        if ((filter == OS_DIR_F_SKIP_DIR && kind == OS_STAT_TYPE_DIR) ||
            (filter == OS_DIR_F_ONLY_DIR && kind != OS_STAT_TYPE_DIR)) {
            entry_clear(e);
            continue;
        }

        if (S_ISDIR(sb.st_mode)) {
            if ((dir->flags & OS_DIR_F_MOUNT) && (u64)sb.st_dev != dir->dev) {
                type |= OS_STAT_TYPE_LINK;
                e->link_target[0] = '.';
                e->link_target[1] = '\0';
            }
            if (dir->flags & OS_DIR_F_HAS_SUBDIR) {
                int r = has_subdir_at(dir, e->name);
                if (r > 0)
                    type |= OS_STAT_TYPE_HAS_SUBDIR;
                else if (r < 0)
                    LOG_X(LOG_VERB | LOG_F_ERRNO, "os_dir_is_has_subdir [%s/%s] err: ", dir->path,
                          e->name);
            }
        } else if ((u64)sb.st_size > (u64)sb.st_blocks * 512u) {
            type |= OS_STAT_TYPE_SPARSE;
        }

        os_stat_from_sys(&sb, &e->stat);
        e->stat.type = type;

        if (dir->flags & (OS_DIR_F_XATTR | OS_DIR_F_HASH))
            fill_xattr_at(dir, e);
        errno = 0;
        return e;
    }
}

int os_dir_unread(os_dir_t *dir)
{
    if (dir == NULL || dir->held || dir->entries_read == 0 || dir->entry.name[0] == '\0')
        return -1;
    dir->held = 1;
    return 0;
}

u64 os_telldir(os_dir_t *dir)
{
    return dir != NULL ? dir->entries_read - dir->held : 0;
}

int os_seekdir(os_dir_t *dir, u64 pos)
{
    if (dir == NULL || dir->stream == NULL) {
        errno = EINVAL;
        return -1;
    }
    errno = 0;
    if (dir->held) {
        if (pos == dir->entries_read - 1)
            return 0; // the given-back entry is that position
        dir->held = 0;
    }
    if (pos == dir->entries_read)
        return 0;
    u64 skip;
    if (pos > dir->entries_read) {
        skip = pos - dir->entries_read;
    } else {
        // Back to the start of the same open folder, then forward.
        rewinddir(dir->stream);
        skip = pos;
    }
    while (skip > 0 && readdir(dir->stream) != NULL)
        skip--;
    dir->entries_read = pos;
    errno = 0;
    return 0;
}

int os_closedir(os_dir_t *dir)
{
    if (dir == NULL)
        return 0;
    report_unexamined(dir);
    entry_clear(&dir->entry);
    if (dir->fd >= 0)
        close(dir->fd);
    if (dir->stream != NULL)
        closedir(dir->stream);
    mfile_hash_free(dir->hash_ctx);
    os_free(dir->pattern);
    os_free(dir->path);
    os_free(dir);
    return 0;
}

const char *os_dir_get_path(os_dir_t *dir)
{
    return dir != NULL ? dir->path : NULL;
}
