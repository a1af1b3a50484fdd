// Block-device cipher: serial for small requests; a large one is cut into
// parts that the caller and the pool's workers claim one at a time. The
// caller takes parts too and waits only for parts a worker has taken, so a
// busy machine, whose workers do not get a core in time, costs little more
// than one thread doing it all. Each thread has its own key contexts.
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "libblock/bd.h"
#include "libcrypt/crypt_bs2.h"
#include "libcrypt/xts.h"
#include "liblog/log.h"
#include "libpal/os/os_space.h"
#include "libpal/string/str_array.h"
#include "libpal/tframe/thread_pool.h"

namespace
{

int run_part(xts_key_t *key, bool enc, u64 off, u8 *buf, u32 len)
{
    if (key == nullptr)
        return -1;
    return enc ? xts_encrypt(key, buf, len, off / XTS_UNIT)
               : xts_decrypt(key, buf, len, off / XTS_UNIT);
}

void helper_task(void *arg);

} // namespace

struct cipher_bs_t {
    thread_pool_t *pool = nullptr;
    u32 workers = 0;
    std::vector<xts_key_t *> keys; // [0] the caller's, [1 + i] worker i's

    // The request being shared: written before `claim` publishes it, read by
    // a worker only once it has claimed a part of it (the caller waits for
    // every claimed part, so the fields hold still meanwhile).
    bool enc = false;
    u64 off = 0;
    u8 *buf = nullptr;
    u32 len = 0;
    std::atomic<u64> claim{0}; // part count << 32 | next part; none left: equal
    std::atomic<u32> done{0};  // parts finished
    std::atomic<u32> failed{0};

    ~cipher_bs_t()
    {
        thread_ctx_exit(pool); // before the keys: a worker may be in a part
        for (xts_key_t *k : keys)
            xts_key_free(k);
    }

    int run(bool enc, u64 off, void *buf, u32 len);
    // Claims and runs parts until none is left, with keys[slot].
    void help(size_t slot);
};

namespace
{

void helper_task(void *arg)
{
    auto *c = static_cast<cipher_bs_t *>(arg);
    const i32 self = thread_pool_self_index();
    if (self >= 0 && (u32)self < c->workers)
        c->help(1 + (size_t)self);
}

} // namespace

void cipher_bs_t::help(size_t slot)
{
    u64 v = claim.load(std::memory_order_acquire);
    for (;;) {
        const u32 parts = (u32)(v >> 32), part = (u32)v;
        if (part >= parts)
            return;
        if (!claim.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            continue;
        const u32 at = part * CIPHER_BS_PART;
        const u32 n = len - at < CIPHER_BS_PART ? len - at : CIPHER_BS_PART;
        if (run_part(keys[slot], enc, off + at, buf + at, n) != 0)
            failed.store(1, std::memory_order_relaxed);
        if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == parts)
            done.notify_all();
        v = claim.load(std::memory_order_acquire);
    }
}

int cipher_bs_t::run(bool e, u64 o, void *b, u32 n)
{
    if (o % XTS_UNIT != 0 || n % XTS_UNIT != 0)
        return -1;
    // One helper per CIPHER_BS_SHARED_MIN bytes: with fewer parts each, the
    // wake-ups cost more than the helpers save on a busy machine.
    const u32 helpers = n / CIPHER_BS_SHARED_MIN < workers ? n / CIPHER_BS_SHARED_MIN : workers;
    if (helpers == 0)
        return run_part(keys[0], e, o, static_cast<u8 *>(b), n);

    // Every part starts on a data unit, so the parts give the bytes that one
    // piece would.
    const u32 parts = (n + CIPHER_BS_PART - 1) / CIPHER_BS_PART;
    enc = e;
    off = o;
    buf = static_cast<u8 *>(b);
    len = n;
    done.store(0, std::memory_order_relaxed);
    failed.store(0, std::memory_order_relaxed);
    claim.store((u64)parts << 32, std::memory_order_release);

    // Helpers still queued from earlier requests serve this one too; when
    // the workers get no core, the queues stop growing at twice their count.
    u32 queued = thread_pool_pending(pool);
    for (u32 i = 0; i < helpers && queued < 2 * workers; i++, queued++)
        if (thead_ctx_create(pool, helper_task, this) != 0)
            break;
    help(0);
    for (u32 d = done.load(std::memory_order_acquire); d != parts;
         d = done.load(std::memory_order_acquire))
        done.wait(d, std::memory_order_acquire);
    return failed.load(std::memory_order_relaxed) != 0 ? -1 : 0;
}

cipher_bs_t *cipher_bs_open_n(const char *alg, i32 workers)
{
    if (alg == nullptr || strcmp(alg, "aes") != 0)
        return nullptr;
    if (workers <= 0)
        workers = os_get_cpu_count();
    if (workers <= 0)
        workers = 1;
    if (workers > THREAD_POOL_MAX_WORKERS)
        workers = THREAD_POOL_MAX_WORKERS;
    std::unique_ptr<cipher_bs_t> c(new (std::nothrow) cipher_bs_t);
    if (c == nullptr)
        return nullptr;
    c->pool = thread_pool_init(workers, "cipher_thread_pool", nullptr);
    if (c->pool == nullptr) {
        LOGE("thread_pool_init failed\n");
        return nullptr;
    }
    c->workers = (u32)workers;
    try {
        c->keys.resize((size_t)workers + 1, nullptr);
    } catch (...) {
        return nullptr;
    }
    return c.release();
}

cipher_bs_t *cipher_bs_open(const char *alg)
{
    return cipher_bs_open_n(alg, 0);
}

int cipher_bs_set_key(cipher_bs_t *c, const u8 *key, u32 len)
{
    if (c == nullptr || key == nullptr || len < CIPHER_BS_KEY_BYTES)
        return -1;
    for (xts_key_t *&k : c->keys) {
        xts_key_free(k);
        k = xts_key_new(key, key, CIPHER_BS_KEY_BYTES);
        if (k == nullptr)
            return -1;
    }
    return 0;
}

int cipher_bs_encrypt(cipher_bs_t *c, u64 off, void *buf, u32 len)
{
    return c->run(true, off, buf, len);
}

int cipher_bs_decrypt(cipher_bs_t *c, u64 off, void *buf, u32 len)
{
    return c->run(false, off, buf, len);
}

int cipher_bs_close(cipher_bs_t *c)
{
    delete c;
    return 0;
}

str_array_t *cipher_bs_algs(void)
{
    str_array_t *a = str_array_new(1, STR_ARRAY_OWN);
    if (a != nullptr && str_array_push(a, "aes") != 0) {
        str_array_free(a);
        return nullptr;
    }
    return a;
}

i32 cipher_bs_tasks(const cipher_bs_t *c)
{
    return (i32)c->workers;
}

namespace
{

cipher_bs_t *bd_open_cipher(const char *alg)
{
    return cipher_bs_open(alg);
}
int bd_set_key(cipher_bs_t *c, const u8 *key, u32 len)
{
    return cipher_bs_set_key(c, key, len);
}
int bd_encrypt(cipher_bs_t *c, void *buf, u32 len, u64 off)
{
    return cipher_bs_encrypt(c, off, buf, len);
}
int bd_decrypt(cipher_bs_t *c, void *buf, u32 len, u64 off)
{
    return cipher_bs_decrypt(c, off, buf, len);
}
void bd_close_cipher(cipher_bs_t *c)
{
    (void)cipher_bs_close(c);
}

const bd_cipher_ops_t g_ops = {bd_open_cipher, bd_set_key, bd_encrypt, bd_decrypt, bd_close_cipher};

} // namespace

void libcrypt_bd_init(void)
{
    bd_set_cipher_ops(&g_ops);
}
