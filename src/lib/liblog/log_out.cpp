// The output table and the console row.
#include <sys/uio.h>

#include <cstring>

#include "log_internal.h"

namespace
{

// Console colour sequence of a level, used when LOG_PF_COLOUR is set; NULL
// for a plain line.
const char *level_colour(u32 level)
{
    switch (level) {
    case 2:
        return "\033[01;07;31m";
    case 3:
        return "\033[01;31m";
    case 4:
        return "\033[01;33m";
    case 5:
        return "\033[07;37m";
    case 7:
        return "\033[36m";
    case 8:
        return "\033[32m";
    default:
        return nullptr;
    }
}
const char k_colour_reset[] = "\033[0m";

void console_write(log_ctx_t *ctx, const log_line_t *ln)
{
    if (!ctx->shell_on.load(std::memory_order_relaxed) || (ln->word & LOG_F_NOTERM) ||
        i32(ln->level) > ctx->shell_level.load(std::memory_order_relaxed))
        return;
    const char *colour = (ctx->flags.load(std::memory_order_relaxed) & LOG_PF_COLOUR)
                             ? level_colour(ln->level)
                             : nullptr;
    struct iovec iov[3];
    int n = 0;
    if (colour)
        iov[n++] = {const_cast<char *>(colour), strlen(colour)};
    iov[n++] = {const_cast<char *>(ln->line), ln->line_len};
    if (colour)
        iov[n++] = {const_cast<char *>(k_colour_reset), sizeof(k_colour_reset) - 1};
    (void)log_stderr_writev(iov, n);
}

// What standard error has not taken yet gets a second at the end.
void console_exit()
{
    (void)log_stderr_flush(1000);
}

const log_output_t k_console = {"console", console_write, nullptr, nullptr, console_exit};

// Rows are static records: a slot is read once per walk, and a row taken out
// while a call is inside it stays valid.
std::atomic<const log_output_t *> g_rows[LOG_OUTPUT_MAX] = {&k_console};

} // namespace

int log_output_add(const log_output_t *row)
{
    if (!row)
        return -1;
    for (auto &slot : g_rows)
        if (slot.load(std::memory_order_acquire) == row)
            return -1;
    for (auto &slot : g_rows) {
        const log_output_t *none = nullptr;
        if (slot.compare_exchange_strong(none, row, std::memory_order_acq_rel))
            return 0;
    }
    return -1;
}

int log_output_del(const log_output_t *row)
{
    if (!row)
        return -1;
    for (auto &slot : g_rows) {
        const log_output_t *was = row;
        if (slot.compare_exchange_strong(was, nullptr, std::memory_order_acq_rel))
            return 0;
    }
    return -1;
}

const log_output_t *log_output_console(void)
{
    return &k_console;
}

void log_rows_record(log_ctx_t *ctx, const log_line_t *ln)
{
    for (auto &slot : g_rows)
        if (const log_output_t *row = slot.load(std::memory_order_acquire); row && row->record)
            row->record(ctx, ln);
}

void log_rows_write(log_ctx_t *ctx, const log_line_t *ln)
{
    for (auto &slot : g_rows)
        if (const log_output_t *row = slot.load(std::memory_order_acquire); row && row->write)
            row->write(ctx, ln);
}

void log_rows_close(log_ctx_t *ctx)
{
    for (auto &slot : g_rows)
        if (const log_output_t *row = slot.load(std::memory_order_acquire); row && row->stop)
            row->stop(ctx);
    for (auto &slot : g_rows)
        if (const log_output_t *row = slot.load(std::memory_order_acquire); row && row->close)
            row->close(ctx);
}

void log_rows_flush(log_ctx_t *ctx, u64 end_ms)
{
    for (auto &slot : g_rows)
        if (const log_output_t *row = slot.load(std::memory_order_acquire); row && row->flush)
            row->flush(ctx, end_ms);
}

void log_rows_exit(void)
{
    for (auto &slot : g_rows)
        if (const log_output_t *row = slot.load(std::memory_order_acquire); row && row->exit)
            row->exit();
}
