// Read and write commands. Data land in the compressor's page-aligned scratch
// buffer and are packed straight into the reply (or unpacked straight from
// the request), so a transfer copies the bytes once each way.
#include "libkpmo/sd_rw.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "libkpmo/sd_comm.h"
#include "libkpmo/sd_ctx.h"
#include "libkpmo/sd_ioctl.h"
#include "libkpmo/sd_ioctl2.h"
#include "libkpmo/sd_rules.h"
#include "libkpmo/sd_server.h"
#include "libkpmo/sd_vfile.h"
#include "liblog/log.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_time.h"
#include "libpal/string/str_fmt.h"

namespace
{

constexpr u32 k_cmd_read = 12;
constexpr u32 k_cmd_pread = 29;
constexpr u32 k_cmd_write = 13;
constexpr u32 k_cmd_pwrite = 30;
constexpr int k_bad_len = -2;
constexpr u64 k_no_time = ~0ull;
// Room the reply's fields other than the data take: root word, errno,
// errno_str (a whole error message), len, flags and the data field's header.
constexpr u32 k_reply_room = VERROR_MSG_SIZE + 256;
// Longest single sleep of the pacing, so a stop request is seen soon.
constexpr u32 k_sleep_slice_ms = 200;

std::atomic<sd_sleep_fn> g_sleep{nullptr};

const sd_srv_conf_t *srv_conf(const sd_ctx_t *ctx)
{
    return ctx->conf != nullptr ? ctx->conf : &g_srv_conf;
}

bool tracing(const sd_ctx_t *ctx)
{
    return srv_conf(ctx)->trace_file_access_enable != 0;
}

// Parses the request of code; 0 or the parse result.
int parse(sd_ctx_t *ctx, u32 code, blob_attr_t **tb, u32 rows)
{
    u32 n = 0;
    const blobmsg_policy_t *pol = sd_cmd_policy(code, &n);
    if (pol == nullptr || n != rows || ctx->recv_len < 4)
        return -1;
    return blobmsg_parse(pol, (int)n, tb, ctx->recv_buf + 4, ctx->recv_len - 4);
}

// The session's compressor; a session that never chose one sends plain data.
zcomp_t *session_zc(sd_ctx_t *ctx)
{
    zcomp_t *zc = &ctx->zc;
    if (zc->obj == nullptr && zcomp_open_ex(zc) != 0)
        return nullptr;
    return zc;
}

int send_reply(sd_ctx_t *ctx)
{
    return kpmo_send_request(ctx, ctx->reply.buf, kpmo_frame_root_len(pl_get_be32(ctx->reply.buf)));
}

int trace_level(const sd_ctx_t *ctx, int failed, u64 *stamp)
{
    return log_level_by_elapsed(tracing(ctx), failed, stamp, LOG_VERB, LOG_VERB);
}

// Reply of a read: status, message, bytes read, flags 0 and the packing of
// the first r bytes of buf. 0, or the code of a reply that cannot be made.
int build_read_reply(sd_ctx_t *ctx, zcomp_t *zc, const u8 *buf, u32 r, u32 *plen)
{
    blob_buf_t *b = &ctx->reply;
    const verr_t code = ctx->err.code;
    if (blob_buf_init(b, 2) != 0 || blobmsg_add_i32(b, "errno", code) != 0 ||
        blobmsg_add_string(b, "errno_str", code != 0 ? verror_msg(&ctx->err) : "") != 0 ||
        blobmsg_add_i32(b, "len", (i32)r) != 0 || blobmsg_add_i32(b, "flags", 0) != 0) {
        LOGD("blobmsg_alloc_binary_buffer failed\n");
        return 5;
    }
    const u32 cap = zcomp_bound(r);
    void *data = nullptr;
    blob_attr_t *attr = blobmsg_alloc_binary_buffer(b, "data", cap, &data);
    if (attr == nullptr) {
        LOGD("blobmsg_alloc_binary_buffer failed\n");
        return 5;
    }
    static const u8 k_none = 0;
    const int p = sdcomp_pack(zc, buf != nullptr ? buf : &k_none, r, data, cap);
    if (p < 0) {
        LOGD("sdcomp_pack failed\n");
        return 7;
    }
    blobmsg_set_binary_len(b, attr, (u32)p);
    *plen = (u32)p;
    return 0;
}

int read_imp(sd_ctx_t *ctx, u32 code, bool positional)
{
    u64 stamp = tracing(ctx) ? os_clock_ms() : k_no_time;
    blob_attr_t *tb[3] = {};
    const int pr = parse(ctx, code, tb, positional ? 3 : 2);
    if (pr != 0) {
        LOGD("blobmsg_parse failed\n");
        return pr;
    }
    const u64 fd = blobmsg_get_u64(tb[0]);
    const i32 len = blobmsg_get_i32(tb[1]);
    const i64 off = positional ? blobmsg_get_i64(tb[2]) : 0;
    char offtxt[40] = "";
    if (positional)
        snprintf(offtxt, sizeof(offtxt), "offset=%lli ", (long long)off);
    zcomp_t *zc = session_zc(ctx);
    if (zc == nullptr)
        return 5;
    verror_clear(&ctx->err);
    vf_handle_t *h = vf_find_file(ctx, fd);
    u32 r = 0;
    u8 *buf = nullptr;
    // Bounded before anything is sized by it: the reply must fit one frame.
    if (len < 0 || (u32)len > sd_read_len_max(ctx) || off < 0) {
        VERROR_SET(&ctx->err, k_bad_len, "len=%d offset=%lli out of range", len, (long long)off);
    } else if (h == nullptr) {
        vf_vperror(nullptr, &ctx->err);
    } else {
        buf = static_cast<u8 *>(zcomp_alloc_align_pagesize(zc, (u32)len));
        if (buf == nullptr) {
            LOGD("sdcomp_alloc_align_pagesize len=%u failed\n", (u32)len);
            return 5;
        }
        const i64 got =
            positional ? vf_pread(h, buf, (u32)len, (u64)off) : vf_read(h, buf, (u32)len);
        if (got < 0)
            vf_vperror(h, &ctx->err);
        else
            r = (u32)std::min<i64>(got, len);
    }
    u32 plen = 0;
    const int br = build_read_reply(ctx, zc, buf, r, &plen);
    if (br != 0)
        return br;
    const int failed = ctx->err.code != 0;
    const int lvl = trace_level(ctx, failed, &stamp);
    char tbuf[32];
    LOG_X(lvl, "[%s] fd=0x%zx %slen=%d r_len=%u p_len=%u time=[%s] eno=%d [%s]\n",
          h != nullptr ? vf_get_name(h) : "", (size_t)fd, offtxt, len, r, plen,
          str_fmt_ms(stamp, tbuf, sizeof(tbuf)), (int)ctx->err.code,
          failed ? verror_msg(&ctx->err) : "");
    const int sr = send_reply(ctx);
    if (sr == 0 && plen != 0)
        sd_rate_limit(ctx, plen, 1);
    return sr;
}

int write_imp(sd_ctx_t *ctx, u32 code, bool positional)
{
    u64 stamp = tracing(ctx) ? os_clock_ms() : k_no_time;
    blob_attr_t *tb[5] = {};
    if (parse(ctx, code, tb, positional ? 5 : 4) != 0)
        return -1;
    const u64 fd = blobmsg_get_u64(tb[0]);
    const u32 flags = blobmsg_get_u32(tb[1]);
    const i32 len = blobmsg_get_i32(tb[2]);
    const i64 off = positional ? blobmsg_get_i64(tb[3]) : 0;
    const blob_attr_t *data = tb[positional ? 4 : 3];
    const u32 dlen = blobmsg_data_len(data);
    char offtxt[40] = "";
    if (positional)
        snprintf(offtxt, sizeof(offtxt), "offset=%lli ", (long long)off);
    zcomp_t *zc = session_zc(ctx);
    // The unpacked length is the peer's claim: zcomp_unpack2_ex bounds it
    // before sizing the buffer, and anything but exactly len bytes is refused.
    void *buf = nullptr;
    if (zc == nullptr || len < 0)
        return -1;
    if (len == 0) {
        buf = zcomp_alloc_align_pagesize(zc, 1);
        if (buf == nullptr ||
            (dlen != 0 && sdcomp_unpack(zc, blobmsg_data(data), dlen, buf, 1) != 0))
            return -1;
    } else if (zcomp_unpack2_ex(zc, blobmsg_data(data), dlen, &buf, (u32)len) != 0) {
        return -1;
    }
    verror_clear(&ctx->err);
    vf_handle_t *h = vf_find_file(ctx, fd);
    i64 ret = 0;
    // The write check comes before the handle: a refused client learns
    // nothing about its handles.
    if (off < 0) {
        VERROR_SET(&ctx->err, k_bad_len, "offset=%lli out of range", (long long)off);
        ret = -1;
    } else if (check_write_allowed_2(ctx, &ctx->err) == 0) {
        ret = 0;
    } else if (h == nullptr) {
        vf_vperror(nullptr, &ctx->err);
        ret = -1;
    } else {
        ret = positional ? vf_pwrite(h, buf, (u32)len, (u64)off) : vf_write(h, buf, (u32)len);
        if (ret < 0)
            vf_vperror(h, &ctx->err);
    }
    const int failed = ctx->err.code != 0;
    const int lvl = trace_level(ctx, failed, &stamp);
    char tbuf[32];
    LOG_X(lvl, "[%s] fd=0x%zx %sflag=0x%x len=%d ret=%lld time=[%s] eno=%d [%s]\n",
          h != nullptr ? vf_get_name(h) : "", (size_t)fd, offtxt, flags, len, (long long)ret,
          str_fmt_ms(stamp, tbuf, sizeof(tbuf)), (int)ctx->err.code,
          failed ? verror_msg(&ctx->err) : "");
    blob_buf_t *b = &ctx->reply;
    if (blob_buf_init(b, 2) != 0 || blobmsg_add_i32(b, "errno", ctx->err.code) != 0 ||
        blobmsg_add_string(b, "errno_str", failed ? verror_msg(&ctx->err) : "") != 0 ||
        blobmsg_add_i32(b, "len", (i32)ret) != 0)
        return 5;
    const int sr = send_reply(ctx);
    sd_rate_limit(ctx, dlen, 0);
    return sr;
}

// ioctl2 10001 until the file-system queries take that code: the compressor
// choice of ioctl 10001.
int ioctl2_pack(sd_ctx_t *ctx, u32, const u8 *data, u32 len, char *, u32 *olen)
{
    char name[ZCOMP_NAME_SIZE + 1] = {};
    const u32 n = data != nullptr ? (u32)strnlen(reinterpret_cast<const char *>(data), len) : 0;
    // A name too long for the copy stays too long for srv_pack.
    if (n != 0)
        memcpy(name, data, std::min<u32>(n, ZCOMP_NAME_SIZE));
    if (olen != nullptr)
        *olen = 0;
    return srv_pack(ctx, name);
}

void default_sleep(u32 ms)
{
    os_msleep(ms);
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

u64 sd_rate_wait_ms(u64 bytes, u64 elapsed_ms, u32 limit)
{
    if (limit == 0)
        return 0;
    // Two steps in one millisecond are common on a fast link.
    const u64 el = std::max<u64>(elapsed_ms, 1);
    const u64 rate = std::min<u64>(bytes * 1000 / el, 0xFFFFFFFFull);
    if (rate < limit)
        return 0;
    const u64 q = rate / limit;
    return (q - 1) * el;
}

u64 sd_rate_limit(sd_ctx_t *ctx, u32 bytes, int dir)
{
    ctx_touch(ctx);
    const u64 now = sd_clock_ms();
    const sd_user_conf_t *u = static_cast<const sd_user_conf_t *>(ctx->user);
    u32 limit = 0;
    if (u != nullptr)
        limit = dir == 1 ? u->upload_max_rate : u->download_max_rate;
    const u64 el = now >= ctx->last_pace ? now - ctx->last_pace : 0;
    u64 wait = sd_rate_wait_ms(bytes, el, limit);
    ctx->last_pace = now;
    const u64 total = wait;
    sd_sleep_fn fn = g_sleep.load();
    if (fn == nullptr)
        fn = default_sleep;
    while (wait > 0 && ctx->nc.req_stop == 0) {
        const u32 step = (u32)std::min<u64>(wait, k_sleep_slice_ms);
        fn(step);
        wait -= step;
    }
    return total;
}

void sd_rate_sleep_set(sd_sleep_fn fn)
{
    g_sleep.store(fn);
}

int srv_read(sd_ctx_t *ctx)
{
    return read_imp(ctx, k_cmd_read, false);
}

int srv_pread(sd_ctx_t *ctx)
{
    return read_imp(ctx, k_cmd_pread, true);
}

int srv_write(sd_ctx_t *ctx)
{
    return write_imp(ctx, k_cmd_write, false);
}

int srv_pwrite(sd_ctx_t *ctx)
{
    return write_imp(ctx, k_cmd_pwrite, true);
}

int sd_rw_register(void)
{
    sd_cmd_set_handler(k_cmd_read, srv_read);
    sd_cmd_set_handler(k_cmd_pread, srv_pread);
    sd_cmd_set_handler(k_cmd_write, srv_write);
    sd_cmd_set_handler(k_cmd_pwrite, srv_pwrite);
    sd_ioctl2_register(SD_IOCTL2_PACK, ioctl2_pack);
    return 0;
}
