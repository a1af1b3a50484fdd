// Block-device cipher: serial for small requests, split over the handle's
// pool for large ones. Each task slot has its own key contexts, so the
// workers never share OpenSSL state.
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include <openssl/crypto.h>

#include "libblock/bd.h"
#include "libcrypt/crypt_bs2.h"
#include "libcrypt/xts.h"
#include "liblog/log.h"
#include "libpal/os/os_space.h"
#include "libpal/string/str_array.h"
#include "libpal/tframe/thread_pool.h"

namespace
{

struct task_t {
    cipher_bs_t *c = nullptr;
    xts_key_t *key = nullptr;
    u64 off = 0;
    u8 *buf = nullptr;
    u32 len = 0;
    bool enc = false;
    int rc = 0;
};

int run_part(xts_key_t *key, bool enc, u64 off, u8 *buf, u32 len)
{
    if (key == nullptr)
        return -1;
    return enc ? xts_encrypt(key, buf, len, off / XTS_UNIT)
               : xts_decrypt(key, buf, len, off / XTS_UNIT);
}

void task_run(void *arg)
{
    auto *t = static_cast<task_t *>(arg);
    t->rc = run_part(t->key, t->enc, t->off, t->buf, t->len);
}

} // namespace

struct cipher_bs_t {
    thread_pool_t *pool = nullptr;
    std::vector<task_t> tasks;

    ~cipher_bs_t()
    {
        thread_ctx_exit(pool);
        for (task_t &t : tasks)
            xts_key_free(t.key);
    }

    int run(bool enc, u64 off, void *buf, u32 len);
};

int cipher_bs_t::run(bool enc, u64 off, void *buf, u32 len)
{
    if (off % XTS_UNIT != 0 || len % XTS_UNIT != 0)
        return -1;
    u8 *p = static_cast<u8 *>(buf);
    if (len <= CIPHER_BS_SERIAL_MAX)
        return run_part(tasks[0].key, enc, off, p, len);

    // Every part starts on a data unit, so the parts give the bytes that one
    // piece would.
    u32 parts = (u32)tasks.size();
    if (parts > len / XTS_UNIT)
        parts = len / XTS_UNIT;
    const u32 part = len / parts / XTS_UNIT * XTS_UNIT;
    for (u32 i = 0; i < parts; i++) {
        task_t &t = tasks[i];
        t.enc = enc;
        t.off = off + (u64)i * part;
        t.buf = p + (size_t)i * part;
        t.len = i + 1 < parts ? part : len - i * part;
        t.rc = 0;
        // The last part is this thread's own: it would only wait otherwise.
        if (i + 1 == parts || thead_ctx_create(pool, task_run, &t) != 0)
            task_run(&t);
    }
    // Workers cannot fail or block, so the wait needs no deadline: a loaded
    // machine must slow a large read down, not end the daemon.
    int w = thread_pool_wait_idle(pool, -1);
    if (w != 0) {
        LOGE("thread_pool_wait_idle ret=%d\n", w);
        return -1;
    }
    for (u32 i = 0; i < parts; i++)
        if (tasks[i].rc != 0)
            return -1;
    return 0;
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
    try {
        c->tasks.resize((size_t)workers);
    } catch (...) {
        return nullptr;
    }
    for (task_t &t : c->tasks)
        t.c = c.get();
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
    for (task_t &t : c->tasks) {
        xts_key_free(t.key);
        t.key = xts_key_new(key, key, CIPHER_BS_KEY_BYTES);
        if (t.key == nullptr)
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
    return (i32)c->tasks.size();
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
