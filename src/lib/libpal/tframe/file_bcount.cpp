#include "libpal/tframe/file_bcount.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "liblog/log.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_flags.h"
#include "libpal/tframe/file_hash_run.h"

namespace
{

constexpr i32 kTimeout = 120000;

int default_read(void *f, void *buf, u32 len, u64 off)
{
    return os_file_pread(static_cast<os_file_t *>(f), buf, len, off);
}

// Exactly 256 fields of 1 to 16 hexadecimal digits.
bool parse_counts(const char *text, u64 (&counts)[256])
{
    if (!text)
        return false;
    std::string_view rest(text);
    for (u32 i = 0; i < 256; ++i) {
        const size_t comma = rest.find(',');
        const std::string_view f = rest.substr(0, comma);
        if ((comma == std::string_view::npos) != (i == 255) || f.empty() || f.size() > 16)
            return false;
        u64 v = 0;
        for (char ch : f) {
            const int d = ch >= '0' && ch <= '9'   ? ch - '0'
                          : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                          : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                                   : -1;
            if (d < 0)
                return false;
            v = v << 4 | static_cast<u64>(d);
        }
        counts[i] = v;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return true;
}

} // namespace

struct file_bcount_t {
    void *cb_ctx = nullptr;
    file_bcount_read_fn read = nullptr;
    file_bcount_error_fn error = nullptr;
    verror_t *err = nullptr;
    u32 block_size = 0;
    bool pool_mode = false;
    std::mutex mu; // guards counters
    u64 counters[256] = {};
    thread_pool_t *pool = nullptr; // until the pump takes it over
    std::unique_ptr<file_run::Pump> pump;

    ~file_bcount_t()
    {
        pump.reset();
        thread_ctx_exit(pool);
    }
};

namespace
{

int count_read(void *owner, u8 *buf, u32 len, u64 off, verror_t *err)
{
    auto *c = static_cast<file_bcount_t *>(owner);
    errno = 0;
    const int got = c->read(c->cb_ctx, buf, len, off);
    if (got < 0) {
        const int e = errno;
        if (c->read == default_read)
            VERROR_SET(err, os_verr_get(e), "%s", os_strerror(e));
        else if (c->error)
            c->error(c->cb_ctx, err);
        else
            VERROR_SET(err, VERR_READ_ERROR, nullptr);
    }
    return got;
}

// Counts without the lock, merges once per block.
void count_block(void *owner, const u8 *buf, u32 len, u32)
{
    auto *c = static_cast<file_bcount_t *>(owner);
    u64 local[256] = {};
    file_bcount_update(local, buf, len);
    std::lock_guard<std::mutex> g(c->mu);
    for (u32 i = 0; i < 256; ++i)
        c->counters[i] += local[i];
}

} // namespace

u64 file_bcount_mem_need(const file_bcount_param_t *param, u64 queue_bytes)
{
    if (param == nullptr)
        return 0;
    const u32 bs = param->block_size != 0 ? param->block_size : FILE_BCOUNT_BLOCK_DEFAULT;
    const u64 n = sizeof(file_bcount_t);
    return queue_bytes == 0 ? n
                            : n + file_run::Pump::mem_need(queue_bytes, bs, param->use_pool != 0);
}

file_bcount_t *file_bcount_open(const file_bcount_param_t *param, verror_t *err)
{
    pl_assert_msg(param != nullptr, "param!=NULL");
    if (param->block_size > FILE_BCOUNT_MAX_BLOCK) {
        VERROR_SET(err, VERR_INVALID_PARAMETER, "block size above %u", FILE_BCOUNT_MAX_BLOCK);
        return nullptr;
    }
    try {
        auto c = std::make_unique<file_bcount_t>();
        c->cb_ctx = param->cb_ctx;
        c->read = param->read ? param->read : default_read;
        c->error = param->error;
        c->err = err;
        c->block_size = param->block_size ? param->block_size : FILE_BCOUNT_BLOCK_DEFAULT;
        c->pool_mode = param->use_pool != 0;
        if (c->pool_mode) {
            thread_pool_param_t pp{0, "bcount_thread_pool", param->thread_option};
            c->pool = thread_pool_init(&pp);
            if (!c->pool) {
                LOGE("thread_pool_init failed\n");
                VERROR_SET(err, VERR_NO_MEMORY, nullptr);
                return nullptr;
            }
        }
        if (!parse_counts(param->text, c->counters))
            memset(c->counters, 0, sizeof(c->counters));
        return c.release();
    } catch (const std::bad_alloc &) {
        VERROR_SET(err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
}

int file_bcount_cal(file_bcount_t *ctx, u64 offset, u32 length)
{
    chk_assert_msg(ctx != nullptr, "ctx!=NULL", -1);
    if (length == 0) {
        VERROR_SET(ctx->err, VERR_EOF, nullptr);
        return -1;
    }
    const u64 bs = ctx->block_size;
    const u64 queue = (length + bs - 1) / bs * bs;
    if (!ctx->pump) {
        if (ctx->pool_mode && !ctx->pool) { // a first range that failed took it
            VERROR_SET(ctx->err, VERR_NO_MEMORY, nullptr);
            return -1;
        }
        if (queue > FILE_BCOUNT_MAX_QUEUE) {
            VERROR_SET(ctx->err, VERR_INVALID_PARAMETER, "range above %u bytes",
                       FILE_BCOUNT_MAX_QUEUE);
            return -1;
        }
        try {
            ctx->pump =
                std::make_unique<file_run::Pump>(ctx, count_read, count_block, ctx->block_size);
        } catch (const std::bad_alloc &) {
            VERROR_SET(ctx->err, VERR_NO_MEMORY, nullptr);
            return -1;
        }
        const verr_t rc =
            ctx->pool_mode ? ctx->pump->start_pool(queue, ctx->pool, true)
                           : ctx->pump->start_seq(queue, "bcount_cal", "mbuf_init(bs=%d) failed\n");
        ctx->pool = nullptr; // the pump owns it now
        if (rc != VERR_OK) {
            ctx->pump.reset();
            VERROR_SET(ctx->err, rc, nullptr);
            return -1;
        }
    } else if (queue > ctx->pump->queue_bytes()) {
        if (ctx->pool_mode)
            LOGE("alloc_wait_wctx failed\n");
        VERROR_SET(ctx->err, VERR_INVALID_PARAMETER, "range longer than the first");
        return -1;
    }
    const int rc = ctx->pump->run(offset, length, kTimeout, ctx->err);
    if (rc != 0 && ctx->err && ctx->err->code == VERR_TIMEOUT && ctx->pool_mode)
        LOGE("thread_pool_wait_idle timeout !!!");
    return rc;
}

int file_bcount_cal_thread_pool(file_bcount_t *ctx, u64 offset, u32 length)
{
    return file_bcount_cal(ctx, offset, length);
}

int file_bcount_get_ctx(file_bcount_t *ctx, char *out, u32 size)
{
    chk_assert_msg(ctx != nullptr && out != nullptr && size > 0, "ctx!=NULL && out!=NULL", -1);
    char text[FILE_BCOUNT_TEXT_SIZE];
    u32 n = 0;
    {
        std::lock_guard<std::mutex> g(ctx->mu);
        for (u32 i = 0; i < 256; ++i)
            n += static_cast<u32>(
                snprintf(text + n, sizeof(text) - n, "%" PRIx64 ",", ctx->counters[i]));
    }
    text[n - 1] = '\0'; // the last comma
    if (n > size) {
        out[0] = '\0';
        return -1;
    }
    memcpy(out, text, n);
    return 0;
}

int file_bcount_close(file_bcount_t *ctx)
{
    delete ctx;
    return 0;
}

void file_bcount_update(u64 counters[256], const void *data, u32 length)
{
    // Four tables so that runs of one byte value do not wait on each other's
    // increments; u32 holds any count of a u32 length.
    u32 t[4][256] = {};
    const u8 *p = static_cast<const u8 *>(data);
    u32 i = 0;
    for (; i + 32 <= length; i += 32) {
        for (u32 k = 0; k < 32; k += 4) {
            ++t[0][p[i + k]];
            ++t[1][p[i + k + 1]];
            ++t[2][p[i + k + 2]];
            ++t[3][p[i + k + 3]];
        }
    }
    for (; i < length; ++i)
        ++t[0][p[i]];
    for (u32 v = 0; v < 256; ++v)
        counters[v] += static_cast<u64>(t[0][v]) + t[1][v] + t[2][v] + t[3][v];
}

char *file_bcount_table(const file_bcount_hist_t *hist)
{
    chk_assert_msg(hist != nullptr, "hist!=NULL", nullptr);
    try {
        std::string s = "Hex\tDec\tChr\tNo\t%\n";
        char line[96];
        for (u32 v = 0; v < 256; ++v) {
            const double pct =
                hist->total ? 100.0 * static_cast<double>(hist->counts[v]) / hist->total : 0.0;
            snprintf(line, sizeof(line), "%02X\t%d\t%c\t%" PRIu64 "\t%0.2f%%\n", v,
                     static_cast<int>(v), v >= 32 && v <= 126 ? static_cast<char>(v) : '.',
                     hist->counts[v], pct);
            s += line;
        }
        char *out = static_cast<char *>(malloc(s.size() + 1));
        if (out)
            memcpy(out, s.c_str(), s.size() + 1);
        return out;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

char *file_bcount_table_from_text(const char *text)
{
    file_bcount_hist_t h{};
    if (!parse_counts(text, h.counts))
        return nullptr;
    for (u64 c : h.counts)
        h.total += c;
    return file_bcount_table(&h);
}

int file_bcount_stats(const char *text, file_bcount_hist_t *hist, file_bcount_stats_t *stats)
{
    chk_assert_msg(hist != nullptr && stats != nullptr, "hist!=NULL && stats!=NULL", -1);
    if (!parse_counts(text, hist->counts))
        return -1;
    hist->total = 0;
    for (u64 c : hist->counts)
        hist->total += c;
    const double total = static_cast<double>(hist->total);
    for (u32 v = 0; v < 256; ++v)
        stats->percent[v] = total > 0 ? 100.0 * static_cast<double>(hist->counts[v]) / total : 0;
    stats->minimum = stats->maximum = stats->percent[0];
    stats->maximum_nonzero = stats->percent[1];
    for (u32 v = 0; v < 256; ++v) {
        stats->minimum = std::min(stats->minimum, stats->percent[v]);
        stats->maximum = std::max(stats->maximum, stats->percent[v]);
        if (v > 0)
            stats->maximum_nonzero = std::max(stats->maximum_nonzero, stats->percent[v]);
    }
    return 0;
}

int file_bcount_file(const char *path, u32 step, file_bcount_hist_t *hist,
                     file_bcount_stats_t *stats)
{
    chk_assert_msg(path != nullptr && hist != nullptr && stats != nullptr, "path!=NULL", -1);
    if (step == 0 || step > FILE_BCOUNT_MAX_BLOCK)
        step = FILE_BCOUNT_BLOCK_DEFAULT;
    os_file_t *f = os_file_open(path, OS_PF_RO);
    if (!f)
        return -1;
    verror_t err{};
    file_bcount_param_t p{};
    p.cb_ctx = f;
    p.block_size = step;
    file_bcount_t *c = file_bcount_open(&p, &err);
    int rc = c ? 0 : -1;
    const u64 size = os_file_size(f);
    for (u64 off = 0; rc == 0 && off < size; off += step)
        rc = file_bcount_cal(c, off, static_cast<u32>(std::min<u64>(step, size - off)));
    if (rc == 0) {
        char text[FILE_BCOUNT_TEXT_SIZE];
        rc = file_bcount_get_ctx(c, text, sizeof(text));
        if (rc == 0)
            rc = file_bcount_stats(text, hist, stats);
        hist->total = size;
    }
    file_bcount_close(c);
    static_cast<void>(os_file_close(f));
    return rc;
}
