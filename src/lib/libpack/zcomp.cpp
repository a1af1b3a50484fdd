// The compressor rows and the compression context.
#include "libpack/zcomp.h"

#include <climits>
#include <cstring>

#include <lz4.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/memory/mem_util.h"
#include "liblog/log.h"

namespace
{

// LZ4's speed/ratio trade-off for request data: fast, since the link is
// usually quicker than a slow compressor.
const int lz4_acceleration = 17;

int clamp_int(u32 n)
{
    return n > static_cast<u32>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

void *none_new(u32 *)
{
    static int dummy;
    return &dummy;
}

void none_free(void *) {}

int none_copy(void *, const void *src, u32 srclen, void *dst, u32 dstcap)
{
    if (srclen > dstcap || srclen > static_cast<u32>(INT_MAX))
        return -1;
    if (srclen > 0)
        memcpy(dst, src, srclen);
    return static_cast<int>(srclen);
}

u64 none_max_plain(u32 srclen)
{
    return srclen;
}

void *lz4_new(u32 *)
{
    return os_malloc(static_cast<u32>(LZ4_sizeofState()));
}

void lz4_free(void *ctx)
{
    os_free(ctx);
}

int lz4_pack(void *ctx, const void *src, u32 srclen, void *dst, u32 dstcap)
{
    if (srclen > static_cast<u32>(LZ4_MAX_INPUT_SIZE))
        return 0;
    return LZ4_compress_fast_extState(ctx, static_cast<const char *>(src), static_cast<char *>(dst),
                                      static_cast<int>(srclen), clamp_int(dstcap),
                                      lz4_acceleration);
}

int lz4_unpack(void *, const void *src, u32 srclen, void *dst, u32 dstcap)
{
    if (srclen > static_cast<u32>(INT_MAX))
        return -1;
    return LZ4_decompress_safe(static_cast<const char *>(src), static_cast<char *>(dst),
                               static_cast<int>(srclen), clamp_int(dstcap));
}

// A match-length byte of an LZ4 sequence stands for at most 255 output bytes,
// and nothing in the format expands faster.
u64 lz4_max_plain(u32 srclen)
{
    return static_cast<u64>(srclen) * 255;
}

const zcomp_row_t rows[] = {
    {"none", ZCOMP_ID_NONE, none_new, none_free, none_copy, none_copy, none_max_plain},
    {"lz4", ZCOMP_ID_LZ4, lz4_new, lz4_free, lz4_pack, lz4_unpack, lz4_max_plain},
};

zcomp_obj_t *obj_new(const zcomp_row_t *row, u32 *options)
{
    u32 dummy = 0;
    void *ctx = row->ctx_new(options ? options : &dummy);
    if (!ctx)
        return nullptr;
    auto *obj = static_cast<zcomp_obj_t *>(os_malloc(sizeof(zcomp_obj_t)));
    if (!obj) {
        row->ctx_free(ctx);
        return nullptr;
    }
    obj->row = row;
    obj->ctx = ctx;
    return obj;
}

} // namespace

int zcomp_init(void)
{
    return 0;
}

zcomp_obj_t *zcomp_find_by_name(const char *name, u32 *options)
{
    if (!name)
        return nullptr;
    for (const zcomp_row_t &row : rows)
        if (strcmp(row.name, name) == 0)
            return obj_new(&row, options);
    return nullptr;
}

zcomp_obj_t *zcomp_find_by_id(u32 id, u32 *options)
{
    for (const zcomp_row_t &row : rows)
        if (row.id == id)
            return obj_new(&row, options);
    return nullptr;
}

void zcomp_obj_free(zcomp_obj_t *obj)
{
    if (!obj)
        return;
    obj->row->ctx_free(obj->ctx);
    os_free(obj);
}

int zcomp_close_ex(zcomp_t *zc)
{
    zcomp_obj_free(zc->obj);
    zc->obj = nullptr;
    os_aligned_free(zc->scratch);
    zc->scratch = nullptr;
    zc->scratch_size = 0;
    return 0;
}

int zcomp_open_ex(zcomp_t *zc)
{
    zcomp_close_ex(zc);
    if (zc->name[0]) {
        // The name field need not hold its NUL when it is full.
        char name[ZCOMP_NAME_SIZE + 1];
        memcpy(name, zc->name, ZCOMP_NAME_SIZE);
        name[ZCOMP_NAME_SIZE] = '\0';
        zc->obj = zcomp_find_by_name(name, &zc->options);
    } else {
        zc->obj = zcomp_find_by_id(zc->id, &zc->options);
    }
    if (!zc->obj)
        return -1;
    zc->id = zc->obj->row->id;
    return 0;
}

int sdcomp_pack(zcomp_t *zc, const void *src, u32 srclen, void *dst, u32 dstcap)
{
    if (!zc || !zc->obj)
        return -1;
    return zc->obj->row->pack(zc->obj->ctx, src, srclen, dst, dstcap);
}

int sdcomp_unpack(zcomp_t *zc, const void *src, u32 srclen, void *dst, u32 dstcap)
{
    if (!zc || !zc->obj)
        return -1;
    return zc->obj->row->unpack(zc->obj->ctx, src, srclen, dst, dstcap);
}

void *zcomp_alloc_align_pagesize(zcomp_t *zc, u32 size)
{
    const i32 page = g_mem_pagesize;
    if (page < 2) {
        LOGW("align must >=2\n");
        return nullptr;
    }
    if (!zc->scratch || size > zc->scratch_size) {
        void *p = os_aligned_malloc(size ? size : 1, static_cast<u32>(page));
        os_aligned_free(zc->scratch);
        zc->scratch = static_cast<u8 *>(p);
        zc->scratch_size = p ? size : 0;
        if (!p)
            return nullptr;
    }
    zc->scratch[0] = 0;
    return zc->scratch;
}

void zcomp_scratch_trim(zcomp_t *zc, u32 keep)
{
    if (zc == nullptr || zc->scratch == nullptr || zc->scratch_size <= keep)
        return;
    os_aligned_free(zc->scratch);
    zc->scratch = nullptr;
    zc->scratch_size = 0;
}

int zcomp_unpack2_ex(zcomp_t *zc, const void *src, u32 srclen, void **out, u32 outlen)
{
    if (!zc || !zc->obj)
        return -1;
    // The plain length comes from the peer: bound it before it sizes the
    // scratch buffer.
    if (outlen > ZCOMP_UNPACK_MAX || outlen > zc->obj->row->max_plain(srclen)) {
        LOGD("plain len=%u from packed len=%u refused\n", outlen, srclen);
        return -1;
    }
    void *dst = zcomp_alloc_align_pagesize(zc, outlen);
    if (!dst)
        return -1;
    const int n = sdcomp_unpack(zc, src, srclen, dst, outlen);
    if (n < 0 || static_cast<u32>(n) != outlen)
        return -1;
    *out = dst;
    return 0;
}

u32 zcomp_bound(u32 n)
{
    if (n > 0x7E000000u)
        return 0;
    return n + n / 255 + 16;
}
