// The binary log records pass through these rings, so they log under "bsv".
#undef KP_LOG_TAG
#define KP_LOG_TAG "bsv"

#include "libpal/memory/rbuf.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_sync.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"

struct rbuf_t {
    u32 all_size;
    u32 BlockSize; // block_size plus the length prefix
    u32 MaxQueueSize;
    u8 *mem;
    u64 read_idx;  // blocks taken since creation
    u64 write_idx; // blocks written since creation
    u64 write_bytes;
    u64 writes;
    u64 read_bytes;
    u64 reads;
    u64 drop_bytes;
    u64 drops;
    std::atomic<u32> queued; // payload bytes in the ring; readers test it without the mutex
    mutex_t *mutex;
    pcond_t *read_ev;
    pcond_t *write_ev;
    u8 wide;
    u32 bs_byte;
};

namespace
{

enum { MODE_BLOCKS = 0, MODE_ONE = 1, MODE_CB = 2, MODE_PAYLOADS = 3 };

u8 *block_at(const rbuf_t *rb, u64 idx)
{
    return rb->mem + static_cast<u64>(rb->BlockSize) * (idx % rb->MaxQueueSize);
}

// Prefixes sit at any byte offset: copy, never cast.
u32 get_len(const rbuf_t *rb, const u8 *blk)
{
    if (rb->wide) {
        u32 v;
        memcpy(&v, blk, sizeof(v));
        return v;
    }
    u16 v;
    memcpy(&v, blk, sizeof(v));
    return v;
}

void put_len(const rbuf_t *rb, u8 *blk, u32 len)
{
    if (rb->wide) {
        memcpy(blk, &len, sizeof(len));
        return;
    }
    const u16 v = static_cast<u16>(len);
    memcpy(blk, &v, sizeof(v));
}

void rbuf_free_parts(rbuf_t *rb)
{
    pcond_free(rb->write_ev);
    pcond_free(rb->read_ev);
    mutex_free(rb->mutex);
    os_free(rb->mem);
    rb->~rbuf_t();
    os_free(rb);
}

} // namespace

rbuf_t *rbuf_init(u32 all_size, u32 block_size)
{
    chk_assert_msg(all_size > 2, "all_size>2", nullptr);
    chk_assert_msg(block_size > 2, "block_size>2 && block_size<=UINT16_MAX", nullptr);
    const u32 bs_byte = block_size > UINT16_MAX ? 4 : 2;
    // In 64 bits: block_size + prefix may not fit 32.
    const u64 max_queue = all_size / (static_cast<u64>(block_size) + bs_byte);
    if (max_queue < 2) {
        LOGE("MaxQueueSize=%d <2 error\n", static_cast<int>(max_queue));
        return nullptr;
    }

    void *mem = os_malloc(sizeof(rbuf_t));
    if (mem == nullptr)
        return nullptr;
    auto *rb = new (mem) rbuf_t{};
    rb->all_size = all_size;
    rb->BlockSize = block_size + bs_byte;
    rb->MaxQueueSize = static_cast<u32>(max_queue);
    rb->wide = bs_byte == 4 ? 1 : 0;
    rb->bs_byte = bs_byte;
    rb->mem = static_cast<u8 *>(os_malloc(all_size));
    rb->mutex = mutex_malloc();
    rb->read_ev = pcond_new();
    rb->write_ev = pcond_new();
    if (rb->mem == nullptr || rb->mutex == nullptr || rb->read_ev == nullptr ||
        rb->write_ev == nullptr) {
        rbuf_free_parts(rb);
        return nullptr;
    }
    return rb;
}

int rbuf_exit(rbuf_t *h)
{
    chk_assert_msg(h != nullptr, "h!=NULL", -1);
    rbuf_free_parts(h);
    return 0;
}

void *rbuf_alloc_lock(rbuf_t *h, u32 size)
{
    chk_assert_msg(h != nullptr, "h!=NULL", nullptr);
    const rbuf_t *ctx = h;
    chk_assert_msg(size > 0 && size <= ctx->BlockSize - ctx->bs_byte,
                   "size>0 && size<=ctx->BlockSize-ctx->bs_byte", nullptr);

    // Held until the caller's rbuf_unlock, so no scope guard here.
    mutex_lock(h->mutex);
    if (h->write_idx - h->read_idx >= h->MaxQueueSize) {
        // Full: the oldest block goes, and its bytes leave `queued` with it,
        // or readers would see data that is no longer there and never wait.
        const u32 old = get_len(h, block_at(h, h->read_idx));
        h->read_idx++;
        h->drops++;
        h->drop_bytes += old;
        h->queued.fetch_sub(old);
    }
    u8 *blk = block_at(h, h->write_idx);
    h->write_idx++;
    put_len(h, blk, size);
    h->write_bytes += size;
    h->writes++;
    // Counted here, not by the caller, so a direct user of rbuf_alloc_lock
    // keeps `queued` right as well; readers take the mutex before they look.
    h->queued.fetch_add(size);
    return blk + h->bs_byte;
}

int rbuf_unlock(rbuf_t *rb)
{
    if (rb == nullptr)
        return -1;
    mutex_unlock(rb->mutex);
    pcond_signal(rb->read_ev);
    return 0;
}

int rbuf_write(rbuf_t *rb, const void *data, u32 len)
{
    const void *block = data;
    chk_assert_msg(block != nullptr, "block!=NULL", -1);
    void *p = rbuf_alloc_lock(rb, len);
    if (p == nullptr)
        return -1;
    memcpy(p, data, len);
    rbuf_unlock(rb);
    return 0;
}

int rbuf_write_wait(rbuf_t *rb, const void *data, u32 len, i32 timeout_ms)
{
    // Refuse what rbuf_write would refuse before waiting for room.
    const void *block = data;
    chk_assert_msg(block != nullptr, "block!=NULL", -1);
    chk_assert_msg(rb != nullptr, "h!=NULL", -1);
    const rbuf_t *ctx = rb;
    chk_assert_msg(len > 0 && len <= ctx->BlockSize - ctx->bs_byte,
                   "size>0 && size<=ctx->BlockSize-ctx->bs_byte", -1);
    bool waited = false;
    const int r = pcond_wait_until(rb->write_ev, timeout_ms, [rb, &waited] {
        const bool room = rbuf_is_full(rb) == 0;
        waited = waited || !room;
        return room;
    });
    if (r < 0)
        return r;
    const int w = rbuf_write(rb, data, len);
    // One read wakes one writer; pass what room is left to the next one.
    if (waited && rbuf_is_full(rb) == 0)
        pcond_signal(rb->write_ev);
    return w;
}

namespace
{

int rbuf_read_imp(rbuf_t *h, void *buf, u32 len, int mode, i32 timeout_ms, rbuf_read_fn cb)
{
    chk_assert_msg(h != nullptr, "h!=NULL", -1);
    const rbuf_t *ctx = h;
    if (mode == MODE_CB) {
        chk_assert_msg(cb != nullptr, "cb!=NULL", -1);
    } else {
        chk_assert_msg(buf != nullptr, "buf!=NULL", -1);
        if (mode == MODE_BLOCKS)
            chk_assert_msg(len >= ctx->BlockSize, "len>=ctx->BlockSize", -1);
        else
            chk_assert_msg(static_cast<u64>(len) + ctx->bs_byte >= ctx->BlockSize,
                           "len+ctx->bs_byte>=ctx->BlockSize", -1);
        if (pcond_wait_until(h->read_ev, timeout_ms, [h] { return h->queued.load() != 0; }) != 0)
            return 0;
    }

    // The result is an int: never copy more than it can count.
    u32 left = len > INT_MAX ? INT_MAX : len;
    u8 *out = static_cast<u8 *>(buf);
    u32 copied = 0;

    pl_mutex_guard g(h->mutex);
    h->reads++;
    while (h->read_idx < h->write_idx) {
        if (mode == MODE_BLOCKS && left < h->BlockSize)
            break;
        if ((mode == MODE_ONE || mode == MODE_PAYLOADS) &&
            static_cast<u64>(left) + h->bs_byte < h->BlockSize)
            break;
        const u8 *blk = block_at(h, h->read_idx);
        h->read_idx++;
        const u32 n = get_len(h, blk);
        h->read_bytes += n;
        if (mode == MODE_BLOCKS) {
            memcpy(out + copied, blk, n + h->bs_byte);
            copied += n + h->bs_byte;
            left -= n + h->bs_byte;
        } else if (mode == MODE_CB) {
            cb(const_cast<u8 *>(blk) + h->bs_byte, n);
        } else {
            memcpy(out + copied, blk + h->bs_byte, n);
            copied += n;
            left -= n;
        }
        h->queued.fetch_sub(n);
        if (mode == MODE_ONE)
            break;
    }
    g.unlock(); // a woken writer should find the mutex free
    pcond_signal(h->write_ev);
    return static_cast<int>(copied);
}

} // namespace

int rbuf_read(rbuf_t *rb, void *buf, u32 len)
{
    return rbuf_read_imp(rb, buf, len, MODE_ONE, 0, nullptr);
}

int rbuf_read_wait(rbuf_t *rb, void *buf, u32 len, i32 timeout_ms)
{
    return rbuf_read_imp(rb, buf, len, MODE_ONE, timeout_ms, nullptr);
}

int rbuf_mread(rbuf_t *rb, void *buf, u32 len)
{
    return rbuf_read_imp(rb, buf, len, MODE_PAYLOADS, 0, nullptr);
}

int rbuf_mread_wait(rbuf_t *rb, void *buf, u32 len, i32 timeout_ms)
{
    return rbuf_read_imp(rb, buf, len, MODE_PAYLOADS, timeout_ms, nullptr);
}

int rbuf_read_blocks(rbuf_t *rb, void *buf, u32 len)
{
    return rbuf_read_imp(rb, buf, len, MODE_BLOCKS, 0, nullptr);
}

int rbuf_read_cb(rbuf_t *rb, rbuf_read_fn cb)
{
    const int r = rbuf_read_imp(rb, nullptr, 0, MODE_CB, 0, cb);
    return r < 0 ? r : 0;
}

void *rbuf_blocks_next(rbuf_blocks_cursor_t *cur, u32 *len)
{
    if (cur == nullptr || cur->buf == nullptr)
        return nullptr;
    // The buffer is the caller's: bound every prefix by what was filled.
    const u64 off = cur->off;
    if (off + sizeof(u16) > cur->len)
        return nullptr;
    u8 *p = static_cast<u8 *>(cur->buf) + off;
    u16 n;
    memcpy(&n, p, sizeof(n));
    if (off + sizeof(u16) + n > cur->len)
        return nullptr;
    cur->off = static_cast<u32>(off + sizeof(u16) + n);
    if (len != nullptr)
        *len = n;
    return p + sizeof(u16);
}

int rbuf_clear(rbuf_t *h)
{
    chk_assert_msg(h != nullptr, "h!=NULL", -1);
    pl_mutex_guard g(h->mutex);
    h->read_idx = 0;
    h->write_idx = 0;
    h->write_bytes = 0;
    h->writes = 0;
    h->read_bytes = 0;
    h->reads = 0;
    h->drop_bytes = 0;
    h->drops = 0;
    h->queued.store(0);
    pcond_reset(h->read_ev);
    pcond_reset(h->write_ev);
    return 0;
}

int rbuf_is_full(rbuf_t *rb)
{
    if (rb == nullptr)
        return 0;
    pl_mutex_guard g(rb->mutex);
    return (rb->write_idx - rb->read_idx) + 1 >= rb->MaxQueueSize ? 1 : 0;
}

int rbuf_is_empty(rbuf_t *rb)
{
    if (rb == nullptr)
        return 1;
    pl_mutex_guard g(rb->mutex);
    return rb->read_idx >= rb->write_idx ? 1 : 0;
}

u32 rbuf_queued_bytes(rbuf_t *rb)
{
    return rb == nullptr ? 0 : rb->queued.load();
}

int rbuf_has_drops(rbuf_t *rb)
{
    if (rb == nullptr)
        return 0;
    return rbuf_get_drop_count(rb) != 0 ? 1 : 0;
}

u64 rbuf_get_drop_count(rbuf_t *h)
{
    chk_assert_msg(h != nullptr, "h!=NULL", 0);
    pl_mutex_guard g(h->mutex);
    return h->drops;
}

int rbuf_get_stat(rbuf_t *rb, rbuf_stat_t *out)
{
    if (rb == nullptr || out == nullptr)
        return -1;
    pl_mutex_guard g(rb->mutex);
    out->write_bytes = rb->write_bytes;
    out->read_bytes = rb->read_bytes;
    out->drop_bytes = rb->drop_bytes;
    out->writes = rb->writes;
    out->reads = rb->reads;
    out->drops = rb->drops;
    return 0;
}
