// Registry of record types and their readers.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bsv_internal.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/string/url.h"
#include "liblog/log.h"

namespace
{

constexpr u64 k_ring_default = 1u << 20;
// A console asks for a ring in its URL; more than this is a typo, not a need.
constexpr u64 k_ring_max = 1u << 30;

std::mutex g_reg;
bsv_type_t *g_types[BSV_TYPE_MAX];
thread_local int t_reg_held;

// The registry mutex, marked as held by this thread: what the code under it
// logs must not come back for it (see bsv_reg_held).
class RegLock
{
  public:
    RegLock() : g_(g_reg) { ++t_reg_held; }
    ~RegLock() { --t_reg_held; }
    RegLock(const RegLock &) = delete;
    RegLock &operator=(const RegLock &) = delete;

  private:
    std::lock_guard<std::mutex> g_;
};

void set_err(char *err, const char *text)
{
    if (err)
        snprintf(err, BSV_ERR_SIZE, "%s", text);
}

bsv_type_t *find_type(const char *name, size_t n)
{
    for (bsv_type_t *t : g_types)
        if (t && strlen(t->name) == n && memcmp(t->name, name, n) == 0)
            return t;
    return nullptr;
}

void free_reader(bsv_reader_t *rd)
{
    bsv_filter_free(rd);
    if (rd->value)
        bsv_value_exit(rd->value);
    if (rd->ring)
        rbuf_exit(rd->ring);
    os_free(rd);
}

// Takes the reader out of its type's slots; true when it was there.
bool unlink_reader(bsv_reader_t *rd)
{
    bsv_type_t *t = rd->type;
    if (t == nullptr || t->readers == nullptr)
        return false;
    for (u32 i = 0; i < t->max_readers; ++i)
        if (t->readers[i] == rd) {
            t->readers[i] = nullptr;
            __atomic_store_n(&t->reader_count, t->reader_count - 1, __ATOMIC_RELEASE);
            return true;
        }
    return false;
}

int register_locked(bsv_type_t *type)
{
    int free_slot = -1;
    for (int i = 0; i < BSV_TYPE_MAX; ++i) {
        if (g_types[i] == type)
            return 0;
        if (g_types[i] == nullptr && free_slot < 0)
            free_slot = i;
    }
    if (free_slot < 0)
        return -1;
    type->readers = static_cast<bsv_reader_t **>(os_calloc(type->max_readers, sizeof(void *)));
    if (type->readers == nullptr)
        return -1;
    type->reader_count = 0;
    g_types[free_slot] = type;
    return 0;
}

} // namespace

int bsv_reg_held(void)
{
    return t_reg_held;
}

int bsv_type_register(bsv_type_t *type)
{
    if (type == nullptr || type->name == nullptr || type->type_str == nullptr)
        return -1;
    RegLock g;
    return register_locked(type);
}

bsv_reader_t *bsv_open(const char *spec, char *err)
{
    if (spec == nullptr) {
        set_err(err, "name does not exist");
        return nullptr;
    }
    const char *q = strchr(spec, '?');
    const size_t name_len = q ? size_t(q - spec) : strlen(spec);
    if (name_len == 3 && memcmp(spec, "log", 3) == 0)
        bsv_reg_log();
    u64 size = q ? url_get_query_size(q, "bsv_rbuf_size", k_ring_default) : k_ring_default;
    if (size == 0)
        size = k_ring_default;
    if (size > k_ring_max) {
        set_err(err, "bsv_rbuf_size out of range");
        return nullptr;
    }

    RegLock g;
    bsv_type_t *t = find_type(spec, name_len);
    if (t == nullptr) {
        set_err(err, "name does not exist");
        return nullptr;
    }
    auto *rd = static_cast<bsv_reader_t *>(os_calloc(1, sizeof(bsv_reader_t)));
    if (rd == nullptr) {
        set_err(err, "memory allocation failed");
        return nullptr;
    }
    rd->type = t;
    rd->ring = rbuf_init(u32(size), t->block_size);
    // The filter reads the record's fields through this descriptor.
    rd->value = bsv_value_init(t->type_str, int(t->big_endian));
    if (rd->ring == nullptr || rd->value == nullptr) {
        free_reader(rd);
        set_err(err, "memory allocation failed");
        return nullptr;
    }
    rd->active = 1;
    for (u32 i = 0; i < t->max_readers; ++i)
        if (t->readers[i] == nullptr) {
            t->readers[i] = rd;
            __atomic_store_n(&t->reader_count, t->reader_count + 1, __ATOMIC_RELEASE);
            break;
        }
    return rd;
}

int bsv_close(bsv_reader_t *rd)
{
    if (rd == nullptr)
        return -1;
    {
        RegLock g;
        unlink_reader(rd);
    }
    // Out of the slots, no writer reaches the ring any more.
    free_reader(rd);
    return 0;
}

int bsv_reader_start(bsv_reader_t *rd)
{
    if (rd == nullptr)
        return -1;
    __atomic_store_n(&rd->active, 1u, __ATOMIC_RELEASE);
    return 0;
}

int bsv_reader_stop(bsv_reader_t *rd)
{
    if (rd == nullptr)
        return -1;
    __atomic_store_n(&rd->active, 0u, __ATOMIC_RELEASE);
    return 0;
}

int bsv_reader_exists(const bsv_reader_t *rd)
{
    if (rd == nullptr)
        return -1;
    RegLock g;
    for (bsv_type_t *t : g_types) {
        if (t == nullptr || t->readers == nullptr)
            continue;
        for (u32 i = 0; i < t->max_readers; ++i)
            if (t->readers[i] == rd)
                return 0;
    }
    return -1;
}

int bsv_set_filter(bsv_reader_t *rd, const char *rules, char *err)
{
    if (rd == nullptr || rules == nullptr) {
        set_err(err, "invalid argument");
        return -1;
    }
    // Writers evaluate the filter under the registry mutex.
    RegLock g;
    return bsv_filter_load(rd, rules, err);
}

int bsv_get_type_info(const bsv_reader_t *rd, bsv_type_info_t *out)
{
    if (rd == nullptr || rd->type == nullptr || out == nullptr)
        return -1;
    const bsv_type_t *t = rd->type;
    out->type_id = u16(t->type_id);
    out->big_endian = u16(t->big_endian);
    out->block_size = t->block_size;
    snprintf(out->type_str, sizeof(out->type_str), "%s", t->type_str);
    return 0;
}

int bsv_type_write(bsv_type_t *type, const void *rec, u32 len)
{
    if (type == nullptr || rec == nullptr || len == 0)
        return 0;
    if (__atomic_load_n(&type->reader_count, __ATOMIC_ACQUIRE) == 0)
        return 0;
    RegLock g;
    if (type->readers == nullptr)
        return 0;
    for (u32 i = 0; i < type->max_readers; ++i) {
        bsv_reader_t *rd = type->readers[i];
        if (rd == nullptr || !__atomic_load_n(&rd->active, __ATOMIC_ACQUIRE))
            continue;
        if (bsv_filter_drop(rd, rec, len))
            continue;
        // A record longer than a block cannot be taken; the others still can.
        (void)rbuf_write(rd->ring, rec, len);
    }
    return 0;
}

void bsv_exit(void)
{
    RegLock g;
    for (bsv_type_t *&t : g_types) {
        if (t == nullptr)
            continue;
        if (t->readers) {
            for (u32 i = 0; i < t->max_readers; ++i)
                if (t->readers[i])
                    free_reader(t->readers[i]);
            os_free(t->readers);
            t->readers = nullptr;
        }
        __atomic_store_n(&t->reader_count, 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&t->registered, 0u, __ATOMIC_RELEASE);
        t = nullptr;
    }
}

int bsv_read_raw(bsv_reader_t *rd, void *buf, u32 size)
{
    if (rd == nullptr || rd->ring == nullptr || buf == nullptr)
        return -1;
    return rbuf_read_blocks(rd->ring, buf, size);
}

int bsv_ring_stats(bsv_reader_t *rd, rbuf_stat_t *out)
{
    if (rd == nullptr || rd->ring == nullptr || out == nullptr)
        return -1;
    return rbuf_get_stat(rd->ring, out);
}
