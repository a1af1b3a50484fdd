// The poller's interface and its select() backend.
#include "libpal/network/os_poller.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>

#include "liblog/log.h"
#include "libpal/basic/pl_sync.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"

namespace
{

struct entry_t {
    int fd;
    void *user;
    u32 events;
};

struct event_t {
    int fd;
    void *user;
    u32 events;
};

// Bytes on the wake-up pair. A rescan only makes the wait select again with
// the registered set as it now is.
constexpr char kSpak = 'p';
constexpr char kKill = 'k';
constexpr char kRescan = 'r';

struct ops_t {
    void (*exit)(os_poller_t *);
    void (*kill)(os_poller_t *);
    void (*spak)(os_poller_t *);
    int (*wait)(os_poller_t *, os_poller_cb, int);
    int (*insert)(os_poller_t *, int, u32, void *);
    int (*remove)(os_poller_t *, int);
    int (*modify)(os_poller_t *, int, u32, void *);
    void (*attach)(os_poller_t *);
};

} // namespace

struct os_poller_t {
    void *priv = nullptr;
    u16 type = OS_POLLER_TYPE_SELECT;
    u16 supported = OS_POLLER_READ | OS_POLLER_WRITE | OS_POLLER_ONESHOT;
    const ops_t *ops = nullptr;
    mutex_t *mu = nullptr;        // all below; never held inside select or a callback
    os_socket_t pair[2] = {0, 0}; // [0] written by kill and spak, [1] registered
    int highest = -1;
    fd_set rd_set;
    fd_set wr_set;
    entry_t *list = nullptr; // OS_POLLER_MAX, sorted by descriptor
    u32 count = 0;
    bool waiting = false;
    pthread_t waiter{};
    bool rescan_sent = false;
    u64 passes = 0; // selects that have returned
    std::condition_variable_any pass_end;
};

void (*g_os_poller_select_hook)(void) = nullptr;

namespace
{

// Under the lock. Index of fd's entry, or of the place it would go.
u32 find(const os_poller_t *p, int fd)
{
    const entry_t *begin = p->list, *end = p->list + p->count;
    return static_cast<u32>(
        std::lower_bound(begin, end, fd, [](const entry_t &e, int d) { return e.fd < d; }) - begin);
}

bool has(const os_poller_t *p, int fd, u32 *at)
{
    if (!p->list)
        return false;
    *at = find(p, fd);
    return *at < p->count && p->list[*at].fd == fd;
}

// Under the lock; insert and modify alike. The interest bits are exactly
// those of events, and a new entry counts and raises the highest descriptor.
int put_locked(os_poller_t *p, int fd, u32 events, void *user)
{
    if (fd < 0 || fd >= OS_POLLER_MAX || fd >= FD_SETSIZE) {
        LOGE("poller: descriptor %d refused: select holds descriptors below %d", fd, OS_POLLER_MAX);
        return 0;
    }
    u32 at = 0;
    const bool exists = has(p, fd, &at);
    if (!exists && p->count >= OS_POLLER_MAX) {
        LOGE("poller: descriptor %d refused: %u registered", fd, p->count);
        return 0;
    }
    if (!p->list) {
        p->list = new (std::nothrow) entry_t[OS_POLLER_MAX];
        chk_assert_msg(p->list, "poller->list", 0);
        at = 0;
    }
    if (events & OS_POLLER_READ)
        FD_SET(fd, &p->rd_set);
    else
        FD_CLR(fd, &p->rd_set);
    if (events & OS_POLLER_WRITE)
        FD_SET(fd, &p->wr_set);
    else
        FD_CLR(fd, &p->wr_set);
    if (!exists) {
        memmove(p->list + at + 1, p->list + at, (p->count - at) * sizeof(entry_t));
        p->count++;
        p->highest = std::max(p->highest, fd);
    }
    p->list[at] = {fd, user, events};
    return 1;
}

void remove_locked(os_poller_t *p, int fd)
{
    if (fd < 0 || fd >= OS_POLLER_MAX)
        return;
    FD_CLR(fd, &p->rd_set);
    FD_CLR(fd, &p->wr_set);
    u32 at = 0;
    if (!has(p, fd, &at))
        return;
    memmove(p->list + at, p->list + at + 1, (p->count - at - 1) * sizeof(entry_t));
    p->count--;
}

void send_locked(os_poller_t *p, char byte)
{
    // A full pair already holds a byte that wakes the wait.
    if (p->pair[0])
        (void)os_socket_send(p->pair[0], &byte, 1);
}

// A change made by another thread while one waits: that wait selects again.
void changed_locked(os_poller_t *p)
{
    if (p->waiting && !pthread_equal(p->waiter, pthread_self()) && !p->rescan_sent && p->pair[0])
        p->rescan_sent = os_socket_send(p->pair[0], &kRescan, 1) == 1;
}

void close_pair_locked(os_poller_t *p)
{
    if (p->pair[1])
        remove_locked(p, os_socket_fd(p->pair[1]));
    for (os_socket_t &s : p->pair) {
        if (s)
            os_socket_exit(s);
        s = 0;
    }
}

// 0, or -1 with the pair closed (logged).
int open_pair_locked(os_poller_t *p)
{
    if (os_socket_pair(OS_SOCKET_TCP, p->pair) != 1) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "os_socket_pair error: ");
        p->pair[0] = p->pair[1] = 0;
        return -1;
    }
    if (put_locked(p, os_socket_fd(p->pair[1]), OS_POLLER_READ, nullptr) != 1) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "os_poller_select_insert error: ");
        close_pair_locked(p);
        return -1;
    }
    return 0;
}

int select_insert(os_poller_t *p, int fd, u32 events, void *user)
{
    pl_mutex_guard g(p->mu);
    const int rc = put_locked(p, fd, events, user);
    if (rc)
        changed_locked(p);
    return rc;
}

int select_remove(os_poller_t *p, int fd)
{
    pl_mutex_guard g(p->mu);
    remove_locked(p, fd);
    changed_locked(p);
    // The select of another thread may still hold fd, which its owner closes
    // once this returns: a descriptor closed under select() fails the whole
    // wait (EBADF), or has its number watched for another file. That select
    // is woken, and its end waited for.
    if (p->waiting && !pthread_equal(p->waiter, pthread_self()) && p->rescan_sent) {
        const u64 pass = p->passes;
        p->pass_end.wait(g, [p, pass] { return p->passes != pass; });
    }
    return 1;
}

void select_spak(os_poller_t *p)
{
    pl_mutex_guard g(p->mu);
    send_locked(p, kSpak);
}

void select_kill(os_poller_t *p)
{
    pl_mutex_guard g(p->mu);
    send_locked(p, kKill);
}

void select_exit(os_poller_t *p)
{
    {
        pl_mutex_guard g(p->mu);
        close_pair_locked(p);
    }
    delete[] p->list;
    mutex_free(p->mu);
    delete p;
}

enum scan_end_t { SCAN_ON, SCAN_KILLED, SCAN_WOKEN, SCAN_RESET };

// What a pass found wrong, logged once the lock is let go.
struct scan_note_t {
    bool recv_failed = false;
    int recv_got = 0;
    int recv_errno = 0;
    bool full = false;
};

void scan_log(const scan_note_t &note)
{
    if (note.recv_failed) {
        errno = note.recv_errno;
        LOG_X(LOG_ERR | LOG_F_ERRNO, "recv ret=%d error: ", note.recv_got);
    }
    if (note.full)
        pl_assert_log(KP_LOG_TAG, __FILE__, __LINE__, __func__, "eventn < pl_arrayn(poller_events)",
                      1);
}

// Under the lock: one pass's ready entries into ev, and what the wake-up end
// said.
scan_end_t scan_locked(os_poller_t *p, const fd_set &rd, const fd_set &wr, event_t *ev, u32 *n,
                       int *result, scan_note_t *note)
{
    scan_end_t end = SCAN_ON;
    const int wake = p->pair[1] ? os_socket_fd(p->pair[1]) : -1;
    const u32 count = p->count;
    for (u32 i = 0; i < count; i++) {
        const entry_t &e = p->list[i];
        chk_assert_msg(e.fd >= 0, "ptr", (*result = -1, SCAN_KILLED));
        if (e.fd == wake) {
            if (!FD_ISSET(e.fd, &rd))
                continue;
            char byte = 0;
            const int got = os_socket_recv(p->pair[1], &byte, 1);
            if (got != 1) {
                *note = {true, got, errno, note->full};
                close_pair_locked(p);
                *result = open_pair_locked(p) == 0 ? 0 : -1;
                return SCAN_RESET;
            }
            if (byte == kKill) {
                *result = -1;
                return SCAN_KILLED;
            }
            if (byte == kRescan)
                p->rescan_sent = false;
            else
                end = SCAN_WOKEN;
            continue;
        }
        u32 events = 0;
        if (FD_ISSET(e.fd, &rd))
            events |= OS_POLLER_READ;
        if (FD_ISSET(e.fd, &wr))
            events |= OS_POLLER_WRITE;
        if (!events)
            continue;
        // Fetching the error also clears it; only for sockets select marked.
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(e.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
            events |= OS_POLLER_ERROR;
        events |= e.events & OS_POLLER_ONESHOT;
        if (*n >= OS_POLLER_EVENTS_MAX) {
            note->full = true;
            continue;
        }
        ev[(*n)++] = {e.fd, e.user, events};
    }
    return end;
}

int select_wait(os_poller_t *p, os_poller_cb cb, int timeout_ms)
{
    const bool limited = timeout_ms >= 0;
    const u64 deadline = limited ? os_clock_ms() + static_cast<u64>(timeout_ms) : 0;
    event_t ev[OS_POLLER_EVENTS_MAX];
    for (;;) {
        struct timeval tv = {0, 0};
        if (limited) {
            const u64 now = os_clock_ms();
            if (now >= deadline)
                return 0;
            const u64 left = deadline - now;
            tv.tv_sec = static_cast<time_t>(left / 1000);
            tv.tv_usec = static_cast<suseconds_t>(left % 1000 * 1000);
        }
        fd_set rd, wr;
        int nfds = 0;
        {
            pl_mutex_guard g(p->mu);
            rd = p->rd_set;
            wr = p->wr_set;
            nfds = p->highest + 1;
            p->waiting = true;
            p->waiter = pthread_self();
        }
        if (g_os_poller_select_hook != nullptr)
            g_os_poller_select_hook();
        const int n = select(nfds, &rd, &wr, nullptr, limited ? &tv : nullptr);
        const int sel_err = errno;
        pl_mutex_guard g(p->mu);
        p->waiting = false;
        p->passes++;
        p->pass_end.notify_all();
        if (n == 0)
            return 0;
        if (n < 0) {
            if (sel_err == EINTR)
                return 0;
            g.unlock();
            errno = sel_err;
            LOG_X(LOG_ERR | LOG_F_ERRNO, "select error: ");
            return -1;
        }
        u32 count = 0;
        int result = 0;
        scan_note_t note;
        const scan_end_t end = scan_locked(p, rd, wr, ev, &count, &result, &note);
        g.unlock();
        scan_log(note);
        if (end == SCAN_RESET)
            return result;

        int delivered = 0;
        for (u32 i = 0; i < count; i++) {
            u32 events = ev[i].events;
            g.lock();
            u32 at = 0;
            // Removed (or handed to other user data) since the pass: not ours.
            const bool live = has(p, ev[i].fd, &at) && p->list[at].user == ev[i].user;
            if (live && (events & OS_POLLER_ONESHOT)) {
                remove_locked(p, ev[i].fd);
                events &= ~OS_POLLER_ONESHOT;
            }
            g.unlock();
            if (!live)
                continue;
            const os_poller_object_t obj = {OS_POLLER_OBJECT_SOCK, os_socket_of(ev[i].fd)};
            cb(p, &obj, events, ev[i].user);
            delivered++;
        }
        if (end == SCAN_KILLED)
            return result;
        if (delivered > 0)
            return delivered;
        if (end == SCAN_WOKEN)
            return 0;
    }
}

const ops_t kSelectOps = {select_exit,   select_kill,   select_spak,   select_wait,
                          select_insert, select_remove, select_insert, nullptr};

// The descriptor of a socket object; -1 (logged) for anything else.
int object_fd(const os_poller_object_t *object)
{
    chk_assert_msg(object, "object", -1);
    chk_assert_msg(object->type != OS_POLLER_OBJECT_PROC, "object->type != OS_POLLER_OBJECT_PROC",
                   -1);
    return os_socket_fd(object->handle);
}

} // namespace

os_poller_t *os_poller_init(void *priv)
{
    auto *p = new (std::nothrow) os_poller_t;
    if (!p)
        return nullptr;
    p->ops = &kSelectOps;
    FD_ZERO(&p->rd_set);
    FD_ZERO(&p->wr_set);
    p->mu = mutex_malloc();
    if (!p->mu) {
        delete p;
        return nullptr;
    }
    if (open_pair_locked(p) != 0) {
        select_exit(p);
        return nullptr;
    }
    p->priv = priv;
    return p;
}

void *os_poller_priv(os_poller_t *poller)
{
    chk_assert_msg(poller, "poller", nullptr);
    return poller->priv;
}

int os_poller_type(os_poller_t *poller)
{
    chk_assert_msg(poller, "poller", 0);
    return poller->type;
}

int os_poller_support(os_poller_t *poller, u32 events)
{
    chk_assert_msg(poller, "poller", 0);
    return (events & ~static_cast<u32>(poller->supported)) == 0 ? 1 : 0;
}

int os_poller_insert(os_poller_t *poller, const os_poller_object_t *object, u32 events, void *user)
{
    chk_assert_msg(poller && poller->ops && poller->ops->insert, "poller->ops->insert", 0);
    const int fd = object_fd(object);
    if (!object || object->type == OS_POLLER_OBJECT_PROC)
        return 0;
    return poller->ops->insert(poller, fd, events, user);
}

int os_poller_modify(os_poller_t *poller, const os_poller_object_t *object, u32 events, void *user)
{
    chk_assert_msg(poller && poller->ops && poller->ops->modify, "poller->ops->modify", 0);
    const int fd = object_fd(object);
    if (!object || object->type == OS_POLLER_OBJECT_PROC)
        return 0;
    return poller->ops->modify(poller, fd, events, user);
}

int os_poller_remove(os_poller_t *poller, const os_poller_object_t *object)
{
    chk_assert_msg(poller && poller->ops && poller->ops->remove, "poller->ops->remove", 0);
    const int fd = object_fd(object);
    if (!object || object->type == OS_POLLER_OBJECT_PROC)
        return 0;
    return poller->ops->remove(poller, fd);
}

int os_poller_wait(os_poller_t *poller, os_poller_cb callback, int timeout_ms)
{
    chk_assert_msg(poller && poller->ops && poller->ops->wait, "poller->ops->wait", -1);
    chk_assert_msg(callback, "callback", -1);
    return poller->ops->wait(poller, callback, timeout_ms);
}

void os_poller_spak(os_poller_t *poller)
{
    chk_assert_msg(poller && poller->ops && poller->ops->spak, "poller->ops->spak", );
    poller->ops->spak(poller);
}

void os_poller_kill(os_poller_t *poller)
{
    chk_assert_msg(poller && poller->ops && poller->ops->kill, "poller->ops->kill", );
    poller->ops->kill(poller);
}

void os_poller_exit(os_poller_t *poller)
{
    chk_assert_msg(poller && poller->ops && poller->ops->exit, "poller->ops->exit", );
    os_poller_kill(poller);
    poller->ops->exit(poller);
}

void os_poller_attach(os_poller_t *poller)
{
    chk_assert_msg(poller && poller->ops, "poller->ops", );
    if (poller->ops->attach)
        poller->ops->attach(poller);
}
