// The delta job: loads a signature that arrives in pieces, then writes
// librsync's delta of a local file against it, in pieces.
#include <string.h>

#include "librsync2/rsync2.h"
#include "liblog/log.h"
#include "libpal/basic/pl_coding.h"
#include "rsync2_internal.h"

using rsync2::run;

rsync_delta_job_t::~rsync_delta_job_t()
{
    if (load != nullptr)
        rs_job_free(load);
    if (sums != nullptr)
        rs_free_sumset(sums);
}

namespace
{

constexpr int BLOCKED_AT_EOF_MAX = 16;

// The signature's header is the peer's: its block length sizes librsync's
// buffers, so it is bounded before librsync reads it.
int check_head(rsync_delta_job_t *d, const u8 *p, size_t n)
{
    while (n != 0 && d->head_len < sizeof(d->head)) {
        d->head[d->head_len++] = *p++;
        n--;
    }
    if (d->head_len < sizeof(d->head))
        return 0;
    const u32 block_len = pl_get_be32(d->head + 4);
    const u32 strong_len = pl_get_be32(d->head + 8);
    if (block_len == 0 || block_len > d->block_max || strong_len > RSYNC2_STRONG_MAX) {
        LOGE("signature block_len=%u strong_len=%u refused (block_len 1..%u)\n", block_len,
             strong_len, d->block_max);
        return -1;
    }
    return 0;
}

u64 sig_cost(const rsync_delta_job_t *d)
{
    if (d->head_len < sizeof(d->head) || d->sig_bytes < sizeof(d->head))
        return d->sig_bytes;
    return rsync2::sig_load_cost(d->sig_bytes, pl_get_be32(d->head + 8));
}

// Loads the signature; true once it is loaded and indexed.
bool load_sig(rsync_delta_job_t *d)
{
    if (d->load == nullptr) {
        d->load = rs_loadsig_begin(&d->sums);
        if (d->load == nullptr) {
            d->fail(-1);
            return false;
        }
    }
    rs_buffers_t b{};
    bool in_eof = false;
    for (;;) {
        if (b.avail_in == 0 && !in_eof) {
            const int f = rsync2::fill_from_in(d, b, in_eof);
            if (f < 0)
                return false;
            if (f == 0)
                continue;
            const size_t n = b.avail_in;
            if (n != 0) {
                d->sig_bytes += n;
                if (check_head(d, d->inbuf.data(), n) != 0) {
                    d->fail(VERR_INVALID_PARAMETER);
                    return false;
                }
                if (sig_cost(d) > d->sig_max) {
                    LOGE("signature of %llu bytes would hold %llu bytes, above %llu\n",
                         (unsigned long long)d->sig_bytes, (unsigned long long)sig_cost(d),
                         (unsigned long long)d->sig_max);
                    d->fail(VERR_INVALID_PARAMETER);
                    return false;
                }
            }
        }
        b.eof_in = in_eof ? 1 : 0;
        b.next_out = nullptr;
        b.avail_out = 0;
        const rs_result res = rs_job_iter(d->load, &b);
        if (res == RS_DONE) {
            rs_job_free(d->load);
            d->load = nullptr;
            const rs_result h = rs_build_hash_table(d->sums);
            if (h == RS_MEM_ERROR)
                throw std::bad_alloc();
            if (h != RS_DONE) {
                LOGE("rs_build_hash_table failed: %d\n", (int)h);
                d->fail(-1);
                return false;
            }
            return true;
        }
        if (res == RS_BLOCKED && in_eof && b.avail_in == 0) {
            LOGE("rs_job_iter (load) failed: %d\n", (int)res);
            d->fail(-1);
            return false;
        }
        if (res != RS_BLOCKED && res != RS_RUNNING) {
            LOGE("rs_job_iter (load) failed: %d\n", (int)res);
            d->fail(-1);
            return false;
        }
    }
}

void make_delta(rsync_delta_job_t *d)
{
    if (d->job == nullptr) {
        d->job = rs_delta_begin(d->sums);
        if (d->job == nullptr) {
            d->fail(-1);
            return;
        }
    }
    rs_buffers_t b{};
    bool file_eof = false;
    int blocked = 0;
    for (;;) {
        int code = 0;
        if (b.avail_in == 0 && !file_eof && !rsync2::fill_from_file(d, b, file_eof, code)) {
            LOGE("read_func failed: %d\n", code);
            d->fail(code != 0 ? code : -1);
            return;
        }
        b.eof_in = file_eof ? 1 : 0;
        if (d->stopped())
            return;
        b.next_out = reinterpret_cast<char *>(d->outbuf.data());
        b.avail_out = d->bs;
        const rs_result res = rs_job_iter(d->job, &b);
        const size_t made = d->bs - b.avail_out;
        if (made != 0) {
            blocked = 0;
            const int w = d->out.write(d->outbuf.data(), made, RSYNC2_WRITE_WAIT_MS, d->stop);
            if (w == VERR_NO_MEMORY)
                throw std::bad_alloc();
            if (w != 0) {
                if (d->stopped())
                    return;
                LOGE("qbuf_write_timeout (delta) failed: %d\n", w);
                d->fail(w);
                return;
            }
        }
        if (res == RS_DONE) {
            d->finish();
            return;
        }
        if (res == RS_BLOCKED && file_eof && b.avail_in == 0 && made == 0 &&
            ++blocked > BLOCKED_AT_EOF_MAX) {
            LOGE("rs_job_iter (delta) blocked at EOF\n");
            d->fail(-1);
            return;
        }
        if (res != RS_BLOCKED && res != RS_RUNNING) {
            LOGE("rs_job_iter (delta) failed: %d\n", (int)res);
            d->fail(-1);
            return;
        }
    }
}

} // namespace

void cmd_delta_func(run *r)
{
    rsync_delta_job_t *d = static_cast<rsync_delta_job_t *>(r);
    if (d->phase == 0) {
        if (!load_sig(d))
            return;
        d->phase = 1;
    }
    make_delta(d);
}

int rsync2_delta_open(rsync2_t *ctx, void *file)
{
    std::shared_ptr<rsync_delta_job_t> d =
        pl_nothrow<std::shared_ptr<rsync_delta_job_t>>(nullptr, [&] {
            return std::make_shared<rsync_delta_job_t>(ctx->fo, ctx->bs, ctx->queue_max);
        });
    if (!d)
        return VERR_NO_MEMORY;
    d->sig_max = ctx->sig_max;
    d->block_max = ctx->block_max;
    d->file = file;
    const int ret = ctx->delta.post(d);
    if (ret != 0)
        d->file = nullptr; // still the caller's
    return ret;
}

int rsync2_delta_write(rsync2_t *ctx, const void *data, u32 len)
{
    std::shared_ptr<run> r = ctx->delta.current();
    if (!r)
        return -1;
    int w = 0;
    const int ret = rsync2::feed(r.get(), data, len, w);
    if (w != 0)
        LOGE("qbuf_write failed: %d\n", w);
    return ret;
}

int rsync2_delta_read(rsync2_t *ctx, void *buf, u32 len)
{
    std::shared_ptr<run> r = ctx->delta.current();
    if (!r)
        return -1;
    return rsync2::read_result(r.get(), r->out.mread_wait(buf, len, 100, r->stop));
}

int rsync2_delta_close(rsync2_t *ctx)
{
    const int ret = rsync2::end_run(ctx->delta.take(), ctx->close_wait);
    if (ret == VERR_TIMEOUT)
        LOGE("cmder_wait_idle timeout after %d ms\n", ctx->close_wait);
    return ret;
}
