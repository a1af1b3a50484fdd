#include "libblock/img_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_fsobj.h"

namespace
{

// qemu's file driver marks what each opener holds and what it does not
// share with open-file-description read locks of one byte: at 100 + bit
// for a permission held, at 200 + bit for one not shared (bits: 0
// consistent read, 1 write, 2 write-unchanged, 3 resize). A reader that
// shares no writing holds 100, 201 and 203; a qemu that would write or
// resize the file finds them and refuses.
constexpr off_t k_perm_base = 100, k_unshared_base = 200;
constexpr int k_read = 0, k_write = 1, k_resize = 3;

// Whether another opener holds a lock that would exclude a write lock of
// the byte at `at`: 1 yes, 0 no, -1 with errno.
int byte_held(int fd, off_t at)
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return -1;
    return fl.l_type != F_UNLCK ? 1 : 0;
}

// 0 with the locks held; IMG_LOCKED; -1 with errno when locks cannot be
// taken here.
int take_locks(int fd)
{
    // Taken before the others are looked at, as qemu does: of two openers
    // racing, the later one sees the other's marks.
    for (off_t at : {k_perm_base + k_read, k_unshared_base + k_write, k_unshared_base + k_resize})
        if (os_file_lock(fd, OS_FILE_LOCK_SHARED | OS_FILE_LOCK_NOWAIT, u64(at), 1) != 0)
            return errno == EAGAIN || errno == EACCES ? IMG_LOCKED : -1;
    for (off_t at : {k_perm_base + k_write, k_perm_base + k_resize, k_unshared_base + k_read}) {
        const int held = byte_held(fd, at);
        if (held != 0)
            return held > 0 ? IMG_LOCKED : -1;
    }
    return 0;
}

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

int img_lock_as_reader(int fd, const char *name)
{
    const int rc = take_locks(fd);
    if (rc == IMG_LOCKED)
        return IMG_LOCKED;
    if (rc != 0)
        LOGW("%s: the locks that keep qemu from writing it while it is open cannot be taken "
             "here (%s): a change is noticed at the next read instead\n",
             name, os_strerror(errno));
    return 0;
}

int img_stamp_take(int fd, img_stamp_t *s)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    img_stamp_from_stat(&st, s);
    return 0;
}

void img_stamp_from_stat(const struct stat *st, img_stamp_t *s)
{
    *s = img_stamp_t{st->st_dev, st->st_ino, st->st_size, st->st_mtim, st->st_ctim};
}

int img_stamp_changed(int fd, const img_stamp_t *s)
{
    img_stamp_t now;
    if (img_stamp_take(fd, &now) != 0)
        return -1;
    return img_stamp_equal(&now, s) ? 0 : 1;
}

bool img_stamp_equal(const img_stamp_t *a, const img_stamp_t *b)
{
    // The status time counts too: a writer may set the modification time
    // back (cp -p, rsync -t), which stamps it.
    return a->dev == b->dev && a->ino == b->ino && a->size == b->size &&
           same_time(a->mtim, b->mtim) && same_time(a->ctim, b->ctim);
}

void img_locked_refuse(verror_t *err, const char *shown)
{
    VERROR_SET(err, VERR_SHARING_VIOLATION,
               "%s is held by another program that may write or resize it (a qemu or "
               "qemu-img, by the locks they honour): open it again once that program has "
               "closed it",
               shown);
    LOGW("%s\n", verror_msg(err));
}

void img_not_file_refuse(verror_t *err, const char *path)
{
    VERROR_SET(err, VERR_NOT_SUPPORTED,
               "%s is neither a file nor a block device: an image is read from one", path);
}

void img_changed_refuse(verror_t *err, const char *shown)
{
    VERROR_SET(err, VERR_INVALID_STATE, "%s" IMG_CHANGED_TEXT, shown);
}

void img_look_failed(verror_t *err, const char *shown, int e)
{
    VERROR_SET(err, os_verr_get(e), "%s: whether it changed cannot be told: %s", shown,
               os_strerror(e));
}

const char *img_file_of_image(char *out, size_t size, const char *name, const char *image)
{
    snprintf(out, size, "%s, a file of the image %s,", name, image);
    return out;
}

int img_guard_open(img_guard_t *g, int fd, const char *name, bool qemu_locks, verror_t *err)
{
    *g = img_guard_t{};
    g->fd = fd;
    if (qemu_locks && img_lock_as_reader(fd, name) == IMG_LOCKED) {
        img_locked_refuse(err, name);
        return -1;
    }
    if (img_stamp_take(fd, &g->stamp) != 0) {
        const int e = errno != 0 ? errno : EIO;
        VERROR_SET(err, os_verr_get(e), "%s: %s", name, os_strerror(e));
        return -1;
    }
    g->name = os_strdup(name);
    if (g->name == nullptr) {
        VERROR_SET(err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    return 0;
}

int img_guard_check(img_guard_t *g, verror_t *err)
{
    if (!g->changed) {
        const int rc = img_stamp_changed(g->fd, &g->stamp);
        if (rc == 0)
            return 0;
        if (rc < 0) {
            img_look_failed(err, g->name, errno != 0 ? errno : EIO);
            return -1;
        }
        g->changed = 1;
        LOGW("%s" IMG_CHANGED_TEXT "\n", g->name);
    }
    img_changed_refuse(err, g->name);
    return -1;
}

void img_guard_close(img_guard_t *g)
{
    os_free(g->name);
    g->name = nullptr;
}

int img_open_file(const char *path)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st;
    int rc = fd;
    if (fstat(fd, &st) != 0) {
        rc = -1;
    } else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        rc = IMG_NOT_FILE;
    } else {
        const int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
            rc = -1;
    }
    if (rc != fd) {
        const int e = errno;
        close(fd);
        errno = e;
    }
    return rc;
}

int img_open_reader(const char *path, verror_t *err)
{
    const int fd = img_open_file(path);
    if (fd == IMG_NOT_FILE) {
        img_not_file_refuse(err, path);
        errno = EINVAL;
        return -1;
    }
    if (fd < 0) {
        const int e = errno != 0 ? errno : EIO;
        VERROR_SET_ERRNO(err, os_verr_get(e), os_strerror(e), "%s", path);
        errno = e;
    }
    return fd;
}
