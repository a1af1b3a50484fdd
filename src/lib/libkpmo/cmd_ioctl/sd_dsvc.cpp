// ioctl2 data services: glue between a session's requests and the hashing,
// counting, pattern and chain engines.
//
// The engines are handed the handle's wire number, never its address: the
// client may close the handle between two requests, and every read or write
// resolves the number again (on the session thread, where the engines read).
// The engines' pools only compute on buffers the engines own, and closing a
// context waits for them, so a time-out or a session's end frees nothing in
// use.
#include "libkpmo/cmd_ioctl/sd_dsvc.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_fds.h"
#include "libkpmo/server/sd_mshare.h"
#include "libkpmo/server/sd_server.h"
#include "libkpmo/server/sd_vfile.h"
#include "libkpmo/wire/sd_codes.h"
#include "liblog/log.h"
#include "libpal/basic/pl_time.h"
#include "libpal/os/os_space.h"
#include "libpal/string/str_fmt.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/pwritex.h"
#include "libpal/tframe/thread_pool.h"
#include "libpal/value/dvar.h"

namespace
{

constexpr const char *k_unsupported_hash =
    "unsupported hash, please upgrade kpmo to the latest version";

std::atomic<u32> g_max_block{FILE_HASH_MAX_BLOCK};
std::atomic<u32> g_max_range{64u << 20};
std::atomic<u64> g_max_mem{SD_DSVC_MAX_MEM_DEF};
std::atomic<u64> g_queue_total{SD_DSVC_QUEUE_TOTAL_DEF};
std::atomic<u64> g_user_total{SD_DSVC_USER_TOTAL_DEF};
std::atomic<u64> g_admin_reserve{SD_DSVC_ADMIN_RESERVE_DEF};
// What the contexts of each user and of all users hold.
sd_mshare_t g_pool;

// A handle of the session by its wire number, for the engines' callbacks.
struct handle_ref {
    sd_ctx_t *ctx = nullptr;
    u64 fd = 0;
};

vf_handle_t *resolve(const handle_ref *r)
{
    return vf_find_file(r->ctx, r->fd);
}

int ref_pread(void *arg, void *buf, u32 len, u64 off)
{
    vf_handle_t *h = resolve(static_cast<handle_ref *>(arg));
    return h != nullptr ? vf_pread_cb(h, buf, len, off) : -1;
}

int ref_pwrite(void *arg, const void *buf, u32 len, u64 off)
{
    vf_handle_t *h = resolve(static_cast<handle_ref *>(arg));
    return h != nullptr ? vf_pwrite_cb(h, buf, len, off) : -1;
}

void ref_error(void *arg, verror_t *err)
{
    vf_handle_t *h = resolve(static_cast<handle_ref *>(arg));
    if (h != nullptr)
        vf_vperror(h, err);
    else
        VERROR_SET(err, VERR_INVALID_HANDLE, "Invalid handle.");
    if (err->code == 0)
        VERROR_SET(err, VERR_GENERAL_FAILURE, nullptr);
}

void ref_error_px(void *arg, void *err)
{
    ref_error(arg, static_cast<verror_t *>(err));
}

// A context outlives its handle only to fail: the engine may still hold
// bytes read ahead from the file that was closed.
bool handle_open(sd_ctx_t *ctx, const handle_ref *r)
{
    if (resolve(r) != nullptr)
        return true;
    VERROR_SET(&ctx->err, VERR_INVALID_HANDLE, "Invalid handle.");
    return false;
}

// Whose share a session's contexts take.
struct owner {
    std::string user;
    bool admin = false;
};

// A context's memory held against its user's share and the budget of all
// sessions (for a user without the shell right: all but the reserve).
struct reservation {
    const owner *who = nullptr;
    u64 bytes = 0;

    // Holds total bytes in all (more than held already): NULL, or the
    // setting that refused.
    const char *grow(u64 total)
    {
        const sd_mshare_limits_t lim{g_queue_total.load(), g_admin_reserve.load(),
                                     g_user_total.load()};
        switch (sd_mshare_take(&g_pool, &lim, who->user, who->admin, total - bytes, 0)) {
        case SD_MSHARE_OK:
            bytes = total;
            return nullptr;
        case SD_MSHARE_TOTAL:
            return "dsvc.queue_total";
        case SD_MSHARE_RESERVE:
            return "dsvc.admin_reserve";
        case SD_MSHARE_USER:
            return "dsvc.user_total";
        case SD_MSHARE_NOMEM:
            break;
        }
        return "memory";
    }
    void drop()
    {
        if (bytes != 0)
            sd_mshare_give(&g_pool, who->user, bytes);
        bytes = 0;
    }
};

// The session's data-service state (one slot).
struct dsvc_state {
    owner who; // first: the reservations point at it
    file_hash_t *hash = nullptr;
    handle_ref hash_ref;
    reservation hash_queue;
    u32 hash_block = 0;
    file_hash_param_t hash_param{}; // what the context was opened with (no state text)
    thread_pool_t *pool = nullptr;  // "hash_thread_pool", kept for the session
    file_bcount_t *bcount = nullptr;
    handle_ref bcount_ref;
    reservation bcount_queue;
    u32 bcount_block = 0;
    file_bcount_param_t bcount_param{};
    pwritex_t px{};
    handle_ref px_ref;
    reservation px_block;
    bool px_ready = false;
    // The hashing and counting contexts in the user's share of descriptors:
    // one unit each, standing for its workers (a consumer thread or a pool;
    // the hashing pool is the session's and keeps its unit while it lives).
    // The file they read is the user's handle, counted with the handle.
    sd_share_t share{};
    bool hash_unit = false;
    bool bcount_unit = false;

    // Takes a context's unit before anything starts; held already, it
    // passes to the new context. False with ctx->err set when refused.
    bool take_unit(sd_ctx_t *ctx, bool *unit)
    {
        if (*unit)
            return true;
        if (sd_share_take(sd_ctx_conf(ctx), ctx->user_name, sd_share_admin(ctx), 1, 0, &share,
                          &ctx->err) != 0)
            return false;
        *unit = true;
        return true;
    }
    // Gives back the units of contexts no longer held.
    void settle_units()
    {
        if (hash_unit && hash == nullptr && pool == nullptr) {
            sd_share_give(&share, 1, 0);
            hash_unit = false;
        }
        if (bcount_unit && bcount == nullptr) {
            sd_share_give(&share, 1, 0);
            bcount_unit = false;
        }
    }

    void close_hash()
    {
        // Waits for blocks still on the pool before the queue is given back.
        file_hash_close(hash);
        hash = nullptr;
        hash_queue.drop();
    }
    void close_bcount()
    {
        file_bcount_close(bcount);
        bcount = nullptr;
        bcount_queue.drop();
    }
    void free_px()
    {
        px_ready = false;
        pwritex_free(&px);
        px_block.drop();
    }
    ~dsvc_state()
    {
        close_hash();
        close_bcount();
        thread_ctx_exit(pool);
        free_px();
        sd_share_give_all(&share);
    }
};

int g_slot = -1;

void free_state(sd_ctx_t *, void *data)
{
    delete static_cast<dsvc_state *>(data);
}

const sd_slot_t k_slot = {"dsvc", free_state};

dsvc_state *state_of(sd_ctx_t *ctx, bool make)
{
    dsvc_state *s = static_cast<dsvc_state *>(sd_slot_get(ctx, g_slot));
    if (s != nullptr || !make)
        return s;
    s = new (std::nothrow) dsvc_state;
    if (s == nullptr) {
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    try {
        s->who.user = ctx->user_name;
    } catch (...) {
        delete s;
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    const sd_user_conf_t *uc = static_cast<const sd_user_conf_t *>(ctx->user);
    s->who.admin = uc != nullptr && uc->shell_enable != 0;
    s->hash_queue.who = s->bcount_queue.who = s->px_block.who = &s->who;
    sd_slot_set(ctx, g_slot, s);
    return s;
}

bool tracing(const sd_ctx_t *ctx)
{
    const sd_srv_conf_t *conf = sd_ctx_conf(ctx);
    return conf->trace_file_access_enable != 0;
}

struct op_clock {
    bool on;
    u64 t;
    char text[64];

    explicit op_clock(const sd_ctx_t *ctx) : on(tracing(ctx)), t(on ? os_clock_ms() : 0), text() {}
    int level(bool failed) { return log_level_by_elapsed(on, failed, &t, LOG_DBG, LOG_VERB); }
    const char *time() { return on ? str_fmt_ms(t, text, sizeof(text)) : "N/A"; }
};

// ---- Request texts ----

// The tab-separated fields of a request text (up to its NUL).
struct fields {
    std::string_view f[5];
    u32 n = 0;
    std::string_view rest; // after the last tab, when there are more than `want`
};

fields split(const u8 *data, u32 len, u32 want)
{
    fields out;
    const char *p = reinterpret_cast<const char *>(data);
    const std::string_view text(p != nullptr ? p : "", p != nullptr ? strnlen(p, len) : 0);
    if (text.empty())
        return out;
    size_t pos = 0;
    for (;;) {
        const size_t t = text.find('\t', pos);
        if (out.n == want) {
            // More than the list: the saved text follows the last tab.
            out.rest = text.substr(text.rfind('\t') + 1);
            break;
        }
        out.f[out.n++] = text.substr(pos, t == std::string_view::npos ? t : t - pos);
        if (t == std::string_view::npos)
            break;
        pos = t + 1;
    }
    return out;
}

template <typename T> bool num(std::string_view s, int base, T *out)
{
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    if (s.empty())
        return false;
    if (s.front() == '+')
        s.remove_prefix(1);
    T v{};
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size())
        return false;
    *out = v;
    return true;
}

int bad_text(sd_ctx_t *ctx, const char *what)
{
    LOGE("%s: bad request text\n", what);
    VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "invalid param");
    return VERR_INVALID_PARAMETER;
}

int no_context(sd_ctx_t *ctx, const char *what)
{
    VERROR_SET(&ctx->err, VERR_INVALID_STATE, "no %s context: initialise it first", what);
    return VERR_INVALID_STATE;
}

// An engine's text answer with its NUL; the empty text when it did not
// fit (fitted not 0).
void text_answer(sd_ns_out_t *out, int fitted)
{
    if (out->buf == nullptr || out->cap == 0)
        return;
    const u32 n = fitted != 0 ? 0 : (u32)strnlen(out->buf, out->cap - 1);
    out->buf[n] = '\0';
    sd_ns_wrote(out, n + 1);
}

// Holds need bytes for a context in q before the engine allocates them:
// refused when one context may not hold that much (the request asks too
// much, whatever else runs), when the user's contexts hold its share, or
// when all sessions' contexts hold the rest (for a user without the shell
// right: all but the reserve).
bool hold(sd_ctx_t *ctx, reservation *q, u64 need, const char *what, const char *advice = "")
{
    const u64 max = g_max_mem.load();
    if (need > max) {
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER,
                   "%s needs %llu bytes of memory, above %llu (dsvc.max_mem)%s", what,
                   (unsigned long long)need, (unsigned long long)max, advice);
        return false;
    }
    const char *why = need > q->bytes ? q->grow(need) : nullptr;
    if (why == nullptr)
        return true;
    if (strcmp(why, "dsvc.user_total") == 0)
        VERROR_SET(&ctx->err, VERR_NO_MEMORY,
                   "%s needs %llu bytes of memory: user %s holds its share of the server's "
                   "data-service memory (dsvc.user_total=%llu)",
                   what, (unsigned long long)need, ctx->user_name,
                   (unsigned long long)g_user_total.load());
    else if (strcmp(why, "dsvc.admin_reserve") == 0)
        VERROR_SET(&ctx->err, VERR_NO_MEMORY,
                   "%s needs %llu bytes of memory: the server's data-service memory is in use "
                   "but for the part kept for users with the shell right (dsvc.queue_total=%llu, "
                   "dsvc.admin_reserve=%llu)",
                   what, (unsigned long long)need, (unsigned long long)g_queue_total.load(),
                   (unsigned long long)g_admin_reserve.load());
    else
        VERROR_SET(&ctx->err, VERR_NO_MEMORY,
                   "%s needs %llu bytes of memory: the server's data-service memory is in use "
                   "(dsvc.queue_total=%llu)",
                   what, (unsigned long long)need, (unsigned long long)g_queue_total.load());
    return false;
}

// ---- Hashing ----

int srv_qhash_init(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    sd_dsvc_req_t q;
    if (sd_dsvc_parse(KPMO_IOCTL2_HASH_INIT, in->data, in->len, &q) != 0)
        return bad_text(ctx, "hash_init");
    const u64 fd = q.first;
    const i32 flags = (i32)q.v[0], block = (i32)q.v[1], use_pool = (i32)q.v[2];
    if (block <= 0 || (u32)block > g_max_block.load()) {
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "block size %d outside 1..%u", block,
                   g_max_block.load());
        return VERR_INVALID_PARAMETER;
    }
    if ((u32)flags == 0 || ((u32)flags & ~FILE_HASH_ALL) != 0) {
        VERROR_SET(&ctx->err, VERR_NOT_SUPPORTED, "%s", k_unsupported_hash);
        return VERR_NOT_SUPPORTED;
    }
    vf_handle_t *h = vf_find_file(ctx, fd);
    if (h == nullptr) {
        VERROR_SET(&ctx->err, VERR_INVALID_HANDLE, "Invalid handle.");
        return VERR_INVALID_HANDLE;
    }
    dsvc_state *s = state_of(ctx, true);
    if (s == nullptr)
        return VERR_NO_MEMORY;
    if (!s->take_unit(ctx, &s->hash_unit))
        return ctx->err.code;
    if (use_pool != 0 && s->pool == nullptr) {
        errno = 0;
        s->pool = thread_pool_init(os_get_cpu_count(), "hash_thread_pool", nullptr);
        if (s->pool == nullptr) {
            const int e = errno != 0 ? errno : ENOMEM;
            s->settle_units();
            VERROR_SET(&ctx->err, VERR_NO_MEMORY, "the hashing pool cannot start: %s",
                       strerrordesc_np(e) != nullptr ? strerrordesc_np(e) : "no memory");
            return VERR_NO_MEMORY;
        }
    }
    s->close_hash();
    std::string state;
    try {
        state.assign(q.rest != nullptr ? q.rest : "", q.rest_len);
    } catch (const std::bad_alloc &) {
        s->settle_units();
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, nullptr);
        return VERR_NO_MEMORY;
    }
    s->hash_ref = handle_ref{ctx, fd};
    file_hash_param_t p{};
    p.flags = (u32)flags;
    p.cb_ctx = &s->hash_ref;
    p.read = ref_pread;
    p.error = ref_error;
    p.timeout = (i32)(ctx->hash_timeout != 0 ? ctx->hash_timeout : 14000);
    const u64 size = vf_size(h);
    p.total_size = size == UINT64_MAX ? 0 : size;
    p.block_size = (u32)block;
    p.use_pool = use_pool != 0 ? 1 : 0;
    p.state = state.empty() ? nullptr : state.c_str();
    p.pool = s->pool;
    if (!hold(ctx, &s->hash_queue, file_hash_mem_need(&p, 0), "the hashing context")) {
        s->settle_units();
        return ctx->err.code;
    }
    verror_clear(&ctx->err);
    s->hash = file_hash_open(&p, &ctx->err);
    if (s->hash == nullptr) {
        s->hash_queue.drop();
        s->settle_units();
        if (ctx->err.code == VERR_NOT_SUPPORTED)
            VERROR_SET(&ctx->err, VERR_NOT_SUPPORTED, "%s", k_unsupported_hash);
        if (ctx->err.code == 0)
            VERROR_SET(&ctx->err, VERR_GENERAL_FAILURE, nullptr);
        return ctx->err.code;
    }
    s->hash_block = (u32)block;
    s->hash_param = p;
    s->hash_param.state = nullptr; // counted at the start; the text is the context's now
    return 0;
}

// Holds what a range's queue makes the context allocate (need_of(queue
// bytes)): the first range sizes it, and later ranges fit in it or are
// refused by the engine.
template <typename Need>
bool reserve_range(sd_ctx_t *ctx, reservation *q, u32 block, u32 length, Need need_of)
{
    const u64 queue = ((u64)length + block - 1) / block * block;
    if (queue > g_max_range.load()) {
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "range of %u bytes above %u", length,
                   g_max_range.load());
        return false;
    }
    char text[128];
    snprintf(text, sizeof(text),
             "a range of %llu blocks of %u bytes, with their digests and descriptors,",
             (unsigned long long)(queue / block), block);
    return hold(ctx, q, need_of(queue), text, ": larger blocks or a shorter range need less");
}

bool range_args(sd_ctx_t *ctx, u32 code, const u8 *data, u32 len, u64 *offset, u32 *length,
                const char *what)
{
    sd_dsvc_req_t q;
    if (sd_dsvc_parse(code, data, len, &q) != 0) {
        bad_text(ctx, what);
        return false;
    }
    *offset = q.first;
    const i64 l = q.v[0];
    if (l <= 0) {
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "length %lld", (long long)l);
        return false;
    }
    *length = (u32)l;
    return true;
}

// One range through a hashing or counting engine, then its state text as
// the answer: the checks every such request makes before the pool runs.
template <typename E, typename Need>
int run_range(sd_ctx_t *ctx, u32 code, const char *name, const char *what, const u8 *data, u32 len,
              E *eng, const handle_ref *ref, reservation *queue, u32 block, Need need_of,
              int (*cal)(E *, u64, u32), int (*get)(E *, char *, u32), sd_ns_out_t *out,
              u64 *offset, u32 *length)
{
    int r = -1;
    if (!range_args(ctx, code, data, len, offset, length, name)) {
        r = ctx->err.code;
    } else if (eng == nullptr) {
        r = no_context(ctx, what);
    } else if (!handle_open(ctx, ref)) {
        r = VERR_INVALID_HANDLE;
    } else if (!reserve_range(ctx, queue, block, *length, need_of)) {
        r = ctx->err.code;
    } else {
        verror_clear(&ctx->err);
        r = cal(eng, *offset, *length);
        if (r != 0 && ctx->err.code == 0)
            VERROR_SET(&ctx->err, VERR_GENERAL_FAILURE, nullptr);
        if (r == 0 && out->buf != nullptr)
            text_answer(out, get(eng, out->buf, out->cap));
    }
    if (r != 0)
        r = ctx->err.code != 0 ? ctx->err.code : -1;
    return r;
}

int srv_qhash_cal(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    op_clock clk(ctx);
    u64 offset = 0;
    u32 length = 0;
    dsvc_state *s = state_of(ctx, false);
    const int r = run_range(
        ctx, KPMO_IOCTL2_HASH_CAL, "hash_cal", "hashing", in->data, in->len,
        s != nullptr ? s->hash : nullptr, s != nullptr ? &s->hash_ref : nullptr,
        s != nullptr ? &s->hash_queue : nullptr, s != nullptr ? s->hash_block : 0,
        [s](u64 q) { return file_hash_mem_need(&s->hash_param, q); }, file_hash_cal_thread_pool,
        file_hash_get_ctx, out, &offset, &length);
    LOG_X(clk.level(r != 0), "offset=%lld len=%u time=[%s] ret=%d err: %s\n", (long long)offset,
          length, clk.time(), r, verror_msg(&ctx->err));
    return r;
}

int srv_qhash_get(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    sd_dsvc_req_t q;
    if (sd_dsvc_parse(KPMO_IOCTL2_HASH_GET, in->data, in->len, &q) != 0)
        return bad_text(ctx, "hash_get");
    const u32 bit = (u32)q.first;
    dsvc_state *s = state_of(ctx, false);
    if (s == nullptr || s->hash == nullptr)
        return no_context(ctx, "hashing");
    // The answer is the digest, however much room the client gave.
    const u32 size = file_hash_digest_size(s->hash, bit);
    if (out->buf == nullptr || size == 0 || size > out->cap ||
        file_hash_get_digest(s->hash, bit, out->buf, out->cap) != 0) {
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER,
                   "no selected hash in 0x%x, or its digest does not fit", bit);
        return VERR_INVALID_PARAMETER;
    }
    sd_ns_wrote(out, size);
    return 0;
}

int srv_qhash_types(sd_ctx_t *, const sd_ns_in_t *, sd_ns_out_t *out)
{
    return sd_ioctl2_text(out, "%llx", (unsigned long long)FILE_HASH_ALL);
}

int srv_qhash_blocks(sd_ctx_t *ctx, const sd_ns_in_t *, sd_ns_out_t *out)
{
    dsvc_state *s = state_of(ctx, false);
    if (s == nullptr || s->hash == nullptr)
        return no_context(ctx, "hashing");
    const int r = file_hash_take_blocks(s->hash, out->buf, out->buf != nullptr ? out->cap : 0);
    if (r != 0) {
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "the block digests do not fit");
        return VERR_INVALID_PARAMETER;
    }
    // The list is a text: it ends at its NUL.
    text_answer(out, 0);
    return 0;
}

// ---- Byte counts ----

int srv_bcount_init(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    sd_dsvc_req_t q;
    if (sd_dsvc_parse(KPMO_IOCTL2_BCOUNT_INIT, in->data, in->len, &q) != 0)
        return bad_text(ctx, "bcount_init");
    const u64 fd = q.first;
    const i32 block = (i32)q.v[1], use_pool = (i32)q.v[2];
    const u32 bs = block == 0 ? FILE_BCOUNT_BLOCK_DEFAULT : (u32)block;
    if (block < 0 || bs > g_max_block.load()) {
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "block size %d outside 0..%u", block,
                   g_max_block.load());
        return VERR_INVALID_PARAMETER;
    }
    if (vf_find_file(ctx, fd) == nullptr) {
        VERROR_SET(&ctx->err, VERR_INVALID_HANDLE, "Invalid handle.");
        return VERR_INVALID_HANDLE;
    }
    dsvc_state *s = state_of(ctx, true);
    if (s == nullptr)
        return VERR_NO_MEMORY;
    if (!s->take_unit(ctx, &s->bcount_unit))
        return ctx->err.code;
    s->close_bcount();
    std::string text;
    try {
        text.assign(q.rest != nullptr ? q.rest : "", q.rest_len);
    } catch (const std::bad_alloc &) {
        s->settle_units();
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, nullptr);
        return VERR_NO_MEMORY;
    }
    s->bcount_ref = handle_ref{ctx, fd};
    file_bcount_param_t p{};
    p.cb_ctx = &s->bcount_ref;
    p.read = ref_pread;
    p.error = ref_error;
    p.block_size = bs;
    p.use_pool = use_pool != 0 ? 1 : 0;
    p.text = text.empty() ? nullptr : text.c_str();
    if (!hold(ctx, &s->bcount_queue, file_bcount_mem_need(&p, 0), "the counting context")) {
        s->settle_units();
        return ctx->err.code;
    }
    verror_clear(&ctx->err);
    s->bcount = file_bcount_open(&p, &ctx->err);
    if (s->bcount == nullptr) {
        s->bcount_queue.drop();
        s->settle_units();
        if (ctx->err.code == 0)
            VERROR_SET(&ctx->err, VERR_GENERAL_FAILURE, nullptr);
        return ctx->err.code;
    }
    s->bcount_block = bs;
    s->bcount_param = p;
    s->bcount_param.text = nullptr;
    return 0;
}

int srv_bcount_cal(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    op_clock clk(ctx);
    u64 offset = 0;
    u32 length = 0;
    dsvc_state *s = state_of(ctx, false);
    const int r = run_range(
        ctx, KPMO_IOCTL2_BCOUNT_CAL, "bcount_cal", "byte-count", in->data, in->len,
        s != nullptr ? s->bcount : nullptr, s != nullptr ? &s->bcount_ref : nullptr,
        s != nullptr ? &s->bcount_queue : nullptr, s != nullptr ? s->bcount_block : 0,
        [s](u64 q) { return file_bcount_mem_need(&s->bcount_param, q); },
        file_bcount_cal_thread_pool, file_bcount_get_ctx, out, &offset, &length);
    LOG_X(clk.level(r != 0), "offset=%lld len=%u time=[%s] ret=%d err: %s\n", (long long)offset,
          length, clk.time(), r, verror_msg(&ctx->err));
    return r;
}

// ---- Pattern writes ----

int srv_pwritex_init(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    sd_dsvc_req_t q;
    if (sd_dsvc_parse(KPMO_IOCTL2_PWRITEX_INIT, in->data, in->len, &q) != 0)
        return bad_text(ctx, "pwritex_init");
    const u64 fd = q.first;
    const u32 pattern = (u32)q.v[0], block = (u32)q.v[1];
    dsvc_state *s = state_of(ctx, true);
    if (s == nullptr)
        return VERR_NO_MEMORY;
    int r = 0;
    // A pattern above 256 would name neither a byte nor random data.
    if (pattern > PWRITEX_RANDOM || block == 0 || block > g_max_block.load()) {
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "pattern %u or block size %u refused",
                   pattern, block);
        r = VERR_INVALID_PARAMETER;
    } else if (vf_find_file(ctx, fd) == nullptr) {
        VERROR_SET(&ctx->err, VERR_INVALID_HANDLE, "Invalid handle.");
        r = VERR_INVALID_HANDLE;
    } else {
        s->free_px();
        if (!hold(ctx, &s->px_block, block, "the pattern block"))
            r = ctx->err.code;
    }
    if (r == 0) {
        s->px_ref = handle_ref{ctx, fd};
        s->px.write = ref_pwrite;
        s->px.vperror = ref_error_px;
        s->px.err = &ctx->err;
        if (pwritex_init(&s->px, &s->px_ref, (i32)pattern, block) != 0) {
            s->free_px();
            VERROR_SET(&ctx->err, VERR_NO_MEMORY, "Memory allocation failed.");
            r = VERR_NO_MEMORY;
        } else {
            s->px_ready = true;
        }
    }
    LOG_X(log_level_by_result(tracing(ctx), r != 0, LOG_DBG, LOG_VERB), "ret=%d err: %s\n", r,
          verror_msg(&ctx->err));
    return r;
}

int srv_pwritex_exec(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    sd_dsvc_req_t q;
    if (sd_dsvc_parse(KPMO_IOCTL2_PWRITEX, in->data, in->len, &q) != 0)
        return bad_text(ctx, "pwritex");
    const u64 offset = q.first;
    const u32 length = (u32)q.v[0];
    dsvc_state *s = state_of(ctx, false);
    if (s == nullptr || !s->px_ready)
        return no_context(ctx, "pattern writer");
    if (!handle_open(ctx, &s->px_ref))
        return VERR_INVALID_HANDLE;
    verror_clear(&ctx->err);
    s->px.err = &ctx->err;
    const i64 n = pwritex_exec(&s->px, length, offset);
    if (n < 0) {
        if (ctx->err.code == 0)
            ref_error(&s->px_ref, &ctx->err);
        return ctx->err.code;
    }
    sd_ioctl2_text(out, "%u", (u32)n);
    return 0;
}

// ---- Batched transfers ----

void chain_error(void *arg, verror_t *err)
{
    vf_vperror(static_cast<vf_handle_t *>(arg), err);
}

int chain(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out, bool write)
{
    op_clock clk(ctx);
    const u32 fd = in->fd;
    vf_handle_t *h = vf_find_file(ctx, fd);
    int r = -1;
    if (h == nullptr) {
        VERROR_SET(&ctx->err, VERR_INVALID_HANDLE, "Invalid handle.");
        r = VERR_INVALID_HANDLE;
    } else {
        const file_chain_ops_t ops = {vf_pread_cb, vf_pwrite_cb, chain_error};
        verror_clear(&ctx->err);
        static const u8 none = 0;
        void *reply = out->buf != nullptr ? static_cast<void *>(out->buf) : (void *)&none;
        const u32 room = out->buf != nullptr ? out->cap : 0;
        r = write ? file_chain_cpwrite_buf(h, &ops, in->data, in->len, reply, room, &ctx->err)
                  : file_chain_cpread_buf(h, &ops, in->data, in->len, reply, room, &ctx->err);
        if (r < 0 && ctx->err.code == 0)
            VERROR_SET(&ctx->err, VERR_GENERAL_FAILURE, nullptr);
    }
    sd_ns_wrote(out, r > 0 ? (u32)r : 0);
    if (r < 0)
        r = ctx->err.code;
    LOG_X(clk.level(r < 0), "fd=0x%zx len=%zu time=[%s] ret=%zd err: %s\n", (size_t)fd,
          (size_t)in->len, clk.time(), (ssize_t)r, verror_msg(&ctx->err));
    return r;
}

int srv_chain_read(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    return chain(ctx, in, out, false);
}

int srv_chain_write(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *out)
{
    return chain(ctx, in, out, true);
}

const sd_ns_op_t k_ops[] = {
    {KPMO_IOCTL2_HASH_INIT, "hash_init", SD_NS_IOCTL2, SD_RIGHT_NONE, srv_qhash_init},
    {KPMO_IOCTL2_HASH_CAL, "hash_cal", SD_NS_IOCTL2, SD_RIGHT_NONE, srv_qhash_cal},
    {KPMO_IOCTL2_HASH_GET, "hash_get", SD_NS_IOCTL2, SD_RIGHT_NONE, srv_qhash_get},
    {KPMO_IOCTL2_HASH_TYPES, "hash_types", SD_NS_IOCTL2, SD_RIGHT_NONE, srv_qhash_types},
    {KPMO_IOCTL2_HASH_BLOCKS, "hash_blocks", SD_NS_IOCTL2, SD_RIGHT_NONE, srv_qhash_blocks},
    {KPMO_IOCTL2_BCOUNT_INIT, "bcount_init", SD_NS_IOCTL2, SD_RIGHT_NONE, srv_bcount_init},
    {KPMO_IOCTL2_BCOUNT_CAL, "bcount_cal", SD_NS_IOCTL2, SD_RIGHT_NONE, srv_bcount_cal},
    // Writes pass the same right check as a write request.
    {KPMO_IOCTL2_PWRITEX_INIT, "pwritex_init", SD_NS_IOCTL2, SD_RIGHT_WRITE, srv_pwritex_init},
    {KPMO_IOCTL2_PWRITEX, "pwritex", SD_NS_IOCTL2, SD_RIGHT_WRITE, srv_pwritex_exec},
    {KPMO_IOCTL2_CHAIN_READ, "chain_read", SD_NS_IOCTL2, SD_RIGHT_NONE, srv_chain_read},
    {KPMO_IOCTL2_CHAIN_WRITE, "chain_write", SD_NS_IOCTL2, SD_RIGHT_WRITE, srv_chain_write},
};

// ---- Settings ----

template <int I> int get_limit(char *buf, u32 size)
{
    const u64 v = I == 0   ? g_max_block.load()
                  : I == 1 ? g_max_range.load()
                  : I == 2 ? g_queue_total.load()
                  : I == 3 ? g_max_mem.load()
                  : I == 4 ? g_user_total.load()
                           : g_admin_reserve.load();
    snprintf(buf, size, "%llu", (unsigned long long)v);
    return 0;
}

// The total and its reserve are judged together and set under one lock, so
// that two shells setting one each cannot leave a reserve at the total.
std::mutex g_set_mu;

template <int I> int set_limit(const char *value, char *reply)
{
    u64 v = 0;
    const u64 top = I == 0 ? FILE_HASH_MAX_BLOCK : I == 1 ? FILE_HASH_MAX_QUEUE : UINT64_MAX;
    const u64 bottom = I == 5 ? 0 : 1; // a reserve of 0 is none
    static_assert(I >= 0 && I <= 5);
    if (value == nullptr || !num(std::string_view(value), 10, &v) || v < bottom || v > top) {
        snprintf(reply, DVAR_REPLY_SIZE, "invalid param [%s]: a whole number from %llu to %llu\n",
                 value != nullptr ? value : "", (unsigned long long)bottom,
                 (unsigned long long)top);
        return -1;
    }
    if (I == 2 || I == 5) {
        std::lock_guard<std::mutex> g(g_set_mu);
        const u64 total = I == 2 ? v : g_queue_total.load();
        const u64 reserve = I == 5 ? v : g_admin_reserve.load();
        if (sd_mshare_judge("dsvc.queue_total", total, "dsvc.admin_reserve", reserve, I == 2, reply,
                            DVAR_REPLY_SIZE) != 0)
            return -1;
        (I == 2 ? g_queue_total : g_admin_reserve).store(v);
        return 0;
    }
    sd_dsvc_limits_t l{};
    if (I == 0)
        l.max_block = (u32)v;
    else if (I == 1)
        l.max_range = (u32)v;
    else if (I == 3)
        l.max_mem = v;
    else
        l.user_total = v;
    sd_dsvc_limits_set(&l);
    return 0;
}

dvar_t g_vars[] = {
    {"dsvc.max_block",
     0,
     nullptr,
     "Largest block of server-side hashing, counting and patterns",
     set_limit<0>,
     get_limit<0>,
     {},
     "bytes"},
    {"dsvc.max_range",
     0,
     nullptr,
     "Longest range one hashing or counting request reads",
     set_limit<1>,
     get_limit<1>,
     {},
     "bytes"},
    {"dsvc.queue_total",
     0,
     nullptr,
     "Memory all sessions' hashing, counting and pattern contexts may hold",
     set_limit<2>,
     get_limit<2>,
     {},
     "bytes"},
    {"dsvc.max_mem",
     0,
     nullptr,
     "Memory one hashing or counting context may hold: its read buffer, block queue, per-block "
     "digests and their descriptors",
     set_limit<3>,
     get_limit<3>,
     {},
     "bytes"},
    {"dsvc.user_total",
     0,
     nullptr,
     "Memory one user's hashing, counting and pattern contexts may hold (without the shell right: "
     "at most half of dsvc.queue_total outside dsvc.admin_reserve)",
     set_limit<4>,
     get_limit<4>,
     {},
     "bytes"},
    {"dsvc.admin_reserve",
     0,
     nullptr,
     "Part of dsvc.queue_total only users with the shell right may take (0: none)",
     set_limit<5>,
     get_limit<5>,
     {},
     "bytes"},
};

} // namespace

const sd_ns_slice_t sd_dsvc_ns = {k_ops, (u32)(sizeof(k_ops) / sizeof(k_ops[0]))};

void sd_dsvc_limits_get(sd_dsvc_limits_t *out)
{
    out->max_block = g_max_block.load();
    out->max_range = g_max_range.load();
    out->queue_total = g_queue_total.load();
    out->max_mem = g_max_mem.load();
    out->user_total = g_user_total.load();
    out->admin_reserve = g_admin_reserve.load();
}

void sd_dsvc_limits_set(const sd_dsvc_limits_t *in)
{
    std::lock_guard<std::mutex> g(g_set_mu);
    if (in->max_block != 0)
        g_max_block.store(in->max_block < FILE_HASH_MAX_BLOCK ? in->max_block
                                                              : FILE_HASH_MAX_BLOCK);
    if (in->max_range != 0)
        g_max_range.store(in->max_range < FILE_HASH_MAX_QUEUE ? in->max_range
                                                              : FILE_HASH_MAX_QUEUE);
    if (in->queue_total != 0)
        g_queue_total.store(in->queue_total);
    if (in->max_mem != 0)
        g_max_mem.store(in->max_mem);
    if (in->user_total != 0)
        g_user_total.store(in->user_total);
    if (in->admin_reserve != 0)
        g_admin_reserve.store(in->admin_reserve);
}

int sd_dsvc_parse(u32 code, const u8 *data, u32 len, sd_dsvc_req_t *out)
{
    // The type lists: the first value (x: hexadecimal, u: unsigned), then
    // the others (i: i32, u: u32); starts keep a saved text.
    const char *list = nullptr;
    switch (code) {
    case KPMO_IOCTL2_HASH_INIT:
    case KPMO_IOCTL2_BCOUNT_INIT:
        list = "xiii";
        break;
    case KPMO_IOCTL2_HASH_CAL:
    case KPMO_IOCTL2_BCOUNT_CAL:
        list = "Ui";
        break;
    case KPMO_IOCTL2_HASH_GET:
        list = "u";
        break;
    case KPMO_IOCTL2_PWRITEX_INIT:
        list = "xuu";
        break;
    case KPMO_IOCTL2_PWRITEX:
        list = "Uu";
        break;
    default:
        return -1;
    }
    *out = sd_dsvc_req_t{};
    const u32 want = (u32)strlen(list);
    const fields fl = split(data, len, want);
    if (fl.n < want)
        return -1;
    for (u32 i = 0; i < want; i++) {
        bool ok = false;
        if (i == 0) {
            if (list[0] == 'x')
                ok = num(fl.f[0], 16, &out->first);
            else if (list[0] == 'U')
                ok = num(fl.f[0], 10, &out->first);
            else {
                u32 v = 0;
                ok = num(fl.f[0], 10, &v);
                out->first = v;
            }
        } else if (list[i] == 'i') {
            i32 v = 0;
            ok = num(fl.f[i], 10, &v);
            out->v[i - 1] = v;
        } else {
            u32 v = 0;
            ok = num(fl.f[i], 10, &v);
            out->v[i - 1] = v;
        }
        if (!ok)
            return -1;
    }
    if (list[0] == 'x' && want == 4 && fl.rest.data() != nullptr) {
        out->rest = fl.rest.data();
        out->rest_len = (u32)fl.rest.size();
    }
    return 0;
}

u64 sd_dsvc_queued(void)
{
    return sd_mshare_total_held(&g_pool);
}

u64 sd_dsvc_user_queued(const char *user)
{
    return sd_mshare_user_held(&g_pool, user != nullptr ? user : "");
}

int sd_dsvc_register(void)
{
    g_slot = sd_slot_register(&k_slot);
    return g_slot >= 0 ? 0 : -1;
}

int sd_dsvc_dvar_register(dvar_mgr_t *reg)
{
    if (reg == nullptr)
        return -1;
    for (dvar_t &v : g_vars) {
        if (dvar_mgr_exists(reg, v.name))
            continue;
        if (dvar_mgr_add(reg, &v) != 0)
            return -1;
    }
    return 0;
}

dvar_t *sd_dsvc_dvars(u32 *n)
{
    *n = (u32)(sizeof(g_vars) / sizeof(g_vars[0]));
    return g_vars;
}
