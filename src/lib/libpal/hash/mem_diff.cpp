#include "libpal/hash/mem_diff.h"

#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/lbuf.h"

namespace
{

// Marks the limit after a record was added. -4 when comparing must stop.
int after_record(mem_diff_t *diff)
{
    if (diff->diff_count >= diff->max_diff) {
        diff->full = 1;
        if (diff->flags & MDIFF_STOP_AT_MAX) {
            diff->last = MDIFF_LAST_STOPPED;
            return MDIFF_LAST_STOPPED;
        }
    }
    diff->last = MDIFF_LAST_DIFF;
    return 0;
}

} // namespace

mem_diff_t *mem_diff_new(u32 flags, i32 max_diff)
{
    auto *diff = static_cast<mem_diff_t *>(os_malloc0(sizeof(mem_diff_t)));
    if (!diff)
        return nullptr;
    lbuf_conf_t conf{};
    conf.name = "mem_diff";
    conf.item_size = (flags & MDIFF_BS_MODE) ? sizeof(mem_diff_bs_rec_t) : sizeof(mem_diff_rec_t);
    diff->list = lbuf_init(&conf);
    if (!diff->list) {
        os_free(diff);
        return nullptr;
    }
    diff->flags = flags;
    // A negative limit turns into one that is never reached.
    diff->max_diff = static_cast<u64>(static_cast<i64>(max_diff));
    return diff;
}

int mem_diff_free(mem_diff_t *diff)
{
    if (diff) {
        lbuf_exit(diff->list);
        os_free(diff);
    }
    return 0;
}

int mem_diff_add_bs(mem_diff_t *diff, const void *buf, u64 offset, u32 len)
{
    (void)buf;
    chk_assert_msg(diff != nullptr, "ctx != NULL", -1);
    pl_assert_msg(diff->flags & MDIFF_BS_MODE, "ctx->flag & MDIFF_BS_MODE");
    diff->diff_count++;
    diff->end = offset + len;
    if (diff->full)
        return 0;
    auto *rec = static_cast<mem_diff_bs_rec_t *>(lbuf_slab_malloc(diff->list));
    if (!rec) {
        diff->last = MDIFF_LAST_NO_MEMORY;
        return -1;
    }
    rec->offset = offset;
    return after_record(diff);
}

int mem_diff_add(mem_diff_t *diff, u64 offset, const void *a, u32 alen, const void *b, u32 blen)
{
    chk_assert_msg(diff != nullptr, "ctx != NULL", -1);
    if (alen != blen) {
        diff->last = MDIFF_LAST_LEN;
        return MDIFF_LAST_LEN;
    }
    chk_assert_msg(alen == 0 || (a != nullptr && b != nullptr), "a != NULL && b != NULL", -1);
    const auto *pa = static_cast<const u8 *>(a);
    const auto *pb = static_cast<const u8 *>(b);
    if (diff->flags & MDIFF_BS_MODE) {
        if (alen > 0 && memcmp(pa, pb, alen) != 0)
            return mem_diff_add_bs(diff, pb, offset, alen);
        diff->end = offset + alen;
        return 0;
    }
    for (u32 i = 0; i < alen; i++) {
        if (pa[i] == pb[i])
            continue;
        diff->diff_count++;
        if (diff->full)
            continue;
        auto *rec = static_cast<mem_diff_rec_t *>(lbuf_slab_malloc(diff->list));
        if (!rec) {
            diff->last = MDIFF_LAST_NO_MEMORY;
            return -1;
        }
        rec->offset = offset + i;
        rec->old_val = pa[i];
        rec->new_val = pb[i];
        const int r = after_record(diff);
        if (r != 0)
            return r;
    }
    diff->end = offset + alen;
    return 0;
}

int mem_diff_add_fast(mem_diff_t *diff, u64 offset, const void *a, u32 alen, const void *b,
                      u32 blen)
{
    chk_assert_msg(diff != nullptr, "ctx != NULL", -1);
    if (alen == blen && (alen == 0 || (a && b && memcmp(a, b, alen) == 0))) {
        diff->end = offset + alen;
        return 0;
    }
    return mem_diff_add(diff, offset, a, alen, b, blen);
}

int mem_diff_set_last(mem_diff_t *diff, i32 code)
{
    chk_assert_msg(diff != nullptr, "ctx != NULL", -1);
    diff->last = code;
    return 0;
}

i32 mem_diff_get_last(mem_diff_t *diff)
{
    chk_assert_msg(diff != nullptr, "ctx != NULL", 0);
    return diff->last;
}

lbuf_t *mem_diff_list(mem_diff_t *diff)
{
    chk_assert_msg(diff != nullptr, "ctx != NULL", nullptr);
    return diff->list;
}

u64 mem_diff_records(mem_diff_t *diff)
{
    chk_assert_msg(diff != nullptr, "ctx != NULL", 0);
    return lbuf_count(diff->list);
}

u64 mem_diff_count(mem_diff_t *diff)
{
    chk_assert_msg(diff != nullptr, "ctx != NULL", 0);
    return diff->diff_count;
}

u64 mem_diff_end(mem_diff_t *diff)
{
    chk_assert_msg(diff != nullptr, "ctx != NULL", 0);
    return diff->end;
}
