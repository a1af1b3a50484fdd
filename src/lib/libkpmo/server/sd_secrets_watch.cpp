// How the secrets' record learns of a change instead of looking for one: an
// inotify watch on each folder where a lookup on the way to a secret
// happens, and the mount table's poll. A look polls both without waiting
// and takes no lock while nothing changed.
//
// The events are read in order, so a version of a secret that leaves its
// name for another in a watched folder (IN_MOVED_FROM and IN_MOVED_TO share
// a cookie) is followed there, and held by the next record.
//
// The mount table's poll tells a change once to each descriptor, and the
// poll itself uses that up: a session polls a descriptor of its own, and a
// change seen is counted before anyone that polled after it reads the count.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "liblog/log.h"
#include "libpal/basic/pl_fault.h"
#include "sd_secrets_int.h"

namespace sd_secrets
{

namespace
{

constexpr u32 k_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                       IN_MOVE_SELF | IN_ONLYDIR;
// Reads of queued events in one look; past them the record is taken as
// changed rather than read on.
constexpr int k_max_reads = 16;
// Moves followed at once: a cookie of a secret's name that left, and the
// names a version reached. Past them a version may be lost: the record is
// built again, and what is left in the folder stays refused with it.
constexpr size_t k_cookies = 16;
constexpr size_t k_moved = 16;

struct watched_t {
    std::string folder;
    std::vector<std::string> names; // looked up on the way
    std::vector<std::string> lasts; // of those, a secret's own names
};
using table_t = std::unordered_map<int, watched_t>;

// A name in a watched folder: the watch and the leaf.
struct at_t {
    int wd;
    char name[NAME_MAX + 1];
};
// A version of a secret on its way: the cookie of its move, where it is,
// and the secret's name it held.
struct moved_t {
    u32 cookie;
    at_t at;
    at_t from;
};

std::atomic<int> g_inotify{-1};
std::atomic<u64> g_names{0};
std::atomic<u64> g_mounts{0};
// Non-zero while a drain reads events that it has not counted yet.
std::atomic<int> g_draining{0};

// The drain: the events are read and followed by one thread at a time, in
// order. Nothing under it allocates.
std::mutex g_mu;
std::shared_ptr<const table_t> g_table; // REQUIRES: g_mu
moved_t g_cookies[k_cookies];           // REQUIRES: g_mu
size_t g_cookies_n = 0;                 // REQUIRES: g_mu
moved_t g_moved[k_moved];               // REQUIRES: g_mu
size_t g_moved_n = 0;                   // REQUIRES: g_mu

// The mount table's descriptor of callers without one of their own.
mount_watch_t g_shared;

std::atomic<bool> g_blind_said{false};

int inotify_fd()
{
    int fd = g_inotify.load();
    if (fd >= 0)
        return fd;
    fd = pl_fault("inotify", 0) ? (errno = EMFILE, -1) : inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int none = -1;
    if (fd >= 0 && !g_inotify.compare_exchange_strong(none, fd)) {
        close(fd);
        fd = none;
    }
    return fd;
}

bool has(const std::vector<std::string> &v, std::string_view s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

bool set_at(at_t &a, int wd, std::string_view name)
{
    if (name.size() >= sizeof a.name)
        return false;
    a.wd = wd;
    memcpy(a.name, name.data(), name.size());
    a.name[name.size()] = '\0';
    return true;
}

// REQUIRES: g_mu.
moved_t *moved_at(int wd, std::string_view name)
{
    for (size_t i = 0; i < g_moved_n; i++)
        if (g_moved[i].at.wd == wd && name == g_moved[i].at.name)
            return &g_moved[i];
    return nullptr;
}

// Follows ev; whether it tells of a change on the way. REQUIRES: g_mu.
bool follow(const table_t *t, const struct inotify_event *ev)
{
    if (ev->mask & IN_Q_OVERFLOW)
        return true; // events were lost
    const auto it = t != nullptr ? t->find(ev->wd) : table_t::const_iterator();
    if (t == nullptr || it == t->end())
        return (ev->mask & IN_IGNORED) == 0; // a watch being set, or one just ended
    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))
        return true;
    if (ev->len == 0)
        return false;
    const std::string_view name(ev->name);
    const watched_t &w = it->second;
    moved_t *m = moved_at(ev->wd, name);
    moved_t was{};
    if (m != nullptr) {
        // It leaves this name: moved on, removed or replaced.
        was = *m;
        *m = g_moved[--g_moved_n];
    }
    bool changed = has(w.names, name);
    if (ev->mask & IN_MOVED_FROM) {
        const bool from_last = m == nullptr && has(w.lasts, name);
        if (from_last && !set_at(was.from, ev->wd, name))
            return changed;
        if (m != nullptr || from_last) {
            if (g_cookies_n == k_cookies)
                g_cookies_n = 0; // pairs that never came are forgotten
            was.cookie = ev->cookie;
            g_cookies[g_cookies_n++] = was;
        }
    } else if (ev->mask & IN_MOVED_TO) {
        for (size_t i = 0; i < g_cookies_n; i++) {
            if (g_cookies[i].cookie != ev->cookie)
                continue;
            moved_t got = g_cookies[i];
            g_cookies[i] = g_cookies[--g_cookies_n];
            if (g_moved_n < k_moved && set_at(got.at, ev->wd, name))
                g_moved[g_moved_n++] = got;
            return true; // the record holds it
        }
    }
    return changed;
}

// Reads every queued event. REQUIRES: g_mu.
bool drain(int fd)
{
    alignas(struct inotify_event) char buf[4096];
    bool changed = false;
    const table_t *t = g_table.get();
    for (int i = 0;; i++) {
        if (i == k_max_reads)
            return true;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return changed || (n < 0 && errno != EAGAIN && errno != EINTR);
        for (ssize_t at = 0; at + (ssize_t)sizeof(struct inotify_event) <= n;) {
            const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + at);
            changed = follow(t, ev) || changed;
            at += (ssize_t)(sizeof(struct inotify_event) + ev->len);
        }
    }
}

} // namespace

mount_watch_t::~mount_watch_t()
{
    if (fd >= 0)
        close(fd);
}

seen_t changes_look(mount_watch_t *mw)
{
    if (mw == nullptr || mw->fd == k_mount_shared)
        mw = &g_shared;
    const int ifd = g_inotify.load();
    bool names = false, mounts = false, compare = false;
    {
        std::lock_guard<std::mutex> g(mw->mu);
        // A descriptor tells of the changes after its open: those before
        // are found by comparing the table once.
        bool opened = mw->fresh;
        mw->fresh = false;
        if (mw->fd == -2) {
            mw->fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
            opened = true;
        }
        struct pollfd p[2];
        nfds_t n = 0;
        if (ifd >= 0)
            p[n++] = {ifd, POLLIN, 0};
        if (mw->fd >= 0)
            p[n++] = {mw->fd, POLLPRI, 0};
        // Without a descriptor the table is read at every look.
        mounts = opened || mw->fd < 0;
        if (n != 0 && poll(p, n, 0) > 0)
            for (nfds_t i = 0; i < n; i++) {
                names = names || (p[i].fd == ifd && (p[i].revents & (POLLIN | POLLERR)));
                mounts = mounts || (p[i].fd == mw->fd && (p[i].revents & (POLLPRI | POLLERR)));
            }
        // Another look of this descriptor may have used up the change this
        // one would have seen: until its count is in, this one compares too.
        compare = mounts || mw->pending != 0;
        if (mounts)
            mw->pending++;
    }
    if (names || g_draining.load() != 0) {
        std::lock_guard<std::mutex> g(g_mu);
        if (ifd >= 0) {
            g_draining++;
            if (drain(ifd))
                changes_count(false);
            g_draining--;
        }
    }
    if (compare) {
        mounts_compare();
        if (mounts) {
            std::lock_guard<std::mutex> g(mw->mu);
            mw->pending--;
        }
    }
    return {g_names.load(), g_mounts.load()};
}

seen_t changes_seen()
{
    return {g_names.load(), g_mounts.load()};
}

seen_t changes_count(bool mounts)
{
    seen_t s;
    s.mounts = mounts ? ++g_mounts : g_mounts.load();
    s.names = ++g_names;
    return s;
}

void watches_set(const std::vector<want_t> &want, std::vector<size_t> *unwatched)
{
    auto t = std::make_shared<table_t>();
    const int fd = inotify_fd();
    const int no_fd = errno;
    int failed = 0;
    std::string where;
    for (size_t i = 0; i < want.size(); i++) {
        const want_t &w = want[i];
        const int wd = fd >= 0 ? inotify_add_watch(fd, w.folder.c_str(), k_mask) : -1;
        if (wd < 0) {
            // A folder that is not there is watched through the one above
            // it, where the way looked it up.
            if (fd >= 0 && (errno == ENOENT || errno == ENOTDIR))
                continue;
            unwatched->push_back(i);
            if (failed == 0) {
                failed = fd >= 0 ? errno : no_fd;
                where = w.folder;
            }
            continue;
        }
        watched_t &at = (*t)[wd];
        if (at.folder.empty())
            at.folder = w.folder;
        if (!has(at.names, w.name))
            at.names.push_back(w.name);
        if (w.last && !has(at.lasts, w.name))
            at.lasts.push_back(w.name);
    }
    std::shared_ptr<const table_t> old;
    {
        std::lock_guard<std::mutex> g(g_mu);
        old = std::move(g_table);
        g_table = t;
    }
    if (old != nullptr && fd >= 0)
        for (const auto &[wd, w] : *old)
            if (t->count(wd) == 0)
                (void)inotify_rm_watch(fd, wd);
    if (failed != 0 && !g_blind_said.exchange(true))
        LOGW("the folders on the way to the server's own secrets cannot all be watched ([%s]: "
             "%s): their names are looked at on every request instead, which costs each request "
             "a walk of each name\n",
             where.c_str(), strerror(failed));
}

std::vector<std::pair<std::string, std::string>> watches_moved()
{
    moved_t got[k_moved];
    size_t n = 0;
    std::shared_ptr<const table_t> t;
    {
        std::lock_guard<std::mutex> g(g_mu);
        n = g_moved_n;
        std::copy(g_moved, g_moved + n, got);
        g_moved_n = 0;
        t = g_table;
    }
    std::vector<std::pair<std::string, std::string>> out;
    auto path = [&](const at_t &a) {
        const auto it = t->find(a.wd);
        return it != t->end() ? join(it->second.folder, a.name) : std::string();
    };
    for (size_t i = 0; i < n && t != nullptr; i++)
        out.emplace_back(path(got[i].at), path(got[i].from));
    return out;
}

void watches_close()
{
    std::shared_ptr<const table_t> old;
    {
        std::lock_guard<std::mutex> g(g_mu);
        const int fd = g_inotify.exchange(-1);
        if (fd >= 0)
            close(fd);
        old = std::move(g_table);
        g_moved_n = g_cookies_n = 0;
    }
    // Whatever is read next was built without watches.
    g_names++;
}

} // namespace sd_secrets
