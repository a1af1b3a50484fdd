// The signature job: librsync's signature of a local file, in pieces.
#include "librsync2/rsync2.h"
#include "liblog/log.h"
#include "rsync2_internal.h"

using rsync2::run;

void cmd_sig_file_func(run *r)
{
    rs_buffers_t b{};
    bool file_eof = false;
    for (;;) {
        int code = 0;
        if (b.avail_in == 0 && !file_eof && !rsync2::fill_from_file(r, b, file_eof, code)) {
            LOGE("ctx->read_func eno=%d\n", code);
            r->fail(code != 0 ? code : -1);
            return;
        }
        b.eof_in = file_eof ? 1 : 0;
        if (r->stopped())
            return;
        b.next_out = reinterpret_cast<char *>(r->outbuf.data());
        b.avail_out = r->bs;
        const rs_result res = rs_job_iter(r->job, &b);
        const size_t made = r->bs - b.avail_out;
        if (made != 0) {
            const int w = r->out.write(r->outbuf.data(), made, RSYNC2_WRITE_WAIT_MS, r->stop);
            if (w != 0) {
                if (r->stopped())
                    return;
                LOGE("qbuf_write error\n");
                r->fail(w == VERR_TIMEOUT ? w : -1);
                return;
            }
        }
        if (res == RS_DONE) {
            r->finish();
            return;
        }
        if (res != RS_BLOCKED && res != RS_RUNNING) {
            LOGE("rs_job_iter (sig) avail_out=%d eof_in=%d failed: %d\n", (int)b.avail_out,
                 b.eof_in, (int)res);
            r->fail(-1);
            return;
        }
    }
}

int rsync2_sig_open(rsync2_t *ctx, void *file, i32 block_len)
{
    if (block_len <= 0 || (u32)block_len > ctx->block_max) {
        LOGE("invalid block_len=%d\n", block_len);
        return VERR_INVALID_PARAMETER;
    }
    std::shared_ptr<run> r;
    try {
        r = std::make_shared<rsync_sig_job_t>(ctx->fo, ctx->bs, ctx->queue_max);
    } catch (...) {
        return -1;
    }
    r->job = rs_sig_begin((size_t)block_len, (size_t)ctx->p.strong_len, RS_RK_BLAKE2_SIG_MAGIC);
    if (r->job == nullptr)
        return -1;
    r->file = file;
    const int ret = ctx->sig.post(r);
    if (ret != 0)
        r->file = nullptr; // still the caller's
    return ret;
}

int rsync2_sig_read(rsync2_t *ctx, void *buf, u32 len)
{
    std::shared_ptr<run> r = ctx->sig.current();
    if (!r)
        return -1;
    return rsync2::read_result(r.get(), r->out.read_one(buf, len));
}

int rsync2_sig_close(rsync2_t *ctx)
{
    const int ret = rsync2::end_run(ctx->sig.take(), ctx->close_wait);
    if (ret == VERR_TIMEOUT)
        LOGE("cmder_wait_idle timeout after %d ms\n", ctx->close_wait);
    return ret;
}
