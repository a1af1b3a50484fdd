#include "libpal/hash/mem_add.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/basic/verr.h"
#include "libpal/hash/crc.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_search.h"
#include "libpal/utils/pl_array.h"

namespace
{

// Joins fields with a separator into a caller's buffer, and refuses, rather
// than cuts, a text that does not fit: a cut list would read as a valid
// shorter one.
class TextOut
{
  public:
    TextOut(char *out, u32 size, char sep) : out_(out), size_(size), sep_(sep)
    {
        if (size_ > 0)
            out_[0] = '\0';
    }
    void field(const char *text, u32 n)
    {
        if (fields_++ > 0)
            put(&sep_, 1);
        put(text, n);
    }
    int finish(const char *what)
    {
        if (need_ + 1 <= size_)
            return 0;
        if (size_ > 0)
            out_[0] = '\0';
        LOGE("%s: buf_size=%u need_size=%llu\n", what, size_,
             static_cast<unsigned long long>(need_ + 1));
        return -1;
    }

  private:
    void put(const char *piece, u32 n)
    {
        need_ += n;
        if (need_ + 1 > size_)
            return;
        memcpy(out_ + len_, piece, n);
        len_ += n;
        out_[len_] = '\0';
    }

    char *out_;
    u32 size_;
    char sep_;
    u32 fields_ = 0;
    u32 len_ = 0;
    u64 need_ = 0;
};

void free_parts(mem_add_t *ma)
{
    mutex_free(ma->lock);
    os_free(ma->records);
    os_free(ma->hex);
    os_free(ma->sums);
    os_free(ma);
}

// One column sum: 1 to 8 significant hexadecimal digits, blanks around them
// allowed. `field` is trimmed in place.
bool sum_field_ok(char *field)
{
    str_trim(field);
    if (field[0] == '\0' || !str_check_chars(field, STR_CHK_HEX))
        return false;
    const char *digits = field;
    while (digits[0] == '0' && digits[1] != '\0')
        digits++;
    return strlen(digits) <= 8;
}

} // namespace

mem_add_t *mem_add_malloc(u32 rec_size, u32 r_count, const char *sum_text)
{
    u32 records_size, sums_size, hex_size;
    if (pl_mul_overflow(rec_size, r_count, &records_size) ||
        pl_mul_overflow(rec_size, sizeof(u32), &sums_size) ||
        pl_mul_overflow(rec_size, 2u, &hex_size) ||
        __builtin_add_overflow(hex_size, 1u, &hex_size)) {
        LOGE("rec_size=%u r_count=%u too large\n", rec_size, r_count);
        return nullptr;
    }
    auto *ma = static_cast<mem_add_t *>(os_malloc0(sizeof(mem_add_t)));
    if (!ma)
        return nullptr;
    ma->rec_size = rec_size;
    ma->r_count = r_count;
    ma->sums_size = sums_size;
    ma->hex_size = hex_size;
    // A zero-column store still gets a block so that every pointer is valid.
    ma->sums = static_cast<u32 *>(os_malloc0(sums_size > 0 ? ma->sums_size : 1));
    ma->hex = static_cast<char *>(os_malloc0(ma->hex_size));
    ma->lock = mutex_malloc();
    bool ok = ma->sums && ma->hex && ma->lock;
    if (ok && r_count > 0) {
        ma->records = static_cast<u8 *>(os_malloc0(records_size > 0 ? records_size : 1));
        ok = ma->records != nullptr;
    }
    if (!ok) {
        free_parts(ma);
        return nullptr;
    }
    if (sum_text && sum_text[0] != '\0' && mem_add_set_sum(ma, sum_text) != 0)
        LOGE("set_sum [%s] failed\n", sum_text);
    return ma;
}

int mem_add_free(mem_add_t *ma)
{
    if (ma)
        free_parts(ma);
    return 0;
}

int mem_add_buf(mem_add_t *ma, const u8 *digest, i32 r_idx)
{
    chk_assert_msg(ma != nullptr, "ctx != NULL", -1);
    chk_assert_msg(digest != nullptr, "buf != NULL", -1);
    // The block position may come from a request's range: a bad one fails
    // the call, it does not end the process.
    chk_assert_msg(r_idx >= 0 && static_cast<u32>(r_idx) < ma->r_count,
                   "r_idx >= 0 && r_idx < ctx->r_count", -1);
    pl_mutex_guard g(ma->lock);
    memcpy(ma->records + static_cast<size_t>(r_idx) * ma->rec_size, digest, ma->rec_size);
    for (u32 i = 0; i < ma->rec_size; i++)
        ma->sums[i] += digest[i];
    ma->now_r_count++;
    ma->adds++;
    return 0;
}

int mem_add_clear(mem_add_t *ma)
{
    chk_assert_msg(ma != nullptr, "ctx != NULL", -1);
    pl_mutex_guard g(ma->lock);
    memset(ma->sums, 0, ma->sums_size);
    ma->now_r_count = 0;
    return 0;
}

int mem_add_reset_count(mem_add_t *ma)
{
    chk_assert_msg(ma != nullptr, "ctx != NULL", -1);
    pl_mutex_guard g(ma->lock);
    ma->now_r_count = 0;
    return 0;
}

int mem_add_get_crc8(mem_add_t *ma, u8 *out, u32 size)
{
    chk_assert_msg(ma != nullptr, "ctx != NULL", -1);
    chk_assert_msg(out != nullptr, "out != NULL", -1);
    if (size < ma->rec_size)
        return -1;
    pl_mutex_guard g(ma->lock);
    for (u32 i = 0; i < ma->rec_size; i++) {
        u8 be[4];
        pl_put_be32(be, ma->sums[i]);
        out[i] = hash_crc8(be, sizeof(be), 0);
    }
    return 0;
}

int mem_add_get_sum(mem_add_t *ma, char *out, u32 size)
{
    chk_assert_msg(ma != nullptr, "ctx != NULL", -1);
    chk_assert_msg(out != nullptr, "out != NULL", -1);
    TextOut text(out, size, ',');
    {
        pl_mutex_guard g(ma->lock);
        for (u32 i = 0; i < ma->rec_size; i++) {
            char field[16];
            const int n = snprintf(field, sizeof(field), "%x", ma->sums[i]);
            text.field(field, static_cast<u32>(n));
        }
    }
    return text.finish("get_sum"); // logs a text that does not fit: after the lock
}

int mem_add_get_record(mem_add_t *ma, char *out, u32 size)
{
    chk_assert_msg(ma != nullptr, "ctx != NULL", -1);
    chk_assert_msg(out != nullptr, "out != NULL", -1);
    TextOut text(out, size, '|');
    bool past = false;
    {
        pl_mutex_guard g(ma->lock);
        // More adds than records in a round (a block position used twice)
        // would make the list run past the records.
        past = ma->now_r_count > ma->r_count;
        for (u32 r = 0; !past && r < ma->now_r_count; r++) {
            const u8 *rec = ma->records + static_cast<size_t>(r) * ma->rec_size;
            if (str_bin_to_hex(rec, ma->rec_size, ma->hex, ma->hex_size) != 1)
                return -1;
            text.field(ma->hex, ma->hex_size - 1);
        }
    }
    // What they log is written after the lock.
    chk_assert_msg(!past, "ctx->now_r_count <= ctx->r_count", -1);
    return text.finish("get_record");
}

int mem_add_set_sum(mem_add_t *ma, const char *text)
{
    chk_assert_msg(ma != nullptr, "ctx != NULL", -1);
    chk_assert_msg(text != nullptr, "text != NULL", -1);
    // Read before the lock is taken, stored under it: rec_size and the
    // arrays' sizes are fixed at creation. NULL for a text that is refused.
    pl_unique<u32, os_free> loaded([&]() -> u32 * {
        // The text may come from a peer: count its fields before splitting,
        // so that its length cannot size anything beyond rec_size fields.
        u64 fields = 1;
        for (const char *p = text; *p; p++)
            fields += *p == ',';
        if (fields != ma->rec_size)
            return nullptr;
        pl_unique<char *, strv_free> parts(strv_split(text, ","));
        if (!parts)
            return nullptr;
        pl_unique<u32, os_free> sums(
            static_cast<u32 *>(os_malloc(ma->sums_size > 0 ? ma->sums_size : 1)));
        if (!sums)
            return nullptr;
        // Every field is checked before any is stored, so a bad text keeps
        // the sums.
        for (u32 i = 0; i < ma->rec_size; i++) {
            if (!sum_field_ok(parts.get()[i]))
                return nullptr;
            sums.get()[i] = str_ato32x(parts.get()[i]);
        }
        return sums.release();
    }());
    pl_mutex_guard g(ma->lock);
    ma->now_r_count = 0;
    if (!loaded)
        return -1;
    memcpy(ma->sums, loaded.get(), ma->sums_size);
    return 0;
}

u64 mem_add_get_count(mem_add_t *ma)
{
    chk_assert_msg(ma != nullptr, "ctx != NULL", 0);
    pl_mutex_guard g(ma->lock);
    return ma->adds;
}
