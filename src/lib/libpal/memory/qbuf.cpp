// Each message is one allocation from the qbuf's lbuf and is its own queue
// node, so a write costs one allocation and the queue adds none.
#include "libpal/memory/qbuf.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/queue.h"

namespace
{

// The link must come first: the queue owns it while the message is queued.
struct qbuf_msg_t {
    qbuf_msg_t *link;
    u32 len;
};
static_assert(offsetof(qbuf_msg_t, link) == 0);
static_assert(sizeof(qbuf_msg_t) % alignof(qbuf_msg_t) == 0);

u8 *payload_of(qbuf_msg_t *m)
{
    return reinterpret_cast<u8 *>(m) + sizeof(qbuf_msg_t);
}

enum { MODE_RAW = 0, MODE_ONE = 1, MODE_CB = 2, MODE_PAYLOADS = 3 };

} // namespace

struct qbuf_t {
    queue_t *queue;
    lbuf_t *msgs;
    qbuf_msg_t *pending; // consumer's: taken but did not fit
    u32 max_bytes;
    std::atomic<u32> queued;
    std::atomic<u32> eof;
};

qbuf_t *qbuf_init(u32 max_bytes)
{
    void *mem = os_malloc(sizeof(qbuf_t));
    if (mem == nullptr)
        return nullptr;
    auto *q = new (mem) qbuf_t{};
    q->max_bytes = max_bytes;
    queue_param_t qp{};
    qp.not_alloc_node = 1;
    q->queue = queue_create(&qp);
    q->msgs = lbuf_init(nullptr);
    if (q->queue == nullptr || q->msgs == nullptr) {
        if (q->queue != nullptr)
            queue_close(q->queue);
        lbuf_exit(q->msgs);
        q->~qbuf_t();
        os_free(mem);
        return nullptr;
    }
    return q;
}

int qbuf_exit(qbuf_t *q)
{
    if (q == nullptr)
        return -1;
    queue_close(q->queue);
    lbuf_exit(q->msgs);
    q->~qbuf_t();
    os_free(q);
    return 0;
}

int qbuf_write_timeout(qbuf_t *q, const void *data, u32 len, i32 timeout_ms)
{
    if (q == nullptr || (data == nullptr && len != 0))
        return -1;
    if (len > UINT32_MAX - sizeof(qbuf_msg_t))
        return -1;

    // Reserve the bytes before the message is visible, so that the consumer
    // never subtracts a length that was not added yet.
    if (q->max_bytes != 0) {
        u32 cur = q->queued.load();
        do {
            if (static_cast<u64>(cur) + len > q->max_bytes)
                return -1;
        } while (!q->queued.compare_exchange_weak(cur, cur + len));
    } else {
        q->queued.fetch_add(len);
    }

    auto *m =
        static_cast<qbuf_msg_t *>(lbuf_malloc(q->msgs, static_cast<u32>(sizeof(qbuf_msg_t) + len)));
    if (m == nullptr) {
        q->queued.fetch_sub(len);
        return -1;
    }
    m->link = nullptr;
    m->len = len;
    if (len != 0)
        memcpy(payload_of(m), data, len);
    const int r = queue_push_wait(q->queue, m, timeout_ms);
    if (r != 0) {
        q->queued.fetch_sub(len);
        lbuf_free(q->msgs, m);
        return r;
    }
    return 0;
}

int qbuf_write(qbuf_t *q, const void *data, u32 len)
{
    return qbuf_write_timeout(q, data, len, 0);
}

namespace
{

int qbuf_read_imp(qbuf_t *h, void *buf, u32 len, int mode, i32 timeout_ms, qbuf_stop_fn stop,
                  u8 *stop_flag, qbuf_read_fn cb)
{
    chk_assert_msg(h != nullptr, "h!=NULL", -1);
    if (mode == MODE_CB)
        chk_assert_msg(cb != nullptr, "cb!=NULL", -1);
    else
        chk_assert_msg(buf != nullptr, "buf!=NULL", -1);

    // The result is an int: never copy more than it can count.
    const u32 room = len > INT_MAX ? INT_MAX : len;
    u8 *out = static_cast<u8 *>(buf);
    u32 copied = 0;
    bool first = true;
    for (;;) {
        qbuf_msg_t *m = h->pending;
        if (m != nullptr)
            h->pending = nullptr;
        else
            // Only the wait for the first message may take time.
            m = static_cast<qbuf_msg_t *>(queue_pop_wait(h->queue, first ? timeout_ms : 0));
        if (m == nullptr)
            break;

        if (mode != MODE_CB) {
            const u64 need = mode == MODE_RAW ? static_cast<u64>(m->len) + sizeof(u32) : m->len;
            if (need > room - copied) {
                h->pending = m;
                if (first)
                    LOGE("len=%u blen=%u len must >= blen", room - copied,
                         static_cast<u32>(need > UINT32_MAX ? UINT32_MAX : need));
                break;
            }
        }

        bool stopped = false;
        switch (mode) {
        case MODE_RAW:
            memcpy(out + copied, &m->len, sizeof(u32));
            memcpy(out + copied + sizeof(u32), payload_of(m), m->len);
            copied += sizeof(u32) + m->len;
            break;
        case MODE_CB:
            cb(payload_of(m), m->len);
            break;
        default:
            memcpy(out + copied, payload_of(m), m->len);
            copied += m->len;
            if (mode == MODE_PAYLOADS && stop != nullptr && stop(payload_of(m), m->len) != 0)
                stopped = true;
            break;
        }
        h->queued.fetch_sub(m->len);
        lbuf_free(h->msgs, m);
        first = false;

        if (mode == MODE_ONE)
            break;
        if (stopped) {
            if (stop_flag != nullptr)
                *stop_flag = 1;
            break;
        }
    }
    return static_cast<int>(copied);
}

} // namespace

int qbuf_read(qbuf_t *q, void *buf, u32 len)
{
    return qbuf_read_imp(q, buf, len, MODE_ONE, 0, nullptr, nullptr, nullptr);
}

int qbuf_read_wait(qbuf_t *q, void *buf, u32 len, i32 timeout_ms)
{
    return qbuf_read_imp(q, buf, len, MODE_ONE, timeout_ms, nullptr, nullptr, nullptr);
}

int qbuf_read_raw(qbuf_t *q, void *buf, u32 len)
{
    return qbuf_read_imp(q, buf, len, MODE_RAW, 0, nullptr, nullptr, nullptr);
}

int qbuf_mread(qbuf_t *q, void *buf, u32 len)
{
    return qbuf_read_imp(q, buf, len, MODE_PAYLOADS, 0, nullptr, nullptr, nullptr);
}

int qbuf_mread_wait2(qbuf_t *q, void *buf, u32 len, i32 timeout_ms)
{
    return qbuf_read_imp(q, buf, len, MODE_PAYLOADS, timeout_ms, nullptr, nullptr, nullptr);
}

int qbuf_mread_wait_cb(qbuf_t *q, void *buf, u32 len, qbuf_stop_fn stop, u8 *stop_flag,
                       i32 timeout_ms)
{
    return qbuf_read_imp(q, buf, len, MODE_PAYLOADS, timeout_ms, stop, stop_flag, nullptr);
}

int qbuf_read_cb(qbuf_t *q, qbuf_read_fn cb)
{
    const int r = qbuf_read_imp(q, nullptr, 0, MODE_CB, 0, nullptr, nullptr, cb);
    return r < 0 ? r : 0;
}

void qbuf_set_eof(qbuf_t *q)
{
    if (q != nullptr)
        q->eof.store(1);
}

int qbuf_is_eof(qbuf_t *q)
{
    return q == nullptr ? 0 : static_cast<int>(q->eof.load() & 0xFFu);
}

u32 qbuf_queued_bytes(qbuf_t *q)
{
    return q == nullptr ? 0 : q->queued.load();
}

int qbuf_empty(qbuf_t *q)
{
    return q == nullptr ? 1 : queue_empty(q->queue);
}

int qbuf_reset(qbuf_t *q)
{
    if (q == nullptr)
        return -1;
    q->eof.store(0);
    q->pending = nullptr;
    // The queue does not own its caller-node messages; the lbuf frees them.
    queue_clear(q->queue);
    lbuf_clear(q->msgs);
    q->queued.store(0);
    return 0;
}
