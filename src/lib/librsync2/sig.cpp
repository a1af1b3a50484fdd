// The signature job: librsync's signature of a local file, in pieces.
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "librsync2/rsync2.h"
#include "liblog/log.h"
#include "rsync2_internal.h"

using rsync2::run;

namespace
{

// A regular file large enough for several parts: its workers' records,
// joined in order, go to the output queue. false when the file is not such
// a file (the job then reads it alone).
bool sig_split(rsync_sig_job_t *s)
{
    const int fd = s->threads > 1 && s->fo.fd != nullptr ? s->fo.fd(s->file) : -1;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const rsync2::split_plan plan =
        rsync2::split_plan_for((u64)st.st_size, s->threads, s->block_len, s->part_min);
    if (plan.workers < 2)
        return false;
    // Allocations on this thread that fail throw to the job's edge.
    const rsync2::worker_fn make =
        rsync2::sig_worker(fd, (u64)st.st_size, plan.parts, s->block_len, s->strong_len, s->bs);
    // The parts' records are gathered into pieces of up to the buffer size:
    // the reader takes one piece a request.
    std::vector<u8> gather;
    gather.reserve(s->bs);
    auto flush = [s, &gather] {
        if (gather.empty())
            return 0;
        const int w = s->out.write(gather.data(), gather.size(), RSYNC2_WRITE_WAIT_MS, s->stop);
        gather.clear();
        return w == 0 || w == VERR_TIMEOUT || w == VERR_NO_MEMORY ? w : -1;
    };
    pl_why_t why;
    int r = rsync2::split_run(
        plan, "sig_part", "a worker of the signature", make,
        [&](const u8 *p, size_t len) {
            if (p == nullptr)
                return flush();
            while (len != 0) {
                const size_t n = std::min(len, s->bs - gather.size());
                gather.insert(gather.end(), p, p + n);
                p += n;
                len -= n;
                if (gather.size() == s->bs) {
                    const int w = flush();
                    if (w != 0)
                        return w;
                }
            }
            return 0;
        },
        &s->stop, &why);
    // Without a worker the job reads the file alone, as a small one.
    if (r == rsync2::SPLIT_NO_THREAD)
        return false;
    if (r == 0)
        r = flush();
    if (s->stopped())
        return true;
    if (r == VERR_NO_MEMORY) {
        // The answer says it, with its cause.
        if (why.text[0] == '\0')
            snprintf(why.text, sizeof(why.text), "the signature's output ran out of memory");
        s->fail(r, &why);
    } else if (r != 0) {
        LOGE("signature in %u parts failed: %d\n", plan.parts, r);
        s->fail(r);
    } else {
        s->finish();
    }
    return true;
}

} // namespace

void cmd_sig_file_func(run *r)
{
    if (sig_split(static_cast<rsync_sig_job_t *>(r)))
        return;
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
            if (w == VERR_NO_MEMORY)
                throw std::bad_alloc();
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
    std::shared_ptr<rsync_sig_job_t> r = pl_nothrow<std::shared_ptr<rsync_sig_job_t>>(nullptr, [&] {
        return std::make_shared<rsync_sig_job_t>(ctx->fo, ctx->bs, ctx->queue_max);
    });
    if (!r)
        return VERR_NO_MEMORY;
    r->block_len = (size_t)block_len;
    r->strong_len = (size_t)ctx->p.strong_len;
    r->threads = ctx->threads;
    r->part_min = ctx->part_min;
    // librsync's allocations throw when they fail (rsync2_alloc.cpp).
    r->job = pl_nothrow<rs_job_t *>(nullptr, [&] {
        return rs_sig_begin((size_t)block_len, (size_t)ctx->p.strong_len, RS_RK_BLAKE2_SIG_MAGIC);
    });
    if (r->job == nullptr)
        return VERR_NO_MEMORY;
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
