// open, open2, wopen and close: the access check hands back the canonical
// path and that path, never the client's text, is what gets opened.
#include "libkpmo/cmd_file/sd_open.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <string_view>

#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_server.h"
#include "libkpmo/server/sd_vfile.h"
#include "liblog/log.h"
#include "liblogsink/log_setup.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_time.h"
#include "libpal/os/os_file_flags.h"
#include "libpal/os/os_path_open.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/url.h"

namespace
{

constexpr u32 ARG_TYPE_MAX = 4096;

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

// The items of a name list after its path (kind, attribute name, ...), as
// the file layer reads them: up to the first empty one. The count, of
// which the first three are stored.
int list_items(std::string_view rest, std::string_view (&items)[3])
{
    int n = 0;
    for (size_t at = 0; at < rest.size() && rest[at] != '\0'; n++) {
        size_t end = rest.find('\0', at);
        if (end == std::string_view::npos)
            end = rest.size();
        if (n < 3)
            items[n] = rest.substr(at, end - at);
        at = end + 1;
    }
    return n;
}

// The object of the attribute form, opened by the checked open with no link
// followed after the check. A write handle makes a missing file (and its
// folders) as the attribute driver does by name, inside the judged path.
int attr_object_open(sd_ctx_t *ctx, const char *path, u32 flags, char *canon, u32 size,
                     verror_t *err)
{
    const u32 chk = sd_open_chk(flags) | ((flags & OS_PF_RO) ? 0 : SD_CHK_PARENTS);
    int fd = sd_path_open(ctx, path, chk, O_PATH, 0, canon, size, err);
    if (fd >= 0 || (flags & OS_PF_RO) || errno != ENOENT || canon[0] == '\0')
        return fd;
    if (os_mkdirs_parent_nofollow(canon) != 0) {
        const int e = errno;
        VERROR_SET(err, os_verr_get(e), "%s", os_strerror(e));
        return -1;
    }
    fd = sd_path_open(ctx, path, chk, O_WRONLY | O_CREAT | O_EXCL, 0644, canon, size, err);
    if (fd < 0 && errno == EEXIST) // made by another meanwhile: take it as it is
        fd = sd_path_open(ctx, path, chk, O_PATH, 0, canon, size, err);
    return fd;
}

// The attribute form: one attribute of the checked object, reached through
// its descriptor. The handle's name is the list with the canonical path.
vf_handle_t *open_attr(sd_ctx_t *ctx, const char *path, std::string_view rest, u32 flags,
                       char *canon, u32 size, verror_t *err)
{
    std::string list;
    try {
        list.reserve(SD_PATH_MAX + rest.size() + 3);
    } catch (const std::bad_alloc &) {
        VERROR_SET(err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    const int fd = attr_object_open(ctx, path, flags, canon, size, err);
    if (fd < 0)
        return nullptr;
    list.append(canon).push_back('\0');
    list.append(rest).append(2, '\0'); // the list ends with an empty name
    return vf_open_fd(ctx, fd, list.c_str(), flags, err);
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

// The end of an open: the handle (0 when none), and the trace line's
// subject, what was opened in its credential-hiding form.
int open_done(sd_ctx_t *ctx, sd_req_t *req, const char *canon, const char *path, u64 fd)
{
    url_text_t shown;
    url_hide_key_fmt(canon[0] != '\0' ? canon : path, shown);
    sd_req_keep_subject(req, shown);
    sd_req_note(req, "fd=0x%zx ", (size_t)fd);
    if (sd_reply_i64(ctx, "fd", (i64)fd) != 0)
        return SD_REPLY_NONE;
    return ctx->err.code;
}

} // namespace

int srv_open(sd_ctx_t *ctx, sd_req_t *req)
{
    blob_attr_t **tb = req->tb;
    verror_t *err = &ctx->err;
    char canon[SD_PATH_MAX] = "";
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
            VERROR_SET(err, VERR_NOT_FOUND, nullptr);
            args_ok = false;
        }
    }
    // A list of the path and nothing else is the path; one of kind "X" names
    // an attribute, whose name the rules judge too; other kinds and longer
    // lists the file layer refuses without opening anything.
    std::string_view items[3];
    const int n_items = list_items(rest, items);
    if (n_items == 0)
        rest = {};
    const bool attr = n_items >= 1 && n_items <= 2 && items[0] == "X";
    // Block devices are judged by the block layer on the name it finally
    // opens; an attribute on its object opened by the check; any other name
    // is opened on the path the check judged, with no link followed.
    const bool by_block = (flags & OS_PF_BDEV) != 0 && vf_bd_ready();
    // The namespace is the name's prefix: a cut copy is judged alike.
    char attr_name[256] = "";
    if (attr && n_items == 2)
        memcpy(attr_name, items[1].data(), std::min(items[1].size(), sizeof(attr_name) - 1));
    const u64 fd = !args_ok ? 0 : vf_open_in_room(ctx, err, [&]() -> vf_handle_t * {
        if (attr && !check_xattr_allowed(ctx, attr_name, err))
            return nullptr;
        if (attr && !by_block)
            return open_attr(ctx, path, rest, flags, canon, sizeof(canon), err);
        if (by_block || !rest.empty()) {
            if (!check_open_allowed(ctx, path, flags, canon, sizeof(canon), err))
                return nullptr;
            return open_list(ctx, canon, rest, flags, err);
        }
        const int pfd = sd_path_open(ctx, path, sd_open_chk(flags) | SD_CHK_ROWS,
                                     os_pflag2posix(flags), 0644, canon, sizeof(canon), err);
        return adopt_fd(ctx, pfd, canon, flags & ~OS_PF_NAME_ZZ_END, err,
                        [&] { return vf_open(ctx, canon, flags & ~OS_PF_BDEV, err); });
    });
    char names[OS_PFLAG_STR_MAX + 1] = "";
    os_pflag2str(flags, names, sizeof(names));
    sd_req_note(req, "flag=0x%llx [%s] ", (unsigned long long)mode, names);
    return open_done(ctx, req, canon, path, fd);
}

int srv_open2(sd_ctx_t *ctx, sd_req_t *req)
{
    blob_attr_t **tb = req->tb;
    verror_t *err = &ctx->err;
    char canon[SD_PATH_MAX] = "";
    const char *path = blobmsg_get_string(tb[0]);
    const u32 flag = (u32)blobmsg_get_i32(tb[1]);
    // setuid, setgid and sticky files are for users trusted with a shell.
    const int mode = (int)sd_rules_create_mode(ctx, (u32)blobmsg_get_i32(tb[2]));
    const u64 fd = vf_open_in_room(ctx, err, [&] {
        const int pfd = sd_path_open(ctx, path, sd_open_chk(os_oflag2pf(flag)) | SD_CHK_ROWS,
                                     os_oflag2posix(flag), (u32)mode, canon, sizeof(canon), err);
        return adopt_fd(ctx, pfd, canon, 0, err,
                        [&] { return vf_open2(ctx, canon, flag, mode, err); });
    });
    sd_req_note(req, "flag=0x%x mode=0x%x ", flag, (u32)mode);
    return open_done(ctx, req, canon, path, fd);
}

int srv_wopen(sd_ctx_t *ctx, sd_req_t *req)
{
    blob_attr_t **tb = req->tb;
    verror_t *err = &ctx->err;
    char canon[SD_PATH_MAX] = "";
    const char *path = blobmsg_get_string(tb[0]);
    const u32 access = (u32)blobmsg_get_i32(tb[1]);
    const u32 share = (u32)blobmsg_get_i32(tb[2]);
    const u32 disp = (u32)blobmsg_get_i32(tb[4]);
    const u32 attrib = (u32)blobmsg_get_i32(tb[5]);
    const u64 fd = vf_open_in_room(ctx, err, [&] {
        const os_pflag_t pf = os_wflag2pf(access, disp);
        const int pfd = sd_path_open(ctx, path, sd_wopen_chk(access, disp, attrib) | SD_CHK_ROWS,
                                     os_pflag2posix(pf), 0644, canon, sizeof(canon), err);
        return adopt_fd(ctx, pfd, canon, pf, err, [&] {
            return vf_wopen(ctx, canon, access, share, nullptr, disp, attrib, nullptr, err);
        });
    });
    sd_req_note(req, "access=0x%x sh_mode=0x%x creat=0x%x attrib=0x%x ", access, share, disp,
                attrib);
    return open_done(ctx, req, canon, path, fd);
}

int srv_close(sd_ctx_t *ctx, sd_req_t *req)
{
    const u64 fd = (u64)blobmsg_get_i64(req->tb[0]);
    char name[VF_NAME_SIZE] = "";
    // The handle is gone either way; a failed lower close (an image writer
    // that could not finish, a write-back error) is still the client's news.
    if (vf_close2(ctx, fd, name, &ctx->err) < 0 && ctx->err.code == 0)
        VERROR_SET(&ctx->err, VERR_INVALID_HANDLE, nullptr);
    sd_req_keep_subject(req, name);
    sd_req_note(req, "fd=0x%zx ", (size_t)fd);
    return ctx->err.code;
}

namespace
{
const sd_cmd_t k_rows[] = {
    {&sd_proto_OPEN, SD_CF_FILE, SD_RIGHT_NONE, srv_open},
    {&sd_proto_OPEN2, SD_CF_FILE, SD_RIGHT_NONE, srv_open2},
    {&sd_proto_WOPEN, SD_CF_FILE, SD_RIGHT_NONE, srv_wopen},
    // close answers "Success.", as clients of every version compare it.
    {&sd_proto_CLOSE, SD_CF_FILE | SD_CF_OK_TEXT, SD_RIGHT_NONE, srv_close},
};
} // namespace

const sd_cmd_slice_t sd_open_cmds = SD_CMD_SLICE(k_rows);
