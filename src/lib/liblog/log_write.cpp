// One log call: filter, re-entry guard, the line on the stack, the outputs.
//
// Nothing is shared while a line is built and written: the line is formatted
// into a buffer on the caller's stack and every output gets it whole, to
// write with one call. The only lock is the one of the recent-lines store,
// held for the copy of a line.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "log_internal.h"

namespace
{

const char k_format_failed[] = "!!! vasprintf faild not msg !!!";

// gettid is a system call; every emitted line needs the id at least once.
// A forked child is a new thread: the handler drops the parent's id there.
thread_local u32 t_tid = 0;
const int k_atfork = pthread_atfork(nullptr, nullptr, [] { t_tid = 0; });

u32 cached_tid()
{
    if (t_tid == 0)
        t_tid = u32(gettid());
    return t_tid;
}

std::atomic<log_thread_name_fn> g_name_fn{nullptr};

thread_local char t_ctx[LOG_THREAD_CTX_SIZE];

// Contexts this thread is inside, innermost last. A context an output logs
// to while inside another is allowed, up to this depth.
constexpr u32 k_max_nest = 4;
thread_local log_ctx_t *t_inside[k_max_nest];
thread_local u32 t_inside_n = 0;

bool inside(const log_ctx_t *c)
{
    for (u32 i = 0; i < t_inside_n; i++)
        if (t_inside[i] == c)
            return true;
    return false;
}

// Marks the thread inside `ctx` and counts the call in ctx->depth for log2_exit.
class InsideScope
{
  public:
    explicit InsideScope(log_ctx_t *ctx) : ctx_(ctx)
    {
        t_inside[t_inside_n++] = ctx;
        ctx->depth.fetch_add(1, std::memory_order_seq_cst);
    }
    ~InsideScope()
    {
        ctx_->depth.fetch_sub(1, std::memory_order_release);
        t_inside_n--;
    }
    InsideScope(const InsideScope &) = delete;
    InsideScope &operator=(const InsideScope &) = delete;

  private:
    log_ctx_t *ctx_;
};

// Local time of a second. localtime_r takes a process-wide lock, so each
// thread asks it once per second.
const struct tm &local_tm(time_t sec)
{
    thread_local time_t t_sec = -1;
    thread_local struct tm t_tm;
    if (sec != t_sec) {
        localtime_r(&sec, &t_tm);
        t_sec = sec;
    }
    return t_tm;
}

const char *file_base(const char *file)
{
    const char *base = file;
    for (const char *p = file; *p; p++)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

// The system's text of an error number, without blanks around it.
void errno_text(int err, char *buf, size_t size)
{
    if (err == 0) {
        snprintf(buf, size, "ok");
        return;
    }
    char tmp[256];
    const char *t = strerror_r(err, tmp, sizeof(tmp)); // GNU form
    while (t && *t == ' ')
        t++;
    size_t n = t ? strlen(t) : 0;
    while (n > 0 && (t[n - 1] == ' ' || t[n - 1] == '\t' || t[n - 1] == '\n'))
        n--;
    if (n == 0)
        snprintf(buf, size, "unkown os_errno=%u (0x%x)", u32(err), u32(err));
    else
        snprintf(buf, size, "%.*s", int(n), t);
}

// A line in a fixed buffer, NUL-ended; texts that do not fit are cut, and one
// byte always stays free for the newline.
struct LineBuf {
    char *data;
    u32 size;
    u32 len = 0;

    LineBuf(char *d, u32 s) : data(d), size(s) { data[0] = '\0'; }
    // vsnprintf's result: the length of the whole text, or -1.
    int vprintf(const char *fmt, va_list va)
    {
        int n = vsnprintf(data + len, size - len, fmt, va);
        if (n > 0)
            len = std::min(len + u32(n), size - 1);
        else
            data[len] = '\0';
        return n;
    }
    void printf(const char *fmt, ...) PL_PRINTF(2, 3)
    {
        va_list va;
        va_start(va, fmt);
        vprintf(fmt, va);
        va_end(va);
    }
    void append(const char *text)
    {
        size_t n = std::min(strlen(text), size_t(size - 1 - len));
        memcpy(data + len, text, n);
        len += u32(n);
        data[len] = '\0';
    }
    // Makes room for the newline: a full line loses its last character.
    void reserve_newline()
    {
        if (len + 1 >= size)
            len = size - 2;
    }
    void end_line()
    {
        if (len > 0 && data[len - 1] == '\n')
            return;
        reserve_newline();
        data[len++] = '\n';
        data[len] = '\0';
    }
};

// Puts a line into the next slot of the ring; a line longer than the recent
// text can hold is not kept.
void last_add(log_ctx_t *ctx, const char *line, u32 n)
{
    if (n + 1 > LOG_LAST_SIZE)
        return;
    const u64 seq = ctx->last_next.fetch_add(1, std::memory_order_relaxed) + 1;
    log_last_slot_t &s = ctx->last[seq % LOG_LAST_SLOTS];
    std::lock_guard<std::mutex> g(s.lock);
    if (s.seq > seq) // a writer that came later already has the slot
        return;
    memcpy(s.text, line, n);
    s.len = n;
    s.seq = seq;
}

// Ends the process for a crit message, on the thread that logged it, once
// its line is in every output: what a receiver's queue holds gets about a
// second, standard error what is left of it. Nothing here allocates (memory
// may be what ran out) or waits for long. No exit handlers or static
// destructors run: other threads are still logging.
PL_NORETURN void crit_exit(log_ctx_t *ctx)
{
    const u64 end = log_now_ms() + 1000;
    log_rows_flush(ctx, end);
    const u64 now = log_now_ms();
    (void)log_stderr_flush(now < end ? u32(end - now) : 0);
    // Text a program printed to a file must not be lost; a pipe or a
    // terminal could hold the end.
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode))
        fflush(stdout);
    _exit(1);
}

// The part of a call that passed the level filter. `text` is a finished
// message (log_write_str) or NULL to format `fmt`.
__attribute__((noinline)) int emit(log_ctx_t *ctx, u32 word, const char *tag, const char *file,
                                   int line_no, const char *func, int saved_errno, const char *text,
                                   const char *fmt, va_list va)
{
    (void)k_atfork;
    u32 level = word & LOG_LEVEL_MASK;
    const bool ends = level == LOG_CRIT && !(word & (LOG_F_NOEXIT | LOG_F_BSVONLY));
    // A call from within this thread's own outputs: dropped, as the outputs
    // may not be ready to take a line while they write one. A crit message
    // that ends the process goes on all the same (the allocator's, when an
    // output ran out of memory): each row drops what comes back into itself
    // on its thread, and takes the line where it can.
    const bool nested = inside(ctx) || t_inside_n == k_max_nest;
    if (nested && !ends)
        return 0;
    std::optional<InsideScope> in;
    if (!nested)
        in.emplace(ctx);
    if (log_closed())
        return -1;

    u32 tid = cached_tid();
    u32 flags = ctx->flags.load(std::memory_order_relaxed);
    char mem[LOG_LINE_SIZE];
    LineBuf ln(mem, sizeof(mem));

    if (flags & (LOG_PF_TIME | LOG_PF_TIME_MS)) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        const struct tm &tm = local_tm(ts.tv_sec);
        if (flags & LOG_PF_TIME_MS)
            ln.printf("%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                      int(ts.tv_nsec / 1000000));
        else
            ln.printf("%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    if (flags & LOG_PF_TID)
        ln.printf("[%u] ", tid);
    if (flags & LOG_PF_TID_NAME) {
        char name[256];
        if (log_thread_name_fn fn = g_name_fn.load(std::memory_order_acquire))
            ln.printf("[%s] ", fn(name, sizeof(name)));
        else
            ln.printf("[%u] ", tid);
    }
    if (flags & LOG_PF_FILE) {
        const char *f = file ? file : "";
        ln.printf("[%s:%d] ", (flags & LOG_PF_FILE_CUT) ? file_base(f) : f, line_no);
    }
    u32 text_off = ln.len;
    if (t_ctx[0])
        ln.printf("%s ", t_ctx);
    if ((flags & LOG_PF_FUNC) && func)
        ln.printf("%s(): ", func);

    u32 msg_off = ln.len;
    int ret = 0;
    if (text) {
        ln.append(text);
    } else {
        ret = ln.vprintf(fmt, va);
        if (ret < 0)
            ln.append(k_format_failed);
    }
    if (word & LOG_F_ERRNO) {
        char err[256];
        errno_text(saved_errno, err, sizeof(err));
        ln.printf("%s\n", err);
    }
    ln.reserve_newline();
    u32 msg_end = ln.len;

    char tag_buf[256];
    snprintf(tag_buf, sizeof(tag_buf), "%s", tag);
    log_line_t rec = {};
    rec.word = word;
    rec.level = level;
    rec.tid = tid;
    rec.tag = tag_buf;
    rec.file = file;
    rec.line_no = line_no;
    rec.func = func;
    rec.ctx = t_ctx;
    rec.msg = mem + msg_off;
    rec.msg_len = msg_end - msg_off;
    if (word & LOG_F_BSVONLY) {
        rec.line = rec.text = "";
        log_rows_record(ctx, &rec);
        return ret;
    }
    ln.end_line();
    rec.line = mem;
    rec.line_len = ln.len;
    rec.text = mem + text_off;
    rec.text_len = ln.len - text_off;
    log_rows_record(ctx, &rec);

    // The program's own console callbacks stand for the terminal; they are
    // not entered again from under themselves.
    log_out_fn normal = ctx->out_normal.load(std::memory_order_acquire);
    log_out_fn error = ctx->out_error.load(std::memory_order_acquire);
    if (normal && error && !nested && !(word & LOG_F_NOTERM))
        (level >= 2 && level <= 4 ? error : normal)(level, tag_buf, mem, ln.len);
    log_rows_write(ctx, &rec);
    last_add(ctx, mem, ln.len);
    if (ends)
        crit_exit(ctx);
    return ret;
}

// Shared entry: everything before the level test is kept cheap.
inline int write_imp(log_ctx_t *ctx, u32 word, const char *tag, const char *file, int line,
                     const char *func, const char *text, const char *fmt, va_list va, bool use_hook)
{
    if (log_closed())
        return -1;
    int saved_errno = errno;
    log_ctx_t *c = log_ctx_get(ctx);
    if (!c) {
        errno = saved_errno;
        return -1;
    }
    if (!tag || !*tag)
        tag = "tag";
    if (use_hook) {
        if (log_hook_fn hook = c->hook.load(std::memory_order_acquire)) {
            hook(word, tag, file, line, func, saved_errno, fmt, va);
            errno = saved_errno;
            return 0;
        }
    }
    if (i32(word & LOG_LEVEL_MASK) > c->level.load(std::memory_order_relaxed)) {
        errno = saved_errno;
        return 0;
    }
    int ret = emit(c, word, tag, file, line, func, saved_errno, text, fmt, va);
    errno = saved_errno;
    return ret;
}

} // namespace

u32 log_calls_inside(log_ctx_t *ctx)
{
    return inside(ctx) ? 1 : 0;
}

log_thread_name_fn log_set_thread_name_fn(log_thread_name_fn fn)
{
    return g_name_fn.exchange(fn, std::memory_order_acq_rel);
}

int log_set_ctx(const char *text)
{
    snprintf(t_ctx, sizeof(t_ctx), "%s", text ? text : "");
    return 0;
}

const char *log_get_ctx(void)
{
    return t_ctx;
}

int log_vwrite(log_ctx_t *ctx, u32 level, const char *tag, const char *file, int line,
               const char *func, const char *fmt, va_list va)
{
    return write_imp(ctx, level, tag, file, line, func, nullptr, fmt ? fmt : "", va, true);
}

int log_write(log_ctx_t *ctx, u32 level, const char *tag, const char *file, int line,
              const char *func, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int ret = log_vwrite(ctx, level, tag, file, line, func, fmt, va);
    va_end(va);
    return ret;
}

int log_write_plug(u32 level, const char *tag, const char *file, int line, const char *func,
                   const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int ret = log_vwrite(nullptr, level, tag, file, line, func, fmt, va);
    va_end(va);
    return ret;
}

static int write_str_va(log_ctx_t *ctx, u32 level, const char *tag, const char *file, int line,
                        const char *func, const char *text, ...)
{
    va_list va; // unused: the text is finished
    va_start(va, text);
    int ret = write_imp(ctx, level, tag, file, line, func, text, nullptr, va, false);
    va_end(va);
    return ret;
}

int log_write_str(log_ctx_t *ctx, u32 level, const char *tag, const char *file, int line,
                  const char *func, const char *text)
{
    int ret = write_str_va(ctx, level, tag, file, line, func, text ? text : "");
    return ret < 0 ? ret : 0;
}
