// opendir, opendir2, readdir, readdir2 and closedir. The access check hands
// back the canonical path and that path is what gets listed. The listing text
// is written into the compressor's scratch buffer and packed straight into the
// reply.
#include "libkpmo/cmd_dir/sd_dir.h"

#include <fcntl.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_server.h"
#include "libkpmo/server/sd_vfile.h"
#include "liblog/log.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_escape.h"

namespace
{

// Room the reply's fields other than the data take: root word, errno,
// errno_str (a whole error message), len and the data field's header.
constexpr u32 REPLY_ROOM = VERROR_MSG_SIZE + 256;

// A separator inside a name would split the line into forged fields or lines;
// a backslash is escaped with them, so that every escaped field reads back as
// one name only. Other names go as they are.
const char *line_safe(const char *s, char *out, u32 size)
{
    if (strpbrk(s, "\t\n\r\\") == nullptr)
        return s;
    str_escape_tab_imp(out, size, s, strlen(s));
    return out;
}

// The session's compressor; a session that never chose one sends plain text.
zcomp_t *session_zc(sd_ctx_t *ctx)
{
    zcomp_t *zc = &ctx->zc;
    if (zc->obj == nullptr && zcomp_open_ex(zc) != 0)
        return nullptr;
    return zc;
}

// Appends whole lines to text (cap bytes with the NUL) until the slack rule
// stops or a line does not fit, which is given back to the handle. The text
// length, with err set when nothing could be sent.
u32 fill_text(sd_ctx_t *ctx, os_dir_t *dir, int long_lines, char *text, u32 cap, verror_t *err)
{
    u32 used = 0;
    text[0] = '\0';
    for (;;) {
        errno = 0;
        os_dirent_t *e = os_readdir(dir);
        if (e == nullptr) {
            const int eno = errno;
            if (eno != 0) {
                // What was read goes out; the next request meets the error again.
                if (used == 0)
                    VERROR_SET(err, os_verr_get(eno), "%s", os_strerror(eno));
            } else if (used + 2 <= cap) {
                text[used++] = '\n'; // the end of the listing
                text[used] = '\0';
            } else if (used == 0) {
                VERROR_SET(err, VERR_BUFFER_OVERFLOW, "len=%u holds no line", cap);
            }
            // Without room for the end line the next request finds the end again.
            return used;
        }
        // An entry the rules deny is not shown.
        if (!sd_rules_entry_visible(ctx, os_dir_get_path(dir), e))
            continue;
        const int n = sd_dirent_printf(e, long_lines, text + used, cap - used);
        if (n < 0) {
            os_dir_unread(dir);
            if (used == 0)
                VERROR_SET(err, VERR_BUFFER_OVERFLOW, "len=%u holds no line for [%s]", cap,
                           e->name);
            text[used] = '\0';
            return used;
        }
        used += (u32)n;
        if ((u64)used + SD_READDIR_SLACK >= cap)
            return used;
    }
}

int reply_readdir(sd_ctx_t *ctx, sd_req_t *req, zcomp_t *zc, const char *text, u32 length,
                  u32 *plen)
{
    const u32 cap = zcomp_bound(length);
    void *data = nullptr;
    blob_attr_t *attr = nullptr;
    if (sd_reply_status(ctx, req, ctx->err.code) != 0 ||
        sd_reply_i32(ctx, "len", (i32)length) != 0 ||
        (attr = sd_reply_bin(ctx, "data", cap, &data)) == nullptr)
        return SD_REPLY_NONE;
    static const char k_none = 0;
    const int p = sdcomp_pack(zc, text != nullptr ? text : &k_none, length, data, cap);
    if (p < 0) {
        LOGD("sdcomp_pack failed\n");
        return SD_REPLY_NONE;
    }
    if (sd_reply_bin_len(ctx, attr, (u32)p) != 0)
        return SD_REPLY_NONE;
    *plen = (u32)p;
    return 0;
}

int opendir_imp(sd_ctx_t *ctx, sd_req_t *req, bool with_flag)
{
    const char *path = blobmsg_get_string(req->tb[0]);
    const char *pattern = blobmsg_get_string(req->tb[1]);
    const u32 flag = with_flag ? (u32)blobmsg_get_i32(req->tb[2]) : 0;
    char canon[SD_PATH_MAX] = "";
    // Listed is the folder the check judged, opened without following links.
    const u64 fd = vf_open_in_room(ctx, &ctx->err, [&]() -> vf_handle_t * {
        const int dfd = sd_path_open(ctx, path, SD_CHK_READ, O_RDONLY | O_DIRECTORY, 0, canon,
                                     sizeof(canon), &ctx->err);
        if (dfd < 0)
            return nullptr;
        return vf_opendir_fd(ctx, dfd, canon, pattern[0] != '\0' ? pattern : nullptr,
                             flag & SD_DIR_FLAGS_SHOWN, &ctx->err);
    });
    sd_req_keep_subject(req, canon[0] != '\0' ? canon : path);
    sd_req_note(req, "pattern=[%s] ", pattern);
    if (with_flag)
        sd_req_note(req, "flag=0x%x ", flag);
    sd_req_note(req, "fd=0x%zx ", (size_t)fd);
    return sd_reply_i64(ctx, "fd", (i64)fd) == 0 ? ctx->err.code : SD_REPLY_NONE;
}

} // namespace

int sd_dirent_printf(const os_dirent_t *e, int long_lines, char *buf, u32 size)
{
    if (e == nullptr || buf == nullptr || size == 0)
        return -1;
    char name[OS_DIRENT_NAME_SIZE * 2];
    char target[OS_DIRENT_TARGET_SIZE * 2];
    const char *nm = line_safe(e->name, name, sizeof(name));
    const char *tg = line_safe(e->link_target, target, sizeof(target));
    const os_stat_t &s = e->stat;
    int n;
    if (long_lines)
        n = snprintf(buf, size,
                     "%u\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%llu\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%llu\t%"
                     "llu\t%llu\t%s\t%s\n",
                     s.type, s.mode, s.uid, s.gid, (unsigned long long)s.atime.sec,
                     (unsigned long long)s.mtime.sec, (unsigned long long)s.ctime.sec,
                     (unsigned long long)s.size, s.atime.nsec, s.mtime.nsec, s.ctime.nsec,
                     (unsigned long long)s.nlink, (unsigned long long)s.dev,
                     (unsigned long long)s.rdev, (unsigned long long)s.ino,
                     (unsigned long long)s.blksize, (unsigned long long)s.blocks, nm, tg);
    else
        n = snprintf(buf, size, "%u\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%llu\t%s\t%s\n", s.type, s.mode,
                     s.uid, s.gid, (unsigned long long)s.atime.sec, (unsigned long long)s.mtime.sec,
                     (unsigned long long)s.ctime.sec, (unsigned long long)s.size, nm, tg);
    if (n < 0 || (u32)n >= size) {
        buf[0] = '\0';
        return -1;
    }
    return n;
}

u32 sd_readdir_len_max(const sd_ctx_t *ctx)
{
    const u32 frame = srv_frame_limit(ctx);
    if (frame <= REPLY_ROOM + 16)
        return 0;
    // zcomp_bound(n) = n + n/255 + 16 must fit the room left.
    const u64 room = frame - REPLY_ROOM - 16;
    return (u32)(room * 255 / 256);
}

int srv_opendir(sd_ctx_t *ctx, sd_req_t *req)
{
    return opendir_imp(ctx, req, false);
}

int srv_opendir2(sd_ctx_t *ctx, sd_req_t *req)
{
    return opendir_imp(ctx, req, true);
}

int srv_readdir3(sd_ctx_t *ctx, sd_req_t *req, int long_lines)
{
    const u64 fd = (u64)blobmsg_get_i64(req->tb[0]);
    const i32 len = blobmsg_get_i32(req->tb[1]);
    // The kind was judged when the session chose it: only its state's
    // memory can fail here.
    zcomp_t *zc = session_zc(ctx);
    if (zc == nullptr)
        return VERR_NO_MEMORY;
    char *text = nullptr;
    u32 length = 0;
    // Bounded before anything is sized by it: the reply must fit one frame.
    if (len < 0 || (u32)len > sd_readdir_len_max(ctx)) {
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "len=%d out of range", len);
    } else {
        text = static_cast<char *>(zcomp_alloc_align_pagesize(zc, std::max<u32>((u32)len, 1)));
        if (text == nullptr)
            return VERR_NO_MEMORY;
        os_dir_t *dir = vf_get_dir_handle(vf_find_dir(ctx, fd));
        if (dir == nullptr) {
            VERROR_SET(&ctx->err, VERR_INVALID_HANDLE, "Invalid handle.");
        } else {
            sd_req_keep_subject(req, os_dir_get_path(dir));
            const u32 used = fill_text(ctx, dir, long_lines, text, (u32)len, &ctx->err);
            if (ctx->err.code == 0)
                length = used + 1; // the NUL travels too
        }
    }
    u32 plen = 0;
    const int rr = reply_readdir(ctx, req, zc, text, length, &plen);
    sd_req_note(req, "fd=0x%zx len=%d r_len=%u p_len=%u ", (size_t)fd, len, length, plen);
    return rr;
}

int srv_readdir(sd_ctx_t *ctx, sd_req_t *req)
{
    return srv_readdir3(ctx, req, 0);
}

int srv_readdir2(sd_ctx_t *ctx, sd_req_t *req)
{
    return srv_readdir3(ctx, req, 1);
}

int srv_closedir(sd_ctx_t *ctx, sd_req_t *req)
{
    const u64 fd = (u64)blobmsg_get_i64(req->tb[0]);
    char name[VF_NAME_SIZE] = "";
    if (vf_closedir2(ctx, fd, name, &ctx->err) < 0)
        VERROR_SET(&ctx->err, VERR_INVALID_HANDLE, "Invalid handle.");
    sd_req_keep_subject(req, name);
    sd_req_note(req, "fd=0x%zx ", (size_t)fd);
    return ctx->err.code;
}

namespace
{
constexpr u32 F = SD_CF_FILE;
const sd_cmd_t k_rows[] = {
    {&sd_proto_OPENDIR, F, SD_RIGHT_NONE, srv_opendir},
    {&sd_proto_OPENDIR2, F, SD_RIGHT_NONE, srv_opendir2},
    {&sd_proto_READDIR, F, SD_RIGHT_NONE, srv_readdir},
    {&sd_proto_READDIR2, F, SD_RIGHT_NONE, srv_readdir2},
    // closedir answers "Success.", as close does.
    {&sd_proto_CLOSEDIR, F | SD_CF_OK_TEXT, SD_RIGHT_NONE, srv_closedir},
};
} // namespace

const sd_cmd_slice_t sd_dir_cmds = SD_CMD_SLICE(k_rows);
