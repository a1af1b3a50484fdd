// One log call: filter, re-entry guard, line prefix, message, outputs.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "liblog/log_ctx.h"
#include "libpal/basic/pl_sys.h"
#include "libpal/os/os_thread_name.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_console.h"
#include "libpal/string/str_safe.h"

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
        t_tid = os_gettid();
    return t_tid;
}

// Console colour code of a level, used when LOG_PF_COLOUR is set.
int level_colour(u32 level)
{
    switch (level) {
    case 2:
        return 9;
    case 3:
        return 8;
    case 4:
        return 7;
    case 5:
        return 2;
    case 7:
        return 5;
    case 8:
        return 3;
    default:
        return 0;
    }
}

const char *file_base(const char *file)
{
    const char *base = file;
    for (const char *p = file; *p; p++)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

// Appends to a fixed buffer, keeping the position; texts that do not fit are cut.
struct line_buf {
    char *data;
    u32 size;
    u32 len;

    // Takes over the text already in `d`.
    line_buf(char *d, u32 s) : data(d), size(s), len(u32(strlen(d))) {}
    void printf(const char *fmt, ...) PL_PRINTF(2, 3)
    {
        va_list va;
        va_start(va, fmt);
        int n = str_vsprintf_s2(data + len, size - len, fmt, va);
        va_end(va);
        if (n > 0)
            len += u32(n);
    }
    void append(const char *text)
    {
        str_safecopy2(data + len, size - len, text);
        len += u32(strlen(data + len));
    }
    // Ends the text with a newline, replacing its last character when full.
    void end_line()
    {
        if (len > 0 && data[len - 1] == '\n')
            return;
        if (len + 1 >= size)
            len = size - 2;
        data[len++] = '\n';
        data[len] = '\0';
    }
};

// Ends the process for a crit message. Runs inside the logger: other threads
// wait on its mutex, so no exit handlers or static destructors may run.
PL_NORETURN void crit_exit()
{
    fflush(stdout);
    fflush(stderr);
    _exit(1);
}

// REQUIRES: ctx->lock held by this thread.
void dispatch(log_ctx_t *ctx, u32 word, const char *tag, const char *line, u32 line_len,
              const char *text, u32 text_len)
{
    u32 level = word & LOG_LEVEL_MASK;
    if (i32(level) > ctx->level.load(std::memory_order_relaxed))
        return;
    char tag_buf[256];
    str_safecopy2(tag_buf, sizeof(tag_buf), tag);

    if (ctx->out_normal && ctx->out_error) {
        if (level >= 2 && level <= 4)
            ctx->out_error(level, tag_buf, line, line_len);
        else
            ctx->out_normal(level, tag_buf, line, line_len);
    }
    if (ctx->shell_on && i32(level) <= ctx->shell_level) {
        os_fputs_color(stderr, (ctx->flags & LOG_PF_COLOUR) ? level_colour(level) : 0, line);
        fflush(stderr);
    }
    if (ctx->file_on) {
        if (log_sink_fn fn = g_log_outputs.file_write.load(std::memory_order_acquire))
            fn(ctx, word, tag_buf, text, text_len);
    }
    if (ctx->syslog_on) {
        if (log_sink_fn fn = g_log_outputs.syslog_write.load(std::memory_order_acquire))
            fn(ctx, word, tag_buf, line, line_len);
    }
    str_tail_buf_add(&ctx->last, line);

    if (level == LOG_CRIT && !(word & LOG_F_NOEXIT))
        crit_exit();
}

// The part of a call that passed the level filter. `text` is a finished
// message (log_write_str) or NULL to format `fmt`.
__attribute__((noinline)) int emit(log_ctx_t *ctx, u32 word, const char *tag, const char *file,
                                   int line_no, const char *func, int saved_errno, const char *text,
                                   const char *fmt, va_list va)
{
    (void)k_atfork;
    u32 tid = cached_tid();
    // A call made from within this thread's own outputs would lock the mutex again.
    if (ctx->depth.load(std::memory_order_acquire) != 0 &&
        ctx->owner.load(std::memory_order_relaxed) == tid)
        return 0;

    mutex_lock(ctx->lock);
    if (log_closed() || !ctx->text) {
        mutex_unlock(ctx->lock);
        return -1;
    }
    ctx->depth.fetch_add(1, std::memory_order_acq_rel);
    ctx->owner.store(tid, std::memory_order_relaxed);
    str_buf_reset(ctx->text);

    char line_mem[LOG_LINE_SIZE];
    char msg_mem[LOG_LINE_SIZE];
    line_mem[0] = '\0';
    line_buf ln(line_mem, sizeof(line_mem));
    u32 flags = ctx->flags;

    if (flags & (LOG_PF_TIME | LOG_PF_TIME_MS)) {
        struct timespec ts;
        struct tm tm;
        clock_gettime(CLOCK_REALTIME, &ts);
        localtime_r(&ts.tv_sec, &tm);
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
        ln.printf("[%s] ", os_thread_name_get(name, sizeof(name)));
    }
    if (flags & LOG_PF_FILE) {
        const char *f = file ? file : "";
        ln.printf("[%s:%d] ", (flags & LOG_PF_FILE_CUT) ? file_base(f) : f, line_no);
    }
    if ((flags & LOG_PF_FUNC) && func) {
        ln.printf("%s(): ", func);
        str_buf_printf(ctx->text, "%s(): ", func);
    }

    int ret;
    if (text) {
        str_safecopy2(msg_mem, sizeof(msg_mem), text);
        ret = 0;
    } else {
        // Formatted straight into the bounded buffer; longer messages are cut.
        ret = vsnprintf(msg_mem, sizeof(msg_mem), fmt, va);
        if (ret < 0)
            memcpy(msg_mem, k_format_failed, sizeof(k_format_failed));
    }
    line_buf msg(msg_mem, sizeof(msg_mem));
    str_buf_append(ctx->text, msg_mem, msg.len);
    ln.append(msg_mem);

    if (word & LOG_F_ERRNO) {
        char err[256];
        os_errno_str(saved_errno, err, sizeof(err));
        ln.printf("%s\n", err);
        msg.printf("%s\n", err);
        str_buf_printf(ctx->text, "%s\n", err);
    }

    if (log_record_fn rec = g_log_outputs.record.load(std::memory_order_acquire))
        rec(ctx, word, tag, file, line_no, func, msg_mem, msg.len);

    if (!(word & LOG_F_BSVONLY)) {
        ln.end_line();
        str_buf_append_char_once(ctx->text, '\n');
        const char *t = str_buf_cstr(ctx->text);
        dispatch(ctx, word, tag, line_mem, ln.len, t ? t : "", ctx->text->len);
    }

    ctx->owner.store(0, std::memory_order_relaxed);
    ctx->depth.fetch_sub(1, std::memory_order_acq_rel);
    mutex_unlock(ctx->lock);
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
