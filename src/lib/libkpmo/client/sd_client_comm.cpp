// Client frames: one request out, one reply in, the reply checked against
// its schema, and session recovery when a reply cannot be read.
#undef KP_LOG_TAG
#define KP_LOG_TAG "sdcli"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "libkpmo/wire/sd_frame.h"
#include "libkpmo/wire/sd_codes.h"
#include "libpack/blobmsg.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/pl_unique.h"
#include "sd_client_int.h"

namespace
{

// Small requests go out in one write: header and body in one segment.
constexpr u32 ONE_WRITE_MAX = 4096u;
// How often and how long recovery asks whether the old session still runs.
constexpr u32 RUN_POLL_MS = 20u, RUN_WAIT_MS = 1000u;

// Reads len bytes: the count (short when the peer stopped sending), or -1
// when the first read fails.
int read_full(net_t *nc, u8 *buf, u32 len)
{
    u32 done = 0;
    while (done < len) {
        const int n = net_read(nc, buf + done, len - done);
        if (n < 0)
            return done == 0 ? -1 : (int)done;
        if (n == 0)
            break;
        done += (u32)n;
    }
    return (int)done;
}

bool stop_asked(const kpmo_cli_ctx_t *conn)
{
    return __atomic_load_n(&conn->stop_req, __ATOMIC_ACQUIRE) != 0 ||
           __atomic_load_n(&conn->net.req_stop, __ATOMIC_ACQUIRE) != 0;
}

// Reads and checks a reply's frame header and makes room for its body
// (whole), or for the header word only: the padded root length to *len.
int recv_head(kpmo_cli_ctx_t *conn, u32 *len_out, bool whole)
{
    u8 head[KPMO_FRAME_HEAD_LEN];
    if (!conn->fixing && conn->fault_mode != KPMO_CLI_FAULT_NONE) {
        // A reply is lost once it came, so the server has surely run the
        // request: what the recovery then finds does not hang on timing.
        if (conn->fault_mode == KPMO_CLI_FAULT_LOSE_REPLY)
            (void)read_full(&conn->net, head, sizeof(head));
        return CLI_RET_NET;
    }
    const int n = read_full(&conn->net, head, sizeof(head));
    if (n < 0)
        return CLI_RET_NET;
    if (n == 0)
        return CLI_RET_TIMEOUT;
    if (n != (int)sizeof(head)) {
        LOGV("net_read head len=%d need=%d\n", n, (int)sizeof(head));
        return CLI_RET_DATA_LEN;
    }
    if (head[0] != 'K' || head[1] != 'P') {
        LOGV("magic error %02x %02x\n", head[0], head[1]);
        return CLI_RET_NET_DATA;
    }
    if (conn->server_proto == 0)
        conn->server_proto = head[2];
    const u32 word = pl_get_be32(head + 4);
    if ((word & KPMO_ROOT_LEN_MASK) < 4)
        return CLI_RET_DATA_LEN;
    const u32 len = kpmo_frame_root_len(word);
    // The 24-bit length bounds the buffer at 16 MiB.
    // Without the whole body, the header words and names: a small start.
    const u32 want = whole || len + 4 < 4096 ? len + 4 : 4096;
    if (conn->reply_size < want) {
        os_free(conn->reply);
        conn->reply = static_cast<u8 *>(os_malloc(want));
        if (conn->reply == nullptr) {
            LOGE("malloc [%d] erorr\n", (int)want);
            conn->reply_size = 0;
            return CLI_RET_NOMEM;
        }
        conn->reply_size = want;
    }
    memcpy(conn->reply, head + 4, 4);
    *len_out = len;
    return CLI_RET_OK;
}

// Reads exactly len bytes: a cli_ret_t.
int read_exact(kpmo_cli_ctx_t *conn, u8 *buf, u32 len)
{
    if (len == 0)
        return CLI_RET_OK;
    const int got = read_full(&conn->net, buf, len);
    if (got < 0)
        return CLI_RET_NET;
    if (got != (int)len) {
        LOGD("net_read len=%d need=%d\n", got, (int)len);
        return CLI_RET_DATA_LEN;
    }
    return CLI_RET_OK;
}

int recv_imp(kpmo_cli_ctx_t *conn)
{
    u32 len = 0;
    const int r = recv_head(conn, &len, true);
    return r != CLI_RET_OK ? r : read_exact(conn, conn->reply + 4, len - 4);
}

// The body of a reply whose "data" attribute's bytes go to dst when they
// fit in cap; every other byte goes to the reply buffer, where that
// attribute is left empty. Bad lengths are read as they come, for the
// parser to refuse.
int recv_body_into(kpmo_cli_ctx_t *conn, u32 len, u8 *dst, u32 cap, i64 *direct)
{
    u32 put = 0, left = len - 4;
    // Reads n bytes to the reply buffer at put + at, which grows (to the
    // whole frame: that much is never needed when the data go apart).
    auto take = [&](u32 at, u32 n) {
        if (conn->reply_size < 4 + put + at + n) {
            u8 *p = static_cast<u8 *>(os_realloc(conn->reply, len + 4));
            if (p == nullptr)
                return (int)CLI_RET_NOMEM;
            conn->reply = p;
            conn->reply_size = len + 4;
        }
        return read_exact(conn, conn->reply + 4 + put + at, n);
    };
    auto attr = [&] { return conn->reply + 4 + put; };
    while (left >= 4) {
        int r = take(0, 4);
        if (r != CLI_RET_OK)
            return r;
        const u32 word = pl_get_be32(attr());
        const u32 raw = word & BLOB_ATTR_LEN_MASK;
        const u32 pad = (raw + 3) & ~3u;
        if (raw < 4 || pad > left) {
            put += 4;
            left -= 4;
            break;
        }
        const bool named = (word & BLOB_ATTR_EXTENDED) != 0;
        const u32 type = (word & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
        u32 got = 4; // bytes of this attribute read so far
        if (*direct < 0 && named && type == BLOBMSG_TYPE_BINARY && raw >= 6) {
            if ((r = take(4, 2)) != CLI_RET_OK)
                return r;
            got = 6;
            const u32 hdr = blobmsg_hdrlen(pl_get_be16(attr() + 4));
            if (4 + hdr <= raw) {
                if ((r = take(6, 4 + hdr - 6)) != CLI_RET_OK)
                    return r;
                got = 4 + hdr;
                const u32 dlen = raw - got;
                // The length first: a name without its NUL stays inside.
                const u16 nlen = pl_get_be16(attr() + 4);
                if (nlen == 4 && memcmp(attr() + 6, "data", 4) == 0 && dlen <= cap) {
                    u8 skip[4];
                    if ((r = read_exact(conn, dst, dlen)) != CLI_RET_OK ||
                        (r = read_exact(conn, skip, pad - raw)) != CLI_RET_OK)
                        return r;
                    pl_put_be32(attr(), (word & ~BLOB_ATTR_LEN_MASK) | got);
                    *direct = dlen;
                    put += got;
                    left -= pad;
                    continue;
                }
            }
        }
        if ((r = take(got, pad - got)) != CLI_RET_OK)
            return r;
        put += pad;
        left -= pad;
    }
    const int r = take(0, left);
    if (r != CLI_RET_OK)
        return r;
    put += left;
    const u32 word = pl_get_be32(conn->reply);
    pl_put_be32(conn->reply, (word & ~KPMO_ROOT_LEN_MASK) | (put + 4));
    return CLI_RET_OK;
}

int ioctl2_text(kpmo_cli_ctx_t *conn, u32 code, const char *arg, char *out, u32 size)
{
    u32 outlen = 0;
    const int r = cli_ioctl2_imp(conn, 0, code, arg, -1, 1, out, size, &outlen);
    if (out != nullptr && size != 0)
        out[outlen < size ? outlen : size - 1] = '\0';
    return r;
}

// Whether the old session's thread still runs a request: waits for it to
// notice the stop, up to RUN_WAIT_MS. A cli_ret_t; *running set.
int wait_not_running(kpmo_cli_ctx_t *conn, const char *id, bool *running)
{
    const u64 end = os_clock_ms() + RUN_WAIT_MS;
    for (;;) {
        char status[KPMO_CLI_TEXT_SIZE] = "";
        const int r = ioctl2_text(conn, KPMO_IOCTL2_CTX_RUN_STATUS, id, status, sizeof(status));
        if (r != CLI_RET_OK) {
            LOGD("KPMO_IOCTL2_CTX_RUN_STATUS addr=%s ret=%d failed\n", id, r);
            return r;
        }
        LOGD("run status=[%s]\n", status);
        *running = strtoll(status, nullptr, 10) == 1;
        if (!*running || os_clock_ms() >= end)
            return CLI_RET_OK;
        os_msleep(RUN_POLL_MS);
    }
}

// The first half of every recovery: a new connection logged in, the old
// session stopped and idle; *idx its count of replies, id its number.
int reach_old_session(kpmo_cli_ctx_t *conn, char (&id)[32], u64 *idx)
{
    int tries = 0;
    for (;;) {
        // The reconnect clears the stop word: a stop asked by now ends here.
        if (stop_asked(conn))
            return CLI_RET_USER_STOP;
        if (kpmo_cli_reconnect(conn) == 0) {
            // The reconnect cleared the network's stop word; ours stands.
            if (stop_asked(conn))
                return CLI_RET_USER_STOP;
            break;
        }
        LOGD("kpmo_cli_reconnect eno=%d erorr: %s\n", (int)conn->err->code, verror_msg(conn->err));
        if (conn->err->code != VERR_TIMEOUT || ++tries >= 3)
            return CLI_RET_NET;
    }
    LOGD("kpmo_cli_reconnect ok\n");
    snprintf(id, sizeof(id), "%llu", (unsigned long long)conn->server_session_id);

    int r = ioctl2_text(conn, KPMO_IOCTL2_CTX_REQ_STOP, id, nullptr, 0);
    if (r != CLI_RET_OK) {
        LOGD("KPMO_IOCTL2_CTX_REQ_STOP addr=%s ret=%d error:%s\n", id, r, cli_ret_str(r));
        return r;
    }
    bool running = false;
    r = wait_not_running(conn, id, &running);
    if (r != CLI_RET_OK)
        return r;
    if (running) {
        LOGD("ctx thread now is runing\n");
        return CLI_RET_NET;
    }
    char text[64] = "";
    r = ioctl2_text(conn, KPMO_IOCTL2_GET_LAST_CMD_IDX, id, text, sizeof(text));
    if (r != CLI_RET_OK) {
        LOGD("KPMO_IOCTL2_GET_LAST_CMD_IDX addr=%s ret=%d failed\n", id, r);
        return r;
    }
    *idx = strtoull(text, nullptr, 10);
    return CLI_RET_OK;
}

int fix_body(kpmo_cli_ctx_t *conn, u32 cmd, const u8 *req, u32 req_len)
{
    char id[32];
    u64 idx = 0;
    int r = reach_old_session(conn, id, &idx);
    if (r != CLI_RET_OK)
        return r;
    if (idx == conn->sent_count) {
        // The server ran it; only its reply was lost.
        LOGD("KPMO_IOCTL2_ATTACH_CTX_REPLY\n");
        r = ioctl2_text(conn, KPMO_IOCTL2_ATTACH_CTX_REPLY, id, nullptr, 0);
        if (r != CLI_RET_OK) {
            LOGD("KPMO_IOCTL2_ATTACH_CTX_REPLY addr=%s ret=%d failed\n", id, r);
            return r;
        }
        return client_recv_response_imp(conn);
    }
    if (idx + 1 == conn->sent_count) {
        // The request never reached the server.
        LOGD("KPMO_IOCTL2_ATTACH_CTX\n");
        r = ioctl2_text(conn, KPMO_IOCTL2_ATTACH_CTX, id, nullptr, 0);
        if (r != CLI_RET_OK) {
            LOGD("KPMO_IOCTL2_ATTACH_CTX addr=%s ret=%d failed\n", id, r);
            return r;
        }
        r = kpmo_cli_send_request(conn, cmd, req, req_len);
        return r != CLI_RET_OK ? r : client_recv_response_imp(conn);
    }
    LOGE("cmd_send_count=%llu srv_last_idx=%llu [%s]\n", (unsigned long long)conn->sent_count,
         (unsigned long long)idx, id);
    return CLI_RET_NET;
}

// After an attach: the requests counted from the attached session's own
// count of replies, the one to this question included.
int resync_count(kpmo_cli_ctx_t *conn)
{
    char text[64] = "";
    conn->fixing = 1;
    const int r = ioctl2_text(conn, KPMO_IOCTL2_GET_LAST_CMD_IDX, "0", text, sizeof(text));
    conn->fixing = 0;
    if (r != CLI_RET_OK) {
        LOGE("KPMO_IOCTL2_GET_LAST_CMD_IDX addr=[%s] ret=%d failed\n", "0", r);
        return r;
    }
    conn->sent_count = strtoull(text, nullptr, 10) + 1;
    return CLI_RET_OK;
}

// A failed recovery leaves the connection closed and unrecoverable.
int give_up(kpmo_cli_ctx_t *conn, int f)
{
    LOGV("ret=%d fix failed need reopen...\n", f);
    conn->fix_failed = 1;
    // A stop asked while the recovery ran is what ended it; the close
    // clears the stop word, so look first.
    const bool stopped = f == CLI_RET_USER_STOP || stop_asked(conn);
    net_close(&conn->net);
    return stopped ? CLI_RET_USER_STOP : CLI_RET_TIMEOUT;
}

} // namespace

int cli_reattach(kpmo_cli_ctx_t *conn, int r, u32 in_flight)
{
    if (r == CLI_RET_OK || r == CLI_RET_NOMEM || r == CLI_RET_USER_STOP)
        return r;
    if (conn->fix_failed)
        return CLI_RET_TIMEOUT;
    if (!conn->recovery_enabled || conn->fixing)
        return r;
    LOGD("ret=%d in_flight=%u: reattach\n", r, in_flight);
    conn->fixing = 1;
    char id[32];
    u64 idx = 0;
    int f = reach_old_session(conn, id, &idx);
    // Every reply before the unread ones came; at most all were sent.
    if (f == CLI_RET_OK && (idx > conn->sent_count || idx + in_flight < conn->sent_count)) {
        LOGE("cmd_send_count=%llu in_flight=%u srv_last_idx=%llu [%s]\n",
             (unsigned long long)conn->sent_count, in_flight, (unsigned long long)idx, id);
        f = CLI_RET_NET;
    }
    if (f == CLI_RET_OK) {
        f = ioctl2_text(conn, KPMO_IOCTL2_ATTACH_CTX, id, nullptr, 0);
        if (f != CLI_RET_OK)
            LOGD("KPMO_IOCTL2_ATTACH_CTX addr=%s ret=%d failed\n", id, f);
    }
    conn->fixing = 0;
    if (f == CLI_RET_OK)
        f = resync_count(conn);
    if (f != CLI_RET_OK)
        return give_up(conn, f);
    conn->fault_mode = KPMO_CLI_FAULT_NONE;
    LOGD("cmd_send_count=%llu reattached\n", (unsigned long long)conn->sent_count);
    return CLI_RET_OK;
}

namespace
{

// The count and record of a request about to go out: false when it must
// not be written (a recovery failed, or a fault test loses it; *ret says
// which).
bool note_send(kpmo_cli_ctx_t *conn, u32 cmd, const void *payload, u32 len, int *ret)
{
    *ret = CLI_RET_OK;
    if (conn->fix_failed) {
        *ret = CLI_RET_TIMEOUT;
        return false;
    }
    if (!conn->fixing) {
        conn->last_cmd = cmd;
        conn->sent_count++;
        conn->last_req = payload;
        conn->last_req_len = len;
        if (conn->fault_mode == KPMO_CLI_FAULT_LOSE_SEND)
            return false;
    }
    if (len < 4) {
        LOGD("reqest need len >= 4 [len=%d]\n", (int)len);
        return false;
    }
    return true;
}

} // namespace

int cli_req_send_from(kpmo_cli_ctx_t *conn, u32 cmd, u32 at, const void *src, u32 n)
{
    const u8 *p = static_cast<const u8 *>(conn->req.buf);
    const u32 len = kpmo_frame_root_len(pl_get_be32(p));
    if (at < 4 || (u64)at + n > len || at - 4 > ONE_WRITE_MAX)
        return CLI_RET_DATA_LEN;
    int ret = CLI_RET_OK;
    const bool go = note_send(conn, cmd, p, len, &ret);
    // The request's own buffer lacks the data: a resend must never use it.
    if (!conn->fixing) {
        conn->last_req = nullptr;
        conn->last_req_len = 0;
    }
    if (!go)
        return ret;
    // Frame header and fields in one write, the data from where they are,
    // then the padding: a failed write shows at the reply read.
    u8 buf[KPMO_FRAME_HEAD_LEN + ONE_WRITE_MAX];
    kpmo_frame_head_put(buf, KPMO_VER_REQUEST, (u8)cmd, pl_get_be32(p));
    memcpy(buf + KPMO_FRAME_HEAD_LEN, p + 4, at - 4);
    if (net_write_n(&conn->net, buf, KPMO_FRAME_HEAD_LEN + at - 4, 0) < 0 ||
        (n != 0 && net_write_n(&conn->net, src, n, 0) < 0) ||
        (at + n < len && net_write_n(&conn->net, p + at + n, len - at - n, 0) < 0))
        LOGV("net_write len=%u error\n", len);
    return CLI_RET_OK;
}

int kpmo_cli_send_request(kpmo_cli_ctx_t *conn, u32 cmd, const void *payload, u32 len)
{
    int ret = CLI_RET_OK;
    if (!note_send(conn, cmd, payload, len, &ret))
        return ret;
    const u8 *p = static_cast<const u8 *>(payload);
    u8 buf[KPMO_FRAME_HEAD_LEN + ONE_WRITE_MAX];
    kpmo_frame_head_put(buf, KPMO_VER_REQUEST, (u8)cmd, pl_get_be32(p));
    // A failed write shows at the reply read, which may recover.
    if (len - 4 <= ONE_WRITE_MAX) {
        memcpy(buf + KPMO_FRAME_HEAD_LEN, p + 4, len - 4);
        if (net_write_n(&conn->net, buf, KPMO_FRAME_HEAD_LEN + len - 4, 0) < 0)
            LOGV("net_write data len=%d error\n", (int)(len - 4));
        return CLI_RET_OK;
    }
    if (net_write_n(&conn->net, buf, KPMO_FRAME_HEAD_LEN, 0) < 0) {
        LOGV("net_write head len=%d error\n", (int)KPMO_FRAME_HEAD_LEN);
        return CLI_RET_OK;
    }
    if (net_write_n(&conn->net, p + 4, len - 4, 0) < 0)
        LOGV("net_write data len=%d error\n", (int)(len - 4));
    return CLI_RET_OK;
}

int client_recv_response_imp(kpmo_cli_ctx_t *conn)
{
    const int r = recv_imp(conn);
    // A stop the caller asked for is not a broken link: never recovered.
    if (r != CLI_RET_OK && r != CLI_RET_NOMEM && stop_asked(conn))
        return CLI_RET_USER_STOP;
    return r;
}

int cli_recv_into(kpmo_cli_ctx_t *conn, void *dst, u32 cap, i64 *direct)
{
    *direct = -1;
    u32 len = 0;
    int r = recv_head(conn, &len, false);
    if (r == CLI_RET_OK)
        r = recv_body_into(conn, len, static_cast<u8 *>(dst), cap, direct);
    if (r != CLI_RET_OK && r != CLI_RET_NOMEM && stop_asked(conn))
        return CLI_RET_USER_STOP;
    return r;
}

int client_recv_response(kpmo_cli_ctx_t *conn)
{
    if (conn->fix_failed) {
        LOGV("have_fix_error_fail return\n");
        return CLI_RET_TIMEOUT;
    }
    const int r = client_recv_response_imp(conn);
    if (r == CLI_RET_OK || r == CLI_RET_NOMEM || r == CLI_RET_USER_STOP)
        return r;
    LOGV("ret=%d error:[%s]\n", r, cli_ret_str(r));
    if (!conn->recovery_enabled) {
        LOGV("!net_error_reconnect return\n");
        return r;
    }
    if (conn->fixing) {
        LOGV("now_fix_last_error return\n");
        return r;
    }
    LOGV("start fix..\n");
    const int f = client_fix_last_error(conn);
    if (f == CLI_RET_OK)
        return CLI_RET_OK;
    return give_up(conn, f);
}

int cli_blobmsg_parse(const blobmsg_policy_t *policy, int n, blob_attr_t **tb, const void *data,
                      u32 len)
{
    if (blobmsg_parse_opt(policy, n, tb, data, len) != 0)
        return -1;
    for (int i = 0; i < 2; i++) {
        if (tb[i] == nullptr) {
            LOGV("ba[%d]=NULL error\n", i);
            return -1;
        }
    }
    if (blobmsg_get_i32(tb[0]) != 0)
        return 0;
    for (int i = 2; i < n; i++) {
        if (tb[i] == nullptr) {
            LOGE("ba[%d]=NULL error\n", i);
            return -1;
        }
    }
    return 0;
}

int client_fix_last_error(kpmo_cli_ctx_t *conn)
{
    LOGD("==>\n");
    const u32 cmd = conn->last_cmd;
    const u32 req_len = conn->last_req != nullptr ? conn->last_req_len : 0;
    pl_unique<u8, os_free> req(static_cast<u8 *>(os_malloc(req_len != 0 ? req_len : 4)));
    if (req == nullptr)
        return CLI_RET_NOMEM;
    if (req_len != 0)
        memcpy(req.get(), conn->last_req, req_len);
    conn->fixing = 1;
    int r = fix_body(conn, cmd, req.get(), req_len);
    conn->fixing = 0;
    req.reset();
    if (r != CLI_RET_OK)
        return r;
    conn->fault_mode = KPMO_CLI_FAULT_NONE;
    // The session call below reuses the reply buffer: keep the reply.
    const u32 keep_len = kpmo_frame_root_len(pl_get_be32(conn->reply)) + 4;
    pl_unique<u8, os_free> kept(static_cast<u8 *>(os_malloc(keep_len)));
    if (kept == nullptr)
        return CLI_RET_NOMEM;
    memcpy(kept.get(), conn->reply, keep_len);
    r = resync_count(conn);
    if (r != CLI_RET_OK)
        return r;
    // The buffer only grows, so the kept reply fits.
    memcpy(conn->reply, kept.get(), keep_len);
    LOGD("last_cmd_len=%d cmd_send_count=%llu fix ok\n", (int)req_len,
         (unsigned long long)conn->sent_count);
    return CLI_RET_OK;
}

int kpmo_cli_enable_reconnect(kpmo_cli_ctx_t *conn)
{
    int r = ioctl2_text(conn, KPMO_IOCTL2_SET_FREE_ON_END, "0", nullptr, 0);
    char id[KPMO_CLI_TEXT_SIZE] = "";
    if (r == CLI_RET_OK)
        r = cli_ioctl2_imp(conn, 0, KPMO_IOCTL2_GET_CTX_ID, nullptr, 0, 1, id, sizeof(id) - 1,
                           nullptr);
    kpmo_cli_set_last_error(conn, r);
    if (r != CLI_RET_OK)
        return -1;
    conn->server_session_id = strtoull(id, nullptr, 10);
    conn->recovery_enabled = 1;
    return 0;
}

int kpmo_cli_disable_reconnect(kpmo_cli_ctx_t *conn)
{
    conn->recovery_enabled = 0;
    return 0;
}

int kpmo_cli_set_fault_mode(kpmo_cli_ctx_t *conn, u32 mode)
{
    conn->fault_mode = mode;
    return 0;
}

int kpmo_cli_stop(kpmo_cli_ctx_t *conn)
{
    __atomic_store_n(&conn->stop_req, 1u, __ATOMIC_RELEASE);
    net_req_stop(&conn->net);
    return 0;
}
