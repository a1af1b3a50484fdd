// File attribute requests: apply one attribute text to an open file or to
// the file an open handle names, create an entry with its attributes, and
// read one path's own listing line.
//
// What a client may set is what it may create: setuid, setgid and sticky
// bits need the shell right, a link's target is judged from the link's own
// folder, and an extended attribute outside "user." needs the shell right.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sd_ioctl_int.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_vfile.h"
#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_at.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_path_open.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_escape.h"

using namespace sd_ioctl;

namespace
{

std::vector<std::string_view> fields_of(std::string_view text)
{
    std::vector<std::string_view> f;
    for (;;) {
        const size_t t = text.find('\t');
        f.push_back(text.substr(0, t));
        if (t == std::string_view::npos)
            return f;
        text = text.substr(t + 1);
    }
}

// Fields 0-7 of an attribute text from f[first]: type, mode, mode2, change,
// modification and access seconds, uid, gid.
bool attr_fields(const std::vector<std::string_view> &f, size_t first, os_file_attr_t *a)
{
    i32 type = 0;
    if (!num_i32(f[first], type) || !num_u32(f[first + 1], a->mode, 16) ||
        !num_u32(f[first + 2], a->mode2, 16) || !num_u64(f[first + 3], a->ctime, 16) ||
        !num_u64(f[first + 4], a->mtime, 16) || !num_u64(f[first + 5], a->atime, 16) ||
        !num_u32(f[first + 6], a->uid) || !num_u32(f[first + 7], a->gid))
        return false;
    a->type = (u32)type;
    return true;
}

// The eight-field attribute text; -1 (logged, -2) otherwise.
int parse_attr(sd_ctx_t *ctx, const std::string &text, os_file_attr_t *a)
{
    const auto f = fields_of(text);
    if (f.size() != 8 || !attr_fields(f, 0, a)) {
        LOGE("ret=%d error: ret!=8\n", (int)f.size());
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, nullptr);
        return -1;
    }
    return 0;
}

struct os_free_t {
    void operator()(char *p) const { os_free(p); }
};
using heap_text = std::unique_ptr<char, os_free_t>;

// Decoded backslash escapes: the bytes (NULs kept) or false.
bool unescape(std::string_view in, std::string &out)
{
    const std::string copy(in);
    u32 n = 0;
    heap_text d(str_unescape_cstr_dup(copy.c_str(), &n));
    if (d == nullptr || n == 0)
        return false;
    out.assign(d.get(), n - 1);
    return true;
}

// A list's items up to the empty one.
std::vector<std::string> zz_items(const std::string &zz)
{
    std::vector<std::string> items;
    size_t at = 0;
    while (at < zz.size()) {
        const size_t end = zz.find('\0', at);
        std::string item = zz.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (item.empty())
            break;
        items.push_back(std::move(item));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return items;
}

// A folder record of one name: made with the folders above it.
bool makes_folder(const std::vector<std::string> &items, const os_file_attr_t *a)
{
    return items.size() == 1 && (a->type & OS_STAT_TYPE_MASK) == OS_STAT_TYPE_DIR &&
           (a->type & OS_STAT_TYPE_JUNCTION) == 0;
}

// The entry, or the attribute a name list names, made inside the judged
// path's folder. A folder gets the folders above it first, as a
// creation by name would.
int create_at(const char *canon, const std::vector<std::string> &items, const os_file_attr_t *a,
              u32 effect)
{
    if (makes_folder(items, a) && os_mkdirs_parent_nofollow(canon) != 0)
        return -1;
    if (items.size() > 1 && items[1] != "X") {
        os_set_errno_from_verr(VERR_NOT_SUPPORTED);
        return -1;
    }
    os_at_scope at;
    if (at.open(canon) != 0)
        return -1;
    if (items.size() == 1)
        return os_at_create(at.get(), a, effect);
    return os_at_setxattr(at.get(), items.size() == 3 ? items[2].c_str() : "", "", 0, 0);
}

int srv_create_file_stat_imp(sd_ctx_t *ctx, const u8 *data, u32 len, bool zz)
{
    trace_t tr(ctx);
    verror_clear(&ctx->err);
    const std::string text = text_of(data, len);
    const auto f = fields_of(text);
    os_file_attr_t attr = {};
    std::string name, target;
    if (f.size() != 10 || !unescape(f[0], name) || !unescape(f[1], target) ||
        !attr_fields(f, 2, &attr)) {
        LOGE("ret=%d error: ret!=10\n", (int)f.size());
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, nullptr);
        return -1;
    }
    std::vector<std::string> items;
    if (zz) {
        std::string list;
        if (!unescape(name, list))
            return bad_param(ctx, "error param", text);
        items = zz_items(list);
    } else {
        items.push_back(name);
    }
    if (items.empty() || (!zz && name.find('\0') != std::string::npos)) {
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, nullptr);
        return -1;
    }
    const bool link = (attr.type & OS_STAT_TYPE_LINK) != 0;
    u32 chk = SD_CHK_READ | SD_CHK_WRITE | SD_CHK_META | SD_CHK_AS_GIVEN;
    // A link replaces what is at its own name, never what a link there names.
    if (link || items.size() > 1)
        chk |= SD_CHK_NOFOLLOW;
    if (link && items.size() == 1)
        chk |= SD_CHK_MOVE;
    if (makes_folder(items, &attr))
        chk |= SD_CHK_PARENTS;
    char canon[SD_PATH_MAX];
    if (!check_rule_allowed(ctx, items[0].c_str(), chk, canon, sizeof canon))
        return -1;
    u32 effect = 0;
    if (!check_attr_allowed(ctx, &attr, &effect, &ctx->err))
        return -1;
    if (items.size() == 3 && !check_xattr_allowed(ctx, items[2].c_str(), &ctx->err))
        return -1;
    // A link is judged and made with no move in between (os_at_moves_lock).
    std::optional<os_at_moves_scope> moves;
    if (link) {
        moves.emplace();
        std::string folder(canon);
        const size_t slash = folder.rfind('/');
        folder.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
        if (!check_link_target_allowed(ctx, target.c_str(), folder.c_str(), &ctx->err))
            return -1;
    }
    attr.link_target = target.data();
    errno = 0;
    const int r = create_at(canon, items, &attr, effect);
    const int e = r < 0 ? (errno != 0 ? errno : EIO) : 0;
    tr.line(e, "[%s] type=0x%x mode=0x%x ", canon, attr.type, attr.mode);
    if (r < 0) {
        sys_fail(ctx, e);
        return r;
    }
    return 0;
}

// One listing line, long form: 19 fields; a name or target holding a
// separator or a backslash is escaped as readdir lines are, so that it
// cannot forge fields and reads back as itself. -1 when it does not fit.
int ldirent_line(const os_dirent_t *e, char *buf, u32 size)
{
    auto safe = [](const char *s, std::string &keep) -> const char * {
        if (strpbrk(s, "\t\n\r\\") == nullptr)
            return s;
        keep.resize(strlen(s) * 2 + 1);
        str_escape_tab_imp(keep.data(), (u32)keep.size(), s, strlen(s));
        return keep.c_str();
    };
    std::string k1, k2;
    const char *nm = safe(e->name, k1);
    const char *tg = safe(e->link_target, k2);
    const os_stat_t &s = e->stat;
    const int n = snprintf(
        buf, size,
        "%u\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%llu\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%llu\t%llu\t"
        "%llu\t%s\t%s\n",
        s.type, s.mode, s.uid, s.gid, (unsigned long long)s.atime.sec,
        (unsigned long long)s.mtime.sec, (unsigned long long)s.ctime.sec,
        (unsigned long long)s.size, s.atime.nsec, s.mtime.nsec, s.ctime.nsec,
        (unsigned long long)s.nlink, (unsigned long long)s.dev, (unsigned long long)s.rdev,
        (unsigned long long)s.ino, (unsigned long long)s.blksize, (unsigned long long)s.blocks, nm,
        tg);
    if (n < 0 || (u32)n >= size) {
        buf[0] = '\0';
        return -1;
    }
    return n;
}

// The handle and the attributes of a request that sets them; NULL with the
// error recorded.
vf_handle_t *attr_target(sd_ctx_t *ctx, u32 fd, const u8 *data, u32 len, os_file_attr_t *attr)
{
    if (!check_write_allowed(ctx))
        return nullptr;
    if (parse_attr(ctx, text_of(data, len), attr) != 0)
        return nullptr;
    vf_handle_t *h = vf_find_file(ctx, fd);
    if (h == nullptr)
        VERROR_SET(&ctx->err, VERR_INVALID_HANDLE, nullptr);
    return h;
}

} // namespace

// Setting attributes by path is not offered: clients use 10040 or 10043.
SD_OP(srv_set_file_stat)
{
    LOGE("noimpl\n");
    VERROR_SET(&ctx->err, VERR_GENERAL_FAILURE, "noimpl");
    return -1;
}

// Mode 0 applies the attributes to the open file. Mode 1 closes the handle,
// then applies them to the name it was opened with, not following a final
// link; the handle is gone either way.
int srv_file_stat_set(sd_ctx_t *ctx, u32 fd, int mode, const u8 *data, u32 len)
{
    os_file_attr_t attr = {};
    vf_handle_t *h = attr_target(ctx, fd, data, len, &attr);
    if (h == nullptr)
        return -1;
    u32 effect = 0;
    if (mode == 0) {
        // The mode is set before the owner here: a mode without set-ID bits
        // leaves none behind whoever owns the file.
        if (!check_attr_allowed(ctx, &attr, &effect, &ctx->err) ||
            !handle_change_allowed(ctx, h, SD_SECRET_META))
            return -1;
        if (vf_set_file_fstat(h, &attr) < 0) {
            vf_vperror(h, &ctx->err);
            if (ctx->err.code == 0)
                VERROR_SET(&ctx->err, VERR_GENERAL_FAILURE, nullptr);
            return -1;
        }
        return 0;
    }
    const char *plain = vf_get_fh_name(h);
    const std::string name(plain != nullptr ? plain : "");
    verror_t judged = {};
    const bool attr_ok = check_attr_allowed(ctx, &attr, &effect, &judged) != 0;
    verror_t cerr = {};
    if (vf_close2(ctx, fd, nullptr, &cerr) < 0 || cerr.code != 0) {
        ctx->err = cerr;
        return -1;
    }
    if (!attr_ok) {
        ctx->err = judged;
        return -1;
    }
    // The name is judged again, and what it names now inside the folder the
    // judgement found, reached without a link, is what gets the change.
    char canon[SD_PATH_MAX];
    if (!check_rule_allowed(ctx, name.c_str(),
                            SD_CHK_READ | SD_CHK_WRITE | SD_CHK_META | SD_CHK_NOFOLLOW |
                                SD_CHK_AS_GIVEN,
                            canon, sizeof canon))
        return -1;
    errno = 0;
    os_at_scope at;
    if (at.open(canon) != 0 || os_at_set_attr(at.get(), &attr, effect) != 0)
        return sys_fail(ctx, errno);
    return 0;
}

SD_OP(srv_create_file_stat)
{
    return srv_create_file_stat_imp(ctx, in->data, in->len, false);
}

SD_OP(srv_create_file_stat_zz)
{
    return srv_create_file_stat_imp(ctx, in->data, in->len, true);
}

// One path's own entry as a long listing line (a link's, not its target's).
SD_OP(srv_file_ldirent)
{
    verror_clear(&ctx->err);
    const std::string text = text_of(in->data, in->len);
    const auto f = fields_of(text);
    std::string path;
    u32 flags = 0;
    if (f.size() != 2 || !unescape(f[0], path) || !num_u32(f[1], flags, 16)) {
        LOGE("ret=%d error: ret!=2\n", (int)f.size());
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, nullptr);
        return -1;
    }
    char canon[SD_PATH_MAX];
    if (!check_rule_allowed(ctx, path.c_str(), SD_CHK_READ | SD_CHK_AS_GIVEN | SD_CHK_NOFOLLOW,
                            canon, sizeof canon))
        return -1;
    auto e = std::make_unique<os_dirent_t>();
    errno = 0;
    if (os_ldirent(canon, flags & (OS_DIR_F_LINK_ABS | OS_DIR_F_HAS_SUBDIR), e.get()) != 0) {
        const int en = errno != 0 ? errno : EIO;
        LOGE("os_ldirent [%s] error: %s\n", canon, os_strerror(en));
        return sys_fail(ctx, en);
    }
    if (out->buf == nullptr || out->cap == 0)
        return 0;
    // A line that does not fit is the empty text.
    const int n = ldirent_line(e.get(), out->buf, out->cap);
    sd_ns_wrote(out, n < 0 ? 1 : (u32)n + 1);
    return 0;
}
