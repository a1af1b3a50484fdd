// The record of the server's own files: the way of each name, what those
// names hold and have held, and the folders on their way and those that
// hold them.
//
// It is built again only when something on the way changed (the watch
// tells) or a way that no watch covers moved, by one thread at a time and
// outside every lock, and installed only over the record it was built
// from, so that nothing another change added meanwhile (a new
// configuration, a file of the server's named) is lost. Test builds compare
// every record that a look finds unchanged with a way walked anew, and end
// the process when they differ.
#include "libkpmo/server/sd_secrets.h"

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
// The installed record's gen: a look that kept one compares it, lock-free.
std::atomic<u64> g_gen{0};
// Set while a thread builds the record that will be installed: it alone
// sets the watches and holds files; another thread that finds the record
// old meanwhile walks the names for itself.
std::atomic<bool> g_building{false};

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
        g_record = std::move(empty);
        g_gen.store(g_record->gen);
    }
    return g_record;
}

// Installs next when the record is still base; the record now otherwise.
// The record replaced is freed outside the lock.
record_p install(const record_p &base, const std::shared_ptr<record_t> &next)
{
    record_p old;
    std::lock_guard<std::mutex> g(g_mu);
    if (g_record != base)
        return g_record;
    old = std::move(g_record);
    next->gen = ++g_last_gen;
    g_record = next;
    g_gen.store(next->gen);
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

// The file at path held (not a folder), when it is the file id names.
held_p hold(kind_t kind, const std::string &path, const file_id_t *id, bool follow)
{
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    struct stat st;
    if (fd < 0)
        return nullptr;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || (id != nullptr && !(id_of(st) == *id))) {
        close(fd);
        return nullptr;
    }
    try {
        return std::make_shared<const held_t>(kind, id_of(st), fd);
    } catch (...) {
        close(fd); // not held: nothing else would close it
        throw;
    }
}

void add_file(std::vector<secret_file_t> &files, kind_t kind, const char *name, int own = -1)
{
    if (name == nullptr || name[0] == '\0')
        return;
    secret_file_t f;
    f.kind = kind;
    f.name = absolute(name);
    f.folder = own == SD_OWN_LOG_DIR;
    f.own = own;
    if (!f.name.empty())
        files.push_back(std::move(f));
}

// The names, folders and identities that r's ways give.
void derive(record_t &r)
{
    for (size_t i = 0; i < r.ways.size(); i++) {
        const way_t &w = r.ways[i];
        const kind_t kind = r.files[i].kind;
        const bool own_folder = r.files[i].folder;
        for (const lookup_t &l : w.lookups) {
            if (l.folder_there)
                r.above.emplace(l.folder_id, kind);
            r.names.push_back(
                {join(l.folder, l.name), l.folder_there, l.folder_id, kind, l.last && !own_folder});
            // A folder that holds a name of the file (a link of a chain
            // too) holds what is written beside it: the server's own save,
            // an editor's backup.
            if (l.last && l.folder_there && !own_folder && !kind.readable)
                r.folders.emplace(l.folder_id, kind);
        }
        for (size_t b = 0; b < w.beyond.size(); b++)
            r.names.push_back(
                {w.beyond[b], false, {}, kind, b + 1 == w.beyond.size() && !own_folder});
        if (own_folder) {
            // The server's own folder: above its files, and theirs.
            if (w.found) {
                r.above.emplace(w.id, kind);
                r.folders.emplace(w.id, kind);
            }
            continue;
        }
        if (w.found && r.ids.count(w.id) == 0)
            r.ids.emplace(w.id, known_t{kind, nullptr});
    }
}

// The wants of r's ways, and the way each is of.
std::vector<want_t> wants_of(const record_t &r, std::vector<size_t> &way_of)
{
    std::vector<want_t> want;
    for (size_t i = 0; i < r.ways.size(); i++)
        for (const lookup_t &l : r.ways[i].lookups) {
            want.push_back({l.folder, l.name, l.last});
            way_of.push_back(i);
        }
    return want;
}

void walk_all(record_t &r)
{
    r.ways.clear();
    for (const secret_file_t &f : r.files)
        r.ways.push_back(walk(f.name));
}

// Whether a way that no watch covers leads elsewhere now.
bool blind_moved(const record_t &r)
{
    for (size_t i : r.blind)
        if (i >= r.ways.size() || !(walk(r.files[i].name) == r.ways[i]))
            return true;
    return false;
}

// The folder where a held file's own entry is now (its name renamed with
// it), when it still has it.
bool held_in(const held_t &h, file_id_t &folder)
{
    char link[64], path[SD_PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", h.fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0 || path[0] != '/')
        return false;
    static constexpr std::string_view gone = " (deleted)";
    const std::string_view p(path, (size_t)n);
    if (p.size() > gone.size() && p.substr(p.size() - gone.size()) == gone)
        return false;
    return folder_id(folder_of(p), folder);
}

// Holds what the ways reach now and the versions the watch followed, and
// lets go of those that lost their last name, so that their numbers may
// serve other files.
void hold_all(record_t &r, const std::vector<std::pair<std::string, std::string>> &moved)
{
    for (auto it = r.ids.begin(); it != r.ids.end();) {
        struct stat st;
        if (it->second.held != nullptr &&
            (fstat(it->second.held->fd, &st) != 0 || st.st_nlink == 0))
            it = r.ids.erase(it);
        else
            ++it;
    }
    for (size_t i = 0; i < r.ways.size(); i++) {
        const way_t &w = r.ways[i];
        if (!w.found || r.files[i].folder)
            continue;
        // Its entry may be gone if it lost its name since the walk.
        known_t &k = r.ids.try_emplace(w.id, known_t{r.files[i].kind, nullptr}).first->second;
        if (k.held != nullptr)
            continue;
        const lookup_t &end = w.lookups.back();
        auto h = hold(r.files[i].kind, join(end.folder, end.name), &w.id, false);
        if (h != nullptr && end.folder_there) {
            auto *fresh = const_cast<held_t *>(h.get()); // nobody else has it yet
            fresh->has_from = true;
            fresh->from = end.folder_id;
        }
        k.held = std::move(h);
    }
    for (const auto &[at, from] : moved) {
        kind_t kind = k_config;
        for (const name_t &n : r.names)
            if (n.last && n.path == from)
                kind = n.kind;
        held_p h = at.empty() ? nullptr : hold(kind, at, nullptr, false);
        if (h != nullptr && r.ids.count(h->id) == 0) {
            const file_id_t id = h->id;
            r.ids.emplace(id, known_t{kind, std::move(h)});
        }
    }
    // The folders the names led to before, while a version held from one
    // is still there.
    for (const auto &[id, k] : r.ids) {
        file_id_t in;
        if (k.held != nullptr && k.held->has_from && !k.kind.readable && held_in(*k.held, in) &&
            in == k.held->from)
            r.folders.emplace(in, k.kind);
    }
}

// A record of base's files as the names stand now, counted as
// seen up to count. mine: the caller is the builder (g_building): it sets
// the watches and holds files. Otherwise the record serves the caller alone.
std::shared_ptr<record_t> build(const record_t &base, u64 count, bool mine,
                                const std::vector<std::pair<std::string, std::string>> &moved)
{
    auto r = std::make_shared<record_t>();
    r->built_at = count;
    r->looked = true;
    r->files = base.files;
    for (const auto &[id, k] : base.ids)
        if (k.held != nullptr)
            r->ids.emplace(id, k);
    walk_all(*r);
    if (mine) {
        // Watched before the names are walked again: a change made after
        // the walk is told. A way that changed meanwhile is watched anew.
        bool settled = false;
        for (int tries = 0; tries < 4 && !settled; tries++) {
            std::vector<size_t> way_of, unwatched;
            const std::vector<want_t> want = wants_of(*r, way_of);
            watches_set(want, &unwatched);
            const std::vector<way_t> before = r->ways;
            walk_all(*r);
            r->blind.clear();
            for (size_t u : unwatched)
                if (std::find(r->blind.begin(), r->blind.end(), way_of[u]) == r->blind.end())
                    r->blind.push_back(way_of[u]);
            settled = before == r->ways;
        }
        // Ways that kept moving under the walk are looked at every time.
        for (size_t i = 0; !settled && i < r->ways.size(); i++)
            r->blind.push_back(i);
    } else {
        // No watch of its own: every way is looked at.
        for (size_t i = 0; i < r->ways.size(); i++)
            r->blind.push_back(i);
    }
    derive(*r);
    if (mine)
        hold_all(*r, moved);
    return r;
}

// A record as new as count, from base.
record_p refreshed(record_p base, u64 count)
{
    bool idle = false;
    if (!g_building.compare_exchange_strong(idle, true))
        return build(*base, count, false, {});
    struct done_t {
        ~done_t() { g_building.store(false); }
    } done;
    const auto moved = watches_moved();
    for (;;) {
        const std::shared_ptr<record_t> r = build(*base, count, true, moved);
        const record_p now = install(base, r);
        if (now == nullptr || now == r)
            return r;
        // Replaced meanwhile (a new configuration, a save): built again on
        // what replaced it, so that nothing it added is lost.
        base = now;
        count = changes_seen().names;
    }
}

#if KP_FAULTS
// Test builds: a record that a look finds unchanged leads where the names
// lead now, or a change came after the look. Every such look walks every
// way of the record again, so a change the watch missed ends the process
// at the next look. KP_SECRETS_COMPARE=0 leaves it out (a test that counts
// what a check costs); KP_SECRETS_COMPARE=n walks one way in n looks, in
// turn (a test that times many looks).
void compare(const record_t &r, const seen_t &seen, mount_watch_t *mw)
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
        if (walk(r.files[i].name) == r.ways[i])
            continue;
        if (changes_look(mw).names != seen.names)
            return; // told after the look: the next one builds again
        LOGC("the secrets' record missed a change on the way to [%s]: its watch judged it "
             "unchanged\n",
             r.files[i].name.c_str());
        abort();
    }
}
#endif

// The files of s, and those the block layer and the caller named.
std::vector<secret_file_t> files_of(const sd_srv_conf_t *s)
{
    std::vector<secret_file_t> files;
    if (s != nullptr) {
        add_file(files, k_config, s->conf_file);
        add_file(files, {"users file", false}, s->user_conf);
        add_file(files, {"TLS key file", false}, s->kpps_key_file);
        add_file(files, {"login audit file", false}, s->login_file);
        add_file(files, {"TLS certificate file", true}, s->kpps_crt_file);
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

record_p sd_secrets::record_now(look_t *lk)
{
    if (lk != nullptr) {
        std::lock_guard<std::mutex> g(lk->mu);
        if (lk->v.r != nullptr)
            return lk->v.r;
    }
    return current();
}

view_t sd_secrets::last_look(look_t *lk)
{
    if (lk != nullptr) {
        view_t v;
        {
            std::lock_guard<std::mutex> g(lk->mu);
            v = lk->v;
        }
        if (v.r != nullptr && v.m != nullptr)
            return v;
    }
    return look(lk);
}

view_t sd_secrets::look(look_t *lk)
{
    mount_watch_t *mw = lk != nullptr ? &lk->mw : nullptr;
    const seen_t seen = changes_look(mw);
    view_t v;
    if (lk != nullptr) {
        std::lock_guard<std::mutex> g(lk->mu);
        v = lk->v;
    }
    const bool kept = v.r != nullptr && v.r->gen != 0 && v.r->gen == g_gen.load();
    if (!kept)
        v.r = current();
    const bool old =
        !v.r->looked || v.r->built_at < seen.names || (!v.r->blind.empty() && blind_moved(*v.r));
#if KP_FAULTS
    if (!old)
        compare(*v.r, seen, mw);
#endif
    if (old)
        v.r = refreshed(v.r, seen.names);
    const bool mounts_old = v.m == nullptr || mounts_built_at(v.m.get()) < seen.mounts;
    if (mounts_old)
        v.m = mounts_current(seen.mounts);
    if (lk != nullptr && (!kept || old || mounts_old)) {
        view_t was = v;
        std::lock_guard<std::mutex> g(lk->mu);
        std::swap(lk->v, was); // the one it held is let go outside the lock
    }
    return v;
}

void sd_secrets_record(const sd_srv_conf_t *s)
{
    const int rc = pl_nothrow(-1, [&] {
        std::vector<secret_file_t> files = files_of(s);
        // Files held before stay held while they have a name: an old copy
        // may still hold what the server read. The names are walked at once.
        update([&](record_t &r) {
            r.files = files;
            r.looked = false;
        });
        const seen_t seen = changes_look(nullptr);
        refreshed(current(), seen.names);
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
            r.looked = false;
        });
        return 0;
    });
    if (rc != 0)
        LOGE("no memory to record the server's own file [%s]\n", path != nullptr ? path : "");
}

void sd_secrets_forget(void)
{
    record_p old;
    {
        std::lock_guard<std::mutex> g(g_mu);
        old = std::move(g_record);
        g_gen.store(0); // no look keeps what it held
    }
    watches_close();
}
