// Signatures and deltas of one file made by several workers at once, each on
// a consecutive part of the file, their streams joined in order. librsync's
// formats allow the join: a signature is a header and one record per block,
// so parts cut at block boundaries give the same records; a delta is a
// magic, commands that name basis offsets and literal bytes, and an end
// command, so the parts' commands in a row rebuild the whole file.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "librsync2/rsync2.h"
#include "liblog/log.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/os/os_file.h"
#include "rsync2_internal.h"

namespace rsync2
{

namespace
{

constexpr size_t SIG_HEAD = 12;  // magic, block length, strong-sum length
constexpr size_t DELTA_HEAD = 4; // magic
constexpr u8 OP_END = 0;         // librsync's end command
constexpr size_t READ_PIECE = 1u << 20;
constexpr size_t PART_QUEUE = 4u << 20; // bytes a part may hold before the join takes them

} // namespace

int errno_status(int e)
{
    return os_verr_get(e != 0 ? e : EIO);
}

// One worker's output, bounded: the worker waits for room while the joiner
// is still on an earlier part.
class part_out
{
  public:
    // false once the run was aborted.
    bool put(std::vector<u8> &&piece)
    {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return aborted_ || bytes_ == 0 || bytes_ + piece.size() <= PART_QUEUE; });
        if (aborted_)
            return false;
        bytes_ += piece.size();
        q_.push_back(std::move(piece));
        cv_.notify_all();
        return true;
    }
    // 1 a piece, 0 the part ended (status in *st), -1 nothing within wait_ms.
    int take(std::vector<u8> &piece, int wait_ms, int *st)
    {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait_for(g, std::chrono::milliseconds(wait_ms),
                     [&] { return !q_.empty() || ended_ || aborted_; });
        if (!q_.empty()) {
            piece = std::move(q_.front());
            q_.pop_front();
            bytes_ -= piece.size();
            cv_.notify_all();
            return 1;
        }
        if (ended_ || aborted_) {
            *st = aborted_ && !ended_ ? -1 : status_;
            return 0;
        }
        return -1;
    }
    void end(int status)
    {
        std::lock_guard<std::mutex> g(mu_);
        ended_ = true;
        status_ = status;
        cv_.notify_all();
    }
    void abort()
    {
        std::lock_guard<std::mutex> g(mu_);
        aborted_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<u8>> q_;
    size_t bytes_ = 0;
    bool ended_ = false;
    bool aborted_ = false;
    int status_ = 0;
};

namespace
{

// What a worker's librsync job reads: [from, to) of fd, to the end of the
// file for the last part. A part other than the last that ends early means
// the file shrank under the job: its records would be misplaced.
struct part_span {
    u64 from;
    u64 to;
    bool last;
};

// Trims the stream of one part as the join needs: skip bytes off its front,
// and, unless it is the last part, its final end command.
class part_trim
{
  public:
    part_trim(part_out &out, size_t skip, bool drop_end) : out_(out), skip_(skip), drop_(drop_end)
    {
    }
    bool feed(const u8 *p, size_t n)
    {
        const size_t s = std::min(skip_, n);
        skip_ -= s;
        p += s;
        n -= s;
        if (n == 0)
            return true;
        // The last byte waits: it may be the end command to drop. An
        // allocation that fails throws to the worker's edge.
        std::vector<u8> piece;
        piece.reserve(n + 1);
        if (held_)
            piece.push_back(last_);
        piece.insert(piece.end(), p, p + n - 1);
        held_ = true;
        last_ = p[n - 1];
        return piece.empty() || out_.put(std::move(piece));
    }
    // false when the part's stream does not end as a librsync stream does.
    bool finish()
    {
        if (!held_)
            return !drop_;
        if (drop_)
            return last_ == OP_END;
        return out_.put(std::vector<u8>{last_});
    }

  private:
    part_out &out_;
    size_t skip_;
    bool drop_;
    bool held_ = false;
    u8 last_ = 0;
};

// A worker's buffers, made on its first part and kept for the others
// (throws when they cannot be had).
struct part_bufs {
    std::unique_ptr<u8[]> in, out;
    size_t out_size = 0;
    void make(size_t out_piece)
    {
        if (in && out)
            return;
        in.reset(new u8[READ_PIECE]);
        out.reset(new u8[out_piece]);
        out_size = out_piece;
    }
};

struct job_free {
    void operator()(rs_job_t *j) const { rs_job_free(j); }
};
using job_ptr = std::unique_ptr<rs_job_t, job_free>;

// Runs job over the span of fd; the stream goes through trim. 0 or a status.
int run_part(rs_job_t *job, int fd, const part_span &span, part_bufs &bufs, part_trim &trim,
             const std::atomic<bool> &abort)
{
    u8 *const in = bufs.in.get(), *const out = bufs.out.get();
    const size_t out_size = bufs.out_size;
    rs_buffers_t b{};
    u64 off = span.from;
    bool eof = false;
    for (;;) {
        if (abort.load(std::memory_order_acquire))
            return -1;
        if (b.avail_in == 0 && !eof) {
            size_t want = READ_PIECE;
            if (!span.last)
                want = (size_t)std::min<u64>(want, span.to - off);
            ssize_t got = 0;
            while (want != 0 && (got = pread(fd, in, want, (off_t)off)) < 0 && errno == EINTR)
                ;
            if (got < 0)
                return errno_status(errno);
            if (got == 0 && !span.last && off < span.to) {
                LOGE("file ended at %llu inside a part up to %llu\n", (unsigned long long)off,
                     (unsigned long long)span.to);
                return errno_status(EIO);
            }
            off += (u64)got;
            eof = got == 0 || (!span.last && off >= span.to);
            b.next_in = reinterpret_cast<char *>(in);
            b.avail_in = (size_t)got;
        }
        b.eof_in = eof ? 1 : 0;
        b.next_out = reinterpret_cast<char *>(out);
        b.avail_out = out_size;
        const rs_result res = rs_job_iter(job, &b);
        const size_t made = out_size - b.avail_out;
        if (made != 0 && !trim.feed(out, made))
            return -1;
        if (res == RS_DONE)
            return trim.finish() ? 0 : -1;
        if (res != RS_BLOCKED && res != RS_RUNNING) {
            LOGE("rs_job_iter (part) failed: %d\n", (int)res);
            return -1;
        }
        if (res == RS_BLOCKED && eof && b.avail_in == 0 && made == 0) {
            LOGE("rs_job_iter (part) blocked at its end\n");
            return -1;
        }
    }
}

// Part k of parts over size bytes, cut at multiples of unit.
part_span span_of(u64 size, u32 parts, u32 k, u64 unit)
{
    const u64 units = (size + unit - 1) / unit;
    return {units * k / parts * unit, units * (k + 1) / parts * unit, k + 1 == parts};
}

// Which parts the workers may take: in order, and no further ahead of the
// join than a window, so that finished parts waiting for it stay few.
struct schedule {
    std::mutex mu;
    std::condition_variable cv;
    u32 next = 0;
    u32 joined = 0;
    bool aborted = false;
};

} // namespace

split_plan split_plan_for(u64 size, u32 threads, u64 unit, u64 part_min)
{
    const u64 least = std::max<u64>(unit, part_min != 0 ? part_min : RSYNC2_PART_MIN_DEF);
    const u64 most = std::max<u64>(1, size / least);
    const u32 workers = (u32)std::min<u64>(std::max<u32>(threads, 1), most);
    if (workers < 2)
        return {1, 1};
    return {(u32)std::min<u64>((u64)workers * SPLIT_PARTS_PER_WORKER, most), workers};
}

int split_run(const split_plan &plan, const char *name, const char *noun, const worker_fn &make,
              const split_emit_fn &emit, const std::atomic<u32> *stop, pl_why_t *why)
{
    const u32 n = plan.parts;
    const u32 window = 2 * plan.workers;
    std::vector<part_out> outs;
    std::vector<std::thread> threads;
    try {
        outs = std::vector<part_out>(n);
        threads.reserve(plan.workers);
    } catch (const std::bad_alloc &) {
        snprintf(why->text, sizeof(why->text), "%s ran out of memory", noun);
        why->status = VERR_NO_MEMORY;
        return VERR_NO_MEMORY;
    }
    std::atomic<bool> abort{false};
    schedule sched;
    // The first worker that met its edge says why; the join ends there.
    std::atomic<bool> claimed{false}, failed{false};
    auto work = [&] {
        pthread_setname_np(pthread_self(), name);
        pl_why_t mine;
        u32 held = n; // the part this worker works on, n for none
        const bool whole = pl_worker_edge(noun, &mine, [&] {
            const part_fn fn = make();
            for (;;) {
                {
                    std::unique_lock<std::mutex> g(sched.mu);
                    sched.cv.wait(g, [&] {
                        return sched.aborted || sched.next >= n ||
                               sched.next < sched.joined + window;
                    });
                    if (sched.aborted || sched.next >= n)
                        return;
                    held = sched.next++;
                }
                outs[held].end(fn(held, outs[held], abort));
                held = n;
            }
        });
        if (whole)
            return;
        if (!claimed.exchange(true)) {
            *why = mine;
            failed.store(true, std::memory_order_release);
        }
        if (held < n)
            outs[held].end(VERR_NO_MEMORY);
    };
    // As many workers as the system gives threads: the parts wait for them.
    int refused = 0;
    for (u32 w = 0; w < plan.workers && refused == 0; w++)
        if (!pl_nothrow(false, [&] {
                threads.emplace_back(work);
                return true;
            }))
            refused = errno;
    int ret = 0;
    if (threads.empty()) {
        const char *sys = strerrordesc_np(refused != 0 ? refused : EAGAIN);
        snprintf(why->text, sizeof(why->text), "%s could not start a thread (%s)", noun,
                 sys != nullptr ? sys : "unknown error");
        why->status = VERR_NO_MEMORY;
        return SPLIT_NO_THREAD;
    }
    std::vector<u8> piece;
    for (u32 k = 0; k < n && ret == 0;) {
        if (stop != nullptr && stop->load(std::memory_order_acquire) != 0) {
            ret = -1;
            break;
        }
        if (failed.load(std::memory_order_acquire)) {
            ret = VERR_NO_MEMORY;
            break;
        }
        int st = 0;
        int t = outs[k].take(piece, 0, &st);
        if (t < 0) {
            // Nothing ready: what was gathered goes on before the wait.
            ret = emit(nullptr, 0);
            if (ret == 0)
                t = outs[k].take(piece, 50, &st);
        }
        if (ret != 0)
            break;
        if (t == 1) {
            ret = emit(piece.data(), piece.size());
        } else if (t == 0 && st != 0) {
            ret = st;
        } else if (t == 0) {
            k++;
            std::lock_guard<std::mutex> g(sched.mu);
            sched.joined = k;
            sched.cv.notify_all();
        }
    }
    if (ret != 0) {
        abort.store(true, std::memory_order_release);
        {
            std::lock_guard<std::mutex> g(sched.mu);
            sched.aborted = true;
            sched.cv.notify_all();
        }
        for (auto &o : outs)
            o.abort();
    }
    for (auto &t : threads)
        t.join();
    if (ret == VERR_NO_MEMORY && !failed.load(std::memory_order_acquire) && why->text[0] == '\0') {
        snprintf(why->text, sizeof(why->text), "%s ran out of memory", noun);
        why->status = VERR_NO_MEMORY;
    }
    return ret;
}

worker_fn sig_worker(int fd, u64 size, u32 parts, size_t block_len, size_t strong_len,
                     size_t out_piece)
{
    return [=]() -> part_fn {
        auto bufs = std::make_shared<part_bufs>();
        return [=](u32 k, part_out &out, const std::atomic<bool> &abort) {
            bufs->make(out_piece);
            const job_ptr job(rs_sig_begin(block_len, strong_len, RS_RK_BLAKE2_SIG_MAGIC));
            if (!job)
                return -1;
            const part_span s = span_of(size, parts, k, block_len);
            part_trim trim(out, s.from == 0 ? 0 : SIG_HEAD, false);
            return run_part(job.get(), fd, s, *bufs, trim, abort);
        };
    };
}

} // namespace rsync2

using rsync2::part_out;

namespace
{

struct sums_free {
    void operator()(rs_signature_t *s) const { rs_free_sumset(s); }
};

// A whole signature loaded and indexed; NULL when it is not one. Throws when
// memory for it runs out.
rs_signature_t *load_whole_sig(const u8 *sig, size_t len)
{
    rs_signature_t *loaded = nullptr;
    rsync2::job_ptr job(rs_loadsig_begin(&loaded));
    std::unique_ptr<rs_signature_t, sums_free> sums(loaded);
    if (!job)
        return nullptr;
    rs_buffers_t b{};
    b.next_in = reinterpret_cast<char *>(const_cast<u8 *>(sig));
    b.avail_in = len;
    b.eof_in = 1;
    rs_result res = RS_RUNNING;
    for (int i = 0; i < 4 && res != RS_DONE; i++)
        res = rs_job_iter(job.get(), &b);
    job.reset();
    const rs_result h = res == RS_DONE ? rs_build_hash_table(sums.get()) : res;
    if (h == RS_MEM_ERROR)
        throw std::bad_alloc();
    if (h != RS_DONE) {
        LOGE("signature of %zu bytes not loaded: %d\n", len, (int)res);
        return nullptr;
    }
    return sums.release();
}

struct sink_buf {
    rsync2_sink_fn sink;
    void *arg;
    std::vector<u8> buf;
    size_t piece;
    int flush()
    {
        if (buf.empty())
            return 0;
        const int r = sink(arg, buf.data(), (u32)buf.size());
        buf.clear();
        return r < 0 ? r : 0;
    }
    int add(const u8 *p, size_t n)
    {
        while (n != 0) {
            const size_t k = std::min(n, piece - buf.size());
            buf.insert(buf.end(), p, p + k);
            p += k;
            n -= k;
            if (buf.size() == piece) {
                const int r = flush();
                if (r != 0)
                    return r;
            }
        }
        return 0;
    }
};

} // namespace

int rsync2_delta_fd(const void *sig, size_t sig_len, int fd, const rsync2_delta_arg_t *arg,
                    rsync2_sink_fn sink, void *sink_arg)
{
    if (sig == nullptr || sink == nullptr || fd < 0)
        return VERR_INVALID_PARAMETER;
    const u32 block_max =
        arg != nullptr && arg->block_max != 0 ? arg->block_max : RSYNC2_BLOCK_MAX_DEF;
    const u64 sig_max = arg != nullptr && arg->sig_max != 0 ? arg->sig_max : RSYNC2_SIG_MAX_DEF;
    const u32 threads = arg != nullptr && arg->threads != 0 ? arg->threads : 1;
    const size_t piece = arg != nullptr && arg->piece != 0 ? arg->piece : 1u << 20;
    const u8 *s = static_cast<const u8 *>(sig);
    if (sig_len < rsync2::SIG_HEAD)
        return VERR_INVALID_PARAMETER;
    const u32 block_len = pl_get_be32(s + 4), strong_len = pl_get_be32(s + 8);
    if (block_len == 0 || block_len > block_max || strong_len > RSYNC2_STRONG_MAX) {
        LOGE("signature block_len=%u strong_len=%u refused (block_len 1..%u)\n", block_len,
             strong_len, block_max);
        return VERR_INVALID_PARAMETER;
    }
    // Every worker holds a copy of its own: librsync's lookups count in
    // the signature they search.
    const u64 cost = rsync2::sig_load_cost(sig_len, strong_len);
    if (cost > sig_max) {
        LOGE("signature of %zu bytes would hold %llu bytes, above %llu\n", sig_len,
             (unsigned long long)cost, (unsigned long long)sig_max);
        return VERR_INVALID_PARAMETER;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return rsync2::errno_status(errno);
    const u64 size = S_ISREG(st.st_mode) ? (u64)st.st_size : 0;
    // Parts cut at whole blocks: a part of an unchanged stretch starts on a
    // block of the signature and loses no match.
    const u32 part_min = arg != nullptr ? arg->part_min : 0;
    rsync2::split_plan plan = rsync2::split_plan_for(size, threads, block_len, part_min);
    const u32 fit = (u32)std::max<u64>(1, std::min<u64>(plan.workers, sig_max / cost));
    if (fit < plan.workers)
        plan = rsync2::split_plan_for(size, fit, block_len, part_min);
    rsync2::worker_fn make;
    const bool made = pl_nothrow(false, [&] {
        make = [=, parts = plan.parts]() -> rsync2::part_fn {
            // The worker's own copy of the signature, loaded on its first part.
            struct holder {
                rs_signature_t *sums = nullptr;
                ~holder()
                {
                    if (sums != nullptr)
                        rs_free_sumset(sums);
                }
            };
            auto h = std::make_shared<holder>();
            auto bufs = std::make_shared<rsync2::part_bufs>();
            return [=](u32 k, part_out &out, const std::atomic<bool> &abort) {
                bufs->make(piece);
                if (h->sums == nullptr && (h->sums = load_whole_sig(s, sig_len)) == nullptr)
                    return (int)VERR_INVALID_PARAMETER;
                const rsync2::job_ptr job(rs_delta_begin(h->sums));
                if (!job)
                    return -1;
                const rsync2::part_span sp = rsync2::span_of(size, parts, k, block_len);
                rsync2::part_trim trim(out, k == 0 ? 0 : rsync2::DELTA_HEAD, !sp.last);
                return rsync2::run_part(job.get(), fd, sp, *bufs, trim, abort);
            };
        };
        return true;
    });
    if (!made)
        return VERR_NO_MEMORY;
    sink_buf out{sink, sink_arg, {}, piece};
    if (!pl_nothrow(false, [&] {
            out.buf.reserve(piece);
            return true;
        }))
        return VERR_NO_MEMORY;
    pl_why_t why;
    int r = rsync2::split_run(
        plan, "delta_part", "a worker of the delta", make,
        [&](const u8 *p, size_t len) { return p != nullptr ? out.add(p, len) : out.flush(); },
        nullptr, &why);
    if (r == rsync2::SPLIT_NO_THREAD)
        r = VERR_NO_MEMORY;
    if (r == 0)
        r = out.flush();
    return r;
}

int rsync2_sig_args(u64 size, u32 block_max, u32 *block_len, u32 *strong_len)
{
    if (block_len == nullptr || strong_len == nullptr)
        return -1;
    rs_magic_number magic = RS_RK_BLAKE2_SIG_MAGIC;
    size_t bl = 0, sl = (size_t)-1;
    if (rs_sig_args((rs_long_t)std::min<u64>(size, INT64_MAX), &magic, &bl, &sl) != RS_DONE)
        return -1;
    const u32 most = block_max != 0 ? block_max : RSYNC2_BLOCK_MAX_DEF;
    if (bl > most) {
        // Fewer bytes a block: more blocks to tell apart.
        bl = most;
        size_t again = (size_t)-1;
        if (rs_sig_args((rs_long_t)std::min<u64>(size, INT64_MAX), &magic, &bl, &again) != RS_DONE)
            return -1;
        sl = again;
    }
    *block_len = (u32)bl;
    *strong_len = (u32)sl;
    return 0;
}
