// Path commands of the stat family, statfs and lsetxattr, the shared stat
// reply and the attribute text. Every path is checked by the access rules
// and the canonical path they hand back is the one acted on.
#include "libkpmo/cmd_file/sd_stat.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <charconv>

#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/cmd_file/sd_open.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_server.h"
#include "liblog/log.h"
#include "libpack/zcomp.h"
#include "libpal/basic/pl_time.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/os/os_path_open.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/os_xattr.h"
#include "libpal/string/str_sep_val.h"

namespace
{

// The session's error record from the failed system call's errno.
void set_os_error(sd_ctx_t *ctx)
{
    const int e = errno;
    VERROR_SET(&ctx->err, os_verr_get(e), "%s", os_strerror(e));
}

// The session's compressor; one never chosen unpacks plain data.
zcomp_t *session_zc(sd_ctx_t *ctx)
{
    zcomp_t *zc = &ctx->zc;
    if (zc->obj == nullptr && zcomp_open_ex(zc) != 0)
        return nullptr;
    return zc;
}

// The count of fields of an attribute text when every one of them is a
// whole number of its type in range, else -1. The field reader would read
// past a ninth field unseen and turn a bad number into 0, and a mode or
// owner of 0 is not a harmless default.
int attr_text_check(const char *text)
{
    static const struct {
        int base;
        bool is_signed;
        u64 max;
    } types[] = {{10, true, 0x7fffffff},  {16, false, 0xffffffff}, {16, false, 0xffffffff},
                 {16, false, UINT64_MAX}, {16, false, UINT64_MAX}, {16, false, UINT64_MAX},
                 {10, false, 0xffffffff}, {10, false, 0xffffffff}};
    int n = 0;
    for (const char *p = text;; n++) {
        const char *end = strchr(p, '\t');
        if (end == nullptr)
            end = p + strlen(p);
        if (n < (int)(sizeof(types) / sizeof(types[0]))) {
            const char *q = p;
            bool neg = false;
            if (types[n].is_signed && (*q == '-' || *q == '+'))
                neg = *q++ == '-';
            u64 v = 0;
            const auto r = std::from_chars(q, end, v, types[n].base);
            if (q == end || r.ec != std::errc() || r.ptr != end ||
                v > types[n].max + (neg ? 1u : 0u))
                return -1;
        }
        if (*end == '\0')
            return n + 1;
        p = end + 1;
    }
}

// The stat reply; keep_reason: a refusal keeps its own text.
int stat_reply(sd_ctx_t *ctx, int status, const os_stat_t *st, int long_form, bool keep_reason)
{
    static const os_stat_t zero = {};
    // A failed call must not leak what a partial fill left.
    const os_stat_t &s = status == 0 ? *st : zero;
    // A failed system call answers the status text of the table, never a
    // detail.
    if (status != 0 && !keep_reason)
        VERROR_SET(&ctx->err, status, nullptr);
    int built =
        sd_reply_i32(ctx, "type", (i32)s.type) | sd_reply_i32(ctx, "attrib_mode", (i32)s.mode) |
        sd_reply_i32(ctx, "uid", (i32)s.uid) | sd_reply_i32(ctx, "gid", (i32)s.gid) |
        sd_reply_i64(ctx, "len", (i64)s.size) | sd_reply_i64(ctx, "time_access", s.atime.sec) |
        sd_reply_i64(ctx, "time_write", s.mtime.sec) |
        sd_reply_i64(ctx, "time_create", s.ctime.sec);
    if (long_form)
        built |=
            sd_reply_i32(ctx, "time_access_ns", (i32)s.atime.nsec) |
            sd_reply_i32(ctx, "time_write_ns", (i32)s.mtime.nsec) |
            sd_reply_i32(ctx, "time_create_ns", (i32)s.ctime.nsec) |
            sd_reply_i64(ctx, "st_nlink", (i64)s.nlink) | sd_reply_i64(ctx, "st_dev", (i64)s.dev) |
            sd_reply_i64(ctx, "st_rdev", (i64)s.rdev) | sd_reply_i64(ctx, "st_ino", (i64)s.ino) |
            sd_reply_i64(ctx, "st_blksize", s.blksize) |
            sd_reply_i64(ctx, "st_blocks", (i64)s.blocks);
    return built == 0 ? status : SD_REPLY_NONE;
}

} // namespace

int srv_stat_reply(sd_ctx_t *ctx, int status, const os_stat_t *st, int long_form)
{
    return stat_reply(ctx, status, st, long_form, false);
}

int srv_stat3(sd_ctx_t *ctx, sd_req_t *req, int lstat, int long_form)
{
    os_stat_t st = {};
    const char *path = blobmsg_get_string(req->tb[0]);
    req->subject = path;
    char canon[SD_PATH_MAX] = "";
    // lstat reports the link itself, so the check must not follow it either.
    const u32 flags = SD_CHK_READ | (lstat ? SD_CHK_NOFOLLOW : 0u);
    // The figures come from the object the check judged, opened without
    // following any link (lstat: the final link itself).
    struct stat sb;
    const int fd =
        sd_path_open_st(ctx, path, flags, O_PATH, 0, canon, sizeof(canon), &sb, &ctx->err);
    if (fd >= 0) {
        os_stat_from_sys(&sb, &st);
        close(fd);
    }
    // A refusal leaves no canonical path: its reason is the one open gives.
    return stat_reply(ctx, ctx->err.code, &st, long_form, fd < 0 && canon[0] == '\0');
}

int srv_stat(sd_ctx_t *ctx, sd_req_t *req)
{
    return srv_stat3(ctx, req, 0, 0);
}

int srv_stat2(sd_ctx_t *ctx, sd_req_t *req)
{
    return srv_stat3(ctx, req, 0, 1);
}

int srv_lstat2(sd_ctx_t *ctx, sd_req_t *req)
{
    return srv_stat3(ctx, req, 1, 1);
}

int srv_statfs(sd_ctx_t *ctx, sd_req_t *req)
{
    const char *path = blobmsg_get_string(req->tb[0]);
    req->subject = path;
    char canon[SD_PATH_MAX] = "";
    os_fs_info_t fi = {};
    // The figures come from the mount holding the path, which a missing
    // path would still find: it must exist, as for statvfs.
    if (const int fd =
            sd_path_open(ctx, path, SD_CHK_READ, O_PATH, 0, canon, sizeof(canon), &ctx->err);
        fd >= 0) {
        if (os_fs_get_info(canon, &fi) != 0) {
            if (errno == 0)
                errno = EIO;
            set_os_error(ctx);
            fi = {};
        }
        close(fd);
    }
    const int built =
        sd_reply_i32(ctx, "flags", 0) | sd_reply_i32(ctx, "name_len", (i32)fi.name_max) |
        sd_reply_i64(ctx, "avail_bytes", (i64)fi.avail) |
        sd_reply_i64(ctx, "free_bytes", (i64)fi.free) |
        sd_reply_i64(ctx, "total_bytes", (i64)fi.total) | sd_reply_str(ctx, "fs_name", fi.type) |
        sd_reply_str(ctx, "vol_name", fi.label);
    return built == 0 ? ctx->err.code : SD_REPLY_NONE;
}

int srv_lsetxattr(sd_ctx_t *ctx, sd_req_t *req)
{
    blob_attr_t **tb = req->tb;
    const char *path = blobmsg_get_string(tb[0]);
    const char *name = blobmsg_get_string(tb[1]);
    const u32 flags = (u32)blobmsg_get_i32(tb[2]);
    const i32 len = blobmsg_get_i32(tb[3]);
    req->subject = path;
    int result = 0;
    void *value = nullptr;
    // The peer's length sizes the unpack buffer: no value the system could
    // store is longer.
    if (len < 0 || (u32)len > SD_XATTR_VALUE_MAX) {
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, nullptr);
        result = -1;
    } else if (!check_xattr_allowed(ctx, name, &ctx->err)) {
        // Refused like a path: length 0, nothing unpacked.
    } else {
        zcomp_t *zc = session_zc(ctx);
        static u8 empty;
        if (len == 0) {
            value = &empty;
        } else if (zc == nullptr ||
                   zcomp_unpack2_ex(zc, blobmsg_data(tb[4]), blobmsg_data_len(tb[4]), &value,
                                    (u32)len) != 0) {
            LOGE("zcomp_unpack2_ex ret=%d error\n", -1);
            return SD_REPLY_NONE;
        }
        char canon[SD_PATH_MAX] = "";
        // The attribute belongs to a final link itself, never to its target;
        // it is set on the object the check judged, reached through its
        // descriptor. Links take no attributes here.
        const int fd =
            sd_path_open(ctx, path, SD_CHK_READ | SD_CHK_WRITE | SD_CHK_META | SD_CHK_NOFOLLOW,
                         O_PATH, 0, canon, sizeof(canon), &ctx->err);
        if (fd < 0) {
            // A refusal leaves no canonical path and reports length 0; a
            // failed open of an allowed path is the call's failure.
            result = canon[0] != '\0' ? -1 : 0;
        } else {
            struct stat sb;
            char by_fd[32];
            errno = 0;
            if (fstat(fd, &sb) != 0 || S_ISLNK(sb.st_mode) ||
                setxattr(os_fd_path(fd, by_fd, sizeof by_fd), name, value, (size_t)len,
                         pl_setxattr_flag_2_os(flags)) != 0) {
                if (errno == 0)
                    errno = EPERM;
                set_os_error(ctx);
                result = -1;
            }
            close(fd);
        }
    }
    sd_req_note(req, "name=[%s] val_len=%u flags=0x%x ", name, (u32)len, flags);
    return sd_reply_i32(ctx, "len", result) == 0 ? ctx->err.code : SD_REPLY_NONE;
}

int sd_scanf_file_set_stat(sd_ctx_t *ctx, os_file_attr_t *attr, const char *text)
{
    constexpr int FIELDS = 8;
    char buf[512];
    int ret = text == nullptr ? -1 : attr_text_check(text);
    if (ret == FIELDS && strlen(text) < sizeof(buf)) {
        memcpy(buf, text, strlen(text) + 1);
        i32 type = 0;
        u32 mode = 0, mode2 = 0, uid = 0, gid = 0;
        u64 ctime = 0, mtime = 0, atime = 0;
        ret = str_scanf_sep_val(buf, "\t", 1, "int|x32|x32|x64|x64|x64|u32|u32", &type,
                                sizeof(type), &mode, sizeof(mode), &mode2, sizeof(mode2), &ctime,
                                sizeof(ctime), &mtime, sizeof(mtime), &atime, sizeof(atime), &uid,
                                sizeof(uid), &gid, sizeof(gid));
        if (ret == FIELDS) {
            attr->type = (u32)type;
            attr->mode = mode;
            attr->mode2 = mode2;
            attr->ctime = ctime;
            attr->mtime = mtime;
            attr->atime = atime;
            attr->uid = uid;
            attr->gid = gid;
            return FIELDS;
        }
    }
    LOGE("ret=%d error: ret!=8\n", ret);
    if (ctx != nullptr)
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, nullptr);
    return -1;
}

namespace
{
constexpr u32 F = SD_CF_FILE;
const sd_cmd_t k_rows[] = {
    // The stat family answers "Success.", as clients of every version compare it.
    {&sd_proto_STAT, F | SD_CF_OK_TEXT, SD_RIGHT_NONE, srv_stat},
    {&sd_proto_STAT2, F | SD_CF_OK_TEXT, SD_RIGHT_NONE, srv_stat2},
    {&sd_proto_LSTAT2, F | SD_CF_OK_TEXT, SD_RIGHT_NONE, srv_lstat2},
    {&sd_proto_STATFS, F, SD_RIGHT_NONE, srv_statfs},
    {&sd_proto_LSETXATTR, F, SD_RIGHT_NONE, srv_lsetxattr},
};
} // namespace

const sd_cmd_slice_t sd_stat_cmds = SD_CMD_SLICE(k_rows);
