// The server's own secrets: the check every route asks after the rules,
// against the record (sd_secrets_record.cpp). A check stats what it judges
// and looks after, so that whatever changed before that stat is known when
// it is judged.
#include "libkpmo/server/sd_secrets.h"

#include <errno.h>
#include <fcntl.h>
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
#include "libkpmo/server/sd_fds.h"
#include "libkpmo/server/sd_rules.h"
#include "liblog/log.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpwd/libpwd.h"
#include "sd_secrets_int.h"

namespace
{

using namespace sd_secrets;

bool exempt(const sd_ctx_t *ctx)
{
    if (ctx == nullptr)
        return true; // local caller
    const auto *uc = static_cast<const sd_user_conf_t *>(ctx->user);
    return ctx->logged_in && uc != nullptr && uc->shell_enable != 0;
}

// The session's look, made at its first check; NULL without memory (the
// check then looks alone).
look_t *look_of(sd_ctx_t *ctx)
{
    void *p = __atomic_load_n(&ctx->secrets_look, __ATOMIC_ACQUIRE);
    if (p != nullptr)
        return static_cast<look_t *>(p);
    auto *made = new (std::nothrow) look_t;
    if (made == nullptr)
        return nullptr;
    // A descriptor of the mount table of its own, when one fits below what
    // is kept from its user; else it shares the server's.
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    verror_t why{};
    made->mw.fd = fd >= 0 && sd_fd_admit(ctx, fd, &why) ? fd : k_mount_shared;
    made->mw.fresh = true;
    void *none = nullptr;
    if (__atomic_compare_exchange_n(&ctx->secrets_look, &none, static_cast<void *>(made), false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return made;
    delete made; // another thread of the session made it first
    return static_cast<look_t *>(none);
}

bool refuses(const kind_t &kind, sd_secret_intent_t intent)
{
    return intent != SD_SECRET_READ || !kind.readable;
}

int refused(sd_ctx_t *ctx, const char *canon, const std::string &what, verror_t *err)
{
    if (err == nullptr)
        return 0;
    VERROR_SET(err, VERR_PERMISSION_DENIED, SD_MSG_SECRET_FMT, what.c_str());
    LOGW("user [%s] refused [%s]: the server's own %s, for users with the shell right only\n",
         ctx->user_name, canon != nullptr ? canon : "", what.c_str());
    return 0;
}

int refused_above(sd_ctx_t *ctx, const char *canon, const kind_t &kind, verror_t *err)
{
    return refused(ctx, canon, std::string("folder above its ") + kind.what, err);
}

int refused_in(sd_ctx_t *ctx, const char *canon, const kind_t &kind, verror_t *err)
{
    return refused(ctx, canon, std::string("folder of its ") + kind.what, err);
}

template <class M> const kind_t *find(const M &m, file_id_t id)
{
    const auto it = m.find(id);
    return it != m.end() ? &it->second : nullptr;
}

const kind_t *known(const record_t &r, file_id_t id)
{
    const auto it = r.ids.find(id);
    return it != r.ids.end() ? &it->second.kind : nullptr;
}

// The name on a way that canon is, by its text or (parent given) by its
// folder and leaf: another spelling of the folder.
const name_t *name_at(const record_t &r, std::string_view canon, const file_id_t *parent)
{
    const std::string_view leaf = leaf_of(canon);
    for (const name_t &n : r.names)
        if (n.path == canon || (parent != nullptr && n.parent_there && n.parent == *parent &&
                                !leaf.empty() && leaf_of(n.path) == leaf))
            return &n;
    return nullptr;
}

// Where nothing is: the names a create there would make (the name and the
// missing folders above it), and the folder it would be made in when that
// is there.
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

// An entry of a folder that holds a secret (kind in) may only be read when
// it is a public file, and entered (to read or write what is in it, judged
// there) when it is a folder.
bool inside_ok(const kind_t &in, const kind_t *is, const struct stat &st, sd_secret_intent_t intent)
{
    if (S_ISDIR(st.st_mode))
        return intent == SD_SECRET_READ || intent == SD_SECRET_WRITE;
    return intent == SD_SECRET_READ && (in.readable || (is != nullptr && is->readable));
}

// Whether what a file on a procfs at canon shows is this process.
bool proc_refused(const view_t &v, dev_t dev, std::string_view statfs_path, int fd,
                  std::string_view canon, bool nofollow)
{
    return mounts_procfs(v.m.get(), dev, statfs_path, fd) &&
           own_process(v.m.get(), canon, nofollow);
}

// An entry that is there, st its own figures (not followed at a link),
// parent its folder's identity when that is known.
int there_allowed(sd_ctx_t *ctx, const record_t &r, const char *canon, const struct stat &st,
                  const file_id_t *parent, sd_secret_intent_t does, verror_t *err)
{
    if (const name_t *n = name_at(r, canon, parent)) {
        if (n->last && refuses(n->kind, does))
            return refused(ctx, canon, n->kind.what, err);
        // A folder or a link on a way: neither moved nor changed (a write
        // through a folder changes what is in it, judged there).
        if (!n->last && (does == SD_SECRET_MOVE || does == SD_SECRET_META))
            return refused_above(ctx, canon, n->kind, err);
    }
    const kind_t *is = known(r, id_of(st));
    if (is != nullptr && refuses(*is, does))
        return refused(ctx, canon, is->what, err);
    if (parent != nullptr && canon != std::string_view("/"))
        if (const kind_t *in = find(r.folders, *parent);
            in != nullptr && !inside_ok(*in, is, st, does))
            return refused_in(ctx, canon, *in, err);
    // A folder above a secret by another spelling (a bind mount of one, or
    // of "/"): neither moved nor changed.
    if (S_ISDIR(st.st_mode) && (does == SD_SECRET_MOVE || does == SD_SECRET_META))
        if (const kind_t *above = find(r.above, id_of(st)))
            return refused_above(ctx, canon, *above, err);
    return 1;
}

int path_allowed(sd_ctx_t *ctx, look_t *lk, const char *canon, u32 flags, sd_secret_intent_t intent,
                 verror_t *err)
{
    if (flags & SD_SECRET_BY_NAME) {
        // The descriptor opened is judged: only what the name tells here.
        const record_p r = record_now(lk);
        if (const name_t *n = name_at(*r, canon, nullptr); n != nullptr && n->last)
            if (refuses(n->kind, intent))
                return refused(ctx, canon, n->kind.what, err);
        return 1;
    }
    const bool nofollow = (flags & SD_SECRET_NOFOLLOW) != 0;
    struct stat st, folder_st;
    const bool there = (nofollow ? lstat(canon, &st) : stat(canon, &st)) == 0;
    const missing_t missing = there ? missing_t{} : missing_names(canon);
    const std::string folder(folder_of(canon));
    const bool folder_there = there && !folder.empty() && stat(folder.c_str(), &folder_st) == 0;
    const file_id_t parent = folder_there ? id_of(folder_st) : missing.parent;
    const bool parent_there = folder_there || missing.parent_there;
    const view_t v = look(lk);
    // A mount point is an entry of the folder it stands in.
    const bool in_folder = there && nofollow && mounts_point(v.m.get(), canon);
    if (in_folder && folder_there) {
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
    const record_t &r = *v.r;
    if (there)
        return there_allowed(ctx, r, canon, st, folder_there ? &parent : nullptr, intent, err);
    // Where nothing is, a change makes what it names.
    const sd_secret_intent_t does = intent != SD_SECRET_READ ? SD_SECRET_MAKE : intent;
    if (const name_t *n = name_at(r, canon, nullptr)) {
        if (n->last && refuses(n->kind, does))
            return refused(ctx, canon, n->kind.what, err);
        if (!n->last && does == SD_SECRET_MAKE)
            return refused_above(ctx, canon, n->kind, err);
    }
    // Below a missing folder on a way, or in a folder that holds a secret:
    // nothing is made.
    if (does == SD_SECRET_READ)
        return 1;
    for (std::string_view m : missing.names)
        if (const name_t *n = name_at(r, m, nullptr))
            return n->last ? refused(ctx, canon, n->kind.what, err)
                           : refused_above(ctx, canon, n->kind, err);
    if (parent_there) {
        const std::string_view leaf = leaf_of(missing.names.back());
        for (const name_t &n : r.names)
            if (n.parent_there && n.parent == parent && leaf_of(n.path) == leaf)
                return n.last ? refused(ctx, canon, n.kind.what, err)
                              : refused_above(ctx, canon, n.kind, err);
        if (const kind_t *in = find(r.folders, parent))
            return refused_in(ctx, canon, *in, err);
    }
    return 1;
}

// What is mounted at canon, into st, when canon is a mount point: a
// listing shows what lies beneath one.
void mounted_at(const char *canon, struct stat &st)
{
    struct statx sx;
    if (statx(AT_FDCWD, canon, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &sx) != 0 ||
        (sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0)
        return;
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = (ino_t)sx.stx_ino;
    st.st_mode = (mode_t)sx.stx_mode;
}

// An entry a walk found at canon: as path_allowed judges the entry itself
// (nofollow), by what the walk learned of it and of its folder.
int walked_allowed(sd_ctx_t *ctx, look_t *lk, const char *canon, struct stat &st,
                   const struct stat &dir_st, u32 flags, sd_secret_intent_t intent, verror_t *err)
{
    const view_t v = (flags & SD_SECRET_LOOKED) != 0 ? last_look(lk) : look(lk);
    if (mounts_point(v.m.get(), canon))
        mounted_at(canon, st);
    if (exempt(ctx))
        return 1;
    // On a procfs by its folder, as any entry (a mount point too).
    if (proc_refused(v, dir_st.st_dev, folder_of(canon), -1, canon, true))
        return refused(ctx, canon, k_process.what, err);
    const file_id_t parent = id_of(dir_st);
    return there_allowed(ctx, *v.r, canon, st, &parent, intent, err);
}

// st: fd's own, taken just now.
int fd_allowed(sd_ctx_t *ctx, look_t *lk, int fd, const struct stat &st, const char *canon,
               u32 flags, sd_secret_intent_t intent, verror_t *err)
{
    const view_t v = look(lk);
    // A procfs mounted or a thread started since the path check: what was
    // opened is judged by its file system.
    if (mounts_procfs(v.m.get(), st.st_dev, {}, fd) &&
        (canon == nullptr || own_process(v.m.get(), canon, false)))
        return refused(ctx, canon, k_process.what, err);
    const kind_t *is = known(*v.r, id_of(st));
    if (is != nullptr && refuses(*is, intent))
        return refused(ctx, canon, is->what, err);
    // The path check judged the name alone: its folder is judged here.
    file_id_t parent;
    if ((flags & SD_SECRET_BY_NAME) && canon != nullptr && folder_id(folder_of(canon), parent))
        if (const kind_t *in = find(v.r->folders, parent);
            in != nullptr && !inside_ok(*in, is, st, intent))
            return refused_in(ctx, canon, *in, err);
    return 1;
}

int listed_allowed(sd_ctx_t *ctx, look_t *lk, int dir_fd, const struct stat &st, verror_t *err)
{
    struct stat dir_st;
    const bool dir_there = dir_fd >= 0 && fstat(dir_fd, &dir_st) == 0;
    const view_t v = look(lk);
    const kind_t *is = known(*v.r, id_of(st));
    if (is != nullptr && !is->readable)
        return refused(ctx, nullptr, is->what, err);
    if (dir_there)
        if (const kind_t *in = find(v.r->folders, id_of(dir_st));
            in != nullptr && !inside_ok(*in, is, st, SD_SECRET_READ))
            return refused_in(ctx, nullptr, *in, err);
    return 1;
}

int kept_allowed(sd_ctx_t *ctx, look_t *lk, sd_secret_kept_t *k, sd_secret_intent_t intent,
                 verror_t *err)
{
    if (const char *what = __atomic_load_n(&k->refused, __ATOMIC_ACQUIRE))
        return refused(ctx, nullptr, what, err);
    const view_t v = look(lk);
    // Found plain against this record: nothing to look up.
    if (v.r->gen != 0 && __atomic_load_n(&k->gen, __ATOMIC_ACQUIRE) == v.r->gen)
        return 1;
    const kind_t *is = known(*v.r, {(dev_t)k->dev, (ino_t)k->ino});
    if (is == nullptr) {
        __atomic_store_n(&k->gen, v.r->gen, __ATOMIC_RELEASE);
        return 1;
    }
    if (!is->readable) {
        // A secret once stays refused: what was read of it is the secret's.
        __atomic_store_n(&k->refused, is->what, __ATOMIC_RELEASE);
        return refused(ctx, nullptr, is->what, err);
    }
    return refuses(*is, intent) ? refused(ctx, nullptr, is->what, err) : 1;
}

int judge(sd_ctx_t *ctx, const sd_secret_of_t &w, sd_secret_intent_t intent, verror_t *err)
{
    // A walked entry learns what is mounted at its name whoever asks.
    look_t *lk = ctx != nullptr ? look_of(ctx) : nullptr;
    if (w.kept != nullptr)
        return __atomic_load_n(&w.kept->set, __ATOMIC_ACQUIRE) != 0
                   ? kept_allowed(ctx, lk, w.kept, intent, err)
                   : 1;
    if (w.walked != nullptr)
        return walked_allowed(ctx, lk, w.path, *w.walked, *w.dir_st, w.flags, intent, err);
    if (w.dir_fd >= 0 && w.st != nullptr)
        return listed_allowed(ctx, lk, w.dir_fd, *w.st, err);
    if (w.fd < 0 && w.path == nullptr && w.st != nullptr)
        return listed_allowed(ctx, lk, -1, *w.st, err);
    if (w.fd < 0)
        return w.path != nullptr ? path_allowed(ctx, lk, w.path, w.flags, intent, err) : 1;
    struct stat own;
    const struct stat *st = w.st;
    if (st == nullptr) {
        if (fstat(w.fd, &own) != 0) {
            // What was opened is unknown: nothing is served from it.
            const int e = errno;
            if (err != nullptr)
                VERROR_SET(err, os_verr_get(e), "%s", os_strerror(e));
            return 0;
        }
        st = &own;
    }
    return fd_allowed(ctx, lk, w.fd, *st, w.path, w.flags, intent, err);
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

int sd_secret_check(sd_ctx_t *ctx, const sd_secret_of_t *what, sd_secret_intent_t intent,
                    verror_t *err)
{
    if (what == nullptr || (exempt(ctx) && what->walked == nullptr))
        return 1;
    if (what->walked != nullptr && (what->path == nullptr || what->dir_st == nullptr)) {
        if (err != nullptr)
            VERROR_SET(err, VERR_INVALID_PARAMETER, "a walked entry without its path or folder");
        return 0;
    }
    const int r = pl_nothrow(-1, [&] { return judge(ctx, *what, intent, err); });
    if (r >= 0)
        return r;
    // Out of memory: refused, and said.
    if (err != nullptr)
        VERROR_SET(err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return 0;
}

int sd_secret_kept_set(sd_secret_kept_t *k, int fd)
{
    struct stat st;
    if (k == nullptr || fstat(fd, &st) != 0)
        return -1;
    __atomic_store_n(&k->set, 0, __ATOMIC_RELEASE);
    k->dev = (u64)st.st_dev;
    k->ino = (u64)st.st_ino;
    __atomic_store_n(&k->gen, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&k->refused, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&k->set, 1, __ATOMIC_RELEASE);
    return 0;
}

void sd_secrets_look_end(sd_ctx_t *ctx)
{
    if (ctx == nullptr)
        return;
    delete static_cast<look_t *>(
        __atomic_exchange_n(&ctx->secrets_look, nullptr, __ATOMIC_ACQ_REL));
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
            // Where the name leads: the folder refused whole.
            const std::string name = absolute(file);
            const way_t w = name.empty() ? way_t{} : walk(name);
            if (w.lookups.empty() || !w.lookups.back().last)
                continue;
            const std::string &folder = w.lookups.back().folder;
            bool seen = false;
            for (const auto &f : reach.folders)
                seen = seen || f.first == folder;
            if (!seen)
                reach.folders.emplace_back(folder, of);
        }
        if (!reach.folders.empty())
            libpwd_user_foreach(s->pwd, warn_reach, &reach);
        return 0;
    });
}
