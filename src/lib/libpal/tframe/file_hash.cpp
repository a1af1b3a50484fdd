#include "libpal/tframe/file_hash.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "liblog/log.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/mem_add.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_space.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_split.h"
#include "libpal/tframe/file_hash_run.h"
#include "libpal/tframe/pwritex.h"

namespace
{

enum Form : u32 {
    CRC32C,
    MD5,
    SHA1,
    SHA256,
    SHA512,
    SM3,
    XXH3,
    PMD5,
    PSHA1,
    PSHA256,
    PSHA512,
    PSM3,
    PXXH3,
    FORMS
};
constexpr u32 kFirstBlockForm = PMD5;

struct form_t {
    const char *name;
    u32 flag;
    u32 size; // digest bytes
    void (*one_shot)(const void *, u32, u8 *);
};

void md5_one(const void *d, u32 n, u8 *o)
{
    pl_md5(d, n, o);
}
void sha1_one(const void *d, u32 n, u8 *o)
{
    pl_sha1(d, n, o);
}
void sha256_one(const void *d, u32 n, u8 *o)
{
    pl_sha256(d, n, o);
}
void sha512_one(const void *d, u32 n, u8 *o)
{
    pl_sha512(d, n, o);
}
void sm3_one(const void *d, u32 n, u8 *o)
{
    pl_sm3(d, n, o);
}
void xxh3_one(const void *d, u32 n, u8 *o)
{
    pl_xxh3_128(d, n, o);
}

const form_t kForms[FORMS] = {
    {"crc32c", FILE_HASH_CRC32C, 4, nullptr},       {"md5", FILE_HASH_MD5, 16, nullptr},
    {"sha1", FILE_HASH_SHA1, 20, nullptr},          {"sha256", FILE_HASH_SHA256, 32, nullptr},
    {"sha512", FILE_HASH_SHA512, 64, nullptr},      {"sm3", FILE_HASH_SM3, 32, nullptr},
    {"xxh3", FILE_HASH_XXH3, 16, nullptr},          {"pmd5", FILE_HASH_PMD5, 16, md5_one},
    {"psha1", FILE_HASH_PSHA1, 20, sha1_one},       {"psha256", FILE_HASH_PSHA256, 32, sha256_one},
    {"psha512", FILE_HASH_PSHA512, 64, sha512_one}, {"psm3", FILE_HASH_PSM3, 32, sm3_one},
    {"pxxh3", FILE_HASH_PXXH3, 16, xxh3_one},
};

constexpr i32 kDefaultTimeout = 120000;
// Longest saved value of one form.
constexpr size_t kMaxValue = 4095;

int default_read(void *f, void *buf, u32 len, u64 off)
{
    return os_file_pread(static_cast<os_file_t *>(f), buf, len, off);
}

struct xxh_free {
    void operator()(pl_xxh3_128_state_t *s) const { pl_xxh3_128_free(s); }
};
struct store_free {
    void operator()(mem_add_t *m) const { mem_add_free(m); }
};

} // namespace

struct file_hash_t {
    u32 flags = 0;
    void *cb_ctx = nullptr;
    file_hash_read_fn read = nullptr;
    file_hash_error_fn error = nullptr;
    verror_t *err = nullptr;
    u32 block_size = 0;
    u64 queue_bytes = 0;
    std::string state;
    bool want_pool = false;
    i32 timeout = kDefaultTimeout;
    bool has_option = false;
    os_thread_opts_t option{};
    thread_pool_t *ext_pool = nullptr;
    u64 total_size = 0;
    read_ahead_t *reader = nullptr; // NULL: blocks are read straight
    bool ready = false;             // states and pump made
    bool states_only = false;       // states made for digests before any range

    u32 crc = 0;
    std::unique_ptr<pl_md5_ctx_t> md5;
    std::unique_ptr<pl_sha1_ctx_t> sha1;
    std::unique_ptr<pl_sha256_ctx_t> sha256;
    std::unique_ptr<pl_sha512_ctx_t> sha512;
    std::unique_ptr<pl_sm3_ctx_t> sm3;
    std::unique_ptr<pl_xxh3_128_state_t, xxh_free> xxh;
    std::unique_ptr<mem_add_t, store_free> stores[FORMS - kFirstBlockForm];
    // Last: it stops its threads before the states above go.
    std::unique_ptr<file_run::Pump> pump;

    ~file_hash_t()
    {
        pump.reset();
        read_ahead_close(reader);
    }
    [[nodiscard]] bool has(u32 f) const { return (flags & kForms[f].flag) != 0; }
    mem_add_t *store(u32 f) const { return stores[f - kFirstBlockForm].get(); }
};

namespace
{

// Splits a state text into one saved value per form. Refuses lines too long,
// malformed, or of forms not selected: such a text did not come from this
// selection, and resuming from it would give a wrong digest silently.
bool split_state(std::string_view text, u32 flags, std::string_view (&vals)[FORMS])
{
    for (auto &v : vals)
        v = {};
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty())
            continue;
        const size_t sp = line.find(' ');
        if (sp == std::string_view::npos)
            return false;
        const std::string_view name = line.substr(0, sp), val = line.substr(sp + 1);
        u32 f = 0;
        while (f < FORMS && name != kForms[f].name)
            ++f;
        if (f == FORMS || !(flags & kForms[f].flag) || val.empty() || val.size() > kMaxValue)
            return false;
        if (vals[f].empty())
            vals[f] = val;
    }
    return true;
}

bool parse_crc(const std::string &v, u32 *out)
{
    if (v.empty() || v.size() > 8 || v.find_first_not_of("0123456789abcdefABCDEF") != v.npos)
        return false;
    *out = static_cast<u32>(strtoul(v.c_str(), nullptr, 16));
    return true;
}

// Loads one form's saved value into its running state. 0, or -1.
int load_form(file_hash_t *c, u32 f, const std::string &v)
{
    switch (f) {
    case CRC32C:
        return parse_crc(v, &c->crc) ? 0 : -1;
    case MD5:
        if (pl_md5_set_ctx(c->md5.get(), v.c_str()) == 0)
            return 0;
        LOGE("pl_md5_set_ctx [%s] failed\n", v.c_str());
        return -1;
    case SHA1:
        return pl_sha1_set_ctx(c->sha1.get(), v.c_str());
    case SHA256:
        return pl_sha256_set_ctx(c->sha256.get(), v.c_str());
    case SHA512:
        return pl_sha512_set_ctx(c->sha512.get(), v.c_str());
    case SM3:
        return pl_sm3_set_ctx(c->sm3.get(), v.c_str());
    case XXH3:
        return pl_xxh3_128_set_ctx(c->xxh.get(), v.c_str());
    default:
        mem_add_clear(c->store(f));
        if (mem_add_set_sum(c->store(f), v.c_str()) == 0)
            return 0;
        LOGE("set_sum [%s] failed\n", v.c_str());
        return -1;
    }
}

// Loads every selected form's line of text. 0, or -1 at the first failure.
int load_state(file_hash_t *c, std::string_view text)
{
    std::string_view vals[FORMS];
    if (!split_state(text, c->flags, vals))
        return -1;
    for (u32 f = 0; f < FORMS; ++f)
        if (c->has(f) && !vals[f].empty() && load_form(c, f, std::string(vals[f])) != 0)
            return -1;
    return 0;
}

void update(void *owner, const u8 *buf, u32 len, u32 pos)
{
    auto *c = static_cast<file_hash_t *>(owner);
    if (c->has(CRC32C))
        c->crc = hash_crc32c(buf, len, c->crc);
    if (c->md5)
        pl_md5_update(c->md5.get(), buf, len);
    if (c->sha1)
        pl_sha1_update(c->sha1.get(), buf, len);
    if (c->sha256)
        pl_sha256_update(c->sha256.get(), buf, len);
    if (c->sha512)
        pl_sha512_update(c->sha512.get(), buf, len);
    if (c->sm3)
        pl_sm3_update(c->sm3.get(), buf, len);
    if (c->xxh)
        pl_xxh3_128_update(c->xxh.get(), buf, len);
    for (u32 f = kFirstBlockForm; f < FORMS; ++f) {
        if (!c->has(f))
            continue;
        u8 d[64];
        kForms[f].one_shot(buf, len, d);
        static_cast<void>(mem_add_buf(c->store(f), d, static_cast<i32>(pos)));
    }
}

void read_failed(bool builtin, file_hash_error_fn error, void *cb_ctx, int errnum, verror_t *err)
{
    if (builtin)
        VERROR_SET(err, os_verr_get(errnum), "%s", os_strerror(errnum));
    else if (error)
        error(cb_ctx, err);
    else
        VERROR_SET(err, VERR_READ_ERROR, nullptr);
}

int hash_read(void *owner, u8 *buf, u32 len, u64 off, verror_t *err)
{
    auto *c = static_cast<file_hash_t *>(owner);
    errno = 0;
    int got;
    if (c->reader) {
        got = read_ahead_read(c->reader, buf, len, off);
    } else {
        if (c->total_size && off >= c->total_size)
            return 0;
        if (c->total_size)
            len = static_cast<u32>(std::min<u64>(len, c->total_size - off));
        got = c->read(c->cb_ctx, buf, len, off);
    }
    if (got < 0)
        read_failed(c->read == default_read, c->error, c->cb_ctx, errno, err);
    return got;
}

// Makes the running states, with room for the digests of `blocks` blocks,
// and loads the saved state into them.
verr_t init_states(file_hash_t *c, u64 blocks)
{
    try {
        if (c->has(MD5)) {
            c->md5 = std::make_unique<pl_md5_ctx_t>();
            pl_md5_init(c->md5.get());
        }
        if (c->has(SHA1)) {
            c->sha1 = std::make_unique<pl_sha1_ctx_t>();
            pl_sha1_init(c->sha1.get());
        }
        if (c->has(SHA256)) {
            c->sha256 = std::make_unique<pl_sha256_ctx_t>();
            pl_sha256_init(c->sha256.get());
        }
        if (c->has(SHA512)) {
            c->sha512 = std::make_unique<pl_sha512_ctx_t>();
            pl_sha512_init(c->sha512.get());
        }
        if (c->has(SM3)) {
            c->sm3 = std::make_unique<pl_sm3_ctx_t>();
            pl_sm3_init(c->sm3.get());
        }
    } catch (const std::bad_alloc &) {
        return VERR_NO_MEMORY;
    }
    if (c->has(XXH3)) {
        c->xxh.reset(pl_xxh3_128_new());
        if (!c->xxh)
            return VERR_NO_MEMORY;
    }
    for (u32 f = kFirstBlockForm; f < FORMS; ++f) {
        if (!c->has(f))
            continue;
        c->stores[f - kFirstBlockForm].reset(
            mem_add_malloc(kForms[f].size, static_cast<u32>(blocks), nullptr));
        if (!c->store(f))
            return VERR_NO_MEMORY;
    }
    if (load_state(c, c->state) != 0)
        return VERR_INVALID_PARAMETER;
    return VERR_OK;
}

// Makes the states, the queue and the pool for a queue of c->queue_bytes.
verr_t init_env(file_hash_t *c)
{
    if (c->queue_bytes > FILE_HASH_MAX_QUEUE)
        return VERR_INVALID_PARAMETER;
    const u64 blocks = (c->queue_bytes + c->block_size - 1) / c->block_size;
    const verr_t rc = init_states(c, blocks);
    if (rc != VERR_OK)
        return rc;
    const bool pool = c->want_pool && (c->flags & ~FILE_HASH_PBLOCK) == 0;
    try {
        c->pump = std::make_unique<file_run::Pump>(c, hash_read, update, c->block_size);
    } catch (const std::bad_alloc &) {
        return VERR_NO_MEMORY;
    }
    if (!pool)
        return c->pump->start_seq(c->queue_bytes, "hash_cal", "mbuf_init(len=%d) failed\n");
    thread_pool_t *tp = c->ext_pool;
    if (!tp) {
        thread_pool_param_t pp{0, "phash_thread_pool", c->has_option ? &c->option : nullptr};
        tp = thread_pool_init(&pp);
        if (!tp) {
            LOGE("thread_pool_init failed\n");
            return VERR_NO_MEMORY;
        }
    }
    return c->pump->start_pool(c->queue_bytes, tp, tp != c->ext_pool);
}

int set_up(file_hash_t *c)
{
    const verr_t rc = init_env(c);
    if (rc != VERR_OK) {
        VERROR_SET(c->err, rc, nullptr);
        return -1;
    }
    c->ready = true;
    return 0;
}

// Copies text into out, or leaves out empty when it does not fit.
int put_text(const std::string &text, char *out, u32 size)
{
    if (!out || size == 0)
        return -1;
    if (text.size() >= size) {
        out[0] = '\0';
        return -1;
    }
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

} // namespace

u64 file_hash_mem_need(const file_hash_param_t *param, u64 queue_bytes)
{
    if (param == nullptr || param->block_size == 0)
        return 0;
    // The context with its saved text, the reader's buffer and one
    // allowance per running state (the largest is XXH3's).
    constexpr u64 kState = 1024;
    u64 n = sizeof(file_hash_t) + (param->state != nullptr ? strlen(param->state) + 1 : 0);
    if (!(param->reader_size == 0 && param->block_size >= READ_AHEAD_SIZE / 2))
        n += param->reader_size != 0 ? param->reader_size : READ_AHEAD_SIZE;
    const u64 blocks = (queue_bytes + param->block_size - 1) / param->block_size;
    for (u32 f = 0; f < FORMS; ++f) {
        if (!(param->flags & kForms[f].flag))
            continue;
        if (f < kFirstBlockForm) {
            n += kState;
            continue;
        }
        // The record of every block, the column sums and a record's text.
        n += sizeof(mem_add_t) + blocks * kForms[f].size + 4u * kForms[f].size +
             2u * kForms[f].size + 1;
    }
    if (queue_bytes == 0)
        return n;
    const bool pool = param->use_pool != 0 && (param->flags & ~FILE_HASH_PBLOCK) == 0;
    return n + file_run::Pump::mem_need(queue_bytes, param->block_size, pool);
}

file_hash_t *file_hash_open(const file_hash_param_t *param, verror_t *err)
{
    pl_assert_msg(param != nullptr, "param!=NULL");
    pl_assert_msg(err != nullptr, "errp!=NULL");
    if (param->flags & ~FILE_HASH_ALL) {
        LOGE("flag=0x%x\n", param->flags);
        VERROR_SET(err, VERR_NOT_SUPPORTED, nullptr);
        return nullptr;
    }
    const u64 queue = static_cast<u64>(param->block_size) * param->block_count;
    if (param->flags == 0 || param->total_size > static_cast<u64>(INT64_MAX) ||
        param->block_size == 0 || param->block_size > FILE_HASH_MAX_BLOCK ||
        queue > FILE_HASH_MAX_QUEUE) {
        VERROR_SET(err, VERR_INVALID_PARAMETER, nullptr);
        return nullptr;
    }
    try {
        auto c = std::make_unique<file_hash_t>();
        c->flags = param->flags;
        c->cb_ctx = param->cb_ctx;
        c->read = param->read ? param->read : default_read;
        c->error = param->error;
        c->err = err;
        c->block_size = param->block_size;
        c->queue_bytes = queue;
        c->timeout = param->timeout > 0 ? param->timeout : kDefaultTimeout;
        c->want_pool = param->use_pool != 0;
        c->ext_pool = param->pool;
        if (param->state)
            c->state = param->state;
        if (param->pool_option) {
            c->has_option = true;
            c->option.flags = static_cast<u32>(*param->pool_option);
            c->option.param = static_cast<u32>(*param->pool_option >> 32);
        }
        std::string_view vals[FORMS];
        if (!split_state(c->state, c->flags, vals)) {
            VERROR_SET(err, VERR_INVALID_PARAMETER, "state text does not match the forms");
            return nullptr;
        }
        c->total_size = param->total_size;
        // Blocks of 1 MiB and more are large reads already: a read-ahead
        // buffer would only add a copy, unless the caller sized one.
        const bool direct = param->reader_size == 0 && param->block_size >= READ_AHEAD_SIZE / 2;
        read_ahead_param_t rp{param->reader_size, param->total_size, c->cb_ctx, c->read};
        c->reader = direct ? nullptr : read_ahead_open(&rp);
        if (!direct && !c->reader) {
            VERROR_SET(err, VERR_NO_MEMORY, nullptr);
            return nullptr;
        }
        if (c->queue_bytes && set_up(c.get()) != 0)
            return nullptr;
        return c.release();
    } catch (const std::bad_alloc &) {
        VERROR_SET(err, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
}

int file_hash_cal(file_hash_t *ctx, u64 offset, u32 length)
{
    chk_assert_msg(ctx != nullptr, "ctx!=NULL", -1);
    if (length == 0) {
        VERROR_SET(ctx->err, VERR_EOF, nullptr);
        return -1;
    }
    if (!ctx->ready) {
        const u64 bs = ctx->block_size;
        ctx->queue_bytes = (length + bs - 1) / bs * bs;
        if (set_up(ctx) != 0) {
            // A later, shorter first range may still succeed.
            ctx->queue_bytes = 0;
            ctx->pump.reset();
            return -1;
        }
    } else if (length > ctx->pump->queue_bytes()) {
        LOGE("len=%u > max_len=%u\n", length, static_cast<u32>(ctx->pump->queue_bytes()));
        VERROR_SET(ctx->err, VERR_INVALID_PARAMETER, "range longer than the first");
        return -1;
    }
    for (u32 f = kFirstBlockForm; f < FORMS; ++f)
        if (ctx->has(f))
            mem_add_reset_count(ctx->store(f));
    return ctx->pump->run(offset, length, ctx->timeout, ctx->err);
}

int file_hash_cal_thread_pool(file_hash_t *ctx, u64 offset, u32 length)
{
    return file_hash_cal(ctx, offset, length);
}

u32 file_hash_digest_size(const file_hash_t *ctx, u32 flag)
{
    if (ctx == nullptr)
        return 0;
    for (u32 f = 0; f < FORMS; ++f)
        if (ctx->has(f) && (flag & kForms[f].flag))
            return kForms[f].size;
    return 0;
}

int file_hash_get_digest(file_hash_t *ctx, u32 flag, void *out, u32 size)
{
    chk_assert_msg(ctx != nullptr && out != nullptr, "ctx!=NULL && out!=NULL", -1);
    if (!ctx->ready && !ctx->states_only) {
        // No range came (an empty source): the digests of the saved state,
        // from states alone; no queue is made for ranges that will not come.
        const verr_t rc = init_states(ctx, 1);
        if (rc != VERR_OK) {
            VERROR_SET(ctx->err, rc, nullptr);
            return -1;
        }
        ctx->states_only = true;
    }
    u32 f = 0;
    while (f < FORMS && !(ctx->has(f) && (flag & kForms[f].flag)))
        ++f;
    if (f == FORMS || size < kForms[f].size)
        return -1;
    u8 *o = static_cast<u8 *>(out);
    switch (f) {
    case CRC32C:
        o[0] = static_cast<u8>(ctx->crc >> 24);
        o[1] = static_cast<u8>(ctx->crc >> 16);
        o[2] = static_cast<u8>(ctx->crc >> 8);
        o[3] = static_cast<u8>(ctx->crc);
        return 0;
    case MD5:
        pl_md5_final(ctx->md5.get(), o);
        return 0;
    case SHA1:
        pl_sha1_final(ctx->sha1.get(), o);
        return 0;
    case SHA256:
        pl_sha256_final(ctx->sha256.get(), o);
        return 0;
    case SHA512:
        pl_sha512_final(ctx->sha512.get(), o);
        return 0;
    case SM3:
        pl_sm3_final(ctx->sm3.get(), o);
        return 0;
    case XXH3:
        pl_xxh3_128_final(ctx->xxh.get(), o);
        return 0;
    default:
        return mem_add_get_crc8(ctx->store(f), o, size);
    }
}

int file_hash_get_ctx(file_hash_t *ctx, char *out, u32 size)
{
    chk_assert_msg(ctx != nullptr, "ctx!=NULL", -1);
    if (!ctx->ready) // nothing hashed yet: the saved state still stands
        return put_text(ctx->state, out, size);
    try {
        std::string text;
        char v[4096];
        for (u32 f = 0; f < FORMS; ++f) {
            if (!ctx->has(f))
                continue;
            int rc = 0;
            switch (f) {
            case CRC32C:
                snprintf(v, sizeof(v), "%08x", ctx->crc);
                break;
            case MD5:
                rc = pl_md5_get_ctx(ctx->md5.get(), v, sizeof(v));
                break;
            case SHA1:
                rc = pl_sha1_get_ctx(ctx->sha1.get(), v, sizeof(v));
                break;
            case SHA256:
                rc = pl_sha256_get_ctx(ctx->sha256.get(), v, sizeof(v));
                break;
            case SHA512:
                rc = pl_sha512_get_ctx(ctx->sha512.get(), v, sizeof(v));
                break;
            case SM3:
                rc = pl_sm3_get_ctx(ctx->sm3.get(), v, sizeof(v));
                break;
            case XXH3:
                rc = pl_xxh3_128_get_ctx(ctx->xxh.get(), v, sizeof(v));
                break;
            default:
                rc = mem_add_get_sum(ctx->store(f), v, sizeof(v));
                break;
            }
            if (rc != 0)
                v[0] = '\0';
            text.append(kForms[f].name).append(" ").append(v).append("\n");
        }
        if (!text.empty())
            text.pop_back();
        return put_text(text, out, size);
    } catch (const std::bad_alloc &) {
        put_text({}, out, size);
        return -1;
    }
}

int file_hash_take_blocks(file_hash_t *ctx, char *out, u32 size)
{
    chk_assert_msg(ctx != nullptr, "ctx!=NULL", -1);
    if (!ctx->ready)
        return out ? put_text({}, out, size) : 0;
    // The list's length first: a list that cannot be answered is never built.
    u64 need = 0;
    for (u32 f = kFirstBlockForm; f < FORMS; ++f) {
        if (!ctx->has(f))
            continue;
        const u64 n = ctx->store(f)->now_r_count;
        need += strlen(kForms[f].name) + 2 + (n != 0 ? n * (2 * kForms[f].size + 1) - 1 : 0);
    }
    const bool fits = need <= size; // the last newline's place takes the NUL
    int rc = 0;
    try {
        std::string text, rec;
        for (u32 f = kFirstBlockForm; f < FORMS; ++f) {
            if (!ctx->has(f))
                continue;
            mem_add_t *m = ctx->store(f);
            if (out && fits) {
                rec.assign(static_cast<size_t>(m->now_r_count) * (2 * m->rec_size + 1) + 1, '\0');
                if (mem_add_get_record(m, rec.data(), static_cast<u32>(rec.size())) != 0)
                    rc = -1;
                text.append(kForms[f].name).append(" ").append(rec.c_str()).append("\n");
            }
            mem_add_reset_count(m);
        }
        if (!out)
            return 0;
        if (!fits) {
            put_text({}, out, size);
            return -1;
        }
        if (!text.empty())
            text.pop_back();
        return put_text(text, out, size) != 0 ? -1 : rc;
    } catch (const std::bad_alloc &) {
        if (out)
            put_text({}, out, size);
        return -1;
    }
}

int file_hash_set_ctx(file_hash_t *ctx, const char *text)
{
    chk_assert_msg(ctx != nullptr && text != nullptr, "ctx!=NULL && text!=NULL", -1);
    std::string_view vals[FORMS];
    if (!split_state(text, ctx->flags, vals))
        return -1;
    try {
        if (!ctx->ready) {
            ctx->state = text;
            return 0;
        }
        return load_state(ctx, text);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int file_hash_close(file_hash_t *ctx)
{
    delete ctx;
    return 0;
}

u32 file_hash_algo_parse(const char *text)
{
    if (!text)
        return 0xFFFFFFFFu;
    u32 flags = 0;
    std::string_view rest(text);
    for (;;) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        for (const form_t &f : kForms)
            if (item == f.name)
                flags |= f.flag;
        if (comma == std::string_view::npos)
            break;
        rest = rest.substr(comma + 1);
    }
    return flags ? flags : 0xFFFFFFFFu;
}

const char *file_hash_algo_names(u32 flags)
{
    thread_local char buf[512];
    buf[0] = '\0';
    for (const form_t &f : kForms) {
        if (!(flags & f.flag))
            continue;
        if (buf[0])
            str_safecat2(buf, sizeof(buf), "|");
        str_safecat2(buf, sizeof(buf), f.name);
    }
    return buf;
}

int file_hash_parse_blocks(const char *line, str_vector_t *out)
{
    chk_assert_msg(line != nullptr && out != nullptr, "line!=NULL && out!=NULL", -1);
    const char *sp = strchr(line, ' ');
    if (!sp)
        return -1;
    try {
        std::string rest(sp + 1);
        rest.resize(rest.find('\n') == std::string::npos ? rest.size() : rest.find('\n'));
        return str_split(rest.c_str(), "|", out);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}
