// How the secrets' record learns of a change instead of looking for one: an
// inotify watch on each folder on the way to a secret, and a poll of the
// mount table. A look reads both without waiting; while nothing changed it
// costs that one poll.
#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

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

std::atomic<int> g_inotify{-1};
std::atomic<u64> g_names{0};
std::atomic<u64> g_mounts{0};
// Held across the poll and the reads of what it tells, which never wait: a
// look that finds nothing queued knows that what was queued before has been
// counted.
std::mutex g_look_mu;

int inotify_fd()
{
    int fd = g_inotify.load();
    if (fd >= 0)
        return fd;
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int none = -1;
    if (fd >= 0 && !g_inotify.compare_exchange_strong(none, fd)) {
        close(fd);
        fd = none;
    }
    return fd;
}

// Whether ev tells of a change on the way to a secret.
bool matters(const watch_table_t *t, const struct inotify_event *ev)
{
    if (ev->mask & IN_Q_OVERFLOW)
        return true; // events were lost
    // A watch being set, or one just ended.
    if (t == nullptr)
        return (ev->mask & IN_IGNORED) == 0;
    const auto it = t->names.find(ev->wd);
    if (it == t->names.end())
        return (ev->mask & IN_IGNORED) == 0;
    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))
        return true;
    if (ev->len == 0)
        return false;
    const std::string_view name(ev->name);
    return std::find(it->second.begin(), it->second.end(), name) != it->second.end();
}

// Reads every queued event. REQUIRES: g_look_mu.
bool drain(int fd, const watch_table_t *t)
{
    alignas(struct inotify_event) char buf[4096];
    bool changed = false;
    for (int i = 0;; i++) {
        if (i == k_max_reads)
            return true;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return changed || (n < 0 && errno != EAGAIN && errno != EINTR);
        for (ssize_t at = 0; at + (ssize_t)sizeof(struct inotify_event) <= n;) {
            const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + at);
            changed = changed || matters(t, ev);
            at += (ssize_t)(sizeof(struct inotify_event) + ev->len);
        }
    }
}

} // namespace

seen_t changes_look(const watch_table_t *t)
{
    std::lock_guard<std::mutex> g(g_look_mu);
    struct pollfd p[2];
    nfds_t n = 0;
    const int ifd = g_inotify.load();
    if (ifd >= 0)
        p[n++] = {ifd, POLLIN, 0};
    const int mfd = mounts_poll_fd();
    if (mfd >= 0)
        p[n++] = {mfd, POLLPRI, 0};
    if (n != 0 && poll(p, n, 0) > 0) {
        for (nfds_t i = 0; i < n; i++) {
            if (p[i].fd == ifd && (p[i].revents & (POLLIN | POLLERR)) && drain(ifd, t))
                g_names++;
            if (p[i].fd == mfd && (p[i].revents & (POLLPRI | POLLERR))) {
                // What a name reaches may change with any mount.
                g_mounts++;
                g_names++;
            }
        }
    }
    return {g_names.load(), g_mounts.load()};
}

seen_t changes_seen()
{
    return {g_names.load(), g_mounts.load()};
}

std::shared_ptr<const watch_table_t> watches_add(const std::vector<want_t> &want,
                                                 std::vector<size_t> *unwatched)
{
    auto t = std::make_shared<watch_table_t>();
    const int fd = inotify_fd();
    for (size_t i = 0; i < want.size(); i++) {
        const int wd = fd >= 0 ? inotify_add_watch(fd, want[i].folder.c_str(), k_mask) : -1;
        if (wd < 0) {
            // A folder that is not there is watched through the nearest one
            // above it, which another want names.
            if (fd < 0 || (errno != ENOENT && errno != ENOTDIR))
                unwatched->push_back(i);
            continue;
        }
        auto &names = t->names[wd];
        if (std::find(names.begin(), names.end(), want[i].name) == names.end())
            names.push_back(want[i].name);
    }
    return t;
}

void watches_drop(const watch_table_t *old, const watch_table_t *now)
{
    const int fd = g_inotify.load();
    if (old == nullptr || fd < 0)
        return;
    for (const auto &[wd, names] : old->names)
        if (now == nullptr || now->names.count(wd) == 0)
            (void)inotify_rm_watch(fd, wd);
}

void watches_close()
{
    std::lock_guard<std::mutex> g(g_look_mu);
    const int fd = g_inotify.exchange(-1);
    if (fd >= 0)
        close(fd);
    // Whatever is read next was built without watches.
    g_names++;
}

} // namespace sd_secrets
