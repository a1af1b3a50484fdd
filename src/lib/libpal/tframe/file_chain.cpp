// Chain serving and the chain engine.
#include "libpal/tframe/file_chain.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "liblog/log.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/hash/mem_diff.h"

namespace
{

// Results are ints: the reply room counts only up to INT32_MAX.
u64 room_of(u32 size)
{
    return size > INT32_MAX ? u64{INT32_MAX} : u64{size};
}

u64 item_offset(u64 base, i32 disp)
{
    return base + static_cast<u64>(static_cast<i64>(disp));
}

int bad_length(verror_t *err, u32 len)
{
    LOGE("lbs=%d <8", static_cast<int>(len));
    if (err != nullptr)
        VERROR_SET(err, VERR_GENERAL_FAILURE, "invalid param lbs=%d <8", static_cast<int>(len));
    return -1;
}

int no_room(verror_t *err, u32 len)
{
    LOGE("len=%d error: Data may be incorrect", static_cast<int>(len));
    if (err != nullptr)
        VERROR_SET(err, VERR_GENERAL_FAILURE, "Data may be incorrect");
    return -1;
}

int io_failed(void *ctx, const file_chain_ops_t *ops, verror_t *err)
{
    if (ops->error != nullptr && err != nullptr)
        ops->error(ctx, err);
    return -1;
}

// A positional function that claims more bytes than it was asked for.
int too_many(verror_t *err, int got, u32 len)
{
    LOGE("ret=%d > len=%u error: Data may be incorrect", got, len);
    if (err != nullptr)
        VERROR_SET(err, VERR_GENERAL_FAILURE, "Data may be incorrect");
    return -1;
}

} // namespace

int file_chain_cpread_buf(void *ctx, const file_chain_ops_t *ops, const void *req, u32 req_len,
                          void *reply, u32 reply_size, verror_t *err)
{
    if (req == nullptr || req_len < FILE_CHAIN_HEAD_SIZE)
        return bad_length(err, req_len);
    if (ops != nullptr && ops->pread == nullptr)
        return bad_length(err, req_len);
    const u8 *in = static_cast<const u8 *>(req);
    u8 *out = static_cast<u8 *>(reply);
    const u64 room = out != nullptr ? room_of(reply_size) : 0;
    const u64 base = pl_get_le64(in);
    u32 pos = FILE_CHAIN_HEAD_SIZE;
    u64 used = 0;
    while (pos < req_len) {
        const u32 left = req_len - pos;
        if (left < FILE_CHAIN_ITEM_SIZE)
            return bad_length(err, left);
        const i32 disp = static_cast<i32>(pl_get_le32(in + pos));
        const u32 len = pl_get_le32(in + pos + 4);
        pos += FILE_CHAIN_ITEM_SIZE;
        // 64-bit: a length near 4 GiB must not wrap past the check.
        if (used + 4 + len > room)
            return no_room(err, len);
        u8 *data = out + used + 4;
        if (ops == nullptr) {
            // Size only: the space is reserved, and holds no stale bytes.
            memset(data, 0, len);
            pl_put_le32(out + used, len);
            used += 4 + u64{len};
            continue;
        }
        int got = 0;
        if (len != 0) {
            got = ops->pread(ctx, data, len, item_offset(base, disp));
            if (got < 0)
                return io_failed(ctx, ops, err);
            if (static_cast<u32>(got) > len)
                return too_many(err, got, len);
        }
        pl_put_le32(out + used, static_cast<u32>(got));
        used += 4 + static_cast<u64>(got);
        if (static_cast<u32>(got) < len)
            break;
    }
    return static_cast<int>(used);
}

int file_chain_cpwrite_buf(void *ctx, const file_chain_ops_t *ops, const void *req, u32 req_len,
                           void *results, u32 results_size, verror_t *err)
{
    if (req == nullptr || req_len < FILE_CHAIN_HEAD_SIZE)
        return bad_length(err, req_len);
    if (ops != nullptr && ops->pwrite == nullptr)
        return bad_length(err, req_len);
    const u8 *in = static_cast<const u8 *>(req);
    u8 *out = static_cast<u8 *>(results);
    const u64 room = out != nullptr ? room_of(results_size) : 0;

    // The whole request is checked before anything is written, so that a
    // malformed one changes nothing.
    u32 pos = FILE_CHAIN_HEAD_SIZE;
    u64 need = 0;
    while (pos < req_len) {
        const u32 left = req_len - pos;
        if (left < FILE_CHAIN_ITEM_SIZE)
            return bad_length(err, left);
        const u32 len = pl_get_le32(in + pos + 4);
        pos += FILE_CHAIN_ITEM_SIZE;
        if (len > req_len - pos) {
            LOGE("len=%u error: item data runs past the end of the request (%u bytes left)", len,
                 req_len - pos);
            if (err != nullptr)
                VERROR_SET(err, VERR_GENERAL_FAILURE,
                           "invalid param len=%u: past the end of the request", len);
            return -1;
        }
        pos += len;
        need += 4;
        if (need > room)
            return no_room(err, results_size);
    }

    const u64 base = pl_get_le64(in);
    pos = FILE_CHAIN_HEAD_SIZE;
    u64 used = 0;
    while (pos < req_len) {
        const i32 disp = static_cast<i32>(pl_get_le32(in + pos));
        const u32 len = pl_get_le32(in + pos + 4);
        pos += FILE_CHAIN_ITEM_SIZE;
        const u8 *data = in + pos;
        pos += len;
        int put = static_cast<int>(len);
        if (ops != nullptr && len != 0) {
            put = ops->pwrite(ctx, data, len, item_offset(base, disp));
            if (put < 0)
                return io_failed(ctx, ops, err);
            if (static_cast<u32>(put) > len)
                return too_many(err, put, len);
        }
        pl_put_le32(out + used, static_cast<u32>(put));
        used += 4;
        if (static_cast<u32>(put) < len)
            break;
    }
    return static_cast<int>(used);
}

// ---- The chain engine ----

namespace
{

void item_free(file_chain_item_t *it)
{
    if (it != nullptr) {
        free(it->buf);
        free(it);
    }
}

void items_free(file_chain_buf_t *cb)
{
    if (cb == nullptr || cb->items == nullptr)
        return;
    for (u32 i = 0; i < cb->items->count; ++i)
        item_free(static_cast<file_chain_item_t *>(cb->items->data[i]));
    ptr_array_free(cb->items);
    cb->items = nullptr;
}

void buf_free(file_chain_buf_t *cb)
{
    if (cb == nullptr)
        return;
    items_free(cb);
    free(cb->req);
    free(cb->reply);
    free(cb);
}

file_chain_buf_t *buf_new(u32 block_size)
{
    file_chain_buf_t *cb = static_cast<file_chain_buf_t *>(calloc(1, sizeof(file_chain_buf_t)));
    if (cb == nullptr)
        return nullptr;
    cb->req = static_cast<u8 *>(malloc(block_size));
    cb->reply = static_cast<u8 *>(malloc(block_size));
    cb->items = ptr_array_new(0);
    if (cb->req == nullptr || cb->reply == nullptr || cb->items == nullptr) {
        buf_free(cb);
        return nullptr;
    }
    return cb;
}

void counters_clear(file_chain_buf_t *cb)
{
    if (cb == nullptr)
        return;
    cb->base = 0;
    cb->reply_expect = 0;
    cb->req_len = 0;
    cb->first = 0;
    cb->count = 0;
    cb->err_op = nullptr;
    cb->err_offset = 0;
    cb->err_read = 0;
    cb->run_read = 0;
    cb->run_written = 0;
    cb->read_asked = 0;
    cb->read_done = 0;
    cb->write_asked = 0;
    cb->write_done = 0;
}

void request_clear(file_chain_buf_t *cb)
{
    cb->req_len = 0;
    cb->count = 0;
    cb->reply_expect = 0;
}

file_chain_item_t *item_at(file_chain_buf_t *cb, u32 i)
{
    return static_cast<file_chain_item_t *>(cb->items->data[i]);
}

int cmp_len(const void *a, const void *b)
{
    const auto *x = *static_cast<file_chain_item_t *const *>(a);
    const auto *y = *static_cast<file_chain_item_t *const *>(b);
    return x->len < y->len ? -1 : (x->len > y->len ? 1 : 0);
}

int cmp_off(const void *a, const void *b)
{
    const auto *x = *static_cast<file_chain_item_t *const *>(a);
    const auto *y = *static_cast<file_chain_item_t *const *>(b);
    return x->off < y->off ? -1 : (x->off > y->off ? 1 : 0);
}

int push_item(file_chain_buf_t *cb, i32 off, u32 len)
{
    auto *it = static_cast<file_chain_item_t *>(calloc(1, sizeof(file_chain_item_t)));
    if (it == nullptr)
        return -1;
    it->off = off;
    it->len = len;
    it->buf = static_cast<u8 *>(calloc(1, len));
    if (it->buf == nullptr || ptr_array_push(cb->items, it) != 0) {
        item_free(it);
        return -1;
    }
    return 0;
}

int flush_pending(file_chain_opts_t *opts)
{
    if (opts->pend_len == 0)
        return 0;
    const i32 off = opts->pend_off;
    const u32 len = opts->pend_len;
    opts->pend_len = 0;
    if (push_item(opts->rd, off, len) != 0)
        return -1;
    if (opts->verify != 0 && opts->vf != nullptr && push_item(opts->vf, off, len) != 0)
        return -1;
    return 0;
}

int run_failed(file_chain_opts_t *opts)
{
    return opts->error_code != 0 ? opts->error_code : -1;
}

void report(file_chain_opts_t *opts, file_chain_buf_t *cb, const char *op, u64 offset, u32 read)
{
    cb->err_op = op;
    cb->err_offset = offset;
    cb->err_read = read;
    if (opts->error != nullptr)
        opts->error(opts, cb);
}

bool stop_asked(file_chain_opts_t *opts, file_chain_buf_t *cb)
{
    if (opts->stop == nullptr)
        return false;
    const int s = opts->stop(opts, cb);
    if (s != 0)
        opts->stop_status = s;
    return s != 0;
}

// Moves one item in pieces of at most block_size. 0 done, 1 stopped, -1 failed.
int single(void *ctx, file_chain_opts_t *opts, file_chain_buf_t *cb, file_chain_item_t *it,
           bool read)
{
    u32 pos = 0;
    while (pos < it->len) {
        const u32 piece = it->len - pos < opts->block_size ? it->len - pos : opts->block_size;
        const u64 off = item_offset(cb->base, it->off) + pos;
        int got = static_cast<int>(piece);
        if (read) {
            cb->read_asked += piece;
            if (opts->dry_run == 0)
                got = opts->pread != nullptr ? opts->pread(ctx, it->buf + pos, piece, off) : -1;
        } else {
            cb->write_asked += piece;
            if (opts->dry_run == 0)
                got = opts->pwrite != nullptr ? opts->pwrite(ctx, it->buf + pos, piece, off) : -1;
        }
        if (got < 0 || static_cast<u32>(got) > piece) {
            report(opts, cb, read ? "pread" : "pwrite", off, read ? 1 : 0);
            return -1;
        }
        pos += static_cast<u32>(got);
        if (read) {
            it->rlen = pos;
            cb->run_read += static_cast<u32>(got);
            cb->read_done += static_cast<u32>(got);
        } else {
            it->wlen = pos;
            cb->run_written += static_cast<u32>(got);
            cb->write_done += static_cast<u32>(got);
        }
        if (static_cast<u32>(got) < piece)
            break;
        pl_speed_limit_wait(&opts->sl, static_cast<u32>(got));
        if (pos < it->len && stop_asked(opts, cb))
            return 1;
    }
    return 0;
}

void run_start(void *ctx, file_chain_opts_t *opts, file_chain_buf_t *cb, u64 base)
{
    cb->base = base;
    cb->ctx = ctx;
    cb->run_read = 0;
    cb->run_written = 0;
    cb->first = 0;
    request_clear(cb);
    pl_speed_limit_init(&opts->sl,
                        opts->rate > INT32_MAX ? INT32_MAX : static_cast<i32>(opts->rate));
}

int run(void *ctx, file_chain_opts_t *opts, file_chain_buf_t *cb, u64 base, u32 *done, bool read);

} // namespace

int file_chain_init(file_chain_opts_t *opts)
{
    if (opts == nullptr)
        return -1;
    if (opts->block_size < FILE_CHAIN_BLOCK_MIN || opts->block_size > FILE_CHAIN_BLOCK_MAX) {
        LOGE("block_size=%u error: out of range [%u, %u]", opts->block_size, FILE_CHAIN_BLOCK_MIN,
             FILE_CHAIN_BLOCK_MAX);
        return -1;
    }
    opts->rd = buf_new(opts->block_size);
    opts->vf = opts->verify != 0 ? buf_new(opts->block_size) : nullptr;
    if (opts->rd == nullptr || (opts->verify != 0 && opts->vf == nullptr)) {
        file_chain_exit(opts);
        return -1;
    }
    opts->stop_status = 0;
    opts->error_code = 0;
    opts->pend_off = 0;
    opts->pend_len = 0;
    return 0;
}

int file_chain_exit(file_chain_opts_t *opts)
{
    if (opts == nullptr)
        return 0;
    buf_free(opts->rd);
    buf_free(opts->vf);
    opts->rd = nullptr;
    opts->vf = nullptr;
    return 0;
}

int file_chain_clear(file_chain_opts_t *opts)
{
    if (opts == nullptr)
        return 0;
    items_free(opts->rd);
    items_free(opts->vf);
    return 0;
}

int file_chain_reset(file_chain_opts_t *opts)
{
    if (opts == nullptr || opts->rd == nullptr)
        return -1;
    file_chain_clear(opts);
    opts->stop_status = 0;
    opts->error_code = 0;
    opts->pend_off = 0;
    opts->pend_len = 0;
    for (file_chain_buf_t *cb : {opts->rd, opts->vf}) {
        if (cb == nullptr)
            continue;
        counters_clear(cb);
        cb->items = ptr_array_new(0);
        if (cb->items == nullptr)
            return -1;
    }
    return 0;
}

int file_chain_add(file_chain_opts_t *opts, i32 off, u32 len)
{
    if (opts == nullptr || opts->rd == nullptr || opts->rd->items == nullptr ||
        (opts->verify != 0 && (opts->vf == nullptr || opts->vf->items == nullptr)))
        return -1;
    if (len == 0) {
        if (flush_pending(opts) != 0)
            return -1;
        ptr_array_sort_cmp(opts->rd->items, cmp_len);
        if (opts->vf != nullptr && opts->vf->items != nullptr)
            ptr_array_sort_cmp(opts->vf->items, cmp_len);
        return 0;
    }
    // Extends the pending range when it ends where this one starts and the
    // sum still fits one item.
    if (opts->pend_len != 0 &&
        static_cast<i64>(opts->pend_off) + opts->pend_len == static_cast<i64>(off) &&
        u64{opts->pend_len} + len <= UINT32_MAX) {
        opts->pend_len += len;
        return 0;
    }
    if (flush_pending(opts) != 0)
        return -1;
    opts->pend_off = off;
    opts->pend_len = len;
    return 0;
}

int file_chain_pread(void *ctx, file_chain_opts_t *opts, u64 base, u32 *done)
{
    if (opts == nullptr || opts->rd == nullptr || opts->rd->items == nullptr)
        return -1;
    return run(ctx, opts, opts->rd, base, done, true);
}

int file_chain_pread2(void *ctx, file_chain_opts_t *opts, u64 base, u32 *done)
{
    if (opts == nullptr || opts->vf == nullptr || opts->vf->items == nullptr)
        return -1;
    return run(ctx, opts, opts->vf, base, done, true);
}

namespace
{

// Sends the current request (read or write) and takes the reply apart. The
// reply is outside input: every length is checked against the reply, the
// request and the item it fills.
int exchange(void *ctx, file_chain_opts_t *opts, file_chain_buf_t *cb, bool read)
{
    if (cb->count == 0) {
        request_clear(cb);
        return 0;
    }
    const u32 count = cb->count;
    const u32 bs = opts->block_size;
    int r;
    if (read) {
        cb->read_asked += cb->reply_expect - 4 * u64{count};
        if (opts->dry_run != 0)
            r = file_chain_cpread_buf(nullptr, nullptr, cb->req, cb->req_len, cb->reply, bs,
                                      nullptr);
        else
            r = opts->cpread != nullptr ? opts->cpread(ctx, cb->req, cb->req_len, cb->reply, bs)
                                        : -1;
    } else {
        cb->write_asked += cb->req_len - FILE_CHAIN_HEAD_SIZE - u64{FILE_CHAIN_ITEM_SIZE} * count;
        if (opts->dry_run != 0)
            r = file_chain_cpwrite_buf(nullptr, nullptr, cb->req, cb->req_len, cb->reply, bs,
                                       nullptr);
        else
            r = opts->cpwrite != nullptr ? opts->cpwrite(ctx, cb->req, cb->req_len, cb->reply, bs)
                                         : -1;
    }
    request_clear(cb);
    if (r < 0) {
        report(opts, cb, read ? "cpread" : "cpwrite", cb->base, read ? 1 : 0);
        return -1;
    }
    const u32 blen = static_cast<u32>(r);
    if (blen > bs) {
        LOGE("blen=%d error: Too much Data", r);
        return -1;
    }
    u32 pos = 0;
    for (u32 k = 0; pos < blen; ++k) {
        if (blen - pos < 4) {
            LOGE("blen=%d error: Not Enough Data", static_cast<int>(blen - pos));
            return -1;
        }
        if (k >= count) {
            LOGE("idx=%d error: Too much Data", static_cast<int>(k));
            return -1;
        }
        const u32 n = pl_get_le32(cb->reply + pos);
        pos += 4;
        file_chain_item_t *it = item_at(cb, cb->first + k);
        if (n > it->len || (read && n > blen - pos)) {
            LOGE("len=%d error: Data may be incorrect or incomplete", static_cast<int>(n));
            return -1;
        }
        if (read) {
            memcpy(it->buf, cb->reply + pos, n);
            it->rlen = n;
            pos += n;
            cb->run_read += n;
            cb->read_done += n;
        } else {
            it->wlen = n;
            cb->run_written += n;
            cb->write_done += n;
        }
    }
    return 0;
}

// Runs an item list: batched items go into chain requests, the others move
// on their own (after the request so far is sent, so that a request holds
// consecutive items).
int run(void *ctx, file_chain_opts_t *opts, file_chain_buf_t *cb, u64 base, u32 *done, bool read)
{
    run_start(ctx, opts, cb, base);
    const u64 bs = opts->block_size;
    const bool batch = (read ? opts->batch_reads : opts->batch_writes) != 0;
    int r = 0;
    for (u32 i = 0; i < cb->items->count && r == 0; ++i) {
        file_chain_item_t *it = item_at(cb, i);
        if (it == nullptr) {
            r = exchange(ctx, opts, cb, read);
            continue;
        }
        // A write item carries its data in the request, and the head counts
        // too: alone in a request it needs 16 + len bytes.
        const bool alone = read ? u64{it->len} + 4 >= bs
                                : u64{FILE_CHAIN_HEAD_SIZE} + FILE_CHAIN_ITEM_SIZE + it->len > bs;
        if (!batch || alone) {
            r = exchange(ctx, opts, cb, read);
            if (r == 0)
                r = single(ctx, opts, cb, it, read);
        } else {
            const u64 grown = u64{cb->req_len} + FILE_CHAIN_ITEM_SIZE + (read ? 0 : it->len);
            if (cb->count != 0 &&
                (grown > bs || (read && u64{cb->reply_expect} + 4 + it->len > bs)))
                r = exchange(ctx, opts, cb, read);
            if (r != 0)
                break;
            if (cb->count == 0) {
                pl_put_le64(cb->req, base);
                cb->req_len = FILE_CHAIN_HEAD_SIZE;
                cb->first = i;
            }
            u8 *p = cb->req + cb->req_len;
            pl_put_le32(p, static_cast<u32>(it->off));
            pl_put_le32(p + 4, it->len);
            cb->req_len += FILE_CHAIN_ITEM_SIZE;
            if (read) {
                cb->reply_expect += 4 + it->len;
            } else {
                memcpy(p + FILE_CHAIN_ITEM_SIZE, it->buf, it->len);
                cb->req_len += it->len;
            }
            cb->count++;
        }
        if (r == 0 && stop_asked(opts, cb))
            r = 1;
    }
    if (r == 0)
        r = exchange(ctx, opts, cb, read);
    request_clear(cb);
    if (done != nullptr)
        *done = read ? cb->run_read : cb->run_written;
    return r < 0 ? run_failed(opts) : 0;
}

} // namespace

int file_chain_pread_buf(void *ctx, file_chain_opts_t *opts, file_chain_buf_t *cb)
{
    return exchange(ctx, opts, cb, true);
}

int file_chain_pwrite_buf(void *ctx, file_chain_opts_t *opts, file_chain_buf_t *cb)
{
    return exchange(ctx, opts, cb, false);
}

int file_chain_pwrite(void *ctx, file_chain_opts_t *opts, u64 base, u32 *done)
{
    if (opts == nullptr || opts->rd == nullptr || opts->rd->items == nullptr)
        return -1;
    return run(ctx, opts, opts->rd, base, done, false);
}

int file_chain_verify(mem_diff_t *diff, file_chain_opts_t *opts)
{
    if (diff == nullptr || opts == nullptr || opts->rd == nullptr || opts->vf == nullptr ||
        opts->rd->items == nullptr || opts->vf->items == nullptr)
        return -1;
    ptr_array_t *a = opts->rd->items;
    ptr_array_t *b = opts->vf->items;
    if (a->count != b->count)
        return -1;
    ptr_array_sort_cmp(a, cmp_off);
    ptr_array_sort_cmp(b, cmp_off);
    for (u32 i = 0; i < a->count; ++i) {
        const auto *x = static_cast<file_chain_item_t *>(a->data[i]);
        const auto *y = static_cast<file_chain_item_t *>(b->data[i]);
        if (x == nullptr || y == nullptr || x->off != y->off || x->len != y->len)
            return -1;
        if (mem_diff_add(diff, item_offset(opts->rd->base, x->off), x->buf, x->rlen, y->buf,
                         y->rlen) == -1)
            return -1;
    }
    return 0;
}

void file_chain_buf_dump(int which, file_chain_opts_t *opts)
{
    if (opts == nullptr)
        return;
    file_chain_buf_t *cb = which == 0 ? opts->rd : opts->vf;
    if (cb == nullptr || cb->items == nullptr)
        return;
    LOGD("[%d]===========================", which);
    for (u32 i = 0; i < cb->items->count; ++i) {
        const file_chain_item_t *it = item_at(cb, i);
        if (it != nullptr)
            LOGD("off=%d len=%d rlen=%d wlen=%d", it->off, static_cast<int>(it->len),
                 static_cast<int>(it->rlen), static_cast<int>(it->wlen));
    }
    LOGD("===========================");
}
