// opendir, opendir2, readdir, readdir2 and closedir. The access check hands
// back the canonical path and that path is what gets listed. The listing text
// is written into the compressor's scratch buffer and packed straight into the
// reply.
#include "libkpmo/sd_dir.h"

#include <fcntl.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "libkpmo/sd_comm.h"
#include "libkpmo/sd_ctx.h"
#include "libkpmo/sd_open.h"
#include "libkpmo/sd_rules.h"
#include "libkpmo/sd_server.h"
#include "libkpmo/sd_vfile.h"
#include "liblog/log.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_escape.h"

namespace
{

constexpr u32 CMD_OPENDIR = 41, CMD_READDIR = 42, CMD_CLOSEDIR = 43, CMD_READDIR2 = 44,
              CMD_OPENDIR2 = 45;
// Room the reply's fields other than the data take: root word, errno,
// errno_str (a whole error message), len and the data field's header.
constexpr u32 REPLY_ROOM = VERROR_MSG_SIZE + 256;

// Elapsed time and level of a trace line; the start is taken only when
// traced, as nothing else reads it.
struct trace_clock {
    int on;
    u64 t;
    explicit trace_clock(const sd_ctx_t *ctx) : on(sd_fcmd_traced(ctx)), t(on ? os_clock_ms() : 0)
    {
    }
    int level(int failed) { return log_level_by_elapsed(on, failed, &t, LOG_DBG, LOG_VERB); }
};

// A separator inside a name would split the line into forged fields or lines.
const char *line_safe(const char *s, char *out, u32 size)
{
    if (strpbrk(s, "\t\n\r") == nullptr)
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

int reply_readdir(sd_ctx_t *ctx, zcomp_t *zc, const verror_t *err, const char *text, u32 length,
                  u32 *plen)
{
    blob_buf_t *b = &ctx->reply;
    const int code = err->code;
    if ((blob_buf_init(b, 2) | sd_fcmd_add_i32(b, "errno", code) |
         sd_fcmd_add_str(b, "errno_str", code == 0 ? "" : verror_msg(err)) |
         sd_fcmd_add_i32(b, "len", (i32)length)) != 0) {
        LOGD("blobmsg_alloc_binary_buffer failed\n");
        return 5;
    }
    const u32 cap = zcomp_bound(length);
    void *data = nullptr;
    blob_attr_t *attr = blobmsg_alloc_binary_buffer(b, "data", cap, &data);
    if (attr == nullptr) {
        LOGD("blobmsg_alloc_binary_buffer failed\n");
        return 5;
    }
    static const char k_none = 0;
    const int p = sdcomp_pack(zc, text != nullptr ? text : &k_none, length, data, cap);
    if (p < 0) {
        LOGD("sdcomp_pack failed\n");
        return 7;
    }
    blobmsg_set_binary_len(b, attr, (u32)p);
    *plen = (u32)p;
    return 0;
}

int opendir_imp(sd_ctx_t *ctx, u32 code)
{
    trace_clock tc(ctx);
    const bool with_flag = code == CMD_OPENDIR2;
    blob_attr_t *tb[3] = {};
    if (sd_fcmd_parse(ctx, code, tb, with_flag ? 3 : 2) != 0) {
        LOGE("parse data error\n");
        return 2;
    }
    const char *path = blobmsg_get_string(tb[0]);
    const char *pattern = blobmsg_get_string(tb[1]);
    const u32 flag = with_flag ? (u32)blobmsg_get_i32(tb[2]) : 0;
    verror_t err;
    verror_clear(&err);
    char canon[SD_PATH_MAX] = "";
    u64 fd = 0;
    // Listed is the folder the check judged, opened without following links.
    if (const int dfd = sd_path_open(ctx, path, SD_CHK_READ, O_RDONLY | O_DIRECTORY, 0, canon,
                                     sizeof(canon), &err);
        dfd >= 0) {
        vf_handle_t *h = vf_opendir_fd(ctx, dfd, canon, pattern[0] != '\0' ? pattern : nullptr,
                                       flag & SD_DIR_FLAGS_SHOWN, &err);
        if (h == nullptr && err.code == 0)
            VERROR_SET(&err, VERR_NO_MEMORY, nullptr);
        fd = vf_fd(h);
    }
    const int eno = err.code;
    int lvl = tc.level(fd == 0);
    if (fd == 0 && (eno == VERR_FILE_NOT_FOUND || eno == VERR_PATH_NOT_FOUND ||
                    eno == VERR_INVALID_NAME || eno == VERR_SHARING_VIOLATION))
        lvl = tc.on ? LOG_ERR : LOG_VERB; // a name the client got wrong
    const char *shown = canon[0] != '\0' ? canon : path;
    if (with_flag)
        LOG_X(lvl, "[%s] pattern=[%s] flag=0x%x fd=0x%zx time=[%llums] eno=%d [%s]\n", shown,
              pattern, flag, (size_t)fd, (unsigned long long)tc.t, eno, verror_msg(&err));
    else
        LOG_X(lvl, "[%s] pattern=[%s] fd=0x%zx time=[%llums] eno=%d [%s]\n", shown, pattern,
              (size_t)fd, (unsigned long long)tc.t, eno, verror_msg(&err));
    blob_buf_t *b = &ctx->reply;
    const int built = blob_buf_init(b, 2) | sd_fcmd_add_i32(b, "errno", eno) |
                      sd_fcmd_add_str(b, "errno_str", eno == 0 ? "" : verror_msg(&err)) |
                      sd_fcmd_add_i64(b, "fd", (i64)fd);
    return sd_fcmd_send(ctx, built);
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

int srv_opendir(sd_ctx_t *ctx)
{
    return opendir_imp(ctx, CMD_OPENDIR);
}

int srv_opendir2(sd_ctx_t *ctx)
{
    return opendir_imp(ctx, CMD_OPENDIR2);
}

int srv_readdir3(sd_ctx_t *ctx, int long_lines)
{
    trace_clock tc(ctx);
    blob_attr_t *tb[2] = {};
    if (sd_fcmd_parse(ctx, long_lines ? CMD_READDIR2 : CMD_READDIR, tb, 2) != 0) {
        LOGD("blobmsg_parse failed\n");
        return 2;
    }
    const u64 fd = (u64)blobmsg_get_i64(tb[0]);
    const i32 len = blobmsg_get_i32(tb[1]);
    zcomp_t *zc = session_zc(ctx);
    if (zc == nullptr) {
        LOGD("sdcomp_alloc_align_pagesize failed\n");
        return 5;
    }
    verror_t err;
    verror_clear(&err);
    char *text = nullptr;
    u32 length = 0;
    os_dir_t *dir = nullptr;
    // Bounded before anything is sized by it: the reply must fit one frame.
    if (len < 0 || (u32)len > sd_readdir_len_max(ctx)) {
        VERROR_SET(&err, VERR_INVALID_PARAMETER, "len=%d out of range", len);
    } else {
        text = static_cast<char *>(zcomp_alloc_align_pagesize(zc, std::max<u32>((u32)len, 1)));
        if (text == nullptr) {
            LOGD("sdcomp_alloc_align_pagesize failed\n");
            return 5;
        }
        dir = vf_get_dir_handle(vf_find_dir(ctx, fd));
        if (dir == nullptr) {
            VERROR_SET(&err, VERR_INVALID_HANDLE, "Invalid handle.");
            LOGE("invalid handle (0x%zx)\n", (size_t)fd);
        } else {
            const u32 used = fill_text(ctx, dir, long_lines, text, (u32)len, &err);
            if (err.code == 0)
                length = used + 1; // the NUL travels too
        }
    }
    u32 plen = 0;
    const int rr = reply_readdir(ctx, zc, &err, text, length, &plen);
    if (rr != 0)
        return rr;
    const int lvl = tc.level(err.code != 0);
    if (dir != nullptr)
        LOG_X(lvl, "[%s] fd=0x%zx len=%d r_len=%u p_len=%u time=[%llums] eno=%d [%s]\n",
              os_dir_get_path(dir), (size_t)fd, len, length, plen, (unsigned long long)tc.t,
              (int)err.code, err.code != 0 ? verror_msg(&err) : "");
    else if (err.code != VERR_INVALID_HANDLE)
        LOG_X(lvl, "fd=0x%zx len=%d eno=%d [%s]\n", (size_t)fd, len, (int)err.code,
              verror_msg(&err));
    return sd_fcmd_send(ctx, 0);
}

int srv_readdir(sd_ctx_t *ctx)
{
    return srv_readdir3(ctx, 0);
}

int srv_readdir2(sd_ctx_t *ctx)
{
    return srv_readdir3(ctx, 1);
}

int srv_closedir(sd_ctx_t *ctx)
{
    trace_clock tc(ctx);
    blob_attr_t *tb[1] = {};
    if (sd_fcmd_parse(ctx, CMD_CLOSEDIR, tb, 1) != 0)
        return 2;
    const u64 fd = (u64)blobmsg_get_i64(tb[0]);
    char name[VF_NAME_SIZE] = "";
    verror_t err;
    verror_clear(&err);
    if (vf_closedir2(ctx, fd, name, &err) < 0)
        VERROR_SET(&err, VERR_INVALID_HANDLE, "Invalid handle.");
    const int code = err.code;
    const char *text = code == 0 ? "Success." : verror_msg(&err);
    const int lvl = tc.level(code != 0);
    LOG_X(lvl, "[%s] fd=0x%zx time=[%llums] eno=%d [%s]\n", name, (size_t)fd,
          (unsigned long long)tc.t, code, text);
    blob_buf_t *b = &ctx->reply;
    const int built = blob_buf_init(b, 2) | sd_fcmd_add_i32(b, "errno", code) |
                      sd_fcmd_add_str(b, "errno_str", text);
    return sd_fcmd_send(ctx, built);
}

int sd_dir_register(void)
{
    sd_cmd_set_handler(CMD_OPENDIR, srv_opendir);
    sd_cmd_set_handler(CMD_OPENDIR2, srv_opendir2);
    sd_cmd_set_handler(CMD_READDIR, srv_readdir);
    sd_cmd_set_handler(CMD_READDIR2, srv_readdir2);
    sd_cmd_set_handler(CMD_CLOSEDIR, srv_closedir);
    return 0;
}
