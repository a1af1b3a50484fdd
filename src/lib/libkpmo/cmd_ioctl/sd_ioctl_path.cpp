// Path operations of the ioctl namespace: create, remove, rename, link,
// permissions, owners, times and size of one path, and the session's working
// folder.
//
// Each path is judged by the access rules, which hand back its canonical
// form; the operation then acts on exactly that name through os_at: the
// folder above it opened without following any link, the effect on the last
// component inside it. A link swapped in after the check makes the call fail
// instead of reaching another file. Operations that follow a final link get
// a canonical path with that link already resolved (and judged).
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "sd_ioctl_int.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "liblog/log.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_at.h"
#include "libpal/os/os_path_open.h"
#include "libpal/string/str_fmt.h"

namespace sd_ioctl
{

std::string text_of(const u8 *data, u32 len)
{
    if (data == nullptr)
        return std::string();
    const char *p = reinterpret_cast<const char *>(data);
    return std::string(p, strnlen(p, len));
}

bool cut_tab(std::string_view text, std::string_view &head, std::string_view &tail)
{
    const size_t t = text.find('\t');
    if (t == std::string_view::npos)
        return false;
    head = text.substr(0, t);
    tail = text.substr(t + 1);
    return true;
}

namespace
{
template <typename T> bool num(std::string_view s, T &v, int base)
{
    if (s.empty())
        return false;
    const char *b = s.data();
    const char *e = b + s.size();
    if constexpr (std::is_unsigned_v<T>) {
        if (*b == '-' || *b == '+')
            return false;
    } else if (*b == '+') {
        b++;
    }
    T out{};
    const auto r = std::from_chars(b, e, out, base);
    if (r.ec != std::errc() || r.ptr != e)
        return false;
    v = out;
    return true;
}
} // namespace

bool num_u32(std::string_view s, u32 &v, int base)
{
    return num(s, v, base);
}

bool num_u64(std::string_view s, u64 &v, int base)
{
    return num(s, v, base);
}

bool num_i32(std::string_view s, i32 &v)
{
    return num(s, v, 10);
}

bool num_switch(std::string_view s, i8 &v)
{
    i64 n = 0;
    if (!num(s, n, 10))
        return false;
    v = (i8)(u8)(n & 0xff);
    return true;
}

int bad_param(sd_ctx_t *ctx, const char *what, std::string_view text)
{
    LOGE("buf=[%.*s] %s\n", (int)std::min<size_t>(text.size(), 1024), text.data(), what);
    VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, nullptr);
    return -1;
}

int sys_fail(sd_ctx_t *ctx, int e)
{
    if (e == 0)
        e = EIO;
    VERROR_SET(&ctx->err, os_verr_get(e), "%s", os_strerror(e));
    return -1;
}

bool tracing(const sd_ctx_t *ctx)
{
    const sd_srv_conf_t *conf = sd_ctx_conf(ctx);
    return conf->trace_file_access_enable != 0;
}

trace_t::trace_t(sd_ctx_t *ctx) : on_(tracing(ctx)), t0_(on_ ? os_clock_ms() : ~0ull) {}

void trace_t::line(int e, const char *fmt, ...)
{
    char head[SD_PATH_MAX * 2 + 128];
    va_list va;
    va_start(va, fmt);
    vsnprintf(head, sizeof head, fmt, va);
    va_end(va);
    u64 t = t0_;
    const int lvl = log_level_by_elapsed(on_, e != 0, &t, LOG_DBG, LOG_VERB);
    char tt[32];
    str_fmt_ms(on_ ? t : ~0ull, tt, sizeof tt);
    LOG_X(lvl, "%stime=[%s] eno=%d [%s]\n", head, tt, e, e != 0 ? os_strerror(e) : "ok");
}

} // namespace sd_ioctl

using namespace sd_ioctl;

namespace
{

constexpr u32 CHK_R = SD_CHK_READ;
constexpr u32 CHK_W = SD_CHK_READ | SD_CHK_WRITE;
constexpr u32 CHK_WL = CHK_W | SD_CHK_NOFOLLOW; // the link itself
constexpr u32 CHK_MV = CHK_WL | SD_CHK_MOVE;    // renamed or removed
constexpr u32 CHK_META = SD_CHK_META;           // its mode, owner, times or attributes change

// The mask the process applies to every creation, read once; the session's
// own mask is applied by hand, so bits the process mask took are put back.
u32 process_umask()
{
    static const u32 mask = [] {
        u32 m = 022;
        if (FILE *f = fopen("/proc/self/status", "re")) {
            char line[128];
            while (fgets(line, sizeof line, f) != nullptr)
                if (strncmp(line, "Umask:", 6) == 0) {
                    m = (u32)strtoul(line + 6, nullptr, 8);
                    break;
                }
            fclose(f);
        }
        return m;
    }();
    return mask;
}

// After a creation with perm: the permission bits as the session's mask
// wants them, where the process mask took more.
void fix_perm(sd_ctx_t *ctx, const os_at_t *at, u32 perm)
{
    const u32 want = perm & ~sd_ctx_umask(ctx) & 07777u;
    if ((want & process_umask()) != 0)
        (void)os_at_chmod(at, want);
}

// 0 when the folder a check judged for canon is open, else -1 with why it
// cannot be (ENOENT when it is there now, which was not judged).
int folder_open(const os_at_t *at, const char *canon)
{
    if (at->dfd >= 0)
        return 0;
    os_at_t now;
    if (os_at_open(&now, canon) == 0) {
        os_at_close(&now);
        errno = ENOENT;
    }
    return -1;
}

// The result of a system call: 0, or -1 with the session's record filled.
int result(sd_ctx_t *ctx, int rc, int e)
{
    return rc == 0 ? 0 : sys_fail(ctx, e);
}

// A path operation with one path and optional fields after it: the text is
// split, the numbers read, the path judged (check) and then act() runs on
// the canonical path. act returns 0, or -1 with errno.
struct one_path_t {
    sd_ctx_t *ctx;
    trace_t tr;
    std::string text;
    std::string_view path, rest;
    char canon[SD_PATH_MAX] = "";
    // The folder of canon as the check opened and judged it: the effect
    // lands there.
    os_at_scope at;
    explicit one_path_t(sd_ctx_t *c, const u8 *data, u32 len)
        : ctx(c), tr(c), text(text_of(data, len))
    {
        path = text;
    }
    // Splits "path\trest"; false (logged, -2) without the tab.
    bool split(const char *what = "error param")
    {
        if (cut_tab(text, path, rest))
            return true;
        bad_param(ctx, what, text);
        return false;
    }
    bool check(u32 flags)
    {
        const std::string p(path);
        return check_rule_allowed_in(ctx, p.c_str(), flags, canon, sizeof canon, &at.at,
                                     &ctx->err) != 0;
    }
    // 0 when the folder judged is open, else -1 with ENOENT.
    int opened() const { return folder_open(at.get(), canon); }
};

// mkdirat with "already a folder is success, another object is EACCES"; a
// folder that was there keeps its mode. judged: the folder the check
// opened, or one without a descriptor when the folders above were made
// since (opened here, below what was judged).
int make_dir(sd_ctx_t *ctx, const char *canon, u32 mode, const os_at_t *judged)
{
    os_at_scope below;
    if (judged->dfd < 0 && below.open(canon) != 0)
        return -1;
    const os_at_t *at = judged->dfd >= 0 ? judged : below.get();
    const u32 perm = mode & 07777u;
    int made = 0;
    if (os_at_mkdir_or_dir(at, perm & ~sd_ctx_umask(ctx), &made) != 0)
        return -1;
    if (made == 1)
        fix_perm(ctx, at, perm);
    // Through a link, a folder stands only where the user may look: a
    // denied one answers as anything else that is no folder would.
    char target[SD_PATH_MAX];
    if (made == 2 &&
        !check_rule_allowed(ctx, canon, CHK_R | SD_CHK_AS_GIVEN, target, sizeof target)) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

int dir_op(sd_ctx_t *ctx, const u8 *data, u32 len, bool with_mode, bool parents)
{
    one_path_t op(ctx, data, len);
    u32 mode = 0755;
    if (with_mode) {
        if (!op.split())
            return -1;
        if (!num_u32(op.rest, mode))
            return bad_param(ctx, "error param", op.text);
    }
    // The name itself, as mkdir(2) takes it: a link standing there is an
    // entry, never a way to a folder made where it leads (one that leads
    // to a folder is taken as that folder, as mkdir -p takes it).
    if (!op.check(CHK_WL | (parents ? SD_CHK_PARENTS : 0)) ||
        (with_mode && !check_mode_allowed(ctx, mode, 0, &ctx->err)))
        return -1;
    errno = 0;
    int rc = 0;
    if (parents && op.at->dfd < 0 && os_mkdirs_parent_nofollow(op.canon) != 0)
        rc = -1;
    if (!parents && op.opened() != 0)
        rc = -1;
    if (rc == 0)
        rc = make_dir(ctx, op.canon, mode, op.at.get());
    const int e = rc != 0 ? (errno != 0 ? errno : EIO) : 0;
    if (with_mode)
        op.tr.line(e, "[%s] mode=0x%x ", op.canon, mode);
    else
        op.tr.line(e, "[%s] ", op.canon);
    return result(ctx, rc, e);
}

int remove_op(sd_ctx_t *ctx, const u8 *data, u32 len, bool with_flag, bool dir_only)
{
    one_path_t op(ctx, data, len);
    i8 flag = 0;
    if (with_flag) {
        if (!op.split("find 1t error"))
            return -1;
        if (!num_switch(op.rest, flag))
            return bad_param(ctx, "error param", op.text);
    }
    if (!op.check(CHK_MV))
        return -1;
    int rc = op.opened();
    if (rc == 0)
        rc = dir_only ? os_at_unlink(op.at.get(), 1) : os_at_remove(op.at.get());
    const int e = rc != 0 ? errno : 0;
    op.tr.line(e, "[%s] ", op.canon);
    return result(ctx, rc, e);
}

// mode for chmod and its kin; mknod's and mkfifo's creations.
enum class node_t { fifo, nod };

int node_op(sd_ctx_t *ctx, const u8 *data, u32 len, node_t kind)
{
    one_path_t op(ctx, data, len);
    u32 mode = 0, dev = 0;
    if (!op.split())
        return -1;
    if (kind == node_t::nod) {
        std::string_view m, d;
        if (!cut_tab(op.rest, m, d) || !num_u32(m, mode) || !num_u32(d, dev))
            return bad_param(ctx, "error param", op.text);
    } else if (!num_u32(op.rest, mode)) {
        return bad_param(ctx, "error param", op.text);
    }
    if (!op.check(CHK_W) || !check_mode_allowed(ctx, mode, kind == node_t::nod, &ctx->err))
        return -1;
    int rc = op.opened();
    const u32 perm = mode & 07777u;
    if (rc == 0) {
        const u32 m = perm & ~sd_ctx_umask(ctx);
        rc = os_at_mknod(op.at.get(), (kind == node_t::fifo ? S_IFIFO : (mode & S_IFMT)) | m, dev);
        if (rc == 0)
            fix_perm(ctx, op.at.get(), perm);
    }
    const int e = rc != 0 ? errno : 0;
    if (kind == node_t::nod)
        op.tr.line(e, "[%s] mode=0x%x dev=0x%x ", op.canon, mode, dev);
    else
        op.tr.line(e, "[%s] mode=0x%x ", op.canon, mode);
    return result(ctx, rc, e);
}

int chmod_op(sd_ctx_t *ctx, const u8 *data, u32 len, bool nofollow)
{
    one_path_t op(ctx, data, len);
    u32 mode = 0;
    if (!op.split())
        return -1;
    if (!num_u32(op.rest, mode))
        return bad_param(ctx, "error param", op.text);
    if (!op.check((nofollow ? CHK_WL : CHK_W) | CHK_META) ||
        !check_mode_allowed(ctx, mode, 0, &ctx->err))
        return -1;
    int rc = op.opened();
    if (rc == 0)
        rc = os_at_chmod(op.at.get(), mode & 07777u);
    const int e = rc != 0 ? errno : 0;
    op.tr.line(e, "[%s] mode=0x%x ", op.canon, mode);
    return result(ctx, rc, e);
}

int chown_op(sd_ctx_t *ctx, const u8 *data, u32 len, bool nofollow)
{
    one_path_t op(ctx, data, len);
    u32 uid = 0, gid = 0;
    if (!op.split())
        return -1;
    std::string_view u, g;
    if (!cut_tab(op.rest, u, g) || !num_u32(u, uid) || !num_u32(g, gid))
        return bad_param(ctx, "error param", op.text);
    u32 effect = 0;
    if (!op.check((nofollow ? CHK_WL : CHK_W) | CHK_META) ||
        !check_owner_allowed(ctx, uid, gid, &effect, &ctx->err))
        return -1;
    int rc = op.opened();
    if (rc == 0)
        rc = os_at_chown(op.at.get(), uid, gid, effect);
    const int e = rc != 0 ? errno : 0;
    op.tr.line(e, "[%s] owner=%u group=%u ", op.canon, uid, gid);
    return result(ctx, rc, e);
}

} // namespace

int srv_utime2(sd_ctx_t *ctx, const u8 *data, u32 len, bool nofollow)
{
    one_path_t op(ctx, data, len);
    if (!op.split())
        return -1;
    // access, modification, third seconds; then their nanoseconds.
    u64 sec[3] = {};
    u32 nsec[3] = {};
    std::string_view rest = op.rest, f;
    for (int i = 0; i < 6; i++) {
        const bool last = i == 5;
        if (last) {
            f = rest;
        } else if (!cut_tab(rest, f, rest)) {
            return bad_param(ctx, "error param", op.text);
        }
        if (!(i < 3 ? num_u64(f, sec[i]) : num_u32(f, nsec[i - 3])))
            return bad_param(ctx, "error param", op.text);
    }
    if (!op.check((nofollow ? CHK_WL : CHK_W) | CHK_META))
        return -1;
    int rc = op.opened();
    if (rc == 0) {
        struct timespec ts[2];
        for (int i = 0; i < 2; i++) {
            if (sec[i] > (u64)INT64_MAX) {
                errno = EINVAL;
                rc = -1;
                break;
            }
            ts[i].tv_sec = (time_t)sec[i];
            ts[i].tv_nsec = (long)nsec[i];
        }
        if (rc == 0)
            rc = os_at_utimens(op.at.get(), ts);
    }
    const int e = rc != 0 ? errno : 0;
    op.tr.line(e, "[%s] ", op.canon);
    return result(ctx, rc, e);
}

namespace
{

// The folder of a canonical path ("/" for a top-level name).
std::string folder_of(const char *canon)
{
    const char *slash = strrchr(canon, '/');
    if (slash == nullptr || slash == canon)
        return "/";
    return std::string(canon, (size_t)(slash - canon));
}

// Two paths: rename (old, new), link (new name, existing) and symlink
// (link name, target). The first is judged before the second.
struct two_path_t {
    sd_ctx_t *ctx;
    trace_t tr;
    std::string text;
    std::string first, second;
    std::string_view rest;
    char canon1[SD_PATH_MAX] = "";
    char canon2[SD_PATH_MAX] = "";
    two_path_t(sd_ctx_t *c, const u8 *data, u32 len) : ctx(c), tr(c), text(text_of(data, len)) {}
    // false (logged, -2) when a tab is missing; with_rest: a third field.
    bool split(bool with_rest, const char *miss1)
    {
        std::string_view a, b;
        if (!cut_tab(text, a, b)) {
            bad_param(ctx, miss1, text);
            return false;
        }
        first.assign(a);
        if (with_rest) {
            std::string_view c;
            if (!cut_tab(b, c, rest)) {
                bad_param(ctx, "find 2t error", text);
                return false;
            }
            second.assign(c);
        } else {
            // Only the second field: a further tab ends it.
            const size_t t = b.find('\t');
            second.assign(b.substr(0, t));
        }
        return true;
    }
};

} // namespace

// The session's working folder fits into "len" bytes (its NUL counted).
SD_OP(sd_op_cwd_test)
{
    const u32 room = in->size;
    verror_clear(&ctx->err);
    if (room < 1) {
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "%s", os_strerror(EINVAL));
        return -1;
    }
    if (strlen(sd_ctx_cwd(ctx)) + 1 > room)
        return sys_fail(ctx, ERANGE);
    return 0;
}

// The session's working folder: a folder the rules let it read. Other
// sessions and the process keep theirs.
SD_OP(srv_chdir)
{
    const std::string path = text_of(in->data, in->len);
    char canon[SD_PATH_MAX];
    if (!check_rule_allowed(ctx, path.c_str(), CHK_R, canon, sizeof canon))
        return -1;
    const int dfd = os_open_nofollow(canon, O_PATH | O_DIRECTORY, 0);
    if (dfd < 0)
        return sys_fail(ctx, errno);
    close(dfd);
    if (sd_ctx_set_cwd(ctx, canon) != 0)
        return sys_fail(ctx, ENAMETOOLONG);
    return 0;
}

SD_OP(srv_touch)
{
    one_path_t op(ctx, in->data, in->len);
    if (!op.check(CHK_W | CHK_META | SD_CHK_PARENTS))
        return -1;
    errno = 0;
    // The folders above made first where they were not there: judged with
    // the name, and opened below them.
    os_at_scope made;
    int rc = op.opened();
    if (rc != 0 && os_mkdirs_parent_nofollow(op.canon) == 0)
        rc = made.open(op.canon);
    const os_at_scope &at = op.at->dfd >= 0 ? op.at : made;
    if (rc == 0) {
        const int f = os_at_open_leaf(at.get(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK,
                                      0644 & ~sd_ctx_umask(ctx));
        if (f >= 0) {
            close(f);
            fix_perm(ctx, at.get(), 0644);
        } else if (errno == EEXIST) {
            // An object there stays as it is; a folder is no file to touch.
            struct stat st;
            if (os_at_stat(at.get(), &st) != 0)
                rc = -1;
            else if (S_ISDIR(st.st_mode)) {
                errno = EACCES;
                rc = -1;
            }
        } else {
            rc = -1;
        }
    }
    const int e = rc != 0 ? (errno != 0 ? errno : EIO) : 0;
    op.tr.line(e, "[%s] ", op.canon);
    return result(ctx, rc, e);
}

SD_OP(srv_mkdir)
{
    return dir_op(ctx, in->data, in->len, false, false);
}

SD_OP(srv_mkdirs)
{
    return dir_op(ctx, in->data, in->len, false, true);
}

SD_OP(srv_mkdir2)
{
    return dir_op(ctx, in->data, in->len, true, false);
}

SD_OP(srv_rmdir)
{
    return remove_op(ctx, in->data, in->len, false, true);
}

SD_OP(srv_rmdir2)
{
    return remove_op(ctx, in->data, in->len, true, true);
}

SD_OP(srv_remove)
{
    return remove_op(ctx, in->data, in->len, false, false);
}

SD_OP(srv_remove2)
{
    return remove_op(ctx, in->data, in->len, true, false);
}

SD_OP(srv_rename)
{
    two_path_t op(ctx, in->data, in->len);
    i8 replace = 0;
    if (!op.split(true, "find 1t error"))
        return -1;
    if (!num_switch(op.rest, replace))
        return bad_param(ctx, "error param", op.text);
    os_at_scope from, to;
    if (!check_rule_allowed_in(ctx, op.first.c_str(), CHK_MV, op.canon1, sizeof op.canon1, &from.at,
                               &ctx->err) ||
        !check_rule_allowed_in(ctx, op.second.c_str(), CHK_MV, op.canon2, sizeof op.canon2, &to.at,
                               &ctx->err))
        return -1;
    os_at_moves_scope moves;
    int rc =
        folder_open(from.get(), op.canon1) != 0 || folder_open(to.get(), op.canon2) != 0 ? -1 : 0;
    // What lies below a folder moves with it, and a link's target starts
    // from its new folder: judged at both ends first. A folder that takes
    // a folder's place is judged whole, and so is the folder replaced.
    if (rc == 0 &&
        !(replace != 0 ? check_rename_replace_allowed(ctx, op.canon1, op.canon2, from.get(),
                                                      to.get(), &ctx->err)
                       : check_rename_allowed(ctx, op.canon1, op.canon2, from.get(), &ctx->err)))
        return -1;
    verror_clear(&ctx->err);
    if (rc == 0)
        rc = os_at_rename(from.get(), to.get(), replace == 0);
    const int e = rc != 0 ? errno : 0;
    op.tr.line(e, "[%s] -> [%s] replace_if_exist=%u ", op.canon1, op.canon2, (u32)(u8)replace);
    return result(ctx, rc, e);
}

SD_OP(srv_set_attrib)
{
    one_path_t op(ctx, in->data, in->len);
    u32 attrib = 0;
    if (!op.split())
        return -1;
    if (!num_u32(op.rest, attrib))
        return bad_param(ctx, "error param", op.text);
    if (!op.check(CHK_W | CHK_META))
        return -1;
    // Windows attribute bits have no meaning here.
    op.tr.line(0, "[%s] attrb=0x%x ", op.canon, attrib);
    return 0;
}

SD_OP(srv_access)
{
    one_path_t op(ctx, in->data, in->len);
    u32 mode = 0;
    if (!op.split())
        return -1;
    if (!num_u32(op.rest, mode))
        return bad_param(ctx, "error param", op.text);
    if (!op.check(CHK_R))
        return -1;
    int rc = op.opened();
    if (rc == 0)
        rc = faccessat(op.at->dfd, op.at->leaf, (int)(mode & 7u), AT_SYMLINK_NOFOLLOW);
    const int e = rc != 0 ? errno : 0;
    op.tr.line(e, "[%s] mode=0x%x ", op.canon, mode);
    return result(ctx, rc, e);
}

SD_OP(srv_mknod)
{
    return node_op(ctx, in->data, in->len, node_t::nod);
}

SD_OP(srv_mkfifo)
{
    return node_op(ctx, in->data, in->len, node_t::fifo);
}

// A hard link "new\texisting": both names judged, the link's own; a link
// linked into another folder is judged there as a new link.
SD_OP(srv_link)
{
    two_path_t op(ctx, in->data, in->len);
    if (!op.split(false, "error param"))
        return -1;
    os_at_scope made, from;
    if (!check_rule_allowed_in(ctx, op.first.c_str(), CHK_WL, op.canon1, sizeof op.canon1, &made.at,
                               &ctx->err) ||
        !check_rule_allowed_in(ctx, op.second.c_str(), CHK_WL, op.canon2, sizeof op.canon2,
                               &from.at, &ctx->err))
        return -1;
    os_at_moves_scope moves;
    int rc =
        folder_open(made.get(), op.canon1) != 0 || folder_open(from.get(), op.canon2) != 0 ? -1 : 0;
    if (rc == 0 && !check_link_move_allowed(ctx, op.canon2, op.canon1, from.get(), &ctx->err))
        return -1;
    if (rc == 0)
        rc = os_at_link(from.get(), made.get());
    const int e = rc != 0 ? errno : 0;
    op.tr.line(e, "[%s]->[%s] ", op.canon1, op.canon2);
    return result(ctx, rc, e);
}

// A symbolic link "link\ttarget". The target is judged as the text it is,
// from the link's own folder, never through links that exist now. The text
// stored is the client's (a later open through the link is judged again).
SD_OP(srv_symlink)
{
    two_path_t op(ctx, in->data, in->len);
    if (!op.split(false, "error param"))
        return -1;
    os_at_scope at;
    if (!check_rule_allowed_in(ctx, op.first.c_str(), CHK_WL, op.canon1, sizeof op.canon1, &at.at,
                               &ctx->err))
        return -1;
    const std::string folder = folder_of(op.canon1);
    os_at_moves_scope moves;
    if (!check_link_target_allowed(ctx, op.second.c_str(), folder.c_str(), &ctx->err))
        return -1;
    int rc = folder_open(at.get(), op.canon1);
    if (rc == 0)
        rc = os_at_symlink(op.second.c_str(), at.get());
    const int e = rc != 0 ? errno : 0;
    op.tr.line(e, "[%s]->[%s] ", op.canon1, op.second.c_str());
    return result(ctx, rc, e);
}

SD_OP(srv_chmod)
{
    return chmod_op(ctx, in->data, in->len, false);
}

SD_OP(srv_lchmod)
{
    return chmod_op(ctx, in->data, in->len, true);
}

SD_OP(srv_chown)
{
    return chown_op(ctx, in->data, in->len, false);
}

SD_OP(srv_lchown)
{
    return chown_op(ctx, in->data, in->len, true);
}

SD_OP(srv_truncate)
{
    one_path_t op(ctx, in->data, in->len);
    u64 size = 0;
    if (!op.split())
        return -1;
    if (!num_u64(op.rest, size))
        return bad_param(ctx, "error param", op.text);
    if (!op.check(CHK_W))
        return -1;
    int rc = op.opened();
    if (rc == 0) {
        const int f = os_at_open_leaf(op.at.get(), O_WRONLY | O_NONBLOCK, 0);
        if (f < 0) {
            rc = -1;
        } else {
            if (size > (u64)INT64_MAX) {
                errno = EFBIG;
                rc = -1;
            } else {
                rc = ftruncate(f, (off_t)size);
            }
            const int keep = errno;
            close(f);
            errno = keep;
        }
    }
    const int e = rc != 0 ? errno : 0;
    op.tr.line(e, "[%s] len=%llu ", op.canon, (unsigned long long)size);
    return result(ctx, rc, e);
}
