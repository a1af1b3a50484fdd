// What a hashing or counting context allocates stays within what the
// engines say it will (file_hash_mem_need, file_bcount_mem_need): servers
// budget by those numbers before the first range, so per-block digests,
// descriptors and tasks must be in them, not only the bytes of a range.
#include <gtest/gtest.h>

#include <cstring>

#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/thread_pool.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator replaces malloc's; its runtime answers this
// (gcc ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

namespace
{

// Bytes the program holds from the allocator now.
u64 heap_bytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

int read_zeros(void *, void *buf, u32 len, u64)
{
    memset(buf, 0, len);
    return static_cast<int>(len);
}

struct row_t {
    const char *what;
    u32 flags; // 0: byte counting
    u32 bs;
    u8 pool;
    u32 range;
    bool records; // most of it stays allocated after the range
};

} // namespace

TEST(FileMem, AContextAllocatesNoMoreThanItsCount)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's allocator does not report what the program holds";
#endif
    const row_t rows[] = {
        {"three per-block forms, 1-byte blocks, pool", 0x284, 1, 1, 1 << 16, true},
        {"six per-block forms, 16-byte blocks, in order", FILE_HASH_PBLOCK, 16, 0, 1 << 20, true},
        {"whole-stream forms, large blocks", FILE_HASH_SHA256 | FILE_HASH_CRC32C, 1 << 16, 0,
         4 << 20, true},
        {"byte counts, 1-byte blocks, pool", 0, 1, 1, 1 << 16, false},
        {"byte counts, default blocks", 0, 0, 0, 4 << 20, true},
    };
    // Made first: its workers are not the context's.
    thread_pool_t *pool = thread_pool_init(2, "mem_pool", nullptr);
    ASSERT_NE(pool, nullptr);
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.what);
        verror_t err{};
        const u64 before = heap_bytes();
        u64 need = 0, used = 0;
        if (r.flags != 0) {
            file_hash_param_t p{};
            p.flags = r.flags;
            p.read = read_zeros;
            p.error = [](void *, verror_t *e) { VERROR_SET(e, VERR_READ_ERROR, nullptr); };
            p.block_size = r.bs;
            p.use_pool = r.pool;
            p.pool = r.pool ? pool : nullptr;
            const u64 queue = (u64{r.range} + r.bs - 1) / r.bs * r.bs;
            need = file_hash_mem_need(&p, queue);
            file_hash_t *h = file_hash_open(&p, &err);
            ASSERT_NE(h, nullptr);
            ASSERT_EQ(file_hash_cal(h, 0, r.range), 0) << verror_msg(&err);
            used = heap_bytes() - before;
            file_hash_close(h);
        } else {
            file_bcount_param_t p{};
            p.read = read_zeros;
            p.block_size = r.bs;
            p.use_pool = r.pool;
            const u32 bs = r.bs != 0 ? r.bs : FILE_BCOUNT_BLOCK_DEFAULT;
            need = file_bcount_mem_need(&p, (u64{r.range} + bs - 1) / bs * bs);
            file_bcount_t *c = file_bcount_open(&p, &err);
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(file_bcount_cal(c, 0, r.range), 0) << verror_msg(&err);
            used = heap_bytes() - before;
            file_bcount_close(c);
        }
        // Slack for the allocator's own rounding of large blocks (pages).
        EXPECT_LE(used, need + (64 << 10));
        // Blocks, records and descriptors stay until the next range: the
        // count is what is held, not a guess many times over.
        if (r.records) {
            EXPECT_GE(used, need / 2);
        }
    }
    thread_ctx_exit(pool);
}
