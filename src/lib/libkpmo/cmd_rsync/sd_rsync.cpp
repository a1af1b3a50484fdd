// rsync-style service requests and the session link.
#include "libkpmo/cmd_rsync/sd_rsync.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string_view>
#include <mutex>

#include "librsync2/rsync2.h"
#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_ns.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_fds.h"
#include "libkpmo/server/sd_secrets.h"
#include "libkpmo/server/sd_server.h"
#include "liblog/log.h"
#include "libpal/os/os_at.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_flags.h"
#include "libpal/os/os_fsobj.h"
#include "libpal/string/str_sep_val.h"

namespace
{

// What a context holds, in its user's share of descriptors, taken whole
// when it is made: a unit for each of its three job threads, and the most
// its jobs hold open at once (the signature's file, the delta's, and the
// patch's basis, temporary file and folder).
constexpr u32 k_rsync_units = 3 + 5;

// One rsync context, counted: every session that holds it has one count.
// Its place in the share goes with the last count.
struct rsync_hold {
    std::atomic<int> refs{1};
    rsync2_t *r = nullptr;
    sd_share_t share{};
    // The file each job reads (the signature's, the delta's, the patch's
    // basis), judged against the server's own secrets at every piece.
    sd_secret_kept_t files[3] = {};
};
enum job_t { k_sig = 0, k_delta = 1, k_patch = 2 };

// A session's slot. Written only by the session's own thread (init, exit,
// link) and at its end, under g_mu; read by another session's link under
// g_mu (and the pool lock, which keeps the session alive).
struct rsync_slot {
    rsync_hold *h = nullptr;
    u8 linked = 0; // h was taken from another session
};

std::mutex g_mu;
int g_slot = -1;

void hold_release(rsync_hold *h)
{
    if (h == nullptr || h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    rsync2_free(h->r);
    sd_share_give_all(&h->share);
    delete h;
}

void slot_free(sd_ctx_t *, void *data)
{
    rsync_slot *s = static_cast<rsync_slot *>(data);
    rsync_hold *h = nullptr;
    {
        std::lock_guard<std::mutex> g(g_mu);
        h = s->h;
        s->h = nullptr;
    }
    hold_release(h);
    delete s;
}

const sd_slot_t k_slot = {"rsync", slot_free};

rsync_slot *slot_of(sd_ctx_t *ctx, bool create)
{
    rsync_slot *s = static_cast<rsync_slot *>(sd_slot_get(ctx, g_slot));
    if (s != nullptr || !create || g_slot < 0)
        return s;
    s = new (std::nothrow) rsync_slot;
    if (s == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> g(g_mu);
    sd_slot_set(ctx, g_slot, s);
    return s;
}

// Puts h in the session's slot (NULL empties it) and lets the old one go.
int slot_put(sd_ctx_t *ctx, rsync_hold *h, u8 linked)
{
    rsync_slot *s = slot_of(ctx, true);
    if (s == nullptr) {
        hold_release(h);
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, "no memory for the session's rsync record");
        return VERR_NO_MEMORY;
    }
    rsync_hold *old = nullptr;
    {
        std::lock_guard<std::mutex> g(g_mu);
        old = s->h;
        s->h = h;
        s->linked = h != nullptr ? linked : 0;
    }
    // Outside the lock: the last count ends the jobs' threads.
    hold_release(old);
    return 0;
}

// The session's context, or NULL with the error record filled.
rsync_hold *ctx_hold(sd_ctx_t *ctx)
{
    rsync_slot *s = slot_of(ctx, false);
    if (s == nullptr || s->h == nullptr) {
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "no rsync context (init first)");
        return nullptr;
    }
    return s->h;
}

rsync2_t *ctx_rsync(sd_ctx_t *ctx)
{
    rsync_hold *h = ctx_hold(ctx);
    return h != nullptr ? h->r : nullptr;
}

// The session's context when the file of job may take intent now; NULL
// with the error record filled.
rsync2_t *ctx_rsync_judged(sd_ctx_t *ctx, job_t job, sd_secret_intent_t intent)
{
    rsync_hold *h = ctx_hold(ctx);
    if (h == nullptr)
        return nullptr;
    return sd_secret_check_kept(ctx, &h->files[job], intent, &ctx->err) ? h->r : nullptr;
}

// The job's file, opened as f, is judged from now on (a file whose identity
// cannot be had is refused at every use).
void kept_file(sd_ctx_t *ctx, job_t job, os_file_t *f)
{
    rsync_hold *h = ctx_hold(ctx);
    if (h != nullptr && f != nullptr && sd_secret_kept_set(&h->files[job], os_file_get_fd(f)) != 0)
        LOG_X(LOG_DBG | LOG_F_ERRNO, "rsync job file: no identity to judge it by: ");
}

// The request text as a NUL-ended copy (a text argument carries its NUL).
bool text_of(sd_ctx_t *ctx, const u8 *data, u32 len, char *buf, u32 size)
{
    const u32 n = data != nullptr ? (u32)strnlen(reinterpret_cast<const char *>(data), len) : 0;
    if (n >= size) {
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "request text above %u bytes", size - 1);
        return false;
    }
    if (n != 0)
        memcpy(buf, data, n);
    buf[n] = '\0';
    return true;
}

// A whole field as a number of the base, within lo..hi; a text that is not
// exactly such a number is refused rather than read as 0.
template <class T> bool num_field(std::string_view f, int base, T lo, T hi, T *out)
{
    T v{};
    const auto r = std::from_chars(f.data(), f.data() + f.size(), v, base);
    if (f.empty() || r.ec != std::errc() || r.ptr != f.data() + f.size() || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Splits text at its tabs into at most n fields; the count found.
int split_tabs(std::string_view text, std::string_view *fields, int n)
{
    int k = 0;
    for (;;) {
        const size_t t = text.find('\t');
        if (k == n)
            return n + 1;
        fields[k++] = text.substr(0, t);
        if (t == std::string_view::npos)
            return k;
        text.remove_prefix(t + 1);
    }
}

// A text whose fields could not be read: -2, or -8 when the reading ran out
// of memory (the scan's errno, cleared before it).
int bad_fields(sd_ctx_t *ctx, int ret, int want)
{
    if (ret < 0 && errno == ENOMEM) {
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, "no memory to read the request's fields");
        return VERR_NO_MEMORY;
    }
    LOGE("ret=%d error: ret<%d\n", ret, want);
    VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, nullptr);
    return VERR_INVALID_PARAMETER;
}

// -8 for what a job could not make for want of memory, with the cause.
int no_memory(sd_ctx_t *ctx, rsync2_t *r, int job, const char *what)
{
    char why[192] = "";
    if (r == nullptr || rsync2_why(r, job, why, sizeof(why)) == 0)
        snprintf(why, sizeof(why), "no memory for %s", what);
    VERROR_SET(&ctx->err, VERR_NO_MEMORY, "%s", why);
    return VERR_NO_MEMORY;
}

// A status from the jobs, with its text.
int job_status(sd_ctx_t *ctx, int r, rsync2_t *rs, int job)
{
    if (r == VERR_NO_MEMORY)
        return no_memory(ctx, rs, job, "the job");
    if (r == VERR_TIMEOUT)
        VERROR_SET(&ctx->err, r,
                   "the job's file gave nothing within the read time-out (read_timeout), or its "
                   "output was not taken in time");
    else if (r == VERR_CANCELLED)
        VERROR_SET(&ctx->err, r, "the job's wait ended: the job was closed or the server stops");
    else
        VERROR_SET(&ctx->err, r < 0 ? r : VERR_GENERAL_FAILURE, nullptr);
    return r < 0 ? r : VERR_GENERAL_FAILURE;
}

// Opens a client's path for reading after the access check; NULL with the
// error record filled.
os_file_t *open_checked(sd_ctx_t *ctx, const char *path, u32 chk, char *canon)
{
    const int fd = sd_path_open(ctx, path, chk, O_RDONLY, 0, canon, SD_PATH_MAX, &ctx->err);
    if (fd < 0)
        return nullptr;
    os_file_t *f = os_file_from_fd(fd, canon, OS_PF_RO | OS_PF_SEQUENTIAL);
    if (f == nullptr) {
        VERROR_SET_ERRNO(&ctx->err, os_verr_get(errno), os_errno_msg(), "[%s]", canon);
        return nullptr;
    }
    // A FIFO or a device may never answer: the job's waits on it end within
    // the server's read time-out, as a handle's do.
    const u32 ms = sd_conf_file_wait_ms(sd_ctx_conf(ctx));
    (void)os_file_set_read_timeout(f, ms);
    (void)os_file_set_write_timeout(f, ms);
    return f;
}

void close_file(os_file_t *f)
{
    if (f != nullptr)
        (void)os_file_close(f);
}

// The request's one field, an escaped path; 0 or the failure.
int path_arg(sd_ctx_t *ctx, const u8 *data, u32 len, char *buf, u32 size, char **path)
{
    if (!text_of(ctx, data, len, buf, size))
        return VERR_INVALID_PARAMETER;
    errno = 0;
    const int ret = str_scanf_sep_val(buf, "\t", 1, "estr", path, sizeof(*path));
    if (ret < 1 || *path == nullptr || (*path)[0] == '\0')
        return bad_fields(ctx, ret, 1);
    return 0;
}

// A piece of a job's output into out.
int read_piece(sd_ctx_t *ctx, sd_ns_out_t *out, int (*read)(rsync2_t *, void *, u32), job_t job)
{
    rsync2_t *r = ctx_rsync_judged(ctx, job, SD_SECRET_READ);
    if (r == nullptr)
        return ctx->err.code != 0 ? ctx->err.code : VERR_INVALID_PARAMETER;
    const int n = read(r, out->buf, out->buf != nullptr ? out->cap : 0);
    if (n < 0)
        return job_status(ctx, n, r, job == k_sig ? RSYNC2_SIG : RSYNC2_DELTA);
    sd_ns_wrote(out, (u32)n);
    return 0;
}

// Ends a job's run: 0 or the job's failure.
int close_job(sd_ctx_t *ctx, int (*close)(rsync2_t *))
{
    rsync2_t *r = ctx_rsync(ctx);
    if (r == nullptr)
        return VERR_INVALID_PARAMETER;
    const int ret = close(r);
    return ret < 0 ? job_status(ctx, ret, nullptr, 0) : 0;
}

} // namespace

int sd_rsync_register(void)
{
    g_slot = sd_slot_register(&k_slot);
    return g_slot >= 0 ? 0 : -1;
}

int sd_rsync_linked(const sd_ctx_t *ctx)
{
    const rsync_slot *s = static_cast<const rsync_slot *>(sd_slot_get(ctx, g_slot));
    if (s == nullptr || s->h == nullptr)
        return -1;
    return s->linked;
}

int sd_rsync_scan_attr(const char *text, os_file_attr_t *attr)
{
    constexpr int FIELDS = 8;
    if (text == nullptr)
        return -1;
    std::string_view f[FIELDS];
    if (split_tabs(text, f, FIELDS) != FIELDS)
        return -1;
    i32 type = 0;
    u32 mode = 0, mode2 = 0, uid = 0, gid = 0;
    u64 ctime = 0, mtime = 0, atime = 0;
    if (!num_field<i32>(f[0], 10, INT32_MIN, INT32_MAX, &type) ||
        !num_field<u32>(f[1], 16, 0, UINT32_MAX, &mode) ||
        !num_field<u32>(f[2], 16, 0, UINT32_MAX, &mode2) ||
        !num_field<u64>(f[3], 16, 0, UINT64_MAX, &ctime) ||
        !num_field<u64>(f[4], 16, 0, UINT64_MAX, &mtime) ||
        !num_field<u64>(f[5], 16, 0, UINT64_MAX, &atime) ||
        !num_field<u32>(f[6], 10, 0, UINT32_MAX, &uid) ||
        !num_field<u32>(f[7], 10, 0, UINT32_MAX, &gid))
        return -1;
    *attr = os_file_attr_t{};
    attr->type = (u32)type;
    attr->mode = mode;
    attr->mode2 = mode2;
    attr->ctime = ctime;
    attr->mtime = mtime;
    attr->atime = atime;
    attr->uid = uid;
    attr->gid = gid;
    return FIELDS;
}

int srv_rsync_init(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    char buf[128];
    if (!text_of(ctx, in->data, in->len, buf, sizeof(buf)))
        return VERR_INVALID_PARAMETER;
    i32 strong_len = 0, block_len = 0;
    std::string_view f[2];
    const int ret = split_tabs(buf, f, 2);
    if (ret < 2)
        return bad_fields(ctx, ret, 2);
    if (!num_field<i32>(f[0], 10, INT32_MIN, INT32_MAX, &strong_len) ||
        !num_field<i32>(f[1], 10, INT32_MIN, INT32_MAX, &block_len))
        return bad_fields(ctx, -1, 2);
    LOGD("strong_len=%d bs=%d\n", strong_len, block_len);
    const sd_srv_conf_t *conf = sd_ctx_conf(ctx);
    rsync2_param_t p{};
    p.strong_len = strong_len;
    p.block_len = block_len;
    p.block_max = conf->rsync_block_max;
    p.queue_max = conf->rsync_queue_max;
    p.sig_max = conf->rsync_sig_max;
    p.threads = conf->rsync_threads;
    rsync_hold *h = new (std::nothrow) rsync_hold;
    if (h == nullptr) {
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, "no memory for the rsync jobs");
        return VERR_NO_MEMORY;
    }
    // Before any thread starts: a refusal leaves the old context in place.
    if (sd_share_take(conf, ctx->user_name, sd_share_admin(ctx), k_rsync_units, 0, &h->share,
                      &ctx->err) != 0) {
        delete h;
        return ctx->err.code;
    }
    errno = 0;
    if ((h->r = rsync2_new(&p)) == nullptr) {
        const int e = errno;
        sd_share_give_all(&h->share);
        delete h;
        // Valid numbers: the jobs could not be had (memory or threads).
        if (e != EINVAL) {
            const char *sys = strerrordesc_np(e != 0 ? e : ENOMEM);
            VERROR_SET(&ctx->err, VERR_NO_MEMORY, "the rsync jobs cannot start: %s",
                       sys != nullptr ? sys : "no memory");
            return VERR_NO_MEMORY;
        }
        LOGE("rsync_sig_init strong_len=%d bs=%d failed\n", strong_len, block_len);
        VERROR_SET(&ctx->err, VERR_GENERAL_FAILURE, "strong_len=%d (0..%u) bs=%d (1..%u)",
                   strong_len, RSYNC2_STRONG_MAX, block_len, p.block_max);
        return VERR_GENERAL_FAILURE;
    }
    // A second init replaces the first context, which would otherwise leak.
    return slot_put(ctx, h, 0);
}

int srv_rsync_exit(sd_ctx_t *ctx, const sd_ns_in_t *, sd_ns_out_t *)
{
    LOGD("==>\n");
    // An owned context goes with its last count; a linked one stays with
    // its owner.
    return slot_put(ctx, nullptr, 0);
}

int srv_rsync_sig_open(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    rsync2_t *r = ctx_rsync(ctx);
    if (r == nullptr)
        return VERR_INVALID_PARAMETER;
    char buf[SD_PATH_MAX + 64];
    if (!text_of(ctx, in->data, in->len, buf, sizeof(buf)))
        return VERR_INVALID_PARAMETER;
    char *path = nullptr;
    i32 block_len = 0;
    // The path is escaped: a tab in it never reaches the text as a tab.
    char *tab = strchr(buf, '\t');
    if (tab == nullptr)
        return bad_fields(ctx, 1, 2);
    *tab = '\0';
    std::string_view rest[1];
    if (split_tabs(tab + 1, rest, 1) != 1 ||
        !num_field<i32>(rest[0], 10, INT32_MIN, INT32_MAX, &block_len))
        return bad_fields(ctx, 1, 2);
    errno = 0;
    const int got = str_scanf_sep_val(buf, "\t", 1, "estr", &path, sizeof(path));
    if (got != 1 || path == nullptr)
        return bad_fields(ctx, got < 0 ? got : 1, 2);
    char canon[SD_PATH_MAX];
    os_file_t *f = open_checked(ctx, path, SD_CHK_READ | SD_CHK_AS_GIVEN, canon);
    if (f == nullptr)
        return ctx->err.code != 0 ? ctx->err.code : VERR_GENERAL_FAILURE;
    kept_file(ctx, k_sig, f);
    const int opened = rsync2_sig_open(r, f, block_len);
    if (opened == VERR_NO_MEMORY) {
        close_file(f);
        return no_memory(ctx, nullptr, 0, "the signature's job");
    }
    if (opened != 0) {
        LOGE("rsync_sig_open block_len=%d failed\n", block_len);
        close_file(f);
        VERROR_SET(&ctx->err, VERR_GENERAL_FAILURE, nullptr);
        return VERR_GENERAL_FAILURE;
    }
    return 0;
}

int srv_rsync_sig_read(sd_ctx_t *ctx, const sd_ns_in_t *, sd_ns_out_t *out)
{
    return read_piece(ctx, out, rsync2_sig_read, k_sig);
}

int srv_rsync_sig_close(sd_ctx_t *ctx, const sd_ns_in_t *, sd_ns_out_t *)
{
    return close_job(ctx, rsync2_sig_close);
}

int srv_rsync_delta_open(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    rsync2_t *r = ctx_rsync(ctx);
    if (r == nullptr)
        return VERR_INVALID_PARAMETER;
    char buf[SD_PATH_MAX + 64];
    char *path = nullptr;
    const int ret = path_arg(ctx, in->data, in->len, buf, sizeof(buf), &path);
    if (ret != 0)
        return ret;
    char canon[SD_PATH_MAX];
    os_file_t *f = open_checked(ctx, path, SD_CHK_READ | SD_CHK_AS_GIVEN, canon);
    if (f == nullptr)
        return ctx->err.code != 0 ? ctx->err.code : VERR_GENERAL_FAILURE;
    kept_file(ctx, k_delta, f);
    const int opened = rsync2_delta_open(r, f);
    if (opened == VERR_NO_MEMORY) {
        close_file(f);
        return no_memory(ctx, nullptr, 0, "the delta's job");
    }
    if (opened != 0) {
        LOGE("rsync_delta_open failed\n");
        close_file(f);
        VERROR_SET(&ctx->err, VERR_GENERAL_FAILURE, nullptr);
        return VERR_GENERAL_FAILURE;
    }
    return 0;
}

int srv_rsync_delta_write(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    rsync2_t *r = ctx_rsync_judged(ctx, k_delta, SD_SECRET_READ);
    if (r == nullptr)
        return ctx->err.code != 0 ? ctx->err.code : VERR_INVALID_PARAMETER;
    const int ret = rsync2_delta_write(r, in->data, in->data != nullptr ? in->len : 0);
    if (ret == VERR_NO_MEMORY)
        return job_status(ctx, ret, r, RSYNC2_DELTA);
    if (ret < 0) {
        LOGE("rsync2_delta_write len=%d ret=%d\n", (int)in->len, ret);
        return job_status(ctx, ret, r, RSYNC2_DELTA);
    }
    return 0;
}

int srv_rsync_delta_read(sd_ctx_t *ctx, const sd_ns_in_t *, sd_ns_out_t *out)
{
    return read_piece(ctx, out, rsync2_delta_read, k_delta);
}

int srv_rsync_delta_close(sd_ctx_t *ctx, const sd_ns_in_t *, sd_ns_out_t *)
{
    return close_job(ctx, rsync2_delta_close);
}

int srv_rsync_patch_open(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    rsync2_t *r = ctx_rsync(ctx);
    if (r == nullptr)
        return VERR_INVALID_PARAMETER;
    char buf[SD_PATH_MAX + 64];
    char *path = nullptr;
    const int ret = path_arg(ctx, in->data, in->len, buf, sizeof(buf), &path);
    if (ret != 0)
        return ret;
    char canon[SD_PATH_MAX];
    os_file_t *basis = open_checked(ctx, path, SD_CHK_READ | SD_CHK_WRITE | SD_CHK_AS_GIVEN, canon);
    if (basis == nullptr)
        return ctx->err.code != 0 ? ctx->err.code : VERR_GENERAL_FAILURE;
    // The temporary file and, at close, the rename stay in the folder where
    // the basis was found, reached without a link.
    os_at_scope place;
    char tmp[OS_AT_LEAF_MAX];
    int tfd = -1;
    errno = 0;
    if (place.open(canon) != 0 || os_at_is_fd(place.get(), os_file_get_fd(basis)) != 1 ||
        (tfd = os_at_create_temp(place.get(), 0644 & ~sd_ctx_umask(ctx), tmp, sizeof tmp)) < 0) {
        const int e = errno != 0 ? errno : ESTALE;
        VERROR_SET(&ctx->err, os_verr_get(e), "[%s] %s", canon, os_strerror(e));
        close_file(basis);
        return ctx->err.code;
    }
    char tmp_path[SD_PATH_MAX + OS_AT_LEAF_MAX];
    snprintf(tmp_path, sizeof(tmp_path), "%s_%s", canon, tmp + strlen(place->leaf) + 1);
    os_file_t *t = os_file_from_fd(tfd, tmp_path, OS_PF_RW);
    kept_file(ctx, k_patch, basis);
    // Without its handle (no memory) the descriptor is closed already.
    const int opened =
        t != nullptr ? rsync2_patch_open(r, basis, t, &place.at, tmp) : VERR_NO_MEMORY;
    if (opened != 0) {
        close_file(basis);
        close_file(t);
        (void)unlinkat(place->dfd, tmp, 0);
        if (opened == VERR_NO_MEMORY)
            return no_memory(ctx, nullptr, 0, "the patch's job");
        LOGE("rsync_patch_open failed\n");
        VERROR_SET(&ctx->err, VERR_GENERAL_FAILURE, nullptr);
        return VERR_GENERAL_FAILURE;
    }
    return 0;
}

int srv_rsync_patch_write(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    rsync2_t *r = ctx_rsync_judged(ctx, k_patch, SD_SECRET_WRITE);
    if (r == nullptr)
        return ctx->err.code != 0 ? ctx->err.code : VERR_INVALID_PARAMETER;
    const int ret = rsync2_patch_write(r, in->data, in->data != nullptr ? in->len : 0);
    if (ret == VERR_NO_MEMORY)
        return job_status(ctx, ret, r, RSYNC2_PATCH);
    if (ret < 0) {
        LOGE("rsync2_patch_write len=%d ret=%d\n", (int)in->len, ret);
        return job_status(ctx, ret, r, RSYNC2_PATCH);
    }
    return 0;
}

int srv_rsync_patch_close(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    rsync2_t *r = ctx_rsync_judged(ctx, k_patch, SD_SECRET_WRITE);
    if (r == nullptr)
        return ctx->err.code != 0 ? ctx->err.code : VERR_INVALID_PARAMETER;
    char buf[512];
    if (!text_of(ctx, in->data, in->len, buf, sizeof(buf)))
        return VERR_INVALID_PARAMETER;
    os_file_attr_t attr{};
    const bool with_attr = buf[0] != '\0';
    if (with_attr && sd_rsync_scan_attr(buf, &attr) != 8) {
        LOGE("ret=%d error: ret!=8\n", -1);
        // The patch stays open: the client may close it again.
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, nullptr);
        return VERR_INVALID_PARAMETER;
    }
    // Judged as applied; a refusal also leaves the patch open.
    u32 effect = 0;
    if (with_attr && !check_attr_allowed(ctx, &attr, &effect, &ctx->err))
        return ctx->err.code;
    const int ret = rsync2_patch_close(r, with_attr ? &attr : nullptr, effect);
    return ret < 0 ? job_status(ctx, ret, r, RSYNC2_PATCH) : 0;
}

namespace
{

struct link_arg {
    rsync_hold *h = nullptr;
};

// Under the pool lock: target stays alive while its slot is read.
int take_rsync_of(sd_ctx_t *target, void *arg)
{
    link_arg *a = static_cast<link_arg *>(arg);
    std::lock_guard<std::mutex> g(g_mu);
    const rsync_slot *s = static_cast<const rsync_slot *>(sd_slot_get(target, g_slot));
    if (s == nullptr || s->h == nullptr)
        return VERR_INVALID_PARAMETER;
    s->h->refs.fetch_add(1, std::memory_order_relaxed);
    a->h = s->h;
    return 0;
}

} // namespace

int kpmo_srv_link_ctx_item(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    char buf[256];
    if (!text_of(ctx, in->data, in->len, buf, sizeof(buf)))
        return VERR_INVALID_PARAMETER;
    u64 id = 0;
    char *item = nullptr;
    const int ret =
        str_scanf_sep_val(buf, "\t", 1, "u64|str", &id, sizeof(id), &item, sizeof(item));
    if (ret < 2 || id == 0) {
        LOGE("error: invalid ctx=0x%llx\n", (unsigned long long)id);
        VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, nullptr);
        return VERR_INVALID_PARAMETER;
    }
    if (strcmp(item, "rsync") != 0) {
        LOGE("invalid cmd=[%s]\n", item);
        VERROR_SET(&ctx->err, VERR_NOT_SUPPORTED,
                   "unsupported commands, please upgrade kpmo to the latest version");
        return VERR_NOT_SUPPORTED;
    }
    // The same-user check and the pool lock are ctx_with_session's.
    link_arg a;
    const int r = ctx_with_session(ctx, id, take_rsync_of, &a);
    if (r != 0) {
        if (ctx->err.code == 0)
            VERROR_SET(&ctx->err, VERR_INVALID_PARAMETER, "session holds no rsync context");
        return r;
    }
    return slot_put(ctx, a.h, id != ctx->id ? 1 : 0);
}

namespace
{

constexpr u32 I2 = SD_NS_IOCTL2;
const sd_ns_op_t k_ops[] = {
    {KPMO_IOCTL2_RSYNC_INIT, "rsync_init", I2, SD_RIGHT_NONE, srv_rsync_init},
    {KPMO_IOCTL2_RSYNC_EXIT, "rsync_exit", I2, SD_RIGHT_NONE, srv_rsync_exit},
    {KPMO_IOCTL2_RSYNC_SIG_OPEN, "rsync_sig_open", I2, SD_RIGHT_NONE, srv_rsync_sig_open},
    {KPMO_IOCTL2_RSYNC_SIG_CLOSE, "rsync_sig_close", I2, SD_RIGHT_NONE, srv_rsync_sig_close},
    {KPMO_IOCTL2_RSYNC_SIG_READ, "rsync_sig_read", I2, SD_RIGHT_NONE, srv_rsync_sig_read},
    {KPMO_IOCTL2_RSYNC_DELTA_OPEN, "rsync_delta_open", I2, SD_RIGHT_NONE, srv_rsync_delta_open},
    {KPMO_IOCTL2_RSYNC_DELTA_CLOSE, "rsync_delta_close", I2, SD_RIGHT_NONE, srv_rsync_delta_close},
    {KPMO_IOCTL2_RSYNC_DELTA_WRITE, "rsync_delta_write", I2, SD_RIGHT_NONE, srv_rsync_delta_write},
    {KPMO_IOCTL2_RSYNC_DELTA_READ, "rsync_delta_read", I2, SD_RIGHT_NONE, srv_rsync_delta_read},
    {KPMO_IOCTL2_RSYNC_PATCH_OPEN, "rsync_patch_open", I2, SD_RIGHT_WRITE, srv_rsync_patch_open},
    {KPMO_IOCTL2_RSYNC_PATCH_CLOSE, "rsync_patch_close", I2, SD_RIGHT_WRITE, srv_rsync_patch_close},
    {KPMO_IOCTL2_RSYNC_PATCH_WRITE, "rsync_patch_write", I2, SD_RIGHT_WRITE, srv_rsync_patch_write},
    {KPMO_IOCTL_LINK_CTX_ITEM, "link_ctx_item", SD_NS_IOCTL, SD_RIGHT_NONE, kpmo_srv_link_ctx_item},
};

} // namespace

const sd_ns_slice_t sd_rsync_ns = {k_ops, (u32)(sizeof(k_ops) / sizeof(k_ops[0]))};
