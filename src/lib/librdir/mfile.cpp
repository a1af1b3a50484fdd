// Multi-file sessions: the worker's list procedures and the result reader.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "liblog/log.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/basic/pl_time.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_path_open.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/path.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_sep_val.h"
#include "libpal/tframe/cmder.h"
#include "librdir/mfile.h"
#include "rdir_internal.h"
#include "rdir_queue_internal.h"

struct mfile_session_t {
    mfile_options_t opt{};
    std::vector<char> buf;
    std::string base; // the worker's; shown_base is its copy for the reader's log
    std::string link_dir;
    std::mutex base_mu;
    std::string shown_base;
    rdir_access_t acc{};
    rdir_limits_t lim{};
    std::unique_ptr<rdir::msg_queue> q;
    cmder_t *worker = nullptr;
    std::atomic<u32> stop{0};
    u32 wait_ms = RDIR_WAIT_DEF;
};

namespace
{

using rdir::CHK_NOFOLLOW;
using rdir::CHK_READ;
using rdir::CHK_WRITE;

constexpr u32 PATH_SIZE = 4096;
constexpr u32 NO_ID = 0xFFFFFFFFu;

// A list stops where the client can no longer take results: the remaining
// items are not carried out.
struct stopped_list {
};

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

void outf(mfile_session_t *s, const char *fmt, ...) PL_PRINTF(2, 3);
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

std::vector<char *> split_items(char *list)
{
    std::vector<char *> items;
    if (list == nullptr || *list == '\0')
        return items;
    char *p = list;
    for (;;) {
        char *nl = strchr(p, '\n');
        if (nl != nullptr)
            *nl = '\0';
        if (*p != '\0')
            items.push_back(p);
        if (nl == nullptr)
            break;
        p = nl + 1;
    }
    return items;
}

u32 perm_mask(const mfile_session_t *s)
{
    return s->acc.admin ? 07777u : 0777u;
}

// Creates the base folder and the folders above it, following no link.
void make_base(mfile_session_t *s)
{
    std::string canon;
    if (judge(s, s->base, CHK_READ | CHK_WRITE, canon) != 0)
        return;
    const std::string child = rdir::join(canon, "x");
    if (os_mkdirs_parent_nofollow(child.c_str()) != 0)
        LOGD("mkdirs [%s] eno=%d error: \n", canon.c_str(), errno);
}

// Parsed items of commands 2 and 3 into an attribute record.
void fill_attr(mfile_session_t *s, os_file_attr_t &a, u32 type, u32 mode, u32 mode2, u64 ct, u64 mt,
               u64 at, u32 uid, u32 gid)
{
    a = {};
    a.type = type;
    a.mode = (mode & S_IFMT) | (mode & perm_mask(s));
    a.mode2 = mode2;
    a.ctime = ct;
    a.mtime = mt;
    a.atime = at;
    a.uid = s->acc.admin ? uid : NO_ID;
    a.gid = s->acc.admin ? gid : NO_ID;
}

// A link's target must be readable for the user: a link may not open a way
// out of the allowed tree.
verr_t judge_link_target(mfile_session_t *s, const std::string &link, const char *target)
{
    if (target == nullptr || *target == '\0')
        return VERR_INVALID_PARAMETER;
    std::string abs = target;
    if (abs[0] != '/') {
        const size_t cut = link.rfind('/');
        abs =
            rdir::join(cut == std::string::npos ? "/" : link.substr(0, cut == 0 ? 1 : cut), target);
    }
    std::string canon;
    return judge(s, abs, CHK_READ, canon);
}

void apply_attr(mfile_session_t *s, int fd, const std::string &canon, const os_file_attr_t &a);

verr_t create_entry(mfile_session_t *s, const std::string &canon, os_file_attr_t &a)
{
    if ((a.type & OS_STAT_TYPE_MASK) == OS_STAT_TYPE_DEV && !s->acc.admin)
        return VERR_PERMISSION_DENIED;
    if (a.type & OS_STAT_TYPE_LINK) {
        const verr_t t = judge_link_target(s, canon, a.link_target);
        if (t != 0)
            return t;
    }
    const u32 kind = a.type & OS_STAT_TYPE_MASK;
    if ((a.type & OS_STAT_TYPE_LINK) == 0 && kind != OS_STAT_TYPE_DIR && kind != OS_STAT_TYPE_DEV) {
        // A plain file is opened without following a link that stands in its
        // place: the judged path is the file written, never a link's target.
        const int fd = os_open_nofollow(canon.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return os_verr_get(errno);
        apply_attr(s, fd, canon, a);
        close(fd);
        return 0;
    }
    std::string zz = canon;
    zz.push_back('\0');
    zz.push_back('\0');
    errno = 0;
    return sys_status(os_create_file_or_dir2(zz.c_str(), &a));
}

// Command 1.
void read_list(mfile_session_t *s, const std::vector<char *> &items)
{
    const i64 room = (i64)s->buf.size() - 4;
    for (char *item : items) {
        char *tab = strchr(item, '\t');
        if (tab == nullptr) {
            LOGE("invalid name_list\n");
            return;
        }
        *tab = '\0';
        char *end = nullptr;
        errno = 0;
        const long long want = strtoll(tab + 1, &end, 10);
        if (errno != 0 || end == tab + 1 || *end != '\0' || want < 0 || want > room) {
            LOGE("invalid name_list\n");
            return;
        }
        std::string canon;
        u32 head = 0;
        u32 n = 0;
        verr_t st = 0;
        char c[PATH_SIZE];
        verror_t err{};
        const std::string path = item_path(s->base, item);
        const int fd = path.empty() ? -1
                                    : s->acc.open(s->acc.arg, path.c_str(), CHK_READ, O_RDONLY, 0,
                                                  c, sizeof c, &err);
        if (fd < 0) {
            st = path.empty() ? VERR_FILENAME_TOO_LONG
                              : (err.code != 0 ? err.code : VERR_OPEN_FAILED);
            head = MFILE_REC_OPEN_FAILED;
        } else {
            char *dst = s->buf.data() + 4;
            while (n < (u64)want) {
                const ssize_t r = pread(fd, dst + n, (size_t)want - n, n);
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
            close(fd);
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
void mkdir_list(mfile_session_t *s, const std::vector<char *> &items)
{
    make_base(s);
    for (char *item : items) {
        char *name = nullptr;
        u32 type = 0, mode = 0, mode2 = 0, uid = 0, gid = 0;
        u64 ct = 0, mt = 0, at = 0;
        const int r = str_scanf_sep_val(item, "\t", 0, "str|x32|x32|x32|x64|x64|x64|u32|u32", &name,
                                        &type, &mode, &mode2, &ct, &mt, &at, &uid, &gid);
        if (r != 9) {
            LOGE("ret=%d error: ret!=9\n", r);
            return;
        }
        std::string canon;
        verr_t st = judge(s, item_path(s->base, name), CHK_READ | CHK_WRITE | CHK_NOFOLLOW, canon);
        if (st == 0) {
            os_file_attr_t a;
            fill_attr(s, a, type, mode, mode2, ct, mt, at, uid, gid);
            char empty[1] = "";
            a.link_target = empty;
            st = create_entry(s, canon, a);
            if (st != 0)
                LOGD("mkdirs %s eno=%d error: \n", canon.c_str(), errno);
        }
        outf(s, "%d\t", st);
    }
}

void apply_attr(mfile_session_t *s, int fd, const std::string &canon, const os_file_attr_t &a)
{
    bool ok = true;
    if (a.uid != NO_ID || a.gid != NO_ID)
        ok = fchown(fd, a.uid, a.gid) == 0 && ok;
    ok = fchmod(fd, a.mode & perm_mask(s)) == 0 && ok;
    struct timespec ts[2] = {{(time_t)a.atime, 0}, {(time_t)a.mtime, 0}};
    ok = futimens(fd, ts) == 0 && ok;
    if (!ok)
        LOGD("[%s] set_stat err: \n", canon.c_str());
}

// Command 3.
void write_list(mfile_session_t *s, const std::vector<char *> &items)
{
    make_base(s);
    for (char *item : items) {
        char *name = nullptr, *data = nullptr, *target = nullptr;
        u32 type = 0, mode = 0, mode2 = 0, uid = 0, gid = 0;
        u64 ct = 0, mt = 0, at = 0;
        const int r =
            str_scanf_sep_val(item, "\t", 0, "str|str|x32|x32|x32|x64|x64|x64|u32|u32|str", &name,
                              &data, &type, &mode, &mode2, &ct, &mt, &at, &uid, &gid, &target);
        if (r != 11) {
            LOGE("ret=%d error: ret!=11\n", r);
            return;
        }
        os_file_attr_t a;
        fill_attr(s, a, type, mode, mode2, ct, mt, at, uid, gid);
        const std::string path = item_path(s->base, name);
        std::string canon;
        if (*data == '\0') {
            str_unescape_cstr(target, nullptr);
            a.link_target = target;
            verr_t st = judge(s, path, CHK_READ | CHK_WRITE | CHK_NOFOLLOW, canon);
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
        char c[PATH_SIZE];
        verror_t err{};
        const u32 cmode = 0644;
        int fd = path.empty() ? -1
                              : s->acc.open(s->acc.arg, path.c_str(), CHK_READ | CHK_WRITE,
                                            O_WRONLY | O_CREAT | O_TRUNC, cmode, c, sizeof c, &err);
        if (fd < 0 && errno == ENOENT && c[0] != '\0' && os_mkdirs_parent_nofollow(c) == 0)
            fd = s->acc.open(s->acc.arg, path.c_str(), CHK_READ | CHK_WRITE,
                             O_WRONLY | O_CREAT | O_TRUNC, cmode, c, sizeof c, &err);
        if (fd < 0) {
            const verr_t st = path.empty() ? VERR_FILENAME_TOO_LONG
                                           : (err.code != 0 ? err.code : VERR_OPEN_FAILED);
            LOGD("o_open [%s] eno=%d error: \n", path.c_str(), st);
            outf(s, "1\t%d\n", st);
            continue;
        }
        u32 done = 0;
        verr_t st = 0;
        while (done < (u32)n) {
            const ssize_t w = write(fd, s->buf.data() + done, (size_t)n - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                st = os_verr_get(w < 0 ? errno : ENOSPC);
                LOGE("o_write [%s] eno=%d error: \n", c, errno);
                break;
            }
            done += (u32)w;
        }
        if (st == 0)
            apply_attr(s, fd, c, a);
        // Closed on every path: a failed write must not leak the descriptor.
        close(fd);
        if (st != 0)
            outf(s, "2\t%d\n", st);
        else
            outf(s, "0\t%u\n", done);
    }
}

verr_t remove_one(mfile_session_t *s, const std::string &path)
{
    std::string canon;
    verr_t st = judge(s, path, CHK_READ | CHK_WRITE | CHK_NOFOLLOW, canon);
    if (st != 0)
        return st;
    std::string zz = canon;
    zz.push_back('\0');
    zz.push_back('\0');
    errno = 0;
    return sys_status(os_remove_zz(zz.c_str(), (u32)s->opt.remove_flag, 1));
}

// Command 4.
void remove_list(mfile_session_t *s, const std::vector<char *> &items)
{
    for (char *item : items)
        outf(s, "%d\t", remove_one(s, item_path(s->base, item)));
}

// Command 5: the plain entries of the base folder, each judged, removed by
// name inside the opened folder.
void clean_dir(mfile_session_t *s)
{
    char c[PATH_SIZE];
    verror_t err{};
    const int fd = s->acc.open(s->acc.arg, s->base.c_str(), CHK_READ | CHK_WRITE,
                               O_RDONLY | O_DIRECTORY, 0, c, sizeof c, &err);
    if (fd < 0) {
        outf(s, "D\t%d\t$", err.code != 0 ? err.code : VERR_OPEN_FAILED);
        return;
    }
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        const verr_t st = os_verr_get(errno);
        close(fd);
        outf(s, "D\t%d\t$", st);
        return;
    }
    std::unique_ptr<DIR, int (*)(DIR *)> guard(d, closedir);
    out(s, "F\t", 2);
    const std::string folder = c;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;
        std::string canon;
        verr_t r =
            judge(s, rdir::join(folder, e->d_name), CHK_READ | CHK_WRITE | CHK_NOFOLLOW, canon);
        if (r == 0 && unlinkat(dirfd(d), e->d_name, 0) != 0)
            r = os_verr_get(errno);
        outf(s, "%d\t", r);
    }
    out(s, "$", 1);
}

// Removes path and everything below it. Every entry is judged before it is
// removed, links are removed as links, and a folder is entered by a
// descriptor opened without following links: an entry the rules keep stays
// (and so does every folder above it).
verr_t remove_tree(mfile_session_t *s, int parent, const std::string &path, const char *name,
                   u32 depth)
{
    std::string canon;
    verr_t st = judge(s, path, CHK_READ | CHK_WRITE | CHK_NOFOLLOW, canon);
    if (st != 0)
        return st;
    struct stat sb;
    if (fstatat(parent, name, &sb, AT_SYMLINK_NOFOLLOW) != 0)
        return os_verr_get(errno);
    if (!S_ISDIR(sb.st_mode))
        return unlinkat(parent, name, 0) == 0 ? 0 : os_verr_get(errno);
    if (depth > s->lim.max_depth)
        return VERR_OUT_OF_RANGE;
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return os_verr_get(errno);
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return os_verr_get(errno);
    }
    verr_t first = 0;
    {
        std::unique_ptr<DIR, int (*)(DIR *)> guard(d, closedir);
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        for (const std::string &n : names) {
            if (s->stop.load(std::memory_order_relaxed))
                return VERR_CANCELLED;
            const verr_t r =
                remove_tree(s, dirfd(d), rdir::join(path, n.c_str()), n.c_str(), depth + 1);
            if (r != 0 && first == 0)
                first = r;
        }
    }
    if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && first == 0)
        first = os_verr_get(errno);
    return first;
}

verr_t remove_tree_at(mfile_session_t *s, const std::string &path)
{
    std::string canon;
    verr_t st = judge(s, path, CHK_READ | CHK_WRITE | CHK_NOFOLLOW, canon);
    if (st != 0)
        return st;
    const size_t cut = canon.rfind('/');
    if (cut == std::string::npos || cut + 1 >= canon.size())
        return VERR_INVALID_PARAMETER;
    const std::string parent = cut == 0 ? "/" : canon.substr(0, cut);
    const int pfd = os_open_nofollow(parent.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (pfd < 0)
        return os_verr_get(errno);
    st = remove_tree(s, pfd, canon, canon.c_str() + cut + 1, 0);
    close(pfd);
    return st;
}

// Command 8.
void sync_list(mfile_session_t *s, const std::vector<char *> &items)
{
    for (char *item : items) {
        if (strlen(item) < 2) {
            LOGE("cmd=%c invalid\n", item[0]);
            return;
        }
        const char letter = item[0];
        const std::string path = item_path(s->base, item + 2);
        verr_t st = 0;
        if (letter == 'D') {
            st = path.empty() ? VERR_FILENAME_TOO_LONG : remove_tree_at(s, path);
        } else if (letter == 'F') {
            st = remove_one(s, path);
        } else if (letter == 'C') {
            std::string canon;
            st = judge(s, path, CHK_READ | CHK_WRITE, canon);
            if (st == 0) {
                errno = 0;
                st = sys_status(os_mkdir_ex(canon.c_str(), s->opt.dir_mode & perm_mask(s),
                                            s->acc.admin ? s->opt.uid : NO_ID,
                                            s->acc.admin ? s->opt.gid : NO_ID));
            }
        } else {
            LOGE("cmd=%c invalid\n", letter);
            return;
        }
        outf(s, "%d\t", st);
    }
}

// Command 9.
void hardlink_list(mfile_session_t *s, const std::vector<char *> &items)
{
    const std::string new_folder =
        s->link_dir.empty() ? s->base : item_path(s->base, s->link_dir.c_str());
    for (char *item : items) {
        char *tab = strchr(item, '\t');
        if (tab == nullptr) {
            LOGE("invalid name_list\n");
            return;
        }
        *tab = '\0';
        std::string new_canon, old_canon;
        verr_t st =
            judge(s, item_path(new_folder, item), CHK_READ | CHK_WRITE | CHK_NOFOLLOW, new_canon);
        // The existing file must be readable: a link is another way to it.
        if (st == 0)
            st = judge(s, item_path(s->base, tab + 1), CHK_READ | CHK_NOFOLLOW, old_canon);
        if (st == 0) {
            if (unlink(new_canon.c_str()) != 0 && errno != ENOENT)
                LOGD("remove [%s] error: \n", new_canon.c_str());
            if (linkat(AT_FDCWD, old_canon.c_str(), AT_FDCWD, new_canon.c_str(), 0) != 0) {
                st = os_verr_get(errno);
                LOGD("link [%s] <- [%s] eno=%d error: \n", old_canon.c_str(), new_canon.c_str(),
                     errno);
            }
        }
        outf(s, "%d\t", st);
    }
}

void msg_proc(u32 cmd, void *data, cmder_state_t *state)
{
    auto *s = static_cast<mfile_session_t *>(state->user);
    // Message: base, NUL, link folder, NUL, list, NUL.
    const char *p = static_cast<const char *>(data);
    const char *end = p + state->len;
    const char *parts[3] = {"", "", ""};
    for (int i = 0; i < 3 && p != nullptr && p < end; i++) {
        parts[i] = p;
        const void *nul = memchr(p, '\0', (size_t)(end - p));
        p = nul != nullptr ? static_cast<const char *>(nul) + 1 : nullptr;
    }
    try {
        if (*parts[0] != '\0') {
            s->base = parts[0];
            s->link_dir = parts[1];
            std::lock_guard<std::mutex> g(s->base_mu);
            s->shown_base = s->base;
        }
        std::string list = parts[2];
        std::vector<char *> items = split_items(list.data());
        try {
            switch (cmd) {
            case MFILE_CMD_READ:
                read_list(s, items);
                break;
            case MFILE_CMD_MKDIRS:
                mkdir_list(s, items);
                break;
            case MFILE_CMD_WRITE:
                write_list(s, items);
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
                hardlink_list(s, items);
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
    } catch (const std::bad_alloc &) {
        LOGE("no memory for list cmd=%u\n", cmd);
        (void)s->q->write("\n", 1, 0, true);
    }
}

void destroy(mfile_session_t *s)
{
    if (s == nullptr)
        return;
    if (s->worker != nullptr) {
        // Nobody reads any more: results are dropped, posted lists may finish
        // within the close wait; after it the running list stops at its next
        // result and the rest is dropped.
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

mfile_session_t *libmfile_open(const mfile_options_t *opt, const rdir_access_t *acc, verror_t *err)
{
    verror_clear(err);
    rdir_limits_t lim;
    rdir_limits_get(&lim);
    if (opt == nullptr || acc == nullptr || acc->check == nullptr || acc->open == nullptr) {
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
        n->wait_ms = opt->wait_ms > 0 ? (u32)opt->wait_ms : RDIR_WAIT_DEF;
        n->wait_ms = std::min(n->wait_ms, lim.read_wait_max_ms);
        return n;
    });
    if (s == nullptr) {
        LOGE("max_mfile_size=%u alloc failed\n", (u32)opt->buf_size);
        VERROR_SET(err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    cmder_param_t cp{};
    cp.user = s;
    cp.name = "mfile_cmder";
    cp.timer_interval_ms = 1000;
    cp.queue_limit = 1024;
    cp.msg_proc = msg_proc;
    s->worker = cmder_init(&cp);
    if (s->worker == nullptr || cmder_wait_ready(s->worker, 5000) != 0) {
        VERROR_SET(err, VERR_NO_MEMORY, "cannot start the multi-file worker");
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
    const int r = pl_nothrow(-1, [&] {
        std::string msg = base != nullptr ? base : "";
        msg.push_back('\0');
        msg += link_dir != nullptr ? link_dir : "";
        msg.push_back('\0');
        msg += list != nullptr ? list : "";
        msg.push_back('\0');
        return cmder_post_msg(s->worker, cmd, msg.data(), (u32)msg.size(), nullptr, 1000);
    });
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
    auto marker = [](const std::string &m) { return m.size() == 1 && m[0] == '\n'; };
    for (;;) {
        bool ended = false;
        int n = s->q->read(out, size, wait, marker, &ended);
        if (n < 0)
            return VERR_BUFFER_OVERFLOW;
        if (n == 0) {
            const u64 now = os_clock_ms();
            if (now - start >= s->wait_ms) {
                std::lock_guard<std::mutex> g(s->base_mu);
                LOGD("[%s] [%s] readlist timeout=%u\n", s->shown_base.c_str(), label ? label : "",
                     s->wait_ms);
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

int mfile_parse_open_text(char *text, mfile_options_t *out)
{
    i32 size = 0, wait = 0, rm = 1;
    u32 uid = NO_ID, gid = NO_ID, fmode = 0x1A4, dmode = 0x1ED;
    const int r = str_scanf_sep_val(text, "\t", 0, "int|int|int|x32|x32|x32|x32", &size, &wait, &rm,
                                    &uid, &gid, &fmode, &dmode);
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
    str_unescape_cstr(out->list, nullptr);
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
