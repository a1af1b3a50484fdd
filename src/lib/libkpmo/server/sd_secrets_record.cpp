// The record of the server's own files: their names, what those names hold
// and have held, the paths and folders on their way, and the saves under
// way.
//
// It is rebuilt only when something on the way to them changed
// (sd_secrets_watch.cpp tells), by one thread at a time and outside every
// lock, and installed only over the record it was built from, so that
// nothing another change added meanwhile (a save's copy) is lost.
#include "libkpmo/server/sd_secrets.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libconf/conf.h"
#include "libkpcli/kp_conf.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_rules.h"
#include "liblog/log.h"
#include "libnet/proxy.h"
#include "libpal/basic/pl_nothrow.h"
#include "sd_secrets_int.h"

namespace sd_secrets
{

const kind_t k_process = {"process under /proc", false};
const kind_t k_config = {"configuration file", false};

std::string_view folder_of(std::string_view path)
{
    const size_t cut = path.rfind('/');
    if (cut == std::string_view::npos)
        return {};
    return cut == 0 ? std::string_view("/") : path.substr(0, cut);
}

std::string_view leaf_of(std::string_view path)
{
    const size_t cut = path.rfind('/');
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::vector<std::string_view> pieces(std::string_view s, char sep)
{
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < s.size()) {
        const size_t cut = s.find(sep, at);
        const size_t end = cut == std::string_view::npos ? s.size() : cut;
        if (end > at)
            out.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string absolute(const char *name, bool canon)
{
    char cwd[SD_PATH_MAX];
    char out[SD_PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        strcpy(cwd, "/");
    const int rc = canon ? sd_path_canon(name, SD_CHK_AS_GIVEN, cwd, out, sizeof out)
                         : sd_path_fold(name, cwd, out, sizeof out, nullptr);
    return rc == 0 ? std::string(out) : std::string();
}

bool folder_id(std::string_view folder, file_id_t &id)
{
    struct stat st;
    if (folder.empty() || stat(std::string(folder).c_str(), &st) != 0)
        return false;
    id = id_of(st);
    return true;
}

} // namespace sd_secrets

namespace
{

using namespace sd_secrets;

std::mutex g_mu;
record_p g_record; // REQUIRES: g_mu to read or replace
// Set while a thread builds the record that will be installed: it alone
// adds and ends watches and holds files; another thread that finds the
// record old meanwhile reads the names for itself.
std::atomic<bool> g_building{false};

record_p current()
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (g_record != nullptr)
            return g_record;
    }
    // None yet (or the server stopped): an empty one, made outside the lock.
    auto empty = std::make_shared<const record_t>();
    std::lock_guard<std::mutex> g(g_mu);
    if (g_record == nullptr)
        g_record = std::move(empty);
    return g_record;
}

// Installs next when the record is still base; the record now otherwise.
// The record replaced is freed outside the lock.
record_p install(const record_p &base, const record_p &next)
{
    record_p old;
    std::lock_guard<std::mutex> g(g_mu);
    if (g_record != base)
        return g_record;
    old = std::move(g_record);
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

// The file at name held, when it is the file id names.
held_p hold(kind_t kind, const char *name, file_id_t id)
{
    const int fd = open(name, O_PATH | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return nullptr;
    if (fstat(fd, &st) != 0 || !(id_of(st) == id)) {
        close(fd);
        return nullptr;
    }
    try {
        return std::make_shared<const held_t>(kind, id, fd);
    } catch (...) {
        close(fd); // not held: nothing else would close it
        throw;
    }
}

void add_file(std::vector<secret_file_t> &files, kind_t kind, const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return;
    secret_file_t f;
    f.kind = kind;
    for (bool canon : {false, true}) {
        std::string n = absolute(name, canon);
        if (!n.empty() && (f.names.empty() || f.names[0] != n))
            f.names.push_back(std::move(n));
    }
    files.push_back(std::move(f));
}

// Files named by the caller beside the configuration: the instance lock.
std::mutex g_extra_mu;
std::shared_ptr<const std::string> g_lock_file; // REQUIRES: g_extra_mu
const kind_t k_lock = {"instance lock file", true};

// ---- Building the record ----

// Identities of folders, each asked once per build.
struct folder_ids_t {
    std::unordered_map<std::string, std::pair<bool, file_id_t>> known;
    bool get(std::string_view folder, file_id_t &id)
    {
        auto it = known.find(std::string(folder));
        if (it == known.end()) {
            file_id_t found;
            const bool there = folder_id(folder, found);
            it = known.emplace(std::string(folder), std::make_pair(there, found)).first;
        }
        id = it->second.second;
        return it->second.first;
    }
};

// The secret paths of r's files and saves, with where the links of the
// names lead now.
void find_paths(record_t &r)
{
    for (const secret_file_t &f : r.files)
        for (const std::string &n : f.names) {
            r.paths.emplace_back(n, f.kind);
            char now[SD_PATH_MAX];
            if (sd_path_canon(n.c_str(), SD_CHK_AS_GIVEN, "/", now, sizeof now) == 0 && n != now)
                r.paths.emplace_back(now, f.kind);
        }
    for (const save_t &s : r.saves)
        r.paths.emplace_back(s.path, s.kind);
}

// Every folder on the way of each path, with the name in it that leads on.
std::vector<want_t> wants_of(const record_t &r)
{
    std::vector<want_t> want;
    for (const auto &[p, kind] : r.paths)
        for (std::string_view at = p; at.size() > 1; at = folder_of(at))
            want.push_back({std::string(folder_of(at)), std::string(leaf_of(at))});
    return want;
}

// The names whose coming or going no watch tells of: the secret's own name
// when its folder cannot be watched, or a name below a folder that cannot
// be watched and is not there to be watched itself.
void find_blind(record_t &r, const std::vector<want_t> &want, const std::vector<size_t> &unwatched)
{
    std::vector<std::string> names;
    for (size_t i : unwatched) {
        const want_t &w = want[i];
        const std::string below = w.folder == "/" ? "/" + w.name : w.folder + "/" + w.name;
        bool self_watched = false;
        for (size_t j = 0; j < want.size(); j++)
            if (want[j].folder == below &&
                std::find(unwatched.begin(), unwatched.end(), j) == unwatched.end())
                self_watched = true;
        if (self_watched)
            continue; // its own watch tells of its move or removal
        for (const auto &[p, kind] : r.paths)
            if (p == below || (p.size() > below.size() && p.compare(0, below.size(), below) == 0 &&
                               p[below.size()] == '/'))
                if (std::find(names.begin(), names.end(), p) == names.end())
                    names.push_back(p);
    }
    for (std::string &n : names) {
        blind_t b;
        b.name = std::move(n);
        struct stat st;
        b.there = stat(b.name.c_str(), &st) == 0;
        if (b.there)
            b.id = id_of(st);
        r.blind.push_back(std::move(b));
    }
}

bool same_ids(const record_t &a, const record_t &b)
{
    if (a.now.size() != b.now.size())
        return false;
    for (size_t i = 0; i < a.now.size(); i++)
        if (!(a.now[i].first == b.now[i].first))
            return false;
    return true;
}

// A record of base's files and saves as the names stand now, counted as
// seen up to count. mine: the caller is the builder (g_building): it sets
// the watches, holds what the names hold now, and lets go of held files that
// lost their last name. Otherwise the record serves the caller alone.
record_p build(const record_t &base, u64 count, bool mine)
{
    auto r = std::make_shared<record_t>();
    r->built_at = count;
    r->looked = true;
    r->files = base.files;
    r->saves = base.saves;
    r->held = base.held;
    find_paths(*r);
    if (mine) {
        // Watched before the names are read: a change made meanwhile is told.
        const std::vector<want_t> want = wants_of(*r);
        std::vector<size_t> unwatched;
        r->watches = watches_add(want, &unwatched);
        find_blind(*r, want, unwatched);
    } else {
        r->watches = base.watches;
        r->blind = base.blind;
    }
    std::vector<const std::string *> by; // the name each of now was read at
    for (const secret_file_t &f : r->files)
        for (const std::string &n : f.names) {
            struct stat st;
            if (stat(n.c_str(), &st) == 0) {
                r->now.emplace_back(id_of(st), f.kind);
                by.push_back(&n);
            }
        }
    folder_ids_t ids;
    for (const auto &[p, kind] : r->paths) {
        file_id_t id;
        // The folders above, the root folder included: a bind mount of "/"
        // is above every secret.
        for (std::string_view f = folder_of(p); !f.empty();
             f = f == "/" ? std::string_view() : folder_of(f))
            if (ids.get(f, id))
                r->above.emplace(id, kind);
        for (std::string_view at = p; at.size() > 1; at = folder_of(at))
            if (ids.get(folder_of(at), id))
                r->way.push_back({std::string(at), id, kind, at.size() != p.size()});
    }
    if (!mine)
        return r;
    // A file that lost its last name is let go, so that its number may
    // serve another file; looked for only when a name holds another file.
    if (!base.looked || !same_ids(base, *r))
        for (auto it = r->held.begin(); it != r->held.end();) {
            struct stat st;
            if (fstat(it->second->fd, &st) == 0 && st.st_nlink == 0)
                it = r->held.erase(it);
            else
                ++it;
        }
    for (size_t i = 0; i < r->now.size(); i++) {
        const auto &[id, kind] = r->now[i];
        if (r->held.count(id) == 0)
            if (auto h = hold(kind, by[i]->c_str(), id))
                r->held.emplace(id, std::move(h));
    }
    return r;
}

// A record as new as count, from base.
record_p refreshed(record_p base, u64 count)
{
    bool idle = false;
    if (!g_building.compare_exchange_strong(idle, true))
        return build(*base, count, false);
    struct done_t {
        ~done_t() { g_building.store(false); }
    } done;
    for (;;) {
        const record_p r = build(*base, count, true);
        const record_p now = install(base, r);
        if (now == nullptr)
            return r; // the server stopped
        if (now == r) {
            watches_drop(base->watches.get(), r->watches.get());
            return r;
        }
        // Replaced meanwhile (a new configuration, a save): built again on
        // what replaced it, so that nothing it added is lost.
        base = now;
        count = changes_seen().names;
    }
}

bool blind_changed(const record_t &r)
{
    for (const blind_t &b : r.blind) {
        struct stat st;
        const bool there = stat(b.name.c_str(), &st) == 0;
        if (there != b.there || (there && !(id_of(st) == b.id)))
            return true;
    }
    return false;
}

// One look serves every check of a request (sd_secrets_share_begin), and
// the entries of one folder a listing reads.
struct share_t {
    int depth = 0;
    bool have = false;
    view_t v;
};
thread_local share_t t_share;

// ---- Saves of configuration files ----

void save_begins(const char *path)
{
    save_t s;
    s.path = path;
    s.folder = std::string(folder_of(s.path));
    s.prefix = std::string(leaf_of(s.path)) + "_";
    s.folder_known = folder_id(s.folder, s.folder_id);
    update([&](record_t &r) {
        s.kind = k_config;
        for (const secret_file_t &f : r.files)
            for (const std::string &n : f.names)
                if (n == s.path)
                    s.kind = f.kind;
        r.saves.push_back(s);
        // The save's file is a path to watch and judge: read anew.
        r.looked = false;
    });
}

void save_made(const char *path, const char *tmp, int fd)
{
    struct stat st;
    if (tmp == nullptr || fd < 0 || fstat(fd, &st) != 0)
        return;
    kind_t kind = k_config;
    {
        const record_p r = current();
        for (const save_t &s : r->saves)
            if (s.path == path)
                kind = s.kind;
    }
    held_p h = hold(kind, tmp, id_of(st));
    if (h == nullptr)
        return;
    update([&](record_t &r) { r.held.emplace(h->id, h); });
}

void save_ends(const char *path)
{
    update([&](record_t &r) {
        for (auto it = r.saves.begin(); it != r.saves.end(); ++it)
            if (it->path == path) {
                r.saves.erase(it);
                break;
            }
    });
}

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
    std::shared_ptr<const std::string> lock;
    {
        std::lock_guard<std::mutex> g(g_extra_mu);
        lock = g_lock_file;
    }
    if (lock != nullptr)
        add_file(files, k_lock, lock->c_str());
    return files;
}

} // namespace

record_p sd_secrets::record_now()
{
    return current();
}

view_t sd_secrets::look()
{
    if (t_share.depth > 0 && t_share.have)
        return t_share.v;
    view_t v;
    v.r = current();
    const seen_t seen = changes_look(v.r->watches.get());
    v.m = mounts_current(seen.mounts);
    if (!v.r->looked || v.r->built_at < seen.names || blind_changed(*v.r))
        v.r = refreshed(v.r, seen.names);
    if (t_share.depth > 0) {
        t_share.v = v;
        t_share.have = true;
    }
    return v;
}

void sd_secrets_record(const sd_srv_conf_t *s)
{
    const int rc = pl_nothrow(-1, [&] {
        std::vector<secret_file_t> files = files_of(s);
        // Files held before stay held while they have a name: an old copy
        // may still hold what the server read. The names are read at once.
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
    conf_set_save_watch(sd_secrets_save_watch);
}

void sd_secrets_set_lock_file(const char *path)
{
    const int rc = pl_nothrow(-1, [&] {
        {
            auto now = path != nullptr ? std::make_shared<const std::string>(path) : nullptr;
            std::lock_guard<std::mutex> g(g_extra_mu);
            g_lock_file.swap(now); // the old name freed outside the lock
        }
        // A record made before knows it too.
        std::vector<secret_file_t> lock;
        add_file(lock, k_lock, path);
        update([&](record_t &r) {
            r.files.erase(
                std::remove_if(r.files.begin(), r.files.end(),
                               [](const secret_file_t &f) { return f.kind.what == k_lock.what; }),
                r.files.end());
            r.files.insert(r.files.end(), lock.begin(), lock.end());
            r.looked = false;
        });
        return 0;
    });
    if (rc != 0)
        LOGE("no memory to record the instance lock [%s]\n", path != nullptr ? path : "");
}

void sd_secrets_forget(void)
{
    record_p old;
    {
        std::lock_guard<std::mutex> g(g_mu);
        old = std::move(g_record);
    }
    watches_close();
}

void sd_secrets_save_watch(int step, const char *path, const char *tmp, int fd)
{
    if (path == nullptr)
        return;
    const int rc = pl_nothrow(-1, [&] {
        if (step == CONF_SAVE_BEGIN)
            save_begins(path);
        else if (step == CONF_SAVE_MADE)
            save_made(path, tmp, fd);
        else if (step == CONF_SAVE_END)
            save_ends(path);
        return 0;
    });
    if (rc != 0)
        LOGE("no memory to record the copy of [%s] while it is saved\n", path);
}

void sd_secrets_share_begin(void)
{
    t_share.depth++;
}

void sd_secrets_share_end(void)
{
    if (t_share.depth > 0 && --t_share.depth == 0) {
        t_share.have = false;
        t_share.v = view_t{};
    }
}
