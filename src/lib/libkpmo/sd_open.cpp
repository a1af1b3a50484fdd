// open, open2, wopen and close: the access check hands back the canonical
// path and that path, never the client's text, is what gets opened.
#include "libkpmo/sd_open.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <string>
#include <string_view>

#include "libkpmo/sd_comm.h"
#include "libkpmo/sd_conf.h"
#include "libkpmo/sd_ctx.h"
#include "libkpmo/sd_rules.h"
#include "libkpmo/sd_server.h"
#include "libkpmo/sd_vfile.h"
#include "liblog/log.h"
#include "liblogsink/log_setup.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_time.h"
#include "libpal/os/os_file_flags.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/url.h"

namespace
{

constexpr u32 CMD_OPEN = 10, CMD_CLOSE = 11, CMD_WOPEN = 24, CMD_OPEN2 = 25;
constexpr u32 ARG_TYPE_MAX = 4096;

// Elapsed time and level of a trace line; the start is taken only when
// traced, as nothing else reads it.
struct trace_clock {
    int on;
    u64 t;
    explicit trace_clock(const sd_ctx_t *ctx) : on(sd_fcmd_traced(ctx)), t(on ? os_clock_ms() : 0)
    {
    }
    // Ends the timing; the level of the line.
    int level(int failed, int timed, int def)
    {
        return log_level_by_elapsed(on, failed, &t, timed, def);
    }
};

// Statuses of a name the client got wrong: noise unless accesses are traced.
bool name_status(int code)
{
    return code == VERR_FILE_NOT_FOUND || code == VERR_PATH_NOT_FOUND ||
           code == VERR_INVALID_NAME || code == VERR_SHARING_VIOLATION;
}

int open_level(trace_clock &tc, int code)
{
    if (code != 0 && name_status(code)) {
        tc.level(0, LOG_DBG, LOG_VERB);
        return tc.on ? LOG_ERR : LOG_VERB;
    }
    return tc.level(code != 0, LOG_DBG, LOG_VERB);
}

int reply_open(sd_ctx_t *ctx, const verror_t *err, u64 fd)
{
    blob_buf_t *b = &ctx->reply;
    const int code = err->code;
    const int built = blob_buf_init(b, 2) | sd_fcmd_add_i32(b, "errno", code) |
                      sd_fcmd_add_str(b, "errno_str", code == 0 ? "" : verror_msg(err)) |
                      sd_fcmd_add_i64(b, "fd", (i64)fd);
    return sd_fcmd_send(ctx, built);
}

// Opens what the check allowed; the handle's wire value, or 0 with err filled.
template <typename Open> u64 checked_open(int allowed, verror_t *err, Open open)
{
    if (!allowed)
        return 0;
    vf_handle_t *h = open();
    if (h == nullptr) {
        // A handle record that could not be allocated leaves err as it was.
        if (err->code == 0)
            VERROR_SET(err, VERR_NO_MEMORY, nullptr);
        return 0;
    }
    return vf_fd(h);
}

// vf_open of canon, followed by the rest of a name list when there is one.
vf_handle_t *open_list(sd_ctx_t *ctx, const char *canon, std::string_view rest, u32 flags,
                       verror_t *err)
{
    if (rest.empty())
        return vf_open(ctx, canon, flags, err);
    std::string list;
    try {
        list.reserve(strlen(canon) + rest.size() + 3);
        list.append(canon).push_back('\0');
        list.append(rest).append(2, '\0'); // the list ends with an empty name
    } catch (const std::bad_alloc &) {
        VERROR_SET(err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    return vf_open(ctx, list.c_str(), flags, err);
}

// A descriptor from sd_path_open into a handle; a name the file layer
// serves itself by name (by_name); NULL when the check or open failed.
template <typename ByName>
vf_handle_t *adopt_fd(sd_ctx_t *ctx, int fd, const char *canon, u32 flags, verror_t *err,
                      ByName by_name)
{
    if (fd == SD_PATH_BY_NAME)
        return by_name();
    if (fd < 0)
        return nullptr;
    return vf_open_fd(ctx, fd, canon, flags, err);
}

// One open request: its timing, error record and the canonical path.
struct open_req {
    trace_clock tc;
    verror_t err;
    char canon[SD_PATH_MAX] = "";
    url_text_t shown;

    explicit open_req(const sd_ctx_t *ctx) : tc(ctx) { verror_clear(&err); }
    // -1 when the request does not parse: no reply then.
    int parse(sd_ctx_t *ctx, u32 code, blob_attr_t **tb, u32 rows)
    {
        if (sd_fcmd_parse(ctx, code, tb, rows) == 0)
            return 0;
        LOGE("parse data error\n");
        return -1;
    }
    // After the open: the name for the trace line (what was opened, in its
    // credential-hiding form) and the line's level.
    int done(const char *path)
    {
        url_hide_key_fmt(canon[0] != '\0' ? canon : path, shown);
        return open_level(tc, err.code);
    }
};

} // namespace

int sd_fcmd_parse(sd_ctx_t *ctx, u32 code, blob_attr_t **tb, u32 rows)
{
    u32 n = 0;
    const blobmsg_policy_t *pol = sd_cmd_policy(code, &n);
    if (pol == nullptr || n != rows || ctx->recv_len < 4)
        return -1;
    if (blobmsg_parse(pol, (int)n, tb, ctx->recv_buf + 4, ctx->recv_len - 4) != 0)
        return -1;
    for (u32 i = 0; i < rows; i++)
        if (tb[i] == nullptr)
            return -1;
    return 0;
}

int sd_fcmd_add_i32(blob_buf_t *b, const char *name, i32 v)
{
    u8 be[4];
    pl_put_be32(be, (u32)v);
    return blobmsg_add_field(b, 6, name, be, 4);
}

int sd_fcmd_add_i64(blob_buf_t *b, const char *name, i64 v)
{
    u8 be[8];
    pl_put_be64(be, (u64)v);
    return blobmsg_add_field(b, 5, name, be, 8);
}

int sd_fcmd_add_str(blob_buf_t *b, const char *name, const char *v)
{
    return blobmsg_add_field(b, 4, name, v, (u32)strlen(v) + 1);
}

int sd_fcmd_send(sd_ctx_t *ctx, int built)
{
    if (built != 0) {
        LOGE("reply cannot be built\n");
        return SRV_RECV_NOMEM;
    }
    const u32 word = pl_get_be32(ctx->reply.buf);
    return kpmo_send_request(ctx, ctx->reply.buf, kpmo_frame_root_len(word));
}

int sd_fcmd_traced(const sd_ctx_t *ctx)
{
    const sd_user_conf_t *uc = static_cast<const sd_user_conf_t *>(ctx->user);
    return g_srv_conf.trace_file_access_enable != 0 ||
           (uc != nullptr && uc->trace_file_access_enable != 0);
}

int srv_open(sd_ctx_t *ctx)
{
    open_req q(ctx);
    blob_attr_t *tb[2] = {};
    if (q.parse(ctx, CMD_OPEN, tb, 2) != 0)
        return 2;
    // The request lives in the session's own buffer: editing it in place is safe.
    char *path = static_cast<char *>(blobmsg_data(tb[0]));
    const u64 mode = (u64)blobmsg_get_i64(tb[1]);
    const u32 flags = (u32)mode & 0x7FFFFFFFu; // bit 31 marks a local caller: never a peer's
    // A name list ("path\0X\0attribute\0"): the rules judge its path and the
    // open gets the canonical path with the rest of the list behind it.
    std::string_view rest;
    if (flags & OS_PF_NAME_ZZ_END) {
        u32 n = 0;
        str_unescape_cstr(path, &n);
        const size_t first = strlen(path) + 1;
        if (first < n)
            rest = std::string_view(path + first, n - first);
    }
    bool args_ok = true;
    char log_path[SD_PATH_MAX] = "";
    if (flags & OS_PF_ARGS) {
        const char *query = strchr(path, '?');
        char type[ARG_TYPE_MAX] = "";
        log_conf_t lc = {};
        if (str_kv_get_url_arg(query != nullptr ? query + 1 : path, "type", type, sizeof(type)) ==
                0 &&
            strcmp(type, "app_log") == 0 && log_get_conf(nullptr, &lc) == 0 &&
            lc.file_name != nullptr && lc.file_name[0] != '\0') {
            // The logger owns its name and may change it: the open uses a copy.
            snprintf(log_path, sizeof(log_path), "%s", lc.file_name);
            path = log_path;
        } else {
            LOGD("path=[%s] type=[%s] not found\n", path, type);
            VERROR_SET(&q.err, VERR_NOT_FOUND, nullptr);
            args_ok = false;
        }
    }
    // Block devices are judged by the block layer on the name it finally
    // opens; a name list by its path; any other name is opened on the path
    // the check judged, with no link followed.
    const bool by_block = (flags & OS_PF_BDEV) != 0 && vf_bd_ready();
    const u64 fd = checked_open(args_ok, &q.err, [&]() -> vf_handle_t * {
        if (by_block || !rest.empty()) {
            if (!check_open_allowed(ctx, path, flags, q.canon, sizeof(q.canon), &q.err))
                return nullptr;
            return open_list(ctx, q.canon, rest, flags, &q.err);
        }
        const int pfd = sd_path_open(ctx, path, sd_open_chk(flags) | SD_CHK_ROWS,
                                     os_pflag2posix(flags), 0644, q.canon, sizeof(q.canon), &q.err);
        return adopt_fd(ctx, pfd, q.canon, flags, &q.err,
                        [&] { return vf_open(ctx, q.canon, flags & ~OS_PF_BDEV, &q.err); });
    });
    char names[OS_PFLAG_STR_MAX + 1] = "";
    os_pflag2str(flags, names, sizeof(names));
    const int lvl = q.done(path);
    LOG_X(lvl, "[%s] flag=0x%llx [%s] fd=0x%zx time=[%llums] eno=%d [%s]\n", q.shown,
          (unsigned long long)mode, names, (size_t)fd, (unsigned long long)q.tc.t, (int)q.err.code,
          verror_msg(&q.err));
    return reply_open(ctx, &q.err, fd);
}

int srv_open2(sd_ctx_t *ctx)
{
    open_req q(ctx);
    blob_attr_t *tb[3] = {};
    if (q.parse(ctx, CMD_OPEN2, tb, 3) != 0)
        return 2;
    const char *path = blobmsg_get_string(tb[0]);
    const u32 flag = (u32)blobmsg_get_i32(tb[1]);
    // setuid, setgid and sticky files are for users trusted with a shell.
    const int mode = (int)sd_rules_create_mode(ctx, (u32)blobmsg_get_i32(tb[2]));
    const u64 fd = checked_open(1, &q.err, [&] {
        const int pfd =
            sd_path_open(ctx, path, sd_open_chk(os_oflag2pf(flag)) | SD_CHK_ROWS,
                         os_oflag2posix(flag), (u32)mode, q.canon, sizeof(q.canon), &q.err);
        return adopt_fd(ctx, pfd, q.canon, 0, &q.err,
                        [&] { return vf_open2(ctx, q.canon, flag, mode, &q.err); });
    });
    const int lvl = q.done(path);
    LOG_X(lvl, "[%s] flag=0x%x mode=0x%x fd=0x%zx time=[%llums] eno=%d [%s]\n", q.shown, flag,
          (u32)mode, (size_t)fd, (unsigned long long)q.tc.t, (int)q.err.code, verror_msg(&q.err));
    return reply_open(ctx, &q.err, fd);
}

int srv_wopen(sd_ctx_t *ctx)
{
    open_req q(ctx);
    blob_attr_t *tb[7] = {};
    if (q.parse(ctx, CMD_WOPEN, tb, 7) != 0)
        return 2;
    const char *path = blobmsg_get_string(tb[0]);
    const u32 access = (u32)blobmsg_get_i32(tb[1]);
    const u32 share = (u32)blobmsg_get_i32(tb[2]);
    const u32 disp = (u32)blobmsg_get_i32(tb[4]);
    const u32 attrib = (u32)blobmsg_get_i32(tb[5]);
    const u64 fd = checked_open(1, &q.err, [&] {
        const os_pflag_t pf = os_wflag2pf(access, disp);
        const int pfd = sd_path_open(ctx, path, sd_wopen_chk(access, disp, attrib) | SD_CHK_ROWS,
                                     os_pflag2posix(pf), 0644, q.canon, sizeof(q.canon), &q.err);
        return adopt_fd(ctx, pfd, q.canon, pf, &q.err, [&] {
            return vf_wopen(ctx, q.canon, access, share, nullptr, disp, attrib, nullptr, &q.err);
        });
    });
    const int lvl = q.done(path);
    LOG_X(lvl,
          "[%s] access=0x%x sh_mode=0x%x creat=0x%x attrib=0x%x fd=0x%zx time=[%llums] eno=%d "
          "[%s]\n",
          q.shown, access, share, disp, attrib, (size_t)fd, (unsigned long long)q.tc.t,
          (int)q.err.code, verror_msg(&q.err));
    return reply_open(ctx, &q.err, fd);
}

int srv_close(sd_ctx_t *ctx)
{
    trace_clock tc(ctx);
    verror_t err;
    verror_clear(&err);
    blob_attr_t *tb[1] = {};
    if (sd_fcmd_parse(ctx, CMD_CLOSE, tb, 1) != 0)
        return 2;
    const u64 fd = (u64)blobmsg_get_i64(tb[0]);
    char name[VF_NAME_SIZE] = "";
    // The handle is gone either way; a failed lower close (an image writer
    // that could not finish, a write-back error) is still the client's news.
    if (vf_close2(ctx, fd, name, &err) < 0 && err.code == 0)
        VERROR_SET(&err, VERR_INVALID_HANDLE, nullptr);
    const int code = err.code;
    const char *text = code == 0 ? "Success." : verror_msg(&err);
    const int lvl = tc.level(code != 0, LOG_DBG, LOG_VERB);
    LOG_X(lvl, "[%s] fd=0x%zx time=[%llums] eno=%d [%s]\n", name, (size_t)fd,
          (unsigned long long)tc.t, code, code == 0 ? "ok" : text);
    blob_buf_t *b = &ctx->reply;
    const int built = blob_buf_init(b, 2) | sd_fcmd_add_i32(b, "errno", code) |
                      sd_fcmd_add_str(b, "errno_str", text);
    return sd_fcmd_send(ctx, built);
}

int sd_open_register(void)
{
    sd_cmd_set_handler(CMD_OPEN, srv_open);
    sd_cmd_set_handler(CMD_OPEN2, srv_open2);
    sd_cmd_set_handler(CMD_WOPEN, srv_wopen);
    sd_cmd_set_handler(CMD_CLOSE, srv_close);
    return 0;
}
