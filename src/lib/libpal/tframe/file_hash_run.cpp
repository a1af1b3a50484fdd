#include "libpal/tframe/file_hash_run.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "liblog/log.h"

namespace file_run
{

namespace
{

// How often a waiting caller looks at the stop flag.
constexpr i32 kWaitSlice = 50;

using clock = std::chrono::steady_clock;

} // namespace

Pump::~Pump()
{
    stop_.store(true);
    if (thread_) {
        // A one-byte block wakes the consumer at once; it sees the stop flag
        // before hashing. Only an idle consumer's queue may be cleared.
        if (!broken_) {
            mbuf_clear(mb_);
            if (mbuf_get_write_block(mb_))
                static_cast<void>(mbuf_alloc_unref(mb_, 1));
        }
        os_thread_wait_kill_exit(thread_, 1000, nullptr);
    }
    if (mb_)
        mbuf_exit(mb_);
    // The group goes first: freeing it waits for this pump's running tasks,
    // whoever owns the pool, so no task still points into the blocks below.
    if (group_)
        thread_pool_group_free(group_);
    if (own_pool_)
        thread_ctx_exit(pool_);
    if (mb2_)
        mbuf2_exit(mb2_);
}

u64 Pump::mem_need(u64 queue_bytes, u32 block_size, bool pool)
{
    if (block_size == 0)
        return 0;
    // The consumer thread's or the task group's record, locks and events.
    constexpr u64 fixed = 4096;
    if (!pool)
        return fixed + sizeof(mbuf_t) + std::max<u64>(queue_bytes, block_size);
    // As start_pool sizes the array: at least three bytes, whole blocks.
    const u64 blocks = (std::max<u64>(queue_bytes, 3) + block_size - 1) / block_size;
    return fixed + sizeof(mbuf2_t) + blocks * block_size +
           blocks * (sizeof(mbuf2_block_t) + thread_pool_task_bytes());
}

verr_t Pump::start_seq(u64 queue_bytes, const char *thread_name, const char *mbuf_fail_fmt)
{
    queue_bytes_ = queue_bytes;
    // The queue needs more than two bytes; a tiny one is served by the
    // single buffer as well.
    if (queue_bytes > 2)
        mb_ = mbuf_init(static_cast<u32>(queue_bytes), block_size_);
    if (mb_) {
        thread_name_ = thread_name;
        return VERR_OK;
    }
    if (queue_bytes > 2)
        LOGE(mbuf_fail_fmt, static_cast<int>(queue_bytes));
    return use_single();
}

verr_t Pump::use_single()
{
    if (mb_)
        mbuf_exit(mb_);
    mb_ = nullptr;
    try {
        single_.resize(block_size_);
    } catch (const std::bad_alloc &) {
        return VERR_NO_MEMORY;
    }
    return VERR_OK;
}

verr_t Pump::start_pool(u64 queue_bytes, thread_pool_t *pool, bool own_pool)
{
    queue_bytes_ = queue_bytes;
    pool_ = pool;
    own_pool_ = own_pool;
    group_ = thread_pool_group_new();
    // The array needs more than two bytes; extra blocks do no harm.
    mb2_ =
        group_ ? mbuf2_init(static_cast<u32>(std::max<u64>(queue_bytes, 3)), block_size_) : nullptr;
    if (!mb2_) {
        LOGE("mbuf_init(len=%d) failed\n", static_cast<int>(queue_bytes));
        return VERR_NO_MEMORY;
    }
    return VERR_OK;
}

u32 Pump::consumer(void *arg)
{
    auto *p = static_cast<Pump *>(arg);
    while (!p->stop_.load()) {
        u32 len = 0;
        u8 *block = mbuf_read_block_wait(p->mb_, &len, kWaitSlice);
        if (!block)
            continue;
        if (p->stop_.load())
            break;
        // read_idx is the block's place since the producer's clear.
        const u32 pos = p->mb_->read_idx;
        p->work_(p->owner_, block, len, pos);
        static_cast<void>(mbuf_read_done(p->mb_));
        if (len < p->block_size_)
            break;
    }
    return 0;
}

void Pump::task(void *arg)
{
    auto *b = static_cast<mbuf2_block_t *>(arg);
    auto *p = static_cast<Pump *>(b->ctx);
    p->work_(p->owner_, b->buf, b->len, b->pos);
}

int Pump::run(u64 off, u32 len, i32 timeout_ms, verror_t *err)
{
    if (broken_) {
        VERROR_SET(err, VERR_INVALID_STATE, "an earlier range did not finish in time");
        return -1;
    }
    if (len == 0) {
        VERROR_SET(err, VERR_EOF, nullptr);
        return -1;
    }
    return mb2_ ? run_pool(off, len, timeout_ms, err) : run_seq(off, len, timeout_ms, err);
}

int Pump::read_block(u8 *buf, u32 n, u64 off, verror_t *err)
{
    const int got = read_(owner_, buf, n, off, err);
    if (got != 0)
        return got < 0 ? -1 : got;
    // Nothing where the range says there is data.
    VERROR_SET(err, VERR_EOF, nullptr);
    return -1;
}

int Pump::run_seq(u64 off, u32 len, i32 timeout_ms, verror_t *err)
{
    if (mb_ && ended_) {
        // The consumer ended with the data; nothing would take these blocks.
        VERROR_SET(err, VERR_TIMEOUT, nullptr);
        return -1;
    }
    // One block has nothing to overlap with: it is hashed on this thread
    // (the consumer, if any, is idle between ranges), and a source that fits
    // in one block never costs a thread.
    const bool inline_only = !thread_ && len <= block_size_;
    if (mb_ && !thread_ && !inline_only) {
        thread_ = os_thread_init(thread_name_, &Pump::consumer, this, 0);
        if (!thread_ && use_single() != VERR_OK) {
            VERROR_SET(err, VERR_NO_MEMORY, nullptr);
            return -1;
        }
    }
    const bool queued = mb_ && !inline_only;
    if (mb_)
        mbuf_clear(mb_);
    int rc = 0;
    u32 committed = 0;
    for (u32 pos = 0, left = len; left > 0; ++pos) {
        const u32 n = std::min(block_size_, left);
        u8 *buf = mb_ ? mbuf_get_write_block(mb_) : single_.data();
        if (!buf) {
            VERROR_SET(err, VERR_GENERAL_FAILURE, "block queue full");
            rc = -1;
            break;
        }
        const int got = read_block(buf, n, off, err);
        if (got < 0) {
            rc = -1;
            break;
        }
        const u32 ulen = static_cast<u32>(got);
        if (queued) {
            static_cast<void>(mbuf_alloc_unref(mb_, ulen));
            ++committed;
        } else {
            work_(owner_, buf, ulen, pos);
        }
        off += ulen;
        left -= ulen;
        if (ulen < block_size_) {
            ended_ = mb_ != nullptr;
            break;
        }
    }
    if (!committed)
        return rc;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!mbuf_wait(mb_, kWaitSlice)) {
        if (stop_.load())
            return -1;
        if (clock::now() >= deadline) {
            broken_ = true;
            VERROR_SET(err, VERR_TIMEOUT, nullptr);
            return -1;
        }
    }
    return rc;
}

int Pump::run_pool(u64 off, u32 len, i32 timeout_ms, verror_t *err)
{
    if (thread_pool_group_pending(group_) != 0) {
        LOGE("thread_pool must empty");
        VERROR_SET(err, VERR_GENERAL_FAILURE, nullptr);
        return -1;
    }
    mbuf2_reset(mb2_);
    int rc = 0;
    for (u32 pos = 0, left = len; left > 0; ++pos) {
        if (mb2_->alloc_idx >= mb2_->max_idx) {
            LOGE("mbuf2_get_block failed\n");
            VERROR_SET(err, VERR_GENERAL_FAILURE, nullptr);
            rc = -1;
            break;
        }
        mbuf2_block_t *b = mbuf2_get_block(mb2_);
        const u32 n = std::min(block_size_, left);
        const int got = read_block(b->buf, n, off, err);
        if (got < 0) {
            rc = -1;
            break;
        }
        b->len = static_cast<u32>(got);
        b->pos = pos;
        b->ctx = this;
        // A pool that refuses the task still gets the block processed.
        if (thread_pool_submit(pool_, group_, &Pump::task, b) != 0)
            task(b);
        off += b->len;
        left -= b->len;
        if (b->len < block_size_)
            break;
    }
    if (thread_pool_group_wait(group_, timeout_ms) != 0) {
        // Blocks may still be in use: this pump takes no more ranges, and
        // its end waits for them.
        broken_ = true;
        thread_pool_group_cancel(group_);
        VERROR_SET(err, VERR_TIMEOUT, nullptr);
        return -1;
    }
    // A block whose task failed was not taken in: the range fails, as for
    // a block that could not be read.
    char why[192];
    if (const int st = thread_pool_group_failed(group_, why, sizeof(why)); st != 0) {
        (void)thread_pool_group_reset(group_);
        VERROR_SET(err, st, "%s", why);
        return -1;
    }
    return rc;
}

} // namespace file_run
