// The record of the server's own files: the way of each name, what those
// names hold and have held, and the folders on their way and those that
// hold them, each known by its identity and kept open where a check must
// look into it.
//
// It is built again only when something on the way changed (the watch
// tells) or a way that no watch covers moved, by one thread at a time and
// outside every lock, and installed only over the record it was built
// from, so that nothing another change added meanwhile (a new
// configuration, a file of the server's named, a version the watch
// learned) is lost. Checks keep no record between requests: a record that
// is replaced lets go of what only it held at once. Test builds compare
// every record that a look finds unchanged with a direct look of their own
// (each name opened by the kernel, its folder by the name the kernel gives
// the file), and end the process when they differ.
#include "libkpmo/server/sd_secrets.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "libconf/conf.h"
#include "libkpcli/kp_conf.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_rules.h"
#include "liblog/log.h"
#include "libnet/proxy.h"
#include "libpal/basic/pl_fault.h"
#include "libpal/basic/pl_nothrow.h"
#include "sd_secrets_int.h"

namespace sd_secrets
{

const kind_t k_process = {"process under /proc", false};
const kind_t k_config = {"configuration file", false};

} // namespace sd_secrets

namespace
{

using namespace sd_secrets;

const kind_t k_own[SD_OWN_FILES] = {
    {"instance lock file", true},
    {"log file", true},
    {"log file", true},
};

std::mutex g_mu;
record_p g_record;  // REQUIRES: g_mu to read or replace
u64 g_last_gen = 0; // REQUIRES: g_mu
// Set while a thread builds the record that will be installed: it alone
// sets the watches and holds files; another thread that finds the record
// old meanwhile walks the names for itself.
std::atomic<bool> g_building{false};

// Versions the watch learned since the record was built, until a build
// takes them: the checks know them meanwhile.
std::mutex g_learned_mu;
std::shared_ptr<const versions_t> g_learned; // REQUIRES: g_learned_mu
std::atomic<size_t> g_learned_n{0};

// Replaces the learned versions with fn's change of a copy, over whatever
// another change put meanwhile; the ones that lost their last name go.
template <typename Fn> void learned_update(Fn fn)
{
    for (;;) {
        std::shared_ptr<const versions_t> was;
        {
            std::lock_guard<std::mutex> g(g_learned_mu);
            was = g_learned;
        }
        auto next = std::make_shared<versions_t>();
        if (was != nullptr)
            for (const held_p &h : *was) {
                struct stat st;
                if (fstat(h->fd, &st) == 0 && st.st_nlink != 0)
                    next->push_back(h);
            }
        fn(*next);
        std::shared_ptr<const versions_t> replaced;
        std::lock_guard<std::mutex> g(g_learned_mu);
        if (g_learned != was)
            continue;
        replaced = std::move(g_learned); // freed outside the lock
        g_learned_n.store(next->size());
        g_learned = std::move(next);
        return;
    }
}

// Files named by the caller where they are opened: the instance lock, the
// log file and its folder.
std::mutex g_own_mu;
std::shared_ptr<const std::string> g_own[SD_OWN_FILES]; // REQUIRES: g_own_mu

record_p current()
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (g_record != nullptr)
            return g_record;
    }
    // None yet (or the server stopped): an empty one, made outside the lock.
    auto empty = std::make_shared<record_t>();
    std::lock_guard<std::mutex> g(g_mu);
    if (g_record == nullptr) {
        empty->gen = ++g_last_gen;
        empty->walked = true;
        g_record = std::move(empty);
    }
    return g_record;
}

// Installs next when the record is still base; the record now otherwise.
// The record replaced is freed outside the lock.
record_p install(const record_p &base, const std::shared_ptr<record_t> &next)
{
    record_p replaced;
    std::lock_guard<std::mutex> g(g_mu);
    if (g_record != base)
        return g_record;
    replaced = std::move(g_record);
    next->gen = ++g_last_gen;
    g_record = next;
    return next;
}

// Replaces the record with fn's change of a copy of it, over whatever
// another change installed meanwhile.
template <typename Fn> void update(Fn fn)
{
    for (;;) {
        const record_p base = current();
        auto r = std::make_shared<record_t>(*base);
        fn(*r);
        if (install(base, r) == r)
            return;
    }
}

void add_file(std::vector<secret_file_t> &files, kind_t kind, const char *name, int own = -1,
              bool laid_out = false)
{
    if (name == nullptr || name[0] == '\0')
        return;
    secret_file_t f;
    f.kind = kind;
    f.name = absolute(name);
    f.folder = own == SD_OWN_LOG_DIR;
    f.own = own;
    f.laid_out = laid_out;
    if (!f.name.empty())
        files.push_back(std::move(f));
}

// The names, folders and identities that r's ways give; fds: what each
// walk opened (NULL: the folders are not kept).
void derive(record_t &r, const std::vector<way_fds_t> *fds)
{
    r.names.clear();
    r.texts.clear();
    r.above.clear();
    r.folders.clear();
    for (size_t i = 0; i < r.ways.size(); i++) {
        const way_t &w = r.ways[i];
        const kind_t kind = r.files[i].kind;
        const bool own_folder = r.files[i].folder;
        for (size_t k = 0; k < w.lookups.size(); k++) {
            const lookup_t &l = w.lookups[k];
            const way_name_t n{kind, l.last && !own_folder, l.rest};
            if (l.folder_there) {
                r.above.emplace(l.folder_id, kind);
                r.names[{l.folder_id, l.name}].push_back(n);
            }
            r.texts.emplace(join(l.folder, l.name), n);
            // A folder that holds a name of the file (a link of a chain
            // too) holds what is written beside it: the server's own save,
            // an editor's backup.
            if (l.last && l.folder_there && !own_folder && !kind.readable) {
                const fd_p fd = fds != nullptr ? (*fds)[i].folders[k] : nullptr;
                r.folders.emplace(l.folder_id, secret_folder_t{kind, fd});
            }
        }
        for (size_t b = 0; b < w.beyond.size(); b++)
            r.texts.emplace(w.beyond[b],
                            way_name_t{kind, b + 1 == w.beyond.size() && !own_folder, {}});
        if (own_folder) {
            // The server's own folder: above its files, and theirs.
            if (w.found) {
                r.above.emplace(w.id, kind);
                r.folders.emplace(
                    w.id, secret_folder_t{kind, fds != nullptr ? (*fds)[i].found : nullptr});
            }
            continue;
        }
        if (w.found && r.ids.count(w.id) == 0)
            r.ids.emplace(w.id, known_t{kind, nullptr});
    }
}

// The wants of r's ways, and the way each is of.
std::vector<want_t> wants_of(const record_t &r, const std::vector<way_fds_t> &fds,
                             std::vector<size_t> &way_of)
{
    std::vector<want_t> want;
    for (size_t i = 0; i < r.ways.size(); i++)
        for (size_t k = 0; k < r.ways[i].lookups.size(); k++) {
            const lookup_t &l = r.ways[i].lookups[k];
            want.push_back({fds[i].folders[k], l.folder, l.name, l.rest, r.files[i].kind, l.last,
                            r.files[i].folder});
            way_of.push_back(i);
        }
    return want;
}

void walk_all(record_t &r, std::vector<way_fds_t> &fds)
{
    r.ways.clear();
    fds.assign(r.files.size(), way_fds_t{});
    for (size_t i = 0; i < r.files.size(); i++)
        r.ways.push_back(walk(r.files[i].name, &fds[i]));
}

// Whether a way that no watch covers leads elsewhere now.
bool unwatched_moved(const record_t &r)
{
    for (size_t i : r.unwatched)
        if (i >= r.ways.size() || !(walk(r.files[i].name) == r.ways[i]))
            return true;
    return false;
}

// Whether the held file is still in the folder it was taken from: its own
// name now (the kernel's, of its entry) stands in that folder, for it.
bool still_in(const held_t &h)
{
    if (h.from == nullptr)
        return false;
    char link[64], path[SD_PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", h.fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return false;
    static constexpr std::string_view gone = " (deleted)";
    const std::string_view p(path, (size_t)n);
    if (p.size() > gone.size() && p.substr(p.size() - gone.size()) == gone)
        return false;
    const std::string leaf(leaf_of(p));
    struct stat st;
    return !leaf.empty() && fstatat(h.from->fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           id_of(st) == h.id;
}

// Holds what the ways reach now, and the folders the names led to before
// while a version held from one is still there.
void hold_all(record_t &r, const std::vector<way_fds_t> &fds)
{
    // One descriptor for each folder versions were taken from, however many
    // records took them.
    std::unordered_map<file_id_t, fd_p, file_id_hash> open_folders;
    for (const auto &[id, k] : r.ids) {
        struct stat st;
        if (k.held != nullptr && k.held->from != nullptr && fstat(k.held->from->fd, &st) == 0)
            open_folders.emplace(id_of(st), k.held->from);
    }
    for (size_t i = 0; i < r.ways.size(); i++) {
        const way_t &w = r.ways[i];
        if (!w.found || r.files[i].folder || fds[i].found == nullptr)
            continue;
        // Its entry may be gone if it lost its name since the walk.
        known_t &k = r.ids.try_emplace(w.id, known_t{r.files[i].kind, nullptr}).first->second;
        if (k.held != nullptr)
            continue;
        fd_p from = fds[i].folders.empty() ? nullptr : fds[i].folders.back();
        const lookup_t &end = w.lookups.back();
        if (from != nullptr && end.folder_there) {
            from = open_folders.try_emplace(end.folder_id, from).first->second;
        }
        k.held = hold_fd(r.files[i].kind, fcntl(fds[i].found->fd, F_DUPFD_CLOEXEC, 0), from);
    }
    for (const auto &[id, k] : r.ids) {
        if (k.held == nullptr || k.kind.readable || !still_in(*k.held))
            continue;
        struct stat st;
        if (fstat(k.held->from->fd, &st) == 0)
            r.folders.emplace(id_of(st), secret_folder_t{k.kind, k.held->from});
    }
}

// After the watch lost events: every entry of every watched folder whose
// identity the record knows but does not hold is held through it.
void look_through(record_t &r)
{
    for (const fd_p &f : watches_folders()) {
        const int fd = f != nullptr ? openat(f->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
        if (d == nullptr) {
            if (fd >= 0)
                close(fd);
            continue;
        }
        std::unique_ptr<DIR, int (*)(DIR *)> guard(d, closedir);
        while (const dirent *e = readdir(d)) {
            struct stat st;
            if (e->d_name[0] == '.' || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            const auto it = r.ids.find(id_of(st));
            if (it == r.ids.end() || it->second.held != nullptr)
                continue;
            it->second.held =
                hold_fd(it->second.kind,
                        openat(dirfd(d), e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC), nullptr);
        }
    }
}

// A record of base's files as the names stand now, counted as seen up to
// count. mine: the caller is the builder (g_building): it sets the watches
// and holds files. Otherwise the record serves the caller alone.
std::shared_ptr<record_t> build(const record_t &base, u64 count, bool mine,
                                const std::shared_ptr<const versions_t> &versions)
{
    auto r = std::make_shared<record_t>();
    r->built_at = count;
    r->walked = true;
    r->files = base.files;
    // What was held stays held while it has a name, so that its number
    // cannot serve another file meanwhile; the others are let go of.
    for (const auto &[id, k] : base.ids) {
        struct stat st;
        if (k.held != nullptr && fstat(k.held->fd, &st) == 0 && st.st_nlink != 0)
            r->ids.emplace(id, k);
    }
    if (versions != nullptr)
        for (const held_p &h : *versions) {
            struct stat st;
            if (fstat(h->fd, &st) != 0 || st.st_nlink == 0)
                continue;
            known_t &k = r->ids.try_emplace(h->id, known_t{h->kind, nullptr}).first->second;
            if (k.held == nullptr)
                k.held = h;
        }
    std::vector<way_fds_t> fds;
    walk_all(*r, fds);
    if (mine) {
        // Watched before the names are walked again: a change made after
        // the walk is told. A way that changed meanwhile is watched anew.
        bool settled = false;
        for (int tries = 0; tries < 4 && !settled; tries++) {
            derive(*r, &fds);
            std::unordered_map<file_id_t, kind_t, file_id_hash> holds;
            for (const auto &[id, f] : r->folders)
                holds.emplace(id, f.kind);
            std::vector<size_t> way_of, unwatched;
            const std::vector<want_t> want = wants_of(*r, fds, way_of);
            watches_set(want, holds, &unwatched);
            const std::vector<way_t> before = r->ways;
            walk_all(*r, fds);
            r->unwatched.clear();
            for (size_t u : unwatched)
                if (std::find(r->unwatched.begin(), r->unwatched.end(), way_of[u]) ==
                    r->unwatched.end())
                    r->unwatched.push_back(way_of[u]);
            settled = before == r->ways;
        }
        // Ways that kept moving under the walk are looked at every time.
        for (size_t i = 0; !settled && i < r->ways.size(); i++)
            r->unwatched.push_back(i);
        watches_read_names();
        watches_start();
    } else {
        // No watch of its own: every way is looked at.
        for (size_t i = 0; i < r->ways.size(); i++)
            r->unwatched.push_back(i);
    }
    derive(*r, &fds);
    if (mine) {
        hold_all(*r, fds);
        if (watches_overflowed())
            look_through(*r);
    }
    return r;
}

// A record as new as count, from base.
record_p refreshed(record_p base, u64 count)
{
    bool idle = false;
    if (!g_building.compare_exchange_strong(idle, true))
        return build(*base, count, false, learned_now());
    struct done_t {
        ~done_t() { g_building.store(false); }
    } done;
    for (;;) {
        const std::shared_ptr<const versions_t> versions = learned_now();
        const std::shared_ptr<record_t> r = build(*base, count, true, versions);
        const record_p now = install(base, r);
        if (now == nullptr || now == r) {
            // Taken: the record holds them now; and those that lost their
            // last name meanwhile go.
            if (g_learned_n.load() != 0)
                learned_update([&](versions_t &v) {
                    if (versions == nullptr)
                        return;
                    v.erase(std::remove_if(v.begin(), v.end(),
                                           [&](const held_p &h) {
                                               return std::find(versions->begin(), versions->end(),
                                                                h) != versions->end();
                                           }),
                            v.end());
                });
            return r;
        }
        // Replaced meanwhile (a new configuration, a save, a version the
        // watch learned): built again on what replaced it, so that nothing
        // it added is lost.
        base = now;
        count = changes_now().names;
    }
}

#if KP_FAULTS
// Test builds: a record that a look finds unchanged holds what a direct
// look finds now, or a change came after the look. The direct look is the
// kernel's: each name opened as the server opens it, and the folder of
// what it opened by the name the kernel gives that file. KP_SECRETS_COMPARE=0
// leaves it out (a test that counts what a check costs); KP_SECRETS_COMPARE=n
// looks at one name in n looks, in turn (a test that times many looks).
struct direct_t {
    bool found = false;
    file_id_t id;
    bool folder_known = false;
    file_id_t folder;
};

direct_t direct_look(const secret_file_t &f)
{
    direct_t d;
    const fd_p fd = own_fd(open(f.name.c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    if (fd == nullptr || fstat(fd->fd, &st) != 0)
        return d;
    d.found = true;
    d.id = id_of(st);
    char link[64], path[SD_PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd->fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0 && path[0] == '/') {
        const std::string folder(folder_of(std::string_view(path, (size_t)n)));
        struct stat fst;
        d.folder_known = stat(folder.c_str(), &fst) == 0;
        d.folder = id_of(fst);
    }
    return d;
}

bool same_as_direct(const secret_file_t &f, const way_t &w)
{
    const direct_t d = direct_look(f);
    if (d.found != w.found || (d.found && !(d.id == w.id)))
        return false;
    if (!d.found || f.folder || !d.folder_known || w.lookups.empty())
        return true;
    const lookup_t &end = w.lookups.back();
    return end.folder_there && end.folder_id == d.folder;
}

void compare(const record_t &r, const counts_t &at_look)
{
    static const u64 every = [] {
        const char *e = getenv("KP_SECRETS_COMPARE");
        return e == nullptr ? u64(1) : u64(strtoull(e, nullptr, 10));
    }();
    static std::atomic<u64> looks{0};
    if (every == 0 || r.gen == 0 || r.ways.empty())
        return;
    size_t first = 0, end = r.ways.size();
    if (every > 1) {
        const u64 n = looks++;
        if (n % every != 0)
            return;
        first = (n / every) % r.ways.size();
        end = first + 1;
    }
    for (size_t i = first; i < end; i++) {
        if (same_as_direct(r.files[i], r.ways[i]))
            continue;
        if (changes_look().names != at_look.names)
            return; // told after the look: the next one builds again
        LOGC("the secrets' record missed a change on the way to [%s]: its watch judged it "
             "unchanged, and a direct look finds another file there\n",
             r.files[i].name.c_str());
        abort();
    }
}
#endif

// The files of s, and those the block layer and the caller named. The key
// and certificate are read only for kpps: without it they are no secrets.
std::vector<secret_file_t> files_of(const sd_srv_conf_t *s)
{
    std::vector<secret_file_t> files;
    if (s != nullptr) {
        add_file(files, k_config, s->conf_file, -1, true);
        add_file(files, {"users file", false}, s->user_conf, -1, true);
        if (s->kpps_server_port != 0) {
            add_file(files, {"TLS key file", false}, s->kpps_key_file, -1, true);
            add_file(files, {"TLS certificate file", true}, s->kpps_crt_file);
        }
        add_file(files, {"login audit file", false}, s->login_file, -1, true);
    }
    add_file(files, {"saved sessions file", false}, kp_conf_session_file());
    add_file(files, {"proxy file", false}, g_proxy_file);
    std::shared_ptr<const std::string> own[SD_OWN_FILES];
    {
        std::lock_guard<std::mutex> g(g_own_mu);
        std::copy(g_own, g_own + SD_OWN_FILES, own);
    }
    for (u32 i = 0; i < SD_OWN_FILES; i++)
        if (own[i] != nullptr)
            add_file(files, k_own[i], own[i]->c_str(), (int)i);
    return files;
}

} // namespace

held_p sd_secrets::hold_fd(kind_t kind, int fd, fd_p from)
{
    if (fd < 0)
        return nullptr;
    // A version is a file: a FIFO, a device or a folder at a secret's name
    // is known by its identity alone.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    try {
        auto h = std::make_shared<held_t>(kind, id_of(st), fd);
        h->from = std::move(from);
        return h;
    } catch (...) {
        close(fd); // not held: nothing else would close it
        throw;
    }
}

void sd_secrets::learned(std::vector<held_p> versions)
{
    learned_update([&](versions_t &v) { v.insert(v.end(), versions.begin(), versions.end()); });
}

std::shared_ptr<const versions_t> sd_secrets::learned_now()
{
    if (g_learned_n.load() == 0)
        return nullptr;
    std::lock_guard<std::mutex> g(g_learned_mu);
    return g_learned;
}

snapshot_t sd_secrets::last_snapshot()
{
    snapshot_t v;
    v.counts = changes_now();
    v.r = current();
    v.m = mounts_current(v.counts.mounts);
    v.learned = learned_now();
    return v;
}

snapshot_t sd_secrets::look()
{
    snapshot_t v;
    v.counts = changes_look();
    v.r = current();
    const bool stale = !v.r->walked || v.r->built_at < v.counts.names ||
                       (!v.r->unwatched.empty() && unwatched_moved(*v.r));
#if KP_FAULTS
    if (!stale)
        compare(*v.r, v.counts);
#endif
    if (stale)
        v.r = refreshed(v.r, v.counts.names);
    v.m = mounts_current(v.counts.mounts);
    v.learned = learned_now();
    return v;
}

void sd_secrets::refresh_if_stale()
{
    (void)pl_nothrow(0, [] {
        // Until no change came while it built (a few times at most).
        for (int tries = 0; tries < 4 && !g_building.load(); tries++) {
            const counts_t now = changes_now();
            const record_p r = current();
            if (r->walked && r->built_at >= now.names)
                break;
            refreshed(r, now.names);
        }
        return 0;
    });
}

void sd_secrets_record(const sd_srv_conf_t *s)
{
    const int rc = pl_nothrow(-1, [&] {
        std::vector<secret_file_t> files = files_of(s);
        // Files held before stay held while they have a name: an old copy
        // may still hold what the server read. The names are walked at once.
        update([&](record_t &r) {
            r.files = files;
            r.walked = false;
        });
        refreshed(current(), changes_look().names);
        return 0;
    });
    if (rc != 0)
        LOGE("no memory to record the server's own files\n");
}

void sd_secrets_set_own_file(u32 which, const char *path)
{
    if (which >= SD_OWN_FILES)
        return;
    const int rc = pl_nothrow(-1, [&] {
        {
            auto now = path != nullptr && path[0] != '\0'
                           ? std::make_shared<const std::string>(path)
                           : nullptr;
            std::lock_guard<std::mutex> g(g_own_mu);
            g_own[which].swap(now); // the old name freed outside the lock
        }
        // A record made before knows it too.
        std::vector<secret_file_t> own;
        add_file(own, k_own[which], path, (int)which);
        update([&](record_t &r) {
            r.files.erase(
                std::remove_if(r.files.begin(), r.files.end(),
                               [&](const secret_file_t &f) { return f.own == (int)which; }),
                r.files.end());
            r.files.insert(r.files.end(), own.begin(), own.end());
            r.walked = false;
        });
        return 0;
    });
    if (rc != 0)
        LOGE("no memory to record the server's own file [%s]\n", path != nullptr ? path : "");
}

void sd_secrets_forget(void)
{
    watches_close();
    record_p replaced;
    {
        std::lock_guard<std::mutex> g(g_mu);
        replaced = std::move(g_record);
    }
    std::shared_ptr<const versions_t> versions;
    {
        std::lock_guard<std::mutex> g(g_learned_mu);
        versions = std::move(g_learned);
        g_learned_n.store(0);
    }
}
