#include "libpal/tframe/pwritex.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_util.h"
#include "libpal/os/os_file.h"

namespace
{

bool pattern_ok(i32 pattern)
{
    return pattern >= 0 && pattern <= PWRITEX_RANDOM;
}

// The error record exists only for the built-in write; with a callback, err
// belongs to vperror.
verror_t *builtin_err(const pwritex_t *px)
{
    return px->write == nullptr ? static_cast<verror_t *>(px->err) : nullptr;
}

void fill(u8 *buf, u32 len, i32 pattern)
{
    if (pattern == PWRITEX_RANDOM)
        memory_random_fast(buf, len);
    else
        std::memset(buf, pattern, len);
}

int write_block(pwritex_t *px, void *file, const u8 *buf, u32 len, u64 offset)
{
    if (px->write != nullptr)
        return px->write(file, buf, len, offset);
    return os_file_pwrit(static_cast<os_file_t *>(file), buf, len, offset);
}

} // namespace

int pwritex_init(pwritex_t *px, void *file, i32 pattern, u32 block_size)
{
    if (px == nullptr)
        return -1;
    std::free(px->buf);
    px->buf = nullptr;
    px->block_size = 0;
    if (!pattern_ok(pattern) || block_size == 0 || block_size > PWRITEX_MAX_BLOCK) {
        VERROR_SET(builtin_err(px), VERR_INVALID_PARAMETER, "pattern=0x%x block_size=%u",
                   static_cast<u32>(pattern), block_size);
        return -1;
    }
    px->buf = static_cast<u8 *>(std::malloc(block_size));
    if (px->buf == nullptr) {
        VERROR_SET(builtin_err(px), VERR_NO_MEMORY, nullptr);
        return -1;
    }
    px->file = file;
    px->pattern = pattern;
    px->block_size = block_size;
    if (pattern != PWRITEX_RANDOM)
        std::memset(px->buf, pattern, block_size);
    return 0;
}

i64 pwritex_exec(pwritex_t *px, u32 length, u64 offset)
{
    if (px == nullptr || px->buf == nullptr || px->block_size == 0)
        return -1;
    if (length > UINT64_MAX - offset) {
        VERROR_SET(builtin_err(px), VERR_INVALID_PARAMETER, "offset=%llu length=%u",
                   static_cast<unsigned long long>(offset), length);
        return -1;
    }
    const u64 end = offset + length;
    i64 total = 0;
    while (offset < end) {
        const u32 n = static_cast<u32>(std::min<u64>(px->block_size, end - offset));
        if (px->pattern == PWRITEX_RANDOM)
            memory_random_fast(px->buf, n);
        const int r = write_block(px, px->file, px->buf, n, offset);
        if (r < 0) {
            if (px->write == nullptr) {
                const int e = errno;
                VERROR_SET_ERRNO(static_cast<verror_t *>(px->err), os_verr_get(e), os_strerror(e),
                                 "pwrite len=%u offset=%llu", n,
                                 static_cast<unsigned long long>(offset));
            } else if (px->vperror != nullptr) {
                px->vperror(px->file, px->err);
            } else {
                LOGE("write failed: %d, no error function\n", r);
            }
            return -1;
        }
        total += r;
        offset += static_cast<u32>(r);
        // A short write (0 included) ends the range: retrying would spin.
        if (static_cast<u32>(r) < n)
            break;
    }
    return total;
}

int pwritex_write(pwritex_t *px, void *file, i32 pattern, u32 length, u64 offset)
{
    if (px == nullptr || !pattern_ok(pattern) || length > PWRITEX_MAX_BLOCK)
        return -1;
    if (length == 0)
        return 0;
    bool fresh = false;
    if (px->buf == nullptr || length > px->block_size) {
        void *grown = std::realloc(px->buf, length);
        if (grown == nullptr) {
            VERROR_SET(builtin_err(px), VERR_NO_MEMORY, nullptr);
            return -1;
        }
        px->buf = static_cast<u8 *>(grown);
        px->block_size = length;
        fresh = true;
    }
    if (fresh || pattern != px->pattern || pattern == PWRITEX_RANDOM)
        // A byte pattern covers the whole buffer so that a later, longer write
        // of the same pattern finds it already there.
        fill(px->buf, pattern == PWRITEX_RANDOM ? length : px->block_size, pattern);
    px->pattern = pattern;
    return write_block(px, file, px->buf, length, offset);
}

int pwritex_free(pwritex_t *px)
{
    if (px != nullptr) {
        std::free(px->buf);
        px->buf = nullptr;
        px->block_size = 0;
    }
    return 0;
}

struct read_ahead_t {
    u32 size;
    u8 *buf;
    u32 used;  // bytes of the buffer already handed out
    u32 valid; // bytes held; 0: empty
    u64 end;
    u64 start; // source offset of buf[0]
    void *arg;
    read_ahead_fn read;
};

read_ahead_t *read_ahead_open(const read_ahead_param_t *param)
{
    if (param == nullptr || param->read == nullptr || param->size > READ_AHEAD_MAX)
        return nullptr;
    auto *ra = new (std::nothrow) read_ahead_t{};
    if (ra == nullptr)
        return nullptr;
    ra->size = param->size != 0 ? param->size : READ_AHEAD_SIZE;
    ra->buf = static_cast<u8 *>(std::malloc(ra->size));
    if (ra->buf == nullptr) {
        delete ra;
        return nullptr;
    }
    ra->end = param->end;
    ra->arg = param->arg;
    ra->read = param->read;
    return ra;
}

namespace
{

// Bytes that may be read at offset, at most want.
u32 clip_to_end(const read_ahead_t *ra, u64 offset, u32 want)
{
    if (ra->end == 0)
        return want;
    if (offset >= ra->end)
        return 0;
    return static_cast<u32>(std::min<u64>(want, ra->end - offset));
}

void ra_empty(read_ahead_t *ra)
{
    ra->used = 0;
    ra->valid = 0;
}

} // namespace

int read_ahead_read(read_ahead_t *ra, void *buf, u32 len, u64 offset)
{
    if (ra == nullptr || (buf == nullptr && len != 0))
        return -1;
    if (len == 0)
        return 0;
    // The return value is an int: a larger request is served in part.
    len = std::min<u32>(len, 0x7ffff000u);
    auto *out = static_cast<u8 *>(buf);
    if (len >= ra->size) {
        ra_empty(ra);
        const u32 want = clip_to_end(ra, offset, len);
        if (want == 0)
            return 0;
        const int r = ra->read(ra->arg, out, want, offset);
        return r < 0 || static_cast<u32>(r) > want ? -1 : r;
    }
    u32 done = 0;
    // Two rounds: the rest of the buffer, then one refill.
    for (int round = 0; round < 2; round++) {
        if (ra->valid != 0 && offset == ra->start + ra->used) {
            const u32 n = std::min(ra->valid - ra->used, len - done);
            std::memcpy(out + done, ra->buf + ra->used, n);
            ra->used += n;
            done += n;
            offset += n;
            if (ra->used == ra->valid)
                ra_empty(ra);
            if (done == len)
                return static_cast<int>(done);
            continue;
        }
        ra_empty(ra);
        const u32 want = clip_to_end(ra, offset, ra->size);
        if (want == 0)
            return static_cast<int>(done);
        const int r = ra->read(ra->arg, ra->buf, want, offset);
        if (r < 0 || static_cast<u32>(r) > want)
            return -1;
        const u32 n = std::min(static_cast<u32>(r), len - done);
        std::memcpy(out + done, ra->buf, n);
        done += n;
        if (static_cast<u32>(r) > n) {
            ra->valid = static_cast<u32>(r);
            ra->used = n;
            ra->start = offset;
        }
        return static_cast<int>(done);
    }
    return static_cast<int>(done);
}

int read_ahead_reset(read_ahead_t *ra)
{
    if (ra != nullptr)
        ra_empty(ra);
    return 0;
}

int read_ahead_close(read_ahead_t *ra)
{
    if (ra != nullptr) {
        std::free(ra->buf);
        delete ra;
    }
    return 0;
}
