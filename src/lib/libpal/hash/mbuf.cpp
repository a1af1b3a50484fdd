#include "libpal/hash/mbuf.h"

#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"

namespace
{

// The descriptor table follows the handle in the same allocation.
static_assert(sizeof(mbuf2_t) % alignof(mbuf2_block_t) == 0);

// REQUIRES: the counter lock is held.
bool round_full(const mbuf_t *mb)
{
    return mb->write_idx >= mb->max_queue_size;
}

void mbuf_free_parts(mbuf_t *mb)
{
    pcond_free(mb->release_ev);
    pcond_free(mb->data_ev);
    mutex_free(mb->lock);
    os_free(mb->mem);
    os_free(mb);
}

} // namespace

mbuf_t *mbuf_init(u32 all_size, u32 block_size)
{
    chk_assert_msg(all_size > 2, "all_size>2", nullptr);
    chk_assert_msg(block_size > 0, "block_size>0", nullptr);
    const u32 max_queue_size = all_size / block_size;
    if (max_queue_size == 0) {
        LOGE("max_queue_size=%d <=0 error\n", static_cast<int>(max_queue_size));
        return nullptr;
    }
    auto *mb = static_cast<mbuf_t *>(os_malloc0(sizeof(mbuf_t)));
    if (!mb)
        return nullptr;
    mb->all_size = all_size;
    mb->block_size = block_size;
    mb->max_queue_size = max_queue_size;
    mb->mem = static_cast<u8 *>(os_malloc(all_size));
    mb->lock = mutex_malloc();
    mb->data_ev = pcond_new();
    mb->release_ev = pcond_new();
    if (!mb->mem || !mb->lock || !mb->data_ev || !mb->release_ev) {
        mbuf_free_parts(mb);
        return nullptr;
    }
    return mb;
}

int mbuf_exit(mbuf_t *mb)
{
    chk_assert_msg(mb != nullptr, "h!=NULL", -1);
    mbuf_free_parts(mb);
    return 0;
}

int mbuf_clear(mbuf_t *mb)
{
    chk_assert_msg(mb != nullptr, "h!=NULL", -1);
    pl_mutex_guard g(mb->lock);
    mb->read_idx = 0;
    mb->write_idx = 0;
    mb->used = 0;
    mb->short_block = nullptr;
    mb->short_len = 0;
    pcond_reset(mb->data_ev);
    pcond_reset(mb->release_ev);
    return 0;
}

u8 *mbuf_get_write_block(mbuf_t *mb)
{
    chk_assert_msg(mb != nullptr, "h!=NULL", nullptr);
    pl_mutex_guard g(mb->lock);
    if (round_full(mb))
        return nullptr;
    return mb->mem + static_cast<size_t>(mb->write_idx) * mb->block_size;
}

int mbuf_alloc_unref(mbuf_t *mb, u32 size)
{
    chk_assert_msg(mb != nullptr, "h!=NULL", -1);
    chk_assert_msg(size > 0 && size <= mb->block_size, "size>0 && size<=ctx->block_size", -1);
    {
        pl_mutex_guard g(mb->lock);
        // A commit past the round's last block would hand the consumer
        // memory beyond the queue.
        chk_assert_msg(mb->write_idx < mb->max_queue_size, "ctx->write_idx<ctx->max_queue_size",
                       -1);
        if (size < mb->block_size) {
            mb->short_block = mb->mem + static_cast<size_t>(mb->write_idx) * mb->block_size;
            mb->short_len = size;
        }
        mb->write_idx++;
        mb->used++;
    }
    pcond_signal(mb->data_ev);
    return 0;
}

int mbuf_write(mbuf_t *mb, const void *buf, u32 size)
{
    chk_assert_msg(mb != nullptr, "h!=NULL", -1);
    chk_assert_msg(buf != nullptr, "block!=NULL", -1);
    chk_assert_msg(size > 0 && size <= mb->block_size, "size>0 && size<=ctx->block_size", -1);
    u8 *block = mbuf_get_write_block(mb);
    if (!block)
        return -1;
    // Only the producer advances write_idx, so the block stays ours.
    memcpy(block, buf, size);
    return mbuf_alloc_unref(mb, size);
}

int mbuf_write_wait(mbuf_t *mb, const void *buf, u32 size, i32 timeout_ms)
{
    (void)timeout_ms;
    return mbuf_write(mb, buf, size);
}

int mbuf_is_full(mbuf_t *mb)
{
    chk_assert_msg(mb != nullptr, "h!=NULL", 0);
    pl_mutex_guard g(mb->lock);
    // A release frees no block within a round, so fullness is that of the
    // round, in agreement with mbuf_get_write_block().
    return round_full(mb) ? 1 : 0;
}

int mbuf_is_drained(mbuf_t *mb)
{
    chk_assert_msg(mb != nullptr, "h!=NULL", 0);
    pl_mutex_guard g(mb->lock);
    return mb->read_idx >= mb->write_idx ? 1 : 0;
}

int mbuf_wait(mbuf_t *mb, i32 timeout_ms)
{
    chk_assert_msg(mb != nullptr, "h!=NULL", 0);
    return pcond_wait_until(mb->release_ev, timeout_ms,
                            [mb] { return mbuf_is_drained(mb) != 0; }) == 0
               ? 1
               : 0;
}

u8 *mbuf_peek_block(mbuf_t *mb, u32 *len)
{
    chk_assert_msg(mb != nullptr, "h!=NULL", nullptr);
    pl_mutex_guard g(mb->lock);
    if (mb->read_idx >= mb->write_idx)
        return nullptr;
    u8 *block = mb->mem + static_cast<size_t>(mb->read_idx) * mb->block_size;
    if (len)
        *len = block == mb->short_block ? mb->short_len : mb->block_size;
    return block;
}

u8 *mbuf_read_block_wait(mbuf_t *mb, u32 *len, i32 timeout_ms)
{
    chk_assert_msg(mb != nullptr, "h!=NULL", nullptr);
    // Whether it came or not, the peek tells.
    static_cast<void>(pcond_wait_until(mb->data_ev, timeout_ms, [mb] {
        pl_mutex_guard g(mb->lock);
        return mb->read_idx < mb->write_idx;
    }));
    return mbuf_peek_block(mb, len);
}

int mbuf_read_done(mbuf_t *mb)
{
    chk_assert_msg(mb != nullptr, "h!=NULL", -1);
    {
        pl_mutex_guard g(mb->lock);
        // A release without a block would wrap `used` and let the producer
        // believe the queue empty.
        chk_assert_msg(mb->read_idx < mb->write_idx, "ctx->read_idx<ctx->write_idx", -1);
        mb->used--;
        mb->read_idx++;
    }
    pcond_signal(mb->release_ev);
    return 0;
}

int mbuf_read_wait(mbuf_t *mb, void *buf, u32 size, i32 timeout_ms)
{
    chk_assert_msg(mb != nullptr, "h!=NULL", -1);
    chk_assert_msg(buf != nullptr, "buf!=NULL", -1);
    chk_assert_msg(size >= mb->block_size, "len>=ctx->block_size", -1);
    u32 len = 0;
    const u8 *block = mbuf_read_block_wait(mb, &len, timeout_ms);
    if (!block)
        return 0;
    memcpy(buf, block, len);
    if (mbuf_read_done(mb) != 0)
        return -1;
    return static_cast<int>(len);
}

mbuf2_t *mbuf2_init(u32 all_size, u32 block_size)
{
    chk_assert_msg(all_size > 2, "all_size>2", nullptr);
    chk_assert_msg(block_size > 0, "block_size>0", nullptr);
    const u32 max_idx = all_size / block_size;
    if (max_idx == 0) {
        LOGE("max_queue_size=%d <=0 error\n", static_cast<int>(max_idx));
        return nullptr;
    }
    const u64 nblocks = (static_cast<u64>(all_size) + block_size - 1) / block_size;
    u32 mem_size, table_size, head_size;
    if (pl_mul_overflow(nblocks, block_size, &mem_size) ||
        pl_mul_overflow(nblocks, sizeof(mbuf2_block_t), &table_size) ||
        __builtin_add_overflow(table_size, sizeof(mbuf2_t), &head_size)) {
        LOGE("all_size=%u block_size=%u too large\n", all_size, block_size);
        return nullptr;
    }
    // The handle and its descriptor table share one allocation.
    auto *mb2 = static_cast<mbuf2_t *>(os_malloc0(head_size));
    if (!mb2)
        return nullptr;
    mb2->mem = static_cast<u8 *>(os_malloc(mem_size));
    if (!mb2->mem) {
        os_free(mb2);
        return nullptr;
    }
    mb2->block_size = block_size;
    mb2->max_idx = max_idx;
    mb2->blocks = reinterpret_cast<mbuf2_block_t *>(mb2 + 1);
    return mb2;
}

mbuf2_block_t *mbuf2_get_block(mbuf2_t *mb2)
{
    chk_assert_msg(mb2 != nullptr, "h!=NULL", nullptr);
    chk_assert_msg(mb2->alloc_idx < mb2->max_idx, "ctx->alloc_idx<ctx->max_idx", nullptr);
    mbuf2_block_t *d = &mb2->blocks[mb2->alloc_idx];
    *d = mbuf2_block_t{};
    d->buf = mb2->mem + static_cast<size_t>(mb2->alloc_idx) * mb2->block_size;
    mb2->alloc_idx++;
    return d;
}

int mbuf2_reset(mbuf2_t *mb2)
{
    chk_assert_msg(mb2 != nullptr, "h!=NULL", -1);
    mb2->alloc_idx = 0;
    return 0;
}

int mbuf2_exit(mbuf2_t *mb2)
{
    chk_assert_msg(mb2 != nullptr, "h!=NULL", -1);
    os_free(mb2->mem);
    os_free(mb2);
    return 0;
}
