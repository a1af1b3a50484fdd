// Compressors of read and write data and of image records: a fixed table of
// rows ("none" id 0, "lz4" id 1) and a context that opens one of them by name
// or id, owns its working state and a page-aligned scratch buffer.
//
// A context belongs to one thread (its session, connection or image); it is
// not locked. The rows are constant.
#pragma once

#include "libpal/basic/pl_types.h"

#define ZCOMP_ID_NONE   0
#define ZCOMP_ID_LZ4    1
#define ZCOMP_NAME_SIZE 16

// Largest plain length zcomp_unpack2_ex produces: a plain length announced by
// a peer above it is refused before any buffer is sized by it. Four times the
// largest frame body; callers with a tighter limit (the transfer limit, a
// pre-login cap) check theirs first.
#define ZCOMP_UNPACK_MAX 0x4000000u

// Row operations. pack and unpack return a length, or (pack) 0 when the
// result does not fit, negative on failure.
typedef struct zcomp_row_t {
    const char *name;
    u32 id;
    void *(*ctx_new)(u32 *options); // NULL on failure
    void (*ctx_free)(void *ctx);
    int (*pack)(void *ctx, const void *src, u32 srclen, void *dst, u32 dstcap);
    int (*unpack)(void *ctx, const void *src, u32 srclen, void *dst, u32 dstcap);
    // Largest plain length that srclen packed bytes can give.
    u64 (*max_plain)(u32 srclen);
} zcomp_row_t;

// An open compressor: its row and its working state.
typedef struct zcomp_obj_t {
    const zcomp_row_t *row;
    void *ctx;
} zcomp_obj_t;

typedef struct zcomp_t {
    zcomp_obj_t *obj;           // open compressor, or NULL (closed)
    u8 *scratch;                // page-aligned, owned; NULL when none
    u32 scratch_size;           // bytes of scratch
    u32 id;                     // chosen when name is empty; set by every open
    char name[ZCOMP_NAME_SIZE]; // chooses the compressor when not empty
    u32 options;                // handed to the row's constructor
} zcomp_t;

// Start of the library; nothing to prepare. Returns 0.
int zcomp_init(void);

// Closes what zc holds, then opens the row named by zc->name (exact match,
// case included) or, when the name is empty, the one of zc->id; sets zc->id.
// 0, or -1 (zc closed) when no row matches or its state cannot be made.
int zcomp_open_ex(zcomp_t *zc);
// Frees the compressor and the scratch buffer. Returns 0; safe when closed.
int zcomp_close_ex(zcomp_t *zc);

// Packs / unpacks with zc's compressor: the row's result, or -1 when zc is
// closed. Neither writes beyond dstcap.
int sdcomp_pack(zcomp_t *zc, const void *src, u32 srclen, void *dst, u32 dstcap);
int sdcomp_unpack(zcomp_t *zc, const void *src, u32 srclen, void *dst, u32 dstcap);

// Unpacks into zc's scratch buffer, sized by outlen, and points *out at it.
// 0 only when exactly outlen bytes came out; -1 when outlen is above
// ZCOMP_UNPACK_MAX or above what srclen packed bytes can give (checked before
// the buffer is sized), when no buffer can be had, or when the unpack fails
// or gives another length.
int zcomp_unpack2_ex(zcomp_t *zc, const void *src, u32 srclen, void **out, u32 outlen);

// zc's scratch buffer with room for size bytes, aligned to the page size;
// reused while large enough, else replaced. Its first byte is 0. NULL on
// failure (zc then has no scratch buffer).
void *zcomp_alloc_align_pagesize(zcomp_t *zc, u32 size);

// Frees the scratch buffer when it holds more than keep bytes, so a session
// that once took a large request does not hold its buffer for ever.
void zcomp_scratch_trim(zcomp_t *zc, u32 keep);

// Largest packed size of n plain bytes: n + n/255 + 16, 0 when n is above
// 0x7E000000.
u32 zcomp_bound(u32 n);

// A new compressor object of the row named / numbered; NULL when none
// matches or its state cannot be made. zcomp_obj_free frees one.
zcomp_obj_t *zcomp_find_by_name(const char *name, u32 *options);
zcomp_obj_t *zcomp_find_by_id(u32 id, u32 *options);
void zcomp_obj_free(zcomp_obj_t *obj);
