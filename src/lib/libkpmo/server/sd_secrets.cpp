// The server's own secrets: the checks every route asks after the rules,
// against the record (sd_secrets_record.cpp). A check stats what it judges
// and looks after, so that whatever changed before that stat is known when
// it is judged; but the checks between sd_secrets_share_begin and _end (a
// path check, the open check of what it opened) all judge by the look the
// first one took.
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
#include <utility>
#include <unordered_map>
#include <vector>

#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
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

// The record a listing looked at when it opened a folder on this thread.
// Not kept alive by it: a record replaced since holds files that may have
// lost their last name.
struct listing_t {
    const sd_ctx_t *ctx = nullptr;
    struct timespec at = {};
    std::weak_ptr<const record_t> r;
};
thread_local listing_t t_listing;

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

// Whether a check of chk is for an access that changes.
bool writes_of(u32 chk)
{
    return (chk & (SD_CHK_WRITE | SD_CHK_MOVE | SD_CHK_PARENTS)) != 0;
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

int fd_failed(int e, verror_t *err)
{
    // What was opened is unknown: nothing is served from it.
    if (err != nullptr)
        VERROR_SET(err, os_verr_get(e), "%s", os_strerror(e));
    return 0;
}

// st: fd's own, taken just now.
int fd_allowed(sd_ctx_t *ctx, int fd, const struct stat &st, const char *canon, int writes,
               verror_t *err)
{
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

// A check's answer; one that ran out of memory refuses and says so.
template <class F> int judged(verror_t *err, F &&body)
{
    const int r = pl_nothrow(-1, std::forward<F>(body));
    if (r >= 0)
        return r;
    if (err != nullptr)
        VERROR_SET(err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return 0;
}

} // namespace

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

int sd_secret_path_allowed_2(sd_ctx_t *ctx, const char *canon, u32 chk, verror_t *err)
{
    if (exempt(ctx) || canon == nullptr)
        return 1;
    return judged(err, [&] {
        return path_allowed(ctx, canon, (chk & SD_CHK_NOFOLLOW) != 0, writes_of(chk), err);
    });
}

int sd_secret_name_allowed(sd_ctx_t *ctx, const char *canon, u32 chk, verror_t *err)
{
    if (exempt(ctx) || canon == nullptr)
        return 1;
    return judged(err, [&] {
        const record_p r = record_now();
        if (const kind_t *kind = file_by_name(*r, canon);
            kind != nullptr && refuses(*kind, writes_of(chk)))
            return refused(ctx, canon, kind->what, err);
        if (const kind_t *kind = save_copy(*r, canon))
            return refused(ctx, canon, kind->what, err);
        return 1;
    });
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
    return judged(err, [&] {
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

int sd_secret_fd_allowed_3(sd_ctx_t *ctx, int fd, const struct stat *st, const char *canon,
                           int writes, verror_t *err)
{
    if (exempt(ctx))
        return 1;
    return judged(err, [&] { return fd_allowed(ctx, fd, *st, canon, writes != 0 ? 1 : 0, err); });
}

int sd_secret_fd_allowed_2(sd_ctx_t *ctx, int fd, const char *canon, int writes, verror_t *err)
{
    if (exempt(ctx))
        return 1;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return fd_failed(errno, err);
    return sd_secret_fd_allowed_3(ctx, fd, &st, canon, writes, err);
}

int sd_secret_fd_allowed(sd_ctx_t *ctx, int fd, const char *canon, verror_t *err)
{
    if (exempt(ctx))
        return 1;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return fd_failed(errno, err);
    return judged(err, [&] { return fd_allowed(ctx, fd, st, canon, -1, err); });
}

void sd_secret_folder_opened(sd_ctx_t *ctx)
{
    if (exempt(ctx))
        return;
    pl_nothrow(0, [&] {
        listing_t l;
        l.ctx = ctx;
        clock_gettime(CLOCK_REALTIME_COARSE, &l.at);
        l.r = look().r;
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
            t_listing.ctx == ctx &&
            (c.sec < (i64)t_listing.at.tv_sec ||
             (c.sec == (i64)t_listing.at.tv_sec && c.nsec < (u32)t_listing.at.tv_nsec));
        record_p r = older ? t_listing.r.lock() : nullptr;
        if (r == nullptr) {
            struct timespec at;
            clock_gettime(CLOCK_REALTIME_COARSE, &at);
            r = look().r;
            if (t_listing.ctx == ctx) {
                // The later entries are judged by it.
                t_listing.at = at;
                t_listing.r = r;
            }
        }
        const kind_t *kind = file_by_id(*r, {(dev_t)e->stat.dev, (ino_t)e->stat.ino});
        return kind != nullptr && !kind->readable ? 1 : 0;
    });
}
