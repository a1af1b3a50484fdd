// The context of the rsync jobs, their queues and threads.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "librsync2/rsync2.h"
#include "liblog/log.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_drv.h"
#include "rsync2_internal.h"

namespace rsync2
{

using clock_type = std::chrono::steady_clock;

// Memory a piece of len bytes takes in the queue: its vector and the heap
// block behind it. The cap counts this, so tiny pieces cannot hold far more
// than the cap says.
size_t piece_cost(size_t len)
{
    constexpr size_t header = 16;
    return sizeof(std::vector<u8>) + (len + header + 15) / 16 * 16;
}

int chan::write(const void *data, size_t len, int timeout_ms, const std::atomic<u32> &stop)
{
    std::unique_lock<std::mutex> g(mu_);
    const auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    // A piece larger than the whole limit still passes into an empty queue.
    const size_t cost = piece_cost(len);
    while (!closed_ && stop.load(std::memory_order_acquire) == 0 && bytes_ != 0 &&
           bytes_ + cost > cap_) {
        if (cv_.wait_until(g, until) == std::cv_status::timeout && bytes_ != 0 &&
            bytes_ + cost > cap_ && !closed_)
            return VERR_TIMEOUT;
    }
    if (closed_ || stop.load(std::memory_order_acquire) != 0)
        return -1;
    const u8 *p = static_cast<const u8 *>(data);
    const bool ok = pl_nothrow(false, [&] {
        q_.emplace_back(p, p + len);
        return true;
    });
    if (!ok)
        return VERR_NO_MEMORY;
    bytes_ += cost;
    cv_.notify_all();
    return 0;
}

size_t chan::read_one(void *buf, size_t len)
{
    std::lock_guard<std::mutex> g(mu_);
    if (q_.empty() || q_.front().size() > len)
        return 0;
    const size_t n = q_.front().size();
    memcpy(buf, q_.front().data(), n);
    q_.pop_front();
    bytes_ -= piece_cost(n);
    cv_.notify_all();
    return n;
}

size_t chan::mread_wait(void *buf, size_t len, int timeout_ms, const std::atomic<u32> &stop)
{
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
        return !q_.empty() || eof_ || closed_ || stop.load(std::memory_order_acquire) != 0;
    });
    size_t got = 0;
    u8 *out = static_cast<u8 *>(buf);
    while (!q_.empty() && got + q_.front().size() <= len) {
        const size_t n = q_.front().size();
        memcpy(out + got, q_.front().data(), n);
        got += n;
        bytes_ -= piece_cost(n);
        q_.pop_front();
    }
    if (got != 0)
        cv_.notify_all();
    return got;
}

void chan::set_eof()
{
    std::lock_guard<std::mutex> g(mu_);
    eof_ = true;
    cv_.notify_all();
}

bool chan::eof()
{
    std::lock_guard<std::mutex> g(mu_);
    return eof_;
}

bool chan::drained()
{
    std::lock_guard<std::mutex> g(mu_);
    return eof_ && q_.empty();
}

void chan::close()
{
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    q_.clear();
    bytes_ = 0;
    cv_.notify_all();
}

void chan::wake()
{
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
}

run::run(const fileops &f, size_t bs_, size_t queue_max)
    : fo(f), bs(bs_), inbuf(bs_), outbuf(bs_), in(queue_max), out(queue_max)
{
}

run::~run()
{
    if (job != nullptr)
        rs_job_free(job);
    close_files();
}

void run::close_files()
{
    if (file != nullptr)
        fo.close(file);
    if (file2 != nullptr)
        fo.close(file2);
    file = nullptr;
    file2 = nullptr;
}

void run::fail(int status, const pl_why_t *cause)
{
    if (cause != nullptr)
        why = *cause;
    result.store(status < 0 ? status : -1, std::memory_order_release);
    state.store(RUN_FAILED, std::memory_order_release);
    // Nothing more is taken: writers fail at once.
    in.close();
    out.set_eof();
}

void run::finish()
{
    state.store(RUN_DONE, std::memory_order_release);
    out.set_eof();
}

void run::set_ended()
{
    std::lock_guard<std::mutex> g(end_mu);
    ended = true;
    end_cv.notify_all();
}

bool run::wait_ended(int timeout_ms, const std::atomic<u64> *progress)
{
    std::unique_lock<std::mutex> g(end_mu);
    u64 seen = progress != nullptr ? progress->load() : 0;
    for (;;) {
        if (end_cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return ended; }))
            return true;
        if (progress == nullptr || progress->load() == seen)
            return false;
        seen = progress->load();
    }
}

void run::stop_now()
{
    stop.store(1, std::memory_order_release);
    in.wake();
    out.wake();
}

int read_result(run *r, size_t got)
{
    if (got != 0)
        return (int)got;
    const int st = r->state.load(std::memory_order_acquire);
    if (st == RUN_FAILED)
        return r->result.load(std::memory_order_acquire);
    // Done: the stream ends once every piece was taken.
    if (st == RUN_DONE && r->out.drained())
        return 0;
    return VERR_TRY_AGAIN;
}

bool fill_from_file(run *r, rs_buffers_t &b, bool &file_eof, int &code)
{
    const int n = r->fo.read(r->file, r->inbuf.data(), (u32)r->bs);
    if (n < 0) {
        verror_t err;
        verror_clear(&err);
        r->fo.vperror(r->file, &err);
        code = err.code;
        return false;
    }
    if (n == 0)
        file_eof = true;
    b.next_in = reinterpret_cast<char *>(r->inbuf.data());
    b.avail_in = (size_t)n;
    return true;
}

int fill_from_in(run *r, rs_buffers_t &b, bool &in_eof)
{
    constexpr int MREAD_WAIT_MS = 500;
    const size_t n = r->in.mread_wait(r->inbuf.data(), r->bs, MREAD_WAIT_MS, r->stop);
    if (r->stopped())
        return -1;
    if (n == 0) {
        // The end counts only with nothing queued before it: a last piece
        // and the end may both arrive after the wait came back empty.
        if (!r->in.drained())
            return 0;
        in_eof = true;
    }
    b.next_in = reinterpret_cast<char *>(r->inbuf.data());
    b.avail_in = n;
    return 1;
}

int feed(run *r, const void *data, u32 len, int &werr)
{
    if (len == 0) {
        r->in.set_eof();
        return 0;
    }
    const u8 *p = static_cast<const u8 *>(data);
    for (u32 off = 0; off < len;) {
        const u32 n = (u32)std::min<size_t>(len - off, r->bs);
        const int w = r->in.write(p + off, n, RSYNC2_WRITE_WAIT_MS, r->stop);
        if (w != 0) {
            werr = w;
            // A job that failed says why.
            if (r->state.load() == RUN_FAILED)
                return r->result.load();
            return w;
        }
        off += n;
    }
    return (int)len;
}

int end_run(const std::shared_ptr<run> &r, int close_wait)
{
    if (!r)
        return -1;
    r->stop_now();
    if (!r->wait_ended(close_wait, nullptr))
        return VERR_TIMEOUT;
    // The thread is out of the run: its file goes now, not with the thread's
    // last reference.
    r->close_files();
    return 0;
}

namespace
{

struct msg_arg {
    std::shared_ptr<run> r;
    loop_fn loop;
    const char *noun;
};

// A file that may never answer (a FIFO, a device) waits in the file layer,
// which asks this about its run: a close or a stop ends the wait.
int run_stopped(void *arg)
{
    return static_cast<const run *>(arg)->stopped() ? 1 : 0;
}

void on_msg(u32 cmd, void *, cmder_state_t *state)
{
    msg_arg *a = static_cast<msg_arg *>(state->arg);
    if (cmd != 1 || a == nullptr)
        return;
    run *r = a->r.get();
    os_file_set_wait_check(run_stopped, r);
    // Memory that runs out in the loop (librsync's included) ends this run
    // with the cause its reader answers with; the thread serves the next.
    pl_why_t why;
    if (!pl_worker_edge(a->noun, &why, [&] { a->loop(r); }) && !r->stopped() &&
        r->state.load(std::memory_order_acquire) == RUN_WORKING)
        r->fail(VERR_NO_MEMORY, &why);
    os_file_set_wait_check(nullptr, nullptr);
    r->set_ended();
}

void after_msg(void *, void *arg)
{
    delete static_cast<msg_arg *>(arg);
}

} // namespace

int job::start(const char *name, const char *what, loop_fn fn)
{
    loop = fn;
    noun = what;
    cmder_param_t p;
    memset(&p, 0, sizeof(p));
    p.name = name;
    p.timer_interval_ms = 1000;
    p.msg_proc = on_msg;
    p.after_msg = after_msg;
    errno = 0;
    thread = cmder_init(&p);
    if (thread == nullptr) {
        if (errno == 0)
            errno = ENOMEM;
        return -1;
    }
    if (cmder_wait_ready(thread, 5000) != 0) {
        LOGE("%s not ready\n", name);
        errno = EAGAIN;
        return -1;
    }
    return 0;
}

std::shared_ptr<run> job::current()
{
    std::lock_guard<std::mutex> g(mu);
    return cur;
}

int job::post(const std::shared_ptr<run> &r)
{
    msg_arg *a = pl_nothrow<msg_arg *>(nullptr, [&] { return new msg_arg{r, loop, noun}; });
    if (a == nullptr)
        return VERR_NO_MEMORY;
    std::lock_guard<std::mutex> g(mu);
    const int ret = cmder_post_msg(thread, 1, nullptr, 0, a, 1000);
    if (ret != 0) {
        delete a;
        // The message's copy could not be had: the answer says so.
        if (ret == -4)
            return VERR_NO_MEMORY;
        LOGE("cmder_post_msg3 failed\n");
        return ret < 0 ? ret : -1;
    }
    if (cur)
        cur->stop_now();
    cur = r;
    last = pl_why_t{};
    return 0;
}

std::shared_ptr<run> job::take()
{
    std::lock_guard<std::mutex> g(mu);
    std::shared_ptr<run> r = std::move(cur);
    cur.reset();
    return r;
}

void job::exit()
{
    std::shared_ptr<run> r = take();
    if (r)
        r->stop_now();
    cmder_exit(thread);
    thread = nullptr;
}

} // namespace rsync2

namespace
{

int def_read(void *f, void *buf, u32 len)
{
    return os_file_read(static_cast<os_file_t *>(f), buf, len);
}
int def_pread(void *f, void *buf, u32 len, u64 off)
{
    return os_file_pread(static_cast<os_file_t *>(f), buf, len, off);
}
int def_pwrite(void *f, const void *buf, u32 len, u64 off)
{
    return os_file_pwrit(static_cast<os_file_t *>(f), buf, len, off);
}
int def_close(void *f)
{
    return os_file_close2(static_cast<os_file_t *>(f));
}
void _file_vperror(void *, verror_t *err)
{
    const int e = errno != 0 ? errno : EIO;
    verror_set(err, __FILE__, __LINE__, "_file_vperror", os_verr_get(e), "%s", os_strerror(e));
}
int def_sync(void *f)
{
    return os_file_fsync2(static_cast<os_file_t *>(f));
}
int def_fd(void *f)
{
    os_file_t *file = static_cast<os_file_t *>(f);
    return file != nullptr && file->ops == &g_os_file_local_drv ? os_file_get_fd(file) : -1;
}

std::once_flag g_trace_once;

} // namespace

void rs_trace_stderr(int level, const char *text)
{
    // librsync's own errors stay errors; its notes would flood the log. Its
    // critical lines come only before an end it asks for (below): the run
    // fails with "no memory" instead, and its answer says so.
    const u32 lv = level == RS_LOG_CRIT      ? LOG_DBG
                   : level <= RS_LOG_ERR     ? LOG_ERR
                   : level == RS_LOG_WARNING ? LOG_WARN
                                             : LOG_DBG;
    LOG_X(lv, "%s", text);
}

// librsync's allocations. librsync ends the process when one of them fails
// (it logs, then calls abort): the copy of its library linked here has its
// malloc, calloc, realloc and abort renamed to these (CMakeLists.txt). A
// failed allocation still comes back NULL, and the abort that follows
// throws std::bad_alloc instead, through librsync's frames (built with
// unwind tables) to the job's or the worker's edge: that run fails with
// "no memory" and the process goes on. librsync keeps its records whole when
// an allocation fails (the old buffer stays), so the job is freed as usual.
extern "C" {

void *kp_rs_malloc(size_t n)
{
    if (pl_fault("alloc", n)) {
        errno = ENOMEM;
        return nullptr;
    }
    return malloc(n);
}

void *kp_rs_calloc(size_t count, size_t n)
{
    if (pl_fault("alloc", count * n)) {
        errno = ENOMEM;
        return nullptr;
    }
    return calloc(count, n);
}

void *kp_rs_realloc(void *p, size_t n)
{
    if (pl_fault("alloc", n)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, n);
}

[[noreturn]] void kp_rs_abort(void)
{
    throw std::bad_alloc();
}

} // extern "C"

rsync2_t *rsync2_new(const rsync2_param_t *param)
{
    if (param == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const u32 block_max = param->block_max != 0 ? param->block_max : RSYNC2_BLOCK_MAX_DEF;
    if (param->strong_len < 0 || (u32)param->strong_len > RSYNC2_STRONG_MAX ||
        param->block_len <= 0 || (u32)param->block_len > block_max) {
        LOGE("strong_len=%d block_len=%d out of range (block_len 1..%u)\n", param->strong_len,
             param->block_len, block_max);
        errno = EINVAL;
        return nullptr;
    }
    std::call_once(g_trace_once, [] {
        rs_trace_to([](rs_loglevel level, char const *msg) { rs_trace_stderr((int)level, msg); });
        rs_trace_set_level(RS_LOG_INFO);
    });
    rsync2_t *ctx = pl_nothrow<rsync2_t *>(nullptr, [] { return new rsync2_t(); });
    if (ctx == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    ctx->p = *param;
    if (param->read == nullptr)
        ctx->fo = {def_read, def_pread, def_pwrite, def_close, _file_vperror, def_sync, def_fd};
    else
        ctx->fo = {param->read,    param->pread, param->pwrite, param->close,
                   param->vperror, param->sync,  param->fd};
    ctx->bs = (size_t)param->block_len;
    ctx->block_max = block_max;
    ctx->queue_max = param->queue_max != 0 ? param->queue_max : RSYNC2_QUEUE_MAX_DEF;
    ctx->sig_max = param->sig_max != 0 ? param->sig_max : RSYNC2_SIG_MAX_DEF;
    ctx->close_wait = param->close_wait_ms > 0 ? param->close_wait_ms : RSYNC2_CLOSE_WAIT_MS;
    ctx->threads = std::min<u32>(param->threads != 0 ? param->threads : RSYNC2_THREADS_DEF,
                                 RSYNC2_THREADS_MAX);
    ctx->part_min = param->part_min;
    if (ctx->sig.start("sig_cmder", "the signature's job", cmd_sig_file_func) != 0 ||
        ctx->delta.start("delta_cmder", "the delta's job", cmd_delta_func) != 0 ||
        ctx->patch.start("patch_cmder", "the patch's job", cmd_patch_func) != 0) {
        const int err = errno;
        rsync2_free(ctx);
        errno = err;
        return nullptr;
    }
    return ctx;
}

int rsync2_why(rsync2_t *ctx, int job, char *buf, u32 size)
{
    if (buf == nullptr || size == 0)
        return 0;
    buf[0] = '\0';
    rsync2::job *j = job == RSYNC2_SIG     ? &ctx->sig
                     : job == RSYNC2_DELTA ? &ctx->delta
                     : job == RSYNC2_PATCH ? &ctx->patch
                                           : nullptr;
    if (j == nullptr)
        return 0;
    std::lock_guard<std::mutex> g(j->mu);
    const char *why = j->last.text;
    if (j->cur && j->cur->state.load(std::memory_order_acquire) == rsync2::RUN_FAILED)
        why = j->cur->why.text;
    snprintf(buf, size, "%s", why);
    return buf[0] != '\0' ? 1 : 0;
}

int rsync2_free(rsync2_t *ctx)
{
    if (ctx == nullptr)
        return 0;
    ctx->sig.exit();
    ctx->delta.exit();
    // A patch that was never closed is discarded.
    std::shared_ptr<rsync2::run> pr = ctx->patch.take();
    if (pr)
        pr->stop_now();
    ctx->patch.exit();
    if (pr)
        static_cast<rsync_patch_job_t *>(pr.get())->discard_tmp();
    delete ctx;
    return 0;
}
