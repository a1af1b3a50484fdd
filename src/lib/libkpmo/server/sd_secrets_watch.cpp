// How the secrets' record learns of a change instead of looking for one: an
// inotify watch on each folder where a lookup on the way to a secret
// happens, and the mount table's poll. A check polls both without waiting
// and takes every event queued before it (it reads them itself, or waits
// for the reader under way) before it judges: one poll while nothing
// changed.
//
// The events are read in order, by a thread of the watch's own as they
// arrive and by any check that finds some queued. A name a way looks up
// changes the record (built again at the next look); and what arrives at
// such a name is followed at once, while it may still be there: a version
// at a secret's own name, the file a switched link leads to now, is held
// by the record from then on. A version that leaves a secret's name for
// another watched folder (IN_MOVED_FROM and IN_MOVED_TO share a cookie) is
// followed there, however many times it moves on. A name no way looks up
// costs nothing but its event; a new entry of a folder that holds a secret
// is counted, so that a file kept open is judged again.
//
// The mount table's poll tells a change once to its descriptor, and the
// poll uses that up: it is polled under a lock, and a change it tells is
// counted before the lock is let go.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "liblog/log.h"
#include "libpal/basic/pl_burst.h"
#include "libpal/basic/pl_fault.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_time.h"
#include "libpal/os/os_thread.h"
#include "sd_secrets_int.h"

namespace sd_secrets
{

namespace
{

constexpr u32 k_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                       IN_MOVE_SELF | IN_ONLYDIR;
// A read takes this many bytes of events at most; one that returns less
// took every event queued when it ran.
constexpr size_t k_read = 16384;
// Moves of a secret's version whose other half never came (it went to a
// folder no watch sees), forgotten past this many.
constexpr size_t k_open_moves = 1024;

// A folder watched, and the wants of its names.
struct watched_t {
    fd_p fd;
    std::string folder;
    std::vector<want_t> wants;
    bool holds = false; // it holds a secret: its new entries are counted
    file_id_t id;       // the folder's
};
using table_t = std::unordered_map<int, watched_t>;

std::atomic<u64> g_names{0};
std::atomic<u64> g_mounts{0};
std::atomic<u64> g_entries{0};

// The poll: both descriptors, and the mount change it uses up, counted
// before the lock is let go.
std::mutex g_poll_mu;
// Changed under g_poll_mu, with the drain taken when it closes.
std::atomic<int> g_inotify{-1};
int g_mountinfo = -2; // REQUIRES: g_poll_mu; -2 not opened yet, -1 cannot be

// One drain at a time reads and follows events, in order, with no lock
// held; the others wait for it. Drains are numbered as they start: one
// that started after a check's poll took every event queued before it.
std::mutex g_drain_mu;
std::condition_variable g_drain_cv;
bool g_draining = false;       // REQUIRES: g_drain_mu
u64 g_done = 0;                // REQUIRES: g_drain_mu; drains ended, in order
std::atomic<u64> g_started{0}; // changed under g_drain_mu
std::atomic<bool> g_busy{false};

// The table the drain follows events by; replaced by the builder.
std::mutex g_table_mu;
std::shared_ptr<const table_t> g_table; // REQUIRES: g_table_mu

// A version on its way: the cookie of its move, or where it went but could
// not be held from (moved on before the event was read), and its kind.
struct moving_t {
    u32 cookie = 0;
    int wd = -1;
    std::string name;
    kind_t kind;
};
std::vector<moving_t> g_moving; // the drain's own
// The folders versions were followed from, by identity (the drain's own).
std::unordered_map<file_id_t, std::weak_ptr<const fd_t>, file_id_hash> g_from;

// The names in each folder that holds a secret, kept as the events tell
// them once read under the drain (NULL: not known).
std::mutex g_names_mu;
std::shared_ptr<const folder_names_t> g_folder_names; // REQUIRES: g_names_mu

std::atomic<bool> g_overflowed{false};
pl_burst_t g_overflow_said{};
std::atomic<bool> g_unwatched_said{false};

// The thread that reads the events as they arrive.
std::mutex g_thread_mu;
os_thread_t *g_thread = nullptr; // REQUIRES: g_thread_mu
bool g_closing = false;          // REQUIRES: g_thread_mu
int g_wake = -1;                 // REQUIRES: g_thread_mu to change; an eventfd that stops it
std::atomic<bool> g_stop{false};

// Why no inotify instance could be had, with what mends it.
std::string no_instance_why(int e)
{
    if (e != EMFILE)
        return strerror(e);
    // The process's own descriptors are not all taken: the user's
    // instances are.
    const int probe = fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (probe >= 0) {
        close(probe);
        return "the user's inotify instances are all taken (fs.inotify.max_user_instances is "
               "reached: raise it, e.g. sysctl fs.inotify.max_user_instances=1024)";
    }
    return "the process's descriptors are all taken (ulimit -n)";
}

std::string no_watch_why(int e)
{
    if (e == ENOSPC)
        return "the user's inotify watches are all taken (fs.inotify.max_user_watches is "
               "reached: raise it, e.g. sysctl fs.inotify.max_user_watches=1048576)";
    return strerror(e);
}

// The instance, made at the first want. REQUIRES: the builder.
int instance(std::string *why)
{
    int e = 0;
    {
        std::lock_guard<std::mutex> g(g_poll_mu);
        if (g_inotify >= 0)
            return g_inotify;
        g_inotify =
            pl_fault("inotify", 0) ? (errno = EMFILE, -1) : inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (g_inotify >= 0)
            return g_inotify;
        e = errno;
    }
    *why = no_instance_why(e);
    return -1;
}

// The name text gives a path a watch can be set on: the folder's own
// descriptor, where procfs shows it, else its text.
std::string watch_path(const want_t &w)
{
    char p[64];
    snprintf(p, sizeof p, "/proc/self/fd/%d", w.fd != nullptr ? w.fd->fd : -1);
    return w.fd != nullptr && access(p, F_OK) == 0 ? std::string(p) : w.folder;
}

// fd (owned) held as a version of kind (when it is a file).
void hold_version(kind_t kind, int fd, fd_p from, std::vector<held_p> &got)
{
    if (held_p h = hold_fd(kind, fd, std::move(from)))
        got.push_back(std::move(h));
}

// What arrives at want's name in the folder open at folder is followed:
// the file the way reaches from there now, held.
void follow_way(const watched_t &w, const want_t &want, std::string_view name,
                std::vector<held_p> &got)
{
    if (want.own_folder)
        return;
    std::string text(name);
    if (!want.rest.empty())
        text += "/" + want.rest;
    way_fds_t fds;
    const way_t way = walk_at(w.fd, w.folder, text, &fds);
    if (!way.found || fds.found == nullptr)
        return;
    fd_p from = fds.folders.empty() ? nullptr : fds.folders.back();
    // One descriptor for a folder however many versions come from it.
    if (from != nullptr && way.lookups.back().folder_there) {
        std::weak_ptr<const fd_t> &kept = g_from[way.lookups.back().folder_id];
        if (fd_p same = kept.lock())
            from = std::move(same);
        else
            kept = from;
    }
    hold_version(want.kind, fcntl(fds.found->fd, F_DUPFD_CLOEXEC, 0), std::move(from), got);
}

// A version of kind that a move put at name in w: held when it is still
// there; false when it is not.
bool follow_move(const watched_t &w, std::string_view name, kind_t kind, std::vector<held_p> &got)
{
    const int fd = openat(w.fd->fd, std::string(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    hold_version(kind, fd, nullptr, got);
    return true;
}

// What one drain learned.
struct drained_t {
    bool changed = false;
    bool entries = false;
    bool names_lost = false;
    std::vector<held_p> versions;
    // Names that came (true) and went (false) in folders that hold a
    // secret, in order.
    std::vector<std::pair<file_id_t, std::pair<std::string, bool>>> names;
};

void overflowed()
{
    g_overflowed.store(true);
    u32 more = 0;
    const int say = pl_burst_note(&g_overflow_said, os_clock_ms(), 10000, 60000, &more);
    if (say == PL_BURST_FIRST)
        LOGW("the watch of the folders on the way to the server's own secrets lost events: its "
             "queue overflowed (fs.inotify.max_queued_events); the names are walked again and "
             "every watched folder looked through, but a version of a secret that came and went "
             "meanwhile is not known\n");
    else if (say == PL_BURST_COUNT)
        LOGW("the watch's queue overflowed %u times more\n", more + 1);
}

// Follows ev with the table t into d. The drain's.
void follow(const table_t &t, const struct inotify_event *ev, drained_t &d)
{
    if (ev->mask & IN_Q_OVERFLOW) {
        overflowed();
        g_moving.clear();
        d.changed = true;
        d.names_lost = true;
        return;
    }
    const auto it = t.find(ev->wd);
    if (it == t.end()) {
        // A watch being set, or one just ended.
        d.changed = d.changed || (ev->mask & IN_IGNORED) == 0;
        return;
    }
    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
        d.changed = true;
        return;
    }
    if (ev->len == 0)
        return;
    const std::string_view name(ev->name);
    const watched_t &w = it->second;
    const bool arrives = (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    d.entries = d.entries || (arrives && w.holds);
    if (w.holds && (ev->mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)))
        d.names.push_back({w.id, {std::string(name), arrives}});
    // A version that moved on from where it went.
    for (auto m = g_moving.begin(); m != g_moving.end(); ++m)
        if (m->wd == ev->wd && m->name == name) {
            const moving_t was = *m;
            g_moving.erase(m);
            if (ev->mask & IN_MOVED_FROM)
                g_moving.push_back({ev->cookie, -1, {}, was.kind});
            break;
        }
    if (ev->mask & IN_MOVED_TO)
        for (auto m = g_moving.begin(); m != g_moving.end(); ++m)
            if (m->wd == -1 && m->cookie == ev->cookie) {
                const kind_t kind = m->kind;
                g_moving.erase(m);
                d.changed = true;
                if (!follow_move(w, name, kind, d.versions))
                    g_moving.push_back({0, ev->wd, std::string(name), kind});
                break;
            }
    for (const want_t &want : w.wants) {
        if (want.name != name)
            continue;
        d.changed = true;
        if (arrives)
            follow_way(w, want, name, d.versions);
        if ((ev->mask & IN_MOVED_FROM) && want.last && !want.own_folder)
            g_moving.push_back({ev->cookie, -1, {}, want.kind});
    }
    if (g_moving.size() > k_open_moves)
        g_moving.erase(g_moving.begin(), g_moving.begin() + (g_moving.size() - k_open_moves));
}

// Forgets the folders no version holds any more. The drain's.
void forget_unheld_folders()
{
    for (auto it = g_from.begin(); it != g_from.end();)
        it = it->second.expired() ? g_from.erase(it) : std::next(it);
}

// Reads and follows every queued event. The drain's; fd stays open
// meanwhile (watches_close takes the drain first).
void read_all(int fd, drained_t &d)
{
    std::shared_ptr<const table_t> t;
    {
        std::lock_guard<std::mutex> g(g_table_mu);
        t = g_table;
    }
    static const table_t none;
    alignas(struct inotify_event) static char buf[k_read]; // the drain's own
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            d.changed = d.changed || (n < 0 && errno != EAGAIN && errno != EINTR);
            return;
        }
        for (ssize_t at = 0; at + (ssize_t)sizeof(struct inotify_event) <= n;) {
            const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + at);
            follow(t != nullptr ? *t : none, ev, d);
            at += (ssize_t)(sizeof(struct inotify_event) + ev->len);
        }
        // Room for one more event of the longest name: none was left.
        if ((size_t)n + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buf)
            return;
    }
}

// Without what the events told, the names are not known any more.
void names_forget()
{
    std::shared_ptr<const folder_names_t> replaced;
    std::lock_guard<std::mutex> g(g_names_mu);
    replaced = std::move(g_folder_names);
}

// The names that came and went, applied to the names known. The drain's.
void names_apply(const drained_t &d)
{
    std::shared_ptr<const folder_names_t> now;
    {
        std::lock_guard<std::mutex> g(g_names_mu);
        now = g_folder_names;
    }
    if (now == nullptr)
        return;
    if (d.names_lost) {
        names_forget();
        return;
    }
    auto next = std::make_shared<folder_names_t>(*now);
    for (const auto &[id, change] : d.names) {
        auto it = next->find(id);
        if (it == next->end())
            continue;
        auto set = std::make_shared<names_t>(*it->second);
        if (change.second)
            set->insert(change.first);
        else
            set->erase(change.first);
        it->second = std::move(set);
    }
    std::lock_guard<std::mutex> g(g_names_mu);
    now = std::move(g_folder_names); // freed outside the lock
    g_folder_names = std::move(next);
}

// Every event queued before a poll that saw since drains started: read and
// followed by this thread, or by a drain that started after that poll.
void drain_since(u64 since)
{
    {
        std::unique_lock<std::mutex> g(g_drain_mu);
        g_drain_cv.wait(g, [] { return !g_draining; });
        if (g_done > since)
            return;
        g_draining = true;
        g_busy.store(true);
        g_started++;
    }
    const int fd = g_inotify; // not closed while a drain runs
    drained_t d;
    const int rc = fd < 0 ? 0 : pl_nothrow(-1, [&] {
        read_all(fd, d);
        if (!d.versions.empty())
            learned(std::move(d.versions));
        forget_unheld_folders();
        if (!d.names.empty() || d.names_lost)
            names_apply(d);
        return 0;
    });
    if (rc != 0)
        names_forget();
    // Without memory something may be missed: taken as a change.
    if (rc != 0 || d.changed)
        changes_count(false);
    if (d.entries)
        g_entries++;
    {
        std::lock_guard<std::mutex> g(g_drain_mu);
        g_draining = false;
        g_busy.store(false);
        g_done++;
    }
    g_drain_cv.notify_all();
}

u32 reader(void *arg)
{
    // Set before the thread starts, closed only after it ended.
    const int wake = (int)(intptr_t)arg;
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> g(g_poll_mu);
            fd = g_inotify;
        }
        struct pollfd p[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
        const int n = poll(p, 2, -1);
        if (g_stop.load())
            return 0;
        if (n > 0 && (p[1].revents & (POLLIN | POLLERR))) {
            drain_since(g_started.load());
            // Built again here, not at the next request: the versions that
            // lost their last name are let go of at once.
            refresh_if_stale();
        }
    }
}

} // namespace

counts_t changes_look()
{
    bool ready = false;
    {
        std::lock_guard<std::mutex> g(g_poll_mu);
        if (g_mountinfo == -2) {
            g_mountinfo = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
            // What changed before it opened is not told: the table is read.
            g_names++;
            g_mounts++;
        }
        struct pollfd p[2];
        nfds_t n = 0;
        if (g_inotify >= 0)
            p[n++] = {g_inotify, POLLIN, 0};
        if (g_mountinfo >= 0)
            p[n++] = {g_mountinfo, POLLPRI, 0};
        if (n != 0 && poll(p, n, 0) > 0)
            for (nfds_t i = 0; i < n; i++) {
                if (p[i].fd == g_inotify && (p[i].revents & (POLLIN | POLLERR)))
                    ready = true;
                if (p[i].fd == g_mountinfo && (p[i].revents & (POLLPRI | POLLERR))) {
                    // A mount changes where names lead too.
                    g_names++;
                    g_mounts++;
                }
            }
        // Without a descriptor the table is read at every look.
        if (g_mountinfo < 0) {
            g_names++;
            g_mounts++;
        }
    }
    const u64 since = g_started.load();
    if (ready || g_busy.load())
        drain_since(since);
    return changes_now();
}

counts_t changes_now()
{
    return {g_names.load(), g_mounts.load(), g_entries.load()};
}

counts_t changes_count(bool mounts)
{
    counts_t s;
    s.mounts = mounts ? ++g_mounts : g_mounts.load();
    s.names = ++g_names;
    s.entries = g_entries.load();
    return s;
}

void watches_set(const std::vector<want_t> &want,
                 const std::unordered_map<file_id_t, kind_t, file_id_hash> &holds,
                 std::vector<size_t> *unwatched)
{
    auto t = std::make_shared<table_t>();
    std::string why;
    const int fd = instance(&why);
    std::string where;
    for (size_t i = 0; i < want.size(); i++) {
        const want_t &w = want[i];
        const int wd =
            fd >= 0 && w.fd != nullptr ? inotify_add_watch(fd, watch_path(w).c_str(), k_mask) : -1;
        if (wd < 0) {
            // A folder gone meanwhile is watched through the one above it,
            // where the way looked it up.
            if (fd >= 0 && w.fd != nullptr && (errno == ENOENT || errno == ENOTDIR))
                continue;
            unwatched->push_back(i);
            if (where.empty()) {
                where = w.folder;
                if (fd >= 0)
                    why = no_watch_why(errno);
            }
            continue;
        }
        watched_t &at = (*t)[wd];
        if (at.fd == nullptr) {
            at.fd = w.fd;
            at.folder = w.folder;
            struct stat st;
            at.holds = fstat(w.fd->fd, &st) == 0 && holds.count(id_of(st)) != 0;
            if (at.holds)
                at.id = id_of(st);
        }
        at.wants.push_back(w);
    }
    std::shared_ptr<const table_t> replaced;
    {
        std::lock_guard<std::mutex> g(g_table_mu);
        replaced = std::move(g_table);
        g_table = t;
    }
    if (replaced != nullptr && fd >= 0)
        for (const auto &[wd, w] : *replaced)
            if (t->count(wd) == 0)
                (void)inotify_rm_watch(fd, wd);
    if (!where.empty() && !g_unwatched_said.exchange(true))
        LOGW("the folders on the way to the server's own secrets cannot all be watched ([%s]: "
             "%s): their names are looked at on every request instead, which costs each request "
             "a walk of each name\n",
             where.c_str(), why.c_str());
}

void watches_start()
{
    std::lock_guard<std::mutex> g(g_thread_mu);
    if (g_thread != nullptr || g_closing)
        return;
    {
        std::lock_guard<std::mutex> p(g_poll_mu);
        if (g_inotify < 0)
            return;
    }
    g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_wake < 0)
        return; // the checks read the events themselves
    g_stop.store(false);
    g_thread = os_thread_init("secrets-watch", reader, (void *)(intptr_t)g_wake, 0);
    if (g_thread == nullptr) {
        close(g_wake);
        g_wake = -1;
    }
}

void watches_read_names()
{
    std::shared_ptr<const table_t> t;
    {
        std::lock_guard<std::mutex> g(g_table_mu);
        t = g_table;
    }
    // Read as one drain: no event is followed meanwhile, and those queued
    // during the reading are followed after it, over what it read.
    {
        std::unique_lock<std::mutex> g(g_drain_mu);
        g_drain_cv.wait(g, [] { return !g_draining; });
        g_draining = true;
        g_busy.store(true);
        g_started++;
    }
    const int rc = pl_nothrow(-1, [&] {
        auto names = std::make_shared<folder_names_t>();
        if (t != nullptr)
            for (const auto &[wd, w] : *t) {
                if (!w.holds || names->count(w.id) != 0)
                    continue;
                auto set = std::make_shared<names_t>();
                const int fd = openat(w.fd->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
                if (dir == nullptr) {
                    if (fd >= 0)
                        close(fd);
                    continue; // not known: each name is asked
                }
                std::unique_ptr<DIR, int (*)(DIR *)> guard(dir, closedir);
                while (const dirent *e = readdir(dir))
                    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                        set->insert(e->d_name);
                names->emplace(w.id, std::move(set));
            }
        std::shared_ptr<const folder_names_t> replaced;
        std::lock_guard<std::mutex> g(g_names_mu);
        replaced = std::move(g_folder_names); // freed outside the lock
        g_folder_names = std::move(names);
        return 0;
    });
    if (rc != 0)
        names_forget();
    {
        std::lock_guard<std::mutex> g(g_drain_mu);
        g_draining = false;
        g_busy.store(false);
        g_done++;
    }
    g_drain_cv.notify_all();
}

std::shared_ptr<const folder_names_t> watches_names()
{
    std::lock_guard<std::mutex> g(g_names_mu);
    return g_folder_names;
}

bool watches_overflowed()
{
    return g_overflowed.exchange(false);
}

std::vector<fd_p> watches_folders()
{
    std::shared_ptr<const table_t> t;
    {
        std::lock_guard<std::mutex> g(g_table_mu);
        t = g_table;
    }
    std::vector<fd_p> out;
    if (t != nullptr)
        for (const auto &[wd, w] : *t)
            out.push_back(w.fd);
    return out;
}

void watches_close()
{
    // The thread may be building a record, which starts no other thread
    // while this one closes.
    os_thread_t *thread;
    int wake;
    {
        std::lock_guard<std::mutex> g(g_thread_mu);
        thread = g_thread;
        wake = g_wake;
        g_thread = nullptr;
        g_wake = -1;
        g_closing = true;
    }
    if (thread != nullptr) {
        g_stop.store(true);
        const u64 one = 1;
        (void)!write(wake, &one, sizeof one);
        os_thread_wait_kill_exit(thread, -1, nullptr);
        close(wake);
    }
    {
        std::lock_guard<std::mutex> g(g_thread_mu);
        g_closing = false;
    }
    std::shared_ptr<const table_t> replaced;
    {
        std::lock_guard<std::mutex> p(g_poll_mu);
        std::unique_lock<std::mutex> d(g_drain_mu);
        g_drain_cv.wait(d, [] { return !g_draining; });
        if (g_inotify >= 0)
            close(g_inotify);
        g_inotify = -1;
        if (g_mountinfo >= 0)
            close(g_mountinfo);
        g_mountinfo = -2;
        g_moving.clear();
        g_from.clear();
        {
            std::lock_guard<std::mutex> t(g_table_mu);
            replaced = std::move(g_table);
        }
        names_forget();
    }
    // Whatever is read next was built without watches.
    g_names++;
}

} // namespace sd_secrets
