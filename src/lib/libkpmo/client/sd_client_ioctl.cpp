// Client transports of the two numbered namespaces: ioctl (a status only)
// and ioctl2 (an answer), and the ping built on ioctl.
#undef KP_LOG_TAG
#define KP_LOG_TAG "sdcli"

#include <string.h>

#include "libkpmo/wire/sd_codes.h"
#include "liblog/log.h"
#include "libpal/string/str_safe.h"
#include "sd_client_int.h"

namespace
{

// ioctl2 sub-codes of the session calls that recovery uses.
constexpr u32 SESSION_FIRST = 100u, SESSION_LAST = 110u;

const blobmsg_policy_t r_ioctl2[] = {{"errno", BLOBMSG_TYPE_INT32},
                                     {"errno_str", BLOBMSG_TYPE_STRING},
                                     {"data", BLOBMSG_TYPE_BINARY}};

u32 data_len(const void *buf, int len)
{
    if (buf == nullptr)
        return 0;
    return len < 0 ? (u32)strlen(static_cast<const char *>(buf)) + 1 : (u32)len;
}

int put_fd_cmd(kpmo_cli_ctx_t *conn, u64 fd, u32 code)
{
    if (cli_req_init(conn) != CLI_RET_OK || blobmsg_add_u64(&conn->req, "fd", fd) != 0 ||
        blobmsg_add_u32(&conn->req, "cmd", code) != 0)
        return CLI_RET_NOMEM;
    return CLI_RET_OK;
}

int ioctl2_imp(void *handle, u32 code, const void *in, int inlen, int copy, void *out, u32 size,
               u32 *outlen)
{
    u64 fd = 0;
    kpmo_cli_ctx_t *conn = cli_get_ctx(handle, &fd);
    if (conn == nullptr)
        return -1;
    const int r = cli_ioctl2_imp(conn, fd, code, in, inlen, copy, out, size, outlen);
    kpmo_cli_set_last_error(conn, r);
    return r == CLI_RET_OK ? 0 : -1;
}

} // namespace

int cli_ioctl_imp(kpmo_cli_ctx_t *conn, u64 fd, u32 code, const void *buf, int len)
{
    const u32 n = data_len(buf, len);
    if (put_fd_cmd(conn, fd, code) != CLI_RET_OK || blobmsg_add_u32(&conn->req, "len", n) != 0 ||
        blobmsg_add_field(&conn->req, BLOBMSG_TYPE_BINARY, "data", buf, n) != 0)
        return CLI_RET_NOMEM;
    return cli_req_send(conn, SD_CMD_IOCTL);
}

int cli_file_ioctl(kpmo_cli_ctx_t *conn, u64 fd, u32 code, const void *buf, int len)
{
    int r = cli_ioctl_imp(conn, fd, code, buf, len);
    if (r != CLI_RET_OK)
        return r;
    blob_attr_t *tb[2] = {};
    r = cli_reply_get(conn, cli_status_policy, 2, tb);
    if (r != CLI_RET_OK)
        return r;
    if (code == KPMO_IOCTL_PACK && buf != nullptr) {
        const char *name = static_cast<const char *>(buf);
        if (strcmp(name, conn->pack_name) != 0)
            str_copy_trunc(conn->pack_name, name, sizeof(conn->pack_name));
        str_copy_trunc(conn->zc.name, conn->pack_name, sizeof(conn->zc.name));
        const int z = zcomp_open_ex(&conn->zc);
        if (z != 0) {
            LOGD("cli_ioctl_imp ret=%d\n", z);
            return CLI_RET_UNPACK;
        }
    }
    conn->last_errno = 0;
    return CLI_RET_OK;
}

int cli_ioctl2_imp(kpmo_cli_ctx_t *conn, u64 fd, u32 code, const void *in, int inlen, int copy,
                   void *out, u32 size, u32 *outlen)
{
    if (outlen != nullptr)
        *outlen = 0;
    const u32 n = data_len(in, inlen);
    if (put_fd_cmd(conn, fd, code) != CLI_RET_OK ||
        blobmsg_add_field(&conn->req, BLOBMSG_TYPE_BINARY, "data", in, n) != 0 ||
        blobmsg_add_u32(&conn->req, "olen", size) != 0)
        return CLI_RET_NOMEM;
    int r = cli_req_send(conn, SD_CMD_IOCTL2);
    // Its reply is the old session's last reply, read by recovery.
    if (r != CLI_RET_OK || code == KPMO_IOCTL2_ATTACH_CTX_REPLY)
        return r;
    blob_attr_t *tb[3] = {};
    if (code >= SESSION_FIRST && code <= SESSION_LAST) {
        // Session calls are recovery's own tools: they never recover.
        const u8 keep = conn->recovery_enabled;
        conn->recovery_enabled = 0;
        r = cli_reply_get(conn, r_ioctl2, 3, tb);
        conn->recovery_enabled = keep;
    } else {
        r = cli_reply_get(conn, r_ioctl2, 3, tb);
    }
    if (r != CLI_RET_OK)
        return r;
    const u32 full = blobmsg_data_len(tb[2]);
    const u32 got = full < size ? full : size;
    if (copy) {
        if (out != nullptr && got != 0)
            memcpy(out, blobmsg_data(tb[2]), got);
    } else if (out != nullptr) {
        *static_cast<const void **>(out) = blobmsg_data(tb[2]);
    }
    if (outlen != nullptr)
        *outlen = got;
    if (full > size) {
        conn->cut_len = size;
        conn->cut_full = full;
        LOGW("answer cut to %u of %u bytes\n", size, full);
        return CLI_RET_ANSWER_CUT;
    }
    conn->last_errno = 0;
    return CLI_RET_OK;
}

int kpmo_cli_ioctl2(void *handle, u32 code, const void *in, int inlen, void *out, u32 size,
                    u32 *outlen)
{
    return ioctl2_imp(handle, code, in, inlen, 1, out, size, outlen);
}

int kpmo_cli_ioctl2_ref(void *handle, u32 code, const void *in, int inlen, const void **out,
                        u32 size, u32 *outlen)
{
    return ioctl2_imp(handle, code, in, inlen, 0, static_cast<void *>(out), size, outlen);
}

int kpmo_cli_ping(kpmo_cli_ctx_t *conn)
{
    const int r = cli_file_ioctl(conn, 0, KPMO_IOCTL_PING, nullptr, 0);
    // Servers without the ping answer "unsupported": alive all the same.
    if (r == CLI_RET_SRV && strstr(conn->last_errno_str, "unsupported") != nullptr) {
        kpmo_cli_set_last_error(conn, CLI_RET_OK);
        return 0;
    }
    kpmo_cli_set_last_error(conn, r);
    return r == CLI_RET_OK ? 0 : -1;
}
