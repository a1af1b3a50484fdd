// The request cycle: every request goes through sd_dispatch, which checks
// what the command's row says, calls the handler and sends the one status
// reply and the one trace line.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <stdexcept>

#include "libkpmo/server/sd_comm.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rate.h"
#include "libkpmo/server/sd_server.h"
#include "libkpmo/server/sd_vfile.h"
#include "liblog/log.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_time.h"

namespace
{

blob_buf_t *target(sd_ctx_t *ctx)
{
    return ctx->reply_direct ? &ctx->reply : &ctx->fields;
}

int mark(sd_ctx_t *ctx, int r)
{
    if (r != 0)
        ctx->reply_bad = 1;
    return r != 0 ? -1 : 0;
}

blob_attr_t *bin_attr(const sd_ctx_t *ctx)
{
    return reinterpret_cast<blob_attr_t *>(static_cast<u8 *>(ctx->bin_buf->buf) + ctx->bin_at);
}

// A reserved field whose length was never committed goes out empty: its
// room holds what the storage held before, earlier replies' bytes. It is
// the last field of its buffer; anything else is a reply not to send.
int settle_bin(sd_ctx_t *ctx)
{
    blob_buf_t *b = ctx->bin_buf;
    if (b == nullptr)
        return 0;
    blob_attr_t *a = bin_attr(ctx);
    ctx->bin_buf = nullptr;
    const bool last =
        b->head != nullptr && (u64)ctx->bin_at + blob_pad_len(a) == (u64)blob_pad_len(b->head);
    return mark(ctx, last ? blobmsg_set_binary_len(b, a, 0) : -1);
}

// 1 when the session's file accesses are traced: the server's switch or
// the user's.
int traced(const sd_ctx_t *ctx)
{
    const sd_srv_conf_t *c = sd_ctx_conf(ctx);
    const sd_user_conf_t *uc = static_cast<const sd_user_conf_t *>(ctx->user);
    return c->trace_file_access_enable != 0 || (uc != nullptr && uc->trace_file_access_enable != 0);
}

// Statuses of a name the client got wrong, or of what a file system lacks:
// noise unless accesses are traced.
bool quiet_status(int code)
{
    return code == VERR_FILE_NOT_FOUND || code == VERR_PATH_NOT_FOUND ||
           code == VERR_INVALID_NAME || code == VERR_SHARING_VIOLATION ||
           code == VERR_NOT_SUPPORTED;
}

// Parses the frame by the row's schema; every field is required.
bool parse(const sd_ctx_t *ctx, const sd_schema_t &s, blob_attr_t **tb)
{
    if (s.n == 0)
        return true;
    if (s.n > SD_FIELDS_MAX || ctx->recv_len < 4)
        return false;
    if (blobmsg_parse(s.rows, (int)s.n, tb, ctx->recv_buf + 4, ctx->recv_len - 4) != 0)
        return false;
    for (u32 i = 0; i < s.n; i++)
        if (tb[i] == nullptr)
            return false;
    return true;
}

} // namespace

int sd_right_check(sd_ctx_t *ctx, sd_right_t right)
{
    switch (right) {
    case SD_RIGHT_NONE:
        return 1;
    case SD_RIGHT_WRITE:
        return check_write_allowed_2(ctx, &ctx->err) != 0;
    case SD_RIGHT_LSBLK:
        return check_lsblk_allowed(ctx) != 0;
    }
    return 0;
}

namespace
{

// The fields of the row's reply after the status for a request answered
// without its handler's fields: the row's value for the first (a result such
// as a length or an offset), zeros and empty values for the others.
int put_row_fields(blob_buf_t *b, const sd_cmd_t *row, i32 first)
{
    const sd_schema_t &rep = row->proto->rep;
    for (u32 i = 2; i < rep.n; i++) {
        const blobmsg_policy_t &p = rep.rows[i];
        const i32 v = i == 2 ? first : 0;
        int r;
        if (p.type == BLOBMSG_TYPE_INT32)
            r = blobmsg_add_i32(b, p.name, v);
        else if (p.type == BLOBMSG_TYPE_INT64)
            r = blobmsg_add_i64(b, p.name, v);
        else if (p.type == BLOBMSG_TYPE_STRING)
            r = blobmsg_add_string(b, p.name, "");
        else
            r = blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, p.name, nullptr, 0);
        if (r != 0)
            return -1;
    }
    return 0;
}

// For a request refused before its handler.
int refused_fields(sd_ctx_t *ctx, const sd_cmd_t *row, i32 first)
{
    settle_bin(ctx);
    return mark(ctx, put_row_fields(target(ctx), row, first));
}

int no_grow(blob_buf_t *, int)
{
    return 0;
}

// The answer of a request whose own reply could not be made: "no memory"
// and the row's fields, made in the room the reply buffer has already, so
// that it needs no allocation. It is the session's last reply, which a
// resend sends again.
int reply_no_memory(sd_ctx_t *ctx, const sd_cmd_t *row, i32 first)
{
    blob_buf_t *b = &ctx->reply;
    ctx->bin_buf = nullptr;
    const blob_grow_fn grow = b->grow;
    b->grow = no_grow;
    const char *msg = verr2str(VERR_NO_MEMORY);
    int r = sd_reply_put_status_text(b, VERR_NO_MEMORY, msg);
    if (r == 0 && put_row_fields(b, row, first) != 0)
        r = sd_reply_put_status_text(b, VERR_NO_MEMORY, msg); // the status alone
    b->grow = grow;
    ctx->reply_direct = 1;
    ctx->reply_code = VERR_NO_MEMORY;
    return r == 0 ? sd_reply_send(ctx) : -1;
}

// The handler, with an allocation that throws taken as the failure it is.
int run_handler(sd_ctx_t *ctx, sd_req_t *req)
{
    try {
        return req->cmd->handler(ctx, req);
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    VERROR_SET(&ctx->err, VERR_NO_MEMORY, nullptr);
    ctx->reply_bad = 1;
    return VERR_NO_MEMORY;
}

// Appends the staged fields behind the status.
int append_fields(sd_ctx_t *ctx)
{
    const blob_attr_t *head = ctx->fields.head;
    if (head == nullptr)
        return 0;
    const u8 *p = static_cast<const u8 *>(blob_data(head));
    const u8 *end = p + blob_len(head);
    while (p < end) {
        const blob_attr_t *a = reinterpret_cast<const blob_attr_t *>(p);
        if (blob_put_raw(&ctx->reply, a, blob_raw_len(a)) == nullptr)
            return -1;
        p += blob_pad_len(a);
    }
    return 0;
}

} // namespace

int sd_reply_put_status(blob_buf_t *b, int code, const verror_t *err, const char *ok_text)
{
    const char *msg = ok_text != nullptr ? ok_text : "";
    if (code != 0)
        msg = err != nullptr && err->code == code ? verror_msg(err) : verr2str(code);
    return sd_reply_put_status_text(b, code, msg);
}

int sd_reply_put_status_text(blob_buf_t *b, int code, const char *msg)
{
    if (msg == nullptr)
        msg = "";
    u8 be[4];
    pl_put_be32(be, (u32)code);
    if (blob_buf_init(b, 2) != 0 || blobmsg_add_field(b, BLOBMSG_TYPE_INT32, "errno", be, 4) != 0 ||
        blobmsg_add_field(b, BLOBMSG_TYPE_STRING, "errno_str", msg, (u32)strlen(msg) + 1) != 0)
        return -1;
    return 0;
}

int sd_reply_i32(sd_ctx_t *ctx, const char *name, i32 v)
{
    settle_bin(ctx);
    u8 be[4];
    pl_put_be32(be, (u32)v);
    return mark(ctx, blobmsg_add_field(target(ctx), BLOBMSG_TYPE_INT32, name, be, 4));
}

int sd_reply_i64(sd_ctx_t *ctx, const char *name, i64 v)
{
    settle_bin(ctx);
    u8 be[8];
    pl_put_be64(be, (u64)v);
    return mark(ctx, blobmsg_add_field(target(ctx), BLOBMSG_TYPE_INT64, name, be, 8));
}

int sd_reply_str(sd_ctx_t *ctx, const char *name, const char *v)
{
    settle_bin(ctx);
    if (v == nullptr)
        v = "";
    return mark(ctx,
                blobmsg_add_field(target(ctx), BLOBMSG_TYPE_STRING, name, v, (u32)strlen(v) + 1));
}

blob_attr_t *sd_reply_bin(sd_ctx_t *ctx, const char *name, u32 cap, void **data)
{
    settle_bin(ctx);
    blob_buf_t *b = target(ctx);
    void *dummy = nullptr;
    blob_attr_t *a = blobmsg_alloc_binary_buffer(b, name, cap, data != nullptr ? data : &dummy);
    if (a == nullptr) {
        ctx->reply_bad = 1;
        return nullptr;
    }
    ctx->bin_buf = b;
    ctx->bin_at = (u32)(reinterpret_cast<u8 *>(a) - static_cast<u8 *>(b->buf));
    return a;
}

int sd_reply_bin_len(sd_ctx_t *ctx, blob_attr_t *attr, u32 len)
{
    blob_buf_t *b = target(ctx);
    if (ctx->bin_buf == b && attr == bin_attr(ctx))
        ctx->bin_buf = nullptr;
    return mark(ctx, blobmsg_set_binary_len(b, attr, len));
}

int sd_reply_status(sd_ctx_t *ctx, sd_req_t *req, int code)
{
    // Rewritten from its start: a field reserved in it goes with it.
    if (ctx->bin_buf == &ctx->reply)
        ctx->bin_buf = nullptr;
    if (sd_reply_put_status(&ctx->reply, code, &ctx->err, req->ok_text) != 0)
        return mark(ctx, -1);
    ctx->reply_direct = 1;
    ctx->reply_code = code;
    return 0;
}

int sd_reply_send(sd_ctx_t *ctx)
{
    if (settle_bin(ctx) != 0)
        return -1;
    const u32 word = pl_get_be32(ctx->reply.buf);
    return kpmo_send_request(ctx, ctx->reply.buf, kpmo_frame_root_len(word));
}

void sd_req_note(sd_req_t *req, const char *fmt, ...)
{
    const size_t used = strlen(req->detail);
    if (used + 1 >= sizeof(req->detail))
        return;
    va_list va;
    va_start(va, fmt);
    vsnprintf(req->detail + used, sizeof(req->detail) - used, fmt, va);
    va_end(va);
}

void sd_req_keep_subject(sd_req_t *req, const char *text)
{
    snprintf(req->keep, sizeof(req->keep), "%s", text != nullptr ? text : "");
    req->subject = req->keep;
}

int srv_cmd_unsupported(sd_ctx_t *ctx)
{
    return srv_send_error_reply(ctx, 1, SD_UNSUPPORTED_TEXT);
}

int sd_dispatch(sd_ctx_t *ctx, const sd_cmd_table_t *table, u32 code)
{
    const sd_cmd_t *row = sd_cmd_find(table, code);
    if (!ctx->logged_in && (row == nullptr || (row->flags & SD_CF_PRELOGIN) == 0)) {
        char ip[OS_IPADDR_CSTR_MAXN] = "?"; // an IPv6 address in brackets
        net_ipaddr_ip_cstr(&ctx->peer, ip, sizeof(ip));
        LOGE("ip=%s cmd=%.63s error: need to be certified first \n", ip,
             row != nullptr ? row->proto->name : "");
        ctx->free_on_end = 1;
        return 1;
    }
    if (row == nullptr) {
        srv_cmd_unsupported(ctx);
        LOGE("unsupported code = %d\n", (int)code);
        return 0;
    }
    ctx_touch(ctx);
    const bool file = (row->flags & SD_CF_FILE) != 0;
    const int on = file ? traced(ctx) : 0;
    u64 t = on ? os_clock_ms() : 0;
    sd_req_t req;
    req.cmd = row;
    memset(req.tb, 0, sizeof(req.tb));
    req.fd = 0;
    req.h = nullptr;
    req.ok_text = (row->flags & SD_CF_OK_TEXT) ? verr2str(VERR_OK) : "";
    req.subject = "";
    req.detail[0] = '\0';
    req.keep[0] = '\0';
    // A request that does not match its schema gets no reply.
    if (!parse(ctx, row->proto->req, req.tb)) {
        LOGD("%s: blobmsg_parse ret=-1\n", row->proto->name);
        return 0;
    }
    verror_clear(&ctx->err);
    ctx->reply_direct = 0;
    ctx->reply_bad = 0;
    ctx->reply_code = 0;
    ctx->bin_buf = nullptr;
    ctx->pace_bytes = 0;
    blob_buf_init(&ctx->fields, 2);
    int r = 0;
    i32 first = 0;
    // The right first: a refused client learns nothing about its handles.
    if (!sd_right_check(ctx, row->right)) {
        r = ctx->err.code != 0 ? ctx->err.code : VERR_ACCESS_DENIED;
        first = row->no_right;
    } else if (row->flags & SD_CF_FD) {
        req.fd = (u64)blobmsg_get_i64(req.tb[0]);
        req.h = vf_find_file(ctx, req.fd);
        if (req.h == nullptr) {
            vf_vperror(nullptr, &ctx->err);
            r = ctx->err.code != 0 ? ctx->err.code : VERR_INVALID_HANDLE;
            first = row->no_handle;
        } else {
            req.subject = vf_get_name(req.h);
        }
    }
    if (r == 0) {
        r = run_handler(ctx, &req);
        if (r != 0 && r != SD_REPLY_NONE && ctx->err.code == 0)
            VERROR_SET(&ctx->err, r, nullptr);
    }
    // A reply that could not be made still answers: the request failed for
    // want of memory, whatever the handler had found.
    if (ctx->reply_bad) {
        sd_req_note(&req, "no memory for the reply ");
        r = VERR_NO_MEMORY;
        if (ctx->err.code != VERR_NO_MEMORY)
            VERROR_SET(&ctx->err, VERR_NO_MEMORY, nullptr);
        ctx->reply_direct = 0;
        ctx->reply_code = 0;
        first = row->no_handle; // the row's result of a request that failed
    } else if (r != 0 && r != SD_REPLY_NONE && !ctx->reply_direct && ctx->fields.head != nullptr &&
               blob_len(ctx->fields.head) == 0 && row->proto->rep.n > 2)
        refused_fields(ctx, row, first);
    const int status = ctx->reply_direct ? ctx->reply_code : (r != SD_REPLY_NONE ? r : 0);
    // A "no memory" answer is one line: the trace line of a file command,
    // else a line of its own. Memory runs short for many requests at once,
    // and a line each is all the log can afford then.
    bool told = status == VERR_NO_MEMORY;
    if (told && !file)
        LOGE("%s: %sanswered %d [%s]\n", row->proto->name, req.detail, VERR_NO_MEMORY,
             verror_msg(&ctx->err));
    if (file) {
        const int failed = status != 0;
        int lvl = log_level_by_elapsed(on, failed, &t, LOG_DBG, LOG_VERB);
        if (failed && quiet_status(status))
            lvl = on ? LOG_ERR : LOG_VERB;
        if (row->flags & SD_CF_FD)
            LOG_X(lvl, "%s [%s] fd=0x%zx %stime=[%llums] eno=%d [%s]\n", row->proto->name,
                  req.subject, (size_t)req.fd, req.detail, (unsigned long long)t, status,
                  failed ? verror_msg(&ctx->err) : "");
        else
            LOG_X(lvl, "%s [%s] %stime=[%llums] eno=%d [%s]\n", row->proto->name, req.subject,
                  req.detail, (unsigned long long)t, status, failed ? verror_msg(&ctx->err) : "");
    }
    if (r == SD_REPLY_NONE) {
        if ((row->flags & SD_CF_ENDS) != 0 || ctx->end_after_reply) {
            ctx->free_on_end = 1;
            return 1;
        }
        return 0;
    }
    settle_bin(ctx);
    if (!ctx->reply_direct && !ctx->reply_bad) {
        if (sd_reply_put_status(&ctx->reply, status, &ctx->err, req.ok_text) != 0 ||
            append_fields(ctx) != 0)
            ctx->reply_bad = 1;
    }
    int sent;
    if (ctx->reply_bad) {
        if (!told)
            LOGE("%s: no memory for the reply: answered %d\n", row->proto->name, VERR_NO_MEMORY);
        sent = reply_no_memory(ctx, row, first);
    } else {
        sent = sd_reply_send(ctx);
    }
    if (sent != 0) {
        // A reply not sent whole leaves the connection out of step (over
        // TLS, the session cannot send another record): the connection ends
        // here, and a recoverable session waits to be taken up again.
        if (ctx->nc.peer_closed)
            LOGD("ip=[%s] %s: the client left before its reply\n", ctx->ip, row->proto->name);
        else
            LOGW("ip=[%s] %s: the reply could not be sent (%s): the connection is closed\n",
                 ctx->ip, row->proto->name,
                 ctx->nc.err.code != 0 ? verror_msg(&ctx->nc.err) : "no room to make it");
        return 1;
    }
    // The pacing wait follows the reply, so the client has its answer first.
    if (ctx->pace_bytes != 0)
        sd_rate_limit(ctx, ctx->pace_bytes, ctx->pace_dir);
    if (((row->flags & SD_CF_ENDS) != 0 && status == 0) || ctx->end_after_reply) {
        ctx->free_on_end = 1;
        return 1;
    }
    return 0;
}
