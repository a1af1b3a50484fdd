// The server's own secrets: which files, and the checks every route asks
// after the rules.
//
// The record of the files is rebuilt only when something on the way to them
// changed (sd_secrets_watch.cpp tells), by one thread at a time and outside
// every lock; it is installed only over the record it was built from, so
// that nothing another change added meanwhile is lost. A request looks once:
// the check of a path stats it first and looks after, so that whatever
// changed before that stat is known when it is judged.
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
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "liblog/log.h"
#include "libnet/proxy.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpwd/libpwd.h"
#include "sd_secrets_int.h"

namespace sd_secrets
{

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

} // namespace sd_secrets

namespace
{

using namespace sd_secrets;

// What a secret is, as a refusal names it. readable: only changes are
// refused (the certificate is public; the lock says which process runs).
struct kind_t {
    const char *what = nullptr;
    bool readable = false;
};

struct secret_file_t {
    kind_t kind;
    // The name as configured (made absolute) and where its links led: a
    // link at the configured name is the server's way to the file too.
    std::vector<std::string> names;
};

// A file a secret's name has held, kept open (O_PATH) while it has a name
// anywhere: it holds what the server read or wrote there, and its inode
// number cannot go to another file while it is held.
struct held_t {
    kind_t kind;
    file_id_t id;
    int fd;
    held_t(kind_t k, file_id_t i, int f) : kind(k), id(i), fd(f) {}
    held_t(const held_t &) = delete;
    held_t &operator=(const held_t &) = delete;
    ~held_t() { close(fd); }
};
using held_p = std::shared_ptr<const held_t>;

// A save of a configuration file under way: its copy is a name that begins
// with prefix in folder (by any spelling of the folder).
struct save_t {
    kind_t kind;
    std::string path; // the file saved, as the saver named it
    std::string folder;
    std::string prefix;
    bool folder_known = false;
    file_id_t folder_id;
};

// A name on the way to a secret, the secret's own name included: nothing
// may be made there. Known by its text and by its folder and leaf.
struct way_t {
    std::string path;
    file_id_t parent;
    kind_t kind;
    bool folder; // a folder above the secret, not the secret
};

// A secret's name whose folder cannot be watched: looked at by every look.
struct blind_t {
    std::string name;
    bool there = false;
    file_id_t id;
};

struct record_t {
    // The count of changes (changes_seen().names) before the names were
    // read; 0 with looked false: a record whose names are read at the next
    // look.
    u64 built_at = 0;
    bool looked = false;
    std::vector<secret_file_t> files;
    std::vector<save_t> saves;
    std::unordered_map<file_id_t, held_p, file_id_hash> held;
    // What the names held when they were read.
    std::vector<std::pair<file_id_t, kind_t>> now;
    // The paths the secrets are reached by: their names, where the links of
    // those names lead, the files being saved.
    std::vector<std::pair<std::string, kind_t>> paths;
    // The folders above them, by identity, "/" included.
    std::unordered_map<file_id_t, kind_t, file_id_hash> above;
    std::vector<way_t> way;
    std::vector<blind_t> blind;
    std::shared_ptr<const watch_table_t> watches;
};
using record_p = std::shared_ptr<const record_t>;

std::mutex g_mu;
record_p g_record; // REQUIRES: g_mu to read or replace
// Set while a thread builds the record that will be installed: it alone
// adds and ends watches and holds files; another thread that finds the
// record old meanwhile reads the names for itself.
std::atomic<bool> g_building{false};

const kind_t k_process = {"process under /proc", false};
const kind_t k_config = {"configuration file", false};

record_p current()
{
    std::lock_guard<std::mutex> g(g_mu);
    if (g_record == nullptr)
        g_record = std::make_shared<record_t>();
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

bool exempt(const sd_ctx_t *ctx)
{
    if (ctx == nullptr)
        return true; // local caller
    const auto *uc = static_cast<const sd_user_conf_t *>(ctx->user);
    return ctx->logged_in && uc != nullptr && uc->shell_enable != 0;
}

// The path of name from root (the working folder when relative), without
// ".", ".." or doubled "/"; its links followed when canon. "" when none.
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
    return std::make_shared<const held_t>(kind, id, fd);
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
std::string g_lock_file; // REQUIRES: g_extra_mu
const kind_t k_lock = {"instance lock file", true};

// ---- Building the record ----

// Identities of folders, each asked once per build.
struct folder_ids_t {
    std::unordered_map<std::string, std::pair<bool, file_id_t>> known;
    bool get(std::string_view folder, file_id_t &id)
    {
        auto it = known.find(std::string(folder));
        if (it == known.end()) {
            struct stat st;
            const bool there = !folder.empty() && stat(std::string(folder).c_str(), &st) == 0;
            it = known
                     .emplace(std::string(folder),
                              std::make_pair(there, there ? id_of(st) : file_id_t{}))
                     .first;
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

// ---- A look ----

// The record and the mount table as a check judges them.
struct view_t {
    record_p r;
    std::shared_ptr<const mounts_t> m;
};

// One look serves every check of a request (sd_secrets_share_begin), and
// the entries of one folder a listing reads.
struct share_t {
    int depth = 0;
    bool have = false;
    view_t v;
};
thread_local share_t t_share;

struct listing_t {
    const sd_ctx_t *ctx = nullptr;
    struct timespec at = {};
    view_t v;
};
thread_local listing_t t_listing;

// What the secrets are now. A caller that judges a file stats it first and
// looks after.
view_t look()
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

const kind_t *file_by_id(const record_t &r, file_id_t id)
{
    for (const auto &[i, kind] : r.now)
        if (i == id)
            return &kind;
    // A held file is the same file still: its number is not free.
    const auto it = r.held.find(id);
    return it != r.held.end() ? &it->second->kind : nullptr;
}

const kind_t *file_by_name(const record_t &r, std::string_view canon)
{
    for (const secret_file_t &f : r.files)
        for (const std::string &n : f.names)
            if (n == canon)
                return &f.kind;
    return nullptr;
}

bool folder_id(std::string_view folder, file_id_t &id)
{
    struct stat st;
    if (folder.empty() || stat(std::string(folder).c_str(), &st) != 0)
        return false;
    id = id_of(st);
    return true;
}

// The copy of a save under way that canon names, by the text of its folder
// or by another spelling of that folder.
const kind_t *save_copy(const record_t &r, std::string_view canon)
{
    const std::string_view folder = folder_of(canon), leaf = leaf_of(canon);
    bool known = false, looked = false;
    file_id_t id;
    for (const save_t &s : r.saves) {
        if (leaf.substr(0, s.prefix.size()) != s.prefix)
            continue;
        if (folder == s.folder)
            return &s.kind;
        if (!looked) {
            known = folder_id(folder, id);
            looked = true;
        }
        if (known && s.folder_known && id == s.folder_id)
            return &s.kind;
    }
    return nullptr;
}

// Where nothing is: the names a create there would make (the name and the
// missing folders above it), each with the folder it would be made in when
// that is there.
struct missing_t {
    std::vector<std::string_view> names;
    bool parent_there = false;
    file_id_t parent;
    struct stat there; // of the folder found, for the procfs check
};

missing_t missing_names(std::string_view canon)
{
    missing_t m;
    for (std::string_view n = canon; n.size() > 1; n = folder_of(n)) {
        m.names.push_back(n);
        if (stat(std::string(folder_of(n)).c_str(), &m.there) == 0) {
            m.parent_there = true;
            m.parent = id_of(m.there);
            break;
        }
        if (errno != ENOENT && errno != ENOTDIR)
            break;
    }
    return m;
}

// The name on the way to a secret that a create at canon would make.
const way_t *made_on_way(const record_t &r, const missing_t &m)
{
    for (std::string_view n : m.names)
        for (const way_t &w : r.way)
            if (w.path == n)
                return &w;
    // Another spelling of the folder it would be made in.
    if (m.parent_there) {
        const std::string_view leaf = leaf_of(m.names.back());
        for (const way_t &w : r.way)
            if (w.parent == m.parent && leaf_of(w.path) == leaf)
                return &w;
    }
    return nullptr;
}

int refused(sd_ctx_t *ctx, const char *canon, const char *what, verror_t *err)
{
    if (err == nullptr)
        return 0;
    VERROR_SET(err, VERR_PERMISSION_DENIED, SD_MSG_SECRET_FMT, what);
    LOGW("user [%s] refused [%s]: the server's own %s, for users with the shell right only\n",
         ctx->user_name, canon, what);
    return 0;
}

int refused_above(sd_ctx_t *ctx, const char *canon, const kind_t &kind, verror_t *err)
{
    return refused(ctx, canon, (std::string("folder above its ") + kind.what).c_str(), err);
}

// Whether kind refuses an access that changes (writes) or only reads.
bool refuses(const kind_t &kind, bool writes)
{
    return writes || !kind.readable;
}

// Whether what a file on a procfs at canon shows is this process.
bool proc_refused(const view_t &v, dev_t dev, const char *statfs_path, int fd,
                  std::string_view canon, bool nofollow)
{
    return mounts_procfs(v.m.get(), dev, statfs_path, fd) &&
           own_process(v.m.get(), canon, nofollow);
}

int path_allowed(sd_ctx_t *ctx, const char *canon, bool nofollow, bool writes, verror_t *err)
{
    struct stat st;
    const bool there = (nofollow ? lstat(canon, &st) : stat(canon, &st)) == 0;
    const missing_t missing = there ? missing_t{} : missing_names(canon);
    // A mount point is an entry of the folder it stands in.
    struct stat folder_st;
    const std::string folder(folder_of(canon));
    const view_t v = look();
    const bool in_folder = there && nofollow && mounts_point(v.m.get(), canon);
    if (in_folder && stat(folder.c_str(), &folder_st) == 0) {
        if (proc_refused(v, folder_st.st_dev, folder.c_str(), -1, canon, true))
            return refused(ctx, canon, k_process.what, err);
    } else if (there) {
        if (proc_refused(v, st.st_dev, nofollow ? folder.c_str() : canon, -1, canon, nofollow))
            return refused(ctx, canon, k_process.what, err);
    } else if (missing.parent_there) {
        const std::string at(folder_of(missing.names.back()));
        if (proc_refused(v, missing.there.st_dev, at.c_str(), -1, canon, nofollow))
            return refused(ctx, canon, k_process.what, err);
    }
    if (const kind_t *kind = file_by_name(*v.r, canon); kind != nullptr && refuses(*kind, writes))
        return refused(ctx, canon, kind->what, err);
    if (const kind_t *kind = save_copy(*v.r, canon))
        return refused(ctx, canon, kind->what, err);
    if (there) {
        if (const kind_t *kind = file_by_id(*v.r, id_of(st));
            kind != nullptr && refuses(*kind, writes))
            return refused(ctx, canon, kind->what, err);
        return 1;
    }
    // Nothing there: judged as what a create would make, its folders too.
    if (const way_t *w = made_on_way(*v.r, missing); w != nullptr && refuses(w->kind, writes))
        return w->folder ? refused_above(ctx, canon, w->kind, err)
                         : refused(ctx, canon, w->kind.what, err);
    return 1;
}

int fd_allowed(sd_ctx_t *ctx, int fd, const char *canon, int writes, verror_t *err)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // What was opened is unknown: nothing is served from it.
        const int e = errno;
        if (err != nullptr)
            VERROR_SET(err, os_verr_get(e), "%s", os_strerror(e));
        return 0;
    }
    const view_t v = look();
    // A procfs mounted or a thread started since the path check: what was
    // opened is judged by its file system.
    if (mounts_procfs(v.m.get(), st.st_dev, nullptr, fd) &&
        (canon == nullptr || own_process(v.m.get(), canon, false)))
        return refused(ctx, canon != nullptr ? canon : "", k_process.what, err);
    if (const kind_t *kind = file_by_id(*v.r, id_of(st))) {
        if (writes < 0) {
            const int fl = fcntl(fd, F_GETFL);
            writes = fl < 0 || (fl & O_ACCMODE) != O_RDONLY;
        }
        if (refuses(*kind, writes != 0))
            return refused(ctx, canon != nullptr ? canon : "", kind->what, err);
    }
    return 1;
}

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

// ---- The start's warning ----

struct reach_t {
    std::vector<std::pair<std::string, const char *>> folders;
};

int warn_reach(void *arg, const char *user, void *data)
{
    const auto *reach = static_cast<const reach_t *>(arg);
    const auto *uc = static_cast<const sd_user_conf_t *>(data);
    if (user == nullptr || user[0] == '\0' || uc == nullptr || uc->shell_enable != 0)
        return 0;
    std::string where, deny;
    for (const auto &[folder, of] : reach->folders) {
        if (!sd_rules_match(uc->rules, folder.c_str(), 0))
            continue;
        where += (where.empty() ? "" : " and ") + ("[" + folder + "], the folder of the ") + of;
        deny += (deny.empty() ? "" : ",") + folder + (folder == "/" ? "" : "/");
    }
    if (where.empty())
        return 0;
    LOGW("user [%s] reaches %s: copies that other programs leave there (sed -i's temporary "
         "file, an editor's backup) are served to it; keep the configuration in a folder of its "
         "own and deny it to every user without the shell right: path_deny_rule=%s\n",
         user, where.c_str(), deny.c_str());
    return 0;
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
    std::string lock;
    {
        std::lock_guard<std::mutex> g(g_extra_mu);
        lock = g_lock_file;
    }
    add_file(files, k_lock, lock.c_str());
    return files;
}

} // namespace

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
            std::lock_guard<std::mutex> g(g_extra_mu);
            g_lock_file = path != nullptr ? path : "";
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

void sd_secrets_warn_reach(const sd_srv_conf_t *s)
{
    if (s == nullptr || s->pwd == nullptr)
        return;
    pl_nothrow(0, [&] {
        reach_t reach;
        for (const auto &[file, of] :
             {std::pair<const char *, const char *>{s->conf_file, k_config.what},
              {s->user_conf, "users file"}}) {
            if (file == nullptr || file[0] == '\0')
                continue;
            const std::string folder(folder_of(absolute(file, true)));
            bool seen = false;
            for (const auto &f : reach.folders)
                seen = seen || f.first == folder;
            if (!folder.empty() && !seen)
                reach.folders.emplace_back(folder, of);
        }
        if (!reach.folders.empty())
            libpwd_user_foreach(s->pwd, warn_reach, &reach);
        return 0;
    });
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

int sd_secret_path_allowed_2(sd_ctx_t *ctx, const char *canon, u32 chk, verror_t *err)
{
    if (exempt(ctx) || canon == nullptr)
        return 1;
    const bool writes = (chk & (SD_CHK_WRITE | SD_CHK_MOVE | SD_CHK_PARENTS)) != 0;
    return pl_nothrow(
        0, [&] { return path_allowed(ctx, canon, (chk & SD_CHK_NOFOLLOW) != 0, writes, err); });
}

int sd_secret_path_allowed(sd_ctx_t *ctx, const char *canon, int nofollow, verror_t *err)
{
    return sd_secret_path_allowed_2(ctx, canon, SD_CHK_WRITE | (nofollow ? SD_CHK_NOFOLLOW : 0u),
                                    err);
}

int sd_secret_move_allowed(sd_ctx_t *ctx, const char *canon, verror_t *err)
{
    if (exempt(ctx) || canon == nullptr)
        return 1;
    return pl_nothrow(0, [&] {
        struct stat st;
        const bool there = lstat(canon, &st) == 0;
        // A file is judged as itself, by the path check.
        if (there && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
            return 1;
        const view_t v = look();
        const std::string_view c(canon);
        for (const auto &[p, kind] : v.r->paths) {
            // Above by its text: for "/", every path.
            const bool above = c == "/" ? p.size() > 1
                                        : p.size() > c.size() && p.compare(0, c.size(), c) == 0 &&
                                              p[c.size()] == '/';
            if (above)
                return refused_above(ctx, canon, kind, err);
        }
        // Another spelling of a folder above one (a bind mount), the root
        // folder included: a bind mount of "/" is above every secret.
        if (there && S_ISDIR(st.st_mode)) {
            const auto it = v.r->above.find(id_of(st));
            if (it != v.r->above.end())
                return refused_above(ctx, canon, it->second, err);
        }
        return 1;
    });
}

int sd_secret_fd_allowed_2(sd_ctx_t *ctx, int fd, const char *canon, int writes, verror_t *err)
{
    if (exempt(ctx))
        return 1;
    return pl_nothrow(0, [&] { return fd_allowed(ctx, fd, canon, writes != 0 ? 1 : 0, err); });
}

int sd_secret_fd_allowed(sd_ctx_t *ctx, int fd, const char *canon, verror_t *err)
{
    if (exempt(ctx))
        return 1;
    return pl_nothrow(0, [&] { return fd_allowed(ctx, fd, canon, -1, err); });
}

void sd_secret_folder_opened(sd_ctx_t *ctx)
{
    if (exempt(ctx))
        return;
    pl_nothrow(0, [&] {
        listing_t l;
        l.ctx = ctx;
        clock_gettime(CLOCK_REALTIME_COARSE, &l.at);
        l.v = look();
        t_listing = std::move(l);
        return 0;
    });
}

int sd_secret_entry(sd_ctx_t *ctx, const os_dirent_t *e)
{
    if (exempt(ctx) || e == nullptr || !S_ISREG(e->stat.mode))
        return 0;
    return pl_nothrow(1, [&] {
        // The folder's look holds for a file unchanged since: a file that
        // took a secret's name since (a rename, a link) has a newer change
        // time.
        const auto &c = e->stat.ctime;
        const bool older =
            t_listing.ctx == ctx && t_listing.v.r != nullptr &&
            (c.sec < (i64)t_listing.at.tv_sec ||
             (c.sec == (i64)t_listing.at.tv_sec && c.nsec < (u32)t_listing.at.tv_nsec));
        view_t v;
        if (older) {
            v = t_listing.v;
        } else {
            struct timespec at;
            clock_gettime(CLOCK_REALTIME_COARSE, &at);
            v = look();
            if (t_listing.ctx == ctx) {
                // The later entries are judged by it.
                t_listing.at = at;
                t_listing.v = v;
            }
        }
        const kind_t *kind = file_by_id(*v.r, {(dev_t)e->stat.dev, (ino_t)e->stat.ino});
        return kind != nullptr && !kind->readable ? 1 : 0;
    });
}
