// Read and write commands. Data land in the compressor's page-aligned scratch
// buffer and are packed straight into the reply (or unpacked straight from
// the request), so a transfer copies the bytes once each way.
#include "libkpmo/cmd_file/sd_rw.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rate.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_server.h"
#include "libkpmo/server/sd_vfile.h"
#include "liblog/log.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_time.h"

namespace
{

constexpr int k_bad_len = -2;
// Room the reply's fields other than the data take: root word, errno,
// errno_str (a whole error message), len, flags and the data field's header.
constexpr u32 k_reply_room = VERROR_MSG_SIZE + 256;
// A transfer that failed: the handle's record, and for an ended wait the
// limit that ended it.
void transfer_failed(sd_ctx_t *ctx, vf_handle_t *h, bool reading)
{
    vf_vperror(h, &ctx->err);
    if (ctx->err.code == VERR_TIMEOUT)
        VERROR_SET(&ctx->err, VERR_TIMEOUT,
                   reading ? "nothing came within the handle's read time-out (read_timeout; "
                             "ioctl 10100 sets one handle's)"
                           : "nothing was taken within the handle's write time-out (read_timeout; "
                             "ioctl 10105 sets one handle's)");
    else if (ctx->err.code == VERR_CANCELLED)
        VERROR_SET(&ctx->err, VERR_CANCELLED,
                   "the wait ended: the server is stopping or the client has gone");
}

// The session's compressor; a session that never chose one sends plain data.
// The kind was judged when the session chose it: only its state's memory
// can fail here (err filled).
zcomp_t *session_zc(sd_ctx_t *ctx)
{
    zcomp_t *zc = &ctx->zc;
    if (zc->obj == nullptr && zcomp_open_ex(zc) != 0) {
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    return zc;
}

// Reply of a read: status, bytes read, flags 0 and the packing of the first
// r bytes of buf straight into the reply. 0, or SD_REPLY_NONE when the reply
// cannot be made.
int read_reply(sd_ctx_t *ctx, sd_req_t *req, zcomp_t *zc, const u8 *buf, u32 r, u32 *plen)
{
    const u32 cap = zcomp_bound(r);
    void *data = nullptr;
    blob_attr_t *attr = nullptr;
    if (sd_reply_status(ctx, req, ctx->err.code) != 0 || sd_reply_i32(ctx, "len", (i32)r) != 0 ||
        sd_reply_i32(ctx, "flags", 0) != 0 ||
        (attr = sd_reply_bin(ctx, "data", cap, &data)) == nullptr)
        return SD_REPLY_NONE;
    static const u8 k_none = 0;
    const int p = sdcomp_pack(zc, buf != nullptr ? buf : &k_none, r, data, cap);
    if (p < 0) {
        LOGD("sdcomp_pack failed\n");
        return SD_REPLY_NONE;
    }
    if (sd_reply_bin_len(ctx, attr, (u32)p) != 0)
        return SD_REPLY_NONE;
    *plen = (u32)p;
    return 0;
}

// The reply of an unpacked read, the file's bytes read straight into its
// data field: status, the length asked for (put right when fewer came),
// flags 0 and the data. 0 with the count to *got; -1 when the file failed
// (the caller answers the error); SD_REPLY_NONE when the reply cannot be
// made.
int read_direct(sd_ctx_t *ctx, sd_req_t *req, u32 len, i64 off, bool positional, u32 *got)
{
    if (sd_reply_status(ctx, req, 0) != 0)
        return SD_REPLY_NONE;
    // The reply's storage may move as it grows: the length field is found
    // again by its offset.
    const u32 len_at = blob_pad_len(ctx->reply.head);
    void *data = nullptr;
    blob_attr_t *attr = nullptr;
    if (sd_reply_i32(ctx, "len", (i32)len) != 0 || sd_reply_i32(ctx, "flags", 0) != 0 ||
        (attr = sd_reply_bin(ctx, "data", len, &data)) == nullptr)
        return SD_REPLY_NONE;
    const i64 n = positional ? vf_pread(req->h, data, len, (u64)off) : vf_read(req->h, data, len);
    if (n < 0)
        return -1;
    const u32 r = (u32)std::min<i64>(n, len);
    if (r != len) {
        auto *len_attr =
            reinterpret_cast<blob_attr_t *>(static_cast<u8 *>(ctx->reply.buf) + len_at);
        pl_put_be32(static_cast<u8 *>(blobmsg_data(len_attr)), r);
    }
    if (sd_reply_bin_len(ctx, attr, r) != 0)
        return SD_REPLY_NONE;
    *got = r;
    return 0;
}

int read_imp(sd_ctx_t *ctx, sd_req_t *req, bool positional)
{
    const i32 len = blobmsg_get_i32(req->tb[1]);
    const i64 off = positional ? blobmsg_get_i64(req->tb[2]) : 0;
    zcomp_t *zc = session_zc(ctx);
    if (zc == nullptr)
        return ctx->err.code;
    u32 r = 0;
    u8 *buf = nullptr;
    // Bounded before anything is sized by it: the reply must fit one frame.
    const bool ok = len >= 0 && (u32)len <= sd_read_len_max(ctx) && off >= 0;
    if (ok && zc->id == ZCOMP_ID_NONE) {
        // Unpacked data need no staging: one copy fewer per byte.
        const int d = read_direct(ctx, req, (u32)len, off, positional, &r);
        if (d == 0) {
            if (positional)
                sd_req_note(req, "offset=%lli ", (long long)off);
            sd_req_note(req, "len=%d r_len=%u p_len=%u ", len, r, r);
            if (r != 0)
                ctx->pace_bytes = r, ctx->pace_dir = 1;
            return 0;
        }
        if (d != -1)
            return d;
        transfer_failed(ctx, req->h, true);
    } else if (!ok) {
        VERROR_SET(&ctx->err, k_bad_len, "len=%d offset=%lli out of range", len, (long long)off);
    } else {
        // A packed reply is made from the bytes read to the scratch buffer.
        buf = static_cast<u8 *>(zcomp_alloc_align_pagesize(zc, (u32)len));
        if (buf == nullptr)
            return VERR_NO_MEMORY;
        const i64 got =
            positional ? vf_pread(req->h, buf, (u32)len, (u64)off) : vf_read(req->h, buf, (u32)len);
        if (got < 0)
            transfer_failed(ctx, req->h, true);
        else
            r = (u32)std::min<i64>(got, len);
    }
    u32 plen = 0;
    const int br = read_reply(ctx, req, zc, buf, r, &plen);
    if (positional)
        sd_req_note(req, "offset=%lli ", (long long)off);
    sd_req_note(req, "len=%d r_len=%u p_len=%u ", len, r, plen);
    if (br == 0 && plen != 0)
        ctx->pace_bytes = plen, ctx->pace_dir = 1;
    return br;
}

int write_imp(sd_ctx_t *ctx, sd_req_t *req, bool positional)
{
    const u32 flags = blobmsg_get_u32(req->tb[1]);
    const i32 len = blobmsg_get_i32(req->tb[2]);
    const i64 off = positional ? blobmsg_get_i64(req->tb[3]) : 0;
    const blob_attr_t *data = req->tb[positional ? 4 : 3];
    const u32 dlen = blobmsg_data_len(data);
    zcomp_t *zc = session_zc(ctx);
    // The unpacked length is the peer's claim: zcomp_unpack2_ex bounds it
    // before sizing the buffer, and anything but exactly len bytes is refused.
    void *buf = nullptr;
    if (zc == nullptr)
        return ctx->err.code;
    if (len < 0)
        return SD_REPLY_NONE;
    if (len != 0 && zc->id == ZCOMP_ID_NONE) {
        // Unpacked data are written from the request itself (its buffer is
        // the session's own, which an enciphering device may overwrite).
        if (dlen != (u32)len)
            return SD_REPLY_NONE;
        buf = const_cast<void *>(blobmsg_data(data));
    } else if (len == 0) {
        buf = zcomp_alloc_align_pagesize(zc, 1);
        if (buf == nullptr)
            return VERR_NO_MEMORY;
        if (dlen != 0 && sdcomp_unpack(zc, blobmsg_data(data), dlen, buf, 1) != 0)
            return SD_REPLY_NONE;
    } else if (zcomp_unpack2_ex(zc, blobmsg_data(data), dlen, &buf, (u32)len) != 0) {
        return SD_REPLY_NONE;
    }
    i64 ret = -1;
    if (off < 0)
        VERROR_SET(&ctx->err, k_bad_len, "offset=%lli out of range", (long long)off);
    else if ((ret = positional ? vf_pwrite(req->h, buf, (u32)len, (u64)off)
                               : vf_write(req->h, buf, (u32)len)) < 0)
        transfer_failed(ctx, req->h, false);
    if (positional)
        sd_req_note(req, "offset=%lli ", (long long)off);
    sd_req_note(req, "flag=0x%x len=%d ret=%lld ", flags, len, (long long)ret);
    ctx->pace_bytes = dlen, ctx->pace_dir = 0;
    if (sd_reply_i32(ctx, "len", (i32)ret) != 0)
        return SD_REPLY_NONE;
    return ctx->err.code;
}

} // namespace

u32 sd_read_len_max(const sd_ctx_t *ctx)
{
    const u32 frame = srv_frame_limit(ctx);
    if (frame <= k_reply_room + 16)
        return 0;
    // zcomp_bound(n) = n + n/255 + 16 must fit the room left.
    const u64 room = frame - k_reply_room - 16;
    return (u32)(room * 255 / 256);
}

int srv_read(sd_ctx_t *ctx, sd_req_t *req)
{
    return read_imp(ctx, req, false);
}

int srv_pread(sd_ctx_t *ctx, sd_req_t *req)
{
    return read_imp(ctx, req, true);
}

int srv_write(sd_ctx_t *ctx, sd_req_t *req)
{
    return write_imp(ctx, req, false);
}

int srv_pwrite(sd_ctx_t *ctx, sd_req_t *req)
{
    return write_imp(ctx, req, true);
}

namespace
{
constexpr u32 RW = SD_CF_FD | SD_CF_FILE;
const sd_cmd_t k_rows[] = {
    {&sd_proto_READ, RW, SD_RIGHT_NONE, srv_read},
    {&sd_proto_PREAD, RW, SD_RIGHT_NONE, srv_pread},
    // The write right before the handler: a refused client learns nothing
    // of its handles and no data are unpacked for it.
    {&sd_proto_WRITE, RW, SD_RIGHT_WRITE, srv_write, -1, 0},
    {&sd_proto_PWRITE, RW, SD_RIGHT_WRITE, srv_pwrite, -1, 0},
};
} // namespace

const sd_cmd_slice_t sd_rw_cmds = SD_CMD_SLICE(k_rows);
