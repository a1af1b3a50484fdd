// Remote file handles of the client: open, read and write in pieces of the
// transfer limit, the raw (already packed) transfers, positioning, the small
// handle calls and close.
#undef KP_LOG_TAG
#define KP_LOG_TAG "sdcli"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/log.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/url.h"
#include "libkpmo/wire/sd_codes.h"
#include "sd_client_int.h"

namespace
{

// Largest escaped name list of a NAME_ZZ_END open.
constexpr u32 ZZ_TEXT_SIZE = 4096;
// The escaped form of an empty (or unterminated) name list.
constexpr const char *ZZ_EMPTY = "\\0\\0";

// The reply schema of a command, as cli_call takes it.
#define REP(N) sd_proto_##N.rep.rows, (int)sd_proto_##N.rep.n

// Adds a field; CLI_RET_NOMEM when it does not fit.
int add_i64(kpmo_cli_ctx_t *conn, const char *name, i64 v)
{
    return blobmsg_add_i64(&conn->req, name, v) != 0 ? CLI_RET_NOMEM : CLI_RET_OK;
}

int add_i32(kpmo_cli_ctx_t *conn, const char *name, i32 v)
{
    return blobmsg_add_i32(&conn->req, name, v) != 0 ? CLI_RET_NOMEM : CLI_RET_OK;
}

int add_str(kpmo_cli_ctx_t *conn, const char *name, const char *v)
{
    return blobmsg_add_string(&conn->req, name, v) != 0 ? CLI_RET_NOMEM : CLI_RET_OK;
}

// The "fd" of an open reply.
int fd_reply(kpmo_cli_ctx_t *conn, u32 cmd, u64 *fd)
{
    blob_attr_t *tb[3] = {};
    const int ret = cli_call(conn, cmd, REP(OPEN), tb);
    if (ret != CLI_RET_OK)
        return ret;
    if (tb[2] == nullptr)
        return CLI_RET_NET_DATA;
    *fd = blobmsg_get_u64(tb[2]);
    return CLI_RET_OK;
}

int cli_open(kpmo_cli_ctx_t *conn, const char *path, os_pflag_t flags, u64 *fd)
{
    LOGV("%s mode=%d\n", path, (int)flags);
    char zz[ZZ_TEXT_SIZE];
    const char *name = path;
    if ((flags & OS_PF_NAME_ZZ_END) != 0) {
        name = str_escape_tab_zz_buf(path, ZZ_TEXT_SIZE, zz, sizeof(zz));
        if (strcmp(name, ZZ_EMPTY) == 0)
            return CLI_RET_EMPTY_LIST;
    }
    int ret = cli_req_init(conn);
    if (ret == CLI_RET_OK)
        ret = add_str(conn, "path", name) | add_i64(conn, "mode", (i64)(i32)flags);
    if (ret != CLI_RET_OK)
        return CLI_RET_NOMEM;
    return fd_reply(conn, SD_CMD_OPEN, fd);
}

int cli_open2(kpmo_cli_ctx_t *conn, const char *path, u32 flag, u32 mode, u64 *fd)
{
    int ret = cli_req_init(conn);
    if (ret == CLI_RET_OK)
        ret = add_str(conn, "path", path) | add_i32(conn, "flag", (i32)flag) |
              add_i32(conn, "mode", (i32)mode);
    if (ret != CLI_RET_OK)
        return CLI_RET_NOMEM;
    return fd_reply(conn, SD_CMD_OPEN2, fd);
}

struct wopen_args {
    u32 desire_access, share_mode, creat_disp, flag_attrib, temp_handle;
};

int cli_wopen(kpmo_cli_ctx_t *conn, const char *path, const wopen_args &a, u64 *fd)
{
    int ret = cli_req_init(conn);
    // The security attributes never travel: the server has no use for them.
    if (ret == CLI_RET_OK)
        ret = add_str(conn, "path", path) | add_i32(conn, "desire_access", (i32)a.desire_access) |
              add_i32(conn, "share_mode", (i32)a.share_mode) | add_str(conn, "sec_attrib", "") |
              add_i32(conn, "creat_disp", (i32)a.creat_disp) |
              add_i32(conn, "flag_attrib", (i32)a.flag_attrib) |
              add_i64(conn, "temp_handle", (i64)a.temp_handle);
    if (ret != CLI_RET_OK)
        return CLI_RET_NOMEM;
    return fd_reply(conn, SD_CMD_WOPEN, fd);
}

kpmo_cli_file_t *file_new(kpmo_cli_ctx_t *conn, const char *path, os_pflag_t flags)
{
    auto *file = static_cast<kpmo_cli_file_t *>(calloc(1, sizeof(kpmo_cli_file_t)));
    if (file == nullptr)
        return nullptr;
    // A NAME_ZZ_END list keeps only its first name here: the handle's path is
    // for messages.
    file->path = strdup(path);
    if (file->path == nullptr) {
        free(file);
        return nullptr;
    }
    file->kind = KPMO_CLI_KIND_FILE;
    file->conn = conn;
    file->oflag = flags;
    file->read_timeout_pending = conn->windows_server;
    file->write_timeout_pending = conn->windows_server;
    return file;
}

// Records ret; links the handle on success, else frees it.
kpmo_cli_file_t *open_done(kpmo_cli_ctx_t *conn, kpmo_cli_file_t *file, int ret, u64 fd)
{
    kpmo_cli_set_last_error(conn, ret);
    if (ret != CLI_RET_OK) {
        // The server's reason alone does not say which file; no key= value.
        if (ret == CLI_RET_SRV) {
            url_text_t shown = "";
            url_hide_key_fmt(file->path, shown);
            const std::string why = verror_msg(conn->err);
            VERROR_SET(conn->err, conn->err->code, "%s: %s", why.c_str(), shown);
        }
        cli_file_free(file);
        return nullptr;
    }
    file->fd = fd;
    if (cli_link_file(conn, file) != 0) {
        // Without a place in the list the handle could never be closed at
        // exit: give the remote descriptor back now.
        (void)cli_close(conn, fd);
        cli_file_free(file);
        kpmo_cli_set_last_error(conn, CLI_RET_NOMEM);
        return nullptr;
    }
    return file;
}

// The reply's "len" in the reply buffer: the bytes written, at most len
// (more would move the position past the data).
int len_take(kpmo_cli_ctx_t *conn, u32 len, u32 *put)
{
    blob_attr_t *tb[3] = {};
    const int ret = cli_reply_parse(conn, REP(WRITE), tb);
    if (ret != CLI_RET_OK)
        return ret;
    if (tb[2] == nullptr)
        return CLI_RET_NET_DATA;
    const i32 n = blobmsg_get_i32(tb[2]);
    if (n < 0 || (u32)n > len)
        return CLI_RET_DATA_LEN;
    *put = (u32)n;
    return CLI_RET_OK;
}

// Sends the built request and takes the reply's "len" (len_take).
int len_call(kpmo_cli_ctx_t *conn, u32 cmd, u32 len, u32 *put)
{
    int ret = cli_req_send(conn, cmd);
    if (ret == CLI_RET_OK)
        ret = client_recv_response(conn);
    return ret != CLI_RET_OK ? ret : len_take(conn, len, put);
}

// Sends one read request of len bytes at *offset (pread) or at the server's
// position (read); its reply is read apart.
int read_send(kpmo_cli_ctx_t *conn, u64 fd, u32 len, const i64 *offset)
{
    int ret = cli_req_init(conn);
    if (ret == CLI_RET_OK) {
        ret = add_i64(conn, "fd", (i64)fd) | add_i32(conn, "len", (i32)len);
        if (offset != nullptr)
            ret |= add_i64(conn, "offset", *offset);
    }
    if (ret != CLI_RET_OK)
        return CLI_RET_NOMEM;
    return cli_req_send(conn, offset != nullptr ? SD_CMD_PREAD : SD_CMD_READ);
}

// The data of the read reply in the reply buffer, asked for len bytes. raw:
// the packed payload is copied to buf (at most 2 * len bytes) and its length
// put to *packed_len; else it is unpacked into buf, unless it is already
// there (direct: its length, of unpacked data; -1 when not). *got: the
// plain length.
int read_data(kpmo_cli_ctx_t *conn, u32 len, void *buf, bool raw, u32 *packed_len, i64 direct,
              u32 *got)
{
    blob_attr_t *tb[5] = {};
    const int ret = cli_reply_parse(conn, REP(READ), tb);
    if (ret != CLI_RET_OK)
        return ret;
    if (tb[2] == nullptr || tb[4] == nullptr)
        return CLI_RET_NET_DATA;
    const i32 plain = blobmsg_get_i32(tb[2]);
    const void *data = blobmsg_data(tb[4]);
    const u32 plen = blobmsg_data_len(tb[4]);
    // A peer announcing more than was asked would overrun the caller's
    // buffer sized for len.
    if (plain < 0 || (u32)plain > len)
        return CLI_RET_DATA_LEN;
    if (raw) {
        if ((u64)plen > 2ull * len) {
            LOGD("pack_len=%u > 2*len=%u\n", plen, 2 * len);
            return CLI_RET_UNPACK;
        }
        memcpy(buf, data, plen);
        *packed_len = plen;
        *got = (u32)plain;
        return CLI_RET_OK;
    }
    if (direct >= 0) {
        if (direct != plain) {
            LOGD("data len=%lld plain=%d\n", (long long)direct, (int)plain);
            return CLI_RET_UNPACK;
        }
        *got = (u32)plain;
        return CLI_RET_OK;
    }
    if (plain == 0) {
        *got = 0;
        return CLI_RET_OK;
    }
    const int n = sdcomp_unpack(&conn->zc, data, plen, buf, len);
    if (n < 0) {
        LOGD("sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", (int)plen, (int)len, n);
        return CLI_RET_UNPACK;
    }
    *got = (u32)n;
    return CLI_RET_OK;
}

int read_take(kpmo_cli_ctx_t *conn, u32 len, void *buf, i64 direct, u32 *got)
{
    return read_data(conn, len, buf, false, nullptr, direct, got);
}

// One read request and its reply (read_send, read_data).
int cli_read_imp(kpmo_cli_ctx_t *conn, u64 fd, u32 len, const i64 *offset, void *buf, bool raw,
                 u32 *packed_len, u32 *got)
{
    int ret = read_send(conn, fd, len, offset);
    if (ret == CLI_RET_OK)
        ret = client_recv_response(conn);
    return ret != CLI_RET_OK ? ret : read_data(conn, len, buf, raw, packed_len, -1, got);
}

// The largest data length of one request.
u32 piece_limit(const kpmo_cli_ctx_t *conn)
{
    return conn->transfer_limit != 0 ? conn->transfer_limit : KPMO_CLI_XFER_WAN;
}

// A positioned transfer of more than one piece goes overlapped.
bool overlaps(const kpmo_cli_ctx_t *conn, u32 len, i64 offset)
{
    return offset >= 0 && conn->positioned_io != 0 && len > piece_limit(conn);
}

// Pieces in flight at once, in bytes and in requests: the server answers a
// session's requests in order, so while one piece travels it already works
// on the next.
constexpr u32 OVERLAP_BYTES = 8u << 20;
constexpr u32 OVERLAP_MAX = 64;

// A positioned transfer of len bytes at offset in pieces of limit, several
// requests in flight: send(at, piece, done) sends the request of a piece
// (its bytes at done in the caller's buffer), recv(piece, done) reads its
// reply without recovery, take(piece, done, &moved) takes that reply; each
// gives a cli_ret_t. A cut connection is re-attached to its session and the
// pieces without a reply are sent again (a positioned read or write of the
// same bytes changes nothing the second time); replies after a short piece
// or a failure are read and dropped, so the connection stays in step. The
// bytes moved in order up to the first short piece, or -1. A piece in flight
// behind a short write may still have been written: its bytes were the
// caller's for that place.
template <class Send, class Recv, class Take>
i64 overlapped(kpmo_cli_file_t *file, u32 len, u64 offset, u32 limit, Send send, Recv recv,
               Take take)
{
    kpmo_cli_ctx_t *conn = file->conn;
    const u32 pieces = (u32)(((u64)len + limit - 1) / limit);
    const u32 want = OVERLAP_BYTES / limit;
    const u32 depth = want < 2 ? 2 : want > OVERLAP_MAX ? OVERLAP_MAX : want;
    auto at = [&](u32 k) { return (u64)k * limit; };
    auto size = [&](u32 k) { return len - at(k) < limit ? (u32)(len - at(k)) : limit; };
    // Requests sent; the oldest piece whose reply is unread; the pieces that
    // count (cut at a short one or a failure).
    u32 sent = 0, first = 0, end = pieces;
    u64 total = 0;
    int fail = CLI_RET_OK;
    while (first < sent || sent < end) {
        while (sent < end && sent - first < depth) {
            const int r = send((i64)(offset + at(sent)), size(sent), (u32)at(sent));
            if (r != CLI_RET_OK) {
                fail = r;
                end = sent;
                break;
            }
            sent++;
        }
        if (first == sent)
            break;
        int r = conn->fix_failed ? CLI_RET_TIMEOUT : recv(size(first), (u32)at(first));
        if (r != CLI_RET_OK) {
            r = cli_reattach(conn, r, sent - first);
            if (r == CLI_RET_OK) {
                sent = first;
                continue;
            }
            // Replies may still come for requests nobody waits for: they
            // must never answer a later request.
            if (cli_is_open(conn))
                net_close(&conn->net);
            fail = r;
            break;
        }
        const u32 k = first++;
        if (k >= end)
            continue;
        u32 moved = 0;
        r = take(size(k), (u32)at(k), &moved);
        if (r != CLI_RET_OK) {
            fail = r;
            end = k;
            continue;
        }
        total += moved;
        if (moved < size(k))
            end = k + 1;
    }
    file->position = offset + total;
    kpmo_cli_set_last_error(conn, fail);
    return fail != CLI_RET_OK ? -1 : (i64)total;
}

// Builds one write request of len plain bytes at *offset (pwrite) or at the
// server's position (write). raw: buf holds packed_len packed bytes sent
// unchanged; else buf is packed here. cli_write_imp sends it and puts the
// reply's length to *put.
int write_build(kpmo_cli_ctx_t *conn, u64 fd, const void *buf, u32 len, const i64 *offset, bool raw,
                u32 packed_len)
{
    int ret = cli_req_init(conn);
    if (ret == CLI_RET_OK) {
        ret = add_i64(conn, "fd", (i64)fd) | add_i32(conn, "flags", 0) |
              add_i32(conn, "len", (i32)len);
        if (offset != nullptr)
            ret |= add_i64(conn, "offset", *offset);
    }
    if (ret != CLI_RET_OK)
        return CLI_RET_NOMEM;
    const u32 cap = raw ? packed_len : zcomp_bound(len);
    if (!raw && cap == 0)
        return CLI_RET_UNPACK;
    void *data = nullptr;
    blob_attr_t *attr = blobmsg_alloc_binary_buffer(&conn->req, "data", cap, &data);
    if (attr == nullptr)
        return CLI_RET_NOMEM;
    u32 dlen = packed_len;
    if (raw) {
        if (packed_len != 0)
            memcpy(data, buf, packed_len);
    } else {
        const int p = sdcomp_pack(&conn->zc, buf, len, data, cap);
        if (p < 0 || (p == 0 && len != 0)) {
            LOGD("sdcomp_pack len=%u ret=%d\n", len, p);
            return CLI_RET_UNPACK;
        }
        dlen = (u32)p;
    }
    if (blobmsg_set_binary_len(&conn->req, attr, dlen) != 0)
        return CLI_RET_UNPACK;
    return CLI_RET_OK;
}

// Sends one positioned write of len unpacked bytes at buf without copying
// them into the request: its fields are built with room for the data, and
// the data go out from buf.
int write_send_plain(kpmo_cli_ctx_t *conn, u64 fd, const void *buf, u32 len, i64 offset)
{
    int ret = cli_req_init(conn);
    if (ret == CLI_RET_OK)
        ret = add_i64(conn, "fd", (i64)fd) | add_i32(conn, "flags", 0) |
              add_i32(conn, "len", (i32)len) | add_i64(conn, "offset", offset);
    if (ret != CLI_RET_OK)
        return CLI_RET_NOMEM;
    void *data = nullptr;
    if (blobmsg_alloc_binary_buffer(&conn->req, "data", len, &data) == nullptr)
        return CLI_RET_NOMEM;
    const u32 at = (u32)(static_cast<u8 *>(data) - static_cast<u8 *>(conn->req.buf));
    return cli_req_send_from(conn, SD_CMD_PWRITE, at, buf, len);
}

int cli_write_imp(kpmo_cli_ctx_t *conn, u64 fd, const void *buf, u32 len, const i64 *offset,
                  bool raw, u32 packed_len, u32 *put)
{
    const int ret = write_build(conn, fd, buf, len, offset, raw, packed_len);
    return ret != CLI_RET_OK
               ? ret
               : len_call(conn, offset != nullptr ? SD_CMD_PWRITE : SD_CMD_WRITE, len, put);
}

int cli_seek(kpmo_cli_ctx_t *conn, u64 fd, u64 offset, int whence, u64 *pos)
{
    int ret = cli_req_init(conn);
    if (ret == CLI_RET_OK)
        ret = add_i64(conn, "fd", (i64)fd) | add_i64(conn, "offset", (i64)offset) |
              add_i64(conn, "mode", (i64)whence);
    if (ret != CLI_RET_OK)
        return CLI_RET_NOMEM;
    blob_attr_t *tb[3] = {};
    ret = cli_call(conn, SD_CMD_SEEK, REP(SEEK), tb);
    if (ret != CLI_RET_OK)
        return ret;
    if (tb[2] == nullptr)
        return CLI_RET_NET_DATA;
    *pos = blobmsg_get_u64(tb[2]);
    return CLI_RET_OK;
}

int cli_ftruncate(kpmo_cli_ctx_t *conn, u64 fd, u64 len)
{
    int ret = cli_req_init(conn);
    if (ret == CLI_RET_OK)
        ret = add_i64(conn, "fd", (i64)fd) | add_i64(conn, "len", (i64)len);
    if (ret != CLI_RET_OK)
        return CLI_RET_NOMEM;
    blob_attr_t *tb[2] = {};
    return cli_call(conn, SD_CMD_FTRUNCATE, cli_status_policy, 2, tb);
}

int cli_flock(kpmo_cli_ctx_t *conn, u64 fd, const kpmo_cli_lock_t *lk)
{
    int ret = cli_req_init(conn);
    if (ret == CLI_RET_OK)
        ret = add_i64(conn, "fd", (i64)fd) | add_i32(conn, "type", (i32)lk->type) |
              add_i64(conn, "offset", (i64)lk->offset) | add_i64(conn, "len", (i64)lk->length);
    if (ret != CLI_RET_OK)
        return CLI_RET_NOMEM;
    blob_attr_t *tb[2] = {};
    return cli_call(conn, SD_CMD_FLOCK, cli_status_policy, 2, tb);
}

int cli_futime(kpmo_cli_ctx_t *conn, u64 fd, const os_file_times_t *t)
{
    const bool ns = conn->ext_stat != 0;
    int ret = cli_req_init(conn);
    if (ret == CLI_RET_OK) {
        ret = add_i64(conn, "fd", (i64)fd) | add_i64(conn, "time_access", t->atime.sec) |
              add_i64(conn, "time_write", t->mtime.sec) |
              add_i64(conn, "time_create", t->ctime.sec);
        if (ns)
            ret |= add_i32(conn, "time_access_ns", (i32)t->atime.nsec) |
                   add_i32(conn, "time_write_ns", (i32)t->mtime.nsec) |
                   add_i32(conn, "time_create_ns", (i32)t->ctime.nsec);
    }
    if (ret != CLI_RET_OK)
        return CLI_RET_NOMEM;
    blob_attr_t *tb[2] = {};
    return cli_call(conn, ns ? SD_CMD_FUTIME2 : SD_CMD_FUTIME, cli_status_policy, 2, tb);
}

int cli_finfo(kpmo_cli_ctx_t *conn, u64 fd, os_file_info_t *info)
{
    int ret = cli_req_init(conn);
    if (ret == CLI_RET_OK)
        ret = add_i64(conn, "fd", (i64)fd);
    if (ret != CLI_RET_OK)
        return CLI_RET_NOMEM;
    blob_attr_t *tb[7] = {};
    ret = cli_call(conn, SD_CMD_FINFO, REP(FINFO), tb);
    if (ret != CLI_RET_OK)
        return ret;
    for (int i = 2; i < 6; i++)
        if (tb[i] == nullptr)
            return CLI_RET_NET_DATA;
    memset(info, 0, sizeof(*info));
    info->type = (u32)blobmsg_get_i32(tb[2]);
    info->size = blobmsg_get_u64(tb[3]);
    info->offset = blobmsg_get_u64(tb[4]);
    info->sector_bytes = (u32)blobmsg_get_i32(tb[5]);
    if (tb[6] != nullptr)
        snprintf(info->model, sizeof(info->model), "%s", blobmsg_get_string(tb[6]));
    return CLI_RET_OK;
}

int cli_pwritx(kpmo_cli_ctx_t *conn, u64 fd, u32 pattern, u32 len, u64 offset, u32 *put)
{
    int ret = cli_req_init(conn);
    if (ret == CLI_RET_OK)
        ret = add_i64(conn, "fd", (i64)fd) | add_i32(conn, "mode", (i32)pattern) |
              add_i32(conn, "len", (i32)len) | add_i64(conn, "offset", (i64)offset);
    if (ret != CLI_RET_OK)
        return CLI_RET_NOMEM;
    return len_call(conn, SD_CMD_PWRITX, len, put);
}

// The pending time-outs of a handle on a Windows server: the server's read
// time-out a second below the client's so that its answer comes first.
int send_read_timeout(kpmo_cli_file_t *file)
{
    if (file->read_timeout_pending == 0)
        return 0;
    const u32 t = file->conn->read_timeout_ms;
    // Never 0, which would mean no time-out at all on the server.
    const u32 ms = t > 2000 ? t - 1000 : t / 2;
    if (kpmo_cli_set_fd_read_timeout(file, (int)ms) != 0)
        return -1;
    file->read_timeout_pending = 0;
    return 0;
}

void send_write_timeout(kpmo_cli_file_t *file)
{
    if (file->write_timeout_pending == 0)
        return;
    // A failure is logged by the call; the write goes on regardless.
    (void)kpmo_cli_set_fd_write_timeout(file, (int)file->conn->write_timeout_ms);
    file->write_timeout_pending = 0;
}

// Positions the server's file when an offset is given to a server without
// positioned reads and writes. 0 or -1.
int seek_if_needed(kpmo_cli_file_t *file, i64 offset)
{
    if (offset < 0)
        return 0;
    if (file->conn->positioned_io == 0 && kpmo_cli_lseek(file, (u64)offset, SEEK_SET) < 0)
        return -1;
    file->position = (u64)offset;
    return 0;
}

// Moves len bytes in requests of at most the transfer limit, at the handle's
// position with positioned requests when the server has them and an offset
// was given, else at the server's position. A short answer ends the loop.
// step(piece, done, at or NULL, &moved) makes one request: a cli_ret_t.
template <class Step> i64 in_pieces(kpmo_cli_file_t *file, u32 len, i64 offset, Step step)
{
    kpmo_cli_ctx_t *conn = file->conn;
    const bool positioned = offset >= 0 && conn->positioned_io != 0;
    const u32 limit = piece_limit(conn);
    u32 done = 0;
    u64 total = 0;
    while (done < len) {
        const u32 piece = len - done < limit ? len - done : limit;
        const i64 at = (i64)file->position;
        u32 moved = 0;
        const int ret = step(piece, done, positioned ? &at : nullptr, &moved);
        kpmo_cli_set_last_error(conn, ret);
        if (ret != CLI_RET_OK)
            return -1;
        total += moved;
        file->position += moved;
        done += piece;
        if (moved < piece)
            break;
    }
    return (i64)total;
}

int set_timeout(kpmo_cli_file_t *file, u32 code, int ms, const char *what)
{
    if (file == nullptr)
        return -1;
    kpmo_cli_ctx_t *conn = file->conn;
    char text[32];
    snprintf(text, sizeof(text), "%d", ms);
    const int ret = cli_file_ioctl(conn, file->fd, code, text, -1);
    kpmo_cli_set_last_error(conn, ret);
    if (ret != CLI_RET_OK) {
        LOGW("warn: %s %s\n", what, kpmo_cli_get_last_error(conn));
        return -1;
    }
    return 0;
}

} // namespace

int cli_file_stat_fmt(const os_file_attr_t *attr, char *out, u32 size)
{
    const int n =
        snprintf(out, size, "%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u", (int)attr->type, attr->mode,
                 attr->mode2, (unsigned long long)attr->ctime, (unsigned long long)attr->mtime,
                 (unsigned long long)attr->atime, attr->uid, attr->gid);
    return n < 0 || (u32)n >= size ? -1 : n;
}

int cli_close(kpmo_cli_ctx_t *conn, u64 fd)
{
    return cli_fd_call(conn, SD_CMD_CLOSE, fd);
}

void cli_file_free(kpmo_cli_file_t *file)
{
    if (file == nullptr)
        return;
    free(file->path);
    free(file);
}

kpmo_cli_file_t *kpmo_cli_open(kpmo_cli_ctx_t *conn, const char *path, os_pflag_t flags)
{
    if (conn == nullptr || path == nullptr)
        return nullptr;
    if ((flags & OS_PF_BAK_VSS) != 0 && cli_need_version(conn, "1.6.7") != 0)
        return nullptr;
    if ((flags & OS_PF_ARGS) != 0 && cli_need_version(conn, "1.8.2") != 0)
        return nullptr;
    kpmo_cli_file_t *file = file_new(conn, path, flags);
    if (file == nullptr)
        return nullptr;
    u64 fd = 0;
    const int ret = cli_open(conn, path, flags, &fd);
    return open_done(conn, file, ret, fd);
}

kpmo_cli_file_t *kpmo_cli_open2(kpmo_cli_ctx_t *conn, const char *path, u32 flag, u32 mode)
{
    if (conn == nullptr || path == nullptr)
        return nullptr;
    kpmo_cli_file_t *file = file_new(conn, path, flag);
    if (file == nullptr)
        return nullptr;
    u64 fd = 0;
    const int ret = cli_open2(conn, path, flag, mode, &fd);
    return open_done(conn, file, ret, fd);
}

kpmo_cli_file_t *kpmo_cli_wopen(kpmo_cli_ctx_t *conn, const char *path, u32 desire_access,
                                u32 share_mode, const void *sec_attrib, u32 creat_disp,
                                u32 flag_attrib, u32 temp_handle)
{
    (void)sec_attrib;
    if (conn == nullptr || path == nullptr)
        return nullptr;
    kpmo_cli_file_t *file = file_new(conn, path, 0);
    if (file == nullptr)
        return nullptr;
    u64 fd = 0;
    const int ret =
        cli_wopen(conn, path,
                  wopen_args{desire_access, share_mode, creat_disp, flag_attrib, temp_handle}, &fd);
    return open_done(conn, file, ret, fd);
}

int kpmo_cli_close2(kpmo_cli_file_t *file, const os_file_attr_t *attr)
{
    if (file == nullptr)
        return -1;
    kpmo_cli_ctx_t *conn = file->conn;
    int ret = CLI_RET_OK;
    if (cli_is_open(conn)) {
        if (attr != nullptr) {
            char text[256];
            ret = cli_file_stat_fmt(attr, text, sizeof(text)) < 0
                      ? CLI_RET_DATA_LEN
                      : cli_file_ioctl(conn, file->fd, KPMO_IOCTL_CLOSE_STAT, text, -1);
        } else {
            ret = cli_close(conn, file->fd);
        }
        kpmo_cli_set_last_error(conn, ret);
    }
    cli_unlink_file(conn, file);
    cli_file_free(file);
    return ret == CLI_RET_OK ? 0 : -1;
}

int kpmo_cli_close(kpmo_cli_file_t *file)
{
    return kpmo_cli_close2(file, nullptr);
}

i64 kpmo_cli_pread(kpmo_cli_file_t *file, void *buf, u32 len, i64 offset)
{
    if (file == nullptr || (buf == nullptr && len != 0))
        return -1;
    kpmo_cli_ctx_t *conn = file->conn;
    if (send_read_timeout(file) != 0 || seek_if_needed(file, offset) != 0)
        return -1;
    u8 *p = static_cast<u8 *>(buf);
    if (overlaps(conn, len, offset)) {
        // Unpacked data need no copy: they go from the socket to buf.
        const bool plain = conn->zc.id == ZCOMP_ID_NONE;
        i64 direct = -1;
        return overlapped(
            file, len, (u64)offset, piece_limit(conn),
            [&](i64 at, u32 piece, u32) { return read_send(conn, file->fd, piece, &at); },
            [&](u32 piece, u32 done) {
                direct = -1;
                return plain ? cli_recv_into(conn, p + done, piece, &direct)
                             : client_recv_response_imp(conn);
            },
            [&](u32 piece, u32 done, u32 *got) {
                return read_take(conn, piece, p + done, direct, got);
            });
    }
    return in_pieces(file, len, offset, [&](u32 piece, u32 done, const i64 *at, u32 *got) {
        return cli_read_imp(conn, file->fd, piece, at, p + done, false, nullptr, got);
    });
}

i64 kpmo_cli_preadz(kpmo_cli_file_t *file, void *buf, u32 len, u32 *packed_len, i64 offset)
{
    if (file == nullptr || buf == nullptr || packed_len == nullptr)
        return -1;
    kpmo_cli_ctx_t *conn = file->conn;
    if (send_read_timeout(file) != 0)
        return -1;
    if (offset >= 0 && conn->positioned_io == 0 && kpmo_cli_lseek(file, (u64)offset, SEEK_SET) < 0)
        return -1;
    const bool positioned = offset >= 0 && conn->positioned_io != 0;
    u32 got = 0;
    const int ret = cli_read_imp(conn, file->fd, len, positioned ? &offset : nullptr, buf, true,
                                 packed_len, &got);
    kpmo_cli_set_last_error(conn, ret);
    return ret == CLI_RET_OK ? (i64)got : -1;
}

i64 kpmo_cli_pwrite(kpmo_cli_file_t *file, const void *buf, u32 len, i64 offset)
{
    if (file == nullptr || (buf == nullptr && len != 0))
        return -1;
    kpmo_cli_ctx_t *conn = file->conn;
    send_write_timeout(file);
    if (seek_if_needed(file, offset) != 0)
        return -1;
    const u8 *p = static_cast<const u8 *>(buf);
    // Unpacked data go from buf to the socket.
    const bool plain = conn->zc.id == ZCOMP_ID_NONE;
    if (overlaps(conn, len, offset))
        return overlapped(
            file, len, (u64)offset, piece_limit(conn),
            [&](i64 at, u32 piece, u32 done) {
                if (plain)
                    return write_send_plain(conn, file->fd, p + done, piece, at);
                const int r = write_build(conn, file->fd, p + done, piece, &at, false, 0);
                return r != CLI_RET_OK ? r : cli_req_send(conn, SD_CMD_PWRITE);
            },
            [&](u32, u32) { return client_recv_response_imp(conn); },
            [&](u32 piece, u32, u32 *put) { return len_take(conn, piece, put); });
    return in_pieces(file, len, offset, [&](u32 piece, u32 done, const i64 *at, u32 *put) {
        return cli_write_imp(conn, file->fd, p + done, piece, at, false, 0, put);
    });
}

i64 kpmo_cli_pwritez(kpmo_cli_file_t *file, const void *packed, u32 len, u32 packed_len, i64 offset)
{
    if (file == nullptr || (packed == nullptr && packed_len != 0))
        return -1;
    kpmo_cli_ctx_t *conn = file->conn;
    send_write_timeout(file);
    if (offset >= 0 && conn->positioned_io == 0 && kpmo_cli_lseek(file, (u64)offset, SEEK_SET) < 0)
        return -1;
    const bool positioned = offset >= 0 && conn->positioned_io != 0;
    u32 put = 0;
    const int ret = cli_write_imp(conn, file->fd, packed, len, positioned ? &offset : nullptr, true,
                                  packed_len, &put);
    kpmo_cli_set_last_error(conn, ret);
    return ret == CLI_RET_OK ? (i64)put : -1;
}

int kpmo_cli_pwritex_init(kpmo_cli_file_t *file, u32 pattern, u32 block_size)
{
    if (file == nullptr)
        return -1;
    if (!kpmo_cli_srv_ver_ge(file->conn, "1.6.2"))
        return 0;
    char text[96];
    snprintf(text, sizeof(text), "%llx\t%u\t%u", (unsigned long long)file->fd, pattern, block_size);
    char answer[64];
    u32 alen = 0;
    return kpmo_cli_ioctl2(file, KPMO_IOCTL2_PWRITEX_INIT, text, -1, answer, sizeof(answer), &alen);
}

i64 kpmo_cli_pwritex(kpmo_cli_file_t *file, u32 pattern, u32 len, u64 offset)
{
    if (file == nullptr)
        return -1;
    kpmo_cli_ctx_t *conn = file->conn;
    if (cli_need_version(conn, "1.5.2") != 0)
        return -1;
    send_write_timeout(file);
    if (!kpmo_cli_srv_ver_ge(conn, "1.6.2")) {
        u32 put = 0;
        const int ret = cli_pwritx(conn, file->fd, pattern, len, offset, &put);
        kpmo_cli_set_last_error(conn, ret);
        return ret == CLI_RET_OK ? (i64)put : -1;
    }
    char text[64];
    snprintf(text, sizeof(text), "%lld\t%u", (long long)offset, len);
    char answer[513];
    u32 alen = 0;
    if (kpmo_cli_ioctl2(file, KPMO_IOCTL2_PWRITEX, text, -1, answer, sizeof(answer) - 1, &alen) !=
        0)
        return -1;
    answer[alen < sizeof(answer) ? alen : sizeof(answer) - 1] = 0;
    char *end = nullptr;
    errno = 0;
    const long long n = strtoll(answer, &end, 10);
    if (end == answer || errno != 0 || n < 0 || (u64)n > len) {
        kpmo_cli_set_last_error(conn, CLI_RET_NET_DATA);
        return -1;
    }
    return (i64)n;
}

i64 kpmo_cli_lseek(kpmo_cli_file_t *file, u64 offset, int whence)
{
    if (file == nullptr)
        return -1;
    kpmo_cli_ctx_t *conn = file->conn;
    LOGV("offset=%llu mode=%d\n", (unsigned long long)offset, whence);
    u64 pos = 0;
    const int ret = cli_seek(conn, file->fd, offset, whence, &pos);
    kpmo_cli_set_last_error(conn, ret);
    if (ret != CLI_RET_OK)
        return -1;
    file->position = pos;
    return (i64)pos;
}

int kpmo_cli_fsync(kpmo_cli_file_t *file, u32 flags)
{
    (void)flags;
    if (file == nullptr)
        return -1;
    const int ret = cli_fd_call(file->conn, SD_CMD_FSYNC, file->fd);
    kpmo_cli_set_last_error(file->conn, ret);
    return ret == CLI_RET_OK ? 0 : -1;
}

int kpmo_cli_ftruncate(kpmo_cli_file_t *file, u64 len)
{
    if (file == nullptr)
        return -1;
    const int ret = cli_ftruncate(file->conn, file->fd, len);
    kpmo_cli_set_last_error(file->conn, ret);
    if (ret != CLI_RET_OK)
        return -1;
    // The server may have moved its position with the end of the file.
    return kpmo_cli_lseek(file, 0, SEEK_CUR) < 0 ? -1 : 0;
}

int kpmo_cli_ioctl(void *handle, u32 code, void *buf, int len)
{
    u64 fd = 0;
    kpmo_cli_ctx_t *conn = cli_get_ctx(handle, &fd);
    if (conn == nullptr)
        return -1;
    // The local codes fill or read a record of the caller: its room is checked.
    auto room = [&](size_t need) { return buf != nullptr && len >= 0 && (size_t)len >= need; };
    int ret;
    switch (code) {
    case OS_FILE_GET_INFO:
        ret = room(sizeof(os_file_info_t)) ? cli_finfo(conn, fd, static_cast<os_file_info_t *>(buf))
                                           : CLI_RET_DATA_LEN;
        break;
    case OS_FILE_GET_ERR_CLASS: {
        // Answered from the last reply: no request.
        if (!room(sizeof(u32)))
            return -1;
        const u32 cls = (u32)os_file_err_class((int)conn->server_os_type, conn->last_errno);
        memcpy(buf, &cls, sizeof(cls));
        return 0;
    }
    case OS_FILE_FSTAT:
        ret = room(sizeof(os_stat_t)) ? cli_fstat(conn, fd, static_cast<os_stat_t *>(buf))
                                      : CLI_RET_DATA_LEN;
        break;
    case OS_FILE_FUTIME:
        ret = room(sizeof(os_file_times_t))
                  ? cli_futime(conn, fd, static_cast<const os_file_times_t *>(buf))
                  : CLI_RET_DATA_LEN;
        break;
    case OS_FILE_FLOCK:
        ret = room(sizeof(kpmo_cli_lock_t))
                  ? cli_flock(conn, fd, static_cast<const kpmo_cli_lock_t *>(buf))
                  : CLI_RET_DATA_LEN;
        break;
    default:
        ret = cli_file_ioctl(conn, fd, code, buf, len);
        break;
    }
    kpmo_cli_set_last_error(conn, ret);
    return ret == CLI_RET_OK ? 0 : -1;
}

i64 kpmo_cli_get_size(void *handle)
{
    os_file_info_t info;
    if (kpmo_cli_ioctl(handle, OS_FILE_GET_INFO, &info, (int)sizeof(info)) != 0)
        return -1;
    return (i64)info.size;
}

i64 kpmo_cli_get_offset(void *handle)
{
    os_file_info_t info;
    if (kpmo_cli_ioctl(handle, OS_FILE_GET_INFO, &info, (int)sizeof(info)) != 0)
        return -1;
    return (i64)info.offset;
}

int kpmo_cli_fstat(kpmo_cli_file_t *file, os_stat_t *st)
{
    return kpmo_cli_ioctl(file, OS_FILE_FSTAT, st, (int)sizeof(*st));
}

int kpmo_cli_futime(kpmo_cli_file_t *file, const os_file_times_t *times)
{
    return kpmo_cli_ioctl(file, OS_FILE_FUTIME, const_cast<os_file_times_t *>(times),
                          (int)sizeof(*times));
}

int kpmo_cli_flock(kpmo_cli_file_t *file, u32 type, u64 offset, u64 length)
{
    kpmo_cli_lock_t lk = {type, offset, length};
    return kpmo_cli_ioctl(file, OS_FILE_FLOCK, &lk, (int)sizeof(lk));
}

int kpmo_cli_set_fd_read_timeout(kpmo_cli_file_t *file, int ms)
{
    return set_timeout(file, KPMO_IOCTL_RD_TIMEOUT, ms, "set_read_timeout");
}

int kpmo_cli_set_fd_write_timeout(kpmo_cli_file_t *file, int ms)
{
    return set_timeout(file, KPMO_IOCTL_WR_TIMEOUT, ms, "set_write_timeout");
}
