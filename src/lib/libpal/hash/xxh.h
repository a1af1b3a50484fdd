// XXH3-128 (xxHash library, default secret, seed 0) behind the digest
// interface, with its state as a resumable text form.
//
// The text is the library's 576-byte state record as 1152 hex digits, so it
// is only read back by a build with the same xxHash version (0.8.1) and byte
// order. Loading checks it: the secret reference and the fields derived from
// the secret come from a fresh state, and sizes that would lead the library
// outside its buffers are refused.
#pragma once

#include "libpal/basic/pl_types.h"

struct XXH3_state_s;
typedef struct XXH3_state_s pl_xxh3_128_state_t;

#define PL_XXH3_128_STATE_SIZE    576
#define PL_XXH3_128_CTX_TEXT_SIZE 1153 // 1152 hex digits and a NUL

// A state reset for 128-bit hashing, or NULL when memory runs out.
pl_xxh3_128_state_t *pl_xxh3_128_new(void);
void pl_xxh3_128_free(pl_xxh3_128_state_t *st);
// The library's result: 0 (XXH_OK) or 1 (XXH_ERROR).
int pl_xxh3_128_update(pl_xxh3_128_state_t *st, const void *data, u32 len);
// Digest in canonical form (big-endian, high 64 bits first). The state is not
// changed, so a digest can be taken at any time.
void pl_xxh3_128_final(const pl_xxh3_128_state_t *st, u8 out[16]);
void pl_xxh3_128(const void *data, u32 len, u8 out[16]);

// get_ctx: 0, or -1 (logged, out emptied) when size < PL_XXH3_128_CTX_TEXT_SIZE.
// set_ctx: 0, or -1 (logged) when the text does not decode or is not a sound
// state; the state is then left as it was.
int pl_xxh3_128_get_ctx(const pl_xxh3_128_state_t *st, char *out, u32 size);
int pl_xxh3_128_set_ctx(pl_xxh3_128_state_t *st, const char *text);
