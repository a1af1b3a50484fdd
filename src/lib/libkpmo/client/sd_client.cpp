// Client connections: connect by URL, login, server information and
// capabilities, exit, reconnect, the error record and the request/reply
// pattern shared by every per-command call.
#undef KP_LOG_TAG
#define KP_LOG_TAG "sdcli"

#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string.h>

#include "libkpmo/wire/sd_frame.h"
#include "libkpmo/wire/sd_codes.h"
#include "liblog/log.h"
#include "libnet/http_get.h"
#include "libnet/sock_srv.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/utils/pl_speed.h"
#include "libpwd/libpwd.h"
#include "sd_client_int.h"

namespace
{

bool g_cli_inited = false;

constexpr u32 SOCK_BUF_SIZE = 0x200000u;
constexpr int DEF_CONNECT_S = 6, DEF_READ_S = 15, DEF_WRITE_S = 8;
constexpr u32 CLI_READ_AHEAD = 16384u;

void wipe_free(char *p)
{
    if (p != nullptr) {
        explicit_bzero(p, strlen(p));
        os_free(p);
    }
}

// A reply's header and body come in one receive on a plain connection (a
// TLS session reads ahead on its own). Without the buffer reads only cost
// more.
void cli_read_ahead(kpmo_cli_ctx_t *conn)
{
    if (conn->net.ssl == nullptr)
        (void)net_set_read_ahead(&conn->net, CLI_READ_AHEAD);
}

// Frees the record and everything it holds; sends nothing.
void ctx_free(kpmo_cli_ctx_t *conn)
{
    if (cli_is_open(conn))
        net_close(&conn->net);
    zcomp_close_ex(&conn->zc);
    if (conn->req.buf != nullptr)
        explicit_bzero(conn->req.buf, conn->req.buflen);
    blob_buf_free(&conn->req);
    os_free(conn->reply);
    wipe_free(conn->user);
    wipe_free(conn->passwd);
    explicit_bzero(conn->login_key, sizeof(conn->login_key));
    explicit_bzero(conn->url, sizeof(conn->url)); // it holds the password
    mem_parr_exit(&conn->files);
    mem_parr_exit(&conn->dirs);
    os_free(conn);
}

int add_str(kpmo_cli_ctx_t *conn, const char *name, const char *v)
{
    return blobmsg_add_string(&conn->req, name, v) == 0 ? CLI_RET_OK : CLI_RET_NOMEM;
}

// Init (command 1) with user and the password's "{SHA}" form.
int cli_init1(kpmo_cli_ctx_t *conn, const char *user, const char *passwd)
{
    char form[LIBPWD_SHA_FORM_SIZE];
    libpwd_sha_form(passwd, form, sizeof(form));
    int r = cli_req_init(conn);
    if (r == CLI_RET_OK)
        r = add_str(conn, "user", user);
    if (r == CLI_RET_OK)
        r = add_str(conn, "passwd", form);
    explicit_bzero(form, sizeof(form));
    if (r == CLI_RET_OK)
        r = cli_req_send(conn, SD_CMD_INIT);
    explicit_bzero(conn->req.buf, conn->req.buflen);
    if (r != CLI_RET_OK) {
        LOGV("client_send_reqest ret=%d\n", r);
        return r;
    }
    blob_attr_t *tb[3] = {};
    r = cli_reply_get(conn, sd_proto_INIT.rep.rows, 3, tb);
    if (tb[2] != nullptr)
        conn->server_os_type = (u32)blobmsg_get_i32(tb[2]);
    if (r != CLI_RET_OK && r != CLI_RET_SRV)
        LOGV("client_recv_response ret=%d error: %s\n", r, cli_ret_str(r));
    return r;
}

// The challenge login: init2 gives the challenge, init3 carries the key.
int cli_init2(kpmo_cli_ctx_t *conn, const char *user, const char *passwd)
{
    int r = cli_req_init(conn);
    if (r == CLI_RET_OK)
        r = add_str(conn, "user", user);
    if (r == CLI_RET_OK && blobmsg_add_i32(&conn->req, "ver", 1) != 0)
        r = CLI_RET_NOMEM;
    if (r == CLI_RET_OK)
        r = cli_req_send(conn, SD_CMD_INIT2);
    if (r != CLI_RET_OK) {
        LOGV("client_send_reqest ret=%d\n", r);
        return r;
    }
    blob_attr_t *tb[4] = {};
    r = cli_reply_get(conn, sd_proto_INIT2.rep.rows, 4, tb);
    if (r != CLI_RET_OK) {
        if (r != CLI_RET_SRV)
            LOGV("client_recv_response ret=%d error: %s\n", r, cli_ret_str(r));
        return r;
    }
    char cert[KPMO_CLI_CHALLENGE_MAX + 1];
    str_copy_trunc(cert, blobmsg_get_string(tb[3]), sizeof(cert));
    libpwd_build_key(user, passwd, cert, conn->login_key, sizeof(conn->login_key));
    r = cli_req_init(conn);
    if (r == CLI_RET_OK)
        r = add_str(conn, "lkey", conn->login_key);
    if (r == CLI_RET_OK)
        r = cli_req_send(conn, SD_CMD_INIT3);
    if (r != CLI_RET_OK) {
        LOGV("client_send_reqest ret=%d\n", r);
        return r;
    }
    blob_attr_t *tb3[2] = {};
    r = cli_reply_get(conn, cli_status_policy, 2, tb3);
    if (r != CLI_RET_OK && r != CLI_RET_SRV)
        LOGV("client_recv_response ret=%d error: %s\n", r, cli_ret_str(r));
    return r;
}

int login_refused(kpmo_cli_ctx_t *conn, int code, const char *msg)
{
    conn->last_errno = code;
    str_copy_trunc(conn->last_errno_str, msg, sizeof(conn->last_errno_str));
    LOGW("%s\n", msg);
    return CLI_RET_SRV;
}

int cli_login(kpmo_cli_ctx_t *conn)
{
    const char *user = conn->user != nullptr ? conn->user : "";
    const char *passwd = conn->passwd != nullptr ? conn->passwd : "";
    // The probe tells a live login gate (it refuses ":") and the server's
    // protocol byte; a server that lets the probe in is not trusted.
    const int r = cli_init1(conn, ":", "");
    if (r == CLI_RET_OK)
        return login_refused(conn, VERR_AUTHENTICATION_FAILURE, "server accepted the probe login");
    if (r != CLI_RET_SRV || conn->last_errno != 1)
        return r;
    if (conn->server_proto == 1) {
        // The plain form is as good as the password: only over TLS and asked.
        if (!conn->allow_plain_login)
            return login_refused(conn, VERR_NOT_SUPPORTED,
                                 "server offers only the plain password login");
        return cli_init1(conn, user, passwd);
    }
    return cli_init2(conn, user, passwd);
}

int cli_info(kpmo_cli_ctx_t *conn, char *buf, u32 size)
{
    int r = cli_req_init(conn);
    if (r == CLI_RET_OK)
        r = add_str(conn, "param", "");
    if (r == CLI_RET_OK)
        r = cli_req_send(conn, SD_CMD_INFO);
    if (r != CLI_RET_OK)
        return r;
    blob_attr_t *tb[3] = {};
    r = cli_reply_get(conn, sd_proto_INFO.rep.rows, 3, tb);
    if (r == CLI_RET_OK && buf != nullptr && size != 0)
        str_copy_trunc(buf, blobmsg_get_string(tb[2]), size);
    return r;
}

int ping_probe(void *arg)
{
    return kpmo_cli_ping(static_cast<kpmo_cli_ctx_t *>(arg));
}

bool peer_is_loopback(const net_t *nc)
{
    sockaddr_storage sa = {};
    socklen_t len = sizeof(sa);
    if ((nc->type != NET_SOCK_TYPE && nc->type != NET_SOCK2_TYPE) || nc->sock == 0 ||
        getpeername(os_socket_fd(nc->sock), reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return false;
    if (sa.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&sa);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (sa.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&sa);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

int query_seconds(const char *url, const char *key, const char *name, int def)
{
    return var_int_check(url_get_query_int(url, key, def), name, 1, 600, def);
}

// Reads the information text and derives the version and capability bytes.
int read_capabilities(kpmo_cli_ctx_t *conn)
{
    char text[KPMO_CLI_TEXT_SIZE] = "";
    if (kpmo_cli_info(conn, text, sizeof(text)) != 0)
        return -1;
    char plat[64] = "", shell[16] = "";
    if (str_kv_get_bracket(text, "ver", conn->server_version, sizeof(conn->server_version)) != 0)
        conn->server_version[0] = '\0';
    if (str_kv_get_bracket(text, "plat", plat, sizeof(plat)) != 0)
        plat[0] = '\0';
    if (str_kv_get_bracket(text, "log_file", conn->server_log_file,
                           sizeof(conn->server_log_file)) != 0)
        conn->server_log_file[0] = '\0';
    if (str_kv_get_bracket(text, "allow_shell", shell, sizeof(shell)) != 0)
        shell[0] = '\0';
    conn->shell_allowed = kpmo_cli_srv_ver_ge(conn, "1.8.7") && strcmp(shell, "1") == 0 ? 1 : 0;
    conn->ext_stat = kpmo_cli_srv_ver_ge(conn, "1.5.3") ? 1 : 0;
    conn->positioned_io = kpmo_cli_srv_ver_ge(conn, "1.6.4") ? 1 : 0;
    conn->ver_182 = kpmo_cli_srv_ver_ge(conn, "1.8.2") ? 1 : 0;
    conn->opendir2 = kpmo_cli_srv_ver_ge(conn, "1.8.5") ? 1 : 0;
    conn->windows_server = strcmp(plat, "windows") == 0 ? 1 : 0;
    return 0;
}

kpmo_cli_ctx_t *kpmo_cli_connect3_imp(const char *text, net_abort_hook_t *hook, int login,
                                      verror_t *errp, char *scratch)
{
    url_t u;
    if (url_parse_into(&u, scratch, URL_BUF_SIZE, text) != 0) {
        VERROR_SET(errp, VERR_INVALID_PARAMETER, nullptr);
        return nullptr;
    }
    // The network layer knows the schemes in lower case only.
    for (char *p = u.protocol; *p != '\0'; p++)
        *p = (char)tolower((unsigned char)*p);
    const bool tls = strcmp(u.protocol, "kpps") == 0;
    if (u.port == 0)
        u.port = (u16)(tls ? KPMO_CLI_KPPS_PORT : KPMO_CLI_KPP_PORT);
    const int conn_s = query_seconds(text, "connect_timeout", "conn_timeout", DEF_CONNECT_S);
    const int read_s = query_seconds(text, "read_timeout", "read_timeout", DEF_READ_S);
    const int write_s = query_seconds(text, "write_timeout", "write_timeout", DEF_WRITE_S);

    auto *conn = static_cast<kpmo_cli_ctx_t *>(os_malloc0(sizeof(kpmo_cli_ctx_t)));
    if (conn == nullptr) {
        VERROR_SET(errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    conn->kind = KPMO_CLI_KIND_CTX;
    conn->err = errp;
    conn->read_timeout_ms = (u32)read_s * 1000u;
    conn->write_timeout_ms = (u32)write_s * 1000u;
    conn->net.read_timeout = conn->read_timeout_ms;
    conn->net.abort_hook = hook;
    conn->abort_hook = hook;
    conn->is_tls = tls ? 1 : 0;
    if (url_fmt(&u, conn->url) == nullptr || mem_parr_init(&conn->files) != 0 ||
        mem_parr_init(&conn->dirs) != 0) {
        VERROR_SET(errp, VERR_NO_MEMORY, nullptr);
        ctx_free(conn);
        return nullptr;
    }
    if ((u.user[0] != '\0' && (conn->user = os_strdup(u.user)) == nullptr) ||
        (u.passwd[0] != '\0' && (conn->passwd = os_strdup(u.passwd)) == nullptr)) {
        VERROR_SET(errp, VERR_NO_MEMORY, nullptr);
        ctx_free(conn);
        return nullptr;
    }
    conn->allow_plain_login = tls && url_get_query_int(text, "plain_login", 0) == 1 ? 1 : 0;
    if (url_get_query_str(text, "pack", "lz4", conn->pack_name, sizeof(conn->pack_name)) != 0)
        str_safecopy(conn->pack_name, sizeof(conn->pack_name), "lz4");

    sock_cli_opts_t opts = {};
    opts.connect_timeout = (u32)conn_s * 1000u;
    opts.buff_size = SOCK_BUF_SIZE;
    opts.abort_hook = hook;
    if (net_open3(&conn->net, conn->url, &opts, errp) != 0) {
        LOGV("connect ip=%s port=%d failed\n", u.host, (int)u.port);
        ctx_free(conn);
        return nullptr;
    }
    cli_read_ahead(conn);
    if (login) {
        const int r = cli_login(conn);
        if (r != CLI_RET_OK) {
            LOGV("cli_init ret=%d\n", r);
            kpmo_cli_set_last_error(conn, r);
            ctx_free(conn);
            return nullptr;
        }
    }
    const int r = cli_file_ioctl(conn, 0, KPMO_IOCTL_PACK, conn->pack_name, -1);
    if (r != CLI_RET_OK) {
        kpmo_cli_set_last_error(conn, r);
        ctx_free(conn);
        return nullptr;
    }
    conn->pack_id = conn->zc.id;
    if (read_capabilities(conn) != 0) {
        ctx_free(conn);
        return nullptr;
    }
    double mean_ms = 0;
    int block = net_measure_rtt(ping_probe, conn, &mean_ms);
    if (block < 0) {
        ctx_free(conn);
        return nullptr;
    }
    // On loopback there is no link to size pieces for: a round trip of a
    // few ms is the machine's load, which small pieces only make worse. A
    // server that slow to answer a ping still gets the smallest.
    if (block == (int)KPMO_CLI_XFER_LAN && peer_is_loopback(&conn->net))
        block = (int)KPMO_CLI_XFER_FAST;
    conn->transfer_limit = (u32)block;
    verror_clear(errp);
    LOGV("ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d pack=[%s]\n", u.host,
         (int)u.port, (int)conn->read_timeout_ms, (int)conn->write_timeout_ms, block,
         conn->pack_name);
    return conn;
}

int kpmo_cli_exit_imp(kpmo_cli_ctx_t *conn, bool send)
{
    LOGV("==>\n");
    const bool talk = send && cli_is_open(conn);
    for (u32 i = 0; i < conn->files.count; i++) {
        auto *f = static_cast<kpmo_cli_file_t *>(conn->files.items[i]);
        if (talk)
            cli_close(conn, f->fd);
        cli_file_free(f);
    }
    mem_parr_clear(&conn->files);
    for (u32 i = 0; i < conn->dirs.count; i++) {
        auto *d = static_cast<kpmo_cli_dir_t *>(conn->dirs.items[i]);
        if (talk)
            cli_closedir(conn, d->fd);
        cli_dir_free(d);
    }
    mem_parr_clear(&conn->dirs);
    int r = 0;
    if (talk && cli_is_open(conn)) {
        r = cli_req_init(conn);
        if (r == CLI_RET_OK)
            r = cli_req_send(conn, SD_CMD_EXIT);
    }
    ctx_free(conn);
    LOGV("<==\n");
    return r;
}

} // namespace

int cli_fd_call(kpmo_cli_ctx_t *conn, u32 cmd, u64 fd)
{
    int ret = cli_req_init(conn);
    if (ret == CLI_RET_OK && blobmsg_add_u64(&conn->req, "fd", fd) != 0)
        ret = CLI_RET_NOMEM;
    if (ret != CLI_RET_OK)
        return ret;
    blob_attr_t *tb[2] = {};
    return cli_call(conn, cmd, cli_status_policy, 2, tb);
}

// Library -------------------------------------------------------------------

int kpmo_cli_init(void)
{
    if (!g_cli_inited) {
        zcomp_init();
        g_cli_inited = true;
    }
    return 0;
}

void kpmo_cli_uninit(void)
{
    if (g_cli_inited) {
        g_cli_inited = false;
        libnet_exit();
    }
}

kpmo_cli_ctx_t *cli_get_ctx(void *handle, u64 *fd)
{
    if (handle == nullptr)
        return nullptr;
    switch (*static_cast<const u32 *>(handle)) {
    case KPMO_CLI_KIND_CTX:
        if (fd != nullptr)
            *fd = 0;
        return static_cast<kpmo_cli_ctx_t *>(handle);
    case KPMO_CLI_KIND_FILE: {
        auto *f = static_cast<kpmo_cli_file_t *>(handle);
        if (fd != nullptr)
            *fd = f->fd;
        return f->conn;
    }
    case KPMO_CLI_KIND_DIR: {
        auto *d = static_cast<kpmo_cli_dir_t *>(handle);
        if (fd != nullptr)
            *fd = d->fd;
        return d->conn;
    }
    default:
        LOGE("invalid handle=%p\n", handle);
        return nullptr;
    }
}

// Connections ---------------------------------------------------------------

kpmo_cli_ctx_t *kpmo_cli_connect3(const char *url, net_abort_hook_t *hook, int login,
                                  verror_t *errp)
{
    pl_assert_msg(errp != nullptr, "errp!=NULL");
    char *scratch = static_cast<char *>(os_malloc0(URL_BUF_SIZE));
    if (scratch == nullptr) {
        VERROR_SET(errp, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    kpmo_cli_ctx_t *conn = kpmo_cli_connect3_imp(url, hook, login, errp, scratch);
    // The scratch held the parsed password.
    explicit_bzero(scratch, URL_BUF_SIZE);
    os_free(scratch);
    return conn;
}

kpmo_cli_ctx_t *kpmo_cli_connect(const char *url, net_abort_hook_t *hook, verror_t *errp)
{
    return kpmo_cli_connect3(url, hook, 1, errp);
}

kpmo_cli_ctx_t *kpmo_cli_connect_url(const char *url, verror_t *errp)
{
    return kpmo_cli_connect3(url, nullptr, 1, errp);
}

kpmo_cli_ctx_t *kpmo_cli_connect_nologin(const char *url, verror_t *errp)
{
    return kpmo_cli_connect3(url, nullptr, 0, errp);
}

int kpmo_cli_exit(kpmo_cli_ctx_t *conn)
{
    return conn != nullptr ? kpmo_cli_exit_imp(conn, true) : 0;
}

int kpmo_cli_exit_local(kpmo_cli_ctx_t *conn)
{
    return conn != nullptr ? kpmo_cli_exit_imp(conn, false) : 0;
}

int kpmo_cli_reconnect(kpmo_cli_ctx_t *conn)
{
    if (!conn->fixing)
        __atomic_store_n(&conn->stop_req, 0u, __ATOMIC_RELEASE);
    net_close(&conn->net);
    net_reset_state(&conn->net);
    conn->net.abort_hook = conn->abort_hook;
    if (net_open3(&conn->net, conn->url, nullptr, conn->err) != 0)
        return -1;
    cli_read_ahead(conn);
    const int r = cli_login(conn);
    if (r != CLI_RET_OK) {
        kpmo_cli_set_last_error(conn, r);
        return -1;
    }
    return 0;
}

void kpmo_cli_clear_abort_hook(kpmo_cli_ctx_t *conn)
{
    conn->abort_hook = nullptr;
    conn->net.abort_hook = nullptr;
}

// Errors --------------------------------------------------------------------

const char *kpmo_cli_get_last_error(void *handle)
{
    kpmo_cli_ctx_t *conn = cli_get_ctx(handle, nullptr);
    return conn != nullptr ? verror_msg(conn->err) : "invalid handle";
}

int kpmo_cli_get_last_errno(void *handle)
{
    kpmo_cli_ctx_t *conn = cli_get_ctx(handle, nullptr);
    return conn != nullptr ? conn->err->code : -1;
}

int kpmo_cli_set_last_errno(void *handle, int code)
{
    kpmo_cli_ctx_t *conn = cli_get_ctx(handle, nullptr);
    if (conn != nullptr)
        VERROR_SET(conn->err, code, nullptr);
    return 0;
}

int kpmo_cli_copy_last_error(void *handle, verror_t *errp)
{
    kpmo_cli_ctx_t *conn = cli_get_ctx(handle, nullptr);
    if (conn != nullptr && errp != nullptr && errp != conn->err)
        verror_copy(errp, conn->err);
    return 0;
}

void kpmo_cli_set_last_error(kpmo_cli_ctx_t *conn, int ret)
{
    verror_t *e = conn->err;
    switch (ret) {
    case CLI_RET_OK:
        VERROR_SET(e, VERR_OK, nullptr);
        break;
    case CLI_RET_NET:
        // The network layer knows why the transfer failed.
        if (conn->net.err.code != 0)
            VERROR_SET(e, conn->net.err.code, "%s", verror_msg(&conn->net.err));
        else
            VERROR_SET(e, VERR_NET_IO_ERROR, "read data net error");
        break;
    case CLI_RET_NET_DATA:
    case CLI_RET_DATA_LEN:
        VERROR_SET(e, VERR_NET_PROTOCOL_ERROR, "read data content error");
        break;
    case CLI_RET_TIMEOUT:
        VERROR_SET(e, VERR_TIMEOUT, "read data timeout");
        break;
    case CLI_RET_SRV:
        VERROR_SET(e, conn->last_errno, "%s", conn->last_errno_str);
        break;
    case CLI_RET_NOMEM:
        VERROR_SET(e, VERR_NO_MEMORY, "memory allocation failed");
        break;
    case CLI_RET_NEED_NEWER:
        VERROR_SET(e, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
        break;
    case CLI_RET_ANSWER_CUT:
        VERROR_SET(e, VERR_BUFFER_OVERFLOW, "answer cut to %u of %u bytes", conn->cut_len,
                   conn->cut_full);
        break;
    default:
        VERROR_SET(e, VERR_GENERAL_FAILURE, "unkown error=%d", ret);
        break;
    }
}

const char *cli_ret_str(int ret)
{
    static const char *const names[] = {
        "ok",           "net error",       "net data error",    "timeout error", "kpmo srv error",
        "memory error", "user stop error", "unpack data error", "data len error"};
    if (ret >= 0 && ret < (int)(sizeof(names) / sizeof(names[0])))
        return names[ret];
    return "unkown error";
}

// Information and capabilities ------------------------------------------------

int kpmo_cli_info(kpmo_cli_ctx_t *conn, char *buf, u32 size)
{
    const int r = cli_info(conn, buf, size);
    kpmo_cli_set_last_error(conn, r);
    return r == CLI_RET_OK ? 0 : -1;
}

int kpmo_cli_get_os_type(kpmo_cli_ctx_t *conn, u32 *type)
{
    *type = conn->server_os_type;
    return 0;
}

const char *kpmo_cli_log_path(kpmo_cli_ctx_t *conn)
{
    if (cli_need_version(conn, "1.8.2") != 0)
        return nullptr;
    return conn->server_log_file;
}

int kpmo_cli_srv_ver_ge_182(void *handle)
{
    kpmo_cli_ctx_t *conn = cli_get_ctx(handle, nullptr);
    return conn != nullptr ? conn->ver_182 : 0;
}

int kpmo_cli_shell_allowed(void *handle)
{
    kpmo_cli_ctx_t *conn = cli_get_ctx(handle, nullptr);
    return conn != nullptr ? conn->shell_allowed : 0;
}

int kpmo_cli_is_windows(kpmo_cli_ctx_t *conn)
{
    return conn->windows_server;
}

u32 kpmo_cli_get_pack_type(kpmo_cli_file_t *file)
{
    return file->conn->pack_id;
}

int kpmo_cli_srv_ver_ge(kpmo_cli_ctx_t *conn, const char *ver)
{
    return str_version_cmp(conn->server_version, ver) >= 0 ? 1 : 0;
}

int cli_need_version(kpmo_cli_ctx_t *conn, const char *ver)
{
    if (kpmo_cli_srv_ver_ge(conn, ver))
        return 0;
    VERROR_SET(conn->err, VERR_NOT_IMPLEMENTED, KPMO_CLI_UPGRADE_TEXT);
    return -1;
}

int cli_is_open(const kpmo_cli_ctx_t *conn)
{
    return conn->net.sock != 0 ? 1 : 0;
}

// Handle lists ----------------------------------------------------------------

int cli_link_file(kpmo_cli_ctx_t *conn, kpmo_cli_file_t *file)
{
    return mem_parr_add(&conn->files, file) == 0 ? 0 : -1;
}

void cli_unlink_file(kpmo_cli_ctx_t *conn, kpmo_cli_file_t *file)
{
    mem_parr_remove(&conn->files, file);
}

int cli_link_dir(kpmo_cli_ctx_t *conn, kpmo_cli_dir_t *dir)
{
    return mem_parr_add(&conn->dirs, dir) == 0 ? 0 : -1;
}

void cli_unlink_dir(kpmo_cli_ctx_t *conn, kpmo_cli_dir_t *dir)
{
    mem_parr_remove(&conn->dirs, dir);
}

// Requests and replies ----------------------------------------------------------

int cli_req_init(kpmo_cli_ctx_t *conn)
{
    return blob_buf_init(&conn->req, BLOBMSG_TYPE_TABLE) == 0 ? CLI_RET_OK : CLI_RET_NOMEM;
}

int cli_req_send(kpmo_cli_ctx_t *conn, u32 cmd)
{
    const u32 len = kpmo_frame_root_len(pl_get_be32(conn->req.buf));
    return kpmo_cli_send_request(conn, cmd, conn->req.buf, len);
}

int cli_reply_get(kpmo_cli_ctx_t *conn, const blobmsg_policy_t *policy, int n, blob_attr_t **tb)
{
    const int r = client_recv_response(conn);
    return r != CLI_RET_OK ? r : cli_reply_parse(conn, policy, n, tb);
}

int cli_reply_parse(kpmo_cli_ctx_t *conn, const blobmsg_policy_t *policy, int n, blob_attr_t **tb)
{
    const u32 len = kpmo_frame_root_len(pl_get_be32(conn->reply));
    if (cli_blobmsg_parse(policy, n, tb, conn->reply + 4, len - 4) != 0) {
        LOGE("parse data error\n");
        return CLI_RET_NET_DATA;
    }
    conn->last_errno = blobmsg_get_i32(tb[0]);
    if (conn->last_errno != 0) {
        str_copy_trunc(conn->last_errno_str, blobmsg_get_string(tb[1]),
                       sizeof(conn->last_errno_str));
        return CLI_RET_SRV;
    }
    return CLI_RET_OK;
}

int cli_call(kpmo_cli_ctx_t *conn, u32 cmd, const blobmsg_policy_t *policy, int n, blob_attr_t **tb)
{
    const int r = cli_req_send(conn, cmd);
    return r != CLI_RET_OK ? r : cli_reply_get(conn, policy, n, tb);
}
