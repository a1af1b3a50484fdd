// Multi-file sessions: the worker's list procedures (removals apart, in
// mfile_remove.cpp) and the result reader.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <linux/limits.h>
#include <algorithm>
#include <unistd.h>
#include <vector>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_time.h"
#include "libpal/os/os_at.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_path_open.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/path.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_sep_val.h"
#include "libpal/tframe/cmder.h"
#include "libpal/utils/pl_rand.h"
#include "librdir/mfile.h"
#include "mfile_internal.h"
#include "rdir_internal.h"

namespace mfile
{

using rdir::CHK_MOVE;
using rdir::CHK_NOFOLLOW;
using rdir::CHK_PARENTS;
using rdir::CHK_READ;
using rdir::CHK_WRITE;

void out(mfile_session_t *s, const void *data, u32 len)
{
    if (s->stop.load(std::memory_order_relaxed))
        throw stopped_list{};
    const int r = s->q->write(static_cast<const char *>(data), len, (i64)s->lim.write_wait_ms);
    if (r == -2) {
        LOGE("qbuf_write_timeout failed\n");
        throw stopped_list{};
    }
    if (r == -1)
        throw stopped_list{};
}

void outf(mfile_session_t *s, const char *fmt, ...)
{
    char b[64];
    va_list va;
    va_start(va, fmt);
    const int n = vsnprintf(b, sizeof b, fmt, va);
    va_end(va);
    out(s, b, (u32)n);
}

verr_t sys_status(int r)
{
    if (r >= 0)
        return 0;
    return r == -1 ? os_verr_get(errno != 0 ? errno : EIO) : (verr_t)r;
}

// base/escaped name, the name unescaped; "" when it does not fit.
std::string item_path(const std::string &folder, const char *escaped)
{
    char p[PATH_SIZE];
    if (path_build_unescape_name(p, sizeof p, folder.c_str(), escaped) == nullptr)
        return "";
    return p;
}

// The judged canonical path of an item, or a status.
verr_t judge(mfile_session_t *s, const std::string &path, u32 chk, std::string &canon)
{
    if (path.empty())
        return VERR_FILENAME_TOO_LONG;
    char c[PATH_SIZE];
    verror_t err{};
    if (!s->acc.check(s->acc.arg, path.c_str(), chk, c, sizeof c, &err))
        return err.code != 0 ? err.code : VERR_PERMISSION_DENIED;
    canon = c;
    return 0;
}

verr_t judge_at(mfile_session_t *s, const std::string &path, u32 chk, os_at_t *at,
                std::string *canon_out)
{
    std::string canon;
    const verr_t st = judge(s, path, chk, canon);
    if (st != 0)
        return st;
    if (canon_out != nullptr)
        *canon_out = canon;
    return os_at_open(at, canon.c_str()) == 0 ? 0 : os_verr_get(errno);
}

namespace
{

// The items of a list, NULs kept (an item may be a name list).
std::vector<std::string> split_items(const std::string &list)
{
    std::vector<std::string> items;
    size_t at = 0;
    while (at < list.size()) {
        size_t nl = list.find('\n', at);
        if (nl == std::string::npos)
            nl = list.size();
        if (nl > at)
            items.push_back(list.substr(at, nl - at));
        at = nl + 1;
    }
    return items;
}

} // namespace

bool has_nul(const std::string &item)
{
    return item.find('\0') != std::string::npos;
}

namespace
{

std::vector<std::string> nul_parts(const std::string &bytes)
{
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t z = bytes.find('\0', at);
        parts.push_back(bytes.substr(at, z == std::string::npos ? z : z - at));
        if (z == std::string::npos)
            break;
        at = z + 1;
    }
    while (parts.size() > 1 && parts.back().empty())
        parts.pop_back();
    return parts;
}

} // namespace

item_name_t item_name(const std::string &folder, const std::string &field)
{
    item_name_t it;
    std::vector<std::string> parts = nul_parts(field);
    // The name is escaped once more, and may itself decode to a name list.
    u32 n = 0;
    std::unique_ptr<char, void (*)(void *)> d(str_unescape_cstr_dup(parts[0].c_str(), &n), os_free);
    if (d == nullptr || n == 0)
        return it;
    const std::string decoded(d.get(), n - 1);
    if (!has_nul(decoded) && parts.size() == 1) {
        it.path = item_path(folder, parts[0].c_str());
        return it;
    }
    std::vector<std::string> all = nul_parts(decoded);
    all.insert(all.end(), parts.begin() + 1, parts.end());
    std::string name = all[0];
    it.rest.assign(all.begin() + 1, all.end());
    if (!name.empty() && (name[0] == '/' || name[0] == '\\'))
        name.erase(0, 1);
    if (name.empty())
        return it;
    std::string p = folder;
    if (p.empty() || (p.back() != '/' && p.back() != '\\'))
        p += '/';
    p += name;
    if (p.size() < PATH_SIZE)
        it.path = p;
    return it;
}

namespace
{

// Creates the base folder and the folders above it, following no link.
void make_base(mfile_session_t *s)
{
    std::string canon;
    if (judge(s, s->base, CHK_READ | CHK_WRITE | CHK_PARENTS, canon) != 0)
        return;
    const std::string child = rdir::join(canon, "x");
    if (os_mkdirs_parent_nofollow(child.c_str()) != 0)
        LOGD("mkdirs [%s] eno=%d error: \n", canon.c_str(), errno);
}

// Parsed items of commands 2 and 3 into an attribute record.
void fill_attr(os_file_attr_t &a, u32 type, u32 mode, u32 mode2, u64 ct, u64 mt, u64 at, u32 uid,
               u32 gid)
{
    a = {};
    a.type = type;
    a.mode = mode;
    a.mode2 = mode2;
    a.ctime = ct;
    a.mtime = mt;
    a.atime = at;
    a.uid = uid;
    a.gid = gid;
}

// The caller's judgements of the mode a record applies and of its owner:
// 0 with the os_at flags in *effect, or the refusal's status.
verr_t judge_attr(mfile_session_t *s, const os_file_attr_t &a, u32 *effect)
{
    verror_t err{};
    *effect = 0;
    if (!s->acc.mode_ok(s->acc.arg, os_file_attr_mode(&a), 0, &err) ||
        !s->acc.owner_ok(s->acc.arg, a.uid, a.gid, effect, &err))
        return err.code != 0 ? err.code : VERR_PERMISSION_DENIED;
    return 0;
}

// A link may not open a way out of what the rules allow: its target is
// judged as text from the link's own folder.
verr_t judge_link_target(mfile_session_t *s, const std::string &link, const char *target)
{
    if (target == nullptr || *target == '\0')
        return VERR_INVALID_PARAMETER;
    const size_t cut = link.rfind('/');
    const std::string folder = cut == std::string::npos || cut == 0 ? "/" : link.substr(0, cut);
    verror_t err{};
    if (!s->acc.link_ok(s->acc.arg, target, folder.c_str(), &err))
        return err.code != 0 ? err.code : VERR_PERMISSION_DENIED;
    return 0;
}

void apply_attr(int fd, const std::string &canon, const os_file_attr_t &a, u32 effect)
{
    if (os_fd_set_attr(fd, &a, effect) != 0)
        LOGD("[%s] set_stat err: \n", canon.c_str());
}

// A folder record: made with the folders above it.
bool makes_folder(const os_file_attr_t &a)
{
    return (a.type & (OS_STAT_TYPE_LINK | OS_STAT_TYPE_JUNCTION)) == 0 &&
           (a.type & OS_STAT_TYPE_MASK) == OS_STAT_TYPE_DIR;
}

// The check of the name a record makes its entry at: the name itself.
u32 entry_chk(const os_file_attr_t &a)
{
    // A link takes the place of what is at the name.
    return CHK_READ | CHK_WRITE | rdir::CHK_META | CHK_NOFOLLOW |
           (makes_folder(a) ? CHK_PARENTS : 0) | ((a.type & OS_STAT_TYPE_LINK) != 0 ? CHK_MOVE : 0);
}

// The entry inside the judged path's folder (judged with entry_chk): a
// plain file is opened there without following a link that stands in its
// place, never a link's target.
verr_t create_entry(mfile_session_t *s, const std::string &canon, os_file_attr_t &a)
{
    if ((a.type & OS_STAT_TYPE_MASK) == OS_STAT_TYPE_DEV && !s->acc.admin)
        return VERR_PERMISSION_DENIED;
    u32 effect = 0;
    verr_t st = judge_attr(s, a, &effect);
    if (st != 0)
        return st;
    // A link is judged and made with no move in between.
    std::optional<os_at_moves_scope> moves;
    if (a.type & OS_STAT_TYPE_LINK) {
        moves.emplace();
        const verr_t t = judge_link_target(s, canon, a.link_target);
        if (t != 0)
            return t;
    }
    const u32 kind = a.type & OS_STAT_TYPE_MASK;
    if (makes_folder(a) && os_mkdirs_parent_nofollow(canon.c_str()) != 0)
        return os_verr_get(errno);
    os_at_scope at;
    if (at.open(canon.c_str()) != 0)
        return os_verr_get(errno);
    if ((a.type & OS_STAT_TYPE_LINK) == 0 && kind != OS_STAT_TYPE_DIR && kind != OS_STAT_TYPE_DEV) {
        const int fd = os_at_open_leaf(at.get(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0644);
        if (fd < 0)
            return os_verr_get(errno);
        apply_attr(fd, canon, a, effect);
        close(fd);
        return 0;
    }
    errno = 0;
    return sys_status(os_at_create(at.get(), &a, effect));
}

// A descriptor a list reads or writes, as a handle whose waits on a FIFO,
// socket or device end within the session's file wait; it owns fd from here
// on (closed also on failure). NULL with errno.
os_file_t *waiting_file(const mfile_session_t *s, int fd, const char *name, os_pflag_t flags)
{
    os_file_t *f = os_file_from_fd(fd, name, flags);
    if (f == nullptr)
        return nullptr;
    // Set as given: 0 still waits in the layer, where the checks are asked.
    u32 ms = s->opt.file_wait_ms;
    (void)os_file_ioctl(f, OS_FILE_SET_READ_TIMEOUT, &ms, sizeof ms);
    (void)os_file_ioctl(f, OS_FILE_SET_WRITE_TIMEOUT, &ms, sizeof ms);
    return f;
}

// The value of the attribute an item's name list names, as a read of
// that many bytes would see it: 0 and *n, or the status.
verr_t read_attr(mfile_session_t *s, const item_name_t &it, char *dst, u32 want, u32 *n)
{
    if (it.rest[0] != "X")
        return VERR_NOT_SUPPORTED;
    if (it.rest.size() > 2)
        return VERR_INVALID_PARAMETER;
    const std::string name = it.rest.size() > 1 ? it.rest[1] : "";
    verror_t err{};
    if (!s->acc.xattr_ok(s->acc.arg, name.c_str(), &err))
        return err.code != 0 ? err.code : VERR_PERMISSION_DENIED;
    char c[PATH_SIZE];
    const int fd = s->acc.open(s->acc.arg, it.path.c_str(), CHK_READ | CHK_NOFOLLOW, O_PATH, 0, c,
                               sizeof c, &err);
    if (fd < 0)
        return err.code != 0 ? err.code : VERR_OPEN_FAILED;
    std::vector<char> value(XATTR_SIZE_MAX);
    char p[32];
    const ssize_t r =
        getxattr(os_fd_path(fd, p, sizeof p), name.c_str(), value.data(), value.size());
    const int e = errno;
    close(fd);
    if (r < 0)
        return os_verr_get(e);
    *n = (u32)std::min<ssize_t>(r, want);
    memcpy(dst, value.data(), *n);
    return 0;
}

// Command 1.
void libmfile_read_list(mfile_session_t *s, const std::vector<std::string> &items)
{
    const i64 room = (i64)s->buf.size() - 4;
    for (std::string item : items) {
        const size_t tab = item.rfind('\t');
        if (tab == std::string::npos) {
            LOGE("invalid name_list\n");
            return;
        }
        const std::string count = item.substr(tab + 1);
        item.resize(tab);
        char *end = nullptr;
        errno = 0;
        const long long want = strtoll(count.c_str(), &end, 10);
        if (errno != 0 || count.empty() || *end != '\0' || want < 0 || want > room) {
            LOGE("invalid name_list\n");
            return;
        }
        u32 head = 0;
        u32 n = 0;
        verr_t st = 0;
        char c[PATH_SIZE];
        verror_t err{};
        const item_name_t it = item_name(s->base, item);
        char *dst = s->buf.data() + 4;
        if (!it.rest.empty() && !it.path.empty()) {
            st = read_attr(s, it, dst, (u32)want, &n);
            head = st != 0 ? MFILE_REC_OPEN_FAILED : 0;
        } else if (const int fd = it.path.empty()
                                      ? -1
                                      : s->acc.open(s->acc.arg, it.path.c_str(), CHK_READ, O_RDONLY,
                                                    0, c, sizeof c, &err);
                   fd < 0) {
            st = it.path.empty() ? VERR_FILENAME_TOO_LONG
                                 : (err.code != 0 ? err.code : VERR_OPEN_FAILED);
            head = MFILE_REC_OPEN_FAILED;
        } else if (os_file_t *f = waiting_file(s, fd, c, OS_PF_RO); f == nullptr) {
            st = os_verr_get(errno);
            head = MFILE_REC_READ_FAILED;
        } else {
            while (n < (u64)want) {
                const int r = os_file_pread(f, dst + n, (u32)want - n, n);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r < 0) {
                    st = os_verr_get(errno);
                    LOGE("o_read [%s] eno=%d error: \n", c, errno);
                    head = MFILE_REC_READ_FAILED;
                    break;
                }
                if (r == 0)
                    break;
                n += (u32)r;
            }
            (void)os_file_close(f);
        }
        u8 *rec = reinterpret_cast<u8 *>(s->buf.data());
        u32 len = n;
        if (head != 0) {
            const u32 v = (u32)st;
            memcpy(s->buf.data() + 4, "\0\0\0\0", 4);
            rec[4] = (u8)(v >> 24);
            rec[5] = (u8)(v >> 16);
            rec[6] = (u8)(v >> 8);
            rec[7] = (u8)v;
            len = 4;
        }
        const u32 word = head | len;
        rec[0] = (u8)(word >> 24);
        rec[1] = (u8)(word >> 16);
        rec[2] = (u8)(word >> 8);
        rec[3] = (u8)word;
        out(s, rec, 4 + len);
    }
}

// Command 2.
void libmfile_create_dir(mfile_session_t *s, std::vector<std::string> &items)
{
    make_base(s);
    for (std::string &item : items) {
        // A name list names no folder: nothing of it is made.
        if (has_nul(item)) {
            outf(s, "%d\t", VERR_INVALID_PARAMETER);
            continue;
        }
        char *name = nullptr;
        u32 type = 0, mode = 0, mode2 = 0, uid = 0, gid = 0;
        u64 ct = 0, mt = 0, at = 0;
        const int r = str_scanf_sep_val(item.data(), "\t", 0, "str|x32|x32|x32|x64|x64|x64|u32|u32",
                                        &name, &type, &mode, &mode2, &ct, &mt, &at, &uid, &gid);
        if (r != 9) {
            LOGE("ret=%d error: ret!=9\n", r);
            return;
        }
        os_file_attr_t a;
        fill_attr(a, type, mode, mode2, ct, mt, at, uid, gid);
        std::string canon;
        verr_t st = judge(s, item_path(s->base, name), entry_chk(a), canon);
        if (st == 0) {
            char empty[1] = "";
            a.link_target = empty;
            st = create_entry(s, canon, a);
            if (st != 0)
                LOGD("mkdirs %s eno=%d error: \n", canon.c_str(), errno);
        }
        outf(s, "%d\t", st);
    }
}

// Command 3.
void libmfile_write_list(mfile_session_t *s, std::vector<std::string> &items)
{
    make_base(s);
    for (std::string &item : items) {
        if (has_nul(item)) {
            outf(s, "1\t%d\n", VERR_INVALID_PARAMETER);
            continue;
        }
        char *name = nullptr, *data = nullptr, *target = nullptr;
        u32 type = 0, mode = 0, mode2 = 0, uid = 0, gid = 0;
        u64 ct = 0, mt = 0, at = 0;
        const int r = str_scanf_sep_val(item.data(), "\t", 0,
                                        "str|str|x32|x32|x32|x64|x64|x64|u32|u32|str", &name, &data,
                                        &type, &mode, &mode2, &ct, &mt, &at, &uid, &gid, &target);
        if (r != 11) {
            LOGE("ret=%d error: ret!=11\n", r);
            return;
        }
        os_file_attr_t a;
        fill_attr(a, type, mode, mode2, ct, mt, at, uid, gid);
        const std::string path = item_path(s->base, name);
        std::string canon;
        if (*data == '\0') {
            str_unescape_cstr(target, nullptr);
            a.link_target = target;
            verr_t st = judge(s, path, entry_chk(a), canon);
            if (st == 0)
                st = create_entry(s, canon, a);
            if (st != 0)
                outf(s, "1\t%d\n", st);
            else
                outf(s, "0\t0\n");
            continue;
        }
        const int n = str_base64_decode(data, s->buf.data(), (u32)s->buf.size());
        if (n <= 0) {
            LOGE("file_data base64 decode error\n");
            return;
        }
        // Judged before anything is written: a refused record writes nothing.
        u32 effect = 0;
        if (const verr_t refused = judge_attr(s, a, &effect); refused != 0) {
            outf(s, "1\t%d\n", refused);
            continue;
        }
        char c[PATH_SIZE];
        verror_t err{};
        const u32 cmode = 0644;
        const u32 chk = CHK_READ | CHK_WRITE | CHK_PARENTS;
        int fd = path.empty() ? -1
                              : s->acc.open(s->acc.arg, path.c_str(), chk,
                                            O_WRONLY | O_CREAT | O_TRUNC, cmode, c, sizeof c, &err);
        if (fd < 0 && errno == ENOENT && c[0] != '\0' && os_mkdirs_parent_nofollow(c) == 0)
            fd = s->acc.open(s->acc.arg, path.c_str(), chk, O_WRONLY | O_CREAT | O_TRUNC, cmode, c,
                             sizeof c, &err);
        if (fd < 0) {
            const verr_t st = path.empty() ? VERR_FILENAME_TOO_LONG
                                           : (err.code != 0 ? err.code : VERR_OPEN_FAILED);
            LOGD("o_open [%s] eno=%d error: \n", path.c_str(), st);
            outf(s, "1\t%d\n", st);
            continue;
        }
        os_file_t *f = waiting_file(s, fd, c, OS_PF_WO);
        if (f == nullptr) {
            outf(s, "2\t%d\n", os_verr_get(errno));
            continue;
        }
        u32 done = 0;
        verr_t st = 0;
        while (done < (u32)n) {
            errno = 0;
            const int w = os_file_write(f, s->buf.data() + done, (u32)n - done);
            if (w < 0 && errno == EINTR)
                continue;
            // A part taken before the wait ended is not a reason to wait again.
            const bool ended =
                w > 0 && (u32)w < (u32)n - done && (errno == ETIMEDOUT || errno == ECANCELED);
            if (w <= 0 || ended) {
                st = os_verr_get(w < 0 || ended ? errno : ENOSPC);
                LOGE("o_write [%s] eno=%d error: \n", c, errno);
                break;
            }
            done += (u32)w;
        }
        if (st == 0)
            apply_attr(os_file_get_fd(f), c, a, effect);
        // Closed on every path: a failed write must not leak the descriptor.
        (void)os_file_close(f);
        if (st != 0)
            outf(s, "2\t%d\n", st);
        else
            outf(s, "0\t%u\n", done);
    }
}

// A hard link of a link into another folder: its relative target leads
// elsewhere from there, and is judged there as a new link would be.
verr_t judge_linked_link(mfile_session_t *s, const os_at_t *from, const std::string &old_canon,
                         const std::string &new_canon)
{
    struct stat st;
    if (os_at_stat(from, &st) != 0 || !S_ISLNK(st.st_mode))
        return 0; // the link reports a missing name
    if (old_canon.substr(0, old_canon.rfind('/')) == new_canon.substr(0, new_canon.rfind('/')))
        return 0;
    char target[PATH_SIZE];
    const ssize_t n = readlinkat(from->dfd, from->leaf, target, sizeof target);
    if (n <= 0 || (size_t)n >= sizeof target)
        return n < 0 ? os_verr_get(errno) : VERR_INVALID_NAME;
    target[n] = '\0';
    return target[0] == '/' ? 0 : judge_link_target(s, new_canon, target);
}

// The object `from` names, hard-linked under a fresh random name in the
// folder of `made`: 0 with *tmp naming it, or the status (*tmp closed).
verr_t link_beside(const os_at_t *from, const os_at_t *made, os_at_t *tmp)
{
    static const char alnum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int i = 0; i < 16; i++) {
        char rnd[17];
        if (pl_rand_text_strong(alnum, rnd, sizeof rnd) == nullptr)
            return VERR_TRY_AGAIN;
        const std::string name = std::string(".kplink_") + rnd;
        if (os_at_open_in(tmp, made->dfd, name.c_str()) != 0)
            return os_verr_get(errno);
        if (os_at_link(from, tmp) == 0)
            return 0;
        const int e = errno;
        os_at_close(tmp);
        if (e != EEXIST)
            return os_verr_get(e);
    }
    return VERR_ALREADY_EXISTS;
}

// One hard link "new\0existing" (names escaped): 0 or the status.
verr_t link_one(mfile_session_t *s, const std::string &new_folder, const char *made_name,
                const char *existing)
{
    std::string new_canon, old_canon;
    os_at_moves_scope moves;
    os_at_scope made, from;
    // The new name takes the place of what is there.
    verr_t st = judge_at(s, item_path(new_folder, made_name),
                         CHK_READ | CHK_WRITE | CHK_NOFOLLOW | CHK_MOVE, &made.at, &new_canon);
    // The existing file must be readable: a link is another way to it.
    if (st == 0)
        st = judge_at(s, item_path(s->base, existing), CHK_READ | CHK_NOFOLLOW, &from.at,
                      &old_canon);
    if (st == 0)
        st = judge_linked_link(s, from.get(), old_canon, new_canon);
    if (st != 0)
        return st;
    // Both names one file already (the same name, or linked before): the
    // new name is what was asked for.
    struct stat es, ns;
    if (os_at_stat(from.get(), &es) == 0 && !S_ISDIR(es.st_mode) &&
        os_at_stat(made.get(), &ns) == 0 && ns.st_dev == es.st_dev && ns.st_ino == es.st_ino)
        return 0;
    // Linked beside the new name and renamed over it: a link that cannot be
    // made, or a folder at the new name, leaves the new name as it was.
    os_at_scope tmp;
    st = link_beside(from.get(), made.get(), &tmp.at);
    if (st == 0 && os_at_rename(tmp.get(), made.get(), 0) != 0)
        st = os_verr_get(errno);
    if (st != 0)
        LOGD("link [%s] <- [%s] eno=%d error: \n", old_canon.c_str(), new_canon.c_str(), errno);
    // Also after a rename: rename(2) keeps both names when they have become
    // one file in the meantime.
    if (tmp->dfd >= 0)
        (void)os_at_unlink(tmp.get(), 0);
    return st;
}

// Command 9.
void libmfile_create_hardlink_list(mfile_session_t *s, std::vector<std::string> &items)
{
    const std::string new_folder =
        s->link_dir.empty() ? s->base : item_path(s->base, s->link_dir.c_str());
    for (std::string &item : items) {
        const size_t tab = item.find('\t');
        if (tab == std::string::npos) {
            LOGE("invalid name_list\n");
            return;
        }
        if (has_nul(item)) {
            outf(s, "%d\t", VERR_INVALID_PARAMETER);
            continue;
        }
        item[tab] = '\0';
        outf(s, "%d\t", link_one(s, new_folder, item.c_str(), item.c_str() + tab + 1));
    }
}

// A wait on a file that may never answer ends when the session closes, the
// server stops or the client has gone.
int worker_wait_check(void *arg)
{
    const auto *s = static_cast<const mfile_session_t *>(arg);
    if (s->stop.load(std::memory_order_relaxed) || s->closing.load(std::memory_order_relaxed))
        return 1;
    return s->opt.wait_check != nullptr && s->opt.wait_check(s->opt.wait_arg) != 0 ? 1 : 0;
}

void run_list_body(mfile_session_t *s, u32 cmd, void *data, cmder_state_t *state)
{
    // Message: base, NUL, link folder, NUL, list (NULs kept), NUL.
    const char *p = static_cast<const char *>(data);
    const char *end = p + state->len;
    const char *parts[2] = {"", ""};
    for (int i = 0; i < 2 && p != nullptr && p < end; i++) {
        parts[i] = p;
        const void *nul = memchr(p, '\0', (size_t)(end - p));
        p = nul != nullptr ? static_cast<const char *>(nul) + 1 : nullptr;
    }
    {
        if (*parts[0] != '\0') {
            s->base = parts[0];
            s->link_dir = parts[1];
            // Made before the lock; the one replaced is freed after it.
            auto shown = std::make_shared<const std::string>(s->base);
            std::lock_guard<std::mutex> g(s->base_mu);
            s->shown_base.swap(shown);
        }
        std::string list;
        if (p != nullptr && p < end)
            list.assign(p, (size_t)(end - p) - (end[-1] == '\0' ? 1 : 0));
        std::vector<std::string> items = split_items(list);
        try {
            switch (cmd) {
            case MFILE_CMD_READ:
                libmfile_read_list(s, items);
                break;
            case MFILE_CMD_MKDIRS:
                libmfile_create_dir(s, items);
                break;
            case MFILE_CMD_WRITE:
                libmfile_write_list(s, items);
                break;
            case MFILE_CMD_REMOVE:
                remove_list(s, items);
                break;
            case MFILE_CMD_CLEAN_DIR:
                clean_dir(s);
                break;
            case MFILE_CMD_SYNC:
                sync_list(s, items);
                break;
            case MFILE_CMD_HARDLINK:
                libmfile_create_hardlink_list(s, items);
                break;
            default:
                LOGE("invalid cmd=%u\n", cmd);
                return;
            }
        } catch (const stopped_list &) {
            if (s->stop.load())
                return;
        }
        // The end marker passes the limit: the reader must learn the end.
        if (!s->stop.load())
            (void)s->q->write("\n", 1, 0, true);
    }
}

// A list whose worker runs out of memory ends there: the items after the
// last result are not carried out, and the reader's next request, once it
// has taken those results, is answered with the cause.
void run_list(u32 cmd, void *data, cmder_state_t *state)
{
    auto *s = static_cast<mfile_session_t *>(state->user);
    pl_why_t why;
    if (pl_worker_edge("the list's worker", &why, [&] { run_list_body(s, cmd, data, state); }))
        return;
    s->why = why;
    s->failed.store(1, std::memory_order_release);
    (void)s->q->write("\n", 1, 0, true);
}

void cmder_msg_func(u32 cmd, void *data, cmder_state_t *state)
{
    os_file_set_wait_check(worker_wait_check, state->user);
    run_list(cmd, data, state);
    os_file_set_wait_check(nullptr, nullptr);
}

void destroy(mfile_session_t *s)
{
    if (s == nullptr)
        return;
    if (s->worker != nullptr) {
        // Nobody reads any more: results are dropped, posted lists may finish
        // within the close wait; after it the running list stops at its next
        // result and the rest is dropped. A wait on a file that may never
        // answer serves nobody now.
        s->closing.store(1);
        s->q->discard();
        if (cmder_wait_idle(s->worker, (i32)s->lim.close_wait_ms, nullptr) != 0)
            LOGW("lists still running after %u ms: stopped\n", s->lim.close_wait_ms);
        s->stop.store(1);
        s->q->stop();
        cmder_exit(s->worker);
        s->worker = nullptr;
    }
    delete s;
}

} // namespace
} // namespace mfile

using namespace mfile;

mfile_session_t *libmfile_open(const mfile_options_t *opt, const rdir_access_t *acc, verror_t *err)
{
    verror_clear(err);
    rdir_limits_t lim;
    rdir_limits_get(&lim);
    if (opt == nullptr || acc == nullptr || acc->check == nullptr || acc->open == nullptr ||
        acc->mode_ok == nullptr || acc->owner_ok == nullptr || acc->xattr_ok == nullptr ||
        acc->link_ok == nullptr) {
        VERROR_SET(err, VERR_INVALID_PARAMETER, "invalid argument");
        return nullptr;
    }
    // The buffer is sized by the client: bounded before it is had.
    if (opt->buf_size <= 4 || (u32)opt->buf_size > lim.mfile_buf_max) {
        VERROR_SET(err, VERR_INVALID_PARAMETER, "buffer size %d outside 5..%u", opt->buf_size,
                   lim.mfile_buf_max);
        return nullptr;
    }
    mfile_session_t *s = pl_nothrow<mfile_session_t *>(nullptr, [&] {
        auto *n = new mfile_session_t;
        n->opt = *opt;
        n->acc = *acc;
        n->lim = lim;
        n->buf.resize((size_t)opt->buf_size);
        n->q = std::make_unique<rdir::msg_queue>(std::max<u64>(lim.queue_bytes, 4096));
        n->mem =
            std::make_unique<rdir::tally>(acc->user != nullptr ? acc->user : "", acc->admin != 0);
        n->wait_ms = opt->wait_ms > 0 ? (u32)opt->wait_ms : RDIR_WAIT_DEF;
        n->wait_ms = std::min(n->wait_ms, lim.read_wait_max_ms);
        return n;
    });
    if (s == nullptr) {
        VERROR_SET(err, VERR_NO_MEMORY,
                   "no memory for a multi-file session (its buffer of %u bytes)",
                   (u32)opt->buf_size);
        return nullptr;
    }
    cmder_param_t cp{};
    cp.user = s;
    cp.name = "mfile_cmder";
    cp.timer_interval_ms = 1000;
    cp.queue_limit = 1024;
    cp.msg_proc = cmder_msg_func;
    errno = 0;
    s->worker = cmder_init(&cp);
    if (s->worker == nullptr || cmder_wait_ready(s->worker, 5000) != 0) {
        const int e = s->worker == nullptr && errno != 0 ? errno : EAGAIN;
        VERROR_SET(err, VERR_NO_MEMORY, "cannot start the multi-file worker: %s",
                   strerrordesc_np(e) != nullptr ? strerrordesc_np(e) : "no thread");
        if (s->worker != nullptr) {
            cmder_exit(s->worker);
            s->worker = nullptr;
        }
        delete s;
        return nullptr;
    }
    return s;
}

int libmfile_close(mfile_session_t *s)
{
    destroy(s);
    return 0;
}

int libmfile_call_cmd(mfile_session_t *s, u32 cmd, const char *base, const char *link_dir,
                      const char *list)
{
    return libmfile_call_cmd2(s, cmd, base, link_dir, list,
                              list != nullptr ? (u32)strlen(list) : 0);
}

int libmfile_call_cmd2(mfile_session_t *s, u32 cmd, const char *base, const char *link_dir,
                       const char *list, u32 list_len)
{
    const int r = pl_nothrow((int)VERR_NO_MEMORY, [&] {
        std::string msg = base != nullptr ? base : "";
        msg.push_back('\0');
        msg += link_dir != nullptr ? link_dir : "";
        msg.push_back('\0');
        if (list != nullptr)
            msg.append(list, list_len);
        msg.push_back('\0');
        return cmder_post_msg(s->worker, cmd, msg.data(), (u32)msg.size(), nullptr, 1000);
    });
    // The list's copy could not be had (-4: the worker's): the answer says so.
    if (r == VERR_NO_MEMORY || r == -4)
        return VERR_NO_MEMORY;
    if (r != 0) {
        LOGE("cmder_post_msg3 failed\n");
        return -1;
    }
    return 0;
}

int libmfile_get_list_ret(mfile_session_t *s, char *out, u32 size, const char *label)
{
    if (s == nullptr || out == nullptr || size == 0)
        return VERR_BUFFER_OVERFLOW;
    const u64 start = os_clock_ms();
    i64 wait = 0;
    auto marker = [](std::string_view m) { return m.size() == 1 && m[0] == '\n'; };
    for (;;) {
        // A list that failed queued its results before it said so: once
        // they are taken, nothing more of it comes.
        const bool failing = s->failed.load(std::memory_order_acquire) != 0;
        bool ended = false;
        int n = s->q->read(out, size, failing ? 0 : wait, marker, &ended);
        if (n < 0)
            return VERR_BUFFER_OVERFLOW;
        if (failing && (n == 0 || (ended && n == 1))) {
            s->told = s->why;
            s->failed.store(0, std::memory_order_relaxed);
            return s->told.status;
        }
        if (n == 0) {
            const u64 now = os_clock_ms();
            if (now - start >= s->wait_ms) {
                std::shared_ptr<const std::string> base;
                {
                    std::lock_guard<std::mutex> g(s->base_mu);
                    base = s->shown_base;
                }
                LOGD("[%s] [%s] readlist timeout=%u\n", base ? base->c_str() : "",
                     label ? label : "", s->wait_ms);
                return 0;
            }
            wait = std::min<i64>(500, (i64)(s->wait_ms - (now - start)));
            continue;
        }
        if (!ended)
            return n;
        n -= 1; // the marker is not handed out
        if (n == 0)
            continue;
        out[n] = '\0';
        return n;
    }
}

const char *libmfile_why(const mfile_session_t *s)
{
    return s->told.text;
}

int mfile_parse_open_text(char *text, mfile_options_t *out)
{
    i32 size = 0, wait = 0, rm = 1;
    u32 uid = NO_ID, gid = NO_ID, fmode = 0x1A4, dmode = 0x1ED;
    errno = 0;
    const int r = str_scanf_sep_val(text, "\t", 0, "int|int|int|x32|x32|x32|x32", &size, &wait, &rm,
                                    &uid, &gid, &fmode, &dmode);
    // No memory to read it: errno says so to the caller.
    if (r < 0 && errno == ENOMEM)
        return -1;
    if (r < 2) {
        LOGE("ret=%d error: ret<2\n", r);
        return -1;
    }
    *out = {size,
            wait,
            r > 2 ? rm : 1,
            r > 3 ? uid : NO_ID,
            r > 4 ? gid : NO_ID,
            r > 5 ? fmode : 0x1A4u,
            r > 6 ? dmode : 0x1EDu};
    return r;
}

int mfile_parse_list_text(char *text, u32 len, u32 cmd, mfile_list_text_t *out)
{
    *out = {};
    // The text ends at its NUL or at len.
    const size_t n = strnlen(text, len);
    text[n < len ? n : (len > 0 ? len - 1 : 0)] = '\0';
    char *tab = strchr(text, '\t');
    if (tab == nullptr)
        return -1;
    *tab = '\0';
    out->list = tab + 1;
    u32 llen = 0;
    str_unescape_cstr(out->list, &llen);
    out->list_len = llen > 0 ? llen - 1 : 0;
    if (tab == text)
        return 0;
    u32 blen = 0;
    str_unescape_cstr(text, &blen);
    out->base = text;
    if (cmd == MFILE_CMD_HARDLINK) {
        // Escaped once more: the base folder, a NUL, the link folder.
        str_unescape_cstr(text, &blen);
        const size_t first = strlen(text);
        out->link_dir = (blen > 0 && first + 1 < blen) ? text + first + 1 : nullptr;
    }
    return 0;
}
