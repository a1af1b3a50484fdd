// ioctl2 queries of the server's file system: statistics, link targets,
// extended attributes, client-kept current directories, the file-creation
// mask, a file's CRC-32 and the position of a directory handle. Each takes
// a text argument and answers into the dispatcher's output buffer.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_ns.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_vfile.h"
#include "libkpmo/wire/sd_codes.h"
#include "liblog/log.h"
#include "libpal/basic/pl_time.h"
#include "libpal/hash/crc.h"
#include "libpal/os/os_cmd.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_path_open.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "sd_ioctl2_ops.h"
#include "sd_ioctl_int.h"

namespace
{

constexpr u32 XATTR_NAMES_MAX = 0x10000; // the system's own limit of a name list
constexpr u32 UMASK_MAX = 0777;

using sd_ioctl::sys_fail;
using sd_ioctl::tracing;

// The clock is read only when tracing is on.
struct op_clock {
    bool on;
    u64 t;
    char text[64];

    explicit op_clock(const sd_ctx_t *ctx) : on(tracing(ctx)), t(on ? os_clock_ms() : 0), text() {}

    // The trace level of the outcome; time() then reads the elapsed time.
    int level(bool failed) { return log_level_by_elapsed(on, failed, &t, LOG_DBG, LOG_VERB); }

    const char *time() { return on ? str_fmt_ms(t, text, sizeof(text)) : "N/A"; }
};

// The argument text: the data up to its NUL or its end.
bool text_of(sd_ctx_t *ctx, const u8 *data, u32 len, std::string &out)
{
    try {
        const char *p = reinterpret_cast<const char *>(data);
        out.assign(p != nullptr ? p : "", p != nullptr ? strnlen(p, len) : 0);
        return true;
    } catch (const std::bad_alloc &) {
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, nullptr);
        return false;
    }
}

// Two fields split at the first tab.
bool two_fields(sd_ctx_t *ctx, const u8 *data, u32 len, std::string &a, std::string &b)
{
    std::string text;
    if (!text_of(ctx, data, len, text))
        return false;
    const size_t tab = text.find('\t');
    if (tab == std::string::npos) {
        LOGE("error param\n");
        return false;
    }
    try {
        a = text.substr(0, tab);
        b = text.substr(tab + 1);
    } catch (const std::bad_alloc &) {
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, nullptr);
        return false;
    }
    return true;
}

// The object the check judged, without following a final link. -1 with
// *refused set when the rules said no (no trace line then).
int open_judged(sd_ctx_t *ctx, const char *path, u32 chk, int flags, bool *refused)
{
    char canon[SD_PATH_MAX] = "";
    const int fd = sd_path_open(ctx, path, chk, flags, 0, canon, sizeof(canon), &ctx->err);
    *refused = fd < 0 && canon[0] == '\0';
    return fd;
}

// The request's path, judged and opened (O_PATH): false when refused; else
// fd is the descriptor, or -1 with the open's error recorded.
bool path_open(sd_ctx_t *ctx, const u8 *data, u32 len, u32 chk, std::string &path, int &fd)
{
    if (!text_of(ctx, data, len, path))
        return false;
    bool refused = false;
    fd = open_judged(ctx, path.c_str(), chk, O_PATH, &refused);
    return !refused;
}

} // namespace

int srv_statvfs(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    op_clock clk(ctx);
    std::string path;
    int fd = -1;
    // The figures of the mount that holds the judged object itself.
    if (!path_open(ctx, in->data, in->len, SD_CHK_READ, path, fd))
        return -1;
    int r = -1;
    if (fd >= 0) {
        struct statvfs sv;
        if (fstatvfs(fd, &sv) == 0) {
            os_statvfs_t st = {};
            os_statfs_from_sys(&sv, &st);
            sd_ioctl2_text(out, "%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu",
                           (unsigned long long)st.bsize, (unsigned long long)st.frsize,
                           (unsigned long long)st.blocks, (unsigned long long)st.bfree,
                           (unsigned long long)st.bavail, (unsigned long long)st.files,
                           (unsigned long long)st.ffree, (unsigned long long)st.favail,
                           (unsigned long long)st.fsid, (unsigned long long)st.flag,
                           (unsigned long long)st.namemax);
            r = 0;
        } else {
            sys_fail(ctx, errno);
        }
        close(fd);
    }
    LOG_X(clk.level(r != 0), "path=[%s] time=[%s] eno=%d [%s]\n", path.c_str(), clk.time(),
          (int)ctx->err.code, verror_msg(&ctx->err));
    return r;
}

int srv_readlink(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    op_clock clk(ctx);
    std::string path;
    int fd = -1;
    if (!path_open(ctx, in->data, in->len, SD_CHK_READ | SD_CHK_NOFOLLOW, path, fd))
        return -1;
    char target[SD_PATH_MAX + 1] = "";
    int r = -1;
    if (fd >= 0) {
        struct stat sb;
        ssize_t n = -1;
        errno = 0;
        if (fstat(fd, &sb) == 0 && !S_ISLNK(sb.st_mode))
            errno = EINVAL; // not a link
        else if (errno == 0)
            n = readlinkat(fd, "", target, SD_PATH_MAX);
        if (n >= 0) {
            target[n] = '\0';
            // At most cap - 1 bytes: a longer target is cut.
            const u32 room = out->buf != nullptr && out->cap != 0 ? out->cap - 1 : 0;
            const u32 take = (u32)n < room ? (u32)n : room;
            if (take != 0)
                memcpy(out->buf, target, take);
            if (out->buf != nullptr)
                out->buf[take] = '\0';
            sd_ns_wrote(out, take);
            r = 0;
        } else {
            sys_fail(ctx, errno);
        }
        close(fd);
    }
    LOG_X(clk.level(r != 0), "[%s] o=[%s] time=[%s] eno=%d [%s]\n", path.c_str(), target,
          clk.time(), (int)ctx->err.code, verror_msg(&ctx->err));
    return r;
}

namespace
{

// A missing attribute or a file system without them is routine for
// listings: err only when tracing.
int xattr_level(op_clock &clk, const sd_ctx_t *ctx, bool failed)
{
    const int level = clk.level(failed);
    if (failed && !clk.on && (ctx->err.code == VERR_NOT_SUPPORTED || ctx->err.code == VERR_NO_DATA))
        return LOG_VERB;
    return level;
}

// The path and the attribute name of a request, judged both, and the path
// opened without following a final link: false when refused; else fd is
// the descriptor, or -1 with the open's error recorded.
bool xattr_open(sd_ctx_t *ctx, const u8 *data, u32 len, u32 chk, std::string &path,
                std::string &name, int &fd)
{
    if (!two_fields(ctx, data, len, path, name))
        return false;
    bool refused = false;
    fd = open_judged(ctx, path.c_str(), chk | SD_CHK_NOFOLLOW, O_PATH, &refused);
    if (refused)
        return false;
    if (!check_xattr_allowed(ctx, name.c_str(), &ctx->err)) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    return true;
}

} // namespace

int srv_llsxattr(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    op_clock clk(ctx);
    std::string path;
    int fd = -1;
    // The names of a final link itself, reached through its descriptor.
    if (!path_open(ctx, in->data, in->len, SD_CHK_READ | SD_CHK_NOFOLLOW, path, fd))
        return -1;
    int r = -1;
    if (fd >= 0) {
        std::unique_ptr<char[]> names(new (std::nothrow) char[XATTR_NAMES_MAX]);
        char by_fd[32];
        errno = 0;
        const ssize_t n = names == nullptr ? -1
                                           : listxattr(os_fd_path(fd, by_fd, sizeof by_fd),
                                                       names.get(), XATTR_NAMES_MAX);
        if (n < 0) {
            sys_fail(ctx, names == nullptr ? ENOMEM : errno);
        } else {
            // Names the user may not read are not shown either.
            u32 used = 0;
            bool fits = true;
            for (ssize_t i = 0; i < n;) {
                const char *name = names.get() + i;
                const u32 nlen = (u32)strnlen(name, (size_t)(n - i));
                i += nlen + 1;
                verror_t quiet = {};
                if (!check_xattr_allowed(ctx, name, &quiet))
                    continue;
                if (out->buf == nullptr)
                    continue;
                if (used + nlen + 1 > out->cap) {
                    fits = false;
                    break;
                }
                memcpy(out->buf + used, name, nlen);
                out->buf[used + nlen] = '\0';
                used += nlen + 1;
            }
            if (!fits) {
                sys_fail(ctx, ERANGE);
            } else {
                sd_ns_wrote(out, used);
                r = 0;
            }
        }
        close(fd);
    }
    LOG_X(xattr_level(clk, ctx, r != 0), "[%s] time=[%s] eno=%d [%s]\n", path.c_str(), clk.time(),
          (int)ctx->err.code, verror_msg(&ctx->err));
    return r;
}

int srv_lgetxattr(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    op_clock clk(ctx);
    std::string path, name;
    int fd = -1;
    if (!xattr_open(ctx, in->data, in->len, SD_CHK_READ, path, name, fd))
        return -1;
    int r = -1;
    if (fd >= 0) {
        char by_fd[32];
        errno = 0;
        // Without a buffer the call only measures: nothing is written.
        const ssize_t n = getxattr(os_fd_path(fd, by_fd, sizeof by_fd), name.c_str(), out->buf,
                                   out->buf != nullptr ? out->cap : 0);
        if (n < 0) {
            sys_fail(ctx, errno);
        } else {
            sd_ns_wrote(out, out->buf != nullptr ? (u32)n : 0);
            r = 0;
        }
        close(fd);
    }
    LOG_X(xattr_level(clk, ctx, r != 0), "[%s] attr=[%s] time=[%s] eno=%d [%s]\n", path.c_str(),
          name.c_str(), clk.time(), (int)ctx->err.code, verror_msg(&ctx->err));
    return r;
}

int srv_lrmxattr(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    op_clock clk(ctx);
    std::string path, name;
    int fd = -1;
    if (!xattr_open(ctx, in->data, in->len, SD_CHK_WRITE, path, name, fd))
        return -1;
    int r = -1;
    if (fd >= 0) {
        char by_fd[32];
        errno = 0;
        if (removexattr(os_fd_path(fd, by_fd, sizeof by_fd), name.c_str()) == 0)
            r = 0;
        else
            sys_fail(ctx, errno);
        close(fd);
    }
    LOG_X(clk.level(r != 0), "[%s] attr=[%s] time=[%s] eno=%d [%s]\n", path.c_str(), name.c_str(),
          clk.time(), (int)ctx->err.code, verror_msg(&ctx->err));
    return r;
}

namespace
{

// A resolved directory is judged as given (it is clean already).
bool judged(sd_ctx_t *ctx, const char *path)
{
    char canon[SD_PATH_MAX];
    return check_rule_allowed(ctx, path, SD_CHK_READ | SD_CHK_AS_GIVEN, canon, sizeof canon) != 0;
}

// The client's folder moved to the judged target: a folder is kept, the
// folder of any other object, with a final '/'. What the target is, is
// read from the judged object itself, opened without following a link.
// 0, or -1 with errno ("Path not found." for a missing target), dir kept.
int enter_dir(sd_ctx_t *ctx, const char *target, char *dir, u32 size)
{
    std::string next(target);
    if (next != "/") {
        char canon[SD_PATH_MAX];
        verror_t err{};
        const int fd = sd_path_open(ctx, target, SD_CHK_READ | SD_CHK_AS_GIVEN, O_PATH, 0, canon,
                                    sizeof canon, &err);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0)
                close(fd);
            os_set_errno_from_verr(VERR_PATH_NOT_FOUND);
            return -1;
        }
        close(fd);
        if (!S_ISDIR(st.st_mode))
            next = next.substr(0, next.rfind('/') + 1);
        if (next.empty() || next.back() != '/')
            next += '/';
    }
    if (next.size() >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(dir, next.c_str(), next.size() + 1);
    return 0;
}

} // namespace

int srv_cdir_mt(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    op_clock clk(ctx);
    std::string cur, path;
    if (!two_fields(ctx, in->data, in->len, cur, path))
        return -1;
    char dir[SD_PATH_MAX] = "";
    char target[SD_PATH_MAX] = "";
    int r = -1;
    const bool fits = cur.size() < sizeof dir;
    if (fits)
        memcpy(dir, cur.c_str(), cur.size() + 1);
    errno = 0;
    if (!fits) {
        sys_fail(ctx, ENAMETOOLONG);
    } else if (realpath_mt(dir, path.c_str(), target, sizeof target) == nullptr ||
               target[0] != '/') {
        // Only an absolute directory is judged and looked at alike: a
        // relative one would be judged from the root and looked up from
        // the process's own folder.
        sys_fail(ctx, ENOENT);
    } else if (!judged(ctx, target)) {
        // Judged before its existence is looked at: a refused place tells
        // nothing about what is there.
        return -1;
    } else if (enter_dir(ctx, target, dir, sizeof dir) != 0) {
        sys_fail(ctx, errno != 0 ? errno : ENAMETOOLONG);
    } else if (!judged(ctx, dir)) {
        return -1;
    } else {
        sd_ioctl2_text(out, "%s", dir);
        r = 0;
    }
    LOG_X(clk.level(r != 0), "[%s] [%s] o=[%s] time=[%s] eno=%d [%s]\n", cur.c_str(), path.c_str(),
          r == 0 ? dir : "", clk.time(), (int)ctx->err.code, verror_msg(&ctx->err));
    return r;
}

int srv_realpath_mt(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    op_clock clk(ctx);
    std::string cur, path;
    if (!two_fields(ctx, in->data, in->len, cur, path))
        return -1;
    char res[SD_PATH_MAX] = "";
    int r = -1;
    if (realpath_mt(cur.c_str(), path.c_str(), res, sizeof res) == nullptr || res[0] == '\0') {
        sys_fail(ctx, cur.size() + path.size() >= SD_PATH_MAX ? ENAMETOOLONG : EINVAL);
    } else if (!judged(ctx, res)) {
        return -1;
    } else {
        sd_ioctl2_text(out, "%s", res);
        r = 0;
    }
    LOG_X(clk.level(r != 0), "[%s] [%s] o=[%s] time=[%s] eno=%d [%s]\n", cur.c_str(), path.c_str(),
          res, clk.time(), (int)ctx->err.code, verror_msg(&ctx->err));
    return r;
}

int srv_umask(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    // The mask is the session's own (what it creates), set only to a mask
    // the client spelled out.
    std::string text;
    if (!text_of(ctx, in->data, in->len, text))
        return -1;
    const bool hex = !text.empty() && text.size() <= 8 &&
                     text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    const u32 mask = hex ? str_ato32x(text.c_str()) : 0;
    if (!hex || mask > UMASK_MAX) {
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "invalid mask [%.16s]", text.c_str());
        return -1;
    }
    const u32 old = sd_ctx_set_umask(ctx, mask);
    LOG_X(log_level_by_result(tracing(ctx), 0, LOG_DBG, LOG_VERB), "umask 0x%x o=0x%x\n", mask,
          old);
    sd_ioctl2_text(out, "%x", old);
    return 0;
}

int srv_get_crc32(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    op_clock clk(ctx);
    std::string path;
    if (!text_of(ctx, in->data, in->len, path))
        return -1;
    bool refused = false;
    const int fd = open_judged(ctx, path.c_str(), SD_CHK_READ, O_RDONLY, &refused);
    if (refused)
        return -1;
    char text[16] = "";
    int r = -1;
    if (fd >= 0) {
        struct stat sb;
        std::unique_ptr<u8[]> buf;
        errno = 0;
        if (fstat(fd, &sb) != 0) {
            sys_fail(ctx, errno);
        } else if (!S_ISREG(sb.st_mode) && !S_ISBLK(sb.st_mode)) {
            // A character device or a pipe may never end.
            sys_fail(ctx, S_ISDIR(sb.st_mode) ? EISDIR : EINVAL);
        } else if (buf.reset(new (std::nothrow) u8[SD_CRC32_PIECE]); buf == nullptr) {
            sys_fail(ctx, ENOMEM);
        } else {
            u32 crc = 0;
            ssize_t n;
            while ((n = read(fd, buf.get(), SD_CRC32_PIECE)) != 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    break;
                crc = hash_crc32(buf.get(), (u32)n, crc);
            }
            if (n < 0) {
                sys_fail(ctx, errno);
            } else {
                snprintf(text, sizeof text, "%x", crc);
                sd_ioctl2_text(out, "%s", text);
                r = 0;
            }
        }
        close(fd);
    }
    LOG_X(clk.level(r != 0), "[%s] o=[%s] time=[%s] eno=%d [%s]\n", path.c_str(), text, clk.time(),
          (int)ctx->err.code, verror_msg(&ctx->err));
    return r;
}

int srv_seekdir(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    op_clock clk(ctx);
    os_dir_t *dir = vf_get_dir_handle2(ctx, in->fd);
    if (dir == nullptr)
        return -1;
    std::string text;
    if (!text_of(ctx, in->data, in->len, text))
        return -1;
    const u64 index = str_ato64u(text.c_str());
    int r = 0;
    errno = 0;
    if (os_seekdir(dir, index) != 0) {
        sys_fail(ctx, errno);
        r = -1;
    }
    LOG_X(clk.level(r != 0), "fd=0x%zx off=%lld time=[%s] eno=%d [%s]\n", (size_t)in->fd,
          (long long)index, clk.time(), (int)ctx->err.code, verror_msg(&ctx->err));
    return r;
}

int srv_telldir(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    op_clock clk(ctx);
    os_dir_t *dir = vf_get_dir_handle2(ctx, in->fd);
    if (dir == nullptr)
        return -1;
    const u64 pos = os_telldir(dir);
    sd_ioctl2_text(out, "%llu", (unsigned long long)pos);
    LOG_X(clk.level(false), "fd=0x%zx time=[%s] off=%lld\n", (size_t)in->fd, clk.time(),
          (long long)pos);
    return 0;
}
