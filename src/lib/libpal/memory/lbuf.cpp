// Each item is one allocation: a header that links it into the buffer's list,
// then the payload that callers see.
#include "libpal/memory/lbuf.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_sync.h"
#include "libpal/basic/verr.h"
#include "libpal/utils/list.h"

namespace
{

// Padded so that the payload behind it is aligned for any type.
struct alignas(alignof(std::max_align_t)) lbuf_hdr_t {
    list_node_t link;
    u32 size;
};
static_assert(sizeof(lbuf_hdr_t) % alignof(std::max_align_t) == 0);

// The call-site text recorded with every link, kept as it stands.
const char k_add_loc[] = "src/lib/libpal/memory/lbuf.c:108";

// Its address tells the live threads apart; it marks the holder.
thread_local char t_self;

void *payload_of(lbuf_hdr_t *h)
{
    return reinterpret_cast<u8 *>(h) + sizeof(lbuf_hdr_t);
}

lbuf_hdr_t *hdr_of(const void *payload)
{
    return reinterpret_cast<lbuf_hdr_t *>(const_cast<u8 *>(static_cast<const u8 *>(payload)) -
                                          sizeof(lbuf_hdr_t));
}

lbuf_hdr_t *hdr_of_node(list_node_t *n)
{
    return reinterpret_cast<lbuf_hdr_t *>(n);
}

} // namespace

struct lbuf_t {
    list_node_t head;
    char *name;
    void *user;
    u32 item_size;
    lbuf_item_fn on_alloc;
    lbuf_item_fn on_free;
    std::atomic<u64> count; // changed under the mutex, read without it
    mutex_t *mutex;
    std::atomic<const void *> holder; // &t_self of the thread inside lbuf_lock
};

namespace
{

bool is_holder(const lbuf_t *lb)
{
    return lb->holder.load(std::memory_order_relaxed) == &t_self;
}

// The mutex to take for a call: none when this thread holds it already
// through lbuf_lock.
mutex_t *lock_for_call(const lbuf_t *lb)
{
    return is_holder(lb) ? nullptr : lb->mutex;
}

void *alloc_cb(void *arg, u32 size)
{
    return lbuf_malloc(static_cast<lbuf_t *>(arg), size);
}

} // namespace

lbuf_t *lbuf_init(const lbuf_conf_t *conf)
{
    const lbuf_conf_t none{};
    if (conf == nullptr)
        conf = &none;
    void *mem = os_malloc(sizeof(lbuf_t));
    if (mem == nullptr)
        return nullptr;
    auto *lb = new (mem) lbuf_t{};
    list_head_init(&lb->head);
    lb->user = conf->user;
    lb->item_size = conf->item_size;
    lb->on_alloc = conf->on_alloc;
    lb->on_free = conf->on_free;
    lb->mutex = mutex_malloc();
    bool ok = lb->mutex != nullptr;
    if (ok && conf->name != nullptr) {
        lb->name = os_strdup(conf->name);
        ok = lb->name != nullptr;
    }
    if (!ok) {
        mutex_free(lb->mutex);
        os_free(lb->name);
        lb->~lbuf_t();
        os_free(mem);
        return nullptr;
    }
    return lb;
}

void lbuf_exit(lbuf_t *lb)
{
    if (lb == nullptr)
        return;
    lbuf_clear(lb);
    mutex_free(lb->mutex);
    os_free(lb->name);
    lb->~lbuf_t();
    os_free(lb);
}

void *lbuf_malloc0(lbuf_t *lb, u32 size, int zeroed)
{
    if (lb == nullptr)
        return nullptr;
    if (size > UINT32_MAX - sizeof(lbuf_hdr_t))
        return nullptr;
    const u32 total = static_cast<u32>(sizeof(lbuf_hdr_t) + size);
    void *mem = zeroed ? os_malloc0(total) : os_malloc(total);
    if (mem == nullptr)
        return nullptr;
    auto *h = new (mem) lbuf_hdr_t;
    h->size = size;
    void *p = payload_of(h);
    if (lb->on_alloc != nullptr)
        lb->on_alloc(p, lb->user);
    {
        // The holder may allocate too: it already has the mutex.
        pl_mutex_guard g(lock_for_call(lb));
        list_add_tail(&lb->head, &h->link, k_add_loc);
        lb->count.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

void *lbuf_malloc(lbuf_t *lb, u32 size)
{
    return lbuf_malloc0(lb, size, 0);
}

void *lbuf_slab_malloc(lbuf_t *lb)
{
    if (lb == nullptr)
        return nullptr;
    const lbuf_t *B = lb;
    chk_assert_msg(B->item_size != 0, "B->item_size != 0", nullptr);
    return lbuf_malloc(lb, lb->item_size);
}

char *lbuf_strndup(lbuf_t *lb, const char *s, u32 n)
{
    if (s == nullptr)
        return nullptr;
    const size_t len = strnlen(s, n);
    if (len >= UINT32_MAX)
        return nullptr;
    auto *d = static_cast<char *>(lbuf_malloc(lb, static_cast<u32>(len + 1)));
    if (d == nullptr)
        return nullptr;
    memcpy(d, s, len);
    d[len] = '\0';
    return d;
}

char *lbuf_strdup(lbuf_t *lb, const char *s)
{
    return lbuf_strndup(lb, s, UINT32_MAX);
}

int lbuf_vasprintf(lbuf_t *lb, char **out, const char *fmt, va_list va)
{
    if (lb == nullptr) {
        if (out != nullptr)
            *out = nullptr;
        return -1;
    }
    return os_vasprintf_imp(out, fmt, va, reinterpret_cast<void *>(&alloc_cb), lb);
}

char *lbuf_asprintf(lbuf_t *lb, const char *fmt, ...)
{
    char *out = nullptr;
    va_list va;
    va_start(va, fmt);
    const int r = lbuf_vasprintf(lb, &out, fmt, va);
    va_end(va);
    return r < 0 ? nullptr : out;
}

void *lbuf_realloc(lbuf_t *lb, void *ptr, u32 size)
{
    if (ptr == nullptr)
        return lbuf_malloc(lb, size);
    if (size == 0) {
        lbuf_free(lb, ptr);
        return nullptr;
    }
    const u32 old = hdr_of(ptr)->size;
    if (size <= old)
        return ptr;
    void *p = lbuf_malloc(lb, size);
    if (p == nullptr)
        return nullptr;
    memcpy(p, ptr, old);
    lbuf_free(lb, ptr);
    return p;
}

void lbuf_free(lbuf_t *lb, void *ptr)
{
    if (ptr == nullptr || lb == nullptr)
        return;
    if (lb->on_free != nullptr)
        lb->on_free(ptr, lb->user);
    lbuf_hdr_t *h = hdr_of(ptr);
    {
        // Another thread's free waits here while a holder walks the list.
        pl_mutex_guard g(lock_for_call(lb));
        list_del(&h->link, LIST_LOC);
        lb->count.fetch_sub(1, std::memory_order_relaxed);
    }
    h->~lbuf_hdr_t();
    os_free(h);
}

u64 lbuf_count(lbuf_t *lb)
{
    return lb == nullptr ? 0 : lb->count.load(std::memory_order_relaxed);
}

int lbuf_has(lbuf_t *lb, const void *ptr)
{
    if (lb == nullptr || ptr == nullptr)
        return 0;
    // A holder asking while it walks must not lock itself out.
    pl_mutex_guard g(lock_for_call(lb));
    list_node_t *it;
    list_for_each(it, &lb->head)
    {
        if (payload_of(hdr_of_node(it)) == ptr)
            return 1;
    }
    return 0;
}

void lbuf_clear(lbuf_t *lb)
{
    if (lb == nullptr)
        return;
    list_node_t *it;
    list_node_t *tmp;
    list_for_each_safe(it, tmp, &lb->head)
    {
        lbuf_hdr_t *h = hdr_of_node(it);
        if (lb->on_free != nullptr)
            lb->on_free(payload_of(h), lb->user);
        h->~lbuf_hdr_t();
        os_free(h);
    }
    list_head_init(&lb->head);
    lb->count.store(0, std::memory_order_relaxed);
}

void lbuf_lock(lbuf_t *lb)
{
    if (lb == nullptr)
        return;
    mutex_lock(lb->mutex);
    lb->holder.store(&t_self, std::memory_order_relaxed);
}

void lbuf_unlock(lbuf_t *lb)
{
    if (lb == nullptr)
        return;
    lb->holder.store(nullptr, std::memory_order_relaxed);
    mutex_unlock(lb->mutex);
}

void lbuf_iter_init(lbuf_t *lb, lbuf_iter_t *iter)
{
    if (iter == nullptr)
        return;
    iter->head = lb == nullptr ? nullptr : &lb->head;
    iter->next = lb == nullptr ? nullptr : lb->head.next;
}

void *lbuf_iter_next(lbuf_iter_t *iter)
{
    pl_assert_msg(iter != nullptr, "iter != NULL");
    if (iter->next == nullptr || iter->next == iter->head)
        return nullptr;
    list_node_t *cur = iter->next;
    // Step on first, so the caller may free what it gets back.
    iter->next = cur->next;
    return payload_of(hdr_of_node(cur));
}
