// Client calls over the ioctl2 namespace: the server's configuration view
// and variables, file-system queries, and the two command runners. Each
// builds its argument text, sends one request and takes what it needs from
// the answer.
#undef KP_LOG_TAG
#define KP_LOG_TAG "sdcli"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libkpmo/wire/sd_codes.h"
#include "liblog/log.h"
#include "libpal/string/str_kv.h"
#include "libpwd/libpwd.h"
#include "sd_client_int.h"

namespace
{

constexpr size_t CONF_SET_TEXT_MAX = 8181;
constexpr u32 CRC_ROOM = 64;
constexpr u32 SMART_ROOM = 32768;
// Volume snapshots: servers of this system answer both as unsupported.
constexpr u32 VSS_MOUNT = 10111, VSS_UMOUNT = 10112;
constexpr u32 VSS_ROOM = 4096;

// The argument text into a bounded buffer; a text that does not fit is
// refused here rather than sent cut.
bool fmt_arg(kpmo_cli_ctx_t *conn, char *buf, u32 size, const char *fmt, ...) PL_PRINTF(4, 5);

bool fmt_arg(kpmo_cli_ctx_t *conn, char *buf, u32 size, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    const int n = vsnprintf(buf, size, fmt, va);
    va_end(va);
    if (n >= 0 && (u32)n < size)
        return true;
    VERROR_SET(conn->err, VERR_INVALID_PARAMETER, "argument text longer than %u bytes", size - 1);
    return false;
}

// One request on the connection; the answer copied into out (size bytes).
int call(kpmo_cli_ctx_t *conn, u32 code, const char *text, void *out, u32 size, u32 *got)
{
    const int r = cli_ioctl2_imp(conn, 0, code, text, text != nullptr ? -1 : 0, 1, out, size, got);
    kpmo_cli_set_last_error(conn, r);
    return r == CLI_RET_OK ? 0 : -1;
}

// A text answer in buf (size bytes): always ended by a NUL inside buf.
int call_text(kpmo_cli_ctx_t *conn, u32 code, const char *text, char *buf, u32 size)
{
    if (buf == nullptr || size == 0) {
        VERROR_SET(conn->err, VERR_INVALID_PARAMETER, "no answer buffer");
        return -1;
    }
    u32 got = 0;
    buf[0] = '\0';
    if (call(conn, code, text, buf, size, &got) != 0)
        return -1;
    // The server counts the NUL; an answer without one is ended here.
    if (got == 0 || buf[got - 1] != '\0') {
        if (got >= size) {
            VERROR_SET(conn->err, VERR_BUFFER_OVERFLOW, "answer of %u bytes without its end", got);
            buf[size - 1] = '\0';
            return -1;
        }
        buf[got] = '\0';
    }
    return 0;
}

// A malformed answer of a server that reported success.
int bad_answer(kpmo_cli_ctx_t *conn, u32 code)
{
    VERROR_SET(conn->err, VERR_INVALID_PARAMETER, "malformed answer to ioctl2 %u", code);
    return -1;
}

// A call that takes its answer's length as its result.
int call_len(kpmo_cli_ctx_t *conn, u32 code, const char *text, void *buf, u32 size)
{
    u32 got = 0;
    if (call(conn, code, text, buf, size, &got) != 0)
        return -1;
    return (int)got;
}

int smart(kpmo_cli_ctx_t *conn, const char *args, char *buf, u32 size)
{
    return call_text(conn, KPMO_IOCTL2_SMART, args, buf, size < SMART_ROOM ? size : SMART_ROOM);
}

} // namespace

int kpmo_cli_conf_get(kpmo_cli_ctx_t *conn, char *buf, u32 size)
{
    u32 got = 0;
    if (call(conn, KPMO_IOCTL2_CONF_GET, nullptr, buf, size, &got) != 0)
        return -1;
    return (int)got;
}

int kpmo_cli_conf_set(kpmo_cli_ctx_t *conn, const char *text)
{
    if (conn == nullptr || text == nullptr)
        return -1;
    if (strlen(text) > CONF_SET_TEXT_MAX) {
        VERROR_SET(conn->err, VERR_INVALID_PARAMETER, "text above %zu characters",
                   CONF_SET_TEXT_MAX);
        return -1;
    }
    char buf[CONF_SET_TEXT_MAX + 1];
    snprintf(buf, sizeof buf, "%s", text);
    // The credentials travel enciphered under this connection's login key.
    char user[LIBPWD_PWD_SIZE] = "", pw[LIBPWD_PWD_SIZE] = "";
    str_kv_get_line(buf, "user", user, sizeof user);
    str_kv_get_line(buf, "passwd", pw, sizeof pw);
    if (user[0] != '\0' && pw[0] != '\0') {
        char enc_user[2 * LIBPWD_PWD_SIZE], enc_pw[2 * LIBPWD_PWD_SIZE];
        if (libpwd_pwd_encode(user, conn->login_key, enc_user, sizeof enc_user) != 0 ||
            libpwd_pwd_encode(pw, conn->login_key, enc_pw, sizeof enc_pw) != 0 ||
            str_kv_set(buf, sizeof buf, "\n", KV_SET_EXIST, "user", enc_user) != 0 ||
            str_kv_set(buf, sizeof buf, "\n", KV_SET_EXIST, "passwd", enc_pw) != 0) {
            VERROR_SET(conn->err, VERR_INVALID_PARAMETER, "user or password cannot be sent");
            return -1;
        }
    }
    u32 got = 0;
    return call(conn, KPMO_IOCTL2_CONF_SET, buf, nullptr, 0, &got) != 0 ? -1 : 0;
}

int kpmo_cli_readonly_locked(kpmo_cli_ctx_t *conn, int *locked)
{
    *locked = 0;
    if (!kpmo_cli_srv_ver_ge(conn, "1.6.1"))
        return 0;
    char text[KPMO_CLI_TEXT_SIZE];
    if (call_text(conn, KPMO_IOCTL2_CONF_GET, nullptr, text, sizeof text) != 0)
        return -1;
    // Locked when the configuration may not switch read-only mode.
    for (const char *line = text; line != nullptr && *line != '\0';) {
        const char *end = strchr(line, '\n');
        const size_t n = end != nullptr ? (size_t)(end - line) : strlen(line);
        static const char key[] = "allow_set_readonly=";
        if (n > sizeof key - 1 && strncmp(line, key, sizeof key - 1) == 0)
            *locked = n == sizeof key && line[sizeof key - 1] == '0' ? 1 : 0;
        line = end != nullptr ? end + 1 : nullptr;
    }
    return 0;
}

int kpmo_cli_var_get(kpmo_cli_ctx_t *conn, const char *name, const char *value, char *buf, u32 size)
{
    char text[KPMO_CLI_TEXT_SIZE];
    if (!fmt_arg(conn, text, sizeof text, "%s\t%s", name, value))
        return -1;
    return call_text(conn, KPMO_IOCTL2_VAR_GET, text, buf, size);
}

int kpmo_cli_statvfs(kpmo_cli_ctx_t *conn, const char *path, os_statvfs_t *st)
{
    char text[KPMO_CLI_TEXT_SIZE];
    if (call_text(conn, KPMO_IOCTL2_STATVFS, path, text, sizeof text) != 0)
        return -1;
    u64 v[11];
    const char *p = text;
    for (int i = 0; i < 11; i++) {
        if (*p < '0' || *p > '9')
            return bad_answer(conn, KPMO_IOCTL2_STATVFS);
        char *end = nullptr;
        errno = 0;
        v[i] = strtoull(p, &end, 10);
        if (errno != 0 || *end != (i < 10 ? '\t' : '\0'))
            return bad_answer(conn, KPMO_IOCTL2_STATVFS);
        p = end + 1;
    }
    *st = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]};
    return 0;
}

int kpmo_cli_readlink(kpmo_cli_ctx_t *conn, const char *path, char *buf, u32 size)
{
    if (buf == nullptr || size == 0) {
        VERROR_SET(conn->err, VERR_INVALID_PARAMETER, "no answer buffer");
        return -1;
    }
    // The server sends at most size - 1 bytes: room for the end here.
    const int n = call_len(conn, KPMO_IOCTL2_READLINK, path, buf, size);
    if (n < 0)
        return -1;
    if ((u32)n >= size)
        return bad_answer(conn, KPMO_IOCTL2_READLINK);
    buf[n] = '\0';
    return n;
}

int kpmo_cli_llistxattr(kpmo_cli_ctx_t *conn, const char *path, char *buf, u32 size)
{
    char text[KPMO_CLI_TEXT_SIZE];
    if (!fmt_arg(conn, text, sizeof text, "%s", path))
        return -1;
    return call_len(conn, KPMO_IOCTL2_LLSXATTR, text, buf, size);
}

int kpmo_cli_lgetxattr(kpmo_cli_ctx_t *conn, const char *path, const char *name, void *buf,
                       u32 size)
{
    char text[KPMO_CLI_TEXT_SIZE];
    if (!fmt_arg(conn, text, sizeof text, "%s\t%s", path, name))
        return -1;
    return call_len(conn, KPMO_IOCTL2_LGETXATTR, text, buf, size);
}

int kpmo_cli_lremovexattr(kpmo_cli_ctx_t *conn, const char *path, const char *name)
{
    char text[KPMO_CLI_TEXT_SIZE];
    if (!fmt_arg(conn, text, sizeof text, "%s\t%s", path, name))
        return -1;
    return call(conn, KPMO_IOCTL2_LRMXATTR, text, nullptr, 0, nullptr);
}

int kpmo_cli_cdir(kpmo_cli_ctx_t *conn, char *dir, u32 size, const char *path)
{
    char text[KPMO_CLI_TEXT_SIZE];
    if (!fmt_arg(conn, text, sizeof text, "%s\t%s", dir, path))
        return -1;
    char answer[KPMO_CLI_TEXT_SIZE];
    if (call_text(conn, KPMO_IOCTL2_CDIR, text, answer,
                  size < sizeof answer ? size : sizeof answer) != 0)
        return -1;
    // The directory changes only as a whole.
    const size_t n = strlen(answer);
    if (n >= size)
        return bad_answer(conn, KPMO_IOCTL2_CDIR);
    memcpy(dir, answer, n + 1);
    return 0;
}

int kpmo_cli_realpath(kpmo_cli_ctx_t *conn, const char *base, const char *path, char *buf, u32 size)
{
    char text[KPMO_CLI_TEXT_SIZE];
    if (!fmt_arg(conn, text, sizeof text, "%s\t%s", base, path))
        return -1;
    return call_text(conn, KPMO_IOCTL2_REALPATH, text, buf, size);
}

int kpmo_cli_umask(kpmo_cli_ctx_t *conn, u32 mask, u32 *old)
{
    char text[32];
    snprintf(text, sizeof text, "%x", mask);
    char answer[KPMO_CLI_TEXT_SIZE];
    if (call_text(conn, KPMO_IOCTL2_UMASK, text, answer, sizeof answer) != 0)
        return -1;
    if (old != nullptr) {
        char *end = nullptr;
        errno = 0;
        const unsigned long v = strtoul(answer, &end, 16);
        if (answer[0] == '\0' || errno != 0 || *end != '\0' || v > 0xFFFFFFFFul)
            return bad_answer(conn, KPMO_IOCTL2_UMASK);
        *old = (u32)v;
    }
    return 0;
}

int kpmo_cli_crc32(kpmo_cli_ctx_t *conn, const char *path, u32 *crc)
{
    char answer[CRC_ROOM];
    if (call_text(conn, KPMO_IOCTL2_CRC32, path, answer, sizeof answer) != 0)
        return -1;
    char *end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(answer, &end, 16);
    if (answer[0] == '\0' || errno != 0 || *end != '\0' || v > 0xFFFFFFFFul)
        return bad_answer(conn, KPMO_IOCTL2_CRC32);
    *crc = (u32)v;
    return 0;
}

int kpmo_cli_smart_scan(kpmo_cli_ctx_t *conn, char *buf, u32 size)
{
    return smart(conn, "--scan", buf, size);
}

int kpmo_cli_smart_info(kpmo_cli_ctx_t *conn, const char *dev, char *buf, u32 size)
{
    char text[KPMO_CLI_TEXT_SIZE];
    if (!fmt_arg(conn, text, sizeof text, "--smart=on -j -a %s", dev))
        return -1;
    return smart(conn, text, buf, size);
}

int kpmo_cli_smart_test(kpmo_cli_ctx_t *conn, const char *test, const char *dev, char *buf,
                        u32 size)
{
    char text[KPMO_CLI_TEXT_SIZE];
    if (!fmt_arg(conn, text, sizeof text, "-t force -t %s %s", test, dev))
        return -1;
    return smart(conn, text, buf, size);
}

int kpmo_cli_smart_abort(kpmo_cli_ctx_t *conn, const char *dev, char *buf, u32 size)
{
    char text[KPMO_CLI_TEXT_SIZE];
    if (!fmt_arg(conn, text, sizeof text, "-X %s", dev))
        return -1;
    return smart(conn, text, buf, size);
}

int kpmo_cli_shell_cmd(kpmo_cli_ctx_t *conn, const char *line, char *buf, u32 size)
{
    return call_text(conn, KPMO_IOCTL2_SHELL_CMD, line, buf, size);
}

int kpmo_cli_vss_mount(kpmo_cli_ctx_t *conn, const char *volume, char *buf, u32 size)
{
    if (conn == nullptr || volume == nullptr)
        return -1;
    if (cli_need_version(conn, "1.6.7") != 0)
        return -1;
    return call_text(conn, VSS_MOUNT, volume, buf, size < VSS_ROOM ? size : VSS_ROOM);
}

int kpmo_cli_vss_umount(kpmo_cli_ctx_t *conn)
{
    if (conn == nullptr)
        return -1;
    u32 got = 0;
    return call(conn, VSS_UMOUNT, nullptr, nullptr, 0, &got);
}
