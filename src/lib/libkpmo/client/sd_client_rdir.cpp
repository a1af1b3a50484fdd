// Client calls of the server's listing and multi-file sessions: texts built
// here, carried by ioctl2. The sessions live in the server's session, so a
// recovery that re-attaches it keeps them.
#undef KP_LOG_TAG
#define KP_LOG_TAG "sdcli"

#include <stdio.h>
#include <string.h>

#include <string>

#include "libkpmo/client/sd_client.h"
#include "liblog/log.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/string/str_escape.h"
#include "libkpmo/wire/sd_codes.h"
#include "sd_client_int.h"

namespace
{

constexpr u32 PATH_ESC_MAX = 8192;

// The tab form of a text (NULL as empty); false when memory runs out.
bool escaped(const char *in, std::string &out)
{
    return pl_nothrow(false, [&] {
        const size_t n = in != nullptr ? strlen(in) : 0;
        if (n == 0) {
            out.clear();
            return true;
        }
        out.assign(str_escape_tab_imp(nullptr, 0, in, n), '\0');
        str_escape_tab_imp(out.data(), (u32)out.size(), in, n);
        out.resize(strlen(out.c_str()));
        return true;
    });
}

// A path in its tab form, at most PATH_ESC_MAX bytes with the NUL.
bool escaped_path(kpmo_cli_ctx_t *conn, const char *path, std::string &out)
{
    if (!escaped(path, out)) {
        VERROR_SET(conn->err, VERR_NO_MEMORY, nullptr);
        return false;
    }
    if (out.size() + 1 > PATH_ESC_MAX) {
        VERROR_SET(conn->err, VERR_FILENAME_TOO_LONG, "path too long");
        return false;
    }
    return true;
}

int send_text(kpmo_cli_ctx_t *conn, u32 code, const std::string &text)
{
    return kpmo_cli_ioctl2(conn, code, text.c_str(), (int)text.size() + 1, nullptr, 0, nullptr);
}

int answer(kpmo_cli_ctx_t *conn, u32 code, const char *text, char *buf, u32 size)
{
    u32 got = 0;
    const char *t = text != nullptr ? text : "";
    if (kpmo_cli_ioctl2(conn, code, t, (int)strlen(t) + 1, buf, size, &got) != 0)
        return -1;
    return (int)got;
}

} // namespace

int kpmo_cli_rdir_open(kpmo_cli_ctx_t *conn, const char *path, const kpmo_cli_rdir_opt_t *opt)
{
    if (conn == nullptr || path == nullptr || opt == nullptr)
        return -1;
    if (cli_need_version(conn, "1.8.5") != 0)
        return -1;
    if ((opt->flag & KPMO_CLI_RDIR_HASH) && cli_need_version(conn, "1.8.8") != 0)
        return -1;
    std::string p, lists[5];
    const char *texts[5] = {opt->fil, opt->fel, opt->dil, opt->del, opt->extra};
    if (!escaped_path(conn, path, p))
        return -1;
    for (int i = 0; i < 5; i++)
        if (!escaped(texts[i], lists[i])) {
            VERROR_SET(conn->err, VERR_NO_MEMORY, nullptr);
            return -1;
        }
    const int r = pl_nothrow(-1, [&] {
        char nums[64];
        snprintf(nums, sizeof nums, "\t%x\t%d", opt->flag, opt->wait_ms);
        std::string text = p + nums;
        for (const std::string &l : lists)
            text += "\t" + l;
        snprintf(nums, sizeof nums, "\t%d", opt->hash_max_size);
        text += "\t";
        text += opt->hash_algo != nullptr ? opt->hash_algo : "";
        text += nums;
        return send_text(conn, KPMO_IOCTL2_RDIR_OPEN, text);
    });
    return r == 0 ? 0 : -1;
}

int kpmo_cli_rdir_close(kpmo_cli_ctx_t *conn)
{
    return kpmo_cli_ioctl2(conn, KPMO_IOCTL2_RDIR_CLOSE, nullptr, 0, nullptr, 0, nullptr);
}

int kpmo_cli_rdir_enum_dir(kpmo_cli_ctx_t *conn, const char *path)
{
    const char *p = path != nullptr ? path : "";
    return kpmo_cli_ioctl2(conn, KPMO_IOCTL2_RDIR_ENUM_DIR, p, (int)strlen(p) + 1, nullptr, 0,
                           nullptr);
}

int kpmo_cli_rdir_read_dlist(kpmo_cli_ctx_t *conn, char *buf, u32 size)
{
    u32 got = 0;
    if (kpmo_cli_ioctl2(conn, KPMO_IOCTL2_RDIR_READ_DLIST, nullptr, 0, buf, size, &got) != 0)
        return -1;
    return (int)got;
}

int kpmo_cli_mfile_open(kpmo_cli_ctx_t *conn, const kpmo_cli_mfile_opt_t *opt)
{
    if (conn == nullptr || opt == nullptr)
        return -1;
    char text[128];
    snprintf(text, sizeof text, "%d\t%d\t%d\t%x\t%x\t%x\t%x", opt->buf_size, opt->wait_ms,
             opt->remove_flag, opt->uid, opt->gid, opt->file_mode, opt->dir_mode);
    return kpmo_cli_ioctl2(conn, KPMO_IOCTL2_MFILE_OPEN, text, (int)strlen(text) + 1, nullptr, 0,
                           nullptr);
}

int kpmo_cli_mfile_close(kpmo_cli_ctx_t *conn)
{
    return kpmo_cli_ioctl2(conn, KPMO_IOCTL2_MFILE_CLOSE, nullptr, 0, nullptr, 0, nullptr);
}

int kpmo_cli_mfile_get_list_ret(kpmo_cli_ctx_t *conn, const char *text, char *buf, u32 size)
{
    return answer(conn, KPMO_IOCTL2_MFILE_GET_RET, text, buf, size);
}

int cli_mfile_send(kpmo_cli_ctx_t *conn, u32 code, const char *dir, const char *list)
{
    std::string d, l;
    if (!escaped(list, l)) {
        VERROR_SET(conn->err, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    if (dir != nullptr && !escaped_path(conn, dir, d))
        return -1;
    // A folder without a list goes with an empty list: the server cuts the
    // text at its first tab.
    const int r = pl_nothrow(-1, [&] { return send_text(conn, code, d + "\t" + l); });
    return r == 0 ? 0 : -1;
}

int kpmo_cli_mfile_read_list(kpmo_cli_ctx_t *conn, const char *dir, const char *list)
{
    return cli_mfile_send(conn, KPMO_IOCTL2_MFILE_READ, dir, list);
}

int kpmo_cli_mfile_create_dirs(kpmo_cli_ctx_t *conn, const char *dir, const char *list)
{
    return cli_mfile_send(conn, KPMO_IOCTL2_MFILE_MKDIRS, dir, list);
}

int kpmo_cli_mfile_write_files(kpmo_cli_ctx_t *conn, const char *dir, const char *list)
{
    return cli_mfile_send(conn, KPMO_IOCTL2_MFILE_WRITE, dir, list);
}

int kpmo_cli_mfile_remove_files(kpmo_cli_ctx_t *conn, const char *dir, const char *list)
{
    return cli_mfile_send(conn, KPMO_IOCTL2_MFILE_REMOVE, dir, list);
}

int kpmo_cli_mfile_clean_dir(kpmo_cli_ctx_t *conn, const char *dir)
{
    return cli_mfile_send(conn, KPMO_IOCTL2_MFILE_CLEAN_DIR, dir, nullptr);
}

int kpmo_cli_mfile_sync_list(kpmo_cli_ctx_t *conn, const char *dir, const char *list)
{
    return cli_mfile_send(conn, KPMO_IOCTL2_MFILE_SYNC, dir, list);
}

int kpmo_cli_mfile_hardlinks(kpmo_cli_ctx_t *conn, const char *dir, const char *list)
{
    return cli_mfile_send(conn, KPMO_IOCTL2_MFILE_HARDLINK, dir, list);
}

int kpmo_cli_mfile_reserved(kpmo_cli_ctx_t *conn)
{
    (void)conn;
    return -1;
}
