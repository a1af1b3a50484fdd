// The output table and the console row.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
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

// Writes all of iov with as few calls as the descriptor allows: one, unless
// the kernel takes a part. A descriptor that would block (a non-blocking
// standard error) or fails loses the rest of the line.
void write_all(int fd, struct iovec *iov, int n)
{
    while (n > 0) {
        ssize_t w = writev(fd, iov, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        while (n > 0 && size_t(w) >= iov->iov_len) {
            w -= ssize_t(iov->iov_len);
            iov++;
            n--;
        }
        if (n > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + w;
            iov->iov_len -= size_t(w);
        }
    }
}

void console_write(log_ctx_t *ctx, const log_line_t *ln)
{
    if (!ctx->shell_on.load(std::memory_order_relaxed) ||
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
    write_all(STDERR_FILENO, iov, n);
}

const log_output_t k_console = {"console", console_write, nullptr, nullptr, nullptr};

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

void log_rows_exit(void)
{
    for (auto &slot : g_rows)
        if (const log_output_t *row = slot.load(std::memory_order_acquire); row && row->exit)
            row->exit();
}
