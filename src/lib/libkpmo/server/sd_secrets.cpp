// The server's own secrets: the check every route asks after the rules,
// against the record (sd_secrets_record.cpp). Each form a route has is
// made into one subject (a file and the folder it lies in, as the kernel
// resolved them after the route's own call), and one judgement decides,
// on a look taken after that call: whatever changed before it is known.
#include "libkpmo/server/sd_secrets.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "liblog/log.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/os/os_at.h"
#include "libpal/os/os_path_open.h"
#include "libpwd/libpwd.h"
#include "sd_secrets_int.h"

namespace
{

using namespace sd_secrets;

// sd_secret_of_t.flags: an entry a walk found, whose effect lands on what a
// mount point has mounted, whoever asks.
constexpr u32 k_entry = 0x80000000u;

bool exempt(const sd_ctx_t *ctx)
{
    if (ctx == nullptr)
        return true; // local caller
    const auto *uc = static_cast<const sd_user_conf_t *>(ctx->user);
    return ctx->logged_in && uc != nullptr && uc->shell_enable != 0;
}

bool refuses(const kind_t &kind, sd_secret_intent_t intent)
{
    return intent != SD_SECRET_READ || !kind.readable;
}

// Why a subject is refused: a secret itself, the folder that holds one, a
// folder or link on the way to one.
enum class place_t { itself, in, above };

struct verdict_t {
    bool allowed = true;
    place_t place = place_t::itself;
    kind_t kind;
};

verdict_t refuse(place_t place, const kind_t &kind)
{
    return {false, place, kind};
}

std::string what_of(const verdict_t &v)
{
    switch (v.place) {
    case place_t::in:
        return std::string("folder of its ") + v.kind.what;
    case place_t::above:
        return std::string("folder above its ") + v.kind.what;
    case place_t::itself:
        break;
    }
    return v.kind.what;
}

// The refusal said: in err, and in the log.
int said(sd_ctx_t *ctx, const char *canon, const std::string &what, verror_t *err)
{
    if (err == nullptr)
        return 0;
    VERROR_SET(err, VERR_PERMISSION_DENIED, SD_MSG_SECRET_FMT, what.c_str());
    LOGW("user [%s] refused [%s]: the server's own %s, for users with the shell right only\n",
         ctx->user_name, canon != nullptr ? canon : "", what.c_str());
    return 0;
}

int system_error(int e, verror_t *err)
{
    if (err != nullptr)
        VERROR_SET(err, os_verr_get(e), "%s", os_strerror(e));
    return 0;
}

// An entry of a folder that holds a secret (kind in) may only be read when
// it is a public file, and entered (to read or write what is in it, judged
// there) when it is a folder.
bool allowed_in_secrets_folder(const kind_t &in, const kind_t *is, const struct stat &st,
                               sd_secret_intent_t intent)
{
    if (S_ISDIR(st.st_mode))
        return intent == SD_SECRET_READ || intent == SD_SECRET_WRITE;
    return intent == SD_SECRET_READ && (in.readable || (is != nullptr && is->readable));
}

// What the identity is: a secret the record knows, or a version the watch
// learned since it was built.
const kind_t *known(const snapshot_t &v, file_id_t id)
{
    const auto it = v.r->ids.find(id);
    if (it != v.r->ids.end())
        return &it->second.kind;
    if (v.learned != nullptr)
        for (const held_p &h : *v.learned)
            if (h->id == id)
                return &h->kind;
    return nullptr;
}

// The folder that holds a secret that the subject lies in: by its folder's
// identity, or, for a file whose folder is not known, by its name in each
// such folder on its device.
const secret_folder_t *secrets_folder_of(const record_t &r, const sd_secret_of_t &w)
{
    if (w.dir.st_mode != 0) {
        const auto it = r.folders.find(id_of(w.dir));
        return it != r.folders.end() ? &it->second : nullptr;
    }
    if (w.st.st_mode == 0 || w.leaf[0] == '\0')
        return nullptr;
    // A folder whose names the watch keeps is asked only when it has that
    // name.
    const auto names = watches_names();
    for (const auto &[id, f] : r.folders) {
        if (f.fd == nullptr || id.dev != w.st.st_dev)
            continue;
        if (names != nullptr)
            if (const auto known = names->find(id);
                known != names->end() && known->second->count(w.leaf) == 0)
                continue;
        struct stat st;
        if (fstatat(f.fd->fd, w.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && id_of(st) == id_of(w.st))
            return &f;
    }
    return nullptr;
}

// The mount id of what is open at fd (with name in that folder), or 0.
u64 mount_id_of(int fd, const char *name, int flags, struct statx *sx)
{
    if (statx(fd, name, flags | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO | STATX_MNT_ID, sx) != 0 ||
        (sx->stx_mask & STATX_MNT_ID) == 0)
        return 0;
    return sx->stx_mnt_id;
}

// Whether the subject's entry, in the folder open at dir_fd, is a mount
// point: its mount differs from its folder's. Where it is, w.st gets what
// is mounted there.
bool mount_point(sd_secret_of_t &w)
{
    struct statx sx, dx;
    const u64 at = mount_id_of(w.dir_fd, w.leaf, AT_SYMLINK_NOFOLLOW, &sx);
    const u64 in = at != 0 ? mount_id_of(w.dir_fd, "", AT_EMPTY_PATH, &dx) : 0;
    if (at == 0 || in == 0 || at == in)
        return false;
    w.st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    w.st.st_ino = (ino_t)sx.stx_ino;
    w.st.st_mode = (mode_t)sx.stx_mode;
    return true;
}

// Whether what lies on a procfs at the subject shows this process.
bool own_process_at(const snapshot_t &v, const sd_secret_of_t &w, bool mounted)
{
    const bool there = w.st.st_mode != 0;
    if (w.canon == nullptr)
        return false;
    const std::string canon(w.canon);
    if (w.fd >= 0 && there && !mounted)
        return mounts_procfs(v.m.get(), w.st.st_dev, {}, w.fd) &&
               own_process(v.m.get(), canon, false);
    const bool nofollow = (w.flags & SD_SECRET_NOFOLLOW) != 0 || mounted;
    // A mount point, and where nothing is, by the folder it stands in.
    const bool by_folder = mounted || !there;
    if (by_folder && w.dir.st_mode == 0)
        return false;
    const dev_t dev = by_folder ? w.dir.st_dev : w.st.st_dev;
    std::string_view at = nofollow || by_folder ? folder_of(canon) : std::string_view(canon);
    for (u32 k = 1; !there && k < w.missing && at.size() > 1; k++)
        at = folder_of(at);
    const int fd = by_folder && w.dir_fd >= 0 ? w.dir_fd : -1;
    return mounts_procfs(v.m.get(), dev, fd >= 0 ? std::string_view() : at, fd) &&
           own_process(v.m.get(), canon, nofollow);
}

// The judgement of the subject, on the look v.
verdict_t judge(const snapshot_t &v, sd_secret_of_t &w, sd_secret_intent_t intent)
{
    const record_t &r = *v.r;
    const bool there = w.st.st_mode != 0;
    // Where nothing is, a change makes what it names.
    const sd_secret_intent_t does = !there && intent != SD_SECRET_READ ? SD_SECRET_MAKE : intent;
    // The request's own walk followed a link on a secret's way with the rest
    // of that way still to walk: it reached that secret, whatever the link
    // led to when it read it.
    for (u32 i = 0; i < w.nlinks; i++) {
        const sd_secret_link_t &l = w.links[i];
        const auto it = r.names.find({{(dev_t)l.dev, (ino_t)l.ino}, l.name});
        if (it != r.names.end())
            for (const way_name_t &n : it->second)
                if (n.rest == l.rest && refuses(n.kind, does))
                    return refuse(place_t::itself, n.kind);
    }
    // By its text: a secret's own name, and where nothing is, the name and
    // the missing folders above it (a name below a missing folder on a way
    // has no folder to know it by).
    if (w.canon != nullptr) {
        std::string_view c(w.canon);
        const u32 names = there ? 1 : w.missing;
        for (u32 k = 0; k < names && c.size() > 1; k++, c = folder_of(c)) {
            const auto it = r.texts.find(std::string(c));
            if (it == r.texts.end())
                continue;
            const way_name_t &n = it->second;
            if (n.last && refuses(n.kind, does))
                return refuse(place_t::itself, n.kind);
            if (!there && !n.last && does == SD_SECRET_MAKE)
                return refuse(place_t::above, n.kind);
        }
    }
    // A name on a way, by its folder and leaf (any spelling of the folder).
    if (w.dir.st_mode != 0 && w.leaf[0] != '\0') {
        const auto it = r.names.find({id_of(w.dir), w.leaf});
        if (it != r.names.end())
            for (const way_name_t &n : it->second) {
                if (n.last && refuses(n.kind, does))
                    return refuse(place_t::itself, n.kind);
                // A folder or a link on a way: neither moved nor changed,
                // nothing made there (a write through a folder changes what
                // is in it, judged there).
                if (!n.last &&
                    (does == SD_SECRET_MOVE || does == SD_SECRET_META || does == SD_SECRET_MAKE))
                    return refuse(place_t::above, n.kind);
            }
    }
    const kind_t *is = there ? known(v, id_of(w.st)) : nullptr;
    if (is != nullptr && refuses(*is, does))
        return refuse(place_t::itself, *is);
    if (w.canon == nullptr || strcmp(w.canon, "/") != 0)
        if (const secret_folder_t *in = secrets_folder_of(r, w))
            if (there ? !allowed_in_secrets_folder(in->kind, is, w.st, does)
                      : does != SD_SECRET_READ)
                return refuse(place_t::in, in->kind);
    // A folder above a secret by another spelling (a bind mount of one, or
    // of "/"): neither moved nor changed.
    if (there && S_ISDIR(w.st.st_mode) && (does == SD_SECRET_MOVE || does == SD_SECRET_META)) {
        const auto it = r.above.find(id_of(w.st));
        if (it != r.above.end())
            return refuse(place_t::above, it->second);
    }
    return {};
}

#if KP_FAULTS
// Test builds: where the mount table says no mount stands in a folder, the
// kernel says so of the entry too, or the table changed since.
void compare_mount(const snapshot_t &v, sd_secret_of_t w)
{
    if (!mount_point(w) || changes_look().mounts != v.counts.mounts)
        return;
    LOGC("the mount table missed a mount at [%s]: it told that none stands in its folder\n",
         w.canon != nullptr ? w.canon : w.leaf);
    abort();
}
#endif

int check(sd_ctx_t *ctx, sd_secret_of_t &w, sd_secret_intent_t intent, verror_t *err)
{
    const snapshot_t v = (w.flags & SD_SECRET_LAST_LOOK) != 0 ? last_snapshot() : look();
    // A mount point is known by what the kernel says of its entry, where a
    // mount may stand in its folder: what is mounted there is judged, and
    // the caller's effect lands on that.
    bool mounted = false;
    if (w.dir_fd >= 0 && w.st.st_mode != 0 && w.leaf[0] != '\0') {
        if (mounts_may_hold(v.m.get(), id_of(w.dir)))
            mounted = mount_point(w);
#if KP_FAULTS
        else
            compare_mount(v, w);
#endif
    }
    if (exempt(ctx))
        return 1;
    if (w.error != 0)
        return system_error(w.error, err);
    if (own_process_at(v, w, mounted))
        return said(ctx, w.canon, k_process.what, err);
    const verdict_t verdict = judge(v, w, intent);
    return verdict.allowed ? 1 : said(ctx, w.canon, what_of(verdict), err);
}

// body(); without memory refused, and said.
template <class F> int guarded(verror_t *err, F &&body)
{
    const int r = pl_nothrow(-1, body);
    if (r >= 0)
        return r;
    if (err != nullptr)
        VERROR_SET(err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return 0;
}

void clear(sd_secret_of_t *w, const char *canon, u32 flags)
{
    memset(w, 0, sizeof *w);
    w->canon = canon;
    w->fd = -1;
    w->dir_fd = -1;
    w->flags = flags;
}

void set_leaf(sd_secret_of_t *w, std::string_view leaf)
{
    if (leaf.size() >= sizeof w->leaf)
        leaf = {};
    memcpy(w->leaf, leaf.data(), leaf.size());
    w->leaf[leaf.size()] = '\0';
}

// The name a file kept open has now, by the kernel: its leaf.
std::string kept_leaf(int fd)
{
    char link[64], path[SD_PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0 || path[0] != '/')
        return {};
    return std::string(leaf_of(std::string_view(path, (size_t)n)));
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
    std::string where;
    for (const auto &[folder, of] : reach->folders) {
        if (!sd_rules_match(uc->rules, folder.c_str(), 0))
            continue;
        where += (where.empty() ? "" : " and ") + ("[" + folder + "], the folder of the ") + of;
    }
    if (where.empty())
        return 0;
    LOGW("user [%s] reaches %s: it is refused every file there (a folder that holds the server's "
         "own secrets shows such a user its names and subfolders alone); keep the configuration "
         "in a folder of its own\n",
         user, where.c_str());
    return 0;
}

} // namespace

void sd_secret_of_at(sd_secret_of_t *w, int dir_fd, const char *leaf, const char *canon, u32 flags)
{
    clear(w, canon, flags);
    w->dir_fd = dir_fd;
    set_leaf(w, leaf != nullptr ? leaf : "");
    if (fstat(dir_fd, &w->dir) != 0) {
        w->error = errno;
        return;
    }
    if (fstatat(dir_fd, w->leaf, &w->st, AT_SYMLINK_NOFOLLOW) == 0)
        return;
    if (errno != ENOENT)
        w->error = errno;
    w->st = {};
    w->missing = 1;
}

void sd_secret_of_fd(sd_secret_of_t *w, int fd, const struct stat *st, const char *canon, u32 flags)
{
    clear(w, canon, flags);
    w->fd = fd;
    if (canon != nullptr)
        set_leaf(w, leaf_of(canon));
    if (st != nullptr)
        w->st = *st;
    else if (fstat(fd, &w->st) != 0)
        w->error = errno; // what was opened is unknown: nothing is served from it
}

void sd_secret_of_entry(sd_secret_of_t *w, const struct stat *st, const struct stat *dir_st,
                        int dir_fd, const char *canon, u32 flags)
{
    clear(w, canon, flags | SD_SECRET_NOFOLLOW | k_entry);
    w->dir_fd = dir_fd;
    if (canon != nullptr)
        set_leaf(w, leaf_of(canon));
    if (st != nullptr)
        w->st = *st;
    if (dir_st != nullptr)
        w->dir = *dir_st;
}

void sd_secret_of_id(sd_secret_of_t *w, const struct stat *st)
{
    clear(w, nullptr, 0);
    if (st != nullptr) {
        w->st.st_dev = st->st_dev;
        w->st.st_ino = st->st_ino;
        w->st.st_mode = st->st_mode != 0 ? st->st_mode : S_IFREG;
    }
}

int sd_secret_check(sd_ctx_t *ctx, sd_secret_of_t *w, sd_secret_intent_t intent, verror_t *err)
{
    if (w == nullptr)
        return 1;
    // A walk learns what is mounted at an entry whoever asks.
    if (exempt(ctx) && (w->flags & k_entry) == 0)
        return 1;
    return guarded(err, [&] { return check(ctx, *w, intent, err); });
}

int sd_secret_check_path(sd_ctx_t *ctx, const char *canon, u32 flags, const sd_secret_link_t *links,
                         u32 nlinks, sd_secret_intent_t intent, verror_t *err)
{
    if (exempt(ctx) || canon == nullptr)
        return 1;
    sd_secret_of_t w;
    os_at_scope at;
    if (at.open(canon) == 0) {
        sd_secret_of_at(&w, at->dfd, at->leaf, canon, flags);
    } else {
        // A missing folder: the subject is the first missing name, in the
        // deepest folder that is there, and the names a create would make
        // below it.
        const int e = errno;
        clear(&w, canon, flags);
        if (e != ENOENT && e != ENOTDIR) {
            w.error = e;
        } else {
            // The deepest folder above the name's folder that is there.
            const std::string_view name(canon);
            u32 missing = 2;
            for (std::string_view up = folder_of(folder_of(name));; missing++) {
                const int dfd = os_open_nofollow(std::string(up).c_str(), O_PATH | O_DIRECTORY, 0);
                if (dfd >= 0) {
                    // The name below it, which a create would make first.
                    std::string_view first = name.substr(up == "/" ? 1 : up.size() + 1);
                    first = first.substr(0, first.find('/'));
                    set_leaf(&w, first);
                    w.missing = missing;
                    if (fstat(dfd, &w.dir) != 0)
                        w.dir = {};
                    close(dfd);
                    break;
                }
                if (up.size() <= 1)
                    break;
                up = folder_of(up);
            }
        }
    }
    w.links = links;
    w.nlinks = nlinks;
    const int r = sd_secret_check(ctx, &w, intent, err);
    w.dir_fd = -1;
    return r;
}

int sd_secret_kept_set(sd_secret_kept_t *k, int fd)
{
    if (k == nullptr)
        return -1;
    struct stat st;
    __atomic_store_n(&k->set, 0, __ATOMIC_RELEASE);
    const int e = fd < 0 ? EBADF : fstat(fd, &st) != 0 ? errno : 0;
    k->dev = e == 0 ? (u64)st.st_dev : 0;
    k->ino = e == 0 ? (u64)st.st_ino : 0;
    k->fd = fd;
    k->error = e;
    __atomic_store_n(&k->gen, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&k->entries, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&k->refused, nullptr, __ATOMIC_RELEASE);
    k->refused_in = 0;
    __atomic_store_n(&k->set, 1, __ATOMIC_RELEASE);
    if (e == 0)
        return 0;
    errno = e;
    return -1;
}

int sd_secret_check_kept(sd_ctx_t *ctx, sd_secret_kept_t *k, sd_secret_intent_t intent,
                         verror_t *err)
{
    if (k == nullptr || __atomic_load_n(&k->set, __ATOMIC_ACQUIRE) == 0 || exempt(ctx))
        return 1;
    if (k->error != 0)
        return system_error(k->error, err);
    return guarded(err, [&] {
        if (const char *what = __atomic_load_n(&k->refused, __ATOMIC_ACQUIRE))
            return said(ctx, nullptr,
                        (__atomic_load_n(&k->refused_in, __ATOMIC_ACQUIRE) != 0
                             ? std::string("folder of its ")
                             : std::string()) +
                            what,
                        err);
        const snapshot_t v = look();
        // Found plain against this record and these entries: nothing
        // to look up.
        if (__atomic_load_n(&k->gen, __ATOMIC_ACQUIRE) == v.r->gen &&
            __atomic_load_n(&k->entries, __ATOMIC_ACQUIRE) == v.counts.entries)
            return 1;
        sd_secret_of_t w;
        clear(&w, nullptr, 0);
        w.st.st_dev = (dev_t)k->dev;
        w.st.st_ino = (ino_t)k->ino;
        w.st.st_mode = S_IFREG;
        set_leaf(&w, kept_leaf(k->fd));
        const verdict_t verdict = judge(v, w, intent);
        if (verdict.allowed) {
            // Plain for every use: nothing to judge until a change.
            bool plain = true;
            for (sd_secret_intent_t i : {SD_SECRET_WRITE, SD_SECRET_META, SD_SECRET_MOVE})
                plain = plain && judge(v, w, i).allowed;
            if (plain) {
                __atomic_store_n(&k->gen, v.r->gen, __ATOMIC_RELEASE);
                __atomic_store_n(&k->entries, v.counts.entries, __ATOMIC_RELEASE);
            }
            return 1;
        }
        // A secret once stays refused: what was read of it is the
        // secret's, and what is written lands in the admin's file.
        if (!verdict.kind.readable && verdict.place != place_t::above) {
            __atomic_store_n(&k->refused_in, verdict.place == place_t::in ? 1 : 0,
                             __ATOMIC_RELEASE);
            __atomic_store_n(&k->refused, verdict.kind.what, __ATOMIC_RELEASE);
        }
        return said(ctx, nullptr, what_of(verdict), err);
    });
}

void sd_secrets_warn_reach(const sd_srv_conf_t *s)
{
    if (s == nullptr || s->pwd == nullptr)
        return;
    pl_nothrow(0, [&] {
        const record_p r = look().r;
        reach_t reach;
        // Every folder refused whole: where a name of a secret (a link of
        // a chain too) stands, as the kernel walked it.
        for (size_t i = 0; i < r->ways.size() && i < r->files.size(); i++) {
            const kind_t kind = r->files[i].kind;
            if (!r->files[i].laid_out || kind.readable)
                continue;
            for (const lookup_t &l : r->ways[i].lookups) {
                if (!l.last || !l.folder_there)
                    continue;
                bool named = false;
                for (const auto &f : reach.folders)
                    named = named || f.first == l.folder;
                if (!named)
                    reach.folders.emplace_back(l.folder, kind.what);
            }
        }
        if (!reach.folders.empty())
            libpwd_user_foreach(s->pwd, warn_reach, &reach);
        return 0;
    });
}
