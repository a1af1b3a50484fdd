// Client calls of the server's path, handle and attribute operations: each
// formats its text into a bounded buffer and sends it as one ioctl request.
#undef KP_LOG_TAG
#define KP_LOG_TAG "sdcli"

#include "libkpmo/client/sd_client_fsop.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "libkpmo/wire/sd_codes.h"
#include "liblog/log.h"
#include "libpal/string/str_escape.h"
#include "sd_client_int.h"

namespace
{

constexpr u32 TEXT_SIZE = 4096;
constexpr u32 NAME_SIZE = 8192; // an escaped name

// Formats the request text and sends it to handle (a connection or a file).
// A text that does not fit is refused before anything is sent.
int send_fmt(void *handle, u32 code, const char *fmt, ...) PL_PRINTF(3, 4);
int send_fmt(void *handle, u32 code, const char *fmt, ...)
{
    char text[TEXT_SIZE + NAME_SIZE * 2];
    va_list va;
    va_start(va, fmt);
    const int n = vsnprintf(text, sizeof text, fmt, va);
    va_end(va);
    if (n < 0 || (size_t)n >= sizeof text) {
        kpmo_cli_ctx_t *conn = cli_get_ctx(handle, nullptr);
        if (conn != nullptr)
            VERROR_SET(conn->err, VERR_INVALID_PARAMETER, "request text too long");
        return -1;
    }
    return kpmo_cli_ioctl(handle, code, text, -1);
}

const char *s(const char *p)
{
    return p != nullptr ? p : "";
}

// Refused with -12 before anything is sent when the server is older.
int gate(kpmo_cli_ctx_t *conn, const char *ver)
{
    return conn == nullptr ? -1 : cli_need_version(conn, ver);
}

int utime_imp(kpmo_cli_ctx_t *conn, u32 code, const char *path, const os_file_times_t *t)
{
    if (t == nullptr) {
        if (conn != nullptr)
            VERROR_SET(conn->err, VERR_INVALID_PARAMETER, nullptr);
        return -1;
    }
    return send_fmt(conn, code, "%s\t%llu\t%llu\t%llu\t%u\t%u\t%u", s(path),
                    (unsigned long long)t->atime.sec, (unsigned long long)t->mtime.sec,
                    (unsigned long long)t->ctime.sec, t->atime.nsec, t->mtime.nsec, t->ctime.nsec);
}

int attr_fmt(kpmo_cli_ctx_t *conn, const os_file_attr_t *attr, char *out, u32 size)
{
    if (attr == nullptr || cli_file_stat_fmt(attr, out, size) < 0) {
        if (conn != nullptr)
            VERROR_SET(conn->err, VERR_INVALID_PARAMETER, nullptr);
        return -1;
    }
    return 0;
}

} // namespace

int kpmo_cli_mkdir(kpmo_cli_ctx_t *conn, const char *path)
{
    return send_fmt(conn, KPMO_IOCTL_MKDIR, "%s", s(path));
}

int kpmo_cli_mkdirs(kpmo_cli_ctx_t *conn, const char *path)
{
    return send_fmt(conn, KPMO_IOCTL_MKDIRS, "%s", s(path));
}

int kpmo_cli_mkdir2(kpmo_cli_ctx_t *conn, const char *path, u32 mode)
{
    return send_fmt(conn, KPMO_IOCTL_MKDIR2, "%s\t%u", s(path), mode);
}

int kpmo_cli_rmdir(kpmo_cli_ctx_t *conn, const char *path)
{
    return send_fmt(conn, KPMO_IOCTL_RMDIR, "%s", s(path));
}

int kpmo_cli_rmdir2(kpmo_cli_ctx_t *conn, const char *path, int flags)
{
    if (gate(conn, "1.7.8") != 0)
        return -1;
    return send_fmt(conn, KPMO_IOCTL_RMDIR2, "%s\t%d", s(path), flags);
}

int kpmo_cli_remove(kpmo_cli_ctx_t *conn, const char *path)
{
    return send_fmt(conn, KPMO_IOCTL_REMOVE, "%s", s(path));
}

int kpmo_cli_remove2(kpmo_cli_ctx_t *conn, const char *path, int flags)
{
    if (gate(conn, "1.7.8") != 0)
        return -1;
    return send_fmt(conn, KPMO_IOCTL_REMOVE2, "%s\t%d", s(path), flags);
}

int kpmo_cli_rename(kpmo_cli_ctx_t *conn, const char *old_path, const char *new_path, u32 replace)
{
    return send_fmt(conn, KPMO_IOCTL_RENAME, "%s\t%s\t%u", s(old_path), s(new_path), replace);
}

int kpmo_cli_set_attrib(kpmo_cli_ctx_t *conn, const char *path, u32 attrib)
{
    return send_fmt(conn, KPMO_IOCTL_SET_ATTRIB, "%s\t%u", s(path), attrib);
}

int kpmo_cli_access(kpmo_cli_ctx_t *conn, const char *path, u32 mode)
{
    return send_fmt(conn, KPMO_IOCTL_ACCESS, "%s\t%u", s(path), mode);
}

int kpmo_cli_mknod(kpmo_cli_ctx_t *conn, const char *path, u32 mode, u64 dev)
{
    return send_fmt(conn, KPMO_IOCTL_MKNOD, "%s\t%u\t%llu", s(path), mode, (unsigned long long)dev);
}

int kpmo_cli_mkfifo(kpmo_cli_ctx_t *conn, const char *path, u32 mode)
{
    return send_fmt(conn, KPMO_IOCTL_MKFIFO, "%s\t%u", s(path), mode);
}

int kpmo_cli_link(kpmo_cli_ctx_t *conn, const char *existing, const char *new_name)
{
    return send_fmt(conn, KPMO_IOCTL_LINK, "%s\t%s", s(new_name), s(existing));
}

int kpmo_cli_symlink(kpmo_cli_ctx_t *conn, const char *target, const char *link_name)
{
    return send_fmt(conn, KPMO_IOCTL_SYMLINK, "%s\t%s", s(link_name), s(target));
}

int kpmo_cli_chmod(kpmo_cli_ctx_t *conn, const char *path, u32 mode)
{
    return send_fmt(conn, KPMO_IOCTL_CHMOD, "%s\t%u", s(path), mode);
}

int kpmo_cli_lchmod(kpmo_cli_ctx_t *conn, const char *path, u32 mode)
{
    return send_fmt(conn, KPMO_IOCTL_LCHMOD, "%s\t%u", s(path), mode);
}

int kpmo_cli_chown(kpmo_cli_ctx_t *conn, const char *path, u32 uid, u32 gid)
{
    return send_fmt(conn, KPMO_IOCTL_CHOWN, "%s\t%u\t%u", s(path), uid, gid);
}

int kpmo_cli_lchown(kpmo_cli_ctx_t *conn, const char *path, u32 uid, u32 gid)
{
    return send_fmt(conn, KPMO_IOCTL_LCHOWN, "%s\t%u\t%u", s(path), uid, gid);
}

int kpmo_cli_utime(kpmo_cli_ctx_t *conn, const char *path, const os_file_times_t *times)
{
    return utime_imp(conn, KPMO_IOCTL_UTIME, path, times);
}

int kpmo_cli_lutime(kpmo_cli_ctx_t *conn, const char *path, const os_file_times_t *times)
{
    return utime_imp(conn, KPMO_IOCTL_LUTIME, path, times);
}

int kpmo_cli_truncate(kpmo_cli_ctx_t *conn, const char *path, i64 len)
{
    return send_fmt(conn, KPMO_IOCTL_TRUNCATE, "%s\t%lli", s(path), (long long)len);
}

int kpmo_cli_update(kpmo_cli_ctx_t *conn, int force)
{
    if (force)
        return send_fmt(conn, KPMO_IOCTL_UPDATE, "force");
    return kpmo_cli_ioctl(conn, KPMO_IOCTL_UPDATE, nullptr, 0);
}

int kpmo_cli_set_name(kpmo_cli_file_t *file, const char *name, u32 flag)
{
    return send_fmt(file, KPMO_IOCTL_SET_NAME, "%s\t%u", s(name), flag);
}

int kpmo_cli_fchmod(kpmo_cli_file_t *file, u32 mode)
{
    return send_fmt(file, KPMO_IOCTL_FCHMOD, "%u", mode);
}

int kpmo_cli_fchown(kpmo_cli_file_t *file, u32 uid, u32 gid)
{
    return send_fmt(file, KPMO_IOCTL_FCHOWN, "%u\t%u", uid, gid);
}

int kpmo_cli_fclose_del(kpmo_cli_file_t *file, u32 on)
{
    return send_fmt(file, KPMO_IOCTL_FCLOSE_DEL, "%u", on);
}

int kpmo_cli_set_file_stat(kpmo_cli_ctx_t *conn, const char *path, const os_file_attr_t *attr)
{
    char a[256], name[NAME_SIZE];
    if (attr_fmt(conn, attr, a, sizeof a) != 0)
        return -1;
    str_escape_tab_buf(s(path), name, sizeof name);
    return send_fmt(conn, KPMO_IOCTL_SET_STAT, "%s\t%s", name, a);
}

int kpmo_cli_file_stat_set(kpmo_cli_file_t *file, const os_file_attr_t *attr)
{
    char a[256];
    if (attr_fmt(file != nullptr ? file->conn : nullptr, attr, a, sizeof a) != 0)
        return -1;
    return kpmo_cli_ioctl(file, KPMO_IOCTL_FSTAT_SET, a, -1);
}

int kpmo_cli_create_file_stat(kpmo_cli_ctx_t *conn, const char *name, const os_file_attr_t *attr)
{
    char a[256], n[NAME_SIZE], t[NAME_SIZE];
    if (attr_fmt(conn, attr, a, sizeof a) != 0)
        return -1;
    str_escape_tab_buf(s(name), n, sizeof n);
    str_escape_tab_buf(s(attr->link_target), t, sizeof t);
    return send_fmt(conn, KPMO_IOCTL_CREATE_STAT, "%s\t%s\t%s", n, t, a);
}

int kpmo_cli_create_file_stat_zz(kpmo_cli_ctx_t *conn, const char *zz, const os_file_attr_t *attr)
{
    char a[256], list[TEXT_SIZE], n[NAME_SIZE], t[NAME_SIZE];
    if (conn == nullptr || attr_fmt(conn, attr, a, sizeof a) != 0)
        return -1;
    // A list of nothing but its closing pair.
    if (zz == nullptr || zz[0] == '\0' ||
        strcmp(str_escape_tab_zz_buf(zz, TEXT_SIZE, list, sizeof list), "\\0\\0") == 0) {
        kpmo_cli_set_last_error(conn, CLI_RET_EMPTY_LIST);
        return -1;
    }
    str_escape_tab_buf(list, n, sizeof n);
    str_escape_tab_buf(s(attr->link_target), t, sizeof t);
    return send_fmt(conn, KPMO_IOCTL_CREATE_ZZ, "%s\t%s\t%s", n, t, a);
}
