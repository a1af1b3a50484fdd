#include "libblock/img_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <new>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/hash/hash_fn.h"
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

bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

i64 ns_of(const timespec &t)
{
    return i64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

constexpr u32 k_piece_max = 1u << 20;
constexpr u32 k_pieces_max = 65536;
constexpr u64 k_layout_bytes_max = u64(256) << 20;
// A status time ahead of the clock by more than this many ticks is no
// write of the clock's tick (the clock was set back): no wait passes it.
constexpr int k_ahead_ticks_max = 2;
// The shortest wait for the clock's next tick.
constexpr i64 k_wait_min_ns = 20000;

// A read lease on fd, kept: 0 held; 1 another open file description holds
// the file open for writing; -1 when none can be taken here.
int lease_take(int fd)
{
    // A lease's break signals its holder; SIGURG is ignored unless handled,
    // and nothing here handles it.
    if (fcntl(fd, F_SETSIG, SIGURG) != 0)
        return -1;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0)
        return errno == EAGAIN ? 1 : -1;
    return 0;
}

#if KP_FAULTS
// Test builds: a look that finds a file's stamp unchanged reads the noted
// layout straight from the file (a block device aside, which no stamp
// watches). Bytes that differ while a stamp taken after them still says
// unchanged are a change the stamp missed, and end the process.
// KP_IMAGES_COMPARE=0 leaves it out.
void compare_unchanged(int fd, const img_stamp_t &s, const img_layout_t *l)
{
    static const bool on = [] {
        const char *e = getenv("KP_IMAGES_COMPARE");
        return e == nullptr || strcmp(e, "0") != 0;
    }();
    // A write through a block device moves no time of its node.
    struct stat st;
    if (!on || l == nullptr || !l->known || l->lost || fstat(fd, &st) != 0 || S_ISBLK(st.st_mode))
        return;
    u32 most = 0;
    for (u32 i = 0; i < l->count; i++)
        most = std::max(most, l->pieces[i].len);
    std::unique_ptr<u8[]> buf(new (std::nothrow) u8[std::max<u32>(most, 1)]);
    if (buf == nullptr)
        return;
    for (u32 i = 0; i < l->count; i++) {
        const img_piece_t &q = l->pieces[i];
        size_t got = 0;
        while (got < q.len) {
            const ssize_t n = pread(fd, buf.get() + got, q.len - got, off_t(q.off + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += size_t(n);
        }
        if (got == q.len && hash_xxh64(buf.get(), q.len) == q.sum)
            continue;
        img_stamp_t again;
        if (img_stamp_take(fd, &again) != 0 || !img_stamp_equal(&again, &s))
            return; // changed after the look: the next look sees it
        LOGC("an image's file changed under its unchanged stamp: %llu bytes at %llu differ from "
             "what its reader noted\n",
             (unsigned long long)q.len, (unsigned long long)q.off);
        abort();
    }
}
#endif

bool piece_less(const img_piece_t &a, const img_piece_t &b)
{
    return a.off != b.off ? a.off < b.off : a.len != b.len ? a.len < b.len : a.sum < b.sum;
}

} // namespace

ssize_t img_pread_full(int fd, void *buf, size_t len, u64 off)
{
    u8 *p = static_cast<u8 *>(buf);
    size_t got = 0;
    while (got < len) {
        const ssize_t n = pread(fd, p + got, len - got, off_t(off + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += size_t(n);
    }
    return ssize_t(got);
}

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
    *s = img_stamp_t{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return 0;
}

int img_stamp_anchored(int fd, img_stamp_t *s)
{
    timespec res{};
    if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0 || ns_of(res) <= 0 || res.tv_sec != 0)
        res = timespec{0, 1000000};
    // The clock is read first: a change after the look gets a time of this
    // tick or later.
    timespec tick{};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &tick) != 0 || img_stamp_take(fd, s) != 0)
        return -1;
    const i64 ahead = ns_of(s->ctim) - ns_of(tick);
    if (before(s->ctim, tick) || ahead > k_ahead_ticks_max * ns_of(res))
        return 0;
    // A change made in the tick of the status time seen gets that time too:
    // the wait puts every such change before what is read next, and any
    // later change gets a later time. The stamp is not taken again, so a
    // status time that keeps moving does not keep the wait going.
    while (!before(s->ctim, tick)) {
        // Until the clock's next tick, about a tick after its last one.
        timespec now{};
        if (clock_gettime(CLOCK_REALTIME, &now) != 0)
            return -1;
        const i64 left = ns_of(tick) + ns_of(res) - ns_of(now);
        timespec wait{0, long(std::clamp<i64>(left, k_wait_min_ns, ns_of(res)))};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
        if (clock_gettime(CLOCK_REALTIME_COARSE, &tick) != 0)
            return -1;
    }
    return 0;
}

bool img_stamp_equal(const img_stamp_t *a, const img_stamp_t *b)
{
    return img_stamp_diff(a, b) == IMG_SAME;
}

int img_stamp_diff(const img_stamp_t *a, const img_stamp_t *b)
{
    if (a->dev != b->dev || a->ino != b->ino || a->size != b->size || !same_time(a->mtim, b->mtim))
        return IMG_CONTENT;
    // A status time of its own tells a change of metadata, or a writer that
    // set the modification time back (cp -p, rsync -t, touch -m -d).
    return same_time(a->ctim, b->ctim) ? IMG_SAME : IMG_STATUS_ONLY;
}

int img_writers(int fd)
{
    const int rc = lease_take(fd);
    if (rc == 0)
        (void)fcntl(fd, F_SETLEASE, F_UNLCK);
    return rc;
}

int img_hold(img_hold_t *h, int fd, bool writers)
{
    if (h->held)
        return 0;
    // A copy of its own: the lease is its open file description's, and the
    // descriptor it was taken through may be closed first.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const int rc = own >= 0 ? lease_take(own) : -1;
    if (rc == 0) {
        *h = img_hold_t{own, 1};
    } else if (own >= 0) {
        const int e = errno;
        close(own);
        errno = e;
    }
    return rc == 1 && writers ? 1 : 0;
}

void img_release(img_hold_t *h)
{
    if (h->held) {
        (void)fcntl(h->fd, F_SETLEASE, F_UNLCK);
        close(h->fd);
    }
    *h = img_hold_t{};
}

void img_layout_note(img_layout_t *l, u64 off, const void *buf, size_t len)
{
    const u8 *p = static_cast<const u8 *>(buf);
    l->known = 1;
    while (len > 0 && !l->lost) {
        const u32 n = u32(std::min<size_t>(len, k_piece_max));
        const img_piece_t piece{off, n, hash_xxh64(p, n)};
        // Libraries read their headers more than once.
        bool known = false;
        for (u32 i = l->count; i > 0 && i + 8 > l->count && !known; i--) {
            const img_piece_t &q = l->pieces[i - 1];
            known = q.off == piece.off && q.len == piece.len && q.sum == piece.sum;
        }
        if (!known) {
            if (l->count == k_pieces_max || l->bytes + n > k_layout_bytes_max) {
                l->lost = 1;
                return;
            }
            if (l->count == l->cap) {
                const u32 cap = l->cap == 0 ? 16 : std::min(l->cap * 2, k_pieces_max);
                auto *grown = static_cast<img_piece_t *>(
                    os_realloc_array(l->pieces, cap, u32(sizeof(img_piece_t))));
                if (grown == nullptr) {
                    l->lost = 1;
                    return;
                }
                l->pieces = grown;
                l->cap = cap;
            }
            l->pieces[l->count++] = piece;
            l->bytes += n;
        }
        off += n;
        p += n;
        len -= n;
    }
}

int img_layout_same(const img_layout_t *l, int fd)
{
    if (l == nullptr || l->lost || !l->known)
        return 0;
    if (l->count == 0)
        return 1;
    u32 most = 0;
    for (u32 i = 0; i < l->count; i++)
        most = std::max(most, l->pieces[i].len);
    u8 *buf = static_cast<u8 *>(os_malloc(most));
    if (buf == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int rc = 1;
    for (u32 i = 0; i < l->count && rc == 1; i++) {
        const img_piece_t &q = l->pieces[i];
        const ssize_t n = img_pread_full(fd, buf, q.len, q.off);
        if (n < 0)
            rc = -1;
        else if (size_t(n) != q.len || hash_xxh64(buf, q.len) != q.sum)
            rc = 0;
    }
    const int e = errno;
    os_free(buf);
    errno = e;
    return rc;
}

void img_layout_free(img_layout_t *l)
{
    os_free(l->pieces);
    *l = img_layout_t{};
}

int img_layout_within(const img_layout_t *part, const img_layout_t *whole)
{
    if (part->lost || whole->lost || !whole->known)
        return 0;
    if (part->count == 0)
        return 1;
    auto *sorted = static_cast<img_piece_t *>(
        os_realloc_array(nullptr, std::max<u32>(whole->count, 1), u32(sizeof(img_piece_t))));
    if (sorted == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    std::copy(whole->pieces, whole->pieces + whole->count, sorted);
    std::sort(sorted, sorted + whole->count, piece_less);
    int rc = 1;
    for (u32 i = 0; i < part->count && rc == 1; i++)
        rc = std::binary_search(sorted, sorted + whole->count, part->pieces[i], piece_less) ? 1 : 0;
    os_free(sorted);
    return rc;
}

int img_file_judge(int fd, img_stamp_t *s, const img_layout_t *l, bool writers, img_hold_t *hold)
{
    img_hold_t own{};
    img_hold_t *h = hold != nullptr ? hold : &own;
    const bool held_before = h->held != 0;
    img_stamp_t now;
    if (img_stamp_take(fd, &now) != 0)
        return -1;
    const int diff = img_stamp_diff(s, &now);
#if KP_FAULTS
    if (diff == IMG_SAME)
        compare_unchanged(fd, now, l);
#endif
    if (diff != IMG_STATUS_ONLY)
        return diff == IMG_SAME ? 0 : 1;
    if (l == nullptr || l->lost || !l->known)
        return 1; // nothing to read again
    int rc = img_stamp_anchored(fd, &now);
    if (rc == 0) {
        // now's status time lies before the clock: any change from here on
        // moves it again. Another writer in the middle of a write counts as a
        // change for the kinds that allow none; else the lease, where it can
        // be had, keeps writers out until the reader has read again.
        if (img_hold(h, fd, writers) == 1)
            rc = 1;
        else if (const int same = img_layout_same(l, fd); same <= 0)
            rc = same < 0 ? -1 : 1;
        else
            rc = IMG_READ_AGAIN;
    }
    if (rc == IMG_READ_AGAIN)
        *s = now;
    if ((rc != IMG_READ_AGAIN && !held_before) || hold == nullptr) {
        const int e = errno;
        img_release(h);
        errno = e;
    }
    return rc;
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

void img_writing_refuse(verror_t *err, const char *shown)
{
    VERROR_SET(err, VERR_SHARING_VIOLATION,
               "%s is open for writing (by this server or another program), which may change it "
               "while it is read: open it again once it is closed",
               shown);
    LOGW("%s\n", verror_msg(err));
}

void img_changed_open_refuse(verror_t *err, const char *shown)
{
    VERROR_SET(err, VERR_INVALID_STATE, "%s" IMG_CHANGED_OPEN_TEXT, shown);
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

int img_open_judge(int fd, const char *name, bool qemu_locks, img_stamp_t *s)
{
    // A file system without these locks still has the change stamps.
    if (qemu_locks && img_lock_as_reader(fd, name) == IMG_LOCKED)
        return IMG_LOCKED;
    if (img_stamp_anchored(fd, s) != 0)
        return -1;
    if (qemu_locks && img_writers(fd) == 1)
        return IMG_WRITING;
    return 0;
}

void img_open_refuse(verror_t *err, int code, const char *shown)
{
    if (code == IMG_NOT_FILE)
        img_not_file_refuse(err, shown);
    else if (code == IMG_LOCKED)
        img_locked_refuse(err, shown);
    else if (code == IMG_WRITING)
        img_writing_refuse(err, shown);
}

int img_guard_open(img_guard_t *g, int fd, const char *name, bool qemu_locks, verror_t *err)
{
    *g = img_guard_t{};
    g->fd = fd;
    g->writers = qemu_locks ? 1 : 0;
    if (const int rc = img_open_judge(fd, name, qemu_locks, &g->stamp); rc != 0) {
        if (rc == -1) {
            const int e = errno != 0 ? errno : EIO;
            VERROR_SET(err, os_verr_get(e), "%s: %s", name, os_strerror(e));
        } else {
            img_open_refuse(err, rc, name);
        }
        return -1;
    }
    g->name = os_strdup(name);
    if (g->name == nullptr) {
        VERROR_SET(err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    return 0;
}

void img_guard_note(img_guard_t *g, u64 off, const void *buf, size_t len)
{
    img_layout_note(&g->layout, off, buf, len);
}

int img_guard_opened(img_guard_t *g, verror_t *err)
{
    // Everything the open read is its layout: a layout that reads as it did
    // leaves nothing to read again.
    const int rc = img_file_judge(g->fd, &g->stamp, &g->layout, g->writers != 0, nullptr);
    if (rc == 0 || rc == IMG_READ_AGAIN)
        return 0;
    if (rc < 0)
        img_look_failed(err, g->name, errno != 0 ? errno : EIO);
    else
        img_changed_open_refuse(err, g->name);
    return -1;
}

int img_guard_check(img_guard_t *g, verror_t *err)
{
    if (!g->changed) {
        const int rc = img_file_judge(g->fd, &g->stamp, &g->layout, g->writers != 0, &g->hold);
        if (rc == 0 || rc == IMG_READ_AGAIN)
            return rc;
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

void img_guard_release(img_guard_t *g)
{
    img_release(&g->hold);
}

void img_guard_close(img_guard_t *g)
{
    os_free(g->name);
    g->name = nullptr;
    img_layout_free(&g->layout);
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
