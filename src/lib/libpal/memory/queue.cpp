// Two lists: producers append to one under the mutex; the consumer moves the
// whole producer list over in one step and takes from its own, so producers
// and consumer meet once per batch rather than once per item.
#include "libpal/memory/queue.h"

#include <atomic>
#include <cstddef>
#include <new>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_sync.h"
#include "libpal/basic/pl_time.h"
#include "libpal/basic/verr.h"

namespace
{

// The first pointer-sized field of every node, ours or the caller's.
struct qlink_t {
    qlink_t *next;
};

struct qnode_t {
    qlink_t link;
    void *item;
};
static_assert(offsetof(qnode_t, link) == 0);
static_assert(sizeof(qnode_t) == 2 * sizeof(void *));

// Remaining milliseconds before `deadline` for pcond_wait; -1 waits without limit.
i32 wait_left(bool forever, u64 deadline)
{
    if (forever)
        return -1;
    const u64 now = os_clock_ms();
    return now >= deadline ? 0 : static_cast<i32>(deadline - now);
}

// Waits on `ev` until ready() or the deadline; 0 ready, PCOND_TIMEOUT, -1 error.
// A signal left over from earlier traffic can wake the waiter while the
// condition still does not hold: wait again rather than give up early. The
// waiter announces itself in `waiting` before its last test, so the other
// side signals only when someone may sleep.
template <typename Ready>
int wait_for(pcond_t *ev, std::atomic<i32> &waiting, i32 timeout_ms, bool *waited, Ready ready)
{
    if (ready())
        return 0;
    if (timeout_ms == 0)
        return PCOND_TIMEOUT;
    const bool forever = timeout_ms < 0;
    const u64 deadline = forever ? 0 : os_clock_ms() + static_cast<u64>(timeout_ms);
    waiting.fetch_add(1);
    int res;
    for (;;) {
        if (ready()) {
            res = 0;
            break;
        }
        const i32 left = wait_left(forever, deadline);
        if (*waited && left == 0) {
            res = PCOND_TIMEOUT;
            break;
        }
        const int r = pcond_wait(ev, left);
        *waited = true;
        if (r < 0) {
            res = ready() ? 0 : r;
            break;
        }
    }
    waiting.fetch_sub(1);
    return res;
}

} // namespace

struct queue_t {
    queue_free_fn free_fn;
    qlink_t *p_head; // producers append here
    qlink_t *p_tail;
    qlink_t *c_head; // the consumer takes from here
    u32 max_count;
    std::atomic<i32> count;
    mutex_t *mutex;
    pcond_t *not_empty;
    pcond_t *not_full;
    // Waiters announce themselves before their last test of the count, so
    // that the other side signals only when someone may sleep.
    std::atomic<i32> pop_waiting;
    std::atomic<i32> push_waiting;
    // Nodes handed back by pops, for the next pushes: a node allocated on
    // one thread and freed on another is the slow path of the C allocator.
    qlink_t *spare;
    u32 spare_count;
    u8 not_alloc_node;
    void *ctx;
};

namespace
{

constexpr u32 k_spare_max = 256;

// In 64 bits: a limit above INT32_MAX must not turn negative and make every
// push wait.
bool at_limit(i32 count, u32 max_count)
{
    return static_cast<i64>(count) >= static_cast<i64>(max_count);
}

// REQUIRES: q->mutex held.
qnode_t *take_spare(queue_t *q)
{
    qlink_t *n = q->spare;
    if (n == nullptr)
        return nullptr;
    q->spare = n->next;
    q->spare_count--;
    return reinterpret_cast<qnode_t *>(n);
}

// REQUIRES: q->mutex held. Returns the node when the cache is full.
qnode_t *keep_spare(queue_t *q, qnode_t *n)
{
    if (q->spare_count >= k_spare_max)
        return n;
    n->link.next = q->spare;
    q->spare = &n->link;
    q->spare_count++;
    return nullptr;
}

} // namespace

queue_t *queue_create(const queue_param_t *param)
{
    const queue_param_t none{};
    if (param == nullptr)
        param = &none;
    void *mem = os_malloc(sizeof(queue_t));
    if (mem == nullptr)
        return nullptr;
    auto *q = new (mem) queue_t{};
    q->free_fn = param->free_fn;
    q->max_count = param->max_count;
    q->not_alloc_node = param->not_alloc_node ? 1 : 0;
    q->ctx = param->ctx;
    q->mutex = mutex_malloc();
    q->not_empty = pcond_new();
    q->not_full = pcond_new();
    if (q->mutex == nullptr || q->not_empty == nullptr || q->not_full == nullptr) {
        pcond_free(q->not_full);
        pcond_free(q->not_empty);
        mutex_free(q->mutex);
        q->~queue_t();
        os_free(mem);
        return nullptr;
    }
    return q;
}

int queue_push_wait(queue_t *q, void *item, i32 timeout_ms)
{
    pl_assert_msg(q != nullptr, "hq!=NULL");
    pl_assert_msg(item != nullptr, "node!=NULL");

    bool waited = false;
    if (q->max_count != 0) {
        const int r = wait_for(q->not_full, q->push_waiting, timeout_ms, &waited,
                               [q] { return !at_limit(q->count.load(), q->max_count); });
        if (r != 0)
            return r;
    }

    pl_mutex_guard g(q->mutex);
    qlink_t *node;
    if (q->not_alloc_node) {
        node = static_cast<qlink_t *>(item);
    } else {
        qnode_t *n = take_spare(q);
        if (n == nullptr) {
            // The allocator may be slow: producers and the consumer go on.
            g.unlock();
            n = static_cast<qnode_t *>(os_malloc(sizeof(qnode_t)));
            if (n == nullptr)
                return -1;
            g.lock();
        }
        n->item = item;
        node = &n->link;
    }
    node->next = nullptr;
    if (q->p_head == nullptr)
        q->p_head = node;
    else
        q->p_tail->next = node;
    q->p_tail = node;
    g.unlock();

    const i32 now = q->count.fetch_add(1) + 1;
    if (q->pop_waiting.load() != 0)
        pcond_signal(q->not_empty);
    // Events do not count signals: two pops can leave one signal for two
    // waiting producers. Pass the room on to the next waiter.
    if (waited && !at_limit(now, q->max_count) && q->push_waiting.load() != 0)
        pcond_signal(q->not_full);
    return 0;
}

int queue_push(queue_t *q, void *item)
{
    return queue_push_wait(q, item, 0);
}

void *queue_pop_wait(queue_t *q, i32 timeout_ms)
{
    pl_assert_msg(q != nullptr, "hq!=NULL");

    bool waited = false;
    if (wait_for(q->not_empty, q->pop_waiting, timeout_ms, &waited,
                 [q] { return q->count.load() > 0; }) != 0)
        return nullptr;

    void *item = nullptr;
    qnode_t *to_free = nullptr;
    pl_mutex_guard g(q->mutex);
    if (q->c_head == nullptr) {
        q->c_head = q->p_head;
        q->p_head = nullptr;
        q->p_tail = nullptr;
    }
    qlink_t *node = q->c_head;
    if (node != nullptr) {
        q->c_head = node->next;
        if (q->not_alloc_node) {
            item = node;
        } else {
            auto *n = reinterpret_cast<qnode_t *>(node);
            item = n->item;
            to_free = keep_spare(q, n);
        }
    }
    g.unlock();
    if (node == nullptr)
        return nullptr;
    os_free(to_free);

    q->count.fetch_sub(1);
    if (q->push_waiting.load() != 0)
        pcond_signal(q->not_full);
    return item;
}

void *queue_pop(queue_t *q)
{
    return queue_pop_wait(q, 0);
}

int queue__signal_events(queue_t *q)
{
    pl_assert_msg(q != nullptr, "hq!=NULL");
    pcond_signal(q->not_empty);
    pcond_signal(q->not_full);
    return 0;
}

i32 queue_size(queue_t *q)
{
    pl_assert_msg(q != nullptr, "hq!=NULL");
    return q->count.load();
}

int queue_empty(queue_t *q)
{
    pl_assert_msg(q != nullptr, "hq!=NULL");
    return q->count.load() == 0 ? 1 : 0;
}

int queue_isfull(queue_t *q)
{
    pl_assert_msg(q != nullptr, "hq!=NULL");
    if (q->max_count == 0)
        return 0;
    return at_limit(q->count.load(), q->max_count) ? 1 : 0;
}

namespace
{

// Unlinks the node holding `item` from the list at *head; *tail is kept
// right when given. REQUIRES: q->mutex held.
qnode_t *unlink_item(qlink_t **head, qlink_t **tail, void *item)
{
    qlink_t *prev = nullptr;
    for (qlink_t *cur = *head; cur != nullptr; prev = cur, cur = cur->next) {
        auto *n = reinterpret_cast<qnode_t *>(cur);
        if (n->item != item)
            continue;
        if (prev == nullptr)
            *head = cur->next;
        else
            prev->next = cur->next;
        if (tail != nullptr && *tail == cur)
            *tail = (*head == nullptr) ? nullptr : prev;
        return n;
    }
    return nullptr;
}

} // namespace

int queue_del(queue_t *q, void *item)
{
    pl_assert_msg(q != nullptr, "hq!=NULL");
    queue_t *ctx = q;
    pl_assert_msg(!ctx->not_alloc_node, "ctx->not_alloc_node == FALSE");

    pl_mutex_guard g(q->mutex);
    qnode_t *n = unlink_item(&q->p_head, &q->p_tail, item);
    if (n == nullptr)
        n = unlink_item(&q->c_head, nullptr, item);
    g.unlock();
    if (n == nullptr)
        return -1;
    // Unlinked: the item's free function runs without the mutex.
    if (q->free_fn != nullptr)
        q->free_fn(q->ctx, item);
    os_free(n);
    q->count.fetch_sub(1);
    return 0;
}

int queue_clear(queue_t *q)
{
    pl_assert_msg(q != nullptr, "hq!=NULL");

    i32 removed = 0;
    pl_mutex_guard g(q->mutex);
    qlink_t *lists[] = {q->c_head, q->p_head};
    q->c_head = nullptr;
    q->p_head = nullptr;
    q->p_tail = nullptr;
    g.unlock();
    // Unlinked: the items' free function runs without the mutex.
    for (qlink_t *list : lists) {
        while (list != nullptr) {
            qlink_t *next = list->next;
            if (!q->not_alloc_node) {
                auto *n = reinterpret_cast<qnode_t *>(list);
                if (q->free_fn != nullptr)
                    q->free_fn(q->ctx, n->item);
                os_free(n);
            }
            ++removed;
            list = next;
        }
    }

    // Take off what was removed rather than store 0: a push that linked its
    // node before the clear may add its 1 after it, and a stored 0 would then
    // leave a count of 1 over empty lists for good.
    q->count.fetch_sub(removed);
    pcond_reset(q->not_empty);
    pcond_reset(q->not_full);
    return 0;
}

int queue_close(queue_t *q)
{
    pl_assert_msg(q != nullptr, "hq!=NULL");
    queue_clear(q);
    while (qnode_t *n = take_spare(q))
        os_free(n);
    pcond_free(q->not_full);
    pcond_free(q->not_empty);
    mutex_free(q->mutex);
    q->~queue_t();
    os_free(q);
    return 0;
}
