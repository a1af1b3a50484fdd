// The cipher of an encrypted block device: XTS-AES-256 in 512-byte data
// units numbered from the start of the underlying file or disk (offset /
// 512), with one 256-bit key K as both data key and tweak key. That single
// key is weaker than IEEE 1619 asks; devices written by this system rely on
// it, so it stays.
//
// A request of CIPHER_BS_SHARED_MIN bytes or more is cut on data-unit
// boundaries into parts of CIPHER_BS_PART bytes that the calling thread and
// the handle's pool "cipher_thread_pool" share; the result is the same bytes
// as in one piece. Shorter requests stay on the calling thread: waking a
// worker costs more than it saves there. A handle serves one request at a
// time.
#pragma once

#include "libpal/basic/pl_types.h"
#include "libpal/string/str_array.h"

#define CIPHER_BS_PART       0x10000u
#define CIPHER_BS_SHARED_MIN 0x40000u // one worker woken per this many bytes
#define CIPHER_BS_KEY_BYTES  32u

typedef struct cipher_bs_t cipher_bs_t;

// alg must be exactly "aes". workers: 0 one per online processor. NULL for
// another algorithm (no log line) or when the pool cannot start.
[[nodiscard]] cipher_bs_t *cipher_bs_open(const char *alg);
[[nodiscard]] cipher_bs_t *cipher_bs_open_n(const char *alg, i32 workers);
// K = the first 32 bytes of key (len >= 32). 0, or -1.
int cipher_bs_set_key(cipher_bs_t *c, const u8 *key, u32 len);
// In place; off is the device offset of buf[0]; off and len multiples of
// 512. 0, or -1 (no key, misaligned request, or the cipher failed).
int cipher_bs_encrypt(cipher_bs_t *c, u64 off, void *buf, u32 len);
int cipher_bs_decrypt(cipher_bs_t *c, u64 off, void *buf, u32 len);
// Stops the pool, wipes the keys, frees the handle. 0; NULL is ignored.
int cipher_bs_close(cipher_bs_t *c);
// A new array (freed with str_array_free) holding the one algorithm, "aes".
[[nodiscard]] str_array_t *cipher_bs_algs(void);
// Workers of the handle's pool.
i32 cipher_bs_tasks(const cipher_bs_t *c);

// Installs the cipher as the block layer's device cipher ("alg"/"key" URL
// options). Call once at start, before any open.
void libcrypt_bd_init(void);
